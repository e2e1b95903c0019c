// Counted strings: sharing, the UTF-8 rules, comparison and hashing, search,
// substrings, case, classification, numbers and formatting.
#include "quillet/base/ustring.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <locale.h>
#include <memory>
#include <string.h>

#include <string>
#include <thread>
#include <vector>

#include "quillet/base/memman.h"
#include "quillet/base/wstring.h"
#include "quillet/base/xslots.h"
#include "quillet/base/runstage.h"
#include "tests/support/freshprocess.h"

namespace {

class UstringTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(setlocale(LC_CTYPE, "C.UTF-8"), nullptr);
        for (int32_t &s : xslots) s = 0;
    }
    void TearDown() override
    {
        for (int32_t &s : xslots) s = 0;
        setlocale(LC_CTYPE, "C");
    }
};

const char *const a_e = "a\xc3\xa9"; // 'a' and 'é': 3 bytes, 2 characters

TEST_F(UstringTest, EmptyFormsAreEqualAndNeverNull)
{
    ustring d, e(""), n((const char *)nullptr), z("abc", 0);
    for (const ustring *s : {&d, &e, &n, &z}) {
        EXPECT_EQ(s->length(), 0);
        ASSERT_NE(s->c_str(), nullptr);
        EXPECT_STREQ(s->c_str(), "");
        EXPECT_EQ(s->hash(), 0u);
        EXPECT_TRUE(s->equalnocase(d));
        EXPECT_TRUE(*s == d);
        EXPECT_EQ(s->first(), 0);
        EXPECT_EQ(s->last(), 0);
    }
}

TEST_F(UstringTest, ExplicitLengthFillsLikeStrncpy)
{
    ustring s("ab", 4);
    ASSERT_EQ(s.length(), 4);
    EXPECT_EQ(memcmp(s.c_str(), "ab\0\0", 5), 0);
    EXPECT_EQ(ustring('x', 3), ustring("xxx"));
    EXPECT_TRUE(ustring('x', 0).empty());
    // A zero length never reads the text: records hand in a pointer just past their data.
    std::unique_ptr<char[]> end(new char[1]);
    EXPECT_TRUE(ustring(end.get() + 1, 0).empty());
}

TEST_F(UstringTest, CopiesShareTheBodyAndOutliveTheOriginal)
{
    ustring *a = new ustring("shared text");
    ustring b(*a), c;
    c = b;
    EXPECT_EQ(a->c_str(), b.c_str());
    EXPECT_EQ(a->c_str(), c.c_str());
    delete a;
    EXPECT_STREQ(c.c_str(), "shared text");
    c = "other";
    EXPECT_STREQ(b.c_str(), "shared text");
}

TEST_F(UstringTest, ConcurrentCopiesAndReleasesKeepTheBody)
{
    ustring base("a body shared by many threads");
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++) {
        threads.emplace_back([&base] {
            for (int i = 0; i < 20000; i++) {
                ustring copy(base);
                ustring other;
                other = copy;
            }
        });
    }
    for (std::thread &t : threads) t.join();
    EXPECT_STREQ(base.c_str(), "a body shared by many threads");
}

// A body and its text are one pool block, so the statistics see one block
// of the whole size per body, given back whole; a text too long for the
// pools takes the heap path and comes back the same way.
TEST_F(UstringTest, EachBodyIsOneBlockGivenBackWhole)
{
    if (!kptest::in_fresh_process()) return; // the memory mode is fixed once per process
    memman::init(memman::STATS, "unit");
    ustring probe("x");
    const allocstats *s = memman::classstats("stringbase", true);
    ASSERT_NE(s, nullptr);
    uint64_t before = s->curbyte;
    double calls = s->newcall;
    {
        ustring a(std::string(100, 'a'));
        ustring b(a);
        EXPECT_EQ(s->newcall, calls + 1);
        size_t block = sizeof(stringbase) + 101;
        EXPECT_EQ(s->curbyte, before + ((block + 7) & ~(size_t)7));
        EXPECT_EQ(b.length(), 100);
        EXPECT_EQ(b.c_str()[100], 0);
    }
    EXPECT_EQ(s->curbyte, before);

    const int big = 300 * 1024;
    ustring huge('z', big);
    ASSERT_EQ(huge.length(), big);
    EXPECT_EQ(huge.at(big - 1), 'z');
    EXPECT_EQ(huge.c_str()[big], 0);
    ASSERT_NE(memman::classstats("stringbase", false), nullptr);
    EXPECT_GT(memman::classstats("stringbase", false)->curbyte, (uint64_t)big);
    huge = ustring();
    EXPECT_EQ(memman::classstats("stringbase", false)->curbyte, 0u);
    EXPECT_EQ(s->curbyte, before);
}

TEST_F(UstringTest, DefaultEqualityIgnoresCaseButExactFormsDoNot)
{
    ustring upper("ABC"), lower("abc");
    EXPECT_TRUE(upper.equalnocase(lower));
    EXPECT_FALSE(upper == lower);
    EXPECT_TRUE(upper < lower);
    EXPECT_FALSE(upper.lessnocase(lower));
    EXPECT_FALSE(lower.lessnocase(upper));
    EXPECT_EQ(upper.hash(), 1245u);
    EXPECT_EQ(lower.hash(), 1693u);
    csustring exact("ABC");
    EXPECT_FALSE(exact.equalnocase(lower));
    EXPECT_TRUE(exact.notequalnocase(lower));
}

TEST_F(UstringTest, CaseFoldedHashAgreesWithTheDefaultEquality)
{
    const char *pairs[][2] = {
        {"ABC", "abc"},
        {"Program Files", "PROGRAM FILES"},
        {"/Some/Rather/Long/Path/Name.TXT", "/some/rather/long/path/name.txt"},
        {"\xc3\x89" "COLE", "\xc3\xa9" "cole"},                               // ÉCOLE / école
        {"R\xc3\x89SUM\xc3\x89 OF A LONG TITLE", "r\xc3\xa9sum\xc3\xa9 of a long title"},
    };
    for (auto &p : pairs) {
        ustring a(p[0]), b(p[1]);
        ASSERT_TRUE(a.equalnocase(b)) << p[0];
        EXPECT_EQ(a.hashnocase(), b.hashnocase()) << p[0];
    }
    EXPECT_NE(ustring("abc").hashnocase(), ustring("abd").hashnocase());
}

TEST_F(UstringTest, EncodingKindsKeepTextsApart)
{
    EXPECT_EQ(ustring("plain").encodingkind(), 0);
    EXPECT_EQ(ustring(a_e).encodingkind(), 1);
    EXPECT_EQ(ustring("\xe9t\xe9").encodingkind(), 2);
    // A 7-bit text and a multibyte text are never equal, but still ordered.
    ustring plain("e"), accented("\xc3\xa9");
    EXPECT_FALSE(plain.equalnocase(accented));
    EXPECT_TRUE(plain.lessnocase(accented));
    // Straße and STRASSE are different texts whatever the locale.
    ustring strasse("Stra\xc3\x9f" "e"), upper("STRASSE");
    EXPECT_FALSE(strasse.equalnocase(upper));
    EXPECT_FALSE(strasse == upper);
    // Multibyte texts compare by folded characters.
    EXPECT_TRUE(ustring("\xc3\x89" "cole").equalnocase(ustring("\xc3\xa9" "COLE")));
    EXPECT_TRUE(ustring("\xc3\xa9" "a").lessnocase(ustring("\xc3\x89" "b")));
}

TEST_F(UstringTest, CharactersCountAndCutOnBoundaries)
{
    ustring s(a_e);
    EXPECT_EQ(s.length(), 3);
    EXPECT_EQ(s.charcount(), 2);
    EXPECT_TRUE(s.isutf8());
    EXPECT_EQ(s.substrsafe(0, 2), ustring("a"));
    EXPECT_EQ(s.substrsafe(0, 3), s);
    EXPECT_EQ(s.substrsafe(2, 0), ustring()); // starts inside 'é': moves to the end
    EXPECT_EQ(s.substrsafe(1, 0), ustring("\xc3\xa9"));
    EXPECT_EQ(ustring("abcdef").substrsafe(2, 3), ustring("cde"));
}

TEST_F(UstringTest, DetectionOffTreatsEveryTextAsBytes)
{
    xslots[21] = 0x400;
    ustring s(a_e), bad("\xe9");
    EXPECT_EQ(s.encodingkind(), 0);
    EXPECT_EQ(s.charcount(), 3);
    EXPECT_EQ(s.substrsafe(0, 2).length(), 2);
    EXPECT_TRUE(bad.isutf8());
}

TEST_F(UstringTest, RefusedEightBitTextsAreNeverEqualOrClassified)
{
    xslots[18] = 0x10000;
    ustring bad("\xe9\xe9"), alsobad(bad);
    EXPECT_FALSE(bad.equalnocase(alsobad));
    EXPECT_FALSE(bad == alsobad);
    EXPECT_FALSE(bad.lessnocase(ustring("a")));
    EXPECT_FALSE(ustring("a").lessnocase(bad));
    EXPECT_FALSE(ustring("\xe9").isprintable());
    EXPECT_EQ(bad.tolower().c_str(), bad.c_str());
    EXPECT_TRUE(ustring("abc").equalnocase(ustring("ABC")));
    EXPECT_TRUE(ustring(a_e).equalnocase(ustring("A\xc3\x89")));
}

TEST_F(UstringTest, Utf8RulesClassifySequences)
{
    struct {
        const char *text;
        bool valid;
    } cases[] = {
        {"", true},
        {"plain", true},
        {"\xc3\xa9", true},
        {"\xed\xa0\x80", true},      // a surrogate's three-byte form counts as well-formed
        {"\xf0\x9f\x98\x80", true},  // U+1F600
        {"\xf4\x8f\xbf\xbf", true},  // U+10FFFF
        {"\xc0\x80", false},         // overlong
        {"\xc1\xbf", false},
        {"\xe0\x80\x80", false},     // overlong three-byte
        {"\xf0\x80\x80\x80", false}, // overlong four-byte
        {"\xf4\x90\x80\x80", false}, // beyond U+10FFFF
        {"\xf4\x41\x80\x80", false}, // an ASCII byte is no continuation byte
        {"\xf5\x80\x80\x80", false},
        {"\xf8\x88\x80\x80\x80", false}, // five-byte forms are ill-formed
        {"\xc3", false},                 // cut off
        {"\x80", false},                 // stray continuation byte
    };
    for (auto &c : cases) {
        EXPECT_EQ(utf8isvalid(c.text, (int)strlen(c.text)), c.valid) << c.text;
        uint32_t kind = utf8classify(c.text, (int)strlen(c.text));
        bool sevenbit = strspn(c.text, "abcdefghijklmnopqrstuvwxyz") == strlen(c.text);
        EXPECT_EQ(kind, sevenbit ? utf8plain : c.valid ? utf8multi : utf8other) << c.text;
    }
}

TEST_F(UstringTest, Utf8StepsDecodesAndEncodes)
{
    const char *s = "a\xc3\xa9\x80\x80z";
    EXPECT_EQ(utf8next(s), s + 1);
    EXPECT_EQ(utf8next(s + 1), s + 3);
    // Stray continuation bytes are skipped up to the next lead byte or the terminator.
    EXPECT_EQ(utf8next(s + 3), s + 6);
    EXPECT_EQ(utf8next(s + 6), s + 6); // terminator stays
    EXPECT_EQ(utf8prev(s, s + 3), s + 1);
    EXPECT_EQ(utf8prev(s, s), s);
    const char *cut = "\xe2\x82"; // a three-byte lead cut off by the terminator
    EXPECT_EQ(utf8next(cut), cut + 2);
    bool malformed = false;
    EXPECT_EQ(utf8decode("\xc3\xa9", &malformed), 0xE9u);
    EXPECT_FALSE(malformed);
    EXPECT_EQ(utf8decode("\xc3" "A", &malformed), utf8nochar);
    EXPECT_TRUE(malformed);
    EXPECT_EQ(utf8decode("", nullptr), utf8nochar);
    char out[8];
    EXPECT_EQ(utf8encode(0x1F600, out), 4);
    EXPECT_EQ(memcmp(out, "\xf0\x9f\x98\x80", 4), 0);
    EXPECT_EQ(utf8cplen(0x200000), 5);
    EXPECT_EQ(utf8cplen(0x4000000), 6);
}

TEST_F(UstringTest, WideTextBecomesUtf8IncludingLongForms)
{
    const wchar_t w[] = {L'a', 0xE9, 0x1F600, 0};
    ustring s(ustring::utf8codeset, w);
    EXPECT_EQ(s, ustring("a\xc3\xa9\xf0\x9f\x98\x80"));
    const wchar_t big[] = {0x200000, 0};
    EXPECT_EQ(ustring(ustring::utf8codeset, big), ustring("\xf8\x88\x80\x80\x80"));
    EXPECT_TRUE(ustring(2, w).empty());
    EXPECT_TRUE(ustring(ustring::utf8codeset, (const wchar_t *)nullptr).empty());
}

TEST_F(UstringTest, SearchOperations)
{
    ustring s("abcabc");
    EXPECT_EQ(s.find("bc"), 1);
    EXPECT_EQ(s.find("bc", 2), 4);
    EXPECT_EQ(ustring("abc").find("a", 3), -1);
    EXPECT_EQ(ustring("abc").find("", 0), -1);
    EXPECT_EQ(s.find("x"), -1);
    EXPECT_EQ(s.find("a", -1), -1);
    EXPECT_TRUE(s.contains("ca"));
    EXPECT_TRUE(ustring("a\0b", 3).containschar('\0'));
    EXPECT_EQ(s.findchar(0, 'c'), 2);
    EXPECT_EQ(s.findchar(3, 'c'), 5);
    EXPECT_EQ(s.findchar(6, 'a'), -1);
    // A character with its top bit set finds the first byte different from its complement.
    EXPECT_EQ(ustring("<<\xc3").findchar(0, 0xC3), 2);
    EXPECT_EQ(ustring("<<<").findchar(0, 0xC3), -1);
    EXPECT_EQ(s.rfindchar('a'), 3);
    EXPECT_EQ(s.rfindchar('c', 1), 2);
    EXPECT_EQ(s.rfindchar('c', 6), -1);
    EXPECT_EQ(ustring().rfindchar('c'), -1);
    EXPECT_EQ(s.rfindcharat(4, 'c'), 2);
    EXPECT_EQ(s.rfindcharat(6, 'c'), -1);
    EXPECT_TRUE(ustring("a\x7f").hascharinrange(0x7f, 0xff));
    EXPECT_FALSE(s.hascharinrange('d', 'z'));
}

TEST_F(UstringTest, SubstringsAndConcatenation)
{
    ustring abc("abc");
    EXPECT_EQ(abc.substr(5), ustring());
    EXPECT_EQ(abc.substr(1, 100), ustring("bc"));
    EXPECT_EQ(abc.substr(1, 1), ustring("b"));
    EXPECT_EQ(abc.substr(0, 0), abc);
    struct {
        const char *a, *b;
        char sep;
        const char *out;
    } joins[] = {
        {"a", "b", '/', "a/b"}, {"a/", "b", '/', "a/b"}, {"a", "/b", '/', "a/b"},
        {"a/", "/b", '/', "a//b"}, {"", "b", '/', "b"}, {"a", "", '/', "a"}, {"a", "b", 0, "ab"},
    };
    for (auto &j : joins) EXPECT_EQ(ustring::concat_sep(j.a, j.b, j.sep), ustring(j.out)) << j.a << "+" << j.b;
    ustring s("x");
    s += "y";
    s.append("z").appendchar('!');
    EXPECT_EQ(s, ustring("xyz!"));
    EXPECT_EQ(s.concatchar(0), s);
    EXPECT_TRUE(ustring("q").isonechar('q'));
    EXPECT_FALSE(ustring("qq").isonechar('q'));
}

TEST_F(UstringTest, CaseConversion)
{
    EXPECT_EQ(ustring("MiXeD 1").tolower(), ustring("mixed 1"));
    EXPECT_EQ(ustring("MiXeD 1").toupper(), ustring("MIXED 1"));
    EXPECT_EQ(ustring("\xc3\x89" "cole").tolower(), ustring("\xc3\xa9" "cole"));
    EXPECT_EQ(ustring("\xc3\xa9" "cole").toupper(), ustring("\xc3\x89" "COLE"));
    EXPECT_EQ(ustring("\xe9" "A").tolower().length(), 2);
}

TEST_F(UstringTest, Classification)
{
    struct {
        const char *text;
        bool digits, hex, number, decimal, alpha;
    } cases[] = {
        {"", false, false, false, false, false},
        {"123", true, true, true, true, false},
        {"ff", false, true, true, false, true},
        {"0x1F", false, false, true, false, false},
        {"-0x1F", false, false, true, false, false},
        {"-", false, false, false, false, false},
        {"+12", false, false, true, true, false},
        {".", false, false, false, true, false},
        {"1.2.3", false, false, false, false, false},
        {"-1.5", false, false, false, true, false},
        {"x1", false, false, false, false, false},
        {"\xc3\xa9t\xc3\xa9", false, false, false, false, true},
    };
    for (auto &c : cases) {
        ustring s(c.text);
        EXPECT_EQ(s.isdigits(), c.digits) << c.text;
        EXPECT_EQ(s.ishex(), c.hex) << c.text;
        EXPECT_EQ(s.isnumber(), c.number) << c.text;
        EXPECT_EQ(s.isdecimal(), c.decimal) << c.text;
        EXPECT_EQ(s.isalpha(), c.alpha) << c.text;
    }
    EXPECT_TRUE(ustring("a b").isprintable());
    EXPECT_FALSE(ustring("a\tb").isprintable());
}

TEST_F(UstringTest, NumbersFromAndToText)
{
    EXPECT_EQ(ustring("42").toint(), 42);
    EXPECT_EQ(ustring("-42").toint(), -42);
    EXPECT_EQ(ustring("17").toint(8), 15);
    EXPECT_EQ(ustring("ff").toint(16), 255);
    EXPECT_EQ(ustring("ff").toint(2), 0);
    EXPECT_EQ(ustring("abc").toint(), 0);
    EXPECT_EQ(ustring("4000000000").touint(), 4000000000u);
    EXPECT_EQ(ustring("-9000000000").tolong(), -9000000000L);
    EXPECT_EQ(ustring("ffffffffff").toulong(16), 0xffffffffffUL);
    EXPECT_DOUBLE_EQ(ustring("2.5").todouble(), 2.5);
    EXPECT_DOUBLE_EQ(ustring().todouble(), 0.0);

    uint16_t v = 7;
    EXPECT_EQ(ustring("65535").parseushort(v), 0);
    EXPECT_EQ(v, 65535);
    for (const char *bad : {"65536", "+1", "", "1x"}) {
        v = 7;
        EXPECT_NE(ustring(bad).parseushort(v), 0) << bad;
        EXPECT_EQ(v, 7);
    }

    EXPECT_EQ(ustring::fromint(255, 16), ustring("ff"));
    EXPECT_EQ(ustring::fromint(255, 2), ustring("0"));
    EXPECT_EQ(ustring::fromint(-3), ustring("-3"));
    EXPECT_EQ(ustring::fromuint(8, 8), ustring("10"));
    EXPECT_EQ(ustring::fromlong(-1L << 40), ustring("-1099511627776"));
    EXPECT_EQ(ustring::fromulong(255, 16), ustring("ff"));
    EXPECT_EQ(ustring::fromnumberpadded(255, 4, 16), ustring("00FF"));
    EXPECT_EQ(ustring::fromnumberpadded(0, 0, 10), ustring());
    EXPECT_EQ(ustring::fromnumberpadded(5, 3, 2), ustring("101"));
    EXPECT_EQ(ustring::fromnumberpadded(12345, 2, 10), ustring("12345"));
    EXPECT_EQ(ustring::fromdouble_fixed(2, 3.14159), ustring("3.14"));
}

TEST_F(UstringTest, FormattingCutsHugeResultsWithAWarning)
{
    EXPECT_EQ(ustring::sprintf("%s-%d", "x", 5), ustring("x-5"));
    EXPECT_TRUE(ustring::sprintfva(nullptr, nullptr).empty());
    std::string big(10000, 'q');
    EXPECT_EQ(ustring::sprintf("%s", big.c_str()).length(), 10000);

    std::string huge(600000, 'h');
    testing::internal::CaptureStderr();
    ustring cut = ustring::sprintf("%s", huge.c_str());
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(cut.length(), 8191);
    EXPECT_NE(log.find("Maximum buffer size exceeded in ustring::sprintfva()"), std::string::npos);

    EXPECT_EQ(ustring::wsprintf(L"%ls=%d", L"\xe9t\xe9", 3), ustring("\xc3\xa9t\xc3\xa9=3"));
}

TEST_F(UstringTest, IteratorWalksCharacters)
{
    ustring s("a\xc3\xa9z"); // a é z
    utf8iter it(s);
    EXPECT_EQ(it.current(), (uint32_t)'a');
    EXPECT_EQ(it.next(), (uint32_t)'a');
    EXPECT_EQ(it.current(), 0xE9u);
    EXPECT_EQ(it.advance(), (uint32_t)'z');
    EXPECT_EQ(it.advance(), utf8nochar);
    EXPECT_EQ(it.advance(), utf8nochar); // stays at the end
    EXPECT_EQ(it.retreat(), (uint32_t)'z');
    EXPECT_EQ(it.prev(), (uint32_t)'z');
    EXPECT_EQ(it.current(), 0xE9u);
    EXPECT_EQ(it.peek(-1), (uint32_t)'a');
    EXPECT_EQ(it.peek(-2), utf8nochar);
    EXPECT_EQ(it.peek(1), (uint32_t)'z');
    EXPECT_EQ(it.peek(2), utf8nochar);

    utf8iter begin(s), end = utf8iter::utf8iter_reverse(s);
    EXPECT_EQ(begin.prev(), utf8nochar);
    EXPECT_EQ(end.distance(begin), 3);
    EXPECT_EQ(begin.distance(end), -3);
    EXPECT_TRUE(begin < end);
    EXPECT_EQ((begin + 10), end);
    EXPECT_EQ((end - 10), begin);
    EXPECT_EQ(utf8iter::text(begin + 1, end), ustring("\xc3\xa9z"));
    EXPECT_EQ(utf8iter::text(end, begin), ustring());
    EXPECT_EQ(utf8iter::textof(begin, 2), ustring("a\xc3\xa9"));
    EXPECT_EQ(utf8iter::textrange(begin, 1, 2), ustring("\xc3\xa9"));

    ustring other("a\xc3\xa9z");
    utf8iter elsewhere(other);
    EXPECT_FALSE(elsewhere == begin);
    EXPECT_FALSE(elsewhere != begin);
    EXPECT_EQ(elsewhere.distance(begin), 0);

    ustring bytes("\xe9x"); // not UTF-8: walked byte by byte
    utf8iter b(bytes);
    EXPECT_EQ(b.next(), 0xE9u);
    EXPECT_EQ(b.next(), (uint32_t)'x');
    EXPECT_EQ(b.next(), utf8nochar);
    EXPECT_EQ(utf8iter(ustring()).current(), utf8nochar);
}

TEST_F(UstringTest, CountingStopsOnceTheRunHasEnded)
{
    ustring s("\xc3\xa9\xc3\xa9\xc3\xa9");
    utf8iter begin(s), end = utf8iter::utf8iter_reverse(s);
    EXPECT_EQ(end.distance(begin), 3);
    RunStage::current().setStageFinal("test", false);
    EXPECT_EQ(end.distance(begin), 0);
    RunStage::reset();
    EXPECT_EQ(end.distance(begin), 3);
}

TEST_F(UstringTest, ErrorNumbersHaveTheirSystemText)
{
    EXPECT_EQ(ustrerror(ENOENT), ustring(strerror(ENOENT)));
    EXPECT_FALSE(ustrerror(EACCES).empty());
}

TEST_F(UstringTest, PathPredicates)
{
    EXPECT_TRUE(isdot("."));
    EXPECT_FALSE(isdot(".."));
    EXPECT_TRUE(ustring("..").isdotordotdot());
    EXPECT_FALSE(ustring("...").isdotordotdot());
    EXPECT_TRUE(ustring("/").isslash());
    EXPECT_FALSE(ustring("//").isslash());
}

} // namespace
