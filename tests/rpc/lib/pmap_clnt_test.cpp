// The port-mapper client without a port mapper: its records on the wire
// (mappings, lists, indirect-call arguments and results, the damaged ones in
// one table), the thread cache read from BXRENV_PMAPS (bad groups skipped),
// written back and inherited by an exec'd child that finds its port without
// a call, a refused connection that clears it, and the fixed answers of the
// port naming and the broadcast.
#include "rpc/lib/clnt_tcp.h"
#include "rpc/lib/pmap_clnt.h"
#include "rpc/lib/rpc_state.h"
#include "tests/rpc/lib/peer_proc.h"
#include "tests/rpc/lib/xdr_streams.h"
#include "tests/support/freshprocess.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <thread>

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

// The cached port of a program on 127.0.0.1, asking no port mapper.
unsigned short cached(uint32_t prog, uint32_t vers, unsigned int prot = 6)
{
    struct sockaddr_in sin = loopback();
    return pmap_service_getport((struct sockaddr *)&sin, prog, vers, prot, 0);
}

bool_t list_proc(XDR *x, void *p)
{
    return __krzm_xdr_pmaplist(x, (struct pmaplist **)p);
}

bool_t u_int_proc(XDR *x, void *p)
{
    return __krzm_xdr_u_int(x, (unsigned int *)p);
}

} // namespace

TEST(PmapRecords, MappingsListsAndIndirectCallsRoundTrip)
{
    struct pmap m = {390103, 2, 6, 9001};
    EXPECT_EQ(encode_with([&](XDR *x) { return __krzm_xdr_pmap(x, &m); }), words({390103, 2, 6, 9001}));

    bytes two = words({1, 100000, 2, 6, 7938, 1, 390103, 2, 17, 9001, 0});
    struct pmaplist *list = nullptr;
    memstream in(two, XDR_DECODE);
    ASSERT_TRUE(__krzm_xdr_pmaplist(&in.x, &list));
    ASSERT_NE(list, nullptr);
    ASSERT_NE(list->pml_next, nullptr);
    EXPECT_EQ(list->pml_next->pml_map.pm_port, 9001u);
    EXPECT_EQ(list->pml_next->pml_next, nullptr);
    EXPECT_EQ(encode_with([&](XDR *x) { return __krzm_xdr_pmaplist(x, &list); }), two);
    __krzm_xdr_free(list_proc, &list);
    EXPECT_EQ(list, nullptr);

    // The argument length is written after the arguments are encoded.
    unsigned int value = 77;
    struct rmtcallargs a = {390103, 2, 4, 0, &value, u_int_proc};
    EXPECT_EQ(encode_with([&](XDR *x) { return __krzm_xdr_rmtcall_args(x, &a); }),
              words({390103, 2, 4, 4, 77}));
    EXPECT_EQ(a.arglen, 4u);
    struct rmtcallargs none = {390103, 2, 0, 0, nullptr, __krzm_xdr_void};
    EXPECT_EQ(encode_with([&](XDR *x) { return __krzm_xdr_rmtcall_args(x, &none); }),
              words({390103, 2, 0, 0}));

    uint32_t port = 0;
    unsigned int result = 0;
    struct rmtcallres r = {&port, 0, &result, u_int_proc};
    memstream rin(words({9001, 4, 78}), XDR_DECODE);
    ASSERT_TRUE(__krzm_xdr_rmtcallres(&rin.x, &r));
    EXPECT_EQ(port, 9001u);
    EXPECT_EQ(r.resultslen, 4u);
    EXPECT_EQ(result, 78u);
}

TEST(PmapRecords, DamagedListsAreRefusedAndLeaveNothingAllocated)
{
    bytes bad[] = {{},
                   words({1, 100000, 2, 6}),             // mapping cut short
                   words({1, 100000, 2, 6, 7938}),       // no end marker
                   words({1, 100000, 2, 6, 7938, 1, 5}), // second mapping cut short
                   {0, 0, 0}};
    for (auto &b : bad) {
        struct pmaplist *list = nullptr;
        memstream in(b, XDR_DECODE);
        EXPECT_FALSE(__krzm_xdr_pmaplist(&in.x, &list));
        EXPECT_EQ(list, nullptr);
    }
    // A list longer than any port mapper holds is refused, not decoded into memory without end.
    bytes longlist;
    for (unsigned i = 0; i <= PMAP_LIST_MAX; i++) {
        bytes item = words({1, i, 1, 6, 1000});
        longlist.insert(longlist.end(), item.begin(), item.end());
    }
    longlist = cat(longlist, word(0));
    struct pmaplist *list = nullptr;
    memstream in(longlist, XDR_DECODE);
    EXPECT_FALSE(__krzm_xdr_pmaplist(&in.x, &list));
    EXPECT_EQ(list, nullptr);
}

TEST(PmapCache, EnvironmentGroupsAreReadAndBadOnesSkipped)
{
    struct {
        const char *text;
        uint32_t prog, vers;
        unsigned short port;
    } cases[] = {
        {"{390113,1,6,7937}{390103,2,6,9001}", 390103, 2, 9001},
        {"{390113,1,6,7937}{390103,2,6,9001}", 390113, 1, 7937},
        {"x{390103,2,6,9001}", 390103, 2, 0},                   // not starting with a brace: ignored
        {"{390113,1,6,7937}{390103,2,6,9001", 390113, 1, 7937}, // missing brace keeps the groups before
        {"{390113,1,6,7937}{390103,2,6,9001", 390103, 2, 0},
        {"{390113,1,6,7937} {390103,2,6,9001}", 390103, 2, 0}, // something between groups ends parsing
        {"{390103,2,6,0}", 390103, 2, 0},                      // ports outside 1 to 65535 are skipped
        {"{390103,2,6,70000}", 390103, 2, 0},
        {"{390103,2,6,-1}", 390103, 2, 0},
        {"{390103,2,6,4294976297}", 390103, 2, 9001},             // cut to 32 bits first: 2^32 + 9001 is 9001
        {"{390103,2,6,65536}{390113,1,6,7937}", 390113, 1, 7937}, // a skipped group does not stop parsing
        {"{390103,2,6,9001}{390103,2,6,9002}", 390103, 2, 9002},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.text);
        ASSERT_EQ(setenv(PMAP_ENV_NAME, c.text, 1), 0);
        pmap_cache_clear();
        get_rpc_t_varp()->pmap_cache_loaded = 0;
        EXPECT_EQ(cached(c.prog, c.vers), c.port);
        EXPECT_STREQ(getenv(PMAP_ENV_NAME), c.text); // read, never changed
    }
    unsetenv(PMAP_ENV_NAME);
}

TEST(PmapCache, OnlyCacheableProgramsAreStoredAndExported)
{
    if (!kptest::in_fresh_process()) return; // it switches the cache off for the process
    unsetenv(PMAP_ENV_NAME);
    EXPECT_EQ(populate_pmaps(100003, 3, 6, 2049, 1), 0);
    EXPECT_EQ(populate_pmaps(390103, 2, 17, 9001, 1), 0); // cacheable over TCP only
    EXPECT_EQ(getenv(PMAP_ENV_NAME), nullptr);
    EXPECT_EQ(populate_pmaps(390103, 2, 6, 9001, 0), 1);
    EXPECT_EQ(getenv(PMAP_ENV_NAME), nullptr);
    EXPECT_EQ(populate_pmaps(390113, 1, 6, 7937, 1), 1);
    EXPECT_STREQ(getenv(PMAP_ENV_NAME), "{390113,1,6,7937}{390103,2,6,9001}");
    EXPECT_EQ(populate_pmaps(390103, 2, 6, 9005, 1), 1); // same mapping: the port is replaced in place
    EXPECT_STREQ(getenv(PMAP_ENV_NAME), "{390113,1,6,7937}{390103,2,6,9005}");
    EXPECT_EQ(cached(390103, 2), 9005);
    EXPECT_EQ(cached(390103, 3), 0);

    pmap_unset_cache(390113, 1);
    EXPECT_STREQ(getenv(PMAP_ENV_NAME), "{390103,2,6,9005}");
    pmap_cache_clear();
    EXPECT_EQ(cached(390103, 2), 0);
    EXPECT_STREQ(getenv(PMAP_ENV_NAME), "{390103,2,6,9005}"); // clearing leaves the environment
    // add_pamp_to_env exports only what the thread has cached.
    add_pamp_to_env(390103, 2);
    EXPECT_STREQ(getenv(PMAP_ENV_NAME), "{390103,2,6,9005}");
    EXPECT_EQ(populate_pmaps(390105, 1, 6, 1234, 0), 1);
    add_pamp_to_env(390105, 1);
    EXPECT_STREQ(getenv(PMAP_ENV_NAME), "{390105,1,6,1234}");

    // The text stops after the group that takes it past the limit.
    for (uint32_t v = 0; v < 700; v++)
        populate_pmaps(390103, 1000000 + v, 6, 60000, 0);
    populate_pmaps(390103, 0, 6, 60000, 1);
    size_t len = strlen(getenv(PMAP_ENV_NAME));
    EXPECT_GT(len, (size_t)PMAP_ENV_TEXT_LIMIT);
    EXPECT_LT(len, (size_t)PMAP_ENV_BUFSIZE);
    EXPECT_EQ(getenv(PMAP_ENV_NAME)[len - 1], '}');

    disable_cacheable_pmap();
    EXPECT_EQ(cached(390103, 0), 0);
    unsetenv(PMAP_ENV_NAME);
}

TEST(PmapCache, ChildProcessFindsTheInheritedPortWithoutACall)
{
    unsetenv(PMAP_ENV_NAME);
    pmap_cache_clear(); // what earlier cases of this thread cached is not this child's
    ASSERT_EQ(populate_pmaps(390103, 2, 6, 9001, 1), 1);
    ASSERT_EQ(populate_pmaps(390113, 1, 6, 7937, 1), 1);
    peer_proc child;
    ASSERT_TRUE(child.start({KP_PMAP_CHILD, "390103", "2"}));
    EXPECT_EQ(child.first_line, "{390113,1,6,7937}{390103,2,6,9001} 9001");
    peer_proc other;
    ASSERT_TRUE(
        other.start({KP_PMAP_CHILD, "390103", "3"})); // not cached: the port mapper is asked, and absent
    EXPECT_EQ(other.first_line, "{390113,1,6,7937}{390103,2,6,9001} 0");
    unsetenv(PMAP_ENV_NAME);
}

TEST(PmapCache, RefusedConnectionClearsTheCache)
{
    unsetenv(PMAP_ENV_NAME);
    // A port nothing listens on: bound, read back, closed.
    int s = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in sin = loopback();
    ASSERT_EQ(bind(s, (struct sockaddr *)&sin, sizeof sin), 0);
    socklen_t len = sizeof sin;
    getsockname(s, (struct sockaddr *)&sin, &len);
    int dead = ntohs(sin.sin_port);
    close(s);

    ASSERT_EQ(populate_pmaps(390103, 2, 6, dead, 1), 1);
    EXPECT_EQ(cached(390103, 2), dead);
    struct sockaddr_in to = loopback();
    int sock = -1;
    CLIENT *c = __krzm_clnttcp_create((struct sockaddr *)&to, 390103, 2, &sock, 0, 0);
    EXPECT_EQ(c, nullptr);
    if (c != nullptr) clnt_destroy_with_auth(&c);
    EXPECT_EQ(cached(390103, 2), 0); // asked for again next time, not read back from the environment
    unsetenv(PMAP_ENV_NAME);
}

TEST(PmapNames, FixedAnswersNeedNoLookup)
{
    char buf[8];
    EXPECT_STREQ(pmap_port_getservice("no.such.host.invalid", PMAP_PRODUCT_PORT, buf), "portmapper");
    EXPECT_STREQ(pmap_port_getservice(nullptr, 111, buf), "client services");
    EXPECT_STREQ(pmap_port_getservice("", 111, buf), "client services");
    EXPECT_STREQ(pmap_port_getservice("no.such.host.invalid", 111, buf), "client services");
    int product = 0, system = 0;
    EXPECT_EQ(pmap_get_portmapper_ports(&system, &product), PMAP_PRODUCT_PORT);
    EXPECT_EQ(product, PMAP_PRODUCT_PORT);
    EXPECT_EQ(pmap_get_portmapper_ports(&system, nullptr), system);
    EXPECT_EQ(system, 111); // "sunrpc" of the service database
}

TEST(PmapBroadcast, WithoutAResultFunctionItSendsOnceAndSucceeds)
{
    EXPECT_EQ(__krzm_clnt_broadcast(390103, 2, 0, nullptr, nullptr, nullptr, nullptr, nullptr), RPC_SUCCESS);
}

TEST(PmapCache, EachThreadHasItsOwnCacheReleasedWhenItEnds)
{
    unsetenv(PMAP_ENV_NAME);
    ASSERT_EQ(populate_pmaps(390103, 2, 6, 9001, 0), 1);
    unsigned short seen_in_thread = 1;
    // The other thread's entries are freed at its end: the leak checker watches.
    std::thread t([&] {
        seen_in_thread = cached(390103, 2);
        for (uint32_t v = 0; v < 50; v++)
            populate_pmaps(390113, v, 6, 7000 + (int)v, 0);
    });
    t.join();
    EXPECT_EQ(seen_in_thread, 0);
    EXPECT_EQ(cached(390103, 2), 9001);
    EXPECT_EQ(cached(390113, 1), 0);
}
