// The save-operations string: the reader of one entry (tokens, values, the
// position after it, a doubled keyword, the value limit) and what the walker
// takes from it (renamed folders and their index time range, checkpoint
// granularity, modified-as-of time, requested level), one table.
#include "bxr/lib/storage/saveops.h"
#include "liblocal/kp_getdate.h"

#include <gtest/gtest.h>
#include <string.h>
#include <string>

namespace
{

TEST(SaveOps, ReaderSplitsKeywordTokenAndValue)
{
    saveops_work *w = new saveops_work;
    const char *s = "PSS:timeout_mins=30;PSS:streams_per_ss=4";
    const char *next = nullptr;
    int found = 0;
    ASSERT_EQ(get_saveops_info(s, "PSS:", &next, &found, w), w);
    EXPECT_EQ(found, 1);
    EXPECT_STREQ(w->keyword, "PSS");
    EXPECT_STREQ(w->token, "timeout_mins");
    EXPECT_STREQ(w->value, "30");
    ASSERT_NE(next, nullptr);
    EXPECT_STREQ(next, "PSS:streams_per_ss=4");
    ASSERT_EQ(get_saveops_info(next, "PSS:", &next, &found, w), w);
    EXPECT_STREQ(w->token, "streams_per_ss");
    EXPECT_STREQ(w->value, "4");
    EXPECT_EQ(next, nullptr);
    // Without a position to go on from, a doubled keyword is ambiguous.
    EXPECT_EQ(get_saveops_info(s, "PSS:", nullptr, &found, w), nullptr);
    EXPECT_EQ(found, 1);
    EXPECT_EQ(get_saveops_info(s, "pss:", nullptr, &found, w), nullptr);
    EXPECT_EQ(found, 0);
    EXPECT_EQ(get_saveops_info("PSS:", "PSS:", nullptr, nullptr, w), nullptr);
    EXPECT_EQ(get_saveops_info("PSS:novalue", "PSS:", nullptr, nullptr, w), nullptr);
    EXPECT_EQ(get_saveops_info("PSS:t=", "PSS:", nullptr, nullptr, w), nullptr);
    EXPECT_EQ(get_saveops_info("", "PSS:", nullptr, nullptr, w), nullptr);
    EXPECT_EQ(get_saveops_info(s, "PSS:", nullptr, nullptr, nullptr), nullptr);

    std::string fits = "PSS:t=" + std::string(12286, 'v');
    ASSERT_EQ(get_saveops_info(fits.c_str(), "PSS:", nullptr, nullptr, w), w);
    EXPECT_EQ(strlen(w->value), 12286u);
    std::string too_long = "PSS:t=" + std::string(12287, 'v') + ";";
    EXPECT_EQ(get_saveops_info(too_long.c_str(), "PSS:", nullptr, nullptr, w), nullptr);
    delete w;
}

TEST(SaveOps, WalkerTakesWhatItUnderstands)
{
    time64_t t1 = bxr_getdate("1/2/2020"), t2 = bxr_getdate("3/4/2021");
    ASSERT_NE(t1, -1);
    ASSERT_NE(t2, -1);
    attrlist cr = nullptr;
    attrlist_set(&cr, "Checkpoint enabled", "enabled");
    struct row {
        const char *ops;
        attrlist options;
        int ren;
        time64_t lo, hi;
        int by_file;
        int64_t asof;
        const char *level;
    };
    const row rows[] = {
        {"RENAMED_DIRECTORIES:index_lookup=on;BACKUPTIME:lookup_range=1/2/2020:3/4/2021", nullptr, 2, t1, t2,
         -1, 0, "keep"},
        {"RENAMED_DIRECTORIES:index_lookup=ON;BACKUPTIME:lookup_range=3/4/2021:1/2/2020", nullptr, 2, 0, 0,
         -1, 0, "keep"},
        {"RENAMED_DIRECTORIES:index_lookup=off;BACKUPTIME:lookup_range=1/2/2020:3/4/2021", nullptr, 1, 0, 0,
         -1, 0, "keep"},
        {"BACKUPTIME:lookup_range=1/2/2020:3/4/2021", nullptr, 0, 0, 0, -1, 0, "keep"},
        {"RENAMED_DIRECTORIES:index_lookup=on;RENAMED_DIRECTORIES:index_lookup=on", nullptr, 0, 0, 0, -1, 0,
         "keep"},
        {"RENAMED_DIRECTORIES:index_lookup_x=maybe", nullptr, 0, 0, 0, -1, 0, "keep"},
        {"RENAMED_DIRECTORIES:index_lookup=on;BACKUPTIME:lookup_range=garbage:3/4/2021", nullptr, 2, 0, 0, -1,
         0, "keep"},
        {"CHECKPOINT_BY_FILE:checkpoint_by_file=on", cr, 0, 0, 0, 1, 0, "keep"},
        {"CHECKPOINT_BY_FILE:checkpoint_by_file=off", cr, 0, 0, 0, 2, 0, "keep"},
        {"CHECKPOINT_BY_FILE:checkpoint_by_file=on", nullptr, 0, 0, 0, -1, 0, "keep"},
        {"MODIFIED_ASOF_TIME:timeval=-1234567890123", nullptr, 0, 0, 0, -1, -1234567890123LL, "keep"},
        {"REQUESTED_LEVEL:level=5", nullptr, 0, 0, 0, -1, 0, "5"},
        {"REQUESTED_LEVEL:level=Incr", nullptr, 0, 0, 0, -1, 0, "incr"},
        {"REQUESTED_LEVEL:level=weekly", nullptr, 0, 0, 0, -1, 0, ""},
        {"REQUESTED_LEVEL:levelx=full;MODIFIED_ASOF_TIME:timevalue=7", nullptr, 0, 0, 0, -1, 7, "full"},
        {"", nullptr, 0, 0, 0, -1, 0, "keep"},
    };
    for (const row &r : rows) {
        saveops_walk w = {9, 9, 9, -1, 9, "keep", r.options};
        process_other_saveops(r.ops, &w);
        EXPECT_EQ(w.sv_idx_lookup_ren_dir, r.ren) << r.ops;
        EXPECT_EQ(w.sv_timelo, r.lo) << r.ops;
        EXPECT_EQ(w.sv_timehi, r.hi) << r.ops;
        EXPECT_EQ(w.sv_checkpoint_by_file, r.by_file) << r.ops;
        EXPECT_EQ(w.sv_modified_asof, r.asof) << r.ops;
        EXPECT_STREQ(w.sv_level, r.level) << r.ops;
    }
    EXPECT_TRUE(sv_cr_enabled(cr));
    EXPECT_FALSE(sv_cr_enabled(nullptr));
    attrlist_free(cr);
}

} // namespace
