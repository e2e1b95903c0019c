// The AUTH_KRZM flavour without a network: its records on the wire (every
// type, the refused ones in one table), the server name found in a
// credential, creation through an acquired credential or the thread's
// callout, the shorthand life cycle under a faked clock (grant, expiry,
// refresh through the callout, return to the full credential) and the
// challenge-response login over a client whose call answers a nonce.
#include "rpc/lib/authgen.h"
#include "rpc/lib/authkrzm.h"
#include "rpc/lib/rpc_msg.h"
#include "tests/rpc/lib/fakeclnt.h"
#include "tests/rpc/lib/xdr_streams.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <string>

using namespace kptest;

namespace
{

time_t fake_now = 1000000;
time_t fake_clock()
{
    return fake_now;
}

// A credential as the backup server makes it: 16 bytes, then the server's name as an XDR string.
bytes server_cred(const std::string &server)
{
    bytes b(16, 0xab);
    return cat(b, counted(server));
}

// What the test callout was asked and what it delivers.
struct callout_log {
    int calls = 0;
    std::string name;
    CLIENT *clnt = nullptr;
    AUTH *auth_seen = nullptr;
    bool fail = false;
    bytes deliver;
} clog;

int test_callout(const char *name, CLIENT *clnt, char **out, unsigned int *length)
{
    clog.calls++;
    clog.name = name != nullptr ? name : "(null)";
    clog.clnt = clnt;
    clog.auth_seen = clnt != nullptr ? clnt->cl_auth : nullptr;
    if (clog.fail) return 0;
    *out = (char *)malloc(clog.deliver.size());
    memcpy(*out, clog.deliver.data(), clog.deliver.size());
    *length = (unsigned int)clog.deliver.size();
    return 1;
}

struct AuthKrzm : ::testing::Test {
    void SetUp() override
    {
        clog = callout_log{};
        fake_now = 1000000;
        authkrzm_set_clock(fake_clock);
        set_authkrzm_callout(nullptr);
        set_for_server_function(nullptr);
    }
    void TearDown() override
    {
        authkrzm_set_clock(nullptr);
        set_authkrzm_callout(nullptr);
        set_for_server_function(nullptr);
    }
};

bytes encode_cred(authkrzm_cred c)
{
    return encode_with([&](XDR *x) { return xdr_authkrzm_cred(x, &c); });
}

// The body of the credential the handle would send next.
bytes cred_body(AUTH *a)
{
    return bytes(a->ah_cred.oa_base, a->ah_cred.oa_base + a->ah_cred.oa_length);
}

// A verifier of flavour 30013 carrying an authkrzm_cred, its body on the heap as a transport hands it over.
struct opaque_auth verifier(uint32_t type, uint32_t value)
{
    bytes b = words({type, value});
    char *p = (char *)malloc(b.size());
    memcpy(p, b.data(), b.size());
    return {AUTH_KRZM, p, (unsigned int)b.size()};
}

void expect_createerr(int error)
{
    rpc_createerr *ce = &get_rpc_t_varp()->createerr;
    EXPECT_EQ(ce->cf_stat, RPC_SYSTEMERROR);
    EXPECT_EQ(ce->cf_error.re_errno, error);
}

} // namespace

TEST(AuthKrzmRecords, EveryTypeRoundTripsAndBadOnesAreRefused)
{
    char full[] = "opaque!";
    authkrzm_cred c0{};
    c0.type = AUTHKRZM_FULL;
    c0.u.full.len = 7;
    c0.u.full.val = full;
    EXPECT_EQ(encode_cred(c0), cat(word(0), counted("opaque!")));
    authkrzm_cred c3{};
    c3.type = AUTHKRZM_LOGIN;
    c3.u.login.user = (char *)"alice";
    c3.u.login.digest = (char *)"d1g";
    c3.u.login.domain = (char *)"";
    bytes login = cat(cat(cat(word(3), counted("alice")), counted("d1g")), counted(""));
    EXPECT_EQ(encode_cred(c3), login);

    struct {
        bytes wire;
        uint32_t type;
    } good[] = {{cat(word(0), counted("opaque!")), 0},
                {words({1, 77}), 1},
                {words({2, 5}), 2},
                {login, 3},
                {words({4, 78}), 4},
                {words({5}), 5}};
    for (auto &g : good) {
        SCOPED_TRACE(g.type);
        authkrzm_cred d{};
        memstream in(g.wire, XDR_DECODE);
        ASSERT_TRUE(xdr_authkrzm_cred(&in.x, &d));
        EXPECT_EQ(d.type, g.type);
        EXPECT_EQ(in.pos(), g.wire.size());
        EXPECT_EQ(encode_cred(d), g.wire);
        __krzm_xdr_free([](XDR *x, void *p) { return xdr_authkrzm_cred(x, (authkrzm_cred *)p); }, &d);
    }

    authkrzm_cred c6{};
    c6.type = 6;
    EXPECT_TRUE(encode_cred(c6).empty());
    authkrzm_cred longname = c3;
    std::string name65(65, 'u');
    longname.u.login.user = (char *)name65.c_str();
    EXPECT_TRUE(encode_cred(longname).empty());

    bytes bad[] = {words({6}),
                   words({1}),                                  // cache id missing
                   cat(word(0), words({8, 0x41424344})),        // bytes cut short
                   cat(word(3), counted(std::string(65, 'u'))), // user too long
                   cat(cat(word(3), counted("alice")), counted("d1g")),
                   {}};
    for (auto &b : bad) {
        authkrzm_cred d{};
        memstream in(b, XDR_DECODE);
        EXPECT_FALSE(xdr_authkrzm_cred(&in.x, &d));
        __krzm_xdr_free([](XDR *x, void *p) { return xdr_authkrzm_cred(x, (authkrzm_cred *)p); }, &d);
    }
}

TEST(AuthKrzmRecords, NonceDecodesIntoANewBufferAndRoundTrips)
{
    bytes wire = cat(word(5), bytes{1, 2, 3, 4, 5, 0, 0, 0});
    authkrzm_nonce n{0, nullptr};
    memstream in(wire, XDR_DECODE);
    ASSERT_TRUE(xdr_authkrzm_nonce(&in.x, &n));
    ASSERT_EQ(n.len, 5u);
    EXPECT_EQ(bytes(n.val, n.val + 5), (bytes{1, 2, 3, 4, 5}));
    EXPECT_EQ(encode_with([&](XDR *x) { return xdr_authkrzm_nonce(x, &n); }), wire);
    __krzm_xdr_free([](XDR *x, void *p) { return xdr_authkrzm_nonce(x, (authkrzm_nonce *)p); }, &n);
    EXPECT_EQ(n.val, nullptr);

    authkrzm_nonce cut{0, nullptr};
    memstream short_in(words({9, 0}), XDR_DECODE);
    EXPECT_FALSE(xdr_authkrzm_nonce(&short_in.x, &cut));
    EXPECT_EQ(cut.val, nullptr);
}

TEST_F(AuthKrzm, ServerNameComesFromTheFunctionOrTheCredential)
{
    char buf[AUTHKRZM_SERVER_MAX + 1];
    bytes cred = server_cred("backup.example");
    EXPECT_STREQ(authkrzm_get_server((char *)cred.data(), (unsigned)cred.size(), buf), "backup.example");
    bytes sixteen(16, 1);
    EXPECT_EQ(authkrzm_get_server((char *)sixteen.data(), 16, buf), nullptr);
    bytes cut = cred;
    cut.resize(24);
    EXPECT_EQ(authkrzm_get_server((char *)cut.data(), (unsigned)cut.size(), buf), nullptr);

    set_for_server_function([]() -> const char * { return "named.by.function"; });
    EXPECT_STREQ(authkrzm_get_server((char *)sixteen.data(), 16, buf), "named.by.function");
    static std::string too_long(256, 'n');
    set_for_server_function([]() -> const char * { return too_long.c_str(); });
    EXPECT_EQ(authkrzm_get_server((char *)cred.data(), (unsigned)cred.size(), buf), nullptr);
    EXPECT_STREQ(buf, "");
}

TEST_F(AuthKrzm, CreatesFromAnAcquiredCredentialOrTheCallout)
{
    bytes cred = server_cred("srv");
    kp_authgen_cred gss{nullptr, KP_AUTHGEN_CRED_GSS, nullptr, 0, nullptr, nullptr};
    kp_authgen_cred item{nullptr, KP_AUTHGEN_CRED_KRZM, (char *)cred.data(), (unsigned)cred.size(), nullptr,
                         nullptr};
    gss.next = &item;
    AUTH *a = authkrzm_create(nullptr, "job", &gss);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(clog.calls, 0);
    EXPECT_EQ(a->ah_cred.oa_flavor, AUTH_KRZM);
    EXPECT_EQ(cred_body(a), cat(word(0), counted(std::string(cred.begin(), cred.end()))));
    int type = 0;
    EXPECT_TRUE(AUTH_CONTROL(a, AUTH_CTL_GET_TYPE, &type));
    EXPECT_EQ(type, AUTH_TYPE_KRZM);
    EXPECT_FALSE(AUTH_CONTROL(a, 0, &type));
    // On the wire: flavour, counted credential, then the null verifier.
    bytes marshalled = encode_with([&](XDR *x) { return AUTH_MARSHALL(a, x, nullptr, 0, 0, 0); });
    bytes body = cred_body(a);
    EXPECT_EQ(marshalled,
              cat(cat(word(AUTH_KRZM), counted(std::string(body.begin(), body.end()))), words({0, 0})));
    AUTH_DESTROY(a);

    // Without a callout, or with one that fails: 12/EINVAL.
    EXPECT_EQ(authkrzm_create(nullptr, "job", nullptr), nullptr);
    expect_createerr(EINVAL);
    set_authkrzm_callout(test_callout);
    clog.fail = true;
    EXPECT_EQ(authkrzm_create(nullptr, "job", nullptr), nullptr);
    expect_createerr(EINVAL);

    // The callout is asked with the client, which holds AUTH_NONE meanwhile.
    clog.fail = false;
    clog.deliver = cred;
    fakeclnt fc;
    a = authkrzm_create(&fc.clnt, "job", nullptr);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(clog.name, "job");
    EXPECT_EQ(clog.clnt, &fc.clnt);
    EXPECT_EQ(clog.auth_seen, __krzm_authnone_create());
    EXPECT_EQ(fc.clnt.cl_auth, nullptr);
    AUTH_DESTROY(a);

    // A credential of 16 bytes names no server.
    clog.deliver = bytes(16, 7);
    EXPECT_EQ(authkrzm_create(nullptr, "job", nullptr), nullptr);
    expect_createerr(EINVAL);
}

TEST_F(AuthKrzm, ShorthandIsUsedUntilItNearsExpiryThenRefreshedThroughTheCallout)
{
    set_authkrzm_callout(test_callout);
    clog.deliver = server_cred("srv");
    AUTH *a = authkrzm_create(nullptr, "job", nullptr);
    ASSERT_NE(a, nullptr);
    bytes full = cred_body(a);

    // Verifiers of another flavour, and an undecodable one of ours.
    struct opaque_auth other = {AUTH_UNIX, nullptr, 0};
    EXPECT_TRUE(AUTH_VALIDATE(a, &other));
    struct opaque_auth junk = verifier(9, 0);
    EXPECT_FALSE(AUTH_VALIDATE(a, &junk));
    free(junk.oa_base);
    EXPECT_FALSE(AUTH_EXPIRED(a, 0));
    EXPECT_FALSE(AUTH_REFRESH(a)); // already on the full credential

    struct opaque_auth v1 = verifier(AUTHKRZM_CACHE_REF, 42);
    EXPECT_TRUE(AUTH_VALIDATE(a, &v1));
    EXPECT_EQ(v1.oa_base, nullptr); // the body now belongs to the handle
    EXPECT_EQ(cred_body(a), words({1, 42}));
    // A second grant leaves the held shorthand alone.
    struct opaque_auth v2 = verifier(AUTHKRZM_CACHE_REF, 43);
    EXPECT_TRUE(AUTH_VALIDATE(a, &v2));
    EXPECT_NE(v2.oa_base, nullptr);
    free(v2.oa_base);
    EXPECT_EQ(cred_body(a), words({1, 42}));

    EXPECT_FALSE(AUTH_EXPIRED(a, 0));
    fake_now += 3000;
    EXPECT_TRUE(AUTH_EXPIRED(a, 0));
    EXPECT_FALSE(AUTH_EXPIRED(a, 1)); // one-way calls never refresh

    clog.deliver = server_cred("srv-renewed");
    EXPECT_TRUE(AUTH_REFRESH(a));
    EXPECT_EQ(clog.calls, 2);
    EXPECT_EQ(clog.name, "srv");
    EXPECT_EQ(clog.clnt, nullptr);
    bytes renewed = cred_body(a);
    EXPECT_NE(renewed, full);
    EXPECT_EQ(renewed, cat(word(0), counted(std::string(clog.deliver.begin(), clog.deliver.end()))));
    EXPECT_FALSE(AUTH_EXPIRED(a, 0));

    // Type 2 sends the handle back to its full credential; a failing callout fails the refresh.
    struct opaque_auth v3 = verifier(AUTHKRZM_CACHE_REF, 44);
    EXPECT_TRUE(AUTH_VALIDATE(a, &v3));
    EXPECT_EQ(cred_body(a), words({1, 44}));
    struct opaque_auth v4 = verifier(AUTHKRZM_VALUE, 0);
    EXPECT_TRUE(AUTH_VALIDATE(a, &v4));
    free(v4.oa_base);
    EXPECT_EQ(cred_body(a), renewed);
    EXPECT_FALSE(AUTH_EXPIRED(a, 0));
    EXPECT_FALSE(AUTH_REFRESH(a)); // on the full credential: nothing to refresh
    AUTH_DESTROY(a);

    // A failing callout fails the refresh and leaves the handle on its full credential.
    clog.fail = false;
    clog.deliver = server_cred("srv");
    a = authkrzm_create(nullptr, "job", nullptr);
    ASSERT_NE(a, nullptr);
    renewed = cred_body(a);
    struct opaque_auth v5 = verifier(AUTHKRZM_CACHE_REF, 45);
    EXPECT_TRUE(AUTH_VALIDATE(a, &v5));
    clog.fail = true;
    EXPECT_FALSE(AUTH_REFRESH(a));
    EXPECT_EQ(cred_body(a), renewed);

    // Without a callout a refresh simply returns to the full credential.
    set_authkrzm_callout(nullptr);
    struct opaque_auth v6 = verifier(AUTHKRZM_CACHE_REF, 46);
    EXPECT_TRUE(AUTH_VALIDATE(a, &v6));
    EXPECT_EQ(cred_body(a), words({1, 46}));
    EXPECT_TRUE(AUTH_REFRESH(a));
    EXPECT_EQ(cred_body(a), renewed);
    AUTH_DESTROY(a);
}

TEST_F(AuthKrzm, LoginShorthandExpiresAtOnceAndReturnsToTheLogin)
{
    AUTH *a = authkrzm_login_create(nullptr, "alice", "0123abcd", nullptr);
    ASSERT_NE(a, nullptr);
    bytes login = cat(cat(cat(word(3), counted("alice")), counted("0123abcd")), counted(""));
    EXPECT_EQ(cred_body(a), login);
    struct opaque_auth v = verifier(AUTHKRZM_LOGIN_REF, 9);
    EXPECT_TRUE(AUTH_VALIDATE(a, &v));
    EXPECT_EQ(cred_body(a), words({4, 9}));
    EXPECT_TRUE(AUTH_EXPIRED(a, 0));
    set_authkrzm_callout(test_callout);
    EXPECT_TRUE(AUTH_REFRESH(a));
    EXPECT_EQ(clog.calls, 0); // a login is not renewed through the callout
    EXPECT_EQ(cred_body(a), login);
    AUTH_DESTROY(a);

    struct {
        const char *user, *digest, *domain;
    } bad[] = {{nullptr, "d", ""}, {"u", nullptr, ""}, {"u", "d", nullptr}};
    std::string longd(65, 'x');
    bad[2].domain = longd.c_str();
    for (auto &b : bad) {
        EXPECT_EQ(authkrzm_login_create(nullptr, b.user, b.digest, b.domain), nullptr);
        expect_createerr(EINVAL);
    }
}

namespace
{

// A client whose call answers the nonce request, recording the credential it was made with.
struct nonceclnt : fakeclnt {
    bytes nonce;
    bytes sent_cred;
    int reply_accepted_during = -1;
    enum clnt_stat answer = RPC_SUCCESS;
    clnt_ops my_ops;
    nonceclnt()
    {
        my_ops = ops;
        my_ops.cl_call = [](CLIENT * c, uint32_t proc, xdrproc_t, void *, xdrproc_t xres, void *res,
                            struct timeval tmo) -> enum clnt_stat {
            auto *n = static_cast<nonceclnt *>(of(c)); EXPECT_EQ(proc, 0u); EXPECT_EQ(tmo.tv_sec, 30);
            n->sent_cred = cred_body(c->cl_auth);
            n->reply_accepted_during = n->reply_accepted;
            if (n->answer != RPC_SUCCESS) return n->answer;
            bytes wire = cat(word((uint32_t)n->nonce.size()), n->nonce);
            while (wire.size() % 4) wire.push_back(0);
            memstream in(wire, XDR_DECODE);
            return xres(&in.x, res) ? RPC_SUCCESS : RPC_CANTDECODERES;
        };
        clnt.cl_ops = &my_ops;
    }
};

std::string hex(const unsigned char *d)
{
    char h[41];
    for (int i = 0; i < 20; i++)
        snprintf(h + 2 * i, 3, "%02x", d[i]);
    return h;
}

} // namespace

TEST_F(AuthKrzm, LoginWithNonceDigestsTheNonceAndThePasswordAndRestoresTheClient)
{
    nonceclnt nc;
    nc.nonce = {9, 8, 7, 6, 5, 4, 3};
    nc.reply_accepted = 0;
    AUTH *own = __krzm_authnone_create();
    nc.clnt.cl_auth = own;
    for (std::string password : {std::string(""), std::string("s3cret")}) {
        SCOPED_TRACE(password);
        AUTH *a = authkrzm_login_with_nonce_create(&nc.clnt, "bob", password.c_str(), "dom");
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(nc.sent_cred, words({5}));
        EXPECT_EQ(nc.reply_accepted_during, 1);
        EXPECT_EQ(nc.reply_accepted, 0);
        EXPECT_EQ(nc.clnt.cl_auth, own);
        unsigned char first[20], second[20];
        SHA1((const unsigned char *)password.data(), password.size(), first);
        bytes in = cat(nc.nonce, bytes(first, first + 20));
        SHA1(in.data(), in.size(), second);
        EXPECT_EQ(cred_body(a), cat(cat(cat(word(3), counted("bob")), counted(hex(second))), counted("dom")));
        AUTH_DESTROY(a);
    }
    nc.answer = RPC_TIMEDOUT;
    EXPECT_EQ(authkrzm_login_with_nonce_create(&nc.clnt, "bob", "pw", nullptr), nullptr);
    EXPECT_EQ(nc.clnt.cl_auth, own);
    EXPECT_EQ(nc.reply_accepted, 0);
    EXPECT_EQ(authkrzm_login_with_nonce_create(&nc.clnt, "bob", nullptr, nullptr), nullptr);
    expect_createerr(EINVAL);
}
