// The CPU sampler over stat files written by the test: utilisation of each
// span between two samples, the spans that say nothing (-1), and the
// sampler's life from start to stop.
#include "agentbase/appcommon/CpuUsage.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <vector>

using libappcommon::CpuUsage;

namespace
{

void writeStat(const std::string &file, const std::string &cpuLine)
{
    std::ofstream(file) << cpuLine << "\ncpu0 1 2 3 4 5 6 7\nintr 99\n";
}

constexpr double UNCHANGED = NAN; // the step must leave the value as it was

} // namespace

TEST(CpuUsage, UtilizationOfEachSpan)
{
    struct Step {
        const char *line; // null: the stat file is removed
        double want;
    };
    // Each case's first line only sets the previous counters.
    const struct {
        const char *name;
        std::vector<Step> steps;
    } cases[] = {
        {"busy 30 of 100", {{"cpu 100 0 100 800 5 0", 20}, {"cpu 110 10 110 870 9 9", 30}}},
        {"iowait and later columns do not count", {{"cpu 0 0 0 0 1000 1000", -1}, {"cpu 1 0 0 3 5000 5000", 25}}},
        {"identical counters give -1, not 0", {{"cpu 5 5 5 5", 75}, {"cpu 5 5 5 5", -1}}},
        {"idle-only span gives -1", {{"cpu 5 5 5 5", 75}, {"cpu 5 5 5 50", -1}}},
        {"counters going backwards give -1 once",
         {{"cpu 50 50 50 50", 75}, {"cpu 40 60 60 60", -1}, {"cpu 50 60 60 70", 50}}},
        {"a short line leaves everything unchanged",
         {{"cpu 10 0 0 10", 50}, {"cpu 20 0 0", UNCHANGED}, {"cpu 20 0 0 40", 25}}},
        {"a missing file leaves everything unchanged",
         {{"cpu 10 0 0 10", 50}, {nullptr, UNCHANGED}, {"cpu 40 0 0 20", 75}}},
        {"large counters", {{"cpu 9000000000000 0 0 9000000000000", 50}, {"cpu 9000000000001 0 0 9000000000001", 50}}},
    };
    kptest::tempdir dir;
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        std::string f = dir.file("stat");
        CpuUsage s(f);
        EXPECT_EQ(s.lastUtilization(), -1);
        for (const Step &st : k.steps) {
            double before = s.lastUtilization();
            if (st.line != nullptr)
                writeStat(f, st.line);
            else
                ::remove(f.c_str());
            s.calculateCpuUtilization();
            if (std::isnan(st.want))
                EXPECT_EQ(s.lastUtilization(), before);
            else
                EXPECT_DOUBLE_EQ(s.lastUtilization(), st.want);
        }
    }
}

TEST(CpuUsage, MissingStatFileStartsNothing)
{
    kptest::tempdir dir;
    CpuUsage s(dir.file("absent"));
    EXPECT_EQ(s.getCpuUtilization(), -1);
    EXPECT_EQ(s.getCpuUtilization(), -1); // tries again, still nothing
    // A file that appears later is taken by the next reading.
    writeStat(dir.file("absent"), "cpu 1 1 1 1");
    s.getCpuUtilization();
    s.stop();
    EXPECT_EQ(s.lastUtilization(), -1);
}

TEST(CpuUsage, StoppedSamplerReportsNothingForGood)
{
    kptest::tempdir dir;
    std::string f = dir.file("stat");
    writeStat(f, "cpu 100 0 100 800");
    CpuUsage s(f);
    s.getCpuUtilization(); // first reading and sampler thread
    s.stop();
    writeStat(f, "cpu 200 0 200 800");
    EXPECT_EQ(s.getCpuUtilization(), -1);
    EXPECT_EQ(s.lastUtilization(), -1);
}
