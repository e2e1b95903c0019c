// The fixed pool of worker threads on which the multi-stream block restore
// runs one task per stream: the tasks are taken in submission order from one
// I/O service, each worker running one task at a time to its end.
//
// Any thread may submit; submitting and the owner's walk of the task list to
// abort them are serialised by the pool's mutex. A task is never run twice.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>
#include <vector>

// The abstract task the pool runs.
class basetask
{
  public:
    virtual ~basetask() = default;
    // Does the task's work on the calling worker thread.
    virtual void run() = 0;
    // 0; kept for the task's interface, read by nobody.
    virtual int query() { return 0; }
    // Asks a running task to stop; nothing in the base.
    virtual void abort() {}
};

namespace libcpp
{
namespace system
{

// Worker threads over one I/O service's FIFO queue of posted work.
class WorkerPool
{
  public:
    // Starts count workers, or exactly one when the hardware concurrency is
    // not known (0); 0 starts none. A worker that cannot be started throws
    // boost::thread_resource_error after the pool is torn down.
    explicit WorkerPool(unsigned count);
    WorkerPool(const WorkerPool &) = delete;
    WorkerPool &operator=(const WorkerPool &) = delete;
    // Stops the service (queued work is dropped, running work finishes) and joins the workers.
    ~WorkerPool();

    // Drops the work guard and joins every worker once the queue has drained.
    void wait();
    // Stops the service: idle workers leave, busy ones after their current work.
    void stop();
    // The service work is posted to.
    boost::asio::io_context &service() { return service_; }

    // Replaces the hardware-concurrency reading (null: Boost.Thread's). For tests.
    static void setHardwareConcurrency(unsigned (*reader)());

  private:
    using Guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
    boost::asio::io_context service_;
    boost::shared_ptr<Guard> work_;
    boost::thread_group workers_;
};

} // namespace system
} // namespace libcpp

// The pool of restore streams: the submitted tasks, kept until the pool is
// destroyed, over a worker pool of one thread per stream.
class RestoreThreadPool
{
  public:
    // A pool of streams workers (created under shared ownership by its owner).
    explicit RestoreThreadPool(int streams);
    // Stops the service first (queued tasks are dropped), then joins the workers.
    virtual ~RestoreThreadPool();

    // Lists task and posts it; the task runs when a worker takes it. Nothing without a worker pool.
    void submit(const boost::shared_ptr<basetask> &task);

    // Open to the owner: lock mutex, then call abort on every listed task.
    boost::shared_ptr<libcpp::system::WorkerPool> pool;
    std::vector<boost::shared_ptr<basetask>> tasks;
    boost::mutex mutex;
};
