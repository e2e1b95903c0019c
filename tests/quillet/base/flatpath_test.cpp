// Flat path names: escaping and unescaping over the cases that differ, and
// the round trip of every path without a trailing slash.
#include "quillet/base/ustring.h"

#include <gtest/gtest.h>

namespace
{

TEST(FlatPathTest, EscapeAndUnescape)
{
    struct cas {
        const char *path, *flat, *back;
    } cases[] = {
        {"/vol/vol0", "_2Fvol_2Fvol0", "/vol/vol0"},
        {"/vol/my_data/", "_2Fvol_2Fmy_5Fdata", "/vol/my_data"},
        {"a_2Fb", "a_5F2Fb", "a_2Fb"},
        {"/", "_2F", "/"},
        {"//", "_2F_2F", "//"},
        {"", "", ""},
    };
    for (const cas &c : cases) {
        EXPECT_EQ(ustring::escapepath(c.path), c.flat) << c.path;
        EXPECT_EQ(ustring::unescapepath(c.flat), c.back) << c.flat;
    }
    EXPECT_EQ(ustring::unescapepath("/_2Fvol/"), "/vol");
    EXPECT_EQ(ustring::unescapepath("x/y"), "x/y");
}

} // namespace
