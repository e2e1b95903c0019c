// Dates and times: the calendar against the system's `date -u`, the user
// grammar (a table of texts), local conversions on both sides of a
// daylight-saving change under a real tzdata zone, and the text forms of
// dateonly, timeofday and duration.
#include "quillet/base/datetime.h"
#include "quillet/base/platerror.h"
#include "tests/support/envscope.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string>
#include <time.h>

namespace
{

// TZ back, and the system's and the engine's zones read from it again.
void zoneagain()
{
    tzset();
    datetime::inittimezone();
}

void setzone(const char *tz)
{
    setenv("TZ", tz, 1);
    tzset();
    datetime::inittimezone();
}

// Unix seconds of a date text as the system's date program reads it.
int64_t systemdate(const char *tz, const char *text)
{
    std::string cmd = std::string("TZ=") + tz + " date -d '" + text + "' +%s";
    FILE *f = popen(cmd.c_str(), "r");
    if (!f) return -1;
    long long v = -1;
    if (fscanf(f, "%lld", &v) != 1) v = -1;
    pclose(f);
    return v;
}

uint64_t unixticks(int64_t s)
{
    return (uint64_t)(s + 11644473600LL) * 10000000ULL;
}

TEST(DatetimeTest, CalendarMatchesTheSystemDateProgram)
{
    const char *dates[] = {"1970-01-01 00:00:00", "1601-01-01 00:00:01", "2000-02-29 23:59:59",
                           "2100-03-01 12:00:00", "2024-02-29 06:07:08", "3999-12-31 23:59:59"};
    // From 4000 on the calendar leaves the proleptic Gregorian one (4000 is no leap year).
    for (const char *d : dates) {
        int64_t s = systemdate("UTC", d);
        ASSERT_NE(s, -1) << d;
        datetime t = datetime::from_ticks(unixticks(s));
        EXPECT_EQ(std::string(t.to_string(true).c_str()), d);
        datetime p;
        ASSERT_TRUE(p.parse(d, true)) << d;
        EXPECT_EQ(p.ticks(), t.ticks()) << d;
    }
    EXPECT_EQ(datetime::from_unixtime(0).ticks(), 116444736000000000ULL);
}

TEST(DatetimeTest, LeapRulesIncludeTheYear4000)
{
    EXPECT_TRUE(datetime::isleap(2000));
    EXPECT_FALSE(datetime::isleap(2100));
    EXPECT_FALSE(datetime::isleap(4000));
    EXPECT_TRUE(datetime::isleap(8004));
    EXPECT_THROW(datetime::compose(4000, 1, 28, 0, 0, 0), datetimeerror);
    uint64_t feb28 = datetime::compose(4000, 1, 27, 0, 0, 0);
    datetimefields f = datetime::breakdown(feb28 + datetime::ticks_per_day);
    EXPECT_EQ(f.month, 2);
    EXPECT_EQ(f.day, 0);
    // The last value still breaks down.
    EXPECT_EQ(datetime::breakdown(datetime::illegal).year, 60056);
}

TEST(DatetimeTest, ComposeMapsTwoDigitYearsAndRefusesBadFields)
{
    EXPECT_EQ(datetime::compose(24, 0, 0, 0, 0, 0), datetime::compose(2024, 0, 0, 0, 0, 0));
    EXPECT_EQ(datetime::compose(70, 0, 0, 0, 0, 0), datetime::unix_epoch_ticks);
    EXPECT_THROW(datetime::compose(2024, 0, 0, 24, 0, 0), datetimeerror);
    EXPECT_THROW(datetime::compose(2024, 12, 0, 0, 0, 0), datetimeerror);
    EXPECT_THROW(datetime::compose(60001, 0, 0, 0, 0, 0), datetimeerror);
    EXPECT_THROW(datetime::compose(1600, 0, 0, 0, 0, 0), datetimeerror);
}

TEST(DatetimeTest, UserGrammarTable)
{
    datetime base;
    ASSERT_TRUE(base.parse("2023-06-10 08:09:10", true));
    struct row {
        const char *text;
        bool valid;
        const char *result; // UTC text, or null: unchanged
    } rows[] = {
        {"2024-02-30", false, nullptr},
        {"24-2-3 7:05", true, "2024-02-03 07:05:00"},
        {"3-15", true, "2023-03-15 00:00:00"},
        {"2024-5", true, "2024-05-01 00:00:00"},
        {"12", false, nullptr},
        {"12:60", false, nullptr},
        {"24:00", false, nullptr},
        {"2024-01-15T10:00", true, "2024-01-15 10:00:00"},
        {"  \t", true, "2023-06-10 08:09:10"},
        {"", true, "2023-06-10 08:09:10"},
        {"10:30", true, "2023-06-10 10:30:00"},
        {"10:30 2024-01-02", true, "2024-01-02 00:00:00"},
        {"2024/01/02", false, nullptr},
        {"2024-0-2", false, nullptr},
        {"2024-01-02_10:30", false, nullptr},
        {"abc", false, nullptr},
        {"+", false, nullptr},
        {"+x+y+", false, nullptr},
        {"1-2-3-4-5-6-7-8-9-10", true, "2001-02-03 00:00:00"},
        {"99999999999999999999-1-1", false, nullptr},
    };
    for (const row &r : rows) {
        datetime t = base;
        EXPECT_EQ(t.parse(r.text, true), r.valid) << r.text;
        if (r.valid) {
            EXPECT_STREQ(t.to_string(true).c_str(), r.result) << r.text;
        }
    }
}

TEST(DatetimeTest, FromtextGivesNullIllegalOrTheUtcValue)
{
    datetime t(5);
    t.fromtext("NullValue");
    EXPECT_EQ(t.ticks(), 0u);
    t.fromtext("IllegalValue");
    EXPECT_TRUE(t.isillegal());
    t.fromtext("yesterday");
    EXPECT_TRUE(t.isillegal());
    t.fromtext("2024-01-02 03:04:05");
    EXPECT_STREQ(t.to_string(true).c_str(), "2024-01-02 03:04:05");
    EXPECT_STREQ(t.to_compact_string_zone(true).c_str(), "20240102_030405-UTC");
    EXPECT_STREQ(t.to_string_zone(true).c_str(), "2024-01-02 03:04:05 UTC");
    EXPECT_STREQ(datetime(0).to_string(true).c_str(), "NullValue");
    EXPECT_STREQ(datetime(datetime::illegal).to_string(false).c_str(), "IllegalValue");
    EXPECT_EQ(datetime::from_unixtime(0).dayofweek(true), 4); // a Thursday
}

// Local dates on both sides of the spring change in Berlin each take the
// offset of their own date, as the system's date program does.
TEST(DatetimeTest, LocalDatesAcrossDaylightSavingUseTheirOwnOffset)
{
    kptest::envscope keep("TZ", zoneagain);
    setzone("Europe/Berlin");
    struct row {
        const char *text;
        const char *systemtext;
    } rows[] = {
        {"2024-03-30", "2024-03-30 00:00"},       {"2024-04-01", "2024-04-01 00:00"},
        {"2024-03-31 01:30", "2024-03-31 01:30"}, {"2024-03-31 03:30", "2024-03-31 03:30"},
        {"2024-10-28 12:00", "2024-10-28 12:00"}, {"2024-07-01 23:59:59", "2024-07-01 23:59:59"},
    };
    for (const row &r : rows) {
        int64_t s = systemdate("Europe/Berlin", r.systemtext);
        ASSERT_NE(s, -1);
        datetime t = datetime::now();
        ASSERT_TRUE(t.parselocal(r.text)) << r.text;
        EXPECT_EQ(t.ticks(), unixticks(s)) << r.text;
    }
    datetime summer = datetime::from_ticks(unixticks(systemdate("UTC", "2024-07-01 10:00")));
    datetime winter = datetime::from_ticks(unixticks(systemdate("UTC", "2024-01-01 10:00")));
    EXPECT_STREQ(summer.to_string(false).c_str(), "2024-07-01 12:00:00");
    EXPECT_STREQ(winter.to_string(false).c_str(), "2024-01-01 11:00:00");
    EXPECT_STREQ(summer.to_string_zone(false).c_str(), "2024-07-01 12:00:00 CEST");
    EXPECT_STREQ(winter.to_compact_string_zone(false).c_str(), "20240101_110000-CET");

    dateonly d;
    d.set(2024, 7, 1, false);
    EXPECT_EQ(d.ticks(), unixticks(systemdate("Europe/Berlin", "2024-07-01 00:00")));
    EXPECT_STREQ(d.to_string(false).c_str(), "2024-07-01");
}

TEST(DatetimeTest, LocalTimeAloneIsTodayInTheZone)
{
    kptest::envscope keep("TZ", zoneagain);
    setzone("Asia/Kolkata");
    datetime t = datetime::from_ticks(unixticks(systemdate("UTC", "2024-05-05 20:00")));
    ASSERT_TRUE(t.parselocal("10:30"));
    // 2024-05-06 01:30 local is the reference day; 10:30 local is 05:00 UTC.
    EXPECT_STREQ(t.to_string(true).c_str(), "2024-05-06 05:00:00");
    EXPECT_EQ(datetime::zoneoffset(), -(int64_t)(5 * 3600 + 1800) * 10000000);
}

TEST(DatetimeTest, LocalConversionBelowTheOffsetThrows)
{
    kptest::envscope keep("TZ", zoneagain);
    setzone("America/New_York");
    datetime early(1);
    EXPECT_THROW(early.localticks(), datetimeerror);
    EXPECT_THROW(early.to_string(false), datetimeerror);
    EXPECT_THROW(early.parse("10:00", false), datetimeerror);
}

// A refused date reaches a handler of std::exception (as every other failure
// does) with its code and text, where the thrown enumeration value reached only catch (...).
TEST(DatetimeTest, RefusalsAreStandardExceptionsWithCodeAndText)
{
    kptest::envscope keep("TZ", zoneagain);
    setzone("America/New_York"); // west of UTC: the first ticks have no local time
    const struct {
        uint64_t (*call)();
        int64_t code;
        const char *text;
    } cases[] = {
        {[] { return datetime::compose(2024, 12, 0, 0, 0, 0); }, datetime_invalid,
         "invalid date or time fields"},
        {[] { return datetime(1).localticks(); }, datetime_outofrange, "date or time out of range"},
    };
    for (const auto &c : cases) {
        try {
            (void)c.call();
            ADD_FAILURE() << c.text << ": not refused";
        } catch (const std::exception &x) {
            EXPECT_STREQ(x.what(), c.text);
            const ufailure *f = dynamic_cast<const ufailure *>(&x);
            ASSERT_NE(f, nullptr) << c.text;
            EXPECT_EQ(f->code(), c.code);
        }
    }
}

TEST(DatetimeTest, DatesTimesAndDurations)
{
    dateonly d;
    d.parse("2024-02-29");
    EXPECT_STREQ(d.to_string(true).c_str(), "2024-02-29");
    d.parse("2023-02-29");
    EXPECT_EQ(d.ticks(), datetime::illegal);
    d.parse("2024-00-10");
    EXPECT_EQ(d.ticks(), datetime::illegal);
    d.parse("");
    EXPECT_EQ(d.ticks(), 0u);
    EXPECT_THROW(d.set(2024, 0, 1, true), datetimeerror);

    timeofday t;
    t.parse("7:5");
    EXPECT_EQ(t.ticks(), datetime::illegal);
    t.parse("07:05:09");
    EXPECT_EQ(t.ticks(), datetime::compose(2000, 0, 0, 7, 5, 9));
    EXPECT_STREQ(t.to_string(true).c_str(), "07:05:09");
    t.parse("25:00:00");
    EXPECT_EQ(t.ticks(), datetime::illegal);

    duration u;
    u.parse("36:30");
    EXPECT_STREQ(u.to_string(false).c_str(), "36:30:00");
    EXPECT_STREQ(u.to_string(true).c_str(), "1 12:30:00");
    bool valid = false;
    EXPECT_EQ(u.days(valid), 1u);
    EXPECT_TRUE(valid);
    EXPECT_THROW(u.parse(""), datetimeerror);
    EXPECT_EQ(u.ticks(), datetime::illegal);
    EXPECT_THROW(u.parse("1:2:3 4"), datetimeerror);
    u.fromtext("x");
    EXPECT_STREQ(u.to_string(false).c_str(), "IllegalValue");
    EXPECT_EQ(u.days(valid), 0u);
    EXPECT_FALSE(valid);
    EXPECT_EQ(timeofday_to_ticks(1, 2, 3, 400), 37230000004ULL);
}

TEST(DatetimeTest, LocaleFormRestoresTheTimeLocale)
{
    datetime t;
    ASSERT_TRUE(t.parse("2024-01-02 03:04:05", true));
    ustring before(setlocale(LC_TIME, nullptr));
    EXPECT_STREQ(t.to_string_locale("C", true).c_str(), "Tue Jan  2 03:04:05 2024");
    EXPECT_STREQ(t.to_string_locale("no-such-locale", true).c_str(), "Tue Jan  2 03:04:05 2024");
    EXPECT_STREQ(setlocale(LC_TIME, nullptr), before.c_str());
}

} // namespace
