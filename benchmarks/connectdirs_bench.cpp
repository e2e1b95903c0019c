// Look-ups per second of a saved path's child in a folder of 100,000
// entries through the direntry cache (names asked with and without their
// folder separator, as the climb asks them), and the same look-ups walking
// the entry list, as after a cache failure.
#include "bxr/save/connectdirs.h"

#include <benchmark/benchmark.h>
#include <string.h>
#include <string>
#include <vector>

namespace
{

const int Entries = 100000;

std::string entry(int i)
{
    return "name" + std::to_string(i) + (i % 4 == 0 ? "/" : "");
}

struct folder {
    asm_sv sv;
    std::vector<std::string> asked;
    folder()
    {
        asm_sv_init(&sv);
        for (int i = 0; i < Entries; i++)
            asm_sv_add_entry(&sv, entry(i).c_str(), (unsigned long)i);
        direl_cache_rebuild(&sv);
        for (int i = 0; i < Entries; i++)
            asked.push_back("name" + std::to_string((i * 7919) % Entries));
    }
    ~folder()
    {
        discard_direl_cache(&sv.sv_direl_cache);
        asm_sv_free_entries(&sv);
    }
};

void BM_cache(benchmark::State &state)
{
    folder f;
    size_t k = 0;
    long found = 0;
    for (auto _ : state) {
        found += htable_search_cmp(f.sv.sv_direl_cache, f.asked[k].c_str(), direl_cache_name_cmp) != nullptr;
        k = k + 1 == f.asked.size() ? 0 : k + 1;
    }
    if (found != (long)state.iterations()) state.SkipWithError("an entry of the folder was not found");
    state.SetItemsProcessed(state.iterations());
}

void BM_list(benchmark::State &state)
{
    folder f;
    size_t k = 0;
    long found = 0;
    for (auto _ : state) {
        const char *name = f.asked[k].c_str();
        for (ndirentry *e = f.sv.entries; e != nullptr; e = e->next)
            if (direl_cache_name_cmp(e->name, name) == 0) {
                found++;
                break;
            }
        k = k + 1 == f.asked.size() ? 0 : k + 1;
    }
    if (found != (long)state.iterations()) state.SkipWithError("an entry of the folder was not found");
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_cache);
BENCHMARK(BM_list)->Iterations(2000);

} // namespace

BENCHMARK_MAIN();
