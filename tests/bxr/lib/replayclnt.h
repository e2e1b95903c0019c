// A client connection without a server, for the tests and fuzz targets of
// the code above the media-database and backup-server clients: each call is
// answered with the next of a list of encoded replies, decoded by the call's
// own result routine as the transport would. When the replies run out or one
// does not decode, the call fails with "procedure unavailable", which the
// clients report without a reconnect or a retry. The connection slot it is
// given (by default the thread's media-database connection) points at it for
// the object's lifetime.
#pragma once

#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/media/mif.h"
#include "rpc/lib/clnt.h"
#include "rpc/lib/xdr.h"

#include <string.h>
#include <string>
#include <vector>

namespace kptest
{

struct replayclnt {
    CLIENT clnt;                      // first: the handle the client sees
    std::vector<std::string> replies; // the encoded results, in call order
    size_t next = 0;                  // the reply of the next call
    std::vector<uint32_t> procs;      // the procedure of each call made
    struct rpc_err last;              // the last call's error

    CLIENT **slot;                    // the connection pointed at this one

    explicit replayclnt(std::vector<std::string> r, CLIENT **in = &get_mif_t_varp()->clnt)
        : replies(std::move(r)), slot(in)
    {
        memset(&last, 0, sizeof last);
        clnt.cl_auth = nullptr;
        clnt.cl_ops = &ops;
        clnt.cl_private = this;
        *slot = &clnt;
    }
    ~replayclnt()
    {
        if (*slot == &clnt) *slot = nullptr;
    }
    replayclnt(const replayclnt &) = delete;
    replayclnt &operator=(const replayclnt &) = delete;

    static replayclnt *of(CLIENT *c) { return (replayclnt *)c->cl_private; }
    static enum clnt_stat call(CLIENT *c, uint32_t proc, xdrproc_t, void *, xdrproc_t xres, void *res,
                               struct timeval)
    {
        replayclnt *f = of(c);
        f->procs.push_back(proc);
        f->last.re_status = RPC_PROCUNAVAIL;
        if (f->next >= f->replies.size()) return RPC_PROCUNAVAIL;
        std::string &r = f->replies[f->next++];
        XDR x;
        __krzm_xdrmem_create(&x, r.data(), (unsigned)r.size(), XDR_DECODE);
        bool ok = xres == nullptr || xres(&x, res);
        if (!ok) {
            // What the decoding allocated before it failed.
            x.x_op = XDR_FREE;
            (void)xres(&x, res);
        }
        xdr_destroy(&x);
        if (!ok) return RPC_PROCUNAVAIL;
        f->last.re_status = RPC_SUCCESS;
        return RPC_SUCCESS;
    }
    static void abort_(CLIENT *) {}
    static void geterr(CLIENT *c, struct rpc_err *e) { *e = of(c)->last; }
    static bool_t freeres(CLIENT *, xdrproc_t xres, void *res)
    {
        XDR x;
        x.x_op = XDR_FREE;
        return xres(&x, res);
    }
    static void destroy(CLIENT *) {}
    static bool_t control(CLIENT *, int, void *) { return 0; }
    static constexpr struct clnt_ops ops = {call, abort_, geterr, freeres, destroy, control};
};

} // namespace kptest
