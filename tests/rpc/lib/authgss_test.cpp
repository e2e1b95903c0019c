// The RPCSEC_GSS client against a scripted stand-in of the host's
// authentication daemon on loopback TCP (record marking and the runtime's
// own XDR records): it answers the init of a type-2 credential with a
// session file, checks the client's proof, serves get_userinfo with MIC
// verifiers both ways, and in other runs misbehaves as the table says.
#include "rpc/lib/authgss.h"
#include "rpc/lib/clnt_tcp.h"
#include "rpc/lib/clntauth.h"
#include "rpc/lib/rpc_msg.h"
#include "rpc/lib/rpc_state.h"
#include "rpc/lib/xdr_rec.h"
#include "rpc/lib/xdr_untyped.h"
#include "tests/rpc/lib/opensslcli.h"
#include "tests/support/tempdir.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using kptest::bytes;

namespace
{

const uint64_t KEYID = 0x00000a0b0c0d0e0full;

enum script {
    GOOD,
    PIPE_TOKEN,
    ERROR_TOKEN,
    SYMLINK_FILE,
    GROUP_WRITABLE,
    PROOF_FAILS,
    MAJOR_2,
    INSECURE,
    ENCRYPTED
};

gsskrzmv1_ctx *key_ctx(uint8_t seed)
{
    auto *c = (gsskrzmv1_ctx *)calloc(1, sizeof(gsskrzmv1_ctx));
    bytes key = kptest::pattern(128, seed);
    c->state = GSSKRZMV1_CTX_ESTABLISHED;
    c->qop = gsskrzmv1_qop_row(2);
    c->keyid = KEYID;
    c->key = (unsigned char *)malloc(key.size());
    memcpy(c->key, key.data(), key.size());
    c->keylen = key.size();
    return c;
}

int sock_read(void *h, char *buf, int len)
{
    ssize_t n = read(*(int *)h, buf, (size_t)len);
    return n > 0 ? (int)n : -1;
}

int sock_write(void *h, const char *buf, int len)
{
    ssize_t n = write(*(int *)h, buf, (size_t)len);
    return n == len ? (int)n : -1;
}

template <class T> bytes encode(bool_t (*proc)(XDR *, T *), T *obj)
{
    std::vector<char> buf(65536);
    XDR x;
    __krzm_xdrmem_create(&x, buf.data(), (unsigned int)buf.size(), XDR_ENCODE);
    EXPECT_TRUE(proc(&x, obj));
    unsigned int len = xdr_getpos(&x);
    xdr_destroy(&x);
    return bytes(buf.begin(), buf.begin() + len);
}

errinfo *srv_wrap(void *c, const xdrrec_bufdesc *in, xdrrec_bufdesc *out)
{
    gsskrzmv1_buffer i = {(size_t)in->len, in->ptr}, o = {0, nullptr};
    errinfo *e = gsskrzmv1_wrap((gsskrzmv1_ctx *)c, &i, &o);
    out->ptr = (char *)o.value;
    out->len = (int32_t)o.length;
    return e;
}

errinfo *srv_unwrap(void *c, const xdrrec_bufdesc *in, xdrrec_bufdesc *out)
{
    gsskrzmv1_buffer i = {(size_t)in->len, in->ptr}, o = {0, nullptr};
    errinfo *e = gsskrzmv1_unwrap((gsskrzmv1_ctx *)c, &i, &o);
    out->ptr = (char *)o.value;
    out->len = (int32_t)o.length;
    return e;
}

void srv_release(void *, xdrrec_bufdesc *b)
{
    free(b->ptr);
    b->ptr = nullptr;
    b->len = 0;
}

struct standin {
    script s;
    kptest::tempdir dir;
    int lfd = -1, port = 0;
    std::thread th;
    // what it saw
    int calls = 0;
    bool proof_checked = false, data_mic_ok = false, insecure_token = false, asked_encryption = false,
         empty_verifier = false;
    std::string path;

    explicit standin(script sc) : s(sc)
    {
        lfd = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in sin;
        memset(&sin, 0, sizeof sin);
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(lfd, (struct sockaddr *)&sin, sizeof sin);
        listen(lfd, 1);
        socklen_t len = sizeof sin;
        getsockname(lfd, (struct sockaddr *)&sin, &len);
        port = ntohs(sin.sin_port);
        th = std::thread([this] { serve(); });
    }
    ~standin()
    {
        th.join();
        close(lfd);
    }

    void write_session(const std::string &p, uint8_t seed, mode_t mode)
    {
        gsskrzmv1_session_data sd;
        memset(&sd, 0, sizeof sd);
        sd.qop = 2;
        sd.keyid = KEYID;
        bytes key = kptest::pattern(128, seed);
        sd.key.len = (unsigned int)key.size();
        sd.key.val = (char *)key.data();
        kptest::write_bytes(p, encode(xdr_gsskrzmv1_session_data, &sd));
        chmod(p.c_str(), mode);
    }

    // The first answer: a token that names where the session data is, or what the script says.
    bytes first_token()
    {
        gsskrzmv1_token_need_ssndata t;
        memset(&t, 0, sizeof t);
        std::string real = dir.file("ssndata");
        path = real;
        write_session(real, 1, s == GROUP_WRITABLE ? 0620 : 0600);
        if (s == SYMLINK_FILE) {
            path = dir.file("ssndata.link");
            symlink(real.c_str(), path.c_str());
        }
        static char data[] = "nonce";
        if (s == PIPE_TOKEN) {
            t.type = NEED_SSNDATA_PIPE;
            t.u.pipe = (char *)"/run/authd.pipe";
        } else if (s == ERROR_TOKEN) {
            t.type = NEED_SSNDATA_ERROR;
            t.u.error = msg_create(4711, 23007, "the daemon refuses");
        } else {
            t.type = NEED_SSNDATA_FILE;
            t.u.file.path = (char *)path.c_str();
            t.u.file.data.len = 5;
            t.u.file.data.val = data;
        }
        return encode(xdr_gsskrzmv1_token_need_ssndata, &t);
    }

    void reply(XDR *x, uint32_t xid, const struct opaque_auth &verf, xdrproc_t proc, void *res)
    {
        struct rpc_msg m;
        memset(&m, 0, sizeof m);
        m.rm_xid = xid;
        m.rm_direction = REPLY;
        m.rm_reply.rp_stat = MSG_ACCEPTED;
        m.acpted_rply.ar_verf = verf;
        m.acpted_rply.ar_stat = SUCCESS;
        m.acpted_rply.ar_results.where = res;
        m.acpted_rply.ar_results.proc = proc;
        x->x_op = XDR_ENCODE;
        __krzm_xdr_replymsg(x, &m);
        __krzm_xdrrec_endofrecord(x, 1);
    }

    void serve()
    {
        int fd = accept(lfd, nullptr, nullptr);
        if (fd < 0) return;
        XDR x;
        __krzm_xdrrec_create(&x, 0, 0, &fd, sock_read, sock_write);
        gsskrzmv1_ctx *ctx = key_ctx(s == PROOF_FAILS ? 2 : 1);
        static char handle[] = "h1";
        for (;;) {
            x.x_op = XDR_DECODE;
            if (!__krzm_xdrrec_skiprecord(&x, 0)) break;
            struct rpc_msg call;
            memset(&call, 0, sizeof call);
            if (!__krzm_xdr_callmsg(&x, &call)) break;
            calls++;
            rpc_gss_cred_t gc;
            memset(&gc, 0, sizeof gc);
            XDR cx;
            __krzm_xdrmem_create(&cx, call.rm_call.cb_cred.oa_base, call.rm_call.cb_cred.oa_length,
                                 XDR_DECODE);
            bool gc_ok = call.rm_call.cb_cred.oa_flavor == RPCSEC_GSS && xdr_rpc_gss_cred_t(&cx, &gc);
            xdr_destroy(&cx);
            struct opaque_auth none = {RPCSEC_GSS, nullptr, 0};
            bool stop = !gc_ok;
            if (gc_ok && (gc.gc_proc == RPCSEC_GSS_INIT || gc.gc_proc == RPCSEC_GSS_CONTINUE_INIT)) {
                rpc_gss_init_arg arg;
                memset(&arg, 0, sizeof arg);
                xdr_rpc_gss_init_arg(&x, &arg);
                rpc_gss_init_res res;
                memset(&res, 0, sizeof res);
                res.gr_ctx.len = 2;
                res.gr_ctx.val = handle;
                bytes tok;
                if (s == INSECURE) {
                    // a one-way init: the token is the type word 1 alone, and nothing is answered
                    insecure_token = arg.token.len == 4 && memcmp(arg.token.val, "\0\0\0\1", 4) == 0;
                    __krzm_xdr_free(xdr_untyped<rpc_gss_init_arg, xdr_rpc_gss_init_arg>, &arg);
                    free(gc.gc_ctx.val);
                    __krzm_xdr_free(xdr_untyped<struct opaque_auth, __krzm_xdr_opaque_auth>,
                                    &call.rm_call.cb_cred);
                    __krzm_xdr_free(xdr_untyped<struct opaque_auth, __krzm_xdr_opaque_auth>,
                                    &call.rm_call.cb_verf);
                    continue;
                }
                if (gc.gc_proc == RPCSEC_GSS_INIT) {
                    gsskrzmv1_cred body;
                    memset(&body, 0, sizeof body);
                    XDR bx;
                    __krzm_xdrmem_create(&bx, arg.token.val, arg.token.len, XDR_DECODE);
                    bool is_ask = xdr_gsskrzmv1_cred(&bx, &body) && body.type == GSSKRZMV1_CRED_USER_ASK;
                    xdr_destroy(&bx);
                    __krzm_xdr_free(xdr_untyped<gsskrzmv1_cred, xdr_gsskrzmv1_cred>, &body);
                    res.gr_major = !is_ask ? 0xd0000u : s == MAJOR_2 ? 2u : GSSKRZMV1_S_CONTINUE_NEEDED;
                    tok = first_token();
                    res.gr_token.len = (unsigned int)tok.size();
                    res.gr_token.val = (char *)tok.data();
                } else {
                    // the proof: the MIC over key id and the token's data
                    bytes msg = {0, 0, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 'n', 'o', 'n', 'c', 'e'};
                    gsskrzmv1_buffer m = {msg.size(), msg.data()}, t = {arg.token.len, arg.token.val};
                    errinfo *e = gsskrzmv1_verify_mic(ctx, &m, &t, nullptr, 0);
                    proof_checked = e == nullptr;
                    res.gr_major = proof_checked ? GSSKRZMV1_S_COMPLETE : GSSKRZMV1_S_BAD_MIC;
                }
                if (arg.encrypt) asked_encryption = true;
                reply(&x, call.rm_xid, none, xdr_untyped<rpc_gss_init_res, xdr_rpc_gss_init_res>, &res);
                if (res.gr_major == GSSKRZMV1_S_COMPLETE && s == ENCRYPTED && asked_encryption) {
                    // from here on every fragment both ways is wrapped
                    static xdrrec_crypt crypt;
                    crypt = {ctx, srv_wrap, srv_unwrap, srv_release, nullptr, nullptr, nullptr};
                    xdr_control(&x, XDRREC_CTL_CRYPT_ON, &crypt);
                }
                __krzm_xdr_free(xdr_untyped<rpc_gss_init_arg, xdr_rpc_gss_init_arg>, &arg);
            } else if (gc_ok && gc.gc_proc == RPCSEC_GSS_DATA &&
                       call.rm_call.cb_proc == AUTHPROC_GET_USERINFO) {
                // the verifier: MIC over the header, the procedure and the credential as written
                bytes hdr(RPC_CALLHDR_SIZE);
                XDR hx;
                __krzm_xdrmem_create(&hx, hdr.data(), (unsigned int)hdr.size(), XDR_ENCODE);
                struct rpc_msg h = call;
                __krzm_xdr_callhdr(&hx, &h);
                xdr_destroy(&hx);
                std::vector<char> buf(4096);
                XDR mx;
                __krzm_xdrmem_create(&mx, buf.data(), (unsigned int)buf.size(), XDR_ENCODE);
                uint32_t proc = call.rm_call.cb_proc;
                xdr_putbytes(&mx, (const char *)hdr.data(), (unsigned int)hdr.size());
                __krzm_xdr_uint32_t(&mx, &proc);
                __krzm_xdr_opaque_auth(&mx, &call.rm_call.cb_cred);
                gsskrzmv1_buffer m = {xdr_getpos(&mx), buf.data()},
                                 t = {call.rm_call.cb_verf.oa_length, call.rm_call.cb_verf.oa_base};
                xdr_destroy(&mx);
                data_mic_ok = gsskrzmv1_verify_mic(ctx, &m, &t, nullptr, call.rm_xid) == nullptr;
                empty_verifier = call.rm_call.cb_verf.oa_length == 0;
                AUTH_GET_USERINFO_args a = {0};
                xdr_AUTH_GET_USERINFO_args(&x, &a);
                authgsskrzm_get_userinfo_res res;
                memset(&res, 0, sizeof res);
                res.status = 1;
                res.u.session.qop = 2;
                res.u.session.keyid = a.keyid;
                unsigned char seq[4] = {(unsigned char)(call.rm_xid >> 24),
                                        (unsigned char)(call.rm_xid >> 16), (unsigned char)(call.rm_xid >> 8),
                                        (unsigned char)call.rm_xid};
                gsskrzmv1_buffer sm = {4, seq}, mic = {0, nullptr};
                if (s != ENCRYPTED) gsskrzmv1_get_mic(ctx, call.rm_xid, &sm, &mic);
                struct opaque_auth verf = {RPCSEC_GSS, (char *)mic.value, (unsigned int)mic.length};
                reply(&x, call.rm_xid, verf,
                      xdr_untyped<authgsskrzm_get_userinfo_res, xdr_authgsskrzm_get_userinfo_res>, &res);
                gsskrzmv1_release_buffer(&mic);
            } else {
                stop = true;
            }
            free(gc.gc_ctx.val);
            __krzm_xdr_free(xdr_untyped<struct opaque_auth, __krzm_xdr_opaque_auth>, &call.rm_call.cb_cred);
            __krzm_xdr_free(xdr_untyped<struct opaque_auth, __krzm_xdr_opaque_auth>, &call.rm_call.cb_verf);
            if (stop) break;
        }
        xdr_destroy(&x);
        gsskrzmv1_delete_sec_context(&ctx);
        close(fd);
    }
};

// A type-2 temporary credential, as the mechanism builds it to ask its daemon.
gsskrzmv1_credential *asking_cred()
{
    auto *c = (gsskrzmv1_credential *)calloc(1, sizeof(gsskrzmv1_credential));
    c->tag = GSSKRZMV1_CRED_TAG;
    c->body.type = GSSKRZMV1_CRED_USER_ASK;
    gsskrzmv1_identity &u = c->body.u.user_ask.user;
    for (char **p : {&u.user, &u.extra_a, &u.extra_b, &u.host, &u.domain_type, &u.domain})
        *p = strdup("");
    gsskrzmv1_daemon_identity &d = c->body.u.user_ask.daemon;
    d.name2 = strdup("");
    d.host = strdup("localhost");
    d.name3 = strdup("");
    return c;
}

CLIENT *client_to(int port)
{
    struct sockaddr_in sin;
    memset(&sin, 0, sizeof sin);
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sin.sin_port = htons((uint16_t)port);
    int sock = -1;
    return __krzm_clnttcp_create((struct sockaddr *)&sin, AUTHDPROG, AUTHDVERS, &sock, 0, 0);
}

} // namespace

TEST(AuthGss, StandInDaemonGivesASessionKeyAndSignedCalls)
{
    standin d(GOOD);
    CLIENT *c = client_to(d.port);
    ASSERT_NE(c, nullptr);
    struct timeval five = {5, 0}, got = {0, 0};
    ASSERT_TRUE(CLNT_CONTROL(c, CLSET_TIMEOUT, &five));
    gsskrzmv1_credential *cred = asking_cred();
    AUTH *old = c->cl_auth;
    AUTH *a = authgss_create(c, "localhost", 0, cred, 0);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(c->cl_auth, old); // the caller installs the handle
    EXPECT_TRUE(d.proof_checked);
    // the time-out set before is back
    ASSERT_TRUE(CLNT_CONTROL(c, CLGET_TIMEOUT, &got));
    EXPECT_EQ(got.tv_sec, 5);
    int type = 0;
    ASSERT_TRUE(AUTH_CONTROL(a, AUTH_CTL_GET_TYPE, &type));
    EXPECT_EQ(type, AUTH_TYPE_GSS);
    gsskrzmv1_ctx *ctx = nullptr;
    ASSERT_TRUE(AUTH_CONTROL(a, AUTH_CTL_GSS_3, &ctx));
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ctx->keyid, KEYID);
    EXPECT_EQ(bytes(ctx->key, ctx->key + ctx->keylen), kptest::pattern(128, 1));
    EXPECT_FALSE(AUTH_EXPIRED(a, 0));

    // a call signed with the session key, and a reply verifier the client checks
    AUTH *none = c->cl_auth;
    c->cl_auth = a;
    AUTH_GET_USERINFO_args args = {KEYID};
    authgsskrzm_get_userinfo_res res;
    ASSERT_NE(clntauth_get_userinfo_1(&args, c, &res), nullptr);
    EXPECT_TRUE(d.data_mic_ok);
    EXPECT_EQ(res.status, 1);
    EXPECT_EQ(res.u.session.keyid, KEYID);
    __krzm_xdr_free(xdr_untyped<authgsskrzm_get_userinfo_res, xdr_authgsskrzm_get_userinfo_res>, &res);
    c->cl_auth = none;
    AUTH_DESTROY(a);
    clnt_destroy_with_auth(&c);
    gsskrzmv1_release_cred(&cred);
}

TEST(AuthGss, StandInDaemonMisbehaviourFailsTheCreation)
{
    struct {
        script s;
        int why;
    } cases[] = {
        {PIPE_TOKEN, RPCSEC_GSS_CTXPROBLEM},   {ERROR_TOKEN, RPCSEC_GSS_CTXPROBLEM},
        {SYMLINK_FILE, RPCSEC_GSS_CTXPROBLEM}, {GROUP_WRITABLE, RPCSEC_GSS_CTXPROBLEM},
        {PROOF_FAILS, AUTH_REJECTEDCRED},      {MAJOR_2, AUTH_REJECTEDCRED},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE((int)k.s);
        standin d(k.s);
        CLIENT *c = client_to(d.port);
        ASSERT_NE(c, nullptr);
        struct timeval five = {5, 0}, got = {0, 0};
        CLNT_CONTROL(c, CLSET_TIMEOUT, &five);
        gsskrzmv1_credential *cred = asking_cred();
        AUTH *old = c->cl_auth;
        EXPECT_EQ(authgss_create(c, "localhost", 0, cred, 0), nullptr);
        struct rpc_createerr *ce = &get_rpc_t_varp()->createerr;
        EXPECT_EQ(ce->cf_stat, RPC_AUTHERROR);
        EXPECT_EQ(ce->cf_error.re_why, k.why);
        EXPECT_EQ(c->cl_auth, old);
        ASSERT_TRUE(CLNT_CONTROL(c, CLGET_TIMEOUT, &got));
        EXPECT_EQ(got.tv_sec, 5);
        clnt_destroy_with_auth(&c);
        gsskrzmv1_release_cred(&cred);
    }
}

TEST(AuthGss, InsecureModeSendsOneInitAndWaitsForNoReply)
{
    standin d(INSECURE);
    CLIENT *c = client_to(d.port);
    ASSERT_NE(c, nullptr);
    gsskrzmv1_credential *cred = (gsskrzmv1_credential *)calloc(1, sizeof(gsskrzmv1_credential));
    cred->tag = GSSKRZMV1_CRED_TAG;
    cred->body.type = GSSKRZMV1_CRED_INSECURE;
    AUTH *a = authgss_create(c, "localhost", 0, cred, 0);
    ASSERT_NE(a, nullptr);
    gsskrzmv1_ctx *ctx = nullptr;
    ASSERT_TRUE(AUTH_CONTROL(a, AUTH_CTL_GSS_3, &ctx));
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ctx->qop, gsskrzmv1_qop_row(1));
    AUTH_DESTROY(a);
    clnt_destroy_with_auth(&c);
    gsskrzmv1_release_cred(&cred);
    d.th.join();
    EXPECT_EQ(d.calls, 1);
    EXPECT_TRUE(d.insecure_token);
    d.th = std::thread([] {});
}

TEST(AuthGss, EncryptedConnectionWrapsEveryFragmentAfterTheExchange)
{
    standin d(ENCRYPTED);
    CLIENT *c = client_to(d.port);
    ASSERT_NE(c, nullptr);
    gsskrzmv1_credential *cred = asking_cred();
    AUTH *a = authgss_create(c, "localhost", 0, cred, 1);
    ASSERT_NE(a, nullptr);
    EXPECT_TRUE(d.asked_encryption);
    int enc = 0;
    ASSERT_TRUE(CLNT_CONTROL(c, CLGET_ENCRYPT, &enc));
    EXPECT_EQ(enc, 1);
    AUTH *none = c->cl_auth;
    c->cl_auth = a;
    AUTH_GET_USERINFO_args args = {KEYID};
    authgsskrzm_get_userinfo_res res;
    ASSERT_NE(clntauth_get_userinfo_1(&args, c, &res), nullptr);
    // encrypted calls carry empty verifiers both ways
    EXPECT_TRUE(d.empty_verifier);
    EXPECT_EQ(res.u.session.keyid, KEYID);
    __krzm_xdr_free(xdr_untyped<authgsskrzm_get_userinfo_res, xdr_authgsskrzm_get_userinfo_res>, &res);
    c->cl_auth = none;
    AUTH_DESTROY(a);
    clnt_destroy_with_auth(&c);
    gsskrzmv1_release_cred(&cred);
}
