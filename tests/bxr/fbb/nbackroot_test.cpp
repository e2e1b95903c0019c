// The root cycle driven through the context's loop with a test directory
// cycle on the appliance stand-in: a finished tree commits the asset and
// ends the loop; a tree without data ends it with 171; a cancelled run never
// records its asset as successful; a failed commit fails the run without
// throwing out of the loop; the root answers for parallel paths; an
// application stream without a path gets a data cycle; a simulated seal
// failure removes the backup it made.
#include "bxr/fbb/nbackroot.h"
#include "quillet/base/xslots.h"
#include "quillet/cycles/nbackdata.h"
#include "quillet/cycles/nbackdir.h"
#include "quillet/options/uapp.h"
#include "quillet/run/cycle.h"
#include "tests/bxr/fbb/assetfixture.h"

namespace
{

// What the test directory cycle does when its step runs.
struct plan {
    bool withdata = true;      // its hash is not the null hash
    bool cancel = false;       // the run is cancelled during the walk
    bool removeremote = false; // the metadata folder disappears from the appliance
    std::string remotefolder;  // that folder on the appliance
};
plan *current = nullptr;

// The top directory cycle: opens the asset's metadata and container, then
// reports to the root with its hash.
class testdir : public BackCycle
{
  public:
    testdir(cycle *parent, workelem *w) : BackCycle(parent, nullptr, w) { add(context::K_DIR, this); }
    ~testdir() override { delete info; }
    void init() override
    {
        ASSERT_TRUE(ctx->init_backup_metadata(info));
        info->container = ctx->init_backup_containers(info);
        if (current->withdata) {
            unsigned char bytes[20] = {1, 2, 3};
            hash = hashcode(bytes);
        }
        if (current->cancel) uapp::cancel(163);
        if (current->removeremote) std::filesystem::remove_all(current->remotefolder);
        notifyparent();
    }
};

cycle *maketestdir(nbackroot *root, workelem *w)
{
    return new testdir(root, w);
}

class rootcycle : public fbbtest::assetcontext
{
  protected:
    plan p;
    void SetUp() override
    {
        assetcontext::SetUp();
        current = &p;
        nbackroot::dircycle = maketestdir;
    }
    void TearDown() override
    {
        nbackroot::dircycle = nullptr;
        current = nullptr;
        assetcontext::TearDown();
    }
    // Queues a root for the asset and runs the loop; its result.
    uint8_t run()
    {
        nbackroot *root = new nbackroot(ctx, ctx->todo_queue, element(assetpath, S));
        root->cycle::add(context::K_DIR, root);
        return ctx->loop();
    }
};

TEST_F(rootcycle, a_finished_tree_commits_the_asset_and_ends_the_loop)
{
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(asset()->status, savesetinfo::SUCCESS);
    EXPECT_TRUE(onappliance(remotemeta(S)));
    EXPECT_TRUE(onappliance(folder("data_ss", S).substr(1) + "/" + S + ".ss"));
    EXPECT_FALSE(ctx->roothash.isnull());
    EXPECT_TRUE(out.has("Metadata committed successfully for '/data'."));
    EXPECT_TRUE(out.has("nbackroot::childdone -- adding TODO_DONE"));
    EXPECT_TRUE(RunStage::notbeyond(RunStage::RSTAGE_RUNNING));
}

TEST_F(rootcycle, a_tree_without_data_ends_the_loop_with_171)
{
    p.withdata = false;
    run();
    EXPECT_TRUE(out.has("<12128>Attempted to create a backup with no data, failing."));
    EXPECT_EQ(RunStage::exitcode(), 171u);
    EXPECT_NE(asset()->status, savesetinfo::SUCCESS);
    EXPECT_FALSE(onappliance(remotemeta(S)));
}

TEST_F(rootcycle, a_cancelled_run_never_records_its_asset_as_successful)
{
    for (bool appliance : {false, true}) {
        RunStage::reset();
        asset()->status = savesetinfo::IN_PROGRESS;
        asset()->active = 1;
        asset()->fileindex = velmo::shared_ptr<file_index_impl>();
        std::filesystem::remove(cachefile(S));
        flags.zqr = appliance;
        flags.zqr_index = appliance ? 1 : 0;
        flags.label = "nightly";
        p.cancel = true;
        uint8_t r = run();
        EXPECT_EQ(asset()->status, savesetinfo::CANCELED) << appliance;
        EXPECT_FALSE(out.has("Metadata committed successfully")) << appliance;
        EXPECT_FALSE(onappliance(remotemeta(S))) << appliance;
        (void)r;
        EXPECT_FALSE(RunStage::succeeded()) << appliance;
        if (appliance) {
            EXPECT_TRUE(out.has("Backup 'nightly' to ZQR not sealed due to previous errors"));
        }
    }
}

TEST_F(rootcycle, a_failed_commit_fails_the_run_without_leaving_the_loop_by_exception)
{
    p.removeremote = true;
    p.remotefolder = where(folder("meta_rec", S).substr(1));
    uint8_t r = 0;
    EXPECT_NO_THROW(r = run());
    EXPECT_NE(r, 0);
    EXPECT_EQ(asset()->status, savesetinfo::FAILURE);
    EXPECT_EQ(std::string(asset()->alert.code.c_str()), "ABF0001");
    EXPECT_TRUE(out.has("Unable to commit the metadata for '/data'."));
    EXPECT_TRUE(out.has("<5445>INTERNAL CYCLE ERROR: Exception occurred in committing metadata."));
}

TEST_F(rootcycle, a_backup_view_builds_no_child_and_still_ends_the_loop)
{
    flags.makeview = true;
    EXPECT_EQ(run(), 0);
    EXPECT_TRUE(out.has("<6972>Creating backup view (UEHMVSSV)"));
    EXPECT_TRUE(flags.validate);
    EXPECT_FALSE(onappliance(remotemeta(S)));
}

TEST_F(rootcycle, without_a_directory_cycle_the_run_fails)
{
    nbackroot::dircycle = nullptr;
    EXPECT_NE(run(), 0);
    EXPECT_NE(asset()->status, savesetinfo::SUCCESS);
}

TEST_F(rootcycle, a_cancelled_run_or_a_root_without_work_throws_at_init)
{
    uapp::cancel(163);
    nbackroot *root = new nbackroot(ctx, ctx->todo_queue, element(assetpath, S));
    EXPECT_THROW(root->init(), connerror);
    delete root;
    RunStage::reset();
    root = new nbackroot(ctx, ctx->todo_queue, nullptr);
    EXPECT_THROW(root->init(), connerror);
    delete root;
}

TEST_F(rootcycle, the_root_answers_for_parallel_paths)
{
    nbackroot root(ctx, ctx->todo_queue, nullptr);
    root.setautodelete(false);
    workelem *w = element(assetpath, S);
    ASSERT_TRUE(ctx->init_backup_metadata(w));
    ucontainer::basep c = root.nextcontainer(w);
    ASSERT_TRUE((bool)c);
    EXPECT_EQ(std::string(asset()->containernames.back().c_str()), S + ".ss");
    ctx->finalizeucontainer(c, false);

    root.pathended(S.c_str(), "", false);
    EXPECT_TRUE(asset()->alert.code.empty());
    EXPECT_EQ(asset()->status, savesetinfo::IN_PROGRESS);
    root.pathended(S.c_str(), "read error on /data/x", true);
    EXPECT_EQ(asset()->status, savesetinfo::FAILURE);
    EXPECT_EQ(std::string(asset()->alert.code.c_str()), "ABF0001");
    bool host = false, text = false;
    for (auto &a : asset()->alert.arguments) {
        host |= a.first == "hostName" && !a.second.empty();
        text |= a.first == "errString" && a.second == "read error on /data/x";
    }
    EXPECT_TRUE(host && text);
    delete w;
}

TEST_F(rootcycle, an_application_stream_without_a_path_gets_a_data_cycle)
{
    workelem *w = element("", S);
    w->path = upath();
    w->isapi = 1;
    nbackroot *root = new nbackroot(ctx, ctx->todo_queue, w);
    root->setautodelete(false);
    root->init();
    EXPECT_FALSE(root->destroy_workelem);
    todoelem *e = static_cast<todoelem *>(ctx->todo_queue->dequeue());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->kind, context::K_FILE);
    nbackdata *child = dynamic_cast<nbackdata *>(e->cycle);
    delete e;
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(child->info, w);
    delete child; // takes the work element with it
    delete root;
}

TEST_F(rootcycle, a_simulated_seal_failure_removes_the_backup_and_fails_the_asset)
{
    struct {
        uint32_t number;
        bool removed;
    } cases[] = {{5, true}, {0, false}};
    for (auto &k : cases) {
        RunStage::reset();
        asset()->status = savesetinfo::IN_PROGRESS;
        asset()->active = 1;
        asset()->fileindex = velmo::shared_ptr<file_index_impl>();
        asset()->containernames.clear();
        std::filesystem::remove(cachefile(S));
        flags.zqr = true;
        flags.zqr_index = 1;
        flags.backupstate = 2;
        flags.backuptime = 134000000000000000;
        xslots[26] = 16;
        ctx->work = workcontextref(new workcontext(ctx));
        ctx->work->sequence = k.number;
        run();
        xslots[26] = 0;
        // The time comes from the option, the state from backupstate.
        EXPECT_EQ(ctx->work->backuptime, 134000000000000000u);
        EXPECT_EQ(ctx->work->backupstate, 2);
        EXPECT_TRUE(out.has("ZQR rename failure - backup will be deleted"));
        EXPECT_EQ(RunStage::exitcode(), 171u);
        EXPECT_EQ(asset()->status, savesetinfo::FAILURE) << k.number;
        EXPECT_EQ(onappliance(remotemeta(S)), !k.removed) << k.number;
        EXPECT_EQ(onappliance(folder("data_ss", S).substr(1) + "/" + S + ".ss"), !k.removed) << k.number;
        if (k.removed) EXPECT_TRUE(out.has("Deleted backup #5 timestamp ")) << k.number;
    }
}

TEST_F(rootcycle, an_expiry_that_is_no_period_or_time_is_reported)
{
    flags.expires = 100000; // above the days a period may hold, below any time
    ctx->work = workcontextref(new workcontext(ctx));
    EXPECT_EQ(run(), 0);
    EXPECT_TRUE(out.has("Invalid expiration value specified (100000) -- Backup will not expire"));
    EXPECT_EQ(ctx->work->expiretime, 0u);
    EXPECT_EQ(asset()->status, savesetinfo::SUCCESS);
}

} // namespace
