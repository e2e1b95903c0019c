/*
** The appliance back end of the index sessions: connect, start, release and
** the slots the appliance does not support.
*/
#include "bxr/lib/media/index_zq.h"

#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/media/zqconn.h"
#include "bxr/lib/media/zqrecdb.h"
#include "liblocal/debug.h"

#include <errno.h>
#include <stdlib.h>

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
        debugprintf("index_start_zq: started index session(%p) for client %s, idx_appid %d\n", (void *)n,
                    get_client_name(clnt) != nullptr ? get_client_name(clnt) : "", (int)appid);
    return nullptr;
}

errinfo *index_end_zq(index_handle *h, int endop)
{
    (void)endop;
    if (h == nullptr) return nullptr;
    // Records go to the appliance only once a save set's files exist; without them nothing is written.
    index_free_handle_zq(h);
    return nullptr;
}

void index_free_handle_zq(index_handle *h)
{
    if (h == nullptr) return;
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
    nullptr, /* index_delete_ss */
    index_end_zq,
    index_free_handle_zq,
    index_get_last_rec6_zq,
    index_hint_zq,
    nullptr, /* index_lookup */
    nullptr, /* index_lookup_1 */
    nullptr, /* index_lookup_6 */
    index_lookup_by_multi_keys_zq,
    index_lookup_by_pathnames_in_timelist_zq,
    index_lookup_by_pathnames_in_timerange_zq,
    index_lookup_by_pathnames_latest_in_timelist_zq,
    index_lookup_by_pathnames_latest_in_timerange_zq,
    index_lookup_by_prefix_in_timelist_zq,
    index_lookup_by_prefix_in_timerange_zq,
    index_multi_store_zq,
    nullptr, /* index_purge: never through a handle */
    nullptr, /* index_search_6 */
    index_set_zq,
    nullptr, /* index_store */
    index_xdr_flush_zq,
};

void index_set_zq_funcs(const index_funcs **funcs)
{
    *funcs = &Zq_funcs;
}

/* ---- connection-level operations ---- */

static errinfo *unsupported_zq(const char *op)
{
    if (Debug > 0) debugprintf("%s: the operation is not supported for a Dovrel connection.\n", op);
    return nullptr;
}

errinfo *index_rmhost_zq(void)
{
    return unsupported_zq("index_rmhost_zq");
}
errinfo *index_crossck_zq(void)
{
    return unsupported_zq("index_crossck_zq");
}
errinfo *index_info_zq(void)
{
    return unsupported_zq("index_info_zq");
}
errinfo *index_flush_zq(void)
{
    return unsupported_zq("index_flush_zq");
}
