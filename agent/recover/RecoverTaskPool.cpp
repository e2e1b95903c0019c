// The chunked restore task pool: the records of one batch run in the
// caller's thread (one stream) or on one worker thread per stream, each
// worker taking one record at a time from the dispatcher.
#include "agent/recover/RecoverTaskPool.h"

#include "agent/recover/FbbRecoveryOutput.h"
#include "agent/recover/FbbRecoveryTask.h"
#include "quillet/base/debug.h"

#include <exception>

namespace
{

// Holds an mtex for a scope.
class held
{
  public:
    explicit held(mtex &m) : m(m) { m.lock(); }
    ~held() { m.unlock(); }
    held(const held &) = delete;
    held &operator=(const held &) = delete;

  private:
    mtex &m;
};

} // namespace

bool runChunkTask(recover_chunked_asset_info &record)
{
    // The task opens each container of the backup through its file index, as the command line's
    // task road does: there is no one container to open first (a task record names none, and
    // the folder it would open instead is no container).
    FbbRecoveryTask task(record.target, record.backup, record.options);
    return task.runTask(record);
}

template <class Record> void RecoverTaskQueue<Record>::start()
{
    if (busy) return;
    busy = 1;
    threadbase::start();
    FBB_PRINT(3, "Start the thread, thread id'%d'.", gettid());
}

template <class Record> void RecoverTaskQueue<Record>::body()
{
    for (;;) {
        Record record;
        bool taken = false;
        {
            held l(pool->listsLock);
            if (!queue.empty()) {
                record = queue.front();
                queue.pop_front();
                taken = true;
            } else if (stop) {
                break;
            } else {
                pool->idleLocked(this);
            }
        }
        if (!taken) {
            if (pool->stepHook) pool->stepHook(this, RecoverTaskPool::step_idle);
            FBB_PRINT(3, "The offset task list is empty, wait for task, thread id'%d'.", gettid());
            wakeup.wait();
            continue;
        }
        FBB_PRINT(
            3, "Obtaining a task to start the chunk restore. The save set ID is '%s'. The thread ID is %d.",
            record.backup.backupTime.c_str(), gettid());
        bool done = false;
        try {
            done = pool->runRecord(record);
        } catch (const std::exception &x) {
            // The dispatcher waits for every record: one that threw comes back failed.
            FBB_PRINT(1, "The chunk restore of the save set ID '%s' stopped: %s", record.backup.backupTime.c_str(),
                      x.what());
        }
        if (done) {
            debug::print("The chunk restore was successful. The save set ID is '%s'. The thread ID is %d.",
                         record.backup.backupTime.c_str(), gettid());
            record.status = 0;
        } else {
            FBB_PRINT(
                1, "Errors occurred during the chunk restore. The save set ID is '%s'. The thread ID is %d.",
                record.backup.backupTime.c_str(), gettid());
            record.status = -1;
        }
        {
            held l(pool->resultsLock);
            pool->results.push_back(record);
        }
        pool->resultSignal.post();
    }
    FBB_PRINT(3, "Quit the thread, thread id'%d'.", gettid());
}

template class RecoverTaskQueue<recover_chunked_asset_info>;

RecoverTaskPool::RecoverTaskPool() : idleSignal(0), resultSignal(0) {}

RecoverTaskPool::~RecoverTaskPool()
{
    for (worker *w : allWorkers)
        delete w;
    allWorkers.clear();
}

bool RecoverTaskPool::run()
{
    if (workers <= 1) {
        bool ok = true;
        while (!pending.empty()) {
            recover_chunked_asset_info record = pending.front();
            pending.pop_front();
            if (runRecord(record)) {
                record.status = 0;
            } else {
                record.status = -1;
                ok = false;
            }
            held l(resultsLock);
            results.push_back(record);
        }
        return ok;
    }
    startworkers();
    return dispatch();
}

void RecoverTaskPool::startworkers()
{
    for (int32_t i = 0; i < workers; i++) {
        auto *w = new worker(this);
        {
            // Listed idle before it runs: its first empty queue changes nothing.
            held l(listsLock);
            allWorkers.push_back(w);
            idleList.push_back(w);
        }
        w->start();
        idleSignal.post();
    }
}

void RecoverTaskPool::idleLocked(worker *w)
{
    for (auto it = busyList.begin(); it != busyList.end(); ++it) {
        if (*it != w) continue;
        debug::print("Move the thread %d to idle list.\n", w->gettid());
        w->busy = 0;
        idleList.push_front(w);
        busyList.erase(it);
        idleSignal.post();
        return;
    }
}

bool RecoverTaskPool::dispatch()
{
    size_t handed = 0;
    while (!pending.empty()) {
        worker *w = nullptr;
        {
            held l(listsLock);
            if (!idleList.empty()) w = idleList.front();
        }
        if (w == nullptr) {
            idleSignal.wait();
            continue;
        }
        // Only this thread takes a worker out of idleList: w is still idle,
        // and its queue empty.
        if (stepHook) stepHook(w, step_handing);
        {
            held l(listsLock);
            for (auto it = idleList.begin(); it != idleList.end(); ++it)
                if (*it == w) {
                    idleList.erase(it);
                    break;
                }
            w->queue.push_back(pending.front());
            w->busy = 1;
            busyList.push_back(w);
        }
        pending.pop_front();
        handed++;
        if (stepHook) stepHook(w, step_handedout);
        w->wakeup.post();
    }
    // Every record handed out comes back with its result before the workers stop.
    for (;;) {
        {
            held l(resultsLock);
            if (results.size() >= handed) break;
        }
        resultSignal.wait();
    }
    stopall();
    // Each record tells its own outcome: no failed record ends in a successful batch.
    held l(resultsLock);
    bool ok = results.size() == handed;
    for (const recover_chunked_asset_info &r : results)
        if (r.status != 0) ok = false;
    return ok;
}

void RecoverTaskPool::stopall()
{
    {
        held l(listsLock);
        for (worker *w : allWorkers) {
            FBB_PRINT(3, "Stop the thread, thread id'%d'.", w->gettid());
            if (!w->stop) {
                w->stop = 1;
                w->wakeup.post();
            }
            w->busy = 0;
        }
    }
    for (worker *w : allWorkers) {
        debug::print("Waiting for the thread with thread ID %d.", w->gettid());
        w->join();
    }
}
