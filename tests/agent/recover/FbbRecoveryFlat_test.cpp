// File-level recoveries on the command-line road of a backup made by the
// engine, with and without the folders above the selected paths: a selected
// folder comes back whole (contents, links, ACLs, extended attributes, folder
// modes) directly below the destination, a selected file likewise, two
// folders side by side, the backup's own root under its full path, and a
// second recovery of a folder that is there already goes to a renamed folder
// that holds the whole of it. Keeping the hierarchy puts the selection under
// its full path.
#include "agent/recover/RecoveryConnection.h"
#include "recoverydrivers.h"
#include "zqrmgr/zqr_target_mgr.h"

#include <filesystem>

using namespace drivertest;
namespace fs = std::filesystem;

namespace
{

// What the tools say of a file or tree, relative to it: ACLs, extended
// attributes, the mode of every entry and the target of every link.
std::string metadataOf(const std::string &path)
{
    fs::path p(path);
    std::string at = fs::is_directory(fs::symlink_status(p)) ? path : p.parent_path().string();
    std::string what = fs::is_directory(fs::symlink_status(p)) ? "." : q(p.filename().string());
    return sh("cd " + q(at) + " && getfacl -R -p " + what + " && getfattr -d -h -R " + what + " && find " +
              what + " -printf '%P %y %m %l\\n' | sort");
}

struct FlatCase {
    const char *name;
    bool keepHierarchy;
    std::vector<std::string> selected; // below the tree; an empty name is the tree itself
    // Each source below the tree with its place below the destination;
    // "<tree>" stands for the tree's full path.
    std::vector<std::pair<std::string, std::string>> comes;
    std::string top;          // what the destination holds, sorted and joined by '|'
    bool incremental = false; // recovered from an incremental after a change
};

void PrintTo(const FlatCase &c, std::ostream *os)
{
    *os << c.name;
}

struct flatfixture : driverfixture {
    std::string tree = sources + "/projects";
    std::string id;

    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(driverfixture::SetUp());
        makeTree(tree, "first");
        sh("cd " + q(tree) + " && mkdir -p 'sub dir/deep' other && printf c > 'sub dir/deep/c.txt'" +
           " && printf d > other/d.txt && ln -s ../a.txt other/up && chmod 0750 'sub dir'" +
           " && chmod 0700 'sub dir/deep' && setfacl -m u:nobody:rx other && setfattr -n user.f -v o other");
        id = backup(tree);
    }

    // A change below every folder, then an incremental of it; its id. The
    // appliance is locked only after the backups.
    std::string incremental()
    {
        sh("cd " + q(tree) + " && printf 'second\\n' >> a.txt && printf new > 'sub dir/deep/new.txt'" +
           " && rm other/d.txt && chmod 0711 'sub dir/deep'");
        std::string out = sh("ZQPSTUB_AUTOCREATE=1 " + q(KP_FBBDEMO) + " backup " + q(tree) + " " + q(app) +
                             " --incremental");
        std::smatch m;
        EXPECT_TRUE(std::regex_search(out, m, std::regex("backup ([0-9]+) of"))) << out;
        std::string next = m[1];
        // The readers' second name, as for the full backup.
        for (const char *kind : {"data_ss", "meta_rec"}) {
            std::string base = app + "/demo/fbbdemo/1/2.0/" + kind + "/_ts10k_";
            std::string reader = base + std::to_string(std::stoull(next) / 10000);
            std::string name = next + (std::string(kind) == "data_ss" ? ".ss" : ".rec");
            sh("mkdir -p " + q(reader) + " && ln -f " + q(base + next.substr(0, 6) + "/" + name) + " " +
               q(reader + "/" + name));
        }
        return next;
    }

    // The command-line road with the selected paths; the run's status.
    int recover(const std::string &dest, const std::vector<std::string> &selected, bool keepHierarchy,
                char answer)
    {
        std::string list = dir.file("list");
        {
            std::ofstream out(list);
            for (const std::string &s : selected)
                out << s << "\n";
        }
        DataTargetParams params;
        RecoverOptions options;
        options.keepHierarchy = keepHierarchy;
        RecoveryResult connection;
        zqr_target_mgr *manager = nullptr;
        std::vector<upath> files;
        ustring start;
        int rc =
            openRecoveryConnection(dest.c_str(), id.c_str(), tree.c_str(), "fbbdemo", answer, list.c_str(),
                                   nullptr, params, options, connection, &manager, files, start);
        if (rc == 0) {
            std::vector<std::string> ids{id};
            std::vector<RecoveryJob> jobs;
            std::list<recover_chunked_asset_info> tasks;
            RecoveryResult summary;
            rc = prepareBackups(&ids, "fbbdemo", options, params, files, jobs, tasks, nullptr, summary);
            if (rc == 0) {
                EXPECT_EQ(tasks.size(), 1u);
                rc = runRecoveryJobs(tasks, jobs, summary, start);
                EXPECT_EQ(summary.status, rc == 0 ? "SUCCESS" : "FAILURE");
            }
        }
        close_target_manager(manager);
        return rc;
    }

    std::string topOf(const std::string &dest)
    {
        std::string names = sh("find " + q(dest) + " -mindepth 1 -maxdepth 1 -printf '%f\\n' | sort");
        for (char &c : names)
            if (c == '\n') c = '|';
        if (!names.empty()) names.pop_back();
        return names;
    }
};

struct FbbRecoveryFlat : flatfixture, ::testing::WithParamInterface<FlatCase> {
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(flatfixture::SetUp());
        if (GetParam().incremental) {
            std::string full = id;
            id = incremental();
            ASSERT_NE(id, full);
        }
        lockAppliance();
    }
};

struct FbbRecoveryFlatRename : flatfixture {
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(flatfixture::SetUp());
        lockAppliance();
    }
};

TEST_P(FbbRecoveryFlat, TheSelectionComesBackWholeWhereTheLayoutPutsIt)
{
    const FlatCase &c = GetParam();
    std::string dest = dir.file("out");
    std::vector<std::string> selected;
    for (const std::string &s : c.selected)
        selected.push_back(s.empty() ? tree : tree + "/" + s);
    ASSERT_EQ(recover(dest, selected, c.keepHierarchy, 'y'), 0) << sh("find " + q(dest));
    std::string top = c.top;
    // The backup's own root keeps its full path even without the hierarchy.
    std::string treeTop = fs::path(tree).relative_path().begin()->string();
    if (top == "<tree>") top = treeTop;
    EXPECT_EQ(topOf(dest), top) << sh("find " + q(dest));
    for (const auto &[source, place] : c.comes) {
        std::string from = source.empty() ? tree : tree + "/" + source;
        std::string to =
            dest + "/" + (place.rfind("<tree>", 0) == 0 ? tree.substr(1) + place.substr(6) : place);
        ASSERT_TRUE(fs::exists(fs::symlink_status(to))) << to << "\n" << sh("find " + q(dest));
        EXPECT_TRUE(sameTree(from, to));
        EXPECT_EQ(metadataOf(from), metadataOf(to));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, FbbRecoveryFlat,
    ::testing::Values(
        FlatCase{
            "AFolderGoesRightBelowTheDestination", false, {"sub dir"}, {{"sub dir", "sub dir"}}, "sub dir"},
        FlatCase{"ADeeperFolderToo", false, {"sub dir/deep"}, {{"sub dir/deep", "deep"}}, "deep"},
        FlatCase{"AFileToo", false, {"a.txt"}, {{"a.txt", "a.txt"}}, "a.txt"},
        FlatCase{"TwoFoldersSideBySide",
                 false,
                 {"sub dir", "other"},
                 {{"sub dir", "sub dir"}, {"other", "other"}},
                 "other|sub dir"},
        FlatCase{"TheRootKeepsItsFullPath", false, {""}, {{"", "<tree>"}}, "<tree>"},
        FlatCase{"KeepingTheHierarchyGivesTheFullPath",
                 true,
                 {"sub dir"},
                 {{"sub dir", "<tree>/sub dir"}},
                 "<tree>"},
        FlatCase{"AnIncrementalsFolderToo", false, {"sub dir"}, {{"sub dir", "sub dir"}}, "sub dir", true},
        FlatCase{"AnIncrementalsDeeperFolderToo",
                 false,
                 {"sub dir/deep"},
                 {{"sub dir/deep", "deep"}},
                 "deep",
                 true},
        FlatCase{"AnIncrementalsRootToo", false, {""}, {{"", "<tree>"}}, "<tree>", true},
        FlatCase{"AnIncrementalsTwoFoldersToo",
                 false,
                 {"sub dir", "other"},
                 {{"sub dir", "sub dir"}, {"other", "other"}},
                 "other|sub dir",
                 true}),
    [](const ::testing::TestParamInfo<FlatCase> &info) { return std::string(info.param.name); });

TEST_F(FbbRecoveryFlatRename, ASecondRecoveryOfAFolderGoesWholeToARenamedFolder)
{
    std::string dest = dir.file("out");
    ASSERT_EQ(recover(dest, {tree + "/sub dir"}, false, 'r'), 0) << sh("find " + q(dest));
    ASSERT_EQ(recover(dest, {tree + "/sub dir"}, false, 'r'), 0) << sh("find " + q(dest));
    std::string top = topOf(dest);
    ASSERT_EQ(top.rfind("sub dir|sub dir-" + id + "-", 0), 0u) << sh("find " + q(dest));
    ASSERT_EQ(top.find('|', 9), std::string::npos) << top;
    for (const std::string &copy : {std::string("sub dir"), top.substr(8)}) {
        EXPECT_TRUE(sameTree(tree + "/sub dir", dest + "/" + copy)) << copy;
        EXPECT_EQ(metadataOf(tree + "/sub dir"), metadataOf(dest + "/" + copy)) << copy;
    }
}

} // namespace
