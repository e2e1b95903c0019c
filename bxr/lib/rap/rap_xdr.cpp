/*
** The lists and replies of the resource-administration protocol (the other
** records' filters are generated from rap_records.x), and its client stubs.
** Lists are walked iteratively; every count and length is checked by the runtime
** against what a memory stream holds before anything is allocated.
*/
#include "bxr/lib/rap/rap_xdr.h"

#include "bxr/lib/media/mmdb_xdrutil.h"
#include "rpc/lib/xdr_liblocal.h"
#include "rpc/lib/xdr_untyped.h"

#include <string.h>

// One node of each list, written by rpcgen from rap_records.x.
bool_t xdr_residlist_node(XDR *xdrs, residlist *node);
bool_t xdr_reslist_node(XDR *xdrs, reslist *node);
bool_t xdr_krzmauth_parms_node(XDR *xdrs, krzmauth_parms *node);

namespace
{

using mmdbxdr::chain;
using mmdbxdr::opt;
using mmdbxdr::thunk;

bool_t u32(XDR *x, uint32_t *p)
{
    return __krzm_xdr_uint32_t(x, p);
}
bool_t i32(XDR *x, int32_t *p)
{
    return __krzm_xdr_int32_t(x, p);
}
// The status word; an unknown status fails, as does status 1 where with1 is 0 and 3 where with3 is 0.
bool_t status(XDR *x, enum_t *s, bool with1, bool with3)
{
    if (!xdr_rap_status(x, s)) return 0;
    return *s == RAP_OK || *s == RAP_FAILED || (with1 && *s == RAP_OK_MSG) || (with3 && *s == RAP_MOVED);
}

// The error of statuses 1 and 2.
bool_t err_arm(XDR *x, enum_t s, errinfo *e)
{
    return s == RAP_OK || s == RAP_MOVED ? 1 : xdr_errinfo(x, e);
}

const struct timeval timeout = {RAP_CALL_TIMEOUT, 0};

template <class A, bool_t (*AF)(XDR *, A *), class R, bool_t (*RF)(XDR *, R *)>
R *call(CLIENT *clnt, uint32_t proc, A *a, R *res)
{
    memset(res, 0, sizeof *res);
    xdrproc_t args = thunk<A, AF>, reply = thunk<R, RF>;
    if (CLNT_CALL(clnt, proc, args, a, reply, res, timeout) != RPC_SUCCESS) {
        __krzm_xdr_free(reply, res);
        memset(res, 0, sizeof *res);
        return nullptr;
    }
    return res;
}

template <class R, bool_t (*RF)(XDR *, R *)> R *call0(CLIENT *clnt, uint32_t proc, R *res)
{
    memset(res, 0, sizeof *res);
    xdrproc_t reply = thunk<R, RF>;
    if (CLNT_CALL(clnt, proc, __krzm_xdr_void, nullptr, reply, res, timeout) != RPC_SUCCESS) {
        __krzm_xdr_free(reply, res);
        memset(res, 0, sizeof *res);
        return nullptr;
    }
    return res;
}

bool_t svc_fields(XDR *x, krzmsvc_parms *p)
{
    return __krzm_xdr_wrapstring(x, &p->ksp_host) && u32(x, &p->ksp_prog) && u32(x, &p->ksp_vers) &&
           __krzm_xdr_wrapstring(x, &p->ksp_service);
}

bool_t parms_reply(XDR *x, krzmparms_reply *r, bool old)
{
    if (!status(x, &r->status, true, true) || !err_arm(x, r->status, &r->err)) return 0;
    if (r->status == RAP_OK || r->status == RAP_OK_MSG) return xdr_krzmauth_parms(x, &r->parms);
    if (r->status == RAP_MOVED)
        return old ? xdr_krzmsvc_parms_old(x, &r->moved) : xdr_krzmsvc_parms(x, &r->moved);
    return 1;
}

bool_t auth_reply(XDR *x, krzmauth_reply *r, bool old)
{
    if (!status(x, &r->status, true, true) || !err_arm(x, r->status, &r->err)) return 0;
    if (r->status == RAP_OK || r->status == RAP_OK_MSG)
        return opt<krzmauth_ocred, xdr_krzmauth_ocred>(x, &r->cred) &&
               (old ? opt<krzmsvc_parms, xdr_krzmsvc_parms_old>(x, &r->svc)
                    : opt<krzmsvc_parms, xdr_krzmsvc_parms>(x, &r->svc));
    if (r->status == RAP_MOVED)
        return old ? xdr_krzmsvc_parms_old(x, &r->moved) : xdr_krzmsvc_parms(x, &r->moved);
    return 1;
}

} // namespace

bool_t xdr_residlist(XDR *xdrs, residlist *first)
{
    return chain(xdrs, first, xdr_residlist_node);
}

bool_t xdr_reslist(XDR *xdrs, reslist *first)
{
    return chain(xdrs, first, xdr_reslist_node);
}

bool_t xdr_krzmauth_parms(XDR *xdrs, krzmauth_parms *first)
{
    return chain(xdrs, first, xdr_krzmauth_parms_node);
}

bool_t xdr_krzmauth_ocred(XDR *xdrs, krzmauth_ocred *c)
{
    return __krzm_xdr_bytes(xdrs, &c->val, &c->len, XDR_MAX_COUNTED);
}

bool_t xdr_krzmsvc_parms_old(XDR *xdrs, krzmsvc_parms *p)
{
    return svc_fields(xdrs, p);
}

bool_t xdr_getids_reply(XDR *xdrs, getids_reply *r)
{
    if (!status(xdrs, &r->status, true, false) || !err_arm(xdrs, r->status, &r->err)) return 0;
    if (r->status == RAP_FAILED) return 1;
    return i32(xdrs, &r->time) && opt<residlist, xdr_residlist>(xdrs, &r->ids);
}

bool_t xdr_retrieve_reply(XDR *xdrs, retrieve_reply *r)
{
    if (!status(xdrs, &r->status, true, false) || !err_arm(xdrs, r->status, &r->err)) return 0;
    return r->status == RAP_FAILED ? 1 : opt<reslist, xdr_reslist>(xdrs, &r->list);
}

bool_t xdr_update_reply(XDR *xdrs, update_reply *r)
{
    if (!status(xdrs, &r->status, true, false) || !err_arm(xdrs, r->status, &r->err)) return 0;
    return r->status == RAP_FAILED ? 1 : xdr_resid(xdrs, &r->id);
}

bool_t xdr_create_reply(XDR *xdrs, create_reply *r)
{
    if (!status(xdrs, &r->status, true, false) || !err_arm(xdrs, r->status, &r->err)) return 0;
    return r->status == RAP_FAILED ? 1 : xdr_resource(xdrs, &r->res);
}

bool_t xdr_delete_reply(XDR *xdrs, delete_reply *r)
{
    if (!status(xdrs, &r->status, true, false)) return 0;
    return r->status == RAP_OK ? 1 : xdr_errinfo(xdrs, &r->err);
}

bool_t xdr_append_reply(XDR *xdrs, append_reply *r)
{
    if (!status(xdrs, &r->status, false, false)) return 0;
    return r->status == RAP_OK ? xdr_resid(xdrs, &r->id) : xdr_errinfo(xdrs, &r->err);
}

bool_t xdr_krzmparms_reply(XDR *xdrs, krzmparms_reply *r)
{
    return parms_reply(xdrs, r, false);
}
bool_t xdr_krzmparms_reply_old(XDR *xdrs, krzmparms_reply *r)
{
    return parms_reply(xdrs, r, true);
}
bool_t xdr_krzmauth_reply(XDR *xdrs, krzmauth_reply *r)
{
    return auth_reply(xdrs, r, false);
}
bool_t xdr_krzmauth_reply_old(XDR *xdrs, krzmauth_reply *r)
{
    return auth_reply(xdrs, r, true);
}

bool_t xdr_krzmnonce_reply(XDR *xdrs, krzmnonce_reply *r)
{
    if (!status(xdrs, &r->status, true, false) || !err_arm(xdrs, r->status, &r->err)) return 0;
    return r->status == RAP_FAILED ? 1 : __krzm_xdr_opaque(xdrs, r->nonce, RAP_NONCE_LEN);
}

getids_reply *clntrapproc_getids_3(RAPPROC_GETIDS_args *a, CLIENT *clnt, getids_reply *res)
{
    return call<RAPPROC_GETIDS_args, xdr_RAPPROC_GETIDS_args, getids_reply, xdr_getids_reply>(
        clnt, RAPPROC_GETIDS, a, res);
}
retrieve_reply *clntrapproc_retrieve_3(RAPPROC_RETRIEVE_args *a, CLIENT *clnt, retrieve_reply *res)
{
    return call<RAPPROC_RETRIEVE_args, xdr_RAPPROC_RETRIEVE_args, retrieve_reply, xdr_retrieve_reply>(
        clnt, RAPPROC_RETRIEVE, a, res);
}
update_reply *clntrapproc_update_3(RAPPROC_UPDATE_args *a, CLIENT *clnt, update_reply *res)
{
    return call<RAPPROC_RES_args, xdr_RAPPROC_UPDATE_args, update_reply, xdr_update_reply>(
        clnt, RAPPROC_UPDATE, a, res);
}
create_reply *clntrapproc_create_3(RAPPROC_CREATE_args *a, CLIENT *clnt, create_reply *res)
{
    return call<RAPPROC_RES_args, xdr_RAPPROC_CREATE_args, create_reply, xdr_create_reply>(
        clnt, RAPPROC_CREATE, a, res);
}
delete_reply *clntrapproc_delete_3(RAPPROC_DELETE_args *a, CLIENT *clnt, delete_reply *res)
{
    return call<RAPPROC_RES_args, xdr_RAPPROC_DELETE_args, delete_reply, xdr_delete_reply>(
        clnt, RAPPROC_DELETE, a, res);
}
append_reply *clntrapproc_append_3(RAPPROC_APPEND_args *a, CLIENT *clnt, append_reply *res)
{
    return call<RAPPROC_RES_args, xdr_RAPPROC_APPEND_args, append_reply, xdr_append_reply>(
        clnt, RAPPROC_APPEND, a, res);
}
krzmauth_reply *clntkrzm_auth_old_3(KRZM_AUTH_OLD_args *a, CLIENT *clnt, krzmauth_reply *res)
{
    return call<KRZM_AUTH_args, xdr_KRZM_AUTH_OLD_args, krzmauth_reply, xdr_krzmauth_reply_old>(
        clnt, KRZM_AUTH_OLD, a, res);
}
krzmauth_reply *clntkrzm_reauth_old_3(KRZM_REAUTH_OLD_args *a, CLIENT *clnt, krzmauth_reply *res)
{
    return call<KRZM_REAUTH_args, xdr_KRZM_REAUTH_OLD_args, krzmauth_reply, xdr_krzmauth_reply_old>(
        clnt, KRZM_REAUTH_OLD, a, res);
}
krzmparms_reply *clntkrzm_parms_old_3(KRZM_PARMS_OLD_args *a, CLIENT *clnt, krzmparms_reply *res)
{
    return call<KRZM_AUTH_args, xdr_KRZM_PARMS_OLD_args, krzmparms_reply, xdr_krzmparms_reply_old>(
        clnt, KRZM_PARMS_OLD, a, res);
}
krzmnonce_reply *clntkrzm_getnonce_3(CLIENT *clnt, krzmnonce_reply *res)
{
    return call0<krzmnonce_reply, xdr_krzmnonce_reply>(clnt, KRZM_GETNONCE, res);
}
krzmauth_reply *clntkrzm_auth_3(KRZM_AUTH_args *a, CLIENT *clnt, krzmauth_reply *res)
{
    return call<KRZM_AUTH_args, xdr_KRZM_AUTH_args, krzmauth_reply, xdr_krzmauth_reply>(clnt, KRZM_AUTH, a,
                                                                                        res);
}
krzmauth_reply *clntkrzm_reauth_3(KRZM_REAUTH_args *a, CLIENT *clnt, krzmauth_reply *res)
{
    return call<KRZM_REAUTH_args, xdr_KRZM_REAUTH_args, krzmauth_reply, xdr_krzmauth_reply>(clnt, KRZM_REAUTH,
                                                                                            a, res);
}
krzmparms_reply *clntkrzm_parms_3(KRZM_PARMS_args *a, CLIENT *clnt, krzmparms_reply *res)
{
    return call<KRZM_AUTH_args, xdr_KRZM_PARMS_args, krzmparms_reply, xdr_krzmparms_reply>(clnt, KRZM_PARMS,
                                                                                           a, res);
}

bool_t *clntshould_encrypt_3(CLIENT *clnt, bool_t *res)
{
    *res = 0;
    if (CLNT_CALL(clnt, KRZM_SHOULD_ENCRYPT, __krzm_xdr_void, nullptr, (xdr_untyped<bool_t, __krzm_xdr_bool>),
                  res, timeout) != RPC_SUCCESS)
        return nullptr;
    return res;
}
