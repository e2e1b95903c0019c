// Tests of data-extent maps: their binary image, order checks, union and
// intersection, and their XML form.
#include "quillet/direlem/dataextents.h"

#include <gtest/gtest.h>

#include <stdio.h>

#include <string>
#include <vector>

#include "quillet/base/filelist.h"
#include "quillet/base/filemem.h"
#include "tests/quillet/logcapture.h"
#include "tests/support/textfiles.h"

namespace {

// The round trip covers the 32-byte header, the 16-byte entries and a map that is refilled by
// later parses, so steps further down depend on what the earlier ones left in back.
TEST(dataextents, image_round_trip_and_edges)
{
    kptest::tempdir tmp;
    kptest::logcapture log(tmp.file("debug.log"));
    dataextents m;
    m.enter((int64_t)4096, (int64_t)8192);
    // The shift is the largest power of two that divides every offset and length so far: 4096 is
    // 2^12 and 8192 is 2^13, which gives 12. Entering 100, which is 4 * 25, lowers it to 2.
    EXPECT_EQ(m.getbitshift(), 12);
    m.enter((int64_t)12288, (int64_t)100);
    EXPECT_EQ(m.getbitshift(), 2);
    // Zero has no set bit, so this entry leaves the shift at 2, yet it still counts as the third
    // extent.
    m.enter((int64_t)0, (int64_t)0);
    EXPECT_EQ(m.getbitshift(), 2);
    EXPECT_EQ(m.count(), 3u);
    m.set_filesize(20000);

    fileref img;
    img.create_filelist(0);
    m.image(img);
    ASSERT_EQ(img.size(), 32u + 3 * 16u);
    // Little-endian magic at the start.
    EXPECT_EQ(img.dataptr(0)[0], 0x54);
    EXPECT_EQ(img.dataptr(0)[7], 0xec);
    // The reserved word may hold anything, and a trailing half entry is ignored.
    img.dataptr(24)[0] = 0x7f;
    // Eight bytes are half of a 16-byte entry, so the image grows from 80 to 88 bytes and must
    // still parse to three extents.
    img.append("12345678", 8);

    dataextents back;
    ASSERT_TRUE(back.parse("t", "obj", img, false));
    // Equality looks at the extents alone, which is why the file size needs its own check on the
    // next line.
    EXPECT_TRUE(back == m);
    EXPECT_EQ(back.get_filesize(), 20000);
    // The lengths add up to 8192 + 100 + 0 = 8292.
    EXPECT_EQ(back.usedbytes(), 8292);
    EXPECT_TRUE(back.contains(4096));
    // An extent ends before offset plus length: the one at 12288 covers up to 12387, so 12388 is
    // outside.
    EXPECT_FALSE(back.contains(12288 + 100));
    EXPECT_TRUE(log.has("dataextents::parse(t, \"obj\")"));

    // An empty map writes nothing; nothing, or a short header, parses to an empty map.
    dataextents none;
    fileref empty;
    empty.create_filelist(0);
    none.image(empty);
    EXPECT_EQ(empty.size(), 0u);
    // In the first round back still holds the three extents read above, so a count of zero proves
    // that a failed parse empties the map. The 20-byte slice is shorter than the 32-byte header.
    for (const fileref &f : {empty, img.slice(0, 20), fileref()}) {
        EXPECT_FALSE(back.parse("t", "obj", f, false));
        EXPECT_EQ(back.count(), 0u);
    }
}

TEST(dataextents, order_check_and_its_warnings)
{
    struct {
        std::vector<std::pair<int64_t, int64_t>> list;
        bool inorder;
    } cases[] = {
        {{{0, 10}, {10, 5}}, true},
        {{{0, 10}, {9, 5}}, false},
        {{{10, 5}, {0, 10}}, false},
        // Maps made in memory may hold anything; their images are refused.
        {{{-4, 2}}, true},
        {{{-4, 2}, {0, 1}}, false},
    };
    for (const auto &c : cases) {
        dataextents m;
        for (const auto &p : c.list) m.enter(p.first, p.second);
        EXPECT_EQ(m.isinorder(), c.inorder);
        // Overlapping is the plain opposite of in order here. The extents {10, 5} and {0, 10}
        // share no byte, yet they count as overlapping because the second starts before the first
        // has ended at 15.
        EXPECT_EQ(m.hasoverlapping(), !c.inorder);
        // A negative offset makes parse refuse the image, so these cases stop before the round
        // trip.
        if (c.list[0].first < 0) continue;

        fileref img;
        img.create_filelist(0);
        m.image(img);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        dataextents back;
        EXPECT_TRUE(back.parse("t", "x", img, false));
        // Both streams are joined, so the checks hold whichever of them carries the warnings.
        // Capturing starts only after the image is made, which leaves just the output of parse.
        std::string out = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
        // Comparing the search result with !inorder demands the warning for a disordered map and
        // its absence for an ordered one. Disorder is only warned about: parse has returned true.
        EXPECT_EQ(out.find("<12542>Extents for \"x\" are not in ascending offset order") != std::string::npos,
                  !c.inorder);
        EXPECT_EQ(out.find("<12543>Extents for \"x\" are overlapping") != std::string::npos, !c.inorder);
        // Kept as read.
        EXPECT_TRUE(back == m);
    }
    dataextents a, b;
    a.enter((int64_t)1, (int64_t)2);
    b.enter((int64_t)1, (int64_t)2);
    b.set_filesize(99);
    EXPECT_TRUE(a == b);
}



// Enters the pairs in the order given, without sorting, which the cases with unsorted input rely
// on.
dataextents mapof(std::initializer_list<std::pair<int64_t, int64_t>> list)
{
    dataextents m;
    for (const auto &p : list) m.enter(p.first, p.second);
    return m;
}

// Gives the map as one string, so a comparison covers order, number and splitting of the extents
// at once, and a failure prints them all.
std::string listof(const dataextents &m)
{
    std::string s;
    for (const auto &e : m.extents()) s += "(" + std::to_string(e.offset) + "," + std::to_string(e.length) + ")";
    return s;
}

TEST(dataextents, union_and_intersection)
{
    kptest::tempdir tmp;
    kptest::logcapture log(tmp.file("debug.log"));
    // Op 0 is the union and 1 the intersection. Touching extents from different maps join, as {0,
    // 10} and {10, 10} do to (0,20), while {10, 5} and {15, 5} from the same map stay apart. For
    // the intersection, 0 to 10 and 5 to 20 share 5 to 10, written (5,5).
    struct {
        dataextents a, b;
        int op;
        const char *expected;
    } cases[] = {
        {mapof({{0, 10}}), mapof({{10, 10}}), 0, "(0,20)"},
        {mapof({{0, 5}}), mapof({{10, 5}, {15, 5}}), 0, "(0,5)(10,5)(15,5)"},
        {mapof({{0, 10}}), mapof({{5, 15}}), 1, "(5,5)"},
        {mapof({{0, 10}, {20, 10}}), mapof({{5, 20}}), 1, "(5,5)(20,5)"},
        {mapof({{0, 10}, {20, 10}}), mapof({{5, 20}}), 0, "(0,30)"},
        {mapof({{0, 10}}), dataextents(), 1, ""},
        {dataextents(), mapof({{3, 4}, {9, 1}}), 0, "(3,4)(9,1)"},
        // An unsorted input is swept as a sorted copy and left as it was.
        {mapof({{20, 5}, {0, 5}}), mapof({{0, 25}}), 1, "(0,5)(20,5)"},
        // A negative length cannot stall the sweep.
        {mapof({{0, -5}, {10, 5}}), mapof({{12, 1}}), 1, "(12,1)"},
    };
    for (const auto &c : cases) {
        dataextents r = dataextents::do_operator(c.a, c.b, c.op);
        EXPECT_EQ(listof(r), c.expected) << listof(c.a) << (c.op ? " AND " : " OR ") << listof(c.b);
        EXPECT_EQ(r.get_filesize(), 0);
    }
    dataextents unsorted = mapof({{20, 5}, {0, 5}});
    // The copy is taken before the operator runs, so sorting the operand in place would show up as
    // a difference.
    dataextents copy = unsorted;
    (void)(unsorted & mapof({{0, 25}}));
    EXPECT_EQ(listof(unsorted), listof(copy));

    dataextents m = mapof({{0, 10}});
    m.set_filesize(500);
    m |= mapof({{10, 10}});
    EXPECT_EQ(listof(m), "(0,20)");
    EXPECT_EQ(m.get_filesize(), 0);
    // The union has just reset the file size to 0, so it is set again; otherwise the check after
    // the intersection would pass without proving anything.
    m.set_filesize(500);
    // The map covers 0 to 20 and the operand 5 to 105, so 5 to 20 remains, which is offset 5 and
    // length 15.
    m &= mapof({{5, 100}});
    EXPECT_EQ(listof(m), "(5,15)");
    EXPECT_EQ(m.get_filesize(), 0);
    EXPECT_EQ(listof(mapof({{0, 5}}) | mapof({{3, 4}})), "(0,7)");
}

fileref textfile(const std::string &s)
{
    fileref f;
    f.create_filemem_copy(s.data(), (uint32_t)s.size());
    return f;
}

TEST(dataextents, xml_form_round_trip_and_refusals)
{
    kptest::tempdir tmp;
    kptest::logcapture log(tmp.file("debug.log"));
    // The extents are deliberately out of order, so the round trip shows that the XML form keeps
    // their order, and reading it back logs the note checked below.
    dataextents m = mapof({{4096, 100}, {0, 10}});
    m.set_filesize(9000);
    xml_messagep x = m.image_xml();
    EXPECT_STREQ(x->name.c_str(), "dataextents");
    ASSERT_EQ(x->children.size(), 2u);
    fileref text = x->fimage(ustring("\n"), true);

    dataextents back(text, true);
    EXPECT_TRUE(back == m);
    EXPECT_EQ(back.get_filesize(), 9000);

    // The document as another reader sees it.
    std::string file = tmp.file("extents.xml");
    FILE *f = fopen(file.c_str(), "w");
    ustring body;
    text.getdata(body);
    fwrite(body.c_str(), 1, body.length(), f);
    // Closing flushes the buffered text to disk, which must happen before xmllint opens the file
    // as a separate process.
    fclose(f);
    // Only the first character is compared because the command's output goes on after the number.
    // XPath counts from 1, so extent[1] in the next check is the first extent, the one at 4096.
    EXPECT_EQ(kptest::command_output("xmllint --xpath 'count(/dataextents/extent)' " + file).substr(0, 1), "2");
    EXPECT_EQ(kptest::command_output("xmllint --xpath 'string(/dataextents/extent[1]/@off)' " + file).substr(0, 4),
              "4096");
    EXPECT_TRUE(log.has("dataextents::parsexml NOTE! parsed extents are not in order"));

    // Element names match whatever their case, an extent without len is dropped, and unknown
    // elements are passed over. The character reference &#52; is the digit 4. A well-formed
    // document with another root name is still refused.
    struct {
        const char *text;
        bool ok;
        const char *extents;
        int64_t filesize;
    } cases[] = {
        {"<DataExtents version=\"1\" totalfilesize=\"77\"><EXTENT off=\"1\" len=\"2\"/><extent off=\"5\"/>"
         "<other off=\"9\" len=\"9\"/></DataExtents>",
         true, "(1,2)", 77},
        {"<dataextents><extent off=\"&#52;\" len=\"3\"/></dataextents>", true, "(4,3)", 0},
        {"<extents totalfilesize=\"5\"/>", false, "", 0},
        {"not xml at all", false, "", 0},
        // Nothing outside the text is ever read in.
        {"<!DOCTYPE d [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><dataextents totalfilesize=\"&x;\"/>", false, "", 0},
    };
    for (const auto &c : cases) {
        // The map starts with one extent, so the refused texts also prove that the old content is
        // cleared.
        dataextents p = mapof({{1, 1}});
        EXPECT_EQ(p.parse("t", "x", textfile(c.text), true), c.ok) << c.text;
        EXPECT_EQ(listof(p), c.extents) << c.text;
        EXPECT_EQ(p.get_filesize(), c.filesize) << c.text;
    }
}

// Images and XML texts whose values would overflow the sums of offsets and
// lengths are refused whole; the largest values that fit are kept.
TEST(dataextents, values_beyond_the_offsets_are_refused)
{
    kptest::tempdir tmp;
    kptest::logcapture log(tmp.file("debug.log"));
    const int64_t top = INT64_MAX;
    // The limit is 2^63 - 1. An end of (top - 1) + 2 is one too many, and 2^62 + 2^62 is 2^63,
    // which no longer fits. In the sum case both ends fit, but the lengths total top + 1. The kept
    // case ends at (top - 2) + 2, exactly top.
    struct {
        const char *what;
        int64_t filesize;
        std::vector<std::pair<int64_t, int64_t>> list;
        bool ok;
    } images[] = {
        {"negative offset", 10, {{-4, 2}}, false},
        {"negative length", 10, {{0, 5}, {8, -1}}, false},
        {"negative file size", -1, {{0, 5}}, false},
        {"end one past the largest offset", 0, {{top - 1, 2}}, false},
        {"end far past the largest offset", 0, {{0x4000000000000000, 0x4000000000000000}}, false},
        {"sum of lengths past the largest offset", 0, {{0, top}, {0, 1}}, false},
        {"end at the largest offset", top, {{0, 5}, {top - 2, 2}}, true},
        {"one extent over every offset", top, {{0, top}}, true},
    };
    for (const auto &c : images) {
        dataextents m;
        // Entering checks nothing, so the bad values reach the image and it is left to parse to
        // refuse them.
        for (const auto &p : c.list)
            m.enter(p.first, p.second);
        m.set_filesize(c.filesize);
        fileref img;
        img.create_filelist(0);
        m.image(img);
        dataextents back = mapof({{1, 1}});
        EXPECT_EQ(back.parse("t", "x", img, false), c.ok) << c.what;
        if (!c.ok) {
            EXPECT_EQ(back.count(), 0u) << c.what;
            EXPECT_EQ(back.get_filesize(), 0) << c.what;
            continue;
        }
        EXPECT_TRUE(back == m) << c.what;
        // What was kept can be summed, searched and swept.
        EXPECT_EQ(back.usedbytes(), c.list.back().second + (c.list.size() > 1 ? c.list[0].second : 0))
            << c.what;
        // Both kept maps end at top, which is itself outside, so top - 1 is the last offset they
        // cover.
        EXPECT_TRUE(back.contains(top - 1)) << c.what;
        EXPECT_TRUE(back.isinorder()) << c.what;
        // The extra extent covers 1 to 3, which already lies inside the first extent of either
        // map, so the union must come out unchanged.
        EXPECT_EQ(listof(back | mapof({{1, 2}})),
                  c.list.size() > 1 ? "(0,5)(9223372036854775805,2)" : "(0,9223372036854775807)")
            << c.what;
    }

    // An extent without len is normally dropped, but an off that is out of range still refuses the
    // whole text. In the accepted text the number has a leading space, and 9223372036854775805 + 2
    // is exactly the largest value.
    struct {
        const char *text;
        bool ok;
        const char *extents;
    } texts[] = {
        // A number beyond the range is refused, not taken as the largest one.
        {"<dataextents><extent off=\"11111111111111111112\" len=\"2\"/></dataextents>", false, ""},
        {"<dataextents><extent off=\"0\" len=\"99999999999999999999\"/></dataextents>", false, ""},
        {"<dataextents totalfilesize=\"99999999999999999999\"/>", false, ""},
        {"<dataextents totalfilesize=\"-5\"/>", false, ""},
        {"<dataextents><extent off=\"99999999999999999999\"/></dataextents>", false, ""},
        {"<dataextents><extent off=\"3\" len=\"-1\"/></dataextents>", false, ""},
        {"<dataextents><extent off=\"-3\" len=\"1\"/></dataextents>", false, ""},
        {"<dataextents><extent off=\"9223372036854775806\" len=\"2\"/></dataextents>", false, ""},
        {"<dataextents><extent off=\"0\" len=\"9223372036854775807\"/><extent off=\"5\" len=\"1\"/>"
         "</dataextents>",
         false, ""},
        {"<dataextents totalfilesize=\"9223372036854775807\"><extent off=\" 9223372036854775805\" len=\"2\"/>"
         "</dataextents>",
         true, "(9223372036854775805,2)"},
    };
    for (const auto &c : texts) {
        dataextents p = mapof({{1, 1}});
        EXPECT_EQ(p.parse("t", "x", textfile(c.text), true), c.ok) << c.text;
        EXPECT_EQ(listof(p), c.extents) << c.text;
        if (!c.ok) {
            EXPECT_EQ(p.get_filesize(), 0) << c.text;
        }
    }
    // One log is shared by all the cases, so this proves that at least one refusal was logged, not
    // that each was. On failure the whole log is printed.
    EXPECT_TRUE(log.has("dataextents::parsexml invalid extent map")) << log.all();
}

} // namespace
