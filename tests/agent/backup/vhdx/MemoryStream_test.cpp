// The memory stream: reads and writes at a position they do not move.
#include "agent/backup/vhdx/MemoryStream.h"
#include "tests/agent/backup/vhdx/streamerrors.h"

#include <gtest/gtest.h>

TEST(MemoryStream, ReadsAndWritesLeaveThePositionWhereItWas)
{
    auto *data = new uint8_t[16]();
    MemoryStream m(true, true, true, 16, data, 1);
    const uint8_t word[4] = {1, 2, 3, 4};
    m.SetPosition(12);
    EXPECT_EQ(m.Write(word, 0, 4), 4);
    EXPECT_EQ(m.GetPosition(), 12);
    uint8_t a[8] = {}, b[8] = {};
    EXPECT_EQ(m.Read(a, 0, 8), 4);
    EXPECT_EQ(m.Read(b, 0, 8), 4);
    EXPECT_EQ(memcmp(a, word, 4), 0);
    EXPECT_EQ(memcmp(a, b, 8), 0);
    m.SetPosition(20);
    EXPECT_EQ(m.Read(a, 0, 8), 0);
    EXPECT_RUNTIME_ERROR(m.Seek(-1, 0), "Attempt to move before start of stream");
    EXPECT_EQ(m.GetPosition(), 20);
    EXPECT_RUNTIME_ERROR(m.Flush(), "Operation not implemented");
    EXPECT_RUNTIME_ERROR(m.Close(), "Operation not implemented");
}
