// The backup catalogue file: its schema, the row of a finished backup, and
// the copy on the data target under its lock file.
#include "agent/backup/catalogue/FwdbCatalog.h"

#include "agentbase/agentbus/progress.h"
#include "bxr/lib/bxrdirs.h"
#include "bxr/lib/media/zqvfs.h"
#include "liblocal/debug.h"
#include "liblocal/kp_file.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_sqlite.h"
#include "liblocal/kp_structext.h"
#include "quillet/base/errfailure.h"

#include <algorithm>
#include <chrono>
#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <functional>
#include <jansson.h>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sqlite3.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <system_error>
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

// A message just made (by the message library) as the failure it is; the
// message itself is freed.
errfailure taken(errinfo *made)
{
    errfailure f(made);
    err_free(made);
    return f;
}

// The catalogue's own failure of a text.
errfailure failure(const char *form, ...) __attribute__((format(printf, 1, 2)));
errfailure failure(const char *form, ...)
{
    char text[2048];
    va_list ap;
    va_start(ap, form);
    vsnprintf(text, sizeof text, form, ap);
    va_end(ap);
    return taken(msg_create_from_olderrinfo(ERR_TYPE_SQLITE * 10000 + ERR_SEV_ERROR * 1000, text));
}

// The text of a failure, as traces and messages quote it.
const char *textOf(const errfailure &x)
{
    return x.info()->text != nullptr ? x.info()->text : "";
}

// Closes a catalogue handle when the step that opened it ends, however it ends.
struct Closing {
    sqlite3 *&db;
    ~Closing() { close_sqlite_database(&db); }
};

std::string attribute(const FwdbJob &job, const char *name)
{
    auto it = job.attributes.find(name);
    return it == job.attributes.end() ? std::string() : it->second;
}

void sleepFor(unsigned ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void (*&lockWait())(unsigned)
{
    static void (*w)(unsigned) = sleepFor;
    return w;
}

// ---- the catalogue database ----

const int64_t NO_ERROR_VALUE = 55000;

// The failure of an SQLite result code other than success: message 34245
// with value 273000 + code for busy and locked, 274000 + code else.
errfailure sqliteFailure(int code)
{
    int primary = code & 0xff;
    int value = (primary == SQLITE_BUSY || primary == SQLITE_LOCKED ? 273000 : 274000) + primary;
    return taken(msg_create(34245, value, "%s", STX_KIND_TEXT, sqlite3_errstr(code)));
}

// A trace of level n (n >= 1); level 0 lines print whenever Debug is not negative.
void trace(int level, const char *form, ...) __attribute__((format(printf, 2, 3)));
void trace(int level, const char *form, ...)
{
    if (level == 0 ? Debug < 0 : !KP_DEBUG_ON(level)) return;
    char text[4096];
    va_list ap;
    va_start(ap, form);
    vsnprintf(text, sizeof text, form, ap);
    va_end(ap);
    debugprintf("%s", text);
}

// A refusal traced at level 1 and thrown as the catalogue's failure, in the
// same words.
[[noreturn]] void fail_traced(const char *form, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void fail_traced(const char *form, ...)
{
    char text[4096];
    va_list ap;
    va_start(ap, form);
    vsnprintf(text, sizeof text, form, ap);
    va_end(ap);
    trace(1, "%s", text);
    // The failure keeps what its own text buffer holds.
    text[2047] = 0;
    throw failure("%s", text);
}

std::string num(long long v)
{
    return std::to_string(v);
}

int &busyTimeout()
{
    static int ms = 5000;
    return ms;
}

// SQLite's message for db, or its description of code without one.
const char *why(sqlite3 *db, int code)
{
    return db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code);
}

// One run of a statement with bound text values, rows handed to reader.
int runBound(sqlite3 *db, const char *sql, const std::vector<const char *> &values, fwdb_row_reader reader,
             void *data, char **error)
{
    sqlite3_stmt *st = nullptr;
    int rc = sqlite3_prepare_v2(db, sql, -1, &st, nullptr);
    for (size_t i = 0; rc == SQLITE_OK && i < values.size(); i++)
        rc = values[i] != nullptr ? sqlite3_bind_text(st, (int)i + 1, values[i], -1, SQLITE_TRANSIENT)
                                  : sqlite3_bind_null(st, (int)i + 1);
    while (rc == SQLITE_OK || rc == SQLITE_ROW) {
        rc = sqlite3_step(st);
        if (rc != SQLITE_ROW) break;
        int n = sqlite3_column_count(st);
        std::vector<char *> texts((size_t)n + 1), names((size_t)n + 1);
        for (int c = 0; c < n; c++) {
            texts[(size_t)c] = (char *)sqlite3_column_text(st, c);
            names[(size_t)c] = (char *)sqlite3_column_name(st, c);
        }
        if (reader != nullptr && reader(data, n, texts.data(), names.data()) != 0) {
            rc = SQLITE_ABORT;
            break;
        }
    }
    if (rc == SQLITE_DONE) rc = SQLITE_OK;
    if (error != nullptr) {
        *error = nullptr;
        if (rc != SQLITE_OK)
            *error = sqlite3_mprintf("%s", rc == SQLITE_ABORT ? sqlite3_errstr(rc) : sqlite3_errmsg(db));
    }
    sqlite3_finalize(st);
    return rc;
}

// The busy retry around attempt.
template <class Attempt> int withRetry(const char *sql, char **error, Attempt attempt)
{
    char *local = nullptr;
    char **msg = error != nullptr ? error : &local;
    *msg = nullptr;
    // Each attempt may spend the busy timeout too: it counts as waited.
    int waited = 0;
    auto timed = [&]() {
        const auto began = std::chrono::steady_clock::now();
        int r = attempt(msg);
        waited += (int)std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began)
                      .count();
        return r;
    };
    int rc = timed();
    // Told once, before the first pause, whatever the attempt itself spent.
    bool told = false;
    while ((rc == SQLITE_BUSY || rc == SQLITE_LOCKED) && !Quit && waited <= 600) {
        int wait = waited <= 300 ? 30 : 60;
        if (!told)
            msg_print(0, 0, 1,
                      "Waiting for a catalogue that another process is writing (SQLite finds it busy or "
                      "locked): retried for at most 11 minutes.\n");
        told = true;
        trace(1,
              "Unable to run the SQL statement '%s'. SQLite database is either busy or locked. SQLite error "
              "code: %d. Retrying after %d seconds.\n",
              *msg != nullptr ? *msg : "", rc, wait);
        sqlite3_free(*msg);
        *msg = nullptr;
        waited += wait;
        lockWait()((unsigned)wait * 1000);
        rc = timed();
    }
    if (rc != SQLITE_OK) {
        trace(1, "Statement: %s\n", sql);
        msg_print(199540, 3, 2, "Unable to run the SQL statement '%s'. SQLite error code: %d.\n",
                  STX_KIND_TEXT, *msg != nullptr ? *msg : "", STX_KIND_INT, num(rc).c_str());
    }
    sqlite3_free(local);
    return rc;
}

// A number read as decimal text; NULL reads as 0.
int64_t number(const char *text)
{
    return text != nullptr ? strtoll(text, nullptr, 10) : 0;
}

std::string cut(const char *text, size_t limit)
{
    std::string s = text != nullptr ? text : "";
    if (s.size() > limit) s.resize(limit);
    return s;
}

// Fills r from a row of at least 16 columns, by position.
void fillRecord(fwdb_transaction_record &r, int n, char **t)
{
    auto col = [&](int i) -> const char * { return i <= n ? t[i - 1] : nullptr; };
    r.transactionID = number(col(1));
    r.savesetName = cut(col(2), 1023);
    r.backupLevel = cut(col(3), 1023);
    r.technology = cut(col(4), 1023);
    r.startTime = number(col(5));
    r.sizeInBytes = number(col(7));
    r.devicePath = cut(col(8), 1023);
    r.zqhostName = cut(col(9), 1023);
    r.zqUser = cut(col(10), 1023);
    r.subspace = cut(col(11), 1023);
    r.files = col(12) != nullptr ? col(12) : "";
    r.mdataFile = cut(col(13), 12287);
    r.xdr = cut(col(14), 12287);
    r.jobId = cut(col(15), 1023);
    r.isbackupdeleted = number(col(16));
    if (n == 16) return;
    r.naturalId = cut(col(17), 1023);
    r.endTime = number(col(18));
    r.basePath = cut(col(19), 1023);
    if (n <= 19) return;
    r.mountedOnPath = cut(col(20), 1023);
    r.mountType = cut(col(21), 1023);
    r.mountVersion = cut(col(22), 1023);
}

const char *const INSERT_SQL =
    "INSERT INTO tbl_backups (transactionID, savesetName, backupLevel, technology, startTime, "
    "savesetRetention, sizeInBytes, devicePath, zqhostName, zqUser, subspace, files, mdataFile, xdr, jobId, "
    "isbackupdeleted, naturalId, endTime, basePath) VALUES "
    "(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16,?17,?18,?19);";

const char *const SELECT_COLUMNS =
    "transactionID, savesetName, backupLevel, technology, startTime, savesetRetention, sizeInBytes, "
    "devicePath, zqhostName, zqUser, subspace, files, mdataFile, xdr, jobId, isbackupdeleted, naturalId, "
    "endTime, basePath";

// Prepares and binds the insertion of r.
sqlite3_stmt *prepareInsert(sqlite3 *db, const fwdb_transaction_record &r, bool bulk)
{
    sqlite3_stmt *made = nullptr, **st = &made;
    int rc = sqlite3_prepare_v2(db, INSERT_SQL, -1, st, nullptr);
    if (rc != SQLITE_OK) {
        if (bulk)
            trace(0,
                  "Error occurred in inserting the SQLite records during bulk insertion. SQL statement '%s' "
                  "SQLite error code: %s.\n",
                  INSERT_SQL, sqlite3_errmsg(db));
        else
            trace(1,
                  "SQLite '%s' statement error occurred in preparing an index record lookup. SQLite error "
                  "code: %d.\n",
                  INSERT_SQL, rc);
        throw sqliteFailure(rc);
    }
    struct Bind {
        const char *field;
        int rc;
    } binds[] = {
        {"transactionID", sqlite3_bind_int64(*st, 1, r.transactionID)},
        {"savesetName",
         sqlite3_bind_text(*st, 2, r.savesetName.data(), (int)r.savesetName.size(), SQLITE_STATIC)},
        {"backupLevel",
         sqlite3_bind_text(*st, 3, r.backupLevel.data(), (int)r.backupLevel.size(), SQLITE_STATIC)},
        {"technology",
         sqlite3_bind_text(*st, 4, r.technology.data(), (int)r.technology.size(), SQLITE_STATIC)},
        {"startTime", sqlite3_bind_int64(*st, 5, r.startTime)},
        {"savesetRetention", sqlite3_bind_null(*st, 6)},
        {"sizeInBytes", sqlite3_bind_int64(*st, 7, r.sizeInBytes)},
        {"devicePath",
         sqlite3_bind_text(*st, 8, r.devicePath.data(), (int)r.devicePath.size(), SQLITE_STATIC)},
        {"zqhostName",
         sqlite3_bind_text(*st, 9, r.zqhostName.data(), (int)r.zqhostName.size(), SQLITE_STATIC)},
        {"zqUser", sqlite3_bind_text(*st, 10, r.zqUser.data(), (int)r.zqUser.size(), SQLITE_STATIC)},
        {"subspace", sqlite3_bind_null(*st, 11)},
        {"files", r.files.empty()
                      ? sqlite3_bind_null(*st, 12)
                      : sqlite3_bind_text(*st, 12, r.files.data(), (int)r.files.size(), SQLITE_STATIC)},
        {"mdataFile", sqlite3_bind_text(*st, 13, r.mdataFile.data(), (int)r.mdataFile.size(), SQLITE_STATIC)},
        {"xdr", sqlite3_bind_null(*st, 14)},
        {"jobId", sqlite3_bind_text(*st, 15, r.jobId.data(), (int)r.jobId.size(), SQLITE_STATIC)},
        {"isbackupdeleted", sqlite3_bind_int64(*st, 16, r.isbackupdeleted)},
        {"naturalId", sqlite3_bind_text(*st, 17, r.naturalId.data(), (int)r.naturalId.size(), SQLITE_STATIC)},
        {"endTime", sqlite3_bind_int64(*st, 18, r.endTime)},
        {"basePath", sqlite3_bind_text(*st, 19, r.basePath.data(), (int)r.basePath.size(), SQLITE_STATIC)},
    };
    for (const Bind &b : binds)
        if (b.rc != SQLITE_OK) {
            trace(1, "Unable to bind the field '%s'. SQLite error code: %d.\n", b.field, b.rc);
            sqlite3_finalize(*st);
            *st = nullptr;
            throw sqliteFailure(b.rc);
        }
    return made;
}

// Steps and finalizes a prepared insertion.
void stepInsert(sqlite3 *db, sqlite3_stmt *st, bool bulk)
{
    int rc = sqlite3_step(st);
    if (rc != SQLITE_DONE) {
        trace(bulk ? 0 : 1,
              "Error occurred in running the SQL '%s' during an index record insertion. SQLite error code: "
              "%d.\n",
              INSERT_SQL, rc);
        errfailure e = taken(msg_create(
            184850, NO_ERROR_VALUE,
            "Error occurred in running the SQL '%s' during an index record insertion. SQLite error code: "
            "%d.\n",
            STX_KIND_TEXT, INSERT_SQL, STX_KIND_INT, num(rc).c_str()));
        sqlite3_finalize(st);
        throw e;
    }
    int fin = sqlite3_finalize(st);
    (void)db;
    if (fin != SQLITE_OK) {
        const char *form =
            bulk ? "Error occurred in finalizing the SQL '%s' during an bulk record insertion. SQLite "
                   "error code: %d.\n"
                 : "Error occurred in finalizing the SQL '%s' during an index record insertion. "
                   "SQLite error code: %d.\n";
        trace(bulk ? 0 : 1, form, INSERT_SQL, fin);
        errfailure::raise(msg_create(bulk ? 187398 : 184851, NO_ERROR_VALUE, form, STX_KIND_TEXT, INSERT_SQL,
                                     STX_KIND_INT, num(fin).c_str()));
    }
}

// A failure inside a transaction: rolled back before it is passed on.
void undo(sqlite3 *db)
{
    try {
        rollback_transaction(db);
    } catch (const errfailure &) {
        // Traced where it failed; the failure that undoes is the one told.
    }
}

// A transaction step whose failure is only traced where it failed.
template <class Step> void quietly(Step step)
{
    try {
        step();
    } catch (const errfailure &) {
        // Traced by the step itself.
    }
}

// The open mutex: catalogue files are opened one at a time by a process.
std::mutex &openLock()
{
    static std::mutex m;
    return m;
}

// Runs an optional setting; its failure is traced with form and reported.
bool setting(sqlite3 *db, const char *sql, const char *form)
{
    char *msg = nullptr;
    int rc = sqlite3_exec(db, sql, nullptr, nullptr, &msg);
    if (rc != SQLITE_OK) trace(1, form, sql, msg != nullptr ? msg : "", rc);
    sqlite3_free(msg);
    return rc == SQLITE_OK;
}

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

// One attempt at opening path: SQLite's result code (SQLITE_CANTOPEN when
// the file could not be made private), reason saying what went wrong.
int openOnce(sqlite3 **slot, const char *path, bool appliance, bool readonly, std::string &reason)
{
    std::string refused;
    int rc;
    if (appliance) {
        rc = sqlite3_open_v2(path, slot, readonly ? SQLITE_OPEN_READONLY : 0x10006, ZQVFS_NAME);
        if (rc == SQLITE_OK && *slot != nullptr) {
            rc = kp_sqlite_harden(*slot, catalogShape(readonly), refused);
            if (rc != SQLITE_OK) close_sqlite_database(slot);
        } else if (*slot != nullptr) {
            refused = sqlite3_errmsg(*slot);
        }
    } else {
        if (!readonly) {
            // The catalogue names every backed-up asset: it is made for its
            // owner alone, whatever the umask (SQLite would make it 0644 and
            // its journal takes the database file's mode).
            int fd = ::open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
            bool private_ = fd >= 0 && fchmod(fd, 0600) == 0;
            int err = errno;
            if (fd >= 0) ::close(fd);
            if (!private_) {
                reason = fd < 0 ? strerror(err) : std::string("cannot be made private: ") + strerror(err);
                return SQLITE_CANTOPEN;
            }
        }
        // Other runs on this host write the local catalogue while it is read:
        // a read-only open takes SQLite's locks rather than an immutable one.
        rc = kp_sqlite_open_untrusted(path, readonly, catalogShape(readonly), slot, refused, readonly);
    }
    if (rc != SQLITE_OK) {
        trace(1, "Unable to create the SQLite database at pathname '%s'. SQLite error code: %d.\n", path, rc);
        reason = !refused.empty() ? refused : sqlite3_errstr(rc);
        return rc;
    }
    if (*slot == nullptr) {
        trace(1,
              "SQLite internal error. Unable to create the SQLite database at pathname '%s'. SQLite error "
              "code: %d\n",
              path, rc);
        reason = sqlite3_errstr(SQLITE_INTERNAL);
        return SQLITE_INTERNAL;
    }
    sqlite3 *db = *slot;
    sqlite3_busy_timeout(db, busyTimeout());
    char *msg = nullptr;
    bool modes = true;
    if (appliance) {
        rc = sqlite3_exec(db, "PRAGMA temp_store = 2", nullptr, nullptr, &msg);
        if (rc != SQLITE_OK) {
            trace(0, "Unable to load the Sqlite Database in memory: %s. SQLite error code: %d\n",
                  msg != nullptr ? msg : "", rc);
            reason = msg != nullptr ? msg : sqlite3_errstr(rc);
            sqlite3_free(msg);
            return rc;
        }
        // The appliance's file system keeps no journal file beside a file:
        // the rollback journal stays in memory, so that a failed statement
        // or transaction still leaves the file as it was. Changes of this
        // system's own go through a private local copy that replaces the
        // data-target file whole, which a crash cannot leave half-written.
        modes =
            setting(db, "PRAGMA synchronous = OFF;",
                    "Unable to set the database synchronous mode using '%s': %s. SQLite error code: %d\n") &&
            setting(db, "PRAGMA journal_mode = MEMORY;",
                    "Unable to set the database journal mode using '%s': %s. SQLite error code: %d\n");
    } else {
        modes =
            setting(db, "PRAGMA synchronous = NORMAL;",
                    "Unable to set the database synchronous mode using '%s': %s. SQLite error code: %d\n") &&
            setting(db, "PRAGMA journal_mode = DELETE;",
                    "Unable to set the database journal mode using '%s': %s. SQLite error code: %d\n") &&
            setting(db, "PRAGMA journal_size_limit = 1024000;",
                    "Unable to set the database journal size using '%s': %s. SQLite error code: %d\n");
    }
    if (!modes)
        trace(1,
              "Unable to set the SQLite database mode as normal, and normal mode journal setting: %s.\nUsing "
              "the "
              "default SQLite mode.",
              sqlite3_errmsg(db));
    if (!setting(db, "PRAGMA default_locking_mode = EXCLUSIVE;",
                 "Unable to set the SQLite locking mode using '%s': %s. SQLite error code: %d\n"))
        trace(
            1,
            "Unable to set the SQLite locking mode as exclusive: %s. Using the default SQLite locking mode.",
            sqlite3_errmsg(db));
    if (!setting(db, "PRAGMA page_size = 4096;",
                 "Unable to set the database page size using '%s': %s. SQLite error code: %d\n") ||
        !setting(db, "PRAGMA cache_size = 5000;",
                 "Unable to set the database cache size using '%s': %s. SQLite error code: %d\n"))
        trace(1,
              "Unable to set the SQLite database page and cache size: %s.\nUsing the default SQLite page and "
              "cache size.",
              sqlite3_errmsg(db));
    return SQLITE_OK;
}

// Opens as open_catalog_database does, reason holding what the last
// attempt met (a refused shape says what is wrong).
void openCatalog(sqlite3 **slot, const char *path, bool appliance, bool readonly, std::string &reason)
{
    *slot = nullptr;
    bool damaged = false;
    for (int attempt = 0; attempt < 5 && !damaged; attempt++) {
        std::lock_guard<std::mutex> hold(openLock());
        const int rc = openOnce(slot, path, appliance, readonly, reason);
        if (rc == SQLITE_OK) {
            trace(1, "Successfully created the SQLite database at pathname '%s'.\n ", path);
            return;
        }
        close_sqlite_database(slot);
        // A damaged file does not heal by trying again; the caller names what it is and tells it once.
        damaged = (rc & 0xff) == SQLITE_CORRUPT || (rc & 0xff) == SQLITE_NOTADB;
        if (damaged) {
            trace(1, "Unable to open the SQLite database '%s': %s.\n", path, reason.c_str());
            break;
        }
        // A catalogue that is there and cannot be opened (another process
        // holds it locked) was not to be created.
        struct stat st;
        if (stat(path, &st) == 0)
            msg_print(200097, 13000, 2, "Unable to open the SQLite database '%s': %s.\n", STX_KIND_TEXT, path,
                      STX_KIND_TEXT, reason.c_str());
        else
            msg_print(200097, 13000, 2, "Unable to create the SQLite database '%s': %s.\n", STX_KIND_TEXT, path,
                      STX_KIND_TEXT, reason.c_str());
    }
    if (!damaged) trace(0, "Unable to connect to the database '%s'.\n", path);
    errfailure e = taken(
        msg_create(184847, NO_ERROR_VALUE, "Unable to connect to the database '%s'.\n", STX_KIND_TEXT, path));
    trace(1, "Unable to open or create the SQLite file system database '%s'.\n", path);
    throw e;
}

// A transaction statement run directly while it reports one of the codes
// in again (a wait of pause ms between runs, bounded like the statement
// retry); the last result code.
int retryDirect(sqlite3 *db, const char *sql, bool lockedToo, unsigned pause, int level, const char *form)
{
    // Each attempt may spend the busy timeout too: it counts as waited.
    long waited = 0;
    bool told = false;
    for (;;) {
        const auto began = std::chrono::steady_clock::now();
        int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
        waited += (long)std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                              began)
                      .count();
        if (!(rc == SQLITE_BUSY || (lockedToo && rc == SQLITE_LOCKED)) || Quit || waited > 600000) return rc;
        if (KP_DEBUG_ON(level)) debugprintf(form, sqlite3_errstr(rc));
        // Told once, before the first pause, whatever the attempt itself spent.
        if (!told)
            msg_print(0, 0, 1,
                      "Waiting for a catalogue that another process is writing (SQLite finds it busy or "
                      "locked): retried for at most 10 minutes.\n");
        told = true;
        waited += pause;
        lockWait()(pause);
    }
}

// Writes r into the catalogue file path (shown names it in error texts),
// made when missing and brought up from an older layout first. With stampTag
// the fingerprint stored for r's data target and that tag becomes 0, so the
// next synchronisation merges.
void writeRow(const std::string &path, const std::string &shown, const fwdb_transaction_record &r,
              const std::string *stampTag)
{
    sqlite3 *db = nullptr;
    std::string reason;
    try {
        openCatalog(&db, path.c_str(), false, false, reason);
    } catch (const errfailure &) {
        throw failure("Unable to open the %s: %s.", shown.c_str(), reason.c_str());
    }
    Closing closing{db};
    try {
        int64_t tables = 0;
        raise_sqlite_error(exec_sql_with_retry(
            db, "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name='tbl_backups';",
            read_int64_row, &tables, nullptr));
        if (tables > 0) fwdb_upgrade(db);
        create_catalog_tables(db);
        upgrade_timestamps_table(db);
        insert_backup_record(db, &r);
        if (stampTag != nullptr)
            update_catalog_timestamp(db, 0, r.zqhostName.c_str(), r.devicePath.c_str(), stampTag->c_str());
    } catch (const errfailure &x) {
        throw failure("Unable to insert the record in local SQLite database: %s.", textOf(x));
    }
}

// A lock file left by a process that died is taken over once it is this old
// by the data target's clock.
const int64_t STALE_SECONDS = 600;
const int BUDGET_MS = 300000;
const int MAX_STALE_CHECKS = 3;
// The storage layer's text for an appliance connection table that was shut
// down; it comes back only once the connection is made again, so such
// failures are waited for a few times, then given up on.
const char CONNECTION_TABLE_MISSING[] = "connection table to Dovrel";
const int MAX_CONNECTION_RETRIES = 5;
const unsigned CONNECTION_WAIT_MS = 2000;

bool connectionTableMissing(const std::string &error)
{
    return error.find(CONNECTION_TABLE_MISSING) != std::string::npos;
}

// One attempt; false with error when the lock is not taken. making is
// called once the lock is found free, just before it is made.
bool tryCreateLockFile(FwdbDataTarget &t, const std::string &lock, std::string &error,
                       const std::function<void()> &making)
{
    bool present = false;
    if (!t.exists(lock, present, error)) {
        trace(1, "fsys_access failed with error: %s\n", error.c_str());
        error = "Unable to check the lock file '" + lock + "' on the data target: " + error;
        return false;
    }
    if (present) {
        error = "File fwdb.rec.lck file already present on data target path '" + lock +
                "'. Retrying the operation.\n";
        trace(1, "%s\n", error.c_str());
        return false;
    }
    making();
    if (t.createExclusive(lock, error)) return true;
    if (connectionTableMissing(error))
        trace(1,
              "Connection table missing - this is a race condition with zq_connection_fini(). The connection "
              "was finalized by another operation while still in use. Error: %s\n",
              error.c_str());
    else
        trace(1, "Unable to create the file fwdb.rec.lck file on data target path %s due to error: %s\n",
              lock.c_str(), error.c_str());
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
// is known only by the lock file's age. The file is needed only while it
// holds a note: the last holder removes it once it is empty.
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
        path = localPath() + name;
    }
    ~LocalHolder()
    {
        // Removed under the kernel lock and only when empty: a note of a lock
        // file that stayed is kept for the next recording's take-over.
        struct stat st;
        if (take() && fstat(fd, &st) == 0 && st.st_size == 0) ::unlink(path.c_str());
        if (fd >= 0) ::close(fd);
    }
    LocalHolder(const LocalHolder &) = delete;
    LocalHolder &operator=(const LocalHolder &) = delete;

    // True when this process has the kernel lock (no live process of this
    // host holds the folder's lock file through it). A lock taken on a file
    // that another holder removed meanwhile is taken again on the file now
    // at the path.
    bool take()
    {
        for (int tries = 0; !held && tries < 8; tries++) {
            if (fd < 0) fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (fd < 0) openError = errno;
            if (fd < 0 || flock(fd, LOCK_EX | LOCK_NB) != 0) break;
            struct stat mine, there;
            if (fstat(fd, &mine) == 0 && lstat(path.c_str(), &there) == 0 && mine.st_dev == there.st_dev &&
                mine.st_ino == there.st_ino) {
                held = true;
                break;
            }
            ::close(fd);
            fd = -1;
        }
        return held;
    }
    bool holding() const { return held; }
    // The errno value when the file cannot be opened for want of permission
    // (or on a read-only folder): no wait makes it open; else 0.
    int refused() const
    {
        return fd < 0 && (openError == EACCES || openError == EPERM || openError == EROFS) ? openError : 0;
    }
    const std::string &file() const { return path; }
    void drop()
    {
        if (held) flock(fd, LOCK_UN);
        held = false;
    }
    // The time stamp of the lock file a holder of this host took and did not
    // release; false when none is noted. making: the holder died while it
    // made the lock file, before it could note its time.
    bool noted(int64_t &stamp, bool &making) const
    {
        making = false;
        char text[4096];
        ssize_t n = fd >= 0 ? pread(fd, text, sizeof text - 1, 0) : -1;
        if (n <= 0) return false;
        text[n] = '\0';
        std::string all(text, (size_t)n), head = folder + "\n";
        if (all.compare(0, head.size(), head) != 0) return false;
        if (all.compare(head.size(), 7, "making\n") == 0) {
            making = true;
            return true;
        }
        char *end = nullptr;
        errno = 0;
        long long v = strtoll(all.c_str() + head.size(), &end, 10);
        if (errno != 0 || end == all.c_str() + head.size() || *end != '\n') return false;
        stamp = v;
        return true;
    }
    void note(int64_t stamp) { write(folder + "\n" + std::to_string((long long)stamp) + "\n"); }
    // Noted before the lock file is made, so that a lock file of a holder
    // that died before it noted the time is known for a dead one's.
    void making() { write(folder + "\nmaking\n"); }
    // A note that cannot be cleared still matches only the lock file it names.
    bool clear() { return fd < 0 || ftruncate(fd, 0) == 0; }

  private:
    // The note is written over the one before and only then cut to its
    // length: a holder killed in between leaves one note, never none.
    void write(const std::string &text)
    {
        if (!held) return;
        struct stat st;
        if (pwrite(fd, text.data(), text.size(), 0) != (ssize_t)text.size() ||
            (fstat(fd, &st) == 0 && st.st_size > (off_t)text.size() && ftruncate(fd, (off_t)text.size()) != 0))
            clear();
    }

    std::string folder;
    std::string path; // "<local catalogue>.holder.<folder hash>"
    int fd = -1;
    int openError = 0; // errno of the last failed open
    bool held = false;
};

// With the host's kernel lock taken: the lock file a holder of this host
// left when it died is removed, so the next attempt takes it over at once.
void takeOverFromTheDead(FwdbDataTarget &t, const std::string &lock, LocalHolder &h)
{
    int64_t noted = 0, stamp = 0;
    bool making = false;
    std::string error;
    if (!h.noted(noted, making)) return;
    bool present = false;
    if (!t.exists(lock, present, error)) return;
    // A holder that died making the lock file made the one there: the mark is
    // written only once the lock file was found free, and cleared when
    // another's was made first.
    if (present && !making && (!t.modifiedAt(lock, stamp, error) || stamp != noted)) return;
    if (present && !t.remove(lock, error)) return;
    if (present)
        trace(1, "The lock file %s of a run of this host that is gone was taken over.\n", lock.c_str());
    h.clear();
}

// Whether a data-target error text says the file cannot be reached for want
// of permission or on a read-only folder, which no wait changes.
bool permissionRefused(const std::string &error)
{
    for (int code : {EACCES, EPERM, EROFS})
        if (error.find(strerror(code)) != std::string::npos) return true;
    return false;
}

// Takes the data target's lock file of folder; returns when this process
// holds it. A lock that cannot be taken for want of permission fails at once, and
// a cancel (the quit flag of SIGINT or SIGTERM) ends the wait.
void acquireLockFile(FwdbDataTarget &t, const std::string &folder, LocalHolder &h)
{
    const std::string lock = folder + "/fwdb.rec.lck";
    int budget = BUDGET_MS, staleChecks = 0, lostConnections = 0;
    bool checked = false, told = false;
    std::string error;
    for (;;) {
        if (Quit && !told)
            throw failure("The run was cancelled before it took the lock file '%s'.", lock.c_str());
        if (Quit)
            throw failure("The wait for the lock file '%s' ended: the run was cancelled.", lock.c_str());
        bool mine = h.take();
        if (int code = h.refused())
            throw failure("Unable to take the lock file '%s': %s", h.file().c_str(), strerror(code));
        if (mine) takeOverFromTheDead(t, lock, h);
        bool marked = false;
        if (tryCreateLockFile(t, lock, error, [&] {
                if (mine) h.making();
                marked = mine;
            })) {
            int64_t stamp = 0;
            std::string why;
            if (mine && t.modifiedAt(lock, stamp, why)) h.note(stamp);
            return;
        }
        if (marked) h.clear();
        h.drop();
        if (permissionRefused(error)) throw failure("%s", error.c_str());
        if (connectionTableMissing(error)) {
            if (++lostConnections > MAX_CONNECTION_RETRIES) {
                trace(1,
                      "Max connection retry attempts (%d) reached for connection table missing. Giving up.\n",
                      MAX_CONNECTION_RETRIES);
                throw failure("%s", error.c_str());
            }
            trace(1,
                  "Connection table missing detected (attempt %d/%d). Waiting for connection to be "
                  "re-established...\n",
                  lostConnections, MAX_CONNECTION_RETRIES);
            budget -= (int)CONNECTION_WAIT_MS;
            lockWait()(CONNECTION_WAIT_MS);
            continue;
        }
        if (budget > 0) {
            if (!told) {
                // Budgets and staleness checks take turns: the whole wait is two budgets a check.
                msg_print(0, 0, 1,
                          "Waiting for the lock file '%s' on the data target: another run holds it (a lock "
                          "file that has not changed for %d minutes is taken over; the wait gives up after "
                          "%d minutes).\n",
                          STX_KIND_TEXT, lock.c_str(), STX_KIND_INT, num((int)(STALE_SECONDS / 60)).c_str(),
                          STX_KIND_INT, num(2 * MAX_STALE_CHECKS * BUDGET_MS / 60000).c_str());
                told = true;
            }
            budget -= 1000;
            lockWait()(1000);
            continue;
        }
        if (checked) {
            if (staleChecks >= MAX_STALE_CHECKS) throw failure("%s", error.c_str());
            checked = false;
        } else {
            checkStaleLockFile(t, folder, lock);
            staleChecks++;
            checked = true;
        }
        budget = BUDGET_MS;
    }
}

// acquireLockFile, its failure traced with the folder before it goes up.
void acquireLockFileTraced(FwdbDataTarget &t, const std::string &folder, LocalHolder &h)
{
    try {
        acquireLockFile(t, folder, h);
    } catch (const errfailure &x) {
        trace(1, "Unable to create the temp lock file on zqpath:'%s'. error: '%s'.", folder.c_str(),
              textOf(x));
        throw;
    }
}

// The holder gives its lock file a new time while it works, so that a
// waiter never takes a lock that is held for the stale one of a dead
// process; the new time is noted for this host's take-over.
void keepLockFile(FwdbDataTarget &t, const std::string &folder, LocalHolder &h)
{
    const std::string lock = folder + "/fwdb.rec.lck";
    std::string error;
    int64_t stamp = 0;
    if (!t.touch(lock, error)) {
        trace(1, "Unable to refresh the lock file %s: %s\n", lock.c_str(), error.c_str());
        return;
    }
    if (h.holding() && t.modifiedAt(lock, stamp, error)) h.note(stamp);
}

void releaseLockFile(FwdbDataTarget &t, const std::string &folder, LocalHolder &h)
{
    const std::string lock = folder + "/fwdb.rec.lck";
    std::string error;
    bool present = false;
    // A lock file that stays is left noted: once this process is gone the
    // next recording on this host takes it over.
    if (!t.exists(lock, present, error) || (present && !t.remove(lock, error)))
        throw failure("Unable to delete the lock file fwdb.rec.lck on ZQ path %s due to error: %s\n",
                      folder.c_str(), error.c_str());
    h.clear();
}

// Releases a lock file where a failure to release it is not the caller's to
// tell: a lock file left behind is taken over by the next run.
void releaseQuietly(FwdbDataTarget &t, const std::string &folder, LocalHolder &h)
{
    try {
        releaseLockFile(t, folder, h);
    } catch (const errfailure &) {
        // Left noted by the holder; nothing more to do here.
    }
}

// ---- the data target's catalogue: copies, fingerprints, synchronisation ----

// The folder of this run's private copies of catalogues: the agent's own
// tmp folder where there is one, so that what a killed run leaves there is
// found by the next one; else TMPDIR, else /tmp.
// own tells the agent's folder, the only one swept.
std::string copyFolder(bool &own)
{
    const char *tmp = find_bxrtmpdir();
    struct stat st;
    own = tmp != nullptr && *tmp == '/' && lstat(tmp, &st) == 0 && S_ISDIR(st.st_mode);
    if (own) return tmp;
    const char *env = getenv("TMPDIR");
    return env != nullptr && *env ? env : "/tmp";
}

// True for the name of a copy "fwdbXXXXXX" (mkstemp's six characters) or its journal.
bool copyName(const std::string &name, std::string &base)
{
    const std::string journal = "-journal";
    base = name;
    if (base.size() > journal.size() &&
        base.compare(base.size() - journal.size(), journal.size(), journal) == 0)
        base.resize(base.size() - journal.size());
    if (base.size() != 10 || base.compare(0, 4, "fwdb") != 0) return false;
    for (size_t i = 4; i < base.size(); i++)
        if (!isalnum((unsigned char)base[i])) return false;
    return true;
}

// Every copy's maker holds a lock on it for as long as the copy lives, and
// the folder's ".fwdb.lock" shared while it makes one, so that a copy not
// yet locked is never taken for a dead run's: a copy (and its journal)
// whose lock can be taken belongs to a process that is gone. Only files of
// this user are looked at, each without following a link.
void sweepDeadCopies(const std::string &folder, int folderLock)
{
    if (flock(folderLock, LOCK_EX | LOCK_NB) != 0) return; // another process makes one now
    int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    DIR *d = dir >= 0 ? fdopendir(dir) : nullptr;
    if (d == nullptr && dir >= 0) close(dir);
    std::vector<std::string> gone;
    while (d != nullptr) {
        struct dirent *entry = readdir(d);
        if (entry == nullptr) break;
        std::string name = entry->d_name, base;
        if (!copyName(name, base)) continue;
        int fd = openat(dirfd(d), base.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        struct stat st;
        bool dead = false;
        if (fd < 0)
            dead = errno == ENOENT && name != base; // a journal without its copy
        else
            dead = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
                   flock(fd, LOCK_EX | LOCK_NB) == 0;
        if (fd >= 0) close(fd);
        if (dead) gone.push_back(name);
    }
    for (const std::string &name : gone) {
        trace(1, "Removing the catalogue copy '%s/%s' that a run which is gone left.\n", folder.c_str(),
              name.c_str());
        unlinkat(dirfd(d), name.c_str(), 0);
    }
    if (d != nullptr) closedir(d);
    flock(folderLock, LOCK_UN);
}

// The local copy of a run: a new private file made exclusively, mode 0600,
// so no copy left by another run or planted by another user is ever merged
// or uploaded; locked while it lives and removed on every path out.
struct CopyFile {
    std::string path;
    int fd = -1; // the lock that tells the copy is a live run's

    CopyFile() = default;
    CopyFile(const CopyFile &) = delete;
    CopyFile &operator=(const CopyFile &) = delete;
    ~CopyFile() { drop(); }

    // Makes the copy; the first one a process makes also clears what dead
    // runs left in the folder.
    void make()
    {
        drop();
        bool own = false;
        const std::string folder = copyFolder(own);
        int lock =
            own ? open((folder + "/.fwdb.lock").c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600)
                : -1;
        static std::once_flag swept;
        if (lock >= 0) std::call_once(swept, [&] { sweepDeadCopies(folder, lock); });
        if (lock >= 0) flock(lock, LOCK_SH);
        std::string local = folder + "/fwdbXXXXXX";
        fd = mkostemp(&local[0], O_CLOEXEC);
        int saved = errno;
        if (fd >= 0) {
            path = local;
            flock(fd, LOCK_EX);
        }
        if (lock >= 0) close(lock);
        if (fd < 0) throw failure("Unable to create the Sqlite path on local host: %s.", strerror(saved));
    }
    void drop()
    {
        if (!path.empty()) {
            unlink(path.c_str());
            unlink((path + "-journal").c_str());
        }
        if (fd >= 0) close(fd);
        path.clear();
        fd = -1;
    }
};

// The change counter of an SQLite file header (bytes 24 to 27, big-endian).
uint32_t headerCounter(const unsigned char *h)
{
    return (uint32_t)h[24] << 24 | (uint32_t)h[25] << 16 | (uint32_t)h[26] << 8 | (uint32_t)h[27];
}

// The fingerprint stored in the local catalogue db for the data target of dt;
// 0 when it has no row.
int storedFingerprint(sqlite3 *db, const DataTargetStructure &dt, uint32_t &out, char **error)
{
    std::string unit = dt.devicePath.empty() || dt.devicePath[0] != '/' ? "/" + dt.devicePath : dt.devicePath;
    int64_t stamp = 0;
    int rc = exec_bound_sql_with_retry(
        db,
        "SELECT timeStamp FROM timestamps WHERE storageUnit = ?1 AND zqhostName = ?2 "
        "AND subFolderName = ?3;",
        {unit.c_str(), dt.host.c_str(), dt.tag.c_str()}, read_int64_row, &stamp, error);
    out = (uint32_t)stamp;
    return rc;
}

// The names of a row's files text: the JSON form, or names separated by hash signs.
std::vector<std::string> fileNames(const std::string &files)
{
    std::vector<std::string> names;
    if (!files.empty() && files[0] == '{') {
        json_t *top = json_loadb(files.data(), files.size(), 0, nullptr);
        json_t *list = json_object_get(top, "files");
        size_t i;
        json_t *entry;
        json_array_foreach(list, i, entry)
        {
            const char *name = json_string_value(json_object_get(json_object_get(entry, "file"), "name"));
            if (name != nullptr && *name != '\0') names.push_back(name);
        }
        json_decref(top);
        return names;
    }
    size_t at = 0;
    while (at < files.size()) {
        size_t end = files.find('#', at);
        if (end == std::string::npos) end = files.size();
        if (end > at) names.push_back(files.substr(at, end - at));
        at = end + 1;
    }
    return names;
}

// Every identifier of the rows of dt's data target in db, ascending, once each.
int allIds(sqlite3 *db, const DataTargetStructure &dt, std::vector<int64_t> &ids, char **error)
{
    struct Reader {
        static int row(void *data, int n, char **t, char **)
        {
            if (n < 1) return 1;
            static_cast<std::vector<int64_t> *>(data)->push_back(number(t[0]));
            return 0;
        }
    };
    std::string unit = dt.devicePath.empty() || dt.devicePath[0] != '/' ? "/" + dt.devicePath : dt.devicePath;
    ids.clear();
    return exec_bound_sql_with_retry(
        db,
        "SELECT DISTINCT transactionID FROM tbl_backups WHERE devicePath = ?1 AND "
        "zqhostName = ?2 AND basePath = ?3 AND transactionID > 0 ORDER BY "
        "transactionID;",
        {unit.c_str(), dt.host.c_str(), dt.tag.c_str()}, Reader::row, &ids, error);
}

// The rows of db whose identifiers are in wanted, the last row of an
// identifier winning as in a lookup of it.
void rowsOf(sqlite3 *db, const std::set<int64_t> &wanted, std::map<int64_t, fwdb_transaction_record> &rows)
{
    struct Wanted {
        const std::set<int64_t> *ids;
        std::map<int64_t, fwdb_transaction_record> *rows;
        static int row(void *data, int n, char **t, char **)
        {
            auto *w = static_cast<Wanted *>(data);
            if (n < 16) return 1;
            int64_t id = number(t[0]);
            if (!w->ids->count(id)) return 0;
            fwdb_transaction_record r;
            fillRecord(r, n, t);
            (*w->rows)[id] = std::move(r);
            return 0;
        }
    } w{&wanted, &rows};
    std::string sql = std::string("SELECT ") + SELECT_COLUMNS + " FROM tbl_backups;";
    char *msg = nullptr;
    int rc = exec_sql_with_retry(db, sql.c_str(), Wanted::row, &w, &msg);
    sqlite3_free(msg);
    raise_sqlite_error(rc);
}

// The first column whole: a file list is never cut, or its last names
// would be taken for gone.
int wholeText(void *data, int columns, char **texts, char **)
{
    if (columns < 1) return 1;
    *static_cast<std::string *>(data) = texts[0] != nullptr ? texts[0] : "";
    return 0;
}

// 1 when a file of the files text exists on the data target of dt or that
// cannot be known, 0 when none does or the list is empty.
int filesExist(FwdbDataTarget &t, const std::string &files, const DataTargetStructure &dt)
{
    const std::string &device = dt.devicePath;
    for (const std::string &name : fileNames(files)) {
        std::string path = !device.empty() && device[0] == '/'
                               ? (name.find(device) != std::string::npos ? name : device + "/" + name)
                               : "/" + device + "/" + name;
        bool present = false;
        std::string error;
        if (!t.exists(path, present, error)) {
            trace(1, "Unable to check if backup files exist: %s.\n", error.c_str());
            return 1;
        }
        if (present) return 1;
    }
    return 0;
}

// Deletes the rows of the identifiers ids from db in one pass; a failure is
// only traced, as the next merge finds them again.
void dropRows(sqlite3 *db, const std::vector<int64_t> &ids)
{
    if (ids.empty()) return;
    bool ok = sqlite3_exec(db, "CREATE TEMP TABLE IF NOT EXISTS fwdb_gone (id INTEGER PRIMARY KEY);", nullptr,
                           nullptr, nullptr) == SQLITE_OK;
    if (ok) quietly([&] { begin_exclusive_transaction(db); });
    for (size_t i = 0; ok && i < ids.size(); i++) {
        std::string id = num(ids[i]);
        ok = runBound(db, "INSERT OR IGNORE INTO temp.fwdb_gone VALUES (CAST(?1 AS INTEGER));", {id.c_str()},
                      nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    if (ok)
        ok = exec_sql_with_retry(db,
                                 "DELETE FROM main.tbl_backups WHERE transactionID IN (SELECT id FROM "
                                 "temp.fwdb_gone);",
                                 nullptr, nullptr, nullptr) == SQLITE_OK;
    if (ok)
        quietly([&] { commit_transaction(db); });
    else
        quietly([&] { rollback_transaction(db); });
    sqlite3_exec(db, "DROP TABLE IF EXISTS temp.fwdb_gone;", nullptr, nullptr, nullptr);
    if (!ok) trace(1, "Unable to delete the transactions whose files are gone: %s.\n", sqlite3_errmsg(db));
}

// Fetches the data-target file remote into a fresh private copy.
void fetchCopy(FwdbDataTarget &t, const std::string &remote, CopyFile &copy)
{
    copy.make();
    copy_fwdb_from_zq(t, remote, copy.path);
}

// The change counter of the local file path; false when it cannot be read.
bool headerCounterOf(const std::string &path, uint32_t &out)
{
    try {
        out = get_local_change_counter(path);
        return true;
    } catch (const errfailure &) {
        return false;
    }
}

// The state of the two catalogues; with the data-target file present, copy
// holds this run's fresh copy of it.
fwdb_sync_state syncState(FwdbDataTarget &t, const std::string &local, const std::string &remote,
                          const DataTargetStructure &dt, CopyFile &copy)
{
    if (local.empty() || remote.empty()) {
        trace(1, "Invalid arguments given. Path of any Sqlite file is empty for sync.\n");
        return DB_ERR;
    }
    if (dt.devicePath.empty() || dt.host.empty()) {
        trace(1, "Data target information is not provided for sync.\n");
        return DB_ERR;
    }
    bool localPresent = access(local.c_str(), F_OK) == 0;
    if (KP_DEBUG_ON(3))
        debugprintf("isSqliteDBSync: local DB path='%s' present=%d, remote ZQ path='%s'\n", local.c_str(),
                    (int)localPresent, remote.c_str());
    bool remotePresent = false;
    try {
        remotePresent = is_remote_catalog_present(t, remote);
    } catch (const errfailure &x) {
        trace(1, "Unable to determine if Sqlite file is present on Remote ZQ\n");
        return x.code() == 290913 ? DB_NODE_UNAVAILABLE : DB_ERR;
    }
    if (KP_DEBUG_ON(3))
        debugprintf("isSqliteDBSync: isLocalDBPresent=%d isRemoteDBPresent=%d\n", (int)localPresent,
                    (int)remotePresent);
    if (!localPresent && !remotePresent) return DB_NOT_EXIST;
    if (!localPresent) return DB_LOCAL_NOT_EXIST;
    if (!remotePresent) return DB_REMOTE_NOT_EXIST;
    try {
        fetchCopy(t, remote, copy);
    } catch (const errfailure &) {
        trace(1, "Unable to open the remote fwdb record file.\n");
        return DB_ERR;
    }
    sqlite3 *l = nullptr, *r = nullptr;
    std::string reason;
    try {
        openCatalog(&l, local.c_str(), false, true, reason);
    } catch (const errfailure &) {
        trace(1, "Unable to open the local fwdb record file.\n");
        return DB_ERR;
    }
    // This run's own copy: opened as a file that may lack its tables.
    try {
        openCatalog(&r, copy.path.c_str(), false, false, reason);
    } catch (const errfailure &) {
        trace(1, "Unable to open the remote fwdb record file.\n");
        close_sqlite_database(&l);
        return DB_ERR;
    }
    int localCount = getRecordCount(l), remoteCount = getRecordCount(r);
    close_sqlite_database(&r);
    if (KP_DEBUG_ON(3))
        debugprintf("isSqliteDBSync: localCount=%d remoteCount=%d\n", localCount, remoteCount);
    fwdb_sync_state state = DB_ERR;
    uint32_t remoteStamp = 0, stored = 0;
    char *msg = nullptr;
    if (localCount < 0 || remoteCount < 0)
        state = DB_ERR;
    else if (remoteCount == 0 && localCount > 0)
        state = DB_REMOTE_NULL;
    else if (remoteCount > 0 && localCount == 0)
        state = DB_LOCAL_NULL;
    else if (!headerCounterOf(copy.path, remoteStamp))
        trace(1, "Unable to determine the file change counter of Dovrel record file.\n");
    else if (storedFingerprint(l, dt, stored, &msg) != SQLITE_OK)
        trace(1, "Cannot determine file change counter: %s\n", msg != nullptr ? msg : "");
    else
        state = stored == remoteStamp ? DB_SYNC : DB_NOT_SYNC;
    sqlite3_free(msg);
    close_sqlite_database(&l);
    return state;
}

// Replaces the data-target catalogue of folder by the local file source:
// stored under the replacement name, then renamed over the catalogue.
void uploadCatalog(FwdbDataTarget &t, const std::string &folder, const std::string &source)
{
    const std::string remote = folder + "/fwdb.rec", replacement = folder + "/tempfwdb.rec";
    copy_fwdb_to_zq(t, source, replacement);
    replace_remote_file(t, replacement, remote);
}

// ---- queries of a backup run ----

// The catalogue a query reads, under the data target's lock file, which
// stays taken until the query has run. mode is the value of "DFA_SI_CATALOG"
// (empty when it is not given): with "Remote" the data-target catalogue and
// with "Local" the local one, the only one a run in that mode writes its rows
// to (the pair stays marked in step without them); otherwise the one the
// sync state chooses, and for the backups a query lists the other one too
// where it is present.
class QueryScope
{
  public:
    QueryScope(FwdbDataTarget &t, const DataTargetStructure &dt, int unavailableValue,
               const std::string &mode)
        : target(t), folder(), holder(nullptr)
    {
        try {
            folder = get_data_target_catalog_dir(&dt);
        } catch (const errfailure &x) {
            e = x;
            trace(1, "Unable to create the record path on data target device: %s.\n", textOf(x));
            return;
        }
        holder.reset(new LocalHolder(folder));
        try {
            acquireLockFileTraced(t, folder, *holder);
        } catch (const errfailure &x) {
            e = x;
            return;
        }
        locked = true;
        const std::string remote = folder + "/fwdb.rec";
        fwdb_sync_state state = syncState(t, localPath(), remote, dt, copy);
        std::string other;
        switch (state) {
        case DB_NOT_SYNC:
        case DB_LOCAL_NULL:
            path = mode == "Local" ? localPath() : copy.path;
            other = localPath();
            break;
        case DB_LOCAL_NOT_EXIST:
            if (mode == "Local") {
                e = taken(msg_create(0, NO_ERROR_VALUE, "Record files are not available.\n"));
                break;
            }
            try {
                fetchCopy(t, remote, copy);
                path = copy.path;
            } catch (const errfailure &x) {
                e = x;
            }
            break;
        case DB_REMOTE_NOT_EXIST:
            if (mode == "Remote")
                e = taken(msg_create(0, NO_ERROR_VALUE, "Record files are not available.\n"));
            else
                path = localPath();
            break;
        case DB_SYNC:
        case DB_REMOTE_NULL:
            trace(1, "Record files are in sync.\n");
            path = mode == "Remote" ? copy.path : localPath();
            other = copy.path;
            break;
        case DB_NOT_EXIST:
            e = taken(msg_create(0, NO_ERROR_VALUE, "Record files are not available.\n"));
            break;
        case DB_NODE_UNAVAILABLE:
            e = taken(
                unavailableValue != 0
                    ? msg_create(0, unavailableValue, "Data target node is unavailable for backup.\n")
                    : msg_create(0, NO_ERROR_VALUE, "Unable to obtain the record files sync status.\n"));
            break;
        default:
            e = taken(msg_create(0, NO_ERROR_VALUE, "Unable to obtain the record files sync status.\n"));
            break;
        }
        if (e) return;
        std::string reason;
        try {
            openCatalog(&db, path.c_str(), false, true, reason);
        } catch (const errfailure &) {
            e = failure("Unable to open the record database at '%s': %s.\n", path.c_str(), reason.c_str());
            return;
        }
        if (mode == "Local" || mode == "Remote" || other == path) return;
        // The other catalogue only adds rows: one that cannot be read adds none.
        try {
            openCatalog(&second, other.c_str(), false, true, reason);
        } catch (const errfailure &) {
            trace(1, "Unable to open the record database at '%s': %s.\n", other.c_str(), reason.c_str());
        }
    }
    ~QueryScope()
    {
        close_sqlite_database(&second);
        close_sqlite_database(&db);
        if (locked) releaseQuietly(target, folder, *holder);
    }
    // Throws why no catalogue was chosen.
    void check() const
    {
        if (e) throw *e;
    }
    sqlite3 *db = nullptr;
    sqlite3 *second = nullptr; // the other catalogue, read too where both keep the rows

  private:
    FwdbDataTarget &target;
    std::string folder, path;
    std::unique_ptr<LocalHolder> holder;
    bool locked = false;
    CopyFile copy;
    std::optional<errfailure> e; // why no catalogue was chosen
};

// This run's private copy of a save set's record database, opened read-only.
void openRecordDatabase(FwdbDataTarget &t, const DataTargetStructure &dt, int64_t ssid, CopyFile &copy,
                        sqlite3 **db)
{
    std::string id = num(ssid);
    const std::string rec = get_data_target_meta_rec_path(&dt, id.c_str(), false);
    trace(1, "Querying the record database file on data target device path '%s'\n", rec.c_str());
    bool present = false;
    std::string error;
    if (!t.exists(rec, present, error) || !present) {
        if (error.empty()) error = "No such file or directory";
        fail_traced("Unable to open the record database file on data target device path '%s': %s.\n",
                    rec.c_str(), error.c_str());
    }
    fetchCopy(t, rec, copy);
    std::string reason;
    try {
        openCatalog(db, copy.path.c_str(), false, true, reason);
    } catch (const errfailure &) {
        fail_traced("Unable to open the record database file at data target device path '%s': %s.\n",
                    rec.c_str(), reason.c_str());
    }
}

// The row of backup ssid that its own metadata file on the data target
// holds: a damaged catalogue, or one that does not list it, does not make a
// backup unknown. A file without its row leaves r with transactionID 0.
void rowOfMetadataFile(FwdbDataTarget &t, const DataTargetStructure &dt, int64_t ssid,
                       fwdb_transaction_record &r)
{
    r = fwdb_transaction_record();
    CopyFile copy;
    sqlite3 *db = nullptr;
    try {
        openRecordDatabase(t, dt, ssid, copy, &db);
        get_backup_record(db, ssid, &r);
    } catch (const errfailure &) {
        close_sqlite_database(&db);
        r = fwdb_transaction_record();
        throw;
    }
    close_sqlite_database(&db);
}

// The row goes into this run's copy of the data-target catalogue (a new one
// when there is none yet), which then replaces the file on the data target.
void insertRemote(FwdbDataTarget &t, const std::string &folder, const fwdb_transaction_record &r)
{
    std::string error;
    if (!t.makeFolders(folder, error))
        throw failure("Unable to create a directory on Dovrel: %s.", error.c_str());
    LocalHolder holder(folder);
    acquireLockFile(t, folder, holder);
    const std::string remote = folder + "/fwdb.rec";
    CopyFile copy;
    try {
        copy.make();
        bool present = false;
        if (!t.exists(remote, present, error))
            throw failure("Unable to get the SQLite databases status: %s.", error.c_str());
        if (present) copy_fwdb_from_zq(t, remote, copy.path);
        writeRow(copy.path, "SQLite database of data target path '" + remote + "'", r, nullptr);
        keepLockFile(t, folder, holder);
        uploadCatalog(t, folder, copy.path);
    } catch (const errfailure &) {
        releaseQuietly(t, folder, holder);
        throw;
    }
    releaseLockFile(t, folder, holder);
}

} // namespace

// ---- the catalogue database ----

void fwdb_set_busy_timeout(int milliseconds)
{
    busyTimeout() = milliseconds < 0 ? 0 : milliseconds;
}

void raise_sqlite_error(int code)
{
    if (code == SQLITE_OK || code == SQLITE_ROW || code == SQLITE_DONE) return;
    throw sqliteFailure(code);
}

int exec_sql_with_retry(sqlite3 *db, const char *sql, fwdb_row_reader reader, void *data, char **error)
{
    return withRetry(sql, error, [&](char **msg) { return sqlite3_exec(db, sql, reader, data, msg); });
}

int exec_bound_sql_with_retry(sqlite3 *db, const char *sql, const std::vector<const char *> &values,
                              fwdb_row_reader reader, void *data, char **error)
{
    return withRetry(sql, error, [&](char **msg) { return runBound(db, sql, values, reader, data, msg); });
}

sqlite3 *open_catalog_database(const char *path, bool appliance, bool readonly)
{
    sqlite3 *db = nullptr;
    std::string reason;
    openCatalog(&db, path, appliance, readonly, reason);
    return db;
}

void close_sqlite_database(sqlite3 **slot)
{
    if (*slot != nullptr) sqlite3_close_v2(*slot);
    *slot = nullptr;
}

sqlite3 *open_memory_database()
{
    sqlite3 *db = nullptr;
    int rc = sqlite3_open(":memory:", &db);
    if (rc == SQLITE_OK) return db;
    std::string text = why(db, rc);
    close_sqlite_database(&db);
    errfailure::raise(
        msg_create(106798, NO_ERROR_VALUE, "Unable to open the database: %s\n", STX_KIND_TEXT, text.c_str()));
    return nullptr;
}

void make_catalog_directory(const char *path)
{
    if (kp_mkdirpath(path, 0700)) return;
    errfailure::raise(msg_create(
        184848, errno + 15000, "Unable to create the SQLite database directory '%s'.", STX_KIND_TEXT, path));
}

void begin_exclusive_transaction(sqlite3 *db)
{
    int rc = retryDirect(
        db, "BEGIN EXCLUSIVE TRANSACTION;", false, 271, 4,
        "Encountered a '%s' error while trying to begin a transaction. Retrying the transaction.\n");
    if (rc == SQLITE_OK) return;
    trace(1, "Unable to begin the database transaction: %s. SQLite error code: %d\n", sqlite3_errmsg(db), rc);
    raise_sqlite_error(rc);
}

void commit_transaction(sqlite3 *db)
{
    int rc = retryDirect(
        db, "COMMIT TRANSACTION;", true, 283, 2,
        "Encountered a '%s' error while trying to commit a transaction. Retrying the operation.\n");
    if (rc == SQLITE_OK) return;
    trace(1, "Unable to commit the database transaction: %s. SQLite error code: %d\n", sqlite3_errmsg(db),
          rc);
    raise_sqlite_error(rc);
}

void rollback_transaction(sqlite3 *db)
{
    int rc = exec_sql_with_retry(db, "ROLLBACK TRANSACTION;", nullptr, nullptr, nullptr);
    if (rc == SQLITE_BUSY)
        rc = retryDirect(db, "ROLLBACK TRANSACTION;", false, 233, 2,
                         "Encountered a '%s' error in rolling back a transaction. Retrying the rollback.\n");
    if (rc == SQLITE_OK) return;
    trace(0, "Unable to roll back the database transaction: %s. SQLite error code: %d\n", sqlite3_errmsg(db),
          rc);
    raise_sqlite_error(rc);
}

void set_catalog_version(sqlite3 *db)
{
    const char *sql = "PRAGMA user_version = 3;";
    char *msg = nullptr;
    int rc = exec_sql_with_retry(db, sql, nullptr, nullptr, &msg);
    if (rc != SQLITE_OK)
        trace(1, "Unable to set the database user version using '%s': %s. SQLite error code: %d.\n", sql,
              msg != nullptr ? msg : "", rc);
    sqlite3_free(msg);
    raise_sqlite_error(rc);
}

int get_catalog_version(sqlite3 *db)
{
    int32_t version = -1;
    int rc = exec_sql_with_retry(db, "PRAGMA user_version;", read_int32_row, &version, nullptr);
    if (rc == SQLITE_OK) return version;
    msg_print(199566, 3, 2, "Unable to get the SQLite database version. SQLite error code: %d.\n",
              STX_KIND_INT, num(rc).c_str());
    return -1;
}

void create_catalog_tables(sqlite3 *db)
{
    const char *tables =
        "CREATE TABLE IF NOT EXISTS tbl_backups (transactionID INTEGER, savesetName TEXT, backupLevel TEXT, "
        "technology TEXT, startTime INTEGER, savesetRetention INTEGER, sizeInBytes INTEGER, devicePath TEXT, "
        "zqhostName TEXT, zqUser TEXT, subspace TEXT, files TEXT, mdataFile TEXT NOT NULL DEFAULT '', xdr "
        "BLOB, "
        "jobId TEXT, isbackupdeleted INTEGER, naturalId TEXT, endTime INTEGER, basePath TEXT);";
    const char *stamps =
        "CREATE TABLE IF NOT EXISTS timestamps (zqhostName TEXT, storageUnit TEXT, timeStamp "
        "INTEGER, subFolderName TEXT);";
    char *msg = nullptr;
    int rc = exec_sql_with_retry(db, tables, nullptr, nullptr, &msg);
    const char *what = "Unable to create the table in the local SQLite database: %s.";
    if (rc == SQLITE_OK) {
        sqlite3_free(msg);
        msg = nullptr;
        rc = exec_sql_with_retry(db, stamps, nullptr, nullptr, &msg);
        what = "Unable to create the timestamp table in the local SQLite database: %s.";
    }
    if (rc != SQLITE_OK) {
        errfailure e = taken(
            msg_create(0, NO_ERROR_VALUE, what, STX_KIND_TEXT, msg != nullptr ? msg : sqlite3_errstr(rc)));
        trace(1, "%s\n", textOf(e));
        sqlite3_free(msg);
        throw e;
    }
    sqlite3_free(msg);
    try {
        set_catalog_version(db);
    } catch (const errfailure &x) {
        trace(1, "Unable to set the pragma user_version in the local SQLite database: %s.", textOf(x));
        throw;
    }
}

void upgrade_timestamps_table(sqlite3 *db)
{
    int64_t count = 0;
    char *msg = nullptr;
    int rc = sqlite3_exec(db, "SELECT COUNT(subFolderName) FROM timestamps;", read_int64_row, &count, &msg);
    sqlite3_free(msg);
    if (rc == SQLITE_OK) return;
    if (rc == SQLITE_ERROR &&
        sqlite3_exec(db, "SELECT 1 FROM timestamps LIMIT 0;", nullptr, nullptr, nullptr) == SQLITE_OK) {
        rc = exec_sql_with_retry(db, "ALTER TABLE timestamps ADD COLUMN subFolderName TEXT;", nullptr,
                                 nullptr, nullptr);
        if (rc == SQLITE_OK) return;
        trace(1, "Unable to alter the timestamps table: %s.\n", sqlite3_errmsg(db));
        throw sqliteFailure(rc);
    }
    trace(1, "Unable to obtain the timestamps table information: %s.\n", sqlite3_errmsg(db));
    throw sqliteFailure(rc);
}

void insert_backup_record(sqlite3 *db, const fwdb_transaction_record *record)
{
    if (record == nullptr)
        errfailure::raise(
            msg_create(184849, NO_ERROR_VALUE, "Required data members fields are not available.\n"));
    sqlite3_stmt *st = prepareInsert(db, *record, false);
    try {
        try {
            begin_exclusive_transaction(db);
        } catch (const errfailure &) {
            sqlite3_finalize(st);
            throw;
        }
        stepInsert(db, st, false);
        commit_transaction(db);
    } catch (const errfailure &x) {
        undo(db);
        trace(1, "Unable to insert the file system host entry in SQLite statement: '%s'.\n", textOf(x));
        throw;
    }
}

void insert_backup_records_bulk(sqlite3 *db, const std::vector<fwdb_transaction_record> &records)
{
    try {
        begin_exclusive_transaction(db);
        for (const fwdb_transaction_record &r : records)
            stepInsert(db, prepareInsert(db, r, true), true);
    } catch (const errfailure &) {
        undo(db);
        throw;
    }
    try {
        commit_transaction(db);
    } catch (const errfailure &x) {
        trace(0, "Error occurred in committing the bulk insertion of SQLite records. error code: %s.\n",
              textOf(x));
        undo(db);
        throw;
    }
}

void get_backup_record(sqlite3 *db, int64_t transactionID, fwdb_transaction_record *record)
{
    *record = fwdb_transaction_record();
    if (db == nullptr)
        errfailure::raise(
            msg_create(187389, NO_ERROR_VALUE, "Null SQLite Handle recieved. Open the SQLite DB first.\n"));
    std::string sql = std::string("SELECT ") + SELECT_COLUMNS + " FROM tbl_backups WHERE transactionID = ?1;";
    std::string id = num(transactionID);
    char *msg = nullptr;
    int rc = exec_bound_sql_with_retry(db, sql.c_str(), {id.c_str()}, read_backup_record_row, record, &msg);
    if (rc != SQLITE_OK)
        trace(1, "Unable to read transaction '%s': %s.\n", id.c_str(), msg != nullptr ? msg : "");
    sqlite3_free(msg);
    raise_sqlite_error(rc);
}

void delete_backup_record(sqlite3 *db, int64_t transactionID)
{
    if (db == nullptr)
        errfailure::raise(msg_create(199363, NO_ERROR_VALUE,
                                     "Null SQLite Handle recieved. Open the SQLite database first.\n"));
    std::string id = num(transactionID);
    char *msg = nullptr;
    int rc = exec_bound_sql_with_retry(db, "DELETE FROM tbl_backups WHERE transactionID = ?1;", {id.c_str()},
                                       nullptr, nullptr, &msg);
    if (rc != SQLITE_OK)
        trace(1, "Unable to delete transaction '%s': %s. SQLite error code: %d\n", id.c_str(), msg ? msg : "",
              rc);
    sqlite3_free(msg);
    raise_sqlite_error(rc);
}

void update_catalog_timestamp(sqlite3 *db, uint32_t fingerprint, const char *host, const char *devicePath,
                              const char *tag)
{
    std::string unit = devicePath != nullptr ? devicePath : "";
    if (unit.empty() || unit[0] != '/') unit = "/" + unit;
    std::vector<const char *> key = {unit.c_str(), host != nullptr ? host : "", tag != nullptr ? tag : ""};
    std::string found;
    int rc = exec_bound_sql_with_retry(
        db,
        "SELECT timeStamp FROM timestamps WHERE storageUnit = ?1 AND zqhostName = ?2 "
        "AND subFolderName = ?3 AND timeStamp IS NOT NULL;",
        key, read_text_row, &found, nullptr);
    // A failed look-up still writes the row, then fails the call.
    const int looked = rc;
    if (rc != SQLITE_OK) trace(0, "Unable to get timestamps details. SQLite error code: %d.\n", rc);
    std::string stamp = std::to_string(fingerprint);
    key.push_back(stamp.c_str());
    rc = exec_bound_sql_with_retry(db,
                                   found.empty()
                                       ? "INSERT INTO timestamps (zqhostName, storageUnit, timeStamp, "
                                         "subFolderName) VALUES (?2, ?1, ?4, ?3);"
                                       : "UPDATE timestamps SET timeStamp = ?4 WHERE storageUnit = ?1 AND "
                                         "zqhostName = ?2 AND subFolderName = ?3;",
                                   key, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
        trace(0, "Unable to update timestamps. SQLite error code: %d.\n", rc);
        throw sqliteFailure(rc);
    }
    raise_sqlite_error(looked);
}

int get_backup_technology(const char *transactionID, sqlite3 *db)
{
    int technology = -1;
    // Run once, without the busy retry; the identifier is bound as the number the column holds.
    int rc =
        runBound(db, "SELECT technology FROM tbl_backups WHERE transactionID = CAST(?1 AS INTEGER);",
                 {transactionID != nullptr ? transactionID : ""}, read_technology_row, &technology, nullptr);
    if (rc != SQLITE_OK) {
        msg_print(190264, 3, 2, "Failed to query fwdb.rec file.\n");
        return -1;
    }
    return technology;
}

int read_backup_record_row(void *data, int columns, char **texts, char **)
{
    if (columns < 16) return 1;
    fillRecord(*static_cast<fwdb_transaction_record *>(data), columns, texts);
    return 0;
}

int read_backup_record_list_row(void *data, int columns, char **texts, char **)
{
    if (columns != 16 && columns != 19) return 1;
    auto &list = *static_cast<std::vector<fwdb_transaction_record> *>(data);
    list.emplace_back();
    fillRecord(list.back(), columns, texts);
    return 0;
}

int read_technology_row(void *data, int columns, char **texts, char **)
{
    if (columns != 1 || texts[0] == nullptr) return 1;
    int &technology = *static_cast<int *>(data);
    if (strcmp(texts[0], "BBB") == 0)
        technology = 0;
    else if (strcmp(texts[0], "FBB") == 0)
        technology = 1;
    else
        return 1;
    return 0;
}

int read_int32_row(void *data, int columns, char **texts, char **)
{
    if (columns < 1) return 1;
    *static_cast<int32_t *>(data) = (int32_t)number(texts[0]);
    return 0;
}

int read_int64_row(void *data, int columns, char **texts, char **)
{
    if (columns < 1) return 1;
    *static_cast<int64_t *>(data) = number(texts[0]);
    return 0;
}

int read_double_row(void *data, int columns, char **texts, char **)
{
    if (columns < 1 || texts[0] == nullptr) return 1;
    *static_cast<double *>(data) = strtod(texts[0], nullptr);
    return 0;
}

int read_text_row(void *data, int columns, char **texts, char **)
{
    if (columns < 1) return 1;
    *static_cast<std::string *>(data) = cut(texts[0], 131071);
    return 0;
}

namespace
{

// Adds the columns of sql (ALTER statements) in one transaction: a batch
// that stops half-way must not leave a table with only some of them.
void alterInOne(sqlite3 *db, const std::string &sql)
{
    char *msg = nullptr;
    try {
        begin_exclusive_transaction(db);
    } catch (const errfailure &) {
        undo(db);
        throw;
    }
    int rc = exec_sql_with_retry(db, sql.c_str(), nullptr, nullptr, &msg);
    if (rc != SQLITE_OK) {
        trace(1, "Unable to set the database alter using '%s': %s. SQLite error code: %d\n", sql.c_str(),
              msg ? msg : "", rc);
        sqlite3_free(msg);
        errfailure e = sqliteFailure(rc);
        undo(db);
        trace(1, "Unable to alter the table of remote SQLite database: %s.", textOf(e));
        throw e;
    }
    sqlite3_free(msg);
    try {
        commit_transaction(db);
    } catch (const errfailure &) {
        undo(db);
        throw;
    }
}

int columnName(void *data, int columns, char **texts, char **names)
{
    for (int i = 0; i < columns; i++)
        if (names[i] != nullptr && strcmp(names[i], "name") == 0 && texts[i] != nullptr)
            static_cast<std::set<std::string> *>(data)->insert(texts[i]);
    return 0;
}

// The ALTER statements of the row columns later layouts added that
// tbl_backups lacks; older builds stamped the current version on files they
// never altered, so the stamp alone cannot tell.
std::string missingColumns(sqlite3 *db)
{
    std::set<std::string> have;
    char *msg = nullptr;
    int rc = exec_sql_with_retry(db, "PRAGMA table_info(tbl_backups);", columnName, &have, &msg);
    sqlite3_free(msg);
    raise_sqlite_error(rc);
    std::string sql;
    const char *added[][2] = {{"naturalId", "TEXT"}, {"endTime", "INTEGER"}, {"basePath", "TEXT"}};
    for (auto &c : added)
        if (have.count(c[0]) == 0)
            sql += std::string("ALTER TABLE tbl_backups ADD COLUMN ") + c[0] + " " + c[1] + ";";
    return sql;
}

// Whether the catalogue's version or its columns are older than current.
bool olderLayout(sqlite3 *db, int version)
{
    if (version < FWDB_VERSION_R5) return true;
    try {
        return !missingColumns(db).empty();
    } catch (const errfailure &) {
        // Columns that cannot be listed are not known missing.
        return false;
    }
}

} // namespace

void alter_backups_table(sqlite3 *db)
{
    alterInOne(db, "ALTER TABLE tbl_backups ADD COLUMN naturalId TEXT;ALTER TABLE tbl_backups ADD COLUMN "
                   "endTime INTEGER;ALTER TABLE tbl_backups ADD COLUMN basePath TEXT;");
}

void fwdb_upgrade(sqlite3 *db)
{
    if (KP_DEBUG_ON(3))
        debugprintf("%s: checking if tbl_backups exists in DB handle=%p\n", __func__, (void *)db);
    int64_t exists = 0;
    char *msg = nullptr;
    int rc = exec_sql_with_retry(
        db, "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name='tbl_backups';", read_int64_row,
        &exists, &msg);
    if (KP_DEBUG_ON(3))
        debugprintf("%s: sqlite_master check rc=%d tableExists=%d errmsg='%s'\n", __func__, rc, (int)exists,
                    msg != nullptr ? msg : "(none)");
    sqlite3_free(msg);
    if (rc != SQLITE_OK || exists == 0) {
        if (KP_DEBUG_ON(3))
            debugprintf("%s: tbl_backups missing (rc=%d tableExists=%d).\n", __func__, rc, (int)exists);
        errfailure::raise(msg_create(0, NO_ERROR_VALUE,
                                     "fwdb_upgrade: tbl_backups missing (rc=%d tableExists=%d).\n",
                                     STX_KIND_INT, num(rc).c_str(), STX_KIND_INT, num(exists).c_str()));
    }
    int version = get_catalog_version(db);
    if (KP_DEBUG_ON(3))
        debugprintf("%s: tbl_backups exists, userVersion=%d R4=%d R5=%d\n", __func__, version,
                    FWDB_VERSION_R4, FWDB_VERSION_R5);
    std::string missing;
    if (version >= FWDB_VERSION_R4) {
        missing = missingColumns(db);
        if (!missing.empty()) {
            trace(1, "%s: userVersion=%d but tbl_backups lacks columns, adding them.\n", __func__, version);
            alterInOne(db, missing);
            if (version >= FWDB_VERSION_R5) return;
        }
    }
    if (version >= FWDB_VERSION_R5) {
        if (KP_DEBUG_ON(3))
            debugprintf("%s: userVersion=%d >= R5=%d, no upgrade needed.\n", __func__, version,
                        FWDB_VERSION_R5);
        return;
    }
    if (version < FWDB_VERSION_R4) {
        if (KP_DEBUG_ON(3))
            debugprintf("%s: userVersion %d < R4 %d, running ALTER TABLE.\n", __func__, version,
                        FWDB_VERSION_R4);
        alter_backups_table(db);
    } else if (KP_DEBUG_ON(3)) {
        debugprintf("%s: userVersion == R4, bumping to R5.\n", __func__);
    }
    try {
        set_catalog_version(db);
    } catch (const errfailure &x) {
        trace(1, "Unable to set the pragma user_version in the remote SQLite database: %s.", textOf(x));
        throw;
    }
    if (version < FWDB_VERSION_R4 && KP_DEBUG_ON(3))
        debugprintf("%s: ALTER TABLE and version update completed.\n", __func__);
}

// ---- the data target ----

void get_data_target_structure_from_attr_list(const std::map<std::string, std::string> &attributes,
                                              DataTargetStructure *dt)
{
    auto get = [&](const char *name) {
        auto it = attributes.find(name);
        return it == attributes.end() ? std::string() : it->second;
    };
    *dt = DataTargetStructure();
    if ((dt->host = get("BXR_DFA_SI_ZQ_HOST")).empty())
        errfailure::raise(msg_create(187782, NO_ERROR_VALUE,
                                     "Failed to get data target device Host name from attribute list.\n"));
    if ((dt->user = get("BXR_DFA_SI_ZQ_USER")).empty())
        errfailure::raise(
            msg_create(187783, NO_ERROR_VALUE, "Failed to get data target user name attribute list.\n"));
    if ((dt->password = get("password")).empty())
        errfailure::raise(
            msg_create(187784, NO_ERROR_VALUE,
                       "Failed to get data target device user name password from attribute list.\n"));
    if ((dt->devicePath = get("BXR_DFA_SI_DEVICE_PATH")).empty())
        errfailure::raise(msg_create(187785, NO_ERROR_VALUE,
                                     "Failed to get data target device path from attribute list.\n"));
    std::string folder = fwdb_data_target_folder(attributes);
    dt->tag = folder.substr(folder.rfind('/') + 1);
    dt->encryptionStrength = get("ENCRYPTION_STRENGTH");
    dt->certificateLocation = get("BXR_DFA_SI_ZQ_CERT_LOC");
    if (strcasecmp(get("DFA_SI_USE_CLOUD").c_str(), "True") == 0) {
        dt->cloud = std::make_shared<CloudStructure>();
        try {
            get_cloud_structure_from_attr_list(attributes, dt->cloud.get());
        } catch (const errfailure &x) {
            errfailure::raise(msg_create(0, NO_ERROR_VALUE,
                                         "get_cloud_structure_from_attr_list failed with error %s \n",
                                         STX_KIND_TEXT, x.info()->text ? x.info()->text : ""));
        }
    }
}

void get_cloud_structure_from_attr_list(const std::map<std::string, std::string> &attributes,
                                        CloudStructure *c)
{
    auto get = [&](const char *name) {
        auto it = attributes.find(name);
        return it == attributes.end() ? std::string() : it->second;
    };
    *c = CloudStructure();
    c->bucket = get("DFA_SI_CLOUD_BUCKET");
    c->connectionPath = get("DFA_SI_CLOUD_CONNECTION_PATH");
    c->region = get("DFA_SI_CLOUD_REGION");
    c->endpoint = get("DFA_SI_CLOUD_ENDPOINT");
    c->certBuffer = get("DFA_SI_CLOUD_BUFFER");
    c->provider = get("DFA_SI_CLOUD_PROVIDER");
    bool azure = strcasecmp(c->provider.c_str(), "OBJECT_STORAGE_PROFILE_AZURE") == 0;
    if (azure) c->credential = get("DFA_SI_CLOUD_CREDENTIAL");
    c->storageClass = get("DFA_SI_CLOUD_STORAGE_CLASS");
    c->proxyHost = get("DFA_SI_CLOUD_PROXYHOST");
    c->proxyPort = get("DFA_SI_CLOUD_PROXYPORT");
    c->proxyUser = get("DFA_SI_CLOUD_PROXYUSERT");
    c->proxyPassword = get("DFA_SI_CLOUD_PROXYPASSWORD");
    c->proxyScheme = get("DFA_SI_CLOUD_PROXYSCHEME");
    c->proxyCert = get("DFA_SI_CLOUD_PROXYCERT");
    c->readAhead = strcasecmp(get("DFA_SI_CLOUD_READ_AHEAD").c_str(), "True") == 0;
    c->traceId = get("TRACE_ID");
    struct {
        const std::string *value;
        bool required;
        const char *text;
    } checks[] = {
        {&c->bucket, true, "Failed to get cloud bucket from attribute list.\n"},
        {&c->connectionPath, true, "Failed to get cloud target path from attribute list.\n"},
        {&c->provider, true, "Failed to get cloud provider from attribute list.\n"},
        {&c->region, !azure, "Failed to get cloud region from attribute list.\n"},
        {&c->endpoint, !azure, "Failed to get cloud endpoint from attribute list.\n"},
        {&c->certBuffer, !azure, "Failed to get cloud buffer from attribute list.\n"},
        {&c->credential, azure, "Failed to get cloud credentials from attribute list.\n"},
        {&c->storageClass, true, "Failed to get cloud storage class from attribute list.\n"},
    };
    for (auto &k : checks)
        if (k.required && k.value->empty())
            errfailure::raise(msg_create(187782, NO_ERROR_VALUE, "%s", STX_KIND_TEXT, k.text));
}

void free_data_target_structure(DataTargetStructure *dt)
{
    if (dt != nullptr) dt->cloud.reset();
    if (dt != nullptr) *dt = DataTargetStructure();
}

std::string get_data_target_catalog_dir(const DataTargetStructure *dt)
{
    if (dt == nullptr)
        errfailure::raise(
            msg_create(187787, NO_ERROR_VALUE,
                       "Data target information strucure is empty. Failed to create the data target sqlite "
                       "database file path.\n"));
    if (dt->devicePath.empty() || dt->tag.empty())
        errfailure::raise(msg_create(
            187788, NO_ERROR_VALUE,
            "Data target device path and tag name are empty. Failed to create the data target file "
            "path.\n"));
    std::string out = (dt->devicePath[0] == '/' ? "" : "/") + dt->devicePath + "/" + dt->tag;
    if (out.size() > 1023) out.resize(1023);
    return out;
}

std::string get_data_target_sqlite_path(const DataTargetStructure *dt, const char *name)
{
    std::string out = get_data_target_catalog_dir(dt);
    out += std::string("/") + (name != nullptr ? name : "fwdb.rec");
    if (out.size() > 1023) out.resize(1023);
    return out;
}

std::string get_data_target_link_path(const DataTargetStructure *dt)
{
    if (dt == nullptr)
        errfailure::raise(msg_create(
            187787, NO_ERROR_VALUE,
            "Data target information structure is empty. Failed to create the data target P2P link "
            "file path.\n"));
    if (dt->devicePath.empty() || dt->tag.empty())
        errfailure::raise(msg_create(
            187788, NO_ERROR_VALUE,
            "Data target device path and tag name are empty. Failed to create the data target file "
            "path.\n"));
    return (dt->devicePath[0] == '/' ? "" : "/") + dt->devicePath + "/cur/" + dt->tag;
}

std::string get_data_target_meta_rec_path(const DataTargetStructure *dt, const char *ssid, bool link)
{
    if (ssid == nullptr || *ssid == '\0')
        errfailure::raise(msg_create(
            191483, NO_ERROR_VALUE, "SSID is empty. Failed to create the data target meta_rec file path.\n"));
    std::string base = link ? get_data_target_link_path(dt) : get_data_target_catalog_dir(dt);
    std::string id = ssid;
    return link ? base + "/" + id + "/" + id + ".rec"
                : base + "/1/2.0/meta_rec/_ts10k_" + num(strtoll(ssid, nullptr, 10) / 10000) + "/" + id +
                      ".rec";
}

void copy_fwdb_to_zq(FwdbDataTarget &t, const std::string &local, const std::string &remote)
{
    if (local.empty() || remote.empty())
        errfailure::raise(msg_create(187765, NO_ERROR_VALUE,
                                     "Failed to copy sqlite file to data target. Invalid arguments.\n"));
    struct stat st;
    if (stat(local.c_str(), &st) != 0) {
        trace(1, "kp_stat() error,file path '%s' errno = %d\n", local.c_str(), errno);
        throw failure("Unable to copy the file '%s' to the data target: %s.", local.c_str(), strerror(errno));
    }
    std::string error;
    if (!t.store(local, remote, error))
        throw failure("Unable to write to the file '%s' on data target: %s.", remote.c_str(), error.c_str());
}

void copy_fwdb_from_zq(FwdbDataTarget &t, const std::string &remote, const std::string &local)
{
    if (local.empty() || remote.empty())
        errfailure::raise(msg_create(187766, NO_ERROR_VALUE,
                                     "Failed to copy sqlite file from data target.Invalid arguments.\n"));
    std::string error;
    if (!t.fetch(remote, local, error))
        throw failure("Failed to copy sqlite file from data target: %s.", error.c_str());
}

void replace_remote_file(FwdbDataTarget &t, const std::string &source, const std::string &target)
{
    if (source.empty() || target.empty())
        errfailure::raise(
            msg_create(187770, NO_ERROR_VALUE,
                       "Unable to rename the data target sqlite files failed. Invalid Parameter.\n"));
    std::string error;
    bool present = false;
    if (!t.exists(source, present, error) || !present) {
        if (present == false && error.empty()) error = "No such file";
        fail_traced("Failed to check source file path '%s' exist on data target due to error: %s.\n",
                    source.c_str(), error.c_str());
    }
    // Renamed over the old file, never deleted first: a crash leaves the
    // old catalogue or the new one, never none.
    if (!t.rename(source, target, error)) {
        trace(
            1,
            "Unable to move temp record file from data target path %s to data target path '%s' due to error: "
            "%s.\n",
            source.c_str(), target.c_str(), error.c_str());
        throw failure(
            "Unable to move temp record file from data target path %s to data target path '%s' due to "
            "error: %s.\n",
            source.c_str(), target.c_str(), error.c_str());
    }
}

uint32_t get_local_change_counter(const std::string &path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        trace(1, "kp_open() returns %d, errno = %d\n", fd, errno);
        errfailure::raise(
            msg_create(187780, NO_ERROR_VALUE, "kp_open() failed to open local host SQLite file.\n"));
    }
    unsigned char header[100];
    ssize_t n = pread(fd, header, sizeof header, 0);
    int err = errno;
    ::close(fd);
    if (n != (ssize_t)sizeof header) {
        trace(1, "kp_read() error, errno = %d\n", n < 0 ? err : 0);
        errfailure::raise(
            msg_create(187781, NO_ERROR_VALUE, "kp_readv() failed to read local host SQLite file \n"));
    }
    return headerCounter(header);
}

uint32_t get_remote_change_counter(FwdbDataTarget &t, const std::string &path)
{
    if (path.empty())
        errfailure::raise(
            msg_create(187764, NO_ERROR_VALUE, "Failed to get sqlite file counter. Invalid arguments. \n"));
    CopyFile copy;
    fetchCopy(t, path, copy);
    return get_local_change_counter(copy.path);
}

bool is_remote_catalog_present(FwdbDataTarget &t, const std::string &path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0)
        errfailure::raise(msg_create(188004, NO_ERROR_VALUE,
                                     "Failed to obtain dirname from the data target sqlite path.\n"));
    std::string error;
    bool folder = false, present = false;
    if (!t.exists(path.substr(0, slash), folder, error)) throw failure("%s", error.c_str());
    if (!folder) return false;
    if (!t.exists(path, present, error)) throw failure("%s", error.c_str());
    return present;
}

// ---- synchronisation ----

int getRecordCount(sqlite3 *db)
{
    int64_t count = 0;
    char *msg = nullptr;
    int rc = exec_sql_with_retry(db, "SELECT COUNT(*) FROM tbl_backups;", read_int64_row, &count, &msg);
    if (rc == SQLITE_ERROR) {
        trace(1,
              "%s: tbl_backups does not exist in DB (SQLITE_ERROR). Treating as empty. "
              "sqlite3_errmsg: "
              "%s\n",
              __func__, msg != nullptr ? msg : "");
        count = 0;
    } else if (rc != SQLITE_OK) {
        trace(1, "%s: Failed to query tbl_backups. SQLite error code: %d, errmsg: %s\n", __func__, rc,
              msg != nullptr ? msg : "");
        count = -1;
    } else if (KP_DEBUG_ON(3)) {
        debugprintf("%s: tbl_backups record count = %d\n", __func__, (int)count);
    }
    sqlite3_free(msg);
    return (int)count;
}

fwdb_sync_state isSqliteDBSync(FwdbDataTarget &t, const std::string &local, const std::string &remote,
                               const DataTargetStructure &dt)
{
    CopyFile copy;
    return syncState(t, local, remote, dt, copy);
}

int backup_files_exist(FwdbDataTarget &t, sqlite3 *db, int64_t transactionID, const DataTargetStructure &dt)
{
    std::string files, id = num(transactionID);
    char *msg = nullptr;
    int rc = exec_bound_sql_with_retry(
        db,
        "SELECT files FROM tbl_backups WHERE transactionID = CAST(?1 AS INTEGER) AND "
        "files IS NOT NULL;",
        {id.c_str()}, wholeText, &files, &msg);
    if (rc != SQLITE_OK) {
        trace(1, "Unable to determine backup files for transaction ID %lld: %s.\n", (long long)transactionID,
              msg != nullptr ? msg : "");
        sqlite3_free(msg);
        return 1;
    }
    return filesExist(t, files, dt);
}

std::string fwdb_backup_damage(FwdbDataTarget &t, const std::string &rec, int64_t ssid,
                               const std::string &fetched)
{
    bool present = false;
    std::string error;
    if (!t.exists(rec, present, error)) return "its metadata file '" + rec + "' cannot be read: " + error;
    if (!present) return "its metadata file '" + rec + "' is missing";
    // A copy of the same size stands for the file: a cut one differs in size.
    struct stat local;
    int64_t size = -1;
    bool same = !fetched.empty() && stat(fetched.c_str(), &local) == 0 && t.sizeOf(rec, size, error) &&
                size == (int64_t)local.st_size;
    CopyFile copy;
    // A copy of the same size is read in place.
    if (!same) try {
            fetchCopy(t, rec, copy);
        } catch (const errfailure &x) {
            return "its metadata file '" + rec + "' cannot be read: " + textOf(x);
        }
    const std::string &path = same ? fetched : copy.path;
    sqlite3 *db = nullptr;
    std::string reason;
    try {
        openCatalog(&db, path.c_str(), false, true, reason);
    } catch (const errfailure &) {
        return "its metadata file '" + rec + "' is damaged: " + reason;
    }
    // A cut file opens; its pages do not all read back.
    std::string check, id = num(ssid);
    int64_t rows = 0;
    int rc = exec_sql_with_retry(db, "PRAGMA quick_check;", wholeText, &check, nullptr);
    if (rc == SQLITE_OK && check == "ok")
        rc = exec_bound_sql_with_retry(
            db, "SELECT COUNT(*) FROM tbl_backups WHERE transactionID = CAST(?1 AS INTEGER);", {id.c_str()},
            read_int64_row, &rows, nullptr);
    struct Container {
        std::string path;
        int64_t size;
    };
    struct Reader {
        static int row(void *data, int n, char **t, char **)
        {
            if (n < 3 || t[0] == nullptr || t[1] == nullptr) return 1;
            static_cast<std::vector<Container> *>(data)->push_back(
                {std::string(t[1]) + "/" + t[0], t[2] != nullptr ? number(t[2]) : -1});
            return 0;
        }
    };
    std::vector<Container> containers;
    int64_t listed = 0;
    if (rc == SQLITE_OK && check == "ok" && rows > 0)
        rc = exec_sql_with_retry(db,
                                 "SELECT COUNT(*) FROM pragma_table_info('tbl_containers') WHERE name IN "
                                 "('name', 'path', 'size');",
                                 read_int64_row, &listed, nullptr);
    // Only a file index lists containers: another record database has none to check.
    if (rc == SQLITE_OK && check == "ok" && rows > 0 && listed == 3)
        rc = exec_sql_with_retry(db, "SELECT name, path, size FROM tbl_containers ORDER BY id;", Reader::row,
                                 &containers, nullptr);
    std::string damage;
    if (rc != SQLITE_OK || check != "ok")
        damage = "its metadata file '" + rec + "' is damaged: " + (rc != SQLITE_OK ? why(db, rc) : check);
    else if (rows == 0)
        damage = "its metadata file '" + rec + "' holds no row of it";
    close_sqlite_database(&db);
    if (!damage.empty()) return damage;
    // The containers lie in the metadata file's storage unit.
    std::string unit = rec.substr(0, rec.find('/', 1));
    for (const Container &c : containers) {
        std::string path = unit + (c.path.empty() || c.path[0] != '/' ? "/" : "") + c.path;
        int64_t bytes = -1;
        if (!t.exists(path, present, error)) return "its container '" + path + "' cannot be read: " + error;
        if (!present) return "its container '" + path + "' is missing";
        if (!t.sizeOf(path, bytes, error)) {
            trace(1, "Unable to tell the size of the container '%s': %s.\n", path.c_str(), error.c_str());
            continue;
        }
        if (c.size >= 0 && bytes != c.size)
            return "its container '" + path + "' holds " + num((long long)bytes) + " bytes, not the " +
                   num((long long)c.size) + " it was written with";
        if (!t.readsBack(path, error)) return "its container '" + path + "' cannot be read: " + error;
    }
    return "";
}

void merge_catalogs(FwdbDataTarget &t, const std::string &local, const std::string &copy,
                    const DataTargetStructure &dt)
{
    uint32_t m = 0, n = 0;
    try {
        m = get_local_change_counter(copy);
    } catch (const errfailure &) {
        trace(1, "Unable to obtain the file change counter.");
        throw;
    }
    sqlite3 *l = nullptr, *r = nullptr;
    std::string reason;
    try {
        openCatalog(&l, local.c_str(), false, false, reason);
        openCatalog(&r, copy.c_str(), false, false, reason);
    } catch (const errfailure &) {
        trace(1, "Unable to load the SQLite database at pathname '%s': %s.\n",
              l == nullptr ? local.c_str() : copy.c_str(), reason.c_str());
        close_sqlite_database(&l);
        throw;
    }
    Closing closeLocal{l}, closeCopy{r};
    char *msg = nullptr;
    int rc = storedFingerprint(l, dt, n, &msg);
    if (rc != SQLITE_OK) {
        trace(1, "Cannot determine file change counter: %s\n", msg != nullptr ? msg : "");
        sqlite3_free(msg);
        throw sqliteFailure(rc);
    }
    // The side changed since the two were last reconciled is the source.
    sqlite3 *source = m < n ? l : n < m ? r : nullptr, *destination = source == l ? r : l;
    const std::string &sourcePath = source == l ? local : copy, &destinationPath = source == l ? copy : local;

    try {
        // Phase 1: identifiers that one side's batch of 100 holds and the other
        // side's batch of the same step does not. Each side's identifiers are
        // read once, ascending, and cut into the batches a step would read.
        std::vector<int64_t> lIds, rIds;
        for (auto side : {std::make_pair(l, &local), std::make_pair(r, &copy)}) {
            if (allIds(side.first, dt, side.first == l ? lIds : rIds, &msg) == SQLITE_OK) continue;
            const std::string said = msg ? msg : "";
            sqlite3_free(msg);
            fail_traced("Unable to determine the transaction ID of '%s': %s.\n", side.second->c_str(),
                        said.c_str());
        }
        sqlite3_free(msg);
        msg = nullptr;
        std::set<int64_t> differ;
        for (size_t at = 0; at < lIds.size() || at < rIds.size(); at += 100) {
            auto batch = [&](const std::vector<int64_t> &ids) {
                return std::set<int64_t>(ids.begin() + (long)std::min(at, ids.size()),
                                         ids.begin() + (long)std::min(at + 100, ids.size()));
            };
            std::set<int64_t> lb = batch(lIds), rb = batch(rIds);
            for (int64_t id : lb)
                if (!rb.count(id)) differ.insert(id);
            for (int64_t id : rb)
                if (!lb.count(id)) differ.insert(id);
        }

        // Phase 2: each side receives the rows it lacks; a row only the local
        // catalogue holds whose files are all gone from the data target is
        // dropped. The rows of the identifiers are read in one pass per side.
        std::map<int64_t, fwdb_transaction_record> sourceRows, destinationRows;
        if (!differ.empty() && source == nullptr) {
            // Equal fingerprints leave no side to read from.
            fail_traced("Cannot determine transaction of %s\n", local.c_str());
        }
        for (auto side : {std::make_tuple(source, &sourceRows, &sourcePath),
                          std::make_tuple(destination, &destinationRows, &destinationPath)}) {
            if (differ.empty()) break;
            try {
                rowsOf(std::get<0>(side), differ, *std::get<1>(side));
            } catch (const errfailure &) {
                trace(1, "Cannot determine transaction of %s\n", std::get<2>(side)->c_str());
                throw;
            }
        }
        std::vector<fwdb_transaction_record> toDestination, toSource;
        std::vector<int64_t> gone;
        auto flush = [&](std::vector<fwdb_transaction_record> &queue, sqlite3 *side, size_t at) {
            if (queue.size() < at || queue.empty()) return;
            insert_backup_records_bulk(side, queue);
            queue.clear();
        };
        for (int64_t id : differ) {
            auto s = sourceRows.find(id), d = destinationRows.find(id);
            bool inSource = s != sourceRows.end(), inDestination = d != destinationRows.end();
            if (inSource && !inDestination) {
                if (source == l && filesExist(t, s->second.files, dt) == 0)
                    gone.push_back(id);
                else
                    toDestination.push_back(s->second);
            } else if (inDestination && !inSource) {
                if (destination == l && filesExist(t, d->second.files, dt) == 0)
                    gone.push_back(id);
                else
                    toSource.push_back(d->second);
            }
            flush(toDestination, destination, 100);
            flush(toSource, source, 100);
        }
        flush(toDestination, destination, 0);
        flush(toSource, source, 0);
        dropRows(l, gone);
    } catch (const errfailure &) {
        trace(1, "Unable to complete the bulk record insertion.");
        throw;
    }
    close_sqlite_database(&r);
    try {
        m = get_local_change_counter(copy);
    } catch (const errfailure &) {
        trace(1, "Unable to obtain the file change counter.");
        throw;
    }
    try {
        update_catalog_timestamp(l, m, dt.host.c_str(), dt.devicePath.c_str(), dt.tag.c_str());
    } catch (const errfailure &) {
        trace(1, "Unable to update the record file timestamp table.");
        throw;
    }
}

namespace
{

// Opens the local catalogue for writing; a failure is traced with what the
// last attempt met before it goes up.
void openLocalTraced(sqlite3 **db, const std::string &local, std::string &reason)
{
    try {
        openCatalog(db, local.c_str(), false, false, reason);
    } catch (const errfailure &) {
        trace(1, "Unable to open the local SQLite database: %s.", reason.c_str());
        throw;
    }
}

// The work of sync_catalogs under the lock file of folder; copy receives
// this run's copy of the data target's catalogue.
void syncLocked(FwdbDataTarget &t, const std::string &local, const std::string &remote,
                const DataTargetStructure &dt, const std::string &folder, LocalHolder &holder, CopyFile &copy)
{
    bool merge = true;
    fwdb_sync_state state = syncState(t, local, remote, dt, copy);
    sqlite3 *db = nullptr;
    std::string reason;
    switch (state) {
    case DB_NOT_SYNC:
    case DB_LOCAL_NULL:
    case DB_REMOTE_NULL:
        break;
    case DB_LOCAL_NOT_EXIST:
        try {
            Closing closing{db};
            openCatalog(&db, local.c_str(), false, false, reason);
            create_catalog_tables(db);
        } catch (const errfailure &x) {
            trace(1, "Unable to initialize the local SQLite database: %s.", textOf(x));
            throw;
        }
        fetchCopy(t, remote, copy);
        break;
    case DB_REMOTE_NOT_EXIST:
        // A new catalogue, made locally and uploaded whole.
        try {
            copy.make();
            {
                Closing closing{db};
                openCatalog(&db, copy.path.c_str(), false, false, reason);
                create_catalog_tables(db);
            }
            uploadCatalog(t, folder, copy.path);
        } catch (const errfailure &x) {
            trace(1, "Unable to initialize the remote SQLite database: %s.", textOf(x));
            throw;
        }
        break;
    case DB_SYNC:
        merge = false;
        break;
    case DB_ERR:
        errfailure::raise(
            msg_create(202176, NO_ERROR_VALUE, "Unable to get local and remote record files sync status."));
        break;
    case DB_NOT_EXIST:
    case DB_NODE_UNAVAILABLE:
        return;
    }
    {
        // The data target's copy of an older layout is brought up first.
        bool older = false;
        {
            Closing closing{db};
            openCatalog(&db, copy.path.c_str(), false, false, reason);
            older = olderLayout(db, get_catalog_version(db));
            if (older) try {
                    fwdb_upgrade(db);
                } catch (const errfailure &x) {
                    trace(1, "Unable to upgrade the remote SQLite database: %s.", textOf(x));
                    throw;
                }
        }
        if (older && !merge) {
            uploadCatalog(t, folder, copy.path);
            uint32_t stamp = get_local_change_counter(copy.path);
            Closing closing{db};
            openCatalog(&db, local.c_str(), false, false, reason);
            update_catalog_timestamp(db, stamp, dt.host.c_str(), dt.devicePath.c_str(), dt.tag.c_str());
        }
    }
    {
        // Before a merge the stored fingerprint becomes 0: a merge that fails
        // half-way is tried again by the next synchronisation.
        Closing closing{db};
        openLocalTraced(&db, local, reason);
        try {
            fwdb_upgrade(db);
        } catch (const errfailure &x) {
            trace(1, "Unable to upgrade the local SQLite database: %s.", textOf(x));
            throw;
        }
        if (merge) try {
                update_catalog_timestamp(db, 0, dt.host.c_str(), dt.devicePath.c_str(), dt.tag.c_str());
            } catch (const errfailure &) {
                trace(1, "Unable to update the record file timestamp table.");
                throw;
            }
    }
    if (!merge) return;
    keepLockFile(t, folder, holder);
    merge_catalogs(t, local, copy.path, dt);
    keepLockFile(t, folder, holder);
    uploadCatalog(t, folder, copy.path);
    uint32_t stamp = 0;
    try {
        stamp = get_local_change_counter(copy.path);
    } catch (const errfailure &x) {
        trace(1, "Unable to obtain the file change counter: %s.", textOf(x));
        throw;
    }
    Closing closing{db};
    openLocalTraced(&db, local, reason);
    try {
        update_catalog_timestamp(db, stamp, dt.host.c_str(), dt.devicePath.c_str(), dt.tag.c_str());
    } catch (const errfailure &x) {
        trace(1, "Unable to update the record file timestamp table: %s.", textOf(x));
        throw;
    }
}

} // namespace

void sync_catalogs(FwdbDataTarget *t, const std::string &local, const std::string &remote,
                   const DataTargetStructure &dt)
{
    if (t == nullptr) return;
    std::lock_guard<std::mutex> hold(recordLock());
    std::string folder;
    try {
        folder = get_data_target_catalog_dir(&dt);
    } catch (const errfailure &x) {
        trace(1, "Unable to create the SQLite path on data target device: %s.", textOf(x));
        throw;
    }
    LocalHolder holder(folder);
    acquireLockFileTraced(*t, folder, holder);
    CopyFile copy;
    try {
        syncLocked(*t, local, remote, dt, folder, holder, copy);
    } catch (const errfailure &x) {
        trace(1, "%s\n", textOf(x));
        releaseQuietly(*t, folder, holder);
        throw;
    }
    releaseQuietly(*t, folder, holder);
}

// ---- queries of a backup run ----

void get_last_backup_ssid(FwdbDataTarget &t, const char *technology, const std::string &name,
                          const std::string &naturalId, int64_t *ssid, int32_t *version,
                          const std::map<std::string, std::string> &attributes, std::string *checked)
{
    *ssid = 0;
    *version = 0;
    if (checked != nullptr) checked->clear();
    if (name.empty() && naturalId.empty()) return;
    msg_print(0, 0, 1, "Getting the last known ssid for asset %s.\n", STX_KIND_TEXT, name.c_str());
    DataTargetStructure dt;
    try {
        get_data_target_structure_from_attr_list(attributes, &dt);
    } catch (const errfailure &x) {
        trace(0, "Unable to fill the data target structure from attribute list: %s.\n",
              x.info()->text ? x.info()->text : "");
        throw;
    }
    std::string unit = dt.devicePath[0] == '/' ? dt.devicePath : "/" + dt.devicePath;
    std::string sql = "SELECT transactionID FROM tbl_backups WHERE technology = ?1 AND devicePath = ?2";
    std::vector<const char *> values = {technology != nullptr ? technology : "", unit.c_str()};
    if (!name.empty())
        sql += " AND savesetName = ?" + num((long long)values.size() + 1), values.push_back(name.c_str());
    if (!naturalId.empty())
        sql += " AND naturalId = ?" + num((long long)values.size() + 1), values.push_back(naturalId.c_str());
    std::string last = sql + " ORDER BY ROWID DESC LIMIT 1;";
    sql += " ORDER BY ROWID DESC;";

    auto mode = attributes.find("DFA_SI_CATALOG");
    std::lock_guard<std::mutex> hold(recordLock());
    QueryScope scope(t, dt, 290913, mode != attributes.end() ? mode->second : std::string());
    scope.check();
    struct Reader {
        static int row(void *data, int n, char **t, char **)
        {
            if (n < 1) return 1;
            auto *ids = static_cast<std::vector<int64_t> *>(data);
            int64_t id = number(t[0]);
            if (std::find(ids->begin(), ids->end(), id) == ids->end()) ids->push_back(id);
            return 0;
        }
    };
    std::vector<int64_t> ids;
    char *msg = nullptr;
    int rc = exec_bound_sql_with_retry(scope.db, sql.c_str(), values, Reader::row, &ids, &msg);
    sqlite3_free(msg);
    if (rc != SQLITE_OK) {
        trace(0, "Unable to obtain the timestamps details. Record error code: %d.\n", rc);
        raise_sqlite_error(rc);
        return;
    }
    if (scope.second != nullptr) {
        size_t first = ids.size();
        msg = nullptr;
        if (exec_bound_sql_with_retry(scope.second, sql.c_str(), values, Reader::row, &ids, &msg) !=
            SQLITE_OK)
            trace(1, "Unable to read the backups of the other catalogue: %s.\n", msg != nullptr ? msg : "");
        sqlite3_free(msg);
        // Rows of two files have no common order but their ids, the save
        // times this host gives in turn.
        if (ids.size() > first) std::sort(ids.begin(), ids.end(), std::greater<int64_t>());
    }
    // The newest backup that is whole is built on: one whose metadata file
    // or containers are damaged or gone is passed over (the run names it).
    for (int64_t found : ids) {
        trace(1, "Retrieved the last backup save set ID %ld.\n", (long)found);
        std::string id = num(found), rec;
        try {
            rec = get_data_target_meta_rec_path(&dt, id.c_str(), false);
        } catch (const errfailure &) {
            continue;
        }
        // The row counts only when the save set's own record database names
        // the same backup and one of its files is still on the data target.
        CopyFile copy;
        sqlite3 *rec_db = nullptr;
        bool opened = true;
        try {
            openRecordDatabase(t, dt, found, copy, &rec_db);
        } catch (const errfailure &) {
            // The damage check below names why it cannot be read.
            opened = false;
        }
        std::string damage = fwdb_backup_damage(t, rec, found, opened ? copy.path : std::string());
        if (!damage.empty()) {
            trace(1, "The backup %ld is not built on: %s.\n", (long)found, damage.c_str());
            close_sqlite_database(&rec_db);
            continue;
        }
        int64_t again = 0;
        if (opened) {
            rc = exec_bound_sql_with_retry(rec_db, last.c_str(), values, read_int64_row, &again, nullptr);
            if (rc != SQLITE_OK) trace(0, "Unable to get timestamps details. record error code: %d.\n", rc);
        }
        bool whole =
            opened && rc == SQLITE_OK && again == found && backup_files_exist(t, rec_db, found, dt) == 1;
        if (whole) {
            *ssid = found;
            *version = get_catalog_version(rec_db);
            if (checked != nullptr) *checked = rec;
        } else if (opened && rc == SQLITE_OK) {
            trace(1, "Unable to open the save set files on the data target device.\n");
        }
        close_sqlite_database(&rec_db);
        if (whole) break;
    }
}

void get_average_incremental_size(FwdbDataTarget &t, const std::string &name,
                                  const std::map<std::string, std::string> &attributes, double *average)
{
    DataTargetStructure dt;
    try {
        get_data_target_structure_from_attr_list(attributes, &dt);
    } catch (const errfailure &x) {
        trace(0, "Unable to fill the data target structure from attribute list: %s.\n",
              x.info()->text ? x.info()->text : "");
        throw;
    }
    auto mode = attributes.find("DFA_SI_CATALOG");
    std::lock_guard<std::mutex> hold(recordLock());
    QueryScope scope(t, dt, 0, mode != attributes.end() ? mode->second : std::string());
    scope.check();
    char *msg = nullptr;
    int rc =
        exec_bound_sql_with_retry(scope.db,
                                  "SELECT AVG(sizeInBytes) FROM (SELECT sizeInBytes FROM tbl_backups WHERE "
                                  "technology = 'FBB' AND backupLevel = 'incr' AND savesetName = ?1 ORDER BY "
                                  "transactionID DESC LIMIT 5);",
                                  {name.c_str()}, read_double_row, average, &msg);
    sqlite3_free(msg);
    if (rc != SQLITE_OK) {
        trace(0, "Unable to obtain the average size. Record error code: %d.\n", rc);
        raise_sqlite_error(rc);
    }
}

int get_max_container_generation(FwdbDataTarget &t, const std::map<std::string, std::string> &attributes,
                                 int64_t *generation, const std::string &ssid)
{
    DataTargetStructure dt;
    try {
        get_data_target_structure_from_attr_list(attributes, &dt);
    } catch (const errfailure &x) {
        trace(1, "Unable to fill the data target structure from attribute list: %s.\n",
              x.info()->text ? x.info()->text : "");
        return -1;
    }
    CopyFile copy;
    sqlite3 *rec = nullptr;
    try {
        openRecordDatabase(t, dt, strtoll(ssid.c_str(), nullptr, 10), copy, &rec);
    } catch (const errfailure &) {
        return -1;
    }
    struct Reader {
        static int row(void *data, int n, char **texts, char **)
        {
            if (n != 1) return 1;
            *static_cast<int64_t *>(data) = number(texts[0]);
            return 0;
        }
    };
    int rc = exec_sql_with_retry(rec, "SELECT MAX(generation) FROM tbl_containers", Reader::row, generation,
                                 nullptr);
    close_sqlite_database(&rec);
    return rc;
}

void get_backup_info_by_ssid(FwdbDataTarget &t, const std::map<std::string, std::string> &attributes,
                             const std::string &ssid, int *technology, std::string *name, uint64_t *size,
                             std::string *mountType, std::string *naturalId, std::string *basePath)
{
    int64_t id = strtoll(ssid.c_str(), nullptr, 10);
    *technology = -1;
    name->clear();
    *size = 0;
    trace(1, "Getting the tecnnology based on ssid: %ld\n", (long)id);
    DataTargetStructure dt;
    try {
        get_data_target_structure_from_attr_list(attributes, &dt);
    } catch (const errfailure &x) {
        trace(1, "Unable to fill the data target structure from attribute list: %s.\n",
              x.info()->text ? x.info()->text : "");
        throw;
    }
    CopyFile copy;
    sqlite3 *rec = nullptr;
    fwdb_transaction_record r;
    bool failed = false;
    try {
        openRecordDatabase(t, dt, id, copy, &rec);
        trace(1, "Checking record entry of ssid '%s' in backup metadata on data target.\n", ssid.c_str());
        std::string sql = std::string("SELECT ") + SELECT_COLUMNS +
                          ", mountedOnPath, mountType, mountVersion FROM tbl_backups WHERE transactionID = "
                          "CAST(?1 AS INTEGER);";
        int rc =
            exec_bound_sql_with_retry(rec, sql.c_str(), {ssid.c_str()}, read_backup_record_row, &r, nullptr);
        failed = rc != SQLITE_OK;
    } catch (const errfailure &) {
        // Told below as the record that could not be read.
        failed = true;
    }
    close_sqlite_database(&rec);
    if (r.technology.empty()) {
        trace(1, "Failed to retriev record based on ssid %ld\n", (long)id);
        if (!failed) return;
        errfailure::raise(msg_create(191622, NO_ERROR_VALUE, "Failed to retriev record based on ssid.\n"));
    }
    trace(1, "Retrieved technology %s based on ssid %ld\n", r.technology.c_str(), (long)id);
    *name = r.savesetName;
    *size = (uint64_t)r.sizeInBytes;
    if (mountType != nullptr && !r.mountType.empty()) *mountType = r.mountType.substr(0, 7);
    *technology = r.technology == "BBB" ? 0 : r.technology == "FBB" ? 1 : -1;
    if (naturalId != nullptr) *naturalId = r.naturalId;
    if (basePath != nullptr) *basePath = r.basePath;
}

int get_bmr_metadata(sqlite3 *db, std::string *criticalVolumes, std::string *hostInfo,
                     std::string *components)
{
    struct {
        const char *writer;
        std::string *out;
        const char *failure;
    } writers[] = {
        {"CriticalVolumesMapping", criticalVolumes,
         "Unable to get the CriticalVolumesMapping from ZQ metarec. SQLite error code: %d.\n"},
        {"HostInfo", hostInfo, "Unable to get the hostInfo from ZQ metarec. SQLite error code: %d.\n"},
        {"BackupComponentsDocument", components,
         "Unable to get the bcdData from ZQ metarec. SQLite error code: %d.\n"},
    };
    for (auto &w : writers) {
        // The writer's name is a bound value, never an identifier SQLite could take it for.
        int rc =
            exec_bound_sql_with_retry(db, "SELECT metadata FROM tbl_bmr_metadata WHERE writer_name = ?1;",
                                      {w.writer}, read_text_row, w.out, nullptr);
        if (rc != SQLITE_OK) {
            msg_print(199566, 3, 2, w.failure, STX_KIND_INT, num(rc).c_str());
            return -1;
        }
    }
    return 0;
}

// ---- preparing the catalogues ----

void fwdb_upgrade_remote(FwdbDataTarget &t, const DataTargetStructure &dt)
{
    const std::string folder = get_data_target_catalog_dir(&dt);
    const std::string remote = folder + "/fwdb.rec";
    CopyFile copy;
    try {
        fetchCopy(t, remote, copy);
    } catch (const errfailure &x) {
        trace(1, "%s: copy_fwdb_from_zq failed: %s\n", __func__, textOf(x));
        throw;
    }
    if (KP_DEBUG_ON(3))
        debugprintf("%s: ZQ path='%s' tmp path='%s'\n", __func__, remote.c_str(), copy.path.c_str());
    sqlite3 *db = nullptr;
    std::string reason;
    try {
        openCatalog(&db, copy.path.c_str(), false, false, reason);
    } catch (const errfailure &) {
        trace(1, "Unable to open the local SQLite database: %s.", reason.c_str());
        throw;
    }
    try {
        Closing closing{db};
        fwdb_upgrade(db);
    } catch (const errfailure &x) {
        trace(1, "Unable to upgrade the remote SQLite database: %s.", textOf(x));
        throw;
    }
    try {
        uploadCatalog(t, folder, copy.path);
    } catch (const errfailure &x) {
        trace(1, "%s: rename failed: %s\n", __func__, textOf(x));
        throw;
    }
    if (KP_DEBUG_ON(3)) debugprintf("%s: completed successfully\n", __func__);
}

void insert_meta_rec_record(const std::string &assetName, sqlite3 *db, const FwdbJob &job,
                            const std::string &basePath, uint64_t size, const std::vector<std::string> &files,
                            const char *level, const std::string &naturalId)
{
    if (db == nullptr) {
        trace(0, "The SQLite database handle is invalid.\n");
        errfailure::raise(msg_create(199362, NO_ERROR_VALUE, "The SQLite database handle is invalid.\n"));
    }
    fwdb_transaction_record r;
    try {
        build_backup_record(assetName, job, basePath, size, files, level, "BBB", naturalId, &r);
    } catch (const errfailure &x) {
        trace(0, "Unable to complete the transaction record for the SQLite database: %s.", textOf(x));
        throw;
    }
    try {
        insert_backup_record(db, &r);
    } catch (const errfailure &x) {
        trace(0, "Unable to insert the record in meta_rec file. Error: %s.", textOf(x));
        throw;
    }
}

namespace
{

// What is wrong with the catalogue file path: not an SQLite file, cut, or
// without its backups table (an emptied file is all three). Empty when it
// is whole.
// Only what the file holds counts: an open that cannot be made, a busy or
// locked file and one this process may not write tell nothing of it (the
// catalogue's own open waits for or reports them). Opened read-write, so
// that SQLite rolls back the journal a killed run left before it reads.
bool damageAnswer(int rc)
{
    switch (rc & 0xff) {
    case SQLITE_OK:
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_READONLY:
    case SQLITE_CANTOPEN:
    case SQLITE_PERM:
    case SQLITE_IOERR:
    case SQLITE_NOMEM:
    case SQLITE_FULL:
    case SQLITE_INTERRUPT:
        return false;
    default:
        return true;
    }
}

std::string catalogDamage(const std::string &path)
{
    // Opened plainly: the catalogue's own open retries and reports each attempt.
    sqlite3 *db = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    if (rc != SQLITE_OK) {
        std::string reason = db != nullptr ? sqlite3_errmsg(db) : "it cannot be opened";
        sqlite3_close(db);
        return damageAnswer(rc) ? reason : "";
    }
    sqlite3_busy_timeout(db, 5000);
    std::string check;
    int64_t tables = 0;
    rc = sqlite3_exec(db, "PRAGMA quick_check;", wholeText, &check, nullptr);
    if (rc == SQLITE_OK && check == "ok")
        rc = sqlite3_exec(db,
                          "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'tbl_backups';",
                          read_int64_row, &tables, nullptr);
    std::string damage = rc != SQLITE_OK ? (damageAnswer(rc) ? sqlite3_errmsg(db) : "")
                         : check != "ok" ? check
                         : tables == 0   ? "it has no table 'tbl_backups'"
                                         : "";
    sqlite3_close(db);
    return damage;
}

// The rows of other data targets than dt's that the damaged catalogue path
// still gives, as far as it can be read: a rebuild from dt's keeps them.
std::vector<fwdb_transaction_record> otherTargetsRows(const std::string &path, const DataTargetStructure &dt)
{
    struct Others {
        std::string unit, host, tag;
        std::map<int64_t, fwdb_transaction_record> rows;
        static int row(void *data, int n, char **t, char **)
        {
            auto *o = static_cast<Others *>(data);
            if (n < 16) return 1;
            fwdb_transaction_record r;
            fillRecord(r, n, t);
            if (r.transactionID > 0 &&
                !(r.devicePath == o->unit && r.zqhostName == o->host && r.basePath == o->tag))
                o->rows[r.transactionID] = std::move(r);
            return 0;
        }
    } o;
    o.unit = dt.devicePath.empty() || dt.devicePath[0] != '/' ? "/" + dt.devicePath : dt.devicePath;
    o.host = dt.host;
    o.tag = dt.tag;
    std::vector<fwdb_transaction_record> out;
    sqlite3 *db = nullptr;
    if (path.empty() || sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return out;
    }
    std::string sql = std::string("SELECT ") + SELECT_COLUMNS + " FROM tbl_backups;";
    // A read cut short by the damage keeps the rows read before it.
    sqlite3_exec(db, sql.c_str(), Others::row, &o, nullptr);
    sqlite3_close(db);
    for (auto &r : o.rows)
        out.push_back(std::move(r.second));
    return out;
}

// The name a damaged catalogue is kept under beside its place: one that
// taken (by exists) already is never reused.
template <class Exists> std::string asideName(const std::string &path, Exists exists)
{
    char stamp[32];
    time_t now = time(nullptr);
    struct tm parts;
    gmtime_r(&now, &parts);
    strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &parts);
    std::string name = path + ".damaged-" + stamp;
    for (int n = 1; exists(name) && n < 1000; n++)
        name = path + ".damaged-" + stamp + "." + num(n);
    return name;
}

// Writes the catalogue file to anew with rows.
void writeCatalog(const std::string &to, const std::vector<fwdb_transaction_record> &rows)
{
    sqlite3 *d = nullptr;
    Closing closing{d};
    std::string reason;
    openCatalog(&d, to.c_str(), false, false, reason);
    create_catalog_tables(d);
    if (!rows.empty()) insert_backup_records_bulk(d, rows);
}

// Makes the new catalogue file to with the rows of dt's data target that
// the catalogue file from holds.
void rebuildCatalog(const std::string &from, const std::string &to, const DataTargetStructure &dt)
{
    std::map<int64_t, fwdb_transaction_record> rows;
    {
        sqlite3 *f = nullptr;
        Closing closing{f};
        std::string reason;
        openCatalog(&f, from.c_str(), false, true, reason);
        std::vector<int64_t> ids;
        char *msg = nullptr;
        if (allIds(f, dt, ids, &msg) != SQLITE_OK) {
            const std::string said = msg != nullptr ? msg : "";
            sqlite3_free(msg);
            throw failure("Unable to read the backups of '%s': %s.\n", from.c_str(), said.c_str());
        }
        sqlite3_free(msg);
        if (!ids.empty()) rowsOf(f, std::set<int64_t>(ids.begin(), ids.end()), rows);
    }
    std::vector<fwdb_transaction_record> all;
    for (auto &r : rows)
        all.push_back(r.second);
    writeCatalog(to, all);
}

// The rows of the backups of dt's catalogue folder, each from its own
// metadata file "<folder>/1/2.0/meta_rec/_ts10k_<n>/<id>.rec", ascending;
// passed counts the metadata files that cannot be read or hold no row of
// their backup. A folder that cannot be listed is an error: rows missed
// would be backups dropped from the catalogue.
void rowsOfMetadataFiles(FwdbDataTarget &t, const DataTargetStructure &dt,
                         std::vector<fwdb_transaction_record> &rows, int &passed)
{
    rows.clear();
    passed = 0;
    std::string error;
    const std::string folder = get_data_target_catalog_dir(&dt);
    const std::string root = folder + "/1/2.0/meta_rec";
    std::vector<std::string> buckets;
    if (!t.list(root, buckets, error))
        throw failure("Unable to list the metadata files in '%s': %s.", root.c_str(), error.c_str());
    auto digits = [](const std::string &v, size_t from, size_t to) {
        return to > from && v.find_first_not_of("0123456789", from) >= to;
    };
    for (const std::string &bucket : buckets) {
        if (bucket.compare(0, 7, "_ts10k_") != 0 || !digits(bucket, 7, bucket.size())) continue;
        std::vector<std::string> names;
        if (!t.list(root + "/" + bucket, names, error))
            throw failure("Unable to list the metadata files in '%s': %s.", (root + "/" + bucket).c_str(),
                          error.c_str());
        for (const std::string &name : names) {
            if (name.size() <= 4 || name.compare(name.size() - 4, 4, ".rec") != 0 ||
                !digits(name, 0, name.size() - 4))
                continue;
            std::string id = name.substr(0, name.size() - 4), expected;
            // Only a file where its id puts it: the reader reads that one.
            try {
                expected = get_data_target_meta_rec_path(&dt, id.c_str(), false);
            } catch (const errfailure &) {
                continue;
            }
            if (expected != root + "/" + bucket + "/" + name) continue;
            fwdb_transaction_record r;
            int64_t ssid = strtoll(id.c_str(), nullptr, 10);
            std::string why = "it holds none";
            try {
                rowOfMetadataFile(t, dt, ssid, r);
            } catch (const errfailure &x) {
                why = textOf(x);
            }
            if (r.transactionID != ssid) {
                trace(1, "The metadata file '%s' gives no row of its backup: %s.\n", expected.c_str(),
                      why.c_str());
                passed++;
                continue;
            }
            rows.push_back(std::move(r));
        }
    }
    std::sort(rows.begin(), rows.end(),
              [](const fwdb_transaction_record &a, const fwdb_transaction_record &b) {
                  return a.transactionID < b.transactionID;
              });
}

// The rows, from their own metadata files, of the backups that the whole
// catalogue file path does not list (kept by one catalogue alone, or in a
// setting that wrote neither); none where the metadata files cannot be read.
std::vector<fwdb_transaction_record> unlistedRows(FwdbDataTarget &t, const DataTargetStructure &dt,
                                                  const std::string &path)
{
    std::vector<fwdb_transaction_record> rows, out;
    int passed = 0;
    sqlite3 *db = nullptr;
    std::string reason;
    struct Reader {
        static int row(void *data, int n, char **t, char **)
        {
            if (n < 1) return 1;
            static_cast<std::set<int64_t> *>(data)->insert(number(t[0]));
            return 0;
        }
    };
    std::set<int64_t> listed;
    try {
        Closing closing{db};
        rowsOfMetadataFiles(t, dt, rows, passed);
        openCatalog(&db, path.c_str(), false, true, reason);
        if (exec_sql_with_retry(db, "SELECT transactionID FROM tbl_backups;", Reader::row, &listed,
                                nullptr) != SQLITE_OK)
            throw failure("Unable to read the backups of '%s'.", path.c_str());
    } catch (const errfailure &x) {
        trace(1, "Unable to compare the catalogue with the metadata files: %s.\n", textOf(x));
        return out;
    }
    for (fwdb_transaction_record &r : rows)
        if (!listed.count(r.transactionID)) out.push_back(std::move(r));
    return out;
}

// Adds rows to the catalogue file path.
void addRows(const std::string &path, const std::vector<fwdb_transaction_record> &rows)
{
    if (rows.empty()) return;
    sqlite3 *db = nullptr;
    Closing closing{db};
    std::string reason;
    openCatalog(&db, path.c_str(), false, false, reason);
    insert_backup_records_bulk(db, rows);
}

// Stores in the local catalogue that it agrees with the data-target file copy.
void markInSync(const std::string &local, const std::string &copy, const DataTargetStructure &dt)
{
    uint32_t stamp = get_local_change_counter(copy);
    sqlite3 *db = nullptr;
    Closing closing{db};
    std::string reason;
    openCatalog(&db, local.c_str(), false, false, reason);
    update_catalog_timestamp(db, stamp, dt.host.c_str(), dt.devicePath.c_str(), dt.tag.c_str());
}

// What healCatalogs found of the two catalogues and where it set the damaged ones aside.
struct CatalogCheck {
    std::string local, remote;
    std::string localDamage, remoteDamage, error;
    bool localThere = false, present = false, known = false, fetched = false;
    CopyFile copy; // the data target's catalogue, when fetched
    std::string localAside, remoteAside;
};

// How a damaged catalogue is made again.
struct CatalogRebuild {
    std::optional<errfailure> e; // why it failed
    std::string from, marked; // marked: the copy the local catalogue is then in step with
    bool toLocal = false;
    CopyFile fresh;
    // The backups the whole one does not list go into both.
    std::vector<fwdb_transaction_record> extra;
};

// Reads the damage of the local catalogue and of a fetched copy of the data target's.
void inspectCatalogs(FwdbDataTarget &t, bool remoteToo, CatalogCheck &c)
{
    c.localThere = access(c.local.c_str(), F_OK) == 0;
    if (c.localThere) c.localDamage = catalogDamage(c.local);
    if (remoteToo && (c.known = t.exists(c.remote, c.present, c.error)) && c.present) {
        try {
            fetchCopy(t, c.remote, c.copy);
            c.fetched = true;
            c.remoteDamage = catalogDamage(c.copy.path);
        } catch (const errfailure &x) {
            trace(1, "Unable to fetch the remote catalogue '%s' for a check: %s.\n", c.remote.c_str(),
                  textOf(x));
        }
    }
}

// Renames the damaged catalogues aside; false (traced) when one cannot be.
bool setDamagedAside(FwdbDataTarget &t, CatalogCheck &c)
{
    if (!c.remoteDamage.empty()) {
        c.remoteAside = asideName(c.remote, [&](const std::string &p) {
            bool there = false;
            std::string ignored;
            return !t.exists(p, there, ignored) || there;
        });
        if (!t.rename(c.remote, c.remoteAside, c.error)) {
            trace(0, "Unable to rename the damaged catalogue '%s' on the data target: %s.\n",
                  c.remote.c_str(), c.error.c_str());
            return false;
        }
    }
    if (!c.localDamage.empty()) {
        c.localAside = asideName(c.local, [](const std::string &p) { return access(p.c_str(), F_OK) == 0; });
        if (::rename(c.local.c_str(), c.localAside.c_str()) != 0) {
            trace(0, "Unable to rename the damaged local catalogue '%s': %s.\n", c.local.c_str(),
                  strerror(errno));
            return false;
        }
        // Its journal goes with it: left, SQLite would play it into the new file.
        for (const char *end : {"-journal", "-wal"})
            if (::rename((c.local + end).c_str(), (c.localAside + end).c_str()) != 0 && errno != ENOENT)
                trace(0, "Unable to rename the journal of the damaged local catalogue '%s': %s.\n",
                      c.local.c_str(), strerror(errno));
    }
    return true;
}

// Only the local one is damaged: the data target's holds the rows.
void rebuildFromRemote(FwdbDataTarget &t, const std::string &folder, const DataTargetStructure &dt,
                       CatalogCheck &c, CatalogRebuild &r)
{
    r.from = "the catalogue on the data target";
    r.toLocal = true;
    r.extra = unlistedRows(t, dt, c.copy.path);
    try {
        rebuildCatalog(c.copy.path, c.local, dt);
        addRows(c.local, otherTargetsRows(c.localAside, dt));
        addRows(c.local, r.extra);
        if (!r.extra.empty()) {
            addRows(c.copy.path, r.extra);
            uploadCatalog(t, folder, c.copy.path);
        }
        r.marked = c.copy.path;
    } catch (const errfailure &x) {
        r.e = x;
    }
}

void rebuildFromLocal(FwdbDataTarget &t, const std::string &folder, const DataTargetStructure &dt,
                      const CatalogCheck &c, CatalogRebuild &r)
{
    r.from = "the local catalogue";
    r.extra = unlistedRows(t, dt, c.local);
    try {
        r.fresh.make();
        rebuildCatalog(c.local, r.fresh.path, dt);
        addRows(r.fresh.path, r.extra);
        uploadCatalog(t, folder, r.fresh.path);
        addRows(c.local, r.extra);
        r.marked = r.fresh.path;
    } catch (const errfailure &x) {
        r.e = x;
    }
}

// No whole catalogue to take the rows from: each backup's metadata file on
// the data target holds its own.
void rebuildFromMetadataFiles(FwdbDataTarget &t, const std::string &folder, const DataTargetStructure &dt,
                              bool localToo, bool remoteToo, const CatalogCheck &c, CatalogRebuild &r)
{
    std::vector<fwdb_transaction_record> rows;
    int passed = 0;
    try {
        rowsOfMetadataFiles(t, dt, rows, passed);
    } catch (const errfailure &x) {
        r.e = x;
    }
    r.from = std::string(rows.size() == 1 ? "the metadata file of 1 backup" : "the metadata files of ") +
             (rows.size() == 1 ? "" : num((long long)rows.size()) + " backups") + " on the data target";
    if (passed != 0)
        r.from += " (" + num(passed) +
                  (passed == 1 ? " metadata file that gives" : " metadata files that give") +
                  " no row of its backup passed over)";
    r.toLocal = localToo || !c.localDamage.empty();
    bool toRemote = !c.remoteDamage.empty() || (remoteToo && c.known && !c.present);
    if (r.e) return;
    try {
        if (toRemote) r.fresh.make();
        if (r.toLocal) {
            writeCatalog(c.local, rows);
            addRows(c.local, otherTargetsRows(c.localAside, dt));
            r.toLocal = false;
        }
        if (toRemote) {
            writeCatalog(r.fresh.path, rows);
            uploadCatalog(t, folder, r.fresh.path);
            if (localToo || !c.localDamage.empty()) r.marked = r.fresh.path;
        }
    } catch (const errfailure &x) {
        r.e = x;
    }
}

// Clears a half-made local catalogue, or marks the made one in step.
void settleRebuild(const DataTargetStructure &dt, const CatalogCheck &c, const CatalogRebuild &r)
{
    if (r.e && r.toLocal) {
        // Nothing half made stays (a local one made whole does): the run makes a new one.
        unlink(c.local.c_str());
        unlink((c.local + "-journal").c_str());
    }
    if (!r.e && !r.marked.empty()) {
        // Bookkeeping only: unmarked, the two are merged by the next synchronisation.
        try {
            markInSync(c.local, r.marked, dt);
        } catch (const errfailure &x) {
            trace(0, "Unable to update the record file timestamp table: %s.\n", textOf(x));
        }
    }
}

// The end of the warning: where the rows came from and how it went; clears the failure.
std::string rebuildOutcome(CatalogRebuild &r)
{
    if (!r.extra.empty())
        r.from += std::string(" and the metadata file") + (r.extra.size() == 1 ? " of 1 backup" : "s of ") +
                  (r.extra.size() == 1 ? "" : num((long long)r.extra.size()) + " backups") +
                  " it does not list";
    std::string outcome;
    if (!r.e) {
        outcome = " and rebuilt from " + r.from;
    } else {
        outcome = std::string("; rebuilding it from ") + r.from + " failed (" + textOf(*r.e) +
                  "): the run makes it anew";
        r.e.reset();
    }
    return outcome;
}

std::string damageWarning(const CatalogCheck &c, const std::string &outcome)
{
    if (!c.localDamage.empty() && !c.remoteDamage.empty())
        return "The local catalogue '" + c.local + "' (" + c.localDamage + ") and the catalogue '" +
               c.remote + "' on the data target (" + c.remoteDamage +
               ") are both damaged: they are kept as '" + c.localAside + "' and '" + c.remoteAside + "'" +
               outcome + ".";
    if (!c.localDamage.empty())
        return "The local catalogue '" + c.local + "' is damaged (" + c.localDamage + "): it is kept as '" +
               c.localAside + "'" + outcome + ".";
    return "The catalogue '" + c.remote + "' on the data target is damaged (" + c.remoteDamage +
           "): it is kept as '" + c.remoteAside + "'" + outcome + ".";
}

// A damaged catalogue (local, or the data target's in folder) is renamed
// aside and made again, with one warning: from the other one where that is
// whole and keeps the rows in this run's setting (localToo, remoteToo), else
// from the rows the backups' metadata files hold. A damaged local file is
// made again in any setting: it stops the sync state every run reads. The
// caller holds the lock file.
void healCatalogs(FwdbDataTarget &t, const std::string &local, const std::string &folder, bool localToo,
                  bool remoteToo, const DataTargetStructure &dt, std::vector<std::string> *warnings)
{
    CatalogCheck c;
    c.local = local;
    c.remote = folder + "/fwdb.rec";
    inspectCatalogs(t, remoteToo, c);
    if (c.localDamage.empty() && c.remoteDamage.empty()) return;
    if (!setDamagedAside(t, c)) return;
    CatalogRebuild r;
    if (c.remoteDamage.empty() && c.fetched)
        rebuildFromRemote(t, folder, dt, c, r);
    else if (c.localDamage.empty() && c.localThere && localToo)
        rebuildFromLocal(t, folder, dt, c, r);
    else
        rebuildFromMetadataFiles(t, folder, dt, localToo, remoteToo, c, r);
    settleRebuild(dt, c, r);
    const std::string text = damageWarning(c, rebuildOutcome(r));
    if (warnings != nullptr)
        warnings->push_back(text);
    else
        msg_print(0, 2, MSG_DEST_STDERR, "%s\n", STX_KIND_TEXT, text.c_str());
}

// What the steps of init_catalogs share: the catalogue files, and the
// database handle and open-failure reason each step reuses.
struct CatalogInit {
    FwdbDataTarget &t;
    const DataTargetStructure &dt;
    std::string folder, path, remote, aside;
    sqlite3 *db = nullptr;
    std::string reason;
};

// Gives a local catalogue older than the timestamps table one (its rows
// stay); one that cannot take it is renamed aside.
void addTimestampsTable(CatalogInit &run)
{
    try {
        openCatalog(&run.db, run.path.c_str(), false, false, run.reason);
    } catch (const errfailure &) {
        trace(0, "Unable to open the local SQLite database: %s.", run.reason.c_str());
        throw;
    }
    Closing closing{run.db};
    try {
        upgrade_timestamps_table(run.db);
        return;
    } catch (const errfailure &) {
        // A file older than the timestamps table gets one: its rows stay.
    }
    int rc = exec_sql_with_retry(run.db,
                                 "CREATE TABLE IF NOT EXISTS timestamps (zqhostName TEXT, storageUnit TEXT, "
                                 "timeStamp INTEGER, subFolderName TEXT);",
                                 nullptr, nullptr, nullptr);
    close_sqlite_database(&run.db);
    if (rc == SQLITE_OK) return;
    trace(0,
          "The local SQLite database file cannot be opened due to '%s'. Renaming the existing "
          "file to %s. "
          "new database file will be created and synchronized with the database file located at "
          "%s.\n",
          sqlite3_errstr(rc), run.aside.c_str(), run.remote.c_str());
    if (::rename(run.path.c_str(), run.aside.c_str()) != 0)
        errfailure::raise(msg_create(0, NO_ERROR_VALUE,
                                     "Unable to rename the file %s. Please remove the file manually.\n",
                                     STX_KIND_TEXT, run.path.c_str()));
    trace(0, "Successfully renamed the file from %s to %s.\n", run.path.c_str(), run.aside.c_str());
}

void makeLocalCatalog(CatalogInit &run)
{
    try {
        Closing closing{run.db};
        openCatalog(&run.db, run.path.c_str(), false, false, run.reason);
        create_catalog_tables(run.db);
    } catch (const errfailure &x) {
        if (unlink(run.path.c_str()) != 0) {
            trace(0,
                  "Unable to remove the local SQLite database file %s. Attempt would be made to rename "
                  "it as "
                  "%s.\n",
                  run.path.c_str(), run.aside.c_str());
            trace(0, "User to remove the file manually.\n");
            ::rename(run.path.c_str(), run.aside.c_str());
        }
        trace(1, "Unable to initialize the local SQLite database: %s.\n", textOf(x));
        throw;
    }
}

void makeRemoteCatalog(CatalogInit &run)
{
    CopyFile fresh;
    try {
        fresh.make();
        {
            Closing closing{run.db};
            openCatalog(&run.db, fresh.path.c_str(), false, false, run.reason);
            create_catalog_tables(run.db);
        }
        // Made whole here and renamed into place: a failure leaves nothing half-made there.
        uploadCatalog(run.t, run.folder, fresh.path);
    } catch (const errfailure &x) {
        trace(1, "Unable to initialize the remote SQLite database: %s.\n", textOf(x));
        throw;
    }
}

// Makes the catalogues the sync state says are missing, as far as the
// setting v (empty: both) keeps them.
void makeMissingCatalogs(CatalogInit &run, fwdb_sync_state state, bool local, bool remoteToo,
                         const std::string &v)
{
    switch (state) {
    case DB_NOT_EXIST:
        if (local) makeLocalCatalog(run);
        if (remoteToo) makeRemoteCatalog(run);
        break;
    case DB_LOCAL_NOT_EXIST:
        if (v != "Remote") makeLocalCatalog(run);
        break;
    case DB_REMOTE_NOT_EXIST:
        if (v != "Local") makeRemoteCatalog(run);
        break;
    case DB_ERR:
    case DB_NODE_UNAVAILABLE:
        trace(0, "Unable to obtain the SQLite databases status.");
        errfailure::raise(
            msg_create(199658, NO_ERROR_VALUE, "Unable to get the SQLite databases status..\n"));
        break;
    default:
        break;
    }
}

// Upgrades the data target's catalogue when its layout is older, and then
// restamps the local one that was in step with it.
void upgradeRemoteCatalog(CatalogInit &run, fwdb_sync_state state)
{
    CopyFile now;
    bool older = false;
    {
        Closing closing{run.db};
        try {
            fetchCopy(run.t, run.remote, now);
            openCatalog(&run.db, now.path.c_str(), false, true, run.reason);
        } catch (const errfailure &) {
            trace(1, "Unable to open the remote SQLite database: %s.", run.reason.c_str());
            throw;
        }
        older = olderLayout(run.db, get_catalog_version(run.db));
    }
    if (!older) return;
    try {
        fwdb_upgrade_remote(run.t, run.dt);
    } catch (const errfailure &x) {
        trace(1, "Unable to upgrade the remote SQLite database: %s.", textOf(x));
        throw;
    }
    if (state != DB_SYNC) return;
    uint32_t stamp = get_remote_change_counter(run.t, run.remote);
    Closing closing{run.db};
    openCatalog(&run.db, run.path.c_str(), false, false, run.reason);
    update_catalog_timestamp(run.db, stamp, run.dt.host.c_str(), run.dt.devicePath.c_str(),
                             run.dt.tag.c_str());
}

void upgradeLocalCatalog(CatalogInit &run)
{
    try {
        openCatalog(&run.db, run.path.c_str(), false, false, run.reason);
    } catch (const errfailure &) {
        trace(0, "Unable to open the local SQLite database: %s.", run.reason.c_str());
        throw;
    }
    Closing closing{run.db};
    try {
        fwdb_upgrade(run.db);
    } catch (const errfailure &x) {
        trace(1, "Unable to upgrade the local SQLite database: %s.", textOf(x));
        throw;
    }
}

// The catalogue folder on the data target, made when missing.
std::string catalogFolder(FwdbDataTarget &t, const DataTargetStructure &dt)
{
    std::string folder, error;
    try {
        folder = get_data_target_catalog_dir(&dt);
    } catch (const errfailure &x) {
        trace(1, "Unable to create Dovrel path: %s.", textOf(x));
        throw;
    }
    if (!t.makeFolders(folder, error)) {
        fail_traced("Unable to create a directory on Dovrel: %s.", error.c_str());
    }
    return folder;
}

// The checks and upgrades of init_catalogs made under the lock file; copy
// holds the data target's catalogue the sync state fetched.
void initLockedCatalogs(CatalogInit &run, CopyFile &copy, bool given, const std::string &v, bool local,
                        bool remoteToo, std::vector<std::string> *warnings)
{
    healCatalogs(run.t, run.path, run.folder, local, remoteToo, run.dt, warnings);
    if (local && access(run.path.c_str(), F_OK) == 0) addTimestampsTable(run);
    fwdb_sync_state state = syncState(run.t, run.path, run.remote, run.dt, copy);
    makeMissingCatalogs(run, state, local, remoteToo, v);
    if (given && v != "Local" && v != "Remote") return;
    if (remoteToo) {
        upgradeRemoteCatalog(run, state);
        if (v == "Remote") return;
    }
    if (local) upgradeLocalCatalog(run);
}

} // namespace

void init_catalogs(FwdbDataTarget &t, const std::map<std::string, std::string> &attributes,
                   const DataTargetStructure &dt, std::vector<std::string> *warnings)
{
    auto mode = attributes.find("DFA_SI_CATALOG");
    bool given = mode != attributes.end();
    const std::string v = given ? mode->second : "";
    bool local = !given || v == "Local", remoteToo = !given || v == "Remote";
    std::lock_guard<std::mutex> hold(recordLock());
    const std::string folder = catalogFolder(t, dt);
    const std::string path = localPath();
    CatalogInit run{t, dt, folder, path, folder + "/fwdb.rec", path + "_old", nullptr, {}};
    LocalHolder holder(folder);
    acquireLockFileTraced(t, folder, holder);
    CopyFile copy;
    try {
        initLockedCatalogs(run, copy, given, v, local, remoteToo, warnings);
    } catch (const errfailure &) {
        releaseQuietly(t, folder, holder);
        throw;
    }
    releaseLockFile(t, folder, holder);
}

// ---- the recording of a finished backup ----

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

int64_t fwdb_backup_end_time(uint64_t savesetId, int64_t now)
{
    // How far ahead of the clock quick successive backups may move an id: a day.
    constexpr int64_t LEAD = 86400;
    int64_t id = savesetId > (uint64_t)INT64_MAX ? INT64_MAX : (int64_t)savesetId;
    return id > now && id - now <= LEAD ? id : now;
}

void build_backup_record(const std::string &assetName, const FwdbJob &job, const std::string &basePath,
                         uint64_t size, const std::vector<std::string> &files, const char *level,
                         const char *technology, const std::string &naturalId, fwdb_transaction_record *r)
{
    *r = fwdb_transaction_record();
    int64_t now = (int64_t)time(nullptr);
    std::string device = attribute(job, "BXR_DFA_SI_DEVICE_PATH");
    bool complete = level != nullptr && technology != nullptr && job.savesetId != 0 && !device.empty() &&
                    *level != '\0' && !assetName.empty() && !files.empty();
    if (!complete) trace(0, "Unable to create fwdb transaction record structure.\n");
    if (level == nullptr || technology == nullptr)
        errfailure::raise(msg_create(201740, NO_ERROR_VALUE, "Arguments or flags are missing.\n"));
    if (job.savesetId == 0)
        errfailure::raise(msg_create(187390, NO_ERROR_VALUE,
                                     "Invalid saveset time. saveset time from attribute list is zero.\n"));
    if (device.empty())
        errfailure::raise(msg_create(187785, NO_ERROR_VALUE,
                                     "Failed to get data target device path from attribute list.\n"));
    if (*level == '\0')
        errfailure::raise(
            msg_create(187395, NO_ERROR_VALUE, "Failed to get backup level from attribute list.\n"));
    if (assetName.empty())
        errfailure::raise(msg_create(198179, NO_ERROR_VALUE, "Unable to obtain the save set name.\n"));
    if (files.empty())
        errfailure::raise(msg_create(198844, NO_ERROR_VALUE,
                                     "Unable to obtain the backup index files from attribute list.\n"));
    if (device[0] != '/') device = "/" + device;
    r->transactionID = (int64_t)job.savesetId;
    r->savesetName = assetName;
    r->backupLevel = level;
    r->technology = technology;
    r->devicePath = device;
    r->zqhostName = attribute(job, "BXR_DFA_SI_ZQ_HOST");
    r->zqUser = attribute(job, "BXR_DFA_SI_ZQ_USER");
    r->files = build_file_list_json(files, device);
    r->mdataFile = attribute(job, "DR_MDATAFILE_VAR");
    r->jobId = attribute(job, "JOB_ID");
    if (r->jobId.empty()) r->jobId = "00000000-0000-0000-0000-000000000000";
    r->naturalId = naturalId;
    r->basePath = basePath;
    r->sizeInBytes = (int64_t)size;
    // The row's start is its save set time, as its id: a delete names the rows by their start, and
    // a run that began in the second an earlier backup took (its id moved on) must not name that one's.
    r->startTime = (int64_t)job.savesetId;
    r->endTime = fwdb_backup_end_time(job.savesetId, now);
}

void fwdb_record_backup(const std::string &assetName, const FwdbJob &job, const std::string &basePath,
                        uint64_t size, const std::vector<std::string> &files, const char *level,
                        const char *technology, const std::string &naturalId, FwdbDataTarget *target)
{
    std::string where = attribute(job, "DFA_SI_CATALOG");
    if (job.attributes.count("DFA_SI_CATALOG") && where == "None") return;
    fwdb_transaction_record r;
    try {
        build_backup_record(assetName, job, basePath, size, files, level, technology, naturalId, &r);
    } catch (const errfailure &x) {
        throw failure("%s", textOf(x));
    }
    std::string folder = fwdb_data_target_folder(job.attributes);
    std::string tag = folder.substr(folder.rfind('/') + 1);

    std::lock_guard<std::mutex> hold(recordLock());
    // With one catalogue written alone, two that were in step stay marked in
    // step. The mark is bookkeeping: a failure to keep it is only traced, the
    // next synchronisation then merges.
    bool keepInStep = false;
    DataTargetStructure dt;
    dt.host = r.zqhostName;
    dt.devicePath = attribute(job, "BXR_DFA_SI_DEVICE_PATH");
    dt.tag = tag;
    if ((where == "Local" || where == "Remote") && target != nullptr && !dt.host.empty()) {
        LocalHolder h(folder);
        bool locked = false;
        try {
            acquireLockFileTraced(*target, folder, h);
            locked = true;
        } catch (const errfailure &) {
            // Traced; without the lock the two catalogues are not kept in step.
        }
        if (locked) {
            CopyFile copy;
            keepInStep = syncState(*target, localPath(), folder + "/fwdb.rec", dt, copy) == DB_SYNC;
            releaseQuietly(*target, folder, h);
        }
    }
    if (where != "Remote") {
        bool both = where != "Local" && target != nullptr;
        writeRow(localPath(), "local SQLite database '" + localPath() + "'", r, both ? &tag : nullptr);
    }
    std::optional<errfailure> e;
    if (where != "Local" && target != nullptr) try {
            insertRemote(*target, folder, r);
        } catch (const errfailure &x) {
            e = x;
        }
    if (!e && keepInStep) {
        LocalHolder h(folder);
        try {
            acquireLockFile(*target, folder, h);
            try {
                uint32_t stamp = get_remote_change_counter(*target, folder + "/fwdb.rec");
                sqlite3 *db = nullptr;
                Closing closing{db};
                std::string reason;
                openCatalog(&db, localPath().c_str(), false, false, reason);
                update_catalog_timestamp(db, stamp, dt.host.c_str(), dt.devicePath.c_str(), tag.c_str());
            } catch (const errfailure &) {
                releaseQuietly(*target, folder, h);
                throw;
            }
            releaseQuietly(*target, folder, h);
        } catch (const errfailure &x) {
            trace(0, "Unable to update the record file timestamp table: %s.", textOf(x));
        }
        return;
    }
    if (!e) return;
    if (where == "Remote" || where == "Local") throw *e;
    // The local row stands; the next synchronisation brings the data target up to date.
    msg_print(
        0, 2, MSG_DEST_STDOUT,
        "Unable to insert the record in remote SQLite database '%s'. Error: %s. Resetting the timestamp "
        "counter to 0. Next backup will synchronize SQLite databases.",
        STX_KIND_TEXT, (folder + "/fwdb.rec").c_str(), STX_KIND_TEXT, textOf(*e));
}

namespace
{

// The ids of the backups of assetName on device for technology that the
// catalogue file path (shown as name) lists, newest row first.
bool backupsIn(const std::string &path, const std::string &name, const std::string &assetName,
               const std::string &device, const char *technology, std::vector<uint64_t> &ids,
               std::string &error)
{
    sqlite3 *db = nullptr;
    std::string why;
    // Other runs on this host write the local catalogue while it is read: a
    // read-only open that takes SQLite's locks, not an immutable one.
    if (kp_sqlite_open_untrusted(path.c_str(), true, catalogShape(true), &db, why, true) != SQLITE_OK) {
        error = "Unable to open the " + name + ": " + why + ".";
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
        error = "Unable to read the backups of '" + assetName + "' from the " + name + ": " +
                sqlite3_errmsg(db) + ".";
        ids.clear();
    }
    sqlite3_finalize(st);
    sqlite3_close_v2(db);
    return ok;
}

} // namespace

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
    return backupsIn(path, "local SQLite database '" + path + "'", assetName, device, technology, ids, error);
}

bool fwdb_data_target_backups_of(FwdbDataTarget &t, const std::map<std::string, std::string> &attributes,
                                 const std::string &assetName, const char *technology,
                                 std::vector<uint64_t> &ids, std::string &error)
{
    ids.clear();
    auto at = attributes.find("BXR_DFA_SI_DEVICE_PATH");
    std::string device = at == attributes.end() ? std::string() : at->second;
    if (!device.empty() && device[0] != '/') device = "/" + device;
    const std::string folder = fwdb_data_target_folder(attributes), remote = folder + "/fwdb.rec";
    if (folder.empty()) {
        error = "Unable to name the catalogue on the data target: no device path.";
        return false;
    }
    // No catalogue there lists nothing: its lock is not waited for.
    bool there = false;
    if (!t.exists(remote, there, error)) return false;
    if (!there) return true;
    std::lock_guard<std::mutex> hold(recordLock());
    LocalHolder holder(folder);
    try {
        acquireLockFile(t, folder, holder);
    } catch (const errfailure &x) {
        error = x.info()->text != nullptr ? x.info()->text : "Unable to take the lock file of the catalogue.";
        return false;
    }
    bool present = false, ok = t.exists(remote, present, error);
    CopyFile copy;
    if (ok && present) {
        try {
            fetchCopy(t, remote, copy);
            ok = backupsIn(copy.path, "SQLite database of data target path '" + remote + "'", assetName,
                           device, technology, ids, error);
        } catch (const errfailure &x) {
            error = x.info()->text != nullptr ? x.info()->text : "Unable to fetch the catalogue.";
            ok = false;
        }
    }
    releaseQuietly(t, folder, holder);
    return ok;
}

// ---- locked work on the data-target catalogue ----

void fwdb_mutex_acquire()
{
    for (int attempt = 1;; attempt++) {
        try {
            recordLock().lock();
            return;
        } catch (const std::system_error &x) {
            if (attempt >= 301 || Quit)
                errfailure::raise(msg_create(
                    187768, NO_ERROR_VALUE,
                    "Unable to obtain a mutex for fwdb lock file load due to the error: %s (%d).\n",
                    STX_KIND_TEXT, x.what(), STX_KIND_INT, num(x.code().value()).c_str()));
            lockWait()(1000);
        }
    }
}

void fwdb_mutex_release()
{
    recordLock().unlock();
}

namespace
{

// The holders of the lock files taken through the public acquire, by folder.
std::map<std::string, std::unique_ptr<LocalHolder>> &heldFolders()
{
    static std::map<std::string, std::unique_ptr<LocalHolder>> held;
    return held;
}

} // namespace

void acquire_data_target_catalog_lock(FwdbDataTarget &t, const std::string &folder)
{
    fwdb_mutex_acquire();
    auto holder = std::make_unique<LocalHolder>(folder);
    try {
        acquireLockFile(t, folder, *holder);
    } catch (const errfailure &) {
        fwdb_mutex_release();
        throw;
    }
    heldFolders()[folder] = std::move(holder);
}

void release_data_target_catalog_lock(FwdbDataTarget &t, const std::string &folder)
{
    auto it = heldFolders().find(folder);
    if (it == heldFolders().end()) throw failure("The lock file of '%s' is not held.", folder.c_str());
    try {
        releaseLockFile(t, folder, *it->second);
    } catch (const errfailure &) {
        heldFolders().erase(it);
        fwdb_mutex_release();
        throw;
    }
    heldFolders().erase(it);
    fwdb_mutex_release();
}

void replace_data_target_file(FwdbDataTarget &t, const std::string &source, const std::string &target)
{
    replace_remote_file(t, source, target);
}

void remove_data_target_path(FwdbDataTarget &t, const std::string &path)
{
    std::string error;
    bool present = false;
    if (path.empty()) throw failure("Unable to remove the data target path: no path.");
    if (!t.exists(path, present, error))
        throw failure("Unable to remove the data target path '%s': %s.", path.c_str(), error.c_str());
    if (!present) throw failure("Unable to remove the data target path '%s': No such file.", path.c_str());
    if (!t.remove(path, error))
        throw failure("Unable to remove the data target path '%s': %s.", path.c_str(), error.c_str());
}

void create_empty_remote_file(FwdbDataTarget &t, const std::string &path)
{
    bool present = false;
    std::string error;
    if (!t.exists(path, present, error)) throw failure("%s", error.c_str());
    if (present) return;
    if (!t.createExclusive(path, error)) {
        try {
            errfailure::raise(msg_create(
                187771, NO_ERROR_VALUE,
                "Unable to create the empty file fwdb.rec file on data target path %s due to error: %s.\n",
                STX_KIND_TEXT, path.c_str(), STX_KIND_TEXT, error.c_str()));
        } catch (const errfailure &made) {
            trace(1, "%s\n", made.info()->text ? made.info()->text : "");
            throw;
        }
    }
}

namespace
{

// The catalogue folder of dt under the process's mutex; the constructor
// throws when it cannot be had.
struct LockedFolder {
    std::string folder;
    explicit LockedFolder(const DataTargetStructure &dt)
    {
        try {
            folder = get_data_target_catalog_dir(&dt);
        } catch (const errfailure &x) {
            trace(1, "%s", textOf(x));
            throw;
        }
        try {
            fwdb_mutex_acquire();
        } catch (const errfailure &x) {
            trace(1, "Unable to create the temp lock file on zqpath:'%s'. error: '%s'. Failed to sync DBs",
                  folder.c_str(), textOf(x));
            throw;
        }
    }
    LockedFolder(const LockedFolder &) = delete;
    LockedFolder &operator=(const LockedFolder &) = delete;
    ~LockedFolder() { fwdb_mutex_release(); }
};

// Fetches a copy of the data target's catalogue and opens it read-only into
// *db (the copy goes with copy).
void openRemoteCatalogCopy(FwdbDataTarget &t, const std::map<std::string, std::string> &attributes,
                           CopyFile &copy, sqlite3 **db)
{
    DataTargetStructure dt;
    std::string remote;
    get_data_target_structure_from_attr_list(attributes, &dt);
    try {
        remote = get_data_target_sqlite_path(&dt, nullptr);
    } catch (const errfailure &x) {
        trace(1, "Unable to create the Sqlite path on data target device: %s.\n", textOf(x));
        throw;
    }
    std::string reason;
    fetchCopy(t, remote, copy);
    reason = catalogDamage(copy.path);
    if (!reason.empty()) {
        fail_traced("Failed to open the SQLite database on data target device path %s: err = %s.\n",
                    remote.c_str(), reason.c_str());
    }
    try {
        openCatalog(db, copy.path.c_str(), false, true, reason);
    } catch (const errfailure &) {
        fail_traced("Failed to open the SQLite database on data target device path %s: err = %s.\n",
                    remote.c_str(), reason.c_str());
    }
}

} // namespace

void insert_record_remote(FwdbDataTarget *t, const DataTargetStructure &dt, const std::string &path,
                          const fwdb_transaction_record &record)
{
    if (t == nullptr) return;
    LockedFolder f(dt);
    // The copy written replaces the catalogue whole; no other file takes rows.
    if (path != f.folder + "/fwdb.rec")
        throw failure("'%s' is not the catalogue of the data target '%s'.", path.c_str(), f.folder.c_str());
    try {
        insertRemote(*t, f.folder, record);
    } catch (const errfailure &x) {
        trace(1, "Unable to insert the record in sqlite file on zqPath'%s'. error: '%s'. Failed to sync DBs",
              path.c_str(), textOf(x));
        throw;
    }
}

void query_remote_catalog(FwdbDataTarget *t, const DataTargetStructure &dt, const std::string &path,
                          const char *sql, fwdb_row_reader reader, void *data)
{
    if (t == nullptr) return;
    LockedFolder f(dt);
    LocalHolder holder(f.folder);
    acquireLockFileTraced(*t, f.folder, holder);
    std::optional<errfailure> result;
    {
        CopyFile copy;
        sqlite3 *db = nullptr;
        Closing closing{db};
        std::string reason;
        try {
            fetchCopy(*t, path, copy);
            try {
                openCatalog(&db, copy.path.c_str(), false, true, reason);
            } catch (const errfailure &) {
                throw failure("Failed to open the SQLite database on data target device path %s: err = %s.",
                              path.c_str(), reason.c_str());
            }
            char *msg = nullptr;
            int rc = exec_sql_with_retry(db, sql, reader, data, &msg);
            if (rc != SQLITE_OK)
                trace(1, "failed to execute SQL query '%s'. error =  %s\n", sql, msg ? msg : "");
            sqlite3_free(msg);
            raise_sqlite_error(rc);
        } catch (const errfailure &x) {
            result = x;
        }
    }
    try {
        releaseLockFile(*t, f.folder, holder);
    } catch (const errfailure &x) {
        trace(1, "%s\n", textOf(x));
    }
    if (result) throw *result;
}

void get_backup_technology_remote(FwdbDataTarget &t, const std::map<std::string, std::string> &attributes,
                                  const std::string &ssid, int *technology, std::string *name)
{
    *technology = -1;
    name->clear();
    msg_print(191418, 0, 9, "Getting backup technology based on the ssid: %s.\n", STX_KIND_TEXT,
              ssid.c_str());
    CopyFile copy;
    sqlite3 *db = nullptr;
    openRemoteCatalogCopy(t, attributes, copy, &db);
    char *end = nullptr;
    long long id = strtoll(ssid.c_str(), &end, 10);
    fwdb_transaction_record r;
    try {
        if (ssid.empty() || *end != 0) throw failure("'%s' is not a save set id.", ssid.c_str());
        get_backup_record(db, id, &r);
    } catch (const errfailure &) {
        close_sqlite_database(&db);
        trace(1, "Unable to get backup info from fwdb.rec file based on ssid %s.\n", ssid.c_str());
        throw;
    }
    close_sqlite_database(&db);
    if (r.transactionID == 0) return;
    *name = r.savesetName;
    *technology = r.technology == "BBB" ? 0 : r.technology == "FBB" ? 1 : -1;
}

void query_backup_method(const std::map<std::string, std::string> &attributes, const char *backupId,
                         int *method, std::string *assetName, uint64_t *size, FwdbDataTarget &t,
                         std::string *clientName, std::string *naturalId, std::string *backupTime)
{
    *method = -1;
    assetName->clear();
    *size = 0;
    if (clientName != nullptr) clientName->clear();
    if (naturalId != nullptr) naturalId->clear();
    if (backupTime != nullptr) backupTime->clear();
    const std::string ssid = backupId != nullptr ? backupId : "";
    char *end = nullptr;
    long long id = strtoll(ssid.c_str(), &end, 10);
    // Only a plain decimal identifier names a row; anything else is refused
    // before the catalogue is fetched.
    if (ssid.empty() || *end != 0 || !isdigit((unsigned char)ssid[0]) || id <= 0)
        throw failure("'%s' is not a save set id.", ssid.c_str());
    CopyFile copy;
    sqlite3 *db = nullptr;
    fwdb_transaction_record r;
    std::optional<errfailure> e; // why the catalogue could not be read
    try {
        openRemoteCatalogCopy(t, attributes, copy, &db);
    } catch (const errfailure &x) {
        e = x;
    }
    if (!e) {
        try {
            get_backup_record(db, id, &r);
        } catch (const errfailure &) {
            close_sqlite_database(&db);
            throw;
        }
        close_sqlite_database(&db);
    }
    if (r.transactionID == 0) {
        // A catalogue that cannot be read, or one kept on this host only
        // (DFA_SI_CATALOG=Local), does not make the backup unreadable: its
        // metadata file holds its own row.
        DataTargetStructure dt;
        try {
            get_data_target_structure_from_attr_list(attributes, &dt);
            rowOfMetadataFile(t, dt, id, r);
        } catch (const errfailure &) {
            // No row there either: the failure told is the catalogue's.
        }
        if (r.transactionID == 0) {
            if (e) throw *e;
            throw failure("The backup %s is not in the catalogue on the data target.\n", ssid.c_str());
        }
        msg_print(
            0, 2, MSG_DEST_STDERR,
            "The catalogue on the data target %s: the row of backup %s is read from its metadata file.\n",
            STX_KIND_TEXT, e ? "cannot be read" : "does not list it", STX_KIND_TEXT, ssid.c_str());
    }
    auto cut = [](const std::string &v) { return v.substr(0, 1023); };
    *assetName = cut(r.savesetName);
    *size = (uint64_t)r.sizeInBytes;
    *method = r.technology == "BBB" ? 0 : r.technology == "FBB" ? 1 : -1;
    if (clientName != nullptr) *clientName = cut(r.basePath);
    if (naturalId != nullptr) *naturalId = cut(r.naturalId);
    if (backupTime != nullptr) *backupTime = std::to_string((long long)r.startTime);
}

void get_dr_backups(FwdbDataTarget &t, const std::map<std::string, std::string> &attributes,
                    std::vector<fwdb_transaction_record> *rows)
{
    DataTargetStructure dt;
    try {
        get_data_target_structure_from_attr_list(attributes, &dt);
    } catch (const errfailure &x) {
        trace(0, "Unable to fill the data target structure from attribute list: %s.",
              x.info()->text ? x.info()->text : "");
        throw;
    }
    std::string sql = std::string("SELECT ") + SELECT_COLUMNS +
                      " FROM tbl_backups WHERE savesetName = 'DISASTER_RECOVERY:\\';";
    msg_print(191187, 0, 8, "get DR backup SQL: %s", STX_KIND_TEXT, sql.c_str());
    std::string remote;
    try {
        remote = get_data_target_sqlite_path(&dt, nullptr);
    } catch (const errfailure &x) {
        trace(1, "Unable to create the Sqlite path on data target device: %s.",
              x.info()->text ? x.info()->text : "");
        throw;
    }
    query_remote_catalog(&t, dt, remote, sql.c_str(), read_backup_record_list_row, rows);
}
