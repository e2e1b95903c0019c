// An in-memory server transport for the tests and fuzz targets of the
// server side: the calls it receives are byte images queued by the test
// (each one record), the replies it sends are kept as byte images, and
// destroying it unregisters it and marks it destroyed (the record itself
// stays the test's). A poll entry of its own (a pipe) lets the poll loop
// serve it.
#pragma once

#include "rpc/lib/svc.h"
#include "rpc/lib/xdr.h"

#include <deque>
#include <stdint.h>
#include <string.h>
#include <unistd.h>
#include <vector>

namespace kptest
{

struct mem_xprt {
    SVCXPRT x;                                 // first: the runtime sees this
    std::deque<std::vector<uint8_t>> calls;    // queued calls, one record each
    std::vector<uint8_t> current;              // the call being served
    XDR in;                                    // decodes current
    bool in_open = false;                      // in is set up
    std::vector<std::vector<uint8_t>> replies; // what was sent
    std::vector<int> controls;                 // control requests received
    int destroyed = 0;                         // destroy calls
    int recv_calls = 0;                        // receive calls
    int stat_calls = 0;                        // status calls
    bool die_after = false;                    // status answers died once the queue is empty
    int fds[2] = {-1, -1};                     // the pipe that stands for the connection

    mem_xprt()
    {
        memset(&x, 0, sizeof x);
        x.xp_ops = &ops;
        x.xp_p1 = this;
        if (pipe(fds) == 0) x.xp_sock = fds[0];
    }
    ~mem_xprt()
    {
        for (int fd : fds)
            if (fd >= 0) close(fd);
        release_auth();
    }
    void release_auth()
    {
        if (x.xp_auth_private != nullptr && x.xp_auth_destroy != nullptr)
            x.xp_auth_destroy(x.xp_auth_private);
        x.xp_auth_private = nullptr;
        x.xp_auth_flavor = 0;
    }
    static mem_xprt *of(SVCXPRT *x) { return static_cast<mem_xprt *>(x->xp_p1); }

    static bool_t recv(SVCXPRT *x, struct rpc_msg *msg, rpc_t *)
    {
        mem_xprt *m = of(x);
        m->recv_calls++;
        if (m->calls.empty()) return 0;
        m->current = m->calls.front();
        m->calls.pop_front();
        __krzm_xdrmem_create(&m->in, m->current.data(), (unsigned int)m->current.size(), XDR_DECODE);
        m->in_open = true;
        return __krzm_xdr_callmsg(&m->in, msg);
    }
    static enum xprt_stat stat(SVCXPRT *x)
    {
        mem_xprt *m = of(x);
        m->stat_calls++;
        if (!m->calls.empty()) return XPRT_MOREREQS;
        return m->die_after ? XPRT_DIED : XPRT_IDLE;
    }
    static bool_t getargs(SVCXPRT *x, xdrproc_t proc, void *args)
    {
        mem_xprt *m = of(x);
        return m->in_open && proc(&m->in, args);
    }
    static bool_t reply(SVCXPRT *x, struct rpc_msg *msg)
    {
        mem_xprt *m = of(x);
        std::vector<uint8_t> buf(70000);
        XDR out;
        __krzm_xdrmem_create(&out, buf.data(), (unsigned int)buf.size(), XDR_ENCODE);
        bool_t ok = __krzm_xdr_replymsg(&out, msg);
        buf.resize(xdr_getpos(&out));
        m->replies.push_back(buf);
        return ok;
    }
    static bool_t freeargs(SVCXPRT *, xdrproc_t proc, void *args)
    {
        __krzm_xdr_free(proc, args);
        return 1;
    }
    static bool_t control(SVCXPRT *x, int request, void *)
    {
        of(x)->controls.push_back(request);
        return 1;
    }
    static void destroy(SVCXPRT *x, rpc_t *t)
    {
        mem_xprt *m = of(x);
        m->destroyed++;
        m->release_auth();
        xprt_unregister_varp(x, t != nullptr ? t : get_rpc_t_varp());
    }
    static constexpr struct xp_ops ops = {recv, stat, getargs, reply, freeargs, control, destroy};
};

} // namespace kptest
