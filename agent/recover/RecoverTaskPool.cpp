// The chunked restore task pool: the records of one batch run in the
// caller's thread (one stream) or on one worker thread per stream, each
// worker taking one record at a time from the dispatcher.
#include "agent/recover/RecoverTaskPool.h"

#include "agent/recover/FbbRecoveryOutput.h"
#include "agent/recover/FbbRecoveryTask.h"
#include "quillet/base/debug.h"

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
    state.store(1);
    threadbase::start();
    FBB_PRINT(3, "Start the thread, thread id'%d'.", gettid());
}

template <class Record> void RecoverTaskQueue<Record>::body()
{
    for (;;) {
        bool empty;
        {
            held l(lock);
            empty = queue.empty();
        }
        if (empty) {
            if (stop) break;
            busy = 0;
            pool->moveidle(gettid());
            FBB_PRINT(3, "The offset task list is empty, wait for task, thread id'%d'.", gettid());
            wakeup.wait();
            continue;
        }
        if (stop) break; // a record still queued is not run
        Record record;
        {
            held l(lock);
            record = queue.front();
            queue.pop_front();
        }
        FBB_PRINT(
            3, "Obtaining a task to start the chunk restore. The save set ID is '%s'. The thread ID is %d.",
            record.backup.backupTime.c_str(), gettid());
        if (runChunkTask(record)) {
            debug::print("The chunk restore was successful. The save set ID is '%s'. The thread ID is %d.",
                         record.backup.backupTime.c_str(), gettid());
            record.status = 0;
            state.store(0);
        } else {
            FBB_PRINT(
                1, "Errors occurred during the chunk restore. The save set ID is '%s'. The thread ID is %d.",
                record.backup.backupTime.c_str(), gettid());
            state.store(2);
            record.status = -1;
        }
        {
            held l(pool->resultsLock);
            pool->results.push_back(record);
        }
        if (record.status != 0) pool->moveidle(gettid());
    }
    FBB_PRINT(3, "Quit the thread, thread id'%d'.", gettid());
}

template class RecoverTaskQueue<recover_chunked_asset_info>;

RecoverTaskPool::RecoverTaskPool() : idleSignal(0) {}

RecoverTaskPool::~RecoverTaskPool()
{
    for (RecoverTaskQueue<recover_chunked_asset_info> *w : allWorkers)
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
            if (runChunkTask(record)) {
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
        auto *w = new RecoverTaskQueue<recover_chunked_asset_info>(this);
        w->state.store(0);
        {
            // Listed before it runs: its first moveidle finds it nowhere and changes nothing.
            held l(listsLock);
            allWorkers.push_back(w);
            idleList.push_back(w);
        }
        w->start();
        idleSignal.post();
    }
}

void RecoverTaskPool::moveidle(int tid)
{
    held l(listsLock);
    for (auto it = busyList.begin(); it != busyList.end(); ++it) {
        if ((*it)->gettid() != tid) continue;
        debug::print("Move the thread %d to idle list.\n", tid);
        idleList.push_front(*it);
        busyList.erase(it);
        idleSignal.post();
        return;
    }
}

bool RecoverTaskPool::dispatch()
{
    bool ok = true;
    while (!pending.empty()) {
        bool idle;
        {
            held l(listsLock);
            idle = !idleList.empty();
        }
        if (!idle) {
            idleSignal.wait();
            continue;
        }
        held l(listsLock);
        RecoverTaskQueue<recover_chunked_asset_info> *w = idleList.front();
        if (w->state.load() == 2) ok = false;
        bool first;
        {
            held q(w->lock);
            w->queue.push_back(pending.front());
            first = w->queue.size() == 1;
        }
        if (first) {
            w->busy = 1;
            w->wakeup.post();
        }
        busyList.push_back(w);
        pending.pop_front();
        idleList.pop_front();
    }
    for (;;) {
        {
            held l(listsLock);
            if (!idleList.empty() && idleList.front()->state.load() == 2) ok = false;
            if ((int32_t)idleList.size() >= workers) break;
        }
        idleSignal.wait();
    }
    stopall();
    // Each record tells its own outcome: no failed record ends in a successful batch.
    {
        held l(resultsLock);
        for (const recover_chunked_asset_info &r : results)
            if (r.status != 0) ok = false;
    }
    return ok;
}

void RecoverTaskPool::stopall()
{
    {
        held l(listsLock);
        for (RecoverTaskQueue<recover_chunked_asset_info> *w : allWorkers) {
            FBB_PRINT(3, "Stop the thread, thread id'%d'.", w->gettid());
            if (!w->stop) {
                w->stop = 1;
                w->wakeup.post();
            }
            w->busy = 0;
        }
    }
    for (RecoverTaskQueue<recover_chunked_asset_info> *w : allWorkers) {
        debug::print("Waiting for the thread with thread ID %d.", w->gettid());
        w->join();
    }
}
