// kelrecover on the agent bus, against a pyzmq peer on 127.0.0.1 that takes
// the program's messages and sends it cancel messages: the first step and the
// log details it announces, and cancel messages of its job (per task and
// whole) turned into the quit flag and cancel-pending messages, while those of
// another job change nothing.
#include "agent/recover/RecoverAgentBus.h"
#include "agent/recover/RunIdentity.h"
#include "agentbase/agentbus/progress.h"
#include "bxr/browser/recoverattrs.h"
#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/bxrdirs.h"
#include "liblocal/kp_msgprint.h"
#include "tests/agentbase/agentbus/pypeer.h"
#include "tests/support/filetext.h"
#include "tests/support/tempdir.h"

#include <fstream>
#include <gtest/gtest.h>
#include <jansson.h>
#include <sys/stat.h>

using namespace bustest;

namespace
{

// The request of a run of three assets (two named alike) on the peer's ports.
std::string request_text(const std::string &ports)
{
    std::istringstream in(ports);
    std::string word, write, read;
    in >> word >> write >> read;
    return R"({"version": "1.0", "recoveryLevel": "Flr", "assetSourcePath": "/src", "assetRecoveryPath": "/dst",
  "flrTimestamp": "1", "traceContext": "TRACE_ID:tr;",
  "container": [
    {"taskId": "t1", "naturalId": "n", "ssid": "1", "size": "1", "assetName": "a1", "clientName": "c", "fileList": []},
    {"taskId": "t2", "naturalId": "n", "ssid": "2", "size": "1", "assetName": "a2", "clientName": "c", "fileList": []},
    {"taskId": "t3", "naturalId": "n", "ssid": "3", "size": "1", "assetName": "a1", "clientName": "c", "fileList": []}
  ],
  "agentBus": {"ipAddress": "127.0.0.1", "writePort": ")" +
           write + R"(", "readPort": ")" + read + R"(", "msgFrequency": "2", "threadSafeSocket": "false"}})";
}

// A cancel message for one job, with a task list unless tasks is null.
std::string cancel(const char *job, const char *tasks)
{
    std::string m = std::string(R"({"cancelMsgContainer":{"cancelMsg":[{"sessionId":")") + job + "\"";
    if (tasks != nullptr) m += std::string(",\"taskIds\":") + tasks;
    return m + "}]}}";
}

// One message the peer took from the program: its topic and parsed body.
struct taken {
    std::string topic;
    json_t *body = nullptr;
    ~taken() { json_decref(body); }
    std::string at(const char *container, const char *msg, const char *key) const
    {
        // The container holds a list of one message.
        json_t *one = json_array_get(json_object_get(json_object_get(body, container), msg), 0);
        json_t *v = json_object_get(one, key);
        if (json_is_string(v)) return json_string_value(v);
        char *t = v != nullptr ? json_dumps(v, JSON_COMPACT | JSON_ENCODE_ANY) : nullptr;
        std::string r = t != nullptr ? t : "";
        free(t);
        return r;
    }
};

std::string attr_value(const char *name)
{
    const char *v = get_recover_attr(name);
    return v != nullptr ? v : "";
}

void take(pypeer &peer, const std::string &folder, taken &out)
{
    std::istringstream in(peer.message_line());
    std::string n;
    in >> n >> out.topic;
    out.body = json_loads(kptest::filetext(folder + "/" + n).c_str(), 0, nullptr);
    ASSERT_NE(out.body, nullptr) << n;
}

// A run prepared from the request on the peer's ports and hooked to the bus;
// the peer passes the program's messages once this returns.
struct run {
    kptest::tempdir dir;
    std::string out = dir.file("out");
    pypeer peer;
    AgentBusHandle *pub = nullptr;

    explicit run(const std::vector<std::string> &cancels) : peer(args(cancels))
    {
        setenv("BXR_DIR_PATH", dir.path().c_str(), 1);
        bxr_backup_server_type_set(6);
        mkdir(dir.file("logs").c_str(), 0700);
        std::ofstream(dir.file("req.json")) << request_text(peer.line());
        std::string req = dir.file("req.json");
        std::vector<std::string> a = {"kelrecover", "-h", "JOB_ID=job-1", "-j", req};
        std::vector<char *> argv;
        for (auto &s : a)
            argv.push_back(&s[0]);
        argv.push_back(nullptr);
        EXPECT_TRUE(prepare_run((int)a.size(), argv.data()));
        pub = connect_agent_bus();
        EXPECT_NE(pub, nullptr);
        EXPECT_NE(agent_bus_subscriber(), nullptr);
        EXPECT_EQ(get_bxr_t_varp()->progress, pub);
        await_proxy(pub, peer);
    }
    ~run()
    {
        release_run_resources();
        msg_log_close();
    }
    std::vector<std::string> args(const std::vector<std::string> &cancels)
    {
        mkdir(out.c_str(), 0700);
        std::vector<std::string> a = {"bus", out};
        a.insert(a.end(), cancels.begin(), cancels.end());
        return a;
    }
};

} // namespace

TEST(RecoverAgentBus, TheFirstStepAndTheLogFilesAreAnnounced)
{
    run r({});
    publish_input_step("STEP_STARTED", nullptr);
    send_log_details();

    taken step;
    ASSERT_NO_FATAL_FAILURE(take(r.peer, r.out, step));
    EXPECT_EQ(step.topic, "Progress");
    EXPECT_EQ(step.at("activityMsgContainer", "activityMsg", "step"), "Verifying the input parameters");
    EXPECT_EQ(step.at("activityMsgContainer", "activityMsg", "status"), "STEP_STARTED");
    EXPECT_EQ(step.at("activityMsgContainer", "activityMsg", "sessionId"), "job-1");
    EXPECT_EQ(step.at("activityMsgContainer", "activityMsg", "taskId"), "t3");
    EXPECT_EQ(step.at("activityMsgContainer", "activityMsg", "assetName"), "a1");
    EXPECT_EQ(step.at("activityMsgContainer", "activityMsg", "operationType"), "RESTORE");

    const RunIdentity &id = run_identity();
    for (const std::string &name : {id.logFileName, "bxriscsi_" + id.logIdentifier + ".log"}) {
        taken log;
        ASSERT_NO_FATAL_FAILURE(take(r.peer, r.out, log));
        EXPECT_EQ(log.topic, "Logdetails");
        EXPECT_EQ(log.at("logMsgContainer", "logMsg", "logName"), name);
        EXPECT_EQ(log.at("logMsgContainer", "logMsg", "logPath"), r.dir.file("logs"));
        // Two assets named alike carry the first task id only.
        EXPECT_EQ(log.at("logMsgContainer", "logMsg", "taskIds"), R"(["t1","t2"])");
        EXPECT_EQ(log.at("logMsgContainer", "logMsg", "sessionId"), "job-1");
    }
    EXPECT_EQ(Quit, 0);
}

namespace
{
struct cancel_case {
    const char *name;
    std::vector<std::string> messages;
    std::vector<std::string> pending; // task ids of the cancel-pending messages, in order
};

void PrintTo(const cancel_case &c, std::ostream *os)
{
    *os << c.name;
}

class RecoverCancel : public testing::TestWithParam<cancel_case>
{
};
} // namespace

TEST_P(RecoverCancel, CancelMessagesOfTheJobSetQuitAndAreAnsweredPerTask)
{
    const cancel_case &c = GetParam();
    run r(c.messages);
    for (const std::string &task : c.pending) {
        taken m;
        ASSERT_NO_FATAL_FAILURE(take(r.peer, r.out, m));
        EXPECT_EQ(m.topic, "Progress");
        EXPECT_EQ(m.at("activityMsgContainer", "activityMsg", "subStatus"), "CANCEL_PENDING");
        EXPECT_EQ(m.at("activityMsgContainer", "activityMsg", "status"), "IN_PROGRESS");
        EXPECT_EQ(m.at("activityMsgContainer", "activityMsg", "sessionId"), "job-1");
        EXPECT_EQ(m.at("activityMsgContainer", "activityMsg", "taskId"), task);
    }
    EXPECT_EQ(Quit, 1);
}

// Each case ends with a message that is answered, so the ones before it were
// handled when its answer comes.
INSTANTIATE_TEST_SUITE_P(
    Cases, RecoverCancel,
    testing::Values(cancel_case{"OneTask", {cancel("job-1", R"(["t2"])")}, {"t2"}},
                    cancel_case{"WholeJob", {cancel("job-1", nullptr)}, {"t1", "t2", "t3"}},
                    cancel_case{"OtherJobsAndUnknownTasksAreIgnored",
                                {cancel("job-2", nullptr), cancel("job-1", R"(["t9"])"),
                                 cancel("job-", nullptr), cancel("job-1", R"(["t3"])")},
                                {"t3"}}),
    [](const testing::TestParamInfo<cancel_case> &i) { return std::string(i.param.name); });

TEST(RecoverAgentBus, WithoutABusTheRunGoesOnAndSaysWhatIsLost)
{
    kptest::tempdir dir;
    setenv("BXR_DIR_PATH", dir.path().c_str(), 1);
    bxr_backup_server_type_set(6);
    mkdir(dir.file("logs").c_str(), 0700);
    // A bus configuration without its ports.
    std::string text = request_text("ports 1 1");
    text.replace(text.find("\"writePort\""), text.find("\"msgFrequency\"") - text.find("\"writePort\""), "");
    std::ofstream(dir.file("req.json")) << text;
    std::vector<std::string> a = {"kelrecover", "-h", "JOB_ID=job-1", "-j", dir.file("req.json")};
    std::vector<char *> argv;
    for (auto &s : a)
        argv.push_back(&s[0]);
    argv.push_back(nullptr);
    ASSERT_TRUE(prepare_run((int)a.size(), argv.data()));

    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(connect_agent_bus(), nullptr);
    publish_input_step("STEP_STARTED", nullptr);
    send_log_details();
    std::string said = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
    EXPECT_EQ(agent_bus_subscriber(), nullptr);
    EXPECT_EQ(get_bxr_t_varp()->progress, nullptr);
    for (const char *lost : {"Unable to connect to agent bus. Continuing the recover operation without "
                             "publishing progress information.",
                             "Unable to create the read agent bus handle, Error: ",
                             "Unable to publish initiative activity message for centralized task.",
                             "Unable to send log details to Agent Bus."})
        EXPECT_NE(said.find(lost), std::string::npos) << lost << " in " << said;
    EXPECT_EQ(attr_value("RESTORE_STEP"), "Verifying the input parameters");
    release_run_resources();
    msg_log_close();
}
