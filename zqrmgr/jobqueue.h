// JobQueue: the bounded queue that carries appliance call records from the
// threads that issue them to the one session thread that runs them. Records
// sit in it by their component links and the queue holds no reference: the
// issuer keeps its record alive until the record is done (a write's issuer
// adds a reference for the session thread before pushing).
//
// Thread safety: any number of threads may push; one consumer pops. All
// state is under the queue's own lock.
#pragma once
#include "quillet/base/countptr.h"

#include <pthread.h>
#include <stdint.h>
#include <time.h>

// The monotonic-clock time ms milliseconds from now, for the session
// layer's bounded waits (condition variables made with CLOCK_MONOTONIC).
struct timespec zqr_monotonic_deadline(unsigned ms);

class JobQueue
{
  public:
    // capacity bounds the queued records (0 = unbounded).
    explicit JobQueue(uint32_t capacity);
    // Releases the queue; records still in it are left to their owners.
    virtual ~JobQueue();
    JobQueue(const JobQueue &) = delete;
    JobQueue &operator=(const JobQueue &) = delete;
    // Appends e, waiting while the queue holds its capacity; wakes the consumer. True.
    bool push(component *e);
    // The oldest element, waiting at most 1000 ms: null with closed false on
    // time-out, null with closed true once the queue is closed and empty.
    component *pop(bool &closed);
    // pop with another limit in milliseconds (0: do not wait).
    component *popwait(bool &closed, unsigned ms);
    // Closes the queue: waiting consumers and producers are woken; pushes after it are refused (false).
    void close();
    // Records queued now.
    uint32_t size() const;
    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);

  private:
    mutable pthread_mutex_t m_Lock; // guards everything below
    pthread_cond_t m_NotEmpty;      // signalled on push and close
    pthread_cond_t m_NotFull;       // signalled on pop and close
    component *m_Head;              // oldest element, linked by next
    component *m_Tail;              // newest element
    uint32_t m_Count;               // elements queued
    uint32_t m_Capacity;            // bound, 0 = none
    bool m_Closed;                  // close was called
};
