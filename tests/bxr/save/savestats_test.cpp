// The job statistics a server save session sends: the client's names, id and
// restricted data zone from the resource-database stand-in on 127.0.0.1, and
// the option values where the database knows nothing or cannot be reached.
#include "bxr/lib/rap/bxr_auth.h"
#include "bxr/lib/rap/rap_client.h"
#include "bxr/lib/resdb/svcdb.h"
#include "bxr/save/savesessrun.h"
#include "rpc/lib/gsskrzmv1.h"
#include "rpc/lib/rpc_state.h"
#include "tests/bxr/lib/resdb/resdb_standin.h"
#include "tests/support/loopback_names.h"

#include <gtest/gtest.h>
#include <memory>
#include <string>

namespace
{

// Ignores both arguments and answers each request with the same error, so no session key ever
// comes from this source.
errinfo *no_session_key(gsskrzmv1_credential *, const gsskrzmv1_cred *)
{
    return err_setstr(ERR_TYPE_GSS, 12003, "no key daemon in the test");
}

std::string value(attrlist l, const char *name)
{
    const char *v = attrlist_getvalue(l, name);
    return v != nullptr ? v : "<none>";
}

struct SaveStats : ::testing::Test {
    std::unique_ptr<kptest::resdb_standin> agent;
    std::unique_ptr<kptest::resdb_standin> db;
    save_flags flags;
    saveset_state state{};
    void SetUp() override
    {
        kptest::name_v6_loopback();
        gsskrzmv1_set_ssnkey_source(no_session_key);
        krzm_auth_set_retry_wait(10);
        rap_set_retry_unit(20);
        krzm_authinit(nullptr, nullptr, 7, nullptr);
        agent.reset(new kptest::resdb_standin(390113, 1));
        agent->route();
        db.reset(new kptest::resdb_standin());
        db->route();
        // The flags name this client by its alias "hosta", so a result of "hosta.example" shows
        // that the name came from this record and not from the option.
        db->add({{"type", {"BXR client"}},
                 {"name", {"hosta.example"}},
                 {"aliases", {"hosta", "hosta.example"}},
                 {"client id", {"9f1e-22c4"}}});
        // This record has no client id, so the id expected when "indexer" is the index client can
        // only be that of hosta.
        db->add({{"type", {"BXR client"}}, {"name", {"indexer.example"}}, {"aliases", {"indexer"}}});
        // The zone lists its members by their short aliases, while the statistics report the full
        // names.
        db->add({{"type", {"BXR restricted data zone"}},
                 {"name", {"zone-east"}},
                 {"client", {"indexer", "hosta"}}});
        save_flags_init(&flags);
        // The const_cast only satisfies the field's type: a string literal must be neither written
        // to nor freed through these flags.
        flags.client = const_cast<char *>("hosta");
        flags.level = 0;
        state.name = const_cast<char *>("/data");
        state.savetime = 1700000123;
    }
    void TearDown() override
    {
        state.name = nullptr;
        Svcdb_cleanup();
        db.reset();
        agent.reset();
        rpc_lib_t_clean_afteruse();
    }
};

TEST_F(SaveStats, NamesIdAndZoneComeFromTheResourceDatabase)
{
    // The zone follows the index client: in the last row the client is still hosta, which
    // zone-east lists, yet no zone is expected.
    struct {
        const char *index_client;
        const char *index_name, *zone;
    } cases[] = {
        {nullptr, "hosta.example", "zone-east"},     // the index client is the client
        {"indexer", "indexer.example", "zone-east"}, // an index client the database knows
        {"elsewhere", "elsewhere", "<none>"},        // one it does not: the option's value, no zone
    };
    for (const auto &c : cases) {
        flags.index_client = const_cast<char *>(c.index_client);
        attrlist s = session_backup_stats("localhost", &flags, &state);
        // The null of the first row needs a printable substitute here.
        SCOPED_TRACE(c.index_client != nullptr ? c.index_client : "none");
        EXPECT_EQ(value(s, "Client name"), "hosta.example");
        EXPECT_EQ(value(s, "Client ID"), "9f1e-22c4");
        EXPECT_EQ(value(s, "Index client name"), c.index_name);
        EXPECT_EQ(value(s, "Restricted Data Zone"), c.zone);
        EXPECT_EQ(value(s, "Savetime"), "1700000123");
        EXPECT_EQ(value(s, "Saveset name"), "/data");
        EXPECT_EQ(value(s, "Backup level"), "full");
        EXPECT_EQ(value(s, "Backup type"), "save");
        attrlist_free(s);
    }
    flags.index_client = nullptr;
}

TEST_F(SaveStats, AClientTheDatabaseLacksOrNoDatabaseGivesTheOptionValues)
{
    // The database answers in this half, but no record has this name or alias.
    flags.client = const_cast<char *>("stranger");
    attrlist s = session_backup_stats("localhost", &flags, &state);
    EXPECT_EQ(value(s, "Client name"), "stranger");
    EXPECT_EQ(value(s, "Client ID"), "<none>");
    EXPECT_EQ(value(s, "Index client name"), "stranger");
    attrlist_free(s);

    flags.client = const_cast<char *>("hosta");
    flags.index_client = const_cast<char *>("indexer");
    // The .invalid domain is reserved and never resolves, so even hosta, which has a record, keeps
    // its short name and gets no id.
    s = session_backup_stats("no-such-host.invalid", &flags, &state);
    EXPECT_EQ(value(s, "Client name"), "hosta");
    EXPECT_EQ(value(s, "Client ID"), "<none>");
    EXPECT_EQ(value(s, "Index client name"), "indexer");
    EXPECT_EQ(value(s, "Restricted Data Zone"), "<none>");
    EXPECT_EQ(value(s, "Backup or clone"), "Backup");
    attrlist_free(s);
    flags.index_client = nullptr;
}

} // namespace
