// The restore streams' worker pool: submission order on one worker when the
// hardware concurrency is unknown, no worker for a count of 0, queued tasks
// dropped at destruction while the running one finishes, wait draining the
// queue, and the owner's abort walk over the listed tasks. Tasks hold at
// latches the test opens, so nothing depends on timing.
#include "agent/recover/RestoreThreadPool.h"

#include <algorithm>
#include <atomic>
#include <boost/make_shared.hpp>
#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>
#include <vector>

namespace
{

// Shared by the tasks of one test. The mutex guards the other members while workers run; the tests
// read them without it only when no task can be running any more. running counts the tasks inside
// run, most is its highest value.
struct Log {
    std::mutex m;
    std::vector<int> order;
    int running = 0, most = 0;
};

// Holds the log by reference, so a test must declare its Log before the pool that runs these
// tasks.
class Recorded : public basetask
{
  public:
    Recorded(Log &log, int n) : log_(log), n_(n) {}
    void run() override
    {
        {
            std::lock_guard<std::mutex> g(log_.m);
            // The count is raised first and then compared: a second task entering while one is
            // inside makes running 2 and most 2.
            log_.most = std::max(log_.most, ++log_.running);
            log_.order.push_back(n_);
        }
        // The mutex is let go and taken again so that two tasks can overlap. Held throughout run,
        // it would keep most at 1 on any number of workers.
        std::lock_guard<std::mutex> g(log_.m);
        --log_.running;
    }
    void abort() override { aborted = true; }
    std::atomic<bool> aborted{false};

  private:
    Log &log_;
    int n_;
};

// Runs until released; tells when it has started.
class Held : public basetask
{
  public:
    void run() override
    {
        std::unique_lock<std::mutex> g(m);
        started = true;
        cv.notify_all();
        // Waiting gives up the mutex, which lets wait_started and release take it. The flags are
        // tested before sleeping, so a notification sent early is not lost.
        cv.wait(g, [&] { return released; });
        finished = true;
    }
    void wait_started()
    {
        std::unique_lock<std::mutex> g(m);
        cv.wait(g, [&] { return started; });
    }
    void release()
    {
        std::lock_guard<std::mutex> g(m);
        released = true;
        cv.notify_all();
    }
    std::mutex m;
    std::condition_variable cv;
    bool started = false, released = false;
    std::atomic<bool> finished{false};
};

// Zero is also what the standard library reports when the number of hardware threads cannot be
// told.
unsigned unknown()
{
    return 0;
}

struct RestoreStreams : ::testing::Test {
    // The setting is static and would outlast the test, so it is taken back after each one.
    void TearDown() override { libcpp::system::WorkerPool::setHardwareConcurrency(nullptr); }
};

TEST_F(RestoreStreams, AnUnknownHardwareConcurrencyRunsEveryTaskOnOneWorkerInOrder)
{
    libcpp::system::WorkerPool::setHardwareConcurrency(unknown);
    Log log;
    auto pool = boost::make_shared<RestoreThreadPool>(8);
    for (int i = 0; i < 8; i++)
        pool->submit(boost::make_shared<Recorded>(log, i));
    pool->pool->wait();
    EXPECT_EQ(log.order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(log.most, 1);
    // Tasks that have run stay in the list; only the worker pool's queue is emptied.
    EXPECT_EQ(pool->tasks.size(), 8u);
}

TEST_F(RestoreStreams, WaitReturnsOnceEveryQueuedTaskHasRun)
{
    Log log;
    auto pool = boost::make_shared<RestoreThreadPool>(2);
    auto first = boost::make_shared<Held>();
    pool->submit(first);
    first->wait_started();
    for (int i = 0; i < 6; i++)
        pool->submit(boost::make_shared<Recorded>(log, i));
    first->release();
    pool->pool->wait();
    EXPECT_TRUE(first->finished);
    // Two workers may record in any order, so only the set of numbers is checked. The held task
    // writes nothing to the log and is not counted in most.
    std::sort(log.order.begin(), log.order.end());
    EXPECT_EQ(log.order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
    EXPECT_LE(log.most, 2);
}

TEST_F(RestoreStreams, ACountOfZeroStartsNoWorkerAndItsTasksNeverRun)
{
    Log log;
    {
        auto pool = boost::make_shared<RestoreThreadPool>(0);
        for (int i = 0; i < 3; i++)
            pool->submit(boost::make_shared<Recorded>(log, i));
        pool->pool->wait(); // returns at once
        EXPECT_EQ(pool->tasks.size(), 3u);
    }
    EXPECT_TRUE(log.order.empty());
}

TEST_F(RestoreStreams, DestroyingDropsQueuedTasksWhileTheRunningOneFinishes)
{
    Log log;
    auto held = boost::make_shared<Held>();
    {
        auto pool = boost::make_shared<RestoreThreadPool>(1);
        pool->submit(held);
        held->wait_started();
        for (int i = 0; i < 3; i++)
            pool->submit(boost::make_shared<Recorded>(log, i));
        // The only worker is still inside the held task, so the three recorded ones are certainly
        // queued at this point.
        pool->pool->stop(); // what the destructor does first, before the task may end
        held->release();
    }
    // Read straight after the pool's scope ends, so the pool must have waited for its running task
    // before it was gone.
    EXPECT_TRUE(held->finished);
    EXPECT_TRUE(log.order.empty());
}

TEST_F(RestoreStreams, TheOwnerAbortsEveryListedTaskUnderTheMutex)
{
    Log log;
    auto pool = boost::make_shared<RestoreThreadPool>(0);
    // Keeps the pointers by their own type, since the aborted flag belongs to Recorded and the
    // pool's list holds base tasks. With no worker, nothing but the walk touches them.
    std::vector<boost::shared_ptr<Recorded>> made;
    for (int i = 0; i < 3; i++) {
        made.push_back(boost::make_shared<Recorded>(log, i));
        pool->submit(made.back());
    }
    {
        boost::mutex::scoped_lock lock(pool->mutex);
        for (auto &t : pool->tasks)
            t->abort();
    }
    for (auto &t : made)
        EXPECT_TRUE(t->aborted);
}

} // namespace
