// GUIDs: the text forms read back to the same 16 bytes (narrow and wide,
// with and without the brace), new GUIDs differ, and wide texts compare
// without regard to case.
#include "agent/backup/vhdx/Guid.h"

#include <gtest/gtest.h>
#include <locale.h>
#include <set>
#include <stdlib.h>
#include <string.h>
#include <string>

namespace
{

// The basic data partition type, in its in-memory (and on-disk) byte order.
const Guid basicData = {0xEBD0A0A2, 0xB9E5, 0x4433, {0x87, 0xC0, 0x68, 0xB6, 0xB7, 0x26, 0x99, 0xC7}};
// The first three fields are little-endian: 0xEBD0A0A2 is stored as A2 A0 D0 EB and 0xB9E5 as E5
// B9. The last eight bytes keep the order in which they are written.
const uint8_t basicDataBytes[16] = {0xA2, 0xA0, 0xD0, 0xEB, 0xE5, 0xB9, 0x33, 0x44,
                                    0x87, 0xC0, 0x68, 0xB6, 0xB7, 0x26, 0x99, 0xC7};

} // namespace

TEST(Guid, TextFormsReadBackToTheSameBytes)
{
    EXPECT_EQ(memcmp(&basicData, basicDataBytes, 16), 0);
    char text[GUID_TEXT_SIZE];
    ASSERT_EQ(GuidToString(&basicData, text), 1);
    EXPECT_STREQ(text, "{ebd0a0a2-b9e5-4433-87c0-68b6b72699c7}");
    // The second form skips the opening brace but keeps the closing one, so a lone brace at the
    // end has to be accepted. The third has upper-case digits.
    for (const char *form :
         {(const char *)text, (const char *)text + 1, "{EBD0A0A2-B9E5-4433-87C0-68B6B72699C7}"}) {
        Guid back;
        // The 0x55 fill makes a byte that the parser leaves unwritten show up in the compare.
        memset(&back, 0x55, sizeof back);
        ASSERT_EQ(GuidFromString(form, &back), 1);
        EXPECT_EQ(memcmp(&back, &basicData, 16), 0) << form;
    }
    wchar_t wide[GUID_TEXT_SIZE];
    ASSERT_EQ(GuidToWString(&basicData, wide), 1);
    EXPECT_STREQ(wide, L"{ebd0a0a2-b9e5-4433-87c0-68b6b72699c7}");
    Guid back{};
    ASSERT_EQ(GuidFromWString(wide, &back), 1);
    EXPECT_EQ(memcmp(&back, &basicData, 16), 0);
    EXPECT_EQ(GuidFromWString(L"", &back), 0);
    EXPECT_EQ(GuidToString(&basicData, nullptr), 0);
    EXPECT_EQ(GuidFromString(text, nullptr), 0);
}

TEST(Guid, NewGuidsDifferAndSurviveTheirText)
{
    std::set<std::string> seen;
    // The set drops duplicates, so a size of 200 after 200 rounds means that no two texts were
    // equal.
    for (int i = 0; i < 200; i++) {
        Guid g;
        ASSERT_EQ(CreateGuid(&g), 1);
        char text[GUID_TEXT_SIZE];
        GuidToString(&g, text);
        seen.insert(text);
        Guid back{};
        GuidFromString(text, &back);
        ASSERT_EQ(memcmp(&back, &g, 16), 0) << text;
    }
    EXPECT_EQ(seen.size(), 200u);
    EXPECT_EQ(CreateGuid(nullptr), 0);
}

TEST(Guid, WideTextsCompareWithoutCase)
{
    EXPECT_EQ(
        WStrCaseCompare(L"{EBD0A0A2-B9E5-4433-87C0-68B6B72699C7}", L"{ebd0a0a2-b9e5-4433-87c0-68b6b72699c7}"),
        0);
    // By character code 'a' (0x61) comes after 'B' (0x42), so a negative result needs both sides
    // folded to one case first. The next check, 'c' against 'B', is positive with or without
    // folding.
    EXPECT_LT(WStrCaseCompare(L"{a}", L"{B}"), 0);
    EXPECT_GT(WStrCaseCompare(L"{c}", L"{B}"), 0);
    // The result is a new heap string that the caller releases with free().
    wchar_t *upper = WStrToUpper(L"vhdx_guid");
    ASSERT_NE(upper, nullptr);
    EXPECT_STREQ(upper, L"VHDX_GUID");
    free(upper);
}
