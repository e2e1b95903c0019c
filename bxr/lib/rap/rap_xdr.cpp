/*
** The lists and replies of the resource-administration protocol over the
** routines generated from rap_records.x, and its client stubs.
** Lists are walked iteratively; every count and length is checked by the runtime
** against what a memory stream holds before anything is allocated.
*/
#include "bxr/lib/rap/rap_xdr.h"

#include "bxr/lib/rap/mmdb_xdrutil.h"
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

// The status word; an unknown status fails, as does status 1 where with1 is 0 and 3 where with3 is 0.
bool_t status(XDR *x, enum_t *s, bool with1, bool with3)
{
    if (!xdr_rap_status(x, s)) return 0;
    return *s == RAP_OK || (*s == RAP_OK_MSG && with1) || *s == RAP_FAILED || (*s == RAP_MOVED && with3);
}

// A reply: its status, the error of statuses 1 and 2, then the arm of statuses 0 and 1 through ok.
template <class R, class Ok> bool_t reply_of(XDR *x, R *r, bool with1, bool with3, Ok ok)
{
    if (!status(x, &r->status, with1, with3)) return 0;
    if ((r->status == RAP_OK_MSG || r->status == RAP_FAILED) && !xdr_errinfo(x, &r->err)) return 0;
    return r->status == RAP_OK || r->status == RAP_OK_MSG ? ok() : 1;
}

const struct timeval timeout = {RAP_CALL_TIMEOUT, 0};

// A call of proc with a's routine AF and the reply's RF.
template <auto AF, auto RF, class A, class R> R *call(CLIENT *clnt, uint32_t proc, A *a, R *res)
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

// Where the daemon moved to, on status 3.
bool_t moved(XDR *x, rap_reply_head *r, krzmsvc_parms *to, bool old)
{
    if (r->status != RAP_MOVED) return 1;
    return old ? xdr_krzmsvc_parms_old(x, to) : xdr_krzmsvc_parms(x, to);
}

bool_t parms_reply(XDR *x, krzmparms_reply *r, bool old)
{
    return reply_of(x, r, true, true, [&] { return xdr_krzmparms_ok(x, r); }) && moved(x, r, &r->moved, old);
}

bool_t auth_reply(XDR *x, krzmauth_reply *r, bool old)
{
    auto ok = [&] {
        return old ? opt<krzmauth_ocred, xdr_krzmauth_ocred>(x, &r->cred) &&
                         opt<krzmsvc_parms, xdr_krzmsvc_parms_old>(x, &r->svc)
                   : xdr_krzmauth_ok(x, r);
    };
    return reply_of(x, r, true, true, ok) && moved(x, r, &r->moved, old);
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

// The old form sends no attributes.
bool_t xdr_krzmsvc_parms_old(XDR *xdrs, krzmsvc_parms *p)
{
    return __krzm_xdr_wrapstring(xdrs, &p->ksp_host) && __krzm_xdr_u_int(xdrs, &p->ksp_prog) &&
           __krzm_xdr_u_int(xdrs, &p->ksp_vers) && __krzm_xdr_wrapstring(xdrs, &p->ksp_service);
}

bool_t xdr_getids_reply(XDR *xdrs, getids_reply *r)
{
    return reply_of(xdrs, r, true, false, [&] { return xdr_getids_ok(xdrs, r); });
}

bool_t xdr_retrieve_reply(XDR *xdrs, retrieve_reply *r)
{
    return reply_of(xdrs, r, true, false, [&] { return xdr_retrieve_ok(xdrs, r); });
}

bool_t xdr_update_reply(XDR *xdrs, update_reply *r)
{
    return reply_of(xdrs, r, true, false, [&] { return xdr_update_ok(xdrs, r); });
}

bool_t xdr_create_reply(XDR *xdrs, create_reply *r)
{
    return reply_of(xdrs, r, true, false, [&] { return xdr_create_ok(xdrs, r); });
}

bool_t xdr_delete_reply(XDR *xdrs, delete_reply *r)
{
    return reply_of(xdrs, r, true, false, [] { return (bool_t)1; });
}

bool_t xdr_append_reply(XDR *xdrs, append_reply *r)
{
    return reply_of(xdrs, r, false, false, [&] { return xdr_update_ok(xdrs, r); });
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
    return reply_of(xdrs, r, true, false, [&] { return xdr_krzmnonce_ok(xdrs, r); });
}

// The stub of proc: R *name(A *a, CLIENT *clnt, R *res).
#define RAP_STUB(R, name, A, proc, AF, RF)                                                                   \
    R *name(A *a, CLIENT *clnt, R *res)                                                                      \
    {                                                                                                        \
        return call<AF, RF>(clnt, proc, a, res);                                                             \
    }

// clang-format off
RAP_STUB(getids_reply, clntrapproc_getids_3, RAPPROC_GETIDS_args, RAPPROC_GETIDS, xdr_RAPPROC_GETIDS_args, xdr_getids_reply)
RAP_STUB(retrieve_reply, clntrapproc_retrieve_3, RAPPROC_RETRIEVE_args, RAPPROC_RETRIEVE, xdr_RAPPROC_RETRIEVE_args, xdr_retrieve_reply)
RAP_STUB(update_reply, clntrapproc_update_3, RAPPROC_UPDATE_args, RAPPROC_UPDATE, xdr_RAPPROC_UPDATE_args, xdr_update_reply)
RAP_STUB(create_reply, clntrapproc_create_3, RAPPROC_CREATE_args, RAPPROC_CREATE, xdr_RAPPROC_CREATE_args, xdr_create_reply)
RAP_STUB(delete_reply, clntrapproc_delete_3, RAPPROC_DELETE_args, RAPPROC_DELETE, xdr_RAPPROC_DELETE_args, xdr_delete_reply)
RAP_STUB(append_reply, clntrapproc_append_3, RAPPROC_APPEND_args, RAPPROC_APPEND, xdr_RAPPROC_APPEND_args, xdr_append_reply)
RAP_STUB(krzmauth_reply, clntkrzm_auth_old_3, KRZM_AUTH_OLD_args, KRZM_AUTH_OLD, xdr_KRZM_AUTH_OLD_args, xdr_krzmauth_reply_old)
RAP_STUB(krzmauth_reply, clntkrzm_reauth_old_3, KRZM_REAUTH_OLD_args, KRZM_REAUTH_OLD, xdr_KRZM_REAUTH_OLD_args, xdr_krzmauth_reply_old)
RAP_STUB(krzmparms_reply, clntkrzm_parms_old_3, KRZM_PARMS_OLD_args, KRZM_PARMS_OLD, xdr_KRZM_PARMS_OLD_args, xdr_krzmparms_reply_old)
RAP_STUB(krzmauth_reply, clntkrzm_auth_3, KRZM_AUTH_args, KRZM_AUTH, xdr_KRZM_AUTH_args, xdr_krzmauth_reply)
RAP_STUB(krzmauth_reply, clntkrzm_reauth_3, KRZM_REAUTH_args, KRZM_REAUTH, xdr_KRZM_REAUTH_args, xdr_krzmauth_reply)
RAP_STUB(krzmparms_reply, clntkrzm_parms_3, KRZM_PARMS_args, KRZM_PARMS, xdr_KRZM_PARMS_args, xdr_krzmparms_reply)
// clang-format on

krzmnonce_reply *clntkrzm_getnonce_3(CLIENT *clnt, krzmnonce_reply *res)
{
    return call0<krzmnonce_reply, xdr_krzmnonce_reply>(clnt, KRZM_GETNONCE, res);
}

bool_t *clntshould_encrypt_3(CLIENT *clnt, bool_t *res)
{
    *res = 0;
    if (CLNT_CALL(clnt, KRZM_SHOULD_ENCRYPT, __krzm_xdr_void, nullptr, (xdr_untyped<bool_t, __krzm_xdr_bool>),
                  res, timeout) != RPC_SUCCESS)
        return nullptr;
    return res;
}
