// This runtime's own clients against the server stand-in made of its server
// side (a separate program, over TCP): AUTH_UNIX, and AUTH_KRZM with a full
// credential, its shorthand, a shorthand the connection never granted (the
// client refreshes to its full credential) and the nonce login, whose digest
// the stand-in's login routine checks against the password.
#include "rpc/lib/authkrzm.h"
#include "rpc/lib/clnt_tcp.h"
#include "tests/rpc/lib/peer_proc.h"
#include "tests/rpc/lib/xdr_streams.h"
#include "tests/rpc/support/svct_proto.h"
#include "tests/support/loopback_names.h"
#include "tests/support/tempdir.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string>

using namespace kptest;

namespace
{

// Runs each test against a freshly started server process: the fixture starts it, connect() opens
// a TCP client, use() swaps in the authenticator under test, and who() makes the call whose reply
// tells how the server saw the caller. The client library fetches a full credential through
// callout(), which counts its runs in the global callouts. SetUp sets that count back to zero, so
// a test can tell a newly fetched credential from a reused shorthand. A reply that was decoded
// must go through CLNT_FREERES while its client still exists.
int callouts = 0;
const std::string server_name = "backup-server";

// The backup server's credential: 16 bytes, then its name.
bytes credential()
{
    // counted() writes a length word and pads to four bytes, so the 13-letter name takes 4 + 13 +
    // 3 bytes and the credential 36 in all.
    return cat(bytes(16, 0x5a), counted(server_name));
}

int callout(const char *, CLIENT *, char **out, unsigned int *length)
{
    callouts++;
    // The bytes are handed over in a heap copy because b ends with this function.
    bytes b = credential();
    *out = (char *)malloc(b.size());
    memcpy(*out, b.data(), b.size());
    *length = (unsigned int)b.size();
    return 1;
}

uint32_t cred_type(AUTH *a)
{
    // A body too short for the type word gives 99 instead of a read past its end.
    if (a->ah_cred.oa_length < 4) return 99;
    // Unsigned bytes keep values above 127 from being sign-extended; 00 00 00 02 gives 2.
    const unsigned char *p = (const unsigned char *)a->ah_cred.oa_base;
    return (uint32_t)p[0] << 24 | p[1] << 16 | p[2] << 8 | p[3];
}

struct SvcWire : ::testing::Test {
    // Declared before server so that it is destroyed after it: the server's log lies in this
    // directory.
    kptest::tempdir dir;
    peer_proc server;

    void SetUp() override
    {
        callouts = 0;
        name_v6_loopback();
        set_authkrzm_callout(callout);
        // A fatal failure in SetUp makes gtest skip the test body, so no test runs without a
        // server.
        ASSERT_TRUE(server.start({KP_SVC_PEER}, dir.path() + "/server.log"));
    }
    void TearDown() override
    {
        set_authkrzm_callout(nullptr);
        rpc_lib_t_clean_afteruse();
    }
    CLIENT *connect()
    {
        struct sockaddr_in sin;
        memset(&sin, 0, sizeof sin);
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sin.sin_port = htons((uint16_t)server.port());
        // As with the standard clnttcp_create, a negative socket asks for a new one to be opened.
        int sock = -1;
        CLIENT *c = __krzm_clnttcp_create((struct sockaddr *)&sin, SVCT_PROG, SVCT_V2, &sock, 0, 0);
        // ASSERT_NE cannot be used in a function that returns a value, so callers check for null
        // themselves.
        EXPECT_NE(c, nullptr);
        return c;
    }
    static void use(CLIENT *c, AUTH *a)
    {
        // ASSERT leaves just this function, so callers wrap the call in ASSERT_NO_FATAL_FAILURE.
        // On null the client keeps the authenticator it had.
        ASSERT_NE(a, nullptr);
        if (c->cl_auth != nullptr) AUTH_DESTROY(c->cl_auth);
        c->cl_auth = a;
    }
    // Calls proc for the caller's identity; the call status.
    static enum clnt_stat who(CLIENT *c, uint32_t proc, svct_who *w)
    {
        // Bounds the wait to 20 seconds. The result is zeroed before the call because XDR decoding
        // allocates where it finds a null pointer.
        struct timeval tmo = {20, 0};
        *w = svct_who{};
        return CLNT_CALL(c, proc, __krzm_xdr_void, nullptr, xdr_svct_who, w, tmo);
    }
};

} // namespace

TEST_F(SvcWire, AuthUnixCallerIsNamedByItsAddress)
{
    CLIENT *c = connect();
    ASSERT_NE(c, nullptr);
    unsigned int gids[2] = {40, 41};
    ASSERT_NO_FATAL_FAILURE(use(c, __krzm_authsys_create("not-me", 321, 654, 2, gids)));
    svct_who w;
    ASSERT_EQ(who(c, SVCT_WHO, &w), RPC_SUCCESS) << __krzm_clnt_sperror(c, "who");
    EXPECT_EQ(w.flavour, AUTH_UNIX);
    EXPECT_EQ(w.uid, 321);
    EXPECT_EQ(w.gid, 654);
    // Fatal, because gids[1] may be read only when two groups came back.
    ASSERT_EQ(w.ngids, 2u);
    EXPECT_EQ(w.gids[1], 41u);
    EXPECT_STRNE(w.machname, "not-me");
    CLNT_FREERES(c, xdr_svct_who, &w);
    clnt_destroy_with_auth(&c);
}

TEST_F(SvcWire, KrzmFullCredentialThenItsShorthand)
{
    CLIENT *c = connect();
    ASSERT_NE(c, nullptr);
    ASSERT_NO_FATAL_FAILURE(use(c, authkrzm_create(c, "job", nullptr)));
    EXPECT_EQ(cred_type(c->cl_auth), (uint32_t)AUTHKRZM_FULL);
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        svct_who w;
        // Round 0 sends the full credential and its reply brings the shorthand; rounds 1 and 2
        // send that shorthand.
        ASSERT_EQ(who(c, SVCT_WHO, &w), RPC_SUCCESS) << __krzm_clnt_sperror(c, "who");
        EXPECT_EQ(w.flavour, AUTH_KRZM);
        // The shorthand stands for the same credential on the server.
        EXPECT_EQ(bytes(w.krzm_data, w.krzm_data + w.krzm_len), credential());
        CLNT_FREERES(c, xdr_svct_who, &w);
        EXPECT_EQ(cred_type(c->cl_auth), (uint32_t)AUTHKRZM_CACHE_REF);
    }
    EXPECT_EQ(callouts, 1);
    clnt_destroy_with_auth(&c);
}

TEST_F(SvcWire, ShorthandOfAnotherConnectionIsRefusedAndTheClientSendsItsCredential)
{
    CLIENT *first = connect();
    ASSERT_NE(first, nullptr);
    ASSERT_NO_FATAL_FAILURE(use(first, authkrzm_create(first, "job", nullptr)));
    svct_who w;
    ASSERT_EQ(who(first, SVCT_WHO, &w), RPC_SUCCESS);
    CLNT_FREERES(first, xdr_svct_who, &w);
    ASSERT_EQ(cred_type(first->cl_auth), (uint32_t)AUTHKRZM_CACHE_REF);

    // The handle moves to a new connection, which holds no entry for its shorthand.
    CLIENT *second = connect();
    ASSERT_NE(second, nullptr);
    ASSERT_NO_FATAL_FAILURE(use(second, first->cl_auth));
    // Cleared so that the authenticator has one owner; use() has already given it to second.
    first->cl_auth = nullptr;
    CLNT_DESTROY(first);
    ASSERT_EQ(who(second, SVCT_WHO, &w), RPC_SUCCESS) << __krzm_clnt_sperror(second, "who");
    EXPECT_EQ(bytes(w.krzm_data, w.krzm_data + w.krzm_len), credential());
    CLNT_FREERES(second, xdr_svct_who, &w);
    EXPECT_EQ(callouts, 2); // refreshed through the callout
    EXPECT_EQ(cred_type(second->cl_auth), (uint32_t)AUTHKRZM_CACHE_REF);
    clnt_destroy_with_auth(&second);
}

TEST_F(SvcWire, NonceLoginIsCheckedByTheLoginRoutine)
{
    struct {
        const char *password;
        bool ok;
    } cases[] = {{"wonderland", true}, {"looking-glass", false}};
    for (auto &k : cases) {
        SCOPED_TRACE(k.password);
        // Each password gets its own connection, so the accepted login cannot influence the
        // refused one.
        CLIENT *c = connect();
        ASSERT_NE(c, nullptr);
        AUTH *login = authkrzm_login_with_nonce_create(c, "alice", k.password, "dom");
        ASSERT_NO_FATAL_FAILURE(use(c, login));
        svct_who w;
        enum clnt_stat st = who(c, SVCT_LOGIN, &w);
        if (k.ok) {
            ASSERT_EQ(st, RPC_SUCCESS) << __krzm_clnt_sperror(c, "login");
            EXPECT_EQ(w.login_ok, 1);
            EXPECT_EQ(w.krzm_type, AUTHKRZM_LOGIN);
            EXPECT_STREQ(w.krzm_user, "alice");
            EXPECT_STRNE(w.krzm_host, "");
            CLNT_FREERES(c, xdr_svct_who, &w);
        } else {
            // A refused call brings no result, so there is nothing to free on this path.
            EXPECT_EQ(st, RPC_AUTHERROR);
        }
        clnt_destroy_with_auth(&c);
    }
}
