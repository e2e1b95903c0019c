// The differencing builder's layout: each chunk's changed blocks followed
// by the chunk's sector bitmap, the BAT entries that name them, the bits
// set for exactly the changed sectors, and the parent locator in key order.
#include "agent/backup/bbcapture/SparseWrapperStream.h"
#include "agent/backup/vhdx/MemoryStream.h"
#include "agent/backup/vhdx/VHDxDiffDiskBuilder.h"
#include "agent/backup/vhdx/VdfHandle.h"
#include "agent/backup/vhdx/VhdxImageBuilder.h"
#include "agent/backup/vhdx/VhdxSectorBitmapExtent.h"
#include "tests/agent/backup/vhdx/vhdxfixture.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <memory>
#include <string.h>

using namespace vhdxtest;

namespace
{

// A 1 MiB sector bitmap has 8 Mi bits, one for each 512-byte sector, so it covers 4 GiB, which is
// 2048 blocks of 2 MiB. Another sector or block size would need another ratio.
const uint64_t R = 2048; // chunk ratio of 512-byte sectors

struct layout {
    std::vector<uint64_t> bat; // every BAT word
    int64_t length = 0;
};

// Builds an image of disk and returns its length and the 131072 words of its BAT, the 1 MiB that
// follows the 2 MiB front. The read is checked with EXPECT because ASSERT returns without a value
// and so does not compile in a function that returns one.
layout lay_out(SparseStream *disk, uint64_t size, const std::map<std::wstring, std::wstring> &locator = {})
{
    Guid g{};
    VHDxDiffDiskBuilder builder(disk, VHDX_BLOCK_SIZE, size, R, locator, g);
    std::unique_ptr<BuiltStream> image(builder.Build());
    layout out;
    out.length = image->GetLength();
    std::vector<uint8_t> bat(MiB);
    image->SetPosition(int64_t(2 * MiB));
    EXPECT_EQ(image->Read(bat.data(), 0, int32_t(MiB)), int32_t(MiB));
    for (size_t i = 0; i < MiB / 8; i++)
        out.bat.push_back(VhdxGet64(bat.data(), 8 * i));
    return out;
}

// A BAT word holds the file offset in whole MiB from bit 20 up and the state in its lowest bits,
// so entry(5, 7) is 0x500007. The tests here expect state 7 for a payload block and 6 for a sector
// bitmap.
uint64_t entry(uint64_t mib, uint64_t state)
{
    return (mib << 20) | state;
}

} // namespace

TEST(VHDxDiffDiskBuilder, blocks_of_chunk_0_come_before_its_bitmap)
{
    // The two changed sectors lie in blocks 0 and 1. Their 2 MiB blocks land at 5 and 7 MiB, the
    // bitmap at 9 MiB, and the file ends at 10 MiB.
    ZeroDisk disk(64 * MiB, {{0, 512}, {2 * MiB, 512}});
    layout l = lay_out(disk.stream(), 64 * MiB);
    // (R + 1) BAT entries fit in 1 MiB.
    const uint64_t first = 5; // 2 MiB front, 1 MiB BAT, 2 MiB metadata
    EXPECT_EQ(l.bat[0], entry(first, 7));
    EXPECT_EQ(l.bat[1], entry(first + 2, 7));
    // The bitmap's entry sits behind R payload entries although a 64 MiB disk has just 32 blocks:
    // its index follows from the chunk ratio, not from the disk size.
    EXPECT_EQ(l.bat[R], entry(first + 4, 6));
    EXPECT_EQ(l.length, int64_t((first + 5) * MiB));
}

TEST(VHDxDiffDiskBuilder, a_first_change_in_chunk_1_has_a_zero_bitmap_of_chunk_0_in_front)
{
    const uint64_t chunk = R * VHDX_BLOCK_SIZE; // 4 GiB
    // The change starts at 4 GiB, in block 2048. That block's BAT index is 2049, because entry
    // 2048 belongs to the bitmap of chunk 0, and the bitmap of chunk 1 has index 2 * 2048 + 1 =
    // 4097.
    ZeroDisk disk(2 * chunk, {{chunk, 4096}});
    Guid g{};
    VHDxDiffDiskBuilder builder(disk.stream(), VHDX_BLOCK_SIZE, 2 * chunk, R, {}, g);
    std::unique_ptr<BuiltStream> image(builder.Build());
    std::vector<uint8_t> bat(MiB);
    image->SetPosition(int64_t(2 * MiB));
    ASSERT_EQ(image->Read(bat.data(), 0, int32_t(MiB)), int32_t(MiB));
    const uint64_t first = 5;
    EXPECT_EQ(VhdxGet64(bat.data(), 8 * R), entry(first, 6)) << "chunk 0's bitmap";
    EXPECT_EQ(VhdxGet64(bat.data(), 8 * (R + 1)), entry(first + 1, 7)) << "block R";
    EXPECT_EQ(VhdxGet64(bat.data(), 8 * (2 * R + 1)), entry(first + 3, 6)) << "chunk 1's bitmap";
    // Filled with ones first, so the zeros counted below must have come from the image and not
    // from a fresh buffer.
    std::vector<uint8_t> bitmap(MiB, 0xff);
    image->SetPosition(int64_t(first * MiB));
    ASSERT_EQ(image->Read(bitmap.data(), 0, int32_t(MiB)), int32_t(MiB));
    EXPECT_EQ(std::count(bitmap.begin(), bitmap.end(), 0), long(MiB));
    image->SetPosition(int64_t((first + 3) * MiB));
    ASSERT_EQ(image->Read(bitmap.data(), 0, int32_t(MiB)), int32_t(MiB));
    EXPECT_EQ(bitmap[0], 0xff) << "the 8 sectors of 4 KiB";
    EXPECT_EQ(std::count(bitmap.begin() + 1, bitmap.end(), 0), long(MiB - 1));
}

TEST(VHDxDiffDiskBuilder, no_changed_extent_ends_the_image_with_the_metadata)
{
    ZeroDisk disk(64 * MiB, {});
    layout l = lay_out(disk.stream(), 64 * MiB);
    // Without any change no bitmap is written either, unlike the zero bitmap chunk 0 gets when a
    // later chunk has changes.
    EXPECT_EQ(l.length, int64_t(5 * MiB));
    EXPECT_EQ(std::count(l.bat.begin(), l.bat.end(), 0u), long(l.bat.size()));
}

TEST(VHDxDiffDiskBuilder, one_changed_sector_sets_one_bit_and_writes_its_whole_block)
{
    MemoryDisk disk(8 * MiB, {{MiB, 512}}, 9);
    Guid g{};
    VHDxDiffDiskBuilder builder(disk.stream(), VHDX_BLOCK_SIZE, 8 * MiB, R, {{L"parent_linkage", L"{x}"}}, g);
    std::unique_ptr<BuiltStream> image(builder.Build());
    std::vector<uint8_t> b = image_bytes(*image);
    ASSERT_EQ(b.size(), (5 + 2 + 1) * MiB);
    EXPECT_EQ(memcmp(b.data() + 5 * MiB, disk.bytes.data(), 2 * MiB), 0);
    const uint8_t *bitmap = b.data() + 7 * MiB;
    // The change at 1 MiB is sector 2048, which is bit 0 of byte 256. The expected value 1 also
    // fixes the bit order: the lowest bit stands for the first sector of a byte.
    for (size_t i = 0; i < MiB; i++)
        ASSERT_EQ(bitmap[i], i == 2048 / 8 ? 1 : 0) << i;
}

TEST(VHDxDiffDiskBuilder, the_parent_locator_holds_its_keys_in_order)
{
    MemoryDisk disk(4 * MiB, {{0, 512}});
    std::map<std::wstring, std::wstring> locator = {{L"volume_path", L"v"},
                                                    {L"relative_path", L"r"},
                                                    {L"parent_linkage", L"{p}"},
                                                    {L"absolute_win32_path", L"a"}};
    Guid g{};
    VHDxDiffDiskBuilder builder(disk.stream(), VHDX_BLOCK_SIZE, 4 * MiB, R, locator, g);
    std::unique_ptr<BuiltStream> image(builder.Build());
    std::vector<uint8_t> b = image_bytes(*image);
    // The locator item starts 40 bytes into the item area, which itself starts 64 KiB into the
    // metadata region at 3 MiB. Its entry count is at byte 18, and its 12-byte entries start at
    // byte 20.
    const size_t item = 3 * MiB + 64 * 1024 + 40;
    ASSERT_EQ(VhdxGet16(b.data(), item + 18), 4);
    const wchar_t *order[] = {L"absolute_win32_path", L"parent_linkage", L"relative_path", L"volume_path"};
    for (int i = 0; i < 4; i++) {
        const uint8_t *e = b.data() + item + 20 + 12 * i;
        std::wstring key;
        // The key length at byte 8 of an entry counts bytes, not characters, hence the step of 2.
        // The key offset at byte 0 counts from the start of the locator item.
        for (uint16_t k = 0; k < VhdxGet16(e, 8); k += 2)
            key.push_back(wchar_t(VhdxGet16(b.data(), item + VhdxGet32(e, 0) + k)));
        EXPECT_EQ(key, order[i]);
    }
}

TEST(VhdxImageBuilder, the_image_guid_and_table_place_become_attributes)
{
    MemoryDisk disk(4 * MiB, {{0, 512}});
    Guid g{};
    g.data1 = 0x01020304;
    VhdxImageBuilder front(disk.stream(), 0, g);
    // The length is set beforehand to show that neither call below replaces an attribute that is
    // already there, while the missing offset is filled in as 2 MiB.
    std::map<std::string, std::string> attributes = {{"BBB_VHDX_BAT_LENGTH", "kept"}};
    std::unique_ptr<DiskImageFileSpecifcation> record(
        front.CreateDifferencing({{L"parent_linkage", L"{p}"}}, attributes));
    EXPECT_EQ(record->formatName, L"VHDX");
    EXPECT_EQ(attributes["VHDX_GUID"], "{01020304-0000-0000-0000-000000000000}");
    std::unique_ptr<BuiltStream> image(record->builder->Build());
    front.GetImageAttributes(true, attributes);
    EXPECT_EQ(attributes["BBB_VHDX_BAT_OFFSET"], "2097152");
    EXPECT_EQ(attributes["BBB_VHDX_BAT_LENGTH"], "kept");
    std::map<std::string, std::string> none;
    front.GetImageAttributes(false, none);
    EXPECT_TRUE(none.empty()) << "no dynamic builder was made";

    VhdxImageBuilder empty(nullptr, 6 * MiB, g);
    std::map<std::string, std::string> more;
    std::unique_ptr<DiskImageFileSpecifcation> dynamic(empty.CreateDynamic(more));
    std::unique_ptr<BuiltStream> blank(dynamic->builder->Build());
    EXPECT_EQ(blank->GetLength(), int64_t(5 * MiB)) << "no source: headers, BAT and metadata only";
    EXPECT_EQ(empty.CreateImageFile(), nullptr);
}

namespace
{

// A source that supplies the sector bitmap of the chunk it last read.
class SuppliedBitmap : public SparseWrapperStream
{
  public:
    using SparseWrapperStream::SparseWrapperStream;
    bool GetSectorBitmap(uint8_t *buffer, uint32_t size) override
    {
        // The pattern runs 1, 32, 63 and so on. Byte 0 equals that of the computed bitmap for a
        // change in sector 0, so byte 1 is the first to tell the two apart.
        for (uint32_t i = 0; i < size; i++)
            buffer[i] = uint8_t(i * 31 + 1);
        return true;
    }
};

} // namespace

TEST(VhdxSectorBitmapExtent, a_supplied_bitmap_is_served_as_the_source_gives_it)
{
    std::vector<uint8_t> bytes(MiB, 0);
    MemoryStream memory(true, false, true, int64_t(MiB), bytes.data(), 0);
    SuppliedBitmap source(&memory, 0, {{0, 512}});
    // Both extents get the address of this variable and of the source, so these must be declared
    // before the stream and outlive it.
    uint32_t resume = 0;
    // The built stream owns its extents.
    BuiltStream stream(
        int64_t(9 * MiB),
        {new VhdxSectorBitmapExtent(int64_t(7 * MiB), 0, uint32_t(R), VHDX_BLOCK_SIZE, &source, 1, &resume),
         new VhdxSectorBitmapExtent(int64_t(8 * MiB), 0, uint32_t(R), VHDX_BLOCK_SIZE, &source, &resume)});
    // One read crosses both extents. The first MiB comes from the extent built with the additional
    // argument 1 and must show the source's pattern; the second comes from the one without it,
    // which works out the bitmap from the changed ranges.
    std::vector<uint8_t> b(2 * MiB);
    stream.SetPosition(int64_t(7 * MiB));
    ASSERT_EQ(stream.Read(b.data(), 0, int32_t(2 * MiB)), int32_t(2 * MiB));
    for (size_t i = 0; i < MiB; i++)
        ASSERT_EQ(b[i], uint8_t(i * 31 + 1)) << i;
    EXPECT_EQ(b[MiB], 1) << "computed: the first sector alone";
    EXPECT_EQ(std::count(b.begin() + long(MiB) + 1, b.end(), 0), long(MiB - 1));
}
