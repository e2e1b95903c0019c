// The descriptor-owning base: set-up, buffers, binding and connecting on
// loopback, readiness waits on one and many sockets, closing, interfaces.
#include "quillet/io/sockimpl.h"
#include "tests/quillet/logcapture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{

// The smallest concrete implementation: open state is "has a descriptor".
class plainimpl : public sockimpl
{
  public:
    plainimpl() : sockimpl(0, 0) {}
    bool open(const ustring &) override { return false; }
    bool isclosed() const override { return fd < 0; }
    ustring describe() const override { return ustring::sprintf("plain fd=%d", fd); }
};

int listener(uint16_t &port)
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, (struct sockaddr *)&a, sizeof a);
    socklen_t l = sizeof a;
    getsockname(s, (struct sockaddr *)&a, &l);
    ::listen(s, 8);
    port = ntohs(a.sin_port);
    return s;
}

} // namespace

TEST(sockimpl, setup_and_close_once)
{
    kptest::logcapture log;
    plainimpl p;
    EXPECT_FALSE(p.initsock(-1));
    EXPECT_TRUE(log.has("sockimpl::initsock null socket"));
    EXPECT_EQ(p.testsocket(1, true), -1); // closed: no poll

    int s = socket(sockaddr_family_default(), SOCK_STREAM, 0);
    ASSERT_TRUE(p.initsock(s));
    EXPECT_EQ(p.bufsize, 60000u);
    EXPECT_FALSE(log.has("Socket buffer size (recv) requested"));
    int one = 0;
    socklen_t l = sizeof one;
    getsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, &l);
    EXPECT_EQ(one, 1);
    p.close();
    EXPECT_EQ(fcntl(s, F_GETFD), -1);
    int again = socket(AF_INET, SOCK_STREAM, 0); // may reuse the number
    p.close();                                   // must not close it
    EXPECT_NE(fcntl(again, F_GETFD), -1);
    close(again);
}

TEST(sockimpl, capped_buffer_is_reported)
{
    kptest::logcapture log;
    plainimpl p;
    ASSERT_TRUE(p.initsock(socket(AF_INET, SOCK_STREAM, 0)));
    int rmax = 0;
    FILE *f = fopen("/proc/sys/net/core/rmem_max", "r");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fscanf(f, "%d", &rmax), 1);
    fclose(f);
    // Well above what the system allows an unprivileged process.
    int64_t ask = (int64_t)rmax * 4 + 100000;
    if (ask >= 2147483647) GTEST_SKIP() << "rmem_max too large to exceed";
    p.setbuffer(SO_RCVBUF, ask, "recv");
    EXPECT_TRUE(log.has("Socket buffer size (recv) requested"));
    EXPECT_TRUE(log.has("recv socket buffer too small"));
    EXPECT_TRUE(log.has("add to rc.d: /sbin/sysctl -w net.core.rmem_max=8388608"));
}

TEST(sockimpl, connect_with_and_without_timer)
{
    uint16_t port;
    int ls = listener(port);
    ipaddress srv;
    srv.set("127.0.0.1", port);
    ASSERT_TRUE(srv.isset());
    for (double timeout : {0.0, 5.0}) {
        plainimpl c;
        ASSERT_TRUE(c.initclient(socket(sockaddr_family_default(), SOCK_STREAM, 0), srv, "", timeout))
            << timeout;
        EXPECT_EQ(c.testsocket(5, false), 1);
    }
    close(ls);
    // Nobody listens any more: refused.
    plainimpl r;
    kptest::logcapture log;
    EXPECT_FALSE(r.initclient(socket(sockaddr_family_default(), SOCK_STREAM, 0), srv, "", 0));
    EXPECT_TRUE(log.has("sockimpl::init connect returns -1"));
}

TEST(sockimpl, bind_to_named_address)
{
    plainimpl p;
    p.port = 0;
    int s = socket(sockaddr_family_default(), SOCK_STREAM, 0);
    ASSERT_TRUE(p.initserver(s, "127.0.0.1"));
    ipaddress own;
    struct sockaddr_storage ss;
    socklen_t l = sizeof ss;
    getsockname(s, (struct sockaddr *)&ss, &l);
    own.fromsockaddr((struct sockaddr *)&ss, l);
    EXPECT_EQ(own.text(false), ustring("127.0.0.1"));
}

TEST(sockimpl, many_socket_wait)
{
    int a[2], b[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, a);
    socketpair(AF_UNIX, SOCK_STREAM, 0, b);
    plainimpl pa, pb;
    pa.fd = a[0];
    pb.fd = b[0];
    std::vector<sockimpl *> list{&pa, &pb};
    EXPECT_EQ(sockimpl::testsockets(list, 0, true), nullptr); // nothing ready: time-out
    ASSERT_EQ(write(b[1], "x", 1), 1);
    EXPECT_EQ(sockimpl::testsockets(list, 5, true), &pb);
    EXPECT_EQ(sockimpl::waitreadable(list, 5), &pb);
    // A hung-up peer counts as ready rather than being polled in a loop.
    char c;
    ASSERT_EQ(read(b[0], &c, 1), 1);
    close(a[1]);
    EXPECT_EQ(sockimpl::testsockets(list, 5, true), &pa);
    // An invalid descriptor fails the wait.
    plainimpl bad;
    bad.fd = 1000;
    std::vector<sockimpl *> badlist{&bad};
    EXPECT_EQ(sockimpl::testsockets(badlist, 5, true), sockimpl::pollfailed());
    EXPECT_EQ(sockimpl::waitreadable(badlist, 0), nullptr);
    bad.fd = -1;
    close(b[1]);
}

TEST(sockimpl, interfaces)
{
    std::vector<ipaddress> lo;
    localaddresses(lo, "LO");
    bool found = false;
    for (auto &a : lo)
        found = found || a.text(false) == ustring("127.0.0.1");
    EXPECT_TRUE(found);
    stringlist names = interfacenames();
    bool haslo = false;
    for (uint32_t i = 0; i < names.size(); i++)
        haslo = haslo || names[i] == ustring("lo");
    EXPECT_TRUE(haslo);
    sockioctl q("lo");
    EXPECT_EQ(q.hwaddr(), 0u);
    EXPECT_TRUE(q.ifflags() & 0x8); // IFF_LOOPBACK
    sockioctl none("nosuchif0");
    EXPECT_ANY_THROW(none.hwaddr());
    EXPECT_EQ(sockimpl::libinit(false, false, "high", "", false), 0);
}

// An address record becomes a socket address of the socket's family: IPv4
// kept mapped on IPv6, the null address as the IPv4 wildcard, and no IPv4 form
// for an IPv6 address.
TEST(sockimpl, socket_address_of_a_family)
{
    struct row {
        const char *host;
        int family;
        socklen_t len;
        const char *text;
    };
    const row rows[] = {
        {"127.0.0.1", AF_INET, sizeof(struct sockaddr_in), "127.0.0.1"},
        {"127.0.0.1", AF_INET6, sizeof(struct sockaddr_in6), "::ffff:127.0.0.1"},
        {"", AF_INET, sizeof(struct sockaddr_in), "0.0.0.0"},
        {"::1", AF_INET6, sizeof(struct sockaddr_in6), "::1"},
        {"::1", AF_INET, 0, ""},
    };
    for (const row &r : rows) {
        ipaddress a;
        a.set(r.host, 4242);
        struct sockaddr_storage ss;
        EXPECT_EQ(sockaddrfor(a, ss, r.family), r.len) << r.host << " " << r.family;
        if (r.len == 0) continue;
        EXPECT_EQ(ss.ss_family, r.family);
        char buf[INET6_ADDRSTRLEN] = "";
        if (r.family == AF_INET) {
            const struct sockaddr_in *in = (const struct sockaddr_in *)&ss;
            EXPECT_EQ(ntohs(in->sin_port), 4242);
            inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
        } else {
            const struct sockaddr_in6 *in6 = (const struct sockaddr_in6 *)&ss;
            EXPECT_EQ(ntohs(in6->sin6_port), 4242);
            inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
        }
        EXPECT_STREQ(buf, r.text) << r.host;
        // And back: the same record.
        ipaddress back((const struct sockaddr *)&ss, r.len);
        if (a.isset()) {
            EXPECT_TRUE(back == a) << back.text(true).c_str();
        }
    }
}
