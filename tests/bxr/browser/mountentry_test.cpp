// The mount-table lookup of a recover destination against a table of the
// test's own: a mount point or a device of a local file system is found
// with its partner, other file systems and other paths are not.
#include "bxr/browser/mountentry.h"
#include "liblocal/kp_mount.h"
#include "tests/support/privatemounts.h"
#include "tests/support/tempdir.h"

#include <errno.h>
#include <fstream>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>

namespace
{

// The path is both the argument handed to the lookup and the name a failure is reported under.
// When device is null, mountpoint is not looked at, because both outputs must then stay null.
struct lookup {
    const char *path;
    const char *device;     // expected; null: no match
    const char *mountpoint; // expected
};

// GoogleTest finds this overload through the argument's namespace and prints the path in a failure
// message instead of the bytes of the struct.
void PrintTo(const lookup &c, std::ostream *os)
{
    *os << c.path;
}

class MountEntry : public ::testing::TestWithParam<lookup>
{
  protected:
    kptest::tempdir dir;
    // The initializer calls dir.file, so dir has to stay declared above this member.
    std::string table = dir.file("mtab");
    void SetUp() override
    {
        // The stream is a temporary that closes at the end of the statement, so the whole table is
        // on disk before any lookup opens it.
        std::ofstream(table) << "/dev/sda1 / ext4 rw 0 0\n"
                                "/dev/sdb1 /data xfs rw 0 0\n"
                                "server:/export /net/share nfs rw 0 0\n"
                                "tmpfs /run tmpfs rw 0 0\n"
                                "/dev/sdc1 /Data2 ext4 rw 0 0\n";
        kp_mount_methods m = {};
        // The pointer refers to the fixture's own string, which outlives the test body, and not to
        // a local of SetUp.
        m.mtab_path = table.c_str();
        kp_mount_config(&m);
    }
    // Drops the override, so that a later test does not look for a table in a folder already
    // removed.
    void TearDown() override { kp_mount_config(nullptr); }
};

} // namespace

TEST_P(MountEntry, FindsTheMountPointOrDeviceOfALocalFileSystem)
{
    const lookup &c = GetParam();
    // Both start as null because a lookup without a match leaves them untouched, and free accepts
    // null.
    char *device = nullptr, *mountpoint = nullptr;
    find_mount_entry(c.path, &device, &mountpoint);
    if (c.device == nullptr) {
        EXPECT_EQ(device, nullptr);
        EXPECT_EQ(mountpoint, nullptr);
    } else {
        ASSERT_NE(device, nullptr);
        ASSERT_NE(mountpoint, nullptr);
        EXPECT_STREQ(device, c.device);
        EXPECT_STREQ(mountpoint, c.mountpoint);
    }
    free(device);
    free(mountpoint);
}

// Mount points match without regard to case and come back in the caller's spelling: /DATA finds
// the /data row and yields /DATA. A device match yields the table's spelling. /data/sub shows that
// a path below a mount point is no match.
INSTANTIATE_TEST_SUITE_P(
    Table, MountEntry,
    ::testing::Values(lookup{"/data", "/dev/sdb1", "/data"}, lookup{"/DATA", "/dev/sdb1", "/DATA"},
                      lookup{"/dev/sdb1", "/dev/sdb1", "/data"}, lookup{"/data/sub", nullptr, nullptr},
                      lookup{"/net/share", nullptr, nullptr}, lookup{"/run", nullptr, nullptr},
                      lookup{"server:/export", nullptr, nullptr}, lookup{"/", "/dev/sda1", "/"},
                      lookup{"/data2", "/dev/sdc1", "/data2"}));

TEST(MountEntryTable, AMissingTableLeavesTheOutputsAlone)
{
    kp_mount_methods m = {};
    m.mtab_path = "/nonexistent/mtab";
    kp_mount_config(&m);
    char *device = nullptr, *mountpoint = nullptr;
    find_mount_entry("/data", &device, &mountpoint);
    EXPECT_EQ(device, nullptr);
    EXPECT_EQ(mountpoint, nullptr);
    kp_mount_config(nullptr);
}

// A root without /etc/mtab: the mount point is found in the kernel's table.
TEST(MountEntryTable, WithoutEtcMtabTheKernelsTableIsRead)
{
    std::string why = kptest::hide_etc_mtab();
    if (!why.empty()) GTEST_SKIP() << why;
    kptest::tempdir dir;
    std::string a = dir.file("a");
    ASSERT_EQ(mkdir(a.c_str(), 0700), 0);
    // Mounting needs privileges, so a refusal skips the test. The ramfs row counts as local, while
    // the tmpfs row of the fixture's table does not.
    if (mount("kpramfs", a.c_str(), "ramfs", 0, nullptr) != 0) GTEST_SKIP() << "ramfs: " << strerror(errno);
    kp_mount_config(nullptr);
    char *device = nullptr, *mountpoint = nullptr;
    find_mount_entry(a.c_str(), &device, &mountpoint);
    EXPECT_STREQ(device, "kpramfs");
    EXPECT_STREQ(mountpoint, a.c_str());
    free(device);
    free(mountpoint);
    // A lazy unmount takes the mount out of the tree at once, even if busy, so the temporary
    // folder can be removed.
    umount2(a.c_str(), MNT_DETACH);
}
