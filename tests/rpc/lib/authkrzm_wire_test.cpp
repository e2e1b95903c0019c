// AUTH_KRZM on the wire, over TCP and UDP, against the libtirpc echo server
// with its flavour-30013 handler: the full credential from the callout is
// answered with a shorthand that later calls send; a shorthand near its end
// (a faked clock) is renewed through the callout; a shorthand the server has
// forgotten is rejected and the call succeeds after a refresh; a type-2
// verifier keeps the full credential; a login's shorthand returns to the
// login at the next call. The server's log shows what it was sent.
#include "rpc/lib/authkrzm.h"
#include "rpc/lib/clnt_tcp.h"
#include "rpc/lib/clnt_udp.h"
#include "tests/rpc/lib/peer_proc.h"
#include "tests/rpc/lib/xdr_streams.h"
#include "tests/support/tempdir.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string>

using namespace kptest;

namespace
{

const uint32_t KPECHO = 0x2004e901;

time_t fake_now = 2000000;
time_t fake_clock()
{
    return fake_now;
}

std::string server_name;
int callouts = 0;

// The backup server's credential as the callout delivers it: 16 bytes, then the server's name.
int callout(const char *, CLIENT *, char **out, unsigned int *length)
{
    callouts++;
    bytes b = cat(bytes(16, 0x5a), counted(server_name));
    *out = (char *)malloc(b.size());
    memcpy(*out, b.data(), b.size());
    *length = (unsigned int)b.size();
    return 1;
}

// The type word of the credential the handle sends next.
uint32_t cred_type(AUTH *a)
{
    if (a->ah_cred.oa_length < 4) return 99;
    const unsigned char *p = (const unsigned char *)a->ah_cred.oa_base;
    return (uint32_t)p[0] << 24 | p[1] << 16 | p[2] << 8 | p[3];
}

struct AuthKrzmWire : ::testing::TestWithParam<int> {
    kptest::tempdir dir;
    peer_proc server;
    CLIENT *clnt = nullptr;

    void SetUp() override
    {
        callouts = 0;
        fake_now = 2000000;
        authkrzm_set_clock(fake_clock);
        set_authkrzm_callout(callout);
        ASSERT_TRUE(server.start({KP_KRZM_ECHO_SERVER}, dir.path() + "/server.log"));
        struct sockaddr_in sin;
        memset(&sin, 0, sizeof sin);
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sin.sin_port = htons((uint16_t)server.port());
        int sock = -1;
        clnt = GetParam() == 6 ? __krzm_clnttcp_create((struct sockaddr *)&sin, KPECHO, 1, &sock, 0, 0)
                               : __krzm_clntudp_create((struct sockaddr *)&sin, KPECHO, 1, {1, 0}, &sock);
        ASSERT_NE(clnt, nullptr);
    }
    void TearDown() override
    {
        clnt_destroy_with_auth(&clnt);
        authkrzm_set_clock(nullptr);
        set_authkrzm_callout(nullptr);
    }

    enum clnt_stat null_call()
    {
        struct timeval tmo = {10, 0};
        return CLNT_CALL(clnt, 0, __krzm_xdr_void, nullptr, __krzm_xdr_void, nullptr, tmo);
    }

    void use(AUTH *a)
    {
        ASSERT_NE(a, nullptr);
        if (clnt->cl_auth != nullptr) AUTH_DESTROY(clnt->cl_auth);
        clnt->cl_auth = a;
    }
};

} // namespace

TEST_P(AuthKrzmWire, ShorthandIsSentThenRenewedThroughTheCalloutNearItsEnd)
{
    server_name = "srv";
    ASSERT_NO_FATAL_FAILURE(use(authkrzm_create(clnt, "job", nullptr)));
    EXPECT_EQ(callouts, 1);
    ASSERT_EQ(null_call(), RPC_SUCCESS) << __krzm_clnt_sperror(clnt, "call");
    EXPECT_EQ(cred_type(clnt->cl_auth), AUTHKRZM_CACHE_REF);
    ASSERT_EQ(null_call(), RPC_SUCCESS);
    ASSERT_EQ(null_call(), RPC_SUCCESS);
    EXPECT_EQ(server.errtext(), "krzm: full srv\nkrzm: ref 1 accepted\nkrzm: ref 1 accepted\n");

    fake_now += AUTHKRZM_SHORTHAND_LIFE - AUTHKRZM_RENEW_MARGIN; // at the renewal margin
    ASSERT_EQ(null_call(), RPC_SUCCESS);
    EXPECT_EQ(callouts, 2);
    ASSERT_EQ(null_call(), RPC_SUCCESS);
    EXPECT_EQ(
        server.errtext(),
        "krzm: full srv\nkrzm: ref 1 accepted\nkrzm: ref 1 accepted\nkrzm: full srv\nkrzm: ref 2 accepted\n");
}

TEST_P(AuthKrzmWire, ForgottenShorthandIsRejectedAndTheCallSucceedsAfterARefresh)
{
    server_name = "forgetful";
    ASSERT_NO_FATAL_FAILURE(use(authkrzm_create(clnt, "job", nullptr)));
    ASSERT_EQ(null_call(), RPC_SUCCESS);
    ASSERT_EQ(null_call(), RPC_SUCCESS);
    ASSERT_EQ(null_call(), RPC_SUCCESS) << __krzm_clnt_sperror(clnt, "call");
    EXPECT_EQ(callouts, 2);
    EXPECT_EQ(server.errtext(), "krzm: full forgetful\nkrzm: ref 1 accepted\nkrzm: ref 1 rejected\n"
                                "krzm: full forgetful\n");
    EXPECT_EQ(cred_type(clnt->cl_auth), AUTHKRZM_CACHE_REF);
}

TEST_P(AuthKrzmWire, ValueVerifierKeepsTheFullCredential)
{
    server_name = "value-only";
    ASSERT_NO_FATAL_FAILURE(use(authkrzm_create(clnt, "job", nullptr)));
    ASSERT_EQ(null_call(), RPC_SUCCESS);
    ASSERT_EQ(null_call(), RPC_SUCCESS);
    EXPECT_EQ(cred_type(clnt->cl_auth), AUTHKRZM_FULL);
    EXPECT_EQ(server.errtext(), "krzm: full value-only\nkrzm: full value-only\n");
    EXPECT_EQ(callouts, 1);
}

TEST_P(AuthKrzmWire, LoginShorthandReturnsToTheLoginAtTheNextCall)
{
    ASSERT_NO_FATAL_FAILURE(
        use(authkrzm_login_create(clnt, "alice", "5f4dcc3b5aa765d61d8327deb882cf99", "dom")));
    ASSERT_EQ(null_call(), RPC_SUCCESS);
    EXPECT_EQ(cred_type(clnt->cl_auth), AUTHKRZM_LOGIN_REF);
    ASSERT_EQ(null_call(), RPC_SUCCESS);
    EXPECT_EQ(server.errtext(), "krzm: login alice\nkrzm: login alice\n");
    EXPECT_EQ(callouts, 0);
}

INSTANTIATE_TEST_SUITE_P(Transports, AuthKrzmWire, ::testing::Values(6, 17),
                         [](const ::testing::TestParamInfo<int> &i) { return i.param == 6 ? "tcp" : "udp"; });
