// Connection hand-over: a server process accepts an AUTH_KRZM client (full
// credential or nonce login), and on the client's request encodes the
// connection's hand-over record and passes socket and record to a second
// server process over a UNIX socket, then stops. The second process serves
// the client's next calls on the same connection with the same identity, from
// the shorthand the first one granted. Also: the record's bounds, the cache
// update on its own, and the callers' user contexts.
#include "rpc/lib/authgss.h"
#include "rpc/lib/authkrzm.h"
#include "rpc/lib/clnt_tcp.h"
#include "rpc/lib/svc.h"
#include "rpc/lib/svc_auth.h"
#include "rpc/lib/svc_handover.h"
#include "rpc/lib/xdr_auth.h"
#include "rpc/lib/xdr_untyped.h"
#include "tests/rpc/lib/xdr_streams.h"
#include "tests/rpc/support/authd_standin.h"
#include "tests/rpc/support/svc_mem.h"
#include "tests/rpc/support/svc_tcp.h"
#include "tests/rpc/support/svct_proto.h"
#include "tests/support/loopback_names.h"
#include "tests/support/tempdir.h"

#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <string.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace kptest;

namespace
{

const uint32_t SVCT_HANDOVER = 10;
const std::string server_name = "backup-server";

bytes credential()
{
    return cat(bytes(16, 0x3c), counted(server_name));
}

int callouts = 0;
int callout(const char *, CLIENT *, char **out, unsigned int *length)
{
    callouts++;
    bytes b = credential();
    *out = (char *)malloc(b.size());
    memcpy(*out, b.data(), b.size());
    *length = (unsigned int)b.size();
    return 1;
}

uint32_t cred_type(AUTH *a)
{
    if (a->ah_cred.oa_length < 4) return 99;
    const unsigned char *p = (const unsigned char *)a->ah_cred.oa_base;
    return (uint32_t)p[0] << 24 | p[1] << 16 | p[2] << 8 | p[3];
}

// Socket and record, one datagram with the descriptor attached.
bool send_fd(int via, int fd, const bytes &record)
{
    struct msghdr mh;
    memset(&mh, 0, sizeof mh);
    struct iovec iov = {(void *)record.data(), record.size()};
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    char cbuf[CMSG_SPACE(sizeof(int))];
    memset(cbuf, 0, sizeof cbuf);
    mh.msg_control = cbuf;
    mh.msg_controllen = sizeof cbuf;
    struct cmsghdr *cm = CMSG_FIRSTHDR(&mh);
    cm->cmsg_level = SOL_SOCKET;
    cm->cmsg_type = SCM_RIGHTS;
    cm->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(cm), &fd, sizeof fd);
    return sendmsg(via, &mh, 0) == (ssize_t)record.size();
}

bool recv_fd(int via, int *fd, bytes *record)
{
    record->assign(65536, 0);
    struct msghdr mh;
    memset(&mh, 0, sizeof mh);
    struct iovec iov = {record->data(), record->size()};
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    char cbuf[CMSG_SPACE(sizeof(int))];
    mh.msg_control = cbuf;
    mh.msg_controllen = sizeof cbuf;
    ssize_t n = recvmsg(via, &mh, 0);
    struct cmsghdr *cm = CMSG_FIRSTHDR(&mh);
    if (n <= 0 || cm == nullptr || cm->cmsg_type != SCM_RIGHTS) return false;
    memcpy(fd, CMSG_DATA(cm), sizeof *fd);
    record->resize((size_t)n);
    return true;
}

// State of the serving process.
volatile int stop_flag = 0;
int hand_sock = -1;
int handover_failed = 0;
int gss_untransferable = 0; // the second server expects a record without a context

void fill_who(struct svc_req *rq, svct_who *w)
{
    w->flavour = rq->rq_cred.oa_flavor;
    w->machname = const_cast<char *>("");
    w->krzm_data = const_cast<char *>("");
    w->krzm_user = const_cast<char *>("");
    w->krzm_host = const_cast<char *>("");
    if (w->flavour == RPCSEC_GSS) {
        auto *p = static_cast<authgss_parms *>(rq->rq_clntcred);
        w->krzm_user = p->user != nullptr ? p->user : const_cast<char *>("");
        w->krzm_host = p->client_host != nullptr ? p->client_host : const_cast<char *>("");
        return;
    }
    if (w->flavour != AUTH_KRZM) return;
    auto *c = static_cast<svcauth_krzm_cooked *>(rq->rq_clntcred);
    w->krzm_type = (int)c->cred.type;
    if (c->cred.type == AUTHKRZM_FULL) {
        w->krzm_len = c->cred.u.full.len;
        w->krzm_data = c->cred.u.full.val;
    } else if (c->cred.type == AUTHKRZM_LOGIN) {
        w->krzm_user = c->cred.u.login.user;
        w->krzm_host = c->host != nullptr ? c->host : const_cast<char *>("");
        // the digest answers the nonce the first process handed out
        w->login_ok = svcauth_krzm_check_login(c, "wonderland");
    }
}

void dispatch(struct svc_req *rq, SVCXPRT *xprt)
{
    if (rq->rq_proc == SVCT_WHO) {
        svct_who w;
        fill_who(rq, &w);
        __krzm_svc_sendreply(xprt, xdr_svct_who, &w);
        return;
    }
    if (rq->rq_proc == SVCT_HANDOVER && hand_sock >= 0) {
        char buf[4096];
        XDR x;
        __krzm_xdrmem_create(&x, buf, sizeof buf, XDR_ENCODE);
        bool ok = xdr_svc_encode_clntcred(&x, rq);
        bytes record((unsigned char *)buf, (unsigned char *)buf + (ok ? xdr_getpos(&x) : 0));
        xdr_destroy(&x);
        if (!ok || !send_fd(hand_sock, xprt->xp_sock, record)) handover_failed = 1;
        __krzm_svc_sendreply(xprt, __krzm_xdr_void, nullptr);
        // the connection is the other process's now
        stop_flag = 1;
        return;
    }
    __krzm_svcerr_noproc(xprt);
}

template <class F> pid_t fork_child(F body)
{
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int rc = 99;
        try {
            rc = body();
        } catch (...) {
        }
        _exit(rc);
    }
    return pid;
}

int wait_child(pid_t pid)
{
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The first server: serves until it has handed a connection over. Writes its port to report.
int first_server(int report)
{
    set_support_authkrzm_login(1);
    SVCXPRT *l = svctcp_create_listener(0);
    if (l == nullptr || !svc_register_and_auth(l, SVCT_PROG, SVCT_V2, dispatch, 0, 0)) return 1;
    uint16_t port = l->xp_port;
    if (write(report, &port, sizeof port) != (ssize_t)sizeof port) return 2;
    close(report);
    svctcp_run(&stop_flag, 200);
    rpc_lib_t_clean_afteruse();
    return handover_failed ? 3 : 0;
}

// The second server: takes the connection and its record, then serves it until the client goes.
int second_server(int via)
{
    set_support_authkrzm_login(1);
    int fd = -1;
    bytes record;
    if (!recv_fd(via, &fd, &record)) return 1;
    SVCXPRT *x = svctcp_create_conn(fd);
    if (x == nullptr || !svc_register_and_auth(x, SVCT_PROG, SVCT_V2, dispatch, 0, 0)) return 2;
    XDR xd;
    __krzm_xdrmem_create(&xd, record.data(), (unsigned int)record.size(), XDR_DECODE);
    bool ok = xdr_svc_decode_clntcred(&xd, x);
    xdr_destroy(&xd);
    if (!ok || x->xp_auth_flavor != AUTH_KRZM) return 3;
    svctcp_run(&stop_flag, 200);
    rpc_lib_t_clean_afteruse();
    return 0;
}

enum clnt_stat who(CLIENT *c, uint32_t proc, svct_who *w)
{
    struct timeval tmo = {60, 0};
    *w = svct_who{};
    return CLNT_CALL(c, proc, __krzm_xdr_void, nullptr, xdr_svct_who, w, tmo);
}

} // namespace

TEST(SvcHandover, KrzmConnectionMovesToAnotherProcessWithItsIdentity)
{
    signal(SIGPIPE, SIG_IGN);
    name_v6_loopback();
    set_authkrzm_callout(callout);
    for (bool login : {false, true}) {
        SCOPED_TRACE(login ? "login" : "full credential");
        callouts = 0;
        int hand[2], portpipe[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, hand), 0);
        ASSERT_EQ(pipe(portpipe), 0);
        pid_t first = fork_child([&] {
            close(portpipe[0]);
            close(hand[1]);
            hand_sock = hand[0];
            return first_server(portpipe[1]);
        });
        pid_t second = fork_child([&] {
            close(portpipe[0]);
            close(portpipe[1]);
            close(hand[0]);
            return second_server(hand[1]);
        });
        close(portpipe[1]);
        close(hand[0]);
        close(hand[1]);
        uint16_t port = 0;
        ASSERT_EQ(read(portpipe[0], &port, sizeof port), (ssize_t)sizeof port);
        close(portpipe[0]);

        struct sockaddr_in sin;
        memset(&sin, 0, sizeof sin);
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sin.sin_port = htons(port);
        int sock = -1;
        CLIENT *c = __krzm_clnttcp_create((struct sockaddr *)&sin, SVCT_PROG, SVCT_V2, &sock, 0, 0);
        ASSERT_NE(c, nullptr);
        AUTH *a = login ? authkrzm_login_with_nonce_create(c, "alice", "wonderland", "dom")
                        : authkrzm_create(c, "job", nullptr);
        ASSERT_NE(a, nullptr);
        if (c->cl_auth != nullptr) AUTH_DESTROY(c->cl_auth);
        c->cl_auth = a;

        svct_who before, after;
        ASSERT_EQ(who(c, SVCT_WHO, &before), RPC_SUCCESS) << __krzm_clnt_sperror(c, "who");
        struct timeval tmo = {60, 0};
        ASSERT_EQ(CLNT_CALL(c, SVCT_HANDOVER, __krzm_xdr_void, nullptr, __krzm_xdr_void, nullptr, tmo),
                  RPC_SUCCESS)
            << __krzm_clnt_sperror(c, "handover");
        // the first server has stopped: what answers now is the second one
        EXPECT_EQ(wait_child(first), 0);
        uint32_t shorthand = login ? AUTHKRZM_LOGIN_REF : AUTHKRZM_CACHE_REF;
        EXPECT_EQ(cred_type(c->cl_auth), shorthand);
        for (int i = 0; i < 2; i++) {
            SCOPED_TRACE(i);
            ASSERT_EQ(who(c, SVCT_WHO, &after), RPC_SUCCESS) << __krzm_clnt_sperror(c, "who after");
            EXPECT_EQ(after.flavour, AUTH_KRZM);
            EXPECT_EQ(after.krzm_type, before.krzm_type);
            EXPECT_EQ(bytes(after.krzm_data, after.krzm_data + after.krzm_len),
                      bytes(before.krzm_data, before.krzm_data + before.krzm_len));
            EXPECT_STREQ(after.krzm_user, before.krzm_user);
            EXPECT_STREQ(after.krzm_host, before.krzm_host);
            EXPECT_EQ(after.login_ok, before.login_ok);
            CLNT_FREERES(c, xdr_svct_who, &after);
            // served from the handed-over shorthand, not from a new credential or login
            EXPECT_EQ(cred_type(c->cl_auth), shorthand);
        }
        if (login) {
            EXPECT_EQ(before.login_ok, 1);
            EXPECT_STREQ(before.krzm_user, "alice");
            EXPECT_STRNE(before.krzm_host, "");
        } else {
            EXPECT_EQ(bytes(before.krzm_data, before.krzm_data + before.krzm_len), credential());
            EXPECT_EQ(callouts, 1);
        }
        CLNT_FREERES(c, xdr_svct_who, &before);
        clnt_destroy_with_auth(&c);
        // the client's going empties the second server's table
        EXPECT_EQ(wait_child(second), 0);
    }
    set_authkrzm_callout(nullptr);
    rpc_lib_t_clean_afteruse();
}

namespace
{

// A type-2 temporary credential, as the mechanism builds it to ask its daemon.
gsskrzmv1_credential *asking_cred()
{
    auto *c = (gsskrzmv1_credential *)calloc(1, sizeof(gsskrzmv1_credential));
    c->tag = GSSKRZMV1_CRED_TAG;
    c->body.type = GSSKRZMV1_CRED_USER_ASK;
    gsskrzmv1_identity &u = c->body.u.user_ask.user;
    for (char **p : {&u.extra_a, &u.extra_b, &u.domain_type, &u.domain})
        *p = strdup("");
    u.user = strdup("alice");
    u.host = strdup("localhost");
    gsskrzmv1_daemon_identity &d = c->body.u.user_ask.daemon;
    d.name2 = strdup("");
    d.host = strdup("localhost");
    d.name3 = strdup("");
    return c;
}

// The session key source of a user credential: the session the stand-in's user-info hook knows.
errinfo *standin_session(gsskrzmv1_credential *cred, const gsskrzmv1_cred *)
{
    std::vector<unsigned char> k = kptest::authd_key(1);
    cred->body.u.user_key.keyid = AUTHD_KEYID;
    cred->key = (unsigned char *)malloc(k.size());
    memcpy(cred->key, k.data(), k.size());
    cred->keylen = k.size();
    cred->qop = gsskrzmv1_qop_row(2);
    return nullptr;
}

// A credential of the session key the client holds (its context is transferable), or a
// temporary one that asks the daemon (its context is not).
gsskrzmv1_credential *gss_cred(bool transferable)
{
    if (!transferable) return asking_cred();
    gsskrzmv1_set_ssnkey_source(standin_session);
    gsskrzmv1_mech_data md;
    memset(&md, 0, sizeof md);
    md.host = "localhost";
    md.name_form = 1;
    gsskrzmv1_credential *cred = nullptr;
    errinfo *e = gsskrzmv1_acquire_cred(nullptr, GSSKRZMV1_INITIATE, &cred, nullptr, &md);
    gsskrzmv1_set_ssnkey_source(nullptr);
    EXPECT_EQ(e, nullptr);
    err_free(e);
    return cred;
}

// A server of this side that accepts RPCSEC_GSS: the stand-in's acceptor hooks and server credential.
int gss_server(const std::string &dir, int report, int via)
{
    authd_standin d(AUTHD_GOOD, dir);
    if (!d.ready_ok) return 10;
    if (report >= 0) return first_server(report);
    // the second server: the record must carry a context exactly when it was transferable
    int fd = -1;
    bytes record;
    if (!recv_fd(via, &fd, &record)) return 1;
    SVCXPRT *x = svctcp_create_conn(fd);
    if (x == nullptr || !svc_register_and_auth(x, SVCT_PROG, SVCT_V2, dispatch, 0, 0)) return 2;
    XDR xd;
    __krzm_xdrmem_create(&xd, record.data(), (unsigned int)record.size(), XDR_DECODE);
    bool ok = xdr_svc_decode_clntcred(&xd, x);
    xdr_destroy(&xd);
    gsskrzmv1_ctx *ctx = nullptr;
    errinfo *e = svcauth_get_gsscontext(x, &ctx);
    bool has = e == nullptr && ctx != nullptr;
    err_free(e);
    if (!ok || has == (gss_untransferable != 0)) return 3;
    svctcp_run(&stop_flag, 200);
    rpc_lib_t_clean_afteruse();
    return 0;
}

} // namespace

TEST(SvcHandover, GssConnectionMovesToAnotherProcessWithItsIdentity)
{
    signal(SIGPIPE, SIG_IGN);
    name_v6_loopback();
    for (int untransferable : {0, 1}) {
        SCOPED_TRACE(untransferable ? "context not transferable" : "transferable context");
        kptest::tempdir dir;
        gss_untransferable = untransferable;
        int hand[2], portpipe[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, hand), 0);
        ASSERT_EQ(pipe(portpipe), 0);
        pid_t first = fork_child([&] {
            close(portpipe[0]);
            close(hand[1]);
            hand_sock = hand[0];
            return gss_server(dir.path(), portpipe[1], -1);
        });
        pid_t second = fork_child([&] {
            close(portpipe[0]);
            close(portpipe[1]);
            close(hand[0]);
            return gss_server(dir.path(), -1, hand[1]);
        });
        close(portpipe[1]);
        close(hand[0]);
        close(hand[1]);
        uint16_t port = 0;
        ASSERT_EQ(read(portpipe[0], &port, sizeof port), (ssize_t)sizeof port);
        close(portpipe[0]);

        struct sockaddr_in sin;
        memset(&sin, 0, sizeof sin);
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sin.sin_port = htons(port);
        int sock = -1;
        CLIENT *c = __krzm_clnttcp_create((struct sockaddr *)&sin, SVCT_PROG, SVCT_V2, &sock, 0, 0);
        ASSERT_NE(c, nullptr);
        struct timeval tmo = {60, 0};
        CLNT_CONTROL(c, CLSET_TIMEOUT, &tmo);
        gsskrzmv1_credential *cred = gss_cred(!untransferable);
        ASSERT_NE(cred, nullptr);
        AUTH *a = authgss_create(c, "localhost", 0, cred, 0);
        ASSERT_NE(a, nullptr);
        AUTH *none = c->cl_auth;
        c->cl_auth = a;

        svct_who before, after;
        ASSERT_EQ(who(c, SVCT_WHO, &before), RPC_SUCCESS) << __krzm_clnt_sperror(c, "who");
        EXPECT_EQ(before.flavour, RPCSEC_GSS);
        EXPECT_STREQ(before.krzm_user, "alice");
        // the reply to the hand-over call carries the verifier the record kept (the client checks it)
        ASSERT_EQ(CLNT_CALL(c, SVCT_HANDOVER, __krzm_xdr_void, nullptr, __krzm_xdr_void, nullptr, tmo),
                  RPC_SUCCESS)
            << __krzm_clnt_sperror(c, "handover");
        EXPECT_EQ(wait_child(first), 0);
        if (untransferable) {
            // the second server holds no context: the old one is refused, a new one is set up
            EXPECT_NE(who(c, SVCT_WHO, &after), RPC_SUCCESS);
            c->cl_auth = none;
            AUTH_DESTROY(a);
            gsskrzmv1_release_cred(&cred);
            cred = asking_cred();
            a = authgss_create(c, "localhost", 0, cred, 0);
            ASSERT_NE(a, nullptr);
            c->cl_auth = a;
        }
        for (int i = 0; i < 2; i++) {
            SCOPED_TRACE(i);
            ASSERT_EQ(who(c, SVCT_WHO, &after), RPC_SUCCESS) << __krzm_clnt_sperror(c, "who after");
            EXPECT_EQ(after.flavour, RPCSEC_GSS);
            EXPECT_STREQ(after.krzm_user, before.krzm_user);
            EXPECT_STRNE(after.krzm_host, "");
            CLNT_FREERES(c, xdr_svct_who, &after);
        }
        CLNT_FREERES(c, xdr_svct_who, &before);
        c->cl_auth = none;
        AUTH_DESTROY(a);
        clnt_destroy_with_auth(&c);
        gsskrzmv1_release_cred(&cred);
        EXPECT_EQ(wait_child(second), 0);
    }
    gss_untransferable = 0;
    rpc_lib_t_clean_afteruse();
}

namespace
{

time64_t fake_now = 7000000;
time64_t fake_clock()
{
    return fake_now;
}

// One transport and the request area authentication fills.
struct SvcHandoverUnit : ::testing::Test {
    mem_xprt m;
    alignas(16) char area[RQCRED_SIZE];
    struct svc_req rq;
    bytes body;
    int no_dispatch = 0;

    void SetUp() override
    {
        name_v6_loopback();
        m.x.xp_raddr.sin.sin_family = AF_INET;
        m.x.xp_raddr.sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        svcauth_krzm_set_clock(fake_clock);
        set_support_authkrzm_login(1);
        memset(&rq, 0, sizeof rq);
    }
    void TearDown() override
    {
        svcauth_krzm_set_clock(nullptr);
        set_support_authkrzm_login(0);
        m.release_auth();
        if (rq.rq_clntcred != nullptr && rq.rq_clntcred != area) free(rq.rq_clntcred);
        rpc_lib_t_clean_afteruse();
    }
    enum auth_stat auth(SVCXPRT *x, int flavour, const bytes &b)
    {
        if (rq.rq_clntcred != nullptr && rq.rq_clntcred != area) free(rq.rq_clntcred);
        body = b;
        memset(&rq, 0, sizeof rq);
        memset(area, 0, 512);
        rq.rq_clntcred = area;
        rq.rq_xprt = x;
        struct rpc_msg msg;
        memset(&msg, 0, sizeof msg);
        msg.rm_call.cb_cred.oa_flavor = flavour;
        msg.rm_call.cb_cred.oa_base = body.empty() ? nullptr : (char *)body.data();
        msg.rm_call.cb_cred.oa_length = (unsigned int)body.size();
        return _authenticate_varp(&rq, &msg, &no_dispatch, get_rpc_t_varp());
    }
    svcauth_krzm_cooked *krzm() { return static_cast<svcauth_krzm_cooked *>(rq.rq_clntcred); }
    uint32_t verifier_id(SVCXPRT *x)
    {
        const unsigned char *v = (const unsigned char *)x->xp_verf.oa_base;
        return (uint32_t)v[4] << 24 | v[5] << 16 | v[6] << 8 | v[7];
    }
    bool decode(const bytes &record)
    {
        XDR x;
        __krzm_xdrmem_create(&x, (void *)record.data(), (unsigned int)record.size(), XDR_DECODE);
        bool ok = xdr_svc_decode_clntcred(&x, &m.x);
        xdr_destroy(&x);
        return ok;
    }
};

bytes verf_of(uint32_t a, uint32_t b)
{
    return cat(word(AUTH_KRZM), cat(word(8), words({a, b})));
}

bytes login_record(uint32_t id, const std::string &user, const std::string &host, const std::string &nonce)
{
    bytes b = cat(word(AUTH_KRZM), verf_of(AUTHKRZM_LOGIN_REF, id));
    b = cat(b, words({id, AUTHKRZM_LOGIN}));
    b = cat(cat(cat(cat(b, counted(user)), counted("d1gest")), counted("dom")), counted(host));
    return cat(b, counted(nonce));
}

bytes full_record(uint32_t id, const std::string &opaque)
{
    return cat(cat(cat(word(AUTH_KRZM), verf_of(AUTHKRZM_CACHE_REF, id)), words({id, AUTHKRZM_FULL})),
               counted(opaque));
}

} // namespace

TEST_F(SvcHandoverUnit, ReceivedStateServesTheShorthandOfItsId)
{
    // a login keeps user, digest, domain, host name and nonce
    ASSERT_TRUE(decode(login_record(777, "alice", "client.example", "8bytes!!")));
    EXPECT_EQ(m.x.xp_auth_flavor, AUTH_KRZM);
    EXPECT_EQ(m.x.xp_verf.oa_length, 8u);
    EXPECT_EQ(verifier_id(&m.x), 777u);
    ASSERT_EQ(auth(&m.x, AUTH_KRZM, words({AUTHKRZM_LOGIN_REF, 777})), AUTH_OK);
    EXPECT_EQ(krzm()->cred.type, (uint32_t)AUTHKRZM_LOGIN);
    EXPECT_STREQ(krzm()->cred.u.login.user, "alice");
    EXPECT_STREQ(krzm()->cred.u.login.digest, "d1gest");
    EXPECT_STREQ(krzm()->cred.u.login.domain, "dom");
    EXPECT_STREQ(krzm()->host, "client.example");
    ASSERT_EQ(krzm()->nonce_len, 8u);
    EXPECT_EQ(memcmp(krzm()->nonce, "8bytes!!", 8), 0);
    EXPECT_EQ(auth(&m.x, AUTH_KRZM, words({AUTHKRZM_LOGIN_REF, 778})), AUTH_BADCRED);

    // a full credential replaces it and keeps only its bytes
    ASSERT_TRUE(decode(full_record(900, "opaque-credential")));
    ASSERT_EQ(auth(&m.x, AUTH_KRZM, words({AUTHKRZM_CACHE_REF, 900})), AUTH_OK);
    EXPECT_EQ(krzm()->cred.type, (uint32_t)AUTHKRZM_FULL);
    EXPECT_EQ(std::string(krzm()->cred.u.full.val, krzm()->cred.u.full.len), "opaque-credential");
    EXPECT_EQ(krzm()->host, nullptr);
    EXPECT_EQ(krzm()->nonce_len, 0u);

    // the process's counter continues from the received id: a new connection gets the next one
    mem_xprt other;
    other.x.xp_raddr = m.x.xp_raddr;
    ASSERT_EQ(auth(&other.x, AUTH_KRZM, cat(word(AUTHKRZM_FULL), counted("new"))), AUTH_OK);
    EXPECT_EQ(verifier_id(&other.x), 901u);
    other.release_auth();

    // the entry lives an hour from its arrival
    fake_now += SVCAUTH_KRZM_LIFE;
    EXPECT_EQ(auth(&m.x, AUTH_KRZM, words({AUTHKRZM_CACHE_REF, 900})), AUTH_BADCRED);
    fake_now -= SVCAUTH_KRZM_LIFE;
}

TEST_F(SvcHandoverUnit, OtherTypesAndFlavours)
{
    // another flavour's data is replaced (the sanitizer sees it freed)
    m.x.xp_auth_private = malloc(32);
    m.x.xp_auth_destroy = free;
    m.x.xp_auth_flavor = RPCSEC_GSS;
    bytes value = cat(cat(word(AUTH_KRZM), verf_of(AUTHKRZM_VALUE, 5)), words({300, AUTHKRZM_VALUE, 5}));
    ASSERT_TRUE(decode(value));
    EXPECT_EQ(m.x.xp_auth_flavor, AUTH_KRZM);
    // a numeric value leaves the new entry empty: no shorthand stands for anything
    EXPECT_EQ(auth(&m.x, AUTH_KRZM, words({AUTHKRZM_CACHE_REF, 300})), AUTH_BADCRED);
    m.release_auth();
    // flavours without state end after the flavour word
    for (uint32_t f : {0u, 1u, 77u}) {
        ASSERT_TRUE(decode(word(f)));
        EXPECT_EQ(m.x.xp_auth_private, nullptr);
    }
}

TEST_F(SvcHandoverUnit, RecordsOutsideTheirBoundsAreRefused)
{
    bytes good = login_record(5, "u", "h", "12345678");
    bytes cut = good;
    cut.resize(cut.size() - 4);
    struct {
        const char *what;
        bytes record;
    } bad[] = {
        {"empty", {}},
        {"cut", cut},
        {"verifier over its area", cat(cat(word(AUTH_KRZM), cat(word(AUTH_KRZM), word(65))), bytes(68, 0))},
        {"nonce of 9 bytes", login_record(5, "u", "h", "123456789")},
        {"user of 256 bytes", login_record(5, std::string(256, 'u'), "h", "")},
        {"host of 256 bytes", login_record(5, "u", std::string(256, 'h'), "")},
        {"full credential over MAX_AUTH_BYTES", full_record(5, std::string(MAX_AUTH_BYTES + 1, 'c'))},
        {"unknown credential type", cat(cat(word(AUTH_KRZM), verf_of(1, 5)), words({5, 9}))},
        {"RPCSEC_GSS without its state", word(RPCSEC_GSS)},
    };
    for (auto &k : bad) {
        SCOPED_TRACE(k.what);
        EXPECT_FALSE(decode(k.record));
        m.release_auth();
    }
    EXPECT_TRUE(decode(good));
    EXPECT_TRUE(decode(login_record(5, std::string(255, 'u'), std::string(255, 'h'), "")));
    EXPECT_TRUE(decode(full_record(5, std::string(MAX_AUTH_BYTES, 'c'))));
}

TEST_F(SvcHandoverUnit, EncodedRequestDecodesToTheSameState)
{
    // an RPCSEC_GSS request on a transport without a GSS record is refused, not sent empty
    struct svc_req gss;
    memset(&gss, 0, sizeof gss);
    gss.rq_cred.oa_flavor = RPCSEC_GSS;
    gss.rq_xprt = &m.x;
    char gbuf[64];
    XDR gx;
    __krzm_xdrmem_create(&gx, gbuf, sizeof gbuf, XDR_ENCODE);
    EXPECT_FALSE(xdr_svc_encode_clntcred(&gx, &gss));
    xdr_destroy(&gx);

    std::string digest(64, 'f');
    ASSERT_EQ(auth(&m.x, AUTH_KRZM,
                   cat(cat(cat(word(AUTHKRZM_LOGIN), counted("bob")), counted(digest)), counted("realm"))),
              AUTH_OK);
    char buf[2048];
    XDR x;
    __krzm_xdrmem_create(&x, buf, sizeof buf, XDR_ENCODE);
    ASSERT_TRUE(xdr_svc_encode_clntcred(&x, &rq));
    bytes record((unsigned char *)buf, (unsigned char *)buf + xdr_getpos(&x));
    xdr_destroy(&x);
    uint32_t id = verifier_id(&m.x);
    std::string host = krzm()->host;
    m.release_auth();
    ASSERT_TRUE(decode(record));
    ASSERT_EQ(auth(&m.x, AUTH_KRZM, words({AUTHKRZM_LOGIN_REF, id})), AUTH_OK);
    EXPECT_STREQ(krzm()->cred.u.login.user, "bob");
    EXPECT_EQ(std::string(krzm()->cred.u.login.digest), digest);
    EXPECT_STREQ(krzm()->cred.u.login.domain, "realm");
    EXPECT_EQ(std::string(krzm()->host), host);
}

TEST_F(SvcHandoverUnit, UserContextsByFlavour)
{
    spawn_user_context *u = nullptr;
    struct svc_req none;
    memset(&none, 0, sizeof none);
    none.rq_cred.oa_flavor = AUTH_NONE;
    errinfo *e = svcauth_get_usercontext(&none, &u);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->stx.msgnum, 2498);
    EXPECT_EQ(u, nullptr);
    none.rq_cred.oa_flavor = AUTH_KRZM;
    e = svcauth_get_usercontext(&none, &u);
    EXPECT_EQ(e != nullptr ? e->stx.msgnum : 0, 2498);

    struct {
        uid_t uid;
        bool known;
    } cases[] = {{getuid(), true}, {(uid_t)0x7ffffff0, false}};
    for (auto &k : cases) {
        SCOPED_TRACE(k.uid);
        unsigned int gids[2] = {4242, 4343};
        struct authunix_parms p = {1, (char *)"h", (int)k.uid, 7, 2, gids};
        struct svc_req r;
        memset(&r, 0, sizeof r);
        r.rq_cred.oa_flavor = AUTH_UNIX;
        r.rq_clntcred = &p;
        e = svcauth_get_usercontext(&r, &u);
        if (k.known) {
            ASSERT_EQ(e, nullptr);
            ASSERT_NE(u, nullptr);
            ASSERT_NE(u->pw, nullptr);
            EXPECT_EQ(u->pw->pw_uid, k.uid);
            ASSERT_EQ(u->ngroups, 2);
            EXPECT_EQ(u->groups[1], (gid_t)4343);
            free_spawn_user_context(u);
            u = nullptr;
        } else {
            ASSERT_NE(e, nullptr);
            EXPECT_EQ(e->stx.msgnum, 84840);
            EXPECT_EQ(u, nullptr);
        }
    }
}

namespace
{

// An exported context whose peer is user@host (no peer name: an insecure-mode peer).
bytes exported_context(const char *user, const char *host)
{
    static char empty[] = "";
    gsskrzmv1_internal_name peer;
    memset(&peer, 0, sizeof peer);
    peer.type = GSSKRZMV1_NAME_USER;
    gsskrzmv1_identity &u = peer.u.user;
    u.user = (char *)user;
    u.host = (char *)host;
    u.extra_a = u.extra_b = u.domain_type = u.domain = empty;
    unsigned char key[64];
    for (unsigned i = 0; i < sizeof key; i++)
        key[i] = (unsigned char)(i * 7 + 1);
    gsskrzmv1_export_context x;
    memset(&x, 0, sizeof x);
    x.qop = GSSKRZMV1_QOP_HMAC_AES;
    x.peer_name = user != nullptr ? &peer : nullptr;
    x.keyid = 0x1122334455ull;
    x.key.len = sizeof key;
    x.key.val = (char *)key;
    std::vector<unsigned char> buf(8192);
    XDR xd;
    __krzm_xdrmem_create(&xd, (char *)buf.data(), (unsigned int)buf.size(), XDR_ENCODE);
    EXPECT_TRUE(xdr_gsskrzmv1_export_context(&xd, &x));
    buf.resize(xdr_getpos(&xd));
    xdr_destroy(&xd);
    return buf;
}

gsskrzmv1_ctx *context_of(const bytes &exported)
{
    gsskrzmv1_buffer in = {exported.size(), (void *)exported.data()};
    gsskrzmv1_ctx *ctx = nullptr;
    errinfo *e = gsskrzmv1_import_sec_context(&in, &ctx);
    EXPECT_EQ(e, nullptr);
    err_free(e);
    return ctx;
}

bytes counted_bytes(const bytes &b)
{
    return counted(std::string(b.begin(), b.end()));
}

// The GSS state of a hand-over record, after its flavour and verifier.
bytes gss_state(const std::string &user, const std::string &host, const bytes &ctx, const bytes &token)
{
    bytes b = words({RPCSEC_GSS_MECH_GSSKRZMV1, 4711});
    b = cat(cat(cat(b, counted(user)), counted("dom")), counted("nis"));
    b = cat(cat(b, counted(host)), counted(""));
    return cat(cat(b, counted_bytes(ctx)), counted_bytes(token));
}

bytes gss_record(const bytes &state)
{
    return cat(cat(word(RPCSEC_GSS), words({AUTH_NONE, 0})), state);
}

} // namespace

struct SvcHandoverGss : SvcHandoverUnit {
    mem_xprt other;
    // A sending transport whose record holds a context of alice@client.example.
    void established(uint32_t flags, const char *user = "alice")
    {
        ASSERT_TRUE(svcauth_gss_attach_new(&m.x));
        gsskrzmv1_ctx *ctx = context_of(exported_context(user, "client.example"));
        ASSERT_NE(ctx, nullptr);
        ASSERT_EQ(gss_client_set_values(&m.x, ctx, INT_MAX, nullptr, flags), nullptr);
        svcauth_gss_fields f;
        ASSERT_TRUE(svcauth_gss_fields_of(&m.x, &f));
        *f.mech = RPCSEC_GSS_MECH_GSSKRZMV1;
        f.parms->user = strdup(user != nullptr ? user : "OvqUserNone");
        f.parms->client_host = strdup("client.example");
        *f.apptoken = (unsigned char *)strdup("tok");
        *f.apptoken_len = 3;
        memset(&rq, 0, sizeof rq);
        rq.rq_cred.oa_flavor = RPCSEC_GSS;
        rq.rq_xprt = &m.x;
        rq.rq_clntcred = (char *)f.parms;
        m.x.xp_verf.oa_flavor = RPCSEC_GSS;
        m.x.xp_verf.oa_base = m.x.xp_verf_area;
        m.x.xp_verf.oa_length = 0;
    }
    bytes encode()
    {
        std::vector<unsigned char> buf(16384);
        XDR x;
        __krzm_xdrmem_create(&x, (char *)buf.data(), (unsigned int)buf.size(), XDR_ENCODE);
        bool ok = xdr_svc_encode_clntcred(&x, &rq);
        buf.resize(ok ? xdr_getpos(&x) : 0);
        xdr_destroy(&x);
        EXPECT_TRUE(ok);
        return buf;
    }
    bool decode_other(const bytes &record)
    {
        XDR x;
        __krzm_xdrmem_create(&x, (void *)record.data(), (unsigned int)record.size(), XDR_DECODE);
        bool ok = xdr_svc_decode_clntcred(&x, &other.x);
        xdr_destroy(&x);
        return ok;
    }
    void TearDown() override
    {
        rq.rq_clntcred = nullptr;
        other.release_auth();
        SvcHandoverUnit::TearDown();
    }
};

TEST_F(SvcHandoverGss, TransferableContextArrivesWithItsIdentity)
{
    ASSERT_NO_FATAL_FAILURE(established(GSSKRZMV1_F_TRANS | GSSKRZMV1_F_MUTUAL));
    svcauth_gss_fields sent;
    ASSERT_TRUE(svcauth_gss_fields_of(&m.x, &sent));
    *sent.client_id = 4711;
    uint32_t sent_id = *sent.client_id;
    bytes record = encode();
    // the reply verifier was computed and kept as the transport's own
    EXPECT_EQ(m.x.xp_verf.oa_flavor, RPCSEC_GSS);
    EXPECT_GT(m.x.xp_verf.oa_length, 0u);
    unsigned int vlen = m.x.xp_verf.oa_length;
    ASSERT_TRUE(decode_other(record));
    EXPECT_EQ(other.x.xp_auth_flavor, RPCSEC_GSS);
    EXPECT_EQ(other.x.xp_verf.oa_length, vlen);
    gsskrzmv1_ctx *ctx = nullptr;
    ASSERT_EQ(svcauth_get_gsscontext(&other.x, &ctx), nullptr);
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ctx->state, GSSKRZMV1_CTX_ESTABLISHED);
    EXPECT_EQ(ctx->keyid, 0x1122334455ull);
    ASSERT_EQ(ctx->keylen, 64u);
    EXPECT_EQ(ctx->key[63], (unsigned char)(63 * 7 + 1));
    svcauth_gss_fields f;
    ASSERT_TRUE(svcauth_gss_fields_of(&other.x, &f));
    EXPECT_EQ(*f.client_id, sent_id);
    EXPECT_EQ(*f.mech, (uint32_t)RPCSEC_GSS_MECH_GSSKRZMV1);
    // the identity step ran: the context's peer with the host the context names
    EXPECT_STREQ(f.parms->user, "alice");
    EXPECT_STREQ(f.parms->client_host, "client.example");
    EXPECT_STREQ(f.parms->mech, AUTHGSS_MECH_LABEL);
    ASSERT_EQ(f.parms->apptoken_len, 3u);
    EXPECT_EQ(memcmp(f.parms->apptoken, "tok", 3), 0);
    // the received connection's user context: the local user of the peer's name
    struct svc_req r2;
    memset(&r2, 0, sizeof r2);
    r2.rq_cred.oa_flavor = RPCSEC_GSS;
    r2.rq_xprt = &other.x;
    spawn_user_context *u = nullptr;
    errinfo *e = svcauth_get_usercontext(&r2, &u);
    // "alice" is no account here: no context results
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->stx.msgnum, 84839);
    EXPECT_EQ(u, nullptr);
}

TEST_F(SvcHandoverGss, NonTransferableContextArrivesEmpty)
{
    ASSERT_NO_FATAL_FAILURE(established(GSSKRZMV1_F_MUTUAL));
    bytes record = encode();
    // the sending side gave its context up
    gsskrzmv1_ctx *ctx = (gsskrzmv1_ctx *)1;
    ASSERT_EQ(svcauth_get_gsscontext(&m.x, &ctx), nullptr);
    EXPECT_EQ(ctx, nullptr);
    // a record already on the receiving transport is replaced (the sanitizer sees it freed)
    other.x.xp_auth_private = malloc(32);
    other.x.xp_auth_destroy = free;
    other.x.xp_auth_flavor = AUTH_KRZM;
    ASSERT_TRUE(decode_other(record));
    EXPECT_EQ(other.x.xp_auth_private, nullptr);
    EXPECT_EQ(other.x.xp_auth_flavor, 0);
    EXPECT_NE(svcauth_get_gsscontext(&other.x, &ctx), nullptr);
}

TEST_F(SvcHandoverGss, RecordsOutsideTheirBoundsAreRefused)
{
    bytes ctx = exported_context("bob", "h");
    bytes big_ctx = ctx;
    big_ctx.resize(SVC_HANDOVER_GSS_CONTEXT_MAX + 1, 0);
    bytes cut = gss_record(gss_state("bob", "h", ctx, {}));
    cut.resize(cut.size() - 2);
    struct {
        const char *what;
        bytes record;
    } bad[] = {
        {"cut", cut},
        {"user of 66 bytes", gss_record(gss_state(std::string(66, 'u'), "h", ctx, {}))},
        {"host of 257 bytes", gss_record(gss_state("bob", std::string(257, 'h'), ctx, {}))},
        {"context over its bound", gss_record(gss_state("bob", "h", big_ctx, {}))},
        {"token over its bound",
         gss_record(gss_state("bob", "h", ctx, bytes(SVC_HANDOVER_GSS_APPTOKEN_MAX + 1, 1)))},
        {"context that does not import", gss_record(gss_state("bob", "h", bytes(40, 0xee), {}))},
    };
    for (auto &k : bad) {
        SCOPED_TRACE(k.what);
        EXPECT_FALSE(decode_other(k.record));
        other.release_auth();
    }
    // the largest values inside the bounds pass
    EXPECT_TRUE(decode_other(gss_record(gss_state(std::string(65, 'u'), std::string(256, 'h'), ctx,
                                                  bytes(SVC_HANDOVER_GSS_APPTOKEN_MAX, 1)))));
    EXPECT_EQ(other.x.xp_auth_flavor, RPCSEC_GSS);
    // the context's own host name wins over the record's
    svcauth_gss_fields f;
    ASSERT_TRUE(svcauth_gss_fields_of(&other.x, &f));
    EXPECT_STREQ(f.parms->client_host, "h");
    EXPECT_STREQ(f.parms->user, "bob");
}

TEST_F(SvcHandoverGss, UserContextsAndDirectAccess)
{
    // no record: the user context, the context and the setter all fail
    struct svc_req r;
    memset(&r, 0, sizeof r);
    r.rq_cred.oa_flavor = RPCSEC_GSS;
    r.rq_xprt = &m.x;
    spawn_user_context *u = nullptr;
    errinfo *e = svcauth_get_usercontext(&r, &u);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(ERR_CODE_NUMBER(e->code), EINVAL);
    gsskrzmv1_ctx *ctx = nullptr;
    EXPECT_NE(svcauth_get_gsscontext(&m.x, &ctx), nullptr);
    e = gss_client_set_values(&m.x, nullptr, 0, nullptr, 0);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(ERR_CODE_NUMBER(e->code), EINVAL);

    // an insecure-mode peer gets "nobody"
    ASSERT_NO_FATAL_FAILURE(established(0, nullptr));
    r.rq_xprt = &m.x;
    ASSERT_EQ(svcauth_get_usercontext(&r, &u), nullptr);
    ASSERT_NE(u, nullptr);
    ASSERT_NE(u->pw, nullptr);
    EXPECT_STREQ(u->pw->pw_name, "nobody");
    free_spawn_user_context(u);
    u = nullptr;

    // a peer named by a local account gets that account; the setter replaces the context
    const struct passwd *me = getpwuid(getuid());
    ASSERT_NE(me, nullptr);
    std::string name = me->pw_name;
    gsskrzmv1_ctx *mine = context_of(exported_context(name.c_str(), "h"));
    int marker = 0;
    ASSERT_EQ(gss_client_set_values(&m.x, mine, 100, &marker, GSSKRZMV1_F_TRANS), nullptr);
    ASSERT_EQ(svcauth_get_gsscontext(&m.x, &ctx), nullptr);
    EXPECT_EQ(ctx, mine);
    ASSERT_EQ(svcauth_get_usercontext(&r, &u), nullptr);
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->pw->pw_uid, getuid());
    free_spawn_user_context(u);
}
