// Hand-over through the waiting queue: messages per second from 4 producers
// to 1, 4 and 16 consumers, against a std::mutex and condition_variable
// queue of the same elements, with the memory manager's pool on.

#include "quillet/base/memman.h"
#include "quillet/base/queue.h"

#include <benchmark/benchmark.h>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace
{

void start()
{
    static std::once_flag once;
    std::call_once(once, [] { memman::init(0, "waitqueue_bench"); });
}

const int producers = 4;
const int permessages = 20000; // per producer and iteration

void BM_waitqueue(benchmark::State &state)
{
    start();
    int consumers = (int)state.range(0);
    for (auto _ : state) {
        waitqueue q((uint32_t)consumers, 0);
        std::vector<std::thread> ts;
        for (int c = 0; c < consumers; c++)
            ts.emplace_back([&] {
                bool closed = false;
                for (;;) {
                    component *e = q.waitpop(closed);
                    if (closed) return;
                    delete e;
                }
            });
        std::vector<std::thread> ps;
        for (int p = 0; p < producers; p++)
            ps.emplace_back([&] {
                for (int i = 0; i < permessages; i++) q.push(new component);
            });
        for (auto &t : ps) t.join();
        // Drain before closing, so every message is handed over.
        while (q.size() != 0) std::this_thread::yield();
        q.wakeall();
        for (auto &t : ts) t.join();
    }
    state.SetItemsProcessed(state.iterations() * producers * permessages);
}

void BM_stdqueue(benchmark::State &state)
{
    start();
    int consumers = (int)state.range(0);
    for (auto _ : state) {
        std::mutex m;
        std::condition_variable cv;
        std::deque<component *> q;
        bool closed = false;
        std::vector<std::thread> ts;
        for (int c = 0; c < consumers; c++)
            ts.emplace_back([&] {
                for (;;) {
                    std::unique_lock<std::mutex> g(m);
                    cv.wait(g, [&] { return closed || !q.empty(); });
                    if (q.empty()) return;
                    component *e = q.front();
                    q.pop_front();
                    g.unlock();
                    delete e;
                }
            });
        std::vector<std::thread> ps;
        for (int p = 0; p < producers; p++)
            ps.emplace_back([&] {
                for (int i = 0; i < permessages; i++) {
                    component *e = new component;
                    {
                        std::lock_guard<std::mutex> g(m);
                        q.push_back(e);
                    }
                    cv.notify_one();
                }
            });
        for (auto &t : ps) t.join();
        {
            std::lock_guard<std::mutex> g(m);
            closed = true;
        }
        cv.notify_all();
        for (auto &t : ts) t.join();
    }
    state.SetItemsProcessed(state.iterations() * producers * permessages);
}

} // namespace

BENCHMARK(BM_waitqueue)->Arg(1)->Arg(4)->Arg(16)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_stdqueue)->Arg(1)->Arg(4)->Arg(16)->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
