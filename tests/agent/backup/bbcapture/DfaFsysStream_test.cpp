// The storage-layer file stream over a local file device: a file written at
// positions reads back equal and its size is known; an incomplete read, a
// seek elsewhere than the position and a missing file are errors; an owned
// file is closed at the stream's end, a borrowed one is not.
#include "agent/backup/bbcapture/DfaFsysStream.h"
#include "bxr/lib/storage/fsys.h"
#include "tests/support/filetext.h"
#include "tests/support/tempdir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdexcept>
#include <stdlib.h>
#include <string>
#include <unistd.h>

namespace
{

struct dfafsysstream : ::testing::Test {
    kptest::tempdir dir;
    aftdinfo *info = nullptr;
    fsys_handle h = {DEV_TYPE_AFTD, nullptr};
    void SetUp() override
    {
        info = (aftdinfo *)calloc(1, sizeof *info);
        info->nfs_cd = -1;
        info->access_mode = AFTD_ACCESS_LOCAL;
        info->dirsep = '/';
        h.info = info;
    }
    void TearDown() override { free(info); }
    int open(const std::string &name, int flags)
    {
        int fd = -1;
        errinfo *e = fsys_open(&h, dir.file(name).c_str(), flags, 0600, 0, &fd);
        err_free(e);
        return fd;
    }
};

} // namespace

TEST_F(dfafsysstream, a_file_written_at_positions_reads_back_equal)
{
    int fd = open("image", O_RDWR | O_CREAT | O_TRUNC);
    ASSERT_GE(fd, 0);
    DfaFsysStream s(&h, fd, 1);
    std::string a(4096, 'a'), b(1000, 'b');
    s.SetPosition(0);
    EXPECT_EQ(s.Write((const uint8_t *)a.data(), 0, 4096), 4096);
    EXPECT_EQ(s.GetPosition(), 0); // callers position each write
    s.SetPosition(4096);
    EXPECT_EQ(s.Write((const uint8_t *)b.data(), 0, 1000), 1000);
    s.Flush();
    EXPECT_EQ(s.GetFileSize(), 5096);
    EXPECT_EQ(kptest::filetext(dir.file("image")), a + b);

    std::string back(5096, 0);
    s.SetPosition(0);
    EXPECT_EQ(s.Read((uint8_t *)&back[0], 0, 4096), 4096);
    EXPECT_EQ(s.GetPosition(), 4096);
    EXPECT_EQ(s.Read((uint8_t *)&back[0], 4096, 1000), 1000);
    EXPECT_EQ(back, a + b);
    s.SetPosition(5096);
    EXPECT_EQ(s.Seek(0, SEEK_CUR), 5096);
    // The last piece is shorter than asked: an incomplete read.
    s.SetPosition(5000);
    try {
        s.Read((uint8_t *)&back[0], 0, 200);
        ADD_FAILURE() << "an incomplete read returned";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "DfaFsysStream::Read Incomplete read");
    }
    EXPECT_EQ(s.GetPosition(), 5000);
    EXPECT_THROW(s.Seek(10, SEEK_SET), std::runtime_error);
    EXPECT_EQ(s.GetPosition(), 5000);
    StreamRegion region;
    region.imageStart = 1000;
    region.sourceStart = 0;
    EXPECT_EQ(s.SeekInRegion(region, 1100, SEEK_SET), 100);
    EXPECT_EQ(s.GetPosition(), 100);
}

TEST_F(dfafsysstream, an_owned_file_is_closed_at_the_end_and_a_borrowed_one_is_not)
{
    int owned = open("owned", O_RDWR | O_CREAT);
    int borrowed = open("borrowed", O_RDWR | O_CREAT);
    ASSERT_GE(owned, 0);
    ASSERT_GE(borrowed, 0);
    {
        DfaFsysStream a(&h, owned, 1);
        DfaFsysStream b(&h, borrowed, 0);
    }
    EXPECT_EQ(fcntl(owned, F_GETFD), -1);
    EXPECT_NE(fcntl(borrowed, F_GETFD), -1);
    close(borrowed);
    DfaFsysStream none(&h, 12345, 0);
    try {
        none.GetFileSize();
        ADD_FAILURE() << "a size without a file";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "DfaFsysStream::Could not find the size of fsystream. \n");
    }
    uint8_t byte = 0;
    EXPECT_THROW(none.Write(&byte, 0, 1), std::runtime_error);
}
