// Costs of the engine's counted strings and hash maps: copying a string,
// comparing without regard to case (7-bit and multibyte text), and looking
// keys up in maps of 10^5 and 10^6 string keys.
#include <benchmark/benchmark.h>
#include <locale.h>

#include <mutex>
#include <unordered_map>
#include <vector>

#include "quillet/base/memman.h"
#include "quillet/base/tassoc.h"
#include "quillet/base/ustring.h"

namespace {

void setup()
{
    static std::once_flag once;
    std::call_once(once, [] {
        memman::init(0, "ustring_bench");
        setlocale(LC_CTYPE, "C.UTF-8");
    });
}

void BM_UstringCopy(benchmark::State &state)
{
    setup();
    ustring s("/backup/volume/some/rather/long/path/name.dat");
    for (auto _ : state) {
        ustring copy(s);
        benchmark::DoNotOptimize(copy.c_str());
    }
}
BENCHMARK(BM_UstringCopy);

void BM_UstringAssign(benchmark::State &state)
{
    setup();
    ustring a("first text"), b("second text"), target;
    for (auto _ : state) {
        target = a;
        target = b;
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_UstringAssign);

// Two spellings of one key, same length, differing only in letter case.
void compare(benchmark::State &state, const char *left, const char *right)
{
    setup();
    ustring a(left), b(right);
    if (!a.equalnocase(b)) state.SkipWithError("texts are not equal without case");
    for (auto _ : state) benchmark::DoNotOptimize(a.equalnocase(b));
    state.SetBytesProcessed((int64_t)state.iterations() * a.length());
}

void BM_CompareNoCaseAscii(benchmark::State &state)
{
    compare(state, "/Backup/Volume/Some/Rather/Long/Path/Name.DAT", "/backup/volume/some/rather/long/path/name.dat");
}
BENCHMARK(BM_CompareNoCaseAscii);

void BM_CompareNoCaseMultibyte(benchmark::State &state)
{
    compare(state, "/Sauvegarde/\xc3\x89t\xc3\xa9/R\xc3\xa9sum\xc3\xa9s/\xc3\x9c" "bersicht.DAT",
            "/sauvegarde/\xc3\xa9T\xc3\x89/r\xc3\x89SUM\xc3\x89S/\xc3\xbc" "BERSICHT.dat");
}
BENCHMARK(BM_CompareNoCaseMultibyte);

void BM_LessNoCaseMultibyte(benchmark::State &state)
{
    setup();
    ustring a("/Sauvegarde/\xc3\x89t\xc3\xa9/a"), b("/sauvegarde/\xc3\xa9T\xc3\x89/B");
    for (auto _ : state) benchmark::DoNotOptimize(a.lessnocase(b));
}
BENCHMARK(BM_LessNoCaseMultibyte);

void BM_HashNoCase(benchmark::State &state)
{
    setup();
    ustring ascii("/backup/volume/some/rather/long/path/name.dat");
    ustring multi("/sauvegarde/\xc3\xa9t\xc3\xa9/r\xc3\xa9sum\xc3\xa9s/\xc3\xbc" "bersicht.dat");
    const ustring &s = state.range(0) ? multi : ascii;
    for (auto _ : state) benchmark::DoNotOptimize(s.hashnocase());
}
BENCHMARK(BM_HashNoCase)->Arg(0)->Arg(1);

// A map of n keys "/Data/File%07d.Dat" with the given bucket count, and the
// same keys spelled in lower case for the lookups.
struct mapfixture {
    mapfixture(int n, uint32_t buckets) : map(new tassoc<ustring, int>(buckets, true))
    {
        for (int i = 0; i < n; i++) {
            map->set(ustring::sprintf("/Data/File%07d.Dat", i), i);
            probes.push_back(ustring::sprintf("/data/file%07d.dat", i));
        }
    }
    refcounter<tassoc<ustring, int>> map;
    std::vector<ustring> probes;
};

// range(0): number of keys; range(1): bucket count (0: one bucket per key).
void BM_TassocLookup(benchmark::State &state)
{
    setup();
    int n = (int)state.range(0);
    uint32_t buckets = state.range(1) ? (uint32_t)state.range(1) : (uint32_t)n;
    mapfixture f(n, buckets);
    size_t i = 0, hits = 0;
    for (auto _ : state) {
        int v = 0;
        hits += f.map->lookup(f.probes[i], v);
        if (++i == f.probes.size()) i = 0;
    }
    if (hits != (size_t)state.iterations()) state.SkipWithError("a key was not found");
    state.SetItemsProcessed((int64_t)state.iterations());
}
BENCHMARK(BM_TassocLookup)
    ->Args({100000, 0})
    ->Args({1000000, 0})
    ->Args({100000, 10000})
    ->Args({1000000, 10000})
    ->Unit(benchmark::kNanosecond);

// Number and hard-link keys: tassoc never grows, so a fixed bucket count
// (32 for most maps) meets ever longer chains as keys are added; the
// standard map that rehashes is the yardstick.
// range(0): number of keys; range(1): bucket count.
template <class K> K numberkey(uint32_t i);
template <> scalar<int> numberkey<scalar<int>>(uint32_t i)
{
    return scalar<int>((int)(i * 2654435761u));
}
template <> hard_link_id numberkey<hard_link_id>(uint32_t i)
{
    // Inode numbers of one device, as a backup meets them.
    return hard_link_id(2049, 1000000ull + i * 7ull);
}

template <class K> void BM_TassocKeyLookup(benchmark::State &state)
{
    setup();
    uint32_t n = (uint32_t)state.range(0);
    tassoc<K, int> map((uint32_t)state.range(1), true);
    for (uint32_t i = 0; i < n; i++) {
        int existing;
        map.add(numberkey<K>(i), (int)i, existing);
    }
    uint32_t i = 0;
    size_t hits = 0;
    for (auto _ : state) {
        int v = 0;
        hits += map.lookup(numberkey<K>(i), v);
        if (++i == n) i = 0;
    }
    if (hits != (size_t)state.iterations()) state.SkipWithError("a key was not found");
    state.SetItemsProcessed((int64_t)state.iterations());
}

struct stdkeyhash {
    size_t operator()(const scalar<int> &k) const { return k.hash(); }
    size_t operator()(const hard_link_id &k) const { return k.hash(); }
};

template <class K> void BM_UnorderedMapKeyLookup(benchmark::State &state)
{
    uint32_t n = (uint32_t)state.range(0);
    std::unordered_map<K, int, stdkeyhash> map;
    for (uint32_t i = 0; i < n; i++) map.emplace(numberkey<K>(i), (int)i);
    uint32_t i = 0;
    size_t hits = 0;
    for (auto _ : state) {
        hits += map.count(numberkey<K>(i));
        if (++i == n) i = 0;
    }
    if (hits != (size_t)state.iterations()) state.SkipWithError("a key was not found");
    state.SetItemsProcessed((int64_t)state.iterations());
}

// Filling a 32-bucket map with a million keys takes quadratic time, so the
// small table stops at 10^5.
void keyargs(benchmark::internal::Benchmark *b)
{
    for (int64_t buckets : {32, 4099, 16768})
        for (int64_t keys : {10000, 100000, 1000000})
            if (buckets > 32 || keys <= 100000) b->Args({keys, buckets});
}

BENCHMARK(BM_TassocKeyLookup<scalar<int>>)->Apply(keyargs)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_TassocKeyLookup<hard_link_id>)->Apply(keyargs)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_UnorderedMapKeyLookup<scalar<int>>)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_UnorderedMapKeyLookup<hard_link_id>)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kNanosecond);

} // namespace

BENCHMARK_MAIN();
