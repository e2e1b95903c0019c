// The wait for a free storage-node session against a resource-database
// stand-in: the first value of the version decides for each device; no time
// answers 0 at once; an unknown storage node answers 0.
#include "bxr/lib/rap/bxr_auth.h"
#include "bxr/lib/resdb/sesswait.h"
#include "bxr/lib/resdb/svcdb.h"
#include "rpc/lib/gsskrzmv1.h"
#include "rpc/lib/rpc_state.h"
#include "tests/bxr/lib/resdb/resdb_standin.h"
#include "tests/support/fdcapture.h"
#include "tests/support/loopback_names.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>
#include <memory>

namespace
{

errinfo *no_session_key(gsskrzmv1_credential *, const gsskrzmv1_cred *)
{
    return err_setstr(ERR_TYPE_GSS, 12003, "no key daemon in the test");
}

TEST(SessionWait, FreeSessionOfTheVersion)
{
    kptest::name_v6_loopback();
    gsskrzmv1_set_ssnkey_source(no_session_key);
    krzm_authinit(nullptr, nullptr, 7, nullptr);
    {
        kptest::resdb_standin agent(390113, 1), db;
        agent.route();
        db.route();
        db.add({{"type", {"BXR Storage Node"}},
                {"name", {"sn1"}},
                {"list of configured devices", {"d1", "d2"}}});
        // Id 5 is version 505; d1 is full, d2 has a session free for 505 (its 605 value is full).
        db.add({{"type", {"BXR device"}}, {"name", {"d1"}}, {"active/authorized sessions", {"5:2/2"}}});
        db.add(
            {{"type", {"BXR device"}}, {"name", {"d2"}}, {"active/authorized sessions", {"6:3/3", "5:1/2"}}});
        db.add({{"type", {"BXR device"}}, {"name", {"d9"}}, {"active/authorized sessions", {"5:0/2"}}});
        EXPECT_EQ(mm_wait_for_available_session("localhost", "sn1", 505, nullptr, nullptr, 30), 1);
        EXPECT_EQ(mm_wait_for_available_session("localhost", "sn1", 505, nullptr, nullptr, 0), 0);
        EXPECT_EQ(mm_wait_for_available_session("localhost", nullptr, 505, nullptr, nullptr, 30), 0);
        kptest::tempdir dir;
        kptest::fdcapture err(2, dir.path() + "/err");
        EXPECT_EQ(mm_wait_for_available_session("localhost", "sn2", 505, nullptr, nullptr, 30), 0);
        EXPECT_NE(err.finish().find("for storage node sn2"), std::string::npos);
        Svcdb_cleanup();
    }
    rpc_lib_t_clean_afteruse();
}

} // namespace
