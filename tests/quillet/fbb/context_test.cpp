// The per-run context's work loop: kind order, ordinal insertion, the
// completions that end a loop, dropped records, the run stage, the
// exception a failed commit throws, opening with hashing threads, and a
// loop that gives way by waiting on its queue, never by a yield per cycle.
#include "quillet/base/runstage.h"
#include "quillet/base/xslots.h"
#include "quillet/fbb/context.h"
#include "quillet/fbb/hashserver.h"
#include "quillet/options/utar_flags_info.h"
#include "tests/quillet/logcapture.h"
#include "tests/quillet/options/flagrecorder.h"
#include "tests/quillet/outputlines.h"
#include "tests/support/freshprocess.h"
#include "tests/support/yieldcount.h"

#include <gtest/gtest.h>
#include <memory>
#include <sched.h>
#include <string>
#include <thread>
#include <vector>

namespace
{

// A cycle that records what the loop hands it; optionally throws from init.
class testcycle : public cycle
{
  public:
    // The call log is taken by reference, so cycles built over the same vector write one shared
    // sequence, which is how a test reads the order they ran in. The vector has to outlive them.
    testcycle(context *c, std::vector<std::string> &log, std::string name)
        : cycle(nullptr, c), calls(log), id(std::move(name))
    {
    }
    void init() override
    {
        // The call is recorded before the throw, so a cycle whose init fails still leaves its line
        // in the log.
        calls.push_back("init " + id);
        if (throwtext != nullptr) throw FbbException(throwtext);
    }
    void response(const message &m) override { calls.push_back("response " + id + " " + std::to_string(m.serial())); }
    void notifyparent() override {}
    void childdone(cycle *) override {}

    std::vector<std::string> &calls;
    std::string id;
    // Null lets init return normally; any text makes init throw FbbException with that text.
    const char *throwtext = nullptr;
};

class contextloop : public ::testing::Test
{
  protected:
    kptest::quietflags<utar_flags_info> flags;
    kptest::logcapture log;
    kptest::outputlines out;
    context *ctx = nullptr;
    std::vector<std::string> calls;

    void SetUp() override
    {
        // The run stage is reached through static calls and outlives a single test. One test here
        // drives it to its final stage, which ends a loop, so it is reset on both sides of each
        // test.
        RunStage::reset();
        flags.hashthreads = 0;
        ctx = new context(&flags);
        // A fatal failure in SetUp makes gtest skip the test body but still run TearDown, so the
        // context is deleted either way.
        ASSERT_TRUE(ctx->open("1", "0", "", ""));
    }
    void TearDown() override
    {
        delete ctx;
        RunStage::reset();
        // The slot is global, and the ordinal test leaves 0x10 in it after its last row; later
        // tests need the plain insertion order back.
        xslots[21] = 0;
    }
};

TEST_F(contextloop, lowest_kind_runs_first_and_a_done_ends_the_loop_with_its_result)
{
    testcycle dir(ctx, calls, "dir"), file(ctx, calls, "file"), chunk(ctx, calls, "chunk");
    // The records are queued as dir, file, done, chunk but have to run as chunk, file, dir, done,
    // so arrival order cannot produce the expected result by chance. The 1 given with K_DONE is
    // what the loop returns.
    ctx->add(context::K_DIR, &dir, 0);
    ctx->add(context::K_FILE, &file, 0);
    ctx->add(context::K_DONE, nullptr, 1);
    ctx->add(context::K_CHUNK, &chunk, 0);
    EXPECT_EQ(ctx->loop(), 1);
    EXPECT_EQ(calls, (std::vector<std::string>{"init chunk", "init file", "init dir"}));
    EXPECT_TRUE(out.has("context::loop returning 1"));
    EXPECT_TRUE(flags.nohiddendir);
}

TEST_F(contextloop, equal_ordinals_keep_arrival_order_unless_x21_asks_ahead)
{
    struct row {
        int32_t x21;
        std::vector<std::string> order;
    };
    // Ordinals arrive as 5, 3, 5. With 0 the second 5 goes behind the first, giving b3, a5, c5;
    // with 0x10 it goes ahead of it, giving b3, c5, a5.
    const row rows[] = {{0, {"init b3", "init a5", "init c5"}}, {0x10, {"init b3", "init c5", "init a5"}}};
    for (const row &r : rows) {
        calls.clear();
        xslots[21] = r.x21;
        // The queue is given plain pointers to these locals, so the loop has to take all three
        // before the row's scope ends.
        testcycle a(ctx, calls, "a5"), b(ctx, calls, "b3"), c(ctx, calls, "c5");
        ctx->add_insert(context::K_DIR, &a, 5, 0);
        ctx->add_insert(context::K_DIR, &b, 3, 0);
        ctx->add_insert(context::K_DIR, &c, 5, 0);
        // The keys read 3, 5, 5 in both rows, so they cannot tell a5 from c5; only the order of
        // the init calls below can.
        EXPECT_EQ(ctx->todo_queue->keys(context::K_DIR), (std::vector<int64_t>{3, 5, 5}));
        EXPECT_EQ(ctx->todo_queue->highwater(context::K_DIR), 3u);
        ctx->add(context::K_DONE, nullptr, 0);
        EXPECT_EQ(ctx->loop(), 0);
        EXPECT_EQ(calls, r.order) << "x21=" << r.x21;
    }
}

TEST_F(contextloop, done_sync_is_taken_before_done_and_each_ends_one_loop)
{
    // K_DONE is queued first and still comes second: the first loop returns 3 and leaves the other
    // record queued, and the next loop takes it and returns 7.
    ctx->add(context::K_DONE, nullptr, 7);
    ctx->add(context::K_DONE_SYNC, nullptr, 3);
    EXPECT_EQ(ctx->loop(), 3);
    EXPECT_EQ(ctx->todo_queue->count(context::K_DONE), 1u);
    EXPECT_EQ(ctx->loop(), 7);
}

TEST_F(contextloop, replies_reach_their_cycle_and_records_without_a_cycle_are_dropped)
{
    testcycle c(ctx, calls, "c");
    message m;
    m.setserial(42);
    ctx->add_message(context::K_RESPONSE, &c, m, 0);
    // Three of the records have no cycle to run: a reply for the nocycle marker, a reply with null
    // and a file record with null. The loop has to pass over them and still reach the completion,
    // so only the reply with serial 42 shows up in the calls.
    ctx->add_message(context::K_RESPONSE, nocycle, m, 0);
    ctx->add(context::K_RESPONSE, nullptr, 0);
    ctx->add(context::K_FILE, nullptr, 0);
    ctx->add(context::K_DONE, nullptr, 0);
    EXPECT_EQ(ctx->loop(), 0);
    EXPECT_EQ(calls, (std::vector<std::string>{"response c 42"}));
    EXPECT_TRUE(log.has("context::loop Tried to execute init of a NULL cycle"));
    // A dropped record has to leave the queue as well, so the count of each kind is back to zero.
    for (int k = 0; k < mulqueue::KINDS; k++)
        EXPECT_EQ(ctx->todo_queue->count(k), 0u) << k;
}

TEST_F(contextloop, a_final_run_stage_ends_an_idle_loop_with_0)
{
    RunStage::current().startTermination(171, "test", false); // any non-cancel code goes final
    // This has to be fatal: nothing is queued, so without the final stage the loop below would
    // have no completion to end it.
    ASSERT_EQ(RunStage::stage(), RunStage::RSTAGE_FINAL);
    EXPECT_EQ(ctx->loop(), 0);
    EXPECT_TRUE(log.has("aborting context loop"));
    EXPECT_TRUE(out.has("context::loop returning 0"));
}

TEST_F(contextloop, a_failed_commit_is_reported_and_ends_the_loop)
{
    testcycle c(ctx, calls, "root");
    c.throwtext = "metadata upload failed";
    ctx->add(context::K_DIR, &c, 0);
    // The 5 differs from the 1 expected for a failure, so the result shows whether the loop
    // stopped at the exception or ran on to this completion.
    ctx->add(context::K_DONE, nullptr, 5);
    EXPECT_EQ(ctx->loop(), 1) << "a failed commit is never a success";
    EXPECT_TRUE(out.has("File based backup exeption occurred: metadata upload failed"));
    EXPECT_EQ(ctx->todo_queue->count(context::K_DONE), 1u) << "the completion stays queued";
}

TEST_F(contextloop, a_completion_queued_by_another_thread_wakes_the_loop)
{
    testcycle c(ctx, calls, "c");
    // The thread may queue its records before or after the loop starts to wait, and the result has
    // to be the same. K_FILE goes in ahead of K_DONE, so the cycle is there to be run by the time
    // the completion can be taken.
    std::thread t([this, &c] {
        ctx->add(context::K_FILE, &c, 0);
        ctx->add(context::K_DONE, nullptr, 2);
    });
    EXPECT_EQ(ctx->loop(), 2);
    t.join();
    EXPECT_EQ(calls, (std::vector<std::string>{"init c"}));
}

// A yield per cycle gave a backup beside busy processes their whole time
// slices, one per file: the loop may only give way by waiting for work.
TEST_F(contextloop, many_cycles_and_replies_from_another_thread_run_without_a_yield)
{
    if (!kptest::in_fresh_process()) return;
    kptest::yieldcount yields;
    if (!yields.active()) GTEST_SKIP() << yields.why();
    // One deliberate yield proves that the counter works; the final check then expects the count
    // to be still 1, which means that the loop added none.
    sched_yield();
    ASSERT_EQ(yields.mine(), 1) << "the count sees a yield of this thread";
    const int n = 300;
    std::vector<std::unique_ptr<testcycle>> cycles;
    for (int i = 0; i < n; i++)
        cycles.emplace_back(new testcycle(ctx, calls, std::to_string(i)));
    // Cycles 0 to 149 are queued before the loop starts, so it begins with work at hand; 150 to
    // 299 come from the thread.
    for (int i = 0; i < n / 2; i++)
        ctx->add(context::K_FILE, cycles[i].get(), 0);
    // The other half, and a reply to each, arrive while the loop runs or waits.
    std::thread t([this, &cycles] {
        for (int i = n / 2; i < n; i++) {
            ctx->add(context::K_FILE, cycles[i].get(), 0);
            message m;
            m.setserial(i);
            ctx->add_message(context::K_RESPONSE, cycles[i].get(), m, 0);
        }
        // Queued last, and taken only after the file and reply records, so the loop cannot return
        // 4 while one of them is still waiting.
        ctx->add(context::K_DONE, nullptr, 4);
    });
    EXPECT_EQ(ctx->loop(), 4);
    t.join();
    size_t inits = 0, replies = 0;
    // Whatever does not start with "init " counts as a reply. With n at 300 that makes 300 inits
    // and 150 replies, since only the thread's half gets a reply.
    for (const std::string &c : calls)
        (c.rfind("init ", 0) == 0 ? inits : replies)++;
    EXPECT_EQ(inits, (size_t)n);
    EXPECT_EQ(replies, (size_t)n / 2);
    EXPECT_EQ(yields.mine(), 1) << "the loop yielded";
}

TEST(contextopen, only_the_first_open_acts_and_hashing_threads_follow_the_options)
{
    struct row {
        int threads;
        bool zdechunker;
        size_t started;
    };
    // Three threads asked for start three, zero starts none, and zdechunker starts none even
    // though three are asked for.
    for (const row &r : {row{3, false, 3}, row{0, false, 0}, row{3, true, 0}}) {
        kptest::quietflags<utar_flags_info> flags;
        flags.syslog = true;
        flags.hashthreads = r.threads;
        flags.zdechunker = r.zdechunker;
        context ctx(&flags);
        EXPECT_FALSE(ctx.opened);
        ASSERT_TRUE(ctx.open("7", "0", "a", "b"));
        mulqueue *q = ctx.todo_queue;
        hashserver *h = ctx.hashsrv;
        // The second open also reports success but changes nothing: queue, hash server and the
        // identity "7" stay those of the first call.
        EXPECT_TRUE(ctx.open("8", "0", "", ""));
        EXPECT_EQ(ctx.todo_queue, q);
        EXPECT_EQ(ctx.hashsrv, h);
        EXPECT_EQ(ctx.identity[0], ustring("7"));
        EXPECT_TRUE(ctx.syslogcopy);
        // The hash server may be null when no threads are wanted, which counts as zero. The check
        // is fatal because the loop below uses h without testing it.
        ASSERT_EQ(h != nullptr ? h->threadcount() : 0, r.started);
        for (size_t i = 0; i < r.started; i++)
            EXPECT_EQ(h->threadname(i), ustring::sprintf("hsrv%zu", i));
    }
}

} // namespace
