// The blocking multi-level queue: unlocked level queues under one mutex, a
// counting semaphore for the consumers.

#include "quillet/base/priqueue.h"

#include "quillet/base/memman.h"

priqueue::priqueue(int32_t n, int32_t wakes)
    : levels(n > 0 ? n : 1), wakecount(wakes > 0 ? wakes : 1), queues(nullptr), lock(false), ready(0),
      terminating(false)
{
    queues = new velmo::fastqueue[levels];
}

priqueue::~priqueue()
{
    // Array deletion runs the level destructors last level first; each
    // deletes what it still holds.
    delete[] queues;
}

void *priqueue::operator new(size_t size)
{
    return memman::getspace(size, "priqueue");
}

void priqueue::operator delete(void *p, size_t size)
{
    memman::freespace(p, size, "priqueue");
}

void priqueue::enqueue(int32_t level, component *element)
{
    lock.lock();
    queues[level].push(element);
    lock.unlock();
    ready.post(1);
}

void priqueue::enqueuesorted(int32_t level, component *element)
{
    lock.lock();
    queues[level].insertsorted(element);
    lock.unlock();
    ready.post(1);
}

component *priqueue::dequeue(int timeoutms, bool &flag)
{
    lock.lock();
    flag = terminating;
    lock.unlock();
    if (ready.wait(timeoutms) == 1) return nullptr;
    lock.lock();
    component *e = nullptr;
    for (int32_t l = levels - 1; l >= 0 && e == nullptr; l--)
        e = queues[l].pop();
    flag = terminating && e == nullptr;
    lock.unlock();
    // A consumer that found the queue terminated and empty hands its wake-up
    // on, so that no later dequeue waits for a post that never comes.
    if (flag) ready.post(1);
    return e;
}

component *priqueue::popfirst()
{
    lock.lock();
    component *e = nullptr;
    for (int32_t l = levels - 1; l >= 0 && e == nullptr; l--)
        e = queues[l].pop();
    lock.unlock();
    return e;
}

component *priqueue::peekfirst(bool &flag)
{
    lock.lock();
    component *e = nullptr;
    for (int32_t l = levels - 1; l >= 0 && e == nullptr; l--)
        e = queues[l].peek();
    flag = terminating;
    lock.unlock();
    return e;
}

int32_t priqueue::size(int32_t level) const
{
    if (level < 0 || level >= levels) return 0;
    lock.lock();
    int32_t n = (int32_t)queues[level].size();
    lock.unlock();
    return n;
}

int32_t priqueue::totalsize() const
{
    // Under the lock after all: an unlocked read of a count another thread
    // writes is a data race, and the estimate costs no more locked.
    int32_t n = 0;
    lock.lock();
    for (int32_t l = 0; l < levels; l++)
        n += (int32_t)queues[l].size();
    lock.unlock();
    return n;
}

void priqueue::terminate()
{
    lock.lock();
    terminating = true;
    lock.unlock();
    ready.post(wakecount);
}
