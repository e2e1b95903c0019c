// Recovery requests as kelrecover reads them: request files and the
// controller's job files made from one valid document by jq filters, each
// refused with its own text or read into the request's fields; number texts,
// the cloud block of a "CLOUD" source, and the symbolic-link map.
#include "agent/recover/RecoveryRequest.h"
#include "bxr/lib/bxrdirs.h"
#include "tests/support/freshprocess.h"
#include "tests/support/tempdir.h"

#include <fstream>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string>
#include <sys/stat.h>

namespace
{

const char *const RequestFileText = R"({
  "version": "1.0", "recoveryLevel": "Flr", "assetSourcePath": "/nas/share",
  "assetRecoveryPath": "/restore/here", "flrTimestamp": "1700000000",
  "traceContext": "trace-1", "encryptionLevel": "high", "encryptionOverWire": true,
  "container": [
    {"taskId": "t1", "naturalId": "n1", "ssid": "s1", "size": "4096", "assetName": "a1",
     "clientName": "c1", "assetTraceContext": "at1",
     "fileList": [{"fileName": "/nas/share/x", "fileSize": "10"}, {"fileName": "/nas/share/y", "fileSize": " 20"}]},
    {"taskId": "t2", "naturalId": "n2", "ssid": "s2", "size": "7", "assetName": "a2", "clientName": "c2",
     "fileList": []}
  ],
  "agentBus": {"endpoint": "tcp://127.0.0.1:5555", "jobId": "j1"},
  "symLinksInfo": [{"srcPath": "/a", "targetPath": "/b"}, {"srcPath": "/c", "targetPath": "/d"},
                   {"srcPath": "/a", "targetPath": "/e"}]
})";

const char *const JobFileText = R"({
  "arguments": {
    "type": "FileRestore",
    "restoreArguments": {
      "restoreParameters": {"formatType": "QMSF", "traceContext": "jt", "encryptionLevel": "none",
                            "encryptionOverWire": false},
      "sourceDestinationInfo": [{"sourceInfo": {"assetName": "a1", "taskId": "t1", "assetTraceContext": "x"}},
                                {"sourceInfo": {"assetName": "a2", "taskId": "t2"}}],
      "sourceLocationInfo": [{"type": "DISK"}],
      "agentBus": {"endpoint": "tcp://127.0.0.1:5556"}
    }
  }
})";

// A cloud source of two object stores; the second one's values remain.
const char *const CloudFilter =
    ".arguments.restoreArguments |= (.restoreType = \"full\" | .sourceLocationInfo = ["
    "{\"type\": \"CLOUD\", \"subType\": \"aws\", \"objectStore\": {\"storageClass\": \"s0\", "
    "\"connectionPath\": "
    "\"p0\", \"cloudUnitBucketName\": \"b0\", \"region\": \"r0\"}},"
    "{\"type\": \"CLOUD\", \"objectStore\": {\"storageClass\": \"s1\", \"connectionPath\": \"p1\", "
    "\"cloudUnitBucketName\": \"b1\", \"endPoint\": \"e1\", \"gateWayInfo\": {\"proxyHost\": {\"value\": "
    "\"ph\"}, "
    "\"proxyScheme\": \"https\", \"proxyPassword\": \"cHc=\", \"proxyUsername\": \"pu\", \"proxyPort\": "
    "3128}}}])";

// Writes text, changed by the jq filter, to path.
void make_file(const std::string &text, const std::string &filter, const std::string &path)
{
    std::string base = path + ".base";
    std::ofstream(base) << text;
    std::string cmd = "jq '" + filter + "' '" + base + "' > '" + path + "'";
    ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
}

struct LoadResult {
    bool ok;
    std::string said; // standard error
};

LoadResult load(const char *requestPath, const std::string &jobId, std::unique_ptr<RecoveryRequest> &slot)
{
    testing::internal::CaptureStderr();
    bool ok = load_recovery_request(requestPath, jobId, slot);
    return {ok, testing::internal::GetCapturedStderr()};
}

TEST(RecoveryRequest, RequestFilesAreReadOrRefusedWithTheirText)
{
    kptest::tempdir dir;
    struct {
        const char *filter;
        const char *error; // "" when the request is read
    } rows[] = {
        {".", ""},
        {".version = \"1.1\"", "JSON version is unsupported."},
        {".recoveryLevel = \"flr\"", "The recovery level is neither 'Flr' nor 'Image'."},
        {"del(.flrTimestamp)", "Missing attribute from recover request."},
        {"del(.flrTimestamp) | .recoveryLevel = \"Image\"", ""},
        {".assetSourcePath = \"\"", "Missing NAS asset source."},
        {"del(.assetSourcePath)", "Missing attribute from recover request."},
        {"del(.version)", "Missing attribute from recover request."},
        {".encryptionOverWire = \"yes\"", "Unable to parse the metadata in JSON file."},
        {".assetRecoveryPath = 5", "Unable to parse the metadata in JSON file."},
        {"del(.container[0].assetTraceContext)", ""},
        {"del(.container[1].clientName)", "Missing attribute in container."},
        {".container[0].size = 12", "Unable to parse the container in JSON file. "},
        {".container[0] = \"x\"", "Unable to parse the container in JSON file. "},
        {"del(.container[0].fileList)", "Missing file list attribute."},
        {".recoveryLevel = \"Image\" | del(.container[].fileList)", ""},
        {"del(.container[0].fileList[1].fileSize)", "Missing attribute in file list."},
        {".container[0].fileList[0].fileName = 1", "Unable to parse the file list in JSON file. "},
        {".container = []", "Container is empty in JSON request."},
        {"del(.container)", "Unable to get containers from JSON file."},
        {"del(.agentBus)", "Missing attribute from recover request."},
        {".agentBus = \"x\"", "Unable to parse the agentbus information in JSON file."},
        {"[.]", "Unable to parse the metadata in JSON file."},
    };
    std::string path = dir.file("request.json");
    for (const auto &r : rows) {
        ASSERT_NO_FATAL_FAILURE(make_file(RequestFileText, r.filter, path));
        std::unique_ptr<RecoveryRequest> slot;
        LoadResult got = load(path.c_str(), "ignored", slot);
        if (*r.error == '\0') {
            EXPECT_TRUE(got.ok) << r.filter << ": " << got.said;
            EXPECT_NE(slot, nullptr) << r.filter;
            EXPECT_EQ(got.said, "") << r.filter;
        } else {
            EXPECT_FALSE(got.ok) << r.filter;
            EXPECT_EQ(slot, nullptr) << r.filter;
            EXPECT_NE(got.said.find(std::string("JSON is invalid for recovery request. ") + r.error),
                      std::string::npos)
                << r.filter << ": " << got.said;
        }
    }
    std::ofstream(path) << "{\"version\": ";
    std::unique_ptr<RecoveryRequest> slot;
    LoadResult got = load(path.c_str(), "", slot);
    EXPECT_FALSE(got.ok);
    EXPECT_NE(got.said.find(
                  "JSON is invalid for recovery request. Unable to read the JSON file of recovery request: "),
              std::string::npos)
        << got.said;
}

TEST(RecoveryRequest, ARequestFileFillsEveryField)
{
    kptest::tempdir dir;
    std::string path = dir.file("request.json");
    ASSERT_NO_FATAL_FAILURE(make_file(RequestFileText, ".", path));
    std::unique_ptr<RecoveryRequest> slot;
    ASSERT_TRUE(load(path.c_str(), "", slot).ok);
    const RecoveryRequest &r = *slot;
    EXPECT_EQ(r.path, path);
    EXPECT_EQ(r.metadata.version, "1.0");
    EXPECT_EQ(r.metadata.level, 1);
    EXPECT_EQ(r.metadata.assetSourcePath, "/nas/share");
    EXPECT_EQ(r.metadata.assetRecoveryPath, "/restore/here");
    EXPECT_EQ(r.metadata.flrTimestamp, "1700000000");
    EXPECT_TRUE(r.metadata.encryptionOverWire);
    EXPECT_EQ(r.metadata.encryptionLevel, "high");
    EXPECT_EQ(r.metadata.traceContext, "trace-1");
    ASSERT_EQ(r.assets.size(), 2u);
    const RequestAsset &a = r.assets.front();
    EXPECT_EQ(a.taskId + a.naturalId + a.ssid + a.assetName + a.clientName + a.assetTraceContext,
              "t1n1s1a1c1at1");
    EXPECT_EQ(a.size, 4096);
    ASSERT_EQ(a.files.size(), 2u);
    EXPECT_EQ(a.files.front().fileName, "/nas/share/x");
    EXPECT_EQ(a.files.front().fileSize, 10);
    EXPECT_EQ(a.files.back().fileSize, 20);
    EXPECT_EQ(a.files.back().second, "");
    EXPECT_TRUE(r.assets.back().files.empty());
    EXPECT_EQ(r.assets.back().assetTraceContext, "");
    EXPECT_EQ(r.agentBus, R"({"agentBus":{"endpoint":"tcp://127.0.0.1:5555","jobId":"j1"}})");
    EXPECT_EQ(r.cloud, nullptr);
    std::map<std::string, std::string> links{{"stale", "entry"}};
    r.readSymlinks(links);
    EXPECT_EQ(links, (std::map<std::string, std::string>{{"/a", "/e"}, {"/c", "/d"}}));

    // The working copy shares the document and has no assets of its own.
    RecoveryRequest copy(r.path, r.document, r.metadata, r.agentBus);
    EXPECT_EQ(copy.document.Value(), r.document.Value());
    EXPECT_EQ(copy.metadata.assetSourcePath, "/nas/share");
    EXPECT_TRUE(copy.assets.empty());
    copy.readSymlinks(links);
    EXPECT_EQ(links.size(), 2u);

    struct {
        const char *filter;
        const char *error;
    } bad[] = {{"del(.symLinksInfo)", "'symlinksinfo' node is missing in the JSON."},
               {"del(.symLinksInfo[1].targetPath)", "Missing attribute in container."},
               {".symLinksInfo[0].srcPath = []", "Unable to parse the container in JSON file. "}};
    for (const auto &b : bad) {
        ASSERT_NO_FATAL_FAILURE(make_file(RequestFileText, b.filter, path));
        RecoveryRequest other(path);
        try {
            other.readSymlinks(links);
            ADD_FAILURE() << b.filter;
        } catch (const RecoveryErrMsgException &e) {
            EXPECT_EQ(std::string(e.what()).rfind(b.error, 0), 0u) << b.filter << ": " << e.what();
        }
    }
}

TEST(RecoveryRequest, NumberTexts)
{
    struct {
        const char *text;
        int32_t value;
    } rows[] = {{"12abc", 12},
                {"abc", 0},
                {"", 0},
                {"  -7", -7},
                {"99999999999", INT32_MAX},
                {"-99999999999", INT32_MIN},
                {"2147483647", INT32_MAX}};
    for (const auto &r : rows)
        EXPECT_EQ(requestNumber(r.text), r.value) << r.text;
}

TEST(RecoveryRequest, JobFilesAreReadFromTheTmpFolderAndFaultsDoNotStopTheRun)
{
    if (!kptest::in_fresh_process()) return;
    kptest::tempdir dir;
    setenv("BXR_DIR_PATH", dir.path().c_str(), 1);
    std::string tmp = find_bxrtmpdir();
    ASSERT_EQ(mkdir(tmp.c_str(), 0700), 0);
    std::string path = tmp + "/recovery_123.json";

    std::unique_ptr<RecoveryRequest> slot;
    LoadResult got = load(nullptr, "", slot);
    EXPECT_TRUE(got.ok);
    EXPECT_EQ(slot, nullptr);
    got = load(nullptr, "123", slot); // the controller wrote no file
    EXPECT_TRUE(got.ok);
    EXPECT_EQ(slot, nullptr);

    ASSERT_NO_FATAL_FAILURE(make_file(JobFileText, ".", path));
    got = load(nullptr, "123", slot);
    ASSERT_TRUE(got.ok);
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(got.said, "");
    EXPECT_EQ(slot->path, path);
    EXPECT_EQ(slot->type, "FileRestore");
    EXPECT_EQ(slot->formatType, "QMSF");
    EXPECT_EQ(slot->metadata.traceContext, "jt");
    EXPECT_EQ(slot->metadata.encryptionLevel, "none");
    ASSERT_EQ(slot->assets.size(), 2u);
    EXPECT_EQ(slot->assets.front().assetName + slot->assets.front().taskId +
                  slot->assets.front().assetTraceContext,
              "a1t1x");
    EXPECT_EQ(slot->assets.back().size, 0);
    EXPECT_EQ(slot->cloud, nullptr); // a "DISK" source reads no object store
    EXPECT_EQ(slot->agentBus, R"({"agentBus":{"endpoint":"tcp://127.0.0.1:5556"}})");

    ASSERT_NO_FATAL_FAILURE(make_file(JobFileText, CloudFilter, path));
    slot.reset();
    ASSERT_TRUE(load(nullptr, "123", slot).ok);
    ASSERT_NE(slot->cloud, nullptr);
    const RequestCloud &c = *slot->cloud;
    EXPECT_EQ(c.provider, "aws");
    EXPECT_EQ(c.restoreType, "full");
    EXPECT_EQ(c.storageClass + c.connectionPath + c.cloudUnitBucketName, "s1p1b1");
    EXPECT_EQ(c.region, "");
    EXPECT_EQ(c.endPoint, "e1");
    EXPECT_EQ(c.proxyHost + c.proxyScheme + c.proxyPassword + c.proxyUsername, "phhttpscHc=pu");
    EXPECT_EQ(c.proxyPort, 3128);

    struct {
        std::string filter;
        const char *error;
    } rows[] = {
        {"del(.arguments)", "Missing attribute from recover request."},
        {"del(.arguments.type)", "Missing attribute from recover request."},
        {".arguments = []", "'arguments' is not a JSON object"},
        {".arguments.restoreArguments.restoreParameters = \"x\"",
         "Unable to parse the container in JSON file. 'restoreParameters' is not a JSON object"},
        {".arguments.restoreArguments.sourceDestinationInfo = []", "sourceDestinationInfo cannot be empty"},
        {"del(.arguments.restoreArguments.sourceDestinationInfo)",
         "Unable to get sourceDestinationInfo from JSON file."},
        {"del(.arguments.restoreArguments.restoreParameters)", "Missing attribute in container."},
        {"del(.arguments.restoreArguments.sourceDestinationInfo[1].sourceInfo.taskId)",
         "Missing attribute in container."},
        {".arguments.restoreArguments.sourceLocationInfo = []", "sourceLocationInfo cannot be empty"},
        {"del(.arguments.restoreArguments.sourceLocationInfo)",
         "Unable to get sourceLocationInfo from JSON file."},
        {std::string(CloudFilter) + " | del(.arguments.restoreArguments.restoreType)",
         "Missing attribute in container."},
        {std::string(CloudFilter) +
             " | .arguments.restoreArguments.sourceLocationInfo[1].objectStore.gateWayInfo"
             ".proxyPort = \"3128\"",
         "Unable to parse the container in JSON file. "},
        {"del(.arguments.restoreArguments.agentBus)", "Missing attribute from recover request."},
    };
    for (const auto &r : rows) {
        ASSERT_NO_FATAL_FAILURE(make_file(JobFileText, r.filter, path));
        slot.reset();
        got = load(nullptr, "123", slot);
        EXPECT_TRUE(got.ok) << r.filter;
        EXPECT_NE(got.said.find(std::string("JSON is invalid for recovery request. ") + r.error),
                  std::string::npos)
            << r.filter << ": " << got.said;
    }
}

} // namespace
