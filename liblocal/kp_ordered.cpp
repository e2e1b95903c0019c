/*
** Ordered containers: the sorted array, the locked sorted list of held
** entries built on it, and the intrusive binary tree.
*/
#include "liblocal/kp_ordered.h"

#include "liblocal/kp_alloc.h"
#include "liblocal/kp_error.h"
#include "liblocal/kp_lock.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <vector>

#define MIN_CAPACITY 10
#define FALLBACK_BYTES 8000
#define RC_EXISTS 5
#define RC_ABSENT 49
#define RC_NOMEM 53
#define RC_NULL 2

/* ---- sorted array ---- */

static bsearch_array_t *array_init(void **array, uint32_t *count, size_t size, uint32_t capacity,
                                   bsearch_cmp_fn cmp, int fixed)
{
    if (array == nullptr || count == nullptr || size == 0) return nullptr;
    bsearch_array_t *d = (bsearch_array_t *)calloc(1, sizeof *d);
    if (d == nullptr) return nullptr;
    if (!fixed && capacity < MIN_CAPACITY) capacity = MIN_CAPACITY;
    void *a = calloc(capacity ? capacity : 1, size);
    if (a == nullptr && !fixed) {
        capacity = (uint32_t)(FALLBACK_BYTES / size);
        if (capacity < MIN_CAPACITY) capacity = MIN_CAPACITY;
        a = xcalloc(capacity, size);
    }
    if (a == nullptr) {
        free(d);
        return nullptr;
    }
    *array = a;
    *count = 0;
    d->array = array;
    d->count = count;
    d->capacity = capacity;
    d->size = size;
    d->cmp = cmp;
    d->sorted = 1;
    return d;
}

bsearch_array_t *bsearch_array_init(void **array, uint32_t *count, size_t size, uint32_t capacity,
                                    bsearch_cmp_fn cmp)
{
    return array_init(array, count, size, capacity, cmp, 0);
}

bsearch_array_t *bsearch_fixedarray_init(void **array, uint32_t *count, size_t size, uint32_t capacity,
                                         bsearch_cmp_fn cmp)
{
    return array_init(array, count, size, capacity, cmp, 1);
}

static char *at(const bsearch_array_t *d, size_t i)
{
    return (char *)*d->array + i * d->size;
}

static int grow(bsearch_array_t *d)
{
    if (*d->count < d->capacity) return 0;
    uint32_t cap = d->capacity * 14 / 10 + 1;
    void *a = calloc(cap, d->size);
    if (a == nullptr) return RC_NOMEM;
    memcpy(a, *d->array, (size_t)*d->count * d->size);
    free(*d->array);
    *d->array = a;
    d->capacity = cap;
    return 0;
}

static thread_local bsearch_cmp_fn sort_cmp; /* qsort has no context argument */
static int sort_trampoline(const void *a, const void *b)
{
    return sort_cmp(a, b);
}

static void sort_array(bsearch_array_t *d)
{
    if (d->sorted || d->cmp == nullptr) return;
    sort_cmp = d->cmp;
    qsort(*d->array, *d->count, d->size, sort_trampoline);
    d->sorted = 1;
}

size_t local_bsearch_i(const void *key, const void *base, size_t count, size_t size, bsearch_cmp_fn cmp)
{
    size_t lo = 0, hi = count, below = 0;
    while (lo < hi) {
        size_t mid = lo + (hi - lo) / 2;
        int c = cmp(key, (const char *)base + mid * size);
        if (c == 0) return mid;
        if (c > 0) {
            below = mid;
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return below;
}

void *local_bsearch(const void *key, const void *base, size_t count, size_t size, bsearch_cmp_fn cmp)
{
    if (count == 0) return nullptr;
    size_t i = local_bsearch_i(key, base, count, size, cmp);
    void *e = (char *)base + i * size;
    return cmp(key, e) == 0 ? e : nullptr;
}

int bsearch_array_add_element(bsearch_array_t *d, const void *element, uint32_t *index)
{
    if (grow(d) != 0) return RC_NOMEM;
    uint32_t n = *d->count, i = n;
    if (d->cmp != nullptr && n > 0) {
        sort_array(d);
        size_t k = local_bsearch_i(element, *d->array, n, d->size, d->cmp);
        i = (uint32_t)k + 1;
        if (k == 0 && d->cmp(element, at(d, 0)) < 0) i = 0;
        /* behind every equal element, so insertion order among equals is kept */
        while (i < n && d->cmp(element, at(d, i)) >= 0)
            i++;
        memmove(at(d, i + 1), at(d, i), (size_t)(n - i) * d->size);
    }
    memcpy(at(d, i), element, d->size);
    (*d->count)++;
    if (index != nullptr) *index = i;
    return 0;
}

int bsearch_array_add_unsorted(bsearch_array_t *d, const void *element, uint32_t *index)
{
    if (grow(d) != 0) return RC_NOMEM;
    uint32_t i = *d->count;
    memcpy(at(d, i), element, d->size);
    (*d->count)++;
    d->sorted = 0;
    if (index != nullptr) *index = i;
    return 0;
}

void bsearch_array_drop_element(bsearch_array_t *d, uint32_t index)
{
    uint32_t n = *d->count;
    if (index >= n) return;
    memmove(at(d, index), at(d, index + 1), (size_t)(n - index - 1) * d->size);
    (*d->count)--;
    if (*d->count == 0) d->sorted = 1;
}

void *bsearch_array(bsearch_array_t *d, const void *key, uint32_t *index)
{
    uint32_t n = *d->count;
    if (d->cmp != nullptr) {
        sort_array(d);
        void *e = local_bsearch(key, *d->array, n, d->size, d->cmp);
        if (e != nullptr && index != nullptr) *index = (uint32_t)(((char *)e - (char *)*d->array) / d->size);
        return e;
    }
    for (uint32_t i = 0; i < n; i++)
        if (memcmp(at(d, i), key, d->size) == 0) {
            if (index != nullptr) *index = i;
            return at(d, i);
        }
    return nullptr;
}

void bsearch_array_destroy(bsearch_array_t *d)
{
    if (d == nullptr) return;
    free(*d->array);
    *d->array = nullptr;
    free(d);
}

/* ---- sorted list ---- */

struct blist_node {
    blist *list;                    /* owner, or null once the list is destroyed while held */
    void *value;                    /* the value */
    void *key;                      /* the key */
    int removed;                    /* marked removed */
    int refs;                       /* holds; the list's own counts while not removed */
    blist_release_fn value_release; /* copied from the list */
    blist_release_fn key_release;   /* copied from the list */
};

struct blist {
    bsearch_array_t *desc; /* over entries */
    void *entries;         /* blist_node *[] */
    uint32_t count;        /* entries in the array, removed ones included */
    kp_mutex *mutex;       /* guards everything here and the entries' fields */
    blist_release_fn value_release, key_release;
    blist_cmp_fn key_cmp; /* key order, or null */
    int live;             /* entries not removed */
    size_t key_len;       /* bytes of a key for bytewise order; 0 numbers */
};

static blist_node **nodes(blist *l)
{
    return (blist_node **)l->entries;
}

static int key_order(const blist *l, const void *a, const void *b, blist_cmp_fn cmp)
{
    if (cmp != nullptr) return cmp(a, b);
    if (l->key_cmp != nullptr) return l->key_cmp(a, b);
    if (l->key_len != 0) return memcmp(a, b, l->key_len);
    /* numbers: ordered by value, never by a difference that can overflow */
    uint32_t x = (uint32_t)(uintptr_t)a, y = (uint32_t)(uintptr_t)b;
    return (x > y) - (x < y);
}

/* First index whose key is not below key. */
static uint32_t lower_bound(blist *l, const void *key, blist_cmp_fn cmp)
{
    uint32_t lo = 0, hi = l->count;
    while (lo < hi) {
        uint32_t mid = lo + (hi - lo) / 2;
        if (key_order(l, nodes(l)[mid]->key, key, cmp) < 0)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

/* Index of the first live entry with key, or count. */
static uint32_t find_live(blist *l, const void *key, blist_cmp_fn cmp)
{
    for (uint32_t i = lower_bound(l, key, cmp); i < l->count && key_order(l, nodes(l)[i]->key, key, cmp) == 0;
         i++)
        if (!nodes(l)[i]->removed) return i;
    return l->count;
}

/* Index of entry e in its list's array (it must be there). */
static uint32_t position(blist *l, const blist_node *e)
{
    for (uint32_t i = lower_bound(l, e->key, nullptr); i < l->count; i++)
        if (nodes(l)[i] == e) return i;
    for (uint32_t i = 0; i < l->count; i++)
        if (nodes(l)[i] == e) return i;
    return l->count;
}

static void free_node(blist_node *e)
{
    if (e->value_release != nullptr && e->value != nullptr) e->value_release(e->value);
    if (e->key_release != nullptr && e->key != nullptr && e->key != e->value) e->key_release(e->key);
    free(e);
}

/* Drops one hold of e under its list's lock; on the last one e leaves the array at idx and is freed. 1 when
 * freed. */
static int drop(blist *l, blist_node *e, uint32_t idx)
{
    if (--e->refs > 0) return 0;
    if (l != nullptr && idx < l->count) bsearch_array_drop_element(l->desc, idx);
    free_node(e);
    return 1;
}

blist *blist_new(blist_release_fn value_release, blist_release_fn key_release, blist_cmp_fn key_cmp,
                 size_t key_len)
{
    blist *l = (blist *)calloc(1, sizeof *l);
    if (l == nullptr) return nullptr;
    l->desc = bsearch_array_init(&l->entries, &l->count, sizeof(blist_node *), 10, nullptr);
    l->mutex = kp_mutex_new();
    if (l->desc == nullptr || l->mutex == nullptr) {
        bsearch_array_destroy(l->desc);
        if (l->mutex != nullptr) kp_mutex_destroy(l->mutex);
        free(l);
        return nullptr;
    }
    l->value_release = value_release;
    l->key_release = key_release;
    l->key_cmp = key_cmp;
    l->key_len = key_len;
    return l;
}

int blist_add(blist *list, void *key, void *value)
{
    if (list == nullptr) {
        kp_error_set_last(EINVAL, 1);
        return RC_NULL;
    }
    if (key == nullptr && list->key_cmp == nullptr && list->key_len != 0) key = value;
    kp_mutex_lock(list->mutex);
    int rc = 0;
    if (find_live(list, key, nullptr) != list->count) {
        rc = RC_EXISTS;
    } else {
        blist_node *e = (blist_node *)calloc(1, sizeof *e);
        if (e == nullptr || grow(list->desc) != 0) {
            free(e);
            rc = RC_NOMEM;
        } else {
            e->list = list;
            e->key = key;
            e->value = value;
            e->refs = 1;
            e->value_release = list->value_release;
            e->key_release = list->key_release;
            uint32_t i = lower_bound(list, key, nullptr);
            while (i < list->count && key_order(list, nodes(list)[i]->key, key, nullptr) == 0)
                i++;
            memmove(&nodes(list)[i + 1], &nodes(list)[i], (size_t)(list->count - i) * sizeof(blist_node *));
            nodes(list)[i] = e;
            list->count++;
            list->live++;
        }
    }
    kp_mutex_unlock(list->mutex);
    return rc;
}

void *blist_search_cmp(blist *list, const void *key, blist_cmp_fn cmp)
{
    if (list == nullptr) return nullptr;
    kp_mutex_lock(list->mutex);
    uint32_t i = find_live(list, key, cmp);
    void *v = i < list->count ? nodes(list)[i]->value : nullptr;
    kp_mutex_unlock(list->mutex);
    return v;
}

void *blist_search(blist *list, const void *key)
{
    return blist_search_cmp(list, key, nullptr);
}

int blist_remove(blist *list, const void *key)
{
    if (list == nullptr) return RC_NULL;
    kp_mutex_lock(list->mutex);
    uint32_t i = find_live(list, key, nullptr);
    int rc = RC_ABSENT;
    if (i < list->count) {
        blist_node *e = nodes(list)[i];
        e->removed = 1;
        list->live--;
        drop(list, e, i);
        rc = 0;
    }
    kp_mutex_unlock(list->mutex);
    return rc;
}

blist_node *blist_node_search(blist *list, const void *key)
{
    if (list == nullptr) return nullptr;
    kp_mutex_lock(list->mutex);
    uint32_t i = find_live(list, key, nullptr);
    blist_node *e = i < list->count ? nodes(list)[i] : nullptr;
    if (e != nullptr) e->refs++;
    kp_mutex_unlock(list->mutex);
    return e;
}

/* The first live entry from idx in direction step (+1 or -1), held; null when none. */
static blist_node *walk(blist *l, long idx, int step)
{
    for (; idx >= 0 && idx < (long)l->count; idx += step) {
        blist_node *e = nodes(l)[idx];
        if (!e->removed) {
            e->refs++;
            return e;
        }
    }
    return nullptr;
}

blist_node *blist_node_start(blist *list)
{
    if (list == nullptr) return nullptr;
    kp_mutex_lock(list->mutex);
    blist_node *e = walk(list, 0, 1);
    kp_mutex_unlock(list->mutex);
    return e;
}

blist_node *blist_node_end(blist *list)
{
    if (list == nullptr) return nullptr;
    kp_mutex_lock(list->mutex);
    blist_node *e = walk(list, (long)list->count - 1, -1);
    kp_mutex_unlock(list->mutex);
    return e;
}

static blist_node *step_from(blist_node *entry, int step)
{
    if (entry == nullptr) return nullptr;
    blist *l = entry->list;
    if (l == nullptr) {
        drop(nullptr, entry, 0);
        return nullptr;
    }
    kp_mutex_lock(l->mutex);
    uint32_t idx = position(l, entry);
    int freed = drop(l, entry, idx);
    long from = step > 0 ? (freed ? (long)idx : (long)idx + 1) : (long)idx - 1;
    blist_node *e = walk(l, from, step);
    kp_mutex_unlock(l->mutex);
    return e;
}

blist_node *blist_node_next(blist_node *entry)
{
    return step_from(entry, 1);
}

blist_node *blist_node_previous(blist_node *entry)
{
    return step_from(entry, -1);
}

int blist_node_release(blist_node *entry)
{
    if (entry == nullptr) return RC_NULL;
    blist *l = entry->list;
    if (l == nullptr) {
        drop(nullptr, entry, 0);
        return RC_NULL;
    }
    kp_mutex_lock(l->mutex);
    drop(l, entry, position(l, entry));
    kp_mutex_unlock(l->mutex);
    return 0;
}

int blist_node_remove(blist_node *entry)
{
    if (entry == nullptr) return RC_NULL;
    blist *l = entry->list;
    if (l != nullptr) kp_mutex_lock(l->mutex);
    if (!entry->removed) {
        entry->removed = 1;
        if (l != nullptr) l->live--;
        drop(l, entry, l != nullptr ? position(l, entry) : 0);
    }
    if (l != nullptr) kp_mutex_unlock(l->mutex);
    return 0;
}

void *blist_node_data(const blist_node *entry)
{
    if (entry == nullptr) {
        kp_error_set_last(EINVAL, 1);
        return nullptr;
    }
    return entry->value;
}

void *blist_node_key(const blist_node *entry)
{
    if (entry == nullptr) {
        kp_error_set_last(EINVAL, 1);
        return nullptr;
    }
    return entry->key;
}

int blist_node_is_removed(const blist_node *entry)
{
    return entry == nullptr ? 1 : entry->removed;
}

int blist_size(blist *list)
{
    if (list == nullptr) return 0;
    kp_mutex_lock(list->mutex);
    int n = list->live;
    kp_mutex_unlock(list->mutex);
    return n;
}

void blist_destroy(blist *list)
{
    if (list == nullptr) return;
    kp_mutex_lock(list->mutex);
    for (uint32_t i = 0; i < list->count; i++) {
        blist_node *e = nodes(list)[i];
        if (!e->removed) {
            e->removed = 1;
            if (--e->refs == 0) {
                free_node(e);
                continue;
            }
        }
        e->list = nullptr; /* held elsewhere: lives until released */
    }
    list->count = 0;
    kp_mutex_unlock(list->mutex);
    bsearch_array_destroy(list->desc);
    kp_mutex_destroy(list->mutex);
    free(list);
}

/* ---- tree ---- */

void btree_init(btree *tree, int (*node_cmp)(const btree_node *, const btree_node *),
                int (*key_cmp)(const void *, const btree_node *), int (*exchange)(btree_node *, btree_node *))
{
    memset(tree, 0, sizeof *tree);
    tree->node_cmp = node_cmp;
    tree->key_cmp = key_cmp;
    tree->exchange = exchange;
}

int btree_insert(btree *tree, btree_node *node)
{
    node->left = node->right = node->parent = nullptr;
    if (tree->root == nullptr) {
        tree->root = node;
        tree->count = 1;
        tree->depth = 1;
        return 1;
    }
    btree_node *p = tree->root;
    int depth = 1;
    for (;;) {
        int c = tree->node_cmp(node, p);
        if (c == 0) return 0;
        btree_node **link = c < 0 ? &p->left : &p->right;
        depth++;
        if (*link == nullptr) {
            *link = node;
            node->parent = p;
            break;
        }
        p = *link;
    }
    tree->count++;
    if (depth > tree->depth) tree->depth = depth;
    return 1;
}

btree_node *btree_search(const btree *tree, const void *key)
{
    btree_node *p = tree->root;
    while (p != nullptr) {
        int c = tree->key_cmp(key, p);
        if (c == 0) return p;
        p = c < 0 ? p->left : p->right;
    }
    return nullptr;
}

static btree_node *leftmost(btree_node *n)
{
    while (n != nullptr && n->left != nullptr)
        n = n->left;
    return n;
}

btree_node *btree_first(const btree *tree)
{
    return leftmost(tree->root);
}

btree_node *btree_next(const btree_node *node)
{
    if (node->right != nullptr) return leftmost(node->right);
    const btree_node *n = node;
    while (n->parent != nullptr && n->parent->right == n)
        n = n->parent;
    return n->parent;
}

void btree_visit(const btree *tree, int (*fn)(btree_node *, void *), void *data)
{
    for (btree_node *n = btree_first(tree); n != nullptr; n = btree_next(n))
        if (fn(n, data) == 0) return;
}

/* Puts child in n's place under n's parent (or as the root). */
static void replace_in_parent(btree *tree, btree_node *n, btree_node *child)
{
    if (child != nullptr) child->parent = n->parent;
    if (n->parent == nullptr)
        tree->root = child;
    else if (n->parent->left == n)
        n->parent->left = child;
    else
        n->parent->right = child;
}

int btree_remove(btree *tree, btree_node **node)
{
    btree_node *n = *node;
    if (n->left != nullptr && n->right != nullptr) {
        btree_node *succ = leftmost(n->right);
        if (tree->exchange == nullptr || tree->exchange(succ, n) == 0) return 0;
        n = succ;
        *node = succ;
    }
    replace_in_parent(tree, n, n->left != nullptr ? n->left : n->right);
    n->left = n->right = n->parent = nullptr;
    tree->count--;
    return 1;
}

static void insert_range(btree *tree, btree_node **v, long lo, long hi)
{
    if (lo > hi) return;
    long mid = lo + (hi - lo) / 2;
    btree_insert(tree, v[mid]);
    insert_range(tree, v, lo, mid - 1);
    insert_range(tree, v, mid + 1, hi);
}

void btree_balance(btree *tree)
{
    std::vector<btree_node *> v;
    try {
        v.reserve((size_t)tree->count);
    } catch (...) { // no room: the walk is left undone, as a call on an empty tree
        return;
    }
    for (btree_node *n = btree_first(tree); n != nullptr; n = btree_next(n))
        v.push_back(n);
    tree->root = nullptr;
    tree->count = 0;
    tree->depth = 0;
    insert_range(tree, v.data(), 0, (long)v.size() - 1);
}
