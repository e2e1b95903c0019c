// The recovery drivers over engine backups of several assets on the
// appliance stand-in: a request's containers recovered in batches of 1, 2
// and 4 streams, each asset's folder matching its source and the response
// file (checked with jq) listing every source with its counters as texts,
// keys in order and '/' escaped; a container whose metadata cannot be opened
// (a stand-in fault) and a backup of metadata version 2 are reported as
// failed while the other containers are still recovered; the command-line
// run fails when either kind of record failed, keeping the failed record's
// alert.
#include "agent/recover/RecoveryConnection.h"
#include "recoverydrivers.h"
#include "zqrmgr/zqr_target_mgr.h"

#include <filesystem>
#include <map>

using namespace drivertest;
namespace fs = std::filesystem;

namespace
{

// Makes six assets with one backup apiece, of which the tests choose by number. Assets 1 to 5 are
// ordinary backups, and the sixth has its metadata altered to claim version 2. A test that needs a
// broken backup sets a fault on one of the ordinary ones, using the id kept in the map.
struct RecoveryDrivers : driverfixture {
    std::map<std::string, std::string> ids; // asset folder -> backup id

    void SetUp() override
    {
        // A fatal assertion ends just the function it stands in. The wrapper makes a failed base
        // set-up end this one as well, before backups are attempted on a half-made fixture.
        ASSERT_NO_FATAL_FAILURE(driverfixture::SetUp());
        for (int n = 1; n <= 6; n++) {
            std::string asset = sources + "/a" + std::to_string(n);
            makeTree(asset, "asset " + std::to_string(n));
            ids[asset] = backup(asset);
        }
        // The sixth backup's metadata database says it is of version 2.
        sh("sqlite3 " + q(metadataFile(ids[asset(6)])) + " 'PRAGMA user_version = 2;'");
        lockAppliance();
    }
    std::string asset(int n) const { return sources + "/a" + std::to_string(n); }
    // The asset's number is also its task number, so containerOf(3) appears in a response as
    // "task-3". The lookup uses at(), which works on a const map and throws for an unknown asset
    // instead of inserting an empty id.
    std::string containerOf(int n) const { return container(ids.at(asset(n)), asset(n), n); }
};

TEST_F(RecoveryDrivers, BatchesOfOneTwoAndFourStreamsRecoverEveryContainerAndTheResponseListsThem)
{
    // Each stream count gets its own destination, request and response names, so files left by an
    // earlier pass cannot satisfy the checks of a later one.
    for (int streams : {1, 2, 4}) {
        SCOPED_TRACE("streams " + std::to_string(streams));
        std::string dest = dir.file("dest" + std::to_string(streams));
        std::string path = dir.file("request" + std::to_string(streams) + ".json");
        // The request's source path is the parent of all the assets. As image records are placed
        // by what remains below that path, sources/a1 is restored to dest/a1.
        auto req = request(path, "Image", sources, dest,
                           {containerOf(1), containerOf(2), containerOf(3), containerOf(4)});
        std::vector<recover_chunked_asset_info> results;
        RecoveryResult summary;
        int rc = runRecoveryRequest(dest.c_str(), 'y', streams, *req, nullptr, true, results, summary);
        EXPECT_EQ(rc, 0);
        ASSERT_EQ(results.size(), 4u);
        // Added up from the single records here, to be compared with the run's summary and later
        // with the counters in the response.
        uint64_t transferred = 0;
        for (const recover_chunked_asset_info &r : results) {
            EXPECT_EQ(r.status, 0) << r.backupId.c_str();
            transferred += r.result.dataTransferred;
        }
        EXPECT_EQ(summary.dataTransferred, transferred);
        EXPECT_FALSE(summary.startTime.empty());
        for (int n = 1; n <= 4; n++) {
            std::string restored = dest + "/a" + std::to_string(n);
            ASSERT_TRUE(fs::is_directory(restored)) << sh("find " + q(dest));
            EXPECT_TRUE(sameTree(asset(n), restored));
            EXPECT_EQ(attributesOf(asset(n)), attributesOf(restored));
        }

        // The response goes beside the request, with "_response" put before the extension:
        // request1.json is answered in request1_response.json.
        writeResponseFile(path, "", rc != 0, results, summary, req.get(), dest);
        std::string response = dir.file("request" + std::to_string(streams) + "_response.json");
        // keys_unsorted keeps the order in which the file has its keys; plain keys would sort them
        // and hide a changed order.
        EXPECT_EQ(jq("keys_unsorted | join(\",\")", response), "response,errors\n");
        EXPECT_EQ(jq(".response | keys_unsorted | join(\",\")", response),
                  "jobId,status,mountUrl,authToken,applicationInstances\n");
        EXPECT_EQ(jq(".response.applicationInstances[0] | keys_unsorted | join(\",\")", response),
                  "applicationInstance,successfulSources,failedSources,cancelledSources,command,output\n");
        EXPECT_EQ(
            jq(".response.applicationInstances[0].successfulSources[0] | keys_unsorted | join(\",\")",
               response),
            "taskId,assetName,naturalId,recoveryLevel,backupTime,elapsedTime,fileCount,folderCount,"
            "sizeInBytes,"
            "duration,startTime,endTime,dataTransferred,status,subStatus,errorCode,errorMessage,remediation,"
            "vendorSpecificErrorMessage,alertArguments\n");
        EXPECT_EQ(jq(".response.status", response), "SUCCESS\n");
        EXPECT_EQ(jq(".response.jobId", response), "job-7\n");
        // On success "errors" is an empty text, which prints as a bare line end. After a failure
        // it is an object with four keys.
        EXPECT_EQ(jq(".errors", response), "\n");
        // Sorted first, so the check does not depend on the order in which parallel streams
        // deliver their records.
        EXPECT_EQ(
            jq(".response.applicationInstances[0].successfulSources | map(.taskId) | sort | join(\",\")",
               response),
            "task-1,task-2,task-3,task-4\n");
        // Reducing the types to their unique values leaves the single word "string" only if all
        // five counters of all the sources are texts.
        EXPECT_EQ(jq("[.response.applicationInstances[0].successfulSources[] | .elapsedTime, .fileCount,"
                     " .sizeInBytes, .duration, .dataTransferred | type] | unique | join(\",\")",
                     response),
                  "string\n");
        // The counters are texts, so they are turned into numbers before adding; otherwise jq
        // would join them end to end.
        EXPECT_EQ(
            jq("[.response.applicationInstances[0].successfulSources[] | .dataTransferred | tonumber] | add",
               response),
            std::to_string(transferred) + "\n");
        EXPECT_EQ(jq(".response.applicationInstances[0].successfulSources | map(.recoveryLevel) | unique | "
                     "join(\",\")",
                     response),
                  "Image\n");
        // Every '/' of the file is written escaped.
        std::string raw = sh("cat " + q(response));
        // The raw text is searched because jq undoes the escaping. The source path contains
        // slashes, so finding it in plain form would mean that some slash was written unescaped.
        EXPECT_NE(raw.find("\\/a1"), std::string::npos);
        EXPECT_EQ(raw.find(sources), std::string::npos);
    }
}

TEST_F(RecoveryDrivers, AFailedContainerAndAVersionTwoBackupAreReportedWhileTheOthersAreRecovered)
{
    // The fault pattern carries this backup's id and the ".rec" ending, so the metadata of the
    // other containers still opens. Both open calls are covered, whichever one the code uses.
    const std::string failing = ids[asset(5)];
    ASSERT_EQ(zqpstub_faults(
                  ("zqp_open_file(*" + failing + ".rec)=5034;zqp_open_file_ext(*" + failing + ".rec)=5034")
                      .c_str()),
              0);
    std::string dest = dir.file("dest");
    std::string path = dir.file("recovery_9.json");
    // The failing container comes first, so the others are prepared after it.
    auto req = request(
        path, "Image", sources, dest,
        {containerOf(5), containerOf(1), containerOf(6), containerOf(2), containerOf(3), containerOf(4)});
    std::vector<recover_chunked_asset_info> results;
    RecoveryResult summary;
    int rc = runRecoveryRequest(dest.c_str(), 'y', 2, *req, nullptr, true, results, summary);
    EXPECT_EQ(rc, REQUEST_PARTIAL_STATUS) << "a container that cannot be prepared fails the request";
    // Containers that could not be prepared still have a record in the results; without it the
    // response could not list them as failed.
    ASSERT_EQ(results.size(), 6u);
    for (int n = 1; n <= 4; n++) {
        std::string restored = dest + "/a" + std::to_string(n);
        ASSERT_TRUE(fs::is_directory(restored)) << restored;
        EXPECT_TRUE(sameTree(asset(n), restored));
    }
    // Looks for a restored file and not for the folder, so an empty a5 or a6 would not count as
    // recovered.
    EXPECT_FALSE(fs::exists(dest + "/a5/a.txt"));
    EXPECT_FALSE(fs::exists(dest + "/a6/a.txt")) << "a version-2 backup is not recovered on this road";

    writeResponseFile(path, failing, rc != 0, results, summary, req.get(), dest);
    std::string response = dir.file("recovery_9_response.json");
    EXPECT_EQ(jq(".response.status", response), "PARTIAL_SUCCESS\n");
    EXPECT_EQ(jq(".response.applicationInstances[0].successfulSources | map(.taskId) | sort | join(\",\")",
                 response),
              "task-1,task-2,task-3,task-4\n");
    // Not sorted, unlike the successful sources: the two failures are expected in the order of the
    // request, where container 5 stands before container 6.
    EXPECT_EQ(
        jq(".response.applicationInstances[0].failedSources | map(.taskId + \"=\" + .backupTime + \" \" + "
           ".status) | join(\",\")",
           response),
        "task-5=" + failing + " FAILURE,task-6=" + ids[asset(6)] + " FAILURE\n");
    EXPECT_EQ(jq(".response.applicationInstances[0].failedSources | map(.errorCode) | join(\",\")", response),
              "ARF0001,ARF0001\n");
    // Both failures share the code ARF0001. The errString argument of the second one, task 6, is
    // what shows that its version was the reason.
    EXPECT_EQ(
        jq(".response.applicationInstances[0].failedSources[1].alertArguments | map(select(.argumentName == "
           "\"errString\")) | .[0].argumentValue | test(\"not recovered\")",
           response),
        "true\n");
    EXPECT_EQ(jq(".errors.errorCode", response), "ARF0001\n");
    EXPECT_EQ(jq(".errors | keys_unsorted | join(\",\")", response),
              "errorCode,errorMessage,vendorSpecificErrorMessage,alertArguments\n");
}

TEST_F(RecoveryDrivers, ARecordWhoseContainerCannotBeReadIsAFailedSourceWithItsReason)
{
    // The fault is set on the ".ss" container and not on the ".rec" metadata. Preparation can
    // therefore read this backup's metadata, and the trouble comes when its data is needed.
    const std::string broken = ids[asset(2)];
    ASSERT_EQ(
        zqpstub_faults(
            ("zqp_open_file(*" + broken + ".ss)=5034;zqp_open_file_ext(*" + broken + ".ss)=5034").c_str()),
        0);
    std::string dest = dir.file("dest");
    std::string path = dir.file("recovery_3.json");
    auto req = request(path, "Image", sources, dest, {containerOf(1), containerOf(2)});
    std::vector<recover_chunked_asset_info> results;
    RecoveryResult summary;
    // One of two recovered: the status of a partial success, as the response gives it.
    EXPECT_EQ(runRecoveryRequest(dest.c_str(), 'y', 2, *req, nullptr, true, results, summary),
              REQUEST_PARTIAL_STATUS);
    // The record that failed stays in the results beside the recovered one.
    ASSERT_EQ(results.size(), 2u);
    EXPECT_TRUE(sameTree(asset(1), dest + "/a1"));
    writeResponseFile(path, "", true, results, summary, req.get(), dest);
    std::string response = dir.file("recovery_3_response.json");
    EXPECT_EQ(jq(".response.status", response), "PARTIAL_SUCCESS\n");
    EXPECT_EQ(
        jq(".response.applicationInstances[0].failedSources | map(.taskId + \" \" + .status) | join(\",\")",
           response),
        "task-2 FAILURE\n");
    // Any code of the form ARF and four digits will do: the point is that the source carries a
    // reason, not which one.
    EXPECT_EQ(jq(".response.applicationInstances[0].failedSources[0].errorCode | test(\"^ARF[0-9]{4}$\")",
                 response),
              "true\n");
}

// A recovery set up as the command-line road sets it up, with its records.
struct CommandLineRun : driverfixture {
    std::string tree = sources + "/tree";
    std::string id;
    // Filled in by openRecoveryConnection and owned by the fixture from then on, which closes it
    // in TearDown.
    zqr_target_mgr *manager = nullptr;
    DataTargetParams params;
    RecoverOptions options;
    ustring start;

    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(driverfixture::SetUp());
        makeTree(tree, "only");
        id = backup(tree);
        ASSERT_NO_FATAL_FAILURE(lockAppliance());
        std::string list = dir.file("list");
        // The stream is a temporary that is destroyed at the end of this statement. The list is
        // thus flushed and closed before the connection step is given its name.
        std::ofstream(list) << tree << "\n";
        // The connection's result and the list of files are dropped after set-up; params, options
        // and start live on in the fixture because the tests pass them to the later steps.
        RecoveryResult connection;
        std::vector<upath> files;
        ASSERT_EQ(openRecoveryConnection(dir.file("out").c_str(), id.c_str(), tree.c_str(), "fbbdemo", 'y',
                                         list.c_str(), nullptr, params, options, connection, &manager, files,
                                         start),
                  0);
    }
    void TearDown() override
    {
        // Closed before the base fixture takes down what it set up.
        close_target_manager(manager);
        driverfixture::TearDown();
    }
    // The whole backup as a job into where, with its own metadata copy.
    RecoveryJob job(const std::string &where)
    {
        // No file locations are added, so the job stands for the whole backup and not for a
        // selection.
        RecoveryJob j;
        j.backupTime = ustring(id);
        j.target = params;
        j.backup.backupTime = ustring(id);
        j.backup.containerName = ustring(id + ".ss");
        j.backup.storageFolder = "fbbdemo";
        j.backup.assetName = ustring(tree);
        j.options = options;
        // Overrides the value copied with the options. The tree then lands directly in the given
        // folder, which is why the tests compare it with that folder itself and not with a full
        // path below it.
        j.options.fileLevel = false;
        j.options.targetPath = ustring(where);
        // The name is fixed, so two jobs made in one test would share a single metadata copy.
        j.metadataPath = ustring(dir.file("job.rec"));
        sh("cp " + q(metadataFile(id)) + " " + q(j.metadataPath.tostdstring()));
        return j;
    }
};

TEST_F(CommandLineRun, AFailedTaskRecordFailsTheRunEvenWhenTheJobsSucceed)
{
    std::vector<std::string> ids{id};
    std::vector<RecoveryJob> jobs;
    std::list<recover_chunked_asset_info> tasks;
    RecoveryResult summary;
    // An empty list of files is accepted: the backup still becomes one task record, and the call
    // returns 0.
    ASSERT_EQ(prepareBackups(&ids, "fbbdemo", options, params, {}, jobs, tasks, nullptr, summary), 0);
    ASSERT_EQ(tasks.size(), 1u);
    // The task record's metadata copy is gone: its run fails.
    unlink(tasks.front().metadataPath.c_str());
    // A sound job is added beside the spoilt task record, so the run has one failure and one
    // success to combine.
    jobs.push_back(job(dir.file("whole")));
    // The return value covers both kinds of record, whereas the summary's status below reads
    // "SUCCESS". A caller has to go by the return value to learn whether everything was recovered.
    EXPECT_EQ(runRecoveryJobs(tasks, jobs, summary, start), -1);
    EXPECT_EQ(tasks.front().status, -1);
    // The job that succeeds afterwards must not wipe out the alert, or the run would fail without
    // a reason.
    EXPECT_STRNE(summary.alert.errorCode, "") << "the failed record's alert is the run's";
    EXPECT_EQ(summary.status, "SUCCESS") << "the job that ran last succeeded";
    EXPECT_TRUE(sameTree(tree, dir.file("whole")));
    EXPECT_EQ(attributesOf(tree), attributesOf(dir.file("whole")));
}

TEST_F(CommandLineRun, WithoutTaskRecordsTheSizeEstimateIsTheDataTransferred)
{
    // With a job and no task records, the estimate has no other source than the bytes moved.
    std::vector<RecoveryJob> jobs{job(dir.file("whole"))};
    std::list<recover_chunked_asset_info> tasks;
    RecoveryResult summary;
    EXPECT_EQ(runRecoveryJobs(tasks, jobs, summary, start), 0);
    EXPECT_EQ(summary.sizeEstimate, summary.dataTransferred);
    // The start is the one noted when the connection was opened, not a new time taken when the
    // jobs begin.
    EXPECT_EQ(summary.startTime, start);
    EXPECT_FALSE(summary.endTime.empty());
    EXPECT_TRUE(sameTree(tree, dir.file("whole")));
}

TEST_F(CommandLineRun, ABackupMissingFromTheCatalogueFailsAloneAndTheOthersArePrepared)
{
    // The good id stands between an unknown number and a text that is no number, so the loop has
    // to get past one failure to reach it and meets another afterwards.
    std::vector<std::string> ids{"1798000001", id, "not-a-number"};
    std::vector<RecoveryJob> jobs;
    std::list<recover_chunked_asset_info> tasks;
    RecoveryResult summary;
    // The result equals the number of ids that failed, two of three here, and the good one still
    // yields its task. The tag "client" is passed on purpose: it differs from the storage folder
    // expected below.
    EXPECT_EQ(prepareBackups(&ids, "client", options, params, {}, jobs, tasks, nullptr, summary), 2);
    ASSERT_EQ(tasks.size(), 1u);
    const recover_chunked_asset_info &r = tasks.front();
    EXPECT_EQ(r.backupId, ustring(id));
    EXPECT_EQ(r.backup.backupTime, ustring(id));
    EXPECT_EQ(r.backup.assetName, ustring(tree));
    EXPECT_EQ(r.backup.storageFolder, "fbbdemo")
        << "BXR_DFA_SI_ZQTAG names the storage folder before the tag given";
    EXPECT_EQ(r.backup.totalBytes > 0, true);
    EXPECT_TRUE(fs::exists(r.metadataPath.tostdstring())) << "the metadata is copied to the host";
    // The prepared asset is also noted in the run's identity, which is reached through a function
    // and not through the arguments of the call.
    EXPECT_EQ(run_identity().assets.count(tree), 1u);
}

} // namespace
