// The appliance version text: the product text before the numbers is skipped
// whatever it is, four dot-separated numbers and a hyphenated build are read,
// and every text that does not have that shape leaves the record all zero.
#include "zqrmgr/zqosversion.h"

#include <gtest/gtest.h>
#include <string.h>
#include <string>

namespace
{

struct versioncase {
    const char *text;
    int major, minor, third, fourth;
    const char *build;
};

TEST(zqosversion, parses_the_numbers_after_any_product_text)
{
    const versioncase cases[] = {
        {"Dovrel OS 7.13.0.0-1", 7, 13, 0, 0, "1"},
        {"Data target OS 7.10.1.0-123", 7, 10, 1, 0, "123"},
        {"7.10.1.0-123", 7, 10, 1, 0, "123"},
        {"Dovrel OS 7.13.0.0-1\n", 7, 13, 0, 0, "1"},
        {"Some Other Product 6.2.1.10-998877", 6, 2, 1, 10, "998877"},
        {"7.10.1.0", 7, 10, 1, 0, ""},                        // no hyphen: fourth number and build stay zero
        {"7.10.1.0-1-2", 7, 10, 1, 0, ""},                    // three pieces after the split: the same
        {"300.2.3.260-x", 300 & 0xFF, 2, 3, 260 & 0xFF, "x"}, // low 8 bits only
        {"7.10.1", 0, 0, 0, 0, ""},                           // three fields: all zero
        {"7.10.1.0.5-1", 0, 0, 0, 0, ""},                     // five fields: all zero
        {"", 0, 0, 0, 0, ""},
        {"Dovrel OS", 0, 0, 0, 0, ""},
        {"7..1.0-b", 7, 0, 1, 0, "b"}, // an empty field still counts
    };
    for (const auto &c : cases) {
        zqr_version_record rec;
        memset(&rec, 0xAA, sizeof(rec));
        parse_appliance_os_version(c.text, rec);
        EXPECT_EQ(rec.major, c.major) << c.text;
        EXPECT_EQ(rec.minor, c.minor) << c.text;
        EXPECT_EQ(rec.third, c.third) << c.text;
        EXPECT_EQ(rec.fourth, c.fourth) << c.text;
        EXPECT_STREQ(rec.build, c.build) << c.text;
    }
}

TEST(zqosversion, cuts_a_long_build_text_and_accepts_null)
{
    std::string text = "Dovrel OS 7.13.0.0-" + std::string(40, 'b');
    zqr_version_record rec;
    parse_appliance_os_version(text.c_str(), rec);
    EXPECT_EQ(strlen(rec.build), 31u);
    EXPECT_EQ(std::string(rec.build), std::string(31, 'b'));

    memset(&rec, 0x55, sizeof(rec));
    parse_zqos_version(nullptr, rec);
    zqr_version_record zero;
    memset(&zero, 0, sizeof(zero));
    EXPECT_EQ(memcmp(&rec, &zero, sizeof(rec)), 0);
}

} // namespace
