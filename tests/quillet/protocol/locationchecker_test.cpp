// The location checker: invalid fields become one error line per location
// while the extents are still recorded, duplicate starts are refused, and the
// summary finds gaps and overlaps between atoms and bad directory nesting.
#include "quillet/direlem/direlem.h"
#include "quillet/protocol/locationchecker.h"
#include "tests/quillet/outputlines.h"

#include <gtest/gtest.h>

namespace
{

::location loc(uint32_t media, uint32_t format, uint32_t cid, int64_t offset, int64_t coverage,
               int64_t header = 0, int64_t footer = 0)
{
    ::location l;
    l.media = media;
    l.format = format;
    l.containerid = cid;
    l.abs_offset = offset;
    l.coverage_size = coverage;
    l.header_size = header;
    l.footer_size = footer;
    return l;
}

::location raw(int64_t offset, int64_t coverage)
{
    return loc(::location::media_zqr, ::location::format_raw, 4, offset, coverage);
}

} // namespace

TEST(locationchecker, invalid_fields_are_reported_and_extents_still_recorded)
{
    kptest::outputlines out;
    locationchecker c;
    EXPECT_EQ(c.checklocation(1, loc(::location::media_peld, 1, 0, 0, 0), ""), 0);
    EXPECT_EQ(c.peldcount, 1u);

    ::location l = raw(0, 100);
    l.header_size = 10;
    EXPECT_EQ(c.checklocation(1, l, "file.txt "), 1);
    EXPECT_TRUE(out.has("Checklocation error: file.txt [raw header_size (10) not zero] "));
    ASSERT_GT(c.containers.size(), 4u);
    ASSERT_TRUE(c.containers[4]);
    EXPECT_EQ(c.containers[4]->atoms.size(), 1u);

    c.checklocation(9, loc(8, 7, 200000, 0, 0, 60000, 60000), "");
    for (const char *fragment :
         {"[invalid ekind=9] ", "[invalid media=8] ", "[unexpected media=8 not zqr(2) or disk(3)] ",
          "[invalid format=7] ", "[unexpected format=7 not raw(2) or qmsf(3)] ",
          "[invalid containerid=200000] ", "[invalid header_size=60000] ", "[invalid footer_size=60000] "})
        EXPECT_TRUE(out.has(fragment)) << fragment;

    // The same start again is refused and does not replace the first.
    c.checklocation(1, raw(0, 50), "");
    EXPECT_TRUE(
        out.has("Container #4: Atom entry at offset 0 already exists [ekind=1, 0 length 50] [ekind=1, 0 "
                "length 100]"));
    EXPECT_EQ(c.containers[4]->atoms.at(0).end, 99);

    // A QMSF directory leaves header and footer atoms and a directory extent.
    c.checklocation(2, loc(::location::media_zqr, ::location::format_qmsf, 6, 1000, 200, 24, 8), "");
    ASSERT_TRUE(c.containers[6]);
    EXPECT_EQ(c.containers[6]->atoms.size(), 2u);
    EXPECT_EQ(c.containers[6]->directories.at(1000).end, 1199);
    EXPECT_EQ(c.containers[6]->atoms.at(1192).ekind, checkextent::dirfooter);

    // An element that needs no data is not checked.
    DIRELEM special;
    special.set_nodata(true);
    EXPECT_EQ(c.checkelement(special, ""), 1);
}

TEST(locationchecker, summary_finds_gaps_and_overlaps)
{
    struct Case {
        int64_t start2, end2;
        std::vector<std::string> errors;
    } cases[] = {
        {100, 199, {}},
        {150, 199, {"Container #4: Unadjacent offset error: 150 != 100, delta=50"}},
        {50,
         149,
         {"Container #4: Atom overlap error: cmp=-2, [ekind=1, 0 length 100] and [ekind=1, 50 length 100]",
          "Container #4: Unadjacent offset error: 50 != 100, delta=-50"}},
    };
    for (const Case &k : cases) {
        kptest::outputlines out;
        locationchecker c;
        c.checklocation(1, raw(0, 100), "");
        c.checklocation(1, raw(k.start2, k.end2 - k.start2 + 1), "");
        c.summary();
        EXPECT_TRUE(out.has("Checking location information"));
        EXPECT_TRUE(out.has("Container #4: 2 atoms checked"));
        EXPECT_EQ(out.count("error"), (int)k.errors.size()) << k.start2;
        for (const std::string &e : k.errors)
            EXPECT_TRUE(out.has(e)) << e;
    }

    kptest::outputlines out;
    locationchecker single;
    single.checklocation(1, raw(0, 10), "");
    single.summary();
    EXPECT_TRUE(out.has("Container #4: 1 atoms, 0 directories"));
    EXPECT_FALSE(out.has("atoms checked"));
}

TEST(locationchecker, directories_must_nest)
{
    auto qmsf = [](int64_t off, int64_t cov, int64_t hdr, int64_t ftr) {
        return loc(::location::media_zqr, ::location::format_qmsf, 3, off, cov, hdr, ftr);
    };
    {
        kptest::outputlines out;
        locationchecker c;
        // /d (0..199) holds a file and /d/e (40..139), which holds a file.
        c.checklocation(2, qmsf(0, 200, 24, 8), "");
        c.checklocation(1, qmsf(24, 16, 4, 4), "");
        c.checklocation(2, qmsf(40, 100, 24, 8), "");
        c.checklocation(1, qmsf(64, 68, 4, 4), "");
        c.checklocation(1, qmsf(140, 52, 4, 4), "");
        c.summary();
        EXPECT_TRUE(out.has("Container #3: 2 directories checked (maxdepth=1)"));
        EXPECT_EQ(out.count("error"), 0);
    }
    kptest::outputlines out;
    locationchecker c;
    c.checklocation(2, qmsf(0, 100, 24, 8), "");
    c.checklocation(2, qmsf(50, 100, 24, 8), "");
    c.summary();
    EXPECT_TRUE(out.has(
        "Directory overlap error: depth=0, cmp=-2, [ekind=2, 0 length 100] and [ekind=2, 50 length 100]"));
}
