// Stream descriptors: inherited descriptors, TCP against the test's own
// loopback peer on either loopback address under both forms of the hosts file
// (connect, refused, listen with a time-out), named pipes read
// by a second process and refused when something is planted at the path, and
// files; shared libraries loaded by path.
#include "quillet/base/sharedlib.h"
#include "quillet/base/streamdesc.h"
#include "tests/quillet/base/tracelines.h"
#include "tests/support/hostsfile.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

int sd(const std::string &t, bool w = false, int timeout = 10)
{
    return uwrapper::open_streamdesc(ustring(t.c_str()), w, timeout);
}

// A listening loopback socket and its port.
int listener(int &port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, (sockaddr *)&a, sizeof a);
    listen(fd, 1);
    socklen_t len = sizeof a;
    getsockname(fd, (sockaddr *)&a, &len);
    port = ntohs(a.sin_port);
    return fd;
}

TEST(StreamDesc, InheritedDescriptorTexts)
{
    struct {
        const char *text;
        int fd;
    } cases[] = {{"&5", 5}, {"&0x10", 16}, {"&010", 8}, {"&5x", -1}, {"&", -1}, {"&-1", -1}, {":", -1}};
    for (auto &c : cases) EXPECT_EQ(sd(c.text), c.fd) << c.text;
}

// A listening socket on the loopback address of family (AF_INET or AF_INET6)
// and port (0: a free one, read back into port); -1 when the family's loopback
// is not there.
int listener_on(int family, int &port)
{
    int fd = socket(family, SOCK_STREAM, 0);
    sockaddr_storage ss = {};
    socklen_t len = family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    if (family == AF_INET6) {
        auto *a = (sockaddr_in6 *)&ss;
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_loopback;
        a->sin6_port = htons((uint16_t)port);
        int on = 1;
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    } else {
        auto *a = (sockaddr_in *)&ss;
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a->sin_port = htons((uint16_t)port);
    }
    if (fd < 0 || bind(fd, (sockaddr *)&ss, len) != 0 || listen(fd, 4) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    getsockname(fd, (sockaddr *)&ss, &len);
    port = ntohs(family == AF_INET6 ? ((sockaddr_in6 *)&ss)->sin6_port : ((sockaddr_in *)&ss)->sin_port);
    return fd;
}

// Whether this machine has the loopback address of family.
bool has_loopback(int family)
{
    int port = 0;
    int fd = listener_on(family, port);
    if (fd < 0) return false;
    close(fd);
    return true;
}

// A connection from the loopback address of family to port; -1 when refused.
int connect_from(int family, int port)
{
    int c = socket(family, SOCK_STREAM, 0);
    sockaddr_storage ss = {};
    socklen_t len = family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    if (family == AF_INET6) {
        auto *a = (sockaddr_in6 *)&ss;
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_loopback;
        a->sin6_port = htons((uint16_t)port);
    } else {
        auto *a = (sockaddr_in *)&ss;
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a->sin_port = htons((uint16_t)port);
    }
    if (connect(c, (sockaddr *)&ss, len) == 0) return c;
    close(c);
    return -1;
}

// Each case under both forms of the hosts file: localhost as 127.0.0.1 alone,
// and as ::1 and 127.0.0.1 (a standard Debian install, where ::1 comes first).
struct StreamDescLoopback : ::testing::TestWithParam<kptest::hostsfile::form> {
    void SetUp() override
    {
        hosts.reset(new kptest::hostsfile(GetParam()));
        if (!hosts->ok()) GTEST_SKIP() << "no hosts file of the test's own: " << hosts->why();
    }
    // The peers' families localhost names in this case's hosts file.
    std::vector<int> families() const
    {
        std::vector<int> f = {AF_INET};
        if (GetParam() == kptest::hostsfile::both_loopbacks && has_loopback(AF_INET6)) f.push_back(AF_INET6);
        return f;
    }
    std::unique_ptr<kptest::hostsfile> hosts;
};

TEST_P(StreamDescLoopback, ConnectReachesAPeerOnEitherLoopback)
{
    for (int family : families()) {
        SCOPED_TRACE(family == AF_INET6 ? "peer on ::1" : "peer on 127.0.0.1");
        int port = 0;
        int l = listener_on(family, port);
        ASSERT_GE(l, 0);
        int fd = sd(":" + std::to_string(port));
        ASSERT_GE(fd, 0);
        int c = accept(l, nullptr, nullptr);
        ASSERT_EQ(write(fd, "x", 1), 1);
        char b;
        EXPECT_EQ(read(c, &b, 1), 1);
        close(fd);
        close(c);
        close(l);
        // The port is closed now: refused on every address.
        EXPECT_EQ(sd(":" + std::to_string(port)), -1);
    }
    int port = 0;
    int l = listener_on(AF_INET, port);
    int fd2 = sd("::127.0.0.1:" + std::to_string(port));
    EXPECT_GE(fd2, 0);
    close(fd2);
    close(l);
    // Malformed ports.
    for (std::string t : {std::string(":0"), std::string(":40x"), std::string("::host")})
        EXPECT_EQ(sd(t), -1) << t;
}

TEST_P(StreamDescLoopback, ListenAcceptsAPeerOnEitherLoopback)
{
    for (int family : families()) {
        SCOPED_TRACE(family == AF_INET6 ? "peer on ::1" : "peer on 127.0.0.1");
        kptest::tracelines trace;
        int port = 0;
        close(listener_on(AF_INET, port)); // a free port
        std::thread peer([&] {
            trace.waitfor("waiting for a peer");
            int c = connect_from(family, port);
            EXPECT_GE(c, 0);
            if (c >= 0) {
                EXPECT_EQ(write(c, "y", 1), 1);
                close(c);
            }
        });
        int fd = sd(";" + std::to_string(port), false, 60);
        // Lets the peer go when the listener failed before it was up.
        debug::print("test: done waiting for a peer");
        peer.join();
        ASSERT_GE(fd, 0);
        char b = 0;
        EXPECT_EQ(read(fd, &b, 1), 1);
        EXPECT_EQ(b, 'y');
        close(fd);
        EXPECT_TRUE(trace.has(family == AF_INET6 ? "accepted peer [::1]" : "accepted peer 127.0.0.1"))
            << trace.all();
    }
}

INSTANTIATE_TEST_SUITE_P(HostsForms, StreamDescLoopback,
                         ::testing::Values(kptest::hostsfile::both_loopbacks, kptest::hostsfile::ipv4_only),
                         [](const ::testing::TestParamInfo<kptest::hostsfile::form> &i) {
                             return std::string(kptest::hostsfile::name(i.param));
                         });

TEST(StreamDesc, ListenTimesOut)
{
    int port;
    close(listener(port));
    EXPECT_EQ(sd(";" + std::to_string(port), false, 0), -1);
    // An existing listening socket that nobody connects to.
    int l = listener(port);
    EXPECT_EQ(sd(";&" + std::to_string(l), false, 0), -1);
    EXPECT_EQ(fcntl(l, F_GETFD), -1); // closed on failure
}

TEST(StreamDesc, NamedPipeWithReaderProcess)
{
    kptest::tempdir dir;
    std::string path = dir.file("x.pipe");
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The reader waits for the pipe to appear, then reads it.
        struct stat st;
        while (stat(path.c_str(), &st) != 0) usleep(1000);
        int fd = open(path.c_str(), O_RDONLY);
        char buf[16] = {};
        ssize_t n = read(fd, buf, sizeof buf - 1);
        _exit(n == 5 && std::string(buf) == "hello" ? 0 : 1);
    }
    int fd = sd("|" + path, true);
    ASSERT_GE(fd, 0);
    struct stat st;
    EXPECT_NE(stat(path.c_str(), &st), 0); // removed; only the duplicate stays open
    EXPECT_EQ(write(fd, "hello", 5), 5);
    close(fd);
    int status;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(StreamDesc, NamedPipePathsAndPlantedFiles)
{
    kptest::tempdir dir;
    std::string target = dir.file("secret");
    FILE *f = fopen(target.c_str(), "w");
    fputs("keep", f);
    fclose(f);
    std::string link = dir.file("l.pipe");
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    // An existing path is never taken over nor removed.
    EXPECT_EQ(sd("|" + link, true), -1);
    EXPECT_EQ(sd("|" + target, false), -1);
    struct stat st;
    EXPECT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 4);
    {
        // A pipe object over an existing non-FIFO path refuses to open it.
        namedpipe p(namedpipe::readdir, upath(ustring(target.c_str())));
        EXPECT_FALSE(p.open());
        namedpipe q(namedpipe::readdir, upath(ustring(link.c_str())));
        EXPECT_FALSE(q.open());
    }
    EXPECT_EQ(stat(target.c_str(), &st), 0);
    FILE *kept = ustring(target.c_str()).fopen("r");
    ASSERT_NE(kept, nullptr);
    fclose(kept);
    EXPECT_EQ(ustring(dir.file("nothing").c_str()).fopen("r"), nullptr);
    {
        namedpipe gen(1, upath());
        ASSERT_TRUE(gen.create(1, ustring(dir.path().c_str()), ustring()));
        std::string made = gen.getpath().unix_image().c_str();
        EXPECT_EQ(made.rfind(dir.path() + "/namedpipe-process", 0), 0u) << made;
        EXPECT_EQ(stat(made.c_str(), &st), 0);
        EXPECT_TRUE(S_ISFIFO(st.st_mode));
        namedpipe bad(1, upath());
        EXPECT_FALSE(bad.create(3, ustring(dir.path().c_str()), ustring("y")));
        namedpipe rel(1, upath());
        ASSERT_TRUE(rel.create(1, ustring(dir.path().c_str()), ustring("r.pipe")));
        EXPECT_EQ(rel.getpath().unix_image(), ustring(dir.file("r.pipe").c_str()));
    }
    EXPECT_NE(stat(dir.file("r.pipe").c_str(), &st), 0);
    EXPECT_EQ(ustring(target.c_str()).unlink(), 0);
    EXPECT_EQ(ustring(target.c_str()).unlink(), -1);
}

TEST(StreamDesc, Files)
{
    kptest::tempdir dir;
    std::string path = dir.file("&5");
    int fd = sd(" " + path, true);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(write(fd, "abc", 3), 3);
    close(fd);
    fd = sd(path, false);
    ASSERT_GE(fd, 0);
    char b[4] = {};
    EXPECT_EQ(read(fd, b, 3), 3);
    EXPECT_STREQ(b, "abc");
    close(fd);
    EXPECT_EQ(sd(dir.file("missing"), false), -1);
}

TEST(SharedLib, LoadsByPath)
{
    std::string probe = KP_SHAREDLIB_PROBE;
    {
        sharedlib lib(upath(ustring(probe.c_str())), false, false);
        ASSERT_TRUE(lib.loaded());
        auto fn = (int (*)())lib.symbol("probe_answer");
        ASSERT_NE(fn, nullptr);
        EXPECT_EQ(fn(), 42);
        EXPECT_EQ(lib.symbol("no_such_symbol"), nullptr);
    }
    // With the suffix added to a path without it.
    std::string stem = probe.substr(0, probe.size() - 3);
    sharedlib withsuffix(upath(ustring(stem.c_str())), true, true);
    EXPECT_TRUE(withsuffix.loaded());
    kptest::tracelines trace;
    debug::setinternalswitch(11, 1048576);
    sharedlib missing(upath(ustring("/nonexistent/lib")), true, false);
    debug::setinternalswitch(11, 0);
    EXPECT_FALSE(missing.loaded());
    EXPECT_EQ(missing.symbol("probe_answer"), nullptr);
    EXPECT_TRUE(trace.has("sharedlib: libopen(\"/nonexistent/lib.so\") failed"));
}

} // namespace
