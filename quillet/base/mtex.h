// mtex: the engine's mutex, a POSIX mutex that logs every failure of its
// system calls and, while the process runs with a lock time-out (locktimeout,
// countptr.h), never blocks without bound: it waits in timed slices and traces
// each slice that expires, so a dead-lock shows in the diagnostic log.
//
// rwmutex: a reader-writer lock made of one recursive mtex and a condition,
// with a state line for diagnosis; the writer may take read holds.
// rwmutex_blocknewreaders adds a gate so that a waiting writer keeps new
// readers out. rscope holds either kind for a scope.
//
// A lock that cannot be taken for any reason other than a time-out is traced
// and ends the process: a caller that went on would change shared state
// without the lock.
//
// Thread safety: every operation may be called from any thread; init and the
// destructors belong to the owner.
#pragma once

#include "quillet/base/ustring.h"

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

class threaddata;

class mtex
{
  public:
    // An error-checking mutex (init may make it recursive).
    mtex();
    // A recursive or error-checking mutex.
    explicit mtex(bool recursive);
    ~mtex();
    mtex(const mtex &) = delete;
    mtex &operator=(const mtex &) = delete;

    // (Re)initialises the mutex: recursive when asked, else error-checking.
    void init(bool recursive);
    // Takes the mutex; under a lock time-out each expired slice is traced.
    void lock();
    // One timed attempt until lockwaitdeadline(seconds) (lockclock.h): the
    // clock thread's second plus its time-out, or without a clock thread the
    // system clock's second plus seconds. True when held, false when timed out.
    bool timedlock(int seconds);
    void unlock();
    // Try-lock: true when another thread holds it, or the calling thread
    // holds an error-checking one; otherwise false (and left free).
    bool islocked();
    // The POSIX mutex, for condition waits.
    pthread_mutex_t *native() { return &m; }

    // Objects on their own come from the pool as "mtex", arrays as "mtex[]".
    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);
    static void *operator new[](size_t size);
    static void operator delete[](void *p, size_t size);

  private:
    pthread_mutex_t m;
};

// Holds an mtex for a scope.
class mtexscope
{
  public:
    explicit mtexscope(mtex &m) : held(m) { held.lock(); }
    ~mtexscope() { held.unlock(); }
    mtexscope(const mtexscope &) = delete;
    mtexscope &operator=(const mtexscope &) = delete;

  private:
    mtex &held;
};

// The state of one reader-writer lock (pool class "rwmuteximpl").
class rwmuteximpl
{
  public:
    explicit rwmuteximpl(int simple);
    ~rwmuteximpl();
    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);

    int32_t simple;           // nonzero: every hold is the recursive mutex itself
    uint32_t readcount;       // read holds outstanding
    uint32_t readlocks;       // read holds granted while writers waited, since the last write hold
    uint32_t writecount;      // nesting depth of the write hold
    uint32_t writewaiters;    // threads inside wlock
    threaddata *writethread;  // the writer's record in the diagnostic log, or null
    pthread_t writer;         // the writing thread (valid while writecount > 0): threads
                              // without a record of their own share one, so the
                              // record alone cannot tell writers apart
    bool writeoverride;       // always false here
    uint32_t maxlistsize;     // always 0 here
    mtex mutex;               // recursive; guards every field
    pthread_cond_t condition; // blocked readers and writers wait here
};

class rwmutex
{
  public:
    // Allocates the state; simple makes every hold exclusive.
    explicit rwmutex(int simple = 0);
    virtual ~rwmutex();
    rwmutex(const rwmutex &) = delete;
    rwmutex &operator=(const rwmutex &) = delete;

    virtual void rlock();
    virtual void wlock();
    virtual void runlock();
    virtual void wunlock();
    // "[this=%p readcount=%u ... currlistsize=%u" (see rwmutex.cpp).
    ustring dump() const;

    // How long a blocked reader or writer waits before it traces and waits
    // again (milliseconds); 360000 unless a test shortens it.
    static unsigned waittrace;

    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);

  protected:
    rwmuteximpl *impl; // the state, from the pool
};

// Waiting writers go before new readers: wlock keeps the gate while it waits.
class rwmutex_blocknewreaders : public rwmutex
{
  public:
    rwmutex_blocknewreaders();
    ~rwmutex_blocknewreaders() override;
    void rlock() override;
    void wlock() override;

  private:
    mtex gate; // error-checking; taken before the internal mutex
};

// Holds an rwmutex for a scope; a copy takes a second hold in the same mode.
class rscope
{
  public:
    rscope() : lock(nullptr), write(false) {}
    rscope(rwmutex &l, bool w);
    rscope(const rscope &o);
    rscope &operator=(const rscope &) = delete;
    virtual ~rscope();
    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);

  private:
    rwmutex *lock; // the held lock, or null
    bool write;    // held for writing
};
