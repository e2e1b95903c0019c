/*
 * Tests the event in its two modes, manual and automatic reset, and the helper that computes an
 * absolute deadline. Waiter threads count themselves in an atomic after a successful wait, so a
 * case can tell how many a set or pulse let through. Where a case needs threads to be blocked
 * first, it polls the event's count of waiters and does not rely on a sleep.
 */
#include "quillet/options/threadbase.h"
#include "quillet/options/uevent.h"
#include "tests/quillet/base/stderr_capture.h"
#include "tests/support/tempdir.h"

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace
{

using clock_type = std::chrono::steady_clock;

// Waits (bounded) until pred holds.
template <class P> bool eventually(P pred)
{
    // The limit is generous because it is used up only on failure; a condition that comes true
    // ends the wait within about a millisecond.
    auto until = clock_type::now() + std::chrono::seconds(120);
    while (!pred()) {
        if (clock_type::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

TEST(UeventTest, ManualSetReleasesEveryWaiterAndStaysSetUntilReset)
{
    uevent ev(true, false);
    std::atomic<int> released{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 4; i++)
        waiters.emplace_back([&] {
            if (ev.wait_for_set(uevent::infinite)) released++;
        });
    // Gives the threads time to block. One that starts late still gets through, because a manual
    // event stays set.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(released.load(), 0);
    ev.set();
    for (auto &t : waiters)
        t.join();
    EXPECT_EQ(released.load(), 4);
    // A successful wait does not use up a manual event, so it can be seen again until reset. A
    // limit of 0 just looks and does not block.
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
    auto start = clock_type::now();
    EXPECT_FALSE(ev.wait_for_set(120));
    // 5 ms of slack below the limit of 120 allow for differences between clocks. There is no upper
    // bound, since a busy machine may wake the thread late.
    EXPECT_GE(clock_type::now() - start, std::chrono::milliseconds(115));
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
    // Both threads have to be blocked before the set, so that the event really has two candidates
    // to choose from.
    EXPECT_TRUE(eventually([&] { return ev.waiting() == 2; }));
    ev.set();
    EXPECT_TRUE(eventually([&] { return released.load() == 1; }));
    // Leaves time for a second waiter to slip through by mistake before the count is checked
    // again.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(released.load(), 1);
    EXPECT_FALSE(ev.isset());
    // The first set was used up by one waiter, so a second is needed to free the other; without it
    // the joins would never return.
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
    EXPECT_TRUE(eventually([&] { return ev.waiting() == 1; }));
    ev.pulse();
    waiter.join();
    EXPECT_EQ(released.load(), 1);
    EXPECT_FALSE(ev.wait_for_set(0));
}

TEST(DeadlineTest, DeadlineLiesTheGivenTimeAheadWithNormalisedNanoseconds)
{
    struct timespec before, deadline;
    clock_gettime(CLOCK_REALTIME, &before);
    // 2999 ms is 2 s and 999 ms, so the nanoseconds nearly always overflow and must carry. From
    // 100.5 s the sum is 102 s and 1499 ms, which has to be stored as 103 s and 499000000 ns.
    deadline_after_ms(2999, deadline);
    EXPECT_LT(deadline.tv_nsec, 1000000000L);
    EXPECT_GE(deadline.tv_nsec, 0L);
    // The nanosecond difference may be negative after a carry, and the sum still comes out right:
    // from 100.5 s to 103.499 s it is 3 - 0.001 = 2.999.
    double ahead = (deadline.tv_sec - before.tv_sec) + (deadline.tv_nsec - before.tv_nsec) / 1e9;
    EXPECT_GT(ahead, 2.99);
    EXPECT_LT(ahead, 60.0); // seconds, not milliseconds
}

} // namespace
