// Appliance-side synthesis of a 1 GiB file from extents of a base file
// (64 extents of 16 MiB per call) against a plain copy of the same bytes
// through the wrapper (read and write in 1 MiB pieces), both on the
// appliance stand-in.
#include "benchmarks/bench_folder.h"
#include "bxr/lib/storage/libzqp.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace
{

const uint64_t kFile = 1ULL << 30;
const uint64_t kExtent = 16ULL << 20;
const size_t kPiece = 1 << 20;

struct setup {
    benchsupport::bench_folder dir{"zqsynthbench"};
    int cd = -1;
    setup()
    {
        setenv("ZQPSTUB_ROOT", dir.folder.c_str(), 1);
        // The stand-in takes an appliance name only where its folder is.
        mkdir((dir.folder + "/zqs").c_str(), 0700);
        if (bq_zqcl_init_ex(KP_PLATFORM_LIBDIR "/libQuoralink.so", 0, nullptr) != nullptr) abort();
        if (bq_zqcl_connect_config(&cd, "zqs", "bench", "pw", "su") != nullptr) abort();
        int fd = -1;
        if (bq_zqcl_open(cd, "/su/base", O_WRONLY | O_CREAT | O_TRUNC, 0600, &fd) != nullptr) abort();
        std::vector<char> piece(kPiece);
        for (uint64_t at = 0; at < kFile; at += kPiece) {
            for (size_t i = 0; i < kPiece; i += 4096)
                piece[i] = (char)(at / kPiece + i);
            uint64_t done = 0;
            if (bq_zqcl_write(fd, piece.data(), kPiece, at, &done) != nullptr || done != kPiece) abort();
        }
        err_free(bq_zqcl_close(fd));
    }
    ~setup()
    {
        err_free(bq_zqcl_disconnect(cd));
        bq_zqcl_fini();
    }
};

setup &S()
{
    static setup s;
    return s;
}

void BM_SynthesizeFromExtents(benchmark::State &state)
{
    setup &s = S();
    for (auto _ : state) {
        int src = -1, dst = -1;
        err_free(bq_zqcl_open(s.cd, "/su/base", O_RDONLY, 0, &src));
        err_free(bq_zqcl_open(s.cd, "/su/synth", O_WRONLY | O_CREAT | O_TRUNC, 0600, &dst));
        zqcl_extent ext[ZQCL_SYNTH_MAX_EXTENTS];
        for (uint64_t at = 0; at < kFile; at += kExtent * ZQCL_SYNTH_MAX_EXTENTS) {
            int n = 0;
            for (; n < ZQCL_SYNTH_MAX_EXTENTS && at + n * kExtent < kFile; n++)
                ext[n] = {at + n * kExtent, kExtent, 0};
            uint64_t len = (uint64_t)n * kExtent;
            errinfo *e = bq_zqcl_synthesize_file(src, dst, at, 1, n, ext, 0, &len);
            if (e != nullptr) state.SkipWithError(e->text);
            err_free(e);
        }
        err_free(bq_zqcl_fsync(dst));
        err_free(bq_zqcl_close(src));
        err_free(bq_zqcl_close(dst));
    }
    state.SetBytesProcessed((int64_t)(state.iterations() * kFile));
}

void BM_PlainCopyThroughTheHost(benchmark::State &state)
{
    setup &s = S();
    std::vector<char> piece(kPiece);
    for (auto _ : state) {
        int src = -1, dst = -1;
        err_free(bq_zqcl_open(s.cd, "/su/base", O_RDONLY, 0, &src));
        err_free(bq_zqcl_open(s.cd, "/su/copy", O_WRONLY | O_CREAT | O_TRUNC, 0600, &dst));
        for (uint64_t at = 0; at < kFile; at += kPiece) {
            uint64_t got = 0, put = 0;
            err_free(bq_zqcl_read(src, piece.data(), kPiece, at, &got));
            err_free(bq_zqcl_write(dst, piece.data(), got, at, &put));
        }
        err_free(bq_zqcl_fsync(dst));
        err_free(bq_zqcl_close(src));
        err_free(bq_zqcl_close(dst));
    }
    state.SetBytesProcessed((int64_t)(state.iterations() * kFile));
}

BENCHMARK(BM_SynthesizeFromExtents)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_PlainCopyThroughTheHost)->Unit(benchmark::kMillisecond)->Iterations(2);

} // namespace

BENCHMARK_MAIN();
