// Engine times and their Unix seconds.
#include "quillet/base/filetime.h"

#include <time.h>

uint64_t filetime_to_unix(uint64_t t)
{
    if (t == 0 || t == ~0ULL) return t;
    return t / filetime_ticks_per_second - filetime_epoch_seconds;
}

uint64_t filetimenow()
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return ((uint64_t)ts.tv_sec + filetime_epoch_seconds) * filetime_ticks_per_second + (uint64_t)ts.tv_nsec / 100;
}
