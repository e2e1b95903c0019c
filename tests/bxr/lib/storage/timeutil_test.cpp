// Time texts that fit or not, "h:m" times, and the binary search that
// finds the first of equal elements with the membership tests over it.
#include "bxr/lib/storage/timeutil.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <string>

namespace
{

TEST(TimeUtil, TimeTextsAndTimesOfDay)
{
    setenv("TZ", "UTC", 1);
    tzset();
    EXPECT_STREQ(ascii_timestr("%Y-%m-%d %H:%M", 86400 * 365), "1971-01-01 00:00");
    EXPECT_STREQ(i18n_timestr("%H:%M:%S", 3661), "01:01:01");
    EXPECT_EQ(i18n_timestr(std::string(60, 'x').append("%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y").c_str(), 0), nullptr);
    struct {
        const char *text;
        long seconds;
    } rows[] = {{"1:30", 5400}, {"0:00", 0}, {"24:00", 86400}, {"7", 25200}};
    for (const auto &r : rows)
        EXPECT_EQ(hhmm_to_seconds(r.text), r.seconds) << r.text;
    char *text = nullptr;
    size_t len = 0;
    FILE *f = open_memstream(&text, &len);
    add_time_stamp_to_msg(f);
    fclose(f);
    std::string stamp = text;
    ASSERT_GT(stamp.size(), 1u);
    EXPECT_EQ(stamp.back(), ' ');
    EXPECT_EQ(stamp.find("no time"), std::string::npos) << stamp;
    free(text);
}

TEST(TimeUtil, FirstOfEqualElementsAndMembership)
{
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
    EXPECT_EQ(bfsearch(&rows[0].key, a, 0, sizeof a[0], comp_u_long), nullptr);
    const uint32_t t[] = {10, 20, 0xffffffffu};
    EXPECT_EQ(is_in_time_array(0xffffffffu, t, 3), 1);
    EXPECT_EQ(is_in_time_array(15, t, 3), 0);
    const time64_t k[] = {-5, 0, 1LL << 40};
    EXPECT_EQ(is_in_kp_time_array(-5, k, 3), 1);
    EXPECT_EQ(is_in_kp_time_array(1, k, 3), 0);
    kpui_t ids[3];
    for (int i = 0; i < 3; i++)
        kpui_create64(&ids[i], KPUI_TYPE_64, 100 + (uint64_t)i * 10);
    kpui_t probe;
    kpui_create64(&probe, KPUI_TYPE_64, 110);
    EXPECT_EQ(is_in_kpui_array(&probe, ids, 3), 1);
    kpui_create64(&probe, KPUI_TYPE_64, 115);
    EXPECT_EQ(is_in_kpui_array(&probe, ids, 3), 0);
}

} // namespace
