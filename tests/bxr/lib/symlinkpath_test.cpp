// Links followed in place: absolute and relative targets, a path that is no
// link, a missing one, a chain of 20 links and one of 21, and a target too
// long for the buffer, which leaves the path as it was.
#include "bxr/lib/symlinkpath.h"
#include "tests/support/tempdir.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// Each row gives a starting path, the result and errno it must yield, and the text the buffer must
// hold afterwards.
TEST(ResolveSymlink, FollowsLinksInPlace)
{
    kptest::tempdir dir;
    const std::string d = dir.path();
    ASSERT_EQ(mkdir((d + "/x").c_str(), 0755), 0);
    ASSERT_EQ(close(creat((d + "/x/b").c_str(), 0644)), 0);
    ASSERT_EQ(symlink("b", (d + "/x/a").c_str()), 0);
    ASSERT_EQ(symlink((d + "/x/a").c_str(), (d + "/abs").c_str()), 0);
    // A relative target counts from the link's own folder: rel becomes x/a, and a's target b then
    // becomes x/b, not b beside rel.
    ASSERT_EQ(symlink("x/a", (d + "/rel").c_str()), 0);
    ASSERT_EQ(symlink("gone", (d + "/x/dangling").c_str()), 0);
    // c0 to c20 are links and c21 is a file, so c1 passes 20 links to reach it, while c0 needs 21
    // and stops at c20.
    for (int i = 0; i < 21; i++)
        ASSERT_EQ(symlink(("c" + std::to_string(i + 1)).c_str(), (d + "/c" + std::to_string(i)).c_str()), 0);
    ASSERT_EQ(close(creat((d + "/c21").c_str(), 0644)), 0);
    struct row {
        std::string path;
        int result, error;
        std::string after;
    } rows[] = {
        {d + "/x/a", 1, 0, d + "/x/b"},
        {d + "/abs", 1, 0, d + "/x/b"},
        {d + "/rel", 1, 0, d + "/x/b"},
        {d + "/x/b", 1, 0, d + "/x/b"},
        {d + "/x/dangling", 0, ENOENT, d + "/x/gone"},
        {d + "/c1", 1, 0, d + "/c21"},
        {d + "/c0", 0, ELOOP, d + "/c20"},
    };
    for (const row &r : rows) {
        char path[4096];
        snprintf(path, sizeof path, "%s", r.path.c_str());
        errno = 0;
        EXPECT_EQ(resolveSymlink(path, sizeof path), r.result) << r.path;
        // Saved at once, because later checks may change errno; it is compared just for the rows
        // that expect a failure.
        int error = errno;
        if (r.error != 0) {
            EXPECT_EQ(error, r.error) << r.path;
        }
        EXPECT_EQ(path, r.after) << r.path;
    }
}

TEST(ResolveSymlink, TargetTooLongLeavesThePath)
{
    kptest::tempdir dir;
    const std::string link = dir.path() + "/l";
    ASSERT_EQ(symlink(std::string(200, 'n').c_str(), link.c_str()), 0);
    // The folder, 200 name bytes and the terminator need link.size() + 200 bytes, 50 more than
    // this buffer has.
    std::string buf(link.size() + 150, '\0');
    memcpy(buf.data(), link.c_str(), link.size() + 1);
    errno = 0;
    EXPECT_EQ(resolveSymlink(buf.data(), buf.size()), 0);
    EXPECT_EQ(errno, ENAMETOOLONG);
    EXPECT_STREQ(buf.c_str(), link.c_str());
}

} // namespace
