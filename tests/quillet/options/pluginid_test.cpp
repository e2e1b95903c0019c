// Tests of plug-in ids, the plug-in id filter (also as the listing options
// build it), work-order ids and their labels, client strings and numeric ids.

#include "quillet/base/pluginid.h"
#include "quillet/options/flags_account.h"
#include "quillet/options/utar_flags_info.h"
#include "tests/quillet/logcapture.h"
#include "tests/quillet/options/flagrecorder.h"
#include "tests/quillet/outputcapture.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace
{

std::string s(const ustring &u)
{
    return u.c_str();
}

stringlist texts(std::initializer_list<const char *> items)
{
    stringlist l;
    for (const char *t : items)
        l.push_back(ustring(t));
    return l;
}

// ---------------------------------------------------------------- pluginid

TEST(pluginid, NumbersSplitIntoFamilyAndVariantAndNameTheVariant)
{
    struct idcase {
        int32_t number;
        int32_t family;
        int32_t variant;
        int32_t type; // whose name the id takes; 1000 for none
    };
    const idcase cases[] = {
        {1003, 1000, 3, 3}, {3999, 3000, 999, 1000}, {15056, 15000, 56, 56}, {101, 0, 101, 101},
        {0, 0, 0, 0},       {2057, 2000, 57, 57},    {-1, 0, -1, 1000},      {-1005, -1000, -5, 1000},
    };
    for (const idcase &c : cases) {
        SCOPED_TRACE(c.number);
        pluginid id(c.number);
        EXPECT_EQ(id.number(), c.number);
        EXPECT_EQ(id.family(), c.family);
        EXPECT_EQ(id.variant(), c.variant);
        EXPECT_EQ(s(id.name()), c.type == 1000 ? "" : s(plugintype_name(c.type)));
    }
    EXPECT_FALSE(pluginid(1003).name().empty()) << "type 3 has a name in the table";
    EXPECT_TRUE(pluginid(2057).name().empty()) << "57 is outside the table";
}

TEST(pluginid, FromPartsNamesOnlyVariantsBelow999)
{
    pluginid a = pluginid::fromparts(2000, 5);
    EXPECT_EQ(a.number(), 2005);
    EXPECT_EQ(s(a.name()), s(plugintype_name(5)));
    EXPECT_FALSE(a.name().empty());
    EXPECT_TRUE(pluginid::fromparts(2000, 999).name().empty());
    pluginid negative = pluginid::fromparts(1000, -1);
    EXPECT_EQ(negative.number(), 999);
    EXPECT_TRUE(negative.name().empty()) << "-1 taken unsigned is above 999";
}

TEST(pluginid, TextEqualityEmptinessAndNormalisation)
{
    pluginid fs(ustring("fs"), 1001);
    EXPECT_EQ(s(fs.text()), "1001-fs");
    EXPECT_EQ(s(pluginid().text()), "-1-");
    EXPECT_TRUE(fs == pluginid(ustring("FS"), 1001));
    EXPECT_TRUE(fs != pluginid(ustring("fs"), 2001));
    EXPECT_TRUE(fs != pluginid(ustring("fsx"), 1001));

    EXPECT_TRUE(pluginid().isempty());
    EXPECT_FALSE(pluginid(ustring("x"), -1).isempty());
    EXPECT_FALSE(pluginid(ustring(), 0).isempty());

    EXPECT_EQ(pluginid(5).normalized(), 1005);
    EXPECT_EQ(pluginid(999).normalized(), 1999);
    EXPECT_EQ(pluginid(1000).normalized(), 1000);
    EXPECT_EQ(pluginid(3005).normalized(), 3005);
}

TEST(pluginid, ProcessWideIdsAreNamedFromTheTable)
{
    EXPECT_TRUE(pluginid::emptyid().isempty());
    const struct {
        const pluginid &id;
        int32_t number;
    } ids[] = {{pluginid::id0(), 0}, {pluginid::id101(), 101}, {pluginid::id102(), 102}};
    for (const auto &c : ids) {
        EXPECT_EQ(c.id.number(), c.number);
        EXPECT_EQ(s(c.id.name()), s(plugintype_name(c.number)));
        EXPECT_FALSE(c.id.name().empty());
    }
}

TEST(pluginid, NameTablesCoverTheirNumbersAndNothingElse)
{
    const struct {
        int32_t family;
        const char *name;
    } families[] = {{0, "none"},         {1000, "Linux"}, {3000, "Windows"}, {8000, "Fennick/QLX/Solvane"},
                    {14000, "Garnetta"}, {15000, "zfs"},  {1500, ""},        {16000, ""},
                    {-1000, ""},         {1, ""}};
    for (const auto &c : families)
        EXPECT_EQ(s(clientos_name(c.family)), c.name) << c.family;

    std::vector<int32_t> named = {-1, 0, 101, 102, 103, 999};
    for (int32_t i = 1; i <= 56; i++)
        named.push_back(i);
    for (int32_t n : named)
        EXPECT_FALSE(plugintype_name(n).empty()) << n;
    for (int32_t n : {-2, 57, 100, 104, 998, 1000, 1001})
        EXPECT_TRUE(plugintype_name(n).empty()) << n;
}

// ---------------------------------------------------------------- pluginidlist

TEST(pluginidlist, ParseKeepsDecimalTextsAndQuotesTheRest)
{
    kptest::logcapture log;
    pluginidlist list;
    EXPECT_EQ(list.parse(texts({"1001", "x7", "12"}), false), 3);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list.entries()[0], pluginid(1001));
    EXPECT_EQ(list.entries()[1], pluginid(12));
    EXPECT_FALSE(list.isexclude());
    EXPECT_EQ(s(list.errors()), "\"x7\" ");
    EXPECT_EQ(log.count("Plugin-id code must be in decimal value. (error=x7)"), 1) << log.all();

    // Appends to what is there; signs, blanks, empty texts and numbers past
    // 32 bits are not decimal plug-in ids.
    EXPECT_EQ(list.parse(texts({"-5", " 7", "", "99999999999", "2147483647"}), true), 5);
    EXPECT_TRUE(list.isexclude());
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list.entries()[2].number(), 2147483647);
    EXPECT_EQ(s(list.errors()), "\"x7\" \"-5\" \" 7\" \"\" \"99999999999\" ");

    list.clear();
    EXPECT_TRUE(list.empty());
    EXPECT_FALSE(list.isexclude());
    EXPECT_TRUE(list.errors().empty());
}

TEST(pluginidlist, FilterMatchesNumberFamilyOrVariant)
{
    struct filtercase {
        std::vector<const char *> entries;
        bool exclude;
        int32_t id;
        bool excluded;
    };
    const filtercase cases[] = {
        {{}, false, 1001, false},
        {{}, true, 1001, false},
        {{"1000"}, false, 2001, true},
        {{"1000"}, false, 1001, false}, // family match
        {{"1"}, true, 1001, true},
        {{"1"}, true, 3001, true}, // variant match
        {{"1"}, true, 1002, false},
        {{"1001"}, true, 1001, true}, // number match
        {{"1001"}, false, 2001, true},
        {{"5", "3000"}, false, 3007, false},
        {{"5", "3000"}, false, 1005, false},
        {{"5", "3000"}, false, 1006, true},
    };
    for (const filtercase &c : cases) {
        stringlist l;
        for (const char *e : c.entries)
            l.push_back(ustring(e));
        pluginidlist filter(l, c.exclude);
        EXPECT_EQ(filter.excludes(c.id), c.excluded)
            << (c.exclude ? "exclude " : "include ") << c.entries.size() << " entries, id " << c.id;
    }
}

TEST(pluginidlist, HeapCopiesComeFromTheirPoolAndTheProcessFilterStartsEmpty)
{
    pluginidlist *p = new pluginidlist(texts({"3001"}), true);
    EXPECT_TRUE(p->excludes(3001));
    delete p;
    EXPECT_TRUE(pluginidlist::filter().empty());
    EXPECT_FALSE(pluginidlist::filter().excludes(4242));
}

// The listing options turn into the filter.
TEST(pluginidlist, ListingOptionsBuildTheFilter)
{
    struct optioncase {
        std::vector<const char *> arguments;
        bool ok;
        size_t entries;
        bool exclude;
        const char *message; // expected Error-channel line, or null
    };
    const optioncase cases[] = {
        {{}, true, 0, false, nullptr},
        {{"--pluginid-list=1001,3002"}, true, 2, false, nullptr},
        {{"--excludepluginids=7"}, true, 1, true, nullptr},
        {{"--pluginid-list=1001", "--exclude-pluginid-list=7"},
         false,
         0,
         false,
         "1 <8471>You may specify either exclude-pluginid-list or pluginid-list, but not both."},
        {{"--pluginids=1001,a2"},
         false,
         1,
         false,
         "1 <7834>Plugin-id code list must be decimal values. (Error in: \"a2\" )"},
    };
    for (const optioncase &c : cases) {
        SCOPED_TRACE(c.arguments.empty() ? "no options" : c.arguments.back());
        kptest::outputcapture out;
        kptest::quietflags<flags_account> set;
        for (const char *a : c.arguments)
            set.give(a);
        // Whatever the filter held before is dropped.
        pluginidlist filter(texts({"5"}), true);
        EXPECT_EQ(set.get_pluginidlist(filter), c.ok);
        EXPECT_EQ(filter.size(), c.entries);
        EXPECT_EQ(filter.isexclude(), c.exclude);
        if (c.message == nullptr) {
            EXPECT_TRUE(out.lines().empty()) << out.all();
        } else {
            ASSERT_EQ(out.lines().size(), 1u) << out.all();
            EXPECT_EQ(out.lines()[0], c.message);
        }
    }
}

TEST(pluginidlist, TheRunStartsWithAnEmptyPluginId)
{
    kptest::quietflags<utar_flags_info> set;
    EXPECT_TRUE(set.pluginid.isempty());
}

// ---------------------------------------------------------------- wid

TEST(wid, ParsingSplitsAtTheLastHashOnlyBeforeDigits)
{
    struct widcase {
        const char *text;
        const char *name;
        int32_t number;
    };
    const widcase cases[] = {
        {"MOD-12#3", "MOD-12", 3},
        {"MOD-12#b", "MOD-12#b", -1},
        {"MOD-12#", "MOD-12#", -1},
        {"a#1#22", "a#1", 22},
        {"#7", "", 7},
        {"job#99999999999", "job#99999999999", -1},
        {"job#-3", "job#-3", -1},
        {"0", "0", -1},
        {"", "", -1},
    };
    for (const widcase &c : cases) {
        wid w{ustring(c.text)};
        EXPECT_EQ(s(w.name()), c.name) << c.text;
        EXPECT_EQ(w.number(), c.number) << c.text;
        EXPECT_EQ(w.hasnumber(), c.number >= 0) << c.text;
    }
    wid given(ustring("MOD-12#3"), 9);
    EXPECT_EQ(s(given.name()), "MOD-12");
    EXPECT_EQ(given.number(), 9);
    EXPECT_EQ(wid(ustring("plain"), -1).number(), -1);
    EXPECT_EQ(wid().number(), -1);
    EXPECT_TRUE(wid().name().empty());
}

TEST(wid, TextEqualityHashAndDefaults)
{
    wid w(ustring("Job"), 4);
    EXPECT_EQ(s(w.text(true)), "Job#4");
    EXPECT_EQ(s(w.text(false)), "Job");
    EXPECT_EQ(s(wid(ustring("Job")).text(true)), "Job");

    EXPECT_TRUE(w == wid(ustring("JOB#4")));
    EXPECT_TRUE(w != wid(ustring("Job#5")));
    EXPECT_TRUE(w != wid(ustring("Job")));
    EXPECT_EQ(w.hash(), wid(ustring("jOb#4")).hash()) << "equal ids hash alike";

    EXPECT_TRUE(wid().isdefault());
    EXPECT_TRUE(wid(ustring("0")).isdefault());
    EXPECT_FALSE(wid(ustring("0#2")).isdefault());
    EXPECT_FALSE(wid(ustring("Browse")).isdefault());

    EXPECT_EQ(s(wid::defaultid().name()), "0");
    EXPECT_EQ(s(wid::browseid().name()), "Browse");
    EXPECT_EQ(s(wid::nahid().name()), "NAH");
    EXPECT_FALSE(wid::nahid().isnah()) << "the constant has no dash";
}

TEST(wid, OnDemandIdsCarryTheTime)
{
    struct gencase {
        wid id;
        const char *prefix;
        bool nah;
    };
    const gencase cases[] = {{wid::cod(), "COD-", false}, {wid::nah(), "NAH-", true}};
    for (const gencase &c : cases) {
        std::string name = s(c.id.name());
        ASSERT_EQ(name.rfind(c.prefix, 0), 0u) << name;
        std::string digits = name.substr(4);
        EXPECT_FALSE(digits.empty());
        EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << name;
        EXPECT_GT(std::stoull(digits), 1600000000ull) << "seconds since 1970";
        EXPECT_EQ(c.id.number(), -1);
        EXPECT_EQ(c.id.isnah(), c.nah);
    }
    EXPECT_TRUE(wid(ustring("nah-5")).isnah());
}

TEST(wid, LabelsJoinIdPluginAndSequenceWithSafeCharacters)
{
    const pluginid fs(ustring("fs"), 1001);
    struct labelcase {
        wid id;
        pluginid plugin;
        int32_t sequence;
        const char *label;
    };
    const labelcase cases[] = {
        {wid(ustring("x"), 2), fs, 5, "x#2-1001-fs#5"},
        {wid(ustring("my job/a"), 2), pluginid(ustring("file system"), 1001), 5,
         "my_job_a#2-1001-file_system#5"},
        {wid(ustring("x")), pluginid(), 3, "x#3"},
        {wid(ustring("x")), fs, -1, "x-1001-fs"},
        {wid(), fs, 0, "1001-fs#0"},
        {wid(), pluginid(), -1, ""},
    };
    for (const labelcase &c : cases)
        EXPECT_EQ(s(c.id.label(c.plugin, c.sequence)), c.label);
}

TEST(wid, ClientLabelsInsertTheSecondClientField)
{
    const pluginid fs(ustring("fs"), 1001);
    const clientinfo host(ustring("c1"), ustring("host"));
    struct clientcase {
        wid id;
        clientinfo client;
        const char *label;
    };
    const clientcase cases[] = {
        {wid(ustring("x"), 2), host, "x#2-host-1001-fs#5"},
        {wid(), host, "host1001-fs#5"},
        {wid(ustring("x"), 2), clientinfo(ustring("c1"), ustring("0")), "x#2-1001-fs#5"},
        {wid(ustring("x"), 2), clientinfo(ustring("c1")), "x#2-1001-fs#5"},
        // The head and the field are made as safe as the label itself.
        {wid(ustring("a b/c"), 2), clientinfo(ustring("c1"), ustring("my host/x")),
         "a_b_c#2-my_host_x-1001-fs#5"},
    };
    for (const clientcase &c : cases)
        EXPECT_EQ(s(c.id.clientlabel(fs, c.client, 5)), c.label);
}

// ---------------------------------------------------------------- clientinfo

TEST(clientinfo, FieldsAreNumberedOneToFour)
{
    clientinfo four(ustring("a"), ustring("b"), ustring("c"), ustring("d"));
    const char *expected[] = {"0", "a", "b", "c", "d", "0"};
    for (int n = 0; n <= 5; n++)
        EXPECT_EQ(s(four.field(n)), expected[n]) << n;
    EXPECT_EQ(s(clientinfo(ustring("a"), ustring("b")).field(3)), "");

    four.setfield(3, ustring("z"));
    EXPECT_EQ(s(four.field(3)), "z");
    four.setfield(7, ustring("ignored"));
    for (int n = 1; n <= 4; n++)
        EXPECT_EQ(s(four.field(n)), "0") << n;
}

TEST(clientinfo, SetAndDefaultFields)
{
    clientinfo c(ustring("0"), ustring("host"), ustring(), ustring("0"));
    const bool set[] = {true, false, true, false, false, false};
    for (int n = 0; n <= 5; n++)
        EXPECT_EQ(c.isset(n), set[n]) << n;
    EXPECT_FALSE(c.isset(-1));
    EXPECT_TRUE(c.isdefault());
    EXPECT_TRUE(clientinfo().isdefault());
    EXPECT_FALSE(clientinfo(ustring("c1")).isdefault());
    EXPECT_TRUE(clientinfo::defaultinfo().isdefault());
    EXPECT_EQ(s(clientinfo::defaultinfo().field(1)), "0");
}

// ---------------------------------------------------------------- numericid

TEST(numericid, ReadsASignedDecimalAndShowsItUnsigned)
{
    struct numcase {
        const char *text;
        const char *shown;
    };
    const numcase cases[] = {
        {"42", "42"},        {"", "0"},
        {"abc", "0"},        {"-1", "18446744073709551615"},
        {"  17xyz", "17"},   {"2147483647", "2147483647"},
        {"2147483648", "0"}, {"-2147483648", "18446744071562067968"},
    };
    for (const numcase &c : cases) {
        numericid id{ustring(c.text)};
        EXPECT_EQ(s(id.text()), c.shown) << c.text;
    }
    numericid id{ustring("9")};
    id.clear();
    EXPECT_EQ(id.value(), 0u);
    id.set(ustring("-2"));
    EXPECT_EQ(id.value(), ~uint64_t(1));
}

} // namespace
