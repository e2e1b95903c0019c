// The memory manager's pooled allocate/free pair against the C library's,
// from 1, 8 and 32 threads at once.

#include "quillet/base/memman.h"

#include <benchmark/benchmark.h>
#include <mutex>
#include <stdlib.h>

namespace
{

void start()
{
    static std::once_flag once;
    std::call_once(once, [] { memman::init(0, "memman_bench"); });
}

// Sizes of small engine objects; a pair cycles through them.
const size_t sizes[] = {24, 40, 64, 96, 128, 200, 320, 512};

void BM_pool_pair(benchmark::State &state)
{
    start();
    size_t size = (size_t)state.range(0);
    for (auto _ : state) {
        void *p = memman::getspace(size, "bench");
        benchmark::DoNotOptimize(p);
        memman::freespace(p, size, "bench");
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_malloc_pair(benchmark::State &state)
{
    size_t size = (size_t)state.range(0);
    for (auto _ : state) {
        void *p = malloc(size);
        benchmark::DoNotOptimize(p);
        free(p);
    }
    state.SetItemsProcessed(state.iterations());
}

// Eight blocks of mixed sizes held at once, then released: the pool's lists
// and the C library's bins both see more than one block in flight.
void BM_pool_mixed(benchmark::State &state)
{
    start();
    void *held[8];
    for (auto _ : state) {
        for (int i = 0; i < 8; i++)
            held[i] = memman::getspace(sizes[i], "bench");
        benchmark::DoNotOptimize(held);
        for (int i = 0; i < 8; i++)
            memman::freespace(held[i], sizes[i], "bench");
    }
    state.SetItemsProcessed(state.iterations() * 8);
}

void BM_malloc_mixed(benchmark::State &state)
{
    void *held[8];
    for (auto _ : state) {
        for (int i = 0; i < 8; i++)
            held[i] = malloc(sizes[i]);
        benchmark::DoNotOptimize(held);
        for (int i = 0; i < 8; i++)
            free(held[i]);
    }
    state.SetItemsProcessed(state.iterations() * 8);
}

} // namespace

BENCHMARK(BM_pool_pair)->Arg(64)->Threads(1)->Threads(8)->Threads(32)->UseRealTime();
BENCHMARK(BM_malloc_pair)->Arg(64)->Threads(1)->Threads(8)->Threads(32)->UseRealTime();
BENCHMARK(BM_pool_mixed)->Threads(1)->Threads(8)->Threads(32)->UseRealTime();
BENCHMARK(BM_malloc_mixed)->Threads(1)->Threads(8)->Threads(32)->UseRealTime();

BENCHMARK_MAIN();
