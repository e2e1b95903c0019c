/*
** Writing a store_state to its file as one sealed text and reading it back:
** the reserved settings entries, the key material taken out of the map at
** load, the one-time conversion of a host's delayed key, and the cache check
** that reloads a copy another process has made stale.
*/
#pragma once

#include "keycoffer/core/store_state.h"

#include <stddef.h>
#include <stdint.h>

/* The store format version the library writes and reads. */
#define KCF_STORE_VERSION 4.0
/* The mark in front of a host's key sealed under its entry name. */
#define KCF_DELAYED_MARK "$DELAYED$"

extern "C" {

/*
** Puts the record's settings and key material into the map, seals the map
** and hands it to the write callback under the exclusive file lock, which is
** released whatever the result. 0 (and the pending flags cleared) or why not.
*/
KCF_EXPORT int internal_main_UpdateKeyCoffer(store_state *state);
/* Sets "_SSVVER_" and the instance key to the stable-value version (map only): 0, -11 or -24. */
KCF_EXPORT int internal_main_writeSVVersion(store_state *state);
/*
** Reloads the file when this copy is stale. With write intent the exclusive
** lock stays held on success. *version (may be null) gets the store version.
*/
KCF_EXPORT int internal_main_UpdateCache(store_state *state, int writeIntent, double *version);
/* Rebuilds the record from a file text. */
KCF_EXPORT int loadKeyCofferFromBuffer(store_state *state, const char *text, uint32_t length,
                                       double *version);
/* Takes the share block, wrapped key and MAC out of the map (converting a delayed key). */
KCF_EXPORT int internal_main_loadSystemKeysFromMap(store_state *state);
/* An integer entry, or fallback with *status 0 (missing) or -39 (not a number). */
KCF_EXPORT int internal_readIntegerEntry(encode_handle *encode, lib_handle *module, hash_handle *hash,
                                         kcf_map **map, const char *name, int fallback, int *status);
/* The 64 salt bytes into salt: 0; -34 missing; -39 unreadable or name other than the salt entry. */
KCF_EXPORT int internal_readSalt(encode_handle *encode, lib_handle *module, hash_handle *hash, kcf_map **map,
                                 const char *name, int unused, int *status, unsigned char *salt);
/* The record's store version from the map (1.0 when missing; 8 raw bytes are rewritten as text): 0 or -39. */
KCF_EXPORT int internal_main_readStoreVersion(store_state *state);
/* The stable-value version this host's shares were made with (caller frees), or null for stores up to 1.1. */
KCF_EXPORT char *internal_main_readSVVersion(store_state *state);
/* Adds the host part of entryName to the access list: 0; -24; -55 when listed. */
KCF_EXPORT int internal_main_addInstanceToList(store_state *state, const char *entryName, int raw);
/* Removes every occurrence of entryName's host from the access list: 0 (also when not listed); -24; -31. */
KCF_EXPORT int internal_main_removeInstanceFromList(store_state *state, const char *entryName);
}

/* ---- Shared with the key and item code ---- */

/* internal_main_UpdateCache, and whether it read the file again. */
int kcf_updateCache(store_state *state, int writeIntent, double *version, bool *reloaded);

void kcf_wipe(void *bytes, size_t length);
/* Wipes length bytes and frees. */
void kcf_freeWiped(void *bytes, size_t length);
/* Encodes length bytes and stores the text with its terminator under name (hashed): 0, or status. */
int kcf_putEncoded(store_state *state, const char *name, const void *bytes, uint32_t length, int failure);
/* The decoded value of name (caller frees, one zero byte past *length); null with *status -34 or -39. */
unsigned char *kcf_getDecoded(store_state *state, const char *name, uint32_t *length, int *status);
