// Sub-assets of large assets: which assets are cut (by the used size of
// their volume, the running total, status and previous backups), the records
// a cut by size or by list builds, the exclusion lists entered for them, the
// stream settlement, and the discovery's work folder, which never names the
// temporary folder itself or a folder outside it and goes again as far as it
// was made.
#include "quillet/fbb/nbackmain.h"
#include "quillet/fbb/savesetinfo.h"
#include "quillet/fbb/subassets.h"
#include "quillet/restore/backstate.h"
#include "tests/quillet/fbb/contextfixture.h"
#include "tests/support/tempdir.h"

#include <filesystem>
#include <fstream>
#include <map>

namespace
{

namespace fs = std::filesystem;

// The used size that the replaced volume query answers; a test sets it before split_assets,
// independently of the few bytes really on disk.
uint64_t fakeused = 0;
// The platform's own query, kept before the tests replace it.
uint64_t (*const platformused)(const char *) = nbackmain::usedspace;
// Ignores its path, so every asset of a test seems to lie on a volume with the same used size.
uint64_t used(const char *)
{
    return fakeused;
}

void put(const std::string &path, size_t bytes)
{
    // A file stream does not create folders, so the parents are made first. This also lets a test
    // rebuild a removed temporary folder with one call.
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << std::string(bytes, 'x');
}

// Each test gets a small tree and a temporary folder holding one sentinel file. Cuts by size work
// on the real bytes of the tree, while split_assets decides from the faked used size whether to
// cut at all.
class subassets : public fbbtest::contexttest
{
  protected:
    // Must stay declared before tmp and root, whose initialisers call it.
    kptest::tempdir dir;
    std::string tmp = dir.file("tmp");
    std::string root = dir.file("data");
    backstate *state = nullptr;
    nbackmain *m = nullptr;

    void SetUp() override
    {
        contexttest::SetUp();
        fs::create_directories(tmp);
        // The sentinel shows that a clean-up removes the discovery's own files and not the whole
        // temporary folder.
        put(tmp + "/keep", 3);
        flags.fwdquoralinktmpdir = tmp.c_str();
        // The same 90 that the direct create_chunks calls pass as their last argument.
        flags.container_threshold = 90;
        // Folders of their own size beside bytes of the root's own.
        put(root + "/x/f", 300);
        put(root + "/y/f", 120);
        put(root + "/z/f", 200);
        put(root + "/own", 200);
        state = new backstate(stringlist(), false, 0, false, stringlist(), false);
        ctx->runstate = state;
        m = new nbackmain(ctx, &flags, &flags);
        nbackmain::usedspace = used;
    }
    void TearDown() override
    {
        delete m;
        // The query pointer is static and outlives the fixture, so leaving the fake in place would
        // feed later tests its sizes.
        nbackmain::usedspace = platformused;
        // The context must let go of the run state before that is deleted, or it would keep a
        // dangling pointer.
        ctx->runstate = nullptr;
        delete state;
        contexttest::TearDown();
    }
    // The key and the path differ on purpose: sub-assets are named after the key, as in /data_0,
    // while messages and discovery use the path. The returned pointer is the record the context
    // holds, so a test can change it after adding it.
    savesetinfo *add(const std::string &key, const std::string &path)
    {
        savesetinfo *a = new savesetinfo();
        a->assetname = path.c_str();
        a->savesetid = key.c_str();
        ctx->add_asset(key.c_str(), a);
        return a;
    }
    // Nothing but the sentinel is left in the temporary folder.
    bool tmpclean()
    {
        std::vector<std::string> left;
        for (auto &e : fs::directory_iterator(tmp))
            left.push_back(e.path().filename());
        // Comparing with the whole list fails both when something is left over and when the
        // sentinel itself is gone. With one expected name, the unspecified order of the directory
        // iterator does not matter.
        return left == std::vector<std::string>{"keep"};
    }
};

TEST_F(subassets, a_cut_by_size_or_by_list_names_its_sub_assets_by_key_and_index_in_path_order)
{
    struct row {
        const char *what;
        bool bysize;
        std::vector<std::string> paths; // by list: the roots given
    };
    // The list is unsorted so that a sort would show, and its /a and /m are not in the tree, so
    // the list form takes paths without needing them on disk.
    const row rows[] = {
        {"by size", true, {}},
        {"by list", false, {root + "/z", root + "/a", root + "/m"}},
        {"by an empty list", false, {}},
    };
    for (const row &r : rows) {
        savesetinfo parent;
        parent.assetname = root.c_str();
        // Set on the parent only; the loop below expects each sub-asset to have inherited the
        // previous backup and the level.
        parent.prevbackupid = "P1";
        parent.level = 1;
        bool cut;
        if (r.bysize) {
            cut = m->create_chunks(root.c_str(), parent, "/data", 100, 90);
        } else {
            std::vector<ustring> list;
            for (const std::string &p : r.paths)
                list.push_back(p.c_str());
            cut = m->create_chunks(parent, "/data", list);
        }
        // The return value says whether any sub-asset was made, so an empty list gives false and
        // leaves the parent without records.
        EXPECT_EQ(cut, !parent.subassets.empty()) << r.what;
        EXPECT_EQ(parent.subassetcount, parent.subassets.size()) << r.what;
        // The chunk paths in the order the sub-assets were numbered.
        std::map<int, std::string> byindex;
        uint64_t bytes = 0;
        for (auto &[name, s] : parent.subassets) {
            EXPECT_EQ(std::string(name.c_str()), "/data_" + std::to_string(s.index)) << r.what;
            EXPECT_EQ(std::string(s.prevbackupid.c_str()), "P1") << r.what;
            EXPECT_EQ(s.level, 1) << r.what;
            // Names are a poor order, since as text /data_10 comes before /data_2; the numeric
            // index restores the order in which the chunks were numbered.
            byindex[s.index] = s.name.c_str();
            bytes += s.size;
        }
        std::vector<std::string> order;
        for (auto &e : byindex)
            order.push_back(e.second);
        if (r.bysize) {
            EXPECT_GT(order.size(), 1u);
            EXPECT_TRUE(std::is_sorted(order.begin(), order.end())) << r.what;
            // The tree holds 300 + 120 + 200 bytes in its folders and 200 of the root's own, 820
            // in all. A smaller sum would mean lost bytes, a larger one bytes counted in two
            // sub-assets.
            EXPECT_EQ(bytes, 820u) << "every byte of the tree lies in one sub-asset";
            EXPECT_TRUE(out.has("Created " + std::to_string(order.size()) +
                                " sub-assets (chunks) for the asset '" + root + "'."));
        } else {
            // A list keeps its own order.
            EXPECT_EQ(order, r.paths) << r.what;
        }
        EXPECT_TRUE(tmpclean()) << r.what;
    }
    // The empty list still logs its line, with a count of 0.
    EXPECT_TRUE(out.has("Created 0 sub-assets (chunks) for the asset '" + root + "'."));
}

TEST_F(subassets, a_sub_asset_that_leaves_folders_to_others_gets_them_excluded)
{
    savesetinfo parent;
    ASSERT_TRUE(m->create_chunks(root.c_str(), parent, "/data", 100, 90));
    int filtered = 0;
    for (auto &[name, s] : parent.subassets) {
        // Only a sub-asset that leaves something to others carries a filter; the count below keeps
        // the loop from passing without having checked one.
        if (!s.usefilter) continue;
        filtered++;
        EXPECT_TRUE(
            out.has("\tExclusion list for assets= '" + std::string(s.name.c_str()) + "' is the following: "));
    }
    // The root's own bytes make a sub-asset that leaves its sub-folders out.
    ASSERT_GT(filtered, 0);
    // The exclusions land in the run state's list, which the fixture attached to the context. The
    // file own is not among them, because its bytes belong to the root's own sub-asset.
    for (const char *sub : {"/x", "/z"})
        EXPECT_EQ(state->excludes.ismember(upath(ustring((root + sub).c_str()))), 1) << sub;
    EXPECT_EQ(state->excludes.ismember(upath(ustring((root + "/own").c_str()))), 0);
}

TEST_F(subassets, which_assets_are_cut_follows_the_used_size_the_total_and_the_previous_backup)
{
    const uint64_t G = 1ull << 30;
    struct row {
        const char *what;
        uint64_t used;
        int32_t status;
        std::string discovery, prev;
        int32_t level;
        uint32_t othersubs; // sub-assets of an asset already discovered
        bool tried;         // create_chunks ran
        bool skipline;      // "Skipping chunking for"
    };
    // With a chunk size of 64 GiB the border is 128 GiB: 100 is skipped with a line, 129 is tried.
    // The other refusals leave no skip line, so tried and skipline can both be false.
    const row rows[] = {
        {"100 GiB used, not more than twice 64", 100 * G, 2, "", "", 0, 0, false, true},
        {"129 GiB used", 129 * G, 2, "", "", 0, 0, true, false},
        {"status 13 is never cut", 129 * G, 13, "", "", 0, 0, false, false},
        {"already discovered", 129 * G, 2, "d1", "", 0, 0, false, false},
        {"discovered and incremental goes on", 129 * G, 2, "d1", "P", 0, 0, true, false},
        {"level with a previous backup", 129 * G, 2, "", "P", 1, 0, false, false},
        {"total at 4999 still cuts", 129 * G, 2, "", "", 0, 4999, true, false},
        {"total above 4999 leaves it whole, silently", 129 * G, 2, "", "", 0, 5000, false, false},
    };
    int n = 0;
    for (const row &r : rows) {
        // The map holds plain pointers, so the records are deleted before it is cleared for the
        // next row.
        for (auto &e : ctx->assets)
            delete e.second;
        ctx->assets.clear();
        // A path of its own per row keeps the rows' lines apart.
        std::string root = dir.file("r" + std::to_string(n++));
        put(root + "/f", 10);
        flags.chunkersize = 64 * G;
        flags.backup_level = r.level;
        // The running total spans assets: this one is already discovered and adds its sub-assets
        // before /data is considered.
        if (r.othersubs) {
            savesetinfo *o = add("/a", "/a");
            o->discovery = "d0";
            for (uint32_t i = 0; i < r.othersubs; i++)
                o->subassets[ustring::sprintf("/a_%u", i)].index = (int32_t)i;
        }
        savesetinfo *a = add("/data", root);
        a->status = r.status;
        a->discovery = r.discovery.c_str();
        a->prevbackupid = r.prev.c_str();
        fakeused = r.used;
        m->split_assets(2);
        EXPECT_EQ(out.has("Trying to create chunks for '" + root + "' with chunker size 64 GB"), r.tried)
            << r.what;
        // This line gives plain bytes, 107374182400 against 68719476736 for the first row, while
        // the line above gives the chunk size in GB.
        EXPECT_EQ(out.has("Skipping chunking for '" + root + "' as used volume size " +
                          std::to_string(r.used) + " is less than twice the chunk size " +
                          std::to_string(64 * G) + ". Static chunking will be done if required."),
                  r.skipline)
            << r.what;
        // A 64 GiB chunk over a small tree is one chunk.
        if (r.tried) {
            EXPECT_TRUE(out.has("Created only one chunk for '" + root + "'.")) << r.what;
        }
        // Holds for the tried rows too, because a single chunk is not recorded as a sub-asset.
        EXPECT_TRUE(a->subassets.empty()) << r.what;
    }
}

TEST_F(subassets, a_path_that_is_no_folder_is_skipped_with_used_size_0)
{
    nbackmain::usedspace = platformused;
    // A folder gives a used size above 0, so the 0 expected below comes from the path being a
    // file.
    EXPECT_GT(platformused(root.c_str()), 0u);
    // The smallest chunk size puts the border at 2, so nearly any used size would pass and only a
    // 0 or 1 is skipped.
    flags.chunkersize = 1;
    add("/own", root + "/own");
    m->split_assets(1);
    EXPECT_TRUE(out.has("Skipping chunking for '" + root +
                        "/own' as used volume size 0 is less than twice the chunk size 1."));
}

TEST_F(subassets, the_stream_count_settles_parallelism)
{
    struct row {
        const char *what;
        bool split; // the asset is cut
        size_t npaths;
        uint32_t streams;
        bool parallel;
    };
    // The 0 streams of the last row is not an expectation; that row takes its number from the
    // asset's own sub-asset count.
    const row rows[] = {
        {"one path, one stream", false, 1, 1, false},
        {"two paths, one stream", false, 2, 1, true},
        {"one path cut into several streams", true, 1, 0, true},
    };
    for (const row &r : rows) {
        for (auto &e : ctx->assets)
            delete e.second;
        ctx->assets.clear();
        // split_assets changes these flags, turning parallel off and the streams to 1 in the first
        // row, so each row sets them again.
        flags.parallel = true;
        flags.max_host_streams = 8;
        flags.chunkersize = 100;
        // Against a chunk size of 100 the border is 200: 1000 is cut and 10 is not.
        fakeused = r.split ? 1000 : 10;
        savesetinfo *a = add("/data", root);
        m->split_assets(r.npaths);
        uint32_t streams = r.split ? a->subassetcount : r.streams;
        if (r.split) {
            EXPECT_GT(streams, 1u) << r.what;
        }
        EXPECT_EQ(ctx->assetcount, streams) << r.what;
        EXPECT_EQ(flags.parallel, r.parallel) << r.what;
        EXPECT_EQ(flags.max_host_streams, r.parallel ? 8 : 1) << r.what;
    }
    // Without a chunker size only a disaster-recovery asset is offered to
    // the list form, with an empty list.
    flags.chunkersize = 0;
    // Reuses the record that the last row of the table left in the context.
    ctx->asset("/data")->kind = 1;
    m->split_assets(1);
    EXPECT_TRUE(out.has("Created 0 sub-assets (chunks) for the asset '" + root + "'."));
}

TEST_F(subassets, a_cancelled_or_failed_discovery_leaves_the_asset_whole)
{
    savesetinfo *a = add("/data", root);
    a->cancelled = 1;
    EXPECT_FALSE(m->create_chunks(root.c_str(), *a, "/data", 100, 90));
    // Cancelling and failing both return false, but only cancelling changes the outcome of the
    // asset; the failed one below ends as IN_PROGRESS and goes on as one chunk.
    EXPECT_EQ(a->status, savesetinfo::CANCELED);
    EXPECT_TRUE(a->subassets.empty());
    EXPECT_TRUE(tmpclean());

    savesetinfo *b = add("/gone", dir.file("gone"));
    EXPECT_FALSE(m->create_chunks(b->assetname, *b, "/gone", 100, 90));
    EXPECT_EQ(out.count("occurred while creating the chunks. Proceeding with only one chunk for '" +
                        dir.file("gone") + "'."),
              1);
    EXPECT_EQ(b->status, savesetinfo::IN_PROGRESS);
    EXPECT_TRUE(tmpclean());
}

TEST_F(subassets, the_work_folder_stays_inside_the_temporary_folder_whatever_the_key)
{
    // Joined plainly to the temporary folder, these keys would name the folder itself, its parents
    // or a place elsewhere.
    for (const char *key : {"/", "..", "../..", "/data/../../etc", "", "/data"}) {
        ustring work = subasset_workfolder(tmp.c_str(), key);
        std::string text = work.c_str();
        ASSERT_EQ(text.back(), '/') << key;
        // Resolves any .. without needing the folder to exist. The trailing slash is cut first,
        // since a path ending in one has an empty file name.
        fs::path w = fs::weakly_canonical(fs::path(text.substr(0, text.size() - 1)));
        EXPECT_EQ(w.parent_path(), fs::path(tmp)) << key;
        EXPECT_NE(w.filename(), "") << key;
        savesetinfo a;
        a.assetname = root.c_str();
        EXPECT_TRUE(m->create_chunks(root.c_str(), a, key, 100, 90)) << key;
        EXPECT_TRUE(tmpclean()) << key;
        // The clean-up must not reach the source tree, whatever the key was.
        EXPECT_TRUE(fs::exists(root + "/own")) << key;
    }
    // A missing temporary folder is made and goes again; a work folder that
    // was there keeps everything but the discovery's own files.
    fs::remove_all(tmp);
    savesetinfo a;
    EXPECT_TRUE(m->create_chunks(root.c_str(), a, "/", 100, 90));
    EXPECT_FALSE(fs::exists(tmp));
    std::string work = subasset_workfolder(tmp.c_str(), "/").c_str();
    // The same key gives the same work folder, so this file lies where the next discovery will
    // work. It also makes the temporary folder again.
    put(work + "mine", 1);
    savesetinfo b;
    EXPECT_TRUE(m->create_chunks(root.c_str(), b, "/", 100, 90));
    std::vector<std::string> left;
    for (auto &e : fs::directory_iterator(work))
        left.push_back(e.path().filename());
    EXPECT_EQ(left, std::vector<std::string>{"mine"});
}

} // namespace
