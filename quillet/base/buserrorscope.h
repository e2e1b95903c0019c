// buserrorscope: a stretch of code that reads memory-mapped file data, where a
// file that shrinks underneath raises SIGBUS. The fatal-signal handler hands a
// SIGBUS that arrives inside a scope to the scope: the mutexes locked inside
// it are released, newest first, and control jumps back to the scope's start,
// where the code turns the fault into an ordinary I/O error:
//
//     buserrorscope scope;
//     if (sigsetjmp(scope.jump, 1) != 0) scope.raiseio();
//     ... read the mapped data, push/pop the mutexes taken meanwhile ...
//
// The return point keeps the signal mask (sigsetjmp with 1): the handler runs
// with SIGBUS blocked, and a jump that left it blocked would make the next bus
// error of the thread kill the process.
//
// Thread safety: a scope belongs to the thread that entered it; only that
// thread pushes, pops and handles it (SIGBUS goes to the faulting thread).
#pragma once

#include <pthread.h>
#include <setjmp.h>
#include <stdint.h>

class buserrorscope
{
  public:
    // Most mutexes one scope records.
    enum { maxlocked = 10 };

    // Enters a scope on the calling thread; it becomes the thread's current one.
    buserrorscope();
    // Leaves it: the enclosing scope (or none) is current again.
    ~buserrorscope();
    buserrorscope(const buserrorscope &) = delete;
    buserrorscope &operator=(const buserrorscope &) = delete;

    // Records a mutex the code locked inside the scope. A push beyond
    // maxlocked is refused and reported, and false is returned.
    bool push(pthread_mutex_t *mutex);
    // Forgets the most recent entry (the code unlocked that mutex itself).
    void pop();
    // push on the calling thread's current scope; that scope, or null when
    // the thread is in none.
    static buserrorscope *pushcurrent(pthread_mutex_t *mutex);
    // The calling thread's current scope, or null.
    static buserrorscope *current();

    // Called by the fatal-signal handler on SIGBUS: unlocks the recorded
    // mutexes newest first and jumps to the return point with 1. Never returns.
    [[noreturn]] void handle();
    // Throws unix_exception(EIO); the code at the scope's start calls it.
    [[noreturn]] static void raiseio();

    // Number of recorded mutexes.
    int count() const { return unlockcount; }

    sigjmp_buf jump; // the return point, recorded by the caller
  private:
    buserrorscope *previous;            // the thread's enclosing scope, or null
    pthread_mutex_t *locked[maxlocked]; // mutexes locked inside the scope, oldest first
    int32_t unlockcount;                // entries in locked
};
