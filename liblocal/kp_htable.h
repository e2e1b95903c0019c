/*
** A thread-safe hash table whose buckets are sorted lists of held entries,
** with iterators that keep their current entry readable while the table
** changes. Keys, values and their release follow the sorted list.
*/
#pragma once

#include "liblocal/kp_ordered.h"

typedef struct htable htable;
typedef struct htable_iterator htable_iterator;
typedef int (*htable_hash_fn)(const void *key);

#define HTABLE_MIN_BUCKETS 32

/* A table of at least 32 buckets, each a blist_new(value_release, key_release, key_cmp, key_len); null on
 * failure. */
htable *htable_new(htable_hash_fn hash, blist_release_fn value_release, blist_release_fn key_release,
                   blist_cmp_fn key_cmp, size_t key_len, int buckets);
/* Destroys every bucket and the table. */
void htable_destroy(htable *table);
/* blist_add in the key's bucket; the count rises on success. 0, 5 present, 53 memory, 2 null table. */
int htable_add(htable *table, void *key, void *value);
void *htable_search(htable *table, const void *key);
void *htable_search_cmp(htable *table, const void *key, blist_cmp_fn cmp);
/* blist_remove in the key's bucket (value is not used); the count falls on success. */
int htable_remove(htable *table, const void *key, void *value);
/* Live entries (0 with EINVAL for null). */
int htable_count(htable *table);
/* Iterators on the first / last live entry, or null when empty. Free with htable_iterator_free. */
htable_iterator *htable_start(htable *table);
htable_iterator *htable_end(htable *table);
/* An iterator on the entry of key, or null. */
htable_iterator *htable_search_iterate(htable *table, const void *key);
/* The next / previous entry's iterator; past the end the iterator is freed, *it set to null and null
 * returned. */
htable_iterator *htable_next(htable_iterator **it);
htable_iterator *htable_previous(htable_iterator **it);
void *htable_iterator_data(const htable_iterator *it);
void *htable_iterator_key(const htable_iterator *it);
/* Marks the current entry removed (once) and lowers the count. 0, or 2 for null. */
int htable_iterator_remove(htable_iterator *it);
/* Releases the current entry and frees the iterator. */
void htable_iterator_free(htable_iterator *it);

/* Numeric keys: the number itself, and an overflow-free three-way comparison. */
int hash_ulong(const void *key);
int ulong_cmp(const void *a, const void *b);
