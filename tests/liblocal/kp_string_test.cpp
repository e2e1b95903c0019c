// Bounded copies, comparisons, case mapping, vectors, editing and tokenising.
#include "liblocal/debug.h"
#include "liblocal/kp_error.h"
#include "liblocal/kp_string.h"

#include <errno.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <locale.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <vector>

namespace
{

int last_errno()
{
    return kp_error_to_errno(kp_error_get_last());
}

// Owns a heap string returned by the functions under test.
struct heap_text {
    char *p;
    explicit heap_text(char *s) : p(s) {}
    ~heap_text() { free(p); }
    heap_text(const heap_text &) = delete;
    heap_text &operator=(const heap_text &) = delete;
};

TEST(KpString, StrlcpyCutsTerminatesAndReturnsSourceLength)
{
    struct {
        const char *src;
        size_t size;
        const char *want;
        size_t ret;
    } cases[] = {
        {"abcdef", 4, "abc", 6}, // cut
        {"abc", 4, "abc", 3},    // exactly full
        {"abc", 3, "ab", 3},     // one short
        {"abc", 1, "", 3},       // room for the terminator only
        {"", 4, "", 0},          // empty source
        {nullptr, 4, "", 0},     // null source is ""
    };
    for (const auto &c : cases) {
        char buf[8];
        memset(buf, 'X', sizeof buf);
        EXPECT_EQ(kp_strlcpy(buf, c.src, c.size), c.ret) << c.size;
        EXPECT_STREQ(buf, c.want);
        EXPECT_EQ(buf[c.size], 'X') << "wrote past size " << c.size;
    }
    char buf[4] = {'X', 'X', 'X', 'X'};
    EXPECT_EQ(kp_strlcpy(buf, "abcdef", 0), 6u);
    EXPECT_EQ(buf[0], 'X');
    EXPECT_EQ(kp_strlcpy(nullptr, "abc", 10), 3u);
}

TEST(KpString, StrlcatAppendsWithinSizeAndReportsWantedLength)
{
    struct {
        const char *dest;
        const char *src;
        size_t size;
        const char *want;
        size_t ret;
    } cases[] = {
        {"abc", "def", 5, "abcd", 6},   // cut
        {"abc", "def", 7, "abcdef", 6}, // exactly full
        {"abc", "def", 4, "abc", 6},    // dest already fills size
        {"abc", "", 4, "abc", 3},       // empty source
        {"", "de", 3, "de", 2},         // empty dest, exactly full
        {"ab", nullptr, 8, "ab", 2},    // null source is ""
    };
    for (const auto &c : cases) {
        char buf[12];
        memset(buf, 'X', sizeof buf);
        strcpy(buf, c.dest);
        EXPECT_EQ(kp_strlcat(buf, c.src, c.size), c.ret) << c.dest << "+" << c.size;
        EXPECT_STREQ(buf, c.want);
        EXPECT_EQ(buf[c.size], 'X') << "wrote past size " << c.size;
    }
    // No terminator within size: nothing written, size + length of src.
    char full[8] = {'a', 'b', 'c', 'd', 'e', 'f', 'g', '\0'};
    EXPECT_EQ(kp_strlcat(full, "def", 5), 5u + 3u);
    EXPECT_STREQ(full, "abcdefg");
    EXPECT_EQ(kp_strlcat(full, "def", 0), 3u);
    EXPECT_STREQ(full, "abcdefg");
}

TEST(KpString, WideCopiesCountCodePoints)
{
    wchar_t buf[6];
    wmemset(buf, L'X', 6);
    EXPECT_EQ(kp_wcslcpy(buf, L"\u00e9t\u00e9!", 4), 4u);
    EXPECT_STREQ(buf, L"\u00e9t\u00e9");
    EXPECT_EQ(buf[4], L'X');
    EXPECT_EQ(kp_wcslcat(buf, L"abc", 6), 6u);
    EXPECT_STREQ(buf, L"\u00e9t\u00e9ab");
    EXPECT_EQ(kp_wcslcat(buf, L"zz", 3), 3u + 2u); // no terminator within 3
    EXPECT_EQ(kp_wcslcpy(buf, L"q", 0), 1u);
    EXPECT_STREQ(buf, L"\u00e9t\u00e9ab");
}

TEST(KpString, SubstrStopsAtTheEndOfTheText)
{
    heap_text mid(substr("abcdef", 2, 3));
    EXPECT_STREQ(mid.p, "cde");
    heap_text tail(substr("abcdef", 4, 10));
    EXPECT_STREQ(tail.p, "ef");
    heap_text past(substr("abc", 7, 2));
    EXPECT_STREQ(past.p, "");
    heap_text none(substr("abc", 1, 0));
    EXPECT_STREQ(none.p, "");
    EXPECT_EQ(substr(nullptr, 0, 1), nullptr);
    EXPECT_EQ(kp_strlen(nullptr), 0u);
    EXPECT_EQ(kp_strlen("abc"), 3u);
}

TEST(KpString, ComparisonsTakeNulls)
{
    using cmp = int (*)(const char *, const char *);
    for (cmp f : {(cmp)kp_strcmp, (cmp)kp_stricmp, (cmp)kp_straicmp}) {
        EXPECT_EQ(f(nullptr, nullptr), 0);
        EXPECT_EQ(f(nullptr, "a"), -1);
        EXPECT_EQ(f("a", nullptr), 1);
        EXPECT_EQ(f("abc", "abc"), 0);
        EXPECT_LT(f("abc", "abd"), 0);
        EXPECT_GT(f("abcd", "abc"), 0);
    }
    EXPECT_NE(kp_strcmp("abc", "ABC"), 0);
    EXPECT_EQ(kp_stricmp("aBc", "AbC"), 0);
    EXPECT_EQ(kp_straicmp("aBc", "AbC"), 0);
    EXPECT_LT(kp_straicmp("abc", "ABD"), 0);
    // Bytes of 128 and more are not folded: they compare by value.
    EXPECT_EQ(kp_straicmp("\xe9", "\xc9"), 0xe9 - 0xc9);
    EXPECT_EQ(kp_straicmp("a\xe9", "A\xe9"), 0);
    // The fold is to upper case: '_' (0x5f) sorts after 'A'..'Z'.
    EXPECT_GT(kp_straicmp("_", "a"), 0);

    EXPECT_EQ(kp_streq_null_check(nullptr, nullptr), 1);
    EXPECT_EQ(kp_streq_null_check("a", nullptr), 0);
    EXPECT_EQ(kp_streq_null_check(nullptr, "a"), 0);
    EXPECT_EQ(kp_streq_null_check("a", "a"), 1);
    EXPECT_EQ(kp_streq_null_check("a", "A"), 0);
}

TEST(KpString, WideCaseInsensitiveCompareFollowsTheLocale)
{
    ASSERT_NE(setlocale(LC_CTYPE, "C.UTF-8"), nullptr);
    EXPECT_EQ(kp_wcsicmp(L"\u00e9cole", L"\u00c9COLE"), 0);
    EXPECT_EQ(kp_wcsicmp(L"abc", L"ABD"), L'C' - L'D');
    EXPECT_GT(kp_wcsicmp(L"abc", L"AB"), 0);
    EXPECT_EQ(kp_wcsnicmp(L"abcX", L"ABCY", 3), 0);
    EXPECT_NE(kp_wcsnicmp(L"abcX", L"ABCY", 4), 0);
    EXPECT_EQ(kp_wcsnicmp(L"ab", L"AB", 10), 0);
    EXPECT_EQ(kp_wcsicmp(nullptr, nullptr), 0);
    EXPECT_EQ(kp_wcsicmp(nullptr, L"a"), -1);
}

TEST(KpString, StristrPointsIntoTheOriginalHay)
{
    const char *hay = "Hello World";
    EXPECT_EQ(kp_stristr(hay, "WORLD"), hay + 6);
    EXPECT_EQ(kp_stristr(hay, "xyz"), nullptr);
    EXPECT_EQ(kp_stristr(hay, ""), hay);
    EXPECT_EQ(kp_stristr(hay, nullptr), hay);
    EXPECT_EQ(kp_stristr(nullptr, "a"), nullptr);

    ASSERT_NE(setlocale(LC_CTYPE, "C.UTF-8"), nullptr);
    // U+0131 upper-cases to a one-byte 'I'; the match must still land on the right byte.
    const char *tricky = "\xc4\xb1\xc4\xb1 caf\xc3\xa9 here";
    EXPECT_EQ(kp_stristr(tricky, "CAF\xc3\x89"), tricky + 5);
}

TEST(KpString, StrnstrOnlyMatchesWithinTheFirstNBytes)
{
    const char *hay = "abcdef";
    EXPECT_EQ(kp_strnstr(hay, "cd", 3), nullptr);
    EXPECT_EQ(kp_strnstr(hay, "cd", 4), hay + 2);
    EXPECT_EQ(kp_strnstr(hay, "ef", 100), hay + 4);
    EXPECT_EQ(kp_strnstr(hay, "efg", 100), nullptr);
    EXPECT_EQ(kp_strnstr(hay, "", 0), hay);
    EXPECT_EQ(kp_strnstr(hay, hay, 0), hay);
    EXPECT_EQ(kp_strnstr(hay, "a", 0), nullptr);
    EXPECT_EQ(kp_strnstr(nullptr, "a", 5), nullptr);
    // A text without terminator is never read past n.
    const char raw[4] = {'x', 'y', 'a', 'b'};
    EXPECT_EQ(kp_strnstr(raw, "ab", 4), raw + 2);
}

TEST(KpString, SuffixAndCount)
{
    EXPECT_EQ(str_end_with("file.tar.gz", ".gz"), 1);
    EXPECT_EQ(str_end_with("gz", ".gz"), 0);
    EXPECT_EQ(str_end_with("abc", ""), 1);
    EXPECT_EQ(str_end_with(nullptr, ""), 0);
    EXPECT_EQ(str_end_with("abc", nullptr), 0);

    EXPECT_EQ(kp_strcount("aaaa", "aa"), 2);
    EXPECT_EQ(kp_strcount("aaaaa", "aa"), 2);
    EXPECT_EQ(kp_strcount("a,b,,c", ","), 3);
    EXPECT_EQ(kp_strcount("abc", ""), 0);
    EXPECT_EQ(kp_strcount(nullptr, "a"), -1);
    EXPECT_EQ(last_errno(), EINVAL);
    kp_error_set_last(0, KP_ERROR_KIND_ERRNO);
    EXPECT_EQ(kp_strcount("a", nullptr), -1);
    EXPECT_EQ(last_errno(), EINVAL);
}

TEST(KpString, Classification)
{
    EXPECT_TRUE(kp_isspace('\v'));
    EXPECT_FALSE(kp_isspace('x'));
    EXPECT_FALSE(kp_isspace(0xa0));
    EXPECT_FALSE(kp_isspace(-1));
    EXPECT_TRUE(kp_isprint('~'));
    EXPECT_FALSE(kp_isprint(0xe9));
    EXPECT_FALSE(kp_isprint(1000));

    EXPECT_EQ(kp_strhasalnum("--x--"), 1);
    EXPECT_EQ(kp_strhasalnum("-\xc3\xa9-"), 1);
    EXPECT_EQ(kp_strhasalnum("-- !"), 0);
    EXPECT_EQ(kp_strhasalnum(nullptr), 0);

    EXPECT_EQ(kp_strallnum("0123"), 1);
    EXPECT_EQ(kp_strallnum("01a3"), 0);
    EXPECT_EQ(kp_strallnum(""), 0);
    EXPECT_EQ(kp_strchrtest("abc", nullptr), 0);
    EXPECT_EQ(kp_strchrtest(nullptr, isalpha), 0);
    EXPECT_EQ(kp_strchrtest("\xff", isalpha), 0); // the test sees 255, not -1

    EXPECT_EQ(is_digits(""), 1);
    EXPECT_EQ(is_digits("42"), 1);
    EXPECT_EQ(is_digits("4 2"), 0);
    EXPECT_EQ(all_whitespace(""), 1);
    EXPECT_EQ(all_whitespace(" \t\r\n\v\f"), 1);
    EXPECT_EQ(all_whitespace(" x "), 0);
    EXPECT_EQ(is_ascii_string("plain"), 1);
    EXPECT_EQ(is_ascii_string(""), 0);
    EXPECT_EQ(is_ascii_string(nullptr), 0);
    EXPECT_EQ(is_ascii_string("caf\xc3\xa9"), 0);
}

TEST(KpString, CaseMappingIsUtf8AwareAndNeverGrowsTheText)
{
    char ascii[] = "MiXeD 123";
    EXPECT_EQ(kp_strlower(ascii), ascii);
    EXPECT_STREQ(ascii, "mixed 123");
    EXPECT_STREQ(kp_strupper(ascii), "MIXED 123");
    EXPECT_EQ(kp_strlower(nullptr), nullptr);

    ASSERT_NE(setlocale(LC_CTYPE, "C.UTF-8"), nullptr);
    char word[] = "\xc3\x89"
                  "COLE"; // ÉCOLE
    EXPECT_STREQ(kp_strlower(word), "\xc3\xa9"
                                    "cole");
    EXPECT_STREQ(kp_strupper(word), "\xc3\x89"
                                    "COLE");

    // U+0131 (2 bytes) upper-cases to 'I' (1 byte): the text shrinks.
    char dotless[] = "x\xc4\xb1y";
    EXPECT_STREQ(kp_strupper(dotless), "XIY");

    // U+023A (2 bytes) lower-cases to U+2C65 (3 bytes): kept as it is, the rest still mapped.
    char grows[] = "A\xc8\xba"
                   "B";
    EXPECT_STREQ(kp_strlower(grows), "a\xc8\xba"
                                     "b");

    // Bytes that start no valid character pass through untouched.
    char invalid[] = "A\xff\xc0\x80"
                     "B";
    EXPECT_STREQ(kp_strlower(invalid), "a\xff\xc0\x80"
                                       "b");

    std::string longer(3000, 'Q');
    longer += "\xc3\x89";
    std::vector<char> buf(longer.begin(), longer.end());
    buf.push_back('\0');
    kp_strlower(buf.data());
    EXPECT_EQ(std::string(buf.data()), std::string(3000, 'q') + "\xc3\xa9");
}

TEST(KpString, VectorsAllocateCopyAndFree)
{
    char **v = kp_strvalloc(3, 8);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(kp_strvsize(v), 3);
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 8; j++)
            EXPECT_EQ(v[i][j], '\0');
    strcpy(v[0], "one");
    strcpy(v[2], "three");

    char **copy = kp_strvdup(v);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(kp_strvsize(copy), 3);
    EXPECT_NE(copy[0], v[0]);
    strcpy(v[0], "ONE");
    EXPECT_STREQ(copy[0], "one");
    EXPECT_STREQ(copy[2], "three");
    kp_strvfree(copy);
    kp_strvfree(v);

    char **empty = kp_strvalloc(0, 8);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(kp_strvsize(empty), 0);
    kp_strvfree(empty);
    EXPECT_EQ(kp_strvalloc(-1, 8), nullptr);
    EXPECT_EQ(kp_strvsize(nullptr), 0);
    EXPECT_EQ(kp_strvdup(nullptr), nullptr);
    kp_strvfree(nullptr);
}

TEST(KpString, VectorConcatenationPutsSeparatorsBetweenElements)
{
    struct {
        std::vector<const char *> items;
        char sep;
        const char *want;
    } cases[] = {
        {{"a", "", "b"}, ',', "a,,b"}, {{"", "b"}, ',', "b"},         {{"", "", "b", "c"}, ',', "b,c"},
        {{"a", "", "b"}, '\0', "ab"},  {{"a", "b", ""}, ':', "a:b:"}, {{}, ',', ""},
    };
    for (const auto &c : cases) {
        std::vector<char *> v;
        for (const char *s : c.items)
            v.push_back(const_cast<char *>(s));
        v.push_back(nullptr);
        heap_text joined(kp_strvcat(v.data(), c.sep));
        EXPECT_STREQ(joined.p, c.want);
    }
    heap_text none(kp_strvcat(nullptr, ','));
    EXPECT_STREQ(none.p, "");
}

TEST(KpString, ReplaceScansLeftToRightWithoutOverlap)
{
    struct {
        const char *s, *pattern, *replacement, *want;
    } cases[] = {
        {"aaa", "aa", "b", "ba"},     {"a.b.c", ".", "::", "a::b::c"}, {"abc", "x", "y", "abc"},
        {"xx", "x", "", ""},          {"abc", "", "y", "abc"},         {"abc", nullptr, "y", "abc"},
        {"abc", "b", nullptr, "abc"},
    };
    for (const auto &c : cases) {
        heap_text out(kp_strreplace(c.s, c.pattern, c.replacement));
        EXPECT_STREQ(out.p, c.want);
    }
    EXPECT_EQ(kp_strreplace(nullptr, "a", "b"), nullptr);
}

TEST(KpString, AppendReplacesTheOwnedString)
{
    char *s = nullptr;
    EXPECT_STREQ(kp_strappend(&s, ", ", "one"), "one");
    EXPECT_STREQ(kp_strappend(&s, ", ", "two"), "one, two");
    EXPECT_STREQ(kp_strappend(&s, nullptr, "3"), "one, two3");
    char *before = s;
    EXPECT_EQ(kp_strappend(&s, ", ", nullptr), before);
    EXPECT_EQ(kp_strappend(nullptr, ", ", "x"), nullptr);
    free(s);
}

TEST(KpString, CharReplaceFitsOrFailsWithNoSpace)
{
    char dest[8];
    EXPECT_EQ(kp_strchar_replace("a/b/c", dest, sizeof dest, '/', "\\\\"), 2);
    EXPECT_STREQ(dest, "a\\\\b\\\\c"); // 7 bytes + terminator: exactly full
    EXPECT_EQ(kp_strchar_replace("none", dest, sizeof dest, '/', "--"), 0);
    EXPECT_STREQ(dest, "none");

    memset(dest, 'X', sizeof dest);
    EXPECT_EQ(kp_strchar_replace("a/b/cd", dest, sizeof dest, '/', "\\\\"), -1);
    EXPECT_EQ(last_errno(), ENOSPC);
    EXPECT_STREQ(dest, "");

    EXPECT_EQ(kp_strchar_replace("x", dest, 0, '/', "-"), -1);
    EXPECT_EQ(last_errno(), ENOSPC);
    EXPECT_EQ(kp_strchar_replace(nullptr, dest, sizeof dest, '/', "-"), -1);
    EXPECT_EQ(last_errno(), EINVAL);
    EXPECT_EQ(kp_strchar_replace("x", nullptr, 4, '/', "-"), -1);
    EXPECT_EQ(kp_strchar_replace("x", dest, sizeof dest, '/', nullptr), -1);
    EXPECT_EQ(last_errno(), EINVAL);
}

TEST(KpString, UnescapeTurnsBackslashPairsIntoOne)
{
    char s[] = "a\\\\b\\c\\\\\\d"; // a\\b\c\\\d
    EXPECT_STREQ(kp_strpath_unescape_inplace(s), "a\\b\\c\\\\d");
    EXPECT_EQ(kp_strpath_unescape_inplace(nullptr), nullptr);
}

TEST(KpString, QuotesAndWhiteSpaceAreRemovedOnlyInMatchingPairs)
{
    struct {
        int (*fn)(char *);
        const char *in, *want;
    } cases[] = {
        {remove_enclosing_quotes, "\"", "\""},
        {remove_enclosing_quotes, "'x'", "x"},
        {remove_enclosing_quotes, "\"x'", "\"x'"},
        {remove_enclosing_quotes, "``", ""},
        {remove_enclosing_quotes, " 'x' ", " 'x' "},
        {remove_buffering_space, " \t a b \n", "a b"},
        {remove_buffering_space, "   ", ""},
        {remove_buffering_space, "ab", "ab"},
        {remove_buffering_space_and_enclosing_quotes, "  'a b'  ", "a b"},
        {remove_buffering_space_and_enclosing_quotes, " \"a 'b' c\" ", "a 'b' c"},
        {remove_buffering_space_and_enclosing_quotes, " `x` ", "x"},
        {remove_buffering_space_and_enclosing_quotes, "x 'a b' ", "x 'a b' "},
        {remove_buffering_space_and_enclosing_quotes, " 'a b' x", " 'a b' x"},
        // The double quote occurs twice, so it is the one taken, and it does not enclose.
        {remove_buffering_space_and_enclosing_quotes, "'say \"hi\" now'", "'say \"hi\" now'"},
        {remove_buffering_space_and_enclosing_quotes, " 'x ", " 'x "},
    };
    for (const auto &c : cases) {
        std::vector<char> buf(c.in, c.in + strlen(c.in) + 1);
        EXPECT_EQ(c.fn(buf.data()), 0) << c.in;
        EXPECT_STREQ(buf.data(), c.want) << "from [" << c.in << "]";
    }
    EXPECT_EQ(remove_enclosing_quotes(nullptr), 1);
    EXPECT_EQ(remove_buffering_space(nullptr), 1);
    EXPECT_EQ(remove_buffering_space_and_enclosing_quotes(nullptr), 0);
}

TEST(KpString, StrtokSkipsEmptyFieldsAndKeepsItsOwnState)
{
    char a[] = ",,one,,two,";
    char b[] = "x y";
    char *sa = nullptr, *sb = nullptr;
    EXPECT_STREQ(kpstrtok_r(a, ",", &sa), "one");
    EXPECT_STREQ(kpstrtok_r(b, " ", &sb), "x");
    EXPECT_STREQ(kpstrtok_r(nullptr, ",", &sa), "two");
    EXPECT_STREQ(kpstrtok_r(nullptr, " ", &sb), "y");
    EXPECT_EQ(kpstrtok_r(nullptr, ",", &sa), nullptr);
    EXPECT_EQ(kpstrtok_r(nullptr, ",", &sa), nullptr);
    EXPECT_EQ(kpstrtok_r(nullptr, " ", &sb), nullptr);

    char c[] = ",,,";
    char *sc = nullptr;
    EXPECT_EQ(kpstrtok_r(c, ",", &sc), nullptr);
    char d[] = "";
    char *sd = nullptr;
    EXPECT_EQ(kpstrtok_r(d, ",", &sd), nullptr);
    EXPECT_EQ(kpstrtok_r(d, nullptr, &sd), nullptr);
}

TEST(KpString, ScanStringsStoresTokensUpToCount)
{
    char one[8], two[8], three[8] = "keep";
    EXPECT_EQ(kp_scanstrings("  one\ttwo\r\nthree", 2, one, sizeof one, two, sizeof two), 2);
    EXPECT_STREQ(one, "one");
    EXPECT_STREQ(two, "two");

    EXPECT_EQ(kp_scanstrings(" a \v\f ", 3, one, sizeof one, two, sizeof two, three, sizeof three), 1);
    EXPECT_STREQ(one, "a");
    EXPECT_STREQ(three, "keep");

    EXPECT_EQ(kp_scanstrings("", 1, one, sizeof one), 0);
    EXPECT_EQ(kp_scanstrings(nullptr, 1, one, sizeof one), 0);
    EXPECT_EQ(kp_scanstrings("x", 0), 0);
}

TEST(KpString, ScanStringsStopsAtATokenThatDoesNotFit)
{
    char a[4], b[4], c[4] = "old";
    // "abc" fits 4 bytes exactly; "defg" needs 5.
    Debug = 2;
    testing::internal::CaptureStderr();
    EXPECT_EQ(kp_scanstrings("abc defg hi", 3, a, sizeof a, b, sizeof b, c, sizeof c), 1);
    std::string log = testing::internal::GetCapturedStderr();
    Debug = 0;
    EXPECT_STREQ(a, "abc");
    EXPECT_STREQ(c, "old");
    // The line carries the debug time stamp in front.
    EXPECT_THAT(log, testing::EndsWith("kp_scanstrings: the token 2 has insufficient buffer size\n"));

    testing::internal::CaptureStderr();
    EXPECT_EQ(kp_scanstrings("abcd", 1, a, sizeof a), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), ""); // quiet below level 2
}

} // namespace
