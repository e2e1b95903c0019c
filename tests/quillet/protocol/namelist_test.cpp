// Name and domain lists: filtering, selecting ranges, searching, entries by
// position and their print forms.
#include "quillet/protocol/namelist.h"
#include "tests/quillet/logcapture.h"
#include "tests/support/streamcapture.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

namespace
{

namerec nr(const char *name, uint32_t flags, unsigned char loc = 0, unsigned char pswd = 0)
{
    namerec r{};
    r.flags = flags;
    r.name.settext(name);
    memset(r.location, loc, 20);
    memset(r.pswd, pswd, 20);
    return r;
}

std::vector<std::string> usednames(const namelist &l)
{
    std::vector<std::string> out;
    for (uint32_t i = 0; i < l.header()->recMax; i++) {
        namerec r;
        l.getrecord(&r, i);
        if (r.flags & 1) out.push_back(r.name.text());
    }
    return out;
}

} // namespace

TEST(namelist, filterkeepscountandsortignorescase)
{
    namelist l(4);
    ASSERT_EQ(int(l.header()->type), 1);
    l.add(&(const namerec &)nr("m1", 0x101));
    l.add(&(const namerec &)nr("d1", 0x201));
    l.add(&(const namerec &)nr("m2", 0x101));
    l.filter(2);
    EXPECT_EQ(usednames(l), std::vector<std::string>{"d1"});
    EXPECT_EQ(l.count(), 3u); // the count is not corrected by filter

    namelist s(4);
    for (const char *n : {"b", "C", "a"})
        s.addsorted(nr(n, 1));
    EXPECT_EQ(usednames(s), (std::vector<std::string>{"a", "b", "C"}));
    namerec first = s.first();
    EXPECT_STREQ(first.name.text(), "a");
}

TEST(namelist, selectbyrange)
{
    struct {
        const char *start, *stop;
        uint32_t flags;
        std::vector<std::string> kept;
    } cases[] = {{"b", "", 0, {"c"}},
                 {"b", "", 1, {"B", "c"}},
                 {"b", "", 2, {"B", "a"}},
                 {"a", "b", 0, {"a"}},
                 {"", "", 0, {"B", "a", "c"}}};
    for (auto &c : cases) {
        namelist l(3);
        for (const char *n : {"a", "B", "c"})
            l.add(&(const namerec &)nr(n, 1));
        MSGX_RANGE_T r{};
        r.start.settext(c.start);
        r.stop.settext(c.stop);
        r.flags = c.flags;
        ASSERT_TRUE(l.select(r));
        std::vector<std::string> got = usednames(l);
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, c.kept) << c.start << ".." << c.stop << " flags " << c.flags;
        EXPECT_EQ(l.count(), c.kept.size());
    }
}

TEST(namelist, searchandentries)
{
    kptest::logcapture log;
    namelist l(3);
    l.add(&(const namerec &)nr("x", 0x101, 0x11, 0x22));
    l.add(&(const namerec &)nr("y", 0x201, 0x33, 0));
    EXPECT_EQ(l.search("y"), 1);
    EXPECT_EQ(l.search("Y"), -1);
    EXPECT_EQ(l.search(std::string(63, 'q').c_str()), -1);
    EXPECT_FALSE(log.has("namelist::search  invalid parameter"));
    EXPECT_EQ(l.search(std::string(64, 'q').c_str()), -1);
    EXPECT_TRUE(log.has("namelist::search  invalid parameter or undefined list"));
    unsigned char d[20];
    memset(d, 0x22, 20);
    EXPECT_EQ(l.search("x", hashcode(d)), 0);
    EXPECT_EQ(l.search("x", hashcode()), -1);

    ustring name, pswd;
    int kind = 9;
    hashcode loc;
    ASSERT_EQ(l.entry(1, &name, &pswd, &kind, &loc), 0);
    EXPECT_EQ(name, ustring("y"));
    EXPECT_EQ(kind, 2);
    EXPECT_EQ(loc.bytes[0], 0x33);
    EXPECT_EQ(l.entry(2, &name, &pswd, &kind, &loc), -1);
    EXPECT_EQ(kind, 0);
    EXPECT_EQ(l.entry(-1, &name, &pswd, &kind, &loc), -1);
    EXPECT_TRUE(l.hide());
    EXPECT_EQ(l.search("x", hashcode(d)), -1);
}

TEST(namelist, printforms)
{
    namelist l(3);
    l.add(&(const namerec &)nr("plain", 0x101, 0x11, 0));
    l.add(&(const namerec &)nr("nolocation", 0x201, 0, 0xAB));
    std::string plain = kptest::streamtext([&](FILE *f) { l.printto(f, 0); });
    EXPECT_NE(plain.find("1  plain\n"), std::string::npos); // no pswd: kind and name only
    EXPECT_NE(plain.find("2  nolocation\tlocation: NO LOCATION - RECORD MAY BE CORRUPT\tpswd: abab"),
              std::string::npos);
    std::string xml = kptest::streamtext([&](FILE *f) { l.printto(f, 3); });
    EXPECT_EQ(xml.rfind("<?xml version=\"1.0\" ?>\n\n<namelist  version=\"2.0\">\n", 0), 0u);
    EXPECT_NE(xml.find("<machine  flags=\"0x101\" name=\"plain\" location=\"1111"), std::string::npos);
    EXPECT_NE(xml.find("<directory  flags=\"0x201\" name=\"nolocation\""), std::string::npos);
    EXPECT_NE(xml.find("</namelist>\n"), std::string::npos);
}

TEST(domainlist, searchandforms)
{
    kptest::logcapture log;
    domainlist undefined;
    EXPECT_EQ(undefined.search("x"), -1);
    EXPECT_TRUE(log.has("domainlist::search   List not defined"));
    domainlist l(2);
    domainrec r{};
    r.flags = 1;
    strcpy(r.domainname, "oruvel");
    r.domainid = 7;
    l.add(&r);
    EXPECT_EQ(l.search("oruvel"), 0);
    EXPECT_EQ(l.search(7), 0);
    EXPECT_EQ(l.search(8), -1);
    EXPECT_EQ(l.nameof(7), ustring("oruvel"));
    EXPECT_EQ(l.nameof(8), ustring("unknown"));
    bool found = true;
    EXPECT_EQ(l.record(8, &found).domainid, 0);
    EXPECT_FALSE(found);
    EXPECT_EQ(l.search(std::string(32, 'z').c_str()), -1);
    EXPECT_TRUE(log.has("BN_SEC_T::set  Invalid parameters"));
    EXPECT_EQ(kptest::streamtext([&](FILE *f) { l.printlist(f, 6); }), "--domainname=\"oruvel\" --domainid=\"7\"\n");
    EXPECT_EQ(kptest::streamtext([&](FILE *f) { l.printlist(f, 9); }), "Unsupported Format (9)\n");
    EXPECT_EQ(kptest::streamtext([&](FILE *f) { l.printto(f, 6); }), "");
}
