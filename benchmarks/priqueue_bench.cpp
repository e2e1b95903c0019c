// The priority queue with three levels: one producer thread per run feeding
// 1, 4 or 16 consumers; elements passed per second.

#include "quillet/base/memman.h"
#include "quillet/base/priqueue.h"

#include <benchmark/benchmark.h>
#include <mutex>
#include <thread>
#include <vector>

namespace
{

struct item : component {
};

void BM_priqueue_pass(benchmark::State &state)
{
    static std::once_flag once;
    std::call_once(once, [] { memman::init(0, "priqueue_bench"); });
    const int consumers = (int)state.range(0);
    const int batch = 20000;
    for (auto _ : state) {
        priqueue q(3, consumers);
        std::vector<std::thread> threads;
        for (int c = 0; c < consumers; c++)
            threads.emplace_back([&q] {
                for (;;) {
                    bool done = false;
                    component *e = q.dequeue(0, done);
                    if (e == nullptr) {
                        if (done) return;
                        continue;
                    }
                    delete e;
                }
            });
        for (int i = 0; i < batch; i++)
            q.enqueue(i % 3, new item);
        q.terminate();
        for (auto &t : threads)
            t.join();
    }
    state.SetItemsProcessed(state.iterations() * batch);
}

} // namespace

BENCHMARK(BM_priqueue_pass)->Arg(1)->Arg(4)->Arg(16)->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
