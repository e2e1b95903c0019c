// The removal of a device host's items from credential stores made with the
// store library: the item removed (or, when it is not there, its composite
// name), the error of a failed removal, three attempts at an older store that
// another process holds locked and then message 146774, and a folder whose
// current store cannot be opened refused before any attempt. The host-list
// test compares whole names.
#include "agent/common/keycoffer/kcops.h"
#include "agent/controller/KeycofferSecrets.h"
#include "bxr/lib/storage/bxrdirs.h"
#include "tests/support/tempdir.h"
#include "tests/support/textfiles.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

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
    make("agents.kcf", {"u1@h1", "h1:/dev1:u1", "u2@h2"});
    EXPECT_EQ(zqam_internal_delete_secret(logger, param, dir.path().c_str(), "h1", "u1@h1", "h1:/dev1:u1", 0),
              nullptr);
    EXPECT_EQ(holds("agents.kcf", {"u1@h1", "h1:/dev1:u1", "u2@h2"}), "u1@h1=0;h1:/dev1:u1=1;u2@h2=1;");
    EXPECT_EQ(count(log(), "Secret name cannot be removed"), 0);

    // The item is gone already: its composite name is removed instead.
    EXPECT_EQ(zqam_internal_delete_secret(logger, param, dir.path().c_str(), "h1", "u1@h1", "h1:/dev1:u1", 0),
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
        errinfo *e = zqam_internal_delete_secret(logger, param, dir.path().c_str(), "h1", "u1@h1", alt, 0);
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
    make("agents.kcf", {"u1@h1"});
    make("zqamadmin.kc", {"u1@h1"});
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

    errinfo *e = zqam_internal_delete_secret(logger, param, dir.path().c_str(), "h1", "u1@h1", "", 1);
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
    EXPECT_EQ(zqam_internal_delete_secret(logger, param, dir.path().c_str(), "h1", "u1@h1", "", 1), nullptr);
    EXPECT_EQ(holds("zqamadmin.kc", {"u1@h1"}), "u1@h1=0;");
    EXPECT_EQ(holds("agents.kcf", {"u1@h1"}), "u1@h1=1;");
}

TEST_F(SecretRemoval, AFolderWithoutAUsableCurrentStoreIsRefusedBeforeAnyAttempt)
{
    make("zqamadmin.kc", {"u1@h1"});
    errinfo *e = zqam_internal_delete_secret(logger, param, dir.path().c_str(), "h1", "u1@h1", "", 1);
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
