/*
 * Checks the blocking primitives by their return values, where 0 means a unit was taken and 1
 * means none was to be had. Semaphores are tried with posted units, time limits, pool allocation
 * and a name that cannot be opened. The other tests cover a slot whose value differs per thread
 * and the list of locks a thread holds.
 */
#include "quillet/base/debug.h"
#include "quillet/base/semaphore.h"
#include "tests/quillet/base/stderr_capture.h"
#include "tests/support/tempdir.h"
#include "tests/support/waiting.h"

#include <gtest/gtest.h>
#include <memory>
#include <thread>

namespace
{

TEST(SemaphoreTest, PostedUnitsAreTakenWithoutBlocking)
{
    semaphore s(0);
    s.post(3);
    EXPECT_EQ(s.wait(), 0);
    EXPECT_EQ(s.wait(), 0);
    EXPECT_EQ(s.trywait(), 0);
    EXPECT_EQ(s.trywait(), 1);
}

TEST(SemaphoreTest, TimedWaitRunsOutOnlyWhenNothingIsPosted)
{
    semaphore s(0);
    long long start = kptest::wallclockms();
    EXPECT_EQ(s.wait(150), 1);
    // A lower bound on the clock the limit is set by: a slow machine only adds to it.
    EXPECT_GE(kptest::wallclockms() - start, 150);

    // The post may land before or after the wait begins. Both orders work because the semaphore
    // keeps the unit, and the long limit matters only on failure.
    std::thread poster([&] { s.post(1); });
    EXPECT_EQ(s.wait(60000), 0); // returns as soon as the unit arrives
    poster.join();
    s.post(1);
    EXPECT_EQ(s.wait(1500), 0);
}

TEST(SemaphoreTest, ObjectsAndArraysComeFromThePool)
{
    auto one = std::make_unique<semaphore>(1);
    EXPECT_EQ(one->wait(10), 0);
    std::unique_ptr<semaphore[]> many(new semaphore[3]{semaphore(0), semaphore(1), semaphore(2)});
    EXPECT_EQ(many[2].trywait(), 0);
    EXPECT_EQ(many[0].trywait(), 1);
}

TEST(SemaphoreTest, NamedSemaphoreThatCannotBeOpenedStillWorksInProcess)
{
    kptest::tempdir dir;
    kptest::stderrcapture err(dir.file("err"));
    semaphore s("/no/such/name", 1); // a slash inside the name is refused, nothing is created
    EXPECT_EQ(s.wait(10), 0);
    EXPECT_EQ(s.wait(10), 1);
    // "(nil)" is how glibc prints a null pointer.
    EXPECT_NE(err.finish().find("sem_open name=/no/such/name ret=(nil) errno="), std::string::npos);
}

TEST(ThreadSpecificTest, EachThreadSeesItsOwnValueOrTheDefault)
{
    threadspecific slot;
    int mine = 1, theirs = 2, fallback = 3;
    slot.set(&mine);
    void *seenbefore = nullptr, *seenafter = nullptr;
    std::thread other([&] {
        seenbefore = slot.get(&fallback);
        slot.set(&theirs);
        seenafter = slot.get(&fallback);
    });
    // The join makes the other thread's writes visible here, so the two pointers can be read
    // without a lock.
    other.join();
    EXPECT_EQ(seenbefore, &fallback);
    EXPECT_EQ(seenafter, &theirs);
    EXPECT_EQ(slot.get(&fallback), &mine);
}

TEST(HeldLockTest, RemovalSearchesNewestFirstAndKeepsOrder)
{
    // Set before the object is built, since the constructor's reserve is checked next.
    threaddata::locktracking = 9;
    threaddata td;
    EXPECT_GE(td.heldlocks.capacity(), 5u);
    EXPECT_TRUE(td.heldlocks.empty());
    // Made-up addresses that serve as identities only and must never be dereferenced.
    auto *a = reinterpret_cast<rwmuteximpl *>(0x1000);
    auto *b = reinterpret_cast<rwmuteximpl *>(0x2000);
    auto *c = reinterpret_cast<rwmuteximpl *>(0x3000);
    td.heldlocks = {a, b, c, b};
    EXPECT_FALSE(td.removeheldlock(reinterpret_cast<rwmuteximpl *>(0x4000), true));
    // With false the call only reports whether the lock is held, and the list keeps its four
    // entries.
    EXPECT_TRUE(td.removeheldlock(a, false));
    EXPECT_EQ(td.heldlocks.size(), 4u);
    EXPECT_TRUE(td.removeheldlock(b, true)); // the newest b goes
    EXPECT_EQ(td.heldlocks, (std::vector<rwmuteximpl *>{a, b, c}));
    EXPECT_TRUE(td.removeheldlock(a, true));
    EXPECT_EQ(td.heldlocks, (std::vector<rwmuteximpl *>{b, c}));
}

} // namespace
