// The two roads of a file-based recovery end to end on the appliance
// stand-in with two backups made by the engine: the command-line road
// (connection, preparation from the catalogue, run) restores the newer
// backup into a fresh folder that matches the source under diff, getfacl and
// getfattr; the request road restores two selected files and answers
// "SUCCESS", and a request whose one container cannot be prepared answers
// "FAILURE" with that container among the failed sources.
#include "agent/recover/RecoveryConnection.h"
#include "recoverydrivers.h"
#include "zqrmgr/zqr_target_mgr.h"

#include <filesystem>

using namespace drivertest;
namespace fs = std::filesystem;

namespace
{

struct RecoveryDriversAcceptance : driverfixture {
    std::string tree = sources + "/projects";
    std::string older, newer;

    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(driverfixture::SetUp());
        makeTree(tree, "first");
        older = backup(tree);
        // The newer backup sees a changed file, a new one and a removed one.
        sh("cd " + q(tree) + " && printf 'second\\n' > a.txt && printf new > 'sub dir/c.txt' && rm link" +
           " && ln -s 'sub dir/c.txt' link2 && setfattr -n user.more -v yes 'sub dir/c.txt'");
        newer = backup(tree);
        ASSERT_NE(older, newer);
        lockAppliance();
    }
};

TEST_F(RecoveryDriversAcceptance, TheCommandLineRoadRestoresTheNewerBackupWhole)
{
    std::string dest = dir.file("fresh");
    std::string list = dir.file("list");
    std::ofstream(list) << tree << "\n";
    DataTargetParams params;
    RecoverOptions options;
    RecoveryResult connection;
    zqr_target_mgr *manager = nullptr;
    std::vector<upath> files;
    ustring start;
    ASSERT_EQ(openRecoveryConnection(dest.c_str(), newer.c_str(), tree.c_str(), "fbbdemo", 'y', list.c_str(),
                                     nullptr, params, options, connection, &manager, files, start),
              0);
    ASSERT_EQ(files.size(), 1u);
    std::vector<std::string> ids{newer};
    std::vector<RecoveryJob> jobs;
    std::list<recover_chunked_asset_info> tasks;
    RecoveryResult summary;
    EXPECT_EQ(prepareBackups(&ids, "fbbdemo", options, params, files, jobs, tasks, nullptr, summary), 0);
    ASSERT_EQ(tasks.size(), 1u) << "a backup of metadata version 10 is a task record";
    EXPECT_TRUE(jobs.empty());
    EXPECT_EQ(tasks.front().backup.assetName, ustring(tree));
    EXPECT_EQ(tasks.front().backup.storageFolder, "fbbdemo");
    EXPECT_EQ(runRecoveryJobs(tasks, jobs, summary, start), 0);
    EXPECT_EQ(summary.status, "SUCCESS");
    EXPECT_EQ(summary.startTime, start);
    // A file-level recovery keeps the selected folder's full path below the destination.
    std::string restored = dest + tree;
    ASSERT_TRUE(fs::is_directory(restored)) << sh("find " + q(dest));
    EXPECT_TRUE(sameTree(tree, restored));
    EXPECT_EQ(attributesOf(tree), attributesOf(restored));
    close_target_manager(manager);
}

TEST_F(RecoveryDriversAcceptance, TheRequestRoadRestoresSelectedFilesThenReportsAFailedContainer)
{
    std::string dest = dir.file("selected");
    std::string path = dir.file("recovery_1.json");
    auto req = request(path, "Flr", tree, dest,
                       {container(newer, tree, 1, {tree + "/a.txt", tree + "/sub dir/c.txt"})});
    std::vector<recover_chunked_asset_info> results;
    RecoveryResult summary;
    int rc = runRecoveryRequest(dest.c_str(), 'y', 1, *req, nullptr, true, results, summary);
    EXPECT_EQ(rc, 0);
    writeResponseFile(path, newer, rc != 0, results, summary, req.get(), dest);
    std::string response = dir.file("recovery_1_response.json");
    EXPECT_EQ(jq(".response.status", response), "SUCCESS\n");
    EXPECT_EQ(jq(".response.applicationInstances[0].successfulSources | length", response), "1\n");
    EXPECT_EQ(jq(".errors", response), "\n");
    ASSERT_EQ(results.size(), 1u);
    std::string where = sh("find " + q(dest) + " -name a.txt");
    ASSERT_FALSE(where.empty()) << sh("find " + q(dest));
    where.pop_back();
    EXPECT_EQ(sh("cat " + q(where)), "second\n");
    std::string c = sh("find " + q(dest) + " -name c.txt");
    ASSERT_FALSE(c.empty());
    c.pop_back();
    EXPECT_EQ(sh("cat " + q(c)), "new");
    EXPECT_EQ(sh("getfattr -d --absolute-names " + q(c) + " | tail -n +2"),
              sh("getfattr -d --absolute-names " + q(tree + "/sub dir/c.txt") + " | tail -n +2"));
    EXPECT_EQ(sh("getfacl -p " + q(where) + " | tail -n +2"),
              sh("getfacl -p " + q(tree + "/a.txt") + " | tail -n +2"));
    EXPECT_FALSE(fs::exists(dest + "/b.bin")) << "only the selected files come back";

    // The newer backup's metadata database cannot be opened on the data target.
    results.clear();
    ASSERT_EQ(
        zqpstub_faults(
            ("zqp_open_file(*" + newer + ".rec)=5034;zqp_open_file_ext(*" + newer + ".rec)=5034").c_str()),
        0);
    std::string path2 = dir.file("recovery_2.json");
    auto failing = request(path2, "Flr", tree, dest, {container(newer, tree, 2, {tree + "/a.txt"})});
    rc = runRecoveryRequest(dest.c_str(), 'y', 1, *failing, nullptr, true, results, summary);
    EXPECT_NE(rc, 0);
    writeResponseFile(path2, newer, rc != 0, results, summary, failing.get(), dest);
    std::string response2 = dir.file("recovery_2_response.json");
    EXPECT_EQ(jq(".response.status", response2), "FAILURE\n");
    EXPECT_EQ(jq(".response.applicationInstances[0].failedSources | map(.backupTime + \" \" + .taskId) | "
                 "join(\",\")",
                 response2),
              newer + " task-2\n");
    EXPECT_EQ(jq(".response.applicationInstances[0].failedSources[0].errorCode", response2), "ARF0001\n");
}

} // namespace
