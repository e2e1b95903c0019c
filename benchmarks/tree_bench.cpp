// Insert and find per second at 10^6 nodes: the compact red-black tree and
// the AVL tree against std::map over the same pseudo-random keys.

#include "quillet/base/avltree.h"
#include "quillet/base/memman.h"
#include "quillet/base/redblacktree.h"

#include <benchmark/benchmark.h>
#include <map>
#include <mutex>
#include <random>
#include <vector>

namespace
{

const int nodes = 1000000;

const std::vector<uint64_t> &keys()
{
    static std::vector<uint64_t> k = [] {
        std::vector<uint64_t> v(nodes);
        std::mt19937_64 rng(10);
        for (auto &x : v)
            x = rng();
        return v;
    }();
    return k;
}

void start()
{
    static std::once_flag once;
    std::call_once(once, [] { memman::init(0, "tree_bench"); });
}

struct keynode {
    uint64_t header;
    uint64_t key;
};

class keytree : public redblacktree
{
  public:
    keytree() : redblacktree(sizeof(keynode)) {}
    ~keytree() override { teardown(); }
    int compare(node *a, node *b) override
    {
        uint64_t x = as(a)->key, y = as(b)->key;
        return x < y ? -1 : x > y ? 1 : 0;
    }
    ustring nodetext(node *) override { return ustring(); }
    ustring nodelabel(node *, const char *) override { return ustring(); }
    void swap(node *a, node *b) override { std::swap(as(a)->key, as(b)->key); }
    void release(node *n) override { releasenode(n); }
    static keynode *as(node *n) { return reinterpret_cast<keynode *>(n); }
    void add(uint64_t key)
    {
        node *n = newnode();
        as(n)->key = key;
        if (insert(n) == 0) releasenode(n);
    }
    bool has(uint64_t key)
    {
        keynode k{0, key};
        return find(reinterpret_cast<node *>(&k)) != nullptr;
    }
};

void BM_redblack_insert(benchmark::State &state)
{
    start();
    for (auto _ : state) {
        keytree t;
        for (uint64_t k : keys())
            t.add(k);
        benchmark::DoNotOptimize(t.count());
    }
    state.SetItemsProcessed(state.iterations() * nodes);
}

void BM_redblack_find(benchmark::State &state)
{
    start();
    keytree t;
    for (uint64_t k : keys())
        t.add(k);
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(t.has(keys()[i]));
        i = (i + 7919) % nodes;
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_avl_insert(benchmark::State &state)
{
    for (auto _ : state) {
        velmo::avl_tree<velmo::Node> t;
        for (uint64_t k : keys())
            t.insert(k);
        benchmark::DoNotOptimize(t.getroot());
    }
    state.SetItemsProcessed(state.iterations() * nodes);
}

void BM_avl_find(benchmark::State &state)
{
    velmo::avl_tree<velmo::Node> t;
    for (uint64_t k : keys())
        t.insert(k);
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(t.find(keys()[i]));
        i = (i + 7919) % nodes;
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_stdmap_insert(benchmark::State &state)
{
    for (auto _ : state) {
        std::map<uint64_t, bool> m;
        for (uint64_t k : keys())
            m.emplace(k, true);
        benchmark::DoNotOptimize(m.size());
    }
    state.SetItemsProcessed(state.iterations() * nodes);
}

void BM_stdmap_find(benchmark::State &state)
{
    std::map<uint64_t, bool> m;
    for (uint64_t k : keys())
        m.emplace(k, true);
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(m.find(keys()[i]));
        i = (i + 7919) % nodes;
    }
    state.SetItemsProcessed(state.iterations());
}

} // namespace

BENCHMARK(BM_redblack_insert)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_avl_insert)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_stdmap_insert)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_redblack_find);
BENCHMARK(BM_avl_find);
BENCHMARK(BM_stdmap_find);

BENCHMARK_MAIN();
