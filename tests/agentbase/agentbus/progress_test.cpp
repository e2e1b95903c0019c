// Activity messages as a subscriber receives them, the publishing rate, the
// cancel test, and the progress publication of a job record.
#include "agentbase/agentbus/progress.h"
#include "tests/agentbase/agentbus/busfixture.h"

#include <gtest/gtest.h>
#include <string.h>

using namespace bustest;

namespace
{

class progress : public ::testing::Test
{
  protected:
    patient_publishers patience;
    peer sub{ZMQ_SUB};
    AgentBusHandle *h = nullptr;

    void SetUp() override
    {
        ASSERT_NO_THROW(agentbus_init_write_endpoint(&h, local_config(sub.port).c_str()));
    }
    void TearDown() override { EXPECT_NO_THROW(agentbus_disconnect(h)); }

    // The next message's activity object, parsed (the caller releases it).
    json_t *next_activity()
    {
        std::vector<std::string> got = sub.receive();
        EXPECT_EQ(got.size(), 2u);
        if (got.size() != 2) return nullptr;
        EXPECT_EQ(got[0], "Progress");
        json_error_t err;
        json_t *root = json_loads(got[1].c_str(), 0, &err);
        EXPECT_NE(root, nullptr) << got[1];
        json_t *c = json_object_get(root, "activityMsgContainer");
        EXPECT_EQ(json_object_size(root), 1u);
        EXPECT_STREQ(json_string_value(json_object_get(c, "ver")), "1.0");
        EXPECT_STREQ(json_string_value(json_object_get(c, "activityMsgVer")), "1.0");
        json_t *list = json_object_get(c, "activityMsg");
        EXPECT_EQ(json_array_size(list), 1u);
        json_t *a = json_incref(json_array_get(list, 0));
        json_decref(root);
        return a;
    }
};

std::string member(json_t *a, const char *key)
{
    const char *v = json_string_value(json_object_get(a, key));
    return v != nullptr ? v : "<not a string>";
}

std::string args_of(json_t *a)
{
    char *t = json_dumps(json_object_get(a, "alertArguments"), JSON_COMPACT);
    std::string r = t != nullptr ? t : "";
    free(t);
    return r;
}

} // namespace

TEST_F(progress, an_activity_message_carries_every_member_in_order)
{
    ErrorAlert alert;
    strcpy(alert.errorCode, "ABF0004");
    strcpy(alert.errorMessage, "it broke");
    strcpy(alert.remediation, "mend it");
    strcpy(alert.vendorSpecificErrorMessage, "vendor says");
    alert.count = 3;
    const char *names[] = {"assetName", "hostName", "errString"};
    for (int i = 0; i < 3; i++) {
        strcpy(alert.arguments[i].argumentName, names[i]);
        snprintf(alert.arguments[i].argumentValue, sizeof alert.arguments[i].argumentValue, "v%d", i);
    }
    ProgressStats stats;
    stats.preCompressedBytes = 18446744073709551615ull;
    stats.postCompressedBytes = 2;
    stats.dataTransferred = 3;
    stats.duration = 4;
    strcpy(stats.startTime, "1700000000");
    strcpy(stats.endTime, "1700000099");
    time64_t before = kp_time(nullptr);
    ASSERT_TRUE(publish_activity_message(h, "/data", "BACKUP", "Verifying the input parameters", "sess",
                                         "task", "part", "100", "50", "STEP_COMPLETED", "", &alert, "nid",
                                         "FULL", &stats, "described"));
    json_t *a = next_activity();
    ASSERT_NE(a, nullptr);
    const char *order[] = {"agentName",
                           "appServerName",
                           "partId",
                           "operationType",
                           "step",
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
                           "description",
                           "sizeBytes",
                           "errorCode",
                           "errorMessage",
                           "remediation",
                           "vendorSpecificErrorMessage",
                           "alertArguments"};
    size_t i = 0;
    const char *key;
    json_t *v;
    json_object_foreach(a, key, v)
    {
        ASSERT_LT(i, sizeof order / sizeof *order);
        EXPECT_STREQ(key, order[i++]);
    }
    EXPECT_EQ(i, sizeof order / sizeof *order);
    std::map<std::string, std::string> want = {{"agentName", "FILE_SYSTEM"},
                                               {"appServerName", ""},
                                               {"partId", "part"},
                                               {"operationType", "BACKUP"},
                                               {"step", "Verifying the input parameters"},
                                               {"taskId", "task"},
                                               {"sessionId", "sess"},
                                               {"assetName", "/data"},
                                               {"assetNaturalId", "nid"},
                                               {"level", "FULL"},
                                               {"duration", "4"},
                                               {"preCompressedBytes", "18446744073709551615"},
                                               {"postCompressedBytes", "2"},
                                               {"dataTransferred", "3"},
                                               {"startTime", "1700000000"},
                                               {"endTime", "1700000099"},
                                               {"status", "STEP_COMPLETED"},
                                               {"subStatus", ""},
                                               {"progressedBytes", "50"},
                                               {"description", "described"},
                                               {"sizeBytes", "100"},
                                               {"errorCode", "ABF0004"},
                                               {"errorMessage", "it broke"},
                                               {"remediation", "mend it"},
                                               {"vendorSpecificErrorMessage", "vendor says"}};
    for (const auto &w : want)
        EXPECT_EQ(member(a, w.first.c_str()), w.second) << w.first;
    long long created = std::stoll(member(a, "messageCreationTime"));
    EXPECT_GE(created, before);
    EXPECT_LE(created, kp_time(nullptr));
    EXPECT_EQ(args_of(a), R"([{"argumentName":"assetName","argumentValue":"v0"},)"
                          R"({"argumentName":"hostName","argumentValue":"v1"},)"
                          R"({"argumentName":"errString","argumentValue":"v2"}])");
    json_decref(a);
}

TEST_F(progress, without_alert_or_statistics_the_members_are_empty_or_zero)
{
    ASSERT_TRUE(publish_progress(false, 0, h, "/a", "RESTORE", "Moving", "s", "t", "p", 7, 3, "STEP_RUNNING",
                                 "x", nullptr));
    ErrorAlert many;
    many.count = 40; // never more than the record holds
    for (size_t i = 0; i < ERROR_ALERT_MAX_ARGS; i++)
        snprintf(many.arguments[i].argumentName, sizeof many.arguments[i].argumentName, "n%zu", i);
    ASSERT_TRUE(publish_progress_strings(false, 0, h, "/a", "BACKUP", "", "s", "t", "p", "11", "12",
                                         "STEP_FAILED", "", &many));
    json_t *a = next_activity();
    ASSERT_NE(a, nullptr);
    for (const char *zero : {"duration", "preCompressedBytes", "postCompressedBytes", "dataTransferred"})
        EXPECT_EQ(member(a, zero), "0") << zero;
    for (const char *empty : {"startTime", "endTime", "errorCode", "errorMessage", "remediation",
                              "vendorSpecificErrorMessage", "assetNaturalId", "level", "description"})
        EXPECT_EQ(member(a, empty), "") << empty;
    EXPECT_EQ(args_of(a), "[]");
    EXPECT_EQ(member(a, "sizeBytes"), "7");
    EXPECT_EQ(member(a, "progressedBytes"), "3");
    EXPECT_EQ(member(a, "operationType"), "RESTORE");
    json_decref(a);
    a = next_activity();
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(json_array_size(json_object_get(a, "alertArguments")), ERROR_ALERT_MAX_ARGS);
    EXPECT_EQ(member(a, "sizeBytes"), "11");
    EXPECT_EQ(member(a, "progressedBytes"), "12");
    json_decref(a);
}

TEST_F(progress, missing_texts_or_handle_publish_nothing)
{
    EXPECT_FALSE(publish_activity_message(h, "/a", "BACKUP", "", "s", "t", nullptr, "1", "2", "S", "",
                                          nullptr, "", "", nullptr, ""));
    EXPECT_FALSE(publish_activity_message(nullptr, "/a", "BACKUP", "", "s", "t", "p", "1", "2", "S", "",
                                          nullptr, "", "", nullptr, ""));
    EXPECT_FALSE(
        publish_progress(false, 0, nullptr, "/a", "BACKUP", "", "s", "t", "p", 1, 2, "S", "", nullptr));
    // The next thing the subscriber sees is the step published after them.
    ASSERT_TRUE(publish_progress_with_stats(false, 0, h, "/a", "BACKUP", "after", "s", "t", "p", 1, 2, "S",
                                            "", nullptr, nullptr));
    json_t *a = next_activity();
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(member(a, "step"), "after");
    json_decref(a);
}

TEST_F(progress, a_rate_limited_message_waits_for_its_interval)
{
    time64_t now = kp_time(nullptr);
    // Frequency 2: one message per 30 seconds.
    EXPECT_FALSE(
        publish_progress(true, now - 10, h, "/a", "BACKUP", "early", "s", "t", "p", 1, 2, "S", "", nullptr));
    EXPECT_TRUE(
        publish_progress(true, now - 31, h, "/a", "BACKUP", "due", "s", "t", "p", 1, 2, "S", "", nullptr));
    EXPECT_TRUE(
        publish_progress(false, now, h, "/a", "BACKUP", "step", "s", "t", "p", 1, 2, "S", "", nullptr));
    json_t *a = next_activity();
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(member(a, "step"), "due");
    json_decref(a);
    a = next_activity();
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(member(a, "step"), "step");
    json_decref(a);
}

TEST(progress_rate, the_interval_follows_the_frequency)
{
    EXPECT_EQ(agentbus_msg_frequency(nullptr), 0);
    AgentBusConfig c;
    struct {
        const char *frequency;
        long seconds; // the interval; 0: always due
    } cases[] = {{"", 30}, {"0", 30}, {"2", 30}, {"4", 15}, {"7", 8}, {"60", 1}, {"120", 0}, {"-5", 0}};
    for (const auto &t : cases) {
        ASSERT_NO_THROW(agentbus_parse_config(config({{"msgFrequency", t.frequency}}).c_str(), &c));
        AgentBusHandle *h;
        ASSERT_NO_THROW(agentbus_handle_init(AGENTBUS_PUBLISHER, &h, c));
        EXPECT_TRUE(progress_publish_due(h, kp_time(nullptr) - t.seconds)) << t.frequency;
        EXPECT_TRUE(progress_publish_due(h, 0)) << t.frequency;
        if (t.seconds > 0) {
            // One second short of the interval; judged only when the call
            // saw the same second as the test.
            bool judged = false;
            while (!judged) {
                time64_t before = kp_time(nullptr);
                bool due = progress_publish_due(h, before - t.seconds + 1);
                if (kp_time(nullptr) != before) continue;
                judged = true;
                EXPECT_FALSE(due) << t.frequency;
            }
        }
        EXPECT_NO_THROW(agentbus_disconnect(h));
    }
}

TEST(progress_cancel, listed_ids_and_the_quit_flag)
{
    attrlist none = nullptr, listed = nullptr;
    attrlist_set(&listed, AGENTBUS_CANCEL_LIST_ATTR, "t1");
    struct {
        attrlist list;
        const char *id;
        int quit;
        bool cancelled;
    } cases[] = {
        {listed, "t1", 0, true}, {listed, "t1", 1, true},     {listed, "t2", 0, false},
        {listed, "t2", 1, true}, {listed, nullptr, 0, false}, {listed, nullptr, 1, true},
        {none, "t1", 1, true},   {none, nullptr, 1, true},    {none, "t1", 0, false},
    };
    for (const auto &t : cases) {
        Quit = t.quit;
        EXPECT_EQ(is_in_cancel_list(t.list, t.id), t.cancelled)
            << (t.list ? "listed " : "none ") << (t.id ? t.id : "null") << " quit " << t.quit;
    }
    Quit = 0;
    attrlist_free(listed);
}

TEST(progress_job, a_job_publishes_on_its_bus)
{
    patient_publishers patience;
    peer sub(ZMQ_SUB);
    libappcommon::JobStatus job;
    job.savesetid = "ss1";
    errinfo *e = agentbus_publish_progress(&job, "x", 1);
    EXPECT_EQ(text(e), "Invalid handle");
    agentbus_free_error(e);
    e = agentbus_publish_progress(nullptr, "x", 1);
    EXPECT_EQ(text(e), "Invalid handle");
    agentbus_free_error(e);
    ASSERT_NO_THROW(agentbus_init_write_endpoint(&job.bus, local_config(sub.port).c_str()));
    ASSERT_EQ(agentbus_publish_progress(&job, "{\"p\":1}", 7), nullptr);
    EXPECT_EQ(sub.receive(), (std::vector<std::string>{"Progress", "{\"p\":1}"}));
    EXPECT_NO_THROW(agentbus_disconnect(job.bus));
}
