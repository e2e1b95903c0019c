#include "zqrmgr/zqrprint.h"
#include "quillet/base/output.h"

#include <stdarg.h>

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
