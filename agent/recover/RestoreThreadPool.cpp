// The restore streams' worker pool on Boost.Asio and Boost.Thread.
#include "agent/recover/RestoreThreadPool.h"

#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

namespace libcpp
{
namespace system
{

namespace
{
unsigned (*Hardware_concurrency)() = nullptr;

unsigned hardware_concurrency()
{
    return Hardware_concurrency != nullptr ? Hardware_concurrency() : boost::thread::hardware_concurrency();
}
} // namespace

void WorkerPool::setHardwareConcurrency(unsigned (*reader)())
{
    Hardware_concurrency = reader;
}

WorkerPool::WorkerPool(unsigned count) : work_(new Guard(boost::asio::make_work_guard(service_)))
{
    const unsigned workers = hardware_concurrency() == 0 ? 1 : count;
    try {
        for (unsigned i = 0; i < workers; i++)
            workers_.create_thread([this] {
                boost::system::error_code ec;
                service_.run(ec);
                if (ec) throw boost::system::system_error(ec);
            });
    } catch (...) { // stops and joins the threads made so far whatever was thrown, then passes it on
        service_.stop();
        workers_.join_all();
        throw;
    }
}

WorkerPool::~WorkerPool()
{
    // stopped, not restarted: a worker may still be finishing its task
    service_.stop();
    workers_.join_all();
    work_.reset();
}

void WorkerPool::wait()
{
    work_.reset();
    workers_.join_all();
}

void WorkerPool::stop()
{
    service_.stop();
}

} // namespace system
} // namespace libcpp

RestoreThreadPool::RestoreThreadPool(int streams)
    : pool(new libcpp::system::WorkerPool(streams > 0 ? unsigned(streams) : 0u))
{
}

RestoreThreadPool::~RestoreThreadPool()
{
    if (pool) pool->stop();
    tasks.clear();
    pool.reset();
}

void RestoreThreadPool::submit(const boost::shared_ptr<basetask> &task)
{
    if (!pool) return;
    boost::mutex::scoped_lock lock(mutex);
    tasks.push_back(task);
    boost::shared_ptr<basetask> held = task;
    boost::asio::post(pool->service(), [held] { held->run(); });
}
