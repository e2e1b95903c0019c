// On an appliance folder whose file system shares blocks (a loop-mounted XFS
// image, made here when the tests run as root), a file copy inside the
// appliance shares the source's blocks instead of writing them again, a
// range that cannot be shared is copied, and both read back equal.
#include "tests/platform/quoralink_fixture.h"

#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <vector>

using qltest::P;

namespace
{

class quoralink_shared_blocks : public qltest::appliance
{
  protected:
    bool mounted = false;

    void SetUp() override
    {
        if (geteuid() != 0) GTEST_SKIP() << "needs root to loop-mount an XFS image";
        std::string image = dir.file("xfs.img"), at = host();
        std::string make = "truncate -s 512M '" + image + "' && mkfs.xfs -q -m reflink=1 '" + image +
                           "' >/dev/null 2>&1 && mkdir -p '" + at + "' && mount -o loop '" + image + "' '" +
                           at + "' 2>/dev/null";
        if (system(make.c_str()) != 0) GTEST_SKIP() << "no XFS image could be loop-mounted here";
        mounted = true;
        qltest::appliance::SetUp();
    }

    void TearDown() override
    {
        if (!mounted) return;
        qltest::appliance::TearDown();
        EXPECT_EQ(system(("umount '" + host() + "'").c_str()), 0);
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
