// The acceptor side of gsskrzmv1 against the initiator side of this runtime:
// first tokens of every credential type with and without the hooks of an
// authentication server, the proof checks both ways, the identity queries,
// the daemon credential (usage 2) and the QOP table queries.
#include "rpc/lib/gssglue.h"
#include "rpc/lib/gsskrzmv1_accept.h"
#include "rpc/lib/xdr_untyped.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <vector>

namespace
{

const uint64_t KEYID = 0x1122334455667788ull;

std::vector<unsigned char> key_of(unsigned seed)
{
    std::vector<unsigned char> k(128);
    for (size_t i = 0; i < k.size(); i++)
        k[i] = (unsigned char)(seed * 17 + i * 3);
    return k;
}

int insecure_answer = 1;
int insecure_ok(gsskrzmv1_accept_state *, gsskrzmv1_ctx *)
{
    return insecure_answer;
}

errinfo *userinfo(gsskrzmv1_accept_state *, uint64_t keyid, gsskrzmv1_session_data *out)
{
    if (keyid != KEYID) return msg_create(1, 23007, "unknown key id");
    std::vector<unsigned char> k = key_of(1);
    out->qop = 2;
    out->keyid = keyid;
    out->key.val = (char *)malloc(k.size());
    memcpy(out->key.val, k.data(), k.size());
    out->key.len = (unsigned int)k.size();
    auto *n = (gsskrzmv1_internal_name *)calloc(1, sizeof(gsskrzmv1_internal_name));
    n->type = GSSKRZMV1_NAME_USER;
    n->u.user.user = strdup("bob");
    n->u.user.host = strdup("client.example");
    n->u.user.domain = strdup("dom");
    n->u.user.ngroups = 1;
    n->u.user.groups = (gsskrzmv1_group *)calloc(1, sizeof(gsskrzmv1_group));
    n->u.user.groups[0].name = strdup("staff");
    n->u.user.groups[0].extra = strdup("x");
    out->name = n;
    return nullptr;
}

errinfo *daemonkey(const gsskrzmv1_daemon_identity *, uint64_t *keyid, gsskrzmv1_buffer *key, uint32_t *qop,
                   gsskrzmv1_internal_name **name)
{
    std::vector<unsigned char> k = key_of(5);
    *keyid = KEYID + 1;
    key->value = malloc(k.size());
    memcpy(key->value, k.data(), k.size());
    key->length = k.size();
    *qop = 2;
    *name = nullptr;
    return nullptr;
}

errinfo *type5(gsskrzmv1_accept_state *, uint64_t keyid, gsskrzmv1_session_data *out)
{
    std::vector<unsigned char> k = key_of(5);
    out->qop = 2;
    out->keyid = keyid;
    out->key.val = (char *)malloc(k.size());
    memcpy(out->key.val, k.data(), k.size());
    out->key.len = (unsigned int)k.size();
    auto *n = (gsskrzmv1_internal_name *)calloc(1, sizeof(gsskrzmv1_internal_name));
    n->type = GSSKRZMV1_NAME_DAEMON;
    n->u.daemon.host = strdup("server.example");
    n->u.daemon.name2 = strdup("two");
    n->u.daemon.name3 = strdup("");
    n->u.daemon.prog = 390113;
    n->u.daemon.vers = 1;
    out->name = n;
    return nullptr;
}

// A user credential of type 4 for KEYID under key seed.
gsskrzmv1_credential *user_key_cred(unsigned seed)
{
    auto *c = (gsskrzmv1_credential *)calloc(1, sizeof(gsskrzmv1_credential));
    c->tag = GSSKRZMV1_CRED_TAG;
    c->body.type = GSSKRZMV1_CRED_USER_KEY;
    c->body.u.user_key.keyid = KEYID;
    std::vector<unsigned char> k = key_of(seed);
    c->key = (unsigned char *)malloc(k.size());
    memcpy(c->key, k.data(), k.size());
    c->keylen = k.size();
    c->qop = gsskrzmv1_qop_row(2);
    c->body.u.user_key.challenge.len = 128;
    c->body.u.user_key.challenge.val = (char *)calloc(1, 128);
    memset(c->body.u.user_key.challenge.val, 'c', 128);
    return c;
}

struct hooks_off {
    ~hooks_off() { set_auth_server_funcs(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr); }
};

// One acceptor step over token; returns the error (freed) as its message number or 0.
struct step {
    gsskrzmv1_buffer out = {0, nullptr};
    int life = -1;
    uint32_t major = 0, flags = 0;
    int msgid = 0;
    bool ok = false;
    void run(gsskrzmv1_ctx **ctx, gsskrzmv1_accept_state *st, const gsskrzmv1_buffer &tok)
    {
        gsskrzmv1_release_buffer(&out);
        errinfo *e = gsskrzmv1_accept_sec_context(ctx, st, nullptr, &tok, &out, &life, &major, &flags);
        ok = e == nullptr;
        msgid = e != nullptr ? e->stx.msgnum : 0;
        err_free(e);
    }
    ~step() { gsskrzmv1_release_buffer(&out); }
};

} // namespace

TEST(GssAccept, UserKeyWithMutualProofEstablishesBothSides)
{
    hooks_off off;
    set_auth_server_funcs(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, userinfo);
    for (uint32_t want : {0u, 1u}) { // 0: mutual, 1: one-way
        SCOPED_TRACE(want);
        gsskrzmv1_credential *cred = user_key_cred(1);
        gsskrzmv1_ctx *cctx = nullptr, *sctx = nullptr;
        gsskrzmv1_buffer tok = {0, nullptr};
        int life = 0;
        uint32_t major = 0, flags = want;
        ASSERT_EQ(gsskrzmv1_init_sec_context(cred, &cctx, nullptr, nullptr, &tok, &life, &major, &flags),
                  nullptr);
        gsskrzmv1_accept_state st;
        memset(&st, 0, sizeof st);
        step s;
        s.run(&sctx, &st, tok);
        ASSERT_TRUE(s.ok);
        EXPECT_EQ(st.ctx, sctx);
        EXPECT_EQ(s.major, GSSKRZMV1_S_COMPLETE);
        EXPECT_EQ(s.life, GSSKRZMV1_INDEFINITE);
        EXPECT_EQ(sctx->state, GSSKRZMV1_CTX_ESTABLISHED);
        if (want == 0) {
            EXPECT_EQ(s.flags, 258u);
            // the client checks the server's proof of the key
            ASSERT_GT(s.out.length, 0u);
            gsskrzmv1_buffer none = {0, nullptr};
            EXPECT_EQ(gsskrzmv1_init_sec_context(cred, &cctx, nullptr, &s.out, &none, &life, &major, &flags),
                      nullptr);
            EXPECT_EQ(cctx->state, GSSKRZMV1_CTX_ESTABLISHED);
        } else {
            EXPECT_EQ(s.flags, 0x80000100u);
            EXPECT_EQ(s.out.length, 0u);
        }
        // both sides speak with the same key now
        gsskrzmv1_buffer msg = {5, (void *)"hello"}, mic = {0, nullptr};
        ASSERT_EQ(gsskrzmv1_get_mic(cctx, 9, &msg, &mic), nullptr);
        EXPECT_EQ(gsskrzmv1_verify_mic(sctx, &msg, &mic, nullptr, 9), nullptr);
        gsskrzmv1_release_buffer(&mic);
        kp_authgen_id id;
        ASSERT_EQ(gsskrzmv1_inquire_context(sctx, &id), nullptr);
        EXPECT_STREQ(id.user, "bob");
        EXPECT_STREQ(id.host, "client.example");
        EXPECT_STREQ(id.domain, "dom");
        ASSERT_EQ(id.group_count, 1);
        EXPECT_STREQ(id.group_names[0], "staff");
        EXPECT_EQ(id.expires, GSSKRZMV1_INDEFINITE);
        free_kp_authgen_id(&id);
        EXPECT_EQ(gsskrzmv1_is_auth_mode_accepted(&st, sctx), 1);
        gsskrzmv1_release_buffer(&tok);
        gsskrzmv1_delete_sec_context(&cctx);
        gsskrzmv1_delete_sec_context(&sctx);
        gsskrzmv1_release_cred(&cred);
    }
}

TEST(GssAccept, RefusedTokensDeleteTheContextAndLeaveNoToken)
{
    hooks_off off;
    gsskrzmv1_cred body;
    auto encoded = [&](int type) {
        memset(&body, 0, sizeof body);
        body.type = type;
        if (type == GSSKRZMV1_CRED_DAEMON_ASK) {
            body.u.daemon_ask.secret = (char *)"s";
            body.u.daemon_ask.daemon.name2 = body.u.daemon_ask.daemon.name3 = (char *)"";
            body.u.daemon_ask.daemon.host = (char *)"h";
        }
        gsskrzmv1_buffer b = {0, nullptr};
        EXPECT_EQ(gsskrzmv1_encode(xdr_untyped<gsskrzmv1_cred, xdr_gsskrzmv1_cred>, &body, &b), nullptr);
        std::string out((char *)b.value, b.length);
        free(b.value);
        return out;
    };
    gsskrzmv1_credential *wrong = user_key_cred(2); // proves a key the server does not hold
    gsskrzmv1_ctx *cctx = nullptr;
    gsskrzmv1_buffer t4 = {0, nullptr};
    int life = 0;
    uint32_t major = 0, flags = 0;
    ASSERT_EQ(gsskrzmv1_init_sec_context(wrong, &cctx, nullptr, nullptr, &t4, &life, &major, &flags),
              nullptr);
    struct {
        const char *what;
        std::string token;
        int msgid;
        uint32_t major;
    } cases[] = {
        {"insecure without the hook", encoded(GSSKRZMV1_CRED_INSECURE), 89393, GSSKRZMV1_S_DEFECTIVE_TOKEN},
        {"daemon ask without the accept hook", encoded(GSSKRZMV1_CRED_DAEMON_ASK), 997, GSSKRZMV1_S_FAILURE},
        {"daemon key without the type-5 hook", encoded(GSSKRZMV1_CRED_DAEMON_KEY), 997, GSSKRZMV1_S_FAILURE},
        {"unknown type", std::string("\0\0\0\x09", 4), 0, GSSKRZMV1_S_DEFECTIVE_TOKEN},
        {"not a body", std::string("\0\0\0\x04\1", 5), 0, GSSKRZMV1_S_DEFECTIVE_TOKEN},
        {"user key whose proof does not verify", std::string((char *)t4.value, t4.length), 0,
         GSSKRZMV1_S_BAD_MIC},
    };
    set_auth_server_funcs(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, userinfo);
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        gsskrzmv1_accept_state st;
        memset(&st, 0, sizeof st);
        gsskrzmv1_ctx *sctx = nullptr;
        gsskrzmv1_buffer tok = {k.token.size(), (void *)k.token.data()};
        step s;
        s.run(&sctx, &st, tok);
        EXPECT_FALSE(s.ok);
        if (k.msgid != 0) EXPECT_EQ(s.msgid, k.msgid);
        EXPECT_EQ(s.major, k.major);
        EXPECT_EQ(sctx, nullptr);
        EXPECT_EQ(st.ctx, nullptr);
        EXPECT_EQ(s.out.length, 0u);
        EXPECT_EQ(s.life, 0);
        EXPECT_EQ(s.flags, 0u);
    }
    // an empty token
    gsskrzmv1_ctx *sctx = nullptr;
    gsskrzmv1_buffer empty = {0, nullptr};
    step s;
    s.run(&sctx, nullptr, empty);
    EXPECT_FALSE(s.ok);
    EXPECT_EQ(s.major, GSSKRZMV1_S_DEFECTIVE_TOKEN);
    gsskrzmv1_release_buffer(&t4);
    gsskrzmv1_delete_sec_context(&cctx);
    gsskrzmv1_release_cred(&wrong);
}

TEST(GssAccept, InsecurePeerIsAcceptedOnlyWithTheHookAndInquiresAsNone)
{
    hooks_off off;
    set_auth_server_funcs(nullptr, nullptr, nullptr, nullptr, nullptr, insecure_ok, nullptr);
    insecure_answer = 1;
    auto *cred = (gsskrzmv1_credential *)calloc(1, sizeof(gsskrzmv1_credential));
    cred->tag = GSSKRZMV1_CRED_TAG;
    cred->body.type = GSSKRZMV1_CRED_INSECURE;
    gsskrzmv1_ctx *cctx = nullptr, *sctx = nullptr;
    gsskrzmv1_buffer tok = {0, nullptr};
    int life = 0;
    uint32_t major = 0, flags = 0;
    ASSERT_EQ(gsskrzmv1_init_sec_context(cred, &cctx, nullptr, nullptr, &tok, &life, &major, &flags),
              nullptr);
    gsskrzmv1_accept_state st;
    memset(&st, 0, sizeof st);
    step s;
    s.run(&sctx, &st, tok);
    ASSERT_TRUE(s.ok);
    EXPECT_EQ(s.flags, GSSKRZMV1_F_ONEWAY);
    EXPECT_EQ(s.out.length, 0u);
    EXPECT_EQ(sctx->qop, gsskrzmv1_qop_row(1));
    kp_authgen_id id;
    ASSERT_EQ(gsskrzmv1_inquire_context(sctx, &id), nullptr);
    EXPECT_STREQ(id.user, "OvqUserNone");
    EXPECT_STREQ(id.host, "OvqHostNone");
    free_kp_authgen_id(&id);
    // later calls ask the hook again; without it an insecure peer is refused
    EXPECT_EQ(gsskrzmv1_is_auth_mode_accepted(&st, sctx), 1);
    insecure_answer = 0;
    EXPECT_EQ(gsskrzmv1_is_auth_mode_accepted(&st, sctx), 0);
    set_auth_server_funcs(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(gsskrzmv1_is_auth_mode_accepted(&st, sctx), 0);
    EXPECT_EQ(gsskrzmv1_is_auth_mode_accepted(&st, nullptr), 1);
    insecure_answer = 1;
    gsskrzmv1_release_buffer(&tok);
    gsskrzmv1_delete_sec_context(&cctx);
    gsskrzmv1_delete_sec_context(&sctx);
    gsskrzmv1_release_cred(&cred);
}

TEST(GssAccept, DaemonCredentialProvesItselfToATypeFiveServer)
{
    hooks_off off;
    int *pipe_switch = set_auth_server_funcs(nullptr, type5, nullptr, nullptr, daemonkey, nullptr, nullptr);
    ASSERT_NE(pipe_switch, nullptr);
    EXPECT_EQ(*pipe_switch, 0);
    gsskrzmv1_mech_data md;
    memset(&md, 0, sizeof md);
    md.host = "server.example";
    md.name_form = 2;
    md.prog = 390113;
    md.vers = 1;
    gsskrzmv1_credential *cred = nullptr;
    int life = 0;
    ASSERT_EQ(gsskrzmv1_acquire_cred(nullptr, GSSKRZMV1_ACCEPT, &cred, &life, &md), nullptr);
    EXPECT_EQ(life, GSSKRZMV1_INDEFINITE);
    ASSERT_EQ(cred->body.type, GSSKRZMV1_CRED_DAEMON_KEY);
    EXPECT_EQ(cred->body.u.daemon_key.keyid, KEYID + 1);
    EXPECT_EQ(cred->body.u.daemon_key.counter, 0u);
    EXPECT_EQ(cred->body.u.daemon_key.challenge.len, 128u);
    EXPECT_EQ(std::vector<unsigned char>(cred->key, cred->key + cred->keylen), key_of(5));

    gsskrzmv1_ctx *cctx = nullptr, *sctx = nullptr;
    gsskrzmv1_buffer tok = {0, nullptr};
    uint32_t major = 0, flags = 0;
    ASSERT_EQ(gsskrzmv1_init_sec_context(cred, &cctx, nullptr, nullptr, &tok, &life, &major, &flags),
              nullptr);
    gsskrzmv1_accept_state st;
    memset(&st, 0, sizeof st);
    step s;
    s.run(&sctx, &st, tok);
    ASSERT_TRUE(s.ok);
    EXPECT_EQ(s.flags, GSSKRZMV1_F_MUTUAL);
    gsskrzmv1_buffer none = {0, nullptr};
    ASSERT_EQ(gsskrzmv1_init_sec_context(cred, &cctx, nullptr, &s.out, &none, &life, &major, &flags),
              nullptr);
    EXPECT_EQ(cctx->state, GSSKRZMV1_CTX_ESTABLISHED);
    kp_authgen_id id;
    ASSERT_EQ(gsskrzmv1_inquire_context(sctx, &id), nullptr);
    EXPECT_STREQ(id.user, "daemon:390113:1");
    EXPECT_STREQ(id.local_user, "root");
    EXPECT_STREQ(id.host, "server.example");
    EXPECT_STREQ(id.extra_name_a, "two");
    EXPECT_EQ(id.extra_name_b, nullptr);
    free_kp_authgen_id(&id);
    gsskrzmv1_release_buffer(&tok);
    gsskrzmv1_delete_sec_context(&cctx);
    gsskrzmv1_delete_sec_context(&sctx);
    gsskrzmv1_release_cred(&cred);
    EXPECT_NE(gsskrzmv1_acquire_cred(nullptr, 3, &cred, &life, &md), nullptr);
    EXPECT_EQ(cred, nullptr);
}

TEST(GssAccept, QopTableQueries)
{
    struct {
        std::vector<uint32_t> list;
        bool ok;
        uint32_t qop;
    } cases[] = {{{1, 2}, true, 2}, {{2, 1}, true, 2}, {{1}, true, 1}, {{3}, false, 0}, {{}, false, 0}};
    for (const auto &k : cases) {
        uint32_t q = 0;
        errinfo *e = gsskrzmv1_find_supported_qop_from_list(k.list.data(), (unsigned int)k.list.size(), &q);
        EXPECT_EQ(e == nullptr, k.ok);
        if (k.ok) EXPECT_EQ(q, k.qop);
        err_free(e);
    }
    uint32_t *list = nullptr;
    unsigned int n = 0;
    ASSERT_EQ(gsskrzmv1_get_supported_qops(&list, &n), nullptr);
    ASSERT_EQ(n, 1u);
    EXPECT_EQ(list[0], 2u);
    free(list);
    EXPECT_EQ(gsskrzmv1_get_default_qop(), 2u);
    size_t len = 9;
    int a = 7, b = 7;
    ASSERT_EQ(gsskrzmv1_get_required_key_len(1, &len, &a, &b), nullptr);
    EXPECT_EQ(len, 0u);
    ASSERT_EQ(gsskrzmv1_get_required_key_len(2, &len, &a, &b), nullptr);
    EXPECT_EQ(len, 128u);
    EXPECT_EQ(a, 0);
    EXPECT_EQ(b, 0);
    errinfo *e = gsskrzmv1_get_required_key_len(4, &len, &a, &b);
    EXPECT_NE(e, nullptr);
    err_free(e);

    gsskrzmv1_ctx *ctx = nullptr;
    ASSERT_EQ(gsskrzmv1_init_sec_fakecontext(&ctx), nullptr);
    EXPECT_EQ(ctx->state, GSSKRZMV1_CTX_NEW);
    std::vector<unsigned char> k = key_of(3);
    e = gsskrzmv1_set_context_key(ctx, 7, k.data(), k.size());
    EXPECT_NE(e, nullptr);
    err_free(e);
    EXPECT_EQ(ctx->key, nullptr);
    ASSERT_EQ(gsskrzmv1_set_context_key(ctx, 2, k.data(), k.size()), nullptr);
    EXPECT_EQ(ctx->qop, gsskrzmv1_qop_row(2));
    EXPECT_EQ(std::vector<unsigned char>(ctx->key, ctx->key + ctx->keylen), k);
    // only established contexts are inquired
    kp_authgen_id id;
    e = gsskrzmv1_inquire_context(ctx, &id);
    EXPECT_NE(e, nullptr);
    err_free(e);
    gsskrzmv1_delete_sec_context(&ctx);
}
