// The AVL tree's operations on subtree roots held by reference.

#include "quillet/base/avltree.h"

namespace velmo
{

// Keeps the tree balanced with recursive calls that take the pointer holding a subtree root by
// reference, so a new leaf, an unlinked node or a rotation is written straight into the parent's
// link. insert and remove report a height change through change; the level above turns it into a
// balance step and lets rebalance restore the range. Deleting a node deletes its subtrees but not
// its item.
AvlNode::~AvlNode()
{
    delete subtree[LEFT];
    delete subtree[RIGHT];
}

int AvlNode::compare(uint64_t key, int mode) const
{
    switch (mode) {
    case 0:
        return key > data->key ? 1 : key < data->key ? -1 : 0;
    case -1:
        return subtree[LEFT] != nullptr ? -1 : 0;
    case 1:
        return subtree[RIGHT] != nullptr ? 1 : 0;
    default:
        return mode;
    }
}

Node *AvlNode::insert(Node *item, AvlNode *&root, int &change)
{
    if (root == nullptr) {
        root = new AvlNode(item);
        change = 1;
        return nullptr;
    }
    int r = root->compare(item->key, 0);
    if (r == 0) {
        change = 0;
        return root->data;
    }
    // A duplicate found deeper returns at once with change 0, so no balance on the way up is
    // touched.
    if (Node *had = insert(item, root->subtree[r == -1 ? LEFT : RIGHT], change)) return had;
    int increase = r * change;
    root->balance = (int16_t)(root->balance + increase);
    // Reaching balance 0 only filled the shorter side, so the height stands. Inserting 1, 2, 3:
    // node 2 goes to 1 and reports growth, node 1 goes to 2 and rotates left, and 1 - 1 reports
    // none.
    if (increase != 0 && root->balance != 0)
        change = 1 - rebalance(root);
    else
        change = 0;
    return nullptr;
}

Node *AvlNode::remove(uint64_t key, AvlNode *&root, int &change, int mode)
{
    if (root == nullptr) {
        change = 0;
        return nullptr;
    }
    int decrease;
    Node *result;
    int r = root->compare(key, mode);
    if (r != 0) {
        result = remove(key, root->subtree[r == -1 ? LEFT : RIGHT], change, mode);
        if (result == nullptr) return nullptr;
        decrease = r * change;
    } else {
        result = root->data;
        AvlNode *old = root;
        if (old->subtree[LEFT] == nullptr || old->subtree[RIGHT] == nullptr) {
            root = old->subtree[RIGHT] != nullptr ? old->subtree[RIGHT] : old->subtree[LEFT];
            // The destructor deletes both subtrees, so without this the child just moved up would
            // be destroyed with the old node.
            old->subtree[LEFT] = old->subtree[RIGHT] = nullptr;
            delete old;
            change = 1;
            return result;
        }
        // Two children: the node stays and takes its in-order successor's item.
        root->data = remove(key, root->subtree[RIGHT], decrease, -1);
    }
    root->balance = (int16_t)(root->balance - decrease);
    // Here balance 0 means the taller side shrank, so the height fell; a balance of 1 or -1 means
    // the other side still sets it.
    if (decrease == 0)
        change = 0;
    else if (root->balance != 0)
        change = rebalance(root);
    else
        change = 1;
    return result;
}

Node *AvlNode::find(uint64_t key, AvlNode *root, int mode)
{
    while (root != nullptr) {
        int r = root->compare(key, mode);
        if (r == 0) return root->data;
        root = root->subtree[r == -1 ? LEFT : RIGHT];
    }
    return nullptr;
}

int AvlNode::rebalance(AvlNode *&root)
{
    if (root->balance < -1) {
        if (root->subtree[LEFT]->balance == 1) return doublerotate(root, RIGHT);
        return rotate(root, RIGHT);
    }
    if (root->balance > 1) {
        if (root->subtree[RIGHT]->balance == -1) return doublerotate(root, LEFT);
        return rotate(root, LEFT);
    }
    return 0;
}

int AvlNode::rotate(AvlNode *&root, int dir)
{
    int other = 1 - dir;
    AvlNode *old = root;
    // Read before the balances change: a child at 0, which only a removal can leave here, keeps
    // the rotated subtree as tall as before.
    int heightchange = old->subtree[other]->balance != 0 ? 1 : 0;
    root = old->subtree[other];
    old->subtree[other] = root->subtree[dir];
    root->subtree[dir] = old;
    if (dir == LEFT)
        root->balance = (int16_t)(root->balance - 1);
    else
        root->balance = (int16_t)(root->balance + 1);
    old->balance = (int16_t)-root->balance;
    return heightchange;
}

int AvlNode::doublerotate(AvlNode *&root, int dir)
{
    int other = 1 - dir;
    AvlNode *old = root;
    AvlNode *oldother = old->subtree[other];
    root = oldother->subtree[dir];
    old->subtree[other] = root->subtree[dir];
    root->subtree[dir] = old;
    oldother->subtree[dir] = root->subtree[other];
    root->subtree[other] = oldother;
    // The middle node's subtrees were split between its new children. With its balance at 1, left
    // gets -1 and right 0, so it is reset only afterwards.
    root->subtree[LEFT]->balance = (int16_t) - (root->balance > 0 ? root->balance : 0);
    root->subtree[RIGHT]->balance = (int16_t) - (root->balance < 0 ? root->balance : 0);
    root->balance = 0;
    return 1;
}

} // namespace velmo
