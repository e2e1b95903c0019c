// priqueue: a blocking queue of component objects with a fixed number of
// priority levels. Each level is an intrusive first-in first-out queue
// (velmo::fastqueue); one mutex guards all of them and one counting semaphore
// wakes the consumers. A larger level is served first; within a level
// elements leave in the order they came, or in key order for enqueuesorted.
//
// The semaphore's count is the number of queued elements plus the pending
// termination wake-ups, so a consumer that got past it finds an element
// unless terminate made the post. After terminate the remaining elements are
// still handed out; a consumer that then finds nothing sees the terminating
// flag and passes its wake-up on, so every later dequeue returns at once.
//
// The queue owns what it holds: elements left at destruction are deleted.
//
// Thread safety: any number of producers and consumers; all changes of the
// levels happen under the lock, the semaphore is posted after it is released.
// The sizes are estimates while other threads work.
#pragma once

#include "quillet/base/countptr.h"
#include "quillet/base/mtex.h"
#include "quillet/base/queue.h"
#include "quillet/base/semaphore.h"

#include <stdint.h>

class priqueue
{
  public:
    // levels (at least 1) fixed for life; wakecount: posts terminate makes,
    // normally one per consumer thread.
    priqueue(int32_t levels, int32_t wakecount);
    // Deletes the elements still queued, last level first.
    ~priqueue();
    priqueue(const priqueue &) = delete;
    priqueue &operator=(const priqueue &) = delete;

    // Appends element at the end of level (0 .. levels - 1), then wakes one consumer.
    void enqueue(int32_t level, component *element);
    // Puts element before the first element of level whose key is at least
    // its own (at the end when none is), then wakes one consumer.
    void enqueuesorted(int32_t level, component *element);
    // Waits at most timeoutms milliseconds (0: no limit) and takes the first
    // element of the highest non-empty level; null on time-out or when the
    // queue is terminated and empty. terminating: set when nothing was taken
    // because of terminate (on a time-out: the flag when the wait began).
    component *dequeue(int timeoutms, bool &terminating);
    // Takes the first element of the highest non-empty level without waiting; null when empty.
    component *popfirst();
    // The element popfirst would take, left queued; terminating receives the flag.
    component *peekfirst(bool &terminating);
    // Elements queued at level; 0 for a level outside the queue.
    int32_t size(int32_t level) const;
    // Elements over all levels.
    int32_t totalsize() const;
    // Marks the queue terminating and wakes wakecount consumers.
    void terminate();
    int32_t levelcount() const { return levels; }

    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);

  private:
    int32_t levels;           // number of levels
    int32_t wakecount;        // posts made by terminate
    velmo::fastqueue *queues; // one unlocked queue per level ("fastqueue[]")
    mutable mtex lock;        // guards the levels and terminating
    semaphore ready;          // queued elements plus pending wake-ups
    bool terminating;         // set by terminate
};
