// Cancels of the managing service reaching a run over the agent bus: the
// named tasks of the run's own session only, each announced once, and the
// whole job ending through the quit flag once per process.
#include "agent/backup/main/BackupRun.h"
#include "agent/backuprun/RunCancel.h"
#include "agentbase/agentbus/progress.h"
#include "quillet/fbb/savesetinfo.h"
#include "tests/agentbase/agentbus/busfixture.h"
#include "tests/support/freshprocess.h"
#include "tests/support/loopback_names.h"

#include <gtest/gtest.h>
#include <jansson.h>
#include <memory>

using namespace bustest;

namespace
{

std::string cancel_message(const std::string &elements)
{
    return "{\"cancelMsgContainer\":{\"cancelMsg\":[" + elements + "]}}";
}

// A run of three assets whose progress handle publishes to a subscriber of
// the test and whose read handle takes cancels from a publisher of the test.
class RunCancel : public ::testing::Test
{
  protected:
    patient_publishers patience;
    peer progress{ZMQ_SUB};
    peer manager{ZMQ_XPUB};

    void SetUp() override
    {
        kptest::name_v6_loopback(); // the front looks the local host up
        reset_backup_front();
        Quit = 0;
        backup_front().jobIdText = "J1";
        ASSERT_NO_THROW(agentbus_init_write_endpoint(&backup_front().progressHandle,
                                                     local_config(progress.port).c_str()));
        begin_run_cancel({{"/a", "t1"}, {"/b", "t2"}, {"/c", "t3"}});
        open_agent_bus_for_run(local_config(manager.port));
        await_subscription(manager, "Cancel");
    }
    void TearDown() override
    {
        close_agent_bus_for_run();
        attach_engine_assets(nullptr);
        EXPECT_NO_THROW(agentbus_disconnect(backup_front().progressHandle));
        backup_front().progressHandle = nullptr;
        Quit = 0;
    }

    void cancel(const std::string &elements) { manager.send({"Cancel", cancel_message(elements)}); }

    // The next announcement: "asset,task,session,status,subStatus".
    std::string next_announcement()
    {
        std::vector<std::string> got = progress.receive();
        if (got.size() != 2 || got[0] != "Progress") return "<no announcement>";
        json_error_t err;
        json_t *root = json_loads(got[1].c_str(), 0, &err);
        json_t *a =
            json_array_get(json_object_get(json_object_get(root, "activityMsgContainer"), "activityMsg"), 0);
        std::string r;
        for (const char *key : {"assetName", "taskId", "sessionId", "status", "subStatus"}) {
            const char *v = json_string_value(json_object_get(a, key));
            r += std::string(r.empty() ? "" : ",") + (v != nullptr ? v : "?");
        }
        json_decref(root);
        return r;
    }
};

} // namespace

TEST_F(RunCancel, OnlyTheNamedTasksOfTheRunsOwnSessionAreCancelledEachAnnouncedOnce)
{
    // Another job's cancels, of a task and of the whole job, change nothing.
    cancel(R"({"sessionId":"J2","taskIds":["t1"]})");
    cancel(R"({"sessionId":"J2"})");
    cancel(R"({"sessionId":"J1","taskIds":["t2"]})");
    cancel(R"({"sessionId":"J1","taskIds":["t2","t9"]})"); // again, and a task the run does not have
    cancel(R"({"sessionId":"J1","taskIds":["t3"]})");
    // Handled in order: the third announcement would be t3's, so t2 came once.
    EXPECT_EQ(next_announcement(), "/b,t2,J1,IN_PROGRESS,CANCEL_PENDING");
    EXPECT_EQ(next_announcement(), "/c,t3,J1,IN_PROGRESS,CANCEL_PENDING");

    EXPECT_FALSE(is_asset_cancelled("k1", "t1"));
    EXPECT_TRUE(is_asset_cancelled("k2", "t2"));
    EXPECT_TRUE(is_asset_cancelled("k3", "t3"));
    EXPECT_FALSE(is_asset_cancelled("k9", "t9"));
    EXPECT_FALSE(is_asset_cancelled("k2", nullptr));
    EXPECT_EQ(Quit, 0);

    // A new run forgets the cancels of the last one.
    begin_run_cancel({{"/a", "t1"}, {"/b", "t2"}});
    EXPECT_FALSE(is_asset_cancelled("k2", "t2"));
}

TEST_F(RunCancel, ACancelDuringAnEngineRunMarksTheEngineStateOfThatTaskOnly)
{
    std::unique_ptr<savesetinfo> b(new savesetinfo(ustring("/b"))), c(new savesetinfo(ustring("/c")));
    b->assetname = "/b";
    b->taskid = "t2";
    c->assetname = "/c";
    c->taskid = "t3";
    std::map<ustring, savesetinfo *> engine = {{ustring("S2"), b.get()}, {ustring("S3"), c.get()}};
    attach_engine_assets(&engine);
    cancel(R"({"sessionId":"J1","taskIds":["t3"]})");
    EXPECT_EQ(next_announcement(), "/c,t3,J1,IN_PROGRESS,CANCEL_PENDING"); // the asset list's
    EXPECT_EQ(next_announcement(), "/c,t3,J1,IN_PROGRESS,CANCEL_PENDING"); // the engine state's
    EXPECT_EQ(c->cancelled, 1);
    EXPECT_EQ(b->cancelled, 0);
    EXPECT_TRUE(is_asset_cancelled("S3", nullptr)); // by its mark alone
    EXPECT_FALSE(is_asset_cancelled("S2", "t2"));
    attach_engine_assets(nullptr);
    EXPECT_TRUE(is_asset_cancelled("S3", nullptr)); // the mark outlives the engine run

    // A state attached after its task was cancelled is marked at once.
    std::unique_ptr<savesetinfo> again(new savesetinfo(ustring("/c")));
    again->taskid = "t3";
    std::map<ustring, savesetinfo *> later = {{ustring("S4"), again.get()}};
    attach_engine_assets(&later);
    EXPECT_EQ(again->cancelled, 1);
    EXPECT_EQ(Quit, 0);
}

TEST_F(RunCancel, AWholeJobCancelAnnouncesEveryAssetAndQuitsOncePerProcess)
{
    if (!kptest::in_fresh_process()) return;
    std::unique_ptr<savesetinfo> c(new savesetinfo(ustring("/c")));
    c->assetname = "/c";
    c->taskid = "t3";
    std::map<ustring, savesetinfo *> engine = {{ustring("S3"), c.get()}};
    attach_engine_assets(&engine);
    EXPECT_EQ(run_cancel_interrupts(), 0);
    cancel(R"({"sessionId":"J1"})");
    EXPECT_EQ(next_announcement(), "/a,t1,J1,IN_PROGRESS,CANCEL_PENDING");
    EXPECT_EQ(next_announcement(), "/b,t2,J1,IN_PROGRESS,CANCEL_PENDING");
    EXPECT_EQ(next_announcement(), "/c,t3,J1,IN_PROGRESS,CANCEL_PENDING");
    EXPECT_EQ(next_announcement(), "/c,t3,J1,IN_PROGRESS,CANCEL_PENDING"); // the engine state
    // The bus thread sets the flag after its last announcement, still under the cancel lock,
    // which the count waits for.
    EXPECT_EQ(run_cancel_interrupts(), 1);
    EXPECT_EQ(Quit, 1);
    for (const char *id : {"t1", "t2", "t3"})
        EXPECT_TRUE(is_asset_cancelled("", id)) << id;

    // A second whole-job cancel marks what is new and interrupts no more.
    Quit = 0;
    std::unique_ptr<savesetinfo> d(new savesetinfo(ustring("/d")));
    d->assetname = "/d";
    d->taskid = "t4";
    std::map<ustring, savesetinfo *> next = {{ustring("S4"), d.get()}};
    attach_engine_assets(&next);
    cancel(R"({"sessionId":"J1"})");
    EXPECT_EQ(next_announcement(), "/d,t4,J1,IN_PROGRESS,CANCEL_PENDING");
    EXPECT_EQ(d->cancelled, 1);
    EXPECT_EQ(run_cancel_interrupts(), 1);
    EXPECT_EQ(Quit, 0);
}
