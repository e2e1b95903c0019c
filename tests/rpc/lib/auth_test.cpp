// The client flavours: AUTH_NONE's shared handle and bytes, AUTH_UNIX
// credentials read back field by field (also for a process in more than 64
// groups), the server's shorthand taken over and given up, the default
// choice under every method mask with its step-down warnings, the step-down
// after a rejected credential, the method table with a failing look-up, and
// the copies of authenticated data.
#include "liblocal/kp_dbgintr.h"
#include "liblocal/kp_inet.h"
#include "liblocal/kpinit.h"
#include "rpc/lib/auth.h"
#include "rpc/lib/authgen.h"
#include "rpc/lib/authkrzm.h"
#include "rpc/lib/rpc_msg.h"
#include "rpc/lib/rpc_state.h"
#include "rpc/lib/svc_authgss.h"
#include "rpc/lib/xdr_untyped.h"
#include "tests/rpc/lib/fakeclnt.h"
#include "tests/support/freshprocess.h"
#include "tests/support/loopback_names.h"

#include <errno.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{

// The library's local-host check needs a name for ::1, which not every test machine's hosts file has.
struct loopback_env : testing::Environment {
    void SetUp() override { kptest::name_v6_loopback(); }
};
const testing::Environment *const loopback = testing::AddGlobalTestEnvironment(new loopback_env);

using kptest::fakeclnt;

// What an AUTH writes behind a call header, read back.
struct marshalled {
    struct opaque_auth cred = {0, nullptr, 0};
    struct opaque_auth verf = {0, nullptr, 0};
    unsigned int bytes = 0;
    bool ok = false;
    ~marshalled()
    {
        __krzm_xdr_free(xdr_untyped<opaque_auth, __krzm_xdr_opaque_auth>, &cred);
        __krzm_xdr_free(xdr_untyped<opaque_auth, __krzm_xdr_opaque_auth>, &verf);
    }
};

void marshal(AUTH *auth, marshalled &m)
{
    std::vector<char> buf(AUTHUNIX_MARSHAL_BUFSIZE + 64);
    XDR x;
    __krzm_xdrmem_create(&x, buf.data(), (unsigned int)buf.size(), XDR_ENCODE);
    m.ok = AUTH_MARSHALL(auth, &x, nullptr, 0, 0, 0);
    m.bytes = xdr_getpos(&x);
    xdr_destroy(&x);
    if (!m.ok) return;
    __krzm_xdrmem_create(&x, buf.data(), m.bytes, XDR_DECODE);
    m.ok = __krzm_xdr_opaque_auth(&x, &m.cred) && __krzm_xdr_opaque_auth(&x, &m.verf) &&
           xdr_getpos(&x) == m.bytes;
    xdr_destroy(&x);
}

// The authunix_parms of a credential body.
struct parms {
    struct authunix_parms p;
    bool ok;
    explicit parms(const struct opaque_auth &cred)
    {
        memset(&p, 0, sizeof p);
        XDR x;
        __krzm_xdrmem_create(&x, cred.oa_base, cred.oa_length, XDR_DECODE);
        ok = __krzm_xdr_authunix_parms(&x, &p) && xdr_getpos(&x) == cred.oa_length;
        xdr_destroy(&x);
    }
    ~parms() { __krzm_xdr_free(xdr_untyped<authunix_parms, __krzm_xdr_authunix_parms>, &p); }
};

int auth_type(AUTH *auth)
{
    int type = -1;
    EXPECT_TRUE(AUTH_CONTROL(auth, AUTH_CTL_GET_TYPE, &type));
    return type;
}

TEST(AuthNone, OneSharedHandleWithNullCredentialAndVerifier)
{
    AUTH *a = __krzm_authnone_create();
    EXPECT_EQ(__krzm_authnone_create(), a);
    marshalled m;
    marshal(a, m);
    ASSERT_TRUE(m.ok);
    EXPECT_EQ(m.bytes, 16u);
    EXPECT_EQ(m.cred.oa_flavor, AUTH_NONE);
    EXPECT_EQ(m.cred.oa_length, 0u);
    EXPECT_EQ(m.verf.oa_flavor, AUTH_NONE);
    EXPECT_TRUE(AUTH_VALIDATE(a, &m.verf));
    EXPECT_FALSE(AUTH_REFRESH(a));
    EXPECT_FALSE(AUTH_EXPIRED(a, 0));
    EXPECT_EQ(auth_type(a), AUTH_TYPE_NONE);
    EXPECT_FALSE(AUTH_CONTROL(a, AUTH_CTL_GSS_0, nullptr));
    AUTH_DESTROY(a); // does nothing: the handle stays usable
    marshal(a, m);
    EXPECT_TRUE(m.ok);
}

TEST(AuthUnix, CredentialCarriesEveryFieldAndANullVerifier)
{
    std::vector<unsigned int> gids;
    for (unsigned int i = 0; i < 16; i++)
        gids.push_back(100 + i);
    AUTH *a = __krzm_authsys_create("client.example", 1000, 50, 16, gids.data());
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(auth_type(a), AUTH_TYPE_UNIX);
    marshalled m;
    marshal(a, m);
    ASSERT_TRUE(m.ok);
    EXPECT_EQ(m.cred.oa_flavor, AUTH_UNIX);
    EXPECT_EQ(m.verf.oa_flavor, AUTH_NONE);
    EXPECT_EQ(m.verf.oa_length, 0u);
    parms p(m.cred);
    ASSERT_TRUE(p.ok);
    EXPECT_GT(p.p.aup_time, 0);
    EXPECT_STREQ(p.p.aup_machname, "client.example");
    EXPECT_EQ(p.p.aup_uid, 1000);
    EXPECT_EQ(p.p.aup_gid, 50);
    ASSERT_EQ(p.p.aup_len, 16u);
    for (unsigned int i = 0; i < 16; i++)
        EXPECT_EQ(p.p.aup_gids[i], 100 + i);
    // The wire form of RFC 5531: time, counted name padded to 4, uid, gid, counted ids.
    std::string wire;
    auto word = [&wire](uint32_t v) {
        for (int s = 24; s >= 0; s -= 8)
            wire += (char)(v >> s & 0xff);
    };
    word((uint32_t)p.p.aup_time);
    word(14);
    wire += std::string("client.example") + std::string(2, '\0');
    word(1000);
    word(50);
    word(16);
    for (unsigned int i = 0; i < 16; i++)
        word(100 + i);
    EXPECT_EQ(std::string(m.cred.oa_base, m.cred.oa_length), wire);
    EXPECT_FALSE(AUTH_REFRESH(a)); // already the full credential
    AUTH_DESTROY(a);
}

TEST(AuthUnix, CredentialsThatDoNotFitAreRefusedAsOutOfMemory)
{
    std::string name256(256, 'h');
    std::vector<unsigned int> many(AUTHUNIX_MAX_GIDS + 1, 7);
    struct {
        const char *what;
        const char *name;
        int count;
    } cases[] = {
        {"machine name of 256 bytes", name256.c_str(), 0},
        {"more group ids than the credential holds", "h", (int)many.size()},
        {"a negative count", "h", -1},
    };
    for (const auto &c : cases) {
        get_rpc_t_varp()->createerr.cf_stat = RPC_SUCCESS;
        EXPECT_EQ(__krzm_authsys_create(c.name, 1, 1, c.count, many.data()), nullptr) << c.what;
        EXPECT_EQ(get_rpc_t_varp()->createerr.cf_stat, RPC_SYSTEMERROR) << c.what;
        EXPECT_EQ(get_rpc_t_varp()->createerr.cf_error.re_errno, ENOMEM) << c.what;
    }
    std::string name255(255, 'h');
    AUTH *a = __krzm_authsys_create(name255.c_str(), 1, 1, 0, nullptr);
    ASSERT_NE(a, nullptr);
    AUTH_DESTROY(a);
}

// An encoded opaque authenticator, as a server sends a shorthand in an AUTH_SHORT verifier body.
std::vector<char> encoded_auth(int flavour, const std::string &body)
{
    std::vector<char> buf(64 + body.size());
    struct opaque_auth oa = {flavour, (char *)body.data(), (unsigned int)body.size()};
    XDR x;
    __krzm_xdrmem_create(&x, buf.data(), (unsigned int)buf.size(), XDR_ENCODE);
    EXPECT_TRUE(__krzm_xdr_opaque_auth(&x, &oa));
    buf.resize(xdr_getpos(&x));
    xdr_destroy(&x);
    return buf;
}

TEST(AuthUnix, ShorthandIsTakenOverAndGivenUpOnRefresh)
{
    AUTH *a = __krzm_authsys_create("h", 5, 6, 0, nullptr);
    ASSERT_NE(a, nullptr);
    marshalled full;
    marshal(a, full);
    ASSERT_TRUE(full.ok);

    // Any other verifier flavour is accepted and changes nothing.
    struct opaque_auth none = {AUTH_NONE, nullptr, 0};
    EXPECT_TRUE(AUTH_VALIDATE(a, &none));

    std::vector<char> body = encoded_auth(AUTH_SHORT, "shorthand-id");
    struct opaque_auth verf = {AUTH_SHORT, body.data(), (unsigned int)body.size()};
    EXPECT_TRUE(AUTH_VALIDATE(a, &verf));
    {
        marshalled m;
        marshal(a, m);
        ASSERT_TRUE(m.ok);
        EXPECT_EQ(m.cred.oa_flavor, AUTH_SHORT);
        EXPECT_EQ(std::string(m.cred.oa_base, m.cred.oa_length), "shorthand-id");
    }
    // A second shorthand replaces the first.
    std::vector<char> body2 = encoded_auth(AUTH_SHORT, "second");
    struct opaque_auth verf2 = {AUTH_SHORT, body2.data(), (unsigned int)body2.size()};
    EXPECT_TRUE(AUTH_VALIDATE(a, &verf2));

    // The server refused the shorthand: back to the full credential, newly stamped.
    EXPECT_TRUE(AUTH_REFRESH(a));
    {
        marshalled m;
        marshal(a, m);
        ASSERT_TRUE(m.ok);
        EXPECT_EQ(m.cred.oa_flavor, AUTH_UNIX);
        ASSERT_EQ(m.cred.oa_length, full.cred.oa_length);
        parms p(m.cred);
        ASSERT_TRUE(p.ok);
        EXPECT_EQ(p.p.aup_uid, 5);
        EXPECT_EQ(p.p.aup_gid, 6);
    }
    EXPECT_FALSE(AUTH_REFRESH(a));

    // A shorthand that does not decode leaves the handle on its full credential.
    EXPECT_TRUE(AUTH_VALIDATE(a, &verf));
    char junk[3] = {0, 0, 0};
    struct opaque_auth bad = {AUTH_SHORT, junk, sizeof junk};
    EXPECT_TRUE(AUTH_VALIDATE(a, &bad));
    {
        marshalled m;
        marshal(a, m);
        ASSERT_TRUE(m.ok);
        EXPECT_EQ(m.cred.oa_flavor, AUTH_UNIX);
        EXPECT_EQ(m.bytes, full.bytes);
    }
    AUTH_DESTROY(a);
}

TEST(AuthUnix, DefaultCredentialIsTheProcessWithEveryGroup)
{
    if (geteuid() != 0) GTEST_SKIP() << "setgroups needs root";
    std::vector<gid_t> groups;
    for (gid_t g = 50000; g < 50070; g++)
        groups.push_back(g);
    ASSERT_EQ(setgroups(groups.size(), groups.data()), 0);

    AUTH *a = __krzm_authsys_create_default();
    ASSERT_NE(a, nullptr);
    marshalled m;
    marshal(a, m);
    ASSERT_TRUE(m.ok);
    parms p(m.cred);
    ASSERT_TRUE(p.ok);
    uid_t ruid;
    gid_t rgid;
    get_saved_uids(&ruid, nullptr);
    get_saved_gids(&rgid, nullptr);
    EXPECT_EQ(p.p.aup_uid, (int)ruid);
    EXPECT_EQ(p.p.aup_gid, (int)rgid);
    ASSERT_EQ(p.p.aup_len, 71u);
    for (unsigned int i = 0; i < 70; i++)
        EXPECT_EQ(p.p.aup_gids[i], 50000 + i);
    EXPECT_EQ(p.p.aup_gids[70], (unsigned int)getegid());
    char host[256] = "";
    gethostname(host, sizeof host);
    EXPECT_STREQ(p.p.aup_machname, host);
    AUTH_DESTROY(a);
}

// ---- the default choice and the step-down ----

// A handle of a flavour this test stands in for (RPCSEC_GSS, AUTH_KRZM).
struct fakeauth {
    AUTH auth;
    int *destroyed;
    static void nextverf(AUTH *) {}
    static bool_t marshal(AUTH *, XDR *, const char *, unsigned int, uint32_t, uint32_t) { return 1; }
    static bool_t validate(AUTH *, struct opaque_auth *) { return 1; }
    static bool_t refresh(AUTH *) { return 0; }
    static bool_t expired(AUTH *, int) { return 0; }
    static void destroy(AUTH *a)
    {
        fakeauth *f = (fakeauth *)a;
        if (f->destroyed) ++*f->destroyed;
        delete f;
    }
    static bool_t control(AUTH *, int, void *) { return 0; }
    static constexpr struct auth_ops ops = {nextverf, marshal, validate, refresh, expired, destroy, control};
    static AUTH *make(int flavour, int *destroyed = nullptr)
    {
        fakeauth *f = new fakeauth;
        memset(&f->auth, 0, sizeof f->auth);
        f->auth.ah_cred.oa_flavor = flavour;
        f->auth.ah_ops = &ops;
        f->destroyed = destroyed;
        return &f->auth;
    }
};

// What the stand-in creators do and saw.
struct creators {
    bool gss_ok = false;
    enum clnt_stat gss_stat = RPC_AUTHERROR;
    enum auth_stat gss_why = AUTH_FAILED;
    bool krzm_ok = false;
    std::vector<std::string> calls;
};
creators cr;

AUTH *gss_create(CLIENT *, const char *host, int, struct kp_authgen_cred *cred, int encrypt)
{
    cr.calls.push_back(std::string("gss:") + (host ? host : "-") + ":" + (cred ? "cred" : "none") + ":" +
                       std::to_string(encrypt));
    if (cr.gss_ok) return fakeauth::make(RPCSEC_GSS);
    struct rpc_createerr *ce = &get_rpc_t_varp()->createerr;
    ce->cf_stat = cr.gss_stat;
    ce->cf_error.re_why = cr.gss_why;
    return nullptr;
}

AUTH *krzm_create(CLIENT *, const char *name, struct kp_authgen_cred *cred)
{
    cr.calls.push_back(std::string("krzm:") + (name ? name : "-") + ":" + (cred ? "cred" : "none"));
    if (cr.krzm_ok) return fakeauth::make(AUTH_KRZM);
    get_rpc_t_varp()->createerr.cf_stat = RPC_AUTHERROR;
    return nullptr;
}

TEST(AuthDefault, ChoiceUnderEveryMask)
{
    struct {
        const char *what;
        int mask;
        bool answers_mask;
        bool creators_installed;
        bool gss_ok;
        enum clnt_stat gss_stat;
        enum auth_stat gss_why;
        bool krzm_ok;
        int encrypt;
        int expected_flavour; // -1: no handle
        enum clnt_stat expected_stat;
        int expected_why;
        std::vector<std::string> calls;
        const char *warning; // expected on standard error, or null for none
    } cases[] = {
        {"encrypt without GSS allowed",
         15,
         true,
         true,
         false,
         RPC_AUTHERROR,
         AUTH_FAILED,
         false,
         1,
         -1,
         RPC_AUTHERROR,
         AUTH_TOOWEAK,
         {},
         nullptr},
        {"encrypt keeps only GSS",
         31,
         true,
         true,
         false,
         RPC_AUTHERROR,
         AUTH_FAILED,
         true,
         1,
         -1,
         RPC_AUTHERROR,
         AUTH_FAILED,
         {"gss:server:none:1"},
         nullptr},
        {"GSS alone that fails",
         16,
         true,
         true,
         false,
         RPC_AUTHERROR,
         AUTH_FAILED,
         true,
         0,
         -1,
         RPC_AUTHERROR,
         AUTH_FAILED,
         {"gss:server:none:0"},
         nullptr},
        {"GSS succeeds",
         31,
         true,
         true,
         true,
         RPC_SUCCESS,
         AUTH_OK,
         true,
         0,
         RPCSEC_GSS,
         RPC_SUCCESS,
         0,
         {"gss:server:none:0"},
         nullptr},
        {"GSS fails, KRZM succeeds",
         31,
         true,
         true,
         false,
         RPC_AUTHERROR,
         AUTH_FAILED,
         true,
         0,
         AUTH_KRZM,
         RPC_AUTHERROR,
         AUTH_FAILED,
         {"gss:server:none:0", "krzm:name:none"},
         "stepped down from RPCSEC_GSS to AUTH_KRZM"},
        {"GSS and KRZM fail",
         31,
         true,
         true,
         false,
         RPC_AUTHERROR,
         AUTH_FAILED,
         false,
         0,
         AUTH_UNIX,
         RPC_AUTHERROR,
         AUTH_FAILED,
         {"gss:server:none:0", "krzm:name:none"},
         "RPC authentication with server stepped down from RPCSEC_GSS to AUTH_UNIX"},
        {"GSS timed out: no fallback",
         31,
         true,
         true,
         false,
         RPC_TIMEDOUT,
         AUTH_OK,
         true,
         0,
         -1,
         RPC_TIMEDOUT,
         0,
         {"gss:server:none:0"},
         nullptr},
        {"GSS credential problem: no fallback",
         31,
         true,
         true,
         false,
         RPC_AUTHERROR,
         RPCSEC_GSS_CREDPROBLEM,
         true,
         0,
         -1,
         RPC_AUTHERROR,
         RPCSEC_GSS_CREDPROBLEM,
         {"gss:server:none:0"},
         nullptr},
        {"no stronger flavour built in",
         31,
         true,
         false,
         false,
         RPC_SUCCESS,
         AUTH_OK,
         false,
         0,
         AUTH_UNIX,
         RPC_AUTHERROR,
         AUTH_FAILED,
         {},
         "stepped down from RPCSEC_GSS to AUTH_UNIX"},
        {"mask refused: every flavour",
         0,
         false,
         true,
         true,
         RPC_SUCCESS,
         AUTH_OK,
         true,
         0,
         RPCSEC_GSS,
         RPC_SUCCESS,
         0,
         {"gss:server:none:0"},
         nullptr},
        {"UNIX and NONE: UNIX, no warning",
         3,
         true,
         true,
         true,
         RPC_SUCCESS,
         AUTH_OK,
         true,
         0,
         AUTH_UNIX,
         RPC_SUCCESS,
         0,
         {},
         nullptr},
        {"KRZM fails, NONE allowed",
         5,
         true,
         true,
         true,
         RPC_SUCCESS,
         AUTH_OK,
         false,
         0,
         AUTH_NONE,
         RPC_AUTHERROR,
         AUTH_FAILED,
         {"krzm:name:none"},
         "stepped down from AUTH_KRZM to AUTH_NONE"},
        {"NONE alone",
         1,
         true,
         true,
         true,
         RPC_SUCCESS,
         AUTH_OK,
         true,
         0,
         AUTH_NONE,
         RPC_SUCCESS,
         0,
         {},
         nullptr},
        {"nothing allowed",
         8,
         true,
         true,
         true,
         RPC_SUCCESS,
         AUTH_OK,
         true,
         0,
         -1,
         RPC_SUCCESS,
         0,
         {},
         nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.creators_installed)
            set_auth_flavour_creators(gss_create, krzm_create);
        else
            set_auth_flavour_creators(nullptr, nullptr);
        cr = creators{};
        cr.gss_ok = c.gss_ok;
        cr.gss_stat = c.gss_stat;
        cr.gss_why = c.gss_why;
        cr.krzm_ok = c.krzm_ok;
        get_rpc_t_varp()->createerr = {};
        fakeclnt f;
        f.mask = c.mask;
        f.answers_mask = c.answers_mask;
        int old_destroyed = 0;
        f.clnt.cl_auth = fakeauth::make(AUTH_KRZM, &old_destroyed);

        testing::internal::CaptureStderr();
        AUTH *a = auth_create_default(&f.clnt, "name", nullptr, "server", c.encrypt);
        std::string err = testing::internal::GetCapturedStderr();

        EXPECT_EQ(old_destroyed, 1);
        EXPECT_EQ(f.clnt.cl_auth, a);
        if (c.expected_flavour < 0) {
            EXPECT_EQ(a, nullptr);
            EXPECT_EQ(get_rpc_t_varp()->createerr.cf_stat, c.expected_stat);
            if (c.expected_stat == RPC_AUTHERROR) {
                EXPECT_EQ((int)get_rpc_t_varp()->createerr.cf_error.re_why, c.expected_why);
            }
        } else {
            ASSERT_NE(a, nullptr);
            EXPECT_EQ(a->ah_cred.oa_flavor, c.expected_flavour);
        }
        if (c.encrypt == 1 && c.expected_why == AUTH_TOOWEAK) {
            EXPECT_EQ(f.reply_accepted, 1); // refused before anything else happened
        } else {
            EXPECT_EQ(f.reply_accepted, 0);
        }
        EXPECT_EQ(cr.calls, c.calls);
        if (c.warning != nullptr)
            EXPECT_NE(err.find(c.warning), std::string::npos) << err;
        else
            EXPECT_EQ(err.find("stepped down"), std::string::npos) << err;
        if (a != nullptr) AUTH_DESTROY(a);
    }
    set_auth_flavour_creators(nullptr, nullptr);
}

TEST(AuthDefault, GssFailureIsDetailedWhenVerbose)
{
    set_auth_flavour_creators(gss_create, krzm_create);
    Vflag = 2;
    struct {
        int mask;
        bool detailed;
    } cases[] = {{31, true}, {18, true}, {16, false}, {24, false}};
    for (const auto &c : cases) {
        cr = creators{};
        fakeclnt f;
        f.mask = c.mask;
        testing::internal::CaptureStderr();
        AUTH *a = auth_create_default(&f.clnt, nullptr, nullptr, "server", 0);
        std::string err = testing::internal::GetCapturedStderr();
        bool found =
            err.find("Falling back to a weaker RPC authentication flavor since GSS authentication failed: "
                     "Authentication error; why = Failed (unspecified error)") != std::string::npos;
        EXPECT_EQ(found, c.detailed) << c.mask << ": " << err;
        if (a != nullptr) AUTH_DESTROY(a);
    }
    Vflag = 0;
    set_auth_flavour_creators(nullptr, nullptr);
}

TEST(AuthDefault, CredentialListIsWalkedInOrder)
{
    set_auth_flavour_creators(gss_create, krzm_create);
    kp_authgen_cred third = {nullptr, KP_AUTHGEN_CRED_KRZM, nullptr, 0, nullptr, nullptr};
    kp_authgen_cred second = {&third, 9, nullptr, 0, nullptr, nullptr};
    kp_authgen_cred first = {&second, KP_AUTHGEN_CRED_GSS, nullptr, 0, nullptr, nullptr};
    struct {
        const char *what;
        int mask;
        bool krzm_ok;
        int expected_flavour;
        std::vector<std::string> calls;
    } cases[] = {
        {"both kinds tried, KRZM taken", 31, true, AUTH_KRZM, {"gss:host:cred:0", "krzm:-:cred"}},
        {"both fail: UNIX after the list", 31, false, AUTH_UNIX, {"gss:host:cred:0", "krzm:-:cred"}},
        {"GSS not allowed: its item skipped", 15, false, AUTH_UNIX, {"krzm:-:cred"}},
        {"only NONE after the list", 1, true, AUTH_NONE, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        cr = creators{};
        cr.krzm_ok = c.krzm_ok;
        fakeclnt f;
        f.mask = c.mask;
        testing::internal::CaptureStderr();
        AUTH *a = auth_create_default(&f.clnt, nullptr, &first, "host", 0);
        std::string err = testing::internal::GetCapturedStderr();
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a->ah_cred.oa_flavor, c.expected_flavour);
        EXPECT_EQ(cr.calls, c.calls);
        AUTH_DESTROY(a);
    }
    set_auth_flavour_creators(nullptr, nullptr);
}

TEST(AuthFallback, StepsDownToTheNextAllowedFlavourAndSaysSo)
{
    set_auth_flavour_creators(gss_create, krzm_create);
    struct {
        const char *what;
        int current; // -1: no handle
        int mask;
        bool krzm_ok;
        int result;
        int expected_flavour; // -1: no handle
        const char *warning;
    } cases[] = {
        {"AUTH_NONE has nothing weaker", AUTH_NONE, 31, true, 0, AUTH_NONE, nullptr},
        {"no handle", -1, 31, true, 0, -1, nullptr},
        {"GSS with mask 3 gets UNIX", RPCSEC_GSS, 3, true, 1, AUTH_UNIX,
         "RPC authentication with 192.0.2.7 stepped down from RPCSEC_GSS to AUTH_UNIX"},
        {"GSS with KRZM allowed", RPCSEC_GSS, 31, true, 1, AUTH_KRZM, "from RPCSEC_GSS to AUTH_KRZM"},
        {"old GSS, KRZM fails", AUTH_OLDGSS, 31, false, 1, AUTH_UNIX, "to AUTH_UNIX"},
        {"KRZM with only NONE", AUTH_KRZM, 1, true, 1, AUTH_NONE, "from AUTH_KRZM to AUTH_NONE"},
        {"UNIX with NONE", AUTH_UNIX, 3, true, 1, AUTH_NONE, "from AUTH_UNIX to AUTH_NONE"},
        {"UNIX without NONE", AUTH_UNIX, 2, true, 0, -1, nullptr},
        {"unknown flavour left alone", 77, 31, true, 0, 77, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        cr = creators{};
        cr.krzm_ok = c.krzm_ok;
        fakeclnt f;
        f.mask = c.mask;
        f.set_peer4("192.0.2.7", 7938);
        int destroyed = 0;
        if (c.current == AUTH_NONE)
            f.clnt.cl_auth = __krzm_authnone_create();
        else if (c.current == AUTH_UNIX)
            f.clnt.cl_auth = __krzm_authsys_create("h", 1, 1, 0, nullptr);
        else if (c.current >= 0)
            f.clnt.cl_auth = fakeauth::make(c.current, &destroyed);
        AUTH *before = f.clnt.cl_auth;
        testing::internal::CaptureStderr();
        int r = authfallback(&f.clnt);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(r, c.result);
        if (c.expected_flavour < 0) {
            EXPECT_EQ(f.clnt.cl_auth, nullptr);
        } else {
            ASSERT_NE(f.clnt.cl_auth, nullptr);
            EXPECT_EQ(f.clnt.cl_auth->ah_cred.oa_flavor, c.expected_flavour);
        }
        if (r == 0 && c.expected_flavour >= 0) {
            EXPECT_EQ(f.clnt.cl_auth, before);
        }
        if (c.current == RPCSEC_GSS || c.current == AUTH_OLDGSS || c.current == AUTH_KRZM) {
            EXPECT_EQ(destroyed, 1);
        }
        if (c.warning != nullptr)
            EXPECT_NE(err.find(c.warning), std::string::npos) << err;
        else
            EXPECT_EQ(err.find("stepped down"), std::string::npos) << err;
        if (f.clnt.cl_auth != nullptr) AUTH_DESTROY(f.clnt.cl_auth);
    }
    set_auth_flavour_creators(nullptr, nullptr);
}

TEST(AuthFlavour, MethodThatAServerTests)
{
    struct {
        int flavour;
        int method;
    } cases[] = {{AUTH_NONE, 1}, {AUTH_UNIX, 2}, {RPCSEC_GSS, 16}, {AUTH_KRZM, 10}, {AUTH_SHORT, 0}, {5, 0}};
    for (const auto &c : cases)
        EXPECT_EQ(auth_flavor_to_method(c.flavour), c.method) << c.flavour;
}

// ---- the method table ----

struct table {
    auth_methods base;
    int mask;
    bool fail;
    int *destroyed;
};

errinfo *table_lookup(auth_methods *m, const struct sockaddr *address, int *mask)
{
    table *t = (table *)m;
    if (t->fail || address->sa_family != AF_INET)
        return msg_create(3856, 15097, "Internet address type unsupported");
    *mask = t->mask;
    return nullptr;
}

void table_destroy(auth_methods *m)
{
    ++*((table *)m)->destroyed;
}

const struct auth_methods_ops table_ops = {table_lookup, table_destroy};

TEST(AuthMethods, TableAnswersAndAFailingLookupClosesTheWeakFlavours)
{
    struct sockaddr_in sin;
    memset(&sin, 0, sizeof sin);
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

    EXPECT_FALSE(auth_methods_are_set());
    EXPECT_EQ(get_auth_methods((struct sockaddr *)&sin), AUTH_METHOD_ALL);

    int destroyed_a = 0, destroyed_b = 0;
    table a = {{&table_ops}, 5, false, &destroyed_a};
    table b = {{&table_ops}, 20, false, &destroyed_b};
    set_global_auth_methods(&a.base);
    EXPECT_TRUE(auth_methods_are_set());
    EXPECT_EQ(get_auth_methods((struct sockaddr *)&sin), 5);
    EXPECT_EQ(get_auth_methods_hostname("127.0.0.1"), 5);

    testing::internal::CaptureStderr();
    a.fail = true;
    EXPECT_EQ(get_auth_methods((struct sockaddr *)&sin),
              AUTH_METHOD_ALL & ~(AUTH_METHOD_NONE | AUTH_METHOD_UNIX));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Internet address type unsupported"), std::string::npos) << err;

    set_global_auth_methods(&b.base);
    EXPECT_EQ(destroyed_a, 1);
    EXPECT_EQ(get_auth_methods((struct sockaddr *)&sin), 20);
    set_global_auth_methods(nullptr);
    EXPECT_EQ(destroyed_b, 1);
    EXPECT_FALSE(auth_methods_are_set());
}

int no_such_host(const char *, const char *, const struct addrinfo *, struct addrinfo **)
{
    return EAI_NONAME;
}

TEST(AuthMethods, UnresolvableHostIsJudgedLikeAFailingLookup)
{
    kptest::name_v6_loopback(no_such_host);
    EXPECT_EQ(get_auth_methods_hostname("nowhere.test"), AUTH_METHOD_ALL); // no rules: every method
    int destroyed = 0;
    table t = {{&table_ops}, 4, false, &destroyed};
    set_global_auth_methods(&t.base);
    EXPECT_EQ(get_auth_methods_hostname("nowhere.test"),
              AUTH_METHOD_ALL & ~(AUTH_METHOD_NONE | AUTH_METHOD_UNIX));
    kptest::name_v6_loopback();
    set_global_auth_methods(nullptr);
}

// ---- authenticated data ----

TEST(AuthData, CopiesAndFreesByFlavour)
{
    unsigned int gids[3] = {4, 5, 6};
    struct authunix_parms p = {1234, (char *)"machine", 10, 20, 3, gids};
    void *copy = nullptr;
    ASSERT_EQ(dup_authdata(&copy, AUTH_UNIX, &p), nullptr);
    ASSERT_NE(copy, nullptr);
    auto *c = (struct authunix_parms *)copy;
    EXPECT_NE(c->aup_machname, p.aup_machname);
    EXPECT_STREQ(c->aup_machname, "machine");
    EXPECT_EQ(c->aup_time, 1234);
    EXPECT_EQ(c->aup_uid, 10);
    EXPECT_EQ(c->aup_gid, 20);
    ASSERT_EQ(c->aup_len, 3u);
    EXPECT_EQ(c->aup_gids[2], 6u);
    destroy_authdata(copy, AUTH_UNIX);

    copy = &p;
    EXPECT_EQ(dup_authdata(&copy, AUTH_NONE, nullptr), nullptr);
    EXPECT_EQ(copy, nullptr);
    destroy_authdata(nullptr, AUTH_NONE);

    errinfo *e = dup_authdata(nullptr, AUTH_UNIX, &p);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(ERR_CODE_NUMBER(e->code), EINVAL);
    e = dup_authdata(&copy, 99, &p);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->code, 23007);
    ASSERT_NE(e->text, nullptr);
    EXPECT_STREQ(e->text, "Could not duplicate authentication data. Auth type: 99.");
    EXPECT_EQ(copy, nullptr);
}

TEST(AuthData, CopiesTheStrongerFlavoursRecords)
{
    char opaque[] = "an opaque credential";
    authkrzm_cred k;
    memset(&k, 0, sizeof k);
    k.type = AUTHKRZM_FULL;
    k.u.full.len = sizeof opaque;
    k.u.full.val = opaque;
    void *copy = nullptr;
    ASSERT_EQ(dup_authdata(&copy, AUTH_KRZM, &k), nullptr);
    auto *kc = (authkrzm_cred *)copy;
    ASSERT_NE(kc, nullptr);
    EXPECT_EQ(kc->type, (uint32_t)AUTHKRZM_FULL);
    ASSERT_EQ(kc->u.full.len, (unsigned int)sizeof opaque);
    EXPECT_NE(kc->u.full.val, opaque);
    EXPECT_STREQ(kc->u.full.val, opaque);
    destroy_authdata(copy, AUTH_KRZM);

    char user[] = "alice", host[] = "client.example";
    authgss_parms g;
    memset(&g, 0, sizeof g);
    g.client_id = 7;
    g.user = user;
    g.client_host = host;
    copy = nullptr;
    ASSERT_EQ(dup_authdata(&copy, RPCSEC_GSS, &g), nullptr);
    auto *gc = (authgss_parms *)copy;
    ASSERT_NE(gc, nullptr);
    EXPECT_EQ(gc->client_id, 7u);
    ASSERT_NE(gc->user, nullptr);
    EXPECT_NE(gc->user, user);
    EXPECT_STREQ(gc->user, "alice");
    EXPECT_STREQ(gc->client_host, "client.example");
    destroy_authdata(copy, RPCSEC_GSS);

    EXPECT_EQ(ERR_CODE_NUMBER(dup_authdata(&copy, RPCSEC_GSS, nullptr)->code), EINVAL);
}

} // namespace

namespace
{
int fresh_callout(const char *, CLIENT *, char **out, unsigned int *length)
{
    // 16 opaque bytes, then the server it is meant for as an XDR string.
    std::string body(16, '\xab');
    body += std::string("\0\0\0\3srv\0", 8);
    *out = (char *)malloc(body.size());
    memcpy(*out, body.data(), body.size());
    *length = (unsigned int)body.size();
    return 1;
}
} // namespace

// Nothing installed: the default choice reaches this runtime's own AUTH_KRZM.
// Other cases replace the creators, so the check runs in a fresh process.
TEST(AuthDefault, ThisRuntimesStrongerFlavoursAreUsedWithoutInstallingThem)
{
    if (!kptest::in_fresh_process()) return;
    set_authkrzm_callout(fresh_callout);
    fakeclnt f;
    f.mask = 4; // AUTH_KRZM only
    f.answers_mask = true;
    AUTH *a = auth_create_default(&f.clnt, "job", nullptr, "server", 0);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->ah_cred.oa_flavor, AUTH_KRZM);
    AUTH_DESTROY(a);
    f.clnt.cl_auth = nullptr;
    set_authkrzm_callout(nullptr);
}
