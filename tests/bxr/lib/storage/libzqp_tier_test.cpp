// Tiering, retention lock and extended attributes through the wrapper on the
// stand-in: a file marked for the cloud tier is recalled (the busy answers
// retried with a pause each, counted instead of slept), retention locks a
// whole tree, attributes round-trip and are cut to the caller's buffer, and
// the calls a library below 3.2, 3.3 or 3.4.3 lacks answer "not supported"
// (one table per family).
#include "tests/bxr/lib/storage/zqstub_fixture.h"

#include <fcntl.h>
#include <functional>
#include <string.h>
#include <time.h>
#include <vector>

namespace
{

using kptest::msgnum;

std::vector<unsigned> pauses;
unsigned record_pause(unsigned ms)
{
    pauses.push_back(ms);
    return 0;
}

struct ZqTier : kptest::zqstub {
    void SetUp() override
    {
        setenv("ZQPSTUB_TIER_ON_MARK", "1", 1);
        kptest::zqstub::SetUp();
        reset();
        pauses.clear();
        bq_zqcl_set_sleep_hook(record_pause);
    }
    void TearDown() override
    {
        bq_zqcl_set_sleep_hook(nullptr);
        unsetenv("ZQPSTUB_TIER_ON_MARK");
        unsetenv("ZQPSTUB_VERSION");
        kptest::zqstub::TearDown();
        reset();
    }
    int tier(const char *path)
    {
        int t = -1;
        errinfo *e = bq_zqcl_get_file_storage_tier_location(cd, path, &t);
        EXPECT_EQ(e, nullptr);
        err_free(e);
        return t;
    }
};

TEST_F(ZqTier, MarkedFileIsRecalledAndBusyAnswersAreRetried)
{
    ASSERT_NO_FATAL_FAILURE(put("su/f", "tiered data"));
    EXPECT_EQ(tier("/su/f"), 1);
    ZQ_OK(bq_zqcl_mark_for_tier_movement(cd, "/su/f", 1));
    EXPECT_EQ(tier("/su/f"), 2);
    errinfo *e = bq_zqcl_mark_for_tier_movement(cd, "/su/f", 1);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->stx.msgnum, 164396);
    EXPECT_EQ(e->code % 1000, 9);
    EXPECT_EQ(e->code / 10000, 29);
    err_free(e);

    struct row {
        const char *rule;
        int msgnum;
        size_t pauses;
        long starts;
    };
    const row rows[] = {
        {"zqp_move_to_tier_start#1-3=5002", 0, 3, 4},
        {"zqp_move_to_tier_start#1=5009", 0, 1, 2},
        {"zqp_move_to_tier_start=5002", 158946, 10, 10},
        {"zqp_move_to_tier_start=5034", 158946, 0, 1},
        {"zqp_get_file_storage_tier_location=5009", 158946, 0, 0},
    };
    ZQ_OK(bq_zqcl_move_to_tier_start(cd, "/su/f"));
    EXPECT_EQ(tier("/su/f"), 1);
    for (const row &r : rows) {
        ZQ_OK(bq_zqcl_mark_for_tier_movement(cd, "/su/f", 1));
        EXPECT_EQ(tier("/su/f"), 2) << r.rule;
        pauses.clear();
        ASSERT_NO_FATAL_FAILURE(faults(r.rule));
        long before = calls("zqp_move_to_tier_start");
        e = bq_zqcl_move_to_tier_start(cd, "/su/f");
        long starts = calls("zqp_move_to_tier_start") - before;
        ASSERT_NO_FATAL_FAILURE(faults(""));
        EXPECT_EQ(pauses.size(), r.pauses) << r.rule;
        for (unsigned ms : pauses)
            EXPECT_EQ(ms, 60000u);
        EXPECT_EQ(starts, r.starts) << r.rule;
        if (r.msgnum == 0) {
            EXPECT_EQ(e, nullptr) << r.rule << ": " << (e ? e->text : "");
            EXPECT_EQ(tier("/su/f"), 1) << r.rule;
        } else {
            ASSERT_NE(e, nullptr) << r.rule;
            EXPECT_EQ(e->stx.msgnum, r.msgnum) << r.rule;
            if (r.pauses == 10) {
                EXPECT_NE(strstr(e->text, "[5002]"), nullptr) << e->text;
            }
            if (starts == 0) {
                EXPECT_NE(strstr(e->text, "[5009]"), nullptr) << e->text;
            }
            ZQ_OK(bq_zqcl_move_to_tier_start(cd, "/su/f"));
        }
        err_free(e);
    }
    uint64_t value = 0;
    int state = 0;
    ZQ_OK(bq_zqcl_move_to_tier_status(cd, "/su/f", &value, &state));
    EXPECT_EQ(state, 1);
    EXPECT_EQ(value, 11u);
    ZQ_OK(bq_zqcl_move_to_tier_stop(cd, "/su/f"));
}

TEST_F(ZqTier, RetentionLocksEveryFileOfATree)
{
    ASSERT_NO_FATAL_FAILURE(put("su/r/a", "a"));
    ASSERT_NO_FATAL_FAILURE(put("su/r/b", "b"));
    ASSERT_NO_FATAL_FAILURE(put("su/r/sub/c", "c"));
    ASSERT_NO_FATAL_FAILURE(put("su/free", "f"));
    uint64_t until = (uint64_t)time(nullptr) + 3600;
    ZQ_OK(bq_zqcl_set_retention_time(cd, "/su/r", until));
    for (const char *p : {"/su/r/a", "/su/r/b", "/su/r/sub/c"}) {
        errinfo *e = bq_zqcl_unlink(cd, p);
        ASSERT_NE(e, nullptr) << p;
        EXPECT_NE(strstr(e->text, "5034"), nullptr) << e->text;
        err_free(e);
    }
    ZQ_OK(bq_zqcl_unlink(cd, "/su/free"));
    EXPECT_EQ(msgnum(bq_zqcl_set_retention_time(cd, "/su/r/a", until - 100)), 169684);
    EXPECT_EQ(msgnum(bq_zqcl_set_retention_time(cd, "/su/none", until)), 107512);
    zqcl_retention_info info;
    ZQ_OK(bq_zqcl_get_retention_info(cd, "/su/r", &info));
    EXPECT_STREQ(info.storage_unit, "su");
    EXPECT_EQ(info.kind, 2);
    ASSERT_NO_FATAL_FAILURE(faults("zqp_get_retention_info=5040"));
    EXPECT_EQ(msgnum(bq_zqcl_get_retention_info(cd, "/su", &info)), 155912);
}

TEST_F(ZqTier, AttributesRoundTripAndAreCutToTheBuffer)
{
    ASSERT_NO_FATAL_FAILURE(put("su/x", "x"));
    ZQ_OK(bq_zqcl_set_file_xattr_by_pathname(cd, "/su/x", "user.k", "0123456789", 10));
    char big[64];
    ZQ_OK(bq_zqcl_get_file_xattr_by_pathname(cd, "/su/x", "user.k", big, sizeof big));
    EXPECT_STREQ(big, "0123456789");
    char small[4] = {'z', 'z', 'z', 'z'};
    errinfo *e = bq_zqcl_get_file_xattr_by_pathname(cd, "/su/x", "user.k", small, sizeof small);
    EXPECT_EQ(msgnum(e), 185751);
    EXPECT_STREQ(small, "012");
    char keep[8] = "keep";
    ZQ_OK(bq_zqcl_get_file_xattr_by_pathname(cd, "/su/x", "tvx_zqp_vso_tag", keep, sizeof keep));
    EXPECT_STREQ(keep, "keep");
    EXPECT_EQ(msgnum(bq_zqcl_get_file_xattr_by_pathname(cd, "/su/x", "user.none", keep, sizeof keep)),
              185750);
    ASSERT_NO_FATAL_FAILURE(faults("zqp_set_file_xattr_by_pathname=5034"));
    EXPECT_EQ(msgnum(bq_zqcl_set_file_xattr_by_pathname(cd, "/su/x", "user.k", "v", 1)), 183098);
    ASSERT_NO_FATAL_FAILURE(faults(""));

    int flag = -1;
    ZQ_OK(bq_zqcl_get_file_segment_type(cd, "/su/x", &flag));
    EXPECT_EQ(flag, 0);
    int fd = -1;
    ZQ_OK(bq_zqcl_open_ex_with_iflags(cd, "/su/fss", O_WRONLY | O_CREAT, 0600, &fd, 0x4000, nullptr, 0));
    ZQ_OK(bq_zqcl_close(fd));
    ZQ_OK(bq_zqcl_get_file_segment_type(cd, "/su/fss", &flag));
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(msgnum(bq_zqcl_get_file_segment_type(cd, "/su/none", &flag)), 160985);
}

TEST_F(ZqTier, OlderLibrariesLackTheLaterCalls)
{
    ASSERT_NO_FATAL_FAILURE(put("su/v", "v"));
    struct row {
        const char *version;
        int msgnum;
        std::function<errinfo *(int)> call;
    };
    char buf[8];
    zqcl_retention_info info;
    int flag;
    std::vector<row> rows = {
        {"3.1.0.0", 79242, [](int c) { return bq_zqcl_set_retention_time(c, "/su/v", 1); }},
        {"3.1.0.0", 155911, [&](int c) { return bq_zqcl_get_retention_info(c, "/su", &info); }},
        {"3.1.0.0", 79242, [&](int c) { return bq_zqcl_get_file_segment_type(c, "/su/v", &flag); }},
        {"3.2.0.0", 79242, [](int c) { return bq_zqcl_mark_for_tier_movement(c, "/su/v", 1); }},
        {"3.2.0.0", 79242, [](int c) { return bq_zqcl_move_to_tier_start(c, "/su/v"); }},
        {"3.2.0.0", 0, [](int c) { return bq_zqcl_set_retention_time(c, "/su/v", 1); }},
        {"3.4.2.0", 79242,
         [&](int c) { return bq_zqcl_get_file_xattr_by_pathname(c, "/su/v", "a", buf, 8); }},
        {"3.4.2.0", 79242, [](int c) { return bq_zqcl_set_file_xattr_by_pathname(c, "/su/v", "a", "b", 1); }},
        {"3.4.2.0", 0, [](int c) { return bq_zqcl_mark_for_tier_movement(c, "/su/v", 0); }},
    };
    for (const row &r : rows) {
        err_free(bq_zqcl_disconnect(cd));
        cd = -1;
        bq_zqcl_fini();
        setenv("ZQPSTUB_VERSION", r.version, 1);
        reset();
        ZQ_OK(bq_zqcl_init_ex((std::string(KP_PLATFORM_LIBDIR) + "/libQuoralink.so").c_str(), 0, nullptr));
        ZQ_OK(bq_zqcl_connect_config(&cd, "zq1", "u", "pw", "su"));
        EXPECT_EQ(msgnum(r.call(cd)), r.msgnum) << r.version;
    }
}

TEST(ZqTierUninit, CallsWithoutAnInstanceNameTheirState)
{
    char buf[4];
    int v;
    uint64_t u;
    zqcl_retention_info info;
    EXPECT_EQ(msgnum(bq_zqcl_mark_for_tier_movement(3, "/a", 1)), 158943);
    EXPECT_EQ(msgnum(bq_zqcl_move_to_tier_start(3, "/a")), 158945);
    EXPECT_EQ(msgnum(bq_zqcl_move_to_tier_stop(3, "/a")), 158947);
    EXPECT_EQ(msgnum(bq_zqcl_move_to_tier_status(3, "/a", &u, &v)), 158949);
    EXPECT_EQ(msgnum(bq_zqcl_get_file_storage_tier_location(3, "/a", &v)), 158953);
    EXPECT_EQ(msgnum(bq_zqcl_set_retention_time(3, "/a", 1)), 169683);
    EXPECT_EQ(msgnum(bq_zqcl_get_retention_info(3, "/a", &info)), 108347);
    EXPECT_EQ(msgnum(bq_zqcl_get_file_xattr_by_pathname(3, "/a", "n", buf, 4)), 183094);
    EXPECT_EQ(msgnum(bq_zqcl_set_file_xattr_by_pathname(3, "/a", "n", "v", 1)), 183097);
    EXPECT_EQ(msgnum(bq_zqcl_get_file_segment_type(3, "/a", &v)), 160984);
}

} // namespace
