// Volumes and backup sessions on real ext4 and XFS images made by mkfs on
// regular files (listed in a mount table of the test's own) with the
// in-memory driver: the volume's facts, the requests refused before anything
// changes, the used extents of the file system, the driver's changed extents
// cut to them, commit storing the backup time, and abort stopping tracking.
// Fake LVM and VxVM tools show the snapshot's name, size check and removal; a loop
// device shows the temporary mount and the whole-volume extent.
#include "agent/backup/bbcapture/FsParsers.h"
#include "agent/backup/bbcapture/WTFSException.h"
#include "agent/backup/bbcapture/WTFSVolume.h"
#include "agent/backup/bbcapture/WriteTracker.h"
#include "liblocal/kp_mount.h"
#include "liblocal/kp_msgprint.h"
#include "platform/wtdriver/wtdriver.h"
#include "tests/support/freshprocess.h"
#include "tests/support/privatens.h"
#include "tests/support/tempdir.h"
#include "tests/support/textfiles.h"

#include <algorithm>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sched.h>
#include <stdexcept>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

using Argv = std::vector<std::string>;

using kptest::slurp;

void spill(const std::string &path, const std::string &text, mode_t mode = 0644)
{
    std::ofstream(path, std::ios::binary) << text;
    // Sets the mode whatever the umask is; the fake tools need it to be executable.
    chmod(path.c_str(), mode);
}

std::string run(const std::string &command)
{
    std::string out;
    FILE *p = popen(command.c_str(), "r");
    char buf[256];
    size_t n;
    // Reads until the command closes its output. The exit status is not looked at, so a command
    // that fails without printing gives an empty string, which is how the loop device test learns
    // that it got none.
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    pclose(p);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
        out.pop_back();
    return out;
}

// Filled by the callback below and cleared for each test, so a test can compare the whole list of
// message numbers.
std::vector<long> printed;
int recordMessage(const char *, long msgid, long, long, long, long)
{
    printed.push_back(msgid);
    return 0;
}

const uint8_t kDriverUuid[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// An image made by mkfs, listed in the mount table as mounted on a folder.
struct Volumes : ::testing::Test {
    kptest::tempdir d;
    // The table collects the entries of all images of a test, so that adding a second image keeps
    // the first one listed.
    std::string mtab = d.file("mtab"), table;
    kp_mount_methods m = {};
    void SetUp() override
    {
        wtdriver_reset();
        wtdriver_set_version(8, 5, 268, "8.5.268\n");
        WriteTrackerDriverMethods methods = {wtdriver_open, wtdriver_request, wtdriver_close};
        // Sends the driver requests to the in-memory driver, whose state the tests can read and
        // change by the image's path.
        writetracker_driver_config(&methods);
        printed.clear();
        msg_callback_set(recordMessage, nullptr);
        // Only the path is set here. The configuration is passed on once a table has been written,
        // by image() or by the test itself.
        m.mtab_path = mtab.c_str();
    }
    void TearDown() override
    {
        // These hooks belong to the process and not to the test, and the mount configuration
        // points into this fixture, so they are all taken back before it goes.
        msg_callback_set(nullptr, nullptr);
        kp_mount_config(nullptr);
        writetracker_driver_config(nullptr);
    }
    // The mount point of a new image of the type.
    std::string image(const std::string &name, const std::string &mkfs, const std::string &type,
                      const std::string &size = "64M")
    {
        // A name may contain a slash, such as "vg0/data", but its folder must then exist. Nothing
        // is really mounted on the ".mnt" folder; the entry in the table is all that makes it a
        // mount point.
        std::string img = d.file(name), dir = d.file(name + ".mnt");
        mkdir(dir.c_str(), 0755);
        EXPECT_EQ(
            system(
                ("truncate -s " + size + " " + img + " && " + mkfs + " " + img + " >/dev/null 2>&1").c_str()),
            0);
        table += img + " " + dir + " " + type + " rw 0 0\n";
        // The file is written anew from the whole collected table, so it never holds a partial or
        // doubled entry.
        spill(mtab, table);
        kp_mount_config(&m);
        return dir;
    }
};

// The used extents the parser itself finds on the image.
std::vector<DiskExtent> usedOf(const std::string &img, const char *type)
{
    std::vector<DiskExtent> used;
    FsInfo info = {};
    int fd = open(img.c_str(), O_RDONLY);
    // The parser's result for success is 1, not 0.
    EXPECT_EQ(FindFsParser(type)->usedBlocks(fd, used, info), 1);
    close(fd);
    return used;
}

} // namespace

TEST_F(Volumes, AFolderThatIsNoMountPointIsRefused)
{
    // An empty table holds no entry that the folder could match, and the folder is no block device
    // either.
    spill(mtab, "");
    kp_mount_config(&m);
    try {
        WTFSVolume::open(d.path().c_str());
        FAIL() << "a plain folder was opened";
    } catch (const WTFSInvalidPathException &e) {
        EXPECT_EQ(e.code(), -22);
        EXPECT_STREQ(e.what(),
                     ("Path [" + d.path() + "]Its not a mount-point/block-device Error:-22").c_str());
    }
    EXPECT_THROW(WTFSVolume::open(d.file("missing").c_str()), WTFSInvalidPathException);
}

TEST_F(Volumes, FactsOfExtAndXfsVolumes)
{
    struct Case {
        // The first ext4 image uses 1 KiB blocks, meta_bg and 64-bit descriptors without a resize
        // inode, so its group descriptors lie elsewhere than in the default layout.
        const char *mkfs, *type;
    } cases[] = {{"mkfs.ext4 -q -F -b 1024 -O meta_bg,^resize_inode,64bit", "ext4"},
                 {"mkfs.ext3 -q -F", "ext3"},
                 {"mkfs.xfs -q -f", "xfs"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.type);
        std::string dir = image(c.type, c.mkfs, c.type, "320M"), img = d.file(c.type);
        // Registering the image makes tracking available. It is not yet enabled, which takes a
        // session that asks for it.
        wtdriver_track(img.c_str(), kDriverUuid);
        auto v = WTFSVolume::open(dir.c_str());
        EXPECT_TRUE(v->isFileSystemSupported());
        EXPECT_FALSE(v->isShadowSupported());
        EXPECT_TRUE(v->isTrackingAvailable());
        EXPECT_FALSE(v->isTrackingEnabled());
        EXPECT_EQ(v->getFileSystemType(), c.type);
        EXPECT_EQ(v->getMountPoint(), dir);
        EXPECT_GT(v->getBlockSize(), 0u);
        // blkid probes the image itself here and does not use its cache, which gives an
        // independent value for the volume's identifier.
        EXPECT_EQ(v->getVolumeId(), run("blkid -p -s UUID -o value " + img));
        EXPECT_EQ(v->getSessionType(), 0);
    }
    EXPECT_TRUE(printed.empty());
}

TEST_F(Volumes, UnknownFileSystemAndUntrackedDevice)
{
    // The image holds a real ext4 file system but is listed as btrfs, so the type has to come from
    // the mount table. The image is not registered with the driver, so tracking is missing as
    // well.
    std::string dir = image("raw", "mkfs.ext4 -q -F", "btrfs");
    auto v = WTFSVolume::open(dir.c_str());
    EXPECT_FALSE(v->isFileSystemSupported());
    EXPECT_FALSE(v->isTrackingAvailable());
    EXPECT_EQ(v->getLastBackupTime(), 0u);
    // No parser, no LVM, no tracking: nothing names the volume.
    EXPECT_EQ(v->getVolumeId(), "");
    EXPECT_EQ(printed, (std::vector<long>{130356}));

    // A file system whose UUID cannot be read counts as unsupported.
    std::string tiny = d.file("tiny"), tinyDir = d.file("tiny.mnt");
    mkdir(tinyDir.c_str(), 0755);
    // An ext superblock starts at byte 1024, beyond the end of this 512-byte file, so there is no
    // UUID to read.
    spill(tiny, std::string(512, '\0'));
    table += tiny + " " + tinyDir + " ext4 rw 0 0\n";
    // The table changes under the path already configured, so the next lookup has to read the file
    // again to find the new entry.
    spill(mtab, table);
    auto t = WTFSVolume::open(tinyDir.c_str());
    EXPECT_EQ(t->getFileSystemType(), "ext4");
    EXPECT_FALSE(t->isFileSystemSupported());
    EXPECT_THROW(t->BeginBackupSession(1, SESSION_FS_PARSE), std::invalid_argument);
}

TEST_F(Volumes, AnUnsupportedDriverLeavesOnlyFullBackups)
{
    // The driver version is fetched once per process.
    if (!kptest::in_fresh_process()) return;
    std::string dir = image("v", "mkfs.ext4 -q -F", "ext4"), img = d.file("v");
    wtdriver_track(img.c_str(), kDriverUuid);
    // The driver's version is kept for the process: this case runs in a child.
    EXPECT_EXIT(
        {
            wtdriver_set_version(8, 6, 0, "8.6.0\n");
            auto v = WTFSVolume::open(dir.c_str());
            bool refused = false;
            try {
                // Runs in the child process, where a failed expectation would not reach the
                // parent's result. The child therefore sums up its three conditions in the exit
                // code: no tracking, the request refused, and exactly one message.
                v->BeginBackupSession(1, SESSION_FS_PARSE | SESSION_TRACKING);
            } catch (const std::invalid_argument &) {
                refused = true;
            }
            _exit(!v->isTrackingAvailable() && refused && printed == std::vector<long>{130355} ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(Volumes, InvalidRequestsLeaveNoSession)
{
    std::string dir = image("v", "mkfs.ext4 -q -F", "ext4"), img = d.file("v");
    std::string rawDir = image("raw", "mkfs.ext4 -q -F", "btrfs"), raw = d.file("raw");
    // The first image alone is registered. The second has no parser, no tracking and no volume
    // manager, so each of its requests is missing something.
    wtdriver_track(img.c_str(), kDriverUuid);
    auto v = WTFSVolume::open(dir.c_str());
    auto r = WTFSVolume::open(rawDir.c_str());
    struct Case {
        // Does not own the volume; v and r outlive the table.
        WTFSVolume *volume;
        int type;
        std::string text;
    } cases[] = {
        {v.get(), 0, "The backup level '0' is invalid."},
        {v.get(), 16, "The backup level '16' is invalid."},
        {v.get(), SESSION_SHADOW | SESSION_FS_PARSE,
         "Backup session is invalid because shadowing is not supported on the volume '" + img +
             "'. Verify that the volume is on a Logical/Veritas Volume Manager."},
        {r.get(), SESSION_FS_PARSE,
         "The backup session is invalid as file system 'btrfs' is not supported on the volume '" + raw +
             "'."},
        {r.get(), SESSION_TRACKING,
         "The backup session is invalid because changed block tracking is not supported on the volume '" +
             raw + "'."},
        {v.get(), SESSION_FS_PARSE | SESSION_CHANGED_BLOCKS,
         "The backup session is invalid and an incremental backup cannot be performed because changed block "
         "tracking is not supported on volume '" +
             img + "'."},
    };
    // The level must name at least one known flag and none outside them, so 0 and 16 are refused.
    // In the last row tracking is available but was never switched on, so there is no record of
    // changes to build an incremental backup on. After each refusal the session type and the
    // shadow path must be as they were.
    for (const Case &c : cases) {
        try {
            c.volume->BeginBackupSession(7, c.type);
            ADD_FAILURE() << "type " << c.type << " was accepted";
        } catch (const std::invalid_argument &e) {
            EXPECT_EQ(e.what(), c.text);
        }
        EXPECT_EQ(c.volume->getSessionType(), 0);
        EXPECT_EQ(c.volume->getShadowPath(), "");
    }
    // One of the refused requests asked for tracking on the other volume, and none may have
    // switched it on here.
    EXPECT_EQ(wtdriver_tracking(img.c_str()), 0);

    // Without a session: the lists are refused, commit and abort only log.
    std::vector<DiskExtent> out;
    EXPECT_THROW(v->getVolumeExtents(out), WTFSException);
    try {
        v->getChangedBlocks(out, 0);
        ADD_FAILURE() << "changed blocks without a session";
    } catch (const WTFSException &e) {
        EXPECT_STREQ(
            e.what(),
            "Error encountered in the writetracker file system process. No backup session is active.");
    }
    // Without a session these two have to return quietly, so that a caller can clean up without
    // knowing how far it got.
    v->CommitBackupSession();
    v->abortBackupSession();
    EXPECT_EQ(v->getSessionType(), 0);
    EXPECT_EQ(wtdriver_tracking(img.c_str()), 0);

    // A second session is refused and leaves the first as it was.
    v->BeginBackupSession(7, SESSION_FS_PARSE);
    std::vector<DiskExtent> first;
    v->getVolumeExtents(first);
    // The second request also asks for tracking. That the driver still shows it off afterwards
    // proves that the refusal came before any driver request.
    EXPECT_THROW(v->BeginBackupSession(8, SESSION_FS_PARSE | SESSION_TRACKING), WTFSException);
    EXPECT_EQ(v->getSessionType(), SESSION_FS_PARSE);
    EXPECT_EQ(wtdriver_tracking(img.c_str()), 0);
    v->getVolumeExtents(out);
    EXPECT_EQ(out, first);
    v->abortBackupSession();
}

TEST_F(Volumes, FullThenIncrementalCutsChangesToUsedBlocks)
{
    struct Case {
        const char *mkfs, *type;
    } cases[] = {{"mkfs.ext4 -q -F -b 1024 -O meta_bg,^resize_inode,64bit", "ext4"},
                 {"mkfs.xfs -q -f", "xfs"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.type);
        std::string dir = image(c.type, c.mkfs, c.type, "320M"), img = d.file(c.type);
        wtdriver_track(img.c_str(), kDriverUuid);
        auto v = WTFSVolume::open(dir.c_str());

        // Full: the file system's used blocks, read through the shadow path.
        v->BeginBackupSession(1000, SESSION_FS_PARSE | SESSION_TRACKING);
        // Without a snapshot the shadow path is the device itself.
        EXPECT_EQ(v->getShadowPath(), img);
        // Tracking is on from the start of the session, so writes made while the backup is still
        // running are caught for the next one.
        EXPECT_EQ(wtdriver_tracking(img.c_str()), 1);
        std::vector<DiskExtent> used, got;
        v->getVolumeExtents(used);
        // The expected list comes from running the parser directly on the same image.
        EXPECT_EQ(used, usedOf(img, c.type));
        ASSERT_GE(used.size(), 2u);
        v->getChangedBlocks(got, 0);
        // A full session has no earlier backup to compare with, so all used blocks count as
        // changed.
        EXPECT_EQ(got, used);
        v->CommitBackupSession();
        EXPECT_EQ(v->getSessionType(), 0);
        EXPECT_EQ(v->getLastBackupTime(), 1000u);
        // The commit leaves tracking on; the incremental session below could not begin without it.
        EXPECT_EQ(wtdriver_tracking(img.c_str()), 1);

        // Writes since: one across the first free gap, one wholly inside that
        // gap, one past the file system's end.
        size_t k = 0;
        // Looks for a gap of more than 2048 bytes. The write inside it covers bytes 1024 to 1536
        // of the gap, so it must not reach the next used extent.
        while (k + 1 < used.size() && used[k + 1].offset - (used[k].offset + used[k].length) <= 2048)
            k++;
        ASSERT_LT(k + 1, used.size());
        const DiskExtent &a = used[k], &b = used[k + 1];
        uint64_t gapStart = a.offset + a.length, gapEnd = b.offset;
        // The write across the gap takes one sector from each neighbour, so both must be at least
        // that long.
        ASSERT_GE(a.length, 512u);
        ASSERT_GE(b.length, 512u);
        // With used extents ending at 4096 and starting again at 8192, the write would run from
        // 3584 to 8704. Cut to used blocks, it leaves 512 bytes at 3584 and 512 bytes at 8192.
        uint64_t across = gapStart - 512, acrossEnd = gapEnd + 512;
        // The driver counts in 512-byte sectors while extents are in bytes, hence the divisions;
        // the example above makes 5120 bytes, or 10 sectors.
        wtdriver_add_change(img.c_str(), across / 512, (acrossEnd - across) / 512);
        wtdriver_add_change(img.c_str(), (gapStart + 1024) / 512, 1);
        uint64_t last = used.back().offset + used.back().length;
        // Starts 4096 bytes after the last used extent and covers 8 sectors, so it overlaps no
        // used block and must vanish from the cut list.
        wtdriver_add_change(img.c_str(), (last + 4096) / 512, 8);

        v->BeginBackupSession(2000, SESSION_FS_PARSE | SESSION_CHANGED_BLOCKS);
        std::vector<DiskExtent> changed;
        v->getChangedBlocks(changed, 0);
        // The wide write is split in two at the gap. The other two touch no used block and drop
        // out.
        EXPECT_EQ(changed, (std::vector<DiskExtent>{{across, 512}, {gapEnd, 512}}));
        std::vector<DiskExtent> all;
        v->getChangedBlocks(all, 1);
        // With 1 as the second argument the changes come back uncut, merely turned into bytes. The
        // second lies inside the first and is still listed on its own, so the extents of this list
        // may overlap.
        EXPECT_EQ(all, (std::vector<DiskExtent>{
                           {across, acrossEnd - across}, {gapStart + 1024, 512}, {last + 4096, 4096}}));
        v->CommitBackupSession();
        EXPECT_EQ(v->getLastBackupTime(), 2000u);
        EXPECT_EQ(wtdriver_tracking(img.c_str()), 1);
    }
}

TEST_F(Volumes, FailuresAfterTheChecksLeaveTheSessionActive)
{
    std::string dir = image("v", "mkfs.ext4 -q -F", "ext4"), img = d.file("v");
    wtdriver_track(img.c_str(), kDriverUuid);
    auto v = WTFSVolume::open(dir.c_str());

    // Makes the next request of this kind fail. The failure is used up by it, so the session begun
    // further down can switch tracking on.
    wtdriver_fail_request(SET_TRACKING, EIO);
    EXPECT_THROW(v->BeginBackupSession(5, SESSION_FS_PARSE | SESSION_TRACKING), WTFSException);
    // The request had passed the checks, so the session counts as begun although the call threw,
    // and the caller has to abort it before beginning another.
    EXPECT_EQ(v->getSessionType(), SESSION_FS_PARSE | SESSION_TRACKING);
    v->abortBackupSession();
    EXPECT_EQ(v->getSessionType(), 0);

    // The backup time cannot be stored: tracking stops so the next backup is
    // full, and the session stays for the caller to abort.
    v->BeginBackupSession(5, SESSION_FS_PARSE | SESSION_TRACKING);
    ASSERT_EQ(wtdriver_tracking(img.c_str()), 1);
    wtdriver_fail_request(BACKUP_TIME, EIO);
    try {
        v->CommitBackupSession();
        ADD_FAILURE() << "the commit passed without storing the backup time";
    } catch (const WTFSException &e) {
        // Searching backwards from position 0 can match at the start alone, so this tests the
        // beginning of the message and leaves the error text in the parentheses open.
        EXPECT_EQ(
            std::string(e.what()).rfind("Unable to save the last backup timestamp for the save set device '" +
                                            img + "' in the driver due to an error (",
                                        0),
            0u)
            << e.what();
    }
    EXPECT_EQ(wtdriver_tracking(img.c_str()), 0);
    EXPECT_EQ(v->getSessionType(), SESSION_FS_PARSE | SESSION_TRACKING);
    std::vector<DiskExtent> left;
    // The list of used blocks has to remain readable after the failed commit, since the session
    // was not ended.
    v->getVolumeExtents(left);
    EXPECT_FALSE(left.empty());
    v->abortBackupSession();

    // A damaged superblock: the used blocks cannot be read.
    auto w = WTFSVolume::open(dir.c_str());
    {
        // Opening for both reading and writing keeps the rest of the image; writing alone would
        // empty the file.
        std::fstream f(img, std::ios::in | std::ios::out | std::ios::binary);
        // The superblock starts at byte 1024 and holds its two-byte magic number at offset 0x38.
        // Without it the parser does not accept the file system.
        f.seekp(1024 + 0x38);
        f.write("\0\0", 2);
    }
    try {
        w->BeginBackupSession(5, SESSION_FS_PARSE);
        ADD_FAILURE() << "a damaged file system gave used blocks";
    } catch (const WTFSException &e) {
        EXPECT_STREQ(
            e.what(),
            ("Unable to retrieve used blocks after file system processing for the volume '" + img + "'.")
                .c_str());
    }
    EXPECT_EQ(w->getSessionType(), SESSION_FS_PARSE);
}

TEST_F(Volumes, DestroyingDuringATrackingSessionStopsTracking)
{
    std::string dir = image("v", "mkfs.ext4 -q -F", "ext4"), img = d.file("v");
    wtdriver_track(img.c_str(), kDriverUuid);
    {
        auto v = WTFSVolume::open(dir.c_str());
        v->BeginBackupSession(5, SESSION_FS_PARSE | SESSION_TRACKING);
        // The block ends with the session neither committed nor aborted, so the destructor has to
        // do the clean-up that the check below looks for.
        EXPECT_EQ(wtdriver_tracking(img.c_str()), 1);
    }
    EXPECT_EQ(wtdriver_tracking(img.c_str()), 0);
}

// An unmounted loop device of an ext4 image: mounted for a moment, its
// whole size one extent, the image unchanged.
TEST_F(Volumes, UnmountedBlockDeviceIsReadWhole)
{
    if (geteuid() != 0) GTEST_SKIP() << "a loop device needs root";
    KP_SKIP_WITHOUT_PRIVATE_MOUNTS();
    // The mount namespace below is the process's: in a process of its own.
    if (!kptest::in_fresh_process()) return;
    ASSERT_EQ(unshare(CLONE_NEWNS), 0);
    // Keeps the mount made below from spreading to the namespace this one was copied from.
    ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    // Drops the test's own table, so that the loop device is not found as mounted and has to be
    // mounted temporarily.
    kp_mount_config(nullptr);
    // The temporary mount directory is made in the tmp folder below this path, where the test can
    // look for anything left behind.
    setenv("BXR_DIR_PATH", d.path().c_str(), 1);
    std::string img = d.file("img");
    ASSERT_EQ(system(("truncate -s 64M " + img + " && mkfs.ext4 -q -F " + img + " >/dev/null 2>&1").c_str()),
              0);
    // With --show the command prints the device it chose; empty output means that none could be
    // set up.
    std::string loop = run("losetup -f --show " + img + " 2>/dev/null");
    if (loop.empty()) GTEST_SKIP() << "no loop device here";
    std::string before = slurp(img);
    wtdriver_track(loop.c_str(), kDriverUuid);
    {
        std::unique_ptr<WTFSVolume> v;
        try {
            v = WTFSVolume::open(loop.c_str());
        } catch (const WTFSMountException &e) {
            // The skip leaves the test at once, so the loop device has to be detached before it.
            EXPECT_EQ(system(("losetup -d " + loop).c_str()), 0);
            GTEST_SKIP() << "no loop mount here: " << e.what();
        }
        EXPECT_EQ(v->getFileSystemType(), "ext4");
        // The volume was mounted just long enough to read its facts, so no mount point is reported
        // and the directory is already gone.
        EXPECT_EQ(v->getMountPoint(), "");
        struct stat st;
        EXPECT_NE(lstat((d.path() + "/tmp/bxr-bbb-mount-0").c_str(), &st), 0);
        EXPECT_EQ(v->getVolumeSize(), 64u << 20);
        // Without the flag for parsing the file system, the list is the whole device as one
        // extent: 64 MiB from offset 0.
        v->BeginBackupSession(9, SESSION_TRACKING);
        std::vector<DiskExtent> whole;
        v->getVolumeExtents(whole);
        EXPECT_EQ(whole, (std::vector<DiskExtent>{{0, 64u << 20}}));
        EXPECT_EQ(wtdriver_tracking(loop.c_str()), 1);
        v->abortBackupSession();
        EXPECT_EQ(wtdriver_tracking(loop.c_str()), 0);
    }
    // The volume went out of scope above, so it no longer holds the device when this detaches it.
    EXPECT_EQ(system(("losetup -d " + loop).c_str()), 0);
    // Compares every byte, so a replayed journal or an updated mount time in the superblock would
    // show.
    EXPECT_TRUE(slurp(img) == before) << "opening the volume changed the image";
    EXPECT_EQ(system(("e2fsck -fn " + img + " >/dev/null 2>&1").c_str()), 0);
}

namespace
{

// The bind mount hides the real tool folder, so each manager tool a session may start needs an
// entry here.
const char *kLvmTools[] = {"lvdisplay", "lvcreate", "lvremove", "vgs",    "lvs",     "vxinfo", "vxassist",
                           "vxsnap",    "vxprint",  "vxvol",    "vxmake", "vxcache", "vxedit"};

// Fake volume-manager tools laid over the system's tool folder in the test's
// own mount namespace; each records its argv and answers canned output.
struct LvmVolumes : Volumes {
    // Set in the process that has the fakes in place; a test body that finds it false returns
    // without doing anything.
    bool fresh = false;
    std::string lvmDir, vxDir;
    std::string sbin = d.file("sbin"), resp = d.file("resp"), calls = d.file("calls");
    void SetUp() override
    {
        if (geteuid() != 0) GTEST_SKIP() << "laying fake tools over /usr/sbin needs root";
        // The fake tools are laid over /usr/sbin in a mount namespace of the process's own:
        // each case in a process of its own, so that no later case meets them.
        fresh = kptest::in_fresh_process();
        if (!fresh) return;
        // The base set-up is called by hand because this override replaces it, and it runs only in
        // the process that goes on with the test.
        ASSERT_NO_FATAL_FAILURE(Volumes::SetUp());
        mkdir(sbin.c_str(), 0755);
        mkdir(resp.c_str(), 0755);
        mkdir(calls.c_str(), 0755);
        // mkfs lives in the folder the fakes hide.
        mkdir(d.file("vg0").c_str(), 0755);
        // The group and the volume are read from the end of the path, so an image at "vg0/data"
        // passes for volume data in group vg0 although it is a plain file.
        lvmDir = image("vg0/data", "mkfs.ext4 -q -F", "ext4");
        mkdir(d.file("dg1").c_str(), 0755);
        vxDir = image("dg1/vol1", "mkfs.ext4 -q -F", "ext4");
        // Unlike a script with numbered answers, this one gives the same answer on every call
        // until the test changes it. The records are numbered across all tools, so their names
        // keep the order of the calls.
        for (const char *t : kLvmTools)
            spill(sbin + "/" + t,
                  "#!/bin/sh\nD=\"$FAKE_DIR\"\nt=$(basename \"$0\")\nn=$(ls \"$D/calls\" | wc -l)\n"
                  "printf '%s\\0' \"$0\" \"$@\" > \"$D/calls/$(printf %04d $n)\"\n"
                  "cat \"$D/resp/$t.out\" 2>/dev/null; exit $(cat \"$D/resp/$t.rc\" 2>/dev/null || echo 0)\n",
                  0755);
        setenv("FAKE_DIR", d.path().c_str(), 1);
        setenv("BXR_DIR_PATH", d.path().c_str(), 1);
        KP_SKIP_WITHOUT_PRIVATE_MOUNTS();
        ASSERT_EQ(unshare(CLONE_NEWNS), 0);
        // Must come before the bind mount below, or the fakes could appear in the tool folder
        // outside this namespace.
        ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
        ASSERT_EQ(mount(sbin.c_str(), "/usr/sbin", nullptr, MS_BIND, nullptr), 0);
        // One answer serves both the manager test and the snapshot check.
        answer("lvdisplay", 0, "/dev/vg0/data:vg0:3:1:-1:1:20971520\n  LV snapshot status     active\n");
    }
    void answer(const std::string &tool, int rc, const std::string &out = "")
    {
        spill(resp + "/" + tool + ".out", out);
        // The exit code is always written along with the output, so an earlier failure does not
        // carry over into a new answer.
        spill(resp + "/" + tool + ".rc", std::to_string(rc));
    }
    std::vector<Argv> recorded(const std::string &tool)
    {
        std::vector<std::string> names;
        DIR *dir = opendir(calls.c_str());
        while (dirent *e = readdir(dir))
            if (e->d_name[0] != '.') names.push_back(e->d_name);
        closedir(dir);
        // The padded numbers sort into the order of the calls, which the tests rely on when they
        // look at the last record.
        std::sort(names.begin(), names.end());
        std::vector<Argv> out;
        for (const std::string &n : names) {
            std::string r = slurp(calls + "/" + n);
            Argv a;
            for (size_t at = 0; at < r.size();) {
                size_t end = r.find('\0', at);
                a.push_back(r.substr(at, end - at));
                at = end + 1;
            }
            // The LVM tools are started through /sbin and the VxVM tools through /usr/sbin, so
            // both folders are accepted.
            if (a[0] == "/sbin/" + tool || a[0] == "/usr/sbin/" + tool) out.push_back(a);
        }
        return out;
    }
};

} // namespace

TEST_F(LvmVolumes, ShadowNamedSizedAndRemoved)
{
    if (!fresh) return;
    std::string dir = lvmDir, img = d.file("vg0/data");
    std::string name = writetracker_snapshot_name(img.c_str());
    wtdriver_track(img.c_str(), kDriverUuid);
    auto v = WTFSVolume::open(dir.c_str());
    ASSERT_TRUE(v->isShadowSupported());

    // A plain file's size is unknown: the snapshot needs 1 MiB, and a group
    // with exactly that much free is too small.
    answer("vgs", 0, "  1048576,1\n");
    try {
        v->BeginBackupSession(1, SESSION_SHADOW | SESSION_FS_PARSE);
        ADD_FAILURE() << "a snapshot without room was begun";
    } catch (const WTFSException &e) {
        EXPECT_STREQ(e.what(),
                     ("Insufficient space exists in the volume group 'vg0' for creating shadow of the "
                      "volume " +
                      img + ". Require 1 MiB but only1 MiB are available.")
                         .c_str());
    }
    // The space check has to come before the creation, so lvcreate must not have been started.
    EXPECT_TRUE(recorded("lvcreate").empty());
    // The failed begin left its session active, and a further one would be refused without this
    // abort.
    v->abortBackupSession();

    answer("vgs", 5);
    // When the free space cannot be read the session fails too, and no snapshot is tried without
    // knowing the room.
    EXPECT_THROW(v->BeginBackupSession(1, SESSION_SHADOW), WTFSException);
    v->abortBackupSession();

    // Without tracking the name starts with '_'; the snapshot device is not
    // there to open, and the abort removes what was made.
    answer("vgs", 0, "  1048576,2\n");
    // Two free extents of 1 MiB exceed the 1 MiB needed, so the check passes. The fake lvcreate
    // reports success but makes no device, so opening the snapshot fails afterwards.
    EXPECT_THROW(v->BeginBackupSession(1, SESSION_SHADOW | SESSION_FS_PARSE), WTFSInvalidPathException);
    // The path is kept after the failure, because the abort needs it to remove the snapshot.
    EXPECT_EQ(v->getShadowPath(), "/dev/vg0/_" + name);
    EXPECT_EQ(recorded("lvcreate"),
              (std::vector<Argv>{{"/sbin/lvcreate", "-s", "-L", "1", "-n", "_" + name, img}}));
    v->abortBackupSession();
    EXPECT_EQ(v->getShadowPath(), "");
    // The removal first asks lvdisplay whether this is a snapshot. The answer set up by the
    // fixture has the status line, so lvremove is reached.
    EXPECT_EQ(recorded("lvremove"), (std::vector<Argv>{{"/sbin/lvremove", "-f", "/dev/vg0/_" + name}}));

    // With tracking no '_'; destroying the volume mid-session removes the
    // snapshot and stops tracking.
    EXPECT_THROW(v->BeginBackupSession(1, SESSION_SHADOW | SESSION_TRACKING), WTFSInvalidPathException);
    EXPECT_EQ(v->getShadowPath(), "/dev/vg0/" + name);
    EXPECT_EQ(wtdriver_tracking(img.c_str()), 1);
    // Destroys the volume while its session is active, without a commit or an abort.
    v.reset();
    EXPECT_EQ(recorded("lvremove").back(), (Argv{"/sbin/lvremove", "-f", "/dev/vg0/" + name}));
    EXPECT_EQ(wtdriver_tracking(img.c_str()), 0);
}

TEST_F(LvmVolumes, FailedRemovalIsReportedAndTheSessionEnds)
{
    if (!fresh) return;
    std::string dir = lvmDir, img = d.file("vg0/data");
    auto v = WTFSVolume::open(dir.c_str());
    answer("vgs", 0, "  1048576,2\n");
    EXPECT_THROW(v->BeginBackupSession(1, SESSION_SHADOW), WTFSInvalidPathException);
    answer("lvremove", 5);
    // Cleared so that the list below holds the messages of the commit alone.
    printed.clear();
    // A snapshot that cannot be removed is reported by a message and not by an exception. The
    // session still ends and the shadow path is cleared.
    v->CommitBackupSession();
    EXPECT_EQ(printed, (std::vector<long>{121866}));
    EXPECT_EQ(v->getSessionType(), 0);
    EXPECT_EQ(v->getShadowPath(), "");

    // A creation the tool refuses clears the shadow path at once.
    answer("lvcreate", 5);
    try {
        v->BeginBackupSession(1, SESSION_SHADOW);
        ADD_FAILURE() << "a refused snapshot was taken";
    } catch (const WTFSException &e) {
        EXPECT_EQ(
            std::string(e.what()).rfind("Unable to create shadow for the volume '" + img + "' named '_", 0),
            0u)
            << e.what();
    }
    // Nothing was made, so no path is kept and the abort that follows has no snapshot to remove.
    EXPECT_EQ(v->getShadowPath(), "");
    v->abortBackupSession();
}

TEST_F(LvmVolumes, VxvmShadowLeftByAFailedCreationIsRemovedByTheAbort)
{
    if (!fresh) return;
    std::string img = d.file("dg1/vol1");
    // Makes the LVM test say no in spite of exit code 0, so that shadow support can come from the
    // VxVM test, which needs the volume listed by vxinfo.
    answer("lvdisplay", 0, "  Invalid path for Logical Volume\n");
    answer("vxinfo", 0, "vol1           fsgen    Started\n");
    auto v = WTFSVolume::open(vxDir.c_str());
    ASSERT_TRUE(v->isShadowSupported());
    // The volume is not prepared for snapshots: creation stops before any
    // freeze, and the names stay for the clean-up.
    answer("vxsnap", 1);
    try {
        v->BeginBackupSession(1, SESSION_SHADOW | SESSION_FS_PARSE);
        ADD_FAILURE() << "a refused snapshot was taken";
    } catch (const WTFSException &e) {
        EXPECT_EQ(std::string(e.what()).rfind("Unable to create shadow for the volume '" + img +
                                                  "' named 'BBBsnap_dg1_vol1'. Error code: ",
                                              0),
                  0u)
            << e.what();
    }
    // Unlike a refused LVM creation, this one keeps the path, because some VxVM objects may have
    // been made before the failure and the abort has to look for them.
    EXPECT_EQ(v->getShadowPath(), d.file("dg1/BBBsnap_dg1_vol1"));
    std::vector<Argv> made = recorded("vxsnap");
    // Searched for in the whole list, since the clean-up has recorded vxsnap calls of its own.
    EXPECT_NE(std::find(made.begin(), made.end(), Argv{"/usr/sbin/vxsnap", "-g", "dg1", "prepare", "vol1"}),
              made.end());
    EXPECT_EQ(recorded("vxassist").size(), 1u) << "only the free space was asked, no cache volume made";
    printed.clear();
    v->abortBackupSession();
    // The detaching fails here as well, since vxsnap still answers 1. The abort then gives one
    // message, and the session ends with its path cleared.
    EXPECT_EQ(recorded("vxsnap").back(), (Argv{"/usr/sbin/vxsnap", "-g", "dg1", "dis", "BBBsnap_dg1_vol1"}));
    EXPECT_EQ(printed, (std::vector<long>{121867}));
    EXPECT_EQ(v->getShadowPath(), "");
    EXPECT_EQ(v->getSessionType(), 0);
}
