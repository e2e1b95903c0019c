// The processor probe for the 16-byte compare-and-swap and the double counter.

#include "quillet/base/atomic.h"

#include <string.h>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

bool atomic_cas128_supported()
{
    // 0 unknown, 1 present, 2 absent; the probe result never changes, so a
    // race between two first callers stores the same answer.
    static volatile int known = 0;
    int k = __atomic_load_n(&known, __ATOMIC_ACQUIRE);
    if (k == 0) {
#if defined(__x86_64__)
        unsigned a = 0, b = 0, c = 0, d = 0;
        k = (__get_cpuid(1, &a, &b, &c, &d) && (c & bit_CMPXCHG16B)) ? 1 : 2;
#else
        k = 1;
#endif
        __atomic_store_n(&known, k, __ATOMIC_RELEASE);
    }
    return k == 1;
}

namespace
{

uint64_t tobits(double x)
{
    uint64_t u;
    memcpy(&u, &x, sizeof u);
    return u;
}

double todouble(uint64_t u)
{
    double x;
    memcpy(&x, &u, sizeof x);
    return x;
}

} // namespace

double atomicdouble::get() const
{
    return todouble(__atomic_load_n(&bits, __ATOMIC_SEQ_CST));
}

void atomicdouble::set(double x)
{
    exchange(x);
}

double atomicdouble::exchange(double x)
{
    uint64_t want = tobits(x);
    for (;;) {
        uint64_t old = __atomic_load_n(&bits, __ATOMIC_SEQ_CST);
        if (atomic_cas64_value(&bits, old, want)) return todouble(old);
    }
}

double atomicdouble::add(double x)
{
    for (;;) {
        uint64_t old = __atomic_load_n(&bits, __ATOMIC_SEQ_CST);
        double v = todouble(old) + x;
        if (atomic_cas64_value(&bits, old, tobits(v))) return v;
    }
}
