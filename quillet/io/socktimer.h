// socktimer: bounds one blocking connect. A thread that, when its time-out
// passes before the owner stops it, shuts the socket down and wakes the
// owner with SIGALRM so that its connect returns. The owner alone closes the
// descriptor (a timer that closed it could close a descriptor number the
// process had already reused).
//
// Life: construct, start, connect, stop, destroy; the owner reads the expired
// flag only through stop, after the join.
#pragma once

#include "quillet/base/semaphore.h"
#include "quillet/base/threadbase.h"

#include <pthread.h>
#include <stdint.h>

class socktimer : public threadbase
{
  public:
    // fd: the connecting socket; timeout in seconds (below 1 ms: no limit,
    // the timer waits until stopped). Not started.
    socktimer(int fd, double timeout);
    ~socktimer() override;

    void body() override;
    // Stops and joins the timer; true when it expired and shut the socket down.
    bool stop();

    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);

  private:
    int32_t descriptor; // the socket to shut down
    int32_t timeoutms;  // the time-out in milliseconds, truncated
    semaphore stopsem;  // posted by stop
    pthread_t owner;    // the thread that made the timer
    uint8_t expired;    // set by the timer before it shuts the socket down
};
