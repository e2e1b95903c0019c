// What a test needs to wait without trusting the time a step takes: a wait
// for a state that the code under test only lets a test look at (a count of
// waiters, a thread that has gone, the call a thread is blocked in), with no
// time limit, and the wall clock the engine's timed waits set their limits by. A case whose state never comes
// is ended by the test runner's own time-out, so a busy machine can make a case slower but never make it
// fail.
#pragma once

#include <fstream>
#include <sched.h>
#include <string>
#include <sys/types.h>
#include <time.h>

namespace kptest
{

// Returns once pred() holds, giving up the processor between two looks.
template <class P> void waituntil(P pred)
{
    while (!pred())
        sched_yield();
}

// Wall-clock milliseconds (CLOCK_REALTIME, the clock of sem_timedwait and of
// the condition waits): a timed wait ends no earlier than its limit on it.
inline long long wallclockms()
{
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return now.tv_sec * 1000LL + now.tv_nsec / 1000000;
}

// The system call (its number, SYS_...) a thread of this process is blocked
// in now; -1 while the thread runs or once it has gone.
inline long blockedcall(pid_t tid)
{
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long nr = -1;
    if (!(in >> nr)) return -1;
    return nr;
}

} // namespace kptest
