// Folder-rule lookups per second with 10,000 folder prototypes registered
// from one prototype text, as the walker asks once per folder level of
// every name: hits spread over all prototypes, misses of the same lengths,
// and lookups that also pass a list of wildcard blocks.
#include "bxr/libasm/asm_t.h"
#include "bxr/libasm/asmproto.h"
#include "bxr/libasm/asmrules.h"

#include <benchmark/benchmark.h>
#include <string>
#include <vector>

namespace
{

const int Prototypes = 10000;

std::string folder(int i)
{
    return "/data/p" + std::to_string(i % 97) + "/u" + std::to_string(i) + "/";
}

// Registers the prototypes (and wild wildcard blocks) once per run.
void load(int wild)
{
    asm_t_free_current();
    std::string text;
    for (int i = 0; i < Prototypes; i++)
        text += "<<" + folder(i) + ">>\nskip : *.o\n";
    for (int i = 0; i < wild; i++)
        text += "<<*/w" + std::to_string(i) + "/*>>\nskip : core\n";
    parse_prototype_text_canonical(text.c_str(), "bench");
}

void BM_pslookup(benchmark::State &state, bool hit, int wild)
{
    load(wild);
    std::vector<std::string> names;
    for (int i = 0; i < Prototypes; i++)
        names.push_back(hit ? folder(i)
                            : "/data/q" + std::to_string(i % 97) + "/u" + std::to_string(i) + "/");
    size_t k = 0;
    long found = 0;
    for (auto _ : state) {
        const std::string &n = names[k];
        k = k + 1 == names.size() ? 0 : k + 1;
        found += asm_pslookup(n.c_str(), nullptr) != nullptr;
    }
    if (hit && found != (long)state.iterations()) state.SkipWithError("a registered folder was not found");
    state.SetItemsProcessed(state.iterations());
    asm_t_free_current();
}

BENCHMARK_CAPTURE(BM_pslookup, hits, true, 0);
BENCHMARK_CAPTURE(BM_pslookup, misses, false, 0);
BENCHMARK_CAPTURE(BM_pslookup, misses_past_16_wildcards, false, 16);

} // namespace

BENCHMARK_MAIN();
