// Appliance secrets kept in a store of the real store library: stored into a
// folder without a store (made private), found by kind, host, device or pool
// and user under the current and the older keys, handed back only obscured
// with the setting's key, replaced, deleted, read from the older store name,
// refused with the message of what is missing; no clear secret in the traces.
#include "agentbase/keycoffer/kcbinding.h"
#include "agentbase/keycoffer/kcsecrets.h"
#include "agentbase/keycoffer/kcstore.h"
#include "liblocal/debug.h"
#include "liblocal/kp_rapcrypt.h"
#include "tests/support/fdcapture.h"
#include "tests/support/tempdir.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

struct Folders {
    kptest::tempdir lib;
    kptest::tempdir root;
    std::string store = root.file("keycoffer");
    Folders()
    {
        EXPECT_EQ(symlink(KP_KEYCOFFER_LIBRARY, lib.file(KC_LIBRARY_NAME).c_str()), 0);
        std::string module = std::string(KP_OBSCUREL_LIBDIR) + "/" + KC_CRYPTO_LIBRARY;
        EXPECT_EQ(symlink(module.c_str(), lib.file(KC_CRYPTO_LIBRARY).c_str()), 0);
        EXPECT_EQ(mkdir(store.c_str(), 0755), 0);
    }
    void put(const char *entry, const char *value)
    {
        char *error = zq_store_keycoffer_secrets(lib.path().c_str(), store.c_str(), entry, value);
        EXPECT_EQ(error, nullptr) << error;
        free(error);
    }
    // The clear secret found by parameters, or "<msgid>".
    std::string find(unsigned kind, const char *host, const char *device, const char *user,
                     attrlist attrs = nullptr, const std::string &folder = "")
    {
        char *secret = nullptr;
        errinfo *e = zq_retrieve_keycoffer_secrets_by_parameters(lib.path().c_str(),
                                                                 (folder.empty() ? store : folder).c_str(),
                                                                 host, device, user, attrs, kind, &secret);
        if (e != nullptr) {
            EXPECT_EQ(secret, nullptr);
            return "<" + std::to_string(e->stx.msgnum) + ">";
        }
        if (secret == nullptr) return "<none>";
        char *clear = rapdecrypt(secret, rap_default_key());
        std::string out = clear;
        explicit_bzero(clear, strlen(clear));
        free(clear);
        free(secret);
        return out;
    }
};

mode_t mode_of(const std::string &path)
{
    struct stat st {
    };
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

} // namespace

TEST(KeycofferSecrets, SecretsAreFoundByTheirParametersAndHandedBackObscured)
{
    Folders f;
    f.put("u1@h1", "appliance-pw");
    EXPECT_EQ(mode_of(f.store + "/agents.kcf"), 0600u);
    EXPECT_EQ(mode_of(f.store + "/agents.kcf.FCD"), 0600u);
    EXPECT_EQ(mode_of(f.store), 0700u);
    f.put("h2:/dev1:u1", "older-appliance-pw");
    f.put("VDISK:h1:u3", "vdisk-pw");
    f.put("VDISK:h1:pool1:u4", "pool-pw");
    f.put("RWL:h3:u5", "rewindel-pw");
    f.put("u6@h1@t1", "tenant-pw");
    f.put("x509@h1", "cert-data");
    f.put("zqcert@h1", "host-cert");

    attrlist tenant = nullptr, cert = nullptr;
    attrlist_add(&tenant, "TVX_TENANT", "t1");
    attrlist_add(&cert, "CERT_TYPE", "x509");
    struct Case {
        unsigned kind;
        const char *host, *device, *user;
        attrlist attrs;
        const char *expect;
    } cases[] = {
        {KC_KIND_APPLIANCE, "h1", "/dev1", "u1", nullptr, "appliance-pw"},
        {KC_KIND_APPLIANCE, "h2", "/dev1", "u1", nullptr, "older-appliance-pw"},
        {KC_KIND_VDISK, "h1", nullptr, "u3", nullptr, "vdisk-pw"},
        {KC_KIND_VDISK, "h1", "pool1", "u4", nullptr, "pool-pw"},
        {KC_KIND_REWINDEL, "h3", nullptr, "u5", nullptr, "rewindel-pw"},
        {KC_KIND_DATAMGMT, "h1", nullptr, "u6", tenant, "tenant-pw"},
        {KC_KIND_CERT, "h1", nullptr, nullptr, cert, "cert-data"},
        {KC_KIND_ZQCERT, "h1", nullptr, nullptr, nullptr, "host-cert"},
        {KC_KIND_APPLIANCE, "h9", "/dev1", "u9", nullptr, "<102466>"},
        {KC_KIND_APPLIANCE, "h1", "/dev1", nullptr, nullptr, "<102464>"},
        {KC_KIND_VDISK, "h1", nullptr, "", nullptr, "<126735>"},
        {KC_KIND_REWINDEL, "h1", nullptr, nullptr, nullptr, "<143321>"},
        {KC_KIND_DATAMGMT, "h1", nullptr, "u6", nullptr, "<173298>"},
        {KC_KIND_CERT, "h1", nullptr, nullptr, nullptr, "<173298>"},
        {KC_KIND_APPLIANCE, "", "/dev1", "u1", nullptr, "<143320>"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(f.find(c.kind, c.host, c.device, c.user, c.attrs), c.expect)
            << c.kind << " " << c.host << " " << (c.user ? c.user : "-");
    attrlist_free(tenant);
    attrlist_free(cert);

    // What comes back is the obscured form, never the clear text.
    char *secret = nullptr;
    ASSERT_EQ(zq_retrieve_keycoffer_secrets_by_parameters(f.lib.path().c_str(), f.store.c_str(), "h1",
                                                          "/dev1", "u1", nullptr, KC_KIND_APPLIANCE, &secret),
              nullptr);
    ASSERT_NE(secret, nullptr);
    EXPECT_STRNE(secret, "appliance-pw");
    EXPECT_EQ(strlen(secret), strlen("appliance-pw"));
    free(secret);
    EXPECT_EQ(zq_retrieve_keycoffer_secrets_by_parameters(f.lib.path().c_str(), f.store.c_str(), "h1",
                                                          "/dev1", "u1", nullptr, KC_KIND_APPLIANCE, nullptr)
                  ->stx.msgnum,
              126734);
}

TEST(KeycofferSecrets, SecretsAreReplacedAndDeleted)
{
    Folders f;
    f.put("u1@h1", "first-pw");
    f.put("u1@h1", "second-pw");
    EXPECT_EQ(f.find(KC_KIND_APPLIANCE, "h1", "/dev1", "u1"), "second-pw");
    EXPECT_EQ(zq_delete_keycoffer_secrets(f.lib.path().c_str(), f.store.c_str(), "u1@h1"), nullptr);
    EXPECT_EQ(f.find(KC_KIND_APPLIANCE, "h1", "/dev1", "u1"), "<102466>");
    // Nothing to delete is no error; no store is.
    EXPECT_EQ(zq_delete_keycoffer_secrets(f.lib.path().c_str(), f.store.c_str(), "u1@h1"), nullptr);
    char *error = zq_delete_keycoffer_secrets(f.lib.path().c_str(), f.root.path().c_str(), "u1@h1");
    ASSERT_NE(error, nullptr);
    EXPECT_NE(std::string(error).find("Keycoffer does not exist in the directory"), std::string::npos)
        << error;
    free(error);
}

TEST(KeycofferSecrets, AFolderWithoutTheStoreOrWithOnlyTheOlderStore)
{
    Folders f;
    EXPECT_EQ(f.find(KC_KIND_APPLIANCE, "h1", "/dev1", "u1"), "<102062>");
    f.put("u1@h1", "admin-store-pw");
    ASSERT_NO_THROW(operate_on_keycoffer(f.store.c_str(), "agents.kcf", "zqamadmin.kc", KC_OP_RENAME));
    // Blanks and trailing slashes around the folder do not matter.
    EXPECT_EQ(f.find(KC_KIND_APPLIANCE, "h1", "/dev1", "u1", nullptr, "  " + f.store + "//"),
              "admin-store-pw");
}

TEST(KeycofferSecrets, AnOutdatedStoreFileAsksForTheImport)
{
    Folders f;
    // Made by another process, so that this one has never seen the store before it is damaged.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        char *error =
            zq_store_keycoffer_secrets(f.lib.path().c_str(), f.store.c_str(), "u1@h1", "appliance-pw");
        _exit(error == nullptr ? 0 : 1);
    }
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // A store of an older release: its file starts with version 3, and its seal does not match.
    std::string path = f.store + "/agents.kcf";
    FILE *store = fopen(path.c_str(), "r+b");
    ASSERT_NE(store, nullptr);
    fputc('3', store);
    fclose(store);
    struct Case {
        const char *first; // the first byte written, or null to keep it
        const char *expect;
    } cases[] = {{nullptr, "<181101>"}, {"4", "<3>"}};
    store = fopen(path.c_str(), "r+b");
    ASSERT_NE(store, nullptr);
    ASSERT_EQ(fseek(store, -2, SEEK_END), 0);
    int last = fgetc(store);
    ASSERT_EQ(fseek(store, -2, SEEK_END), 0);
    fputc(last == 'A' ? 'B' : 'A', store);
    fclose(store);
    for (const Case &c : cases) {
        if (c.first != nullptr) {
            store = fopen(path.c_str(), "r+b");
            ASSERT_NE(store, nullptr);
            fputc(c.first[0], store);
            fclose(store);
        }
        EXPECT_EQ(f.find(KC_KIND_APPLIANCE, "h1", "/dev1", "u1"), c.expect) << (c.first ? c.first : "3");
    }
}

TEST(KeycofferSecrets, DatabaseUsersSecretIsHandedBackAsStored)
{
    Folders f;
    f.put("dbuser1", "db-pw");
    char *secret = nullptr;
    ASSERT_EQ(db_retrieve_keycoffer_secrets_by_parameters(f.lib.path().c_str(), f.store.c_str(), "dbuser1",
                                                          &secret),
              nullptr);
    ASSERT_NE(secret, nullptr);
    EXPECT_STREQ(secret, "db-pw");
    explicit_bzero(secret, strlen(secret));
    free(secret);
    secret = nullptr;
    EXPECT_EQ(db_retrieve_keycoffer_secrets_text(f.lib.path().c_str(), f.store.c_str(), "nobody", &secret),
              nullptr);
    EXPECT_EQ(secret, nullptr);
    char *error = db_retrieve_keycoffer_secrets_text(f.lib.path().c_str(), f.store.c_str(), "", &secret);
    ASSERT_NE(error, nullptr);
    EXPECT_NE(std::string(error).find("DB_USER"), std::string::npos);
    free(error);
}

TEST(KeycofferSecrets, NoClearSecretReachesTheTraces)
{
    Folders f;
    kptest::fdcapture capture(2, f.root.file("stderr"));
    int level = Debug;
    Debug = 3;
    f.put("u1@h1", "Tr4ce-Secret");
    std::string found = f.find(KC_KIND_APPLIANCE, "h1", "/dev1", "u1");
    Debug = level;
    std::string traced = capture.finish();
    EXPECT_EQ(found, "Tr4ce-Secret");
    EXPECT_NE(traced.find("has been successfully retrieved"), std::string::npos) << traced;
    EXPECT_EQ(traced.find("Tr4ce-Secret"), std::string::npos);
}

TEST(KeycofferSecrets, AStoreTheUserCannotWriteNamesTheUser)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as nobody";
    kptest::tempdir lib{kptest::tempdir::reachable}, dir{kptest::tempdir::reachable};
    // Copies, not links: nobody may not reach the build folder (it may lie below one only its owner enters).
    std::string module = std::string(KP_OBSCUREL_LIBDIR) + "/" + KC_CRYPTO_LIBRARY;
    ASSERT_TRUE(std::filesystem::copy_file(KP_KEYCOFFER_LIBRARY, lib.file(KC_LIBRARY_NAME)));
    ASSERT_TRUE(std::filesystem::copy_file(module, lib.file(KC_CRYPTO_LIBRARY)));
    FILE *store = fopen(dir.file("agents.kcf").c_str(), "w");
    ASSERT_NE(store, nullptr);
    fputs("4", store);
    fclose(store);
    ASSERT_EQ(chmod(dir.file("agents.kcf").c_str(), 0600), 0);
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
        char *error = zq_store_keycoffer_secrets(lib.path().c_str(), dir.path().c_str(), "u1@h1", "pw");
        std::string text = error != nullptr ? error : "<none>";
        _exit(write(out[1], text.data(), text.size()) == (ssize_t)text.size() ? 0 : 2);
    }
    close(out[1]);
    std::string got;
    char buf[256];
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;)
        got.append(buf, (size_t)n);
    close(out[0]);
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(got, "Keycoffer cannot be accessed by the user ID '65534'.\n");
}
