// datetime: the engine's point in time, an unsigned 64-bit count of 100-ns
// ticks since 1601-01-01 00:00:00 UTC with its own calendar arithmetic (the
// Gregorian rules, and a year divisible by 4000 is not a leap year). 0 is the
// null value ("NullValue"), all ones the illegal value ("IllegalValue").
// dateonly, timeofday and duration use the same ticks for a calendar date, a
// time of day and a length of time.
//
// Local time: every conversion between UTC and local time asks the C library
// for the zone offset in force at that very date, so dates on both sides of a
// daylight-saving change are each right; inittimezone only records the zone
// as it is now (its offset Z, positive west of UTC, and its name).
//
// Errors: composing invalid fields throws datetimeerror with code
// datetime_invalid, a value that cannot be converted or a clock failure
// datetimeerror with code datetime_outofrange. User text goes through
// parse / fromtext, which report by result (or the illegal value) instead.
//
// Thread safety: values are plain; inittimezone runs once at start-up before
// other threads; to_string_locale changes the process's LC_TIME for the call.
#pragma once

#include "quillet/base/platerror.h"
#include "quillet/base/ustring.h"

#include <stdint.h>

// The codes of datetimeerror.
enum datetimefault { datetime_invalid = 0, datetime_outofrange = 1 };

// A date or time that cannot be composed or converted; code() is its datetimefault.
class datetimeerror : public ufailure
{
  public:
    explicit datetimeerror(datetimefault fault)
        : ufailure(fault,
                   fault == datetime_invalid ? "invalid date or time fields" : "date or time out of range")
    {
    }
};

// Fields of a broken-down tick count (month 0-11, day 0-based).
struct datetimefields {
    uint16_t year;
    bool leap;
    uint8_t month;
    uint8_t day;
    uint8_t hour;
    uint8_t minute;
    uint8_t second;
    uint32_t nanoseconds;
};

class datetime
{
  public:
    static constexpr uint64_t ticks_per_second = 10000000ULL;
    static constexpr uint64_t ticks_per_day = 864000000000ULL;
    static constexpr uint64_t unix_epoch_seconds = 11644473600ULL;
    static constexpr uint64_t unix_epoch_ticks = 116444736000000000ULL;
    static constexpr uint64_t unix_epoch_days = 134774ULL;
    static constexpr uint64_t illegal = ~0ULL;

    datetime() : value(0) {}
    explicit datetime(uint64_t ticks) : value(ticks) {}

    // Records the zone offset and name in force now (tzset first).
    static void inittimezone();
    // The zone offset Z in ticks recorded by inittimezone (positive west of UTC).
    static int64_t zoneoffset();
    // The zone name recorded by inittimezone.
    static ustring zonename();

    // The current time in whole seconds; throws datetimeerror (datetime_outofrange) when the clock fails.
    static datetime now();
    // (seconds + 11644473600) x 10^7.
    static datetime from_unixtime(int32_t seconds);
    // Raw ticks.
    static datetime from_ticks(uint64_t n);
    // n seconds since 1970 with unixseconds, else n raw ticks.
    void set(uint64_t n, bool unixseconds);
    // The date of a with the time of day of b; throws datetimeerror.
    static datetime combine(const datetime &a, const datetime &b);
    // Fields to ticks (year mapped: below 40 is 2000+, 40-99 is 1900+); throws datetimeerror
    // (datetime_invalid).
    static uint64_t compose(long year, long month0, long day0, long hour, long minute, long second);
    // Ticks to fields; every value can be broken down.
    static datetimefields breakdown(uint64_t ticks);
    // True for a leap year of this calendar.
    static bool isleap(long year);

    // The date grammar of user text (see the .cpp); the current value is the
    // reference and the default. Returns whether the text was valid.
    bool parse(const char *text, bool asutc);
    // parse as local time.
    bool parselocal(const char *text) { return parse(text, false); }
    // "IllegalValue", "NullValue" or a UTC text against 1601-01-01 00:00:00;
    // anything that does not parse gives the illegal value.
    void fromtext(const ustring &text);

    // "%04d-%02d-%02d %02d:%02d:%02d", or the locale's date-and-time form.
    ustring to_string(bool asutc, bool uselocale = false) const;
    // The locale form under LC_TIME set to locale for the call.
    ustring to_string_locale(const char *locale, bool asutc) const;
    // Plain text, a blank and the zone name ("UTC" when asutc).
    ustring to_string_zone(bool asutc) const;
    // "%04d%02d%02d_%02d%02d%02d".
    ustring to_compact_string(bool asutc) const;
    // Compact text, '-' and the zone name.
    ustring to_compact_string_zone(bool asutc) const;

    uint64_t ticks() const { return value; }
    // The value as local ticks (offset of that date); throws datetimeerror (datetime_outofrange) below it.
    uint64_t localticks() const;
    // 0 Sunday .. 6 Saturday of the UTC or local value.
    int dayofweek(bool asutc) const;

    bool isnull() const { return value == 0; }
    bool isillegal() const { return value == illegal; }
    bool operator<(const datetime &o) const { return value < o.value; }
    bool operator<=(const datetime &o) const { return value <= o.value; }
    bool operator>(const datetime &o) const { return value > o.value; }
    bool operator==(const datetime &o) const { return value == o.value; }

    // Local ticks of the UTC ticks u (zone offset of that date); throws datetimeerror (datetime_outofrange).
    static uint64_t tolocal(uint64_t u);
    // UTC ticks of the local ticks l (zone offset of that local date); throws datetimeerror
    // (datetime_outofrange).
    static uint64_t fromlocal(uint64_t l);
    // The zone's abbreviation in force at the UTC ticks u.
    static ustring zonenameat(uint64_t u);

  private:
    ustring format(bool asutc, int form, bool withzone) const;

    uint64_t value; // ticks since 1601-01-01 UTC
};

// A calendar date in datetime ticks (midnight).
class dateonly
{
  public:
    dateonly() : value(0) {}
    // Date at 00:00:00 (local midnight unless asutc); throws datetimeerror.
    void set(long year, long month, long day, bool asutc);
    // "" gives 0; "Y-M-D" gives the UTC date; anything else the illegal value.
    void parse(const char *text);
    // "%04u-%02u-%02u", or strftime "%x" with uselocale; local unless asutc.
    ustring to_string(bool asutc, bool uselocale = false) const;
    // This value >= other.
    bool atleast(const dateonly &other) const { return value >= other.value; }
    uint64_t ticks() const { return value; }

  private:
    uint64_t value;
};

// A time of day in datetime ticks (on 2000-01-01).
class timeofday
{
  public:
    timeofday() : value(0) {}
    // 2000-01-01 hh:mm:ss (local unless asutc); throws datetimeerror (datetime_invalid).
    void set(long hour, long minute, long second, bool asutc);
    // "" gives 0; "h:m:s" (three numbers) the UTC time; fewer the illegal value.
    void parse(const char *text);
    // strftime "%X" (local unless asutc).
    ustring to_string(bool asutc) const;
    uint64_t ticks() const { return value; }

  private:
    uint64_t value;
};

// (h x 3600 + m x 60 + s) x 10^7 + ns / 100.
uint64_t timeofday_to_ticks(unsigned hours, unsigned minutes, unsigned seconds, unsigned nanoseconds);

// A length of time in datetime ticks.
class duration
{
  public:
    duration() : value(0) {}
    // "h", "h:m" or "h:m:s"; otherwise the illegal value and datetimeerror (datetime_invalid) is thrown.
    void parse(const char *text);
    // Empty: illegal; else parse, any error giving the illegal value.
    void fromtext(const ustring &text);
    // "IllegalValue", "%u %02u:%02u:%02u" with days, else "%02u:%02u:%02u" (total hours).
    ustring to_string(bool withdays) const;
    // Whole days; valid false (and 0) for the illegal value.
    uint32_t days(bool &valid) const;
    uint64_t ticks() const { return value; }

  private:
    uint64_t value;
};
