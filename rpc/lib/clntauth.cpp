/*
** Client stubs of the local authentication daemon's program: one call each,
** the partly decoded result released on failure.
*/
#include "rpc/lib/clntauth.h"

#include <string.h>

namespace
{

const struct timeval timeout = {CLNTAUTH_TIMEOUT, 0};

template <class A, class R>
R *call(CLIENT *clnt, uint32_t proc, bool_t (*xargs)(XDR *, A *), A *argp, bool_t (*xres)(XDR *, R *), R *res)
{
    memset(res, 0, sizeof *res);
    if (CLNT_CALL(clnt, proc, reinterpret_cast<xdrproc_t>(xargs), argp, reinterpret_cast<xdrproc_t>(xres),
                  res, timeout) != RPC_SUCCESS) {
        __krzm_xdr_free(reinterpret_cast<xdrproc_t>(xres), res);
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
    return call(clnt, AUTHPROC_SSNCHNL, xdr_AUTH_SSNCHNL_args, argp, xdr_ssnchnl_start_reply, res);
}

authgsskrzm_get_userinfo_res *clntauth_get_userinfo_1(AUTH_GET_USERINFO_args *argp, CLIENT *clnt,
                                                      authgsskrzm_get_userinfo_res *res)
{
    return call(clnt, AUTHPROC_GET_USERINFO, xdr_AUTH_GET_USERINFO_args, argp,
                xdr_authgsskrzm_get_userinfo_res, res);
}

ssnchnl_start_reply *clntauth_ssnchnl_longkey_1(AUTH_SSNCHNL_LONGKEY_args *argp, CLIENT *clnt,
                                                ssnchnl_start_reply *res)
{
    return call(clnt, AUTHPROC_SSNCHNL_LONGKEY, xdr_AUTH_SSNCHNL_LONGKEY_args, argp, xdr_ssnchnl_start_reply,
                res);
}

ssnchnl_start_reply *clntauth_ssnchnl_keyv3_1(AUTH_SSNCHNL_KEYV3_args *argp, CLIENT *clnt,
                                              ssnchnl_start_reply *res)
{
    return call(clnt, AUTHPROC_SSNCHNL_KEYV3, xdr_AUTH_SSNCHNL_KEYV3_args, argp, xdr_ssnchnl_start_reply,
                res);
}
