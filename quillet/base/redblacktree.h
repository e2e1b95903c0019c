// redblacktree: an ordered set of nodes kept as a red-black tree whose links
// take 21 bits each. All nodes of a tree live in the tree's own item pool
// (mempool, "redblacktree-mp"); a node starts with one 64-bit header holding
// the pool indices of its left child, right child and parent and its colour,
// so the bookkeeping of a node is 8 bytes instead of three pointers. The tree
// owning a node is found from the node's address (its page's owner word).
//
// A subclass gives the payload behind the header and five operations:
// compare, nodetext, nodelabel, swap (payloads only) and release (destroys the
// payload and gives the node back to the pool). Its destructor calls teardown
// so that release still reaches it.
//
// With 21-bit links a tree addresses at most 2097151 pool items, the sentinel
// included: newnode refuses (null) a node whose index would lie beyond that.
//
// An optional process-wide throttle slows insertions down while all trees of
// the process together hold more nodes than a threshold.
//
// Thread safety: none; a tree is used by one thread at a time (its owner
// serialises). Only the process-wide node count is shared, updated atomically.
#pragma once

#include "quillet/base/mempool.h"
#include "quillet/base/ustring.h"

#include <stdint.h>
#include <stdio.h>

class redblacktree : public mempoolowner
{
  public:
    // The header of every node; the subclass's payload follows it.
    struct node {
        uint64_t header; // bits 0-20 left, 21-41 right, 42-62 parent, 63 colour (1 black)
    };

    enum : uint32_t { MAXINDEX = 2097151 };  // largest index a 21-bit link holds
    enum : uint64_t { FULLCOUNT = 2096152 }; // isfull above this many nodes
    enum : int32_t { DEFAULT_THRESHOLD = 15000000 };

    // Called around and at every node by walk.
    class visitor
    {
      public:
        virtual ~visitor() = default;
        virtual void begin() {}
        // flag 1 before the subtrees (true skips them), 2 between (true skips
        // the right one), 4 after.
        virtual bool visit(redblacktree &tree, node *n, int depth, int flag) = 0;
        virtual int end() { return 0; }
    };

    // nodesize: header plus payload (8 .. 4080 bytes). Makes the sentinel.
    explicit redblacktree(size_t nodesize);
    // Returns the pool's pages; nodes still in the tree are not released
    // unless the subclass called teardown.
    ~redblacktree() override;
    redblacktree(const redblacktree &) = delete;
    redblacktree &operator=(const redblacktree &) = delete;

    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);

    // Negative when a sorts before b, 0 when equal, positive after.
    virtual int compare(node *a, node *b) = 0;
    // A node's text in dumps.
    virtual ustring nodetext(node *n) = 0;
    virtual ustring nodelabel(node *n, const char *arguments) = 0;
    // Exchanges the payloads of a and b; headers stay.
    virtual void swap(node *a, node *b) = 0;
    // Destroys the payload and gives the node back to the pool (releasenode).
    virtual void release(node *n) = 0;

    // A node from the pool made ready by initnode; null when its index lies
    // beyond what a link holds (the tree is full).
    node *newnode();
    // Colours n red and links it to the sentinel; the first node of the pool
    // becomes the sentinel instead (black, linked to itself).
    void initnode(node *n);
    // Gives a node's memory back to the pool (for release).
    void releasenode(node *n) { pool.release(n); }

    // 1 inserted; 0 an equal node exists (the caller keeps n).
    int insert(node *n);
    // 0 inserted as new; 1 an equal node existed: it takes n's payload and n,
    // now holding the old payload, is released.
    int insertorreplace(node *n);
    // The node comparing equal to key, or null.
    node *find(node *key);
    node *lookup(node *key) { return find(key); }
    // 1 when a node comparing equal was removed and released, else 0.
    int remove(node *key);
    node *first();
    node *last();
    // Neighbours in order; null at the ends.
    node *next(node *n);
    node *prev(node *n);
    // Releases every node, returns every page and starts again empty.
    void clear();
    bool isfull() const { return nodes > FULLCOUNT; }
    uint64_t count() const { return nodes; }

    // Pre-, in- and postorder calls of v with each node's depth (root 0);
    // the result of v.end().
    int walk(visitor &v, int flags);
    // Every node in preorder, two blanks per level, then its text; to out, or
    // through the diagnostic log when out is null.
    void dump(FILE *out);
    // "left=%s right=%s parent=%s color=%s" of a node.
    ustring nodedescription(node *n);

    // Throttle on; a positive threshold (at least 1000) replaces the current one.
    static void throttle(int32_t threshold);
    static void nothrottle();
    // Nodes in all trees of the process.
    static int32_t totalnodes();

    // Link helpers, public for diagnostics and the checks of tests.
    node *left(node *n) const { return at(n->header & LINKMASK); }
    node *right(node *n) const { return at((n->header >> 21) & LINKMASK); }
    node *parent(node *n) const { return at((n->header >> 42) & LINKMASK); }
    static bool isblack(const node *n) { return (n->header >> 63) != 0; }
    node *sentinel() const { return nil; }
    node *getroot() const { return root; }

  protected:
    // Releases every node and the pool's pages, leaving no sentinel; for the
    // subclass destructor.
    void teardown();

  private:
    static const uint64_t LINKMASK = 0x1fffff;

    node *at(uint64_t index) const { return static_cast<node *>(pool.itemat((uint32_t)index)); }
    uint64_t indexof(node *n) const { return pool.indexof(n); }
    void setlink(node *n, int shift, node *to)
    {
        n->header = (n->header & ~(LINKMASK << shift)) | (indexof(to) << shift);
    }
    void setleft(node *n, node *to) { setlink(n, 0, to); }
    void setright(node *n, node *to) { setlink(n, 21, to); }
    void setparent(node *n, node *to) { setlink(n, 42, to); }
    // Children by side: 0 left, 1 right.
    node *child(node *n, int d) const { return at((n->header >> (21 * d)) & LINKMASK); }
    void setchild(node *n, int d, node *to) { setlink(n, 21 * d, to); }
    static void setblack(node *n, bool black)
    {
        n->header = (n->header & ~(1ull << 63)) | ((uint64_t)black << 63);
    }
    void rotate(node *x, int d);
    node *extreme(node *n, int d);
    node *step(node *x, int d);
    void insertfixup(node *z);
    void removefixup(node *x);
    void releaseall(node *n);
    void releasetree();
    bool walknode(visitor &v, node *n, int depth, int flags);
    void dumpnode(FILE *out, node *n, int depth);
    void throttleinsert();

    node *root;      // nil when empty
    node *cache;     // last node found, or null
    uint64_t nodes;  // nodes in the tree, the sentinel not counted
    bool destroying; // set while tearing down
    node *nil;       // the sentinel: black, the pool's first item
};
