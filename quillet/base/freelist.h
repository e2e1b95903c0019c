// freelist: a last-in first-out stack of free memory cells that any number of
// threads push and pop without a lock. The top is a (change counter, pointer)
// pair swapped as one with the 16-byte compare-and-swap; the counter makes a
// cell that was popped and pushed back between a thread's read and its swap
// look different, so the swap fails and retries. On a processor without that
// instruction every list works under a mutex of its own instead.
//
// A free cell's first 8 bytes hold the link to the next cell, so a cell is at
// least 8 bytes and 8-byte aligned. Cells are never handed back to the system
// while their list is in use: a pop may read the link of a cell that another
// thread has just taken.
//
// A freelist is plain data: all-zero (a static, or cleared memory) is a valid
// empty list; init is needed only before the first push in locked mode.
//
// Thread safety: push and pop from any thread; init and destroy only while no
// other thread uses the list.
#pragma once

class mtex;

#include "quillet/base/atomic.h"

#include <pthread.h>
#include <stdint.h>

class freelist
{
  public:
    // Empties the list; in locked mode also makes its mutex (in C-library
    // memory: the memory manager makes its lists' mutexes under its pool mutex).
    void init();
    // Puts cell (not null) on top.
    void push(void *cell);
    // Takes the top cell; null when the list is empty.
    void *pop();
    // Releases the mutex of locked mode; the cells are not touched.
    void destroy();

    // Every list of the process works under its mutex from now on (processors
    // without the 16-byte swap; also how the locked form is exercised).
    static void forcelocked();
    // True when lists work under their mutexes.
    static bool lockedmode();

  private:
    // The (counter, top) pair, on the first 16-byte boundary inside words: a
    // list inside an 8-byte aligned pool block still gets an aligned pair.
    volatile atomic128 *pair() const;
    mtex *getlock();

    uint64_t words[3];     // room for the aligned pair
    mtex *lock; // locked mode only; null until needed
};
