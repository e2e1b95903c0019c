// Regular expressions: compile failures kept in the object, captures with a
// group that takes no part, regexpattern::nosub, case folding and UTF-8 classes, copies
// and assignment (count and error text), and the print form.
#include "quillet/base/regexpattern.h"
#include "tests/quillet/base/tracelines.h"

#include <gtest/gtest.h>

namespace
{

TEST(RegexPattern, CompileFailureIsKept)
{
    regexpattern bad("a(b", 0);
    EXPECT_FALSE(bad.isvalid());
    EXPECT_FALSE(bad.error().empty());
    EXPECT_FALSE(bad.match("ab"));
    EXPECT_EQ(bad.capturecount(), 0);
    EXPECT_EQ(bad.matches(), 0);
    EXPECT_NE(std::string(bad.text().c_str()).find("[pattern=[a(b] valid=0 flags=0 errmsg=\""), std::string::npos);
    regexpattern empty;
    EXPECT_FALSE(empty.match("x"));
}

TEST(RegexPattern, MatchesAndCaptures)
{
    kptest::tracelines trace;
    struct {
        const char *pattern;
        int flags;
        const char *text;
        bool match;
        std::vector<std::string> caps;
    } cases[] = {
        {"(a+)(b)?", 0, "xaac", true, {"aa", "aa", ""}},
        {"^/home/([^/]+)/", 0, "/home/anna/x", true, {"/home/anna/", "anna"}},
        {"ABC", regexpattern::icase, "xabcx", true, {"abc"}},
        {"^\\w+$", 0, "\xc3\xa9t\xc3\xa9", true, {"\xc3\xa9t\xc3\xa9"}}, // UTF-8 word characters
        {"^b", regexpattern::newline, "a\nb", true, {"b"}},
        {"^b", 0, "a\nb", false, {}},
        {"(x)", regexpattern::nosub, "axb", true, {}},
    };
    for (auto &c : cases) {
        regexpattern re(c.pattern, c.flags);
        ASSERT_TRUE(re.isvalid()) << c.pattern << " " << re.error().c_str();
        EXPECT_EQ(re.match(c.text), c.match) << c.pattern;
        EXPECT_EQ(re.matches(), c.match ? 1 : 0);
        ASSERT_EQ(re.capturecount(), (int)c.caps.size()) << c.pattern;
        for (size_t i = 0; i < c.caps.size(); i++) EXPECT_STREQ(re.capture(i).c_str(), c.caps[i].c_str());
    }
    regexpattern re("(a)", 0);
    ASSERT_TRUE(re.match("a"));
    EXPECT_TRUE(re.capture(5).empty());
    EXPECT_TRUE(trace.has("stringlist::[] index"));
    // A failed match empties the captures of the one before.
    EXPECT_FALSE(re.match("b"));
    EXPECT_EQ(re.capturecount(), 0);
    // Invalid UTF-8 in the subject is no match, not a fault.
    EXPECT_FALSE(re.match("\xff\xfe"));
}

TEST(RegexPattern, CopyAndAssignment)
{
    regexpattern a("x(y)", 0);
    a.setcomment("note");
    a.match("xy");
    a.match("xy");
    regexpattern copy(a);
    EXPECT_EQ(copy.matches(), 0);
    EXPECT_TRUE(copy.match("axyb"));
    EXPECT_STREQ(copy.capture(1).c_str(), "y");
    regexpattern b("((", 0);
    std::string err = b.error().c_str();
    b = a;
    EXPECT_TRUE(b.isvalid());
    EXPECT_EQ(b.matches(), 2);
    EXPECT_EQ(b.text(), ustring::sprintf("[pattern=[x(y)] valid=1 flags=0 errmsg=\"%s\" count=2 comment=\"note\"]",
                                         err.c_str()));
    b = b;
    EXPECT_TRUE(b.match("xy"));
}

} // namespace
