// The engine's atomic operations: 32-bit counters, 64-bit and 128-bit
// compare-and-swap, and a double that many threads add to.
//
// Every operation is a full barrier (sequentially consistent), so a count
// change also publishes everything its thread wrote before it. The words must
// be naturally aligned; a 128-bit pair must sit on a 16-byte boundary.
#pragma once

#include <stdint.h>

// Stores v; returns the value the word held before.
inline int32_t atomic_exchange(volatile int32_t *p, int32_t v)
{
    return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST);
}
// Adds 1; returns the new value.
inline int32_t atomic_increment(volatile int32_t *p)
{
    return __atomic_add_fetch(p, 1, __ATOMIC_SEQ_CST);
}
// Adds 1; returns the value before the change.
inline int32_t atomic_fetch_increment(volatile int32_t *p)
{
    return __atomic_fetch_add(p, 1, __ATOMIC_SEQ_CST);
}
// Subtracts 1; returns the new value (a release reaching 0 destroys its object).
inline int32_t atomic_decrement(volatile int32_t *p)
{
    return __atomic_sub_fetch(p, 1, __ATOMIC_SEQ_CST);
}
// Subtracts 1; returns the value before the change.
inline int32_t atomic_fetch_decrement(volatile int32_t *p)
{
    return __atomic_fetch_sub(p, 1, __ATOMIC_SEQ_CST);
}
// Adds n (may be negative); returns the new value.
inline int32_t atomic_add_fetch(volatile int32_t *p, int32_t n)
{
    return __atomic_add_fetch(p, n, __ATOMIC_SEQ_CST);
}

// The same operations on unsigned 32-bit words (counts that must not go negative).
inline uint32_t atomic_exchange(volatile uint32_t *p, uint32_t v)
{
    return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST);
}
inline uint32_t atomic_increment(volatile uint32_t *p)
{
    return __atomic_add_fetch(p, 1u, __ATOMIC_SEQ_CST);
}
inline uint32_t atomic_fetch_increment(volatile uint32_t *p)
{
    return __atomic_fetch_add(p, 1u, __ATOMIC_SEQ_CST);
}
inline uint32_t atomic_decrement(volatile uint32_t *p)
{
    return __atomic_sub_fetch(p, 1u, __ATOMIC_SEQ_CST);
}
inline uint32_t atomic_fetch_decrement(volatile uint32_t *p)
{
    return __atomic_fetch_sub(p, 1u, __ATOMIC_SEQ_CST);
}
inline uint32_t atomic_add_fetch(volatile uint32_t *p, uint32_t n)
{
    return __atomic_add_fetch(p, n, __ATOMIC_SEQ_CST);
}

// Stores desired when the word holds expected; true when it stored.
inline bool atomic_cas64_value(volatile uint64_t *p, uint64_t expected, uint64_t desired)
{
    return __atomic_compare_exchange_n(p, &expected, desired, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}
// As atomic_cas64_value; expected is only read, never updated with the word's value.
inline bool atomic_cas64(volatile uint64_t *p, const uint64_t &expected, const uint64_t &desired)
{
    return atomic_cas64_value(p, expected, desired);
}

// A pair of 64-bit words swapped as one (the lock-free lists keep a change
// counter in lo and a pointer in hi).
struct alignas(16) atomic128 {
    uint64_t lo; // first word
    uint64_t hi; // second word
};

// Stores desired in both words when the pair holds expected in both; true when
// it stored. Callers that cannot count on the processor's 16-byte swap check
// atomic_cas128_supported first.
inline bool atomic_cas128(volatile atomic128 *p, const atomic128 &expected, const atomic128 &desired)
{
#if defined(__x86_64__)
    bool stored;
    uint64_t lo = expected.lo, hi = expected.hi;
    __asm__ __volatile__("lock cmpxchg16b %1"
                         : "=@ccz"(stored), "+m"(*p), "+a"(lo), "+d"(hi)
                         : "b"(desired.lo), "c"(desired.hi)
                         : "memory");
    return stored;
#else
    unsigned __int128 e = ((unsigned __int128)expected.hi << 64) | expected.lo;
    unsigned __int128 d = ((unsigned __int128)desired.hi << 64) | desired.lo;
    return __sync_bool_compare_and_swap((volatile unsigned __int128 *)p, e, d);
#endif
}

// True when this processor has the 16-byte compare-and-swap (probed once).
bool atomic_cas128_supported();

// A double counter (bytes and files of a run) that readers never see torn: it
// lives in one 64-bit word changed only by compare-and-swap. Any thread may
// use any operation.
class atomicdouble
{
  public:
    // All bits zero is +0.0; no other thread sees the object before it is built.
    atomicdouble() : bits(0) {}
    explicit atomicdouble(double x) : bits(0) { set(x); }
    atomicdouble(const atomicdouble &) = delete;
    atomicdouble &operator=(const atomicdouble &) = delete;

    // The value, read atomically.
    double get() const;
    operator double() const { return get(); }
    // Stores x.
    void set(double x);
    // Stores x; returns the value before.
    double exchange(double x);
    // Adds x; returns the new value.
    double add(double x);
    // add(1.0) and add(-1.0).
    double increment() { return add(1.0); }
    double decrement() { return add(-1.0); }

  private:
    alignas(8) volatile uint64_t bits; // the double's bit pattern
};
