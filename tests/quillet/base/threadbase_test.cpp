/*
 * Runs small threads and checks them from outside, through their numbers, results and the captured
 * log. Most bodies are lambdas held by functhread, whose destructor joins, and semaphores keep a
 * thread alive while the case looks at it. Cases that expect particular thread numbers go on only
 * in a fresh process, because the numbers are shared by the whole process. Stack size, signal
 * handling, the sleep step and the run stage are global too, so a case that changes one has to put
 * it back for the cases after it.
 */
#include "quillet/base/memman.h"
#include "quillet/base/platerror.h"
#include "quillet/base/semaphore.h"
#include "quillet/base/xslots.h"
#include "quillet/base/runstage.h"
#include "quillet/base/threadbase.h"
#include "tests/quillet/logcapture.h"
#include "tests/support/freshprocess.h"
#include "tests/support/waiting.h"

#include <atomic>
#include <errno.h>
#include <functional>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

// A thread whose body is a function.
class functhread : public threadbase
{
  public:
    explicit functhread(std::function<void(functhread &)> f, const char *name = "worker")
        : threadbase(ustring(name)), work(std::move(f))
    {
    }
    // The body uses work and the caller's captured variables, so the thread has to end before they
    // are destroyed. Variables captured by reference must be declared before the thread object, so
    // that they outlive this join.
    ~functhread() override { join(); }
    void body() override { work(*this); }

    std::function<void(functhread &)> work;
};

class ThreadBaseTest : public testing::Test
{
  protected:
    // As a program does before its threads allocate.
    static void SetUpTestSuite() { memman::init(0, nullptr); }
    // Must stay ahead of log, which is built from it: members are constructed in the order of
    // declaration.
    kptest::tempdir dir;
    kptest::logcapture log{dir};
};

TEST_F(ThreadBaseTest, FirstThreadIsNumber32AndAnEndedThreadsNumberIsReused)
{
    // Thread numbers and the creator's name are the process's: other cases' threads would hold them.
    if (!kptest::in_fresh_process()) return;
    functhread first([](functhread &) {});
    // -1 and 0 stand for "not running". Both values are already set when start returns, so they
    // can be read without waiting for the body.
    EXPECT_EQ(first.getthreadnumber(), -1);
    EXPECT_EQ(first.gettid(), 0);
    first.start();
    EXPECT_EQ(first.getthreadnumber(), 32);
    EXPECT_GT(first.gettid(), 0);
    first.join();

    semaphore hold(0);
    // Stays blocked until the post below, so 32 is still in use when third starts and third has to
    // take 33.
    functhread second([&](functhread &) { hold.wait(0); });
    functhread third([](functhread &) {});
    second.start();
    third.start();
    EXPECT_EQ(second.getthreadnumber(), 32);
    EXPECT_EQ(third.getthreadnumber(), 33);
    // Has to come before the end of the case, where the destructor of second joins it and would
    // otherwise wait forever.
    hold.post();
}

TEST_F(ThreadBaseTest, ThreadRegistersUnderCreatorDotNameAndLinesShowItsCurrentName)
{
    if (!kptest::in_fresh_process()) return;
    ustring registered;
    int registeredid = 0;
    threadbase *registeredobject = nullptr;
    functhread t([&](functhread &self) {
        // The registration is looked up from inside the thread and copied out; the test reads the
        // copies only after join, so they need no lock.
        threaddata *td = debug::registeredthread();
        registered = td->name;
        registeredid = td->enginetid;
        registeredobject = td->thread;
        debug::print("first line");
        self.setname("renamed");
        debug::print("second line");
    });
    EXPECT_STREQ(t.getname().c_str(), "worker");
    t.start();
    t.join();
    EXPECT_STREQ(registered.c_str(), "unit.worker");
    EXPECT_EQ(registeredid, 32);
    EXPECT_EQ(registeredobject, &t);
    // Log lines carry the thread's own name without the creator's prefix, and a new name applies
    // from the next line on.
    EXPECT_TRUE(log.has("[worker]")) << log.all();
    EXPECT_TRUE(log.has("[renamed]")) << log.all();
}

TEST_F(ThreadBaseTest, UnnamedThreadIsCalledNone)
{
    struct plain : threadbase {
        void body() override {}
    } t;
    EXPECT_STREQ(t.getname().c_str(), "(none)");
    // Serials begin at 32 even though this thread is never started.
    EXPECT_EQ(t.nextserial(), 32u);
    EXPECT_EQ(t.nextserial(), 33u);
}

TEST_F(ThreadBaseTest, JoinOfAThreadNeverStartedReturnsAtOnce)
{
    functhread t([](functhread &) {});
    t.join();
    // A second join must be harmless as well, since the destructor of functhread adds another one
    // to whatever a case does itself.
    t.join();
    EXPECT_EQ(t.getthreadnumber(), -1);
}

TEST_F(ThreadBaseTest, FailedCreationIsLoggedAndLeavesTheObjectNotRunning)
{
    bool ran = false;
    threadbase::threadstacksize = 1; // below any stack the system accepts
    functhread t([&](functhread &) { ran = true; });
    t.start();
    // start has already used the size when it returns, so the default can come back before any
    // check is made.
    threadbase::threadstacksize = 0;
    t.join();
    EXPECT_FALSE(ran);
    EXPECT_EQ(t.getthreadnumber(), -1);
    // 22 is EINVAL on Linux, the error for a stack size that is too small.
    EXPECT_TRUE(log.has("Cannot create thread (22)")) << log.all();
}

TEST_F(ThreadBaseTest, GivenStackSizeIsTheThreadsStack)
{
    size_t stack = 0;
    threadbase::threadstacksize = 4 << 20;
    functhread t([&](functhread &) {
        // Asks for the attributes of the running thread, so the size is the one really in use and
        // not just the one requested. The system may round it up, hence the lower bound in the
        // check.
        pthread_attr_t attr;
        pthread_getattr_np(pthread_self(), &attr);
        pthread_attr_getstacksize(&attr, &stack);
        pthread_attr_destroy(&attr);
    });
    t.start();
    threadbase::threadstacksize = 0;
    t.join();
    EXPECT_GE(stack, (size_t)(4 << 20));
}

// Kept outside the class because the object is gone by the time the test looks.
std::atomic<int> deletedthreads{0};
semaphore threaddeleted(0); // posted by each deletion

class selfdeleting : public threadbase
{
  public:
    explicit selfdeleting(semaphore &go) : threadbase(ustring("detached")), go(go) {}
    ~selfdeleting() override
    {
        // Counted before the post, so whoever wakes from the semaphore sees the new count. There
        // is no join here: a detached thread deletes its own object.
        deletedthreads++;
        threaddeleted.post();
    }
    void body() override { go.wait(0); }
    semaphore &go;
};

TEST_F(ThreadBaseTest, DetachedThreadDeletesItsObjectAfterReturningItsNumber)
{
    if (!kptest::in_fresh_process()) return;
    semaphore go(0);
    auto *t = new selfdeleting(go);
    t->start();
    EXPECT_EQ(t->getthreadnumber(), 32);
    EXPECT_EQ(t->detach(), 0);
    EXPECT_EQ(t->detach(), 1); // already detached
    // From here on the thread may delete its object at any moment, so t must not be used again.
    // The calls above are safe in time because the body is still waiting on go.
    go.post();
    threaddeleted.wait(0);
    EXPECT_EQ(deletedthreads.load(), 1);

    functhread next([](functhread &) {});
    next.start();
    // The number is given back before the object is deleted, so once the deletion has been seen,
    // 32 must be free again.
    EXPECT_EQ(next.getthreadnumber(), 32);
}

TEST_F(ThreadBaseTest, ExceptionsLeavingTheBodyAreLoggedAndTheThreadEnds)
{
    if (!kptest::in_fresh_process()) return;
    functhread standard([](functhread &) { throw std::runtime_error("boom"); });
    functhread engine([](functhread &) { throw unix_exception(ENOENT); });
    standard.start();
    // Joined before the next one starts, and before the log is read, so both messages have been
    // written by then.
    standard.join();
    engine.start();
    engine.join();
    EXPECT_TRUE(log.has("threadimpl::runthread Exception boom")) << log.all();
    EXPECT_TRUE(log.has("threadimpl::runthread Exception Unix exception")) << log.all();

    functhread next([](functhread &) {});
    next.start();
    EXPECT_LE(next.getthreadnumber(), 33); // both numbers went back to the pool
}

TEST_F(ThreadBaseTest, KickEndsABlockingSleepAndIsSilentOnceTheThreadHasEnded)
{
    semaphore woke(0);
    // An hour: only a kick ends this sleep within the test's run.
    functhread sleeper([&](functhread &) {
        threadsleep(3600 * 1000);
        woke.post();
    });
    sleeper.start();
    // The kick may come before the sleep begins; repeat until one lands.
    do
        sleeper.kick();
    while (woke.wait(10) != 0);
    // Its kernel task is gone once the thread has ended.
    std::string task = "/proc/self/task/" + std::to_string(sleeper.gettid());
    // The object keeps its kernel thread id after the body returns, so the test can watch the
    // matching /proc entry vanish. That gives a thread that has ended but is not joined yet.
    kptest::waituntil([&] { return access(task.c_str(), F_OK) != 0; });
    sleeper.kick(); // ended, not joined
    sleeper.join();
    sleeper.kick(); // joined
    sleeper.signal(SIGUSR1);
    EXPECT_FALSE(log.has("threadbase::kick errno")) << log.all();
    EXPECT_FALSE(log.has("threadsleep error")) << log.all();
    EXPECT_TRUE(log.has("threadbase::kick, pthread_kill gave error")) << log.all();
}

TEST_F(ThreadBaseTest, SchedulingPolicyOtherRequestsPriorityZero)
{
    semaphore hold(0);
    functhread t([&](functhread &) { hold.wait(0); });
    t.start();
    // SCHED_OTHER has no priority but 0 on Linux, so the 50 is replaced instead of making the call
    // fail. The thread is held running because the policy is set on a live thread.
    EXPECT_TRUE(t.setschedpolicy(SCHED_OTHER, 50));
    int policy = -1, priority = -1;
    EXPECT_TRUE(t.getschedpolicy(policy, priority));
    EXPECT_EQ(policy, SCHED_OTHER);
    EXPECT_EQ(priority, 0);
    EXPECT_TRUE(log.has("threadbase::threadimpl::setschedpolicy changed policy=0 priority=0")) << log.all();
    EXPECT_TRUE(t.setpriority(0));
    hold.post();
}

TEST_F(ThreadBaseTest, ControlSignalsAreBlockedOnlyWhenTheApplicationHandlesThem)
{
    auto blocked = [] {
        sigset_t set;
        // With a null set this only reads the calling thread's mask, and the first argument has no
        // effect.
        pthread_sigmask(SIG_BLOCK, nullptr, &set);
        int n = 0;
        for (int sig : {SIGINT, SIGTERM, SIGQUIT, SIGUSR1, SIGUSR2})
            n += sigismember(&set, sig);
        return n;
    };
    // Starting at -1 makes a body that never ran fail both checks.
    int without = -1, with = -1;
    functhread a([&](functhread &) { without = blocked(); });
    a.start();
    a.join();
    // A new thread inherits its creator's mask, so a starts with none of the five blocked only if
    // the test thread has none blocked. b gets all five through this setting, which goes back to 0
    // after its join.
    threadbase::handlessignals = 1;
    functhread b([&](functhread &) { with = blocked(); });
    b.start();
    b.join();
    threadbase::handlessignals = 0;
    EXPECT_EQ(without, 0);
    EXPECT_EQ(with, 5);
}

// Records the steps of a cancel-checked sleep instead of sleeping them; a
// case may end the run's running stage at a chosen step.
class recordedsteps
{
  public:
    // Puts the recorder in place of the real sleep for as long as this object lives. The hook is
    // global, so only one such object may exist at a time.
    recordedsteps() { threadbase::cancelcheckstep = step; }
    ~recordedsteps()
    {
        threadbase::cancelcheckstep = threadsleep;
        // The records are static and would otherwise carry over into the next case.
        steps().clear();
        terminateat() = 0;
    }
    // step is a plain function without an object, so what it records has to be reachable
    // statically.
    static std::vector<unsigned> &steps()
    {
        static std::vector<unsigned> taken;
        return taken;
    }
    // The step (1 the first) during which the run leaves running; 0 none.
    static size_t &terminateat()
    {
        static size_t at = 0;
        return at;
    }

  private:
    static void step(unsigned ms)
    {
        steps().push_back(ms);
        // The size is compared after the step is added, so it is at least 1 and a terminateat of 0
        // never matches.
        if (steps().size() == terminateat()) RunStage::current().startTermination(EXIT_SIGINT, "test", false);
    }
};

TEST_F(ThreadBaseTest, CancelCheckedSleepRunsTheWholeTimeWhileRunning)
{
    EXPECT_TRUE(threadbase::cancelcheckstep == threadsleep); // a real sleep unless a test steps it
    recordedsteps record;
    xslots[19] = 0x80;
    EXPECT_TRUE(threadbase::threadsleep_with_cancel_check(2300));
    // The remainder comes first and whole seconds follow: 2300 is 300 + 1000 + 1000.
    EXPECT_EQ(record.steps(), (std::vector<unsigned>{300, 1000, 1000}));
    EXPECT_TRUE(log.has("threadbase::threadsleep_with_cancel_check - Request to sleep 2300 msec."))
        << log.all();
    EXPECT_TRUE(log.has("threadbase::threadsleep_with_cancel_check - Total slept 2300 msec")) << log.all();
    xslots[19] = 0;
}

TEST_F(ThreadBaseTest, CancelCheckedSleepEndsAfterTheStepInWhichTheRunLeftRunning)
{
    recordedsteps record;
    record.terminateat() = 3;
    xslots[19] = 0x80;
    // The first step is the 500 ms remainder; the run leaves running during the third.
    EXPECT_FALSE(threadbase::threadsleep_with_cancel_check(600500));
    // 600500 would be 500 and then 600 steps of 1000. The stage is checked after each step, so the
    // sleep stops with 500 + 1000 + 1000 = 2500, the figure in the log line.
    EXPECT_EQ(record.steps(), (std::vector<unsigned>{500, 1000, 1000}));
    EXPECT_TRUE(log.has(
        "threadbase::threadsleep_with_cancel_check - Slept 2500 msec., then [excode:EXIT_SIGINT/172]"))
        << log.all();

    // Already beyond running: no sleep at all (ten minutes asked for).
    EXPECT_FALSE(threadbase::threadsleep_with_cancel_check(600000));
    // Still the three steps of the first call: the stage is checked before the first step too.
    EXPECT_EQ(record.steps().size(), 3u);
    xslots[19] = 0;
    // The run stage is global, and left as it is it would make later checked sleeps return at
    // once.
    RunStage::reset();
}

} // namespace
