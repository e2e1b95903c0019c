// The date grammar against times computed by the C library: weekdays and
// day words relative to a fixed base, daylight-saving changes of
// America/New_York, zones, the number forms, dates out of range (also those
// that would read as forever), conflicting items, recurrences, and the
// locale form of user input.
#include "liblocal/kp_getdate.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

namespace
{

// Changing TZ does not by itself update the C library's zone data, so tzset follows. The setting
// is process-wide and outlives the test, which is why each test picks its zone before computing
// any expected time.
void use_tz(const char *tz)
{
    setenv("TZ", tz, 1);
    tzset();
}

// A calendar time on the local clock or in UTC, as the C library computes it.
time64_t at(bool in_utc, int y, int mo, int d, int h, int mi, int s)
{
    struct tm tm = {};
    // struct tm counts years from 1900 and months from 0, so March 2026 is stored as 126 and 2.
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    // A negative value makes mktime decide from the zone's rules whether daylight saving applies,
    // so dates on either side of a change both keep the wall-clock time asked for.
    tm.tm_isdst = -1;
    return in_utc ? timegm(&tm) : mktime(&tm);
}

time64_t local(int y, int mo, int d, int h, int mi, int s)
{
    return at(false, y, mo, d, h, mi, s);
}

time64_t utc(int y, int mo, int d, int h, int mi, int s)
{
    return at(true, y, mo, d, h, mi, s);
}

// An expected value of -1 means that the text must be refused.
struct Case {
    const char *text;
    time64_t base, expect;
};

// EXPECT_EQ lets the remaining rows run after a failure, and the streamed text tells which row it
// was.
void check(const std::vector<Case> &cases)
{
    for (auto &c : cases)
        EXPECT_EQ(bxr_getdatefrom(c.text, c.base), c.expect) << c.text;
}

TEST(DateGrammar, RelativeToABaseInNewYork)
{
    use_tz("America/New_York");
    // These are a Monday, a Wednesday and a Friday in the week before the clocks go forward on
    // Sunday, 8 March 2026. Noon makes it visible whether a form keeps the base's time of day or
    // falls back to midnight.
    time64_t mon = local(2026, 3, 2, 12, 0, 0), wed = local(2026, 3, 4, 12, 0, 0),
             fri = local(2026, 3, 6, 12, 0, 0);
    // On a Monday, both "monday" and "next monday" mean a week later; "this monday" stays on the
    // day. Three days from Friday noon is Monday noon on the wall clock, only 71 hours later,
    // whereas "2 hours" adds plain seconds. A month after 31 January is cut to 28 February. Four
    // digits are read as a time of day and ten as seconds since 1970. Two-digit years 26 and 70
    // become 2026 and 1970.
    check({
        {"forever", wed, 0x7fffffff},
        {"Forever", wed, -1},
        {"monday", mon, local(2026, 3, 9, 0, 0, 0)},
        {"next monday", mon, local(2026, 3, 9, 0, 0, 0)},
        {"monday", wed, local(2026, 3, 9, 0, 0, 0)},
        {"this monday", mon, local(2026, 3, 2, 0, 0, 0)},
        {"last monday", wed, local(2026, 3, 2, 0, 0, 0)},
        {"last monday", mon, local(2026, 2, 23, 0, 0, 0)},
        {"mon", wed, local(2026, 3, 9, 0, 0, 0)},
        {"thu", wed, local(2026, 3, 5, 0, 0, 0)},
        {"tomorrow", wed, local(2026, 3, 5, 0, 0, 0)},
        {"yesterday", wed, local(2026, 3, 3, 0, 0, 0)},
        {"3 days", fri, local(2026, 3, 9, 12, 0, 0)}, // across the change to daylight saving
        {"3 days ago", fri, local(2026, 3, 3, 12, 0, 0)},
        {"2 hours", wed, wed + 7200},
        {"1 month", local(2026, 1, 31, 8, 0, 0), local(2026, 2, 28, 8, 0, 0)},
        {"1700000000", wed, 1700000000},
        {"2359", wed, local(2026, 3, 4, 23, 59, 0)},
        {"1030", wed, local(2026, 3, 4, 10, 30, 0)},
        {"10:30pm", wed, local(2026, 3, 4, 22, 30, 0)},
        {"12am", wed, local(2026, 3, 4, 0, 0, 0)},
        {"next monday 10:30pm", wed, local(2026, 3, 9, 22, 30, 0)},
        {"Wed Jun 30 21:49:08 1993", wed, local(1993, 6, 30, 21, 49, 8)},
        {"jan 5", wed, local(2026, 1, 5, 0, 0, 0)},
        {"jan. 5", wed, local(2026, 1, 5, 0, 0, 0)},
        {"january 5, 2026", wed, local(2026, 1, 5, 0, 0, 0)},
        {"5 january 2026", wed, local(2026, 1, 5, 0, 0, 0)},
        {"third january", wed, local(2026, 1, 3, 0, 0, 0)},
        {"1/5/26", wed, local(2026, 1, 5, 0, 0, 0)},
        {"1/5/70", wed, local(1970, 1, 5, 0, 0, 0)},
        {"2/29/2024", wed, local(2024, 2, 29, 0, 0, 0)},
        {"(a comment (nested)) 1/5/26", wed, local(2026, 1, 5, 0, 0, 0)},
        {"every month", wed, local(2026, 4, 1, 0, 0, 0)},
        {"10:00 edt", local(2026, 7, 1, 12, 0, 0), utc(2026, 7, 1, 14, 0, 0)},
        {"10:00 est", wed, utc(2026, 3, 4, 15, 0, 0)},
    });
}

TEST(DateGrammar, ZonesAndRangesInUtc)
{
    use_tz("UTC");
    time64_t base = utc(2026, 3, 4, 12, 0, 0);
    // An offset after GMT is subtracted to reach UTC: 21:49 at +0100 is 20:49, and at -1:30 it is
    // 23:19. Half past midnight EST on the first day of 1970 is 05:30 UTC, or 19800 seconds.
    // Impossible dates are refused instead of being carried over, so 2/29/2025 does not turn into
    // 1 March.
    check({
        {"21:49 GMT+0100", base, utc(2026, 3, 4, 20, 49, 0)},
        {"21:49 gmt-1:30", base, utc(2026, 3, 4, 23, 19, 0)},
        {"10:00 est", base, utc(2026, 3, 4, 15, 0, 0)},
        {"10:00 e.s.t", base, utc(2026, 3, 4, 15, 0, 0)},
        {"10:00 edt", base, utc(2026, 3, 4, 14, 0, 0)},
        {"10:00 z", base, utc(2026, 3, 4, 10, 0, 0)},
        {"10:00 a", base, utc(2026, 3, 4, 11, 0, 0)},
        {"1/1/1970 00:30 est", base, 19800},
        {"1/18/2038", base, utc(2038, 1, 18, 0, 0, 0)},
        {"1/19/2038 03:14:05", base, 0x7ffffffd},
        // From the forever mark on a value would print and narrow as forever.
        {"1/19/2038 03:14:07", base, -1},
        {"1/1/2039", base, -1},
        {"1/1/2041", base, -1},
        {"1/19/2040", base, -1},
        {"2/29/2025", base, -1},
        {"13/1/2026", base, -1},
        {"25:00", base, -1},
        {"13pm", base, -1},
        {"2026-01-15", base, -1},
        {"est", base, -1},
        {"10:00 est tomorrow", base, -1},
        {"every 0 days", base, -1},
        {"every now", base, -1},
        {"every 2 days 1/5/26", base, -1},
        {"10:00 11:00", base, -1},
        {"foo", base, -1},
        {"10:", base, -1},
        {"j", base, -1},
        {"january", base, -1},
        {"3 ago", base, -1},
        {"every day ago", base, -1},
        {"1/1/1970 -1 year", base, -1},
        // Before 1970, also when reached by a relative item or a weekday.
        {"1/1/1970 -1 day", base, -1},
        {"12/31/1969 23:00", base, -1},
    });
}

TEST(DateGrammar, FlagsTellTheItemsSeen)
{
    use_tz("UTC");
    time64_t base = utc(2026, 3, 4, 12, 0, 0);
    // Starting from -1, which is no combination checked below, shows that the call really writes
    // the flags.
    int flags = -1;
    EXPECT_EQ(bxr_getdatefromex("next monday 10:00 gmt", base, &flags), utc(2026, 3, 9, 10, 0, 0));
    EXPECT_EQ(flags, GD_HAVE_WEEKDAY | GD_HAVE_TIME | GD_HAVE_ZONE);
    EXPECT_EQ(bxr_getdatefromex("1/5/26 3 days", base, &flags), utc(2026, 1, 8, 0, 0, 0));
    // The weekday, time and zone bits of the previous call must be gone: flags are set afresh by
    // each call, not added to. The date starts at midnight, so the base's noon does not reach the
    // result.
    EXPECT_EQ(flags, GD_HAVE_DATE | GD_HAVE_RELATIVE);
    EXPECT_EQ(bxr_getdatefromex("est", base, &flags), -1);
    // The flags are filled in even when the text is refused, so a caller can still see which items
    // were read.
    EXPECT_EQ(flags, GD_HAVE_ZONE);
    EXPECT_EQ(bxr_getrecurringdate("every month", base), utc(2026, 4, 1, 0, 0, 0));
}

TEST(DateGrammar, NowRelativeFormsAndHelpers)
{
    use_tz("UTC");
    char buf[32];
    EXPECT_STREQ(bxr_putdate(1234567890, buf, sizeof buf), "1234567890");
    EXPECT_EQ(bxr_getdate(buf), 1234567890);
    // "yesterday" gives midnight, and the end of that day lies 86399 seconds later, one short of
    // 24 hours. UTC has no daylight-saving change that could alter the length of the day.
    EXPECT_EQ(bxr_getendofday("yesterday"), bxr_getdate("yesterday") + 86399);
    EXPECT_EQ(bxr_getendofday("1/5/26 10:00"), utc(2026, 1, 5, 10, 0, 0)); // a time stays
    EXPECT_EQ(bxr_getdate(nullptr), -1);

    // Ten bytes cannot hold "(locale format)", and the result is then an empty string, not a cut
    // one.
    EXPECT_STREQ(get_date_display_format_string(buf, 10, 1), "");
    EXPECT_STREQ(get_date_display_format_string(buf, sizeof buf, 0), "(bxr_getdate format)");
    EXPECT_STREQ(get_date_display_format_string(nullptr, 0, 1), "(locale format)");
}

TEST(DateGrammar, LocaleFormOfUserInput)
{
    use_tz("UTC");
    setenv("LC_ALL", "C", 1);
    // Locale input depends on the process locale; the C locale writes dates as month/day/two-digit
    // year, which the inputs below follow.
    setlocale(LC_ALL, "C");
    int flag = -1;
    EXPECT_EQ(bxr_getdatetime_input("l 06/30/26 10:00", 0, &flag), utc(2026, 6, 30, 10, 0, 0));
    EXPECT_EQ(flag, 1);
    // With the second argument set, a date without a time means the last second of that day; the
    // date above with 10:00 keeps its time.
    EXPECT_EQ(bxr_getdatetime_input("l 06/30/26", 1, &flag), utc(2026, 6, 30, 23, 59, 59));
    EXPECT_EQ(bxr_getdatetime_input("l   Jun 30 2026 08:15:00", 0, &flag), utc(2026, 6, 30, 8, 15, 0));
    EXPECT_EQ(bxr_getdatetime_input("l 13/45/26", 0, &flag), -1);
    // The flag reports which form was recognised, not whether it parsed, so it is 1 even though
    // month 13 was refused.
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(bxr_getdatetime_input("l", 0, &flag), -1); // the grammar: a zone without a time
    EXPECT_EQ(flag, 0);
    EXPECT_EQ(bxr_getdatetime_input("1/5/26", 0, &flag), utc(2026, 1, 5, 0, 0, 0));
    EXPECT_EQ(flag, 0);
    EXPECT_EQ(locale_datetime_string_to_UTC("", 0), -1);
    // Input of 600 characters must fail cleanly with -1 instead of being processed in part.
    EXPECT_EQ(locale_datetime_string_to_UTC(std::string(600, '1').c_str(), 0), -1);
    EXPECT_EQ(locale_datetime_string_to_UTC("01/19/39", 0), -1); // would read as forever
}

} // namespace
