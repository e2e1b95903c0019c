// The server side against peers on well-known ports, each case in a network
// namespace of its own (netns-run): rpcinfo (which asks rpcbind on 111
// first) probes the server stand-in's program and a version it does not
// serve; programs are registered with the test port mapper on 7938, found
// there and in BXRENV_PMAPS, and withdrawn; a port mapper that refuses the
// mapping, or none at all, makes the registration fail.
#include "rpc/lib/clnt_tcp.h"
#include "rpc/lib/pmap_clnt.h"
#include "rpc/lib/rpc_state.h"
#include "rpc/lib/svc.h"
#include "rpc/lib/svc_pmap.h"
#include "tests/rpc/lib/peer_proc.h"
#include "tests/rpc/support/svc_tcp.h"
#include "tests/rpc/support/svct_proto.h"
#include "tests/support/loopback_names.h"
#include "tests/support/tempdir.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <string>
#include <sys/socket.h>

using namespace kptest;

namespace
{

struct sockaddr_in loopback(int port = 0)
{
    struct sockaddr_in sin;
    memset(&sin, 0, sizeof sin);
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sin.sin_port = htons((uint16_t)port);
    return sin;
}

// Waits, by a bounded count of attempts, until something accepts TCP connections on port.
bool wait_listening(int port)
{
    for (int i = 0; i < 400; i++) {
        int s = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in sin = loopback(port);
        bool ok = connect(s, (struct sockaddr *)&sin, sizeof sin) == 0;
        close(s);
        if (ok) return true;
        poll(nullptr, 0, 25);
    }
    return false;
}

void nothing(struct svc_req *, SVCXPRT *) {}

bool_t map_arg(XDR *x, void *m)
{
    return __krzm_xdr_pmap(x, static_cast<struct pmap *>(m));
}

bool_t bool_res(XDR *x, void *b)
{
    return __krzm_xdr_bool(x, static_cast<bool_t *>(b));
}

// Enters a mapping into rpcbind, whose address rpcinfo looks up before it overrides the port.
bool rpcbind_set(uint32_t prog, uint32_t vers, int port)
{
    struct sockaddr_in sin = loopback(111);
    int sock = -1;
    CLIENT *c = __krzm_clnttcp_create((struct sockaddr *)&sin, PMAPPROG, PMAPVERS, &sock, 0, 0);
    if (c == nullptr) return false;
    struct pmap m = {prog, vers, 6, (uint32_t)port};
    bool_t ok = 0;
    struct timeval tmo = {10, 0};
    enum clnt_stat st = CLNT_CALL(c, PMAPPROC_SET, map_arg, &m, bool_res, &ok, tmo);
    CLNT_DESTROY(c);
    return st == RPC_SUCCESS && ok;
}

std::string pmaps_env()
{
    const char *v = getenv(PMAP_ENV_NAME);
    return v != nullptr ? v : "";
}

struct SvcPmap : ::testing::Test {
    void SetUp() override
    {
        name_v6_loopback();
        unsetenv(PMAP_ENV_NAME);
    }
    void TearDown() override { rpc_lib_t_clean_afteruse(); }
};

} // namespace

TEST(SvcRpcinfo, NullProcedureAndVersionRangeOfAServedProgram)
{
    peer_proc rpcbind;
    const char *bin = access("/usr/sbin/rpcbind", X_OK) == 0 ? "/usr/sbin/rpcbind" : "/sbin/rpcbind";
    ASSERT_TRUE(rpcbind.start({bin, "-f", "-w"}, "", false) && wait_listening(111));
    kptest::tempdir dir;
    peer_proc server;
    ASSERT_TRUE(server.start({KP_SVC_PEER}, dir.path() + "/server.log"));
    name_v6_loopback();
    ASSERT_TRUE(rpcbind_set(SVCT_PROG, SVCT_V2, server.port()));
    std::string port = std::to_string(server.port());
    std::string prog = std::to_string(SVCT_PROG);
    std::string out;
    EXPECT_EQ(run_command("rpcinfo -n " + port + " -t 127.0.0.1 " + prog + " 2 2>&1", &out), 0) << out;
    EXPECT_NE(out.find("version 2 ready and waiting"), std::string::npos) << out;
    EXPECT_NE(run_command("rpcinfo -n " + port + " -t 127.0.0.1 " + prog + " 99 2>&1", &out), 0) << out;
    EXPECT_NE(out.find("low version = 2, high version = 3"), std::string::npos) << out;
    EXPECT_NE(out.find("version 99 is not available"), std::string::npos) << out;
}

TEST_F(SvcPmap, RegistrationIsFoundAtThePortMapperAndInTheEnvironmentUntilWithdrawn)
{
    peer_proc pmapper;
    ASSERT_TRUE(pmapper.start({KP_TEST_PMAPPER}));
    SVCXPRT *listener = svctcp_create_listener(0);
    ASSERT_NE(listener, nullptr);
    const uint32_t cacheable = 390113;
    ASSERT_EQ(svc_register_and_auth(listener, cacheable, 1, nothing, 6, 0), 1);
    struct sockaddr_in sin = loopback();
    pmap_cache_clear();
    EXPECT_EQ(__krzm_pmap_getport((struct sockaddr *)&sin, cacheable, 1, 6), listener->xp_port);
    EXPECT_NE(pmaps_env().find(std::to_string(cacheable)), std::string::npos) << pmaps_env();
    EXPECT_NE(pmaps_env().find(std::to_string(listener->xp_port)), std::string::npos) << pmaps_env();

    // A program that is not cacheable is registered but leaves the environment alone.
    std::string before = pmaps_env();
    ASSERT_EQ(svc_register_and_auth(listener, 100003, 3, nothing, 6, 0), 1);
    EXPECT_EQ(pmaps_env(), before);

    __krzm_svc_unregister(cacheable, 1);
    __krzm_svc_unregister(100003, 3);
    pmap_cache_clear();
    unsetenv(PMAP_ENV_NAME);
    EXPECT_EQ(__krzm_pmap_getport((struct sockaddr *)&sin, cacheable, 1, 6), 0);
    EXPECT_EQ(__krzm_pmap_getport((struct sockaddr *)&sin, 100003, 3, 6), 0);
    // Withdrawing what the port mapper does not know completes quietly.
    __krzm_pmap_unset(cacheable, 7);
}

TEST_F(SvcPmap, RefusedOrUnreachablePortMapperFailsTheRegistration)
{
    SVCXPRT *listener = svctcp_create_listener(0);
    ASSERT_NE(listener, nullptr);
    // No port mapper at all.
    EXPECT_EQ(__krzm_pmap_set(390113, 1, 6, listener->xp_port), 0);
    EXPECT_EQ(pmaps_env(), "");

    // A port mapper that already holds another mapping for the pair refuses this one.
    peer_proc pmapper;
    ASSERT_TRUE(pmapper.start({KP_TEST_PMAPPER, "-m", "390113,1,6,999"}));
    EXPECT_EQ(svc_register_and_auth(listener, 390113, 1, nothing, 6, 0), 0);
    EXPECT_EQ(pmaps_env(), "");
    struct sockaddr_in sin = loopback();
    pmap_cache_clear();
    EXPECT_EQ(__krzm_pmap_getport((struct sockaddr *)&sin, 390113, 1, 6), 999);
}

TEST(SvcPeerPmap, StandInRegistersAndWithdrawsItsProgram)
{
    peer_proc pmapper;
    ASSERT_TRUE(pmapper.start({KP_TEST_PMAPPER}));
    kptest::tempdir dir;
    {
        peer_proc server;
        ASSERT_TRUE(server.start({KP_SVC_PEER, "--pmap"}, dir.path() + "/server.log"));
        EXPECT_NE(server.first_line.find(" registered 1"), std::string::npos) << server.first_line;
        name_v6_loopback();
        struct sockaddr_in sin = loopback();
        EXPECT_EQ(__krzm_pmap_getport((struct sockaddr *)&sin, SVCT_PROG, SVCT_V2, 6), server.port());
        server.stop();
    }
    pmap_cache_clear();
    struct sockaddr_in sin = loopback();
    EXPECT_EQ(__krzm_pmap_getport((struct sockaddr *)&sin, SVCT_PROG, SVCT_V2, 6), 0);
    rpc_lib_t_clean_afteruse();
}
