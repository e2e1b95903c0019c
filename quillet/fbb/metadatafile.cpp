// The metadata file of an asset: its SQLite file index in the local cache,
// started from the previous backup's file for an incremental backup, recorded
// and uploaded at the end of the asset; a NAS sub-asset's change list; and
// the manifests that list each asset's appliance files.
#include "agentbase/json/JSONBuild.h"
#include "agentbase/json/JSONNode.h"
#include "liblocal/kp_funcname.h"
#include "quillet/base/debug.h"
#include "quillet/base/lowhash.h"
#include "quillet/base/output.h"
#include "quillet/base/sqlitedb.h"
#include "quillet/fbb/changelistdb.h"
#include "quillet/fbb/context.h"
#include "quillet/fbb/savesetinfo.h"
#include "quillet/options/utar_flags_info.h"
#include "quillet/run/cycle.h"
#include "quillet/run/workelem.h"
#include "zqrmgr/zqr_target_mgr.h"
#include "zqrmgr/zqrapi.h"
#include "zqrmgr/zqrapicalls.h"

#include <errno.h>
#include <fcntl.h>
#include <list>
#include <map>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{

void say(int channel, const char *fmt, const char *a = "", const char *b = "", const char *c = "")
{
    if (output::global() != nullptr) output::global()->print(channel, fmt, a, b, c);
}

// Save set ids and the trace context become local and appliance file names:
// only a single name component may be taken, never a path.
bool singlename(const ustring &name)
{
    return !name.empty() && name != "." && name != ".." && !name.containschar('/') &&
           !name.containschar('\0');
}

// The manifest's text: its version and the list of files. A name that is
// not valid UTF-8 cannot be listed; the manifest then fails as a whole rather
// than leave a file out.
bool manifest_text(const std::list<libcpp::KeyedJSON> &files, ustring &text)
{
    namespace jb = libcpp::JSONBuild;
    json_t *root;
    jb::ClearJSON(root);
    bool ok = true;
    try {
        jb::BuildNode list = jb::ArrayNode("files");
        jb::AddChildren(list, files);
        jb::BuildRoot(root, {jb::Node("version", std::string("1.0")), list});
        std::string t = libcpp::JSONNode(root, false).ToString(false);
        text = ustring(t.data(), (int)t.size());
    } catch (const std::exception &) {
        // A name the library refuses: the manifest fails as a whole, as said above.
        ok = false;
    }
    jb::ReleaseJSON(root);
    return ok;
}

bool exists(const ustring &path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// mkdir -p; the folders it makes are its owner's alone (the metadata names
// every file backed up). errno tells why it failed.
bool makefolders(const ustring &path)
{
    std::string p(path.c_str());
    for (size_t i = 1; i <= p.size(); i++) {
        if (i < p.size() && p[i] != '/') continue;
        std::string part = p.substr(0, i);
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Makes (or keeps) the local metadata file for its owner alone before
// SQLite opens it: SQLite would make it 0644, and its journal takes the
// database file's mode. False, with an Error line naming the file and the
// system's reason, when the file cannot be made.
bool privatefile(const ustring &path)
{
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 || fchmod(fd, 0600) != 0) {
        int e = errno;
        if (fd >= 0) ::close(fd);
        say(1, "Unable to create the metadata file '%s': %s.", path.c_str(), strerror(e));
        return false;
    }
    ::close(fd);
    return true;
}

// True when the two files hold the same bytes.
bool samebytes(const ustring &a, const ustring &b)
{
    int fa = ::open(a.c_str(), O_RDONLY | O_CLOEXEC), fb = ::open(b.c_str(), O_RDONLY | O_CLOEXEC);
    bool same = fa >= 0 && fb >= 0;
    std::vector<char> x(65536), y(65536);
    while (same) {
        ssize_t n = ::read(fa, x.data(), x.size());
        ssize_t m = n > 0 ? ::read(fb, y.data(), (size_t)n) : ::read(fb, y.data(), 1);
        if (n < 0 || m != n) same = false;
        if (!same || n == 0) break;
        same = memcmp(x.data(), y.data(), (size_t)n) == 0;
    }
    if (fa >= 0) ::close(fa);
    if (fb >= 0) ::close(fb);
    return same;
}

ustring elementpath(const workelem *w)
{
    if (w == nullptr) return ustring();
    if (w->direlemp) return w->direlemp->getpath().image('/');
    return w->path.image('/');
}

// Stores the run's checked record beside its metadata file. The record is
// kept on the appliance with the backup it describes, not in the catalogue:
// it goes where the backup goes, and a backup without one (made before it,
// or by a run that failed to store it) is simply read back once more. A
// failure is no failure of the backup; a part written is removed.
void write_checked(int32_t handle, const ustring &unit, const ustring &tag, const ustring &path,
                   checkedrecord record, const std::string &own)
{
    // Each container as it lies now, all its writes done; one the appliance
    // cannot describe is not vouched for. The appliance keeps whole seconds:
    // a container this run made has its time set back a second first, so
    // that any later write to it, even in the second of its last one, gives
    // it a time of its own. Every other container the record holds ranges
    // in is stamped as it is: a change to it after this (its stored bytes
    // wherever the appliance keeps them) has its ranges read back.
    auto stampnow = [&](const std::string &c, bool setback, int64_t &size, int64_t &mtime) {
        ustring where(c.c_str());
        if (!stored_file_stamp(handle, unit, where, size, mtime)) return false;
        uint32_t code = 0;
        int64_t setsize = -1, settime = -1;
        if (setback && mtime > 0 &&
            ZQR_ModUtime(handle, zqrpath{unit, where}, (uint64_t)(mtime - 1), (uint64_t)(mtime - 1), &code) &&
            code == 0 && stored_file_stamp(handle, unit, where, setsize, settime) && setsize == size &&
            settime == mtime - 1)
            mtime = settime;
        return true;
    };
    auto made = [&](const std::string &c) {
        return !own.empty() && c.size() > own.size() && c.compare(0, own.size(), own) == 0 &&
               (c[own.size()] == '_' || c[own.size()] == '.') && c.find('/', own.size()) == std::string::npos;
    };
    std::vector<std::string> containers;
    for (const auto &w : record.writtencontainers())
        containers.push_back(w.first);
    for (const std::string &c : containers) {
        int64_t size = -1, mtime = -1;
        if (!stampnow(c, true, size, mtime)) {
            record.dropwritten(c);
            continue;
        }
        record.stamp(c, size, mtime);
    }
    for (const std::string &c : record.rangedcontainers()) {
        auto w = record.writtencontainers().find(c);
        if (w != record.writtencontainers().end() && w->second.size >= 0) continue;
        int64_t size = -1, mtime = -1;
        if (stampnow(c, made(c), size, mtime)) record.stampheld(c, size, mtime);
    }
    std::string image = record.image();
    std::map<ustring, ustring> attrs{{"ZQ_PLACEMENT_TAG", tag}};
    uint32_t stream = (uint32_t)-1, rc = 0;
    if (!ZQR_OpenStream(handle, zqrpath{unit, path}, 1, 1, attrs, &stream, &rc) || rc != 0) {
        debug::print("context: the checked record '%s' cannot be written (%u)", path.c_str(), rc);
        return;
    }
    fileref buffer;
    buffer.create_filemem_copy(image.data(), (uint32_t)image.size());
    bool ok = ZQR_Write(handle, stream, buffer, &rc) && rc == 0;
    uint32_t closed = 0;
    ok = ZQR_CloseStream(handle, stream, &closed) && closed == 0 && ok;
    if (!ok) {
        debug::print("context: the checked record '%s' was not written whole; removed", path.c_str());
        uint32_t code = 0;
        ZQR_UnlinkFile(handle, zqrpath{unit, path}, &code);
    }
}

} // namespace

ustring context::metadata_cache_folder(const savesetinfo &a) const
{
    hashcode h = lowhash_digest(a.assetname.c_str(), (uint32_t)a.assetname.length());
    return ustring::sprintf("%s/cache01/%s", flags->fwdquoralinktmpdir.striptrailing('/').c_str(),
                            h.hexdigest().c_str());
}

bool context::init_backup_metadata(workelem *w)
{
    mtexscope hold(metamutex);
    ustring path = elementpath(w);
    debug::print("%s info->use_container:true, info->container:%p, so calling init "
                 "metadata with direlem:%s",
                 KP_FUNC, (void *)w->container.get(), path.c_str());
    savesetinfo *a = asset(w->assetname);
    if (a != nullptr && a->fileindex) return true;
    if (a != nullptr) {
        // The asset's lock lies in the cache folder's parent: made before
        // it is taken, or the first backup of an asset would run unlocked.
        ustring folder = metadata_cache_folder(*a);
        bool made = makefolders(folder);
        if (!made) say(1, "Unable to create the directory '%s': %s.", folder.c_str(), strerror(errno));
        if (!made || !clear_killed_runs(*a, w->assetname)) {
            const char *text = "Unable to initialize the metadata.";
            set_asset_backup_status(path, w->assetname, 0);
            say(1, "%s", text);
            set_asset_error(*a, text);
            return false;
        }
    }
    ustring previous = init_prvs_backup_meta(path, w->assetname);
    if (a != nullptr && !a->parentrefused.empty()) {
        set_asset_backup_status(path, w->assetname, 0);
        say(1, "%s.", a->parentrefused.c_str());
        set_asset_error(*a, a->parentrefused);
        if (a->alert.errorMessage[0] == '\0')
            snprintf(a->alert.errorMessage, sizeof a->alert.errorMessage, "%s", a->parentrefused.c_str());
        return false;
    }
    // An incremental of an asset of two or more slices is walked as one
    // target from its first slice: fallen back to a full for want of a
    // previous backup, it would leave the other slices out and succeed.
    if (a != nullptr && flags->backup_level != 0 && previous.empty()) {
        size_t slices = 0;
        for (auto &sub : a->subassets)
            if (!sub.second.crawldbname.empty()) slices++;
        if (slices >= 2) {
            const char *text =
                "No previous backup to build on: an asset of two or more slices is not backed up "
                "in full from its first slice alone.";
            set_asset_backup_status(path, w->assetname, 0);
            say(1, "%s", text);
            set_asset_error(*a, text);
            return false;
        }
    }
    if (a != nullptr) {
        a->datafolder = context::previous_data_folder(flags->clientid, flags->app_id, flags->version_number,
                                                      w->assetname);
        a->metafolder = meta_rec_folder(flags->clientid, flags->app_id, flags->version_number, w->assetname);
        a->metafilepath = rec_path(a->metafolder, w->assetname);
    }
    const char *text = "Unable to initialize the metadata.";
    if (init_metadata_obj(w->direlemp, previous, w->assetname) && a != nullptr && a->fileindex) {
        auto sub = a->subassets.find(w->subasset);
        if (a->level == 0 || sub == a->subassets.end() || sub->second.changelistpath.empty()) return true;
        if (a->fileindex->create_parent_index()) return true;
        text = "Unable to add temp index for metadata.";
    }
    if (a == nullptr) return false;
    set_asset_backup_status(path, w->assetname, 0);
    say(1, "%s", text);
    set_asset_error(*a, text);
    return false;
}

// The cache folder made and the paths of the asset's metadata file and of
// the previous backup's; false (said) for an identifier that is no single name.
static bool metadata_paths(context &c, const savesetinfo &a, const ustring &previous, const ustring &s,
                           const ustring &path, ustring &current, ustring &prev)
{
    if (!singlename(s) || (!previous.empty() && !singlename(previous))) {
        say(1, "Invalid save set ID for the metadata file of '%s'.", path.c_str());
        return false;
    }
    ustring folder = c.metadata_cache_folder(a);
    current = ustring::sprintf("%s/%s.rec", folder.c_str(), s.c_str());
    prev = ustring::sprintf("%s/%s.rec", folder.c_str(), previous.c_str());
    if (!makefolders(folder)) {
        say(1, "Unable to create the directory '%s': %s.", folder.c_str(), strerror(errno));
        return false;
    }
    debug::print("previous metafile path: %s, current metafile path: %s", prev.c_str(), current.c_str());
    return true;
}

// The previous backup's cached file taken as the current one; true when it was.
static bool take_cached_metadata(const ustring &prev, const ustring &current)
{
    if (!exists(prev)) return false;
    if (::rename(prev.c_str(), current.c_str()) == 0) {
        debug::print("Local metafile '%s' present and valid", prev.c_str());
        return true;
    }
    debug::print("Removing invalid local metafile '%s'.", prev.c_str());
    ::unlink(prev.c_str());
    return false;
}

size_t unsure_metadata_records(const ustring &current, std::vector<ustring> &unsure)
{
    size_t count = 0;
    try {
        velmo::shared_ptr<file_index_impl> check = file_index_impl::create(current, 1);
        count = check->unsure_locations(unsure, 1);
        // A file whose commit did not seal its records'
        // locations (an older agent's), or whose locations are
        // not the sealed ones, is compared with the data target's.
        int sealed = count == 0 ? check->locations_sealed() : 1;
        check->close();
        if (sealed != 1) {
            debug::print("context: the cached metadata file '%s' %s", current.c_str(),
                         sealed == 0 ? "holds locations its commit did not seal"
                                     : "has no seal of its locations");
            count = 1;
        }
    } catch (const std::exception &x) {
        debug::print("context: the cached metadata file '%s' cannot be read: %s", current.c_str(), x.what());
        count = 1;
    }
    return count;
}

// The cached file compared with the data target's copy, which replaces it
// when the two differ; false (said) when the copy cannot be had or put in place.
static bool compare_with_target_copy(context &c, const ustring &remote, const ustring &current,
                                     const ustring &previous, const ustring &path,
                                     const std::vector<ustring> &unsure)
{
    ustring fetched = ustring::concat(current, ustring(".fetched"));
    ::unlink(fetched.c_str());
    if (!c.copy_file_zq_to_local(remote, fetched)) {
        ::unlink(fetched.c_str());
        say(1,
            "The cached metadata file of the previous backup '%s' for '%s' is damaged, and the "
            "data "
            "target's copy cannot be obtained. The backup is unsuccessful.",
            previous.c_str(), path.c_str());
        return false;
    }
    if (samebytes(current, fetched)) {
        debug::print("context: the cached metadata file '%s' is the data target's copy", current.c_str());
        ::unlink(fetched.c_str());
        return true;
    }
    say(2,
        "The cached metadata file of the previous backup '%s' for '%s' is damaged (the "
        "record of "
        "'%s'): the data target's copy is used.",
        previous.c_str(), path.c_str(), unsure.empty() ? "" : unsure.front().c_str());
    if (::rename(fetched.c_str(), current.c_str()) != 0) {
        ::unlink(fetched.c_str());
        say(1,
            "Unable to replace the damaged metadata file '%s': %s. The backup is "
            "unsuccessful.",
            current.c_str(), strerror(errno));
        return false;
    }
    return true;
}

// An incremental's start: the previous backup's file from the cache, checked
// against the data target's copy, or else fetched from the data target.
static bool take_previous_metadata(context &c, const ustring &prev, const ustring &current,
                                   const ustring &previous, const ustring &path)
{
    utar_flags_info *flags = c.flags;
    bool local = take_cached_metadata(prev, current);
    ustring remote = context::rec_path(
        context::meta_rec_folder(flags->clientid, flags->app_id, flags->version_number, previous), previous);
    // The cached copy is built on only while its records agree with
    // themselves; one that does not is compared with the data
    // target's copy, which is taken when the two differ.
    std::vector<ustring> unsure;
    size_t count = local ? unsure_metadata_records(current, unsure) : 0;
    if (count > 0 && !compare_with_target_copy(c, remote, current, previous, path, unsure)) return false;
    if (!local) {
        if (!c.copy_file_zq_to_local(remote, current)) {
            say(1,
                "Unable to obtain the metadata file '%s' of the previous backup '%s' for '%s' from "
                "the "
                "data target server. The backup is unsuccessful.",
                remote.c_str(), previous.c_str(), path.c_str());
            return false;
        }
    }
    return true;
}

// The asset's file index opened for the backup over current, its tables
// made and, for an older incremental, its container table filled.
static bool open_metadata_file(context &c, savesetinfo &a, const ustring &current, const ustring &previous,
                               const ustring &s, const ustring &path)
{
    utar_flags_info *flags = c.flags;
    if (!privatefile(current)) return false;
    say(3, "Metadata file path for asset '%s' is '%s'.", path.c_str(), current.c_str());
    velmo::shared_ptr<file_index_impl> fi = file_index_impl::create(current, a.level != 0 ? 1 : 0);
    a.fileindex = fi;
    bool fill = a.level != 0 && c.uses_multiple_containers(s) && fi->get_version() <= 2;
    if (!fi->open_for_backup(a.level != 0, flags->maxcachesize, a.kind == 1, flags->persist_skipped_items)) {
        say(1, "Unable to create/validate tables in the metadata file for '%s'. The backup is unsuccessful.",
            path.c_str());
        return false;
    }
    // A full's records are written beside the walk: nothing reads them before the commit.
    if (a.level == 0) fi->defer_inserts();
    if (fill) {
        if (!fi->add_upgrade_container(previous,
                                       context::previous_data_folder(flags->clientid, flags->app_id,
                                                                     flags->version_number, previous))) {
            say(1,
                "Unable to populate the container table in the metadata file for '%s'. The backup is "
                "unsuccessful.",
                path.c_str());
            return false;
        }
        say(3, "Successfully populated tbl_container with previous backup '%s' container details.",
            previous.c_str());
    }
    a.prevcontainers = fi->list_containers(1);
    // Before anything of them is shared: the previous backup's containers are checked.
    if (a.level != 0 && !previous.empty()) c.check_shared_containers(a);
    if (!c.uses_multiple_containers(s)) fi->clear_containers();
    return true;
}

bool context::init_metadata_obj(const DIRELEMp &e, const ustring &previous, const ustring &s)
{
    ustring path = e ? e->getpath().image('/') : ustring();
    debug::print("%s '%s'", KP_FUNC, path.c_str());
    say(3, "Initializing backup metadata for '%s'.", path.c_str());
    debug::print("Creating metadata file in temporary path '%s'.", flags->fwdquoralinktmpdir.c_str());
    savesetinfo *a = asset(s);
    if (a == nullptr) {
        if (!path.equalnocase("/"))
            say(3, "Asset '%s' is not found in the original target list. Unable to initialize metadata.",
                path.c_str());
        return false;
    }
    if (a->fileindex) return true;
    ustring current, prev;
    if (!metadata_paths(*this, *a, previous, s, path, current, prev)) return false;
    try {
        bool incremental = a->level != 0 && !previous.empty();
        if (incremental && !take_previous_metadata(*this, prev, current, previous, path)) return false;
        return open_metadata_file(*this, *a, current, previous, s, path);
    } catch (const ZQRMgrException &x) {
        if (x.code() == 5913 && output::global() != nullptr)
            output::global()->print(
                1, "%d[ZQ_ERR_SO_NODE_UNAVAILABLE]:'%s': Data target node is unavailable for backup.", 290913,
                path.c_str());
        say(1,
            "Unable to obtain the metadata file of the previous backup '%s' for '%s' from the data target "
            "server: %s. The backup is unsuccessful.",
            previous.c_str(), path.c_str(), x.message().c_str());
    } catch (const Exception &x) {
        if (output::global() != nullptr)
            output::global()->print(
                1, "Exception occurred. Unable to create or verify the metadata file '%s': %s (%d).",
                current.c_str(), x.what(), x.errcode());
    }
    return false;
}

bool context::commit_metadata_obj(const ustring &s, savesetinfo &a)
{
    debug::print("%s", KP_FUNC);
    if (!a.fileindex) return true;
    bool failed = false;
    try {
        if (a.kind == 1 && !a.fileindex->insert_bmr_metadata(file_index_writers(), a.level)) {
            say(3, "Unable to commit the BMR backup metadata information.");
            failed = true;
        }
        file_index_run run;
        file_index_asset &r = run.assets[ustring(s).tolower().c_str()];
        r.natural_id = a.naturalid;
        r.backup_size = a.backupsize != 0 ? a.backupsize : (uint64_t)a.stats->expectedbytes.get();
        r.level = a.level != 0 ? 1 : 0;
        r.mounted_on = a.assetname;
        r.metadata_folder = a.metafolder;
        r.container_folder = a.datafolder;
        r.container_names = a.containernames;
        run.job_id = flags->tracecontext;
        // The record names where the backup lies, as the catalogue row does: a
        // later run checks the two against each other before it builds on it.
        ustring unit = flags->zqr_storageunit;
        run.device_path = unit.empty() || unit.c_str()[0] == '/' ? unit : ustring::concat(ustring("/"), unit);
        run.client_host = flags->clientid;
        run.appliance_host = flags->zqr_server;
        run.appliance_user = flags->zqr_user_name;
        run.retention = flags->retention_time;
        if (!a.fileindex->commit() || !a.fileindex->write_backup_record(run, a.assetname, s)) {
            say(3, "Unable to commit the backup metadata information.");
            failed = true;
        }
        a.fileindex->close();
        a.fileindex = velmo::shared_ptr<file_index_impl>();
    } catch (const Exception &x) {
        if (output::global() != nullptr)
            output::global()->print(3, "Unable to commit the changes to metadata file: %s (%d).", x.what(),
                                    x.errcode());
        return false;
    }
    if (failed) return false;
    if (!singlename(s)) return false;
    ustring local = ustring::sprintf("%s/%s.rec", metadata_cache_folder(a).c_str(), s.c_str());
    ustring remote = context::rec_path(
        context::meta_rec_folder(flags->clientid, flags->app_id, flags->version_number, s), s);
    say(3, "Copying metadata file '%s' to data target server location '%s'.", local.c_str(), remote.c_str());
    // An incremental's file began as a copy of its parent's: what is still
    // equal is stored once, with the parent's.
    ustring parent;
    if (a.level != 0 && singlename(a.prevbackupid) && a.prevbackupid != s)
        parent = context::rec_path(
            context::meta_rec_folder(flags->clientid, flags->app_id, flags->version_number, a.prevbackupid),
            a.prevbackupid);
    if (!copy_file_local_to_zq(local, remote, parent)) {
        say(3, "Unable to copy the metadata file '%s' to data target server.", local.c_str());
        return false;
    }
    // Written only once the backup it describes is whole.
    if (!a.checked.empty())
        write_checked(zqconn != nullptr ? zqconn->handle() : 0, flags->zqr_storageunit, flags->zqr_tag,
                      checkedrecord::pathbeside(std::string(remote.c_str(), remote.length())).c_str(),
                      a.checked, std::string(slashjoin(a.datafolder, s).c_str()));
    if (!flags->retain_metarec && exists(local)) {
        debug::print("Removing the current metadata file '%s'.", local.c_str());
        ::unlink(local.c_str());
    }
    if (flags->backup_level == 0 && singlename(a.prevbackupid)) {
        ustring legacy = ustring::sprintf("%s/%s.rec", flags->fwdquoralinktmpdir.striptrailing('/').c_str(),
                                          a.prevbackupid.c_str());
        if (exists(legacy)) {
            debug::print("Removing the legacy metadata file '%s'.", legacy.c_str());
            ::unlink(legacy.c_str());
        }
    }
    return true;
}

bool context::init_changelist_data(workelem *w)
{
    mtexscope hold(metamutex);
    savesetinfo *a = asset(w->assetname);
    if (a == nullptr) return false;
    if (a->changelistdb) return true;
    auto sub = a->subassets.find(w->subasset);
    ustring name = sub != a->subassets.end() ? sub->second.changelistpath : ustring();
    if (init_changelist_object(name, w->assetname) && a->changelistdb) {
        // An incremental walks the asset as one target from its first
        // slice's change list: the other slices' changes are added to it, or
        // their changed and new files would be taken as unchanged or missed.
        for (auto &other : a->subassets) {
            const ustring &more = other.second.changelistpath;
            if (other.first == w->subasset || more.empty() || more == name) continue;
            if (!merge_changelist(more, *a)) {
                set_asset_backup_status(elementpath(w), w->assetname, 0);
                set_asset_error(*a, "Unable to initialize the changelist data.");
                return false;
            }
        }
        // The sorted table belongs to the change list, which the change-list walker reads.
        if (a->changelist && a->changelist->sort_crawl_data()) return true;
        if (output::global() != nullptr)
            output::global()->print(1, "%sError creating temp changelist table", "[NAS-Changelist]: ");
        set_asset_error(*a, "Error creating temp changelist db.");
        return false;
    }
    set_asset_backup_status(elementpath(w), w->assetname, 0);
    if (output::global() != nullptr)
        output::global()->print(1, "%sUnable to initialize the changelist data.", "[NAS-Changelist]: ");
    set_asset_error(*a, "Unable to initialize the changelist data.");
    return false;
}

bool context::merge_changelist(const ustring &name, savesetinfo &a)
{
    ustring remote = chunk_metadata_zq_path(flags->clientid, name);
    int slash = name.rfindchar('/');
    // A name of its own: a slice named like the first must not replace its local copy.
    ustring local = chunk_metadata_local_path(
        ustring::concat(slash >= 0 ? name.substr((unsigned)slash + 1) : name, ustring(".merge")));
    if (remote.empty() || local.empty() || !a.changelist) return false;
    bool ok = false;
    try {
        if (copy_file_zq_to_local(remote, local)) {
            // The hardened opener vouches for the file before its rows are read.
            changelist_open(local.c_str())->close();
            ok = a.changelist->merge_crawl_data(local);
        }
    } catch (const ZQRMgrException &) {
        ok = false;
    } catch (const Exception &e) {
        if (output::global() != nullptr) output::global()->print(1, "%s%s", "[NAS-Changelist]: ", e.what());
        ok = false;
    }
    ::unlink(local.c_str());
    if (output::global() != nullptr) {
        if (ok)
            output::global()->print(3, "%sThe change list '%s' of another slice is added.",
                                    "[NAS-Changelist]: ", name.c_str());
        else
            output::global()->print(1, "%sThe change list '%s' of another slice cannot be added.",
                                    "[NAS-Changelist]: ", name.c_str());
    }
    return ok;
}

bool context::init_changelist_object(const ustring &name, const ustring &s)
{
    savesetinfo *a = asset(s);
    if (a == nullptr) return false;
    if (a->changelistdb) return true;
    ustring remote = chunk_metadata_zq_path(flags->clientid, name);
    int slash = name.rfindchar('/');
    ustring local = chunk_metadata_local_path(slash >= 0 ? name.substr(slash + 1) : name);
    if (remote.empty() || local.empty()) return false;
    bool ok = false;
    try {
        ok = copy_file_zq_to_local(remote, local);
        if (ok) {
            // Checked by the hardened opener first; the walker's queries go through the index object.
            a->changelistdb = changelist_open(local.c_str());
            a->changelist = file_index_impl::create(local, 0);
        }
    } catch (const ZQRMgrException &) {
        ok = false;
    } catch (const Exception &e) {
        // Downloaded but not opened (no database, or refused): say why, not "download failed".
        if (output::global() != nullptr) output::global()->print(1, "%s%s", "[NAS-Changelist]: ", e.what());
        return false;
    }
    if (ok) {
        if (output::global() != nullptr)
            output::global()->print(3, "%sSuccessfully initialized the change list object.",
                                    "[NAS-Changelist]: ");
        return true;
    }
    if (output::global() != nullptr)
        output::global()->print(1, "%sChange list file ('%s') download failed from dovrel.",
                                "[NAS-Changelist]: ", remote.c_str());
    return false;
}

bool context::write_to_manifest(cycle *c)
{
    debug::print("%s", KP_FUNC);
    int32_t handle = zqconn != nullptr ? zqconn->handle() : 0;
    const ustring &unit = flags->zqr_storageunit;
    uint32_t rc = 0;
    bool ok = ZQR_MakeDir(handle, zqrpath{unit, appstaging_path()}, &rc) && rc == 0;
    if (!ok && output::global() != nullptr)
        output::global()->print(
            1, "Failed make dir of  %s for backup, LSU: %s, zqHandle: %d, ZQR result code: %d, desc: %s",
            appstaging_path().c_str(), unit.c_str(), (int)handle, (int)rc, ZQR_GetErrorString(rc));
    // The manifest's name is made of the trace context and the save set ID.
    if (ok && !singlename(flags->tracecontext)) {
        say(1, "Invalid trace context '%s' for a manifest file name.", flags->tracecontext.c_str());
        ok = false;
    }
    for (auto it = assets.begin(); ok && it != assets.end(); ++it) {
        const ustring &s = it->first;
        savesetinfo &a = *it->second;
        if (!singlename(s)) {
            say(1, "Invalid save set ID '%s' for a manifest file name.", s.c_str());
            ok = false;
            break;
        }
        std::list<libcpp::KeyedJSON> files;
        files.emplace_back(
            "", ustring::sprintf("%s/%s/%s", unit.c_str(), flags->clientid.c_str(), s.c_str()).c_str());
        ustring metafile = context::rec_path(
            context::meta_rec_folder(flags->clientid, flags->app_id, flags->version_number, s), s);
        files.emplace_back("", ustring::sprintf("%s%s", unit.c_str(), metafile.c_str()).c_str());
        ustring data =
            context::previous_data_folder(flags->clientid, flags->app_id, flags->version_number, s);
        if (flags->chunkersize == 0) {
            files.emplace_back("",
                               ustring::sprintf("%s%s/%s.ss", unit.c_str(), data.c_str(), s.c_str()).c_str());
        } else {
            uint64_t n = a.containernames.size();
            if (n == 0) {
                uint64_t size = (uint64_t)a.stats->expectedbytes.get();
                uint64_t chunk = (uint64_t)flags->chunkersize;
                n = (size + chunk - 1) / chunk;
            }
            for (uint64_t i = 1; i <= n; i++)
                files.emplace_back("", ustring::sprintf("%s%s/%s_%lu.ss", unit.c_str(), data.c_str(),
                                                        s.c_str(), (unsigned long)i)
                                           .c_str());
        }
        ustring body;
        if (!manifest_text(files, body)) {
            say(1, "Could not build the manifest of save set ID '%s'.", s.c_str());
            ok = false;
            break;
        }
        ustring name = ustring::sprintf("%s/FS.%s.%s.manifest.json", appstaging_path().c_str(),
                                        flags->tracecontext.c_str(), s.c_str());
        std::map<ustring, ustring> tag{{"ZQ_PLACEMENT_TAG", flags->zqr_tag}};
        uint32_t stream = (uint32_t)-1;
        rc = 0;
        if (!ZQR_OpenStream(handle, zqrpath{unit, name}, 1, 0x1001, tag, &stream, &rc) || rc != 0) {
            if (output::global() != nullptr)
                output::global()->print(1, "Could not open data target stream, error: %s(%d)",
                                        ZQR_GetErrorString(rc), (int)rc);
            ok = false;
            break;
        }
        fileref buffer;
        buffer.create_filemem_copy(body.c_str(), (uint32_t)body.length());
        rc = 0;
        if (!ZQR_Write(handle, stream, buffer, &rc)) {
            if (output::global() != nullptr)
                output::global()->print(1, "Error writing into manifest file, error: %s(%d)",
                                        ZQR_GetErrorString(rc), (int)rc);
            ok = false;
        } else if (rc != 0) {
            if (output::global() != nullptr)
                output::global()->print(1, "Error writing in manifest file, error: %s(%d)",
                                        ZQR_GetErrorString(rc), (int)rc);
            ok = false;
        }
        uint32_t crc = 0;
        if (!ZQR_CloseStream(handle, stream, &crc)) {
            if (output::global() != nullptr)
                output::global()->print(1, " CloseStream on zq failed, error: %s(%d)",
                                        ZQR_GetErrorString(crc), (int)crc);
            ok = false;
        }
    }
    if (ok) return true;
    cycle::seterror(c, 1, "Error occurred in manifest.");
    for (auto &e : assets)
        set_asset_error(*e.second, "Error occurred in manifest.");
    c->add(K_DONE, nullptr);
    c->notifyparent();
    return false;
}
