// I/O abstraction objects over socketpairs: the classified errors of read,
// write, wait and close, the write-behind buffer keeping every byte in order
// with its notifier, the control requests, and the copying kind's private
// files holding exactly the bytes that crossed.
#include "rpc/lib/ioabs.h"
#include "tests/support/tempdir.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <signal.h>
#include <sstream>
#include <string.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

namespace
{

struct pair {
    int fd[2] = {-1, -1};
    pair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0); }
    ~pair()
    {
        for (int f : fd)
            if (f >= 0) close(f);
    }
};

ioabstraction *make(int fd, ioabs_notify_fn notify = nullptr)
{
    ioabstraction *io = nullptr;
    errinfo *e = ioabs_socket_create(&io, fd, notify);
    EXPECT_EQ(e, nullptr);
    return io;
}

ioabs_error last(ioabstraction *io)
{
    ioabs_error e = {-1, -1};
    ioabs_get_last_error(io, &e);
    return e;
}

std::vector<int> states;
void record_state(int, int state)
{
    states.push_back(state);
}

// Everything the peer can read now (it is non-blocking).
std::string drain(int fd)
{
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    std::string got;
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) return got;
        got.append(buf, (size_t)n);
    }
}

TEST(Ioabs, ReadAndWaitClassifyWhatHappened)
{
    pair p;
    ioabstraction *io = make(p.fd[0]);
    p.fd[0] = -1; // owned by the object
    char buf[16];
    EXPECT_EQ(ioabs_read(io, buf, sizeof buf), -1);
    EXPECT_EQ(last(io).kind, IOABS_ERR_READ_BLOCK);
    EXPECT_EQ(last(io).err, EAGAIN);

    int zero = 0;
    EXPECT_EQ(ioabs_wait(io, IOABS_WAIT_READ, &zero), 0);
    EXPECT_EQ(last(io).kind, IOABS_ERR_TIMEOUT);
    EXPECT_EQ(last(io).err, ETIMEDOUT);
    EXPECT_EQ(ioabs_wait(io, 2, &zero), 0);
    EXPECT_EQ(last(io).kind, IOABS_ERR_INVALID);
    EXPECT_EQ(ioabs_wait(io, IOABS_WAIT_WRITE, nullptr), 1);
    EXPECT_EQ(last(io).kind, IOABS_ERR_NONE);

    ASSERT_EQ(write(p.fd[1], "abc", 3), 3);
    EXPECT_EQ(ioabs_wait(io, IOABS_WAIT_READ, nullptr), 1);
    EXPECT_EQ(ioabs_read(io, buf, sizeof buf), 3);
    EXPECT_EQ(memcmp(buf, "abc", 3), 0);

    close(p.fd[1]);
    p.fd[1] = -1;
    EXPECT_EQ(ioabs_read(io, buf, sizeof buf), 0);
    EXPECT_EQ(last(io).kind, IOABS_ERR_GONE);
    EXPECT_EQ(last(io).err, ECONNRESET);
    // The peer is gone: a write reports it instead of raising SIGPIPE.
    EXPECT_EQ(ioabs_write(io, "x", 1), -1);
    EXPECT_EQ(last(io).kind, IOABS_ERR_UNEXPECTED);
    EXPECT_EQ(last(io).err, EPIPE);

    EXPECT_EQ(ioabs_close(io, 1), 1);
    size_t n = 0;
    int fd = 0;
    struct {
        const char *what;
        std::function<long()> call;
        long result;
    } after[] = {
        {"read", [&] { return (long)ioabs_read(io, buf, 1); }, -1},
        {"write", [&] { return (long)ioabs_write(io, "x", 1); }, -1},
        {"wait", [&] { return (long)ioabs_wait(io, 0, &zero); }, 0},
        {"close", [&] { return (long)ioabs_close(io, 0); }, 0},
        {"control", [&] { return (long)ioabs_control(io, IOABS_CTL_PENDING, &n); }, 0},
        {"fd", [&] { return (long)ioabs_control(io, IOABS_CTL_GET_FD, &fd); }, 0},
    };
    for (auto &a : after) {
        ioabs_get_last_error(io, nullptr);
        EXPECT_EQ(a.call(), a.result) << a.what;
        EXPECT_EQ(last(io).kind, IOABS_ERR_GONE) << a.what;
        EXPECT_EQ(last(io).err, EBADF) << a.what;
    }
    ioabs_destroy(io);
}

void on_alarm(int) {}

TEST(Ioabs, WaitInterruptedBySignalIsKindFour)
{
    pair p;
    ioabstraction *io = make(p.fd[0]);
    struct sigaction sa = {}, old = {};
    sa.sa_handler = on_alarm; // no SA_RESTART: poll returns EINTR
    sigaction(SIGALRM, &sa, &old);
    struct itimerval t = {};
    // Repeating, so that a signal comes while the wait is under way however late it starts.
    t.it_value.tv_usec = 20000;
    t.it_interval.tv_usec = 20000;
    setitimer(ITIMER_REAL, &t, nullptr);
    // Nothing ever arrives, so only the signal ends this wait.
    EXPECT_EQ(ioabs_wait(io, IOABS_WAIT_READ, nullptr), 0);
    t = {};
    setitimer(ITIMER_REAL, &t, nullptr);
    EXPECT_EQ(last(io).kind, IOABS_ERR_INTR);
    EXPECT_EQ(last(io).err, EINTR);
    sigaction(SIGALRM, &old, nullptr);
    int owned = 0;
    EXPECT_EQ(ioabs_control(io, IOABS_CTL_SET_OWNED, &owned), 1);
    ioabs_destroy(io);
    EXPECT_EQ(fcntl(p.fd[0], F_GETFD), 0); // not closed: no longer owned
}

// Fills the socket until a write would block; the bytes written.
std::string fill(ioabstraction *io, int fd)
{
    int small = 4096;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    std::string sent;
    std::string chunk(1000, 'f');
    for (int i = 0; i < 100000; i++) {
        chunk[0] = (char)('a' + i % 26);
        ssize_t n = ioabs_write(io, chunk.data(), chunk.size());
        if (n < 0) break;
        sent.append(chunk, 0, (size_t)n);
    }
    return sent;
}

TEST(Ioabs, WriteThatWouldBlockFailsOrIsBufferedInOrder)
{
    pair p;
    ioabstraction *io = make(p.fd[0], record_state);
    states.clear();
    std::string sent = fill(io, p.fd[0]);
    EXPECT_EQ(last(io).kind, IOABS_ERR_WRITE_BLOCK);
    EXPECT_TRUE(states.empty());

    int on = 1;
    ASSERT_EQ(ioabs_control(io, IOABS_CTL_SET_WRITEBEHIND, &on), 1);
    std::string more;
    for (int i = 0; i < 20; i++)
        more += std::string(1000, (char)('A' + i));
    // Twenty writes that would block are taken whole and queue in order.
    for (int i = 0; i < 20; i++)
        ASSERT_EQ(ioabs_write(io, more.data() + i * 1000, 1000), 1000);
    EXPECT_EQ(last(io).kind, IOABS_ERR_NONE);
    EXPECT_EQ(states, std::vector<int>{IOABS_STATE_PENDING});
    size_t pend = 0;
    ASSERT_EQ(ioabs_control(io, IOABS_CTL_PENDING, &pend), 1);
    EXPECT_EQ(pend, more.size());

    std::string got;
    for (int round = 0; round < 10000 && pend > 0; round++) {
        got += drain(p.fd[1]);
        ASSERT_EQ(ioabs_control(io, IOABS_CTL_FLUSH, &pend), 1);
    }
    EXPECT_EQ(pend, 0u);
    got += drain(p.fd[1]);
    EXPECT_EQ(got, sent + more);
    EXPECT_EQ(states, (std::vector<int>{IOABS_STATE_PENDING, IOABS_STATE_DRAINED}));

    // Bytes left pending go out when the object is destroyed.
    int off = 0;
    ASSERT_EQ(ioabs_control(io, IOABS_CTL_SET_WRITEBEHIND, &off), 1);
    fill(io, p.fd[0]);
    ASSERT_EQ(ioabs_control(io, IOABS_CTL_SET_WRITEBEHIND, &on), 1);
    std::string tail(5000, 't');
    ASSERT_EQ(ioabs_write(io, tail.data(), tail.size()), (ssize_t)tail.size());
    ASSERT_EQ(ioabs_control(io, IOABS_CTL_PENDING, &pend), 1);
    EXPECT_GT(pend, 0u);
    int owned = 0;
    ioabs_control(io, IOABS_CTL_SET_OWNED, &owned);
    std::string first = drain(p.fd[1]);
    ioabs_destroy(io);
    std::string rest = drain(p.fd[1]);
    EXPECT_EQ((first + rest).substr(first.size() + rest.size() - tail.size()), tail);
    close(p.fd[0]);
    p.fd[0] = -1;
}

TEST(Ioabs, CreationAndControlRefuseWhatTheyCannotUse)
{
    ioabstraction *io = nullptr;
    errinfo *e = ioabs_socket_create(&io, -1, nullptr);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(ERR_CODE_NUMBER(e->code), EINVAL);
    err_free(e);

    pair p;
    io = make(p.fd[0]);
    p.fd[0] = -1;
    int fd = -1;
    ASSERT_EQ(ioabs_control(io, IOABS_CTL_GET_FD, &fd), 1);
    EXPECT_GE(fd, 0);
    EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    int keep = 0;
    socklen_t len = sizeof keep;
    getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &keep, &len);
    EXPECT_EQ(keep, 1);
    EXPECT_EQ(ioabs_control(io, 99, &fd), 0);
    EXPECT_EQ(last(io).kind, IOABS_ERR_INVALID);
    EXPECT_EQ(ioabs_control(io, IOABS_CTL_GET_FD, nullptr), 0);
    EXPECT_EQ(last(io).kind, IOABS_ERR_INVALID);
    ioabs_destroy(io); // owned: closes fd
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
}

std::string file_text(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

TEST(IoabsCopy, FilesOfTheirOwnHoldEveryByteReadAndWritten)
{
    kptest::tempdir dir;
    pair p;
    ioabstraction *inner = make(p.fd[0]);
    p.fd[0] = -1;
    ioabstraction *io = nullptr;
    std::string prefix = dir.file("chan.");
    ASSERT_EQ(ioabs_copy_create(&io, inner, prefix.c_str()), nullptr);

    ASSERT_EQ(ioabs_write(io, "hello ", 6), 6);
    ASSERT_EQ(ioabs_write(io, "key=secret", 10), 10);
    ASSERT_EQ(write(p.fd[1], "answer", 6), 6);
    char buf[64];
    EXPECT_EQ(ioabs_wait(io, IOABS_WAIT_READ, nullptr), 1);
    ASSERT_EQ(ioabs_read(io, buf, sizeof buf), 6);
    EXPECT_EQ(ioabs_read(io, buf, sizeof buf), -1);
    EXPECT_EQ(last(io).kind, IOABS_ERR_READ_BLOCK); // the inner object's record
    EXPECT_EQ(drain(p.fd[1]), "hello key=secret");

    char address[32];
    snprintf(address, sizeof address, "%p", (void *)io);
    ioabs_destroy(io);
    std::map<std::string, std::string> seen;
    DIR *d = opendir(dir.path().c_str());
    ASSERT_NE(d, nullptr);
    while (struct dirent *ent = readdir(d)) {
        std::string n = ent->d_name;
        if (n == "." || n == "..") continue;
        // "chan." "read" or "wrote" "." address "." six unique characters
        std::string word = n.compare(0, 10, "chan.read.") == 0 ? "read" : "wrote";
        std::string head = "chan." + word + "." + address + ".";
        ASSERT_EQ(n.compare(0, head.size(), head), 0) << n;
        ASSERT_EQ(n.size(), head.size() + 6) << n;
        ASSERT_EQ(n.substr(head.size())
                      .find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"),
                  std::string::npos)
            << n;
        struct stat st;
        ASSERT_EQ(stat(dir.file(n).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u) << n;
        seen[word] = file_text(dir.file(n));
    }
    closedir(d);
    EXPECT_EQ(seen["read"], "answer");
    EXPECT_EQ(seen["wrote"], "hello key=secret");
}

TEST(IoabsCopy, FailingCreationLeavesTheInnerObjectToTheCaller)
{
    kptest::tempdir dir;
    pair p;
    ioabstraction *inner = make(p.fd[0]);
    p.fd[0] = -1;
    ioabstraction *io = nullptr;
    errinfo *e = ioabs_copy_create(&io, inner, dir.file("missing/chan.").c_str());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(ERR_CODE_NUMBER(e->code), ENOENT);
    err_free(e);
    EXPECT_EQ(io, nullptr);
    EXPECT_EQ(ioabs_write(inner, "ok", 2), 2);
    ioabs_destroy(inner);
}

} // namespace
