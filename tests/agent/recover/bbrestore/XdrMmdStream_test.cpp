// The record stream and the tape volume stream over a stand-in of the media
// layer that serves a save set's records from a file: an image the
// dynamic builder wrote is read back as a save set of three segments, its
// table first and then the volume's present blocks, and the volume restored
// from them equals the original (cmp); the record lists a range becomes,
// the start and the re-aiming of the retrieve, reads in 512 KiB pieces with
// their remainder, the table lookups and every refused operation.
#include "agent/backup/vhdx/Guid.h"
#include "agent/backup/vhdx/VHDxDynamicDiskBuilder.h"
#include "agent/recover/bbrestore/TapeVolumeStream.h"
#include "agent/recover/bbrestore/XdrMmdStream.h"
#include "liblocal/kp_errinfo.h"
#include "liblocal/kp_msgprint.h"
#include "tests/agent/backup/vhdx/vhdxfixture.h"
#include "tests/agent/recover/bbrestore/mediastandin.h"
#include "tests/support/tempdir.h"

#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <stdexcept>
#include <string.h>
#include <string>
#include <sys/wait.h>
#include <vector>

using namespace vhdxtest;
using namespace mediastandin;

namespace
{

// The i * 7 term alone repeats every 256 bytes, so the page number is added to shift the pattern
// by one per 4 KiB: byte 0 is 0, and byte 4096 is 1, because 4096 * 7 is a multiple of 256. A read
// that lands a page off therefore fails the comparison.
std::vector<uint8_t> pattern_bytes(size_t n)
{
    std::vector<uint8_t> b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = uint8_t(i * 7 + (i >> 12));
    return b;
}

// Compares the whole message, trailing newline included, so a text must be given exactly as the
// stream throws it. Only std::runtime_error and its subclasses are caught here; any other
// exception leaves the helper and fails the calling test.
void expect_throws(const std::function<void()> &f, const char *text)
{
    try {
        f();
        ADD_FAILURE() << "no exception, wanted " << text;
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), text);
    }
}

// A file that cannot be opened yields an empty vector, not an error.
std::vector<uint8_t> read_all(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

void write_all(const std::string &path, const std::vector<uint8_t> &bytes)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
}

} // namespace

TEST(TapeVolumeRestore, AVolumeReadAsASaveSetThroughItsTableEqualsTheOriginal)
{
    kptest::tempdir dir;
    // The volume is the last 12 MiB of the disk, six blocks of 2 MiB, so a volume position p lies
    // at p + 2 MiB on the disk.
    const uint64_t disk = 14 * MiB, volumeOffset = 2 * MiB;
    // The volume lies from 2 MiB; block 3 of the disk holds nothing.
    MemoryDisk source(disk, {{0, 4096}, {2 * MiB, 2 * MiB}, {8 * MiB + 512, 3000}, {10 * MiB, 4 * MiB}}, 11);
    Guid g;
    CreateGuid(&g);
    VHDxDynamicDiskBuilder builder(source.stream(), VHDX_BLOCK_SIZE, disk, 2048, g, nullptr);
    std::unique_ptr<BuiltStream> image(builder.Build());
    write_image(*image, dir.file("image.vhdx"));
    std::vector<uint8_t> file = read_all(dir.file("image.vhdx"));
    // Three segments on three sources, their borders inside the table and inside a payload block.
    uint64_t first = 2 * MiB + 4096, second = 5 * MiB + 12345;
    // The first border falls at 2 MiB + 4096 and the second at 7 MiB + 16441, which is no multiple
    // of a sector. The last length is an unsigned difference, so the image must be longer than
    // that second border or the length wraps.
    StandIn media(file, {{1, first}, {2, second}, {3, file.size() - first - second}});
    Request request;
    // Zero-filled because absent blocks are not read below; their bytes must already equal the
    // empty parts of the source.
    std::vector<uint8_t> restored(disk - volumeOffset, 0);
    {
        // Declared in an inner scope so that its destructor has run before the detach count is
        // checked. The volume stream, which reads through it, is declared later and so goes first.
        XdrMmdStream records(nullptr, &request.info, &media.segments, &STAND_IN);
        // The table first, as the restore reads it.
        std::vector<uint8_t> table(MiB);
        ASSERT_EQ(records.SeekRecords(int64_t(VHDX_BAT_OFFSET), int64_t(MiB)), 1);
        ASSERT_EQ(records.Read(table.data(), 0, int32_t(MiB)), int32_t(MiB));
        // An entry takes 8 bytes, so the 1 MiB table gives 131072 of them.
        std::vector<uint64_t> bat(MiB / 8);
        for (size_t i = 0; i < bat.size(); i++)
            bat[i] = get64(table, 8 * i);
        TapeVolumeStream volume(&records, bat.data(), bat.size(), int64_t(volumeOffset));
        volume.SetLength(int64_t(restored.size()));
        // An image offset of 0 marks an absent block. Without the entries pushed here the stream
        // would report the whole volume as one extent. The source's ranges leave blocks at volume
        // offsets 0, 6, 8 and 10 MiB.
        for (uint64_t p = 0; p < restored.size(); p += 2 * MiB)
            if (volume.ImageOffset(int64_t(p)) != 0) volume.GetExtentList().push_back(DiskExtent(p, 2 * MiB));
        ASSERT_EQ(volume.GetAllocatedExtents().size(), 4u) << "blocks 1, 3, 5 and 6 of the disk";
        // The volume position also serves as the buffer offset, since restored mirrors the volume
        // byte for byte. Four blocks in half-MiB steps make 16 reads.
        for (const DiskExtent &e : volume.GetAllocatedExtents())
            for (uint64_t at = e.offset; at < e.offset + e.length; at += MiB / 2) {
                volume.SetPosition(int64_t(at));
                ASSERT_EQ(volume.Read(restored.data(), int32_t(at), int32_t(MiB / 2)), int32_t(MiB / 2));
                EXPECT_EQ(volume.GetPosition(), int64_t(at + MiB / 2));
            }
        // The table read used up the one start, so the volume reads after it have to go through
        // re-aiming.
        EXPECT_EQ(media.starts, 1);
        EXPECT_GT(media.nexts, 10);
        // One read over a block border and not a multiple of 512 KiB delivers every byte.
        std::vector<uint8_t> across(3 * MiB + 100);
        // From 7 MiB the read runs to 10 MiB + 100, touching the blocks at 6, 8 and 10 MiB. All
        // three are present, so the result can be compared directly with the source.
        volume.SetPosition(int64_t(7 * MiB));
        ASSERT_EQ(volume.Read(across.data(), 0, int32_t(across.size())), int32_t(across.size()));
        EXPECT_EQ(memcmp(across.data(), source.bytes.data() + volumeOffset + 7 * MiB, across.size()), 0);
    }
    EXPECT_EQ(media.detaches, 1) << "the stream is detached with the record stream";
    write_all(dir.file("restored.raw"), restored);
    write_all(dir.file("volume.raw"),
              std::vector<uint8_t>(source.bytes.begin() + volumeOffset, source.bytes.end()));
    // cmp exits with 0 only when contents and lengths both match. system returns a wait status,
    // which has to be unpacked before the exit code can be tested.
    int status = system(("cmp " + dir.file("restored.raw") + " " + dir.file("volume.raw")).c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(XdrMmdRecords, ARangeBecomesOneRangePerSegmentGroupedBySource)
{
    StandIn media(pattern_bytes(3 * MiB), {{1, MiB}, {1, MiB}, {2, MiB}});
    Request request;
    XdrMmdStream records(nullptr, &request.info, &media.segments, &STAND_IN);
    struct Case {
        uint64_t offset, count;
        std::vector<SeenEntry> want;
    };
    // Ranges are relative to their segment. For 300 bytes from MiB - 100, the first segment gives
    // its last 100 and the next gives 200 from its offset 0; both are on source 1, so they share
    // an entry. The 20 bytes from 2 MiB - 10 cross to source 2 and need a second entry.
    const Case cases[] = {
        {MiB / 2, 4096, {{1, 77, 88, {{MiB / 2, 4096}}}}},
        {MiB - 100, 300, {{1, 77, 88, {{MiB - 100, 100}, {0, 200}}}}},
        {2 * MiB - 10, 20, {{1, 77, 88, {{MiB - 10, 10}}}, {2, 1002, 0, {{0, 10}}}}},
        {0, 3 * MiB, {{1, 77, 88, {{0, MiB}, {0, MiB}}}, {2, 1002, 0, {{0, MiB}}}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.offset);
        ASSERT_EQ(records.SeekRecords(int64_t(c.offset), int64_t(c.count)), 1);
        const std::vector<SeenEntry> &got = media.lists.back();
        // Has to stop the test on a mismatch, since the loop below indexes both lists by the same
        // i.
        ASSERT_EQ(got.size(), c.want.size());
        for (size_t i = 0; i < got.size(); i++) {
            EXPECT_EQ(got[i].source, c.want[i].source);
            EXPECT_EQ(got[i].first, c.want[i].first) << "the retrieve's fields stay on the first entry";
            EXPECT_EQ(got[i].last, c.want[i].last);
            EXPECT_EQ(got[i].ranges, c.want[i].ranges);
        }
        std::vector<uint8_t> bytes(c.count);
        ASSERT_EQ(records.Read(bytes.data(), 0, int32_t(c.count)), int32_t(c.count));
        EXPECT_EQ(memcmp(bytes.data(), media.data.data() + c.offset, c.count), 0);
    }
    // The four cases share one stream, so the counts add up: one start, then three re-aims.
    EXPECT_EQ(media.starts, 1) << "the first seek starts the retrieve";
    EXPECT_EQ(media.nexts, 3) << "the others re-aim it";
    // A range past the save set's end cannot be listed.
    expect_throws([&] { records.SeekRecords(int64_t(3 * MiB - 10), 20); },
                  "XdrMmdStream::Seek encountered error.\n");
    // The failed seek had already released the fourth case's list and leaves null behind, not a
    // stale pointer.
    EXPECT_EQ(request.info.rlist, nullptr) << "the previous list is freed";
}

TEST(XdrMmdRecords, ReadsTakeWholePiecesAndTheRemainder)
{
    StandIn media(pattern_bytes(4 * MiB), {{1, 4 * MiB}});
    Request request;
    XdrMmdStream records(nullptr, &request.info, &media.segments, &STAND_IN);
    struct Case {
        uint32_t count;
        std::vector<unsigned> pieces;
    };
    const Case cases[] = {{4096, {4096}},
                          {512 * 1024, {512 * 1024}},
                          {1 << 20, {512 * 1024, 512 * 1024}},
                          {(1 << 20) + 1000, {512 * 1024, 512 * 1024, 1000}}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.count);
        // Empties the log so that it holds the pieces of this case's read alone.
        media.getbytes.clear();
        records.SeekRecords(100, c.count);
        // Eight marker bytes precede the data and the buffer ends exactly where the read should,
        // so got[7] is the last byte the read must leave alone.
        std::vector<uint8_t> got(c.count + 8, 0xee);
        ASSERT_EQ(records.Read(got.data(), 8, int32_t(c.count)), int32_t(c.count));
        EXPECT_EQ(media.getbytes, c.pieces);
        EXPECT_EQ(memcmp(got.data() + 8, media.data.data() + 100, c.count), 0);
        EXPECT_EQ(got[7], 0xee) << "nothing before the buffer offset";
    }
    // More than the retrieve delivers fails the read.
    records.SeekRecords(0, 1000);
    // The buffer really holds 2000 bytes, so the failure comes from the retrieve, which was aimed
    // at only 1000.
    std::vector<uint8_t> big(2000);
    expect_throws([&] { records.Read(big.data(), 0, 2000); }, "XdrMmdStream::getbytes encountered error.");
    records.Flush();
    // Comparing the whole log also shows that the seeks and reads before the flush issued no
    // control call.
    EXPECT_EQ(media.controls, std::vector<int>{6});
}

// The steps build on one another: the stream is read before any seek, then refused a start,
// started, and refused a re-aim. The counters are cumulative, so moving a step changes the
// expected numbers.
TEST(XdrMmdRecords, RefusalsAndUnsupportedOperations)
{
    StandIn media(pattern_bytes(MiB), {{1, MiB}});
    Request request;
    XdrMmdStream records(nullptr, &request.info, &media.segments, &STAND_IN);
    EXPECT_TRUE(records.CanRead());
    EXPECT_FALSE(records.CanSeek());
    EXPECT_FALSE(records.CanWrite());
    // Length and position are plain stored values here: 123 is accepted although the save set
    // holds 1 MiB, and both survive Close. Close does not end the stream's use either, as a later
    // seek succeeds.
    records.SetLength(123);
    records.SetPosition(45);
    records.Close();
    EXPECT_EQ(records.GetLength(), 123);
    EXPECT_EQ(records.GetPosition(), 45);
    expect_throws([&] { records.Seek(0, 0); }, "XdrMmdStream::Seek(offset, location) is not supported.\n");
    uint8_t b[4] = {};
    expect_throws([&] { records.Write(b, 0, 4); },
                  "XdrMmdStream::Write operation not supported on Read only stream.\n");
    // No seek has been made yet, so there is no retrieve to deliver bytes.
    expect_throws([&] { records.Read(b, 0, 4); }, "XdrMmdStream::getbytes encountered error.");
    media.refuse = true;
    expect_throws([&] { records.SeekRecords(0, 10); },
                  "XdrMmdStream::Seek mm_read_rlist encountered error.\n");
    media.refuse = false;
    ASSERT_EQ(records.SeekRecords(0, 10), 1);
    // The refused attempt counts as well: one failed start and one that worked.
    EXPECT_EQ(media.starts, 2) << "a refused start is tried again";
    media.refuse = true;
    expect_throws([&] { records.SeekRecords(0, 10); },
                  "XdrMmdStream::Seek mm_read_rlist encountered error.\n");
    // With a retrieve already running, the refused seek went through the re-aim call, which is
    // counted even though it failed.
    EXPECT_EQ(media.nexts, 1);
}

TEST(TapeVolumeStream, PositionsMapThroughTheTable)
{
    // The image file: every byte tells where it lies.
    StandIn media(pattern_bytes(12 * MiB), {{1, 12 * MiB}});
    Request request;
    XdrMmdStream records(nullptr, &request.info, &media.segments, &STAND_IN);
    std::vector<uint64_t> bat(4096, 0);
    // An entry combines the block's image offset with a state in its low bits; ImageOffset must
    // strip the 6 to return a clean offset.
    bat[1] = (8 * MiB) | 6;
    bat[2049] = (uint64_t(100) << 20) | 6; // block 2048: one sector bitmap entry before it
    TapeVolumeStream volume(&records, bat.data(), bat.size(), int64_t(2 * MiB));
    volume.SetLength(int64_t(4096) * int64_t(MiB));
    // Position 1 MiB is disk offset 3 MiB, which is 1 MiB into block 1; that block starts at 8 MiB
    // in the image, giving 9 MiB.
    EXPECT_EQ(volume.ImageOffset(int64_t(MiB)), 9 * MiB);
    // Position 4094 MiB is disk offset 4096 MiB, the start of block 2048. The bitmap entry after
    // the first 2048 blocks moves its table index to 2049.
    EXPECT_EQ(volume.ImageOffset(int64_t(4094) * int64_t(MiB)), uint64_t(100) << 20);
    EXPECT_EQ(volume.ImageOffset(int64_t(3 * MiB)), 0u) << "an absent block";

    std::vector<uint8_t> got(MiB / 2);
    volume.SetPosition(int64_t(MiB));
    ASSERT_EQ(volume.Read(got.data(), 0, int32_t(got.size())), int32_t(got.size()));
    EXPECT_EQ(memcmp(got.data(), media.data.data() + 9 * MiB, got.size()), 0)
        << "read from 9 MiB of the image";
    // The byte pattern repeats every MiB, so this recorded range is what pins the read to 9 MiB.
    EXPECT_EQ(media.lists.back()[0].ranges, (std::vector<std::pair<uint64_t, uint64_t>>{{9 * MiB, MiB / 2}}));
    int lists = int(media.lists.size());
    volume.SetPosition(int64_t(2 * MiB));
    // The buffer still holds the previous read's data, so the zeros checked next must have been
    // written by this read.
    ASSERT_EQ(volume.Read(got.data(), 0, 4096), 4096);
    EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + 4096), std::vector<uint8_t>(4096, 0));
    EXPECT_EQ(int(media.lists.size()), lists) << "an absent block is not retrieved";

    // Origin 1 moves from the current position, which the last read left at 2 MiB + 4096.
    EXPECT_EQ(volume.Seek(int64_t(MiB / 2), 1), int64_t(2 * MiB + 4096 + MiB / 2));
    expect_throws([&] { volume.Seek(0, 0); }, "TapeVolumeStream:Seek from otherthan begin is not supported");
    // The position is now 2.5 MiB + 4096, so going back 4 MiB would end below zero.
    expect_throws([&] { volume.Seek(-int64_t(4 * MiB), 1); },
                  "VolumeStream failure, Attempt to move before beginning of disk");
    // Unlike the record stream, whose Close and Flush succeed, this one refuses both.
    expect_throws([&] { volume.Close(); }, "Close Method is not supported in TapeVolumeStream\n");
    expect_throws([&] { volume.Flush(); }, "Flush Method is not supported in TapeVolumeStream\n");
    expect_throws([&] { volume.Write(got.data(), 0, 1); },
                  "TapeVolumeStream: Write() method not supported\n");
    // No list of its own: one range over the whole volume.
    EXPECT_EQ(volume.GetAllocatedExtents(), (std::vector<DiskExtent>{DiskExtent(0, 4096 * MiB)}));
    // A position past the table fails the read rather than reading outside it.
    volume.SetPosition(int64_t(9000) * int64_t(MiB));
    // Disk offset 9002 MiB is block 4501, with two bitmap entries before it: index 4503 in a table
    // of 4096. Setting the position is accepted; the read is what fails.
    EXPECT_THROW(volume.Read(got.data(), 0, 512), std::exception);

    // A missing table is accepted at construction and reported by the first read.
    TapeVolumeStream none(&records, nullptr, 0, 0);
    expect_throws([&] { none.Read(got.data(), 0, 512); }, "TapeVolumeStream: _bat_buf invalid\n");
}
