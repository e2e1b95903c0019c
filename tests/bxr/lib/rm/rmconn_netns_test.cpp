// The resource-manager connection found the way a real client finds it: the
// stand-in registered with rpcbind of its own (netns-run) and the test port
// mapper on 7938, which the runtime's handle creation asks. Before registration
// the bounded class gives up after four attempts; after it, bxrrm_host
// connects, a persistent event and a best-effort error travel, and a report
// to this host by name ends connected to the local host.
#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/rm/rmclnt.h"
#include "bxr/lib/rm/rmconn.h"
#include "rpc/lib/auth.h"
#include "rpc/lib/pmap_clnt.h"
#include "tests/bxr/lib/rm/rm_standin.h"
#include "tests/support/loopback_peers.h"
#include "tests/support/tempdir.h"

#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>

using rmtest::rm_standin;

namespace
{

using kptest::loopback;
using kptest::wait_listening;
using child = kptest::peer_process;

bool_t map_arg(XDR *x, void *m)
{
    return __krzm_xdr_pmap(x, static_cast<struct pmap *>(m));
}

bool_t bool_res(XDR *x, void *b)
{
    return __krzm_xdr_bool(x, static_cast<bool_t *>(b));
}

// Enters a TCP mapping into the port mapper on mapper (rpcbind 111, the test port mapper 7938; version 2).
bool pmap_set_at(int mapper, uint32_t prog, uint32_t vers, int port)
{
    struct sockaddr_in sin = loopback(mapper);
    int sock = -1;
    CLIENT *c = __krzm_clnttcp_create((struct sockaddr *)&sin, PMAPPROG, PMAPVERS, &sock, 0, 0);
    if (c == nullptr) return false;
    struct pmap m = {prog, vers, 6, (uint32_t)port};
    bool_t ok = 0;
    struct timeval tmo = {10, 0};
    enum clnt_stat st = CLNT_CALL(c, PMAPPROC_SET, map_arg, &m, bool_res, &ok, tmo);
    CLNT_DESTROY(c);
    close(sock);
    return st == RPC_SUCCESS && ok;
}

std::vector<unsigned> Waits;

void fake_wait(unsigned s)
{
    Waits.push_back(s);
}

class RmNetns : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        if (getenv("KP_IN_NETNS") == nullptr) GTEST_SKIP() << "runs under tests/support/netns-run";
        // The runtime resolves ::1: give this mount namespace a hosts file with both loopbacks.
        std::string hosts = dir.path() + "/hosts";
        gethostname(host, sizeof host - 1);
        std::ofstream(hosts) << "127.0.0.1 localhost " << host << "\n::1 localhost ip6-localhost\n";
        ASSERT_EQ(mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr), 0) << strerror(errno);
        mounted = true;
        rb.reset(new child({"rpcbind", "-f", "-w"}));
        ASSERT_TRUE(wait_listening(111)) << "rpcbind did not start";
        pm.reset(new child({KP_TEST_PMAPPER}));
        ASSERT_TRUE(wait_listening(7938)) << "the port mapper did not start";
        set_auth_flavour_creators(nullptr, nullptr);
        bxrrm_set_wait(fake_wait);
    }
    void TearDown() override
    {
        bxrrm_close();
        rm.reset();
        bxrrm_set_wait(nullptr);
        pm.reset();
        rb.reset();
        if (mounted) umount("/etc/hosts");
    }
    kptest::tempdir dir;
    bool mounted = false;
    char host[256] = "";
    std::unique_ptr<child> rb, pm;
    std::unique_ptr<rm_standin> rm;
};

TEST_F(RmNetns, FoundThroughThePortMapper)
{
    rm.reset(new rm_standin({RM_EVENT_EXT}));
    ASSERT_GT(rm->port, 0);
    // Not registered yet: the bounded class gives up after four attempts.
    bxrrm_update_ssn_prog_directly(5, nullptr);
    EXPECT_EQ(Waits, (std::vector<unsigned>{0, 1, 2, 3}));
    EXPECT_EQ(bxrrm_host(nullptr), 0);

    ASSERT_TRUE(pmap_set_at(111, RMPROG, RMVERS, rm->port));
    ASSERT_TRUE(pmap_set_at(7938, RMPROG, RMVERS, rm->port));
    ASSERT_EQ(bxrrm_host(nullptr), 1);
    EXPECT_EQ(bxrrm_handle_is_server(), 1);
    rm_event e{};
    e.rm_comp = (char *)"Server";
    e.rm_prio = P_INFO;
    EXPECT_EQ(bxrrm_event(A_POST, &e), 1);
    bxrrm_error(&e);
    bxrrm_report_event_to_server(host, msg_structext_create(0, "%s", STX_KIND_TEXT, "to me"), P_NOTICE,
                                 "General");
    EXPECT_EQ(get_bxr_t_varp()->rm_host, nullptr); // no host was stored: back on the local host
    ASSERT_NE(bxrrm_get_handle(), nullptr);
    ASSERT_TRUE(clntrm_null_2(bxrrm_get_handle()));
    std::lock_guard<std::mutex> g(rm->mutex);
    EXPECT_EQ(rm->comps, (std::vector<std::string>{"Server", "Server", "General"}));
}

} // namespace
