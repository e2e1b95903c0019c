// The cached clock of the lock time-out: whole seconds, refreshed by the clock
// thread, so that a lock's deadline costs no system call. The lock time-out
// itself is locktimeout (countptr.h); no program starts the clock thread, so
// it stays 0 and locks wait without limit.
//
// Thread safety: cachedclock is one 64-bit value written and read whole.
#pragma once

#include <atomic>
#include <stdint.h>
#include <time.h>

// Wall-clock seconds rounded to the nearest second; set at start and by refreshclock.
extern std::atomic<int64_t> cachedclock;
// The time-out given to the clock thread, seconds.
extern std::atomic<int32_t> requestedtimeout;

// seconds + 0.5, truncated.
int64_t nearestsecond(double seconds);
// cachedclock = the nearest whole second of now.
void refreshclock();
// The absolute deadline of a timed lock attempt: cachedclock + requestedtimeout, 0 ns.
struct timespec lockdeadline();
// The deadline of one timed lock or condition wait of seconds under the lock
// time-out: lockdeadline() while a clock thread keeps the cached clock fresh
// (requestedtimeout set); otherwise the system clock's second + seconds, as a
// cached clock nobody refreshes would put every deadline in the past.
struct timespec lockwaitdeadline(int32_t seconds);
