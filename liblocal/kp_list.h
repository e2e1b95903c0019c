/*
** Locked keyed containers for caches and registries: kp_list (doubly linked)
** and kp_table (hashed), whose entries carry a time-to-live and a use count,
** their iterators, and the per-thread registry block (_kp_tavrin_get).
*/
#pragma once

#include <stdint.h>

#include "liblocal/kp_error.h"
#include "liblocal/kp_lock.h"
#include "liblocal/kp_thread.h"

/* Expiry and time-to-live value meaning "never expires". */
#define KP_TTL_NEVER INT64_MAX

/* Container flag: the container takes no lock (its owner locks around it). Set with kp_object_set_attribute. */
#define KP_CONTAINER_NOLOCK 0x4u

/* Option word: the container releases the values it removes. */
#define KP_CONTAINER_OWNS_VALUES 1

/* Releases a value or a key. */
typedef void (*kp_release_fn)(void *item);
/* Returns a new copy of value owned by the caller, or null when out of memory. */
typedef void *(*kp_copy_fn)(const void *value);
/* Compares an entry's key (first) with the key asked for (second); 0 means equal. */
typedef int (*kp_compare_fn)(const void *entry_key, const void *key);
/* Hash of a key; the entry goes to bucket hash % bucket count. */
typedef unsigned int (*kp_hash_fn)(const void *key);
/* Called for each value with the caller's data. */
typedef void (*kp_foreach_fn)(void *value, void *data);

/* One entry. */
typedef struct kp_node {
    void *value;            /* the entry's value */
    void *key;              /* the entry's key, or null */
    int64_t expiry;         /* seconds since the epoch; KP_TTL_NEVER for never */
    int count;              /* use count, never below 0 */
    struct kp_node *next;   /* following entry (bucket chain in a table) */
    struct kp_node *prev;   /* preceding entry (lists only) */
} kp_node;

typedef struct kp_list kp_list;
typedef struct kp_table kp_table;
typedef struct kp_iterator kp_iterator;

/* A new entry that never expires, with use count 0, or null when out of memory. Free with kp_node_destroy. */
kp_node *kp_node_new(void *value, void *key);
/* Frees node (not its value or key); null is ignored. */
void kp_node_destroy(kp_node *node);

/* ---- kp_list ---- */
/*
** Status results are portable codes: 0 success, 2 null container or missing
** argument (EINVAL), 49 not found, 12 in use, 80 expired (the entry is then
** removed, and a value the container does not release itself comes back
** through the value output), 22 exists, 53 copy failed. Values handed out
** stay valid while their entry is in the container unless said otherwise.
*/

/*
** A new empty list. Every callback may be null. option KP_CONTAINER_OWNS_VALUES
** (1) makes removal release values with value_release; otherwise removal hands
** them back. Keys of removed entries are always released with key_release.
** Null with the error recorded on failure. Release with kp_list_destroy.
*/
kp_list *kp_list_new(kp_release_fn value_release, kp_copy_fn value_copy, kp_compare_fn key_compare,
                     kp_release_fn key_release, int option);

/* Appends (key may be null; no duplicate check). value is required. */
unsigned int kp_list_append(kp_list *list, void *key, void *value);

/*
** Appends an entry that expires ttl seconds from now (KP_TTL_NEVER: never;
** a negative ttl gives an entry already expired). With a finite ttl and a
** key, expired entries with an equal key are removed first and a live one
** refuses the addition with 22. value is required.
*/
unsigned int kp_list_append_with_ttl(kp_list *list, void *key, void *value, int64_t ttl);

/* Puts a new entry at the head. value is required; key may be null. */
unsigned int kp_list_prepend(kp_list *list, void *key, void *value);

/* Puts a keyless entry at the head. value is required. */
unsigned int kp_list_push(kp_list *list, void *value);

/*
** Inserts at a 1-based position: 0 or 1 is the head, beyond the count (also
** UINT32_MAX) the tail, otherwise in front of the entry at that position.
*/
unsigned int kp_list_insert(kp_list *list, void *key, void *value, uint32_t position);

/* 1-based position of the first entry with an equal key; 0 (EINVAL or ENOENT recorded) otherwise. */
uint32_t kp_list_index(kp_list *list, const void *key);

/* *value = the value at a 1-based position; 49 (value null) when there is none. */
unsigned int kp_list_nth(kp_list *list, uint32_t position, void **value);

/* Number of entries; 0 (EINVAL recorded) for null. */
uint32_t kp_list_size(kp_list *list);

/* *value (may be null) = the value of the first entry with an equal key, still owned by the list. */
unsigned int kp_list_find(kp_list *list, const void *key, void **value);

/* *value = a copy, made with the value-copy callback, of the value of the first entry with key; the caller owns it. */
unsigned int kp_list_get(kp_list *list, const void *key, void **value);

/* As kp_list_find, and the entry's use count goes up by one. */
unsigned int kp_list_reference(kp_list *list, const void *key, void **value);

/* The entry's use count goes down by one (not below 0). */
unsigned int kp_list_unreference(kp_list *list, const void *key);

/*
** Removes the first entry with an equal key. *value (may be null) gets the
** value unless the list owns and releases it (then null).
*/
unsigned int kp_list_remove_node(kp_list *list, const void *key, void **value);

/* As kp_list_remove_node, but 12 while the entry is referenced or an iterator stands on it. */
unsigned int kp_list_try_remove_node(kp_list *list, const void *key, void **value);

/* Removes the entry at a 1-based position; 49 for position 0 or beyond the count. */
unsigned int kp_list_remove_index(kp_list *list, uint32_t position, void **value);

/* As kp_list_remove_index, but 12 while the entry is in use. */
unsigned int kp_list_try_remove_index(kp_list *list, uint32_t position, void **value);

/* Removes the head entry; 49 for an empty list. */
unsigned int kp_list_pop(kp_list *list, void **value);

/* Removes every entry (values released only when the list owns them); returns 0. */
unsigned int kp_list_remove_all(kp_list *list);

/*
** Gives the first entry with an equal key the new key and value, keeping its
** expiry: the old key and value go to *old_key / *old_value when given, else
** they are released (never when they are the new ones). 12 when the entry is
** referenced. Without such an entry both outputs become null and the pair is
** appended. key and value are required.
*/
unsigned int kp_list_replace(kp_list *list, void *key, void **old_key, void *value, void **old_value);

/* Calls fn(value, data) for each entry, head to tail, under the list's lock. fn must not use the list. */
unsigned int kp_list_foreach(kp_list *list, kp_foreach_fn fn, void *data);

/*
** Drops a reference; the last one releases every value and key with the
** callbacks and frees the list. 12 (nothing changes) while an iterator is
** open on the list.
*/
unsigned int kp_list_destroy(kp_list *list);

/* ---- kp_table ---- */

/*
** A new empty table of bucket_count (> 0) buckets; key_hash is required.
** option 1 makes removal release values and keys; otherwise removal hands
** values back and leaves keys to the caller. Release with kp_table_destroy.
*/
kp_table *kp_table_new(kp_release_fn value_release, kp_copy_fn value_copy, kp_compare_fn key_compare,
                       kp_release_fn key_release, kp_hash_fn key_hash, uint32_t bucket_count, int option);

/* Adds an entry that never expires (no duplicate check). */
unsigned int kp_table_add(kp_table *table, void *key, void *value);

/*
** Adds an entry that expires ttl seconds from now. With a finite ttl and a
** key, an expired entry with an equal key is removed first (with try set, one
** in use stays behind the new entry) and a live one gives 22.
*/
unsigned int kp_table_add_with_ttl(kp_table *table, void *key, void *value, int64_t ttl, int try_only);

/* As kp_list_replace, but entries in use are replaced too; an absent key adds an entry that never expires. */
unsigned int kp_table_replace(kp_table *table, void *key, void **old_key, void *value, void **old_value);

/* Number of entries; 0 (EINVAL recorded) for null. */
uint32_t kp_table_size(kp_table *table);

/* As kp_list_find. */
unsigned int kp_table_find(kp_table *table, const void *key, void **value);
/* As kp_table_find; a found entry's expiry is renewed to now + ttl unless ttl is KP_TTL_NEVER; try_only spares an expired entry in use. */
unsigned int kp_table_find_with_ttl(kp_table *table, const void *key, void **value, int64_t ttl, int try_only);
/* As kp_list_get. */
unsigned int kp_table_get(kp_table *table, const void *key, void **value);
/* As kp_table_get, renewing the expiry as kp_table_find_with_ttl. */
unsigned int kp_table_get_with_ttl(kp_table *table, const void *key, void **value, int64_t ttl, int try_only);
/* As kp_list_reference. */
unsigned int kp_table_reference(kp_table *table, const void *key, void **value);
/* As kp_table_reference, renewing the expiry as kp_table_find_with_ttl. */
unsigned int kp_table_reference_with_ttl(kp_table *table, const void *key, void **value, int64_t ttl, int try_only);
/* As kp_list_unreference; *value (may be null) gets the value. */
unsigned int kp_table_unreference(kp_table *table, const void *key, void **value);
/* As kp_table_unreference, renewing the expiry as kp_table_find_with_ttl. */
unsigned int kp_table_unreference_with_ttl(kp_table *table, const void *key, void **value, int64_t ttl, int try_only);

/* Removes the entry with key; *value as for kp_list_remove_node. */
unsigned int kp_table_remove(kp_table *table, const void *key, void **value);
/* As kp_table_remove, but 12 while the entry is in use. */
unsigned int kp_table_try_remove(kp_table *table, const void *key, void **value);

/* Releases every value and key with the callbacks and frees every entry; returns 0. */
unsigned int kp_table_remove_all(kp_table *table);

/* Removes every expired entry; *count (may be null) gets how many. Returns the first failure or 0. */
unsigned int kp_table_ttl_flush(kp_table *table, uint32_t *count);
/* As kp_table_ttl_flush, but entries in use stay (12 returned). */
unsigned int kp_table_try_ttl_flush(kp_table *table, uint32_t *count);

/* Calls fn(value, data) for each entry, bucket by bucket, under the table's lock. */
unsigned int kp_table_foreach(kp_table *table, kp_foreach_fn fn, void *data);

/* As kp_list_destroy. */
unsigned int kp_table_destroy(kp_table *table);

/* ---- kp_iterator: walks a kp_list or a kp_table ---- */

/* A new iterator on container (a kp_list or kp_table), before the first entry. Null on failure. */
kp_iterator *kp_iterator_new(void *container);

/* Moves to the first entry; *value (may be null) gets its value, or null with 49. */
unsigned int kp_iterator_start(kp_iterator *it, void **value);
/*
** Moves to the following entry (49 at the end, staying put). After the
** current entry was removed it gives the entry that took its place instead.
*/
unsigned int kp_iterator_next(kp_iterator *it, void **value);
/* As kp_iterator_next backwards; lists only (64 on a table). */
unsigned int kp_iterator_previous(kp_iterator *it, void **value);
/* Moves to the last entry; lists only (64 on a table). */
unsigned int kp_iterator_end(kp_iterator *it, void **value);
/* As kp_iterator_start, also giving the key (key may be null). */
unsigned int kp_iterator_start_key_data(kp_iterator *it, void **key, void **value);
/* As kp_iterator_next, also giving the key. */
unsigned int kp_iterator_next_key_data(kp_iterator *it, void **key, void **value);
/* As kp_iterator_previous, also giving the key. */
unsigned int kp_iterator_previous_key_data(kp_iterator *it, void **key, void **value);
/* The value at the current position; 49 when there is none. */
unsigned int kp_iterator_current(kp_iterator *it, void **value);
/* Drops a reference; the last one detaches the iterator from its container and frees it. */
unsigned int kp_iterator_destroy(kp_iterator *it);

/* ---- Per-thread registry block ---- */

/* The library's own per-thread data. */
typedef struct kp_tavrin {
    kp_thread *thread;          /* current thread object, or null until known */
    kp_error_record *error;     /* last-error record, or null until first used */
} kp_tavrin;

/*
** The calling thread's block, made on its first call (and the storage key
** on the first call in the process). Freed when the thread ends, with its
** error record; the thread object is released only when kp_thread_self made
** it. Null only while the key itself is being made; a failure to make the
** key or the block raises SIGTERM.
*/
kp_tavrin *_kp_tavrin_get(void);
