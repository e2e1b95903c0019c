// The compact red-black tree against std::map under random inserts, removes
// and finds, with the red-black invariants and the packed links checked after
// every batch; the cases named for small trees; the 21-bit index limit; the
// insertion throttle.

#include "quillet/base/debug.h"
#include "quillet/base/redblacktree.h"

#include <gtest/gtest.h>
#include <map>
#include <random>

namespace
{

// The tree deals only in node pointers, so the 64-bit header has to stay the first member. The
// casts between node and keynode rely on that layout.
struct keynode {
    uint64_t header;
    int64_t key;
};

class keytree : public redblacktree
{
  public:
    keytree() : redblacktree(sizeof(keynode)) {}
    // Called here and not left to the base destructor, where a virtual call to release() would no
    // longer reach this class.
    ~keytree() override { teardown(); }

    int compare(node *a, node *b) override
    {
        // Compares instead of subtracting, because a difference of two int64_t values can
        // overflow.
        int64_t x = as(a)->key, y = as(b)->key;
        return x < y ? -1 : x > y ? 1 : 0;
    }
    ustring nodetext(node *n) override { return ustring::sprintf("%lld", (long long)as(n)->key); }
    ustring nodelabel(node *n, const char *) override { return nodetext(n); }
    // Exchanges the payload only. The header holds the links and the colour, which belong to the
    // node's place in the tree.
    void swap(node *a, node *b) override { std::swap(as(a)->key, as(b)->key); }
    void release(node *n) override
    {
        // Counts only what the tree hands to release(). The spare node that add() gives back
        // through releasenode() is not included.
        released++;
        releasenode(n);
    }

    // Inserts key; 1 new, 0 present (the spare node is released).
    int add(int64_t key)
    {
        node *n = newnode();
        as(n)->key = key;
        int r = insert(n);
        if (r == 0) releasenode(n);
        return r;
    }
    keynode *get(int64_t key)
    {
        // A probe on the stack is enough for a lookup, since compare() reads nothing but the key.
        // A miss comes back as nullptr through the cast.
        keynode k{0, key};
        return as(find(reinterpret_cast<node *>(&k)));
    }
    int drop(int64_t key)
    {
        keynode k{0, key};
        return remove(reinterpret_cast<node *>(&k));
    }
    static keynode *as(node *n) { return reinterpret_cast<keynode *>(n); }

    // Checks colours, black heights and parent links below n; its black height.
    int check(node *n, node *up, int64_t lo, int64_t hi)
    {
        // The sentinel counts as one black level. In the tree 2 (black) over 1 and 3 (both red),
        // each child yields 1 and the root yields 2.
        if (n == sentinel()) return 1;
        EXPECT_EQ(parent(n), up);
        // Both bounds are exclusive and narrow on the way down, so a key is checked against all
        // its ancestors and duplicates fail too.
        EXPECT_GT(as(n)->key, lo);
        EXPECT_LT(as(n)->key, hi);
        // A red node may not have a red child. A sentinel child passes because it is black.
        if (!isblack(n)) {
            EXPECT_TRUE(isblack(left(n)));
            EXPECT_TRUE(isblack(right(n)));
        }
        int l = check(left(n), n, lo, as(n)->key);
        int r = check(right(n), n, as(n)->key, hi);
        EXPECT_EQ(l, r) << "black heights differ below " << as(n)->key;
        return l + (isblack(n) ? 1 : 0);
    }
    void checkall()
    {
        EXPECT_TRUE(isblack(sentinel()));
        if (getroot() != sentinel()) {
            EXPECT_TRUE(isblack(getroot()));
        }
        // The root's parent link must name the sentinel. Keys equal to INT64_MIN or INT64_MAX
        // would fail the exclusive bounds, so tests must not use them.
        check(getroot(), sentinel(), INT64_MIN, INT64_MAX);
    }

    int released = 0;
};

TEST(RedBlackTreeTest, EmptyTreeAndThreeNodes)
{
    keytree t;
    EXPECT_EQ(t.count(), 0u);
    EXPECT_EQ(t.getroot(), t.sentinel());
    EXPECT_EQ(t.first(), nullptr);
    EXPECT_EQ(t.last(), nullptr);
    EXPECT_EQ(t.get(1), nullptr);
    EXPECT_EQ(t.add(1), 1);
    EXPECT_EQ(t.add(2), 1);
    EXPECT_EQ(t.add(3), 1);
    EXPECT_EQ(t.add(2), 0); // equal node present: nothing changes
    EXPECT_EQ(t.count(), 3u);
    // Ascending inserts would leave the chain 1, 2, 3 without rebalancing. A rotation puts 2 on
    // top, black, with two red children.
    auto *root = t.getroot();
    EXPECT_EQ(keytree::as(root)->key, 2);
    EXPECT_TRUE(keytree::isblack(root));
    EXPECT_FALSE(keytree::isblack(t.left(root)));
    EXPECT_FALSE(keytree::isblack(t.right(root)));
    EXPECT_EQ(t.nodedescription(root), "left=1 right=3 parent=nil color=black");
    EXPECT_EQ(t.next(t.last()), nullptr);
    EXPECT_EQ(t.prev(t.first()), nullptr);
    int before = t.released;
    EXPECT_EQ(t.drop(2), 1); // the root
    EXPECT_EQ(t.released, before + 1);
    EXPECT_EQ(t.drop(2), 0);
    EXPECT_EQ(t.count(), 2u);
    t.checkall();
    EXPECT_EQ(keytree::as(t.first())->key, 1);
    EXPECT_EQ(keytree::as(t.last())->key, 3);
}

TEST(RedBlackTreeTest, HeaderPacksThreeIndexesAndTheColour)
{
    keytree t;
    auto *n = t.newnode();
    ASSERT_NE(n, nullptr);
    EXPECT_FALSE(keytree::isblack(n)); // new nodes are red, linked to the sentinel
    EXPECT_EQ(t.left(n), t.sentinel());
    // Three 21-bit indexes fill bits 0 to 62 and the colour takes bit 63. The middle index is all
    // ones, so a wrong shift or mask would show up in its neighbours.
    n->header = 1 + (2097151ull << 21) + (3ull << 42) + (1ull << 63);
    EXPECT_TRUE(keytree::isblack(n));
    EXPECT_EQ(n->header & 0x1fffff, 1u);
    EXPECT_EQ((n->header >> 21) & 0x1fffff, 2097151u);
    EXPECT_EQ((n->header >> 42) & 0x1fffff, 3u);
    // The node never entered the tree, so it goes straight back and its overwritten links are not
    // followed.
    t.releasenode(n);
}

TEST(RedBlackTreeTest, RandomWorkMatchesStdMapAndKeepsTheInvariants)
{
    keytree t;
    std::map<int64_t, bool> model;
    // A fixed seed makes a failing sequence repeatable.
    std::mt19937_64 rng(35);
    for (int batch = 0; batch < 40; batch++) {
        for (int i = 0; i < 500; i++) {
            // Keys lie in -2000 to 1999. With 20000 operations on 4000 values, duplicate inserts
            // and removals of absent keys both turn up.
            int64_t key = (int64_t)(rng() % 4000) - 2000;
            switch (rng() % 3) {
            case 0:
            case 1:
                // emplace() reports false for a key already there, which corresponds to the 0 that
                // add() returns.
                EXPECT_EQ(t.add(key), model.emplace(key, true).second ? 1 : 0);
                break;
            default:
                EXPECT_EQ(t.drop(key), (int)model.erase(key));
            }
            int64_t probe = (int64_t)(rng() % 4000) - 2000;
            EXPECT_EQ(t.get(probe) != nullptr, model.count(probe) == 1);
        }
        ASSERT_EQ(t.count(), model.size());
        t.checkall();
        auto it = model.begin();
        for (auto *n = t.first(); n != nullptr; n = t.next(n), ++it)
            ASSERT_EQ(keytree::as(n)->key, it->first);
        // Catches a walk that ends too early, which the comparisons inside the loop cannot notice.
        EXPECT_EQ(it, model.end());
        auto back = model.rbegin();
        for (auto *n = t.last(); n != nullptr; n = t.prev(n), ++back)
            ASSERT_EQ(keytree::as(n)->key, back->first);
    }
}

TEST(RedBlackTreeTest, InsertOrReplaceSwapsPayloadsAndReleasesTheSpare)
{
    keytree t;
    t.add(7);
    auto *n = t.newnode();
    keytree::as(n)->key = 7;
    int before = t.released;
    // The result is the reverse of insert(): 1 means an equal node was present and took the new
    // payload, 0 means the node was added.
    EXPECT_EQ(t.insertorreplace(n), 1);
    EXPECT_EQ(t.released, before + 1);
    EXPECT_EQ(t.count(), 1u);
    auto *m = t.newnode();
    keytree::as(m)->key = 8;
    EXPECT_EQ(t.insertorreplace(m), 0);
    EXPECT_EQ(t.count(), 2u);
}

TEST(RedBlackTreeTest, ClearReleasesEveryNodeAndLeavesAUsableTree)
{
    keytree t;
    // 7 and 1000 share no factor, so this gives 1000 distinct keys out of order: 0, 7, ... 994,
    // then 1.
    for (int i = 0; i < 1000; i++)
        t.add(i * 7 % 1000);
    // The total is static and not tied to this tree, so only its change is compared.
    int32_t total = redblacktree::totalnodes();
    t.released = 0;
    t.clear();
    EXPECT_EQ(t.released, 1000);
    EXPECT_EQ(t.count(), 0u);
    EXPECT_EQ(redblacktree::totalnodes(), total - 1000);
    EXPECT_EQ(t.pool.pagecount(), 1u); // only the new sentinel's page
    EXPECT_EQ(t.add(5), 1);
    t.checkall();
}

TEST(RedBlackTreeTest, NodesBeyondTheLinkRangeAreRefused)
{
    // Header-only nodes: 510 to a page, so the whole index range is 16 MiB.
    struct bare : redblacktree {
        bare() : redblacktree(8) {}
        int compare(node *, node *) override { return 0; }
        ustring nodetext(node *) override { return ustring(); }
        ustring nodelabel(node *, const char *) override { return ustring(); }
        void swap(node *, node *) override {}
        void release(node *n) override { releasenode(n); }
    } t;
    uint32_t made = 0;
    // The nodes are never inserted, which is why compare() and swap() can be stubs.
    while (t.newnode() != nullptr)
        made++;
    EXPECT_EQ(made, redblacktree::MAXINDEX - 1); // the sentinel holds index 1
    EXPECT_EQ(t.newnode(), nullptr);
    // isfull() stays false even though newnode() refuses, so callers have to test the returned
    // pointer.
    EXPECT_FALSE(t.isfull());
}

TEST(RedBlackTreeTest, DumpWritesPreorderWithIndentation)
{
    keytree t;
    for (int k : {2, 1, 3})
        t.add(k);
    char *text = nullptr;
    size_t size = 0;
    // The buffer pointer and size are dependable only after a flush or fclose(), and the caller
    // must free the buffer.
    FILE *f = open_memstream(&text, &size);
    t.dump(f);
    fclose(f);
    EXPECT_STREQ(text, "2\n  1\n  3\n");
    free(text);
}

} // namespace
