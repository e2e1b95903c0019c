// The image format byte for byte: the header section, region tables,
// metadata region and BAT of the images the dynamic and differencing
// builders lay out, with their CRC-32C checksums, and the records' own
// lengths and offsets.
#include "agent/backup/vhdx/VHDxDynamicDiskBuilder.h"
#include "agent/backup/vhdx/VhdxMetadataBuilder.h"
#include "agent/backup/vhdx/VhdxRecords.h"
#include "tests/agent/backup/vhdx/vhdxfixture.h"

#include <gtest/gtest.h>
#include <memory>
#include <string.h>

using namespace vhdxtest;

namespace
{

// One repeated byte reads the same in any byte order, so the GUID can be looked for in the image
// with a plain memcmp.
Guid test_guid(uint8_t fill)
{
    Guid g;
    memset(&g, fill, sizeof g);
    return g;
}

// The CRC-32C of a copy of bytes [at, at + length) with the checksum field at at + 4 zeroed.
uint32_t checksum_of(const std::vector<uint8_t> &image, size_t at, size_t length)
{
    // Works on a copy because the stored checksum was computed with its own field at zero, while
    // the image has to keep the field for the comparison.
    std::vector<uint8_t> copy(image.begin() + long(at), image.begin() + long(at + length));
    memset(copy.data() + 4, 0, 4);
    return Crc32c(copy.data(), copy.size());
}

// Compares the 16 bytes as the Guid struct holds them in memory, which is also how they must lie
// in the image.
bool guid_at(const std::vector<uint8_t> &b, size_t at, const wchar_t *text)
{
    Guid want = VhdxGuidFromWString(text);
    return memcmp(b.data() + at, &want, 16) == 0;
}

} // namespace

TEST(VhdxRecords, crc32c_gives_the_castagnoli_check_value)
{
    const char *check = "123456789";
    EXPECT_EQ(Crc32c(reinterpret_cast<const uint8_t *>(check), 9), 0xE3069283u);
    // CRC-32C starts from all ones and inverts at the end, so empty input gives 0; the null
    // pointer must not be read.
    EXPECT_EQ(Crc32c(nullptr, 0), 0u);
}

TEST(VhdxRecords, a_one_gib_image_lays_out_its_structures_where_the_format_puts_them)
{
    // Nothing of the 1 GiB is held in memory, and the single 4 KiB run makes only block 0 a
    // payload block.
    ZeroDisk disk(1024 * MiB, {{0, 4096}});
    Guid image = test_guid(0x5a);
    VHDxDynamicDiskBuilder builder(disk.stream(), VHDX_BLOCK_SIZE, 1024 * MiB, 2048, image, nullptr);
    std::unique_ptr<BuiltStream> stream(builder.Build());
    ASSERT_EQ(stream->GetLength(), int64_t(7 * MiB)); // one payload block behind a 5 MiB front
    std::vector<uint8_t> b = image_bytes(*stream);

    EXPECT_EQ(memcmp(b.data(), "vhdxfile", 8), 0);
    const std::u16string creator = u"Block Based Backup";
    // The creator is UTF-16, two bytes a character: 18 characters fill 36 bytes after the
    // signature, and the byte checked next, at 44, must be zero.
    EXPECT_EQ(memcmp(b.data() + 8, creator.data(), 2 * creator.size()), 0);
    EXPECT_EQ(b[8 + 2 * creator.size()], 0);

    const size_t h1 = 64 * 1024, h2 = 128 * 1024;
    EXPECT_EQ(memcmp(b.data() + h1, "head", 4), 0);
    // Of the two header copies the one with the higher sequence number is current, so the second
    // copy is the one parsed below.
    EXPECT_EQ(get64(b, h1 + 8), 12u);
    EXPECT_EQ(get64(b, h2 + 8), 13u);
    EXPECT_EQ(get32(b, h1 + 4), checksum_of(b, h1, 4096));
    EXPECT_EQ(get32(b, h2 + 4), checksum_of(b, h2, 4096));
    EXPECT_EQ(memcmp(b.data() + h1 + 32, &image, 16), 0);
    // The signature takes bytes 0 to 3, the checksum 4 to 7 and the sequence number 8 to 15, so
    // from byte 16 to the end of the 64 KiB slot both copies must agree.
    EXPECT_EQ(memcmp(b.data() + h1 + 16, b.data() + h2 + 16, 64 * 1024 - 16), 0)
        << "the copies differ only in checksum and sequence number";
    VhdxHeader parsed = VhdxHeader::Parse(b.data(), h2);
    EXPECT_TRUE(parsed.IsChecksumValid());
    EXPECT_EQ(parsed.version, 1);
    EXPECT_EQ(parsed.logLength, MiB);
    EXPECT_EQ(parsed.logOffset, MiB);

    const size_t r1 = 192 * 1024, r2 = 256 * 1024;
    // Region tables carry no sequence number, so the two copies are identical, checksum included.
    EXPECT_EQ(memcmp(b.data() + r1, b.data() + r2, 64 * 1024), 0);
    EXPECT_EQ(memcmp(b.data() + r1, "regi", 4), 0);
    EXPECT_EQ(get32(b, r1 + 4), checksum_of(b, r1, 64 * 1024));
    // Two entries follow the 16-byte table header, 32 bytes each: GUID, 8-byte offset, 4-byte
    // length, and a word whose lowest bit marks the region as required.
    EXPECT_EQ(get32(b, r1 + 8), 2u);
    EXPECT_TRUE(guid_at(b, r1 + 16, VHDX_BAT_REGION_GUID));
    EXPECT_EQ(get64(b, r1 + 32), 2 * MiB);
    EXPECT_EQ(get32(b, r1 + 40), MiB);
    EXPECT_EQ(get32(b, r1 + 44), 1u);
    EXPECT_TRUE(guid_at(b, r1 + 48, VHDX_METADATA_REGION_GUID));
    EXPECT_EQ(get64(b, r1 + 64), 3 * MiB);
    EXPECT_EQ(get32(b, r1 + 72), 2 * MiB);

    // From behind the second region table up to the BAT everything reads as zero, including the
    // log at 1 MiB, so there is nothing to replay.
    for (size_t i = 320 * 1024; i < 2 * MiB; i++)
        ASSERT_EQ(b[i], 0) << "at " << i;

    // An entry holds the block's file offset in MiB from bit 20 up and its state in the low three
    // bits, here 0x500006.
    EXPECT_EQ(get64(b, 2 * MiB), (uint64_t(5) << 20) | 6) << "block 0 at 5 MiB, fully present";
    // 1 GiB in 2 MiB blocks makes 512 entries; the 511 without data stay zero.
    for (size_t i = 1; i < 512; i++)
        ASSERT_EQ(get64(b, 2 * MiB + 8 * i), 0u) << "entry " << i;

    const size_t m = 3 * MiB;
    EXPECT_EQ(memcmp(b.data() + m, "metadata", 8), 0);
    EXPECT_EQ(VhdxGet16(b.data(), m + 10), 5);
    // Offsets count from the start of the metadata region. The items lie back to back from 64 KiB
    // on: 65536 + 8 = 65544, + 8 = 65552, + 16 = 65568, + 4 = 65572. In the flags, 4 means
    // required and 2 means a property of the virtual disk.
    const struct {
        const wchar_t *guid;
        uint32_t offset, length, flags;
    } items[] = {{VHDX_FILE_PARAMETERS_GUID, 65536, 8, 4},
                 {VHDX_VIRTUAL_DISK_SIZE_GUID, 65544, 8, 6},
                 {VHDX_PAGE83_DATA_GUID, 65552, 16, 6},
                 {VHDX_LOGICAL_SECTOR_SIZE_GUID, 65568, 4, 6},
                 {VHDX_PHYSICAL_SECTOR_SIZE_GUID, 65572, 4, 6}};
    for (size_t i = 0; i < 5; i++) {
        // The table header and each entry take 32 bytes, so entry i starts at 32 + 32 * i.
        size_t e = m + 32 + 32 * i;
        EXPECT_TRUE(guid_at(b, e, items[i].guid)) << i;
        EXPECT_EQ(get32(b, e + 16), items[i].offset) << i;
        EXPECT_EQ(get32(b, e + 20), items[i].length) << i;
        EXPECT_EQ(get32(b, e + 24), items[i].flags) << i;
    }
    EXPECT_EQ(get32(b, m + 65536), VHDX_BLOCK_SIZE);
    EXPECT_EQ(get32(b, m + 65540), 0u) << "neither leave-allocated nor has-parent";
    EXPECT_EQ(get64(b, m + 65544), 1024 * MiB);
    EXPECT_EQ(get32(b, m + 65568), 512u);
    EXPECT_EQ(get32(b, m + 65572), 512u);

    // The builder reports the BAT's place as decimal text; it must agree with the region table
    // entry checked above.
    EXPECT_EQ(builder.Properties().Get("BBB_VHDX_BAT_OFFSET"), "2097152");
    EXPECT_EQ(builder.Properties().Get("BBB_VHDX_BAT_LENGTH"), "1048576");
}

// The 136 bytes are a 20-byte header, one 12-byte entry, the key's 14 characters in 28 bytes and
// the value's 38 characters in 76. The strings have no terminators, so the value starts at 32 + 28
// = 60.
TEST(VhdxRecords, a_parent_locator_of_one_guid_is_136_bytes_and_makes_six_items)
{
    const std::wstring value = L"{01234567-89ab-cdef-0123-456789abcdef}";
    VhdxParentLocator locator;
    locator.entries = {{L"parent_linkage", value}};
    ASSERT_EQ(locator.Length(), 136u);
    // The 0xee fill shows that Serialize writes its zero bytes itself, such as those at 16 and
    // 135, and does not count on cleared memory.
    std::vector<uint8_t> b(136, 0xee);
    locator.Serialize(b.data(), 0);
    EXPECT_TRUE(guid_at(b, 0, VHDX_PARENT_LOCATOR_TYPE_GUID));
    EXPECT_EQ(VhdxGet16(b.data(), 16), 0);
    EXPECT_EQ(VhdxGet16(b.data(), 18), 1);
    EXPECT_EQ(get32(b, 20), 32u);
    EXPECT_EQ(get32(b, 24), 60u);
    EXPECT_EQ(VhdxGet16(b.data(), 28), 28);
    EXPECT_EQ(VhdxGet16(b.data(), 30), 76);
    EXPECT_EQ(b[32], 'p');
    EXPECT_EQ(b[60], '{');
    EXPECT_EQ(b[135], 0) << "the high byte of the last character";

    VhdxMetadataBuilder metadata(0);
    metadata.SetParentLocator(locator.entries);
    int64_t length = 0;
    std::vector<BuilderExtent *> extents;
    metadata.CreateExtents(length, extents);
    BuiltStream stream(length, extents);
    std::vector<uint8_t> m = image_bytes(stream);
    ASSERT_EQ(length, int64_t(2 * MiB));
    EXPECT_EQ(VhdxGet16(m.data(), 10), 6);
    EXPECT_TRUE(guid_at(m, 32 + 5 * 32, VHDX_PARENT_LOCATOR_GUID));
    // The locator's data follow the five fixed items, which take 8 + 8 + 16 + 4 + 4 = 40 bytes.
    EXPECT_EQ(get32(m, 32 + 5 * 32 + 16), 65536u + 40);
    EXPECT_EQ(get32(m, 32 + 5 * 32 + 20), 136u);
    EXPECT_EQ(get32(m, 32 + 5 * 32 + 24), 4u) << "required, not of the virtual disk";
    EXPECT_EQ(get32(m, 65536 + 4), 2u) << "has-parent";
    EXPECT_EQ(memcmp(m.data() + 65536 + 40, b.data(), 136), 0);
}

TEST(VhdxRecords, the_last_block_of_a_three_mib_disk_holds_one_mib_and_ends_the_file)
{
    // The second extent lies in the short last block, so both blocks of the disk are allocated.
    MemoryDisk disk(3 * MiB, {{0, 4096}, {2 * MiB + 512, 512}});
    VHDxDynamicDiskBuilder builder(disk.stream(), VHDX_BLOCK_SIZE, 3 * MiB, 2048, test_guid(1), nullptr);
    std::unique_ptr<BuiltStream> stream(builder.Build());
    std::vector<uint8_t> b = image_bytes(*stream);
    ASSERT_EQ(b.size(), 5 * MiB + 2 * MiB + 1 * MiB);
    EXPECT_EQ(get64(b, 2 * MiB), (uint64_t(5) << 20) | 6);
    EXPECT_EQ(get64(b, 2 * MiB + 8), (uint64_t(7) << 20) | 6);
    // The blocks lie in disk order without a gap, 2 MiB at 5 MiB and 1 MiB at 7 MiB, so one
    // comparison covers the whole disk, its unallocated zeros included.
    EXPECT_EQ(memcmp(b.data() + 5 * MiB, disk.bytes.data(), 3 * MiB), 0);
}
