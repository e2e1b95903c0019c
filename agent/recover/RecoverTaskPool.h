// The pool that recovers one batch of task records: one engine thread per
// stream, each handed one record at a time, every record collected back with
// its outcome in the order the records finished.
//
// The pool is built, filled (workers, pending), run and read by one thread,
// the driver's. A worker's queue, its place in the idle or busy list and
// the hand-over are all under listsLock: a worker that finds its queue empty
// goes idle in the same hold, and the dispatcher hands a record only to an
// idle worker, making it busy in its hold; the dispatcher then waits for a
// result of every record it handed out. resultsLock alone guards results.
#pragma once

#include "agent/recover/RecoveryRecords.h"
#include "quillet/base/mtex.h"
#include "quillet/base/semaphore.h"
#include "quillet/base/threadbase.h"

#include <atomic>
#include <deque>
#include <functional>
#include <vector>

class RecoverTaskPool;

// Restores one record: a task over the record's target, backup and options,
// opened and run on the record; false when the open or the run fails.
bool runChunkTask(recover_chunked_asset_info &record);

// One worker of the pool: an engine thread with a queue of at most one record.
template <class Record> class RecoverTaskQueue : public threadbase
{
  public:
    explicit RecoverTaskQueue(RecoverTaskPool *owner) : pool(owner), wakeup(0) {}
    ~RecoverTaskQueue() override { join(); }

    // Starts the thread once; a started worker is left alone.
    void start() override;
    // Runs the records handed over until stop is set and its queue is empty.
    void body() override;

    std::atomic<uint8_t> busy{0}; // holds a record, or was just started
    std::atomic<uint8_t> stop{0}; // leave the loop once the queue is empty
    RecoverTaskPool *pool;        // not owned
    semaphore wakeup;             // posted for a record or for stop
    std::deque<Record> queue;     // the record waiting for this worker; guarded by the pool's listsLock
};

class RecoverTaskPool
{
  public:
    using worker = RecoverTaskQueue<recover_chunked_asset_info>;
    // The points of the hand-over that the step hook is called at.
    enum step {
        step_idle,     // a worker found its queue empty and is idle, before its wait (its own thread)
        step_handing,  // the dispatcher is about to hand a worker a record (the dispatcher's thread)
        step_handedout // the record is queued and the worker busy, before its wake-up
    };

    RecoverTaskPool();
    // Deletes the workers (stopall has joined them).
    ~RecoverTaskPool();
    RecoverTaskPool(const RecoverTaskPool &) = delete;
    RecoverTaskPool &operator=(const RecoverTaskPool &) = delete;

    // Runs every pending record once; false when any record failed or did
    // not come back. The records with their outcomes are in results afterwards.
    bool run();
    // Creates and starts the workers.
    void startworkers();
    // Hands the pending records to idle workers, then waits for a result of
    // every record handed out.
    bool dispatch();
    // Stops and joins every worker.
    void stopall();

    int32_t workers = 1;                             // worker threads, at least 1
    semaphore idleSignal;                            // posted per new or idle worker
    semaphore resultSignal;                          // posted per result
    std::deque<recover_chunked_asset_info> pending;  // not handed out yet, in request order
    std::vector<recover_chunked_asset_info> results; // after their run, in finishing order
    std::vector<worker *> busyList;
    std::deque<worker *> idleList;
    std::vector<worker *> allWorkers; // owned, in creation order
    mtex listsLock;                   // guards busyList, idleList and every worker's queue
    mtex resultsLock;                 // guards results
    // Restores one record (runChunkTask; tests put another).
    std::function<bool(recover_chunked_asset_info &)> runRecord = runChunkTask;
    // Called at each step, without a lock held (tests order the threads with it).
    std::function<void(worker *, step)> stepHook;

  private:
    friend class RecoverTaskQueue<recover_chunked_asset_info>;
    // The worker w found its queue empty: from busyList to the front of
    // idleList. Called with listsLock held, so that the empty queue and the
    // move are one decision a hand-over cannot come between.
    void idleLocked(worker *w);
};
