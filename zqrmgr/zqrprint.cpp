#include "zqrmgr/zqrprint.h"
#include "quillet/base/output.h"

#include <stdarg.h>
#include <time.h>

void zqr_print(int channel, const char *fmt, ...)
{
    output *o = output::global();
    if (!o) return;
    va_list ap;
    va_start(ap, fmt);
    o->vmessage(channel, 1, true, false, fmt, ap);
    va_end(ap);
}

ustring zqr_decimal(uint64_t n)
{
    return ustring::sprintf("%llu", (unsigned long long)n);
}

ustring zqr_grouped(uint64_t n)
{
    return ustring::fromdouble(0, (double)n);
}

ustring zqr_sized(uint64_t n)
{
    return ustring::fromsize(4, 3, (double)n);
}

void zqr_sleep_ms(uint32_t ms)
{
    struct timespec ts = {(time_t)(ms / 1000), (long)(ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0) {
    }
}
