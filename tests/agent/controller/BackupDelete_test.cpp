// The delete command against the appliance stand-in, with the password in
// the installation's credential store: only the listed rows leave the data
// target's catalogue and the local one, and each failure is reported per
// asset while the catalogues keep their rows.
#include "agent/backup/catalogue/FwdbCatalog.h"
#include "agent/controller/BackupDeleteCommand.h"
#include "agentbase/json/JSONExtract.h"
#include "tests/bxr/lib/storage/zqsi_standin.h"
#include "tests/support/freshprocess.h"
#include "tests/support/privatens.h"
#include "tests/support/textfiles.h"

#include <sched.h>
#include <sys/mount.h>

extern "C" void bxr_backup_server_type_set(int kind);

namespace
{

const char ROOT[] = "/opt/quenapps/fileward";

struct BackupDelete : kptest::sistandin {
    std::string remote;
    // A private /opt holds the installation's settings, tmp and credential folders.
    bool privateInstall()
    {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", "/opt", "tmpfs", 0, "mode=0755") != 0)
            return false;
        for (const char *d : {"/opt/quenapps", ROOT, "/opt/quenapps/fileward/settings",
                              "/opt/quenapps/fileward/keycoffer", "/opt/quenapps/fileward/tmp"})
            mkdir(d, 0700);
        setenv("BXR_DIR_PATH", ROOT, 1);
        bxr_backup_server_type_set(BXR_INST_FWDQUORALINK);
        fwdb_set_lock_wait([](unsigned) {});
        users("zq1", "backup", "pw1");
        ASSERT_TRUE_NOFAIL(mkdir((dir.path() + "/zq1/su1/tag7").c_str(), 0755) == 0);
        remote = dir.path() + "/zq1/su1/tag7/fwdb.rec";
        char *error =
            zq_store_keycoffer_secrets(lib.path().c_str(), find_bxrkeycofferdir(), "backup@zq1", "pw1");
        bool ok = error == nullptr;
        free(error);
        return ok;
    }
    static void ASSERT_TRUE_NOFAIL(bool b) { EXPECT_TRUE(b); }
    static void catalogue(const std::string &path, std::initializer_list<int64_t> times)
    {
        sqlite3 *db = nullptr;
        ASSERT_NO_THROW(db = open_catalog_database(path.c_str(), false, false));
        ASSERT_NO_THROW(create_catalog_tables(db));
        for (int64_t t : times) {
            fwdb_transaction_record r;
            r.transactionID = t;
            r.startTime = t;
            r.savesetName = "/data";
            r.devicePath = "su1";
            r.zqhostName = "zq1";
            ASSERT_NO_THROW(insert_backup_record(db, &r));
        }
        close_sqlite_database(&db);
    }
    static std::string rows(const std::string &path)
    {
        return kptest::command_output("sqlite3 '" + path +
                                      "' 'SELECT startTime FROM tbl_backups ORDER BY 1;' | tr '\\n' ' '");
    }
    static libcpp::JSONNode request(const std::string &copies)
    {
        return libcpp::JSONNode("{\"command\":\"delete\",\"arguments\":{\"deleteArguments\":{"
                                "\"copyDeletionInfo\":[{\"copies\":[" +
                                copies + "]}]}}}");
    }
    static std::string copy(const char *asset, const char *tx, const char *id, const char *host = "zq1")
    {
        return std::string("{\"assetIds\":[\"") + asset + "\"],\"naturalIds\":[\"" + id +
               "\"],\"transactionId\":\"" + tx +
               "\",\"clientName\":\"tag7\",\"backupTargets\":[{\"ddHostInfo\":{\"value\":\"" + host +
               "\"},\"username\":\"backup\",\"devicePath\":\"su1\"}]}";
    }
    static std::string run(const libcpp::JSONNode &req)
    {
        BackupDeleteCommand c(req);
        c.parse();
        c.execute();
        return c.result().ToString(false);
    }
};

TEST_F(BackupDelete, only_the_listed_rows_leave_both_catalogues)
{
    KP_SKIP_WITHOUT_PRIVATE_MOUNTS();
    if (!kptest::in_fresh_process()) return;
    ASSERT_TRUE(privateInstall());
    std::string local = std::string(ROOT) + "/settings/fwdb.rec";
    ASSERT_NO_FATAL_FAILURE(catalogue(remote, {100, 200, 300}));
    ASSERT_NO_FATAL_FAILURE(catalogue(local, {100, 200, 300}));
    std::ofstream(std::string(ROOT) + "/tmp/100.rec") << "left over";
    std::string answer = run(request(copy("A1", "100", "c100") + "," + copy("A1", "300", "c300")));
    EXPECT_NE(answer.find("\"status\":\"SUCCESS\""), std::string::npos) << answer;
    EXPECT_NE(answer.find("\"successfulCopyNaturalIds\":[\"c100\",\"c300\"]"), std::string::npos) << answer;
    EXPECT_EQ(rows(remote), "200 ");
    EXPECT_EQ(rows(local), "200 ");
    EXPECT_NE(access((std::string(ROOT) + "/tmp/100.rec").c_str(), F_OK), 0);
    EXPECT_NE(access((dir.path() + "/zq1/su1/tag7/fwdb.rec.lck").c_str(), F_OK), 0);
    // The last row: the catalogue goes, the folder with its backups' files stays.
    std::ofstream(dir.path() + "/zq1/su1/tag7/data_ss") << "backup data";
    answer = run(request(copy("A1", "200", "c200")));
    EXPECT_NE(answer.find("\"status\":\"SUCCESS\""), std::string::npos) << answer;
    EXPECT_NE(access(remote.c_str(), F_OK), 0);
    EXPECT_EQ(access((dir.path() + "/zq1/su1/tag7/data_ss").c_str(), F_OK), 0);
    EXPECT_EQ(rows(local), "");
}

TEST_F(BackupDelete, failures_leave_the_rows_and_are_reported_per_asset)
{
    KP_SKIP_WITHOUT_PRIVATE_MOUNTS();
    if (!kptest::in_fresh_process()) return;
    ASSERT_TRUE(privateInstall());
    std::string local = std::string(ROOT) + "/settings/fwdb.rec";
    std::string lock = dir.path() + "/zq1/su1/tag7/fwdb.rec.lck";
    struct {
        const char *what;
        const char *transaction;
        bool lockHeld;
        const char *faults; // stand-in fault rules
        const char *message, *remoteRows, *localRows, *status;
    } cases[] = {
        {"lock held by another process", "100", true, "", "Unable to create lock file on data target.",
         "100 200 ", "100 200 ", "FAILURE"},
        {"transaction id that is no integer", "../settings/fwdb", false, "",
         "is not a signed decimal integer", "100 200 ", "100 200 ", "FAILURE"},
        {"no password for the host", "100", false, "", "Unable to fetch keycoffer details of backup",
         "100 200 ", "100 200 ", "FAILURE"},
        {"copy back failing", "100", false, "zqp_write(*tempfwdb.rec)=5013",
         "Unable to copy remote rec back to data target", "100 200 ", "100 200 ", "FAILURE"},
        {"replacement failing", "100", false, "zqp_rename(*tempfwdb.rec)=5013",
         "Unable to rename remote rec file", "100 200 ", "100 200 ", "FAILURE"},
        // The rows are gone from the data target: the local catalogue follows, the warning is shown.
        {"lock release failing", "100", false, "zqp_unlink(*fwdb.rec.lck)=5013",
         "\\n Unable to remove lockfile from data target. Error: ", "200 ", "200 ", "SUCCESS"},
    };
    for (auto &c : cases) {
        unlink(remote.c_str());
        unlink(local.c_str());
        unlink(lock.c_str());
        ASSERT_NO_FATAL_FAILURE(catalogue(remote, {100, 200}));
        ASSERT_NO_FATAL_FAILURE(catalogue(local, {100, 200}));
        if (c.lockHeld) std::ofstream(lock) << "";
        setenv("ZQPSTUB_FAULTS", c.faults, 1);
        kptest::standin_root(dir.path());
        bool released = strstr(c.what, "release") == nullptr;
        std::string answer =
            run(request(copy("A1", c.transaction, "c1", strstr(c.what, "password") ? "zq2" : "zq1")));
        EXPECT_NE(answer.find(c.message), std::string::npos) << c.what << ": " << answer;
        EXPECT_NE(answer.find(std::string("\"status\":\"") + c.status + "\""), std::string::npos)
            << c.what << answer;
        const char *list =
            strcmp(c.status, "SUCCESS") == 0 ? "successfulCopyNaturalIds" : "failedCopyNaturalIds";
        EXPECT_NE(answer.find(std::string("\"") + list + "\":[\"c1\"]"), std::string::npos)
            << c.what << answer;
        EXPECT_EQ(rows(remote), c.remoteRows) << c.what;
        EXPECT_EQ(rows(local), c.localRows) << c.what;
        EXPECT_EQ(access(lock.c_str(), F_OK) == 0, c.lockHeld || !released) << c.what;
        unsetenv("ZQPSTUB_FAULTS");
        kptest::standin_root(dir.path());
    }
    EXPECT_EQ(access(local.c_str(), F_OK), 0);
}

} // namespace

namespace
{

libcpp::JSONNode deleteRequest(const std::string &copies)
{
    return libcpp::JSONNode(
        "{\"command\":\"delete\",\"arguments\":{\"deleteArguments\":{\"copyDeletionInfo\":[{"
        "\"copies\":[" +
        copies + "]}]}}}");
}

std::string aCopy(const std::string &asset, const std::string &tx, const std::string &id,
                  const std::string &device = "su1", const std::string &client = "tag7",
                  const std::string &extraTarget = "")
{
    return "{\"assetIds\":[\"" + asset + "\"],\"naturalIds\":[\"" + id + "\"],\"transactionId\":\"" + tx +
           "\",\"clientName\":\"" + client + "\",\"backupTargets\":[" + extraTarget +
           "{\"ddHostInfo\":{\"value\":\"zq1\"},\"username\":\"backup\",\"devicePath\":\"" + device + "\"}]}";
}

} // namespace

TEST(BackupDeleteParse, copies_group_by_asset_and_data_target_in_their_orders)
{
    BackupDeleteCommand c(deleteRequest(
        aCopy("B", "300", "b300") + "," + aCopy("A", "200", "a200") + "," + aCopy("A", "100", "a100") + "," +
        aCopy("A", "150", "a150", "su2") + "," + aCopy("A", "100", "second") + "," +
        aCopy("C", "1", "c1", "su9", "tag7",
              "{\"ddHostInfo\":{\"value\":\"old\"},\"username\":\"u\",\"devicePath\":\"p\"},")));
    c.parse();
    const auto &g = c.groups();
    ASSERT_EQ(g.size(), 3u);
    auto a = g.begin();
    EXPECT_EQ(a->first, "A");
    ASSERT_EQ(a->second.size(), 2u);
    const CopyGroup &first = a->second.front();
    EXPECT_EQ(first.dataTarget.devicePath, "su1");
    ASSERT_EQ(first.transactions.size(), 2u);
    EXPECT_EQ(first.transactions.begin()->second, "a100"); // the first natural id of a transaction stays
    EXPECT_EQ(a->second.back().dataTarget.devicePath, "su2");
    EXPECT_EQ(first.dataTarget.tag, "tag7");
    EXPECT_EQ(first.dataTarget.password, "");
    const CopyGroup &last = g.rbegin()->second.front();
    EXPECT_EQ(last.dataTarget.host, "zq1"); // the last backup target counts
    EXPECT_EQ(last.dataTarget.devicePath, "su9");
    libcpp::JSONNode answer = c.toJson();
    EXPECT_EQ(answer.ToString(false),
              "{\"type\":\"COPY_DELETE\",\"status\":\"FAILURE\",\"copiesInfo\":["
              "{\"assetNaturalId\":\"A\",\"successfulCopyNaturalIds\":[],\"failedCopyNaturalIds\":[\"a100\","
              "\"a200\",\"a150\"],\"nonExistingCopyNaturalIds\":[]},"
              "{\"assetNaturalId\":\"B\",\"successfulCopyNaturalIds\":[],\"failedCopyNaturalIds\":[\"b300\"],"
              "\"nonExistingCopyNaturalIds\":[]},"
              "{\"assetNaturalId\":\"C\",\"successfulCopyNaturalIds\":[],\"failedCopyNaturalIds\":[\"c1\"],"
              "\"nonExistingCopyNaturalIds\":[]}],\"errorCode\":\"\",\"errorMessage\":\"\"}");
}

TEST(BackupDeleteParse, requests_without_copies_and_empty_values_are_refused)
{
    // Nothing to delete is a refused request, named by where the copies should be.
    struct {
        const char *arguments, *message;
    } empty[] = {
        {"{}", "arguments.deleteArguments is missing"},
        {"{\"deleteArguments\":{}}", "arguments.deleteArguments.copyDeletionInfo is missing"},
        {"{\"deleteArguments\":{\"copyDeletionInfo\":[]}}",
         "arguments.deleteArguments.copyDeletionInfo lists no copies to delete."},
        {"{\"deleteArguments\":{\"copyDeletionInfo\":[{}]}}",
         "arguments.deleteArguments.copyDeletionInfo[0].copies is missing"},
        {"{\"deleteArguments\":{\"copyDeletionInfo\":[{\"copies\":{}}]}}",
         "arguments.deleteArguments.copyDeletionInfo[0].copies lists no copies to delete."},
        {"{\"deleteArguments\":{\"copyDeletionInfo\":[{\"copies\":[]}]}}",
         "arguments.deleteArguments.copyDeletionInfo[0].copies lists no copies to delete."},
    };
    for (auto &e : empty) {
        libcpp::JSONNode request(std::string("{\"command\":\"delete\",\"arguments\":") + e.arguments + "}");
        libcpp::JSONExtract::DocumentScope scope(request.Value());
        BackupDeleteCommand c(request);
        try {
            c.parse();
            ADD_FAILURE() << e.arguments;
        } catch (const std::exception &x) {
            EXPECT_STREQ(x.what(), e.message) << e.arguments;
        }
    }
    std::string full = aCopy("A", "100", "a100");
    struct {
        const char *from, *to, *key;
    } cases[] = {
        {"[\"A\"]", "[]", "assetIds"},        {"[\"a100\"]", "[]", "naturalIds"},
        {"\"100\"", "\"\"", "transactionId"}, {"\"tag7\"", "\"\"", "clientName"},
        {"\"zq1\"", "\"\"", "value"},         {"\"backup\"", "\"\"", "username"},
        {"\"su1\"", "\"\"", "devicePath"},
    };
    for (auto &k : cases) {
        std::string copy = full;
        copy.replace(copy.find(k.from), strlen(k.from), k.to);
        BackupDeleteCommand c(deleteRequest(copy));
        try {
            c.parse();
            ADD_FAILURE() << k.key << " accepted empty";
        } catch (const libcpp::JSONNode::JSONNodeException &e) {
            EXPECT_EQ(std::string(e.what()),
                      std::string("Cannot retrieve value for the mandatory parameter: ") + k.key);
        }
    }
    // A missing key or one of the wrong type fails in the extractor.
    std::string wrong = full;
    wrong.replace(wrong.find("\"100\""), 5, "100");
    BackupDeleteCommand c(deleteRequest(wrong));
    EXPECT_THROW(c.parse(), libcpp::JSONExtract::Exception);
}
