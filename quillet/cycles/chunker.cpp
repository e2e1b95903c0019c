/*
 * Cuts an element's bytes into chunks level by level, hashes them and builds the tree of nodes
 * that is handed to the tree cycles. append() pushes bytes into a level's buffer and takes
 * whatever chunks find_sticky() yields; append_process() makes a node of each and enters it in the
 * parent chunker, whose own append() may cut in turn, so one call can climb several levels. Nodes
 * wait in their level's chunktree until a parent chunk adopts them or the send depth is reached.
 * flush_tree() comes last: it turns each level's leftover bytes into a final chunk and returns the
 * root hash.
 */
#include "quillet/cycles/chunker.h"

#include "quillet/base/debug.h"
#include "quillet/base/hashtype.h"
#include "quillet/base/memman.h"
#include "quillet/base/runstage.h"
#include "quillet/cycles/backtree.h"
#include "quillet/direlem/chunkinfo.h"
#include "quillet/direlem/direlem.h"
#include "quillet/fbb/context.h"
#include "quillet/io/dataregions.h"
#include "quillet/options/utar_flags_info.h"
#include "quillet/run/backstats.h"
#include "quillet/run/workelem.h"

#include <string.h>

namespace
{
enum : uint32_t { ENTRY = 28 };

// Assembles the word byte by byte, so the composite boundaries drawn from it do not depend on the
// machine's byte order: 01 00 00 00 gives 1 everywhere.
uint32_t le32(const unsigned char *p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

// The hash of empty data: the content hash of a zero-length object.
const hashcode &emptyhash()
{
    // Computed on first use and then shared; C++ makes the initialisation of a local static
    // thread-safe, so several loop threads may arrive here at once.
    static const hashcode h = [] {
        fileref f;
        f.create_filemem(0);
        hashcode out;
        f.hash(out);
        return out;
    }();
    return h;
}
} // namespace

// ---------------------------------------------------------------- chunktree

std::atomic<int32_t> chunktree::node::live{0};

void *chunktree::node::operator new(size_t size)
{
    return memman::getspace(size, "node");
}

void chunktree::node::operator delete(void *p, size_t size)
{
    memman::freespace(p, size, "node");
}

chunktree::node::node(const fileref &d, const hashcode &h, uint8_t k, int32_t sz, int32_t dp, workelem *w,
                      backtree *tc)
    : next(nullptr), child(nullptr), data(d), hash(h), kind(k), reason(0), sent(false), complete(false),
      top(false), info(w), treecycle(tc), size(sz), depth(dp), magic(MAGIC)
{
    live++;
}

// Does not delete the tree cycle: delete_subordinate_cycle() has to run first, while the cycles
// can still be reached through the nodes. Since later siblings go too, a node must be unlinked
// before it can be deleted alone.
chunktree::node::~node()
{
    if (magic != MAGIC) {
        debug::print("<BADMAGIC> chunktree::node %p", (void *)this);
        return;
    }
    // Iterative over the siblings so that a long level does not recurse deeply.
    node *n = next;
    next = nullptr;
    while (n != nullptr) {
        node *after = n->next;
        // Without this the destructor of n would delete the siblings that the loop still has to
        // visit.
        n->next = nullptr;
        delete n;
        n = after;
    }
    // The recursion goes one level down here, so its depth follows the height of the tree and not
    // the number of nodes.
    delete child;
    child = nullptr;
    magic = DEADMAGIC;
    data.reset(nullptr);
    live--;
}

void chunktree::node::send(bool presenceonly, backstats *stats)
{
    if (complete) {
        debug::print("***Node already sent");
        return;
    }
    if (treecycle == nullptr) return;
    if (presenceonly) treecycle->presenceonly = 1;
    sent = true;
    // The statistics and the presence flag are set before the cycle is queued, so they are in
    // place when it runs.
    treecycle->stats = stats;
    treecycle->add(context::K_CHUNK, treecycle);
}

void chunktree::node::treestats(backstats *stats, int parentreason, bool skip)
{
    for (node *n = this; n != nullptr; n = n->next) {
        // A node without a reason of its own takes its parent's, and passes the result down. Under
        // a node with reason 7, children with reason 0 are counted as 7; siblings do not affect
        // each other.
        int r = n->reason != 0 ? n->reason : parentreason;
        filestatsref fs = n->info != nullptr ? n->info->stats : filestatsref();
        if (stats != nullptr) {
            int32_t stored = (int32_t)n->data.size();
            // A chunk stored smaller than its size is split in two: size 1000 with 400 bytes held
            // counts 400 under its reason and 600 under 5. A node holding no data is counted with
            // its full size.
            if (n->data.size() > 0 && stored < n->size) {
                stats->update(r, fs, n->kind, skip, stored);
                stats->update(5, fs, n->kind, skip, n->size - stored);
            } else {
                stats->update(r, fs, n->kind, skip, n->size);
            }
        }
        if (n->child != nullptr) n->child->treestats(stats, r, skip);
    }
}

// Only the cycles go; the nodes stay linked. Each pointer is cleared after its delete, so a later
// send() on the node does nothing. A later sibling that has no cycle is passed over together with
// its children.
void chunktree::node::delete_subordinate_cycle(bool del)
{
    if (del && treecycle != nullptr) {
        delete treecycle;
        treecycle = nullptr;
    }
    for (node *n = next; n != nullptr; n = n->next)
        if (n->treecycle != nullptr) {
            delete n->treecycle;
            n->treecycle = nullptr;
            if (n->child != nullptr) n->child->delete_subordinate_cycle(true);
        }
    if (child != nullptr) child->delete_subordinate_cycle(true);
}

// True also for a node without children.
bool chunktree::node::childrenatomic() const
{
    for (const node *n = child; n != nullptr; n = n->next) {
        hashtype t(n->kind);
        if (!t.isatomic() && !t.isextatomic() && !t.isencrypted()) return false;
    }
    return true;
}

bool chunktree::node::realhash() const
{
    return reason != 7 && !hash.isnull() && hash != emptyhash();
}

// Counts only the nodes after this one: in a list of three the first returns 2 and the last 0.
int32_t chunktree::node::siblings() const
{
    int32_t n = 0;
    for (const node *s = next; s != nullptr; s = s->next)
        n++;
    return n;
}

chunktree::~chunktree()
{
    if (top != nullptr) {
        // The cycles must go before the nodes, because the node destructor would drop the only
        // pointers the tree has to them.
        top->delete_subordinate_cycle(true);
        delete top;
    }
}

void chunktree::add(node *n, chunktree *childtree)
{
    if (last != nullptr)
        last->next = n;
    else
        top = n;
    last = n;
    if (childtree != nullptr && childtree->top != nullptr) {
        n->child = childtree->top;
        // The child nodes now belong to n; emptying the child tree keeps its destructor from
        // deleting them a second time and lets that level start a new sibling list.
        childtree->top = childtree->last = nullptr;
    }
}

void chunktree::send(backstats *stats)
{
    node *t = top;
    // The tree gives up its nodes before anything is queued, so its destructor cannot reach a node
    // that a cycle now owns.
    top = last = nullptr;
    if (t == nullptr) return;
    // Only the top goes out: at the send depth a tree holds one node. Any
    // later siblings stay with it and go when it goes.
    t->top = true;
    if (t->treecycle == nullptr || t->treecycle->parent == nullptr) {
        // Nobody would wait for this tree: it is dropped unsent, so no queued
        // cycle is left pointing at a freed node.
        t->delete_subordinate_cycle(true);
        delete t;
        return;
    }
    t->send(false, stats);
}

// ---------------------------------------------------------------- chunker

std::atomic<int64_t> chunker::bypassed{0};

void *chunker::operator new(size_t size)
{
    return memman::getspace(size, "chunker");
}
void chunker::operator delete(void *p, size_t size)
{
    memman::freespace(p, size, "chunker");
}
// The chunker destructor is virtual, so delete uses the operator of the object's real class. Each
// class therefore needs its own pair, or the name given to freespace would differ from the one
// given to getspace.
#define CHUNKER_ALLOC(cls)                                                                                          \
    void *cls::operator new(size_t size) { return memman::getspace(size, #cls); }                                  \
    void cls::operator delete(void *p, size_t size) { memman::freespace(p, size, #cls); }
CHUNKER_ALLOC(sticky_atom_chunker)
CHUNKER_ALLOC(fixed_atom_chunker)
CHUNKER_ALLOC(composite_chunker)
CHUNKER_ALLOC(fixed_composite_chunker)
CHUNKER_ALLOC(directory_chunker)
#undef CHUNKER_ALLOC

chunker::chunker(utar_flags_info &o, workelem *w, uint8_t k, cycle *ow, int64_t size, const fileref &source)
    : options(o), info(w), owner(ow), stats(nullptr), buffer(new Streambuffer(source)),
      transform(new Streamtransform(true, 0)), scanpos(0), rhash(0), datasize(size), kind(k), depth(1),
      name("default"), parent(nullptr), current(nullptr), dataend(0), flushed(false)
{
    // With compression on and cpercent above 99 no trial is needed and the state starts at
    // compressing; at lower values the first chunk decides.
    cstate = o.compress == 0 ? 1 : (o.cpercent > 99 ? 2 : 0);
    newcurrent();
}

chunker::~chunker()
{
    delete parent;
    if (current != nullptr) delete current;
}

// The new cycle has no parent yet; makenode() supplies it through setup(). It must exist before
// its own node does, because nodes one level down are bound to it as their parent while this level
// is still collecting entries.
void chunker::newcurrent()
{
    current = new backtree(nullptr, info != nullptr && info->secdata);
    if (owner != nullptr) current->ctx = owner->ctx;
}

chunker *chunker::pick_atomic(utar_flags_info &o, workelem *w, cycle *owner, int64_t datasize)
{
    if (o.fixedatomsize != 0) return new fixed_atom_chunker(o, w, hashtype::ATOMIC, owner, datasize);
    return new sticky_atom_chunker(o, w, hashtype::ATOMIC, owner, datasize);
}

void chunker::append_init(const fileref &data)
{
    transform->feed(*buffer, data);
}

int32_t chunker::available()
{
    int64_t n = transform->ready(*buffer);
    return n > INT32_MAX ? INT32_MAX : (int32_t)n;
}

unsigned char *chunker::view(uint32_t n)
{
    return transform->peekready(*buffer, 0, n);
}

fileref chunker::takebytes(uint32_t n)
{
    // scanpos counts from the start of the buffer, which has just moved. rhash is kept.
    scanpos = 0;
    return transform->takeready(*buffer, n);
}

void chunker::cancelcheck()
{
    if (!RunStage::notbeyond(RunStage::RSTAGE_WRAPUP)) throw connerror(0);
}

void chunker::prime(const unsigned char *p)
{
    for (int i = 0; i < 32; i++)
        rollhash::roll(rhash, p[i]);
}

// The narrowing comes before any hashing, so the hash and the recorded kind describe the bytes
// that are sent.
fileref chunker::nextchunk()
{
    fileref out;
    if (find_sticky(out) <= 0) return fileref();
    reduce_composite(out);
    return out;
}

void chunker::append_computehash(fileref &data, hashcode &out, uint8_t &k)
{
    k = kind;
    context *ctx = owner != nullptr ? owner->ctx : nullptr;
    if (owner != nullptr && cstate != 1) {
        // Turning compression off here lasts for the rest of this chunker's life, so composite and
        // directory levels test it only once.
        if (options.compress == 0 || k != hashtype::ATOMIC) {
            cstate = 1;
        } else {
            uint32_t plain = data.size();
            bool pays = false;
            if (data.compress(options.cpercent, options.clevel, options.compress, 0, pays, fileref())) {
                k = hashtype::EXTATOMIC;
                if (cstate == 0) {
                    cstate = pays ? 2 : 3;
                    if (cstate == 3) {
                        bypassed++;
                        debug::print("Bypassing compression of %s, %.0f bytes",
                                     info != nullptr ? info->path.unix_image().c_str() : "", (double)datasize);
                    }
                }
                if (data.size() <= plain && ctx != nullptr) {
                    backstats *rc = ctx->getstats(0, "");
                    rc->compressedbytes.add(data.size());
                    rc->uncompressedbytes.add(plain);
                }
            } else {
                debug::print("compression of '%s' failed (or tweaking disabled)",
                             info != nullptr ? info->path.unix_image().c_str() : "");
                cstate = 1;
            }
        }
    }
    // Hashed after compression, so the hash covers the stored form. Identical content therefore
    // gets a different hash when it is compressed differently.
    data.hash(out);
    if (data.size() == 0) out = emptyhash();
    if (ctx != nullptr) ctx->getstats(0, "")->synchashbytes.add(data.size());
    if (options.chunkstats)
        debug::print("%s CHUNK %d %s", hashtype_text(hashtype(k)).c_str(), (int)data.size(), out.hexdigest().c_str());
}

void chunker::append(const fileref &data, chunktree *child)
{
    append_init(data);
    for (;;) {
        fileref c = nextchunk();
        if (c.isnull()) break;
        hashcode h;
        uint8_t k;
        // Taken before append_computehash() can shrink the data: entries and statistics need the
        // uncompressed length.
        int32_t size = (int32_t)c.size();
        append_computehash(c, h, k);
        append_process(child, h, k, c, size);
    }
}

// The parent's current cycle is the one its next cut will bind, and that cut will contain this
// node's entry, so the tree of cycles matches the tree of nodes.
cycle *chunker::treeparent()
{
    return parent != nullptr ? static_cast<cycle *>(parent->current) : owner;
}

void chunker::makenode(chunktree *child, const hashcode &h, uint8_t k, const fileref &data, int32_t size)
{
    chunktree::node *n = new chunktree::node(data, h, k, size, depth, info, current);
    current->setup(treeparent(), n, stats, info != nullptr ? info->stats : filestatsref());
    // Renewed at once, since the old cycle now belongs to the node.
    newcurrent();
    tree.add(n, child);
    // With a send depth of 2, atomic nodes wait until a level 2 chunk adopts them and then leave
    // as its subtree; with 1 each leaves as soon as it is cut.
    if (depth >= options.depth) tree.send(stats);
}

void chunker::enterparent(const hashcode &h, int32_t size)
{
    bool atomic = (kind & 7) == hashtype::ATOMIC;
    // Entries hold running ends, not lengths: atomic chunks of 100, 50 and 70 bytes are entered as
    // 100, 150 and 220. A composite chunk adds all the element bytes it covers, not its own
    // length. The sum is updated before append(), which may cut the parent and reset it.
    parent->dataend += atomic ? size : dataend;
    compentry e(hashtype_recipe8);
    e.sethash(h);
    e.setsize((uint64_t)parent->dataend, atomic);
    parent->append(e.data(), &tree);
}

void chunker::append_process(chunktree *child, const hashcode &h, uint8_t k, const fileref &data, int32_t size)
{
    // The parent is created at the first cut, so an element that never cuts stays at one level and
    // its single chunk is the root.
    if (parent == nullptr) {
        uint8_t pk = hashtype_recipe8 | (kind & hashtype::DIRMARK);
        if (options.fixedcomposite != 0)
            parent = new fixed_composite_chunker(options, info, pk, owner, options.fixedcomposite);
        else
            parent = new composite_chunker(options, info, pk, owner);
        parent->depth = depth + 1;
        parent->name = "composite chunker from append_process";
        parent->stats = stats;
    }
    // The node must be in the tree before its entry goes up: entering it may cut the parent, which
    // then takes over this level's tree as its children and renews the cycle that this node is
    // bound to.
    makenode(child, h, k, data, size);
    enterparent(h, size);
    if ((kind & 7) != hashtype::ATOMIC) {
        // The next chunk's running ends start from 0, and the wide type returns because
        // reduce_composite() may have narrowed the kind for this chunk only.
        dataend = 0;
        kind = hashtype_recipe8 | (kind & hashtype::DIRMARK);
    }
}

void chunker::reduce_composite(fileref &chunk)
{
    if ((kind & 7) != hashtype_recipe8) return;
    uint32_t n = chunk.size() / ENTRY;
    if (n == 0) return;
    compentry lastentry(hashtype_recipe8);
    uint32_t pos = (n - 1) * ENTRY;
    // Running ends only grow, so the last entry holds the largest value and alone decides the
    // width for the whole chunk.
    lastentry.read(chunk, pos);
    uint8_t narrow = composite_type_for(lastentry.size());
    if (narrow == hashtype_recipe8) return;
    fileref out;
    out.create_filelist(0, true);
    for (uint32_t i = 0, p = 0; i < n; i++) {
        compentry wide(hashtype_recipe8);
        // read() moves p on to the next entry.
        wide.read(chunk, p);
        compentry e(narrow);
        e.sethash(wide.hash());
        e.setsize(wide.size(), false);
        out.append_fileref(e.data());
    }
    chunk = out;
    kind = narrow | (kind & hashtype::DIRMARK);
}

hashcode chunker::flush_tree(chunktree *child, bool &isroot)
{
    hashcode result = emptyhash();
    isroot = false;
    transform->finish(*buffer);
    int32_t n = available();
    if (n >= 1) {
        fileref c = takebytes((uint32_t)n);
        reduce_composite(c);
        uint8_t k;
        append_computehash(c, result, k);
        if (options.chunkstats)
            debug::print("%s CHUNK %d %s (flush)", hashtype_text(hashtype(k)).c_str(), n,
                         result.hexdigest().c_str());
        makenode(child, result, k, c, n);
        if (parent != nullptr) enterparent(result, n);
    } else {
        // Nothing is left at this level, so no node will need the cycle. No data may be appended
        // after this, as a new chunk would have no cycle to bind.
        delete current;
        current = nullptr;
    }
    flushed = true;
    if (parent != nullptr) {
        // Only the element's own level can be the root of a single chunk.
        hashcode top = parent->flush_tree(&tree, isroot);
        isroot = false;
        return top;
    }
    isroot = true;
    // Sends a root that lies below the send depth; if makenode() has already sent it, the tree is
    // empty and nothing happens.
    tree.send(stats);
    return result;
}

// ---------------------------------------------------------------- members

int32_t sticky_atom_chunker::find_sticky(fileref &out)
{
    int32_t A = available();
    int32_t minsz = options.minchunksize, thr = options.threshold, maxsz = options.maxchunksize;
    if (A <= 0) return 0;
    unsigned char *v = view((uint32_t)A);
    if (v == nullptr) return 0;
    if (minsz != 0) {
        if (minsz >= A - scanpos) return 0;
        // A minimum below 31 would start the window before the buffer.
        if (scanpos == 0 && minsz >= 31) {
            // Only the 32 bytes ending at the minimum are hashed, as earlier ones could not affect
            // the result. With a minimum of 100 these are bytes 69 to 100, and the scan goes on at
            // 101.
            prime(v + minsz - 31);
            scanpos = minsz + 1;
        }
    }
    if (scanpos == 0 && rhash == 0 && A > 31) {
        prime(v);
        scanpos = 32;
    }
    // No threshold means no cuts: the data stays buffered until the flush.
    if (thr <= 0) return 0;
    while (buffer->markcount() > 0)
        buffer->popmark();
    int32_t limit = maxsz < A ? maxsz : A;
    uint32_t h = rhash;
    int32_t p = scanpos;
    for (; p < limit; p++) {
        // Each step shifts one bit out, so a byte's influence is gone after 32 steps. Equal data
        // therefore finds equal boundaries again after an insertion or deletion earlier in the
        // stream.
        h = (h >> 1) ^ rollhash::table[v[p]];
        // The mask required shrinks as the chunk grows. With a threshold of 65536, a break at p =
        // 32768 needs a mask of at least 32767, so the low 14 bits of h must be clear; at p =
        // 65535 any h will do.
        if (breakmask(h) >= (uint32_t)(thr - 1 - p)) break;
    }
    rhash = h;
    if (p >= limit) {
        scanpos = limit;
        return 0;
    }
    scanpos = p;
    if ((uint32_t)p > options.vqdmaxatomchunksize && options.vqdmaxatomchunksize != 0)
        debug::error("sticky_atom_chunker::find_sticky length too large = %d max = flags.vqdmaxatomchunksize) = %d",
                     p, (int)options.vqdmaxatomchunksize);
    if (datasize != 0 && p < datasize && minsz != 0 && datasize - (int64_t)p < (int64_t)minsz) return 0;
    cancelcheck();
    // Byte p closes the chunk, hence the length p + 1.
    out = takebytes((uint32_t)p + 1);
    return p + 1;
}

// fixedsize refers to the option, so a changed value takes effect at the next cut, while realign
// is settled here once.
fixed_atom_chunker::fixed_atom_chunker(utar_flags_info &o, workelem *w, uint8_t k, cycle *owner, int64_t size)
    : chunker(o, w, k, owner, size), fixedsize(o.fixedatomsize),
      realign(o.fixedatomsize >= 1 && o.migratethreshold > 0)
{
}

int32_t fixed_atom_chunker::find_sticky(fileref &out)
{
    int32_t n = fixedsize;
    if (n <= 0) return 0;
    int64_t o = buffer->bufferOffset + buffer->nextOutputOffset;
    // Cuts one half chunk to get back on the grid: with n = 4096 and the stream at 6144, a chunk
    // of 2048 bytes brings it to 8192.
    if (realign && o % n != 0 && n / 2 > 0 && o % (n / 2) == 0) {
        debug::print("Chunker shifted offset=%0.2f chunks, resetting to %d for this chunk", (double)o / n, n / 2);
        n = n / 2;
    }
    if (available() < n) return 0;
    out = takebytes((uint32_t)n);
    return n;
}

int32_t composite_chunker::find_sticky(fileref &out)
{
    int32_t A = available();
    int32_t g = scanpos;
    while (g + (int32_t)ENTRY <= A) {
        unsigned char *e = view((uint32_t)(g + (int32_t)ENTRY));
        if (e == nullptr) return 0;
        uint32_t h = le32(e + g);
        g += ENTRY;
        // Kept in the member so that the next call starts at the first entry not yet examined. It
        // moves by whole entries, so a cut never splits one.
        scanpos = g;
        if ((uint32_t)g > options.vqdmaxcompchunksize && options.vqdmaxcompchunksize != 0)
            debug::error("composite_chunker::find_sticky length too large = %d", g);
        if (g < options.mincompsize) continue;
        // Unsigned words wrap the same way on every compiler; the sum is then
        // compared as a signed value, as the boundaries always were.
        int32_t test = (int32_t)(breakmask(h) * ENTRY + (uint32_t)g);
        if (test > options.compthreshold) {
            cancelcheck();
            out = takebytes((uint32_t)g);
            return g;
        }
    }
    return 0;
}

fixed_composite_chunker::fixed_composite_chunker(utar_flags_info &o, workelem *w, uint8_t k, cycle *owner,
                                                 int32_t count)
    : chunker(o, w, k, owner, 0), chunksize(count * (int32_t)ENTRY)
{
    debug::print("fixed_composite_chunker count:%d * elemsize:%d = chunksize:%d", count, (int)ENTRY, chunksize);
}

int32_t fixed_composite_chunker::find_sticky(fileref &out)
{
    // A count of zero or less never cuts, so all entries stay for the flush.
    if (chunksize <= 0 || available() < chunksize) return 0;
    out = takebytes((uint32_t)chunksize);
    return chunksize;
}

int32_t directory_chunker::find_sticky(fileref &out)
{
    int32_t A = available();
    if (A <= 0) return 0;
    unsigned char *v = view((uint32_t)A);
    if (v == nullptr) return 0;
    fileref records;
    records.create_filememview(v, (uint32_t)A);
    int32_t g = scanpos;
    while (g < A) {
        int64_t L = DIRELEM::packed_length(records, (uint64_t)g);
        // The record is not complete yet. scanpos still points at its start, so the scan resumes
        // there once more bytes have arrived.
        if (L <= 0 || g + L > A) {
            debug::print("DIRELEM crossing boundary hack m_iScanBookmark=%d size=%d, DIRELEM=%d", g, A, (int)L);
            return 0;
        }
        uint32_t d = DIRELEM::record_key(records, (uint64_t)g);
        g += (int32_t)L;
        scanpos = g;
        if (g < options.mindirsize) continue;
        // The same rule as for composites, with a factor of 60: a key of 4 has mask 7 and adds 420
        // to g.
        int32_t test = (int32_t)(breakmask(d) * 60u + (uint32_t)g);
        if (test > options.dirthreshold) {
            cancelcheck();
            // The view refers to the buffer's own memory, so it is dropped before takebytes()
            // changes the buffer.
            records.reset(nullptr);
            out = takebytes((uint32_t)g);
            return g;
        }
    }
    return 0;
}
