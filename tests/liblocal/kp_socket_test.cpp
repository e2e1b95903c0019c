// Socket wrappers on 127.0.0.1 (IPv4 addresses on IPv6 sockets and back),
// the local host name with its start-up checks (failures end the process
// with status 1), domain names, descriptor sets, disk usage with a link loop,
// RPC program names and protocol names.
#include "liblocal/kp_error.h"
#include "liblocal/kp_socket.h"
#include "tests/support/freshprocess.h"
#include "tests/support/loopback_names.h"
#include "tests/support/tempdir.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <dirent.h>
#include <fstream>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// Canonical name the stand-in resolver gives the host name; empty: the system's answer.
std::string canon_for_host;
bool host_fails = false;
bool v6_loopback_unnamed = false;

int test_getaddrinfo(const char *name, const char *service, const struct addrinfo *hints,
                     struct addrinfo **res)
{
    char host[256];
    gethostname(host, sizeof host);
    bool is_host = name != nullptr && strcasecmp(name, host) == 0;
    if (is_host && host_fails) return EAI_NONAME;
    int rc = getaddrinfo(name, service, hints, res);
    if (rc == 0 && is_host && !canon_for_host.empty() && (*res)->ai_canonname != nullptr) {
        free((*res)->ai_canonname);
        (*res)->ai_canonname = strdup(canon_for_host.c_str());
    }
    return rc;
}

// Names ::1 when the hosts file does not, unless a test wants it unnamed.
int test_getnameinfo(const struct sockaddr *sa, socklen_t len, char *host, socklen_t hostlen, char *serv,
                     socklen_t servlen, int flags)
{
    const struct sockaddr_in6 *s6 = (const struct sockaddr_in6 *)sa;
    if (v6_loopback_unnamed && sa->sa_family == AF_INET6 && IN6_IS_ADDR_LOOPBACK(&s6->sin6_addr) &&
        host != nullptr)
        return EAI_NONAME;
    return kptest::loopback_getnameinfo(sa, len, host, hostlen, serv, servlen, flags);
}

void install_resolver()
{
    kp_resolver_methods m = {test_getaddrinfo, nullptr, test_getnameinfo};
    kp_resolver_config(&m);
}

class Sockets : public ::testing::Test
{
  protected:
    void SetUp() override { install_resolver(); }
    void TearDown() override { kp_resolver_config(nullptr); }
};

kp_inet_addr addr(const char *text, int port)
{
    kp_inet_addr a;
    EXPECT_EQ(kp_inet_pton(text, &a), 0);
    kp_inet_setport(&a, htons((uint16_t)port));
    return a;
}

TEST_F(Sockets, Ipv4AddressesWorkOnIpv6SocketsAndBack)
{
    int family = 0;
    int server = kp_socket_unspec(&family, SOCK_STREAM, 0);
    ASSERT_GE(server, 0);
    if (family != AF_INET6) GTEST_SKIP() << "no IPv6 sockets here";
    kp_inet_addr any = addr("127.0.0.1", 0);
    ASSERT_EQ(kp_bind(server, &any, 0), 0);
    kp_inet_addr bound;
    socklen_t blen = sizeof bound;
    ASSERT_EQ(kp_getsockname(server, &bound, &blen), 0);
    EXPECT_EQ(bound.sa.sa_family, AF_INET6);
    char text[64];
    EXPECT_STREQ(kp_inet_ntop(&bound, text, sizeof text), "127.0.0.1") << "bound to ::ffff:127.0.0.1";
    ASSERT_EQ(kp_listen(server, 1), 0);

    int client = kp_socket(AF_INET, SOCK_STREAM, 0);
    kp_inet_addr to = addr("::ffff:127.0.0.1", ntohs(kp_inet_getport(&bound)));
    ASSERT_EQ(kp_connect(client, &to, sizeof to.sin6), 0);
    kp_inet_addr peer;
    socklen_t plen = sizeof peer;
    int conn = kp_accept(server, &peer, &plen);
    ASSERT_GE(conn, 0);
    EXPECT_EQ(kp_send(client, "ping", 4, 0), 4);
    char buf[8] = {};
    EXPECT_EQ(kp_recv(conn, buf, sizeof buf, 0), 4);
    EXPECT_STREQ(buf, "ping");
    struct iovec iov[2] = {{(void *)"ab", 2}, {(void *)"cd", 2}};
    EXPECT_EQ(kp_sendv(conn, iov, 2), 4);
    char in[4];
    struct iovec rv = {in, sizeof in};
    EXPECT_EQ(kp_recvv(client, &rv, 1), 4);
    EXPECT_EQ(kp_shutdown(client, SHUT_RDWR), 0);
    EXPECT_EQ(kp_getsockfamily(client), AF_INET);
    for (int fd : {conn, client, server})
        EXPECT_EQ(kp_closesocket(fd), 0);
}

TEST_F(Sockets, SendtoAdaptsLoopbackAndRefusesOtherIpv6OnIpv4)
{
    int rx = kp_socket(AF_INET, SOCK_DGRAM, 0);
    kp_inet_addr here = addr("127.0.0.1", 0);
    ASSERT_EQ(kp_bind(rx, &here, 0), 0);
    kp_inet_addr bound;
    socklen_t blen = sizeof bound;
    ASSERT_EQ(kp_getsockname(rx, &bound, &blen), 0);
    int port = ntohs(kp_inet_getport(&bound));

    int tx = kp_socket(AF_INET, SOCK_DGRAM, 0);
    kp_inet_addr mapped = addr("::ffff:127.0.0.5", port);
    EXPECT_EQ(kp_sendto(tx, "x", 1, 0, &mapped), 1);
    char c = 0;
    kp_inet_addr from;
    socklen_t flen = sizeof from;
    EXPECT_EQ(kp_recvfrom(rx, &c, 1, 0, &from, &flen), 1);
    EXPECT_EQ(c, 'x');
    kp_inet_addr global = addr("fd00::5", port);
    EXPECT_EQ(kp_sendto(tx, "y", 1, 0, &global), -1);
    EXPECT_NE(kp_error_get_last(), 0u);
    kp_closesocket(tx);
    kp_closesocket(rx);
}

TEST_F(Sockets, SmallWrappers)
{
    EXPECT_EQ(kp_closesocket(-1), -1);
    EXPECT_EQ(kp_error_get_last(), kp_error_from_errno(EBADF));
    EXPECT_EQ(kp_getsockname(0, nullptr, nullptr), -1);
    EXPECT_EQ(kp_error_get_last(), kp_error_from_errno(EINVAL));

    kp_fd_set set;
    KP_FD_ZERO(&set);
    KP_FD_SET(1024, &set);
    KP_FD_SET(-1, &set);
    kp_fd_set zero = {};
    EXPECT_EQ(memcmp(&set, &zero, sizeof set), 0);
    EXPECT_EQ(KP_FD_ISSET(1024, &set), 0);
    KP_FD_SET(70, &set);
    EXPECT_EQ(set.bits[1], (uint64_t)1 << 6);
    EXPECT_EQ(KP_FD_ISSET(70, &set), 1);
    KP_FD_CLR(70, &set);
    EXPECT_EQ(KP_FD_ISSET(70, &set), 0);

    int fds[2];
    ASSERT_EQ(kp_socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    kp_fd_set rd;
    KP_FD_ZERO(&rd);
    KP_FD_SET(fds[0], &rd);
    struct timeval tv = {0, 0};
    EXPECT_EQ(kp_select(fds[0] + 1, &rd, nullptr, nullptr, &tv), 0);
    EXPECT_EQ(tv.tv_sec, 0);
    kp_send(fds[1], "z", 1, 0);
    tv.tv_sec = 30;
    KP_FD_SET(fds[0], &rd);
    EXPECT_EQ(kp_select(fds[0] + 1, &rd, nullptr, nullptr, &tv), 1);
    EXPECT_EQ(tv.tv_sec, 30) << "the caller's time-out is not changed";
    struct pollfd p = {fds[0], POLLIN, 0};
    EXPECT_EQ(kp_poll(&p, 1, 0), 1);
    EXPECT_EQ(kpsononblock(fds[0]), 1);
    EXPECT_TRUE(fcntl(fds[0], F_GETFL) & O_NONBLOCK);
    EXPECT_EQ(kpsoblock(fds[0]), 1);
    EXPECT_FALSE(fcntl(fds[0], F_GETFL) & O_NONBLOCK);
    EXPECT_EQ(kpsononblock(-1), 0);
    int one = 1;
    EXPECT_EQ(kp_setsockopt(fds[0], SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one), 0);
    kp_closesocket(fds[0]);
    kp_closesocket(fds[1]);

    ASSERT_NE(kp_getprotobyname("tcp"), nullptr);
    EXPECT_EQ(kp_getprotobyname("tcp")->p_proto, 6);
    struct {
        int n;
        const char *text;
    } protos[] = {{4, "OTHER"}, {255, "RAW"}, {6, "TCP"}, {58, "ICMPV6"}, {132, "SCTP"}};
    for (auto &r : protos)
        EXPECT_STREQ(kp_ipproto_description(r.n), r.text);
}

TEST_F(Sockets, LocalHostNameIsTheCanonicalName)
{
    char host[256];
    ASSERT_EQ(kp_gethostname(host, sizeof host), 0);
    char sys[256];
    gethostname(sys, sizeof sys);
    EXPECT_STREQ(host, sys) << "kp_gethostname gives the system's own name";
    struct addrinfo hints = {}, *res = nullptr;
    hints.ai_flags = AI_CANONNAME;
    ASSERT_EQ(getaddrinfo(sys, nullptr, &hints, &res), 0);
    std::string canon = res->ai_canonname;
    freeaddrinfo(res);
    for (char &c : canon)
        c = (char)tolower((unsigned char)c);
    char local[KP_LOCALHOST_SIZE];
    EXPECT_EQ(std::string(kp_getlocalhost(local, sizeof local)), canon.substr(0, 64));
    char small[3];
    EXPECT_EQ(strlen(kp_getlocalhost(small, sizeof small)), 2u);
}

// Runs body in a child process with the stand-in resolver and checks it exits 0.
#define IN_CHILD(body)                                                                                       \
    EXPECT_EXIT(                                                                                             \
        {                                                                                                    \
            install_resolver();                                                                              \
            body;                                                                                            \
        },                                                                                                   \
        ::testing::ExitedWithCode(0), "")

TEST(LocalHostStartup, DnsDomainIsEverythingAfterTheFirstDot)
{
    if (!kptest::in_fresh_process()) return; // the local host is looked up once per process
    struct {
        const char *canon, *domain;
    } rows[] = {{"vmhost", ""}, {"vmhost.example", "example"}, {"VMHOST.Example.TEST", "example.test"}};
    for (auto &r : rows) {
        canon_for_host = r.canon;
        IN_CHILD({
            char buf[64];
            int rc = kp_getdnsdomain(buf, sizeof buf);
            exit(rc == 0 && strcmp(buf, r.domain) == 0 ? 0 : 1);
        });
    }
    canon_for_host = "vmhost.example.test";
    IN_CHILD({
        char buf[12];
        exit(kp_getdnsdomain(buf, sizeof buf) == -1 && errno == ERANGE ? 0 : 1);
    });
    canon_for_host.clear();
}

TEST(LocalHostStartup, UnresolvableHostNameEndsTheProcess)
{
    if (!kptest::in_fresh_process()) return; // the local host is looked up once per process
    host_fails = true;
    EXPECT_EXIT(
        {
            install_resolver();
            kp_socket(AF_INET, SOCK_STREAM, 0);
            exit(0);
        },
        ::testing::ExitedWithCode(1),
        "Failed to resolve hostname .* to an internet address.*/etc/hosts file or DNS");
    host_fails = false;
}

TEST(LocalHostStartup, UnnamedIpv6LoopbackEndsTheProcess)
{
    if (!kptest::in_fresh_process()) return; // the local host is looked up once per process
    kp_ifaddress *list = nullptr;
    ASSERT_EQ(kp_get_ifaddresses(&list), 0);
    bool has = false;
    for (kp_ifaddress *i = list; i != nullptr; i = i->next)
        if (i->addr.sa.sa_family == AF_INET6 && IN6_IS_ADDR_LOOPBACK(&i->addr.sin6.sin6_addr)) has = true;
    kp_free_ifaddresses(list);
    if (!has) GTEST_SKIP() << "no ::1 here";
    v6_loopback_unnamed = true;
    EXPECT_EXIT(
        {
            install_resolver();
            char buf[64];
            kp_getlocalhost(buf, sizeof buf);
            exit(0);
        },
        ::testing::ExitedWithCode(1), "Failed to resolve the IPv6 localhost address ::1");
    v6_loopback_unnamed = false;
}

TEST(DomainName, FitsOrFailsWithErange)
{
    char name[64];
    ASSERT_EQ(getdomainname(name, sizeof name), 0);
    size_t len = strlen(name);
    std::string buf(len + 1, 'x');
    ASSERT_EQ(kp_getdomainname(buf.data(), len + 1), 0);
    if (len > 0) {
        EXPECT_EQ(kp_getdomainname(buf.data(), len), -1);
        EXPECT_EQ(errno, ERANGE);
    }
}

void write_file(const std::string &path, size_t size)
{
    std::ofstream(path) << std::string(size, 'd');
}

TEST(DiskUsage, FilesFoldersAndLinkLoops)
{
    kptest::tempdir dir;
    uint64_t total = 99;
    write_file(dir.file("f"), 1234);
    EXPECT_EQ(kp_diskusage(dir.file("f").c_str(), &total), 0);
    EXPECT_EQ(total, 1234u);

    mkdir(dir.file("empty").c_str(), 0755);
    EXPECT_EQ(kp_diskusage(dir.file("empty").c_str(), &total), 0);
    EXPECT_EQ(total, 0u);

    mkdir(dir.file("top").c_str(), 0755);
    mkdir(dir.file("top/sub").c_str(), 0755);
    write_file(dir.file("top/sub/file"), 500);
    struct stat sub;
    stat(dir.file("top/sub").c_str(), &sub);
    EXPECT_EQ(kp_diskusage(dir.file("top").c_str(), &total), 0);
    EXPECT_EQ(total, (uint64_t)sub.st_size + 500);

    // A link back to an ancestor is counted once, not walked for ever.
    ASSERT_EQ(symlink("..", dir.file("top/sub/up").c_str()), 0);
    EXPECT_EQ(kp_diskusage(dir.file("top").c_str(), &total), 0);
    struct stat top;
    stat(dir.file("top").c_str(), &top);
    EXPECT_EQ(total, (uint64_t)sub.st_size + 500 + (uint64_t)top.st_size);

    EXPECT_LT(kp_diskusage(dir.file("missing").c_str(), &total), 0);
    EXPECT_EQ(total, 0u);
}

// readdir's records are only as long as their names: a copy must stop there,
// also for the last record of the library's buffer (many short names fill it).
TEST(ReadDir, EveryEntryOfAFullFolderComesBackWhole)
{
    kptest::tempdir dir;
    std::set<std::string> made;
    for (int i = 0; i < 3000; i++) {
        std::string name = std::to_string(i);
        made.insert(name);
        std::ofstream(dir.file(name)).put('x');
    }
    DIR *d = opendir(dir.path().c_str());
    ASSERT_NE(d, nullptr);
    std::set<std::string> seen;
    struct dirent entry;
    while (kp_readdir(d, &entry) != nullptr)
        seen.insert(entry.d_name);
    closedir(d);
    seen.erase(".");
    seen.erase("..");
    EXPECT_EQ(seen, made);
}

TEST(RpcNames, BuiltInTableThenSystemDatabase)
{
    struct rpcent *r = kp_getrpcbyname("PORTMAPPER");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->r_number, 100000);
    ASSERT_NE(r->r_aliases, nullptr);
    EXPECT_NE(r->r_aliases[0], nullptr);
    r = kp_getrpcbynumber(390103);
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r->r_name, "bxrd");
    struct rpcent *sys = kp_getrpcbyname("nfs");
    if (access("/etc/rpc", R_OK) == 0) {
        ASSERT_NE(sys, nullptr);
        EXPECT_EQ(sys->r_number, 100003);
    }
    EXPECT_EQ(kp_getrpcbyname("no-such-program-kp"), nullptr);
}

} // namespace

namespace
{

TEST(LinkLocalConnect, WithoutInterfacesItFailsInsteadOfClaimingSuccess)
{
    if (!kptest::in_fresh_process()) return; // the interface list is taken once per process
    // No call has taken the start-up interface list in this process.
    int fd = socket(AF_INET6, SOCK_STREAM, 0);
    if (fd < 0) GTEST_SKIP() << "no IPv6 sockets here";
    kp_inet_addr ll;
    ASSERT_EQ(kp_inet_pton("fe80::1", &ll), 0);
    kp_inet_setport(&ll, htons(9));
    EXPECT_EQ(kp_connect(fd, &ll, sizeof ll.sin6), -1);
    EXPECT_EQ(errno, ENETUNREACH);
    EXPECT_EQ(kp_error_get_last(), kp_error_from_errno(ENETUNREACH));
    close(fd);
}

} // namespace
