// The restore pool over batches of task records of a real backup: with 1, 2
// and 4 streams, every record of a batch comes back once with its own
// status, each recovered folder matches the source, and one record that
// cannot be restored fails the batch without stopping the others. And the
// hand-over forced between a worker's empty queue and its wait.
#include "agent/recover/RecoverTaskPool.h"
#include "bxr/browser/recoverattrs.h"
#include "fbbrestore.h"

#include <condition_variable>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <set>
#include <string>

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

// Every hand-over is made while its worker stands between finding its queue
// empty (and going idle) and its wait: the record is still run once, the
// batch waits for it, and a failed one fails the batch.
TEST(RecoverTaskPoolOrder, ARecordHandedOverBetweenAWorkersEmptyQueueAndItsWaitIsRun)
{
    using worker = RecoverTaskPool::worker;
    for (int streams : {2, 3}) {
        for (int failing : {-1, 4}) {
            SCOPED_TRACE("streams " + std::to_string(streams) + (failing < 0 ? "" : ", record 4 failing"));
            const int records = 9;
            RecoverTaskPool pool;
            pool.workers = streams;
            for (int i = 0; i < records; i++) {
                recover_chunked_asset_info r;
                r.backupId = ustring(std::to_string(i).c_str());
                pool.pending.push_back(r);
            }
            std::mutex m;
            std::condition_variable cv;
            std::map<worker *, int> handedTo; // hand-overs to each worker so far
            std::set<worker *> waiting;       // workers standing in the gap before their wait
            int handedAll = 0, inGap = 0;
            std::map<std::string, int> ran;
            pool.runRecord = [&](recover_chunked_asset_info &r) {
                std::lock_guard<std::mutex> l(m);
                ran[r.backupId.tostdstring()]++;
                return r.backupId.tostdstring() != std::to_string(failing);
            };
            pool.stepHook = [&](worker *w, RecoverTaskPool::step s) {
                std::unique_lock<std::mutex> l(m);
                switch (s) {
                case RecoverTaskPool::step_idle: {
                    // Held in the gap until a record is handed to it, or none is left.
                    const int before = handedTo[w];
                    waiting.insert(w);
                    cv.notify_all();
                    cv.wait(l, [&] { return handedTo[w] != before || handedAll == records; });
                    waiting.erase(w);
                    break;
                }
                case RecoverTaskPool::step_handing:
                    // The hand-over waits until its worker stands in the gap.
                    cv.wait(l, [&] { return waiting.count(w) != 0; });
                    inGap++;
                    break;
                case RecoverTaskPool::step_handedout:
                    handedTo[w]++;
                    handedAll++;
                    cv.notify_all();
                    break;
                }
            };
            EXPECT_EQ(pool.run(), failing < 0);
            EXPECT_EQ(inGap, records) << "every hand-over met its worker in the gap";
            EXPECT_TRUE(pool.pending.empty());
            ASSERT_EQ(pool.results.size(), (size_t)records);
            for (int i = 0; i < records; i++)
                EXPECT_EQ(ran[std::to_string(i)], 1) << "record " << i;
            for (const recover_chunked_asset_info &r : pool.results)
                EXPECT_EQ(r.status, r.backupId.tostdstring() == std::to_string(failing) ? -1 : 0);
            for (worker *w : pool.allWorkers)
                EXPECT_TRUE(w->queue.empty());
        }
    }
}
