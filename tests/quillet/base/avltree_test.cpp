// AVL trees: the rotations of the small cases, unsigned key order, and the
// tree against std::map under random inserts, removes and finds with every
// balance factor and height checked after each batch.

#include "quillet/base/avltree.h"

#include <gtest/gtest.h>
#include <map>
#include <random>

namespace
{

using velmo::AvlNode;
using velmo::Node;

// Height of a subtree; checks every balance factor and the key order on the way.
int checked(const AvlNode *n, uint64_t lo, uint64_t hi, bool lowopen, bool highopen)
{
    if (n == nullptr) return 0;
    if (!lowopen) {
        EXPECT_GT(n->data->key, lo);
    }
    if (!highopen) {
        EXPECT_LT(n->data->key, hi);
    }
    int l = checked(n->subtree[0], lo, n->data->key, lowopen, false);
    int r = checked(n->subtree[1], n->data->key, hi, false, highopen);
    EXPECT_EQ(n->balance, r - l) << "at key " << n->data->key;
    EXPECT_LE(std::abs(r - l), 1) << "at key " << n->data->key;
    return 1 + std::max(l, r);
}

void checktree(const velmo::avl_tree<Node> &t)
{
    checked(t.getroot(), 0, 0, true, true);
}

TEST(AvlTreeTest, SmallCasesRotateAsExpected)
{
    struct cas {
        std::vector<uint64_t> keys;
    } cases[] = {{{1, 2, 3}}, {{3, 2, 1}}, {{3, 1, 2}}, {{1, 3, 2}}};
    for (const cas &c : cases) {
        velmo::avl_tree<Node> t;
        for (uint64_t k : c.keys)
            t.insert(k);
        const AvlNode *root = t.getroot();
        EXPECT_EQ(root->data->key, 2u);
        EXPECT_EQ(root->balance, 0);
        EXPECT_EQ(root->subtree[0]->balance, 0);
        EXPECT_EQ(root->subtree[1]->balance, 0);
    }
}

TEST(AvlTreeTest, DuplicatesAndRemovalHandItemsBack)
{
    velmo::avl_tree<Node> t;
    Node *one = t.insert(1);
    t.insert(2);
    t.insert(3);
    EXPECT_EQ(t.insert(2), t.find(2)); // present: the same item, nothing new
    Node spare(3);
    EXPECT_EQ(t.insert(&spare), t.find(3));
    EXPECT_EQ(t.getroot()->balance, 0);
    // Removing the root moves the successor's item into the root node.
    const AvlNode *root = t.getroot();
    Node *two = t.remove(2);
    ASSERT_NE(two, nullptr);
    EXPECT_EQ(two->key, 2u);
    delete two;
    EXPECT_EQ(t.getroot(), root);
    EXPECT_EQ(t.getroot()->data->key, 3u);
    EXPECT_EQ(t.getroot()->subtree[1], nullptr);
    EXPECT_EQ(t.remove(2), nullptr);
    EXPECT_EQ(t.find(1), one);
    EXPECT_EQ(t.find(99), nullptr);
}

TEST(AvlTreeTest, KeysCompareUnsigned)
{
    velmo::avl_tree<Node> t;
    for (uint64_t k : {~0ull, 0ull, 1ull << 63, 5ull})
        t.insert(k);
    EXPECT_EQ(AvlNode::find(0, t.getroot(), 1)->key, ~0ull); // the maximum
    EXPECT_EQ(AvlNode::find(0, t.getroot(), -1)->key, 0ull); // the minimum
    checktree(t);
}

TEST(AvlTreeTest, InOrderInsertsThenRemovingEverySecondStayBalanced)
{
    velmo::avl_tree<Node> t;
    for (uint64_t k = 1; k <= 1000; k++)
        t.insert(k);
    checktree(t);
    for (uint64_t k = 2; k <= 1000; k += 2)
        delete t.remove(k);
    checktree(t);
    for (uint64_t k = 1; k <= 1000; k++)
        EXPECT_EQ(t.find(k) != nullptr, k % 2 == 1);
}

TEST(AvlTreeTest, RandomWorkMatchesStdMap)
{
    velmo::avl_tree<Node> t;
    std::map<uint64_t, Node *> model;
    std::mt19937_64 rng(36);
    for (int batch = 0; batch < 40; batch++) {
        for (int i = 0; i < 500; i++) {
            uint64_t key = rng() % 3000;
            if (rng() % 3 != 0) {
                Node *n = t.insert(key);
                auto [it, added] = model.emplace(key, n);
                EXPECT_EQ(it->second, n);
            } else {
                Node *n = t.remove(key);
                auto it = model.find(key);
                EXPECT_EQ(n, it == model.end() ? nullptr : it->second);
                if (it != model.end()) model.erase(it);
                delete n;
            }
            uint64_t probe = rng() % 3000;
            auto it = model.find(probe);
            EXPECT_EQ(t.find(probe), it == model.end() ? nullptr : it->second);
        }
        checktree(t);
    }
}

} // namespace
