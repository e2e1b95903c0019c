// Stream files and the sparse restore pipe: holes become sparse regions (seen
// through SEEK_DATA and the blocks allocated), a planted link at the target
// is not followed, a file shortened while read reads as zeros, failures are
// graded (ENOSPC on a small tmpfs is fatal, 157), and a table of zero-run
// layouts through the restore pipe.
#include "quillet/direlem/direlem.h"
#include "quillet/io/filepipestream.h"
#include "quillet/io/filestream.h"
#include "quillet/base/runstage.h"
#include "tests/quillet/io/filebytes.h"
#include "tests/quillet/logcapture.h"
#include "tests/quillet/outputlines.h"
#include "tests/support/tempdir.h"

#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{

using kptest::mem;
using kptest::readfile;

// The nominal size matters: createforrestore gives the new file this length before any content
// arrives.
DIRELEM element(const std::string &path, uint64_t size)
{
    DIRELEM e;
    e.setpath(upath(ustring(path.c_str())));
    e.set_nominalsize(size);
    return e;
}

// Offset of the first data at or after off (the size when none).
off_t nextdata(const std::string &path, off_t off)
{
    int fd = open(path.c_str(), O_RDONLY);
    // SEEK_DATA fails when only a hole remains up to the end, which is why a negative result
    // becomes the file size.
    off_t r = lseek(fd, off, SEEK_DATA);
    struct stat st;
    fstat(fd, &st);
    close(fd);
    return r < 0 ? st.st_size : r;
}

int64_t allocated(const std::string &path)
{
    struct stat st;
    stat(path.c_str(), &st);
    // st_blocks counts units of 512 bytes whatever the block size of the file system.
    return (int64_t)st.st_blocks * 512;
}

} // namespace

TEST(filestream, RestoreWritesHolesAndData)
{
    kptest::tempdir dir;
    kptest::logcapture log;
    std::string path = dir.file("r");
    DIRELEM e = element(path, 1 << 20);
    filestream f;
    EXPECT_TRUE(f.createforrestore(e, false));
    EXPECT_FALSE(f.iserror(2));
    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st));
    EXPECT_EQ(1 << 20, st.st_size); // final length before any data
    fileref hole;
    // The null fileref stands for 512 KiB of zeros. Writing it returns the full count and moves
    // the position, so the ten digits that follow land at offset 524288.
    hole.create_filenull(512 * 1024);
    EXPECT_EQ(512 * 1024, f.writefilenext(hole));
    EXPECT_EQ(10, f.writefilenext(mem("0123456789")));
    f.close();
    EXPECT_EQ(0, f.closefile());
    std::string bytes = kptest::readfile(path);
    EXPECT_EQ("0123456789", bytes.substr(512 * 1024, 10));
    EXPECT_EQ(std::string(512 * 1024, '\0'), bytes.substr(0, 512 * 1024));
    EXPECT_EQ(512 * 1024, nextdata(path, 0));
    // Had the zeros been written out, they alone would take 512 KiB of blocks.
    EXPECT_LT(allocated(path), 512 * 1024);
}

TEST(filestream, PlantedLinkIsNotFollowed)
{
    kptest::tempdir dir;
    kptest::logcapture diag;
    kptest::outputlines log;
    std::string victim = dir.file("victim"), target = dir.file("target");
    {
        std::ofstream(victim) << "precious";
    }
    ASSERT_EQ(0, symlink(victim.c_str(), target.c_str()));
    filestream f;
    // The call returns true even though the file could not be created; the failure is seen through
    // iserror, at grade 1 but not at the fatal grade 0.
    EXPECT_TRUE(f.createforrestore(element(target, 100), false));
    EXPECT_TRUE(f.iserror(1));
    EXPECT_FALSE(f.iserror(0));
    // A stream that never opened takes 0 bytes, unlike the -1 of a write that fails on an open
    // file.
    EXPECT_EQ(0, f.writefilenext(mem("x")));
    EXPECT_EQ("precious", kptest::readfile(victim));
    EXPECT_TRUE(log.has("I/O error: Unable to create file during restore"));
}

TEST(filestream, ReadingGradesAndShortFiles)
{
    kptest::tempdir dir;
    kptest::logcapture log;
    filestream missing;
    missing.create(upath(ustring(dir.file("none").c_str())), 10, false, false, false);
    EXPECT_TRUE(missing.iserror(1));
    EXPECT_FALSE(missing.iserror(0));
    char b[4];
    EXPECT_EQ(0, missing.readfilenext(4, b));
    // Closing a stream that never opened is not an error.
    EXPECT_EQ(0, missing.closefile());

    std::string path = dir.file("f");
    {
        std::ofstream(path) << "abcdefgh";
    }
    filestream f;
    f.create(upath(ustring(path.c_str())), 8, true, false, false);
    EXPECT_FALSE(f.iserror(2));
    EXPECT_EQ(8u, f.size());
    // The cut comes after create, so the stream still works with its length of 8 while 3 bytes
    // remain on disk.
    ASSERT_EQ(0, truncate(path.c_str(), 3)); // shortened while read
    char buf[8];
    // Filling with x proves that the zeros after abc are put there by getslice64 and are not left
    // over in the buffer.
    memset(buf, 'x', sizeof buf);
    f.getslice64(0, 8, buf);
    EXPECT_EQ(std::string("abc\0\0\0\0\0", 8), std::string(buf, 8));
    // The sequential read reports the short count instead of padding. Getting 3 also shows that
    // getslice64 left the sequential position at the start.
    EXPECT_EQ(3, f.readfilenext(8, buf));

    filestream enc;
    // With the last argument true, the same plain file is refused at create with grade 1, and
    // reads then give 0 bytes.
    enc.create(upath(ustring(path.c_str())), 8, false, false, true);
    EXPECT_TRUE(enc.iserror(1));
    EXPECT_EQ(0, enc.readfilenext(4, b));
}

TEST(filestream, NoSpaceIsFatal)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a small tmpfs";
    kptest::tempdir dir;
    kptest::logcapture log;
    std::string mnt = dir.file("small");
    mkdir(mnt.c_str(), 0700);
    // The 256 KiB written below is four times what this file system holds, so the write must run
    // out of space.
    if (mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=64k") != 0) GTEST_SKIP() << "cannot mount tmpfs";
    // Unmounts on every way out, including a failed ASSERT. It is declared after dir and so
    // destroyed before it, and the streams live in inner blocks so that none is open when umount
    // runs.
    struct unmount {
        std::string m;
        ~unmount() { umount(m.c_str()); }
    } guard{mnt};
    // The run stage is shared by the whole process; resetting it makes the exit code checked below
    // come from this write alone.
    RunStage::reset();
    {
        filestream f;
        // A nominal size of 0 lets creation succeed, leaving the write as the step that fails.
        f.createforrestore(element(mnt + "/big", 0), false);
        ASSERT_FALSE(f.iserror(2));
        EXPECT_EQ(-1, f.writefilenext(mem(std::string(256 * 1024, 'x'))));
        EXPECT_TRUE(f.iserror(0));
    }
    EXPECT_EQ(157u, RunStage::exitcode());
    EXPECT_EQ(RunStage::RSTAGE_FINAL, RunStage::stage());
    RunStage::reset();
    // The same failing write now gives -1 with grade 1 and leaves the exit code at 0. The switch
    // is static, so it has to be put back for later tests.
    filestream::nonfatalwrites = true;
    {
        filestream f;
        f.createforrestore(element(mnt + "/big", 0), false);
        EXPECT_EQ(-1, f.writefilenext(mem(std::string(256 * 1024, 'x'))));
        EXPECT_TRUE(f.iserror(1));
        EXPECT_FALSE(f.iserror(0));
    }
    filestream::nonfatalwrites = false;
    EXPECT_EQ(0u, RunStage::exitcode());
}

TEST(filepipestream, ZeroRunsTable)
{
    kptest::tempdir dir;
    kptest::logcapture log;
    // Runs of 1 MiB and 300 KiB exceed these 128 KiB and become holes; the runs of 1000 and 2048
    // zeros and the single zero byte are written as data.
    const int threshold = 131072;
    std::string data(4096, 'd');
    std::string tail(4096, 'd');
    // The index runs backwards from the last byte, so the first 2048 rounds zero the second half
    // of the block.
    for (int i = 0; i < 4096; i++)
        tail[(size_t)(4096 - 1 - i)] = i < 2048 ? '\0' : 'd'; // 2 KiB trailing zeros
    struct runcase {
        const char *what;
        std::vector<std::string> chunks; // in stream order, put reversed
        int64_t firstdata;               // offset of the first data seen through SEEK_DATA
        bool lasthole;                   // a hole before the last byte
    } cases[] = {
        {"1 MiB of zeros, then data", {std::string(1 << 20, '\0'), data}, 1 << 20, false},
        {"data, then 300 KiB of zeros", {data, std::string(300 * 1024, '\0')}, 0, true},
        {"1000 zeros between data", {data, std::string(1000, '\0'), data}, 0, false},
        {"short trailing zeros written whole", {tail, data}, 0, false},
        {"one zero byte", {std::string(1, '\0')}, 0, false},
    };
    int n = 0;
    for (const runcase &c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = dir.file("r" + std::to_string(n++)), expect;
        for (const std::string &s : c.chunks)
            expect += s;
        {
            fileref pipe;
            create_filepipestream(pipe, element(path, expect.size()), false, false, false, threshold);
            EXPECT_FALSE(pipe->iserror(2));
            std::vector<int64_t> offsets;
            // Offsets are worked out in stream order first because the chunks are put last to
            // first. Data, 1000 zeros, data gives 0, 4096 and 5096, put as 5096, 4096, 0.
            int64_t at = 0;
            for (const std::string &s : c.chunks) {
                offsets.push_back(at);
                at += (int64_t)s.size();
            }
            // The test comes before the decrement, so index 0 is still visited and the unsigned
            // index does not wrap inside the body.
            for (size_t i = c.chunks.size(); i-- > 0;)
                pipe->setslice64(offsets[i], mem(c.chunks[i]));
            // The commit, and then the pipe's destruction at the end of the block, come before the
            // file is read back.
            EXPECT_TRUE(pipe->commit());
        }
        EXPECT_EQ(expect, kptest::readfile(path));
        EXPECT_EQ(c.firstdata, nextdata(path, 0));
        if (c.lasthole) {
            // The last byte is written even when it is zero. Here the size is 4096 + 307200 =
            // 311296, the last byte is at 311295, and its block starts at 75 * 4096 = 307200,
            // where the hole ends.
            EXPECT_EQ(((int64_t)expect.size() - 1) / 4096 * 4096,
                      nextdata(path, 4096)); // the last byte's block
        }
    }
}
