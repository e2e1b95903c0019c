// Intrusive queues of counted objects and the waiting queue.
#include "quillet/base/queue.h"

#include "quillet/base/debug.h"
#include "quillet/base/memman.h"
#include "quillet/base/ustring.h"

namespace velmo {

queue::queue(bool locking)
    : count(0), head(nullptr), tail(nullptr), mutex(false), emptysem(nullptr), exceptfor(nullptr), locking(locking)
{
}

queue::~queue()
{
    lock();
    // The queue owns what it holds, whatever the reference counts say.
    while (component *c = popunlocked()) delete c;
    if (emptysem) {
        emptysem->post();
        emptysem = nullptr;
    }
    unlock();
}

void *queue::operator new(size_t size)
{
    return memman::getspace(size, "queue");
}
void queue::operator delete(void *p, size_t size)
{
    memman::freespace(p, size, "queue");
}

void queue::linkafter(component *after, component *c)
{
    c->previous = after;
    c->next = after ? after->next : head;
    if (c->next)
        c->next->previous = c;
    else
        tail = c;
    if (after)
        after->next = c;
    else
        head = c;
    count++;
}

void queue::unlink(component *c)
{
    if (c->previous)
        c->previous->next = c->next;
    else
        head = c->next;
    if (c->next)
        c->next->previous = c->previous;
    else
        tail = c->previous;
    c->previous = c->next = nullptr;
    count--;
}

component *queue::popunlocked()
{
    component *c = head;
    if (c) unlink(c);
    return c;
}

uint32_t queue::push(component *c)
{
    lock();
    linkafter(tail, c);
    uint32_t n = count;
    unlock();
    return n;
}

component *queue::peek()
{
    lock();
    component *c = head;
    unlock();
    return c;
}

component *queue::pop()
{
    lock();
    component *c = popunlocked();
    checkempty();
    unlock();
    return c;
}

component *queue::removeif(predicate &p)
{
    lock();
    component *c = head;
    while (c && !p.test(c)) c = c->next;
    if (c) unlink(c);
    checkempty();
    unlock();
    return c;
}

uint32_t queue::countif(predicate &p)
{
    lock();
    uint32_t n = 0;
    for (component *c = head; c; c = c->next) {
        n++;
        if (!p.test(c)) break;
    }
    unlock();
    return n;
}

void queue::dump()
{
    lock();
    ustring fwd, back;
    for (component *c = head; c; c = c->next) fwd.append(ustring::sprintf("%ld => ", (long)c->key()).c_str());
    for (component *c = tail; c; c = c->previous) back.append(ustring::sprintf("%ld => ", (long)c->key()).c_str());
    unlock();
    debug::print("%s", fwd.c_str());
    debug::print("%s", back.c_str());
}

void queue::setwaiter(semaphore *sem, component *except)
{
    lock();
    emptysem = sem;
    exceptfor = except;
    checkempty();
    unlock();
}

uint32_t queue::insertsorted(component *c)
{
    lock();
    int64_t k = c->key();
    component *at = head;
    while (at && at->key() < k) at = at->next;
    linkafter(at ? at->previous : tail, c);
    uint32_t n = count;
    unlock();
    return n;
}

uint32_t queue::insertsortedfromtail(component *c)
{
    lock();
    int64_t k = c->key();
    component *at = tail;
    while (at && at->key() > k) at = at->previous;
    linkafter(at, c);
    uint32_t n = count;
    unlock();
    return n;
}

void queue::checkempty()
{
    if (!emptysem) return;
    debug::print("queue::checkempty, emptysem not null");
    if (count > 1) {
        debug::print("queue::checkempty, len = %d", (int)count);
        return;
    }
    if (count == 1 && head != exceptfor) {
        debug::print("queue::checkempty, single element (%p) != exeptfor (%p)", (void *)head, (void *)exceptfor);
        return;
    }
    debug::print("queue::checkempty, we are empty, signalling");
    emptysem->post();
    emptysem = nullptr;
}

fastqueue::~fastqueue() = default;

void *fastqueue::operator new(size_t size)
{
    return memman::getspace(size, "fastqueue");
}
void fastqueue::operator delete(void *p, size_t size)
{
    memman::freespace(p, size, "fastqueue");
}
void *fastqueue::operator new[](size_t size)
{
    return memman::getspace_sized(size, "fastqueue[]");
}
void fastqueue::operator delete[](void *p, size_t)
{
    memman::freespace_sized(p, "fastqueue[]");
}

} // namespace velmo

waitqueue::waitqueue(uint32_t consumers, int bound)
    : velmo::queue(true), wake(0), consumers(consumers), closedflag(false),
      boundsem(bound > 0 ? new semaphore(bound) : nullptr)
{
}

waitqueue::~waitqueue()
{
    delete boundsem;
}

void *waitqueue::operator new(size_t size)
{
    return memman::getspace(size, "queue");
}
void waitqueue::operator delete(void *p, size_t size)
{
    memman::freespace(p, size, "queue");
}

uint32_t waitqueue::push(component *c)
{
    if (boundsem) boundsem->wait(0);
    uint32_t n = velmo::queue::push(c);
    wake.post();
    return n;
}

uint32_t waitqueue::pushsorted(component *c)
{
    if (boundsem) boundsem->wait(0);
    uint32_t n = insertsorted(c);
    wake.post();
    return n;
}

component *waitqueue::removeif(predicate &p)
{
    component *c = velmo::queue::removeif(p);
    if (c && boundsem) boundsem->post();
    return c;
}

component *waitqueue::waitpeek(bool &closed)
{
    wake.wait(0);
    lock();
    component *c = head;
    if (!closedflag || c) {
        closed = false;
        wake.post(); // nothing was taken
    } else {
        closed = true;
    }
    unlock();
    return c;
}

component *waitqueue::timedwaitpeek(bool &closed, int ms)
{
    closed = false;
    if (wake.wait(ms) == 1) return nullptr;
    wake.post();
    lock();
    component *c = head;
    if (closedflag && !c) closed = true;
    unlock();
    return c;
}

component *waitqueue::popafterwake(bool &closed)
{
    component *c = velmo::queue::pop();
    if (c && boundsem) boundsem->post();
    lock();
    closed = !c && closedflag;
    unlock();
    return c;
}

component *waitqueue::waitpop(bool &closed)
{
    wake.wait(0);
    return popafterwake(closed);
}

component *waitqueue::timedwaitpop(bool &closed, int ms)
{
    closed = false;
    if (wake.wait(ms) == 1) return nullptr;
    return popafterwake(closed);
}

void waitqueue::wakeall()
{
    lock();
    closedflag = true;
    unlock();
    wake.post((int)consumers);
}
