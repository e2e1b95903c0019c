// The backup information of a multi-stream image backup and its session
// manager over the real client plug-in library: the record built from the
// information (policy or pool and a year's expiry), a missing required text
// refused with its message, and the library's refusals (a start without a
// pool, an end without a session) reported as error 6211 with its text.
#include "agent/backup/bbcapture/BBSessionMgr.h"
#include "liblocal/kp_time.h"
#include "tests/support/fdcapture.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>
#include <string>

TEST(BBSessionMgr, backup_information_needs_its_three_texts)
{
    kptest::tempdir dir;
    const char *a = "server", *b = "client", *c = "vol1";
    struct row {
        const char *t1, *t2, *t3;
    } missing[] = {{nullptr, b, c}, {a, nullptr, c}, {a, b, nullptr}};
    for (const row &r : missing) {
        kptest::fdcapture err(2, dir.file("err"));
        EXPECT_EQ(
            new_block_backup_info(r.t1, r.t2, r.t3, nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr),
            nullptr);
        EXPECT_NE(err.finish().find("Unable to construct the backup information from the given inputs"),
                  std::string::npos);
    }
    attrlist attrs = nullptr;
    attrlist_set(&attrs, "*BlockBasedBackup", "Yes");
    block_backup_info *info = new_block_backup_info(a, b, c, "", 1, "x", "y", "pool1", nullptr, attrs);
    attrlist_free(attrs);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->cookie, 195824556u);
    EXPECT_EQ(info->one, 1);
    const int32_t values[6] = {2, 1, 0, 2, 0, 1};
    for (int i = 0; i < 6; i++)
        EXPECT_EQ(info->inner.values[i], values[i]);
    EXPECT_STREQ(attrlist_getvalue(info->inner.attrs, "*BlockBasedBackup"), "Yes");
    EXPECT_EQ(info->further, nullptr);
    free_block_backup_info(info);
    free_block_backup_info(nullptr);
}

TEST(BBSessionMgr, the_request_carries_a_policy_or_a_pool_with_a_year_to_keep)
{
    attrlist attrs = nullptr;
    attrlist_set(&attrs, "volume", "/dev/sdb1");
    block_backup_info *pool =
        new_block_backup_info("s", "c", "v", nullptr, 2, nullptr, nullptr, "pool1", nullptr, attrs);
    block_backup_info *policy =
        new_block_backup_info("s", "c", "v", "gold", 2, nullptr, nullptr, "pool1", "77", attrs);
    attrlist_free(attrs);
    {
        CBQBackupSessionMgr m(pool, "/data");
        EXPECT_EQ(m.Record(), nullptr);
        EXPECT_EQ(m.PrepareSession(), 0);
        const bqp_backup_in_st *r = m.Record();
        ASSERT_NE(r, nullptr);
        EXPECT_STREQ(r->server, "s");
        EXPECT_STREQ(r->client, "c");
        EXPECT_STREQ(r->preferred_volume_id, "v");
        EXPECT_STREQ(r->ssname, "/data");
        EXPECT_EQ(r->type, 1u);
        EXPECT_EQ(r->level, 2u);
        EXPECT_EQ(r->use_policy, 0);
        EXPECT_STREQ(r->pool, "pool1");
        int64_t year = r->retention_time - kp_time(nullptr);
        EXPECT_GT(year, 364 * 86400);
        EXPECT_LT(year, 367 * 86400);
        EXPECT_STREQ(bqp_attr_list_get_value(r->params, "volume"), "/dev/sdb1");
    }
    {
        CBQBackupSessionMgr m(policy, "/data");
        m.PrepareSession();
        const bqp_backup_in_st *r = m.Record();
        EXPECT_EQ(r->use_policy, 1);
        EXPECT_STREQ(r->policy, "gold");
        EXPECT_STREQ(r->jobid, "77");
    }
    free_block_backup_info(pool);
    free_block_backup_info(policy);
}

TEST(BBSessionMgr, the_libraries_refusals_come_back_as_errors_and_nothing_counts_as_started)
{
    block_backup_info *info =
        new_block_backup_info("127.0.0.1", "c", "v", nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr);
    CBQBackupSessionMgr m(info, "/data");
    m.PrepareSession();
    // Without a policy the library needs a pool.
    errinfo *e = m.StartSession();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->stx.msgnum, 6211);
    EXPECT_NE(e->text, nullptr);
    EXPECT_FALSE(m.Started());
    err_free(e);
    // No session is open to end.
    e = m.CloseSession();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->stx.msgnum, 6211);
    err_free(e);
    free_block_backup_info(info);
}
