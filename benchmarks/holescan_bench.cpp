// Hole scanning of the section writer: the runs of data found in one 8 MiB
// read buffer that is all zeros but a word every 1 MiB (sparse), holds zero
// stretches of every length around the run threshold (mixed), or holds no
// zero word at all (dense), in bytes scanned per second.
#include "bxr/libasm/asdf.h"

#include <benchmark/benchmark.h>
#include <string.h>
#include <vector>

namespace
{

const uint32_t BUF = 8u << 20;

std::vector<char> make(int kind)
{
    std::vector<char> b(BUF, 0);
    if (kind == 0) {
        for (uint32_t at = 4096; at < BUF; at += 1u << 20)
            b[at] = 1;
    } else if (kind == 1) {
        uint32_t at = 0, gap = 4;
        while (at < BUF) {
            for (uint32_t i = 0; i < 512 && at < BUF; i++)
                b[at++] = (char)(i | 1);
            at += gap;
            gap = gap >= 16384 ? 4 : gap * 2;
        }
    } else {
        for (uint32_t i = 0; i < BUF; i++)
            b[i] = (char)(i % 251 + 1);
    }
    return b;
}

void scan(benchmark::State &state)
{
    std::vector<char> b = make((int)state.range(0));
    asmfile f = asmfile_init(1);
    uint64_t runs = 0;
    for (auto _ : state) {
        uint32_t pos = 0;
        while (pos < BUF) {
            uint32_t s = 0, len = 0;
            asdf_next_data_run(&f, b.data() + pos, BUF - pos, pos, &s, &len);
            if (len == 0) break;
            runs++;
            pos += s + len;
        }
        benchmark::DoNotOptimize(pos);
    }
    state.SetBytesProcessed((int64_t)BUF * state.iterations());
    state.counters["runs_per_buffer"] = (double)runs / (double)state.iterations();
}

} // namespace

BENCHMARK(scan)->Arg(0)->Arg(1)->Arg(2)->ArgName("sparse0_mixed1_dense2");
BENCHMARK_MAIN();
