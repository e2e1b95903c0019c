// The mount of a file-based backup on the appliance stand-in: the metadata
// database becomes a read-only local file that sqlite3 reads back row for
// row, a second mount keeps it, an unmount deletes it. Folder names and
// identifiers that could reach outside the mount folder are refused before
// anything is copied or deleted; a copy cut short leaves no mount file.
#include "agent/backup/main/ErrorAlert.h"
#include "agent/recover/FbbMount.h"
#include "agent/recover/RecoverDataTarget.h"
#include "bxr/browser/recoverattrs.h"
#include "bxr/lib/bxrdirs.h"
#include "liblocal/kp_rapcrypt.h"
#include "tests/support/errcaught.h"
#include "tests/bxr/lib/support/standin_root.h"
#include "tests/support/fdcapture.h"
#include "tests/support/freshprocess.h"
#include "tests/support/tempdir.h"
#include "tests/support/textfiles.h"
#include "zqrmgr/sessionmgr.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>

namespace
{

std::string argument(const ErrorAlert &a, const char *name)
{
    for (uint64_t i = 0; i < a.count; i++)
        if (strcmp(a.arguments[i].argumentName, name) == 0) return a.arguments[i].argumentValue;
    return "<none>";
}

struct FbbMount : ::testing::Test {
    kptest::tempdir dir;
    // Built from dir, so dir has to stay declared above it: members are initialised in declaration
    // order. The member tmp cannot be set the same way, because it depends on an environment
    // variable that SetUp sets first.
    std::string root = dir.path() + "/zq1/su";
    std::string tmp;
    attrlist attrs = nullptr;

    void SetUp() override
    {
        unsetenv("ZQPSTUB_FAULTS");
        kptest::standin_root(dir.path());
        set_zq_process_libs(KP_PLATFORM_LIBDIR);
        std::filesystem::create_directories(dir.path() + "/zq1/.zqpstub");
        // Has to come before find_bxrtmpdir, whose answer becomes the folder all expected mount
        // paths are built from.
        setenv("BXR_DIR_PATH", dir.path().c_str(), 1);
        tmp = find_bxrtmpdir();
        std::filesystem::create_directories(tmp);
        std::string password = "s3cret";
        // Works on the string's own buffer, so the password attribute set below carries the
        // transformed text and not the literal.
        rap_crypt_keyed(password.data(), rap_default_key());
        attrlist_set(&attrs, "BXR_DFA_SI_ZQ_HOST", "zq1");
        attrlist_set(&attrs, "BXR_DFA_SI_ZQ_USER", "backup");
        attrlist_set(&attrs, "password", password.c_str());
        attrlist_set(&attrs, "BXR_DFA_SI_DEVICE_PATH", "su");
        attrlist_set(&attrs, "BXR_DFA_SI_ZQTAG", "tag7");
        // Two layouts for two kinds of identifier: 1234567 is mounted with DFA_SI_USE_ORUVEL set
        // to False, 1f with it set to TRUE. The differing row counts show which database a mount
        // really copied.
        makeDatabase(root + "/tag7/1/2.0/meta_rec/_ts10k_123/1234567.rec", 3000);
        makeDatabase(root + "/cur/tag7/1f/1f.rec", 7);
    }
    void TearDown() override
    {
        // The order matters: the connection is closed and the global attribute pointer cleared
        // before the list is freed, so nothing is left pointing at released memory.
        close_data_target();
        set_recover_attrs(nullptr);
        attrlist_free(attrs);
        unsetenv("ZQPSTUB_FAULTS");
    }
    // Row i has size i * 7, so the sum is 7 * n * (n + 1) / 2: 3000 rows give 31510500 and 7 rows
    // give 196. The recursion emits its first row before testing the limit, so rows must be at
    // least 1. The shell command wraps the file name in single quotes, so the path must not
    // contain one.
    static void makeDatabase(const std::string &file, int rows)
    {
        std::filesystem::create_directories(std::filesystem::path(file).parent_path());
        kptest::command_output(
            "sqlite3 '" + file +
            "' 'CREATE TABLE files(name, size); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL "
            "SELECT i+1 FROM n WHERE i<" +
            std::to_string(rows) + ") INSERT INTO files SELECT \"/data/f\" || i, i * 7 FROM n;'");
    }
    // Yields two lines, "count|sum" and the verdict of the integrity check, for example "7|196"
    // and "ok". The count and sum prove the rows arrived; the check also covers damage to pages
    // the two totals would not reveal. Opening read-only keeps the query from altering the file
    // under test.
    static std::string query(const std::string &file)
    {
        return kptest::command_output("sqlite3 -readonly 'file:" + file +
                                      "?mode=ro' 'SELECT COUNT(*), SUM(size) FROM files; PRAGMA "
                                      "integrity_check;'");
    }
    // Turns a thrown error into a return value: null means success, anything else belongs to the
    // caller, who releases it with err_free. The path goes both ways: empty asks for the default
    // folder under tmp, otherwise it names the folder to use, and a successful mount replaces it
    // with the full file name.
    errinfo *run(const char *id, const char *folder, int mode, ustring *path, ErrorAlert *alert,
                 bool close = true)
    {
        return kptest::caught(
            [&] { mount_file_backup(attrs, id, folder, mode, "/data", path, alert, close); });
    }
};

TEST_F(FbbMount, a_mounted_backup_reads_back_read_only_and_an_unmount_removes_it)
{
    // A false result ends the test here, before any mount. The connection, the recover attributes
    // and the environment belong to the whole process, so the body runs only where no other test
    // has touched them.
    if (!kptest::in_fresh_process()) return;
    struct {
        const char *id;
        bool oruvel;
        // The mounted file is named by the decimal value of the identifier in the second case:
        // hexadecimal 1f is 16 + 15 = 31.
        const char *fileName;
        const char *rows;
    } cases[] = {
        {"1234567", false, "1234567", "3000|31510500\nok\n"},
        {"1f", true, "31", "7|196\nok\n"},
    };
    for (auto &c : cases) {
        attrlist_set(&attrs, "DFA_SI_USE_ORUVEL", c.oruvel ? "TRUE" : "False");
        std::string file = tmp + "/FBB/host-1.example/" + c.fileName;
        ustring path;
        ErrorAlert alert;
        kptest::fdcapture err(2, dir.path() + "/err");
        errinfo *e = run(c.id, "host-1.example", FBB_MOUNT, &path, &alert);
        // Ends the capture before the first assertion, so that failure messages reach the real
        // stderr.
        std::string said = err.finish();
        ASSERT_EQ(e, nullptr) << c.id << ": " << e->text;
        EXPECT_EQ(std::string(path.c_str()), file);
        EXPECT_NE(said.find("has been mounted at path='" + tmp + "/FBB/host-1.example'"), std::string::npos)
            << said;
        struct stat st;
        ASSERT_EQ(stat(file.c_str(), &st), 0);
        // The mask drops the file type but keeps the setuid, setgid and sticky bits, so a stray
        // special bit would fail the test too.
        EXPECT_EQ(st.st_mode & 07777, 0444u) << c.id;
        EXPECT_EQ(query(file), c.rows) << c.id;
        EXPECT_EQ(alert.errorCode[0], '\0');
        EXPECT_EQ(data_target_connection(), nullptr) << "closed when asked";

        // A second mount keeps the file and sets the mode again.
        chmod(file.c_str(), 0600);
        // Taken from the stat of the first mount. A fresh copy renamed over the file would show
        // another inode even with identical contents.
        ino_t inode = st.st_ino;
        ustring again;
        e = run(c.id, "host-1.example", FBB_MOUNT, &again, &alert, false);
        ASSERT_EQ(e, nullptr) << e->text;
        ASSERT_EQ(stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_ino, inode);
        EXPECT_EQ(std::string(again.c_str()), file);
        EXPECT_EQ(st.st_mode & 07777, 0444u);
        EXPECT_NE(data_target_connection(), nullptr) << "kept open without the close flag";
        // Counts the folder's entries: exactly one, the mounted file itself.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tmp + "/FBB/host-1.example"), {}), 1)
            << "no temporary left";

        ustring unused;
        e = run(c.id, "host-1.example", FBB_UNMOUNT, &unused, &alert);
        EXPECT_EQ(e, nullptr);
        EXPECT_FALSE(std::filesystem::exists(file));
        // Unmounting again finds nothing to delete.
        e = run(c.id, "host-1.example", FBB_UNMOUNT, &unused, &alert);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(std::string(e->text), "Error during deletion of mount file='" + file + "'.\n");
        err_free(e);
        EXPECT_STREQ(alert.errorCode, "ARF0027");
        EXPECT_EQ(argument(alert, "pathName"), file);
        // The alert reports the identifier as the caller gave it, 1f, while pathName above ends in
        // the decimal name 31.
        EXPECT_EQ(argument(alert, "backupTime"), c.id);
    }
}

TEST_F(FbbMount, a_mount_path_of_the_caller_receives_the_file)
{
    if (!kptest::in_fresh_process()) return;
    // This folder does not exist yet, so the mount also has to create it.
    std::string own = dir.path() + "/mnt/x";
    ustring path = own.c_str();
    ErrorAlert alert;
    errinfo *e = run("1234567", "host1", FBB_MOUNT, &path, &alert);
    ASSERT_EQ(e, nullptr) << e->text;
    EXPECT_EQ(std::string(path.c_str()), own + "/1234567");
    EXPECT_EQ(query(own + "/1234567"), "3000|31510500\nok\n");
    // A caller's path replaces the default folder, which must not be created on the side.
    EXPECT_FALSE(std::filesystem::exists(tmp + "/FBB/host1"));
}

TEST_F(FbbMount, names_that_reach_outside_the_mount_folder_are_refused)
{
    if (!kptest::in_fresh_process()) return;
    // A file an unmount of a crafted name would reach.
    std::string victim = tmp + "/FBB/victim";
    // The folder must exist for the crafted names to resolve: host1/../victim leads to the victim
    // file, and "." with ../passwd leads to tmp/passwd. Without it an unmount would fail for lack
    // of a path and the refusal would go untested.
    std::filesystem::create_directories(tmp + "/FBB/host1");
    kptest::command_output("echo keep > '" + victim + "'; echo keep > '" + tmp + "/passwd'");
    struct {
        const char *folder;
        const char *id;
        const char *mountText; // the start of the refusal of a mount
    } cases[] = {
        {"..", "1234567", "Unable to create the mount point"},
        {"../..", "1234567", "Unable to create the mount point"},
        {"a..b", "1234567", "Unable to create the mount point"},
        {"host1/..", "1234567", "Unable to create the mount point"},
        {"/etc", "1234567", "Unable to create the mount point"},
        {"", "1234567", "Unable to create the mount point"},
        {"host 1", "1234567", "Unable to create the mount point"},
        {"host1", "../victim", "SSID '../victim' is not a valid backup identifier"},
        {"host1", "..", "SSID '..' is not a valid backup identifier"},
        {"host1", "/etc/passwd", "SSID '/etc/passwd' is not a valid backup identifier"},
        {"host1", "", "SSID is empty"},
        {".", "../passwd", "SSID '../passwd' is not a valid backup identifier"},
    };
    for (auto &c : cases) {
        ustring path;
        ErrorAlert alert;
        errinfo *e = run(c.id, c.folder, FBB_MOUNT, &path, &alert);
        ASSERT_NE(e, nullptr) << c.folder << " " << c.id;
        // A match at position 0 means the text starts with the expected words; the rest of the
        // message is left open.
        EXPECT_EQ(std::string(e->text).rfind(c.mountText, 0), 0u) << e->text;
        err_free(e);
        EXPECT_STREQ(path.c_str(), "");

        // A new alert, so the code checked below can only come from the unmount.
        ErrorAlert gone;
        e = run(c.id, c.folder, FBB_UNMOUNT, &path, &gone);
        ASSERT_NE(e, nullptr) << c.folder << " " << c.id;
        EXPECT_EQ(std::string(e->text).rfind("Error during deletion of mount file='", 0), 0u) << e->text;
        err_free(e);
        EXPECT_STREQ(gone.errorCode, "ARF0027");
    }
    EXPECT_EQ(kptest::slurp(victim), "keep\n");
    EXPECT_EQ(kptest::slurp(tmp + "/passwd"), "keep\n");
    // No refused mount may leave even an empty or partial file in the valid folder.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tmp + "/FBB/host1"), {}), 0);
    // The names of hosts pass.
    for (const char *name : {"host1", "a.b-c.example", "HOST-9", "x"})
        EXPECT_TRUE(valid_mount_folder_name(name)) << name;
}

TEST_F(FbbMount, failures_leave_no_mount_file_and_report_their_alert)
{
    if (!kptest::in_fresh_process()) return;
    std::string file = tmp + "/FBB/host1/1234567";
    // The second case lets the first read succeed and fails from the second on, so the error
    // arrives with a copy already under way. It raises an error but sets no alert code, unlike the
    // refused login.
    struct {
        const char *what;
        const char *faults;
        const char *code; // the alert; "" none
    } cases[] = {
        {"refused login", "zqp_connect_with_config=5024:login refused", "ARF0014"},
        {"copy cut after its first read", "zqp_read#2+=5040:cut", ""},
    };
    for (auto &c : cases) {
        // An open connection would let the mount skip the login that the first case wants refused.
        close_data_target();
        setenv("ZQPSTUB_FAULTS", c.faults, 1);
        kptest::standin_root(dir.path());
        ustring path;
        ErrorAlert alert;
        errinfo *e = run("1234567", "host1", FBB_MOUNT, &path, &alert);
        ASSERT_NE(e, nullptr) << c.what;
        err_free(e);
        EXPECT_STREQ(alert.errorCode, c.code) << c.what;
        EXPECT_FALSE(std::filesystem::exists(file)) << c.what;
        // The folder may not have been created when the failure struck, and iterating a missing
        // folder throws. If it is there, it must be empty, temporaries included.
        if (std::filesystem::exists(tmp + "/FBB/host1")) {
            EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tmp + "/FBB/host1"), {}), 0)
                << c.what;
        }
        EXPECT_EQ(data_target_connection(), nullptr) << c.what;
    }
    // The next mount, with the data target answering, copies whole.
    unsetenv("ZQPSTUB_FAULTS");
    kptest::standin_root(dir.path());
    ustring path;
    ErrorAlert alert;
    errinfo *e = run("1234567", "host1", FBB_MOUNT, &path, &alert);
    ASSERT_EQ(e, nullptr) << e->text;
    EXPECT_EQ(query(file), "3000|31510500\nok\n");
}

TEST_F(FbbMount, other_modes_and_an_unknown_tmp_folder_are_refused)
{
    if (!kptest::in_fresh_process()) return;
    // open_data_target takes no arguments, so the attributes have to be registered first.
    set_recover_attrs(attrs);
    ASSERT_EQ(kptest::caught(open_data_target), nullptr);
    ustring path;
    ErrorAlert alert;
    // The value 2 is neither FBB_MOUNT nor FBB_UNMOUNT. The connection opened beforehand makes the
    // check for closing meaningful.
    errinfo *e = run("1234567", "host1", 2, &path, &alert);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->text, "Unable to perform mount/unmount operation :Invalid request.\n");
    err_free(e);
    EXPECT_STREQ(alert.errorCode, "ARF0027");
    EXPECT_EQ(argument(alert, "pathName"), "");
    EXPECT_EQ(data_target_connection(), nullptr) << "closed with the flag set";

    // A tmp folder that begins with a blank is no tmp folder: nothing is
    // done, and the connection stays open even with the flag set.
    ASSERT_EQ(kptest::caught(open_data_target), nullptr);
    setenv("BXR_DIR_PATH", (" " + dir.path()).c_str(), 1);
    ErrorAlert none;
    e = run("1234567", "host1", FBB_UNMOUNT, &path, &none);
    // Restored before the assertions, since a failing ASSERT leaves the test at once.
    setenv("BXR_DIR_PATH", dir.path().c_str(), 1);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->text, "Could not locate Veltrane Data Manager tmp direc path.\n");
    err_free(e);
    EXPECT_STREQ(none.errorCode, "");
    EXPECT_NE(data_target_connection(), nullptr);
}

} // namespace
