// Engine times and their Unix seconds.
#include "quillet/base/filetime.h"

#include "quillet/base/datetime.h"
#include "quillet/base/output.h"
#include "quillet/base/ustring.h"

#include <stdlib.h>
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

uint64_t filetime_to_unixms(uint64_t t)
{
    if (t == 0 || t == ~0ULL) return t;
    return (t - filetime_epoch_seconds * filetime_ticks_per_second) / 10000;
}

int filetime_month(uint64_t t)
{
    time_t seconds = (time_t)filetime_to_unix(t);
    struct tm parts;
    if (gmtime_r(&seconds, &parts) == nullptr) return 0;
    return parts.tm_mon;
}

bool filetime_wholeseconds(uint64_t t)
{
    return t % filetime_ticks_per_second == 0;
}

bool filetime_isabsolute(uint64_t t)
{
    return t == 0 || t > filetime_absolute_above;
}

uint64_t filetime_from_unix(uint64_t value)
{
    if (value < 1 || value >= 910000000000ULL) return value;
    // datetime breaks every value of this range down to a date.
    return datetime((value + filetime_epoch_seconds) * filetime_ticks_per_second).ticks();
}

uint64_t filetime_parseexpiry(uint64_t value, bool &valid)
{
    valid = false;
    if (value <= 99999) {
        valid = true;
        return value * filetime_ticks_per_day;
    }
    if (value < 536870912ULL) return 0;
    if (value < 910000000000ULL) {
        valid = true;
        return filetime_from_unix(value);
    }
    if (value < 121813500000000000ULL) return 0;
    if (value > 9223372036854775807ULL) return 0;
    valid = true;
    return value;
}

uint64_t filetime_expiryfromtext(const ustring &text)
{
    if (text.empty()) return 0;
    return filetime_from_unix(strtoull(text.c_str(), nullptr, 0));
}

uint64_t filetime_absoluteexpiry(uint64_t value)
{
    bool valid = false;
    uint64_t result = filetime_parseexpiry(value, valid);
    if (valid && filetime_isabsolute(result)) {
        uint64_t seconds = filetime_to_unix(result);
        if (seconds != 0 && seconds < (uint64_t)time(nullptr)) valid = false;
    }
    if (valid) return filetime_isabsolute(result) ? result : filetimenow() + result;
    if (output::global() != nullptr)
        output::global()->print(1, "<7922>Invalid expires input value (expires=%lu)", (unsigned long)value);
    return 0;
}

ustring filetime_hextext(uint64_t value)
{
    return ustring::sprintf("%#lx", (unsigned long)value);
}

ustring filetime_text(uint64_t t)
{
    return datetime(t).to_string(true);
}
