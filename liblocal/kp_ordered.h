/*
** Ordered containers: a growable sorted array of fixed-size elements with
** binary search, a locked sorted list of keyed entries that can be held by
** reference while the list changes, and an intrusive binary search tree
** that can be rebuilt balanced.
*/
#pragma once

#include <stddef.h>
#include <stdint.h>

/* Compares a key (or element) with an element: negative, 0 or positive. */
typedef int (*bsearch_cmp_fn)(const void *key, const void *element);

/* A sorted array living in the caller's array pointer and count. No lock: its owner locks it. */
typedef struct bsearch_array_t {
    void **array;       /* address of the caller's array pointer */
    uint32_t *count;    /* address of the caller's element count */
    uint32_t capacity;  /* elements allocated */
    size_t size;        /* element size in bytes */
    bsearch_cmp_fn cmp; /* comparator, or null (bytewise search, appending insert) */
    int sorted;         /* 0 after an unsorted append */
} bsearch_array_t;

/* A descriptor over *array (allocated here, capacity at least 10) and *count (set to 0); null without memory.
 */
bsearch_array_t *bsearch_array_init(void **array, uint32_t *count, size_t size, uint32_t capacity,
                                    bsearch_cmp_fn cmp);
/* The same with a zero-filled array of exactly capacity elements. */
bsearch_array_t *bsearch_fixedarray_init(void **array, uint32_t *count, size_t size, uint32_t capacity,
                                         bsearch_cmp_fn cmp);
/* Inserts a copy of element in order (behind equal ones); *index (may be null) gets its place. 0, or 53
 * without memory. */
int bsearch_array_add_element(bsearch_array_t *d, const void *element, uint32_t *index);
/* Appends a copy of element and marks the array unsorted. 0, or 53. */
int bsearch_array_add_unsorted(bsearch_array_t *d, const void *element, uint32_t *index);
/* Removes the element at index (ignored beyond the count). */
void bsearch_array_drop_element(bsearch_array_t *d, uint32_t index);
/* The element equal to key, or null; *index (may be null) gets its place. */
void *bsearch_array(bsearch_array_t *d, const void *key, uint32_t *index);
/* Frees the array (the caller's pointer becomes null) and the descriptor. */
void bsearch_array_destroy(bsearch_array_t *d);
/* Binary search calling cmp(key, element): the element or null. */
void *local_bsearch(const void *key, const void *base, size_t count, size_t size, bsearch_cmp_fn cmp);
/* Index of an equal element, else of the last element below key (0 when none). */
size_t local_bsearch_i(const void *key, const void *base, size_t count, size_t size, bsearch_cmp_fn cmp);

/* ---- the sorted list ---- */

typedef struct blist blist;
typedef struct blist_node blist_node;
typedef void (*blist_release_fn)(void *p);
typedef int (*blist_cmp_fn)(const void *a, const void *b);

/*
** An empty list. Keys order by key_cmp; else, with key_len, bytewise over
** key_len bytes; else as numbers. Null without memory or mutex.
*/
blist *blist_new(blist_release_fn value_release, blist_release_fn key_release, blist_cmp_fn key_cmp,
                 size_t key_len);
/* Adds value under key (the value itself when key is null, no comparator and key_len set). 0, 5 present, 53
 * memory, 2 null list. */
int blist_add(blist *list, void *key, void *value);
/* The value of the live entry with key, or null. */
void *blist_search(blist *list, const void *key);
/* blist_search comparing with cmp for this search only. */
void *blist_search_cmp(blist *list, const void *key, blist_cmp_fn cmp);
/* Drops the list's hold of the live entry with key (released when nobody else holds it). 0, or 49 absent. */
int blist_remove(blist *list, const void *key);
/* The live entry with key, held for the caller (blist_node_release), or null. */
blist_node *blist_node_search(blist *list, const void *key);
/* The first / last live entry, held for the caller, or null. */
blist_node *blist_node_start(blist *list);
blist_node *blist_node_end(blist *list);
/* Releases the caller's hold of entry and holds the next / previous live one (null at the end). */
blist_node *blist_node_next(blist_node *entry);
blist_node *blist_node_previous(blist_node *entry);
/* Drops one hold. 0, or 2 when the entry's list is gone. */
int blist_node_release(blist_node *entry);
/* Marks the entry removed (once): the list's hold and live count fall. 0. */
int blist_node_remove(blist_node *entry);
void *blist_node_data(const blist_node *entry);
void *blist_node_key(const blist_node *entry);
/* 1 for a removed (or null) entry. */
int blist_node_is_removed(const blist_node *entry);
/* Live entries. */
int blist_size(blist *list);
/* Releases the list; entries still held are detached and live until released. */
void blist_destroy(blist *list);

/* ---- the tree ---- */

/* Links at the start of the caller's record. */
typedef struct btree_node {
    struct btree_node *left;   /* smaller */
    struct btree_node *right;  /* greater */
    struct btree_node *parent; /* null at the root */
} btree_node;

typedef struct btree {
    int count;                                                 /* nodes */
    int depth;                                                 /* deepest insertion seen */
    btree_node *root;                                          /* null when empty */
    int (*node_cmp)(const btree_node *a, const btree_node *b); /* order of nodes */
    int (*key_cmp)(const void *key, const btree_node *node);   /* search */
    int (*exchange)(btree_node *from, btree_node *to);         /* moves from's content into to; 0 refuses */
} btree;

void btree_init(btree *tree, int (*node_cmp)(const btree_node *, const btree_node *),
                int (*key_cmp)(const void *, const btree_node *),
                int (*exchange)(btree_node *, btree_node *));
/* 1 inserted, 0 an equal node is present. */
int btree_insert(btree *tree, btree_node *node);
btree_node *btree_search(const btree *tree, const void *key);
btree_node *btree_first(const btree *tree);
btree_node *btree_next(const btree_node *node);
/* Calls fn on each node in order until it returns 0. */
void btree_visit(const btree *tree, int (*fn)(btree_node *node, void *data), void *data);
/* Removes *node (the successor's record when *node has two children: *node is set to it). 1, or 0 refused. */
int btree_remove(btree *tree, btree_node **node);
/* Rebuilds the tree balanced. */
void btree_balance(btree *tree);
