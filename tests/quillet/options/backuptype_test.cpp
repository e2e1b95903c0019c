// Tests of backup types and application-consistency types: numbers, names,
// display names and the error texts of rejected values.

#include "quillet/options/backuptype.h"

#include <gtest/gtest.h>
#include <string>

namespace
{

// Copies the text before a temporary ustring dies, and makes EXPECT_EQ compare characters, where
// two C strings would be compared by address.
std::string s(const ustring &u)
{
    return u.c_str();
}

TEST(backuptype, NumbersCountOnlyTheirLowByte)
{
    struct numbercase {
        uint32_t number;
        uint32_t type;
        const char *error;
    };
    // The low byte is taken first and then checked against 13. 270 is 0x10E, so it becomes 14 and
    // is rejected under that number, while 257 is 0x101 and passes as type 1. A rejected number
    // leaves type 0.
    const numbercase cases[] = {
        {0, 0, ""},
        {13, 13, ""},
        {14, 0, "Invalid backup type: 14"},
        {270, 0, "Invalid backup type: 14"},
        {257, 1, ""},
        {255, 0, "Invalid backup type: 255"},
        {0xffffffffu, 0, "Invalid backup type: 255"},
        {0x10000004u, 4, ""},
    };
    for (const numbercase &c : cases) {
        backuptype t(c.number);
        EXPECT_EQ(t.type(), c.type) << c.number;
        EXPECT_EQ(s(t.error()), c.error) << c.number;
        EXPECT_EQ(t.valid(), c.error[0] == 0) << c.number;
    }
    EXPECT_EQ(backuptype().type(), 0u);
    EXPECT_TRUE(backuptype().valid());
}

TEST(backuptype, NamesAndDisplayNamesFollowTheTable)
{
    // The position is the type number. The loop below runs up to backuptype::last inclusive, so a
    // new type needs an entry in both tables, or the loop reads past their ends.
    const char *const names[] = {"unknown",
                                 "incremental",
                                 "differential",
                                 "generic",
                                 "level0_full",
                                 "incremental_full",
                                 "differential_full",
                                 "synthetic_full",
                                 "metadata",
                                 "co_incremental",
                                 "co_full",
                                 "co_incremental_full",
                                 "co_incremental_co_full",
                                 "incremental_co_full"};
    // Types 4 and 7 share the display name Full, so a display name cannot be turned back into a
    // number.
    const char *const displays[] = {"Unknown",
                                    "Incremental",
                                    "Differential",
                                    "Generic",
                                    "Full",
                                    "Incremental+Full",
                                    "Differential+Full",
                                    "Full",
                                    "Metadata",
                                    "CO Incremental",
                                    "CO Full",
                                    "CO Incremental+Full",
                                    "CO Incremental+CO Full",
                                    "Incremental+CO Full"};
    for (uint32_t i = 0; i <= backuptype::last; i++) {
        backuptype byNumber(i);
        EXPECT_EQ(s(byNumber.name()), names[i]);
        EXPECT_EQ(s(byNumber.displayname()), displays[i]);
        // Every name leads back to its own number, also in another case.
        backuptype byName{ustring(names[i]).toupper()};
        EXPECT_TRUE(byName.valid()) << names[i];
        EXPECT_EQ(byName.type(), i) << names[i];
    }
    // Past the table the two static functions differ: name quotes the number, displayname falls
    // back to the text of type 0.
    EXPECT_EQ(s(backuptype::name(14)), "undefined(14)");
    EXPECT_EQ(s(backuptype::displayname(200)), "Unknown");
}

TEST(backuptype, UnknownNamesKeepTypeZeroAndSayWhy)
{
    // Lookup takes the whole name, so a display word, a trailing space and a shortened level0_full
    // fail alike. The error quotes the text unchanged.
    for (const char *text : {"full", "", "incremental ", "level0"}) {
        backuptype t{ustring(text)};
        EXPECT_EQ(t.type(), 0u) << text;
        EXPECT_EQ(s(t.error()), std::string("Invalid backup type: ") + text);
    }
    // Type 0 is also a legal result, so a caller tells a rejected name from unknown by valid, not
    // by type.
    backuptype unknown{ustring("Unknown")};
    EXPECT_TRUE(unknown.valid());
    EXPECT_EQ(unknown.type(), 0u);
}

TEST(appconsistenttype, ValuesAboveFourAreRejected)
{
    struct valuecase {
        uint32_t number;
        uint8_t value;
        const char *text;
        const char *error;
    };
    // 258 is 0x102, low byte 2, and passes; 0x1ff has low byte 255 and fails with that number in
    // the message. A rejected value reads as 0, not_available.
    const valuecase cases[] = {
        {0, 0, "not_available", ""}, {1, 1, "unknown", ""},
        {2, 2, "app", ""},           {3, 3, "file", ""},
        {4, 4, "crash", ""},         {5, 0, "not_available", "Invalid app-consistent type(s): 5"},
        {258, 2, "app", ""},         {0x1ff, 0, "not_available", "Invalid app-consistent type(s): 255"},
    };
    for (const valuecase &c : cases) {
        appconsistenttype t(c.number);
        EXPECT_EQ(t.value(), c.value) << c.number;
        EXPECT_EQ(s(t.text()), c.text) << c.number;
        EXPECT_EQ(s(t.error()), c.error) << c.number;
    }
    EXPECT_EQ(appconsistenttype().value(), 0);
    EXPECT_TRUE(appconsistenttype().valid());
    // text gives nothing for an undefined value, whereas name, tested below, falls back to
    // not_available.
    EXPECT_EQ(s(appconsistenttype::text(5)), "");
}

TEST(appconsistenttype, names_parse_and_choices)
{
    const struct {
        const char *text;
        bool found;
        uint8_t kind;
    } cases[] = {{"crash", true, 4}, {"not_available", true, 0}, {"APP", true, 2}, {"crashed", false, 9}, {"", false, 9}};
    for (const auto &c : cases) {
        // 9 is not a legal kind, so finding it unchanged after a failed parse shows that nothing
        // was written. Callers must test the result, since 0 is a legal kind.
        uint8_t kind = 9;
        EXPECT_EQ(appconsistenttype::parse(c.text, kind), c.found) << c.text;
        EXPECT_EQ(kind, c.kind) << c.text;
    }
    EXPECT_EQ(s(appconsistenttype::name(7)), "not_available");
    EXPECT_EQ(s(appconsistenttype::name(3)), "file");
    // The list leaves out not_available although parse accepts it.
    EXPECT_EQ(s(appconsistenttype::choices()), "unknown, app, file, crash");
}

} // namespace
