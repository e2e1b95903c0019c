// The engine mutex: time-out slices traced until the holder lets go, the
// try-lock answer by mutex kind, a failed lock that stops the process; the
// reader-writer locks: writer precedence of the gated form, nested and
// re-entrant holds, and the state line.
#include "quillet/base/countptr.h"
#include "quillet/base/lockclock.h"
#include "quillet/base/mtex.h"
#include "tests/quillet/base/tracelines.h"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>

namespace
{

// Sets the process-wide lock time-out for one test.
struct locktimeoutscope {
    explicit locktimeoutscope(int seconds) { locktimeout = seconds; }
    ~locktimeoutscope() { locktimeout = 0; }
};

std::string state(const rwmutex &rw)
{
    return rw.dump().tostdstring();
}

TEST(Mtex, LockUnderTimeoutTracesEachExpiredSliceUntilTheHolderLetsGo)
{
    kptest::tracelines trace;
    locktimeoutscope scope(1);
    mtex m;
    std::atomic<bool> held{false};
    std::thread holder([&] {
        m.lock();
        held = true;
        // Let go only after the waiter traced two slices.
        trace.waitfor("iter=2");
        m.unlock();
    });
    while (!held)
        std::this_thread::yield();
    m.lock();
    m.unlock();
    holder.join();
    std::string expect = "mtex::lock timeout=1 this=" + ustring::sprintf("%p", (void *)&m).tostdstring();
    EXPECT_TRUE(trace.has(expect + " iter=1")) << trace.all();
    EXPECT_TRUE(trace.has(expect + " iter=2")) << trace.all();
}

// A timed attempt of seconds on a mutex another thread holds times out; once
// that thread lets go the attempt takes it.
void timedlockheldelsewhere(int seconds)
{
    mtex m;
    std::atomic<bool> held{false}, done{false};
    std::thread holder([&] {
        m.lock();
        held = true;
        while (!done)
            std::this_thread::yield();
        m.unlock();
    });
    while (!held)
        std::this_thread::yield();
    EXPECT_FALSE(m.timedlock(seconds));
    done = true;
    holder.join();
    EXPECT_TRUE(m.timedlock(seconds));
    m.unlock();
}

TEST(Mtex, TimedLockOnAMutexHeldElsewhereTimesOut)
{
    timedlockheldelsewhere(1);
}

// With a clock thread's time-out the deadline is its cached clock plus that
// time-out; without one the system clock's second plus the slice.
TEST(Mtex, TimedLockDeadlineComesFromTheCachedClock)
{
    struct clockscope {
        ~clockscope()
        {
            requestedtimeout.store(0);
            refreshclock();
        }
    } restore;
    int64_t now = time(nullptr);
    struct timespec d = lockwaitdeadline(7);
    EXPECT_GE(d.tv_sec, now + 7);
    EXPECT_LE(d.tv_sec, time(nullptr) + 7);
    EXPECT_EQ(d.tv_nsec, 0);

    cachedclock.store(1000);
    requestedtimeout.store(60);
    d = lockwaitdeadline(60);
    EXPECT_EQ(d.tv_sec, 1060);
    EXPECT_EQ(d.tv_nsec, 0);

    // A deadline long past: a held mutex times out at once instead of after 60 s.
    timedlockheldelsewhere(60);
}

TEST(Mtex, IsLockedByKindAndHolder)
{
    mtex check(false), recursive(true);
    EXPECT_FALSE(check.islocked());
    EXPECT_FALSE(check.islocked()) << "a free mutex is left free";
    check.lock();
    EXPECT_TRUE(check.islocked()) << "error-checking, held by the caller";
    recursive.lock();
    EXPECT_FALSE(recursive.islocked()) << "recursive, held by the caller";
    std::thread other([&] {
        EXPECT_TRUE(check.islocked());
        EXPECT_TRUE(recursive.islocked());
    });
    other.join();
    recursive.unlock();
    check.unlock();
}

TEST(MtexDeathTest, FailedLockStopsTheProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            mtex m(false);
            m.lock();
            m.lock(); // an error-checking mutex refuses the second hold
        },
        "");
}

TEST(Mtex, UnlockOfAFreeMutexIsTraced)
{
    kptest::tracelines trace;
    mtex m(false);
    m.unlock();
    EXPECT_TRUE(trace.has("mtex::unlock, pthread_mutex_unlock returned")) << trace.all();
}

TEST(Rwmutex, NestedWriteHoldKeepsTheLockAndTheWriterMayRead)
{
    rwmutex rw;
    rw.wlock();
    rw.wlock();
    rw.rlock(); // re-entrant read of the writer
    rw.runlock();
    rw.wunlock();
    EXPECT_NE(state(rw).find("writecount=1 "), std::string::npos) << state(rw);
    std::atomic<bool> got{false};
    std::thread reader([&] {
        rw.rlock();
        got = true;
        rw.runlock();
    });
    EXPECT_FALSE(got) << "the reader waits for the writer";
    rw.wunlock();
    reader.join();
    EXPECT_TRUE(got);
    EXPECT_NE(
        state(rw).find("writecount=0 writewaiters=0 writethread=[(nil) id=0 desc=(none)] writeoverride=false "
                       "maxlistsize=0 currlistsize=0"),
        std::string::npos)
        << state(rw);
}

// A writer waits for a held read; then a new reader arrives. The plain lock
// lets the reader in (counted in readlocks); the gated one keeps it out
// until the writer is done.
template <class L> void readerwhilewriterwaits(L &rw, bool readerfirst)
{
    rw.rlock();
    std::atomic<int> order{0}, readerat{0}, writerat{0};
    std::thread writer([&] {
        rw.wlock();
        writerat = ++order;
        rw.wunlock();
    });
    while (state(rw).find("writewaiters=1") == std::string::npos)
        std::this_thread::yield();
    std::atomic<bool> readerstarted{false};
    std::thread reader([&] {
        readerstarted = true;
        rw.rlock();
        readerat = ++order;
        rw.runlock();
    });
    if (readerfirst) {
        reader.join();
        EXPECT_NE(state(rw).find("readlocks=1 "), std::string::npos) << state(rw);
        rw.runlock();
        writer.join();
    } else {
        while (!readerstarted)
            std::this_thread::yield();
        rw.runlock();
        writer.join();
        reader.join();
    }
    EXPECT_EQ(readerfirst, readerat < writerat);
}

TEST(Rwmutex, ReaderArrivingWhileAWriterWaitsGetsItsHold)
{
    rwmutex rw;
    readerwhilewriterwaits(rw, true);
}

TEST(Rwmutex, GatedLockKeepsNewReadersBehindAWaitingWriter)
{
    rwmutex_blocknewreaders rw;
    readerwhilewriterwaits(rw, false);
}

TEST(Rwmutex, SimpleLockIsExclusiveForReadersToo)
{
    rwmutex rw(1);
    rw.rlock();
    std::atomic<bool> got{false};
    std::thread other([&] {
        rw.rlock();
        got = true;
        rw.runlock();
    });
    EXPECT_FALSE(got);
    rw.runlock();
    other.join();
    EXPECT_TRUE(got);
}

TEST(Rwmutex, ScopeCopyTakesASecondHoldInTheSameMode)
{
    rwmutex rw;
    {
        rscope a(rw, true);
        {
            rscope b(a);
            EXPECT_NE(state(rw).find("writecount=2 "), std::string::npos) << state(rw);
        }
        EXPECT_NE(state(rw).find("writecount=1 "), std::string::npos);
    }
    {
        rscope r(rw, false);
        rscope r2(r);
        EXPECT_NE(state(rw).find("readcount=2 "), std::string::npos);
    }
    EXPECT_NE(state(rw).find("readcount=0 readlocks=0 writecount=0 "), std::string::npos) << state(rw);
}

} // namespace
