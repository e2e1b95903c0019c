// The memory manager's pooled allocate/free pair against the C library's,
// from 1, 8 and 32 threads at once; item pools against both; and the free
// list's push/pop pair lock-free against its mutex fallback (forced last,
// since the fallback stays on for the rest of the process).

#include "quillet/base/freelist.h"
#include "quillet/base/memman.h"
#include "quillet/base/mempool.h"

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

// One pool shared by all threads of a run, as the tree and the engine's pools are.
mempoolowner &benchpool()
{
    static mempoolowner *owner = new mempoolowner("bench-mp", 64);
    return *owner;
}

void BM_mempool_pair(benchmark::State &state)
{
    start();
    mempool &pool = benchpool().pool;
    for (auto _ : state) {
        void *p = pool.alloc();
        benchmark::DoNotOptimize(p);
        pool.release(p);
    }
    state.SetItemsProcessed(state.iterations());
}

// Each thread keeps a few cells of its own circulating through one shared list.
void freelistpairs(benchmark::State &state)
{
    static freelist list; // all-zero: a valid empty list
    struct cell {
        void *link;
        char pad[56];
    } cells[4];
    for (auto &c : cells)
        list.push(&c);
    for (auto _ : state) {
        void *c = list.pop();
        benchmark::DoNotOptimize(c);
        if (c != nullptr) list.push(c);
    }
    // Take this thread's cells back out before they leave scope.
    int mine = 0;
    while (mine < 4)
        if (void *c = list.pop()) {
            bool own = false;
            for (auto &m : cells)
                own |= c == &m;
            if (own)
                mine++;
            else
                list.push(c);
        }
    state.SetItemsProcessed(state.iterations());
}

void BM_freelist_lockfree(benchmark::State &state)
{
    if (freelist::lockedmode()) {
        state.SkipWithError("no 16-byte compare-and-swap on this processor");
        return;
    }
    freelistpairs(state);
}

void BM_freelist_locked(benchmark::State &state)
{
    freelist::forcelocked();
    freelistpairs(state);
}

} // namespace

BENCHMARK(BM_pool_pair)->Arg(64)->Threads(1)->Threads(8)->Threads(32)->UseRealTime();
BENCHMARK(BM_malloc_pair)->Arg(64)->Threads(1)->Threads(8)->Threads(32)->UseRealTime();
BENCHMARK(BM_pool_mixed)->Threads(1)->Threads(8)->Threads(32)->UseRealTime();
BENCHMARK(BM_malloc_mixed)->Threads(1)->Threads(8)->Threads(32)->UseRealTime();

BENCHMARK(BM_mempool_pair)->Threads(1)->Threads(8)->Threads(32)->UseRealTime();
BENCHMARK(BM_freelist_lockfree)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_freelist_locked)->Threads(1)->Threads(8)->UseRealTime();

BENCHMARK_MAIN();
