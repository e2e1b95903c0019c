// A small loopback stand-in of the media-database daemon on port 0 for the
// client tests whose answers each test writes itself: a server thread whose
// procedures one handler answers, and the thread's connection bound to it.
#pragma once

#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/media/mif.h"
#include "bxr/lib/media/mmdb_clnt.h"
#include "bxr/lib/rap/mmdb_xdrutil.h"
#include "rpc/lib/clnt_tcp.h"
#include "rpc/lib/rpc_state.h"
#include "rpc/lib/svc.h"
#include "rpc/lib/xdr_liblocal.h"
#include "rpc/lib/xdr_untyped.h"
#include "tests/rpc/support/svc_tcp.h"
#include "tests/support/loopback_names.h"

#include <arpa/inet.h>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace mmdbloop
{

const uint32_t PROG = 390617;

// The test's answer to one call (procedure 0 is answered here).
inline std::function<void(struct svc_req *, SVCXPRT *)> &handler()
{
    static std::function<void(struct svc_req *, SVCXPRT *)> h;
    return h;
}

inline void dispatch(struct svc_req *rq, SVCXPRT *xprt)
{
    if (rq->rq_proc == 0) {
        __krzm_svc_sendreply(xprt, __krzm_xdr_void, nullptr);
        return;
    }
    if (handler()) {
        handler()(rq, xprt);
        return;
    }
    __krzm_svcerr_noproc(xprt);
}

// Decodes the arguments of a call into a (zeroed first); false (decode error sent) when they do not decode.
template <class A, bool_t (*F)(XDR *, A *)> bool getargs(SVCXPRT *xprt, A *a)
{
    memset(a, 0, sizeof *a);
    if (xprt->xp_ops->xp_getargs(xprt, mmdbxdr::thunk<A, F>, a)) return true;
    xprt->xp_ops->xp_freeargs(xprt, mmdbxdr::thunk<A, F>, a);
    __krzm_svcerr_decode(xprt);
    return false;
}

template <class A, bool_t (*F)(XDR *, A *)> void freeargs(SVCXPRT *xprt, A *a)
{
    xprt->xp_ops->xp_freeargs(xprt, mmdbxdr::thunk<A, F>, a);
}

template <class R, bool_t (*F)(XDR *, R *)> void reply(SVCXPRT *xprt, R *r)
{
    __krzm_svc_sendreply(xprt, mmdbxdr::thunk<R, F>, r);
}

// A plain-status reply: code 0 is success.
inline void status(SVCXPRT *xprt, int code, const char *text = nullptr)
{
    errinfo r;
    memset(&r, 0, sizeof r);
    r.code = code;
    r.text = const_cast<char *>(text);
    reply<errinfo, xdr_errinfo>(xprt, &r);
}

// The fixture: the stand-in runs for the test and the thread's connection points at it.
struct Fixture : ::testing::Test {
    std::thread thread;
    volatile int stop = 0;
    int port = 0;
    int sock = -1;
    void SetUp() override
    {
        kptest::name_v6_loopback();
        std::promise<void> ready;
        thread = std::thread([this, &ready] {
            SVCXPRT *listener = svctcp_create_listener(0);
            bool ok = listener != nullptr && svc_register_and_auth(listener, PROG, 6, dispatch, 0, 0);
            port = ok ? listener->xp_port : -1;
            ready.set_value();
            if (ok) svctcp_run(&stop, 50);
            __krzm_svc_unregister(PROG, 6);
            svc_release_state(get_rpc_t_varp());
        });
        ready.get_future().wait();
        ASSERT_GT(port, 0);
        struct sockaddr_in sin;
        memset(&sin, 0, sizeof sin);
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sin.sin_port = htons((uint16_t)port);
        mif_t *m = get_mif_t_varp();
        m->clnt = __krzm_clnttcp_create((struct sockaddr *)&sin, PROG, 6, &sock, 0, 0);
        ASSERT_NE(m->clnt, nullptr);
        m->fragment_proc_ok = 1;
    }
    void TearDown() override
    {
        mif_t *m = get_mif_t_varp();
        if (m->clnt != nullptr) CLNT_DESTROY(m->clnt);
        m->clnt = nullptr;
        if (sock >= 0) close(sock);
        stop = 1;
        thread.join();
        handler() = nullptr;
        rpc_lib_t_clean_afteruse();
    }
};

} // namespace mmdbloop
