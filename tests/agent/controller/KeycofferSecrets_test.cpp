// The module library's credential-store operations on stores of the store
// library with its stand-in crypto module: entry names by credential kind
// and their errors; credentials stored and removed per host and user, in a
// store made private (0600, 0700) when missing, reopened for a group (0660,
// 0770, never for others); the older store and the composite names; a store
// of an older format; three attempts at a store another process holds
// locked; no store made for a user who is not root. The host-list test
// compares whole names.
#include "agent/controller/KeycofferSecrets.h"
#include "agentbase/keycoffer/kcops.h"
#include "bxr/lib/bxrdirs.h"
#include "tests/support/errcaught.h"
#include "tests/support/fdcapture.h"
#include "tests/support/tempdir.h"
#include "tests/support/textfiles.h"

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{

int count(const std::string &text, const std::string &what)
{
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

// The store library bound from a folder of its own, a store folder, and a
// module logger writing to a file.
struct SecretRemoval : ::testing::Test {
    kptest::tempdir lib, dir, logs;
    keycoffer_init_param *param = nullptr;
    qvb_logger_t *logger = nullptr;

    void SetUp() override
    {
        ASSERT_EQ(symlink(KP_KEYCOFFER_LIBRARY, lib.file(KC_LIBRARY_NAME).c_str()), 0);
        std::string module = std::string(KP_OBSCUREL_LIBDIR) + "/" + KC_CRYPTO_LIBRARY;
        ASSERT_EQ(symlink(module.c_str(), lib.file(KC_CRYPTO_LIBRARY).c_str()), 0);
        // The format check binds the library from the appliance library's folder.
        set_zq_process_libs(lib.path().c_str());
        param = static_cast<keycoffer_init_param *>(calloc(1, sizeof(keycoffer_init_param)));
        ASSERT_EQ(libzq_keycoffer_initialize(lib.path().c_str(), &param, 0), nullptr);
        logger = qvb_logger_create(logs.file("log").c_str(), 0, 9);
        ASSERT_NE(logger, nullptr);
    }
    void TearDown() override
    {
        qvb_logger_free(logger);
        libzq_keycoffer_destroy(param);
        set_zq_process_libs(nullptr);
    }
    // A new store file holding the items.
    void make(const char *file, std::initializer_list<const char *> items)
    {
        void *cell = nullptr;
        ASSERT_EQ(libzq_keycoffer_create(param, dir.file(file).c_str(), "Quay!Lantern42", 0, &cell), 0);
        for (const char *item : items)
            ASSERT_EQ(libzq_keycoffer_create_item(param, &cell, item, "pw"), 0);
        ASSERT_EQ(libzq_keycoffer_close(param, &cell), 0);
    }
    // Which of the items the store holds, opened in system mode.
    std::string holds(const char *file, std::initializer_list<const char *> items)
    {
        void *cell = nullptr;
        if (libzq_keycoffer_open(param, dir.file(file).c_str(), nullptr, &cell) != 0) return "<not open>";
        std::string out;
        for (const char *item : items) {
            int flag = 0;
            libzq_keycoffer_contains_item(param, &cell, item, &flag);
            out += std::string(item) + "=" + std::to_string(flag) + ";";
        }
        libzq_keycoffer_close(param, &cell);
        return out;
    }
    std::string log() const { return kptest::slurp(logs.file("log")); }
};

std::string text(const errinfo *e)
{
    return e != nullptr && e->text != nullptr ? e->text : "";
}

} // namespace

TEST_F(SecretRemoval, TheItemOrItsCompositeNameIsRemoved)
{
    ASSERT_NO_FATAL_FAILURE(make("agents.kcf", {"u1@h1", "h1:/dev1:u1", "u2@h2"}));
    EXPECT_EQ(kptest::caught([&] {
                  zqam_internal_delete_secret(logger, param, dir.path().c_str(), "h1", "u1@h1", "h1:/dev1:u1",
                                              0);
              }),
              nullptr);
    EXPECT_EQ(holds("agents.kcf", {"u1@h1", "h1:/dev1:u1", "u2@h2"}), "u1@h1=0;h1:/dev1:u1=1;u2@h2=1;");
    EXPECT_EQ(count(log(), "Secret name cannot be removed"), 0);

    // The item is gone already: its composite name is removed instead.
    EXPECT_EQ(kptest::caught([&] {
                  zqam_internal_delete_secret(logger, param, dir.path().c_str(), "h1", "u1@h1", "h1:/dev1:u1",
                                              0);
              }),
              nullptr);
    EXPECT_EQ(holds("agents.kcf", {"u1@h1", "h1:/dev1:u1", "u2@h2"}), "u1@h1=0;h1:/dev1:u1=0;u2@h2=1;");
    std::string l = log();
    EXPECT_EQ(count(l, "zqam_internal_delete_secret: Secret name cannot be removed from the keycoffer"), 1)
        << l;
    EXPECT_EQ(count(l, "has been successfully updated after removing the information."), 2) << l;
    EXPECT_EQ(count(l, "zqam_internal_delete_secret: Information has been deleted from the keycoffer in the "
                       "directory '" +
                           dir.path() + "'."),
              2);

    // Neither name is there, and without a composite name nothing else is tried.
    for (const char *alt : {"h1:/dev1:u1", "", static_cast<const char *>(nullptr)}) {
        errinfo *e = kptest::caught(
            [&] { zqam_internal_delete_secret(logger, param, dir.path().c_str(), "h1", "u1@h1", alt, 0); });
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->stx.msgnum, 102469);
        // The store's own text for the last removal's status.
        EXPECT_EQ(text(e), "Error encountered while removing a keycoffer entry for the device host 'h1': The "
                           "requested Keycoffer entry could not be found.\n");
        err_free(e);
    }
    EXPECT_EQ(holds("agents.kcf", {"u2@h2"}), "u2@h2=1;");
}

TEST_F(SecretRemoval, AStoreHeldLockedIsTriedThreeTimes)
{
    ASSERT_NO_FATAL_FAILURE(make("agents.kcf", {"u1@h1"}));
    ASSERT_NO_FATAL_FAILURE(make("zqamadmin.kc", {"u1@h1"}));
    int ready[2], done[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(done), 0);
    pid_t holder = fork();
    if (holder == 0) {
        int fd = open(dir.file("zqamadmin.kc").c_str(), O_RDWR);
        struct flock fl = {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        char c = fd >= 0 && fcntl(fd, F_SETLK, &fl) == 0 ? 'L' : 'F';
        if (write(ready[1], &c, 1) != 1) _exit(1);
        // Holds the lock until the test is done with the store.
        if (read(done[0], &c, 1) < 0) _exit(1);
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'L');

    errinfo *e = kptest::caught(
        [&] { zqam_internal_delete_secret(logger, param, dir.path().c_str(), "h1", "u1@h1", "", 1); });
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->stx.msgnum, 146774);
    std::string expected =
        "Error encountered while opening the keycoffer in the directory '" + dir.path() + "': ";
    EXPECT_EQ(text(e).compare(0, expected.size(), expected), 0) << text(e);
    err_free(e);
    std::string l = log();
    EXPECT_EQ(count(l, "zqam_internal_delete_secret: Trying to open the keycoffer in system mode."), 3) << l;
    EXPECT_EQ(count(l, "zqam_internal_delete_secret: Keycoffer could not be opened. Retrying in a while."), 2)
        << l;

    ASSERT_EQ(write(done[1], "x", 1), 1);
    int status = 0;
    ASSERT_EQ(waitpid(holder, &status, 0), holder);
    EXPECT_EQ(status, 0);
    // Once the lock is gone the same call removes the item.
    EXPECT_EQ(kptest::caught([&] {
                  zqam_internal_delete_secret(logger, param, dir.path().c_str(), "h1", "u1@h1", "", 1);
              }),
              nullptr);
    EXPECT_EQ(holds("zqamadmin.kc", {"u1@h1"}), "u1@h1=0;");
    EXPECT_EQ(holds("agents.kcf", {"u1@h1"}), "u1@h1=1;");
}

TEST_F(SecretRemoval, AFolderWithoutAUsableCurrentStoreIsRefusedBeforeAnyAttempt)
{
    ASSERT_NO_FATAL_FAILURE(make("zqamadmin.kc", {"u1@h1"}));
    errinfo *e = kptest::caught(
        [&] { zqam_internal_delete_secret(logger, param, dir.path().c_str(), "h1", "u1@h1", "", 1); });
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->stx.msgnum, 182243);
    err_free(e);
    EXPECT_EQ(count(log(), "Trying to open the keycoffer"), 0);
    EXPECT_EQ(holds("zqamadmin.kc", {"u1@h1"}), "u1@h1=1;");
}

TEST(HostList, WholeNamesMatch)
{
    const struct {
        const char *list, *name;
        int in;
    } cases[] = {{"h1,h2", "h2", 1}, {"h1,h2", "H2", 0}, {"h1,h22", "h2", 0}, {"h1", "h1", 1},
                 {"", "h1", 0},      {nullptr, "h1", 0}, {"h1,,h3", "", 1}};
    for (const auto &c : cases) {
        EXPECT_EQ(is_name_in_list(c.list, c.name), c.in) << (c.list ? c.list : "null") << " " << c.name;
        EXPECT_EQ(zqam_host_in_list(c.list, c.name), c.in);
    }
}

namespace
{

// An attribute list of name/value pairs, freed with the object.
struct attrs {
    attrlist list = nullptr;
    attrs(std::initializer_list<std::pair<const char *, const char *>> pairs)
    {
        for (const auto &p : pairs)
            attrlist_set(&list, p.first, p.second);
    }
    ~attrs() { attrlist_free(list); }
    attrs(const attrs &) = delete;
    attrs &operator=(const attrs &) = delete;
};

struct stats {
    mode_t mode;
    gid_t group;
};

stats stat_of(const std::string &path)
{
    struct stat st {
    };
    if (stat(path.c_str(), &st) != 0) return {0, (gid_t)-1};
    return {st.st_mode & 07777, st.st_gid};
}

// The module library's operations on a store folder "kc" below the fixture's folder.
struct CredentialStore : SecretRemoval {
    std::string folder = dir.file("kc");

    // The value of item in folder/file opened in system mode, or "<absent>".
    std::string value(const std::string &where, const char *file, const char *item)
    {
        void *cell = nullptr;
        std::string path = where + "/" + file;
        if (libzq_keycoffer_open(param, path.c_str(), nullptr, &cell) != 0) return "<not open>";
        char *v = nullptr;
        std::string out = libzq_keycoffer_retrieve_item(param, &cell, item, &v) == 0 && v ? v : "<absent>";
        if (v != nullptr) libzq_keycoffer_free(param, v);
        libzq_keycoffer_close(param, &cell);
        return out;
    }
    // Stores secret as an appliance user's credential; the error's number, or 0.
    int store(const char *host, const char *user, const char *secret, const std::string &where = "")
    {
        attrs a{{"DEVICE_HOST", host},
                {"QUORALINK_USER", user},
                {"DEVICE_PATH", "/su1"},
                {"KEYCOFFER_PATH", (where.empty() ? folder : where).c_str()}};
        std::string copy = secret;
        errinfo *e = kptest::caught(
            [&] { zqam_store_keycoffer_secrets(logger, a.list, &copy[0], ZQAM_USER_QUORALINK, 0); });
        EXPECT_EQ(copy, std::string(copy.size(), '\0'));
        int n = e != nullptr ? e->stx.msgnum : 0;
        if (e != nullptr) err_free(e);
        return n;
    }
    int remove(const char *host, const char *user, const std::string &where = "")
    {
        attrs a{{"DEVICE_HOST", host},
                {"QUORALINK_USER", user},
                {"DEVICE_PATH", "/su1"},
                {"KEYCOFFER_PATH", (where.empty() ? folder : where).c_str()}};
        errinfo *e =
            kptest::caught([&] { zqam_delete_keycoffer_secrets(logger, a.list, ZQAM_USER_QUORALINK, 0); });
        int n = e != nullptr ? e->stx.msgnum : 0;
        if (e != nullptr) err_free(e);
        return n;
    }
};

} // namespace

TEST(SecretKeys, NamesAndErrorsByKind)
{
    std::string longUser(1100, 'u');
    const struct {
        int type, secondary;
        std::vector<std::pair<const char *, const char *>> given;
        const char *name, *composite; // expected names, or the error below
        int msgid = 0, code = 0;
        const char *text = nullptr;
    } cases[] = {
        {1,
         0,
         {{"DEVICE_HOST", "zq1"}, {"QUORALINK_USER", "u1"}, {"DEVICE_PATH", "/su1"}},
         "u1@zq1",
         "zq1:/su1:u1"},
        {1,
         1,
         {{"DEVICE_HOST", "zq1"},
          {"QUORALINK_USER", "u1"},
          {"DEVICE_PATH", "/su1"},
          {"DEVICE_HOST_SECONDARY", "zq2"},
          {"QUORALINK_USER_SECONDARY", "u2"},
          {"DEVICE_PATH_SECONDARY", "su2"}},
         "u2@zq2",
         "zq2:su2:u2"},
        {1,
         0,
         {{"DEVICE_HOST", "zq1"}, {"QUORALINK_USER", "u1"}},
         nullptr,
         nullptr,
         203413,
         53000,
         "The Veltrane Dovrel device pathname is missing."},
        {1,
         0,
         {{"DEVICE_HOST", "zq1"}, {"QUORALINK_USER", " u1"}, {"DEVICE_PATH", "/su1"}},
         nullptr,
         nullptr,
         203412,
         53000,
         "The Veltrane Quoralink username is missing."},
        {1,
         0,
         {{"DEVICE_HOST", ""}, {"QUORALINK_USER", "u1"}, {"DEVICE_PATH", "/su1"}},
         nullptr,
         nullptr,
         203411,
         53000,
         "The Veltrane Dovrel hostname is missing."},
        {1,
         1,
         {{"DEVICE_HOST", "zq1"}, {"QUORALINK_USER", "u1"}, {"DEVICE_PATH", "/su1"}},
         nullptr,
         nullptr,
         203411,
         53000,
         "The Veltrane Dovrel hostname is missing."},
        {2,
         0,
         {{"DEVICE_HOST", "zq1"}, {"ZQVDISK_USER", "v1"}, {"DEVICE_POOL", "p1"}},
         "v1@zq1",
         "VDISK:zq1:p1:v1"},
        {2, 0, {{"DEVICE_HOST", "zq1"}, {"ZQVDISK_USER", "v1"}}, "v1@zq1", "VDISK:zq1:v1"},
        {2,
         0,
         {{"DEVICE_HOST", "zq1"}},
         nullptr,
         nullptr,
         203414,
         53000,
         "The Veltrane Dovrel VDISK username is missing."},
        {3, 0, {{"RWL_MGMT_HOST", "rwl"}, {"RWL_USER", "r1"}}, "r1@rwl", "RWL:rwl:r1"},
        {3,
         1,
         {{"RWL_MGMT_HOST", "rwl"}, {"RWL_USER", "r1"}},
         nullptr,
         nullptr,
         173242,
         53000,
         "Secondary Rewindel parameters are not supported."},
        {3,
         0,
         {{"RWL_USER", "r1"}},
         nullptr,
         nullptr,
         173243,
         53000,
         "The Rewindel management hostname is missing."},
        {3,
         0,
         {{"RWL_MGMT_HOST", "rwl"}},
         nullptr,
         nullptr,
         173244,
         53000,
         "The Rewindel username is missing."},
        {4, 0, {{"DEVICE_HOST", "zq1"}, {"ORACLE_USER", "o1"}}, "o1@zq1", ""},
        {4, 0, {{"ORACLE_USER", "o1"}}, nullptr, nullptr, 173245, 53000, "Device hostname is missing."},
        {4, 0, {{"DEVICE_HOST", "zq1"}}, nullptr, nullptr, 173246, 53000, "The Oracle username is missing."},
        {5, 0, {{"DEVICE_HOST", "zq1"}, {"GRID_USER", "g1"}}, "g1@zq1", ""},
        {5,
         0,
         {{"DEVICE_HOST", "zq1"}},
         nullptr,
         nullptr,
         173247,
         53000,
         "The Oracle Grid username is missing."},
        {6, 1, {{"DEVICE_HOST_SECONDARY", "zq2"}, {"RMAN_CATALOG_USER", "c1"}}, "c1@zq2", ""},
        {6,
         0,
         {{"DEVICE_HOST", "zq1"}},
         nullptr,
         nullptr,
         173248,
         53000,
         "The RMAN catalog database username is missing."},
        {7, 1, {{"TVX_HOST", "tvx"}, {"TVX_USER", "t1"}, {"TVX_TENANT", "ten"}}, "t1@tvx@ten", ""},
        {7, 0, {{"TVX_USER", "t1"}}, nullptr, nullptr, 173249, 55000, "The TVX_HOST parameter is missing."},
        {7,
         0,
         {{"TVX_HOST", "tvx"}, {"TVX_TENANT", "ten"}},
         nullptr,
         nullptr,
         173249,
         55000,
         "The TVX_USER parameter is missing."},
        {7,
         0,
         {{"TVX_HOST", "tvx"}, {"TVX_USER", "t1"}},
         nullptr,
         nullptr,
         173249,
         55000,
         "The TVX_TENANT parameter is missing."},
        {8, 0, {{"CERT_HOST", "ch"}, {"CERT_TYPE", "pem"}}, "pem@ch", ""},
        {8,
         0,
         {{"CERT_TYPE", "pem"}},
         nullptr,
         nullptr,
         173249,
         55000,
         "The CERT_HOST parameter is missing."},
        {8, 0, {{"CERT_HOST", "ch"}}, nullptr, nullptr, 173249, 55000, "The CERT_TYPE parameter is missing."},
        {9,
         0,
         {{"DEVICE_HOST", "zq1"}},
         nullptr,
         nullptr,
         203415,
         53000,
         "The Veltrane Dovrel user type 9 is invalid."},
        {1,
         0,
         {{"DEVICE_HOST", "zq1"}, {"QUORALINK_USER", longUser.c_str()}, {"DEVICE_PATH", "/su1"}},
         nullptr,
         nullptr,
         173237,
         55000,
         "The input attributes to the secret key are too long."},
    };
    int row = 0;
    for (const auto &c : cases) {
        row++;
        attrlist list = nullptr;
        for (const auto &p : c.given)
            attrlist_set(&list, p.first, p.second);
        char name[1024], composite[1024];
        memset(composite, 'x', sizeof composite);
        const char *host = "unset";
        errinfo *e = kptest::caught([&] {
            zqam_build_secret_keys(list, c.secondary, c.type, &host, name, composite, sizeof composite);
        });
        if (c.name != nullptr) {
            EXPECT_EQ(e, nullptr) << "row " << row << ": " << text(e);
            EXPECT_STREQ(name, c.name) << "row " << row;
            EXPECT_STREQ(composite, c.composite) << "row " << row;
            EXPECT_NE(host, nullptr);
        } else {
            ASSERT_NE(e, nullptr) << "row " << row;
            EXPECT_EQ(e->stx.msgnum, c.msgid) << "row " << row;
            EXPECT_EQ(e->code, c.code) << "row " << row;
            EXPECT_EQ(text(e), c.text) << "row " << row;
            err_free(e);
        }
        attrlist_free(list);
    }
    // Without a composite buffer only the entry name is built.
    attrs a{{"DEVICE_HOST", "zq1"}, {"QUORALINK_USER", "u1"}, {"DEVICE_PATH", "/su1"}};
    char name[1024];
    const char *host = nullptr;
    EXPECT_EQ(kptest::caught([&] { zqam_build_secret_keys(a.list, 0, 1, &host, name, nullptr, 0); }),
              nullptr);
    EXPECT_STREQ(name, "u1@zq1");
    EXPECT_STREQ(host, "zq1");
    // The formatter refuses a text of exactly size characters.
    char small[4];
    EXPECT_EQ(kptest::caught([&] { zqam_format_secret_key(small, sizeof small, "%s", "abc"); }), nullptr);
    errinfo *e = kptest::caught([&] { zqam_format_secret_key(small, sizeof small, "%s", "abcd"); });
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->stx.msgnum, 173237);
    err_free(e);
}

TEST_F(CredentialStore, CredentialsAreStoredAndRemovedPerHostAndUser)
{
    ASSERT_EQ(store("zq1", "u1", "pw-one"), 0);
    // Made private for the process's group, folder included.
    std::string kcf = folder + "/agents.kcf";
    for (const std::string &f : {kcf, kcf + ".FCD"}) {
        EXPECT_EQ(stat_of(f).mode, 0600u) << f;
        EXPECT_EQ(stat_of(f).group, getgid()) << f;
    }
    EXPECT_EQ(stat_of(folder).mode, 0700u);
    EXPECT_EQ(value(folder, "agents.kcf", "u1@zq1"), "pw-one");
    EXPECT_NE(
        log().find("zqam_store_keycoffer_secrets: Creating a keycoffer in the directory '" + folder + "'."),
        std::string::npos);

    ASSERT_EQ(store("zq1", "u1", "pw-two"), 0);
    ASSERT_EQ(store("zq1", "u2", "pw-three"), 0);
    ASSERT_EQ(store("zq2", "u1", "pw-four"), 0);
    EXPECT_EQ(value(folder, "agents.kcf", "u1@zq1"), "pw-two");
    EXPECT_EQ(holds("kc/agents.kcf", {"u1@zq1", "u2@zq1", "u1@zq2"}), "u1@zq1=1;u2@zq1=1;u1@zq2=1;");
    std::string l = log();
    EXPECT_EQ(count(l, "zqam_internal_store_secret: Updating the entry in the keycoffer"), 1) << l;
    EXPECT_EQ(count(l, "zqam_internal_store_secret: Creating an entry in the keycoffer"), 3) << l;
    EXPECT_EQ(count(l, "Updating the keycoffer with new information for the device host 'zq"), 3) << l;
    // The clear secrets are in the store only.
    for (const char *secret : {"pw-one", "pw-two", "pw-three", "pw-four"})
        EXPECT_EQ(l.find(secret), std::string::npos) << secret;

    // The older store of the folder does not exist: the removal from the current one is enough.
    EXPECT_EQ(remove("zq1", "u1"), 0);
    EXPECT_EQ(holds("kc/agents.kcf", {"u1@zq1", "u2@zq1", "u1@zq2"}), "u1@zq1=0;u2@zq1=1;u1@zq2=1;");
    EXPECT_EQ(value(folder, "agents.kcf", "u1@zq2"), "pw-four");
    EXPECT_EQ(stat_of(kcf).mode, 0600u);
}

TEST_F(CredentialStore, AStoreIsReopenedForItsGroupWithoutOthers)
{
    struct group *other = getgrnam("nogroup");
    gid_t gid = other != nullptr ? other->gr_gid : 65534;
    std::string kcf = folder + "/agents.kcf";
    {
        kptest::fdcapture out(1, logs.file("out"));
        ASSERT_EQ(
            kptest::caught([&] { zqam_create_keycoffer_or_update_permissions(logger, folder.c_str(), gid); }),
            nullptr);
        EXPECT_NE(out.finish().find("Keycoffer has been successfully created in the directory '" + folder +
                                    "' with group ownership " + std::to_string(gid) + "."),
                  std::string::npos);
    }
    EXPECT_EQ(stat_of(kcf).mode, 0600u);
    EXPECT_EQ(stat_of(kcf).group, gid);
    EXPECT_EQ(stat_of(folder).mode, 0700u);
    ASSERT_EQ(store("zq1", "u1", "pw-one"), 0);

    // The trailing slash is dropped before the store is looked for.
    {
        kptest::fdcapture out(1, logs.file("out2"));
        ASSERT_EQ(kptest::caught([&] {
                      zqam_create_keycoffer_or_update_permissions(logger, (folder + "/").c_str(), gid);
                  }),
                  nullptr);
        std::string printed = out.finish();
        EXPECT_NE(printed.find("Existing keycoffer has been found in the directory '" + folder + "'."),
                  std::string::npos)
            << printed;
        EXPECT_NE(printed.find("Permissions of the keycoffer in the directory '" + folder +
                               "' have been successfully updated with group ownership " +
                               std::to_string(gid) + "."),
                  std::string::npos)
            << printed;
    }
    for (const std::string &f : {kcf, kcf + ".FCD"}) {
        EXPECT_EQ(stat_of(f).mode, 0660u) << f;
        EXPECT_EQ(stat_of(f).group, gid) << f;
    }
    EXPECT_EQ(stat_of(folder).mode, 0770u);
    // Still the same store: its entries open in system mode and more can be stored and removed.
    EXPECT_EQ(value(folder, "agents.kcf", "u1@zq1"), "pw-one");
    ASSERT_EQ(store("zq2", "u2", "pw-two"), 0);
    EXPECT_EQ(remove("zq1", "u1"), 0);
    EXPECT_EQ(holds("kc/agents.kcf", {"u1@zq1", "u2@zq2"}), "u1@zq1=0;u2@zq2=1;");
    EXPECT_EQ(kptest::command_output("stat -c '%a %G' '" + kcf + "' '" + folder + "'"),
              "660 " + std::string(other != nullptr ? other->gr_name : "65534") + "\n770 " +
                  std::string(other != nullptr ? other->gr_name : "65534") + "\n");
}

TEST_F(CredentialStore, RemovalFromEitherStoreOrUnderTheCompositeName)
{
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    const struct {
        const char *name;
        std::vector<const char *> current, older; // items of each store; null: no store
        bool withCurrent, withOlder;
        int msgid;
    } cases[] = {
        {"only the older store holds it", {"u2@zq1"}, {"u1@zq1"}, true, true, 0},
        {"only under the composite name", {"zq1:/su1:u1"}, {}, true, false, 0},
        {"both stores, neither holds it", {"u2@zq1"}, {"u2@zq1"}, true, true, 165038},
        {"no store at all", {}, {}, false, false, 165038},
    };
    for (const auto &c : cases) {
        unlink((folder + "/agents.kcf").c_str());
        unlink((folder + "/agents.kcf.FCD").c_str());
        unlink((folder + "/zqamadmin.kc").c_str());
        unlink((folder + "/zqamadmin.kc.FCD").c_str());
        std::initializer_list<const char *> none = {};
        if (c.withCurrent) {
            ASSERT_NO_FATAL_FAILURE(make("kc/agents.kcf", none));
        }
        if (c.withOlder) {
            ASSERT_NO_FATAL_FAILURE(make("kc/zqamadmin.kc", none));
        }
        // Items are put with the library itself, composite names too.
        auto put = [&](const char *file, const std::vector<const char *> &items) {
            void *cell = nullptr;
            ASSERT_EQ(libzq_keycoffer_open(param, (folder + "/" + file).c_str(), nullptr, &cell), 0);
            for (const char *item : items)
                libzq_keycoffer_create_item(param, &cell, item, "pw");
            libzq_keycoffer_close(param, &cell);
        };
        if (c.withCurrent) put("agents.kcf", c.current);
        if (c.withOlder) put("zqamadmin.kc", c.older);
        size_t before = log().size();
        EXPECT_EQ(remove("zq1", "u1"), c.msgid) << c.name;
        std::string l = log().substr(before);
        if (c.withCurrent) {
            EXPECT_EQ(holds("kc/agents.kcf", {"u1@zq1", "zq1:/su1:u1"}), "u1@zq1=0;zq1:/su1:u1=0;") << c.name;
        }
        if (c.withOlder) {
            EXPECT_EQ(holds("kc/zqamadmin.kc", {"u1@zq1"}), "u1@zq1=0;") << c.name;
        }
        if (c.msgid != 0) {
            // Both sides' errors are logged before the failure.
            EXPECT_NE(l.find(c.withCurrent
                                 ? "Error encountered while removing a keycoffer entry for the device host "
                                   "'zq1'"
                                 : "Keycoffer does not exist in the directory '" + folder + "'."),
                      std::string::npos)
                << l;
            EXPECT_NE(l.find("Unregister operation failed for the keycoffer."), std::string::npos) << l;
        }
    }
}

TEST_F(CredentialStore, SecondaryReplicationUsersAreRefusedBeforeAnyStore)
{
    attrs a{{"RWL_MGMT_HOST", "rwl"}, {"RWL_USER", "r1"}, {"KEYCOFFER_PATH", folder.c_str()}};
    char secret[] = "pw";
    errinfo *e =
        kptest::caught([&] { zqam_store_keycoffer_secrets(logger, a.list, secret, ZQAM_USER_REWINDEL, 1); });
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->stx.msgnum, 173242);
    err_free(e);
    EXPECT_EQ(std::string(secret, 2), std::string(2, '\0'));
    e = kptest::caught([&] { zqam_delete_keycoffer_secrets(logger, a.list, ZQAM_USER_REWINDEL, 1); });
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->stx.msgnum, 173242);
    err_free(e);
    EXPECT_NE(access(folder.c_str(), F_OK), 0);
    EXPECT_EQ(count(log(), "Checking the keycoffer permissions"), 0);
}

TEST_F(CredentialStore, DatabaseUsersAreStoredUnderTheirName)
{
    attrs a{{"DB_USER", "dbadmin"}, {"KEYCOFFER_PATH", folder.c_str()}};
    char secret[] = "db-secret";
    ASSERT_EQ(kptest::caught([&] { db_store_keycoffer_secrets(logger, a.list, secret); }), nullptr);
    EXPECT_EQ(std::string(secret, 9), std::string(9, '\0'));
    EXPECT_EQ(value(folder, "agents.kcf", "dbadmin"), "db-secret");
    EXPECT_NE(log().find(
                  "db_store_keycoffer_secrets: Storing information for the database user in the keycoffer in "
                  "the directory '" +
                  folder + "'."),
              std::string::npos);
    attrs none{{"KEYCOFFER_PATH", folder.c_str()}};
    char other[] = "x";
    errinfo *e = kptest::caught([&] { db_store_keycoffer_secrets(logger, none.list, other); });
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->stx.msgnum, 190087);
    EXPECT_EQ(text(e), "The Database User is missing.");
    err_free(e);
    EXPECT_EQ(other[0], '\0');
}

TEST_F(CredentialStore, AStoreOfAnOlderFormatAsksForTheImport)
{
    // Made by another process, so that this one has never opened the store before it is damaged.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(store("zq1", "u1", "pw") == 0 ? 0 : 1);
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::string path = folder + "/agents.kcf";
    FILE *f = fopen(path.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    fputc('3', f);
    ASSERT_EQ(fseek(f, -2, SEEK_END), 0);
    int last = fgetc(f);
    ASSERT_EQ(fseek(f, -2, SEEK_END), 0);
    fputc(last == 'A' ? 'B' : 'A', f);
    fclose(f);

    errinfo *e = kptest::caught([&] { zqam_internal_check_keycoffer_version(logger, folder.c_str()); });
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->stx.msgnum, 181101);
    // The version text is the file's first three bytes.
    EXPECT_EQ(text(e),
              "The keycoffer version '3.0' in the directory '" + folder +
                  "' is outdated. The minimum required version is 4. Upgrade the keycoffer by running "
                  "the import tool.\n")
        << text(e);
    err_free(e);
    // Storing stops at the same check.
    EXPECT_EQ(store("zq1", "u2", "pw"), 181101);
}

TEST_F(CredentialStore, TheOpenerTriesALockedStoreThreeTimes)
{
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    ASSERT_NO_FATAL_FAILURE(make("kc/agents.kcf", {"u1@zq1"}));
    std::string path = folder + "/agents.kcf";
    int ready[2], done[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(done), 0);
    pid_t holder = fork();
    if (holder == 0) {
        int fd = open(path.c_str(), O_RDWR);
        struct flock fl = {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        char c = fd >= 0 && fcntl(fd, F_SETLK, &fl) == 0 ? 'L' : 'F';
        if (write(ready[1], &c, 1) != 1) _exit(1);
        if (read(done[0], &c, 1) < 0) _exit(1);
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'L');
    void *locked = nullptr;
    errinfo *e = kptest::caught([&] {
        zqam_internal_open_keycoffer(logger, "caller", param, folder.c_str(), path.c_str(), nullptr, &locked);
    });
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->stx.msgnum, 146774);
    err_free(e);
    EXPECT_EQ(locked, nullptr);
    std::string l = log();
    EXPECT_EQ(count(l, "caller: Trying to open the keycoffer in system mode."), 3) << l;
    EXPECT_EQ(count(l, "caller: Keycoffer could not be opened. Retrying in a while."), 2) << l;
    ASSERT_EQ(write(done[1], "x", 1), 1);
    int status = 0;
    ASSERT_EQ(waitpid(holder, &status, 0), holder);
    for (const char *phrase : {static_cast<const char *>(nullptr), "Quay!Lantern42"}) {
        void *cell = nullptr;
        ASSERT_EQ(kptest::caught([&] {
                      zqam_internal_open_keycoffer(logger, "caller", param, folder.c_str(), path.c_str(),
                                                   phrase, &cell);
                  }),
                  nullptr);
        libzq_keycoffer_close(param, &cell);
    }
    l = log();
    EXPECT_EQ(count(l, "caller: Keycoffer '" + path + "' has been opened successfully in system mode."), 1)
        << l;
    EXPECT_EQ(count(l, "caller: Keycoffer '" + path + "' has been opened in administrative mode."), 1) << l;
}

TEST(CredentialStoreUser, NoStoreIsMadeForAUserWhoIsNotRoot)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as nobody";
    kptest::tempdir lib{kptest::tempdir::reachable}, dir{kptest::tempdir::reachable};
    // Copies, not links: nobody may not reach the build folder (it may lie below one only its owner enters).
    std::string module = std::string(KP_OBSCUREL_LIBDIR) + "/" + KC_CRYPTO_LIBRARY;
    ASSERT_TRUE(std::filesystem::copy_file(KP_KEYCOFFER_LIBRARY, lib.file(KC_LIBRARY_NAME)));
    ASSERT_TRUE(std::filesystem::copy_file(module, lib.file(KC_CRYPTO_LIBRARY)));
    std::string missing = dir.file("missing"), locked = dir.file("locked");
    ASSERT_EQ(mkdir(missing.c_str(), 0777), 0);
    ASSERT_EQ(chmod(missing.c_str(), 0777), 0);
    ASSERT_EQ(mkdir(locked.c_str(), 0755), 0);
    std::ofstream(locked + "/agents.kcf") << "4";
    ASSERT_EQ(chmod((locked + "/agents.kcf").c_str(), 0600), 0);
    int results[2];
    ASSERT_EQ(pipe(results), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
        set_zq_process_libs(lib.path().c_str());
        std::string out;
        for (const std::string &where : {missing, locked}) {
            attrs a{{"DEVICE_HOST", "zq1"},
                    {"QUORALINK_USER", "u1"},
                    {"DEVICE_PATH", "/su1"},
                    {"KEYCOFFER_PATH", where.c_str()}};
            char secret[] = "pw";
            errinfo *e = kptest::caught([&] { zqam_store_keycoffer_secrets(nullptr, a.list, secret, 1, 0); });
            out += (e != nullptr && e->text != nullptr ? e->text : "<none>") + std::string("|");
        }
        if (write(results[1], out.data(), out.size()) != (ssize_t)out.size()) _exit(2);
        _exit(0);
    }
    close(results[1]);
    std::string got;
    char buf[512];
    for (ssize_t n; (n = read(results[0], buf, sizeof buf)) > 0;)
        got.append(buf, (size_t)n);
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(got,
              "Keycoffer does not exist in the directory '" + missing +
                  "'. Ensure that the root user creates the keycoffer by running the administration -L or "
                  "--createKC command.\n|Keycoffer cannot be accessed by the user ID '65534'.\n|");
    EXPECT_EQ(kptest::command_output("ls -A '" + missing + "'"), "");
}
