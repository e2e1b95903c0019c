// Waits for a state that the code under test only lets a test look at (a
// count of waiters, a thread that has gone), with no time limit: a case
// whose state never comes is ended by the test runner's own time-out, so a
// busy machine can make a case slower but never make it fail.
#pragma once

#include <sched.h>

namespace kptest
{

// Returns once pred() holds, giving up the processor between two looks.
template <class P> void waituntil(P pred)
{
    while (!pred())
        sched_yield();
}

} // namespace kptest
