// snooze waits at least the seconds asked, also when a signal arrives meanwhile.
#include "bxr/lib/media/snooze.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>

namespace
{

double mono()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

void on_usr1(int) {}

TEST(Snooze, WaitsTheWholeTimeThroughSignals)
{
    snooze(0);
    struct sigaction sa = {};
    sa.sa_handler = on_usr1;
    ASSERT_EQ(sigaction(SIGUSR1, &sa, nullptr), 0);
    pthread_t self = pthread_self(), t;
    // A thread that interrupts the sleeper as soon as it can.
    ASSERT_EQ(pthread_create(
                  &t, nullptr,
                  [](void *p) -> void * {
                      pthread_kill(*(pthread_t *)p, SIGUSR1);
                      return nullptr;
                  },
                  &self),
              0);
    double start = mono();
    snooze(1);
    EXPECT_GE(mono() - start, 1.0);
    pthread_join(t, nullptr);
}

} // namespace
