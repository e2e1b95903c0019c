/*
** The entry map: every entry of an open store, named byte strings in a flat
** array of slots searched in order, under hashed names by default so that
** neither the map nor the store file tells which items exist.
*/
#pragma once

#include "keycoffer/crypto/crypto_text.h"

#include <pthread.h>
#include <stdint.h>

/* Magic of a live map; every operation refuses another value. */
#define KCF_MAP_MAGIC 153u
/* Slots of the map a store_state record makes, and the step it grows by. */
#define KCF_MAP_CAPACITY 50u

typedef struct kcf_mapSlot {
    char *name;           /* stored name (owned), or null for a free slot */
    uint64_t handle;      /* position + 1 */
    unsigned char *value; /* private copy of the value (owned), or null */
    uint64_t valueLength; /* bytes of the value */
} kcf_mapSlot;

typedef struct kcf_map {
    uint64_t magic;       /* KCF_MAP_MAGIC while alive */
    uint64_t capacity;    /* slots */
    uint64_t growthStep;  /* the capacity given at creation */
    uint64_t used;        /* occupied slots */
    pthread_mutex_t lock; /* the map's own lock */
    kcf_mapSlot *slots;   /* capacity slots (owned) */
} kcf_map;

extern "C" {

/* A new map of capacity (1 or more) slots in *map: 0, -1 when *map already holds one, -24 without memory. */
KCF_EXPORT int internal_kcf_mapCreate(kcf_map **map, uint64_t capacity);
/* Removes every entry, wiping names and values; the capacity stays. */
KCF_EXPORT void internal_kcf_mapClear(kcf_map **map);
/* Clears and frees the map; *map becomes null. */
KCF_EXPORT void internal_kcf_mapDestroy(kcf_map **map);
/*
** Stores a copy of length bytes of value under name (hashed unless raw is set;
** an existing entry is replaced in its slot). The slot's handle (1 or more);
** -1 for an invalid map; -24 when the stored name or the copy cannot be made.
*/
KCF_EXPORT int internal_kcf_mapSetEntry(kcf_map **map, const char *name, const void *value, uint64_t length,
                                        int raw, encode_handle *encode, lib_handle *module,
                                        hash_handle *hash);
/* A new copy of name's value (caller frees) and its length, or null with *length 0. */
KCF_EXPORT unsigned char *internal_kcf_mapGetEntry(kcf_map **map, const char *name, uint64_t *length, int raw,
                                                   encode_handle *encode, lib_handle *module,
                                                   hash_handle *hash);
/* As internal_kcf_mapGetEntry, and the entry is removed. */
KCF_EXPORT unsigned char *internal_kcf_mapDeleteEntry(kcf_map **map, const char *name, uint64_t *length,
                                                      int raw, encode_handle *encode, lib_handle *module,
                                                      hash_handle *hash);
/*
** The stored name of the first occupied slot at *cursor or later, with its
** value and length (the map's own, not copied); *cursor moves past it. Null
** when none is left. Takes no lock: the caller holds the store_state lock.
*/
KCF_EXPORT const char *internal_kcf_mapWalk(kcf_map **map, const unsigned char **value, uint64_t *length,
                                            uint64_t *cursor);
/* Renames the first slot stored exactly as oldName: 0, or -1. */
KCF_EXPORT int internal_kcf_mapReplaceKey(kcf_map **map, const char *oldName, const char *newName);
/* The value of the slot with handle (the map's own), or null. */
KCF_EXPORT const unsigned char *internal_kcf_mapGetEntryByHandle(kcf_map **map, uint64_t handle);
/* Removes the entry of the slot with handle, if any: 0, or -1 for an invalid map. */
KCF_EXPORT int internal_kcf_internal_kcf_mapDeleteEntryByHandle(kcf_map **map, uint64_t handle);
/* Occupied slots; 0 for an invalid map. */
KCF_EXPORT uint64_t internal_kcf_mapGetUsedEntries(kcf_map **map);
/* The encoded store digest of name as a new text (caller frees), or null. */
KCF_EXPORT char *internal_hashKey(encode_handle *encode, lib_handle *module, hash_handle *hash,
                                  const char *name);
/* Replaces every stored name by its hashed form (a name that cannot be hashed stays): 0, -1 for an invalid
 * map. */
KCF_EXPORT int internal_kcf_upgradeMapToV30(kcf_map **map, encode_handle *encode, lib_handle *module,
                                            hash_handle *hash);
}
