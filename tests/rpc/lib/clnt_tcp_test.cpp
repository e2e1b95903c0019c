// The TCP and UDP client transports against the libtirpc echo server: calls
// and echoes of many sizes over both, creation by host and protocol, the
// time-out (and the late reply skipped by its id), a progress callback that
// stops a call, one-way calls, zero words a peer writes during a long call,
// retransmission after a dropped datagram, a refused connection, and the
// authentication step-down after a rejected credential on both transports.
#include "liblocal/debug.h"
#include "rpc/lib/clnt.h"
#include "rpc/lib/clnt_tcp.h"
#include "rpc/lib/clnt_udp.h"
#include "rpc/lib/rpc_state.h"
#include "tests/rpc/lib/echo_peer.h"
#include "tests/support/fdcapture.h"
#include "tests/support/freshprocess.h"
#include "tests/support/tempdir.h"

#include <atomic>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <string.h>
#include <string>
#include <sys/ioctl.h>
#include <thread>
#include <vector>

namespace
{

using kptest::echo_bytes;
using kptest::echo_server;
using kptest::xdr_echo_bytes;
using kptest::xdr_echo_uint;

const struct timeval kLong = {30, 0};
const struct timeval kZero = {0, 0};

CLIENT *tcp_client(const echo_server &srv)
{
    struct sockaddr_in sin = srv.address();
    int sock = -1;
    CLIENT *c =
        __krzm_clnttcp_create((struct sockaddr *)&sin, kptest::KPECHO_PROG, kptest::KPECHO_VERS, &sock, 0, 0);
    if (c != nullptr) {
        EXPECT_GE(sock, 0);
    }
    return c;
}

CLIENT *udp_client(const echo_server &srv, struct timeval wait = {1, 0})
{
    struct sockaddr_in sin = srv.address();
    int sock = -1;
    return __krzm_clntudp_create((struct sockaddr *)&sin, kptest::KPECHO_PROG, kptest::KPECHO_VERS, wait,
                                 &sock);
}

std::string pattern(size_t n)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++)
        s[i] = (char)(i * 7 + i / 251);
    return s;
}

// Echoes data through c; the status, and the bytes that came back in *out.
enum clnt_stat echo(CLIENT *c, const std::string &data, std::string *out, struct timeval tmo = kLong)
{
    echo_bytes in, res;
    in.len = (unsigned int)data.size();
    in.val = const_cast<char *>(data.data());
    enum clnt_stat st = CLNT_CALL(c, kptest::KPECHO_ECHO, xdr_echo_bytes, &in, xdr_echo_bytes, &res, tmo);
    if (st == RPC_SUCCESS) {
        out->assign(res.val != nullptr ? res.val : "", res.len);
        CLNT_FREERES(c, xdr_echo_bytes, &res);
    }
    return st;
}

enum clnt_stat sleep_call(CLIENT *c, unsigned int ms, struct timeval tmo)
{
    unsigned int res = 0;
    return CLNT_CALL(c, kptest::KPECHO_SLEEP, xdr_echo_uint, &ms, xdr_echo_uint, &res, tmo);
}

TEST(ClntTransport, CallsAndEchoesOfManySizesOverBothTransports)
{
    echo_server srv;
    for (int udp = 0; udp < 2; udp++) {
        CLIENT *c = udp ? udp_client(srv) : tcp_client(srv);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(CLNT_CALL(c, kptest::KPECHO_NULL, nullptr, nullptr, nullptr, nullptr, kLong), RPC_SUCCESS);
        std::vector<size_t> sizes = {0, 1, 3, 4, 1000, 7000};
        if (!udp) sizes.insert(sizes.end(), {65536, 1 << 20, (3 << 20) + 5});
        for (size_t n : sizes) {
            std::string data = pattern(n), back;
            ASSERT_EQ(echo(c, data, &back), RPC_SUCCESS) << (udp ? "udp " : "tcp ") << n;
            EXPECT_EQ(back, data) << (udp ? "udp " : "tcp ") << n;
        }
        uint32_t prog = 0;
        ASSERT_TRUE(CLNT_CONTROL(c, CLGET_PROG, &prog));
        EXPECT_EQ(prog, kptest::KPECHO_PROG);
        struct sockaddr_storage peer;
        ASSERT_TRUE(CLNT_CONTROL(c, CLGET_SERVER_ADDR, &peer));
        EXPECT_EQ(ntohs(((struct sockaddr_in *)&peer)->sin_port), srv.port());
        EXPECT_FALSE(CLNT_CONTROL(c, 9999, nullptr));
        // A program the server does not serve.
        uint32_t other = kptest::KPECHO_PROG + 1;
        ASSERT_TRUE(CLNT_CONTROL(c, CLSET_PROG, &other));
        EXPECT_EQ(CLNT_CALL(c, kptest::KPECHO_NULL, nullptr, nullptr, nullptr, nullptr, kLong),
                  RPC_PROGUNAVAIL);
        CLNT_DESTROY(c);
    }
}

TEST(ClntTransport, CreationByHostAndProtocol)
{
    struct {
        const char *protocol;
        enum clnt_stat status; // of the creation; RPC_SUCCESS: a handle
    } cases[] = {{"tcp", RPC_SUCCESS}, {"TCP", RPC_SUCCESS}, {nullptr, RPC_SUCCESS},    {"", RPC_SUCCESS},
                 {"udp", RPC_SUCCESS}, {"UDP", RPC_SUCCESS}, {"sctp", RPC_UNKNOWNPROTO}};
    for (auto &tc : cases) {
        SCOPED_TRACE(tc.protocol ? tc.protocol : "(null)");
        CLIENT *c = clnt_buf_create("127.0.0.1", kptest::KPECHO_PROG, kptest::KPECHO_VERS, tc.protocol, 0, 0);
        if (tc.status != RPC_SUCCESS) {
            EXPECT_EQ(c, nullptr);
            EXPECT_EQ(__get_rpc_createerr()->cf_stat, tc.status);
            continue;
        }
        // The address carries port 0 and this program is registered with no port mapper:
        // the protocol was taken and the port-mapper step failed the creation.
        EXPECT_EQ(c, nullptr);
        EXPECT_EQ(__get_rpc_createerr()->cf_stat, RPC_PMAPFAILURE);
        if (c != nullptr) CLNT_DESTROY(c);
    }
    CLIENT *c = clnt_buf_create("no-such-host.invalid", 1, 1, "tcp", 0, 0);
    EXPECT_EQ(c, nullptr);
    EXPECT_EQ(__get_rpc_createerr()->cf_stat, RPC_UNKNOWNHOST);
}

TEST(ClntTransport, TimeOutGivesStatus5AndTheLateReplyIsSkipped)
{
    echo_server srv;
    CLIENT *c = tcp_client(srv);
    ASSERT_NE(c, nullptr);
    // The server sleeps far longer than the call waits.
    EXPECT_EQ(sleep_call(c, 1500, {0, 100000}), RPC_TIMEDOUT);
    struct rpc_err err;
    CLNT_GETERR(c, &err);
    EXPECT_EQ(err.re_status, RPC_TIMEDOUT);
    // The late reply of that call comes first and is passed over by its id.
    std::string back;
    ASSERT_EQ(echo(c, "after the time-out", &back), RPC_SUCCESS);
    EXPECT_EQ(back, "after the time-out");
    CLNT_DESTROY(c);
}

struct progress_log {
    int before = 0;     // calls with {0, 0}
    int after = 0;      // calls with null
    int waiting = 0;    // calls with a running clock
    long stop_after_ms; // stop once the clock reaches this
};

int progress_cb(struct timeval *elapsed, void *data)
{
    progress_log *log = static_cast<progress_log *>(data);
    if (elapsed == nullptr) {
        log->after++;
        return 0;
    }
    if (elapsed->tv_sec == 0 && elapsed->tv_usec == 0) {
        log->before++;
        return 0;
    }
    log->waiting++;
    return elapsed->tv_sec * 1000 + elapsed->tv_usec / 1000 >= log->stop_after_ms;
}

TEST(ClntTransport, ProgressCallbackStopsACallWithStatus28)
{
    echo_server srv;
    CLIENT *c = tcp_client(srv);
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(CLNT_CONTROL(c, CLSET_TIMEOUT, (void *)&kLong));
    progress_log log;
    log.stop_after_ms = 100;
    struct clnttcp_progress pg = {0, 20000, progress_cb, &log};
    ASSERT_TRUE(CLNT_CONTROL(c, CLSET_PROGRESS, &pg));
    struct clnttcp_progress got;
    ASSERT_TRUE(CLNT_CONTROL(c, CLGET_PROGRESS, &got));
    EXPECT_EQ(got.callback, progress_cb);
    EXPECT_EQ(got.poll_usec, 20000);
    EXPECT_EQ(sleep_call(c, 3000, kLong), RPC_CALLBACK_CANCEL);
    EXPECT_GE(log.before, 1);
    EXPECT_GE(log.after, 1);
    EXPECT_EQ(log.waiting, 5); // 20 ms steps of the clock up to 100 ms, not the wall clock
    CLNT_DESTROY(c);
}

// A listening socket of the test standing for a server that reads raw bytes.
struct raw_listener {
    int fd = -1;
    int port = 0;
    raw_listener()
    {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in sin;
        memset(&sin, 0, sizeof sin);
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, (struct sockaddr *)&sin, sizeof sin);
        listen(fd, 4);
        socklen_t len = sizeof sin;
        getsockname(fd, (struct sockaddr *)&sin, &len);
        port = ntohs(sin.sin_port);
    }
    ~raw_listener() { close(fd); }
};

TEST(ClntTransport, OneWayCallsSendOnlyWithADecodeFunction)
{
    raw_listener l;
    struct sockaddr_in sin;
    memset(&sin, 0, sizeof sin);
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sin.sin_port = htons((uint16_t)l.port);
    int sock = -1;
    CLIENT *c = __krzm_clnttcp_create((struct sockaddr *)&sin, 7, 1, &sock, 0, 0);
    ASSERT_NE(c, nullptr);
    int peer = accept(l.fd, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    char buf[256];
    // No decode function: the call waits in the stream's buffer.
    EXPECT_EQ(CLNT_CALL(c, 1, nullptr, nullptr, nullptr, nullptr, kZero), RPC_SUCCESS);
    EXPECT_EQ(recv(peer, buf, sizeof buf, MSG_DONTWAIT), -1);
    EXPECT_EQ(errno, EAGAIN);
    // With one it goes out at once (both records) and the call does not wait.
    EXPECT_EQ(CLNT_CALL(c, 2, nullptr, nullptr, xdr_echo_uint, buf, kZero), RPC_TIMEDOUT);
    struct pollfd pfd = {peer, POLLIN, 0};
    ASSERT_EQ(poll(&pfd, 1, 10000), 1);
    ssize_t n = recv(peer, buf, sizeof buf, 0);
    // Two records of 40 bytes each plus their marks: call header, procedure, null authenticators.
    EXPECT_EQ(n, 2 * (4 + 40));
    close(peer);
    CLNT_DESTROY(c);
}

// A denied reply (RPC version mismatch) for the call the peer reads: its
// reject detail lies where an accepted reply keeps its verifier.
std::string denied_reply(const unsigned char *xid)
{
    const unsigned char body[] = {xid[0], xid[1], xid[2], xid[3], 0, 0, 0, 1, 0, 0,    0,    1,
                                  0,      0,      0,      0,      0, 0, 0, 2, 0, 0x40, 0x11, 0x22};
    return std::string((const char *)body, sizeof body);
}

TEST(ClntTransport, DeniedReplyGivesTheVersionRangeOverBothTransports)
{
    for (int udp = 0; udp < 2; udp++) {
        SCOPED_TRACE(udp ? "udp" : "tcp");
        int lfd = socket(AF_INET, udp ? SOCK_DGRAM : SOCK_STREAM, 0);
        struct sockaddr_in sin;
        memset(&sin, 0, sizeof sin);
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(lfd, (struct sockaddr *)&sin, sizeof sin), 0);
        socklen_t len = sizeof sin;
        getsockname(lfd, (struct sockaddr *)&sin, &len);
        if (!udp) listen(lfd, 1);
        std::thread peer([&] {
            unsigned char call[256];
            if (udp) {
                struct sockaddr_storage from;
                socklen_t fl = sizeof from;
                if (recvfrom(lfd, call, sizeof call, 0, (struct sockaddr *)&from, &fl) < 4) return;
                std::string r = denied_reply(call);
                sendto(lfd, r.data(), r.size(), 0, (struct sockaddr *)&from, fl);
                return;
            }
            int fd = accept(lfd, nullptr, nullptr);
            size_t got = 0;
            while (got < 8) {
                ssize_t n = recv(fd, call + got, sizeof call - got, 0);
                if (n <= 0) break;
                got += (size_t)n;
            }
            std::string r = denied_reply(call + 4);
            uint32_t mark = htonl(0x80000000u | (uint32_t)r.size());
            std::string out = std::string((const char *)&mark, 4) + r;
            (void)!write(fd, out.data(), out.size());
            // Wait for the client to close before closing this end.
            while (recv(fd, call, sizeof call, 0) > 0) {
            }
            close(fd);
        });
        int sock = -1;
        CLIENT *c = udp ? __krzm_clntudp_create((struct sockaddr *)&sin, 7, 1, {1, 0}, &sock)
                        : __krzm_clnttcp_create((struct sockaddr *)&sin, 7, 1, &sock, 0, 0);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(CLNT_CALL(c, 1, nullptr, nullptr, nullptr, nullptr, kLong), RPC_VERSMISMATCH);
        struct rpc_err e;
        CLNT_GETERR(c, &e);
        EXPECT_EQ(e.re_vers.low, 2u);
        EXPECT_EQ(e.re_vers.high, 0x401122u);
        CLNT_DESTROY(c);
        peer.join();
        close(lfd);
    }
}

// Between client and echo server: after the first bytes of the call it
// writes 8 zero bytes to the client and, reading nothing more, waits (a
// bounded count of polls) until the client has taken them off its socket:
// its small receive buffer keeps the client's long call in the middle of its
// write, so only the input watch of the writer can take them. Then it relays
// both ways.
struct zero_word_state {
    std::atomic<int> client_fd{-1}; // the client's socket, set before the call
    std::atomic<bool> taken_while_writing{false};
};

void zero_word_proxy(int listen_fd, int server_port, zero_word_state *st)
{
    int cl = accept(listen_fd, nullptr, nullptr);
    int sv = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in sin;
    memset(&sin, 0, sizeof sin);
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sin.sin_port = htons((uint16_t)server_port);
    if (cl < 0 || connect(sv, (struct sockaddr *)&sin, sizeof sin) != 0) {
        close(cl);
        close(sv);
        return;
    }
    std::vector<char> buf(65536);
    ssize_t n = recv(cl, buf.data(), buf.size(), 0);
    if (n > 0) {
        (void)!write(sv, buf.data(), (size_t)n);
        static const char zeros[8] = {0};
        (void)!write(cl, zeros, sizeof zeros);
        for (int i = 0; i < 3000; i++) {
            int queued = -1;
            if (ioctl(st->client_fd.load(), FIONREAD, &queued) == 0 && queued == 0) {
                st->taken_while_writing = true;
                break;
            }
            poll(nullptr, 0, 10);
        }
    }
    struct pollfd pfd[2] = {{cl, POLLIN, 0}, {sv, POLLIN, 0}};
    for (;;) {
        if (poll(pfd, 2, 30000) <= 0) break;
        int from = (pfd[0].revents & (POLLIN | POLLHUP)) ? 0 : 1;
        n = recv(pfd[from].fd, buf.data(), buf.size(), 0);
        if (n <= 0) break;
        const char *p = buf.data();
        while (n > 0) {
            ssize_t w = write(pfd[1 - from].fd, p, (size_t)n);
            if (w <= 0) break;
            p += w;
            n -= w;
        }
    }
    close(cl);
    close(sv);
}

TEST(ClntTransport, ZeroWordsWrittenDuringALongCallAreDropped)
{
    echo_server srv;
    raw_listener l;
    int small = 4096;
    setsockopt(l.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    zero_word_state st;
    std::thread proxy(zero_word_proxy, l.fd, srv.port(), &st);
    struct sockaddr_in sin = srv.address(l.port);
    int sock = -1;
    CLIENT *c =
        __krzm_clnttcp_create((struct sockaddr *)&sin, kptest::KPECHO_PROG, kptest::KPECHO_VERS, &sock, 0, 0);
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(CLNT_CONTROL(c, CLSET_TIMEOUT, (void *)&kLong)); // mode 1: non-blocking transfers
    ASSERT_TRUE(CLNT_CONTROL(c, CLSET_WATCH_INPUT, (void *)1));
    st.client_fd = sock;
    std::string data = pattern(8 << 20), back;
    EXPECT_EQ(echo(c, data, &back), RPC_SUCCESS);
    EXPECT_TRUE(back == data);
    EXPECT_EQ(back.size(), data.size());
    EXPECT_TRUE(st.taken_while_writing);
    CLNT_DESTROY(c);
    proxy.join();
}

TEST(ClntTransport, UdpCallIsSentAgainAfterADroppedDatagram)
{
    echo_server srv({"-d", "1"});
    CLIENT *c = udp_client(srv, {0, 100000});
    ASSERT_NE(c, nullptr);
    std::string back;
    ASSERT_EQ(echo(c, "second datagram", &back), RPC_SUCCESS);
    EXPECT_EQ(back, "second datagram");
    CLNT_DESTROY(c);

    // Nobody answers: sent every retry wait until the total time-out (5 sends for a retry
    // wait of a fifth of it), then status 5; a total time-out of {0, 0} sends once, no wait.
    int quiet = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in qin = srv.address(0);
    ASSERT_EQ(bind(quiet, (struct sockaddr *)&qin, sizeof qin), 0);
    socklen_t qlen = sizeof qin;
    getsockname(quiet, (struct sockaddr *)&qin, &qlen);
    auto queued = [&] {
        int n = 0;
        char buf[9000];
        while (recv(quiet, buf, sizeof buf, MSG_DONTWAIT) > 0)
            n++;
        return n;
    };
    int sock = -1;
    c = __krzm_clntudp_create((struct sockaddr *)&qin, 7, 1, {0, 20000}, &sock);
    ASSERT_NE(c, nullptr);
    struct timeval total = {0, 100000};
    ASSERT_TRUE(CLNT_CONTROL(c, CLSET_TIMEOUT, &total));
    EXPECT_EQ(CLNT_CALL(c, 1, nullptr, nullptr, nullptr, nullptr, kLong), RPC_TIMEDOUT);
    EXPECT_EQ(queued(), 5);
    total = {0, 0};
    ASSERT_TRUE(CLNT_CONTROL(c, CLSET_TIMEOUT, &total));
    EXPECT_EQ(CLNT_CALL(c, 1, nullptr, nullptr, nullptr, nullptr, kLong), RPC_TIMEDOUT);
    EXPECT_EQ(queued(), 1);
    CLNT_DESTROY(c);
    close(quiet);
}

TEST(ClntTransport, UdpBufferSizesBoundTheCall)
{
    echo_server srv;
    // Header, procedure and two null authenticators: 40 bytes; the byte count: 4 more.
    struct {
        unsigned int sendsz;
        size_t payload;
        enum clnt_stat status;
    } cases[] = {{50, 3956, RPC_SUCCESS},   {50, 3957, RPC_CANTENCODEARGS},
                 {5000, 4956, RPC_SUCCESS}, {5000, 4957, RPC_CANTENCODEARGS},
                 {5001, 4960, RPC_SUCCESS}, {5001, 4961, RPC_CANTENCODEARGS}};
    for (auto &tc : cases) {
        SCOPED_TRACE(std::to_string(tc.sendsz) + " " + std::to_string(tc.payload));
        struct sockaddr_in sin = srv.address();
        int sock = -1;
        CLIENT *c = __krzm_clntudp_bufcreate((struct sockaddr *)&sin, kptest::KPECHO_PROG,
                                             kptest::KPECHO_VERS, {1, 0}, &sock, tc.sendsz, 9000);
        ASSERT_NE(c, nullptr);
        std::string data = pattern(tc.payload), back;
        EXPECT_EQ(echo(c, data, &back), tc.status);
        if (tc.status == RPC_SUCCESS) {
            EXPECT_EQ(back, data);
        }
        CLNT_DESTROY(c);
    }
}

TEST(ClntTransport, RefusedConnectionFailsTheCreation)
{
    raw_listener l;
    int port = l.port;
    close(l.fd);
    l.fd = -1;
    struct sockaddr_in sin;
    memset(&sin, 0, sizeof sin);
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sin.sin_port = htons((uint16_t)port);
    int sock = -1;
    kptest::tempdir dir;
    kptest::fdcapture err(2, dir.path() + "/stderr");
    CLIENT *c = __krzm_clnttcp_create((struct sockaddr *)&sin, 7, 1, &sock, 0, 0);
    std::string text = err.finish();
    EXPECT_EQ(c, nullptr);
    struct rpc_createerr *ce = __get_rpc_createerr();
    EXPECT_EQ(ce->cf_stat, RPC_SYSTEMERROR);
    EXPECT_EQ(ce->cf_error.re_errno, ECONNREFUSED);
    EXPECT_NE(text.find("RPC client handle:"), std::string::npos) << text;
    EXPECT_NE(text.find("at port number " + std::to_string(port)), std::string::npos) << text;
}

// Arms the server to reject the credential of its next count calls.
void reject_next(const echo_server &srv, unsigned int count)
{
    CLIENT *c = tcp_client(srv);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(CLNT_CALL(c, kptest::KPECHO_REJECT_NEXT, xdr_echo_uint, &count, nullptr, nullptr, kLong),
              RPC_SUCCESS);
    CLNT_DESTROY(c);
}

TEST(ClntTransport, RejectedCredentialStepsDownBeforeAnyAcceptedReply)
{
    echo_server srv;
    for (int udp = 0; udp < 2; udp++) {
        SCOPED_TRACE(udp ? "udp" : "tcp");
        CLIENT *c = udp ? udp_client(srv) : tcp_client(srv);
        ASSERT_NE(c, nullptr);
        c->cl_auth = __krzm_authsys_create_default();
        ASSERT_NE(c->cl_auth, nullptr);
        ASSERT_NO_FATAL_FAILURE(reject_next(srv, 1));
        kptest::tempdir dir;
        kptest::fdcapture err(2, dir.path() + "/stderr");
        std::string back;
        enum clnt_stat st = echo(c, "stepped down", &back);
        std::string text = err.finish();
        EXPECT_EQ(st, RPC_SUCCESS);
        EXPECT_EQ(back, "stepped down");
        EXPECT_NE(text.find("stepped down from AUTH_UNIX to AUTH_NONE"), std::string::npos) << text;
        EXPECT_EQ(c->cl_auth->ah_cred.oa_flavor, AUTH_NONE);
        int accepted = 0;
        ASSERT_TRUE(CLNT_CONTROL(c, CLGET_REPLY_ACCEPTED, &accepted));
        EXPECT_EQ(accepted, 1);

        // After an accepted reply the same rejection reaches the caller.
        AUTH_DESTROY(c->cl_auth);
        c->cl_auth = __krzm_authsys_create_default();
        ASSERT_NO_FATAL_FAILURE(reject_next(srv, 1));
        EXPECT_EQ(echo(c, "refused", &back), RPC_AUTHERROR);
        struct rpc_err e;
        CLNT_GETERR(c, &e);
        EXPECT_EQ(e.re_why, AUTH_REJECTEDCRED);
        EXPECT_EQ(c->cl_auth->ah_cred.oa_flavor, AUTH_UNIX);
        clnt_destroy_with_auth(&c);
    }
}

TEST(ClntTransport, BlockingSettingAndBufferSizes)
{
    if (!kptest::in_fresh_process()) return; // read once per process
    // "must" makes every transfer blocking; calls still work with a running clock.
    setenv("BXR_BLOCKING_RPC", "must", 1);
    echo_server srv;
    CLIENT *c = tcp_client(srv);
    ASSERT_NE(c, nullptr);
    std::string back;
    ASSERT_EQ(echo(c, pattern(100000), &back), RPC_SUCCESS);
    EXPECT_EQ(back, pattern(100000));
    int fd = -1;
    ASSERT_TRUE(CLNT_CONTROL(c, CLGET_FD, &fd));
    int flags = fcntl(fd, F_GETFL);
    EXPECT_EQ(flags & O_NONBLOCK, 0);
    EXPECT_FALSE(rpc_setbuffersize(fd, -1, 0));
    EXPECT_TRUE(rpc_setbuffersize(fd, 0, 0));
    EXPECT_TRUE(CLNT_CONTROL(c, CLSET_SNDBUF, (void *)(intptr_t)65536));
    int size = 0;
    ASSERT_TRUE(CLNT_CONTROL(c, CLGET_SNDBUF, &size));
    EXPECT_GE(size, 65536);
    CLNT_DESTROY(c);
    unsetenv("BXR_BLOCKING_RPC");
}

} // namespace

namespace
{

TEST(ClntTransport, InvalidBufferSizeIsLoggedAndTheDefaultsProbed)
{
    // Decided once per process: this case sets the environment before the first use.
    if (!kptest::in_fresh_process()) return;
    setenv("BXR_SOCK_BUF_SIZE", "0", 1);
    setenv("BXR_SOCK_SENDBUF_SIZE", "300000", 1);
    int saved = Debug;
    Debug = 1;
    kptest::tempdir dir;
    kptest::fdcapture err(2, dir.path() + "/stderr");
    int s = socket(AF_INET, SOCK_STREAM, 0);
    bool_t ok = rpc_setbuffersize(s, 0, 0);
    std::string text = err.finish();
    Debug = saved;
    unsetenv("BXR_SOCK_BUF_SIZE");
    unsetenv("BXR_SOCK_SENDBUF_SIZE");
    EXPECT_TRUE(ok);
    EXPECT_NE(text.find("Ignoring invalid BXR_SOCK_BUF_SIZE value: 0"), std::string::npos) << text;
    int snd = 0, rcv = 0;
    socklen_t len = sizeof snd;
    getsockopt(s, SOL_SOCKET, SO_SNDBUF, &snd, &len);
    len = sizeof rcv;
    getsockopt(s, SOL_SOCKET, SO_RCVBUF, &rcv, &len);
    EXPECT_GE(snd, 300000); // the send default from its own variable
    EXPECT_GE(rcv, 262144); // the receive default probed: the system's is smaller
    EXPECT_FALSE(rpc_setbuffersize(s, 0, -1));
    close(s);
}

} // namespace
