/*
 * Runs threads that share one message queue. Each takes a message, counts it, logs it as dropped
 * and waits for the next. The constructor starts them; the destructor ends the queue first, since
 * a join would otherwise wait on a loop that has not been told to stop.
 */
#include "quillet/fbb/hashserver.h"

#include "quillet/base/debug.h"
#include "quillet/base/memman.h"

MEMMAN_POOLED(hashserver)

void *hashserver::hashthread::operator new(size_t size)
{
    return memman::getspace(size, "hashthread");
}

void hashserver::hashthread::operator delete(void *p, size_t size)
{
    memman::freespace(p, size, "hashthread");
}

hashserver::hashthread::hashthread(hashserver *s, int index)
    : threadbase(ustring::sprintf("hsrv%d", index)), server(s)
{
}

void hashserver::hashthread::body()
{
    for (;;) {
        bool terminated = false;
        message m = server->queue.dequeue(terminated);
        // Tested before the counter is raised, so the end of the queue is not counted as a
        // message.
        if (terminated) return;
        server->takencount++;
        debug::print("hashserver::hashthread %s: request dropped, no hashing service in this run",
                     getname().c_str());
    }
}

hashserver::hashserver(int n) : queue('h', n, false), takencount(0)
{
    for (int i = 0; i < n; i++) {
        hashthread *t = new hashthread(this, i);
        threads.push_back(t);
        t->start();
    }
}

// Stopped here rather than left waiting until the process ends, so a run's
// threads and queue never outlive its context.
hashserver::~hashserver()
{
    queue.terminate();
    for (hashthread *t : threads) {
        t->join();
        delete t;
    }
}
