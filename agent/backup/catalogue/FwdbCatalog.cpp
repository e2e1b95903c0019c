// The backup catalogue file: its schema, the row of a finished backup, and
// the copy on the data target under its lock file.
#include "agent/backup/catalogue/FwdbCatalog.h"

#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_sqlite.h"
#include "liblocal/kp_structext.h"

#include <chrono>
#include <errno.h>
#include <fcntl.h>
#include <jansson.h>
#include <mutex>
#include <sqlite3.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <time.h>
#include <unistd.h>

namespace
{

std::mutex &recordLock()
{
    static std::mutex m;
    return m;
}

std::string &localPath()
{
    static std::string p = "/var/lib/garrison/settings/fwdb.rec";
    return p;
}

errinfo *fail(const char *form, ...) __attribute__((format(printf, 1, 2)));
errinfo *fail(const char *form, ...)
{
    char text[2048];
    va_list ap;
    va_start(ap, form);
    vsnprintf(text, sizeof text, form, ap);
    va_end(ap);
    return msg_create_from_olderrinfo(ERR_TYPE_SQLITE * 10000 + ERR_SEV_ERROR * 1000, text);
}

std::string attribute(const FwdbJob &job, const char *name)
{
    auto it = job.attributes.find(name);
    return it == job.attributes.end() ? std::string() : it->second;
}

const char *const schema =
    "CREATE TABLE IF NOT EXISTS tbl_backups (transactionID INTEGER, savesetName TEXT, backupLevel TEXT, "
    "technology TEXT, startTime INTEGER, savesetRetention INTEGER, sizeInBytes INTEGER, devicePath TEXT, "
    "zqhostName TEXT, zqUser TEXT, subspace TEXT, files TEXT, mdataFile TEXT NOT NULL DEFAULT '', xdr BLOB, "
    "jobId TEXT, isbackupdeleted INTEGER, naturalId TEXT, endTime INTEGER, basePath TEXT);"
    "CREATE TABLE IF NOT EXISTS timestamps (zqhostName TEXT, storageUnit TEXT, timeStamp INTEGER, "
    "subFolderName TEXT);"
    "PRAGMA user_version = 3;";

// Every form of the catalogue this system writes, as its readers need it:
// the sixteen columns of the oldest tbl_backups (later forms add naturalId,
// endTime and basePath, a save set's record database the mount columns) and
// timestamps (older files lack it, or its subFolderName). A file opened to
// be written may still be new and empty: its tables are made after the check.
// The data target's file is written by any host, so it is opened the
// hardened way: a trigger, a view or a table of another shape is refused
// before a statement of ours runs on it.
sqlite_schema_spec catalogShape(bool existing)
{
    return {"backup catalogue",
            {{"tbl_backups",
              {"transactionID", "savesetName", "backupLevel", "technology", "startTime", "savesetRetention",
               "sizeInBytes", "devicePath", "zqhostName", "zqUser", "subspace", "files", "mdataFile", "xdr",
               "jobId", "isbackupdeleted"},
              existing},
             {"timestamps", {"zqhostName", "storageUnit", "timeStamp"}, false}}};
}

// One open catalogue file; closed on every path out.
class Catalog
{
  public:
    ~Catalog()
    {
        if (db != nullptr) sqlite3_close_v2(db);
    }
    // Opens path read-write (made when missing); shown names the file in
    // error texts.
    errinfo *open(const std::string &path, const std::string &shown)
    {
        // The catalogue names every backed-up asset: it is made for its owner
        // alone, whatever the umask (SQLite would make it 0644 and its
        // journal takes the database file's mode).
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) return fail("Unable to open the %s: %s.", shown.c_str(), strerror(errno));
        bool private_ = fchmod(fd, 0600) == 0;
        int why = errno;
        ::close(fd);
        if (!private_) return fail("Unable to make the %s private: %s.", shown.c_str(), strerror(why));
        std::string refused;
        if (kp_sqlite_open_untrusted(path.c_str(), false, catalogShape(false), &db, refused) != SQLITE_OK)
            return fail("Unable to open the %s: %s.", shown.c_str(), refused.c_str());
        sqlite3_busy_timeout(db, 5000);
        char *msg = nullptr;
        if (sqlite3_exec(db, "PRAGMA page_size = 4096;", nullptr, nullptr, &msg) != SQLITE_OK ||
            sqlite3_exec(db, schema, nullptr, nullptr, &msg) != SQLITE_OK) {
            errinfo *e = fail("Unable to create the table in the local SQLite database: %s.", msg ? msg : "");
            sqlite3_free(msg);
            return e;
        }
        return nullptr;
    }
    sqlite3 *db = nullptr;
};

void sleepFor(unsigned ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void (*&lockWait())(unsigned)
{
    static void (*w)(unsigned) = sleepFor;
    return w;
}

// One row of tbl_backups, built once and written to either catalogue.
struct Row {
    uint64_t saveset;
    std::string name, level, technology, device, host, user, files, mdata, jobId, naturalId, basePath;
    uint64_t size;
    int64_t startTime, endTime; // seconds since 1970
};

errinfo *insertRow(Catalog &cat, const Row &r)
{
    sqlite3_stmt *st = nullptr;
    const char *sql = "INSERT INTO tbl_backups VALUES "
                      "(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16,?17,?18,?19);";
    if (sqlite3_prepare_v2(cat.db, sql, -1, &st, nullptr) != SQLITE_OK)
        return fail("Unable to insert the record in local SQLite database: %s.", sqlite3_errmsg(cat.db));
    auto text = [&](int i, const std::string &v) {
        sqlite3_bind_text(st, i, v.data(), (int)v.size(), SQLITE_TRANSIENT);
    };
    sqlite3_bind_int64(st, 1, (sqlite3_int64)r.saveset);
    text(2, r.name);
    text(3, r.level);
    text(4, r.technology);
    sqlite3_bind_int64(st, 5, (sqlite3_int64)r.startTime);
    sqlite3_bind_null(st, 6);
    sqlite3_bind_int64(st, 7, (sqlite3_int64)r.size);
    text(8, r.device);
    text(9, r.host);
    text(10, r.user);
    sqlite3_bind_null(st, 11);
    text(12, r.files);
    text(13, r.mdata);
    sqlite3_bind_null(st, 14);
    text(15, r.jobId);
    sqlite3_bind_int64(st, 16, 0);
    text(17, r.naturalId);
    sqlite3_bind_int64(st, 18, (sqlite3_int64)r.endTime);
    text(19, r.basePath);
    int rc = sqlite3_step(st);
    sqlite3_finalize(st);
    if (rc != SQLITE_DONE)
        return fail("Unable to insert the record in local SQLite database: %s.", sqlite3_errmsg(cat.db));
    return nullptr;
}

// A lock file left by a process that died is taken over once it is this old
// by the data target's clock.
const int64_t STALE_SECONDS = 600;
const int BUDGET_MS = 300000;
const int MAX_STALE_CHECKS = 3;

// One attempt; false with error when the lock is not taken.
bool tryCreateLockFile(FwdbDataTarget &t, const std::string &lock, std::string &error)
{
    bool present = false;
    if (!t.exists(lock, present, error)) return false;
    if (present) {
        error = "File fwdb.rec.lck file already present on data target path '" + lock +
                "'. Retrying the operation.\n";
        return false;
    }
    if (t.createExclusive(lock, error)) return true;
    error =
        "Unable to create the file fwdb.rec.lck file on data target path " + lock + " due to error: " + error;
    return false;
}

// True when the lock was found gone or old enough to be removed.
bool checkStaleLockFile(FwdbDataTarget &t, const std::string &folder, const std::string &lock)
{
    std::string error;
    int64_t lockTime = 0, probeTime = 0;
    if (!t.modifiedAt(lock, lockTime, error)) return true;
    std::string probe = folder + "/lck_" + std::to_string((long)getpid());
    if (!t.createExclusive(probe, error)) return false;
    bool gone = false;
    if (t.modifiedAt(probe, probeTime, error) && probeTime - lockTime >= STALE_SECONDS)
        gone = t.remove(lock, error);
    t.remove(probe, error);
    return gone;
}

// The host's side of a data-target lock file: a kernel lock on a local file
// (one per catalogue folder, beside the local catalogue) that this process
// holds as long as it holds the folder's lock file, noting that file's time
// stamp. The kernel lock dies with its process, so a lock file whose noted
// holder is gone is known for a dead one's at once; a holder on another host
// is known only by the lock file's age.
class LocalHolder
{
  public:
    explicit LocalHolder(const std::string &folder) : folder(folder)
    {
        uint64_t h = 14695981039346656037ull; // FNV-1a: the same name in every process
        for (unsigned char c : folder)
            h = (h ^ c) * 1099511628211ull;
        char name[32];
        snprintf(name, sizeof name, ".holder.%016llx", (unsigned long long)h);
        fd = ::open((localPath() + name).c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    }
    ~LocalHolder()
    {
        if (fd >= 0) ::close(fd);
    }
    LocalHolder(const LocalHolder &) = delete;
    LocalHolder &operator=(const LocalHolder &) = delete;

    // True when this process has the kernel lock (no live process of this
    // host holds the folder's lock file through it).
    bool take()
    {
        if (!held && fd >= 0) held = flock(fd, LOCK_EX | LOCK_NB) == 0;
        return held;
    }
    void drop()
    {
        if (held) flock(fd, LOCK_UN);
        held = false;
    }
    // The time stamp of the lock file a holder of this host took and did not
    // release; false when none is noted.
    bool noted(int64_t &stamp) const
    {
        char text[4096];
        ssize_t n = fd >= 0 ? pread(fd, text, sizeof text - 1, 0) : -1;
        if (n <= 0) return false;
        text[n] = '\0';
        std::string all(text, (size_t)n), head = folder + "\n";
        if (all.compare(0, head.size(), head) != 0) return false;
        char *end = nullptr;
        errno = 0;
        long long v = strtoll(all.c_str() + head.size(), &end, 10);
        if (errno != 0 || end == all.c_str() + head.size() || *end != '\n') return false;
        stamp = v;
        return true;
    }
    void note(int64_t stamp)
    {
        std::string text = folder + "\n" + std::to_string((long long)stamp) + "\n";
        if (ftruncate(fd, 0) != 0 || pwrite(fd, text.data(), text.size(), 0) != (ssize_t)text.size()) clear();
    }
    // A note that cannot be cleared still matches only the lock file it names.
    bool clear() { return fd < 0 || ftruncate(fd, 0) == 0; }

  private:
    std::string folder;
    int fd = -1;
    bool held = false;
};

// With the host's kernel lock taken: the lock file a holder of this host
// left when it died is removed, so the next attempt takes it over at once.
void takeOverFromTheDead(FwdbDataTarget &t, const std::string &lock, LocalHolder &h)
{
    int64_t noted = 0, stamp = 0;
    std::string error;
    if (!h.noted(noted)) return;
    bool present = false;
    if (!t.exists(lock, present, error)) return;
    if (present && (!t.modifiedAt(lock, stamp, error) || stamp != noted)) return;
    if (present && !t.remove(lock, error)) return;
    h.clear();
}

// Takes the data target's lock file of folder; null when this process holds it.
errinfo *acquireLockFile(FwdbDataTarget &t, const std::string &folder, LocalHolder &h)
{
    const std::string lock = folder + "/fwdb.rec.lck";
    int budget = BUDGET_MS, staleChecks = 0;
    bool checked = false;
    std::string error;
    for (;;) {
        bool mine = h.take();
        if (mine) takeOverFromTheDead(t, lock, h);
        if (tryCreateLockFile(t, lock, error)) {
            int64_t stamp = 0;
            std::string why;
            if (mine && t.modifiedAt(lock, stamp, why)) h.note(stamp);
            return nullptr;
        }
        h.drop();
        if (budget > 0) {
            budget -= 1000;
            lockWait()(1000);
            continue;
        }
        if (checked) {
            if (staleChecks >= MAX_STALE_CHECKS) return fail("%s", error.c_str());
            checked = false;
        } else {
            checkStaleLockFile(t, folder, lock);
            staleChecks++;
            checked = true;
        }
        budget = BUDGET_MS;
    }
}

errinfo *releaseLockFile(FwdbDataTarget &t, const std::string &folder, LocalHolder &h)
{
    const std::string lock = folder + "/fwdb.rec.lck";
    std::string error;
    bool present = false;
    // A lock file that stays is left noted: once this process is gone the
    // next recording on this host takes it over.
    if (!t.exists(lock, present, error) || (present && !t.remove(lock, error)))
        return fail("Unable to delete the lock file fwdb.rec.lck on ZQ path %s due to error: %s\n",
                    folder.c_str(), error.c_str());
    h.clear();
    return nullptr;
}

// The row goes into a local copy of the data-target catalogue (a new one
// when there is none yet), which then replaces the file on the data target.
errinfo *insertRemote(FwdbDataTarget &t, const std::string &folder, const Row &r)
{
    std::string error;
    if (!t.makeFolders(folder, error))
        return fail("Unable to create a directory on Dovrel: %s.", error.c_str());
    LocalHolder holder(folder);
    if (errinfo *e = acquireLockFile(t, folder, holder)) return e;
    const std::string remote = folder + "/fwdb.rec", replacement = folder + "/tempfwdb.rec";
    const char *tmpdir = getenv("TMPDIR");
    std::string local = std::string(tmpdir != nullptr && *tmpdir ? tmpdir : "/tmp") + "/fwdbXXXXXX";
    errinfo *result = nullptr;
    int fd = mkstemp(&local[0]);
    bool present = false;
    if (fd < 0) {
        result = fail("Unable to create the Sqlite path on local host: %s.", strerror(errno));
        local.clear();
    } else {
        close(fd);
        if (!t.exists(remote, present, error))
            result = fail("Unable to get the SQLite databases status: %s.", error.c_str());
        else if (present && !t.fetch(remote, local, error))
            result = fail("Failed to copy sqlite file from data target: %s.", error.c_str());
    }
    if (result == nullptr) {
        Catalog cat;
        result = cat.open(local, "SQLite database of data target path '" + remote + "'");
        if (result == nullptr) result = insertRow(cat, r);
    }
    if (result == nullptr && !t.store(local, replacement, error))
        result =
            fail("Unable to write to the file '%s' on data target: %s.", replacement.c_str(), error.c_str());
    if (result == nullptr && present && !t.remove(remote, error))
        result = fail("Unable to remove fwdb record file from data target path %s due to error: %s.\n",
                      remote.c_str(), error.c_str());
    if (result == nullptr && !t.rename(replacement, remote, error))
        result =
            fail("Unable to move temp record file from data target path %s to data target path '%s' due to "
                 "error: %s.\n",
                 replacement.c_str(), remote.c_str(), error.c_str());
    if (!local.empty()) unlink(local.c_str());
    errinfo *released = releaseLockFile(t, folder, holder);
    if (result == nullptr) return released;
    err_free(released);
    return result;
}

} // namespace

void fwdb_set_local_catalog_path(const std::string &path)
{
    localPath() = path;
}

std::string fwdb_local_catalog_path()
{
    return localPath();
}

void fwdb_set_lock_wait(void (*wait)(unsigned milliseconds))
{
    lockWait() = wait != nullptr ? wait : sleepFor;
}

std::string build_file_list_json(const std::vector<std::string> &paths, const std::string &prefix)
{
    json_t *list = json_array();
    for (size_t i = 0; i < paths.size(); i++) {
        const std::string &p = paths[i];
        // A path outside the prefix keeps its whole text.
        bool under = p.size() > prefix.size() && p.compare(0, prefix.size(), prefix) == 0;
        std::string name = under ? p.substr(prefix.size() + 1) : p;
        if (name.size() > 1023) name.resize(1023);
        json_t *file = json_object();
        json_object_set_new(file, "name", json_stringn(name.data(), name.size()));
        json_object_set_new(file, "type", json_string(i == 0 ? "stub" : i == 1 ? "metadata" : "data"));
        json_t *entry = json_object();
        json_object_set_new(entry, "file", file);
        json_array_append_new(list, entry);
    }
    json_t *top = json_object();
    json_object_set_new(top, "files", list);
    char *dumped = json_dumps(top, JSON_COMPACT | JSON_PRESERVE_ORDER);
    std::string text = dumped != nullptr ? dumped : "";
    free(dumped);
    json_decref(top);
    return text;
}

std::string fwdb_data_target_folder(const std::map<std::string, std::string> &attributes)
{
    auto get = [&](const char *name) {
        auto it = attributes.find(name);
        return it == attributes.end() ? std::string() : it->second;
    };
    std::string device = get("BXR_DFA_SI_DEVICE_PATH");
    if (device.empty()) return std::string();
    std::string tag = get("BXR_DFA_SI_ZQTAG");
    if (tag.empty()) tag = get("hostname");
    if (tag.empty()) tag = get("auth index");
    if (tag.empty()) {
        char host[256] = {0};
        gethostname(host, sizeof host - 1);
        tag = host;
    }
    return (device[0] == '/' ? "" : "/") + device + "/" + tag;
}

errinfo *fwdb_record_backup(const std::string &assetName, const FwdbJob &job, const std::string &basePath,
                            uint64_t size, const std::vector<std::string> &files, const char *level,
                            const char *technology, const std::string &naturalId, FwdbDataTarget *target)
{
    std::string where = attribute(job, "DFA_SI_CATALOG");
    if (job.attributes.count("DFA_SI_CATALOG") && where == "None") return nullptr;
    if (level == nullptr || technology == nullptr) return fail("Arguments or flags are missing.\n");
    if (job.savesetId == 0) return fail("Invalid saveset time. saveset time from attribute list is zero.\n");
    if (assetName.empty()) return fail("Unable to obtain the save set name.\n");
    Row r;
    r.device = attribute(job, "BXR_DFA_SI_DEVICE_PATH");
    if (r.device.empty()) return fail("Failed to get data target device path from attribute list.\n");
    if (r.device[0] != '/') r.device = "/" + r.device;
    if (files.empty()) return fail("Unable to obtain the backup index files from attribute list.\n");
    r.saveset = job.savesetId;
    r.name = assetName;
    r.level = level;
    r.technology = technology;
    r.files = build_file_list_json(files, r.device);
    r.jobId = attribute(job, "JOB_ID");
    if (r.jobId.empty()) r.jobId = "00000000-0000-0000-0000-000000000000";
    r.mdata = attribute(job, "DR_MDATAFILE_VAR");
    r.host = attribute(job, "BXR_DFA_SI_ZQ_HOST");
    r.user = attribute(job, "BXR_DFA_SI_ZQ_USER");
    r.naturalId = naturalId;
    r.basePath = basePath;
    r.size = size;
    r.endTime = (int64_t)time(nullptr);
    r.startTime = job.startTime > 0 && job.startTime <= r.endTime ? job.startTime : r.endTime;

    std::lock_guard<std::mutex> hold(recordLock());
    if (where != "Remote") {
        Catalog cat;
        if (errinfo *e = cat.open(localPath(), "local SQLite database '" + localPath() + "'")) return e;
        if (errinfo *e = insertRow(cat, r)) return e;
    }
    if (where == "Local" || target == nullptr) return nullptr;
    std::string folder = fwdb_data_target_folder(job.attributes);
    errinfo *e = insertRemote(*target, folder, r);
    if (e == nullptr || where == "Remote") return e;
    // The local row stands; the next synchronisation brings the data target up to date.
    msg_print(
        0, 2, MSG_DEST_STDOUT,
        "Unable to insert the record in remote SQLite database '%s'. Error: %s. Resetting the timestamp "
        "counter to 0. Next backup will synchronize SQLite databases.",
        STX_KIND_TEXT, (folder + "/fwdb.rec").c_str(), STX_KIND_TEXT, e->text != nullptr ? e->text : "");
    err_free(e);
    return nullptr;
}

bool fwdb_backups_of(const std::string &assetName, const std::string &devicePath, const char *technology,
                     std::vector<uint64_t> &ids, std::string &error)
{
    ids.clear();
    std::string device = devicePath.empty() || devicePath[0] == '/' ? devicePath : "/" + devicePath;
    std::lock_guard<std::mutex> hold(recordLock());
    const std::string &path = localPath();
    if (access(path.c_str(), F_OK) != 0) {
        if (errno == ENOENT) return true;
        error = "Unable to reach the local SQLite database '" + path + "': " + strerror(errno) + ".";
        return false;
    }
    sqlite3 *db = nullptr;
    std::string why;
    // Other runs on this host write the local catalogue while it is read: a
    // read-only open that takes SQLite's locks, not an immutable one.
    if (kp_sqlite_open_untrusted(path.c_str(), true, catalogShape(true), &db, why, true) != SQLITE_OK) {
        error = "Unable to open the local SQLite database '" + path + "': " + why + ".";
        return false;
    }
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt *st = nullptr;
    const char *sql = "SELECT transactionID FROM tbl_backups WHERE savesetName = ?1 AND technology = ?2 AND "
                      "devicePath = ?3 AND IFNULL(isbackupdeleted, 0) = 0 ORDER BY ROWID DESC;";
    bool ok = sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK;
    if (ok) {
        sqlite3_bind_text(st, 1, assetName.data(), (int)assetName.size(), SQLITE_TRANSIENT);
        sqlite3_bind_text(st, 2, technology != nullptr ? technology : "", -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(st, 3, device.data(), (int)device.size(), SQLITE_TRANSIENT);
        int rc;
        while ((rc = sqlite3_step(st)) == SQLITE_ROW)
            ids.push_back((uint64_t)sqlite3_column_int64(st, 0));
        ok = rc == SQLITE_DONE;
    }
    if (!ok) {
        error = "Unable to read the backups of '" + assetName + "' from the local SQLite database '" + path +
                "': " + sqlite3_errmsg(db) + ".";
        ids.clear();
    }
    sqlite3_finalize(st);
    sqlite3_close_v2(db);
    return ok;
}
