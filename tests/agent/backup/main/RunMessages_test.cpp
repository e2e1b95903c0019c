// The run's bus texts: the log-details message whole, the self-service
// activity message's keys in order, one activity per source in asset-name
// order sharing one creation time, a missing natural identifier as "", and
// the refusals (no session, a text that is not UTF-8) reported as false.
#include "agent/backup/main/RunMessages.h"
#include "tests/support/tempdir.h"
#include "tests/support/textfiles.h"

#include <fstream>
#include <gtest/gtest.h>

namespace
{

std::string jq(const std::string &filter, const std::string &text, const kptest::tempdir &dir)
{
    std::ofstream(dir.path() + "/m.json") << text;
    return kptest::command_output("jq -r '" + filter + "' " + dir.path() + "/m.json");
}

TEST(RunMessages, the_log_details_message_names_the_log_and_the_tasks)
{
    struct {
        std::vector<std::string> tasks;
        const char *list;
    } cases[] = {{{}, "[]"}, {{"t1", "t2"}, "[\"t1\",\"t2\"]"}};
    for (auto &c : cases) {
        std::string out;
        ASSERT_TRUE(build_log_details_message("/opt/logs", "kelsave_TRACE_ID_a1.log", c.tasks, "s1", out));
        EXPECT_EQ(
            out, std::string("{\"logMsgContainer\":{\"ver\":\"1.0\",\"logMsgVer\":\"1.0\",\"logMsg\":[{"
                             "\"agentName\":\"FWD\",\"logPath\":\"/opt/logs\",\"logName\":\"kelsave_TRACE_ID_"
                             "a1.log\",\"taskIds\":") +
                     c.list + ",\"sessionId\":\"s1\",\"IsTemporaryLog\":false}]}}");
    }
    std::string out = "kept";
    EXPECT_FALSE(build_log_details_message("/opt/logs", "\xff", {}, "s1", out));
    EXPECT_EQ(out, "kept");
}

TEST(RunMessages, the_activity_message_holds_one_queued_activity_per_source_in_asset_order)
{
    kptest::tempdir dir;
    std::string out;
    ASSERT_TRUE(build_self_service_activity_message("BACKUP", "s1", {{"/z", "t2"}, {"/a", "t1"}},
                                                    {{"/a", "R01a"}}, out, "FULL", "/restore"));
    EXPECT_EQ(jq(".activityMsgContainer | [.ver, .activityMsgVer, (.activityMsg | length)] | join(\",\")",
                 out, dir),
              "1.0,1.0,2\n");
    EXPECT_EQ(
        jq(".activityMsgContainer.activityMsg[0] | keys_unsorted | join(\",\")", out, dir),
        "agentName,appServerName,partId,operationType,messageCreationTime,taskId,sessionId,assetName,"
        "assetNaturalId,level,duration,preCompressedBytes,postCompressedBytes,dataTransferred,startTime,"
        "endTime,status,subStatus,progressedBytes,sizeBytes,errorCode,errorMessage,remediation,"
        "vendorSpecificErrorMessage,restoreParameters,alertArguments\n");
    EXPECT_EQ(
        jq(".activityMsgContainer.activityMsg[] | [.assetName, .taskId, .assetNaturalId, .status, "
           ".agentName, "
           ".operationType, .level, .restoreParameters.sourceAssetName, "
           ".restoreParameters.destinationAssetName, (.alertArguments | length)] | join(\",\")",
           out, dir),
        "/a,t1,R01a,QUEUED,FILE_SYSTEM,BACKUP,FULL,/a,/restore,0\n/z,t2,,QUEUED,FILE_SYSTEM,BACKUP,FULL,/z,/"
        "restore,0\n");
    EXPECT_EQ(jq("[.activityMsgContainer.activityMsg[].messageCreationTime] | unique | length", out, dir),
              "1\n");
    EXPECT_EQ(
        jq("[.activityMsgContainer.activityMsg[0] | del(.restoreParameters, .alertArguments) | .[] | type] | "
           "unique | join(\",\")",
           out, dir),
        "string\n");

    out = "kept";
    EXPECT_FALSE(build_self_service_activity_message("BACKUP", nullptr, {{"/a", "t1"}}, {}, out, "FULL", ""));
    EXPECT_FALSE(build_self_service_activity_message("BACKUP", "s1", {{"\xff", "t1"}}, {}, out, "FULL", ""));
    EXPECT_EQ(out, "kept");
}

} // namespace
