// kelrecover's data-target connection on the appliance stand-in: a backup's
// metadata database is found and copied whole into the program's own folder;
// a refused login, a missing file and a cut copy leave nothing under the final
// name; identifiers outside the layout's digits are refused. The clones of
// a backup are deleted and the backup's own files kept; the session
// parameters open the engine's data-target manager, which closes whole; the
// request's cloud block and the encryption settings reach the attributes and
// the environment.
#include "agent/backup/main/ErrorAlert.h"
#include "agent/recover/RecoverDataTarget.h"
#include "agent/recover/RunIdentity.h"
#include "bxr/browser/recoverattrs.h"
#include "bxr/lib/bxrdirs.h"
#include "liblocal/kp_rapcrypt.h"
#include "tests/bxr/lib/support/standin_root.h"
#include "tests/support/errcaught.h"
#include "tests/support/freshprocess.h"
#include "tests/support/tempdir.h"
#include "tests/support/textfiles.h"
#include "zqrmgr/sessionmgr.h"
#include "zqrmgr/zqr_params.h"
#include "zqrmgr/zqr_target_mgr.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>

namespace
{

struct RecoverDataTarget : ::testing::Test {
    kptest::tempdir dir;
    std::string remoteFolder = dir.path() + "/zq1/su/tag7/1/2.0/meta_rec/_ts10k_123";
    std::string remoteFile = remoteFolder + "/1234567.rec";
    std::string images;

    void SetUp() override
    {
        unsetenv("ZQPSTUB_FAULTS");
        kptest::standin_root(dir.path());
        set_zq_process_libs(KP_PLATFORM_LIBDIR);
        std::filesystem::create_directories(dir.path() + "/zq1/.zqpstub");
        std::filesystem::create_directories(remoteFolder);
        setenv("BXR_DIR_PATH", dir.path().c_str(), 1);
        std::string tmp = find_bxrtmpdir();
        std::filesystem::create_directories(tmp);
        images = tmp + "/Images";
        std::string password = "s3cret";
        rap_crypt_keyed(password.data(), rap_default_key());
        set_recover_attrs(nullptr);
        set_recover_attr("BXR_DFA_SI_ZQ_HOST", "zq1");
        set_recover_attr("BXR_DFA_SI_ZQ_USER", "backup");
        set_recover_attr("password", password.c_str());
        set_recover_attr("BXR_DFA_SI_DEVICE_PATH", "su");
        set_recover_attr("BXR_DFA_SI_ZQTAG", "tag7");
        // A metadata database larger than one read of the connection.
        kptest::command_output("sqlite3 '" + remoteFile +
                               "' 'CREATE TABLE t(a); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 "
                               "FROM n WHERE i<20000) INSERT INTO t SELECT hex(randomblob(32)) FROM n;'");
    }
    void TearDown() override
    {
        close_data_target();
        set_recover_attrs(nullptr);
        unsetenv("ZQPSTUB_FAULTS");
    }
    std::string copy(errinfo **e)
    {
        char out[12288] = "x";
        RecoveryResult result;
        *e = kptest::caught([&] { copy_backup_metadata("1234567", "/data", out, sizeof out, &result); });
        return out;
    }
};

TEST_F(RecoverDataTarget, the_metadata_database_is_copied_whole_and_opens_read_only)
{
    if (!kptest::in_fresh_process()) return;
    errinfo *e = nullptr;
    std::string local = copy(&e);
    ASSERT_EQ(e, nullptr) << e->text;
    EXPECT_EQ(local, images + "/1234567");
    EXPECT_EQ(kptest::command_output("cmp '" + remoteFile + "' '" + local + "' && echo same"), "same\n");
    EXPECT_EQ(kptest::command_output("sqlite3 -readonly 'file:" + local +
                                     "?mode=ro' 'SELECT COUNT(*) FROM t; PRAGMA integrity_check;'"),
              "20000\nok\n");
    struct stat st;
    ASSERT_EQ(stat(images.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(images), {}), 1) << "no leftover temporary";
    ASSERT_NE(data_target_connection(), nullptr);
    close_data_target();
    EXPECT_EQ(data_target_connection(), nullptr);
}

TEST_F(RecoverDataTarget, failures_leave_nothing_under_the_final_name)
{
    if (!kptest::in_fresh_process()) return;
    struct {
        const char *what;
        const char *faults; // null: the file is missing on the data target
    } cases[] = {
        {"refused login", "zqp_connect_with_config=5024:login refused"},
        {"missing file", nullptr},
        {"copy cut after its first read", "zqp_read#2+=5040:cut"},
    };
    for (auto &c : cases) {
        close_data_target();
        std::filesystem::remove_all(images);
        if (c.faults != nullptr) {
            setenv("ZQPSTUB_FAULTS", c.faults, 1);
        } else {
            unsetenv("ZQPSTUB_FAULTS");
            std::filesystem::rename(remoteFile, remoteFile + ".away");
        }
        kptest::standin_root(dir.path());
        errinfo *e = nullptr;
        std::string local = copy(&e);
        ASSERT_NE(e, nullptr) << c.what;
        EXPECT_NE(e->stx.msgnum, 199335) << c.what << ": " << e->text;
        err_free(e);
        EXPECT_TRUE(std::filesystem::is_directory(images)) << c.what;
        EXPECT_EQ(local, "") << c.what;
        EXPECT_FALSE(std::filesystem::exists(images + "/1234567")) << c.what;
        EXPECT_FALSE(std::filesystem::exists(images + "/1234567.part")) << c.what;
        if (c.faults == nullptr) std::filesystem::rename(remoteFile + ".away", remoteFile);
    }
    // The same run then copies once the data target answers.
    unsetenv("ZQPSTUB_FAULTS");
    close_data_target();
    kptest::standin_root(dir.path());
    errinfo *e = nullptr;
    std::string local = copy(&e);
    ASSERT_EQ(e, nullptr) << e->text;
    EXPECT_EQ(kptest::command_output("cmp '" + remoteFile + "' '" + local + "' && echo same"), "same\n");
}

TEST_F(RecoverDataTarget, credentials_are_tested_when_given_and_otherwise_sought_in_the_store)
{
    if (!kptest::in_fresh_process()) return;
    std::string obscured = get_recover_attr("password");
    struct {
        const char *what;
        const char *password; // BXR_DFA_SI_ZQ_PASSWORD; null: not given
        const char *faults;
        bool ok;
    } cases[] = {
        {"a given password the appliance takes", obscured.c_str(), nullptr, true},
        {"a given password the appliance refuses", obscured.c_str(), "zqp_connect_with_config=5024:refused",
         false},
        {"no password and an empty credential store", nullptr, nullptr, false},
    };
    set_error_alert_install_dir(dir.path().c_str());
    std::filesystem::create_directories(dir.path() + "/tmp");
    for (auto &c : cases) {
        std::filesystem::remove(error_alert_file_path());
        set_recover_attr("password", nullptr);
        set_recover_attr("BXR_DFA_SI_ZQ_PASSWORD", c.password);
        set_recover_attr("BXR_DFA_SI_ZQ_KEYCOFFER_PATH", (dir.path() + "/nostore").c_str());
        if (c.faults != nullptr)
            setenv("ZQPSTUB_FAULTS", c.faults, 1);
        else
            unsetenv("ZQPSTUB_FAULTS");
        kptest::standin_root(dir.path());
        EXPECT_EQ(check_data_target_credentials(), c.ok) << c.what;
        const char *p = get_recover_attr("password");
        EXPECT_EQ(p != nullptr, c.password != nullptr) << c.what;
        if (c.ok) {
            EXPECT_EQ(kptest::caught(open_data_target), nullptr) << c.what;
        }
        close_data_target();
        // Only a failed look-up in the store leaves its coded alert for the managing service.
        bool looked = c.password == nullptr;
        EXPECT_EQ(std::filesystem::exists(error_alert_file_path()), looked) << c.what;
        if (looked) {
            EXPECT_EQ(kptest::command_output("jq -r '.errorCode, ([.alertArguments[].argumentName] | "
                                             "join(\",\"))' '" +
                                             error_alert_file_path() + "'"),
                      "ARF0019\ncmdString\n");
        }
    }
    set_error_alert_install_dir(nullptr);
}

TEST_F(RecoverDataTarget, a_folder_that_is_not_the_programs_own_is_not_used)
{
    if (!kptest::in_fresh_process()) return;
    std::filesystem::create_directories(images);
    chmod(images.c_str(), 0777);
    errinfo *e = nullptr;
    std::string local = copy(&e);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->stx.msgnum, 199335);
    err_free(e);
    EXPECT_FALSE(std::filesystem::exists(images + "/1234567"));
}

TEST_F(RecoverDataTarget, identifiers_name_files_only_as_digits_of_their_layout)
{
    if (!kptest::in_fresh_process()) return;
    struct {
        const char *id;
        bool oruvel;
        const char *metadata; // null: refused
        const char *saveSet;  // null: refused
        const char *link;     // null: refused
    } cases[] = {
        {"1234567", false, "/su/tag7/1/2.0/meta_rec/_ts10k_123/1234567.rec",
         "/su/tag7/1/2.0/data_ss/_ts10k_123/1234567.ss", "/su/cur/tag7/1234567/1234567.json"},
        {"0042", false, "/su/tag7/1/2.0/meta_rec/_ts10k_0/42.rec", "/su/tag7/1/2.0/data_ss/_ts10k_0/42.ss",
         "/su/cur/tag7/0042/0042.json"},
        {"0042", true, "/su/cur/tag7/0042/0042.rec", "/su/tag7/1/2.0/data_ss/_ts10k_0/42.ss",
         "/su/cur/tag7/0042/0042.json"},
        {"5f3a", true, "/su/cur/tag7/5f3a/5f3a.rec", nullptr, "/su/cur/tag7/5f3a/5f3a.json"},
        {"5f3a", false, nullptr, nullptr, "/su/cur/tag7/5f3a/5f3a.json"},
        {"../../etc", false, nullptr, nullptr, nullptr},
        {"../x", true, nullptr, nullptr, nullptr},
        {"12/34", false, nullptr, nullptr, nullptr},
        {"-12", false, nullptr, nullptr, nullptr},
        {" 12", false, nullptr, nullptr, nullptr},
        {"99999999999999999999", false, nullptr, nullptr, nullptr},
    };
    for (auto &c : cases) {
        set_recover_attr("DFA_SI_USE_ORUVEL", c.oruvel ? "true" : "False");
        struct {
            const char *want;
            errinfo *(*get)(const char *, char *);
        } paths[] = {
            {c.metadata, [](const char *id,
                            char *out) { return kptest::caught([&] { get_metadata_path(id, out, ""); }); }},
            {c.saveSet, [](const char *id,
                           char *out) { return kptest::caught([&] { get_data_ss_path(id, out, ""); }); }},
            {c.link, [](const char *id,
                        char *out) { return kptest::caught([&] { get_request_file_path(id, out); }); }},
        };
        for (auto &p : paths) {
            char out[1024] = "x";
            errinfo *e = p.get(c.id, out);
            if (p.want != nullptr) {
                EXPECT_EQ(e, nullptr) << c.id;
                EXPECT_STREQ(out, p.want) << c.id;
            } else {
                ASSERT_NE(e, nullptr) << c.id << " " << out;
                EXPECT_NE(std::string(e->text).find("is not a valid backup identifier"), std::string::npos)
                    << e->text;
                EXPECT_STREQ(out, "") << c.id;
            }
            err_free(e);
        }
    }
    // A refused identifier copies nothing.
    set_recover_attr("DFA_SI_USE_ORUVEL", "False");
    char out[12288];
    RecoveryResult result;
    errinfo *e =
        kptest::caught([&] { copy_backup_metadata("../1234567", "/data", out, sizeof out, &result); });
    ASSERT_NE(e, nullptr);
    err_free(e);
    EXPECT_STREQ(result.alert.errorCode, "ARF0014");
    EXPECT_FALSE(std::filesystem::exists(images));
}

TEST_F(RecoverDataTarget, the_clones_of_a_backup_are_deleted_and_its_own_files_kept)
{
    if (!kptest::in_fresh_process()) return;
    std::string data = dir.path() + "/zq1/su/tag7/1/2.0/data_ss/_ts10k_123";
    std::filesystem::create_directories(data);
    auto make = [&](uint64_t id) {
        std::ofstream(data + "/" + std::to_string(id) + ".ss") << "data of " << id;
        std::ofstream(remoteFolder + "/" + std::to_string(id) + ".rec") << "records of " << id;
    };
    auto present = [&](uint64_t id) {
        return std::make_pair(std::filesystem::exists(data + "/" + std::to_string(id) + ".ss"),
                              std::filesystem::exists(remoteFolder + "/" + std::to_string(id) + ".rec"));
    };
    make(1234567);
    std::string ownRecords = kptest::slurp(remoteFile);
    for (uint64_t id : {1234568, 1234569, 1234570})
        make(id);
    std::ofstream(data + "/1234571.ss") << "a data clone whose records were never cloned";

    struct {
        const char *what;
        const char *faults;
        std::vector<uint64_t> clones;
        uint64_t keep;
        bool fails;
        std::vector<std::pair<uint64_t, std::pair<bool, bool>>> after; // id -> (.ss, .rec) present
    } cases[] = {
        {"a refused login deletes nothing",
         "zqp_connect_with_config=5024:refused",
         {1234568},
         1234567,
         true,
         {{1234568, {true, true}}}},
        {"a clone whose data file cannot be deleted keeps it, the others go",
         "zqp_unlink(*/1234569.ss)=5005:busy",
         {1234567, 1234568, 1234569, 1234571},
         1234567,
         false,
         {{1234567, {true, true}},
          {1234568, {false, false}},
          {1234569, {true, false}},
          {1234571, {false, false}}}},
        {"the backup's own files stay even when another id is to be kept",
         nullptr,
         {1234567, 1234570},
         1234570,
         false,
         {{1234567, {true, true}}, {1234570, {true, true}}}},
    };
    for (auto &c : cases) {
        close_data_target();
        if (c.faults != nullptr)
            setenv("ZQPSTUB_FAULTS", c.faults, 1);
        else
            unsetenv("ZQPSTUB_FAULTS");
        kptest::standin_root(dir.path());
        std::vector<uint64_t> clones = c.clones;
        errinfo *e = kptest::caught([&] { remove_clone_files("1234567", c.keep, clones); });
        EXPECT_EQ(e != nullptr, c.fails) << c.what << ": " << (e != nullptr ? e->text : "");
        err_free(e);
        EXPECT_TRUE(clones.empty()) << c.what;
        for (auto &a : c.after)
            EXPECT_EQ(present(a.first), a.second) << c.what << ": " << a.first;
    }
    EXPECT_EQ(kptest::slurp(remoteFile), ownRecords);
    EXPECT_EQ(kptest::slurp(data + "/1234567.ss"), "data of 1234567");
    // A refused identifier deletes nothing either.
    std::vector<uint64_t> clones = {1234570};
    errinfo *e = kptest::caught([&] { remove_clone_files("../1234567", 1234567, clones); });
    ASSERT_NE(e, nullptr);
    err_free(e);
    EXPECT_TRUE(clones.empty());
    EXPECT_EQ(present(1234570), std::make_pair(true, true));
}

TEST_F(RecoverDataTarget, session_parameters_open_the_data_target_manager_which_closes_whole)
{
    if (!kptest::in_fresh_process()) return;
    DataTargetParams params;
    params.encryptionStrength = "NONE";
    params.clientInstance = 0;
    struct {
        const char *strength;
        const char *compressed; // QUORALINK_COMPRESSED_RESTORE; null: not set
        const char *readAhead;  // DFA_SI_CLOUD_READ_AHEAD; null: not set
        bool secure;
        uint32_t flags;
    } cases[] = {
        {"NONE", nullptr, nullptr, false, 0},
        {"none", "TRUE", "false", false, 0x10000},
        {"HIGH", "no", "True", true, 0x8000000},
        {"MEDIUM", "true", "true", true, 0x8010000},
    };
    for (auto &c : cases) {
        set_recover_attr("QUORALINK_COMPRESSED_RESTORE", c.compressed);
        set_recover_attr("DFA_SI_CLOUD_READ_AHEAD", c.readAhead);
        DataTargetParams p = params;
        p.encryptionStrength = c.strength;
        p.clientInstance = 7;
        zqr_params z;
        z.reserved = 41;
        z.flags = 0xffffffff;
        fill_session_parameters(&z, p);
        EXPECT_EQ(z.flags, c.flags) << c.strength;
        EXPECT_EQ(z.secureConnection != 0, c.secure) << c.strength;
        EXPECT_STREQ(z.encryptionStrength.c_str(), c.strength);
        EXPECT_EQ(z.reserved, 41) << "left as the record holds it";
        EXPECT_EQ(z.zqpInstance, 7);
        EXPECT_EQ(z.queueCapacity, 6);
        EXPECT_EQ(z.libraryMemorySize, 0x4000000);
        EXPECT_EQ(z.streamBufferSize, 0x40000);
        EXPECT_STREQ(z.applicationName.c_str(), "Garrison <modulename> <version>");
    }
    set_recover_attr("QUORALINK_COMPRESSED_RESTORE", nullptr);
    set_recover_attr("DFA_SI_CLOUD_READ_AHEAD", nullptr);

    // Twice in one process: closing the first manager leaves the session
    // layer free for the next run's manager.
    for (int run = 0; run < 2; run++) {
        zqr_params z;
        fill_session_parameters(&z, params);
        zqr_target_mgr *mgr = new zqr_target_mgr(z, "su");
        mgr->set_target_information("zq1", "backup", "s3cret", "1", "2.0");
        ASSERT_TRUE(mgr->initialize()) << run;
        ASSERT_TRUE(mgr->open()) << run;
        ASSERT_EQ(kptest::caught(open_data_target), nullptr);
        char path[1024];
        ASSERT_EQ(kptest::caught([&] { get_metadata_path("1234567", path, ""); }), nullptr);
        // The manager finds the backup's metadata database through the
        // session layer, in its storage unit "su".
        std::string inUnit = std::string(path).substr(strlen("/su"));
        uint64_t size = 0;
        EXPECT_TRUE(mgr->get_container_stats(inUnit.c_str(), size)) << inUnit;
        EXPECT_EQ(size, std::filesystem::file_size(remoteFile));
        close_target_manager(mgr);
        EXPECT_EQ(data_target_connection(), nullptr);
        EXPECT_FALSE(zqr_sessionmgr_exists()) << run;
    }
    // A manager that never opened is destroyed without a log-off.
    zqr_params z;
    fill_session_parameters(&z, params);
    close_target_manager(new zqr_target_mgr(z, "su"));
    EXPECT_FALSE(zqr_sessionmgr_exists());
    close_target_manager(nullptr); // nothing to close is no fault
    EXPECT_EQ(data_target_connection(), nullptr);
}

TEST_F(RecoverDataTarget, the_cloud_block_and_encryption_settings_become_attributes_and_environment)
{
    if (!kptest::in_fresh_process()) return;
    std::string job = std::string(find_bxrtmpdir()) + "/recovery_j9.json";
    const char *const base = R"({"arguments": {"type": "FileRestore", "restoreArguments": {
      "restoreParameters": {"formatType": "QMSF", "traceContext": "jt", "encryptionLevel": "none",
                            "encryptionOverWire": false},
      "sourceDestinationInfo": [{"sourceInfo": {"assetName": "a1", "taskId": "t1"}}],
      "restoreType": "full",
      "sourceLocationInfo": [{"type": "CLOUD", "subType": "aws", "objectStore": {
        "storageClass": "cold", "connectionPath": "/p", "cloudUnitBucketName": "bk", "region": "eu-1",
        "endPoint": "https://s3.example", "cert": "", "credential": "",
        "gateWayInfo": {"proxyHost": {"value": "proxy1"}, "proxyScheme": "https", "proxyCert": "pc",
                        "proxyPassword": "cHc9eQ==", "proxyUsername": "pu", "proxyPort": 3128}}}],
      "agentBus": {"endpoint": "tcp://127.0.0.1:5556"}}}})";
    struct {
        const char *what;
        const char *filter;
        std::vector<std::pair<const char *, const char *>> attrs; // value null: absent
        bool whole; // the catalogue layer finds every member a cloud target needs
    } cases[] = {
        {"empty certificate and credential",
         ".",
         {{"DFA_SI_USE_CLOUD", "True"},
          {"DFA_SI_CLOUD_REGION", "eu-1"},
          {"DFA_SI_CLOUD_BUCKET", "bk"},
          {"DFA_SI_CLOUD_CONNECTION_PATH", "/p"},
          {"DFA_SI_CLOUD_PROVIDER", "aws"},
          {"DFA_SI_CLOUD_STORAGE_CLASS", "cold"},
          {"DFA_SI_CLOUD_ENDPOINT", "https://s3.example"},
          {"DFA_SI_CLOUD_BUFFER", nullptr},
          {"DFA_SI_CLOUD_PROXYHOST", "proxy1"},
          {"DFA_SI_CLOUD_PROXYPORT", "3128"},
          {"DFA_SI_CLOUD_PROXYUSERT", "pu"},
          {"DFA_SI_CLOUD_PROXYPASSWORD", "pw=y"},
          {"DFA_SI_CLOUD_PROXYSCHEME", "https"},
          {"DFA_SI_CLOUD_PROXYCERT", "pc"},
          {"DFA_SI_CLOUD_CREDENTIAL", nullptr},
          {"DFA_SI_CLOUD_READ_AHEAD", "False"}},
         false},
        {"certificate and credential given, port 0, no gateway password",
         ".arguments.restoreArguments.sourceLocationInfo[0].objectStore |= (.cert = \"CERTDATA\" | "
         ".credential = \"key1\" | .gateWayInfo.proxyPort = 0 | .gateWayInfo.proxyPassword = \"\")",
         {{"DFA_SI_CLOUD_BUFFER", "CERTDATA"},
          {"DFA_SI_CLOUD_CREDENTIAL", "key1"},
          {"DFA_SI_CLOUD_PROXYPORT", nullptr},
          {"DFA_SI_CLOUD_PROXYPASSWORD", nullptr},
          {"DFA_SI_CLOUD_READ_AHEAD", "False"}},
         true},
    };
    for (auto &c : cases) {
        set_recover_attrs(nullptr);
        std::ofstream(job + ".base") << base;
        ASSERT_EQ(system(("jq '" + std::string(c.filter) + "' '" + job + ".base' > '" + job + "'").c_str()),
                  0)
            << c.what;
        run_identity().request.reset();
        ASSERT_TRUE(load_recovery_request(nullptr, "j9", run_identity().request));
        ASSERT_NE(run_identity().request, nullptr) << c.what;
        set_cloud_attributes();
        for (auto &a : c.attrs) {
            const char *v = get_recover_attr(a.first);
            if (a.second == nullptr)
                EXPECT_EQ(v, nullptr) << c.what << ": " << a.first << "=" << v;
            else
                EXPECT_STREQ(v, a.second) << c.what << ": " << a.first;
        }
        // The attributes describe a cloud target as the catalogue layer reads
        // it; without a certificate buffer it names what is missing.
        std::map<std::string, std::string> all;
        for (attr *a = get_recover_attrs(); a != nullptr; a = a->next)
            if (a->values != nullptr) all[a->name] = a->values->text;
        CloudStructure cloud;
        errinfo *e = kptest::caught([&] { get_cloud_structure_from_attr_list(all, &cloud); });
        EXPECT_EQ(e == nullptr, c.whole) << c.what << ": " << (e != nullptr ? e->text : "");
        if (e != nullptr) {
            EXPECT_NE(std::string(e->text).find("buffer"), std::string::npos) << e->text;
        }
        err_free(e);
        if (c.whole) {
            EXPECT_EQ(cloud.bucket + "|" + cloud.region + "|" + cloud.endpoint, "bk|eu-1|https://s3.example");
        }
    }
    // A disk source has no cloud block: nothing is set.
    set_recover_attrs(nullptr);
    run_identity().request.reset();
    set_cloud_attributes();
    EXPECT_EQ(get_recover_attrs(), nullptr);

    struct {
        const char *defaults; // ENCRYPT_USING_DEFAULT_VALUES; null: not set
        const char *strength; // ENCRYPTION_STRENGTH
    } settings[] = {{"yes", "HIGH"}, {"", "LOW"}, {nullptr, nullptr}};
    for (auto &c : settings) {
        unsetenv("ENCRYPT_USING_DEFAULT_VALUES");
        unsetenv("ENCRYPTION_STRENGTH");
        set_recover_attr("ENCRYPT_USING_DEFAULT_VALUES", c.defaults);
        set_recover_attr("ENCRYPTION_STRENGTH", c.strength);
        export_encryption_settings();
        const char *d = getenv("ENCRYPT_USING_DEFAULT_VALUES"), *s2 = getenv("ENCRYPTION_STRENGTH");
        EXPECT_EQ(d != nullptr, c.defaults != nullptr && *c.defaults != 0);
        if (d != nullptr) {
            EXPECT_STREQ(d, c.defaults);
        }
        EXPECT_EQ(s2 != nullptr, c.strength != nullptr);
        if (s2 != nullptr) {
            EXPECT_STREQ(s2, c.strength);
        }
        // A child started now sees what the cloud and appliance libraries read.
        if (c.strength != nullptr) {
            EXPECT_EQ(kptest::command_output("printenv ENCRYPTION_STRENGTH"), std::string(c.strength) + "\n");
        }
    }
    unsetenv("ENCRYPT_USING_DEFAULT_VALUES");
    unsetenv("ENCRYPTION_STRENGTH");
}

} // namespace
