// String lists and the operations that cut texts into them.
#include "quillet/base/ustringlist.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quillet/base/upath.h"

namespace {

// The elements as one readable text: "[a][][b]".
std::string show(const stringlist &l)
{
    std::string out;
    for (uint32_t i = 0; i < l.size(); i++) out += "[" + std::string(l[i].c_str()) + "]";
    return out;
}

TEST(StringlistTest, OutOfRangeReadsGiveAnEmptyStringAndALogLine)
{
    stringlist l;
    EXPECT_EQ(l.size(), 0u);
    testing::internal::CaptureStderr();
    EXPECT_TRUE(l[0].empty());
    EXPECT_TRUE(l.front().empty());
    EXPECT_EQ(testing::internal::GetCapturedStderr().find("stringlist::[]"), std::string::npos);

    l.push_back("a");
    testing::internal::CaptureStderr();
    EXPECT_TRUE(l[1].empty());
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("stringlist::[] index 1 >= this->size() 1"), std::string::npos) << log;
}

TEST(StringlistTest, CopiesChangesAndSearch)
{
    stringlist empty, copy(empty);
    EXPECT_EQ(copy.size(), 0u);
    EXPECT_TRUE(copy.tovector().empty());

    stringlist l;
    l.push_back("b");
    l.insert(0, "a");
    l.insert(2, "c");
    EXPECT_EQ(show(l), "[a][b][c]");
    stringlist other(l);
    l.append(other);
    EXPECT_EQ(show(l), "[a][b][c][a][b][c]");
    l.append(l);
    EXPECT_EQ(l.size(), 12u);
    l.pop_back();
    EXPECT_EQ(l.back(), ustring("b"));
    EXPECT_TRUE(l.contains("B"));
    EXPECT_FALSE(l.contains("d"));
    l.clear();
    EXPECT_EQ(l.size(), 0u);
    EXPECT_EQ(show(other), "[a][b][c]");

    std::vector<ustring> v = other.tovector();
    ASSERT_EQ(v.size(), 3u);
    EXPECT_EQ(show(stringlist(v)), "[a][b][c]");
    std::vector<upath> paths{upath("/usr/lib"), upath("rel/dir/"), upath("/")};
    EXPECT_EQ(show(stringlist(paths)), "[/usr/lib][rel/dir/][/]");
}

TEST(StringlistTest, JoinCutsAfterN)
{
    stringlist l;
    EXPECT_EQ(l.join(','), ustring());
    for (const char *s : {"a", "b", "c"}) l.push_back(s);
    EXPECT_EQ(l.join(',', 2), ustring("a,b ..."));
    EXPECT_EQ(l.join(',', 4), ustring("a,b,c"));
    EXPECT_EQ(l.join('/'), ustring("a/b/c"));
}

TEST(StringlistTest, DumpWritesEachElement)
{
    stringlist l;
    l.push_back("one");
    testing::internal::CaptureStderr();
    l.dump("mine");
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("-- dumping mine stringlist --"), std::string::npos) << log;
    EXPECT_NE(log.find("   'one'"), std::string::npos) << log;
}

TEST(StringlistTest, SplitCutsAtEverySeparatorByte)
{
    struct {
        const char *text, *seps;
        bool keep;
        const char *out;
    } cases[] = {
        {"a,b", ",", false, "[a][b]"},
        {",a", ",", false, "[][a]"},
        {"a,", ",", false, "[a][]"},
        {"a,,b", ",", false, "[a][][b]"},
        {"a,b", ",", true, "[a][,][b]"},
        {"a;b,c", ",;", false, "[a][b][c]"},
        {"abc", ",", false, "[abc]"},
        // A separator at the end, kept; one alone; bytes above 0x7f as
        // separators and as text; no separators at all.
        {"a,", ",", true, "[a][,][]"},
        {",", ",", false, "[][]"},
        {"a\xe9"
         "b",
         "\xe9", false, "[a][b]"},
        {"a\xe9"
         "b",
         ",", false,
         "[a\xe9"
         "b]"},
        {"a,b", "", false, "[a,b]"},
    };
    for (auto &c : cases) EXPECT_EQ(show(ustring(c.text).split(c.seps, c.keep)), c.out) << c.text;
    EXPECT_EQ(ustring().split(",").size(), 0u);
}

TEST(StringlistTest, TokenizeCutsAtOneSeparator)
{
    struct {
        const char *text;
        char sep;
        bool collapse, leading;
        const char *out;
    } cases[] = {
        {"a,,b", ',', false, false, "[a][][b]"}, {"a,,b", ',', true, false, "[a][b]"},
        {",,a", ',', false, false, "[a]"},       {"a,", ',', false, false, "[a]"},
        {",a", ',', false, true, "[,][a]"},      {" a b ", ' ', true, false, "[a][b]"},
        {"a  b", ' ', false, false, "[a][][b]"}, {",,,", ',', false, false, ""},
    };
    for (auto &c : cases)
        EXPECT_EQ(show(ustring(c.text).tokenize(c.sep, c.collapse, c.leading)), c.out) << c.text;
    EXPECT_EQ(show(ustring("x,'y,z',w").tokenizequoted(',')), "[x]['y,z'][w]");
    EXPECT_EQ(show(ustring("a,\"b,'c\",d").tokenizequoted(',')), "[a][\"b,'c\"][d]");
    EXPECT_EQ(show(ustring("a,\"b,c").tokenizequoted(',')), "[a][\"b,c]");
    EXPECT_EQ(ustring().tokenize(',').size(), 0u);
}

TEST(StringlistTest, SplitFirstSkipsALeadingSeparator)
{
    EXPECT_EQ(show(ustring("/a/b").splitfirst('/')), "[/a][/b]");
    EXPECT_EQ(show(ustring("/a/b").splitfirst('/', true)), "[/a/][b]");
    EXPECT_EQ(show(ustring("key=value").splitfirst('=')), "[key][=value]");
    EXPECT_EQ(show(ustring("plain").splitfirst('=')), "[plain][]");
    EXPECT_EQ(ustring().splitfirst('=').size(), 2u);
}

} // namespace
