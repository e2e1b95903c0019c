// The dynamic builder's placement of payload blocks: allocated blocks only,
// in runs, at BAT indexes that skip the sector bitmap entries; over a copy
// of the previous image the blocks it holds keep their places, new ones go
// behind its last block, and none ever lands on the header, BAT or metadata.
#include "agent/backup/bbcapture/KpStream.h"
#include "agent/backup/vhdx/VHDxDynamicDiskBuilder.h"
#include "agent/backup/vhdx/VdfHandle.h"
#include "agent/backup/vhdx/VhdxDataBlockExtent.h"
#include "liblocal/debug.h"
#include "tests/agent/backup/vhdx/vhdxfixture.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>
#include <memory>
#include <string.h>

using namespace vhdxtest;

namespace
{

// The BAT word of a block in a dynamic image: the offset in MiB from bit 20 up and state 6, so
// entry(5) is 0x500006.
uint64_t entry(uint64_t mib)
{
    return (mib << 20) | 6;
}

// Reads the 1 MiB BAT at 2 MiB as 131072 words. It moves the position of the stream, so a caller
// that reads on must set its own position first.
std::vector<uint64_t> bat_of(BuiltStream &image)
{
    std::vector<uint8_t> bytes(MiB);
    image.SetPosition(int64_t(2 * MiB));
    EXPECT_EQ(image.Read(bytes.data(), 0, int32_t(MiB)), int32_t(MiB));
    std::vector<uint64_t> out(MiB / 8);
    for (size_t i = 0; i < out.size(); i++)
        out[i] = VhdxGet64(bytes.data(), 8 * i);
    return out;
}

// The file offsets of the payload blocks the built stream holds.
std::vector<int64_t> block_offsets(BuiltStream &image)
{
    std::vector<int64_t> out;
    // The cast leaves out the extents that are not payload. A block that merely keeps its place in
    // a copied image has no extent here, so the result lists what would be written, in stream
    // order.
    for (BuilderExtent *e : image.Extents())
        if (dynamic_cast<VhdxDataBlockExtent *>(e) != nullptr) out.push_back(e->diskOffset);
    return out;
}

} // namespace

TEST(VHDxDynamicDiskBuilder, neighbouring_blocks_form_one_run_and_a_gap_leaves_its_entry_zero)
{
    // The extents lie in blocks 3, 4 and 5. Each takes a whole 2 MiB block for its 512 bytes, also
    // the one starting 4096 bytes into block 4, so the blocks land at 5, 7 and 9 MiB.
    ZeroDisk disk(16 * MiB, {{6 * MiB, 512}, {8 * MiB + 4096, 512}, {10 * MiB, 512}});
    Guid g{};
    VHDxDynamicDiskBuilder builder(disk.stream(), VHDX_BLOCK_SIZE, 16 * MiB, 2048, g, nullptr);
    std::unique_ptr<BuiltStream> image(builder.Build());
    std::vector<uint64_t> bat = bat_of(*image);
    EXPECT_EQ(bat[3], entry(5));
    EXPECT_EQ(bat[4], entry(7));
    EXPECT_EQ(bat[5], entry(9));
    EXPECT_EQ(bat[6], 0u);
    EXPECT_EQ(bat[2], 0u);
    EXPECT_EQ(image->GetLength(), int64_t(11 * MiB));
}

TEST(VHDxDynamicDiskBuilder, block_2048_skips_the_first_sector_bitmap_entry)
{
    // The extent starts at 4 GiB, in block 2048. Index 2048 is kept for the bitmap of the first
    // chunk and stays zero in a dynamic image, so the block moves on to index 2049.
    ZeroDisk disk(8192 * MiB, {{2048 * 2 * MiB, 512}});
    Guid g{};
    VHDxDynamicDiskBuilder builder(disk.stream(), VHDX_BLOCK_SIZE, 8192 * MiB, 2048, g, nullptr);
    std::unique_ptr<BuiltStream> image(builder.Build());
    std::vector<uint64_t> bat = bat_of(*image);
    EXPECT_EQ(bat[2048], 0u);
    EXPECT_EQ(bat[2049], entry(5));
}

TEST(VHDxDynamicDiskBuilder, over_a_copy_old_blocks_keep_their_places_and_new_ones_follow_the_last)
{
    // With every debug line on, whose block positions are printed in full.
    Debug = 5;
    kptest::tempdir dir;
    const uint64_t size = 20 * MiB;
    // The previous image holds blocks 1 and 3 (at 5 and 7 MiB).
    MemoryDisk before(size, {{2 * MiB, 512}, {6 * MiB, 512}}, 1);
    Guid g{};
    VHDxDynamicDiskBuilder first(before.stream(), VHDX_BLOCK_SIZE, size, 2048, g, nullptr);
    std::unique_ptr<BuiltStream> firstImage(first.Build());
    const std::string path = dir.file("copy.vhdx");
    write_image(*firstImage, path);

    // Now blocks 0, 3 and 6 hold data.
    MemoryDisk after(size, {{0, 512}, {6 * MiB, 4096}, {12 * MiB, 512}}, 2);
    KpStream copy;
    ASSERT_TRUE(copy.Open(path.c_str(), O_RDONLY, 0));
    // The builder takes the old block places from the BAT of the copy. Old payload ends at 9 MiB,
    // so block 3 is written again at 7 MiB while blocks 0 and 6 go to 9 and 11 MiB.
    VHDxDynamicDiskBuilder over(after.stream(), VHDX_BLOCK_SIZE, size, 2048, g, &copy);
    std::unique_ptr<BuiltStream> image(over.Build());
    std::vector<uint64_t> bat = bat_of(*image);
    EXPECT_EQ(bat[0], entry(9)) << "new: behind the previous last block";
    EXPECT_EQ(bat[1], entry(5)) << "kept from the previous image";
    EXPECT_EQ(bat[3], entry(7)) << "rewritten where it was";
    EXPECT_EQ(bat[6], entry(11)) << "new: the next free place";
    EXPECT_EQ(image->GetLength(), int64_t(13 * MiB));
    // Block 1 at 5 MiB is missing on purpose: it holds no data in the new source, its bytes are
    // already in the copy, and only its BAT entry is carried over.
    std::vector<int64_t> want = {int64_t(7 * MiB), int64_t(9 * MiB), int64_t(11 * MiB)};
    EXPECT_EQ(block_offsets(*image), want);
}

TEST(VHDxDynamicDiskBuilder,
     over_a_copy_without_payload_or_with_entries_in_front_no_block_lands_on_the_structures)
{
    kptest::tempdir dir;
    const uint64_t size = 20 * MiB;
    ZeroDisk none(size, {});
    Guid g{};
    VHDxDynamicDiskBuilder empty(none.stream(), VHDX_BLOCK_SIZE, size, 2048, g, nullptr);
    std::unique_ptr<BuiltStream> emptyImage(empty.Build());
    const std::string path = dir.file("copy.vhdx");
    write_image(*emptyImage, path);
    // A damaged copy whose entries point at the header, the BAT and the metadata.
    {
        std::vector<uint8_t> b(size_t(emptyImage->GetLength()));
        int fd = open(path.c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(pread(fd, b.data(), b.size(), 0), ssize_t(b.size()));
        // Entries 2, 4 and 5 now claim places at 0, 2 and 3 MiB, all below the 5 MiB where payload
        // may start.
        VhdxPut64(b.data(), 2 * MiB + 8 * 2, entry(0));
        VhdxPut64(b.data(), 2 * MiB + 8 * 4, entry(2));
        VhdxPut64(b.data(), 2 * MiB + 8 * 5, entry(3));
        ASSERT_EQ(pwrite(fd, b.data(), b.size(), 0), ssize_t(b.size()));
        close(fd);
    }
    // The data touches blocks 0, 2, 4 and 5, which includes the three with damaged entries.
    // Reusing one of those places would overwrite a structure, so each block must get a new place
    // from 5 MiB on.
    MemoryDisk after(size, {{0, 512}, {4 * MiB, 512}, {8 * MiB, 3 * MiB}}, 4);
    KpStream copy;
    ASSERT_TRUE(copy.Open(path.c_str(), O_RDONLY, 0));
    VHDxDynamicDiskBuilder over(after.stream(), VHDX_BLOCK_SIZE, size, 2048, g, &copy);
    std::unique_ptr<BuiltStream> image(over.Build());
    for (int64_t at : block_offsets(*image))
        EXPECT_GE(at, int64_t(5 * MiB)) << "a block inside the structures in front of the payload";
    std::vector<uint64_t> bat = bat_of(*image);
    EXPECT_EQ(bat[0], entry(5));
    EXPECT_EQ(bat[2], entry(7));
    EXPECT_EQ(bat[4], entry(9));
    EXPECT_EQ(bat[5], entry(11));

    // The image reads back as the new disk.
    const std::string out = dir.file("new.vhdx");
    write_image(*image, out);
    std::unique_ptr<VdfHandle, void (*)(VdfHandle *)> h(
        OpenVdfFile(std::wstring(out.begin(), out.end()).c_str(), true, nullptr), CloseVdf);
    ASSERT_NE(h, nullptr);
    std::vector<uint8_t> file(size_t(image->GetLength()));
    int fd = open(out.c_str(), O_RDONLY);
    ASSERT_EQ(pread(fd, file.data(), file.size(), 0), ssize_t(file.size()));
    close(fd);
    // Compares sector by sector. Offset 0 means the block is absent and leaves the sector zero;
    // otherwise the offset inside the block is kept, so virtual 8 MiB + 512 is read at 9 MiB +
    // 512. No block was kept from the copy, so the new file can be read alone.
    for (uint64_t v = 0; v < size; v += 512) {
        uint64_t at = VirtualToFileOffset(h.get(), v);
        std::vector<uint8_t> sector(512, 0);
        if (at != 0) memcpy(sector.data(), file.data() + at, 512);
        ASSERT_EQ(memcmp(sector.data(), after.bytes.data() + v, 512), 0) << v;
    }
}
