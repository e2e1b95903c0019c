// Client names from the backup server's client resources (a resource-database
// stand-in on 127.0.0.1): a name or alias becomes the client's name and its
// aliases enter the cache, a failing query gives no name, and the client-type
// test answers from the server once per two minutes of service time.
#include "bxr/lib/rap/bxr_auth.h"
#include "bxr/lib/rap/rap_client.h"
#include "bxr/lib/resdb/clientname.h"
#include "bxr/lib/resdb/svcdb.h"
#include "liblocal/kp_hostcache.h"
#include "liblocal/kp_time.h"
#include "rpc/lib/gsskrzmv1.h"
#include "rpc/lib/rpc_state.h"
#include "tests/bxr/lib/resdb/resdb_standin.h"
#include "tests/support/loopback_names.h"

#include <gtest/gtest.h>
#include <memory>
#include <stdlib.h>
#include <string.h>

using kptest::resdb_standin;

namespace
{

errinfo *no_session_key(gsskrzmv1_credential *, const gsskrzmv1_cred *)
{
    return err_setstr(ERR_TYPE_GSS, 12003, "no key daemon in the test");
}

struct ClientNamesDb : ::testing::Test {
    std::unique_ptr<resdb_standin> db, agent;
    resdb *handle = nullptr;
    void SetUp() override
    {
        kptest::name_v6_loopback();
        gsskrzmv1_set_ssnkey_source(no_session_key);
        krzm_auth_set_retry_wait(10);
        rap_set_retry_unit(20);
        krzm_authinit(nullptr, nullptr, 7, nullptr);
        agent.reset(new resdb_standin(390113, 1));
        agent->route();
        db.reset(new resdb_standin());
        db->route();
        db->add({{"type", {"BXR client"}}, {"name", {"mars"}}, {"aliases", {"mars-a.test", "mars-b.test"}}});
        db->add({{"type", {"BXR client"}},
                 {"name", {"zeta"}},
                 {"aliases", {}},
                 {"ndmp", {"Yes"}},
                 {"NAS device", {"No"}}});
        set_client_cache_update_style(0);
        errinfo *e = bxr_resdb_net("localhost", &handle);
        ASSERT_EQ(e, nullptr) << (e ? e->text : "");
        set_clientname_db(handle);
    }
    void TearDown() override
    {
        set_clientname_db(nullptr);
        resdb_close(&handle);
        free_client_hostlist_cache();
        db.reset();
        agent.reset();
        rpc_lib_t_clean_afteruse();
    }
};

TEST_F(ClientNamesDb, NamesAndAliasesBecomeTheClientName)
{
    EXPECT_EQ(get_clientname_db(), handle);
    char *c = clientname("mars-b.test");
    ASSERT_NE(c, nullptr);
    EXPECT_STREQ(c, "mars");
    free(c);
    // The aliases are cached now: the other one needs no query.
    int before = db->calls(RAPPROC_GETIDS);
    c = get_client_by_name("mars-a.test");
    ASSERT_NE(c, nullptr);
    EXPECT_STREQ(c, "mars");
    free(c);
    EXPECT_EQ(db->calls(RAPPROC_GETIDS), before);
    EXPECT_TRUE(similarnames("mars-a.test", "mars-b.test"));

    c = clientname("zeta");
    ASSERT_NE(c, nullptr);
    EXPECT_STREQ(c, "zeta");
    free(c);
    EXPECT_EQ(clientname("unknown-client"), nullptr);
    db->fail_next(RAPPROC_GETIDS, 5);
    EXPECT_EQ(clientname("other-unknown"), nullptr);
    set_client_cache_update_style(1);
    EXPECT_EQ(clientname("unknown-again"), nullptr);
}

TEST_F(ClientNamesDb, ClientTypeIsAskedOnceWithinTwoMinutes)
{
    svc_time_reset();
    int before = db->calls(RAPPROC_GETIDS);
    EXPECT_TRUE(is_client_ndmp("localhost", "zeta"));
    EXPECT_TRUE(is_client_ndmp("localhost", "ZETA"));
    EXPECT_EQ(db->calls(RAPPROC_GETIDS) - before, 1);
    EXPECT_FALSE(is_client_nas("localhost", "zeta"));
    EXPECT_EQ(db->calls(RAPPROC_GETIDS) - before, 2);
    EXPECT_FALSE(is_client_ndmp("localhost", "mars"));
    EXPECT_FALSE(is_client_type("localhost", nullptr, "ndmp"));
    EXPECT_FALSE(is_client_type("localhost", "zeta", nullptr));
    // A failing query answers what the cache holds.
    EXPECT_TRUE(is_client_ndmp("localhost", "zeta"));
    db->fail_next(RAPPROC_GETIDS, 5);
    EXPECT_FALSE(is_client_nas("localhost", "zeta"));
    EXPECT_FALSE(is_client_ndmp("no-such-host.invalid", "mars"));
}

} // namespace
