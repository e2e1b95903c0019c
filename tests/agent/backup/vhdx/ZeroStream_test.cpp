// The zero stream: zeros up to its length, the end reported once and then
// refused, and seeks that never go before the start.
#include "agent/backup/vhdx/ZeroStream.h"
#include "tests/agent/backup/vhdx/streamerrors.h"

#include <gtest/gtest.h>

TEST(ZeroStream, ReadsZerosThenTheEndOnceThenRefuses)
{
    ZeroStream z(10);
    uint8_t buf[8];
    memset(buf, 0x5A, sizeof buf);
    z.SetPosition(8);
    // Two of the ten bytes are left at position 8, so a request for four gives 2 and writes only
    // buf[1] and buf[2].
    EXPECT_EQ(z.Read(buf, 1, 4), 2);
    EXPECT_EQ(buf[0], 0x5A);
    EXPECT_EQ(buf[1], 0);
    EXPECT_EQ(buf[2], 0);
    EXPECT_EQ(buf[3], 0x5A);
    // The first read at the end returns 0; the next one throws.
    EXPECT_EQ(z.Read(buf, 0, 4), 0);
    EXPECT_RUNTIME_ERROR(z.Read(buf, 0, 4), "Attempt to read beyond end of stream");
    // Seeking to the end again does not bring back the single 0 result.
    z.Seek(10, 0);
    EXPECT_RUNTIME_ERROR(z.Read(buf, 0, 4), "Attempt to read beyond end of stream");
    z.SetPosition(11);
    EXPECT_RUNTIME_ERROR(z.Read(buf, 0, 4), "Attempt to read beyond end of stream");
}

TEST(ZeroStream, SeeksFromEachOriginAndRefusesToWrite)
{
    ZeroStream z(10);
    EXPECT_RUNTIME_ERROR(z.Seek(-1, 0), "Attempt to move before beginning of disk");
    EXPECT_EQ(z.GetPosition(), 0);
    // Origin 2 counts from the end, 10 - 5 = 5, and origin 1 from the current position, 5 + 2 = 7.
    EXPECT_EQ(z.Seek(-5, 2), 5);
    EXPECT_EQ(z.Seek(2, 1), 7);
    uint8_t b = 0;
    EXPECT_RUNTIME_ERROR(z.Write(&b, 0, 1), "Operation Notsupported");
    EXPECT_RUNTIME_ERROR(z.SetLength(3), "Operation Notsupported");
    EXPECT_TRUE(z.GetAllocatedExtents().empty());
    EXPECT_TRUE(z.MapRange(0, 10).empty());
}
