// The backup catalogue file: its schema and the row of a finished backup.
#include "agent/backup/FwdbCatalog.h"

#include <mutex>
#include <sqlite3.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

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

// One open catalogue file; closed on every path out.
class Catalog
{
  public:
    ~Catalog()
    {
        if (db != nullptr) sqlite3_close(db);
    }
    errinfo *open(const std::string &path)
    {
        if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
            SQLITE_OK)
            return fail("Unable to open the local SQLite database: %s.",
                        db ? sqlite3_errmsg(db) : "out of memory");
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

} // namespace

void fwdb_set_local_catalog_path(const std::string &path)
{
    localPath() = path;
}

std::string fwdb_local_catalog_path()
{
    return localPath();
}

errinfo *fwdb_record_backup(const std::string &assetName, const FwdbJob &job, const std::string &basePath,
                            uint64_t size, const std::vector<std::string> &files, const char *level,
                            const char *technology, const std::string &naturalId)
{
    std::string where = attribute(job, "DFA_SI_CATALOG");
    if (job.attributes.count("DFA_SI_CATALOG") && where == "None") return nullptr;
    if (level == nullptr || technology == nullptr) return fail("Arguments or flags are missing.\n");
    if (job.savesetId == 0) return fail("Invalid saveset time. saveset time from attribute list is zero.\n");
    if (assetName.empty()) return fail("Unable to obtain the save set name.\n");
    std::string device = attribute(job, "BXR_DFA_SI_DEVICE_PATH");
    if (device.empty()) return fail("Failed to get data target device path from attribute list.\n");
    if (device[0] != '/') device = "/" + device;
    if (files.empty()) return fail("Unable to obtain the backup index files from attribute list.\n");
    std::string filetext;
    for (const std::string &f : files)
        filetext += (filetext.empty() ? "" : "#") + f;
    std::string jobId = attribute(job, "JOB_ID");
    if (jobId.empty()) jobId = "00000000-0000-0000-0000-000000000000";
    std::string mdata = attribute(job, "DR_MDATAFILE_VAR");
    std::string host = attribute(job, "BXR_DFA_SI_ZQ_HOST"), user = attribute(job, "BXR_DFA_SI_ZQ_USER");

    std::lock_guard<std::mutex> hold(recordLock());
    // "Remote" asks for the data-target catalogue only, which is kept by the
    // synchronisation; nothing is written locally then.
    if (where == "Remote") return nullptr;
    Catalog cat;
    if (errinfo *e = cat.open(localPath())) return e;
    sqlite3_stmt *st = nullptr;
    const char *sql = "INSERT INTO tbl_backups VALUES "
                      "(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16,?17,?18,?19);";
    if (sqlite3_prepare_v2(cat.db, sql, -1, &st, nullptr) != SQLITE_OK)
        return fail("Unable to insert the record in local SQLite database: %s.", sqlite3_errmsg(cat.db));
    auto text = [&](int i, const std::string &v) {
        sqlite3_bind_text(st, i, v.data(), (int)v.size(), SQLITE_TRANSIENT);
    };
    sqlite3_bind_int64(st, 1, (sqlite3_int64)job.savesetId);
    text(2, assetName);
    text(3, level);
    text(4, technology);
    sqlite3_bind_int64(st, 5, (sqlite3_int64)job.savesetId);
    sqlite3_bind_null(st, 6);
    sqlite3_bind_int64(st, 7, (sqlite3_int64)size);
    text(8, device);
    text(9, host);
    text(10, user);
    sqlite3_bind_null(st, 11);
    text(12, filetext);
    text(13, mdata);
    sqlite3_bind_null(st, 14);
    text(15, jobId);
    sqlite3_bind_int64(st, 16, 0);
    text(17, naturalId);
    sqlite3_bind_int64(st, 18, (sqlite3_int64)time(nullptr));
    text(19, basePath);
    int rc = sqlite3_step(st);
    sqlite3_finalize(st);
    if (rc != SQLITE_DONE)
        return fail("Unable to insert the record in local SQLite database: %s.", sqlite3_errmsg(cat.db));
    return nullptr;
}
