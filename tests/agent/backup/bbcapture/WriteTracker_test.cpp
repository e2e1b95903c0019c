// The write-tracking driver's requests against the in-memory driver: the
// version check (8.5.x accepted whatever the patch, others refused, fetched
// once per process), the missing driver's message, changed extents paged 64
// at a time, tracking, backup time, presence, bitmaps, UUIDs and the
// snapshot name.
#include "agent/backup/bbcapture/WriteTracker.h"
#include "liblocal/kp_msgprint.h"
#include "platform/wtdriver/wtdriver.h"
#include "tests/support/envscope.h"
#include "tests/support/fdcapture.h"
#include "tests/support/freshprocess.h"
#include "tests/support/installroot.h"
#include "tests/support/tempdir.h"

#include <errno.h>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <vector>

namespace
{

// Tests that rely on the in-memory driver call this first. The reset drops state left by an
// earlier test, and configuring the three methods replaces whatever driver that test had
// installed.
void useStandIn()
{
    wtdriver_reset();
    WriteTrackerDriverMethods m = {wtdriver_open, wtdriver_request, wtdriver_close};
    writetracker_driver_config(&m);
}

// A tracked regular file and a descriptor of it.
struct Tracked {
    // The member order matters: path is built from dir, so dir must be declared first. At the end
    // the destructor body closes fd before dir itself is destroyed.
    kptest::tempdir dir;
    std::string path = dir.file("volume");
    int fd = -1;
    // With track false the file exists and opens as usual, but the driver is never told about it,
    // which gives the untracked case.
    explicit Tracked(bool track = true)
    {
        std::ofstream(path) << "x";
        uint8_t uuid[16];
        // Gives the bytes 00, 11, 22 up to ff (15 * 0x11 = 255). All sixteen differ, so a swapped
        // or dropped byte would show in the UUID text.
        for (int i = 0; i < 16; i++)
            uuid[i] = (uint8_t)(i * 0x11);
        if (track) wtdriver_track(path.c_str(), uuid);
        fd = open(path.c_str(), O_RDONLY);
    }
    ~Tracked() { close(fd); }
};

// Turns the result into an exit code for a child process. An exit status keeps only the low eight
// bits, so -22 would arrive as 234; it is mapped to 22, and every other failure to 1, so that it
// cannot pass for a refusal.
int checkedVersion(uint32_t major, uint32_t minor, uint32_t patch)
{
    useStandIn();
    wtdriver_set_version(major, minor, patch, "v\n");
    int rc = writetracker_check_version(nullptr);
    return rc == 0 ? 0 : rc == -22 ? 22 : 1;
}

// Global because the message callback is a plain function and can capture nothing. It is never
// cleared, so a test comparing the whole list needs a process of its own.
std::vector<long> printed;
int recordMessage(const char *, long msgid, long, long, long, long)
{
    printed.push_back(msgid);
    return 0;
}

} // namespace

// Runs a table of versions through checkedVersion. The rows expect 8.0.1 to be accepted like the
// 8.5 ones, whatever their patch, while 8.6, 9.0 and 7.9 are refused.
TEST(WriteTracker, VersionEightFiveIsTheOnlyOneSupported)
{
    // The driver version is fetched once per process.
    if (!kptest::in_fresh_process()) return;
    // The fetched version is kept for the process: each case runs in a child.
    struct Case {
        uint32_t major, minor, patch;
        // What checkedVersion must return: 0 for an accepted version, 22 for a refused one.
        int exit;
    } cases[] = {{8, 5, 0, 0},  {8, 5, 268, 0}, {8, 5, 99999, 0}, {8, 0, 1, 0},
                 {8, 6, 0, 22}, {9, 0, 0, 22},  {7, 9, 0, 22}};
    for (const Case &c : cases)
        EXPECT_EXIT(_exit(checkedVersion(c.major, c.minor, c.patch)), ::testing::ExitedWithCode(c.exit), "")
            << c.major << "." << c.minor << "." << c.patch;
}

TEST(WriteTracker, VersionIsFetchedOnceAndHandedBackWithoutNewlines)
{
    // The driver version is fetched once per process.
    if (!kptest::in_fresh_process()) return;
    useStandIn();
    wtdriver_set_version(8, 5, 268, "8.5.268\n");
    std::string text = "old";
    EXPECT_EQ(writetracker_check_version(&text), 0);
    EXPECT_EQ(text, "8.5.268");
    // A second fetch would now see 9.0.0, which is refused. Getting 0 again, with a single open of
    // the control device, shows that the kept version answers.
    wtdriver_set_version(9, 0, 0, "9.0.0");
    EXPECT_EQ(writetracker_check_version(&text), 0);
    // The kept text still has its newline; only the copy handed to the caller is stripped.
    EXPECT_STREQ(writetracker_version_text(), "8.5.268\n");
    EXPECT_EQ(wtdriver_control_opens(), 1);
}

TEST(WriteTracker, MissingDriverSaysSoAndIsAskedAgain)
{
    // The driver version is fetched once per process.
    if (!kptest::in_fresh_process()) return;
    useStandIn();
    wtdriver_set_control_present(0);
    msg_callback_set(recordMessage, nullptr);
    std::string text = "untouched";
    // A missing driver gives a positive errno, unlike the -22 of a refused version, and leaves the
    // caller's text as it was.
    EXPECT_EQ(writetracker_check_version(&text), ENOENT);
    EXPECT_EQ(text, "untouched");
    EXPECT_EQ(writetracker_version_text(), nullptr);
    struct utsname os;
    uname(&os);
    struct stat st;
    // The expected message depends on the machine running the test, so the module file of the
    // running kernel is looked up here independently of the code under test.
    bool installed = stat((std::string("/lib/modules/") + os.release + "/extra/bxrbbb.ko").c_str(), &st) == 0;
    EXPECT_EQ(writetracker_module_file_exists() == 0, installed);
    // Exactly two messages are expected by now, both with the same id: 137821 if the module file
    // exists, 137822 if not.
    EXPECT_EQ(printed, (std::vector<long>{installed ? 137821 : 137822, installed ? 137821 : 137822}));
    msg_callback_set(nullptr, nullptr);
    wtdriver_set_control_present(1);
    // The injected error hits one request only. The failed fetch must not be kept, so the next
    // call opens the device again and succeeds, which makes two opens.
    wtdriver_fail_request(GET_DRIVER_VERSION, EIO);
    EXPECT_EQ(writetracker_get_version(), EIO);
    EXPECT_EQ(writetracker_get_version(), 0);
    EXPECT_EQ(wtdriver_control_opens(), 2);
}

TEST(WriteTracker, ChangedExtentsArePagedFromTheCursor)
{
    useStandIn();
    Tracked v;
    std::vector<DiskExtent> want;
    // 74 changes need more than one page: 64 entries, then 10. Each covers 8 sectors and leaves 8
    // free before the next, so no two touch. For i = 1, sector 17 becomes byte offset 8704 and
    // length 4096.
    for (uint64_t i = 0; i < 74; i++) {
        wtdriver_add_change(v.path.c_str(), i * 16 + 1, 8);
        want.emplace_back((i * 16 + 1) * 512, 8 * 512);
    }
    std::vector<DiskExtent> got;
    ASSERT_EQ(writetracker_get_changed_extents(v.fd, got), 0);
    EXPECT_EQ(got, want);

    wtdriver_fail_request(GET_CHANGED_EXTENTS, EIO);
    // got still holds the 74 extents of the first call, so finding it empty shows that a failure
    // also discards old contents.
    EXPECT_EQ(writetracker_get_changed_extents(v.fd, got), EIO);
    EXPECT_TRUE(got.empty());
}

namespace
{
int pages = 0;
// A driver that claims more entries than the buffer holds.
int overfull(int, unsigned long, void *arg)
{
    auto *buf = (WriteTrackerExtentBuffer *)arg;
    // Only the first call reports entries; the 0 afterwards ends the paging. The counter is never
    // reset, so this driver answers once per process.
    if (pages++ > 0) return 0;
    for (int i = 0; i < 64; i++)
        buf->extents[i] = {(uint64_t)i * 2, 1};
    // Claims 100 entries although the 64 slots are all that was filled. A reader trusting the
    // count would run past the buffer.
    return 100;
}
} // namespace

TEST(WriteTracker, AnAnswerAboveTheCapacityIsTakenAsSixtyFour)
{
    // Open and close can be null because extents are requested on the descriptor passed in, and
    // overfull ignores its value.
    WriteTrackerDriverMethods m = {nullptr, overfull, nullptr};
    writetracker_driver_config(&m);
    std::vector<DiskExtent> got;
    ASSERT_EQ(writetracker_get_changed_extents(0, got), 0);
    EXPECT_EQ(got.size(), 64u);
    // The last filled slot is i = 63: sector 126, one sector long.
    EXPECT_EQ(got.back(), DiskExtent(126 * 512, 512));
}

TEST(WriteTracker, TrackingTimeBitmapsAndUuidOfATrackedDevice)
{
    useStandIn();
    Tracked v;
    EXPECT_EQ(writetracker_is_present(v.fd), 0);
    // Being known to the driver is not the same as being tracked: the status stays 0 until
    // tracking is started.
    EXPECT_EQ(writetracker_get_tracking_status(v.fd), 0);
    EXPECT_EQ(writetracker_start_tracking(v.fd), 0);
    EXPECT_TRUE(wtdriver_tracking(v.path.c_str()));
    EXPECT_EQ(writetracker_get_tracking_status(v.fd), 1);
    EXPECT_EQ(writetracker_set_last_backup_time(v.fd, 1798000000u), 0);
    EXPECT_EQ(writetracker_get_last_backup_time(v.fd), 1798000000u);
    EXPECT_EQ(writetracker_switch_bitmap(v.fd), 0);
    EXPECT_EQ(wtdriver_switches(v.path.c_str()), 1);
    EXPECT_EQ(writetracker_clear_snapshot_bitmap(v.fd), 0);
    EXPECT_EQ(writetracker_get_volume_uuid(v.fd), "00112233-4455-6677-8899-aabbccddeeff");
    EXPECT_EQ(writetracker_stop_tracking(v.fd), 0);
    EXPECT_FALSE(wtdriver_tracking(v.path.c_str()));

    struct Failing {
        unsigned long request;
        int (*call)(int);
        // Most calls hand the driver's errno back as it is; the presence check turns any error
        // here into -22.
        int want;
    } failing[] = {
        {SET_TRACKING, writetracker_start_tracking, EPERM},
        {SET_TRACKING, writetracker_stop_tracking, EPERM},
        {GET_TRACKING_STATUS, writetracker_get_tracking_status, EPERM},
        {SWITCH_BITMAP, writetracker_switch_bitmap, EPERM},
        {CLEAR_SNAPSHOT_BITMAP, writetracker_clear_snapshot_bitmap, EPERM},
        {IS_DRIVER_PRESENT, writetracker_is_present, -22},
    };
    for (const Failing &f : failing) {
        // An injected failure is used up by one request, so it is armed anew before each call.
        wtdriver_fail_request(f.request, EPERM);
        EXPECT_EQ(f.call(v.fd), f.want) << std::hex << f.request;
    }
    wtdriver_fail_request(BACKUP_TIME, EPERM);
    EXPECT_EQ(writetracker_set_last_backup_time(v.fd, 5), EPERM);
    // Setting and reading the time share one request code, so the failure is armed a second time.
    // The setter returns the errno, while the getter has only 0 to report a failure with.
    wtdriver_fail_request(BACKUP_TIME, EPERM);
    EXPECT_EQ(writetracker_get_last_backup_time(v.fd), 0u);
    wtdriver_fail_request(GET_VOLUME_UUID, EPERM);
    EXPECT_EQ(writetracker_get_volume_uuid(v.fd), "");
}

TEST(WriteTracker, AnUntrackedDeviceIsNotPresent)
{
    useStandIn();
    Tracked v(false);
    EXPECT_EQ(writetracker_is_present(v.fd), -22);
    // Here the driver's own error comes through, while the presence check above reports -22.
    EXPECT_EQ(writetracker_start_tracking(v.fd), ENOTTY);
}

TEST(WriteTracker, SnapshotNameAndUuidText)
{
    // Each slash becomes an underscore, including the leading one, which therefore separates the
    // prefix from dev.
    EXPECT_EQ(writetracker_snapshot_name("/dev/vg0/data"), "BBB_snapshot_dev_vg0_data");
    uint8_t bytes[16];
    for (int i = 0; i < 16; i++)
        bytes[i] = (uint8_t)(i * 0x11);
    EXPECT_EQ(format_uuid(writetracker_uuid_from_bytes(bytes)), "00112233-4455-6677-8899-aabbccddeeff");
    // Small values check the zero padding of each field: 0xa must print as eight digits and 0xb as
    // four.
    WriteTrackerUuid u = {0xa, 0xb, 0xc, 0x0d0e, {1, 2, 3, 4, 5, 0xff}};
    EXPECT_EQ(format_uuid(u), "0000000a-000b-000c-0d0e-0102030405ff");
}

// A driver library is loaded into a process that runs as root: only a file
// that root alone may change is taken, in folders that root alone may
// change; a link is judged by the file it leads to. Each case lays its
// files out below the install root (a folder of the test laid over /opt),
// so that the folders above them are root's whatever folder the checkout
// lies in.
TEST(WriteTracker, OnlyALibraryRootAloneMayChangeIsTrusted)
{
    kptest::installroot opt;
    if (!opt.ok()) GTEST_SKIP() << "no private /opt: " << opt.why();
    const uid_t nobody = 65534;
    struct Case {
        const char *name;
        std::function<std::string(const std::string &)> lay; // makes the case below its folder, gives the path
        const char *why;                                      // part of the reason, or null: trusted
    };
    // The mode is set by chmod after the file is written, because the umask would otherwise take
    // bits such as group write away.
    auto file = [](const std::string &path, mode_t mode) {
        std::ofstream(path) << "library";
        chmod(path.c_str(), mode);
        return path;
    };
    const std::vector<Case> cases = {
        {"a file of root's", [&](const std::string &d) { return file(d + "/lib.so", 0755); }, nullptr},
        {"a link to one", [&](const std::string &d) {
             // The real file lies in a folder only root may write and the link in one open to all.
             // Acceptance shows that the folders of the target count, not those of the link.
             file(d + "/real.so", 0755);
             mkdir((d + "/open").c_str(), 0755);
             chmod((d + "/open").c_str(), 0777);
             EXPECT_EQ(symlink((d + "/real.so").c_str(), (d + "/open/link.so").c_str()), 0);
             return d + "/open/link.so";
         },
         nullptr},
        {"a file its group may write", [&](const std::string &d) { return file(d + "/lib.so", 0775); },
         "may be written by its group or by other users"},
        {"a file others may write", [&](const std::string &d) { return file(d + "/lib.so", 0757); },
         "may be written by its group or by other users"},
        {"a file of another user's", [&](const std::string &d) {
             std::string p = file(d + "/lib.so", 0755);
             // Giving a file to another user needs root's rights, so a failed chown is reported
             // here rather than showing up as a puzzling result later.
             EXPECT_EQ(chown(p.c_str(), nobody, 0), 0);
             return p;
         },
         "is not owned by root"},
        {"a folder others may write", [&](const std::string &d) {
             mkdir((d + "/open").c_str(), 0755);
             chmod((d + "/open").c_str(), 0777);
             return file(d + "/open/lib.so", 0755);
         },
         "may be written by its group or by other users"},
        {"a folder of another user's", [&](const std::string &d) {
             mkdir((d + "/theirs").c_str(), 0755);
             EXPECT_EQ(chown((d + "/theirs").c_str(), nobody, 0), 0);
             return file(d + "/theirs/lib.so", 0755);
         },
         "is not owned by root"},
        {"a folder", [&](const std::string &d) { return d; }, "is not a regular file"},
        {"nothing", [&](const std::string &d) { return d + "/missing.so"; }, "No such file or directory"},
    };
    int n = 0;
    for (const Case &c : cases) {
        // Every case gets a numbered folder of its own, so modes and owners changed by one cannot
        // affect the next.
        std::string folder = opt.folder("quenapps/case" + std::to_string(n++));
        std::string path = c.lay(folder), resolved, why;
        bool trusted = writetracker_library_trusted(path.c_str(), resolved, why);
        EXPECT_EQ(trusted, c.why == nullptr) << c.name << ": " << why;
        if (c.why != nullptr) {
            // Only part of the reason is compared, since the full text also names a path. On
            // refusal resolved must stay empty.
            EXPECT_NE(why.find(c.why), std::string::npos) << c.name << ": " << why;
            EXPECT_EQ(resolved, "") << c.name;
        } else {
            // Only the folder is compared because the file name varies: the link case must resolve
            // to real.so, not link.so.
            EXPECT_EQ(resolved.substr(0, folder.size()), folder) << c.name << ": " << resolved;
        }
    }
}

// The setting that names a library nobody may trust is refused with its
// reason, and the driver stays the kernel's.
TEST(WriteTracker, AnUntrustedLibraryNamedByTheSettingIsNotLoaded)
{
    if (!kptest::in_fresh_process()) return;
    kptest::installroot opt;
    if (!opt.ok()) GTEST_SKIP() << "no private /opt: " << opt.why();
    std::string folder = opt.folder("quenapps/lib");
    // The folder is opened to all, so the refusal must name the folder and not the library in it.
    chmod(folder.c_str(), 0777);
    std::string path = folder + "/libwtdriver.so";
    std::ofstream(path) << "library";
    kptest::envscope keep("BXR_BBB_DRIVER_LIBRARY");
    setenv("BXR_BBB_DRIVER_LIBRARY", path.c_str(), 1);
    kptest::tempdir dir;
    std::string loaded = "untouched", said;
    {
        kptest::fdcapture err(2, dir.file("err"));
        EXPECT_EQ(writetracker_driver_from_setting(&loaded), -1);
        said = err.finish();
    }
    EXPECT_EQ(loaded, "untouched");
    EXPECT_NE(said.find("Not loading the write tracker driver library '" + path +
                        "' named by BXR_BBB_DRIVER_LIBRARY: the folder '" + folder +
                        "' may be written by its group or by other users."),
              std::string::npos)
        << said;
    // No in-memory driver is installed in this process, so the kernel's own control device is
    // looked for; the check expects a machine without one.
    EXPECT_FALSE(writetracker_control_device_present());
    setenv("BXR_BBB_DRIVER_LIBRARY", "", 1);
    EXPECT_EQ(writetracker_driver_from_setting(&loaded), 0);
}
