// Credentials made from an old-style credential for RPCSEC_GSS: the GSS
// credential carries the mechanism data of kind 2 (the credential bytes and
// the impersonation marker), and a context is established with it against
// the stand-in of the host's authentication daemon (the runtime's RPCSEC_GSS
// server with the gsskrzmv1 acceptor), which receives exactly those data;
// signed calls then succeed under the handle auth_create_default picks.
#include "bxr/lib/rap/authgen_cred.h"
#include "bxr/lib/rap/bxr_auth.h"
#include "rpc/lib/auth.h"
#include "rpc/lib/clnt_tcp.h"
#include "rpc/lib/clntauth.h"
#include "rpc/lib/gsskrzmv1.h"
#include "rpc/lib/rpc_state.h"
#include "rpc/lib/xdr.h"
#include "rpc/lib/xdr_untyped.h"
#include "tests/bxr/lib/support/authsvc.h"
#include "tests/rpc/support/authd_standin.h"
#include "tests/support/loopback_names.h"
#include "tests/support/tempdir.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <vector>

using kptest::AUTHD_KEYID;
using kptest::authd_standin;

namespace
{

// The session key the stand-in daemon knows, in place of the local key daemon.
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

bool userinfo_call(CLIENT *c)
{
    AUTH_GET_USERINFO_args args = {AUTHD_KEYID};
    authgsskrzm_get_userinfo_res res;
    memset(&res, 0, sizeof res);
    bool ok = clntauth_get_userinfo_1(&args, c, &res) != nullptr && res.status == 1 &&
              res.u.session.keyid == AUTHD_KEYID;
    __krzm_xdr_free(xdr_untyped<authgsskrzm_get_userinfo_res, xdr_authgsskrzm_get_userinfo_res>, &res);
    return ok;
}

// The mechanism data as the daemon received them: kind, bytes and marker.
struct mech_seen {
    bool decoded = false;
    int kind = 0;
    std::string bytes;
    int marker = -1;
};

mech_seen decode(std::vector<unsigned char> wire)
{
    mech_seen m;
    application_token tok;
    memset(&tok, 0, sizeof tok);
    XDR x;
    __krzm_xdrmem_create(&x, wire.data(), (unsigned int)wire.size(), XDR_DECODE);
    if (!wire.empty() && xdr_application_token(&x, &tok)) {
        m.decoded = true;
        m.kind = (int)tok.type;
        if (tok.type == APPLICATION_TOKEN_BYTES) {
            m.bytes.assign(tok.u.bytes.data.val ? tok.u.bytes.data.val : "", tok.u.bytes.data.len);
            m.marker = tok.u.bytes.flag;
        }
    }
    __krzm_xdr_free(xdr_untyped<application_token, xdr_application_token>, &tok);
    return m;
}

const kp_authgen_cred *node_of(const kp_authgen_cred *list, int type)
{
    for (; list != nullptr; list = list->next)
        if (list->type == type) return list;
    return nullptr;
}

struct BxrAuthGss : ::testing::Test {
    void SetUp() override
    {
        kptest::name_v6_loopback();
        gsskrzmv1_set_ssnkey_source(standin_session);
        krzm_auth_set_retry_wait(10);
        krzm_authinit(nullptr, "bxrstat", 7, nullptr);
    }
    void TearDown() override
    {
        gsskrzmv1_set_ssnkey_source(nullptr);
        set_krzm_auth_uname_override(nullptr);
        rpc_lib_t_clean_afteruse();
    }
};

} // namespace

TEST_F(BxrAuthGss, CredentialFromACredentialEstablishesAContextAndCarriesTheMechanismData)
{
    kptest::tempdir dir;
    authd_standin d(kptest::AUTHD_GOOD, dir.path());
    ASSERT_TRUE(d.ready_ok);
    std::string cred = kptest::auth_standin::make_cred("authhost", kptest::CRED_GOOD);
    krzmsvc_parms svc;
    memset(&svc, 0, sizeof svc);
    svc.ksp_host = const_cast<char *>("localhost");
    svc.ksp_prog = AUTHDPROG;
    svc.ksp_vers = AUTHDVERS;
    kp_authgen_cred *list = nullptr;
    ASSERT_EQ(acquire_kp_authgen_cred_krzmauth(&svc, cred.data(), (unsigned int)cred.size(),
                                               KRZM_FLAVOUR_GSS | KRZM_FLAVOUR_KRZM, &list),
              nullptr);
    const kp_authgen_cred *g = node_of(list, KP_AUTHGEN_CRED_GSS);
    const kp_authgen_cred *k = node_of(list, KP_AUTHGEN_CRED_KRZM);
    ASSERT_NE(g, nullptr);
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(std::string(k->bytes, k->length), cred);
    EXPECT_EQ(list, g); // the GSS credential first, the plain one after it

    CLIENT *c = client_to(d.port);
    ASSERT_NE(c, nullptr);
    struct timeval limit = {60, 0};
    CLNT_CONTROL(c, CLSET_TIMEOUT, (char *)&limit);
    int gss_only = KRZM_FLAVOUR_GSS;
    CLNT_CONTROL(c, CLSET_AUTH_METHODS, (char *)&gss_only);
    AUTH *a = auth_create_default(c, "localhost", list, "localhost", 0);
    ASSERT_NE(a, nullptr);
    int type = 0;
    ASSERT_TRUE(AUTH_CONTROL(a, AUTH_CTL_GET_TYPE, &type));
    EXPECT_EQ(type, AUTH_TYPE_GSS);
    EXPECT_EQ(d.proofs_checked + d.userinfo_asked, 1);
    EXPECT_TRUE(userinfo_call(c));
    EXPECT_TRUE(userinfo_call(c));
    EXPECT_EQ(d.data_calls, 2);
    std::vector<unsigned char> wire;
    {
        std::lock_guard<std::mutex> lk(d.seen_lock);
        wire = d.seen_apptoken;
    }
    mech_seen m = decode(wire);
    ASSERT_TRUE(m.decoded);
    EXPECT_EQ(m.kind, 2);
    EXPECT_EQ(m.bytes, cred);
    EXPECT_EQ(m.marker, 1); // acquire_kp_authgen_cred_krzmauth always impersonates
    clnt_destroy_with_auth(&c);
    free_kp_authgen_cred_list(list);
}

// Through the authentication exchange: without an impersonation record the
// marker is 0, with a user-name override it is 1; the bytes are the decoded credential.
TEST_F(BxrAuthGss, ExchangeGivesTheMarkerOfItsImpersonation)
{
    kptest::auth_standin svc;
    ASSERT_NE(svc.port(), 0);
    svc.route();
    for (int marker : {0, 1}) {
        set_krzm_auth_uname_override(marker ? "operator7" : nullptr);
        kp_authgen_cred *list = nullptr;
        krzmsvc_parms *sp = nullptr;
        errinfo *e =
            acquire_kp_authgen_cred_lsp_host_override(nullptr, nullptr, nullptr, nullptr, -1, nullptr,
                                                      nullptr, KRZM_FLAVOUR_GSS, &list, &sp, "localhost");
        ASSERT_EQ(e, nullptr) << e->text;
        const kp_authgen_cred *g = node_of(list, KP_AUTHGEN_CRED_GSS);
        ASSERT_NE(g, nullptr) << marker;
        EXPECT_EQ(node_of(list, KP_AUTHGEN_CRED_KRZM), nullptr); // not requested
        gsskrzmv1_buffer want = {0, nullptr};
        ASSERT_EQ(gsskrzmv1_get_apptoken(static_cast<const gsskrzmv1_credential *>(g->gss_cred), &want),
                  nullptr);
        mech_seen m = decode(std::vector<unsigned char>((unsigned char *)want.value,
                                                        (unsigned char *)want.value + want.length));
        gsskrzmv1_release_buffer(&want);
        ASSERT_TRUE(m.decoded);
        EXPECT_EQ(m.kind, 2);
        EXPECT_EQ(m.bytes, kptest::auth_standin::make_cred("authhost", kptest::CRED_GOOD));
        EXPECT_EQ(m.marker, marker);
        free_kp_authgen_cred_list(list);
        free_krzmsvc_parms(sp);
    }
}
