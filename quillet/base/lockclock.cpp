// The cached clock and the lock deadline.
#include "quillet/base/lockclock.h"

#include <sys/time.h>

namespace
{
double wallclock()
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return (double)tv.tv_sec + tv.tv_usec / 1e6;
}
} // namespace

int64_t nearestsecond(double seconds)
{
    return (int64_t)(seconds + 0.5);
}

// Initialised from the clock at start, so lockdeadline has a real time to add to before
// refreshclock first runs.
std::atomic<int64_t> cachedclock{nearestsecond(wallclock())};
std::atomic<int32_t> requestedtimeout{0};

void refreshclock()
{
    cachedclock.store(nearestsecond(wallclock()));
}

struct timespec lockdeadline()
{
    struct timespec ts;
    ts.tv_sec = (time_t)(cachedclock.load() + requestedtimeout.load());
    ts.tv_nsec = 0;
    return ts;
}

struct timespec lockwaitdeadline(int32_t seconds)
{
    struct timespec ts = lockdeadline();
    // Only the seconds are replaced; the 0 nanoseconds from lockdeadline stay. With a time-out
    // requested, the seconds argument has no effect.
    if (requestedtimeout.load() == 0) ts.tv_sec = time(nullptr) + seconds;
    return ts;
}
