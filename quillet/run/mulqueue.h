// mulqueue: the multi-level queue of work elements behind every work loop of
// a run (the per-run context's and each parallel-path thread's). One locked
// queue per element kind; a dequeue hands out the head of the lowest
// non-empty kind, so answers and finished calls run before new chunks, files
// and directories. The consumer waits at most a second on the semaphore of
// the active limit: semaphore j counts the elements added with a kind <= j.
//
// Thread safety: add, insert, setlimit, resetlimit and stop may be called from
// any thread; dequeue and dequeue_or_stopped by the queue's one consumer.
#pragma once

#include "quillet/base/countptr.h"
#include "quillet/base/queue.h"
#include "quillet/base/semaphore.h"
#include "quillet/base/ustring.h"

#include <atomic>
#include <memory>
#include <stdint.h>
#include <vector>

class mulqueue
{
  public:
    enum : int { KINDS = 8 };

    // nkinds levels; stop posts every semaphore wakecount times.
    explicit mulqueue(int nkinds = KINDS, int wakecount = 1);
    // Deletes the elements still queued.
    ~mulqueue();
    mulqueue(const mulqueue &) = delete;
    mulqueue &operator=(const mulqueue &) = delete;

    // Appends e to its kind's queue (the queue owns it) and posts the
    // semaphores of kind .. nkinds-1. A kind out of range counts as the highest.
    void add(int kind, component *e);
    // Puts e in ascending key order: behind equal keys, or ahead of them with
    // debug option x21 bit 0x10; posts like add.
    void insert(int kind, component *e);
    // Waits up to a second on the active limit's semaphore, then takes the
    // head of the lowest non-empty kind; null when all are empty. The caller
    // owns the element.
    component *dequeue();
    // dequeue; stoppedout is true when nothing came and the queue is stopped.
    component *dequeue_or_stopped(bool &stoppedout);
    // The active limit, clamped to 0..nkinds-1; wakes a waiting consumer.
    void setlimit(int k);
    void resetlimit();
    // Marks the queue stopped and posts every semaphore wakecount times.
    void stop();

    int getlimit() const { return limit.load(); }
    bool isstopped() const { return stopped.load(); }
    int kinds() const { return nkinds; }
    // Elements now in a kind's queue and the most it ever held.
    uint32_t count(int kind) const;
    uint32_t highwater(int kind) const;
    // The keys of a kind's queue, head first (for traces and checks).
    std::vector<int64_t> keys(int kind) const;

    // The kind-name text: "response" ... "done", else "unknown(%d)".
    static ustring kindname(int kind);

    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);

  private:
    int clampkind(int kind) const { return kind < 0 || kind >= nkinds ? nkinds - 1 : kind; }
    void posted(int kind, uint32_t n);

    int nkinds;
    std::atomic<int> limit;
    int wakecount;
    std::vector<std::unique_ptr<velmo::queue>> queues; // one per kind, each locked
    std::vector<std::unique_ptr<semaphore>> events;    // index j: elements of kind <= j
    std::unique_ptr<std::atomic<uint32_t>[]> hwm;      // per kind
    std::atomic<bool> stopped;
    std::atomic<bool> waiting;
};
