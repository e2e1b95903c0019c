// Write throughput of a container through the session layer's asynchronous
// write road (256 KiB buffers queued to the stream's worker) beside the same
// bytes written with the appliance library directly. The ratio of the two
// rates is the session layer's overhead.
#include "benchmarks/bench_folder.h"
#include "platform/quoralink/quoralink.h"
#include "zqrmgr/zqrapi.h"

#include <benchmark/benchmark.h>
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

namespace
{

const uint32_t kBuffer = 256 << 10; // one write
const size_t kFile = 64 << 20;      // bytes per iteration

using benchsupport::bench_folder;

void BM_library_direct(benchmark::State &state)
{
    bench_folder f("zqrbench");
    int inst = -1, cd = -1;
    zqp_init("zqrmgr_bench");
    zqp_instance_create(0, nullptr, &inst);
    zqp_connect_config_t cfg = {};
    strcpy(cfg.user, "bench");
    strcpy(cfg.password, "bench");
    strcpy(cfg.storage_unit, "su");
    if (zqp_connect_with_config(inst, f.folder.c_str(), 0, 4, &cfg, &cd) != 0) abort();
    std::string chunk(kBuffer, 'd');
    int n = 0;
    for (auto _ : state) {
        std::string name = "direct" + std::to_string(n++);
        zqp_path_t p = {"su", name.c_str()};
        int fd = -1;
        if (zqp_open_file(cd, &p, 0x102, 0666, &fd) != 0) abort();
        for (size_t off = 0; off < kFile; off += kBuffer) {
            uint64_t done = 0;
            zqp_write(fd, chunk.data(), kBuffer, off, &done);
        }
        zqp_close_file(fd);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kFile);
    zqp_disconnect(cd);
    zqp_instance_destroy(inst);
    zqp_shutdown();
}
BENCHMARK(BM_library_direct)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_session_write_road(benchmark::State &state)
{
    bench_folder f("zqrbench");
    zqr_params params;
    uint32_t rc = 0;
    if (!ZQR_Init(&params, nullptr, &rc)) abort();
    int32_t h = -1;
    ZQR_Open(f.folder.c_str(), "bench", "bench", "su", &h, &rc);
    if (h <= 0) abort();
    fileref chunk;
    chunk.create_filemem(kBuffer);
    memset(chunk.data(), 'd', kBuffer);
    int n = 0;
    for (auto _ : state) {
        uint32_t s = 0;
        zqrpath p{"su", ustring(("road" + std::to_string(n++)).c_str())};
        if (!ZQR_OpenStream(h, p, 3, 0, std::map<ustring, ustring>(), &s, &rc)) abort();
        for (size_t off = 0; off < kFile; off += kBuffer)
            ZQR_Write(h, s, chunk, &rc);
        // The close is queued behind the writes: it returns when all are written.
        if (!ZQR_CloseStream(h, s, &rc)) abort();
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kFile);
    ZQR_Shutdown(&rc);
}
BENCHMARK(BM_session_write_road)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
