// The object registry and the locks built on it: mutex, reader-writer lock,
// counter, event, semaphore, run-once controls, and the recursive kp_mtx.
#include "liblocal/kp_lock.h"
#include "tests/support/freshprocess.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "liblocal/kp_error.h"
#include "liblocal/kp_thread.h"

namespace {

// Runs fn in a forked child (alarm-bounded) and returns its exit status, or -1 when it did not exit.
template <typename Fn>
int in_child(Fn fn)
{
    pid_t pid = fork();
    if (pid == 0) {
        alarm(10);
        _exit(fn());
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

TEST(KpMutex, OwnershipErrorsComeBackAsCodes)
{
    kp_mutex *m = kp_mutex_new();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(kp_mutex_lock(m), 0u);
    EXPECT_EQ(kp_mutex_lock(m), 18u);
    unsigned int other_unlock = 0, other_try = 0;
    std::thread t([&] {
        other_try = kp_mutex_trylock(m);
        other_unlock = kp_mutex_unlock(m);
    });
    t.join();
    EXPECT_EQ(other_try, 12u);
    EXPECT_EQ(other_unlock, 69u);
    EXPECT_EQ(kp_mutex_unlock(m), 0u);
    EXPECT_EQ(kp_mutex_destroy(m), 0u);

    EXPECT_EQ(kp_mutex_lock(nullptr), 2u);
    EXPECT_EQ(kp_error_to_errno(kp_error_get_last()), EINVAL);
    EXPECT_EQ(kp_mutex_destroy(nullptr), 2u);
}

TEST(KpMutex, SerialisesThreadsUnderContention)
{
    kp_mutex *m = kp_mutex_new();
    ASSERT_NE(m, nullptr);
    long counter = 0;
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; i++) {
        threads.emplace_back([&] {
            for (int j = 0; j < 5000; j++) {
                kp_mutex_lock(m);
                long v = counter;
                counter = v + 1;
                kp_mutex_unlock(m);
            }
        });
    }
    for (auto &t : threads) t.join();
    EXPECT_EQ(counter, 8 * 5000);
    kp_mutex_destroy(m);
}

TEST(KpMutex, ForkedChildLocksAMutexHeldInTheParent)
{
    kp_mutex *m = kp_mutex_new();
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(kp_mutex_lock(m), 0u);
    int status = in_child([&] {
        if (kp_mutex_trylock(m) != 0) return 1;
        if (kp_mutex_unlock(m) != 0) return 2;
        // The registry itself works in the child.
        kp_mutex *fresh = kp_mutex_new();
        if (fresh == nullptr || kp_mutex_lock(fresh) != 0) return 3;
        kp_mutex_unlock(fresh);
        kp_mutex_destroy(fresh);
        return 0;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(kp_mutex_unlock(m), 0u);
    kp_mutex_destroy(m);
}

TEST(KpMutex, ExtraReferenceDelaysDestructionToTheLastDestroy)
{
    kp_mutex *m = kp_mutex_new();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(kp_object_reference(m), 0u);
    EXPECT_EQ(kp_mutex_destroy(m), 0u);
    // Still alive: the sanitizer would stop a use of freed memory here.
    EXPECT_EQ(kp_mutex_lock(m), 0u);
    EXPECT_EQ(kp_mutex_unlock(m), 0u);
    EXPECT_EQ(kp_mutex_destroy(m), 0u);  // freed now; a leak would fail the run
}

TEST(KpRegistry, LastUnreferenceRunsTheDestroyFunction)
{
    // A mutex left alive here would be reported as a leak at exit.
    kp_mutex *m = kp_mutex_new();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(kp_object_reference(m), 0u);
    EXPECT_EQ(kp_object_unreference(m), 0u);
    EXPECT_EQ(kp_mutex_lock(m), 0u);
    EXPECT_EQ(kp_mutex_unlock(m), 0u);
    EXPECT_EQ(kp_object_unreference(m), 0u);
}

TEST(KpRegistry, RefusesNullInvalidAndUnregisteredObjects)
{
    EXPECT_EQ(kp_object_reference(nullptr), 31u);
    EXPECT_EQ(kp_object_unreference(nullptr), 31u);
    kp_object_header fake = {0, 0};
    EXPECT_EQ(kp_object_reference(&fake), 31u);
    fake.flags = KP_OBJECT_VALID;
    fake.index = 100000;
    EXPECT_EQ(kp_object_reference(&fake), 49u);
    EXPECT_EQ(kp_error_to_errno(kp_error_get_last()), ENOENT);
    EXPECT_EQ(_kp_object_unreference(&fake), -1);
}

TEST(KpRegistry, GrowsByThirtyTwoSlotsWhenFull)
{
    std::vector<kp_mutex *> made;
    made.push_back(kp_mutex_new());
    int before = _kp_object_registry_capacity();
    EXPECT_EQ(before % 32, 0);
    while (_kp_object_registry_capacity() == before) {
        kp_mutex *m = kp_mutex_new();
        ASSERT_NE(m, nullptr);
        made.push_back(m);
        ASSERT_LT(made.size(), 200u);
    }
    EXPECT_EQ(_kp_object_registry_capacity(), before + 32);
    for (kp_mutex *m : made) kp_mutex_destroy(m);
}

TEST(KpRegistry, TornDownOnlyWhenCleanupWasEnabled)
{
    // The teardown is the exit's: objects earlier cases left alive would lose their registry.
    if (!kptest::in_fresh_process()) return;
    kp_mutex *m = kp_mutex_new();
    ASSERT_NE(m, nullptr);
    kp_object_once_cleanup_atexit();
    EXPECT_GT(_kp_object_registry_capacity(), 0);
    kp_mutex_destroy(m);

    enable_kp_object_cleanup();
    kp_object_once_cleanup_atexit();
    // A later use starts a new registry.
    EXPECT_EQ(_kp_object_registry_capacity(), 0);
    m = kp_mutex_new();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(_kp_object_registry_capacity(), 32);
    EXPECT_EQ(kp_mutex_lock(m), 0u);
    EXPECT_EQ(kp_mutex_unlock(m), 0u);
    kp_mutex_destroy(m);
}

TEST(KpRwlock, ReadersShareWritersExclude)
{
    kp_rwlock *l = kp_rwlock_new();
    ASSERT_NE(l, nullptr);
    ASSERT_EQ(kp_rwlock_read_lock(l), 0u);
    unsigned int reader = 99, writer = 99;
    std::thread t([&] {
        reader = kp_rwlock_read_trylock(l);
        if (reader == 0) kp_rwlock_unlock(l);
        writer = kp_rwlock_write_trylock(l);
    });
    t.join();
    EXPECT_EQ(reader, 0u);
    EXPECT_EQ(writer, 12u);
    EXPECT_EQ(kp_rwlock_unlock(l), 0u);
    EXPECT_EQ(kp_rwlock_write_trylock(l), 0u);
    // Destroying a lock still held by its last owner releases that hold.
    EXPECT_EQ(kp_rwlock_destroy(l), 0u);
    EXPECT_EQ(kp_rwlock_read_lock(nullptr), 2u);
}

TEST(KpAtomic, OperationsAreAtomicAndReturnTheDocumentedValue)
{
    kp_atomic *a = kp_atomic_new(5);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(kp_atomic_increment(a), 6);
    EXPECT_EQ(kp_atomic_decrement(a), 5);
    EXPECT_EQ(kp_atomic_exchange(a, 10), 5);
    EXPECT_EQ(kp_atomic_exchange_add(a, 3), 10);
    EXPECT_EQ(kp_atomic_compare_exchange(a, 0, 12), 0);
    EXPECT_EQ(kp_atomic_compare_exchange(a, 0, 13), 1);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; i++)
        threads.emplace_back([&] {
            for (int j = 0; j < 2000; j++) kp_atomic_increment(a);
        });
    for (auto &t : threads) t.join();
    EXPECT_EQ(kp_atomic_exchange(a, 0), 16000);
    EXPECT_EQ(kp_atomic_destroy(a), 0u);
    EXPECT_EQ(kp_atomic_destroy(nullptr), 2u);
}

TEST(KpEvent, SignalWithoutWaiterLetsExactlyOneWaitThrough)
{
    kp_event *e = kp_event_new();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(kp_event_timedwait(e, 0), 81u);
    EXPECT_EQ(kp_event_signal(e), 0u);
    EXPECT_EQ(kp_event_wait(e), 0u);
    EXPECT_EQ(kp_event_timedwait(e, 0), 81u);
    EXPECT_EQ(kp_event_destroy(e), 0u);
}

TEST(KpEvent, BroadcastWithoutWaiterIsLost)
{
    kp_event *e = kp_event_new();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(kp_event_broadcast(e), 0u);
    EXPECT_EQ(kp_event_timedwait(e, 10), 81u);
    EXPECT_EQ(kp_event_destroy(e), 0u);
}

TEST(KpEvent, BroadcastReleasesEveryWaiterAndResets)
{
    kp_event *e = kp_event_new();
    ASSERT_NE(e, nullptr);
    std::atomic<int> done{0};
    unsigned int results[3] = {99, 99, 99};
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; i++)
        threads.emplace_back([&, i] {
            results[i] = kp_event_timedwait(e, 10000);
            done++;
        });
    // A broadcast reaches only the waiters already inside; repeat until all three are out.
    for (int round = 0; done < 3 && round < 5000; round++) {
        kp_event_broadcast(e);
        kp_thread_sleep(1);
    }
    for (auto &t : threads) t.join();
    for (unsigned int r : results) EXPECT_EQ(r, 0u);
    EXPECT_EQ(kp_event_timedwait(e, 0), 81u);
    kp_event_destroy(e);
}

TEST(KpEvent, SignalWakesAThreadAlreadyWaiting)
{
    kp_event *e = kp_event_new();
    ASSERT_NE(e, nullptr);
    unsigned int result = 99;
    std::thread t([&] { result = kp_event_timedwait(e, 10000); });
    kp_thread_sleep(20);
    kp_event_signal(e);
    t.join();
    EXPECT_EQ(result, 0u);
    EXPECT_EQ(kp_event_timedwait(e, 0), 81u);
    kp_event_destroy(e);
}

TEST(KpSemaphore, CountsAndRefusesNegativeStart)
{
    EXPECT_EQ(kp_semaphore_new(-1), nullptr);
    EXPECT_EQ(kp_error_get_last(), 31u);

    kp_semaphore *s = kp_semaphore_new(0);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(kp_semaphore_trywait(s), 8u);
    EXPECT_EQ(kp_semaphore_timedwait(s, 5), 81u);
    EXPECT_EQ(kp_semaphore_post(s), 0u);
    EXPECT_EQ(kp_semaphore_post(s), 0u);
    EXPECT_EQ(kp_semaphore_getvalue(s), 2);
    EXPECT_EQ(kp_semaphore_trywait(s), 0u);
    EXPECT_EQ(kp_semaphore_wait(s), 0u);
    EXPECT_EQ(kp_semaphore_getvalue(s), 0);
    EXPECT_EQ(kp_semaphore_getvalue(nullptr), -1);

    std::atomic<int> taken{0};
    std::vector<std::thread> consumers;
    for (int i = 0; i < 4; i++)
        consumers.emplace_back([&] {
            for (int j = 0; j < 100; j++)
                if (kp_semaphore_timedwait(s, 10000) == 0) taken++;
        });
    for (int j = 0; j < 400; j++) kp_semaphore_post(s);
    for (auto &t : consumers) t.join();
    EXPECT_EQ(taken, 400);
    EXPECT_EQ(kp_semaphore_destroy(s), 0u);
}

int once_runs = 0;
void count_once(void)
{
    once_runs++;
}

TEST(KpOnce, RunsOnceUnderContentionAndAgainAfterReset)
{
    static kp_once_t control = KP_ONCE_INIT;
    once_runs = 0;
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; i++) threads.emplace_back([] { kp_once(&control, count_once); });
    for (auto &t : threads) t.join();
    EXPECT_EQ(once_runs, 1);
    EXPECT_EQ(kp_once(&control, count_once), 0u);
    EXPECT_EQ(once_runs, 1);
    kp_once_reset(&control);
    kp_once(&control, count_once);
    EXPECT_EQ(once_runs, 2);
    EXPECT_EQ(kp_once(nullptr, count_once), 2u);
    EXPECT_EQ(kp_once(&control, nullptr), 2u);
}

TEST(KpMtx, RecursionIsCountedPerOwner)
{
    kp_mtx *m = nullptr;
    ASSERT_EQ(kp_mtx_create(&m), 1);
    EXPECT_EQ(kp_mtx_lock(m), 1);
    EXPECT_EQ(kp_mtx_lock(m), 1);
    EXPECT_EQ(kp_mtx_unlock(m), 1);
    int other = -1;
    std::thread([&] { other = kp_mtx_trylock(m); }).join();
    EXPECT_EQ(other, 0);
    // A thread that does not own it changes nothing.
    std::thread([&] { other = kp_mtx_unlock(m); }).join();
    EXPECT_EQ(other, 1);
    std::thread([&] { other = kp_mtx_trylock(m); }).join();
    EXPECT_EQ(other, 0);
    EXPECT_EQ(kp_mtx_unlock(m), 1);
    std::thread([&] {
        other = kp_mtx_trylock(m);
        if (other) kp_mtx_unlock(m);
    }).join();
    EXPECT_EQ(other, 1);
    EXPECT_EQ(kp_mtx_destroy(m), 1);
}

// Threads the library did not start share one library thread id; the owner must still tell them apart.
TEST(KpMtx, ExcludesThreadsTheLibraryDidNotStart)
{
    kp_mtx *m = nullptr;
    ASSERT_EQ(kp_mtx_create(&m), 1);
    long counter = 0;
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; i++)
        threads.emplace_back([&] {
            for (int j = 0; j < 3000; j++) {
                kp_mtx_lock(m);
                kp_mtx_lock(m);
                long v = counter;
                counter = v + 1;
                kp_mtx_unlock(m);
                kp_mtx_unlock(m);
            }
        });
    for (auto &t : threads) t.join();
    EXPECT_EQ(counter, 8 * 3000);
    EXPECT_EQ(kp_mtx_destroy(m), 1);
}

TEST(KpCond, WaitReleasesEveryLevelAndRestoresIt)
{
    kp_mtx *m = nullptr;
    kp_cond *c = nullptr;
    ASSERT_EQ(kp_mtx_create(&m), 1);
    ASSERT_EQ(kp_cond_create(&c), 1);
    std::atomic<bool> ready{false};
    kp_mtx_lock(m);
    kp_mtx_lock(m);
    // The helper gets in only while this thread waits.
    std::thread t([&] {
        while (!kp_mtx_trylock(m)) kp_thread_sleep(1);
        ready = true;
        kp_cond_signal(c);
        kp_mtx_unlock(m);
    });
    int woken = 1;
    while (!ready && woken) woken = kp_cond_wait(c, m);
    EXPECT_EQ(woken, 1);
    t.join();
    // Still held twice by this thread.
    kp_mtx_unlock(m);
    int other = -1;
    std::thread([&] { other = kp_mtx_trylock(m); }).join();
    EXPECT_EQ(other, 0);
    kp_mtx_unlock(m);

    struct timeval shortwait = {0, 20000};
    kp_mtx_lock(m);
    EXPECT_EQ(kp_cond_timedwait(c, m, &shortwait), 0);
    std::thread([&] { other = kp_mtx_trylock(m); }).join();
    EXPECT_EQ(other, 0);
    kp_mtx_unlock(m);
    // Waiting without owning the mutex is refused.
    EXPECT_EQ(kp_cond_timedwait(c, m, &shortwait), 0);
    EXPECT_EQ(kp_cond_destroy(c), 1);
    EXPECT_EQ(kp_mtx_destroy(m), 1);
}

TEST(KpThr, InitialisedFlagAndGuard)
{
    EXPECT_EQ(_kp_thr_libinit(), 0);
    EXPECT_EQ(kp_thr_initd(), 0);
    EXPECT_EQ(kp_thr_init(), 1);
    EXPECT_EQ(kp_thr_initd(), 1);
}

}  // namespace
