// Calendar conversions under one process-wide mutex, timelock. The C
// library's conversions return pointers to shared static storage and read
// the shared time-zone variables; each function here holds timelock while it
// calls the C library and copies the result out.
//
// Thread safety: any thread; the lock is held only for the conversion and
// the copy.
#pragma once

#include "quillet/base/mtex.h"
#include "quillet/base/ustring.h"

#include <time.h>

// The process-wide lock of the conversions.
mtex &timelock();

// The current time in whole seconds since 1970-01-01 UTC (the timer's
// timenow, a double with fractions, keeps the plain name).
namespace timeconv
{
time_t timenow();
}
// gmtime of seconds into out.
void gmtime_locked(time_t seconds, struct tm &out);
// gmtime_locked of the current time.
void gmtime_now(struct tm &out);
// localtime of seconds into out.
void localtime_locked(time_t seconds, struct tm &out);
// localtime_locked of the current time.
void localtime_now(struct tm &out);
// The seconds of a local broken-down time (mktime on a copy).
time_t mktime_locked(const struct tm &local);
// True when strptime accepts text with format; the fields it does not set
// come from the current local time.
bool parsetime(const char *text, const char *format, struct tm &out);
// The local time of seconds in the asctime form without its line feed; zone
// receives the zone's name (the daylight one while daylight saving is in
// use), offset the C timezone value (seconds west of UTC) and daylight
// whether the zone has daylight saving; broken (may be null) the broken-down time.
ustring localtimetext(time_t seconds, ustring &zone, int32_t &offset, bool &daylight,
                      struct tm *broken = nullptr);
// ctime and asctime texts without their line feed.
ustring ctimetext(time_t seconds);
ustring asctimetext(const struct tm &broken);
// A new string holding text up to its first NUL.
ustring copytext(const ustring &text);
