/*
** The hash table over sorted-list buckets and its iterators.
*/
#include "liblocal/kp_htable.h"

#include "liblocal/kp_error.h"
#include "liblocal/kp_lock.h"

#include <errno.h>
#include <stdint.h>
#include <stdlib.h>

struct htable {
    blist **buckets;     /* one sorted list per bucket */
    kp_mutex *mutex;     /* guards count only */
    int nbuckets;        /* at least 32 */
    int count;           /* live entries */
    htable_hash_fn hash; /* key -> int */
};

struct htable_iterator {
    blist_node *cur; /* held current entry */
    int bucket;      /* bucket of cur */
    htable *table;   /* the table */
};

static int bucket_of(const htable *t, const void *key)
{
    return (int)((unsigned)t->hash(key) % (unsigned)t->nbuckets);
}

htable *htable_new(htable_hash_fn hash, blist_release_fn value_release, blist_release_fn key_release,
                   blist_cmp_fn key_cmp, size_t key_len, int buckets)
{
    if (buckets < HTABLE_MIN_BUCKETS) buckets = HTABLE_MIN_BUCKETS;
    htable *t = (htable *)calloc(1, sizeof *t);
    if (t == nullptr || hash == nullptr) {
        free(t);
        kp_error_set_last(EINVAL, 1);
        return nullptr;
    }
    t->buckets = (blist **)calloc((size_t)buckets, sizeof(blist *));
    t->mutex = kp_mutex_new();
    t->hash = hash;
    t->nbuckets = buckets;
    if (t->buckets != nullptr)
        for (int i = 0; i < buckets; i++) {
            t->buckets[i] = blist_new(value_release, key_release, key_cmp, key_len);
            if (t->buckets[i] == nullptr) {
                t->nbuckets = i;
                break;
            }
        }
    if (t->buckets == nullptr || t->mutex == nullptr || t->nbuckets == 0) {
        htable_destroy(t);
        return nullptr;
    }
    return t;
}

void htable_destroy(htable *t)
{
    if (t == nullptr) return;
    for (int i = 0; t->buckets != nullptr && i < t->nbuckets; i++)
        blist_destroy(t->buckets[i]);
    free(t->buckets);
    if (t->mutex != nullptr) kp_mutex_destroy(t->mutex);
    free(t);
}

static void adjust(htable *t, int delta)
{
    kp_mutex_lock(t->mutex);
    t->count += delta;
    kp_mutex_unlock(t->mutex);
}

int htable_add(htable *t, void *key, void *value)
{
    if (t == nullptr) {
        kp_error_set_last(EINVAL, 1);
        return 2;
    }
    int rc = blist_add(t->buckets[bucket_of(t, key)], key, value);
    if (rc == 0) adjust(t, 1);
    return rc;
}

void *htable_search(htable *t, const void *key)
{
    if (t == nullptr) {
        kp_error_set_last(EINVAL, 1);
        return nullptr;
    }
    return blist_search(t->buckets[bucket_of(t, key)], key);
}

void *htable_search_cmp(htable *t, const void *key, blist_cmp_fn cmp)
{
    if (t == nullptr) {
        kp_error_set_last(EINVAL, 1);
        return nullptr;
    }
    return blist_search_cmp(t->buckets[bucket_of(t, key)], key, cmp);
}

int htable_remove(htable *t, const void *key, void *)
{
    if (t == nullptr) {
        kp_error_set_last(EINVAL, 1);
        return 2;
    }
    int rc = blist_remove(t->buckets[bucket_of(t, key)], key);
    if (rc == 0) adjust(t, -1);
    return rc;
}

int htable_count(htable *t)
{
    if (t == nullptr) {
        kp_error_set_last(EINVAL, 1);
        return 0;
    }
    kp_mutex_lock(t->mutex);
    int n = t->count;
    kp_mutex_unlock(t->mutex);
    return n;
}

static htable_iterator *new_iterator(htable *t, blist_node *cur, int bucket)
{
    if (cur == nullptr) return nullptr;
    htable_iterator *it = (htable_iterator *)calloc(1, sizeof *it);
    if (it == nullptr) {
        blist_node_release(cur);
        return nullptr;
    }
    it->cur = cur;
    it->bucket = bucket;
    it->table = t;
    return it;
}

htable_iterator *htable_start(htable *t)
{
    if (t == nullptr) {
        kp_error_set_last(EINVAL, 1);
        return nullptr;
    }
    for (int i = 0; i < t->nbuckets; i++)
        if (blist_node *e = blist_node_start(t->buckets[i])) return new_iterator(t, e, i);
    return nullptr;
}

htable_iterator *htable_end(htable *t)
{
    if (t == nullptr) {
        kp_error_set_last(EINVAL, 1);
        return nullptr;
    }
    for (int i = t->nbuckets - 1; i >= 0; i--)
        if (blist_node *e = blist_node_end(t->buckets[i])) return new_iterator(t, e, i);
    return nullptr;
}

htable_iterator *htable_search_iterate(htable *t, const void *key)
{
    if (t == nullptr) {
        kp_error_set_last(EINVAL, 1);
        return nullptr;
    }
    int b = bucket_of(t, key);
    return new_iterator(t, blist_node_search(t->buckets[b], key), b);
}

static htable_iterator *step(htable_iterator **pit, int dir)
{
    if (pit == nullptr || *pit == nullptr) {
        kp_error_set_last(EINVAL, 1);
        return nullptr;
    }
    htable_iterator *it = *pit;
    htable *t = it->table;
    blist_node *e = dir > 0 ? blist_node_next(it->cur) : blist_node_previous(it->cur);
    it->cur = nullptr;
    for (int b = it->bucket + dir; e == nullptr && b >= 0 && b < t->nbuckets; b += dir) {
        e = dir > 0 ? blist_node_start(t->buckets[b]) : blist_node_end(t->buckets[b]);
        if (e != nullptr) it->bucket = b;
    }
    if (e == nullptr) {
        free(it);
        *pit = nullptr;
        return nullptr;
    }
    it->cur = e;
    return it;
}

htable_iterator *htable_next(htable_iterator **it)
{
    return step(it, 1);
}

htable_iterator *htable_previous(htable_iterator **it)
{
    return step(it, -1);
}

void *htable_iterator_data(const htable_iterator *it)
{
    if (it == nullptr) {
        kp_error_set_last(EINVAL, 1);
        return nullptr;
    }
    return blist_node_data(it->cur);
}

void *htable_iterator_key(const htable_iterator *it)
{
    if (it == nullptr) {
        kp_error_set_last(EINVAL, 1);
        return nullptr;
    }
    return blist_node_key(it->cur);
}

int htable_iterator_remove(htable_iterator *it)
{
    if (it == nullptr) {
        kp_error_set_last(EINVAL, 1);
        return 2;
    }
    kp_mutex_lock(it->table->mutex);
    if (!blist_node_is_removed(it->cur)) {
        blist_node_remove(it->cur);
        it->table->count--;
    }
    kp_mutex_unlock(it->table->mutex);
    return 0;
}

void htable_iterator_free(htable_iterator *it)
{
    if (it == nullptr) return;
    if (it->cur != nullptr) blist_node_release(it->cur);
    free(it);
}

int hash_ulong(const void *key)
{
    return (int)(uintptr_t)key;
}

int ulong_cmp(const void *a, const void *b)
{
    uint32_t x = (uint32_t)(uintptr_t)a, y = (uint32_t)(uintptr_t)b;
    return (x > y) - (x < y);
}
