// The response record: the statistics file of a backup and of a recovery
// (read with jq: keys in order, every value a text, the alert arguments and
// skipped paths), written whole to the install's tmp folder; a value that is
// not UTF-8 fails the report and leaves the earlier file as it was; the
// status texts; the normal response object; the first error code of a
// source stays; the job report beside the work-order file.
#include "agent/backup/catalogue/FwdbCatalog.h"
#include "agent/backup/catalogue/fwdbResponse.h"
#include "agentbase/json/JSONExtract.h"
#include "bxr/lib/bxrdirs.h"
#include "quillet/base/errfailure.h"
#include "tests/support/envscope.h"
#include "tests/support/tempdir.h"
#include "tests/support/textfiles.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>

namespace
{

// Checks how a job's outcome becomes files and response objects. Statistics records are written as
// JSON into the install's tmp folder, read back by a response object, joined with the job's
// sources and catalogue rows, sorted into successful, failed and cancelled lists, and finally
// wrapped into a job report. The fixture points the install at a temporary directory, so
// everything lands below it and jq can inspect the results. The reader tests follow one order: set
// the sources, read the statistics, then build the response for a mode name.
struct ResponseTest : ::testing::Test {
    kptest::tempdir dir;
    kptest::envscope keep{"BXR_DIR_PATH"};
    std::string tmp;
    void SetUp() override
    {
        bxr_backup_server_type_set(BXR_INST_FWDQUORALINK);
        setenv("BXR_DIR_PATH", dir.path().c_str(), 1);
        tmp = find_bxrtmpdir();
        // Later tests delete this folder recursively, so the run must stop here unless the folder
        // lies inside the temporary directory.
        ASSERT_EQ(tmp, dir.path() + "/tmp");
        std::filesystem::create_directories(tmp);
    }
    // The filter stands in single quotes for the shell, so it must not contain one itself. With -r
    // jq prints strings without quotes and ends each result with a newline, which is why the
    // expected texts end in one.
    std::string jq(const std::string &filter, const std::string &name)
    {
        return kptest::command_output("jq -r '" + filter + "' " + tmp + "/" + name);
    }
    // Fills a record whose numbers agree with each other (start 100, duration 9, end 109). The
    // task identifier is one that only a recovery report should show, because a backup report
    // takes the task from the map key instead.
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
    // The count says how many entries of the fixed argument array are in use, so it has to match
    // the entries filled in below.
    failed.alert.count = 1;
    strcpy(failed.alert.arguments[0].argumentName, "assetName");
    strcpy(failed.alert.arguments[0].argumentValue, "/b");
    // The map is keyed by task and sorts its keys, so t1 comes first in the report although t2 is
    // listed first here.
    std::map<std::string, ResponseStatistics> byTask = {{"t2", failed},
                                                        {"t1", source("1700000001", "SUCCESS")}};
    ASSERT_NO_THROW(generateBackupResponse(byTask, "job1"));
    // keys_unsorted keeps the order of the file, so this pins the order in which the members are
    // written as well as their names.
    EXPECT_EQ(jq(".stats.assetDetails[0] | keys_unsorted | join(\",\")", "job1"),
              "ssid,duration,dataTransferred,preCompressedBytes,postCompressedBytes,taskId,status,subStatus,"
              "errorCode,errorMessage,remediation,vendorSpecificErrorMessage,alertArguments,skipList\n");
    EXPECT_EQ(
        jq(".stats.assetDetails[] | [.taskId, .ssid, .status, .errorCode, (.alertArguments | map("
           ".argumentName + \"=\" + .argumentValue) | join(\"+\")), (.skipList | join(\"+\"))] | join(\",\")",
           "job1"),
        "t1,1700000001,SUCCESS,,,/a/locked+/a/gone\nt2,1700000002,FAILURE,ABF0027,assetName=/b,/a/locked+/a/"
        "gone\n");
    // With the two list members removed, the types of the rest collapse to one word if they agree;
    // a number written as a number would add "number" to the result.
    EXPECT_EQ(
        jq("[.stats.assetDetails[0] | del(.alertArguments, .skipList) | .[] | type] | unique | join(\",\")",
           "job1"),
        "string\n");

    // A recovery is keyed by save set. The record's own identifier is left empty to show that the
    // reported ssid comes from the key, while the task comes from the record.
    ASSERT_NO_THROW(generateRecoverResponse({{"1700000001", source("", "SUCCESS")}}, "job2"));
    EXPECT_EQ(jq(".stats.assetDetails[0] | keys_unsorted | join(\",\")", "job2"),
              "ssid,startTime,endTime,duration,dataTransferred,sizeInBytes,status,subStatus,taskId,errorCode,"
              "errorMessage,remediation,vendorSpecificErrorMessage,alertArguments\n");
    EXPECT_EQ(jq(".stats.assetDetails[0] | [.ssid, .startTime, .endTime, .taskId] | join(\",\")", "job2"),
              "1700000001,100,109,t-of-recovery\n");

    // No sources still give a complete file with an empty list, so a reader finds the same
    // structure as for a job with sources.
    ASSERT_NO_THROW(generateBackupResponse({}, "job3"));
    EXPECT_EQ(jq("tojson", "job3"), "{\"stats\":{\"assetDetails\":[]}}\n");

    // A report that cannot be made leaves the earlier file whole.
    std::string before = kptest::slurp(tmp + "/job1");
    ResponseStatistics bad = source("1", "SUCCESS");
    // The byte 0xff never occurs in UTF-8, so the text cannot be turned into a JSON string and the
    // report fails while it is being built.
    bad.status = "\xff";
    try {
        generateBackupResponse({{"t1", bad}}, "job1");
        ADD_FAILURE() << "a report of a status that is no text was made";
    } catch (const errfailure &x) {
        EXPECT_EQ(x.info()->stx.msgnum, 6211);
        EXPECT_EQ(std::string(x.what()).rfind(
                      "An error occurred during the statistics extraction from the JSON file: ", 0),
                  0u);
    }
    EXPECT_EQ(kptest::slurp(tmp + "/job1"), before);
}

TEST_F(ResponseTest, status_texts_the_normal_response_and_the_first_error_code_of_a_source)
{
    struct {
        int number;
        // Numbers 0 to 5 have their own text; those outside the range, tried here with 6 and -1,
        // fall back to FAILURE so that an unknown status is not taken for a success.
        const char *text;
    } statuses[] = {{0, "SUCCESS"}, {1, "FAILURE"},  {2, "PARTIAL_SUCCESS"},
                    {3, "SKIPPED"}, {4, "CANCELED"}, {5, "SUCCESS_WITH_WARNINGS"},
                    {6, "FAILURE"}, {-1, "FAILURE"}};
    for (auto &s : statuses)
        EXPECT_EQ(BackupReportStatus::Status2String(s.number), s.text) << s.number;

    fwdbResponse r("Filesystem", "",
                   boost::shared_ptr<std::list<std::string>>(new std::list<std::string>{"/l/k.log"}), 0,
                   "/settings/fwdb.rec", "j1");
    r.addSourceErrorCode("/a", "ABF0001");
    // A second code for the same source is ignored: the first error is the one that gets reported.
    r.addSourceErrorCode("/a", "ABF0002");
    EXPECT_EQ(r.sourceErrorCodes.at("/a"), "ABF0001");
    json_t *one = json_pack("{s:s}", "name", "/a");
    r.GenerateResponse({libcpp::KeyedJSON("", one)}, {}, {});
    // The test gives up its own reference before the response is read, so the response must stay
    // valid without it.
    json_decref(one);
    EXPECT_EQ(r.getResponse().ToString(false),
              "{\"applicationInstance\":\"Filesystem\",\"successfulSources\":[{\"name\":\"/"
              "a\"}],\"failedSources\":[],"
              "\"cancelledSources\":[]}");
}

// The job report lands beside the work-order file whatever follows its last ".json".
TEST_F(ResponseTest, the_job_report_is_named_after_the_work_order_file)
{
    struct {
        // The name is cut at its last ".json" together with whatever follows, then
        // "_response.json" is added: "order.json.1" becomes "order", and "a.json.json" keeps its
        // first ".json". A name without the ending is extended as it stands.
        const char *order, *report;
    } names[] = {
        {"order.json", "order_response.json"},
        {"order.json.1", "order_response.json"},
        {"order", "order_response.json"},
        {"a.json.json", "a.json_response.json"},
    };
    for (auto &n : names) {
        // Starting from an empty folder lets the listing below prove that the report is the one
        // file left, with no temporary file beside it.
        std::filesystem::remove_all(tmp);
        std::filesystem::create_directories(tmp);
        EXPECT_EQ(writeJobReport(tmp + "/" + n.order, "j1", 0, libcpp::JSONNode(), nullptr),
                  tmp + "/" + n.report)
            << n.order;
        // The response holds three members here; the errors text is not among them, because it
        // sits beside "response" at the top level.
        EXPECT_EQ(jq("[.response | keys_unsorted, (.jobId | [.])] | flatten | join(\",\")", n.report),
                  "jobId,status,applicationInstances,j1\n")
            << n.order;
        EXPECT_EQ(kptest::command_output("ls " + tmp), std::string(n.report) + "\n") << n.order;
    }
    // A ".json" in a folder's name is not the work order's: the report stays in its folder.
    std::filesystem::remove_all(tmp);
    // Cutting at the ".json" of the folder name would have put the report at x_response.json in
    // the parent folder, so the search has to stay within the last part of the path.
    std::filesystem::create_directories(tmp + "/x.json.d");
    EXPECT_EQ(writeJobReport(tmp + "/x.json.d/order", "j1", 0, libcpp::JSONNode(), nullptr),
              tmp + "/x.json.d/order_response.json");
    EXPECT_EQ(kptest::command_output("ls " + tmp + "/x.json.d"), "order_response.json\n");
}

// The statistics files and the job report name the run's assets: each is its
// owner's alone whatever the umask, also where an older run left one open,
// and a missing tmp folder is made for its owner alone.
TEST_F(ResponseTest, statistics_files_and_the_job_report_are_the_owners_alone_whatever_the_umask)
{
    std::map<std::string, ResponseStatistics> stats = {{"/a", source("1700000001", "SUCCESS")}};
    // The first pass starts without the folder and creates everything; the second finds the folder
    // in place and meets files that anyone may read and write. Both must end with the same file
    // modes.
    for (bool older : {false, true}) {
        SCOPED_TRACE(older ? "over open files of an older run" : "new files, no tmp folder");
        if (!older) std::filesystem::remove_all(tmp);
        const std::vector<std::string> files = {
            tmp + "/backup_stats_j1.json", tmp + "/recovery_stats_j1.json", tmp + "/order_response.json"};
        if (older)
            for (const std::string &f : files) {
                std::ofstream(f) << "{}";
                ASSERT_EQ(chmod(f.c_str(), 0666), 0);
            }
        // With a mask of zero nothing is taken away from the requested modes, so the modes checked
        // below come from the code under test alone. The old mask is restored before the checks,
        // as it applies to the whole process.
        mode_t old = umask(0);
        EXPECT_NO_THROW(generateBackupResponse(stats, "backup_stats_j1.json"));
        // This call builds the file name recovery_stats_j1.json from the job identifier, whereas
        // the backup call above is given the complete file name.
        EXPECT_NO_THROW(write_recovery_statistics(stats, "j1"));
        // Does nothing once the statistics calls have made the folder. If they had not, this would
        // create it with mode 0777 under the zero mask, and the check for 0700 would fail.
        std::filesystem::create_directories(tmp);
        std::string report = writeJobReport(tmp + "/order.json", "j1", 0, libcpp::JSONNode(), nullptr);
        umask(old);
        EXPECT_EQ(report, files[2]);
        struct stat st;
        ASSERT_EQ(stat(tmp.c_str(), &st), 0);
        if (!older) {
            EXPECT_EQ(st.st_mode & 07777, 0700u);
        }
        for (const std::string &f : files) {
            ASSERT_EQ(stat(f.c_str(), &st), 0) << f;
            // The mask 07777 also covers the set-id and sticky bits, so none of those may be set
            // either.
            EXPECT_EQ(st.st_mode & 07777, 0600u) << f;
        }
        EXPECT_NE(kptest::slurp(files[0]).find("1700000001"), std::string::npos);
    }
}

// A run that failed before its sources were read reports "FAILURE" with three
// empty source lists and its own alert; "errors" is "" without an alert and
// never carries "remediation".
TEST_F(ResponseTest, the_job_report_carries_the_run_status_and_its_alert)
{
    ErrorAlert coded, bare;
    strcpy(coded.errorCode, "ABF0004");
    strcpy(coded.errorMessage, "The backup of /a failed.");
    strcpy(coded.remediation, "Retry.");
    strcpy(coded.vendorSpecificErrorMessage, "no space");
    // Two arguments are in use, matching the two filled in below; the bare alert sets none and
    // reports an empty argument list.
    coded.count = 2;
    strcpy(coded.arguments[0].argumentName, "assetName");
    strcpy(coded.arguments[0].argumentValue, "/a");
    strcpy(coded.arguments[1].argumentName, "hostName");
    strcpy(coded.arguments[1].argumentValue, "h1");
    strcpy(bare.errorCode, "ABF0001");
    // Status 7 has no text of its own and reads FAILURE. Without an alert "errors" is an empty
    // text rather than an object, so a reader has to accept both types.
    struct {
        int status;
        const ErrorAlert *alert;
        const char *statusText, *errors;
    } cases[] = {
        {1, &coded, "FAILURE",
         "{\"errorCode\":\"ABF0004\",\"errorMessage\":\"The backup of /a failed.\","
         "\"vendorSpecificErrorMessage\":\"no space\",\"alertArguments\":[{\"argumentName\":\"assetName\","
         "\"argumentValue\":\"/a\"},{\"argumentName\":\"hostName\",\"argumentValue\":\"h1\"}]}"},
        {7, &bare, "FAILURE",
         "{\"errorCode\":\"ABF0001\",\"errorMessage\":\"\",\"vendorSpecificErrorMessage\":\"\","
         "\"alertArguments\":[]}"},
        {5, nullptr, "SUCCESS_WITH_WARNINGS", "\"\""},
    };
    for (auto &c : cases) {
        fwdbResponse r("Filesystem", "", boost::shared_ptr<std::list<std::string>>(), 0, "", "j9");
        // There are no sources, statistics or output lines, yet the response must still name the
        // application and carry its three lists, all empty.
        r.readResponce("backups", "");
        std::string path = writeJobReport(tmp + "/order.json", "j9", c.status, r.getResponse(), c.alert);
        EXPECT_EQ(jq("[.response.jobId, .response.status, (.response.applicationInstances[] | "
                     ".applicationInstance, (.successfulSources, .failedSources, .cancelledSources | "
                     "length | tostring)), (.errors | tojson)] | join(\"|\")",
                     "order_response.json"),
                  std::string("j9|") + c.statusText + "|Filesystem|0|0|0|" + c.errors + "\n")
            << c.status;
        // Finding the text at position 0 means that the file starts with it; this pins the
        // four-space indent and jobId as the first member.
        EXPECT_EQ(kptest::slurp(path).rfind("{\n    \"response\": {\n        \"jobId\": \"j9\",\n", 0), 0u)
            << "pretty-printed";
    }
    std::string before = kptest::slurp(tmp + "/order_response.json");
    // A text that is not UTF-8 cannot be written as JSON. The job report raises its own exception
    // type for this, where the statistics file raised an errfailure.
    strcpy(coded.errorMessage, "\xff");
    EXPECT_THROW(writeJobReport(tmp + "/order.json", "j9", 1, libcpp::JSONNode(), &coded),
                 fwdbReportException);
    EXPECT_EQ(kptest::slurp(tmp + "/order_response.json"), before)
        << "a report that cannot be made leaves the last";
}

// What a job left behind, read back into its response: mode names ignore
// case throughout.

struct ReaderTest : ResponseTest {
    // This is a path alone: the file exists once a test records a backup or builds the database by
    // hand.
    std::string db = dir.path() + "/fwdb.rec";
    void write(const std::string &name, const std::string &text) { std::ofstream(tmp + "/" + name) << text; }
    // Saves the response into the tmp folder before filtering it. Later jq calls on
    // "response.json" read the copy saved by the latest call, so this one has to come first.
    std::string jqResponse(fwdbResponse &r, const std::string &filter)
    {
        r.getResponse().WriteToFile(tmp + "/response.json", true);
        return jq(filter, "response.json");
    }
    static boost::shared_ptr<std::list<std::string>> lines(std::list<std::string> l = {})
    {
        return boost::shared_ptr<std::list<std::string>>(new std::list<std::string>(l));
    }
};

// The controller after a backup: the child's statistics file and the job's
// catalogue rows (written by the recording) give one entry per asset.
TEST_F(ReaderTest, a_backups_statistics_file_and_catalogue_rows_become_its_response)
{
    // The recording must write to the same file that the response is given further down, or the
    // report would find no rows for the job.
    fwdb_set_local_catalog_path(db);
    FwdbJob job;
    job.attributes = {{"BXR_DFA_SI_DEVICE_PATH", "su"}, {"DFA_SI_CATALOG", "Local"}, {"JOB_ID", "j1"}};
    job.savesetId = 1700000001;
    ASSERT_NO_THROW(fwdb_record_backup("/a", job, "base", 10, {"/su/a1", "/su/a2"}, "full", "FBB", "R01a"));
    job.savesetId = 1700000002;
    ASSERT_NO_THROW(fwdb_record_backup("/b", job, "base", 20, {"/su/b1"}, "incr", "FBB", "R01b"));
    // The third row belongs to another job but backs up the same asset. If rows were chosen by
    // asset and not by job, /a would show identifier 1700000003 and size 30.
    job.attributes["JOB_ID"] = "j2";
    job.savesetId = 1700000003;
    ASSERT_NO_THROW(fwdb_record_backup("/a", job, "base", 30, {"/su/a3"}, "full", "FBB", "R01a"));

    ResponseStatistics a = source("1700000001", "SUCCESS"), b = source("1700000002", "SUCCESS");
    // A duration of zero is expected back as 1 in the response below.
    a.duration = "0";
    strcpy(b.alert.errorCode, "ABF0001");
    b.alert.count = 1;
    strcpy(b.alert.arguments[0].argumentName, "assetName");
    strcpy(b.alert.arguments[0].argumentValue, "/b");
    ASSERT_NO_THROW(generateBackupResponse({{"t-a", a}, {"t-b", b}}, "j1"));

    fwdbResponse r("Filesystem", "kelsave -s zq1", lines({"started", "", "ended"}), 0, db, "j1");
    // Each source gives its asset, task and natural identifier. The last one has neither
    // statistics nor a catalogue row, so it has to end up among the failures.
    r.sources = {{"/a", "t-a", "R01a", ""}, {"/b", "t-b", "R01b", ""}, {"/c", "t-c", "R01c", ""}};
    r.addSourceErrorCode("/c", "ABF0099");
    r.read_backup_stats(tmp + "/j1");
    EXPECT_FALSE(std::filesystem::exists(tmp + "/j1")) << "a statistics file read whole is deleted";
    ASSERT_EQ(r.statistics.size(), 2u);
    r.readResponce("BACKUP", "");
    // Level, size and natural identifier come from the catalogue row, and so does the start time,
    // since the statistics said 100. Duration, status, alert and skipped paths come from the
    // statistics.
    EXPECT_EQ(
        jqResponse(r, ".successfulSources[] | [.taskId, .name, .backupLevel, .transactionId, .sizeInBytes, "
                      ".naturalId, .startTime, .duration, .status, .errorCode, (.alertArguments | length | "
                      "tostring), (.skipList | length | tostring)] | join(\",\")"),
        "t-a,/a,full,1700000001,10,R01a,1700000001,1,SUCCESS,,0,2\n"
        "t-b,/b,incr,1700000002,20,R01b,1700000002,9,SUCCESS,ABF0001,1,2\n");
    EXPECT_EQ(
        jq(".successfulSources[0] | keys_unsorted | join(\",\")", "response.json"),
        "taskId,name,backupLevel,transactionId,sizeInBytes,naturalId,startTime,endTime,duration,"
        "dataTransferred,preCompressedBytes,postCompressedBytes,status,subStatus,errorCode,errorMessage,"
        "remediation,vendorSpecificErrorMessage,alertArguments,skipList\n");
    // The source without statistics fails with the standard alert and its own code.
    EXPECT_EQ(
        jq(".failedSources[] | [.taskId, .name, .status, .errorCode, (.alertArguments[] | "
           "select(.argumentName == \"errString\" or .argumentName == \"assetName\") | .argumentValue)] | "
           "join(\",\")",
           "response.json"),
        "t-c,/c,FAILURE,ABF0099,/c,Unable to find statistics information.\n");
    // The empty line in the middle is kept. The output text already ends in a newline and jq adds
    // another, hence the two at the end.
    EXPECT_EQ(jq("[.applicationInstance, .backupCommand, .output] | join(\"|\")", "response.json"),
              "Filesystem|kelsave -s zq1|started\n\nended\n\n");

    // A catalogue that is not there fails the report as a whole.
    std::filesystem::remove(db);
    // The statistics are still held by the object, but without the catalogue none of the three
    // sources can be completed, so all of them move to the failed list.
    r.readResponce("backup", "");
    EXPECT_EQ(jqResponse(r, "[.status, (.successfulSources | length | tostring), (.failedSources | length | "
                            "tostring), .backupCommand] | join(\",\")"),
              "FAILURE,0,3,kelsave -s zq1\n");
}

// Rows of the older "#" form are read when the job has no row of the
// file-list form; rows without files are read by neither.
TEST_F(ReaderTest, catalogue_rows_of_either_file_list_form)
{
    std::string cols =
        "transactionID INTEGER, savesetName TEXT, backupLevel TEXT, technology TEXT, startTime "
        "INTEGER, savesetRetention INTEGER, sizeInBytes INTEGER, devicePath TEXT, zqhostName "
        "TEXT, zqUser TEXT, subspace TEXT, files TEXT, mdataFile TEXT NOT NULL DEFAULT '', xdr "
        "BLOB, jobId TEXT, isbackupdeleted INTEGER, naturalId TEXT, endTime INTEGER, basePath TEXT";
    // Five rows differ in their file list: row 1 has the "#" form, row 2 none, row 3 a bare path,
    // row 4 a JSON list, and row 5 starts like JSON but is broken.
    std::string sql =
        "CREATE TABLE tbl_backups (" + cols +
        "); CREATE TABLE timestamps (zqhostName TEXT, storageUnit TEXT, subFolderName TEXT, timeStamp "
        "INTEGER); PRAGMA user_version = 3;"
        "INSERT INTO tbl_backups VALUES (1, '/l', 'full', 'FBB', 1, 0, 5, '/su', 'h', 'u', NULL, "
        "'#/su/x##/su/y', '', NULL, 'old', 0, 'n1', 2, 'b');"
        "INSERT INTO tbl_backups VALUES (2, '/n', 'full', 'FBB', 1, 0, 5, '/su', 'h', 'u', NULL, "
        "NULL, '', NULL, 'old', 0, 'n2', 2, 'b');"
        "INSERT INTO tbl_backups VALUES (3, '/j', 'full', 'FBB', 1, 0, 5, '/su', 'h', 'u', NULL, "
        "'/su/x', '', NULL, 'mixed', 0, 'n3', 2, 'b');"
        "INSERT INTO tbl_backups VALUES (4, '/k', 'full', 'FBB', 1, 0, 5, '/su', 'h', 'u', NULL, "
        "'{\"files\":[{\"file\":{\"name\":\"x\"}}]}', '', NULL, 'mixed', 0, 'n4', 2, 'b');"
        "INSERT INTO tbl_backups VALUES (5, '/z', 'full', 'FBB', 1, 0, 5, '/su', 'h', 'u', NULL, "
        "'{broken', '', NULL, 'mixed', 0, 'n5', 2, 'b');";
    std::ofstream(dir.path() + "/q.sql") << sql;
    ASSERT_EQ(kptest::command_output("sqlite3 " + db + " < " + dir.path() + "/q.sql"), "");
    struct {
        // Job "old" has no JSON row, so its "#" row is read and the one without files is left out.
        // Job "mixed" gives rows 4 and 5: the broken list still counts as the newer form, while
        // the bare path of row 3 fits neither.
        const char *job, *names;
    } cases[] = {{"old", "/l"}, {"mixed", "/k,/z"}, {"none", ""}};
    for (auto &c : cases) {
        fwdbResponse r("Filesystem", "", lines(), 0, db, c.job);
        // The run's statistics name every row: only the form of the file list decides.
        for (const char *id : {"1", "2", "3", "4", "5"})
            r.statistics[std::string("t") + id].transactionId = id;
        r.readResponce("backup", "");
        EXPECT_EQ(jqResponse(r, "[.successfulSources[].name] | join(\",\")"), std::string(c.names) + "\n")
            << c.job;
    }
    std::list<ResponseStatistics> rows;
    // Nine column texts in the shape an sqlite3_exec callback receives them, where a null pointer
    // stands for an SQL NULL. The reader must cope with the null in the seventh place.
    char *old[] = {(char *)"/l", (char *)"full", (char *)"1",
                   (char *)"5",  (char *)"n1",   (char *)"2",
                   nullptr,      (char *)"b",    (char *)"#/su/x##/su/y"};
    EXPECT_EQ(catalog_row_reader(&rows, 9, old, nullptr), 0);
    // A callback that returns something other than zero makes sqlite3_exec stop. The size check
    // below shows that the short row added nothing to the list.
    EXPECT_EQ(catalog_row_reader(&rows, 1, old, nullptr), 1) << "a short row aborts the query";
    ASSERT_EQ(rows.size(), 1u);
    // Each path is enclosed by a "#" before it and one after it, and the last closing mark may be
    // missing; the doubled mark between two paths gives no empty entry.
    EXPECT_EQ(rows.front().files, (std::list<std::string>{"/su/x", "/su/y"}));
}

// The statistics file as the controller finds it: what is kept, what is
// left on disk, and what fails to the caller.
TEST_F(ReaderTest, statistics_files_whole_partial_and_broken)
{
    // A complete record with a transferred amount of "0", which is expected to read back as "1",
    // just as the zero duration did above.
    const std::string full =
        "{\"ssid\":\"5\",\"duration\":\"10\",\"dataTransferred\":\"0\",\"preCompressedBytes\":"
        "\"1\",\"postCompressedBytes\":\"1\",\"taskId\":\"t1\",\"status\":\"SUCCESS\","
        "\"subStatus\":\"\",\"errorCode\":\"\",\"errorMessage\":\"\",\"remediation\":\"\","
        "\"vendorSpecificErrorMessage\":\"\",\"alertArguments\":[],\"skipList\":[\"/s\"]}";
    struct {
        const char *what;
        std::string text;
        size_t kept;
        // The file goes away only in the case that was read whole. An empty, missing or partly
        // read list leaves it on disk, and an exception does so as well.
        bool stays, throws;
    } cases[] = {
        {"whole", "{\"stats\":{\"assetDetails\":[" + full + "]}}", 1, false, false},
        {"no assets", "{\"stats\":{\"assetDetails\":[]}}", 0, true, false},
        {"no asset list", "{\"stats\":{}}", 0, true, false},
        {"second without arguments", "{\"stats\":{\"assetDetails\":[" + full + ",{\"ssid\":\"6\"}]}}", 1,
         true, false},
        {"a member missing", "{\"stats\":{\"assetDetails\":[{\"alertArguments\":[]}]}}", 0, true, true},
        {"a number for a text",
         "{\"stats\":{\"assetDetails\":[" + std::string(full).replace(full.find("\"10\""), 4, "10") + "]}}",
         0, true, true},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        write("j", c.text);
        fwdbResponse r("Filesystem", "", lines(), 0, "", "j");
        bool threw = false;
        try {
            r.read_backup_stats(tmp + "/j");
        } catch (const libcpp::JSONExtract::Exception &) {
            threw = true;
        }
        EXPECT_EQ(threw, c.throws);
        // A record read before the incomplete one is kept: the second entry lacks its arguments,
        // which ends the reading without an exception and leaves one record in the map.
        EXPECT_EQ(r.statistics.size(), c.kept);
        EXPECT_EQ(std::filesystem::exists(tmp + "/j"), c.stays);
        if (c.kept > 0) {
            const ResponseStatistics &s = r.statistics.at("t1");
            EXPECT_EQ(s.transactionId + "," + s.duration + "," + s.dataTransferred + "," + s.skipList.front(),
                      "5,10,1,/s");
        }
    }

    // A recovery's statistics are kept by save set.
    ASSERT_NO_THROW(generateRecoverResponse({{"1700000001", source("", "SUCCESS")}}, "r"));
    fwdbResponse rec("Filesystem", "", lines(), 0, "", "r");
    // A recovery's records are found by save set, where a backup's are found by task. The task
    // identifier survives as an ordinary member of the record.
    rec.readRecoverStats(tmp + "/r");
    ASSERT_EQ(rec.statistics.count("1700000001"), 1u);
    EXPECT_EQ(rec.statistics.at("1700000001").taskId, "t-of-recovery");
    EXPECT_FALSE(std::filesystem::exists(tmp + "/r"));
}

// No statistics file: the general error file stands for every source.
TEST_F(ReaderTest, the_general_error_file_stands_in_for_missing_statistics)
{
    std::string args;
    // Builds forty arguments, more than the 32 that an alert is expected to hold.
    for (int i = 0; i < 40; i++)
        args += std::string(i ? "," : "") + "{\"argumentName\":\"n" + std::to_string(i) +
                "\",\"argumentValue\":\"v\"}";
    struct {
        const char *what;
        std::string text;
        // An empty status means that no usable error was found, which happens when the code is
        // missing or the text is not JSON. Missing arguments are no obstacle: the error is taken
        // with a count of zero.
        const char *status;
        uint64_t count;
    } cases[] = {
        {"forty arguments",
         "{\"errorCode\":\"ABF0004ABF0004ABF\",\"errorMessage\":\"m\",\"vendorSpecificErrorMessage\":"
         "\"v\",\"alertArguments\":[" +
             args + "]}",
         "FAILURE", 32},
        {"no arguments",
         "{\"errorCode\":\"ABF0004\",\"errorMessage\":\"m\",\"vendorSpecificErrorMessage\":\"v\"}", "FAILURE",
         0},
        {"no code", "{\"errorMessage\":\"m\",\"vendorSpecificErrorMessage\":\"v\"}", "", 0},
        {"not JSON", "{", "", 0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        write("yrmi_general_error.json", c.text);
        fwdbResponse r("Filesystem", "", lines(), 0, "", "j");
        r.sources = {{"/a", "t-a", "R01a", ""}};
        // The path names no file, which is what sends the reader to the general error file in the
        // tmp folder.
        r.read_backup_stats(tmp + "/absent");
        // The flag and the deletion do not depend on the content: a file that cannot be parsed is
        // also marked as read and removed, so it cannot be picked up by a later job.
        EXPECT_TRUE(r.generalErrorRead);
        EXPECT_FALSE(std::filesystem::exists(tmp + "/yrmi_general_error.json"));
        EXPECT_EQ(r.generalError.status, c.status);
        EXPECT_EQ(r.generalError.alert.count, c.count);
        if (c.count == 32) {
            // The code in the file has 17 characters and 15 are kept, so an overlong one is cut
            // and still terminated: "ABF0004ABF0004ABF" becomes "ABF0004ABF0004A".
            EXPECT_STREQ(r.generalError.alert.errorCode, "ABF0004ABF0004A");
        }
    }
}

// The backup program's own record: each source by its natural identifier.
TEST_F(ReaderTest, the_backup_programs_sources_sorted_by_status_with_its_log_as_output)
{
    ResponseStatistics ok = source("1", "SUCCESS"), bad = source("2", "FAILURE"),
                       stop = source("3", "CANCELED");
    // The natural identifiers tie these records to the sources below; the map keys used for the
    // statistics play no part in the match.
    ok.naturalId = "N1", bad.naturalId = "N2", stop.naturalId = "N3";
    ok.name = "/a", ok.files = {"a/f1"};
    strcpy(bad.alert.errorCode, "ABF0027");
    strcpy(stop.alert.errorCode, "ABF0028");
    fwdbResponse r("Filesystem", "", lines({"/logs/kelsave.log"}), 0, "", "j");
    r.sources = {
        {"/a", "t1", "N1", ""}, {"/b", "t2", "N2", ""}, {"/c", "t3", "N3", ""}, {"/d", "t4", "N4", ""}};
    r.statistics = {{"1", ok}, {"2", bad}, {"3", stop}};
    // "Backups" is a mode of its own beside "BACKUP". It works from the statistics without a
    // catalogue, and here the catalogue path is empty.
    r.readResponce("Backups", "");
    // The failed source shows its save set, 2, as start time and not the 100 from its record. The
    // cancelled one shows no code although its alert had one, and /d, which has no statistics,
    // appears in none of the lists.
    EXPECT_EQ(jqResponse(r, "[(.successfulSources[] | .name + \":\" + .fileInfo[0].relativePath), "
                            "(.failedSources[] | .name + \":\" + .errorCode + \":\" + .startTime), "
                            "(.cancelledSources[] | .name + \":\" + .errorCode), .output] | join(\",\")"),
              "/a:a/f1,/b:ABF0027:2,/c:,/logs/kelsave.log\n\n");
    EXPECT_EQ(
        jq(".failedSources[0] | keys_unsorted | join(\",\")", "response.json"),
        "taskId,name,backupLevel,transactionId,sizeInBytes,clientName,fileCount,folderCount,naturalId,"
        "startTime,endTime,duration,dataTransferred,preCompressedBytes,postCompressedBytes,"
        "excludedFilesCount,excludedFoldersCount,aclSkipFilesCount,aclSkipFoldersCount,dataSkipFilesCount,"
        "dataSkipFoldersCount,totalSkipCount,status,subStatus,fileInfo,errorCode,errorMessage,remediation,"
        "vendorSpecificErrorMessage,alertArguments\n");

    struct {
        // The two backup modes give differently shaped failure responses: "BACKUP" adds a status
        // and the command. A mode without a failure response returns an empty node, so its key
        // list is empty.
        const char *name, *keys;
    } failures[] = {
        {"BACKUP",
         "applicationInstance,status,successfulSources,failedSources,cancelledSources,backupCommand,output"},
        {"Backups", "applicationInstance,successfulSources,failedSources,cancelledSources,output"},
        {"recovery", ""},
    };
    for (auto &f : failures) {
        libcpp::JSONNode n = r.GenerateFailedResponse(f.name);
        std::string keys;
        // An empty node has no value to iterate over, so the iterator starts as null and the loop
        // is skipped.
        for (void *it = n.Value() != nullptr ? json_object_iter(n.Value()) : nullptr; it != nullptr;
             it = json_object_iter_next(n.Value(), it))
            keys += std::string(keys.empty() ? "" : ",") + json_object_iter_key(it);
        EXPECT_EQ(keys, f.keys) << f.name;
    }
    // The object already holds a response from the earlier call. An unknown mode has to clear it,
    // or the old backup response would be handed out again.
    r.readResponce("restore", "");
    EXPECT_EQ(r.getResponse().Value(), nullptr) << "a name of no mode gives no response";
}

// The output text keeps the last twenty lines that hold something.
TEST_F(ReaderTest, the_output_keeps_the_last_twenty_lines_that_hold_something)
{
    // Numbers the lines from 1 and leaves those from emptyFrom onwards empty; 99 lies beyond the
    // counts used here, so no line is empty then.
    auto make = [](int count, int emptyFrom) {
        std::list<std::string> l;
        for (int i = 1; i <= count; i++)
            l.push_back(i >= emptyFrom ? "" : std::to_string(i));
        return l;
    };
    struct {
        const char *what;
        std::list<std::string> lines;
        size_t first, count; // first line taken (1-based) and lines in the text
    } cases[] = {
        {"25 lines", make(25, 99), 6, 20},
        {"20 lines", make(20, 99), 1, 20},
        {"30 lines, the last 5 empty", make(30, 26), 6, 25},
        {"fewer than 20 that count", make(30, 19), 1, 30},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        fwdbResponse r("Filesystem", "", lines(c.lines), 0, "", "j");
        r.readResponce("backups", "");
        std::string out = json_string_value(json_object_get(r.getResponse().Value(), "output"));
        std::string expected;
        size_t i = 1;
        for (const std::string &l : c.lines)
            if (i++ >= c.first) expected += l + "\n";
        EXPECT_EQ(out, expected);
        // Every line is followed by a newline, the last one too, so the number of newlines equals
        // the number of lines taken.
        EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), (long)c.count);
    }
}

// A recovery's sources, by the child's exit status.
TEST_F(ReaderTest, a_recovery_lists_its_sources_as_failures_when_the_child_failed)
{
    struct {
        // No statistics are read here, so the exit status alone decides. Zero lists both sources
        // as successful, 1 fails them with the general text, and -2 has a text of its own about
        // the port.
        int exitStatus;
        const char *expected;
    } cases[] = {
        {0, "ok:/r1:ok:/r2\n"},
        {1, "failed:/r1:ARF0001:Restore statistics are not generated due to an internal "
            "error.:failed:/r2:ARF0001:"
            "Restore statistics are not generated due to an internal error.\n"},
        {-2,
         "failed:/r1:ARF0001:binding error: port is already in use:failed:/r2:ARF0001:binding error: port is "
         "already in use\n"},
    };
    for (auto &c : cases) {
        fwdbResponse r("Filesystem", "recover -s zq1", lines(), c.exitStatus, "", "j");
        r.sources = {{"/r1", "t1", "", ""}, {"/r2", "t2", "", ""}};
        r.readResponce("Recovery", "full");
        // In a recovery entry backupTime carries the first field of the source, which is /r1 or
        // /r2 here and not a time.
        EXPECT_EQ(jqResponse(r,
                             "[(.successfulSources[] | \"ok\", .backupTime), (.failedSources[] | \"failed\", "
                             ".backupTime, .errorCode, (.alertArguments[] | select(.argumentName == "
                             "\"errString\") | .argumentValue))] | join(\":\")"),
                  c.expected)
            << c.exitStatus;
        // The recovery response calls this member "command", where the backup response uses
        // "backupCommand".
        EXPECT_EQ(jq(".command", "response.json"), "recover -s zq1\n");
    }
}

} // namespace

// A recovery's statistics file is written, then those of other jobs that
// nothing read within a day go; a controller's file not yet read, the run's
// own and the other kinds of file in the tmp folder stay, and a planted link
// is removed as a link, never followed.
TEST_F(ResponseTest, a_recovery_removes_the_statistics_files_nothing_read_within_a_day)
{
    // The link's target lies outside the tmp folder, so a clean-up that followed the link would be
    // seen to damage a file it has no business with.
    const std::string outside = dir.file("outside.json");
    std::ofstream(outside) << "{}";
    struct row {
        const char *name;
        const char *age; // for touch -d; null: now
        // A file goes only if it has the recovery prefix, the .json ending and an age above one
        // day: 36 hours is past the limit and 23 hours is not. Names that miss the prefix or the
        // ending stay however old they are.
        bool stays;
    } rows[] = {
        {"recovery_stats_old.json", "36 hours ago", false},
        {"recovery_stats_pending.json", nullptr, true},
        {"recovery_stats_day.json", "23 hours ago", true},
        {"recovery_stats_j2.json", "36 hours ago", true}, // the run's own, rewritten
        {"backup_stats_old.json", "36 hours ago", true},
        {"recovery_stats_old.txt", "36 hours ago", true},
        {"yrmi_general_error.json", "36 hours ago", true},
        {"recovery_stats_link.json", "36 hours ago", false},
    };
    for (const row &r : rows) {
        std::string path = tmp + "/" + r.name;
        // The link has to be created as such; opening this path as a stream would make a plain
        // file and leave the link case untested.
        if (strcmp(r.name, "recovery_stats_link.json") == 0)
            std::filesystem::create_symlink(outside, path);
        else
            std::ofstream(path) << "{}";
        if (r.age != nullptr) {
            // The -h option sets the time of the link itself. Without it touch would age the
            // target and the link would look new.
            ASSERT_EQ(system(("touch -h -d '" + std::string(r.age) + "' '" + path + "'").c_str()), 0);
        }
    }
    // A folder with a matching name and a sufficient age must survive, because the clean-up is for
    // files and links.
    std::filesystem::create_directories(tmp + "/recovery_stats_folder.json");
    ASSERT_EQ(system(("touch -d '36 hours ago' '" + tmp + "/recovery_stats_folder.json'").c_str()), 0);

    std::map<std::string, ResponseStatistics> stats = {{"1700000001", source("1700000001", "SUCCESS")}};
    EXPECT_NO_THROW(write_recovery_statistics(stats, "j2"));
    for (const row &r : rows)
        EXPECT_EQ(std::filesystem::exists(std::filesystem::symlink_status(tmp + "/" + r.name)), r.stays)
            << r.name;
    EXPECT_NE(kptest::slurp(tmp + "/recovery_stats_j2.json").find("1700000001"), std::string::npos);
    EXPECT_TRUE(std::filesystem::is_directory(tmp + "/recovery_stats_folder.json"));
    EXPECT_EQ(kptest::slurp(outside), "{}");

    // A run whose file cannot be written removes nothing.
    std::ofstream(tmp + "/recovery_stats_old.json") << "{}";
    // This file is old enough to be removed, so its survival below can only be due to the failed
    // write.
    ASSERT_EQ(system(("touch -d '36 hours ago' '" + tmp + "/recovery_stats_old.json'").c_str()), 0);
    try {
        // The identifier becomes part of a file name, and "../" would lead out of the tmp folder.
        // It is refused with an error, and the clean-up, which comes after a successful write, is
        // not reached.
        write_recovery_statistics(stats, "../j3");
        ADD_FAILURE() << "a job identifier that names a path";
    } catch (const errfailure &x) {
        EXPECT_EQ(x.info()->stx.msgnum, 199948);
    }
    EXPECT_TRUE(std::filesystem::exists(tmp + "/recovery_stats_old.json"));
}
