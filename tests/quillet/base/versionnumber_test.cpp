// Release numbers: a table of texts that parse (with their fields and text
// form) or leave the version zero, the set test, order and equality, and
// the release table.
#include "quillet/base/versionnumber.h"

#include <gtest/gtest.h>

namespace
{

TEST(VersionnumberTest, ParsesOrStaysZero)
{
    struct cas {
        const char *text;
        uint16_t major, minor, service, build, b;
        uint32_t hf;
        const char *suffix;
    } cases[] = {
        {"7.0.100-336", 7, 0, 100, 336, 0, 0, ""},
        {"7.2.0-5_B3_HF12_abc", 7, 2, 0, 5, 3, 12, "abc"},
        {"7.2.0-5_B", 7, 2, 0, 5, 0, 0, "B"},
        {"7.2.0-5_HF", 7, 2, 0, 5, 0, 0, "HF"},
        {"7.2.0-5_HF4294967295", 7, 2, 0, 5, 0, 4294967295u, ""},
        {"1.2.3-4_abcdefghijklmnopqrstuvwxyz012345", 1, 2, 3, 4, 0, 0, "abcdefghijklmnopqrstuvwxyz012345"},
    };
    for (const cas &c : cases) {
        versionnumber v{ustring(c.text)};
        EXPECT_EQ(v.major, c.major) << c.text;
        EXPECT_EQ(v.minor, c.minor) << c.text;
        EXPECT_EQ(v.service, c.service) << c.text;
        EXPECT_EQ(v.build, c.build) << c.text;
        EXPECT_EQ(v.suffixbuild, c.b) << c.text;
        EXPECT_EQ(v.hotfix, c.hf) << c.text;
        EXPECT_EQ(std::string(v.suffix, strnlen(v.suffix, 32)), c.suffix) << c.text;
        EXPECT_EQ(v.text(), c.text) << c.text;
    }
    const char *zero[] = {"",
                          "7.1.100",
                          "7.1-3",
                          "7.2.0-5_HF1_B3",
                          "7.2.0-5_B0",
                          "7.2.0-5_a_b",
                          "7.2.0-5__",
                          "7.2.0-65536",
                          "7.2.x-5",
                          "7.2.0-5_HF0",
                          "7.2.0-5_HF4294967296",
                          "1_2_3_4_5",
                          "7.2.0-5_a-b",
                          "1.2.3-4_abcdefghijklmnopqrstuvwxyz0123456",
                          "7.2.0-5_B1_B2",
                          "7.2.0.1-5"};
    for (const char *t : zero) {
        versionnumber v{ustring(t)};
        EXPECT_EQ(v, versionnumber()) << t;
    }
}

TEST(VersionnumberTest, SetOrderAndEquality)
{
    EXPECT_TRUE(versionnumber(ustring("7.0.100-336")).isset());
    EXPECT_FALSE(versionnumber(ustring("7.1.0-0")).isset());
    EXPECT_FALSE(versionnumber(ustring("0.0.1-3")).isset());
    versionnumber base(ustring("7.2.0-5")), b1(ustring("7.2.0-5_B1")), hf(ustring("7.2.0-5_HF9"));
    EXPECT_TRUE(base < b1);
    EXPECT_FALSE(b1 < base);
    EXPECT_FALSE(hf < base);
    EXPECT_FALSE(base < hf);
    EXPECT_NE(hf, base);
    EXPECT_TRUE(versionnumber(7, 1, 0, 9) < versionnumber(7, 2, 0, 1));
    EXPECT_EQ(versionnumber(7, 2, 0, 5), base);
    EXPECT_EQ(base.basetext(), "7.2.0-5");
}

TEST(VersionnumberTest, ReleaseTable)
{
    EXPECT_STREQ(versionnumber::releasetext(1), "6.0.0-0");
    EXPECT_STREQ(versionnumber::releasetext(9), "7.1.100-0");
    EXPECT_STREQ(versionnumber::releasetext(10), "7.2.100-0");
    for (int bad : {0, 11, -1})
        EXPECT_STREQ(versionnumber::releasetext(bad), "x.x.x-x");
}

} // namespace
