/*
** snooze: a select with no descriptors, resumed after a signal for the time
** left, so a retry loop waits as long as it asked.
*/
#include "bxr/lib/media/snooze.h"

#include <errno.h>
#include <sys/select.h>
#include <time.h>

void snooze(unsigned int seconds)
{
    if (seconds == 0) return;
    struct timespec now, end;
    clock_gettime(CLOCK_MONOTONIC, &end);
    end.tv_sec += seconds;
    for (;;) {
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (now.tv_sec > end.tv_sec || (now.tv_sec == end.tv_sec && now.tv_nsec >= end.tv_nsec)) return;
        long ns = (end.tv_sec - now.tv_sec) * 1000000000L + (end.tv_nsec - now.tv_nsec);
        struct timeval tv = {ns / 1000000000L, (ns % 1000000000L) / 1000};
        if (select(0, nullptr, nullptr, nullptr, &tv) == 0) return;
        if (errno != EINTR) return;
    }
}
