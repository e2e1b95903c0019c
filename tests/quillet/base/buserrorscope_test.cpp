#include "quillet/base/atomic.h"
#include "quillet/base/buserrorscope.h"
#include "quillet/base/cpuinfo.h"
#include "quillet/base/platerror.h"
#include "tests/quillet/base/stderr_capture.h"
#include "tests/support/tempdir.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

namespace
{

// Stands in for the application's fatal-signal handler: a SIGBUS inside a
// scope goes to the scope.
void busaction(int, siginfo_t *, void *)
{
    if (buserrorscope *scope = buserrorscope::current()) scope->handle();
    _exit(99);
}

class BusErrorScopeTest : public testing::Test
{
  protected:
    void SetUp() override
    {
        struct sigaction sa;
        memset(&sa, 0, sizeof sa);
        sa.sa_sigaction = busaction;
        sa.sa_flags = SA_SIGINFO;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGBUS, &sa, &old);
        for (auto &m : mutexes)
            pthread_mutex_init(&m, nullptr);
    }
    void TearDown() override
    {
        sigaction(SIGBUS, &old, nullptr);
        for (auto &m : mutexes)
            pthread_mutex_destroy(&m);
    }

    // A shared mapping of a one-page file that is then cut to nothing:
    // reading it raises SIGBUS.
    volatile char *shrunkmapping()
    {
        std::string path = dir.file("mapped");
        int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        EXPECT_EQ(ftruncate(fd, 4096), 0);
        void *p = mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0);
        EXPECT_NE(p, MAP_FAILED);
        EXPECT_EQ(ftruncate(fd, 0), 0);
        close(fd);
        map = p;
        return static_cast<volatile char *>(p);
    }

    kptest::tempdir dir;
    struct sigaction old;
    pthread_mutex_t mutexes[3];
    void *map = nullptr;
};

TEST_F(BusErrorScopeTest, BusErrorUnlocksTheScopesMutexesAndBecomesAnIoError)
{
    volatile char *data = shrunkmapping();
    int error = 0;
    int countatjump = -1;
    try {
        buserrorscope scope;
        if (sigsetjmp(scope.jump, 1) != 0) {
            countatjump = scope.count();
            scope.raiseio();
        }
        for (auto &m : mutexes) {
            pthread_mutex_lock(&m);
            scope.push(&m);
        }
        (void)data[0];
        ADD_FAILURE() << "the read did not fault";
    } catch (const unix_exception &e) {
        error = e.error();
    }
    munmap(map, 4096);
    EXPECT_EQ(error, EIO);
    EXPECT_EQ(countatjump, 0);
    EXPECT_EQ(buserrorscope::current(), nullptr);
    for (auto &m : mutexes) {
        EXPECT_EQ(pthread_mutex_trylock(&m), 0) << "a recorded mutex stayed locked";
        pthread_mutex_unlock(&m);
    }

    // The jump restored the signal mask: a second bus error is handled the same way.
    volatile char *again = shrunkmapping();
    volatile bool caught = false; // set after the jump
    try {
        buserrorscope scope;
        if (sigsetjmp(scope.jump, 1) != 0) scope.raiseio();
        (void)again[0];
    } catch (const unix_exception &) {
        caught = true;
    }
    munmap(map, 4096);
    EXPECT_TRUE(caught);
}

TEST_F(BusErrorScopeTest, InnermostScopeHandlesAndLeavingItRestoresTheEnclosingOne)
{
    volatile char *data = shrunkmapping();
    buserrorscope outer;
    EXPECT_EQ(buserrorscope::current(), &outer);
    EXPECT_EQ(buserrorscope::pushcurrent(&mutexes[0]), &outer);
    volatile bool innerjumped = false; // set after the jump
    {
        buserrorscope inner;
        EXPECT_EQ(buserrorscope::current(), &inner);
        if (sigsetjmp(inner.jump, 1) != 0) {
            innerjumped = true;
        } else {
            (void)data[0];
        }
    }
    munmap(map, 4096);
    EXPECT_TRUE(innerjumped);
    EXPECT_EQ(buserrorscope::current(), &outer);
    EXPECT_EQ(outer.count(), 1); // the outer scope was not handled
    outer.pop();
    EXPECT_EQ(outer.count(), 0);
}

TEST_F(BusErrorScopeTest, PushesBeyondTenAreRefusedAndReported)
{
    kptest::stderrcapture err(dir.file("err"));
    buserrorscope scope;
    pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
    for (int i = 0; i < buserrorscope::maxlocked; i++)
        EXPECT_TRUE(scope.push(&m));
    EXPECT_FALSE(scope.push(&m));
    EXPECT_EQ(scope.count(), buserrorscope::maxlocked);
    EXPECT_NE(err.finish().find("buserrorscope::push more than 10 mutexes"), std::string::npos);
}

TEST(BusErrorScopeOutsideTest, PushWithoutAScopeGivesNull)
{
    pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
    EXPECT_EQ(buserrorscope::current(), nullptr);
    EXPECT_EQ(buserrorscope::pushcurrent(&m), nullptr);
}

TEST(CpuInfoTest, ProbedBeforeMainAndASecondProbeChangesNothing)
{
    EXPECT_EQ(cpuinfo::done, 1);
    uint32_t signature = cpuinfo::signature, ecx = cpuinfo::features_ecx, maxleaf = cpuinfo::maxleaf;
    cpuinfo::features_ecx ^= 1; // a repeated probe must not refill the record
    cpuinfo::probe();
    EXPECT_EQ(cpuinfo::features_ecx, ecx ^ 1);
    cpuinfo::init();
    EXPECT_EQ(cpuinfo::features_ecx, ecx);
    EXPECT_EQ(cpuinfo::signature, signature);
    EXPECT_EQ(cpuinfo::maxleaf, maxleaf);
#if defined(__x86_64__)
    EXPECT_GE(cpuinfo::maxleaf, 1u);
    EXPECT_EQ(cpuinfo::hascmpxchg16b(), atomic_cas128_supported());
#endif
}

} // namespace
