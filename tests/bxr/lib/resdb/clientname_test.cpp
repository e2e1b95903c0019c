// Client names and host likeness over the name cache (a stand-in resolver)
// and the client-name cache: names alike by case, by canonical name or by
// client, the empty name never alike, "localhost" as this host, an address
// turned into its cached host's client name, and reverse lookups of
// addresses with and without a name.
#include "bxr/lib/resdb/clientname.h"
#include "liblocal/kp_hostcache.h"
#include "liblocal/kp_inet.h"
#include "liblocal/kp_socket.h"
#include "tests/support/loopback_names.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

namespace
{

struct fake_host {
    const char *name, *addr, *canon;
} hosts[] = {
    {"alpha.test", "192.0.2.10", "alpha.test"},
    {"beta.test", "192.0.2.10", "alpha.test"},
    {"gamma.test", "192.0.2.20", "gamma.test"},
    {"norev.test", "192.0.2.30", "norev.test"},
};

int fake_getaddrinfo(const char *name, const char *service, const struct addrinfo *hints,
                     struct addrinfo **res)
{
    struct addrinfo num = {};
    num.ai_flags = AI_NUMERICHOST;
    num.ai_socktype = SOCK_STREAM;
    for (const fake_host &h : hosts) {
        if (strcasecmp(h.name, name) != 0 && strcmp(h.addr, name) != 0) continue;
        int rc = getaddrinfo(h.addr, service, &num, res);
        if (rc == 0) (*res)->ai_canonname = strdup(h.canon);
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
    for (const fake_host &h : hosts)
        if (strcmp(num, h.addr) == 0) {
            if (strcmp(h.name, "norev.test") == 0 || host == nullptr) return EAI_NONAME;
            snprintf(host, hostlen, "%s", h.canon);
            return 0;
        }
    if (strncmp(num, "192.0.2.", 8) == 0) return EAI_NONAME;
    return kptest::loopback_getnameinfo(sa, len, host, hostlen, serv, servlen, flags);
}

struct ClientNames : ::testing::Test {
    void SetUp() override
    {
        kp_resolver_methods m = {fake_getaddrinfo, nullptr, fake_getnameinfo};
        kp_resolver_config(&m);
        kp_inet_cache_flush(); // answers an earlier case's resolver gave
        set_client_cache_update_style(0);
    }
    void TearDown() override
    {
        kp_resolver_config(nullptr);
        kp_inet_cache_flush();
        free_client_hostlist_cache();
        free_dns_hostlist_cache();
    }
};

TEST_F(ClientNames, HostsAreAlikeByCaseCanonicalNameOrClient)
{
    struct row {
        const char *a, *b;
        int alike;
    };
    const row rows[] = {
        {"alpha.test", "ALPHA.test", 1},   {"alpha.test", "beta.test", 1},
        {"alpha.test", "gamma.test", 0},   {"", "", 0},
        {nullptr, "alpha.test", 0},        {"gamma.test", "", 0},
        {"nobody.test", "nobody.test", 1},
    };
    for (const row &r : rows)
        EXPECT_EQ(similarnames(r.a, r.b), r.alike)
            << (r.a ? r.a : "(null)") << " ~ " << (r.b ? r.b : "(null)");

    // Two names unknown to the resolver are alike when they name one cached client.
    vallist aliases = vallist_build("mars-backup.test", "mars-a.test", (char *)nullptr);
    ASSERT_EQ(update_clients_list_cache("mars.test", aliases), nullptr);
    vallist_free(aliases);
    EXPECT_TRUE(similarclients("mars-backup.test", "mars-a.test"));
    EXPECT_TRUE(similarnames("mars-backup.test", "mars-a.test"));
    set_client_cache_update_style(1);
    EXPECT_TRUE(similarnames("mars-backup.test", "mars-a.test"));
    EXPECT_FALSE(similarnames("mars-backup.test", "gamma.test"));

    vallist list = vallist_build("x.test", "BETA.test", (char *)nullptr);
    EXPECT_TRUE(similarname(list, "beta.test"));
    EXPECT_TRUE(similarname(list, "alpha.test"));
    EXPECT_FALSE(similarname(list, "gamma.test"));
    EXPECT_FALSE(similarname(nullptr, "gamma.test"));
    vallist_free(list);
}

TEST_F(ClientNames, ClientNameOfNamesAddressesAndLocalhost)
{
    char local[64];
    ASSERT_NE(kp_getlocalhost(local, sizeof local), nullptr);
    vallist none = nullptr;
    ASSERT_EQ(update_clients_list_cache(local, none), nullptr);
    char *c = clientname("localhost");
    ASSERT_NE(c, nullptr);
    EXPECT_STRCASEEQ(c, local);
    free(c);

    vallist aliases = vallist_build("gamma.test", (char *)nullptr);
    ASSERT_EQ(update_clients_list_cache("gamma-client", aliases), nullptr);
    vallist_free(aliases);
    c = clientname("gamma.test");
    ASSERT_NE(c, nullptr);
    EXPECT_STREQ(c, "gamma-client");
    free(c);
    // The address is known to the name cache as gamma.test, whose client name is cached.
    char *host = get_primaryhostname("192.0.2.20");
    ASSERT_NE(host, nullptr);
    EXPECT_STREQ(host, "gamma.test");
    free(host);
    c = clientname("192.0.2.20");
    ASSERT_NE(c, nullptr);
    EXPECT_STREQ(c, "gamma-client");
    free(c);
    EXPECT_EQ(clientname(""), nullptr);
    EXPECT_EQ(clientname(nullptr), nullptr);
    EXPECT_EQ(clientname("unknown.test"), nullptr);
}

TEST_F(ClientNames, ReverseLookupListsClientThenHost)
{
    vallist aliases = vallist_build("gamma.test", (char *)nullptr);
    ASSERT_EQ(update_clients_list_cache("gamma-client", aliases), nullptr);
    vallist_free(aliases);
    struct sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    inet_pton(AF_INET, "192.0.2.20", &sin.sin_addr);
    vallist l = vallistbyaddr((struct sockaddr *)&sin);
    ASSERT_NE(l, nullptr);
    EXPECT_STREQ(l->text, "gamma-client");
    ASSERT_NE(l->next, nullptr);
    EXPECT_STREQ(l->next->text, "gamma.test");
    vallist_free(l);
    inet_pton(AF_INET, "192.0.2.30", &sin.sin_addr);
    EXPECT_EQ(vallistbyaddr((struct sockaddr *)&sin), nullptr);
}

} // namespace
