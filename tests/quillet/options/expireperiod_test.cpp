// Retention periods: month and year arithmetic across month ends and leap
// years (cross-checked with GNU date where its calendar agrees), day and week
// counts, period texts and policy lists, the choice of a policy by retention
// type, and the local form shifted by the zone recorded at start-up.
#include "quillet/options/expireperiod.h"
#include "quillet/options/retentiontypes.h"
#include "tests/support/envscope.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string>
#include <time.h>

namespace
{

const int64_t TPS = 10000000;
const int64_t EPOCH = 11644473600LL;

datetime at(int year, int month, int day, int hour = 12)
{
    struct tm tm = {};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = 34;
    tm.tm_sec = 56;
    // A fraction of a second that the result drops.
    return datetime((uint64_t)(((int64_t)timegm(&tm) + EPOCH) * TPS + 1234567));
}

int64_t unixof(const datetime &d)
{
    return (int64_t)d.ticks() / TPS - EPOCH;
}

std::string dateof(const datetime &d)
{
    time_t t = (time_t)unixof(d);
    struct tm tm;
    gmtime_r(&t, &tm);
    char buf[40];
    strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

// GNU date's answer for "<date> UTC <n> <unit>", in seconds since 1970.
int64_t gnu_date(const std::string &date, int64_t n, const char *unit)
{
    std::string cmd = "LC_ALL=C date -u -d '" + date + " UTC " + std::to_string(n) + " " + unit + "' +%s";
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) return -1;
    char buf[64] = {0};
    if (!fgets(buf, sizeof buf, p)) buf[0] = 0;
    pclose(p);
    return buf[0] ? strtoll(buf, nullptr, 10) : -1;
}

TEST(expireperiod, months_and_years_keep_the_day_or_map_month_ends)
{
    struct {
        datetime from;
        int32_t type;
        int64_t n;
        const char *expected;
    } cases[] = {
        {at(2023, 1, 31), 2, 1, "2023-02-28 12:34:56"},   {at(2024, 1, 31), 2, 1, "2024-02-29 12:34:56"},
        {at(2000, 1, 31), 2, 1, "2000-02-29 12:34:56"},   {at(2100, 1, 31), 2, 1, "2100-02-28 12:34:56"},
        {at(2100, 2, 28), 2, 1, "2100-03-31 12:34:56"},   {at(2023, 2, 28), 2, 1, "2023-03-31 12:34:56"},
        {at(2024, 2, 28), 2, 1, "2024-03-28 12:34:56"},   {at(2023, 4, 30), 2, 1, "2023-05-31 12:34:56"},
        {at(2023, 6, 15), 2, 1, "2023-07-15 12:34:56"},   {at(2023, 1, 15), 2, -1, "2022-12-15 12:34:56"},
        {at(2023, 1, 15), 2, -13, "2021-12-15 12:34:56"}, {at(2023, 1, 15), 2, -12, "2022-01-15 12:34:56"},
        {at(2023, 12, 15), 2, 13, "2025-01-15 12:34:56"}, {at(2023, 3, 31), 2, -1, "2023-02-28 12:34:56"},
        {at(2024, 2, 29), 3, 1, "2025-02-28 12:34:56"},   {at(2024, 2, 29), 3, 4, "2028-02-29 12:34:56"},
        {at(2096, 2, 29), 3, 4, "2100-02-28 12:34:56"},   {at(1996, 2, 29), 3, 4, "2000-02-29 12:34:56"},
        {at(2023, 3, 1), 0, -1, "2023-02-28 12:34:56"},   {at(2024, 3, 1), 0, -1, "2024-02-29 12:34:56"},
        {at(2023, 3, 1), 1, 2, "2023-03-15 12:34:56"},
    };
    for (const auto &c : cases) {
        datetime r;
        int32_t days = -1;
        ASSERT_TRUE(expireperiod::calculate_period(c.from, c.type, c.n, r, days)) << c.expected;
        EXPECT_EQ(dateof(r), c.expected);
    }
}

TEST(expireperiod, agrees_with_gnu_date_away_from_month_ends)
{
    const char *units[] = {"days", "weeks", "months", "years"};
    struct {
        int y, m, d;
        int32_t type;
        int64_t n;
    } cases[] = {
        {2024, 1, 15, 2, 1},   {2000, 2, 15, 2, 12},  {2100, 2, 27, 3, 1}, {2023, 11, 20, 2, 3},
        {2024, 12, 5, 2, -13}, {2023, 12, 31, 0, 60}, {2024, 2, 28, 0, 1}, {2100, 2, 28, 0, 1},
        {2000, 2, 28, 1, 1},   {2023, 3, 10, 0, -30},
    };
    for (const auto &c : cases) {
        datetime from = at(c.y, c.m, c.d);
        datetime r;
        int32_t days = 0;
        ASSERT_TRUE(expireperiod::calculate_period(from, c.type, c.n, r, days));
        char date[32];
        snprintf(date, sizeof date, "%04d-%02d-%02d 12:34:56", c.y, c.m, c.d);
        int64_t expected = gnu_date(date, c.n, units[c.type]);
        ASSERT_GT(expected, 0) << "GNU date must be present";
        EXPECT_EQ(unixof(r), expected) << date << " " << c.n << " " << units[c.type];
        if (c.type <= 1) {
            EXPECT_EQ(days, (int32_t)(llabs(expected - unixof(from)) / 86400));
        }
    }
}

TEST(expireperiod, refusals)
{
    datetime r(5);
    int32_t days = 5;
    EXPECT_FALSE(expireperiod::calculate_period(at(2023, 1, 1), 0, 0, r, days)) << "days=0";
    EXPECT_EQ(r.ticks(), 0u);
    EXPECT_EQ(days, 0);
    EXPECT_FALSE(expireperiod::calculate_period(at(2023, 1, 1), 1, 0, r, days)) << "weeks=0";
    EXPECT_FALSE(expireperiod::calculate_period(at(2023, 1, 1), 0, 100000, r, days)) << "not a day count";
    EXPECT_TRUE(expireperiod::calculate_period(at(2023, 1, 1), 0, 99999, r, days));
    EXPECT_FALSE(expireperiod::calculate_period(at(2023, 1, 1), 3, -500, r, days)) << "before 1601";
    EXPECT_FALSE(expireperiod::calculate_period(at(2023, 1, 1), 4, 1, r, days)) << "no such type";
    EXPECT_FALSE(expireperiod::calculate_period(at(30800, 1, 1), 0, 99999, r, days)) << "after 30827";
    EXPECT_FALSE(expireperiod::calculate_period(at(30827, 6, 1), 2, 7, r, days)) << "after 30827";
    EXPECT_FALSE(expireperiod::days_until(2, -1, days));
    EXPECT_FALSE(expireperiod::time_before(2, -1, r));
    ASSERT_TRUE(expireperiod::calculate_period(at(2023, 1, 1), 1, 3, r, days));
    EXPECT_EQ(days, 21);
    EXPECT_EQ(days_in_month(2023, 13), -1);
    EXPECT_EQ(days_in_month(2000, 2), 29);
    EXPECT_EQ(days_in_month(2100, 2), 28);
}

TEST(expireperiod, period_texts_and_policy_lists)
{
    int32_t type = -1;
    int64_t n = 0;
    EXPECT_TRUE(parse_period("days=7", type, n));
    EXPECT_EQ(type, 0);
    EXPECT_EQ(n, 7);
    EXPECT_TRUE(parse_period("DAYS=0x7", type, n));
    EXPECT_EQ(n, 7);
    EXPECT_TRUE(parse_period("Years=2", type, n));
    EXPECT_EQ(type, 3);
    for (const char *bad : {"fortnights=2", "days=", "=3", "days"})
        EXPECT_FALSE(expireperiod::isvalid_period(bad)) << bad;

    EXPECT_TRUE(expireperiod::isvalid_policy_list(stringlist()));
    EXPECT_TRUE(expireperiod::isvalid_policy_list(ustring("DAILIES=DAYS=7,yearlies=years=1").tokenize(',')));
    EXPECT_FALSE(expireperiod::isvalid_policy_list(ustring("dailies=days=7,dailies").tokenize(',')));
    EXPECT_FALSE(expireperiod::isvalid_policy_list(ustring("hourlies=days=1").tokenize(',')));
    EXPECT_FALSE(expireperiod::isvalid_policy_list(ustring("weeklies=fortnights=1").tokenize(',')));
}

TEST(expireperiod, a_policy_is_chosen_by_retention_type)
{
    stringlist policy = ustring("DAILIES=DAYS=7,YEARLIES=YEARS=1").tokenize(',');
    datetime base = at(2024, 2, 29);
    EXPECT_EQ(
        dateof(expireperiod::get_policy_expire(policy, base, retentiontypes::daily | retentiontypes::yearly)),
        "2025-02-28 12:34:56");
    EXPECT_EQ(dateof(expireperiod::get_policy_expire(policy, base, retentiontypes::daily)),
              "2024-03-07 12:34:56");
    EXPECT_EQ(expireperiod::get_policy_expire(policy, base, retentiontypes::weekly).ticks(), 0u);
    EXPECT_EQ(expireperiod::get_policy_expire(stringlist(), base, retentiontypes::weekly).ticks(),
              base.ticks());
    // The last day of February maps to the last day of April.
    stringlist withnone = ustring("none=months=2,bogus=days=1").tokenize(',');
    EXPECT_EQ(dateof(expireperiod::get_policy_expire(withnone, base, retentiontypes::weekly)),
              "2024-04-30 12:34:56");
    EXPECT_EQ(expireperiod::get_policy_expire(ustring("none=days=0").tokenize(','), base, 0).ticks(), 0u);
    EXPECT_EQ(expireperiod::get_policy_expire(ustring("none=").tokenize(','), base, 0).ticks(), 0u);
}

TEST(expireperiod, the_local_form_uses_the_zone_recorded_at_start)
{
    kptest::envscope keep("TZ", [] {
        tzset();
        datetime::inittimezone();
    });
    setenv("TZ", "America/New_York", 1);
    datetime::inittimezone();
    // Across the change to daylight saving time the offset stays the one
    // recorded at start-up.
    datetime from = at(2024, 3, 1);
    datetime utc, local;
    int32_t days = 0;
    ASSERT_TRUE(expireperiod::calculate_period(from, 2, 1, utc, days));
    ASSERT_TRUE(expireperiod::local_time_after(from, 2, 1, local));
    EXPECT_EQ((int64_t)utc.ticks() - (int64_t)local.ticks(), datetime::zoneoffset());
    // The recorded offset is the zone's offset at this moment, as GNU date tells it.
    FILE *p = popen("TZ=America/New_York date +%z", "r");
    ASSERT_NE(p, nullptr);
    char buf[16] = {0};
    ASSERT_NE(fgets(buf, sizeof buf, p), nullptr);
    pclose(p);
    int z = atoi(buf); // -0500 or -0400
    int64_t seconds = -((z / 100) * 3600 + (z % 100) * 60);
    EXPECT_EQ(datetime::zoneoffset(), seconds * TPS);
}

} // namespace
