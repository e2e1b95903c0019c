// Address lookups through the level I cache (negative answers kept, other
// failures asked again, numbers looked up as numbers), the address helpers
// over a table of cases, and the interface list checked against `ip`.
#include "liblocal/kp_error.h"
#include "liblocal/kp_inet.h"
#include "liblocal/kp_string.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <string>

namespace
{

int system_calls = 0;
// SetUp does not reset this value, so a test that relies on a particular failure sets it first.
int fake_result = EAI_NONAME;

int counting_getaddrinfo(const char *name, const char *service, const struct addrinfo *hints,
                         struct addrinfo **res)
{
    system_calls++;
    // Names containing ".invalid" get the chosen failure without reaching the network, and res is
    // left untouched. The null check comes first because a lookup may carry no host name.
    if (name != nullptr && strstr(name, ".invalid") != nullptr) return fake_result;
    return getaddrinfo(name, service, hints, res);
}

int counting_getnameinfo(const struct sockaddr *sa, socklen_t len, char *host, socklen_t hostlen, char *serv,
                         socklen_t servlen, int flags)
{
    system_calls++;
    return getnameinfo(sa, len, host, hostlen, serv, servlen, flags);
}

class InetLookup : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        kp_resolver_methods m = {counting_getaddrinfo, nullptr, counting_getnameinfo};
        kp_resolver_config(&m);
        // The counter is cleared last, so nothing done while configuring shows up in a test's
        // count.
        system_calls = 0;
    }
    void TearDown() override
    {
        // Both settings are process-wide. Restoring them here also covers a test that switches the
        // cache off and then stops at a failed ASSERT.
        kp_resolver_config(nullptr);
        Kp_inet_cache_addrs = 1;
    }
};

kp_inet_addr addr_of(const char *text)
{
    kp_inet_addr a;
    // Zeroing first gives the port and the scope a known value of 0. A text that cannot be parsed
    // is reported as a failure, but the calling test goes on.
    memset(&a, 0, sizeof a);
    EXPECT_EQ(kp_inet_pton(text, &a), 0) << text;
    return a;
}

std::string text_of(const struct sockaddr *sa)
{
    char buf[64];
    const char *t = kp_inet_ntop((const kp_inet_addr *)sa, buf, sizeof buf);
    // A std::string must not be built from a null pointer, so a failed conversion becomes a
    // visible text.
    return t != nullptr ? t : "(null)";
}

TEST_F(InetLookup, WildcardNamesAreBuiltHereEvenWithoutCache)
{
    // With the cache off, a count of 0 at the end shows that these answers come neither from the
    // table nor from the system.
    Kp_inet_cache_addrs = 0;
    struct {
        const char *name;
        int family;
    } rows[] = {{"0.0.0.0", AF_INET}, {"::", AF_INET6}};
    for (auto &r : rows) {
        struct addrinfo *res = nullptr;
        ASSERT_EQ(kp_getaddrinfo(r.name, nullptr, nullptr, &res), 0);
        ASSERT_NE(res, nullptr);
        EXPECT_EQ(res->ai_family, r.family);
        EXPECT_EQ(res->ai_next, nullptr);
        EXPECT_STREQ(res->ai_canonname, r.name);
        EXPECT_TRUE(kp_inet_isanyaddr((const kp_inet_addr *)res->ai_addr));
        kp_freeaddrinfo(res);
    }
    EXPECT_EQ(system_calls, 0);
}

TEST_F(InetLookup, UnknownNameIsRememberedOtherFailuresAreNot)
{
    struct addrinfo *res = nullptr;
    fake_result = EAI_NONAME;
    EXPECT_EQ(kp_getaddrinfo("nosuch.invalid", nullptr, nullptr, &res), EAI_NONAME);
    // The different spelling finds the first entry, so names are compared without regard to case.
    EXPECT_EQ(kp_getaddrinfo("NOSUCH.invalid", nullptr, nullptr, &res), EAI_NONAME);
    EXPECT_EQ(res, nullptr);
    EXPECT_EQ(system_calls, 1) << "the second answer comes from the table";
    // The last call was answered from the table, so a remembered failure must set the error as a
    // fresh one does.
    EXPECT_EQ(kp_error_get_last(), kp_error_from_gai(EAI_NONAME));

    fake_result = EAI_AGAIN;
    EXPECT_EQ(kp_getaddrinfo("busy.invalid", nullptr, nullptr, &res), EAI_AGAIN);
    EXPECT_EQ(kp_getaddrinfo("busy.invalid", nullptr, nullptr, &res), EAI_AGAIN);
    // One call for the unknown name plus two for the busy one: a temporary failure is asked again.
    EXPECT_EQ(system_calls, 3);

    // Flushing drops the negative answer too, so the same name costs a fourth call.
    EXPECT_EQ(kp_inet_cache_flush(), 0);
    fake_result = EAI_NONAME;
    EXPECT_EQ(kp_getaddrinfo("nosuch.invalid", nullptr, nullptr, &res), EAI_NONAME);
    EXPECT_EQ(system_calls, 4);
}

TEST_F(InetLookup, PositiveAnswersAreCopiesAndPortsFollowTheService)
{
    struct addrinfo hints = {};
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *a = nullptr, *b = nullptr;
    ASSERT_EQ(kp_getaddrinfo("localhost", nullptr, &hints, &a), 0);
    ASSERT_EQ(kp_getaddrinfo("localhost", nullptr, &hints, &b), 0);
    EXPECT_EQ(system_calls, 1);
    // One system call served both requests, yet the lists are distinct and each is freed on its
    // own.
    ASSERT_NE(a, b);
    for (struct addrinfo *n = a; n != nullptr; n = n->ai_next) {
        EXPECT_EQ(kp_inet_getport((const kp_inet_addr *)n->ai_addr), 0);
        EXPECT_TRUE(kp_inet_isloopback((const kp_inet_addr *)n->ai_addr));
    }
    kp_freeaddrinfo(a);
    kp_freeaddrinfo(b);
    ASSERT_EQ(kp_getaddrinfo("localhost", "8080", &hints, &a), 0);
    // Ports are kept in network byte order, hence ntohs before comparing.
    EXPECT_EQ(ntohs(kp_inet_getport((const kp_inet_addr *)a->ai_addr)), 8080);
    kp_freeaddrinfo(a);
    kp_freeaddrinfo(nullptr);
}

TEST_F(InetLookup, NumericHostStaysThatAddressWithItsReverseNameAsCanonical)
{
    struct addrinfo hints = {};
    hints.ai_flags = AI_CANONNAME;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *res = nullptr;
    ASSERT_EQ(kp_getaddrinfo("127.0.0.1", nullptr, &hints, &res), 0);
    EXPECT_EQ(text_of(res->ai_addr), "127.0.0.1");
    EXPECT_EQ(res->ai_next, nullptr);
    char reverse[NI_MAXHOST];
    kp_inet_addr lo = addr_of("127.0.0.1");
    ASSERT_EQ(getnameinfo(&lo.sa, sizeof lo.sin, reverse, sizeof reverse, nullptr, 0, NI_NAMEREQD), 0);
    EXPECT_STREQ(res->ai_canonname, reverse);
    kp_freeaddrinfo(res);
}

TEST_F(InetLookup, NameLookupsAreCachedAndLinkLocalIsFormatted)
{
    kp_inet_addr lo = addr_of("127.0.0.1");
    char host[KP_INET_HOST_SIZE];
    ASSERT_EQ(kp_getnameinfo(&lo.sa, sizeof lo.sin, host, sizeof host, nullptr, 0, NI_NAMEREQD), 0);
    std::string first = host;
    ASSERT_EQ(kp_getnameinfo(&lo.sa, sizeof lo.sin, host, sizeof host, nullptr, 0, NI_NAMEREQD), 0);
    EXPECT_EQ(first, host);
    EXPECT_EQ(system_calls, 1);

    kp_inet_addr ll = addr_of("fe80::1");
    // A link-local address has no name here: demanding one fails, and without that flag the text
    // is built with the last four groups written out, zeros included.
    EXPECT_EQ(kp_getnameinfo(&ll.sa, sizeof ll.sin6, host, sizeof host, nullptr, 0, NI_NAMEREQD), EAI_NONAME);
    ASSERT_EQ(kp_getnameinfo(&ll.sa, sizeof ll.sin6, host, sizeof host, nullptr, 0, 0), 0);
    EXPECT_STREQ(host, "fe80::0:0:0:1");
}

TEST_F(InetLookup, HostNameHelpers)
{
    char buf[KP_INET_HOST_SIZE];
    ASSERT_NE(kp_inet_htop("localhost", buf, sizeof buf), nullptr);
    kp_inet_addr a = addr_of(buf);
    // localhost may resolve to either family, so the address is tested for being loopback instead
    // of being compared with a fixed text.
    EXPECT_TRUE(kp_inet_isloopback(&a));
    fake_result = EAI_NONAME;
    EXPECT_EQ(kp_inet_htop("gone.invalid", buf, sizeof buf), nullptr);
    // On failure the result is null but the buffer still holds the name that was asked for.
    EXPECT_STREQ(buf, "gone.invalid");
    EXPECT_STREQ(kp_inet_ptoh("gone.invalid", buf, sizeof buf), "gone.invalid");
    EXPECT_EQ(kp_inet_isvalidhost("localhost"), 1);
    EXPECT_EQ(kp_inet_isvalidhost("gone.invalid"), 0);
    // The failed lookup inside the validity check leaves no error behind; "not valid" is an
    // answer, not a failure.
    EXPECT_EQ(kp_error_get_last(), 0u);
    EXPECT_EQ(kp_inet_isvalidhost(nullptr), 0);
    EXPECT_EQ(kp_inet_hostcmp("LOCALHOST", "localhost"), 0);
    EXPECT_EQ(kp_inet_hostcmp("localhost", "gone.invalid"), -1);
    char **aliases = nullptr;
    int n = kp_getaliasinfo("localhost", &aliases);
    // How many aliases exist depends on the machine, so only a negative count is wrong.
    EXPECT_GE(n, 0);
    kp_strvfree(aliases);
}

TEST(InetHelpers, TextForms)
{
    struct {
        const char *in, *out;
    } rows[] = {
        {"10.1.2.3", "10.1.2.3"}, {"::ffff:10.1.2.3", "10.1.2.3"}, {"fd00::2", "fd00::2"}, {"::1", "::1"}};
    for (auto &r : rows) {
        kp_inet_addr a = addr_of(r.in);
        EXPECT_EQ(text_of(&a.sa), r.out) << r.in;
        EXPECT_EQ(kp_inet_isvalidaddr(r.in), 1);
    }
    kp_inet_addr a;
    // A text with neither dot nor colon has no family and is refused.
    EXPECT_EQ(kp_inet_pton("nodots", &a), -1);
    EXPECT_EQ(kp_inet_pton("1.2.3.x", &a), -1);
    // The family is picked from the separator alone, so "a:b" counts as IPv6 although it is no
    // address.
    EXPECT_EQ(kp_inet_getaf("a:b"), AF_INET6);
    EXPECT_EQ(kp_inet_getaf("a.b"), AF_INET);
    EXPECT_EQ(kp_inet_getaf("ab"), 0);
    char hex[40];
    a = addr_of("10.1.2.3");
    EXPECT_STREQ(kp_inet_addrtohex(&a, hex, sizeof hex), "0a010203");
    a = addr_of("::1");
    // The leading zero groups of ::1 leave nothing in the output, so the result is 4 digits and
    // not 32.
    EXPECT_STREQ(kp_inet_addrtohex(&a, hex, sizeof hex), "0001");
}

TEST(InetHelpers, Comparisons)
{
    struct {
        const char *a, *b;
        int equal;
    } rows[] = {{"10.1.2.3", "::ffff:10.1.2.3", 1},
                {"10.1.2.3", "10.1.2.4", 0},
                {"fd00::2", "fd00::2", 1},
                {"fd00::2", "10.1.2.3", 0}};
    for (auto &r : rows) {
        kp_inet_addr a = addr_of(r.a), b = addr_of(r.b);
        // Only equality is compared, because the sign for unequal addresses is not part of this
        // table.
        EXPECT_EQ(kp_inet_addrcmp(&a, &b) == 0, r.equal) << r.a << " " << r.b;
    }
    kp_inet_addr x = addr_of("fe80::1"), y = addr_of("fe80::1");
    x.sin6.sin6_scope_id = 2;
    x.sin6.sin6_port = htons(5);
    EXPECT_EQ(kp_inet_addrcmp(&x, &y), 0) << "scope and port do not count";
    kp_inet_addr zero;
    memset(&zero, 0, sizeof zero);
    // An all-zero address has no family and does not equal a real one.
    EXPECT_EQ(kp_inet_addrcmp(&zero, &y), -1);

    kp_inet_addr p = addr_of("10.1.2.3"), q = addr_of("10.1.9.9"), m = addr_of("255.255.0.0");
    EXPECT_EQ(kp_inet_addrcmp_netmask(&p, &q, &m), 0);
    m = addr_of("255.255.255.0");
    EXPECT_NE(kp_inet_addrcmp_netmask(&p, &q, &m), 0);
    m = addr_of("0.0.0.0");
    // A zero mask compares no bits, so an IPv4 address matches even an IPv6 one.
    EXPECT_EQ(kp_inet_addrcmp_netmask(&p, &x, &m), 0);
    EXPECT_EQ(kp_inet_addrcmp_prefix(&p, &q, 16), 0);
    EXPECT_NE(kp_inet_addrcmp_prefix(&p, &q, 24), 0);
}

TEST(InetHelpers, MasksAndPrefixes)
{
    kp_inet_addr m;
    ASSERT_EQ(kp_inet_netmask_from_prefix(AF_INET6, 33, &m), 0);
    // 33 bits are two full groups of 16 plus the top bit of the third, which is 8000.
    EXPECT_EQ(text_of(&m.sa), "ffff:ffff:8000::");
    EXPECT_EQ(kp_inet_prefix_from_netmask(&m), 33);
    ASSERT_EQ(kp_inet_netmask_from_prefix(AF_INET, 0, &m), 0);
    EXPECT_EQ(text_of(&m.sa), "0.0.0.0");
    // IPv6 has 128 bits, so 129 is refused and EINVAL is left as the last error.
    EXPECT_EQ(kp_inet_netmask_from_prefix(AF_INET6, 129, &m), -1);
    EXPECT_EQ(kp_error_get_last(), kp_error_from_errno(EINVAL));
    kp_inet_addr v4 = addr_of("255.255.255.0"), v6 = addr_of("ffff:ffff:ffff:ff00::");
    EXPECT_EQ(kp_inet_prefix_from_netmask(&v4), 24);
    EXPECT_EQ(kp_inet_prefix_from_netmask(&v6), 56);
}

TEST(InetHelpers, FamiliesPortsAndUnixPaths)
{
    kp_inet_addr a;
    // A Linux socket path field has 108 bytes including the terminator: 107 characters fill it and
    // 108 overflow.
    std::string p107(107, 'p'), p108(108, 'p');
    EXPECT_EQ(kp_inet_setunixaddr(&a, p108.c_str()), -1);
    EXPECT_EQ(kp_error_get_last(), kp_error_from_errno(EOVERFLOW));
    ASSERT_EQ(kp_inet_setunixaddr(&a, p107.c_str()), 0);
    // The length is 2 bytes of family plus 107 of path; the terminator is not counted.
    EXPECT_EQ(kp_inet_getlen(&a), 109u);
    EXPECT_EQ(kp_inet_getport(&a), 0);
    // A result of 0 could also be a real port value, so the error is what shows that a path
    // address has no port.
    EXPECT_EQ(kp_error_get_last(), kp_error_from_errno(EINVAL));

    a = addr_of("10.0.0.1");
    EXPECT_EQ(kp_inet_getlen(&a), 16u);
    kp_inet_setport(&a, htons(111));
    EXPECT_EQ(ntohs(kp_inet_getport(&a)), 111);
    unsigned char raw[16];
    // A length of 2, shorter than the four-byte address, is still accepted; the first byte shows
    // that the copy begins at the front.
    ASSERT_EQ(kp_inet_getaddr(&a, raw, 2), 0);
    EXPECT_EQ(raw[0], 10);
    kp_inet_setloopback(&a);
    EXPECT_EQ(text_of(&a.sa), "127.0.0.1");
    EXPECT_EQ(ntohs(kp_inet_getport(&a)), 111) << "the port is kept";
    a = addr_of("fd00::1");
    EXPECT_EQ(kp_inet_getlen(&a), 28u);
    kp_inet_setanyaddr(&a);
    EXPECT_TRUE(kp_inet_isanyaddr(&a));
    memset(&a, 0, sizeof a);
    // With no family set, the call must choose one itself and still produce a loopback address.
    kp_inet_setloopback(&a);
    EXPECT_TRUE(kp_inet_isloopback(&a));

    for (const char *n : {"localhost", "LOCALHOST6", "ip6-loopback", "localhost.localdomain"})
        EXPECT_EQ(kp_inet_isloopback_name(n), 1) << n;
    EXPECT_EQ(kp_inet_isloopback_name("vmhost"), 0);
    EXPECT_EQ(kp_inet_isloopback_name(nullptr), 0);
    kp_inet_addr mapped = addr_of("::ffff:127.0.0.5");
    EXPECT_TRUE(kp_inet_isloopback(&mapped));
}

// The output of a command.
std::string run(const char *cmd)
{
    std::string out;
    FILE *p = popen(cmd, "r");
    char buf[4096];
    size_t n;
    // A read may return less than a full buffer, so chunks are appended until a read returns
    // nothing.
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

TEST(InetInterfaces, ListMatchesTheSystemTool)
{
    std::string ip = run("ip -o addr show up");
    char **texts = nullptr;
    ASSERT_EQ(kp_get_ipaddresses(&texts), 0);
    int n = kp_strvsize(texts);
    EXPECT_GT(n, 0);
    for (int i = 0; i < n; i++) {
        std::string t = texts[i];
        EXPECT_NE(ip.find(" " + t + "/"), std::string::npos) << t << " not in\n" << ip;
    }
    kp_strvfree(texts);

    kp_ifaddress *list = nullptr;
    ASSERT_EQ(kp_get_ifaddresses(&list), 0);
    // Without this flag the loopback checks would pass unnoticed on a list that holds no loopback
    // entry.
    int seen_loopback = 0;
    for (kp_ifaddress *i = list; i != nullptr; i = i->next) {
        EXPECT_EQ(i->index, if_nametoindex(i->name));
        EXPECT_EQ(i->prefixlen, (uint32_t)kp_inet_prefix_from_netmask(&i->netmask));
        if (kp_inet_isloopback(&i->addr)) {
            seen_loopback = 1;
            unsigned char zero[6] = {};
            EXPECT_EQ(memcmp(i->hwaddr, zero, 6), 0);
        }
        if (i->addr.sa.sa_family == AF_INET6) {
            // IPv6 has no broadcast, so the field carries this multicast group instead.
            EXPECT_EQ(text_of(&i->broadaddr.sa), "ff02::202");
        }
        EXPECT_EQ(kp_is_myaddress(&i->addr), 1);
        EXPECT_EQ(kp_inet_islocaladdr(&i->addr), 1);
    }
    EXPECT_EQ(seen_loopback, 1);
    kp_free_ifaddresses(list);

    kp_inet_addr first;
    // A machine with nothing but loopback has no address to offer here, which is not counted as a
    // failure.
    if (kp_get_ifaddress(&first) == 0) {
        EXPECT_FALSE(kp_inet_isloopback(&first));
        EXPECT_EQ(kp_is_myaddress(&first), 1);
    }
    // This address lies in a range reserved for documentation, so no interface should own it.
    kp_inet_addr other = addr_of("198.51.100.77");
    EXPECT_EQ(kp_is_myaddress(&other), 0);
    EXPECT_EQ(kp_inet_islocaladdr(&other), 0);
    EXPECT_EQ(kp_inet_islocaladdr(nullptr), 0);
}

TEST(InetInterfaces, UncachedListIsFreedTheSameWay)
{
    // The caller frees the list with the same function whether or not it came from the cache. The
    // switch is global and is set back afterwards.
    Kp_ifaddrs_cache_nics = 0;
    kp_ifaddress *list = nullptr;
    ASSERT_EQ(kp_get_ifaddresses(&list), 0);
    EXPECT_NE(list, nullptr);
    kp_free_ifaddresses(list);
    Kp_ifaddrs_cache_nics = 1;
}

} // namespace

namespace
{

TEST(InetCacheDump, PrintsBothTables)
{
    struct addrinfo hints = {}, *res = nullptr;
    hints.ai_flags = AI_CANONNAME;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    ASSERT_EQ(kp_getaddrinfo("localhost", nullptr, &hints, &res), 0);
    kp_freeaddrinfo(res);
    kp_inet_addr lo = addr_of("127.0.0.1");
    char host[KP_INET_HOST_SIZE];
    // The result is not checked, since the call is made to put an entry into the second table. Its
    // flag NI_NUMERICHOST appears below as 0x0001, and AI_CANONNAME from the first lookup as
    // 0x0002.
    kp_getnameinfo(&lo.sa, sizeof lo.sin, host, sizeof host, nullptr, 0, NI_NUMERICHOST);
    // Capture begins after the lookups, so the text holds nothing but what the dump prints.
    testing::internal::CaptureStdout();
    kp_inet_cache_dump();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("address: 127.0.0.1, ai_flags: 0x0002, family: inet, protocol: tcp"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("hostname: 127.0.0.1, service: null, address: 127.0.0.1, ni_flags 0x0001"),
              std::string::npos)
        << out;
}

} // namespace
