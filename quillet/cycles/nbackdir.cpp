/*
 * Backs up one directory: it walks the listing in groups, starts child cycles for sub-folders and
 * for files that need one, settles unchanged files on the spot, and gathers hashes, sizes and
 * errors into the directory's elements. init runs once per queueing and leads through begin_group
 * into walk_entries; the end of a walk calls childdone with null, and children report through
 * childdone with themselves. A part is closed when nforked equals ncollected, after which the
 * cycle either queues itself for more or starts the consumer, whose report leads to finish and
 * notifyparent. cycle_lock guards the counters and walk state, elements_lock the slot vector. A
 * step that reports to the parent may end the cycle, so locks are released and the guard is
 * disarmed first.
 */
#include "quillet/cycles/nbackdir.h"

#include "liblocal/kp_funcname.h"
#include "quillet/base/debug.h"
#include "quillet/base/memman.h"
#include "quillet/base/output.h"
#include "quillet/base/runstage.h"
#include "quillet/base/xslots.h"
#include "quillet/cycles/backhidden.h"
#include "quillet/cycles/containerchunker.h"
#include "quillet/cycles/nbackdata.h"
#include "quillet/cycles/nbackfile.h"
#include "quillet/direlem/dirrec_views.h"
#include "quillet/direlem/hardlinktable.h"
#include "quillet/direlem/inodetable.h"
#include "quillet/fbb/context.h"
#include "quillet/fbb/savesetinfo.h"
#include "quillet/options/uapp.h"
#include "quillet/options/utar_flags_info.h"
#include "quillet/protocol/message.h"
#include "quillet/restore/backstate.h"
#include "quillet/run/cycleassets.h"
#include "quillet/run/multivolumeroot.h"
#include "quillet/run/walkasset.h"
#include "quillet/run/workelem.h"

#include <new>
#include <string.h>
#include <time.h>

// walk_entries compares this pointer with filecycle: with another function installed here, no file
// is settled inside the walk and each one goes through the installed function.
cycle *(*nbackdir::startfile)(nbackdir *, workelem *, int64_t) = nbackdir::filecycle;
cycle *(*nbackdir::startsecurity)(nbackdir *, workelem *) = nbackdir::securitycycle;
cycle *(*nbackdir::startconsumer)(nbackdir *) = nbackdir::consumercycle;
int (*nbackdir::longnamepolicy)(const utar_flags_info *) = nullptr;

cycle *nbackdir::filecycle(nbackdir *dir, workelem *info, int64_t index)
{
    try {
        return new nbackfile(dir, info, index, nullptr, -1, fileref());
    } catch (const std::bad_alloc &) {
        // On null the work element still belongs to the caller; start_file_cycle then deletes it
        // and counts the entry as collected with an error.
        return nullptr;
    }
}

cycle *nbackdir::securitycycle(nbackdir *dir, workelem *info)
{
    try {
        return new nbackdata(dir, info, nbackdata::dep_security);
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

cycle *nbackdir::consumercycle(nbackdir *dir)
{
    // Declared outside the try block so that the handler can free it when the consumer cannot be
    // allocated. If the work element itself failed, it is still null and the delete does nothing.
    workelem *w = nullptr;
    try {
        w = new workelem(dir->info, fileref(), dir->info->asset);
        return new backdataconsumer(dir, w, dir);
    } catch (const std::bad_alloc &) {
        delete w;
        return nullptr;
    }
}

walkasset *(*walkasset::find)(context *, const ustring &) = nullptr;

walkasset::~walkasset() = default;

// With no finder installed the result is null, and the directory then runs without an asset:
// nothing is counted, and no status or alert is set for one.
walkasset *walkasset::lookup(context *ctx, const ustring &assetname)
{
    return find != nullptr ? find(ctx, assetname) : nullptr;
}

namespace
{
bool trace8()
{
    return (debugslot(2) & 0x8) != 0;
}
bool trace18()
{
    return (debugslot(2) & 0x18) != 0;
}
output *out()
{
    return output::global();
}
const char *tf(bool b)
{
    return b ? "T" : "F";
}

// Seconds a file's change time must lie before the previous backup's start
// for that backup's capture of its attributes and ACLs to stand: the change
// time is kept in whole seconds and the kernel's clock runs a tick behind.
const int64_t security_margin = 2;

// The time before which the walk leaves files' attributes and ACLs unread
// (0: it reads them all): an incremental into containers, whose previous
// backup's start its checked record keeps, reuses that backup's capture for
// files that did not change.
int64_t security_bound(const workelem *info, bool use_container)
{
    // One unmet condition is enough for 0, which makes the walk read all attributes and ACLs. That
    // is slower but needs nothing from an earlier backup.
    const savesetinfo *a = info != nullptr ? info->asset : nullptr;
    if (!use_container || a == nullptr || a->level == 0 || !a->fileindex || a->prevbackupid.empty() ||
        !a->previouschecked || DIRELEM::ignoreacls)
        return 0;
    // A start of 1 or 2 gives 0 as well, so the subtraction below yields at least 1 and cannot be
    // mistaken for the "read everything" value.
    int64_t started = a->previouschecked->getstarted();
    // A start still to come is no time of this host's clock.
    if (started <= security_margin || started > (int64_t)time(nullptr)) return 0;
    // A backup started at 1000 gives 998: a file changed at 999 is still read again, although its
    // change time lies before the start.
    return started - security_margin;
}
} // namespace

void *nbackdir::operator new(size_t size)
{
    return memman::getspace(size, "nbackdir");
}
void nbackdir::operator delete(void *p, size_t size)
{
    memman::freespace(p, size, "nbackdir");
}

// Turns the configured group size into the entries listed at a time and the entries between
// flushes. 0 gives 50000 and 5000, 80 is raised to 100 and 50, 300 gives 300 and 50, 2000 gives
// 2000 and 200. The interval stays below the group size, and the two upper branches meet at 500,
// where a tenth is 50.
nbackdir::groupsizes nbackdir::sizesfor(int bigdirgroup)
{
    if (bigdirgroup <= 0) return {50000, 5000};
    if (bigdirgroup < 100) return {100, 50};
    if (bigdirgroup < 500) return {bigdirgroup, 50};
    return {bigdirgroup, bigdirgroup / 10};
}

// Adds one to the depth it is given. start_subfolder already passes its own depth plus one, so a
// folder inside a directory at depth 1 gets depth 3 and ordinal -3, while that parent queues
// itself again with -2.
nbackdir *create_nbackdir(cycle *parent, workelem *info, int64_t index, bool manual, bool systeminfo,
                          bool inherit_excluded, bool top_level, int depth, int reparse_depth,
                          bool skip_contents, cycle *starter, bool use_container, bool force_track,
                          inode_table *inodes, hardlink_path_table *hardlinks)
{
    if ((debugslot(2) & 0x10) != 0)
        debug::print("%s(\"%s\"): Creating dir with traverse_depth=%d", __func__,
                     info != nullptr ? info->path.image('/').c_str() : "", depth + 1);
    return new nbackdir(parent, info, index, manual, systeminfo, inherit_excluded, top_level, depth + 1,
                        reparse_depth, skip_contents, starter, use_container, force_track, inodes, hardlinks,
                        true);
}

// Sets up the directory's state and, unless it is manual, hands the cycle to a queue. Queueing
// comes last because another thread may run the directory from that moment on; whatever init
// relies on has to be set above it.
nbackdir::nbackdir(cycle *p, workelem *w, int64_t index, bool man, bool systeminfo, bool inherit_excluded,
                   bool top, int depth, int rdepth, bool skipc, cycle *starter, bool usecont,
                   bool force_track, inode_table *it, hardlink_path_table *hp, bool catalogue)
    : BackCycle(p, nullptr, w), walker(nullptr), walked(0), flush_at(0), more_dirgroups(false),
      flush_listing(false), maxentries(50000), flush_interval(5000), group_count(0), consumer(nullptr),
      security_child(nullptr), top_level(top), skip_contents(skipc), changed_track(false),
      traverse_depth(depth), reparse_depth(rdepth), total(0), use_container(usecont),
      no_container_records(false), manual(man), inodes(it), hardlink_paths(hp), catalogue_on_close(catalogue),
      incomplete(false), asset(nullptr), laststarter(nullptr)
{
    excluded = inherit_excluded ? 1 : 0;
    isdir = 1;
    elements.reserve(100);
    offset = index;
    if (info == nullptr) {
        debug::print("%s ---------------------> INFO is NULL <------------------------", KP_FUNC);
        if (output *o = out()) o->print(0, "NULL workelem (info)");
        return;
    }
    asset = walkasset::lookup(ctx, info->assetname);
    nbackdir *pdir = dynamic_cast<nbackdir *>(parent);
    // The topmost directory takes its own path as the target path, and those below copy their
    // parent's. The hidden directory's entry is therefore placed below the target's root and not
    // below the folder at hand.
    if (traverse_depth < 2 || pdir == nullptr)
        target_path = info->path;
    else
        target_path = pdir->target_path;
    if (target_path.elemindex(7) < 0 && !target_path.hastrailingsep()) target_path.settrailingsep(true);
    if (trace8())
        debug::print("%s (this:%p) (parent:%p %s) info->path='%s' de.path='%s' top-level=%d "
                     "manual=%d track=%d use_container:%d starter:%p",
                     KP_FUNC, (void *)this, (void *)parent, pdir != nullptr ? "nbackdir" : "cycle",
                     info->path.image('/').c_str(),
                     info->direlemp.get() != nullptr ? info->direlemp->getpath().image('/').c_str() : "",
                     (int)top_level, (int)manual, track, (int)use_container, (void *)starter);
    if (flags != nullptr && flags->chunkersize == 0 && info->direlemp.get() != nullptr) {
        // An asset in single-container mode (1) keeps the path record.
        cycleassets *r = cycleassets::of(ctx);
        // The path record is dropped when there is no asset entry at all, too; just an entry in
        // mode 1 keeps it.
        cycleasset *a = r != nullptr ? r->get(info->assetname) : nullptr;
        if (a == nullptr || a->mode != 1) info->direlemp->removepath51();
    }
    // A link at depth 1 is resolved here and starts the count of nested links at 0. A deeper link
    // counts one more than the value handed in, so 1 becomes 2, while a plain folder keeps the
    // value unchanged.
    if (info->direlemp.get() != nullptr && info->direlemp->islink()) {
        if (traverse_depth == 1) {
            HandleReparsePoint(*info->direlemp, info->path, true);
            reparse_depth = 0;
        } else if (traverse_depth >= 2) {
            reparse_depth = rdepth + 1;
        } else {
            reparse_depth = 0;
        }
    }
    if (systeminfo) {
        // The hidden metadata directory is listed first; its own cycle fills it.
        do_direlem(upath(target_path, ustring(".system_info")), 48, 1, true, false, &hidden_element);
        // Moves the walk past the slot of the hidden entry: the first entry of the listing goes to
        // slot 1, and slot 0 is not overwritten by take_entry.
        walked++;
    }
    if (ctx != nullptr) __atomic_add_fetch(&ctx->opendirs, 1, __ATOMIC_SEQ_CST);
    // A manual directory is not queued here, so its creator has to drive it.
    if (manual) return;
    no_container_records = top_level && !use_container;
    int64_t ordinal = -(int64_t)traverse_depth;
    // Change-journal backups keep their directories on the parent's track
    // unless told otherwise.
    bool maymove = flags == nullptr || flags->pluginid.variant() != 49 || force_track;
    // A plugin variant other than 49, or the force flag, is needed before the track question is
    // even asked. start_subfolder passes its own changed_track as that flag, so folders below a
    // moved directory may move too.
    if (maymove && isNewStreamThreadOK(track, info->path.image('/'))) {
        debug::print("%s '%s' changing track (parent:%p) (this:%p)", KP_FUNC, info->path.image('/').c_str(),
                     (void *)parent, (void *)this);
        post_response(nocycle, message(), 0);
        // The path's thread may run (and end) the directory at once: the
        // destructor reads changed_track under the same lock.
        std::lock_guard<std::recursive_mutex> handing(cycle_lock);
        changed_track =
            rootinfo->enqueueOnNewThreadRC(info->path, context::K_DIR, this, ordinal, starter) == 1;
    } else if (starter != nullptr) {
        // start_subfolder gives a starter just when containers are in use. The directory is then
        // linked behind the sibling started before it instead of being queued on its own, which
        // keeps the order of writing into the shared container.
        starter->setnext(context::K_DIR, this, ordinal);
    } else {
        add_insert(context::K_DIR, this, ordinal);
    }
}

// Counts the folder as completed, ends the path's thread if the directory had moved to one, and
// frees what the cycle owns. The trace and the container's closing read info, so info is deleted
// after them.
nbackdir::~nbackdir()
{
    if (ctx != nullptr) __atomic_sub_fetch(&ctx->opendirs, 1, __ATOMIC_SEQ_CST);
    if (info != nullptr) {
        if (walkasset *a = walkasset::lookup(ctx, info->assetname)) a->completeddirs++;
        // The folders of the tree, for the answer (those on the way to its root have cycles of their own).
        if (ctx != nullptr) ctx->getstats(0, info->assetname)->foldersprocessed.add(1.0);
    }
    if ((debugslot(2) & 0x18) != 0)
        debug::print("%s internal=%d, top_lev=%d (parent=%p) (this=%p) %s", KP_FUNC,
                     info != nullptr && info->direlemp.get() != nullptr ? (int)info->direlemp->isinternal()
                                                                        : 0,
                     (int)top_level, (void *)parent, (void *)this,
                     info != nullptr ? info->path.image('/').c_str() : "");
    bool moved;
    {
        // The block ends before the rest of the destructor, so the mutex is not held while the
        // members, itself among them, are destroyed.
        std::lock_guard<std::recursive_mutex> g(cycle_lock);
        moved = changed_track;
    }
    if (moved) {
        debug::print("%s() stopping thread %d for path '%s'", KP_FUNC, track,
                     info != nullptr ? info->path.image('/').c_str() : "");
        // The path's thread ends with the done element of its last directory.
        if (rootinfo != nullptr) rootinfo->add(context::K_DONE, nullptr, track, error);
        // The container this directory's own thread wrote into is closed
        // with it (no catalogue: the root writes that).
        if (use_container && info != nullptr && info->container) {
            cycleassets *r = cycleassets::of(ctx);
            if (r != nullptr) r->finalizeucontainer(info->container, false);
        }
    }
    if (info != nullptr) {
        if (info->keep) {
            debug::print("%s NOT deleting info %p", KP_FUNC, (void *)info);
        } else {
            debug::print("%s deleting info %p", KP_FUNC, (void *)info);
            delete info;
        }
        info = nullptr;
    }
    // notifyparent has already deleted the walker and set it to null when the directory reported
    // in the normal way; this covers a cycle destroyed without that report.
    delete walker;
    delete rollover;
}

void nbackdir::response(const message &)
{
    debug::print("%s", KP_FUNC);
}

// The returned index is the slot number by which a child's result finds its element again: a child
// carries it as its offset, and take_child looks it up.
int nbackdir::add_element(const DIRELEMp &element)
{
    std::lock_guard<std::mutex> g(elements_lock);
    elements.push_back(element);
    return (int)elements.size() - 1;
}

// A forked child adds nothing to total yet, since take_child adds its size when it reports. An
// element without a cycle will never report, so its size is added now. Doing both would count the
// size twice.
int nbackdir::add_child_element(const DIRELEMp &element, bool forked)
{
    int i = add_element(element);
    if (forked)
        nforked++;
    else if (element.get() != nullptr)
        total += element->file_size();
    return i;
}

// Drops the listing and the walker and then reports to the parent. The base class call has to stay
// last, because the cycle may no longer exist when it returns.
void nbackdir::notifyparent()
{
    if (trace8())
        debug::print("%s (this:%p) dir completed. path='%s' excluded:%d included:%d  (parent:%p)", KP_FUNC,
                     (void *)this, info != nullptr ? info->path.image('/').c_str() : "", (int)excluded,
                     included, (void *)parent);
    // Adds one to the parent however many entries were included below, which is enough to carry
    // the fact upward level by level. childdone needs it: an excluded folder is hidden just when
    // nothing inside it was included.
    if (included > 0 && parent != nullptr) parent->included++;
    {
        std::lock_guard<std::mutex> g(elements_lock);
        elements.clear();
    }
    delete walker;
    walker = nullptr;
    BackCycle::notifyparent();
}

// Queues the directory again with an ordinal one lower than the constructor used, for example -4
// after -3 at depth 3. init sees the walker still set and continues the walk instead of opening
// the folder anew.
void nbackdir::requeue()
{
    add_insert(context::K_DIR, this, -(int64_t)traverse_depth - 1);
}

// Sets the error and reports now if asked to or if no child is outstanding. Otherwise it returns
// false and the last child's childdone reports instead; reporting earlier would let children come
// back to a cycle that has ended.
bool nbackdir::stopwalk(bool notify_always)
{
    seterror(this, 1, "");
    if (notify_always || ncollected == nforked) {
        notifyparent();
        return true;
    }
    return false;
}

// ---- the walk ----

// A directory follows the asset's current container when the asset rolled
// over to a new one. An asset of sub-assets never rolls over: each sub-asset
// writes into a container of its own on its own parallel path, and following
// the asset's (the first sub-asset's) would put two paths into one container.
bool nbackdir::follows_asset_container() const
{
    return asset != nullptr && !asset->hassubassets && asset->container.get() != nullptr &&
           asset->container.get() != info->container.get();
}

// Gives the directory its container before the first group is listed. Once group_count is above 0
// it leaves early, so a directory is not split between groups by its own chunker. On false the
// parent has already been told and the caller must return without touching the cycle.
bool nbackdir::check_container_rollover()
{
    if (follows_asset_container()) info->container = asset->container;
    if (traverse_depth < 2 || more_dirgroups || group_count > 0) return true;
    // With sub-assets or a change list this directory makes no new container of its own.
    if (asset == nullptr || asset->hassubassets || asset->changelist) return true;
    if (rollover == nullptr) rollover = new ContainerChunker(ctx, info, this);
    if (rollover->createChunk()) return true;
    ustring p = info->path.image('/');
    if (output *o = out()) o->print(1, "Unable to open the new container for backup of '%s'.", p.c_str());
    seterror(this, 1, "");
    asset->set_backup_status(0, info->path);
    asset->erroralert("Unable to open a new container.");
    notifyparent();
    return false;
}

// Opens the folder and lists its first group. True means there is a group to walk; false leaves
// the cycle unreported and lets openfailed decide between skipping and failing. The walker is set
// in both cases, so init will not open the folder a second time.
bool nbackdir::initialize_dir(int &error_out)
{
    std::lock_guard<std::recursive_mutex> g(cycle_lock);
    ustring p = info->path.image('/');
    error_out = 0;
    if (trace18())
        debug::print("%s (this:%p) (parent:%p) fs path:'%s'", KP_FUNC, (void *)this, (void *)parent,
                     p.c_str());
    bool ok = false;
    bool cont = flags != nullptr && flags->continue_On_Access_Denied;
    if (ctx != nullptr) ctx->set_current_path(info->path, true);
    // The element's location has to name the container that this directory will be written into,
    // which may have been replaced just before by check_container_rollover.
    if (info->direlemp.get() != nullptr && info->container.get() != nullptr) {
        ::location loc = info->direlemp->location();
        loc.containerid = info->container->getcontainerid();
        info->direlemp->set_location(loc, false);
    }
    groupsizes gs = sizesfor(flags != nullptr ? flags->bigdirgroup : 0);
    maxentries = gs.maxentries;
    flush_interval = gs.flush_interval;
    backstate *state = ctx != nullptr ? ctx->runstate : nullptr;
    walker = new dirwalkgroup(maxentries, info->path, state != nullptr ? &state->fsinfo : nullptr, true,
                              state, ctx, info, security_bound(info, use_container));
    ustring etext = walker->getwalker()->errortext();
    error_out = walker->getwalker()->errorcode();
    ustring name = info->path.stripdir();
    int policy = longnamepolicy != nullptr ? longnamepolicy(flags) : 0;
    if (policy != 0 && name.length() > NAME_LIMIT) {
        // A name over the limit is a matter of policy and not a failed open. With the code
        // cleared, openfailed does not treat it as a target folder that could not be opened.
        error_out = 0;
        if (policy == 2) {
            if (output *o = out())
                o->print(1,
                         "Failing backup on account of name length exceeding '%d' bytes for element '%s' "
                         "bytelength '%d'.",
                         NAME_LIMIT, p.c_str(), name.length());
        } else {
            debug::print("Skipping the folder '%s' from backup as its name length exceeds '%d' bytes; "
                         "bytelength '%d'.",
                         p.c_str(), NAME_LIMIT, name.length());
        }
    } else if (!skip_contents && !etext.empty()) {
        if (output *o = out()) {
            if (info->direlemp.get() != nullptr && info->direlemp->islink())
                o->print(cont ? 2 : 1,
                         "Unable to open target directory of reparse point '%s': link may be broken.",
                         p.c_str());
            else
                // Its contents are not in the backup: an error of the run
                // ("completed with errors") even when the walk goes on.
                o->print(1, "<5244>Unable to open directory \"%s\" (%s).", p.c_str(), etext.c_str());
        }
        if (ctx != nullptr) ctx->getstats(0, info->assetname)->filesfailed.add(1.0);
    } else {
        if (output *o = out()) o->printlevel(5, 4, "%s/", p.c_str());
        more_dirgroups = walker->getnextgroup();
        // Read again after the group was fetched: the folder may have opened well and the listing
        // broken off afterwards, which the first look at the error text could not show.
        etext = walker->getwalker()->errortext();
        error_out = walker->getwalker()->errorcode();
        if (skip_contents || etext.empty()) {
            // The first flush mark: with an interval of 5000, the walk stops for a flush once it
            // has taken an entry at index 5000 or above.
            flush_at = flush_interval;
            group_count++;
            if ((debugslot(2) & 0x8) != 0 || (debugslot(2) & 0x100000) != 0)
                debug::print("%s (this:%p) dirgroup maxentries=%d, got dirgroup (%zd elements), more=%d",
                             KP_FUNC, (void *)this, maxentries, walker->size(), (int)more_dirgroups);
            ok = true;
        } else {
            // The listing stopped on a read error: what was read is kept,
            // but the directory is known to be incomplete.
            incomplete = true;
            if (output *o = out())
                o->print(1, "<5244>Unable to open directory \"%s\" (%s).", p.c_str(), etext.c_str());
            if (ctx != nullptr) ctx->getstats(0, info->assetname)->filesfailed.add(1.0);
            if (!cont) seterror(this, 1, "");
        }
    }
    // Nothing of the listing is written: the header goes in now, or is held.
    if (use_container) open_records(ok);
    // A directory that could not be listed still carries a defined hash when it is closed or
    // reported.
    if (!ok) hash = hashcode::emptyhash();
    return ok;
}

// Decides what a failed initialize_dir means. True lets init go on, so the skipped folder is
// closed like any other. False means that the error is set and the parent told, after which the
// cycle must not be touched.
bool nbackdir::openfailed(int err)
{
    DIRELEM *de = info->direlemp.get();
    if (de != nullptr) de->set_nominalsize(total);
    ustring p = info->path.image('/');
    ustring name = info->path.stripdir();
    int policy = longnamepolicy != nullptr ? longnamepolicy(flags) : 0;
    // A NAS share that no longer answers is no denied directory: what is
    // left of the share would be missing from a backup counted complete.
    bool lost = walker != nullptr && walker->getwalker() != nullptr && walker->getwalker()->sourcelost();
    // The server's answer, to stand in the error line and the asset's error.
    std::string cause = lost ? walker->getwalker()->lostcause().c_str() : "";
    // The message adds its own full stop, so line ends, dots and blanks are cut from the end:
    // "timed out.\n" becomes "timed out". A text made up of nothing else ends up empty and is
    // replaced below.
    while (!cause.empty() && (cause.back() == '\n' || cause.back() == '.' || cause.back() == ' '))
        cause.pop_back();
    if (cause.empty()) cause = "no answer";
    // A target's own folder that did not open is never skipped: that would
    // leave an empty backup counted successful. (The root's pathless holder
    // of the hidden directory opens nothing of the user's; a long name that
    // the policy skips is no failed open.)
    bool top = err != 0 && traverse_depth < 2 && !manual && !info->path.isempty();
    // The option alone does not allow skipping: a lost share and a target's own folder override
    // it, and the branch below then fails the directory.
    bool cont = flags != nullptr && flags->continue_On_Access_Denied && !lost && !top;
    bool longname = policy == 2 && name.length() > NAME_LIMIT;
    if (incomplete && asset != nullptr) asset->incompletedirs++;
    if (!cont || longname) {
        seterror(this, 1, "");
        if (lost)
            if (output *o = out())
                o->print(1, "The NAS share does not answer: the backup of '%s' is unsuccessful. Cause: %s.",
                         asset != nullptr ? asset->assetname.c_str() : p.c_str(), cause.c_str());
        if (asset != nullptr) {
            asset->set_backup_status(0, info->path);
            if (lost && !longname)
                asset->erroralertmessage(ustring::sprintf(
                    "Unable to backup the directory as the NAS share does not answer. Cause: %s.",
                    cause.c_str()));
            else
                asset->erroralert(
                    longname
                        ? "Failing the backup as a folder with name length more than 255 bytes encountered."
                        : "Unable to backup the directory due to permission or locked state.");
        }
        notifyparent();
        return false;
    }
    backstate *state = ctx != nullptr ? ctx->runstate : nullptr;
    if ((state != nullptr && state->snaptype == 7) || strstr(p.c_str(), "\\?\\GLOBALROOT") != nullptr ||
        strstr(p.c_str(), "HarddiskVolumeShadowCopy") != nullptr) {
        if (output *o = out()) o->print(3, "VSS Snapshot error detected.");
        // For these snapshot paths error 2 ends the directory even though skipping is allowed.
        // Other errors fall through and skip the folder.
        if (err == 2) {
            seterror(this, 1, "");
            if (asset != nullptr) {
                asset->set_backup_status(0, info->path);
                asset->erroralert("Unable to backup the asset as snapshot does not exists.");
            }
            notifyparent();
            return false;
        }
    }
    if (output *o = out()) o->print(3, "Unable to process: %s , skipping this directory.", p.c_str());
    if (de != nullptr) {
        // The skipped folder keeps its error code in its own element, so the cause can still be
        // read there.
        de->add_attrkind((uint32_t)err, 2);
        de->set_dont_stat();
    }
    if (asset != nullptr) {
        asset->skipfolders++;
        // start_subfolder counted this folder when it was started, so it moves from the processed
        // count to the skipped one. The test keeps the count from going below zero for a folder
        // that was not counted that way.
        if (asset->folders > 0) asset->folders--;
    }
    return true;
}

// Checks for a listing that broke off in a later group; the first group is judged in
// initialize_dir. The entries already read are still walked either way. What differs is whether
// the folder is just counted as skipped or the backup is marked as failed.
void nbackdir::listingcut()
{
    treewalk *w = walker->getwalker();
    if (w->errortext().empty()) return;
    incomplete = true;
    ustring p = info->path.image('/');
    // A share that has gone away overrides the option to continue, as it does in openfailed.
    bool cont = flags != nullptr && flags->continue_On_Access_Denied && !w->sourcelost();
    if (output *o = out())
        o->print(cont ? 2 : 1, "Listing of directory \"%s\" is incomplete (%s).", p.c_str(),
                 w->errortext().c_str());
    if (asset != nullptr) {
        asset->incompletedirs++;
        if (cont)
            asset->skipfolders++;
        else
            asset->set_backup_status(0, info->path);
    }
    if (!cont) seterror(this, 1, "");
}

// A header still held when something is thrown out of a walk goes in first,
// with what was settled behind it, as it would have before.
struct nbackdir::heldguard {
    nbackdir *dir;
    // A reference to the walk's own flag, so that a change release_held makes while the guard runs
    // and one made during the walk land in the same variable.
    bool &started;
    // Cleared before anything that may end or hand on this cycle (its
    // last child's report, a requeue): the cycle may be gone after it.
    ~heldguard()
    {
        // A null dir means the guard was disarmed. Without that test it would read a cycle which
        // its last report may already have destroyed.
        if (dir == nullptr || !dir->header_held) return;
        try {
            dir->release_held(started);
        } catch (...) { // a destructor must not throw; the failure is the folder's error
            cycle::seterror(dir, 1, "");
        }
    }
};

// Runs while no listing is open, so no entry has been walked and a failure is reported at once
// instead of waiting for children. On false the caller must return immediately.
bool nbackdir::prepare_asset(const ustring &p, const char *fn)
{
    if (asset != nullptr && !asset->active) {
        debug::print("%s() Backup is canceled for '%s' as one of the sub-assets is unsuccessful.", fn,
                     p.c_str());
        stopwalk(true);
        return false;
    }
    if (asset != nullptr) {
        // Remembered before prepare, because the progress text is published just by the call in
        // which the container first appears.
        bool had = info->container.get() != nullptr;
        // With containers in use, a prepare that succeeds but leaves no container counts as a
        // failure, since there would be nothing to write into.
        if (!asset->prepare(info) || (use_container && info->container.get() == nullptr)) {
            stopwalk(true);
            return false;
        }
        if (!had && info->container.get() != nullptr)
            asset->publish_progress(4,
                                    ustring::sprintf("Moving the data of asset %s to Deridodadu Ravuzir",
                                                     info->assetname.c_str()),
                                    ustring());
    }
    return true;
}

bool nbackdir::walk_may_go_on(const ustring &p, const char *fn)
{
    if (trace8())
        debug::print("%s: (this:%p), dirgroup (%zu elements), maxentries=%d, more_dirgroups=%c, "
                     "collect_done=%c, group_count=%d, flush_listing=%c",
                     fn, (void *)this, walker->size(), maxentries, more_dirgroups ? 'T' : 'F',
                     dirmark ? 'T' : 'F', group_count, flush_listing ? 'T' : 'F');
    if (asset != nullptr && !asset->active) {
        debug::print("%s() Backup canceled for '%s' as one of the sub-assets is unsuccessful.", fn,
                     p.c_str());
        // This check also runs on a directory that was queued again, whose earlier children may
        // still be out. stopwalk then leaves the report to the last of them.
        stopwalk(false);
        return false;
    }
    return true;
}

// Prepares the slots for the coming walk. dirmark says that the previous group is fully collected,
// so its elements can be dropped and the next group fetched. Without dirmark the call continues a
// group, and walked must keep its value.
void nbackdir::begin_group(const ustring &p, const char *fn)
{
    if (security_child == nullptr && info->direlemp.get() != nullptr && backupsecurity(*info->direlemp) &&
        trace8())
        debug::print("%s: security data of \"%s\" is backed up.", fn, p.c_str());
    if (dirmark) {
        {
            std::lock_guard<std::mutex> g(elements_lock);
            elements.clear();
        }
        more_dirgroups = walker->getnextgroup();
        group_count++;
        debug::print("%s: BIGDIR got next dirgroup (%zd elements), maxentries=%d, more=%d", fn,
                     walker->size(), maxentries, (int)more_dirgroups);
        // Slot numbers start again at 0 for the new group. nforked and ncollected are not reset:
        // they are equal here, and it is their equality that is tested.
        forksdone = 0;
        dirmark = 0;
        walked = 0;
        flush_at = flush_interval;
        // Has to follow getnextgroup, whose read error it looks for.
        listingcut();
    }
    // Only the start of a group announces it, not a call that continues one.
    if (walked == 0 && !flush_listing && more_dirgroups)
        if (output *o = out())
            o->printlevel(3, 3, "<12490>Processing large directory \"%s\" (group %d, %d >= %d entries)",
                          p.c_str(), group_count, (int)walker->size(), maxentries);
    flush_listing = false;
    // The cycle remembered from an earlier call may have ended by now. The first sub-folder of
    // this call is therefore queued by itself, and later ones are linked behind it.
    laststarter = nullptr;
}

// Asked before each entry, so a cancelled run or a failed sub-asset stops even a very large
// directory after the entry in hand. The asset's own cancel flag decides which status is recorded.
bool nbackdir::walk_cancelled(const ustring &p, const char *fn)
{
    if (!RunStage::notbeyond(RunStage::RSTAGE_RUNNING)) {
        if (asset != nullptr) asset->set_backup_status(asset->cancel ? 3 : 0, info->path);
        return true;
    }
    if (asset != nullptr && !asset->active) {
        debug::print("%s() Backup canceled for '%s' as one of the sub-assets is unsuccessful.", fn,
                     p.c_str());
        return true;
    }
    return false;
}

// Stores the entry in slot walked, decides whether it is backed up and starts or settles it.
// entry_taken means nforked has grown by one, entry_passed that nothing will report for it, and
// entry_failed that the walk has to stop.
nbackdir::entrytaken nbackdir::take_entry(DIRELEMp &e, bool settling, bool &started)
{
    {
        std::lock_guard<std::mutex> g(elements_lock);
        // The vector may already be longer, as after a flush, or exactly as long as the index.
        // With 4 elements and walked at 4 it grows to 5.
        if (elements.size() <= (size_t)walked) elements.resize(walked + 1);
        elements[walked] = e;
    }
    entrydecision d;
    if (!e->isdotname()) d = evaluate_entry(e, e->getpath());
    if (!d.send) {
        std::lock_guard<std::mutex> g(elements_lock);
        // The slot is emptied but not removed, so the indexes of later entries still match the
        // offsets their children carry. take_child passes over an empty slot.
        elements[walked] = DIRELEMp();
        return entry_passed;
    }
    workelem *w = nullptr;
    try {
        w = new workelem(info, e->getpath(), e, info->asset);
    } catch (const std::bad_alloc &) {
        seterror(this, 1, "nbackdir::init Out of Memory");
        uapp::cancel(157);
        return entry_failed;
    }
    // An entry that is itself a backup target is not dropped by the test below merely for having
    // no data.
    bool target =
        ctx != nullptr && ctx->runstate != nullptr && ctx->runstate->roots.exact(e->getpath(), e->isdir());
    // With containers a device or FIFO is an entry of its own, without
    // data, or nothing of it (its number, its kind) would be kept.
    bool entry_without_data = e->is_special_nonlink() && info->use_container;
    // A FIFO going into a container passes this test and becomes an entry of its own. Without a
    // container it ends here with the null hash, keeps its slot and is counted as processed, with
    // no cycle started.
    if (!entry_without_data && (e->is_special_nonlink() || (!e->isdir() && e->nodata() && !target))) {
        e->sethash(hashcode::nullhash());
        if (asset != nullptr) asset->processedfiles++;
        delete w;
        return entry_passed;
    }
    if (e->isdir())
        start_subfolder(w, d, started);
    else
        take_file(e, w, settling, started);
    return entry_taken;
}

// Starts the cycle for a sub-folder. The held header and the copies of settled files are written
// first, because the child may write into the same container and its data would otherwise come
// before theirs.
void nbackdir::start_subfolder(workelem *w, const entrydecision &d, bool &started)
{
    release_held(started);
    flush_settled();
    w->isdir = 1;
    // A sub-folder is opened inside this one, never again by its whole path.
    opened_here(w);
    // Counted before the child exists, so the two counts differ until its report comes in and the
    // directory cannot be closed without it.
    nforked++;
    if (asset != nullptr) asset->folders++;
    nbackdir *child =
        create_nbackdir(this, w, walked, false, false, d.inherit_excluded, false, traverse_depth + 1,
                        reparse_depth, d.skip_contents, use_container ? laststarter : nullptr,
                        info->use_container, changed_track, inodes, hardlink_paths);
    // The next sub-folder found in this call is linked behind this one.
    if (use_container) laststarter = child;
    // From here on files in this call get cycles of their own: settling one now would write its
    // copy ahead of the child's data.
    started = true;
}

// Takes a file along one of three roads: made ready and kept behind a held header, settled
// directly, or given a cycle. A null w after the first part stands for a held file, and settle_no
// sends the file to a cycle.
void nbackdir::take_file(DIRELEMp &e, workelem *w, bool settling, bool &started)
{
    nforked++;
    if (asset != nullptr) asset->files++;
    // An unchanged file is settled here, without a cycle of its own,
    // while no cycle started in this call is still to write before it.
    nbackfile::settled s = nbackfile::settle_no;
    if (settling && !started && header_held) {
        // Behind a held header the entry is only made ready; its copy
        // waits for the folder's end or the first step that writes.
        nbackfile::readiness r;
        s = nbackfile::settle_ready(ctx, flags, w, r);
        // Just a file that is ready and has not rolled is kept back. Otherwise the header must go
        // out now, and the entry is copied or given a cycle right away.
        if (s == nbackfile::settle_done && !r.rolled) {
            // Its file cycle's work element is made again if it is needed.
            held->push_back(heldentry{walked, e, std::move(r.prev)});
            delete w;
            w = nullptr;
        } else {
            release_held(started);
            // started is tested again because release_held can set it. If it did, a cycle is still
            // to write, and this file has to take its turn behind it.
            if (s == nbackfile::settle_done)
                s = started ? nbackfile::settle_no : nbackfile::settle_copy(ctx, w, r);
        }
    } else if (settling && !started) {
        s = nbackfile::settle_unchanged(ctx, flags, w);
    }
    if (w == nullptr) {
        // Held.
    } else if (s != nbackfile::settle_no) {
        settled_entry(walked, e.get(), s);
        // Kept so that flush_settled knows which container holds copies still to be written out.
        // It must be read before w is deleted in the next step.
        settled_in = w->container;
        delete w;
    } else {
        release_held(started);
        // What was settled before it is written first.
        flush_settled();
        started = true;
        start_file_cycle(walked, w);
    }
}

// Uses the asset's totals, so the count runs across its directories. A sum of 499 is silent and
// 500 publishes; zero is ruled out because it would pass the remainder test as well.
void nbackdir::publish_walk_progress()
{
    if (asset == nullptr) return;
    int64_t n = asset->files + asset->folders;
    if (n > 0 && n % 500 == 0) {
        ustring counts = ustring::sprintf("%.0f,%d", (double)asset->files, (int)asset->folders);
        ustring text = ustring::sprintf("%s files, folders processed for asset %s", counts.c_str(),
                                        info->assetname.c_str());
        ustring desc = ustring::sprintf("Processing files, folders for asset %s", info->assetname.c_str());
        if (output *o = out()) o->printlevel(3, 3, "Number of files, folders processed = %s", counts.c_str());
        asset->publish_progress(5, text, desc);
    }
}

void nbackdir::requeue_walk(heldguard &guard, bool &started, const char *fn)
{
    release_held(started);
    flush_settled();
    guard.dir = nullptr;
    requeue();
    if (trace18()) debug::print("%s(%p): Requeueing self after %d elements", fn, (void *)this, nforked);
    // The entry at this index has been taken, so the next call has to begin at the following slot.
    // The caller still holds cycle_lock, which init takes before it uses the index.
    walked++;
}

// Closes the part of the group walked so far while the listing goes on. flush_listing tells
// childdone that the entries are not finished, so neither forksdone nor dirmark is set and the
// next init continues in the same group.
void nbackdir::flush_walk(std::unique_lock<std::recursive_mutex> &lk, heldguard &guard, bool &started,
                          const char *fn)
{
    if (trace18())
        debug::print("%s(%p): Flushing direlems at %d elements with nforked=%d ncollected=%d", fn,
                     (void *)this, walked, nforked, ncollected);
    release_held(started);
    flush_settled();
    flush_listing = true;
    walked++;
    // Counted from the next index: a flush at entry 5000 with an interval of 5000 sets walked to
    // 5001 and the next mark to 10001.
    flush_at = walked + flush_interval;
    // With no child outstanding nobody else would call childdone, and the directory would stay
    // where it is. Otherwise the last child's report closes this part.
    if (ncollected == nforked) {
        lk.unlock();
        guard.dir = nullptr;
        childdone(nullptr);
    }
}

// Writes what was held and settled even though the run is cancelled, then sets the error. The lock
// is released first, because stopwalk may report and so end the cycle that owns the mutex.
void nbackdir::leave_cancelled_walk(std::unique_lock<std::recursive_mutex> &lk, heldguard &guard,
                                    bool &started)
{
    release_held(started);
    flush_settled();
    lk.unlock();
    // Children still out report later; the last one finishes this cycle.
    guard.dir = nullptr;
    stopwalk(false);
}

// The listing of this group is used up. The null child tells childdone that no more entries will
// be forked, and it closes the group at once if all children have already reported.
void nbackdir::end_walk(std::unique_lock<std::recursive_mutex> &lk, heldguard &guard, bool &started)
{
    finish_held(started);
    flush_settled();
    lk.unlock();
    guard.dir = nullptr;
    childdone(nullptr);
}

void nbackdir::walk_entries(std::unique_lock<std::recursive_mutex> &lk, const ustring &p, const char *fn)
{
    int percall = 0;
    // Without containers the directory gives up its turn after REQUEUE_AFTER taken entries, so
    // that queued cycles can run in between. Entries that were passed over do not count toward the
    // limit.
    bool limit = !use_container && (debugslot(21) & 0x2) == 0;
    // Entries are settled in this call only on the real file cycles' road,
    // into the container, with nothing kept beside it per entry.
    bool settling = startfile == filecycle && use_container && info->use_container && !manual &&
                    !journaled() && (debugslot(5) & 0x8000) == 0;
    // A cycle still out (one started in this call, or the security data's)
    // writes before what follows it.
    bool started = nforked != ncollected;
    // Declared after started, so it is destroyed first and its reference is still valid when it
    // writes the held header.
    heldguard guard{this, started};
    DIRELEMp e;
    while (walker->next(e)) {
        if (walk_cancelled(p, fn)) {
            leave_cancelled_walk(lk, guard, started);
            return;
        }
        entrytaken taken = take_entry(e, settling, started);
        // Leaves the loop for end_walk, not the function: children already started must still be
        // collected before the directory can report.
        if (taken == entry_failed) break;
        if (taken == entry_passed) {
            walked++;
            continue;
        }
        publish_walk_progress();
        if (limit && ++percall >= REQUEUE_AFTER) {
            requeue_walk(guard, started, fn);
            return;
        }
        // Tested with >= since entries that were passed over advance walked without reaching this
        // line, so the index can step past the mark.
        if (walked >= flush_at) {
            flush_walk(lk, guard, started, fn);
            return;
        }
        walked++;
    }
    end_walk(lk, guard, started);
}

// Runs for the first call and again after each requeue; a null walker marks the first. Where a
// helper returns false it has already reported or left the report to the last child, so the
// function returns without touching the cycle again.
void nbackdir::init()
{
    if (info == nullptr) return;
    ustring p = info->path.image('/');
    if (trace8()) debug::print("%s (this:%p) path='%s'", KP_FUNC, (void *)this, p.c_str());
    asset = walkasset::lookup(ctx, info->assetname);
    if (walker == nullptr && !prepare_asset(p, KP_FUNC)) return;
    if (!check_container_rollover()) return;
    if (walker == nullptr) {
        int err = 0;
        // openfailed returning true means a skipped folder: the walk below goes on with the walker
        // as it is, so the folder is still closed and reported.
        if (!initialize_dir(err) && !openfailed(err)) return;
    }
    if (!walk_may_go_on(p, KP_FUNC)) return;
    // Taken before the walk state is changed, so a child reporting from another thread waits in
    // childdone until the walk gives up the lock.
    std::unique_lock<std::recursive_mutex> lk(cycle_lock);
    begin_group(p, KP_FUNC);
    walk_entries(lk, p, KP_FUNC);
}

// Feeds a file settled in the walk through the same take_child as a finished cycle, then counts it
// as collected. childdone is not called: the walk is still running, and its end makes the test for
// completion.
void nbackdir::settled_entry(int index, const DIRELEM *e, int s)
{
    bool failed = s == nbackfile::settle_failed;
    if (failed) seterror(this, 1, "");
    // A failed file adds no bytes and passes error 1, which together with the null hash makes
    // take_child mark it internal.
    take_child(index, hashcode::nullhash(), failed ? 1 : 0, false, false,
               failed || e == nullptr ? 0 : (int64_t)e->file_size(), e);
    // The file cycle would have handed its hash on (a file's work element hands it on).
    hash = hashcode::nullhash();
    ncollected++;
}

// Records how the child's data are to be opened: by name inside the folder the walk holds open, or
// else by a path relative to the tree's root. Without a listing or an element nothing is set.
void nbackdir::opened_here(workelem *w) const
{
    treewalk *listing = walker != nullptr ? walker->getwalker() : nullptr;
    if (w->direlemp.get() == nullptr || listing == nullptr) return;
    // The walk keeps this folder open until every child is done.
    if (w->direlemp->fromwalk != 0 && listing->folder() >= 0) {
        w->atfolder = listing->folder();
        w->atname = w->direlemp->getname();
        return;
    }
    // A walk listed from elsewhere (a share's server, a change list): the
    // data are opened below the tree's root, never through a link on the way.
    ustring root = listing->treeroot().unix_image();
    ustring full = w->path.unix_image();
    // Trailing slashes are cut, so "/share/" counts 6 characters; a root of "/" keeps its single
    // one.
    int n = root.length();
    while (n > 1 && root.c_str()[n - 1] == '/')
        n--;
    bool slashroot = n == 1 && root.c_str()[0] == '/';
    // A bare prefix is not enough: with root "/share", "/sharex/a" fails because the character
    // after the prefix is no slash, and "/share/" fails because nothing follows it. With root "/",
    // anything longer than the slash passes.
    bool below = n > 0 && strncmp(full.c_str(), root.c_str(), n) == 0 &&
                 (slashroot ? full.length() > 1 : full.length() > n + 1 && full.c_str()[n] == '/');
    if (!below) return;
    const char *rel = full.c_str() + n;
    while (*rel == '/')
        rel++;
    // For root "/share" and path "/share/a/b" this stores "/share" and, as the name, "a/b".
    w->atroot = ustring(root.c_str(), (uint32_t)n);
    w->atname = ustring(rel);
}

void nbackdir::start_file_cycle(int index, workelem *w)
{
    opened_here(w);
    cycle *child = startfile != nullptr ? startfile(this, w, index) : nullptr;
    if (child == nullptr) {
        // No file cycle (w is still this directory's): the entry is counted
        // as collected with the directory's error set, so the run cannot
        // report success.
        if (output *o = out()) o->print(1, "No file cycle for '%s'.", w->path.image('/').c_str());
        delete w;
        seterror(this, 1, "");
        ncollected++;
    }
}

// Writes out the copies of files settled since the last flush. It is called before a child starts
// and at the end of each walk, so the copies lie ahead of what follows them.
void nbackdir::flush_settled()
{
    if (settled_in.isnull()) return;
    ucontainer::basep c = settled_in;
    // Cleared before the flush, so a later call does not repeat it even if it fails; c keeps the
    // container reachable meanwhile.
    settled_in.release();
    int rc = c->synthflush();
    if (rc == 0) return;
    // The settled files' records name where their copies were to lie.
    if (output *o = out())
        o->print(1, "The copies of unchanged files of '%s' could not be written (%s).",
                 info->path.image('/').c_str(), ucontainer_errortext(rc).c_str());
    seterror(this, 1, "");
}

// ---- children reporting ----

void nbackdir::childdone(cycle *child)
{
    // The argument tells who is calling: a child that has finished, or null from the end of a walk
    // or from a flush. A call while dirmark is set is taken as the consumer's report.
    std::unique_lock<std::recursive_mutex> lk(cycle_lock);
    if (trace8()) {
        debug::print("%s (this:%p) (child:%s at %p)", KP_FUNC, (void *)this,
                     child != nullptr ? cycle_classname(child).c_str() : "forksdone", (void *)child);
        debug::print("%s (this:%p) ncollected=%d nforked=%d collectdone=%s more_dirgroups=%s", KP_FUNC,
                     (void *)this, ncollected, nforked, dirmark ? "true" : "false",
                     more_dirgroups ? "true" : "false");
        nbackfile *f = dynamic_cast<nbackfile *>(child);
        if (f != nullptr && f->info != nullptr)
            debug::print("%s (this:%p) nbackfile done, filename='%s'", KP_FUNC, (void *)this,
                         f->info->path.image('/').c_str());
    }
    // A child may have moved the asset on to a new container, so the reference is renewed before
    // anything more is written for this directory.
    if (follows_asset_container()) info->container = asset->container;
    if (dirmark) {
        // The consumer's report: the listing is closed.
        lk.unlock();
        finish();
        return;
    }
    if (child != nullptr) {
        // The security data belong to the folder itself and not to one of its entries: their cycle
        // has offset -1 and no slot, so the hash goes into the folder's dependency hashes.
        if (child == security_child) {
            DIRELEM *de = info->direlemp.get();
            if (de != nullptr) {
                uint32_t depoff = de->add_dephash(child->hash);
                // The security record names the dependency hash by its index.
                dirrec_pack::u32_data(de->dirrecs(), dirrec::KIND_ALTHASH).set(depoff);
                debug::print("%s setting security for folder: \"%s\", hash %s, depoff:%d", KP_FUNC,
                             info->path.image('/').c_str(), child->hash.shorthex().c_str(), (int)depoff);
            }
        } else {
            BackCycle *bc = dynamic_cast<BackCycle *>(child);
            // child->spare carries the size, which a sub-folder sets in finish. An excluded child
            // counts as excluded just when nothing below it was included.
            take_child(child->offset, child->hash, child->error, child->excluded && child->included == 0,
                       child->isatomic != 0, child->spare,
                       bc != nullptr && bc->info != nullptr ? bc->info->direlemp.get() : nullptr);
        }
        ncollected++;
    } else if (!flush_listing) {
        // A null child during a flush means that more entries follow, so the end of forking is
        // marked just without one.
        forksdone = 1;
    }
    if (asset != nullptr && !asset->active) {
        debug::print("%s() Backup canceled for '%s' as one of the sub-assets failed.", KP_FUNC,
                     info->path.image('/').c_str());
        seterror(this, 1, "");
        // Earlier reports merely set the error; the one that makes the counts equal passes it on
        // to the parent.
        if (ncollected == nforked) {
            lk.unlock();
            notifyparent();
        }
        return;
    }
    // The hidden directory is started last, when its own report is the only one missing: with 5
    // forked it starts once 4 are collected. By then the results of the other entries are in.
    if (forksdone && hidden_element.get() != nullptr && !more_dirgroups && !hidden_started &&
        nforked == ncollected + 1)
        starthidden();
    if (!forksdone && !flush_listing) return;
    // With 3 forked and 2 collected the method returns here, and the third report carries on from
    // this point.
    if (nforked != ncollected) return;
    if (trace8())
        debug::print("%s done forking (nforked=%d, ncollected=%d): elements=%zu", KP_FUNC, nforked,
                     ncollected, elements.size());
    if (!RunStage::notbeyond(RunStage::RSTAGE_RUNNING)) {
        if (asset != nullptr) asset->set_backup_status(asset->cancel ? 3 : 0, info->path);
        seterror(this, 1, "");
        lk.unlock();
        notifyparent();
        return;
    }
    if (info->use_container) {
        // The end record is written once per directory, after its last group. A flush or a group
        // with more to come skips it but still sorts its elements.
        if (forksdone && !more_dirgroups && !manual && RunStage::notbeyond(RunStage::RSTAGE_RUNNING) &&
            (asset == nullptr || asset->active))
            container_enddir(info->direlemp, "childdone");
        sortelements();
    }
    // A flush leaves dirmark at 0, so the next init goes on with the same group instead of
    // fetching another.
    if (forksdone) dirmark = 1;
    if (journaled() && dynamic_cast<backhidden *>(parent) == nullptr) journal_dir();
    if (consumer != nullptr) {
        add(context::K_CHUNK, consumer);
        return;
    }
    // Nothing more will be listed, so the directory can be closed. With a consumer started the
    // method returns, and the consumer's report comes back to the dirmark branch above; without a
    // consumer hook finish runs directly.
    if (!flush_listing && !more_dirgroups) {
        if (startconsumer != nullptr) {
            debug::print("%s (this:%p) Spawning backdataconsumer", KP_FUNC, (void *)this);
            consumer = startconsumer(this);
            if (consumer != nullptr) return;
        }
        lk.unlock();
        finish();
        return;
    }
    // Reached after a flush or when another group is waiting: init then continues the present
    // group or fetches the next one, depending on dirmark.
    requeue();
}

// Writes one child's result into its slot: visibility, atomic flag, hash and sizes. Children and
// settled files both come through here, so the two leave their elements in the same state.
void nbackdir::take_child(int64_t offset, const hashcode &childhash, int childerror, bool excluded,
                          bool atomic, int64_t size, const DIRELEM *ce)
{
    DIRELEMp r;
    {
        std::lock_guard<std::mutex> g(elements_lock);
        // An offset of -1, or one beyond the vector, finds no element; then just the size is added
        // at the end.
        if (offset >= 0 && (size_t)offset < elements.size()) r = elements[offset];
    }
    if (r.get() != nullptr) {
        bool nullhash = childhash == hashcode::nullhash();
        std::shared_ptr<::location> where = r->getdataloc();
        uint32_t media = where ? where->media : 0;
        bool todedup = media == 1 || (media == 0 && !use_container);
        // A null hash hides an entry when it is a folder, when it failed or when todedup holds. An
        // unchanged file settled into a container without error has the null hash too, but with
        // media 0 todedup is false there, so it stays visible.
        if ((nullhash && (todedup || r->isdir() || childerror != 0)) || excluded) {
            if (trace8())
                debug::print(
                    "nbackdir::childdone setting '%s' to internal. hashcodezero:%c, topeld:%c, isdir:%c, "
                    "has_error:%c",
                    r->getname().c_str(), *tf(nullhash), *tf(todedup), *tf(r->isdir()), *tf(childerror != 0));
            r->set_internal();
        }
        if (atomic) r->set_atomic();
        if (trace8()) {
            debug::print("nbackdir(%p)::childdone setslice '%s' hash:%s offset:%lld size:%lld", (void *)this,
                         r->getname().c_str(), childhash.shorthex().c_str(), (long long)offset,
                         (long long)size);
            debug::print("nbackdir::childdone setslice hash:%s offset:%lld", childhash.shorthex().c_str(),
                         (long long)offset);
        }
        r->sethash(childhash);
        // The element's own size wins; the size the child reports is used when the element says 0,
        // as for a stream whose length was not known beforehand.
        r->set_recordsize(r->file_size() != 0 ? r->file_size() : (uint64_t)size);
        if (journaled()) journal_child(*r);
        if ((ce != nullptr && (ce->get_extattr2() & 0x80) != 0) || (debugslot(5) & 0x8000) != 0) {
            debug::print("nbackdir::childdone patching %s to be internal, (this=%p)", r->getname().c_str(),
                         (void *)this);
            r->set_internal();
        }
        // Data read from standard input have no size of their own to show, so the amount the child
        // reports becomes the nominal size.
        if (flags != nullptr && flags->from_stdin && flags->streamformat_in == 0 &&
            !(ce != nullptr && ce->isinternal()))
            r->set_nominalsize((uint64_t)size);
    }
    total += (uint64_t)size;
}

bool nbackdir::journaled() const
{
    return inodes != nullptr && flags != nullptr && flags->pluginid.variant() == 49;
}

// Enters a finished child in the inode table. Plain files with a single link are left out; folders
// and files with several links are kept, and their inodes are gathered in inode_map for this
// directory's own entry.
void nbackdir::journal_child(DIRELEM &r)
{
    uint64_t inode = r.get_inode64();
    if (!r.isdir() && r.get_links() <= 1) return;
    inode_map.insert(inode);
    location_types::MetadataId id(r.gethash());
    if (r.isdir()) {
        // The sub-folder's own journal_dir normally added this inode with the empty hash as a
        // placeholder before it reported; its real identifier is known here and replaces that.
        inodes->update_metadataid(inode, id);
        return;
    }
    std::shared_ptr<::location> where = r.getdataloc();
    inodes->add(inode, id, (int64_t)r.file_size(), true, false, where ? (uint64_t)where->abs_offset : 0);
    if (hardlink_paths != nullptr) hardlink_paths->add_path(inode, r.getpath(), 0, true, false);
}

// Adds this directory together with the inodes gathered from its children. Its final hash is not
// known yet, so the empty hash is entered, and the parent's journal_child later supplies the real
// one.
void nbackdir::journal_dir()
{
    DIRELEM *de = info->direlemp.get();
    if (de == nullptr) return;
    std::shared_ptr<::location> where = de->getdataloc();
    // The offset is counted past the header: a header of 512 bytes and an absolute offset of 4096
    // give 4608. Without a location it is 0.
    uint64_t offset = where ? (uint64_t)(where->header_size + where->abs_offset) : 0;
    inodes->add(de->get_inode64(), location_types::MetadataId(hashcode::emptyhash()), 0, true, true, offset,
                &inode_map);
}

// Closes the directory after its listing is complete and reports it. childdone releases cycle_lock
// before calling, since the cycle may be destroyed inside notifyparent.
void nbackdir::finish()
{
    if (trace8())
        debug::print("nbackdir::childdone (this:%p) - ALL DONE: size:%lld sizeofchildren:%llu de.name:'%s'",
                     (void *)this, (long long)spare, (unsigned long long)total,
                     info->direlemp.get() != nullptr ? info->direlemp->getname().c_str() : "");
    // The parent's childdone reads spare as this child's size and adds it to its own total, which
    // is how sizes add up level by level to the root.
    spare = (int64_t)total;
    if (info->direlemp.get() != nullptr) {
        info->direlemp->set_nominalsize(total);
        if (!info->direlemp->is_marked()) update_index();
    }
    // A cancellation that arrives after the last entry still has to mark the directory as failed,
    // or it would be reported as complete.
    if (!RunStage::notbeyond(RunStage::RSTAGE_RUNNING)) {
        if (asset != nullptr) asset->set_backup_status(asset->cancel ? 3 : 0, info->path);
        seterror(this, 1, "");
    } else if (asset != nullptr && !asset->active) {
        debug::print("%s() Backup canceled for '%s' as one of the sub-assets failed.", KP_FUNC,
                     info->path.image('/').c_str());
        seterror(this, 1, "");
    }
    notifyparent();
}
