// A client handle without a transport for the tests of the authentication
// and error layers: it answers the control requests those layers make from
// its own fields and records what it was asked.
#pragma once

#include "rpc/lib/clnt.h"

#include <arpa/inet.h>
#include <string.h>

namespace kptest
{

struct fakeclnt {
    CLIENT clnt;                  // first: the handle the layers see
    int mask = AUTH_METHOD_ALL;   // answer to CLGET_AUTH_METHODS
    bool answers_mask = true;     // false: CLGET_AUTH_METHODS is refused, as a UDP client does
    int reply_accepted = 1;       // the reply-accepted flag (CLSET_REPLY_ACCEPTED with null clears it)
    struct sockaddr_storage peer; // answer to CLGET_SERVER_ADDR; family 0: refused
    struct rpc_err last;          // answer to cl_geterr
    XDR *xdrs = nullptr;          // answer to CLGET_XDRS; null: refused
    int *destroyed = nullptr;     // incremented by cl_destroy
    bool owned = false;           // cl_destroy deletes the object

    fakeclnt()
    {
        memset(&peer, 0, sizeof peer);
        memset(&last, 0, sizeof last);
        clnt.cl_auth = nullptr;
        clnt.cl_ops = &ops;
        clnt.cl_private = this;
    }

    void set_peer4(const char *addr, int port)
    {
        auto *sin = (struct sockaddr_in *)&peer;
        memset(&peer, 0, sizeof peer);
        sin->sin_family = AF_INET;
        sin->sin_port = htons((uint16_t)port);
        inet_pton(AF_INET, addr, &sin->sin_addr);
    }

    static fakeclnt *of(CLIENT *c) { return (fakeclnt *)c->cl_private; }

    static enum clnt_stat call(CLIENT *, uint32_t, xdrproc_t, void *, xdrproc_t, void *, struct timeval)
    {
        return RPC_FAILED;
    }
    static void abort_(CLIENT *) {}
    static void geterr(CLIENT *c, struct rpc_err *e) { *e = of(c)->last; }
    static bool_t freeres(CLIENT *, xdrproc_t, void *) { return 1; }
    static void destroy(CLIENT *c)
    {
        fakeclnt *f = of(c);
        if (f->destroyed != nullptr) ++*f->destroyed;
        if (f->owned) delete f;
    }
    static bool_t control(CLIENT *c, int request, void *arg)
    {
        fakeclnt *f = of(c);
        switch (request) {
        case CLGET_AUTH_METHODS:
            if (!f->answers_mask) return 0;
            *(int *)arg = f->mask;
            return 1;
        case CLSET_AUTH_METHODS:
            f->mask = *(int *)arg;
            return 1;
        case CLSET_REPLY_ACCEPTED:
            f->reply_accepted = arg != nullptr;
            return 1;
        case CLGET_REPLY_ACCEPTED:
            *(int *)arg = f->reply_accepted;
            return 1;
        case CLGET_SERVER_ADDR:
            if (f->peer.ss_family == 0) return 0;
            memcpy(arg, &f->peer, sizeof f->peer);
            return 1;
        case CLGET_XDRS:
            if (f->xdrs == nullptr) return 0;
            *(XDR **)arg = f->xdrs;
            return 1;
        default:
            return 0;
        }
    }
    static constexpr struct clnt_ops ops = {call, abort_, geterr, freeres, destroy, control};
};

} // namespace kptest
