// uevent: the engine's event, a mutex with a condition variable. A manual
// event stays set until it is reset and releases every waiter; an automatic
// one hands each set to one waiter. The application's cancel event and the
// synchronous-call callbacks of the backup run are uevents.
//
// Thread safety: every operation may be called from any thread; all state is
// kept under the event's own lock. A manual event is safe for any number of
// waiters.
#pragma once

#include <pthread.h>
#include <stdint.h>

class uevent
{
  public:
    // The wait_for_set argument that waits without limit.
    static const unsigned long infinite = 0xFFFFFFFFul;

    // A manual-reset (manual true) or automatic event, set when initialstate is.
    uevent(bool manual, bool initialstate);
    ~uevent();
    uevent(const uevent &) = delete;
    uevent &operator=(const uevent &) = delete;

    // Manual: sets the event and wakes every waiter. Automatic: wakes one
    // waiter, or stays set for the next wait when nobody waits.
    void set();
    // Clears the event.
    void reset();
    // Manual: wakes every waiter without setting. Automatic: wakes one waiter
    // and leaves the event clear.
    void pulse();
    // Waits until the event is set, at most ms milliseconds (infinite: no
    // limit). True when it is set (an automatic event is consumed); false on
    // time-out (silently) or on a wait error (written on the detail channel).
    bool wait_for_set(unsigned long ms);
    // The event is set (a look, for diagnostics and tests).
    bool isset();
    // The threads waiting now (a look, for diagnostics and tests).
    int64_t waiting();

  private:
    pthread_mutex_t lock; // guards everything below
    pthread_cond_t cond;  // waiters sleep here
    uint8_t manual;       // 1 manual reset, 0 automatic
    int32_t state;        // non-zero while set
    int64_t waiters;      // threads inside wait_for_set
    int64_t wakeups;      // automatic: sets and pulses handed to waiters, not yet taken
    uint64_t pulses;      // manual: pulses so far; a waiter that sees it move returns true
};

// The process-wide cancel event (manual reset, never destroyed): uapp::cancel
// sets it; code below the application frame waits on it to wake at a cancel.
uevent &cancelevent();
