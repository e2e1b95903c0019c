// Throughput of the client-direct recover reader on a local file device: a
// 64 MiB save-set file read through the XDR stream in 32 KiB pieces, once as
// back-to-back 1 MiB chunks and once as 1 MiB chunks with 4 KiB gaps, with
// the reader's library reads per MiB as a counter.
#include "benchmarks/bench_folder.h"
#include "bxr/lib/storage/dfread.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

const uint64_t kFile = 64ull << 20;
const uint64_t kChunk = 1 << 20;
const unsigned kPiece = 32768;

struct setup {
    benchsupport::bench_folder dir{"dfreadbench"};
    std::string path = dir.folder + "/ss";
    setup()
    {
        std::vector<char> block(kChunk, 'r');
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        for (uint64_t done = 0; done < kFile + kFile / 8; done += kChunk)
            if (write(fd, block.data(), block.size()) != (ssize_t)block.size()) abort();
        close(fd);
    }
};

setup &fixture()
{
    static setup s;
    return s;
}

// Reads every chunk of a list of n chunks gap bytes apart; the bytes delivered.
uint64_t read_once(uint64_t gap)
{
    uint64_t n = kFile / kChunk;
    aftdinfo *a = (aftdinfo *)calloc(1, sizeof *a);
    a->access_mode = AFTD_ACCESS_LOCAL;
    a->nfs_cd = -1;
    a->dirsep = '/';
    int fd = open(fixture().path.c_str(), O_RDONLY);
    dirct_file_rlist_t reply{};
    reply.name = strdup(fixture().path.c_str());
    reply.rlist = (rlist_t *)calloc(1, sizeof(rlist_t));
    reply.rlist->chunks = (rchnk_t *)calloc(1, sizeof(rchnk_t));
    reply.rlist->chunks->chunks_len = (uint32_t)n;
    reply.rlist->chunks->chunks_val = (clist_t *)calloc(n, sizeof(clist_t));
    for (uint64_t i = 0; i < n; i++)
        reply.rlist->chunks->chunks_val[i] = {i * (kChunk + gap), kChunk, 0};
    XDR *x = initial_buf(fd, &reply, nullptr, DEV_TYPE_AFTD, a, 0, 0);
    if (x == nullptr) abort();
    std::vector<char> buf(kPiece);
    uint64_t got = 0;
    while (got < kFile && x->x_ops->x_getbytes(x, buf.data(), kPiece))
        got += kPiece;
    xdrdfr_detach(x, nullptr);
    return got;
}

void run(benchmark::State &state, uint64_t gap)
{
    fixture();
    uint64_t reads0 = Dfr_num_reads, bytes = 0;
    for (auto _ : state)
        bytes += read_once(gap);
    state.SetBytesProcessed((int64_t)bytes);
    state.counters["reads_per_MiB"] =
        bytes > 0 ? (double)(Dfr_num_reads - reads0) / ((double)bytes / kChunk) : 0;
}

void BM_BackToBack(benchmark::State &state)
{
    run(state, 0);
}
void BM_Gapped(benchmark::State &state)
{
    run(state, 4096);
}

} // namespace

BENCHMARK(BM_BackToBack)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Gapped)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
