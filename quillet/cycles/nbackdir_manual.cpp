// The manual directory cycle of a target-driven backup: its entries, its
// children and its completion with the end of each target below it.
#include "quillet/cycles/nbackdir_manual.h"

#include "liblocal/kp_funcname.h"
#include "quillet/base/debug.h"
#include "quillet/base/memman.h"
#include "quillet/base/output.h"
#include "quillet/base/runstage.h"
#include "quillet/base/xmldoc.h"
#include "quillet/base/xslots.h"
#include "quillet/cycles/backhidden.h"
#include "quillet/cycles/nbackfile.h"
#include "quillet/fbb/context.h"
#include "quillet/fbb/nbackroot.h"
#include "quillet/fbb/savesetinfo.h"
#include "quillet/options/uapp.h"
#include "quillet/options/utar_flags_info.h"
#include "quillet/run/multivolumeroot.h"
#include "quillet/run/walkasset.h"
#include "quillet/run/workelem.h"

#include <algorithm>
#include <new>
#include <time.h>
#include <typeinfo>

cycle *(*nbackdir_manual_unc::starthidden)(nbackdir_manual_unc *, workelem *, int64_t, int64_t,
                                           bool) = nbackdir_manual_unc::hiddencycle;

cycle *nbackdir_manual_unc::hiddencycle(nbackdir_manual_unc *node, workelem *w, int64_t index, int64_t, bool)
{
    try {
        return new backhidden(node, w, index, w->use_container && w->container);
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

namespace
{

bool trace8()
{
    return (debugslot(2) & 0x8) != 0;
}

void say(int channel, const char *fmt, const char *a = "")
{
    if (output *o = output::global()) o->print(channel, fmt, a);
}

ustring wpath(const workelem *w)
{
    return w != nullptr ? w->path.image('/') : ustring();
}

ustring depath(const workelem *w)
{
    return w != nullptr && w->direlemp.get() != nullptr ? w->direlemp->getpath().image('/') : ustring();
}

const char *classname(const cycle *c)
{
    if (dynamic_cast<const nbackdir_manual_unc *>(c) != nullptr) return "nbackdir_manual_unc";
    if (dynamic_cast<const nbackdir *>(c) != nullptr) return "nbackdir";
    if (dynamic_cast<const nbackfile *>(c) != nullptr) return "nbackfile";
    if (dynamic_cast<const backdataconsumer *>(c) != nullptr) return "backdataconsumer";
    return "cycle";
}

const char *tf(bool b)
{
    return b ? "T" : "F";
}

#define PREFIX "nbackdir_manual_unc::processSubcycles() (this: %p) "

} // namespace

void *nbackdir_manual_unc::operator new(size_t size)
{
    return memman::getspace(size, "nbackdir_manual_unc");
}
void nbackdir_manual_unc::operator delete(void *p, size_t size)
{
    memman::freespace(p, size, "nbackdir_manual_unc");
}

nbackdir_manual_unc::nbackdir_manual_unc(cycle *p, workelem *w, int64_t index, bool hidden, bool top,
                                         bool usecont)
    : BackCycle(p, nullptr, w), top_level(top), use_container(usecont), write_hidden(hidden)
{
    elements.reserve(100);
    if (ctx != nullptr) __atomic_add_fetch(&ctx->opendirs, 1, __ATOMIC_SEQ_CST);
    if (info == nullptr) {
        debug::errordump("nbackdir_manual_unc::nbackdir_manual_unc ---------------------> INFO is NULL "
                         "<------------------------");
        return;
    }
    if (trace8())
        debug::print("%s (parent:%p) (this:%p) fs path='%s' de.path='%s' "
                     "top-level=%d track=%d use_container:%d",
                     KP_FUNC, (void *)parent, (void *)this, wpath(info).c_str(), depath(info).c_str(),
                     (int)top_level, track, (int)use_container);
    if (info->direlemp.get() != nullptr && info->direlemp->location().media > 1 &&
        (!use_container || !info->use_container)) {
        if (output *o = output::global())
            o->print(3,
                     "nbackdir_manual_unc::nbackdir_manual_unc constructor has use_container:%d "
                     "info->use_container:%d, but direlem points at zqr",
                     (int)use_container, (int)info->use_container);
        use_container = true;
        info->use_container = 1;
    }
    offset = index;
    isdir = 1;
    excluded = 0;
}

nbackdir_manual_unc::~nbackdir_manual_unc()
{
    if (ctx != nullptr) {
        __atomic_sub_fetch(&ctx->opendirs, 1, __ATOMIC_SEQ_CST);
        ctx->getstats(0, info != nullptr ? info->assetname : ustring())->dirscompleted.add(1.0);
    }
    if ((debugslot(2) & 0x18) != 0)
        debug::print("%s internal=%d, top_lev=%d (parent=%p) (this=%p) %s", KP_FUNC,
                     info != nullptr && info->direlemp.get() != nullptr ? (int)info->direlemp->isinternal()
                                                                        : 0,
                     (int)top_level, (void *)parent, (void *)this, wpath(info).c_str());
    if (info != nullptr) {
        if (info->keep) {
            if (trace8()) debug::print("%s NOT deleting info %p", KP_FUNC, (void *)info);
        } else {
            if (trace8()) debug::print("%s deleting info %p", KP_FUNC, (void *)info);
            delete info;
        }
        info = nullptr;
    }
}

void nbackdir_manual_unc::init()
{
    if (trace8()) debug::print("%s", KP_FUNC);
}

void nbackdir_manual_unc::response(const message &)
{
    if (trace8()) debug::print("%s", KP_FUNC);
}

void nbackdir_manual_unc::setnext(uint8_t, cycle *, int64_t) {}

void nbackdir_manual_unc::do_file(const ustring &, int, const fileref &, bool) {}

void nbackdir_manual_unc::do_file_finish()
{
    if (trace8())
        debug::print("%s(this: %p) done adding subcycles to '%s' nforked=%d, "
                     "forksdone=%d, ncollected=%d nbackmans:%d/%d, nbackdirs:%d/%d, nbackfiles:%d/%d",
                     KP_FUNC, (void *)this, wpath(info).c_str(), nforked, (int)forksdone, ncollected,
                     next_nbackman, (int)nbackmans.size(), next_nbackdir, (int)nbackdirs.size(),
                     next_nbackfile, (int)nbackfiles.size());
    // A child on a path of its own may be reporting meanwhile.
    mtexscope hold(cycle_lock);
    done_adding = true;
}

int64_t nbackdir_manual_unc::do_direlem(const ustring &name, int attributes, int kind, bool dont_stat,
                                        bool follow, DIRELEMp *out)
{
    if ((debugslot(2) & 0x18) != 0)
        debug::print("%s(\"%s\", attributes=%d, kind=%d, dont_stat=%d, follow=%d, "
                     "direlemp=%p)",
                     KP_FUNC, name.c_str(), attributes, kind, (int)dont_stat, (int)follow, (void *)out);
    DIRELEMp e;
    if (dont_stat) {
        e = DIRELEMp(new DIRELEM());
        uint32_t now = (uint32_t)::time(nullptr);
        e->set_fields(hashcode::nullhash(), now, now, now, 0, (uint8_t)attributes, name);
        e->setpath(upath(name));
        if (kind == 1) e->set_unixattrs(0666, 0, 0);
    } else {
        e = DIRELEMp(new DIRELEM(upath(name), false, follow));
    }
    if (flags != nullptr) {
        if (flags->mapi) e->set_mapi();
        if (flags->from_stdin) {
            e->set_nodata(true);
            if (flags->streamformat_in == 0) e->set_nominalsize(0);
        }
    }
    int64_t index;
    {
        mtexscope hold(elements_lock);
        index = (int64_t)elements.size();
        elements.push_back(e);
    }
    if (flags != nullptr && flags->xmlunentitifyvqdpaths) {
        ustring plain = xmldoc_unentitify(e->getname());
        if (!plain.equalnocase(e->getname()))
            debug::print("unentitified name '%s' to '%s'", e->getname().c_str(), plain.c_str());
        e->setname(plain);
    }
    if (out != nullptr) *out = e;
    return index;
}

void nbackdir_manual_unc::add_subcycle(cycle *child, bool already_enqueued)
{
    if (child == nullptr) return;
    if (trace8()) {
        BackCycle *b = dynamic_cast<BackCycle *>(child);
        debug::print("nbackdir_manual_unc(%p, %s)::add_subcycle() '%s' for '%s', alreadyEnqueued=%d",
                     (void *)this, depath(info).c_str(), classname(child),
                     b != nullptr ? depath(b->info).c_str() : "", (int)already_enqueued);
    }
    mtexscope hold(cycle_lock);
    if (already_enqueued) {
        nforked++;
        return;
    }
    if (auto *m = dynamic_cast<nbackdir_manual_unc *>(child))
        nbackmans.push_back(m);
    else if (auto *d = dynamic_cast<nbackdir *>(child))
        nbackdirs.push_back(d);
    else if (auto *f = dynamic_cast<nbackfile *>(child))
        nbackfiles.push_back(f);
}

bool nbackdir_manual_unc::serial() const
{
    return info != nullptr && info->use_container && (flags == nullptr || !flags->parallel);
}

bool nbackdir_manual_unc::do_stuff()
{
    backdataconsumer *completion = nullptr;
    bool started;
    {
        // Held to the end: a child reporting from its own path waits until
        // the node has started what it starts and looked at its counts.
        mtexscope hold(cycle_lock);
        begun = true;
        if (trace8()) {
            debug::print(
                "%s() (this:%p) use_container:%d info->use_container:%d "
                "de.name:'%s' numelems=%d",
                KP_FUNC, (void *)this, (int)use_container, info != nullptr ? (int)info->use_container : 0,
                info != nullptr && info->direlemp.get() != nullptr ? info->direlemp->getname().c_str() : "",
                (int)elements.size());
            debug::print("%s() num_nbackmans:%d, num_nbackdirs:%d, "
                         "num_nbackfiles:%d, num_backstream:%d",
                         KP_FUNC, (int)nbackmans.size(), (int)nbackdirs.size(), (int)nbackfiles.size(),
                         (int)backstreams.size());
        }
        started = processSubcycles();
        if (!started && done_adding) {
            // Nothing left to start: the node's own report, which may
            // complete it (not twice: a complete node waits for its consumer).
            if (!dirmark) {
                tracechilddone(nullptr);
                completion = collect(nullptr);
            }
            started = ncollected != nforked;
        }
        if (trace8())
            debug::print("%s() DONE  info->use_container:%d '%s', somethingStarted:%d", KP_FUNC,
                         info != nullptr ? (int)info->use_container : 0, wpath(info).c_str(), (int)started);
    }
    // Once its consumer runs, the node may finish and be deleted on the
    // consumer's thread: nothing of it is touched after this.
    if (completion != nullptr) completion->start();
    return started;
}

bool nbackdir_manual_unc::processSubcycles()
{
    bool trace = trace8();
    if (trace) {
        debug::print("%s (this: %p) ENTER doneAddingSubcycles=%d, forksdone=%d, "
                     "nforked=%d, ncollected=%d",
                     KP_FUNC, (void *)this, (int)done_adding, (int)forksdone, nforked, ncollected);
        debug::print("%s nbackmans:%d/%d, nbackdirs:%d/%d, nbackfiles:%d/%d", KP_FUNC, next_nbackman,
                     (int)nbackmans.size(), next_nbackdir, (int)nbackdirs.size(), next_nbackfile,
                     (int)nbackfiles.size());
    }
    mtexscope hold(cycle_lock);
    bool started = false;
    const bool one = serial();
    while (!(one && started) && next_nbackman < (int32_t)nbackmans.size()) {
        nbackdir_manual_unc *m = nbackmans[next_nbackman++];
        if (m == nullptr) continue;
        // Counted before it runs: a child that completes inside its own
        // do_stuff reports into a count that already includes it.
        nforked++;
        if (trace)
            debug::print(PREFIX "Calling (%s %p)->do_stuff()", (void *)this, "nbackdir_manual_unc",
                         (void *)m);
        if (m->do_stuff()) started = true;
    }
    while (!(one && started) && next_nbackdir < (int32_t)nbackdirs.size()) {
        nbackdir *d = nbackdirs[next_nbackdir++];
        if (d == nullptr) continue;
        if (trace) debug::print(PREFIX "Enqueing nbackdir('%s')", (void *)this, wpath(d->info).c_str());
        nforked++;
        started = true;
        add_insert(context::K_DIR, d, 1);
    }
    while (!(one && started) && next_nbackfile < (int32_t)nbackfiles.size()) {
        cycle *f = (cycle *)nbackfiles[next_nbackfile++];
        if (f == nullptr) continue;
        if (trace)
            debug::print(PREFIX "Enqueing nbackfile('%s')", (void *)this,
                         wpath(dynamic_cast<BackCycle *>(f)->info).c_str());
        nforked++;
        started = true;
        add_insert(context::K_FILE_CACHE, f, 1);
    }
    while (!(one && started) && next_backstream < (int32_t)backstreams.size()) {
        cycle *s = backstreams[next_backstream++];
        if (s == nullptr) continue;
        if (trace) debug::print(PREFIX "Enqueuing backstream('%s')", (void *)this, "");
        nforked++;
        started = true;
        add_insert(context::K_DIR, s, 1);
    }
    return started;
}

int nbackdir_manual_unc::modify_child_de(cycle *child)
{
    if ((uint64_t)child->offset > 4294967295ULL) debug::errordump("fileoffset problem");
    DIRELEMp e;
    {
        mtexscope hold(elements_lock);
        if (child->offset >= 0 && (size_t)child->offset < elements.size()) e = elements[child->offset];
    }
    if (trace8())
        debug::print("%s info.name %s offset:%d child_de.path:%s", KP_FUNC, wpath(info).c_str(),
                     (int)child->offset, e.get() != nullptr ? e->getpath().image('/').c_str() : "");
    if (e.get() == nullptr) return 1;
    if (trace8())
        debug::print("%s setslice hash:%s offset:%s", KP_FUNC, child->hash.shorthex().c_str(),
                     ustring::sprintf("%lld", (long long)child->offset).c_str());
    e->sethash(child->hash, false);
    e->set_nominalsize((uint64_t)child->spare);
    return 1;
}

void nbackdir_manual_unc::notifyparent()
{
    if (trace8())
        debug::print("%s (this:%p) %s excluded:%d included:%d  (parent:%p)", KP_FUNC, (void *)this,
                     wpath(info).c_str(), (int)excluded, included, (void *)parent);
    if (included > 0 && parent != nullptr) parent->included++;
    BackCycle::notifyparent();
}

// ---- completion ----

void nbackdir_manual_unc::tracechilddone(cycle *child)
{
    if (trace8()) {
        debug::print("nbackdir_manual_unc::childdone (this:%p de.path:%s info.path:%s) (child:%s at %p)",
                     (void *)this, depath(info).c_str(), wpath(info).c_str(),
                     child != nullptr ? classname(child) : "SELF", (void *)child);
        debug::print("nbackdir_manual_unc::childdone forksdone:%d ncollected=%d nforked=%d collectdone=%d "
                     "more_dirgroups=%d",
                     (int)forksdone, ncollected, nforked, (int)dirmark, 0);
    }
}

void nbackdir_manual_unc::childdone(cycle *child)
{
    tracechilddone(child);
    if (dirmark) {
        if (child == consumer || ctx->activecontainers.load() > 0) {
            // The engine's own bookkeeping: for the debug file, not the user.
            debug::print("%s - active container count = %d", KP_FUNC, ctx->activecontainers.load());
            // Parallel paths still write into containers of this backup: the
            // node reports only once they have all closed.
            // Woken by each path's end rather than polled: a poll left every
            // engine run idle for up to its period after its last path.
            for (int32_t n = ctx->activecontainers.load(); n > 0; n = ctx->activecontainers.load())
                ctx->activecontainers.wait(n);
            // The consumer leaves the all-zero hash, which the root takes for
            // a backup without data: a top node whose tree holds data reports
            // the digest of its listing instead.
            if (top_level && hash.isnull() && total > 0) hash = listingdigest();
            debug::print("%s - Exiting result loop", KP_FUNC);
            if (trace8())
                debug::print("%s - FLUSHING 'complete' for '%s'; forksdone=%d, "
                             "flush_listing=%d: num_elements=%d",
                             KP_FUNC, wpath(info).c_str(), (int)forksdone, 0, (int)elements.size());
            notifyparent();
            return;
        }
        if (child == nullptr) return;
        debug::print("%s '%s' got UNEXPECTED childdone() call from %s", KP_FUNC, describe().c_str(),
                     child->describe().c_str());
        return;
    }
    // Started only once the lock is let go: the consumer may run at once on
    // another thread and finish (and delete) this node.
    if (backdataconsumer *c = collect(child)) c->start();
}

backdataconsumer *nbackdir_manual_unc::collect(cycle *child)
{
    cycle_lock.lock();
    if (child != nullptr) {
        if (trace8())
            debug::print("nbackdir_manual_unc::childdone size of child=%s",
                         ustring::sprintf("%lld", (long long)child->spare).c_str());
        if (flags == nullptr || flags->pluginid.variant() != 49 ||
            RunStage::notbeyond(RunStage::RSTAGE_RUNNING))
            modify_child_de(child);
        ncollected++;
        total += (uint64_t)child->spare;
        if (child == hidden_cycle && finalize_after_hidden) {
            // The hidden directory was the last to write into its container.
            finalize_after_hidden = false;
            nbackroot *root = dynamic_cast<nbackroot *>(parent);
            if (root != nullptr && root->info != nullptr &&
                root->info->container.get() == hidden_container.get())
                root->container_finalized = true;
            ctx->finalizeucontainer(hidden_container, false);
            hidden_container.release();
        }
        // Before do_stuff a report is only counted: the node's starter has
        // still to reach it, so it cannot complete (and be deleted) yet.
        if (done_adding && begun) forksdone = processSubcycles() ? 0 : 1;
        BackCycle *b = dynamic_cast<BackCycle *>(child);
        if (child->ncollected == child->nforked && b != nullptr && b->info != nullptr) {
            savesetinfo *a = ctx->asset(b->info->assetname);
            // Only once per asset: a node above the target may carry the
            // same asset and report later.
            if (a != nullptr && a->active == 1 && a->status == savesetinfo::IN_PROGRESS) finish_target(child);
        }
        if (!forksdone) {
            cycle_lock.unlock();
            return nullptr;
        }
    } else {
        forksdone = 1;
    }

    if (write_hidden) {
        if (ncollected != nforked) {
            cycle_lock.unlock();
            return nullptr;
        }
        write_hidden = false;
        if (starthidden != nullptr) {
            if (trace8())
                debug::print(
                    "nbackdir_manual_unc::childdone preparing to spawn .system_info directory for %s",
                    wpath(info).c_str());
            hidden_index = do_direlem(".system_info", 48, 1, true, false, &hidden_element);
            if (start_hidden(child)) {
                cycle_lock.unlock();
                return nullptr;
            }
        }
    }

    if (ncollected == nforked) {
        if (trace8()) {
            debug::print("nbackdir_manual_unc::childdone: done forking (doneAddingSubcycles=%c nforked=%d, "
                         "ncollected=%d): elements=%d",
                         *tf(done_adding), nforked, ncollected, (int)elements.size());
            debug::print(
                "nbackdir_manual_unc::childdone all children collected this=%p size:%s sizeofchildren:%s "
                "name:'%s'",
                (void *)this, ustring::sprintf("%lld", (long long)spare).c_str(),
                ustring::sprintf("%llu", (unsigned long long)total).c_str(),
                info != nullptr && info->direlemp.get() != nullptr ? info->direlemp->getname().c_str() : "");
        }
        dirmark = 1;
        spare = (int64_t)total;
        if (info != nullptr && info->direlemp.get() != nullptr) info->direlemp->set_nominalsize(total);
        if (info != nullptr && info->use_container) sort_elements();
        if (trace8())
            debug::print("nbackdir_manual_unc::childdone - FLUSHING 'listing' for '%s'; forksdone=%d, "
                         "flush_listing=%d: num_elements=%d",
                         wpath(info).c_str(), (int)forksdone, 0, (int)elements.size());
        workelem *w = new workelem(info, fileref(), info != nullptr ? info->asset : nullptr);
        // The consumer's report comes back through the completed branch of
        // childdone, which knows it by this pointer. It is recorded here and
        // queued by the caller once the lock is let go: the loop may run it
        // at once and finish (and delete) this node.
        backdataconsumer *c = new backdataconsumer(this, w, this, false);
        consumer = c;
        cycle_lock.unlock();
        return c;
    }
    cycle_lock.unlock();
    return nullptr;
}

hashcode nbackdir_manual_unc::listingdigest()
{
    lowhashguard g;
    mtexscope hold(elements_lock);
    for (const DIRELEMp &e : elements) {
        if (e.get() == nullptr) continue;
        const ustring &name = e->getname();
        uint64_t size = e->file_size();
        lowhash_update(g.get(), name.c_str(), (uint32_t)name.length());
        lowhash_update(g.get(), &size, sizeof size);
        lowhash_update(g.get(), e->gethash().bytes, hashcode::length);
    }
    hashcode h;
    lowhash_final(g.get(), h.bytes);
    return h;
}

void nbackdir_manual_unc::sort_elements()
{
    mtexscope hold(elements_lock);
    std::stable_sort(elements.begin(), elements.end(), DIRELEM::compare_by_dataoffset);
}

bool asset_cancelled(context *ctx, const ustring &s)
{
    savesetinfo *a = ctx->asset(s);
    if (a == nullptr) return false;
    // Marked by the front when the managing service cancelled it.
    if (a->cancelled != 0) return true;
    if (walkasset *w = walkasset::lookup(ctx, s))
        if (w->cancel) return true;
    auto it = ctx->orderrecord.attributes.find("BXR_DFA_SI_CANCEL_LIST");
    if (it == ctx->orderrecord.attributes.end()) return false;
    // The attribute's values, separated by commas or blanks.
    const std::string &list = it->second;
    std::string name = a->assetname.c_str();
    size_t i = 0;
    while (i < list.size()) {
        size_t end = list.find_first_of(", \t\n", i);
        if (end == std::string::npos) end = list.size();
        if (end > i && list.compare(i, end - i, name) == 0) return true;
        i = end + 1;
    }
    return false;
}

void publish_asset_statistics(context *ctx, const ustring &s)
{
    savesetinfo *a = ctx->asset(s);
    if (a == nullptr || a->statspublished) return;
    debug::print("Publishing the statistics of asset '%s' to Agent Bus.", a->assetname.c_str());
    bool cancelled = asset_cancelled(ctx, s);
    // 1 gives "CANCEL_DENIED"; status 3 is published as "CANCEL_COMPLETED";
    // 3 leaves the cancel text empty.
    uint32_t cancel = cancelled && (a->status == 0 || a->status == 1) ? 1 : 3;
    ustring counts =
        ustring::sprintf("%.0f,%.0f", a->stats->filesprocessed.get(), a->stats->foldersprocessed.get());
    a->publish_progress(ctx->jobstatus, ustring(), (uint32_t)a->status, true, cancel, ustring(), counts);
    a->statspublished = true;
}

void nbackdir_manual_unc::finish_target(cycle *child)
{
    BackCycle *b = static_cast<BackCycle *>(dynamic_cast<BackCycle *>(child));
    workelem *w = b->info;
    const ustring s = w->assetname;
    savesetinfo *a = ctx->asset(s);
    ustring path = depath(w);
    if (path.empty()) path = wpath(w);
    // Into a container a file reports the null hash whatever it holds, and
    // a directory always does: a file of no bytes is the target without data.
    bool nodata = child->hash == hashcode::emptyhash() ||
                  (child->hash.isnull() && !child->isdir && child->error == 0 && child->spare == 0);
    if (nodata) {
        // On the Error channel, not the fatal path: that would end the run
        // for the other assets too.
        say(1, "<12128>Attempt to create a backup with no data is unsuccessful.");
        fail_target(a, s, path, "Attempt to create a backup with no data is unsuccessful.");
        return;
    }
    if (child->error != 0) {
        // A target whose cycles failed is never committed as a good backup.
        say(1, "The backup of '%s' is unsuccessful.", path.c_str());
        fail_target(a, s, path, "The backup of the target is unsuccessful.");
        return;
    }
    bool cancelled = asset_cancelled(ctx, s);
    if (!RunStage::notbeyond(RunStage::RSTAGE_RUNNING) || cancelled) {
        seterror(this, 1, "");
        ctx->set_asset_backup_status(path, s, cancelled ? savesetinfo::CANCELED : savesetinfo::FAILURE);
        return;
    }
    ustring nofile;
    if (a != nullptr && w->subasset.empty() && ctx->kept_no_file(s, *a, nofile)) {
        say(1, "%s.", nofile.c_str());
        fail_target(a, s, path, nofile.c_str());
        return;
    }
    say(3, "Initiating metadata commit for '%s'.", path.c_str());
    if (!ctx->commit_asset(w)) {
        say(1, "Unable to commit the metadata for '%s'.", path.c_str());
        fail_target(a, s, path, "Unable to commit the metadata.");
        return;
    }
    if (!w->subasset.empty()) return;
    say(3, "Metadata committed successfully for '%s'.", path.c_str());
    // A stop taken during the commit still goes before the catalogue row:
    // without a row the clean-up removes the committed files as well.
    cancelled = asset_cancelled(ctx, s);
    if (!RunStage::notbeyond(RunStage::RSTAGE_RUNNING) || cancelled) {
        seterror(this, 1, "");
        ctx->set_asset_backup_status(path, s, cancelled ? savesetinfo::CANCELED : savesetinfo::FAILURE);
        return;
    }
    say(3, "Deleting snapshot for '%s'.", path.c_str());
    for (uint32_t step : {4u, 5u, 6u})
        a->publish_progress(ctx->jobstatus, "Cleaning the snapshot", step, true, 3, ustring(), ustring());
    ctx->set_asset_backup_status(path, s, savesetinfo::SUCCESS);
    ctx->cleanup_changelist_data(w);
    if (ctx->record_backup_in_catalogue(s)) {
        say(1, "Unable to insert '%s' into FWD-B.", a->assetname.c_str());
        a->status = savesetinfo::FAILURE;
    } else if (a->status == savesetinfo::SUCCESS) {
        a->complete = true;
    }
    publish_asset_statistics(ctx, s);
}

void nbackdir_manual_unc::fail_target(savesetinfo *a, const ustring &s, const ustring &path,
                                      const char *errstring)
{
    seterror(this, 1, "");
    ctx->set_asset_backup_status(path, s, savesetinfo::FAILURE);
    ctx->set_asset_error(*a, errstring);
}

bool nbackdir_manual_unc::start_hidden(cycle *child)
{
    backstats *run = ctx->getstats(0, ustring());
    debug::print("LOGSTATS files=%.0f folders=%.0f bytes=%.0f", run->filesprocessed.get(),
                 run->foldersprocessed.get(), run->bytesprocessed.get());
    int64_t size = 0;
    if (child != nullptr && flags != nullptr && flags->streamformat_in == 9 && flags->incremental)
        size = child->spare;
    bool catalogue = false;
    nbackroot *root = dynamic_cast<nbackroot *>(parent);
    workelem *w = new workelem(info, hidden_element->getpath(), hidden_element, filestatsref(),
                               info != nullptr ? info->asset : nullptr);
    w->use_container = 0;
    // The hidden directory goes into a container, as a normal run's
    // directories do: the root's, closed once the hidden directory has
    // reported (it then holds the backup's catalogue file), else this node's,
    // else a new one of the node's asset. Outside a container its entries
    // would have nowhere to go but a dedup server this system does not have.
    ucontainer::basep into;
    if (root != nullptr && root->info != nullptr && root->info->use_container && root->info->container) {
        into = root->info->container;
        finalize_after_hidden = true;
        catalogue = true;
    } else if (info != nullptr && info->use_container && info->container) {
        into = info->container;
    } else if (info != nullptr && info->use_container && ctx->asset(info->assetname) != nullptr &&
               ctx->init_backup_metadata(w)) {
        into = ctx->init_backup_containers(w);
        finalize_after_hidden = (bool)into;
    }
    if (!into) {
        say(1, "No container for the hidden directory of '%s': it is not written.", wpath(info).c_str());
        delete w;
        // Counted as a child that failed, so the node still completes.
        nforked++;
        ncollected++;
        seterror(this, 1, "");
        return false;
    }
    w->container = into;
    w->use_container = 1;
    hidden_container = into;
    if (trace8())
        debug::print("nbackdir_manual_unc::childdone calling backhidden nforked:%d ncollected:%d", nforked,
                     ncollected);
    nforked++;
    cycle *h = starthidden(this, w, hidden_index, size, catalogue);
    if (h == nullptr) {
        // No hidden directory after all: counted as collected, with the
        // node's error set, so the node still completes and fails.
        delete w;
        ncollected++;
        finalize_after_hidden = false;
        hidden_container.release();
        seterror(this, 1, "");
        return false;
    }
    hidden_cycle = h;
    h->onqueued();
    return true;
}
