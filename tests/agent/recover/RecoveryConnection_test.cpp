// The set-up of a file-based recovery against the appliance stand-in with a
// "users" file: the password given on the command line and the one taken
// from the credential store both open the target manager (each readable in
// the attributes, never decoded twice), a wrong one on either road fails and
// leaves nothing open; missing attributes are reported in their order; the
// answer policy of file-level and image recoveries, with the console
// question answered from a conflict-answer file; the -I file list with its
// staging paths turned back into the asset's paths.
#include "agent/backup/main/ErrorAlert.h"
#include "agent/recover/RecoverDataTarget.h"
#include "agent/recover/RecoveryConnection.h"
#include "bxr/browser/recoverattrs.h"
#include "bxr/libasm/askoverwrite.h"
#include "tests/support/errcaught.h"
#include "tests/bxr/lib/storage/zqsi_standin.h"
#include "tests/support/fdcapture.h"
#include "tests/support/freshprocess.h"
#include "tests/support/textfiles.h"
#include "zqrmgr/sessionmgr.h"
#include "zqrmgr/zqr_target_mgr.h"

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace
{

struct RecoveryConnection : kptest::sistandin {
    zqr_target_mgr *manager = nullptr;

    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(kptest::sistandin::SetUp());
        ASSERT_NO_FATAL_FAILURE(users("zq1", "backup", "pw1"));
        setenv("BXR_DIR_PATH", dir.path().c_str(), 1);
        mkdir((dir.path() + "/tmp").c_str(), 0700);
        // A refusal's alert file goes to this test's folder, not the machine's install folder.
        set_error_alert_install_dir(dir.path().c_str());
        set_recover_attrs(nullptr);
        set_recover_attr("BXR_DFA_SI_ZQ_HOST", "zq1");
        set_recover_attr("BXR_DFA_SI_ZQ_USER", "backup");
        set_recover_attr("BXR_DFA_SI_DEVICE_PATH", "su1");
        set_recover_attr("BXR_DFA_SI_ZQTAG", "tag7");
        set_recover_attr("BXR_DFA_SI_ZQ_KEYCOFFER_PATH", store.c_str());
        set_recover_attr("JOB_ID", "job-42");
        answers("");
    }
    void TearDown() override
    {
        close_target_manager(manager);
        manager = nullptr;
        set_recover_attrs(nullptr);
        set_conflict_answer_file(nullptr);
        set_error_alert_install_dir(nullptr);
        kptest::sistandin::TearDown();
    }
    // The console question's replies, one a line; none: no further input.
    void answers(const std::string &lines)
    {
        std::ofstream(dir.file("answers")) << lines;
        set_conflict_answer_file(dir.file("answers").c_str());
    }
    int open(const char *destination, char answer, DataTargetParams &params, RecoverOptions &options,
             std::vector<upath> &files, const char *list = nullptr)
    {
        RecoveryResult result;
        ustring start;
        return openRecoveryConnection(destination, "1234567", "/data/", "host1", answer, list, nullptr,
                                      params, options, result, &manager, files, start);
    }
};

TEST_F(RecoveryConnection, both_password_roads_open_the_appliance_and_wrong_passwords_fail)
{
    if (!kptest::in_fresh_process()) return;
    struct {
        const char *what;
        const char *given; // BXR_DFA_SI_ZQ_PASSWORD on the command line, readable; null: from the store
        const char *stored;
        bool ok;
    } cases[] = {
        {"the command line's password", "pw1", nullptr, true},
        {"the credential store's password", nullptr, "pw1", true},
        {"a wrong password on the command line", "nope", nullptr, false},
        {"a wrong password in the store", nullptr, "nope", false},
    };
    for (auto &c : cases) {
        kptest::standin_root(dir.path());
        unlink(store.c_str());
        set_recover_attr("password", nullptr);
        set_recover_attr("BXR_DFA_SI_ZQ_PASSWORD", c.given);
        if (c.stored != nullptr) secret("backup@zq1", c.stored);
        bool checked = check_data_target_credentials();
        EXPECT_EQ(checked, c.ok) << c.what;
        if (c.ok) {
            EXPECT_STREQ(get_recover_attr("BXR_DFA_SI_ZQ_PASSWORD"), "pw1") << c.what;
        }
        DataTargetParams params;
        RecoverOptions options;
        std::vector<upath> files;
        int rc = open("/restore", 'y', params, options, files);
        EXPECT_EQ(rc, c.ok ? 0 : -1) << c.what;
        if (c.ok) {
            ASSERT_NE(manager, nullptr) << c.what;
            EXPECT_GT(manager->handle(), 0);
            EXPECT_EQ(params.connectionHandle, manager->handle());
            EXPECT_EQ(params.password, "pw1");
            EXPECT_EQ(params.host, "zq1");
            EXPECT_EQ(params.devicePath, "su1");
            EXPECT_EQ(params.encryptionStrength, "NONE");
            EXPECT_NE(data_target_connection(), nullptr);
            EXPECT_TRUE(options.fileLevel);
            EXPECT_TRUE(options.overwrite);
            EXPECT_STREQ(options.jobId.c_str(), "job-42");
            EXPECT_STREQ(options.targetPath.c_str(), "/restore");
            EXPECT_EQ(options.renameStamp.length(), 11) << options.renameStamp.c_str();
        } else {
            EXPECT_EQ(manager, nullptr) << c.what;
            EXPECT_EQ(data_target_connection(), nullptr) << c.what;
        }
        close_target_manager(manager);
        manager = nullptr;
        EXPECT_FALSE(zqr_sessionmgr_exists()) << c.what;
    }
}

TEST_F(RecoveryConnection, a_wrong_password_reaching_the_target_manager_is_refused_there)
{
    if (!kptest::in_fresh_process()) return;
    // The process-wide connection opened with the right password; the manager gets another.
    set_recover_attr("BXR_DFA_SI_ZQ_PASSWORD", "pw1");
    ASSERT_TRUE(check_data_target_credentials());
    ASSERT_EQ(kptest::caught(open_data_target), nullptr);
    set_recover_attr("BXR_DFA_SI_ZQ_PASSWORD", "nope");
    kptest::fdcapture out(1, dir.file("out"));
    kptest::fdcapture err(2, dir.file("err"));
    DataTargetParams params;
    RecoverOptions options;
    std::vector<upath> files;
    EXPECT_EQ(open("/restore", 0, params, options, files), -1);
    std::string said = out.finish() + err.finish();
    EXPECT_NE(said.find("Unable to initialize the data target environment."), std::string::npos) << said;
    EXPECT_NE(said.find("Unable to recover the file-based backup."), std::string::npos) << said;
    EXPECT_EQ(manager, nullptr);
    EXPECT_EQ(data_target_connection(), nullptr) << "closed on the failure";
    EXPECT_FALSE(zqr_sessionmgr_exists()) << "the session layer went down with the manager";
}

TEST_F(RecoveryConnection, missing_attributes_are_reported_in_their_order)
{
    if (!kptest::in_fresh_process()) return;
    set_recover_attr("BXR_DFA_SI_ZQ_PASSWORD", "pw1");
    struct {
        const char *what;
        std::vector<std::pair<const char *, const char *>> change;
        const char *text;
    } cases[] = {
        {"no host, no user",
         {{"BXR_DFA_SI_ZQ_HOST", ""}, {"BXR_DFA_SI_ZQ_USER", nullptr}},
         "A data target hostname must be specified with the parameter '-h BXR_DFA_SI_ZQ_HOST=the_hostname'"},
        {"no device path",
         {{"BXR_DFA_SI_DEVICE_PATH", nullptr}, {"BXR_DFA_SI_ZQ_USER", nullptr}},
         "A device path must be specified with the parameters '-h BXR_DFA_SI_DEVICE_PATH=the_path'"},
        {"no user",
         {{"BXR_DFA_SI_ZQ_USER", ""}},
         "A data target username must be specified with the parameter '-h BXR_DFA_SI_ZQ_USER=the_username'"},
        {"no password",
         {{"BXR_DFA_SI_ZQ_PASSWORD", nullptr}},
         "A data target password must be specified with the parameter '-h "
         "BXR_DFA_SI_ZQ_PASSWORD=the_password'"},
        {"an empty password",
         {{"BXR_DFA_SI_ZQ_PASSWORD", ""}},
         "A data target password must be specified with the parameter '-h "
         "BXR_DFA_SI_ZQ_PASSWORD=the_password'"},
        {"a cloud without bucket",
         {{"DFA_SI_USE_CLOUD", "TRUE"}},
         "The name of the Cloud bucket  was not specified"},
        {"a cloud without provider or storage class",
         {{"DFA_SI_USE_CLOUD", "true"},
          {"DFA_SI_CLOUD_BUCKET", "b1"},
          {"DFA_SI_CLOUD_CONNECTION_PATH", "c1"}},
         "The name of the Cloud provider  was not specified"},
        {"a cloud without storage class",
         {{"DFA_SI_USE_CLOUD", "True"},
          {"DFA_SI_CLOUD_BUCKET", "b1"},
          {"DFA_SI_CLOUD_CONNECTION_PATH", "c1"},
          {"DFA_SI_CLOUD_PROVIDER", "p1"}},
         "The name of the Cloud storage class  was not specified"},
    };
    for (auto &c : cases) {
        attrlist saved = attrlist_dup(get_recover_attrs());
        for (auto &kv : c.change)
            set_recover_attr(kv.first, kv.second);
        DataTargetParams params;
        RecoverOptions options;
        kptest::fdcapture err(2, dir.file("err"));
        kptest::fdcapture out(1, dir.file("out"));
        EXPECT_EQ(setupRecoveryConnection("/restore", true, 0, &manager, options, params), -1) << c.what;
        std::string said = err.finish() + out.finish();
        EXPECT_NE(said.find(c.text), std::string::npos) << c.what << ": " << said;
        EXPECT_NE(said.find("Unable to recover the file-based backup."), std::string::npos) << c.what;
        EXPECT_EQ(manager, nullptr) << c.what;
        EXPECT_EQ(params.cloud != nullptr, c.change[0].first == std::string("DFA_SI_USE_CLOUD")) << c.what;
        set_recover_attrs(saved);
        attrlist_free(saved);
    }
}

TEST_F(RecoveryConnection, the_answer_decides_overwriting_and_image_recoveries_may_be_refused)
{
    if (!kptest::in_fresh_process()) return;
    set_recover_attr("BXR_DFA_SI_ZQ_PASSWORD", "pw1");
    ASSERT_TRUE(check_data_target_credentials());
    struct {
        bool fileLevel;
        const char *destination;
        char answer;
        const char *replies; // the console's replies, one a line
        bool before;         // overwrite before the set-up
        int rc;
        bool overwrite;
        const char *said; // text printed, "" none of those below
        bool asked;
    } cases[] = {
        {true, "/r", 'r', "", true, 0, false, "", false},
        {true, "/r", 'O', "", false, 0, true, "", false},
        {true, "/r", 'y', "", false, 0, true, "", false},
        {true, "/r", 'n', "", false, 0, false, "", false},
        {true, "/r", 0, "", true, 0, true, "", false},
        {false, "", 'n', "", false, 0, true, "", false},
        {false, " x", 0, "", false, 0, true, "", false},
        {false, "/r", 'Y', "", false, 0, true, "", false},
        {false, "/r", 'N', "", false, -1, false, "File based recovery to target '/r' was terminated.", false},
        {false, "/r", 'r', "maybe\nn\n", false, -1, false,
         "Rename(r) and Overwrite(o) options are not supported", true},
        {false, "/r", 'o', "Y\n", false, 0, true, "Any existing data on '/r' will be lost.", true},
        // No reply to read (no terminal): the target is never overwritten unasked.
        {false, "/r", 0, "", false, -1, false,
         "No answer to the overwrite question could be read, so '/r' is left as it is: give -i Y", true},
        {false, "/r", 0, "N\n", false, -1, false, "was terminated", true},
    };
    for (auto &c : cases) {
        std::string tag = std::string(c.fileLevel ? "file level " : "image ") + "'" + c.destination + "' " +
                          (c.answer != 0 ? std::string(1, c.answer) : std::string("none"));
        answers(c.replies);
        DataTargetParams params;
        RecoverOptions options;
        options.overwrite = c.before;
        kptest::fdcapture err(2, dir.file("err"));
        kptest::fdcapture out(1, dir.file("out"));
        int rc = setupRecoveryConnection(c.destination, c.fileLevel, c.answer, &manager, options, params);
        std::string said = err.finish() + out.finish();
        EXPECT_EQ(rc, c.rc) << tag;
        EXPECT_EQ(manager != nullptr, rc == 0) << tag;
        if (rc == 0) {
            EXPECT_EQ(options.overwrite, c.overwrite) << tag;
            EXPECT_EQ(options.fileLevel, c.fileLevel) << tag;
            EXPECT_EQ(options.restoreToSource, *c.destination == '\0') << tag;
        }
        EXPECT_NE(said.find(c.said), std::string::npos) << tag << ": " << said;
        EXPECT_EQ(said.find("*!*!* File Conflict *!*!* ") != std::string::npos, c.asked)
            << tag << ": " << said;
        close_target_manager(manager);
        manager = nullptr;
    }
}

TEST_F(RecoveryConnection, the_file_list_names_the_assets_paths)
{
    if (!kptest::in_fresh_process()) return;
    std::string staging = dir.path() + "/tmp/FBB/host1/1234567";
    struct {
        const char *asset;
        const char *id;
        bool oruvel;
        std::string text;
        std::vector<std::string> want;
    } cases[] = {
        {"/data/",
         "1234567",
         false,
         // Each line the name it holds: '\\' and a carriage return are bytes of a name; the
         // staging path is taken off only where it leads; an empty line names nothing.
         staging + "/a/b.txt\n" + staging + "/dir/\n/other/x\r\nC:\\Users\\x\\\n\n/keep" + staging + "\n" +
             staging + "\n",
         {"/data/a/b.txt", "/data/dir", "/other/x\r", "C:\\Users\\x\\", "/keep" + staging, "/data"}},
        {"/data", "1f", true, dir.path() + "/tmp/FBB/host1/31/f\n", {"/data/f"}},
        {"DISASTER_RECOVERY:",
         "1234567",
         false,
         staging + "\nboot/grub\nlone\n",
         {"DISASTER_RECOVERY:", "boot", "lone"}},
    };
    for (auto &c : cases) {
        set_recover_attr("DFA_SI_USE_ORUVEL", c.oruvel ? "TRUE" : nullptr);
        std::ofstream(dir.file("list")) << c.text;
        std::vector<upath> files;
        RecoveryResult result;
        ASSERT_EQ(readRecoverFileList(dir.file("list").c_str(), files, c.id, c.asset, "host1", result), 0);
        std::vector<std::string> got;
        for (auto &p : files)
            got.push_back(p.unix_image().c_str());
        EXPECT_EQ(got, c.want) << c.asset;
    }
    set_recover_attr("DFA_SI_USE_ORUVEL", nullptr);
    // Standard input, named in any case or by a single minus sign.
    for (const char *name : {"STDIN", "stdin", "-"}) {
        std::ofstream(dir.file("in")) << staging << "/from/stdin\n";
        int saved = dup(0);
        int fd = ::open(dir.file("in").c_str(), O_RDONLY);
        dup2(fd, 0);
        close(fd);
        std::vector<upath> files;
        RecoveryResult result;
        int rc = readRecoverFileList(name, files, "1234567", "/data", "host1", result);
        dup2(saved, 0);
        close(saved);
        clearerr(stdin);
        ASSERT_EQ(rc, 0) << name;
        ASSERT_EQ(files.size(), 1u) << name;
        EXPECT_STREQ(files[0].unix_image().c_str(), "/data/from/stdin") << name;
    }
    // A list that cannot be opened leaves its alert; no list is an empty one.
    std::vector<upath> files;
    RecoveryResult result;
    EXPECT_EQ(readRecoverFileList(dir.file("absent").c_str(), files, "1234567", "/data", "host1", result),
              -1);
    EXPECT_STREQ(result.alert.errorCode, "ARF0025");
    EXPECT_EQ(readRecoverFileList(nullptr, files, "1234567", "/data", "host1", result), 0);
    EXPECT_TRUE(files.empty());
}

} // namespace

namespace
{

TEST_F(RecoveryConnection, a_cloud_target_opens_the_cloud_manager_on_its_bucket)
{
    if (!kptest::in_fresh_process()) return;
    // The cloud's buckets are made on demand.
    setenv("ZQPSTUB_AUTOCREATE", "1", 1);
    kptest::standin_root(dir.path());
    set_recover_attr("BXR_DFA_SI_ZQ_PASSWORD", "pw1");
    struct {
        const char *name;
        const char *value;
    } cloud[] = {
        {"DFA_SI_USE_CLOUD", "True"},
        {"DFA_SI_CLOUD_REGION", "region-1"},
        {"DFA_SI_CLOUD_BUCKET", "bucket1"},
        {"DFA_SI_CLOUD_CONNECTION_PATH", "su1"},
        {"DFA_SI_CLOUD_PROVIDER", "OBJECT_STORAGE_PROFILE_S3"},
        {"DFA_SI_CLOUD_STORAGE_CLASS", "STANDARD"},
        {"DFA_SI_CLOUD_ENDPOINT", "endpoint1"},
        {"DFA_SI_CLOUD_BUFFER", "certificate"},
    };
    for (auto &a : cloud)
        set_recover_attr(a.name, a.value);
    DataTargetParams params;
    RecoverOptions options;
    ASSERT_EQ(setupRecoveryConnection("/restore", true, 0, &manager, options, params), 0);
    ASSERT_NE(manager, nullptr);
    EXPECT_NE(dynamic_cast<cloud_target_mgr *>(manager), nullptr);
    EXPECT_EQ(params.connectionHandle, manager->handle());
    ASSERT_NE(params.cloud, nullptr);
    EXPECT_EQ(params.cloud->bucket, "bucket1");
    EXPECT_EQ(params.cloud->connectionPath, "su1");
    EXPECT_TRUE(std::filesystem::is_directory(dir.path() + "/cloud/bucket1/su1"))
        << "connected to its bucket";
    close_target_manager(manager);
    manager = nullptr;
    // A cloud that refuses the connection fails the set-up with nothing left open.
    setenv("ZQPSTUB_FAULTS", "zqp_connect_with_config=5024:refused", 1);
    kptest::standin_root(dir.path());
    DataTargetParams other;
    EXPECT_EQ(setupRecoveryConnection("/restore", true, 0, &manager, options, other), -1);
    EXPECT_EQ(manager, nullptr);
    EXPECT_FALSE(zqr_sessionmgr_exists());
    unsetenv("ZQPSTUB_FAULTS");
}

} // namespace
