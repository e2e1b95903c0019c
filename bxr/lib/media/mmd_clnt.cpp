/*
** The one-way and batched sends of the media-daemon protocol; its client
** stubs are generated from mmd_stubs.x.
*/
#include "bxr/lib/media/mmd_clnt.h"

namespace
{

const struct timeval zero = {0, 0};

xdrproc_t or_void(xdrproc_t f)
{
    return f != nullptr ? f : __krzm_xdr_void;
}

} // namespace

enum clnt_stat mm_send_oneway(CLIENT *clnt, uint32_t proc, xdrproc_t xargs, void *argp)
{
    enum clnt_stat st = CLNT_CALL(clnt, proc, or_void(xargs), argp, __krzm_xdr_void, nullptr, zero);
    return st == RPC_TIMEDOUT ? RPC_SUCCESS : st;
}

enum clnt_stat mm_send_batched(CLIENT *clnt, uint32_t proc, xdrproc_t xargs, void *argp)
{
    return CLNT_CALL(clnt, proc, or_void(xargs), argp, nullptr, nullptr, zero);
}
