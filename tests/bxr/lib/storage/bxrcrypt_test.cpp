// The stored-string cipher and key helpers, checked against the openssl tool.
#include "bxr/lib/storage/bxrcrypt.h"
#include "tests/bxr/lib/support/keyfile.h"
#include "tests/support/tempdir.h"

#include <algorithm>
#include <fstream>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>

// The sanitizers' allocator hooks, present only in the sanitized build.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void *, size_t),
                                                         void (*)(const volatile void *))
    __attribute__((weak));

namespace
{

// Returns what the command writes to standard output. The exit status is not passed on, so a
// command that fails shows up as empty or wrong text in the caller's comparison.
std::string run(const std::string &cmd)
{
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;)
        out.append(buf, n);
    pclose(p);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
        out.pop_back();
    return out;
}

// bin_to_hex_alloc hands over a malloc'd string, copied here and freed; a null result becomes an
// empty string.
std::string hex(const unsigned char *p, size_t n)
{
    char *h = bin_to_hex_alloc(p, (int)n);
    std::string s = h != nullptr ? h : "";
    free(h);
    return s;
}

// Brings openssl kdf output into the form hex() gives: "0A:FF" becomes "0aff".
std::string lower_nocolon(std::string s)
{
    std::string r;
    for (char c : s)
        if (c != ':') r += (char)tolower((unsigned char)c);
    return r;
}

void put(const std::string &p, const std::string &bytes)
{
    // The temporary stream is closed at the end of this statement, so the bytes are in the file
    // before a command reads it.
    std::ofstream(p, std::ios::binary) << bytes;
}

} // namespace

TEST(BxrCrypt, PassPhraseIsASettingWithItsDefault)
{
    std::string def = get_string_crypt_phrase();
    EXPECT_EQ(def.size(), 55u);
    EXPECT_EQ(std::count(def.begin(), def.end(), ';'), 2);
    set_string_crypt_phrase("another phrase");
    EXPECT_STREQ(get_string_crypt_phrase(), "another phrase");
    // Null drops the replacement and brings the default back, which later tests in the same
    // process also rely on.
    set_string_crypt_phrase(nullptr);
    EXPECT_EQ(def, get_string_crypt_phrase());
}

TEST(BxrCrypt, PassPhraseComesFromTheKeysFile)
{
    if (geteuid() != 0) GTEST_SKIP() << "the keys file must be root's";
    kptest::tempdir d;
    std::string def = get_string_crypt_phrase();
    {
        // "file phrase" in hex
        kptest::keyfile f(d.path(), "STRING_CRYPT_PHRASE=66696c6520706872617365\n");
        EXPECT_STREQ(get_string_crypt_phrase(), "file phrase");
        set_string_crypt_phrase("run-time phrase"); // a replacement set at run time comes first
        EXPECT_STREQ(get_string_crypt_phrase(), "run-time phrase");
        set_string_crypt_phrase(nullptr);
    }
    {
        kptest::keyfile f(d.path(), "STRING_CRYPT_PHRASE=66\n", 0644);
        // Starts non-null so that the null found below proves the failing call wrote to it.
        const char *phrase = "unset";
        errinfo *e = string_crypt_phrase(&phrase);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(phrase, nullptr);
        err_free(e);
        EXPECT_STREQ(get_string_crypt_phrase(), ""); // never the built-in phrase
    }
    // The key file object has gone out of scope, so the default applies again.
    EXPECT_EQ(get_string_crypt_phrase(), def);
}

TEST(BxrCrypt, KeyDerivationMatchesOpensslPbkdf2)
{
    kptest::tempdir d;
    const std::string pass = get_string_crypt_phrase();
    unsigned char key[32];
    string_crypt_key_digest(pass.data(), (int)pass.size(), 1000, key);
    // salt: SHA-1 of the pass phrase and 4321 zero bytes
    put(d.path() + "/salt_in", pass + std::string(4321, '\0'));
    // With -r the digest comes first on the line, and cut keeps just its 40 hex digits, the 20
    // bytes of a SHA-1.
    std::string salt = run("openssl dgst -sha1 -r " + d.path() + "/salt_in | cut -d' ' -f1");
    ASSERT_EQ(salt.size(), 40u);
    // The phrase holds semicolons, which would split the shell command without the single quotes;
    // a phrase containing a single quote would break it.
    std::string want = run("openssl kdf -keylen 32 -kdfopt digest:SHA1 -kdfopt 'pass:" + pass +
                           "' -kdfopt hexsalt:" + salt + " -kdfopt iter:1000 PBKDF2");
    EXPECT_EQ(hex(key, 32), lower_nocolon(want));
}

TEST(BxrCrypt, HexForms)
{
    unsigned char *b = nullptr;
    EXPECT_EQ(hex_to_bin_alloc("0aFf10", &b), 3);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b[0], 0x0a);
    EXPECT_EQ(b[1], 0xff);
    EXPECT_EQ(b[2], 0x10);
    free(b);
    // A non-null marker, so that null afterwards shows a failed conversion clears the output. Five
    // digits cannot form whole bytes.
    b = (unsigned char *)1;
    EXPECT_EQ(hex_to_bin_alloc("0aFf1", &b), -1);
    EXPECT_EQ(b, nullptr);
    EXPECT_EQ(hex_to_bin_alloc("0g", &b), -1); // not hexadecimal
    EXPECT_EQ(b, nullptr);
    const unsigned char three[3] = {0xab, 0x01, 0xff};
    EXPECT_EQ(hex(three, 3), "ab01ff");
}

TEST(BxrCrypt, CipherMatchesOpensslAndRoundTrips)
{
    kptest::tempdir d;
    const unsigned char key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    // Only the first 16 characters serve as the IV; the openssl command below gets exactly those,
    // so a longer string must not change the result.
    const char *iv = "0123456789abcdefIGNORED";
    // Padding adds 1 to 16 bytes, so the output length is (n / 16 + 1) * 16: 16 bytes give 32, 5
    // give 16, none give 16 and 33 give 48.
    struct {
        std::string text;
        int outlen;
    } cases[] = {{"sixteen bytes!!!", 32}, {"short", 16}, {"", 16}, {std::string(33, 'q'), 48}};
    for (const auto &c : cases) {
        char *enc = nullptr;
        ASSERT_EQ(crypt_string(c.text.data(), (int)c.text.size(), &enc, key, 16, iv, 1), c.outlen) << c.text;
        EXPECT_EQ(get_string_crypt_mode(), 1);
        put(d.path() + "/plain", c.text);
        // od prints the cipher text as hex pairs, -v keeps it from folding repeated lines into an
        // asterisk, and tr joins the pairs into one string.
        std::string want =
            run("openssl enc -aes-128-cbc -K " + hex(key, 16) + " -iv " + hex((const unsigned char *)iv, 16) +
                " -in " + d.path() + "/plain | od -An -tx1 -v | tr -d ' \\n'");
        EXPECT_EQ(hex((unsigned char *)enc, c.outlen), want) << c.text;
        char *dec = nullptr;
        int n = crypt_string(enc, c.outlen, &dec, key, 16, iv, 0);
        ASSERT_EQ(n, (int)c.text.size());
        EXPECT_EQ(std::string(dec, n), c.text);
        // The clear text is terminated just past its reported length, so it can be used as a C
        // string.
        EXPECT_EQ(dec[n], '\0');
        free(enc);
        free(dec);
    }
}

TEST(BxrCrypt, RefusalsAndTheKeptMode)
{
    const unsigned char key[16] = {};
    const char *iv = "0000000000000000";
    char *out = (char *)1;
    testing::internal::CaptureStderr();
    EXPECT_EQ(crypt_string(nullptr, 3, &out, key, 16, iv, 1), -1);
    EXPECT_EQ(crypt_string("abc", 3, &out, nullptr, 16, iv, 1), -1);
    // mode 0 set, then a bad mode leaves it
    char *tmp = nullptr;
    ASSERT_EQ(crypt_string("abc", 3, &tmp, key, 16, iv, 1), 16);
    char *back = nullptr;
    // This decryption is the last accepted call, so the kept mode is 0 when mode 2 is refused
    // next.
    ASSERT_EQ(crypt_string(tmp, 16, &back, key, 16, iv, 0), 3);
    EXPECT_EQ(crypt_string("abc", 3, &out, key, 16, iv, 2), -1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(get_string_crypt_mode(), 0);
    EXPECT_NE(err.find("Failed on cryptographic operation: The operation requested is incorrect."),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("The string for encryption is missing."), std::string::npos);
    EXPECT_NE(err.find("The key for encryption is missing."), std::string::npos);
    // -1 keeps the last mode (decrypt here)
    char *again = nullptr;
    ASSERT_EQ(crypt_string(tmp, 16, &again, key, 16, iv, -1), 3);
    EXPECT_STREQ(again, "abc");
    free(tmp);
    free(back);
    free(again);
}

namespace
{

// What the free hook looks for: the clear text, in a freed block of the size crypt_string allocates.
const char Secret[] = "clear-text-secret-0123456789abcd"; // two whole blocks
// Shared by the two hooks and the test: a non-zero size arms the watch, and Watched then holds the
// address of the first block of that size.
size_t Watched_size;
const volatile void *Watched;
int Clear_text_freed;

// Runs inside the allocator, so it only compares and stores; allocating here would call the hook
// again.
void watch_malloc(const volatile void *p, size_t n)
{
    if (n == Watched_size && Watched == nullptr) Watched = p; // the first after arming: crypt_string's
}

// Called before the block is released, so its contents can still be read.
void watch_free(const volatile void *p)
{
    if (p == nullptr || p != Watched) return;
    size_t n = Watched_size;
    // The address may be handed out again later; with the size at 0 a further free of it scans
    // nothing.
    Watched_size = 0; // one buffer only
    const char *b = (const char *)p;
    // Tries each offset where the whole secret still fits: for 1041 bytes and a 32-byte secret the
    // last one is 1009.
    for (size_t i = 0; i + sizeof Secret - 1 <= n; i++)
        if (memcmp(b + i, Secret, sizeof Secret - 1) == 0) Clear_text_freed++;
}

} // namespace

// A decryption that fails at its final block has already written the clear text of the blocks before
// it: the output is refused (-1, nothing handed out) and its buffer is wiped before it is freed.
TEST(BxrCrypt, FailedDecryptionWipesItsPartialClearText)
{
    const unsigned char key[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
    const char *iv = "fedcba9876543210";
    // 32 + 975 is 1007 bytes, and one byte of padding makes 1008, or 63 * 16.
    std::string text = std::string(Secret) + std::string(975, 'x'); // 63 cipher blocks
    char *enc = nullptr;
    ASSERT_EQ(crypt_string(text.data(), (int)text.size(), &enc, key, 16, iv, 1), 1008);
    // In CBC a changed byte in the last cipher block leaves the blocks before it readable, so the
    // secret at the front is decrypted before the failure.
    enc[1007] ^= 0x5a; // the padding of the last block no longer checks
    char *dec = (char *)1;
    Watched = nullptr;
    // Must equal the size crypt_string allocates for 1008 bytes of input. With any other size the
    // hooks match nothing and the count stays 0 without a buffer being looked at. It is armed
    // after the encryption, whose buffers are not of interest.
    Watched_size = 1008 + 33;
    Clear_text_freed = 0;
    // The weak symbol is null in a build without the sanitizers, so its address is tested before
    // the call.
    bool hooked = __sanitizer_install_malloc_and_free_hooks != nullptr &&
                  __sanitizer_install_malloc_and_free_hooks(watch_malloc, watch_free) != 0;
    testing::internal::CaptureStderr();
    int n = crypt_string(enc, 1008, &dec, key, 16, iv, 0);
    std::string err = testing::internal::GetCapturedStderr();
    free(enc);
    EXPECT_EQ(n, -1);
    EXPECT_EQ(dec, nullptr);
    EXPECT_NE(err.find("Failed on cryptographic operation"), std::string::npos) << err;
    // Skipping only here lets the checks on the result, the output pointer and the message run in
    // every build.
    if (!hooked) GTEST_SKIP() << "the freed buffer is seen only through the sanitizers' free hook";
    EXPECT_EQ(Clear_text_freed, 0);
}
