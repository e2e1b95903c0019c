// The feature attributes of the file-system entry in the local-agent
// database, on a resource-database stand-in: several features in one update
// with the rest of the entry kept, a missing feature list (nothing opened),
// no entry, a refused update, and a database that cannot be opened.
#include "bxr/lib/bxrdirs.h"
#include "bxr/lib/rap/bxr_auth.h"
#include "bxr/lib/rap/rap_client.h"
#include "bxr/lib/resdb/svcdb.h"
#include "rpc/lib/gsskrzmv1.h"
#include "rpc/lib/rpc_state.h"
#include "tests/bxr/lib/resdb/resdb_standin.h"
#include "tests/support/loopback_names.h"

#include <gtest/gtest.h>
#include <memory>
#include <string>

namespace
{

errinfo *no_session_key(gsskrzmv1_credential *, const gsskrzmv1_cred *)
{
    return err_setstr(ERR_TYPE_GSS, 12003, "no key daemon in the test");
}

struct LadbFeatures : ::testing::Test {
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
    }
    void TearDown() override
    {
        agent.reset();
        rpc_lib_t_clean_afteruse();
    }
    // The values of name on the first stored resource, joined by commas.
    std::string values(const char *name)
    {
        resdb *db = nullptr;
        EXPECT_EQ(bxr_ladb_net("localhost", &db), nullptr);
        attrlist q = attrlist_build("type", "BXRLA", nullptr, nullptr);
        reslist *l = nullptr;
        EXPECT_EQ(resdb_query(db, q, nullptr, 1, &l), nullptr);
        attrlist_free(q);
        std::string out;
        attr *a = l != nullptr ? attrlist_find(l->rl_attrs, name) : nullptr;
        for (val *v = a != nullptr ? a->values : nullptr; v != nullptr; v = v->next)
            out += std::string(out.empty() ? "" : ",") + v->text;
        reslist_free(l);
        resdb_close(&db);
        return out;
    }
};

TEST_F(LadbFeatures, FeaturesReplacedInOneUpdateAndTheRestKept)
{
    agent->add(
        {{"type", {"BXRLA"}}, {"name", {"la"}}, {"servers", {"srv1", "srv2"}}, {"fs features", {"old"}}});
    attrlist f = attrlist_build("fs features", "dedup", "synthetic full", nullptr, "block based", "yes",
                                nullptr, nullptr);
    errinfo *e = update_bxrladb_fs_entry_features(f);
    attrlist_free(f);
    ASSERT_EQ(e, nullptr) << e->text;
    EXPECT_EQ(agent->calls(RAPPROC_UPDATE), 1);
    EXPECT_EQ(values("fs features"), "dedup,synthetic full");
    EXPECT_EQ(values("block based"), "yes");
    EXPECT_EQ(values("servers"), "srv1,srv2");
    EXPECT_EQ(values("name"), "la");
}

TEST_F(LadbFeatures, FailuresAreReturnedAndTheEntryIsUnchanged)
{
    struct row {
        const char *what;
        bool entry;    // the database holds the entry
        bool features; // a feature list is given
        int fail_proc; // a procedure answering with an error, or 0
        int msgnum;    // expected message number, or -1 for the stand-in's error (code 35005)
        const char *text;
    } rows[] = {
        {"no features", true, false, 0, 0, "Missing feature for ladb FS entry update"},
        {"no entry", false, true, 0, 150003, "Unable to find the 'BXRLA' resource in the local database."},
        {"query refused", true, true, RAPPROC_GETIDS, -1, nullptr},
        {"update refused", true, true, RAPPROC_UPDATE, -1, nullptr},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        agent.reset(); // the old stand-in leaves its route before the new one takes it
        agent.reset(new kptest::resdb_standin(390113, 1));
        agent->route();
        if (r.entry) agent->add({{"type", {"BXRLA"}}, {"fs features", {"old"}}});
        if (r.fail_proc != 0) agent->fail_next((uint32_t)r.fail_proc, 35005);
        attrlist f = r.features ? attrlist_build("fs features", "new", nullptr, nullptr) : nullptr;
        errinfo *e = update_bxrladb_fs_entry_features(f);
        attrlist_free(f);
        ASSERT_NE(e, nullptr);
        if (r.msgnum >= 0) {
            EXPECT_EQ(e->stx.msgnum, r.msgnum);
            EXPECT_STREQ(e->text, r.text);
        } else {
            EXPECT_EQ(e->code, 35005);
        }
        err_free(e);
        if (!r.features) {
            EXPECT_EQ(agent->calls(RAPPROC_GETIDS), 0); // nothing was opened or asked
        }
        if (r.entry) {
            EXPECT_EQ(values("fs features"), "old");
        }
    }
}

TEST_F(LadbFeatures, ADatabaseThatCannotBeOpenedIsAnError)
{
    agent.reset(); // nothing answers on the route any more
    attrlist f = attrlist_build("fs features", "new", nullptr, nullptr);
    errinfo *e = update_bxrladb_fs_entry_features(f);
    attrlist_free(f);
    ASSERT_NE(e, nullptr);
    EXPECT_NE(e->code, 0);
    err_free(e);
}

} // namespace
