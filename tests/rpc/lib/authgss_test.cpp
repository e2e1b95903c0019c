// The RPCSEC_GSS client against the stand-in of the host's authentication
// daemon made of this runtime's server side (RPCSEC_GSS server, gsskrzmv1
// acceptor with the hooks the stand-in installs): it answers the init of a
// type-2 credential with a session file, checks the client's proof, serves
// get_userinfo with MIC verifiers both ways, and in other runs misbehaves as
// the table says.
#include "rpc/lib/authgss.h"
#include "rpc/lib/clnt_tcp.h"
#include "rpc/lib/clntauth.h"
#include "rpc/lib/rpc_msg.h"
#include "rpc/lib/rpc_state.h"
#include "rpc/lib/xdr_untyped.h"
#include "tests/rpc/lib/opensslcli.h"
#include "tests/rpc/support/authd_standin.h"
#include "tests/support/tempdir.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

using kptest::AUTHD_KEYID;
using kptest::authd_standin;
using kptest::bytes;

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

// A data call under a: get_userinfo of the stand-in's key id. True when it succeeded.
bool userinfo_call(CLIENT *c, AUTH *a)
{
    AUTH *none = c->cl_auth;
    c->cl_auth = a;
    AUTH_GET_USERINFO_args args = {AUTHD_KEYID};
    authgsskrzm_get_userinfo_res res;
    memset(&res, 0, sizeof res);
    bool ok = clntauth_get_userinfo_1(&args, c, &res) != nullptr && res.status == 1 &&
              res.u.session.keyid == AUTHD_KEYID;
    __krzm_xdr_free(xdr_untyped<authgsskrzm_get_userinfo_res, xdr_authgsskrzm_get_userinfo_res>, &res);
    c->cl_auth = none;
    return ok;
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

} // namespace

TEST(AuthGss, StandInDaemonGivesASessionKeyAndSignedCalls)
{
    kptest::tempdir dir;
    authd_standin d(kptest::AUTHD_GOOD, dir.path());
    ASSERT_TRUE(d.ready_ok);
    CLIENT *c = client_to(d.port);
    ASSERT_NE(c, nullptr);
    struct timeval limit = {60, 0}, got = {0, 0};
    ASSERT_TRUE(CLNT_CONTROL(c, CLSET_TIMEOUT, &limit));
    gsskrzmv1_credential *cred = asking_cred();
    AUTH *old = c->cl_auth;
    AUTH *a = authgss_create(c, "localhost", 0, cred, 0);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(c->cl_auth, old); // the caller installs the handle
    EXPECT_EQ(d.proofs_checked, 1);
    // the time-out set before is back
    ASSERT_TRUE(CLNT_CONTROL(c, CLGET_TIMEOUT, &got));
    EXPECT_EQ(got.tv_sec, 60);
    int type = 0;
    ASSERT_TRUE(AUTH_CONTROL(a, AUTH_CTL_GET_TYPE, &type));
    EXPECT_EQ(type, AUTH_TYPE_GSS);
    gsskrzmv1_ctx *ctx = nullptr;
    ASSERT_TRUE(AUTH_CONTROL(a, AUTH_CTL_GSS_3, &ctx));
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ctx->keyid, AUTHD_KEYID);
    EXPECT_EQ(bytes(ctx->key, ctx->key + ctx->keylen), kptest::authd_key(1));
    EXPECT_FALSE(AUTH_EXPIRED(a, 0));

    // signed calls: the server checks each call's MIC, the client each reply's
    EXPECT_TRUE(userinfo_call(c, a));
    EXPECT_TRUE(userinfo_call(c, a));
    EXPECT_EQ(d.data_calls, 2);
    EXPECT_EQ(d.encrypted_calls, 0);
    {
        std::lock_guard<std::mutex> g(d.seen_lock);
        EXPECT_EQ(d.seen_user, "alice");
        EXPECT_EQ(d.seen_mech, "GSS Tavrin");
        EXPECT_FALSE(d.seen_host.empty());
    }
    AUTH_DESTROY(a);
    clnt_destroy_with_auth(&c);
    gsskrzmv1_release_cred(&cred);
}

TEST(AuthGss, StandInDaemonMisbehaviourFailsTheCreation)
{
    struct {
        kptest::authd_script s;
        int why;
    } cases[] = {
        {kptest::AUTHD_PIPE_TOKEN, RPCSEC_GSS_CTXPROBLEM},
        {kptest::AUTHD_ERROR_TOKEN, RPCSEC_GSS_CTXPROBLEM},
        {kptest::AUTHD_SYMLINK_FILE, RPCSEC_GSS_CTXPROBLEM},
        {kptest::AUTHD_GROUP_WRITABLE, RPCSEC_GSS_CTXPROBLEM},
        {kptest::AUTHD_PROOF_FAILS, RPCSEC_GSS_CREDPROBLEM},
        {kptest::AUTHD_MAJOR_2, AUTH_FAILED},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE((int)k.s);
        kptest::tempdir dir;
        authd_standin d(k.s, dir.path());
        ASSERT_TRUE(d.ready_ok);
        CLIENT *c = client_to(d.port);
        ASSERT_NE(c, nullptr);
        struct timeval limit = {60, 0}, got = {0, 0};
        CLNT_CONTROL(c, CLSET_TIMEOUT, &limit);
        gsskrzmv1_credential *cred = asking_cred();
        AUTH *old = c->cl_auth;
        EXPECT_EQ(authgss_create(c, "localhost", 0, cred, 0), nullptr);
        struct rpc_createerr *ce = &get_rpc_t_varp()->createerr;
        EXPECT_EQ(ce->cf_stat, RPC_AUTHERROR);
        EXPECT_EQ(ce->cf_error.re_why, k.why);
        EXPECT_EQ(c->cl_auth, old);
        ASSERT_TRUE(CLNT_CONTROL(c, CLGET_TIMEOUT, &got));
        EXPECT_EQ(got.tv_sec, 60);
        EXPECT_EQ(d.proofs_checked, 0);
        clnt_destroy_with_auth(&c);
        gsskrzmv1_release_cred(&cred);
    }
}

TEST(AuthGss, InsecureModeIsServedOnlyWhereTheServerAcceptsIt)
{
    for (bool accepted : {true, false}) {
        SCOPED_TRACE(accepted);
        kptest::tempdir dir;
        authd_standin d(accepted ? kptest::AUTHD_INSECURE : kptest::AUTHD_GOOD, dir.path());
        ASSERT_TRUE(d.ready_ok);
        CLIENT *c = client_to(d.port);
        ASSERT_NE(c, nullptr);
        auto *cred = (gsskrzmv1_credential *)calloc(1, sizeof(gsskrzmv1_credential));
        cred->tag = GSSKRZMV1_CRED_TAG;
        cred->body.type = GSSKRZMV1_CRED_INSECURE;
        // one init, sent one-way: the client does not wait for an answer
        AUTH *a = authgss_create(c, "localhost", 0, cred, 0);
        ASSERT_NE(a, nullptr);
        gsskrzmv1_ctx *ctx = nullptr;
        ASSERT_TRUE(AUTH_CONTROL(a, AUTH_CTL_GSS_3, &ctx));
        ASSERT_NE(ctx, nullptr);
        EXPECT_EQ(ctx->qop, gsskrzmv1_qop_row(1));
        // a refused insecure peer has no record on the server, so its calls fail
        EXPECT_EQ(userinfo_call(c, a), accepted);
        EXPECT_GE(d.insecure_asked, 1);
        EXPECT_EQ(d.data_calls, accepted ? 1 : 0);
        if (accepted) {
            std::lock_guard<std::mutex> g(d.seen_lock);
            EXPECT_EQ(d.seen_user, "OvqUserNone");
        }
        AUTH_DESTROY(a);
        clnt_destroy_with_auth(&c);
        gsskrzmv1_release_cred(&cred);
    }
}

TEST(AuthGss, EncryptedConnectionWrapsEveryFragmentAfterTheExchange)
{
    kptest::tempdir dir;
    authd_standin d(kptest::AUTHD_GOOD, dir.path());
    ASSERT_TRUE(d.ready_ok);
    CLIENT *c = client_to(d.port);
    ASSERT_NE(c, nullptr);
    gsskrzmv1_credential *cred = asking_cred();
    AUTH *a = authgss_create(c, "localhost", 0, cred, 1);
    ASSERT_NE(a, nullptr);
    int enc = 0;
    ASSERT_TRUE(CLNT_CONTROL(c, CLGET_ENCRYPT, &enc));
    EXPECT_EQ(enc, 1);
    // encrypted calls carry empty verifiers both ways; the server's stream is encrypted
    EXPECT_TRUE(userinfo_call(c, a));
    EXPECT_EQ(d.encrypted_calls, 1);
    AUTH_DESTROY(a);
    clnt_destroy_with_auth(&c);
    gsskrzmv1_release_cred(&cred);
}

TEST(AuthGss, MutualProofApplicationTokenAndEncryptionAgainstTheStandIn)
{
    kptest::tempdir dir;
    authd_standin d(kptest::AUTHD_GOOD, dir.path());
    ASSERT_TRUE(d.ready_ok);
    gsskrzmv1_set_ssnkey_source(standin_session);
    static char tokdata[] = "app-token-bytes";
    application_token tok;
    memset(&tok, 0, sizeof tok);
    tok.type = APPLICATION_TOKEN_BYTES;
    tok.u.bytes.data.len = sizeof tokdata - 1;
    tok.u.bytes.data.val = tokdata;
    tok.u.bytes.flag = 1;
    gsskrzmv1_mech_data md;
    memset(&md, 0, sizeof md);
    md.host = "localhost";
    md.name_form = 1;
    md.apptoken = &tok;
    gsskrzmv1_credential *cred = nullptr;
    errinfo *e = gsskrzmv1_acquire_cred(nullptr, GSSKRZMV1_INITIATE, &cred, nullptr, &md);
    gsskrzmv1_set_ssnkey_source(nullptr);
    ASSERT_EQ(e, nullptr);
    ASSERT_EQ(cred->body.type, GSSKRZMV1_CRED_USER_KEY);
    CLIENT *c = client_to(d.port);
    ASSERT_NE(c, nullptr);
    AUTH *a = authgss_create(c, "localhost", 0, cred, 1);
    ASSERT_NE(a, nullptr);
    // the server resolved the key id and proved its key back
    EXPECT_EQ(d.userinfo_asked, 1);
    gsskrzmv1_ctx *ctx = nullptr;
    ASSERT_TRUE(AUTH_CONTROL(a, AUTH_CTL_GSS_3, &ctx));
    ASSERT_NE(ctx, nullptr);
    EXPECT_TRUE(ctx->mutual);
    EXPECT_EQ(ctx->state, GSSKRZMV1_CTX_ESTABLISHED);
    EXPECT_TRUE(userinfo_call(c, a));
    EXPECT_EQ(d.encrypted_calls, 1);
    gsskrzmv1_buffer want = {0, nullptr};
    ASSERT_EQ(gsskrzmv1_get_apptoken(cred, &want), nullptr);
    {
        std::lock_guard<std::mutex> g(d.seen_lock);
        EXPECT_EQ(d.seen_user, "alice");
        EXPECT_EQ(d.seen_apptoken,
                  bytes((unsigned char *)want.value, (unsigned char *)want.value + want.length));
    }
    gsskrzmv1_release_buffer(&want);
    AUTH_DESTROY(a);
    clnt_destroy_with_auth(&c);
    gsskrzmv1_release_cred(&cred);
}
