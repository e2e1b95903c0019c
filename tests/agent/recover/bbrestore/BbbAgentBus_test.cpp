// What the block-based recovery tells the agent bus, as a pyzmq subscriber on
// 127.0.0.1 receives it: the job steps with the session's step, job, task and
// sizes, and the progress of a file copy out of a mounted image (the list's
// size sum and the bytes copied so far); and the mount parameters and device
// password the mount road takes from the stream's record and the media
// database's device.
#include "agent/recover/bbrestore/BbbFileRecover.h"
#include "agent/recover/bbrestore/BbbMount.h"
#include "agent/recover/bbrestore/BbbRecoverCtx.h"
#include "agentbase/agentbus/agentbus.h"
#include "bxr/browser/recoverattrs.h"
#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/storage/dfread.h"
#include "tests/agentbase/agentbus/busfixture.h"
#include "tests/agentbase/agentbus/pypeer.h"
#include "tests/support/fdcapture.h"
#include "tests/support/filetext.h"
#include "tests/support/freshprocess.h"
#include "tests/support/tempdir.h"
#include "tests/support/textfiles.h"

#include <gtest/gtest.h>
#include <jansson.h>
#include <memory>
#include <sstream>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

using namespace bustest;

namespace
{

// Publishes through the code under test and reads back what a subscriber in a separate peer
// process received. SetUp starts the peer, connects a publisher to the port it reports, and puts
// the handle and the job attributes into process-wide state, where the publishing functions find
// them without a bus argument. The peer leaves each message as a file in the out folder, and
// next() takes them in order of arrival, so a test has to consume what it publishes before it can
// judge a later message. The plain tests at the end need no bus: they run the mount parameter and
// device password functions over tables of cases.
class BbbAgentBus : public ::testing::Test
{
  protected:
    // The order of these members matters: out is built from dir, and since destruction runs in
    // reverse, the peer object goes before the folder its messages are written to.
    kptest::tempdir dir;
    std::string out = dir.file("out");
    patient_publishers patience;
    std::unique_ptr<pypeer> peer;
    AgentBusHandle *pub = nullptr;

    void SetUp() override
    {
        mkdir(out.c_str(), 0700);
        // The peer's first line has the form "ports <write> <read>"; the publisher connects to the
        // write port only.
        peer.reset(new pypeer({"bus", out}));
        std::istringstream ports(peer->line());
        std::string word, write, read;
        ports >> word >> write >> read;
        ASSERT_EQ(word, "ports");
        ASSERT_NO_THROW(agentbus_init_write_endpoint(&pub, local_config(write).c_str()));
        // A ZeroMQ publisher drops what it sends while no subscription has reached it, so no test
        // may publish before this wait is over.
        await_proxy(pub, *peer);
        get_bxr_t_varp()->progress = pub;
        // The attributes outlive a single test, so the list is emptied before the job's identity
        // is set; a restore step or size left from an earlier test would otherwise show up in the
        // messages.
        set_recover_attrs(nullptr);
        set_recover_attr("JOB_ID", "job-9");
        set_recover_attr("TASK_ID", "task-9");
        set_recover_attr("JOB_TYPE", "RESTORE");
    }
    void TearDown() override
    {
        // The shared pointer is cleared before the handle is disconnected, so nothing can publish
        // through a handle that is gone.
        get_bxr_t_varp()->progress = nullptr;
        set_recover_attrs(nullptr);
        // GoogleTest runs TearDown even after a fatal failure in SetUp, so the handle may still be
        // null here.
        if (pub != nullptr) {
            EXPECT_NO_THROW(agentbus_disconnect(pub));
        }
    }
    // The activity object of the next message the subscriber took (the caller releases it).
    json_t *next()
    {
        // The peer's line names the file that holds the message, then its topic.
        std::istringstream in(peer->message_line());
        std::string n, topic;
        in >> n >> topic;
        EXPECT_EQ(topic, "Progress");
        json_t *root = json_loads(kptest::filetext(out + "/" + n).c_str(), 0, nullptr);
        EXPECT_NE(root, nullptr) << n;
        json_t *c = json_object_get(root, "activityMsgContainer");
        // json_array_get lends its reference, so the activity takes one of its own before the root
        // is released. Jansson passes null through these calls, so a malformed message comes back
        // as null, which the callers assert against.
        json_t *a = json_incref(json_array_get(json_object_get(c, "activityMsg"), 0));
        json_decref(root);
        return a;
    }
    static std::string member(json_t *a, const char *key)
    {
        // A missing member or a JSON number gives the marker text and not an empty string, so a
        // test that expects "" or "4096" also proves that the member is there as a string.
        const char *v = json_string_value(json_object_get(a, key));
        return v != nullptr ? v : "<not a string>";
    }
};

} // namespace

TEST_F(BbbAgentBus, AJobStepCarriesTheSessionsStepJobTaskAndSizes)
{
    bbb_recover_ctx *ctx = bbb_recover_ctx_new();
    ctx->ssName = strdup("/data");
    ctx->backupId = strdup("7");
    // The size needs both the caller's request and the attribute: with SIZE_BYTE 4096 but no
    // request, "0" is published, and so it is with a request but no attribute.
    // 18446744073709551615 is the largest unsigned 64-bit value, which a signed or floating-point
    // conversion on the way would change.
    struct {
        const char *step;    // the restore step set before, null: none
        const char *size;    // SIZE_BYTE, null: none
        bool withSizes;      // the caller asks for the sizes
        const char *jobType; // given by the caller, null: JOB_TYPE
        bool withCtx;        // the context names the save set
        const char *status;  // published
        const char *asset;   // expected members
        const char *type;
        const char *bytes;
    } cases[] = {
        {"Mounting the backup", "4096", true, nullptr, true, "STEP_STARTED", "/data", "RESTORE", "4096"},
        {"Mounting the backup", "4096", false, nullptr, true, "STEP_COMPLETED", "/data", "RESTORE", "0"},
        {"Copying the files", nullptr, true, nullptr, true, "STEP_STARTED", "/data", "RESTORE", "0"},
        {"Copying the files", "18446744073709551615", true, "DISASTER_RECOVERY", true, "STEP_FAILED", "/data",
         "DISASTER_RECOVERY", "18446744073709551615"},
        {nullptr, "1", true, nullptr, false, "STEP_CANCELED", "", "RESTORE", "1"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.status) + " " + (c.step ? c.step : "no step"));
        bbb_set_restore_step(c.step);
        set_recover_attr("SIZE_BYTE", c.size);
        // A null step removes the attribute instead of storing an empty text; the message then
        // carries "" as its step.
        EXPECT_EQ(get_recover_attr("RESTORE_STEP") != nullptr, c.step != nullptr);
        ASSERT_TRUE(bbb_publish_job_step(c.withCtx ? ctx : nullptr, c.status, c.withSizes, c.jobType));
        json_t *a = next();
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(member(a, "assetName"), c.asset);
        EXPECT_EQ(member(a, "operationType"), c.type);
        EXPECT_EQ(member(a, "step"), c.step ? c.step : "");
        EXPECT_EQ(member(a, "sessionId"), "job-9");
        EXPECT_EQ(member(a, "taskId"), "task-9");
        EXPECT_EQ(member(a, "status"), c.status);
        EXPECT_EQ(member(a, "subStatus"), "");
        EXPECT_EQ(member(a, "sizeBytes"), c.bytes);
        EXPECT_EQ(member(a, "progressedBytes"), c.bytes);
        EXPECT_EQ(member(a, "errorCode"), "");
        json_decref(a);
    }

    // Without a bus nothing is published: the next message the subscriber
    // takes is the one after.
    get_bxr_t_varp()->progress = nullptr;
    // The false result tells the caller that nothing was sent.
    EXPECT_FALSE(bbb_publish_job_step(ctx, "STEP_STARTED", true, nullptr));
    get_bxr_t_varp()->progress = pub;
    bbb_set_restore_step("After");
    ASSERT_TRUE(bbb_publish_job_step(ctx, "STEP_COMPLETED", false, nullptr));
    json_t *a = next();
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(member(a, "step"), "After");
    EXPECT_EQ(member(a, "status"), "STEP_COMPLETED");
    json_decref(a);
    bbb_recover_ctx_free(ctx);
}

TEST_F(BbbAgentBus, TheFileCopyPublishesTheListsSizeAndTheBytesCopiedSoFar)
{
    // The copied total and the time of the last publication are the process's.
    if (!kptest::in_fresh_process()) return;
    std::string m = dir.file("mnt"), dest = dir.file("dest");
    // The three files hold 1000, 3000 and 5 bytes, which gives the total of 4005 passed to the
    // copy below.
    ASSERT_EQ(kptest::command_result("mkdir -p '" + m + "/sub' && head -c 1000 /dev/urandom > '" + m +
                                     "/a.bin' && head -c 3000 /dev/urandom > '" + m +
                                     "/sub/b.bin' && printf 12345 > '" + m + "/sub/c.txt'")
                  .first,
              0);
    bbb_file_recover_opts opts;
    opts.backupId = "7";
    opts.mountPath = m;
    opts.ssName = "/data";
    opts.relocation = dest;
    opts.timeText = "Jan01000000";
    opts.overwrite = BBB_OVERWRITE_RENAME;
    opts.fullPath = 0;
    // Two lines name three files: the folder counts as one node, and its files are found only when
    // it is copied.
    std::string list = "/data/a.bin\n/data/sub\n";
    // The stream reads straight from the string's buffer, so list must stay unchanged until
    // fclose.
    FILE *in = fmemopen(list.data(), list.size(), "r");
    ASSERT_NE(in, nullptr);
    std::vector<bbb_recover_node> nodes = bbb_read_recover_list(in, opts);
    fclose(in);
    ASSERT_EQ(nodes.size(), 2u);
    const uint64_t total = 4005;
    ASSERT_EQ(bbb_recover_nodes(opts, nodes, total), 1);
    auto [code, tree] = kptest::command_result("cd '" + dest + "' && find . | sort");
    EXPECT_EQ(kptest::command_result("cmp '" + m + "/a.bin' '" + dest + "/a.bin'").first, 0) << tree;
    EXPECT_EQ(kptest::command_result("diff -r '" + m + "/sub' '" + dest + "/sub'").first, 0) << tree;

    // A step closes the run, so every progress message before it has come.
    bbb_set_restore_step("End");
    ASSERT_TRUE(bbb_publish_job_step(nullptr, "STEP_COMPLETED", false, nullptr));
    std::vector<std::string> progressed;
    for (;;) {
        json_t *a = next();
        ASSERT_NE(a, nullptr);
        std::string status = member(a, "status");
        if (status == "STEP_COMPLETED") {
            json_decref(a);
            break;
        }
        EXPECT_EQ(status, "IN_PROGRESS");
        EXPECT_EQ(member(a, "assetName"), "/data");
        EXPECT_EQ(member(a, "operationType"), "RESTORE");
        // No restore step was set while the files were copied; "End" came only afterwards.
        EXPECT_EQ(member(a, "step"), "");
        EXPECT_EQ(member(a, "sessionId"), "job-9");
        EXPECT_EQ(member(a, "taskId"), "task-9");
        EXPECT_EQ(member(a, "sizeBytes"), std::to_string(total));
        progressed.push_back(member(a, "progressedBytes"));
        json_decref(a);
    }
    // The first copy is published at once; later ones only when the interval
    // has passed, each with the bytes copied up to that file.
    ASSERT_FALSE(progressed.empty());
    EXPECT_EQ(progressed[0], "1000");
    // a.bin is listed first, so its 1000 bytes are in every later value. The order inside sub is
    // left open: b.bin next gives 4000, c.txt next gives 1005, and both give 4005.
    for (size_t i = 1; i < progressed.size(); i++)
        EXPECT_TRUE(progressed[i] == "4000" || progressed[i] == "4005" || progressed[i] == "1005")
            << progressed[i];
}

TEST(BbbMountParams, AreTakenFromTheStreamsRecord)
{
    // Access mode 1 stands for a local file device and 2 for one over NFS, where the NFS
    // credential, if present, is preferred to the device's user. The kinds are not exclusive: with
    // a file device and an appliance both flags are set, but host and user come from the
    // appliance, which also goes before the cloud gateway.
    struct {
        const char *name;
        int aftdMode; // 0: no file-device part
        const char *aftdUser, *nfsCred;
        bool zq, nm; // the appliance or cloud flag, with its part
        int local, nfs, appliance, cloud;
        const char *host, *user; // null: none
    } cases[] = {
        {"LocalFileDevice", 1, "fu", "nc", false, false, 1, 0, 0, 0, nullptr, "fu"},
        {"NfsFileDeviceWithItsCredential", 2, "fu", "nc", false, false, 0, 1, 0, 0, nullptr, "nc"},
        {"NfsFileDeviceWithoutCredential", 2, "fu", nullptr, false, false, 0, 1, 0, 0, nullptr, "fu"},
        {"Appliance", 0, nullptr, nullptr, true, false, 0, 0, 1, 0, "zq.example", "zu"},
        {"ApplianceBeforeTheFileDevice", 1, "fu", nullptr, true, false, 1, 0, 1, 0, "zq.example", "zu"},
        {"CloudGateway", 0, nullptr, nullptr, false, true, 0, 0, 0, 1, "nm.example", "nu"},
        {"ApplianceBeforeTheCloud", 0, nullptr, nullptr, true, true, 0, 0, 1, 1, "zq.example", "zu"},
        {"NothingKnown", 0, nullptr, nullptr, false, false, 0, 0, 0, 0, nullptr, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The record is large: it holds its read-ahead buffer.
        std::unique_ptr<drfile_info_t, void (*)(void *)> record(
            (drfile_info_t *)calloc(1, sizeof(drfile_info_t)), free);
        aftdinfo fd = {};
        zqinfo zq = {};
        nminfo nm = {};
        fd.access_mode = c.aftdMode;
        fd.user = (char *)c.aftdUser;
        fd.nfs_cred = (char *)c.nfsCred;
        zq.host = (char *)"zq.example";
        zq.user = (char *)"zu";
        nm.host = (char *)"nm.example";
        nm.user = (char *)"nu";
        // The record only borrows these stack objects; its deleter frees the record alone.
        if (c.aftdMode != 0) record->aftd = &fd;
        record->use_zq = c.zq;
        if (c.zq) record->zq = &zq;
        record->use_nm = c.nm;
        if (c.nm) record->nm = &nm;
        bbb_mount_params p;
        memset(&p, 0x5a, sizeof p); // filled whole, whatever it held
        set_bbb_mount_params(&p, record.get());
        EXPECT_EQ(p.localFile, c.local);
        EXPECT_EQ(p.nfsFile, c.nfs);
        EXPECT_EQ(p.appliance, c.appliance);
        EXPECT_EQ(p.cloud, c.cloud);
        EXPECT_STREQ(p.host, c.host);
        EXPECT_STREQ(p.user, c.user);
        if (c.user != nullptr) {
            EXPECT_NE(p.user, c.user) << "a copy of its own";
        }
        // The user is a copy held by the parameters, so they are cleared in each case before p
        // goes out of scope.
        bbb_mount_params_clear(&p);
    }
    bbb_mount_params none;
    memset(&none, 0x5a, sizeof none);
    // A null record is accepted and gives the same result as a record without any device part.
    set_bbb_mount_params(&none, nullptr);
    EXPECT_EQ(none.localFile + none.nfsFile + none.appliance + none.cloud, 0);
    EXPECT_EQ(none.host, nullptr);
    EXPECT_EQ(none.user, nullptr);
}

TEST(BbbDevicePassword, IsTheDevicesStoredPasswordOrNone)
{
    kptest::tempdir dir;
    const std::string device = dir.path();
    bxr_t *t = get_bxr_t_varp();
    mm_handle handle = {};
    ssid_t ssid;
    memset(&ssid, 0x17, sizeof ssid);
    // In server-independent mode the recover attributes describe the device. A file device without
    // a password is a normal result and prints nothing, while an appliance with incomplete
    // attributes gives null and a message. The last case shows that a password attribute alone is
    // not used outside that mode.
    struct {
        const char *name;
        int siMode;
        std::vector<std::pair<const char *, const char *>> attrs;
        const char *password; // null: none
        const char *message;  // on standard error, null: none
    } cases[] = {
        {"TheAppliancesPasswordAsStored",
         1,
         {{"Disable DFA-ZQ", "False"},
          {"Server independent device path", "/dd"},
          {"hosts", "dd.example"},
          {"username", "u"},
          {"password", "pw-enc"},
          {"auth index", "alpha"},
          {"Server independent savetime", "1700000000"}},
         "pw-enc",
         nullptr},
        {"AFileDeviceHasNone",
         1,
         {{"Disable DFA-ZQ", "True"}, {"Server independent device path", device.c_str()}},
         nullptr,
         nullptr},
        {"TheDeviceQueryFails",
         1,
         {{"Disable DFA-ZQ", "False"},
          {"Server independent device path", "/dd"},
          {"hosts", "dd.example"},
          {"username", "u"}},
         nullptr,
         "mm_get_device_info failed"},
        {"NoMediaDaemon", 0, {{"password", "pw-enc"}}, nullptr, "mm_get_device_info failed"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        t->si_mode = c.siMode;
        // Without this, a password set by the first case would still be there for the cases that
        // expect none.
        set_recover_attrs(nullptr);
        for (const auto &a : c.attrs)
            set_recover_attr(a.first, a.second);
        kptest::fdcapture err(2, dir.file("stderr"));
        // The null handle stands for the missing media daemon; the returned text belongs to the
        // caller, and free accepts the null of the other cases.
        char *password = bbb_get_device_password(c.siMode ? &handle : nullptr, &ssid);
        std::string messages = err.finish();
        EXPECT_STREQ(password, c.password);
        if (c.message != nullptr)
            EXPECT_NE(messages.find(c.message), std::string::npos) << messages;
        else
            EXPECT_EQ(messages.find("mm_get_device_info"), std::string::npos) << messages;
        free(password);
    }
    // The mode and the attributes are shared by the whole process, so they are put back for the
    // tests that follow.
    t->si_mode = 0;
    set_recover_attrs(nullptr);
}
