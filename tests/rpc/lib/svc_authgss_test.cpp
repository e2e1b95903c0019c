// The RPCSEC_GSS server over an in-memory connection: the steps of context
// establishment with their answers, data-call verifiers on plain and
// encrypted connections, and the reply verifier of a data call.
#include "rpc/lib/authgss.h"
#include "rpc/lib/gssglue.h"
#include "rpc/lib/gsskrzmv1_accept.h"
#include "rpc/lib/rpc_msg.h"
#include "rpc/lib/svc_auth.h"
#include "rpc/lib/svc_authgss.h"
#include "tests/rpc/support/svc_mem.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace
{

const uint64_t KEYID = 0x0102030405060708ull;

std::vector<unsigned char> key()
{
    std::vector<unsigned char> k(128);
    for (size_t i = 0; i < k.size(); i++)
        k[i] = (unsigned char)(i * 5 + 1);
    return k;
}

gsskrzmv1_ctx *client_ctx(uint32_t qop)
{
    auto *c = (gsskrzmv1_ctx *)calloc(1, sizeof(gsskrzmv1_ctx));
    c->state = GSSKRZMV1_CTX_ESTABLISHED;
    c->qop = gsskrzmv1_qop_row(qop);
    c->keyid = KEYID;
    std::vector<unsigned char> k = key();
    c->key = (unsigned char *)malloc(k.size());
    memcpy(c->key, k.data(), k.size());
    c->keylen = k.size();
    return c;
}

errinfo *userinfo(gsskrzmv1_accept_state *, uint64_t keyid, gsskrzmv1_session_data *out)
{
    std::vector<unsigned char> k = key();
    out->qop = 2;
    out->keyid = keyid;
    out->key.val = (char *)malloc(k.size());
    memcpy(out->key.val, k.data(), k.size());
    out->key.len = (unsigned int)k.size();
    auto *n = (gsskrzmv1_internal_name *)calloc(1, sizeof(gsskrzmv1_internal_name));
    n->type = GSSKRZMV1_NAME_USER;
    n->u.user.user = strdup("carol");
    out->name = n;
    return nullptr;
}

errinfo *daemonkey(const gsskrzmv1_daemon_identity *, uint64_t *keyid, gsskrzmv1_buffer *k, uint32_t *qop,
                   gsskrzmv1_internal_name **name)
{
    std::vector<unsigned char> b = key();
    *keyid = 1;
    k->value = malloc(b.size());
    memcpy(k->value, b.data(), b.size());
    k->length = b.size();
    *qop = 2;
    *name = nullptr;
    return nullptr;
}

template <class F> std::string encode(F fn)
{
    std::vector<char> buf(65536);
    XDR x;
    __krzm_xdrmem_create(&x, buf.data(), (unsigned int)buf.size(), XDR_ENCODE);
    EXPECT_TRUE(fn(&x));
    std::string s(buf.data(), xdr_getpos(&x));
    xdr_destroy(&x);
    return s;
}

// A call image with an RPCSEC_GSS credential; ctx signs it (or the verifier stays empty).
std::vector<uint8_t> call(uint32_t xid, uint32_t gproc, gsskrzmv1_ctx *ctx, const std::string &args)
{
    rpc_gss_cred_t gc;
    memset(&gc, 0, sizeof gc);
    gc.gc_v = 1;
    gc.gc_proc = gproc;
    gc.gc_svc = 1;
    char handle[4] = {0, 0, 0, 1};
    if (gproc != RPCSEC_GSS_INIT) {
        gc.gc_ctx.len = 4;
        gc.gc_ctx.val = handle;
    }
    std::string body = encode([&](XDR *x) { return xdr_rpc_gss_cred_t(x, &gc); });
    struct rpc_msg msg;
    memset(&msg, 0, sizeof msg);
    msg.rm_xid = xid;
    msg.rm_direction = CALL;
    msg.rm_call.cb_rpcvers = 2;
    msg.rm_call.cb_prog = 0x20050001;
    msg.rm_call.cb_vers = 2;
    msg.rm_call.cb_proc = 0;
    msg.rm_call.cb_cred = {RPCSEC_GSS, (char *)body.data(), (unsigned int)body.size()};
    msg.rm_call.cb_verf = {RPCSEC_GSS, nullptr, 0};
    gsskrzmv1_buffer mic = {0, nullptr};
    if (ctx != nullptr) {
        std::string part = encode([&](XDR *x) {
            char hdr[RPC_CALLHDR_SIZE];
            XDR hx;
            __krzm_xdrmem_create(&hx, hdr, sizeof hdr, XDR_ENCODE);
            struct rpc_msg h = msg;
            bool_t ok = __krzm_xdr_callhdr(&hx, &h);
            xdr_destroy(&hx);
            uint32_t p = 0;
            return ok && xdr_putbytes(x, hdr, sizeof hdr) && __krzm_xdr_uint32_t(x, &p) &&
                   __krzm_xdr_opaque_auth(x, &msg.rm_call.cb_cred);
        });
        gsskrzmv1_buffer m = {part.size(), (void *)part.data()};
        EXPECT_EQ(gsskrzmv1_get_mic(ctx, xid, &m, &mic), nullptr);
        msg.rm_call.cb_verf = {RPCSEC_GSS, (char *)mic.value, (unsigned int)mic.length};
    }
    std::string out = encode([&](XDR *x) { return __krzm_xdr_callmsg(x, &msg); }) + args;
    gsskrzmv1_release_buffer(&mic);
    return std::vector<uint8_t>(out.begin(), out.end());
}

std::string init_arg(const std::string &token, int mech, bool encrypt)
{
    rpc_gss_init_arg a;
    memset(&a, 0, sizeof a);
    a.token = {(unsigned int)token.size(), (char *)token.data()};
    a.mech_type = mech;
    a.encrypt = encrypt;
    a.text = (char *)"";
    return encode([&](XDR *x) { return xdr_rpc_gss_init_arg(x, &a); });
}

// The first token of a mutual type-4 credential for KEYID.
std::string user_key_token()
{
    gsskrzmv1_credential cred;
    memset(&cred, 0, sizeof cred);
    cred.tag = GSSKRZMV1_CRED_TAG;
    cred.body.type = GSSKRZMV1_CRED_USER_KEY;
    cred.body.u.user_key.keyid = KEYID;
    std::vector<unsigned char> k = key();
    cred.key = k.data();
    cred.keylen = k.size();
    cred.qop = gsskrzmv1_qop_row(2);
    gsskrzmv1_ctx *ctx = nullptr;
    gsskrzmv1_buffer tok = {0, nullptr};
    int life = 0;
    uint32_t major = 0, flags = 0;
    EXPECT_EQ(gsskrzmv1_init_sec_context(&cred, &ctx, nullptr, nullptr, &tok, &life, &major, &flags),
              nullptr);
    std::string s((char *)tok.value, tok.length);
    gsskrzmv1_release_buffer(&tok);
    gsskrzmv1_delete_sec_context(&ctx);
    return s;
}

int encrypted_flag;
bool_t control(SVCXPRT *, int request, void *arg)
{
    if (request == SVCGET_ENCRYPT_FLAG) *(int *)arg = encrypted_flag;
    return request == SVCGET_ENCRYPT_FLAG || request == SVCSET_ENCRYPT;
}

// One connection of the test server: the daemon credential and the user-info hook.
struct server {
    kptest::mem_xprt m;
    struct xp_ops ops = kptest::mem_xprt::ops;
    char bodies[2][MAX_AUTH_BYTES];
    char cooked[RQCRED_SIZE];
    server()
    {
        ops.xp_control = control;
        m.x.xp_ops = &ops;
        m.x.xp_raddr.sin.sin_family = AF_INET;
        m.x.xp_raddr.sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        set_auth_server_funcs(nullptr, nullptr, nullptr, nullptr, daemonkey, nullptr, userinfo);
        gsskrzmv1_mech_data md;
        memset(&md, 0, sizeof md);
        gsskrzmv1_credential *c = nullptr;
        EXPECT_EQ(get_gss_server_cred(nullptr, &md, &c), nullptr);
    }
    ~server()
    {
        m.release_auth();
        set_auth_server_funcs(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
        gssglue_destroy();
    }
    // Authenticates one call; *no_dispatch receives the flag.
    enum auth_stat auth(const std::vector<uint8_t> &image, int *no_dispatch, struct svc_req *req = nullptr)
    {
        m.calls.push_back(image);
        struct rpc_msg msg;
        memset(&msg, 0, sizeof msg);
        msg.rm_call.cb_cred.oa_base = bodies[0];
        msg.rm_call.cb_verf.oa_base = bodies[1];
        EXPECT_TRUE(m.x.xp_ops->xp_recv(&m.x, &msg, nullptr));
        struct svc_req r;
        memset(&r, 0, sizeof r);
        r.rq_xprt = &m.x;
        r.rq_clntcred = cooked;
        r.rq_proc = msg.rm_call.cb_proc;
        enum auth_stat s = __krzm_authenticate(&r, &msg, no_dispatch);
        if (req != nullptr) *req = r;
        return s;
    }
};

} // namespace

TEST(SvcAuthGss, EstablishmentStepsAndTheirAnswers)
{
    encrypted_flag = 0;
    server s;
    int nd = 0;
    std::string tok = user_key_token();
    // a data call before any init finds no record
    EXPECT_EQ(s.auth(call(1, RPCSEC_GSS_DATA, nullptr, ""), &nd), AUTH_BADCRED);
    EXPECT_EQ(nd, 1);
    // the mechanism type word 3 is refused and leaves no record
    EXPECT_EQ(s.auth(call(2, RPCSEC_GSS_INIT, nullptr, init_arg(tok, 3, false)), &nd), AUTH_REJECTEDCRED);
    EXPECT_EQ(s.m.x.xp_auth_private, nullptr);
    // undecodable init arguments are a bad credential
    EXPECT_EQ(s.auth(call(3, RPCSEC_GSS_INIT, nullptr, std::string("\0\0\0\x10", 4)), &nd), AUTH_BADCRED);
    EXPECT_EQ(s.m.x.xp_auth_private, nullptr);
    // a good init is answered with the init result and establishes the record
    size_t before = s.m.replies.size();
    EXPECT_EQ(s.auth(call(4, RPCSEC_GSS_INIT, nullptr, init_arg(tok, 4, false)), &nd), AUTH_OK);
    EXPECT_EQ(nd, 1);
    EXPECT_EQ(s.m.replies.size(), before + 1);
    void *record = s.m.x.xp_auth_private;
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(s.m.x.xp_auth_flavor, RPCSEC_GSS);
    // a second init is answered 7 and leaves the record alone
    EXPECT_EQ(s.auth(call(5, RPCSEC_GSS_INIT, nullptr, init_arg(tok, 4, false)), &nd), AUTH_FAILED);
    EXPECT_EQ(s.m.x.xp_auth_private, record);
    // a signed data call passes and carries the identity
    gsskrzmv1_ctx *c = client_ctx(2);
    struct svc_req req;
    EXPECT_EQ(s.auth(call(6, RPCSEC_GSS_DATA, c, ""), &nd, &req), AUTH_OK);
    EXPECT_EQ(nd, 0);
    const authgss_parms *p = (const authgss_parms *)req.rq_clntcred;
    EXPECT_STREQ(p->user, "carol");
    EXPECT_STREQ(p->mech, "GSS Tavrin");
    EXPECT_STREQ(p->domain_type, "GSS Tavrin");
    // its reply verifier is the MIC of the transaction id
    struct opaque_auth v;
    get_reply_verifier(&v, &s.m.x);
    EXPECT_EQ(v.oa_flavor, RPCSEC_GSS);
    unsigned char xid[4] = {0, 0, 0, 6};
    gsskrzmv1_buffer m = {4, xid}, t = {v.oa_length, v.oa_base};
    EXPECT_EQ(gsskrzmv1_verify_mic(c, &m, &t, nullptr, 6), nullptr);
    // a data call signed with another sequence, or not signed on a plain connection, is refused
    std::vector<uint8_t> forged = call(7, RPCSEC_GSS_DATA, c, "");
    forged[3] = 8; // the transaction id is no longer the one signed
    EXPECT_EQ(s.auth(forged, &nd), AUTH_BADVERF);
    EXPECT_EQ(s.auth(call(9, RPCSEC_GSS_DATA, nullptr, ""), &nd), AUTH_BADVERF);
    // destroy: the record goes
    EXPECT_EQ(s.auth(call(10, 3, c, ""), &nd), AUTH_FAILED); // the in-memory stream cannot switch encryption
    EXPECT_EQ(s.m.x.xp_auth_private, nullptr);
    gsskrzmv1_delete_sec_context(&c);
}

// A signed encryption switch whose flag does not decode is a bad credential and ends the record.
TEST(SvcAuthGss, UndecodableEncryptionFlagIsABadCredential)
{
    encrypted_flag = 0;
    server s;
    int nd = 0;
    ASSERT_EQ(s.auth(call(1, RPCSEC_GSS_INIT, nullptr, init_arg(user_key_token(), 4, false)), &nd), AUTH_OK);
    ASSERT_NE(s.m.x.xp_auth_private, nullptr);
    gsskrzmv1_ctx *c = client_ctx(2);
    EXPECT_EQ(s.auth(call(2, RPCSEC_GSS_ENCRYPT, c, std::string("\0\0", 2)), &nd), AUTH_BADCRED);
    EXPECT_EQ(nd, 1);
    EXPECT_EQ(s.m.x.xp_auth_private, nullptr);
    gsskrzmv1_delete_sec_context(&c);
}

TEST(SvcAuthGss, EmptyVerifierIsAcceptedOnlyOnAnEncryptedConnection)
{
    encrypted_flag = 0;
    server s;
    int nd = 0;
    // the in-memory connection has no record stream: establishment ends without switching it
    ASSERT_EQ(s.auth(call(1, RPCSEC_GSS_INIT, nullptr, init_arg(user_key_token(), 4, true)), &nd), AUTH_OK);
    EXPECT_EQ(s.auth(call(2, RPCSEC_GSS_DATA, nullptr, ""), &nd), AUTH_BADVERF);
    encrypted_flag = 1;
    EXPECT_EQ(s.auth(call(3, RPCSEC_GSS_DATA, nullptr, ""), &nd), AUTH_OK);
    EXPECT_EQ(nd, 0);
    // and its reply verifier stays empty
    struct opaque_auth v;
    get_reply_verifier(&v, &s.m.x);
    EXPECT_EQ(v.oa_flavor, RPCSEC_GSS);
    EXPECT_EQ(v.oa_length, 0u);
    encrypted_flag = 0;
}

TEST(SvcAuthGss, InsecureClientWithoutTheHookIsAnsweredFailed)
{
    encrypted_flag = 0;
    server s;
    gsskrzmv1_cred body;
    memset(&body, 0, sizeof body);
    body.type = GSSKRZMV1_CRED_INSECURE;
    std::string tok = encode([&](XDR *x) { return xdr_gsskrzmv1_cred(x, &body); });
    int nd = 0;
    EXPECT_EQ(s.auth(call(1, RPCSEC_GSS_INIT, nullptr, init_arg(tok, 4, false)), &nd), AUTH_FAILED);
    EXPECT_EQ(s.m.x.xp_auth_private, nullptr);
}
