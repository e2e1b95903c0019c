// Sub-asset discovery on a tree 20 levels deep: 100 chains of 20 folders
// below the root, one file in each folder. Every recorded folder costs the
// single writer an insert and an update for each level up to the root.
// Reported: folders walked per second and folder-table row writes per second
// (inserts and updates), for 2 and 8 walker threads.

#include "quillet/cycles/discovery.h"

#include <benchmark/benchmark.h>

#include <fstream>
#include <ftw.h>
#include <stdlib.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

const int chains = 100, depth = 20;

int removeone(const char *p, const struct stat *, int, struct FTW *)
{
    return remove(p);
}

struct tree {
    std::string top;
    tree()
    {
        const char *base = getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/discovery_bench.XXXXXX";
        top = mkdtemp(tmpl.data());
        mkdir((top + "/work").c_str(), 0755);
        mkdir((top + "/data").c_str(), 0755);
        for (int c = 0; c < chains; c++) {
            std::string p = top + "/data/c" + std::to_string(c);
            for (int level = 0; level < depth; level++) {
                mkdir(p.c_str(), 0755);
                std::ofstream(p + "/f") << std::string(100, 'x');
                p += "/d";
            }
        }
    }
    ~tree() { nftw(top.c_str(), removeone, 16, FTW_DEPTH | FTW_PHYS); }
};

void BM_discovery(benchmark::State &state)
{
    static tree t;
    uint64_t folders = 0;
    for (auto _ : state) {
        auto pool = Pool::make(t.top + "/data", (int)state.range(0), 1 << 20, nullptr, t.top + "/work/", 90,
                               discovery_progress(), nullptr);
        pool->wait();
        folders += pool->folders() + 1;
    }
    // Each folder at level k (1..depth) writes k + 1 rows twice (insert, update).
    uint64_t rows_per_walk = 2 * (1 + (uint64_t)chains * (depth * (depth + 1) / 2 + depth));
    state.counters["folders/s"] = benchmark::Counter((double)folders, benchmark::Counter::kIsRate);
    state.counters["rows/s"] =
        benchmark::Counter((double)(rows_per_walk * state.iterations()), benchmark::Counter::kIsRate);
}

} // namespace

BENCHMARK(BM_discovery)->Arg(2)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
