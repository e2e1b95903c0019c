// The authentication client against a stand-in of the authentication service
// on 127.0.0.1: credentials decoded and checked (good, wrong and zero
// checksums, the checksum as cksum computes it), redirections to a second
// stand-in and their bounds, retries and fall-backs from the caller's handle,
// credential lists for handles, re-authentication, and the settings.
#include "bxr/lib/rap/authgen_cred.h"
#include "bxr/lib/rap/bxr_auth.h"
#include "bxr/lib/rap/rap_state.h"
#include "liblocal/debug.h"
#include "rpc/lib/clnt.h"
#include "rpc/lib/gsskrzmv1.h"
#include "rpc/lib/rpc_state.h"
#include "tests/bxr/lib/support/authsvc.h"
#include "tests/support/fdcapture.h"
#include "tests/support/freshprocess.h"
#include "tests/support/loopback_names.h"
#include "tests/support/tempdir.h"

#include <fstream>
#include <gtest/gtest.h>
#include <stdio.h>
#include <string>

using kptest::auth_standin;
using kptest::auth_step;

namespace
{

// No local key daemon here: the GSS step fails at once, without a port-mapper look-up.
errinfo *no_session_key(gsskrzmv1_credential *, const gsskrzmv1_cred *)
{
    return err_setstr(ERR_TYPE_GSS, 12003, "no key daemon in the test");
}

struct BxrAuth : ::testing::Test {
    void SetUp() override
    {
        kptest::name_v6_loopback();
        if (getenv("KPT_DEBUG")) Debug = atoi(getenv("KPT_DEBUG"));
        gsskrzmv1_set_ssnkey_source(no_session_key);
        krzm_auth_set_retry_wait(10);
        krzm_authinit(nullptr, "bxrstat", 7, nullptr);
    }
    void TearDown() override
    {
        set_krzm_auth_uname_override(nullptr);
        rpc_lib_t_clean_afteruse();
    }
};

std::string run(const std::string &cmd)
{
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    char buf[256];
    while (p && fgets(buf, sizeof buf, p))
        out += buf;
    if (p) pclose(p);
    return out;
}

TEST(BxrAuthCoding, ChecksumIsCksumOfTheCredentialWithItsFieldZeroAndCodingIsSymmetric)
{
    kptest::tempdir dir;
    std::string c = auth_standin::make_cred("authhost", kptest::CRED_ZERO_SUM);
    std::ofstream(dir.file("cred"), std::ios::binary) << c;
    unsigned long expect = std::stoul(run("cksum " + dir.file("cred")));
    krzm_ocred_checksum_set(&c[0], (unsigned int)c.size());
    unsigned long got = (unsigned char)c[12] << 24 | (unsigned char)c[13] << 16 | (unsigned char)c[14] << 8 |
                        (unsigned char)c[15];
    EXPECT_EQ(got, expect);
    EXPECT_EQ(krzm_ocred_checksum_check(c.data(), (unsigned int)c.size()), 0);
    std::string damaged = c;
    damaged[20] ^= 0x40;
    EXPECT_EQ(krzm_ocred_checksum_check(damaged.data(), (unsigned int)damaged.size()), -1);
    EXPECT_EQ(krzm_ocred_checksum_check(c.data(), 15), -1); // too short to hold the field
    std::string coded = c;
    unsigned char key[KRZM_KEY_LEN];
    for (int i = 0; i < KRZM_KEY_LEN; i++)
        key[i] = (unsigned char)(i * 7 + 1);
    krzm_encode_ocred(&coded[0], (unsigned int)coded.size(), key);
    EXPECT_NE(coded, c);
    EXPECT_EQ((unsigned char)(coded[33] ^ c[33]), key[1]); // byte i with key byte i mod 32
    krzm_decode_ocred(&coded[0], (unsigned int)coded.size(), key);
    EXPECT_EQ(coded, c);
}

TEST_F(BxrAuth, CredentialsByChecksumKind)
{
    auth_standin svc;
    ASSERT_NE(svc.port(), 0);
    svc.route();
    struct {
        kptest::cred_form form;
        int status;
        bool ok;
    } cases[] = {{kptest::CRED_GOOD, 0, true},
                 {kptest::CRED_ZERO_SUM, 0, true},
                 {kptest::CRED_GOOD, 1, true}, // success with a warning
                 {kptest::CRED_WRONG_SUM, 0, false}};
    for (auto &c : cases) {
        auth_step s;
        s.form = c.form;
        s.status = c.status;
        s.code = c.status ? 32001 : 0;
        svc.script(KRZM_AUTH, {s});
        char *cred = nullptr;
        unsigned int len = 99;
        krzmsvc_parms *sp = nullptr;
        kptest::tempdir dir;
        kptest::fdcapture err(2, dir.file("stderr"));
        errinfo *e = krzm_auth(nullptr, nullptr, "bxrstat", nullptr, -1, nullptr, nullptr, &cred, &len, &sp);
        std::string said = err.finish();
        // An unchecked credential is accepted but always reported, not only in debug output.
        EXPECT_EQ(said.find("not checksummed") != std::string::npos, c.form == kptest::CRED_ZERO_SUM) << said;
        if (c.ok) {
            ASSERT_EQ(e, nullptr) << e->text;
            std::string expect = auth_standin::make_cred("authhost", c.form);
            ASSERT_EQ(std::string(cred, len), expect);
            ASSERT_NE(sp, nullptr);
            EXPECT_STREQ(sp->ksp_host, "svchost");
            EXPECT_EQ(sp->ksp_prog, 390103u);
        } else {
            ASSERT_NE(e, nullptr);
            EXPECT_EQ(e->code, KRZM_CORRUPT_CODE);
            EXPECT_EQ(cred, nullptr);
            EXPECT_EQ(len, 0u);
            EXPECT_EQ(sp, nullptr);
        }
        free(cred);
        free_krzmsvc_parms(sp);
    }
    auto seen = svc.seen();
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].service, "bxrstat");
    EXPECT_EQ(seen[0].auth_server, ""); // this host
    EXPECT_FALSE(seen[0].user.empty());
}

TEST_F(BxrAuth, RedirectionToASecondServiceRestartsTheCount)
{
    auth_standin first, second(KRZM_AUTH_PROG, 2);
    first.route();
    second.route();
    auth_step moved;
    moved.status = 3;
    moved.moved_host = "localhost";
    moved.moved_prog = KRZM_AUTH_PROG;
    moved.moved_vers = 2;
    auth_step busy;
    busy.status = 2;
    busy.code = 23050; // transient: retried on new handles
    first.script(KRZM_AUTH, {busy, busy, busy, moved});
    second.script(KRZM_AUTH, {busy, busy, busy, busy});
    char *cred = nullptr;
    unsigned int len = 0;
    errinfo *e = krzm_auth(nullptr, nullptr, "bxrstat", nullptr, -1, nullptr, nullptr, &cred, &len, nullptr);
    ASSERT_EQ(e, nullptr) << e->text;
    EXPECT_GT(len, 0u);
    free(cred);
    // Four attempts before the redirection (no handle given), five after it.
    EXPECT_EQ(first.seen().size(), 4u);
    EXPECT_EQ(second.seen().size(), 5u);

    // Without a success the attempts end with the last error: four without a handle.
    first.script(KRZM_AUTH, {busy, busy, busy, busy, busy, busy});
    e = krzm_auth(nullptr, nullptr, "bxrstat", nullptr, -1, nullptr, nullptr, &cred, &len, nullptr);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->code, 23050);
    EXPECT_EQ(first.seen().size(), 8u);
    EXPECT_EQ(cred, nullptr);
}

TEST_F(BxrAuth, RedirectionLoopsAndForeignHostsAreRefused)
{
    auth_standin svc;
    svc.route();
    auth_step loop;
    loop.status = 3;
    loop.moved_host = "";
    loop.moved_prog = KRZM_AUTH_PROG;
    loop.moved_vers = KRZM_AUTH_VERS;
    svc.script(KRZM_AUTH, std::vector<auth_step>(10, loop));
    char *cred = nullptr;
    unsigned int len = 0;
    errinfo *e = krzm_auth(nullptr, nullptr, "bxrstat", nullptr, -1, nullptr, nullptr, &cred, &len, nullptr);
    ASSERT_NE(e, nullptr);
    EXPECT_NE(std::string(e->text).find("redirections"), std::string::npos) << e->text;
    EXPECT_EQ(svc.seen().size(), (size_t)KRZM_AUTH_MAX_REDIRECTS + 1);

    auth_step away = loop;
    away.moved_host = "elsewhere.example";
    svc.script(KRZM_AUTH, {away});
    e = krzm_auth(nullptr, nullptr, "bxrstat", nullptr, -1, nullptr, nullptr, &cred, &len, nullptr);
    ASSERT_NE(e, nullptr);
    EXPECT_NE(std::string(e->text).find("refused"), std::string::npos) << e->text;
    EXPECT_EQ(cred, nullptr);
}

TEST_F(BxrAuth, CallersHandleFallsBackToAHandleOfItsOwnAndStaysOpen)
{
    auth_standin svc;
    svc.route();
    CLIENT *mine = __krzm_clnt_create(nullptr, KRZM_AUTH_PROG, KRZM_AUTH_VERS, "tcp");
    ASSERT_NE(mine, nullptr);
    auth_step unsupported;
    unsupported.status = 2;
    unsupported.code = 35001; // RAP error 1: the exchange goes on on its own handle
    auth_step fatal;
    fatal.status = 2;
    fatal.code = 35009;
    svc.script(KRZM_AUTH, {unsupported});
    char *cred = nullptr;
    unsigned int len = 0;
    errinfo *e = krzm_auth(nullptr, mine, "bxrstat", nullptr, -1, nullptr, nullptr, &cred, &len, nullptr);
    ASSERT_EQ(e, nullptr) << e->text;
    free(cred);
    EXPECT_EQ(svc.seen().size(), 2u);
    // Any other error on the caller's handle is returned at once; the handle still works.
    svc.script(KRZM_AUTH, {fatal});
    e = krzm_auth(nullptr, mine, "bxrstat", nullptr, -1, nullptr, nullptr, &cred, &len, nullptr);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->code, 35009);
    EXPECT_EQ(svc.seen().size(), 3u);
    bool_t yes = 0;
    EXPECT_NE(clntshould_encrypt_3(mine, &yes), nullptr);
    clnt_destroy_with_auth(&mine);
}

TEST_F(BxrAuth, ACallersHandleWithoutTheProcedureLeadsToTheAuthenticationService)
{
    auth_standin service, other(KRZM_AUTH_PROG, 3);
    service.route();
    other.route();
    other.no_auth = true;
    CLIENT *mine = __krzm_clnt_create(nullptr, KRZM_AUTH_PROG, 3, "tcp");
    ASSERT_NE(mine, nullptr);
    char *cred = nullptr;
    unsigned int len = 0;
    errinfo *e = krzm_auth(nullptr, mine, "bxrstat", nullptr, -1, nullptr, nullptr, &cred, &len, nullptr);
    ASSERT_EQ(e, nullptr) << e->text;
    free(cred);
    EXPECT_EQ(other.seen().size(), 1u);   // RPC error 10 on the caller's handle
    EXPECT_EQ(service.seen().size(), 1u); // then program 390113 version 1 on a handle of its own
    // The program and version of the service come from the extra attributes when given.
    attrlist attrs = attrlist_build("auth version number", "3", nullptr, nullptr);
    other.no_auth = false;
    e = krzm_auth(nullptr, nullptr, "bxrstat", attrs, -1, nullptr, nullptr, &cred, &len, nullptr);
    ASSERT_EQ(e, nullptr) << e->text;
    free(cred);
    attrlist_free(attrs);
    EXPECT_EQ(other.seen().size(), 2u);
    EXPECT_EQ(service.seen().size(), 1u);
    bool_t yes = 0;
    EXPECT_NE(clntshould_encrypt_3(mine, &yes), nullptr); // the caller's handle stays open
    clnt_destroy_with_auth(&mine);
}

TEST_F(BxrAuth, CredentialListsForHandlesAndTheUserOverride)
{
    auth_standin svc;
    svc.route();
    set_krzm_auth_uname_override("operator7");
    kp_authgen_cred *list = nullptr;
    krzmsvc_parms *sp = nullptr;
    errinfo *e =
        acquire_kp_authgen_cred_lsp_host_override(nullptr, nullptr, nullptr, nullptr, -1, nullptr, nullptr,
                                                  KRZM_FLAVOUR_KRZM, &list, &sp, "overridehost");
    ASSERT_EQ(e, nullptr) << e->text;
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->type, KP_AUTHGEN_CRED_KRZM);
    EXPECT_EQ(std::string(list->bytes, list->length), auth_standin::make_cred("authhost", kptest::CRED_GOOD));
    EXPECT_EQ(list->next, nullptr);
    ASSERT_NE(sp, nullptr);
    EXPECT_STREQ(sp->ksp_host, "overridehost");
    auto seen = svc.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].imp_user, "operator7"); // the caller's identity impersonating the override user
    EXPECT_NE(seen[0].user, "operator7");
    free_kp_authgen_cred_list(list);
    free_krzmsvc_parms(sp);

    // A refused credential leaves every output empty.
    auth_step bad;
    bad.form = kptest::CRED_WRONG_SUM;
    svc.script(KRZM_AUTH, {bad});
    e = acquire_kp_authgen_cred(nullptr, nullptr, nullptr, nullptr, -1, nullptr, nullptr, KRZM_FLAVOUR_KRZM,
                                &list, &sp);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(sp, nullptr);
}

TEST_F(BxrAuth, ReauthenticationRenewsOrAuthenticatesAfresh)
{
    auth_standin svc;
    svc.route();
    char *bytes = nullptr;
    unsigned int len = 0;
    ASSERT_EQ(krzm_reauth(nullptr, nullptr, &bytes, &len), 1); // no credential: a full authentication
    ASSERT_GT(len, 0u);
    EXPECT_EQ(svc.seen().back().proc, (uint32_t)KRZM_AUTH);
    std::string first(bytes, len);
    svc.issuer = "renewed";
    ASSERT_EQ(krzm_reauth(nullptr, nullptr, &bytes, &len), 1);
    EXPECT_EQ(std::string(bytes, len), auth_standin::make_cred("renewed", kptest::CRED_GOOD));
    EXPECT_EQ(svc.seen().back().proc, (uint32_t)KRZM_REAUTH);
    EXPECT_EQ(svc.seen().back().cred, first); // the current credential went as it was held
    auth_step bad;
    bad.form = kptest::CRED_WRONG_SUM;
    svc.script(KRZM_REAUTH, {bad});
    EXPECT_EQ(krzm_reauth(nullptr, nullptr, &bytes, &len), 0);
    EXPECT_EQ(bytes, nullptr);
    EXPECT_EQ(len, 0u);
    // A credential that names no issuer: nothing is sent.
    size_t before = svc.seen().size();
    bytes = static_cast<char *>(calloc(1, 8));
    len = 8;
    EXPECT_EQ(krzm_reauth(nullptr, nullptr, &bytes, &len), 0);
    EXPECT_EQ(svc.seen().size(), before);
    free(bytes);
}

TEST_F(BxrAuth, AnUnreachableServiceIsAnErrorWithItsCause)
{
    // Nothing serves the authentication program on this host.
    char *cred = nullptr;
    unsigned int len = 0;
    krzmsvc_parms *svc = nullptr;
    errinfo *e = krzm_auth("localhost", nullptr, nullptr, nullptr, 7, nullptr, nullptr, &cred, &len, &svc);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->stx.msgnum, 165598);
    EXPECT_NE(e->code, 0) << "a code of 0 reads as no error";
    EXPECT_EQ(cred, nullptr);
    err_free(e);
}

// A host program's answers for this host, in place of the RPC.
int host_auth(const char *, krzmauth_parms *, krzmauth_reply *reply)
{
    reply->status = 0;
    reply->cred = static_cast<krzmauth_ocred *>(calloc(1, sizeof(krzmauth_ocred)));
    reply->cred->val = strdup("plain-from-host");
    reply->cred->len = 15;
    return 1;
}

int host_reauth(const krzmauth_ocred *, krzmauth_reply *reply)
{
    return host_auth(nullptr, nullptr, reply);
}

TEST_F(BxrAuth, LocalHooksAnswerForThisHostWithoutDecoding)
{
    auth_standin svc;
    svc.route();
    set_krzm_local_auth_hook(host_auth);
    set_krzm_local_reauth_hook(host_reauth);
    char *cred = nullptr;
    unsigned int len = 0;
    errinfo *e = krzm_auth(nullptr, nullptr, "bxrstat", nullptr, -1, nullptr, nullptr, &cred, &len, nullptr);
    ASSERT_EQ(e, nullptr) << e->text;
    EXPECT_EQ(std::string(cred, len), "plain-from-host");
    free(cred);
    // Re-authentication of a credential issued by a server.
    std::string held = auth_standin::make_cred("authhost", kptest::CRED_GOOD);
    cred = static_cast<char *>(malloc(held.size()));
    memcpy(cred, held.data(), held.size());
    len = (unsigned int)held.size();
    EXPECT_EQ(krzm_reauth(nullptr, nullptr, &cred, &len), 1);
    EXPECT_EQ(std::string(cred, len), "plain-from-host");
    free(cred);
    EXPECT_TRUE(svc.seen().empty());
    set_krzm_local_auth_hook(nullptr);
    set_krzm_local_reauth_hook(nullptr);
}

TEST_F(BxrAuth, SettingsAndMissingApplicationId)
{
    // The process default server is fixed by the first override of the process.
    if (!kptest::in_fresh_process()) return;
    unsigned char key[40];
    memset(key, 0xee, sizeof key);
    char *server = nullptr, *service = nullptr;
    int appid = 0;
    krzm_auth_get_service_info(&server, &service, &appid, key, sizeof key);
    EXPECT_EQ(appid, 7);
    EXPECT_STREQ(service, "bxrstat");
    EXPECT_EQ(key[32], 0xee); // 32 bytes at most
    EXPECT_NE(key[0] | key[1] | key[2], 0xee);
    free(server);
    free(service);
    krzm_authoverride("serverA", "svcA", nullptr, nullptr);
    EXPECT_STREQ(get_for_server(), "serverA");
    krzm_authinit("serverB", nullptr, -1, nullptr);
    EXPECT_STREQ(get_for_server(), "serverB");
    krzm_auth_get_service_info(&server, nullptr, nullptr, nullptr, 0);
    EXPECT_STREQ(server, "serverA"); // the process default is set once
    free(server);
    krzmauth_parms rec;
    ASSERT_EQ(build_krzmauth_parms(7, &rec), nullptr);
    EXPECT_NE(rec.user, nullptr);
    EXPECT_EQ(rec.appid, 7u);
    free_krzmauth_parms(&rec);
    set_serialized_token("tok-123");
    ASSERT_EQ(build_krzmauth_parms(7, &rec), nullptr);
    EXPECT_STREQ(attrlist_getvalue(rec.attrs, "auth security token"), "tok-123");
    free_krzmauth_parms(&rec);
    set_serialized_token(nullptr);
}

} // namespace

namespace
{

// SHA-1 by the openssl tool of a file holding bytes.
std::string openssl_sha1(const kptest::tempdir &dir, const std::string &name, const std::string &bytes)
{
    std::ofstream(dir.file(name), std::ios::binary) << bytes;
    std::string out = run("openssl dgst -sha1 -binary " + dir.file(name) + " | od -An -tx1 | tr -d ' \\n'");
    return out;
}

TEST_F(BxrAuth, PasswordDigestMatchesOpensslAndRetriesTransientNonceErrors)
{
    kptest::tempdir dir;
    auth_standin svc;
    svc.route();
    CLIENT *c = __krzm_clnt_create(nullptr, KRZM_AUTH_PROG, KRZM_AUTH_VERS, "tcp");
    ASSERT_NE(c, nullptr);
    for (const char *pw : {"s3cret pass", "", static_cast<const char *>(nullptr)}) {
        char text[KRZM_DIGEST_SIZE];
        auth_step busy;
        busy.status = 2;
        busy.code = 23011;
        auth_step warned;
        warned.status = 1;
        warned.code = 32001;
        svc.script(KRZM_GETNONCE, {busy, warned});
        ASSERT_EQ(krzm_password_digest(c, pw, text), nullptr);
        std::string inner = openssl_sha1(dir, "pw", pw ? pw : "");
        std::string bin;
        for (size_t i = 0; i < inner.size(); i += 2)
            bin += (char)std::stoi(inner.substr(i, 2), nullptr, 16);
        std::string hex = openssl_sha1(dir, "outer", std::string(svc.nonce, 8) + bin);
        std::string expect;
        for (int g = 0; g < 5; g++)
            expect += (g ? " " : "") + hex.substr(g * 8, 8);
        EXPECT_EQ(std::string(text), expect) << (pw ? pw : "(none)");
        EXPECT_EQ(strlen(text), 44u);
    }
    auth_step refused;
    refused.status = 2;
    refused.code = 35009;
    svc.script(KRZM_GETNONCE, {refused});
    char text[KRZM_DIGEST_SIZE];
    errinfo *e = krzm_password_digest(c, "x", text);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->code, 35009);
    clnt_destroy_with_auth(&c);
}

TEST_F(BxrAuth, ParametersComeBackAsTheServerSeesThem)
{
    auth_standin svc;
    svc.route();
    krzmauth_parms *imp = static_cast<krzmauth_parms *>(calloc(1, sizeof(krzmauth_parms)));
    imp->user = strdup("someone");
    krzmauth_parms out;
    errinfo *e = krzm_parms(nullptr, nullptr, "bxrstat", nullptr, -1, imp, &out);
    ASSERT_EQ(e, nullptr) << e->text;
    EXPECT_STREQ(attrlist_getvalue(out.attrs, "privileges"), "monitor");
    EXPECT_NE(out.user, nullptr);
    ASSERT_EQ(svc.seen().size(), 1u);
    EXPECT_EQ(svc.seen()[0].imp_user, "someone");
    free_krzmauth_parms(&out);
    auth_step fails;
    fails.status = 2;
    fails.code = 35009;
    svc.script(KRZM_PARMS, {fails});
    imp = static_cast<krzmauth_parms *>(calloc(1, sizeof(krzmauth_parms)));
    e = krzm_parms(nullptr, nullptr, "bxrstat", nullptr, -1, imp, &out); // imp freed on failure too
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(out.user, nullptr);
}

TEST_F(BxrAuth, AuthenticatedHandlesAndTheirCreationRetries)
{
    auth_standin svc;
    svc.route();
    kp_authgen_cred *list = nullptr;
    krzmsvc_parms *sp = nullptr;
    ASSERT_EQ(acquire_kp_authgen_cred(nullptr, nullptr, nullptr, nullptr, -1, nullptr, nullptr,
                                      KRZM_FLAVOURS_ALL, &list, &sp),
              nullptr);
    krzm_target t = {"localhost", KRZM_AUTH_PROG, KRZM_AUTH_VERS, "tcp", nullptr};
    CLIENT *c = nullptr;
    ASSERT_EQ(clnt_authkrzm_create(&t, list, 0, 0, 0, &c, nullptr), nullptr);
    ASSERT_NE(c, nullptr);
    bool_t yes = 0;
    EXPECT_NE(clntshould_encrypt_3(c, &yes), nullptr); // the handle reaches the service
    clnt_destroy_with_auth(&c);
    // Nothing serves this version: one try with retries 0, one with a host that is no valid name.
    krzm_target none = {"localhost", KRZM_AUTH_PROG, 9, "tcp", nullptr};
    errinfo *e = clnt_authkrzm_create(&none, list, 0, 0, 0, &c, nullptr);
    ASSERT_NE(e, nullptr);
    EXPECT_NE(std::string(e->text).find("Failed to connect to host 'localhost'"), std::string::npos)
        << e->text;
    EXPECT_EQ(c, nullptr);
    krzm_target bad = {"no such host!", KRZM_AUTH_PROG, 9, "tcp", nullptr};
    e = clnt_authkrzm_create(&bad, list, 0, 0, 5, &c, nullptr);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(c, nullptr);
    free_kp_authgen_cred_list(list);
    free_krzmsvc_parms(sp);
}

} // namespace
