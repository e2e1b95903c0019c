// The response record: the statistics file of a backup and of a recovery
// (read with jq: keys in order, every value a text, the alert arguments and
// skipped paths), written whole to the install's tmp folder; a value that is
// not UTF-8 fails the report and leaves the earlier file as it was; the
// status texts; the normal response object; the first error code of a
// source stays.
#include "agent/backup/catalogue/fwdbResponse.h"
#include "bxr/lib/storage/bxrdirs.h"
#include "tests/support/envscope.h"
#include "tests/support/tempdir.h"
#include "tests/support/textfiles.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <string.h>

namespace
{

struct ResponseTest : ::testing::Test {
    kptest::tempdir dir;
    kptest::envscope keep{"BXR_DIR_PATH"};
    std::string tmp;
    void SetUp() override
    {
        bxr_backup_server_type_set(BXR_INST_FWDQUORALINK);
        setenv("BXR_DIR_PATH", dir.path().c_str(), 1);
        tmp = find_bxrtmpdir();
        ASSERT_EQ(tmp, dir.path() + "/tmp");
        std::filesystem::create_directories(tmp);
    }
    std::string jq(const std::string &filter, const std::string &name)
    {
        return kptest::command_output("jq -r '" + filter + "' " + tmp + "/" + name);
    }
    static ResponseStatistics source(const char *ssid, const char *status)
    {
        ResponseStatistics s;
        s.transactionId = ssid;
        s.duration = "9";
        s.dataTransferred = "4096";
        s.preCompressedBytes = "8192";
        s.postCompressedBytes = "2048";
        s.status = status;
        s.startTime = "100";
        s.endTime = "109";
        s.sizeInBytes = "8192";
        s.taskId = "t-of-recovery";
        s.skipList = {"/a/locked", "/a/gone"};
        return s;
    }
};

TEST_F(ResponseTest, the_statistics_file_of_a_backup_and_of_a_recovery)
{
    ResponseStatistics failed = source("1700000002", "FAILURE");
    strcpy(failed.alert.errorCode, "ABF0027");
    strcpy(failed.alert.errorMessage, "Backup of /b failed.");
    failed.alert.count = 1;
    strcpy(failed.alert.arguments[0].argumentName, "assetName");
    strcpy(failed.alert.arguments[0].argumentValue, "/b");
    std::map<std::string, ResponseStatistics> byTask = {{"t2", failed},
                                                        {"t1", source("1700000001", "SUCCESS")}};
    ASSERT_EQ(generateBackupResponse(byTask, "job1"), nullptr);
    EXPECT_EQ(jq(".stats.assetDetails[0] | keys_unsorted | join(\",\")", "job1"),
              "ssid,duration,dataTransferred,preCompressedBytes,postCompressedBytes,taskId,status,subStatus,"
              "errorCode,errorMessage,remediation,vendorSpecificErrorMessage,alertArguments,skipList\n");
    EXPECT_EQ(
        jq(".stats.assetDetails[] | [.taskId, .ssid, .status, .errorCode, (.alertArguments | map("
           ".argumentName + \"=\" + .argumentValue) | join(\"+\")), (.skipList | join(\"+\"))] | join(\",\")",
           "job1"),
        "t1,1700000001,SUCCESS,,,/a/locked+/a/gone\nt2,1700000002,FAILURE,ABF0027,assetName=/b,/a/locked+/a/"
        "gone\n");
    EXPECT_EQ(
        jq("[.stats.assetDetails[0] | del(.alertArguments, .skipList) | .[] | type] | unique | join(\",\")",
           "job1"),
        "string\n");

    ASSERT_EQ(generateRecoverResponse({{"1700000001", source("", "SUCCESS")}}, "job2"), nullptr);
    EXPECT_EQ(jq(".stats.assetDetails[0] | keys_unsorted | join(\",\")", "job2"),
              "ssid,startTime,endTime,duration,dataTransferred,sizeInBytes,status,subStatus,taskId,errorCode,"
              "errorMessage,remediation,vendorSpecificErrorMessage,alertArguments\n");
    EXPECT_EQ(jq(".stats.assetDetails[0] | [.ssid, .startTime, .endTime, .taskId] | join(\",\")", "job2"),
              "1700000001,100,109,t-of-recovery\n");

    ASSERT_EQ(generateBackupResponse({}, "job3"), nullptr);
    EXPECT_EQ(jq("tojson", "job3"), "{\"stats\":{\"assetDetails\":[]}}\n");

    // A report that cannot be made leaves the earlier file whole.
    std::string before = kptest::slurp(tmp + "/job1");
    ResponseStatistics bad = source("1", "SUCCESS");
    bad.status = "\xff";
    errinfo *e = generateBackupResponse({{"t1", bad}}, "job1");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->stx.msgnum, 6211);
    EXPECT_EQ(std::string(e->text).rfind(
                  "An error occurred during the statistics extraction from the JSON file: ", 0),
              0u);
    err_free(e);
    EXPECT_EQ(kptest::slurp(tmp + "/job1"), before);
}

TEST_F(ResponseTest, status_texts_the_normal_response_and_the_first_error_code_of_a_source)
{
    struct {
        int number;
        const char *text;
    } statuses[] = {{0, "SUCCESS"}, {1, "FAILURE"},  {2, "PARTIAL_SUCCESS"},
                    {3, "SKIPPED"}, {4, "CANCELED"}, {5, "SUCCESS_WITH_WARNINGS"},
                    {6, "FAILURE"}, {-1, "FAILURE"}};
    for (auto &s : statuses)
        EXPECT_EQ(BackupCommand::Status2String(s.number), s.text) << s.number;

    fwdbResponse r("Filesystem", "",
                   boost::shared_ptr<std::list<std::string>>(new std::list<std::string>{"/l/k.log"}), 0,
                   "/settings/fwdb.rec", "j1");
    r.addSourceErrorCode("/a", "ABF0001");
    r.addSourceErrorCode("/a", "ABF0002");
    EXPECT_EQ(r.sourceErrorCodes.at("/a"), "ABF0001");
    json_t *one = json_pack("{s:s}", "name", "/a");
    r.GenerateResponse({libcpp::KeyedJSON("", one)}, {}, {});
    json_decref(one);
    EXPECT_EQ(r.getResponse().ToString(false),
              "{\"applicationInstance\":\"Filesystem\",\"successfulSources\":[{\"name\":\"/"
              "a\"}],\"failedSources\":[],"
              "\"cancelledSources\":[]}");
}

} // namespace
