// Path values and their text form.
#include "quillet/direlem/upath.h"

#include <gtest/gtest.h>

namespace {

TEST(UpathTest, TextFormFollowsTheSeparatorAttributes)
{
    // A doubled separator collapses to one, while a trailing one is kept: "rel//dir/" becomes
    // "rel/dir/".
    struct {
        const char *text, *slash, *backslash;
    } cases[] = {
        {"/usr/lib", "/usr/lib", "\\usr\\lib"},
        {"rel//dir/", "rel/dir/", "rel\\dir\\"},
        {"/", "/", "\\"},
        {"", "", ""},
        {"plain", "plain", "plain"},
    };
    for (auto &c : cases) {
        upath p(c.text);
        EXPECT_EQ(p.image('/'), ustring(c.slash)) << c.text;
        EXPECT_EQ(p.image('\\'), ustring(c.backslash)) << c.text;
    }
    upath p("/a/b");
    // The trailing separator is an attribute of the path, so it can be switched without touching
    // the components.
    p.settrailingsep(true);
    EXPECT_EQ(p.image('/'), ustring("/a/b/"));
    p.settrailingsep(false);
    EXPECT_EQ(p.image('/'), ustring("/a/b"));
    // With 2 as second argument the image is empty although text was given.
    EXPECT_EQ(upath("/a", 2).image('/'), ustring());
}

} // namespace
