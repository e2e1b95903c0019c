// Volume paths and mounts: the tool runner passes every argument whole and
// reports the wait status; device-mapper and VxVM names come out of their
// paths; the mount table is searched by directory and by device number; the
// temporary mount takes only a directory it made itself, leaves the volume's
// log alone, and leaves nothing behind when it fails. Fake mount tools
// record their argv; mkfs, blkid, e2fsck and a loop mount are real.
#include "agent/backup/bbcapture/VolumePaths.h"
#include "agent/backup/bbcapture/WTFSException.h"
#include "liblocal/kp_mount.h"
#include "tests/support/freshprocess.h"
#include "tests/support/privatens.h"
#include "tests/support/tempdir.h"
#include "tests/support/textfiles.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

using kptest::slurp;

// The temporary stream is closed at the end of its statement, so the text is on disk before the
// mode is set and before a tool runs or reads the file. The separate chmod makes the mode
// independent of the umask and also changes that of a file that already exists.
void spill(const std::string &path, const std::string &text, mode_t mode = 0644)
{
    std::ofstream(path, std::ios::binary) << text;
    chmod(path.c_str(), mode);
}

// The words one recorded call of a fake tool was given (NUL-separated).
std::vector<std::string> words(const std::string &record)
{
    std::vector<std::string> out;
    size_t at = 0;
    // For "lvs\0-c\0" the first pass finds the NUL at 3, keeps "lvs" and goes on at 4. The loop
    // relies on a NUL after the last word too, which the fakes' printf writes. An empty record
    // gives an empty list.
    while (at < record.size()) {
        size_t end = record.find('\0', at);
        out.push_back(record.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

int sh(const std::string &command)
{
    // The result is the raw wait status, so 0 means that the shell ran and the whole command line
    // succeeded.
    return system(command.c_str());
}

// A folder of fake tools put first on PATH; each records its argv into
// <name>.argv and ends with the code in <name>.rc (0 without one).
struct FakeTools {
    kptest::tempdir dir;
    // Built from dir, so it has to stay declared after it: members are initialised in the order of
    // their declaration.
    std::string bin = dir.file("bin");
    FakeTools()
    {
        mkdir(bin.c_str(), 0755);
        // The old PATH stays behind the fakes, because the scripts themselves need dirname and
        // cat, and the tests still need the real mkfs and blkid.
        setenv("PATH", (bin + ":" + getenv("PATH")).c_str(), 1);
    }
    void add(const std::string &name, const std::string &output = "")
    {
        spill(bin + "/" + name + ".out", output);
        // The record is written with ">" and so holds the latest call alone. It is made before the
        // output and the exit code, so a tool told to fail is recorded too. The line on stderr
        // lets a test tell whether the runner merged the two streams.
        spill(bin + "/" + name,
              "#!/bin/sh\nd=$(dirname \"$0\")\nprintf '%s\\0' \"$0\" \"$@\" > \"$d/" + name +
                  ".argv\"\ncat \"$d/" + name + ".out\"\necho fromstderr >&2\n[ -f \"$d/" + name +
                  ".rc\" ] && exit $(cat \"$d/" + name + ".rc\")\nexit 0\n",
              0755);
    }
    void exitWith(const std::string &name, int rc) { spill(bin + "/" + name + ".rc", std::to_string(rc)); }
    std::vector<std::string> argv(const std::string &name)
    {
        // The first word is the path the script was started by, which for a fake found through
        // PATH is its full path under bin.
        return words(slurp(bin + "/" + name + ".argv"));
    }
};

} // namespace

TEST(VolumePaths, TemplatesGiveOneArgumentPerWord)
{
    // Blanks split the template, not the values: "a b" stays one argument, and quotes inside a
    // value are kept as plain characters. The two blanks at the end add no empty argument.
    EXPECT_EQ(volumeToolCommand("lvcreate -s -n %1% cachevolname=%3% %2%  ", {"a b", "it's", "\"q\""}),
              (std::vector<std::string>{"lvcreate", "-s", "-n", "a b", "cachevolname=\"q\"", "it's"}));
    // A doubled percent sign gives a single one, and %4% stays as written because just one value
    // was passed.
    EXPECT_EQ(volumeToolCommand("vxsnap -g %1% 100%% %4%", {"dg"}),
              (std::vector<std::string>{"vxsnap", "-g", "dg", "100%", "%4%"}));
}

TEST(VolumePaths, ToolRunsWithoutAShellAndReportsItsWaitStatus)
{
    FakeTools t;
    t.add("lvs", "  vg0 lv0\n");
    // The old text must be gone after the call, which shows that output replaces the string
    // instead of being added to it.
    std::string out = "old";
    std::vector<std::string> argv = {"lvs", "name with blanks", "it's \"quoted\"", "$(touch x)", "*"};
    // With false as the last argument the fake's stderr line is left out; the same call with true
    // below returns it after the stdout text.
    EXPECT_EQ(runVolumeTool(argv, out, false), 0);
    EXPECT_EQ(out, "  vg0 lv0\n");
    std::vector<std::string> got = t.argv("lvs");
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[0], t.bin + "/lvs");
    EXPECT_EQ(std::vector<std::string>(got.begin() + 1, got.end()),
              std::vector<std::string>(argv.begin() + 1, argv.end()));

    EXPECT_EQ(runVolumeTool({"lvs"}, out, true), 0);
    EXPECT_EQ(out, "  vg0 lv0\nfromstderr\n");
    t.exitWith("lvs", 5);
    // A wait status carries the exit code in its second byte, so exit code 5 reads as 1280.
    EXPECT_EQ(runVolumeToolStatus({"lvs"}), 5 * 256);

    // 32512 is 127 * 256, the status a shell gives for a command it cannot find.
    EXPECT_EQ(runVolumeTool({t.dir.file("no-such-tool")}, out, true), 32512);
    spill(t.bin + "/killed", "#!/bin/sh\nkill -9 $$\n", 0755);
    // A process ended by a signal has the signal number in the low bits of its status, so 9 comes
    // back without the factor 256.
    EXPECT_EQ(runVolumeToolStatus({"killed"}), SIGKILL);
    out = "kept";
    // With no words there is nothing to start: the result is a constant of its own and the output
    // string is not touched.
    EXPECT_EQ(runVolumeTool({}, out, true), kVolumeToolSpawnFailed);
    EXPECT_EQ(out, "kept");
}

TEST(VolumePaths, DeviceMapperAndVxvmNames)
{
    struct Case {
        // A single dash parts group from volume and a doubled one stands for a dash in the name,
        // so "my--vg-my--lv" gives "my-vg" and "my-lv". A "-cow" ending is dropped. Without a
        // separator the whole name counts as the group, and there is no volume and no normalized
        // path.
        const char *path, *group, *volume, *normalized;
    } cases[] = {
        {"/dev/mapper/vg0-data", "vg0", "data", "/dev/vg0/data"},
        {"/dev/mapper/my--vg-my--lv", "my-vg", "my-lv", "/dev/my-vg/my-lv"},
        {"/dev/mapper/vg0-data-cow", "vg0", "data", "/dev/vg0/data"},
        {"/dev/mapper/mpatha", "mpatha", "", ""},
        {"/dev/vg0/data", "vg0", "data", "/dev/vg0/data"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(getDmVolumeGroup(c.path), c.group) << c.path;
        EXPECT_EQ(getDmLogicalVolume(c.path), c.volume) << c.path;
        EXPECT_EQ(normalizeLvmPath(c.path), c.normalized) << c.path;
    }
    std::string longGroup(200, 'g');
    // A group name is cut at 127 characters: of the 200 here the first 127 are returned.
    EXPECT_EQ(getDmVolumeGroup(("/dev/mapper/" + longGroup + "-lv").c_str()), std::string(127, 'g'));
    EXPECT_THROW(getDmVolumeGroup(nullptr), WTFSInvalidPathException);
    EXPECT_THROW(getVxDiskGroup(nullptr), WTFSInvalidPathException);

    EXPECT_EQ(getVxDiskGroup("/dev/vx/dsk/dg1/vol1"), "dg1");
    EXPECT_EQ(getVxVolumeName("/dev/vx/dsk/dg1/vol1"), "vol1");
    EXPECT_EQ(getVxVolumeName("vol1"), "");
    EXPECT_EQ(getVxVolumeName("/dev/vx/dsk/dg1/"), "");
    EXPECT_EQ(getVxVolumeName(""), "");
    std::string dg = "untouched", vol = "untouched";
    EXPECT_FALSE(getVxDiskGroupAndVolume("", dg, vol));
    // A failed split writes neither output, so a caller's earlier values survive it.
    EXPECT_EQ(dg + vol, "untoucheduntouched");
    EXPECT_TRUE(getVxDiskGroupAndVolume("/dev/vx/dsk/dg 2/vol 2", dg, vol));
    EXPECT_EQ(dg, "dg 2");
    EXPECT_EQ(vol, "vol 2");
}

TEST(VolumePaths, MountPointFoundByDirectoryOrDeviceNumber)
{
    kptest::tempdir d;
    std::string a = d.file("a"), b = d.file("b"), img = d.file("img");
    mkdir(a.c_str(), 0755);
    mkdir(b.c_str(), 0755);
    // The image has to exist, since entries whose device is missing are passed over.
    spill(img, "x");
    // /dev/zero listed under another name: found by its device number.
    std::string alias = d.file("zero-alias");
    // The link's name differs from "/dev/zero", but stat follows it to the same character device,
    // so both give the same st_rdev.
    ASSERT_EQ(symlink("/dev/zero", alias.c_str()), 0);
    std::string mtab = d.file("mtab");
    // A lookup of the first folder fits the ext4 and the xfs entry and has to return xfs, the
    // later one. A lookup of /dev/zero has to end at the ext3 entry of the alias.
    spill(mtab, img + " " + a + " ext4 rw 0 0\n" +                //
                    img + " " + b + " nfs rw 0 0\n" +             // not local
                    d.file("gone") + " " + b + " ext4 rw 0 0\n" + // device missing
                    img + " " + a + " xfs rw 0 0\n" +             // later match wins
                    alias + " " + b + " ext3 rw 0 0\n" +          //
                    img + " / ext4 rw 0 0\n");
    kp_mount_methods m = {};
    m.mtab_path = mtab.c_str();
    kp_mount_config(&m);

    VolumeMountInfo info = {};
    // The slash at the end of the argument must not hinder the match, and the mount point comes
    // back without it.
    ASSERT_EQ(findVolumeMountPoint((a + "/").c_str(), info), 0);
    EXPECT_STREQ(info.mountPoint, a.c_str());
    EXPECT_STREQ(info.fsType, "xfs");
    EXPECT_STREQ(info.devicePath, img.c_str());
    EXPECT_GT(info.blockSize, 0u);

    // Cleared so that values of the previous lookup cannot satisfy the checks below.
    info = {};
    ASSERT_EQ(findVolumeMountPoint("/dev/zero", info), 0);
    EXPECT_STREQ(info.mountPoint, b.c_str());
    EXPECT_STREQ(info.fsType, "ext3");
    struct stat z;
    stat("/dev/zero", &z);
    EXPECT_EQ(info.deviceId, (uint64_t)z.st_rdev);

    info = {};
    ASSERT_EQ(findVolumeMountPoint("/", info), 0);
    EXPECT_STREQ(info.mountPoint, "/");

    // A folder that is no mount point is not matched through the device
    // number 0 every plain file shares.
    VolumeMountInfo untouched = {};
    // 77 is a marker: it is still there after the failed lookup, so a failure writes nothing into
    // the caller's structure.
    untouched.blockSize = 77;
    EXPECT_EQ(findVolumeMountPoint(d.path().c_str(), untouched), -2);
    EXPECT_EQ(untouched.blockSize, 77u);
    EXPECT_EQ(findVolumeMountPoint("", untouched), -2);
    // A path that does not exist gives the positive errno, while an existing path that matches no
    // entry, or an empty one, gives -2.
    EXPECT_EQ(findVolumeMountPoint(d.file("nothing").c_str(), untouched), ENOENT);
    m.mtab_path = d.file("no-mtab").c_str();
    std::string missing = d.file("no-mtab");
    m.mtab_path = missing.c_str();
    kp_mount_config(&m);
    EXPECT_EQ(findVolumeMountPoint(a.c_str(), untouched), ENOENT);
    // The structure and the strings it points to are local to this test, so the configuration is
    // dropped before they go.
    kp_mount_config(nullptr);
}

struct TemporaryMount : ::testing::Test {
    FakeTools t;
    kptest::tempdir root;
    // Not created here: a test may make it beforehand, put a file in its place, or leave it to the
    // code under test.
    std::string tmp = root.path() + "/tmp";
    void SetUp() override
    {
        setenv("BXR_DIR_PATH", root.path().c_str(), 1);
        t.add("mount");
        t.add("umount");
    }
    std::string image(const std::string &mkfs, const std::string &name = "img")
    {
        std::string img = root.file(name);
        // truncate makes a sparse file, so 320M takes little disk space. mkfs is found behind the
        // fakes on PATH, which cover mount and umount alone.
        EXPECT_EQ(sh("truncate -s 320M " + img + " && " + mkfs + " " + img + " >/dev/null 2>&1"), 0);
        return img;
    }
};

TEST_F(TemporaryMount, TakesOnlyADirectoryItMadeAndLeavesTheLogAlone)
{
    std::string ext = image("mkfs.ext4 -q -F");
    mkdir(tmp.c_str(), 0755);
    // Left-over entries, one of them a link elsewhere, are never mounted on.
    mkdir((tmp + "/bxr-bbb-mount-0").c_str(), 0700);
    ASSERT_EQ(symlink(root.path().c_str(), (tmp + "/bxr-bbb-mount-1").c_str()), 0);
    std::string dir = mountVolumeTemporarily(ext.c_str());
    // Names are counted up from 0. The folder holds 0 and the link holds 1, so the first name that
    // can be newly made is 2.
    EXPECT_EQ(dir, tmp + "/bxr-bbb-mount-2");
    struct stat st;
    // lstat does not follow links, so the check below proves a real directory and not a link to
    // one.
    ASSERT_EQ(lstat(dir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // A read-only ext4 mount may still replay the journal and so write to the device; noload
    // prevents that. XFS has norecovery for the same purpose, as the next call shows.
    EXPECT_EQ(t.argv("mount"),
              (std::vector<std::string>{t.bin + "/mount", "-v", "-o", "ro,noload", ext, dir}));

    std::string xfs = image("mkfs.xfs -q -f", "xfs");
    EXPECT_EQ(mountVolume(xfs.c_str(), "/m n", true), 0);
    EXPECT_EQ(t.argv("mount"),
              (std::vector<std::string>{t.bin + "/mount", "-v", "-o", "ro,norecovery", xfs, "/m n"}));
    EXPECT_EQ(mountVolume("/dev/x y", "/m", false), 0);
    EXPECT_EQ(t.argv("mount"), (std::vector<std::string>{t.bin + "/mount", "-v", "/dev/x y", "/m"}));
    t.exitWith("umount", 32);
    EXPECT_EQ(unmountVolume("/m n"), 32 * 256);
    EXPECT_EQ(t.argv("umount"), (std::vector<std::string>{t.bin + "/umount", "/m n"}));
}

TEST_F(TemporaryMount, FailedMountLeavesNoDirectory)
{
    // The fake's exit code 32 has to reach the exception as the wait status 8192. The parent
    // folder does not exist in this case, so the call makes it and takes number 0.
    t.exitWith("mount", 32);
    try {
        mountVolumeTemporarily("/dev/none");
        FAIL() << "a failed mount returned a directory";
    } catch (const WTFSMountException &e) {
        EXPECT_EQ(e.code(), 32 * 256);
        EXPECT_EQ(e.path, tmp + "/bxr-bbb-mount-0");
        EXPECT_EQ(e.volume, "/dev/none");
    }
    struct stat st;
    EXPECT_NE(lstat((tmp + "/bxr-bbb-mount-0").c_str(), &st), 0);
}

TEST_F(TemporaryMount, NoDirectoryCanBeMade)
{
    // A plain file where the parent folder belongs makes every path below it fail with ENOTDIR.
    // The code is then an errno and not a wait status, and the empty path says that no directory
    // was made.
    spill(tmp, "a file where the folder should be");
    try {
        mountVolumeTemporarily("/dev/none");
        FAIL() << "mounted without a directory";
    } catch (const WTFSMountException &e) {
        EXPECT_EQ(e.path, "");
        EXPECT_EQ(e.code(), ENOTDIR);
    }
    EXPECT_TRUE(t.argv("mount").empty());
}

TEST_F(TemporaryMount, RealLoopMountReplaysNothing)
{
    if (geteuid() != 0) GTEST_SKIP() << "a loop mount needs root";
    KP_SKIP_WITHOUT_PRIVATE_MOUNTS();
    // The mount stays inside this test's own namespace, in a process of its own.
    if (!kptest::in_fresh_process()) return;
    ASSERT_EQ(unshare(CLONE_NEWNS), 0);
    // A new namespace can still share mount events with the one it was copied from. Making the
    // whole tree private first keeps the loop mount from showing up outside.
    ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    std::string img = image("mkfs.ext4 -q -F");
    // debugfs puts the file into the image without mounting it, which gives the mounted volume
    // some known content to compare.
    ASSERT_EQ(sh("debugfs -w -R 'write /etc/hostname hostname' " + img + " >/dev/null 2>&1"), 0);
    unsetenv("PATH");
    // The fixture put its fakes first on PATH; this removes them so that the real mount and umount
    // run.
    setenv("PATH", "/usr/sbin:/usr/bin:/sbin:/bin", 1);
    // Taken after debugfs has written and before the mount, so any later difference comes from
    // mounting or unmounting.
    std::string before = slurp(img);
    std::string dir;
    try {
        dir = mountVolumeTemporarily(img.c_str());
    } catch (const WTFSMountException &e) {
        GTEST_SKIP() << "no loop mount here: " << e.what();
    }
    EXPECT_EQ(slurp(dir + "/hostname"), slurp("/etc/hostname"));
    EXPECT_EQ(unmountVolume(dir.c_str()), 0);
    // Unmounting leaves the directory in place, and removing it is up to the caller.
    EXPECT_EQ(rmdir(dir.c_str()), 0);
    EXPECT_TRUE(slurp(img) == before) << "the read-only mount changed the image";
    // The check is forced and opens the image read-only, answering no to every question; 0 means
    // that it found no errors.
    EXPECT_EQ(sh("e2fsck -fn " + img + " >/dev/null 2>&1"), 0);
}

TEST(VolumePaths, FileSystemUuidFromBlkid)
{
    kptest::tempdir d;
    std::string img = d.file("img");
    // The UUID is fixed through -U, so the expected value does not have to come from the tool that
    // is being tested.
    ASSERT_EQ(
        sh("truncate -s 8M " + img + " && mkfs.ext4 -q -F -U 0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0 " + img),
        0);
    EXPECT_EQ(getFileSystemUuid(img.c_str()), "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0");
    // 4096 zero bytes carry no file system signature, so there is no UUID to report and the result
    // is empty, without an exception.
    spill(d.file("blank"), std::string(4096, '\0'));
    EXPECT_EQ(getFileSystemUuid(d.file("blank").c_str()), "");
    EXPECT_EQ(getFileSystemUuid(""), "");
}
