// The dispatcher objects' header word and opcode checks, and the time
// conversions: the fixed epoch values, exact round trips, truncation toward zero,
// and clamping (not overflow) at the ends of the 64-bit range.
#include "bxr/lib/dispatcher/disp_common.h"

#include <gtest/gtest.h>
#include <stdint.h>

// Checks the opcode, structure type and service helpers on small stack records and fixed tables,
// then both time conversions on value pairs. The cases sit on the edges of each range, so a limit
// moved by one fails here. No state passes between the tests.
TEST(DispCommon, HeaderWordMarksOpcodeAndStructureType)
{
    struct {
        uint64_t header;
        void *next;
    } rec = {0, nullptr};
    EXPECT_FALSE(disp_is_disp_ptr(&rec));
    EXPECT_EQ(disp_get_struct_type(&rec), 0);
    disp_set_header(&rec, 25, DISP_ST_PARAMS);
    // Type 1, opcode 25 and the low byte 209 pack to 0x010019D1, which is 16783825.
    EXPECT_EQ(rec.header, 1ull * (1u << 24) + 25 * 256 + 209);
    EXPECT_TRUE(disp_is_disp_ptr(&rec));
    EXPECT_EQ(disp_get_opcode(&rec), 25);
    EXPECT_EQ(disp_get_struct_type(&rec), 1);
    disp_set_header(&rec, 25, DISP_ST_RET_RPC);
    EXPECT_EQ(rec.header, 3ull * (1u << 24) + 25 * 256 + 209);
    EXPECT_EQ(rec.header >> 32, 0u);
    EXPECT_FALSE(disp_is_disp_ptr(nullptr));
    EXPECT_EQ(disp_get_struct_type(nullptr), 0);
}

TEST(DispCommon, OpcodesStructureTypesAndServices)
{
    struct {
        int opcode;
        bool valid;
        int service;
    } cases[] = {{0, false, 0}, {1, true, 1},  {6, true, 2},  {25, true, 2}, {27, true, 1},  {32, true, 5},
                 {35, true, 5}, {38, true, 6}, {39, true, 6}, {42, true, 2}, {43, false, 0}, {-1, false, 0}};
    for (auto &c : cases) {
        EXPECT_EQ(disp_is_valid_opcode(c.opcode) != 0, c.valid) << c.opcode;
        EXPECT_EQ(disp_service_type_of(c.opcode), c.service) << c.opcode;
    }
    // DISP_OPCODE_MAX is itself a valid opcode, hence the inclusive bound; DISP_STRUCT_MAX below
    // is already out of range.
    for (int op = 1; op <= DISP_OPCODE_MAX; op++) {
        int s = disp_service_type_of(op);
        EXPECT_TRUE(s == 1 || s == 2 || s == 5 || s == 6) << op; // services 3 and 4 have no opcode
    }
    EXPECT_FALSE(disp_is_valid_st_type(0));
    EXPECT_TRUE(disp_is_valid_st_type(1));
    EXPECT_TRUE(disp_is_valid_st_type(3));
    EXPECT_FALSE(disp_is_valid_st_type(DISP_STRUCT_MAX));
}

TEST(DispCommon, TimeConversionsAreExactTruncateAndClamp)
{
    const int64_t off = 116444736000000000LL;
    // Zero is special in both directions: 0 seconds gives 0 ticks, not off. The last second that
    // fits is 910692730085; one more clamps to INT64_MAX.
    struct {
        int64_t seconds, ticks;
    } to_ticks[] = {
        {0, 0},
        {1, off + 10000000},
        {-1, off - 10000000},
        {1700000000, off + 1700000000LL * 10000000},
        {INT64_MAX, INT64_MAX}, // clamped, not wrapped
        {INT64_MIN, INT64_MIN},
        {(INT64_MAX - off) / 10000000 + 1, INT64_MAX},
        {(INT64_MAX - off) / 10000000, off + ((INT64_MAX - off) / 10000000) * 10000000},
    };
    for (auto &c : to_ticks)
        EXPECT_EQ(unix_to_filetime(c.seconds), c.ticks) << c.seconds;
    // The INT64_MIN row subtracts in 128 bits, since INT64_MIN - off does not fit in 64.
    struct {
        int64_t ticks, seconds;
    } to_secs[] = {
        {0, 0},
        {off + 10000000, 1},
        {off - 5000000, 0},   // half a second before 1970 truncates toward zero
        {off - 15000000, -1}, // and so does one and a half
        {INT64_MIN, (int64_t)(((__int128)INT64_MIN - off) / 10000000)},
        {INT64_MAX, (INT64_MAX - off) / 10000000},
    };
    for (auto &c : to_secs)
        EXPECT_EQ(filetime_to_unixtime(c.ticks), c.seconds) << c.ticks;
    // -11644473599 is the earliest second that survives the round trip: it gives 10000000 ticks.
    // One second earlier gives 0 ticks, which reads back as 0.
    for (int64_t s : {1LL, -1LL, 86400LL, 1700000000LL, -11644473599LL, 900000000000LL})
        EXPECT_EQ(filetime_to_unixtime(unix_to_filetime(s)), s) << s;
}
