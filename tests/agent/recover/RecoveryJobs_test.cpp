// The job records of the command-line road as the preparation makes them: an
// engine backup whose metadata database says version 2 becomes a RecoveryJob
// and is recovered whole on the image road (-r) or file by file on the
// file-level road, each restored tree compared with its source (diff, cmp,
// stat, readlink, getfacl, getfattr); a backup of the Oruvel layout gets the
// symbolic links of its link file.
#include "agent/recover/RecoverCommandLine.h"
#include "agent/recover/RecoveryConnection.h"
#include "agent/recover/RecoveryRequest.h"
#include "bxr/lib/bxrdirs.h"
#include "recoverydrivers.h"
#include "tests/support/fdcapture.h"
#include "zqrmgr/zqr_target_mgr.h"

#include <filesystem>
#include <sys/stat.h>

using namespace drivertest;
namespace fs = std::filesystem;

namespace
{

// What stat says of a path that matters to a restore: type, mode, owner, size, modification time.
std::string statOf(const std::string &path)
{
    return sh("stat -c '%F %a %u:%g %s %Y' " + q(path));
}

std::string linkOf(const std::string &path)
{
    std::error_code ec;
    return fs::read_symlink(path, ec).string();
}

// Rewrites an engine metadata database in the records table of version 2
// (one table holding offsets and sizes), as backups of that version left it.
void downgrade(const std::string &db)
{
    sh("sqlite3 " + q(db) +
       " 'CREATE TABLE v2(id TEXT, parent_id TEXT, file_name TEXT, is_folder INTEGER, hash TEXT, metadata "
       "BLOB,"
       " size INTEGER, header_size INTEGER, footer_size INTEGER, coverage_size INTEGER, offset INTEGER,"
       " checksum INTEGER, col1 TEXT, col2 TEXT, PRIMARY KEY(id)) WITHOUT ROWID;"
       " INSERT INTO v2 SELECT r.id, r.parent_id, r.file_name, r.is_folder, s.hash, s.metadata, s.size,"
       " s.header_size, s.footer_size, s.coverage_size, o.offset, s.checksum, NULL, NULL"
       " FROM tbl_file_idx_records r LEFT JOIN tbl_file_idx_stats s USING(rec_index)"
       " LEFT JOIN tbl_file_idx_offsets o USING(rec_index);"
       " DROP TABLE tbl_file_idx_offsets; DROP TABLE tbl_file_idx_stats; DROP TABLE tbl_file_idx_records;"
       " ALTER TABLE v2 RENAME TO tbl_file_idx_records; PRAGMA user_version = 2;'");
    EXPECT_EQ(
        sh("sqlite3 " + q(db) + " 'PRAGMA user_version; SELECT count(*) > 4 FROM tbl_file_idx_records'"),
        "2\n1\n");
}

// One engine backup of a small tree whose metadata database is of version 2.
struct VersionTwoJobs : driverfixture {
    std::string tree = sources + "/data";
    std::string id;
    zqr_target_mgr *manager = nullptr;
    DataTargetParams params;
    RecoverOptions options;
    ustring start;

    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(driverfixture::SetUp());
        reset_recover_client_settings();
        makeTree(tree, "version two");
        sh("cd " + q(tree) +
           " && mkdir -p 'sub dir/deep' && printf deep > 'sub dir/deep/d.txt' && chmod 0640 "
           "'sub dir/deep/d.txt' && ln -s ../a.txt 'sub dir/up' && touch -d '2020-02-02 02:02:02' a.txt");
        id = backup(tree);
        downgrade(metadataFile(id));
        lockAppliance();
    }
    void TearDown() override
    {
        close_target_manager(manager);
        reset_recover_client_settings();
        driverfixture::TearDown();
    }
    // The connection as the command line opens it, with list as the -I file (or none).
    void connect(const std::string &dest, const char *list, char answer)
    {
        RecoveryResult connection;
        ASSERT_EQ(openRecoveryConnection(dest.c_str(), id.c_str(), tree.c_str(), "fbbdemo", answer, list,
                                         nullptr, params, options, connection, &manager, files, start),
                  0);
    }
    std::vector<upath> files;
};

TEST_F(VersionTwoJobs, TheImageRoadRestoresTheWholeBackupOnTheTarget)
{
    recover_client_settings().image_target = true;
    std::string dest = dir.file("volume");
    ASSERT_NO_FATAL_FAILURE(connect(dest, nullptr, 'y'));
    EXPECT_FALSE(options.fileLevel) << "-r asks for an image recovery";
    std::vector<std::string> ids{id};
    std::vector<RecoveryJob> jobs;
    std::list<recover_chunked_asset_info> tasks;
    RecoveryResult summary;
    ASSERT_EQ(prepareBackups(&ids, "fbbdemo", options, params, files, jobs, tasks, nullptr, summary), 0);
    EXPECT_TRUE(tasks.empty());
    ASSERT_EQ(jobs.size(), 1u) << "a backup of metadata version 2 is a job";
    const RecoveryJob &job = jobs.front();
    EXPECT_EQ(job.backupTime, ustring(id));
    EXPECT_EQ(job.backup.containerName, ustring(id + ".ss"));
    EXPECT_EQ(job.backup.assetName, ustring(tree));
    EXPECT_EQ(job.options.targetPath, ustring(dest + "/")) << "the target ends in '/'";
    EXPECT_TRUE(job.fileLocations.empty()) << "the whole backup";
    EXPECT_TRUE(fs::is_directory(dest)) << "the target is made by the preparation";
    EXPECT_TRUE(fs::exists(job.metadataPath.tostdstring()));

    std::string said;
    {
        kptest::fdcapture out(1, dir.file("stdout"));
        EXPECT_EQ(runRecoveryJobs(tasks, jobs, summary, start), 0);
        said = out.finish();
    }
    // Each backup of the image road is announced and timed on its own.
    EXPECT_NE(said.find("Performing file-based image recovery of backup ID '" + id + "' on '" + dest + "/'."),
              std::string::npos)
        << said;
    EXPECT_NE(said.find("Total time taken for file-based recovery of backup '" + id + "'"),
              std::string::npos);
    EXPECT_EQ(said.find("File-level recovery is in progress"), std::string::npos);
    EXPECT_EQ(summary.status, "SUCCESS");
    EXPECT_GT(summary.dataTransferred, 70000u);
    EXPECT_EQ(summary.sizeEstimate, summary.dataTransferred);
    EXPECT_EQ(summary.startTime, start);
    EXPECT_STREQ(summary.alert.errorCode, "");
    // The image road restores the asset's content straight onto the target.
    EXPECT_TRUE(sameTree(tree, dest));
    EXPECT_EQ(attributesOf(tree), attributesOf(dest));
    for (const char *f : {"a.txt", "sub dir/b.bin", "sub dir/deep/d.txt"}) {
        EXPECT_EQ(sh("cmp " + q(tree + "/" + f) + " " + q(dest + "/" + f)), "") << f;
        EXPECT_EQ(statOf(tree + "/" + f), statOf(dest + "/" + f)) << f;
    }
    EXPECT_EQ(linkOf(dest + "/link"), "a.txt");
    EXPECT_EQ(linkOf(dest + "/sub dir/up"), "../a.txt");
}

TEST_F(VersionTwoJobs, AnImageJobThatCannotOpenItsContainerFailsTheRunAndTheNextStillRuns)
{
    recover_client_settings().image_target = true;
    std::string dest = dir.file("volume");
    ASSERT_NO_FATAL_FAILURE(connect(dest, nullptr, 'y'));
    std::vector<std::string> ids{id};
    std::vector<RecoveryJob> jobs;
    std::list<recover_chunked_asset_info> tasks;
    RecoveryResult summary;
    ASSERT_EQ(prepareBackups(&ids, "fbbdemo", options, params, files, jobs, tasks, nullptr, summary), 0);
    ASSERT_EQ(jobs.size(), 1u);
    // A first job names a container the data target does not have.
    RecoveryJob missing = jobs.front();
    missing.backup.containerName = ustring("1799999999.ss");
    missing.backupTime = ustring("1799999999");
    missing.options.targetPath = ustring(dir.file("nowhere") + "/");
    jobs.insert(jobs.begin(), missing);
    EXPECT_EQ(runRecoveryJobs(tasks, jobs, summary, start), -1);
    EXPECT_STRNE(summary.alert.errorCode, "") << "the failed job's reason is the run's";
    EXPECT_EQ(summary.status, "SUCCESS") << "the job that ran last succeeded";
    EXPECT_TRUE(sameTree(tree, dest));
    EXPECT_FALSE(fs::exists(dir.file("nowhere") + "/a.txt"));
}

TEST_F(VersionTwoJobs, TheFileLevelRoadRestoresTheListedFilesAndRenamesWhatExists)
{
    std::string dest = dir.file("selected");
    std::string list = dir.file("list");
    std::ofstream(list) << tree << "/a.txt\n" << tree << "/link\n" << tree << "/sub dir/deep\n";
    ASSERT_NO_FATAL_FAILURE(connect(dest, list.c_str(), 'r'));
    ASSERT_TRUE(options.fileLevel);
    ASSERT_EQ(files.size(), 3u);
    std::vector<std::string> ids{id};
    std::vector<RecoveryJob> jobs;
    std::list<recover_chunked_asset_info> tasks;
    RecoveryResult summary;
    ASSERT_EQ(prepareBackups(&ids, "fbbdemo", options, params, files, jobs, tasks, nullptr, summary), 0);
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_FALSE(jobs.front().fileLocations.empty()) << "the file index gave the files' locations";
    EXPECT_GT(jobs.front().result.sizeEstimate, 0u);
    std::vector<RecoveryJob> again = jobs;

    std::string said;
    {
        kptest::fdcapture out(1, dir.file("stdout"));
        EXPECT_EQ(runRecoveryJobs(tasks, jobs, summary, start), 0);
        said = out.finish();
    }
    EXPECT_NE(said.find("File-level recovery is in progress"), std::string::npos) << said;
    EXPECT_EQ(said.find("Performing file-based image recovery"), std::string::npos);
    EXPECT_EQ(summary.status, "SUCCESS");
    // A file-level recovery keeps each file's full path below the destination.
    std::string out = dest + tree;
    EXPECT_EQ(sh("cmp " + q(tree + "/a.txt") + " " + q(out + "/a.txt")), "");
    EXPECT_EQ(statOf(tree + "/a.txt"), statOf(out + "/a.txt"));
    EXPECT_EQ(sh("getfacl -p " + q(tree + "/a.txt") + " | tail -n +2"),
              sh("getfacl -p " + q(out + "/a.txt") + " | tail -n +2"));
    EXPECT_EQ(linkOf(out + "/link"), "a.txt");
    EXPECT_TRUE(sameTree(tree + "/sub dir/deep", out + "/sub dir/deep"));
    EXPECT_EQ(statOf(tree + "/sub dir/deep/d.txt"), statOf(out + "/sub dir/deep/d.txt"));
    EXPECT_FALSE(fs::exists(out + "/sub dir/b.bin")) << "only the listed files come back";
    EXPECT_FALSE(fs::exists(out + "/sub dir/up"));

    // The same run again without overwrite: what exists is left, the copies are renamed.
    sh("printf changed > " + q(out + "/a.txt"));
    RecoveryResult second;
    EXPECT_EQ(runRecoveryJobs(tasks, again, second, start), 0);
    EXPECT_EQ(sh("cat " + q(out + "/a.txt")), "changed");
    std::string suffix = "-" + id + "-" + again.front().options.renameStamp.tostdstring();
    ASSERT_FALSE(again.front().options.renameStamp.empty());
    EXPECT_EQ(sh("cmp " + q(tree + "/a.txt") + " " + q(out + "/a.txt" + suffix)), "");
    EXPECT_EQ(linkOf(out + "/link" + suffix), "a.txt");
    EXPECT_TRUE(sameTree(tree + "/sub dir/deep", out + "/sub dir/deep" + suffix));
}

// The Oruvel layout: no catalogue, no metadata copy for a whole-backup
// recovery, and the symbolic links of the backup's link file in the record.
struct OruvelPreparation : driverfixture {
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(driverfixture::SetUp());
        set_recover_attr("DFA_SI_USE_ORUVEL", "True");
        set_recover_attr("DFA_SI_USE_ORUVEL_QMSF_FORMAT", "true");
        lockAppliance();
    }
    // Puts text as the link file of backup id on the data target.
    void linkFile(const std::string &id, const std::string &text)
    {
        std::string folder = app + "/demo/cur/fbbdemo/" + id;
        sh("mkdir -p " + q(folder));
        std::ofstream(folder + "/" + id + ".json") << text;
    }
};

TEST_F(OruvelPreparation, TheLinkFileFillsTheSymlinkMapOrFailsTheBackup)
{
    linkFile("5f3a01", R"({"symLinksInfo":[{"srcPath":"/data/l1","targetPath":"/data/t1"},)"
                       R"({"srcPath":"/data/sub/l2","targetPath":"../t2"}]})");
    linkFile("5f3a02", R"({"symLinksInfo":[]})");
    linkFile("5f3a04", R"({"other":1})");
    linkFile("5f3a05", R"({"symLinksInfo":[{"srcPath":"/data/l1"}]})");
    struct {
        const char *id;
        int failures; // -1: the reader's exception
        std::map<std::string, std::string> links;
    } cases[] = {
        {"5f3a01", 0, {{"/data/l1", "/data/t1"}, {"/data/sub/l2", "../t2"}}},
        {"5f3a02", 0, {}},
        {"5f3a03", 1, {}}, // no link file on the data target
        {"5f3a04", -1, {}},
        {"5f3a05", -1, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.id);
        RecoverOptions options;
        options.fileLevel = false;
        options.targetPath = ustring(dir.file("out"));
        // A map left from elsewhere is replaced by the link file's.
        options.symlinkMap[ustring("/stale")] = ustring("/x");
        DataTargetParams params;
        std::vector<std::string> ids{c.id};
        std::vector<RecoveryJob> jobs;
        std::list<recover_chunked_asset_info> tasks;
        RecoveryResult summary;
        if (c.failures < 0) {
            EXPECT_THROW(prepareBackups(&ids, "fbbdemo", options, params, {}, jobs, tasks, nullptr, summary),
                         RecoveryErrMsgException);
            EXPECT_TRUE(tasks.empty());
            continue;
        }
        EXPECT_EQ(prepareBackups(&ids, "fbbdemo", options, params, {}, jobs, tasks, nullptr, summary),
                  c.failures);
        EXPECT_TRUE(jobs.empty()) << "the Oruvel layout is never a job";
        if (c.failures > 0) {
            EXPECT_TRUE(tasks.empty());
            continue;
        }
        ASSERT_EQ(tasks.size(), 1u);
        const recover_chunked_asset_info &r = tasks.front();
        EXPECT_EQ(r.backupId, ustring(c.id));
        EXPECT_TRUE(r.metadataPath.empty()) << "a whole-backup recovery copies no metadata";
        EXPECT_FALSE(r.options.fileLevel);
        std::map<std::string, std::string> got;
        for (const auto &kv : r.options.symlinkMap)
            got[kv.first.tostdstring()] = kv.second.tostdstring();
        EXPECT_EQ(got, c.links);
        // The local copy sits in the installation's temporary folder.
        EXPECT_TRUE(fs::exists(std::string(find_bxrtmpdir()) + "/Images/" + c.id + ".json"))
            << sh("find " + q(dir.path()) + " -name '*.json'");
    }
}

TEST_F(OruvelPreparation, AFileLevelRecoveryCopiesTheMetadataBesideTheLinks)
{
    const std::string id = "5f3a10";
    linkFile(id, R"({"symLinksInfo":[{"srcPath":"/data/l1","targetPath":"t1"}]})");
    std::string records = "records of " + id;
    std::ofstream(app + "/demo/cur/fbbdemo/" + id + "/" + id + ".rec") << records;
    RecoverOptions options;
    options.fileLevel = true;
    options.targetPath = ustring(dir.file("out"));
    DataTargetParams params;
    std::vector<std::string> ids{id};
    std::vector<RecoveryJob> jobs;
    std::list<recover_chunked_asset_info> tasks;
    RecoveryResult summary;
    std::vector<upath> files{upath(ustring("/data/l1"))};
    ASSERT_EQ(prepareBackups(&ids, "fbbdemo", options, params, files, jobs, tasks, nullptr, summary), 0);
    ASSERT_EQ(tasks.size(), 1u);
    const recover_chunked_asset_info &r = tasks.front();
    ASSERT_FALSE(r.metadataPath.empty());
    EXPECT_EQ(sh("cat " + q(r.metadataPath.tostdstring())), records);
    EXPECT_EQ(r.files.size(), 1u);
    ASSERT_EQ(r.options.symlinkMap.size(), 1u);
    EXPECT_EQ(r.options.symlinkMap.begin()->second, ustring("t1"));
}

} // namespace
