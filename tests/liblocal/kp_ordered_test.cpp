// The sorted array (order, equal elements, growth), the sorted list with
// held entries (re-adding a removed key while an iterator holds it, walking
// past entries removed by another holder, destroying while held), numeric
// keys far apart, the tree with removal and rebuilding, and the hash table
// with its iterators.
#include "liblocal/kp_htable.h"
#include "liblocal/kp_ordered.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <thread>
#include <vector>

namespace
{

int int_cmp(const void *a, const void *b)
{
    int x = *(const int *)a, y = *(const int *)b;
    return (x > y) - (x < y);
}

// Elements carrying a tag, compared by key only, to see where equal ones land.
struct tagged {
    int key;
    int tag;
};
int tagged_cmp(const void *a, const void *b)
{
    return int_cmp(a, b);
}

TEST(SortedArray, InsertOrderEqualsAndGrowth)
{
    tagged *a = nullptr;
    uint32_t n = 99;
    bsearch_array_t *d = bsearch_array_init((void **)&a, &n, sizeof(tagged), 3, tagged_cmp);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(d->capacity, 10u);
    for (tagged t : {tagged{3, 0}, tagged{1, 0}, tagged{2, 1}, tagged{2, 2}}) {
        uint32_t at = 99;
        ASSERT_EQ(bsearch_array_add_element(d, &t, &at), 0);
        EXPECT_EQ(a[at].key, t.key);
    }
    ASSERT_EQ(n, 4u);
    EXPECT_EQ(a[0].key, 1);
    EXPECT_EQ(a[1].tag, 1); // the second 2 lands behind the first
    EXPECT_EQ(a[2].tag, 2);
    EXPECT_EQ(a[3].key, 3);
    for (int k = 10; n < 10; k++) {
        tagged t{k, 0};
        bsearch_array_add_element(d, &t, nullptr);
    }
    EXPECT_EQ(d->capacity, 10u);
    tagged t{0, 0};
    bsearch_array_add_element(d, &t, nullptr);
    EXPECT_EQ(d->capacity, 15u);
    EXPECT_EQ(a[0].key, 0);
    uint32_t at = 0;
    tagged key{3, 0};
    ASSERT_NE(bsearch_array(d, &key, &at), nullptr);
    EXPECT_EQ(a[at].key, 3);
    tagged late{-5, 0};
    bsearch_array_add_unsorted(d, &late, nullptr);
    EXPECT_EQ(d->sorted, 0);
    ASSERT_NE(bsearch_array(d, &late, &at), nullptr); // sorts first
    EXPECT_EQ(at, 0u);
    bsearch_array_drop_element(d, 0);
    bsearch_array_drop_element(d, 1000);
    EXPECT_EQ(n, 11u);
    bsearch_array_destroy(d);
    EXPECT_EQ(a, nullptr);
}

TEST(SortedArray, PlainSearches)
{
    int v[] = {1, 3, 5, 7};
    int k = 5;
    EXPECT_EQ(local_bsearch(&k, v, 4, sizeof(int), int_cmp), &v[2]);
    k = 4;
    EXPECT_EQ(local_bsearch(&k, v, 4, sizeof(int), int_cmp), nullptr);
    EXPECT_EQ(local_bsearch_i(&k, v, 4, sizeof(int), int_cmp), 1u);
    k = 0;
    EXPECT_EQ(local_bsearch_i(&k, v, 4, sizeof(int), int_cmp), 0u);
    EXPECT_EQ(local_bsearch_i(&k, v, 0, sizeof(int), int_cmp), 0u);
    // Without a comparator the search is bytewise.
    int *a = nullptr;
    uint32_t n;
    bsearch_array_t *d = bsearch_fixedarray_init((void **)&a, &n, sizeof(int), 4, nullptr);
    for (int x : {9, 4, 6})
        bsearch_array_add_element(d, &x, nullptr);
    EXPECT_EQ(a[0], 9);
    k = 6;
    uint32_t at;
    ASSERT_NE(bsearch_array(d, &k, &at), nullptr);
    EXPECT_EQ(at, 2u);
    bsearch_array_destroy(d);
}

int released;
void count_release(void *p)
{
    released++;
    free(p);
}

int str_cmp(const void *a, const void *b)
{
    return strcmp((const char *)a, (const char *)b);
}

TEST(SortedList, HeldEntriesOutliveRemovalAndDestruction)
{
    released = 0;
    blist *l = blist_new(count_release, nullptr, str_cmp, 0);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(blist_add(l, (void *)"b", strdup("B1")), 0);
    EXPECT_EQ(blist_add(l, (void *)"a", strdup("A")), 0);
    EXPECT_EQ(blist_add(l, (void *)"c", strdup("C")), 0);
    char *dup = strdup("B2");
    EXPECT_EQ(blist_add(l, (void *)"b", dup), 5);
    free(dup);
    EXPECT_EQ(blist_add(nullptr, nullptr, nullptr), 2);

    blist_node *held = blist_node_search(l, "b");
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(blist_remove(l, "b"), 0);
    EXPECT_EQ(blist_remove(l, "b"), 49);
    EXPECT_EQ(released, 0); // still held
    EXPECT_STREQ((char *)blist_node_data(held), "B1");
    EXPECT_EQ(blist_node_is_removed(held), 1);
    EXPECT_EQ(blist_add(l, (void *)"b", strdup("B3")), 0);
    EXPECT_STREQ((char *)blist_search(l, "b"), "B3");
    EXPECT_EQ(blist_size(l), 3);

    // Stepping from the removed entry goes on with the live one after it.
    blist_node *next = blist_node_next(held);
    EXPECT_EQ(released, 1);
    ASSERT_NE(next, nullptr);
    EXPECT_STREQ((char *)blist_node_data(next), "B3");
    next = blist_node_next(next);
    EXPECT_STREQ((char *)blist_node_data(next), "C");
    EXPECT_EQ(blist_node_next(next), nullptr);

    blist_node *last = blist_node_end(l);
    blist_node *prev = blist_node_previous(last);
    EXPECT_STREQ((char *)blist_node_data(prev), "B3");
    blist_destroy(l); // prev is held: detached, not freed
    EXPECT_EQ(released, 3);
    EXPECT_STREQ((char *)blist_node_data(prev), "B3");
    EXPECT_EQ(blist_node_next(prev), nullptr);
    EXPECT_EQ(released, 4);
}

TEST(SortedList, AnotherHolderRemovesTheCurrentEntry)
{
    blist *l = blist_new(nullptr, nullptr, nullptr, 0);
    for (uintptr_t k : {1, 2, 3, 4})
        ASSERT_EQ(blist_add(l, (void *)k, (void *)(k * 10)), 0);
    blist_node *walker = blist_node_start(l);
    blist_node *other = blist_node_search(l, (void *)2);
    walker = blist_node_next(walker);
    EXPECT_EQ((uintptr_t)blist_node_key(walker), 2u);
    blist_node_remove(other);
    blist_node_remove(other); // once only
    EXPECT_EQ(blist_size(l), 3);
    blist_node_release(other);
    walker = blist_node_next(walker);
    EXPECT_EQ((uintptr_t)blist_node_key(walker), 3u);
    blist_node_release(walker);
    // Numeric keys far apart compare by value, not by a wrapping difference.
    EXPECT_EQ(blist_add(l, (void *)(uintptr_t)0x80000001u, (void *)1), 0);
    blist_node *e = blist_node_end(l);
    EXPECT_EQ((uintptr_t)blist_node_key(e), 0x80000001u);
    blist_node_release(e);
    EXPECT_EQ(ulong_cmp((void *)(uintptr_t)0x80000001u, (void *)(uintptr_t)1), 1);
    blist_destroy(l);
}

TEST(SortedList, ConcurrentAddsAndWalks)
{
    blist *l = blist_new(nullptr, nullptr, nullptr, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([l, t] {
            for (uintptr_t k = 1; k <= 200; k++)
                blist_add(l, (void *)(k * 4 + (uintptr_t)t), nullptr);
            for (blist_node *e = blist_node_start(l); e != nullptr; e = blist_node_next(e)) {
            }
        });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(blist_size(l), 800);
    uintptr_t prev = 0;
    int n = 0;
    for (blist_node *e = blist_node_start(l); e != nullptr; e = blist_node_next(e), n++) {
        EXPECT_LT(prev, (uintptr_t)blist_node_key(e));
        prev = (uintptr_t)blist_node_key(e);
    }
    EXPECT_EQ(n, 800);
    blist_destroy(l);
}

struct tnode {
    btree_node links;
    int key;
};
int tnode_cmp(const btree_node *a, const btree_node *b)
{
    return int_cmp(&((const tnode *)a)->key, &((const tnode *)b)->key);
}
int tkey_cmp(const void *k, const btree_node *n)
{
    return int_cmp(k, &((const tnode *)n)->key);
}
int texchange(btree_node *from, btree_node *to)
{
    ((tnode *)to)->key = ((tnode *)from)->key;
    return 1;
}

TEST(Tree, InsertRemoveAndBalance)
{
    tnode n[7];
    btree t;
    btree_init(&t, tnode_cmp, tkey_cmp, texchange);
    for (int i = 0; i < 7; i++) {
        n[i].key = i + 1;
        EXPECT_EQ(btree_insert(&t, &n[i].links), 1);
    }
    tnode same;
    same.key = 3;
    EXPECT_EQ(btree_insert(&t, &same.links), 0);
    EXPECT_EQ(t.count, 7);
    EXPECT_EQ(t.depth, 7); // a chain
    btree_balance(&t);
    EXPECT_EQ(t.root, &n[3].links);
    EXPECT_EQ(t.root->left, &n[1].links);
    EXPECT_EQ(t.root->right, &n[5].links);
    EXPECT_EQ(t.depth, 3);
    int k = 6;
    EXPECT_EQ(btree_search(&t, &k), &n[5].links);
    // Removing the root (two children) moves its successor's content into it.
    btree_node *victim = t.root;
    ASSERT_EQ(btree_remove(&t, &victim), 1);
    EXPECT_EQ(victim, &n[4].links);
    EXPECT_EQ(((tnode *)t.root)->key, 5);
    std::vector<int> keys;
    for (btree_node *p = btree_first(&t); p; p = btree_next(p))
        keys.push_back(((tnode *)p)->key);
    EXPECT_EQ(keys, (std::vector<int>{1, 2, 3, 5, 6, 7}));
    btree_node *leaf = &n[0].links;
    EXPECT_EQ(btree_remove(&t, &leaf), 1);
    EXPECT_EQ(t.count, 5);
    btree nox;
    btree_init(&nox, tnode_cmp, tkey_cmp, nullptr);
    tnode m[3] = {{{}, 2}, {{}, 1}, {{}, 3}};
    for (auto &x : m)
        btree_insert(&nox, &x.links);
    btree_node *r = nox.root;
    EXPECT_EQ(btree_remove(&nox, &r), 0); // two children and no exchange
    EXPECT_EQ(nox.count, 3);
}

TEST(HashTable, IteratorsAndCounts)
{
    htable *t = htable_new(hash_ulong, nullptr, nullptr, ulong_cmp, 0, 10);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(htable_start(t), nullptr);
    for (uintptr_t k = 1; k <= 100; k++)
        ASSERT_EQ(htable_add(t, (void *)k, (void *)(k + 1000)), 0);
    EXPECT_EQ(htable_add(t, (void *)5, nullptr), 5);
    EXPECT_EQ(htable_count(t), 100);
    EXPECT_EQ((uintptr_t)htable_search(t, (void *)42), 1042u);
    // 100 keys over 32 buckets: keys 1 and 33 share a bucket.
    htable_iterator *it = htable_search_iterate(t, (void *)1);
    ASSERT_NE(it, nullptr);
    EXPECT_EQ(htable_iterator_remove(it), 0);
    EXPECT_EQ(htable_iterator_remove(it), 0);
    EXPECT_EQ(htable_count(t), 99);
    ASSERT_EQ(htable_next(&it), it);
    EXPECT_EQ((uintptr_t)htable_iterator_key(it), 33u);
    htable_iterator_free(it);
    int seen = 0;
    for (it = htable_start(t); it != nullptr; htable_next(&it))
        seen++;
    EXPECT_EQ(seen, 99);
    seen = 0;
    for (it = htable_end(t); it != nullptr; htable_previous(&it))
        seen++;
    EXPECT_EQ(seen, 99);
    EXPECT_EQ(htable_remove(t, (void *)2, nullptr), 0);
    EXPECT_EQ(htable_remove(t, (void *)2, nullptr), 49);
    EXPECT_EQ(htable_count(t), 98);
    EXPECT_EQ(htable_count(nullptr), 0);
    EXPECT_EQ(htable_add(nullptr, nullptr, nullptr), 2);
    htable_destroy(t);
}

} // namespace
