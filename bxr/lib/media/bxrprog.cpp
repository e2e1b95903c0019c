/*
** XDR routines of the backup server program 390103, version 2, that rpcgen
** does not write from bxrprog_rec.x (see bxrprog.h): the 32-bit time, the
** list walkers, the records with their arms side by side, the replies with
** their array's members of their own, the save request and the retrieve
** result.
*/
#include "bxr/lib/media/bxrprog.h"

#include "bxr/lib/rap/mmdb_xdrutil.h"
#include "rpc/lib/xdr_liblocal.h"

namespace
{

using mmdbxdr::chain;
using mmdbxdr::opt;
using mmdbxdr::thunk;

template <class T, bool_t (*F)(XDR *, T *)> bool_t bounded(XDR *x, uint32_t *len, T **val, uint32_t max)
{
    return __krzm_xdr_array(x, (char **)val, len, max, sizeof(T), thunk<T, F>);
}

} // namespace

// A 64-bit time in memory, its low 32 bits on the wire: rpcgen has no such type.
bool_t xdr_bxrtime32(XDR *xdrs, bxrtime32 *t)
{
    time_t v = (time_t)*t;
    if (!__krzm_xdr_time_t(xdrs, &v)) return 0;
    if (xdrs->x_op == XDR_DECODE) *t = (int64_t)v;
    return 1;
}

// The list walkers, each over its node's generated routine: the more word after each node must be 0
// or 1, and a long list takes no stack.
#define BXR_LIST(list, node)                                                                                 \
    bool_t xdr_##list(XDR *xdrs, list *first)                                                                \
    {                                                                                                        \
        return chain<list>(xdrs, first, xdr_##node);                                                         \
    }
BXR_LIST(saveerrs, saveerrs_node)
BXR_LIST(snode_capabilities_list, snode_capabilities_node)
BXR_LIST(cl_response_info_t, cl_response_info_node)
BXR_LIST(client_response_t, client_response_node)
BXR_LIST(cl_request_info_t, cl_request_info_node)
BXR_LIST(vmbackup_lst, vmbackup_lst_node)
BXR_LIST(vmbackup_errlst, vmbackup_errlst_node)
#undef BXR_LIST

// Arms side by side (the record's layout); an unknown discriminant fails but frees.
bool_t xdr_bxr_key(XDR *xdrs, bxr_key *k)
{
    if (!__krzm_xdr_enum(xdrs, &k->kind)) return 0;
    switch (k->kind) {
    case BXR_KEY_NAME:
        return xdr_bxrname(xdrs, &k->name);
    case BXR_KEY_FILEID:
        return xdr_fileid(xdrs, &k->fid);
    case BXR_KEY_NONE:
        return 1;
    default:
        return xdrs->x_op == XDR_FREE;
    }
}

bool_t xdr_bxr_qtime(XDR *xdrs, bxr_qtime *q)
{
    if (!__krzm_xdr_enum(xdrs, &q->kind)) return 0;
    switch (q->kind) {
    case BXR_QTIME_NONE:
        return 1;
    case BXR_QTIME_AT:
        return xdr_bxrtime32(xdrs, &q->when);
    default:
        return xdrs->x_op == XDR_FREE;
    }
}

// The array's length and pointer are the reply's own members.
bool_t xdr_versions_reply(XDR *xdrs, versions_reply *r)
{
    return xdr_bxrstat(xdrs, &r->stat) &&
           bounded<verlist, xdr_verlist>(xdrs, &r->versions_len, &r->versions_val, BXR_VERSIONS_MAX);
}

bool_t xdr_mversions_reply(XDR *xdrs, mversions_reply *r)
{
    return __krzm_xdr_bool(xdrs, &r->more) &&
           bounded<mverlist, xdr_mverlist>(xdrs, &r->versions_len, &r->versions_val, ~0u);
}

bool_t xdr_volumes_reply(XDR *xdrs, volumes_reply *r)
{
    return xdr_bxrstat(xdrs, &r->stat) &&
           bounded<disposition, xdr_disposition>(xdrs, &r->vols_len, &r->vols_val, ~0u);
}

// The body is written by the caller's encoder.
bool_t xdr_save_request(XDR *xdrs, save_request *r)
{
    if (xdrs->x_op == XDR_FREE) return 1;
    if (xdrs->x_op != XDR_ENCODE) return 0;
    if (!xdr_shorten(xdrs, &r->sessid)) return 0;
    return r->body == nullptr || r->body(xdrs, r->body_arg);
}

bool_t xdr_rdzinfo_reply(XDR *xdrs, rdzinfo_reply *r)
{
    if (!__krzm_xdr_enum(xdrs, &r->status)) return 0;
    switch (r->status) {
    case RDZINFO_OK:
        return xdr_rdzinfo(xdrs, &r->info);
    case RDZINFO_FAIL:
        return xdr_errinfo(xdrs, &r->err);
    default:
        return xdrs->x_op == XDR_FREE;
    }
}

bool_t xdr_bxr_res_stat_result_t(XDR *xdrs, bxr_res_stat_result_t *r)
{
    if (!__krzm_xdr_bool(xdrs, &r->ok)) return 0;
    if (r->ok == 0) return xdr_errinfo(xdrs, &r->err);
    if (r->ok == 1) return xdr_attrlist_p(xdrs, &r->attrs);
    return xdrs->x_op == XDR_FREE;
}

// The save stream follows the status on the reply's stream: the caller reads it.
bool_t xdr_retrieve_results(XDR *xdrs, retrieve_results *r)
{
    switch (xdrs->x_op) {
    case XDR_DECODE:
        if (!xdr_bxrstat(xdrs, &r->stat)) return 0;
        r->xdrs = xdrs;
        return 1;
    case XDR_FREE:
        r->xdrs = nullptr;
        return xdr_bxrstat(xdrs, &r->stat);
    default:
        return 0;
    }
}

bool_t xdr_req_result_t(XDR *xdrs, req_result_t *r)
{
    if (!__krzm_xdr_bool(xdrs, &r->ok)) return 0;
    if (r->ok == 0) return xdr_errinfo(xdrs, &r->err);
    if (r->ok == 1) return opt<client_response_t, xdr_client_response_t>(xdrs, &r->resp);
    return xdrs->x_op == XDR_FREE;
}
