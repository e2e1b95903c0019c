#include "quillet/cycles/nbackfile.h"

#include "quillet/base/debug.h"
#include "quillet/base/memman.h"
#include "quillet/base/output.h"
#include "quillet/base/runstage.h"
#include "quillet/base/semaphore.h"
#include "quillet/base/xslots.h"
#include "quillet/cycles/backappend.h"
#include "quillet/cycles/prefetchpool.h"
#include "quillet/direlem/dataextents.h"
#include "quillet/direlem/direlem.h"
#include "quillet/direlem/dirrec.h"
#include "quillet/fbb/context.h"
#include "quillet/io/filedisk.h"
#include "quillet/io/filemap.h"
#include "quillet/io/sparsemap.h"
#include "quillet/options/utar_flags_info.h"
#include "quillet/restore/backstate.h"
#include "quillet/run/connerror.h"
#include "quillet/run/cycleassets.h"
#include "quillet/run/multivolumeroot.h"
#include "quillet/run/workelem.h"

#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <string.h>
#include <sys/stat.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{
std::atomic<uint64_t> creations{0};

// The most a pseudo-file is taken whole for: the kernel's files of settings
// and state are a few pages.
const size_t pseudo_file_limit = 16u << 20;

bool trace4()
{
    return (debugslot(2) & 0x4) != 0;
}

// Whether the mode alone lets this process read the file, as access() would
// answer for its real user: root, or the owner with the owner's read bit.
// Anyone else asks access(); an open that fails later is reported anyway.
bool readable_by_mode(const DIRELEM &de)
{
    static const uid_t uid = getuid();
    return uid == 0 || (de.get_uid() == uid && (de.get_mode() & S_IRUSR) != 0);
}

// The unset hash: a first link still in progress.
const hashcode &unsethash()
{
    static const hashcode h = [] {
        unsigned char b[20];
        memset(b, 0xFF, sizeof b);
        return hashcode(b);
    }();
    return h;
}

hard_link_id linkkey(const DIRELEM &de)
{
    uint64_t ino = de.getkind() == DIRELEM::kind_winnt ? de.get_inode64() : (uint64_t)de.get_inode();
    return hard_link_id(de.get_fstype(), ino);
}

ustring linktext(const DIRELEM &de)
{
    hard_link_id k = linkkey(de);
    return ustring::sprintf("device:%d inode:%ld", (int)k.device, (long)k.inode);
}

ustring pathtext(const workelem *w)
{
    return w != nullptr ? w->path.unix_image() : ustring();
}

// Holes shorter than this are stored as their zeros: it bounds the number of
// extents a file's map needs, and a restore makes no hole of them anyway.
const int64_t minhole = 65536;

// The data ranges of a sparse file, in order, for the append cycle.
class maprows : public extentsource
{
  public:
    explicit maprows(const dataextents &m) : map(m) {}
    bool next(int64_t &offset, int64_t &length) override
    {
        if (at >= map.count()) return false;
        offset = map.extents()[at].offset;
        length = map.extents()[at].length;
        at++;
        return true;
    }
    bool hasrow() override { return map.count() > 0; }
    int64_t total() override { return map.usedbytes(); }

  private:
    dataextents map;
    size_t at = 0;
};
} // namespace

MEMMAN_POOLED(nbackfile)

uint64_t nbackfile::nextord()
{
    return creations.fetch_add(1);
}

const char *nbackfile::phasename(unsigned p)
{
    static const char *const names[] = {"phase_init      ", "phase_checkcache", "phase_inlookup  ",
                                        "phase_incache   ", "phase_backupfile", "phase_synthfile",
                                        "phase_done      "};
    return p < 7 ? names[p] : "unknown         ";
}

nbackfile::nbackfile(cycle *parent, workelem *w, int64_t element_index, cycle *starter, int fdesc,
                     const fileref &fr)
    : BackCycle(parent, nullptr, w), fd(fdesc)
{
    offset = element_index;
    if (w != nullptr) container = w->container;
    if (!RunStage::notbeyond(RunStage::RSTAGE_RUNNING)) {
        // Nothing else owns w yet: the throw must not leak it.
        delete info;
        info = nullptr;
        throw connerror{0};
    }
    if (fd >= 1 && !fr.isnull()) f = file(fd);
    DIRELEM *de = info != nullptr ? info->direlemp.get() : nullptr;
    if (info != nullptr && flags != nullptr && flags->chunkersize == 0 && de != nullptr) {
        cycleassets *r = run();
        cycleasset *a = r != nullptr ? r->get(info->assetname) : nullptr;
        if (a == nullptr || a->mode != 1) de->removepath51();
    }
    if (info != nullptr && ctx->runstate != nullptr && ctx->runstate->streamout.ismember(info->path)) {
        format = 12;
        container.release();
        use_run_container = false;
    }
    if (info != nullptr) {
        // The asset's item list may choose the container form of this file.
        cycleassets *r = run();
        ustring form = r != nullptr ? r->item_format(info->assetname, info->path) : ustring();
        if (!form.empty() && (form.equalnocase(ustring("raw")) || form.equalnocase(ustring("qmsf")))) {
            container.release();
            use_run_container = false;
            format = form.equalnocase(ustring("raw")) ? 12 : 11;
        }
    }
    if (trace4())
        debug::print("nbackfile::nbackfile (this:%p) info(file).path:'%s' de(peld).path:'%s' track=%d",
                     (void *)this, pathtext(info).c_str(), de != nullptr ? de->getname().c_str() : "",
                     (int)track);
    ord = nextord();
    set_phase(phase_checkcache);
    if (starter != nullptr)
        starter->setnext(context::K_FILE_CACHE, this, 0);
    else
        add_insert(context::K_FILE_CACHE, this, (int64_t)ord);
}

nbackfile::~nbackfile()
{
    if (trace4())
        debug::print("nbackfile::~nbackfile f.refcount=%d %s", datasource.get() != nullptr ? 1 : 0,
                     pathtext(info).c_str());
    DIRELEM *de = info != nullptr ? info->direlemp.get() : nullptr;
    bool clean = error == 0 && (datasource.isnull() || !datasource->iserror(0));
    if (de != nullptr && flags != nullptr && flags->windebug &&
        (flags->verbose > 3 || phase == phase_backupfile) && clean)
        list_finished_file(phase == phase_backupfile, flags->showhash, hash);
    if (de != nullptr && !de->dont_stat())
        if (cycleasset *a = asset()) {
            a->finishedfiles++;
            a->report_progress();
        }
    if (started_thread) {
        debug::print("nbackfile::~nbackfile stopping thread %d for path '%s'", (int)track,
                     pathtext(info).c_str());
        add(context::K_DONE, nullptr);
    }
    if (prefetch_ready != nullptr) {
        // A request still out: take it back, or let its thread finish with this cycle first.
        cycleasset *a = asset();
        if (a == nullptr || a->pool == nullptr || !a->pool->withdraw(this)) prefetch_ready->wait();
        delete prefetch_ready;
        prefetch_ready = nullptr;
    }
    delete info;
    info = nullptr;
}

cycleassets *nbackfile::run()
{
    return cycleassets::of(ctx);
}

cycleasset *nbackfile::asset()
{
    cycleassets *r = run();
    return r != nullptr && info != nullptr ? r->find(info->assetname) : nullptr;
}

void nbackfile::set_phase(unsigned p)
{
    if (trace4()) debug::print("nbackfile::set_phase from %s to %s", phasename(phase), phasename(p));
    phase = p;
}

namespace
{
// The id of the mount that holds fd; 0 where the kernel does not say.
uint64_t mountid(int fd)
{
    struct statx sx;
    if (statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &sx) != 0 || (sx.stx_mask & STATX_MNT_ID) == 0) return 0;
    return sx.stx_mnt_id;
}
} // namespace

bool nbackfile::stopping() const
{
    return !RunStage::notbeyond(RunStage::RSTAGE_RUNNING);
}

bool nbackfile::stopped()
{
    cycleasset *a = asset();
    bool cancelled = a != nullptr && a->cancel.load();
    if (!stopping() && !cancelled) return false;
    if (cycleassets *r = run()) r->set_asset_backup_status(info->path, info->assetname, cancelled ? 3 : 0);
    seterror(this, 1, "");
    notifyparent();
    return true;
}

bool nbackfile::assetgone(const char *line)
{
    cycleassets *r = run();
    if (r != nullptr && r->asset_running(info->assetname)) return false;
    debug::print(line, info->assetname.c_str());
    seterror(this, 1, "");
    notifyparent();
    return true;
}

void nbackfile::fail(const char *errstring)
{
    count(outcome_failed);
    if (cycleassets *r = run()) r->fail_asset(info->path, info->assetname, ustring(errstring));
    seterror(this, 1, "");
    notifyparent();
}

bool nbackfile::access_policy(const char *msg, const char *errstring, bool failed)
{
    if (!flags->continue_On_Access_Denied) {
        cycleprint(1, "%s", msg);
        fail(errstring);
        return false;
    }
    int err = access(info->path.unix_image().c_str(), R_OK) == 0 ? 0 : errno;
    // An entry left out of the backup is an error of the run, which then
    // ends "completed with errors", never as a success.
    cycleprint(failed ? 1 : 2, "%s", msg);
    if (failed) count(outcome_failed);
    DIRELEM &de = *info->direlemp;
    de.skipped_errors.push_back(err);
    de.set_dont_stat();
    if (cycleasset *a = asset()) {
        a->skippedfiles++;
        if (a->filesinflight.load() > 0) a->filesinflight--;
    }
    return true;
}

bool nbackfile::newthreadok(uint8_t kind) const
{
    // Once per cycle, and only where the run has parallel paths: a cycle the
    // pool could not place stays where it is instead of asking again. A file
    // written into its directory's container stays on the container's path:
    // a container takes one file at a time, and another path's file would
    // begin inside this one's.
    return kind != context::K_HARD_LINK && !askedthread && info != nullptr && rootinfo != nullptr &&
           rootinfo->pool != nullptr && flags->parallel && info->container.isnull();
}

void nbackfile::recycle(uint8_t kind)
{
    if (newthreadok(kind)) {
        askedthread = true;
        debug::print("nbackfile::recycle (parent:%p) (this:%p) path:%s changing track", (void *)parent,
                     (void *)this, pathtext(info).c_str());
        add(context::K_RESPONSE, nocycle);
        started_thread = rootinfo->enqueueOnNewThreadRC(info->path, kind, this, (int64_t)ord, nullptr) != 0;
        debug::print("nbackfile::recycle switching to another thread kind:%d started_thread:%d ord:%" PRIu64,
                     (int)kind, (int)started_thread, ord);
        return;
    }
    add_insert(kind, this, (int64_t)ord);
}

bool nbackfile::take_asset_records(DIRELEM &de, cycleassets *r, cycleasset *a)
{
    if (!a->hasindex) {
        if (!r->init_backup_metadata(*info)) {
            seterror(this, 1, "");
            notifyparent();
            return false;
        }
        a->hasindex = true;
    }
    // Only an entry that goes into a container needs one.
    if (info->container.isnull() && use_run_container && info->use_container) {
        ucontainer::basep c = r->init_backup_containers(*info);
        if (c.isnull()) {
            seterror(this, 1, "");
            notifyparent();
            return false;
        }
        container = c;
        info->container = c;
    }
    // Taken before the element gets this run's container number: the
    // previous copy's own number says which container holds it (a sub-asset
    // of the previous backup wrote into a container of its own).
    if (a->incremental && phase == phase_checkcache && !carry_over(de)) return false;
    if (!container.isnull()) {
        ::location loc = de.location();
        loc.containerid = container->getcontainerid();
        de.setdataloc(loc);
    }
    return true;
}

bool nbackfile::resume_phase(DIRELEM &de)
{
    switch (phase) {
    case phase_synthfile: {
        int s = synthfile(de);
        if (s > 0) {
            childdone(this);
            return true;
        }
        if (s < 0) return true;
        // A carried-over entry holds the previous backup's stat: read again,
        // the file is stored as it is now, or its size would not fit its data.
        if (de.known_unchanged != 0) {
            de.known_unchanged = 0;
            de.restat(false, false);
            // The read stops at the listed size: that is the size seen now.
            initial_size = (int64_t)de.file_size();
        }
        set_phase(phase_backupfile);
        backupfile_step();
        return true;
    }
    case phase_metadataonly:
        metadata_only_backup();
        return true;
    case phase_backupfile:
        backupfile_step();
        return true;
    default:
        return false;
    }
}

void nbackfile::start_file_stats(DIRELEM &de)
{
    initial_size = (int64_t)de.file_size();
    info->stats = filestatsref(new filestats(flags, info->path, (double)initial_size));
    if (trace4())
        debug::print("nbackfile::init (this:%p) path='%s' initialSize=%" PRId64, (void *)this,
                     pathtext(info).c_str(), initial_size);
}

bool nbackfile::check_name_length(DIRELEM &de, cycleassets *r, cycleasset *a, const ustring &path)
{
    size_t namelen = (size_t)de.getname().length();
    if (r->longnamepolicy != 0 && namelen > 255) {
        if (r->longnamepolicy == 2) {
            cycleprint(1,
                       "Failing backup on account of name length exceeding '%d' bytes for element '%s' "
                       "bytelength '%d'.",
                       255, path.c_str(), (int)namelen);
            fail("Failing the backup as a folder with name length more than 255 bytes encountered.");
            return false;
        }
        if (r->longnamepolicy == 1) {
            debug::print(
                "Skipping the file '%s' from backup as its name length exceeds '%d' bytes; bytelength '%d'.",
                path.c_str(), 255, (int)namelen);
            de.set_dont_stat();
            if (a->filesinflight.load() > 0) a->filesinflight--;
            a->skippedfiles++;
            de.skipped_errors.push_back(0);
        }
    }
    return true;
}

bool nbackfile::skip_unreadable_kinds(DIRELEM &de, const ustring &path)
{
    if (mandatory_locked(de)) {
        de.set_internal();
        hash = hashcode::nullhash();
        ustring msg = ustring::sprintf(
            "<10507>Skipping file '%s' because a mandatory lock has been set by another application.",
            path.c_str());
        if (!access_policy(msg.c_str(),
                           "Skipping file because a mandatory lock has been set by another application."))
            return false;
    }

    if (const char *kind = hostspecial(de)) {
        hash = hashcode::nullhash();
        ustring msg = ustring::sprintf("<5137>Unable to open '%s' for backup: it is %s here, not the regular "
                                       "file it was listed as; it is "
                                       "not read.",
                                       path.c_str(), kind);
        if (!access_policy(msg.c_str(), "Unable to backup the file as it is not a regular file.", true))
            return false;
    }
    return true;
}

bool nbackfile::share_hard_link(DIRELEM &de, cycleasset *a, const ustring &path, bool readable)
{
    if (de.get_links() <= 1) return true;
    debug::print("nbackfile::init  hard link file detected (%s)", path.c_str());
    if (readable || de.islink()) {
        debug::print("nbackfile::init Hard link file: %s --> %s\n", path.c_str(), linktext(de).c_str());
        hashcode_and_isatomic fresh, stored;
        fresh.hash = unsethash();
        bool inserted = ctx->runstate == nullptr || ctx->runstate->hardlinks.add(linkkey(de), fresh, stored);
        if (!inserted) {
            if (use_run_container && !info->use_container) {
                hash = stored.hash;
                if (stored.hash == unsethash()) {
                    debug::print("TODO_HARD_LINK %s", path.c_str());
                    recycle(context::K_HARD_LINK);
                    return false;
                }
                isatomic = stored.isatomic;
                a->filebytes += initial_size;
                ustring msg = ustring::sprintf("<43961>Skipping file %s hard linked hashcode %s isatomic=%d",
                                               path.c_str(), stored.hash.hexdigest().c_str(), (int)isatomic);
                if (!access_policy(msg.c_str(),
                                   "Unable to backup the directory due to permission or locked state.",
                                   false))
                    return false;
                // The link's content is the first link's: it ends here, once.
                childdone(this);
                return false;
            }
            debug::print("backup file data with zqr for hard link: %s", path.c_str());
        }
    } else {
        debug::print("nbackfile::init  insufficient privilege (%s)", path.c_str());
        hash = hashcode::nullhash();
        ustring msg = ustring::sprintf(
            "<5136>Unable to open '%s'.User does not have sufficient privileges to open the file.",
            path.c_str());
        if (!access_policy(msg.c_str(), "User does not have sufficient privileges to open the file."))
            return false;
    }
    return true;
}

bool nbackfile::prepare_file_read(DIRELEM &de, cycleasset *a, const ustring &path)
{
    if (de.islink() && flags->dereference) {
        debug::print("nbackfile::init follow");
        de.set_isdirlink(de.isdir());
    }
    if (de.hasdirrec(dirrec::KIND_REPARSE2)) HandleReparsePoint();
    mark_sparse(de);

    if (de.islink() || !newthreadok(context::K_FILE)) {
        if (trace4()) debug::print("nbackfile::init calling check_cache for file '%s'", path.c_str());
        if (a->incremental && check_cache(de)) return false;
        a->filebytes += initial_size;
        if (trace4())
            debug::print("nbackfile::init after check_cache call, file '%s' NOT found in cache",
                         path.c_str());
        set_phase(phase_backupfile);
        request_read_ahead();
    }
    return true;
}

void nbackfile::init()
{
    if (trace4()) debug::print("nbackfile::init() this:%p phase:%s", (void *)this, phasename(phase));
    DIRELEMp hold = info->direlemp;
    DIRELEM &de = *hold;
    cycleassets *r = run();
    cycleasset *a = asset();
    if (a != nullptr) a->publications++;
    backappend::publish_moving(ctx, info->assetname);
    if (stopped()) return;
    if (assetgone("nbackfile::init() Backup canceled for '%s' as one of the sub-assets is unsuccessful."))
        return;
    if (!take_asset_records(de, r, a)) return;
    if (resume_phase(de)) return;
    start_file_stats(de);
    const ustring path = info->path.unix_image();
    // An incremental asks the previous backup first: a file found there
    // unchanged is never opened, so whether it can be read is only asked
    // where its data are to be read (check_cache). A hard link's sharing
    // needs the answer now.
    bool readable = a->incremental && de.get_links() <= 1 ? true : askreadable(de);
    if (!check_name_length(de, r, a, path)) return;
    if (!skip_unreadable_kinds(de, path)) return;
    if (!share_hard_link(de, a, path, readable)) return;
    if (!prepare_file_read(de, a, path)) return;
    recycle(context::K_FILE);
}

bool nbackfile::askreadable(DIRELEM &de)
{
    if (asked_readable) return was_readable;
    asked_readable = true;
    if (!withoutdata(de) && !readable_by_mode(de) && access(info->path.unix_image().c_str(), R_OK) != 0) {
        de.skipped_errors.push_back(errno);
        was_readable = false;
    }
    return was_readable;
}

bool nbackfile::mandatory_locked(const DIRELEM &de) const
{
    // Reading such a file would block until the other process lets go.
    uint32_t mode = de.get_mode();
    if ((mode & S_ISGID) == 0 || (mode & S_IXGRP) != 0) return false;
    // Only a regular file's data is read; opening a FIFO would wait for a writer.
    if (!S_ISREG(mode)) return false;
    if (ctx == nullptr || ctx->runstate == nullptr) return false;
    if (!ctx->runstate->fsinfo.has_mandatory_locking(de.get_fstype())) return false;
    file probe;
    // Listed as a regular file, it may be a FIFO by now: the probe never waits for a writer.
    return probe.open(info->path.unix_image(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC) &&
           probe.iswritelocked();
}

const char *nbackfile::hostspecial(const DIRELEM &de) const
{
    // A NAS share lists its FIFOs, sockets and devices as regular files;
    // opening one here for its data would wait for a writer for ever.
    if (!S_ISREG(de.get_mode()) || de.nodata() || withoutdata(de)) return nullptr;
    // The host's own walk already said what the path is.
    if (de.hoststat != 0) return nullptr;
    struct stat st;
    if (stat(info->path.unix_image().c_str(), &st) != 0) return nullptr;
    if (S_ISFIFO(st.st_mode)) return "a FIFO";
    if (S_ISSOCK(st.st_mode)) return "a socket";
    if (S_ISCHR(st.st_mode)) return "a character device";
    if (S_ISBLK(st.st_mode)) return "a block device";
    return nullptr;
}

void nbackfile::HandleReparsePoint()
{
    if (trace4() || (debugslot(30) & 0x8))
        debug::print("nbackfile(%p)::HandleReparsePoint(%s) called", (void *)this, pathtext(info).c_str());
    DIRELEM &de = *info->direlemp;
    // Kinds 3, 9, 11 and 12 keep no reparse data; this platform only has 3.
    int kind = de.reparsetype();
    if (kind == 3 || kind == 9 || kind == 11 || kind == 12) de.removedirrec(dirrec::KIND_REPARSE2);
}

bool nbackfile::withoutdata(const DIRELEM &de) const
{
    if (de.islink()) return true;
    if (!de.is_special_nonlink()) return false;
    bool target = ctx != nullptr && ctx->runstate != nullptr && ctx->runstate->roots.exact(info->path, false);
    return !(S_ISFIFO(de.get_mode()) && target);
}

void nbackfile::mark_sparse(DIRELEM &de)
{
    de.removedirrec(dirrec::KIND_DATAEXTENTS);
    if (!info->use_container || flags->memmap || format == 12 || (debugslot(6) & 0x1000) != 0) return;
    if (withoutdata(de) || de.nodata() || de.dont_stat() || de.is_special() || initial_size <= 0) return;
    // Blocks that covered the whole size when the walk saw the file leave no room for a hole: the
    // file is not opened to ask.
    if (de.get_blocks512() >= 0 && de.get_blocks512() * 512 >= initial_size) return;
    std::vector<sparsemap::range> found;
    if (!sparsemap::dataranges(info->path.unix_image(), initial_size, minhole, DIRELEM::max_dataextents,
                               found))
        return;
    dataextents map;
    map.set_filesize(initial_size);
    for (const sparsemap::range &r : found)
        map.enter(r.first, r.second);
    // A file of holes only: one empty extent says that nothing is stored.
    if (found.empty()) map.enter((int64_t)0, (int64_t)0);
    if (de.set_dataextents(map) && trace4())
        debug::print("nbackfile::mark_sparse %s: %zu data ranges, %" PRId64 " of %" PRId64 " bytes",
                     pathtext(info).c_str(), map.count(), map.usedbytes(), initial_size);
}

void nbackfile::request_read_ahead()
{
    DIRELEM &de = *info->direlemp;
    // A sparse file is read by its data ranges, never whole; a pseudo-file
    // is read whole before its size is known.
    if (withoutdata(de) || de.hasdirrec(dirrec::KIND_REPARSE2) || de.hasdirrec(dirrec::KIND_DATAEXTENTS) ||
        de.nodata() || de.dont_stat() || maybe_pseudo_file(de))
        return;
    cycleasset *a = asset();
    if (a == nullptr || a->maxprefetchers == 0) return;
    if ((uint32_t)((uint32_t)a->maxprefetchfilesize * 1024u) < (uint64_t)initial_size) return;
    prefetchpool *pool;
    {
        mtexscope hold(a->poollock);
        if (a->pool == nullptr) {
            a->pool = new prefetchpool(a->maxprefetchers, a->maxprefetchmb, flags->blocksize);
            cycleprint(
                3,
                "Prefetch values for SSID:%s, maxprefetchers=%d, maxprefetchmb=%d, maxprefetchfilesize=%d\n",
                a->name.c_str(), a->maxprefetchers, a->maxprefetchmb, a->maxprefetchfilesize);
            cycleprint(3, "prefecth is enabled, created prefetch pool");
        }
        pool = a->pool;
    }
    prefetch_ready = new semaphore(0);
    if (!pool->request(this)) {
        // A stopping pool: nobody will post; the step opens the data itself.
        delete prefetch_ready;
        prefetch_ready = nullptr;
    }
}

bool nbackfile::open_datasource()
{
    DIRELEM &de = *info->direlemp;
    const ustring path = info->path.unix_image();
    if (flags->memmap) {
        create_filemap(datasource, path, initial_size, 0, false, false, false, false);
    } else if (!de.nodata() && !withoutdata(de) && !de.dont_stat()) {
        // An entry left out (dont_stat) is not read: its path may be one whose open waits.
        if (fd >= 1) {
            create_filefile(datasource, f);
        } else {
            // The entry is opened as what the walk listed, never through a link put in its place.
            filedisk::identity id;
            id.type = de.get_mode() & S_IFMT;
            id.hostnumbers = de.hoststat != 0;
            id.device = de.get_fstype();
            id.inode = de.effective_inode();
            bool at = info->atfolder >= 0 && !info->atname.empty();
            if (!at && !info->atroot.empty() && !info->atname.empty()) {
                // The root is opened for each file: a share's mount that went is not read on.
                filedisk::beneath tree;
                tree.root = sysfile::open(info->atroot.c_str(), O_PATH | O_DIRECTORY);
                if (cycleasset *a = asset()) {
                    uint64_t none = 0, m = tree.root != -1 ? mountid(tree.root) : 0;
                    if (m != 0) a->rootmount.compare_exchange_strong(none, m);
                }
                tree.relative = info->atname;
                datasource.reset(new filedisk(tree, path, initial_size, id));
                if (tree.root != -1) ::close(tree.root);
            } else {
                datasource.reset(new filedisk(at ? info->atfolder : AT_FDCWD, at ? info->atname : path, path,
                                              initial_size, id));
            }
        }
    }
    if (trace4())
        debug::print("nbackfile::backupfile f.refcount=%d %s", datasource.get() != nullptr ? 1 : 0,
                     path.c_str());
    return true;
}

void nbackfile::backupfile_step()
{
    if (trace4()) debug::print("nbackfile(%p)::backupfile(%s)", (void *)this, pathtext(info).c_str());
    DIRELEM &de = *info->direlemp;
    if (prefetch_ready != nullptr) {
        prefetch_ready->wait();
        delete prefetch_ready;
        prefetch_ready = nullptr;
        // A request handed back by a stopping pool left the data unopened.
        if (datasource.isnull() && info->prefetchdata == nullptr) open_datasource();
    } else {
        open_datasource();
    }
    if (!datasource.isnull() && datasource->iserror(0)) {
        const filedisk *disk = dynamic_cast<const filedisk *>(datasource.get());
        bool changed = disk != nullptr && !disk->changed().empty();
        int err = changed ? 0 : access(info->path.unix_image().c_str(), R_OK) == 0 ? EIO : errno;
        if (!changed && err == ENOENT && rootmountwent()) return;
        ustring msg =
            changed ? ustring::sprintf("<5137>Unable to open '%s' for backup: it changed while it was "
                                       "read (listed as %s, opened as %s); it is left out.",
                                       info->path.unix_image().c_str(),
                                       filedisk::kindname(
                                           (de.get_mode() & S_IFMT) != 0 ? de.get_mode() & S_IFMT : S_IFREG),
                                       disk->changed().c_str())
                    : ustring::sprintf("<5137>Unable to open '%s' for backup: %s.",
                                       info->path.unix_image().c_str(), strerror(err));
        hash = hashcode::nullhash();
        if (de.get_links() > 1) {
            debug::print("nbackfile::backupfile unable to open hardlink  (%s)",
                         info->path.unix_image().c_str());
            note_hard_link(hashcode::emptyhash(), 0, de);
        }
        // A file removed since the walk listed it has nothing left to back up.
        if (!access_policy(msg.c_str(), "Unable to backup the file due to permission or locked state.",
                           !changed && err != ENOENT))
            return;
        datasource.release();
    }
    if (!take_pseudo_file(de)) return;
    backupfile();
    if (trace4()) debug::print("nbackfile::backupfile  leave  (%s)", pathtext(info).c_str());
}

bool nbackfile::rootmountwent()
{
    cycleasset *a = asset();
    if (a == nullptr || info->atroot.empty()) return false;
    if (!a->rootlost.load()) {
        uint64_t was = a->rootmount.load();
        int fd = sysfile::open(info->atroot.c_str(), O_PATH | O_DIRECTORY);
        uint64_t now = fd != -1 ? mountid(fd) : 0;
        if (fd != -1) ::close(fd);
        if (was == 0 || (fd != -1 && now == was)) return false;
        // Said once: every file still to read would fail the same way.
        if (!a->rootlost.exchange(true))
            cycleprint(1, "The mount at '%s' through which the share's files are read went during the backup: "
                          "no more of its files are read.",
                       info->atroot.c_str());
    }
    hash = hashcode::nullhash();
    datasource.release();
    fail("The mount through which the files of the asset are read went during the backup.");
    return true;
}

bool nbackfile::maybe_pseudo_file(const DIRELEM &de) const
{
    return S_ISREG(de.get_mode()) && !withoutdata(de) && !de.nodata() && de.get_blocks512() == 0 &&
           (initial_size == 0 || initial_size == 4096);
}

// A file of /proc or /sys lists 0 or 4096 bytes and its read gives others.
// Begun at its listed size, its data would overrun the record that announces
// them (no restore could write them) or be padded with zeros: it is read
// whole first, and its size is what was read.
bool nbackfile::take_pseudo_file(DIRELEM &de)
{
    if (datasource.isnull() || datasource->isinmemory() || !datasource->isseekable() || de.dont_stat() ||
        !maybe_pseudo_file(de))
        return true;
    std::string data;
    std::vector<unsigned char> block(65536);
    int32_t n = 0;
    while (data.size() <= pseudo_file_limit &&
           (n = datasource->readfilenext((uint32_t)block.size(), block.data())) > 0)
        data.append((const char *)block.data(), (size_t)n);
    const ustring path = info->path.unix_image();
    if (n < 0) {
        // The file's own read reports the failure, from its start.
        if (!data.empty()) (void)datasource->seek(0);
        return true;
    }
    if (data.size() > pseudo_file_limit) {
        ustring msg = ustring::sprintf("Unable to back up '%s': it lists %" PRId64
                                       " bytes and its read gives more than %u; it is left out.",
                                       path.c_str(), initial_size, (unsigned)pseudo_file_limit);
        if (!access_policy(msg.c_str(), "Unable to backup the file as its read gives more than it lists.",
                           true))
            return false;
        datasource.release();
        return true;
    }
    // A file that gives what it lists is read as any other.
    if ((int64_t)data.size() == initial_size && (data.empty() || datasource->seek(0) == 0)) return true;
    if ((int64_t)data.size() != initial_size)
        cycleprint(3, "'%s' lists %" PRId64 " bytes and its read gave %zu: it is backed up as read.",
                   path.c_str(), initial_size, data.size());
    initial_size = (int64_t)data.size();
    de.set_nominalsize((uint64_t)data.size());
    de.removedirrec(dirrec::KIND_DATAEXTENTS);
    if (data.empty())
        datasource.release();
    else
        datasource.create_filemem_copy(data.data(), (uint32_t)data.size());
    return true;
}

bool nbackfile::backupfile()
{
    DIRELEM &de = *info->direlemp;
    if (!info->stats.isnull()) info->stats->setstart();
    if (assetgone("nbackfile::backupfile() Backup canceled for '%s' as one of the sub-assets failed."))
        return false;
    if (info->use_container && !stopping() && !de.dont_stat()) {
        if (!take_container(de)) return false;
        if (trace4())
            debug::print("nbackfile::backupfile ucontainer %d before beginfile '%s' (offset: %" PRId64
                         ", mysize=%" PRId64 ", expected=%" PRId64 ")",
                         (int)container->getcontainerid(), pathtext(info).c_str(),
                         (int64_t)container->get_curroffset(), initial_size, initial_size);
        // A link's target and a device's number travel in the element: no
        // data follows, and announcing a size would have the entry padded
        // with zeros. A sparse file announces the bytes of its data ranges.
        dataextents map;
        int64_t announced = withoutdata(de) ? 0 : de.get_dataextents(map) ? map.usedbytes() : initial_size;
        int rc = container->beginfile(de, announced, true);
        if (rc != 0) {
            if (output *o = output::global())
                o->fatal("nbackfile::backupfile: Problem calling beginfile for %s (%d) offset=%" PRId64,
                         pathtext(info).c_str(), rc, (int64_t)container->get_curroffset());
            return false;
        }
    }
    if (withoutdata(de) || de.dont_stat()) {
        childdone(this);
        return true;
    }
    uint8_t morph = morphing(de);
    dataextents map;
    int64_t expected = initial_size;
    if (info->use_container && de.get_dataextents(map)) {
        ranges.reset(new maprows(map));
        expected = map.usedbytes();
    }
    backappend *b = new backappend(this, ctx, info, datasource, false, expected, backappend::format_data,
                                   false, container, ranges.get());
    b->morph = morph;
    // A regular file is read as the walk listed it, however long it grows.
    if (ranges == nullptr && S_ISREG(de.get_mode()) && !datasource.isnull() && !datasource->isinmemory())
        b->listed = expected;
    // The data's content hash is kept with the element, as every reader checks it.
    b->hashing = info->use_container;
    b->onqueued();
    return true;
}

void nbackfile::note_hard_link(const hashcode &h, uint8_t atomic, DIRELEM &de)
{
    if (info->use_container || de.get_links() <= 1 || ctx->runstate == nullptr) return;
    hashcode_and_isatomic v;
    v.hash = h;
    v.isatomic = atomic != 0;
    ctx->runstate->hardlinks.set(linkkey(de), v);
    debug::print("Found file %s with hard link %s, hashcode == %s", pathtext(info).c_str(),
                 linktext(de).c_str(), h.hexdigest().c_str());
}

void nbackfile::response(const message &)
{
    // Without containers the dedup server is never asked: the file is read.
    debug::print("nbackfile::response this:%p inlookup", (void *)this);
    set_phase(phase_backupfile);
    recycle(context::K_FILE);
}

void nbackfile::list_finished_file(bool backedup, bool withhash, const hashcode &h)
{
    DIRELEM &de = *info->direlemp;
    int percent = 0;
    if (!info->stats.isnull()) {
        double total = 0;
        for (int why = 0; why < stats::REASONS; why++)
            total += info->stats->bytes(stats::PLAIN, why);
        double fresh =
            info->stats->bytes(stats::PLAIN, stats::SENT) + info->stats->bytes(stats::PLAIN, stats::ZQSENT);
        if (total > 0) percent = fresh > total ? 100 : (int)(fresh * 100 / total);
    }
    if (backedup && flags->verbose > 2)
        debug::print("nbackfile::list_finished_file %s new data %d%%", pathtext(info).c_str(), percent);
    if (withhash)
        ctx->list_element_with_hash(de, h.hexdigest());
    else
        ctx->list_element(de);
}

bool nbackfile::take_container(DIRELEM &de)
{
    if (!use_run_container) {
        cycleassets *r = run();
        container = r != nullptr ? r->file_container(*info, format, in_cache) : ucontainer::basep();
        if (!container.isnull()) {
            ::location loc = de.location();
            loc.containerid = container->getcontainerid();
            de.setdataloc(loc);
        }
    }
    if (container.isnull()) {
        seterror(this, 1, "");
        notifyparent();
        return false;
    }
    return true;
}

uint8_t nbackfile::morphing(const DIRELEM &de)
{
    // Test runs only: the morph factor is the setting that turns the mode on.
    if (flags->morphfactor == 0) return 0;
    ustring ext = de.getextension();
    if (ext.empty()) return 0;
    // Asked of every file: the path's text is made only for a file it names.
    const ustring path = info->path.unix_image();
    if (ext.equalnocase(".morph")) {
        cycleprint(3, "<16375>Morphing \"%s\" (%" PRIu64 " bytes, morphfactor=0x%02x)", path.c_str(),
                   (uint64_t)initial_size, (unsigned)(flags->morphfactor & 0xFF));
        debug::print("nbackfile::backupfile  %s size:%" PRId64, path.c_str(), initial_size);
        return (uint8_t)flags->morphfactor;
    }
    if (ext.equalnocase(".morphtrunc")) {
        cycleprint(
            3,
            "Morphing \"%s\" by truncation relies on external program to truncate; delay for 1s to allow "
            "for timing variations...",
            path.c_str());
        usleep(1000 * 1000);
        cycleprint(3, "done sleeping.");
    }
    return 0;
}

void nbackfile::childdone(cycle *child)
{
    DIRELEMp hold = info->direlemp;
    DIRELEM &de = *hold;
    if (trace4())
        debug::print("nbackfile::childdone (this:%p child=%p) (childclass='%s') phase:%d", (void *)this,
                     (void *)child, child == this ? "nbackfile" : "backappend", (int)phase);
    if (stopped()) return;
    if (assetgone(
            "nbackfile::childdone() Backup canceled for '%s' as one of the sub-assets is unsuccessful."))
        return;
    cycleassets *r = run();
    spare = (int64_t)de.file_size();
    if (error != 0) {
        hash = hashcode::nullhash();
    } else if (child != this) {
        // The append cycle already copied its hash into this one.
        isatomic = child->isatomic;
    }
    if (error != 0 || (hash == hashcode::nullhash() && de.location().media == 1)) {
        debug::print("nbackfile::childdone child=%p aborting cycle", (void *)child);
        seterror(this, 1, "");
    }
    note_hard_link(hash, isatomic, de);
    bool padded = false; // the container filled the file's missing bytes with zeros
    if (phase == phase_backupfile || phase == phase_metadataonly) {
        if (info->use_container && !stopping() && !de.dont_stat() && !container.isnull()) {
            // The closing record, written after the data, carries its hash.
            if (error == 0) de.sethash(hash);
            // The container pads a file that ended short and names it among its
            // changed files; its answer stays 0 when nothing else went wrong.
            size_t changed = container->getchangedfiles().size();
            int rc = container->endfile(de, 0, 0);
            if (rc == 80 || (rc == 0 && container->getchangedfiles().size() > changed)) {
                if (error == 0)
                    cycleprint(
                        1, "Problem backing up file '%s', marked as internal and zero padded in container.",
                        pathtext(info).c_str());
                // The zeros are no content of the file: no content hash is
                // kept for them, and the internal mark in its row's digest has
                // the next incremental read the file again.
                de.set_internal();
                hash = hashcode::nullhash();
                de.sethash(hash);
                padded = true;
            } else if (rc != 0) {
                if (output *o = output::global())
                    o->fatal("nbackfile::childdone Problem calling endfile for %s (%d) offset=%" PRId64,
                             pathtext(info).c_str(), rc, (int64_t)container->get_curroffset());
                fail("Unable to backup the file due to file endding error.");
                return;
            }
        }
        // Zeros stored in place of bytes the file no longer had are no copy of
        // it: it counts skipped, yet keeps its row, so that a restore of this
        // backup names it (the zeros never take its name) rather than pass
        // it over in silence.
        if (padded) {
            de.skipped_errors.push_back(0);
            if (cycleasset *a = asset()) a->skippedfiles++;
        }
        bool stands = false; // a row of this backup stands for the entry
        if ((!(hash == hashcode::nullhash()) || de.location().media > 0 || padded) && !stopping() &&
            r->asset_running(info->assetname)) {
            // A skipped entry is given a row (of no data) only where skipped items persist.
            stands = !de.dont_stat() || flags->persist_skipped_items;
            de.sethash(hash);
            try {
                r->index_entry(*info, de, de.cachestate != 0);
            } catch (const std::exception &x) {
                cycleprint(1, "Unable to update the metadata for '%s': %s (%d).", pathtext(info).c_str(),
                           x.what(), 0);
                fail(ustring::sprintf("Unable to update the metadata. Error: %s", x.what()).c_str());
                return;
            }
            debug::print("nbackfile::childdone file %s entered in filename_cache", pathtext(info).c_str());
        }
        // An entry left out (unreadable, removed, shrunk, failed) keeps no
        // row a later run could copy forward: it is left out of this backup.
        if (!stands && !stopping() && r->asset_running(info->assetname) && !withdraw_record()) return;
    }
    if ((phase == phase_incache || phase == phase_backupfile) && info->use_container && !container.isnull() &&
        !stopping() && (!use_run_container || started_thread)) {
        r->finalizeucontainer(container, false);
        container.release();
    }
    if (cycleasset *a = asset()) a->bytes += (int64_t)de.file_size();
    // An entry marked internal holds zeros for data that could not be read;
    // a link, written afresh each time, has no data to count.
    if (error != 0 || de.isinternal())
        count(outcome_failed);
    else if (phase == phase_backupfile && !de.dont_stat() && !de.islink() && de.isregularcontent())
        count(outcome_read);
    else if (phase == phase_synthfile || phase == phase_metadataonly || de.cachestate == 2)
        count(outcome_reused);
    debug::print("nbackfile::childdone calling notify parent");
    notifyparent();
}

void nbackfile::notifyparent()
{
    setautodelete(false);
    BackCycle::notifyparent();
    deleteonce();
}
