// The progress messages of a file-based recovery as a pyzmq subscriber on
// 127.0.0.1 receives them: every member in order, the size kept ahead of
// the progress, "IN_PROGRESS" held back within the interval while a final
// status goes at once, and the alert's arguments.
#include "agent/recover/FbbRecoveryTask.h"
#include "agentbase/agentbus/agentbus.h"
#include "tests/agentbase/agentbus/busfixture.h"
#include "tests/agentbase/agentbus/pypeer.h"
#include "tests/support/filetext.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>
#include <jansson.h>
#include <sstream>
#include <sys/stat.h>

using namespace bustest;

namespace
{

// Stands a real subscriber process behind the publisher, so the tests check what arrives on the
// bus, not what the task meant to send. SetUp starts the peer and connects, a test publishes
// through a task from task(), and next() fetches the messages one by one in the order they
// arrived.
class FbbRecoveryProgress : public ::testing::Test
{
  protected:
    kptest::tempdir dir;
    // Built from dir, so dir has to be declared first. The peer comes after both and is destroyed
    // before them.
    std::string out = dir.file("out");
    patient_publishers patience;
    std::unique_ptr<pypeer> peer;
    // Stays null until the endpoint is up, which lets TearDown run after a SetUp that stopped at
    // an assertion.
    AgentBusHandle *pub = nullptr;

    void SetUp() override
    {
        // The peer gets this folder as an argument and next() reads the messages from files in it,
        // so it is made before the peer starts.
        mkdir(out.c_str(), 0700);
        peer.reset(new pypeer({"bus", out}));
        // The peer's first line has the form "ports <write> <read>"; the publisher connects to the
        // first of the two.
        std::istringstream ports(peer->line());
        std::string word, write, read;
        ports >> word >> write >> read;
        ASSERT_EQ(word, "ports");
        ASSERT_NO_THROW(agentbus_init_write_endpoint(&pub, local_config(write).c_str()));
        // A ZeroMQ publisher drops what it sends before a subscription has reached it, so nothing
        // may be published ahead of this wait.
        await_proxy(pub, *peer);
    }
    void TearDown() override
    {
        if (pub != nullptr) {
            EXPECT_NO_THROW(agentbus_disconnect(pub));
        }
    }
    FbbRecoveryTask task()
    {
        BackupParams b;
        b.taskId = "task-7";
        b.naturalId = "nat-7";
        RecoverOptions o;
        o.jobId = "job-7";
        // The handle stays the fixture's: a task is local to the test body and is gone before
        // TearDown disconnects.
        o.agentBus = pub;
        // An interval no test run reaches: only the first "IN_PROGRESS" goes.
        o.progressInterval = 1000000000;
        return FbbRecoveryTask(DataTargetParams(), b, o);
    }
    // The activity object of the next message the subscriber took (the caller releases it).
    json_t *next()
    {
        // The line holds a message number and its topic: "3 Progress" leads to the file out/3 with
        // the JSON text.
        std::istringstream in(peer->message_line());
        std::string n, topic;
        in >> n >> topic;
        EXPECT_EQ(topic, "Progress");
        json_t *root = json_loads(kptest::filetext(out + "/" + n).c_str(), 0, nullptr);
        EXPECT_NE(root, nullptr);
        json_t *c = json_object_get(root, "activityMsgContainer");
        EXPECT_STREQ(json_string_value(json_object_get(c, "ver")), "1.0");
        EXPECT_STREQ(json_string_value(json_object_get(c, "activityMsgVer")), "1.0");
        // json_array_get lends its reference, so the count is raised before root is released. If a
        // level is missing, the jansson calls pass null along and the caller's ASSERT_NE stops the
        // test.
        json_t *a = json_incref(json_array_get(json_object_get(c, "activityMsg"), 0));
        json_decref(root);
        return a;
    }
    static std::string member(json_t *a, const char *key)
    {
        // Numbers travel as JSON strings in these messages. A missing member or a real JSON number
        // gives null here, and the marker makes the comparison fail instead of building a string
        // from null.
        const char *v = json_string_value(json_object_get(a, key));
        return v != nullptr ? v : "<not a string>";
    }
};

} // namespace

TEST_F(FbbRecoveryProgress, TheSizeStaysAheadAndAFinalStatusGoesAtOnce)
{
    FbbRecoveryTask t = task();
    t.rootPath = "/home";
    t.result.sizeEstimate = 100;
    // The progress of 150 has overtaken the estimate of 100, so the call raises the caller's size
    // to 200, and that is the sizeBytes sent.
    t.publishProgress(t.result.sizeEstimate, 150, "IN_PROGRESS", "");
    EXPECT_EQ(t.result.sizeEstimate, 200u);
    // Held back: within the interval.
    t.publishProgress(t.result.sizeEstimate, 160, "IN_PROGRESS", "");
    // The three calls report 150, 160 and 170 bytes, so the byte count of a received message tells
    // which call sent it. Both later values are below 200 and leave the size alone.
    t.publishProgress(t.result.sizeEstimate, 170, "SUCCESS", "CANCEL_DENIED");

    json_t *a = next();
    ASSERT_NE(a, nullptr);
    const char *order[] = {"agentName",
                           "appServerName",
                           "partId",
                           "operationType",
                           "messageCreationTime",
                           "taskId",
                           "sessionId",
                           "assetName",
                           "assetNaturalId",
                           "level",
                           "duration",
                           "preCompressedBytes",
                           "postCompressedBytes",
                           "dataTransferred",
                           "startTime",
                           "endTime",
                           "status",
                           "subStatus",
                           "progressedBytes",
                           "sizeBytes",
                           "errorCode",
                           "errorMessage",
                           "remediation",
                           "vendorSpecificErrorMessage",
                           "alertArguments"};
    size_t i = 0;
    for (void *it = json_object_iter(a); it != nullptr; it = json_object_iter_next(a, it), i++) {
        // Stops before order is read past its end if the message has an extra member; the count
        // after the loop catches one that is missing.
        ASSERT_LT(i, sizeof order / sizeof *order);
        EXPECT_STREQ(json_object_iter_key(it), order[i]);
    }
    EXPECT_EQ(i, sizeof order / sizeof *order);
    EXPECT_EQ(member(a, "agentName"), "FILE_SYSTEM");
    EXPECT_EQ(member(a, "operationType"), "RESTORE");
    EXPECT_EQ(member(a, "taskId"), "task-7");
    EXPECT_EQ(member(a, "sessionId"), "job-7");
    EXPECT_EQ(member(a, "assetName"), "/home");
    EXPECT_EQ(member(a, "assetNaturalId"), "nat-7");
    EXPECT_EQ(member(a, "status"), "IN_PROGRESS");
    EXPECT_EQ(member(a, "progressedBytes"), "150");
    EXPECT_EQ(member(a, "sizeBytes"), "200");
    EXPECT_EQ(json_array_size(json_object_get(a, "alertArguments")), 0u);
    json_decref(a);

    // The next message is the final one: the held-back one never went.
    a = next();
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(member(a, "status"), "SUCCESS");
    EXPECT_EQ(member(a, "subStatus"), "CANCEL_DENIED");
    EXPECT_EQ(member(a, "progressedBytes"), "170");
    EXPECT_EQ(member(a, "sizeBytes"), "200");
    json_decref(a);
}

TEST_F(FbbRecoveryProgress, TheAlertTravelsWithItsArguments)
{
    FbbRecoveryTask t = task();
    set_error_alert_code("ARF0035", &t.result.alert);
    set_error_alert_argument("fileOrDirName", "/r/a", &t.result.alert);
    // Here the progress of 5 is behind the size of 10, so the size must come back unchanged.
    uint64_t size = 10;
    t.publishProgress(size, 5, "FAILURE", "");
    json_t *a = next();
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(member(a, "errorCode"), "ARF0035");
    json_t *args = json_object_get(a, "alertArguments");
    // One argument was set, yet three travel: an argument without a value keeps its name and is
    // sent as an empty string, as targetPath shows.
    ASSERT_EQ(json_array_size(args), 3u);
    EXPECT_EQ(member(json_array_get(args, 0), "argumentName"), "fileOrDirName");
    EXPECT_EQ(member(json_array_get(args, 0), "argumentValue"), "/r/a");
    EXPECT_EQ(member(json_array_get(args, 1), "argumentName"), "targetPath");
    EXPECT_EQ(member(json_array_get(args, 1), "argumentValue"), "");
    EXPECT_EQ(size, 10u);
    json_decref(a);
}

TEST(FbbRecoveryProgressWithoutBus, NothingIsBuiltAndTheSizeKept)
{
    RecoverOptions o;
    FbbRecoveryTask t(DataTargetParams(), BackupParams(), o);
    uint64_t size = 100;
    // With a bus, 150 against 100 would raise the size, and a final status would go at once. Here
    // the size stays 100 and lastPublish 0, which shows that the call leaves before either step.
    t.publishProgress(size, 150, "SUCCESS", "");
    EXPECT_EQ(size, 100u);
    EXPECT_EQ(t.lastPublish, 0);
}
