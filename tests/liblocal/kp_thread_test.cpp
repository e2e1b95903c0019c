// Library threads: ids, the start/join/cancel/destroy state machine, the
// current thread object, signals, stack sizes and thread storage.
#include "liblocal/kp_thread.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "liblocal/kp_error.h"
#include "liblocal/kp_lock.h"

namespace {

// Hands its argument back as the result, so a test picks any 64-bit result through the pointer it
// passes.
uint64_t return_arg(void *arg)
{
    return (uint64_t)(uintptr_t)arg;
}

// Waits on the semaphore it is given, then returns 7.
uint64_t wait_for_go(void *arg)
{
    // The ten-second limit keeps a test that fails before posting from hanging. The code of the
    // wait is dropped, so 7 also comes back after a time-out.
    kp_semaphore_timedwait((kp_semaphore *)arg, 10000);
    return 7;
}

// Sleeps in one-millisecond steps, so it ends by itself after some ten seconds when no cancel
// arrives. The normal end gives 0, which differs from the 1 a cancelled thread reports.
uint64_t until_cancelled(void *)
{
    for (int i = 0; i < 10000; i++) kp_thread_sleep(1);
    return 0;
}

TEST(KpThread, IdsCarryThePidAndADistinctSequence)
{
    kp_thread *a = kp_thread_new(return_arg, nullptr);
    kp_thread *b = kp_thread_new(return_arg, nullptr);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    uint64_t ia = kp_thread_id(a), ib = kp_thread_id(b);
    // The process id fills the upper 32 bits and a sequence number the lower 32: pid 1000 with
    // sequence 1 would be 0x3e800000001.
    EXPECT_EQ(ia >> 32, (uint64_t)getpid());
    EXPECT_EQ(ib >> 32, (uint64_t)getpid());
    // Sequence 0 belongs to threads the library did not create, as the foreign thread test below
    // checks, so a created thread must not get it.
    EXPECT_NE(ia & 0xffffffffu, 0u);
    EXPECT_NE(ib & 0xffffffffu, 0u);
    EXPECT_NE(ia, ib);
    EXPECT_EQ(kp_thread_id(nullptr), 0u);
    kp_thread_destroy(a);
    kp_thread_destroy(b);
}

// Code 78 means there is no run to join, either before the first start or after a join; 12 means
// the thread is still running. A successful join brings the object back to where it can be started
// again.
TEST(KpThread, StartJoinAndRestartFollowTheStates)
{
    // Starting at 0 holds the routine until the test posts, so the answers of 12 below do not
    // depend on timing.
    kp_semaphore *go = kp_semaphore_new(0);
    kp_thread *t = kp_thread_new(wait_for_go, go);
    ASSERT_NE(t, nullptr);
    uint64_t result = 0;
    EXPECT_EQ(kp_thread_join(t, &result), 78u);
    EXPECT_EQ(kp_thread_tryjoin(t, &result), 78u);

    ASSERT_EQ(kp_thread_start(t), 0u);
    EXPECT_EQ(kp_thread_start(t), 12u);
    EXPECT_EQ(kp_thread_tryjoin(t, &result), 12u);
    kp_semaphore_post(go);
    EXPECT_EQ(kp_thread_join(t, &result), 0u);
    EXPECT_EQ(result, 7u);
    EXPECT_EQ(kp_thread_join(t, &result), 78u);

    // A joined thread runs again.
    ASSERT_EQ(kp_thread_start(t), 0u);
    // Each run uses up one post, so the second run needs its own.
    kp_semaphore_post(go);
    // Cleared so that the 7 checked below cannot be left over from the first join.
    result = 0;
    EXPECT_EQ(kp_thread_join(t, &result), 0u);
    EXPECT_EQ(result, 7u);
    EXPECT_EQ(kp_thread_destroy(t), 0u);
    kp_semaphore_destroy(go);
    EXPECT_EQ(kp_thread_start(nullptr), 2u);
}

TEST(KpThread, TryjoinReapsAFinishedThread)
{
    // The all-ones pointer becomes the result through return_arg. It is the same bit pattern as
    // PTHREAD_CANCELED on Linux, the value a plain join gives for a cancelled thread.
    kp_thread *t = kp_thread_new(return_arg, (void *)(uintptr_t)0xffffffffffffffffull);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(kp_thread_start(t), 0u);
    uint64_t result = 0;
    // Starting from 12 makes the loop run at least once. Any other code ends it, and 5000 tries
    // with a millisecond between them bound the wait to several seconds.
    unsigned int code = 12;
    for (int i = 0; i < 5000 && code == 12; i++) {
        code = kp_thread_tryjoin(t, &result);
        if (code == 12) kp_thread_sleep(1);
    }
    EXPECT_EQ(code, 0u);
    // A result with every bit set is a result, not a cancellation.
    EXPECT_EQ(result, 0xffffffffffffffffull);
    kp_thread_destroy(t);
}

TEST(KpThread, CancelledThreadReportsOne)
{
    kp_thread *t = kp_thread_new(until_cancelled, nullptr);
    ASSERT_NE(t, nullptr);
    // Cancelling needs a running thread; before the start it is refused with the same 78 as a
    // join.
    EXPECT_EQ(kp_thread_cancel(t), 78u);
    ASSERT_EQ(kp_thread_start(t), 0u);
    unsigned int code = 78;
    for (int i = 0; i < 5000 && code == 78; i++) {
        code = kp_thread_cancel(t);  // 78 until the body has marked the thread running
        if (code == 78) kp_thread_sleep(1);
    }
    EXPECT_EQ(code, 0u);
    uint64_t result = 0;
    EXPECT_EQ(kp_thread_join(t, &result), 0u);
    // The join itself succeeds with 0 after a cancel. Only the result tells the cases apart: 1
    // here, against the 0 until_cancelled returns when it runs to its end.
    EXPECT_EQ(result, 1u);
    kp_thread_destroy(t);
}

// Two semaphores that put the routine and the test in step. Both belong to the test and must stay
// alive until the thread has been joined.
struct cancel_gate {
    kp_semaphore *disabled;   // posted once cancellation is off
    kp_semaphore *go;         // posted to let the routine turn it back on
};

uint64_t disable_then_enable(void *arg)
{
    cancel_gate *g = (cancel_gate *)arg;
    // Cancellation has to be off before the post below; otherwise the test's cancel could arrive
    // early and end the thread inside its wait.
    kp_thread_cancel_disable();
    kp_semaphore_post(g->disabled);
    kp_semaphore_timedwait(g->go, 10000);
    kp_thread_cancel_enable();
    // Gives the pending request a definite point to act at. If it were lost, the routine would go
    // on and return 5.
    kp_thread_test_cancel();
    return 5;
}

TEST(KpThread, CancelWhileDisabledTakesEffectWhenEnabled)
{
    cancel_gate g = {kp_semaphore_new(0), kp_semaphore_new(0)};
    kp_thread *t = kp_thread_new(disable_then_enable, &g);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(kp_thread_start(t), 0u);
    ASSERT_EQ(kp_semaphore_timedwait(g.disabled, 10000), 0u);
    // The cancel reports 0 although the thread cannot act on it yet: the request is accepted and
    // kept.
    EXPECT_EQ(kp_thread_cancel(t), 0u);
    // Still running: the request waits for the thread to allow it.
    uint64_t result = 0;
    EXPECT_EQ(kp_thread_tryjoin(t, &result), 12u);
    kp_semaphore_post(g.go);
    EXPECT_EQ(kp_thread_join(t, &result), 0u);
    EXPECT_EQ(result, 1u);
    kp_thread_destroy(t);
    kp_semaphore_destroy(g.disabled);
    kp_semaphore_destroy(g.go);
}

// Written by the thread and read by the test only after the join, so it needs no lock.
struct self_probe {
    kp_thread *self;           // kp_thread_self inside the routine
    unsigned int start, join, destroy;  // refusals on the own object
};

// Records the codes instead of checking them here. Each call has to be refused at once: a join
// that really waited for its own thread would never return, and the test still needs the object
// afterwards.
uint64_t probe_self(void *arg)
{
    self_probe *p = (self_probe *)arg;
    p->self = kp_thread_self();
    p->start = kp_thread_start(p->self);
    p->join = kp_thread_join(p->self, nullptr);
    p->destroy = kp_thread_destroy(p->self);
    return 0;
}

TEST(KpThread, OwnObjectIsCurrentAndCannotWaitForItself)
{
    self_probe p = {};
    kp_thread *t = kp_thread_new(probe_self, &p);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(kp_thread_start(t), 0u);
    ASSERT_EQ(kp_thread_join(t, nullptr), 0u);
    EXPECT_EQ(p.self, t);
    // Code 18 is the refusal for a thread that names itself, distinct from the 12 another thread
    // gets while this one runs.
    EXPECT_EQ(p.start, 18u);
    EXPECT_EQ(p.join, 18u);
    EXPECT_EQ(p.destroy, 18u);
    EXPECT_EQ(kp_thread_equal(t, p.self), 1);
    kp_thread_destroy(t);
}

TEST(KpThread, ForeignThreadsGetTheirOwnObjectWithTheSharedId)
{
    kp_thread *main_self = kp_thread_self();
    ASSERT_NE(main_self, nullptr);
    EXPECT_EQ(kp_thread_self(), main_self);
    // A thread the library did not create has sequence 0, leaving just the pid half. All such
    // threads share this id, so it cannot tell them apart.
    EXPECT_EQ(kp_thread_id(main_self), (uint64_t)getpid() << 32);

    kp_thread *other = nullptr;
    uint64_t other_id = 0;
    // Neither 0 nor 1, so the check below also shows that the lambda has set it.
    int equal_to_main = -1;
    std::thread t([&] {
        other = kp_thread_self();
        // The id is read inside the thread because the object is reclaimed once its thread ends.
        // Afterwards the test compares only the pointer and does not look into the object.
        other_id = kp_thread_id(other);
        equal_to_main = kp_thread_equal(other, main_self);
    });
    t.join();
    EXPECT_NE(other, main_self);
    EXPECT_EQ(other_id, (uint64_t)getpid() << 32);
    EXPECT_EQ(equal_to_main, 0);
    EXPECT_EQ(kp_thread_equal(main_self, nullptr), 0);
    EXPECT_EQ(kp_thread_join(main_self, nullptr), 18u);
}

TEST(KpThread, ObjectsOfForeignThreadsAreReclaimedWhenTheyEnd)
{
    // Gives the calling thread its own object first, so that it is already counted in the starting
    // capacity.
    kp_thread_self();
    int before = _kp_object_registry_capacity();
    // Each thread is joined before the next begins, so at most one of these 200 objects is in use
    // at a time. Objects left behind would pile up, while the check allows a growth of 32.
    for (int i = 0; i < 200; i++) std::thread([] { kp_thread_self(); }).join();
    EXPECT_LE(_kp_object_registry_capacity(), before + 32);
}

// Atomic because the cleanup runs on the thread that is ending, not on the one that reads the
// count.
std::atomic<int> storage_cleanups{0};
void count_cleanup(void *value)
{
    if (value != nullptr) storage_cleanups++;
}

kp_threadstorage *probe_key = nullptr;
uint64_t set_storage(void *)
{
    // The 1 is just a value other than null for the cleanup to see; nothing dereferences it.
    kp_threadstorage_set(probe_key, (void *)1);
    return 0;
}

TEST(KpThreadStorage, ValuesArePerThreadAndCleanedUpAtExit)
{
    probe_key = kp_threadstorage_new(count_cleanup);
    ASSERT_NE(probe_key, nullptr);
    int here = 1;
    EXPECT_EQ(kp_threadstorage_set(probe_key, &here), 0u);
    EXPECT_EQ(kp_threadstorage_get(probe_key), &here);
    // Starts out non-null, so a null afterwards must have come from the other thread's read.
    void *seen = &here;
    std::thread([&] { seen = kp_threadstorage_get(probe_key); }).join();
    EXPECT_EQ(seen, nullptr);

    storage_cleanups = 0;
    kp_thread *t = kp_thread_new(set_storage, nullptr);
    ASSERT_EQ(kp_thread_start(t), 0u);
    // The cleanup runs before the thread has fully ended, so the count is final once the join
    // returns.
    ASSERT_EQ(kp_thread_join(t, nullptr), 0u);
    kp_thread_destroy(t);
    EXPECT_EQ(storage_cleanups, 1);

    // Takes the address of the local variable out of the storage before the variable goes out of
    // scope.
    kp_threadstorage_set(probe_key, nullptr);
    EXPECT_EQ(kp_threadstorage_destroy(probe_key), 0u);
    EXPECT_EQ(kp_threadstorage_set(nullptr, &here), 2u);
}

// Global because the cleanup receives only the stored value and has no other way to reach the
// semaphore.
kp_semaphore *released_gone = nullptr;
kp_threadstorage *exit_key = nullptr;
void post_at_exit(void *)
{
    kp_semaphore_post(released_gone);
}

uint64_t outlive_release(void *arg)
{
    // Without a stored value the cleanup would not be called at exit and the test would wait in
    // vain.
    kp_threadstorage_set(exit_key, (void *)1);
    kp_semaphore_timedwait((kp_semaphore *)arg, 10000);
    return 0;
}

TEST(KpThread, ReleasedWhileRunningFreesItselfAtTheEnd)
{
    released_gone = kp_semaphore_new(0);
    exit_key = kp_threadstorage_new(post_at_exit);
    kp_semaphore *go = kp_semaphore_new(0);
    kp_thread *t = kp_thread_new(outlive_release, go);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(kp_thread_start(t), 0u);
    // Another thread may release a running object, whereas the thread itself gets 18. From here on
    // t must not be used, not even for a join, so the end is learned through released_gone.
    EXPECT_EQ(kp_thread_destroy(t), 0u);
    kp_semaphore_post(go);
    // The storage cleanup runs after the body freed the object; a leak would fail the run.
    EXPECT_EQ(kp_semaphore_timedwait(released_gone, 10000), 0u);
    kp_semaphore_destroy(go);
    kp_threadstorage_destroy(exit_key);
    kp_semaphore_destroy(released_gone);
}

TEST(KpThread, StackSizeAboveTheFloorTakesEffect)
{
    kp_thread *t = kp_thread_new(return_arg, nullptr);
    ASSERT_NE(t, nullptr);
    size_t size = 0;
    EXPECT_EQ(kp_thread_getstacksize(t, &size), 0u);
    EXPECT_GE(size, (size_t)KP_THREAD_MIN_STACK);
    // The limit excludes its own value: 524288 is refused with 31, while 4096 more is accepted.
    EXPECT_EQ(kp_thread_setstacksize(t, 524288), 31u);
    EXPECT_EQ(kp_thread_setstacksize(t, 524288 + 4096), 0u);
    EXPECT_EQ(kp_thread_getstacksize(t, &size), 0u);
    EXPECT_EQ(size, (size_t)524288 + 4096);
    EXPECT_EQ(kp_thread_getstacksize(t, nullptr), 31u);
    ASSERT_EQ(kp_thread_start(t), 0u);
    EXPECT_EQ(kp_thread_join(t, nullptr), 0u);
    kp_thread_destroy(t);
}

TEST(KpThread, SleepSplitsSecondsAndMilliseconds)
{
    auto start = std::chrono::steady_clock::now();
    // 1050 needs both parts, one second and 50 milliseconds. Losing either would end the sleep too
    // early for the check below.
    EXPECT_EQ(kp_thread_sleep(1050), 0u);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    EXPECT_GE(ms.count(), 1050); // a sleep in seconds would outlast the case's time-out
}

std::atomic<int> usr_signals{0};
void on_signal(int, siginfo_t *, void *)
{
    usr_signals++;
}

// Returns the code of the sleep as the thread's result, so the test can read it through the join.
uint64_t long_sleep(void *)
{
    return kp_thread_sleep(20000);
}

TEST(KpThread, SignalCutsASleepShortWithCode30)
{
    // The handler must be in place before the first signal is sent, as the default action of
    // SIGUSR1 ends the process.
    ASSERT_EQ(kp_thread_signal_handler(SIGUSR1, on_signal), 0u);
    EXPECT_EQ(kp_thread_signal_handler(SIGUSR1, nullptr), 2u);
    kp_thread *t = kp_thread_new(long_sleep, nullptr);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(kp_thread_signal(t, SIGUSR1), 78u);  // never started: no system thread to signal
    ASSERT_EQ(kp_thread_start(t), 0u);
    uint64_t result = 0;
    // The signal only cuts a sleep already begun; send until the routine returns.
    unsigned int code = 12;
    for (int i = 0; i < 5000 && code == 12; i++) {
        kp_thread_signal(t, SIGUSR1);
        kp_thread_sleep(2);
        code = kp_thread_tryjoin(t, &result);
    }
    EXPECT_EQ(code, 0u);
    EXPECT_EQ(result, 30u);
    EXPECT_EQ(kp_thread_signal(t, SIGUSR1), 78u);  // joined
    kp_thread_destroy(t);
}

TEST(KpThread, SignalMaskBlocksAndUnblocks)
{
    ASSERT_EQ(kp_thread_signal_handler(SIGUSR2, on_signal), 0u);
    usr_signals = 0;
    EXPECT_EQ(kp_thread_signal_isblocked(SIGUSR2), 0);
    EXPECT_EQ(kp_thread_signal_block(SIGUSR2), 0u);
    EXPECT_EQ(kp_thread_signal_isblocked(SIGUSR2), 1);
    // Sent to the calling thread itself while blocked, so the signal stays pending and the handler
    // has not run.
    EXPECT_EQ(kp_thread_signal(kp_thread_self(), SIGUSR2), 0u);
    EXPECT_EQ(kp_thread_signal_pending(SIGUSR2), 1);
    EXPECT_EQ(usr_signals, 0);
    // A pending signal is delivered before the unblocking call returns, so the count can be
    // checked at once without waiting.
    EXPECT_EQ(kp_thread_signal_unblock(SIGUSR2), 0u);
    EXPECT_EQ(kp_thread_signal_isblocked(SIGUSR2), 0);
    EXPECT_EQ(kp_thread_signal_pending(SIGUSR2), 0);
    EXPECT_EQ(usr_signals, 1);
    EXPECT_EQ(kp_thread_signal_block(1000), 31u);
}

}  // namespace
