// The port ranges: how ranges are added, clipped, merged (also when a new
// range bridges two) and refused, the range text and totals, exclusions, and
// the bind loop over real sockets: the never-handed-out ports 7937 and 7938,
// giving up when every port is taken, the sequential walk, the reserved
// range, and both transports binding their local end in the connection
// range. The bind cases use fixed ports and run under tests/support/netns-run.
#include "liblocal/kp_errinfo.h"
#include "rpc/lib/clnt_tcp.h"
#include "rpc/lib/clnt_udp.h"
#include "rpc/lib/rpcport.h"
#include "tests/rpc/lib/echo_peer.h"

#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <set>
#include <string.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace
{

// Both ends belong to the range, so 5000 to 7000 is 2001 ports.
struct range {
    int low, high, type;
    bool refused; // an errinfo is expected
};

// The ranges are added in order to an empty set, and then only the one named type is looked at.
struct range_case {
    const char *name;
    std::vector<range> adds;
    int type;         // the type looked at
    const char *text; // rpcport_get_range_string
    int total;        // rpcport_get_range_total
};

// The buffer has exactly the given size, so the cut of the text can be tested. A null answer
// becomes a visible word instead of reaching the string constructor.
std::string range_text(int type, size_t size = 256)
{
    std::vector<char> buf(size);
    const char *s = rpcport_get_range_string(type, buf.data(), buf.size());
    return s != nullptr ? std::string(s) : std::string("(null)");
}

TEST(RpcPort, RangesAreClippedMergedAndRefused)
{
    // A type with no ranges reads "0-0" and totals 65535, and a list with ranges ends in two
    // blanks. Clipping 100-2000 for type 1 leaves 1024-2000, which is 977 ports. Ranges that only
    // touch, such as 1000-2000 and 2001-3000, join too.
    const range_case cases[] = {
        {"connection part below 1024 dropped", {{100, 2000, 1, false}}, 1, "1024-2000  ", 977},
        {"connection range all below 1024", {{100, 900, 1, false}}, 1, "0-0", 65535},
        {"overlap stretches", {{5000, 6000, 0, false}, {5500, 7000, 0, false}}, 0, "5000-7000  ", 2001},
        {"stretch downwards", {{5000, 6000, 0, false}, {4000, 5200, 0, false}}, 0, "4000-6000  ", 2001},
        {"adjacent ranges join", {{1000, 2000, 0, false}, {2001, 3000, 0, false}}, 0, "1000-3000  ", 2001},
        {"covered range changes nothing",
         {{1000, 2000, 0, false}, {1200, 1300, 0, false}},
         0,
         "1000-2000  ",
         1001},
        {"bridging range merges both",
         {{1000, 2000, 0, false}, {3000, 4000, 0, false}, {1500, 3500, 0, false}},
         0,
         "1000-4000  ",
         3001},
        {"bridging three",
         {{10, 20, 0, false}, {30, 40, 0, false}, {50, 60, 0, false}, {15, 55, 0, false}},
         0,
         "10-60  ",
         51},
        {"disjoint, newest first",
         {{9000, 9100, 1, false}, {10000, 10100, 1, false}},
         1,
         "10000-10100, 9000-9100  ",
         202},
        {"high above 65535 refused", {{60000, 70000, 0, true}}, 0, "0-0", 65535},
        {"low above high refused", {{5000, 4000, 0, true}}, 0, "0-0", 65535},
        {"negative refused", {{-5, 10, 0, true}}, 0, "0-0", 65535},
        {"unknown type refused", {{1000, 2000, 7, true}}, 0, "0-0", 65535},
        {"0-0 adds nothing", {{0, 0, 0, false}}, 0, "0-0", 65535},
        {"reserved type never changes", {{2000, 3000, 2, false}}, 2, "600-1023  ", 424},
        {"refused range leaves the others",
         {{1000, 2000, 0, false}, {1500, 65536, 0, true}},
         0,
         "1000-2000  ",
         1001},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        // Starting over for each case matters, since ranges left from the previous case would
        // merge with the new ones.
        rpcport_init();
        for (const auto &r : tc.adds) {
            errinfo *e = rpcport_add_range(r.low, r.high, r.type);
            EXPECT_EQ(e != nullptr, r.refused) << r.low << "-" << r.high;
            if (e != nullptr) {
                EXPECT_NE(strstr(e->text, "Cannot add port range"), nullptr) << e->text;
                // The error belongs to the caller and has to be released after its text was
                // checked.
                err_free(e);
            }
        }
        std::string text = range_text(tc.type);
        EXPECT_EQ(text, tc.text);
        EXPECT_EQ(rpcport_get_range_total(tc.type), tc.total);
    }
    rpcport_cleanup();
}

TEST(RpcPort, RangeTextIsCutToTheBuffer)
{
    rpcport_init();
    // With nowhere to write, even the closing zero, the answer is null: this covers both a missing
    // buffer and a size of zero.
    EXPECT_EQ(rpcport_get_range_string(0, nullptr, 10), nullptr);
    char one[1];
    EXPECT_EQ(rpcport_get_range_string(0, one, 0), nullptr);
    ASSERT_EQ(rpcport_add_range(9000, 9100, 0), nullptr);
    ASSERT_EQ(rpcport_add_range(10000, 10100, 0), nullptr);
    EXPECT_EQ(range_text(0, 64), "10000-10100, 9000-9100  ");
    // One byte is kept for the closing zero: size 8 leaves 7 characters, size 16 leaves 15, and
    // size 2 cuts "0-0" to "0".
    EXPECT_EQ(range_text(0, 8), "10000-1");
    EXPECT_EQ(range_text(0, 16), "10000-10100, 90");
    EXPECT_EQ(range_text(1, 2), "0");
    rpcport_cleanup();
    // The clean-up drops the ranges, and asking afterwards still works and answers as for an empty
    // set.
    EXPECT_EQ(range_text(0), "0-0");
}

TEST(RpcPort, ExclusionsSkipTheNeverHandedOutPortsAndGrow)
{
    rpcport_init();
    // Excluding the two ports that are never handed out is accepted without an error, like any
    // other port.
    EXPECT_EQ(rpcport_exclude_port(7938), nullptr);
    EXPECT_EQ(rpcport_exclude_port(7937), nullptr);
    // Forty distinct ports push the exclusion list well past a handful of entries. Only success is
    // checked here; that excluded ports are skipped is shown by a bind test below.
    for (int p = 20000; p < 20040; p++)
        EXPECT_EQ(rpcport_exclude_port((uint16_t)p), nullptr);
    EXPECT_EQ(rpcport_exclude_port(20000), nullptr); // already excluded
    rpcport_cleanup();
}

// The storage type is large enough for either address family, and the family found there decides
// which port field is read. Returns -1 when the socket has no readable address.
int bound_port(int sock)
{
    struct sockaddr_storage ss;
    socklen_t len = sizeof ss;
    if (getsockname(sock, (struct sockaddr *)&ss, &len) != 0) return -1;
    return ss.ss_family == AF_INET6 ? ntohs(((struct sockaddr_in6 *)&ss)->sin6_port)
                                    : ntohs(((struct sockaddr_in *)&ss)->sin_port);
}

// The zeroed address means all local addresses, so the port is taken for the whole host. The
// caller closes the socket; -1 means the port could not be bound.
int tcp_socket_on(int port)
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in sin;
    memset(&sin, 0, sizeof sin);
    sin.sin_family = AF_INET;
    sin.sin_port = htons((uint16_t)port);
    if (bind(s, (struct sockaddr *)&sin, sizeof sin) != 0) {
        close(s);
        return -1;
    }
    return s;
}

TEST(RpcPort, SocketsOfOtherFamiliesAreRefused)
{
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(s, 0);
    // Cleared first so that the error code checked below can only come from this call.
    errno = 0;
    EXPECT_EQ(__krzm_bindresvport(s, nullptr, RPCPORT_CONNECTION), -1);
    EXPECT_EQ(errno, EPFNOSUPPORT);
    close(s);
    // A type without ranges lets the system choose.
    rpcport_init();
    s = socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(__krzm_bindresvport(s, nullptr, RPCPORT_SERVICE), 0);
    EXPECT_GT(bound_port(s), 0);
    close(s);
}

// The cases below bind fixed ports: they run only inside netns-run.
class RpcPortNetns : public ::testing::Test
{
  protected:
    // A skip here keeps the test body from running, but TearDown still runs, so the clean-up must
    // bear being called without the init before it.
    void SetUp() override
    {
        if (getenv("KP_IN_NETNS") == nullptr) GTEST_SKIP() << "runs under tests/support/netns-run";
        rpcport_init();
    }
    void TearDown() override { rpcport_cleanup(); }
};

TEST_F(RpcPortNetns, NeverHandsOut7937Or7938AndGivesUpWhenAllAreTaken)
{
    // The range has 11 ports and two of them are never given out, which leaves the 9 that the loop
    // takes.
    ASSERT_EQ(rpcport_add_range(7930, 7940, RPCPORT_CONNECTION), nullptr);
    std::vector<int> held;
    std::set<int> seen;
    for (int i = 0; i < 9; i++) {
        int s = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_EQ(__krzm_bindresvport(s, nullptr, RPCPORT_CONNECTION), 0) << i;
        int p = bound_port(s);
        EXPECT_TRUE(p >= 7930 && p <= 7940 && p != 7937 && p != 7938) << p;
        EXPECT_EQ(rpcport_validate_port(s, RPCPORT_CONNECTION, nullptr), 1);
        seen.insert(p);
        // The sockets stay open so that their ports remain in use; if they were closed, the set
        // could see a port twice and the range would never run out.
        held.push_back(s);
    }
    EXPECT_EQ(seen.size(), 9u);
    // Every other port of the range is in use now.
    int s = socket(AF_INET, SOCK_STREAM, 0);
    errno = 0;
    // With 9 ports held and 2 withheld, the walk must end with an error rather than go round for
    // ever or hand out 7937 or 7938.
    EXPECT_EQ(__krzm_bindresvport(s, nullptr, RPCPORT_CONNECTION), -1);
    EXPECT_EQ(errno, EADDRNOTAVAIL);
    close(s);
    for (int h : held)
        close(h);
}

TEST_F(RpcPortNetns, ExcludedPortsAreSkippedAndTheWalkGoesOn)
{
    // Of the five ports, 41002 is excluded and 41000 is held by another socket, so exactly 41001,
    // 41003 and 41004 remain for the three binds.
    ASSERT_EQ(rpcport_add_range(41000, 41004, RPCPORT_SERVICE), nullptr);
    ASSERT_EQ(rpcport_exclude_port(41002), nullptr);
    int busy = tcp_socket_on(41000);
    ASSERT_GE(busy, 0);
    std::set<int> seen;
    std::vector<int> held;
    for (int i = 0; i < 3; i++) {
        int s = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_EQ(__krzm_bindresvport(s, nullptr, RPCPORT_SERVICE), 0);
        seen.insert(bound_port(s));
        held.push_back(s);
    }
    EXPECT_EQ(seen, (std::set<int>{41001, 41003, 41004}));
    int port = 0;
    EXPECT_EQ(rpcport_validate_port(held[0], RPCPORT_SERVICE, &port), 1);
    EXPECT_EQ(seen.count(port), 1u);
    // Validation goes by type: the same port counts as a service port but not as a connection
    // port, for which no range was added.
    EXPECT_EQ(rpcport_validate_port(held[0], RPCPORT_CONNECTION, nullptr), 0);
    for (int h : held)
        close(h);
    close(busy);
    // The cursors come round again once every port was walked.
    int s = socket(AF_INET, SOCK_STREAM, 0);
    // All ports are free again except the excluded one, so any of the other four is a right
    // answer; where the walk resumes is left open.
    EXPECT_EQ(__krzm_bindresvport(s, nullptr, RPCPORT_SERVICE), 0);
    int p = bound_port(s);
    EXPECT_TRUE(p >= 41000 && p <= 41004 && p != 41002) << p;
    close(s);
}

TEST_F(RpcPortNetns, ReservedPortsAndIpv6)
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    // Ports below 1024 normally need privilege to bind, so the system's error text is printed if
    // this fails.
    ASSERT_EQ(__krzm_bindresvport(s, nullptr, RPCPORT_RESERVED), 0) << strerror(errno);
    int port = 0;
    EXPECT_EQ(rpcport_validate_port(s, RPCPORT_RESERVED, &port), 1);
    EXPECT_GE(port, 600);
    EXPECT_LE(port, 1023);
    close(s);
    // Both ends count: 1023 - 600 + 1 = 424. No range was added for this type, so it is built in.
    EXPECT_EQ(rpcport_get_range_total(RPCPORT_RESERVED), 424);

    int s6 = socket(AF_INET6, SOCK_DGRAM, 0);
    // The checks on reserved ports have already run by now, so a host without IPv6 skips only the
    // rest.
    if (s6 < 0) GTEST_SKIP() << "no IPv6";
    ASSERT_EQ(rpcport_add_range(42000, 42010, RPCPORT_CONNECTION), nullptr);
    // This socket is a datagram one over IPv6, so the same range also serves another family and
    // another protocol.
    ASSERT_EQ(__krzm_bindresvport(s6, nullptr, RPCPORT_CONNECTION), 0);
    int p = bound_port(s6);
    EXPECT_TRUE(p >= 42000 && p <= 42010) << p;
    close(s6);
}

TEST_F(RpcPortNetns, BothTransportsBindTheirLocalEndInTheConnectionRange)
{
    ASSERT_EQ(rpcport_add_range(43000, 43020, RPCPORT_CONNECTION), nullptr);
    kptest::echo_server srv;
    for (int udp = 0; udp < 2; udp++) {
        struct sockaddr_in sin = srv.address();
        // With -1 the create call makes its own socket and stores it here, which is how the test
        // can look at the local port.
        int sock = -1;
        CLIENT *c = udp ? __krzm_clntudp_create((struct sockaddr *)&sin, kptest::KPECHO_PROG,
                                                kptest::KPECHO_VERS, {1, 0}, &sock)
                        : __krzm_clnttcp_create((struct sockaddr *)&sin, kptest::KPECHO_PROG,
                                                kptest::KPECHO_VERS, &sock, 0, 0);
        ASSERT_NE(c, nullptr);
        int p = bound_port(sock);
        EXPECT_TRUE(p >= 43000 && p <= 43020) << p;
        // The whole call may take 30 seconds, while the UDP client was created with a one-second
        // retry wait, so a lost datagram does not fail the test.
        struct timeval tmo = {30, 0};
        // A call that does nothing still needs an answer from the server, which proves the socket
        // works from the port it was bound to.
        EXPECT_EQ(CLNT_CALL(c, kptest::KPECHO_NULL, nullptr, nullptr, nullptr, nullptr, tmo), RPC_SUCCESS);
        CLNT_DESTROY(c);
    }
}

} // namespace
