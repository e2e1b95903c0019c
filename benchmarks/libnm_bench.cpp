// Throughput of the cloud gateway wrapper's vector transfers on the gateway
// stand-in: bq_nmcl_writev and bq_nmcl_readv of a 64 MiB file, handed over
// as one 64 MiB buffer or as 64 buffers of 1 MiB; the wrapper cuts both into
// library calls of at most 1 MiB, so the two forms should move alike.
// Reported as bytes per second (MB/s).
#include "benchmarks/bench_folder.h"
#include "bxr/lib/storage/libnm.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string>
#include <sys/uio.h>
#include <vector>

namespace
{

const size_t kCut = NMCL_CHUNK; // the most one library call moves
const size_t kFile = 64 << 20;  // bytes per iteration

struct setup {
    benchsupport::bench_folder dir{"nmbench"};
    std::vector<char> data = std::vector<char>(kFile, 'n');
    void *mount = nullptr;
    setup()
    {
        unsetenv("NM_CACHE_LOCATION");
        unsetenv("NM_LOG_DIR_LOCATION");
        bq_nmcl_set_paths(KP_PLATFORM_LIBDIR "/libtallowfswrapper.so", (dir.folder + "/bxrnmconfig").c_str());
        vallist o = vallist_build(("cacheLocation=" + dir.folder + "/cache").c_str(),
                                  ("log_dir=" + dir.folder + "/log").c_str(), nullptr);
        errinfo *e = bq_nmcl_connect(&mount, (dir.folder + "/gw").c_str(), "bench", "pw", o);
        vallist_free(o);
        if (e != nullptr) abort();
    }
    ~setup() { err_free(bq_nmcl_disconnect(mount)); }
};

setup &S()
{
    static setup s;
    return s;
}

// The file's bytes as n buffers of equal size.
std::vector<struct iovec> buffers(size_t n)
{
    std::vector<struct iovec> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = {S().data.data() + i * (kFile / n), kFile / n};
    return v;
}

int32_t open_file(int flags)
{
    int32_t fd = -1;
    if (bq_nmcl_open(S().mount, "/bench", flags, 0600, &fd) != nullptr) abort();
    return fd;
}

void write_all(size_t n)
{
    std::vector<struct iovec> v = buffers(n);
    int32_t fd = open_file(O_WRONLY | O_CREAT | O_TRUNC);
    uint64_t total = 0;
    if (bq_nmcl_writev(S().mount, fd, v.data(), (int)n, 0, &total) != nullptr || total != kFile) abort();
    err_free(bq_nmcl_close(S().mount, fd));
}

void BM_CloudWritev(benchmark::State &state)
{
    for (auto _ : state)
        write_all((size_t)state.range(0));
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kFile);
}

void BM_CloudReadv(benchmark::State &state)
{
    size_t n = (size_t)state.range(0);
    write_all(n);
    std::vector<struct iovec> v = buffers(n);
    for (auto _ : state) {
        int32_t fd = open_file(0);
        uint64_t total = 0;
        if (bq_nmcl_readv(S().mount, fd, v.data(), (int)n, 0, 0, &total) != nullptr || total != kFile)
            abort();
        err_free(bq_nmcl_close(S().mount, fd));
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kFile);
}

} // namespace

// Argument: the number of buffers the 64 MiB come in (1: one buffer; 64: buffers of one cut each).
BENCHMARK(BM_CloudWritev)->Arg(1)->Arg((int)(kFile / kCut))->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CloudReadv)->Arg(1)->Arg((int)(kFile / kCut))->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
