// The pool that recovers one batch of task records: one engine thread per
// stream, each handed one record at a time, every record collected back with
// its outcome in the order the records finished.
//
// The pool is built, filled (workers, pending), run and read by one thread,
// the driver's; the workers call back only moveidle and the results under
// their locks. Lock order: listsLock, then a worker's lock; resultsLock alone.
#pragma once

#include "agent/recover/RecoveryRecords.h"
#include "quillet/base/mtex.h"
#include "quillet/base/semaphore.h"
#include "quillet/base/threadbase.h"

#include <atomic>
#include <deque>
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
    // Runs the records handed over until stop is set.
    void body() override;

    mtex lock;                     // guards queue
    std::atomic<uint8_t> busy{0};  // holds a record, or was just started
    std::atomic<int32_t> state{0}; // 0 last record succeeded, 1 started, 2 last record failed
    std::atomic<uint8_t> stop{0};  // leave the loop
    RecoverTaskPool *pool;         // not owned
    semaphore wakeup;              // posted for a record or for stop
    std::deque<Record> queue;      // the record waiting for this worker
};

class RecoverTaskPool
{
  public:
    RecoverTaskPool();
    // Deletes the workers (stopall has joined them).
    ~RecoverTaskPool();
    RecoverTaskPool(const RecoverTaskPool &) = delete;
    RecoverTaskPool &operator=(const RecoverTaskPool &) = delete;

    // Runs every pending record once; false when any record failed. The
    // records with their outcomes are in results afterwards.
    bool run();
    // Creates and starts the workers.
    void startworkers();
    // A worker with thread id tid finished: from busyList to the front of idleList.
    void moveidle(int tid);
    // Hands the pending records to idle workers, then waits until all are idle.
    bool dispatch();
    // Stops and joins every worker.
    void stopall();

    int32_t workers = 1;                             // worker threads, at least 1
    semaphore idleSignal;                            // posted per new or idle worker
    std::deque<recover_chunked_asset_info> pending;  // not handed out yet, in request order
    std::vector<recover_chunked_asset_info> results; // after their run, in finishing order
    std::vector<RecoverTaskQueue<recover_chunked_asset_info> *> busyList;
    std::deque<RecoverTaskQueue<recover_chunked_asset_info> *> idleList;
    std::vector<RecoverTaskQueue<recover_chunked_asset_info> *> allWorkers; // owned, in creation order
    mtex listsLock;   // guards busyList, idleList, hand-over
    mtex resultsLock; // guards results
};
