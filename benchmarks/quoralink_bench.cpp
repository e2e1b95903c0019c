// Write, read and synthesis throughput through our appliance client library,
// each beside the same work done with plain file I/O on the same disk.
#include "platform/quoralink/quoralink.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

const size_t kChunk = 1 << 20;  // one write or read call
const size_t kFile = 64 << 20;  // bytes per iteration

int remove_one(const char *p, const struct stat *, int, struct FTW *)
{
    return ::remove(p);
}

// One appliance folder, instance and connection for the whole program.
struct bench_appliance {
    std::string folder;
    int inst = -1, cd = -1;
    std::vector<char> chunk = std::vector<char>(kChunk, 'q');

    bench_appliance()
    {
        const char *base = getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/qlbench.XXXXXX";
        if (!mkdtemp(tmpl.data())) abort();
        folder = tmpl;
        zqp_init("quoralink_bench");
        zqp_instance_create(0, nullptr, &inst);
        zqp_connect_config_t cfg = {};
        strcpy(cfg.user, "bench");
        strcpy(cfg.password, "bench");
        strcpy(cfg.storage_unit, "su");
        if (zqp_connect_with_config(inst, folder.c_str(), 0, 4, &cfg, &cd) != 0) abort();
    }
    ~bench_appliance()
    {
        zqp_disconnect(cd);
        zqp_instance_destroy(inst);
        zqp_shutdown();
        nftw(folder.c_str(), remove_one, 16, FTW_DEPTH | FTW_PHYS);
    }
    std::string plain(const char *name) const { return folder + "/su/" + name; }
};

bench_appliance &app()
{
    static bench_appliance a;
    return a;
}

void plain_write_file(const std::string &path)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    for (size_t off = 0; off < kFile; off += kChunk)
        if (pwrite(fd, app().chunk.data(), kChunk, (off_t)off) != (ssize_t)kChunk) abort();
    close(fd);
}

void BM_plain_write(benchmark::State &state)
{
    for (auto _ : state) plain_write_file(app().plain("plain_w"));
    state.SetBytesProcessed((int64_t)(state.iterations() * kFile));
}
BENCHMARK(BM_plain_write)->Unit(benchmark::kMillisecond);

void BM_quoralink_write(benchmark::State &state)
{
    zqp_path_t p = {"su", "ql_w"};
    for (auto _ : state) {
        int fd;
        if (zqp_open_file(app().cd, &p, 0x302, 0644, &fd) != 0) abort();
        uint64_t done;
        for (size_t off = 0; off < kFile; off += kChunk)
            if (zqp_write(fd, app().chunk.data(), kChunk, off, &done) != 0) abort();
        zqp_close_file(fd);
    }
    state.SetBytesProcessed((int64_t)(state.iterations() * kFile));
}
BENCHMARK(BM_quoralink_write)->Unit(benchmark::kMillisecond);

void BM_plain_read(benchmark::State &state)
{
    plain_write_file(app().plain("r"));
    std::vector<char> buf(kChunk);
    for (auto _ : state) {
        int fd = open(app().plain("r").c_str(), O_RDONLY);
        for (size_t off = 0; off < kFile; off += kChunk)
            if (pread(fd, buf.data(), kChunk, (off_t)off) != (ssize_t)kChunk) abort();
        close(fd);
    }
    state.SetBytesProcessed((int64_t)(state.iterations() * kFile));
}
BENCHMARK(BM_plain_read)->Unit(benchmark::kMillisecond);

void BM_quoralink_read(benchmark::State &state)
{
    plain_write_file(app().plain("r"));
    std::vector<char> buf(kChunk);
    zqp_path_t p = {"su", "r"};
    for (auto _ : state) {
        int fd;
        if (zqp_open_file(app().cd, &p, 0, 0444, &fd) != 0) abort();
        uint64_t got;
        for (size_t off = 0; off < kFile; off += kChunk)
            if (zqp_read(fd, buf.data(), kChunk, off, &got) != 0 || got != kChunk) abort();
        zqp_close_file(fd);
    }
    state.SetBytesProcessed((int64_t)(state.iterations() * kFile));
}
BENCHMARK(BM_quoralink_read)->Unit(benchmark::kMillisecond);

// The appliance's copy of 64 ranges of 1 MiB, against the kernel copy of the same ranges.
void BM_plain_copy_ranges(benchmark::State &state)
{
    plain_write_file(app().plain("base"));
    for (auto _ : state) {
        int in = open(app().plain("base").c_str(), O_RDONLY);
        int out = open(app().plain("plain_s").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        for (size_t i = 0; i < 64; i++) {
            loff_t so = (loff_t)((63 - i) * kChunk), dof = (loff_t)(i * kChunk);
            if (copy_file_range(in, &so, out, &dof, kChunk, 0) != (ssize_t)kChunk) abort();
        }
        close(in);
        close(out);
    }
    state.SetBytesProcessed((int64_t)(state.iterations() * kFile));
}
BENCHMARK(BM_plain_copy_ranges)->Unit(benchmark::kMillisecond);

void BM_quoralink_synthesize(benchmark::State &state)
{
    plain_write_file(app().plain("base"));
    zqp_path_t src = {"su", "base"}, dst = {"su", "ql_s"};
    std::vector<zqp_region_t> regions(64);
    for (size_t i = 0; i < 64; i++) regions[i] = {(63 - i) * kChunk, kChunk, 0, 0};
    for (auto _ : state) {
        int s, d;
        if (zqp_open_file(app().cd, &src, 0, 0444, &s) != 0 || zqp_open_file(app().cd, &dst, 0x302, 0644, &d) != 0)
            abort();
        uint64_t done;
        if (zqp_synthesize_file(s, d, 0, 0, 64, regions.data(), 0, &done) != 0 || done != kFile) abort();
        zqp_close_file(s);
        zqp_close_file(d);
    }
    state.SetBytesProcessed((int64_t)(state.iterations() * kFile));
}
BENCHMARK(BM_quoralink_synthesize)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
