// Throughput of the engine's content hash: the digest of a buffer from 4 KiB
// to 1 MiB and of an in-memory file object of 1 MiB, one core. Compare the
// bytes per second with `openssl speed -evp sha1` on the same machine.
#include <benchmark/benchmark.h>

#include <mutex>
#include <string>

#include "quillet/base/memman.h"
#include "quillet/base/fileref.h"
#include "quillet/base/lowhash.h"

namespace
{

void setup()
{
    static std::once_flag once;
    std::call_once(once, [] { memman::init(0, "hashcode_bench"); });
}

void BM_DigestBuffer(benchmark::State &state)
{
    setup();
    std::string bytes((size_t)state.range(0), 'x');
    for (size_t i = 0; i < bytes.size(); i++) bytes[i] = (char)(i * 131);
    for (auto _ : state) {
        hashcode h = lowhash_digest(bytes.data(), (uint32_t)bytes.size());
        benchmark::DoNotOptimize(h.bytes);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * state.range(0));
}
BENCHMARK(BM_DigestBuffer)->RangeMultiplier(4)->Range(4096, 1 << 20);

void BM_DigestFileObject(benchmark::State &state)
{
    setup();
    std::string bytes((size_t)state.range(0), 'y');
    fileref f;
    f.create_filemem_copy(bytes.data(), (uint32_t)bytes.size());
    for (auto _ : state) {
        hashcode h;
        f.hash(h);
        benchmark::DoNotOptimize(h.bytes);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * state.range(0));
}
BENCHMARK(BM_DigestFileObject)->Arg(1 << 20);

} // namespace
BENCHMARK_MAIN();
