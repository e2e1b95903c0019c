// Time texts that fit or not, "h:m" times, the checked times of day with
// and without a zone (each refusal with its message), and the binary search
// that finds the first of equal elements with the membership tests over it.
#include "bxr/lib/storage/timeutil.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <string>

namespace
{

// Pins the time helpers to exact results, which needs a known time zone: this test sets TZ itself,
// and the later zone tests go through tz_scope, which restores it after each case. The plain
// conversions come first, then the checked times of day, then the step from a time of day to a
// moment today. The search functions at the end depend on arrays sorted by the same comparison
// that the search uses.
TEST(TimeUtil, TimeTextsAndTimesOfDay)
{
    setenv("TZ", "UTC", 1);
    // The C library may hold on to the zone it read earlier, so a change of TZ is followed by
    // tzset().
    tzset();
    // 1970 had 365 days, so this many seconds is the first midnight of 1971.
    EXPECT_STREQ(ascii_timestr("%Y-%m-%d %H:%M", 86400 * 365), "1971-01-01 00:00");
    EXPECT_STREQ(i18n_timestr("%H:%M:%S", 3661), "01:01:01");
    // A result that is too long gives null, not a shortened text.
    EXPECT_EQ(i18n_timestr(std::string(60, 'x').append("%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y").c_str(), 0), nullptr);
    struct {
        const char *text;
        // A number without a colon counts as hours, so "7" is 7*3600 = 25200; validate_hhmm below
        // refuses the same text.
        long seconds;
    } rows[] = {{"1:30", 5400}, {"0:00", 0}, {"24:00", 86400}, {"7", 25200}};
    for (const auto &r : rows)
        EXPECT_EQ(hhmm_to_seconds(r.text), r.seconds) << r.text;
    char *text = nullptr;
    size_t len = 0;
    FILE *f = open_memstream(&text, &len);
    add_time_stamp_to_msg(f);
    // text and len are only reliable after the stream is flushed or closed, so the close comes
    // before the first read; the buffer then belongs to the test.
    fclose(f);
    std::string stamp = text;
    ASSERT_GT(stamp.size(), 1u);
    // The stamp ends in a blank, so that the message can follow directly.
    EXPECT_EQ(stamp.back(), ' ');
    EXPECT_EQ(stamp.find("no time"), std::string::npos) << stamp;
    free(text);
}

// Sets TZ for one case and puts the previous value back.
class tz_scope
{
  public:
    explicit tz_scope(const char *tz)
    {
        // The old value is copied before setenv runs, because setenv may invalidate this pointer.
        const char *old = getenv("TZ");
        had_ = old != nullptr;
        if (had_) old_ = old;
        if (tz != nullptr)
            setenv("TZ", tz, 1);
        else
            unsetenv("TZ");
        tzset();
    }
    // Also runs when an ASSERT leaves the test in the middle of a loop, so the zone of one case
    // cannot leak into the next test.
    ~tz_scope()
    {
        if (had_)
            setenv("TZ", old_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

  private:
    // Tells a TZ that was unset from one that was set to an empty string, which old_ alone could
    // not.
    bool had_ = false;
    std::string old_;
};

TEST(TimeUtil, TimesOfDayAreCheckedWithTheirZones)
{
    // fn: 'h' validate_hhmm with 24:00 allowed, 'n' without, 'z' hhmmtz_to_seconds.
    struct {
        char fn;
        const char *text;
        const char *tz; // TZ of the case; null: unset
        long result;    // seconds, or -1 refused
        // Part of the expected stderr output; an empty text demands that nothing is written at
        // all.
        const char *message;
    } rows[] = {
        {'h', "0:00", "UTC", 0, ""},
        {'h', "23:59", "UTC", 86340, ""},
        {'h', "24:00", "UTC", 86400, ""},
        {'n', "24:00", "UTC", -1, "Hours value is out of range.\n"},
        {'h', "24:01", "UTC", -1, "Hours can only be 24 if minutes are zero.\n"},
        {'h', "25:00", "UTC", -1, "Hours value is out of range.\n"},
        {'h', "7:60", "UTC", -1, "Minutes value is out of range.\n"},
        {'h', "x7:00", "UTC", -1, "Hours portion of time does not contain a number.\n"},
        {'h', "7.30", "UTC", -1, "The separator between the hours and minutes must be a colon.\n"},
        {'h', "7", "UTC", -1, "The separator between the hours and minutes must be a colon.\n"},
        {'h', "7:", "UTC", -1, "Minutes portion of time does not contain a number.\n"},
        {'h', "7:30pm", "UTC", -1, "Unexpected characters follow the minutes of the time.\n"},
        {'h', "007:00", "UTC", -1, "Hours and minutes can have at most two digits each.\n"},
        {'h', "", "UTC", -1, "No time of day was given.\n"},
        {'z', "10:00+02:00", "UTC", 8 * 3600, ""},
        {'z', "10:00-05:30", "UTC", 15 * 3600 + 1800, ""},
        {'z', "01:00+02:00", "UTC", 23 * 3600, ""},
        {'z', "23:00-02:00", "UTC", 3600, ""},
        {'z', "24:00", "UTC", 0, ""},
        {'z', "10:00", "EST5", 15 * 3600, ""},
        {'z', "10:00", "JST-9", 3600, ""},
        {'z', "10:00", nullptr, 10 * 3600, ""},
        {'z', "25:00+01:00", "UTC", -1, "Unable to validate localtime: 25:00"},
        {'z', "10:00+24:00", "UTC", -1, "Unable to validate timezone: +24:00"},
        {'z', "10:00-1:x", "UTC", -1, "Unable to validate timezone: -1:x"},
    };
    // The 'z' results are UTC seconds within one day. 10:00+02:00 is 36000 - 7200 = 28800, and
    // 01:00+02:00 gives 3600 - 7200 = -3600, which wraps to 82800, or 23:00. Without an offset TZ
    // applies, where a positive number means west: EST5 turns 10:00 into 15:00, and JST-9 turns it
    // into 01:00.
    for (const auto &r : rows) {
        tz_scope tz(r.tz);
        testing::internal::CaptureStderr();
        // A refusal ends as -1 for both functions: hhmmtz_to_seconds returns it, and for
        // validate_hhmm it is set again below, whatever the call left in got.
        long got = -1;
        if (r.fn == 'z')
            got = hhmmtz_to_seconds(r.text);
        else if (!validate_hhmm(r.text, &got, r.fn == 'h'))
            got = -1;
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(got, r.result) << r.text;
        if (*r.message == '\0')
            EXPECT_EQ(err, "") << r.text;
        else
            EXPECT_NE(err.find(r.message), std::string::npos) << r.text << ": " << err;
    }
}

TEST(TimeUtil, TodayAtATimeOfDayInItsZone)
{
    struct {
        const char *text;
        const char *tz;
        // The sign is opposite to the one in the text: +02:00 lies east and is -7200 here.
        long west; // the zone's seconds west of UTC
    } rows[] = {{"10:00+02:00", "UTC", -7200}, {"23:30-05:00", "UTC", 18000}, {"00:15", "JST-9", -32400}};
    for (const auto &r : rows) {
        tz_scope tz(r.tz);
        // The clock is read on both sides of the call, because midnight in the zone may pass in
        // between; either day is then accepted.
        time_t before = time(nullptr);
        time_t when = 0;
        ASSERT_EQ(mktime_hhmmtzp(r.text, &when), 1) << r.text;
        time_t after = time(nullptr);
        // The same time of day, on the day in that zone that the call saw.
        EXPECT_EQ((long)(when % 86400), hhmmtz_to_seconds(r.text)) << r.text;
        // Taking off the west offset gives local time, and the division gives the local day
        // number. For 23:30-05:00 the result is 04:30 UTC, and 18000 seconds less is 23:30 of the
        // day before in UTC, which is still today in that zone.
        long long day = ((long long)when - r.west) / 86400;
        EXPECT_TRUE(day == ((long long)before - r.west) / 86400 || day == ((long long)after - r.west) / 86400)
            << r.text;
    }
    // A refused text must leave the caller's value untouched.
    time_t kept = 42;
    testing::internal::CaptureStderr();
    EXPECT_EQ(mktime_hhmmtzp("10:99", &kept), 0);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(kept, 42);
}

TEST(TimeUtil, FirstOfEqualElementsAndMembership)
{
    // The key 3 stands at 1, 2 and 3 and must be found at 1, where the standard bsearch may return
    // any of them. The absent keys lie below, between and above the elements.
    const unsigned long a[] = {1, 3, 3, 3, 7, 9};
    struct {
        unsigned long key;
        long index; // -1: absent
    } rows[] = {{3, 1}, {1, 0}, {9, 5}, {0, -1}, {4, -1}, {10, -1}};
    for (const auto &r : rows) {
        const void *p = bfsearch(&r.key, a, 6, sizeof a[0], comp_u_long);
        EXPECT_EQ(p == nullptr ? -1 : (const unsigned long *)p - a, r.index) << r.key;
        EXPECT_EQ(is_arraymem(r.key, a, 6), r.index >= 0 ? 1 : 0) << r.key;
    }
    // The key is present in the array, so only the element count of 0 keeps it from being found.
    EXPECT_EQ(bfsearch(&rows[0].key, a, 0, sizeof a[0], comp_u_long), nullptr);
    // The largest 32-bit value sorts last only in an unsigned comparison; a signed one would take
    // it for -1.
    const uint32_t t[] = {10, 20, 0xffffffffu};
    EXPECT_EQ(is_in_time_array(0xffffffffu, t, 3), 1);
    EXPECT_EQ(is_in_time_array(15, t, 3), 0);
    // A negative time and one beyond 32 bits need a signed 64-bit comparison that does not narrow
    // the difference.
    const time64_t k[] = {-5, 0, 1LL << 40};
    EXPECT_EQ(is_in_kp_time_array(-5, k, 3), 1);
    EXPECT_EQ(is_in_kp_time_array(1, k, 3), 0);
    kpui_t ids[3];
    // The ids are 100, 110 and 120 in ascending order. The probe is a separate object, so a match
    // must come from its value and not its address.
    for (int i = 0; i < 3; i++)
        kpui_create64(&ids[i], KPUI_TYPE_64, 100 + (uint64_t)i * 10);
    kpui_t probe;
    kpui_create64(&probe, KPUI_TYPE_64, 110);
    EXPECT_EQ(is_in_kpui_array(&probe, ids, 3), 1);
    kpui_create64(&probe, KPUI_TYPE_64, 115);
    EXPECT_EQ(is_in_kpui_array(&probe, ids, 3), 0);
}

} // namespace
