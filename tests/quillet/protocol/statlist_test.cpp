// Statistics list: defaults, magnitudes and carries, pending changes,
// monthly records, descriptions and the file forms.
#include "quillet/protocol/statlist.h"
#include "tests/quillet/logcapture.h"
#include "tests/support/streamcapture.h"

#include <gtest/gtest.h>
#include <string.h>
#include <time.h>

#include <string>

namespace
{

statrec mk(const char *code, uint32_t value, uint32_t flags = 1)
{
    statrec r;
    r.flags = flags;
    memcpy(r.code, code, 4);
    r.value = value;
    return r;
}

uint32_t valueof(const statlist &l, const char *code)
{
    statrec *r = nullptr;
    EXPECT_GE(l.search(code, &r), 0) << code;
    return r ? r->value : 0xDEADBEEF;
}

statlist empty(uint32_t capacity)
{
    return statlist(capacity, mk("xxxx", 0, 0));
}

} // namespace

TEST(statlist, defaultsfillthelistorstop)
{
    kptest::logcapture log;
    statlist l = empty(83);
    ASSERT_TRUE(l.defined());
    EXPECT_EQ(int(l.header()->type), 4);
    ASSERT_TRUE(l.addDefaults(2));
    EXPECT_EQ(l.count(), 83u);
    EXPECT_EQ(valueof(l, "cac1"), 1u);
    EXPECT_EQ(valueof(l, "aac1"), 0u);
    EXPECT_EQ(valueof(l, "cma1"), 0u);
    EXPECT_GE(l.search("mtl1"), 0);
    EXPECT_GE(l.search("npa1"), 0);

    statlist small = empty(30);
    EXPECT_FALSE(small.addDefaults(1));
    EXPECT_EQ(small.count(), 30u);
    EXPECT_TRUE(log.has("statlist::addDefaults  error adding default stat"));
}

TEST(statlist, carriesandpendingchanges)
{
    statlist l = empty(10);
    ASSERT_TRUE(l.addStat("ctb1", 0xFFFFFFFF, 1));
    ASSERT_TRUE(l.addToStat("ctb1", 1));
    EXPECT_EQ(valueof(l, "ctb1"), 0u);
    EXPECT_EQ(valueof(l, "atb2"), 0u); // a new digit-2 statistic: a and c records
    EXPECT_EQ(valueof(l, "ctb2"), 1u);

    statlist p = empty(4);
    ASSERT_TRUE(p.addStat("cfd1", 5, 1));
    p.modify(p.search("afd1"), 3);
    ASSERT_TRUE(p.modify(p.search("afd1"), 0));
    EXPECT_EQ(valueof(p, "afd1"), 8u);
    EXPECT_EQ(valueof(p, "cfd1"), 0u);
    EXPECT_FALSE(p.modify(p.search("cfd1"), 0)); // only a and m records take a change
    EXPECT_FALSE(p.modify(99, 1));
    EXPECT_TRUE(p.addToStatOrCreate("lzz1", 7));
    EXPECT_EQ(valueof(p, "lzz1"), 7u);
    EXPECT_FALSE(p.addToStat("lqq1", 1));
    EXPECT_TRUE(p.addToStat("lqq1", 0));
}

TEST(statlist, doublesbymagnitude)
{
    struct {
        double x, back;
        int records;
    } cases[] = {{2.5, 2, 1},
                 {4294967298.0, 4294967298.0, 2},
                 {7 * 18446744073709551616.0 + 8 * 4294967296.0 + 65536, 7 * 18446744073709551616.0 + 8 * 4294967296.0 + 65536, 3},
                 {4294967296.0 * 4294967296.0, 4294967296.0 * 4294967296.0, 3}};
    for (auto &c : cases) {
        statlist l = empty(6);
        ASSERT_TRUE(l.addDouble("ltb1", 0, c.x)) << c.x;
        EXPECT_EQ(l.count(), (uint32_t)c.records) << c.x;
        double got = 0;
        EXPECT_TRUE(l.getDouble("ltb1", got));
        EXPECT_EQ(got, c.back) << c.x;
    }
    statlist l = empty(6);
    l.addDouble("ltb1", 0, 7 * 18446744073709551616.0 + 8 * 4294967296.0 + 65536);
    EXPECT_EQ(valueof(l, "ltb3"), 7u);
    EXPECT_EQ(valueof(l, "ltb2"), 8u);
    EXPECT_EQ(valueof(l, "ltb1"), 65536u);
    double none;
    EXPECT_FALSE(l.getDouble("lzz1", none));
}

TEST(statlist, descriptions)
{
    EXPECT_EQ(statlist::description(mk("cab2", 0)), ustring("Atom bytes transmitted x(2^32)^1  (pending changes)"));
    EXPECT_EQ(statlist::description(mk("mta1", 0)), ustring("Monthly- Bytes backed up  - Jan"));
    EXPECT_EQ(statlist::description(mk("ntl1", 0)), ustring("Monthly- Bytes backed up  - Dec  (pending changes)"));
    EXPECT_EQ(statlist::description(mk("atr1", 0)), ustring("Bytes removed (subtract from \"Bytes backed up\""));
    EXPECT_EQ(statlist::description(mk("zzz1", 0)), ustring());
}

TEST(statlist, monthsstartandresetwhenstale)
{
    statlist l = empty(30);
    ASSERT_TRUE(l.addStat("ntx1", 0, 1));
    char now = statlist::monthletter(0);
    char code[5] = {'m', 't', now, '1', 0};
    int i = l.search(code);
    ASSERT_GE(i, 0);
    l.modify(i, 5);
    l.header()->timeStart = (uint64_t)time(nullptr); // updated recently
    l.setMonth();
    EXPECT_EQ(valueof(l, code), 0u); // the month starts
    l.modify(i, 5);
    l.setMonth();
    EXPECT_EQ(valueof(l, code), 5u); // already started
    l.header()->timeStart = 0;       // never updated: a year behind
    l.setMonth();
    EXPECT_EQ(valueof(l, code), 0u);
    char other[5] = {'m', 't', (char)(now == 'a' ? 'b' : 'a'), '1', 0};
    statrec *r = nullptr;
    l.search(other, &r);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->flags & statlist::MONTHSTARTED, 0u);
    // January's letter one month on from December wraps.
    EXPECT_EQ(statlist::monthletter(1, (uint64_t)(1733011200ULL + 11644473600ULL) * 10000000ULL), 'a'); // 2024-12-01
}

TEST(statlist, updatesandchildren)
{
    statlist parent = empty(83), child = empty(83);
    ASSERT_TRUE(parent.addDefaults(1));
    ASSERT_TRUE(child.addDefaults(1));
    parent.addToStat("ltr1", 60);
    parent.addToStat("lcr1", 3);
    child.addToStat("ctb1", 100);
    ASSERT_TRUE(child.haspending());
    ASSERT_TRUE(parent.update(child));
    EXPECT_EQ(valueof(parent, "ctb1"), 100u);
    ASSERT_TRUE(parent.update());
    EXPECT_EQ(valueof(parent, "atb1"), 100u);
    EXPECT_EQ(valueof(parent, "ctb1"), 0u);
    EXPECT_EQ(valueof(parent, "lcu1"), 1u);
    EXPECT_EQ(uint64_t(parent.header()->timeEnd), 3u);
    EXPECT_GE(uint64_t(parent.header()->timeStart), (uint64_t)time(nullptr) + 59);

    ASSERT_TRUE(parent.swapforparent());
    // cma1 (its own 1 and the child's 1) was applied to ama1, then the two
    // swapped: the parent's parent gets the 2 as a pending change.
    EXPECT_EQ(valueof(parent, "ama1"), 0u);
    EXPECT_EQ(valueof(parent, "cma1"), 2u);
    statlist undefined;
    EXPECT_FALSE(undefined.update());
}

TEST(statlist, fileforms)
{
    statlist l = empty(4);
    l.addStat("cfd1", 5, 1);
    l.modify(l.search("afd1"), 0);
    std::string f0 = kptest::streamtext([&](FILE *f) { l.printto(f, 0); });
    EXPECT_EQ(f0, "  afd   5   Total files backed up\n");
    std::string f7 = kptest::streamtext([&](FILE *f) { l.printto(f, 7); });
    EXPECT_EQ(f7, "afd1  0x5\ncfd1  0\n");
    std::string f9 = kptest::streamtext([&](FILE *f) { l.printto(f, 9); });
    EXPECT_EQ(f9, "Unsupported Format (9)\nUnsupported Format (9)\n");
    std::string f2 = kptest::streamtext([&](FILE *f) { l.printto(f, 2); });
    EXPECT_NE(f2.find("<statlistrec  flags=\"0x1\" id=\"afd1\" value=\"0x5\" description=\"Total files backed up\" />\n"),
              std::string::npos);
    EXPECT_NE(f2.find("</statlist>\n"), std::string::npos);
}
