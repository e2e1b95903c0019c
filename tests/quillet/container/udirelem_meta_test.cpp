// Meta types of the container element: names, images, the typed accessors.
#include "quillet/container/udirelem.h"
#include "tests/quillet/logcapture.h"

#include <gtest/gtest.h>

TEST(udirelem_meta, names_images_and_lookups)
{
    // The captured log is how the test sees that typestr() reports an out-of-range type, since the
    // returned text "error" carries no number.
    kptest::logcapture log;
    struct {
        int32_t type;
        int64_t num;
        const char *text, *image;
        bool traced;
    } cases[] = {
        {0, -1, "nul", "nul", false},
        {2, -1, "dephash", "dephash", false},
        {2, 0, "dephash", "dephash[0]", false},
        {2, 3, "dephash", "dephash[3]", false},
        {5, -1, "pmt_afterlast_value", "pmt_afterlast_value", false},
        {6, -1, "error", "error", true},
        {-1, 7, "error", "error[7]", true},
    };
    for (const auto &c : cases) {
        // Cleared for each row so that the traced check sees only what this row's typestr() and
        // image() calls wrote.
        log.clear();
        udirelem::meta m;
        m.type = c.type;
        m.num = c.num;
        EXPECT_EQ(m.typestr(), ustring(c.text)) << c.type;
        // image() adds the number in brackets unless it is -1, so 0 still shows as "dephash[0]".
        EXPECT_EQ(m.image(), ustring(c.image)) << c.type;
        EXPECT_EQ(log.has("udirelem::meta::typestr() value " + std::to_string(c.type) + " out of range"),
                  c.traced);
    }
    EXPECT_EQ(udirelem::meta::typefromstr(ustring("directory_streamslice")), 4);
    EXPECT_EQ(udirelem::meta::typefromstr(ustring("nul")), 0);
    // An unknown or empty name gives 1, while 0 is the valid index of "nul", so a result of 0 must
    // not be taken as a failed lookup.
    EXPECT_EQ(udirelem::meta::typefromstr(ustring("unknown")), 1);
    EXPECT_EQ(udirelem::meta::typefromstr(ustring()), 1);
}

TEST(udirelem_meta, typed_accessors_follow_head_flag_eleven)
{
    udirelem e(ustring("m"), false, 10);
    udirelem::meta in;
    in.type = 2;
    in.num = 7;
    e.setmetadata(in);
    in.num = -1;
    e.setmetadata(in); // an earlier number stays
    ustring num;
    ASSERT_TRUE(e.attrs.gettext(ustring("ORUVEL.metadatanum"), num));
    EXPECT_EQ(num, ustring("7"));

    udirelem::meta out;
    out.type = 4;
    out.num = 9;
    EXPECT_FALSE(e.getmetadata(out)); // bit 11 clear: untouched
    EXPECT_EQ(out.type, 4);
    e.setheadflags(udirelem::headflag_meta);
    ASSERT_TRUE(e.getmetadata(out));
    EXPECT_EQ(out.type, 2);
    EXPECT_EQ(out.num, 7);

    // The number attribute still holds "7" here, yet keep.num stays -1: the number is not handed
    // out when the name is unknown. The return value follows the head flag alone.
    e.attrs.setbytes(ustring("ORUVEL.metadata"), "outside");
    udirelem::meta keep;
    keep.type = 3;
    EXPECT_TRUE(e.getmetadata(keep)); // a name outside the table leaves it
    EXPECT_EQ(keep.type, 3);
    EXPECT_EQ(keep.num, -1);

    e.settag(5);
    udirelem copy(e);
    // The tag 5 is not carried into a copy, whereas the attributes, and with them the head flags,
    // are.
    EXPECT_EQ(copy.gettag(), 0);
    ASSERT_TRUE(copy.attrs.gettext(ustring("ORUVEL.metadata"), num));
    EXPECT_EQ(num, ustring("outside"));
    EXPECT_TRUE(copy.isMetadata());
}
