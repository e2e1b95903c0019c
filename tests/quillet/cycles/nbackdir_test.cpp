// The directory cycle and its scan: a generated tree walked cycle by cycle
// with deeper directories first, 20 levels sharing one target path, the
// requeue after 250 entries without containers, groups and flush points of
// a large directory, a cancel mid-walk, and read errors that end a listing
// early: the directory is reported incomplete and the run's result shows it.
#include "quillet/run/multivolumeroot.h"
#include "tests/quillet/cycles/walkfixture.h"

#include <algorithm>
#include <gtest/gtest.h>

namespace
{

using namespace kptest;

// Adds nothing to the fixture; it gives these tests their suite name, while the tree helpers,
// flags, logs and asset counters they use are inherited.
class dirscans : public kptest::walkfixture
{
};

TEST_F(dirscans, group_sizes_follow_bigdirgroup)
{
    struct row {
        int big, entries, flush;
    };
    // The rows fit one rule: zero or less takes the default of 50000, a smaller group than 100 is
    // raised to 100, and the flush interval is a tenth of the group but at least 50. So 40 gives
    // 100 and 50, 499 keeps 499 but still flushes at 50, and 1000 flushes at 100.
    const row rows[] = {{0, 50000, 5000}, {-3, 50000, 5000}, {40, 100, 50}, {99, 100, 50},
                        {150, 150, 50},   {499, 499, 50},    {500, 500, 50}, {1000, 1000, 100}};
    for (const row &r : rows) {
        nbackdir::groupsizes g = nbackdir::sizesfor(r.big);
        EXPECT_EQ(g.maxentries, r.entries) << r.big;
        EXPECT_EQ(g.flush_interval, r.flush) << r.big;
    }
}

TEST_F(dirscans, a_tree_is_walked_once_with_deeper_directories_first)
{
    mkdir("a");
    mkdir("a/x");
    mkdir("b");
    mkfile("top");
    mkfile("a/fa");
    mkfile("a/x/fx");
    mkfile("b/fb");
    mkfile("a/x/.hidden");
    toproot *root = walk();
    EXPECT_EQ(root->reported, 1);
    EXPECT_EQ(root->childerror, 0);
    EXPECT_EQ(seen(), (std::set<std::string>{"top", "a/fa", "a/x/fx", "a/x/.hidden", "b/fb"}));
    const std::vector<std::string> &p = files().paths;
    // Gives a file's position in the order of backup. A name that is not found yields the size of
    // the list and would count as last, so the comparisons below rely on the set check above
    // having found all five files.
    auto at = [&](const std::string &rel) {
        return std::find(p.begin(), p.end(), dir.file(rel)) - p.begin();
    };
    // a's subdirectory x (depth 5) is taken before a's sibling b (depth 3).
    EXPECT_LT(at("a/x/fx"), at("b/fb"));
    EXPECT_LT(at("top"), at("a/fa")) << "files of a directory run before its subdirectories";
    // The five files include the hidden one. The three folders are a, a/x and b; the top is not
    // counted as a folder but does count as a completed directory, hence four.
    EXPECT_EQ(asset.files, 5);
    EXPECT_EQ(asset.folders, 3);
    EXPECT_EQ(asset.completeddirs, 4);
    EXPECT_EQ(ctx->opendirs, 0u);
    EXPECT_TRUE(asset.prepared);
    delete root;
}

TEST_F(dirscans, twenty_levels_deep_share_the_target_path_of_the_top)
{
    std::string rel;
    for (int i = 0; i < 20; i++) {
        // The separator is left out at the first level, giving d0, d0/d1 and so on, and each
        // directory is made before the one inside it.
        rel += (i ? "/d" : "d") + std::to_string(i);
        mkdir(rel);
        mkfile(rel + "/f");
    }
    toproot *root = walk();
    EXPECT_EQ(root->childerror, 0);
    EXPECT_EQ(files().paths.size(), 20u);
    EXPECT_EQ(files().paths.back(), dir.file(rel + "/f")) << "the deepest directory's file comes last";
    for (const std::string &t : files().targets)
        EXPECT_EQ(t, dir.path());
    delete root;
}

TEST_F(dirscans, without_containers_a_directory_requeues_itself_every_250_entries)
{
    mkfiles("", 600);
    xslots[2] = 0x10;
    toproot *root = walk();
    EXPECT_EQ(root->childerror, 0);
    EXPECT_EQ(files().paths.size(), 600u);
    // The 600 files pass 250 and 500, and the remaining hundred finish without another requeue.
    EXPECT_EQ(log.count("Requeueing self after"), 2);
    EXPECT_TRUE(log.has("Requeueing self after 250 elements"));
    EXPECT_TRUE(log.has("Requeueing self after 500 elements"));
    EXPECT_EQ(out.count("Number of files, folders processed = "), 1) << "at 500 files and folders";
    ASSERT_FALSE(asset.progress.empty());
    // The last progress text is still the one from 500, although 600 files were backed up: the end
    // of the walk adds no further one.
    EXPECT_EQ(asset.progress.back().second, "500,0 files, folders processed for asset asset");
    delete root;
}

TEST_F(dirscans, with_containers_the_same_directory_is_walked_in_one_call)
{
    mkfiles("", 600);
    mkdir("s1");
    mkdir("s2");
    mkfile("s1/f");
    mkfile("s2/f");
    xslots[2] = 0x10;
    toproot *root = walk("", true);
    EXPECT_EQ(root->childerror, 0);
    EXPECT_EQ(files().paths.size(), 602u);
    // The same 600 files cause two requeues without containers, so zero here shows the difference
    // the containers make. The two files in s1 and s2 bring the total to 602.
    EXPECT_EQ(log.count("Requeueing self after"), 0);
    delete root;
}

TEST_F(dirscans, a_large_directory_is_read_in_groups_with_flush_points)
{
    mkfiles("", 248); // 250 entries with the dot entries
    flags.bigdirgroup = 100;
    xslots[2] = 0x10;
    toproot *root = walk();
    EXPECT_EQ(root->childerror, 0);
    EXPECT_EQ(files().paths.size(), 248u);
    EXPECT_EQ(seen().size(), 248u) << "every file once across the groups";
    // The 250 entries split into groups of 100, 100 and 50. The line is written when another group
    // follows, so the last group adds none.
    EXPECT_EQ(out.count("Processing large directory"), 2) << "the groups followed by another";
    EXPECT_TRUE(out.has("(group 1, 100 >= 100 entries)"));
    // A group of 100 has a flush interval of 50, because a tenth of it would fall below the
    // minimum.
    EXPECT_GE(log.count("Flushing direlems at"), 2);
    delete root;
}

TEST_F(dirscans, a_cancel_mid_walk_stops_the_walk_and_fails_the_directory)
{
    mkdir("a");
    mkfiles("a", 40);
    mkfiles("", 40);
    files().stopafter = 10;
    toproot *root = walk();
    EXPECT_EQ(root->reported, 1);
    EXPECT_NE(root->childerror, 0);
    // Only an upper bound is checked: 80 files exist, and the walk may get somewhat past the tenth
    // before it stops.
    EXPECT_LT(files().paths.size(), 80u);
    ASSERT_FALSE(asset.statuses.empty());
    EXPECT_EQ(asset.statuses.front().first, 0) << "no cancel flag on the asset: failed";
    // A walk that was cut short must still close the directories it had open.
    EXPECT_EQ(ctx->opendirs, 0u);
    delete root;
}

TEST_F(dirscans, a_read_error_in_a_later_group_reports_the_directory_incomplete)
{
    struct row {
        bool cont;
        int err;
    };
    // Both error numbers must end the same way when the run may not continue; the third row shows
    // that the continue flag, not the error, decides whether the asset fails.
    for (row r : {row{false, EIO}, row{false, ESTALE}, row{true, EIO}}) {
        kptest::tempdir d;
        for (int i = 0; i < 250; i++)
            std::ofstream(d.file("f" + std::to_string(1000 + i))) << "x";
        kptest::testasset a;
        // Every row gets its own asset, so the counters start at zero. The fixture's pointer must
        // be set back at the end of the row, before this local asset goes out of scope.
        walkfixture::current() = &a;
        files().paths.clear();
        flags.bigdirgroup = 100;
        flags.continue_On_Access_Denied = r.cont;
        // With groups of 100, a fault after 150 entries falls in the second group, when the first
        // has already been read. Those 150 include the two dot entries, which leaves 148 files.
        readfault::arm("", 150, r.err);
        toproot *root = new toproot(ctx);
        upath p(d.path().c_str());
        workelem *w = new workelem(nullptr, p, DIRELEMp(new DIRELEM(p)), nullptr);
        w->assetname = "asset";
        // The cycle is built by hand because the tree lies in this row's own directory. Nothing
        // else queues it: constructing it is enough for the loop below to run it.
        new nbackdir(root, w, 0, false, false, false, true, 1, 0, false, nullptr, false, false, nullptr, nullptr,
                     true);
        ctx->loop();
        // 150 entries were read; without continue-On-Access-Denied the asset
        // fails and its walk stops at once.
        if (r.cont) { EXPECT_GE(files().paths.size(), 148u) << "what was read is still backed up"; }
        // The directory counts as incomplete with either setting of the flag; what differs is
        // whether the run fails or shows a skipped folder.
        EXPECT_EQ(a.incompletedirs, 1);
        EXPECT_TRUE(out.has("Listing of directory \"" + d.path() + "\" is incomplete"));
        if (r.cont) {
            EXPECT_EQ(root->childerror, 0);
            EXPECT_EQ(a.skipfolders, 1) << "shown as a skipped folder";
        } else {
            EXPECT_NE(root->childerror, 0) << "the run's result shows the cut listing";
            ASSERT_FALSE(a.statuses.empty());
            EXPECT_EQ(a.statuses.front().first, 0);
        }
        delete root;
        walkfixture::current() = &asset;
    }
}

TEST_F(dirscans, a_read_error_in_the_first_group_fails_the_asset_or_skips_the_directory)
{
    mkdir("bad");
    mkfiles("bad", 5);
    mkfile("ok");
    // Both passes share the fixture's asset, and the failing one runs first. Without the resets
    // its alert would still be there when the second pass expects none.
    for (bool cont : {false, true}) {
        files().paths.clear();
        asset.statuses.clear();
        asset.alert.clear();
        asset.active = true;
        asset.skipfolders = 0;
        flags.continue_On_Access_Denied = cont;
        // The fault strikes before the first entry, so nothing of this directory has been read,
        // unlike an error in a later group.
        readfault::arm("/bad", 0, EACCES);
        toproot *root = walk();
        EXPECT_TRUE(said("<5244>: Unable to open directory \"" + dir.file("bad") + "\""));
        if (cont) {
            EXPECT_EQ(root->childerror, 0);
            EXPECT_TRUE(out.has("Unable to process: " + dir.file("bad") + " , skipping this directory."));
            EXPECT_EQ(asset.skipfolders, 1);
            EXPECT_TRUE(asset.alert.empty());
        } else {
            EXPECT_NE(root->childerror, 0);
            EXPECT_EQ(asset.alert, "Unable to backup the directory due to permission or locked state.");
        }
        // The file beside the bad directory is backed up even when the asset fails, since a
        // directory's files run before its subdirectories.
        EXPECT_EQ(seen().count("ok"), 1u);
        delete root;
    }
}

TEST_F(dirscans, a_missing_file_cycle_fails_the_directory_instead_of_dropping_files)
{
    mkfile("a");
    // The walk starts files through this hook. With it null there is nothing to hand the file to,
    // and the run must end with an error rather than succeed without the file.
    nbackdir::startfile = nullptr;
    toproot *root = walk();
    EXPECT_NE(root->childerror, 0);
    EXPECT_TRUE(out.has("No file cycle for '" + dir.file("a") + "'."));
    delete root;
}

TEST_F(dirscans, a_top_directory_is_handed_to_a_parallel_path_by_target)
{
    mkdir("a");
    mkfiles("a", 30);
    mkfiles("", 30);
    flags.parallel_type = 1;
    flags.max_host_streams = 2;
    multivolumeroot *mvr = new multivolumeroot(ctx, ctx->todo_queue, true);
    xslots[2] = 0x8;
    toproot *root = walk("", false, mvr);
    EXPECT_EQ(root->childerror, 0);
    EXPECT_EQ(files().paths.size(), 60u);
    // The file count would be 60 without a handover too; this log line is what shows that one took
    // place.
    EXPECT_TRUE(log.has("changing track"));
    delete mvr;
    delete root;
}

TEST_F(dirscans, a_directory_name_over_255_bytes_follows_the_long_name_policy)
{
    // No local file system holds such a name; the policy is decided on the
    // name before the failed open is looked at.
    std::string longname(300, 'n');
    struct row {
        int policy;
        bool cont;
        bool fails;
        const char *alert;
    };
    // Policy 2 fails the backup even when the run may continue on denied access, while policy 1
    // leaves the outcome to that flag.
    const row rows[] = {
        {2, true, true, "Failing the backup as a folder with name length more than 255 bytes encountered."},
        {1, true, false, ""},
        {1, false, true, "Unable to backup the directory due to permission or locked state."},
        // Without a policy the open failure stands; at the top it fails the asset.
        {0, true, true, "Unable to backup the directory due to permission or locked state."},
    };
    // Static so that the lambda can read it without a capture while the loop changes it from row
    // to row.
    static int policy = 0;
    nbackdir::longnamepolicy = [](const utar_flags_info *) { return policy; };
    for (const row &r : rows) {
        SCOPED_TRACE(r.policy);
        policy = r.policy;
        flags.continue_On_Access_Denied = r.cont;
        // The second row expects an empty alert, so the text left by the first must be cleared.
        asset.alert.clear();
        asset.active = true;
        toproot *root = walk(longname);
        EXPECT_EQ(root->childerror != 0, r.fails);
        EXPECT_EQ(asset.alert, r.alert);
        if (!r.fails) { EXPECT_TRUE(out.has("Unable to process: " + dir.file(longname) + " , skipping this directory.")); }
        delete root;
    }
    // The output gathers over all four rows, so a count of one means that policy 2 alone wrote
    // this line.
    EXPECT_EQ(out.count("Failing backup on account of name length exceeding '255' bytes"), 1);
    EXPECT_EQ(out.count("Unable to open directory"), 1) << "only without a policy is the open failure reported";
    // The hook belongs to the class and not to one cycle, so left set it would still apply to
    // walks after this test.
    nbackdir::longnamepolicy = nullptr;
}

} // namespace
