// File-system operations: the copy keeps holes (checked with SEEK_HOLE, du
// and cp --sparse), copies a prefix, preallocates, and carries the mode;
// links, access and listing; tree removal that never follows a symbolic link
// and, when it cannot finish, leaves no directory open to others.
#include "quillet/base/platerror.h"
#include "quillet/io/filesys.h"
#include "tests/quillet/io/shell.h"
#include "tests/quillet/logcapture.h"
#include "tests/support/tempdir.h"

#include <errno.h>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{

class FilesysTest : public testing::Test
{
  protected:
    std::string path(const std::string &name) const { return dir.file(name); }
    static ustring u(const std::string &s) { return ustring(s.c_str()); }

    // Writes content (holes are written as zero bytes, not left out).
    void write(const std::string &name, const std::vector<unsigned char> &content, int mode = 0640)
    {
        // The mode given to open is cut by the umask and ignored for an existing file, so fchmod
        // sets it exactly afterwards. A failed ASSERT returns from this helper only; callers wrap
        // it in ASSERT_NO_FATAL_FAILURE to stop the test as well.
        int fd = ::open(path(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, content.data(), content.size()), (ssize_t)content.size());
        ::fchmod(fd, (mode_t)mode);
        ::close(fd);
    }
    // A file that cannot be opened reads as empty, so compare sizes or contents where that
    // difference matters.
    std::vector<unsigned char> read(const std::string &name)
    {
        std::vector<unsigned char> out;
        int fd = ::open(path(name).c_str(), O_RDONLY);
        unsigned char buf[65536];
        ssize_t n;
        while (fd >= 0 && (n = ::read(fd, buf, sizeof buf)) > 0)
            out.insert(out.end(), buf, buf + n);
        if (fd >= 0) ::close(fd);
        return out;
    }
    // Gives 0 when nothing is thrown. Only unix_exception is caught; another exception type
    // escapes and fails the test.
    static int errorof(const std::function<void()> &f)
    {
        try {
            f();
        } catch (const unix_exception &e) {
            return e.error();
        }
        return 0;
    }

    kptest::tempdir dir;
    // Must stay below dir, whose path its initializer uses; members are built in order of
    // declaration.
    kptest::logcapture log{dir.file("log")};
};

// Outside the given range the bytes run from 1 to 251, so zeros occur only where asked for; an
// empty range such as 0, 0 gives none. The period of 251 does not divide a block, so a copy that
// mixes up neighbouring blocks is noticed.
std::vector<unsigned char> pattern(size_t n, size_t zerofrom, size_t zeroto)
{
    std::vector<unsigned char> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = i >= zerofrom && i < zeroto ? 0 : (unsigned char)(1 + i % 251);
    return v;
}

TEST_F(FilesysTest, CopyLeavesAllZeroBlocksAsHoles)
{
    // The zero range covers 65536 to 131072, both multiples of 4096, so all of it can become a
    // hole: 16 blocks of 4 KiB.
    ASSERT_NO_FATAL_FAILURE(write("src", pattern(200000, 65536, 131072)));
    filesys::cp(u(path("src")), u(path("dst")), false, -1);
    EXPECT_TRUE(read("dst") == read("src"));
    int fd = ::open(path("dst").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    off_t hole = lseek(fd, 0, SEEK_HOLE);
    off_t data = lseek(fd, 65536, SEEK_DATA);
    ::close(fd);
    EXPECT_EQ(hole, 65536);
    EXPECT_EQ(data, 131072);
    std::string d = dir.path();
    // The apparent size is the file length, which holes must not change; the du calls below
    // without that option count allocated space.
    EXPECT_EQ(kptest::shell("du -B1 --apparent-size " + d + "/dst | cut -f1"), "200000");
    // The source has its zeros written out, so cp is told to look for them and its result serves
    // as the measure for the space saved.
    kptest::shell("cp --sparse=always " + d + "/src " + d + "/ref");
    long ours = std::stol(kptest::shell("du -B1 " + d + "/dst | cut -f1"));
    long theirs = std::stol(kptest::shell("du -B1 " + d + "/ref | cut -f1"));
    long full = std::stol(kptest::shell("du -B1 " + d + "/src | cut -f1"));
    EXPECT_LT(ours, full);
    EXPECT_EQ(ours, theirs);
}

TEST_F(FilesysTest, CopyEndingInZerosKeepsTheLengthAndTakesTheMode)
{
    // The zeros reach the end of the file, so a copy that merely skips them would stop at 65536
    // instead of 100000.
    ASSERT_NO_FATAL_FAILURE(write("src", pattern(100000, 65536, 100000), 0604));
    filesys::cp(u(path("src")), u(path("dst")), true, -1);
    EXPECT_TRUE(read("dst") == read("src"));
    EXPECT_EQ(kptest::shell("stat -c %a " + path("dst")), "604");
    EXPECT_EQ(filesys::stat(u(path("dst"))).mtime, filesys::stat(u(path("src"))).mtime);

    // The target already exists and is longer than the prefix, so the copy has to shorten it: from
    // 5000 to 100, then to 0. A length of 0 copies nothing, whereas -1 means the whole source.
    ASSERT_NO_FATAL_FAILURE(write("old", pattern(5000, 0, 0)));
    filesys::cp(u(path("src")), u(path("old")), false, 100);
    EXPECT_EQ(read("old").size(), 100u);
    filesys::cp(u(path("src")), u(path("old")), false, 0);
    EXPECT_EQ(read("old").size(), 0u);
    // The mode is carried over with the third argument false too, and onto a target that was
    // created as 0640.
    EXPECT_EQ(kptest::shell("stat -c %a " + path("old")), "604");
}

TEST_F(FilesysTest, CopyWithNegativeLengthPreallocates)
{
    ASSERT_NO_FATAL_FAILURE(write("small", std::vector<unsigned char>(10, 0)));
    // A length of -1000000 makes the target that long, though the source has only 10 bytes.
    filesys::cp(u(path("small")), u(path("big")), false, -1000000);
    std::vector<unsigned char> got = read("big");
    ASSERT_EQ(got.size(), 1000000u);
    for (int i = 0; i < 10; i++)
        EXPECT_EQ(got[(size_t)i], 0);
    // The space must really be allocated; a file merely extended to this length would take almost
    // no blocks.
    EXPECT_GT(std::stol(kptest::shell("du -B1 " + path("big") + " | cut -f1")), 900000);
}

TEST_F(FilesysTest, RefusalsAndErrnos)
{
    ASSERT_NO_FATAL_FAILURE(write("a", pattern(10, 0, 0)));
    ASSERT_NO_FATAL_FAILURE(write("b", pattern(10, 0, 0)));
    EXPECT_EQ(errorof([&] { filesys::ln(u(path("a")), u(path("b"))); }), EEXIST);
    EXPECT_EQ(errorof([&] { filesys::cp(u(path("missing")), u(path("x")), false, -1); }), ENOENT);
    // A directory as source is refused with EPERM, and so is a move onto a device node in the next
    // check.
    EXPECT_EQ(errorof([&] { filesys::cp(u(dir.path()), u(path("x")), false, -1); }), EPERM);
    EXPECT_EQ(errorof([&] { filesys::mv(u(path("a")), u("/dev/null")); }), EPERM);
    EXPECT_EQ(errorof([&] { filesys::rmtree(u(path("missing"))); }), ENOENT);
    // With the second argument false, a tree that does not exist counts as removed.
    EXPECT_EQ(errorof([&] { filesys::rmtree(u(path("missing")), false); }), 0);
    EXPECT_FALSE(filesys::access(u(path("missing")), R_OK));
    // The parent here is a regular file, which must also give a plain false and not an exception.
    EXPECT_FALSE(filesys::access(u(path("a") + "/under"), R_OK));
    file linked = filesys::ln(u(path("a")), u(path("c")));
    EXPECT_TRUE(linked.isopen());
    // The two links are a and c; the refused link to b added none.
    EXPECT_EQ(filesys::stat(u(path("a"))).nlink, 2);

    // EXDEV can arise only between two file systems, so this part runs only when /dev/shm is on
    // another device than the test directory.
    struct stat here, shm;
    if (::stat(dir.path().c_str(), &here) == 0 && ::stat("/dev/shm", &shm) == 0 &&
        here.st_dev != shm.st_dev) {
        std::string target = "/dev/shm/kptest-mv-" + std::to_string(getpid());
        EXPECT_EQ(errorof([&] { filesys::mv(u(path("b")), u(target)); }), EXDEV);
        // A refused move must leave its source in place.
        EXPECT_EQ(::access(path("b").c_str(), F_OK), 0);
        ::unlink(target.c_str());
    }
}

TEST_F(FilesysTest, ListingAndModeTexts)
{
    for (const char *n : {"log.001", "log.002", "x.001", "log"}) {
        ASSERT_NO_FATAL_FAILURE(write(n, {}));
    }
    stringlist out;
    filesys::listdir(u(dir.path()), out, ustring("*.001"));
    // The pattern matches log.001 and x.001, but neither log.002 nor log.
    EXPECT_EQ(out.size(), 2u);
    struct mcase {
        int mode;
        const char *text;
    };
    // Set-user-ID over an execute bit shows as s, while set-group-ID without group execute shows
    // as S, as in 02644. The last row is a FIFO, a type printed as a question mark.
    const mcase cases[] = {{0104755, "-rwsr-xr-x"}, {040755, "drwxr-xr-x"},  {0120777, "lrwxrwxrwx"},
                           {041777, "drwxrwxrwt"},  {0102644, "-rw-r-Sr--"}, {010600, "?rw-------"}};
    for (const mcase &c : cases)
        EXPECT_STREQ(filesys::modestring(c.mode).c_str(), c.text);
    xmldoc doc("stat");
    ASSERT_TRUE(filesys::statxml(u(path("log")), doc.root(), true));
    EXPECT_STREQ(xmlnode_getprop(doc.root(), "mode").c_str(), "-rw-r-----");
    EXPECT_FALSE(filesys::statxml(u(path("none")), doc.root(), true));
    ASSERT_NO_FATAL_FAILURE(write("w", {}, 0602));
    EXPECT_TRUE(filesys::isworldwritable(u(path("w"))));
    EXPECT_TRUE(filesys::isunsafe(u(path("w"))));
    ASSERT_NO_FATAL_FAILURE(write("ro", {}, 0400));
    EXPECT_TRUE(filesys::makewritable(u(path("ro"))));
    // Only the owner's write bit is added: 0400 becomes 0600, not a mode open to the group or
    // others.
    EXPECT_EQ(kptest::shell("stat -c %a " + path("ro")), "600");
}

TEST_F(FilesysTest, RmtreeDoesNotFollowLinksAndRemovesReadOnlySubtrees)
{
    kptest::tempdir outside;
    std::string keep = outside.file("keep");
    ASSERT_NO_FATAL_FAILURE(write("x", {}));
    // The helper writes only below the fixture's directory, so the file is made there and then
    // moved outside.
    ASSERT_EQ(::rename(path("x").c_str(), keep.c_str()), 0);
    std::string tree = path("tree");
    ASSERT_EQ(::mkdir(tree.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((tree + "/ro").c_str(), 0755), 0);
    ASSERT_NO_FATAL_FAILURE(write("tree/ro/f", pattern(10, 0, 0)));
    // Without write permission on this directory an ordinary user cannot unlink f, so the removal
    // has to change the mode first.
    ASSERT_EQ(::chmod((tree + "/ro").c_str(), 0555), 0);
    ASSERT_EQ(::symlink(outside.path().c_str(), (tree + "/link").c_str()), 0);
    filesys::rmtree(u(tree), false);
    EXPECT_NE(::access(tree.c_str(), F_OK), 0);
    EXPECT_EQ(::access(keep.c_str(), F_OK), 0);
    // Checks that no mode change went through the link to the directory outside.
    EXPECT_EQ(kptest::shell("stat -c %a " + outside.path()), "700");
}

TEST_F(FilesysTest, AFailedForcedRemovalLeavesNoDirectoryOpenToOthers)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root to hand the tree to another user";
    // The child runs as another user and must be able to pass through the directories above the
    // tree.
    kptest::tempdir top(kptest::tempdir::reachable);
    std::string tree = top.file("tree");
    ASSERT_EQ(::mkdir(tree.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((tree + "/ro").c_str(), 0500), 0);
    // This directory and its file stay with root, so the child can neither empty it nor change its
    // mode, and the removal is bound to fail.
    ASSERT_EQ(::mkdir((tree + "/rootdir").c_str(), 0755), 0);
    int fd = ::open((tree + "/rootdir/f").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
    ASSERT_EQ(::chown(tree.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chown((tree + "/ro").c_str(), 65534, 65534), 0);
    // Privileges are dropped in a child, so the test process keeps root for the checks and the
    // cleanup.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The group goes first, because after setuid the process may no longer change it. Status 3
        // tells a failed drop apart from a refused removal, which is 1.
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
        int rc = 0;
        try {
            filesys::rmtree(u(tree), false);
        } catch (const unix_exception &e) {
            rc = 1;
        }
        // _exit skips the destructors and exit handlers inherited from the test process, which
        // would otherwise remove the temporary directories too early.
        _exit(rc);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_NE(::access((tree + "/rootdir/f").c_str(), F_OK), -1);
    EXPECT_EQ(kptest::shell("stat -c %a " + tree + "/rootdir"), "755");
    std::string ro = kptest::shell("stat -c %a " + tree + "/ro 2>/dev/null || echo gone");
    // Both outcomes are allowed, since ro may be removed before the failure or be left behind. If
    // left, it may have gained the owner's write bit but nothing for others.
    EXPECT_TRUE(ro == "gone" || ro == "700") << ro;
    EXPECT_EQ(kptest::shell("stat -c %a " + tree), "755");
}

} // namespace
