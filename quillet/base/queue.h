// The engine's queues of counted objects. velmo::queue is an intrusive doubly
// linked queue of component objects with optional locking, ordered inserts by
// key, removal by predicate and a one-shot signal when it becomes empty;
// velmo::fastqueue is the unlocked form for owners that lock for it;
// waitqueue adds blocking consumers, an optional bound and a close that
// releases every consumer.
//
// Thread safety: with locking on every operation runs under the queue's
// mutex (size reads unlocked); a fastqueue relies on its owner's lock.
// waitqueue producers block while the bound is reached, consumers until an
// element is pushed or wakeall is called.
#pragma once
#include "quillet/base/countptr.h"
#include "quillet/base/mtex.h"
#include "quillet/base/semaphore.h"

#include <stddef.h>
#include <stdint.h>

namespace velmo {

class queue {
public:
    // A test on one element.
    class predicate {
    public:
        virtual ~predicate() {}
        virtual bool test(component *c) = 0;
    };

    explicit queue(bool locking);
    virtual ~queue();
    queue(const queue &) = delete;
    queue &operator=(const queue &) = delete;

    // Appends at the tail; the new count.
    virtual uint32_t push(component *c);
    // The head, or null.
    virtual component *peek();
    // Unlinks the head (null when empty).
    virtual component *pop();
    // Unlinks the first element the predicate accepts (null when none).
    virtual component *removeif(predicate &p);
    // Counts from the head up to and including the first element the test refuses.
    virtual uint32_t countif(predicate &p);
    virtual uint32_t size() const { return count; }
    // Traces the keys head to tail, then tail to head.
    virtual void dump();
    // Registers a one-shot signal posted when the queue holds nothing but
    // exceptfor (or nothing at all).
    virtual void setwaiter(semaphore *sem, component *exceptfor);
    // Before the first element whose key is at least c's (before equal keys).
    uint32_t insertsorted(component *c);
    // After the last element whose key is at most c's (after equal keys).
    uint32_t insertsortedfromtail(component *c);

    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);

protected:
    void lock()
    {
        if (locking) mutex.lock();
    }
    void unlock()
    {
        if (locking) mutex.unlock();
    }
    void linkafter(component *after, component *c); // after null: at the head
    void unlink(component *c);
    void checkempty();
    component *popunlocked();

    uint32_t count;
    component *head, *tail;
    mtex mutex;
    semaphore *emptysem;
    component *exceptfor;
    bool locking;
};

class fastqueue : public queue {
public:
    fastqueue() : queue(false) {}
    ~fastqueue() override;
    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);
    static void *operator new[](size_t size);
    static void operator delete[](void *p, size_t size);
};

} // namespace velmo

class waitqueue : public velmo::queue {
public:
    // consumers: how many wakes wakeall posts; bound > 0 limits queued elements.
    waitqueue(uint32_t consumers, int bound);
    ~waitqueue() override;

    uint32_t push(component *c) override;
    component *removeif(predicate &p) override;
    virtual uint32_t pushsorted(component *c);
    virtual component *waitpeek(bool &closed);
    // ms 0: no limit; null on time-out.
    virtual component *timedwaitpeek(bool &closed, int ms);
    virtual component *waitpop(bool &closed);
    virtual component *timedwaitpop(bool &closed, int ms);
    // Closes the queue and releases every consumer.
    virtual void wakeall();

    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);

private:
    component *popafterwake(bool &closed);

    semaphore wake;
    uint32_t consumers;
    bool closedflag;
    semaphore *boundsem;
};
