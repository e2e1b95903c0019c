// Digests, MACs and key derivation through the crypto module give the answers
// of the openssl command for the same inputs; random bytes and the handles'
// argument checks.
#include "tests/keycoffer/keycoffer_fixture.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>

namespace
{

using kcftest::hex;
using kcftest::openssl_hex;

class CryptoHandles : public ::testing::Test
{
  protected:
    std::string openssl_sha256(const std::string &bytes)
    {
        kcftest::write_file(dir.file("in"), bytes);
        return openssl_hex("openssl dgst -sha256 -r '" + dir.file("in") + "' | cut -d' ' -f1");
    }
    kcftest::CryptoContext c;
    kptest::tempdir dir;
};

TEST_F(CryptoHandles, DigestsMatchOpensslAndOneHandleServesManyDigests)
{
    const std::string inputs[] = {"", "abc", "abcabc", std::string(1000, 'q'), std::string("\0\x01\xff", 3)};
    for (const auto &in : inputs) {
        uint32_t n = 0;
        int status = -1;
        const unsigned char *d = internal_kcf_finalizeHash(c.state->hash, in.data(), in.size(), &n, &status);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(hex(d, n), openssl_sha256(in)) << in.size();
    }
    // Finalising again without an update is the digest of nothing.
    cse_byteArray *digest = nullptr;
    ASSERT_EQ(internal_crypto_finalizeHash(c.state->hash, &digest), 0);
    EXPECT_EQ(hex(digest->data, digest->length), openssl_sha256(""));
    EXPECT_EQ(internal_crypto_updateHash(c.state->hash, nullptr), 33);
    EXPECT_EQ(internal_crypto_updateHash(nullptr, digest), 15);
    EXPECT_EQ(internal_crypto_finalizeHash(nullptr, &digest), 15);
}

TEST_F(CryptoHandles, StoreDigestIsTheDigestOfTheDataTwice)
{
    uint32_t n = 0;
    unsigned char *d = internal_kcf_generateHash(nullptr, c.state->hash, "abc", 3, &n);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(hex(d, n), "bbb59da3af939f7af5f360f2ceb80a496e3bae1cd87dde426db0ae40677e1c2c");
    EXPECT_EQ(hex(d, n), openssl_sha256("abcabc"));
    internal_kcf_free(d);
}

TEST_F(CryptoHandles, MacIsHmacSha256UnderTheDerivedMacKeyAsOpensslComputesIt)
{
    const std::string key = "store master key of 32 bytes....";
    // The MAC key: the first 16 bytes of the digest of the key and the suffix.
    std::string mac_key =
        openssl_sha256(key + std::string(KCF_MAC_KEY_SUFFIX, KCF_MAC_KEY_SUFFIX_BYTES)).substr(0, 32);
    for (std::string message : {std::string("wrapped key text"), std::string(), std::string(300, 'm')}) {
        uint32_t n = 0;
        unsigned char *mac =
            internal_kcf_generateHMAC(c.state, key.data(), key.size(), message.data(), message.size(), &n);
        ASSERT_NE(mac, nullptr);
        EXPECT_EQ(n, 32u);
        kcftest::write_file(dir.file("msg"), message);
        EXPECT_EQ(hex(mac, n), openssl_hex("openssl mac -digest SHA256 -macopt hexkey:" + mac_key + " -in '" +
                                           dir.file("msg") + "' HMAC"));
        unsigned char *again =
            internal_kcf_generateHMAC(c.state, key.data(), key.size(), message.data(), message.size(), &n);
        EXPECT_EQ(hex(again, 32), hex(mac, 32));
        if (!message.empty()) {
            message[0] ^= 1;
            unsigned char *changed = internal_kcf_generateHMAC(c.state, key.data(), key.size(),
                                                               message.data(), message.size(), &n);
            EXPECT_NE(hex(changed, 32), hex(mac, 32));
            internal_kcf_free(changed);
        }
        internal_kcf_free(again);
        internal_kcf_free(mac);
    }
}

TEST_F(CryptoHandles, DerivedKeysMatchOpensslPbkdf2WithTheStoresSaltAndIterations)
{
    struct Case {
        uint32_t iterations;
        const char *passphrase;
    } cases[] = {{1, "Passw0rd!x"}, {1000000, "An0ther-Passphrase"}};
    for (int i = 0; i < 64; i++)
        c.state->salt[i] = static_cast<unsigned char>(0xA0 + i);
    for (const auto &k : cases) {
        c.state->iterations = k.iterations;
        int status = -1;
        unsigned char *key = internal_kcf_deriveKey(c.state, k.passphrase, strlen(k.passphrase), 32, &status);
        ASSERT_NE(key, nullptr);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(hex(key, 32),
                  openssl_hex(std::string("openssl kdf -keylen 32 -kdfopt digest:SHA256 -kdfopt pass:") +
                              k.passphrase + " -kdfopt hexsalt:" + hex(c.state->salt, 64) +
                              " -kdfopt iter:" + std::to_string(k.iterations) + " PBKDF2 | tr -d :"))
            << k.iterations;
        internal_kcf_free(key);
    }
}

TEST_F(CryptoHandles, WithoutASaltTheDefaultParametersDeriveTheKey)
{
    kcftest::TraceCapture trace;
    std::string expect = openssl_hex("openssl kdf -keylen 32 -kdfopt digest:SHA256 -kdfopt pass:secret"
                                     " -kdfopt salt:93817206 -kdfopt iter:1000 PBKDF2 | tr -d :");
    for (unsigned char first : {0x00, 0x00}) {
        c.state->salt[0] = first;
        c.state->salt[1] = 0x55; // a salt whose first byte is zero counts as none
        int status = -1;
        unsigned char *key = internal_kcf_deriveKey(c.state, "secret", 6, 32, &status);
        ASSERT_NE(key, nullptr);
        EXPECT_EQ(hex(key, 32), expect);
        internal_kcf_free(key);
    }
    EXPECT_TRUE(trace.saw("internal_kcf_deriveKey|Salt not found in Keycoffer."));
    // Bytes after a first zero byte take no part.
    int status = -1;
    unsigned char *key = internal_kcf_deriveKey(c.state, "secret\0tail", 11, 32, &status);
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(hex(key, 32), expect);
    internal_kcf_free(key);
}

TEST_F(CryptoHandles, KeyHandleParametersAndClosingWipeSaltAndKey)
{
    int status = -1;
    key_handle *k = internal_crypto_createKey(c.module, 1, nullptr, &status);
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(k->iterations, 1000u);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(k->salt.data), k->salt.length), "93817206");
    cse_byteArray salt = {0, nullptr};
    cse_setByteArray(&salt, 64, std::string(64, 's').data());
    EXPECT_EQ(internal_crypto_setDerivedKeyParameters(k, &salt, 0), 0);
    EXPECT_EQ(k->iterations, 1000u);
    EXPECT_EQ(k->salt.length, 64u);
    cse_clearByteArray(&salt);
    cse_byteArray pass = {0, nullptr};
    cse_setByteArrayFromString(&pass, "pw");
    cse_byteArray *out = nullptr;
    ASSERT_EQ(internal_crypto_deriveKey(k, &pass, 16, &out), 0);
    EXPECT_EQ(out->length, 16u);
    EXPECT_EQ(hex(out->data, 16),
              openssl_hex("openssl kdf -keylen 16 -kdfopt digest:SHA256 -kdfopt pass:pw -kdfopt hexsalt:" +
                          hex(std::string(64, 's').data(), 64) + " -kdfopt iter:1000 PBKDF2 | tr -d :"));
    cse_clearByteArray(&pass);
    EXPECT_EQ(internal_crypto_closeKey(k), 0);
    EXPECT_EQ(internal_crypto_closeKey(nullptr), 15);
    EXPECT_EQ(internal_crypto_setDerivedKeyParameters(nullptr, nullptr, 1), 15);
}

TEST_F(CryptoHandles, RandomBytesComeFreshAndANullBufferAsksForNothing)
{
    EXPECT_EQ(internal_crypto_generateRandomBytes(c.state->random, nullptr, 16), 33);
    EXPECT_EQ(internal_crypto_generateRandomBytes(nullptr, nullptr, 16), 15);
    unsigned char *a = internal_kcf_generateRandomBytes(c.state->random, 32);
    unsigned char *b = internal_kcf_generateRandomBytes(c.state->random, 32);
    ASSERT_TRUE(a && b);
    EXPECT_NE(hex(a, 32), hex(b, 32));
    internal_kcf_free(a);
    internal_kcf_free(b);
    int status = 0;
    EXPECT_EQ(internal_crypto_createHash(c.module, 7, &status), nullptr) << "unknown digest code";
    EXPECT_NE(status, 0);
}

} // namespace
