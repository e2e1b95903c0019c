// threadbase: the engine's thread class. Every worker thread of the engine is a
// subclass that overrides body with the thread's work. The POSIX side lives in
// a hidden implementation object; the thread entry does the engine's per-thread
// bookkeeping: a small reusable thread number (the first is 32), blocking of
// the application's control signals, registration with the diagnostic log
// under the name "<creator>.<name>", and a last-resort catch of exceptions
// thrown by body.
//
// Life of an object: constructed (not running) -> start -> registered and
// running -> body returns -> unregistered, number returned -> joined (or, when
// detached, deleted by its own thread). start is called once per object. The
// destructor joins, so deleting a thread object waits for its body: tell the
// thread to stop through a flag, event or semaphore first, and kick it out of
// a blocking call when needed. A detached thread must not be deleted by its
// creator.
//
// Also here: the engine's sleeps (plain, and ended early when the run leaves
// its running stage) and the absolute deadline of the timed waits.
//
// Thread safety: start, join, kick, signal and the scheduling calls may come
// from any thread; the name is guarded by its own lock. Thread creation is
// serialised process-wide.
#pragma once

#include "quillet/base/countptr.h"
#include "quillet/base/ustring.h"

#include <pthread.h>
#include <stdint.h>
#include <time.h>

class threadimplcommon;

class threadbase : public component
{
  public:
    class threadimpl;

    // Named "(none)".
    threadbase();
    explicit threadbase(const ustring &name);
    // Joins the thread first, then releases the implementation.
    ~threadbase() override;
    threadbase(const threadbase &) = delete;
    threadbase &operator=(const threadbase &) = delete;

    // A copy of the name.
    virtual ustring getname() const;
    // Starts the thread; returns once it runs and is registered (or creation failed, logged).
    virtual void start();
    // Waits for the thread's end; at once for a thread that never ran or was joined.
    virtual void join();
    // The thread's work, on the new thread.
    virtual void body() = 0;
    // Wakes the thread out of a blocking call with SIGALRM; silent when it has ended.
    virtual void kick();
    // Sends sig to the thread.
    virtual void signal(int sig);
    // Replaces the name.
    virtual void setname(const ustring &name);
    // nice(20) in the calling thread; its result.
    virtual int lowerpriority();
    // Does nothing.
    virtual void noop();
    // Detaches the thread: it then deletes its own object after body. The
    // previous flag when already detached, else pthread_detach's result.
    virtual int detach();
    // Deletes this object (the detached thread's last act).
    virtual void selfdelete();
    // The thread's policy and priority; true on success.
    virtual bool getschedpolicy(int &policy, int &priority);
    // Changes policy and priority (priority 0 with SCHED_OTHER); true when accepted.
    virtual bool setschedpolicy(int policy, int priority);
    // Changes the priority under the current policy; true when accepted.
    virtual bool setpriority(int priority);

    // 0 (kept for callers that print an id of this form).
    int getid() const;
    // The kernel thread id; 0 until the thread runs.
    int gettid() const;
    // The engine thread number; -1 until the thread runs.
    int getthreadnumber() const;
    // The POSIX thread handle (meaningful once started).
    pthread_t gethandle() const;
    // A serial number of this thread object (32, 33, ...; restarts at 32 after wrapping).
    uint64_t nextserial();

    // Sleeps ms milliseconds (threadsleep).
    static void sleep(int ms);
    // Gives up the processor.
    static void yield();
    // Sleeps ms milliseconds in steps, ending early when the run leaves its
    // running stage: true after the whole time, false as soon as the stage has
    // moved on (at once when it already has).
    static bool threadsleep_with_cancel_check(unsigned ms);
    // The sleep of one step of threadsleep_with_cancel_check: threadsleep,
    // unless a test steps through the sleep without waiting for the time.
    static void (*cancelcheckstep)(unsigned ms);

    // Stack size in bytes of threads started from now on; 0 is the POSIX default.
    static int32_t threadstacksize;
    // Set by the application start-up: every thread started later blocks
    // SIGINT, SIGTERM, SIGQUIT, SIGUSR1 and SIGUSR2, so they reach the main thread.
    // A SIGINT or SIGTERM sent to such a thread alone is let through to the
    // handler when the thread ends and where it sleeps with a cancel check.
    static uint8_t handlessignals;

    // Threads come from the pool as "threadbase"; heap-made subclasses use their own tag.
    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);

  protected:
    // Set by a subclass to keep its start-up line out of the diagnostic log.
    uint8_t quiet;

  private:
    friend class threadimplcommon;
    static void *runthread(void *arg);
    static void runbody(threadbase *self);

    mutable pthread_mutex_t namelock; // guards name
    ustring name;                     // "(none)" unless given
    threadimpl *impl;                 // the POSIX side, owned
};

// The interface of a thread implementation; threadbase::threadimpl is the POSIX one.
class threadimplcommon
{
  public:
    explicit threadimplcommon(threadbase *owner);
    virtual ~threadimplcommon();
    threadimplcommon(const threadimplcommon &) = delete;
    threadimplcommon &operator=(const threadimplcommon &) = delete;

    virtual int getid() = 0;
    virtual int gettid() = 0;
    virtual int getthreadnumber() = 0;
    virtual void start() = 0;
    virtual int detach() = 0;
    virtual void join() = 0;
    virtual void kick() = 0;
    virtual void signal(int sig) = 0;
    virtual int lowerpriority() = 0;
    virtual void noop() = 0;
    virtual bool getschedpolicy(int &policy, int &priority) = 0;
    virtual bool setschedpolicy(int policy, int priority) = 0;
    virtual bool setpriority(int priority) = 0;

    // The current serial, then one on (32 again after wrapping to 0).
    uint64_t nextserial();

    pthread_mutex_t lock; // guards owner and the running state
    threadbase *owner;    // the owning thread object; cleared by its destructor
    uint64_t serial;      // 32 after construction
};

// Sleeps ms milliseconds; a signal ends the sleep early, without a message.
void threadsleep(unsigned ms);
// The absolute wall-clock time ms milliseconds from now, nanoseconds below 10^9.
void deadline_after_ms(unsigned long ms, struct timespec &out);
