// The engine's self tests: the x12 selection picks the tests that run, the
// gated counter spreads its replaced values evenly over the slots, the small
// buffer warning follows the size, and the data-extent rounds find union and
// intersection right.
#include "quillet/base/xslots.h"
#include "quillet/options/utar_flags_info.h"
#include "quillet/restore/selftest.h"
#include "tests/quillet/options/flagrecorder.h"
#include "tests/quillet/outputcapture.h"

#include <gtest/gtest.h>
#include <string>

namespace
{

struct selection_case {
    int32_t x12;
    std::vector<std::string> present;
    std::vector<std::string> absent;
};

TEST(selftest, x12_selects_which_timing_tests_run)
{
    const selection_case cases[] = {
        {3,
         {"1) SHA-1:", "2) Compress:", "Compressed to ", " Uncompress "},
         {"4) Memory XOR:", "8) 64-bit", "16) Thread", "32) Multiple", "64) Verify", "Testing "}},
        {0,
         {"1) SHA-1:", "2) Compress:", "4) Memory XOR:", "8) 64-bit XOR checksum:",
          "16) Thread context switch time:", "32) Multiple threads spinloop:",
          "64) Verify operation of gatedptr:", "Testing 200 random hashes", "Spread2 test"},
         {}},
        {8, {"8) 64-bit XOR checksum:"}, {"1) SHA-1:", "4) Memory XOR:"}},
    };
    for (const selection_case &c : cases) {
        SCOPED_TRACE(c.x12);
        kptest::quietflags<utar_flags_info> flags;
        flags.count = 200;
        flags.size = 4096;
        flags.numthreads = 2;
        xslots[12] = c.x12;
        kptest::outputcapture out;
        int failures = selftest_timing(flags);
        xslots[12] = 0;
        EXPECT_EQ(failures, 0) << out.all();
        for (const std::string &s : c.present)
            EXPECT_TRUE(out.has(s)) << s << "\n" << out.all();
        for (const std::string &s : c.absent)
            EXPECT_FALSE(out.has(s)) << s << "\n" << out.all();
        EXPECT_FALSE(out.has("<6545>")) << out.all();
        EXPECT_FALSE(out.has("<6639>")) << out.all();
        EXPECT_FALSE(out.has("<8019>")) << out.all();
    }
}

TEST(selftest, the_compression_test_reports_its_mode_and_the_savings)
{
    kptest::quietflags<utar_flags_info> flags;
    flags.count = 5;
    flags.size = 15000;
    flags.compress = 0;
    xslots[12] = 2;
    kptest::outputcapture out;
    EXPECT_EQ(selftest_timing(flags), 0) << out.all();
    xslots[12] = 0;
    // A mode of 0 becomes 3 and the option keeps it.
    EXPECT_EQ(flags.compress, 3);
    EXPECT_TRUE(out.has("--compress=3, --count=5, --size=15000, --start=0")) << out.all();
    EXPECT_TRUE(out.has("% savings (met threshold=")) << out.all();
}

TEST(selftest, one_gated_thread_replaces_zero_to_count_minus_one_once_each)
{
    kptest::quietflags<utar_flags_info> flags;
    flags.count = 1000;
    flags.numthreads = 1;
    xslots[12] = 64;
    kptest::outputcapture out;
    EXPECT_EQ(selftest_timing(flags), 0) << out.all();
    xslots[12] = 0;
    EXPECT_TRUE(out.has("3 <8018>Gatedptr counter values: min=10, max=10")) << out.all();
    EXPECT_TRUE(out.has("  1 threads,      1000 updates")) << out.all();
    EXPECT_FALSE(out.has("<8019>")) << out.all();
}

TEST(selftest, the_small_buffer_warning_follows_the_size)
{
    for (int32_t size : {65536, 1048576}) {
        SCOPED_TRACE(size);
        kptest::quietflags<utar_flags_info> flags;
        flags.count = 2;
        flags.size = size;
        xslots[12] = 4 | 8;
        kptest::outputcapture out;
        EXPECT_EQ(selftest_timing(flags), 0);
        xslots[12] = 0;
        int warnings = 0;
        for (const std::string &l : out.lines())
            if (l.find("WARNING: Size < 1MB") != std::string::npos) warnings++;
        EXPECT_EQ(warnings, size < 1048576 ? 2 : 0) << out.all();
    }
}

TEST(selftest, spread_of_all_ones_is_just_below_one)
{
    kptest::quietflags<utar_flags_info> flags;
    flags.count = 10;
    xslots[12] = 128;
    kptest::outputcapture out;
    EXPECT_EQ(selftest_timing(flags), 0) << out.all();
    xslots[12] = 0;
    EXPECT_TRUE(out.has("All 1's: d2=0.99999999999999977796 against 0.99999999999999977796")) << out.all();
    EXPECT_FALSE(out.has("is wrong!")) << out.all();
    EXPECT_TRUE(out.has("2 Bit counts may print errors because count (10) is so low")) << out.all();
}

TEST(selftest, data_extent_rounds_find_union_and_intersection_right)
{
    kptest::outputcapture out;
    EXPECT_EQ(testdataextents(5000), 0) << out.all();
    EXPECT_TRUE(out.has("<12606>testdataextents: --count=5000")) << out.all();
    EXPECT_TRUE(out.has("<12607>testdataextents(4900) r1=")) << out.all();
    EXPECT_FALSE(out.has("dataextent::unittest")) << out.all();
}

} // namespace
