// A client made by host name tries every address the name resolves to: under
// both forms of the hosts file (localhost as 127.0.0.1 alone, and as ::1 and
// 127.0.0.1 with ::1 first) a server on 127.0.0.1 whose port is cached is
// reached through "localhost", silently and with the cached port kept; a
// cached port nothing answers on is told once, for the last address, and
// forgotten.
#include "rpc/lib/clnt.h"
#include "rpc/lib/pmap_clnt.h"
#include "rpc/lib/rpc_state.h"
#include "rpc/lib/svc.h"
#include "tests/rpc/support/svc_tcp.h"
#include "tests/support/fdcapture.h"
#include "tests/support/hostsfile.h"
#include "tests/support/tempdir.h"

#include <arpa/inet.h>
#include <condition_variable>
#include <errno.h>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <stdlib.h>
#include <string>
#include <thread>
#include <unistd.h>

namespace
{

// A program the port-mapper cache keeps.
const uint32_t PROG = 390103, VERS = 2;

void null_only(struct svc_req *rq, SVCXPRT *xprt)
{
    if (rq->rq_proc == 0)
        __krzm_svc_sendreply(xprt, __krzm_xdr_void, nullptr);
    else
        __krzm_svcerr_noproc(xprt);
}

// A server of PROG on 127.0.0.1 in a thread of its own, answering the null procedure.
class null_server
{
  public:
    null_server()
    {
        thread_ = std::thread([this] {
            SVCXPRT *l = svctcp_create_listener(0);
            bool ok = l != nullptr && svc_register_and_auth(l, PROG, VERS, null_only, 0, 0);
            {
                std::lock_guard<std::mutex> g(m_);
                port_ = ok ? l->xp_port : 0;
                started_ = true;
            }
            cv_.notify_all();
            if (ok) svctcp_run(&stop_, 50);
            __krzm_svc_unregister(PROG, VERS);
            svc_release_state(get_rpc_t_varp());
        });
        std::unique_lock<std::mutex> g(m_);
        cv_.wait(g, [this] { return started_; });
    }
    ~null_server()
    {
        stop_ = 1;
        thread_.join();
    }
    int port() const { return port_; }

  private:
    std::thread thread_;
    std::mutex m_;
    std::condition_variable cv_;
    bool started_ = false;
    int port_ = 0;
    volatile int stop_ = 0;
};

// The cached port of PROG, asking no port mapper.
int cached()
{
    struct sockaddr_in sin;
    memset(&sin, 0, sizeof sin);
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return pmap_service_getport((struct sockaddr *)&sin, PROG, VERS, 6, 0);
}

// Times needle occurs in text.
int count(const std::string &text, const std::string &needle)
{
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        n++;
    return n;
}

struct ClntByHostName : ::testing::TestWithParam<kptest::hostsfile::form> {
    void SetUp() override
    {
        hosts.reset(new kptest::hostsfile(GetParam()));
        if (!hosts->ok()) GTEST_SKIP() << "no hosts file of the test's own: " << hosts->why();
        unsetenv(PMAP_ENV_NAME);
        pmap_cache_clear();
    }
    void TearDown() override { rpc_lib_t_clean_afteruse(); }
    std::unique_ptr<kptest::hostsfile> hosts;
};

TEST_P(ClntByHostName, AServerOnOneLoopbackIsReachedThroughLocalhost)
{
    null_server srv;
    ASSERT_NE(srv.port(), 0);
    ASSERT_EQ(populate_pmaps(PROG, VERS, 6, srv.port(), 0), 1);
    kptest::tempdir dir;
    kptest::fdcapture err(2, dir.file("stderr"));
    CLIENT *c = __krzm_clnt_create("localhost", PROG, VERS, "tcp");
    std::string said = err.finish();
    ASSERT_NE(c, nullptr) << __krzm_clnt_spcreateerror("creation") << "\n" << said;
    struct timeval tmo = {30, 0};
    EXPECT_EQ(CLNT_CALL(c, 0, __krzm_xdr_void, nullptr, __krzm_xdr_void, nullptr, tmo), RPC_SUCCESS);
    clnt_destroy_with_auth(&c);
    // An address that refused on the way is no failure to tell, and the port was right.
    EXPECT_EQ(said.find("Unable to create the connection"), std::string::npos) << said;
    EXPECT_EQ(cached(), srv.port());
}

TEST_P(ClntByHostName, ACachedPortNoAddressAnswersIsToldOnceAndForgotten)
{
    // A port nothing listens on: bound, read back, closed.
    int port = 0;
    {
        null_server gone;
        port = gone.port();
    }
    ASSERT_NE(port, 0);
    ASSERT_EQ(populate_pmaps(PROG, VERS, 6, port, 0), 1);
    kptest::tempdir dir;
    kptest::fdcapture err(2, dir.file("stderr"));
    CLIENT *c = __krzm_clnt_create("localhost", PROG, VERS, "tcp");
    std::string said = err.finish();
    EXPECT_EQ(c, nullptr);
    if (c != nullptr) clnt_destroy_with_auth(&c);
    EXPECT_EQ(__get_rpc_createerr()->cf_stat, RPC_SYSTEMERROR);
    EXPECT_EQ(__get_rpc_createerr()->cf_error.re_errno, ECONNREFUSED);
    EXPECT_EQ(count(said, "at port number " + std::to_string(port)), 1) << said;
    EXPECT_NE(said.find("'127.0.0.1' at port number " + std::to_string(port)), std::string::npos) << said;
    EXPECT_EQ(cached(), 0); // asked of the port mapper next time
}

INSTANTIATE_TEST_SUITE_P(HostsForms, ClntByHostName,
                         ::testing::Values(kptest::hostsfile::both_loopbacks, kptest::hostsfile::ipv4_only),
                         [](const ::testing::TestParamInfo<kptest::hostsfile::form> &i) {
                             return std::string(kptest::hostsfile::name(i.param));
                         });

} // namespace
