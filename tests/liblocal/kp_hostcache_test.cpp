// Host-name caches over a stand-in resolver and an injected clock: this
// host's names, names sharing a canonical name, unknown names kept until the
// negative time-to-live passes, flush requests, client chains and their
// stored identifiers, and the table limits from the environment.
#include "liblocal/kp_dbgintr.h"
#include "liblocal/kp_hostcache.h"
#include "liblocal/kp_inet.h"
#include "liblocal/kp_socket.h"
#include "tests/support/freshprocess.h"
#include "tests/support/loopback_names.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string>
#include <unistd.h>

namespace
{

int forward_calls = 0;

struct fake_host {
    const char *name, *addr, *canon;
} fake_hosts[] = {
    {"alpha.test", "192.0.2.10", "alpha.test"},
    {"beta.test", "192.0.2.10", "alpha.test"},
    {"gamma.test", "192.0.2.20", "gamma.test"},
    {"norev.test", "192.0.2.30", "norev.test"},
};

int fake_getaddrinfo(const char *name, const char *service, const struct addrinfo *hints,
                     struct addrinfo **res)
{
    forward_calls++;
    size_t len = name != nullptr ? strlen(name) : 0;
    // The length test keeps name + len - 5 inside the string and also sends a null name, counted
    // as length 0, to the real resolver.
    if (len > 5 && strcasecmp(name + len - 5, ".test") == 0) {
        for (const fake_host &h : fake_hosts) {
            if (strcasecmp(h.name, name) != 0) continue;
            // A numeric lookup of the table's address makes the C library build a genuine result
            // list without asking a name server; only the canonical name is then added, as heap
            // memory like the rest of the list.
            struct addrinfo num = {};
            num.ai_flags = AI_NUMERICHOST;
            num.ai_socktype = SOCK_STREAM;
            int rc = getaddrinfo(h.addr, service, &num, res);
            if (rc == 0) (*res)->ai_canonname = strdup(h.canon);
            return rc;
        }
        // Unknown names under .test end here, so the outcome does not depend on the network of the
        // machine running the test.
        return EAI_NONAME;
    }
    return getaddrinfo(name, service, hints, res);
}

int fake_getnameinfo(const struct sockaddr *sa, socklen_t len, char *host, socklen_t hostlen, char *serv,
                     socklen_t servlen, int flags)
{
    // Stays empty for families other than IPv4, so no table row can match and the call goes on to
    // the loopback helper, as do requests for numeric output.
    char num[64] = "";
    if (sa->sa_family == AF_INET)
        inet_ntop(AF_INET, &((const struct sockaddr_in *)sa)->sin_addr, num, sizeof num);
    for (const fake_host &h : fake_hosts)
        if (strcmp(num, h.addr) == 0 && host != nullptr && !(flags & NI_NUMERICHOST)) {
            if (strcmp(h.name, "norev.test") == 0) return EAI_NONAME;
            snprintf(host, hostlen, "%s", h.canon);
            return 0;
        }
    return kptest::loopback_getnameinfo(sa, len, host, hostlen, serv, servlen, flags);
}

// Time moves only when a test advances it. It is never set back between tests, so they must work
// with steps from the current value, not with absolute times.
time64_t fake_now = 1000;
time64_t fake_clock(void)
{
    return fake_now;
}

class HostCache : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        kp_resolver_methods m = {fake_getaddrinfo, nullptr, fake_getnameinfo};
        kp_resolver_config(&m);
        dns_cache_set_clock(fake_clock);
        Kp_inet_cache_addrs = 0; // every forward lookup reaches the stand-in
        char buf[KP_LOCALHOST_SIZE];
        kp_getlocalhost(buf, sizeof buf);
        local = buf;
        forward_calls = 0;
    }
    void TearDown() override
    {
        kp_resolver_config(nullptr);
        dns_cache_set_clock(nullptr);
        Kp_inet_cache_addrs = 1;
        // Names cached under this case's stand-in and times-to-live must not answer for the next case.
        dns_cache_set_ttls(HOSTCACHE_TTL_DEFAULT, HOSTCACHE_TTL_DEFAULT);
        free_dns_hostlist_cache();
        free_client_hostlist_cache();
    }
    std::string local;
};

TEST_F(HostCache, ThisHostsNamesNeedNoLookup)
{
    // The host's own name in capitals must still match. The cast to unsigned char is needed
    // because toupper is undefined for negative values other than EOF.
    std::string upper = local;
    for (char &c : upper)
        c = (char)toupper((unsigned char)c);
    for (const char *n :
         {(const char *)nullptr, "LOCALHOST", "::1", "127.0.0.1", "ip6-localhost", upper.c_str()})
        EXPECT_EQ(is_myname(n), 1) << (n ? n : "(null)");
    EXPECT_EQ(samehost(nullptr, nullptr), 1);
    EXPECT_EQ(samehost("alpha.test", "ALPHA.TEST"), 1);
    // Two null names are the same host, since null stands for this host, but they are not the same
    // client.
    EXPECT_EQ(sameclient(nullptr, nullptr), 0);
    // The count covers the calls above, so comparing alpha.test with its upper-case form must also
    // be settled without a lookup.
    EXPECT_EQ(forward_calls, 0);
    EXPECT_EQ(is_validhostname(nullptr), 1);
}

TEST_F(HostCache, NamesWithOneCanonicalNameAreOneHost)
{
    EXPECT_EQ(samehost("alpha.test", "beta.test"), 1);
    EXPECT_EQ(samehost("alpha.test", "gamma.test"), 0);
    char *p = get_primaryhostname("beta.test");
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p, "alpha.test");
    // The name returned is the caller's to free, here and for get_primaryclientname.
    free(p);
    EXPECT_EQ(is_myname("gamma.test"), 0);
    EXPECT_EQ(is_validhostname("gamma.test"), 1);
    // Both names were looked up above and now share a chain, so asking again in the reverse order
    // must leave the counter unchanged.
    int calls = forward_calls;
    EXPECT_EQ(samehost("beta.test", "alpha.test"), 1);
    EXPECT_EQ(forward_calls, calls) << "answered from the chains";
    // The local host's own chain knows its interface addresses.
    EXPECT_EQ(is_myname("127.0.0.1"), 1);
    char *self = get_primaryhostname(nullptr);
    ASSERT_NE(self, nullptr);
    EXPECT_EQ(is_myname(self), 1);
    free(self);
}

TEST_F(HostCache, UnknownNameIsKeptUntilTheNegativeTimeToLivePasses)
{
    // A negative argument leaves that time-to-live as it is, so only the one for unknown names
    // becomes 100 seconds.
    dns_cache_set_ttls(-1, 100);
    EXPECT_EQ(is_validhostname("gone.test"), 0);
    int calls = forward_calls;
    EXPECT_EQ(is_validhostname("gone.test"), 0);
    EXPECT_EQ(is_myname("gone.test"), 0);
    EXPECT_EQ(forward_calls, calls);
    // One second past the limit of 100 makes the stored failure stale, and the next query has to
    // reach the resolver again.
    fake_now += 101;
    EXPECT_EQ(is_validhostname("gone.test"), 0);
    EXPECT_GT(forward_calls, calls);

    // A host whose addresses have no reverse name is treated the same way.
    EXPECT_EQ(is_validhostname("norev.test"), 0);
}

TEST_F(HostCache, TtlsChangeOnlyWhatIsGiven)
{
    dns_cache_set_ttls(-1, 0);
    EXPECT_EQ(is_validhostname("gamma.test"), 1);
    EXPECT_EQ(is_validhostname("gone.test"), 0);
    // One second is enough to expire an entry with a time-to-live of 0, but far from enough for
    // one of 1800.
    fake_now += 1;
    int calls = forward_calls;
    EXPECT_EQ(is_validhostname("gamma.test"), 1);
    EXPECT_EQ(forward_calls, calls) << "the positive time-to-live is still 1800";
    EXPECT_EQ(is_validhostname("gone.test"), 0);
    EXPECT_GT(forward_calls, calls) << "the negative one is now 0";
}

TEST_F(HostCache, FlushRequestEmptiesEverything)
{
    client_list_add_client("client1", nullptr);
    set_client_cache_update_style(2);
    EXPECT_EQ(is_validhostname("gamma.test"), 1);
    FlushDnsCache = 1;
    // Setting the flag does nothing by itself; the next cache query, here is_myname, carries out
    // the flush, clears the flag and resets the update style to 0.
    EXPECT_EQ(is_myname(nullptr), 1);
    EXPECT_EQ(FlushDnsCache, 0);
    EXPECT_EQ(get_client_cache_update_style(), 0);
    int used = -1;
    // A first argument of 1 selects the client table and 0 the host table; null may be passed for
    // outputs not wanted.
    hostlist_cache_info(1, &used, nullptr, nullptr);
    EXPECT_EQ(used, 0);
    hostlist_cache_info(0, &used, nullptr, nullptr);
    EXPECT_EQ(used, 0);
}

TEST_F(HostCache, ClientChainsFollowTheirLatestAliasList)
{
    char *two[] = {(char *)"c1-a", (char *)"c1-b", nullptr};
    ASSERT_EQ(client_list_add_client("client1", two), 1);
    EXPECT_EQ(sameclient("c1-b", "client1"), 1);
    char *p = get_primaryclientname("C1-A");
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p, "client1");
    free(p);
    char *one[] = {(char *)"c1-a", nullptr};
    // Adding a known client again replaces its alias list instead of extending it: c1-b is missing
    // from the new list and so stops being a name of client1.
    ASSERT_EQ(client_list_add_client("client1", one), 1);
    EXPECT_EQ(sameclient("c1-b", "client1"), 0);
    EXPECT_EQ(get_primaryclientname("c1-b"), nullptr);
    EXPECT_EQ(sameclient("c1-a", "client1"), 1);

    // A name resolving to a known client's canonical name joins its chain.
    ASSERT_EQ(client_list_add_client("alpha.test", nullptr), 1);
    p = get_primaryclientname("beta.test");
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p, "alpha.test");
    free(p);
    EXPECT_EQ(get_primaryclientname("gamma.test"), nullptr) << "a lookup never makes a client";

    // Removing the canonical name takes its aliases with it, so c1-a no longer leads to client1.
    client_list_remove_byname("client1");
    EXPECT_EQ(sameclient("c1-a", "client1"), 0);
}

TEST_F(HostCache, ClientIdentifiersAreKeptInTheChainHead)
{
    kpui_t id, out;
    // The filler pattern shows that a failed lookup writes a zero identifier to the output instead
    // of leaving it untouched.
    memset(&out, 0xaa, sizeof out);
    kpui_create(&id, KPUI_TYPE_NAME, 3);
    ASSERT_EQ(client_list_add_client("client2", nullptr), 1);
    EXPECT_EQ(get_cached_client_id("client2", &out), 0);
    EXPECT_TRUE(kpui_is_zeroid(&out));
    EXPECT_EQ(cache_client_id("client2", &id), 1);
    EXPECT_EQ(get_cached_client_id("CLIENT2", &out), 1);
    EXPECT_EQ(memcmp(&out, &id, sizeof id), 0);
    // An identifier can only be stored for a client that already has a chain; storing one does not
    // create the client.
    EXPECT_EQ(cache_client_id("nobody-known", &id), 0);
    EXPECT_EQ(get_cached_client_id(nullptr, &out), 0);

    // Facts expire on the cache clock unless the update style keeps them.
    fake_now += 1801;
    EXPECT_EQ(get_cached_client_id("client2", &out), 0);
    // The style is set before client3 is added; with style 1 its identifier survives a jump of
    // 1,000,000 seconds.
    set_client_cache_update_style(1);
    ASSERT_EQ(client_list_add_client("client3", nullptr), 1);
    cache_client_id("client3", &id);
    fake_now += 1000000;
    EXPECT_EQ(get_cached_client_id("client3", &out), 1);
}

TEST_F(HostCache, PrintRequestWritesTheTables)
{
    EXPECT_EQ(is_validhostname("gamma.test"), 1);
    PrintDnsCache = 1;
    // The heading goes to standard error and the rows to standard output, so both are captured.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    dns_check_dbg_op();
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("DNS (level II) cache:"), std::string::npos) << err;
    // The clock has not moved since the lookup, so the row must show the full 1800 seconds.
    EXPECT_NE(out.find("hostname: gamma.test, status: STATUS_OK, head: gamma.test, TTL: 1800 secs"),
              std::string::npos)
        << out;
    EXPECT_EQ(PrintDnsCache, 0);
}

TEST(HostCacheLimits, SmallMaximumsFromTheEnvironmentAreRaised)
{
    if (!kptest::in_fresh_process()) return; // the table limits are read once per process
    // The environment must be set before the first cache call in this process. The 1000 is below
    // the minimum and gives HOSTLIST_DNS_MAX, while 2000000 is accepted unchanged.
    setenv("MAX_DNS_CACHE_SIZE", "1000", 1);
    setenv("MAX_CLIENTS_CACHE_SIZE", "2000000", 1);
    kp_resolver_methods m = {fake_getaddrinfo, nullptr, fake_getnameinfo};
    kp_resolver_config(&m);
    int max = 0;
    hostlist_cache_info(0, nullptr, nullptr, &max);
    EXPECT_EQ(max, HOSTLIST_DNS_MAX);
    hostlist_cache_info(1, nullptr, nullptr, &max);
    EXPECT_EQ(max, 2000000);
    kp_resolver_config(nullptr);
}

} // namespace
