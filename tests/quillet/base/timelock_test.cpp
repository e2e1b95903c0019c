// Calendar conversions under the time lock: the UTC cases of the C library,
// and threads converting at once getting their own results.
#include "quillet/base/timelock.h"
#include "tests/support/envscope.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <thread>
#include <vector>

namespace
{

TEST(TimelockTest, ConversionsInUtc)
{
    // Declared before TZ is touched, because the scope object has to see the value that was there
    // before.
    kptest::envscope keep("TZ", tzset);
    setenv("TZ", "UTC", 1);
    // The C library keeps the zone it last parsed, so the new TZ value counts only after this
    // call.
    tzset();
    ustring zone;
    int32_t offset = -1;
    bool daylightflag = true;
    struct tm broken;
    EXPECT_EQ(localtimetext(0, zone, offset, daylightflag, &broken), "Thu Jan  1 00:00:00 1970");
    EXPECT_EQ(zone, "UTC");
    EXPECT_EQ(offset, 0);
    EXPECT_FALSE(daylightflag);
    EXPECT_EQ(broken.tm_year, 70);
    struct tm t;
    // 86400 seconds is exactly one day past the epoch: 2 January 1970 at hour 0, a Friday (5), as
    // the epoch was a Thursday.
    gmtime_locked(86400, t);
    EXPECT_EQ(t.tm_mday, 2);
    EXPECT_EQ(t.tm_hour, 0);
    EXPECT_EQ(t.tm_wday, 5);
    // mktime reads its fields as local time, so it undoes gmtime only while the zone is UTC.
    EXPECT_EQ(mktime_locked(t), 86400);
    EXPECT_EQ(ctimetext(86400), "Fri Jan  2 00:00:00 1970");
    EXPECT_EQ(asctimetext(t), "Fri Jan  2 00:00:00 1970");
    struct tm parsed;
    ASSERT_TRUE(parsetime("2026-12-18", "%Y-%m-%d", parsed));
    // tm_year counts from 1900 and tm_mon from 0, so 2026 gives 126 and December 11.
    EXPECT_EQ(parsed.tm_year, 126);
    EXPECT_EQ(parsed.tm_mon, 11);
    EXPECT_FALSE(parsetime("not a date", "%Y-%m-%d", parsed));
    EXPECT_EQ(copytext(ustring("abc")), "abc");
}

TEST(TimelockTest, ThreadsGetTheirOwnResults)
{
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int i = 0; i < 8; i++)
        threads.emplace_back([i, &wrong] {
            for (int k = 0; k < 2000; k++) {
                struct tm t;
                // Steps of 31 days put thread i in month i: i = 1 starts on 1 February, i = 7 on 6
                // August. Adding k, at most 1999 seconds, never leaves that day, so a wrong month
                // means another thread's result.
                time_t s = (time_t)(i * 86400 * 31 + k);
                gmtime_locked(s, t);
                if (t.tm_mon != i || t.tm_sec != k % 60) wrong++;
            }
        });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(wrong.load(), 0);
}

} // namespace
