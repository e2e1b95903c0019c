// Setting bits of a 10^7-bit map from 1 and 8 threads: boolvect::set (one
// mutex per call) against an atomic OR on plain words.

#include "quillet/base/memman.h"
#include "quillet/options/boolvect.h"

#include <benchmark/benchmark.h>
#include <mutex>
#include <vector>

namespace
{

const int nbits = 10000000;

boolvect &sharedvect()
{
    static std::once_flag once;
    static boolvect *v;
    std::call_once(once, [] {
        memman::init(0, "boolvect_bench");
        v = new boolvect("bench-dir", "bench-page", nbits, true, 65536, false, false);
    });
    return *v;
}

void BM_boolvect_set(benchmark::State &state)
{
    boolvect &v = sharedvect();
    uint32_t i = (uint32_t)state.thread_index() * 7919u;
    for (auto _ : state) {
        benchmark::DoNotOptimize(v.set((int)(i % nbits)));
        i += 104729;
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_atomic_or(benchmark::State &state)
{
    static std::vector<uint32_t> words(nbits / 32 + 1);
    uint32_t i = (uint32_t)state.thread_index() * 7919u;
    for (auto _ : state) {
        uint32_t bit = i % nbits;
        benchmark::DoNotOptimize(__atomic_fetch_or(&words[bit / 32], 1u << (bit % 32), __ATOMIC_RELAXED));
        i += 104729;
    }
    state.SetItemsProcessed(state.iterations());
}

} // namespace

BENCHMARK(BM_boolvect_set)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_atomic_or)->Threads(1)->Threads(8)->UseRealTime();

BENCHMARK_MAIN();
