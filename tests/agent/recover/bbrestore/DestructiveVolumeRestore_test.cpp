// The destructive restore of block-based backups onto target volumes. A
// regular file stands in for the target device: the mount table lists it,
// its size is its file's, and the unmount and mount commands are recorded
// and answered from a table. An ext4 volume changed twice, its full backup
// and increments made as the backup makes them, is restored after each
// backup from the merged chain onto a fresh target file (cmp with the
// volume, e2fsck -fn), and its full backup from the recover stream by 1, 2,
// 4 and 8 tasks (the same bytes each time); a chain whose volume starts
// after block 0 of its disk and whose first block is absent lands at the
// right offsets; a smaller target, or one whose size cannot be had, is
// refused before anything is written. Where loop devices can be had, the
// whole road runs on a mounted loop device: unmounted, written, remounted,
// and its files equal the source's (diff -r), for ext4 and for XFS.
#include "agent/backup/bbcapture/StreamPump.h"
#include "agent/backup/vhdx/VhdxRecords.h"
#include "agent/recover/RestoreThreadPool.h"
#include "agent/recover/bbrestore/DestructiveVolumeRestore.h"
#include "bxr/lib/media/mmdb_reply.h"
#include "liblocal/kp_mount.h"
#include "tests/agent/recover/bbrestore/bbimage.h"
#include "tests/agent/recover/bbrestore/mediastandin.h"
#include "tests/support/fdcapture.h"
#include "tests/support/tempdir.h"

#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <iostream>
#include <map>
#include <memory>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace bbimage;
using namespace mediastandin;

namespace
{

// ---- the host stand-in ----

// What the commands answered and what they were asked.
struct Commands {
    std::vector<std::vector<std::string>> calls; // every argv, in order
    std::map<std::string, int> status;           // argv joined by blanks -> exit status (default 0)
    std::string blkid;                           // what blkid prints
};
Commands commands;
bool sizeFails = false;

std::string joined(const std::vector<std::string> &argv)
{
    std::string s;
    for (const std::string &a : argv)
        s += (s.empty() ? "" : " ") + a;
    return s;
}

int record_command(char *const argv[], std::string *output)
{
    std::vector<std::string> call;
    for (int i = 0; argv[i] != nullptr; i++)
        call.push_back(argv[i]);
    commands.calls.push_back(call);
    if (call[0] == "blkid" && output != nullptr) *output = commands.blkid;
    auto found = commands.status.find(joined(call));
    return found == commands.status.end() ? 0 : found->second;
}

// A regular file's size stands in for the device's.
int file_size(int fd, uint64_t *size)
{
    struct stat st;
    if (sizeFails || fstat(fd, &st) != 0) return -1;
    *size = uint64_t(st.st_size);
    return 0;
}

ss_t *no_save_set(const ssid_t *)
{
    return nullptr;
}

const std::string MOUNT_POINT = "/kp-restore-target";

struct VolumeRestore : ::testing::Test {
    kptest::tempdir dir;
    std::string mtab, procMounts;

    void SetUp() override
    {
        mtab = dir.file("mtab");
        procMounts = dir.file("proc-mounts");
        std::ofstream(procMounts) << "proc /proc proc rw 0 0\n";
        kp_mount_methods m = {};
        m.mtab_path = mtab.c_str();
        kp_mount_config(&m);
        bbb_volume_restore_methods h = {file_size, record_command, procMounts.c_str(), &STAND_IN,
                                        no_save_set};
        bbb_volume_restore_config(&h);
        commands = Commands();
        sizeFails = false;
        reset_restored_bytes();
        restoreQuit = false;
    }
    void TearDown() override
    {
        kp_mount_config(nullptr);
        bbb_volume_restore_config(nullptr);
    }
    // The mount table lists device on MOUNT_POINT.
    void listed(const std::string &device)
    {
        std::ofstream(mtab) << device << " " << MOUNT_POINT << " ext4 rw 0 0\n";
    }
    // A target file of size bytes, each byte fill.
    std::string target_file(const std::string &name, uint64_t size, uint8_t fill = 0)
    {
        std::string path = dir.file(name);
        write_all(path, std::vector<uint8_t>(size, fill));
        return path;
    }
    int cmp(const std::string &a, const std::string &b)
    {
        std::string out;
        return run("cmp " + a + " " + b, &out);
    }
};

bbb_recover_ctx *request(const char *target, int64_t startVolumeOffset, int64_t volumeLength)
{
    bbb_recover_ctx *ctx = bbb_recover_ctx_new();
    ctx->target = target;
    ctx->ssName = strdup("/data");
    ctx->backupId = strdup("4242");
    ctx->startVolumeOffset = startVolumeOffset;
    ctx->volumeLength = volumeLength;
    ctx->targetHandle = -1;
    return ctx;
}

// Restores the first n backups of chain onto the target named target (listed in the mount table).
bool restore_chain(const Chain &chain, size_t n, const char *target)
{
    SaveSetFiles opened(std::vector<std::string>(chain.files.begin(), chain.files.begin() + ptrdiff_t(n)));
    EXPECT_TRUE(opened.allOpened);
    bbb_recover_ctx *ctx = request(target, chain.volumeOffset, int64_t(chain.states[0].size()));
    bool ok = bbb_restore_merged_chain(opened.fds.data(), int(opened.fds.size()), ctx, &opened.target);
    bbb_recover_ctx_free(ctx);
    return ok;
}

} // namespace

// ---- target preparation, size and remount ----

TEST_F(VolumeRestore, TheTargetIsFoundInTheMountTableUnmountedAndOpened)
{
    std::string device = target_file("device", 4 * MiB);
    struct Case {
        const char *what;
        std::string target;  // "-" for none
        bool inTable;        // the table lists device
        int umountStatus;    // of /bin/umount
        bool opened;         // a descriptor comes back
        std::string message; // on standard error, "" for none
        bool umountRuns;     // /bin/umount was asked
    } cases[] = {
        {"no target", "-", true, 0, false, "Invalid destination was specified for image recovery.\n", false},
        {"empty target", "", true, 0, false, "Invalid destination was specified for image recovery.\n",
         false},
        {"not in the table", "/elsewhere", true, 0, false, "Path /elsewhere is not a valid destination.\n",
         false},
        {"table without it", MOUNT_POINT, false, 0, false,
         "Path " + MOUNT_POINT + " is not a valid destination.\n", false},
        {"busy", MOUNT_POINT, true, 32, false,
         "Unmount failed: Target is busy, Volume '" + MOUNT_POINT + "' could be in use.\n", true},
        {"by mount point", MOUNT_POINT, true, 0, true, "", true},
        {"by mount point with a slash", MOUNT_POINT + "/", true, 0, true, "", true},
        {"by device", device, true, 0, true, "", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        commands = Commands();
        if (c.inTable)
            listed(device);
        else
            std::ofstream(mtab) << "/dev/other /other ext4 rw 0 0\n";
        commands.status["/bin/umount " + MOUNT_POINT] = c.umountStatus;
        bbb_recover_ctx *ctx = request(c.target == "-" ? nullptr : c.target.c_str(), 0, 0);
        char *dev = nullptr, *mp = nullptr;
        kptest::fdcapture err(2, dir.file("stderr"));
        int fd = bbb_prepare_target(ctx, &dev, &mp);
        std::string said = err.finish();
        EXPECT_EQ(fd >= 0, c.opened);
        if (c.opened) {
            EXPECT_STREQ(dev, device.c_str());
            EXPECT_STREQ(mp, MOUNT_POINT.c_str());
        } else {
            EXPECT_EQ(dev, nullptr);
            EXPECT_EQ(mp, nullptr);
        }
        if (!c.message.empty()) {
            EXPECT_NE(said.find(c.message), std::string::npos) << said;
        }
        EXPECT_EQ(commands.calls.size(), c.umountRuns ? 1u : 0u);
        if (c.umountRuns) {
            EXPECT_EQ(commands.calls[0], (std::vector<std::string>{"/bin/umount", MOUNT_POINT}));
        }
        close_target(fd);
        free(dev);
        free(mp);
        bbb_recover_ctx_free(ctx);
    }
    // A device the table names that cannot be opened.
    listed(dir.file("missing"));
    char *dev = nullptr, *mp = nullptr;
    EXPECT_EQ(unmount_target_and_open_device(MOUNT_POINT.c_str(), &dev, &mp), -1);
    EXPECT_EQ(dev, nullptr);
    EXPECT_EQ(unmount_target_and_open_device(nullptr, &dev, &mp), -1);
    // The tasks' own descriptors.
    int fd = open_target_duplicate(device.c_str());
    EXPECT_GE(fd, 0);
    close_target(fd);
    close_target(-1);
    EXPECT_EQ(open_target_duplicate(nullptr), -1);
    EXPECT_EQ(open_target_duplicate(dir.file("missing").c_str()), -1);
}

TEST_F(VolumeRestore, ATargetSmallerThanTheVolumeOrOfUnknownSizeIsRefused)
{
    std::string device = target_file("device", 6 * MiB);
    int fd = open(device.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    struct Case {
        uint64_t source;
        bool fails; // the size query
        int want;
    } cases[] = {{6 * MiB, false, 1},
                 {6 * MiB - 512, false, 1},
                 {6 * MiB + 512, false, 0},
                 {0, true, 0},
                 {6 * MiB, true, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.source) + (c.fails ? " size unknown" : ""));
        sizeFails = c.fails;
        kptest::fdcapture err(2, dir.file("stderr"));
        EXPECT_EQ(check_target_volume_size(fd, c.source), c.want);
        std::string said = err.finish();
        EXPECT_EQ(said.find("Target volume size is lesser than source volume.\n") != std::string::npos,
                  c.want == 0 && !c.fails)
            << said;
        EXPECT_EQ(said.find("Unable to get the size of the target volume") != std::string::npos, c.fails)
            << said;
    }
    sizeFails = false;
    bbb_recover_ctx *ctx = request(nullptr, 0, int64_t(7 * MiB));
    EXPECT_EQ(check_target_volume_size(fd, ctx), 0);
    ctx->volumeLength = int64_t(5 * MiB);
    EXPECT_EQ(check_target_volume_size(fd, ctx), 1);
    // The built-in query asks the device: a regular file has no block-device size, so it is refused.
    bbb_volume_restore_config(nullptr);
    EXPECT_EQ(check_target_volume_size(fd, uint64_t(0)), 0);
    bbb_recover_ctx_free(ctx);
    close(fd);
}

TEST_F(VolumeRestore, TheTargetIsMountedAgainAsTheMountsAndItsFileSystemSay)
{
    const std::string dev = "/dev/kpvol", mp = "/mnt/kpvol";
    struct Case {
        const char *what;
        const char *mounts; // /proc/mounts, null: cannot be read
        const char *fsType; // "*BBB_FS_TYPE", null: none
        std::map<std::string, int> status;
        const char *blkid;
        std::vector<std::vector<std::string>> calls;
        bool ok;
    } cases[] = {
        {"still mounted",
         "/dev/kpvol /mnt/kpvol ext4 ro 0 0\n",
         "ext4",
         {},
         "",
         {{"/bin/mount", "-o", "remount", dev, mp}},
         true},
        {"a longer device name only",
         "/dev/kpvol2 /mnt/x ext4 rw 0 0\n",
         "ext4",
         {},
         "",
         {{"/bin/mount", dev, mp}},
         true},
        {"not mounted", "proc /proc proc rw 0 0\n", nullptr, {}, "", {{"/bin/mount", dev, mp}}, true},
        {"mounts unreadable, xfs", nullptr, "XFS", {}, "", {{"/bin/mount", dev, mp, "-o", "nouuid"}}, true},
        {"mounts unreadable, ext4", nullptr, "ext4", {}, "", {{"/bin/mount", dev, mp}}, true},
        {"an xfs volume whose plain mount fails",
         "",
         nullptr,
         {{"/bin/mount /dev/kpvol /mnt/kpvol", 32}},
         "/dev/kpvol: UUID=\"1\" TYPE=\"xfs\"\n",
         {{"/bin/mount", dev, mp}, {"blkid", dev}, {"/bin/mount", dev, mp, "-o", "nouuid"}},
         true},
        {"an xfs volume that mounts neither way",
         "",
         nullptr,
         {{"/bin/mount /dev/kpvol /mnt/kpvol", 32}, {"/bin/mount /dev/kpvol /mnt/kpvol -o nouuid", 32}},
         "/dev/kpvol: TYPE=\"xfs\"\n",
         {{"/bin/mount", dev, mp}, {"blkid", dev}, {"/bin/mount", dev, mp, "-o", "nouuid"}},
         false},
        {"an ext4 volume whose mount fails",
         "",
         nullptr,
         {{"/bin/mount /dev/kpvol /mnt/kpvol", 32}},
         "/dev/kpvol: TYPE=\"ext4\"\n",
         {{"/bin/mount", dev, mp}, {"blkid", dev}},
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        commands = Commands();
        commands.status = c.status;
        commands.blkid = c.blkid;
        std::string mounts = dir.file("mounts");
        unlink(mounts.c_str());
        if (c.mounts != nullptr) std::ofstream(mounts) << c.mounts;
        bbb_volume_restore_methods h = {file_size, record_command, mounts.c_str(), &STAND_IN, no_save_set};
        bbb_volume_restore_config(&h);
        attrlist attrs = nullptr;
        if (c.fsType != nullptr) attrlist_set(&attrs, "*BBB_FS_TYPE", c.fsType);
        int status = remount_target(dev.c_str(), mp.c_str(), attrs);
        EXPECT_EQ(status == 0, c.ok) << status;
        EXPECT_EQ(commands.calls, c.calls);
        attrlist_free(attrs);
    }
    commands = Commands();
    EXPECT_EQ(remount_target(nullptr, mp.c_str(), nullptr), -1);
    EXPECT_EQ(remount_target(dev.c_str(), "", nullptr), -1);
    EXPECT_TRUE(commands.calls.empty());
}

// ---- the tables that steer the writes ----

TEST(VolumeRestoreShares, TasksTakeDisjointSharesInOrder)
{
    struct Case {
        size_t n;
        int c, t;
        size_t first, count;
    } cases[] = {{5, 3, 1, 0, 2}, {5, 3, 2, 2, 2}, {5, 3, 3, 4, 1}, {2, 3, 1, 0, 1}, {2, 3, 2, 1, 1},
                 {2, 3, 3, 2, 0}, {7, 1, 1, 0, 7}, {7, 0, 1, 0, 7}, {8, 4, 4, 6, 2}, {0, 2, 1, 0, 0}};
    for (const Case &c : cases) {
        size_t first = 99, count = 99;
        bbb_task_share(c.n, c.c, c.t, first, count);
        EXPECT_EQ(first, c.first) << c.n << " " << c.c << " " << c.t;
        EXPECT_EQ(count, c.count) << c.n << " " << c.c << " " << c.t;
    }
    for (size_t n = 0; n < 20; n++)
        for (int c = 2; c <= 9; c++) {
            size_t next = 0;
            for (int t = 1; t <= c; t++) {
                size_t first, count;
                bbb_task_share(n, c, t, first, count);
                if (count > 0) {
                    EXPECT_EQ(first, next);
                }
                next += count;
            }
            EXPECT_EQ(next, n) << "every extent once";
        }
}

TEST(VolumeRestoreTables, UsedBlocksOfAVolumeByItsImageTable)
{
    const uint64_t P = 6; // a present entry's state bits; its payload lies at the entry's upper bits
    std::vector<uint64_t> bat(4200, 0);
    bat[1] = (20 * MiB) | P;
    bat[3] = (40 * MiB) | P;
    bat[2047] = (60 * MiB) | P;
    bat[2048] = (80 * MiB) | P; // a sector bitmap entry, never a block
    bat[2050] = (90 * MiB) | P; // block 2049
    struct Case {
        const char *what;
        int64_t start, length;
        std::vector<DiskExtent> want;
    } cases[] = {
        {"whole blocks", int64_t(2 * MiB), int64_t(6 * MiB), {{0, 2 * MiB}, {4 * MiB, 2 * MiB}}},
        {"a tail is always restored",
         int64_t(2 * MiB),
         int64_t(7 * MiB + 512),
         {{0, 2 * MiB}, {4 * MiB, 2 * MiB}, {6 * MiB, MiB + 512}}},
        {"a tail block absent too", int64_t(6 * MiB), int64_t(3 * MiB), {{0, 2 * MiB}, {2 * MiB, MiB}}},
        {"past a sector bitmap entry",
         int64_t(2047 * 2 * MiB),
         int64_t(6 * MiB),
         {{0, 2 * MiB}, {4 * MiB, 2 * MiB}}},
        {"nothing present", int64_t(8 * MiB), int64_t(4 * MiB), {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<DiskExtent> out;
        EXPECT_EQ(getVolumeUsedBlocksFromBat(bat.data(), bat.size(), c.start, c.length, out), 1);
        EXPECT_EQ(out, c.want);
    }
    uint64_t at = 0;
    ASSERT_TRUE(bat_block_file_offset(4096 + 3, int64_t(2 * MiB), bat.data(), bat.size(), 2048, at));
    EXPECT_EQ(at, 20 * MiB + 4096 + 3);
    // A table too short for the volume would leave blocks unknown; none at all is refused too.
    std::vector<DiskExtent> out = {{1, 1}};
    EXPECT_EQ(getVolumeUsedBlocksFromBat(bat.data(), 3, int64_t(2 * MiB), int64_t(8 * MiB), out), 0);
    EXPECT_EQ(getVolumeUsedBlocksFromBat(nullptr, 0, 0, int64_t(2 * MiB), out), 0);
    EXPECT_EQ(getVolumeUsedBlocksFromBat(bat.data(), bat.size(), -1, int64_t(2 * MiB), out), 0);
    // A volume off the image's blocks would take each block's presence from the wrong entry: the data
    // of block 1's second half and of block 3 would be skipped.
    EXPECT_EQ(getVolumeUsedBlocksFromBat(bat.data(), bat.size(), int64_t(MiB), int64_t(6 * MiB), out), 0);
    EXPECT_EQ(out, (std::vector<DiskExtent>{{1, 1}}));
}

TEST(VolumeRestoreTables, MergedSlotsArePairedWithTheVolumeFromItsFirstPresentBlock)
{
    const uint64_t D = 5 * MiB; // data region start
    auto table = [](std::initializer_list<uint64_t> blocks, size_t n = 16) {
        std::vector<uint64_t> b(n, 0);
        for (uint64_t k : blocks)
            b[k + k / 2048] = ((10 + k) * MiB) | 6;
        return b;
    };
    struct Case {
        const char *what;
        std::vector<uint64_t> full, inc;
        int64_t start, length;
        std::vector<DiskExtent> want;
        int64_t from; // -1: nothing
    } cases[] = {
        {"the disk's block 0 before the volume",
         table({0, 1, 3}),
         table({4}),
         int64_t(2 * MiB),
         int64_t(8 * MiB),
         {{0, 2 * MiB}, {4 * MiB, 2 * MiB}, {6 * MiB, 2 * MiB}},
         int64_t(D + 2 * MiB)},
        {"the volume's first block absent",
         table({0, 3}),
         table({5}),
         int64_t(2 * MiB),
         int64_t(10 * MiB),
         {{4 * MiB, 2 * MiB}, {8 * MiB, 2 * MiB}},
         int64_t(D + 2 * MiB)},
        {"a block past the volume's end",
         table({1, 2, 7}),
         table({}),
         int64_t(2 * MiB),
         int64_t(4 * MiB),
         {{0, 2 * MiB}, {2 * MiB, 2 * MiB}},
         int64_t(D)},
        {"a tail",
         table({0, 1, 2}),
         table({}),
         int64_t(2 * MiB),
         int64_t(3 * MiB),
         {{0, 2 * MiB}, {2 * MiB, MiB}},
         int64_t(D + 2 * MiB)},
        {"the volume from block 0",
         table({0, 2}),
         table({1}),
         0,
         int64_t(6 * MiB),
         {{0, 2 * MiB}, {2 * MiB, 2 * MiB}, {4 * MiB, 2 * MiB}},
         int64_t(D)},
        {"nothing of the volume present",
         table({0, 9}),
         table({}),
         int64_t(2 * MiB),
         int64_t(6 * MiB),
         {},
         -1},
        {"a volume not on a block", table({0, 1}), table({}), int64_t(MiB), int64_t(2 * MiB), {}, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<DiskExtent> out = {{1, 1}};
        EXPECT_EQ(map_merged_blocks_to_volume({&c.full, &c.inc}, 2048, out, int64_t(D), 20 * MiB,
                                              uint32_t(2 * MiB), c.start, c.length),
                  c.from);
        EXPECT_EQ(out, c.want);
    }
    // A disk of more than one chunk: the sector bitmap entry is skipped, block 2048 is entry 2049.
    std::vector<uint64_t> big(2052, 0);
    big[2048] = (30 * MiB) | 6;
    big[2049] = (32 * MiB) | 6;
    std::vector<DiskExtent> out;
    EXPECT_EQ(map_merged_blocks_to_volume({&big}, 2048, out, int64_t(D), 2049 * 2 * MiB, uint32_t(2 * MiB), 0,
                                          int64_t(2049 * 2 * MiB)),
              int64_t(D));
    EXPECT_EQ(out, (std::vector<DiskExtent>{{2048 * 2 * MiB, 2 * MiB}}));
}

// ---- restores onto target files ----

TEST_F(VolumeRestore, AnExt4ChainIsRestoredFromItsMergedImageAfterEveryBackup)
{
    const uint64_t SIZE = 24 * MiB;
    Chain chain;
    std::string why = ext4_chain(dir, SIZE, chain);
    ASSERT_EQ(why, "");
    ASSERT_EQ(chain.volumeOffset, int64_t(2 * MiB)) << "the volume starts after the disk's block 0";
    for (size_t n = 1; n <= chain.files.size(); n++) {
        SCOPED_TRACE(std::to_string(n) + " backups");
        std::string target = target_file("target" + std::to_string(n), SIZE);
        listed(target);
        commands = Commands();
        ASSERT_TRUE(restore_chain(chain, n, MOUNT_POINT.c_str()));
        write_all(dir.file("want.raw"), chain.states[n - 1]);
        EXPECT_EQ(cmp(target, dir.file("want.raw")), 0);
        std::string out;
        EXPECT_EQ(run("e2fsck -fn " + target, &out), 0) << out;
        ASSERT_EQ(commands.calls.size(), 2u);
        EXPECT_EQ(commands.calls[0], (std::vector<std::string>{"/bin/umount", MOUNT_POINT}));
        EXPECT_EQ(commands.calls[1], (std::vector<std::string>{"/bin/mount", target, MOUNT_POINT}));
    }
    // A smaller target is refused before anything is written, and is not mounted again.
    std::string small = target_file("small", SIZE - 4096, 0x5a);
    std::vector<uint8_t> before = read_all(small);
    listed(small);
    commands = Commands();
    kptest::fdcapture err(2, dir.file("stderr"));
    EXPECT_FALSE(restore_chain(chain, 3, MOUNT_POINT.c_str()));
    std::string said = err.finish();
    EXPECT_NE(said.find("Target volume size is lesser than source volume.\n"), std::string::npos) << said;
    EXPECT_EQ(read_all(small), before);
    EXPECT_EQ(commands.calls.size(), 1u) << "unmounted only";
    // A target whose size cannot be had is refused the same way.
    std::string unknown = target_file("unknown", SIZE, 0x5a);
    listed(unknown);
    sizeFails = true;
    EXPECT_FALSE(restore_chain(chain, 3, MOUNT_POINT.c_str()));
    EXPECT_EQ(read_all(unknown), std::vector<uint8_t>(SIZE, 0x5a));
    sizeFails = false;
    // A failed remount fails the restore after the data were written.
    std::string again = target_file("again", SIZE);
    listed(again);
    commands = Commands();
    commands.status["/bin/mount " + again + " " + MOUNT_POINT] = 32;
    EXPECT_FALSE(restore_chain(chain, 3, MOUNT_POINT.c_str()));
    write_all(dir.file("want.raw"), chain.states[2]);
    EXPECT_EQ(cmp(again, dir.file("want.raw")), 0);
    // A volume that does not start on a block of the image cannot be paired with its slots: refused.
    std::string shifted = target_file("shifted", SIZE);
    listed(shifted);
    {
        SaveSetFiles opened(chain.files);
        bbb_recover_ctx *ctx = request(MOUNT_POINT.c_str(), chain.volumeOffset + 512, int64_t(SIZE));
        EXPECT_FALSE(
            bbb_restore_merged_chain(opened.fds.data(), int(opened.fds.size()), ctx, &opened.target));
        bbb_recover_ctx_free(ctx);
    }
    EXPECT_EQ(read_all(shifted), std::vector<uint8_t>(SIZE, 0));
    // Without a target nothing is asked of the host.
    commands = Commands();
    EXPECT_FALSE(restore_chain(chain, 3, nullptr));
    EXPECT_TRUE(commands.calls.empty());
}

TEST_F(VolumeRestore, BlocksLandAtTheirOffsetsWhenTheVolumesFirstBlocksAreAbsent)
{
    // Raw volumes: the full backup holds nothing in the first blocks; the first change lies later.
    struct Case {
        const char *what;
        uint64_t size;
        std::vector<DiskExtent> full, first, second; // written ranges of each state
    } cases[] = {
        {"first blocks empty throughout",
         13 * MiB,
         {{5 * MiB, 4096}, {9 * MiB, 3 * MiB}},
         {{6 * MiB + 512, 1024}},
         {{12 * MiB + 4096, 8192}}},
        {"first block written by an increment",
         12 * MiB,
         {{7 * MiB, MiB}},
         {{4096, 4096}},
         {{10 * MiB, 512}}},
        {"every block of the volume", 6 * MiB, {{0, 6 * MiB}}, {{2 * MiB - 512, 1024}}, {{5 * MiB, 512}}},
    };
    uint32_t seed = 1;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        auto fill = [&](std::vector<uint8_t> &v, const std::vector<DiskExtent> &ranges) {
            for (const DiskExtent &e : ranges)
                for (uint64_t i = e.offset; i < e.offset + e.length; i++)
                    v[i] = uint8_t(1 + (i * 31 + seed) % 251);
            seed++;
        };
        Chain chain;
        std::vector<uint8_t> v(c.size, 0);
        fill(v, c.full);
        chain.add(v, dir.file("full.vhdx"));
        fill(v, c.first);
        chain.add(v, dir.file("inc1.vhdx"));
        fill(v, c.second);
        chain.add(v, dir.file("inc2.vhdx"));
        for (size_t n = 1; n <= 3; n++) {
            std::string target = target_file("target", c.size);
            listed(target);
            ASSERT_TRUE(restore_chain(chain, n, MOUNT_POINT.c_str()));
            write_all(dir.file("want.raw"), chain.states[n - 1]);
            EXPECT_EQ(cmp(target, dir.file("want.raw")), 0) << n << " backups";
        }
    }
}

namespace
{

// One restore task of a full backup: its own recover session over the save set's bytes, its own
// descriptor of the target.
class StreamTask : public basetask
{
  public:
    StreamTask(const std::vector<uint8_t> &saveSet, const std::string &target, const bbb_recover_ctx &like,
               int index, int count)
        : saveSet(saveSet), target(target), like(like), index(index), count(count)
    {
    }
    void run() override
    {
        // Three segments on three record sources, their borders inside the table and a block.
        uint64_t a = 2 * MiB + 4096, b = 5 * MiB + 12345;
        StandIn media(saveSet, {{1, a}, {2, b}, {3, saveSet.size() - a - b}});
        media.refuse = refuse;
        Request binding;
        bbb_recover_ctx *ctx = bbb_recover_ctx_new();
        ctx->batOffset = like.batOffset;
        ctx->batLength = like.batLength;
        ctx->startVolumeOffset = like.startVolumeOffset;
        ctx->volumeLength = like.volumeLength;
        ctx->prefetch = like.prefetch;
        ctx->streamCount = count;
        ctx->streamIndex = index;
        ctx->targetHandle = open_target_duplicate(target.c_str());
        result = ctx->targetHandle >= 0 && bbb_destructive_restore_from_stream(&binding.info, &media.segments,
                                                                               nullptr, target.c_str(), ctx);
        close_target(ctx->targetHandle);
        bbb_recover_ctx_free(ctx);
    }
    const std::vector<uint8_t> &saveSet;
    std::string target;
    const bbb_recover_ctx &like;
    int index, count;
    bool refuse = false;
    int result = 0;
};

} // namespace

TEST_F(VolumeRestore, AFullBackupFromTheRecoverStreamGivesTheSameBytesWithOneToEightTasks)
{
    const uint64_t SIZE = 24 * MiB;
    Chain chain;
    ASSERT_EQ(ext4_chain(dir, SIZE, chain), "");
    bbb_recover_ctx *like = request(nullptr, 0, 0);
    std::vector<uint8_t> saveSet = full_save_set(chain, like);
    write_all(dir.file("want.raw"), chain.states[0]);
    uint64_t usedBytes = 0;
    {
        std::vector<uint64_t> bat(size_t(like->batLength / 8));
        for (size_t i = 0; i < bat.size(); i++)
            bat[i] = VhdxGet64(saveSet.data(), size_t(like->batOffset) + 8 * i);
        std::vector<DiskExtent> all;
        ASSERT_EQ(getVolumeUsedBlocksFromBat(bat.data(), bat.size(), like->startVolumeOffset,
                                             like->volumeLength, all),
                  1);
        for (const DiskExtent &e : all)
            usedBytes += e.length;
        ASSERT_GT(all.size(), 2u);
        ASSERT_LT(usedBytes, SIZE) << "blocks the backup left out stay as the target held them";
    }
    struct Case {
        int tasks;
        int prefetch;
    } cases[] = {{1, 0}, {2, 0}, {4, 1}, {8, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.tasks) + " tasks");
        std::string target = target_file("target" + std::to_string(c.tasks), SIZE);
        like->prefetch = c.prefetch;
        reset_restored_bytes();
        std::vector<boost::shared_ptr<StreamTask>> tasks;
        {
            RestoreThreadPool pool(c.tasks);
            for (int t = 1; t <= c.tasks; t++) {
                tasks.emplace_back(new StreamTask(saveSet, target, *like, t, c.tasks));
                pool.submit(tasks.back());
            }
            pool.pool->wait();
        }
        for (const auto &t : tasks)
            EXPECT_EQ(t->result, 1) << "task " << t->index;
        EXPECT_EQ(cmp(target, dir.file("want.raw")), 0);
        std::string out;
        EXPECT_EQ(run("e2fsck -fn " + target, &out), 0) << out;
        if (c.tasks > 1) {
            EXPECT_EQ(get_restored_bytes(), usedBytes) << "the tasks' bytes count into one total";
        }
    }
    // A task whose recover stream refuses fails; a stop request fails the restore instead of passing it as
    // done.
    std::string target = target_file("refused", SIZE);
    StreamTask refused(saveSet, target, *like, 1, 1);
    refused.refuse = true;
    kptest::fdcapture err(2, dir.file("stderr"));
    refused.run();
    EXPECT_EQ(refused.result, 0);
    request_restore_stop();
    StreamTask stopped(saveSet, target, *like, 1, 1);
    stopped.run();
    restoreQuit = false;
    std::string said = err.finish();
    EXPECT_EQ(stopped.result, 0);
    EXPECT_NE(said.find("Unable to obtain the bat buffer from XdrmmdStream.\n"), std::string::npos) << said;
    // A table that does not cover the volume is refused before anything is written.
    std::string untouched = target_file("untouched", SIZE);
    bbb_recover_ctx shortTable = *like;
    shortTable.batLength = 8;
    StreamTask cut(saveSet, untouched, shortTable, 1, 1);
    cut.run();
    EXPECT_EQ(cut.result, 0);
    EXPECT_EQ(read_all(untouched), std::vector<uint8_t>(SIZE, 0));
    bbb_recover_ctx_free(like);
}

TEST_F(VolumeRestore, TheImageRecoveryOfAFullBackupPreparesRestoresAndRemountsTheTarget)
{
    const uint64_t SIZE = 24 * MiB;
    Chain chain;
    ASSERT_EQ(ext4_chain(dir, SIZE, chain), "");
    write_all(dir.file("want.raw"), chain.states[0]);
    struct Case {
        const char *what;
        uint64_t targetSize;
        bool refuse;     // the recover stream
        int mountStatus; // of the remount
        int want;
        const char *message;
        bool written;
        size_t calls; // asked of the host
    } cases[] = {
        {"restored and remounted", SIZE, false, 0, 1, nullptr, true, 2},
        {"a smaller target", SIZE - 512, false, 0, 0,
         "Target restore volume is not compatible for restore.\n", false, 1},
        {"the stream refuses", SIZE, true, 0, 0, "Unable to perform image recovery without mount.\n", false,
         2},
        {"the remount fails", SIZE, false, 32, 0, "Failed to re mount target restore volume.\n", true, 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string target = target_file("target", c.targetSize);
        listed(target);
        commands = Commands();
        commands.status["/bin/mount " + target + " " + MOUNT_POINT] = c.mountStatus;
        bbb_recover_ctx *ctx = request(MOUNT_POINT.c_str(), 0, 0);
        std::vector<uint8_t> saveSet = full_save_set(chain, ctx);
        uint64_t a = 2 * MiB + 4096, b = 5 * MiB + 12345;
        StandIn media(saveSet, {{1, a}, {2, b}, {3, saveSet.size() - a - b}});
        media.refuse = c.refuse;
        Request binding;
        kptest::fdcapture err(2, dir.file("stderr"));
        EXPECT_EQ(bbb_image_restore_without_mount(&binding.info, &media.segments, ctx, nullptr), c.want);
        std::string said = err.finish();
        if (c.message != nullptr) {
            EXPECT_NE(said.find(c.message), std::string::npos) << said;
        }
        EXPECT_EQ(ctx->targetHandle, -1);
        if (c.written)
            EXPECT_EQ(cmp(target, dir.file("want.raw")), 0);
        else
            EXPECT_EQ(read_all(target), std::vector<uint8_t>(c.targetSize, 0));
        bool refusedBeforeWriting = c.targetSize < SIZE;
        EXPECT_STREQ(ctx->alert.errorCode, c.want == 1 || refusedBeforeWriting ? "" : "ARF0001");
        EXPECT_EQ(commands.calls.size(), c.calls);
        bbb_recover_ctx_free(ctx);
    }
    // A caller's descriptor: no preparation, no remount.
    std::string target = target_file("target", SIZE);
    commands = Commands();
    bbb_recover_ctx *ctx = request(MOUNT_POINT.c_str(), 0, 0);
    std::vector<uint8_t> saveSet = full_save_set(chain, ctx);
    StandIn media(saveSet, {{1, saveSet.size()}});
    Request binding;
    ctx->targetHandle = open_target_duplicate(target.c_str());
    EXPECT_EQ(bbb_image_restore_without_mount(&binding.info, &media.segments, ctx, nullptr), 1);
    EXPECT_GE(ctx->targetHandle, 0);
    close_target(ctx->targetHandle);
    EXPECT_TRUE(commands.calls.empty());
    EXPECT_EQ(cmp(target, dir.file("want.raw")), 0);
    bbb_recover_ctx_free(ctx);
}

// ---- on a mounted loop device ----

namespace
{

// Makes a volume of fsType (ext4 or xfs) in volume, fills it and changes it twice through a
// read-write loop mount, backing it up after each state. The reason on failure, else "".
std::string filled_chain(kptest::tempdir &dir, const std::string &fsType, uint64_t size, Chain &chain)
{
    const std::string vol = dir.file("volume.raw");
    std::string out;
    std::string mkfs =
        fsType == "xfs" ? "TEST_DIR=1 TEST_DEV=1 QA_CHECK_FS=1 mkfs.xfs -q -f " : "mkfs.ext4 -q -F -b 4096 ";
    if (run("truncate -s " + std::to_string(size) + " " + vol + " && " + mkfs + vol, &out) != 0) return out;
    const char *steps[] = {
        "mkdir -p docs/deep && printf 'alpha\\n' > docs/a.txt && head -c 300000 /dev/urandom > "
        "docs/deep/r.bin && "
        "printf keep > keep.txt",
        "head -c 2000000 /dev/urandom > docs/big.bin && rm keep.txt && ln -s a.txt docs/link",
        "printf 'beta\\n' >> docs/a.txt && mkdir more && cp docs/deep/r.bin more/ && printf again > keep.txt",
    };
    for (size_t i = 0; i < 3; i++) {
        std::string why = fill_volume(
            vol, size, dir.file("rw"),
            [&](const std::string &m) { EXPECT_EQ(run("cd " + m + " && " + steps[i], &out), 0) << out; },
            false);
        if (!why.empty()) return why;
        chain.add(read_all(vol), dir.file("backup" + std::to_string(i) + ".vhdx"));
    }
    return "";
}

} // namespace

TEST_F(VolumeRestore, AMountedLoopDeviceIsUnmountedRestoredAndMountedAgain)
{
    std::string why = loop_unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    kp_mount_config(nullptr);
    // The host's own size query, commands and mount tables; only the save set's attributes are not fetched.
    bbb_volume_restore_methods h = {nullptr, nullptr, nullptr, nullptr, no_save_set};
    bbb_volume_restore_config(&h);
    struct Case {
        const char *fsType;
        uint64_t size;
        const char *check;
    } cases[] = {{"ext4", 24 * MiB, "e2fsck -fn "}, {"xfs", 64 * MiB, "xfs_repair -n "}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fsType);
        if (std::string(c.fsType) == "xfs" && run("command -v mkfs.xfs && command -v xfs_repair") != 0) {
            std::cout << "xfsprogs is not installed: the XFS case is left out\n";
            continue;
        }
        kptest::tempdir work;
        Chain chain;
        why = filled_chain(work, c.fsType, c.size, chain);
        ASSERT_EQ(why, "");
        // The source tree: the last state mounted read-only.
        write_all(work.file("source.raw"), chain.states.back());
        LoopDevice source;
        ASSERT_EQ(source.attach(work.file("source.raw"), false), "");
        std::string out;
        ASSERT_TRUE(source.mount(source.device, work.file("source"), "ro", &out)) << out;
        // The target: another file system of the same size, mounted read-write.
        std::string image = work.file("target.raw");
        ASSERT_EQ(
            run("truncate -s " + std::to_string(c.size) + " " + image + " && mkfs.ext4 -q -F " + image, &out),
            0)
            << out;
        LoopDevice target;
        ASSERT_EQ(target.attach(image, false), "");
        std::string mountPoint = work.file("target");
        ASSERT_TRUE(target.mount(target.device, mountPoint, "rw", &out)) << out;
        target.mountPoints.clear(); // the restore unmounts and mounts it again
        bool ok = restore_chain(chain, 3, mountPoint.c_str());
        std::string mounts;
        run("grep " + target.device + " /proc/mounts", &mounts);
        target.mountPoints.push_back(mountPoint);
        ASSERT_TRUE(ok);
        EXPECT_NE(mounts.find(mountPoint), std::string::npos) << "mounted again: " << mounts;
        EXPECT_EQ(run("diff -r --no-dereference " + work.file("source") + " " + mountPoint, &out), 0) << out;
        target.unmountAll();
        out.clear();
        EXPECT_EQ(run(c.check + target.device, &out), 0) << out;
        // A busy target stays mounted. The source, still mounted, has the same XFS UUID.
        ASSERT_TRUE(target.mount(target.device, mountPoint,
                                 std::string(c.fsType) == "xfs" ? "rw,nouuid" : "rw", &out))
            << out;
        int busy = open((mountPoint + "/docs/a.txt").c_str(), O_RDONLY);
        ASSERT_GE(busy, 0);
        EXPECT_FALSE(restore_chain(chain, 1, mountPoint.c_str()));
        mounts.clear();
        run("grep " + target.device + " /proc/mounts", &mounts);
        EXPECT_NE(mounts.find(mountPoint), std::string::npos) << mounts;
        close(busy);
    }
}
