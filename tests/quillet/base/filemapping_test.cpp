// Mapping kinds, the copy-on-write tail placed right after the file part,
// preallocation by byte writes, and physical extents: empty off XFS, and on
// a loop-mounted XFS image (root only) equal to what xfs_io's bmap reports.
#include "quillet/base/file.h"
#include "tests/quillet/io/shell.h"
#include "tests/quillet/logcapture.h"
#include "tests/support/tempdir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{

file openrw(const std::string &path, size_t size)
{
    std::string bytes(size, 'f');
    FILE *f = fopen(path.c_str(), "w");
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
    file h;
    EXPECT_TRUE(h.open(ustring(path.c_str()), O_RDWR));
    return h;
}

} // namespace

TEST(filemapping, KindsOfMapping)
{
    kptest::tempdir dir;
    kptest::logcapture log;
    file h = openrw(dir.file("a"), 1000);
    maprecord rec{};
    unsigned char *z1 = h.map(0, 0, 0, false, rec), *z2 = h.map(0, 1, 0, true, rec);
    EXPECT_NE(nullptr, z1);
    EXPECT_EQ(z1, z2);
    EXPECT_EQ(0u, rec.fileaddr | rec.filelen | rec.extaddr | rec.extlen);
    file::unmap(rec);
    EXPECT_EQ(nullptr, h.map(10, 3, 0, false, rec));

    // Kind 1 lengthens the file first; writes reach it.
    unsigned char *p = h.map(8192, 1, 0, false, rec);
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(8192, h.maxoff());
    p[8000] = 'W';
    file::unmap(rec);
    EXPECT_EQ(0u, rec.fileaddr);
    char c = 0;
    h.read(1, 8000, &c);
    EXPECT_EQ('W', c);

    // Kind 2: a 5000-byte file part and a 4096-byte tail at +8192; nothing
    // reaches the file.
    file g = openrw(dir.file("b"), 5000);
    p = g.map(12000, 2, 0, false, rec);
    ASSERT_NE(nullptr, p);
    EXPECT_EQ((uint64_t)p, rec.fileaddr);
    EXPECT_EQ(5000u, rec.filelen);
    EXPECT_EQ((uint64_t)p + 8192, rec.extaddr);
    EXPECT_EQ(4096u, rec.extlen);
    EXPECT_EQ('f', p[4999]);
    memset(p, 'x', 12000);
    file::unmap(rec);
    g.read(1, 0, &c);
    EXPECT_EQ('f', c);
    EXPECT_EQ(5000, g.maxoff());
    // Not longer than the file's page end: the file part alone.
    p = g.map(6000, 2, 0, true, rec);
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(0u, rec.extaddr);
    file::unmap(rec);

    // Over an empty file: only the tail.
    file e = openrw(dir.file("c"), 0);
    p = e.map(100, 2, 0, false, rec);
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(0u, rec.fileaddr);
    EXPECT_EQ((uint64_t)p, rec.extaddr);
    EXPECT_EQ(4096u, rec.extlen);
    p[4095] = 1;
    file::unmap(rec);
    EXPECT_EQ(0, domap_total());
}

TEST(filemapping, ExtendWritesOneBytePerPage)
{
    kptest::tempdir dir;
    kptest::logcapture log;
    file h = openrw(dir.file("a"), 300);
    h.extend(10000);
    struct stat st;
    ASSERT_EQ(0, stat(dir.file("a").c_str(), &st));
    EXPECT_EQ(10000, st.st_size);
    std::vector<char> bytes(10000);
    h.read(10000, 0, bytes.data());
    EXPECT_EQ(std::vector<char>(10000, 0), bytes);
    std::vector<physicalextent> ext{{1, 1}};
    h.physicalblocks(ext);
    if (!h.isxfs()) {
        EXPECT_TRUE(ext.empty());
    }
}

TEST(filemapping, PhysicalBlocksOnXfsMatchXfsIo)
{
    if (geteuid() != 0 || access("/usr/sbin/mkfs.xfs", X_OK) != 0) GTEST_SKIP() << "needs root and xfsprogs";
    kptest::tempdir dir;
    kptest::logcapture log;
    std::string img = dir.file("xfs.img"), mnt = dir.file("mnt");
    mkdir(mnt.c_str(), 0700);
    int rc = 0;
    kptest::shell("truncate -s 300M " + img + " && mkfs.xfs -q " + img, &rc);
    ASSERT_EQ(0, rc);
    kptest::shell("mount -o loop " + img + " " + mnt, &rc);
    if (rc != 0) GTEST_SKIP() << "no loop mount here";
    struct unmount {
        std::string m;
        ~unmount() { kptest::shell("umount " + m); }
    } guard{mnt};
    std::string path = mnt + "/f";
    // Three extents with holes between them.
    kptest::shell("xfs_io -f -c 'pwrite 0 64k' -c 'pwrite 1m 64k' -c 'pwrite 3m 128k' -c fsync " + path, &rc);
    ASSERT_EQ(0, rc);
    file h;
    ASSERT_TRUE(h.open(ustring(path.c_str()), O_RDWR));
    EXPECT_TRUE(h.isxfs());
    std::vector<physicalextent> ext;
    h.physicalblocks(ext);
    std::string bmap =
        kptest::shell("xfs_io -r -c 'bmap' " + path + " | awk 'NR>1 && $3 != \"hole\" {print $3}'");
    std::string mine;
    for (const physicalextent &e : ext)
        mine += (mine.empty() ? "" : "\n") + std::to_string(e.block) + ".." +
                std::to_string(e.block + e.length - 1);
    EXPECT_EQ(bmap, mine);
    EXPECT_EQ(3u, ext.size());
    // The allocation request is gone from current kernels: the fallback runs.
    file g;
    ASSERT_TRUE(g.create(ustring((mnt + "/g").c_str()), O_RDWR, 0600));
    g.extend(10000);
    EXPECT_EQ(10000, g.maxoff());
    file empty;
    ASSERT_TRUE(empty.create(ustring((mnt + "/e").c_str()), O_RDWR, 0600));
    empty.physicalblocks(ext);
    EXPECT_TRUE(ext.empty());
}
