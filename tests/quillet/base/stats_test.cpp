// Backup statistics: the row chosen by reason and hash kind, refused reasons
// and kinds, the "sent" multiplier, cells added directly; sample statistics
// with histograms and their XML forms, including a raw form with damaged
// histogram entries.
#include "quillet/base/lowhash.h"
#include "quillet/base/stats.h"
#include "tests/quillet/base/tracelines.h"

#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <math.h>
#include <stdint.h>
#include <string.h>

namespace
{

// The kind sits in the first byte of the hash; the other bytes stay zero because these tests look
// only at which row is chosen.
hashcode ofkind(uint8_t kind)
{
    unsigned char b[hashcode::length] = {};
    b[0] = kind;
    return hashcode(b);
}

TEST(Stats, RowsByReasonAndKind)
{
    kptest::tracelines trace;
    stats s;
    // The row depends on reason and kind together: kind 3 lands in PLAIN when skipped but in
    // COMPOSITE when sent. The last three cases are refused: a kind that doesn't fit the hash
    // cache reason, a number without a reason, and NOREASON itself.
    struct {
        int why;
        uint8_t kind;
        int row; // -1: nothing recorded
    } cases[] = {
        {stats::SKIPPED, 3, stats::PLAIN},
        {stats::SENT, 3, stats::COMPOSITE},
        {stats::SENT, 9, stats::DIRRECIPE},
        {stats::ISPRESENT, 4, stats::PLAIN},
        {stats::ZQSENT, 14, stats::COMPOSITE},
        {stats::HASHCACHE, 2, -1},
        {11, 0, -1},
        {stats::NOREASON, 0, -1},
    };
    for (const auto &c : cases) {
        // A new object for each case means that the one filled cell, or a stray one, can come from
        // this update alone.
        stats one;
        double r = one.update(c.why, ofkind(c.kind), false, 100);
        if (c.row < 0) {
            EXPECT_EQ(r, 0) << c.why << "/" << (int)c.kind;
            // A return of 0 isn't enough; every cell is looked at, so a refused update that still
            // counted somewhere would show up.
            for (int row = 0; row < stats::KINDS; row++)
                for (int w = 0; w < stats::REASONS; w++)
                    EXPECT_EQ(one.count(row, w), 0);
            continue;
        }
        EXPECT_EQ(r, 1) << c.why << "/" << (int)c.kind;
        EXPECT_EQ(one.bytes(c.row, c.why), 100) << c.why << "/" << (int)c.kind;
        EXPECT_EQ(one.count(c.row, c.why), 1);
    }
    // The trace gathers the lines of all the cases above, so these two checks can wait until the
    // loop is done.
    EXPECT_TRUE(trace.has("stats::update why = 'hashcache' but kind is rwheader")) << trace.all();
    EXPECT_TRUE(trace.has("stats::update switch (why) of why 11 () fell through"));
    // With the third argument true nothing is recorded and the byte value comes back, so the
    // result is 42 here, where a recorded update returns 1.
    EXPECT_EQ(s.update(stats::SENT, ofkind(1), true, 42), 42) << "suppressed: the value back";
    EXPECT_EQ(s.count(stats::PLAIN, stats::SENT), 0);
    EXPECT_STREQ(stats::reasonname(9), "zqpresent");
    EXPECT_STREQ(stats::reasonabbrev(10), "zqsnt");
    EXPECT_STREQ(stats::reasonname(12), "");
}

TEST(Stats, SentCellsMultiply)
{
    kptest::tracelines trace;
    stats s;
    s.update(stats::SENT, ofkind(3), false, 10);
    s.update(stats::SENT, ofkind(3), false, 5);
    // Both figures of the cell are multiplied: bytes (10 + 5) * 3 = 45 and count 2 * 3 = 6.
    s.multiple_by(stats::SENT, 3, ofkind(3));
    EXPECT_EQ(s.bytes(stats::COMPOSITE, stats::SENT), 45);
    EXPECT_EQ(s.count(stats::COMPOSITE, stats::SENT), 6);
    s.update(stats::FILECACHE, ofkind(3), false, 10);
    s.multiple_by(stats::FILECACHE, 3, ofkind(3));
    EXPECT_EQ(s.bytes(stats::PLAIN, stats::FILECACHE), 10) << "only sent multiplies";
    // ZQSENT is not treated as SENT here: it ends in the same trace line as an unknown reason.
    s.multiple_by(stats::ZQSENT, 3, ofkind(3));
    EXPECT_TRUE(trace.has("stats::update switch (why) of why 10 (zqsent) fell through"));
}

TEST(Stats, CellsAddedDirectly)
{
    stats s;
    s.add(stats::DIRRECIPE, stats::SENT, 300, 2);
    s.add(stats::DIRRECIPE, stats::SENT, 100, 1);
    EXPECT_EQ(s.bytes(stats::DIRRECIPE, stats::SENT), 400);
    EXPECT_EQ(s.count(stats::DIRRECIPE, stats::SENT), 3);
    // KINDS and REASONS are one past the last valid index, so these calls and the negative one
    // test both ends of the range. They are ignored without an error.
    s.add(stats::KINDS, stats::SENT, 5, 5);
    s.add(stats::PLAIN, stats::REASONS, 5, 5);
    s.add(-1, -1, 5, 5);
    // The scan leaves out the one cell filled on purpose. An index that slipped through the range
    // check could land in a neighbouring cell and be found here.
    for (int row = 0; row < stats::KINDS; row++)
        for (int w = 0; w < stats::REASONS; w++) {
            if (row == stats::DIRRECIPE && w == stats::SENT) continue;
            EXPECT_EQ(s.count(row, w), 0) << row << "/" << w;
        }
    EXPECT_EQ(s.incomplete(), 0);
    s.addincomplete();
    EXPECT_EQ(s.incomplete(), 1);
}

TEST(Statvalue, RunningFigures)
{
    statvalue v;
    // Without samples both figures are 0, so no caller has to guard against a division by zero.
    EXPECT_EQ(v.average(), 0);
    EXPECT_EQ(v.stddev(), 0);
    for (double x : {2.0, 4.0, 6.0})
        v.add(x);
    EXPECT_EQ(v.average(), 4);
    EXPECT_EQ(v.minimum(), 2);
    EXPECT_EQ(v.maximum(), 6);
    // The deviation divides by the number of samples, not by one less: the mean is 4, the squared
    // distances add up to 4 + 0 + 4 = 8, and sqrt(8 / 3) is about 1.633.
    EXPECT_NEAR(v.stddev(), sqrt(8.0 / 3), 1e-12);
    EXPECT_EQ(v.text(), "(4.000 [2.000..6.000] sd=1.633 n=   3)");
    EXPECT_EQ(v.shorttext(), ustring::sprintf("[4,2,6,%g]", sqrt(8.0 / 3)));
    EXPECT_EQ(v.histtext(), "(none)");
}

TEST(Statvalue, HistogramBoundsAndCells)
{
    statvalue v;
    const double rising[] = {10, 20};
    ASSERT_TRUE(v.setbounds(rising, 2));
    for (double x : {5.0, 10.0, 15.0, 25.0})
        v.add(x);
    // Each bound belongs to the cell below it, so 5 and 10 both fall in the first cell. Two bounds
    // make three cells; the last takes everything above 20.
    EXPECT_EQ(v.histcount(0), 2);
    EXPECT_EQ(v.histcount(1), 1);
    EXPECT_EQ(v.histcount(2), 1);
    EXPECT_EQ(v.histtext(), "<=10.000:2(50%) <=20.000:1(25%) >20.000:1(25%) ");

    statvalue w;
    // Bounds must rise strictly, so the repeated 2 is refused, as is an empty list.
    const double flat[] = {1, 2, 2};
    EXPECT_FALSE(w.setbounds(flat, 3));
    EXPECT_FALSE(w.setbounds(flat, 0));
}

TEST(Statvalue, RawXmlRoundTripAndDamagedEntries)
{
    statvalue v;
    const double b[] = {1.5, 3};
    v.setbounds(b, 2);
    for (double x : {1.0, 2.0, 4.0, 8.0})
        v.add(x);
    xmlDocPtr doc = xmlNewDoc(reinterpret_cast<const xmlChar *>("1.0"));
    xmlNodePtr root = xmlNewNode(nullptr, reinterpret_cast<const xmlChar *>("root"));
    xmlDocSetRootElement(doc, root);
    // The order matters: the raw form becomes the first child and the readable form the second,
    // which is the node the mean is read from below. Loading takes the parent and has to find the
    // raw element among its children.
    v.torawxml(root);
    v.toxml(root);
    statvalue back;
    back.fromrawxml(root);
    EXPECT_EQ(back.samples(), 4);
    EXPECT_EQ(back.sum(), 15);
    // Exact equality is intended: the raw form has to bring back the same figures, whereas the
    // readable form rounds the mean 15 / 4 to "3.7500".
    EXPECT_EQ(back.stddev(), v.stddev());
    EXPECT_EQ(back.histtext(), v.histtext());
    xmlChar *mean = xmlGetProp(root->children->next, reinterpret_cast<const xmlChar *>("mean"));
    EXPECT_STREQ(reinterpret_cast<const char *>(mean), "3.7500");
    // xmlGetProp hands out a copy that the caller must free; xmlFreeDoc then releases the document
    // with all its nodes.
    xmlFree(mean);
    xmlFreeDoc(doc);

    // Indexes out of range and bounds that do not rise are ignored.
    const char *damaged[] = {
        "<r><rawstatvalue count='2' sum_x='3' histn='2'><histrange><value i='9' v='1'/><value i='-1' v='2'/>"
        "</histrange><histcount><value i='99' v='5'/></histcount></rawstatvalue></r>",
        "<r><rawstatvalue count='1' histn='1'><histrange><value i='0' v='5'/><value i='1' v='5'/></histrange>"
        "</rawstatvalue></r>",
        "<r><other/></r>",
        // Counts beyond their types' range stop at its end; negative ones are 0.
        "<r><rawstatvalue count='4.7e11' histn='3e103' sum_x='1'><histrange><value i='0' v='1'/></histrange>"
        "</rawstatvalue></r>",
        "<r><rawstatvalue count='-1e300' histn='nan'/></r>",
    };
    for (const char *text : damaged) {
        xmlDocPtr d = xmlReadMemory(text, (int)strlen(text), nullptr, nullptr, 0);
        // The damage is in the values, not the markup, so each text must parse; otherwise the
        // loader would not be tested.
        ASSERT_NE(d, nullptr) << text;
        statvalue s;
        s.fromrawxml(xmlDocGetRootElement(d));
        // Adding a sample after loading shows that the object is still usable, since 7 has to find
        // a cell among whatever bounds were kept.
        s.add(7);
        EXPECT_FALSE(s.text().empty());
        if (strstr(text, "4.7e11") != nullptr) {
            // The count was already cut to the top of its range, and the added sample must not
            // push it over into a negative number.
            EXPECT_EQ(s.samples(), INT32_MAX);
        }
        if (strstr(text, "-1e300") != nullptr) {
            // The negative count became 0, so the added sample is the only one.
            EXPECT_EQ(s.samples(), 1);
        }
        xmlFreeDoc(d);
    }
}

} // namespace
