// The window onto a parent stream: reads and writes stay inside the window,
// and the parent's allocation is clipped to it.
#include "agent/backup/bbcapture/SparseWrapperStream.h"
#include "agent/backup/vhdx/MemoryStream.h"
#include "agent/backup/vhdx/SubStream.h"
#include "tests/agent/backup/vhdx/streamerrors.h"

#include <gtest/gtest.h>
#include <numeric>
#include <vector>

namespace
{

struct Parent {
    std::vector<uint8_t> bytes = std::vector<uint8_t>(300);
    MemoryStream stream{true, true, true, 300, bytes.data(), 0};
    Parent() { std::iota(bytes.begin(), bytes.end(), 0); }
};

} // namespace

TEST(SubStream, ReadsTheParentsBytesInsideTheWindow)
{
    Parent p;
    SubStream s(&p.stream, 100, 100);
    uint8_t buf[64] = {};
    s.SetPosition(50);
    ASSERT_EQ(s.Read(buf, 0, 10), 10);
    EXPECT_EQ(buf[0], 150);
    EXPECT_EQ(buf[9], 159);
    EXPECT_EQ(s.GetPosition(), 60);
    s.SetPosition(90);
    EXPECT_EQ(s.Read(buf, 0, 50), 10);
    EXPECT_EQ(buf[9], 199);
    s.SetPosition(101);
    EXPECT_EQ(s.Read(buf, 0, 5), 0);
    EXPECT_RUNTIME_ERROR(s.Read(buf, 0, -1), "Attempt to read negative bytes");
}

TEST(SubStream, WritesOnlyInsideTheWindow)
{
    Parent p;
    SubStream s(&p.stream, 100, 100);
    std::vector<uint8_t> ones(20, 0xFF);
    s.SetPosition(90);
    EXPECT_RUNTIME_ERROR(s.Write(ones.data(), 0, 20), "Attempt to write beyond end of substream");
    EXPECT_EQ(p.bytes[190], 190) << "nothing was written";
    EXPECT_RUNTIME_ERROR(s.Write(ones.data(), 0, -1), "Attempt to write negative bytes");
    s.SetPosition(80);
    s.Write(ones.data(), 0, 20);
    EXPECT_EQ(p.bytes[179], 179);
    EXPECT_EQ(p.bytes[180], 0xFF);
    EXPECT_EQ(p.bytes[199], 0xFF);
    EXPECT_EQ(p.bytes[200], 200);
    EXPECT_EQ(s.GetPosition(), 100);
}

TEST(SubStream, RefusesAWindowPastTheParentAndChangesOfLength)
{
    Parent p;
    EXPECT_RUNTIME_ERROR(SubStream(&p.stream, 250, 51), "Substream extends beyond end of parent stream");
    SubStream s(&p.stream, 250, 50);
    EXPECT_RUNTIME_ERROR(s.SetLength(10), "Attempt to change length of a substream");
    EXPECT_RUNTIME_ERROR(s.Seek(-51, 2), "Attempt to move before start of stream");
    EXPECT_EQ(s.Seek(-50, 2), 0);
}

TEST(SubStream, ClipsTheSparseParentsAllocationToTheWindow)
{
    Parent p;
    SparseWrapperStream sparse(&p.stream, 0, {DiskExtent(0, 50), DiskExtent(80, 40)});
    SubStream window(&sparse, 30, 60);
    EXPECT_EQ(window.GetAllocatedExtents(), (std::vector<DiskExtent>{DiskExtent(0, 20), DiskExtent(50, 10)}));
    SubStream plain(&p.stream, 30, 60);
    EXPECT_EQ(plain.GetAllocatedExtents(), (std::vector<DiskExtent>{DiskExtent(0, 60)}));
    EXPECT_EQ(plain.MapRange(5, 7), (std::vector<DiskExtent>{DiskExtent(35, 7)}));
}
