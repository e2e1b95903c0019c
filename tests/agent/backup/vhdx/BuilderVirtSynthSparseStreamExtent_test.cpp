// The virtual synthetic volume extent: unchanged blocks the previous image
// holds become hints to copy runs of its file, changed data and blocks it
// lacks (or whose entry marks no data) come from the snapshot, and the
// check after the copy says whether every changed range was read. A hint
// starts where its read lies and covers only blocks the volume uses, also
// where its extents leave gaps between or inside blocks. The round trip: a
// previous image written by the dynamic builder, a changed volume, the
// pump's reading loop, and the volume put together from the hinted runs and
// the bytes read equals the changed volume.
#include "agent/backup/bbcapture/SparseWrapperStream.h"
#include "agent/backup/vhdx/BuilderVirtSynthSparseStreamExtent.h"
#include "agent/backup/vhdx/MemoryStream.h"
#include "agent/backup/vhdx/VHDxDynamicDiskBuilder.h"
#include "tests/agent/backup/vhdx/vhdxfixture.h"

#include <algorithm>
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
    // Each pair is an entry's index and its 64-bit value, written at 8 times the index. The table
    // has room for 1 MiB / 8 = 131072 entries, and an index that is not listed stays zero, which
    // marks a block the image does not hold.
    explicit PreviousTable(const std::vector<std::pair<uint64_t, uint64_t>> &entries)
        : bytes(MiB, 0), stream(true, false, true, int64_t(MiB), bytes.data(), 0)
    {
        for (const auto &e : entries)
            VhdxPut64(bytes.data(), 8 * e.first, e.second);
    }
    // The stream belongs to this object, so the table has to outlive the extent that reads through
    // it.
    Stream *get() { return &stream; }

  private:
    // bytes must stay declared ahead of stream: members are built in declaration order, and the
    // stream's constructor takes bytes.data().
    std::vector<uint8_t> bytes;
    MemoryStream stream;
};

// An entry for a block whose data is present: the file offset in MiB from bit 20 up, state 6 in
// the low bits. present(10) is 10485760 + 6 = 10485766.
uint64_t present(uint64_t mib)
{
    return (mib << 20) | 6;
}

// One read at volume position d as the pump makes it, the hint cleared first.
int32_t read_at(BuilderVirtSynthSparseStreamExtent &x, int64_t d, std::vector<uint8_t> &buffer, int32_t count)
{
    // Read reports a hint through this global and not through its result. Without the reset, a
    // read served from the snapshot could still show the hint of the read before it.
    syntheticExtentInfo = SyntheticExtentInfo{};
    return x.Read(x.diskOffset + d, buffer.data(), 0, count);
}

} // namespace

TEST(BuilderVirtSynthSparseStreamExtent, unchanged_blocks_in_the_previous_image_become_one_hint_per_file_run)
{
    MemoryDisk volume(16 * MiB, {{0, 8 * MiB}}, 1);
    // Blocks are 2 MiB, so entries 10, 12 and 14 describe one unbroken stretch of the file, while
    // block 3 at 20 MiB starts a new one.
    PreviousTable table({{0, present(10)}, {1, present(12)}, {2, present(14)}, {3, present(20)}});
    std::vector<DiskExtent> changed;
    BuilderVirtSynthSparseStreamExtent x(int64_t(2 * MiB), volume.stream(), 7, table.get(), 0, 0,
                                         int64_t(MiB), &changed);
    std::vector<uint8_t> buffer(2 * MiB, 0xee);
    // The result is the count asked for even though the hint covers 6 MiB. Whoever follows a hint
    // moves on by the hint's length, which is why the next read here is at 6 MiB.
    EXPECT_EQ(read_at(x, 0, buffer, int32_t(2 * MiB)), int32_t(2 * MiB));
    EXPECT_EQ(syntheticExtentInfo.active, 1);
    EXPECT_EQ(syntheticExtentInfo.sourceHandle, 7);
    EXPECT_EQ(syntheticExtentInfo.sourceOffset, int64_t(10 * MiB));
    EXPECT_EQ(syntheticExtentInfo.length, int64_t(6 * MiB)) << "blocks at 10, 12 and 14 MiB lie back to back";
    EXPECT_EQ(buffer[0], 0xee) << "the buffer is not written";
    EXPECT_EQ(read_at(x, int64_t(6 * MiB), buffer, int32_t(2 * MiB)), int32_t(2 * MiB));
    EXPECT_EQ(syntheticExtentInfo.sourceOffset, int64_t(20 * MiB));
    EXPECT_EQ(syntheticExtentInfo.length, int64_t(2 * MiB));
    EXPECT_TRUE(x.VerifyCopiedExtents()) << "no changed range, none read";
}

TEST(BuilderVirtSynthSparseStreamExtent,
     changed_data_and_blocks_the_previous_image_does_not_hold_come_from_the_snapshot)
{
    MemoryDisk volume(16 * MiB, {{0, 8 * MiB}}, 2);
    // Block 1 has an entry whose state marks no data, block 2 one below 1 MiB, block 3 none.
    PreviousTable table({{0, present(10)}, {1, (uint64_t(12) << 20) | 2}, {2, present(0)}});
    // The previous image holds block 0, but bytes 512 to 1023 of it changed, so the 2 MiB read
    // that contains them must bring the snapshot's data. The other three blocks are unchanged and
    // fail on their table entries instead.
    std::vector<DiskExtent> changed = {{512, 512}};
    BuilderVirtSynthSparseStreamExtent x(0, volume.stream(), 7, table.get(), 0, 0, int64_t(MiB), &changed);
    std::vector<uint8_t> buffer(2 * MiB, 0);
    for (int64_t d = 0; d < int64_t(8 * MiB); d += int64_t(2 * MiB)) {
        ASSERT_EQ(read_at(x, d, buffer, int32_t(2 * MiB)), int32_t(2 * MiB)) << d;
        EXPECT_EQ(syntheticExtentInfo.active, 0) << d;
        EXPECT_EQ(memcmp(buffer.data(), volume.bytes.data() + d, 2 * MiB), 0) << d;
    }
    // The one changed range lies wholly inside the first read, which was not hinted, so it counts
    // as read.
    EXPECT_TRUE(x.VerifyCopiedExtents());
}

TEST(BuilderVirtSynthSparseStreamExtent,
     the_block_of_a_volume_position_counts_the_volume_offset_in_the_previous_image)
{
    MemoryDisk volume(4 * MiB, {{0, 4 * MiB}}, 3);
    // With the volume at 2 MiB of the previous disk, volume position 0 is block 1.
    PreviousTable table({{1, present(30)}, {2, present(40)}});
    std::vector<DiskExtent> changed;
    // The sixth argument is where the volume starts on the previous disk. Position 0 becomes (2
    // MiB + 0) / 2 MiB = block 1, found at 30 MiB, and position 2 MiB becomes block 2 at 40 MiB.
    // The two are not neighbours in the file, so the hint ends after one block.
    BuilderVirtSynthSparseStreamExtent x(0, volume.stream(), 7, table.get(), 0, int64_t(2 * MiB),
                                         int64_t(MiB), &changed);
    std::vector<uint8_t> buffer(2 * MiB, 0);
    read_at(x, 0, buffer, int32_t(2 * MiB));
    EXPECT_EQ(syntheticExtentInfo.sourceOffset, int64_t(30 * MiB));
    EXPECT_EQ(syntheticExtentInfo.length, int64_t(2 * MiB));
    read_at(x, int64_t(2 * MiB), buffer, int32_t(2 * MiB));
    EXPECT_EQ(syntheticExtentInfo.sourceOffset, int64_t(40 * MiB));

    // Block 2048 sits behind the first sector bitmap entry.
    MemoryDisk far(2 * MiB, {{0, 2 * MiB}}, 3);
    // One bitmap entry follows the first 2048 block entries, so block 2048 is described by entry
    // 2049. Entry 2048 holds 50 MiB as a decoy: a lookup that forgot the bitmap entry would return
    // that and not 60.
    PreviousTable farTable({{2048, present(50)}, {2049, present(60)}});
    BuilderVirtSynthSparseStreamExtent y(0, far.stream(), 7, farTable.get(), 0, int64_t(2048 * 2 * MiB),
                                         int64_t(MiB), &changed);
    read_at(y, 0, buffer, int32_t(2 * MiB));
    EXPECT_EQ(syntheticExtentInfo.sourceOffset, int64_t(60 * MiB));
}

TEST(BuilderVirtSynthSparseStreamExtent, the_check_passes_only_when_every_changed_range_was_read_whole)
{
    MemoryDisk volume(4 * MiB, {{0, 4 * MiB}}, 4);
    // With no entry in the table nothing can be hinted, so every read below delivers snapshot
    // bytes and the outcome depends on the ranges alone.
    PreviousTable table({});
    const struct {
        const char *name;
        // A range may be covered by several reads: 0 to 2047 and 2048 to 4095 together make up the
        // first one. Leaving out the second piece, or the whole range at 8192, must make the check
        // fail.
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
        // Set before the first read because the reads are no single sequential pass; the first row
        // goes from 4096 straight to 8192.
        x.SetSeekEveryRead();
        std::vector<uint8_t> buffer(8192, 0);
        for (const DiskExtent &r : c.reads) {
            ASSERT_EQ(read_at(x, int64_t(r.offset), buffer, int32_t(r.length)), int32_t(r.length)) << c.name;
            EXPECT_EQ(memcmp(buffer.data(), volume.bytes.data() + r.offset, r.length), 0) << c.name;
        }
        EXPECT_EQ(x.VerifyCopiedExtents(), c.passes) << c.name;
    }
}

TEST(BuilderVirtSynthSparseStreamExtent,
     a_hint_starts_at_the_reads_own_place_and_stays_within_the_volumes_blocks)
{
    // With active at 0 the source and length are not looked at; the buffer is compared with the
    // volume instead.
    struct Want {
        int64_t at, count;      // the read, volume coordinates
        int32_t active;         // 0: the snapshot's bytes in the buffer
        int64_t source, length; // the hinted run
    };
    // In the first case blocks 0 to 2 and block 4 fill 10 to 18 MiB of the file without a break,
    // but block 3 is unused. A run that went on past 6 MiB would put block 4's data at the volume
    // position of block 3. The later read asks for 1 MiB, yet its hint covers the whole 2 MiB
    // block, beyond the end of the used extent.
    const struct {
        const char *name;
        std::vector<DiskExtent> used;
        std::vector<std::pair<uint64_t, uint64_t>> table;
        std::vector<DiskExtent> changed;
        std::vector<Want> reads;
    } cases[] = {
        {"a run stops at a block the volume's extents skip, though the next lies next in the file",
         {{0, 6 * MiB}, {8 * MiB, MiB}},
         {{0, present(10)}, {1, present(12)}, {2, present(14)}, {4, present(16)}},
         {},
         {{0, int64_t(2 * MiB), 1, int64_t(10 * MiB), int64_t(6 * MiB)},
          {int64_t(8 * MiB), int64_t(MiB), 1, int64_t(16 * MiB), int64_t(2 * MiB)}}},
        {"a read after a gap inside a block is copied from its own place in the block",
         {{0, 2 * MiB}, {2 * MiB + MiB / 2, MiB + MiB / 2}},
         {{0, present(10)}, {1, present(12)}},
         {{512, 512}},
         {{0, int64_t(2 * MiB), 0, 0, 0},
          {int64_t(2 * MiB + MiB / 2), int64_t(MiB + MiB / 2), 1, int64_t(12 * MiB + MiB / 2),
           int64_t(MiB + MiB / 2)}}},
        {"the unchanged rest of a changed block is copied up to its block's end",
         {{0, 8 * MiB}},
         {{0, present(10)}, {1, present(12)}, {3, present(14)}},
         {{2 * MiB + 100, 10}},
         {{0, int64_t(2 * MiB), 1, int64_t(10 * MiB), int64_t(2 * MiB)},
          {int64_t(2 * MiB), int64_t(MiB), 0, 0, 0},
          {int64_t(3 * MiB), int64_t(2 * MiB), 1, int64_t(13 * MiB), int64_t(MiB)},
          {int64_t(4 * MiB), int64_t(2 * MiB), 0, 0, 0}}},
    };
    // In the last case the change at 2 MiB + 100 keeps the first hint to block 0, although block 1
    // follows it in the file. The read at 3 MiB lies 1 MiB into block 1, so its source is 12 + 1 =
    // 13 MiB and only 1 MiB is left in the block. Block 3 comes next in the file at 14 MiB, but
    // block 2 lies between them in the volume and is missing from the table, so the read at 4 MiB
    // is served by the snapshot.
    for (const auto &c : cases) {
        MemoryDisk volume(16 * MiB, c.used, 6);
        PreviousTable table(c.table);
        BuilderVirtSynthSparseStreamExtent x(0, volume.stream(), 7, table.get(), 0, 0, int64_t(MiB),
                                             &c.changed);
        std::vector<uint8_t> buffer(2 * MiB, 0);
        for (const Want &w : c.reads) {
            // The count returned does not tell how far a hint reaches: the read at 3 MiB returns 2
            // MiB with a hint of 1 MiB. In the second case the read starts half a MiB into block
            // 1, so the source is 12.5 MiB and the run is the remaining 1.5 MiB.
            ASSERT_EQ(read_at(x, w.at, buffer, int32_t(w.count)), int32_t(w.count))
                << c.name << " at " << w.at;
            EXPECT_EQ(syntheticExtentInfo.active, w.active) << c.name << " at " << w.at;
            if (w.active == 0) {
                EXPECT_EQ(memcmp(buffer.data(), volume.bytes.data() + w.at, size_t(w.count)), 0)
                    << c.name << " at " << w.at;
                continue;
            }
            EXPECT_EQ(syntheticExtentInfo.sourceOffset, w.source) << c.name << " at " << w.at;
            EXPECT_EQ(syntheticExtentInfo.length, w.length) << c.name << " at " << w.at;
        }
        EXPECT_TRUE(x.VerifyCopiedExtents()) << c.name;
    }
}

TEST(BuilderVirtSynthSparseStreamExtent, a_pumped_synthetic_full_is_the_changed_volume)
{
    // Eight blocks of 2 MiB, small enough to compare the whole volume byte by byte.
    const uint64_t size = 16 * MiB;
    const struct {
        const char *name;
        std::vector<DiskExtent> previous; // the previous backup's allocation, within used
        std::vector<DiskExtent> used;
        std::vector<DiskExtent> changed;
    } cases[] = {
        // Blocks 3, 4 and 6 hold data only now.
        {"blocks new and changed",
         {{0, 6 * MiB}, {10 * MiB, MiB}},
         {{0, 10 * MiB}, {10 * MiB, MiB}, {12 * MiB, 8192}},
         {{2 * MiB + 512, 1024}, {4 * MiB - 512, 4096}, {12 * MiB, 8192}}},
        {"a block the volume's extents skip",
         {{0, 6 * MiB}, {8 * MiB, MiB}},
         {{0, 6 * MiB}, {8 * MiB, MiB}},
         {{2 * MiB + 512, 1024}}},
        {"a gap inside a block",
         {{0, 6 * MiB}, {6 * MiB + MiB / 2, MiB}, {8 * MiB, MiB}},
         {{0, 6 * MiB}, {6 * MiB + MiB / 2, MiB}, {8 * MiB, MiB}},
         {{4 * MiB + 4096, 512}}},
        {"a changed block ahead of one the previous image lacks",
         {{0, 2 * MiB}, {2 * MiB + MiB / 2, 3 * MiB + MiB / 2}, {8 * MiB, MiB}},
         {{0, 2 * MiB}, {2 * MiB + MiB / 2, 6 * MiB + MiB / 2}},
         {{2 * MiB + MiB / 2, 512}, {4 * MiB + 100, 10}}},
    };
    for (const auto &c : cases) {
        // Both disks are made with the same last argument, because the bytes that did not change
        // have to be equal in the two for a copied run to be right.
        MemoryDisk before(size, c.previous, 5);
        Guid g{};
        VHDxDynamicDiskBuilder builder(before.stream(), VHDX_BLOCK_SIZE, size, 2048, g, nullptr);
        std::unique_ptr<BuiltStream> previous(builder.Build());
        // These bytes serve twice: the extent looks up its table in them, and the loop below
        // copies the hinted runs out of them.
        std::vector<uint8_t> previousFile = image_bytes(*previous);
        MemoryStream previousStream(true, false, true, int64_t(previousFile.size()), previousFile.data(), 0);

        MemoryDisk after(size, c.used, 5);
        // An exclusive or with a nonzero value alters every byte it touches, so a changed byte
        // wrongly copied from the previous image cannot match by chance.
        for (const DiskExtent &e : c.changed)
            for (uint64_t i = e.offset; i < e.offset + e.length; i++)
                after.bytes[i] ^= 0x5a;
        MemoryStream afterMemory(true, false, true, int64_t(size), after.bytes.data(), 0);
        SparseWrapperStream afterVolume(&afterMemory, 0, c.used);

        // The extent starts at image offset 0, so the allocated ranges can be used directly as
        // volume positions. The fifth argument says the table begins 2 MiB into the previous file,
        // unlike the bare tables above, which begin at 0.
        BuilderVirtSynthSparseStreamExtent x(0, &afterVolume, 9, &previousStream, int64_t(2 * MiB), 0,
                                             int64_t(MiB), &c.changed);
        // The pump's loop: the allocated ranges in order, a hinted run copied from
        // the previous file and its remaining bytes skipped, also where they reach
        // into later ranges.
        std::vector<uint8_t> made(size, 0);
        std::vector<uint8_t> buffer(2 * MiB);
        // The position lives outside the loop over the ranges because a hint can pass the end of
        // its range. In the case with a gap inside a block, the read at 6.5 MiB is hinted at least
        // to the block's end at 8 MiB, while its range ends at 7.5.
        uint64_t at = 0;
        for (const DiskExtent &e : x.GetAllocatedRanges()) {
            // Jumps over a gap to the next range, but never back into bytes that a hint has
            // already covered.
            at = std::max(at, e.offset);
            while (at < e.offset + e.length) {
                // A read is held to what is left of the range and to the 2 MiB the buffer can
                // take.
                int32_t want = int32_t(std::min<uint64_t>(2 * MiB, e.offset + e.length - at));
                int32_t n = read_at(x, int64_t(at), buffer, want);
                // A read without progress would keep this loop running for ever, so it ends the
                // test.
                ASSERT_GT(n, 0) << c.name;
                if (syntheticExtentInfo.active) {
                    ASSERT_EQ(syntheticExtentInfo.sourceHandle, 9) << c.name;
                    // The run and not n decides the next position, as it may be longer or shorter
                    // than the bytes asked for. The two bounds are asserted first because the copy
                    // would otherwise leave one of the vectors.
                    uint64_t run = uint64_t(syntheticExtentInfo.length);
                    ASSERT_LE(uint64_t(syntheticExtentInfo.sourceOffset) + run, previousFile.size())
                        << c.name;
                    ASSERT_LE(at + run, size) << c.name;
                    memcpy(made.data() + at, previousFile.data() + syntheticExtentInfo.sourceOffset, run);
                    at += run;
                } else {
                    memcpy(made.data() + at, buffer.data(), size_t(n));
                    at += uint64_t(n);
                }
            }
        }
        // mismatch stops at the first difference, so reaching size means that the volumes are
        // equal, and any smaller number is the position of the first wrong byte. Bytes nobody
        // delivered are still zero in made, so the unused parts are compared as well.
        auto differ = std::mismatch(after.bytes.begin(), after.bytes.end(), made.begin());
        EXPECT_EQ(differ.first - after.bytes.begin(), int64_t(size))
            << c.name << ": the made volume differs there";
        // Only meaningful once the loop has finished, since a changed range not read yet makes it
        // false. It also catches a changed range that was covered by a hint and not read from the
        // snapshot.
        EXPECT_TRUE(x.VerifyCopiedExtents()) << c.name;
    }
}
