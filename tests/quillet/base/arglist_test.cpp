// Argument lists: secrets are masked in every printed form, quoting moves the
// secret offset past the quote, and insert/append keep the offsets with
// their elements.
#include "quillet/base/arglist.h"

#include <gtest/gtest.h>

namespace
{

TEST(ArglistTest, SecretFlagIsMaskedInQuotes)
{
    arglist a;
    a.exename("prog");
    EXPECT_TRUE(a.addflag("password", "hunter2", false, true));
    EXPECT_EQ(a.secretoffset(1), 11);
    EXPECT_STREQ(a[1].c_str(), "--password=\"hunter2\"");
    EXPECT_STREQ(a.image(',', true).c_str(), "prog --password=\"****************\"");
    EXPECT_STREQ(a.image(' ', false).c_str(), "prog --password=\"hunter2\"");
    EXPECT_EQ(std::string(a.image(' ', true).c_str()).find("hunter2"), std::string::npos);
}

TEST(ArglistTest, MaskingTable)
{
    arglist a;
    a.addarg("key=abc", true, 4);   // "\"key=abc\"", offset 5
    a.addarg("'s3cret'", false, 1); // quote kept once more at the end
    a.addarg("token:xyz", false, 6);
    a.addarg("plain", false, 9); // offset beyond the text: no secret
    EXPECT_EQ(a.secretoffset(0), 5);
    EXPECT_STREQ(a.argimage(0, true).c_str(), "\"key=****************\"");
    EXPECT_STREQ(a.argimage(1, true).c_str(), "'****************'");
    EXPECT_STREQ(a.argimage(2, true).c_str(), "token:****************");
    EXPECT_STREQ(a.argimage(2, false).c_str(), "token:xyz");
    EXPECT_STREQ(a.argimage(9, true).c_str(), "");
    EXPECT_STREQ(a.argimage(-1, true).c_str(), "");
}

TEST(ArglistTest, WithoutSecretsTheSeparatorIsUsed)
{
    arglist a;
    a.add("a");
    a.add("b");
    EXPECT_FALSE(a.add(""));
    EXPECT_FALSE(a.addarg("", true, -1));
    EXPECT_FALSE(a.addflag("empty", "", false, false));
    EXPECT_TRUE(a.addflag("empty", "", true, false));
    EXPECT_TRUE(a.addflag("n", 5));
    EXPECT_STREQ(a.image(',', true).c_str(), "a,b,--empty,--n=\"5\"");
}

TEST(ArglistTest, ExenameOnceAndInsertKeepsOffsets)
{
    arglist a;
    EXPECT_TRUE(a.exename("Prog"));
    EXPECT_TRUE(a.exename("prog"));
    EXPECT_EQ(a.size(), 1u);
    EXPECT_FALSE(a.exename("other"));
    ASSERT_EQ(a.size(), 2u);
    EXPECT_STREQ(a[0].c_str(), "other");
    EXPECT_STREQ(a[1].c_str(), "Prog");

    arglist b;
    b.exename("x");
    b.add("last");
    arglist secret;
    secret.addflag("pw", "v", false, true);
    EXPECT_EQ(b.insert(secret, false), 1);
    EXPECT_TRUE(b.hassecrets);
    EXPECT_STREQ(b.image(' ', true).c_str(), "x --pw=\"****************\" last");
    EXPECT_EQ(b.append(secret), 1);
    EXPECT_EQ(b.secretoffset(3), 5);
    b.clear();
    EXPECT_EQ(b.size(), 0u);
    EXPECT_FALSE(b.hassecrets);
}

TEST(ArglistTest, FlagElementOnlyForValues)
{
    xml_messagep parent(new xml_message("flags"));
    EXPECT_FALSE(addflagelement(parent, "a", ""));
    EXPECT_TRUE(addflagelement(parent, "a", "1"));
    ASSERT_EQ(parent->children.size(), 1u);
    EXPECT_STREQ(parent->children[0]->get("name").c_str(), "a");
    EXPECT_STREQ(parent->children[0]->get("value").c_str(), "1");
}

} // namespace
