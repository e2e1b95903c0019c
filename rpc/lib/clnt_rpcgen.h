/*
** The call the client stubs rpcgen writes make (kp_rpcgen CLIENT,
** cmake/rpcgen_clnt.sed): the result cleared, the call, and on failure the
** release of what the reply decoded and the result cleared again.
*/
#pragma once

#include "rpc/lib/clnt.h"
#include "rpc/lib/xdr.h"

#include <cstddef>
#include <string.h>
#include <sys/time.h>

/* The result, or null when the call failed (the cause is the handle's). */
template <class R>
R *xdr_rpcgen_call(CLIENT *clnt, uint32_t proc, xdrproc_t args, void *argp, xdrproc_t reply, R *res,
                   struct timeval wait)
{
    memset(res, 0, sizeof *res);
    if (clnt == nullptr) return nullptr; // no connection: no call, as the hand-written stubs answered
    if (CLNT_CALL(clnt, proc, args, argp, reply, res, wait) != RPC_SUCCESS) {
        __krzm_xdr_free(reply, res);
        memset(res, 0, sizeof *res);
        return nullptr;
    }
    return res;
}

/* A procedure without a result: 1 when the call succeeded. */
inline bool_t xdr_rpcgen_call(CLIENT *clnt, uint32_t proc, xdrproc_t args, void *argp, xdrproc_t reply,
                              std::nullptr_t, struct timeval wait)
{
    return clnt != nullptr && CLNT_CALL(clnt, proc, args, argp, reply, nullptr, wait) == RPC_SUCCESS;
}
