// The copies discovery of the local catalogue in a private installation:
// paging of both kinds of rows with a cursor each, the fields of a copy from
// 19- and 16-column rows, the results file appended to and removed only when
// the command made it, and the failures of the request and the catalogue.
#include "agent/controller/BackupDiscoverCommand.h"
#include "agent/controller/ControllerExceptions.h"
#include "bxr/lib/bxrdirs.h"
#include "tests/support/privatens.h"
#include "tests/support/tempdir.h"
#include "tests/support/textfiles.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

// With C linkage the linker matches this function by name alone, so a changed parameter list at
// its definition would go unnoticed here.
extern "C" void bxr_backup_server_type_set(int kind);

namespace
{

// Everything below this root lies on the tmpfs that SetUp mounts over /opt, so the tests leave a
// real installation on the host as it is.
const char ROOT[] = "/opt/quenapps/fileward";
// The path spells out ROOT again, so the two must be changed together, along with the directory
// list in SetUp.
const char CATALOG[] = "/opt/quenapps/fileward/settings/fwdb.rec";

// Quotes an argument for the shell but escapes nothing inside it. The text must hold no single
// quote, which is why the jq filters below use double quotes.
std::string q(const std::string &s)
{
    return "'" + s + "'";
}

// The last three columns, naturalId, endTime and basePath, are the ones TABLE16 lacks. Several
// tests insert with a bare VALUES list, so the order of the columns matters as well as their
// names.
const char TABLE19[] =
    "CREATE TABLE tbl_backups (transactionID INTEGER, savesetName TEXT, backupLevel TEXT, technology TEXT, "
    "startTime INTEGER, savesetRetention INTEGER, sizeInBytes INTEGER, devicePath TEXT, zqhostName TEXT, "
    "zqUser "
    "TEXT, subspace TEXT, files TEXT, mdataFile TEXT NOT NULL DEFAULT '', xdr BLOB, jobId TEXT, "
    "isbackupdeleted "
    "INTEGER, naturalId TEXT, endTime INTEGER, basePath TEXT);";
// Holds the first sixteen columns of TABLE19 in the same order. A row of this table has no end
// time, natural identifier or base path, so the command must find those values elsewhere.
const char TABLE16[] =
    "CREATE TABLE tbl_backups (transactionID INTEGER, savesetName TEXT, backupLevel TEXT, technology TEXT, "
    "startTime INTEGER, savesetRetention INTEGER, sizeInBytes INTEGER, devicePath TEXT, zqhostName TEXT, "
    "zqUser "
    "TEXT, subspace TEXT, files TEXT, mdataFile TEXT NOT NULL DEFAULT '', xdr BLOB, jobId TEXT, "
    "isbackupdeleted "
    "INTEGER);";

struct BackupDiscover : ::testing::Test {
    kptest::tempdir dir;
    void SetUp() override
    {
        KP_SKIP_WITHOUT_PRIVATE_MOUNTS();
        // The order matters: the namespace is split off first, then its mounts are made private so
        // that nothing propagates back to the host, and only then is /opt covered. A failing step
        // stops the chain and skips the test. Each SetUp mounts a new tmpfs, so a test starts with
        // an empty /opt even when several run in one process.
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", "/opt", "tmpfs", 0, "mode=0755") != 0)
            GTEST_SKIP() << "needs root for a private /opt";
        // mkdir makes one level at a time, so each parent stands before its children in the list.
        for (const char *d : {"/opt/quenapps", ROOT, "/opt/quenapps/fileward/settings",
                              "/opt/quenapps/fileward/tmp", "/opt/quenapps/fileward/logs"})
            mkdir(d, 0700);
        setenv("BXR_DIR_PATH", ROOT, 1);
        bxr_backup_server_type_set(BXR_INST_FWDQUORALINK);
    }
    // Passes the statements in a file, so the quotes in the SQL need no shell escaping. sqlite3
    // creates the catalogue if there is none. A failed ASSERT leaves only this helper, so callers
    // wrap it in ASSERT_NO_FATAL_FAILURE to stop the test too.
    void sql(const std::string &text)
    {
        std::ofstream(dir.file("s.sql"), std::ios::trunc) << text;
        auto r = kptest::command_result("sqlite3 " + q(CATALOG) + " < " + q(dir.file("s.sql")) + " 2>&1");
        ASSERT_EQ(r.first, 0) << r.second;
    }
    // Pastes both arguments into the JSON unescaped, so they must already be valid JSON text. The
    // contexts are objects joined by commas, and an empty string gives an empty list. An empty
    // results name leaves the choice of the file to the command.
    static std::string request(const std::string &results, const std::string &contexts)
    {
        return R"({"command": "discovery", "arguments": {"discoveryType": "COPIES", "discoveryArguments": {"resultsFilename": ")" +
               results + R"(", "copyDiscoveryContextList": [)" + contexts + "]}}}";
    }
    // The wanted identifier goes first and "other" second, and the tests expect the first one back
    // in assetIds[0]. The name is inserted as it is, so backslashes in it must be escaped for JSON
    // by the caller.
    static std::string context(const std::string &name, const std::string &id, const std::string &start)
    {
        return R"({"asset": {"name": ")" + name + R"(", "naturalIds": [")" + id +
               R"(", "other"]}, "lastBackupEndTime": ")" + start + "\"}";
    }
    // Parses before it executes, as the command requires its arguments first. An exception from
    // either step passes to the caller before answer.json is written, so that file then still
    // holds the answer of an earlier run.
    std::string run(const std::string &text)
    {
        libcpp::JSONNode req(text);
        BackupDiscoverCommand c(req);
        c.parse();
        c.execute();
        std::string out = c.result().ToString(false);
        std::ofstream(dir.file("answer.json"), std::ios::trunc) << out;
        return out;
    }
    // The error output is merged in, so a missing file or a bad filter shows up as the compared
    // text instead of an empty string. One trailing newline is removed; a null value would read as
    // "null".
    std::string jq(const std::string &file, const std::string &filter)
    {
        std::string out = kptest::command_output("jq -r " + q(filter) + " " + q(file) + " 2>&1");
        if (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    }
};

// The two kinds interleave: the even identifiers run from 2 to 5000, the odd ones from 1 to 2399.
// With one cursor for both, the "#" rows would move it to 5000 and the JSON rows would be lost.
// The last three rows are left out for a NULL files text, another saveset name and another natural
// identifier.
TEST_F(BackupDiscover, BothKindsArePagedWithACursorEach)
{
    // 2500 rows of the "#" kind at even identifiers, 1200 of the JSON kind at
    // odd ones below the last even one, and rows that must not be reported.
    ASSERT_NO_FATAL_FAILURE(sql(
        std::string(TABLE19) +
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2500) "
        "INSERT INTO tbl_backups (transactionID, savesetName, backupLevel, technology, startTime, "
        "sizeInBytes, "
        "devicePath, zqhostName, zqUser, files, jobId, naturalId, endTime, basePath) "
        "SELECT 2 * i, '/data', 'full', 'FBB', 1000 + i, 10, 'su1', 'zq1', 'backup', '#/data/f' || i || '#', "
        "'j-' || i, 'nid-1', 2000 + i, 'client7' FROM n;"
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 1199) "
        "INSERT INTO tbl_backups (transactionID, savesetName, backupLevel, technology, startTime, "
        "sizeInBytes, "
        "devicePath, zqhostName, zqUser, files, jobId, naturalId, endTime, basePath) "
        "SELECT 2 * i + 1, '/data', 'incr', 'FBB', 1000 + i, 10, 'su1', 'zq1', 'backup', "
        "'{\"files\": [{\"file\": {\"name\": \"/data/j' || i || '\"}}]}', 'j', 'nid-1', 0, 'client7' FROM n;"
        "INSERT INTO tbl_backups (transactionID, savesetName, files, naturalId) VALUES (9001, '/data', NULL, "
        "'nid-1'),"
        " (9002, '/other', '#x#', 'nid-1'), (9003, '/data', '#x#', 'nid-2');"));
    // Both contexts name the same asset, and their copies are listed twice rather than merged. The
    // lower bound is compared with the transaction identifier, despite its key: row 4992 has end
    // time 4496, below 4990, and is still reported. The bound itself is excluded, and an empty one
    // reports from the first row.
    run(request(dir.file("copies.json"),
                context("/data", "nid-1", "") + "," + context("/data", "nid-1", "4990")));
    std::string file = dir.file("copies.json");
    EXPECT_EQ(
        jq(dir.file("answer.json"),
           ".response.backupInfo + \"|\" + .response.APIVersion + \"|\" + (.errors | length | tostring)"),
        file + "|2.3|0");
    // First context: 2500 even rows in order, then 1200 odd rows in order;
    // second context: the five even rows above 4990.
    EXPECT_EQ(jq(file, ".copies | length"), "3705");
    // Comparing whole arrays finds a gap, a duplicate and a wrong order at once. The upper end of
    // jq's range is exclusive, so 1 to 2500 doubled gives 2 to 5000.
    EXPECT_EQ(jq(file, "[.copies[0:2500][] | .transactionId | tonumber] == [range(1; 2501) | . * 2]"),
              "true");
    // The same check for the JSON rows: 0 to 1199, doubled plus one, gives 1 to 2399.
    EXPECT_EQ(jq(file, "[.copies[2500:3700][] | .transactionId | tonumber] == [range(0; 1200) | . * 2 + 1]"),
              "true");
    EXPECT_EQ(jq(file, "[.copies[3700:][] | .transactionId] | join(\",\")"), "4992,4994,4996,4998,5000");
    // The second copy comes from i = 2, whose files text is "#/data/f2#". The empty pieces outside
    // the two marks must not become file entries.
    EXPECT_EQ(jq(file, ".copies[1].backupTargets[0].fileInfo | map(.relativePath) | join(\",\")"),
              "/data/f2");
    EXPECT_EQ(jq(file, ".copies[2500].backupTargets[0].fileInfo | map(.relativePath) | join(\",\")"),
              "/data/j0");
    // The file is written as the fixed lines and indented objects.
    std::string text = kptest::slurp(file);
    // The opening lines are exactly 16 characters and the closing ones 7, so a change of the
    // indentation must change these lengths too.
    EXPECT_EQ(text.substr(0, 16), "{\n  \"copies\": [\n");
    EXPECT_EQ(text.substr(text.size() - 7), "\n  ]\n}\n");
}

TEST_F(BackupDiscover, CopyFieldsFromTheRow)
{
    // Rows 11 and 12 differ in level, technology, metadata, job, end time and base path, so each
    // pair of values takes a different way through the command. Row 13 carries another natural
    // identifier and must not appear.
    ASSERT_NO_FATAL_FAILURE(sql(
        std::string(TABLE19) +
        "INSERT INTO tbl_backups VALUES (11, 'C:\\data', 'full', 'FBB', 500, 0, 42, 'su1', 'zq1', 'bk', '', "
        "'#/su1/f1#/su1/f2#', '{\"subType\": \"BMR\", \"systemModel\": \"M1\", \"fileSystemCopyAttrs\": "
        "{\"a\": 1}}', "
        "NULL, '00000000-0000-0000-0000-000000000000', 0, 'ctx-nid', 0, '(null)');"
        "INSERT INTO tbl_backups VALUES (12, 'C:\\data', 'FULL', 'BBB', 600, 0, 43, 'su1', 'zq1', 'bk', '', "
        "'/a/b/client9/x', '(null)', NULL, 'job-12', 0, 'ctx-nid', 700, 'c8');"
        "INSERT INTO tbl_backups VALUES (13, 'C:\\data', 'full', 'FBB', 500, 0, 42, 'su1', 'zq1', 'bk', '', "
        "'#/x#', '', NULL, 'j', 0, 'other-nid', 0, '');"));
    // The compiler halves these eight backslashes to four and JSON halves them again, so the
    // command receives a name with two. The rows hold a single one, because SQL has no backslash
    // escapes. Both rows must still be found.
    run(request(dir.file("c.json"), context("C:\\\\\\\\data", "ctx-nid", "")));
    std::string f = dir.file("c.json");
    EXPECT_EQ(jq(f, ".copies | length"), "2");
    // The end time 0 of row 11 is replaced by its start time 500. Its metadata supplies the model
    // and the copy attributes, and the subType "BMR" comes out as the scope "DR".
    EXPECT_EQ(
        jq(f, ".copies[0] | [.backupLevelType, .backupEndTime, (.scheduled | tostring), .parentSessionId, "
              ".assetIds[0], .backupScope, .systemModel, (.fileSystemCopyAttrs.a | tostring), .technology, "
              ".subTechnology, .retentionLockStatus, .backupLevel, .backupConsistency, .sizeInBytes] | "
              "join(\"|\")"),
        "GEN0|500|false||ctx-nid|DR|M1|1|APP_DIRECT|FBB|ALL_COPIES_UNLOCKED|FULL|CRASH_CONSISTENT|42");
    // The paths keep their "/su1" here because the row has a natural identifier of its own. In the
    // sixteen-column test, which has none, the same kind of path loses it.
    EXPECT_EQ(
        jq(f,
           ".copies[0].backupTargets[0] | [.type, .protocol, .zqHostInfo.value, .zqHostInfo.type, .username, "
           ".devicePath, (.fileInfo | map(.relativePath) | join(\",\"))] | join(\"|\")"),
        "DOVREL|QUORALINK|zq1|IPV4|bk|su1|/su1/f1,/su1/f2");
    // Row 12 has an end time, so 700 is used and not its start time 600. Its metadata text
    // "(null)" counts as none, so the key backupScope is absent rather than empty.
    EXPECT_EQ(jq(f,
                 ".copies[1] | [.backupLevelType, .backupEndTime, (.scheduled | tostring), .parentSessionId, "
                 ".assetIds[0], .clientName, (has(\"backupScope\") | tostring)] | join(\"|\")"),
              "SYNTHETIC|700|true|job-12|ctx-nid|c8|false");
    // A base path of "(null)" is none; the client is then the third "/" piece of the files text.
    EXPECT_EQ(jq(f, ".copies[0].clientName"), "f1#");
    // The identifier is generated, so only its prefix is fixed here. The comparison below it rules
    // out one constant value for all copies.
    EXPECT_EQ(jq(f, ".copies[0].naturalIds[0] | startswith(\"R01\")"), "true");
    EXPECT_NE(jq(f, ".copies[0].naturalIds[0]"), jq(f, ".copies[1].naturalIds[0]"));
}

TEST_F(BackupDiscover, OldestCatalogueRowsOfSixteenColumns)
{
    ASSERT_NO_FATAL_FAILURE(
        sql(std::string(TABLE16) +
            "INSERT INTO tbl_backups VALUES (5, '/data', 'full', 'FBB', 300, 0, 1, 'su1', 'zq1', 'bk', '', "
            "'/x/y/host3/f', "
            "'', NULL, 'j5', 0);"
            "INSERT INTO tbl_backups VALUES (6, '/data', 'full', 'FBB', 300, 0, 1, 'su1', 'zq1', 'bk', '', "
            "'#/su1/a#/su1/b#', '', NULL, 'j6', 0);"));
    // The empty results name makes the command create its own file, whose path is then read from
    // the answer.
    run(request("", context("/data", "ctx", "0")));
    std::string f = jq(dir.file("answer.json"), ".response.backupInfo");
    // rfind with position 0 tests for a prefix only, as the rest of the name is not known
    // beforehand.
    EXPECT_EQ(f.rfind(std::string(find_bxrtmpdir()) + "/backup-discover-", 0), 0u) << f;
    // Lacking the newer columns, the end time falls back to the start time 300 and the asset
    // identifier to the one in the request. The client is again the third piece between slashes:
    // "/x/y/host3/f" splits into "", "x", "y", so it is "y" and not "host3".
    EXPECT_EQ(jq(f, ".copies[0] | [.transactionId, .backupEndTime, .assetIds[0], .clientName] | join(\"|\")"),
              "5|300|ctx|y");
    EXPECT_EQ(jq(f, ".copies | length"), "2");
    // Without a row natural identifier the device path is taken out of the file list.
    EXPECT_EQ(jq(f, ".copies[1].backupTargets[0].fileInfo | map(.relativePath) | join(\",\")"), "/a,/b");
}

TEST_F(BackupDiscover, ResultsFilesOfTheCallerAreNeverDeleted)
{
    std::string mine = dir.file("mine.json");
    std::ofstream(mine) << "earlier\n";
    // A catalogue that is no SQLite file fails to open.
    std::ofstream(CATALOG) << "not a database";
    // The whole content is compared, so a half-written header left by the failed run would show as
    // well as a deletion.
    EXPECT_THROW(run(request(mine, context("/data", "n", "0"))), discoverException);
    EXPECT_EQ(kptest::slurp(mine), "earlier\n");
    // A file the command made for the caller's name, and a temporary one, go.
    std::string fresh = dir.file("fresh.json");
    EXPECT_THROW(run(request(fresh, context("/data", "n", "0"))), discoverException);
    EXPECT_EQ(access(fresh.c_str(), F_OK), -1);
    EXPECT_THROW(run(request("", context("/data", "n", "0"))), discoverException);
    // Counts everything in the temporary directory, which SetUp made empty. Any other file placed
    // there by a test or the command would break this check.
    EXPECT_EQ(kptest::command_output("ls " + q(find_bxrtmpdir()) + " | wc -l"), "0\n");

    // An existing file is appended to.
    unlink(CATALOG);
    // The broken catalogue had to be unlinked first, since sqlite3 refuses to create a table in a
    // file that is not a database.
    ASSERT_NO_FATAL_FAILURE(sql(TABLE19));
    // The table is empty, so the command writes its fixed lines with no object between them. With
    // "earlier" in front the file is no longer JSON as a whole, so it is compared as text and not
    // through jq.
    run(request(mine, context("/data", "n", "0")));
    EXPECT_EQ(kptest::slurp(mine), "earlier\n{\n  \"copies\": [\n  ]\n}\n");
}

TEST_F(BackupDiscover, RequestAndCatalogueFailures)
{
    std::string mine = dir.file("mine.json");
    std::ofstream(mine) << "keep";
    // No catalogue has been created yet. Unlike a broken one, a missing catalogue does not throw:
    // the answer carries the error and still names the caller's file, which stays untouched.
    run(request(mine, context("/data", "n", "0")));
    EXPECT_EQ(jq(dir.file("answer.json"), ".errors[0].type + \"|\" + .response.backupInfo"),
              "notFoundErr|" + mine);
    EXPECT_EQ(
        jq(dir.file("answer.json"), ".errors[0].text | startswith(\"The fwdb.rec file does not exists\")"),
        "true");
    EXPECT_EQ(kptest::slurp(mine), "keep");
    run(request("", context("/data", "n", "0")));
    // Without a caller's file there is no name to report, and the response is an empty string; a
    // missing key would read as "null".
    EXPECT_EQ(jq(dir.file("answer.json"), ".response"), "");

    // The second member is a piece of the expected message. An empty piece is found in any text,
    // so the last case checks only that parse throws.
    struct {
        std::string request;
        const char *what;
    } bad[] = {
        {request("", ""), "copyDiscoveryContextList cannot be empty"},
        {request("", R"({"asset": {"name": "/d", "naturalIds": []}, "lastBackupEndTime": ""})"),
         "naturalIds"},
        {request("", R"({"asset": {"name": "", "naturalIds": ["a"]}, "lastBackupEndTime": ""})"), "name"},
        {request("", R"({"asset": {"name": "/d", "naturalIds": ["a"]}})"),
         ""}, // the extractor's own exception
    };
    // Only parse is called, so these refusals must come before the catalogue is looked at. The
    // JSON exception has its own handler ahead of the general one, so the check does not depend on
    // whether it derives from std::exception.
    for (auto &b : bad) {
        libcpp::JSONNode req(b.request);
        BackupDiscoverCommand c(req);
        try {
            c.parse();
            ADD_FAILURE() << b.what;
        } catch (const libcpp::JSONNode::JSONNodeException &e) {
            EXPECT_NE(std::string(e.what()).find(b.what), std::string::npos) << b.what << ": " << e.what();
        } catch (const std::exception &e) {
            EXPECT_NE(std::string(e.what()).find(b.what), std::string::npos) << b.what << ": " << e.what();
        }
    }
}

} // namespace

namespace
{

// kelcon's factory makes the copies discovery: its answer is the command's.
TEST_F(BackupDiscover, KelconAnswersTheCopiesDiscovery)
{
    // The columns not named stay NULL apart from mdataFile, which has a default, so this also runs
    // a sparsely filled row through the program.
    ASSERT_NO_FATAL_FAILURE(
        sql(std::string(TABLE19) +
            "INSERT INTO tbl_backups (transactionID, savesetName, files, naturalId, startTime) "
            "VALUES (3, '/data', '#/data/a#', 'n', 9);"));
    std::ofstream(dir.file("in.json")) << request(dir.file("k.json"), context("/data", "n", ""));
    // The child process inherits the private mount namespace and so sees the same catalogue under
    // /opt. Its error output is dropped, so answer.json holds only what it prints as its answer.
    auto r =
        kptest::command_result("BXR_DIR_PATH=" + q(ROOT) + " " + q(KP_KELCON) + " < " +
                               q(dir.file("in.json")) + " > " + q(dir.file("answer.json")) + " 2>/dev/null");
    EXPECT_EQ(r.first, 0);
    EXPECT_EQ(jq(dir.file("answer.json"), ".response.backupInfo + \"|\" + (.errors | length | tostring)"),
              dir.file("k.json") + "|0");
    EXPECT_EQ(jq(dir.file("k.json"), ".copies[0].transactionId"), "3");
}

} // namespace
