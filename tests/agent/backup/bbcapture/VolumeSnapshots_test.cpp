// LVM and VxVM snapshots against fake volume-manager tools laid over the
// system's tool folder in the test's own mount namespace: each fake records
// its argv and answers canned output and exit codes call by call. The
// manager tests, free-space readers, the create and delete sequences with
// their retries and clean-ups, and the lock that keeps a live snapshot from
// another run's clean-up.
#include "agent/backup/bbcapture/VolumeSnapshots.h"
#include "agent/backup/bbcapture/WriteTracker.h"
#include "platform/wtdriver/wtdriver.h"
#include "tests/support/freshprocess.h"
#include "tests/support/privatens.h"
#include "tests/support/tempdir.h"
#include "tests/support/textfiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/file.h>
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
    // The fakes are started by their path and need the execute bits; setting the mode apart from
    // the creation keeps the umask out of it.
    chmod(path.c_str(), mode);
}

// The folder of fakes hides the whole of /usr/sbin, so a manager tool that is not named here
// cannot be found there during a test.
const char *kTools[] = {"lvdisplay", "lvcreate", "lvremove", "vgs",    "lvs",     "vxinfo", "vxassist",
                        "vxsnap",    "vxprint",  "vxvol",    "vxmake", "vxcache", "vxedit"};

struct Snapshots : ::testing::Test {
    // Stays false where the case was skipped or handed to another process, so each test body
    // returns at once unless it is set. Without that check a body would run in a process that has
    // no fakes in place.
    bool fresh = false;
    kptest::tempdir d;
    std::string sbin = d.file("sbin"), resp = d.file("resp"), calls = d.file("calls");
    void SetUp() override
    {
        if (geteuid() != 0) GTEST_SKIP() << "laying fake tools over /usr/sbin needs root";
        // The fake tools are laid over /usr/sbin in a mount namespace of the process's own:
        // each case in a process of its own, so that no later case meets them.
        fresh = kptest::in_fresh_process();
        if (!fresh) return;
        mkdir(sbin.c_str(), 0755);
        mkdir(resp.c_str(), 0755);
        mkdir(calls.c_str(), 0755);
        // A call is numbered by the count of records so far, so the files follow the order of
        // calls across all tools. A second counter per tool selects the answer: "vxsnap.1" serves
        // the second vxsnap call, and plain "vxsnap" serves calls without an answer of their own.
        // With neither, the tool prints nothing and exits with 0. The LVM variable is saved if it
        // was set.
        for (const char *t : kTools)
            spill(
                sbin + "/" + t,
                "#!/bin/sh\nD=\"$FAKE_DIR\"\nt=$(basename \"$0\")\nn=$(ls \"$D/calls\" | wc -l)\n"
                "printf '%s\\0' \"$0\" \"$@\" > \"$D/calls/$(printf %04d $n)\"\n"
                "k=$(cat \"$D/resp/$t.count\" 2>/dev/null || echo 0)\necho $((k + 1)) > "
                "\"$D/resp/$t.count\"\n"
                "[ -n \"$LVM_SUPPRESS_FD_WARNINGS\" ] && echo \"$LVM_SUPPRESS_FD_WARNINGS\" > \"$D/lvmenv\"\n"
                "for f in \"$D/resp/$t.$k\" \"$D/resp/$t\"; do if [ -f \"$f.rc\" ] || [ -f \"$f.out\" ]; "
                "then\n"
                "  cat \"$f.out\" 2>/dev/null; exit $(cat \"$f.rc\" 2>/dev/null || echo 0); fi; done\nexit "
                "0\n",
                0755);
        // The scripts find their answers and records through this variable, because the path they
        // are started by names the system folder and not the test's.
        setenv("FAKE_DIR", d.path().c_str(), 1);
        setenv("BXR_DIR_PATH", d.path().c_str(), 1);
        // Cleared so that the saved value can come from the code under test alone and not from the
        // environment of the test run.
        unsetenv("LVM_SUPPRESS_FD_WARNINGS");
        KP_SKIP_WITHOUT_PRIVATE_MOUNTS();
        ASSERT_EQ(unshare(CLONE_NEWNS), 0);
        // Has to come before the bind mount: on a tree still shared with the parent namespace, the
        // fakes could cover the tool folder of the whole system.
        ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
        // Calls through /sbin reach the fakes as well where /sbin is a link to /usr/sbin.
        ASSERT_EQ(mount(sbin.c_str(), "/usr/sbin", nullptr, MS_BIND, nullptr), 0);
    }
    // The tool's answer on its call-th call (from 0), or on every call.
    void answer(const std::string &tool, int rc, const std::string &out = "", int call = -1)
    {
        std::string base = resp + "/" + tool + (call >= 0 ? "." + std::to_string(call) : "");
        // Both files are rewritten each time, so a new answer leaves nothing of the earlier one
        // behind. The tool's call counter is not reset by this.
        spill(base + ".out", out);
        spill(base + ".rc", std::to_string(rc));
    }
    std::vector<Argv> recorded()
    {
        std::vector<std::string> names;
        DIR *dir = opendir(calls.c_str());
        while (dirent *e = readdir(dir))
            if (e->d_name[0] != '.') names.push_back(e->d_name);
        closedir(dir);
        // readdir gives no fixed order. The names are padded to four digits, so sorting them as
        // text gives the order of the calls.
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
            out.push_back(a);
        }
        return out;
    }
    std::vector<std::string> tools()
    {
        std::vector<std::string> out;
        // The VxVM commands have the form "tool -g group verb", so word 3 is the verb: "vxsnap
        // dis". A command of three words or fewer, such as a plain listing, gives the tool's name
        // alone.
        for (const Argv &a : recorded())
            out.push_back(a[0].substr(a[0].rfind('/') + 1) + (a.size() > 3 ? " " + a[3] : ""));
        return out;
    }
};

} // namespace

TEST_F(Snapshots, LvmTestRetriesAMapperPathOnceNormalized)
{
    if (!fresh) return;
    answer("lvdisplay", 5);
    EXPECT_FALSE(isLvmVolume("/dev/mapper/vg0-data"));
    EXPECT_FALSE(isLvmVolume("/dev/vg0/data"));
    // Two lookups make four calls. The mapper path is asked as given and then as /dev/vg0/data;
    // the second path normalizes to itself and is asked twice.
    EXPECT_EQ(recorded(), (std::vector<Argv>{{"/sbin/lvdisplay", "-c", "/dev/mapper/vg0-data"},
                                             {"/sbin/lvdisplay", "-c", "/dev/vg0/data"},
                                             {"/sbin/lvdisplay", "-c", "/dev/vg0/data"},
                                             {"/sbin/lvdisplay", "-c", "/dev/vg0/data"}}));
    // With this variable set, the LVM tools do not warn about file descriptors inherited from
    // their parent.
    EXPECT_EQ(slurp(d.file("lvmenv")), "1\n");
    // Exit code 0 is not enough: this text in the output also means that the path is no logical
    // volume.
    answer("lvdisplay", 0, "  Invalid path for Logical Volume\n");
    EXPECT_FALSE(isLvmVolume("/dev/sdb1"));
    answer("lvdisplay", 0, "/dev/vg0/data:vg0:3:1:-1:1:20971520\n");
    EXPECT_TRUE(isLvmVolume("/dev/vg0/data"));
    // lvdisplay still answers with success here, so these two refusals come from the paths
    // themselves, one empty and one starting with a blank.
    EXPECT_FALSE(isLvmVolume(""));
    EXPECT_FALSE(isLvmVolume(" x"));
}

TEST_F(Snapshots, VxvmTestAndFreeSpace)
{
    if (!fresh) return;
    answer("vxinfo", 0, "vol1           fsgen    Started\n");
    EXPECT_TRUE(isVxvmVolume("/dev/vx/dsk/dg 1/vol1"));
    EXPECT_EQ(recorded().back(), (Argv{"/usr/sbin/vxinfo", "-g", "dg 1", "vol1"}));
    // The tool succeeds but lists vol1, so a volume that is not in the listing is refused in spite
    // of exit code 0.
    EXPECT_FALSE(isVxvmVolume("/dev/vx/dsk/dg1/vol2"));
    answer("vxinfo", 11);
    EXPECT_FALSE(isVxvmVolume("/dev/vx/dsk/dg1/vol1"));
    EXPECT_FALSE(isVxvmVolume("/dev/vx/dsk/dg1/"));

    struct Case {
        const char *out;
        int rc;
        int64_t mib;
        // The output counts 512-byte sectors: 2097152 / 2048 is 1024 MiB, and a tenth of it, 102,
        // is the cache size. No free space gives a cache of 10, although 10 MiB free give 1. The
        // large row does not fit in 32 bits, and a failed tool gives -1.
        uint64_t cache;
    } cases[] = {{"2097152\n", 0, 1024, 102},
                 {"0\n", 0, 0, 10},
                 {"no digits", 0, 0, 10},
                 {"  20480", 0, 10, 1},
                 {"8589934592\n", 0, 4194304, 419430},
                 {"", 3, -1, 0}};
    for (const Case &c : cases) {
        answer("vxassist", c.rc, c.out);
        EXPECT_EQ(getVxFreeSpaceMiB("/dev/vx/dsk/dg1/vol1"), c.mib) << c.out;
        // A negative result reports a failure and is no size to compute a cache from.
        if (c.mib >= 0) {
            EXPECT_EQ(vxvmCacheSizeMiB(c.mib), c.cache) << c.out;
        }
    }
    EXPECT_EQ(recorded().back(), (Argv{"/usr/sbin/vxassist", "-p", "-g", "dg1", "maxsize"}));
    EXPECT_EQ(getVxFreeSpaceMiB(""), 0);
}

TEST_F(Snapshots, LvmFreeSpaceSizeAndUuid)
{
    if (!fresh) return;
    answer("vgs", 0, "  4194304,100\n");
    // Extent size times free extents: 4194304 * 100 bytes is 400 MiB.
    EXPECT_EQ(getVgFreeBytes("vg0"), 400 << 20);
    EXPECT_EQ(recorded().back(), (Argv{"/sbin/vgs", "--noheading", "--nosuffix", "--units", "1B", "-o",
                                       "vg_extent_size,vg_free_count", "--separator", ",", "vg0"}));
    // A snapshot gets a twentieth of the volume: 10240 MiB / 20 is 512. For 19 MiB the division
    // gives 0, which is raised to 1.
    EXPECT_EQ(lvmSnapshotSizeMiB(10ull << 30), 512u);
    EXPECT_EQ(lvmSnapshotSizeMiB(19ull << 20), 1u);
    answer("vgs", 0, "  4194304\n");
    // Output without the second field gives -22, and a failed tool gives its negated wait status,
    // so a negative value always stands for an error here and not for a size.
    EXPECT_EQ(getVgFreeBytes("vg0"), -22);
    answer("vgs", 5);
    EXPECT_EQ(getVgFreeBytes("vg0"), -5 * 256);
    EXPECT_EQ(getVgFreeBytes(""), 0);

    answer("lvs", 0, "  Xy1-ab2 \n");
    EXPECT_EQ(getLvUuid("/dev/vg0/data"), "Xy1-ab2");
    // The output is the same as before, but the failing exit code makes it count for nothing.
    answer("lvs", 5, "  Xy1-ab2 \n");
    EXPECT_EQ(getLvUuid("/dev/vg0/data"), "");
}

TEST_F(Snapshots, LvmCreateRetriesOnceAfterDeletingALeftOver)
{
    if (!fresh) return;
    // This answers both lvcreate calls, so the second one fails as well, and its status is the
    // result instead of a third attempt.
    answer("lvcreate", 5, "  Logical volume \"BBB_snapshot_x\" already exists in volume group \"vg0\"\n");
    answer("lvdisplay", 0, "  LV snapshot status     active destination for data\n");
    EXPECT_EQ(createLvmSnapshot("/dev/vg0/data", "/dev/vg0/BBB snap", 512), 5 * 256);
    // The left-over is removed after lvdisplay has shown it to be a snapshot; without that step a
    // plain volume of the same name could be lost.
    EXPECT_EQ(recorded(),
              (std::vector<Argv>{{"/sbin/lvcreate", "-s", "-L", "512", "-n", "BBB snap", "/dev/vg0/data"},
                                 {"/sbin/lvdisplay", "/dev/vg0/BBB snap"},
                                 {"/sbin/lvremove", "-f", "/dev/vg0/BBB snap"},
                                 {"/sbin/lvcreate", "-s", "-L", "512", "-n", "BBB snap", "/dev/vg0/data"}}));
    // A failed creation keeps no lock: the next one runs.
    answer("lvcreate", 0);
    EXPECT_EQ(createLvmSnapshot("/dev/vg0/data", "/dev/vg0/BBB snap", 512), 0);
    EXPECT_EQ(deleteLvmSnapshot("/dev/vg0/BBB snap"), 0);
}

TEST_F(Snapshots, LvmDeleteRefusesAVolumeThatIsNoSnapshot)
{
    if (!fresh) return;
    // The listing has no snapshot status line, so the deletion has to end before lvremove. The
    // list of tools below proves that it was never started.
    answer("lvdisplay", 0, "  LV Status              available\n");
    EXPECT_NE(deleteLvmSnapshot("/dev/vg0/data"), 0);
    EXPECT_EQ(tools(), (std::vector<std::string>{"lvdisplay"}));
    answer("lvdisplay", 5);
    EXPECT_EQ(deleteLvmSnapshot("/dev/vg0/data"), 5 * 256);
}

TEST_F(Snapshots, ALiveSnapshotIsNeverTakenByAnotherRun)
{
    if (!fresh) return;
    answer("lvdisplay", 0, "  LV snapshot status     active destination for data\n");
    ASSERT_EQ(createLvmSnapshot("/dev/vg0/data", "/dev/vg0/BBB_snapshot_dev_vg0_data", 8), 0);
    // A second run of the same volume: refused before any tool runs.
    size_t before = recorded().size();
    // The first creation keeps its lock after it has returned and until the deletion, so even a
    // second call from the same process is refused.
    EXPECT_EQ(createLvmSnapshot("/dev/vg0/data", "/dev/vg0/BBB_snapshot_dev_vg0_data", 8), EBUSY);
    EXPECT_EQ(recorded().size(), before);
    EXPECT_EQ(deleteLvmSnapshot("/dev/vg0/BBB_snapshot_dev_vg0_data"), 0);

    // Another process holds the snapshot: neither creation nor deletion touches it.
    std::string lock = d.path() + "/tmp/bxr-bbb-snapshot-lvm-_dev_vg0_BBB_snapshot_dev_vg0_data.lock";
    // The lock's name is the snapshot's path with underscores for the slashes, so two runs on one
    // snapshot meet at the same file.
    int held = open(lock.c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(held, 0);
    pid_t child = fork();
    // An flock lock belongs to the open file description, which parent and child share after fork.
    // It therefore outlives the child for as long as the parent keeps the descriptor open. Waiting
    // for the child makes sure the lock is held before the calls below.
    if (child == 0) _exit(flock(held, LOCK_EX) == 0 ? 0 : 1);
    int status;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_EQ(status, 0);
    before = recorded().size();
    EXPECT_EQ(createLvmSnapshot("/dev/vg0/data", "/dev/vg0/BBB_snapshot_dev_vg0_data", 8), EBUSY);
    EXPECT_EQ(deleteLvmSnapshot("/dev/vg0/BBB_snapshot_dev_vg0_data"), EBUSY);
    EXPECT_EQ(recorded().size(), before);
    // The last descriptor of that description goes here, and the lock with it.
    close(held);

    answer("vxsnap", 0);
    ASSERT_EQ(createVxvmSnapshot("/dev/vx/dsk/dg1/vol1", "snap", "cv", "co", 10, -1, nullptr), 0);
    EXPECT_EQ(createVxvmSnapshot("/dev/vx/dsk/dg1/vol1", "snap", "cv", "co", 10, -1, nullptr), EBUSY);
    EXPECT_EQ(deleteVxvmSnapshot("/dev/vx/dsk/dg1/vol1", "snap", "co", "cv", false), 0);
    // Works again because the deletion gave the lock back; the same call was refused while the
    // snapshot was alive.
    EXPECT_EQ(createVxvmSnapshot("/dev/vx/dsk/dg1/vol1", "snap", "cv", "co", 10, -1, nullptr), 0);
}

TEST_F(Snapshots, VxvmCreateCleansUpThenRunsItsStepsInOrder)
{
    if (!fresh) return;
    answer("vxsnap", 3, "", 0); // the clean-up finds no snapshot to detach
    answer("vxedit", 3, "", 0);
    answer("vxsnap", 20, "", 1); // prepared already
    // The vxprint calls 0 and 1 are the listings of the clean-up. Call 2 reads fastresync as off,
    // which leads to the vxvol command, call 3 confirms the change, and call 4 reads the instant
    // flag.
    answer("vxprint", 0, "off\n", 2);
    answer("vxprint", 0, "on\n", 3);
    answer("vxprint", 0, "on\n", 4);
    EXPECT_EQ(createVxvmSnapshot("/dev/vx/dsk/dg1/vol1", "snap", "cv", "co", 102, -1, nullptr), 0);
    // The first seven calls are the clean-up, which goes on past its failures. Its last listing
    // does not show the cache volume, so nothing removes it. After that the volume is prepared,
    // and the cache is made and started before the snapshot that names it.
    EXPECT_EQ(recorded(), (std::vector<Argv>{
                              {"/usr/sbin/vxsnap", "-g", "dg1", "dis", "snap"},
                              {"/usr/sbin/vxedit", "-g", "dg1", "-rf", "rm", "snap", "co"},
                              {"/usr/sbin/vxprint", "-g", "dg1"},
                              {"/usr/sbin/vxedit", "-g", "dg1", "-f", "-r", "rm", "snap"},
                              {"/usr/sbin/vxcache", "-g", "dg1", "-f", "stop", "co"},
                              {"/usr/sbin/vxedit", "-g", "dg1", "-rf", "rm", "co"},
                              {"/usr/sbin/vxprint", "-g", "dg1"},
                              {"/usr/sbin/vxsnap", "-g", "dg1", "prepare", "vol1"},
                              {"/usr/sbin/vxprint", "-g", "dg1", "-F%fastresync", "vol1"},
                              {"/usr/sbin/vxvol", "-g", "dg1", "set", "fastresync=on", "vol1"},
                              {"/usr/sbin/vxprint", "-g", "dg1", "-F%fastresync", "vol1"},
                              {"/usr/sbin/vxprint", "-g", "dg1", "-F%instant", "vol1"},
                              {"/usr/sbin/vxassist", "-g", "dg1", "make", "cv", "102M"},
                              {"/usr/sbin/vxmake", "-g", "dg1", "cache", "co", "cachevolname=cv"},
                              {"/usr/sbin/vxcache", "-g", "dg1", "start", "co"},
                              {"/usr/sbin/vxsnap", "-g", "dg1", "make", "source=vol1/newvol=snap/cache=co"},
                          }));
}

TEST_F(Snapshots, VxvmCreateFailures)
{
    if (!fresh) return;
    // Exit code 20 of the second prepare is a failure.
    answer("vxprint", 0, "off\n", 2); // the instant flag, after the clean-up's listing and fastresync
    answer("vxsnap", 20, "", 3);
    // Exit code 20 was tolerated from the first prepare in the case above. Here the instant flag
    // reads off, the volume is prepared once more, and 20 from that call ends the creation as
    // status 5120.
    EXPECT_EQ(createVxvmSnapshot("/dev/vx/dsk/dg1/vol1", "s1", "cv", "co", 10, -1, nullptr), 20 * 256);
    EXPECT_EQ(recorded().back(), (Argv{"/usr/sbin/vxsnap", "-g", "dg1", "prepare", "vol1"}));

    // A bitmap switch that fails skips the snapshot and is the result.
    wtdriver_reset();
    // The numbered answers above are used up, because the counters run on through the test; from
    // here on the tools succeed. The bitmap switch goes to the in-memory driver.
    WriteTrackerDriverMethods m = {wtdriver_open, wtdriver_request, wtdriver_close};
    writetracker_driver_config(&m);
    int untracked = open(d.file("resp").c_str(), O_RDONLY | O_DIRECTORY);
    EXPECT_EQ(createVxvmSnapshot("/dev/vx/dsk/dg1/vol2", "s2", "cv", "co", 10, untracked, nullptr), ENOTTY);
    // The cache was already started, but no "vxsnap make" followed: the switch comes between these
    // two steps.
    EXPECT_EQ(tools().back(), "vxcache start");
    close(untracked);

    // A mount point that cannot be opened stops before the snapshot.
    EXPECT_EQ(createVxvmSnapshot("/dev/vx/dsk/dg1/vol3", "s3", "cv", "co", 10, -1, d.file("none").c_str()),
              ENOENT);
    EXPECT_EQ(tools().back(), "vxcache start");
}

TEST_F(Snapshots, VxvmDeleteForcedGoesOnUnforcedStops)
{
    if (!fresh) return;
    for (const char *t : {"vxsnap", "vxedit", "vxcache", "vxprint"})
        answer(t, 1);
    // Forced, every step is tried although each tool fails, and the result is still 0. Unforced,
    // the first failure ends the sequence and its status, 1 * 256, is returned.
    EXPECT_EQ(deleteVxvmSnapshot("/dev/vx/dsk/dg1/vol1", "snap", "co", "cv", true), 0);
    EXPECT_EQ(tools(), (std::vector<std::string>{"vxsnap dis", "vxedit -rf", "vxprint", "vxedit -f",
                                                 "vxcache -f", "vxedit -rf", "vxprint"}));
    EXPECT_EQ(deleteVxvmSnapshot("/dev/vx/dsk/dg1/vol1", "snap", "co", "cv", false), 256);
    EXPECT_EQ(tools().back(), "vxsnap dis");

    // The cache volume listed: removed last.
    for (const char *t : {"vxsnap", "vxedit", "vxcache"})
        answer(t, 0);
    // This listing names the cache volume, so it is still there after the cache object is gone and
    // needs a removal of its own.
    answer("vxprint", 0, "v  cv   fsgen ENABLED\n");
    EXPECT_EQ(deleteVxvmSnapshot("/dev/vx/dsk/dg1/vol1", "snap", "co", "cv", false), 0);
    EXPECT_EQ(recorded().back(), (Argv{"/usr/sbin/vxedit", "-g", "dg1", "-rf", "rm", "cv"}));
}
