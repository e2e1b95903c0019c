// The encrypted-text form against python3-cryptography's AES-GCM: texts sealed
// here open there and back, a flipped bit anywhere fails, longer vectors are
// retried with their first 12 bytes, and only texts of the older two-field
// form are read in the older mode. Also the "$"-joined field reader.
#include "tests/keycoffer/keycoffer_fixture.h"

#include <algorithm>
#include <cstring>
#include <gtest/gtest.h>
#include <string>

namespace
{

using kcftest::hex;

const std::string kKey(32, '\x11');
const std::string kOtherKey(32, '\x22');

class EncryptedText : public ::testing::Test
{
  protected:
    std::string peer(const std::string &verb, const std::string &key, const std::string &arg, int *status,
                     const std::string &vector = "")
    {
        std::string out = kcftest::run(std::string("python3 ") + KP_KEYCOFFER_TESTS + "/gcm_peer.py " + verb +
                                           " " + hex(key.data(), key.size()) + " '" + arg + "' " + vector,
                                       status);
        while (!out.empty() && out.back() == '\n')
            out.pop_back();
        return out;
    }

    std::string seal(const std::string &plain, const std::string &key = kKey)
    {
        uint32_t n = 0;
        int status = -1;
        const char *text = internal_kcf_encrypt(c.state->encryption, key.data(), key.size(), nullptr, 0,
                                                plain.data(), plain.size(), &n, &status);
        EXPECT_EQ(status, 0);
        if (!text) return "";
        EXPECT_EQ(n, strlen(text) + 1);
        return text;
    }

    // The plaintext, or "<fail N>" with the status.
    std::string open(const std::string &text, const std::string &key = kKey)
    {
        unsigned char *plain = nullptr;
        uint32_t n = 0;
        int status = internal_kcf_decryptSecret(c.state->encryption, key.data(), key.size(), text.c_str(), 0,
                                                &plain, &n);
        if (status != 0) return "<fail " + std::to_string(status) + ">";
        std::string out(reinterpret_cast<char *>(plain), n);
        EXPECT_EQ(plain[n], 0);
        internal_kcf_free(plain);
        return out;
    }

    kcftest::CryptoContext c;
};

TEST_F(EncryptedText, TextsSealedHereOpenInPythonAndBack)
{
    for (std::string plain :
         {std::string("appliance password"), std::string(1, '\0'), std::string(1000, 'p')}) {
        std::string text = seal(plain);
        int status = -1;
        EXPECT_EQ(peer("open", kKey, text, &status), hex(plain.data(), plain.size()));
        EXPECT_EQ(status, 0);
        std::string theirs = peer("seal", kKey, hex(plain.data(), plain.size()), &status);
        ASSERT_EQ(status, 0);
        EXPECT_EQ(open(theirs), plain);
    }
}

TEST_F(EncryptedText, EmptyPlaintextGivesTwoFieldsAndOpensEmpty)
{
    std::string text = seal("");
    EXPECT_EQ(std::count(text.begin(), text.end(), '$'), 1);
    EXPECT_EQ(open(text), "");
    int status = -1;
    EXPECT_EQ(peer("open", kKey, text, &status), "");
    EXPECT_EQ(status, 0);
}

TEST_F(EncryptedText, SameSecretTwiceGivesDifferentTextsThatBothOpen)
{
    std::string a = seal("same"), b = seal("same");
    EXPECT_NE(a, b);
    EXPECT_EQ(open(a), "same");
    EXPECT_EQ(open(b), "same");
    EXPECT_EQ(open(a, kOtherKey), "<fail 17>");
}

TEST_F(EncryptedText, AFlippedBitInVectorTagOrCiphertextFailsHereAndInPython)
{
    kcftest::TraceCapture trace;
    std::string text = seal("a secret of some length");
    size_t first = text.find('$'), second = text.find('$', first + 1);
    // One byte of each field's decoded bytes is changed and the field encoded again.
    for (int field = 0; field < 3; field++) {
        size_t start = field == 0 ? 0 : field == 1 ? first + 1 : second + 1;
        size_t end = field == 0 ? first : field == 1 ? second : text.size();
        uint32_t n = 0;
        int status = -1;
        unsigned char *bytes =
            internal_kcf_decode(c.state->encode, text.substr(start, end - start).c_str(), &n, &status);
        ASSERT_NE(bytes, nullptr);
        bytes[n / 2] ^= 0x04;
        char *again = internal_kcf_encode(c.state->encode, bytes, n, &n, &status);
        std::string damaged = text.substr(0, start) + again + text.substr(end);
        internal_kcf_free(bytes);
        internal_kcf_free(again);
        EXPECT_EQ(open(damaged), "<fail 17>") << field;
        peer("open", kKey, damaged, &status);
        EXPECT_EQ(status, 1) << field;
    }
    // A GCM text that fails its tag is never read in the mode without authentication.
    EXPECT_TRUE(trace.saw("internal_kcf_decrypt|Failed to decode buffer with GCM"));
    for (const auto &line : kcftest::TraceCapture::lines())
        EXPECT_EQ(line.rfind("internal_crypto_decryptData|", 0), std::string::npos) << line;
}

TEST_F(EncryptedText, OlderFormOpensThroughTheOlderModeOnly)
{
    kcftest::TraceCapture trace;
    int status = -1;
    std::string plain = "secret of an older store";
    // The older mode has no tag, so a wrong key fails only by its padding: one vector in about 256
    // reads as text. A fixed vector keeps the case the same on every run.
    std::string old =
        peer("sealold", kKey, hex(plain.data(), plain.size()), &status, "000102030405060708090a0b0c0d0e0f");
    ASSERT_EQ(status, 0);
    EXPECT_EQ(open(old), plain);
    EXPECT_TRUE(trace.saw("internal_kcf_decrypt|Failed to decode buffer with GCM"));
    EXPECT_EQ(open(old, kOtherKey).substr(0, 5), "<fail");
    EXPECT_TRUE(trace.saw("internal_kcf_decrypt|Failed to decode buffer period."));
    // The older reader reads two fields and ignores a third.
    cse_byteArray key = {0, nullptr};
    cse_setByteArray(&key, 32, kKey.data());
    cse_byteArray *result = nullptr;
    ASSERT_EQ(internal_crypto_decryptBuffer(c.state->encryption, &key, (old + "$QUJD").c_str(), &result), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(result->data), result->length), plain);
    // Three fields are a GCM text: no second try in the older mode.
    EXPECT_EQ(open(old + "$QUJD"), "<fail 17>");
    cse_clearByteArray(&key);
}

TEST_F(EncryptedText, LongerVectorIsRetriedWithItsFirstTwelveBytes)
{
    kcftest::TraceCapture trace;
    int status = -1;
    std::string theirs = peer("seal16", kKey, hex("sixteen", 7), &status);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(open(theirs), "sixteen");
    bool retried = false;
    for (const auto &l : kcftest::TraceCapture::lines())
        retried |= l.rfind("internal_crypto_decryptBufferGcm|decrypting with smaller IV", 0) == 0;
    EXPECT_TRUE(retried);
    EXPECT_EQ(open(theirs, kOtherKey), "<fail 17>");
}

TEST_F(EncryptedText, FieldReaderGivesEachFieldAndTheNextOffset)
{
    encode_handle *e = c.state->encode;
    cse_byteArray one = {0, nullptr};
    cse_setByteArray(&one, 1, "A");
    char *text = nullptr;
    ASSERT_EQ(internal_crypto_encodeBinaryData(e, &one, &text), 0);
    EXPECT_STREQ(text, "QQ==");
    ASSERT_EQ(internal_crypto_appendBinaryData(e, text, "$", &one, &text), 0);
    EXPECT_STREQ(text, "QQ==$QQ==");
    cse_byteArray *field = nullptr;
    uint64_t next = 99;
    ASSERT_EQ(internal_crypto_decodeAppendedData(e, "QQ==$Qg==", 0, "$", &field, &next), 0);
    EXPECT_EQ(next, 5u);
    EXPECT_EQ(field->data[0], 'A');
    ASSERT_EQ(internal_crypto_decodeAppendedData(e, "QQ==$Qg==", 5, "$", &field, &next), 0);
    EXPECT_EQ(next, 0u);
    EXPECT_EQ(field->data[0], 'B');
    EXPECT_EQ(internal_crypto_decodeAppendedData(e, "QQ==", 5, "$", &field, &next), 33);
    EXPECT_NE(internal_crypto_decodeAppendedData(e, "Q$Q", 0, "$", &field, &next), 0) << "not an encoding";
    cse_byteArray empty = {0, nullptr};
    int status = 0;
    EXPECT_EQ(binaryToString(e, nullptr, nullptr, &empty, &status), nullptr);
    EXPECT_EQ(status, 33);
    uint32_t n = 0;
    char *encoded = internal_kcf_encode(e, "\x00\xff$|,\n", 6, &n, &status);
    ASSERT_NE(encoded, nullptr);
    EXPECT_EQ(n, strlen(encoded) + 1);
    EXPECT_EQ(strpbrk(encoded, "$|,\r\n"), nullptr);
    unsigned char *back = internal_kcf_decode(e, encoded, &n, &status);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(back), n), std::string("\x00\xff$|,\n", 6));
    internal_kcf_free(back);
    internal_kcf_free(encoded);
    EXPECT_EQ(internal_kcf_encode(nullptr, "x", 1, &n, &status), nullptr);
    EXPECT_EQ(status, -38);
    cse_clearByteArray(&one);
}

TEST_F(EncryptedText, MissingHandlesGiveTheirStatuses)
{
    char *out = nullptr;
    uint32_t n = 0;
    EXPECT_EQ(internal_kcf_encryptSecret(nullptr, kKey.data(), 32, "x", 1, &out, &n), -18);
    unsigned char *plain = nullptr;
    EXPECT_EQ(internal_kcf_decryptSecret(nullptr, kKey.data(), 32, "x$y", 0, &plain, &n), -17);
    ASSERT_EQ(internal_kcf_encryptData(c.state->encryption, kKey.data(), 32, nullptr, 0, "x", 1, &out, &n),
              0);
    EXPECT_EQ(n, strlen(out) + 1);
    EXPECT_EQ(open(out), "x");
    internal_kcf_free(out);
    cse_byteArray *result = nullptr;
    EXPECT_EQ(internal_crypto_encryptBufferGcm(c.state->encryption, nullptr, nullptr, &result), 33);
    EXPECT_EQ(internal_crypto_decryptBufferGcm(nullptr, nullptr, "x", &result), 15);
    EXPECT_EQ(internal_crypto_closeEncryption(nullptr), 15);
    EXPECT_EQ(internal_crypto_closeEncode(nullptr), 15);
}

} // namespace
