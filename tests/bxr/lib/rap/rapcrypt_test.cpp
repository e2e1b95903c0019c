// Resource-attribute ciphers: the legacy transform by a table of known pairs,
// the keyed and fixed-key AES forms and the pass-phrase buffers against the
// openssl command line, and the refusals of short keys, cut or forged values
// and buffers of a wrong size, none of which may touch memory past a value.
#include "bxr/lib/rap/rapcrypt.h"
#include "tests/bxr/lib/support/keyfile.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>

namespace
{

std::string run(const std::string &cmd)
{
    FILE *p = popen(cmd.c_str(), "r");
    EXPECT_NE(p, nullptr) << cmd;
    std::string out;
    char buf[4096];
    size_t n;
    while (p != nullptr && (n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    EXPECT_EQ(p ? pclose(p) : -1, 0) << cmd;
    while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
        out.pop_back();
    return out;
}

std::string hex(const unsigned char *b, size_t n)
{
    std::string h;
    char t[3];
    for (size_t i = 0; i < n; i++) {
        snprintf(t, sizeof t, "%02x", b[i]);
        h += t;
    }
    return h;
}

const unsigned char KEY[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                               0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};

TEST(RapCrypt, LegacyKnownPairs)
{
    setrapcryptkey("abc");
    struct {
        const char *plain;
        const char *stored;
    } pairs[] = {
        {"hello", "\x09\x07\x0f\x0d\x0d"},
        {"abc", "abc"}, // a byte equal to the key byte stays
        {"abcabca", "abcabca"},
        {"xa", "\x19\x03"},
        {"", ""},
    };
    for (const auto &p : pairs) {
        std::string s = p.plain;
        rap_crypt_single(s.data());
        EXPECT_EQ(s, p.stored) << p.plain;
        EXPECT_EQ(strlen(s.c_str()), strlen(p.plain)) << "no NUL made";
        rap_crypt_single(s.data());
        EXPECT_EQ(s, p.plain);
        char *d = rapdecrypt(p.stored, "abc");
        EXPECT_STREQ(d, p.plain);
        free(d);
    }
    // Every byte against every key byte: never a NUL, twice is the text again.
    std::string all;
    for (int c = 1; c < 256; c++)
        all += (char)c;
    std::string t = all;
    rap_crypt_single(t.data());
    EXPECT_EQ(strlen(t.c_str()), all.size());
    rap_crypt_single(t.data());
    EXPECT_EQ(t, all);
    EXPECT_TRUE(is_legacy_crypt(nullptr));
    EXPECT_TRUE(is_legacy_crypt(t.c_str()));
    EXPECT_FALSE(is_legacy_crypt("\tx"));
    setrapcryptkey(rap_default_key());
}

// Before any case sets the process key (cases run in this order, and each in a process of its own).
TEST(RapCrypt, WithoutAProcessKeyTheWholeListIsRefused)
{
    ASSERT_EQ(rap_get_s_crypt_key(), nullptr);
    std::string legacy = "pw";
    rap_crypt_single(legacy.data());
    struct {
        const char *what;
        std::string value;
    } rows[] = {{"legacy", legacy}, {"fixed-key", "\t$1$$00112233445566778899aabbccddeeff"}, {"empty", ""}};
    for (const auto &r : rows) {
        vallist l = nullptr;
        vallist_add(&l, r.value.c_str());
        errinfo *e = rap_s_decrypt(l);
        ASSERT_NE(e, nullptr) << r.what;
        EXPECT_EQ(e->stx.msgnum, 101421) << r.what << ": " << e->text;
        EXPECT_NE(std::string(e->text).find("can not be less than '16'"), std::string::npos) << e->text;
        err_free(e);
        EXPECT_EQ(std::string(l->text), r.value) << r.what;
        vallist_free(l);
    }
}

TEST(RapCrypt, KeyedFormMatchesOpensslAndReadsBack)
{
    vallist list = nullptr;
    vallist_add(&list, "s3cret password");
    vallist_add(&list, "");
    vallist_add(&list, "0123456789abcdef"); // a whole block gets a padding block
    ASSERT_EQ(rap_s_encrypt_withkey(&list, KEY, 16), nullptr);
    std::string plains[] = {"s3cret password", "", "0123456789abcdef"};
    int i = 0;
    for (val *v = list; v != nullptr; v = v->next, i++) {
        std::string f = v->text;
        if (plains[i].empty()) {
            EXPECT_EQ(f, "");
            continue;
        }
        ASSERT_EQ(f.compare(0, 4, "\t$1$"), 0);
        std::string iv = f.substr(4, 16);
        for (char c : iv)
            EXPECT_TRUE(c >= 'A' && c <= 'Z');
        EXPECT_EQ(f[20], '$');
        std::string want =
            run("printf '%s' '" + plains[i] + "' | openssl enc -aes-128-cbc -K " + hex(KEY, 16) + " -iv " +
                hex((const unsigned char *)iv.data(), 16) + " | od -An -v -tx1 | tr -d ' \\n'");
        EXPECT_EQ(f.substr(21), want);
    }
    // Without a process key a keyed value cannot be read and stays as it is.
    std::string first = list->text;
    errinfo *nokey = rap_s_decrypt(list);
    ASSERT_NE(nokey, nullptr);
    err_free(nokey);
    EXPECT_EQ(std::string(list->text), first);
    ASSERT_EQ(rap_s_decrypt_withkey(list, KEY, 16), nullptr);
    i = 0;
    for (val *v = list; v != nullptr; v = v->next, i++)
        EXPECT_EQ(std::string(v->text), plains[i]);
    vallist_free(list);

    // The process key: unset refuses to encrypt, set works both ways.
    list = nullptr;
    vallist_add(&list, "pw");
    errinfo *e = rap_s_encrypt(&list);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(list->text, "pw");
    err_free(e);
    rap_set_s_crypt_key(KEY);
    ASSERT_EQ(rap_s_encrypt(&list), nullptr);
    EXPECT_EQ(memcmp(rap_get_s_crypt_key(), KEY, 16), 0);
    // Converting to the legacy form reads the keyed value and obfuscates it.
    ASSERT_EQ(rap_convert_to_legacy_crypt(list), nullptr);
    char *clear = rapdecrypt(list->text, rap_default_key());
    EXPECT_STREQ(clear, "pw");
    free(clear);
    vallist_free(list);
}

TEST(RapCrypt, RapdecryptInstallsItsKey)
{
    setrapcryptkey("abc");
    char *d = rapdecrypt("\x19\x03", "xyz");
    free(d);
    // the legacy transform of the process now uses the key rapdecrypt was given
    std::string mine = "hello", want = "hello";
    rap_crypt_single(mine.data());
    rap_crypt_keyed(&want[0], "xyz");
    EXPECT_EQ(mine, want);
    setrapcryptkey(rap_default_key());
}

TEST(RapCrypt, FixedKeyFormFromItsSetting)
{
    const char *fk = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";
    const char *fiv = "abcdefgh12345678";
    kptest::tempdir dir;
    kptest::keyfile f(dir.path(), std::string("RAP_AES_FIXED_KEY=") + fk +
                                      "\nRAP_AES_FIXED_IV=" + hex((const unsigned char *)fiv, 16) + "\n");
    std::string c = run(std::string("printf '%s' 'appliance-pw' | openssl enc -aes-128-cbc -K ") + fk +
                        " -iv " + hex((const unsigned char *)fiv, 16) + " | od -An -v -tx1 | tr -d ' \\n'");
    vallist list = nullptr;
    vallist_add(&list, ("\t$1$$" + c).c_str());
    ASSERT_EQ(rap_s_decrypt_withkey(list, KEY, 16), nullptr);
    EXPECT_STREQ(list->text, "appliance-pw");
    vallist_free(list);
}

TEST(RapCrypt, RefusalsLeaveValuesWhole)
{
    vallist list = nullptr;
    vallist_add(&list, "pw");
    ASSERT_EQ(rap_s_encrypt_withkey(&list, KEY, 16), nullptr);
    std::string stored = list->text;
    // A key of 15 bytes fails before anything is touched.
    errinfo *e = rap_s_decrypt_withkey(list, KEY, 15);
    ASSERT_NE(e, nullptr);
    EXPECT_NE(std::string(e->text).find("can not be less than '16'"), std::string::npos);
    err_free(e);
    EXPECT_EQ(std::string(list->text), stored);
    // Another key: the padding check refuses it. A wrong key still yields valid
    // padding for about one random vector in 256, so a value that happens to pass
    // is encrypted afresh (twenty passes in a row would be a fault of the check).
    unsigned char other[16];
    memcpy(other, KEY, 16);
    other[0] ^= 1;
    for (int tries = 0; tries < 20; tries++) {
        vallist probe = nullptr;
        vallist_add(&probe, stored.c_str());
        e = rap_s_decrypt_withkey(probe, other, 16);
        vallist_free(probe);
        if (e != nullptr) break;
        vallist_free(list);
        list = nullptr;
        vallist_add(&list, "pw");
        ASSERT_EQ(rap_s_encrypt_withkey(&list, KEY, 16), nullptr);
        stored = list->text;
    }
    ASSERT_NE(e, nullptr);
    err_free(e);
    e = rap_s_decrypt_withkey(list, other, 16);
    ASSERT_NE(e, nullptr);
    EXPECT_NE(std::string(e->text).find("Unable to decrypt data"), std::string::npos);
    err_free(e);
    EXPECT_EQ(std::string(list->text), stored);
    vallist_free(list);

    struct {
        const char *what;
        std::string value;
        const char *says;
    } bad[] = {
        {"21 characters", "\t$1$ABCDEFGHIJKLMNOP$", "Invalid encrypted data."},
        {"no $ after the vector", "\t$1$ABCDEFGHIJKLMNOPQ00", "Invalid encrypted data."},
        {"odd hex", "\t$1$ABCDEFGHIJKLMNOP$abc", "Unable to decrypt data"},
        {"not hex", "\t$1$ABCDEFGHIJKLMNOP$zz", "Unable to decrypt data"},
        {"part of a block", "\t$1$ABCDEFGHIJKLMNOP$00112233", "Unable to decrypt data"},
        {"empty fixed-key text", "\t$1$$", "Unable to decrypt data"},
        {"unknown form", "\t$2$xyz", "Not supported encryption in data"},
    };
    for (const auto &b : bad) {
        vallist l = nullptr;
        vallist_add(&l, b.value.c_str());
        e = rap_s_decrypt_withkey(l, KEY, 16);
        ASSERT_NE(e, nullptr) << b.what;
        EXPECT_NE(std::string(e->text).find(b.says), std::string::npos) << b.what << ": " << e->text;
        err_free(e);
        EXPECT_EQ(std::string(l->text), b.value) << b.what;
        vallist_free(l);
    }
    e = rap_s_decrypt_withkey(nullptr, KEY, 16);
    EXPECT_NE(e, nullptr);
    err_free(e);
    e = rap_convert_to_legacy_crypt(nullptr);
    EXPECT_NE(e, nullptr);
    err_free(e);
}

TEST(RapCrypt, PassPhraseBuffersMatchOpenssl)
{
    kptest::tempdir dir;
    const char *phrase = "correct horse";
    std::string key = run(std::string("printf '%s%s' '") + phrase + "' '" + phrase +
                          "' | openssl dgst -sha256 | sed 's/.*= //'");
    struct {
        size_t len;
        size_t total;
    } sizes[] = {{0, 16}, {1, 32}, {16, 32}, {17, 48}};
    for (const auto &s : sizes) {
        std::string data(s.len, 'q');
        unsigned char *out = nullptr;
        size_t outlen = 0;
        ASSERT_EQ(aes_encrypt_with_sha_key(data.data(), data.size(), phrase, &out, &outlen), nullptr);
        ASSERT_EQ(outlen, s.total) << s.len;
        if (s.len > 0) {
            std::string in = std::string(dir.path()) + "/in";
            FILE *f = fopen(in.c_str(), "wb");
            std::string padded = data + std::string(s.total - 16 - s.len, '\0');
            fwrite(padded.data(), 1, padded.size(), f);
            fclose(f);
            std::string want = run("openssl enc -aes-256-cbc -nopad -K " + key + " -iv " + hex(out, 16) +
                                   " -in " + in + " | od -An -v -tx1 | tr -d ' \\n'");
            EXPECT_EQ(hex(out + 16, outlen - 16), want) << s.len;
        }
        char *back = aes_decrypt_with_sha_key(out, outlen, phrase);
        if (s.total < 32) {
            EXPECT_EQ(back, nullptr) << "too short";
        } else {
            ASSERT_NE(back, nullptr);
            EXPECT_EQ(std::string(back), data);
            free(back);
        }
        free(out);
    }
    unsigned char buf[48] = {0};
    EXPECT_EQ(aes_decrypt_with_sha_key(buf, 33, phrase), nullptr);
    EXPECT_EQ(aes_decrypt_with_sha_key(nullptr, 32, phrase), nullptr);
    EXPECT_EQ(aes_decrypt_with_sha_key(buf, 32, nullptr), nullptr);
    char *any = aes_decrypt_with_sha_key(buf, 32, "other");
    ASSERT_NE(any, nullptr);
    EXPECT_LE(strlen(any), 16u);
    free(any);
    unsigned char *out = nullptr;
    size_t outlen = 0;
    errinfo *e = aes_encrypt_with_sha_key(nullptr, 1, phrase, &out, &outlen);
    EXPECT_NE(e, nullptr);
    err_free(e);
}

} // namespace
