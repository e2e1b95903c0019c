// The data ranges of files on disk: a sparse file gives the ranges that hold
// its writes and leaves its holes out, small holes are taken into the data
// around them, a file of holes only gives no range, and files that are not
// sparse, cannot be described in the ranges allowed, or are no regular file
// give none. A positioned read of a disk file reads inside a range.
#include "quillet/io/filedisk.h"
#include "quillet/io/sparsemap.h"
#include "tests/support/tempdir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{

const int64_t MiB = 1 << 20;

// A file of size bytes with the given texts written at their offsets.
void makefile(const std::string &path, int64_t size,
              const std::vector<std::pair<int64_t, std::string>> &writes)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    for (const auto &w : writes)
        ASSERT_EQ(pwrite(fd, w.second.data(), w.second.size(), w.first), (ssize_t)w.second.size());
    ASSERT_EQ(ftruncate(fd, size), 0);
    ::close(fd);
}

bool holesupported(const std::string &path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && (int64_t)st.st_blocks * 512 < st.st_size;
}

TEST(sparsemap, ranges_hold_every_write_and_leave_holes_out)
{
    kptest::tempdir dir;
    struct {
        const char *name;
        int64_t size;
        std::vector<std::pair<int64_t, std::string>> writes;
        int64_t minhole;
        size_t maxranges;
        bool sparse;   // the answer
        size_t ranges; // ranges given when sparse
        int64_t hole;  // an offset in a hole when sparse (-1: none checked)
    } cases[] = {
        {"three writes",
         8 * MiB,
         {{0, "alpha"}, {3 * MiB, "beta"}, {8 * MiB - 5, "gamma"}},
         65536,
         100,
         true,
         3,
         MiB},
        {"holes only", 4 * MiB, {}, 65536, 100, true, 0, 0},
        {"a small hole joins its neighbours", 2 * MiB, {{0, "a"}, {16384, "b"}}, 65536, 100, true, 1, MiB},
        {"a hole at the end", 2 * MiB, {{0, std::string(8192, 'x')}}, 65536, 100, true, 1, MiB},
        {"too many ranges", 8 * MiB, {{0, "a"}, {4 * MiB, "b"}}, 65536, 1, false, 0, -1},
    };
    for (auto &k : cases) {
        SCOPED_TRACE(k.name);
        std::string p = dir.file(k.name);
        makefile(p, k.size, k.writes);
        if (!holesupported(p)) GTEST_SKIP() << "the test folder's file system keeps no holes";
        std::vector<sparsemap::range> r;
        ASSERT_EQ(sparsemap::dataranges(ustring(p.c_str()), k.size, k.minhole, k.maxranges, r), k.sparse);
        if (!k.sparse) {
            EXPECT_TRUE(r.empty());
            continue;
        }
        ASSERT_EQ(r.size(), k.ranges);
        int64_t end = 0, used = 0;
        for (const auto &x : r) {
            EXPECT_GE(x.first, end) << "in order, without overlaps";
            EXPECT_GT(x.second, 0);
            end = x.first + x.second;
            used += x.second;
        }
        EXPECT_LE(end, k.size);
        EXPECT_LT(used, k.size);
        auto inside = [&](int64_t off) {
            for (const auto &x : r)
                if (off >= x.first && off < x.first + x.second) return true;
            return false;
        };
        for (const auto &w : k.writes)
            for (int64_t b = w.first; b < w.first + (int64_t)w.second.size(); b++)
                ASSERT_TRUE(inside(b)) << "written byte " << b;
        EXPECT_FALSE(inside(k.hole)) << k.hole;
    }
}

TEST(sparsemap, files_without_holes_and_other_entries_give_no_ranges)
{
    kptest::tempdir dir;
    std::string full = dir.file("full"), link = dir.file("link"), fifo = dir.file("fifo");
    std::string shrunk = dir.file("shrunk");
    makefile(full, 100000, {{0, std::string(100000, 'z')}});
    makefile(shrunk, 3000, {{0, std::string(3000, 's')}});
    ASSERT_EQ(::symlink(full.c_str(), link.c_str()), 0);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // path, size seen when it was walked (a file that shrank since is no
    // sparse file of its old size)
    std::vector<std::pair<std::string, int64_t>> cases = {
        {full, 100000}, {link, 100000}, {fifo, 10}, {dir.file("missing"), 10}, {full, 0}, {shrunk, 9000}};
    for (auto &k : cases) {
        SCOPED_TRACE(k.first);
        std::vector<sparsemap::range> r = {{1, 1}};
        EXPECT_FALSE(sparsemap::dataranges(ustring(k.first.c_str()), k.second, 65536, 100, r));
        EXPECT_TRUE(r.empty());
    }
}

TEST(sparsemap, a_disk_file_reads_at_an_offset)
{
    kptest::tempdir dir;
    std::string p = dir.file("f");
    makefile(p, 3 * MiB, {{2 * MiB, "middle"}});
    fileref f(new filedisk(ustring(p.c_str()), true, false));
    char buf[16] = {};
    EXPECT_EQ(f->readfile(6, 2 * MiB, buf), 6);
    EXPECT_EQ(std::string(buf, 6), "middle");
    EXPECT_EQ(f->readfile(16, 3 * MiB - 4, buf), 4) << "short at the end of the file";
    EXPECT_EQ(f->readfile(16, 3 * MiB, buf), 0);
    EXPECT_FALSE(f->iserror(0));
}

} // namespace
