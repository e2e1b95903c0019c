// multivolumeroot: the routing object of the parallel paths of a run. Every
// cycle below it carries it as rootinfo and a thread number as track; each
// work element a cycle queues comes through here to the queue of that
// track's thread, or to the context's main queue for track -1. Its QueuePool
// owns the threads (QueueThread, "mul%02d", one mulqueue each) and limits how
// many of them run at once to the max-host-streams option. The root cycle of
// a backup tree derives from it.
//
// Two pool modes, chosen by debug option x29 bit 0x400:
// - split-pool on (bit clear): one thread per path handed over, made on
//   demand; at most `slots` run, the others wait for a free active slot and
//   start in creation order. Paths handed over by mount point (volume
//   threads) share the thread of their mount point.
// - split-pool off (bit set): `slots` threads made up front, each taking one
//   path at a time; when all are busy the path stays on the main queue.
//   Volume threads are not used in this mode: such elements stay on the
//   main queue.
//
// Thread safety: every operation may be called from any thread. The pool's
// lock guards its thread lists, active slots and volume map; threads are
// joined without it, so a running thread can still route its elements.
#pragma once

#include "quillet/base/mtex.h"
#include "quillet/base/semaphore.h"
#include "quillet/base/ustring.h"
#include "quillet/container/ucontainer.h"
#include "quillet/base/upath.h"
#include "quillet/base/threadbase.h"

#include <atomic>
#include <map>
#include <stdint.h>
#include <vector>

class context;
class cycle;
class message;
class mulqueue;
class todoelem;
class workelem;

class multivolumeroot
{
  public:
    class QueuePool;

    // One parallel path: a thread that runs the cycles of its track from a
    // queue of its own until the done elements it waits for have come.
    class QueueThread : public threadbase
    {
      public:
        QueueThread(QueuePool *pool, int32_t index, const ustring &path, int32_t depth);
        // Joins the thread, then frees its queue (and what is still in it).
        ~QueueThread() override;
        // Split-pool on: one path. Off: every path handed over, until the pool ends.
        void body() override;
        // Runs one path's elements and reports its end to the root.
        void runpath();
        // Runs the queue's elements; the result of the last done element.
        uint8_t dequeueLoop();

        static void *operator new(size_t size);
        static void operator delete(void *p, size_t size);

        QueuePool *pool;              // not owned
        mulqueue *queue;              // owned; 8 kinds
        int32_t index;                // position in its pool list; the track
        std::atomic<int32_t> pending; // elements handed over by mount point, not yet done
        std::atomic<bool> busy;       // split-pool off: the thread has a path
        std::atomic<int32_t> state;   // split-pool on: 0 created, 1 running, 2 finished
        int32_t activeslot;           // -1 none
        bool trace;                   // x02 bit 0x20
        int32_t startdepth;           // depth of the cycle the thread was made for
        ustring path;                 // the path it serves
        ustring assetname;            // asset of the first cycle it runs
        mtex lock;
        int32_t spare;
        bool started;       // start has been called on this object
        semaphore assigned; // split-pool off: one post per path handed over
    };

    class QueuePool
    {
      public:
        QueuePool(multivolumeroot *root, context *ctx, mulqueue *mainqueue, int32_t slots);
        // destroyPool.
        ~QueuePool();
        // The queue serving track.
        mulqueue *queuefor(int32_t track);
        // The path of track's thread; empty when there is none.
        ustring threadpath(int32_t track);
        // Split-pool on: a new, not started thread for path; its index, -1 when terminating.
        int32_t newthread(const ustring &path, int32_t depth);
        // Queues e on the thread of path's mount point (made on first use) and
        // moves e's cycle to that track; 1, or 0 when not queued.
        int pushVolumeElementOnThread(const upath &path, int32_t depth, uint8_t kind, todoelem *e);
        // Split-pool on: fills free active slots with waiting threads in creation order.
        void startQueues();
        // Stops and joins the running threads and frees them all.
        void destroyPool();
        // Split-pool on: waits until every started path has ended by itself
        // (its cycles may still post to the pool until then); a path notices
        // a final stage at its queue's next wake and ends. Not once the stage
        // is final (destroyPool stops the paths) and never for the calling
        // thread's own path.
        void drain();
        // Split-pool off: the first idle fixed thread, marked busy and given
        // path and depth; null when all are busy.
        QueueThread *takefixed(const ustring &path, int32_t depth);
        // Split-pool off: lets t run its new path (starting it the first time).
        void handover(QueueThread *t);

        static void *operator new(size_t size);
        static void operator delete(void *p, size_t size);

        multivolumeroot *root; // not owned
        context *ctx;          // not owned
        mulqueue *mainqueue;   // not owned
        std::atomic<bool> terminating;
        mtex lock;
        std::vector<QueueThread *> fixedthreads; // split-pool off
        std::vector<QueueThread *> threads;      // split-pool on and volume threads
        int32_t slots;                           // max-host-streams
        std::vector<int32_t> activeslots;        // thread index per slot, -1 free; split-pool on
        std::map<upath, int32_t> volumes;        // mount path to thread index
        bool splitpool;                          // x29 bit 0x400 clear
    };

    // With pool, sets up the thread pool (setupMultiVolumeThreadPool).
    multivolumeroot(context *ctx, mulqueue *mainqueue, bool withpool);
    // destroyPool, then frees the pool.
    virtual ~multivolumeroot();
    multivolumeroot(const multivolumeroot &) = delete;
    multivolumeroot &operator=(const multivolumeroot &) = delete;

    // Queues an answer (kind 0) for c on c's track.
    virtual void postresponse(cycle *c, const message &m, uint8_t result);
    // Appends an element for c on track (-1: the main queue).
    virtual void add(uint8_t kind, cycle *c, int32_t track, uint8_t result);
    // Inserts an element for c in ordinal order on track.
    virtual void insert(uint8_t kind, cycle *c, int64_t ordinal, int32_t track, uint8_t result);
    // Hands path and its cycle to a thread of its own; 1 when it did.
    virtual int enqueueOnNewThreadRC(const upath &path, uint8_t kind, cycle *c, int64_t ordinal,
                                     cycle *starter);
    // Hands c to the thread of its path's mount point; 1 when it did.
    virtual int enqueueOnVolumeThread(const upath &path, uint8_t kind, cycle *c, int64_t ordinal,
                                      cycle *starter);
    // Starts waiting threads in free active slots.
    virtual void startQueues();
    // The path of thread track; empty when there is none.
    virtual ustring threadpath(int32_t track);
    // Called by a parallel path's thread when it ends, for the asset of its
    // first cycle: lasterror is the thread's last output message, failed
    // tells that the path ended with an error. The root that holds the
    // run's assets sets the asset's error alert ("ABF0001" with "assetName",
    // "hostName", "backupTime" (the asset's backup time) and "errString")
    // and marks a failed asset failed; here it is only logged.
    virtual void pathended(const ustring &assetname, const ustring &lasterror, bool failed);
    // The container a path handed to a volume thread writes to: the root
    // that holds the run's assets opens the asset's next container
    // (context::initnextucontainer); here the element's own is kept.
    virtual ucontainer::basep nextcontainer(workelem *info);
    // Makes the pool with max-host-streams slots.
    void setupMultiVolumeThreadPool();

    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);

    context *ctx;        // not owned
    bool trace;          // x02 bit 0x20
    mulqueue *mainqueue; // the context's queue; not owned
    QueuePool *pool;     // owned; null without a pool

  private:
    // Without a pool: the element stays on the main queue, or becomes the
    // starter's follow-up.
    void nopool(uint8_t kind, cycle *c, int64_t ordinal, cycle *starter, bool starterfirst);
};
