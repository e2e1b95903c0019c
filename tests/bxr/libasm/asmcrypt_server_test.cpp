// The data-zone key through the backup server stand-in on 127.0.0.1: the
// encrypting program's key hook takes the key the server's query hands out
// (decoded with the configured coding key), every section names it, and the
// recover program's key list, filled from the same server, reads a section
// back. Without a server, and in server-independent mode, the key is not
// taken and the sections fall back to the default key, saying so.
#include "bxr/lib/bxrsvr/bxrquery.h"
#include "bxr/lib/bxrsvr/bxrsession.h"
#include "bxr/lib/rap/bxr_auth.h"
#include "bxr/lib/rap/bxr_keysettings.h"
#include "bxr/libasm/asmcrypt.h"
#include "rpc/lib/auth.h"
#include "rpc/lib/gsskrzmv1.h"
#include "rpc/lib/pmap_clnt.h"
#include "rpc/lib/rpc_state.h"
#include "tests/bxr/lib/bxrsvr/bxrd_standin.h"
#include "tests/bxr/lib/support/authsvc.h"
#include "tests/bxr/lib/support/unixauth.h"
#include "tests/support/loopback_names.h"
#include "tests/support/tempdir.h"

#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <stdio.h>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace
{

using kptest::no_session_key;

using kptest::unix_table;

// A plain section of body and the AES section encrypt_section makes of it.
std::string encrypt_section(asdf_aes_ctx *ctx, const std::string &body)
{
    std::vector<char> in(body.size() + 64, 0), out(body.size() + 128, 0);
    asdf_hdr *h = (asdf_hdr *)in.data();
    h->typevers = 0x100;
    h->length = (uint32_t)body.size();
    memcpy(in.data() + 8, body.data(), body.size());
    asdf_hdr *o = (asdf_hdr *)out.data();
    // The header's length tells aes_encrypt_section how much room follows it. The body grows by a
    // 32-byte fixed part and zero padding to a multiple of 16, so 64 spare bytes are enough:
    // "first section", 13 bytes, needs 32 + 16 = 48.
    o->length = (uint32_t)body.size() + 64;
    asdf_hdr *r = aes_encrypt_section(h, o, ctx, nullptr);
    // The returned string keeps the 8-byte header in front of the body, so offsets into it count
    // from the header. An empty string means that encryption failed.
    return r != nullptr ? std::string((char *)r, 8 + r->length) : "";
}

// Gives the inner body without its header, or "<null>" on a refusal, so that a failed read can't
// pass for an empty body.
std::string decrypt_section(asdf_aes_ctx *ctx, const std::string &sect)
{
    // The decryption gets writable pointers, so it works on a copy and the caller's section stays
    // as it was.
    std::string copy = sect;
    asdf_hdr *h = (asdf_hdr *)copy.data();
    std::vector<char> out(h->length + 64, 0);
    asdf_hdr *o = (asdf_hdr *)out.data();
    o->length = h->length + 16;
    asdf_hdr *r = aes_decrypt_section(h, copy.data() + 8, o, ctx);
    return r != nullptr ? std::string((char *)r + 8, r->length) : "<null>";
}

// The 20 bytes by which a section names its key; the tests compare them with the digest field
// inside a section.
std::string digest_of(const unsigned char *key)
{
    unsigned char dg[AES_DIGEST_LEN];
    EXPECT_EQ(aes_key_digest(key, dg), nullptr);
    return std::string((char *)dg, AES_DIGEST_LEN);
}

struct DatazoneServer : ::testing::Test {
    void SetUp() override
    {
        kptest::name_v6_loopback();
        gsskrzmv1_set_ssnkey_source(no_session_key);
        krzm_auth_set_retry_wait(10);
        auth.route();
        set_global_auth_methods(&unix_table);
        krzm_authinit(nullptr, "bxrd", 1, nullptr);
        // A fatal failure here also skips the test body, while TearDown still runs. The port must
        // be known before it goes into the port map on the next line.
        ASSERT_GT(bxrd.port, 0);
        populate_pmaps(BXRPROG, BXRVERS, 6, bxrd.port, 0);
        set_encrypt_hook(nullptr);
        set_datazone_key_source(nullptr); // the default: the server's query
        datazone_key_forget();
        aes_key_list_lock_init();
        aes_key_list_clear();
    }
    void TearDown() override
    {
        set_encrypt_hook(nullptr);
        datazone_key_forget();
        aes_key_list_clear();
        // A failed ASSERT in the case loop leaves the test with si_mode still 1; without this
        // reset the next test would start in server-independent mode.
        get_bxr_t_varp()->si_mode = 0;
        bxr_exit();
        RecoverServer = nullptr;
        set_global_auth_methods(nullptr);
        // The variable goes before the settings are reset, so that a later read can't find this
        // test's file again.
        unsetenv(BXR_KEYS_FILE_ENV);
        bxr_key_settings_reset();
        bxrd_.reset();
        auth_.reset();
        rpc_lib_t_clean_afteruse();
    }
    // The server hands out plain encoded with a coding key the keys file configures.
    void serve_key(const std::string &plain)
    {
        unsigned char coding[BXR_DZKEY_LEN];
        std::string hex;
        for (int i = 0; i < BXR_DZKEY_LEN; i++) {
            // With a 32-byte key this gives 0x31 to 0x50, written to the file as 64 hex digits
            // starting "3132".
            coding[i] = (unsigned char)(0x31 + i);
            char b[3];
            snprintf(b, sizeof b, "%02x", coding[i]);
            hex += b;
        }
        std::string file = dir.file("coding.keys");
        // The temporary stream closes at the end of this statement, so the whole line is on disk
        // before the settings are read.
        std::ofstream(file) << "DATAZONE_KEY_CODING_KEY=" << hex << "\n";
        chmod(file.c_str(), 0600);
        setenv(BXR_KEYS_FILE_ENV, file.c_str(), 1);
        bxr_key_settings_reset();
        bxrd.dzkey = plain;
        // Encodes the server's copy in place, so plain must hold at least BXR_DZKEY_LEN bytes. The
        // caller's string stays unencoded for comparing digests.
        krzm_encode_ocred(&bxrd.dzkey[0], BXR_DZKEY_LEN, coding);
    }
    struct names {
        names() { kptest::name_v6_loopback(); } // before the stand-ins resolve anything
    } names_;
    kptest::tempdir dir;
    std::unique_ptr<kptest::auth_standin> auth_{new kptest::auth_standin};
    std::unique_ptr<bxrtest::bxrd_standin> bxrd_{new bxrtest::bxrd_standin};
    kptest::auth_standin &auth = *auth_;
    bxrtest::bxrd_standin &bxrd = *bxrd_;
};

TEST_F(DatazoneServer, SectionsCarryTheServersKey)
{
    std::string plain = "zone key of the backup server 01";
    ASSERT_EQ(plain.size(), (size_t)BXR_DZKEY_LEN);
    serve_key(plain);
    RecoverServer = (char *)"localhost";

    set_encrypt_hook(datazone_key_for_encrypt);
    asdf_aes_ctx wr = {};
    testing::internal::CaptureStderr();
    std::string s1 = encrypt_section(&wr, "first section");
    std::string s2 = encrypt_section(&wr, "second section");
    std::string err = testing::internal::GetCapturedStderr();
    asdf_aes_ctx_reset(&wr);
    ASSERT_FALSE(s2.empty());
    EXPECT_EQ(err.find("default key"), std::string::npos) << err;
    std::string want = digest_of((const unsigned char *)plain.data());
    // The digest follows the 8-byte header and three 4-byte words (inner type, inner length,
    // version): 8 + 12 = 20.
    EXPECT_EQ(s1.substr(20, AES_DIGEST_LEN), want);
    EXPECT_EQ(s2.substr(20, AES_DIGEST_LEN), want);

    // the recover program fills its key list from the same server and starts at the second section
    datazone_key_forget();
    // The kept key is forgotten and the list has been empty since SetUp, so the lookup has to
    // fetch the key again to answer.
    set_encrypt_hook(aes_key_list_lookup);
    asdf_aes_ctx rd = {};
    EXPECT_EQ(decrypt_section(&rd, s2), "second section");
    asdf_aes_ctx_reset(&rd);
}

TEST_F(DatazoneServer, NoServerOrServerIndependentFallsBackToTheDefaultKey)
{
    // The key and its coding key are both in place, so each case fails only for its server name or
    // mode.
    serve_key("zone key of the backup server 02");
    struct {
        const char *server;
        int si_mode;
        const char *says;
    } cases[] = {
        {nullptr, 0, "server name not found"},
        {"localhost", 1, "no backup server in server-independent mode"},
    };
    for (const auto &c : cases) {
        // A key kept from an earlier fetch would let the encrypt hook answer without asking the
        // server.
        datazone_key_forget();
        RecoverServer = (char *)c.server;
        get_bxr_t_varp()->si_mode = c.si_mode;
        unsigned char key[AES_KEY_LEN];
        memset(key, 0x77, sizeof key);
        errinfo *e = datazone_key_from_server(key);
        ASSERT_NE(e, nullptr) << c.says;
        EXPECT_NE(std::string(e->text).find(c.says), std::string::npos) << e->text;

        set_encrypt_hook(datazone_key_for_encrypt);
        // A fresh context for each case, because the default-key notice comes once per stream and
        // the second case would miss it.
        asdf_aes_ctx wr = {};
        testing::internal::CaptureStderr();
        std::string s = encrypt_section(&wr, "still protected");
        std::string err = testing::internal::GetCapturedStderr();
        asdf_aes_ctx_reset(&wr);
        EXPECT_NE(err.find("Cannot retrieve the datazone encryption key"), std::string::npos) << err;
        EXPECT_NE(err.find("encrypted with the default key"), std::string::npos) << err;
        // With no hook only the default key can open the section, which proves the fallback from
        // the reading side as well.
        set_encrypt_hook(nullptr);
        asdf_aes_ctx rd = {};
        EXPECT_EQ(decrypt_section(&rd, s), "still protected");
        asdf_aes_ctx_reset(&rd);
        get_bxr_t_varp()->si_mode = 0;
    }
}

} // namespace
