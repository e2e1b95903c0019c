// The root cycle driven through the context's loop with the real directory
// and file cycles on the appliance stand-in: a finished tree commits the
// asset and ends the loop; a tree without data ends it with 171; a cancelled
// run never records its asset as successful; a failed commit fails the run
// without throwing out of the loop; random-data and view runs make no
// backup; the root answers for parallel paths; an application stream
// without a path gets a data cycle; a simulated seal failure removes the
// backup it made.
#include "quillet/base/debug.h"
#include "quillet/base/xslots.h"
#include "quillet/cycles/nbackdata.h"
#include "quillet/cycles/nbackdir.h"
#include "quillet/fbb/nbackroot.h"
#include "quillet/options/uapp.h"
#include "quillet/run/cycle.h"
#include "quillet/run/cycleassets.h"
#include "tests/agent/backup/main/alertargs.h"
#include "tests/quillet/fbb/assetfixture.h"

#include <fstream>

namespace
{

// The appliance folder the failing-commit case removes.
std::string &removed()
{
    static std::string s;
    return s;
}

// A top cycle that only opens the asset's metadata and container and
// reports a hash: the sealing tests look at the root, not at the walk.
class sealdir : public BackCycle
{
  public:
    sealdir(cycle *parent, workelem *w) : BackCycle(parent, nullptr, w) { add(context::K_DIR, this); }
    ~sealdir() override { delete info; }
    void init() override
    {
        if (!ctx->init_backup_metadata(info)) {
            seterror(this, 1, "no metadata");
        } else {
            info->container = ctx->init_backup_containers(info);
            unsigned char bytes[20] = {1, 2, 3};
            hash = hashcode(bytes);
        }
        notifyparent();
    }
};

cycle *makesealdir(nbackroot *root, workelem *w)
{
    return new sealdir(root, w);
}

class rootcycle : public fbbtest::assetcontext
{
  protected:
    std::string tree = dir.file("tree");
    cycleassets *views = nullptr;
    void SetUp() override
    {
        assetcontext::SetUp();
        // The cycles' own view of the run's assets.
        views = new cycleassets(ctx);
        views->get(S.c_str());
        std::filesystem::create_directories(tree + "/sub");
        std::ofstream(tree + "/a") << "alpha";
        std::ofstream(tree + "/sub/b") << "bravo";
    }
    void TearDown() override
    {
        nbackroot::dircycle = nullptr;
        nbackdir::startfile = &nbackdir::filecycle;
        delete views;
        assetcontext::TearDown();
    }
    // Queues a root for the tree, with the asset's metadata and container
    // opened as the run's start opens them, and runs the loop; its result.
    uint8_t run(bool open = true)
    {
        workelem *w = element(tree, S);
        w->direlemp = DIRELEMp(new DIRELEM(upath(tree.c_str())));
        if (open) {
            EXPECT_TRUE(ctx->init_backup_metadata(w));
            w->container = ctx->init_backup_containers(w);
        }
        nbackroot *root = new nbackroot(ctx, ctx->todo_queue, w);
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
    EXPECT_TRUE(out.has("Metadata committed successfully for '" + tree + "'."));
    EXPECT_TRUE(out.has("nbackroot::childdone -- adding TODO_DONE"));
    EXPECT_TRUE(RunStage::notbeyond(RunStage::RSTAGE_RUNNING));
}

TEST_F(rootcycle, a_tree_without_a_container_is_refused_and_never_recorded)
{
    // Without a container the files' data could only go to a dedup server,
    // which this system does not have: the run ends with an error and the
    // asset is neither successful nor committed.
    workelem *w = element(tree, S);
    w->direlemp = DIRELEMp(new DIRELEM(upath(tree.c_str())));
    w->use_container = 0;
    nbackroot *root = new nbackroot(ctx, ctx->todo_queue, w);
    root->cycle::add(context::K_DIR, root);
    uint8_t looped = ctx->loop();
    EXPECT_TRUE(looped != 0 || !RunStage::succeeded()) << (int)looped;
    EXPECT_TRUE(out.has("No dedup server to store data outside a container"));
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
        // The root's own test switch cancels the run when the tree is done.
        xslots[26] = 8;
        uint8_t r = run();
        xslots[26] = 0;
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

TEST_F(rootcycle, an_asset_that_already_failed_is_not_called_an_empty_backup)
{
    workelem *w = element(tree, S);
    w->direlemp = DIRELEMp(new DIRELEM(upath(tree.c_str())));
    w->use_container = 0;
    // Its metadata could not be made, say: its cause is logged already.
    asset()->status = savesetinfo::FAILURE;
    nbackroot *root = new nbackroot(ctx, ctx->todo_queue, w);
    root->cycle::add(context::K_DIR, root);
    ctx->loop();
    EXPECT_TRUE(out.has("The backup of '/data' failed; no backup was created."));
    EXPECT_FALSE(out.has("Attempted to create a backup with no data"));
    EXPECT_EQ(RunStage::exitcode(), 171u);
    EXPECT_FALSE(onappliance(remotemeta(S)));
}

TEST_F(rootcycle, a_backup_without_a_label_of_its_own_is_named_by_its_save_set_id)
{
    flags.zqr = true;
    flags.zqr_index = 1;
    flags.label = "NAH"; // the run start's placeholder of a run without a work order
    xslots[26] = 8;      // cancelled when the tree is done
    run();
    xslots[26] = 0;
    EXPECT_TRUE(out.has("Backup '" + S + "' to ZQR not sealed due to previous errors"));
    EXPECT_FALSE(out.has("Backup 'NAH'"));
}

TEST_F(rootcycle, a_failed_commit_fails_the_run_without_leaving_the_loop_by_exception)
{
    // The metadata folder is gone from the appliance once the walk starts.
    nbackdir::startfile = [](nbackdir *dir, workelem *w, int64_t index) -> cycle * {
        std::filesystem::remove_all(removed());
        return nbackdir::filecycle(dir, w, index);
    };
    removed() = where(folder("meta_rec", S).substr(1));
    uint8_t r = 0;
    EXPECT_NO_THROW(r = run());
    EXPECT_NE(r, 0);
    EXPECT_EQ(asset()->status, savesetinfo::FAILURE);
    EXPECT_STREQ(asset()->alert.errorCode, "ABF0001");
    EXPECT_TRUE(out.has("Unable to commit the metadata for '" + tree + "'."));
    EXPECT_TRUE(out.has("<5445>INTERNAL CYCLE ERROR: Exception occurred in committing metadata."));
}

TEST_F(rootcycle, a_random_data_run_sends_only_random_chunks_and_creates_no_backup)
{
    debug::resetaids();
    flags.randchunk = 3;
    flags.minchunksize = 64;
    flags.threshold = 4096;
    EXPECT_EQ(run(false), 0);
    EXPECT_TRUE(out.has("<7173>RANDCHUNK mode: No backup created"));
    EXPECT_FALSE(out.has("Initiating metadata commit"));
    EXPECT_FALSE(onappliance(remotemeta(S)));
    EXPECT_NE(asset()->status, savesetinfo::SUCCESS);
    // Every chunk the source had was drawn.
    fileref data;
    hashcode h;
    EXPECT_FALSE(debug::randchunk(data, h, 3, 64, 4096, false));
}

TEST_F(rootcycle, a_backup_view_builds_no_child_and_still_ends_the_loop)
{
    flags.makeview = true;
    EXPECT_EQ(run(false), 0);
    EXPECT_TRUE(out.has("<6972>Creating backup view (UEHMVSSV)"));
    EXPECT_TRUE(flags.validate);
    EXPECT_FALSE(onappliance(remotemeta(S)));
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
    EXPECT_STREQ(asset()->alert.errorCode, "");
    EXPECT_EQ(asset()->status, savesetinfo::IN_PROGRESS);
    root.pathended(S.c_str(), "read error on /data/x", true);
    EXPECT_EQ(asset()->status, savesetinfo::FAILURE);
    EXPECT_STREQ(asset()->alert.errorCode, "ABF0001");
    EXPECT_NE(kptest::alertarg(asset()->alert, "hostName"), "");
    EXPECT_EQ(kptest::alertarg(asset()->alert, "errString"), "read error on /data/x");
    delete w;
}

TEST_F(rootcycle, an_application_stream_without_a_path_gets_a_data_cycle)
{
    workelem *w = element("", S);
    w->path = upath();
    w->isapi = 1;
    nbackroot *root = new nbackroot(ctx, ctx->todo_queue, w);
    root->setautodelete(false);
    ASSERT_NO_FATAL_FAILURE(root->init());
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
        nbackroot::dircycle = makesealdir;
        run(false);
        xslots[26] = 0;
        // The time comes from the option, the state from backupstate.
        EXPECT_EQ(ctx->work->backuptime, 134000000000000000u);
        EXPECT_EQ(ctx->work->backupstate, 2);
        EXPECT_TRUE(out.has("ZQR rename failure - backup will be deleted"));
        EXPECT_EQ(RunStage::exitcode(), 171u);
        EXPECT_EQ(asset()->status, savesetinfo::FAILURE) << k.number;
        EXPECT_EQ(onappliance(remotemeta(S)), !k.removed) << k.number;
        EXPECT_EQ(onappliance(folder("data_ss", S).substr(1) + "/" + S + ".ss"), !k.removed) << k.number;
        if (k.removed) {
            EXPECT_TRUE(out.has("Deleted backup #5 timestamp ")) << k.number;
        }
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
