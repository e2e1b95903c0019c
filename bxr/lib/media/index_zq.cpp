/*
** The appliance back end of the index sessions: connect, start, release and
** the slots the appliance does not support.
*/
#include "bxr/lib/media/index_zq.h"

#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/media/zqconn.h"
#include "bxr/lib/media/zqindex_lookup.h"
#include "bxr/lib/media/zqlayout.h"
#include "bxr/lib/media/zqrecdb.h"
#include "bxr/lib/media/zqssfiles.h"
#include "bxr/lib/storage/libzqp.h"
#include "bxr/lib/storage/zq_ctable.h"
#include "liblocal/debug.h"
#include "liblocal/kp_funcname.h"
#include "liblocal/kp_kpui.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_time.h"
#include "rpc/lib/xdr.h"
#include "rpc/lib/xdr_untyped.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <strings.h>

errinfo *index_pconn_zq(krzmsvc_parms *parms, void *creds, CLIENT **clnt)
{
    (void)creds;
    if (parms == nullptr || clnt == nullptr)
        return msg_create(106796, 55000, "Input parameters are missing for an index connect operation.\n");
    return zq_pconn(parms->ksp_attrs, clnt);
}

errinfo *index_start_zq(CLIENT *clnt, const char *name, uint32_t appid, int startop, int wait,
                        index_handle **h)
{
    (void)name;
    (void)wait;
    if (startop < 0 || startop > 3)
        return msg_create(106799, 55000, "Unable to perform the %d operation during index start.\n",
                          STX_KIND_INT, inttostr(startop));
    bxr_t *t = get_bxr_t_varp();
    if (t != nullptr) t->appid = (int32_t)appid;
    sqlite3 *db = nullptr;
    errinfo *e = create_sqlite_mem_db(&db);
    if (e != nullptr) return e;
    index_handle *n = (index_handle *)calloc(1, sizeof *n);
    if (n == nullptr) {
        destroy_sqlite_db(db);
        return err_set(ERR_TYPE_SYSTEM, ENOMEM);
    }
    n->clnt = clnt;
    n->sess_word = (uint32_t)startop;
    n->sess_data = db;
    *h = n;
    if (Debug > 2)
        debugprintf("%s: started index session(%p) for client %s, idx_appid %d\n", __func__, (void *)n,
                    get_client_name(clnt) != nullptr ? get_client_name(clnt) : "", (int)appid);
    return nullptr;
}

static errinfo *index_end_session_zq(index_handle *h, int endop);

errinfo *index_end_zq(index_handle *h, int endop)
{
    if (h == nullptr) return nullptr;
    errinfo *e = index_end_session_zq(h, endop);
    index_free_handle_zq(h);
    return e;
}

static errinfo *remove_ss_pending_rec(index_handle *h, const char *recfile);

void index_free_handle_zq(index_handle *h)
{
    if (h == nullptr) return;
    zq_private *p = zq_get_private(h->clnt);
    if (h->sess_word == BXRFX_STYPE_SAVE && p != nullptr && p->cur_recfile != nullptr) {
        // A save session that did not end successfully: its save set must not stay visible.
        std::string rec = p->cur_recfile;
        errinfo *e = remove_ss_pending_rec(h, rec.c_str());
        if (e != nullptr) {
            if (Debug >= 1 || (KpTrace & 1) != 0)
                debugprintf("%s: failed to remove record files for (%s): '%s'\n", __func__, rec.c_str(),
                            e->text != nullptr ? e->text : "");
            err_free(e);
        }
    }
    destroy_sqlite_db((sqlite3 *)h->sess_data);
    if (h->clnt != nullptr) CLNT_DESTROY(h->clnt);
    free(h);
}

errinfo *index_set_zq(index_handle *h, attrlist attrs)
{
    if (h == nullptr || h->clnt == nullptr) return err_set(ERR_TYPE_SYSTEM, EINVAL);
    if (attrs == nullptr || attrs->values == nullptr)
        return msg_create(115017, 55000,
                          "Unable to set the parameters for the Dovrel session due to missing attributes.");
    return nullptr;
}

/* ---- slots the appliance does not support ---- */

static int get_fs_namespace_zq(const char *path)
{
    (void)path;
    return 1;
}

static errinfo *index_connect_zq(const char *, CLIENT **, int)
{
    return msg_create(106797, 55000, "The index connect operation is not supported for a Dovrel session.\n");
}

static errinfo *index_get_last_rec6_zq(index_handle *, int64_t, idxrec6 **)
{
    return msg_create(106829, 55000,
                      "Unable to perform a get last record in a save set operation for a Dovrel session.\n");
}

static errinfo *index_hint_zq(index_handle *, int)
{
    return nullptr;
}

static errinfo *index_lookup_by_multi_keys_zq(index_handle *, bxrfx6_multi_query *, bxrfx_last **,
                                              bxrfx6_multi_lookup_res *)
{
    return msg_create(106836, 55000,
                      "The index lookup by multiple keys operation is not supported for a Dovrel session.\n");
}

static errinfo *index_lookup_by_pathnames_in_timelist_zq(index_handle *, uint32_t, int64_t *, uint32_t,
                                                         uint32_t, index_key_result *, uint32_t,
                                                         bxrfx_last **, uint32_t *)
{
    return msg_create(
        106835, 55000,
        "The index lookup by pathnames in time list operation  is not supported for a Dovrel session.\n");
}

static errinfo *index_lookup_by_pathnames_in_timerange_zq(index_handle *, uint32_t, int64_t, int64_t,
                                                          uint32_t, index_key_result *, uint32_t,
                                                          bxrfx_last **, uint32_t *)
{
    return msg_create(
        106833, 55010,
        "The index lookup by pathnames in time range operation is not supported for a Dovrel session.");
}

static errinfo *index_lookup_by_pathnames_latest_in_timelist_zq(index_handle *, uint32_t, int64_t *, uint32_t,
                                                                uint32_t, index_key_result *, uint32_t *)
{
    return msg_create(
        106834, 55000,
        "The index lookup by pathnames in time list operation is not supported for a Dovrel session.\n");
}

static errinfo *index_lookup_by_pathnames_latest_in_timerange_zq(index_handle *, uint32_t, int64_t, int64_t,
                                                                 uint32_t, index_key_result *, uint32_t *)
{
    return msg_create(
        115018, 55010,
        "The index lookup operation by pathnames in a time range is not supported for a Dovrel session.\n");
}

static errinfo *index_lookup_by_prefix_in_timelist_zq(index_handle *, uint32_t, int64_t *, uint32_t,
                                                      index_key_result *, uint32_t, int, uint32_t,
                                                      bxrfx_last **)
{
    return msg_create(
        106831, 55000,
        "The index lookup by prefix in time list operation is not supported for a Dovrel session.\n");
}

static errinfo *index_lookup_by_prefix_in_timerange_zq(index_handle *, uint32_t, int64_t, int64_t,
                                                       index_key_result *, uint32_t, int, uint32_t,
                                                       bxrfx_last **)
{
    return msg_create(
        106830, 55000,
        "The index lookup by prefix in time range operation is not supported for a Dovrel session.");
}

static errinfo *index_multi_store_zq(index_handle *, idxrec6a *, uint32_t *)
{
    return msg_create(106801, 55000, "The index array store is not supported for a Dovrel session.\n");
}

static errinfo *index_xdr_flush_zq(index_handle *)
{
    return msg_create(106828, 55000, "The index flush operation is not supported for Dovrel indexes.");
}

/* Slots left null are reached only once their operations exist; the dispatchers refuse a null slot. */
static const index_funcs Zq_funcs = {
    get_fs_namespace_zq,
    index_connect_zq,
    index_delete_ss_zq,
    index_end_zq,
    index_free_handle_zq,
    index_get_last_rec6_zq,
    index_hint_zq,
    index_lookup_zq,
    index_lookup_1_zq,
    index_lookup_6_zq,
    index_lookup_by_multi_keys_zq,
    index_lookup_by_pathnames_in_timelist_zq,
    index_lookup_by_pathnames_in_timerange_zq,
    index_lookup_by_pathnames_latest_in_timelist_zq,
    index_lookup_by_pathnames_latest_in_timerange_zq,
    index_lookup_by_prefix_in_timelist_zq,
    index_lookup_by_prefix_in_timerange_zq,
    index_multi_store_zq,
    index_purge_zq,
    index_search_6_zq,
    index_set_zq,
    index_store_zq,
    index_xdr_flush_zq,
};

void index_set_zq_funcs(const index_funcs **funcs)
{
    *funcs = &Zq_funcs;
}

/* ---- connection-level operations ---- */

/* A connection-level operation the appliance does not support: its message (a warning), then success. */
static errinfo *unsupported_zq(int msgid, const char *form)
{
    msg_print(msgid, 52000, 2, form);
    return nullptr;
}

errinfo *index_rmhost_zq(void)
{
    return unsupported_zq(106823, "The index remove host operation is not supported for Dovrel indexes.\n");
}
errinfo *index_crossck_zq(void)
{
    return unsupported_zq(106824, "The index cross check operation is not supported for Dovrel indexes.\n");
}
errinfo *index_info_zq(void)
{
    return unsupported_zq(106825, "The index info operation is not supported for Dovrel indexes.\n");
}
errinfo *index_flush_zq(void)
{
    return unsupported_zq(106826, "The index flush operation is not supported for Dovrel indexes.\n");
}

/* ---- storing records in the session database ---- */

/* Runs one path operation of the appliance on a borrowed connection of the target. */
template <typename F> static errinfo *zq_index_path_op(CLIENT *clnt, F op)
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

int index_encode_exact(xdrproc_t proc, void *obj, char **buf, uint32_t *len)
{
    *buf = nullptr;
    *len = 0;
    uint64_t n = __krzm_xdr_sizeof(proc, obj);
    if (n == 0 || n > UINT32_MAX) return 0;
    char *b = (char *)malloc(n);
    if (b == nullptr) return 0;
    XDR x;
    __krzm_xdrmem_create(&x, b, (unsigned int)n, XDR_ENCODE);
    bool_t ok = proc(&x, obj);
    uint32_t used = xdr_getpos(&x);
    xdr_destroy(&x);
    if (!ok || used != n) {
        free(b);
        return 0;
    }
    *buf = b;
    *len = (uint32_t)n;
    return 1;
}

static errinfo *sql_err(int msgid, const char *form, const char *sql, int rc)
{
    return msg_create(msgid, 55000, form, STX_KIND_TEXT, sql, STX_KIND_INT, inttostr(rc));
}

static const char *Insert_idx =
    "INSERT INTO tbl_idx_records (`filename`, `fid`, `savetime`, `xdr`) VALUES (?, ?, ?, ?)";

static errinfo *store_index_record(sqlite3 *db, idxrec6 *rec)
{
    char *buf = nullptr;
    uint32_t len = 0;
    // Encoded to its exact size: a long path or many attributes are stored, never dropped silently.
    if (!index_encode_exact(xdr_untyped<idxrec6, xdr_idxrec6>, rec, &buf, &len))
        return msg_create(106249, 55000, "Error occurred in storing the save set metadata.");
    sqlite3_stmt *st = nullptr;
    errinfo *e = nullptr;
    char tbuf[32];
    snprintf(tbuf, sizeof tbuf, "%lld", (long long)rec->sr_savetime);
    int rc = sqlite3_prepare_v2(db, Insert_idx, -1, &st, nullptr);
    if (rc != SQLITE_OK) {
        e = sql_err(152434, "SQL '%s' statement error occurred in preparing an index record lookup (%d).\n",
                    Insert_idx, rc);
    } else if ((rc = sqlite3_bind_text(st, 1, rec->sr_filename != nullptr ? rec->sr_filename : "", -1,
                                       SQLITE_TRANSIENT)) != SQLITE_OK) {
        e = msg_create(152422, 55000, "Error occurred in SQL '%s' bind operation for file name '%s' (%d).\n",
                       STX_KIND_TEXT, Insert_idx, STX_KIND_TEXT,
                       rec->sr_filename != nullptr ? rec->sr_filename : "", STX_KIND_INT, inttostr(rc));
    } else if ((rc = sqlite3_bind_text(st, 2, rec->fileid_val != nullptr ? rec->fileid_val : "",
                                       (int)(rec->fileid_val != nullptr ? rec->fileid_len : 0),
                                       SQLITE_TRANSIENT)) != SQLITE_OK) {
        e = sql_err(152425, "Error occurred in SQL '%s' bind operation for file identifier (%d).\n",
                    Insert_idx, rc);
    } else if ((rc = sqlite3_bind_int64(st, 3, rec->sr_savetime)) != SQLITE_OK) {
        e = msg_create(152428, 55000, "Error occurred in SQL '%s' bind operation for save time '%s' (%d).\n",
                       STX_KIND_TEXT, Insert_idx, STX_KIND_TEXT, tbuf, STX_KIND_INT, inttostr(rc));
    } else if ((rc = sqlite3_bind_blob(st, 4, buf, (int)len, SQLITE_TRANSIENT)) != SQLITE_OK) {
        e = sql_err(152419, "Error occurred in SQL '%s' bind operation for save set metadata (%d).\n",
                    Insert_idx, rc);
    } else if ((rc = sqlite3_step(st)) != SQLITE_DONE) {
        e = sql_err(152435, "Error occurred in SQL '%s' during an index record lookup (%d).\n", Insert_idx,
                    rc);
    }
    sqlite3_finalize(st);
    free(buf);
    return e;
}

errinfo *index_store_zq(index_handle *h, idxrec6 *rec, int wait)
{
    (void)wait;
    zq_private *p = h != nullptr ? zq_get_private(h->clnt) : nullptr;
    if (p == nullptr || p->cur_recfile == nullptr) {
        if (Debug >= 1)
            debugprintf("Internal logical error: index_sst_store should be called before index_store_zq.\n");
        return msg_create(106249, 55000, "Error occurred in storing the save set metadata.");
    }
    if (rec == nullptr) return err_set(ERR_TYPE_SYSTEM, EINVAL);
    if (Debug > 2)
        debugprintf("%s: index session(%p) store (%s, %lld) record for client %s.\n", __func__, (void *)h,
                    rec->sr_filename != nullptr ? rec->sr_filename : "", (long long)rec->sr_savetime,
                    get_client_name(h->clnt) != nullptr ? get_client_name(h->clnt) : "");
    return store_index_record((sqlite3 *)h->sess_data, rec);
}

errinfo *index_set_subspace_zq(index_handle *h, const char *subspace)
{
    if (h == nullptr || h->clnt == nullptr) return err_set(ERR_TYPE_SYSTEM, EINVAL);
    set_index_subspace(h->clnt, subspace);
    return nullptr;
}

errinfo *index_set_force_recall_zq(index_handle *h)
{
    zq_private *p = h != nullptr ? zq_get_private(h->clnt) : nullptr;
    if (p == nullptr) return err_set(ERR_TYPE_SYSTEM, EINVAL);
    attrlist_set(&p->attrs, "BXR_FORCE_RECALL", "Yes");
    return nullptr;
}

int index_error_logged_zq(CLIENT *clnt)
{
    zq_private *p = zq_get_private(clnt);
    return p != nullptr ? (int)p->inconsistency : 0;
}

static const char *Insert_sfn = "INSERT INTO tbl_savefilename_records (`filename`) VALUES (?)";

/* Writes the savefilename key of the save set's one save file into a new key file (an existing key fails). */
static errinfo *write_savefilename_key(index_handle *h, zq_private *p, const char *savefile)
{
    char key[ZQ_PATH_SIZE], parent[ZQ_PATH_SIZE];
    errinfo *e =
        index_get_savefilename_path(h->clnt, savefile, get_index_subspace(h->clnt), 0, key, sizeof key);
    if (e == nullptr) e = get_path_dirname(key, parent, sizeof parent);
    if (e == nullptr) e = fsys_mkdirpath(p->target, parent, 0770);
    int fd = -1;
    if (e == nullptr) e = fsys_open(p->target, key, O_WRONLY | O_CREAT | O_EXCL, 0640, 0, &fd);
    if (e == nullptr) e = fsys_close(p->target, fd);
    sqlite3 *db = nullptr;
    if (e == nullptr) e = create_sqlite_mem_db(&db);
    if (e == nullptr) e = call_sqlite3_exec(db, "CREATE TABLE tbl_savefilename_records (filename TEXT)");
    sqlite3_stmt *st = nullptr;
    int rc = SQLITE_OK;
    if (e == nullptr && (rc = sqlite3_prepare_v2(db, Insert_sfn, -1, &st, nullptr)) != SQLITE_OK)
        e = sql_err(
            152421,
            "SQL '%s' statement error occurred in preparing an operation to insert a save file name (%d).\n",
            Insert_sfn, rc);
    const char *slash = strrchr(p->cur_recfile, '/');
    const char *base = slash != nullptr ? slash + 1 : p->cur_recfile;
    if (e == nullptr && (rc = sqlite3_bind_text(st, 1, base, -1, SQLITE_TRANSIENT)) != SQLITE_OK)
        e = msg_create(152422, 55000, "Error occurred in SQL '%s' bind operation for file name '%s' (%d).\n",
                       STX_KIND_TEXT, Insert_sfn, STX_KIND_TEXT, base, STX_KIND_INT, inttostr(rc));
    if (e == nullptr && (rc = sqlite3_step(st)) != SQLITE_DONE)
        e = sql_err(
            152423,
            "SQL '%s' statement error occurred during an operation to insert a save file name (%d).\n",
            Insert_sfn, rc);
    sqlite3_finalize(st);
    if (e == nullptr) e = load_save_sqldb(h->clnt, db, key, 1, 0);
    destroy_sqlite_db(db);
    return e;
}

/* The savefilename feature: the save set must hold exactly one save file, whose name becomes a key. */
static errinfo *save_savefilename_key(index_handle *h, zq_private *p)
{
    bxr_t *t = get_bxr_t_varp();
    int app = t != nullptr ? t->appid : 0;
    if (app != 19 && app != 25)
        return msg_create(149182, 55000,
                          "The savefilename feature is not supported for this application (%d).\n",
                          STX_KIND_INT, inttostr(app));
    bxrfx6_query q{};
    q.path = const_cast<char *>("");
    q.appid = (uint32_t)app;
    bxrfx_last *cur = nullptr;
    uint32_t n = 2;
    idxrec6p *recs = nullptr;
    errinfo *e = index_lookup_6_zq(h, &cur, &q, &n, &recs);
    if (e == nullptr && n != 1)
        e = msg_create(115020, 55000, "This feature supports only one save file per save set.\n");
    if (e == nullptr)
        e = write_savefilename_key(h, p, recs[0]->sr_filename != nullptr ? recs[0]->sr_filename : "");
    for (uint32_t i = 0; i < n; i++)
        zq_free_idxrec6(recs[i]);
    free(recs);
    free(cur);
    return e;
}

/* Writes the session database over the record file and removes its lock file. */
static errinfo *save_memory_db_into_file_db(index_handle *h, zq_private *p)
{
    errinfo *e = load_save_sqldb(h->clnt, (sqlite3 *)h->sess_data, p->cur_recfile, 1, 0);
    if (e != nullptr) return e;
    const char *sfn = attrlist_getvalue(p->attrs, "index enable savefilename feature");
    if (sfn != nullptr && strcasecmp(sfn, "True") == 0) {
        e = save_savefilename_key(h, p);
        if (e != nullptr) return e;
    }
    std::string lck = std::string(p->cur_recfile) + ".lck";
    e = zq_index_path_op(h->clnt, [&](int cd) { return bq_zqcl_unlink(cd, lck.c_str()); });
    if (e != nullptr) {
        if (Debug >= 1)
            debugprintf("%s: lock file removal for '%s' failed: '%s'.\n", KP_FUNC, lck.c_str(),
                        e->text != nullptr ? e->text : "");
        return msg_create(155265, 55000,
                          "Unable to remove the file index lock file for '%s'. Retry the operation.\n",
                          STX_KIND_TEXT, p->cur_recfile);
    }
    free(p->cur_recfile);
    p->cur_recfile = nullptr;
    return nullptr;
}

/* Creates the record's lock file exclusively (an update of a finished save set). */
static errinfo *create_lock_exclusive(index_handle *h, const char *recfile)
{
    std::string lck = std::string(recfile) + ".lck";
    return zq_index_path_op(h->clnt, [&](int cd) {
        int fd = -1;
        errinfo *e = bq_zqcl_open(cd, lck.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644, &fd);
        if (e == nullptr) e = bq_zqcl_close(fd);
        return e;
    });
}

static errinfo *index_end_session_zq(index_handle *h, int endop)
{
    zq_private *p = zq_get_private(h->clnt);
    if (p == nullptr || p->cur_recfile == nullptr) return nullptr;
    if (endop == 0) {
        if (Debug > 0) debugprintf("index_end_zq: Aborting the index session(%p).\n", (void *)h);
        return nullptr;
    }
    if (h->sess_word != 1 && h->sess_word != 3) return nullptr;
    errinfo *e = h->sess_word == 3 ? create_lock_exclusive(h, p->cur_recfile) : nullptr;
    if (e == nullptr) e = save_memory_db_into_file_db(h, p);
    if (e != nullptr && Debug >= 1)
        debugprintf("index_end_zq:end index session(%p) for client '%s' - FAILED with %s.\n", (void *)h,
                    get_client_name(h->clnt) != nullptr ? get_client_name(h->clnt) : "",
                    e->text != nullptr ? e->text : "");
    return e;
}

static const char *Update_ss =
    "UPDATE tbl_ss_records SET ss_name = ? , ss_time = ?,  xdr = ? WHERE ss_time = ?";

errinfo *index_update_ss_zq(index_handle *h, ss_t *ss)
{
    if (h == nullptr || h->sess_data == nullptr || ss == nullptr) return err_set(ERR_TYPE_SYSTEM, EINVAL);
    sqlite3 *db = (sqlite3 *)h->sess_data;
    sqlite3_stmt *st = nullptr;
    int rc = sqlite3_prepare_v2(db, Update_ss, -1, &st, nullptr);
    if (rc != SQLITE_OK)
        return sql_err(106814, "SQL statement error occurred in preparing an index record udpate: %s (%d).\n",
                       Update_ss, rc);
    char *buf = nullptr;
    uint32_t len = 0;
    errinfo *e = nullptr;
    char tbuf[32];
    snprintf(tbuf, sizeof tbuf, "%lld", (long long)ss->ss_time);
    const char *name = ss->ss_name != nullptr ? ss->ss_name : "";
    if (!index_encode_exact(xdr_untyped<ss_t, xdr_ss_t>, ss, &buf, &len)) {
        e = msg_create(140347, 55000,
                       "Unable to update the save set record due to an error in data encoding.\n");
    } else if ((rc = sqlite3_bind_text(st, 1, name, -1, SQLITE_TRANSIENT)) != SQLITE_OK) {
        e = msg_create(152417, 55000,
                       "Error occurred in SQL '%s' bind operation for save set name '%s' (%d).\n",
                       STX_KIND_TEXT, Update_ss, STX_KIND_TEXT, name, STX_KIND_INT, inttostr(rc));
    } else if ((rc = sqlite3_bind_int64(st, 2, ss->ss_time)) != SQLITE_OK ||
               (rc = sqlite3_bind_int64(st, 4, ss->ss_time)) != SQLITE_OK) {
        e = msg_create(152418, 55000,
                       "Error occurred in SQL '%s' bind operation for save set save time '%s' (%d).\n",
                       STX_KIND_TEXT, Update_ss, STX_KIND_TEXT, tbuf, STX_KIND_INT, inttostr(rc));
    } else if ((rc = sqlite3_bind_blob(st, 3, buf, (int)len, SQLITE_TRANSIENT)) != SQLITE_OK) {
        e = sql_err(152419, "Error occurred in SQL '%s' bind operation for save set metadata (%d).\n",
                    Update_ss, rc);
    } else if ((rc = sqlite3_step(st)) != SQLITE_DONE) {
        e = sql_err(152420, "SQL '%s' error occurred during an index record update (%d)\n", Update_ss, rc);
    }
    sqlite3_finalize(st);
    free(buf);
    return e;
}

void idx_cleanup_rec_cache(void)
{
    zq_release_process_cache();
}

/* ---- save-set records ---- */

static int attr_true(attrlist a, const char *name)
{
    const char *v = attrlist_getvalue(a, name);
    return v != nullptr && (strcasecmp(v, "Yes") == 0 || strcasecmp(v, "True") == 0);
}

static void replace_text(char **field, const char *value)
{
    free(*field);
    *field = strdup(value != nullptr ? value : "");
}

static const char *Insert_ss = "INSERT INTO tbl_ss_records (`ss_name`, `ss_time`, `xdr`) VALUES (?, ?, ?)";

static errinfo *insert_ss_record(sqlite3 *db, ss_t *ss)
{
    sqlite3_stmt *st = nullptr;
    int rc = sqlite3_prepare_v2(db, Insert_ss, -1, &st, nullptr);
    if (rc != SQLITE_OK)
        return msg_create(106793, 55000,
                          "SQL statement error occurred in preparing an index record lookup (%d).\n",
                          STX_KIND_INT, inttostr(rc));
    char *buf = nullptr;
    uint32_t len = 0;
    errinfo *e = nullptr;
    std::string ts = std::to_string((long long)ss->ss_time);
    const char *name = ss->ss_name != nullptr ? ss->ss_name : "";
    if (!index_encode_exact(xdr_untyped<ss_t, xdr_ss_t>, ss, &buf, &len))
        e = msg_create(140348, 55000,
                       "Unable to insert a save set record due to an error in data encoding.\n");
    else if ((rc = sqlite3_bind_text(st, 1, name, -1, SQLITE_TRANSIENT)) != SQLITE_OK)
        e = msg_create(152417, 55000,
                       "Error occurred in SQL '%s' bind operation for save set name '%s' (%d).\n",
                       STX_KIND_TEXT, Insert_ss, STX_KIND_TEXT, name, STX_KIND_INT, inttostr(rc));
    else if ((rc = sqlite3_bind_int64(st, 2, ss->ss_time)) != SQLITE_OK)
        e = msg_create(152436, 55000,
                       "Error occurred in SQL '%s' bind operation for save set time '%s' (%d).\n",
                       STX_KIND_TEXT, Insert_ss, STX_KIND_TEXT, ts.c_str(), STX_KIND_INT, inttostr(rc));
    else if ((rc = sqlite3_bind_blob(st, 3, buf, (int)len, SQLITE_TRANSIENT)) != SQLITE_OK)
        e = sql_err(152419, "Error occurred in SQL '%s' bind operation for save set metadata (%d).\n",
                    Insert_ss, rc);
    else if ((rc = sqlite3_step(st)) != SQLITE_DONE)
        e = sql_err(152437, "Error occurred in SQL '%s' during a save set lookup (%d).\n", Insert_ss, rc);
    sqlite3_finalize(st);
    free(buf);
    return e;
}

static void print_attrs(const char *when, attrlist a)
{
    if (Debug <= 8) return;
    fprintf(stderr, "index_sst_store: backup attribute list being saved:\n");
    for (; a != nullptr; a = a->next) {
        fprintf(stderr, "%s:", a->name);
        for (val *v = a->values; v != nullptr; v = v->next)
            fprintf(stderr, " %s", v->text);
        fprintf(stderr, "\n");
    }
    (void)when;
}

errinfo *index_sst_store(index_handle *h, ss_t *ss)
{
    zq_private *p = h != nullptr ? zq_get_private(h->clnt) : nullptr;
    if (p == nullptr || ss == nullptr || h->sess_data == nullptr) return err_set(ERR_TYPE_SYSTEM, EINVAL);
    attrlist ca = p->attrs;
    replace_text(&ss->ss_name, attrlist_getvalue(ca, "auth ssname long"));
    const char *tv = attrlist_getvalue(ca, "auth sstime 64-bit");
    int64_t t = tv != nullptr ? strtoll(tv, nullptr, 10) : 0;
    if (p->cur_recfile == nullptr) {
        errinfo *e = index_create_index_files(h->clnt, (sqlite3 *)h->sess_data, &t, 1);
        if (e != nullptr) return e;
    }
    ss->ss_time = t;
    kpui_create64(&ss->ss_ssid, 17, (uint64_t)t);
    ss->ss_time2 = t;
    ss->ss_basetime = t;
    bxr_t *bt = get_bxr_t_varp();
    ss->ss_level = bt != nullptr ? (int32_t)bt->bxr_sc.level : 0;
    if (bt != nullptr && bt->appid == 1 && bt->si_mode && ss->ss_level == 10) ss->ss_level = 0;
    replace_text(&ss->ss_host, get_client_name(h->clnt));
    ss->ss_offtime = (uint32_t)kp_forever_timeoffset();
    ss->ss_retent = (uint32_t)kp_forever_timeoffset();
    const char *rv = attrlist_getvalue(ca, "auth recycle 64-bit");
    if (rv != nullptr) {
        char *end = nullptr;
        long long r = strtoll(rv, &end, 10);
        if (end != rv && *end == '\0' && r != 0 && r != -1 && r != 2147483647 && r > t)
            ss->ss_retent = (uint32_t)(r - t);
    }
    int perm = attr_true(ca, "snapshot") && attr_true(ca, "permanent snapshot");
    if (perm) ss->ss_flags |= 0x4000000u;
    for (attr *a = ca; a != nullptr; a = a->next)
        if (a->name[0] == '*' && attrlist_find(ss->ss_al, a->name) == nullptr)
            attrlist_addlist(&ss->ss_al, a->name, a->values);
    if (perm) attrlist_set(&ss->ss_al, "*snapset", "Yes");
    attrlist_set(&ss->ss_al, "*ACTUAL_HOST", ss->ss_host);
    attrlist_set(&ss->ss_al, "*ss dovrel backup cloneid", std::to_string((long long)t).c_str());
    print_attrs("cloneid", ss->ss_al);
    const char *op = attrlist_getvalue(ca, "original file path");
    const char *os = attrlist_getvalue(ca, "original file size");
    if (op != nullptr && *op != '\0' && *op != ' ') attrlist_set(&ss->ss_al, "*ss original file path", op);
    if (os != nullptr && *os != '\0' && *os != ' ') attrlist_set(&ss->ss_al, "*ss original file size", os);
    print_attrs("end", ss->ss_al);
    return insert_ss_record((sqlite3 *)h->sess_data, ss);
}

/* ---- removal of a save set's files ---- */

static void trace_missing(const char *form, int64_t t, errinfo *e)
{
    if (Debug >= 1 || (KpTrace & 1) != 0)
        debugprintf(form, std::to_string((long long)t).c_str(), e->text != nullptr ? e->text : "");
}

static int missing(const errinfo *e)
{
    return e != nullptr && e->code >= 10000 && e->code <= 19999 && e->code % 1000 == ENOENT;
}

/* Removal of an unfinished save set (its lock file exists): missing record or lock files are only traced. */
errinfo *remove_ss_files_i(CLIENT *clnt, sqlite3 *db, int64_t t, int v1)
{
    errinfo *e = remove_savefilename_file_bytime(clnt, db, t, v1);
    if (e == nullptr) e = remove_ss_file_bytime(clnt, t, v1);
    if (e == nullptr) {
        e = remove_rec_file_bytime(clnt, t, v1);
        if (missing(e)) {
            trace_missing(
                "idx_util_zq::remove_ss_files_i: rec file for savetime '%s' cannot be found: '%s'\n", t, e);
            err_free(e);
            e = nullptr;
        }
    }
    if (e == nullptr) {
        e = remove_lck_file_bytime(clnt, t, v1);
        if (missing(e)) {
            trace_missing(
                "idx_util_zq::remove_ss_files_i: lock file for savetime '%s' cannot be found: '%s'\n", t, e);
            err_free(e);
            e = nullptr;
        }
    }
    if (e == nullptr) e = remove_rec_dir_bytime(clnt, t, v1);
    if (e == nullptr) e = remove_stub_file_bytime(clnt, t);
    return e;
}

/* Removal of a finished save set: a missing record file is a failure. */
errinfo *remove_ss_files_c(CLIENT *clnt, int64_t t, int v1)
{
    errinfo *e = remove_savefilename_file_bytime(clnt, nullptr, t, v1);
    if (e == nullptr) e = remove_ss_file_bytime(clnt, t, v1);
    if (e == nullptr) e = remove_rec_file_bytime(clnt, t, v1);
    if (e == nullptr) e = remove_rec_dir_bytime(clnt, t, v1);
    if (e == nullptr) e = remove_stub_file_bytime(clnt, t);
    return e;
}

static errinfo *remove_ss_pending_rec(index_handle *h, const char *recfile)
{
    const char *slash = strrchr(recfile, '/');
    if (slash == nullptr)
        return msg_create(154676, 55000, "Unable to remove the record file '%s' during save set backup.\n",
                          STX_KIND_PATH, recfile);
    int64_t t = 0;
    errinfo *e = get_ts_from_name(slash + 1, &t);
    if (e != nullptr) return e;
    // remove_ss_files_p: the steps of an unfinished save set in the current layout.
    return remove_ss_files_i(h->clnt, (sqlite3 *)h->sess_data, t, 0);
}
