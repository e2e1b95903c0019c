// The media-database stubs end to end against stand-in daemons found through
// rpcbind (each case in a network namespace of its own, netns-run): the
// runtime's server side answers a few procedures with canned records and
// refuses the others (RPC error 10), a handle of a version the daemon does
// not serve gets error 9, rpcinfo sees the registration, and a daemon that
// dies in the middle of its reply leaves the caller's buffer released.
#include "bxr/lib/media/mmdb_clnt.h"
#include "bxr/lib/rap/mmdb_xdrutil.h"
#include "rpc/lib/clnt_tcp.h"
#include "rpc/lib/pmap_clnt.h"
#include "rpc/lib/rpc_state.h"
#include "rpc/lib/svc.h"
#include "rpc/lib/xdr_liblocal.h"
#include "rpc/lib/xdr_untyped.h"
#include "tests/rpc/support/svc_tcp.h"
#include "tests/support/loopback_peers.h"
#include "tests/support/tempdir.h"

#include <arpa/inet.h>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

const uint32_t PROG = 390103;       // the stand-in's program number
const uint32_t DYING_PROG = 390203; // the daemon that dies mid-reply

using kptest::loopback;
using kptest::wait_listening;

// rpcbind in the foreground for the length of a case.
struct rpcbind {
    pid_t pid = -1;
    rpcbind()
    {
        pid = fork();
        if (pid == 0) {
            execlp("rpcbind", "rpcbind", "-f", "-w", (char *)nullptr);
            _exit(127);
        }
    }
    ~rpcbind()
    {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
};

bool_t map_arg(XDR *x, void *m)
{
    return __krzm_xdr_pmap(x, static_cast<struct pmap *>(m));
}

bool_t bool_res(XDR *x, void *b)
{
    return __krzm_xdr_bool(x, static_cast<bool_t *>(b));
}

// Enters a TCP mapping into rpcbind (port-mapper version 2).
bool rpcbind_set(uint32_t prog, uint32_t vers, int port)
{
    struct sockaddr_in sin = loopback(111);
    int sock = -1;
    CLIENT *c = __krzm_clnttcp_create((struct sockaddr *)&sin, PMAPPROG, PMAPVERS, &sock, 0, 0);
    if (c == nullptr) return false;
    struct pmap m = {prog, vers, 6, (uint32_t)port};
    bool_t ok = 0;
    struct timeval tmo = {10, 0};
    enum clnt_stat st = CLNT_CALL(c, PMAPPROC_SET, map_arg, &m, bool_res, &ok, tmo);
    CLNT_DESTROY(c);
    close(sock);
    return st == RPC_SUCCESS && ok;
}

kpui_t id(uint8_t b)
{
    kpui_t k;
    memset(k.bytes, b, sizeof k.bytes);
    return k;
}

// The media-database stand-in: procedures 0, 52, 55 and 65 with canned answers, every other refused.
struct mmdb_standin {
    static mmdb_standin *self;
    std::thread thread;
    volatile int stop = 0;
    int port = 0;
    std::mutex mutex;
    std::string seen_client;
    std::vector<int64_t> seen_times;

    mmdb_standin()
    {
        self = this;
        std::promise<void> ready;
        thread = std::thread([this, &ready] {
            SVCXPRT *listener = svctcp_create_listener(0);
            bool ok = listener != nullptr && svc_register_and_auth(listener, PROG, 6, dispatch, 0, 0);
            port = ok ? listener->xp_port : -1;
            ready.set_value();
            if (ok) svctcp_run(&stop, 50);
            __krzm_svc_unregister(PROG, 6);
            svc_release_state(get_rpc_t_varp());
        });
        ready.get_future().wait();
    }
    ~mmdb_standin()
    {
        stop = 1;
        thread.join();
        self = nullptr;
    }

    static void fetch_by_time(SVCXPRT *xprt)
    {
        MMDB_FETCHSS_TIME6_args a;
        memset(&a, 0, sizeof a);
        xdrproc_t f = mmdbxdr::thunk<MMDB_FETCHSS_TIME6_args, xdr_MMDB_FETCHSS_TIME6_args>;
        if (!xprt->xp_ops->xp_getargs(xprt, f, &a)) {
            xprt->xp_ops->xp_freeargs(xprt, f, &a);
            __krzm_svcerr_decode(xprt);
            return;
        }
        // One save set for each time asked, named after the client.
        std::vector<ss_t> ss(a.times.times64_t_len);
        std::vector<ss_lst> nodes(ss.size());
        {
            std::lock_guard<std::mutex> g(self->mutex);
            self->seen_client = a.client ? a.client : "";
            self->seen_times.assign(a.times.times64_t_val, a.times.times64_t_val + a.times.times64_t_len);
        }
        for (size_t i = 0; i < ss.size(); i++) {
            memset(&ss[i], 0, sizeof ss[i]);
            ss[i].ss_ssid = id(uint8_t(0x10 + i));
            ss[i].ss_time = a.times.times64_t_val[i];
            ss[i].ss_host = a.client;
            ss[i].ss_name = (char *)"/data/home";
            ss[i].ss_size = 0x123456789ull;
            nodes[i].ss = &ss[i];
            nodes[i].next = i + 1 < ss.size() ? &nodes[i + 1] : nullptr;
        }
        ss_rslt r = {MMDB_STATUS_OK, ss.empty() ? nullptr : &nodes[0], {}};
        if (ss.empty()) r.status = MMDB_STATUS_NOTFOUND;
        __krzm_svc_sendreply(xprt, mmdbxdr::thunk<ss_rslt, xdr_ss_rslt>, &r);
        xprt->xp_ops->xp_freeargs(xprt, f, &a);
    }

    static void dispatch(struct svc_req *rq, SVCXPRT *xprt)
    {
        switch (rq->rq_proc) {
        case MMDB_NULL_PROC:
            __krzm_svc_sendreply(xprt, __krzm_xdr_void, nullptr);
            return;
        case MMDB_FETCHSS_TIME6_PROC:
            fetch_by_time(xprt);
            return;
        case MMDB_DELETE_SS6_PROC: {
            errinfo e;
            memset(&e, 0, sizeof e);
            e.code = 83001;
            e.text = (char *)"media database down";
            __krzm_svc_sendreply(xprt, mmdbxdr::thunk<errinfo, xdr_errinfo>, &e);
            return;
        }
        default:
            __krzm_svcerr_noproc(xprt);
        }
    }
};
mmdb_standin *mmdb_standin::self;

// A client of program prog and version vers whose port rpcbind gives.
CLIENT *connect_to(uint32_t prog, uint32_t vers, uint32_t lookup_vers, int *sock)
{
    struct sockaddr_in sin = loopback(0);
    unsigned short port =
        pmap_service_getport((struct sockaddr *)&sin, prog, lookup_vers, 6, PMAP_ASK_SYSTEM);
    if (port == 0) return nullptr;
    sin = loopback(port);
    *sock = -1;
    return __krzm_clnttcp_create((struct sockaddr *)&sin, prog, vers, sock, 0, 0);
}

enum clnt_stat last_error(CLIENT *c)
{
    struct rpc_err e;
    memset(&e, 0, sizeof e);
    CLNT_GETERR(c, &e);
    return e.re_status;
}

class MmdbDaemonNetns : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        if (getenv("KP_IN_NETNS") == nullptr) GTEST_SKIP() << "runs under tests/support/netns-run";
        // The namespace's loopback has ::1, which the runtime insists on resolving: give this
        // mount namespace a hosts file that names both loopback addresses and the host.
        std::string hosts = dir.path() + "/hosts";
        char host[256] = "";
        gethostname(host, sizeof host - 1);
        std::ofstream(hosts) << "127.0.0.1 localhost " << host << "\n::1 localhost ip6-localhost\n";
        ASSERT_EQ(mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr), 0) << strerror(errno);
        mounted = true;
        rb.reset(new rpcbind);
        ASSERT_TRUE(wait_listening(111)) << "rpcbind did not start";
    }
    void TearDown() override
    {
        rb.reset();
        if (mounted) umount("/etc/hosts");
    }
    kptest::tempdir dir;
    bool mounted = false;
    std::unique_ptr<rpcbind> rb;
};

TEST_F(MmdbDaemonNetns, CallsEndToEndAndRefusedProcedures)
{
    mmdb_standin d;
    ASSERT_GT(d.port, 0);
    ASSERT_TRUE(rpcbind_set(PROG, 6, d.port));
    // A foreign client finds the registration and reaches procedure 0.
    std::string probe = "rpcinfo -T tcp 127.0.0.1 " + std::to_string(PROG) + " 6 >/dev/null 2>&1";
    EXPECT_EQ(system(probe.c_str()), 0);

    int sock = -1;
    CLIENT *c = connect_to(PROG, 6, 6, &sock);
    ASSERT_NE(c, nullptr);
    EXPECT_TRUE(clntmmdb_null_6(c));

    int64_t tv[2] = {1700000000, -5};
    times64_t times = {2, tv};
    ss_rslt r;
    ASSERT_EQ(clntmmdb_fetchss_time6_6({(char *)"client.example", times, 1}, c, &r), &r);
    {
        std::lock_guard<std::mutex> g(d.mutex);
        EXPECT_EQ(d.seen_client, "client.example");
        EXPECT_EQ(d.seen_times, std::vector<int64_t>(tv, tv + 2));
    }
    ASSERT_EQ(r.status, MMDB_STATUS_OK);
    ASSERT_NE(r.ss_list, nullptr);
    ASSERT_NE(r.ss_list->next, nullptr);
    EXPECT_EQ(r.ss_list->next->next, nullptr);
    EXPECT_EQ(r.ss_list->ss->ss_time, 1700000000);
    EXPECT_EQ(r.ss_list->next->ss->ss_time, -5);
    EXPECT_STREQ(r.ss_list->ss->ss_host, "client.example");
    EXPECT_EQ(r.ss_list->next->ss->ss_ssid.bytes[0], 0x11);
    EXPECT_EQ(r.ss_list->ss->ss_size, 0x123456789ull);
    __krzm_xdr_free(mmdbxdr::thunk<ss_rslt, xdr_ss_rslt>, &r);
    // No times: nothing found.
    times64_t none = {0, nullptr};
    ASSERT_EQ(clntmmdb_fetchss_time6_6({(char *)"client.example", none, 0}, c, &r), &r);
    EXPECT_EQ(r.status, MMDB_STATUS_NOTFOUND);
    __krzm_xdr_free(mmdbxdr::thunk<ss_rslt, xdr_ss_rslt>, &r);

    // The daemon's error comes back as the reply.
    kpui_t ssid = id(0x11);
    errinfo e;
    ASSERT_EQ(clntmmdb_delete_ss6_6({&ssid, 0}, c, &e), &e);
    EXPECT_EQ(e.code, 83001);
    EXPECT_STREQ(e.text, "media database down");
    XDR fr;
    fr.x_op = XDR_FREE;
    xdr_errinfo(&fr, &e);

    // A procedure the daemon does not know: null, RPC error 10, the buffer cleared.
    kpui_t newid = id(0x22);
    memset(&r, 0x5A, sizeof r);
    EXPECT_EQ(clntmmdb_new_ss6_in_time_range_v2_6({&newid, 1, 2, nullptr, (char *)"c", nullptr}, c, &r),
              nullptr);
    EXPECT_EQ(last_error(c), RPC_PROCUNAVAIL);
    EXPECT_EQ((int)RPC_PROCUNAVAIL, 10);
    EXPECT_EQ(r.ss_list, nullptr);
    // The handle still works after the refusal.
    EXPECT_TRUE(clntmmdb_null_6(c));
    CLNT_DESTROY(c);
    close(sock);

    // A version the daemon does not serve: RPC error 9.
    c = connect_to(PROG, 7, 6, &sock);
    ASSERT_NE(c, nullptr);
    EXPECT_FALSE(clntmmdb_null_6(c));
    EXPECT_EQ(last_error(c), RPC_PROGVERSMISMATCH);
    EXPECT_EQ((int)RPC_PROGVERSMISMATCH, 9);
    CLNT_DESTROY(c);
    close(sock);
}

// Reads one whole call record (a single fragment) from fd; its xid, or false.
bool read_call(int fd, uint32_t *xid)
{
    std::string got;
    char buf[4096];
    for (;;) {
        if (got.size() >= 8) {
            uint32_t mark, x;
            memcpy(&mark, got.data(), 4);
            memcpy(&x, got.data() + 4, 4);
            size_t len = ntohl(mark) & 0x7FFFFFFF;
            if (got.size() >= 4 + len) {
                *xid = x;
                return true;
            }
        }
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) return false;
        got.append(buf, (size_t)n);
    }
}

TEST_F(MmdbDaemonNetns, DaemonThatDiesMidReply)
{
    // The reply it means to send: a save set list of three records, of which only half goes out.
    ss_t ss[3];
    ss_lst nodes[3];
    for (int i = 0; i < 3; i++) {
        memset(&ss[i], 0, sizeof ss[i]);
        ss[i].ss_host = (char *)"client.example";
        ss[i].ss_name = (char *)"/data/home";
        ss[i].ss_time = 1700000000 + i;
        nodes[i] = {i < 2 ? &nodes[i + 1] : nullptr, &ss[i]};
    }
    ss_rslt full = {MMDB_STATUS_OK, &nodes[0], {}};
    std::vector<char> body(8192);
    XDR x;
    __krzm_xdrmem_create(&x, body.data(), (unsigned)body.size(), XDR_ENCODE);
    ASSERT_TRUE(xdr_ss_rslt(&x, &full));
    std::string payload(body.data(), xdr_getpos(&x));

    int ls = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in sin = loopback(0);
    ASSERT_EQ(bind(ls, (struct sockaddr *)&sin, sizeof sin), 0);
    ASSERT_EQ(listen(ls, 1), 0);
    socklen_t sl = sizeof sin;
    getsockname(ls, (struct sockaddr *)&sin, &sl);
    int port = ntohs(sin.sin_port);
    ASSERT_TRUE(rpcbind_set(DYING_PROG, 6, port));

    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int fd = accept(ls, nullptr, nullptr);
        uint32_t xid = 0;
        if (fd < 0 || !read_call(fd, &xid)) _exit(2);
        // Accepted reply header (REPLY, MSG_ACCEPTED, AUTH_NONE verifier, SUCCESS), then the results.
        uint32_t head[6] = {xid, htonl(1), 0, 0, 0, 0};
        std::string reply((const char *)head, sizeof head);
        reply += payload;
        uint32_t mark = htonl(0x80000000u | (uint32_t)reply.size());
        std::string out((const char *)&mark, 4);
        out += reply.substr(0, 24 + payload.size() / 2);
        if (write(fd, out.data(), out.size()) != (ssize_t)out.size()) _exit(3);
        _exit(0); // dies with the reply half sent
    }
    close(ls);
    int sock = -1;
    CLIENT *c = connect_to(DYING_PROG, 6, 6, &sock);
    ASSERT_NE(c, nullptr);
    int64_t tv[1] = {1700000000};
    times64_t times = {1, tv};
    ss_rslt r;
    memset(&r, 0x5A, sizeof r);
    EXPECT_EQ(clntmmdb_fetchss_time6_6({(char *)"client.example", times, 1}, c, &r), nullptr);
    EXPECT_NE(last_error(c), RPC_SUCCESS);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.ss_list, nullptr);
    CLNT_DESTROY(c);
    close(sock);
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

} // namespace
