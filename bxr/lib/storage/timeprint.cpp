/*
** Debug report of a measured duration.
*/
#include "bxr/lib/storage/timeprint.h"

#include "liblocal/debug.h"
#include "liblocal/kp_dbgintr.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_structext.h"

#include <stdio.h>

void print_time_hh_mm_ss_usec(int64_t usec)
{
    if (usec <= 0 || (Debug <= 0 && Vflag <= 1)) return;
    char count[32];
    snprintf(count, sizeof count, "%lld", (long long)usec);
    int64_t secs = usec / 1000000;
    msg_print(0, 51000, MSG_DEST_STDERR, "\ttime = %s microseconds, <%d:%.2d:%.2d.%.6d>\n", STX_KIND_TEXT,
              count, STX_KIND_INT, (int)(secs / 3600), STX_KIND_INT, (int)(secs / 60 % 60), STX_KIND_INT,
              (int)(secs % 60), STX_KIND_INT, (int)(usec % 1000000));
}
