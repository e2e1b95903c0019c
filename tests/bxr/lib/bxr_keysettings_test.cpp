// The coding keys' settings file: a missing file gives the built-in keys, a
// file's values replace them, and a file that others could read, that root
// does not own, or that holds anything but known keys in hex is refused with
// an error rather than quietly giving the built-in keys; the callers (the
// credential coding, the process RAP keys, the fixed-key cipher) read through it.
#include "bxr/lib/bxrdirs.h"
#include "bxr/lib/rap/bxr_auth.h"
#include "bxr/lib/rap/bxr_keysettings.h"
#include "bxr/lib/rap/rap_state.h"
#include "liblocal/kp_rapcrypt.h"
#include "tests/bxr/lib/support/keyfile.h"
#include "tests/support/freshprocess.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

const unsigned char BUILTIN[4] = {1, 2, 3, 4};

struct file_case {
    const char *what;
    bool write; // false: no file at all
    const char *text;
    mode_t mode;
    uid_t owner; // 0 root; else chowned to this user
    bool ok;     // the read succeeds
    unsigned char want[4];
};

} // namespace

TEST(KeySettings, FileStatesGiveDefaultsValuesOrRefusals)
{
    const file_case cases[] = {
        {"missing file", false, "", 0600, 0, true, {1, 2, 3, 4}},
        {"empty file", true, "", 0600, 0, true, {1, 2, 3, 4}},
        {"other key only", true, "RAP_SRV_KEY=00112233\n", 0600, 0, true, {1, 2, 3, 4}},
        {"key given", true, "# keys\n\nRAP_CLIENT_KEY = a0B1c2D3\n", 0600, 0, true, {0xa0, 0xb1, 0xc2, 0xd3}},
        {"read-only owner", true, "RAP_CLIENT_KEY=0a0b0c0d", 0400, 0, true, {10, 11, 12, 13}},
        {"mode 0644", true, "RAP_CLIENT_KEY=a0b1c2d3\n", 0644, 0, false, {0}},
        {"group readable", true, "RAP_CLIENT_KEY=a0b1c2d3\n", 0640, 0, false, {0}},
        {"others writable", true, "RAP_CLIENT_KEY=a0b1c2d3\n", 0602, 0, false, {0}},
        {"not root's", true, "RAP_CLIENT_KEY=a0b1c2d3\n", 0600, 65534, false, {0}},
        {"bad hex", true, "RAP_CLIENT_KEY=a0b1c2zz\n", 0600, 0, false, {0}},
        {"odd digits", true, "RAP_CLIENT_KEY=a0b1c2d\n", 0600, 0, false, {0}},
        {"wrong length", true, "RAP_CLIENT_KEY=a0b1c2d3e4\n", 0600, 0, false, {0}},
        {"bad line elsewhere", true, "RAP_CLIENT_KEY=a0b1c2d3\ngarbage\n", 0600, 0, false, {0}},
        {"unknown name", true, "RAP_CLIENT_KYE=a0b1c2d3\n", 0600, 0, false, {0}},
        {"twice", true, "RAP_CLIENT_KEY=a0b1c2d3\nRAP_CLIENT_KEY=a0b1c2d3\n", 0600, 0, false, {0}},
    };
    if (geteuid() != 0) {
        GTEST_SKIP() << "owner checks need root";
    }
    for (const file_case &c : cases) {
        kptest::tempdir dir;
        kptest::keyfile f(dir.path(), c.text, c.mode, c.write);
        if (c.owner != 0) {
            ASSERT_EQ(chown(f.path().c_str(), c.owner, (gid_t)-1), 0);
        }
        unsigned char out[4] = {9, 9, 9, 9};
        errinfo *e = bxr_key_setting("RAP_CLIENT_KEY", BUILTIN, out, sizeof out);
        EXPECT_EQ(e == nullptr, c.ok) << c.what;
        if (e != nullptr) {
            // The reason names the file and never a value.
            std::string text = e->text ? e->text : "";
            EXPECT_NE(text.find(f.path()), std::string::npos) << c.what << ": " << text;
            EXPECT_EQ(text.find("a0b1"), std::string::npos) << c.what << ": " << text;
            err_free(e);
        }
        EXPECT_EQ(memcmp(out, c.want, sizeof out), 0) << c.what;
    }
}

TEST(KeySettings, SymbolicLinkIsRefusedAndPathHasADefault)
{
    kptest::tempdir dir;
    kptest::keyfile f(dir.path(), "RAP_CLIENT_KEY=a0b1c2d3\n");
    std::string link = dir.path() + "/link.keys";
    ASSERT_EQ(symlink(f.path().c_str(), link.c_str()), 0);
    setenv(BXR_KEYS_FILE_ENV, link.c_str(), 1);
    bxr_key_settings_reset();
    unsigned char out[4];
    errinfo *e = bxr_key_setting("RAP_CLIENT_KEY", BUILTIN, out, sizeof out);
    EXPECT_NE(e, nullptr);
    err_free(e);

    unsetenv(BXR_KEYS_FILE_ENV);
    char *p = bxr_keys_file_path();
    ASSERT_NE(p, nullptr);
    std::string def = p;
    free(p);
    EXPECT_EQ(def.substr(def.size() - strlen("/config/coding.keys")), "/config/coding.keys");
}

// Without BXR_KEYS_FILE the file lies in the configuration folder that the
// install folders register; a folder function that gives none, or none
// registered, leaves the default folder.
TEST(KeySettings, TheFileLiesInTheRegisteredConfigurationFolder)
{
    unsetenv(BXR_KEYS_FILE_ENV);
    auto path = [] {
        char *p = bxr_keys_file_path();
        std::string s = p ? p : "";
        free(p);
        return s;
    };
    EXPECT_EQ(path(), std::string(find_fwdquoralinkconfigdir()) + "/" + BXR_KEYS_FILE_NAME);

    const std::string dflt = std::string(BXR_KEYS_DEFAULT_CONFIG_DIR) + "/" + BXR_KEYS_FILE_NAME;
    const struct {
        bxr_keys_config_dir_fn fn;
        std::string want;
    } cases[] = {
        {[]() -> const char * { return "/srv/agent/config"; }, "/srv/agent/config/coding.keys"},
        {[]() -> const char * { return nullptr; }, dflt},
        {nullptr, dflt},
    };
    for (const auto &c : cases) {
        bxr_register_keys_config_dir(c.fn);
        EXPECT_EQ(path(), c.want);
    }
    bxr_register_keys_config_dir(find_fwdquoralinkconfigdir);
}

// The credential coding uses the file's client key, and a refused file makes
// the exchange fail instead of coding with the built-in key. The client reads
// its key once per process, so these cases run in processes of their own.
TEST(KeySettings, CredentialCodingAndExchangeReadTheClientKey)
{
    if (!kptest::in_fresh_process()) return;
    kptest::tempdir dir;
    std::string hex;
    for (int i = 0; i < KRZM_KEY_LEN; i++)
        hex += "5a";
    {
        kptest::keyfile f(dir.path(), "RAP_CLIENT_KEY=" + hex + "\n");
        unsigned char key[KRZM_KEY_LEN];
        krzm_auth_get_service_info(nullptr, nullptr, nullptr, key, sizeof key);
        for (unsigned char b : key)
            EXPECT_EQ(b, 0x5a);
        char buf[3] = {0, 0x5a, 1};
        krzm_encode_ocred(buf, 3, nullptr);
        EXPECT_EQ(buf[0], 0x5a);
        EXPECT_EQ(buf[1], 0);
        EXPECT_EQ(buf[2], 0x5b);
    }
}

TEST(KeySettings, RefusedFileFailsTheExchange)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "owner checks need root";
    }
    if (!kptest::in_fresh_process()) return;
    kptest::tempdir dir;
    kptest::keyfile f(dir.path(), "RAP_CLIENT_KEY=00\n", 0644);
    krzm_authinit("localhost", nullptr, 7, nullptr);
    char *cred = nullptr;
    unsigned int len = 0;
    krzmsvc_parms *svc = nullptr;
    errinfo *e = krzm_auth("localhost", nullptr, nullptr, nullptr, 7, nullptr, nullptr, &cred, &len, &svc);
    ASSERT_NE(e, nullptr);
    EXPECT_NE(std::string(e->text ? e->text : "").find("refused"), std::string::npos);
    EXPECT_EQ(cred, nullptr);
    err_free(e);
    // A key the caller names replaces the refused one.
    unsigned char mine[KRZM_KEY_LEN];
    memset(mine, 0x11, sizeof mine);
    krzm_authinit(nullptr, nullptr, -1, mine);
    unsigned char key[KRZM_KEY_LEN];
    krzm_auth_get_service_info(nullptr, nullptr, nullptr, key, sizeof key);
    EXPECT_EQ(memcmp(key, mine, sizeof key), 0);
}

TEST(KeySettings, ProcessKeysComeFromTheFile)
{
    kptest::tempdir dir;
    std::string a(64, 'a'), b(64, 'b');
    kptest::keyfile f(dir.path(), "RAP_SERVICE_KEY=" + a + "\nRAP_SRV_KEY=" + b + "\n");
    rap_p *p = rap_p_init();
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < RAP_KEY_LEN; i++) {
        EXPECT_EQ(p->rp_service_key[i], 0xaa);
        EXPECT_EQ(p->rp_srv_key[i], 0xbb);
    }
    rap_p_clean(p);
}

TEST(KeySettings, TheSharedObfuscationKeyComesFromTheFileElseTheDefault)
{
    kptest::tempdir dir;
    char key[KP_RAPKEY_MAX + 1];
    {
        kptest::keyfile none(dir.path(), "", 0600, false);
        ASSERT_EQ(bxr_rap_crypt_key(key), nullptr);
        EXPECT_STREQ(key, rap_default_key());
    }
    {
        // "kelkey1" in hex.
        kptest::keyfile f(dir.path(), "RAP_CRYPT_KEY=6b656c6b657931\n");
        ASSERT_EQ(bxr_rap_crypt_key(key), nullptr);
        EXPECT_STREQ(key, "kelkey1");
        const char *before = getenv("RAP_CRYPT_KEY");
        std::string kept = before != nullptr ? before : "";
        ASSERT_EQ(bxr_export_rap_crypt_key(), nullptr);
        // Every reader of the obfuscation and every child program now agrees on it.
        EXPECT_STREQ(rap_default_key(), "kelkey1");
        if (before != nullptr)
            setenv("RAP_CRYPT_KEY", kept.c_str(), 1);
        else
            unsetenv("RAP_CRYPT_KEY");
    }
    {
        kptest::keyfile bad(dir.path(), "RAP_CRYPT_KEY=6b65\n");
        errinfo *e = bxr_rap_crypt_key(key);
        ASSERT_NE(e, nullptr);
        err_free(e);
        EXPECT_STREQ(key, "");
    }
}

// The stored-string pass phrase is a setting of the same file: its bytes in
// hex, the built-in phrase while the file names none, and a refusal (never
// the built-in phrase) for a refused file or a value that is no phrase.
TEST(KeySettings, ThePassPhraseOfStoredStrings)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "owner checks need root";
    }
    struct {
        const char *what;
        std::string text;
        mode_t mode;
        bool ok;
        std::string want;
    } cases[] = {
        {"no setting", "RAP_SRV_KEY=00112233\n", 0600, true, "built-in"},
        {"a phrase", "STRING_CRYPT_PHRASE=6f7572207068726173653b2032303237\n", 0600, true,
         "our phrase; 2027"},
        {"one byte", "STRING_CRYPT_PHRASE=41\n", 0600, true, "A"},
        {"256 bytes", "STRING_CRYPT_PHRASE=" + std::string(512, '4') + "\n", 0600, false, ""},
        {"255 bytes", "STRING_CRYPT_PHRASE=" + std::string(510, '4') + "\n", 0600, true,
         std::string(255, 'D')},
        {"a zero byte", "STRING_CRYPT_PHRASE=410042\n", 0600, false, ""},
        {"odd digits", "STRING_CRYPT_PHRASE=414\n", 0600, false, ""},
        {"readable by others", "STRING_CRYPT_PHRASE=41\n", 0644, false, ""},
    };
    for (const auto &c : cases) {
        kptest::tempdir dir;
        kptest::keyfile f(dir.path(), c.text, c.mode);
        char out[BXR_STRING_CRYPT_PHRASE_MAX + 1];
        memset(out, 'x', sizeof out);
        errinfo *e = bxr_string_crypt_phrase("built-in", out);
        EXPECT_EQ(e == nullptr, c.ok) << c.what;
        if (e != nullptr) {
            EXPECT_EQ(std::string(e->text).find("4141"), std::string::npos) << e->text;
            err_free(e);
        }
        EXPECT_EQ(std::string(out), c.want) << c.what;
    }
}
