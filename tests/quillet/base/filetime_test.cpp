// Tests of engine times: conversion to Unix seconds and the current time.
#include "quillet/base/filetime.h"

#include "quillet/base/output.h"
#include "quillet/base/ustring.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <time.h>

TEST(filetime, unix_seconds_of_engine_times)
{
    const struct {
        uint64_t ticks;
        uint64_t seconds;
    } cases[] = {
        {0, 0},                                            // unset stays unset
        {~0ULL, ~0ULL},                                    // never stays never
        {116444736000000000ULL + 10000000ULL, 1},          // one second after 1970
        {132223104000000000ULL, 1577836800ULL},            // 2020-01-01 00:00:00 UTC
        {132223104000000000ULL + 9999999ULL, 1577836800ULL}, // parts of a second are dropped
    };
    for (const auto &c : cases)
        EXPECT_EQ(filetime_to_unix(c.ticks), c.seconds) << c.ticks;
}

TEST(filetime, now_agrees_with_the_system_clock)
{
    // The same clock as filetimenow: time() reads a coarser one that can lag it.
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    uint64_t before = (uint64_t)ts.tv_sec;
    uint64_t now = filetime_to_unix(filetimenow());
    clock_gettime(CLOCK_REALTIME, &ts);
    uint64_t after = (uint64_t)ts.tv_sec;
    EXPECT_GE(now, before);
    EXPECT_LE(now, after);
}

TEST(filetime, conversions_of_engine_times)
{
    const uint64_t epoch = 116444736000000000ULL;
    EXPECT_EQ(filetime_to_unix(epoch), 0u);
    EXPECT_EQ(filetime_to_unixms(epoch + 12345678), 1234u);
    EXPECT_EQ(filetime_to_unixms(0), 0u);
    EXPECT_EQ(filetime_to_unixms(~0ULL), ~0ULL);
    EXPECT_EQ(filetime_month(132223104000000000ULL), 0); // 2020-01-01
    EXPECT_EQ(filetime_month(132223104000000000ULL - 1), 11);
    EXPECT_TRUE(filetime_wholeseconds(epoch));
    EXPECT_FALSE(filetime_wholeseconds(epoch + 1));
    EXPECT_TRUE(filetime_isabsolute(0));
    EXPECT_FALSE(filetime_isabsolute(121813445119999999ULL));
    EXPECT_TRUE(filetime_isabsolute(121813445120000000ULL));
    EXPECT_EQ(filetime_from_unix(1), epoch + 10000000);
    EXPECT_EQ(filetime_from_unix(0), 0u);
    EXPECT_EQ(filetime_from_unix(910000000000ULL), 910000000000ULL);
    EXPECT_EQ(filetime_hextext(255), "0xff");
    EXPECT_EQ(filetime_text(132223104000000000ULL), "2020-01-01 00:00:00");
    EXPECT_EQ(filetime_expiryfromtext(ustring()), 0u);
    EXPECT_EQ(filetime_expiryfromtext("0x10"), epoch + 16 * 10000000ULL);
    EXPECT_EQ(filetime_expiryfromtext("010"), epoch + 8 * 10000000ULL);
}

TEST(filetime, expiry_values_by_range)
{
    const struct {
        uint64_t value;
        bool valid;
        uint64_t result;
    } cases[] = {
        {0, true, 0},
        {30, true, 30 * 864000000000ULL},
        {99999, true, 99999 * 864000000000ULL},
        {100000, false, 0},
        {536870911, false, 0},
        {536870912, true, (536870912ULL + 11644473600ULL) * 10000000ULL},
        {909999999999ULL, true, (909999999999ULL + 11644473600ULL) * 10000000ULL},
        {910000000000ULL, false, 0},
        {121813499999999999ULL, false, 0},
        {121813500000000000ULL, true, 121813500000000000ULL},
        {9223372036854775807ULL, true, 9223372036854775807ULL},
        {9223372036854775808ULL, false, 0},
    };
    for (const auto &c : cases) {
        bool valid = !c.valid;
        EXPECT_EQ(filetime_parseexpiry(c.value, valid), c.result) << c.value;
        EXPECT_EQ(valid, c.valid) << c.value;
    }
}

namespace
{
std::vector<std::string> printed;
void keep(void *, int channel, int, bool, const char *line)
{
    printed.push_back(std::to_string(channel) + "|" + line);
}
} // namespace

TEST(filetime, absolute_expiry)
{
    output *o = new output("app");
    o->setconsole(false);
    o->sethook(&keep, nullptr);
    delete output::setglobal(o);

    EXPECT_EQ(filetime_absoluteexpiry(0), 0u);
    uint64_t before = filetimenow();
    uint64_t in30 = filetime_absoluteexpiry(30);
    uint64_t after = filetimenow();
    EXPECT_GE(in30, before + 30 * filetime_ticks_per_day);
    EXPECT_LE(in30, after + 30 * filetime_ticks_per_day);
    EXPECT_EQ(filetime_absoluteexpiry(2000000000), filetime_from_unix(2000000000));
    EXPECT_TRUE(printed.empty());

    const uint64_t invalid[] = {100000, 1000000000 /* 2001: past */, 121813500000000000ULL /* 1987: past */};
    for (uint64_t v : invalid) {
        printed.clear();
        EXPECT_EQ(filetime_absoluteexpiry(v), 0u) << v;
        ASSERT_EQ(printed.size(), 1u) << v;
        EXPECT_NE(printed[0].find("7922"), std::string::npos);
        EXPECT_NE(printed[0].find("Invalid expires input value (expires=" + std::to_string(v) + ")"), std::string::npos)
            << printed[0];
        EXPECT_EQ(printed[0].substr(0, 2), "1|");
    }
    delete output::setglobal(nullptr);
}
