// Time values, forever and indefinite, conversions into per-thread buffers,
// and the time texts, checked against the system's date command.
#include "liblocal/kp_time.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <thread>
#include <time.h>
#include <vector>

namespace
{

// Both markers lie among ordinary second counts: forever is 2147483647, which is 2038-01-19
// 03:14:07 UTC, and indefinite is one second less. Code has to test for them before it treats a
// value as a date.
const time64_t FOREVER = KP_TIME_FOREVER;
const time64_t INDEFINITE = KP_TIME_INDEFINITE;
// A time no calendar record can hold (its year does not fit an int).
const time64_t UNCONVERTIBLE = 1LL << 62;

// Summer and winter times, a leap day and an early date; none in a fall-back hour.
const time64_t SAMPLES[] = {1782848948, 1767225599, 1709208000, 86400 * 3 + 17};
// Covers no offset, offsets on both sides of UTC that change with summer time, and a fixed offset
// of five and a half hours.
const char *const ZONES[] = {"UTC", "Europe/Berlin", "America/New_York", "Asia/Kolkata"};

// Changes the zone for the whole process and does not put it back, so a test whose result depends
// on the zone sets it first. tzset makes the C library read the new value.
void use_zone(const char *zone)
{
    setenv("TZ", zone, 1);
    tzset();
}

// Output of `date` for t in zone (utc: -u), without the newline.
std::string date_text(const char *zone, time64_t t, const char *form, bool utc = false)
{
    // The command must fit, since snprintf would cut off the closing quote. The longest form,
    // joined by date_texts, takes about 300 characters.
    char command[512];
    snprintf(command, sizeof command, "TZ=%s date %s -d @%lld '+%s'", zone, utc ? "-u" : "", t, form);
    FILE *p = popen(command, "r");
    if (p == nullptr) return "(popen failed)";
    char line[2048] = "";
    // No output gives an empty string, which then fails the caller's comparison.
    if (fgets(line, sizeof line, p) == nullptr) line[0] = '\0';
    pclose(p);
    // strcspn gives the index of the newline, or the length when there is none, so the write stays
    // inside the text either way.
    line[strcspn(line, "\n")] = '\0';
    return line;
}

// Seconds `date` gives for a text it reads.
time64_t date_seconds(const char *text)
{
    std::string command = std::string("TZ=UTC date -d '") + text + "' +%s";
    FILE *p = popen(command.c_str(), "r");
    // Failure gives -1, while kp_8601ptime gives 0, so a failed command cannot match a failed
    // parse.
    if (p == nullptr) return -1;
    long long t = -1;
    if (fscanf(p, "%lld", &t) != 1) t = -1;
    pclose(p);
    return t;
}

// True when text has pattern's length and a digit wherever pattern has 'd', else the same byte.
bool fits_pattern(const char *text, const char *pattern)
{
    // Equal lengths are checked first, so the loop can index both strings by the pattern alone.
    if (strlen(text) != strlen(pattern)) return false;
    for (size_t i = 0; pattern[i] != '\0'; i++) {
        bool ok = pattern[i] == 'd' ? (text[i] >= '0' && text[i] <= '9') : text[i] == pattern[i];
        if (!ok) return false;
    }
    return true;
}

TEST(KpTime, ForeverComparesAfterEveryOtherTime)
{
    // The last value, 1 << 40, is numerically larger than forever and must still sort before it; a
    // plain comparison of the numbers would get this case wrong.
    for (time64_t other : {(time64_t)0, (time64_t)-5, FOREVER - 1, (time64_t)1 << 40}) {
        EXPECT_EQ(kp_time_cmp(FOREVER, other), 1) << other;
        EXPECT_EQ(kp_time_cmp(other, FOREVER), -1) << other;
    }
    EXPECT_EQ(kp_time_cmp(FOREVER, FOREVER), 0);
    EXPECT_EQ(kp_time_cmp(5, 7), -1);
    EXPECT_EQ(kp_time_cmp(7, 5), 1);
    EXPECT_EQ(kp_time_cmp(-3, -3), 0);
}

TEST(KpTime, OffsetsKeepTheirMarkers)
{
    const time64_t base = 1700000000;
    // From a time and a base to a signed 32-bit offset. The markers become -1 and -2 whatever the
    // base is, and a time 100 seconds after the base becomes 100.
    struct {
        time64_t t;
        int32_t offset;
    } to_offset[] = {
        {FOREVER, -1},  {INDEFINITE, -2}, {base + 100, 100},
        {base, 0},      {base - 1, -2}, // -1 would read back as forever
        {base - 7, -7},
    };
    for (const auto &c : to_offset)
        EXPECT_EQ(kp_time64_to_offset(c.t, base), c.offset) << c.t;

    // The way back. A marker as the base wins over the offset, so forever plus 5 stays forever.
    // The offset -7 counts as 4294967289 seconds, so it does not lead back to base - 7. With base
    // 2147483637 and offset 10 the sum would be the forever marker, so one second less comes out.
    struct {
        int32_t offset;
        time64_t base, t;
    } to_time[] = {
        {-1, base, FOREVER},
        {-2, base, INDEFINITE},
        {5, FOREVER, FOREVER},
        {5, INDEFINITE, INDEFINITE},
        {100, base, base + 100},
        {-7, base, base + 0xFFFFFFF9LL}, // the offset is taken as unsigned
        {10, FOREVER - 10, INDEFINITE},  // a sum equal to forever is not forever
    };
    for (const auto &c : to_time)
        EXPECT_EQ(kp_timeoffset_to_64(c.offset, c.base), c.t) << c.offset << " " << c.base;

    EXPECT_EQ(kp_forever_timeoffset(), -1);
    EXPECT_EQ(kp_indefinite_timeoffset(), -2);
    EXPECT_TRUE(kp_is_forever_timeoffset(-1));
    EXPECT_FALSE(kp_is_forever_timeoffset(-2));
    EXPECT_TRUE(kp_is_indefinite_timeoffset(-2));
    EXPECT_TRUE(kp_is_forever_time(FOREVER));
    EXPECT_FALSE(kp_is_forever_time(INDEFINITE));
    EXPECT_TRUE(kp_is_indefinite_time(INDEFINITE));
}

TEST(KpTime, SixtyFourToThirtyTwoSaturates)
{
    EXPECT_EQ(kp_time64_to_32(-5), -1);
    // 1 << 40 does not fit into 32 bits and is held at 2147483647, the value of forever. After the
    // conversion the two can no longer be told apart.
    EXPECT_EQ(kp_time64_to_32((time64_t)1 << 40), 0x7fffffff);
    EXPECT_EQ(kp_time64_to_32(FOREVER), 0x7fffffff);
    EXPECT_EQ(kp_time64_to_32(INDEFINITE), 0x7ffffffe);
    EXPECT_EQ(kp_time64_to_32(1234), 1234);
}

TEST(KpTime, TimevalDifferenceBorrowsASecond)
{
    // The earlier time comes first. From 10.9 to 12.1 seconds the microseconds give 100000 -
    // 900000 = -800000, so one second is borrowed: 1 second and 200000 microseconds.
    struct timeval a = {10, 900000}, b = {12, 100000};
    struct timeval d = timeval_diff(&a, &b);
    EXPECT_EQ(d.tv_sec, 1);
    EXPECT_EQ(d.tv_usec, 200000);
    EXPECT_EQ(gettimediff_usec(&a, &b), 1200000);
    // No borrow is needed here: 950000 - 900000 leaves 50000, and the seconds give 12 - 10 = 2.
    struct timeval c = {12, 950000};
    d = timeval_diff(&a, &c);
    EXPECT_EQ(d.tv_sec, 2);
    EXPECT_EQ(d.tv_usec, 50000);
}

TEST(KpTime, ClockAndServiceTime)
{
    // The clock of the stamps: read between two of its readings, never outside them.
    struct timeval before, after;
    time64_t out = 0;
    ASSERT_EQ(kp_gettimeofday_current_time(&before, nullptr), 0);
    time64_t now = kp_time(&out);
    ASSERT_EQ(kp_gettimeofday_current_time(&after, nullptr), 0);
    EXPECT_EQ(now, out);
    EXPECT_GE(now, (time64_t)before.tv_sec);
    EXPECT_LE(now, (time64_t)after.tv_sec);

    // The service time is a kept reading of the clock that stays the same between calls until it
    // is reset.
    time64_t first = svc_time();
    // Wait (at most a second) for the clock to move on: the service time must not.
    while (kp_time(nullptr) == first) {
        // Polls every ten milliseconds, as kp_time counts whole seconds and the change can come at
        // any moment.
        struct timespec ts = {0, 10 * 1000 * 1000};
        nanosleep(&ts, nullptr);
    }
    EXPECT_EQ(svc_time(), first);
    // After the reset the next call reads the clock afresh. The loop above made sure it has moved
    // on, so the new value must be larger.
    svc_time_reset();
    EXPECT_GT(svc_time(), first);
}

// date's texts of t in zone for several forms at once (one process), in order.
std::vector<std::string> date_texts(const char *zone, time64_t t, const std::vector<std::string> &forms)
{
    // The forms are joined with a bar, which no form or resulting text may contain, or the pieces
    // would no longer line up with the forms.
    std::string joined;
    for (const auto &form : forms)
        joined += (joined.empty() ? "" : "|") + form;
    std::string all = date_text(zone, t, joined.c_str());
    std::vector<std::string> out;
    size_t at = 0;
    // Takes the piece before each bar; the last piece has no bar after it and is added after the
    // loop. Empty output still gives one piece, so the caller has to compare the counts.
    for (size_t bar; (bar = all.find('|', at)) != std::string::npos; at = bar + 1)
        out.push_back(all.substr(at, bar - at));
    out.push_back(all.substr(at));
    return out;
}

// Every fixed-form text of this module against date's, in several zones.
TEST(KpTime, TextsMatchTheDateCommand)
{
    // The displays in the table share this signature and return the buffer they were given.
    typedef char *(*display_fn)(time64_t, char *, size_t);
    const struct {
        display_fn display;
        const char *form; // date's form of the same text (the C locale's for the i18n ones)
    } displays[] = {
        {log_entry_time, "%m/%d/%y %H:%M:%S"},
        {log_i18n_long_time, "%Y_%m_%d.%H_%M_%S"},
        {log_hdbbackint_i18n_long_time, "%Y%m%d%H%M%S"},
        {short_time, "%_m/%d/%y"},
        {long_time, "%_m/%d/%y %_H:%M:%S"},
        {nctime, "%a %b %e %H:%M:%S %Y"},
        {gmt_ctime, "%a %b %e %H:%M:%S GMT%z %Y"},
        {i18n_gmt_ctime, "%a %b %e %H:%M:%S GMT%z %Y"},
        {i18n_long_time, "%m/%d/%y %H:%M:%S"},
        {i18n_long_date_time, "%m/%d/%y %H:%M:%S"},
        {i18n_short_time, "%m/%d/%y"},
        {i18n_time_only, "%H:%M:%S"},
        {i18n_day_hm, "%a %H:%M:%S"},
        {i18n_nctime, "%a %b %e %H:%M:%S %Y"},
    };
    // These four forms belong to functions with other signatures. They come first, so the text for
    // display i is at index 4 + i; adding a form here shifts that index.
    std::vector<std::string> forms = {"%FT%T%z", "%Y%m%dT%H%M%S", "%Y-%m-%dT%H:%M:%S", "%m/%d/%y %H:%M"};
    for (const auto &d : displays)
        forms.push_back(d.form);

    char buf[KP_LOG_ENTRY_TIME_SIZE];
    for (const char *zone : ZONES) {
        use_zone(zone);
        for (time64_t t : SAMPLES) {
            SCOPED_TRACE(std::string(zone) + " " + std::to_string(t));
            // One process gives all 18 texts of a zone and time, instead of one process for each
            // text.
            std::vector<std::string> want = date_texts(zone, t, forms);
            // Must stop the test on a mismatch, because the checks below index into the list.
            ASSERT_EQ(want.size(), forms.size());
            EXPECT_EQ(kp_str8601_time(buf, sizeof buf, t), want[0].size());
            EXPECT_EQ(buf, want[0]);
            // The last argument selects the layout: 1 leaves out the separators, as in
            // 20260630T214908, and 0 keeps them.
            kp_str8601_time_comp(buf, sizeof buf, t, 1);
            EXPECT_EQ(buf, want[1]);
            kp_str8601_time_comp(buf, sizeof buf, t, 0);
            EXPECT_EQ(buf, want[2]);
            EXPECT_EQ(i18n_date_hhmm(t, buf, sizeof buf), want[3].size());
            EXPECT_EQ(buf, want[3]);
            // The first pass checks just the returned pointer; the second writes each text again
            // and compares it while it is still in the buffer.
            for (size_t i = 0; i < sizeof displays / sizeof displays[0]; i++)
                EXPECT_EQ(displays[i].display(t, buf, sizeof buf), buf) << displays[i].form;
            for (size_t i = 0; i < sizeof displays / sizeof displays[0]; i++) {
                displays[i].display(t, buf, sizeof buf);
                EXPECT_EQ(buf, want[4 + i]) << displays[i].form;
            }
            // Index 4 + 5 is the text of nctime, the sixth display. kp_ctime gives the same text
            // with the newline that ctime adds.
            EXPECT_EQ(kp_ctime(t), want[4 + 5] + "\n");

            // These texts are in UTC whatever the zone is, so date is called with -u and the Z
            // stands as a plain letter in the form.
            kp_str8601_time_compz(buf, sizeof buf, t, 1);
            EXPECT_EQ(buf, date_text(zone, t, "%Y%m%dT%H%M%SZ", true));
            kp_str8601_time_compz(buf, sizeof buf, t, 0);
            EXPECT_EQ(buf, date_text(zone, t, "%Y-%m-%dT%H:%M:%SZ", true));
        }
    }
}

TEST(KpTime, Iso8601TextsReadBackInEveryZone)
{
    char buf[64];
    for (const char *zone : ZONES) {
        use_zone(zone);
        for (time64_t t : SAMPLES) {
            SCOPED_TRACE(std::string(zone) + " " + std::to_string(t));
            // This text carries its own offset: 21:49:08+0200 in Berlin reads back as 19:49:08
            // UTC.
            kp_str8601_time(buf, sizeof buf, t);
            EXPECT_EQ(kp_8601ptime(buf), t) << buf;
            kp_str8601_time_compz(buf, sizeof buf, t, 1);
            EXPECT_EQ(kp_8601ptime(buf), t) << buf;
            kp_str8601_time_compz(buf, sizeof buf, t, 0);
            EXPECT_EQ(kp_8601ptime(buf), t) << buf;
            // This text names no zone, so it reads back correctly only if it is taken as local
            // time in the zone set above.
            kp_str8601_time_comp(buf, sizeof buf, t, 1);
            EXPECT_EQ(kp_8601ptime(buf), t) << buf;
            kp_str8601_time_comp(buf, sizeof buf, t, 0);
            EXPECT_EQ(kp_8601ptime(buf), t) << buf;
        }
    }
}

TEST(KpTime, Iso8601TextsOfOtherZonesAgreeWithDate)
{
    // A zone that none of the texts use, so a reader that ignored the offset in the text would be
    // found out. For example, 03:04:05-0930 is 12:34:05 UTC.
    use_zone("America/New_York");
    // Our text, and the same instant in a form date reads.
    const char *const pairs[][2] = {
        {"2026-06-30T21:49:08+0200", "2026-06-30T21:49:08+0200"},
        {"2026-01-05T03:04:05-0930", "2026-01-05T03:04:05-0930"},
        {"2024-02-29T23:59:59+0545", "2024-02-29T23:59:59+0545"},
        {"2026-06-30T21:49:08Z", "2026-06-30T21:49:08Z"},
        {"20260630T214908Z", "2026-06-30T21:49:08Z"},
    };
    for (const auto &pair : pairs)
        EXPECT_EQ(kp_8601ptime(pair[0]), date_seconds(pair[1])) << pair[0];
    // A text that cannot be read gives 0. That covers an empty text, a date without a time, a
    // colon in the offset, month 13 and anything after the Z.
    for (const char *bad : {"", "garbage", "2026-06-30", "2026-06-30T21:49:08+02:00", "2026-13-30T21:49:08Z",
                            "2026-06-30T21:49:08Zjunk"}) {
        EXPECT_EQ(kp_8601ptime(bad), 0) << bad;
    }
    EXPECT_EQ(kp_8601ptime(nullptr), 0);
}

TEST(KpTime, MillisecondStampNeedsItsFullBuffer)
{
    // 600 bytes would hold the stamp many times over but are still refused, and the buffer keeps
    // its old content.
    char small[600];
    memset(small, 'x', sizeof small);
    EXPECT_EQ(log_entry_time_usec(small, sizeof small), nullptr);
    EXPECT_EQ(small[0], 'x');
    EXPECT_EQ(log_entry_time_usec(nullptr, 4096), nullptr);

    char buf[KP_LOG_ENTRY_TIME_SIZE];
    use_zone("Asia/Kolkata"); // the stamp is UTC whatever the zone
    time64_t before = kp_time(nullptr);
    ASSERT_EQ(log_entry_time_usec(buf, sizeof buf), buf);
    time64_t after = kp_time(nullptr);
    ASSERT_TRUE(fits_pattern(buf, "dddd-dd-ddTdd:dd:dd.dddZ")) << buf;
    // Keeps the 19 characters up to the seconds and drops the milliseconds, giving a form
    // kp_8601ptime reads.
    std::string whole = std::string(buf, 19) + "Z";
    time64_t stamped = kp_8601ptime(whole.c_str());
    // Cutting to whole seconds does not break the bounds, since kp_time counts whole seconds too.
    EXPECT_GE(stamped, before);
    EXPECT_LE(stamped, after);
}

TEST(KpTime, ForeverAndFailuresPrintFixedTexts)
{
    use_zone("UTC");
    char buf[128];
    // Indefinite has no text of its own here and prints as the date its number stands for.
    EXPECT_STREQ(nctime(INDEFINITE, buf, sizeof buf), "Tue Jan 19 03:14:06 2038");
    EXPECT_STREQ(nctime(FOREVER, buf, sizeof buf), "forever");
    // The two functions differ past the marker: nctime prints forever for larger values as well,
    // while gmt_ctime does so just for the exact value and prints one second more as a date.
    EXPECT_STREQ(nctime(FOREVER + 1, buf, sizeof buf), "forever");
    EXPECT_STREQ(gmt_ctime(FOREVER, buf, sizeof buf), "forever");
    EXPECT_STREQ(gmt_ctime(FOREVER + 1, buf, sizeof buf), "Tue Jan 19 03:14:08 GMT+0000 2038");

    char *(*forever_displays[])(time64_t, char *, size_t) = {
        log_entry_time,      log_i18n_long_time, log_hdbbackint_i18n_long_time,
        short_time,          long_time,          i18n_long_time,
        i18n_long_date_time, i18n_short_time,    i18n_time_only,
        i18n_nctime,         i18n_date_time,     i18n_gmt_ctime};
    for (auto display : forever_displays)
        EXPECT_STREQ(display(FOREVER, buf, sizeof buf), "forever");
    // This display and the ISO text below do not know the marker and format it as an ordinary
    // time.
    EXPECT_STRNE(i18n_day_hm(FOREVER, buf, sizeof buf), "forever");
    EXPECT_GT(kp_str8601_time(buf, sizeof buf, FOREVER), 0u);
    EXPECT_STREQ(buf, "2038-01-19T03:14:07+0000");

    // Each display has its own text for a time that cannot be converted. Those of short_time and
    // long_time are as wide as a real result, 8 and 17 characters.
    EXPECT_STREQ(log_entry_time(UNCONVERTIBLE, buf, sizeof buf), "no-time");
    EXPECT_STREQ(short_time(UNCONVERTIBLE, buf, sizeof buf), " no date");
    EXPECT_STREQ(long_time(UNCONVERTIBLE, buf, sizeof buf), "-----no time-----");
    EXPECT_STREQ(i18n_long_time(UNCONVERTIBLE, buf, sizeof buf), "-----no time-----");
    EXPECT_STREQ(i18n_short_time(UNCONVERTIBLE, buf, sizeof buf), "no date");
    EXPECT_STREQ(i18n_time_only(UNCONVERTIBLE, buf, sizeof buf), "no time");
    EXPECT_STREQ(i18n_nctime(UNCONVERTIBLE, buf, sizeof buf), "");
    // Failure shows as length 0 and an empty buffer, so no earlier text is left to be taken for
    // the result.
    EXPECT_EQ(kp_str8601_time(buf, sizeof buf, UNCONVERTIBLE), 0u);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(i18n_date_hhmm(UNCONVERTIBLE, buf, sizeof buf), 0u);
    EXPECT_EQ(kp_localtime(UNCONVERTIBLE), nullptr);
    EXPECT_EQ(kp_ctime(UNCONVERTIBLE), nullptr);
}

TEST(KpTime, DisplaysWithoutBufferShareOne)
{
    use_zone("UTC");
    // With no buffer given, the text goes to a shared one that the next such call overwrites. The
    // second call returns the same pointer and a now reads 12/31/25, so a caller has to copy what
    // it wants to keep.
    char *a = short_time(SAMPLES[0], nullptr, 0);
    ASSERT_NE(a, nullptr);
    EXPECT_STREQ(a, " 6/30/26");
    EXPECT_EQ(short_time(SAMPLES[1], nullptr, 0), a);
    EXPECT_STREQ(a, "12/31/25");
    EXPECT_STREQ(long_time(SAMPLES[0], nullptr, 0), " 6/30/26 19:49:08");
    EXPECT_STREQ(i18n_time_only(SAMPLES[0], nullptr, 0), "19:49:08");
    // The displays that need a buffer refuse to work without one.
    EXPECT_EQ(nctime(SAMPLES[0], nullptr, 0), nullptr);
    EXPECT_EQ(i18n_nctime(SAMPLES[0], nullptr, 0), nullptr);
    EXPECT_EQ(i18n_date_hhmm(SAMPLES[0], nullptr, 0), 0u);
    // A short buffer gets as much as fits, terminated.
    char tiny[6];
    // Six bytes hold five characters and the terminator, so the text ends after the day.
    EXPECT_STREQ(long_time(SAMPLES[0], tiny, sizeof tiny), " 6/30");
}

TEST(KpTime, ConversionsUseEachThreadsOwnBuffers)
{
    use_zone("Europe/Berlin");
    // The three results are kept across the later calls, so the text, the local time and the UTC
    // time must each have a buffer of their own.
    char *mine = kp_ctime(SAMPLES[0]);
    struct tm *my_local = kp_localtime(SAMPLES[0]);
    struct tm *my_utc = kp_ts_gmtime(&SAMPLES[0]);
    ASSERT_NE(mine, nullptr);
    ASSERT_NE(my_local, nullptr);
    ASSERT_NE(my_utc, nullptr);
    EXPECT_EQ(my_local->tm_hour, 21);
    EXPECT_EQ(my_utc->tm_hour, 19);
    // Berlin is two hours east of UTC in June, which gives 7200 seconds and the hours 21 and 19.
    EXPECT_EQ(my_local->tm_gmtoff, 7200);
    EXPECT_EQ(seceastgmt(my_local), 7200);

    char *theirs = nullptr;
    struct tm *their_local = nullptr;
    std::thread other([&] {
        // Converts a different time, so if the buffers were shared the first thread's results
        // would change and the checks after the join would fail.
        theirs = kp_ctime(SAMPLES[1]);
        their_local = kp_ts_localtime(&SAMPLES[1]);
    });
    other.join();
    // Only the addresses are compared; the other thread has ended, so its buffers are not read.
    EXPECT_NE(theirs, mine);
    EXPECT_NE(their_local, my_local);
    EXPECT_STREQ(mine, "Tue Jun 30 21:49:08 2026\n");
    EXPECT_EQ(my_local->tm_hour, 21);

    struct tm tm = *my_utc;
    EXPECT_STREQ(kp_ts_asctime(&tm), "Tue Jun 30 19:49:08 2026\n");
    EXPECT_EQ(kp_ts_asctime(nullptr), nullptr);
    EXPECT_EQ(kp_ts_ctime(nullptr), nullptr);

    // mktime may rewrite the fields it is given, so it works on a copy and not on the thread's
    // buffer.
    struct tm local = *my_local;
    EXPECT_EQ(kp_mktime(&local), SAMPLES[0]);
}

TEST(KpTime, RoundupGivesTheLastSecondOfTheLocalDay)
{
    use_zone("Asia/Kolkata");
    // Null asks for the offset of the current zone: five and a half hours are 19800 seconds.
    EXPECT_EQ(seceastgmt(nullptr), 19800);
    for (time64_t t : SAMPLES) {
        time64_t end = kp_time_roundup(t);
        struct tm *tm = kp_localtime(end);
        ASSERT_NE(tm, nullptr);
        // 86399 is 23:59:59 as a second of the day. The sample 1709208000 is 17:30 in India, so
        // its day ends 23399 seconds later, at 1709231399.
        EXPECT_EQ(tm->tm_hour * 3600 + tm->tm_min * 60 + tm->tm_sec, 86399) << t;
        EXPECT_GE(end, t);
        // Together with the check above this rules out the end of a neighbouring day. The zone has
        // no summer time, so a day is always 86400 seconds.
        EXPECT_LT(end - t, 86400);
    }
}

TEST(KpTime, StrftimeConvertsAndRefusesLongResults)
{
    use_zone("UTC");
    struct tm tm;
    time_t t = (time_t)SAMPLES[0];
    gmtime_r(&t, &tm);
    char buf[64];
    // The test process runs in the C locale: é goes to the system as a Latin-1 byte and comes back.
    EXPECT_EQ(kp_strftime(buf, sizeof buf, "Jahr: %Y é", &tm), strlen("Jahr: 2026 é"));
    EXPECT_STREQ(buf, "Jahr: 2026 é");

    // Far longer than the 64-byte buffer. The call returns 0 and leaves the buffer as it was
    // instead of storing a cut text.
    std::string long_form(700, 'a');
    strcpy(buf, "untouched");
    EXPECT_EQ(kp_strftime(buf, sizeof buf, long_form.c_str(), &tm), 0u);
    EXPECT_STREQ(buf, "untouched");
    // Fits whole into the 700 bytes of big; the returned 599 does not count the terminator.
    std::string just_fits(599, 'b');
    char big[700];
    EXPECT_EQ(kp_strftime(big, sizeof big, just_fits.c_str(), &tm), 599u);
    // An empty form gives the same answer as a refusal, 0 with the buffer untouched, so 0 alone
    // does not tell the two apart.
    EXPECT_EQ(kp_strftime(buf, sizeof buf, "", &tm), 0u);
    EXPECT_STREQ(buf, "untouched");
    EXPECT_EQ(kp_strftime(nullptr, 10, "%Y", &tm), 0u);
}

TEST(KpTime, StrptimeReportsWhereReadingStopped)
{
    struct tm tm;
    // Reading sets only the fields the form names, so the others need a defined value beforehand.
    memset(&tm, 0, sizeof tm);
    const char *text = "2026-06-30 21:49:08 rest";
    const char *end = kp_strptime(text, "%Y-%m-%d %H:%M:%S", &tm);
    ASSERT_NE(end, nullptr);
    EXPECT_STREQ(end, " rest");
    // The year counts from 1900 and the month from 0, so 2026 is 126 and June is 5.
    EXPECT_EQ(tm.tm_year, 126);
    EXPECT_EQ(tm.tm_mon, 5);
    EXPECT_EQ(tm.tm_sec, 8);

    const char *accented = "été 2024 à midi";
    // The returned pointer must lead into the caller's own text. In UTF-8 the part read is 10
    // bytes but only 8 characters, so a position counted in a one-byte character set would point
    // two bytes too early.
    end = kp_strptime(accented, "été %Y", &tm);
    ASSERT_NE(end, nullptr);
    EXPECT_STREQ(end, " à midi");
    EXPECT_EQ(tm.tm_year, 124);

    // Null means that the text does not fit the form or that there is no text; a partly read text
    // gives a pointer to the rest instead.
    EXPECT_EQ(kp_strptime("June", "%Y", &tm), nullptr);
    EXPECT_EQ(kp_strptime(nullptr, "%Y", &tm), nullptr);
}

} // namespace
