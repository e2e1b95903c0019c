// The engine's height-balanced search tree (AVL) over unsigned 64-bit keys.
// velmo::AvlNode carries the whole algorithm as recursive operations on a
// reference to the pointer that holds a subtree root, so that rotations can
// replace the root in place. Items (velmo::Node) are separate objects the tree
// points to but does not own while they are in it: removal hands the item
// back. velmo::avl_tree is the thin holder of the root; it destroys the items
// it still holds when it is destroyed.
//
// Thread safety: none; the holder's owner serialises every call.
#pragma once

#include <stdint.h>

namespace velmo
{

// One item: a key, and whatever a subclass carries behind it.
class Node
{
  public:
    explicit Node(uint64_t k = 0) : key(k) {}
    virtual ~Node() = default;

    uint64_t key;
};

// One tree node.
class AvlNode
{
  public:
    enum { LEFT = 0, RIGHT = 1 };

    explicit AvlNode(Node *item) : data(item), subtree{nullptr, nullptr}, balance(0) {}
    // Destroys both subtrees, never the item.
    virtual ~AvlNode();
    AvlNode(const AvlNode &) = delete;
    AvlNode &operator=(const AvlNode &) = delete;

    // Mode 0: 1 when key is above the item's key, -1 below, 0 equal (unsigned).
    // Mode -1: -1 while a left subtree exists, else 0 (walks to the minimum);
    // mode 1: 1 while a right subtree exists, else 0; other modes: the mode.
    int compare(uint64_t key, int mode) const;

    // Inserts item under root; null when inserted, else the item already
    // there with an equal key (nothing changes). change: 1 when the subtree grew.
    static Node *insert(Node *item, AvlNode *&root, int &change);
    // Removes the node compare(key, mode) finds; its item, or null.
    // change: 1 when the subtree shrank.
    static Node *remove(uint64_t key, AvlNode *&root, int &change, int mode = 0);
    // The item of the first node whose compare(key, mode) is 0, or null.
    static Node *find(uint64_t key, AvlNode *root, int mode = 0);

    // The restructuring steps; each returns the height change (1 or 0).
    static int rotate(AvlNode *&root, int dir);
    static int doublerotate(AvlNode *&root, int dir);
    static int rebalance(AvlNode *&root);
    static int rotateleft(AvlNode *&root) { return rotate(root, LEFT); }
    static int rotateright(AvlNode *&root) { return rotate(root, RIGHT); }

    Node *data;          // the item of this node
    AvlNode *subtree[2]; // left (smaller keys) and right (larger keys)
    int16_t balance;     // height(right) - height(left), -1 .. 1 between operations
};

// The holder of a tree's root.
template <class T> class avl_tree
{
  public:
    avl_tree() : root(nullptr) {}
    // Destroys every item still held.
    ~avl_tree()
    {
        while (root != nullptr) {
            int change = 0;
            delete AvlNode::remove(root->data->key, root, change);
        }
    }
    avl_tree(const avl_tree &) = delete;
    avl_tree &operator=(const avl_tree &) = delete;

    // The item already present with key, else a new item made for it.
    T *insert(uint64_t key)
    {
        T *item = new T();
        item->key = key;
        int change = 0;
        if (T *had = static_cast<T *>(AvlNode::insert(item, root, change))) {
            delete item;
            return had;
        }
        return item;
    }
    // The item present with item's key (the caller keeps item), or null when inserted.
    T *insert(T *item)
    {
        int change = 0;
        return static_cast<T *>(AvlNode::insert(item, root, change));
    }
    T *find(uint64_t key) const { return static_cast<T *>(AvlNode::find(key, root)); }
    // Takes the item of key out of the tree and hands it back (null when absent).
    T *remove(uint64_t key)
    {
        int change = 0;
        return static_cast<T *>(AvlNode::remove(key, root, change));
    }
    AvlNode *getroot() const { return root; }

  private:
    AvlNode *root; // null when empty
};

} // namespace velmo
