// The restore pool over batches of task records of a real backup: with 1, 2
// and 4 streams, every record of a batch comes back once with its own
// status, each recovered folder matches the source, and one record that
// cannot be restored fails the batch without stopping the others.
#include "agent/recover/RecoverTaskPool.h"
#include "bxr/browser/recoverattrs.h"
#include "fbbrestore.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <map>

using namespace fbbtest;
namespace fs = std::filesystem;

namespace
{

class RecoverTaskPoolTest : public backupfixture
{
  protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(backupfixture::SetUp());
        set_recover_attrs(nullptr);
        sh("cd " + q(src) +
           " && printf 'hello\\n' > a && mkdir -p 'sub dir' && head -c 200000 /dev/urandom > 'sub dir/b'" +
           " && ln -s a link && setfacl -m u:nobody:r-- a && setfattr -n user.k -v v 'sub dir/b'");
        ASSERT_NO_FATAL_FAILURE(backup());
        connect();
    }
    void TearDown() override
    {
        set_recover_attrs(nullptr);
        backupfixture::TearDown();
    }
    // A record of the backup into its own folder; broken: its copy of the backup's file index is
    // no database.
    recover_chunked_asset_info record(int n, bool broken)
    {
        recover_chunked_asset_info r;
        r.backupId = ustring(id);
        r.target = targetparams();
        r.backup = backupparams();
        r.options = recoveroptions();
        r.options.targetPath = ustring(dir.file("out" + std::to_string(n)));
        r.options.publishSteps = false;
        r.metadataPath = ustring(dir.file("out" + std::to_string(n) + ".rec"));
        if (broken)
            sh("head -c 8192 /dev/urandom > " + q(r.metadataPath.tostdstring()));
        else
            sh("cp " + q(metadatafile()) + " " + q(r.metadataPath.tostdstring()));
        return r;
    }
};

} // namespace

TEST_F(RecoverTaskPoolTest, EveryRecordComesBackWithItsOwnStatusAndOneFailureFailsTheBatch)
{
    int batch = 0;
    for (int streams : {1, 2, 4}) {
        for (int failing : {-1, 5}) {
            SCOPED_TRACE("streams " + std::to_string(streams) + (failing < 0 ? "" : ", record 5 failing"));
            RecoverTaskPool pool;
            pool.workers = streams;
            std::map<std::string, bool> expected; // target folder -> restorable
            for (int i = 0; i < 8; i++) {
                recover_chunked_asset_info r = record(batch * 10 + i, i == failing);
                expected[r.options.targetPath.tostdstring()] = i != failing;
                pool.pending.push_back(r);
            }
            batch++;
            EXPECT_EQ(pool.run(), failing < 0);
            EXPECT_TRUE(pool.pending.empty());
            ASSERT_EQ(pool.results.size(), 8u);
            std::map<std::string, int> seen;
            for (const recover_chunked_asset_info &r : pool.results) {
                const std::string where = r.options.targetPath.tostdstring();
                ASSERT_EQ(expected.count(where), 1u) << where;
                seen[where]++;
                if (expected[where]) {
                    EXPECT_EQ(r.status, 0) << where;
                    EXPECT_EQ(r.result.status, "SUCCESS") << where;
                    EXPECT_EQ(sh("diff -r --no-dereference " + q(src) + " " + q(where) + " && echo same"),
                              "same\n");
                    EXPECT_EQ(sh("cd " + q(src) + " && getfacl -R -p . && getfattr -d -h -R ."),
                              sh("cd " + q(where) + " && getfacl -R -p . && getfattr -d -h -R ."));
                } else {
                    EXPECT_EQ(r.status, -1);
                    EXPECT_FALSE(fs::exists(where)) << "nothing is written for the failed record";
                }
            }
            for (const auto &e : expected)
                EXPECT_EQ(seen[e.first], 1) << e.first;
        }
    }
}

TEST_F(RecoverTaskPoolTest, AnEmptyBatchStartsAndStopsItsWorkers)
{
    for (int streams : {1, 4}) {
        RecoverTaskPool pool;
        pool.workers = streams;
        EXPECT_TRUE(pool.run());
        EXPECT_TRUE(pool.results.empty());
        EXPECT_EQ(pool.allWorkers.size(), streams == 1 ? 0u : 4u);
        for (auto *w : pool.allWorkers)
            EXPECT_EQ(w->stop.load(), 1);
    }
}
