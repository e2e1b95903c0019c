// mulqueue: the per-run work queue of the backup context. Eight kinds, each
// its own self-locking queue with a wake-up semaphore and a high-water mark.
// A dequeue always takes the head of the lowest non-empty kind, so replies
// run before completions, chunks before files and files before directories.
//
// Thread safety: append, insert and setactivelimit may come from any thread;
// dequeue is called by the one thread that runs the context's loop.
#pragma once

#include "quillet/base/countptr.h"
#include "quillet/base/semaphore.h"
#include "quillet/base/ustring.h"

#include <atomic>
#include <mutex>
#include <stdint.h>
#include <vector>

class mulqueue
{
  public:
    enum : int { KINDS = 8 };

    mulqueue();
    // Deletes the elements still queued.
    ~mulqueue();
    mulqueue(const mulqueue &) = delete;
    mulqueue &operator=(const mulqueue &) = delete;

    // Puts e at the back of its kind's queue; the queue takes ownership.
    void append(int kind, component *e);
    // Puts e in ascending key order: behind equal keys, or ahead of them when
    // aheadofequal is set.
    void insert(int kind, component *e, bool aheadofequal);
    // Waits at most waitms for a wake-up, then takes the head of the lowest
    // non-empty kind; null when nothing is queued. The caller owns the element.
    component *dequeue(int waitms, int *kind);
    // Clamps kind to 0..7 and wakes a waiting dequeue.
    void setactivelimit(int kind);
    // Back to the highest kind.
    void resetactivelimit() { setactivelimit(KINDS - 1); }
    int activelimit() const { return limit.load(); }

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
    struct kindqueue {
        mutable std::mutex lock;
        component *head = nullptr;
        component *tail = nullptr;
        uint32_t n = 0;
        uint32_t hwm = 0;
        // Links e in front of before (at the back when before is null); lock held.
        void link(component *e, component *before);
    };
    void woken(int kind);

    kindqueue q[KINDS];
    semaphore wake[KINDS];
    std::atomic<int> limit;
    std::atomic<int> waiting;
};
