// Number texts, rotating buffers, 64-bit parses, hex texts, hashes and URL encoding.
#include "liblocal/kp_numtext.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <set>
#include <string>
#include <thread>

namespace
{

// Owns a heap string returned by the functions under test.
struct heap_text {
    char *p = nullptr;
    ~heap_text() { free(p); }
};

TEST(KpNumtext, DecimalTextsCoverTheWholeRange)
{
    struct {
        int64_t n;
        const char *want;
    } signed_cases[] = {
        {0, "0"},
        {7, "7"},
        {-1, "-1"},
        {INT64_MAX, "9223372036854775807"},
        {INT64_MIN, "-9223372036854775808"},
    };
    for (const auto &c : signed_cases) EXPECT_STREQ(kp_int64str(c.n), c.want) << c.want;

    EXPECT_STREQ(kp_uint64str(0), "0");
    EXPECT_STREQ(kp_uint64str(UINT64_MAX), "18446744073709551615");
    EXPECT_STREQ(kp_uint64xstr(0xdeadBEEF12ull), "deadbeef12");
    EXPECT_STREQ(kp_uint64xstr(0), "0");
    EXPECT_STREQ(kp_ptrstr(nullptr), "0x0000000000000000");
    EXPECT_STREQ(kp_ptrstr((void *)(uintptr_t)0xABCull), "0x0000000000000abc");
}

TEST(KpNumtext, CallerBufferHoldsDigitsAtItsEndAndZeroAtItsStart)
{
    char buf[80];
    memset(buf, 'X', sizeof buf);
    char *t = kp_uint64str_buf(buf, 12345);
    EXPECT_STREQ(t, "12345");
    EXPECT_EQ(t, buf + 64 - 5);
    EXPECT_EQ(buf[65], 'X') << "wrote past the 65 bytes";

    t = kp_int64str_buf(buf, INT64_MIN);
    EXPECT_STREQ(t, "-9223372036854775808");
    EXPECT_EQ(t + strlen(t), buf + 64);

    t = kp_int64str_buf(buf, 0);
    EXPECT_EQ(t, buf);
    EXPECT_STREQ(t, "0");

    EXPECT_EQ(kp_uint64str_buf(nullptr, 1), nullptr);
    EXPECT_EQ(kp_int64str_buf(nullptr, -1), nullptr);
}

TEST(KpNumtext, TwentyRotatingBuffersPerThread)
{
    size_t size = 0;
    get_next_buffer(&size);
    EXPECT_EQ(size, 65u);

    // The twenty texts of one message stay intact together, each in its own buffer.
    char *texts[20];
    for (int i = 0; i < 20; i++) texts[i] = kp_uint64str(1000 + (uint64_t)i);
    std::set<char *> distinct(texts, texts + 20);
    EXPECT_EQ(distinct.size(), 20u);
    for (int i = 0; i < 20; i++) EXPECT_EQ(std::to_string(1000 + i), texts[i]);

    // The 21st request reuses the buffer of the first.
    char *again = kp_uint64str(2000);
    EXPECT_EQ(again, texts[0]);
    EXPECT_STREQ(texts[0], "2000");
    EXPECT_STREQ(texts[1], "1001");

    // Another thread has buffers of its own.
    char *mine[20];
    for (int i = 0; i < 20; i++) mine[i] = get_next_buffer(nullptr);
    char *other = nullptr;
    std::thread([&] { other = get_next_buffer(nullptr); }).join();
    for (char *p : mine) EXPECT_NE(other, p) << "threads share a buffer";
}

TEST(KpNumtext, UnsignedParse)
{
    struct {
        const char *text;
        int base;
        uint64_t value;
        int error;
        size_t end;
    } cases[] = {
        {"42", 10, 42, 0, 2},
        {"+42x", 10, 42, 0, 3},
        {" 1", 10, 0, EINVAL, 0},  // no white space skipped
        {"", 10, 0, EINVAL, 0},
        {"-1", 10, 0, ERANGE, 2},
        {"18446744073709551615", 10, UINT64_MAX, 0, 20},
        {"18446744073709551616", 10, UINT64_MAX, ERANGE, 19},  // stops at the digit that overflows
        {"99999999999999999999999", 10, UINT64_MAX, ERANGE, 19},
        {"0x1fG", 16, 0x1f, 0, 4},
        {"0XFFFFFFFFFFFFFFFF", 16, UINT64_MAX, 0, 18},
        {"Ab", 16, 0xab, 0, 2},
        {"zZ", 36, 35 * 36 + 35, 0, 2},
        {"19", 8, 1, 0, 1},
        {"1012", 2, 5, 0, 3},
        {"12", 0, 0, EINVAL, 0},  // base 0 reads no digit
        {"12", 37, 0, EINVAL, 0},
    };
    for (const auto &c : cases) {
        char *end = nullptr;
        int err = -1;
        EXPECT_EQ(kp_strtoui64(c.text, &end, c.base, &err), c.value) << c.text;
        EXPECT_EQ(err, c.error) << c.text;
        EXPECT_EQ(end, c.text + c.end) << c.text;
    }
    EXPECT_EQ(kp_strtoui64("77", nullptr, 10, nullptr), 77u);
}

TEST(KpNumtext, SignedParseClampsToTheSignedRange)
{
    struct {
        const char *text;
        int64_t value;
        int error;
    } cases[] = {
        {"-9223372036854775808", INT64_MIN, 0},
        {"9223372036854775807", INT64_MAX, 0},
        {"9223372036854775808", INT64_MAX, ERANGE},
        {"-9223372036854775809", INT64_MIN, ERANGE},
        {"-18446744073709551616", INT64_MIN, ERANGE},
        {"18446744073709551616", INT64_MAX, ERANGE},
        {"-17", -17, 0},
        {"+17", 17, 0},
        {"-", 0, EINVAL},
        {"x", 0, EINVAL},
    };
    for (const auto &c : cases) {
        int err = -1;
        EXPECT_EQ(kp_strtoi64(c.text, nullptr, 10, &err), c.value) << c.text;
        EXPECT_EQ(err, c.error) << c.text;
    }
    char *end = nullptr;
    EXPECT_EQ(kp_strtoi64("-7f;", &end, 16, nullptr), -0x7f);
    EXPECT_EQ(*end, ';');
}

TEST(KpNumtext, BinToHexMeasuresCutsAndTerminates)
{
    const unsigned char data[] = {0xab, 0x01, 0xEF};
    char out[16];

    EXPECT_EQ(kp_bin2hex(data, 3, out, sizeof out), 6);
    EXPECT_STREQ(out, "ab01ef");
    EXPECT_EQ(kp_bin2HEX(data, 3, out, sizeof out), 6);
    EXPECT_STREQ(out, "AB01EF");

    memset(out, 'X', sizeof out);
    EXPECT_EQ(kp_bin2hex(data, 3, out, 0), 6);
    EXPECT_EQ(out[0], 'X') << "measuring wrote";

    // Cut: the first byte whole, one digit of the second, terminated in the 4 bytes.
    EXPECT_EQ(kp_bin2hex(data, 3, out, 4), 6);
    EXPECT_STREQ(out, "ab0");
    EXPECT_EQ(out[4], 'X');

    EXPECT_EQ(kp_bin2hex(data, 3, out, 1), 6);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(kp_bin2hex(data, 0, out, sizeof out), 0);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(kp_bin2hex(nullptr, 3, out, sizeof out), -1);
}

TEST(KpNumtext, HexToBinChecksEveryPairButStoresOnlyWhatFits)
{
    unsigned char out[4] = {0, 0, 0, 0};
    EXPECT_EQ(kp_hex2bin("0aFf7B", out, sizeof out), 3);
    EXPECT_EQ(out[0], 0x0a);
    EXPECT_EQ(out[1], 0xff);
    EXPECT_EQ(out[2], 0x7b);
    EXPECT_EQ(out[3], 0);

    unsigned char small[2] = {0, 0};
    EXPECT_EQ(kp_hex2bin("01020304", small, sizeof small), 4);
    EXPECT_EQ(small[0], 1);
    EXPECT_EQ(small[1], 2);

    EXPECT_EQ(kp_hex2bin("abc", out, sizeof out), -1);      // unpaired digit
    EXPECT_EQ(kp_hex2bin("0g", out, sizeof out), -1);       // not a hex digit
    EXPECT_EQ(kp_hex2bin("0102zz", small, sizeof small), -1);  // bad pair beyond the room
    EXPECT_EQ(kp_hex2bin("", out, sizeof out), 0);
    EXPECT_EQ(kp_hex2bin(nullptr, out, sizeof out), -1);
    EXPECT_EQ(kp_hex2bin("0102", nullptr, 0), 2);

    // Round trip through both directions.
    unsigned char all[256], back[256];
    for (int i = 0; i < 256; i++) all[i] = (unsigned char)i;
    char text[513];
    ASSERT_EQ(kp_bin2hex(all, 256, text, sizeof text), 512);
    ASSERT_EQ(kp_hex2bin(text, back, sizeof back), 256);
    EXPECT_EQ(memcmp(all, back, 256), 0);
}

TEST(KpNumtext, DigestTextIsFiveGroupsOfEightDigits)
{
    unsigned char digest[20];
    for (int i = 0; i < 20; i++) digest[i] = (unsigned char)(i * 13 + 0xA0);
    char out[48];
    ASSERT_EQ(sha_to_string(digest, out), out);
    EXPECT_STREQ(out, "a0adbac7 d4e1eefb 0815222f 3c495663 707d8a97");
    EXPECT_EQ(strlen(out), 44u);

    char cut[10];
    ASSERT_EQ(sha1_to_krzmstr(digest, cut, sizeof cut), cut);
    EXPECT_STREQ(cut, "a0adbac7 ");
    EXPECT_EQ(sha1_to_krzmstr(nullptr, out, sizeof out), nullptr);
    EXPECT_EQ(sha1_to_krzmstr(digest, nullptr, 48), nullptr);
}

TEST(KpNumtext, HashString)
{
    EXPECT_EQ(kp_hash_string(""), 5381u);
    EXPECT_EQ(kp_hash_string(nullptr), 5381u);
    EXPECT_EQ(kp_hash_string("abc"), 193485963u);
    EXPECT_NE(kp_hash_string("abc"), kp_hash_string("ABC"));
    // Bytes count unsigned: 0xFF adds 255.
    EXPECT_EQ(kp_hash_string("\xff"), 5381u * 33 + 255);
}

TEST(KpNumtext, HashstrIgnoresCaseChainsAndNeverEndsAtZero)
{
    EXPECT_EQ(hashstr("ab", 0), 22505u);
    EXPECT_EQ(hashstr("ABC", 77), hashstr("abc", 77));
    EXPECT_NE(hashstr("abc", 77), hashstr("abd", 77));
    EXPECT_EQ(hashstr("", 1234), 1234u);
    EXPECT_EQ(hashstr(nullptr, 0), 0u);
    // Chaining is the same as hashing the joined text.
    EXPECT_EQ(hashstr("world", hashstr("Hello ", 0)), hashstr("hello world", 0));
    // 1524620425 * 231 + 'a' wraps to 0, which becomes 1.
    EXPECT_EQ(hashstr("a", 1524620425u), 1u);
}

TEST(KpNumtext, UrlEncodeEscapesAllButAsciiLettersAndDigits)
{
    heap_text enc;
    ASSERT_EQ(url_encode("a b\xC3/Z9~", &enc.p), 0);
    EXPECT_STREQ(enc.p, "a%20b%c3%2fZ9%7e");

    heap_text empty;
    ASSERT_EQ(url_encode("", &empty.p), 0);
    EXPECT_STREQ(empty.p, "");

    char *untouched = (char *)"keep";
    EXPECT_EQ(url_encode(nullptr, &untouched), 1);
    EXPECT_STREQ(untouched, "keep");
    EXPECT_EQ(url_encode("x", nullptr), 1);
}

TEST(KpNumtext, UrlDecodeKeepsStrayPercentsAndPlus)
{
    struct {
        const char *text;
        const char *want;
    } cases[] = {
        {"a%20b%C3%a9", "a b\xC3\xA9"},
        {"100%", "100%"},
        {"%4", "%4"},
        {"%zz%%41", "%zz%A"},
        {"a+b", "a+b"},
        {"", ""},
    };
    for (const auto &c : cases) {
        heap_text dec;
        ASSERT_EQ(url_decode(c.text, &dec.p), 0) << c.text;
        EXPECT_STREQ(dec.p, c.want) << c.text;
    }

    const char *original = "path/with spaces&\x01\xfe=x";
    heap_text enc, dec;
    ASSERT_EQ(url_encode(original, &enc.p), 0);
    ASSERT_EQ(url_decode(enc.p, &dec.p), 0);
    EXPECT_STREQ(dec.p, original);

    char *untouched = nullptr;
    EXPECT_EQ(url_decode(nullptr, &untouched), 1);
    EXPECT_EQ(untouched, nullptr);
    EXPECT_EQ(url_decode("x", nullptr), 1);
}

}  // namespace
