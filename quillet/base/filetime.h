// Engine times: 100-nanosecond units since 1601-01-01 UTC, as the server's
// records and the directory elements carry them, and their Unix seconds.
#pragma once

#include <stdint.h>

// Ticks of an engine time per second.
const uint64_t filetime_ticks_per_second = 10000000ULL;
// Seconds from 1601-01-01 to 1970-01-01.
const uint64_t filetime_epoch_seconds = 11644473600ULL;

// Unix seconds of an engine time; 0 ("unset") and all ones ("never") pass
// unchanged.
uint64_t filetime_to_unix(uint64_t t);

// The current time as an engine time.
uint64_t filetimenow();

class ustring;

// Ticks of one day, and the smallest engine time taken as absolute: smaller
// non-zero values are durations.
const uint64_t filetime_ticks_per_day = 864000000000ULL;
const uint64_t filetime_absolute_above = 121813445119999999ULL;

// Unix milliseconds of an engine time; 0 and all ones pass unchanged.
uint64_t filetime_to_unixms(uint64_t t);
// Month (0 to 11) of an engine time, in UTC.
int filetime_month(uint64_t t);
// True when t lies on a whole second.
bool filetime_wholeseconds(uint64_t t);
// True for 0 and for times after 1987-01-05 18:48:32 UTC (not durations).
bool filetime_isabsolute(uint64_t t);
// Values from 1 up to, not including, 910000000000 are Unix seconds and
// become their engine time; every other value is returned unchanged.
uint64_t filetime_from_unix(uint64_t value);

// A user's expiry value as an engine time: up to 99999 a number of days (a
// duration), 536870912 to 909999999999 Unix seconds, from 121813500000000000
// to 2^63-1 an engine time; other values are invalid and give 0.
uint64_t filetime_parseexpiry(uint64_t value, bool &valid);
// The text as a number (decimal, 0x hexadecimal or 0 octal) taken by
// filetime_from_unix; empty text: 0.
uint64_t filetime_expiryfromtext(const ustring &text);
// The absolute engine time of an expiry value: a duration is added to the
// current time; an absolute time must not lie in the past. An invalid value
// prints message 7922 on output channel 1 and gives 0.
uint64_t filetime_absoluteexpiry(uint64_t value);
// "%#lx" of a value.
ustring filetime_hextext(uint64_t value);
// The engine's date-time text of an engine time (UTC).
ustring filetime_text(uint64_t t);
