/*
** The trace routine: builds the message and the time stamp only when a
** callback is installed.
*/
#include "keycoffer/api/kcf_trace.h"

#include "keycoffer/cse/cse_platform.h"

#include <cstdarg>
#include <cstdio>

namespace
{
// Passes trace lines to one process-wide callback held in this cell. The setter returns the cell's
// address, so a caller can also change the callback through it; without one, kcf_traceMsg returns
// before it formats anything.
kcf_traceCallback g_trace = nullptr;
}

extern "C" {

kcf_traceCallback *internal_kcf_setTraceCallback(kcf_traceCallback callback)
{
    g_trace = callback;
    return &g_trace;
}

void kcf_formatTraceTime(const struct tm *when, char *stamp, size_t size)
{
    // Hour 0 prints as 12 with A, 12 as 12 with P, and 13 as 1 with P.
    int hour = when->tm_hour % 12;
    cse_safeSprintf(stamp, size, "%02d/%02d/%02d %2d:%02d:%02d %cM", when->tm_mon + 1, when->tm_mday,
                    when->tm_year % 100, hour == 0 ? 12 : hour, when->tm_min, when->tm_sec,
                    when->tm_hour < 12 ? 'A' : 'P');
}

void kcf_traceMsg(uint64_t thread, const char *routine, const char *format, ...)
{
    // Read once, so that the test and the call use the same pointer.
    kcf_traceCallback callback = g_trace;
    if (!callback) return;
    char message[1024];
    va_list args;
    va_start(args, format);
    cse_safeVsprintf(message, sizeof message, sizeof message, format, args);
    va_end(args);
    // Stays empty when the local time can't be had; the message is still delivered.
    char stamp[64] = "";
    struct tm now;
    if (cse_safeLocaltime(&now, time(nullptr))) kcf_formatTraceTime(&now, stamp, sizeof stamp);
    callback(thread, stamp, routine ? routine : "", message);
}

} // extern "C"
