#include "quillet/base/threadbase.h"
#include "quillet/base/uevent.h"
#include "tests/quillet/base/stderr_capture.h"
#include "tests/support/tempdir.h"
#include "tests/support/waiting.h"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace
{

TEST(UeventTest, ManualSetReleasesEveryWaiterAndStaysSetUntilReset)
{
    uevent ev(true, false);
    std::atomic<int> released{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 4; i++)
        waiters.emplace_back([&] {
            if (ev.wait_for_set(uevent::infinite)) released++;
        });
    kptest::waituntil([&] { return ev.waiting() == 4; });
    EXPECT_EQ(released.load(), 0);
    ev.set();
    for (auto &t : waiters)
        t.join();
    EXPECT_EQ(released.load(), 4);
    EXPECT_TRUE(ev.wait_for_set(0));
    EXPECT_TRUE(ev.wait_for_set(10));
    ev.reset();
    EXPECT_FALSE(ev.wait_for_set(0));
}

TEST(UeventTest, TimedWaitOnAnEventNeverSetFailsSilentlyAfterTheLimit)
{
    kptest::tempdir dir;
    kptest::stderrcapture err(dir.file("err"));
    uevent ev(true, false);
    long long start = kptest::wallclockms();
    EXPECT_FALSE(ev.wait_for_set(120));
    // A lower bound on the clock the limit is set by: a slow machine only adds to it.
    EXPECT_GE(kptest::wallclockms() - start, 120);
    EXPECT_EQ(err.finish(), "");
}

TEST(UeventTest, InitiallySetEventIsSeenAtOnce)
{
    uevent ev(true, true);
    EXPECT_TRUE(ev.wait_for_set(0));
    EXPECT_TRUE(ev.isset());
}

TEST(UeventTest, AutomaticEventHandsEachSetToOneWaiter)
{
    uevent ev(false, false);
    ev.set(); // nobody waits: it stays set for the next wait, once
    EXPECT_TRUE(ev.wait_for_set(0));
    EXPECT_FALSE(ev.wait_for_set(0));

    std::atomic<int> released{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 2; i++)
        waiters.emplace_back([&] {
            if (ev.wait_for_set(uevent::infinite)) released++;
        });
    kptest::waituntil([&] { return ev.waiting() == 2; });
    ev.set();
    kptest::waituntil([&] { return released.load() == 1; });
    // A second hand-over still waiting to be taken would go to this look;
    // one already taken would have taken its waiter out of the count.
    EXPECT_FALSE(ev.wait_for_set(0));
    EXPECT_EQ(ev.waiting(), 1);
    EXPECT_EQ(released.load(), 1);
    EXPECT_FALSE(ev.isset());
    ev.set();
    for (auto &t : waiters)
        t.join();
    EXPECT_EQ(released.load(), 2);
}

TEST(UeventTest, PulseReleasesCurrentWaitersAndLeavesTheEventClear)
{
    uevent ev(true, false);
    std::atomic<int> released{0};
    std::thread waiter([&] {
        if (ev.wait_for_set(uevent::infinite)) released++;
    });
    // A pulse with nobody waiting is lost: pulse once the waiter waits.
    kptest::waituntil([&] { return ev.waiting() == 1; });
    ev.pulse();
    waiter.join();
    EXPECT_EQ(released.load(), 1);
    EXPECT_FALSE(ev.wait_for_set(0));
}

TEST(DeadlineTest, DeadlineLiesTheGivenTimeAheadWithNormalisedNanoseconds)
{
    struct timespec before, deadline;
    clock_gettime(CLOCK_REALTIME, &before);
    deadline_after_ms(2999, deadline);
    EXPECT_LT(deadline.tv_nsec, 1000000000L);
    EXPECT_GE(deadline.tv_nsec, 0L);
    double ahead = (deadline.tv_sec - before.tv_sec) + (deadline.tv_nsec - before.tv_nsec) / 1e9;
    EXPECT_GT(ahead, 2.99);
    EXPECT_LT(ahead, 60.0); // seconds, not milliseconds
}

} // namespace
