// The media-database client's connection state and retry rules: the two
// retry rules against a counted wait and a stepped clock (never the real
// ones), the switches of the thread's state, the server-independent
// connection to the appliance stand-in (kept, re-used, given a subspace,
// dropped; a failing appliance is an error, not a connection), the choice of
// server, and an RPC attempt that fails once when the control word says so.
#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/bxrdirs.h"
#include "bxr/lib/media/mmdb_conn.h"
#include "bxr/lib/media/zqconn.h"
#include "bxr/lib/media/zqlayout.h"
#include "bxr/lib/rap/bxr_auth.h"
#include "bxr/lib/resdb/clientname.h"
#include "liblocal/kp_hostcache.h"
#include "liblocal/kp_inet.h"
#include "liblocal/kp_rapcrypt.h"
#include "liblocal/kp_socket.h"
#include "tests/bxr/lib/support/standin_root.h"
#include "tests/support/loopback_names.h"
#include "tests/support/tempdir.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <strings.h>

namespace
{

int Waits;
unsigned WaitMs;
time64_t Clock;

void counted_wait(unsigned ms)
{
    Waits++;
    WaitMs = ms;
    Clock += ms / 1000;
}

time64_t stepped_now()
{
    return Clock;
}

// Two names of one host and a third host, answered by a stand-in resolver.
struct fake_host {
    const char *name, *addr;
} hosts[] = {{"alpha.test", "192.0.2.10"}, {"alpha", "192.0.2.10"}, {"gamma.test", "192.0.2.20"}};

int fake_getaddrinfo(const char *name, const char *service, const struct addrinfo *hints,
                     struct addrinfo **res)
{
    struct addrinfo num = {};
    num.ai_flags = AI_NUMERICHOST;
    num.ai_socktype = SOCK_STREAM;
    for (const fake_host &h : hosts) {
        if (strcasecmp(h.name, name) != 0 && strcmp(h.addr, name) != 0) continue;
        int rc = getaddrinfo(h.addr, service, &num, res);
        if (rc == 0) (*res)->ai_canonname = strdup("alpha.test");
        return rc;
    }
    if (strstr(name, ".test") != nullptr) return EAI_NONAME;
    return getaddrinfo(name, service, hints, res);
}

int fake_getnameinfo(const struct sockaddr *sa, socklen_t len, char *host, socklen_t hostlen, char *serv,
                     socklen_t servlen, int flags)
{
    char num[64] = "";
    if (sa->sa_family == AF_INET)
        inet_ntop(AF_INET, &((const struct sockaddr_in *)sa)->sin_addr, num, sizeof num);
    if (strcmp(num, "192.0.2.10") == 0 && host != nullptr) {
        snprintf(host, hostlen, "alpha.test");
        return 0;
    }
    if (strncmp(num, "192.0.2.", 8) == 0) return EAI_NONAME;
    return kptest::loopback_getnameinfo(sa, len, host, hostlen, serv, servlen, flags);
}

errinfo *rpc_err(int number)
{
    return err_set(ERR_TYPE_RPC, number);
}

class MmdbConn : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        Waits = 0;
        Clock = 1000;
        mmdb_set_wait_clock(counted_wait, stepped_now);
        kp_resolver_methods r = {fake_getaddrinfo, nullptr, fake_getnameinfo};
        kp_resolver_config(&r);
    }
    void TearDown() override
    {
        mmdb_server(nullptr);
        mmdb_set_server_independent(0, nullptr);
        mmdb_control(0);
        mif_t *m = get_mif_t_varp();
        m->retry_since = 0;
        m->retry_count = 0;
        mmdb_set_wait_clock(nullptr, nullptr);
        kp_resolver_config(nullptr);
        kp_inet_cache_flush(); // the stand-in resolver's answers end with it
        free_client_hostlist_cache();
        free_dns_hostlist_cache();
    }
};

TEST_F(MmdbConn, RetryableRpcFailures)
{
    struct {
        errinfo *e;
        int retryable;
    } cases[] = {{rpc_err(5), 1},
                 {rpc_err(4), 1},
                 {rpc_err(13), 1},
                 {rpc_err(9), 0},
                 {rpc_err(10), 0},
                 {rpc_err(0), 0},
                 {err_set(ERR_TYPE_SYSTEM, 12), 0},
                 {nullptr, 0}};
    for (auto &k : cases) {
        SCOPED_TRACE(k.e != nullptr ? k.e->code : -1);
        EXPECT_EQ(mmdb_rpc_retryable(k.e), k.retryable);
        int32_t flag = 0;
        EXPECT_EQ(mmdb_retry_once(0, &flag, nullptr, k.e), k.retryable);
        EXPECT_EQ(flag, k.retryable);
        // The repetition happens once: a second failure goes to the caller.
        EXPECT_EQ(mmdb_retry_once(0, &flag, nullptr, k.e), 0);
        EXPECT_EQ(flag, 0);
    }
    errinfo *t = rpc_err(5);
    int32_t flag = 0;
    int result = 1;
    EXPECT_EQ(mmdb_retry_once(0, &flag, &result, t), 0) << "a result came back";
    EXPECT_EQ(mmdb_retry_once(12345, &flag, nullptr, t), 0) << "silent while a timed series runs";
    EXPECT_EQ(flag, 0);
    err_free(t);
}

TEST_F(MmdbConn, TimedRetryWaitsInStepsUntilTheLimit)
{
    errinfo *t = rpc_err(5);
    mif_t *m = get_mif_t_varp();
    // Limit 0 never waits; a failure that is not retryable never waits.
    EXPECT_EQ(mmdb_retry_timed("q", t, 0), 0);
    errinfo *v = rpc_err(9);
    EXPECT_EQ(mmdb_retry_timed("q", v, 120), 0);
    EXPECT_EQ(Waits, 0);

    // Limit 120: 5-second waits from the first failure until 120 seconds have passed.
    int repeats = 0;
    while (mmdb_retry_timed("q", t, 120))
        repeats++;
    EXPECT_EQ(WaitMs, 5000u);
    EXPECT_EQ(repeats, 25);
    EXPECT_EQ(Waits, 25);
    EXPECT_EQ(Clock, 1000 + 125);
    EXPECT_EQ(m->retry_since, 0) << "the series is reset when it gives up";

    // A success ends a running series.
    EXPECT_EQ(mmdb_retry_timed("q", t, 120), 1);
    EXPECT_NE(m->retry_since, 0);
    EXPECT_EQ(mmdb_retry_timed("q", nullptr, 120), 0);
    EXPECT_EQ(m->retry_since, 0);
    EXPECT_EQ(m->retry_count, 0u);
    err_free(t);
    err_free(v);
}

TEST_F(MmdbConn, ThreadSwitches)
{
    mif_t *m = get_mif_t_varp();
    mdb_cache_setsize(3);
    EXPECT_EQ(m->cache_size, 10u);
    mdb_cache_setsize(50);
    EXPECT_EQ(m->cache_size, 50u);

    mmdb_control(1);
    EXPECT_EQ(m->control, 1u);
    EXPECT_EQ(mmdb_convert_ix_ssnames(1, 7), 7u);
    EXPECT_EQ(mmdb_convert_ix_ssnames(0, 0), 7u);
    mmdb_convert_ix_ssnames(1, 0);

    EXPECT_EQ(set_mif_t_varp_for_recv_mmd(""), 0);
    EXPECT_EQ(set_mif_t_varp_for_recv_mmd(nullptr), 0);
    EXPECT_EQ(set_mif_t_varp_for_recv_mmd("srv1"), 1);
    EXPECT_STREQ(m->server, "srv1");

    attrlist a = nullptr;
    attrlist_set(&a, "hosts", "zq1");
    mmdb_set_server_independent(1, a);
    attrlist_free(a);
    EXPECT_EQ(m->server_independent, 1u);
    EXPECT_STREQ(attrlist_getvalue(m->si_attrs, "hosts"), "zq1");
    mmdb_set_server_independent(0, nullptr);
    EXPECT_EQ(m->si_attrs, nullptr);
    EXPECT_EQ(mmdb_get_error(), nullptr);
}

TEST_F(MmdbConn, RpcAttemptGivesUpWithTheControlWordSet)
{
    krzm_auth_set_retry_wait(1);
    mmdb_control(1);
    mmdb_server("gamma.test");
    EXPECT_EQ(mmdb_getstatus(), -1);
    errinfo *e = mmdb_get_error();
    ASSERT_NE(e, nullptr) << "the failure is kept";
    EXPECT_NE(e->code, 0);
    EXPECT_EQ(get_mif_t_varp()->clnt, nullptr);
    EXPECT_EQ(get_mif_t_varp()->fragment_proc_ok, 1);
    err_free(e);
    errinfo *p = mmdb_pconn(nullptr);
    EXPECT_NE(p, nullptr) << "the connection call reports it too";
    err_free(p);
}

class MmdbConnZq : public MmdbConn
{
  protected:
    kptest::tempdir dir;
    attrlist attrs = nullptr;
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(MmdbConn::SetUp());
        kptest::standin_root(dir.path());
        set_zq_process_libs(KP_PLATFORM_LIBDIR);
        ASSERT_EQ(system(("mkdir -p '" + dir.path() + "/zq1/su1/dev'").c_str()), 0);
        std::string pw = "pw";
        rap_crypt_keyed(pw.data(), rap_default_key());
        attrlist_set(&attrs, "Server independent device path", "/su1/dev");
        attrlist_set(&attrs, "hosts", "zq1");
        attrlist_set(&attrs, "username", "backup");
        attrlist_set(&attrs, "password", pw.c_str());
        attrlist_set(&attrs, "Disable DFA-ZQ", "False");
        attrlist_set(&attrs, "auth index", "h");
    }
    void TearDown() override
    {
        attrlist_free(attrs);
        MmdbConn::TearDown();
    }
};

TEST_F(MmdbConnZq, ServerIndependentConnection)
{
    mif_t *m = get_mif_t_varp();
    mmdb_set_server_independent(1, attrs);
    ASSERT_EQ(mmdb_getstatus(), 6) << (m->err.text != nullptr ? m->err.text : "");
    ASSERT_NE(m->clnt, nullptr);
    EXPECT_TRUE(is_zq_connection(m->clnt));
    CLIENT *first = m->clnt;
    EXPECT_EQ(mmdb_getstatus(), 6);
    EXPECT_EQ(m->clnt, first) << "a connected thread keeps its connection";
    // A plain-status operation over the appliance succeeds without effect.
    EXPECT_EQ(mmdb_hint(nullptr), nullptr);
    resource r;
    memset(&r, 0, sizeof r);
    EXPECT_EQ(mmdb_res_sync(r, 1), nullptr);
    EXPECT_EQ(m->clnt, first);

    // Connected: the call only gives the connection its subspace.
    attrlist s = attrlist_dup(attrs);
    attrlist_set(&s, "index subspace", "sub7");
    errinfo *e = mmdb_pconn(s);
    attrlist_free(s);
    EXPECT_EQ(e, nullptr);
    EXPECT_EQ(m->clnt, first);
    EXPECT_STREQ(get_index_subspace(m->clnt), "sub7");

    // The same host in another form keeps the connection; another host drops it.
    m->server = strdup("alpha");
    mmdb_server("alpha.test");
    EXPECT_EQ(m->clnt, first);
    EXPECT_STREQ(m->server, "alpha.test");
    mmdb_server("gamma.test");
    EXPECT_EQ(m->clnt, nullptr);
    EXPECT_STREQ(m->server, "gamma.test");

    EXPECT_EQ(mmdb_getstatus(), 6);
    mmdb_deactivate();
    EXPECT_EQ(m->clnt, nullptr);
    EXPECT_EQ(m->server, nullptr);
}

TEST_F(MmdbConnZq, AFailingApplianceIsAnErrorNotAConnection)
{
    mif_t *m = get_mif_t_varp();
    attrlist_set(&attrs, "Server independent device path", "/su1/missing");
    mmdb_set_server_independent(1, attrs);
    EXPECT_EQ(mmdb_getstatus(), -1);
    EXPECT_EQ(m->clnt, nullptr);
    errinfo *e = mmdb_get_error();
    ASSERT_NE(e, nullptr);
    err_free(e);
    EXPECT_EQ(Waits, 0) << "no repetition in this mode";
    // mmdb_pconn with the attributes directly: the same failure, no handle left.
    e = mmdb_pconn(attrs);
    EXPECT_NE(e, nullptr);
    EXPECT_EQ(m->clnt, nullptr);
    err_free(e);
}

} // namespace
