/*
 * Takes one node of a chunk tree to the server: it asks whether the hash is known, sends the nodes
 * below if it is not, then sends the node's own data. setup must bind a node before init runs.
 * response receives both the lookup answer and the answers to data, told apart by inlookup, and
 * childdone holds the data back until the forked children have reported. Finished work leaves
 * through notifyparent, which counts the node, detaches it from the cycle and reports upward;
 * answers that cannot be handled throw connerror.
 */
#include "quillet/cycles/backtree.h"

#include "liblocal/kp_funcname.h"
#include "quillet/base/debug.h"
#include "quillet/base/hashtype.h"
#include "quillet/base/memman.h"
#include "quillet/base/output.h"
#include "quillet/base/xslots.h"
#include "quillet/direlem/chunkinfo.h"
#include "quillet/direlem/direlem.h"
#include "quillet/fbb/context.h"
#include "quillet/options/utar_flags_info.h"
#include "quillet/protocol/message.h"
#include "quillet/protocol/msgpack.h"
#include "quillet/run/dedupanswer.h"

#include <atomic>

namespace
{
// Shared by all tree cycles, so that a cancel is announced once in the process however many cycles
// get that answer.
std::atomic<bool> firstcancel{true};

bool good(const message &m)
{
    return !m.isnull() && m.error() == MSG_ERR_NONE && (m.flags() & message::FLAG_E) == 0;
}
} // namespace

void *backtree::operator new(size_t size)
{
    return memman::getspace(size, "backtree");
}

void backtree::operator delete(void *p, size_t size)
{
    memman::freespace(p, size, "backtree");
}

backtree::backtree(cycle *p, bool ns)
    : BackCycle(p, nullptr, nullptr), inlookup(0), present(0), doconsolidate(0), ncons(0), presenceonly(0),
      nostats(ns ? 1 : 0), collectdone(0), tree(nullptr), stats(nullptr)
{
    if (tracing()) debug::print("%s this=%p parent=%p", KP_FUNC, (void *)this, (void *)p);
}

backtree::~backtree()
{
    // A node never bound to a tree cycle that completed stays with its tree.
    if (tree != nullptr && tree->treecycle == this) tree->treecycle = nullptr;
}

void backtree::setup(cycle *p, chunktree::node *n, backstats *s, const filestatsref &fs)
{
    parent = p;
    if (p != nullptr) {
        if (ctx == nullptr) ctx = p->ctx;
        depth = p->depth + 1;
        rootinfo = p->rootinfo;
        track = p->track;
        // The child counts itself into its parent, so children must be set up before the parent
        // calls childdone(nullptr); otherwise the parent's counts could come level too early.
        p->nforked++;
    }
    if (ctx != nullptr) flags = ctx->flags;
    tree = n;
    stats = s;
    fstats = fs;
    if (n != nullptr) hash = n->hash;
    if (n != nullptr && n->sent)
        debug::print("%s %s sending AGAIN!!!!!!", KP_FUNC, n->hash.hexdigest().c_str());
}

int32_t backtree::senddepth() const
{
    return flags != nullptr ? flags->depth : 2;
}

void backtree::init()
{
    if (tree == nullptr) {
        debug::print("backtree init with no tree");
        return;
    }
    inlookup = 1;
    if (flags->degenerate) {
        tree->reason = REASON_SENT;
        present = 1;
        // With a send depth of 2, a node at depth 3 may have children already under way and waits
        // for them through childdone, while a node at depth 2 has started none and reports at
        // once.
        if (senddepth() < tree->depth)
            childdone(nullptr);
        else
            notifyparent();
        return;
    }
    message q;
    msgpack_base::packbase p(q);
    hashcode h = tree->hash;
    msgpack_c::hash_is_present(p, msgpack_base::PACK, h);
    if (tracing()) debug::print("%s ISPRESENT %s", KP_FUNC, h.hexdigest().c_str());
    // No question goes out; the query itself, with error 0, serves as the answer. response may
    // delete this cycle, so nothing of it is used afterwards.
    if (flags->level0) {
        q.seterror(0);
        response(q);
        return;
    }
    dedupanswer_send(this, q);
}

void backtree::response(const message &m)
{
    if (inlookup) {
        inlookup = 0;
        if (good(m) && !flags->ignoreispresent) {
            tree->reason = REASON_ISPRESENT;
            present = 1;
            if (senddepth() >= tree->depth)
                notifyparent();
            else
                childdone(nullptr);
            return;
        }
        // Only a node exactly at the send depth can carry its children in its own messages, and
        // only if it is composite and its children are atomic. This is settled before the loop
        // because each child's send is told about it.
        if (tree->depth == senddepth())
            doconsolidate =
                flags->consolidate && hashtype(tree->kind).iscomposite() && tree->childrenatomic();
        // Below the send depth the children were never sent on their own.
        if (tree->depth <= senddepth())
            for (chunktree::node *c = tree->child; c != nullptr; c = c->next)
                c->send(doconsolidate != 0, stats);
        childdone(nullptr);
        return;
    }
    uint8_t e = m.isnull() ? 0 : m.error();
    if (good(m) || e == MSG_ERR_CANCEL) {
        if (e == MSG_ERR_CANCEL && firstcancel.exchange(false) && output::global() != nullptr)
            output::global()->print(2, "<7527>Cancel request from server");
        // Still set means that positions remain to be sent. childdone(nullptr) then leads to
        // senddata for the next message instead of finishing.
        if (doconsolidate) {
            childdone(nullptr);
            return;
        }
        tree->reason = REASON_SENT;
        notifyparent();
        return;
    }
    if (e == MSG_ERR_UNNECESSARY) {
        debug::print("%s - enter unnecessary %d", KP_FUNC, (int)m.serial());
        tree->reason = REASON_SENT;
        notifyparent();
        return;
    }
    if (e == MSG_ERR_NOTCONNECTED) {
        // The local answer to data that no server keeps (dedupanswer_send,
        // which has said so on the Error channel): the node is not stored,
        // and its element fails through the error flag instead of ending the
        // run's loop from whichever queue thread this cycle runs on.
        seterror(this, 1, "");
        doconsolidate = 0;
        notifyparent();
        return;
    }
    if (e == MSG_ERR_PRIV_FAIL) {
        if (output::global() != nullptr) output::global()->print(1, "<5408>Unauthorized message detected.");
        throw connerror(7);
    }
    if (e == MSG_ERR_ENTER_INCOMPLETE && doconsolidate) {
        childdone(nullptr);
        return;
    }
    if (e == MSG_ERR_TIMEOUT) {
        if (output::global() != nullptr)
            output::global()->print(1, "<5774>Internal Error: backtree: ADD_HASH timeout error");
        throw connerror(1);
    }
    if (output::global() != nullptr)
        output::global()->print(1, "<5775>Internal Error: backtree: bad response %s %d %s",
                                tree->hash.hexdigest().c_str(), (int)m.serial(), m.name().c_str());
    throw connerror(3);
}

void backtree::childdone(cycle *child)
{
    // A report after the counts came level is dropped; acting on it could send the data or notify
    // the parent a second time.
    if (collectdone) {
        debug::print("%s %s ***************** BAD", KP_FUNC,
                     tree != nullptr ? tree->hash.hexdigest().c_str() : "");
        return;
    }
    if (child != nullptr) {
        ncollected++;
        if (!forksdone) return;
    } else {
        forksdone = 1;
    }
    // With three children of which two reported during the forking, the null call finds 3 against
    // 2 and returns; the third report brings the counts level and goes on.
    if (nforked != ncollected) return;
    collectdone = 1;
    if (present || presenceonly) {
        notifyparent();
        return;
    }
    senddata();
}

void backtree::senddata()
{
    if (flags->refcheck && !check_children()) throw connerror(0);
    message m;
    if (buildconsolidated(m)) {
        // More messages will follow, so the guard in childdone is reopened, ahead of the send so
        // that it is open whenever the answer comes.
        if (doconsolidate) collectdone = 0;
        dedupanswer_send(this, m);
        return;
    }
    msgpack_base::packbase p(m);
    hashcode h = tree->hash;
    uint8_t k = tree->kind;
    fileref d = tree->data;
    msgpack_c::add_hash_data(p, msgpack_base::PACK, h, k, d);
    dedupanswer_send(this, m);
}

bool backtree::check_children()
{
    hashtype t(tree->kind);
    if (tree->kind == hashtype::ATOMIC) return true;
    uint32_t size = tree->data.size(), off = 0, count = 0;
    int per = t.elementsize();
    while (off < size) {
        if (size - off < hashcode::length) return false;
        // Fixed-size elements give their own length, directory elements are measured one by one,
        // and a kind that is neither fails. With 24-byte elements, 60 bytes of data fail at offset
        // 48.
        int64_t len = per > 0 ? per : (t.isdir() ? DIRELEM::packed_length(tree->data, off) : -1);
        if (len <= 0 || off + len > size) return false;
        off += (uint32_t)len;
        count++;
    }
    if (t.iscomposite() && (int32_t)count != nforked)
        debug::print("count != child_count %d!=%d", (int)count, (int)nforked);
    return true;
}

// Each call lists the node and its children by position; ncons is the number of positions dealt
// with so far. With five real children and a first message that takes three, ncons becomes 4 of 6.
// The next call puts placeholders for those three, adds the last two, reaches 6 and clears
// doconsolidate. The node's own data goes into each message.
bool backtree::buildconsolidated(message &out)
{
    if (!doconsolidate) return false;
    int32_t children = 0;
    bool anyreal = false;
    for (chunktree::node *c = tree->child; c != nullptr; c = c->next) {
        children++;
        anyreal = anyreal || c->realhash();
    }
    if (!anyreal) {
        doconsolidate = 0;
        return false;
    }
    tchunkinfolist list((uint32_t)children + 1);
    list.add((uint32_t)tree->data.size(), tree->kind, tree->data);
    uint32_t limit = message::maxmessagedatasize();
    bool stopped = false;
    for (chunktree::node *c = tree->child; c != nullptr; c = c->next) {
        if (!stopped && list.getsize() >= ncons && c->realhash()) {
            // The sum is formed in 64 bits so that it cannot wrap; a limit of 0 means unlimited.
            // The first child that does not fit closes the list, so ncons always marks an unbroken
            // run from the start.
            if (limit != 0 && (uint64_t)list.currbytes() + c->data.size() > limit) {
                stopped = true;
            } else {
                list.add((uint32_t)c->data.size(), c->kind, c->data);
                c->reason = REASON_SENT;
                continue;
            }
        }
        if (!stopped) list.add(0, tchunkinfolist::empty_kind, fileref());
    }
    ncons = list.getsize();
    msgpack_base::packbase p(out);
    hashcode h = tree->hash;
    int32_t total = children + 1, count = (int32_t)ncons;
    fileref d = list.getfile();
    msgpack_c::add_comp_data(p, msgpack_base::PACK, h, total, count, d);
    if (total == count) doconsolidate = 0;
    return true;
}

void backtree::notifyparent()
{
    if (tracing())
        debug::print("%s tree=%p nforked=%d ncollected=%d kind=%d", KP_FUNC, (void *)tree, (int)nforked,
                     (int)ncollected, tree != nullptr ? (int)tree->kind : -1);
    if (tree != nullptr) {
        // Each cycle counts its own node; a node found present also counts
        // the subtree that is never sent. Later siblings have cycles of their own.
        chunktree::node *after = tree->next, *below = tree->child;
        tree->next = nullptr;
        if (!present) tree->child = nullptr;
        // Nodes of the hidden directory are counted apart from the backup's own.
        bool hidden = ctx != nullptr && ctx->hiddendirinprogress;
        if (stats != nullptr && !nostats) tree->treestats(stats, 0, hidden);
        tree->next = after;
        tree->child = below;
        tree->complete = true;
        if (present) tree->delete_subordinate_cycle(false);
        tree->treecycle = nullptr;
        // The top of a sent tree belongs to this cycle; a node below it goes
        // with the top, keeping its data for a consolidated message of its parent.
        if (tree->top) delete tree;
        tree = nullptr;
    }
    // The error is set before childdone, because that call may let the parent finish and pass its
    // own error on.
    if (parent != nullptr) {
        // A node that was not stored fails everything above it.
        if (error != 0) seterror(parent, 1, "");
        parent->childdone(this);
    }
    deleteonce();
}
