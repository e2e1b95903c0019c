// The table-only merged image: the BAT places the merge stream's present
// blocks one after another behind the metadata, the image ends where the
// data region begins, and the attributes it reports keep their first values.
#include "agent/backup/vhdx/VhdxMergeStream.h"
#include "agent/backup/vhdx/VhdxMergeStreamBuilder.h"
#include "tests/agent/backup/vhdx/vhdxfixture.h"

#include <gtest/gtest.h>
#include <memory>
#include <string.h>

using namespace vhdxtest;

namespace
{

const uint64_t GiB = 1024 * MiB;

// A merge stream over one image of a 1 GiB disk that is fixed, or dynamic with the given blocks present.
struct one_image {
    // Must stay declared before merge, which is given pointers to this handle and its table:
    // members are destroyed in reverse order, so the stream goes first.
    VdfHandle handle;
    std::unique_ptr<VhdxMergeStream> merge;

    one_image(int32_t diskType, const std::vector<uint64_t> &blocks)
    {
        handle.diskType = diskType;
        handle.virtualDiskSize = GiB;
        handle.blockSize = VHDX_BLOCK_SIZE;
        handle.chunkRatio = 2048;
        handle.logicalSectorSize = 512;
        // 131072 zero entries of 8 bytes fill a 1 MiB table; a zero entry marks a block as absent.
        handle.bat.assign(MiB / 8, 0);
        // Adding b / 2048 skips the sector bitmap entry that follows every 2048 block entries;
        // with 512 blocks it adds 0. The entry holds the file offset in MiB from bit 20 up and
        // state 6, fully present, in the low bits: block 5 gives 18 MiB.
        for (uint64_t b : blocks)
            handle.bat[b + b / 2048] = ((8 + b * 2) << 20) | 6;
        MergeGeometry g{GiB, VHDX_BLOCK_SIZE, 2048, 512};
        // The source stream is null, so these tests can only use paths that work from the tables
        // and never read block data.
        merge.reset(new VhdxMergeStream({&handle.bat}, {nullptr}, {&handle}, g, 0, 0));
    }
};

struct layout {
    std::vector<uint8_t> image;
    BbbPropertyStore attributes;
};

// Table-only mode has to be set before Build, and the attributes are copied after it.
layout build(VhdxMergeStream *m, const Guid &g)
{
    VhdxMergeStreamBuilder builder(m, VHDX_BLOCK_SIZE, int64_t(GiB), 2048, 512, 512, g);
    builder.SetTableOnly(1);
    std::unique_ptr<BuiltStream> image(builder.Build());
    layout l;
    l.image = image_bytes(*image);
    builder.CopyAttributes(l.attributes);
    return l;
}

} // namespace

TEST(VhdxMergeStreamBuilder, every_block_present_places_them_in_order_behind_the_metadata)
{
    // Type 0 is the fixed disk: its table is all zeros here, yet all 512 blocks count as present.
    one_image chain(0, {});
    Guid g;
    CreateGuid(&g);
    layout l = build(chain.merge.get(), g);
    // The table lies at 2 MiB and the metadata at 3 MiB; the image stops at 5 MiB, exactly where
    // the entry of block 0 points.
    EXPECT_EQ(l.image.size(), 5 * MiB);
    EXPECT_EQ(memcmp(l.image.data() + 3 * MiB, "metadata", 8), 0);
    for (uint64_t b = 0; b < 512; b++)
        ASSERT_EQ(get64(l.image, 2 * MiB + 8 * b), ((5 + 2 * b) << 20) | 6) << b;
    // Index 512 is the first entry past the disk's last block.
    EXPECT_EQ(get64(l.image, 2 * MiB + 8 * 512), 0u);
    EXPECT_EQ(l.attributes.Get("BBB_VHDX_BAT_OFFSET"), "2097152");
    EXPECT_EQ(l.attributes.Get("BBB_VHDX_BAT_LENGTH"), "1048576");
    char text[GUID_TEXT_SIZE] = {};
    GuidToString(&g, text);
    EXPECT_EQ(l.attributes.Get("VHDX_GUID"), text);
    EXPECT_EQ(text[0], '{');
}

TEST(VhdxMergeStreamBuilder, only_present_blocks_get_entries)
{
    struct {
        std::vector<uint64_t> blocks;
        // Offsets follow the order of present blocks, not their numbers: block 5 lands at 7 MiB,
        // directly after block 0, not at 15 MiB.
        std::map<uint64_t, uint64_t> entries; // BAT index -> file offset in MiB
    } cases[] = {{{0, 5}, {{0, 5}, {5, 7}}}, {{}, {}}};
    for (const auto &c : cases) {
        one_image chain(1, c.blocks);
        Guid g;
        CreateGuid(&g);
        layout l = build(chain.merge.get(), g);
        EXPECT_EQ(l.image.size(), 5 * MiB);
        for (uint64_t i = 0; i < 512; i++) {
            auto e = c.entries.find(i);
            uint64_t want = e == c.entries.end() ? 0 : (e->second << 20) | 6;
            ASSERT_EQ(get64(l.image, 2 * MiB + 8 * i), want) << i;
        }
    }
}

TEST(VhdxMergeStreamBuilder, attributes_keep_their_first_values)
{
    one_image chain(1, {3});
    Guid g;
    CreateGuid(&g);
    VhdxMergeStreamBuilder builder(chain.merge.get(), VHDX_BLOCK_SIZE, int64_t(GiB), 2048, 512, 512, g);
    builder.SetTableOnly(1);
    std::unique_ptr<BuiltStream> first(builder.Build());
    BbbPropertyStore store;
    // A value already in the store must survive CopyAttributes, while the missing ones are filled
    // in.
    store.narrow["BBB_VHDX_BAT_OFFSET"] = "mine";
    builder.CopyAttributes(store);
    std::string guid = store.Get("VHDX_GUID");
    std::unique_ptr<BuiltStream> second(builder.Build());
    // An empty store shows what the builder itself holds after a second Build: the same GUID, and
    // still three attributes.
    BbbPropertyStore again;
    builder.CopyAttributes(again);
    EXPECT_EQ(store.Get("BBB_VHDX_BAT_OFFSET"), "mine");
    EXPECT_EQ(store.Get("BBB_VHDX_BAT_LENGTH"), "1048576");
    EXPECT_EQ(again.Get("VHDX_GUID"), guid);
    EXPECT_EQ(again.narrow.size(), 3u);
}

TEST(VhdxMergeStream, a_short_last_block_still_counts_as_a_whole_one)
{
    VdfHandle h;
    h.diskType = 1;
    h.virtualDiskSize = 5 * MiB;
    h.blockSize = VHDX_BLOCK_SIZE;
    h.chunkRatio = 2048;
    h.logicalSectorSize = 512;
    h.bat = {(8u << 20) | 6, (10u << 20) | 6, (12u << 20) | 6};
    MergeGeometry g{5 * MiB, VHDX_BLOCK_SIZE, 2048, 512};
    VhdxMergeStream m({&h.bat}, {nullptr}, {&h}, g, 0, 0);
    // 5 MiB needs three 2 MiB blocks, so the joined extent runs 1 MiB past the disk's end, while
    // GetLength keeps the exact size.
    std::vector<DiskExtent> want = {{0, 6 * MiB}};
    EXPECT_EQ(m.GetAllocatedExtents(), want);
    EXPECT_EQ(m.GetLength(), int64_t(5 * MiB));
}
