// Our runtime's server side against standard clients: libtirpc clients made
// with rpcgen call the server stand-in (a separate program of our runtime)
// with AUTH_NONE and AUTH_UNIX, with malformed AUTH_UNIX credentials (too
// many groups, a too long machine name), for a program it does not serve and
// for a version outside its range (rpcinfo, which needs rpcbind on its
// well-known port, probes it in tests/rpc/netns). This program links libtirpc
// only, never our runtime.
#include "tests/rpc/lib/peer_proc.h"
#include "tests/support/tempdir.h"

#include <algorithm>
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <rpc/rpc.h>
#include <string>
#include <svct.h>
#include <unistd.h>
#include <vector>

// libtirpc declares its XDR routines with other parameter lists than xdrproc_t.
#define XP(f) ((xdrproc_t)(void (*)(void))(f))

namespace
{

// An authenticator that sends a credential body exactly as given.
struct raw_auth {
    AUTH auth;
    std::vector<char> body;
};

int raw_marshal(AUTH *a, XDR *x)
{
    return xdr_opaque_auth(x, &a->ah_cred) && xdr_opaque_auth(x, &a->ah_verf);
}
void raw_nextverf(AUTH *) {}
int raw_validate(AUTH *, struct opaque_auth *)
{
    return 1;
}
int raw_refresh(AUTH *, void *)
{
    return 0;
}
void raw_destroy(AUTH *a)
{
    delete reinterpret_cast<raw_auth *>(a);
}
int raw_wrap(AUTH *, XDR *x, xdrproc_t p, caddr_t v)
{
    return p(x, v);
}
struct __auth::auth_ops raw_ops = {raw_nextverf, raw_marshal, raw_validate, raw_refresh,
                                   raw_destroy,  raw_wrap,    raw_wrap};

AUTH *make_raw_auth(int flavour, const std::vector<char> &body)
{
    raw_auth *r = new raw_auth;
    memset(&r->auth, 0, sizeof r->auth);
    r->body = body;
    r->auth.ah_cred.oa_flavor = flavour;
    r->auth.ah_cred.oa_base = r->body.data();
    r->auth.ah_cred.oa_length = (u_int)r->body.size();
    r->auth.ah_verf.oa_flavor = AUTH_NONE;
    r->auth.ah_ops = &raw_ops;
    return &r->auth;
}

void put_word(std::vector<char> &b, uint32_t v)
{
    for (int i = 3; i >= 0; i--)
        b.push_back((char)(v >> (8 * i)));
}

// An AUTH_UNIX body with a machine name of namelen bytes and ngids groups.
std::vector<char> unix_body(size_t namelen, uint32_t ngids)
{
    std::vector<char> b;
    put_word(b, 12345);
    put_word(b, (uint32_t)namelen);
    for (size_t i = 0; i < namelen; i++)
        b.push_back('m');
    while (b.size() % 4 != 0)
        b.push_back(0);
    put_word(b, 1001);
    put_word(b, 1002);
    put_word(b, ngids);
    for (uint32_t i = 0; i < ngids; i++)
        put_word(b, 2000 + i);
    return b;
}

std::vector<char> cut(std::vector<char> b, size_t n)
{
    b.erase(b.end() - (std::ptrdiff_t)std::min(n, b.size()), b.end());
    return b;
}

struct TirpcSvc : ::testing::Test {
    kptest::tempdir dir;
    kptest::peer_proc server;

    void SetUp() override { ASSERT_TRUE(server.start({KP_SVC_PEER}, dir.path() + "/server.log")); }

    CLIENT *client(u_long prog, u_long vers)
    {
        struct sockaddr_in sin;
        memset(&sin, 0, sizeof sin);
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sin.sin_port = htons((uint16_t)server.port());
        int sock = RPC_ANYSOCK;
        return clnttcp_create(&sin, prog, vers, &sock, 0, 0);
    }
};

const struct timeval tmo = {20, 0};

std::string local_hostname()
{
    std::string out;
    kptest::run_command("hostname", &out);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
        out.pop_back();
    return out;
}

} // namespace

TEST_F(TirpcSvc, AuthNoneAndAuthUnixCallsAreServed)
{
    CLIENT *c = client(SVCT_PROG, SVCT_V2);
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(clnt_call(c, SVCT_NULL, XP(xdr_void), nullptr, XP(xdr_void), nullptr, tmo),
              RPC_SUCCESS);
    char data[] = "round trip through our server";
    svct_bytes in = {(u_int)sizeof data, data}, out = {0, nullptr};
    ASSERT_EQ(clnt_call(c, SVCT_ECHO, XP(xdr_svct_bytes), (caddr_t)&in, XP(xdr_svct_bytes),
                        (caddr_t)&out, tmo),
              RPC_SUCCESS);
    ASSERT_EQ(out.svct_bytes_len, sizeof data);
    EXPECT_EQ(memcmp(out.svct_bytes_val, data, sizeof data), 0);
    xdr_free(XP(xdr_svct_bytes), (char *)&out);

    svct_who who;
    memset(&who, 0, sizeof who);
    ASSERT_EQ(
        clnt_call(c, SVCT_WHO, XP(xdr_void), nullptr, XP(xdr_svct_who), (caddr_t)&who, tmo),
        RPC_SUCCESS);
    EXPECT_EQ(who.flavour, AUTH_NONE);
    xdr_free(XP(xdr_svct_who), (char *)&who);

    gid_t gids[3] = {7, 8, 9};
    auth_destroy(c->cl_auth);
    c->cl_auth = authunix_create(const_cast<char *>("claimed-name"), 1234, 5678, 3, gids);
    memset(&who, 0, sizeof who);
    ASSERT_EQ(
        clnt_call(c, SVCT_WHO, XP(xdr_void), nullptr, XP(xdr_svct_who), (caddr_t)&who, tmo),
        RPC_SUCCESS);
    EXPECT_EQ(who.flavour, AUTH_UNIX);
    EXPECT_EQ(who.uid, 1234);
    EXPECT_EQ(who.gid, 5678);
    ASSERT_EQ(who.gids.gids_len, 3u);
    EXPECT_EQ(who.gids.gids_val[0], 7u);
    EXPECT_EQ(who.gids.gids_val[2], 9u);
    // The name is the one the caller's address resolves to, not the one it claims.
    EXPECT_STRNE(who.machname, "claimed-name");
    EXPECT_EQ(strncasecmp(who.machname, local_hostname().c_str(), local_hostname().size()), 0)
        << who.machname;
    xdr_free(XP(xdr_svct_who), (char *)&who);
    auth_destroy(c->cl_auth);
    clnt_destroy(c);
}

TEST_F(TirpcSvc, MalformedAuthUnixCredentialsAreRefusedAsBadCredentials)
{
    struct {
        const char *what;
        std::vector<char> body;
        bool accepted;
    } cases[] = {
        // A standard client sends at most 400 bytes of credential.
        {"32 groups", unix_body(100, 32), true},
        {"a 255-byte name", unix_body(255, 1), true},
        {"33 groups", unix_body(8, 33), false},
        {"a 256-byte machine name", unix_body(256, 1), false},
        {"a body cut inside the groups", cut(unix_body(8, 4), 4), false},
        {"an empty body", {}, false},
    };
    for (auto &k : cases) {
        SCOPED_TRACE(k.what);
        CLIENT *c = client(SVCT_PROG, SVCT_V2);
        ASSERT_NE(c, nullptr);
        auth_destroy(c->cl_auth);
        c->cl_auth = make_raw_auth(AUTH_UNIX, k.body);
        enum clnt_stat st =
            clnt_call(c, SVCT_NULL, XP(xdr_void), nullptr, XP(xdr_void), nullptr, tmo);
        if (k.accepted) {
            EXPECT_EQ(st, RPC_SUCCESS);
        } else {
            struct rpc_err err;
            clnt_geterr(c, &err);
            EXPECT_EQ(st, RPC_AUTHERROR);
            EXPECT_EQ(err.re_why, AUTH_BADCRED);
        }
        auth_destroy(c->cl_auth);
        clnt_destroy(c);
    }
}

TEST_F(TirpcSvc, UnknownProgramAndVersionOutsideTheRangeGetTheirReplies)
{
    CLIENT *c = client(SVCT_PROG + 1, 1);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(clnt_call(c, 0, XP(xdr_void), nullptr, XP(xdr_void), nullptr, tmo),
              RPC_PROGUNAVAIL);
    clnt_destroy(c);

    c = client(SVCT_PROG, 7);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(clnt_call(c, 0, XP(xdr_void), nullptr, XP(xdr_void), nullptr, tmo),
              RPC_PROGVERSMISMATCH);
    struct rpc_err err;
    clnt_geterr(c, &err);
    EXPECT_EQ(err.re_vers.low, 2u);
    EXPECT_EQ(err.re_vers.high, 3u);
    // The server names both ends in its message.
    EXPECT_NE(server.errtext().find("version `7' procedure `0' but the server only had versions `2' to `3'"),
              std::string::npos)
        << server.errtext();

    // An unknown procedure of a served version.
    clnt_destroy(c);
    c = client(SVCT_PROG, SVCT_V2);
    EXPECT_EQ(clnt_call(c, 42, XP(xdr_void), nullptr, XP(xdr_void), nullptr, tmo),
              RPC_PROCUNAVAIL);
    clnt_destroy(c);
}
