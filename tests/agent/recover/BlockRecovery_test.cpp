// The block-based recovery of a selected backup. The backup's image and its
// metadata database lie on the appliance stand-in (a local folder); the
// target volume is a regular file (its size its file's, listed in the mount
// table, the unmount and mount commands recorded); the backup server and
// the media database are stand-ins behind the block restore's session
// calls, whose recover stream serves the data file of the save set it is
// asked for from the stand-in's folder, so that every stream reads its own
// clone. The write-tracking driver is its stand-in.
//
// The restored file is compared with the volume (cmp) for 1, 2, 4 and 8
// streams and by the single-stream road of the settings file; the clones
// are seen in the stand-in's folder while the streams run and none is left
// after a success, a clone that fails on the third stream, a failed stream
// and a cancel sent by a pyzmq publisher on the agent bus.
#include "agent/backup/bbcapture/StreamPump.h"
#include "agent/backup/bbcapture/WriteTracker.h"
#include "agent/recover/BlockRecovery.h"
#include "agent/recover/RecoverAgentBus.h"
#include "agent/recover/RecoverDataTarget.h"
#include "agent/recover/RunIdentity.h"
#include "agent/recover/bbrestore/BbbImageRecover.h"
#include "agent/recover/bbrestore/DestructiveVolumeRestore.h"
#include "agentbase/agentbus/agentbus_cancel.h"
#include "agentbase/agentbus/progress.h"
#include "bxr/browser/browsetree.h"
#include "bxr/browser/recoverattrs.h"
#include "bxr/browser/recoverlist.h"
#include "bxr/browser/requiredvols.h"
#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/bxrdirs.h"
#include "bxr/lib/media/mmdb_reply.h"
#include "liblocal/kp_kpui.h"
#include "liblocal/kp_mount.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_rapcrypt.h"
#include "platform/wtdriver/wtdriver.h"
#include "quillet/base/errfailure.h"
#include "tests/agent/recover/bbrestore/backupserver.h"
#include "tests/agent/recover/bbrestore/bbimage.h"
#include "tests/agent/recover/bbrestore/mediastandin.h"
#include "tests/agentbase/agentbus/busfixture.h"
#include "tests/agentbase/agentbus/pypeer.h"
#include "tests/bxr/lib/support/standin_root.h"
#include "tests/bxr/lib/support/storedfiles.h"
#include "tests/support/fdcapture.h"
#include "tests/support/freshprocess.h"
#include "tests/support/installroot.h"
#include "tests/support/tempdir.h"
#include "tests/support/textfiles.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace backupserver;
using namespace bbimage;
using namespace mediastandin;

namespace
{

// 24 MiB is large enough for eight streams once the settings file asks for a base size of 1 MB:
// the volume's share is then 24, above both the largest stream setting used here (8) and twice the
// eight threads (16). With the default base size, a volume this small would get one stream.
const uint64_t SIZE = 24 * MiB;
// The folder exists only as text in the mount table and in the recorded commands. Nothing is
// mounted on it, so the tests need no such folder on the machine.
const std::string MOUNT_POINT = "/kp-blockrecovery-target";

// Turns a save set ID in text form into its binary form. A text that does not parse fails the test
// through the EXPECT, but the function still returns, so the caller goes on with whatever was
// filled in. The clone number that comes with the parse is dropped.
kpui_t parsed(const std::string &id)
{
    kpui_t k{};
    unsigned long clone = 0;
    EXPECT_EQ(string_to_kpui_cloneid(id.c_str(), &k, &clone), 1) << id;
    return k;
}

// ---- the appliance's files and what the streams saw of them ----

struct Appliance {
    std::string data, meta; // the folders of the backup's data and metadata files
    // Guards asked and seenWhileRunning, which recover starts fill from the streams' threads. The
    // fields refused and onStart are read in rstart without the lock, so a test sets them before
    // it calls recover and leaves them alone until the call returns.
    std::mutex lock;
    std::vector<uint64_t> asked;            // the save sets whose recover streams started, in order
    std::set<std::string> seenWhileRunning; // both folders' names once a stream started
    std::set<uint64_t> refused;             // save sets whose recover start is refused
    std::function<void(uint64_t)> onStart;  // called as a recover stream starts
    // Cuts a data file of size bytes into two numbered pieces, the first of 3 MiB + 512 bytes and
    // the second the rest, so the seam lies off every 4 KiB boundary. The size must be above 3 MiB
    // + 512: the subtraction is unsigned and would wrap to a huge length for a smaller file.
    std::vector<std::pair<uint8_t, uint64_t>> layout(uint64_t size) const
    {
        uint64_t a = 3 * MiB + 512;
        return {{1, a}, {2, size - a}};
    }
};
Appliance appliance;

// The bare file names of a folder, as a set, so that a comparison does not depend on the order in
// which the directory lists them. A folder that does not exist makes the iterator throw, which
// fails the test.
std::set<std::string> names_in(const std::string &folder)
{
    std::set<std::string> out;
    for (const auto &e : std::filesystem::directory_iterator(folder))
        out.insert(e.path().filename().string());
    return out;
}

// ---- the backup server and the media database ----

// A recover session's media on the thread that started it: the save set's data file as it lies now.
thread_local std::unique_ptr<StandIn> sessionMedia;

// Stands in for the start of a recover session. It finds the data file of the save set asked for,
// notes the request and the files lying there at that moment, runs the test's hook, and then
// either refuses with an error or hands out the file's bytes as media. A null return is success. A
// refused start is noted in asked as well, since the noting comes first.
errinfo *rstart(rlist_t *list, uint32_t, rstart_reply *reply)
{
    // 0 stands for no data file, either because the list is null or because the folder holds none
    // for its save set. The request is still noted and the hook still called with that 0 before
    // the error is returned.
    uint64_t id = list != nullptr ? data_file_of(appliance.data, list->ssid) : 0;
    {
        // The braces end the lock before onStart is called. The hook of the cancel test waits
        // until the first stream has written; if that stream had not started yet, it would need
        // this lock, and holding it here would stall both.
        std::lock_guard<std::mutex> hold(appliance.lock);
        appliance.asked.push_back(id);
        // The names are added to a set shared by all starts, so it ends up as the union of what
        // each start saw. A clone that was there for any one of the starts therefore shows.
        for (const std::string &n : names_in(appliance.data))
            appliance.seenWhileRunning.insert("data_ss/" + n);
        for (const std::string &n : names_in(appliance.meta))
            appliance.seenWhileRunning.insert("meta_rec/" + n);
    }
    if (appliance.onStart) appliance.onStart(id);
    if (id == 0) return msg_create(2, 55000, "no data file for the save set");
    if (appliance.refused.count(id) != 0) return msg_create(2, 55000, "recover start refused");
    // The data file as the appliance reads it: a clone's bytes may lie in the backup's own file.
    std::string stored;
    // On a failed read the same string carries the reason, which is why it goes into the error
    // message as its text.
    if (!kptest::read_stored(appliance.data + "/" + std::to_string(id) + ".ss", &stored))
        return msg_create(2, 55000, "the data file cannot be read: %s", STX_KIND_TEXT, stored.c_str());
    std::vector<uint8_t> bytes(stored.begin(), stored.end());
    reply->rsi = static_cast<recstream_info *>(calloc(1, sizeof(recstream_info)));
    reply->rsi->w[1] = 42;
    // The old media is dropped in a step of its own. With the second line alone the new StandIn
    // would be built before the old one is destroyed, and both copies of the image would be in
    // memory at once.
    sessionMedia.reset();
    sessionMedia.reset(new StandIn(bytes, appliance.layout(bytes.size())));
    // The reply's list is made from the segments of sessionMedia, which stays in its thread-local
    // holder after this function returns and until the next start on the same thread, the thread's
    // end or TearDown.
    reply->rsi->rlist = segment_list(sessionMedia->segments);
    return nullptr;
}

// Kept at namespace scope because the block restore is given its address and goes on using it
// after SetUp has returned, until TearDown sets the calls back to null.
const bbb_recover_session_calls SESSION = session_calls(rstart);

// ---- the target host ----

std::vector<std::string> commandsRun;
// Takes the place of running a command: it joins the arguments with single blanks, as in
// "/bin/umount /kp-blockrecovery-target", keeps the line for the test to compare, and reports
// success with empty output. No mount or unmount takes place, so the tests can check which
// commands were asked for and in what order.
int record_command(char *const argv[], std::string *output)
{
    std::string call;
    for (int i = 0; argv[i] != nullptr; i++)
        call += (i == 0 ? "" : " ") + std::string(argv[i]);
    commandsRun.push_back(call);
    if (output != nullptr) output->clear();
    return 0;
}

// What the host is said to offer. It is a global because the call table takes a plain function,
// which cannot carry a value of its own. SetUp puts it back to 8, and a test may change it before
// a run, also to 0 for a host that tells no count.
unsigned hardwareThreads = 8;
unsigned hardware_threads()
{
    return hardwareThreads;
}

struct BlockRecovery : ::testing::Test {
    bool here = false;
    std::unique_ptr<kptest::installroot> root; // the settings file and the agent's tmp folder
    kptest::tempdir dir;
    std::string settings, mtab, procMounts, want;
    entry *browseRoot = nullptr;
    ss_t *saveSet = nullptr;
    // Filled by recover and owned by the fixture, which frees it in fresh_run and in TearDown. It
    // stays null when no block restore request was made, and tests use that to tell which road was
    // taken.
    bbb_recover_ctx *ctx = nullptr;
    RecoveryResult result;
    BlockRecoveryCalls calls;

    void SetUp() override
    {
        // Each case in a process of its own: the run identity, the stand-in and the mount
        // namespace of the install folders are the process's.
        here = kptest::in_fresh_process();
        // Where here is false the case is not run in this process: SetUp, the body and TearDown
        // all return at once, and none of the process-wide settings below are touched.
        if (!here) return;
        root.reset(new kptest::installroot);
        if (!root->ok()) GTEST_SKIP() << "no private /opt here: " << root->why();
        settings = root->folder("quenapps/fileward/settings") + "/" + RECOVER_SETTINGS_FILE;

        // The appliance stand-in and the data target of the recover attributes.
        unsetenv("ZQPSTUB_FAULTS");
        // The fault setting is removed first, so that a value inherited from the environment
        // cannot make an appliance call fail in a test that asked for no fault.
        kptest::standin_root(dir.path());
        set_zq_process_libs(KP_PLATFORM_LIBDIR);
        // The folder name holds the save set ID divided by 10000: 1234567 gives "_ts10k_123". The
        // clones, numbered 1234568 up to 1234575 for eight streams, fall into the same folder, so
        // listing this one folder finds the backup and its clones together.
        std::string bucket = "_ts10k_" + std::to_string(OWN / 10000);
        appliance.data = dir.path() + "/zq1/su/tag7/1/2.0/data_ss/" + bucket;
        appliance.meta = dir.path() + "/zq1/su/tag7/1/2.0/meta_rec/" + bucket;
        std::filesystem::create_directories(dir.path() + "/zq1/.zqpstub");
        std::filesystem::create_directories(appliance.data);
        std::filesystem::create_directories(appliance.meta);
        mkdir(dir.file("logs").c_str(), 0700);
        setenv("BXR_DIR_PATH", dir.path().c_str(), 1);
        backupserver::appliance_job_attrs();
        set_recover_attr("RESTORE_STEP", "Mounting the /data backup copy");

        // The backup: a volume with data in blocks spread over it, as its image.
        std::vector<uint8_t> volume(SIZE, 0);
        // The extents cover the first block, the very last bytes of the volume, one long run, and
        // one that is aligned at neither end: 70000 bytes from 6 MiB + 512. The bytes written are
        // 1 to 251 and never 0, so a block the restore leaves out differs from the zeros of a
        // fresh target and cmp reports it.
        for (const DiskExtent &e : std::vector<DiskExtent>{{0, 4096},
                                                           {3 * MiB, MiB},
                                                           {6 * MiB + 512, 70000},
                                                           {9 * MiB, 5 * MiB},
                                                           {17 * MiB, 4096},
                                                           {SIZE - 8192, 8192}})
            for (uint64_t i = e.offset; i < e.offset + e.length; i++)
                volume[i] = uint8_t(1 + (i * 31 + i / 4093) % 251);
        // The volume as it was at backup time, written out as a plain file. It is what a restored
        // target is compared with byte for byte.
        want = dir.file("volume.raw");
        write_all(want, volume);
        std::map<std::string, std::string> properties;
        // Writes the volume's image into the appliance folder under the backup's own ID, fills
        // properties with the values the save set's attributes need below, and returns the offset
        // at which the volume starts. It has to run before the size is taken and before the
        // attributes are set.
        int64_t volumeOffset =
            backup(volume, used(volume), false, appliance.data + "/" + OWN_TEXT + ".ss", &properties);
        saveSetSize = std::filesystem::file_size(appliance.data + "/" + OWN_TEXT + ".ss");
        // The metadata file is a real SQLite database whose rows carry the backup's own ID, both
        // as its time and as its transaction. It lies next to the data file's folder under the
        // same number, with the ending ".rec".
        kptest::command_output("sqlite3 '" + appliance.meta + "/" + OWN_TEXT +
                               ".rec' \"CREATE TABLE tbl_ss_records(ss_time, name); "
                               "INSERT INTO tbl_ss_records VALUES (" +
                               OWN_TEXT +
                               ", 'a'); CREATE TABLE tbl_backups(transactionID, startTime, files); "
                               "INSERT INTO tbl_backups VALUES (" +
                               OWN_TEXT + ", " + OWN_TEXT + ", 'own');\"");
        // The offset and length of the table come from the image just written and not from fixed
        // numbers, so they follow any change to the extents above. The at calls throw when the
        // backup did not give a property, which fails the test here and not later in the restore.
        saveSetAttributes = {{"*BlockBasedBackup", "Yes"},
                             {"*VHDX_GUID", "{01234567-89ab-cdef-0123-456789abcdef}"},
                             {"*BBB_VHDX_BAT_OFFSET", properties.at("BBB_VHDX_BAT_OFFSET")},
                             {"*BBB_VHDX_BAT_LENGTH", properties.at("BBB_VHDX_BAT_LENGTH")},
                             {"*BBB_START_VOLUME_OFFSET", std::to_string(volumeOffset)},
                             {"*BBB_BACKUP_VOLUME_LENGTH", std::to_string(SIZE)}};
        saveSet = make_ss(parsed(OWN_TEXT));

        // The write-tracking driver's stand-in, its control device there.
        WriteTrackerDriverMethods driver = {wtdriver_open, wtdriver_request, wtdriver_close};
        writetracker_driver_config(&driver);
        wtdriver_reset();

        // The target host and the block restore's sessions.
        mtab = dir.file("mtab");
        // Two tables of mounts: target_file lists the target in mtab, while this one names proc
        // alone. Whoever reads this one finds the target unmounted, although the unmount command
        // was only recorded.
        procMounts = dir.file("proc-mounts");
        std::ofstream(procMounts) << "proc /proc proc rw 0 0\n";
        kp_mount_methods m = {};
        // The pointer is into a string of the fixture. It stays valid while the configuration is
        // in force, because TearDown sets the configuration back to null before the fixture's
        // members are destroyed. The string must not be assigned again in between; tests rewrite
        // the file, not the name. The same holds for procMounts below.
        m.mtab_path = mtab.c_str();
        kp_mount_config(&m);
        bbb_volume_restore_methods h = {file_size, record_command, procMounts.c_str(), &STAND_IN,
                                        no_save_set};
        bbb_volume_restore_config(&h);
        bbb_recover_session_config(&SESSION);
        // The root of the browse tree is shared through the global Root, but the fixture owns it
        // and keeps its own pointer for freeing it.
        browseRoot = newentry();
        Root = browseRoot;
        reset_recover_client_settings();
        calls.hardware_threads = hardware_threads;
        hardwareThreads = 8;
        // Comes last, so that the first run of a test starts from the same state as the later
        // ones, whatever the steps above have set or counted.
        fresh_run();
    }
    // Also runs after SetUp has skipped the test for want of a private /opt, when most of the
    // set-up has not happened. This is why the save set and the browse root are checked for null
    // before they are freed.
    void TearDown() override
    {
        if (!here) return;
        bbb_recover_ctx_free(ctx);
        ctx = nullptr;
        if (saveSet != nullptr) ss_free(saveSet);
        // Drops only the media of the thread running the test. Media of other threads is
        // thread-local too and goes when those threads end.
        sessionMedia.reset();
        free_recover_list();
        // The global is cleared before the entry is freed, so it never points at freed memory.
        Root = nullptr;
        if (browseRoot != nullptr) freeentry(browseRoot);
        browseRoot = nullptr;
        bbb_recover_session_config(nullptr);
        bbb_volume_restore_config(nullptr);
        kp_mount_config(nullptr);
        writetracker_driver_config(nullptr);
        close_data_target();
        set_recover_attrs(nullptr);
        unsetenv("ZQPSTUB_FAULTS");
        appliance.onStart = nullptr;
        Quit = 0;
        restoreQuit = false;
    }
    // Everything a run leaves behind, gone before the next.
    void fresh_run()
    {
        // Clears what the streams noted, the refusals, the counters, the quit flags, the result
        // and the request. Because of that, a test sets refused or Quit after this call and not
        // before. The settings file, the recover attributes, the hardware thread count and onStart
        // are left as they are and carry over from one case to the next.
        std::lock_guard<std::mutex> hold(appliance.lock);
        appliance.asked.clear();
        appliance.seenWhileRunning.clear();
        appliance.refused.clear();
        commandsRun.clear();
        reset_restored_bytes();
        Quit = 0;
        restoreQuit = false;
        result.reset();
        bbb_recover_ctx_free(ctx);
        ctx = nullptr;
    }
    void write_settings(const std::string &text)
    {
        // An empty text means no settings file at all, not an empty one. When there is no file to
        // remove, unlink fails and that is ignored. Any other text replaces the whole file, so
        // settings of an earlier case do not linger.
        if (text.empty())
            unlink(settings.c_str());
        else
            std::ofstream(settings) << text;
    }
    // A target file of size bytes listed in the mount table on MOUNT_POINT.
    std::string target_file(uint64_t size, uint8_t fill = 0)
    {
        // Every call writes the same path anew in full, so bytes of an earlier restore cannot make
        // a later comparison succeed. A fill of 0x5a is used where the target has to stay
        // untouched, since any write of backup data or zeros would then show.
        std::string path = dir.file("target");
        write_all(path, std::vector<uint8_t>(size, fill));
        std::ofstream(mtab) << path << " " << MOUNT_POINT << " ext4 rw 0 0\n";
        return path;
    }
    recover_option_state options() const { return backupserver::restore_options(MOUNT_POINT); }
    // Runs one recovery with both output streams captured at the level of file descriptors. The
    // text handed back is all of standard output followed by all of standard error, so tests can
    // look for messages in it but cannot conclude their order across the two. The status is 0 for
    // success and -1 for a failure.
    int recover(const recover_option_state &o, std::string *said = nullptr)
    {
        BlockRecoverySelection selection;
        selection.saveSet = saveSet;
        selection.naturalId = "natural-1";
        kptest::fdcapture out(1, dir.file("stdout"));
        kptest::fdcapture err(2, dir.file("stderr"));
        int status = recover_block_based_backup(o, selection, result, ctx, &calls);
        std::string text = out.finish() + err.finish();
        if (said != nullptr) *said = text;
        return status;
    }
    // The names left in the stand-in's two folders.
    std::set<std::string> left() const
    {
        std::set<std::string> out;
        for (const std::string &n : names_in(appliance.data))
            out.insert("data_ss/" + n);
        for (const std::string &n : names_in(appliance.meta))
            out.insert("meta_rec/" + n);
        return out;
    }
    std::set<std::string> own_files() const
    {
        return {"data_ss/" + OWN_TEXT + ".ss", "meta_rec/" + OWN_TEXT + ".rec"};
    }
    // The files expected while count clones exist. Clone i has the backup's ID plus i, in both
    // folders: for two streams 1234568 and 1234569 with the endings ".ss" and ".rec", besides the
    // backup's own pair. A count of 0 gives the backup's files alone.
    std::set<std::string> with_clones(int count) const
    {
        std::set<std::string> out = own_files();
        for (int i = 1; i <= count; i++) {
            out.insert("data_ss/" + std::to_string(OWN + i) + ".ss");
            out.insert("meta_rec/" + std::to_string(OWN + i) + ".rec");
        }
        return out;
    }
    int cmp(const std::string &a, const std::string &b) { return run("cmp -s " + a + " " + b); }
};

bool has(const std::string &said, const std::string &text)
{
    return said.find(text) != std::string::npos;
}

// Compared character for character, including the run of tabs in the middle. Tidying the blanks
// here would make the tests fail against the message that is printed.
const char *const MULTISTREAM_FAILED =
    "Multistream block based backup recovery for backup '1234567' failed, retry the backup using single "
    "stream \t\t\t\t\t\t\tby adding '--fallback_mechanism=true' flag in file '.kelrecover.filewardconfig' "
    "under setting directory in install path.\n";

} // namespace

TEST_F(BlockRecovery, TheVolumeIsRestoredByOneTwoFourAndEightStreamsEachFromItsOwnClone)
{
    if (!here) return;
    struct Case {
        const char *setting; // the stream count setting
        unsigned threads;
        int streams;
        bool cloud = false; // a cloud copy: every stream on the backup itself, no clone
    } cases[] = {{"1", 8, 1},
                 {"2", 8, 2},
                 {"4", 8, 4},
                 {"8", 8, 8},
                 // A host that tells no thread count still restores, by two streams.
                 {"8", 0, 2},
                 {"2", 8, 2, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.streams) + " streams on " + std::to_string(c.threads) + " threads" +
                     (c.cloud ? " of a cloud copy" : ""));
        // The run is reset first, then the attribute, the thread count, the settings and the
        // target are set for the case. The cloud attribute is written for every case, as it would
        // otherwise keep the value of the case before.
        fresh_run();
        set_recover_attr("DFA_SI_USE_CLOUD", c.cloud ? "True" : "False");
        hardwareThreads = c.threads;
        // The upper-case FALSE is deliberate input: the message checked below shows it read as
        // 'false'. A base size of 1 MB keeps the volume's share at 24 streams, so the setting or
        // the thread count decides: 8 with 8 threads gives 8, while 8 with 0 threads, counted as
        // one, gives 2.
        write_settings("--fallback_mechanism=FALSE\n--bbb_restore_stream_count=" + std::string(c.setting) +
                       "\n--bbb_restore_base_size_mb=1\n");
        std::string target = target_file(SIZE);
        recover_option_state o = options();
        std::string said;
        ASSERT_EQ(recover(o, &said), 0) << said;
        EXPECT_EQ(cmp(target, want), 0) << said;
        EXPECT_TRUE(has(said, "Running recovery using multi stream mode. The stream count set to " +
                                  std::to_string(c.streams) + ". \n"))
            << said;
        EXPECT_TRUE(has(said, "Restore operation fallback mechanism is set to 'false'.\n")) << said;
        EXPECT_TRUE(
            has(said, "Recovery of block based backup for backup '1234567' completed successfully.\n"))
            << said;
        // Every stream read its own clone, and the clones were there while they ran.
        std::vector<uint64_t> asked = appliance.asked, clones;
        // Streams start in no fixed order, so the IDs are sorted before the comparison. With four
        // streams the expected list is the backup's ID plus 1, 2, 3 and 4. For a cloud copy it is
        // the backup's own ID once for each stream.
        std::sort(asked.begin(), asked.end());
        for (int i = 1; i <= c.streams; i++)
            clones.push_back(c.cloud ? OWN : OWN + i);
        EXPECT_EQ(asked, clones);
        // An exact match: every clone must have been there at a start, and no other file may have
        // appeared, such as a fifth clone or a temporary one.
        EXPECT_EQ(appliance.seenWhileRunning, with_clones(c.cloud ? 0 : c.streams));
        EXPECT_EQ(has(said, "Cloud copy detected, using multi-stream restore without clone creation.\n"),
                  c.cloud)
            << said;
        EXPECT_EQ(left(), own_files()) << "no clone is left behind";
        EXPECT_EQ(ctx->cloneList, nullptr);
        EXPECT_EQ(ctx->streamCount, c.streams);
        EXPECT_STREQ(ctx->backupId, OWN_TEXT.c_str());
        // The whole list is compared, so the unmount must come before the mount, each exactly
        // once, with the device named in the mount command.
        EXPECT_EQ(commandsRun, (std::vector<std::string>{"/bin/umount " + MOUNT_POINT,
                                                         "/bin/mount " + target + " " + MOUNT_POINT}));
        EXPECT_EQ(result.status.tostdstring(), "SUCCESS");
        EXPECT_EQ(result.subStatus.tostdstring(), "");
        EXPECT_EQ(result.sizeInBytes, saveSetSize);
        const char *sizeByte = get_recover_attr("SIZE_BYTE");
        EXPECT_EQ(std::string(sizeByte != nullptr ? sizeByte : ""), std::to_string(saveSetSize));
        // Checked against the running counter of written bytes. The line after it matters because
        // two zeros would also be equal.
        EXPECT_EQ(result.dataTransferred, get_bxr_t_varp()->bbb_bytes_written);
        EXPECT_GT(result.dataTransferred, 0u) << "a restore that wrote the volume says so, by one stream too";
        // The restore of a small volume may take far less than a second, yet the duration told
        // must be at least 1.
        EXPECT_GE(result.duration, 1u);
        EXPECT_TRUE(has(said, "duration in seconds '" + std::to_string(result.duration) +
                                  "' data transfer in bytes '" + std::to_string(result.dataTransferred) +
                                  "' start time '" + result.startTime.tostdstring() + "' end time '" +
                                  result.endTime.tostdstring() + "'.\n"))
            << said;
        EXPECT_TRUE(has(said, "The start time of recovery for the backup '1234567' is : ")) << said;
        EXPECT_TRUE(has(said, "The completion time of recovery for the backup '1234567' is : ")) << said;
        EXPECT_TRUE(has(said, "Total time taken for recovery of the backup '1234567' : 0 hr(s) 00 min(s) "))
            << said;
    }
}

TEST_F(BlockRecovery, TheFallbackSettingAndAMissingSettingsFileRestoreByTheSingleStreamRoad)
{
    if (!here) return;
    struct Case {
        const char *what, *settings;
    } cases[] = {{"fallback true", "--fallback_mechanism=true\n--bbb_restore_stream_count=4\n"},
                 {"fallback TRUE and prefetch", "--fallback_mechanism=TRUE\n--enable_prefetch=True\n"},
                 {"no settings file", ""}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fresh_run();
        // The empty text of the last case removes the settings file, and that case expects the
        // same road as an explicit true: without a file the fallback is on.
        write_settings(c.settings);
        std::string target = target_file(SIZE);
        std::string said;
        ASSERT_EQ(recover(options(), &said), 0) << said;
        EXPECT_EQ(cmp(target, want), 0) << said;
        EXPECT_TRUE(has(said, "Restore operation fallback mechanism is set to 'true'.\n")) << said;
        // The expected word is taken from the case's own text: only the second case mentions
        // prefetch, and it sets it to True, so the other two expect 'false'.
        EXPECT_TRUE(has(said, std::string("Restore operation prefetch is set to '") +
                                  (strstr(c.settings, "prefetch") != nullptr ? "true" : "false") + "'.\n"))
            << said;
        EXPECT_FALSE(has(said, "multi stream mode")) << said;
        EXPECT_TRUE(
            has(said, "Recovery of block based backup for backup '1234567' completed successfully.\n"))
            << said;
        EXPECT_EQ(appliance.asked, std::vector<uint64_t>{OWN}) << "one stream, on the backup itself";
        EXPECT_EQ(appliance.seenWhileRunning, own_files()) << "no clone is made";
        EXPECT_EQ(left(), own_files());
        EXPECT_EQ(ctx->streamCount, 1);
        EXPECT_EQ(result.status.tostdstring(), "SUCCESS");
    }
}

TEST_F(BlockRecovery, AFailedCloneOfTheThirdStreamEndsTheRecoveryWithNoCloneLeft)
{
    if (!here) return;
    struct Case {
        const char *what, *faults;
    } cases[] = {{"the third data clone", "zqp_clone(*.ss)#3=5005:busy"},
                 {"the third metadata clone", "zqp_clone(*.rec)#3=5005:busy"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fresh_run();
        setenv("ZQPSTUB_FAULTS", c.faults, 1);
        close_data_target();
        kptest::standin_root(dir.path());
        write_settings(
            "--fallback_mechanism=false\n--bbb_restore_stream_count=4\n--bbb_restore_base_size_mb=1\n");
        // With four streams wanted and the third clone failing, clones already exist when the
        // recovery gives up. The checks below ask that those are removed again, that no stream has
        // started, and that every byte of the target is still 0x5a, without even an unmount.
        std::string target = target_file(SIZE, 0x5a);
        std::string said;
        EXPECT_EQ(recover(options(), &said), -1);
        EXPECT_TRUE(has(said,
                        "Clone creation for multi stream block based backup copy recovery for backup "
                        "'1234567' failed, retry the backup using single stream \t\t\t\t\t\t\t\tby adding "
                        "'--fallback_mechanism=true' flag in file '.kelrecover.filewardconfig' under "
                        "setting directory in install path.\n"))
            << said;
        EXPECT_FALSE(has(said, "completed successfully")) << said;
        unsetenv("ZQPSTUB_FAULTS");
        close_data_target();
        kptest::standin_root(dir.path());
        EXPECT_EQ(left(), own_files()) << "the clones made before the failure are removed";
        EXPECT_TRUE(appliance.asked.empty()) << "no stream ran";
        EXPECT_TRUE(commandsRun.empty()) << "the target is not touched";
        EXPECT_EQ(read_all(target), std::vector<uint8_t>(SIZE, 0x5a));
        // The clones fail before any restore has begun, and recover leaves the status empty in
        // that case instead of writing FAILURE as it does for a failed stream.
        EXPECT_EQ(result.status.tostdstring(), "") << "the run's end steps tell the failure";
    }
}

TEST_F(BlockRecovery, AFailedRestoreIsAFailureWithItsAlertAndLeavesNoClone)
{
    if (!here) return;
    struct Case {
        const char *what, *settings;
        // Holds the IDs whose start is refused. In the case of two streams only the second clone
        // is refused, the backup's ID plus 2, which is why the error names task id 2. The single
        // stream reads the backup itself, so there its own ID is refused.
        std::set<uint64_t> refused;
        const char *error;
        bool multi;
    } cases[] = {
        {"a stream of two refused",
         "--fallback_mechanism=false\n--bbb_restore_stream_count=2\n--bbb_restore_base_size_mb=1\n",
         {OWN + 2},
         "Failed to restore bbb backup using multi stream for task id 2 Error: recover start refused.\n",
         true},
        {"the single stream refused", "--fallback_mechanism=true\n", {OWN}, "recover start refused", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fresh_run();
        // Has to follow fresh_run, which empties the set.
        appliance.refused = c.refused;
        write_settings(c.settings);
        target_file(SIZE);
        std::string said;
        EXPECT_EQ(recover(options(), &said), -1);
        EXPECT_TRUE(has(said, "Unable to perform recovery of the block based backup for the save set ID "
                              "'1234567'.\n"))
            << said;
        // The error of the multistream case already ends in a full stop and a line break, and the
        // message adds another pair, so the text searched for runs over two lines.
        EXPECT_TRUE(
            has(said, std::string("Unable to recover the backup because of an error: ") + c.error + ".\n"))
            << said;
        EXPECT_EQ(has(said, MULTISTREAM_FAILED), c.multi) << said;
        EXPECT_FALSE(has(said, "completed successfully")) << said;
        EXPECT_EQ(result.status.tostdstring(), "FAILURE");
        EXPECT_EQ(result.subStatus.tostdstring(), "");
        EXPECT_STREQ(result.alert.errorCode, "ARF0001");
        // The alert's arguments are looked up by name, not by position. A name the alert lacks
        // gives an empty string, which the comparisons below report as a failure.
        std::map<std::string, std::string> args;
        for (uint64_t i = 0; i < result.alert.count; i++)
            args[result.alert.arguments[i].argumentName] = result.alert.arguments[i].argumentValue;
        EXPECT_EQ(args["backupTime"], OWN_TEXT);
        EXPECT_EQ(args["volumeName"], MOUNT_POINT);
        if (c.multi)
            EXPECT_EQ(args["errString"], "Unable to perform multi stream image recovery without mount");
        else
            EXPECT_FALSE(args["errString"].empty());
        EXPECT_EQ(left(), own_files()) << "no clone is left behind";
    }
}

TEST_F(BlockRecovery, ACancelFromTheAgentBusEndsTheHalfWrittenRestoreCanceledWithNoCloneLeft)
{
    if (!here) return;
    // The run of a recovery request whose one asset is the backup's, under the job "job-1".
    bustest::pypeer peer({"publisher"});
    // The second word is the port the publisher sends on. The request below gives it as both the
    // write and the read port, as this test only needs to receive.
    std::vector<std::string> port = peer.words();
    ASSERT_EQ(port.size(), 2u);
    std::ofstream(dir.file("req.json"))
        << R"({"version": "1.0", "recoveryLevel": "Image", "assetSourcePath": "/data", "assetRecoveryPath": ")"
        << MOUNT_POINT << R"(", "flrTimestamp": "1", "traceContext": "TRACE_ID:tr;", "container": [
    {"taskId": "t1", "naturalId": "n", "ssid": "1234567", "size": "1", "assetName": "/data", "clientName": "c",
     "fileList": [], "assetTraceContext": "TRACE_ID:asset;"}],
  "agentBus": {"ipAddress": "127.0.0.1", "writePort": ")"
        << port[1] << R"(", "readPort": ")" << port[1] << R"(", "msgFrequency": "2"}})";
    // The job named here is the one the cancel message must carry as its session, and "t1" in the
    // request is the task it must name.
    std::vector<std::string> a = {"kelrecover", "-h", "JOB_ID=job-1", "-j", dir.file("req.json")};
    std::vector<char *> argv;
    // The pointers lead into the strings of a, so that list must not change while they are in use.
    // The closing null is not counted: the count passed is 5, the size of a.
    for (auto &s : a)
        argv.push_back(&s[0]);
    argv.push_back(nullptr);
    ASSERT_TRUE(prepare_run(int(a.size()), argv.data()));
    AgentBusHandle *sub = nullptr;
    ASSERT_NO_THROW(agentbus_init_read_endpoint(&sub, bustest::local_config(port[1]).c_str()));
    ASSERT_NO_THROW(agentbus_connect(sub, on_cancel_message));
    // Waits until the publisher has seen the subscription. A ZeroMQ publisher drops messages for
    // which it has no subscriber, so a cancel sent earlier could be lost and the second stream
    // would wait in vain.
    ASSERT_EQ(peer.line(), "subscribed Cancel");

    // The second stream starts once the first has written: the cancel comes then, and the second
    // goes on only once it has been heard.
    bool heard = false;
    // The hook refers to variables of this test body, so no stream may start after the body has
    // ended; TearDown then takes the hook out. It runs on the thread of the stream being started
    // and lets every stream but the second pass.
    appliance.onStart = [&](uint64_t id) {
        if (id != OWN + 2) return;
        // Polls every 10 ms for GUARD_MS / 10 rounds, which makes GUARD_MS milliseconds at the
        // most. The bound turns a first stream that never writes into a failed check instead of a
        // hanging test.
        for (int i = 0; i < bustest::GUARD_MS / 10 && get_restored_bytes() == 0; i++)
            usleep(10000);
        EXPECT_GT(get_restored_bytes(), 0u) << "the first stream wrote";
        peer.send(R"({"cancelMsgContainer":{"cancelMsg":[{"sessionId":"job-1","taskIds":["t1"]}]}})");
        // Without this wait the second stream could finish before the cancel is heard, and the
        // recovery would then succeed.
        for (int i = 0; i < bustest::GUARD_MS / 10 && !Quit; i++)
            usleep(10000);
        heard = Quit != 0;
    };
    write_settings(
        "--fallback_mechanism=false\n--bbb_restore_stream_count=2\n--bbb_restore_base_size_mb=1\n");
    std::string target = target_file(SIZE);
    std::string said;
    EXPECT_EQ(recover(options(), &said), -1);
    EXPECT_TRUE(heard) << "the cancel set the quit flag";
    EXPECT_NE(cmp(target, want), 0) << "the target is half written";
    EXPECT_EQ(result.status.tostdstring(), "CANCELED");
    EXPECT_EQ(result.subStatus.tostdstring(), "CANCEL_COMPLETED");
    EXPECT_FALSE(has(said, "completed successfully")) << said;
    // A canceled run prints the same multistream failure text as a failed one. Only the status and
    // the sub-status tell the two apart.
    EXPECT_TRUE(has(said, MULTISTREAM_FAILED)) << said;
    EXPECT_TRUE(has(said, "Unable to recover the backup because of an error: Recover was interrupted\n"))
        << said;
    EXPECT_EQ(appliance.seenWhileRunning, with_clones(2));
    EXPECT_EQ(left(), own_files()) << "no clone is left behind";
    // The target was unmounted for the restore and must be mounted again even though it is only
    // half written.
    EXPECT_EQ(commandsRun.back(), "/bin/mount " + target + " " + MOUNT_POINT) << "mounted again";

    // A cancel already heard when the clones are to be made: none is made, and the run is cancelled.
    fresh_run();
    // Set after fresh_run, which would clear it. The settings file still asks for two streams, so
    // the run gets as far as making clones and stops there, with the target's 0x5a bytes
    // unchanged.
    Quit = 1;
    std::string target2 = target_file(SIZE, 0x5a);
    EXPECT_EQ(recover(options(), &said), -1);
    EXPECT_TRUE(has(said, "Clone creation for multi stream block based backup copy recovery")) << said;
    EXPECT_EQ(result.status.tostdstring(), "CANCELED");
    EXPECT_EQ(result.subStatus.tostdstring(), "CANCEL_COMPLETED");
    EXPECT_EQ(left(), own_files());
    EXPECT_EQ(read_all(target2), std::vector<uint8_t>(SIZE, 0x5a));

    // The subscription is ended before the run it reports to is released, and the log is closed
    // last.
    agentbus_disconnect(sub);
    release_run_resources();
    msg_log_close();
}

TEST_F(BlockRecovery, WithoutTheWriteTrackingDriverTheBlockRoadIsRefused)
{
    if (!here) return;
    wtdriver_set_control_present(0);
    std::string target = target_file(SIZE, 0x5a);
    std::string said;
    EXPECT_EQ(recover(options(), &said), -1);
    EXPECT_TRUE(has(said, "Restore of Block Based Backups is not supported on this platform.")) << said;
    EXPECT_STREQ(result.alert.errorCode, "ARF0024");
    std::map<std::string, std::string> args;
    for (uint64_t i = 0; i < result.alert.count; i++)
        args[result.alert.arguments[i].argumentName] = result.alert.arguments[i].argumentValue;
    EXPECT_EQ(args["backupTime"], OWN_TEXT);
    EXPECT_EQ(ctx, nullptr);
    EXPECT_TRUE(appliance.asked.empty());
    EXPECT_EQ(read_all(target), std::vector<uint8_t>(SIZE, 0x5a));
    // With the control device there the same run restores.
    wtdriver_set_control_present(1);
    // No settings file means the single stream road. The fixture's fresh_run afterwards clears the
    // alert left by the refused run but does not touch the settings.
    write_settings("");
    fresh_run();
    std::string target2 = target_file(SIZE);
    EXPECT_EQ(recover(options(), &said), 0) << said;
    EXPECT_EQ(cmp(target2, want), 0);
}

TEST_F(BlockRecovery, TheStreamCountIsTheSmallestOfTheSettingTwiceTheThreadsAndTheVolumeShare)
{
    if (!here) return;
    // The factor is widened to 64 bits because the volumes below need it: 100 GiB is 107374182400
    // bytes, far beyond a 32-bit number.
    const int64_t GiB = 1024 * int64_t(MiB);
    struct Case {
        const char *settings;
        int64_t volume;
        unsigned threads;
        int want;
        std::vector<std::string> messages;
    } cases[] = {
        {"--fallback_mechanism=FALSE\n",
         100 * GiB,
         16,
         4,
         {"BBB restore operation base  size'26843545600' will be used for stream calculation.\n"}},
        {"", 10 * GiB, 16, 1, {}},
        {"--bbb_restore_stream_count=8\n",
         100 * GiB,
         16,
         4,
         {"Setting the bbb_restore_stream_count value to 8 from the configuration file.\n"}},
        {"--bbb_restore_stream_count=8\n--bbb_restore_base_size_mb=1024\n",
         100 * GiB,
         16,
         8,
         {"BBB restore operation base  size'1073741824' will be used for stream calculation.\n"}},
        {"--bbb_restore_base_size_mb=0\n",
         100 * GiB,
         16,
         4,
         {"BBB restore operation base  size'26843545600' will be used"}},
        {"--bbb_restore_base_size_mb=30000\n",
         100 * GiB,
         16,
         4,
         {"BBB restore operation base  size'26843545600' will be used"}},
        {"--bbb_restore_base_size_mb=-5\n",
         100 * GiB,
         16,
         4,
         {"BBB restore operation base  size'26843545600' will be used"}},
        {"--bbb_restore_base_size_mb=big\n",
         100 * GiB,
         16,
         4,
         {"Error occurred while fetching bbb_restore_base_size_mb value : 'stol'. \n",
          "BBB restore operation base  size'26843545600' will be used"}},
        {"--bbb_restore_stream_count=abc\n",
         100 * GiB,
         16,
         4,
         {"Error occurred while fetching bbb_restore_stream_count value : 'stoi'. \n"}},
        {"--bbb_restore_stream_count=-3\n", 100 * GiB, 16, 4, {}},
        {"--bbb_restore_stream_count=8\n--bbb_restore_base_size_mb=1024\n", 100 * GiB, 3, 6, {}},
        // A host that tells no thread count counts one: the count is never 0.
        {"--bbb_restore_stream_count=8\n--bbb_restore_base_size_mb=1024\n", 100 * GiB, 0, 2, {}},
        {"", 10 * GiB, 0, 1, {}},
    };
    // With 100 GiB and the default base of 25 GiB the share is 4. For 10 GiB it would be 0 and is
    // raised to 1. A base of 1024 MB gives a share of 100, so a setting of 8 wins with 16 threads,
    // but 3 threads allow only 6. A base of 30000 MB would give 3 if it were accepted; the
    // expected 4 shows that the default is used instead.
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.settings) + " " + std::to_string(c.volume) + " bytes, " +
                     std::to_string(c.threads) + " threads");
        write_settings(c.settings);
        kptest::fdcapture out(1, dir.file("stdout"));
        kptest::fdcapture err(2, dir.file("stderr"));
        int32_t got = bbb_restore_stream_count(c.volume, c.threads);
        // Both captures are ended before the checks, so that the text of a failed check goes to
        // the real output and not into the captured files.
        std::string said = out.finish();
        err.finish();
        EXPECT_EQ(got, c.want);
        EXPECT_TRUE(has(said, "Running recovery using multi stream mode. The stream count set to " +
                                  std::to_string(c.want) + ". \n"))
            << said;
        for (const std::string &m : c.messages)
            EXPECT_TRUE(has(said, m)) << m << " in " << said;
    }
    std::string v;
    // The blank after the equals sign is part of the value handed back. A setting written this way
    // therefore does not read as "true" to code that compares the whole value.
    write_settings("--enable_prefetch= true\n");
    EXPECT_TRUE(recover_setting("--enable_prefetch", v));
    EXPECT_EQ(v, " true") << "nothing is trimmed";
    EXPECT_FALSE(recover_setting("--fallback_mechanism", v));
}

namespace
{

// One call of recover_multiple, held as copies of its texts and lists, so that a test can look at
// it after the caller has released its own.
struct MultipleCall {
    std::string server, relocation, listInput;
    std::vector<std::string> ids;
    std::map<std::string, std::string> tasks;
};
std::vector<MultipleCall> multipleCalls;
bool multipleFails = false;

// Takes the place of the recovery by child programs. It copies the arguments, with an empty string
// for each null text, and then either returns or raises the error a failed child would lead to.
void recover_multiple(const char *server, vallist ids, const char *relocation, const char *listInput,
                      attrlist taskIds)
{
    MultipleCall c;
    c.server = server != nullptr ? server : "";
    c.relocation = relocation != nullptr ? relocation : "";
    c.listInput = listInput != nullptr ? listInput : "";
    for (val *v = ids; v != nullptr; v = v->next)
        c.ids.push_back(v->text);
    // Only the first value of each entry is kept, since the test expects one task for each backup.
    // An entry without a value becomes an empty string.
    for (attr *a = taskIds; a != nullptr; a = a->next)
        c.tasks[a->name] = a->values != nullptr ? a->values->text : "";
    // Noted before the error is raised, so the failing case can check the same arguments and the
    // count of one call as the successful one.
    multipleCalls.push_back(c);
    if (multipleFails)
        errfailure::raise(msg_create(103320, 55000, "Encountered errors while doing recover operation.\n"));
}

} // namespace

TEST_F(BlockRecovery, SeveralBackupsGoToTheChildRecoversWithTheirTasks)
{
    if (!here) return;
    calls.recover_multiple = recover_multiple;
    // The options start as those for one backup to a volume and are turned into a file recovery:
    // two IDs, no target volume, and a folder as the destination. No target file is made, since
    // this road does not write to a volume.
    recover_option_state o = options();
    o.backup_ids = {"1111", "2222"};
    o.last_backup_id = "2222";
    o.target_volume.clear();
    o.destination_raw = "/restore/here";
    o.destination_given = true;
    o.input_path = "stdin";
    struct Case {
        const char *what;
        bool fails;
        int status;
        std::vector<std::string> messages;
    } cases[] = {
        {"all recovered", false, 0, {"Recovery of files from multiple backups completed successfully.\n"}},
        {"a child failed",
         true,
         -1,
         {"Unable to perform recovery of the block based backup. Reason : Encountered errors while doing "
          "recover "
          "operation.\n",
          "Recovery of files from multiple backups failed.\n"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fresh_run();
        multipleCalls.clear();
        multipleFails = c.fails;
        std::string said;
        EXPECT_EQ(recover(o, &said), c.status);
        EXPECT_TRUE(has(said, "Files from multiple backups selected.\n")) << said;
        for (const std::string &m : c.messages)
            EXPECT_TRUE(has(said, m)) << m << " in " << said;
        ASSERT_EQ(multipleCalls.size(), 1u);
        EXPECT_EQ(multipleCalls[0].server, "backup-server");
        EXPECT_EQ(multipleCalls[0].ids, o.backup_ids);
        EXPECT_EQ(multipleCalls[0].relocation, "/restore/here");
        EXPECT_EQ(multipleCalls[0].listInput, "stdin");
        // Both backups are expected under the same task, keyed by their IDs.
        EXPECT_EQ(multipleCalls[0].tasks,
                  (std::map<std::string, std::string>{{"1111", "t1"}, {"2222", "t1"}}));
        EXPECT_EQ(ctx, nullptr) << "no block restore request is made";
        if (c.status != 0) {
            EXPECT_STREQ(result.alert.errorCode, "ARF0023");
            std::map<std::string, std::string> args;
            for (uint64_t i = 0; i < result.alert.count; i++)
                args[result.alert.arguments[i].argumentName] = result.alert.arguments[i].argumentValue;
            // An alert has room for one backup time, and here it carries last_backup_id, "2222",
            // not the first ID of the list.
            EXPECT_EQ(args["backupTime"], "2222");
            EXPECT_EQ(args["errString"], "Encountered errors while doing recover operation.\n");
        } else {
            EXPECT_STREQ(result.alert.errorCode, "");
        }
    }
}
