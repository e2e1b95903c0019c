// The server side without a network, over in-memory transports: the
// transport table (full, duplicate, unknown, shrinking), the callout list,
// dispatch with every standard reply and the version-mismatch messages, the
// poll loop (buffered calls, dead and invalid transports, a transport
// destroyed by its own call), host-name verification against a stand-in
// resolver, and the release of it all with the thread's state.
#include "liblocal/kp_inet.h"
#include "liblocal/kp_socket.h"
#include "rpc/lib/rpc_state.h"
#include "rpc/lib/svc.h"
#include "rpc/lib/svc_auth.h"
#include "rpc/lib/xdr_untyped.h"
#include "tests/rpc/lib/xdr_streams.h"
#include "tests/rpc/support/svc_mem.h"
#include "tests/support/fdcapture.h"
#include "tests/support/loopback_names.h"
#include "tests/support/tempdir.h"

#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <string>

using namespace kptest;

namespace
{

const uint32_t PROG = 0x20050001;

// A call record: header, credential (flavour and body), a null verifier, then args.
bytes call_image(uint32_t prog, uint32_t vers, uint32_t proc, int flavour = AUTH_NONE, const bytes &cred = {},
                 const bytes &args = {})
{
    bytes b = words({77, CALL, 2, prog, vers, proc, (uint32_t)flavour, (uint32_t)cred.size()});
    b = cat(b, cred);
    while (b.size() % 4)
        b.push_back(0);
    return cat(cat(b, words({AUTH_NONE, 0})), args);
}

uint32_t get32(const std::vector<uint8_t> &b, size_t at)
{
    if (at + 4 > b.size()) return 0xFFFFFFFF;
    return (uint32_t)b[at] << 24 | (uint32_t)b[at + 1] << 16 | (uint32_t)b[at + 2] << 8 | b[at + 3];
}

// A reply image read word by word.
struct parsed_reply {
    uint32_t reply_stat = 99; // 0 accepted, 1 denied
    uint32_t verf_flavour = 99;
    std::vector<uint8_t> verf;
    uint32_t accept_stat = 99;
    uint32_t why = 99;         // denied: the authentication status
    std::vector<uint8_t> rest; // what follows the accept status
};

parsed_reply parse(const std::vector<uint8_t> &b)
{
    parsed_reply r;
    EXPECT_EQ(get32(b, 4), 1u); // a reply
    r.reply_stat = get32(b, 8);
    if (r.reply_stat == 1) {
        EXPECT_EQ(get32(b, 12), 1u); // an authentication error
        r.why = get32(b, 16);
        return r;
    }
    r.verf_flavour = get32(b, 12);
    uint32_t len = get32(b, 16);
    size_t at = 20;
    if (len <= 400 && at + len <= b.size()) r.verf.assign(b.begin() + (long)at, b.begin() + (long)(at + len));
    at += (len + 3) & ~3u;
    r.accept_stat = get32(b, at);
    if (at + 4 <= b.size()) r.rest.assign(b.begin() + (long)at + 4, b.end());
    return r;
}

int calls_f = 0;
void service_f(struct svc_req *rq, SVCXPRT *xprt)
{
    calls_f++;
    switch (rq->rq_proc) {
    case 0:
        __krzm_svc_sendreply(xprt, __krzm_xdr_void, nullptr);
        break;
    case 1: {
        int v = 0;
        if (!xprt->xp_ops->xp_getargs(xprt, xdr_untyped<int, __krzm_xdr_int>, &v))
            __krzm_svcerr_decode(xprt);
        else
            __krzm_svc_sendreply(xprt, xdr_untyped<int, __krzm_xdr_int>, &v);
        break;
    }
    case 8:
        __krzm_svcerr_systemerr(xprt);
        break;
    case 9:
        svc_invalidate(xprt); // the call ends its own connection
        break;
    default:
        __krzm_svcerr_noproc(xprt);
    }
}
void service_g(struct svc_req *, SVCXPRT *) {}

// A transport that stands for nothing, for the table tests.
void plain_destroy(SVCXPRT *x, rpc_t *t)
{
    xprt_unregister_varp(x, t != nullptr ? t : get_rpc_t_varp());
}
const struct xp_ops plain_ops = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, plain_destroy};

struct Svc : ::testing::Test {
    kptest::tempdir dir;
    mem_xprt m;
    void SetUp() override
    {
        calls_f = 0;
        name_v6_loopback();
        struct sockaddr_in *sin = &m.x.xp_raddr.sin;
        sin->sin_family = AF_INET;
        sin->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }
    void TearDown() override { rpc_lib_t_clean_afteruse(); }

    // Registers m and PROG versions 2 and 4 with service_f.
    void serve()
    {
        ASSERT_EQ(__krzm_xprt_register(&m.x), 1);
        ASSERT_EQ(svc_register_and_auth(&m.x, PROG, 2, service_f, 0, 0), 1);
        ASSERT_EQ(svc_register_and_auth(&m.x, PROG, 4, service_f, 0, 0), 1);
    }
    // Dispatches one call image; the reply it got (empty when none).
    std::vector<uint8_t> dispatch(const bytes &call)
    {
        m.calls.push_back(call);
        size_t before = m.replies.size();
        static char bodies[2][MAX_AUTH_BYTES];
        struct rpc_msg msg;
        memset(&msg, 0, sizeof msg);
        msg.rm_call.cb_cred.oa_base = bodies[0];
        msg.rm_call.cb_verf.oa_base = bodies[1];
        svc_dispatch(&m.x, &msg);
        return m.replies.size() > before ? m.replies.back() : std::vector<uint8_t>{};
    }
};

} // namespace

TEST_F(Svc, TransportTableIsFullAfter4096AndRefusesDuplicatesAndUnknowns)
{
    SVCXPRT stray;
    memset(&stray, 0, sizeof stray);
    stray.xp_ops = &plain_ops;
    errno = 0;
    EXPECT_EQ(__krzm_xprt_unregister(&stray), 0);
    EXPECT_EQ(errno, EINVAL); // no table yet

    std::vector<SVCXPRT> xs(RPC_SVC_TABLE_SIZE + 1);
    for (size_t i = 0; i < xs.size(); i++) {
        memset(&xs[i], 0, sizeof xs[i]);
        xs[i].xp_sock = 1000 + (int)i;
        xs[i].xp_ops = &plain_ops;
    }
    rpc_t *t = get_rpc_t_varp();
    for (int i = 0; i < RPC_SVC_TABLE_SIZE; i++)
        ASSERT_EQ(__krzm_xprt_register(&xs[i]), 1) << i;
    EXPECT_EQ(t->svc_max_pollfd, RPC_SVC_TABLE_SIZE);
    EXPECT_EQ(t->svc_pollfd[5].fd, 1005);
    EXPECT_EQ(t->svc_pollfd[5].events, POLLIN | POLLRDNORM);
    errno = 0;
    EXPECT_EQ(__krzm_xprt_register(&xs[RPC_SVC_TABLE_SIZE]), 0);
    EXPECT_EQ(errno, EMFILE);
    errno = 0;
    EXPECT_EQ(__krzm_xprt_register(&xs[0]), 0);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(xprt_find(&xs[7]), &xs[7]);
    EXPECT_EQ(xprt_find(&stray), nullptr);
    EXPECT_NE(t->spare_fd, -1);

    // Freeing entries below the top keeps the count; freeing the top drops past every free one.
    ASSERT_EQ(__krzm_xprt_unregister(&xs[4093]), 1);
    ASSERT_EQ(__krzm_xprt_unregister(&xs[4094]), 1);
    EXPECT_EQ(t->svc_max_pollfd, RPC_SVC_TABLE_SIZE);
    ASSERT_EQ(__krzm_xprt_unregister(&xs[4095]), 1);
    EXPECT_EQ(t->svc_max_pollfd, 4093);
    errno = 0;
    EXPECT_EQ(__krzm_xprt_unregister(&xs[4095]), 0);
    EXPECT_EQ(errno, EBADF);
    // The first free entry is taken again.
    ASSERT_EQ(__krzm_xprt_register(&xs[RPC_SVC_TABLE_SIZE]), 1);
    EXPECT_EQ(t->svc_xports[4093], &xs[RPC_SVC_TABLE_SIZE]);
    EXPECT_EQ(t->svc_max_pollfd, 4094);
    for (auto &x : xs)
        __krzm_xprt_unregister(&x);
    EXPECT_EQ(t->svc_max_pollfd, 0);
}

TEST_F(Svc, CalloutsTakeTheSameFunctionTwiceButNotAnother)
{
    errno = 0;
    EXPECT_EQ(svc_register_and_auth(&m.x, PROG, 2, service_f, 0, 0), 0); // no table yet
    EXPECT_EQ(errno, EINVAL);
    ASSERT_NO_FATAL_FAILURE(serve());
    EXPECT_EQ(svc_register_and_auth(&m.x, PROG, 2, service_f, 0, 0), 1);
    EXPECT_EQ(svc_register_and_auth(&m.x, PROG, 2, service_g, 0, 0), 0);
    int entries = 0;
    for (svc_callout *c = get_rpc_t_varp()->svc_callouts; c != nullptr; c = c->sc_next)
        entries += c->sc_prog == PROG && c->sc_vers == 2;
    EXPECT_EQ(entries, 1);
    parsed_reply r = parse(dispatch(call_image(PROG, 2, 0)));
    EXPECT_EQ(r.accept_stat, (uint32_t)SUCCESS);
    EXPECT_EQ(calls_f, 1);
}

TEST_F(Svc, DispatchGivesEveryStandardReply)
{
    ASSERT_NO_FATAL_FAILURE(serve());
    ASSERT_EQ(svc_register_and_auth(&m.x, PROG + 1, 5, service_g, 0, 0), 1);
    struct {
        const char *what;
        bytes call;
        uint32_t reply_stat, accept_stat, why;
        int served;
    } cases[] = {
        {"null procedure", call_image(PROG, 2, 0), 0, SUCCESS, 99, 1},
        {"argument echoed", call_image(PROG, 4, 1, AUTH_NONE, {}, word(42)), 0, SUCCESS, 99, 1},
        {"arguments missing", call_image(PROG, 2, 1), 0, GARBAGE_ARGS, 99, 1},
        {"unknown procedure", call_image(PROG, 2, 77), 0, PROC_UNAVAIL, 99, 1},
        {"system error", call_image(PROG, 2, 8), 0, SYSTEM_ERR, 99, 1},
        {"unknown program", call_image(PROG + 7, 1, 0), 0, PROG_UNAVAIL, 99, 0},
        {"version between the registered ones", call_image(PROG, 3, 0), 0, PROG_MISMATCH, 99, 0},
        // AUTH_SHORT stands for no method: too weak for any mask.
        {"AUTH_SHORT credential", call_image(PROG, 2, 0, AUTH_SHORT, words({1, 2})), 1, 99, AUTH_TOOWEAK, 0},
    };
    for (auto &k : cases) {
        SCOPED_TRACE(k.what);
        calls_f = 0;
        parsed_reply r = parse(dispatch(k.call));
        EXPECT_EQ(r.reply_stat, k.reply_stat);
        EXPECT_EQ(r.accept_stat, k.accept_stat);
        EXPECT_EQ(r.why, k.why);
        EXPECT_EQ(calls_f, k.served);
        if (k.accept_stat == PROG_MISMATCH) {
            EXPECT_EQ(r.rest, bytes(words({2, 4})));
        }
        if (k.accept_stat == SUCCESS && r.rest.size() == 4) {
            EXPECT_EQ(get32(r.rest, 0), 42u);
        }
        EXPECT_EQ(r.verf_flavour, k.reply_stat == 0 ? (uint32_t)AUTH_NONE : 99u);
    }
}

TEST_F(Svc, VersionMismatchMessageNamesOneOrBothEnds)
{
    ASSERT_NO_FATAL_FAILURE(serve());
    ASSERT_EQ(svc_register_and_auth(&m.x, PROG + 1, 5, service_g, 0, 0), 1);
    fdcapture err(2, dir.path() + "/err");
    EXPECT_EQ(parse(dispatch(call_image(PROG, 7, 3))).rest, bytes(words({2, 4})));
    EXPECT_EQ(parse(dispatch(call_image(PROG + 1, 1, 0))).rest, bytes(words({5, 5})));
    // Debug level 0 and version 0: the reply without a message.
    EXPECT_EQ(parse(dispatch(call_image(PROG + 1, 0, 0))).accept_stat, (uint32_t)PROG_MISMATCH);
    std::string text = err.finish();
    EXPECT_NE(
        text.find("version `7' procedure `3' but the server only had versions `2' to `4' of this program."),
        std::string::npos)
        << text;
    EXPECT_NE(text.find("version `1' procedure `0' but the server only had version `5' of this program."),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("version `0'"), std::string::npos) << text;
}

TEST_F(Svc, PollLoopServesBufferedCallsAndDropsDeadAndInvalidTransports)
{
    ASSERT_NO_FATAL_FAILURE(serve());
    rpc_t *t = get_rpc_t_varp();
    errno = 0;
    rpc_t empty;
    memset(&empty, 0, sizeof empty);
    svc_getreq_poll_varp(nullptr, 1, &empty);
    EXPECT_EQ(errno, EINVAL);

    // Two pipelined calls are served in one pass.
    m.calls.push_back(call_image(PROG, 2, 0));
    m.calls.push_back(call_image(PROG, 4, 0));
    t->svc_pollfd[0].revents = POLLIN;
    svc_getreq_poll(t->svc_pollfd, 1);
    EXPECT_EQ(calls_f, 2);
    EXPECT_EQ(m.replies.size(), 2u);
    EXPECT_EQ(m.destroyed, 0);
    EXPECT_GT(m.x.xp_last_request, 0);

    // A call that ends its own connection: the loop does not touch it again.
    int stats = m.stat_calls;
    m.calls.push_back(call_image(PROG, 2, 9));
    t->svc_pollfd[0].revents = POLLIN;
    svc_getreq_poll(t->svc_pollfd, 1);
    EXPECT_EQ(m.destroyed, 1);
    EXPECT_EQ(m.stat_calls, stats);
    EXPECT_EQ(xprt_find(&m.x), nullptr);

    // An invalid descriptor is destroyed without a dispatch; a dead one after its call.
    mem_xprt bad, dying;
    ASSERT_EQ(__krzm_xprt_register(&bad.x), 1);
    ASSERT_EQ(__krzm_xprt_register(&dying.x), 1);
    dying.die_after = true;
    dying.calls.push_back(call_image(PROG, 2, 0));
    t->svc_pollfd[0].revents = POLLNVAL;
    t->svc_pollfd[1].revents = POLLIN;
    svc_getreq_poll(t->svc_pollfd, 2);
    EXPECT_EQ(bad.destroyed, 1);
    EXPECT_EQ(bad.recv_calls, 0);
    EXPECT_EQ(dying.replies.size(), 1u);
    EXPECT_EQ(dying.destroyed, 1);
    EXPECT_EQ(t->svc_max_pollfd, 0);
}

TEST_F(Svc, StateCleanUpDestroysTransportsAndFreesHookContexts)
{
    ASSERT_NO_FATAL_FAILURE(serve());
    mem_xprt other;
    ASSERT_EQ(__krzm_xprt_register(&other.x), 1);
    other.x.xp_req_hook_ctx = malloc(64);
    other.x.xp_req_hook = [](SVCXPRT *) {};
    rpc_lib_t_clean_afteruse();
    EXPECT_EQ(m.destroyed, 1);
    EXPECT_EQ(other.destroyed, 1);
    EXPECT_EQ(other.x.xp_req_hook_ctx, nullptr);
    // A fresh state has no table.
    EXPECT_EQ(get_rpc_t_varp()->svc_xports, nullptr);
}

TEST_F(Svc, ApplicationStateIsMadeOnceAndVerifierComesFromTheTransport)
{
    ASSERT_NO_FATAL_FAILURE(serve());
    struct svc_req rq;
    memset(&rq, 0, sizeof rq);
    rq.rq_xprt = &m.x;
    static int made;
    made = 0;
    auto create = [](struct svc_req *r) -> void * {
        made++;
        return r == nullptr ? nullptr : malloc(8);
    };
    void *a = rqstp_to_varp(&rq, create);
    EXPECT_EQ(rqstp_to_varp(&rq, create), a);
    EXPECT_EQ(rqstp_to_varp(nullptr, create), nullptr);
    EXPECT_EQ(made, 2);
    free(a);
    m.x.xp_appstate = nullptr;

    m.x.xp_verf.oa_flavor = AUTH_KRZM;
    m.x.xp_verf.oa_base = m.x.xp_verf_area;
    m.x.xp_verf.oa_length = 8;
    struct opaque_auth v;
    get_reply_verifier(&v, &m.x);
    EXPECT_EQ(v.oa_flavor, AUTH_KRZM);
    EXPECT_EQ(v.oa_length, 8u);

    __krzm_svcerr_weakauth(&m.x);
    EXPECT_EQ(parse(m.replies.back()).why, (uint32_t)AUTH_TOOWEAK);
    svc_dummy1();
    EXPECT_EQ(svc_dummy2(), 0);
    EXPECT_EQ(get_rpc_svc_t_varp(), get_rpc_t_varp());
}

// ---- host names against a stand-in resolver ----

namespace
{

// Reverse names: 192.0.2.7 far.example (which resolves back), 192.0.2.9
// liar.example (which resolves to 192.0.2.8), 192.0.2.11 none.
int fake_getnameinfo(const struct sockaddr *sa, socklen_t len, char *host, socklen_t hostlen, char *serv,
                     socklen_t servlen, int flags)
{
    if (sa->sa_family == AF_INET && !(flags & NI_NUMERICHOST)) {
        uint32_t a = ntohl(((const struct sockaddr_in *)sa)->sin_addr.s_addr);
        const char *name = a == 0xC0000207 ? "far.example" : a == 0xC0000209 ? "liar.example" : nullptr;
        if (a == 0xC000020B) return EAI_NONAME;
        if (name != nullptr) {
            snprintf(host, hostlen, "%s", name);
            return 0;
        }
    }
    return loopback_getnameinfo(sa, len, host, hostlen, serv, servlen, flags);
}

int fake_getaddrinfo(const char *name, const char *service, const struct addrinfo *hints,
                     struct addrinfo **res)
{
    const char *number = name == nullptr                        ? nullptr
                         : strcmp(name, "far.example") == 0     ? "192.0.2.7"
                         : strcmp(name, "liar.example") == 0    ? "192.0.2.8"
                         : strcmp(name, "nowhere.example") == 0 ? ""
                                                                : name;
    if (number != nullptr && number[0] == '\0') return EAI_NONAME;
    return getaddrinfo(number, service, hints, res);
}

void peer(SVCXPRT *x, const char *ip)
{
    memset(&x->xp_raddr, 0, sizeof x->xp_raddr);
    x->xp_raddr.sin.sin_family = AF_INET;
    inet_pton(AF_INET, ip, &x->xp_raddr.sin.sin_addr);
}

int msgnum(errinfo *e)
{
    return e != nullptr ? e->stx.msgnum : 0;
}

} // namespace

TEST_F(Svc, HostNameOfThePeerIsVerifiedBothWays)
{
    kp_resolver_methods rm = {fake_getaddrinfo, nullptr, fake_getnameinfo};
    kp_resolver_config(&rm);
    kp_inet_cache_flush();
    char local[256];
    kp_getlocalhost(local, sizeof local);
    char name[256];
    fdcapture err(2, dir.path() + "/err");
    struct {
        const char *ip;
        int family;
        int msg;
        const char *name; // on success
    } cases[] = {
        {"127.0.0.1", AF_INET, 0, local},       {"192.0.2.7", AF_INET, 0, "far.example"},
        {"192.0.2.9", AF_INET, 84835, nullptr}, {"192.0.2.11", AF_INET, 64738, nullptr},
        {"", AF_UNIX, 84834, nullptr},
    };
    for (auto &k : cases) {
        SCOPED_TRACE(k.ip);
        peer(&m.x, k.family == AF_INET ? k.ip : "0.0.0.0");
        m.x.xp_raddr.sa.sa_family = (sa_family_t)k.family;
        name[0] = '\0';
        errinfo *e = xprt_get_hostname(&m.x, 1, name, sizeof name);
        EXPECT_EQ(msgnum(e), k.msg);
        if (k.name != nullptr) {
            EXPECT_STREQ(name, k.name);
        }
        err_free(e);
    }
    EXPECT_EQ(xprt_get_hostname(nullptr, 0, name, sizeof name), nullptr);
    EXPECT_STREQ(name, local);

    // The caller's own view fails over to the number; the plain name is not verified.
    peer(&m.x, "192.0.2.9");
    EXPECT_EQ(xprt_get_hostname_or_ip(&m.x, name, sizeof name), nullptr);
    EXPECT_STREQ(name, "192.0.2.9");
    EXPECT_STREQ(xprt_to_hostname(&m.x, name, sizeof name), "liar.example");
    peer(&m.x, "192.0.2.11");
    EXPECT_STREQ(xprt_to_hostname(&m.x, name, sizeof name), "192.0.2.11");

    // A request whose caller fails verification tells its transport (request 72).
    peer(&m.x, "192.0.2.9");
    struct svc_req rq;
    memset(&rq, 0, sizeof rq);
    rq.rq_xprt = &m.x;
    errinfo *e = svc_req_client(&rq, name, sizeof name);
    EXPECT_EQ(msgnum(e), 84835);
    err_free(e);
    ASSERT_EQ(m.controls.size(), 1u);
    EXPECT_EQ(m.controls[0], SVCSET_HOSTAUTH_FAIL);
    EXPECT_EQ(svc_req_client(nullptr, name, sizeof name), nullptr);
    EXPECT_STREQ(name, local);

    // With the skip flag the reverse name is taken without the forward check.
    svc_set_skip_host_auth();
    EXPECT_EQ(xprt_get_hostname(&m.x, 1, name, sizeof name), nullptr);
    EXPECT_STREQ(name, "liar.example");
    std::string text = err.finish();
    // The misconfigured host is also posted to the log.
    EXPECT_NE(text.find("Cannot resolve host 'liar.example' to '192.0.2.9'"), std::string::npos) << text;
    kp_resolver_config(nullptr);
    kp_inet_cache_flush();
}

TEST(SvcInfo, RecordRoundTripsInWireOrder)
{
    svcinfo in = {{'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'}, 5, -1, {1, 2, 3, 0xFFFFFFFFul}};
    bytes wire = encode_with([&](XDR *x) { return __krzm_xdr_svcinfo(x, &in); });
    EXPECT_EQ(wire, cat(bytes({'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'}),
                        words({5, 0xFFFFFFFF, 1, 2, 3, 0xFFFFFFFF})));
    svcinfo out;
    memset(&out, 0, sizeof out);
    memstream s(wire, XDR_DECODE);
    ASSERT_TRUE(__krzm_xdr_svcinfo(&s.x, &out));
    EXPECT_EQ(memcmp(out.si_opaque, in.si_opaque, 8), 0);
    EXPECT_EQ(out.si_fd2, -1);
    EXPECT_EQ(out.si_v[3], 0xFFFFFFFFul);
    memstream cut(bytes(wire.begin(), wire.end() - 4), XDR_DECODE);
    EXPECT_FALSE(__krzm_xdr_svcinfo(&cut.x, &out));
}
