// Packing speed on 64 KiB chunks (LZO1X-1, zlib, AES-256-CBC after LZO) and
// ordered-pipe throughput with several producers putting out of order.
#include "quillet/base/filepack.h"
#include "quillet/base/fileref.h"
#include "quillet/io/filepipe.h"

#include <benchmark/benchmark.h>
#include <string.h>
#include <string>
#include <thread>
#include <vector>

namespace
{

std::string chunkbytes()
{
    std::string s(65536, '\0');
    // A fixed seed gives the same bytes on every run, so results can be compared.
    uint32_t x = 12345;
    for (size_t i = 0; i < s.size(); i++) {
        x = x * 1103515245 + 12345;
        // Takes the upper bits, as the low bits of such a generator have short periods. Sixteen
        // letters carry 4 bits in each 8-bit byte. The first step gives x = 3554416254, x >> 16 =
        // 54236, remainder 12, hence 'm'.
        s[i] = (char)((x >> 16) % 16 + 'a'); // half compressible
    }
    return s;
}

void pack(benchmark::State &state, int mode, int enc)
{
    std::string plain = chunkbytes();
    fileref key;
    if (enc) {
        // The key is as long as the chosen cipher asks for; with enc 0 the key reference stays
        // empty.
        std::string k(pack_keylength(enc), 'k');
        key.create_filemem_copy(k.data(), (uint32_t)k.size());
    }
    for (auto _ : state) {
        // compress works on f itself, so each iteration needs a fresh copy of the plain bytes; the
        // copy is therefore part of the measured time.
        fileref f;
        f.create_filemem_copy(plain.data(), (uint32_t)plain.size());
        bool compressed;
        f.compress(100, 0, mode, enc, compressed, key);
        benchmark::DoNotOptimize(f.size());
    }
    // Counts plain bytes, not packed ones, so modes with different ratios stay comparable.
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)plain.size());
}

void BM_lzo(benchmark::State &state)
{
    pack(state, 3, 0);
}
void BM_zlib(benchmark::State &state)
{
    pack(state, 2, 0);
}
void BM_lzo_aes256cbc(benchmark::State &state)
{
    pack(state, 3, 4);
}

class sink : public filepipeconsumer
{
  public:
    int consume(const fileref &chunk) override
    {
        bytes += chunk.size();
        return 0;
    }
    uint64_t bytes = 0;
};

void BM_pipe_producers(benchmark::State &state)
{
    int producers = (int)state.range(0);
    const int chunks = 1024;
    std::string plain = chunkbytes();
    fileref chunk;
    chunk.create_filemem_copy(plain.data(), (uint32_t)plain.size());
    for (auto _ : state) {
        fileref pipe;
        create_filepipedump(pipe, new sink);
        std::vector<std::thread> threads;
        for (int t = 0; t < producers; t++)
            threads.emplace_back([&, t] {
                // Each thread walks downwards in steps of the producer count, so together they put
                // every index from 0 to 1023 once. With 4 producers, thread 1 puts 1022, 1018 and
                // so on down to 2, and thread 3 puts index 0 as its last.
                for (int i = chunks - 1 - t; i >= 0; i -= producers)
                    pipe->setslice64((fileoffset)i * 65536, chunk);
            });
        // The threads hold references to pipe and chunk, so they must end before pipe goes out of
        // scope.
        for (std::thread &t : threads)
            t.join();
    }
    state.SetBytesProcessed((int64_t)state.iterations() * chunks * 65536);
}

} // namespace

BENCHMARK(BM_lzo);
BENCHMARK(BM_zlib);
BENCHMARK(BM_lzo_aes256cbc);
BENCHMARK(BM_pipe_producers)->Arg(1)->Arg(4)->Arg(8);
BENCHMARK_MAIN();
