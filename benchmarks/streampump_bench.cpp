// The stream pump's full-image copy against dd: the same allocated ranges of
// a 64 MiB file (eight ranges, three quarters of it) copied back to back into
// a fresh file, by the pump with the block writers' 512 KiB reads and writes
// and by one dd per range with the same block size. Bytes per second of
// wall time (dd runs in child processes).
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
#include <vector>

namespace
{

const uint64_t kMiB = 1024 * 1024;
const uint64_t kFile = 64 * kMiB;
const uint32_t kPiece = 524288;

struct fixture {
    benchsupport::bench_folder dir{"streampump_bench"};
    std::string source = dir.folder + "/volume.img", target = dir.folder + "/image.img";
    benchsupport::patterned_image image{source, kFile};
    const std::vector<DiskExtent> &ranges = image.ranges;
    const uint64_t bytes = image.bytes;
};

fixture &shared()
{
    static fixture f;
    return f;
}

void BM_pump_ranges_into_a_file(benchmark::State &state)
{
    fixture &f = shared();
    for (auto _ : state) {
        KpStream in, out;
        if (!in.Open(f.source.c_str(), O_RDONLY, 0)) abort();
        if (!out.Open(f.target.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600)) abort();
        SparseWrapperStream sparse(&in, 0, f.ranges);
        StreamPump pump(&sparse, &out, nullptr, kPiece, kPiece, 0);
        pump.Run();
        out.Close();
        in.Close();
    }
    state.SetBytesProcessed(int64_t(state.iterations() * f.bytes));
}

void BM_dd_ranges_into_a_file(benchmark::State &state)
{
    fixture &f = shared();
    std::string cmd = "rm -f '" + f.target + "'";
    for (const DiskExtent &e : f.ranges)
        cmd += " && dd if='" + f.source + "' of='" + f.target + "' bs=" + std::to_string(kPiece) +
               " iflag=skip_bytes,count_bytes skip=" + std::to_string(e.offset) +
               " count=" + std::to_string(e.length) + " oflag=append conv=notrunc status=none";
    for (auto _ : state)
        if (system(cmd.c_str()) != 0) abort();
    state.SetBytesProcessed(int64_t(state.iterations() * f.bytes));
}

} // namespace

BENCHMARK(BM_pump_ranges_into_a_file)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_dd_ranges_into_a_file)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
