// The generic builder extents: a buffer piece stops at its end, a sparse
// piece moves its stream's allocation into the image, and a stream piece
// reads its stream from the piece's start.
#include "agent/backup/bbcapture/SparseWrapperStream.h"
#include "agent/backup/vhdx/BuilderExtent.h"
#include "agent/backup/vhdx/MemoryStream.h"
#include "tests/agent/backup/vhdx/streamerrors.h"

#include <gtest/gtest.h>
#include <numeric>
#include <vector>

TEST(BuilderExtent, ABufferPieceProducesOnlyTheBytesUpToItsEnd)
{
    auto *bytes = new uint8_t[512];
    std::iota(bytes, bytes + 512, 0);
    BuilderBufferExtent piece(512, 512, bytes, 1);
    std::vector<uint8_t> out(1024);
    EXPECT_EQ(piece.Read(768, out.data(), 0, 1024), 256);
    EXPECT_EQ(out[0], 256 % 256);
    EXPECT_EQ(out[255], 511 % 256);
    EXPECT_EQ(piece.GetAllocatedRanges(), (std::vector<DiskExtent>{DiskExtent(512, 512)}));
    piece.Close();
    EXPECT_RUNTIME_ERROR(piece.Read(768, out.data(), 0, 10), "BuilderBufferExtent buffer already released");
}

TEST(BuilderExtent, ASparsePieceMovesItsStreamsAllocationIntoTheImage)
{
    std::vector<uint8_t> volume(8192);
    std::iota(volume.begin(), volume.end(), 0);
    MemoryStream raw(true, false, true, 8192, volume.data(), 0);
    SparseWrapperStream sparse(&raw, 0, {DiskExtent(0, 4096, 1, 7)});
    BuilderSparseStreamExtent piece(2 << 20, &sparse);
    EXPECT_EQ(piece.length, 8192);
    EXPECT_EQ(piece.GetAllocatedRanges(), (std::vector<DiskExtent>{DiskExtent(2 << 20, 4096, 1, 7)}));
    uint8_t out[4];
    EXPECT_EQ(piece.Read((2 << 20) + 300, out, 0, 4), 4);
    EXPECT_EQ(out[0], 300 % 256);

    BuilderStreamExtent whole(1000, &raw);
    EXPECT_EQ(whole.Read(1000 + 8190, out, 0, 4), 2);
    EXPECT_EQ(out[1], 8191 % 256);
}
