// The response file of a request-driven recovery, from records made here:
// its name beside the request, how records are classified (one cancelled
// record makes every source cancelled) and the overall status of each mix,
// counters written as decimal texts, the run's own error object, and the
// ARF0001 error a failed run without an alert is given.
#include "agent/recover/ResponseFile.h"
#include "agent/recover/RunIdentity.h"
#include "tests/support/tempdir.h"
#include "tests/support/textfiles.h"

#include <fstream>
#include <gtest/gtest.h>
#include <string.h>
#include <string>
#include <vector>

namespace
{

std::string jq(const std::string &filter, const std::string &path)
{
    return kptest::command_output("jq -r '" + filter + "' '" + path + "'");
}

recover_chunked_asset_info record(const char *id, int status, const char *resultStatus)
{
    recover_chunked_asset_info r;
    r.backupId = id;
    r.status = status;
    r.backup.taskId = ustring(std::string("task-") + id);
    r.backup.assetName = "/data/x";
    r.options.fileLevel = true;
    r.result.status = resultStatus;
    r.result.fileCount = 12;
    r.result.dataTransferred = 18446744073709551615ull;
    r.result.startTime = "100";
    r.result.endTime = "160";
    return r;
}

TEST(RecoveryResponse, TheResponseFileLiesBesideTheRequest)
{
    struct {
        const char *request, *response;
    } cases[] = {
        {"/tmp/recovery_42.json", "/tmp/recovery_42_response.json"},
        {"/tmp/req", "/tmp/req_response.json"},
        {"/a.json/b.json", "/a.json/b_response.json"},
        // a ".json" in a folder's name is no part of the file's own
        {"/jobs/x.json.d/req", "/jobs/x.json.d/req_response.json"},
        {"/jobs/x.json/req.json", "/jobs/x.json/req_response.json"},
        {"/jobs/x.json/", "/jobs/x.json/_response.json"},
        {"req.json", "req_response.json"},
    };
    for (auto &c : cases)
        EXPECT_EQ(responseFilePath(c.request), c.response) << c.request;
}

TEST(RecoveryResponse, RecordsAreClassifiedAndTheStatusFollowsTheMix)
{
    kptest::tempdir dir;
    run_identity().jobId = "job-1";
    struct {
        const char *what;
        std::vector<recover_chunked_asset_info> records;
        const char *status;
        int successful, failed, cancelled;
    } cases[] = {
        {"all succeeded", {record("1", 0, "SUCCESS"), record("2", 0, "SUCCESS")}, "SUCCESS", 2, 0, 0},
        {"one failed", {record("1", 0, "SUCCESS"), record("2", -1, "FAILURE")}, "PARTIAL_SUCCESS", 1, 1, 0},
        {"only failures", {record("1", -1, "FAILURE"), record("2", -1, "FAILURE")}, "FAILURE", 0, 2, 0},
        {"no records", {}, "FAILURE", 0, 0, 0},
        {"one cancelled", {record("1", 0, "SUCCESS"), record("2", -1, "CANCELED")}, "CANCELED", 0, 0, 2},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = dir.file("r.json");
        writeRecoveryResponse(path, c.records, "/restore/here", "[kelrecover -j r.json]", ErrorAlert());
        EXPECT_EQ(jq(".response.status", path), std::string(c.status) + "\n");
        const std::string instance = ".response.applicationInstances[0].";
        EXPECT_EQ(jq(instance + "successfulSources | length", path), std::to_string(c.successful) + "\n");
        EXPECT_EQ(jq(instance + "failedSources | length", path), std::to_string(c.failed) + "\n");
        EXPECT_EQ(jq(instance + "cancelledSources | length", path), std::to_string(c.cancelled) + "\n");
        EXPECT_EQ(jq(instance + "command", path), "[kelrecover -j r.json]\n");
        EXPECT_EQ(jq(instance + "applicationInstance", path), "Filesystem\n");
        EXPECT_EQ(jq(".response.jobId", path), "job-1\n");
        EXPECT_EQ(jq(".response.mountUrl", path), "\n") << "the path lies on no network share";
        EXPECT_EQ(jq(".response.authToken | test(\"^[0-9]+$\")", path), "true\n");
        EXPECT_EQ(jq(".errors", path), "\n");
        if (!c.records.empty()) {
            EXPECT_EQ(jq("[.response.applicationInstances[0] | .successfulSources, .failedSources, "
                         ".cancelledSources | .[]] | .[0] | .fileCount, .dataTransferred, .recoveryLevel, "
                         ".backupTime, .startTime",
                         path),
                      "12\n18446744073709551615\nFlr\n1\n100\n")
                << "counters are written as texts, whole";
            EXPECT_EQ(jq("[.. | .fileCount? | select(. != null) | type] | unique | join(\",\")", path),
                      "string\n");
        }
    }
}

TEST(RecoveryResponse, AFailedRunWithoutAnAlertGetsTheGeneralRecoveryError)
{
    kptest::tempdir dir;
    std::string request = dir.file("recovery_7.json");
    std::vector<recover_chunked_asset_info> results{record("7", -1, "FAILURE")};
    RecoveryResult summary;
    writeResponseFile(request, "1798639541", true, results, summary, nullptr, "/restore");
    std::string path = dir.file("recovery_7_response.json");
    EXPECT_STREQ(summary.alert.errorCode, "ARF0001");
    EXPECT_EQ(jq(".errors.errorCode", path), "ARF0001\n");
    EXPECT_EQ(jq(".errors.alertArguments | map(select(.argumentName == \"backupTime\" or .argumentName == "
                 "\"volumeName\") | .argumentValue) | join(\",\")",
                 path),
              "1798639541,/restore\n");
    EXPECT_EQ(jq(".errors | has(\"remediation\")", path), "false\n");
    EXPECT_EQ(jq(".response.status", path), "FAILURE\n");

    // An alert already set is kept as it is; a successful run writes no error object.
    RecoveryResult kept;
    set_error_alert_code("ARF0004", &kept.alert);
    writeResponseFile(request, "1", true, results, kept, nullptr, "/restore");
    EXPECT_EQ(jq(".errors.errorCode", path), "ARF0004\n");
    RecoveryResult fine;
    writeResponseFile(request, "1", false, {record("1", 0, "SUCCESS")}, fine, nullptr, "/restore");
    EXPECT_EQ(jq(".errors", path), "\n");
    EXPECT_EQ(jq(".errors | type", path), "string\n");
}

TEST(RecoveryResponse, AnUnwritableResponseFileIsThrown)
{
    EXPECT_THROW(writeRecoveryResponse("/nonexistent-folder/x/r.json", {}, "", "", ErrorAlert()),
                 libcpp::JSONNode::JSONNodeException);
}

} // namespace

// The share of the recovery path from a mount table in /proc/mounts form:
// the first cifs, nfs3 or nfs4 entry whose folder begins the path.
TEST(RecoveryResponse, TheMountUrlIsTheFirstNetworkShareHoldingTheRecoveryPath)
{
    kptest::tempdir dir;
    const std::string table = dir.file("mounts");
    struct {
        const char *line; // one mount-table entry
        const char *path; // the asset recovery path
        const char *want; // the share, "" for none
    } cases[] = {
        {"server:/export /mnt/share nfs4 rw,relatime,vers=4.2 0 0", "/mnt/share/restore", "server:/export"},
        {"filer:/vol/a /mnt/share nfs3 rw 0 0", "/mnt/share/restore", "filer:/vol/a"},
        {"//win/data /mnt/cifs cifs rw,vers=3.0 0 0", "/mnt/cifs/r", "//win/data"},
        {"server:/export /mnt/share nfs rw 0 0", "/mnt/share/restore", ""}, // neither nfs3 nor nfs4
        {"/dev/sda1 /mnt/share ext4 rw 0 0", "/mnt/share/restore", ""},
        {"server:/export /mnt/share nfs4 rw 0 0", "/srv/restore", ""},
        {"server:/export /mnt/share nfs4 rw 0 0", "", ""},
        {"server:/export /mnt/share NFS4 rw 0 0", "/mnt/share/r", ""}, // the type is compared exactly
        {"srv:/with\\040space /mnt/my\\040share cifs rw 0 0", "/mnt/my share/x", "srv:/with space"},
        // by whole components: a sibling whose name begins with the mount's is on none
        {"//filer/share /mnt/share cifs rw 0 0", "/mnt/share", "//filer/share"},
        {"//filer/share /mnt/share cifs rw 0 0", "/mnt/share/", "//filer/share"},
        {"//filer/share /mnt/share cifs rw 0 0", "/mnt/shareX", ""},
        {"//filer/share /mnt/share cifs rw 0 0", "/mnt/shareX/restore", ""},
        {"server:/export /mnt/share nfs4 rw 0 0", "/mnt/share.old/restore", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        std::ofstream(table) << "proc /proc proc rw 0 0\n" << c.line << "\n";
        EXPECT_EQ(recoveryShare(c.path, table.c_str()), c.want) << c.path;
    }
    // The first matching share wins; the lines before it are passed over.
    std::ofstream(table) << "/dev/sda1 / ext4 rw 0 0\n"
                         << "one:/a /mnt nfs3 rw 0 0\n"
                         << "two:/b /mnt/share nfs4 rw 0 0\n";
    EXPECT_EQ(recoveryShare("/mnt/share/x", table.c_str()), "one:/a");
    std::ofstream(table) << "two:/b /mnt/share nfs4 rw 0 0\n"
                         << "one:/a /mnt nfs3 rw 0 0\n";
    EXPECT_EQ(recoveryShare("/mnt/share/x", table.c_str()), "two:/b");
    // A table that cannot be read gives no share.
    EXPECT_EQ(recoveryShare("/mnt/share/x", dir.file("none").c_str()), "");
}
