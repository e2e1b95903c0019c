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
    char count[32], h[16], m[8], sec[8], us[16];
    int64_t secs = usec / 1000000;
    snprintf(count, sizeof count, "%lld", (long long)usec);
    snprintf(h, sizeof h, "%d", (int)(secs / 3600));
    snprintf(m, sizeof m, "%.2d", (int)(secs / 60 % 60));
    snprintf(sec, sizeof sec, "%.2d", (int)(secs % 60));
    snprintf(us, sizeof us, "%.6d", (int)(usec % 1000000));
    // The parts go as texts already padded: the message keeps its form for the catalogue.
    msg_print(0, 51000, MSG_DEST_STDERR, "\ttime = %s microseconds, <%d:%.2d:%.2d.%.6d>\n", STX_KIND_TEXT,
              count, STX_KIND_INT, h, STX_KIND_INT, m, STX_KIND_INT, sec, STX_KIND_INT, us);
}
