// kelrecover's data-target connection on the appliance stand-in: a backup's
// metadata database is found and copied whole into the program's own folder;
// a refused login, a missing file and a cut copy leave nothing under the final
// name; identifiers outside the layout's digits are refused.
#include "agent/recover/RecoverDataTarget.h"
#include "bxr/browser/recoverattrs.h"
#include "bxr/lib/storage/bxrdirs.h"
#include "liblocal/kp_rapcrypt.h"
#include "tests/bxr/lib/support/standin_root.h"
#include "tests/support/freshprocess.h"
#include "tests/support/tempdir.h"
#include "tests/support/textfiles.h"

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
        *e = copy_backup_metadata("1234567", "/data", out, sizeof out, &result);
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
    for (auto &c : cases) {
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
        if (c.ok) EXPECT_EQ(open_data_target(), nullptr) << c.what;
        close_data_target();
    }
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
            {c.metadata, [](const char *id, char *out) { return get_metadata_path(id, out, ""); }},
            {c.saveSet, [](const char *id, char *out) { return get_data_ss_path(id, out, ""); }},
            {c.link, get_request_file_path},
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
    errinfo *e = copy_backup_metadata("../1234567", "/data", out, sizeof out, &result);
    ASSERT_NE(e, nullptr);
    err_free(e);
    EXPECT_STREQ(result.alert.errorCode, "ARF0014");
    EXPECT_FALSE(std::filesystem::exists(images));
}

} // namespace
