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
#include "liblocal/kp_sqlite.h"
#include "rpc/lib/xdr.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <time.h>
#include <unistd.h>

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

// The tables of a record file as this system writes them (tbl_backups is
// kept but not read here). Each may be missing: a session's record file is
// made empty and filled when the session saves it. Its tables are copied into
// the caller's memory database, which would run a CHECK constraint.
static const sqlite_schema_spec record_file_schema = {
    "record file",
    {{"tbl_idx_records", {"filename", "fid", "savetime", "xdr"}, false},
     {"tbl_ss_records", {"ss_name", "ss_time", "xdr"}, false},
     {"tbl_backups", {}, false}},
    true};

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
    kp_mutex *lock = idx_load_mutex();
    if (lock == nullptr || kp_mutex_lock(lock) != 0)
        return msg_create(106788, 55000,
                          "Unable to obtain a lock during index database load due to the error: %s (%d).\n",
                          STX_KIND_TEXT, strerror(EINVAL), STX_KIND_INT, inttostr(EINVAL));
    const char *ice = attrlist_getvalue(p->attrs, "index cache enabled");
    zq_vfs_context ctx = {p->target, !(ice != nullptr && strcasecmp(ice, "False") == 0)};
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
        std::string why = file != nullptr ? sqlite3_errmsg(file) : sqlite3_errstr(rc);
        if (rc != SQLITE_OK) {
            if (rc == SQLITE_IOERR)
                e = msg_create(186846, 290913, "Unable to query because VRK node is down. \n");
        } else if (!save) {
            // Whoever can write the appliance's folder writes this file: its
            // schema is checked before a page of it is copied into ours. A
            // read that fails meanwhile gives the appliance's own error, as
            // a failed copy does.
            rc = kp_sqlite_harden(file, record_file_schema, why);
            if (rc != SQLITE_OK) e = vfs_error();
        }
        if (rc != SQLITE_OK) {
            rc &= 0xff;
            if (e == nullptr)
                e = msg_create(115057, rc == SQLITE_CANTOPEN ? 15002 : 15022,
                               "Unable to open SQL database '%s' due to an error: %s (%d).\n", STX_KIND_PATH,
                               path, STX_KIND_TEXT, why.c_str(), STX_KIND_INT, inttostr(rc));
            sqlite3_close(file);
            file = nullptr;
        }
    }
    if (file != nullptr) {
        e = copy_db(file, mem, save, merge);
        if (e == nullptr && Debug > 0)
            debugprintf("%s: finish %s '%s'.\n", __func__, save ? "saving SQLDB to" : "loading SQLDB from",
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

/* ---- save-set lookup ---- */

/* Frees a decoded save set through its own routine (never through a cast pointer). */
static void free_ss(ss_t *ss)
{
    if (ss == nullptr) return;
    XDR fr;
    memset(&fr, 0, sizeof fr);
    fr.x_op = XDR_FREE;
    xdr_ss_t(&fr, ss);
    free(ss);
}

void zq_free_ss_list(ss_lst *list)
{
    while (list != nullptr) {
        ss_lst *next = list->next;
        free_ss(list->ss);
        free(list);
        list = next;
    }
}

errinfo *lookup_ss_db(sqlite3 *db, const char *name, int64_t savetime, const char *recfile, ss_lst **list)
{
    if (list != nullptr) *list = nullptr;
    int named = name != nullptr && *name != '\0';
    const char *sql = named ? "SELECT xdr FROM tbl_ss_records WHERE ss_time = ? AND ss_name = ?"
                            : "SELECT xdr FROM tbl_ss_records WHERE ss_time = ?";
    sqlite3_stmt *st = nullptr;
    int rc = sqlite3_prepare_v2(db, sql, -1, &st, nullptr);
    if (rc != SQLITE_OK)
        return msg_create(115059, 55000, "Error occurred in an SQL prepare statement: %s (%d).\n",
                          STX_KIND_TEXT, sql, STX_KIND_INT, inttostr(rc));
    errinfo *e = nullptr;
    char tbuf[32];
    snprintf(tbuf, sizeof tbuf, "%lld", (long long)savetime);
    if ((rc = sqlite3_bind_int64(st, 1, savetime)) != SQLITE_OK)
        e = msg_create(106803, 55000,
                       "Error occurred in an SQL query savetime bind operation: %s time: %s (%d).\n",
                       STX_KIND_TEXT, sql, STX_KIND_TEXT, tbuf, STX_KIND_INT, inttostr(rc));
    else if (named && (rc = sqlite3_bind_text(st, 2, name, -1, SQLITE_TRANSIENT)) != SQLITE_OK)
        e = msg_create(115060, 55000,
                       "Error occurred in an SQL query save set name bind: %s save set name: %s (%d).\n",
                       STX_KIND_TEXT, sql, STX_KIND_TEXT, name, STX_KIND_INT, inttostr(rc));
    ss_lst *out = nullptr;
    while (e == nullptr) {
        rc = sqlite3_step(st);
        if (rc == SQLITE_DONE) break;
        if (rc != SQLITE_ROW) {
            e = msg_create(106813, 55000, "Unable to perform save set lookup operation due to an error %d.\n",
                           STX_KIND_INT, inttostr(rc));
            break;
        }
        const void *blob = sqlite3_column_blob(st, 0);
        int n = sqlite3_column_bytes(st, 0);
        ss_t *ss = (ss_t *)calloc(1, sizeof *ss);
        XDR x;
        __krzm_xdrmem_create(&x, (void *)blob, (unsigned int)n, XDR_DECODE);
        int ok = ss != nullptr && blob != nullptr && xdr_ss_t(&x, ss);
        xdr_destroy(&x);
        if (!ok) {
            free_ss(ss);
            e = msg_create(140346, 55000,
                           "Unable to perform save set lookup operation due to an error in data decoding.\n");
            break;
        }
        if (recfile != nullptr) attrlist_set(&ss->ss_al, "record file name", recfile);
        if (list == nullptr) {
            free_ss(ss);
            continue;
        }
        if (out != nullptr) {
            free_ss(ss);
            e = msg_create(
                106853, 55000,
                "The save set has multiple entries in the index. There should only be a single entry.\n");
            break;
        }
        out = (ss_lst *)calloc(1, sizeof *out);
        out->ss = ss;
    }
    sqlite3_finalize(st);
    if (e != nullptr) {
        zq_free_ss_list(out);
        return e;
    }
    if (list != nullptr) *list = out;
    return nullptr;
}

/* ---- record cache ---- */

errinfo *lock_cache(const char *caller)
{
    kp_mutex *m = icachelist_mutex();
    unsigned rc = m != nullptr ? kp_mutex_lock(m) : EINVAL;
    if (rc == 0) return nullptr;
    return msg_create(152319, 55000, "%s: lock_cache failed to lock mutex with error: %s (%d).\n",
                      STX_KIND_TEXT, caller != nullptr ? caller : "", STX_KIND_TEXT, strerror((int)rc),
                      STX_KIND_INT, inttostr((int)rc));
}

errinfo *unlock_cache(const char *caller)
{
    kp_mutex *m = icachelist_mutex();
    unsigned rc = m != nullptr ? kp_mutex_unlock(m) : EINVAL;
    if (rc == 0) return nullptr;
    return msg_create(152320, 55000, "%s: unlock_cache failed to unlock mutex with error: %s (%d).\n",
                      STX_KIND_TEXT, caller != nullptr ? caller : "", STX_KIND_TEXT, strerror((int)rc),
                      STX_KIND_INT, inttostr((int)rc));
}

void zq_free_cache(rec_cache *cache)
{
    if (cache == nullptr) return;
    destroy_sqlite_db(cache->db);
    if (cache->path != nullptr) unlink(cache->path);
    free(cache->path);
    free(cache);
}

errinfo *create_cache(const char *folder, const char *tag, rec_cache **cache)
{
    *cache = nullptr;
    rec_cache *c = (rec_cache *)calloc(1, sizeof *c);
    errinfo *e;
    if (folder != nullptr && *folder != '\0') {
        char path[ZQ_PATH_SIZE];
        snprintf(path, sizeof path, "%s%ccache_%s.%ld.%s", folder, '/', tag != nullptr ? tag : "",
                 (long)getpid(), std::to_string((long)time(nullptr)).c_str());
        c->path = strdup(path);
        e = create_sqlite_file_db(path, &c->db);
    } else {
        e = create_sqlite_mem_db(&c->db);
    }
    static const char *const setup[] = {
        "CREATE TABLE IF NOT EXISTS tbl_submap (subspace TEXT, savetime INTEGER)",
        "CREATE TABLE IF NOT EXISTS tbl_idx_records (filename TEXT, fid TEXT, savetime INTEGER, xdr BLOB)",
        "CREATE TABLE IF NOT EXISTS tbl_ss_records (ss_name TEXT, ss_time INTEGER, xdr BLOB)",
        "ATTACH DATABASE ':memory:' AS backupdb"};
    for (const char *sql : setup)
        if (e == nullptr) e = call_sqlite3_exec(c->db, sql);
    if (e != nullptr) {
        zq_free_cache(c);
        return e;
    }
    *cache = c;
    return nullptr;
}

static rec_cache *Process_cache;

void zq_release_process_cache(void)
{
    zq_free_cache(Process_cache);
    Process_cache = nullptr;
}

errinfo *get_cache(const char *folder, const char *tag, rec_cache **cache)
{
    if (Process_cache == nullptr) {
        errinfo *e = create_cache(folder, tag, &Process_cache);
        if (e != nullptr) {
            *cache = nullptr;
            return e;
        }
        zq_set_reccache_release(zq_release_process_cache);
    }
    *cache = Process_cache;
    return nullptr;
}

errinfo *get_query_findss_sql_stmt(sqlite3 *db, int64_t savetime, sqlite3_stmt **stmt)
{
    const char *sql = "SELECT 1 FROM tbl_ss_records WHERE ss_time = ?";
    *stmt = nullptr;
    int rc = sqlite3_prepare_v2(db, sql, -1, stmt, nullptr);
    if (rc != SQLITE_OK)
        return msg_create(102131, 55000, "SQL prepare statement error: %s (%d)\n", STX_KIND_TEXT, sql,
                          STX_KIND_INT, inttostr(rc));
    rc = sqlite3_bind_int64(*stmt, 1, savetime);
    if (rc == SQLITE_OK) return nullptr;
    sqlite3_finalize(*stmt);
    *stmt = nullptr;
    char tbuf[32];
    snprintf(tbuf, sizeof tbuf, "%lld", (long long)savetime);
    return msg_create(152428, 55000, "Error occurred in SQL '%s' bind operation for save time '%s' (%d).\n",
                      STX_KIND_TEXT, sql, STX_KIND_TEXT, tbuf, STX_KIND_INT, inttostr(rc));
}

errinfo *is_rec_cached(sqlite3 *db, int64_t savetime, int *cached)
{
    *cached = 0;
    sqlite3_stmt *st = nullptr;
    errinfo *e = get_query_findss_sql_stmt(db, savetime, &st);
    if (e != nullptr) return e;
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW)
        *cached = 1;
    sqlite3_finalize(st);
    if (rc != SQLITE_DONE)
        return msg_create(151785, 55000, "is_rec_cached failed with the error %d.\n", STX_KIND_INT,
                          inttostr(rc));
    return nullptr;
}
