// Reading a built VHDX image front to back as the pump does (its allocated
// ranges in 2 MiB reads): a dynamic image of a 1 TiB sparse disk whose data
// lie in 100,000 extents, and the building of that image's layout. The
// disk is all zeros, so the numbers are the builders' own cost.
#include "agent/backup/bbcapture/SparseWrapperStream.h"
#include "agent/backup/vhdx/BuiltStream.h"
#include "agent/backup/vhdx/VHDxDynamicDiskBuilder.h"
#include "agent/backup/vhdx/ZeroStream.h"

#include <benchmark/benchmark.h>
#include <memory>
#include <vector>

namespace
{

const uint64_t kDisk = 1ULL << 40;
const uint64_t kExtents = 100000;
const uint64_t kMiB = 1 << 20;

std::vector<DiskExtent> extents()
{
    std::vector<DiskExtent> out;
    uint64_t step = kDisk / kExtents / (64 * 1024) * (64 * 1024);
    for (uint64_t i = 0; i < kExtents; i++)
        out.emplace_back(i * step, 64 * 1024);
    return out;
}

struct disk {
    ZeroStream zeros{int64_t(kDisk)};
    SparseWrapperStream sparse{&zeros, 0, extents()};
};

void BM_BuildLayout(benchmark::State &state)
{
    disk d;
    for (auto _ : state) {
        Guid g{};
        VHDxDynamicDiskBuilder builder(&d.sparse, 2 * kMiB, kDisk, 2048, g, nullptr);
        std::unique_ptr<BuiltStream> image(builder.Build());
        benchmark::DoNotOptimize(image->GetLength());
    }
}
BENCHMARK(BM_BuildLayout)->Unit(benchmark::kMillisecond);

void BM_ReadImage(benchmark::State &state)
{
    disk d;
    Guid g{};
    VHDxDynamicDiskBuilder builder(&d.sparse, 2 * kMiB, kDisk, 2048, g, nullptr);
    std::unique_ptr<BuiltStream> image(builder.Build());
    std::vector<DiskExtent> ranges = image->GetAllocatedExtents();
    std::vector<uint8_t> buffer(2 * kMiB);
    // Each iteration reads the next 1 GiB of the image's allocated ranges.
    size_t at = 0;
    uint64_t within = 0, total = 0;
    for (auto _ : state) {
        uint64_t done = 0;
        while (done < 1024 * kMiB) {
            if (at == ranges.size()) at = 0;
            const DiskExtent &e = ranges[at];
            int32_t want = int32_t(std::min<uint64_t>(e.length - within, buffer.size()));
            image->SetPosition(int64_t(e.offset + within));
            int32_t n = image->Read(buffer.data(), 0, want);
            done += uint64_t(n);
            within += uint64_t(n);
            if (within == e.length) {
                within = 0;
                at++;
            }
        }
        benchmark::DoNotOptimize(buffer.data());
        total += done;
    }
    state.SetBytesProcessed(int64_t(total));
}
BENCHMARK(BM_ReadImage)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
