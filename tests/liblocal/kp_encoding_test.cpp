// UTF-8, wide and locale code-set conversions, the marked form, and the
// per-thread system-call buffers.
#include "liblocal/kp_encoding.h"
#include "liblocal/kp_error.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <iconv.h>
#include <locale.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <thread>
#include <vector>

namespace
{

// Restores the C locale and the built-in converters after each test.
class KpEncoding : public ::testing::Test
{
  protected:
    // gtest calls this after a failed ASSERT as well, so a test that stops halfway cannot leave
    // its locale or its converters behind for the next one. Both settings belong to the whole
    // process.
    void TearDown() override
    {
        kp_encoding_config(nullptr);
        setlocale(LC_ALL, "C");
    }
    // A failed ASSERT returns from this helper alone, not from the test that called it. Callers
    // wrap the call in ASSERT_NO_FATAL_FAILURE so that the test stops too.
    static void utf8_locale() { ASSERT_NE(setlocale(LC_ALL, "C.UTF-8"), nullptr); }
};

// Owns a malloc'd string and frees it at the end of the scope, also when an ASSERT leaves the test
// early. A null pointer is fine, since free ignores it. Copying is deleted because two owners
// would free the same block twice.
struct heap_text {
    char *p;
    explicit heap_text(char *s) : p(s) {}
    ~heap_text() { free(p); }
    heap_text(const heap_text &) = delete;
    heap_text &operator=(const heap_text &) = delete;
};

// A locale code set given by name, through iconv, in place of the process locale.
struct codeset_stub {
    // The callbacks take no argument, so the descriptors have to be static members. Two stubs
    // alive at the same time would overwrite each other's descriptors, so their lifetimes must not
    // overlap.
    static inline iconv_t to_locale = (iconv_t)-1;
    static inline iconv_t to_utf8 = (iconv_t)-1;
    static int needs() { return 1; }
    static iconv_t get_to_locale() { return to_locale; }
    static iconv_t get_to_utf8() { return to_utf8; }
    explicit codeset_stub(const char *name)
    {
        // iconv_open takes the target code set first and the source second, which is why the two
        // calls mirror each other.
        to_locale = iconv_open(name, "UTF-8");
        to_utf8 = iconv_open("UTF-8", name);
        kp_codeset_methods m = {needs, get_to_locale, get_to_utf8};
        kp_encoding_config(&m);
    }
    ~codeset_stub()
    {
        // The built-in converters come back before the descriptors are closed; the other way
        // round, a conversion could still be handed a closed descriptor.
        kp_encoding_config(nullptr);
        iconv_close(to_locale);
        iconv_close(to_utf8);
    }
};

// A byte from 0x80 up becomes three: 0xEF, then 0xA0 plus its top two bits, then 0x80 plus its low
// six. For 0xE9 the top bits are 3 and the low six are 0x29, giving EF A3 A9. Bytes 0x80-0xBF thus
// have A2 in the middle and 0xC0-0xFF have A3.
TEST_F(KpEncoding, MarkingCarriesEveryHighByteAndUnmarksBack)
{
    char out[16];
    size_t len = 0;
    struct {
        const char *in, *marked;
    } cases[] = {
        {"\xE9", "\xEF\xA3\xA9"}, {"\x80", "\xEF\xA2\x80"},     {"\xBF", "\xEF\xA2\xBF"},
        {"\xC0", "\xEF\xA3\x80"}, {"a\xFFz", "a\xEF\xA3\xBFz"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(kp_mbs_to_mbts(out, c.in, sizeof out, &len), 0u) << c.marked;
        EXPECT_STREQ(out, c.marked);
        EXPECT_EQ(len, strlen(c.marked));
        EXPECT_TRUE(kp_ismbts(out));
        EXPECT_TRUE(containsMBT(out));
        char back[16];
        EXPECT_EQ(kp_mbts_to_mbs(back, out, sizeof back, &len), 0u);
        EXPECT_STREQ(back, c.in);
    }

    // Every byte value survives the round trip.
    std::string all;
    // Starts at 1 because a zero byte would end the C string.
    for (int b = 1; b < 256; b++)
        all += (char)b;
    // The marked form needs at most three bytes for one input byte, plus the terminator; the way
    // back never grows the text.
    std::vector<char> marked(3 * all.size() + 1), raw(all.size() + 1);
    ASSERT_EQ(kp_mbs_to_mbts(marked.data(), all.c_str(), marked.size(), &len), 0u);
    // Bytes 1 to 127 stay single and 128 to 255 take three each: 127 + 384 = 511.
    EXPECT_EQ(len, 127u + 3u * 128u);
    ASSERT_EQ(kp_mbts_to_mbs(raw.data(), marked.data(), raw.size(), &len), 0u);
    EXPECT_EQ(std::string(raw.data()), all);
}

TEST_F(KpEncoding, MarkedFormRefusesWhatItCannotHoldOrRead)
{
    char out[8];
    size_t len = 9;
    // "ab" + one marked byte is 5 bytes: a 5-byte buffer has no room for the terminator.
    EXPECT_EQ(kp_mbs_to_mbts(out, "ab\xE9", 5, &len), 1u);
    // The failed call still leaves a terminated string with the part that fitted.
    EXPECT_STREQ(out, "ab") << "a marked sequence is never split";
    EXPECT_EQ(kp_mbs_to_mbts(out, "ab\xE9", 6, &len), 0u);

    EXPECT_EQ(kp_mbts_to_mbs(out, "a\xE9", sizeof out, &len), 1u) << "stray high byte";
    EXPECT_EQ(kp_mbts_to_mbs(out, "a\xEF\xA2\x41", sizeof out, &len), 1u) << "third byte not 0x80-0xBF";
    EXPECT_EQ(kp_mbts_to_mbs(out, "abcdefghij", sizeof out, &len), 1u) << "does not fit";
    // Empty or null arguments give 31, which keeps them apart from the 1 for text that is
    // malformed or too long.
    EXPECT_EQ(kp_mbts_to_mbs(out, "", sizeof out, &len), 31u);
    EXPECT_EQ(kp_mbs_to_mbts(nullptr, "a", 4, &len), 31u);

    // C3 A9 is a proper UTF-8 character, but its high bytes are not part of a marked sequence.
    // Plain ASCII passes below because nothing in it needs marking.
    EXPECT_FALSE(kp_ismbts("\xC3\xA9"));
    EXPECT_TRUE(kp_ismbts("plain"));
    EXPECT_FALSE(kp_ismbts(nullptr));
    // The first two bytes look like a mark, but 0x41 cannot be the third, so no sequence is found.
    EXPECT_FALSE(containsMBT("\xEF\xA2\x41"));
    EXPECT_FALSE(containsMBT("\xC3\xA9"));
}

TEST_F(KpEncoding, Utf8ToLocaleFailsWholeCallOnBrokenMarkedSequence)
{
    // The buffer and the length start with leftovers, so the empty string and the zero below can
    // only come from the failing call itself.
    char out[16] = "junk";
    size_t len = 7;
    EXPECT_EQ(kp_utf8s_to_mbs(out, "ok\xEF\xA2\x41", sizeof out, &len), 31u);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(kp_utf8s_to_mbs(out, "\xEF\xA3", sizeof out, &len), 31u) << "sequence ends early";
    EXPECT_EQ(kp_utf8s_to_mbs(out, "", sizeof out, &len), 31u);
    EXPECT_EQ(kp_utf8s_to_mbs(out, nullptr, sizeof out, &len), 31u);
    EXPECT_EQ(kp_utf8s_to_mbs(nullptr, "a", 4, &len), 31u);
}

TEST_F(KpEncoding, Utf8LocaleCopiesCharactersAndUnmarksBytes)
{
    ASSERT_NO_FATAL_FAILURE(utf8_locale());
    char out[32];
    size_t len = 0;
    // The literal is split because b is a hex digit: written in one piece, the escape would run on
    // and swallow it. The same split appears wherever a hex digit follows an escape.
    EXPECT_EQ(kp_utf8s_to_mbs(out,
                              "a\xEF\xA3\xA9"
                              "b",
                              sizeof out, &len),
              0u);
    EXPECT_STREQ(out, "a\xE9"
                      "b");
    // The length counts output bytes: five bytes went in, and the three-byte mark shrank to one.
    EXPECT_EQ(len, 3u);
    EXPECT_EQ(kp_utf8s_to_mbs(out, "\xC3\xA9\xE6\x97\xA5", sizeof out, &len), 0u);
    EXPECT_STREQ(out, "\xC3\xA9\xE6\x97\xA5");
    // A character that does not fit whole is left out, never split.
    EXPECT_EQ(kp_utf8s_to_mbs(out, "ab\xE6\x97\xA5", 5, &len), 46u);
    // "ab", the three-byte character and the terminator need 6 bytes. With 5 the call reports 46
    // and keeps the characters that fitted.
    EXPECT_STREQ(out, "ab");

    EXPECT_EQ(kp_mbs_to_utf8s(out, "\xC3\xA9x", sizeof out, &len), 0u);
    EXPECT_STREQ(out, "\xC3\xA9x");
    // One byte for "a", two for the character and one for the terminator make 4, one more than the
    // size given.
    EXPECT_EQ(kp_mbs_to_utf8s(out, "a\xC3\xA9", 3, &len), 46u);
    EXPECT_STREQ(out, "a");

    // Counts characters, not bytes: the text has six bytes but three characters. A byte that
    // starts no valid character turns the whole count into -1.
    EXPECT_EQ(kp_mbs_len("a\xC3\xA9\xE6\x97\xA5"), 3);
    EXPECT_EQ(kp_mbs_len("a\xE9"), -1);
    heap_text u(kp_alloc_mbs_to_utf8s("\xC3\xA9"));
    ASSERT_NE(u.p, nullptr);
    EXPECT_STREQ(u.p, "\xC3\xA9");
}

TEST_F(KpEncoding, SingleByteLocaleConvertsAndReplacesWhatItCannotRepresent)
{
    // The C locale's ASCII code set is handled as ISO8859-1.
    char out[32];
    size_t len = 0;
    EXPECT_EQ(kp_utf8s_to_mbs(out, "caf\xC3\xA9", sizeof out, &len), 0u);
    EXPECT_STREQ(out, "caf\xE9");
    // An error here does not mean an empty result: the character without a counterpart becomes one
    // question mark, the rest is converted, and the code reports the loss.
    EXPECT_EQ(kp_utf8s_to_mbs(out,
                              "1\xE2\x82\xAC"
                              "2",
                              sizeof out, &len),
              kp_error_from_errno(EILSEQ));
    EXPECT_STREQ(out, "1?2") << "euro sign has no ISO8859-1 form";
    // Unlike the euro sign, neither high byte sequence here is an error: the mark turns back into
    // its byte and 0xFF, which starts no UTF-8 character, passes through, so the result is 0.
    EXPECT_EQ(kp_utf8s_to_mbs(out, "x\xEF\xA3\xA9\xFFy", sizeof out, &len), 0u);
    EXPECT_STREQ(out, "x\xE9\xFFy") << "marked byte unmarked, invalid byte copied";

    EXPECT_EQ(kp_mbs_to_utf8s(out, "caf\xE9", sizeof out, &len), 0u);
    EXPECT_STREQ(out, "caf\xC3\xA9");
    EXPECT_EQ(len, 5u);
    // The single byte E9 grows to two in UTF-8, so "ab", the character and the terminator need 5
    // bytes.
    EXPECT_EQ(kp_mbs_to_utf8s(out, "ab\xE9", 4, &len), 46u);
    EXPECT_STREQ(out, "ab");

    // The C library's own C locale takes no high byte, so its text cannot be counted.
    EXPECT_EQ(kp_alloc_mbs_to_utf8s("\xE9"), nullptr);
    heap_text a(kp_alloc_mbs_to_utf8s("ascii"));
    ASSERT_NE(a.p, nullptr);
    EXPECT_STREQ(a.p, "ascii");
    heap_text m(kp_alloc_utf8s_to_mbs("\xC3\xA9t\xC3\xA9"));
    ASSERT_NE(m.p, nullptr);
    EXPECT_STREQ(m.p, "\xE9t\xE9");
    // The allocating form returns null for a character that breaks off, where the buffer form
    // above let an invalid byte through.
    EXPECT_EQ(kp_alloc_utf8s_to_mbs("bad\xC3"), nullptr);
    EXPECT_EQ(kp_alloc_utf8s_to_mbs("ok\xEF\xA2\x41"), nullptr) << "broken marked sequence";
}

TEST_F(KpEncoding, MultibyteAndStatefulCodeSets)
{
    {
        // The inner block ends this stub before the next one is built, since both use the same
        // static descriptors.
        codeset_stub euc("EUC-JP");
        char out[32];
        size_t len = 0;
        EXPECT_EQ(kp_utf8s_to_mbs(out, "a\xE6\x97\xA5\xE6\x9C\xAC", sizeof out, &len), 0u);
        EXPECT_STREQ(out, "a\xC6\xFC\xCB\xDC");
        // Room for "a" and one byte of the next character only: cut before it.
        EXPECT_EQ(kp_utf8s_to_mbs(out, "a\xE6\x97\xA5", 3, &len), 46u);
        EXPECT_STREQ(out, "a");

        EXPECT_EQ(kp_mbs_to_utf8s(out, "a\xC6\xFC\xCB\xDC", sizeof out, &len), 0u);
        EXPECT_STREQ(out, "a\xE6\x97\xA5\xE6\x9C\xAC");
        // 0xFF cannot start a character in this code set. It is replaced by one question mark and
        // the conversion goes on, so "b" still arrives although the call reports EILSEQ.
        EXPECT_EQ(kp_mbs_to_utf8s(out,
                                  "a\xFF"
                                  "b",
                                  sizeof out, &len),
                  kp_error_from_errno(EILSEQ));
        EXPECT_STREQ(out, "a?b");
    }
    {
        codeset_stub jis("ISO-2022-JP");
        char out[32];
        size_t len = 0;
        EXPECT_EQ(kp_utf8s_to_mbs(out,
                                  "\xE6\x97\xA5"
                                  "a",
                                  sizeof out, &len),
                  0u);
        // Shift to JIS X 0208, the character, back to ASCII before "a"; the text ends in ASCII.
        EXPECT_STREQ(out, "\x1B$BF|\x1B(Ba");
        // Nothing follows the character, yet the three-byte escape back to ASCII is still written,
        // which makes 8 bytes: 3 to shift, 2 for the character, 3 to return.
        EXPECT_EQ(kp_utf8s_to_mbs(out, "\xE6\x97\xA5", sizeof out, &len), 0u);
        EXPECT_STREQ(out, "\x1B$BF|\x1B(B") << "shift state closed at the end";
    }
}

TEST_F(KpEncoding, WithoutConverterOnlyAsciiSurvives)
{
    // Says that a conversion is needed but has no descriptor to offer, as when iconv_open fails.
    struct failing {
        static int needs() { return 1; }
        static iconv_t none()
        {
            // The calls below must report exactly this errno, so it is set on each request for a
            // descriptor.
            errno = EMFILE;
            return (iconv_t)-1;
        }
    };
    kp_codeset_methods m = {failing::needs, failing::none, failing::none};
    kp_encoding_config(&m);
    char out[16];
    size_t len = 0;
    // Without a converter each high byte is replaced on its own, not each character: the two UTF-8
    // bytes give two question marks, while the single byte in the other direction gives one.
    EXPECT_EQ(kp_utf8s_to_mbs(out, "a\xC3\xA9z", sizeof out, &len), kp_error_from_errno(EMFILE));
    EXPECT_STREQ(out, "a??z");
    EXPECT_EQ(kp_mbs_to_utf8s(out, "a\xE9z", sizeof out, &len), kp_error_from_errno(EMFILE));
    EXPECT_STREQ(out, "a?z");
}

// The old six-byte form reaches 0x7FFFFFFF, beyond the four bytes of today's UTF-8. The five-byte
// row holds the smallest value that needs five bytes, and the six-byte row the largest value of
// all.
TEST_F(KpEncoding, CharacterLengthsFollowTheSixByteForm)
{
    // n is the number of bytes that may be read, len the expected length with -1 for a malformed
    // character, and cp the expected code point. An overlong form is refused: C0 80 would spell
    // zero, which fits in one byte.
    struct {
        const char *s;
        size_t n;
        int len;
        unsigned int cp;
    } cases[] = {
        {"A", 6, 1, 'A'},
        {"", 6, 0, 0},
        {"\xC3\xA9", 6, 2, 0xE9},
        {"\xC3\xA9", 1, -1, 0},     // n cuts the character
        {"\xC0\x80", 6, -1, 0},     // overlong
        {"\xE0\x80\x80", 6, -1, 0}, // overlong
        {"\xE6\x97\xA5", 6, 3, 0x65E5},
        {"\xF0\x9F\x98\x80", 6, 4, 0x1F600},
        {"\xF8\x88\x80\x80\x80", 6, 5, 0x200000},
        {"\xFD\xBF\xBF\xBF\xBF\xBF", 6, 6, 0x7FFFFFFF},
        {"\xC3", 6, -1, 0}, // ends early
        {"\x80", 6, -1, 0}, // continuation byte
        {"\xFE", 6, -1, 0},
    };
    for (const auto &c : cases) {
        // No row expects a code point of 1 or a length of 9, so an output that the call failed to
        // set shows up as a mismatch.
        wchar_t wc = 1;
        int len = 9;
        unsigned int rc = kp_utf8_to_wc(&wc, c.s, c.n, &len);
        EXPECT_EQ(len, c.len) << c.s;
        EXPECT_EQ(rc, c.len < 0 ? 1u : 0u);
        // The code point is compared for valid characters alone; after an error the test asks
        // nothing of it.
        if (c.len >= 0) {
            EXPECT_EQ((unsigned int)wc, c.cp);
        }
        EXPECT_EQ(kp_utf8_len(c.s, c.n), c.len);
        EXPECT_EQ(is_utf8_mb(c.s, c.n), c.len >= 0);
    }
    int len;
    // A null destination together with a zero count is an argument error, 31, not the 1 of a
    // malformed character.
    EXPECT_EQ(kp_utf8_to_wc(nullptr, "a", 0, &len), 31u);

    EXPECT_EQ(kp_utf8s_len("a\xC3\xA9\xE6\x97\xA5"), 3);
    EXPECT_EQ(kp_utf8s_len("a\xC3"), -1);
    EXPECT_EQ(kp_utf8s_len(nullptr), 0);
    EXPECT_TRUE(is_utf8_mbs(""));
    EXPECT_FALSE(is_utf8_mbs("\xC0\x80"));

    EXPECT_EQ(num_chars_in_utf8_str("a\xC3\xA9\xE6\x97\xA5"), 3);
    // The first lead byte announces two bytes and the second is skipped without a check that it is
    // a continuation byte, so the count is 1. A text that ends before the announced length still
    // gives -1, as the next line shows.
    EXPECT_EQ(num_chars_in_utf8_str("\xC3\xC3"), 1) << "lead bytes only";
    EXPECT_EQ(num_chars_in_utf8_str("a\xE6\x97"), -1);
    EXPECT_EQ(num_chars_in_utf8_str("\xA9"), -1);
    EXPECT_EQ(num_chars_in_utf8_str("\xFF"), -1);
    EXPECT_EQ(num_chars_in_utf8_str(""), 0);

    EXPECT_EQ(utf8_num_bytes_in_next_utf8_char(nullptr), 0);
    // This function counts the first byte and the continuation bytes after it, whatever length the
    // lead byte announces. A lone lead byte is therefore 1, and the seven continuation bytes in
    // the last case are cut off at a total of 6.
    EXPECT_EQ(utf8_num_bytes_in_next_utf8_char("\xC3"), 1);
    EXPECT_EQ(utf8_num_bytes_in_next_utf8_char("ab"), 1);
    EXPECT_EQ(utf8_num_bytes_in_next_utf8_char("\xE6\x97\xA5z"), 3);
    EXPECT_EQ(utf8_num_bytes_in_next_utf8_char("\xC3\x80\x80\x80\x80\x80\x80\x80"), 6);
}

TEST_F(KpEncoding, WideStringsRoundTripAndReportLimits)
{
    // The five characters take 1, 2, 3, 4 and 6 bytes in UTF-8, 16 together.
    const wchar_t w[] = {L'a', 0xE9, 0x65E5, 0x1F600, 0x7FFFFFFF, 0};
    char out[64];
    size_t len = 0;
    EXPECT_EQ(kp_wcs_to_utf8s(nullptr, w, 0, &len), 0u);
    EXPECT_EQ(len, 1u + 2 + 3 + 4 + 6) << "null destination counts only";
    EXPECT_EQ(kp_wcs_to_utf8s(out, w, sizeof out, &len), 0u);
    EXPECT_EQ(len, 16u);
    wchar_t back[16];
    size_t count = 0;
    EXPECT_EQ(kp_utf8s_to_wcs(back, out, 16, &count), 0u);
    EXPECT_EQ(count, 5u);
    EXPECT_EQ(wcscmp(back, w), 0);

    // "a" and "é" take 3 bytes: the 3-byte character would reach size 6.
    EXPECT_EQ(kp_wcs_to_utf8s(out, w, 6, &len), 46u);
    EXPECT_STREQ(out, "a\xC3\xA9");
    // One above the largest value that the six-byte form can hold, so it is replaced and the call
    // returns 1.
    const wchar_t bad[] = {L'x', (wchar_t)0x80000000u, L'y', 0};
    EXPECT_EQ(kp_wcs_to_utf8s(out, bad, sizeof out, &len), 1u);
    EXPECT_STREQ(out, "x?y");
    // The buffer form refuses an empty text, while the allocating form further down returns an
    // empty string for it.
    EXPECT_EQ(kp_wcs_to_utf8s(out, L"", sizeof out, &len), 31u);

    EXPECT_EQ(kp_utf8s_to_wcs(back,
                              "a\xFF"
                              "b",
                              16, &count),
              1u);
    EXPECT_EQ(wcscmp(back, L"a?b"), 0);
    // The size counts wide characters including the terminator, so 3 leaves room for two.
    EXPECT_EQ(kp_utf8s_to_wcs(back, "abcd", 3, &count), 46u);
    EXPECT_EQ(wcscmp(back, L"ab"), 0);

    heap_text u(kp_alloc_wcs_to_utf8s(w));
    ASSERT_NE(u.p, nullptr);
    wchar_t *ws = kp_alloc_utf8s_to_wcs(u.p);
    ASSERT_NE(ws, nullptr);
    EXPECT_EQ(wcscmp(ws, w), 0);
    free(ws);
    heap_text e(kp_alloc_wcs_to_utf8s(L""));
    ASSERT_NE(e.p, nullptr);
    EXPECT_STREQ(e.p, "");
    EXPECT_EQ(kp_alloc_wcs_to_utf8s(nullptr), nullptr);
    EXPECT_EQ(kp_alloc_utf8s_to_wcs(nullptr), nullptr);

    int n = 0;
    EXPECT_EQ(kp_wc_to_utf8(nullptr, L'a', &n), 31u);
}

TEST_F(KpEncoding, TruncationKeepsWholeCharacters)
{
    // Bytes 7 to 9 (1-based) form one character.
    const char *s = "abcdef\xE6\x97\xA5z";
    char out[16];
    // The size includes the terminator: 8 leaves seven bytes of text, the seventh would be the
    // first byte of the three-byte character, and so the cut moves back to six.
    ASSERT_EQ(utf8_truncate_to_char_boundary(s, out, 8), out);
    EXPECT_STREQ(out, "abcdef");
    ASSERT_EQ(utf8_truncate_to_char_boundary(s, out, 10), out);
    EXPECT_STREQ(out, "abcdef\xE6\x97\xA5");
    // The text has ten bytes, so with its terminator it needs exactly 11.
    ASSERT_EQ(utf8_truncate_to_char_boundary(s, out, 11), out) << "fits whole";
    EXPECT_STREQ(out, s);
    ASSERT_EQ(utf8_truncate_to_char_boundary("abcdefghij", out, 8), out);
    EXPECT_STREQ(out, "abcdefg");

    // A size of 6, an empty text and a null text are refused with null rather than answered with a
    // shorter copy.
    EXPECT_EQ(utf8_truncate_to_char_boundary(s, out, 6), nullptr);
    EXPECT_EQ(utf8_truncate_to_char_boundary("", out, 8), nullptr);
    EXPECT_EQ(utf8_truncate_to_char_boundary(nullptr, out, 8), nullptr);
    // Seven bytes would fit, and bytes 2 to 7 are all continuation bytes. The "a" lies one byte
    // further back than the search goes.
    EXPECT_EQ(utf8_truncate_to_char_boundary("a\x80\x80\x80\x80\x80\x80\x80\x80", out, 8), nullptr)
        << "no lead byte in the last 6";
}

TEST_F(KpEncoding, PathEncodingEndsInOneMarkedForm)
{
    char out[32];
    size_t len = 0;
    // UTF-8 and the already marked form of the same name give the same result.
    EXPECT_EQ(kp_ensure_path_encoding(out, "/d/caf\xC3\xA9", sizeof out, &len), 0u);
    EXPECT_STREQ(out, "/d/caf\xEF\xA3\xA9");
    EXPECT_EQ(kp_utf8s_to_mbts(out, "/d/caf\xEF\xA3\xA9", sizeof out, &len), 0u);
    EXPECT_STREQ(out, "/d/caf\xEF\xA3\xA9");
    EXPECT_EQ(kp_utf8s_to_mbts(out, "x\xEF\xA2\x41", sizeof out, &len), 31u);
    // Four UTF-8 bytes become two locale bytes and then six marked ones, so with the terminator 7
    // bytes are needed.
    EXPECT_EQ(kp_utf8s_to_mbts(out, "\xC3\xA9\xC3\xA9", 6, &len), 1u) << "marked text does not fit";
}

TEST_F(KpEncoding, SyscallBuffersArePerThreadCutAndKeepErrno)
{
    std::string longpath(13000, 'p');
    // Preset so that a change made by the conversion is seen; a caller may still want the errno of
    // an earlier system call.
    errno = ENOTDIR;
    const char *native = kp_syscalls_utf8s_to_mbs(longpath.c_str());
    EXPECT_EQ(errno, ENOTDIR);
    EXPECT_EQ(strlen(native), (size_t)KP_SYSCALL_PATH_SIZE - 1);
    EXPECT_STREQ(kp_syscalls_utf8s_to_mbs("/tmp/\xC3\xA9"), "/tmp/\xE9");
    EXPECT_STREQ(kp_syscalls_utf8s_to_mbs(nullptr), "");

    // Points into this thread's buffer. No further call on this thread may come before the last
    // comparison below, or the text would be replaced.
    const char *mine = kp_syscalls_utf8s_to_mbs("main");
    std::thread other([&] {
        const char *theirs = kp_syscalls_utf8s_to_mbs("other");
        EXPECT_NE(theirs, mine);
        EXPECT_STREQ(theirs, "other");
    });
    other.join();
    EXPECT_STREQ(mine, "main");

    // A long Latin-1 text doubles in UTF-8: the return buffer grows for it.
    std::string latin(5000, '\xE9');
    const char *u = kp_syscalls_mbs_to_utf8s(latin.c_str(), latin.size());
    EXPECT_EQ(strlen(u), 10000u);
    EXPECT_STREQ(kp_syscalls_mbs_to_utf8s("ab\xE9xyz", 3), "ab\xC3\xA9") << "length bounds the input";
    EXPECT_STREQ(kp_syscalls_mbs_to_utf8s(nullptr, 4), "");
    {
        codeset_stub euc("EUC-JP");
        // The result is "?" alone, without the leading "a": this form gives up on the whole text,
        // where kp_mbs_to_utf8s with a caller's buffer kept "a?b".
        EXPECT_STREQ(kp_syscalls_mbs_to_utf8s("a\xFF", 2), "?") << "a refused byte is an error";
    }
}

TEST_F(KpEncoding, SharedConvertersStayConsistentAcrossThreads)
{
    // A stateful code set shows any unlocked sharing of the descriptor at once.
    codeset_stub jis("ISO-2022-JP");
    std::vector<std::thread> threads;
    // Each thread counts its failures in an int of its own, so no lock is needed. The main thread
    // reads them after the joins.
    std::vector<int> bad(8, 0);
    for (int t = 0; t < 8; t++) {
        threads.emplace_back([t, &bad] {
            // Odd threads shift in and out twice and even ones start in ASCII, so a shift state
            // leaking from one call into another changes the output.
            const char *in = (t & 1) ? "\xE6\x97\xA5x\xE6\x9C\xAC" : "plain\xE6\x97\xA5";
            const char *want = (t & 1) ? "\x1B$BF|\x1B(Bx\x1B$BK\\\x1B(B" : "plain\x1B$BF|\x1B(B";
            for (int i = 0; i < 2000; i++) {
                char out[64];
                size_t len;
                if (kp_utf8s_to_mbs(out, in, sizeof out, &len) != 0 || strcmp(out, want) != 0) bad[t]++;
            }
        });
    }
    for (auto &th : threads)
        th.join();
    for (int t = 0; t < 8; t++)
        EXPECT_EQ(bad[t], 0) << "thread " << t;
}

} // namespace
