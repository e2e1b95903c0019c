// The pump's restore of a 128 MiB image (sixteen ranges, three quarters of
// it) onto a volume file, at 1, 2, 4 and 8 tasks: the ranges split into
// equal shares, each share restored by its own pump with a reader and a
// writer thread and the block writers' 512 KiB pieces, all tasks at once
// into one target, as a multi-stream restore runs them. Bytes per second of
// wall time; the first case restores on the caller's thread alone.
#include "agent/backup/bbcapture/ExtentList.h"
#include "agent/backup/bbcapture/KpStream.h"
#include "agent/backup/bbcapture/SparseWrapperStream.h"
#include "agent/backup/bbcapture/StreamPump.h"
#include "benchmarks/bench_folder.h"
#include "benchmarks/patterned_image.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fstream>
#include <stdlib.h>
#include <string>
#include <thread>
#include <vector>

namespace
{

const uint64_t kMiB = 1024 * 1024;
const uint64_t kFile = 128 * kMiB;
const uint32_t kPiece = 524288;

struct fixture {
    benchsupport::bench_folder dir{"restore_bench"};
    std::string source = dir.folder + "/image.img", target = dir.folder + "/volume.img";
    benchsupport::patterned_image image{source, kFile};
    const std::vector<DiskExtent> &ranges = image.ranges;
    const uint64_t bytes = image.bytes;
};

fixture &shared()
{
    static fixture f;
    return f;
}

// One task: its share of the ranges to their own offsets of the target.
void restore_share(const fixture &f, const std::vector<DiskExtent> &share, bool readerWriter)
{
    KpStream in, out;
    if (!in.Open(f.source.c_str(), O_RDONLY, 0)) abort();
    if (!out.Open(f.target.c_str(), O_RDWR, 0)) abort();
    SparseWrapperStream sparse(&in, 0, share);
    StreamPump pump(&sparse, &out, nullptr, kPiece, kPiece, 0);
    pump.SetRestore(true);
    int32_t number = 0;
    bool shared = true;
    pump.SetStreamOptions(number, readerWriter, shared);
    pump.Run();
}

void run(benchmark::State &state, bool readerWriter)
{
    fixture &f = shared();
    int tasks = int(state.range(0));
    std::vector<std::vector<DiskExtent>> shares;
    SplitExtentList(f.ranges, shares, tasks);
    for (auto _ : state) {
        state.PauseTiming();
        if (system(("rm -f '" + f.target + "' && truncate -s 128M '" + f.target + "'").c_str()) != 0) abort();
        state.ResumeTiming();
        std::vector<std::thread> threads;
        for (const auto &share : shares)
            threads.emplace_back([&f, &share, readerWriter] { restore_share(f, share, readerWriter); });
        for (std::thread &t : threads)
            t.join();
    }
    state.SetBytesProcessed(int64_t(state.iterations() * f.bytes));
}

void BM_restore_on_the_callers_thread(benchmark::State &state)
{
    run(state, false);
}

void BM_restore_with_reader_and_writer(benchmark::State &state)
{
    run(state, true);
}

} // namespace

BENCHMARK(BM_restore_on_the_callers_thread)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_restore_with_reader_and_writer)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_MAIN();
