// Intrusive reference counting of the engine.
//
// countptr is the base of every long-lived engine object: it carries the
// reference count. refcounter<T> is the counted handle that shares one such
// object; the handle that drops the last reference deletes the object through
// its virtual (deleting) destructor, so the most derived class decides where
// the memory goes. component adds the two links that let an object sit in the
// engine's intrusive queues without another allocation.
//
// Thread safety: counts change by atomic read-modify-write (only the first
// reference to a new object and the release of the only one need none, as
// nobody else can reach the object then), and a handle's pointer only by
// atomic exchange when it is reassigned or released, so any
// thread may copy, reassign or release handles. Destroying a handle, and
// moving out of one, are for the thread that owns that handle alone (as for
// any object), so they read the pointer plainly. Copying a handle is safe only
// while the object is known to stay alive meanwhile (the copier holds another
// handle, or nobody else drops this one); handles shared between threads are
// guarded by their owners' locks.
#pragma once

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "quillet/base/graphable.h"
#include "quillet/base/memman.h"

class countptr : public graphable {
public:
    // A new object has count 0 and belongs to nobody until a handle takes it.
    countptr() : count(0) {}
    // A copy is a new object: it does not inherit the original's holders.
    countptr(const countptr &) : graphable(), count(0) {}
    countptr &operator=(const countptr &) { return *this; }
    ~countptr() override;

    // The current count; a plain read, for diagnostics only.
    int getrefcount() const { return count.load(std::memory_order_relaxed); }
    // Adds one reference; returns the new count.
    int addref() { return count.fetch_add(1) + 1; }
    // Adds the first reference to an object just made, which no other thread
    // can reach yet, so no locked instruction is needed.
    void addfirstref() { count.store(count.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed); }
    // Drops one reference; returns the new count. At 0 the object is deleted;
    // below 0 the over-release is logged and nothing is freed.
    int delref()
    {
        // The only reference is the caller's: nobody else can add or drop one
        // meanwhile, so the last release needs no locked instruction.
        if (count.load(std::memory_order_acquire) == 1) {
            count.store(0, std::memory_order_relaxed);
            delete this;
            return 0;
        }
        return delref_shared();
    }

    // Objects without their own allocator come from the pool as "countptr".
    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);

protected:
    // Logs "too many delrefs count=%d this=%p".
    void delref_error(int n);

private:
    // delref when other references may exist.
    int delref_shared();
    std::atomic<int32_t> count;
};

// The engine's counted handle: holds one reference on a T (a countptr) or nothing.
template <class T> class refcounter {
public:
    refcounter() : ptr(nullptr) {}
    // Takes p (may be null) and adds a reference to it.
    refcounter(T *p) : ptr(p)
    {
        if (p) p->addref();
    }
    refcounter(const refcounter &o) : ptr(o.get())
    {
        if (T *p = ptr.load(std::memory_order_relaxed)) p->addref();
    }
    // Takes over o's reference; o is left empty.
    refcounter(refcounter &&o) noexcept : ptr(o.get()) { o.ptr.store(nullptr, std::memory_order_relaxed); }
    virtual ~refcounter()
    {
        if (T *p = get()) p->delref();
    }

    // Holds what o holds; nothing happens when both already hold the same object.
    refcounter &operator=(const refcounter &o)
    {
        T *p = o.get();
        if (&o == this || p == get()) return *this;
        if (p) p->addref();
        if (T *old = exchange(p)) old->delref();
        return *this;
    }
    refcounter &operator=(refcounter &&o) noexcept
    {
        if (&o == this) return *this;
        T *p = o.get();
        o.ptr.store(nullptr, std::memory_order_relaxed);
        if (T *old = exchange(p)) old->delref();
        return *this;
    }
    // Holds p (may be null) instead of the present object.
    refcounter &operator=(T *p)
    {
        if (p == get()) return *this;
        if (p) p->addref();
        if (T *old = exchange(p)) old->delref();
        return *this;
    }

    // Holds fresh, an object just made that no other thread can reach yet,
    // instead of the present object.
    void adopt(T *fresh)
    {
        fresh->addfirstref();
        if (T *old = exchange(fresh)) old->delref();
    }

    // Atomically puts newptr in the handle and returns what it held before; the
    // caller takes over the reference the handle held on that object.
    T *exchange(T *newptr) { return ptr.exchange(newptr); }
    // Empties the handle, dropping its reference (the pointer is detached first).
    void release()
    {
        if (T *old = exchange(nullptr)) old->delref();
    }

    T *get() const { return ptr.load(std::memory_order_relaxed); }
    T *operator->() const { return get(); }
    T &operator*() const { return *get(); }
    explicit operator bool() const { return get() != nullptr; }
    bool isnull() const { return get() == nullptr; }

    // Handles allocated on their own come from the pool as "refcounter".
    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);

private:
    std::atomic<T *> ptr;
};

// A countptr that can sit in the engine's intrusive queues.
class component : public countptr {
public:
    component() : previous(nullptr), next(nullptr) {}
    component(const component &o) : countptr(o), previous(nullptr), next(nullptr) {}
    component &operator=(const component &) { return *this; }
    ~component() override;

    // Orders the element in its holder (ordered queue insertion goes before the
    // first element with a key at least as large); 0 unless a class overrides it.
    virtual int64_t key() const { return 0; }

    // Components are tracked allocations: "component" and "component[]".
    static void *operator new(size_t size);
    static void *operator new[](size_t size);
    static void operator delete(void *p);
    static void operator delete[](void *p);

    component *previous; // previous element of the holding queue, null when first or unqueued
    component *next;     // next element, null when last or unqueued
};

// The process-wide lock time-out in seconds; 0 (off) unless a clock thread
// with a time-out switches it on. Waits then trace each expired period.
extern int32_t locktimeout;

// Condition waits under the process-wide lock time-out (callers hold the mutex).
namespace condition {
// Waits on cond. Without a lock time-out, or with untimed set, one plain wait;
// otherwise one timed wait of the time-out period whose expiry is traced (with
// the count of periods in a row) and answered as a wake-up. Callers loop on
// their predicate. Returns the POSIX wait's result, 0 after an expiry.
int wait(pthread_cond_t *cond, pthread_mutex_t *mutex, bool untimed);
// One wait of at most ms milliseconds (0: as wait without the untimed flag).
// Returns the POSIX result, ETIMEDOUT when the time ran out.
int timedwait(pthread_cond_t *cond, pthread_mutex_t *mutex, unsigned ms);
// The absolute wall-clock deadline ms milliseconds from now.
struct timespec deadline_after(unsigned ms);
} // namespace condition

template <class T> void *refcounter<T>::operator new(size_t size)
{
    return memman::getspace(size, "refcounter");
}

template <class T> void refcounter<T>::operator delete(void *p, size_t size)
{
    memman::freespace(p, size, "refcounter");
}
