// Throughput of the one file interface: fsys_write and fsys_read of a 64 MiB
// file on a local file device and, through the appliance wrapper with a
// pooled connection, on the appliance stand-in, each beside plain pwrite and
// pread on the same disk; and the latency of borrowing and returning a pooled
// connection with 16 threads over a table of 63 entries.
#include "benchmarks/bench_folder.h"
#include "bxr/lib/storage/fsys.h"
#include "bxr/lib/storage/zq_ctable.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{

// Has to fit an int, since fsys_write takes and returns its length as one, and has to divide kFile
// for the loops to move exactly kFile bytes.
const size_t kChunk = 1 << 20; // one call
const size_t kFile = 64 << 20; // bytes per iteration

struct setup {
    benchsupport::bench_folder dir{"fsysbench"};
    std::vector<char> chunk = std::vector<char>(kChunk, 'f');
    aftdinfo a;
    zqinfo z;
    // Both handles point at members of this same object, so it must not be copied or moved.
    fsys_handle local, zq;
    setup()
    {
        memset(&a, 0, sizeof a);
        a.access_mode = AFTD_ACCESS_LOCAL;
        a.nfs_cd = -1;
        local = {DEV_TYPE_AFTD, &a};
        // Set before the connection is initialised. The folders made next carry the host name zqb
        // and the device path su that z is given below.
        setenv("ZQPSTUB_ROOT", dir.folder.c_str(), 1);
        mkdir((dir.folder + "/zqb").c_str(), 0755);
        mkdir((dir.folder + "/zqb/su").c_str(), 0755);
        memset(&z, 0, sizeof z);
        z.cd = -1;
        z.host = strdup("zqb");
        z.device_path = strdup("su");
        z.user = strdup("bench");
        z.password = strdup("pw");
        zq = {DEV_TYPE_ZQ, &z};
        // The wrapper is initialised before the pool that zq_connection_init sets up, and both are
        // given the 63 entries.
        zq_wrapper_init(63, 1, 0);
        errinfo *e = zq_connection_init(&z, KP_PLATFORM_LIBDIR "/libQuoralink.so", 63, 63, 0, 0, 0);
        if (e != nullptr) abort();
    }
    ~setup()
    {
        // The pool is shut down first because that call still needs z, whose content is released
        // next.
        err_free(zq_connection_fini(&z));
        xfree_zqinfo(&z);
    }
};

// Built on first use and destroyed at process exit. The language makes this initialisation
// thread-safe, which matters when the 16 pool threads are the first to call it: one builds, the
// others wait.
setup &S()
{
    static setup s;
    return s;
}

// Writes the whole file from offset 0 in 64 calls of 1 MiB. An open error or a short write aborts,
// since a rate over partial data would mean nothing.
void put(fsys_handle *h, const std::string &path)
{
    int fd = -1;
    if (fsys_open(h, path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600, 0, &fd) != nullptr) abort();
    for (size_t at = 0; at < kFile; at += kChunk)
        if (fsys_write(h, fd, S().chunk.data(), (int)kChunk, (int64_t)at) != (int)kChunk) abort();
    err_free(fsys_close(h, fd));
}

// Opening, truncating and closing are inside the timed loop, as they are in the plain variant.
void write_file(benchmark::State &state, fsys_handle *h, const std::string &path)
{
    for (auto _ : state)
        put(h, path);
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kFile);
}

void read_file(benchmark::State &state, fsys_handle *h, const std::string &path)
{
    // The file is written once outside the timed loop, so reading does not depend on a write
    // benchmark having run. The reads may then be served from the page cache.
    put(h, path);
    for (auto _ : state) {
        int fd = -1;
        if (fsys_open(h, path.c_str(), O_RDONLY, 0, 0, &fd) != nullptr) abort();
        for (size_t at = 0; at < kFile; at += kChunk) {
            int64_t c = 0;
            err_free(fsys_read(h, fd, S().chunk.data(), (int64_t)kChunk, (int64_t)at, &c));
        }
        err_free(fsys_close(h, fd));
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kFile);
}

void BM_PlainWrite(benchmark::State &state)
{
    std::string p = S().dir.folder + "/plain";
    for (auto _ : state) {
        int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        for (size_t at = 0; at < kFile; at += kChunk)
            if (pwrite(fd, S().chunk.data(), kChunk, (off_t)at) != (ssize_t)kChunk) abort();
        close(fd);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kFile);
}

void BM_PlainRead(benchmark::State &state)
{
    std::string p = S().dir.folder + "/plain";
    // Makes its own file, so this benchmark also works when a filter selects it alone.
    int wfd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    for (size_t at = 0; at < kFile; at += kChunk)
        if (pwrite(wfd, S().chunk.data(), kChunk, (off_t)at) != (ssize_t)kChunk) abort();
    close(wfd);
    for (auto _ : state) {
        int fd = open(p.c_str(), O_RDONLY);
        for (size_t at = 0; at < kFile; at += kChunk)
            if (pread(fd, S().chunk.data(), kChunk, (off_t)at) < 0) abort();
        close(fd);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kFile);
}

void BM_FsysLocalWrite(benchmark::State &state)
{
    write_file(state, &S().local, S().dir.folder + "/local");
}

void BM_FsysLocalRead(benchmark::State &state)
{
    read_file(state, &S().local, S().dir.folder + "/local");
}

void BM_FsysApplianceWrite(benchmark::State &state)
{
    // The path is not below the bench folder as the local one is: it starts with the device path
    // su, and the handle supplies the host.
    write_file(state, &S().zq, "su/save");
}

void BM_FsysApplianceRead(benchmark::State &state)
{
    read_file(state, &S().zq, "su/save");
}

void BM_PoolBorrowReturn(benchmark::State &state)
{
    zqinfo *z = &S().z;
    for (auto _ : state) {
        zq_centry *e = nullptr;
        errinfo *err = zq_connection_get(z, z, &e);
        if (err != nullptr) abort();
        // Each borrowed entry goes back in the same iteration, so a thread holds at most one; 16
        // threads never use up the 63 entries, and what is measured is contention, not waiting for
        // a free connection.
        err_free(zq_connection_end(z, z, e, nullptr));
    }
}

BENCHMARK(BM_PlainWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FsysLocalWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FsysApplianceWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FsysLocalRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FsysApplianceRead)->Unit(benchmark::kMillisecond);
// Wall time, so that time spent blocked on other threads counts.
BENCHMARK(BM_PoolBorrowReturn)->Threads(16)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
