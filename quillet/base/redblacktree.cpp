// The compact red-black tree: the classic algorithm with a sentinel, reading
// and writing links only through the packed pool indices of the node headers.

#include "quillet/base/redblacktree.h"

#include "quillet/base/debug.h"
#include "quillet/base/memman.h"
#include "quillet/base/threadbase.h"

#include <vector>

namespace
{

// Insert adds to this count; remove, releasetree or the destructor subtracts, so it follows the
// sum of the trees' own node counts, sentinels left out.
int32_t allnodes;                                        // nodes of every tree; atomic updates
bool throttling;                                         // throttle on
int32_t throttlelimit = redblacktree::DEFAULT_THRESHOLD; // nodes beyond which inserts sleep
int32_t maxsleep;                                        // largest sleep announced so far

} // namespace

// The first pool item becomes the sentinel, because initnode still finds nil null. It must exist
// before other nodes, whose links start out holding its index.
redblacktree::redblacktree(size_t nodesize)
    : mempoolowner("redblacktree-mp", nodesize), root(nullptr), cache(nullptr), nodes(0), destroying(false),
      nil(nullptr)
{
    initnode(static_cast<node *>(pool.alloc()));
    root = nil;
}

// Here release is pure virtual again, so no payload can be destroyed. A null nil means teardown
// has already taken the nodes off allnodes, and subtracting them twice would spoil the total.
redblacktree::~redblacktree()
{
    if (nil != nullptr) {
        // The subclass did not tear down: its payloads are gone already, so
        // the nodes are only counted out and their pages returned.
        __atomic_sub_fetch(&allnodes, (int32_t)nodes, __ATOMIC_RELAXED);
        nodes = 0;
    }
    pool.reset();
}

void *redblacktree::operator new(size_t size)
{
    return memman::getspace(size, "redblacktree");
}

void redblacktree::operator delete(void *p, size_t size)
{
    memman::freespace(p, size, "redblacktree");
}

void redblacktree::initnode(node *n)
{
    if (nil == nullptr) {
        nil = n;
        uint64_t self = pool.indexof(n);
        // The sentinel's own index fills all three links and bit 63 makes it black. With index 1
        // the header is 0x8000040000200001; an ordinary node then starts as 0x0000040000200001.
        n->header = self | (self << 21) | (self << 42) | (1ull << 63);
        return;
    }
    uint64_t s = pool.indexof(nil);
    n->header = s | (s << 21) | (s << 42); // red
}

redblacktree::node *redblacktree::newnode()
{
    node *n = static_cast<node *>(pool.alloc());
    if (pool.indexof(n) <= MAXINDEX) {
        initnode(n);
        return n;
    }
    // The page that straddles the limit hands out its free items from the
    // top down: set the ones beyond the limit aside until one below it comes,
    // or a page lying wholly beyond it shows the pool is used up.
    std::vector<void *> beyond;
    for (;;) {
        beyond.push_back(n);
        uint32_t index = pool.indexof(n);
        // The lowest index on n's page, counting from 1. With 4 items a page, index 2097152 gives
        // 2097149, still within MAXINDEX, so the search goes on; index 2097153 gives itself, and
        // the result is null.
        uint32_t pagefirst = (index - 1) / pool.perpage() * pool.perpage() + 1;
        if (pagefirst > MAXINDEX) {
            n = nullptr;
            break;
        }
        n = static_cast<node *>(pool.alloc());
        if (pool.indexof(n) <= MAXINDEX) break;
    }
    for (void *b : beyond)
        pool.release(b);
    if (n != nullptr) initnode(n);
    return n;
}

void redblacktree::throttle(int32_t threshold)
{
    // The floor of 1000 keeps the divisor in throttleinsert at 1 or more. A threshold of zero or
    // below leaves the limit as it is.
    if (threshold > 0) throttlelimit = threshold < 1000 ? 1000 : threshold;
    throttling = true;
}

void redblacktree::nothrottle()
{
    throttling = false;
}

int32_t redblacktree::totalnodes()
{
    return __atomic_load_n(&allnodes, __ATOMIC_RELAXED);
}

void redblacktree::throttleinsert()
{
    int32_t over = totalnodes() - throttlelimit;
    if (over <= 0) return;
    // One millisecond for each thousandth of the limit in excess: at the default 15000000 the
    // divisor is 15000, so 30000 nodes too many cost 2 ms and 14999 cost nothing.
    int32_t ms = over / (throttlelimit / 1000);
    if (ms > maxsleep) {
        debug::print("redblacktree totalnodes=%d sleepms=%d", totalnodes(), ms);
        maxsleep = ms;
    }
    if (ms > 0) threadbase::sleep(ms);
}

// Rotation towards side d (0: left rotation, 1: right rotation); the
// mirror images share one body through the side index.
void redblacktree::rotate(node *x, int d)
{
    node *y = child(x, !d);
    setchild(x, !d, child(y, d));
    // The sentinel's parent link must stay untouched: removefixup may be working with x == nil and
    // reads parent(x) again after a rotation.
    if (child(y, d) != nil) setparent(child(y, d), x);
    setparent(y, parent(x));
    if (parent(x) == nil)
        root = y;
    else if (x == child(parent(x), d))
        setchild(parent(x), d, y);
    else
        setchild(parent(x), !d, y);
    setchild(y, d, x);
    setparent(x, y);
}

int redblacktree::insert(node *z)
{
    node *y = nil;
    node *x = root;
    while (x != nil) {
        int c = compare(z, x);
        // Nothing has changed yet, so the caller keeps z, and a duplicate is turned away before
        // the throttle can sleep.
        if (c == 0) return 0;
        y = x;
        x = c < 0 ? left(x) : right(x);
    }
    if (throttling) throttleinsert();
    setparent(z, y);
    setleft(z, nil);
    setright(z, nil);
    setblack(z, false);
    __atomic_add_fetch(&allnodes, 1, __ATOMIC_RELAXED);
    nodes++;
    if (y == nil)
        root = z;
    else if (compare(z, y) < 0)
        setleft(y, z);
    else
        setright(y, z);
    insertfixup(z);
    cache = nullptr;
    return 1;
}

void redblacktree::insertfixup(node *z)
{
    // A red parent is not the root, so the grandparent is a real node. Inserting 10, 20, 30 puts
    // red 30 below red 20 with nil, which is black, as uncle: 20 turns black, 10 red, and a left
    // rotation at 10 lifts 20 to the root.
    while (z != root && !isblack(parent(z))) {
        node *p = parent(z);
        node *g = parent(p);
        int d = p == left(g) ? 0 : 1; // the side of the parent
        node *u = child(g, !d);
        // With a red uncle, recolouring keeps the black count of the paths, but g is now red and
        // may clash with its own parent, so the check moves up two levels.
        if (!isblack(u)) {
            setblack(p, true);
            setblack(u, true);
            setblack(g, false);
            z = g;
            continue;
        }
        // An inner grandchild is first rotated to the outside, the only shape the rotation at the
        // grandparent repairs.
        if (z == child(p, !d)) {
            z = p;
            rotate(z, d);
        }
        setblack(parent(z), true);
        setblack(parent(parent(z)), false);
        rotate(parent(parent(z)), !d);
    }
    setblack(root, true);
}

int redblacktree::insertorreplace(node *n)
{
    if (insert(n) == 1) return 0;
    // The refused n was not linked in, so after the swap it can be released with the old payload;
    // old keeps its links and colour, and the counts stay right.
    node *old = find(n);
    swap(old, n);
    release(n);
    cache = nullptr;
    return 1;
}

redblacktree::node *redblacktree::find(node *k)
{
    // Insertions, replacements, removals and releasetree reset the cache, so it cannot name a node
    // that they released.
    if (cache != nullptr && compare(k, cache) == 0) return cache;
    node *x = root;
    while (x != nil) {
        int c = compare(k, x);
        if (c == 0) {
            cache = x;
            return x;
        }
        x = c < 0 ? left(x) : right(x);
    }
    return nullptr;
}

int redblacktree::remove(node *k)
{
    node *z = find(k);
    if (z == nullptr) return 0;
    // y is the node unlinked and has at most one child, since a successor below z has no left
    // child. Removing 10 from root 10 with children 5 and 20 unlinks the node of 20, moves 20 into
    // the root and releases the node now holding 10. Node pointers kept across a removal may thus
    // name another element or freed memory.
    node *y = (left(z) == nil || right(z) == nil) ? z : next(z);
    node *x = left(y) != nil ? left(y) : right(y);
    // Needed even when x is the sentinel, because removefixup finds its way up through this link.
    setparent(x, parent(y));
    if (parent(y) == nil)
        root = x;
    else if (y == left(parent(y)))
        setleft(parent(y), x);
    else
        setright(parent(y), x);
    // z keeps its place in the tree and takes y's payload; y leaves with z's.
    if (y != z) swap(z, y);
    // The colour is in y's header, so it is read before release gives that memory back. Only a
    // black y leaves its paths one black short.
    if (isblack(y)) removefixup(x);
    release(y);
    __atomic_sub_fetch(&allnodes, 1, __ATOMIC_RELAXED);
    nodes--;
    cache = nullptr;
    return 1;
}

void redblacktree::removefixup(node *x)
{
    while (x != root && isblack(x)) {
        node *p = parent(x);
        int d = x == left(p) ? 0 : 1; // the side of x
        node *w = child(p, !d);
        if (!isblack(w)) {
            setblack(w, true);
            setblack(p, false);
            rotate(p, d);
            w = child(parent(x), !d);
        }
        // Reddening w makes its side one black short too, so the shortage passes to the parent. If
        // that is red, the loop ends and the last line blackens it.
        if (isblack(child(w, d)) && isblack(child(w, !d))) {
            setblack(w, false);
            x = parent(x);
            continue;
        }
        // The closing rotation needs a red outer child of w, so a red inner one is rotated
        // outwards first.
        if (isblack(child(w, !d))) {
            setblack(child(w, d), true);
            setblack(w, false);
            rotate(w, !d);
            w = child(parent(x), !d);
        }
        setblack(w, isblack(parent(x)));
        setblack(parent(x), true);
        setblack(child(w, !d), true);
        rotate(parent(x), d);
        x = root;
    }
    setblack(x, true);
}

// The outermost node on side d below n.
redblacktree::node *redblacktree::extreme(node *n, int d)
{
    while (child(n, d) != nil)
        n = child(n, d);
    return n;
}

// The neighbour of x towards side d in order (1: next, 0: previous).
redblacktree::node *redblacktree::step(node *x, int d)
{
    // Without a subtree on side d, the climb goes on while x is a child on that side. With root 10
    // and children 5 and 20, next(5) stops at 10 and next(20) runs past the root to null.
    if (child(x, d) != nil) return extreme(child(x, d), !d);
    node *y = parent(x);
    while (y != nil && x == child(y, d)) {
        x = y;
        y = parent(y);
    }
    return y == nil ? nullptr : y;
}

redblacktree::node *redblacktree::first()
{
    return root == nil ? nullptr : extreme(root, 0);
}

redblacktree::node *redblacktree::last()
{
    return root == nil ? nullptr : extreme(root, 1);
}

redblacktree::node *redblacktree::next(node *x)
{
    return step(x, 1);
}

redblacktree::node *redblacktree::prev(node *x)
{
    return step(x, 0);
}

void redblacktree::releaseall(node *n)
{
    if (n == nil) return;
    // Both subtrees go first, as n's links are lost once it is released.
    releaseall(left(n));
    releaseall(right(n));
    release(n);
}

void redblacktree::releasetree()
{
    releaseall(root);
    __atomic_sub_fetch(&allnodes, (int32_t)nodes, __ATOMIC_RELAXED);
    nodes = 0;
    cache = nullptr;
    // The sentinel goes last, since releaseall ends its descent by comparing with nil. The null
    // nil then lets initnode make a new sentinel in clear, or marks the tree as torn down.
    pool.release(nil);
    nil = nullptr;
    pool.reset();
    root = nullptr;
}

void redblacktree::clear()
{
    releasetree();
    initnode(static_cast<node *>(pool.alloc()));
    root = nil;
}

void redblacktree::teardown()
{
    if (nil == nullptr) return;
    destroying = true;
    releasetree();
}

bool redblacktree::walknode(visitor &v, node *n, int depth, int flags)
{
    if (n == nil) return false;
    // A true answer also drops this node's later visits, the postorder one included, but the walk
    // goes on in the parent.
    if ((flags & 1) && v.visit(*this, n, depth, 1)) return false;
    walknode(v, left(n), depth + 1, flags);
    if ((flags & 2) && v.visit(*this, n, depth, 2)) return false;
    walknode(v, right(n), depth + 1, flags);
    if (flags & 4) v.visit(*this, n, depth, 4);
    return false;
}

int redblacktree::walk(visitor &v, int flags)
{
    v.begin();
    if (nil != nullptr) walknode(v, root, 0, flags);
    return v.end();
}

void redblacktree::dumpnode(FILE *out, node *n, int depth)
{
    if (n == nil) return;
    ustring indent;
    for (int i = 0; i < depth; i++)
        indent.append("  ");
    ustring text = nodetext(n);
    if (out != nullptr)
        fprintf(out, "%s%s\n", indent.c_str(), text.c_str());
    else
        debug::print("%s%s", indent.c_str(), text.c_str());
    dumpnode(out, left(n), depth + 1);
    dumpnode(out, right(n), depth + 1);
}

void redblacktree::dump(FILE *out)
{
    if (nil != nullptr) dumpnode(out, root, 0);
}

ustring redblacktree::nodedescription(node *n)
{
    auto text = [this](node *m) -> ustring {
        if (m == nullptr) return ustring("NULL");
        // The sentinel has no payload for nodetext to read.
        if (m == nil) return ustring("nil");
        return nodetext(m);
    };
    return ustring::sprintf("left=%s right=%s parent=%s color=%s", text(left(n)).c_str(),
                            text(right(n)).c_str(), text(parent(n)).c_str(), isblack(n) ? "black" : "red");
}
