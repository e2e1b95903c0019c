// Maintenance of credential stores of the store library with its stand-in
// crypto module: hosts granted (lower-cased) and revoked, the local host kept,
// a store whose pass phrase entry is gone refused by every step (revoking
// included), the pass phrase and the security level changed by update kind,
// and the stores the update finds.
#include "agent/controller/KeycofferMaintenance.h"
#include "agentbase/keycoffer/kcops.h"
#include "agentbase/keycoffer/kcstore.h"
#include "bxr/lib/bxrdirs.h"
#include "liblocal/kp_rapcrypt.h"
#include "tests/support/errcaught.h"
#include "tests/support/fdcapture.h"
#include "tests/support/tempdir.h"
#include "tests/support/textfiles.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <vector>

namespace
{

// Each test builds a store through the store library itself, calls a maintenance function on the
// store's folder, and checks the result from outside. The checks are the message number of the
// error caught, the text printed on descriptor 1, the log, and the host list read back by opening
// the store directly. The maintenance functions receive the logger and the folder but not the
// fixture's library handle, so the fixture also sets the library folder for the whole process and
// resets it afterwards.
const char PHRASE[] = "Quay!Lantern42";

struct KeycofferMaintenance : ::testing::Test {
    // Kept apart so that the log can be searched on its own and the store's folder holds no
    // libraries. Captured output does go into the store's folder, as "out".
    kptest::tempdir lib, dir, logs;
    keycoffer_init_param *param = nullptr;
    qvb_logger_t *logger = nullptr;

    void SetUp() override
    {
        // Both links must be in place before the initialize call below, which is given this folder
        // to work from.
        ASSERT_EQ(symlink(KP_KEYCOFFER_LIBRARY, lib.file(KC_LIBRARY_NAME).c_str()), 0);
        std::string module = std::string(KP_OBSCUREL_LIBDIR) + "/" + KC_CRYPTO_LIBRARY;
        ASSERT_EQ(symlink(module.c_str(), lib.file(KC_CRYPTO_LIBRARY).c_str()), 0);
        set_zq_process_libs(lib.path().c_str());
        param = static_cast<keycoffer_init_param *>(calloc(1, sizeof(keycoffer_init_param)));
        ASSERT_EQ(libzq_keycoffer_initialize(lib.path().c_str(), &param, 0), nullptr);
        logger = qvb_logger_create(logs.file("log").c_str(), 0, 9);
    }
    void TearDown() override
    {
        // gtest runs this even after an assertion in SetUp has failed, so logger and param may
        // still hold their initial values here.
        qvb_logger_free(logger);
        libzq_keycoffer_destroy(param);
        set_zq_process_libs(nullptr);
    }
    // A store holding its pass phrase entry unless withoutPhrase.
    void make(const char *file = "agents.kcf", bool withPhrase = true)
    {
        void *cell = nullptr;
        ASSERT_EQ(libzq_keycoffer_create(param, dir.file(file).c_str(), PHRASE, 0, &cell), 0);
        // Creating the store with a phrase and recording that phrase as an entry are separate
        // steps. Without the entry the store still opens for a caller who knows PHRASE, as hosts()
        // does, but the maintenance functions, which are not handed the phrase, fail with 171391.
        if (withPhrase) {
            ASSERT_EQ(libzq_keycoffer_create_item(param, &cell, KC_PHRASE_ITEM, PHRASE), 0);
        }
        ASSERT_EQ(libzq_keycoffer_close(param, &cell), 0);
    }
    // Opens the store with the given phrase, past the maintenance functions, and returns its
    // comma-separated host names. The marker for a failed open differs from the empty string of an
    // empty list, so this also serves to test whether a phrase fits.
    std::string hosts(const char *phrase = PHRASE)
    {
        void *cell = nullptr;
        if (libzq_keycoffer_open(param, dir.file("agents.kcf").c_str(), phrase, &cell) != 0)
            return "<not open>";
        char *list = nullptr;
        libzq_keycoffer_list_hosts(param, &cell, &list);
        std::string out = list != nullptr ? list : "";
        // This list goes back through the library's own release call, while the one from
        // zqam_list_keycoffer_hosts is released with free().
        if (list != nullptr) libzq_keycoffer_free(param, list);
        libzq_keycoffer_close(param, &cell);
        return out;
    }
    // Takes ownership of the error: the number is read first, then the error is freed, so a caller
    // must not use it again. No error gives 0, which is how the tests express success.
    static int msg(errinfo *e)
    {
        int n = e != nullptr ? e->stx.msgnum : 0;
        err_free(e);
        return n;
    }
    // Works on a copy because the cipher overwrites its buffer in place.
    static std::string obscured(const std::string &clear)
    {
        std::string s = clear;
        rap_crypt_keyed(&s[0], rap_default_key());
        return s;
    }
};

TEST_F(KeycofferMaintenance, HostsAreGrantedAndRevokedByLowerCaseName)
{
    // An ASSERT inside make() only returns from make(), so this wrapper is what stops the test
    // when the store was not built.
    ASSERT_NO_FATAL_FAILURE(make());
    std::string before = hosts();
    // A writable array, since the call lower-cases the name in the caller's own buffer.
    char host[] = "HostA";
    kptest::fdcapture out(1, dir.file("out"));
    ASSERT_EQ(msg(kptest::caught([&] { zqam_grant_access(logger, dir.path().c_str(), host, 0); })), 0);
    EXPECT_STREQ(host, "hosta");
    char *list = nullptr;
    ASSERT_EQ(msg(kptest::caught([&] { zqam_list_keycoffer_hosts(logger, dir.path().c_str(), &list); })), 0);
    ASSERT_NE(list, nullptr);
    EXPECT_NE(std::string(",") + list + ",", std::string(",") + before + ",");
    // The added commas make the search match whole names at either end of the list too: "hosta,x"
    // becomes ",hosta,x,", while "myhosta" would not match.
    EXPECT_NE((std::string(",") + list + ",").find(",hosta,"), std::string::npos) << list;
    free(list);
    char again[] = "HOSTA";
    ASSERT_EQ(msg(kptest::caught([&] { zqam_revoke_access(logger, dir.path().c_str(), again); })), 0);
    EXPECT_EQ(hosts(), before);
    std::string printed = out.finish();
    EXPECT_NE(printed.find("Host 'hosta' has been granted access to the keycoffer in the directory"),
              std::string::npos)
        << printed;
    EXPECT_NE(printed.find("runs the administration -U or --updateKC command"), std::string::npos);
    EXPECT_NE(printed.find("Revoked access from the host 'hosta'"), std::string::npos);

    // The local host stays on the list.
    if (!before.empty()) {
        // The list was read before any grant, so its first name is one the store had from its
        // creation. With a single name find gives npos and substr takes the whole string.
        std::string local = before.substr(0, before.find(','));
        std::vector<char> name(local.begin(), local.end());
        name.push_back('\0');
        EXPECT_EQ(msg(kptest::caught([&] { zqam_revoke_access(logger, dir.path().c_str(), name.data()); })),
                  172300);
    }
}

TEST_F(KeycofferMaintenance, AStoreWithoutItsPassPhraseEntryIsRefusedByEveryStep)
{
    ASSERT_NO_FATAL_FAILURE(make("agents.kcf", false));
    std::string before = hosts();
    // Separate buffers, so a change one call makes to its name cannot reach the other.
    char grant[] = "hostb", revoke[] = "hostb";
    EXPECT_EQ(msg(kptest::caught([&] { zqam_grant_access(logger, dir.path().c_str(), grant, 1); })), 171391);
    // Revoking reports the failure rather than an access it did not revoke.
    EXPECT_EQ(msg(kptest::caught([&] { zqam_revoke_access(logger, dir.path().c_str(), revoke); })), 171391);
    char *list = nullptr;
    EXPECT_EQ(msg(kptest::caught([&] { zqam_list_keycoffer_hosts(logger, dir.path().c_str(), &list); })),
              171391);
    // A refused listing leaves the pointer null, so there is nothing to free.
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(msg(kptest::caught(
                  [&] { zqam_update_keycoffer(logger, dir.path().c_str(), ZQAM_KC_REFRESH, nullptr); })),
              171391);
    EXPECT_EQ(hosts(), before);
    EXPECT_EQ(kptest::slurp(logs.file("log")).find(PHRASE), std::string::npos);
}

TEST_F(KeycofferMaintenance, UpdateKinds)
{
    ASSERT_NO_FATAL_FAILURE(make());
    // The rows run in order on one store, so each starts from what the earlier ones left. The
    // custom level, for example, is set before the default one is restored.
    struct {
        const char *what;
        int kind;
        const char *name, *value; // one attribute, or null
        int msgnum;
        const char *printed; // a message that must be printed, or ""
    } cases[] = {
        {"refresh", ZQAM_KC_REFRESH, nullptr, nullptr, 0, "has been updated.\n"},
        {"very old", ZQAM_KC_UPGRADE_OLD, nullptr, nullptr, 171385, ""},
        {"new phrase missing", ZQAM_KC_NEW_PASSPHRASE, nullptr, nullptr, 171385, ""},
        {"refresh with missing phrase", ZQAM_KC_REFRESH_WITH, "KC_PASSPHRASE", "", 171385, ""},
        {"refresh with the phrase", ZQAM_KC_REFRESH_WITH, "KC_PASSPHRASE", PHRASE, 0,
         "by using the provided passphrase"},
        {"level missing", ZQAM_KC_SECURITY_LEVEL, nullptr, nullptr, 171388, ""},
        {"level bogus", ZQAM_KC_SECURITY_LEVEL, "KC_SECURITY_LEVEL", "high", 171388, ""},
        {"level custom", ZQAM_KC_SECURITY_LEVEL, "KC_SECURITY_LEVEL", "Custom", 0,
         "With a lower security level"},
        {"level default", ZQAM_KC_SECURITY_LEVEL, "KC_SECURITY_LEVEL", "DEFAULT", 0,
         "The security level has been updated"},
        {"other kind", 7, nullptr, nullptr, 0, ""},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        attrlist attrs = nullptr;
        // A row without a name passes a null list, a different case from an attribute present with
        // an empty value; both give 171385 where a phrase is needed.
        if (c.name != nullptr) attrlist_set(&attrs, c.name, c.value);
        kptest::fdcapture out(1, dir.file("out"));
        EXPECT_EQ(
            msg(kptest::caught([&] { zqam_update_keycoffer(logger, dir.path().c_str(), c.kind, attrs); })),
            c.msgnum);
        std::string printed = out.finish();
        // An empty expected text is found at position 0 in any output, so those rows check the
        // number alone.
        EXPECT_NE(printed.find(c.printed), std::string::npos) << printed;
        attrlist_free(attrs);
    }
    // After all rows the original phrase must still open the store.
    EXPECT_NE(hosts(), "<not open>");
}

TEST_F(KeycofferMaintenance, ANewPassPhraseOpensTheStoreAndIsRecorded)
{
    ASSERT_NO_FATAL_FAILURE(make());
    // Good for one call only, because the update overwrites the phrase in this list.
    attrlist attrs = nullptr;
    attrlist_set(&attrs, "KC_PASSPHRASE", "New!Phrase-77");
    ASSERT_EQ(msg(kptest::caught(
                  [&] { zqam_update_keycoffer(logger, dir.path().c_str(), ZQAM_KC_NEW_PASSPHRASE, attrs); })),
              0);
    // The caller's value is left obfuscated.
    EXPECT_EQ(std::string(attrlist_getvalue(attrs, "KC_PASSPHRASE")), obscured("New!Phrase-77"));
    attrlist_free(attrs);
    // Together these two lines show that the phrase was replaced, not that a second one was added.
    EXPECT_EQ(hosts(PHRASE), "<not open>");
    EXPECT_NE(hosts("New!Phrase-77"), "<not open>");
    // The next administrative step finds the new phrase in the store.
    EXPECT_EQ(msg(kptest::caught(
                  [&] { zqam_update_keycoffer(logger, dir.path().c_str(), ZQAM_KC_REFRESH, nullptr); })),
              0);
    EXPECT_EQ(kptest::slurp(logs.file("log")).find("New!Phrase-77"), std::string::npos);
}

TEST_F(KeycofferMaintenance, TheStoresTheUpdateFinds)
{
    // Only the older file: found, but the format check reads "agents.kcf".
    ASSERT_NO_FATAL_FAILURE(make("zqamadmin.kc"));
    EXPECT_EQ(msg(kptest::caught(
                  [&] { zqam_update_keycoffer(logger, dir.path().c_str(), ZQAM_KC_REFRESH, nullptr); })),
              182243);
    kptest::tempdir empty;
    // Only a failure is required here, whereas listing and granting in the same empty folder must
    // give exactly 102062.
    EXPECT_NE(msg(kptest::caught(
                  [&] { zqam_update_keycoffer(logger, empty.path().c_str(), ZQAM_KC_REFRESH, nullptr); })),
              0);
    char *list = nullptr;
    char host[] = "h";
    EXPECT_EQ(msg(kptest::caught([&] { zqam_list_keycoffer_hosts(logger, empty.path().c_str(), &list); })),
              102062);
    EXPECT_EQ(msg(kptest::caught([&] { zqam_grant_access(logger, empty.path().c_str(), host, 1); })), 102062);
    EXPECT_EQ(msg(kptest::caught([&] { zqam_internal_update_SSVs(logger, "", "agents.kcf", nullptr); })),
              168503);
    // Naming the older file directly ends in the same number as the refresh that found it by
    // itself.
    EXPECT_EQ(msg(kptest::caught([&] {
                  zqam_internal_change_kc_passphrase(logger, dir.path().c_str(), "zqamadmin.kc", nullptr);
              })),
              182243);
}

} // namespace
