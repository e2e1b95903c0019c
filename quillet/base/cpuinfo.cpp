// The processor probe: CPUID leaves 0 and 1, read once during static
// initialisation.

#include "quillet/base/cpuinfo.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

int32_t cpuinfo::done = 0;
// On processors other than x86 these fields keep their zeros, so hascmpxchg16b answers false
// there.
uint32_t cpuinfo::signature = 0;
uint32_t cpuinfo::features_ecx = 0;
uint32_t cpuinfo::features_edx = 0;
uint32_t cpuinfo::maxleaf = 0;

void cpuinfo::probe()
{
    if (__atomic_exchange_n(&done, 1, __ATOMIC_SEQ_CST) == 1) return;
#if defined(__x86_64__) || defined(__i386__)
    unsigned a = 0, b = 0, c = 0, d = 0;
    __cpuid(0, a, b, c, d);
    maxleaf = a;
    __cpuid(1, a, b, c, d);
    signature = a;
    features_ecx = c;
    features_edx = d;
#endif
}

void cpuinfo::init()
{
    __atomic_store_n(&done, 0, __ATOMIC_SEQ_CST);
    probe();
}

namespace
{
// The comma expression runs the probe while this variable is initialised dynamically. The record's
// fields have constant initialisers, which take effect earlier, so no later initialisation
// overwrites the result.
[[maybe_unused]] const bool probed = (cpuinfo::init(), true);
} // namespace
