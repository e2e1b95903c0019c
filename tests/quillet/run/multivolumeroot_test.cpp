// The parallel-path pool: routing by track, the decision to hand a path to
// a thread of its own, at most max-host-streams threads at once started in
// creation order, volume threads that wait for every element handed to them,
// the fixed threads of the split-pool off mode, what a failed path leaves
// behind (a path whose asset failed, and a whole run whose container writes
// fail, say no success), an appliance exception that ends the run, and the
// CPU throttle a path's loop consults before each element, and a path's loop
// that gives way by waiting on its queue, never by a yield per element.
#include "agentbase/appcommon/CpuThrottle.h"
#include "platform/quoralink/quoralink.h"
#include "quillet/base/runstage.h"
#include "quillet/base/threadbase.h"
#include "quillet/fbb/cycleviews.h"
#include "quillet/fbb/savesetinfo.h"
#include "quillet/restore/backstate.h"
#include "quillet/run/connerror.h"
#include "quillet/run/mulqueue.h"
#include "quillet/run/multivolumeroot.h"
#include "quillet/run/walkasset.h"
#include "quillet/run/workelem.h"
#include "tests/quillet/fbb/busrecorder.h"
#include "tests/quillet/fbb/clientrun.h"
#include "tests/quillet/run/runfixture.h"
#include "tests/support/freshprocess.h"
#include "tests/support/tempdir.h"
#include "tests/support/yieldcount.h"
#include "zqrmgr/zqrfs_backup.h"

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

namespace
{

// Opens and closes the steps of path cycles from the test.
struct gate {
    std::mutex m;
    std::condition_variable cv;
    std::vector<int> released; // serials allowed to finish
    std::vector<int> entered;  // serials whose init has started

    void enter(int serial)
    {
        std::unique_lock<std::mutex> hold(m);
        entered.push_back(serial);
        cv.notify_all();
        cv.wait(hold, [&] { return std::find(released.begin(), released.end(), serial) != released.end(); });
    }
    void release(int serial)
    {
        std::lock_guard<std::mutex> hold(m);
        released.push_back(serial);
        cv.notify_all();
    }
    void waitentered(int serial)
    {
        std::unique_lock<std::mutex> hold(m);
        cv.wait(hold, [&] { return std::find(entered.begin(), entered.end(), serial) != entered.end(); });
    }
};

std::thread::id testthread()
{
    static std::thread::id id = std::this_thread::get_id();
    return id;
}

// The top cycle of a path: its step waits at the gate, then ends the
// path's loop with a done element that carries its error.
class pathcycle : public BackCycle
{
  public:
    pathcycle(cycle *parent, context *c, workelem *w, gate *g) : BackCycle(parent, c, w), g(g) {}
    void init() override
    {
        ranon = track;
        mainthread = std::this_thread::get_id() == testthread();
        if (g != nullptr) g->enter(serial);
        if (throwcode != 0) throw ZQRMgrException::coded(throwcode, "node gone", __FILE__, __LINE__);
        if (stoprun) {
            // The front marks the asset, then the run winds down.
            if (savesetinfo *a = BackCycle::ctx->asset(info->assetname)) a->cancelled = 1;
            RunStage::current().startTermination(EXIT_CANCELED, "cancelled", false);
        }
        if (conncode >= 0) throw connerror(conncode);
        if (finishes) add(context::K_DONE, nullptr);
    }
    gate *g;
    int32_t ranon = -2;
    bool mainthread = false;
    bool finishes = true;
    uint32_t throwcode = 0;
    bool stoprun = false; // the run is cancelled under the step
    int conncode = -1;    // thrown as connerror when not negative
};

class testroot : public multivolumeroot
{
  public:
    using multivolumeroot::multivolumeroot;
    void pathended(const ustring &asset, const ustring &lasterror, bool failed) override
    {
        std::lock_guard<std::mutex> hold(m);
        ended.push_back(std::string(asset.c_str()) + (failed ? " failed" : " ok"));
        (void)lasterror;
    }
    std::mutex m;
    std::vector<std::string> ended;
};

template <class pred> void waitfor(pred p)
{
    while (!p())
        threadbase::yield();
}

class pools : public kptest::runfixture
{
  protected:
    gate g;
    // A root cycle below the routing root; path cycles are its children.
    kptest::recordcycle *top = nullptr;

    void attach(multivolumeroot &root)
    {
        testthread(); // the test thread draws the id first
        top = new kptest::recordcycle(nullptr, ctx);
        top->rootinfo = &root;
        top->setautodelete(false);
    }
    void TearDown() override
    {
        delete top;
        kptest::runfixture::TearDown();
    }
    pathcycle *child(const char *asset)
    {
        workelem *w = new workelem(nullptr, upath(ustring::sprintf("/%s", asset)), nullptr);
        w->assetname = asset;
        pathcycle *c = new pathcycle(top, nullptr, w, &g);
        c->setautodelete(false);
        return c;
    }
    void done(pathcycle *c)
    {
        delete c->info;
        delete c;
    }
};

TEST_F(pools, without_a_pool_everything_stays_on_the_main_queue_or_follows_a_starter)
{
    testroot root(ctx, ctx->todo_queue, false);
    attach(root);
    pathcycle *a = child("a");
    EXPECT_EQ(a->rootinfo, &root);
    a->track = 4; // no pool: any track is the main queue
    a->add(context::K_FILE, a);
    a->add_insert(context::K_DIR, a, 7);
    a->post_response(a, message(), 0);
    EXPECT_EQ(ctx->todo_queue->count(context::K_FILE), 1u);
    EXPECT_EQ(ctx->todo_queue->keys(context::K_DIR), (std::vector<int64_t>{7}));
    EXPECT_EQ(ctx->todo_queue->count(context::K_RESPONSE), 1u);
    EXPECT_TRUE(root.threadpath(-1).empty());

    pathcycle *starter = child("s");
    EXPECT_EQ(root.enqueueOnNewThreadRC(upath("/a"), context::K_DIR, a, 3, starter), 0);
    EXPECT_EQ(starter->next, a) << "split-pool on: the element waits for the starter";
    EXPECT_EQ(root.enqueueOnNewThreadRC(upath("/a"), context::K_DIR, a, 3, nullptr), 0);
    EXPECT_EQ(ctx->todo_queue->keys(context::K_DIR), (std::vector<int64_t>{3, 7}));
    EXPECT_FALSE(a->isNewStreamThreadOK(-1, "/a")) << "no pool, no thread";
    done(a);
    done(starter);
}

TEST_F(pools, the_decision_to_give_a_path_its_own_thread)
{
    flags.max_host_streams = 1;
    backstate state(stringlist(std::vector<ustring>{"/data/x", "/srv/y"}), false, 2, false, stringlist(),
                    false);
    ctx->runstate = &state;
    testroot root(ctx, ctx->todo_queue, true);
    attach(root);
    pathcycle *c = child("a");
    struct row {
        int type;
        int32_t x29;
        int32_t track;
        const char *path;
        bool want;
    };
    const row rows[] = {
        {1, 0, -1, "/anything", true},
        {2, 0, -1, "/data/x/sub", true},
        {2, 0, -1, "/other/z", false},
        {0, 0, -1, "/data/x", false},
        {2, 0, 0, "/srv/y", false},
        {2, 0x100, 0, "/srv/y", true},
        {2, 0x100, 0, "/data/x/deeper", false},
        {1, 0x100, 0, "/srv/y", false},
    };
    // Thread 0 serves /data.
    int32_t t = root.pool->newthread("/data/", 1);
    ASSERT_EQ(t, 0);
    for (const row &r : rows) {
        flags.parallel_type = r.type;
        xslots[29] = r.x29;
        c->track = r.track;
        EXPECT_EQ(c->isNewStreamThreadOK(r.track, r.path), r.want)
            << r.type << " " << r.track << " " << r.path;
    }
    c->track = -1;
    done(c);
    ctx->runstate = nullptr;
}

TEST_F(pools, at_most_max_host_streams_paths_run_and_each_end_starts_the_next_in_order)
{
    flags.max_host_streams = 2;
    testroot root(ctx, ctx->todo_queue, true);
    ASSERT_TRUE(root.pool->splitpool);
    EXPECT_EQ(out.count("Parallel pool is initialized with maximum of 2 slots"), 1);
    attach(root);
    std::vector<pathcycle *> paths;
    for (const char *name : {"p0", "p1", "p2", "p3", "p4"}) {
        pathcycle *c = child(name);
        paths.push_back(c);
        EXPECT_EQ(root.enqueueOnNewThreadRC(c->info->path, context::K_DIR, c, 0, nullptr), 1);
    }
    ASSERT_EQ(root.pool->threads.size(), 5u);
    auto states = [&] {
        std::string s;
        for (auto *t : root.pool->threads)
            s += std::to_string(t->state.load());
        return s;
    };
    g.waitentered(paths[0]->serial);
    g.waitentered(paths[1]->serial);
    EXPECT_EQ(states(), "11000");
    EXPECT_EQ(root.threadpath(3), ustring("/p3"));
    // Each running path is counted, and each lowers the count once it ends.
    EXPECT_EQ(ctx->activecontainers.load(), 2);
    for (int i = 0; i < 5; i++) {
        g.release(paths[i]->serial);
        waitfor([&] { return root.pool->threads[i]->state == 2; });
        if (i + 2 < 5) g.waitentered(paths[i + 2]->serial);
    }
    EXPECT_EQ(states(), "22222");
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(paths[i]->track, i);
        EXPECT_EQ(paths[i]->ranon, i);
        EXPECT_FALSE(paths[i]->mainthread);
        EXPECT_EQ(root.pool->threads[i]->getname(), ustring::sprintf("mul%02d", i));
    }
    EXPECT_EQ(ctx->activecontainers.load(), 0);
    EXPECT_EQ(out.count("is completed in active slot"), 5);
    EXPECT_EQ(out.count("Backup completed successfully for '/p4'."), 1);
    EXPECT_EQ(root.ended.size(), 5u);
    for (pathcycle *c : paths)
        done(c);
}

TEST_F(pools, a_failed_path_is_reported_failed_and_its_asset_told_so)
{
    flags.max_host_streams = 1;
    testroot root(ctx, ctx->todo_queue, true);
    attach(root);
    pathcycle *c = child("asset9");
    c->error = 1;
    g.release(c->serial);
    EXPECT_EQ(root.enqueueOnNewThreadRC(c->info->path, context::K_DIR, c, 0, nullptr), 1);
    waitfor([&] { return root.pool->threads[0]->state == 2; });
    EXPECT_EQ(out.count("Parallel path '/asset9' failed in active slot 0."), 1);
    EXPECT_EQ(out.count("Backup completed successfully"), 0);
    EXPECT_EQ(out.count("is completed"), 0);
    EXPECT_EQ(root.ended, (std::vector<std::string>{"asset9 failed"}));
    done(c);
}

// A path whose asset has entries that were not backed up ends a run
// "completed with errors": it is reported completed without them (a warning,
// not a failure of the path), never "Backup completed successfully", while
// its loop's result (what the asset record hears) is the path's own.
TEST_F(pools, a_path_reports_the_outcome_of_its_assets_entries)
{
    struct {
        int32_t error;     // the path cycle's result
        double failed;     // entries of its asset not backed up
        bool known;        // the context knows the asset
        bool success;      // "Backup completed successfully" is written
        const char *ended; // what the root hears
    } cases[] = {
        {0, 0, true, true, "asset9 ok"},      {0, 1, true, false, "asset9 ok"},
        {0, 3, true, false, "asset9 ok"},     {1, 0, true, false, "asset9 failed"},
        {1, 2, true, false, "asset9 failed"}, {0, 0, false, true, "asset9 ok"},
    };
    flags.max_host_streams = 1;
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.error) + " " + std::to_string(c.failed) + (c.known ? "" : " unknown"));
        if (c.known) ctx->add_asset("asset9", new savesetinfo())->stats->filesfailed.add(c.failed);
        const char *success = "Backup completed successfully for '/asset9'.",
                   *failure = "Parallel path '/asset9' failed in active slot 0.",
                   *completed = "is completed in active slot 0.";
        std::string partial = "Parallel path '/asset9' is completed in active slot 0 without " +
                              std::to_string((int)c.failed) + " of its entries, named above.";
        int before[] = {out.count(success), out.count(failure), out.count(completed), out.count(partial)};
        testroot root(ctx, ctx->todo_queue, true);
        attach(root);
        pathcycle *c9 = child("asset9");
        c9->error = c.error;
        g.release(c9->serial);
        EXPECT_EQ(root.enqueueOnNewThreadRC(c9->info->path, context::K_DIR, c9, 0, nullptr), 1);
        waitfor([&] { return root.pool->threads[0]->state == 2; });
        EXPECT_EQ(out.count(success) - before[0], c.success ? 1 : 0);
        EXPECT_EQ(out.count(failure) - before[1], c.error != 0 ? 1 : 0);
        EXPECT_EQ(out.count(completed) - before[2], c.success ? 1 : 0);
        EXPECT_EQ(out.count(partial) - before[3], c.error == 0 && c.failed > 0 ? 1 : 0);
        EXPECT_EQ(root.ended, std::vector<std::string>{c.ended});
        done(c9);
        delete top;
        top = nullptr;
        if (c.known) {
            delete ctx->assets["asset9"];
            ctx->assets.erase("asset9");
        }
    }
}

// An asset whose commit failed (its container's last writes or close
// failed) is no success of its path, though its entries were all read; nor is
// a path that ends while the run is winding down after a fatal error.
TEST_F(pools, a_path_whose_asset_failed_is_reported_failed)
{
    flags.max_host_streams = 1;
    struct row {
        int32_t status;
        bool terminating;
        bool ok;
    };
    for (row r : {row{savesetinfo::SUCCESS, false, true}, row{savesetinfo::FAILURE, false, false},
                  row{savesetinfo::SUCCESS, true, false}}) {
        SCOPED_TRACE(::testing::Message() << r.status << " terminating " << r.terminating);
        ctx->add_asset("asset9", new savesetinfo())->status = r.status;
        int before = out.count("Backup completed successfully for '/asset9'.");
        int failedbefore = out.count("Parallel path '/asset9' failed in active slot 0.");
        testroot root(ctx, ctx->todo_queue, true);
        attach(root);
        pathcycle *c9 = child("asset9");
        if (r.terminating) RunStage().startTermination(157, "fatal error", false);
        g.release(c9->serial);
        EXPECT_EQ(root.enqueueOnNewThreadRC(c9->info->path, context::K_DIR, c9, 0, nullptr), 1);
        waitfor([&] { return root.pool->threads[0]->state == 2; });
        RunStage::reset();
        EXPECT_EQ(out.count("Backup completed successfully for '/asset9'.") - before, r.ok ? 1 : 0);
        EXPECT_EQ(out.count("Parallel path '/asset9' failed in active slot 0.") - failedbefore, r.ok ? 0 : 1);
        done(c9);
        delete top;
        top = nullptr;
        delete ctx->assets["asset9"];
        ctx->assets.erase("asset9");
    }
}

// A cancel of one asset of a run (the front's mark on its record) is taken by
// its path: the asset ends cancelled and its walk, finding it no longer
// active, stops; an unmarked asset's path runs on.
TEST_F(pools, a_path_takes_the_cancel_mark_of_its_asset)
{
    flags.max_host_streams = 2;
    for (char marked : {0, 1}) {
        SCOPED_TRACE(::testing::Message() << "marked " << (int)marked);
        savesetinfo *a = ctx->add_asset("asset9", new savesetinfo());
        a->assetname = "/asset9";
        a->cancelled = marked;
        int before = out.count("The backup of '/asset9' is cancelled.");
        {
            cycleviews views(ctx);
            testroot root(ctx, ctx->todo_queue, true);
            attach(root);
            pathcycle *c9 = child("asset9");
            g.release(c9->serial);
            EXPECT_EQ(root.enqueueOnNewThreadRC(c9->info->path, context::K_DIR, c9, 0, nullptr), 1);
            waitfor([&] { return root.pool->threads[0]->state == 2; });
            EXPECT_EQ(a->status, marked ? savesetinfo::CANCELED : savesetinfo::IN_PROGRESS);
            walkasset *w = walkasset::lookup(ctx, "asset9");
            ASSERT_NE(w, nullptr);
            EXPECT_EQ(w->active.load(), marked == 0);
            EXPECT_EQ(w->cancel.load(), marked != 0);
            EXPECT_EQ(out.count("The backup of '/asset9' is cancelled.") - before, marked != 0 ? 1 : 0);
            done(c9);
            delete top;
            top = nullptr;
        }
        delete ctx->assets["asset9"];
        ctx->assets.erase("asset9");
    }
}

// A whole backup onto the local-folder appliance whose container writes fail
// (the appliance full): the run ends in an error and says no success
// anywhere. In a process of its own, since the run sets the process's
// environment and the appliance's fault rules.
TEST(wholerun, a_failed_container_write_fails_the_run_and_no_success_is_logged)
{
    if (!kptest::in_fresh_process()) return;
    kptest::tempdir dir;
    std::string src = dir.file("src"), app = dir.file("app");
    std::filesystem::create_directories(src + "/sub");
    std::ofstream(src + "/a") << "first file";
    std::ofstream(src + "/sub/b") << std::string(70000, 'b');
    ASSERT_EQ(zqpstub_faults("zqp_write(*.ss)=5005"), 0);
    kptest::demorun r = kptest::applianceBackup(src, app, "17000000001", "");
    ASSERT_EQ(zqpstub_faults(""), 0);
    EXPECT_EQ(r.code, 171) << "stopped by an error";
    std::ifstream in(app + "/.agent/logs/fbbdemo.log");
    std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The refused write surfaces either at a data write or when the container is
    // closed, depending on when the stream hands its buffer over.
    EXPECT_TRUE(log.find("Error occurred while closing the container of the backup") != std::string::npos ||
                log.find("failed when writing to a file in a container for backup") != std::string::npos)
        << log;
    EXPECT_EQ(log.find("Backup completed successfully"), std::string::npos) << log;
    EXPECT_EQ(log.find("exit code 0: success"), std::string::npos) << log;
}

TEST_F(pools, a_volume_thread_waits_for_every_element_handed_to_it)
{
    flags.max_host_streams = 1;
    testroot root(ctx, ctx->todo_queue, true);
    attach(root);
    pathcycle *a = child("a");
    pathcycle *b = child("b");
    b->finishes = false;
    g.release(a->serial);
    g.release(b->serial);
    EXPECT_EQ(root.enqueueOnVolumeThread(upath("/data/a"), context::K_DIR, a, 0, nullptr), 1);
    EXPECT_EQ(root.enqueueOnVolumeThread(upath("/data/b"), context::K_DIR, b, 0, nullptr), 1);
    ASSERT_EQ(root.pool->threads.size(), 1u) << "one mount point, one thread";
    auto *t = root.pool->threads[0];
    EXPECT_EQ(t->pending.load(), 2);
    EXPECT_EQ(a->track, 0);
    EXPECT_EQ(b->track, 0);
    EXPECT_EQ(t->state.load(), 0) << "started only by startQueues";
    root.startQueues();
    // a's done arrives; the loop still waits for b's.
    waitfor([&] { return t->pending.load() == 1; });
    EXPECT_EQ(t->state.load(), 1);
    root.add(context::K_DONE, nullptr, 0, 0);
    waitfor([&] { return t->state == 2; });
    EXPECT_EQ(out.count("<10530>Parallel path '/data/a' is completed in active slot 0."), 1);
    done(a);
    done(b);
}

TEST_F(pools, a_volume_thread_runs_many_paths_without_a_yield)
{
    if (!kptest::in_fresh_process()) return;
    kptest::yieldcount yields;
    if (!yields.active()) GTEST_SKIP() << yields.why();
    flags.max_host_streams = 1;
    testroot root(ctx, ctx->todo_queue, true);
    attach(root);
    std::vector<pathcycle *> paths;
    for (int i = 0; i < 100; i++) {
        pathcycle *c = child(ustring::sprintf("p%d", i).c_str());
        c->g = nullptr;
        paths.push_back(c);
        EXPECT_EQ(root.enqueueOnVolumeThread(upath(ustring::sprintf("/data/p%d", i)), context::K_DIR, c, 0,
                                             nullptr),
                  1);
    }
    ASSERT_EQ(root.pool->threads.size(), 1u);
    auto *t = root.pool->threads[0];
    root.startQueues();
    waitfor([&] { return t->state == 2; });
    for (pathcycle *c : paths) {
        EXPECT_EQ(c->ranon, 0);
        done(c);
    }
    EXPECT_EQ(yields.others(), 0) << "the path's loop yielded";
}

TEST_F(pools, split_pool_off_uses_fixed_threads_and_keeps_a_path_on_the_main_queue_when_all_are_busy)
{
    xslots[29] = 0x400;
    flags.max_host_streams = 1;
    testroot root(ctx, ctx->todo_queue, true);
    ASSERT_FALSE(root.pool->splitpool);
    ASSERT_EQ(root.pool->fixedthreads.size(), 1u);
    attach(root);
    pathcycle *a = child("a");
    pathcycle *b = child("b");
    EXPECT_EQ(root.enqueueOnNewThreadRC(upath("/a"), context::K_DIR, a, 0, nullptr), 1);
    g.waitentered(a->serial);
    EXPECT_EQ(root.threadpath(0), ustring("/a"));
    EXPECT_EQ(root.enqueueOnNewThreadRC(upath("/b"), context::K_DIR, b, 0, nullptr), 0);
    EXPECT_EQ(b->track, -1);
    EXPECT_EQ(ctx->todo_queue->count(context::K_DIR), 1u);
    EXPECT_TRUE(log.has("all threads are active, returning main thread for '/b'."));
    g.release(a->serial);
    waitfor([&] { return !root.pool->fixedthreads[0]->busy.load(); });
    EXPECT_TRUE(root.threadpath(0).empty());
    // The idle thread takes the next path, on the same thread object.
    auto *first = root.pool->fixedthreads[0];
    g.release(b->serial);
    EXPECT_EQ(root.enqueueOnNewThreadRC(upath("/b"), context::K_DIR, b, 0, nullptr), 1);
    waitfor([&] { return !root.pool->fixedthreads[0]->busy.load() && b->ranon == 0; });
    EXPECT_EQ(root.pool->fixedthreads[0], first);
    done(a);
    done(b);
}

TEST_F(pools, tearing_down_stops_a_path_still_waiting_for_work)
{
    for (int32_t x29 : {0, 0x400}) {
        xslots[29] = x29;
        flags.max_host_streams = 1;
        pathcycle *c = nullptr;
        {
            testroot root(ctx, ctx->todo_queue, true);
            attach(root);
            c = child("a");
            c->finishes = false;
            g.release(c->serial);
            EXPECT_EQ(root.enqueueOnNewThreadRC(c->info->path, context::K_DIR, c, 0, nullptr), 1);
            g.waitentered(c->serial);
        } // the root's destructor stops the waiting loop and joins its thread
        EXPECT_EQ(out.count("Parallel path '/a' is completed"), x29 == 0 ? 1 : 2) << x29;
        done(c);
        delete top;
        top = nullptr;
    }
    EXPECT_TRUE(log.has("destroyPool: terminate thread"));
}

TEST_F(pools, an_appliance_exception_ends_the_run_with_175)
{
    flags.max_host_streams = 1;
    testroot root(ctx, ctx->todo_queue, true);
    attach(root);
    pathcycle *c = child("a");
    c->throwcode = 5913;
    g.release(c->serial);
    root.enqueueOnNewThreadRC(c->info->path, context::K_DIR, c, 0, nullptr);
    waitfor([&] { return root.pool->threads[0]->state == 2; });
    EXPECT_EQ(RunStage::exitcode(), 175u);
    EXPECT_EQ(out.count("Data target node is unavailable for backup."), 1);
    EXPECT_EQ(out.count("Unhandled ZQR exception, exiting: "), 1);
    EXPECT_EQ(out.count("node gone"), 1) << "the exception's text";
    EXPECT_EQ(ctx->activecontainers.load(), 0);
    EXPECT_EQ(root.ended, (std::vector<std::string>{"a failed"}));
    done(c);
}

// A cycle throws connerror when the run stops under it (a cancel) or a
// server answer ends it. On a path's thread that ends the path, failed, and
// never the program: an asset cancelled meanwhile ends cancelled, and only a
// run still running is ended, with 158.
TEST_F(pools, a_connection_error_ends_its_path_and_never_the_program)
{
    struct {
        const char *what;
        bool stoprun;
        int code;
        unsigned exitcode;
        int message;
        int status;
    } rows[] = {
        {"the asset and the run cancelled under the path", true, 0, EXIT_CANCELED, 0, savesetinfo::CANCELED},
        {"a server answer ends a running run", false, 1, EXIT_CONNECT, 1, savesetinfo::IN_PROGRESS},
    };
    flags.max_host_streams = 1;
    const std::string stopped = "Parallel path '/a' stopped by a connection error (1).";
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        RunStage::reset();
        savesetinfo *a = ctx->add_asset("a", new savesetinfo());
        a->assetname = "/a";
        int before = out.count(stopped);
        {
            cycleviews views(ctx);
            testroot root(ctx, ctx->todo_queue, true);
            attach(root);
            pathcycle *c = child("a");
            c->stoprun = r.stoprun;
            c->conncode = r.code;
            g.release(c->serial);
            root.enqueueOnNewThreadRC(c->info->path, context::K_DIR, c, 0, nullptr);
            waitfor([&] { return root.pool->threads[0]->state == 2; });
            EXPECT_EQ(RunStage::exitcode(), r.exitcode);
            EXPECT_EQ(out.count(stopped) - before, r.message);
            EXPECT_EQ(a->status, r.status);
            EXPECT_EQ(ctx->activecontainers.load(), 0);
            EXPECT_EQ(root.ended, (std::vector<std::string>{"a failed"}));
            done(c);
            delete top;
            top = nullptr;
        }
        delete ctx->assets["a"];
        ctx->assets.erase("a");
    }
    RunStage::reset();
}

// A host whose load never falls, on a clock that passes the check interval
// at every look; sleeps return at once.
class loadedhost : public libappcommon::ThrottleEnv
{
  public:
    int64_t nowMs() override { return clock += 10000; }
    double utilization() override
    {
        reads++;
        return 99;
    }
    void sleepMs(int32_t) override {}
    double draw(libappcommon::ThrottlingConfig &) override { return 0; }
    std::atomic<int> reads{0};
    std::atomic<int64_t> clock{1};
};

TEST_F(pools, a_path_throttles_before_each_element_only_with_a_ceiling_below_100)
{
    for (int32_t ceiling : {0, 100, 40}) {
        SCOPED_TRACE(ceiling);
        loadedhost host;
        libappcommon::setThrottleEnv(&host);
        fbbtest::busrecorder bus;
        libappcommon::JobStatus runjob;
        runjob.bus = bus.handle;
        ctx->jobstatus = &runjob;
        savesetinfo *asset = ctx->add_asset("asset9", new savesetinfo());
        asset->assetname = "/asset9";
        flags.cpu_throttle = ceiling;
        flags.max_host_streams = 1;
        {
            testroot root(ctx, ctx->todo_queue, true);
            attach(root);
            pathcycle *c = child("asset9");
            g.release(c->serial);
            root.enqueueOnNewThreadRC(c->info->path, context::K_DIR, c, 0, nullptr);
            waitfor([&] { return root.pool->threads[0]->state == 2; });
            done(c);
            delete top;
            top = nullptr;
        }
        libappcommon::setThrottleEnv(nullptr);
        ctx->jobstatus = nullptr;
        if (ceiling == 40) {
            // Two elements (the path's step and its done), each held until the
            // sleep limit: 20 sleeps of 3000 ms between 21 looks.
            EXPECT_EQ(host.reads.load(), 42);
            // The context heard of the asset's job: throttled and resumed went
            // out on the run's bus, and the asset ends awake.
            EXPECT_EQ(bus.count(), 4u);
            EXPECT_FALSE(asset->throttled);
            EXPECT_EQ(asset->sleeping, 0);
        } else {
            EXPECT_EQ(host.reads.load(), 0);
            EXPECT_EQ(bus.count(), 0u);
        }
        delete ctx->assets["asset9"];
        ctx->assets.erase("asset9");
    }
}

} // namespace
