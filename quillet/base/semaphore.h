// semaphore: the engine's counting semaphore, on which threads wait for work
// items, replies and free slots, with an optional time-out. threadspecific: a
// per-thread value slot (the diagnostic log finds each thread's record
// through one).
//
// Thread safety: semaphore operations are as thread-safe as the POSIX calls
// under them; the object holds no other state. A threadspecific value is
// touched only by its own thread; create and free it while no thread uses it.
#pragma once

#include <semaphore.h>
#include <stddef.h>

class semaphore
{
  public:
    // An unnamed semaphore of this process with the initial count.
    explicit semaphore(int initial);
    // A named semaphore (created with mode 0644 when missing). When it cannot
    // be opened the failure is logged and the object works as an unnamed one.
    semaphore(const char *name, int initial);
    // Closes a named semaphore (its name stays) or destroys an unnamed one;
    // failures are logged.
    ~semaphore();
    semaphore(const semaphore &) = delete;
    semaphore &operator=(const semaphore &) = delete;

    // Adds n to the count.
    void post(int n = 1);
    // Takes one unit, waiting at most timeoutms milliseconds (0: no limit).
    // Returns 1 when the time ran out, else 0 (other failures are logged and
    // also give 0). An interrupted wait goes on with the same deadline.
    int wait(int timeoutms = 0);
    // Takes one unit when it can without waiting: 1 when nothing could be taken, else 0.
    int trywait();

    // Objects and arrays come from the pool as "semaphore" and "semaphore[]".
    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);
    static void *operator new[](size_t size);
    static void operator delete[](void *p, size_t size);

  private:
    sem_t *named; // open named semaphore, or null for the embedded one
    sem_t sem;    // the unnamed semaphore
};

class threadspecific
{
  public:
    // Creates the key (no destructor runs for values at thread end).
    threadspecific();
    // Frees the key's storage; the POSIX key itself is not deleted.
    ~threadspecific();
    threadspecific(const threadspecific &) = delete;
    threadspecific &operator=(const threadspecific &) = delete;

    // The calling thread's value, or def when it has none.
    void *get(void *def = nullptr) const;
    // Sets the calling thread's value.
    void set(void *value);

  private:
    void *key; // the POSIX key, in a pool block of class "threadvarimpl"
};
