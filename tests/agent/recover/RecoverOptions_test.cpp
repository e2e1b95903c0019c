// The recovery options' mapping of backup paths to destinations: with and
// without the folders kept, back to the source, folders named by their own
// name, the rename of a requested folder applied to the paths below it, and
// a parent map that loops refused instead of followed for ever.
#include "agent/recover/RecoverOptions.h"

#include <gtest/gtest.h>
#include <string>

namespace
{

TEST(RecoverOptions, PathsMapToTheirDestinations)
{
    struct {
        bool keepHierarchy, restoreToSource, directory;
        const char *source, *destination;
    } rows[] = {
        {true, false, false, "/home/u/a.txt", "/restore/home/u/a.txt"},
        {false, false, false, "/home/u/a.txt", "/restore/a.txt"},
        {false, true, false, "/home/u/a.txt", "/home/u/a.txt"},
        {true, true, false, "/home/u/a.txt", "/restore/home/u/a.txt"},
        {false, false, false, "/home/u/", "/restore/u"},
        {false, false, false, "a.txt", "/restore/a.txt"},
        {false, false, true, "", ""},
        {true, false, true, "", ""},
        {false, true, true, "", ""},
        {true, false, true, "/home/u/", "/restore/home/u/"},
    };
    for (const auto &r : rows) {
        RecoverOptions o;
        o.targetPath = "/restore/";
        o.keepHierarchy = r.keepHierarchy;
        o.restoreToSource = r.restoreToSource;
        ustring got = r.directory ? o.mapDirectory(r.source) : o.mapPath(r.source);
        EXPECT_STREQ(got.c_str(), r.destination) << r.source << " keep " << r.keepHierarchy;
    }
    RecoverOptions fresh;
    EXPECT_TRUE(fresh.keepHierarchy);
    EXPECT_EQ(fresh.progressInterval, 2);
    EXPECT_EQ(fresh.status, -1);
    EXPECT_TRUE(fresh.publishSteps);
    EXPECT_EQ(fresh.agentBus, nullptr);
}

TEST(RecoverOptions, RenamedFoldersCarryThePathsBelowThem)
{
    RecoverOptions::PathMap parents = {
        {"/home/u/a.txt", "/home/u"}, {"/home/u/sub/b", "/home/u/sub"}, {"/home/u/sub", "/home/u"}};
    RecoverOptions::PathMap renames = {{"/home/u", "/home/u-Jan0112-x"}};
    struct {
        bool query;
        const char *source, *renamed, *destination;
    } rows[] = {
        {false, "/home/u/a.txt", "/home/u-Jan0112-x/a.txt", "/restore/home/u-Jan0112-x/a.txt"},
        {false, "/home/u/sub/b", "/home/u-Jan0112-x/sub/b", "/restore/home/u-Jan0112-x/sub/b"},
        {false, "/other/c", "/other/c", "/restore/other/c"},
        {true, "", "", ""},
    };
    for (const auto &r : rows) {
        RecoverOptions o;
        o.targetPath = "/restore/";
        o.query = r.query;
        ustring source = r.source, destination;
        o.destinationFor(renames, parents, source, destination);
        EXPECT_STREQ(source.c_str(), r.renamed) << r.source;
        EXPECT_STREQ(destination.c_str(), r.destination) << r.source;
    }
}

TEST(RecoverOptions, AParentMapThatLoopsIsRefused)
{
    RecoverOptions o;
    o.targetPath = "/restore/";
    RecoverOptions::PathMap renames;
    const RecoverOptions::PathMap loops[] = {
        {{"/a", "/a"}},
        {{"/a/x", "/a"}, {"/a", "/b"}, {"/b", "/a"}},
    };
    for (const auto &parents : loops) {
        ustring source = parents.begin()->first, destination;
        EXPECT_THROW(o.destinationFor(renames, parents, source, destination), std::logic_error);
        EXPECT_TRUE(destination.empty());
    }
}

} // namespace
