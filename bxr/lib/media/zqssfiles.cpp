/*
** Creation and removal of one save set's files on the appliance, in the
** order readers rely on: stub, lock file, record file, data file; then the
** record schema and the manifest of the tracked files.
*/
#include "bxr/lib/media/zqssfiles.h"

#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/media/zqindex_lookup.h"
#include "bxr/lib/media/zqlayout.h"
#include "bxr/lib/media/zqrecdb.h"
#include "liblocal/debug.h"
#include "liblocal/kp_alloc.h"
#include "liblocal/kp_funcname.h"
#include "liblocal/kp_lock.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_thread.h"

#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <jansson.h>
#include <mutex>
#include <set>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <strings.h>

static const char *nz(const char *s)
{
    return s != nullptr ? s : "";
}

static const char *etext(const errinfo *e)
{
    return e != nullptr ? nz(e->text) : "";
}

static int appid(void)
{
    bxr_t *t = get_bxr_t_varp();
    return t != nullptr ? t->appid : 0;
}

static mode_t file_mode(void)
{
    return (appid() == 69 || appid() == 70) ? 0660 : 0640;
}

static mode_t folder_mode(void)
{
    return (appid() == 69 || appid() == 70) ? 0770 : 0750;
}

static bool errno_class(const errinfo *e, int number)
{
    return e != nullptr && e->code >= 10000 && e->code <= 19999 && e->code % 1000 == number;
}

static fsys_handle *target(CLIENT *clnt)
{
    zq_private *p = zq_get_private(clnt);
    return p != nullptr ? p->target : nullptr;
}

static errinfo *invalid(void)
{
    return msg_create(185756, 55000, "Input parameters are invalid.\n");
}

static bool trace1(void)
{
    return Debug > 0 || (KpTrace & 1) != 0;
}

/* Makes folder and its parents; an existing folder is success. */
static errinfo *make_folders(fsys_handle *h, const char *folder)
{
    errinfo *e = fsys_mkdirpath(h, folder, folder_mode());
    if (errno_class(e, EEXIST)) {
        err_free(e);
        e = nullptr;
    }
    return e;
}

static errinfo *make_parent(fsys_handle *h, const char *path)
{
    char dir[ZQ_PATH_SIZE];
    errinfo *e = get_path_dirname(path, dir, sizeof dir);
    if (e == nullptr) e = make_folders(h, dir);
    return e;
}

/* Creates path empty and exclusively: an existing file fails with the storage layer's EEXIST error. */
static errinfo *create_exclusive(fsys_handle *h, const char *path)
{
    int fd = -1;
    errinfo *e = fsys_open(h, path, O_WRONLY | O_CREAT | O_EXCL, file_mode(), 0, &fd);
    if (e == nullptr) e = fsys_close(h, fd);
    return e;
}

errinfo *create_directories_for_ssfolder_path(CLIENT *clnt, const char *folder)
{
    fsys_handle *h = target(clnt);
    if (h == nullptr || folder == nullptr || *folder == '\0') return invalid();
    return make_folders(h, folder);
}

/* ---- tracked files ---- */

static bool tracking(CLIENT *clnt)
{
    zq_private *p = zq_get_private(clnt);
    const char *v =
        p != nullptr ? attrlist_getvalue(p->attrs, "Server independent track files for tamrik") : nullptr;
    return v != nullptr && strcasecmp(v, "Yes") == 0;
}

static void append_value(vallist *list, const char *text)
{
    val *tail = *list;
    while (tail != nullptr && tail->next != nullptr)
        tail = tail->next;
    vallist_append(list, &tail, text);
}

errinfo *add_trackedfile(CLIENT *clnt, const char *path)
{
    if (!tracking(clnt) || path == nullptr) return nullptr;
    append_value(&zq_get_private(clnt)->tracked_files, path);
    bxr_p *bp = get_bxr_p_varp();
    kp_mutex_lock(bp->bxr_p_lock);
    append_value(&bp->tracked_files, path);
    if (strstr(path, ".rec") != nullptr)
        append_value(&bp->tracked_files, (std::string(path) + ".lck").c_str());
    kp_mutex_unlock(bp->bxr_p_lock);
    return nullptr;
}

errinfo *index_get_and_clear_tracked_files_zq(index_handle *h, vallist *list)
{
    if (h == nullptr) {
        if (trace1()) debugprintf("No index session active, returning an empty list of tracked files.");
        if (list != nullptr) *list = nullptr;
        return nullptr;
    }
    if (h->clnt == nullptr) return msg_create(166940, 55002, "clnt is NULL");
    if (list == nullptr) return msg_create(166941, 55002, "pFileList is NULL");
    zq_private *p = zq_get_private(h->clnt);
    if (p == nullptr || !tracking(h->clnt)) return msg_create(166942, 52000, "File tracking is not enabled.");
    *list = p->tracked_files;
    p->tracked_files = nullptr;
    return nullptr;
}

/* ---- save-time reservation ---- */

errinfo *check_index_subspace(CLIENT *clnt)
{
    const char *sub = get_index_subspace(clnt);
    if (sub == nullptr || *sub == '\0') return nullptr;
    std::string s = sub;
    // Components are examined from the last; the text before the first slash is not.
    for (size_t slash; (slash = s.rfind('/')) != std::string::npos; s.resize(slash)) {
        std::string part = s.substr(slash + 1);
        if (!part.empty() && (part == "2.0" || part.compare(0, 7, "_ts10k_") == 0))
            return msg_create(152762, 55000, "Unable to create a save set with subspace '%s'.\n",
                              STX_KIND_TEXT, sub);
    }
    return nullptr;
}

/* Creates the stub of savetime i: its folders, the file itself exclusively. */
static errinfo *create_empty_index_stub(CLIENT *clnt, int64_t i)
{
    char stub[ZQ_PATH_SIZE];
    fsys_handle *h = target(clnt);
    if (h == nullptr) return invalid();
    errinfo *e = zq_get_stub_path(clnt, i, stub, sizeof stub);
    if (e == nullptr) e = make_parent(h, stub);
    if (e == nullptr) e = create_exclusive(h, stub);
    if (e == nullptr) e = add_trackedfile(clnt, stub);
    return e;
}

/* The stubs this process reserved for a backup whose session has not taken them yet, by path. */
static std::mutex Reserved_lock;
static std::set<std::string> Reserved_stubs;

/* Whether the stub of savetime i is one this process reserved; it is then the caller's. */
static bool take_reserved_stub(CLIENT *clnt, int64_t i)
{
    char stub[ZQ_PATH_SIZE];
    errinfo *e = zq_get_stub_path(clnt, i, stub, sizeof stub);
    if (e != nullptr) {
        err_free(e);
        return false;
    }
    {
        std::lock_guard<std::mutex> hold(Reserved_lock);
        if (Reserved_stubs.erase(stub) == 0) return false;
    }
    err_free(add_trackedfile(clnt, stub));
    return true;
}

/* reserving: the stub only reserves the second for a session of this process, which takes it over. */
static errinfo *index_get_timestamp(CLIENT *clnt, int64_t *savetime, bool reserving)
{
    int64_t want = *savetime;
    zq_private *p = zq_get_private(clnt);
    for (int64_t i = want;; i++) {
        errinfo *e = nullptr;
        if (reserving && p != nullptr && p->before_stub != nullptr && p->before_stub(i, p->before_stub_arg) != 0)
            e = msg_create(0, 10000 + EEXIST, "The second is noted by another run.\n"); // passed over as one taken
        else
            e = create_empty_index_stub(clnt, i);
        if (e == nullptr) {
            *savetime = i;
            if (reserving) {
                char stub[ZQ_PATH_SIZE];
                if (errinfo *p = zq_get_stub_path(clnt, i, stub, sizeof stub)) {
                    err_free(p);
                } else {
                    std::lock_guard<std::mutex> hold(Reserved_lock);
                    Reserved_stubs.insert(stub);
                }
            }
            return nullptr;
        }
        // The backup's id is the one its run reserved and noted, so that a
        // killed run's files are found by the note.
        if (!reserving && i == want && errno_class(e, EEXIST) && take_reserved_stub(clnt, i)) {
            err_free(e);
            *savetime = i;
            return nullptr;
        }
        if (errno_class(e, EEXIST) && i < want + ZQ_STUB_TRIES) {
            // Another save set holds this second; the next one is free once time moves on.
            err_free(e);
            kp_thread_sleep(1000);
            continue;
        }
        if (trace1()) {
            char stub[ZQ_PATH_SIZE] = "";
            err_free(zq_get_stub_path(clnt, i, stub, sizeof stub));
            debugprintf("%s:  create_empty_index_stub (%s) failed: %s\n", __func__, stub, etext(e));
        }
        err_free(e);
        char t[32];
        snprintf(t, sizeof t, "%" PRId64, want);
        return msg_create(106848, 55000, "Unable to create a save set with a timestamp: %s.\n", STX_KIND_TEXT,
                          t);
    }
}

static errinfo *create_timestamp(CLIENT *clnt, int64_t *savetime, bool reserving)
{
    if (savetime == nullptr || target(clnt) == nullptr) return invalid();
    errinfo *e = check_index_subspace(clnt);
    if (e == nullptr) e = index_get_timestamp(clnt, savetime, reserving);
    return e;
}

errinfo *index_create_timestamp(CLIENT *clnt, int64_t *savetime)
{
    return create_timestamp(clnt, savetime, false);
}

/* ---- schema ---- */

static errinfo *create_schema(CLIENT *clnt, sqlite3 *db, int64_t savetime)
{
    int id = appid();
    errinfo *e = nullptr;
    if (id == 14 || id == 68 || id == 71) e = call_sqlite3_exec(db, "PRAGMA page_size = 1024");
    if (e != nullptr) return e;
    if (id == 1 || id == 65) {
        char t[32];
        snprintf(t, sizeof t, "%" PRId64, savetime);
        attrlist_set(&zq_get_private(clnt)->attrs, "EBID", t);
    }
    static const char *const cols[] = {"transactionID INTEGER",
                                       "savesetName TEXT",
                                       "backupLevel TEXT",
                                       "technology TEXT",
                                       "startTime INTEGER",
                                       "savesetRetention INTEGER",
                                       "sizeInBytes INTEGER",
                                       "devicePath TEXT",
                                       "zqhostName TEXT",
                                       "zqUser TEXT",
                                       "subspace TEXT",
                                       "files TEXT",
                                       "mdataFile TEXT",
                                       "xdr BLOB",
                                       "jobId TEXT",
                                       "isbackupdeleted INTEGER",
                                       "naturalId TEXT",
                                       "endTime INTEGER",
                                       "basePath TEXT"};
    std::string backups = "CREATE TABLE IF NOT EXISTS tbl_backups(";
    for (size_t i = 0; i < sizeof cols / sizeof cols[0]; i++) {
        if (i > 0) backups += ",\t\t\t\t\t\t\t\t\t\t  ";
        backups += cols[i];
    }
    backups += ")";
    const char *stmts[] = {
        "CREATE TABLE IF NOT EXISTS tbl_idx_records (filename TEXT, fid TEXT, savetime INTEGER, xdr BLOB)",
        "CREATE TABLE IF NOT EXISTS tbl_ss_records (ss_name TEXT, ss_time INTEGER, xdr BLOB)",
        backups.c_str(), "PRAGMA user_version = 2;"};
    for (const char *s : stmts) {
        e = call_sqlite3_exec(db, s);
        if (e != nullptr) return e;
    }
    return nullptr;
}

/* ---- creation ---- */

errinfo *create_empty_rec_file(CLIENT *clnt, const char *rec)
{
    fsys_handle *h = target(clnt);
    if (h == nullptr || rec == nullptr) return invalid();
    // The lock file comes first, so the record file is never seen without it while the session runs.
    std::string lck = std::string(rec) + ".lck";
    errinfo *e = create_exclusive(h, lck.c_str());
    if (e == nullptr) e = create_exclusive(h, rec);
    if (e == nullptr) e = add_trackedfile(clnt, rec);
    return e;
}

errinfo *index_create_index_files(CLIENT *clnt, sqlite3 *db, int64_t *savetime, int create)
{
    zq_private *p = zq_get_private(clnt);
    fsys_handle *h = target(clnt);
    if (p == nullptr || h == nullptr || savetime == nullptr) return invalid();
    // Without create the stub alone is made: it reserves the second for this process's session.
    errinfo *e = create_timestamp(clnt, savetime, !create);
    if (e != nullptr) return e;
    char rec[ZQ_PATH_SIZE], ss[ZQ_PATH_SIZE];
    e = zq_get_rec_path2(clnt, *savetime, rec, sizeof rec);
    if (e != nullptr) return e;
    free(p->cur_recfile);
    p->cur_recfile = xstrdup(rec);
    e = make_parent(h, rec);
    if (e == nullptr && create) e = create_empty_rec_file(clnt, rec);
    if (e == nullptr) e = zq_get_ss_path2(clnt, *savetime, ss, sizeof ss);
    if (e == nullptr && appid() == 78) {
        e = create_directories_for_ssfolder_path(clnt, ss);
        if (e != nullptr && trace1()) debugprintf("create_directories_for_ssfolder_path: %s.\n", etext(e));
    } else if (e == nullptr) {
        e = make_parent(h, ss);
        if (e == nullptr && create) e = create_exclusive(h, ss);
        if (e == nullptr && create) e = add_trackedfile(clnt, ss);
    }
    if (e == nullptr && db != nullptr) e = create_schema(clnt, db, *savetime);
    bxr_t *t = get_bxr_t_varp();
    if (e == nullptr && t != nullptr && t->manifest_enabled) {
        msg_print(0, 0, MSG_DEST_STDOUT, "Manifest file creation is enabled.\n");
        e = create_update_manifest_file(clnt);
    }
    return e;
}

/* ---- manifest ---- */

static errinfo *manifest_error(const char *form, const char *path, const char *text)
{
    int code = 55000 + errno;
    return msg_create(0, code, form, STX_KIND_TEXT, nz(path), STX_KIND_TEXT, nz(text));
}

/* The manifest text of files: one JSON-encoded path a line, in the fixed layout. */
static errinfo *manifest_text(vallist files, std::string &out)
{
    out = "{\n    \"version\": \"1.0\",\n    \"files\": [\n";
    for (val *v = files; v != nullptr; v = v->next) {
        json_t *s = json_string(nz(v->text));
        char *enc = s != nullptr ? json_dumps(s, JSON_ENCODE_ANY) : nullptr;
        json_decref(s);
        if (enc == nullptr)
            return msg_create(0, 55000, "Unable to allocate memory for manifest file JSON.\n");
        out += "\t\t";
        out += enc;
        free(enc);
        if (v->next != nullptr) out += ",";
        out += "\n";
    }
    out += "\t]\n}\n";
    return nullptr;
}

/* Writes text as path: first under a temporary name, then renamed over path, so no half manifest is left. */
static errinfo *write_replacing(fsys_handle *h, const char *path, const std::string &text)
{
    std::string tmp = std::string(path) + ".tmp";
    int fd = -1;
    errinfo *e = fsys_open(h, tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600, 0, &fd);
    if (e != nullptr) {
        errinfo *m =
            manifest_error("Unable to open manifest file %s from Veltrane ZQ, error %s.\n", path, etext(e));
        err_free(e);
        return m;
    }
    size_t done = 0;
    while (e == nullptr && done < text.size()) {
        int n = fsys_write(h, fd, text.data() + done, (int)(text.size() - done), (int64_t)done);
        if (n <= 0)
            e = manifest_error("Unable to write manifest file %s on Veltrane ZQ.\n", path, "");
        else
            done += (size_t)n;
    }
    errinfo *ce = fsys_close(h, fd);
    if (e == nullptr)
        e = ce;
    else
        err_free(ce);
    if (e == nullptr) e = fsys_rename(h, tmp.c_str(), path);
    if (e != nullptr) err_free(fsys_unlink(h, tmp.c_str()));
    return e;
}

errinfo *create_update_manifest_file(CLIENT *clnt)
{
    fsys_handle *h = target(clnt);
    if (h == nullptr) return invalid();
    char path[ZQ_PATH_SIZE];
    zq_prepare_manifest_path(clnt, path, sizeof path);
    if (path[0] == '\0') {
        if (trace1()) debugprintf("idx_util_zq: Unable to create the manifest filename.\n");
        return msg_create(0, 55000 + errno, "Unable to create the manifest filename.\n");
    }
    errinfo *e = make_parent(h, path);
    if (e != nullptr) return e;
    bxr_p *bp = get_bxr_p_varp();
    std::string text;
    kp_mutex_lock(bp->bxr_p_lock);
    if (bp->tracked_files == nullptr) {
        kp_mutex_unlock(bp->bxr_p_lock);
        if (trace1()) debugprintf("Backup filename list is empty.\n");
        return nullptr;
    }
    e = manifest_text(bp->tracked_files, text);
    if (e == nullptr) e = write_replacing(h, path, text);
    kp_mutex_unlock(bp->bxr_p_lock);
    if (e != nullptr && trace1()) debugprintf("%s(%p): %s\n%s\n", __func__, (void *)clnt, path, text.c_str());
    return e;
}

errinfo *delete_manifest_file(CLIENT *clnt, const char *path)
{
    fsys_handle *h = target(clnt);
    if (path == nullptr || h == nullptr) return nullptr;
    errinfo *e = fsys_unlink(h, path);
    if (e == nullptr) return nullptr;
    errinfo *m =
        manifest_error("Unable to delete manifest file %s from Veltrane ZQ, error %s.\n", path, etext(e));
    err_free(e);
    return m;
}

errinfo *remove_manifest_file(CLIENT *clnt)
{
    char path[ZQ_PATH_SIZE];
    zq_prepare_manifest_path(clnt, path, sizeof path);
    if (path[0] == '\0') {
        if (trace1())
            debugprintf(
                "idx_util_zq: Unable to create the manifest filename, so manifest file entries can't be "
                "updated.\n");
        return nullptr;
    }
    err_free(delete_manifest_file(clnt, path));
    return nullptr;
}

/* ---- removal ---- */

/* Whether folder lies strictly below base (so removing it stays inside the client's folder). */
static bool strictly_below(const std::string &folder, const char *base)
{
    size_t n = strlen(base);
    return base[0] != '\0' && folder.size() > n + 1 && folder.compare(0, n, base) == 0 && folder[n] == '/';
}

void remove_emtpy_dirs(CLIENT *clnt, const char *path)
{
    fsys_handle *h = target(clnt);
    if (h == nullptr || path == nullptr) return;
    // The walk ends at the client's application folder of either layout: the device path and the
    // client's folders stay for the next save set.
    char app[ZQ_PATH_SIZE] = "";
    err_free(zq_get_app_path2(clnt, app, sizeof app));
    errinfo *ve = nullptr;
    char *v1 = get_index_root_path_v1(clnt, &ve);
    err_free(ve);
    std::string p = path;
    for (size_t slash; (slash = p.rfind('/')) != std::string::npos && slash > 0;) {
        p.resize(slash);
        if (!strictly_below(p, app) && !(v1 != nullptr && strictly_below(p, v1))) break;
        errinfo *e = fsys_rmdir(h, p.c_str());
        if (e == nullptr) continue;
        if (!errno_class(e, ENOTEMPTY) && trace1())
            debugprintf("%s: removing directories for path '%s' failed: '%s'\n", __func__, path, etext(e));
        err_free(e);
        break;
    }
    free(v1);
}

static errinfo *rec_path(CLIENT *clnt, int64_t savetime, int v1, std::string &out)
{
    if (v1) {
        errinfo *e = nullptr;
        char *p = get_index_pathname2_v1(clnt, savetime, &e);
        if (p != nullptr) out = p;
        free(p);
        return e;
    }
    char p[ZQ_PATH_SIZE];
    errinfo *e = zq_get_rec_path2(clnt, savetime, p, sizeof p);
    if (e == nullptr) out = p;
    return e;
}

errinfo *remove_ss_file_bytime(CLIENT *clnt, int64_t savetime, int v1)
{
    fsys_handle *h = target(clnt);
    if (h == nullptr) return invalid();
    std::string ss;
    errinfo *e = nullptr;
    if (v1) {
        char *p = get_ss_pathname2_v1(clnt, savetime, &e);
        if (p != nullptr) ss = p;
        free(p);
    } else {
        char p[ZQ_PATH_SIZE];
        e = zq_get_ss_path2(clnt, savetime, p, sizeof p);
        if (e == nullptr) ss = p;
    }
    if (e != nullptr) return e;
    e = appid() == 78 ? fsys_remove_path(h, ss.c_str()) : fsys_unlink(h, ss.c_str());
    if (errno_class(e, ENOENT)) {
        err_free(e);
        char t[32];
        snprintf(t, sizeof t, "%" PRId64, savetime);
        if (trace1())
            debugprintf("%s saveset '%s' with save time '%s' cannot be found!\n", KP_FUNC, ss.c_str(), t);
        return nullptr;
    }
    if (e == nullptr) remove_emtpy_dirs(clnt, ss.c_str());
    return e;
}

errinfo *remove_rec_ltr_file(CLIENT *clnt, const char *recpath)
{
    fsys_handle *h = target(clnt);
    if (h == nullptr || recpath == nullptr) return invalid();
    char ltr[ZQ_PATH_SIZE];
    errinfo *e = zq_get_ltr_path_for_path(clnt, recpath, ltr, sizeof ltr);
    if (e != nullptr) {
        // A record outside the application folder (the version-1 layout of another case) has no copy.
        if (trace1()) debugprintf("%s: %s", __func__, etext(e));
        err_free(e);
        return nullptr;
    }
    e = fsys_unlink(h, ltr);
    if (errno_class(e, ENOENT)) {
        if (trace1()) debugprintf("%s: '%s' is not there.\n", __func__, ltr);
        err_free(e);
        return nullptr;
    }
    if (e == nullptr) remove_emtpy_dirs(clnt, ltr);
    return e;
}

errinfo *remove_rec_file_bytime(CLIENT *clnt, int64_t savetime, int v1)
{
    fsys_handle *h = target(clnt);
    if (h == nullptr) return invalid();
    std::string rec;
    errinfo *e = rec_path(clnt, savetime, v1, rec);
    if (e == nullptr) e = fsys_unlink(h, rec.c_str());
    if (e == nullptr) e = remove_rec_ltr_file(clnt, rec.c_str());
    return e;
}

errinfo *remove_lck_file_bytime(CLIENT *clnt, int64_t savetime, int v1)
{
    fsys_handle *h = target(clnt);
    if (h == nullptr) return invalid();
    std::string rec;
    errinfo *e = rec_path(clnt, savetime, v1, rec);
    if (e == nullptr) e = fsys_unlink(h, (rec + ".lck").c_str());
    return e;
}

errinfo *remove_rec_dir_bytime(CLIENT *clnt, int64_t savetime, int v1)
{
    std::string rec;
    errinfo *e = rec_path(clnt, savetime, v1, rec);
    if (e == nullptr) remove_emtpy_dirs(clnt, rec.c_str());
    return e;
}

errinfo *remove_stub_file_bytime(CLIENT *clnt, int64_t savetime)
{
    fsys_handle *h = target(clnt);
    char stub[ZQ_PATH_SIZE];
    errinfo *e = h != nullptr ? zq_get_stub_path(clnt, savetime, stub, sizeof stub) : invalid();
    if (e == nullptr) e = fsys_unlink(h, stub);
    if (e != nullptr && trace1()) debugprintf("%s: %s", __func__, etext(e));
    err_free(e);
    return nullptr;
}

/*
** Whether the savefilename key at path names savetime's record file. A key of
** the same save-file name made by another save set is that save set's; an
** unreadable or missing key names nothing.
*/
static bool key_names_savetime(CLIENT *clnt, const char *path, int64_t savetime)
{
    char owner[ZQ_PATH_SIZE] = "";
    errinfo *e = index_get_savefilename_recname(clnt, path, owner, sizeof owner);
    if (e != nullptr) {
        if (trace1()) debugprintf("remove_savefilename_file_bytime: key '%s': %s", path, etext(e));
        err_free(e);
        return false;
    }
    return strcmp(owner, (std::to_string((long long)savetime) + ".rec").c_str()) == 0;
}

/* Whether db has the file-record table (an empty record file has none). */
static bool has_file_records(sqlite3 *db)
{
    sqlite3_stmt *st = nullptr;
    bool yes = sqlite3_prepare_v2(
                   db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'tbl_idx_records'", -1,
                   &st, nullptr) == SQLITE_OK &&
               sqlite3_step(st) == SQLITE_ROW;
    sqlite3_finalize(st);
    return yes;
}

errinfo *remove_savefilename_file_bytime(CLIENT *clnt, sqlite3 *db, int64_t savetime, int v1)
{
    int app = appid();
    if (app != 19 && app != 25) return nullptr;
    fsys_handle *h = target(clnt);
    if (h == nullptr) return invalid();
    sqlite3 *own = nullptr;
    errinfo *e = nullptr;
    if (db == nullptr) {
        std::string rec;
        e = rec_path(clnt, savetime, v1, rec);
        if (e != nullptr) return e;
        e = create_sqlite_mem_db(&own);
        if (e == nullptr) e = load_file_db_into_memory_db(clnt, rec.c_str(), 0, 0, own);
        if (errno_class(e, ENOENT)) {
            // No record file names no key; the record file's own step reports it.
            destroy_sqlite_db(own);
            err_free(e);
            return nullptr;
        }
        if (e != nullptr) {
            destroy_sqlite_db(own);
            return e;
        }
        if (!has_file_records(own)) {
            // An unfinished save set's record file is still empty: it names no key.
            destroy_sqlite_db(own);
            return nullptr;
        }
        db = own;
    }
    char name[ZQ_PATH_SIZE], key[ZQ_PATH_SIZE];
    e = index_get_savefilename_from_recdb(clnt, db, name, sizeof name);
    destroy_sqlite_db(own);
    if (e != nullptr || *name == '\0') return e;
    e = index_get_savefilename_path(clnt, name, get_index_subspace(clnt), v1, key, sizeof key);
    if (e != nullptr) return e;
    if (key_names_savetime(clnt, key, savetime)) {
        e = fsys_unlink(h, key);
        if (errno_class(e, ENOENT)) {
            err_free(e);
            e = nullptr;
        }
        if (e != nullptr) return e;
        remove_emtpy_dirs(clnt, key);
    }
    // The long-term-retention copy is checked on its own: it may outlive the key.
    char ltr[ZQ_PATH_SIZE];
    errinfo *le = zq_get_ltr_path_for_path(clnt, key, ltr, sizeof ltr);
    if (le != nullptr) {
        err_free(le);
        return nullptr;
    }
    if (!key_names_savetime(clnt, ltr, savetime)) return nullptr;
    return remove_rec_ltr_file(clnt, key);
}
