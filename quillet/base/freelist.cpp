// The lock-free free list of the memory manager and its locked fallback.

#include "quillet/base/freelist.h"

#include "quillet/base/memman.h"
#include "quillet/base/mtex.h"

#include <new>
#include <stdlib.h>

namespace
{

// 0 not decided yet, 1 lock-free, 2 locked.
volatile int listmode = 0;

bool locked()
{
    int m = __atomic_load_n(&listmode, __ATOMIC_ACQUIRE);
    if (m == 0) {
#ifdef __SANITIZE_THREAD__
        // ThreadSanitizer cannot see the 16-byte swap's inline assembly as a
        // hand-over, and would report every cell passed between threads.
        m = 2;
#else
        m = atomic_cas128_supported() ? 1 : 2;
#endif
        int expected = 0;
        __atomic_compare_exchange_n(&listmode, &expected, m, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
        m = __atomic_load_n(&listmode, __ATOMIC_ACQUIRE);
    }
    return m == 2;
}

void *&nextof(void *cell)
{
    return *static_cast<void **>(cell);
}

} // namespace

void freelist::forcelocked()
{
    __atomic_store_n(&listmode, 2, __ATOMIC_RELEASE);
}

bool freelist::lockedmode()
{
    return locked();
}

volatile atomic128 *freelist::pair() const
{
    uintptr_t a = reinterpret_cast<uintptr_t>(words);
    return reinterpret_cast<volatile atomic128 *>((a + 15) & ~(uintptr_t)15);
}

namespace
{

// The mutex of a locked list lives in C-library memory: the memory manager's
// own lists make theirs while holding the manager's pool mutex, and taking
// the mutex's memory from that pool would lock it a second time.
mtex *newlock()
{
    void *mem = ::malloc(sizeof(mtex));
    if (mem == nullptr) abort();
    return ::new (mem) mtex(false);
}

void droplock(mtex *m)
{
    if (m == nullptr) return;
    m->~mtex();
    ::free(m);
}

} // namespace

mtex *freelist::getlock()
{
    mtex *m = __atomic_load_n(&lock, __ATOMIC_ACQUIRE);
    if (m != nullptr) return m;
    m = newlock();
    mtex *expected = nullptr;
    if (!__atomic_compare_exchange_n(&lock, &expected, m, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
        // Another thread installed its mutex first.
        droplock(m);
        m = expected;
    }
    return m;
}

void freelist::init()
{
    volatile atomic128 *p = pair();
    p->lo = 0;
    p->hi = 0;
    lock = nullptr;
    if (locked()) getlock();
}

void freelist::push(void *cell)
{
    volatile atomic128 *p = pair();
    if (locked()) {
        mtex *m = getlock();
        m->lock();
        nextof(cell) = reinterpret_cast<void *>(p->hi);
        p->hi = reinterpret_cast<uint64_t>(cell);
        m->unlock();
        return;
    }
    for (;;) {
        atomic128 seen;
        seen.lo = __atomic_load_n(&p->lo, __ATOMIC_ACQUIRE);
        seen.hi = __atomic_load_n(&p->hi, __ATOMIC_ACQUIRE);
        __atomic_store_n(&nextof(cell), reinterpret_cast<void *>(seen.hi), __ATOMIC_RELAXED);
        atomic128 want = {seen.lo + 1, reinterpret_cast<uint64_t>(cell)};
        if (atomic_cas128(p, seen, want)) return;
    }
}

void *freelist::pop()
{
    volatile atomic128 *p = pair();
    if (locked()) {
        mtex *m = __atomic_load_n(&lock, __ATOMIC_ACQUIRE);
        // A list that was never pushed in locked mode is empty: no mutex is made for it.
        if (m == nullptr) return nullptr;
        m->lock();
        void *cell = reinterpret_cast<void *>(p->hi);
        if (cell != nullptr) p->hi = reinterpret_cast<uint64_t>(nextof(cell));
        m->unlock();
        return cell;
    }
    for (;;) {
        atomic128 seen;
        seen.lo = __atomic_load_n(&p->lo, __ATOMIC_ACQUIRE);
        seen.hi = __atomic_load_n(&p->hi, __ATOMIC_ACQUIRE);
        if (seen.hi == 0) return nullptr;
        void *cell = reinterpret_cast<void *>(seen.hi);
        // The cell may already belong to another thread; its link is then
        // stale, the counter has moved on and the swap below fails.
        void *next = __atomic_load_n(&nextof(cell), __ATOMIC_ACQUIRE);
        atomic128 want = {seen.lo + 1, reinterpret_cast<uint64_t>(next)};
        if (atomic_cas128(p, seen, want)) return cell;
    }
}

void freelist::destroy()
{
    droplock(__atomic_exchange_n(&lock, nullptr, __ATOMIC_ACQ_REL));
}
