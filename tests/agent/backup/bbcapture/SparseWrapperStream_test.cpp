// The sparse wrapper: it forwards reads and positions to the stream it
// wraps and answers the allocation from its list, from a wrapped sparse
// stream, or as the whole wrapped stream, asked once.
#include "agent/backup/bbcapture/SparseWrapperStream.h"
#include "agent/backup/vhdx/MemoryStream.h"
#include "agent/backup/vhdx/ZeroStream.h"

#include <gtest/gtest.h>
#include <vector>

TEST(SparseWrapperStream, AnswersTheAllocationFromItsListOrItsStream)
{
    std::vector<uint8_t> bytes(1000, 9);
    MemoryStream plain(true, false, true, 1000, bytes.data(), 0);
    SparseWrapperStream whole(&plain, 0, {});
    EXPECT_EQ(whole.GetAllocatedExtents(), (std::vector<DiskExtent>{DiskExtent(0, 1000)}));
    plain.SetLength(2000);
    EXPECT_EQ(whole.GetAllocatedExtents(), (std::vector<DiskExtent>{DiskExtent(0, 1000)})) << "asked once";
    EXPECT_EQ(whole.GetLength(), 2000);

    SparseWrapperStream listed(&plain, 0, {DiskExtent(10, 20, 1, 3)});
    EXPECT_EQ(listed.GetAllocatedExtents(), (std::vector<DiskExtent>{DiskExtent(10, 20, 1, 3)}));
    EXPECT_EQ(&listed.GetExtentList(), &listed.GetExtentList());

    ZeroStream zeros(500);
    SparseWrapperStream overSparse(&zeros, 0, {});
    EXPECT_TRUE(overSparse.GetAllocatedExtents().empty()) << "the wrapped sparse stream's own answer";

    uint8_t b[4] = {};
    whole.SetPosition(996);
    EXPECT_EQ(whole.Read(b, 0, 4), 4);
    EXPECT_EQ(b[3], 9);
    EXPECT_EQ(whole.GetPosition(), 996);
}
