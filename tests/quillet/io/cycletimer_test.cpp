// Cycle-counter timers, the coarse clock's rounding and the FIPS switch,
// which never reports FIPS mode as granted.
#include "quillet/io/cycletimer.h"
#include "tests/quillet/logcapture.h"

#include <gtest/gtest.h>

namespace
{

TEST(cycletimer, ticks_grow_and_laps_restart)
{
    cycletimer t;
    uint64_t a = t.ticks();
    sleep_ms(2);
    uint64_t b = t.ticks();
    EXPECT_GT(b, a);
    uint64_t lap1 = t.lapticks();
    EXPECT_GE(lap1, b);
    sleep_ms(2);
    uint64_t lap2 = t.lapticks();
    EXPECT_GT(lap2, 0u);
    EXPECT_LT(lap2, t.ticks()); // the second lap began at the first lap's mark
    EXPECT_GT(ticks_per_second(), 0);
    uint64_t ticks = 0;
    double seconds = 0;
    t.elapsed(ticks, seconds);
    EXPECT_GT(seconds, 0.0);
    EXPECT_DOUBLE_EQ(seconds, (double)ticks / (double)ticks_per_second());
}

TEST(cycletimer, coarse_clock_rounds_to_the_nearest_second)
{
    clock_update_from(1000.4);
    EXPECT_EQ(current_second(), 1000);
    clock_update_from(1000.5);
    EXPECT_EQ(current_second(), 1001);
    clock_update();
    double now = walltime_seconds();
    EXPECT_LE(current_second(), (int64_t)now + 1);
    EXPECT_GE(current_second(), (int64_t)now - 1);
}

TEST(cycletimer, fips_requests_fail_visibly)
{
    kptest::logcapture log;
    EXPECT_FALSE(fipslibinit(true));
    EXPECT_EQ(log.count("FIPS not available on this host"), 1);
    EXPECT_EQ(fipsrequested(), 1);
    EXPECT_FALSE(fipslibinit(true)); // still refused, no second line
    EXPECT_EQ(log.count("FIPS not available on this host"), 1);
    EXPECT_TRUE(fipslibfinal(true));
    EXPECT_EQ(log.count("FIPS not available on this host"), 2);
    EXPECT_EQ(fipsrequested(), 0);
    EXPECT_FALSE(fipslibinit(false)); // without the report flag the refusal is still written
    EXPECT_EQ(log.count("FIPS not available on this host"), 3);
}

} // namespace
