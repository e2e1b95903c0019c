// The store operations against the real store library: items stored,
// read, replaced and removed; values that are not ASCII text refused; the
// hosts with access granted and revoked from comma lists; the settings that
// need the pass phrase refused in system mode; and missing arguments
// refused before the library is called.
#include "agentbase/keycoffer/kcops.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <unistd.h>

namespace
{

const char k_passphrase[] = "Quay!Lantern42";

// A bound library in a folder of its own and a new store opened with its pass phrase.
struct Store {
    kptest::tempdir lib;
    kptest::tempdir dir;
    std::string path = dir.file("agents.kcf");
    keycoffer_init_param *param =
        static_cast<keycoffer_init_param *>(calloc(1, sizeof(keycoffer_init_param)));
    void *cell = nullptr;
    Store()
    {
        EXPECT_EQ(symlink(KP_KEYCOFFER_LIBRARY, lib.file(KC_LIBRARY_NAME).c_str()), 0);
        std::string module = std::string(KP_OBSCUREL_LIBDIR) + "/" + KC_CRYPTO_LIBRARY;
        EXPECT_EQ(symlink(module.c_str(), lib.file(KC_CRYPTO_LIBRARY).c_str()), 0);
        EXPECT_EQ(libzq_keycoffer_initialize(lib.path().c_str(), &param, 0), nullptr);
        EXPECT_EQ(libzq_keycoffer_create(param, path.c_str(), k_passphrase, 0, &cell), 0);
    }
    ~Store()
    {
        if (cell != nullptr) {
            EXPECT_EQ(libzq_keycoffer_close(param, &cell), 0);
        }
        libzq_keycoffer_destroy(param);
    }
    void reopen(const char *passphrase)
    {
        EXPECT_EQ(libzq_keycoffer_close(param, &cell), 0);
        cell = nullptr;
        ASSERT_EQ(libzq_keycoffer_open(param, path.c_str(), passphrase, &cell), 0);
    }
    std::string read(const char *name)
    {
        char *value = nullptr;
        int status = libzq_keycoffer_retrieve_item(param, &cell, name, &value);
        if (status != 0) return "<" + std::to_string(status) + ">";
        std::string out = value;
        libzq_keycoffer_shredString(param, value);
        libzq_keycoffer_free(param, value);
        return out;
    }
    std::string hosts()
    {
        char *list = nullptr;
        int status = libzq_keycoffer_list_hosts(param, &cell, &list);
        if (status != 0) return "<" + std::to_string(status) + ">";
        std::string out = list != nullptr ? list : "";
        libzq_keycoffer_free(param, list);
        return out;
    }
};

} // namespace

TEST(KeycofferOperations, ItemsAreStoredReadReplacedAndRemoved)
{
    Store s;
    ASSERT_NE(s.cell, nullptr);
    EXPECT_EQ(libzq_keycoffer_create_item(s.param, &s.cell, "u1@h1", "pw-one"), 0);
    EXPECT_EQ(libzq_keycoffer_create_item(s.param, &s.cell, "u1@h1", "pw-again"), -55);
    ASSERT_NO_FATAL_FAILURE(s.reopen(nullptr));
    EXPECT_EQ(s.read("u1@h1"), "pw-one");
    EXPECT_EQ(libzq_keycoffer_update_item(s.param, &s.cell, "u1@h1", "pw-two"), 0);
    EXPECT_EQ(libzq_keycoffer_update_item(s.param, &s.cell, "u9@h1", "pw-two"), -31);
    ASSERT_NO_FATAL_FAILURE(s.reopen(nullptr));
    EXPECT_EQ(s.read("u1@h1"), "pw-two");
    int flag = -1;
    EXPECT_EQ(libzq_keycoffer_contains_item(s.param, &s.cell, "u1@h1", &flag), 0);
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(libzq_keycoffer_remove_item(s.param, &s.cell, "u1@h1"), 0);
    EXPECT_EQ(libzq_keycoffer_remove_item(s.param, &s.cell, "u1@h1"), -31);
    EXPECT_EQ(libzq_keycoffer_contains_item(s.param, &s.cell, "u1@h1", &flag), 0);
    EXPECT_EQ(flag, 0);
    EXPECT_EQ(s.read("u1@h1"), "<-31>");
}

TEST(KeycofferOperations, ValuesThatAreNotAsciiTextAreNotHandedOut)
{
    Store s;
    const char wide[] = "caf\xc3\xa9";
    ASSERT_EQ(s.param->app->table->internal_kcf_createItem(s.cell, "wide", wide, sizeof wide - 1), 0);
    char *value = reinterpret_cast<char *>(&value);
    char *const before = value;
    EXPECT_EQ(libzq_keycoffer_retrieve_item(s.param, &s.cell, "wide", &value), KC_STATUS_NOT_ASCII);
    EXPECT_EQ(value, before);

    const unsigned char ascii[] = "a~";
    const unsigned char high[] = {'a', 0x80};
    EXPECT_EQ(keycoffer_value_is_ascii(ascii, 2), 1);
    EXPECT_EQ(keycoffer_value_is_ascii(high, 2), 0);
    EXPECT_EQ(keycoffer_value_is_ascii(ascii, 0), 0);
}

TEST(KeycofferOperations, MissingArgumentsAreRefusedBeforeTheLibrary)
{
    Store s;
    void *empty = nullptr;
    char *text = nullptr;
    int flag = 0;
    int32_t value = 0;
    struct Case {
        const char *what;
        int status;
    } cases[] = {
        {"create_item empty value", libzq_keycoffer_create_item(s.param, &s.cell, "u1@h1", "")},
        {"create_item no name", libzq_keycoffer_create_item(s.param, &s.cell, nullptr, "pw")},
        {"update_item empty value", libzq_keycoffer_update_item(s.param, &s.cell, "u1@h1", "")},
        {"retrieve no address", libzq_keycoffer_retrieve_item(s.param, &s.cell, "u1@h1", nullptr)},
        {"contains empty name", libzq_keycoffer_contains_item(s.param, &s.cell, "", &flag)},
        {"remove no store", libzq_keycoffer_remove_item(s.param, &empty, "u1@h1")},
        {"close no store", libzq_keycoffer_close(s.param, &empty)},
        {"open no param", libzq_keycoffer_open(nullptr, s.path.c_str(), nullptr, &empty)},
        {"open empty path", libzq_keycoffer_open(s.param, "", nullptr, &empty)},
        {"create no cell", libzq_keycoffer_create(s.param, s.path.c_str(), k_passphrase, 0, nullptr)},
        {"add_host no host", libzq_keycoffer_add_host(s.param, &s.cell, nullptr)},
        {"list no address", libzq_keycoffer_list_hosts(s.param, &s.cell, nullptr)},
        {"threshold no store", libzq_keycoffer_get_SSV_threshold(s.param, &empty, &value)},
        {"add_hosts empty list", libzq_keycoffer_add_hosts(s.param, &s.cell, "")},
        {"remove_hosts no list", libzq_keycoffer_remove_hosts(s.param, &s.cell, nullptr)},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.status, KC_STATUS_REFUSED) << c.what;
    // Nothing reached the store.
    EXPECT_EQ(libzq_keycoffer_contains_item(s.param, &s.cell, "u1@h1", &flag), 0);
    EXPECT_EQ(flag, 0);
    libzq_keycoffer_get_error_message(nullptr, -31, &text);
    EXPECT_EQ(text, nullptr);
}

TEST(KeycofferOperations, HostsAreGrantedAndRevokedFromCommaLists)
{
    Store s;
    std::string before = s.hosts();
    ASSERT_EQ(before.find("hosta"), std::string::npos);
    EXPECT_EQ(libzq_keycoffer_add_hosts(s.param, &s.cell, "hosta,,hostb"), 0);
    std::string granted = s.hosts();
    EXPECT_NE(granted.find("hosta"), std::string::npos) << granted;
    EXPECT_NE(granted.find("hostb"), std::string::npos) << granted;
    revoke_and_grant_access_remote_hosts(s.param, &s.cell);
    EXPECT_EQ(s.hosts(), granted);
    // hostc was never granted: its refusal does not stop hosta's removal.
    EXPECT_EQ(libzq_keycoffer_remove_hosts(s.param, &s.cell, "hostc,hosta"), 0);
    std::string left = s.hosts();
    EXPECT_EQ(left.find("hosta"), std::string::npos) << left;
    EXPECT_NE(left.find("hostb"), std::string::npos) << left;
}

TEST(KeycofferOperations, SettingsNeedThePassPhrase)
{
    Store s;
    int32_t lowest = 0;
    EXPECT_EQ(libzq_keycoffer_get_SSV_threshold(s.param, &s.cell, &lowest), 0);
    EXPECT_GE(lowest, 1);
    EXPECT_EQ(libzq_keycoffer_set_SSV_threshold(s.param, &s.cell, 3), 0);
    EXPECT_EQ(libzq_keycoffer_set_SSV_threshold(s.param, &s.cell, 8), -1);
    EXPECT_EQ(libzq_keycoffer_set_mode(s.param, &s.cell, 0), 0);
    EXPECT_EQ(libzq_keycoffer_set_mode(s.param, &s.cell, 3), -1);
    EXPECT_EQ(libzq_keycoffer_change_passphrase(s.param, &s.cell, "Harbour#Kite77"), 0);
    ASSERT_NO_FATAL_FAILURE(s.reopen(nullptr));
    EXPECT_EQ(libzq_keycoffer_set_mode(s.param, &s.cell, 0), -53);
    EXPECT_EQ(libzq_keycoffer_get_SSV_threshold(s.param, &s.cell, &lowest), -53);
    EXPECT_EQ(s.hosts(), "<-53>");
    ASSERT_NO_FATAL_FAILURE(s.reopen("Harbour#Kite77"));
    EXPECT_EQ(libzq_keycoffer_set_mode(s.param, &s.cell, 0), 0);
}

TEST(KeycofferOperations, StatusesBecomeTheLibraryMessages)
{
    Store s;
    struct Case {
        int status;
        const char *text;
    } cases[] = {{0, "No error occurred."}, {-9999, "Unknown error code."}};
    for (const Case &c : cases) {
        char *text = nullptr;
        libzq_keycoffer_get_error_message(s.param, c.status, &text);
        ASSERT_NE(text, nullptr);
        EXPECT_STREQ(text, c.text);
        libzq_keycoffer_free(s.param, text);
    }
    EXPECT_EQ(libzq_backup_keycoffer(s.param, &s.cell), 0);
}
