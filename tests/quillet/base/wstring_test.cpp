// Wide strings, the wide list and the UTF conversions.
#include "quillet/base/wstring.h"

#include <gtest/gtest.h>
#include <locale.h>

#include "quillet/base/ustring.h"

namespace {

class WstringTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_NE(setlocale(LC_CTYPE, "C.UTF-8"), nullptr); }
    void TearDown() override { setlocale(LC_CTYPE, "C"); }
};

TEST_F(WstringTest, WideFormHoldsEveryCharacter)
{
    wstring w(ustring::utf8codeset, ustring("a\xc3\xa9"));
    ASSERT_EQ(w.length(), 2u);
    EXPECT_EQ(w[0], L'a');
    EXPECT_EQ(w[1], (wchar_t)0xE9);
    EXPECT_EQ(w.data()[2], 0);

    wstring bytes(ustring::utf8codeset, ustring("\xe9"));
    ASSERT_EQ(bytes.length(), 1u);
    EXPECT_EQ(bytes[0], (wchar_t)0xE9);

    EXPECT_TRUE(wstring(2, ustring("abc")).empty());
    EXPECT_TRUE(wstring(ustring::utf8codeset, ustring()).empty());
    EXPECT_STREQ(wstring().data(), L"");
    EXPECT_EQ(w.toustring(), ustring("a\xc3\xa9"));
}

TEST_F(WstringTest, CompareCaseAndClassify)
{
    wstring upper(L"\xc9" L"COLE"), lower(L"\xe9" L"cole");
    EXPECT_EQ(upper.comparenocase(lower), 0);
    EXPECT_NE(upper.compare(lower), 0);
    EXPECT_EQ(upper.tolower().compare(lower), 0);
    EXPECT_EQ(lower.toupper().compare(upper), 0);

    EXPECT_TRUE(wstring(L"123").isdigits());
    EXPECT_TRUE(wstring(L"0x1f").isnumber());
    EXPECT_FALSE(wstring(L"-").isnumber());
    EXPECT_TRUE(wstring(L"-1.5").isdecimal());
    EXPECT_FALSE(wstring(L"1.2.3").isdecimal());
    EXPECT_TRUE(wstring(L"\xe9t\xe9").isalpha());
    EXPECT_FALSE(wstring().isprintable());
}

TEST_F(WstringTest, SplitAtChar)
{
    wstring left, right;
    wstring(L"a=b=c").splitatchar(left, right, false, L'=');
    EXPECT_EQ(left.compare(wstring(L"a")), 0);
    EXPECT_EQ(right.compare(wstring(L"b=c")), 0);
    wstring(L"a=b=c").splitatchar(left, right, true, L'=');
    EXPECT_EQ(left.compare(wstring(L"a=b")), 0);
    EXPECT_EQ(right.compare(wstring(L"c")), 0);
    wstring(L"abc").splitatchar(left, right, false, L'=');
    EXPECT_EQ(left.compare(wstring(L"abc")), 0);
    EXPECT_TRUE(right.empty());
}

TEST_F(WstringTest, ListJoinsAndFindsWithoutCase)
{
    wstringlist list;
    EXPECT_EQ(list.size(), 0u);
    EXPECT_TRUE(list[0].empty());
    EXPECT_EQ(list.join(','), ustring());
    list.push_back(wstring(L"\xe9t\xe9"));
    list.push_back(wstring(L"x"));
    EXPECT_EQ(list.join(','), ustring("\xc3\xa9t\xc3\xa9,x"));
    EXPECT_TRUE(list.contains(wstring(L"\xc9T\xc9")));
    wstringlist copy(list);
    list.pop_back();
    EXPECT_EQ(list.size(), 1u);
    EXPECT_EQ(copy.size(), 2u);
    EXPECT_EQ(copy.back().compare(wstring(L"x")), 0);
    copy.clear();
    EXPECT_EQ(copy.size(), 0u);
}

TEST_F(WstringTest, Utf16SurrogatePairsRoundTrip)
{
    const char *text = "a\xf0\x9f\x98\x80";
    uint16_t out[4] = {0};
    ASSERT_EQ(utf8toutf16(text, -1, out, 4), 3);
    EXPECT_EQ(out[0], 'a');
    EXPECT_EQ(out[1], 0xD83D);
    EXPECT_EQ(out[2], 0xDE00);
    EXPECT_EQ(utf8toutf16(text, -1, nullptr, 0), 3);
    EXPECT_EQ(utf16lengthofutf8(text, nullptr), 3);

    char back[8] = {0};
    ASSERT_EQ(utf16toutf8(out, 3, back, sizeof(back)), 5);
    EXPECT_STREQ(back, text);
    const uint16_t z[] = {0xD83D, 0xDE00, 0};
    EXPECT_EQ(utf8lengthofutf16(z), 4);
    const uint32_t wide[] = {'a', 0xE9, 0x1F600, 0};
    EXPECT_EQ(utf8lengthofutf32(wide), 7);

    char small[3];
    EXPECT_EQ(utf16toutf8(out, 3, small, sizeof(small)), 1); // the pair does not fit
    EXPECT_EQ(utf8toutf16("\xc3", -1, out, 4), -1);
    EXPECT_EQ(utf8toutf16(nullptr, -1, out, 4), -1);
    bool malformed = false;
    utf16lengthofutf8("\xc3" "A", &malformed);
    EXPECT_TRUE(malformed);
}

} // namespace
