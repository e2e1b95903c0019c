// The trace callback: messages cut to 1023 characters, the 12-hour time
// stamp, and silence without a callback.
#include "keycoffer/api/kcf_trace.h"

#include <gtest/gtest.h>
#include <string>

namespace
{

std::string g_last;
std::string g_routine;
int g_calls = 0;

int remember(uint64_t, const char *stamp, const char *routine, const char *message)
{
    g_calls++;
    g_routine = routine;
    g_last = message;
    EXPECT_LT(std::string(stamp).size(), 64u);
    return 0;
}

TEST(Trace, LongMessagesReachTheCallbackCutTo1023Characters)
{
    kcf_traceCallback *cell = internal_kcf_setTraceCallback(remember);
    ASSERT_NE(cell, nullptr);
    EXPECT_EQ(*cell, &remember);
    std::string longer(2000, 'x');
    kcf_traceMsg(7, "internal_kcf_removeInstance", "%s", longer.c_str());
    EXPECT_EQ(g_last.size(), 1023u);
    EXPECT_EQ(g_routine, "internal_kcf_removeInstance");
    KCF_TRACE("internal_kcf_open", "Exiting with code: %d", -5);
    EXPECT_EQ(g_last, "Exiting with code: -5");
    EXPECT_EQ(internal_kcf_setTraceCallback(nullptr), cell);
    int before = g_calls;
    kcf_traceMsg(7, "x", "%s", "y");
    EXPECT_EQ(g_calls, before);
}

TEST(Trace, TimeStampShowsTwelveForMidnightAndNoon)
{
    struct Case {
        int hour, minute;
        const char *text;
    } cases[] = {
        {0, 5, "03/04/26 12:05:09 AM"},
        {12, 5, "03/04/26 12:05:09 PM"},
        {9, 30, "03/04/26  9:30:09 AM"},
        {23, 59, "03/04/26 11:59:09 PM"},
    };
    for (const auto &c : cases) {
        struct tm when = {};
        when.tm_year = 126;
        when.tm_mon = 2;
        when.tm_mday = 4;
        when.tm_hour = c.hour;
        when.tm_min = c.minute;
        when.tm_sec = 9;
        char stamp[64];
        kcf_formatTraceTime(&when, stamp, sizeof stamp);
        EXPECT_STREQ(stamp, c.text);
    }
}

} // namespace
