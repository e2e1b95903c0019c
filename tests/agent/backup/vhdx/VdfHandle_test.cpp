// The image reader: images the builders write read back to the disk they
// were built from (geometry, parent, every block and every sector bitmap
// bit), damaged headers and tables are refused or answer "not present",
// and opening never makes a file.
#include "agent/backup/bbcapture/KpStream.h"
#include "agent/backup/bbcapture/SparseWrapperStream.h"
#include "agent/backup/vhdx/MemoryStream.h"
#include "agent/backup/vhdx/VHDxDiffDiskBuilder.h"
#include "agent/backup/vhdx/VHDxDynamicDiskBuilder.h"
#include "agent/backup/vhdx/VdfHandle.h"
#include "tests/agent/backup/vhdx/vhdxfixture.h"
#include "tests/support/tempdir.h"

#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <string.h>
#include <sys/stat.h>

using namespace vhdxtest;

namespace
{

// Widens each byte by itself without decoding, which is right for ASCII paths.
std::wstring wide(const std::string &s)
{
    return std::wstring(s.begin(), s.end());
}

// Lets a unique_ptr close the handle. It is not called for a null pointer, so the result of a
// refused open can be held the same way.
struct closer {
    void operator()(VdfHandle *h) const { CloseVdf(h); }
};
using handle_ptr = std::unique_ptr<VdfHandle, closer>;

handle_ptr open_image(const std::string &path)
{
    return handle_ptr(OpenVdfFile(wide(path).c_str(), true, nullptr));
}

// Gives an empty vector when the file cannot be opened, so the callers' size checks fail instead
// of the read.
std::vector<uint8_t> read_all(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

// Truncation matters for the cases that shorten an image: without it the old tail would stay in
// the file. The stream is flushed and closed on return, so the image can be opened right after.
void write_all(const std::string &path, const std::vector<uint8_t> &bytes)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
}

// A dynamic image of disk written to path.
void dynamic_image(SparseStream *disk, const std::string &path)
{
    Guid g;
    CreateGuid(&g);
    VHDxDynamicDiskBuilder builder(disk, VHDX_BLOCK_SIZE, uint64_t(disk->GetLength()), 2048, g, nullptr);
    std::unique_ptr<BuiltStream> image(builder.Build());
    write_image(*image, path);
}

// Every byte of the disk the handle's image holds, through its lookups
// (absent blocks read as zeros).
std::vector<uint8_t> disk_through(VdfHandle *h, const std::vector<uint8_t> &file)
{
    // One lookup for each block is enough because a block lies in one piece in the file. The last
    // copy is cut at the end of the disk: with 13 MiB, block 6 starts at 12 MiB and gives 1 MiB.
    std::vector<uint8_t> disk(h->virtualDiskSize, 0);
    for (uint64_t v = 0; v < h->virtualDiskSize; v += h->blockSize) {
        uint64_t at = VirtualToFileOffset(h, v);
        if (at == 0) continue;
        uint64_t n = std::min<uint64_t>(h->blockSize, h->virtualDiskSize - v);
        memcpy(disk.data() + v, file.data() + at, n);
    }
    return disk;
}

const uint64_t REGIONS = 192 * 1024; // first region table
// True while the BAT takes 1 MiB, since the region follows the 2 MiB front and the BAT.
const uint64_t METADATA = 3 * MiB;   // metadata region of a small image

} // namespace

TEST(VdfHandle, a_dynamic_image_reads_back_as_its_disk)
{
    kptest::tempdir dir;
    // The extents touch blocks 0, 1, 2 and 6. The second one crosses the border between blocks 1
    // and 2, and block 6 is only half covered by the disk. Block 3 stays absent, which the lookup
    // below relies on.
    MemoryDisk disk(13 * MiB, {{0, 4096}, {4 * MiB - 512, 1024}, {12 * MiB, 512}}, 3);
    const std::string path = dir.file("image.vhdx");
    dynamic_image(disk.stream(), path);
    handle_ptr h = open_image(path);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->vdfType, 1);
    EXPECT_EQ(h->diskType, 1);
    EXPECT_FALSE(h->hasParent);
    EXPECT_EQ(h->virtualDiskSize, 13 * MiB);
    EXPECT_EQ(h->blockSize, VHDX_BLOCK_SIZE);
    EXPECT_EQ(h->logicalSectorSize, 512u);
    EXPECT_EQ(h->physicalSectorSize, 512u);
    EXPECT_EQ(h->chunkRatio, 2048u);
    // A 2 MiB block has 4096 sectors of 512 bytes, and one bit for each makes 512 bytes.
    EXPECT_EQ(h->bitmapBytesPerBlock, 512u);
    EXPECT_EQ(h->batSize, MiB);
    std::vector<uint8_t> file = read_all(path);
    EXPECT_EQ(h->fileLength, file.size());
    EXPECT_EQ(disk_through(h.get(), file), disk.bytes);
    // Starts with a value no lookup here returns, so the checks show that the state is really
    // written, also for an index past the BAT.
    uint32_t state = 9;
    EXPECT_EQ(GetPayloadEntry(h.get(), 0, &state), 5 * MiB);
    EXPECT_EQ(state, 6u);
    EXPECT_EQ(GetPayloadEntry(h.get(), 3, &state), 0u) << "a block with no data";
    EXPECT_EQ(GetPayloadEntry(h.get(), 1u << 30, &state), 0u) << "past the BAT";
    EXPECT_EQ(state, 0u);
    EXPECT_EQ(SectorBitmapByteOffset(h.get(), 0), 0u) << "a dynamic image has no sector bitmap";
}

// Incrementals over a full image: each case changes ranges of the disk, the
// differencing image of the changes is read back together with its parent,
// and the pair must give the changed disk, its bitmaps exactly the changed
// sectors.
struct change_case {
    const char *name;
    uint64_t size;                   // of the disk
    std::vector<DiskExtent> changed; // sorted, not touching
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in failures instead
// of the raw bytes of the struct.
void PrintTo(const change_case &c, std::ostream *os)
{
    *os << c.name;
}

class VdfHandleChain : public ::testing::TestWithParam<change_case>
{
};

TEST_P(VdfHandleChain, a_differencing_image_over_its_parent_reads_back_as_the_changed_disk)
{
    const change_case &c = GetParam();
    kptest::tempdir dir;
    // The whole disk is one extent, so the parent holds every block. The sector loop at the end
    // needs this, as it allows no sector to be absent from both images.
    MemoryDisk base(c.size, {{0, c.size}}, 1);
    const std::string full = dir.file("full.vhdx"), incr = dir.file("incr.vhdx");
    dynamic_image(base.stream(), full);

    // Built with the same arguments as the base, so that both start from the same bytes. The XOR
    // with a nonzero value then alters each byte in the changed ranges, so a sector taken from the
    // wrong image cannot go unnoticed.
    MemoryDisk changed(c.size, {{0, c.size}}, 1);
    for (const DiskExtent &e : c.changed)
        for (uint64_t i = e.offset; i < e.offset + e.length; i++)
            changed.bytes[i] ^= 0xa5;
    // The disk's own stream would report its whole length as data. This one reads the same bytes,
    // and the wrapper around it names just the changed ranges. It reads from the vector, which
    // must therefore not be resized from here on.
    MemoryStream memory(true, false, true, int64_t(c.size), changed.bytes.data(), 0);
    SparseWrapperStream source(&memory, 0, c.changed);
    Guid g;
    CreateGuid(&g);
    std::map<std::wstring, std::wstring> locator = {
        {L"parent_linkage", L"{01234567-89ab-cdef-0123-456789abcdef}"}, {L"relative_path", wide(full)}};
    VHDxDiffDiskBuilder builder(&source, VHDX_BLOCK_SIZE, c.size, 2048, locator, g);
    std::unique_ptr<BuiltStream> image(builder.Build());
    write_image(*image, incr);

    handle_ptr child = open_image(incr), parent = open_image(full);
    ASSERT_NE(child, nullptr);
    ASSERT_NE(parent, nullptr);
    EXPECT_EQ(child->diskType, 2);
    EXPECT_TRUE(child->hasParent);
    EXPECT_TRUE(child->parentFound);
    EXPECT_EQ(child->parentPath, wide(full));
    EXPECT_EQ(child->virtualDiskSize, c.size);
    std::vector<uint8_t> childFile = read_all(incr), parentFile = read_all(full);

    // Blocks holding a change are partially present, the others absent.
    for (uint64_t b = 0; b * VHDX_BLOCK_SIZE < c.size; b++) {
        // Half-open ranges overlap when each starts before the other ends. The change of 3072
        // bytes at 4 MiB - 1024 ends at 4 MiB + 2048 and so touches blocks 1 and 2.
        bool touched = false;
        for (const DiskExtent &e : c.changed)
            touched |= e.offset < (b + 1) * VHDX_BLOCK_SIZE && e.offset + e.length > b * VHDX_BLOCK_SIZE;
        uint32_t state = 0;
        EXPECT_EQ(GetPayloadEntry(child.get(), b, &state) != 0, touched) << b;
        EXPECT_EQ(state, touched ? 7u : 0u) << b;
    }
    // The bitmap marks exactly the changed sectors.
    uint64_t bitmapAt = SectorBitmapByteOffset(child.get(), 0);
    ASSERT_NE(bitmapAt, 0u);
    // Guards the pointer passed to BitmapToExtents, which reads a full MiB. One bitmap is enough,
    // because the disks of all cases are far smaller than the 4 GiB of a chunk.
    ASSERT_LE(bitmapAt + MiB, childFile.size());
    std::vector<DiskExtent> marked, sectors;
    BitmapToExtents(childFile.data() + bitmapAt, uint32_t(MiB), 512, marked);
    for (const DiskExtent &e : c.changed) {
        // Rounds outwards to whole sectors, since a bit cannot mark part of one: 100 bytes at 1000
        // become the range from 512 to 1536, two sectors.
        uint64_t first = e.offset / 512 * 512, end = (e.offset + e.length + 511) / 512 * 512;
        // Ranges that do not touch can meet after rounding, while the bitmap shows them as one
        // run. For example {0, 100} and {600, 100} become {0, 512} and {512, 512}, joined here to
        // {0, 1024}.
        if (!sectors.empty() && sectors.back().offset + sectors.back().length >= first)
            sectors.back().length = end - sectors.back().offset;
        else
            sectors.emplace_back(first, end - first);
    }
    EXPECT_EQ(marked, sectors);
    // Each sector from the child where its bit is set, else from the parent.
    std::vector<uint8_t> disk(c.size, 0);
    for (uint64_t v = 0; v < c.size; v += 512) {
        // The lookup gives the file offset of the byte that holds the sector's bit. Sector 2049,
        // at 1 MiB + 512, is bit 1 of byte 256 in the bitmap.
        uint64_t bit = SectorBitmapByteOffset(child.get(), v);
        bool mine = bit != 0 && (childFile[bit] & (1u << ((v / 512) % 8)));
        // The child stores the whole block around a change, so a present block alone does not
        // decide the source. The bit does, which makes a missing or wrong bit show up in the final
        // comparison or in the lookup.
        uint64_t at = mine ? VirtualToFileOffset(child.get(), v) : VirtualToFileOffset(parent.get(), v);
        ASSERT_NE(at, 0u) << v;
        memcpy(disk.data() + v, (mine ? childFile : parentFile).data() + at,
               std::min<uint64_t>(512, c.size - v));
    }
    EXPECT_TRUE(disk == changed.bytes);
}

// The last function turns the case names into test names, so they must be unique and consist of
// letters, digits and underscores. The ranges of a case must stay sorted, because the merging of
// rounded ranges looks back at the last one only.
INSTANTIATE_TEST_SUITE_P(
    Changes, VdfHandleChain,
    ::testing::Values(
        change_case{"one_sector_inside_a_block", 8 * MiB, {{MiB + 512, 512}}},
        change_case{"several_ranges_in_one_block", 8 * MiB, {{0, 4096}, {8192, 512}, {MiB, 1536}}},
        change_case{"across_a_block_boundary", 8 * MiB, {{4 * MiB - 1024, 3072}}},
        change_case{"in_the_last_partial_block", 11 * MiB + 4096, {{11 * MiB, 4096}}},
        change_case{"parts_of_sectors", 8 * MiB, {{1000, 100}, {2 * MiB - 1, 2}}},
        change_case{"whole_blocks_and_pieces",
                    11 * MiB + 4096,
                    {{MiB + 512, 512}, {2 * MiB, 2 * MiB}, {6 * MiB - 512, 1024}, {11 * MiB, 4096}}}),
    [](const ::testing::TestParamInfo<change_case> &info) { return std::string(info.param.name); });

TEST(VdfHandle, runs_of_set_bits_become_extents)
{
    // Bits count from the lowest. 0x0F marks sectors 0 to 3, one run of 2048 bytes; 0x81 marks
    // sectors 8 and 15, which start at 4096 and 7680.
    const uint8_t bits[] = {0x0F, 0x81};
    std::vector<DiskExtent> out;
    BitmapToExtents(bits, 2, 512, out);
    std::vector<DiskExtent> want = {{0, 2048}, {4096, 512}, {7680, 512}};
    EXPECT_EQ(out, want);
}

TEST(VdfHandle, opening_never_makes_a_file_and_a_write_open_needs_one)
{
    kptest::tempdir dir;
    const std::string missing = dir.file("missing.vhdx");
    EXPECT_EQ(OpenVdfFile(wide(missing).c_str(), false, nullptr), nullptr);
    EXPECT_EQ(OpenVdfFile(wide(missing).c_str(), true, new KpStream), nullptr);
    // A failed stat shows that neither open above created the file, not even the one that asked
    // for write access.
    struct stat st;
    EXPECT_NE(stat(missing.c_str(), &st), 0);

    MemoryDisk disk(4 * MiB, {{0, 512}});
    const std::string path = dir.file("image.vhdx");
    dynamic_image(disk.stream(), path);
    handle_ptr h(OpenVdfFile(wide(path).c_str(), false, new KpStream));
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->path, wide(path));
}

TEST(VdfHandle, a_table_without_a_bat_entry_opens_with_an_empty_bat)
{
    kptest::tempdir dir;
    MemoryDisk disk(4 * MiB, {{0, 512}});
    const std::string path = dir.file("image.vhdx");
    dynamic_image(disk.stream(), path);
    std::vector<uint8_t> b = read_all(path);
    // Move the metadata entry to the first place and count one entry.
    memcpy(b.data() + REGIONS + 16, b.data() + REGIONS + 48, 32);
    // The entries are 32 bytes each from byte 16 on, and the count is at byte 8. With a count of
    // one, the reader meets the metadata entry alone and finds none for the BAT.
    VhdxPut32(b.data(), REGIONS + 8, 1);
    write_all(path, b);
    handle_ptr h = open_image(path);
    ASSERT_NE(h, nullptr);
    // A missing BAT entry is accepted and makes lookups answer 0, whereas an entry with length
    // zero is refused in the damage cases.
    EXPECT_EQ(h->batSize, 0u);
    EXPECT_TRUE(h->bat.empty());
    EXPECT_EQ(VirtualToFileOffset(h.get(), 0), 0u);
    EXPECT_EQ(SectorBitmapByteOffset(h.get(), 0), 0u);
}

// Damaged images: each case changes a good one; refused ones give no
// handle, the others a handle whose lookups answer "not present".
struct damage {
    const char *name;
    // Gets the whole file by reference, so it may shorten the vector as well as alter bytes.
    std::function<void(std::vector<uint8_t> &)> change;
    bool opens;
};

void PrintTo(const damage &d, std::ostream *os)
{
    *os << d.name;
}

class VdfHandleDamage : public ::testing::TestWithParam<damage>
{
};

TEST_P(VdfHandleDamage, a_damaged_image_is_refused_or_reads_nothing_outside_the_file)
{
    kptest::tempdir dir;
    // The two blocks lie at 5 and 7 MiB and the file ends at 9 MiB. The damage cases count on this
    // layout for their offsets.
    MemoryDisk disk(4 * MiB, {{0, 512}, {2 * MiB, 512}});
    const std::string path = dir.file("image.vhdx");
    dynamic_image(disk.stream(), path);
    std::vector<uint8_t> b = read_all(path);
    GetParam().change(b);
    write_all(path, b);
    handle_ptr h = open_image(path);
    if (!GetParam().opens) {
        EXPECT_EQ(h, nullptr);
        return;
    }
    ASSERT_NE(h, nullptr);
    // Runs to 8 MiB on a disk of 4 MiB, so half of the lookups ask beyond the virtual size. These
    // too must give 0 or an offset inside the file, never one in its first MiB.
    for (uint64_t v = 0; v < 8 * MiB; v += 512 * 1024) {
        uint64_t at = VirtualToFileOffset(h.get(), v);
        EXPECT_TRUE(at == 0 || (at >= MiB && at < b.size())) << v;
    }
    // Holds for all cases that open: the plain dynamic image names no parent, and a locator whose
    // key cannot be read counts as no parent found.
    EXPECT_FALSE(h->parentFound);
}

namespace
{

// Offset of metadata table entry i and of the items of the small test image.
size_t entry(size_t i)
{
    return METADATA + 32 + 32 * i;
}
// From here the block size is at byte 0, the virtual size at 8, the logical sector size at 32, and
// the added parent locator at 40.
const size_t ITEMS = METADATA + 64 * 1024;

// Only the key's length and offset vary. The values that fit are 26, for 13 UTF-16 characters, and
// 32, behind the 20-byte header and one 12-byte entry. The value "p" follows at 58, which makes
// the item 60 bytes long.
void set_parent_locator(std::vector<uint8_t> &b, uint16_t keyLength, uint32_t keyOffset)
{
    // A sixth item: a locator with one entry whose key is "relative_path" when it fits.
    VhdxPut16(b.data(), METADATA + 10, 6);
    Guid g = VhdxGuidFromWString(VHDX_PARENT_LOCATOR_GUID);
    memcpy(b.data() + entry(5), &g, 16);
    VhdxPut32(b.data(), entry(5) + 16, 64 * 1024 + 40);
    VhdxPut32(b.data(), entry(5) + 20, 20 + 12 + 26 + 2);
    VhdxPut16(b.data(), ITEMS + 40 + 18, 1);
    VhdxPut32(b.data(), ITEMS + 40 + 20, keyOffset);
    VhdxPut32(b.data(), ITEMS + 40 + 24, 58);
    VhdxPut16(b.data(), ITEMS + 40 + 28, keyLength);
    VhdxPut16(b.data(), ITEMS + 40 + 30, 2);
    // Written at byte 32 whatever keyOffset says, so a bad offset points away from the real key.
    VhdxPutUtf16(b.data(), ITEMS + 40 + 32, L"relative_path");
    VhdxPut16(b.data(), ITEMS + 40 + 58, 'p');
}

} // namespace

// In the region table the BAT entry has its offset at byte 32 and its length at 40, the metadata
// entry at 64 and 72. A new case should break one field and leave the rest valid, or another check
// may refuse the image first.
INSTANTIATE_TEST_SUITE_P(
    Cases, VdfHandleDamage,
    ::testing::Values(
        damage{"not_a_vhdx", [](std::vector<uint8_t> &b) { b[3] = 'q'; }, false},
        damage{"cut_before_the_region_table", [](std::vector<uint8_t> &b) { b.resize(REGIONS + 100); }, false},
        damage{"region_entry_count_over_the_table", [](std::vector<uint8_t> &b) { VhdxPut32(b.data(), REGIONS + 8, 0x7fffffff); }, false},
        damage{"metadata_region_past_the_file", [](std::vector<uint8_t> &b) { VhdxPut64(b.data(), REGIONS + 64, uint64_t(1) << 40); }, false},
        damage{"metadata_region_shorter_than_its_table", [](std::vector<uint8_t> &b) { VhdxPut32(b.data(), REGIONS + 72, 4096); }, false},
        damage{"metadata_entry_count_over_the_table", [](std::vector<uint8_t> &b) { VhdxPut16(b.data(), METADATA + 10, 0xffff); }, false},
        damage{"item_offset_past_the_region", [](std::vector<uint8_t> &b) { VhdxPut32(b.data(), entry(1) + 16, 0xfffffff0); }, false},
        damage{"item_length_over_the_limit", [](std::vector<uint8_t> &b) { VhdxPut32(b.data(), entry(0) + 20, 0xffffffff); }, false},
        damage{"item_too_short", [](std::vector<uint8_t> &b) { VhdxPut32(b.data(), entry(1) + 20, 4); }, false},
        damage{"block_size_zero", [](std::vector<uint8_t> &b) { VhdxPut32(b.data(), ITEMS, 0); }, false},
        damage{"block_size_not_a_power_of_two", [](std::vector<uint8_t> &b) { VhdxPut32(b.data(), ITEMS, 3 * MiB); }, false},
        damage{"block_size_above_256_mib", [](std::vector<uint8_t> &b) { VhdxPut32(b.data(), ITEMS, 512 * MiB); }, false},
        damage{"block_size_above_the_chunk_limit", [](std::vector<uint8_t> &b) { VhdxPut32(b.data(), ITEMS, 0x80000000u); }, false},
        damage{"block_size_below_1_mib", [](std::vector<uint8_t> &b) { VhdxPut32(b.data(), ITEMS, 4096); }, false},
        damage{"logical_sector_1024", [](std::vector<uint8_t> &b) { VhdxPut32(b.data(), ITEMS + 32, 1024); }, false},
        damage{"virtual_size_zero", [](std::vector<uint8_t> &b) { VhdxPut64(b.data(), ITEMS + 8, 0); }, false},
        damage{"virtual_size_over_64_tib", [](std::vector<uint8_t> &b) { VhdxPut64(b.data(), ITEMS + 8, (uint64_t(64) << 40) + 1); }, false},
        damage{"no_virtual_size_item", [](std::vector<uint8_t> &b) { memset(b.data() + entry(1), 0, 16); }, false},
        damage{"bat_length_zero", [](std::vector<uint8_t> &b) { VhdxPut32(b.data(), REGIONS + 40, 0); }, false},
        damage{"bat_past_the_file", [](std::vector<uint8_t> &b) { VhdxPut64(b.data(), REGIONS + 32, b.size() - 8); }, false},
        damage{"bat_longer_than_the_file", [](std::vector<uint8_t> &b) { VhdxPut32(b.data(), REGIONS + 40, 0xfffffff8u); }, false},
        // A present block outside the file is damage, never an absent block read as zeros.
        damage{"bat_entry_past_the_file", [](std::vector<uint8_t> &b) { VhdxPut64(b.data(), 2 * MiB, (uint64_t(1) << 40) | 6); },
               false},
        damage{"bat_entry_below_1_mib", [](std::vector<uint8_t> &b) { VhdxPut64(b.data(), 2 * MiB + 8, (uint64_t(0) << 20) | 6); },
               false},
        damage{"cut_before_its_last_block",
               [](std::vector<uint8_t> &b) {
                   uint64_t last = 0;
                   for (size_t i = 0; i < 16; i++) {
                       uint64_t e = VhdxGet64(b.data(), 2 * MiB + 8 * i);
                       // Bit 2 is set in both states that mean a block with data, 6 and 7.
                       // Clearing the low 20 bits leaves the offset, so 0x700006 gives 7 MiB.
                       if ((e & 4) != 0) last = std::max(last, e & ~uint64_t(0xFFFFF));
                   }
                   // Cuts at the start of the highest block, so the first block stays whole and
                   // only the last is gone. The check keeps the file from being emptied if no
                   // entry is present.
                   if (last > 0) b.resize(last);
               },
               false},
        damage{"bat_entry_not_present", [](std::vector<uint8_t> &b) { b[2 * MiB] = 2; }, true},
        damage{"parent_key_longer_than_its_buffer", [](std::vector<uint8_t> &b) { set_parent_locator(b, 0xfffe, 32); }, true},
        damage{"parent_key_past_its_item", [](std::vector<uint8_t> &b) { set_parent_locator(b, 26, 0x7ffffff0); }, true},
        damage{"parent_entries_past_their_item",
               [](std::vector<uint8_t> &b) {
                   // Must come first, because it sets the entry count to 1 and would undo the next
                   // line. 65535 entries of 12 bytes cannot fit in an item of 60 bytes.
                   set_parent_locator(b, 26, 32);
                   VhdxPut16(b.data(), ITEMS + 40 + 18, 0xffff);
               },
               false}),
    [](const ::testing::TestParamInfo<damage> &info) { return std::string(info.param.name); });

TEST(VdfHandle, a_parent_locator_that_fits_gives_the_parent_path)
{
    // The fixture the damage cases start from, undamaged: the path is found.
    kptest::tempdir dir;
    MemoryDisk disk(4 * MiB, {{0, 512}});
    const std::string path = dir.file("image.vhdx");
    dynamic_image(disk.stream(), path);
    std::vector<uint8_t> b = read_all(path);
    // Shows that the locator is well formed with these values, so the damage cases that find no
    // parent do so because of the one value they change.
    set_parent_locator(b, 26, 32);
    write_all(path, b);
    handle_ptr h = open_image(path);
    ASSERT_NE(h, nullptr);
    EXPECT_TRUE(h->parentFound);
    EXPECT_EQ(h->parentPath, L"p");
}

TEST(VdfHandle, any_stream_opens_and_a_refused_one_stays_the_callers)
{
    MemoryDisk disk(4 * MiB, {{0, 512}});
    Guid g{};
    VHDxDynamicDiskBuilder builder(disk.stream(), VHDX_BLOCK_SIZE, 4 * MiB, 2048, g, nullptr);
    std::unique_ptr<BuiltStream> image(builder.Build());
    std::vector<uint8_t> file = image_bytes(*image);

    // Allocated with new because a successful open hands it to the handle, which deletes it on
    // close. It reads from file, which is declared before the handle and so outlives it.
    auto *good = new MemoryStream(true, false, true, int64_t(file.size()), file.data(), 0);
    handle_ptr h(OpenVdf(good, L"memory.vhdx"));
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->stream, good) << "the handle owns the stream now";
    EXPECT_EQ(h->path, L"memory.vhdx");
    EXPECT_EQ(h->fileLength, file.size());
    // The place inside the block is kept: byte 100 of block 0, which starts at 5 MiB.
    EXPECT_EQ(VirtualToFileOffset(h.get(), 100), 5 * MiB + 100);

    std::vector<uint8_t> damaged = file;
    VhdxPut32(damaged.data(), 3 * MiB + 64 * 1024, 0); // block size 0
    // On the stack, unlike the one above: a refused open must leave the stream to its caller, and
    // deleting it would be an error here.
    MemoryStream refused(true, false, true, int64_t(damaged.size()), damaged.data(), 0);
    EXPECT_EQ(OpenVdf(&refused, nullptr), nullptr);
    // The position is set anew because the failed open may have left it anywhere.
    refused.SetPosition(0);
    uint8_t first[4];
    EXPECT_EQ(refused.Read(first, 0, 4), 4) << "the caller's stream is still whole";
    EXPECT_EQ(GetVdfType(nullptr), 0);
}
