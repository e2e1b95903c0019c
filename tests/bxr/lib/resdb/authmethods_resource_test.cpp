// The method list read from the local agent resource on a resource-database
// stand-in, through the database handle and through a bxrexecd connection:
// the rules, the maximum authentication attempts, the DNS lifetimes (only
// when both are given), a resource without rules, and neither source.
#include "bxr/lib/authmethods.h"
#include "bxr/lib/rap/bxr_auth.h"
#include "bxr/lib/rap/rap_client.h"
#include "bxr/lib/resdb/svcdb.h"
#include "liblocal/kp_inet.h"
#include "rpc/lib/gsskrzmv1.h"
#include "rpc/lib/rpc_state.h"
#include "tests/bxr/lib/resdb/resdb_standin.h"
#include "tests/support/loopback_names.h"

#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <memory>
#include <string.h>

namespace
{

errinfo *no_session_key(gsskrzmv1_credential *, const gsskrzmv1_cred *)
{
    return err_setstr(ERR_TYPE_GSS, 12003, "no key daemon in the test");
}

int lookup(auth_method_list *list, const char *addr)
{
    struct sockaddr_in sin;
    memset(&sin, 0, sizeof sin);
    sin.sin_family = AF_INET;
    inet_pton(AF_INET, addr, &sin.sin_addr);
    int bits = -1;
    errinfo *e = auth_methods_lookup(list, (struct sockaddr *)&sin, &bits);
    EXPECT_EQ(e, nullptr);
    return bits;
}

struct AuthMethodResource : ::testing::Test {
    std::unique_ptr<kptest::resdb_standin> agent;
    void SetUp() override
    {
        kptest::name_v6_loopback();
        gsskrzmv1_set_ssnkey_source(no_session_key);
        krzm_auth_set_retry_wait(10);
        rap_set_retry_unit(20);
        krzm_authinit(nullptr, nullptr, 7, nullptr);
        agent.reset(new kptest::resdb_standin(390113, 1));
        agent->route();
        kp_inet_cache_set_ttls(KP_INET_TTL_DEFAULT, KP_INET_TTL_DEFAULT);
    }
    void TearDown() override
    {
        kp_inet_cache_set_ttls(KP_INET_TTL_DEFAULT, KP_INET_TTL_DEFAULT);
        agent.reset();
        // The connection to the agent named its host as this thread's server of authentication.
        krzm_authoverride(nullptr, nullptr, nullptr, nullptr);
        rpc_lib_t_clean_afteruse();
    }
};

TEST_F(AuthMethodResource, ThroughTheDatabaseAndTheConnection)
{
    agent->add({{"type", {"BXRLA"}},
                {"auth methods", {"10.0.0.0/8,bxrlogon", get_default_auth_entry()}},
                {"max auth attempts", {"5"}},
                {"positive DNS cache TTL", {"120"}},
                {"negative DNS cache TTL", {"30"}}});
    resdb *db = nullptr;
    ASSERT_EQ(bxr_ladb_net("localhost", &db), nullptr);
    for (int through_clnt = 0; through_clnt < 2; through_clnt++) {
        SCOPED_TRACE(through_clnt);
        auth_method_list *list = nullptr;
        errinfo *e = through_clnt ? create_auth_methods(&list, nullptr, resnet_share_handle(db))
                                  : create_auth_methods(&list, db, nullptr);
        ASSERT_EQ(e, nullptr) << e->text;
        ASSERT_NE(list, nullptr);
        EXPECT_EQ(lookup(list, "10.1.2.3"), 8);
        EXPECT_EQ(lookup(list, "192.0.2.1"), 31); // the default rule covers every other peer
        auth_methods_free(list);
        EXPECT_EQ(get_max_auth_attempts(), 5);
        int pos = 0, neg = 0;
        kp_inet_cache_get_ttls(&pos, &neg);
        EXPECT_EQ(pos, 120);
        EXPECT_EQ(neg, 30);
        kp_inet_cache_set_ttls(KP_INET_TTL_DEFAULT, KP_INET_TTL_DEFAULT);
    }
    resdb_close(&db);
    // A later resource replaces the maximum again (and gives back the default for the other tests).
    agent.reset();
    agent.reset(new kptest::resdb_standin(390113, 1));
    agent->route();
    agent->add({{"type", {"BXRLA"}}, {"auth methods", {"0.0.0.0/0,bxrauth"}}, {"max auth attempts", {"8"}}});
    ASSERT_EQ(bxr_ladb_net("localhost", &db), nullptr);
    auth_method_list *list = nullptr;
    ASSERT_EQ(create_auth_methods(&list, db, nullptr), nullptr);
    auth_methods_free(list);
    EXPECT_EQ(get_max_auth_attempts(), AUTH_MAX_ATTEMPTS_DEFAULT);
    resdb_close(&db);
}

TEST_F(AuthMethodResource, OneLifetimeAloneIsNotInstalled)
{
    agent->add(
        {{"type", {"BXRLA"}}, {"auth methods", {"0.0.0.0/0,bxrauth"}}, {"positive DNS cache TTL", {"5"}}});
    resdb *db = nullptr;
    ASSERT_EQ(bxr_ladb_net("localhost", &db), nullptr);
    auth_method_list *list = nullptr;
    ASSERT_EQ(create_auth_methods(&list, db, nullptr), nullptr);
    EXPECT_EQ(lookup(list, "192.0.2.1"), 24);
    auth_methods_free(list);
    int pos = 0, neg = 0;
    kp_inet_cache_get_ttls(&pos, &neg);
    EXPECT_EQ(pos, KP_INET_TTL_DEFAULT);
    resdb_close(&db);
}

TEST_F(AuthMethodResource, WithoutRulesOrSource)
{
    agent->add({{"type", {"BXRLA"}}, {"name", {"x"}}});
    resdb *db = nullptr;
    ASSERT_EQ(bxr_ladb_net("localhost", &db), nullptr);
    auth_method_list *list = nullptr;
    errinfo *e = create_auth_methods(&list, db, nullptr);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->stx.msgnum, 86525);
    EXPECT_EQ(e->code, 32012);
    EXPECT_EQ(list, nullptr);
    err_free(e);
    resdb_close(&db);
    e = create_auth_methods(&list, nullptr, nullptr);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(ERR_CODE_NUMBER(e->code), EINVAL);
    err_free(e);
}

} // namespace
