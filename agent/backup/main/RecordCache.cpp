// Record cache expiry: the hashes of the kept file systems, the expiry
// setting and the removal of outdated record sets and folders, all done
// relative to open folders without following links.
#include "agent/backup/main/RecordCache.h"

#include "agent/backup/main/AgentUtilities.h"
#include "agentbase/agentbus/progress.h"
#include "agentbase/appcommon/AgentSettings.h"
#include "agentbase/appcommon/Identifiers.h"
#include "bxr/lib/bxrdirs.h"
#include "bxr/lib/resdb/bxrtext.h"
#include "liblocal/debug.h"
#include "liblocal/kp_mount.h"
#include "liblocal/kp_vallist.h"

#include <algorithm>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <system_error>
#include <time.h>
#include <unistd.h>

namespace
{

constexpr int64_t DEFAULT_HOURS = 360;
const char *const FLR_MOUNTPOINTS = "/opt/ovq/galdrona/flr/mountpoints";
const char *const EXPIRY_KEY = "--metarec-expiry-days";

[[noreturn]] void fail(const std::string &what, const std::string &path)
{
    throw std::system_error(errno, std::generic_category(), what + " " + path);
}

// An open folder, closed when it goes.
class Folder
{
  public:
    // name relative to the open folder at (AT_FDCWD for a path); a link is not opened.
    Folder(int at, const std::string &name, const std::string &shown) : path(shown)
    {
        fd = openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) fail("cannot open folder", shown);
    }
    ~Folder()
    {
        if (fd >= 0) close(fd);
    }
    Folder(const Folder &) = delete;
    Folder &operator=(const Folder &) = delete;

    // The names of the entries, in directory order, without "." and "..".
    std::vector<std::string> Names() const
    {
        int copy = dup(fd);
        if (copy < 0) fail("cannot list folder", path);
        DIR *d = fdopendir(copy);
        if (d == nullptr) {
            close(copy);
            fail("cannot list folder", path);
        }
        // The copy shares the folder's offset with every earlier listing.
        rewinddir(d);
        std::vector<std::string> names;
        errno = 0;
        while (struct dirent *e = readdir(d)) {
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
            errno = 0;
        }
        int saved = errno;
        closedir(d);
        if (saved != 0) {
            errno = saved;
            fail("cannot list folder", path);
        }
        return names;
    }
    // The entry's own status (a link is not followed).
    struct stat Stat(const std::string &name) const
    {
        struct stat st;
        if (fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            fail("cannot examine", path + "/" + name);
        return st;
    }
    // Removes the entry: a folder must be empty, anything else is unlinked as it is.
    void Remove(const std::string &name, bool folder) const
    {
        if (unlinkat(fd, name.c_str(), folder ? AT_REMOVEDIR : 0) != 0)
            fail("cannot remove", path + "/" + name);
    }
    // Removes the entry with everything in it.
    void RemoveTree(const std::string &name) const
    {
        struct stat st = Stat(name);
        if (S_ISDIR(st.st_mode)) {
            Folder inner(fd, name, path + "/" + name);
            for (const std::string &n : inner.Names())
                inner.RemoveTree(n);
        }
        Remove(name, S_ISDIR(st.st_mode));
    }

    int fd = -1;
    std::string path;
};

// The name up to its last dot; "." and ".." are their own stems.
std::string stem_of(const std::string &name)
{
    if (name == "." || name == "..") return name;
    size_t dot = name.rfind('.');
    return dot == std::string::npos ? name : name.substr(0, dot);
}

// Whether a file of mtime is more than hours old at now. A file system may
// hold times far enough back that the plain difference overflows: such a
// file is as old as can be.
bool older_than(int64_t mtime, int64_t now, int64_t hours)
{
    int64_t age = 0;
    if (__builtin_sub_overflow(now, mtime, &age)) return mtime < now;
    int64_t limit = 0;
    if (__builtin_mul_overflow(hours, int64_t(3600), &limit)) return false;
    return age > limit;
}

// True for the note a run of the asset keeps in its folder ("<id>.run"): the
// next run of the asset reads the note of one that was killed to remove what
// it left on the data target, so the clean-up never removes one.
bool run_note(const std::string &name)
{
    return name.size() > 4 && name.compare(name.size() - 4, 4, ".run") == 0;
}

// The entries of an asset folder, newest first, then the removals.
void expire_in(const Folder &folder, int64_t hours)
{
    struct Entry {
        std::string name;
        time_t mtime;
        bool folder;
    };
    std::vector<Entry> entries;
    for (const std::string &n : folder.Names()) {
        if (run_note(n)) continue;
        struct stat st = folder.Stat(n);
        entries.push_back({n, st.st_mtime, S_ISDIR(st.st_mode)});
    }
    if (entries.empty()) return;
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry &a, const Entry &b) { return a.mtime > b.mtime; });
    const std::string current = stem_of(entries.front().name);
    const time_t newest = entries.front().mtime;
    std::vector<Entry> kept;
    if (entries.size() >= 2) {
        for (const Entry &e : entries) {
            if (stem_of(e.name) != current)
                folder.Remove(e.name, e.folder);
            else
                kept.push_back(e);
        }
    } else {
        kept = entries;
    }
    if (!kept.empty() && older_than(int64_t(newest), int64_t(time(nullptr)), hours))
        for (const Entry &e : kept)
            folder.Remove(e.name, e.folder);
}

// The expiry in hours from the settings file, or the default.
int64_t expiry_hours()
{
    std::map<std::string, std::string> settings;
    if (libappcommon::readKeyValueSettingsFile(settings) != 0) return DEFAULT_HOURS;
    auto it = settings.find(EXPIRY_KEY);
    if (it == settings.end()) return DEFAULT_HOURS;
    const char *text = it->second.c_str();
    char *end = nullptr;
    errno = 0;
    long long days = strtoll(text, &end, 10);
    // Anything but a positive number of days that fits keeps the default.
    if (end == text || errno == ERANGE || days <= 0 || days > INT64_MAX / 24 / 3600) return DEFAULT_HOURS;
    return int64_t(days) * 24;
}

// The save set id of a record file name "<id>.rec" or its journal
// "<id>.rec-journal"; 0 for any other name.
uint64_t record_id(const std::string &name)
{
    size_t digits = 0;
    while (digits < name.size() && name[digits] >= '0' && name[digits] <= '9')
        digits++;
    std::string rest = name.substr(digits);
    if (digits == 0 || digits > 19 || (rest != ".rec" && rest != ".rec-journal")) return 0;
    return strtoull(name.c_str(), nullptr, 10);
}

// True when another process holds a lock on the SQLite database name (a
// backup writes its metadata file in one transaction), or it cannot be told.
bool locked_by_another(const Folder &folder, const std::string &name)
{
    int fd = openat(folder.fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return errno != ENOENT;
    struct flock l = {};
    l.l_type = F_WRLCK;
    l.l_whence = SEEK_SET;
    l.l_start = 0x40000000; // SQLite's lock bytes: pending, reserved, shared
    l.l_len = 512;
    bool held = fcntl(fd, F_GETLK, &l) != 0 || l.l_type != F_UNLCK;
    close(fd);
    return held;
}

std::mutex localLock;
vallist localFilesystems = nullptr; // taken on first use
bool localTaken = false;

} // namespace

bool is_cached_filesystem(const kp_fstab *entry)
{
    if (entry == nullptr || entry->ent.mnt_dir == nullptr) return false;
    const char *dir = entry->ent.mnt_dir;
    {
        std::lock_guard<std::mutex> hold(localLock);
        if (!localTaken) {
            int err = 0;
            localFilesystems = local_saveset_list_with_option(&err, 1);
            localTaken = true;
        }
        bool local = false;
        for (vallist v = localFilesystems; v != nullptr && !local; v = v->next)
            local = strncmp(dir, v->text, strlen(v->text)) == 0;
        if (!local) return false;
    }
    const char *tmp = find_fwdquoralinktmpdir();
    if (tmp != nullptr && *tmp != 0 && strstr(dir, tmp) != nullptr) return false;
    return strstr(dir, FLR_MOUNTPOINTS) == nullptr;
}

std::vector<std::string> list_local_filesystem_hashes()
{
    std::vector<std::string> hashes;
    int err = 0;
    for (kp_fstab *t = getfstab_allow_overrided(&err); t != nullptr; t = t->next) {
        if (!is_cached_filesystem(t)) continue;
        std::string hash = libappcommon::sha1HexText(t->ent.mnt_dir);
        if (KP_DEBUG_ON(9)) debugprintf("Hash of asset name %s = %s\n", t->ent.mnt_dir, hash.c_str());
        hashes.push_back(hash);
    }
    return hashes;
}

void expire_record_sets(const std::string &folder, int64_t hours)
{
    Folder f(AT_FDCWD, folder, folder);
    expire_in(f, hours);
}

namespace
{

// The run lock of the asset folder name in the open cache folder cache:
// "<name>.lock" beside it, which every backup of the asset holds shared to its
// end. Taken exclusively without waiting; -1 with errno (EWOULDBLOCK while a
// run holds it). Made read-only, as a run makes it: flock needs no more.
int take_run_lock(int cache, const std::string &name)
{
    int fd = openat(cache, (name + ".lock").c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

} // namespace

void clean_record_cache()
{
    std::vector<std::string> hashes = list_local_filesystem_hashes();
    int64_t hours = expiry_hours();
    std::string cache;
    record_cache_folder(cache);
    struct stat st;
    // The cache folder itself must be a folder, not a link to one.
    if (lstat(cache.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
    Folder root(AT_FDCWD, cache, cache);
    for (const std::string &name : root.Names()) {
        struct stat e = root.Stat(name);
        if (!S_ISDIR(e.st_mode)) continue;
        int lock = take_run_lock(root.fd, name);
        if (lock < 0) {
            if (KP_DEBUG_ON(1))
                debugprintf("A backup of '%s/%s' is running: it is left as it is.\n", cache.c_str(),
                            name.c_str());
            continue;
        }
        try {
            bool kept = std::find(hashes.begin(), hashes.end(), name) != hashes.end();
            Folder asset(root.fd, name, cache + "/" + name);
            if (kept) expire_in(asset, hours);
            bool notes = false;
            for (const std::string &n : asset.Names()) {
                if (run_note(n))
                    notes = true;
                else if (!kept)
                    asset.RemoveTree(n);
            }
            if (!notes && asset.Names().empty()) root.Remove(name, true);
        } catch (...) { // the lock file is closed whatever was thrown; the throw goes on
            close(lock);
            throw;
        }
        close(lock);
    }
}

int lock_asset_runs(const std::string &assetName)
{
    const char *tmp = find_fwdquoralinktmpdir();
    if (tmp == nullptr || *tmp != '/') {
        errno = ENOENT;
        return -1;
    }
    std::string file;
    record_file_path(file, assetName, "0");
    const std::string folder = file.substr(0, file.rfind('/'));
    const std::string cache = folder.substr(0, folder.rfind('/'));
    // Made as a run makes it: the lock of an asset never backed up here is free.
    if (mkdir(cache.c_str(), 0700) != 0 && errno != EEXIST) return -1;
    int dir = open(cache.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) return -1;
    int fd = take_run_lock(dir, folder.substr(folder.rfind('/') + 1));
    int saved = errno;
    close(dir);
    errno = saved;
    return fd;
}

void keep_newest_record(const std::string &assetName, const std::string &recordName)
{
    std::string file;
    record_file_path(file, assetName, recordName);
    const std::string folder = file.substr(0, file.rfind('/'));
    const uint64_t current = record_id(recordName + ".rec");
    struct stat st;
    if (current == 0 || lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
    Folder f(AT_FDCWD, folder, folder);
    for (const std::string &name : f.Names()) {
        uint64_t id = record_id(name);
        if (id == 0 || id >= current) continue;
        if (!S_ISREG(f.Stat(name).st_mode)) continue;
        const std::string database = name.substr(0, name.find('.')) + ".rec";
        if (locked_by_another(f, database)) continue;
        f.Remove(name, false);
    }
}

namespace
{

// The notes this process made, removed when it ends.
class RunNotes
{
  public:
    ~RunNotes()
    {
        std::lock_guard<std::mutex> hold(lock);
        for (auto &n : notes) {
            ::unlink(n.first.c_str());
            ::close(n.second);
        }
    }
    void add(const std::string &path, int fd)
    {
        std::lock_guard<std::mutex> hold(lock);
        notes.emplace_back(path, fd);
    }
    void drop(const std::string &path)
    {
        std::lock_guard<std::mutex> hold(lock);
        for (auto n = notes.begin(); n != notes.end(); ++n)
            if (n->first == path) {
                // Unlinked while still locked: no other run takes it for a dead run's.
                ::unlink(n->first.c_str());
                ::close(n->second);
                notes.erase(n);
                return;
            }
    }

  private:
    std::mutex lock;
    std::vector<std::pair<std::string, int>> notes; // path, the open and locked note
};

RunNotes &run_notes()
{
    static RunNotes notes;
    return notes;
}

} // namespace

bool note_running_backup(const std::string &assetName, const std::string &id)
{
    if (id.empty() || id.size() > 19 || id.find_first_not_of("0123456789") != std::string::npos) return false;
    std::string file;
    record_file_path(file, assetName, id);
    const std::string folder = file.substr(0, file.rfind('/'));
    const std::string cache = folder.substr(0, folder.rfind('/'));
    // The record cache's folders, as the engine makes them; an existing link is not followed below.
    if (mkdir(cache.c_str(), 0700) != 0 && errno != EEXIST) return false;
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
    int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) return false;
    // Locked before it gets its name: a note under its name is never one nobody holds while its run lives.
    const std::string made = id + ".run.new", name = id + ".run";
    unlinkat(dir, made.c_str(), 0);
    int fd = openat(dir, made.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    // Never over another run's note, which names what that run may have left.
    bool ok = fd >= 0 && flock(fd, LOCK_EX) == 0;
    if (ok && renameat2(dir, made.c_str(), dir, name.c_str(), RENAME_NOREPLACE) != 0)
        // A file system without the exclusive rename: a link fails as well when the name is taken.
        ok = (errno == EINVAL || errno == ENOSYS) && linkat(dir, made.c_str(), dir, name.c_str(), 0) == 0;
    if (ok) unlinkat(dir, made.c_str(), 0);
    if (!ok) {
        const int e = errno;
        if (fd >= 0) close(fd);
        unlinkat(dir, made.c_str(), 0);
        close(dir);
        errno = e;
        return false;
    }
    close(dir);
    run_notes().add(folder + "/" + name, fd);
    return true;
}

void drop_running_note(const std::string &assetName, const std::string &id)
{
    std::string file;
    record_file_path(file, assetName, id);
    run_notes().drop(file.substr(0, file.rfind('/')) + "/" + id + ".run");
}

bool clear_killed_runs(const std::string &cache, const std::string &assetName, const std::string &ownId,
                       bool mayClear, const KilledRunsRoad &road)
{
    // Every run of the asset holds this lock shared to its end, however it
    // ends; only a run that finds no other holder clears what killed runs
    // left, so that what a live run writes is never taken for a killed run's.
    // A run that cannot hold it goes no further: another run would see
    // nobody holding it and take this run's files for a killed run's. The
    // caller has made the cache folder, so a first backup of an asset holds
    // it too.
    std::string folder = cache;
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    const std::string lock = folder + ".lock";
    // Read only: flock needs no more, and a lock file made read-only still locks.
    int fd = ::open(lock.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        road.say(1, "Unable to lock '" + lock + "': " + strerror(errno) + ".");
        return false;
    }
    bool alone = flock(fd, LOCK_EX | LOCK_NB) == 0;
    std::vector<int> deadnotes; // the notes of dead runs, locked by this run until they are removed
    auto clear = [&]() {
        std::set<std::string> catalogued;
        if (!road.catalogued(catalogued)) return; // a catalogue that cannot be read tells nothing of what is complete
        // A note nobody holds is a run's that ended without removing it:
        // one killed, unless its backup is recorded.
        std::vector<std::string> killed, notes;
        if (DIR *d = opendir(folder.c_str())) {
            std::vector<std::string> cached;
            while (struct dirent *e = readdir(d)) {
                std::string name = e->d_name;
                size_t digits = strspn(name.c_str(), "0123456789");
                if (digits == 0 || digits > 19) continue;
                std::string id = name.substr(0, digits);
                if (id == ownId) continue;
                if (name.substr(digits) == ".rec") cached.push_back(id);
                if (name.substr(digits) != ".run") continue;
                int note = openat(dirfd(d), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
                if (note < 0) continue;
                if (flock(note, LOCK_EX | LOCK_NB) != 0) {
                    ::close(note); // a live run's
                    continue;
                }
                deadnotes.push_back(note);
                notes.push_back(id);
            }
            closedir(d);
            for (const std::string &id : notes)
                if (catalogued.count(id) == 0 && !road.kept(id, true)) killed.push_back(id);
            // A cached metadata file of a backup that is not recorded and not
            // on the data target is a killed run's of an agent that made no note.
            for (const std::string &id : cached)
                if (std::find(killed.begin(), killed.end(), id) == killed.end() && catalogued.count(id) == 0 &&
                    !road.kept(id, false))
                    killed.push_back(id);
        }
        auto dropnote = [&](const std::string &id) { ::unlink((folder + "/" + id + ".run").c_str()); };
        for (const std::string &id : notes)
            if (std::find(killed.begin(), killed.end(), id) == killed.end()) dropnote(id);
        for (const std::string &id : killed) {
            uint64_t freed = 0;
            if (!road.remove(id, freed)) continue; // its note and cached copy still name it for the next run
            for (const char *suffix : {".rec", ".rec-journal"})
                ::unlink((folder + "/" + id + suffix).c_str());
            dropnote(id);
            road.say(3, "Removed what the killed backup '" + id + "' of '" + assetName +
                            "' left on the data target: " + std::to_string((unsigned long long)freed) + " bytes.");
        }
    };
    if (alone && mayClear) clear();
    for (int note : deadnotes)
        ::close(note);
    // This run's own files are made after this point, under the shared lock.
    // Another run may hold it while it clears: waited for, said once, and
    // given up when the run is asked to stop.
    bool told = false;
    while (flock(fd, LOCK_SH | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK && errno != EINTR) {
            road.say(1, "Unable to lock '" + lock + "': " + strerror(errno) + ".");
            ::close(fd);
            return false;
        }
        if (Quit) {
            road.say(1, "The wait for the lock '" + lock + "' ended: the run was asked to stop.");
            ::close(fd);
            return false;
        }
        if (!told)
            road.say(3, "Waiting for the lock '" + lock + "': another run of '" + assetName +
                            "' is removing what killed runs left.");
        told = true;
        struct timespec step = {0, 100 * 1000 * 1000};
        nanosleep(&step, nullptr);
    }
    // Held open, and so locked, to the end of the process.
    static std::mutex held;
    static std::vector<int> fds;
    std::lock_guard<std::mutex> hold(held);
    fds.push_back(fd);
    return true;
}
