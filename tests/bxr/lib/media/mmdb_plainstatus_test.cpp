// The plain-status operations of the media-database client against a
// loopback stand-in on port 0: a reply of code 0 is success, an error reply
// is handed back, a procedure the server lacks (RPC number 10) is returned
// at once with the connection kept; over the appliance pseudo-client they
// succeed without effect.
#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/media/mif.h"
#include "bxr/lib/media/mmdb_clnt.h"
#include "bxr/lib/media/mmdb_conn.h"
#include "bxr/lib/rap/mmdb_xdrutil.h"
#include "rpc/lib/clnt_tcp.h"
#include "rpc/lib/rpc_state.h"
#include "rpc/lib/svc.h"
#include "rpc/lib/xdr_liblocal.h"
#include "rpc/lib/xdr_untyped.h"
#include "tests/rpc/support/svc_tcp.h"
#include "tests/support/loopback_names.h"

#include <arpa/inet.h>
#include <future>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <string.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace
{

const uint32_t PROG = 390505;
int Hints; // hint calls the stand-in answered

// Hint: "fail" in the attributes gives an error reply, else code 0; no res_sync procedure.
void dispatch(struct svc_req *rq, SVCXPRT *xprt)
{
    if (rq->rq_proc == 0) {
        __krzm_svc_sendreply(xprt, __krzm_xdr_void, nullptr);
        return;
    }
    if (rq->rq_proc != MMDB_HINT_PROC) {
        __krzm_svcerr_noproc(xprt);
        return;
    }
    MMDB_HINT_args a;
    memset(&a, 0, sizeof a);
    xdrproc_t f = mmdbxdr::thunk<MMDB_HINT_args, xdr_MMDB_HINT_args>;
    if (!xprt->xp_ops->xp_getargs(xprt, f, &a)) {
        xprt->xp_ops->xp_freeargs(xprt, f, &a);
        __krzm_svcerr_decode(xprt);
        return;
    }
    Hints++;
    errinfo r;
    memset(&r, 0, sizeof r);
    if (attrlist_getvalue(a.attrs, "fail") != nullptr) {
        r.code = 83001;
        r.text = const_cast<char *>("hint refused");
    }
    __krzm_svc_sendreply(xprt, mmdbxdr::thunk<errinfo, xdr_errinfo>, &r);
    xprt->xp_ops->xp_freeargs(xprt, f, &a);
}

struct PlainStatus : ::testing::Test {
    std::thread thread;
    volatile int stop = 0;
    int port = 0;
    int sock = -1;
    void SetUp() override
    {
        kptest::name_v6_loopback();
        Hints = 0;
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
        get_mif_t_varp()->clnt = __krzm_clnttcp_create((struct sockaddr *)&sin, PROG, 6, &sock, 0, 0);
        ASSERT_NE(get_mif_t_varp()->clnt, nullptr);
    }
    void TearDown() override
    {
        mif_t *m = get_mif_t_varp();
        if (m->clnt != nullptr) CLNT_DESTROY(m->clnt);
        m->clnt = nullptr;
        if (sock >= 0) close(sock);
        stop = 1;
        thread.join();
        rpc_lib_t_clean_afteruse();
    }
};

TEST_F(PlainStatus, RepliesErrorsAndAMissingProcedure)
{
    mif_t *m = get_mif_t_varp();
    CLIENT *c = m->clnt;
    attrlist a = nullptr;
    attrlist_set(&a, "hint", "x");
    EXPECT_EQ(mmdb_hint(a), nullptr);
    attrlist_set(&a, "fail", "1");
    errinfo *e = mmdb_hint(a);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->code, 83001);
    EXPECT_STREQ(e->text, "hint refused");
    err_free(e);
    attrlist_free(a);
    EXPECT_EQ(Hints, 2) << "one call each";

    resource r;
    memset(&r, 0, sizeof r);
    e = mmdb_res_sync(r, 1);
    ASSERT_NE(e, nullptr) << "a missing procedure is not success";
    EXPECT_EQ(e->code % 1000, 10);
    EXPECT_GE(e->code, 20000);
    EXPECT_LE(e->code, 29999);
    err_free(e);
    EXPECT_EQ(m->clnt, c) << "no reconnect for numbers 9 and 10";
    EXPECT_EQ(m->reconnected, 0);
}

} // namespace

namespace
{

TEST_F(PlainStatus, ALostConnectionIsDroppedAndTriedAgainOnce)
{
    mif_t *m = get_mif_t_varp();
    m->server = strdup("mmdb-standin.test");
    mmdb_control(1); // the new attempt fails at once: no credential service here
    // Agents ignore the signal a write to a closed peer raises.
    void (*old)(int) = signal(SIGPIPE, SIG_IGN);
    ASSERT_EQ(shutdown(sock, SHUT_RDWR), 0);
    errinfo *e = mmdb_hint(nullptr);
    EXPECT_NE(e, nullptr) << "a lost connection is never success";
    err_free(e);
    EXPECT_EQ(m->clnt, nullptr) << "the broken connection was dropped";
    EXPECT_STREQ(m->server, "mmdb-standin.test") << "and the server kept for the reconnect";
    EXPECT_EQ(m->reconnected, 0);
    EXPECT_EQ(Hints, 0);
    mmdb_control(0);
    mmdb_server(nullptr);
    signal(SIGPIPE, old);
}

} // namespace
