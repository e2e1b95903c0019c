// The worker threads and emitter contexts of multi-stream image backups: a
// thread's states from creation to its end; a manager and an emitter thread
// that talk over the context's pipes (the start message there, an answer
// back) and hand over with the two events; the start message's texts, a
// null one as an empty text; the emitter labels; a context freed half made.
#include "agent/backup/bbcapture/BBEmitter.h"
#include "agent/backup/bbcapture/BBThread.h"
#include "tests/support/waiting.h"

#include <atomic>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

namespace
{

class Worker : public BBThread
{
  public:
    Worker() : BBThread("worker") {}
    void run() override
    {
        ran = true;
        while (!release)
            sched_yield();
        sawStop = stop.load();
    }
    std::atomic<bool> ran{false}, release{false}, sawStop{true};
};

// The emitter's side: reads the start message, answers with its second
// text and the sum of its values, signals, then waits for the manager.
uint64_t emitter_body(void *arg)
{
    auto *c = static_cast<emitter_context *>(arg);
    if (!open_emitter_streams(c)) return 1;
    emitter_start got = {};
    if (!xdr_emitter_start(c->emitterIn, &got)) return 2;
    emitter_start *answer = new_emitter_start(got.values[0] + got.values[1] + got.values[2], 0, 0,
                                              got.texts[1], c->label, nullptr, nullptr, nullptr);
    XDR freeing = {};
    freeing.x_op = XDR_FREE;
    xdr_emitter_start(&freeing, &got);
    bool sent =
        xdr_emitter_start(c->emitterOut, answer) && xdr_control(c->emitterOut, XDR_CTL_FLUSH, nullptr);
    free_emitter_start(answer);
    if (!sent) return 3;
    kp_event_signal(c->emitterSignal);
    return wait_manager_signal(c) ? 0 : 4;
}

} // namespace

TEST(BBThread, a_thread_is_created_unstarted_runs_once_started_and_ends)
{
    Worker w;
    EXPECT_EQ(w.GetState(), BBThread::CREATED);
    EXPECT_EQ(w.GetName(), "worker");
    w.Start();
    kptest::waituntil([&] { return w.ran.load(); });
    EXPECT_EQ(w.GetState(), BBThread::STARTED);
    w.release = true;
    w.Join();
    EXPECT_EQ(w.GetState(), BBThread::ENDED);
    EXPECT_FALSE(w.sawStop);
    // A thread joined twice, or one never started, ends as failed.
    w.Join();
    EXPECT_EQ(w.GetState(), BBThread::ENDED);
    Worker idle;
    idle.Join();
    EXPECT_EQ(idle.GetState(), BBThread::ENDED);
}

TEST(BBEmitter, a_manager_and_its_emitter_talk_over_the_pipes_and_hand_over_by_the_events)
{
    emitter_context *c = create_emitter_context();
    ASSERT_NE(c, nullptr);
    for (int fd : c->pipes)
        EXPECT_EQ(fd, -1);
    EXPECT_EQ(wait_emitter_signal(c), 0); // no thread yet
    attrlist attrs = nullptr;
    attrlist_set(&attrs, "volume", "/dev/sdb1");
    c->number = 1;
    ASSERT_EQ(init_emitter_context(c, "server", "client", "pool", "plex", 7, true, attrs), 1);
    attrlist_free(attrs);
    EXPECT_STREQ(c->label, "<2>plex");
    EXPECT_EQ(c->option, 7);
    EXPECT_STREQ(attrlist_getvalue(c->attrs, "volume"), "/dev/sdb1");
    EXPECT_EQ(c->managerWrite, c->pipes[1]);
    EXPECT_EQ(c->managerRead, c->pipes[2]);

    // The manager sends first, as the multi-stream manager does: 0, a value twice, five texts.
    emitter_start *start = new_emitter_start(0, 20, 20, c->texts[0], "second", c->texts[2], "four", "five");
    ASSERT_TRUE(xdr_emitter_start(c->managerOut, start));
    ASSERT_TRUE(xdr_control(c->managerOut, XDR_CTL_FLUSH, nullptr));
    free_emitter_start(start);
    ASSERT_EQ(start_emitter_thread(c, emitter_body), 1);
    ASSERT_EQ(wait_emitter_signal(c), 1);
    emitter_start answer = {};
    ASSERT_TRUE(xdr_emitter_start(c->managerIn, &answer));
    EXPECT_EQ(answer.values[0], 40);
    EXPECT_STREQ(answer.texts[0], "second");
    EXPECT_STREQ(answer.texts[1], "<2>plex");
    // The texts given as null arrive as empty ones.
    for (int i = 2; i < 6; i++)
        EXPECT_STREQ(answer.texts[i], "") << i;
    XDR freeing = {};
    freeing.x_op = XDR_FREE;
    xdr_emitter_start(&freeing, &answer);
    kp_event_signal(c->managerSignal);
    uint64_t result = 99;
    ASSERT_EQ(kp_thread_join(c->thread, &result), 0u);
    EXPECT_EQ(result, 0u);
    free_emitter_context(c);
    free_emitter_context(nullptr);
}

TEST(BBEmitter, labels_number_the_emitters_only_when_asked)
{
    struct row {
        uint32_t number;
        bool numbered;
        const char *label;
    } rows[] = {{0, true, "<1>plex"}, {0, false, "plex"}, {3, true, "<4>plex"}, {3, false, "<3>plex"}};
    for (const row &r : rows) {
        emitter_context *c = create_emitter_context();
        c->number = r.number;
        ASSERT_EQ(init_emitter_context(c, nullptr, nullptr, nullptr, "plex", 0, r.numbered, nullptr), 1);
        EXPECT_STREQ(c->label, r.label);
        // Nothing started: the waits answer 0 instead of blocking.
        EXPECT_EQ(wait_manager_signal(c), 0);
        free_emitter_context(c);
    }
}

TEST(BBEmitter, a_start_message_cut_short_fails_to_decode)
{
    emitter_context *c = create_emitter_context();
    ASSERT_EQ(init_emitter_context(c, "a", "b", "c", "n", 0, false, nullptr), 1);
    ASSERT_EQ(open_emitter_streams(c), 1);
    emitter_start *m = new_emitter_start(1, 2, 3, "x", "y", nullptr, nullptr, nullptr);
    ASSERT_TRUE(xdr_emitter_start(c->emitterOut, m));
    ASSERT_TRUE(xdr_control(c->emitterOut, XDR_CTL_FLUSH, nullptr));
    free_emitter_start(m);
    // The emitter's write end closed after one message and a half.
    const char half[] = {0, 0, 0, 9, 0, 0};
    ASSERT_EQ(write(c->pipes[3], half, sizeof half), (ssize_t)sizeof half);
    close(c->pipes[3]);
    c->pipes[3] = -1;
    emitter_start whole = {}, cut = {};
    ASSERT_TRUE(xdr_emitter_start(c->managerIn, &whole));
    EXPECT_EQ(whole.values[2], 3);
    EXPECT_STREQ(whole.texts[1], "y");
    EXPECT_STREQ(whole.texts[5], "");
    EXPECT_FALSE(xdr_emitter_start(c->managerIn, &cut));
    XDR freeing = {};
    freeing.x_op = XDR_FREE;
    xdr_emitter_start(&freeing, &whole);
    xdr_emitter_start(&freeing, &cut);
    free_emitter_context(c);
}
