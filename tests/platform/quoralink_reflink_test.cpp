// On an appliance folder whose file system shares blocks (a loop-mounted XFS
// image, made here when the tests run as root), a file copy inside the
// appliance shares the source's blocks instead of writing them again: it
// reads back equal, costs next to no space and stays as it was when its base
// changes; a range off the block grid shares its whole blocks and copies its
// edges, one that cannot be shared is copied. On a file system that shares
// nothing (tmpfs) the same copies are made byte by byte.
#include "tests/platform/quoralink_fixture.h"

#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

using qltest::P;

namespace
{

// An appliance whose folder is a mount point made for the test.
class quoralink_mounted : public qltest::appliance
{
  protected:
    bool mounted = false;

    // Mounts the file system at host(); false when this machine cannot.
    virtual bool mount_folder() = 0;

    void SetUp() override
    {
        if (geteuid() != 0) GTEST_SKIP() << "needs root to mount the appliance folder";
        if (!mount_folder()) GTEST_SKIP() << "the appliance folder's file system could not be mounted here";
        mounted = true;
        qltest::appliance::SetUp();
    }

    void TearDown() override
    {
        if (!mounted) return;
        qltest::appliance::TearDown();
        EXPECT_EQ(system(("umount '" + host() + "'").c_str()), 0);
    }

    // Bytes in use on the appliance folder's file system, after its writes reached it.
    uint64_t used_bytes()
    {
        int fd = open(host().c_str(), O_RDONLY | O_DIRECTORY);
        if (fd < 0) return 0;
        syncfs(fd);
        struct statvfs vs;
        uint64_t used = fstatvfs(fd, &vs) == 0 ? (uint64_t)(vs.f_blocks - vs.f_bfree) * vs.f_frsize : 0;
        close(fd);
        return used;
    }

    // Copies the whole of src into dst in windows of the given size; the bytes the stand-in copied
    // instead of sharing go to *by_copy.
    void copy_in_windows(int src, int dst, uint64_t size, uint64_t window, uint64_t *by_copy)
    {
        uint64_t off = 0, done = 0;
        for (int polls = 0; off < size && polls < 1000; polls++) {
            ASSERT_EQ(zqp_filecopy_status(src, dst, off, window, &done), 0);
            ASSERT_GT(done, 0u);
            off += done;
        }
        EXPECT_EQ(off, size);
        zqp_filecopy_stats_t fs;
        ASSERT_EQ(zqp_get_filecopy_stats(src, dst, &fs), 0);
        EXPECT_EQ(fs.words[0], size);
        *by_copy = fs.words[2];
        ASSERT_EQ(zqp_filecopy_stop(cd, dst), 0);
    }

    int open_rw(const char *path, int flags)
    {
        zqp_path_t p = P(path);
        int fd = -1;
        EXPECT_EQ(zqp_open_file(cd, &p, flags, 0666, &fd), 0) << path;
        return fd;
    }

    // True when every extent of the appliance file at path is shared with another file.
    bool all_shared(const char *path)
    {
        int fd = open((host() + path).c_str(), O_RDONLY);
        if (fd < 0) return false;
        std::vector<char> buf(sizeof(struct fiemap) + 64 * sizeof(struct fiemap_extent));
        struct fiemap *fm = (struct fiemap *)buf.data();
        fm->fm_start = 0;
        fm->fm_length = FIEMAP_MAX_OFFSET;
        fm->fm_flags = FIEMAP_FLAG_SYNC;
        fm->fm_extent_count = 64;
        bool ok = ioctl(fd, FS_IOC_FIEMAP, fm) == 0 && fm->fm_mapped_extents > 0;
        for (unsigned i = 0; ok && i < fm->fm_mapped_extents; i++)
            ok = (fm->fm_extents[i].fe_flags & FIEMAP_EXTENT_SHARED) != 0;
        close(fd);
        return ok;
    }
};

class quoralink_shared_blocks : public quoralink_mounted
{
  protected:
    bool mount_folder() override
    {
        std::string image = dir.file("xfs.img"), at = host();
        std::string make = "truncate -s 512M '" + image + "' && mkfs.xfs -q -m reflink=1 '" + image +
                           "' >/dev/null 2>&1 && mkdir -p '" + at + "' && mount -o loop '" + image + "' '" +
                           at + "' 2>/dev/null";
        return system(make.c_str()) == 0;
    }
};

class quoralink_unshared_blocks : public quoralink_mounted
{
  protected:
    bool mount_folder() override
    {
        std::string at = host();
        return system(("mkdir -p '" + at + "' && mount -t tmpfs -o size=64M tmpfs '" + at + "' 2>/dev/null")
                          .c_str()) == 0;
    }
};

} // namespace

TEST_F(quoralink_shared_blocks, copy_forward_shares_whole_files_and_copies_unaligned_ranges)
{
    // Three whole windows and a last part block: all of it is shared.
    std::string data = qltest::noise(3 * 1048576 + 123, 5);
    ASSERT_EQ(put("/su/base", data), 0);
    int src = open_rw("/su/base", 0);
    int dst = open_rw("/su/next", 0x102);
    ASSERT_EQ(zqp_filecopy_start(src, dst, nullptr), 0);
    uint64_t off = 0, done = 0;
    for (int polls = 0; off < data.size() && polls < 10; polls++) {
        ASSERT_EQ(zqp_filecopy_status(src, dst, off, 1048576, &done), 0);
        ASSERT_GT(done, 0u);
        off += done;
    }
    EXPECT_EQ(off, data.size());
    zqp_filecopy_stats_t fs;
    ASSERT_EQ(zqp_get_filecopy_stats(src, dst, &fs), 0);
    EXPECT_EQ(fs.words[0], data.size());
    EXPECT_EQ(fs.words[2], 0u) << "bytes copied instead of shared";
    ASSERT_EQ(zqp_filecopy_stop(cd, dst), 0);
    ASSERT_EQ(zqp_close_file(dst), 0);

    // A region at an offset inside a block cannot be shared: it is copied.
    int slice = open_rw("/su/slice", 0x102);
    ASSERT_EQ(zqp_filecopy_region_start(src, 1000000, 500000, slice, 0, nullptr), 0);
    ASSERT_EQ(zqp_filecopy_status(src, slice, 0, 500000, &done), 0);
    EXPECT_EQ(done, 500000u);
    ASSERT_EQ(zqp_get_filecopy_stats(src, slice, &fs), 0);
    EXPECT_EQ(fs.words[2], 500000u);
    ASSERT_EQ(zqp_filecopy_stop(cd, slice), 0);
    ASSERT_EQ(zqp_close_file(slice), 0);
    ASSERT_EQ(zqp_close_file(src), 0);

    EXPECT_EQ(get("/su/next"), data);
    EXPECT_EQ(get("/su/slice"), data.substr(1000000, 500000));
    EXPECT_TRUE(all_shared("/su/next"));
    // The base stays as it was after the copy's blocks were shared.
    EXPECT_EQ(get("/su/base"), data);
}

TEST_F(quoralink_shared_blocks, shared_copy_costs_little_space_and_keeps_its_bytes_when_the_base_changes)
{
    const size_t size = 32u << 20;
    std::string data = qltest::noise(size, 11);
    ASSERT_EQ(put("/su/base", data), 0);
    uint64_t before = used_bytes();
    int src = open_rw("/su/base", 0x2);
    int dst = open_rw("/su/next", 0x102);
    ASSERT_EQ(zqp_filecopy_start(src, dst, nullptr), 0);
    uint64_t by_copy = 0;
    ASSERT_NO_FATAL_FAILURE(copy_in_windows(src, dst, size, 4u << 20, &by_copy));
    EXPECT_EQ(by_copy, 0u);
    ASSERT_EQ(zqp_close_file(dst), 0);
    uint64_t after = used_bytes();
    EXPECT_LT(after - before, (uint64_t)size / 16) << "the copy took space of its own";

    // A change of the base writes new blocks of the base only.
    std::string patch = qltest::noise(1u << 20, 12);
    uint64_t wrote = 0;
    ASSERT_EQ(zqp_write(src, patch.data(), patch.size(), 4096, &wrote), 0);
    ASSERT_EQ(wrote, patch.size());
    ASSERT_EQ(zqp_close_file(src), 0);
    EXPECT_EQ(get("/su/next"), data);
    std::string changed = data;
    changed.replace(4096, patch.size(), patch);
    EXPECT_EQ(get("/su/base"), changed);
}

TEST_F(quoralink_shared_blocks, range_off_the_block_grid_shares_its_whole_blocks_and_copies_its_edges)
{
    // Windows of 1,000,000 bytes leave every window after the first starting inside a block, at
    // the same place in the source's block as in the target's.
    const size_t size = 6u << 20;
    std::string data = qltest::noise(size + 8192, 13);
    ASSERT_EQ(put("/su/base", data), 0);
    int src = open_rw("/su/base", 0);
    int dst = open_rw("/su/part", 0x102);
    ASSERT_EQ(zqp_filecopy_region_start(src, 8192, size - 777, dst, 0, nullptr), 0);
    uint64_t by_copy = 0;
    ASSERT_NO_FATAL_FAILURE(copy_in_windows(src, dst, size - 777, 1000000, &by_copy));
    EXPECT_GT(by_copy, 0u) << "the edges inside blocks are copied";
    EXPECT_LT(by_copy, 8u * 2 * 4096) << "at most two blocks per window are copied";
    ASSERT_EQ(zqp_close_file(dst), 0);
    ASSERT_EQ(zqp_close_file(src), 0);
    EXPECT_EQ(get("/su/part"), data.substr(8192, size - 777));
}

TEST_F(quoralink_unshared_blocks, copies_are_made_whole_where_nothing_can_be_shared)
{
    struct range {
        uint64_t offset, length, window;
    };
    const range cases[] = {
        {0, 3 * 1048576 + 123, 1048576}, // whole blocks, last part block
        {8192, 2 * 1048576, 1000000},    // windows inside blocks, in the same place
        {1000, 700000, 300000},          // off the grid
    };
    // Without the stand-in's shared store, which would otherwise keep these copies once.
    setenv("ZQPSTUB_SHARE_COPIES", "0", 1);
    zqpstub_reset();
    std::string data = qltest::noise(4u << 20, 21);
    ASSERT_EQ(put("/su/base", data), 0);
    int n = 0;
    for (const range &c : cases) {
        std::string name = "/su/copy" + std::to_string(n++);
        int src = open_rw("/su/base", 0);
        int dst = open_rw(name.c_str(), 0x102);
        ASSERT_EQ(zqp_filecopy_region_start(src, c.offset, c.length, dst, 0, nullptr), 0);
        uint64_t by_copy = 0;
        ASSERT_NO_FATAL_FAILURE(copy_in_windows(src, dst, c.length, c.window, &by_copy));
        EXPECT_EQ(by_copy, c.length) << name;
        ASSERT_EQ(zqp_close_file(dst), 0);
        ASSERT_EQ(zqp_close_file(src), 0);
        EXPECT_EQ(get(name.c_str()), data.substr(c.offset, c.length)) << name;
    }
    // A whole-file clone inside the appliance copies too.
    zqp_path_t from = qltest::P("/su/base"), to = qltest::P("/su/clone");
    uint64_t job = 0;
    ASSERT_EQ(zqp_clone_start(cd, &from, &to, 0, &job), 0);
    EXPECT_EQ(get("/su/clone"), data);
    unsetenv("ZQPSTUB_SHARE_COPIES");
}
