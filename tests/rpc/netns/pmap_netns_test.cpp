// The port-mapper client against real port mappers on their well-known
// ports, each case in a network namespace of its own (netns-run): rpcbind
// with the libtirpc echo server registered, found through the system's port
// mapper over TCP and UDP and cross-checked with rpcinfo; the test port
// mapper on 7938 for get port, dump (naming a port), the indirect call and
// the ping; and the version walk of the liveness probe against a raw peer.
#include "liblocal/kp_socket.h"
#include "rpc/lib/authkrzm.h"
#include "rpc/lib/clnt_tcp.h"
#include "rpc/lib/clnt_udp.h"
#include "rpc/lib/pmap_clnt.h"
#include "rpc/lib/rpc_state.h"
#include "tests/rpc/lib/peer_proc.h"
#include "tests/support/freshprocess.h"
#include "tests/support/tempdir.h"

#include <arpa/inet.h>
#include <atomic>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>

using namespace kptest;

namespace
{

const uint32_t KPECHO = 0x2004e901; // the echo server's program, version 1
const uint32_t ECHO_PROC = 1;

struct sockaddr_in loopback(int port = 0)
{
    struct sockaddr_in sin;
    memset(&sin, 0, sizeof sin);
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sin.sin_port = htons((uint16_t)port);
    return sin;
}

// Counted bytes, the echo procedure's argument and result.
struct blob {
    unsigned int len = 0;
    char *val = nullptr;
};

bool_t blob_proc(XDR *x, void *p)
{
    auto *b = static_cast<blob *>(p);
    return __krzm_xdr_bytes(x, &b->val, &b->len, 1u << 20);
}

// The text the echo procedure sends back over clnt.
std::string echo(CLIENT *clnt, const std::string &text)
{
    blob in{(unsigned int)text.size(), const_cast<char *>(text.data())}, out;
    struct timeval tmo = {10, 0};
    enum clnt_stat st = CLNT_CALL(clnt, ECHO_PROC, blob_proc, &in, blob_proc, &out, tmo);
    EXPECT_EQ(st, RPC_SUCCESS) << __krzm_clnt_sperror(clnt, "echo");
    std::string got(out.val != nullptr ? out.val : "", out.len);
    CLNT_FREERES(clnt, blob_proc, &out);
    return got;
}

// Waits, by a bounded count of attempts, until something accepts TCP connections on port.
bool wait_listening(int port)
{
    for (int i = 0; i < 400; i++) {
        int s = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in sin = loopback(port);
        bool ok = connect(s, (struct sockaddr *)&sin, sizeof sin) == 0;
        close(s);
        if (ok) return true;
        poll(nullptr, 0, 25);
    }
    return false;
}

// "localhost" as this host's files give it, IPv4 only like the echo server: the namespace's loopback
// loses the ::1 that the host files do not name (the runtime refuses an unnamed ::1).
struct ipv4_loopback : ::testing::Environment {
    void SetUp() override { run_command("ip -6 addr del ::1/128 dev lo 2>/dev/null"); }
};
const auto *ipv4_env = ::testing::AddGlobalTestEnvironment(new ipv4_loopback);

struct rpcbind_peer : peer_proc {
    bool up()
    {
        const char *bin = access("/usr/sbin/rpcbind", X_OK) == 0 ? "/usr/sbin/rpcbind" : "/sbin/rpcbind";
        return start({bin, "-f", "-w"}, "", false) && wait_listening(111);
    }
};

} // namespace

TEST(PmapSystem, EchoServerIsFoundThroughRpcbindOverTcpAndUdp)
{
    rpcbind_peer rpcbind;
    ASSERT_TRUE(rpcbind.up());
    peer_proc server;
    ASSERT_TRUE(server.start({KP_KRZM_ECHO_SERVER, "-r"}));
    int port = server.port();
    std::string listing;
    ASSERT_EQ(run_command("rpcinfo -p 127.0.0.1", &listing), 0);
    EXPECT_NE(listing.find(std::to_string(KPECHO) + "    1   tcp  " + std::to_string(port)),
              std::string::npos)
        << listing;
    EXPECT_NE(listing.find(std::to_string(KPECHO) + "    1   udp  " + std::to_string(port)),
              std::string::npos)
        << listing;
    EXPECT_EQ(run_command("rpcinfo -t 127.0.0.1 " + std::to_string(KPECHO) + " 1 >/dev/null"), 0);
    EXPECT_EQ(run_command("rpcinfo -u 127.0.0.1 " + std::to_string(KPECHO) + " 1 >/dev/null"), 0);

    for (unsigned int prot : {6u, 17u}) {
        SCOPED_TRACE(prot);
        struct sockaddr_in sin = loopback();
        EXPECT_EQ(pmap_service_getport((struct sockaddr *)&sin, KPECHO, 1, prot, PMAP_ASK_SYSTEM), port);
        EXPECT_EQ(sin.sin_port, 0);
        // The product's port mapper is absent: asking it first still ends at the system's.
        EXPECT_EQ(pmap_service_getport((struct sockaddr *)&sin, KPECHO, 1, prot,
                                       PMAP_ASK_SYSTEM | PMAP_ASK_PRODUCT),
                  port);
        sin.sin_port = htons((uint16_t)port);
        int sock = -1;
        CLIENT *c = prot == 6 ? __krzm_clnttcp_create((struct sockaddr *)&sin, KPECHO, 1, &sock, 0, 0)
                              : __krzm_clntudp_create((struct sockaddr *)&sin, KPECHO, 1, {1, 0}, &sock);
        ASSERT_NE(c, nullptr) << __krzm_clnt_spcreateerror("create");
        EXPECT_EQ(echo(c, "found through the system port mapper"), "found through the system port mapper");
        clnt_destroy_with_auth(&c);
    }
    struct sockaddr_in sin = loopback();
    EXPECT_EQ(pmap_service_getport((struct sockaddr *)&sin, KPECHO + 1, 1, 6, PMAP_ASK_SYSTEM), 0);
    EXPECT_EQ(get_rpc_t_varp()->createerr.cf_stat, RPC_PROGNOTREGISTERED);
}

TEST(PmapSystem, UnknownSystemPortIsNeverAsked)
{
    if (!kptest::in_fresh_process()) return; // the system port is looked up once per process
    // Without "sunrpc" in the service database the system port is 65535 and only the product's is asked:
    // the echo server registered with rpcbind is not found.
    rpcbind_peer rpcbind;
    ASSERT_TRUE(rpcbind.up());
    peer_proc server;
    ASSERT_TRUE(server.start({KP_KRZM_ECHO_SERVER, "-r"}));
    kptest::tempdir dir;
    std::string empty = dir.path() + "/services";
    ASSERT_EQ(run_command("touch " + empty + " && mount --bind " + empty + " /etc/services"), 0);
    int system = 0;
    pmap_get_portmapper_ports(&system, nullptr);
    EXPECT_EQ(system, PMAP_NO_SYSTEM_PORT);
    struct sockaddr_in sin = loopback();
    EXPECT_EQ(pmap_service_getport((struct sockaddr *)&sin, KPECHO, 1, 6, PMAP_ASK_SYSTEM | PMAP_ASK_PRODUCT),
              0);
    EXPECT_EQ(get_rpc_t_varp()->createerr.cf_stat, RPC_PMAPFAILURE);
    run_command("umount /etc/services");
}

TEST(PmapProduct, GetPortDumpAndIndirectCallAtTheTestPortMapper)
{
    unsetenv(PMAP_ENV_NAME);
    peer_proc server;
    ASSERT_TRUE(server.start({KP_KRZM_ECHO_SERVER}));
    std::string p = std::to_string(server.port());
    std::string e = std::to_string(KPECHO);
    peer_proc pmapper;
    ASSERT_TRUE(pmapper.start({KP_TEST_PMAPPER, "-m", e + ",1,6," + p, "-m", e + ",1,17," + p, "-m",
                               "100005,1,6," + p, "-m", "390103,2,6," + p, "-m", "100003,3,6,2049"}));
    ASSERT_EQ(pmapper.port(), PMAP_PRODUCT_PORT);
    int port = server.port();

    struct sockaddr_in sin = loopback();
    EXPECT_EQ(__krzm_pmap_getport((struct sockaddr *)&sin, KPECHO, 1, 6), port);
    EXPECT_EQ(__krzm_pmap_getport((struct sockaddr *)&sin, KPECHO, 1, 17), port);
    EXPECT_EQ(__krzm_pmap_getport((struct sockaddr *)&sin, KPECHO, 2, 6), 0);
    EXPECT_EQ(get_rpc_t_varp()->createerr.cf_stat, RPC_PROGNOTREGISTERED);
    // 100003 is answered but never cached; 390103 is cached for this local address, not exported.
    EXPECT_EQ(__krzm_pmap_getport((struct sockaddr *)&sin, 100003, 3, 6), 2049);
    EXPECT_EQ(__krzm_pmap_getport((struct sockaddr *)&sin, 390103, 2, 6), port);
    EXPECT_EQ(pmap_service_getport((struct sockaddr *)&sin, 100003, 3, 6, 0), 0);
    EXPECT_EQ(pmap_service_getport((struct sockaddr *)&sin, 390103, 2, 6, 0), port);
    EXPECT_EQ(getenv(PMAP_ENV_NAME), nullptr);

    // A port is named after the last program with a name that the dump lists on it (390103 after 100005).
    char buf[8];
    struct rpcent *last = kp_getrpcbynumber(390103);
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(std::string(pmap_port_getservice("127.0.0.1", port, buf)),
              std::string(last->r_name).substr(0, 7));
    EXPECT_STREQ(pmap_port_getservice("127.0.0.1", 2049, buf), "nfs");
    EXPECT_STREQ(pmap_port_getservice("127.0.0.1", 4444, buf), "client services");

    // The indirect call reaches the echo program over UDP and tells its port.
    std::string text = "through the indirect call";
    blob in{(unsigned int)text.size(), const_cast<char *>(text.data())}, out;
    uint32_t got_port = 0;
    EXPECT_EQ(__krzm_pmap_rmtcall((struct sockaddr *)&sin, KPECHO, 1, ECHO_PROC, blob_proc, &in, blob_proc,
                                  &out, {10, 0}, &got_port),
              RPC_SUCCESS);
    EXPECT_EQ(std::string(out.val, out.len), text);
    EXPECT_EQ(got_port, (uint32_t)port);
    EXPECT_EQ(sin.sin_port, 0);
    free(out.val);

    struct timeval rtt = {-1, -1};
    EXPECT_EQ(pmap_rpc_ping("127.0.0.1", KPECHO, 1, 10, 0, &rtt), RPC_SUCCESS);
    EXPECT_GE(rtt.tv_sec, 0);
    EXPECT_GE(rtt.tv_usec, 0);
    EXPECT_EQ(pmap_rpc_ping("localhost", KPECHO, 1, 10, 0, nullptr), RPC_SUCCESS);
    // A program the port mapper does not know gets no answer at all.
    EXPECT_EQ(pmap_rpc_ping("127.0.0.1", KPECHO + 1, 1, 1, 0, nullptr), RPC_TIMEDOUT);
    EXPECT_EQ(pmap_rpc_ping("no.such.host.invalid", KPECHO, 1, 1, 0, nullptr), RPC_FAILED);

    // Without the port mapper: the cached program is still found, others fail with status 14.
    pmapper.stop();
    EXPECT_EQ(__krzm_pmap_getport((struct sockaddr *)&sin, 390103, 2, 6), port);
    EXPECT_EQ(__krzm_pmap_getport((struct sockaddr *)&sin, KPECHO, 1, 6), 0);
    EXPECT_EQ(get_rpc_t_varp()->createerr.cf_stat, RPC_PMAPFAILURE);
    EXPECT_STREQ(pmap_port_getservice("127.0.0.1", port, buf), "client services");

    // An empty dump names nothing: the buffer holds "client services" cut to 7 characters.
    peer_proc empty;
    ASSERT_TRUE(empty.start({KP_TEST_PMAPPER}));
    EXPECT_STREQ(pmap_port_getservice("127.0.0.1", port, buf), "client ");
}

namespace
{

// What the broadcast handed to its result function.
struct heard {
    int calls = 0;
    std::string text;
    std::string from;
    int port = 0;
};
heard Heard;
blob Results;

bool_t first_answer(void *results, struct sockaddr *sender)
{
    auto *b = static_cast<blob *>(results);
    auto *sin = (struct sockaddr_in *)sender;
    char addr[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &sin->sin_addr, addr, sizeof addr);
    Heard.calls++;
    Heard.text.assign(b->val != nullptr ? b->val : "", b->len);
    Heard.from = addr;
    Heard.port = ntohs(sin->sin_port);
    return 1; // the first answer ends the search
}

} // namespace

// The broadcast reaches the product's port mapper on an interface other than the loopback; its
// indirect call's answer goes to the result function with the sender and the program's port.
TEST(PmapBroadcast, EachAcceptedAnswerGoesToTheResultFunction)
{
    if (!kptest::in_fresh_process()) return; // the interface list is kept once read
    unsetenv(PMAP_ENV_NAME);
    // The loopback is never broadcast on: a pair of virtual interfaces gives one with a broadcast address.
    ASSERT_EQ(run_command("ip link add kpbc0 type veth peer name kpbc1 && ip addr add 10.77.0.1/24 brd "
                          "10.77.0.255 dev kpbc0 && ip link set kpbc1 up && ip link set kpbc0 up"),
              0);
    peer_proc server;
    ASSERT_TRUE(server.start({KP_KRZM_ECHO_SERVER}));
    std::string p = std::to_string(server.port());
    std::string e = std::to_string(KPECHO);
    peer_proc pmapper;
    ASSERT_TRUE(pmapper.start({KP_TEST_PMAPPER, "-4", "-m", e + ",1,17," + p}));
    ASSERT_EQ(pmapper.port(), PMAP_PRODUCT_PORT);
    std::string text = "asked of every port mapper";
    blob in{(unsigned int)text.size(), const_cast<char *>(text.data())};
    EXPECT_EQ(__krzm_clnt_broadcast(KPECHO, 1, ECHO_PROC, blob_proc, &in, blob_proc, &Results, first_answer),
              RPC_SUCCESS);
    EXPECT_EQ(Heard.calls, 1);
    EXPECT_EQ(Heard.text, text);
    EXPECT_EQ(Heard.from, "10.77.0.1");
    EXPECT_EQ(Heard.port, server.port());
    free(Results.val);
}

namespace
{

// A TCP peer that answers every null call by version: success inside [low, high] (or always), else a
// mismatch.
struct version_peer {
    int listener = -1;
    int port = 0;
    uint32_t low = 0, high = 0;
    bool accept_all = false;
    std::atomic<int> calls{0};
    std::thread thread;

    static bool read_full(int fd, void *buf, size_t n)
    {
        char *p = (char *)buf;
        while (n > 0) {
            ssize_t r = read(fd, p, n);
            if (r <= 0) return false;
            p += r;
            n -= (size_t)r;
        }
        return true;
    }

    void serve(int fd)
    {
        for (;;) {
            uint32_t mark;
            if (!read_full(fd, &mark, 4)) break;
            uint32_t len = ntohl(mark) & 0x7fffffffu;
            if (len < 24 || len > 65536) break;
            std::string body(len, '\0');
            if (!read_full(fd, &body[0], len)) break;
            const uint32_t *w = (const uint32_t *)body.data();
            uint32_t xid = w[0], vers = ntohl(w[4]);
            calls++;
            bool ok = accept_all || (vers >= low && vers <= high);
            uint32_t reply[9] = {0, xid, htonl(1), 0, 0, 0, htonl(ok ? 0 : 2), htonl(low), htonl(high)};
            uint32_t n = ok ? 7 : 9;
            reply[0] = htonl(0x80000000u | ((n - 1) * 4));
            if (write(fd, reply, n * 4) != (ssize_t)(n * 4)) break;
        }
        close(fd);
    }

    void start()
    {
        listener = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in sin = loopback();
        ASSERT_EQ(bind(listener, (struct sockaddr *)&sin, sizeof sin), 0);
        socklen_t len = sizeof sin;
        getsockname(listener, (struct sockaddr *)&sin, &len);
        port = ntohs(sin.sin_port);
        listen(listener, 16);
        thread = std::thread([this] {
            for (;;) {
                int fd = accept(listener, nullptr, nullptr);
                if (fd < 0) break;
                serve(fd);
            }
        });
    }

    ~version_peer()
    {
        shutdown(listener, SHUT_RDWR);
        if (thread.joinable()) thread.join();
        close(listener);
    }
};

} // namespace

TEST(TcpPing, VersionWalkIsBounded)
{
    const uint32_t prog = 0x2004e9aa;
    struct {
        uint32_t low, high;
        bool accept_all;
        uint32_t version;
        int result;
        int calls;
    } cases[] = {
        {3, 5, false, 4, 1, 1},   // a given version that answers
        {3, 5, false, 9, 0, 1},   // one that does not
        {3, 5, false, 0, 1, 4},   // version 0: the range told, then each of 3, 4, 5
        {1, 64, false, 0, 1, 65}, // 64 versions: still walked
        {1, 101, false, 0, 0, 1}, // 101 versions: refused after the first call
        {0, 0, true, 0, 0, 2},    // a server that accepts every version: versions 0 and the highest only
    };
    for (auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.low << ".." << c.high << " v" << c.version);
        version_peer peer;
        peer.low = c.low;
        peer.high = c.high;
        peer.accept_all = c.accept_all;
        ASSERT_NO_FATAL_FAILURE(peer.start());
        peer_proc pmapper;
        ASSERT_TRUE(
            pmapper.start({KP_TEST_PMAPPER, "-w", std::to_string(prog) + ",6," + std::to_string(peer.port)}));
        EXPECT_EQ(__krzm_tcpping_svc("127.0.0.1", prog, c.version), c.result);
        EXPECT_EQ(peer.calls.load(), c.calls);
        pmapper.stop();
    }
    EXPECT_EQ(__krzm_tcpping_svc(nullptr, prog, 1), 0);
    EXPECT_EQ(__krzm_tcpping_svc("127.0.0.1", 0, 1), 0);
}

namespace
{

int krzm_callout(const char *, CLIENT *, char **out, unsigned int *length)
{
    static const char name[] = "srv";
    unsigned char cred[16 + 4 + 4] = {0};
    cred[19] = 3;
    memcpy(cred + 20, name, 3);
    *out = (char *)malloc(sizeof cred);
    memcpy(*out, cred, sizeof cred);
    *length = sizeof cred;
    return 1;
}

int auth_type(CLIENT *c)
{
    int type = 0;
    AUTH_CONTROL(c->cl_auth, AUTH_CTL_GET_TYPE, &type);
    return type;
}

} // namespace

TEST(ClntCreate, ByHostThroughTheProductPortMapperWithAnAuthenticationOfTheMask)
{
    peer_proc server;
    ASSERT_TRUE(server.start({KP_KRZM_ECHO_SERVER}));
    std::string p = std::to_string(server.port());
    std::string e = std::to_string(KPECHO);
    peer_proc pmapper;
    ASSERT_TRUE(pmapper.start({KP_TEST_PMAPPER, "-m", e + ",1,6," + p, "-m", e + ",1,17," + p}));

    for (const char *protocol : {(const char *)nullptr, "", "tcp", "UDP"}) {
        SCOPED_TRACE(protocol != nullptr ? protocol : "(null)");
        CLIENT *c = __krzm_clnt_create(protocol == nullptr ? nullptr : "127.0.0.1", KPECHO, 1, protocol);
        ASSERT_NE(c, nullptr) << __krzm_clnt_spcreateerror(nullptr);
        EXPECT_EQ(echo(c, "created by host"), "created by host");
        clnt_destroy_with_auth(&c);
    }
    EXPECT_EQ(__krzm_clnt_create("127.0.0.1", KPECHO, 2, "tcp"), nullptr);

    CLIENT *c = clnt_create_with_auth("localhost", KPECHO, 1, "tcp", AUTH_METHOD_NONE | AUTH_METHOD_UNIX);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(auth_type(c), AUTH_TYPE_UNIX);
    EXPECT_EQ(echo(c, "with AUTH_UNIX"), "with AUTH_UNIX");
    clnt_destroy_with_auth(&c);
    EXPECT_EQ(c, nullptr);

    // The product's flavour where its creator is installed, answered by the server's handler.
    set_auth_flavour_creators(nullptr, authkrzm_create);
    set_authkrzm_callout(krzm_callout);
    c = clnt_create_with_auth("127.0.0.1", KPECHO, 1, "udp", AUTH_METHOD_KRZM | AUTH_METHOD_NONE);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(auth_type(c), AUTH_TYPE_KRZM);
    EXPECT_EQ(echo(c, "with AUTH_KRZM"), "with AUTH_KRZM");
    clnt_destroy_with_auth(&c);
    set_authkrzm_callout(nullptr);
    set_auth_flavour_creators(nullptr, nullptr);

    // No method that can be had: the half-built client is destroyed (the leak checker watches).
    EXPECT_EQ(clnt_create_with_auth("127.0.0.1", KPECHO, 1, "tcp", AUTH_METHOD_KRZM), nullptr);
}
