// prefetchpool: the read-ahead threads of one asset. While a file cycle waits
// in its queue, a thread of the pool opens the file (through the cycle's
// open_datasource) and reads it in blocks into a buffer queue of the file's
// workelem, up to a memory limit of unconsumed bytes per thread; the append
// cycle takes the buffers in order and gives their bytes back.
//
// Thread safety: the pool queue is a waitqueue shared by the file cycles of
// the asset and the pool's threads. A thread and the buffer queues it filled
// share one budget (in-flight bytes and release semaphore) that outlives
// either. A buffer queue freed by its consumer while its thread still reads
// waits until the thread has let go of it. Stopping wakes every thread
// (pool queue and release semaphore), hands queued requests back to their
// cycles, then joins.
#pragma once

#include "quillet/base/queue.h"
#include "quillet/base/semaphore.h"
#include "quillet/base/fileref.h"
#include "quillet/base/threadbase.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdint.h>
#include <vector>

class nbackfile;

// What one read-ahead thread has read and not yet seen consumed.
struct prefetchbudget {
    std::atomic<int64_t> inflight{0}; // bytes buffered, not consumed
    semaphore release{0};             // posted once per consumed buffer
};

// One buffer of read-ahead data: a slice of the block read.
class prefetchbuf : public component
{
  public:
    explicit prefetchbuf(const fileref &d) : data(d) {}
    fileref data;

    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);
};

// The buffer queue of one file (the workelem's prefetchdata). Closing it
// (wakeall) ends the file's data.
class prefetchqueue : public waitqueue
{
  public:
    explicit prefetchqueue(std::shared_ptr<prefetchbudget> budget);
    // Tells a thread still reading to stop, waits until it let go, then frees
    // the buffers left, giving their bytes back to the thread's budget.
    ~prefetchqueue() override;

    // The consumer is done with b: its bytes leave the budget, the thread may read on. Deletes b.
    void consumed(prefetchbuf *b);
    // The reading thread is done with the queue: closes it; the thread must not touch it afterwards.
    void producerdone();
    // The consumer has gone; the thread stops reading.
    bool abandoned() const { return gone.load(); }

    std::shared_ptr<prefetchbudget> budget;

    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);

  private:
    // Shared so the thread's last signal never touches a freed queue.
    struct handoff {
        std::mutex m;
        std::condition_variable cv;
        bool producing = true;
    };
    std::shared_ptr<handoff> link;
    std::atomic<bool> gone{false};
};

class prefetchpool : public waitqueue
{
  public:
    // A request: the file cycle to read ahead.
    class prefetchfile : public component
    {
      public:
        explicit prefetchfile(nbackfile *f) : file(f) {}
        nbackfile *file;

        static void *operator new(size_t size);
        static void operator delete(void *p, size_t size);
    };

    class prefetcher : public threadbase
    {
      public:
        prefetcher(prefetchpool *pool, int memorylimitmb, int readsize, const std::atomic<bool> *stop);
        // Joins before the members the body uses go.
        ~prefetcher() override { join(); }
        void body() override;

        std::shared_ptr<prefetchbudget> budget;
        prefetchpool *pool;
        int memorylimit; // MiB
        int readsize;
        const std::atomic<bool> *stop;

        static void *operator new(size_t size);
        static void operator delete(void *p, size_t size);

      private:
        // Opens f's data, hands the buffer queue over and reads into it.
        void serve(nbackfile *f);
    };

    // Makes count threads and starts each.
    prefetchpool(int count, int memorylimitmb, int readsize);
    // stop.
    ~prefetchpool() override;

    // Queues a request for f; false when the pool is stopping.
    bool request(nbackfile *f);
    // Takes f's request back when no thread has taken it yet; true when it did.
    bool withdraw(nbackfile *f);
    // Sets stopping, wakes every thread, hands queued requests back (their
    // cycles open the data themselves), joins and frees the threads. Once.
    void stop();

    bool isstopping() const { return stopping.load(); }

    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);

    std::vector<prefetcher *> threads;
    int threadcount;

  private:
    std::atomic<bool> stopping{false};
    std::mutex stoplock;
};
