// The agent bus client against peers written with pyzmq on 127.0.0.1: an
// XSUB/XPUB proxy that receives "Progress" and "Logdetails" messages (plain
// and with CURVE keys from zmq.curve_keypair()), whose shape and key order
// jq reads; a proxy whose subscriber comes only when the test says, and
// still gets the first message; and a ROUTER that answers ACK, NACK, a
// wrong id or nothing.
#include "agentbase/agentbus/agentbus.h"
#include "agentbase/agentbus/agentbus_cancel.h"
#include "agentbase/agentbus/progress.h"
#include "liblocal/kp_base64.h"
#include "liblocal/kp_rapcrypt.h"
#include "tests/agentbase/agentbus/busfixture.h"
#include "tests/agentbase/agentbus/pypeer.h"
#include "tests/support/errcaught.h"
#include "tests/support/fdcapture.h"
#include "tests/support/tempdir.h"
#include "tests/support/textfiles.h"

#include <condition_variable>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <mutex>
#include <poll.h>
#include <signal.h>
#include <sstream>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace bustest;

namespace
{

// A Z85 key in the form the configuration carries it.
std::string stored(std::string z85)
{
    rap_crypt_keyed(&z85[0], rap_default_key());
    char *b64 = nullptr;
    EXPECT_GE(base64_enc(z85.data(), &b64, z85.size(), 0), 0);
    std::string r = b64 != nullptr ? b64 : "";
    free(b64);
    return r;
}

std::string jq(const std::string &filter, const std::string &file)
{
    return kptest::command_output("jq -r '" + filter + "' " + file);
}

const char member_order[] =
    "agentName,appServerName,partId,operationType,step,messageCreationTime,taskId,sessionId,assetName,"
    "assetNaturalId,level,duration,preCompressedBytes,postCompressedBytes,dataTransferred,startTime,"
    "endTime,status,subStatus,progressedBytes,description,sizeBytes,errorCode,errorMessage,remediation,"
    "vendorSpecificErrorMessage,alertArguments\n";

} // namespace

TEST(pyzmq_proxy, progress_and_log_details_arrive_in_their_shape_plain_and_with_curve)
{
    patient_publishers patience;
    std::vector<std::string> server = pypeer({"keys"}).words(), client = pypeer({"keys"}).words();
    ASSERT_EQ(server.size(), 2u);
    ASSERT_EQ(client.size(), 2u);
    for (bool curve : {false, true}) {
        kptest::tempdir dir;
        std::vector<std::string> args = {"proxy", dir.path(), "3"};
        if (curve) args.push_back(server[1]);
        pypeer proxy(args);
        std::vector<std::string> ports = proxy.words();
        ASSERT_EQ(ports.size(), 3u);
        std::map<std::string, std::string> extra;
        if (curve)
            extra = {{"publicKey", stored(client[0])},
                     {"privateKey", stored(client[1])},
                     {"serverKey", stored(server[0])}};
        AgentBusHandle *h;
        ASSERT_NO_THROW(agentbus_init_write_endpoint(&h, local_config(ports[1], extra).c_str()));

        ErrorAlert alert;
        strcpy(alert.errorCode, "ABF0001");
        strcpy(alert.errorMessage, "Backup of /data failed.");
        alert.count = 2;
        strcpy(alert.arguments[0].argumentName, "assetName");
        strcpy(alert.arguments[0].argumentValue, "/data");
        strcpy(alert.arguments[1].argumentName, "hostName");
        strcpy(alert.arguments[1].argumentValue, "h1");
        ProgressStats stats;
        stats.preCompressedBytes = 4096;
        stats.duration = 9;
        // Not due: published only when the interval passed, so it never arrives.
        EXPECT_FALSE(publish_progress(true, kp_time(nullptr), h, "/data", "BACKUP", "early", "s1", "t1", "p1",
                                      100, 10, "RUNNING", "", nullptr));
        ASSERT_TRUE(publish_activity_message(h, "/data", "BACKUP", "Creating the backup copy", "s1", "t1",
                                             "p1", "100", "40", "STEP_FAILED", "", &alert, "R01x", "FULL",
                                             &stats, "it stopped"));
        ASSERT_TRUE(publish_progress(false, 0, h, "/data", "BACKUP", "Moving", "s1", "t1", "p1", 100, 50,
                                     "RUNNING", "", nullptr));
        const char logs[] = "{\"logDetails\":{\"jobId\":\"j1\"}}";
        ASSERT_NO_THROW(agentbus_topic_logdetails(h, logs, strlen(logs)));

        EXPECT_EQ(proxy.line(), "0 Progress 2");
        EXPECT_EQ(proxy.line(), "1 Progress 2");
        EXPECT_EQ(proxy.line(), "2 Logdetails 2");
        std::string first = dir.path() + "/0", second = dir.path() + "/1";
        EXPECT_EQ(jq("keys_unsorted | join(\",\")", first), "activityMsgContainer\n");
        EXPECT_EQ(jq(".activityMsgContainer | keys_unsorted | join(\",\")", first),
                  "ver,activityMsgVer,activityMsg\n");
        EXPECT_EQ(jq(".activityMsgContainer | [.ver, .activityMsgVer, (.activityMsg | length)] | join(\",\")",
                     first),
                  "1.0,1.0,1\n");
        EXPECT_EQ(jq(".activityMsgContainer.activityMsg[0] | keys_unsorted | join(\",\")", first),
                  member_order);
        EXPECT_EQ(jq(".activityMsgContainer.activityMsg[0] | del(.alertArguments) | [.[] | type] | unique | "
                     "join(\",\")",
                     first),
                  "string\n");
        EXPECT_EQ(
            jq(".activityMsgContainer.activityMsg[0] | [.step, .status, .errorCode, .preCompressedBytes, "
               ".duration, .dataTransferred, .sizeBytes, .progressedBytes, .assetNaturalId] | join(\",\")",
               first),
            "Creating the backup copy,STEP_FAILED,ABF0001,4096,9,0,100,40,R01x\n");
        EXPECT_EQ(
            jq(".activityMsgContainer.activityMsg[0].alertArguments | map(keys_unsorted | join(\":\")) | "
               "join(\",\")",
               first),
            "argumentName:argumentValue,argumentName:argumentValue\n");
        EXPECT_EQ(jq("[.activityMsgContainer.activityMsg[0].alertArguments[] | .argumentName + \"=\" + "
                     ".argumentValue] | join(\",\")",
                     first),
                  "assetName=/data,hostName=h1\n");
        EXPECT_EQ(jq(".activityMsgContainer.activityMsg[0] | [.step, (.alertArguments | length), .errorCode, "
                     ".duration] | join(\",\")",
                     second),
                  "Moving,0,,0\n");
        EXPECT_EQ(kptest::command_output("cat " + dir.path() + "/2"), logs);
        EXPECT_NO_THROW(agentbus_disconnect(h));
    }
}

TEST(pyzmq_proxy, a_subscriber_that_comes_late_still_gets_the_first_message)
{
    patient_publishers patience;
    std::vector<std::string> server = pypeer({"keys"}).words(), client = pypeer({"keys"}).words();
    ASSERT_EQ(server.size(), 2u);
    ASSERT_EQ(client.size(), 2u);
    struct {
        const char *threadsafe; // "false": the socket is opened with the handle
        bool curve;
    } cases[] = {{"false", false}, {"true", true}};
    for (const auto &t : cases) {
        kptest::tempdir dir;
        std::vector<std::string> args = {"late", dir.path(), "1"};
        if (t.curve) args.push_back(server[1]);
        pypeer proxy(args);
        std::vector<std::string> ports = proxy.words();
        ASSERT_EQ(ports.size(), 3u);
        std::map<std::string, std::string> extra = {{"threadSafeSocket", t.threadsafe}};
        if (t.curve)
            extra.insert({{"publicKey", stored(client[0])},
                          {"privateKey", stored(client[1])},
                          {"serverKey", stored(server[0])}});
        AgentBusHandle *h;
        ASSERT_NO_THROW(agentbus_init_write_endpoint(&h, local_config(ports[1], extra).c_str()));
        void *s;
        ASSERT_NO_THROW(agentbus_get_socket(h, nullptr, &s));
        // The socket is connected; only now does the proxy's subscriber come.
        proxy.send("subscribe");
        ASSERT_NO_THROW(agentbus_topic_progress(h, "first", 5));
        EXPECT_EQ(proxy.line(), "0 Progress 2") << t.threadsafe;
        EXPECT_EQ(kptest::command_output("cat " + dir.path() + "/0"), "first");
        // The subscription that came was read, so none waits in the socket.
        zmq_pollitem_t item = {s, 0, ZMQ_POLLIN, 0};
        EXPECT_EQ(zmq_poll(&item, 1, 0), 0) << t.threadsafe;
        EXPECT_NO_THROW(agentbus_disconnect(h));
    }
}

TEST(pyzmq_router, acknowledged_sending_against_each_answer)
{
    struct {
        std::vector<std::string> answers;
        const char *error; // null: acknowledged
        size_t requests;
    } cases[] = {
        {{"ACK"}, nullptr, 1},
        {{"NACK", "ACK"}, nullptr, 2},
        {{"WRONGID", "NACK", "ACK"}, nullptr, 3},
        {{"NACK"}, "NACK received from peer", 5},
        {{"WRONGID"}, "Msg id mismatch seen in reply from peer", 5},
        {{"NONE"}, "No acknowledgment received from peer", 5},
    };
    for (const auto &t : cases) {
        std::vector<std::string> args = {"router"};
        args.insert(args.end(), t.answers.begin(), t.answers.end());
        pypeer router(args);
        std::vector<std::string> port = router.words();
        ASSERT_EQ(port.size(), 2u);
        AgentBusHandle *h;
        ASSERT_NO_THROW(agentbus_init_dealer_endpoint(&h, local_config(port[1]).c_str()));
        kptest::tempdir dir;
        kptest::fdcapture out(1, dir.path() + "/out");
        const char body[] = "{\"backupStatus\":\"SUCCESS\"}";
        errinfo *e = kptest::caught([&] { agentbus_topic_backup_status(h, body, strlen(body)); });
        std::string printed = out.finish();
        std::string why = text(e);
        int id = msgid(e);
        agentbus_free_error(e);
        if (t.error == nullptr) {
            EXPECT_EQ(why, "") << t.answers[0];
        } else {
            EXPECT_EQ(id, 3) << t.error;
            EXPECT_EQ(why, t.error);
            EXPECT_NE(printed.find(std::string(t.error) + ", retrying...\n"), std::string::npos) << printed;
        }
        std::set<std::string> ids;
        for (size_t n = 0; n < t.requests; n++) {
            std::vector<std::string> r = router.words();
            ASSERT_EQ(r.size(), 5u) << t.answers[0];
            EXPECT_EQ(r[0], "request");
            EXPECT_EQ(r[2], "3") << "id, topic and body";
            EXPECT_EQ(r[4], "backupStatus");
            ids.insert(r[3]);
        }
        EXPECT_EQ(ids.size(), t.requests) << "every attempt has its own message id";
        EXPECT_NO_THROW(agentbus_disconnect(h));
    }
}

// Cancel messages published by a pyzmq XPUB reach the handler per session,
// with the tasks each names, in the order they were sent.
TEST(pyzmq_publisher, cancel_messages_reach_the_handler_per_session_and_task)
{
    pypeer pub({"publisher"});
    std::vector<std::string> port = pub.words();
    ASSERT_EQ(port.size(), 2u);
    AgentBusHandle *h;
    ASSERT_NO_THROW(agentbus_init_read_endpoint(&h, local_config(port[1]).c_str()));
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> seen;
    ASSERT_NO_THROW(agentbus_connect(h, [&](const std::string &s, kp_list *t) {
        std::string tasks = "-";
        for (uint32_t i = 1; t != nullptr && i <= kp_list_size(t); i++) {
            void *v = nullptr;
            kp_list_nth(t, i, &v);
            tasks = (i == 1 ? "" : tasks + ",") + static_cast<const char *>(v);
        }
        std::lock_guard<std::mutex> l(m);
        seen.push_back(s + ":" + tasks);
        cv.notify_all();
    }));
    EXPECT_EQ(pub.line(), "subscribed Cancel");
    struct {
        const char *body;
        std::vector<std::string> calls; // what the handler hears of it
    } cases[] = {
        {R"({"cancelMsgContainer":{"cancelMsg":[{"sessionId":"J1","taskIds":["t1","t2"]}]}})", {"J1:t2,t1"}},
        {R"({"cancelMsgContainer":{"cancelMsg":[{"sessionId":"J1"}]}})", {"J1:-"}},
        {R"({"cancelMsgContainer":{"cancelMsg":[{"sessionId":"J2","taskIds":[]},{"sessionId":"J1","taskIds":["t3"]}]}})",
         {"J1:t3", "J2:-"}},
    };
    size_t expected = 0;
    for (auto &c : cases) {
        SCOPED_TRACE(c.body);
        pub.send(c.body);
        expected += c.calls.size();
        std::unique_lock<std::mutex> l(m);
        ASSERT_TRUE(
            cv.wait_for(l, std::chrono::milliseconds(GUARD_MS), [&] { return seen.size() >= expected; }));
        EXPECT_EQ(std::vector<std::string>(seen.end() - (long)c.calls.size(), seen.end()), c.calls);
    }
    // Disconnected while the publisher still runs: a subscriber whose peer has
    // gone keeps its socket's last messages for the linger time.
    EXPECT_NO_THROW(agentbus_disconnect(h));
    pub.end_input();
}
