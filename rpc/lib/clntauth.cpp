/*
** Client stubs of the local authentication daemon's program: one call each,
** the partly decoded result released on failure.
*/
#include "rpc/lib/clntauth.h"

#include <string.h>

namespace
{

// Sends each authentication request as one blocking call with a fixed wait, shared by the ping and
// the typed stubs. A typed stub only picks the XDR routines and the procedure number; the call
// template clears the result, sends the request and cleans up after a failure. The caller owns the
// handle, the arguments and the result storage throughout.
const struct timeval timeout = {CLNTAUTH_TIMEOUT, 0};

// An XDR routine of a record, typed as the transport calls it.
template <class T, bool_t (*P)(XDR *, T *)> bool_t proc_of(XDR *xdrs, void *objp)
{
    return P(xdrs, static_cast<T *>(objp));
}

// The XDR routines are template arguments, so a routine that does not match its record type fails
// to compile instead of corrupting memory at run time.
template <class A, bool_t (*XA)(XDR *, A *), class R, bool_t (*XR)(XDR *, R *)>
R *call(CLIENT *clnt, uint32_t proc, A *argp, R *res)
{
    xdrproc_t xargs = proc_of<A, XA>, xres = proc_of<R, XR>;
    // The decoder allocates where it finds null pointers, and the release below skips them, so
    // stale bytes in res would be written through or freed.
    memset(res, 0, sizeof *res);
    if (CLNT_CALL(clnt, proc, xargs, argp, xres, res, timeout) != RPC_SUCCESS) {
        // A reply can fail after some of its fields were allocated.
        __krzm_xdr_free(xres, res);
        return nullptr;
    }
    return res;
}

} // namespace

int clntauth_ping_1(CLIENT *clnt)
{
    return CLNT_CALL(clnt, AUTHPROC_PING, __krzm_xdr_void, nullptr, __krzm_xdr_void, nullptr, timeout) ==
           RPC_SUCCESS;
}

ssnchnl_start_reply *clntauth_ssnchnl_1(AUTH_SSNCHNL_args *argp, CLIENT *clnt, ssnchnl_start_reply *res)
{
    return call<AUTH_SSNCHNL_args, xdr_AUTH_SSNCHNL_args, ssnchnl_start_reply, xdr_ssnchnl_start_reply>(
        clnt, AUTHPROC_SSNCHNL, argp, res);
}

authgsskrzm_get_userinfo_res *clntauth_get_userinfo_1(AUTH_GET_USERINFO_args *argp, CLIENT *clnt,
                                                      authgsskrzm_get_userinfo_res *res)
{
    return call<AUTH_GET_USERINFO_args, xdr_AUTH_GET_USERINFO_args, authgsskrzm_get_userinfo_res,
                xdr_authgsskrzm_get_userinfo_res>(clnt, AUTHPROC_GET_USERINFO, argp, res);
}

ssnchnl_start_reply *clntauth_ssnchnl_longkey_1(AUTH_SSNCHNL_LONGKEY_args *argp, CLIENT *clnt,
                                                ssnchnl_start_reply *res)
{
    return call<AUTH_SSNCHNL_LONGKEY_args, xdr_AUTH_SSNCHNL_LONGKEY_args, ssnchnl_start_reply,
                xdr_ssnchnl_start_reply>(clnt, AUTHPROC_SSNCHNL_LONGKEY, argp, res);
}

ssnchnl_start_reply *clntauth_ssnchnl_keyv3_1(AUTH_SSNCHNL_KEYV3_args *argp, CLIENT *clnt,
                                              ssnchnl_start_reply *res)
{
    return call<AUTH_SSNCHNL_KEYV3_args, xdr_AUTH_SSNCHNL_KEYV3_args, ssnchnl_start_reply,
                xdr_ssnchnl_start_reply>(clnt, AUTHPROC_SSNCHNL_KEYV3, argp, res);
}
