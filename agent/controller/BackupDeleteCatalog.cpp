// The delete command's catalogue updates: the data target's catalogue is
// changed as a private local copy under the folder's lock file and put back
// whole; the local catalogue is changed in place in an exclusive transaction.
// Both are changed under the run locks of the copies' assets.
#include "agent/backup/main/AgentUtilities.h"
#include "agent/backup/main/RecordCache.h"
#include "agent/controller/BackupDeleteCommand.h"
#include "agentbase/appcommon/logger.h"
#include "bxr/lib/bxrdirs.h"
#include "liblocal/kp_funcname.h"
#include "quillet/base/errfailure.h"

#include <errno.h>
#include <map>
#include <set>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

using libappcommon::logger;

namespace
{

// A new private file (exclusive, 0600) for this run's copy of the data
// target's catalogue; empty when none can be made.
std::string privateCopy()
{
    const char *tmp = find_bxrtmpdir();
    std::string path = std::string(tmp != nullptr ? tmp : "/tmp") + "/" + std::to_string((long)getpid()) +
                       "_fwdb.rec.XXXXXX";
    int fd = mkstemp(&path[0]);
    if (fd < 0) return std::string();
    close(fd);
    return path;
}

} // namespace

int getBackupCount(void *data, int columns, char **texts, char **)
{
    libappcommon::scopeTrace trace(__func__);
    if (columns < 1) return 4;
    if (columns > 1) return 2;
    *(int64_t *)data = texts[0] != nullptr ? strtoll(texts[0], nullptr, 10) : 0;
    return 0;
}

void BackupDeleteCommand::createClient()
{
    libappcommon::scopeTrace trace(KP_FUNC);
    if (dataTargetConnection != nullptr) return;
    std::string message;
    free_data_target_structure(&dataTarget);
    try {
        get_data_target_structure_from_attr_list(connectionAttributes, &dataTarget);
        try {
            dataTargetConnection = create_data_target_connection(&dataTarget);
        } catch (const errfailure &x) {
            message =
                "Unable to create the Veltrane Dovrel System connection. error: " + std::string(x.what());
        }
    } catch (const errfailure &x) {
        message = "Unable to fill the Veltrane Dovrel System structure from attribute list: " +
                  std::string(x.what());
    }
    if (message.empty()) return;
    logger::log(message, 0);
    connectionAttributes.clear();
    haveAttributes = false;
    throw deleteException(message);
}

void BackupDeleteCommand::updateRemoteSqliteRec()
{
    libappcommon::scopeTrace trace(KP_FUNC);
    createClient();
    FwdbDataTarget &target = *dataTargetConnection;
    std::string message, local;
    bool replaced = false;
    std::string folder = "/" + dataTarget.devicePath + "/" + dataTarget.tag;
    // The holder files of the lock sit beside the local catalogue, as kelsave's do.
    const char *settings = find_bxrsettingsdir();
    if (settings != nullptr && *settings != '\0')
        fwdb_set_local_catalog_path(std::string(settings) + "/fwdb.rec");
    try {
        acquire_data_target_catalog_lock(target, folder);
    } catch (const errfailure &x) {
        message = "Unable to create lock file on data target. error: " + std::string(x.what());
        closeConnection();
        logger::log(message, 0);
        throw deleteException(message);
    }
    do {
        std::string remote;
        try {
            remote = get_data_target_sqlite_path(&dataTarget, "fwdb.rec");
        } catch (const errfailure &x) {
            message = "Failed to create data target file path. Error: " + std::string(x.what());
            break;
        }
        local = privateCopy();
        if (local.empty()) {
            message = std::string("Failed to copy remote record file to local: ") + strerror(errno);
            break;
        }
        bool present = false;
        try {
            present = is_remote_catalog_present(target, remote);
        } catch (const errfailure &x) {
            message = "Unable to check presence of data target fwdb.rec in path : " + remote +
                      " error: " + x.what();
            break;
        }
        if (!present) {
            message = "Remote fwdb.rec is not present on data target path '" + remote + "'.\n";
            break;
        }
        try {
            copy_fwdb_from_zq(target, remote, local);
        } catch (const errfailure &x) {
            message = "Failed to copy remote record file to local: " + std::string(x.what());
            break;
        }
        sqlite3 *db = nullptr;
        try {
            db = open_local_catalog(local.c_str(), false);
        } catch (const errfailure &x) {
            message = "Unable to open the local SQLite database: " + std::string(x.what());
            break;
        }
        // Nothing is changed before the copies' assets are locked against their backups.
        std::string why;
        if (!lockAssetRuns(db, why)) {
            close_sqlite_database(&db);
            message = why;
            break;
        }
        if (deleteConfiguration->saveTimes.empty()) {
            close_sqlite_database(&db);
            break;
        }
        bool empty = false;
        if (!updateSql(db) || !isRemoteDbEmpty(db, empty)) {
            close_sqlite_database(&db);
            message = "Failed to update remote sqlite ";
            break;
        }
        close_sqlite_database(&db);
        if (empty) {
            // Only the catalogue goes (its lock file with the release): the
            // folder also holds backups' data, one perhaps still being written.
            try {
                remove_data_target_path(target, remote);
            } catch (const errfailure &) {
            }
            replaced = true;
            break;
        }
        std::string temporary;
        try {
            temporary = get_data_target_sqlite_path(&dataTarget, "tempfwdb.rec");
        } catch (const errfailure &x) {
            message = "Failed to create data target file path. Error: " + std::string(x.what());
            break;
        }
        std::string ignored;
        bool stale = false;
        if (target.exists(temporary, stale, ignored) && stale) target.remove(temporary, ignored);
        try {
            copy_fwdb_to_zq(target, local, temporary);
        } catch (const errfailure &x) {
            message = "Unable to copy remote rec back to data target: " + std::string(x.what());
            break;
        }
        try {
            replace_data_target_file(target, temporary, remote);
        } catch (const errfailure &x) {
            message = "Unable to rename remote rec file: " + std::string(x.what());
            break;
        }
        replaced = true;
    } while (false);
    try {
        release_data_target_catalog_lock(target, folder);
    } catch (const errfailure &x) {
        std::string warning =
            "\n Unable to remove lockfile from data target. Error: " + std::string(x.what());
        if (replaced) {
            // The rows are gone from the data target: the group is done and
            // the local catalogue must follow, with the warning kept.
            logger::log(warning, 0);
            deleteConfiguration->addError(warning, 9);
        } else {
            message += warning;
        }
    }
    closeConnection();
    if (!local.empty()) {
        unlink(local.c_str());
        unlink((local + "-journal").c_str());
    }
    if (message.empty()) return;
    logger::log(message, 0);
    throw deleteException(message);
}

void BackupDeleteCommand::updateLocalSqliteRec()
{
    libappcommon::scopeTrace trace(KP_FUNC);
    const char *settings = find_bxrsettingsdir();
    std::string path = std::string(settings != nullptr ? settings : "") + "/fwdb.rec";
    struct stat st;
    if (settings == nullptr || *settings == '\0' || stat(path.c_str(), &st) != 0) {
        logger::log("Local record file does not exist.", 0);
        throw deleteException("Local record file does not exist.");
    }
    sqlite3 *db = nullptr;
    try {
        db = open_local_catalog(path.c_str(), false);
    } catch (const errfailure &x) {
        std::string message = "Unable to open the local record file. Error: " + std::string(x.what());
        logger::log(message, 0);
        throw deleteException(message);
    }
    bool ok = updateSql(db);
    close_sqlite_database(&db);
    if (!ok) {
        std::string message = "Unable to delete the backup copies from the local record file " + path + ".";
        logger::log(message, 0);
        throw deleteException(message);
    }
}

bool BackupDeleteCommand::lockAssetRuns(sqlite3 *db, std::string &why)
{
    libappcommon::scopeTrace trace(KP_FUNC);
    std::vector<sqlite3 *> catalogues = {db};
    sqlite3 *local = nullptr;
    const char *settings = find_bxrsettingsdir();
    std::string path = std::string(settings != nullptr ? settings : "") + "/fwdb.rec";
    struct stat st;
    // A missing local catalogue names no asset; its update says so later.
    if (settings != nullptr && *settings != '\0' && stat(path.c_str(), &st) == 0) {
        try {
            local = open_local_catalog(path.c_str(), true);
        } catch (const errfailure &x) {
            why = "Unable to open the local record file. Error: " + std::string(x.what());
            return false;
        }
        catalogues.push_back(local);
    }
    std::map<int64_t, std::set<std::string>> assets;
    for (sqlite3 *c : catalogues) {
        sqlite3_stmt *query = nullptr;
        int rc = sqlite3_prepare_v2(c, "SELECT DISTINCT savesetName FROM tbl_backups WHERE startTime = ?1",
                                    -1, &query, nullptr);
        for (int64_t t : deleteConfiguration->saveTimes) {
            if (rc != SQLITE_OK) break;
            sqlite3_reset(query);
            sqlite3_bind_int64(query, 1, t);
            while ((rc = sqlite3_step(query)) == SQLITE_ROW)
                if (const unsigned char *name = sqlite3_column_text(query, 0))
                    assets[t].insert((const char *)name);
            if (rc == SQLITE_DONE) rc = SQLITE_OK;
        }
        if (rc != SQLITE_OK)
            why = std::string("Unable to read the assets of the backup copies: ") + sqlite3_errmsg(c);
        sqlite3_finalize(query);
        if (!why.empty()) break;
    }
    if (local != nullptr) close_sqlite_database(&local);
    if (!why.empty()) return false;
    std::map<std::string, int> locks; // asset -> 0 when locked, else the error
    std::list<int64_t> kept;
    for (int64_t t : deleteConfiguration->saveTimes) {
        bool refused = false;
        for (const std::string &asset : assets[t]) {
            auto it = locks.find(asset);
            if (it == locks.end()) {
                int fd = lock_asset_runs(asset);
                it = locks.emplace(asset, fd >= 0 ? 0 : errno).first;
                if (fd >= 0) runLocks.push_back(fd);
            }
            if (it->second != 0 && !refused) {
                refusedTimes[t] = LockRefusal{asset, it->second};
                refused = true;
            }
        }
        if (!refused) kept.push_back(t);
    }
    deleteConfiguration->saveTimes = kept;
    return true;
}

bool BackupDeleteCommand::updateSql(sqlite3 *db)
{
    libappcommon::scopeTrace trace(KP_FUNC);
    try {
        // Only integers are written into the statement.
        std::string statement = "DELETE FROM tbl_backups WHERE startTime IN (";
        bool first = true;
        for (int64_t t : deleteConfiguration->saveTimes) {
            statement += (first ? "" : ",") + std::to_string((long long)t);
            first = false;
        }
        statement += ")";
        if (!executeQuery(db, statement)) {
            logger::log("Execute Query operation failed during delete.", 0);
            return false;
        }
    } catch (...) { // updateSql answers false; nothing thrown may pass it
        logger::log("Exeception occured while executing query.", 0);
        return false;
    }
    return true;
}

bool BackupDeleteCommand::executeQuery(sqlite3 *db, const std::string &statement)
{
    libappcommon::scopeTrace trace(KP_FUNC);
    try {
        begin_exclusive_transaction(db);
    } catch (const errfailure &) {
        // Traced where it failed; the statement then runs on its own.
    }
    char *error = nullptr;
    int rc = exec_sql_with_retry(db, statement.c_str(), nullptr, nullptr, &error);
    if (error != nullptr) {
        std::string message =
            "Error occured while executing query " + statement + "on the DB. Error: " + error;
        logger::log(message, 0);
        deleteConfiguration->addError(message, 9);
    }
    if (rc == SQLITE_ABORT) {
        sqlite3_free(error);
        return false;
    }
    if (rc != SQLITE_OK) {
        std::string message = std::string("Could not query DB. ") + sqlite3_errmsg(db);
        logger::log(message, 0);
        deleteConfiguration->addError(message, 9);
        sqlite3_free(error);
        return false;
    }
    sqlite3_free(error);
    try {
        commit_transaction(db);
    } catch (const errfailure &) {
        // Traced where it failed; the statement's own result stands, as before.
    }
    return true;
}

bool BackupDeleteCommand::isRemoteDbEmpty(sqlite3 *db, bool &empty)
{
    libappcommon::scopeTrace trace(KP_FUNC);
    const char *statement = "SELECT COUNT(*) from tbl_backups;";
    int64_t count = 0;
    char *error = nullptr;
    int rc = exec_sql_with_retry(db, statement, getBackupCount, &count, &error);
    if (error != nullptr) {
        std::string message =
            std::string("Error occured while executing query ") + statement + "on the DB. Error: " + error;
        logger::log(message, 0);
        deleteConfiguration->addError(message, 9);
    }
    sqlite3_free(error);
    if (rc == SQLITE_ABORT) return false;
    if (rc != SQLITE_OK) {
        std::string message = std::string("Could not query DB. ") + sqlite3_errmsg(db);
        logger::log(message, 0);
        deleteConfiguration->addError(message, 9);
        return false;
    }
    empty = count < 1;
    return true;
}
