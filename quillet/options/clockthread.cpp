// The clock thread of the lock time-out.
#include "quillet/options/clockthread.h"

#include "quillet/base/countptr.h"
#include "quillet/base/lockclock.h"

clockthread::clockthread(int seconds) : threadbase("clk"), stopsem(0)
{
    requestedtimeout.store(seconds);
    refreshclock();
    locktimeout = seconds;
}

clockthread::~clockthread()
{
    stop();
    join();
}

void clockthread::stop()
{
    stopsem.post(1);
}

void clockthread::body()
{
    while (stopsem.wait(500) == 1)
        refreshclock();
}
