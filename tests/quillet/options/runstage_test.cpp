#include "quillet/base/memman.h"
#include "quillet/base/runstage.h"
#include "quillet/options/uapp.h"
#include "tests/quillet/logcapture.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <thread>

namespace
{

// The run stage is one per process: a case starts from the state a process
// starts with (running, code 0, 270 seconds of wrap-up, the exit timer's
// 10-second poll) and leaves it so for the next.
class startstage
{
  public:
    startstage() { put(); }
    ~startstage() { put(); }

  private:
    struct state : RunStage {
        static void put()
        {
            reset();
            timeoutvalue = 270;
            ExitTimerThread::pollms = 10000;
        }
    };
    static void put() { state::put(); }
};

TEST(RunStageTest, QueriesFollowTheExitCode)
{
    startstage fresh;
    struct row {
        unsigned code;
        bool skipwrap;
        bool completed, wrapupexit, failed, interrupted;
    } rows[] = {
        {0, false, true, false, false, false},  {160, false, true, false, false, false},
        {170, true, true, false, false, false}, {163, false, false, true, false, false},
        {169, true, false, true, false, true},  {172, false, false, true, false, false},
        {173, true, false, true, false, true},  {182, false, false, true, false, false},
        {157, false, false, false, true, true}, {176, false, false, false, true, true},
    };
    RunStage simple;
    for (const row &r : rows) {
        RunStage::reset();
        simple.skipWrapup(r.skipwrap, false);
        simple.startTermination(r.code, "test", false);
        EXPECT_EQ(RunStage::exitcode(), r.code);
        EXPECT_EQ(RunStage::succeeded(), r.code == 0) << r.code;
        EXPECT_EQ(RunStage::completed(), r.completed) << r.code;
        EXPECT_EQ(RunStage::iswrapupexit(), r.wrapupexit) << r.code;
        EXPECT_EQ(RunStage::failed(), r.failed) << r.code;
        EXPECT_EQ(RunStage::interrupted(), r.interrupted) << r.code;
        // The simple form picks the stage by the code alone.
        EXPECT_EQ(RunStage::stage(), r.wrapupexit ? 1 : 2) << r.code;
    }
}

TEST(RunStageTest, SimpleFormNeverRefusesAndNotBeyondIsTheStillRunningTest)
{
    startstage fresh;
    RunStage simple;
    EXPECT_TRUE(RunStage::notbeyond(RunStage::RSTAGE_RUNNING));
    EXPECT_FALSE(RunStage::notbeyond(RunStage::RSTAGE_RUNNING, true));
    EXPECT_TRUE(simple.setStageFinal("test", true));
    EXPECT_EQ(RunStage::stage(), 2);
    EXPECT_FALSE(RunStage::notbeyond(RunStage::RSTAGE_WRAPUP));
    EXPECT_TRUE(RunStage::notbeyond(RunStage::RSTAGE_FINAL));
    EXPECT_TRUE(simple.startTermination(172, "again", true));
    EXPECT_EQ(RunStage::exitcode(), 172u);
    EXPECT_TRUE(simple.setStageDone(0, "x", false));
    EXPECT_EQ(RunStage::stage(), 2);
    EXPECT_STREQ(simple.describe().c_str(), "[excode:EXIT_SIGINT/172]");
    EXPECT_STREQ(simple.stagename(1).c_str(), "wrap-up");
    EXPECT_STREQ(simple.stagename(7).c_str(), "other stage (7)");
    simple.setTimeout(5, true);
    EXPECT_EQ(RunStage::timeout(), 270);
    RunStage::reset();
    EXPECT_EQ(RunStage::stage(), 0);
    EXPECT_EQ(RunStage::exitcode(), 0u);
}

// The exit timer's clock, held by the case: each reading waits until the
// case answers it, so the case knows which check the timer is in without
// watching the real time.
class heldclock
{
  public:
    heldclock() : saved(ExitTimerThread::readclock) { ExitTimerThread::readclock = read; }
    ~heldclock()
    {
        {
            std::lock_guard<std::mutex> hold(s.lock);
            s.open = true;
        }
        s.change.notify_all();
        uapp_staged::RunStageMultiple::endexittimer();
        ExitTimerThread::readclock = saved;
        std::lock_guard<std::mutex> hold(s.lock);
        s.asking = s.given = s.open = false;
    }
    // Waits until the timer reads the clock; it then waits inside the reading.
    // False when no reading comes (the timer has ended): the limit only ends
    // a case that already failed.
    bool awaitreading()
    {
        std::unique_lock<std::mutex> hold(s.lock);
        return s.change.wait_for(hold, std::chrono::seconds(60), [] { return s.asking && !s.given; });
    }
    // Waits for the timer's next reading and answers it with t.
    bool answer(time_t t)
    {
        if (!awaitreading()) return false;
        std::lock_guard<std::mutex> hold(s.lock);
        s.value = t;
        s.given = true;
        s.change.notify_all();
        return true;
    }

  private:
    struct state {
        std::mutex lock;
        std::condition_variable change;
        bool asking = false; // the timer waits in a reading
        bool given = false;  // an answer waits to be taken
        bool open = false;   // the case is over: readings return at once
        time_t value = 0;    // the answer
    };
    static time_t read()
    {
        std::unique_lock<std::mutex> hold(s.lock);
        s.asking = true;
        s.change.notify_all();
        s.change.wait(hold, [] { return s.given || s.open; });
        s.given = false;
        s.asking = false;
        return s.value;
    }
    static state s;
    time_t (*saved)();
};
heldclock::state heldclock::s;

class StagedTest : public testing::Test
{
  protected:
    // As a program does before its threads allocate.
    static void SetUpTestSuite() { memman::init(0, nullptr); }
    void TearDown() override { uapp_staged::RunStageMultiple::endexittimer(); }
    startstage fresh; // before stages, which reads the stage when it is made
    kptest::tempdir dir;
    kptest::logcapture log{dir};
    uapp_staged::RunStageMultiple stages;
};

TEST_F(StagedTest, FirstTerminationEntersWrapUpAndStartsTheExitTimer)
{
    EXPECT_STREQ(stages.describe().c_str(), "[stage:RSTAGE_RUNNING/0 excode:EXIT_OK/0 skipwrap:f]");
    EXPECT_TRUE(stages.startTermination(EXIT_SIGTERM, "test cancel", true));
    EXPECT_EQ(RunStage::stage(), 1);
    EXPECT_STREQ(stages.describe().c_str(), "[stage:RSTAGE_WRAPUP/1 excode:EXIT_SIGTERM/173 skipwrap:f]");
    EXPECT_TRUE(log.has("<9772>Starting graceful (staged) termination, test cancel (wrap-up stage)"))
        << log.all();
    EXPECT_TRUE(log.has("Starting graceful (staged) termination, run stage [stage:RSTAGE_WRAPUP/1 "
                        "excode:EXIT_SIGTERM/173 skipwrap:f] (request by TID: "))
        << log.all();
    EXPECT_TRUE(log.has("startTermination: create exit timer thread")) << log.all();

    EXPECT_FALSE(stages.startTermination(EXIT_MISC, "late", true));
    EXPECT_EQ(RunStage::exitcode(), 173u);
    EXPECT_TRUE(log.has("startTermination: already terminating (request by TID: ")) << log.all();
    EXPECT_TRUE(log.has("reason: late)")) << log.all();
}

TEST_F(StagedTest, OutOfRangeCodeBecomesMiscAndZeroIsAccepted)
{
    EXPECT_TRUE(stages.startTermination(300, "bad", true));
    EXPECT_EQ(RunStage::exitcode(), 157u);
    EXPECT_TRUE(log.has("startTermination: invalid exit code 300, using EXIT_MISC (157))")) << log.all();
    uapp_staged::RunStageMultiple::endexittimer();
    RunStage::reset();
    EXPECT_TRUE(stages.startTermination(0, "done", false));
    EXPECT_EQ(RunStage::exitcode(), 0u);
    EXPECT_EQ(RunStage::stage(), 1);
}

TEST_F(StagedTest, SkipWrapupGoesStraightToFinalWithoutTimer)
{
    stages.skipWrapup(true, true);
    EXPECT_TRUE(stages.startTermination(EXIT_SIGINT, "quick", true));
    EXPECT_EQ(RunStage::stage(), 2);
    EXPECT_FALSE(log.has("create exit timer thread")) << log.all();
    EXPECT_TRUE(RunStage::interrupted());
}

TEST_F(StagedTest, SettingsAfterTerminationStartedChangeNothing)
{
    stages.setTimeout(30, true);
    EXPECT_EQ(RunStage::timeout(), 30);
    stages.startTermination(EXIT_SIGINT, "x", false);
    stages.setTimeout(99, true);
    stages.skipWrapup(true, true);
    EXPECT_EQ(RunStage::timeout(), 30);
    EXPECT_FALSE(RunStage::skipwrap());
    EXPECT_TRUE(log.has("uapp_staged::RunStageMultiple::setTimeout: already terminating")) << log.all();
    EXPECT_TRUE(log.has("uapp_staged::RunStageMultiple::skipWrapup: already terminating")) << log.all();
}

TEST_F(StagedTest, StageRequestsAreRefusedOutsideWrapUp)
{
    EXPECT_FALSE(stages.setStageDone(1, "early", true));
    EXPECT_FALSE(stages.setStageFinal("early", true));
    EXPECT_TRUE(log.has("setStageDone: not yet in exit staging (request by TID: ")) << log.all();
    EXPECT_TRUE(log.has("setStageFinal: not yet in exit staging (request by TID: ")) << log.all();

    stages.startTermination(EXIT_SIGTERM, "x", false);
    EXPECT_FALSE(stages.setStageDone(0, "behind", true));
    EXPECT_TRUE(
        log.has("setStageDone: not in or past stage 0, [stage:RSTAGE_WRAPUP/1 excode:EXIT_SIGTERM/173 "
                "skipwrap:f] (request by TID: "))
        << log.all();
    EXPECT_EQ(RunStage::stage(), 1);

    EXPECT_TRUE(stages.setStageDone(1, "wrapped", true));
    EXPECT_EQ(RunStage::stage(), 2);
    EXPECT_TRUE(log.has("Entering the 'final' phase of termination, wrapped")) << log.all();
    EXPECT_TRUE(log.has("Now in run stage [stage:RSTAGE_FINAL/2 excode:EXIT_SIGTERM/173 skipwrap:f]"))
        << log.all();
    EXPECT_FALSE(stages.setStageDone(2, "again", true));
    EXPECT_FALSE(stages.setStageFinal("again", true));
    EXPECT_TRUE(log.has("setStageDone: already in final stage")) << log.all();
    EXPECT_TRUE(log.has("setStageFinal: already in final stage")) << log.all();
    EXPECT_EQ(RunStage::exitcode(), 173u);
}

TEST_F(StagedTest, SetStageFinalMovesWrapUpToFinal)
{
    stages.startTermination(EXIT_SIGINT, "x", false);
    EXPECT_TRUE(stages.setStageFinal("second interrupt", true));
    EXPECT_TRUE(log.has("Entering the 'final' phase of termination, second interrupt)")) << log.all();
    EXPECT_TRUE(log.has("Moved to final run stage (request by TID: ")) << log.all();
}

TEST_F(StagedTest, OfTwoRacingTerminationsExactlyOneWins)
{
    std::atomic<int> wins{0};
    std::atomic<bool> go{false};
    std::thread a([&] {
        while (!go) {
        }
        wins += stages.startTermination(172, "a", true);
    });
    std::thread b([&] {
        while (!go) {
        }
        wins += stages.startTermination(175, "b", true);
    });
    go = true;
    a.join();
    b.join();
    EXPECT_EQ(wins.load(), 1);
    unsigned code = RunStage::exitcode();
    EXPECT_TRUE(code == 172 || code == 175);
    EXPECT_TRUE(log.has("already terminating")) << log.all();
}

TEST_F(StagedTest, ExitTimerMovesALongWrapUpToFinal)
{
    heldclock clock;
    ExitTimerThread::pollms = 1;
    stages.setTimeout(2, false);
    stages.startTermination(EXIT_SIGINT, "slow", false);
    ASSERT_TRUE(clock.answer(1000)); // the timer's start
    ASSERT_TRUE(clock.answer(1001));
    // The check at 1001 is over once the next one reads: a second short, nothing moved.
    ASSERT_TRUE(clock.awaitreading());
    EXPECT_EQ(RunStage::stage(), 1);
    EXPECT_FALSE(log.has("timer trigger")) << log.all();
    ASSERT_TRUE(clock.answer(1002));
    // Past its deadline the timer makes its request without another wait.
    uapp_staged::RunStageMultiple::endexittimer();
    EXPECT_EQ(RunStage::stage(), 2);
    EXPECT_EQ(RunStage::exitcode(), 172u);
    EXPECT_TRUE(log.has("Entering the 'final' phase of termination, timer trigger")) << log.all();
    EXPECT_TRUE(log.has("reason: timer trigger)")) << log.all();
}

TEST_F(StagedTest, ExitTimerEndsQuietlyWhenTheRunGetsFinalFirst)
{
    heldclock clock;
    ExitTimerThread::pollms = 1;
    stages.setTimeout(1, false);
    stages.startTermination(EXIT_SIGINT, "x", false);
    ASSERT_TRUE(clock.answer(1000));
    ASSERT_TRUE(clock.awaitreading()); // the timer is inside a check
    stages.setStageFinal("finished", false);
    ASSERT_TRUE(clock.answer(1005)); // long past its deadline, but the run is final
    uapp_staged::RunStageMultiple::endexittimer();
    EXPECT_FALSE(log.has("timer trigger")) << log.all();
    EXPECT_EQ(RunStage::exitcode(), 172u);
}

TEST(StagedConstructionTest, BuiltWhileTerminatingLogsTheRefusals)
{
    startstage fresh;
    kptest::tempdir dir;
    kptest::logcapture log(dir);
    RunStage simple;
    simple.startTermination(157, "earlier", false); // final, by the simple form
    uapp_staged::RunStageMultiple stages;
    EXPECT_TRUE(log.has("startTermination: already terminating (request by TID: ")) << log.all();
    EXPECT_TRUE(log.has("setStageFinal: already in final stage (request by TID: ")) << log.all();
    EXPECT_TRUE(log.has("reason: construction)")) << log.all();
    EXPECT_EQ(RunStage::exitcode(), 157u);
}

} // namespace
