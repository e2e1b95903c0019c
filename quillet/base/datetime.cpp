// Calendar arithmetic, the user date grammar and the text forms of datetime
// and its date, time-of-day and duration companions.
#include "quillet/base/datetime.h"

#include "quillet/base/debug.h"

#include <errno.h>
#include <langinfo.h>
#include <locale.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>

namespace
{

// One tick is 100 ns, counted from 1 January 1601: breakdown starts its years there and multiplies
// the ticks left over from a second by 100 to get nanoseconds.
const uint64_t tps = datetime::ticks_per_second;
const uint64_t tpd = datetime::ticks_per_day;
const uint8_t monthdays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
// Any 4000 consecutive years hold 970 leap years of the 400-year rule, less
// the one divisible by 4000.
const uint64_t days_per_4000 = 4000ULL * 365 + 969;

// inittimezone records the offset in force at the moment it runs, summer time included.
// Conversions fall back on it only when localtime_r fails for an instant.
int64_t zone_z = 0; // recorded offset, ticks, positive west of UTC
ustring zone_name;

// Months count from 0 here, so month 1 is February. The month indexes the table unchecked and must
// lie within 0 to 11.
unsigned monthlength(long year, int month)
{
    return month == 1 && datetime::isleap(year) ? 29 : monthdays[month];
}

// East-of-UTC offset in seconds of the local zone at Unix second s; the
// recorded offset when the C library cannot say.
long eastoffset(int64_t s, char *abbr, size_t n)
{
    time_t t = (time_t)s;
    struct tm tm;
    if (localtime_r(&t, &tm) == nullptr) {
        if (abbr && n) snprintf(abbr, n, "%s", zone_name.c_str());
        // The stored offset counts westward and the result eastward, hence the minus: a zone two
        // hours east is stored as -72000000000 ticks and comes back as 7200 seconds.
        return (long)(-zone_z / (int64_t)tps);
    }
    if (abbr && n) snprintf(abbr, n, "%s", tm.tm_zone ? tm.tm_zone : "");
    return tm.tm_gmtoff;
}

// Dividing the unsigned ticks first rounds down to a whole second on either side of 1970; the
// signed subtraction then makes earlier instants negative.
int64_t unixseconds(uint64_t ticks)
{
    return (int64_t)(ticks / tps) - (int64_t)datetime::unix_epoch_seconds;
}

// Moves t by an offset in seconds. Both bounds are tested before the addition, since unsigned
// ticks would wrap: one hour after the start of 1601, shifted by -7200 seconds, throws instead of
// becoming a huge date.
uint64_t shift(uint64_t t, long east)
{
    int64_t d = (int64_t)east * (int64_t)tps;
    if (d < 0 && t < (uint64_t)(-d)) throw datetimeerror(datetime_outofrange);
    if (d > 0 && t > datetime::illegal - (uint64_t)d) throw datetimeerror(datetime_outofrange);
    return t + (uint64_t)d;
}

ustring fitzone(const char *text, const char *sep, const ustring &zone)
{
    // The text forms are made in a 224-byte buffer; a zone that would not fit is left off.
    if (strlen(text) + strlen(sep) + (size_t)zone.length() + 1 > 224) return ustring(text);
    return ustring::sprintf("%s%s%s", text, sep, zone.c_str());
}

} // namespace

// strftime of tm with the locale's date-and-time format; without withzone
// every " %Z" is removed from that format first.
size_t localedatetime(char *buf, size_t size, const struct tm *tm, bool withzone)
{
    // The format belongs to the current LC_TIME locale, which is why to_string_locale switches
    // that locale before it calls format.
    ustring fmt(nl_langinfo(D_T_FMT));
    if (!withzone) fmt = fmt.replaceall(" %Z", "");
    return strftime(buf, size, fmt.c_str(), tm);
}

bool datetime::isleap(long year)
{
    // Years divisible by 4000 are common years here, a rule beyond the Gregorian one: 2000 is a
    // leap year, 1900 and 4000 are not. days_per_4000 counts on the same rule, so the two must
    // change together.
    if (year % 4000 == 0) return false;
    return year % 400 == 0 || (year % 4 == 0 && year % 100 != 0);
}

void datetime::inittimezone()
{
    tzset();
    time_t t = time(nullptr);
    struct tm tm;
    // On failure the offset and name recorded before stay as they are.
    if (localtime_r(&t, &tm) == nullptr) return;
    zone_z = -(int64_t)tm.tm_gmtoff * (int64_t)tps;
    zone_name = tzname[tm.tm_isdst > 0 ? 1 : 0];
}

int64_t datetime::zoneoffset()
{
    return zone_z;
}

ustring datetime::zonename()
{
    return zone_name;
}

uint64_t datetime::tolocal(uint64_t u)
{
    return shift(u, eastoffset(unixseconds(u), nullptr, 0));
}

uint64_t datetime::fromlocal(uint64_t l)
{
    // The offset of the local date itself: guess with the local ticks read as
    // UTC, then take the offset in force at the instant that guess gives.
    long first = eastoffset(unixseconds(l), nullptr, 0);
    uint64_t guess = shift(l, -first);
    long second = eastoffset(unixseconds(guess), nullptr, 0);
    return shift(l, -second);
}

ustring datetime::zonenameat(uint64_t u)
{
    char abbr[64];
    eastoffset(unixseconds(u), abbr, sizeof abbr);
    return ustring(abbr);
}

// Splits ticks into fields whose month and day count from 0, the form compose takes back. Day
// number 59 runs through January (31) and February 1601 (28) and leaves month 2, day 0: 1 March.
datetimefields datetime::breakdown(uint64_t t)
{
    datetimefields f;
    f.nanoseconds = (uint32_t)((t % tps) * 100);
    uint64_t days = t / tpd;
    // Whole 4000-year blocks are skipped by division, so the loop below walks fewer than 4000
    // years whatever the date.
    long year = 1601 + 4000 * (long)(days / days_per_4000);
    days %= days_per_4000;
    for (;;) {
        uint64_t len = isleap(year) ? 366 : 365;
        if (days < len) break;
        days -= len;
        year++;
    }
    f.year = (uint16_t)year;
    f.leap = isleap(year);
    int month = 0;
    while (days >= monthlength(year, month)) {
        days -= monthlength(year, month);
        month++;
    }
    f.month = (uint8_t)month;
    f.day = (uint8_t)days;
    uint64_t sod = (t / tps) % 86400;
    f.hour = (uint8_t)(sod / 3600);
    f.minute = (uint8_t)(sod / 60 % 60);
    f.second = (uint8_t)(sod % 60);
    return f;
}

// Inverse of breakdown for whole seconds; month0 and day0 count from 0. Out-of-range fields throw
// datetimeerror instead of carrying over into the next unit.
uint64_t datetime::compose(long year, long month0, long day0, long hour, long minute, long second)
{
    if (hour < 0 || hour > 23 || minute < 0 || minute >= 60 || second < 0 || second >= 60)
        throw datetimeerror(datetime_invalid);
    // Short years are completed around 40: 39 becomes 2039 and 40 becomes 1940. Year 0 becomes
    // 2000, which timeofday::set relies on. Years 100 to 1600 are left alone and fail the range
    // test.
    if (year < 40)
        year += 2000;
    else if (year < 100)
        year += 1900;
    // The month must be tested before the next line, where monthlength uses it as a table index.
    // The limit of 60000 keeps the tick count within 64 bits.
    if (year < 1601 || year > 60000 || month0 < 0 || month0 > 11) throw datetimeerror(datetime_invalid);
    if (day0 < 0 || day0 >= (long)monthlength(year, (int)month0)) throw datetimeerror(datetime_invalid);
    uint64_t days;
    long y;
    // Dates from 1970 on start at the Unix epoch to shorten the year loop. unix_epoch_days must
    // therefore equal the sum the loop would give from 1601 to 1969, 134774 days.
    if (year < 1970) {
        days = 0;
        y = 1601;
    } else {
        days = unix_epoch_days;
        y = 1970;
    }
    for (; y < year; y++)
        days += isleap(y) ? 366 : 365;
    for (int m = 0; m < month0; m++)
        days += monthlength(year, m);
    days += (uint64_t)day0;
    return ((days * 86400) + (uint64_t)hour * 3600 + (uint64_t)minute * 60 + (uint64_t)second) * tps;
}

datetime datetime::now()
{
    struct timeval tv;
    if (gettimeofday(&tv, nullptr) != 0) throw datetimeerror(datetime_outofrange);
    // The microseconds are dropped, so the present time is always a whole second.
    return datetime(((uint64_t)tv.tv_sec + unix_epoch_seconds) * tps);
}

datetime datetime::from_unixtime(int32_t seconds)
{
    // The seconds are widened to 64 bits before the epoch is added, so negative values give dates
    // before 1970 and cannot fall below tick 0.
    return datetime((uint64_t)((int64_t)seconds + (int64_t)unix_epoch_seconds) * tps);
}

datetime datetime::from_ticks(uint64_t n)
{
    return datetime(n);
}

void datetime::set(uint64_t n, bool unixseconds)
{
    value = unixseconds ? (n + unix_epoch_seconds) * tps : n;
}

// Takes the date of a and the time of day of b, both in UTC. Fractions of a second in b are lost,
// as compose works in whole seconds.
datetime datetime::combine(const datetime &a, const datetime &b)
{
    datetimefields d = breakdown(a.value);
    datetimefields t = breakdown(b.value);
    return datetime(compose(d.year, d.month, d.day, t.hour, t.minute, t.second));
}

uint64_t datetime::localticks() const
{
    return tolocal(value);
}

int datetime::dayofweek(bool asutc) const
{
    uint64_t t = asutc ? value : localticks();
    // Day 0, 1 January 1601, was a Monday; adding 1 makes Sunday 0. For 1 January 1970 this is
    // (134774 + 1) % 7 = 4, a Thursday.
    return (int)((t / tpd + 1) % 7);
}

// The grammar: up to 8 numbers with separators; runs of numbers joined by the
// same separator form groups: '-' a date (Y-M-D, M-D, Y-M), ':' a time of
// day (h:m, h:m:s). Anything else, or a lone number, is invalid.
bool datetime::parse(const char *text, bool asutc)
{
    ustring copy(text ? text : "");
    const char *p = copy.c_str();
    while (*p == ' ' || *p == '\t')
        p++;

    // The present value supplies whatever the text leaves out, such as the year of an M-D date or
    // the date of a lone time.
    uint64_t work = asutc ? value : localticks();
    datetimefields ref = breakdown(work);

    long numbers[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    int seps[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    int count = 0;
    int sep = 0;
    while (*p && count < 8) {
        char *end = nullptr;
        long n = strtol(p, &end, 10);
        // A '+' that strtol cannot take as a sign is stepped over, so the
        // scan always moves on.
        if (end == p && *p == '+') end++;
        p = end;
        // seps[i] is the separator in front of numbers[i]. "2024-03-05 14:30" gives 2024, 3, 5,
        // 14, 30 with separators 0, '-', '-', 0, ':'; the 0 left by the blank parts the date from
        // the time.
        seps[count] = sep;
        numbers[count++] = n;
        sep = 0;
        while (*p == ' ' || *p == '\t')
            p++;
        bool underscore = false;
        while (*p) {
            char c = *p;
            if ((c >= '0' && c <= '9') || c == '+') break;
            if (c == '_') {
                underscore = true;
                break;
            }
            // Blanks never replace a separator already seen, so "2024 - 03" reads like "2024-03".
            // A minus sign after a number is consumed here and cannot make the next number
            // negative.
            if (c != ' ' && c != '\t') sep = (unsigned char)c;
            p++;
        }
        if (underscore) {
            while (count < 8) {
                seps[count] = 0;
                numbers[count++] = 0;
            }
            break;
        }
    }

    bool anygiven = false;
    int e = 0;
    while (e < count) {
        // A number with no partner is refused, also at the end: "2024-03-05 14" is invalid.
        if (e + 1 >= count) return false;
        int joined = seps[e + 1];
        int last = e + 1;
        while (last + 1 < count && seps[last + 1] == joined)
            last++;
        int n = last - e + 1;
        if (joined == '-') {
            long year, month, day;
            if (n >= 3) {
                year = numbers[e];
                month = numbers[e + 1];
                day = numbers[e + 2];
            } else if (numbers[e] <= 1600) {
                year = ref.year;
                month = numbers[e];
                day = numbers[e + 1];
            } else {
                year = numbers[e];
                month = numbers[e + 1];
                day = 1;
            }
            if (month < 1 || day < 1) return false;
            try {
                // A date starts at 00:00:00, so only a time group that follows it sets its time of
                // day.
                work = compose(year, month - 1, day - 1, 0, 0, 0);
            } catch (const datetimeerror &) {
                return false;
            }
            ref = breakdown(work);
            anygiven = true;
        } else if (joined == ':') {
            // The unsigned casts turn a negative number into a huge one, so the upper limits below
            // reject it too.
            unsigned long h = (unsigned long)numbers[e], m = (unsigned long)numbers[e + 1];
            unsigned long s = n >= 3 ? (unsigned long)numbers[e + 2] : 0;
            if (h > 23 || m > 59 || s > 59) return false;
            int64_t want = (int64_t)(h * 3600 + m * 60 + s);
            int64_t have = (int64_t)ref.hour * 3600 + ref.minute * 60 + ref.second;
            // Moving by the difference keeps the date and any fraction of a second. With 10:15:30
            // as reference, "14:30" wants 52200, has 36930 and adds 15270 seconds.
            work = (uint64_t)((int64_t)work + (want - have) * (int64_t)tps);
            ref = breakdown(work);
            anygiven = true;
        } else {
            return false;
        }
        e = last + 1;
    }
    // Text without any number, such as an empty string, succeeds and leaves the value alone. The
    // value is stored only below, so a refused text does not change it either.
    if (!anygiven) return true;
    if (asutc)
        value = work;
    else
        value = fromlocal(work);
    return true;
}

void datetime::fromtext(const ustring &text)
{
    if (text.equalnocase("IllegalValue")) {
        value = illegal;
        return;
    }
    // Clearing the value first makes parse complete partial texts from 1 January 1601, so "14:30"
    // becomes 14:30 on that day and empty text stays 0. Errors end as illegal and are not thrown.
    value = 0;
    if (text.equalnocase("NullValue")) return;
    try {
        if (!parse(text.c_str(), true)) value = illegal;
    } catch (const datetimeerror &) {
        value = illegal;
    }
}

// form 0 plain, 1 compact, 2 locale.
ustring datetime::format(bool asutc, int form, bool withzone) const
{
    // Both special values are answered before any zone conversion, which could throw for them.
    if (value == 0) return ustring("NullValue");
    if (value == illegal) return ustring("IllegalValue");
    uint64_t t = asutc ? value : localticks();
    datetimefields f = breakdown(t);
    char buf[224];
    if (form == 2) {
        struct tm tm;
        memset(&tm, 0, sizeof tm);
        tm.tm_year = f.year - 1900;
        tm.tm_mon = f.month;
        tm.tm_mday = f.day + 1;
        tm.tm_hour = f.hour;
        tm.tm_min = f.minute;
        tm.tm_sec = f.second;
        // strftime does not work out the weekday from the date, so it has to be filled in for
        // formats that print its name.
        tm.tm_wday = (int)((t / tpd + 1) % 7);
        tm.tm_isdst = -1;
        if (localedatetime(buf, sizeof buf, &tm, false) == 0) buf[0] = '\0';
    } else {
        snprintf(buf, sizeof buf, form == 1 ? "%04d%02d%02d_%02d%02d%02d" : "%04d-%02d-%02d %02d:%02d:%02d",
                 f.year, f.month + 1, f.day + 1, f.hour, f.minute, f.second);
    }
    if (!withzone) return ustring(buf);
    // The zone name is looked up with the UTC value, not the shifted t, because the abbreviation
    // depends on the instant. The compact form reads like "20240305_143000-UTC".
    return fitzone(buf, form == 1 ? "-" : " ", asutc ? ustring("UTC") : zonenameat(value));
}

ustring datetime::to_string(bool asutc, bool uselocale) const
{
    return format(asutc, uselocale ? 2 : 0, false);
}

ustring datetime::to_string_zone(bool asutc) const
{
    return format(asutc, 0, true);
}

ustring datetime::to_compact_string(bool asutc) const
{
    return format(asutc, 1, false);
}

ustring datetime::to_compact_string_zone(bool asutc) const
{
    return format(asutc, 1, true);
}

ustring datetime::to_string_locale(const char *locale, bool asutc) const
{
    const char *cur = setlocale(LC_TIME, nullptr);
    // The name is copied because a later setlocale may overwrite the string it returned. LC_TIME
    // is process-wide, so the old setting is put back on both ways out.
    ustring saved(cur ? cur : "C");
    // An unknown locale only causes a warning; the text is then made with the setting already in
    // force.
    if (setlocale(LC_TIME, locale ? locale : "") == nullptr)
        debug::warning("Invalid locale setting selected: %s", locale ? locale : "");
    ustring text;
    try {
        text = format(asutc, 2, false);
    } catch (...) { // restores the locale for any failure, which goes on unchanged
        setlocale(LC_TIME, saved.c_str());
        throw;
    }
    setlocale(LC_TIME, saved.c_str());
    return text;
}

// ---- dateonly ----

void dateonly::set(long year, long month, long day, bool asutc)
{
    if (month == 0 || day == 0) throw datetimeerror(datetime_invalid);
    uint64_t t = datetime::compose(year, month - 1, day - 1, 0, 0, 0);
    // The value is the UTC instant at which the day begins, either in UTC or in the local zone.
    // Read it back with the same asutc, or the day may differ by one.
    value = asutc ? t : datetime::fromlocal(t);
}

void dateonly::parse(const char *text)
{
    if (text == nullptr || *text == '\0') {
        value = 0;
        return;
    }
    unsigned y, m, d;
    // Unlike datetime::parse, this needs all three numbers and takes nothing from the present
    // value. Empty text gives 0 and a bad date gives illegal, without an exception.
    if (sscanf(text, "%u-%u-%u", &y, &m, &d) != 3 || m == 0 || d == 0) {
        value = datetime::illegal;
        return;
    }
    try {
        set((long)y, (long)m, (long)d, true);
    } catch (const datetimeerror &) {
        value = datetime::illegal;
    }
}

ustring dateonly::to_string(bool asutc, bool uselocale) const
{
    uint64_t t = value;
    // 0 and illegal are not converted, since the shift could throw for them; 0 therefore prints as
    // 1601-01-01 in any zone.
    if (!asutc && t != 0 && t != datetime::illegal) t = datetime::tolocal(t);
    datetimefields f = datetime::breakdown(t);
    char buf[128];
    if (uselocale) {
        struct tm tm;
        memset(&tm, 0, sizeof tm);
        tm.tm_year = f.year - 1900;
        tm.tm_mon = f.month;
        tm.tm_mday = f.day + 1;
        if (strftime(buf, sizeof buf, "%x", &tm) == 0) buf[0] = '\0';
    } else {
        snprintf(buf, sizeof buf, "%04u-%02u-%02u", (unsigned)f.year, (unsigned)f.month + 1,
                 (unsigned)f.day + 1);
    }
    return ustring(buf);
}

// ---- timeofday ----

void timeofday::set(long hour, long minute, long second, bool asutc)
{
    // Year 0 becomes 2000 in compose, so a time of day is stored as an instant on 1 January 2000,
    // and local times use the offset in force around that date.
    uint64_t t = datetime::compose(0, 0, 0, hour, minute, second);
    value = asutc ? t : datetime::fromlocal(t);
}

void timeofday::parse(const char *text)
{
    if (text == nullptr || *text == '\0') {
        value = 0;
        return;
    }
    unsigned h, m, s, ns;
    if (sscanf(text, "%u:%u:%u%u", &h, &m, &s, &ns) < 3) {
        value = datetime::illegal;
        return;
    }
    try {
        set((long)h, (long)m, (long)s, true);
    } catch (const datetimeerror &) {
        value = datetime::illegal;
    }
}

ustring timeofday::to_string(bool asutc) const
{
    uint64_t t = value;
    if (!asutc && t != 0 && t != datetime::illegal) t = datetime::tolocal(t);
    datetimefields f = datetime::breakdown(t);
    struct tm tm;
    memset(&tm, 0, sizeof tm);
    // strftime gets 1 January 2000, the day on which set places the time; %X prints only the time,
    // in the locale's form.
    tm.tm_year = 100;
    tm.tm_mday = 1;
    tm.tm_hour = f.hour;
    tm.tm_min = f.minute;
    tm.tm_sec = f.second;
    char buf[128];
    if (strftime(buf, sizeof buf, "%X", &tm) == 0) buf[0] = '\0';
    return ustring(buf);
}

// ---- duration ----

uint64_t timeofday_to_ticks(unsigned hours, unsigned minutes, unsigned seconds, unsigned nanoseconds)
{
    // The casts widen before multiplying, as hours above 1193046 would overflow 32 bits. 1:30:00
    // gives 5400 seconds, or 54000000000 ticks; nanoseconds below a full 100 are dropped.
    return ((uint64_t)hours * 3600 + (uint64_t)minutes * 60 + seconds) * tps + nanoseconds / 100;
}

void duration::parse(const char *text)
{
    unsigned h = 0, m = 0, s = 0, ns = 0;
    int n = text && *text ? sscanf(text, "%u:%u:%u%u", &h, &m, &s, &ns) : 0;
    // One to three numbers are accepted, hours first: "5" is five hours, "1:30" ninety minutes.
    // Minutes and seconds have no upper limit, so "0:90" is ninety minutes too. On failure the
    // value becomes illegal before the throw, so a caller that catches it finds a defined state.
    if (n < 1 || n > 3) {
        value = datetime::illegal;
        throw datetimeerror(datetime_invalid);
    }
    value = timeofday_to_ticks(h, n >= 2 ? m : 0, n >= 3 ? s : 0, 0);
}

void duration::fromtext(const ustring &text)
{
    // Empty text means illegal here, whereas datetime::fromtext turns it into 0.
    if (text.empty()) {
        value = datetime::illegal;
        return;
    }
    try {
        parse(text.c_str());
    } catch (const datetimeerror &) {
        value = datetime::illegal;
    }
}

ustring duration::to_string(bool withdays) const
{
    if (value == datetime::illegal) return ustring("IllegalValue");
    uint64_t secs = value / tps;
    // 26 hours print as "1 02:00:00" with days and as "26:00:00" without, where the hours may
    // exceed 23.
    if (withdays) {
        uint64_t sod = secs % 86400;
        return ustring::sprintf("%u %02u:%02u:%02u", (unsigned)(secs / 86400), (unsigned)(sod / 3600),
                                (unsigned)(sod / 60 % 60), (unsigned)(sod % 60));
    }
    return ustring::sprintf("%02u:%02u:%02u", (unsigned)(secs / 3600), (unsigned)(secs / 60 % 60),
                            (unsigned)(secs % 60));
}

// Counts full days only, so 47 hours give 1. The flag tells an illegal duration from one shorter
// than a day, as both return 0.
uint32_t duration::days(bool &valid) const
{
    if (value == datetime::illegal) {
        valid = false;
        return 0;
    }
    valid = true;
    return (uint32_t)(value / tpd);
}
