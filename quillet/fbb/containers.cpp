// The containers of an asset: made and numbered as rows of the asset's file
// index, files that get a container of their own (new, or cloned on the
// appliance when unchanged), closed once with their statistics counted,
// and the commit of the asset at the end of its directory cycle.
#include "liblocal/kp_funcname.h"
#include "quillet/base/debug.h"
#include "quillet/base/lowhash.h"
#include "quillet/base/output.h"
#include "quillet/container/qmsf_container.h"
#include "quillet/container/raw_container.h"
#include "quillet/direlem/direlem.h"
#include "quillet/fbb/context.h"
#include "quillet/fbb/savesetinfo.h"
#include "quillet/io/linuxsecurity.h"
#include "quillet/options/utar_flags_info.h"
#include "quillet/run/workelem.h"
#include "zqrmgr/filezqr.h"
#include "zqrmgr/zqr_target_mgr.h"
#include "zqrmgr/zqrapi.h"

#include <memory>
#include <string.h>
#include <string>
#include <time.h>

namespace
{

// Does nothing when no global output is set, so code here can report without checking for one. A
// message takes at most one string argument; one without a placeholder leaves it at the empty
// default.
void say(int channel, const char *fmt, const char *a = "")
{
    if (output::global() != nullptr) output::global()->print(channel, fmt, a);
}

// Prefers the path of the directory entry and falls back to the element's own path when it has no
// entry. The result names the element in messages and in the asset's status.
ustring elementpath(const workelem *w)
{
    if (w->direlemp) return w->direlemp->getpath().image('/');
    return w->path.image('/');
}

const uint64_t generateflags = ucontainer::flag_generate | ucontainer::flag_nondir_is_file;

// The checked record of a backup (see checkedrecord), read whole from the
// appliance; an empty one when it is missing, cut, too large or not of this
// form: then every region is read back once more, nothing is trusted.
// why: what is wrong with it, empty when it reads whole.
std::shared_ptr<const checkedrecord> read_checked(int32_t handle, const ustring &unit, const ustring &path,
                                                  std::string &why)
{
    // Every return hands out this object, emptied on failure and never null, so
    // load_previous_checked can ask it for its round without a check, and a loaded but empty
    // record still counts as loaded.
    auto record = std::make_shared<checkedrecord>();
    uint32_t stream = (uint32_t)-1, rc = 0;
    if (!ZQR_OpenStream(handle, zqrpath{unit, path}, 0, 0, std::map<ustring, ustring>(), &stream, &rc) ||
        rc != 0) {
        debug::print("context: no checked record '%s' (%u): its regions are read back", path.c_str(), rc);
        // A failed open is followed by an access probe, so that why can tell a record that is
        // there but unreadable from one that is missing. The probe has its own result variable
        // because rc must still hold the open's error for the text.
        uint32_t there = 0;
        why = ZQR_FileAccess(handle, zqrpath{unit, path}, 0, &there) && there == 0
                  ? std::string("cannot be read (") + ZQR_GetErrorString(rc) + ")"
                  : std::string("is missing");
        return record;
    }
    std::string bytes;
    for (;;) {
        fileref buf;
        buf.create_filemem(65536);
        // An empty read ends the stream just as a failed one does; the loop does not tell them
        // apart, rc does afterwards.
        if (!ZQR_Read(handle, stream, buf, &rc) || buf.get() == nullptr || buf.size() == 0) break;
        bytes.append((const char *)buf.data(), buf.size());
        // Bounds the memory a wrongly large file can take: reading stops with the first block that
        // passes the limit.
        if (bytes.size() > checkedrecord::maximage) break;
    }
    // Taken before the close, which reports into its own variable: a failing close does not
    // discard a record that was read whole.
    bool read = rc == 0;
    uint32_t closed = 0;
    ZQR_CloseStream(handle, stream, &closed);
    // Bytes of a failed read are not parsed at all. A parse that gives up may have filled part of
    // the record, hence the clear before it is returned.
    if (!read || !record->parse((const unsigned char *)bytes.data(), bytes.size())) {
        record->clear();
        debug::print("context: the checked record '%s' is not whole: its regions are read back",
                     path.c_str());
        why = read ? "is not whole" : std::string("cannot be read (") + ZQR_GetErrorString(rc) + ")";
        return record;
    }
    // The containers the record holds ranges in, and those the backup wrote,
    // are trusted only as they were when the record was stored, and only
    // when last changed before it.
    int64_t recsize = -1, rectime = -1;
    // Without a stamp of its own the record gets time -1, which lies before any ordinary
    // modification time, so no container can pass as last changed before it.
    if (!stored_file_stamp(handle, unit, path, recsize, rectime)) rectime = -1;
    // The callback fetches a container's present size and time from the same storage unit; false
    // tells that it is gone, cannot be queried or is no regular file.
    record->trust(rectime, [&](const std::string &c, int64_t &size, int64_t &mtime) {
        return stored_file_stamp(handle, unit, ustring(c.c_str()), size, mtime);
    });
    return record;
}

} // namespace

// Asks the appliance for a file's size and modification time. Both outputs are written only on
// success, so a caller's initial values survive a false return.
bool stored_file_stamp(int32_t handle, const ustring &unit, const ustring &path, int64_t &size,
                       int64_t &mtime)
{
    zqp_stat_t st;
    memset(&st, 0, sizeof st);
    uint32_t rc = 0;
    if (!ZQR_GetFileStats(handle, zqrpath{unit, path}, &st, nullptr, &rc) || rc != 0) return false;
    // Only a regular file counts. The mask keeps the type bits of the mode: 0x81A4 (a file with
    // rights 0644) gives 0x8000 and passes, 0x41ED (a directory with rights 0755) gives 0x4000 and
    // is turned down.
    if ((st.mode & 0xF000) != 0x8000) return false;
    size = (int64_t)st.size;
    mtime = (int64_t)st.mtime;
    return true;
}

namespace
{

// An asset container over a new appliance write file. Until the engine
// client's own opener is in, the context opens its containers here.
ucontainer::basep open_asset_container(utar_flags_info *flags, zqr_target_mgr *mgr, uint32_t id,
                                       const ustring &name, const ustring &datafolder,
                                       const ustring &metafolder, const ustring &s)
{
    std::map<ustring, ustring> attrs{{"ZQ_PLACEMENT_TAG", flags->zqr_tag}};
    if (flags->zqr_use_copy_fwd) attrs["ZQ_USECOPY_FWD"] = "TRUE";
    fileref f;
    int32_t handle = -1;
    // Without a target manager the container is still built, over an empty file reference and with
    // handle -1.
    if (mgr != nullptr)
        mgr->init_write(f, datafolder, name, context::rec_path(metafolder, s),
                        ustring::sprintf("/%s/%s", flags->clientid.c_str(), s.c_str()), attrs, handle);
    ucontainer::basep c(new qmsf_container(f, generateflags, 2, id, nullptr, false));
    c->clientid = flags->clientid;
    c->zqrarg1 = flags->app_id;
    c->zqrarg2 = flags->version_number;
    c->savesetid = s;
    c->zqrhandle = handle;
    return c;
}

// A file container of form 11 (QMSF) or 12 (raw); empty for another form.
ucontainer::basep open_file_container(int form, utar_flags_info *flags, zqr_target_mgr *mgr, uint32_t id,
                                      const ustring &name, const ustring &folder, const ustring &s,
                                      uint64_t size, const ustring &prev)
{
    // Another form is turned away before anything is opened on the appliance.
    if (form != 11 && form != 12) return ucontainer::basep();
    fileref f;
    int32_t handle = -1;
    ucontainer::basep c;
    // Form 11 goes to a plain write file and makes no use of size and prev; form 12 goes to a
    // block-write file, which takes the file's size and the previous container's path, empty when
    // there is none.
    if (form == 11) {
        std::map<ustring, ustring> attrs{{"ZQ_PLACEMENT_TAG", flags->zqr_tag}};
        if (mgr != nullptr) mgr->init_write(f, folder, name, ustring(), ustring(), attrs, handle);
        c = ucontainer::basep(new qmsf_container(f, generateflags, 2, id, nullptr, false));
    } else {
        if (mgr != nullptr) mgr->init_blockwrite(f, folder, name, size, prev, handle);
        c = ucontainer::basep(new raw_container(f, generateflags, 2, id));
    }
    c->clientid = flags->clientid;
    c->savesetid = s;
    c->zqrhandle = handle;
    return c;
}

} // namespace

// Loads the previous backup's checked record once per asset: the pointer doubles as the mark that
// it was done, so later calls return at once. It also sets this run's round, so whoever needs
// checked.getround() must call this first.
void context::load_previous_checked(savesetinfo &a)
{
    if (a.previouschecked) return;
    // The checked record lies beside the previous backup's metadata record file, so its path is
    // derived from that file's path, built from the previous backup's id.
    std::string rec(
        rec_path(meta_rec_folder(flags->clientid, flags->app_id, flags->version_number, a.prevbackupid),
                 a.prevbackupid)
            .c_str());
    const std::string beside = checkedrecord::pathbeside(rec);
    std::string why;
    a.previouschecked =
        read_checked(zqconn != nullptr ? zqconn->handle() : 0, flags->zqr_storageunit, beside.c_str(), why);
    // Nothing it vouched for is taken on trust then: said, so that the read-back is not taken for damage.
    if (!why.empty() && output::global() != nullptr)
        output::global()->print(
            2, "The checked record '%s' of the previous backup '%s' %s: its containers are read back whole.",
            beside.c_str(), a.prevbackupid.c_str(), why.c_str());
    // This run is the one after the previous backup's.
    a.checked.setround(a.previouschecked->getround() + 1);
}

// Opens the asset's first container, enters it in the asset and, for an incremental, ties it to
// the previous backup before the walk starts. An empty return means failure; when the asset itself
// is known, its status and error text are set by then.
ucontainer::basep context::init_backup_containers(workelem *w)
{
    ustring path = elementpath(w);
    ucontainer::basep c;
    debug::print("%s info->use_container:true, info->container:%p, so calling "
                 "initnextucontainer with direlem:%s",
                 KP_FUNC, (void *)c.get(), path.c_str());
    savesetinfo *a = asset(w->assetname);
    if (a == nullptr) {
        say(3, "Unable to locate the save set ID.");
        return c;
    }
    c = initnextucontainer(w, 1, w->assetname);
    if (!c) {
        say(1, "Unable to initialize the metadata for '%s'. The backup is unsuccessful.", path.c_str());
        set_asset_backup_status(path, w->assetname, 0);
        set_asset_error(*a, "Unable to initialize the metadata.");
        return c;
    }
    // Set only when the run has a single asset without sub-assets, where one container can stand
    // for the whole run.
    if (assets.size() == 1 && a->subassets.empty()) a->firstcontainer = c;
    a->container = c;
    // Before the walk reads any file: the record says when this backup began,
    // so that the next one may take this one's capture of attributes and ACLs
    // for files that did not change since. A run that captures less than all
    // of them leaves it unknown: the next one reads them all.
    bool capturesall = !DIRELEM::ignoreacls && !linuxsecurity::suppress && !linuxsecurity::aclonly;
    // The first call fixes the start time; later calls for the same asset find it set and leave it
    // alone. The asset's own start is preferred, the run's start serves when the asset has none.
    if (capturesall && a->checked.getstarted() == 0)
        a->checked.setstarted(a->starttime != 0 ? a->starttime : (int64_t)starttime);
    // An incremental without a previous backup id has nothing to compare with and takes the full
    // branch below.
    if (a->level != 0 && !a->prevbackupid.empty()) {
        say(3, "Initiating incremental backup for '%s'.", path.c_str());
        c->previousbackupid = a->prevbackupid;
        // The previous backup's index records carry no backup id of their own.
        c->defaultbackupid = a->prevbackupid.toulong(10);
        c->set_previous_folder(
            previous_data_folder(flags->clientid, flags->app_id, flags->version_number, a->prevbackupid));
        // Both maps are keyed by the container id, stored as decimal text in the row. A row with
        // id "3", path "data/p" and name "n" gives previousnames[3] = "n" and previouspaths[3] =
        // "data/p/n".
        for (const file_index_container &row : a->prevcontainers) {
            uint32_t id = (uint32_t)row.id.toulong(10);
            c->previousnames[id] = row.name;
            c->previouspaths[id] = ustring::sprintf("%s/%s", row.path.c_str(), row.name.c_str());
        }
        for (const auto &d : a->damagedshared)
            c->setdamaged(d.first, d.second);
        // The callback holds the context and the asset as plain pointers, so both must outlive the
        // container.
        c->lostregion = [this, a](const ustring &p, int64_t start, int64_t length, uint32_t type,
                                  uint32_t sum, const ustring &what) {
            name_lost_backups(*a, p, start, length, type, sum, what);
        };
        // make_container has already run for this container, on the asset's first one before the
        // record was loaded. So the record and the round are set again here, after the load; the
        // round in particular is not right until load_previous_checked has set it.
        load_previous_checked(*a);
        c->previouschecked = a->previouschecked;
        // Zero or a negative option becomes 0, which skips the read-ahead below.
        c->verifyruns = flags->verify_runs > 0 ? (uint32_t)flags->verify_runs : 0;
        c->verifyround = a->checked.getround();
        // Before the walk changes any record: the stored files whose turn
        // has come are read back ahead of it, in the order it meets them.
        // A rolled-over container's checks name entries by their host paths.
        if (c->verifyruns > 0 && a->fileindex) {
            // The callback keeps its own shared reference, so the index stays alive as long as the
            // container holds the callback.
            velmo::shared_ptr<file_index_impl> index = a->fileindex;
            c->checkahead(
                [index](
                    const std::function<void(const ustring &, const ustring &, const ::location &)> &each) {
                    index->stored_files(each);
                },
                asset_rollover(w->assetname));
        }
    } else {
        say(3, "Initiating full backup for '%s'.", path.c_str());
        c->previousbackupid = ustring();
        c->set_previous_folder(ustring());
    }
    say(3, "Initiating backup for the asset '%s'.", path.c_str());
    debug::print("%s done with initnextucontainerp, setting info->container == %p", KP_FUNC, (void *)c.get());
    return c;
}

// Tells whether the asset may spread over several containers. It needs a chunker size other than 0
// and a known asset that neither forbids rollover nor is a clean-up generation.
bool context::asset_rollover(const ustring &s) const
{
    if (flags == nullptr || flags->chunkersize == 0) return false;
    const savesetinfo *a = asset(s);
    // A clean-up generation copies nothing forward: its one container holds every entry.
    return a != nullptr && !a->norollover && !a->cleanup;
}

// Finds the asset by name without regard to case and makes its next container, either for the
// asset as a whole or for the element's sub-asset. honorpath is merely logged. The return is empty
// when no asset matches or the container could not be made.
ucontainer::basep context::initnextucontainer(workelem *w, int honorpath, const ustring &s)
{
    ustring path = elementpath(w);
    debug::print("%s '%s' with honorpath:%d called while ucontainer_streamindex:%d", KP_FUNC, path.c_str(),
                 honorpath, 1);
    say(3, "Initializing backup container for '%s'.", path.c_str());
    ucontainer::basep r;
    for (auto &e : assets) {
        if (!e.first.equalnocase(s)) continue;
        savesetinfo &a = *e.second;
        uint32_t id = 0;
        // An incremental, or an asset with fewer than two sub-assets, uses containers of the asset
        // itself. Only a full backup with two or more goes on to look up the sub-asset.
        if (a.level != 0 || a.subassetcount < 2) {
            r = make_container(e, w, id);
            continue;
        }
        // Finding the key is not enough: unless the asset is of kind 1 or the sub-asset has a
        // change list, its name must also equal the element's path, case ignored.
        auto sub = a.subassets.find(w->subasset);
        if (sub != a.subassets.end() &&
            (a.kind == 1 || sub->second.name.equalnocase(path) || !sub->second.changelistpath.empty())) {
            r = make_container(e, w, id);
            // The sub-asset remembers where its container lies and under which id, since several
            // sub-assets of one asset each have their own.
            sub->second.datafolder = a.datafolder;
            sub->second.metafolder = a.metafolder;
            sub->second.containerid = id;
            continue;
        }
        say(1,
            "Error occurred while initializing the container. Sub-asset with name '%s' is not found in the "
            "chunks_ssinfo map.",
            path.c_str());
        set_asset_backup_status(a.assetname, e.first, 0);
        set_asset_error(a, "Error occurred while initializing the container.");
        r = ucontainer::basep();
    }
    return r;
}

// Inserts a row into the asset's file index first, because the row yields the id from which the
// container's file name is built; only then is the file opened. An insert that fails marks the
// asset failed and opens nothing.
ucontainer::basep context::make_container(std::pair<const ustring, savesetinfo *> &e, workelem *w,
                                          uint32_t &id)
{
    (void)w;
    savesetinfo &a = *e.second;
    {
        // The lock covers the insert alone and is released before the appliance is contacted.
        // create_file_container reads the highest container id under the same lock.
        mtexscope hold(mutexes[2]);
        if (!a.fileindex || !a.fileindex->insert_container(e.first, 0, a.datafolder, a.generation, id)) {
            say(1, "Error occurred while inserting the container information in SQLite database.");
            set_asset_backup_status(a.assetname, e.first, 0);
            set_asset_error(a, "Error occurred while inserting the container information in SQLite database");
            return ucontainer::basep();
        }
    }
    ustring name = container_file_name(e.first, id);
    a.containernames.push_back(name);
    ucontainer::basep c = open_asset_container(flags, zqconn, id, name, a.datafolder, a.metafolder, e.first);
    // Named as the next incremental's previous paths name it.
    if (c) c->ownpath = ustring::sprintf("%s/%s", a.datafolder.c_str(), name.c_str());
    // A container of an incremental made later in the run does not pass through
    // init_backup_containers, so the links to the previous backup are set here too.
    if (c && a.level != 0) {
        for (const auto &d : a.damagedshared)
            c->setdamaged(d.first, d.second);
        savesetinfo *owner = &a;
        c->lostregion = [this, owner](const ustring &p, int64_t start, int64_t length, uint32_t type,
                                      uint32_t sum, const ustring &what) {
            name_lost_backups(*owner, p, start, length, type, sum, what);
        };
        // Null for the asset's first container, as the record is loaded after it is made;
        // init_backup_containers then fills it in. Later containers find it loaded.
        c->previouschecked = a.previouschecked;
        c->verifyruns = flags->verify_runs > 0 ? (uint32_t)flags->verify_runs : 0;
        c->verifyround = a.checked.getround();
    }
    return c;
}

// Builds the path of a file's own container and that of its counterpart in the previous backup. An
// empty prevpath means there is none to build on: no previous container, a full backup or no
// previous backup id.
bool context::file_container_paths(workelem *w, ustring &newpath, ustring &prevpath)
{
    savesetinfo *a = asset(w->assetname);
    ustring joined = w->path.image('/');
    // The digest covers the whole path, so a/disk and b/disk get different names although both end
    // in "disk". The previous name is built from the same digest, which ties the two backups'
    // containers of one path together.
    ustring hash = lowhash_digest(joined.c_str(), (uint32_t)joined.length()).hexdigest();
    ustring file = w->path.numelems() > 0 ? w->path.elem(w->path.numelems() - 1) : ustring();
    ustring datafolder = a != nullptr ? a->datafolder : ustring();
    newpath =
        ustring::sprintf("%s/%s_%s_%s", datafolder.c_str(), w->assetname.c_str(), hash.c_str(), file.c_str());
    prevpath = ustring();
    if (w->direlemp && w->direlemp->get_prevcontainer() != 0 && a != nullptr && a->level != 0 &&
        !a->prevbackupid.empty())
        prevpath = ustring::sprintf(
            "%s/%s_%s_%s",
            previous_data_folder(flags->clientid, flags->app_id, flags->version_number, a->prevbackupid)
                .c_str(),
            a->prevbackupid.c_str(), hash.c_str(), file.c_str());
    return true;
}

ucontainer::basep context::create_file_container(workelem *w, int form, bool withprevious)
{
    ustring newpath, prev;
    file_container_paths(w, newpath, prev);
    if (!withprevious) prev = ustring();
    // file_container_paths puts a slash between folder and name, so there is one to split at.
    int slash = newpath.rfindchar('/');
    ustring folder = newpath.substr(0, (unsigned)slash);
    ustring name = newpath.substr((unsigned)slash + 1);
    savesetinfo *a = asset(w->assetname);
    uint64_t n = 0;
    {
        mtexscope hold(mutexes[2]);
        if (a != nullptr && a->fileindex) n = a->fileindex->get_max_container_id();
    }
    if (a != nullptr) a->containernames.push_back(name);
    // The id is composed, not taken from a new index row: bit 30 marks a file container, the bits
    // from 28 up tell the form, and the low 28 bits hold the index's highest container id. With n
    // = 7, form 11 gives 0x40000007 and form 12 gives 0x50000007.
    uint32_t id = ((uint32_t)(form - 11) << 28) | 0x40000000u | (uint32_t)(n & 0x0FFFFFFF);
    uint64_t size = w->direlemp ? w->direlemp->file_size() : 0;
    ucontainer::basep c =
        open_file_container(form, flags, zqconn, id, name, folder, w->assetname, size, prev);
    if (c && !prev.empty()) {
        c->previousbackupid = a != nullptr ? a->prevbackupid : ustring();
        c->previousfolder = prev.substr(0, (unsigned)prev.rfindchar('/'));
    }
    return c;
}

// Makes the file's container by cloning the previous one on the appliance, without reading the
// file. With no previous container there is nothing to clone, and that counts as success.
bool context::synth_file_container(workelem *w)
{
    ustring newpath, prev;
    file_container_paths(w, newpath, prev);
    if (newpath.empty() || prev.empty()) return true;
    if (savesetinfo *a = asset(w->assetname))
        a->containernames.push_back(newpath.substr((unsigned)newpath.rfindchar('/') + 1));
    uint32_t rc = 0;
    int32_t handle = zqconn != nullptr ? zqconn->handle() : 0;
    // The clone succeeded only if the call returns true and its result code is 0 as well.
    return ZQR_Clone2(handle, zqrpath{flags->zqr_storageunit, prev}, zqrpath{flags->zqr_storageunit, newpath},
                      0x400, &rc) &&
           rc == 0;
}

// Closes a container once, adds its statistics to its asset and takes over what it checked.
// Repeated calls are harmless, which lets commit_asset call it without knowing whether the
// container was closed before. x is merely logged.
void context::finalizeucontainer(ucontainer::basep c, bool x)
{
    if (!c || c->finalized) return;
    {
        // Only the first caller closes and counts the container.
        mtexscope hold(containermutex);
        // Tested again under the lock, since two callers can both get past the first test. The
        // flag is set before the close, so a second caller may return while the first is still
        // closing.
        if (c->finalized) return;
        c->finalized = true;
    }
    debug::print("%s ucontainer:%p, containerid:%d writezqrfilesxml:%d isbackup?%d "
                 "zqrenabled:%d",
                 KP_FUNC, (void *)c.get(), (int)c->getcontainerid(), (int)x, (int)flags->create,
                 (int)flags->zqr);
    c->close_container();
    // Runs before the lock below is taken, because it takes the same lock itself.
    add_container_stats(c->gettransport(), c->savesetid);
    // Only a container closed whole vouches for what it holds; the commit
    // decides whether any of it is stored.
    if (!c->has_error()) {
        mtexscope hold(mutexes[1]);
        if (savesetinfo *a = asset(c->savesetid)) {
            a->checked.merge(c->getchecked());
            // Only containers from make_container carry a path of their own; file containers leave
            // it empty and are not listed as written.
            if (!c->ownpath.empty())
                a->checked.addwritten(std::string(c->ownpath.c_str(), c->ownpath.length()));
        }
    }
}

void context::add_container_stats(const fileref &f, const ustring &s)
{
    mtexscope hold(mutexes[1]);
    // Indexed by the kind of statistic, so slots 0 and 1 stay unused. A transport that is no
    // filezqr leaves zeros and adds nothing.
    uint64_t k[7] = {0};
    if (filezqr *z = dynamic_cast<filezqr *>(f.get()))
        for (uint32_t kind : {2u, 3u, 4u, 5u, 6u})
            z->contextstat(kind, &k[kind]);
    // The larger of the two counts as the size before compression, so it is not below the size
    // after it: 100 and 120 add 120 to both totals, 300 and 120 add 300 and 120.
    uint64_t a2 = k[2] > k[3] ? k[2] : k[3];
    if (savesetinfo *a = asset(s)) {
        a->preCompressedBytes += a2;
        a->postCompressedBytes += k[3];
        a->finalstat3 += k[5];
        a->duration += k[6];
    }
}

// Ends an asset's backup in a fixed order: close the container, enter its final size in the index,
// check for lost shared data, copy unchanged file containers, correct moved offsets, and then
// commit the metadata. A failing step returns false before the metadata is committed.
bool context::commit_asset(workelem *w)
{
    if (w == nullptr) {
        say(1, "Error occurred while committing the meta data, info cannot be empty.");
        return false;
    }
    savesetinfo *a = asset(w->assetname);
    if (w->container) {
        ucontainer::basep c = w->container;
        finalizeucontainer(c, false);
        // A container whose last writes or close failed is not whole: its
        // catalogue must not say otherwise.
        if (c->has_error()) {
            ustring caller;
            int code = c->get_error_caller(caller);
            // The appliance's cause (a full data target above all) is named with it.
            const ustring &detail = c->get_error_detail();
            ustring text =
                detail.empty()
                    ? ustring::sprintf(
                          "Error occurred while closing the container of the backup (error %d in %s).", code,
                          caller.c_str())
                    : ustring::sprintf(
                          "Error occurred while closing the container of the backup (error %d in %s: %s).",
                          code, caller.c_str(), detail.c_str());
            say(1, "%s", text.c_str());
            if (a != nullptr) {
                set_asset_backup_status(elementpath(w), w->assetname, 0);
                set_asset_error(*a, text);
            }
            return false;
        }
        // Runs after the close, when the container's offset is final, and completes the row that
        // make_container inserted. A missing asset or index fails the same way as a failed update.
        bool updated =
            a != nullptr && a->fileindex &&
            a->fileindex->update_container(ustring::sprintf("%lu", (unsigned long)c->getcontainerid()),
                                           container_file_name(w->assetname, c->getcontainerid()),
                                           a->datafolder, (int64_t)c->get_curroffset());
        if (!updated) {
            say(1, "Error occurred during SQLite update with the container information.");
            if (a != nullptr) {
                set_asset_backup_status(elementpath(w), w->assetname, 0);
                set_asset_error(*a, "Error occurred during SQLite update with the container information.");
            }
            return false;
        }
    }
    if (a == nullptr) {
        say(1, "Error occurred while committing the meta data, ssid '%s' not found in the ssid map.",
            w->assetname.c_str());
        return false;
    }
    if (!a->subassets.empty()) {
        // One of several sub-assets is done once its container is closed and entered. The asset's
        // metadata is committed by the call whose element names no sub-asset.
        if (!w->subasset.empty() && a->subassets.size() > 1) return true;
        if (!a->active) return false;
    }
    // The check is optional. An empty text means nothing is lost; otherwise the text itself
    // becomes the asset's error and the commit stops.
    if (sharelost) {
        const std::string lost = sharelost(a->assetname);
        if (!lost.empty()) {
            say(1, "%s", lost.c_str());
            set_asset_backup_status(elementpath(w), w->assetname, 0);
            set_asset_error(*a, ustring(lost.c_str()));
            return false;
        }
    }
    if (uses_multiple_containers(w->assetname) && !fast_copy_previous_bkp(w)) return false;
    if (w->container && a->fileindex) {
        if (filezqr *z = dynamic_cast<filezqr *>(w->container->gettransport().get())) {
            std::map<uint64_t, uint64_t> holes;
            // Holes are looked up after the close and applied before the metadata commit, so that
            // the index is committed with the offsets the data finally has.
            if (z->holemap(holes) && !holes.empty()) {
                // The container's offsets move: what was entered at the old ones says nothing.
                {
                    mtexscope hold(mutexes[1]);
                    const ustring &own = w->container->ownpath;
                    // Undoes what finalizeucontainer entered for this container, under the same
                    // path and the same lock.
                    a->checked.drop(std::string(own.c_str(), own.length()));
                }
                std::map<int64_t, int64_t> shifts;
                for (auto &h : holes)
                    shifts[(int64_t)h.first] = (int64_t)h.second;
                a->fileindex->shift_offsets(shifts);
            }
        }
    }
    // Concerns incrementals whose sub-asset has a change list. An index that cannot be dropped is
    // reported but does not fail the backup.
    if (a->level != 0 && a->fileindex) {
        auto sub = a->subassets.find(w->subasset);
        if (sub != a->subassets.end() && !sub->second.changelistpath.empty() &&
            !a->fileindex->drop_parent_index())
            say(1, "Unable to cleanup temp index before commit.");
    }
    bool ok = commit_metadata_obj(w->assetname, *a);
    if (ok) {
        // The expected total is set to what was really processed, so that the last progress report
        // shows a finished backup even when the estimate was off.
        a->stats->expectedbytes.set(a->stats->progressbytes.get());
        a->endtime = (int64_t)::time(nullptr);
    }
    // Published after a failed metadata commit too, with the asset's status; the end time is set
    // on success alone.
    a->publish_progress(jobstatus, ustring(), (uint32_t)a->status, true, 3, ustring(), ustring());
    return ok;
}
