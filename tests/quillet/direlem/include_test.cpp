// Tests of the source path set: refused lists, the way to a source (leq),
// being a source (exact), volume groups, and missing sources.
#include "quillet/base/xslots.h"
#include "quillet/direlem/include.h"
#include "tests/quillet/logcapture.h"
#include "tests/quillet/outputlines.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace
{

// The strings go through c_str(), so an item would end at its first NUL byte. The order given is
// kept, which matters because init judges the style of later paths by the first one.
stringlist list(std::initializer_list<std::string> items)
{
    std::vector<ustring> v;
    for (const std::string &s : items)
        v.push_back(ustring(s.c_str()));
    return stringlist(v);
}

upath P(const std::string &s)
{
    return upath(ustring(s.c_str()));
}

// With a single source, getroot is that source itself and no comparison against a list is needed.
// Paths above the source are then not on the way to it, unlike with several sources.
TEST(include, single_sources)
{
    kptest::logcapture log;
    include root(0);
    // The second argument false keeps init from looking for the paths on disk, so made-up names
    // work here. The tests that pass true create their folders first.
    EXPECT_TRUE(root.init(list({"/"}), false));
    EXPECT_FALSE(root.needtocheck());
    // The trailing slash is cut from a source, so "/" becomes an empty root and "/home/a/" becomes
    // "/home/a".
    EXPECT_TRUE(root.getroot().empty());
    EXPECT_TRUE(root.leq(P("/")));
    EXPECT_FALSE(root.leq(P("/home")));

    include one(0);
    EXPECT_TRUE(one.init(list({"/home/a/"}), false));
    EXPECT_STREQ(one.getroot().c_str(), "/home/a");
    EXPECT_TRUE(one.leq(P("/home/a")));
    EXPECT_FALSE(one.leq(P("/home")));
    EXPECT_EQ(one.numFileSys, 1u);

    // A disaster-recovery entry never counts as a source, and passes the check.
    include dr(0);
    // The recovery entry is dropped before the sources are counted. One path remains, so the root
    // is that path and not the "/" that two absolute sources would give.
    EXPECT_TRUE(dr.init(list({"DISASTER_RECOVERY:x", "/home/a"}), false));
    EXPECT_STREQ(dr.getroot().c_str(), "/home/a");
}

TEST(include, several_sources_leq_and_exact)
{
    kptest::tempdir tmp;
    kptest::logcapture log(tmp);
    std::string home = tmp.file("home");
    mkdir(home.c_str(), 0755);
    mkdir((home + "/a").c_str(), 0755);
    mkdir((home + "/b").c_str(), 0755);
    for (int grouping : {0, 2}) {
        SCOPED_TRACE(grouping);
        include set(grouping);
        ASSERT_TRUE(set.init(list({home + "/a", home + "/b"}), true));
        EXPECT_TRUE(set.needtocheck());
        // Several absolute sources give "/" as root even though both lie under the same home
        // folder. leq has to narrow the walk down from there.
        EXPECT_STREQ(set.getroot().c_str(), "/");
        EXPECT_EQ(set.sources().size(), 2u);
        // leq holds for a source and for a folder above one, but not below a source: home and
        // home/a pass, home/a/x does not.
        struct {
            std::string path;
            bool leq;
        } cases[] = {
            // A folder beside home, never on the way to the sources wherever the test folder lies.
            {home, true},           {home + "/a", true}, {tmp.file("elsewhere"), false},
            {home + "/a/x", false}, {home + "/b", true},
        };
        for (const auto &c : cases)
            EXPECT_EQ(set.leq(P(c.path)), c.leq) << c.path;
        EXPECT_TRUE(set.exact(P(home + "/a"), true));
        // The home folder passes leq because it leads to the sources, yet it is not a source, so
        // exact refuses it.
        EXPECT_FALSE(set.exact(P(home), true));
    }
    // Letters are compared without case.
    include set(0);
    ASSERT_TRUE(set.init(list({"/Home/a", "/home/b"}), false));
    EXPECT_TRUE(set.leq(P("/HOME")));
}

TEST(include, volume_groups)
{
    kptest::logcapture log;
    // Grouping reorders the sources so that each volume's paths lie side by side. The list vol1/a,
    // vol2/b, vol1/c becomes vol1/a, vol1/c, vol2/b, so vol1 starts at 0 with two paths and vol2
    // starts at 2.
    include set(include::group_by_volume);
    ASSERT_TRUE(set.init(list({"/vol1/a", "/vol2/b", "/vol1/c"}), false));
    ASSERT_EQ(set.volumes().size(), 2u);
    EXPECT_EQ(set.volumes()[0].incs_offset, 0u);
    EXPECT_EQ(set.volumes()[0].num_paths, 2u);
    EXPECT_EQ(set.volumes()[1].incs_offset, 2u);
    EXPECT_STREQ(set.sources()[2].c_str(), "/vol2/b");
    // These start values differ from the expected results, so the checks below prove that
    // volumematch wrote all three.
    uint32_t offset = 9, size = 9;
    bool isparent = true;
    ustring mt;
    EXPECT_TRUE(set.volumematch(P("/vol2/b/x"), offset, size, isparent, mt));
    EXPECT_EQ(offset, 2u);
    EXPECT_EQ(size, 1u);
    EXPECT_FALSE(isparent);
    EXPECT_FALSE(set.volumematch(P("/vol3"), offset, size, isparent, mt));
    EXPECT_FALSE(set.leq(P("/vol3")));
    EXPECT_TRUE(set.leq(P("/vol1")));
    // The volume vol2 is known, but a does not lead to its one source b, so a matching volume is
    // not enough for leq.
    EXPECT_FALSE(set.leq(P("/vol2/a")));
}

TEST(include, refused_lists)
{
    kptest::logcapture log;
    struct {
        std::initializer_list<std::string> items;
        const char *error;
    } cases[] = {
        {{"/a", "b"},
         "Path arguments must all be absolute or all relative (as indicated by first argument), but not "
         "both. Argument 'b' does not match style of first argument '/a'."},
        {{"a", "."},
         "Dot or dot dot relative directory paths are not currently implemented with multiple source paths."},
        {{"/a", "/b/../c"},
         "Dot or dot dot cannot be used anywhere in a directory path when multiple source paths are "
         "specified."},
    };
    for (const auto &c : cases) {
        include set(0);
        // The disk is not consulted, so the refusal rests on the form of the paths alone. A
        // refused list leaves numFileSys at 0.
        EXPECT_FALSE(set.init(stringlist(list(c.items)), false));
        EXPECT_STREQ(set.error().c_str(), c.error);
        EXPECT_EQ(set.numFileSys, 0u);
    }
    // A relative source gets "." in front.
    include rel(0);
    ASSERT_TRUE(rel.init(list({"a", "b/c"}), false));
    EXPECT_STREQ(rel.getroot().c_str(), ".");
    EXPECT_STREQ(rel.sources()[1].c_str(), "./b/c");
}

TEST(include, missing_sources)
{
    kptest::tempdir tmp;
    kptest::logcapture log(tmp);
    kptest::outputlines out;
    std::string there = tmp.file("there");
    mkdir(there.c_str(), 0755);
    include set(0);
    // One missing source is reported and left out, and init still succeeds with the other.
    EXPECT_TRUE(set.init(list({there, tmp.file("gone")}), true));
    EXPECT_EQ(set.sources().size(), 1u);
    EXPECT_TRUE(out.has("Specified source path"));

    include none(0);
    // With no source left after the check, init fails and sets the error text.
    EXPECT_FALSE(none.init(list({tmp.file("gone1"), tmp.file("gone2")}), true));
    EXPECT_STREQ(none.error().c_str(), "All paths are invalid.");
}

} // namespace
