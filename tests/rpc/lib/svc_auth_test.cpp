// Server-side authentication over an in-memory transport: the flavour
// against the allowed method mask (and the disabled check), AUTH_UNIX bodies,
// and AUTH_KRZM: cache references refused without the connection's entry or
// with another id, full credentials and their references, expiry, the nonce
// step and the login whose digest the service routine checks, malformed
// bodies in one table, large credentials in a heap area.
#include "liblocal/kp_socket.h"
#include "rpc/lib/rpc_state.h"
#include "rpc/lib/svc.h"
#include "rpc/lib/svc_auth.h"
#include "tests/rpc/lib/xdr_streams.h"
#include "tests/rpc/support/svc_mem.h"
#include "tests/support/loopback_names.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <string>

using namespace kptest;

namespace
{

// A method table that answers one mask, or fails.
struct fixed_methods {
    auth_methods base;
    int mask;
    bool fail;
};
errinfo *fixed_lookup(auth_methods *m, const struct sockaddr *, int *mask)
{
    fixed_methods *f = reinterpret_cast<fixed_methods *>(m);
    if (f->fail) return msg_create(0, 0, "%s", STX_KIND_TEXT, "lookup failed");
    *mask = f->mask;
    return nullptr;
}
void fixed_destroy(auth_methods *m)
{
    delete reinterpret_cast<fixed_methods *>(m);
}
const auth_methods_ops fixed_ops = {fixed_lookup, fixed_destroy};
void install_mask(int mask, bool fail = false)
{
    fixed_methods *f = new fixed_methods{{&fixed_ops}, mask, fail};
    set_global_auth_methods(&f->base);
}

time64_t fake_now = 5000000;
time64_t fake_clock()
{
    return fake_now;
}

bytes unix_body(size_t namelen, uint32_t ngids)
{
    bytes b = cat(word(99), counted(std::string(namelen, 'n')));
    b = cat(b, words({501, 502, ngids}));
    for (uint32_t i = 0; i < ngids; i++)
        b = cat(b, word(600 + i));
    return b;
}

bytes full_cred(const std::string &opaque)
{
    return cat(word(AUTHKRZM_FULL), counted(opaque));
}

bytes login_cred(const std::string &user, const std::string &digest, const std::string &domain)
{
    return cat(cat(cat(word(AUTHKRZM_LOGIN), counted(user)), counted(digest)), counted(domain));
}

std::string hex_digest(const unsigned char *nonce, size_t len, const std::string &password)
{
    unsigned char first[20], second[20];
    SHA1((const unsigned char *)password.data(), password.size(), first);
    std::string in((const char *)nonce, len);
    in.append((const char *)first, 20);
    SHA1((const unsigned char *)in.data(), in.size(), second);
    char hex[41];
    for (int i = 0; i < 20; i++)
        snprintf(hex + 2 * i, 3, "%02x", second[i]);
    return hex;
}

struct SvcAuth : ::testing::Test {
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
    }
    void TearDown() override
    {
        svcauth_krzm_set_clock(nullptr);
        set_global_auth_methods(nullptr);
        m.release_auth();
        rpc_lib_t_clean_afteruse();
    }

    // Authenticates a call of flavour with body; the status.
    enum auth_stat auth(int flavour, const bytes &b)
    {
        if (rq.rq_clntcred != nullptr && rq.rq_clntcred != area) free(rq.rq_clntcred);
        body = b;
        memset(&rq, 0, sizeof rq);
        memset(area, 0, 512);
        rq.rq_clntcred = area;
        rq.rq_xprt = &m.x;
        struct rpc_msg msg;
        memset(&msg, 0, sizeof msg);
        msg.rm_call.cb_cred.oa_flavor = flavour;
        msg.rm_call.cb_cred.oa_base = body.empty() ? nullptr : (char *)body.data();
        msg.rm_call.cb_cred.oa_length = (unsigned int)body.size();
        return _authenticate_varp(&rq, &msg, &no_dispatch, get_rpc_t_varp());
    }
    svcauth_krzm_cooked *krzm() { return static_cast<svcauth_krzm_cooked *>(rq.rq_clntcred); }
    // The reply verifier's two words.
    std::pair<uint32_t, uint32_t> verifier()
    {
        EXPECT_EQ(m.x.xp_verf.oa_flavor, AUTH_KRZM);
        EXPECT_EQ(m.x.xp_verf.oa_length, 8u);
        const unsigned char *v = (const unsigned char *)m.x.xp_verf.oa_base;
        auto w = [&](int at) { return (uint32_t)v[at] << 24 | v[at + 1] << 16 | v[at + 2] << 8 | v[at + 3]; };
        return {w(0), w(4)};
    }
    ~SvcAuth()
    {
        if (rq.rq_clntcred != nullptr && rq.rq_clntcred != area) free(rq.rq_clntcred);
    }
};

} // namespace

TEST_F(SvcAuth, FlavourAgainstTheAllowedMethods)
{
    struct {
        const char *what;
        int mask; // 0: no table; -1: a failing look-up
        int flavour;
        bytes body;
        enum auth_stat want;
    } cases[] = {
        {"none without a table", 0, AUTH_NONE, {}, AUTH_OK},
        {"unix without a table", 0, AUTH_UNIX, unix_body(4, 2), AUTH_OK},
        {"gss credential that does not decode", 0, RPCSEC_GSS, {}, AUTH_BADCRED},
        {"unknown flavour", 0, 77, {}, AUTH_TOOWEAK},
        {"unix under mask 16", 16, AUTH_UNIX, unix_body(4, 2), AUTH_TOOWEAK},
        {"krzm under mask 16", 16, AUTH_KRZM, full_cred("x"), AUTH_TOOWEAK},
        {"unix under mask 1", 1, AUTH_UNIX, unix_body(4, 2), AUTH_REJECTEDCRED},
        // AUTH_KRZM stands for methods 2 and 8; each type then needs its own bit.
        {"krzm under mask 4", 4, AUTH_KRZM, full_cred("x"), AUTH_REJECTEDCRED},
        {"krzm full under mask 8", 8, AUTH_KRZM, full_cred("x"), AUTH_REJECTEDCRED},
        {"krzm full under mask 12", 12, AUTH_KRZM, full_cred("x"), AUTH_OK},
        {"krzm nonce under mask 12, logins off", 12, AUTH_KRZM, word(AUTHKRZM_NONCE_REQ), AUTH_REJECTEDCRED},
        // A failing look-up allows what the client side allows then: not AUTH_NONE or AUTH_UNIX.
        {"none after a failed look-up", -1, AUTH_NONE, {}, AUTH_TOOWEAK},
        {"unix after a failed look-up", -1, AUTH_UNIX, unix_body(4, 2), AUTH_TOOWEAK},
        {"krzm after a failed look-up", -1, AUTH_KRZM, full_cred("x"), AUTH_OK},
    };
    for (auto &k : cases) {
        SCOPED_TRACE(k.what);
        if (k.mask == 0)
            set_global_auth_methods(nullptr);
        else
            install_mask(k.mask < 0 ? 0 : k.mask, k.mask < 0);
        EXPECT_EQ(auth(k.flavour, k.body), k.want);
        m.release_auth();
    }
}

TEST_F(SvcAuth, DisabledCheckAcceptsAllButRpcsecGss)
{
    EXPECT_EQ(svcauth_disable_auth_check(1), 0);
    install_mask(16);
    EXPECT_EQ(auth(AUTH_UNIX, {}), AUTH_OK);
    // Nothing was read: the cooked record stays empty.
    EXPECT_EQ(static_cast<svcauth_unix_cooked *>(rq.rq_clntcred)->parms.aup_machname, nullptr);
    EXPECT_EQ(auth(RPCSEC_GSS, {}), AUTH_REJECTEDCRED);
    EXPECT_EQ(svcauth_disable_auth_check(0), 1);
}

TEST_F(SvcAuth, AuthUnixBodiesAreCheckedAndTheNameIsTheResolvedOne)
{
    char local[256];
    kp_getlocalhost(local, sizeof local);
    EXPECT_EQ(auth(AUTH_UNIX, unix_body(255, 32)), AUTH_OK);
    svcauth_unix_cooked *c = static_cast<svcauth_unix_cooked *>(rq.rq_clntcred);
    EXPECT_EQ(c->parms.aup_uid, 501);
    EXPECT_EQ(c->parms.aup_gid, 502);
    EXPECT_EQ(c->parms.aup_len, 32u);
    EXPECT_EQ(c->parms.aup_gids[31], 631u);
    EXPECT_STREQ(c->parms.aup_machname, local);
    EXPECT_EQ(m.x.xp_verf.oa_flavor, AUTH_NONE);

    bytes cut = unix_body(4, 3);
    cut.resize(cut.size() - 2);
    struct {
        const char *what;
        bytes body;
    } bad[] = {
        {"33 groups", unix_body(4, 33)},
        {"256-byte name", unix_body(256, 0)},
        {"body cut inside the groups", cut},
        {"name longer than the body", cat(word(1), word(200))},
        {"empty", {}},
    };
    for (auto &k : bad) {
        SCOPED_TRACE(k.what);
        EXPECT_EQ(auth(AUTH_UNIX, k.body), AUTH_BADCRED);
    }
}

TEST_F(SvcAuth, KrzmReferencesNeedTheConnectionsOwnEntry)
{
    // A reference on a connection that never sent a credential proves nothing.
    EXPECT_EQ(auth(AUTH_KRZM, words({AUTHKRZM_CACHE_REF, 1})), AUTH_BADCRED);
    EXPECT_EQ(m.x.xp_auth_private, nullptr);

    ASSERT_EQ(auth(AUTH_KRZM, full_cred("the server's credential")), AUTH_OK);
    auto v = verifier();
    EXPECT_EQ(v.first, (uint32_t)AUTHKRZM_CACHE_REF);
    uint32_t id = v.second;
    EXPECT_EQ(krzm()->cred.type, (uint32_t)AUTHKRZM_FULL);
    EXPECT_EQ(std::string(krzm()->cred.u.full.val, krzm()->cred.u.full.len), "the server's credential");
    EXPECT_EQ((uint32_t)krzm()->cache_id, id);

    ASSERT_EQ(auth(AUTH_KRZM, words({AUTHKRZM_CACHE_REF, id})), AUTH_OK);
    EXPECT_EQ(std::string(krzm()->cred.u.full.val, krzm()->cred.u.full.len), "the server's credential");
    EXPECT_EQ(verifier(), std::make_pair((uint32_t)AUTHKRZM_CACHE_REF, id));
    EXPECT_EQ(auth(AUTH_KRZM, words({AUTHKRZM_CACHE_REF, id + 1})), AUTH_BADCRED);
    EXPECT_EQ(auth(AUTH_KRZM, words({AUTHKRZM_LOGIN_REF, id})), AUTH_REJECTEDCRED); // logins are off

    // A type-2 value is answered with itself.
    ASSERT_EQ(auth(AUTH_KRZM, words({AUTHKRZM_VALUE, 5})), AUTH_OK);
    EXPECT_EQ(verifier(), std::make_pair((uint32_t)AUTHKRZM_VALUE, 5u));

    // An hour later the entry is gone, and the reference with it.
    fake_now += SVCAUTH_KRZM_LIFE;
    EXPECT_EQ(auth(AUTH_KRZM, words({AUTHKRZM_CACHE_REF, id})), AUTH_BADCRED);
    EXPECT_EQ(m.x.xp_auth_private, nullptr);
    // A new credential makes a new entry with a new id.
    ASSERT_EQ(auth(AUTH_KRZM, full_cred("again")), AUTH_OK);
    EXPECT_NE(verifier().second, id);
}

TEST_F(SvcAuth, KrzmEntryReplacesAnotherFlavoursDataAndTakesLargeCredentials)
{
    m.x.xp_auth_private = malloc(16);
    m.x.xp_auth_destroy = free;
    m.x.xp_auth_flavor = RPCSEC_GSS;
    std::string big(32700, 'b');
    big[0] = 'B';
    ASSERT_EQ(auth(AUTH_KRZM, full_cred(big)), AUTH_OK);
    EXPECT_EQ(m.x.xp_auth_flavor, AUTH_KRZM);
    EXPECT_NE(rq.rq_clntcred, (void *)area); // the dispatcher's area is too small: a heap block
    EXPECT_EQ(std::string(krzm()->cred.u.full.val, krzm()->cred.u.full.len), big);
    uint32_t id = verifier().second;
    ASSERT_EQ(auth(AUTH_KRZM, words({AUTHKRZM_CACHE_REF, id})), AUTH_OK);
    EXPECT_EQ(std::string(krzm()->cred.u.full.val, krzm()->cred.u.full.len), big);
}

TEST_F(SvcAuth, NonceThenLoginWhoseDigestTheServiceChecks)
{
    set_support_authkrzm_login(1);
    EXPECT_EQ(get_support_authkrzm_login(), 1);
    ASSERT_EQ(auth(AUTH_KRZM, word(AUTHKRZM_NONCE_REQ)), AUTH_OK);
    EXPECT_EQ(no_dispatch, 1);
    auto v = verifier();
    EXPECT_EQ(v.first, (uint32_t)AUTHKRZM_LOGIN_REF);
    // The nonce went out at once as the call's result.
    ASSERT_EQ(m.replies.size(), 1u);
    const std::vector<uint8_t> &r = m.replies[0];
    ASSERT_EQ(r.size(), 4u * 3 + 4 + 4 + 8 + 4 + 4 + 8); // xid dir stat, verifier, accept, nonce
    EXPECT_EQ(r[r.size() - 9], 8);                       // its length word
    unsigned char nonce[8];
    memcpy(nonce, r.data() + r.size() - 8, 8);

    std::string digest = hex_digest(nonce, 8, "wonderland");
    ASSERT_EQ(auth(AUTH_KRZM, login_cred("alice", digest, "dom")), AUTH_OK);
    EXPECT_EQ(no_dispatch, 0);
    EXPECT_EQ(verifier(), std::make_pair((uint32_t)AUTHKRZM_LOGIN_REF, v.second));
    char local[256];
    kp_getlocalhost(local, sizeof local);
    EXPECT_EQ(krzm()->cred.type, (uint32_t)AUTHKRZM_LOGIN);
    EXPECT_STREQ(krzm()->cred.u.login.user, "alice");
    EXPECT_STREQ(krzm()->cred.u.login.domain, "dom");
    EXPECT_STREQ(krzm()->host, local);
    EXPECT_EQ(svcauth_krzm_check_login(krzm(), "wonderland"), 1);
    EXPECT_EQ(svcauth_krzm_check_login(krzm(), "wrong"), 0);

    // The login's reference carries the same identity and nonce.
    ASSERT_EQ(auth(AUTH_KRZM, words({AUTHKRZM_LOGIN_REF, v.second})), AUTH_OK);
    EXPECT_STREQ(krzm()->cred.u.login.user, "alice");
    EXPECT_EQ(svcauth_krzm_check_login(krzm(), "wonderland"), 1);

    // A login made up without the nonce fails the service's check.
    ASSERT_EQ(auth(AUTH_KRZM, login_cred("alice", hex_digest(nullptr, 0, "wonderland"), "")), AUTH_OK);
    EXPECT_EQ(svcauth_krzm_check_login(krzm(), "wonderland"), 0);
}

TEST_F(SvcAuth, MalformedKrzmBodiesAreBadCredentials)
{
    set_support_authkrzm_login(1);
    bytes cut_login = login_cred("u", "d", "x");
    cut_login.resize(cut_login.size() - 4);
    struct {
        const char *what;
        bytes body;
        enum auth_stat want;
    } cases[] = {
        {"empty", {}, AUTH_BADCRED},
        {"unknown type", word(9), AUTH_BADCRED},
        {"value too large", words({AUTHKRZM_VALUE, 32745}), AUTH_BADCRED},
        {"largest value", words({AUTHKRZM_VALUE, 32744}), AUTH_OK},
        {"full length beyond the body", words({AUTHKRZM_FULL, 100, 1}), AUTH_BADCRED},
        {"reference without its id", word(AUTHKRZM_CACHE_REF), AUTH_BADCRED},
        {"login user of 256 bytes", login_cred(std::string(256, 'u'), "d", "x"), AUTH_BADCRED},
        {"login user of 255 bytes", login_cred(std::string(255, 'u'), "d", "x"), AUTH_OK},
        {"login cut short", cut_login, AUTH_BADCRED},
    };
    for (auto &k : cases) {
        SCOPED_TRACE(k.what);
        EXPECT_EQ(auth(AUTH_KRZM, k.body), k.want);
    }
    set_support_authkrzm_login(0);
    EXPECT_EQ(auth(AUTH_KRZM, login_cred("u", "d", "x")), AUTH_REJECTEDCRED);
}
