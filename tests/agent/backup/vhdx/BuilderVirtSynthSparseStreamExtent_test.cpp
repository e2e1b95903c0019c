// The virtual synthetic volume extent: unchanged blocks the previous image
// holds become hints to copy runs of its file, changed data and blocks it
// lacks (or whose entry marks no data) come from the snapshot, and the
// check after the copy says whether every changed range was read. The round
// trip: a previous image written by the dynamic builder, a changed volume,
// the pump's reading loop, and the volume put together from the hinted runs
// and the bytes read equals the changed volume.
#include "agent/backup/bbcapture/SparseWrapperStream.h"
#include "agent/backup/vhdx/BuilderVirtSynthSparseStreamExtent.h"
#include "agent/backup/vhdx/MemoryStream.h"
#include "agent/backup/vhdx/VHDxDynamicDiskBuilder.h"
#include "tests/agent/backup/vhdx/vhdxfixture.h"

#include <gtest/gtest.h>
#include <memory>
#include <string.h>

using namespace vhdxtest;

namespace
{

// A previous image's BAT alone, at offset 0 of a memory stream.
class PreviousTable
{
  public:
    explicit PreviousTable(const std::vector<std::pair<uint64_t, uint64_t>> &entries)
        : bytes(MiB, 0), stream(true, false, true, int64_t(MiB), bytes.data(), 0)
    {
        for (const auto &e : entries)
            VhdxPut64(bytes.data(), 8 * e.first, e.second);
    }
    Stream *get() { return &stream; }

  private:
    std::vector<uint8_t> bytes;
    MemoryStream stream;
};

uint64_t present(uint64_t mib)
{
    return (mib << 20) | 6;
}

// One read at volume position d as the pump makes it, the hint cleared first.
int32_t read_at(BuilderVirtSynthSparseStreamExtent &x, int64_t d, std::vector<uint8_t> &buffer, int32_t count)
{
    synthesisHint = SynthesisHint{};
    return x.Read(x.diskOffset + d, buffer.data(), 0, count);
}

} // namespace

TEST(BuilderVirtSynthSparseStreamExtent, unchanged_blocks_in_the_previous_image_become_one_hint_per_file_run)
{
    MemoryDisk volume(16 * MiB, {{0, 8 * MiB}}, 1);
    PreviousTable table({{0, present(10)}, {1, present(12)}, {2, present(14)}, {3, present(20)}});
    std::vector<DiskExtent> changed;
    BuilderVirtSynthSparseStreamExtent x(int64_t(2 * MiB), volume.stream(), 7, table.get(), 0, 0,
                                         int64_t(MiB), &changed);
    std::vector<uint8_t> buffer(2 * MiB, 0xee);
    EXPECT_EQ(read_at(x, 0, buffer, int32_t(2 * MiB)), int32_t(2 * MiB));
    EXPECT_EQ(synthesisHint.active, 1);
    EXPECT_EQ(synthesisHint.sourceHandle, 7);
    EXPECT_EQ(synthesisHint.sourceOffset, int64_t(10 * MiB));
    EXPECT_EQ(synthesisHint.length, int64_t(6 * MiB)) << "blocks at 10, 12 and 14 MiB lie back to back";
    EXPECT_EQ(buffer[0], 0xee) << "the buffer is not written";
    EXPECT_EQ(read_at(x, int64_t(6 * MiB), buffer, int32_t(2 * MiB)), int32_t(2 * MiB));
    EXPECT_EQ(synthesisHint.sourceOffset, int64_t(20 * MiB));
    EXPECT_EQ(synthesisHint.length, int64_t(2 * MiB));
    EXPECT_TRUE(x.VerifyCopiedExtents()) << "no changed range, none read";
}

TEST(BuilderVirtSynthSparseStreamExtent,
     changed_data_and_blocks_the_previous_image_does_not_hold_come_from_the_snapshot)
{
    MemoryDisk volume(16 * MiB, {{0, 8 * MiB}}, 2);
    // Block 1 has an entry whose state marks no data, block 2 one below 1 MiB, block 3 none.
    PreviousTable table({{0, present(10)}, {1, (uint64_t(12) << 20) | 2}, {2, present(0)}});
    std::vector<DiskExtent> changed = {{512, 512}};
    BuilderVirtSynthSparseStreamExtent x(0, volume.stream(), 7, table.get(), 0, 0, int64_t(MiB), &changed);
    std::vector<uint8_t> buffer(2 * MiB, 0);
    for (int64_t d = 0; d < int64_t(8 * MiB); d += int64_t(2 * MiB)) {
        ASSERT_EQ(read_at(x, d, buffer, int32_t(2 * MiB)), int32_t(2 * MiB)) << d;
        EXPECT_EQ(synthesisHint.active, 0) << d;
        EXPECT_EQ(memcmp(buffer.data(), volume.bytes.data() + d, 2 * MiB), 0) << d;
    }
    EXPECT_TRUE(x.VerifyCopiedExtents());
}

TEST(BuilderVirtSynthSparseStreamExtent,
     the_block_of_a_volume_position_counts_the_volume_offset_in_the_previous_image)
{
    MemoryDisk volume(4 * MiB, {{0, 4 * MiB}}, 3);
    // With the volume at 2 MiB of the previous disk, volume position 0 is block 1.
    PreviousTable table({{1, present(30)}, {2, present(40)}});
    std::vector<DiskExtent> changed;
    BuilderVirtSynthSparseStreamExtent x(0, volume.stream(), 7, table.get(), 0, int64_t(2 * MiB),
                                         int64_t(MiB), &changed);
    std::vector<uint8_t> buffer(2 * MiB, 0);
    read_at(x, 0, buffer, int32_t(2 * MiB));
    EXPECT_EQ(synthesisHint.sourceOffset, int64_t(30 * MiB));
    EXPECT_EQ(synthesisHint.length, int64_t(2 * MiB));
    read_at(x, int64_t(2 * MiB), buffer, int32_t(2 * MiB));
    EXPECT_EQ(synthesisHint.sourceOffset, int64_t(40 * MiB));

    // Block 2048 sits behind the first sector bitmap entry.
    MemoryDisk far(2 * MiB, {{0, 2 * MiB}}, 3);
    PreviousTable farTable({{2048, present(50)}, {2049, present(60)}});
    BuilderVirtSynthSparseStreamExtent y(0, far.stream(), 7, farTable.get(), 0, int64_t(2048 * 2 * MiB),
                                         int64_t(MiB), &changed);
    read_at(y, 0, buffer, int32_t(2 * MiB));
    EXPECT_EQ(synthesisHint.sourceOffset, int64_t(60 * MiB));
}

TEST(BuilderVirtSynthSparseStreamExtent, the_check_passes_only_when_every_changed_range_was_read_whole)
{
    MemoryDisk volume(4 * MiB, {{0, 4 * MiB}}, 4);
    PreviousTable table({});
    const struct {
        const char *name;
        std::vector<DiskExtent> changed;
        std::vector<DiskExtent> reads; // volume position, count
        bool passes;
    } cases[] = {
        {"pieces that join up", {{0, 4096}, {8192, 4096}}, {{0, 2048}, {2048, 2048}, {8192, 4096}}, true},
        {"a piece never read", {{0, 4096}, {8192, 4096}}, {{0, 2048}, {8192, 4096}}, false},
        {"a range never read", {{0, 4096}, {8192, 4096}}, {{0, 4096}}, false},
        {"nothing changed, nothing read", {}, {}, true},
    };
    for (const auto &c : cases) {
        BuilderVirtSynthSparseStreamExtent x(0, volume.stream(), 7, table.get(), 0, 0, int64_t(MiB),
                                             &c.changed);
        x.SetSeekEveryRead();
        std::vector<uint8_t> buffer(8192, 0);
        for (const DiskExtent &r : c.reads) {
            ASSERT_EQ(read_at(x, int64_t(r.offset), buffer, int32_t(r.length)), int32_t(r.length)) << c.name;
            EXPECT_EQ(memcmp(buffer.data(), volume.bytes.data() + r.offset, r.length), 0) << c.name;
        }
        EXPECT_EQ(x.VerifyCopiedExtents(), c.passes) << c.name;
    }
}

TEST(BuilderVirtSynthSparseStreamExtent, a_pumped_synthetic_full_is_the_changed_volume)
{
    const uint64_t size = 16 * MiB;
    // The previous backup holds blocks 0-2 and 5; blocks 3, 4 and 6 hold data only now.
    MemoryDisk before(size, {{0, 6 * MiB}, {10 * MiB, MiB}}, 5);
    Guid g{};
    VHDxDynamicDiskBuilder builder(before.stream(), VHDX_BLOCK_SIZE, size, 2048, g, nullptr);
    std::unique_ptr<BuiltStream> previous(builder.Build());
    std::vector<uint8_t> previousFile = image_bytes(*previous);
    MemoryStream previousStream(true, false, true, int64_t(previousFile.size()), previousFile.data(), 0);

    std::vector<DiskExtent> changed = {{2 * MiB + 512, 1024}, {4 * MiB - 512, 4096}, {12 * MiB, 8192}};
    std::vector<DiskExtent> used = {{0, 10 * MiB}, {10 * MiB, MiB}, {12 * MiB, 8192}};
    MemoryDisk after(size, used, 5);
    for (const DiskExtent &c : changed)
        for (uint64_t i = c.offset; i < c.offset + c.length; i++)
            after.bytes[i] ^= 0x5a;
    MemoryStream afterMemory(true, false, true, int64_t(size), after.bytes.data(), 0);
    SparseWrapperStream afterVolume(&afterMemory, 0, used);

    BuilderVirtSynthSparseStreamExtent x(0, &afterVolume, 9, &previousStream, int64_t(2 * MiB), 0,
                                         int64_t(MiB), &changed);
    // The pump's loop: the allocated ranges in order, a hinted run copied from
    // the previous file and its remaining bytes skipped.
    std::vector<uint8_t> made(size, 0);
    std::vector<uint8_t> buffer(2 * MiB);
    for (const DiskExtent &e : x.GetAllocatedRanges()) {
        uint64_t at = e.offset;
        while (at < e.offset + e.length) {
            int32_t want = int32_t(std::min<uint64_t>(2 * MiB, e.offset + e.length - at));
            int32_t n = read_at(x, int64_t(at), buffer, want);
            ASSERT_GT(n, 0);
            if (synthesisHint.active) {
                ASSERT_EQ(synthesisHint.sourceHandle, 9);
                uint64_t run = uint64_t(synthesisHint.length);
                ASSERT_LE(uint64_t(synthesisHint.sourceOffset) + run, previousFile.size());
                memcpy(made.data() + at, previousFile.data() + synthesisHint.sourceOffset, run);
                at += run;
            } else {
                memcpy(made.data() + at, buffer.data(), size_t(n));
                at += uint64_t(n);
            }
        }
    }
    EXPECT_TRUE(made == after.bytes);
    EXPECT_TRUE(x.VerifyCopiedExtents());
}
