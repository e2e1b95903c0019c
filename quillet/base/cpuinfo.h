// cpuinfo: the processor's identification, read once per process before main
// runs. The memory manager's lock-free free lists ask it whether the processor
// has the 16-byte compare-and-swap (bit 13 of features_ecx, CMPXCHG16B).
//
// Thread safety: the probe runs during static initialisation, before any
// thread exists; a racing first call is settled by the atomic exchange of
// done. The fields are only read afterwards.
#pragma once

#include <stdint.h>

class cpuinfo
{
  public:
    // Fills the record once: a second call changes nothing.
    static void probe();
    // Clears done and probes again (the static initialisation calls it).
    static void init();
    // True when the processor has the 16-byte compare-and-swap.
    static bool hascmpxchg16b() { return (features_ecx & (1u << 13)) != 0; }

    static int32_t done;          // 0 until the probe ran
    static uint32_t signature;    // EAX of leaf 1: stepping, model and family
    static uint32_t features_ecx; // ECX of leaf 1
    static uint32_t features_edx; // EDX of leaf 1
    static uint32_t maxleaf;      // EAX of leaf 0: the highest standard leaf
};
