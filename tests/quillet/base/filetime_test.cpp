// Tests of engine times: conversion to Unix seconds and the current time.
#include "quillet/base/filetime.h"

#include <gtest/gtest.h>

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
    uint64_t before = (uint64_t)time(nullptr);
    uint64_t now = filetime_to_unix(filetimenow());
    uint64_t after = (uint64_t)time(nullptr);
    EXPECT_GE(now, before);
    EXPECT_LE(now, after);
}
