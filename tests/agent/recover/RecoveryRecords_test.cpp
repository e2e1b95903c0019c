// The recovery records: a new task record carries the options' defaults,
// copies of a work record share one cloud block that outlives the record it
// came from, every member of a job record is copied, and a reset outcome is
// empty again.
#include "agent/recover/RecoveryRecords.h"

#include <cstring>
#include <gtest/gtest.h>

namespace
{

TEST(RecoveryRecords, ANewTaskRecordCarriesTheDefaults)
{
    recover_chunked_asset_info r;
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.files.empty());
    EXPECT_GE(r.files.capacity(), 1u);
    EXPECT_TRUE(r.containers.empty() && r.renames.empty());
    EXPECT_TRUE(r.options.keepHierarchy);
    EXPECT_EQ(r.options.progressInterval, 2);
    EXPECT_EQ(r.options.status, -1);
    EXPECT_TRUE(r.options.publishSteps);
    EXPECT_FALSE(r.options.overwrite || r.options.restoreToSource || r.options.fileLevel || r.options.query);
    EXPECT_EQ(r.options.agentBus, nullptr);
    EXPECT_EQ(r.target.cloud, nullptr);
    EXPECT_EQ(r.result.fileCount + r.result.sizeEstimate, 0u);
}

TEST(RecoveryRecords, CopiesShareTheCloudBlockAndCopyEveryMember)
{
    RecoveryJob copy;
    const CloudParams *block = nullptr;
    {
        RecoveryJob job;
        job.backupTime = "1700000000";
        job.status = -1;
        job.fileLocations.push_back({"/home/u/a.txt", false, 4096, 10});
        job.target.host = "appliance";
        job.target.password = "secret";
        auto cloud = std::make_shared<CloudParams>();
        cloud->bucket = "b1";
        job.target.cloud = cloud;
        block = cloud.get();
        job.backup.assetName = "/home/u";
        job.options.symlinkMap["/l"] = "/t";
        job.result.status = "SUCCESS";
        copy = job;
        EXPECT_EQ(copy.target.cloud.get(), block);
    }
    // The block stays while a copy holds it.
    ASSERT_EQ(copy.target.cloud.get(), block);
    EXPECT_EQ(copy.target.cloud->bucket, "b1");
    EXPECT_STREQ(copy.backupTime.c_str(), "1700000000");
    EXPECT_EQ(copy.status, -1);
    ASSERT_EQ(copy.fileLocations.size(), 1u);
    EXPECT_EQ(copy.fileLocations[0].offset, 4096);
    EXPECT_EQ(copy.target.host + copy.target.password, "appliancesecret");
    EXPECT_STREQ(copy.backup.assetName.c_str(), "/home/u");
    EXPECT_STREQ(copy.options.symlinkMap[ustring("/l")].c_str(), "/t");
    EXPECT_STREQ(copy.result.status.c_str(), "SUCCESS");
}

TEST(RecoveryRecords, AResetOutcomeIsEmpty)
{
    RecoveryResult r;
    r.fileCount = 3;
    r.dataTransferred = 1 << 20;
    r.status = "FAILURE";
    r.subStatus = "CANCEL_DENIED";
    strcpy(r.alert.errorCode, "ARF0001");
    r.reset();
    EXPECT_EQ(r.fileCount + r.dataTransferred, 0u);
    EXPECT_TRUE(r.status.empty() && r.subStatus.empty());
    EXPECT_STREQ(r.alert.errorCode, "");
}

} // namespace
