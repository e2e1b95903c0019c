// A client handle without a transport that reports its own destruction, for
// the tests of the blocks that own handles: each destroy adds one to a
// counter and, when given a descriptor, writes one byte there (so that a
// forked child's clean-up at exit is seen by the parent). Its AUTH_SYS
// authentication is real, so a handle destroyed without it shows as a leak.
#pragma once

#include "rpc/lib/auth.h"
#include "rpc/lib/clnt.h"

#include <unistd.h>

namespace kptest
{

struct trackedclnt {
    CLIENT clnt;  // first: the handle the blocks hold
    int *counter; // incremented by destroy, or null
    int fd;       // gets one byte per destroy, or -1
    char tag;     // the byte written

    static trackedclnt *of(CLIENT *c) { return (trackedclnt *)c->cl_private; }
    static enum clnt_stat call(CLIENT *, uint32_t, xdrproc_t, void *, xdrproc_t, void *, struct timeval)
    {
        return RPC_FAILED;
    }
    static void abort_(CLIENT *) {}
    static void geterr(CLIENT *, struct rpc_err *e) { e->re_status = RPC_FAILED; }
    static bool_t freeres(CLIENT *, xdrproc_t, void *) { return 1; }
    static void destroy(CLIENT *c)
    {
        trackedclnt *t = of(c);
        if (t->counter != nullptr) ++*t->counter;
        if (t->fd >= 0 && write(t->fd, &t->tag, 1) != 1) _exit(99);
        delete t;
    }
    static bool_t control(CLIENT *, int, void *) { return 0; }
    static constexpr struct clnt_ops ops = {call, abort_, geterr, freeres, destroy, control};
};

// A new handle (destroyed through its operations, which free it) with an AUTH_SYS authentication.
inline CLIENT *tracked_clnt(int *counter, int fd = -1, char tag = 'x')
{
    trackedclnt *t = new trackedclnt;
    t->clnt.cl_auth = __krzm_authsys_create("testhost", 1000, 1000, 0, nullptr);
    t->clnt.cl_ops = &trackedclnt::ops;
    t->clnt.cl_private = t;
    t->counter = counter;
    t->fd = fd;
    t->tag = tag;
    return &t->clnt;
}

} // namespace kptest
