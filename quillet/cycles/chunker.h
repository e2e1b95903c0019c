// Chunkers and the chunk tree of the engine's path without containers. A
// chunker cuts one level of an element's hash tree: the atomic chunker cuts
// the data, a composite chunker cuts the stream of 28-byte composite entries
// (one per chunk of the level below), the directory chunker cuts packed
// directory records. Every cut chunk is hashed, becomes a node of the level's
// chunk tree bound to a tree cycle (backtree) and an entry one level up; the
// flush at the end leaves one root chunk whose hash is the element's hash.
//
// Boundaries decide what deduplicates against earlier backups, so the
// breakpoint arithmetic is done in unsigned 32-bit words (well defined on
// every compiler) and the rolling hash uses the system's fixed table.
//
// Ownership: a chunker owns its parent chunker, its chunk tree and its
// current (unbound) tree cycle. A node sent as the top of a tree belongs to
// its tree cycle from then on; nodes below it stay part of that subtree and
// go with it.
//
// Thread safety: a chunker and its nodes belong to the loop thread serving
// the owning cycle; the live-node count is atomic.
#pragma once

#include "quillet/base/ustring.h"
#include "quillet/container/streamtransform.h"
#include "quillet/run/connerror.h"
#include "quillet/base/fileref.h"
#include "quillet/base/lowhash.h"

#include <atomic>
#include <stdint.h>

class backstats;
class backtree;
class cycle;
class utar_flags_info;
class workelem;


// The breakpoint mask: the lowest set bit of h and every bit below it.
inline uint32_t breakmask(uint32_t h)
{
    return (h - 1u) ^ h;
}

class chunktree
{
  public:
    class node
    {
      public:
        enum : uint32_t { MAGIC = 0x12345678u, DEADMAGIC = 17185u };
        node(const fileref &data, const hashcode &h, uint8_t kind, int32_t size, int32_t depth, workelem *info,
             backtree *treecycle);
        // Destroys the later siblings and the children too; a node with a
        // broken magic is left alone.
        ~node();
        node(const node &) = delete;
        node &operator=(const node &) = delete;

        // Queues the tree cycle (kind 2) with the statistics; presenceonly
        // asks it to check presence only. A completed node is not sent again.
        void send(bool presenceonly, backstats *stats);
        // Counts the node, its later siblings and its children in stats.
        void treestats(backstats *stats, int parentreason, bool skip);
        // Deletes the tree cycles of the later siblings and the children, and
        // with del this node's own.
        void delete_subordinate_cycle(bool del);
        // Every child is atomic, extatomic or encrypted.
        bool childrenatomic() const;
        // Not found present and a hash that is neither null nor that of empty data.
        bool realhash() const;
        int32_t siblings() const;

        static void *operator new(size_t size);
        static void operator delete(void *p, size_t size);
        static int32_t livecount() { return live.load(); }

        node *next;          // next sibling
        node *child;         // first child
        fileref data;        // the chunk's bytes
        hashcode hash;       // its hash
        uint8_t kind;        // its hashtype byte
        int32_t reason;      // statistics reason set by the tree cycle; 0 none
        bool sent;           // handed to its tree cycle
        bool complete;       // its tree cycle is done with it
        bool top;            // sent as the top of a tree: its tree cycle owns it
        workelem *info;      // the element's work element
        backtree *treecycle; // the cycle bound to it; null once forgotten
        int32_t size;        // chunk size
        int32_t depth;       // level, 1 for atomic chunks
        uint32_t magic;      // MAGIC while alive

      private:
        static std::atomic<int32_t> live;
    };

    chunktree() : top(nullptr), last(nullptr) {}
    // Deletes the tree cycles of nodes never sent, then the nodes.
    ~chunktree();
    chunktree(const chunktree &) = delete;
    chunktree &operator=(const chunktree &) = delete;

    // Appends n after the last sibling; child's nodes become n's children
    // and child is emptied.
    void add(node *n, chunktree *child);
    // Sends the top node; a top whose tree cycle has no parent is destroyed
    // unsent.
    // The tree is empty afterwards.
    void send(backstats *stats);
    bool empty() const { return top == nullptr; }

    node *top;
    node *last;
};

class chunker
{
  public:
    // kind: the hashtype of the chunks made; owner: the cycle that reads the
    // element (its tree cycles report to it); datasize: the element's bytes
    // when known, else 0.
    chunker(utar_flags_info &options, workelem *info, uint8_t kind, cycle *owner, int64_t datasize,
            const fileref &source = fileref());
    virtual ~chunker();
    chunker(const chunker &) = delete;
    chunker &operator=(const chunker &) = delete;

    // Cuts the next chunk off the buffered bytes into out: its length, or 0
    // (out untouched) when no chunk ends in them yet.
    virtual int32_t find_sticky(fileref &out) = 0;

    // The fixed chunker when fixedatomsize is set, else the content-defined one.
    static chunker *pick_atomic(utar_flags_info &options, workelem *info, cycle *owner, int64_t datasize);

    // Pushes bytes into the buffer; nothing is cut.
    void append_init(const fileref &data);
    // The next cut chunk (narrowed when composite); an empty handle when none.
    fileref nextchunk();
    // Hashes one chunk of this level (compressing atomic chunks when asked).
    void append_computehash(fileref &data, hashcode &out, uint8_t &kind);
    // Pushes data and records every chunk it yields.
    void append(const fileref &data, chunktree *child);
    // Records one hashed chunk of this level: node, tree, entry one level up.
    void append_process(chunktree *child, const hashcode &h, uint8_t kind, const fileref &data, int32_t size);
    // Rewrites a recipe8 chunk into recipe2 or recipe4 when its total fits.
    void reduce_composite(fileref &chunk);
    // End of data, bottom level first: the root hash; isroot when this
    // chunker had no parent (the element is one atomic chunk or empty).
    hashcode flush_tree(chunktree *child, bool &isroot);

    // Buffered bytes not yet cut.
    int32_t available();
    // Contiguous view of the first n buffered bytes; null when not held.
    unsigned char *view(uint32_t n);
    // Takes the first n buffered bytes out; the scan starts again at 0.
    fileref takebytes(uint32_t n);
    // Throws connerror 0 when the run went beyond its wrap-up stage.
    static void cancelcheck();
    // Elements whose chunks bypass compression (their first chunk did not pay off).
    static int64_t bypasscount() { return bypassed.load(); }

    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);

    utar_flags_info &options;
    workelem *info;
    cycle *owner;          // the cycle reading the element; handed to parent chunkers
    backstats *stats;      // the run's statistics for the tree cycles; may be null
    pStreambuffer buffer;  // bytes pushed and not yet cut
    pStreamtransform transform; // pass-through over the buffer
    int32_t scanpos;       // buffer bytes examined for a breakpoint
    uint32_t rhash;        // rolling hash state
    int64_t datasize;      // bytes of the whole element; 0 unknown
    uint8_t kind;          // hashtype of the chunks produced
    int32_t depth;         // 1 atomic, child's + 1 composite
    ustring name;          // for traces
    chunker *parent;       // the next level; owned
    chunktree tree;        // nodes of this level since the last send
    backtree *current;     // the cycle the next node is bound to; owned until bound
    int64_t dataend;       // element bytes covered since the last cut (composites)
    bool flushed;
    int32_t cstate;        // compression: 0 probing, 1 off, 2 compressing, 3 bypassing

  protected:
    // Applies the 32 bytes at p to the rolling hash.
    void prime(const unsigned char *p);

  private:
    // The tree cycle parent for a node of this level: the parent chunker's
    // current cycle, else the owner.
    cycle *treeparent();
    // Makes the node of a hashed chunk, binds and renews the current cycle,
    // adds the node to the tree and sends it at the send depth.
    void makenode(chunktree *child, const hashcode &h, uint8_t kind, const fileref &data, int32_t size);
    // Enters a chunk of size bytes with hash h into the parent.
    void enterparent(const hashcode &h, int32_t size);
    void newcurrent();

    static std::atomic<int64_t> bypassed;
};

class sticky_atom_chunker : public chunker
{
  public:
    sticky_atom_chunker(utar_flags_info &o, workelem *w, uint8_t kind, cycle *owner, int64_t datasize)
        : chunker(o, w, kind, owner, datasize)
    {
    }
    int32_t find_sticky(fileref &out) override;
    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);
};

class fixed_atom_chunker : public chunker
{
  public:
    fixed_atom_chunker(utar_flags_info &o, workelem *w, uint8_t kind, cycle *owner, int64_t datasize);
    int32_t find_sticky(fileref &out) override;
    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);

    const int32_t &fixedsize; // the option itself, read at every cut
    bool realign;             // keep to the fixed grid of the stream
};

class composite_chunker : public chunker
{
  public:
    composite_chunker(utar_flags_info &o, workelem *w, uint8_t kind, cycle *owner) : chunker(o, w, kind, owner, 0) {}
    int32_t find_sticky(fileref &out) override;
    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);
};

class fixed_composite_chunker : public chunker
{
  public:
    fixed_composite_chunker(utar_flags_info &o, workelem *w, uint8_t kind, cycle *owner, int32_t count);
    int32_t find_sticky(fileref &out) override;
    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);

    int32_t chunksize; // entries times 28
};

class directory_chunker : public chunker
{
  public:
    directory_chunker(utar_flags_info &o, workelem *w, cycle *owner) : chunker(o, w, 9, owner, 0) {}
    int32_t find_sticky(fileref &out) override;
    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);
};
