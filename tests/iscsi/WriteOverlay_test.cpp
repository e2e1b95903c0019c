// The write overlay of a read-write disk: overlapping, touching and nested
// writes read back as a plain byte array written the same way would, with
// the written ranges merged; the disk itself is never written; a write the
// overlay's file cannot take (a full file system) is refused and leaves no
// range behind, and a folder where no file can be made fails the overlay.
#include "iscsi/WriteOverlay.h"
#include "tests/agent/backup/vhdx/vhdxfixture.h"
#include "tests/support/privatens.h"
#include "tests/support/tempdir.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <stdexcept>
#include <string.h>
#include <sys/mount.h>
#include <utility>
#include <vector>

using namespace vhdxtest;

namespace
{

const uint64_t SIZE = 4 * MiB;

// Reads the whole disk through the overlay in pieces of piece bytes.
std::vector<uint8_t> read_all(WriteOverlay &o, int32_t piece)
{
    std::vector<uint8_t> got(SIZE, 0x55);
    for (uint64_t at = 0; at < SIZE; at += uint64_t(piece)) {
        const int32_t n = int32_t(std::min<uint64_t>(uint64_t(piece), SIZE - at));
        EXPECT_EQ(o.Read(int64_t(at), got.data() + at, n), n) << at;
    }
    return got;
}

// A tmpfs of size bytes at path in a mount namespace of the test's own, gone with the test.
struct small_tmpfs {
    std::string path;
    int error = 0;
    small_tmpfs(const std::string &at, const char *size) : path(at)
    {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", path.c_str(), "tmpfs", 0, (std::string("size=") + size + ",mode=0700").c_str()) !=
                0)
            error = errno;
    }
    ~small_tmpfs()
    {
        if (error == 0) umount2(path.c_str(), MNT_DETACH);
    }
};

} // namespace

TEST(WriteOverlay, WritesReadBackAsAByteArrayWrittenTheSameWay)
{
    struct write {
        int64_t at;
        int32_t n;
    };
    struct row {
        const char *name;
        std::vector<write> writes;
        std::vector<std::pair<int64_t, int64_t>> ranges; // start, end
    };
    const int64_t end = int64_t(SIZE);
    const row rows[] = {
        {"none", {}, {}},
        {"one", {{100, 50}}, {{100, 150}}},
        {"apart", {{0, 10}, {20, 10}}, {{0, 10}, {20, 30}}},
        {"touching after", {{0, 10}, {10, 10}}, {{0, 20}}},
        {"touching before", {{10, 10}, {0, 10}}, {{0, 20}}},
        {"overlapping the tail", {{0, 10}, {5, 10}}, {{0, 15}}},
        {"overlapping the head", {{5, 10}, {0, 10}}, {{0, 15}}},
        {"nested", {{0, 100}, {10, 10}}, {{0, 100}}},
        {"covering several", {{10, 5}, {20, 5}, {30, 5}, {0, 40}}, {{0, 40}}},
        {"bridging two", {{0, 10}, {20, 10}, {10, 10}}, {{0, 30}}},
        {"overlapping two", {{0, 10}, {20, 10}, {5, 20}}, {{0, 30}}},
        {"the same twice", {{7, 3}, {7, 3}}, {{7, 10}}},
        {"no bytes", {{50, 0}}, {}},
        {"across a block boundary",
         {{int64_t(2 * MiB) - 4096, 8192}},
         {{int64_t(2 * MiB) - 4096, int64_t(2 * MiB) + 4096}}},
        {"the disk's last bytes", {{end - 65536, 65536}, {end - 1, 1}}, {{end - 65536, end}}},
        {"the first and last byte", {{0, 1}, {end - 1, 1}}, {{0, 1}, {end - 1, end}}},
        {"a big one over small ones",
         {{4096, 512}, {1 * MiB, 100}, {3 * MiB, 7}, {2048, int32_t(3 * MiB)}},
         {{2048, int64_t(3 * MiB) + 2048}}},
    };
    for (const row &w : rows) {
        SCOPED_TRACE(w.name);
        kptest::tempdir dir;
        MemoryDisk disk(SIZE, {{0, SIZE}}, 5);
        const std::vector<uint8_t> before = disk.bytes;
        std::vector<uint8_t> model = disk.bytes;
        WriteOverlay o(disk.stream(), int64_t(SIZE), dir.path());
        uint8_t fill = 0x10;
        for (const write &x : w.writes) {
            std::vector<uint8_t> data(size_t(x.n));
            for (size_t i = 0; i < data.size(); i++)
                data[i] = uint8_t(fill + i * 3);
            ASSERT_TRUE(o.Write(x.at, data.data(), x.n));
            std::copy(data.begin(), data.end(), model.begin() + x.at);
            fill = uint8_t(fill + 0x21);
        }
        std::vector<std::pair<int64_t, int64_t>> ranges(o.Ranges().begin(), o.Ranges().end());
        EXPECT_EQ(ranges, w.ranges);
        // Pieces that start and end inside, across and between the written ranges.
        for (int32_t piece : {int32_t(SIZE), 65536, 4096, 7}) {
            SCOPED_TRACE(piece);
            if (piece == 7 && w.writes.size() > 3) continue; // too slow a walk over millions of pieces
            EXPECT_TRUE(read_all(o, piece) == model);
        }
        EXPECT_TRUE(disk.bytes == before);
    }
}

TEST(WriteOverlay, RangesOffTheDiskAreRefusedAndLeaveNothingWritten)
{
    kptest::tempdir dir;
    MemoryDisk disk(SIZE, {{0, SIZE}}, 9);
    WriteOverlay o(disk.stream(), int64_t(SIZE), dir.path());
    uint8_t data[16] = {1, 2, 3};
    struct row {
        int64_t at;
        int32_t n;
    };
    for (const row &w : {row{-1, 4}, row{0, -1}, row{int64_t(SIZE) - 8, 16}, row{int64_t(SIZE) + 1, 0},
                         row{INT64_MAX - 4, 8}}) {
        SCOPED_TRACE(w.at);
        EXPECT_FALSE(o.Write(w.at, data, w.n));
    }
    EXPECT_TRUE(o.Ranges().empty());
    EXPECT_TRUE(read_all(o, 65536) == disk.bytes);
    EXPECT_TRUE(o.Flush());
}

TEST(WriteOverlay, AWriteTheFullFileSystemCannotTakeIsRefusedAndReadsKeepTheDisk)
{
    kptest::tempdir dir;
    small_tmpfs fs(dir.path(), "64k");
    if (fs.error != 0) GTEST_SKIP() << "no tmpfs of the test's own: " << kptest::private_mounts_why(fs.error);
    MemoryDisk disk(SIZE, {{0, SIZE}}, 11);
    WriteOverlay o(disk.stream(), int64_t(SIZE), dir.path());
    std::vector<uint8_t> small(4096, 0xcd), big(1 * MiB, 0xab);
    ASSERT_TRUE(o.Write(8192, small.data(), int32_t(small.size())));
    // More than the file system holds: part of it reached the file, none of it counts as written.
    EXPECT_FALSE(o.Write(int64_t(2 * MiB), big.data(), int32_t(big.size())));
    EXPECT_FALSE(o.Write(int64_t(3 * MiB), small.data(), int32_t(small.size())));
    std::vector<std::pair<int64_t, int64_t>> ranges(o.Ranges().begin(), o.Ranges().end());
    EXPECT_EQ(ranges, (std::vector<std::pair<int64_t, int64_t>>{{8192, 12288}}));
    std::vector<uint8_t> model = disk.bytes;
    std::copy(small.begin(), small.end(), model.begin() + 8192);
    EXPECT_TRUE(read_all(o, 65536) == model);
}

TEST(WriteOverlay, AFolderWhereNoFileCanBeMadeFailsTheOverlayWithItsName)
{
    kptest::tempdir dir;
    MemoryDisk disk(SIZE, {{0, SIZE}}, 1);
    const std::string missing = dir.path() + "/missing";
    try {
        WriteOverlay o(disk.stream(), int64_t(SIZE), missing);
        ADD_FAILURE() << "an overlay without a file";
    } catch (const std::runtime_error &x) {
        EXPECT_NE(std::string(x.what()).find(missing), std::string::npos) << x.what();
    }
    // No name of the overlay's file is left in the folder it was made in.
    {
        WriteOverlay o(disk.stream(), int64_t(SIZE), dir.path());
        uint8_t b = 1;
        ASSERT_TRUE(o.Write(0, &b, 1));
        EXPECT_EQ(system(("test -z \"$(ls -A " + dir.path() + ")\"").c_str()), 0);
    }
}
