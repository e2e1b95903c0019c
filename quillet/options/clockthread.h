// clockthread: keeps the cached clock of the lock time-out fresh (every 500
// ms) and, when made, switches the process-wide lock time-out on. No program
// of this system makes one, so locks wait without limit.
//
// Life: constructed (time-out in force, clock fresh) -> start -> stop ->
// destroyed (joins). Destroying it does not switch the time-out off again.
//
// Thread safety: stop may be called from any thread.
#pragma once

#include "quillet/base/semaphore.h"
#include "quillet/base/threadbase.h"

class clockthread : public threadbase
{
  public:
    // Named "clk"; sets the requested time-out, refreshes the clock, then
    // locktimeout = seconds. The owner calls start.
    explicit clockthread(int seconds);
    ~clockthread() override;
    // Ends the body.
    void stop();
    void body() override;

  private:
    semaphore stopsem; // posted by stop
};
