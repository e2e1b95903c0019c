/*
** Load and save of record files through the "quoralink" file system, under
** the process-wide load lock that guards the file system's context.
*/
#include "bxr/lib/media/zqrecdb.h"

#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/media/zqlayout.h"
#include "bxr/lib/media/zqvfs.h"
#include "bxr/lib/storage/libzqp.h"
#include "bxr/lib/storage/zq_ctable.h"
#include "liblocal/debug.h"

#include <errno.h>
#include <string.h>
#include <string>

errinfo *create_sqlite_mem_db(sqlite3 **db)
{
    *db = nullptr;
    int rc = sqlite3_open(":memory:", db);
    if (rc == SQLITE_OK) return nullptr;
    errinfo *e = msg_create(106798, 55000, "Unable to open the database: %s\n", STX_KIND_TEXT,
                            *db != nullptr ? sqlite3_errmsg(*db) : sqlite3_errstr(rc));
    sqlite3_close(*db);
    *db = nullptr;
    return e;
}

errinfo *create_sqlite_file_db(const char *path, sqlite3 **db)
{
    *db = nullptr;
    int rc = sqlite3_open(path, db);
    if (rc == SQLITE_OK) return nullptr;
    errinfo *e = msg_create(152321, 55000, "Can't open database '%s': %s\n", STX_KIND_PATH, path,
                            STX_KIND_TEXT, *db != nullptr ? sqlite3_errmsg(*db) : sqlite3_errstr(rc));
    sqlite3_close(*db);
    *db = nullptr;
    return e;
}

void destroy_sqlite_db(sqlite3 *db)
{
    if (db != nullptr) sqlite3_close(db);
}

/* The thread's last error of the file system as a ring errinfo, or null. */
static errinfo *vfs_error(void)
{
    bxr_t *t = get_bxr_t_varp();
    return t != nullptr && t->sqldb_err.code != 0 ? err_dup(&t->sqldb_err) : nullptr;
}

static void clear_vfs_error(void)
{
    bxr_t *t = get_bxr_t_varp();
    if (t != nullptr) {
        msg_free(&t->sqldb_err);
        memset(&t->sqldb_err, 0, sizeof t->sqldb_err);
    }
}

errinfo *call_sqlite3_exec(sqlite3 *db, const char *sql)
{
    char *msg = nullptr;
    int rc = sqlite3_exec(db, sql, nullptr, nullptr, &msg);
    if (rc == SQLITE_OK) return nullptr;
    errinfo *e;
    errinfo *last = vfs_error();
    if (last != nullptr)
        e = msg_create(181099, 55170, "Unable to complete backup step due to an SQL error: %s (%d)\n%s.\n",
                       STX_KIND_TEXT, msg != nullptr ? msg : "", STX_KIND_INT, inttostr(rc), STX_KIND_TEXT,
                       last->text != nullptr ? last->text : "");
    else
        e = msg_create(106787, 55000, "SQL error occurred during an execute operation: %s.\n", STX_KIND_TEXT,
                       msg != nullptr ? msg : "");
    sqlite3_free(msg);
    return e;
}

/* Runs one path operation of the appliance on a borrowed connection of the target. */
template <typename F> static errinfo *zq_path_op(CLIENT *clnt, F op)
{
    zq_private *p = zq_get_private(clnt);
    if (p == nullptr || p->target == nullptr || p->target->kind != DEV_TYPE_ZQ)
        return msg_create(185756, 55000, "Input parameters are invalid.\n");
    zqinfo *r = (zqinfo *)p->target->info;
    zq_centry *ent = nullptr;
    errinfo *e = zq_connection_get(r, r, &ent);
    if (e != nullptr) return e;
    return zq_connection_end(r, r, ent, op(ent->cd));
}

static int not_found(const errinfo *e)
{
    return e != nullptr && e->code >= 10000 && e->code <= 19999 && e->code % 1000 == 2;
}

/* Removes path when it exists. */
static errinfo *remove_if_there(CLIENT *clnt, const char *path)
{
    errinfo *e = zq_path_op(clnt, [&](int cd) { return bq_zqcl_unlink(cd, path); });
    if (not_found(e)) {
        err_free(e);
        return nullptr;
    }
    return e;
}

static int backup_step(sqlite3 *dst, const char *dname, sqlite3 *src)
{
    sqlite3_backup *b = sqlite3_backup_init(dst, dname, src, "main");
    if (b != nullptr) {
        sqlite3_backup_step(b, -1);
        sqlite3_backup_finish(b);
    }
    return sqlite3_errcode(dst);
}

static const char *Merge_rows = "INSERT INTO tbl_idx_records SELECT * FROM backupdb.tbl_idx_records;"
                                "INSERT INTO tbl_ss_records SELECT * FROM backupdb.tbl_ss_records";

/* Steps 4 to 7 on an open file database. */
static errinfo *copy_db(sqlite3 *file, sqlite3 *mem, int save, int merge)
{
    errinfo *e = call_sqlite3_exec(file, "PRAGMA temp_store = 2");
    if (e == nullptr) e = call_sqlite3_exec(file, "PRAGMA journal_mode = off");
    if (e != nullptr) return e;
    sqlite3 *dst = save ? file : mem;
    int rc = save ? backup_step(file, "main", mem) : backup_step(mem, merge ? "backupdb" : "main", file);
    if (rc == SQLITE_OK && merge && !save) return call_sqlite3_exec(mem, Merge_rows);
    if (rc == SQLITE_READONLY && !save) {
        // A copy into a memory database of another page size: stage it and copy the rows.
        if (!merge)
            e = call_sqlite3_exec(mem, "ATTACH DATABASE ':memory:' AS backupdb");
        else {
            e = call_sqlite3_exec(mem, "DETACH DATABASE backupdb");
            if (e == nullptr) e = call_sqlite3_exec(mem, "ATTACH DATABASE ':memory:' AS backupdb");
        }
        if (e != nullptr) return e;
        rc = backup_step(mem, "backupdb", file);
        if (rc == SQLITE_OK) e = call_sqlite3_exec(mem, Merge_rows);
        if (e == nullptr && !merge) e = call_sqlite3_exec(mem, "DETACH DATABASE backupdb");
        if (e != nullptr || rc == SQLITE_OK) return e;
    }
    if (rc == SQLITE_OK) return nullptr;
    errinfo *last = vfs_error();
    if (last != nullptr) return last;
    return msg_create(106789, 55170, "Unable to complete backup step due to an SQL error: %s (%d).\n",
                      STX_KIND_TEXT, sqlite3_errmsg(dst), STX_KIND_INT, inttostr(rc));
}

errinfo *load_save_sqldb(CLIENT *clnt, sqlite3 *mem, const char *recpath, int save, int merge)
{
    zq_private *p = zq_get_private(clnt);
    if (p == nullptr || mem == nullptr || recpath == nullptr)
        return msg_create(185756, 55000, "Input parameters are invalid.\n");
    kp_mutex *lock = zq_dbload_lock();
    if (lock == nullptr || kp_mutex_lock(lock) != 0)
        return msg_create(106788, 55000,
                          "Unable to obtain a lock during index database load due to the error: %s (%d).\n",
                          STX_KIND_TEXT, strerror(EINVAL), STX_KIND_INT, inttostr(EINVAL));
    const char *ice = attrlist_getvalue(p->attrs, "index cache enabled");
    zqvfs_ctx ctx = {p->target, !(ice != nullptr && strcasecmp(ice, "False") == 0)};
    zqvfs_set_context(&ctx);
    clear_vfs_error();
    std::string tmp = std::string(recpath) + ZQ_RECDB_TMP;
    const char *path = save ? tmp.c_str() : recpath;
    // A save starts from an empty file: truncating does nothing on the appliance.
    errinfo *e = save ? remove_if_there(clnt, path) : nullptr;
    sqlite3 *file = nullptr;
    if (e == nullptr) {
        int flags = save ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE : SQLITE_OPEN_READONLY;
        int rc = sqlite3_open_v2(path, &file, flags, ZQVFS_NAME);
        if (rc != SQLITE_OK) {
            if (rc == SQLITE_IOERR)
                e = msg_create(186846, 290913, "Unable to query because VRK node is down. \n");
            else
                e = msg_create(115057, rc == SQLITE_CANTOPEN ? 15002 : 15022,
                               "Unable to open SQL database '%s' due to an error: %s (%d).\n", STX_KIND_PATH,
                               path, STX_KIND_TEXT,
                               file != nullptr ? sqlite3_errmsg(file) : sqlite3_errstr(rc), STX_KIND_INT,
                               inttostr(rc));
            sqlite3_close(file);
            file = nullptr;
        }
    }
    if (file != nullptr) {
        e = copy_db(file, mem, save, merge);
        if (e == nullptr && Debug > 0)
            debugprintf("load_save_sqldb: finish %s '%s'.\n", save ? "saving SQLDB to" : "loading SQLDB from",
                        recpath);
        clear_vfs_error();
        int rc = sqlite3_close(file);
        if (e == nullptr && rc != SQLITE_OK)
            e = msg_create(115058, 55000, "Unable to close SQL database '%s' due to an error: %s (%d).\n",
                           STX_KIND_PATH, path, STX_KIND_TEXT, sqlite3_errstr(rc), STX_KIND_INT,
                           inttostr(rc));
        if (e == nullptr) e = vfs_error();
    }
    if (save && e == nullptr)
        e = zq_path_op(clnt, [&](int cd) { return bq_zqcl_rename(cd, tmp.c_str(), recpath); });
    if (save && e != nullptr) {
        // Keep the caller's error; the half-written copy goes.
        errinfo *saved = err_save(e);
        err_free(remove_if_there(clnt, tmp.c_str()));
        e = err_restore(saved);
    }
    zqvfs_set_context(nullptr);
    // The storage error now travels in e; a stale one would mislabel later SQL errors.
    clear_vfs_error();
    if (kp_mutex_unlock(lock) != 0 && e == nullptr)
        e = msg_create(106792, 55170,
                       "Unable to remove a lock during index database load due to the error: %s (%d).\n",
                       STX_KIND_TEXT, strerror(EINVAL), STX_KIND_INT, inttostr(EINVAL));
    return e;
}

errinfo *load_file_db_into_memory_db(CLIENT *clnt, const char *recpath, int merge, int check, sqlite3 *mem)
{
    if (check) {
        int present = 0;
        errinfo *e = check_lock(clnt, recpath, &present);
        if (e != nullptr) return e;
        if (present)
            return msg_create(155512, 55001, "Unable to load record '%s'. This record is incomplete.\n",
                              STX_KIND_PATH, recpath);
    }
    return load_save_sqldb(clnt, mem, recpath, 0, merge);
}
