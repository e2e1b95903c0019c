// The multi-stream image restore of a full block-based backup onto a target
// volume. A regular file stands in for the target device (listed in the
// mount table, its size its file's, the unmount and mount commands recorded
// and answered from a table); each stream's restore reads the backup's
// image through its own recover stream stand-in, as a stream's restore does
// once its recover session is bound. The restored file is compared with the
// volume (cmp) for 1, 2, 4 and 8 streams, over clones and over a cloud copy;
// a failing stream, a target too small or not unmounted, a failed
// preparation and a quit are each followed to their result.
#include "agent/backup/bbcapture/StreamPump.h"
#include "agent/recover/MultiStreamImageRestore.h"
#include "agent/recover/bbrestore/DestructiveVolumeRestore.h"
#include "agentbase/agentbus/progress.h"
#include "bxr/browser/recoverattrs.h"
#include "liblocal/kp_mount.h"
#include "quillet/base/errfailure.h"
#include "quillet/options/uapp.h"
#include "tests/support/errcaught.h"
#include "tests/agent/recover/bbrestore/bbimage.h"
#include "tests/agent/recover/bbrestore/mediastandin.h"
#include "tests/agentbase/agentbus/busfixture.h"
#include "tests/agentbase/agentbus/pypeer.h"
#include "tests/support/fdcapture.h"
#include "tests/support/filetext.h"
#include "tests/support/tempdir.h"

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <jansson.h>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

using namespace bbimage;
using namespace mediastandin;

namespace
{

// ---- the host stand-in ----

struct Commands {
    std::vector<std::string> calls;    // every argv joined by blanks, in order
    std::map<std::string, int> status; // joined argv -> exit status (default 0)
};
Commands commands;

int record_command(char *const argv[], std::string *output)
{
    std::string call;
    for (int i = 0; argv[i] != nullptr; i++)
        call += (i == 0 ? "" : " ") + std::string(argv[i]);
    commands.calls.push_back(call);
    if (output != nullptr) output->clear();
    auto found = commands.status.find(call);
    return found == commands.status.end() ? 0 : found->second;
}

int file_size(int fd, uint64_t *size)
{
    struct stat st;
    if (fstat(fd, &st) != 0) return -1;
    *size = uint64_t(st.st_size);
    return 0;
}

ss_t *no_save_set(const ssid_t *)
{
    return nullptr;
}

// ---- the block restore stand-in ----

// The backup's image, and what the streams were given.
struct Streams {
    std::vector<uint8_t> saveSet;
    std::mutex lock;
    std::vector<std::pair<int, std::string>> seen; // task number, backup id
    std::set<int> failing;                         // task numbers whose recover stream refuses
    int quitAt = 0;                                // the task number that sets Quit
    std::optional<errfailure> prepareError;
    bool quitInPrepare = false;
    int prepares = 0;
    std::function<void(int)> hold; // called with the task number before a stream's restore
    // Mid-restore quit: the other tasks stop in their first read until the abort, and the quitting
    // task sets Quit once readers of them are stopped there.
    std::condition_variable readersChanged;
    int heldReaders = 0, readersToHold = 0;
    std::map<const StandIn *, int> taskOf;
    std::set<const StandIn *> heldOnce;
};
Streams streams;

// The stand-in's byte read once the table is read (outside the restore's table lock): held at the
// first data read of every task but the quitting one until the restore's abort has been called.
// A held task has begun, so the restore's wait for its tasks is sure to see it running.
bool_t held_getbytes(XDR *x, char *p, unsigned n)
{
    StandIn *s = StandIn::of(x);
    s->getbytes.push_back(n);
    bool holdHere;
    {
        std::lock_guard<std::mutex> hold(streams.lock);
        holdHere = streams.taskOf[s] != streams.quitAt && streams.heldOnce.insert(s).second;
        if (holdHere) streams.heldReaders++;
    }
    if (holdHere) {
        streams.readersChanged.notify_all();
        // The reader's task has begun: the submission of a cloud copy's next task need not wait.
        uapp::cancelevent().set();
        while (!restoreQuit)
            std::this_thread::yield();
    }
    return s->memoryOps->x_getbytes(x, p, n);
}

// The stand-in's re-aim to the data, its reads then held.
errinfo *held_next(mm_handle *h, rlist_t **list, uint32_t rsid, XDR *x)
{
    errinfo *e = StandIn::next(h, list, rsid, x);
    if (e == nullptr) StandIn::of(x)->ops.x_getbytes = held_getbytes;
    return e;
}

const XdrMmdRetrieve HELD_STAND_IN = {StandIn::start, held_next, StandIn::detach};

void prepare(bbb_recover_ctx *, const char *server, attrlist *out)
{
    EXPECT_STREQ(server, "backup-server");
    streams.prepares++;
    *out = attrlist_dup(get_recover_attrs());
    if (streams.quitInPrepare) Quit = 1;
    std::optional<errfailure> e;
    e.swap(streams.prepareError);
    if (e) throw *e;
}

// One stream's restore once its recover session is bound: the image read through the task's own
// recover stream and written through the task's own descriptor.
void restore_stream(bbb_recover_ctx *ctx, const char *server, bxr_t *creator)
{
    EXPECT_STREQ(server, "backup-server");
    EXPECT_NE(creator, nullptr);
    EXPECT_EQ(ctx->tapeFlow, 1);
    EXPECT_EQ(ctx->cloneList, nullptr) << "a task's copy has no clone list";
    {
        std::lock_guard<std::mutex> hold(streams.lock);
        streams.seen.emplace_back(ctx->streamIndex, ctx->backupId != nullptr ? ctx->backupId : "");
    }
    if (streams.hold) streams.hold(ctx->streamIndex);
    uint64_t a = 2 * MiB + 4096, b = 5 * MiB + 12345;
    StandIn media(streams.saveSet, {{1, a}, {2, b}, {3, streams.saveSet.size() - a - b}});
    media.refuse = streams.failing.count(ctx->streamIndex) != 0;
    {
        std::lock_guard<std::mutex> hold(streams.lock);
        streams.taskOf[&media] = ctx->streamIndex;
    }
    Request binding;
    int done = bbb_image_restore_without_mount(&binding.info, &media.segments, ctx, nullptr);
    {
        std::lock_guard<std::mutex> hold(streams.lock);
        streams.taskOf.erase(&media);
        streams.heldOnce.erase(&media);
    }
    if (ctx->streamIndex == streams.quitAt) {
        std::unique_lock<std::mutex> hold(streams.lock);
        streams.readersChanged.wait(hold, [] { return streams.heldReaders >= streams.readersToHold; });
        Quit = 1;
    }
    if (!done) errfailure::raise(msg_create(133760, 55000, "the stream's restore failed"));
}

const bbb_stream_restore_calls CALLS = {prepare, restore_stream};

const std::string MOUNT_POINT = "/kp-multistream-target";
const uint64_t SIZE = 24 * MiB;

struct MultiStream : ::testing::Test {
    kptest::tempdir dir;
    std::string mtab, procMounts, want;
    std::map<std::string, std::string> properties;
    int64_t volumeOffset = 0;
    uint64_t usedBytes = 0;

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
        streams.seen.clear();
        streams.failing.clear();
        streams.quitAt = 0;
        streams.quitInPrepare = false;
        streams.prepares = 0;
        streams.hold = nullptr;
        streams.heldReaders = 0;
        streams.readersToHold = 0;
        reset_restored_bytes();
        restoreQuit = false;
        Quit = 0;
        set_recover_attrs(nullptr);

        // A volume with data in blocks spread over it, some blocks left empty.
        std::vector<uint8_t> volume(SIZE, 0);
        std::vector<DiskExtent> written = {{0, 4096},          {3 * MiB, MiB},   {6 * MiB + 512, 70000},
                                           {9 * MiB, 5 * MiB}, {17 * MiB, 4096}, {SIZE - 8192, 8192}};
        for (const DiskExtent &e : written)
            for (uint64_t i = e.offset; i < e.offset + e.length; i++)
                volume[i] = uint8_t(1 + (i * 31 + i / 4093) % 251);
        want = dir.file("volume.raw");
        write_all(want, volume);
        volumeOffset = backup(volume, used(volume), false, dir.file("full.vhdx"), &properties);
        streams.saveSet = read_all(dir.file("full.vhdx"));
        for (uint64_t o = 0; o < SIZE; o += 2 * MiB)
            for (uint64_t i = o; i < o + 2 * MiB; i++)
                if (volume[i] != 0) {
                    usedBytes += 2 * MiB;
                    break;
                }
    }
    void TearDown() override
    {
        Quit = 0;
        restoreQuit = false;
        restore_failures.clear();
        set_recover_attrs(nullptr);
        kp_mount_config(nullptr);
        bbb_volume_restore_config(nullptr);
    }
    // A target file of size bytes listed in the mount table on MOUNT_POINT.
    std::string target_file(uint64_t size, uint8_t fill = 0)
    {
        std::string path = dir.file("target");
        write_all(path, std::vector<uint8_t>(size, fill));
        std::ofstream(mtab) << path << " " << MOUNT_POINT << " ext4 rw 0 0\n";
        return path;
    }
    // The request of a restore onto MOUNT_POINT by streams streams, over as many clones when clones.
    bbb_recover_ctx *request(int streamCount, bool clones)
    {
        bbb_recover_ctx *ctx = bbb_recover_ctx_new();
        ctx->target = MOUNT_POINT.c_str();
        ctx->ssName = strdup("/data");
        ctx->backupId = strdup("4242");
        ctx->saveTime = 4242;
        ctx->batOffset = std::stoll(properties.at("BBB_VHDX_BAT_OFFSET"));
        ctx->batLength = std::stoll(properties.at("BBB_VHDX_BAT_LENGTH"));
        ctx->startVolumeOffset = volumeOffset;
        ctx->volumeLength = int64_t(SIZE);
        ctx->streamCount = streamCount;
        bbb_clone_node **tail = &ctx->cloneList;
        for (int i = 1; clones && i <= streamCount; i++) {
            auto *n = static_cast<bbb_clone_node *>(calloc(1, sizeof(bbb_clone_node)));
            n->id = 9000 + uint64_t(i);
            n->idText = strdup(std::to_string(n->id).c_str());
            *tail = n;
            tail = &n->next;
        }
        return ctx;
    }
    int cmp(const std::string &a, const std::string &b) { return run("cmp " + a + " " + b); }
};

std::string text_of(errinfo *e)
{
    std::string t = e != nullptr && e->text != nullptr ? e->text : "";
    err_free(e);
    return t;
}

} // namespace

TEST_F(MultiStream, TheVolumeIsRestoredByOneTwoFourAndEightStreams)
{
    struct Case {
        int streams;
        bool cloud;
    } cases[] = {{1, false}, {2, false}, {4, false}, {8, false}, {2, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.streams) + (c.cloud ? " streams on a cloud copy" : " streams"));
        std::string target = target_file(SIZE);
        commands = Commands();
        streams.seen.clear();
        reset_restored_bytes();
        set_recover_attr("DFA_SI_USE_CLOUD", c.cloud ? "true" : nullptr);
        bbb_recover_ctx *ctx = request(c.streams, !c.cloud);
        char *own = ctx->backupId;
        kptest::fdcapture out(1, dir.file("stdout"));
        EXPECT_EQ(text_of(kptest::caught([&] { BBBRecoverMultiStream(ctx, "backup-server", CALLS); })), "");
        std::string said = out.finish();
        EXPECT_EQ(cmp(target, want), 0);
        // Every stream counts its bytes into the total, a lone one too.
        uint64_t bytes = usedBytes;
        EXPECT_NE(said.find("Block based Image recovery of save-set ID '4242' on to target '" + MOUNT_POINT +
                            "' was successful. Total bytes written " + std::to_string(bytes) + ".\n"),
                  std::string::npos)
            << said;
        EXPECT_EQ(commands.calls, (std::vector<std::string>{"/bin/umount " + MOUNT_POINT,
                                                            "/bin/mount " + target + " " + MOUNT_POINT}));
        // Every stream once, on its own clone (a cloud copy's all on the backup itself).
        std::sort(streams.seen.begin(), streams.seen.end());
        ASSERT_EQ(streams.seen.size(), size_t(c.streams));
        for (int t = 1; t <= c.streams; t++) {
            EXPECT_EQ(streams.seen[size_t(t - 1)].first, t);
            EXPECT_EQ(streams.seen[size_t(t - 1)].second, c.cloud ? "4242" : std::to_string(9000 + t));
        }
        EXPECT_EQ(ctx->backupId, own) << "the caller's identifiers are given back";
        EXPECT_EQ(ctx->saveTime, 4242);
        EXPECT_EQ(ctx->targetHandle, -1);
        EXPECT_STREQ(ctx->alert.errorCode, "");
        EXPECT_EQ(active_restores.load(), 0);
        EXPECT_TRUE(restore_failures.empty());
        bxr_t *state = get_bxr_t_varp();
        EXPECT_EQ(state->bbb_bytes_written, bytes);
        EXPECT_GE(state->bbb_elapsed, 1);
        EXPECT_GE(state->bbb_data_end, state->bbb_data_start);
        bbb_recover_ctx_free(ctx);
    }
}

TEST_F(MultiStream, AFailingStreamFailsTheRestoreWhileTheOthersRunToTheirEnd)
{
    struct Case {
        std::set<int> failing;
        int first; // the failure that becomes the result
    } cases[] = {{{2}, 2}, {{1, 3}, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.failing.size()) + " failing");
        std::string target = target_file(SIZE);
        commands = Commands();
        streams.seen.clear();
        streams.failing = c.failing;
        bbb_recover_ctx *ctx = request(3, true);
        kptest::fdcapture out(1, dir.file("stdout"));
        std::string result =
            text_of(kptest::caught([&] { BBBRecoverMultiStream(ctx, "backup-server", CALLS); }));
        std::string said = out.finish();
        for (int t : c.failing)
            EXPECT_NE(said.find("Failed to restore bbb backup using multi stream for task id " +
                                std::to_string(t) + " Error: the stream's restore failed.\n"),
                      std::string::npos)
                << said;
        if (c.first != 0)
            EXPECT_EQ(result, "Failed to restore bbb backup using multi stream for task id " +
                                  std::to_string(c.first) + " Error: the stream's restore failed.\n");
        else
            EXPECT_TRUE(result == "Failed to restore bbb backup using multi stream for task id 1 Error: the "
                                  "stream's restore failed.\n" ||
                        result == "Failed to restore bbb backup using multi stream for task id 3 Error: the "
                                  "stream's restore failed.\n")
                << result;
        EXPECT_EQ(said.find("was successful"), std::string::npos);
        EXPECT_EQ(streams.seen.size(), 3u) << "every stream ran";
        EXPECT_STREQ(ctx->alert.errorCode, "ARF0001");
        EXPECT_EQ(active_restores.load(), 0);
        EXPECT_TRUE(restore_failures.empty());
        EXPECT_EQ(commands.calls.back(), "/bin/mount " + target + " " + MOUNT_POINT) << "mounted again";
        bbb_recover_ctx_free(ctx);
    }
}

TEST_F(MultiStream, ATargetThatCannotBeTakenIsRefusedBeforeAnyStreamAndMountedAgain)
{
    struct Case {
        const char *what;
        uint64_t size;
        bool listed;
        int umountStatus, mountStatus;
        const char *result;
        size_t calls;
    } cases[] = {
        {"a smaller target", SIZE - 512, true, 0, 0, "Target restore volume is not compatible for restore.\n",
         2},
        {"a busy target", SIZE, true, 1, 0, "Failed to re mount target restore volume.\n", 1},
        {"a target not mounted", SIZE, false, 0, 0, "Failed to re mount target restore volume.\n", 0},
        {"a failed remount", SIZE - 512, true, 0, 32, "Failed to re mount target restore volume.\n", 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string target = target_file(c.size, 0x5a);
        if (!c.listed) std::ofstream(mtab) << "";
        commands = Commands();
        commands.status["/bin/umount " + MOUNT_POINT] = c.umountStatus;
        commands.status["/bin/mount " + target + " " + MOUNT_POINT] = c.mountStatus;
        streams.seen.clear();
        bbb_recover_ctx *ctx = request(2, true);
        kptest::fdcapture err(2, dir.file("stderr"));
        EXPECT_EQ(text_of(kptest::caught([&] { BBBRecoverMultiStream(ctx, "backup-server", CALLS); })),
                  c.result);
        err.finish();
        EXPECT_TRUE(streams.seen.empty());
        EXPECT_EQ(read_all(target), std::vector<uint8_t>(c.size, 0x5a));
        EXPECT_EQ(commands.calls.size(), c.calls);
        EXPECT_STREQ(ctx->alert.errorCode, "ARF0001");
        bbb_recover_ctx_free(ctx);
    }
    // A preparation that fails is returned as it is: no unmount, no remount, no alert.
    std::string target = target_file(SIZE, 0x5a);
    commands = Commands();
    streams.prepareError = errfailure::of(msg_create(1, 55000, "no session"));
    bbb_recover_ctx *ctx = request(2, true);
    kptest::fdcapture err(2, dir.file("stderr"));
    EXPECT_EQ(text_of(kptest::caught([&] { BBBRecoverMultiStream(ctx, "backup-server", CALLS); })),
              "no session");
    err.finish();
    EXPECT_TRUE(commands.calls.empty());
    EXPECT_STREQ(ctx->alert.errorCode, "");
    EXPECT_EQ(read_all(target), std::vector<uint8_t>(SIZE, 0x5a));
    bbb_recover_ctx_free(ctx);
}

TEST_F(MultiStream, AQuitEndsTheRestoreAsInterruptedNeverAsRestored)
{
    // A quit while the streams run: every stream is aborted, the half-written target is remounted,
    // and the result is the interrupt, not a success. In the first case (a cloud copy: its tasks
    // are submitted one after another) the first stream stops in its first data read, the second
    // quits once it is there, and only the abort lets the first go on.
    struct Case {
        const char *what;
        bool cloud;
        int streamCount, quitAt, heldReaders;
        std::set<int> failing;
        std::set<int> failuresKept;
    } cases[] = {{"a quit while another stream reads", true, 2, 2, 1, {}, {1}},
                 {"a quit after a stream failed", false, 4, 2, 0, {2}, {2}}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Quit = 0;
        restoreQuit = false;
        restore_failures.clear();
        std::string target = target_file(SIZE);
        commands = Commands();
        streams.seen.clear();
        streams.quitAt = c.quitAt;
        streams.failing = c.failing;
        streams.heldReaders = 0;
        streams.heldOnce.clear();
        streams.readersToHold = c.heldReaders;
        bbb_volume_restore_methods h = {file_size, record_command, procMounts.c_str(),
                                        c.heldReaders > 0 ? &HELD_STAND_IN : &STAND_IN, no_save_set};
        bbb_volume_restore_config(&h);
        uapp::cancelevent().reset();
        set_recover_attr("DFA_SI_USE_CLOUD", c.cloud ? "True" : nullptr);
        bbb_recover_ctx *ctx = request(c.streamCount, !c.cloud);
        kptest::fdcapture out(1, dir.file("stdout"));
        EXPECT_EQ(text_of(kptest::caught([&] { BBBRecoverMultiStream(ctx, "backup-server", CALLS); })),
                  "Recover was interrupted\n");
        uapp::cancelevent().reset();
        std::string said = out.finish();
        EXPECT_EQ(said.find("was successful"), std::string::npos) << said;
        if (c.heldReaders > 0) {
            // (Without a held stream the wait may have ended before any stream began: no abort then.)
            EXPECT_TRUE(restoreQuit) << "the running streams were aborted";
            EXPECT_EQ(streams.heldReaders, c.heldReaders);
        }
        EXPECT_STREQ(ctx->alert.errorCode, "ARF0001");
        EXPECT_EQ(active_restores.load(), 0);
        // After a quit the gathered failures (the aborted streams' too) are not made the result;
        // they stay.
        std::set<std::string> kept, want;
        for (const restoreException &f : restore_failures)
            kept.insert(f.what());
        for (int t : c.failuresKept)
            want.insert("Failed to restore bbb backup using multi stream for task id " + std::to_string(t) +
                        " Error: the stream's restore failed");
        if (c.heldReaders > 0)
            EXPECT_EQ(kept, want);
        else // streams still running at the quit are aborted and fail as well
            EXPECT_TRUE(std::includes(kept.begin(), kept.end(), want.begin(), want.end()));
        EXPECT_EQ(commands.calls.back(), "/bin/mount " + target + " " + MOUNT_POINT) << "mounted again";
        bbb_recover_ctx_free(ctx);
    }
    // The abort of a task stops every block restore of the process.
    restoreQuit = false;
    restoretask aborted;
    aborted.abort();
    EXPECT_TRUE(restoreQuit);
    restoreQuit = false;
    // A quit during the preparation: nothing is touched, and the result is the interrupt.
    Quit = 0;
    std::string target = target_file(SIZE, 0x5a);
    commands = Commands();
    streams.seen.clear();
    streams.quitInPrepare = true;
    bbb_recover_ctx *ctx = request(2, true);
    EXPECT_EQ(text_of(kptest::caught([&] { BBBRecoverMultiStream(ctx, "backup-server", CALLS); })),
              "Recover was interrupted\n");
    EXPECT_TRUE(commands.calls.empty());
    EXPECT_TRUE(streams.seen.empty());
    EXPECT_EQ(read_all(target), std::vector<uint8_t>(SIZE, 0x5a));
    bbb_recover_ctx_free(ctx);
}

namespace
{

// The activity object of the subscriber's next message other than "IN_PROGRESS" when skipProgress
// (the caller releases it).
json_t *next_activity(bustest::pypeer &peer, const std::string &out, bool skipProgress)
{
    for (;;) {
        std::istringstream in(peer.message_line());
        std::string n, topic;
        in >> n >> topic;
        EXPECT_EQ(topic, "Progress");
        json_t *root = json_loads(kptest::filetext(out + "/" + n).c_str(), 0, nullptr);
        if (root == nullptr) {
            ADD_FAILURE() << "no message " << n;
            return nullptr;
        }
        json_t *c = json_object_get(root, "activityMsgContainer");
        json_t *a = json_incref(json_array_get(json_object_get(c, "activityMsg"), 0));
        json_decref(root);
        const char *status = json_string_value(json_object_get(a, "status"));
        if (!skipProgress || status == nullptr || strcmp(status, "IN_PROGRESS") != 0) return a;
        json_decref(a);
    }
}

std::string member(json_t *a, const char *key)
{
    const char *v = json_string_value(json_object_get(a, key));
    return v != nullptr ? v : "<not a string>";
}

} // namespace

TEST_F(MultiStream, TheStepsAndTheProgressOfTheRestoreArePublished)
{
    std::string out = dir.file("bus");
    mkdir(out.c_str(), 0700);
    bustest::patient_publishers patience;
    bustest::pypeer peer({"bus", out});
    std::istringstream ports(peer.line());
    std::string word, write, read;
    ports >> word >> write >> read;
    ASSERT_EQ(word, "ports");
    AgentBusHandle *pub = nullptr;
    // One message a second at most, so the restore's first progress attempt publishes.
    ASSERT_NO_THROW(
        agentbus_init_write_endpoint(&pub, bustest::local_config(write, {{"msgFrequency", "60"}}).c_str()));
    bustest::await_proxy(pub, peer);
    get_bxr_t_varp()->progress = pub;
    set_recover_attr("JOB_TYPE", "BBB_RESTORE");
    set_recover_attr("RESTORE_STEP", "Preparing the target");
    set_recover_attr("JOB_ID", "job-9");
    set_recover_attr("TASK_ID", "task-9");
    set_recover_attr("SIZE_BYTE", "1234");

    struct Message {
        const char *status, *operationType, *step, *sizeBytes, *progressedBytes;
    };
    const std::string moving =
        "Moving the data of asset /data from protection storage to the file system " + MOUNT_POINT;
    const std::vector<Message> beforeData = {
        {"STEP_COMPLETED", "BBB_RESTORE", "Preparing the target", "0", "0"},
        {"STEP_STARTED", "BBB_RESTORE", moving.c_str(), "0", "0"},
        // The stream holds its restore until this one came: the wait's progress attempt.
        {"IN_PROGRESS", "RESTORE", "", "25165824", "0"},
    };
    const std::vector<Message> closing = {
        {"STEP_COMPLETED", "BBB_RESTORE", moving.c_str(), "1234", "1234"},
        {"STEP_STARTED", "BBB_RESTORE", "Unmounting the /data backup copy", "1234", "1234"},
        {"STEP_COMPLETED", "RESTORE", "Unmounting the /data backup copy", "1234", "1234"},
        {"STEP_STARTED", "BBB_RESTORE", "Performing cleanup operation", "1234", "1234"},
    };
    auto expect = [&](json_t *a, const Message &m) {
        ASSERT_NE(a, nullptr);
        SCOPED_TRACE(m.status + std::string(" ") + m.step);
        EXPECT_EQ(member(a, "status"), m.status);
        EXPECT_EQ(member(a, "operationType"), m.operationType);
        EXPECT_EQ(member(a, "step"), m.step);
        EXPECT_EQ(member(a, "sizeBytes"), m.sizeBytes);
        EXPECT_EQ(member(a, "progressedBytes"), m.progressedBytes);
        EXPECT_EQ(member(a, "assetName"), "/data");
        EXPECT_EQ(member(a, "sessionId"), "job-9");
        EXPECT_EQ(member(a, "taskId"), "task-9");
        json_decref(a);
    };
    streams.hold = [&](int) {
        for (const Message &m : beforeData)
            expect(next_activity(peer, out, false), m);
    };

    std::string target = target_file(SIZE);
    bbb_recover_ctx *ctx = request(1, true);
    // Each reading of the restore's clock is ten seconds on, so its first wait turn attempts progress.
    bbb_stream_restore_calls calls = CALLS;
    calls.clock = [] {
        static std::atomic<time64_t> at{1000};
        return at += 10;
    };
    EXPECT_EQ(text_of(kptest::caught([&] { BBBRecoverMultiStream(ctx, "backup-server", calls); })), "");
    EXPECT_EQ(cmp(target, want), 0);
    for (const Message &m : closing)
        expect(next_activity(peer, out, true), m);

    get_bxr_t_varp()->progress = nullptr;
    EXPECT_NO_THROW(agentbus_disconnect(pub));
    bbb_recover_ctx_free(ctx);
}
