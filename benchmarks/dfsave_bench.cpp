// Throughput of the client-direct save writer: 64 MiB handed to the chunk
// writer in 512 KiB buffers, as the save stream does, into a save file on a
// local file device and, with a pooled connection, on the appliance stand-in.
// No media daemon: the session runs server independent, so interim
// pre-commits cost nothing here.
#include "benchmarks/bench_folder.h"
#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/storage/dfsave.h"
#include "bxr/lib/storage/zq_ctable.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/stat.h>

namespace
{

const uint64_t kFile = 64 << 20; // bytes per iteration

struct setup {
    benchsupport::bench_folder dir{"dfsavebench"};
    aftdinfo a;
    zqinfo z;
    setup()
    {
        memset(&a, 0, sizeof a);
        a.access_mode = AFTD_ACCESS_LOCAL;
        a.nfs_cd = -1;
        setenv("ZQPSTUB_ROOT", dir.folder.c_str(), 1);
        mkdir((dir.folder + "/zqb").c_str(), 0755);
        mkdir((dir.folder + "/zqb/su").c_str(), 0755);
        memset(&z, 0, sizeof z);
        z.cd = -1;
        z.host = strdup("zqb");
        z.device_path = strdup("su");
        z.user = strdup("bench");
        z.password = strdup("pw");
        zq_wrapper_init(63, 1, 0);
        if (zq_connection_init(&z, KP_PLATFORM_LIBDIR "/libQuoralink.so", 63, 63, 0, 0, 0) != nullptr)
            abort();
        get_bxr_t_varp()->si_mode = 1;
    }
    ~setup()
    {
        err_free(zq_connection_fini(&z));
        xfree_zqinfo(&z);
    }
};

setup &S()
{
    static setup s;
    return s;
}

// One save: the record as the set-up leaves it, the buffers the writer hands back filled and returned.
void save(dfile_info_t *rec, const std::string &path)
{
    fsys_handle h = dfile_handle(rec);
    int fd = -1;
    if (fsys_open(&h, path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600, 0, &fd) != nullptr) abort();
    rec->fd = fd;
    rec->pos = 0;
    XDR x;
    memset(&x, 0, sizeof x);
    x.x_public = rec;
    unsigned int len = 0;
    char *buf = bxr_dchunk(&x, nullptr, &len, nullptr, 0);
    for (uint64_t done = 0; buf != nullptr && done < kFile; done += len) {
        memset(buf, 'd', len);
        buf = bxr_dchunk(&x, buf, &len, nullptr, 0);
    }
    if (buf == nullptr) abort();
    err_free(fsys_close(&h, fd));
}

void run(benchmark::State &state, bool zq, const std::string &path)
{
    dfile_info_t rec;
    memset(&rec, 0, sizeof rec);
    rec.varp = get_bxr_t_varp();
    rec.iobufsize = DFSAVE_IOBUF_SIZE;
    rec.iobuf = (char *)malloc(DFSAVE_IOBUF_SIZE);
    if (zq) {
        rec.use_zq = 1;
        rec.zq = &S().z;
    } else {
        rec.aftd = &S().a;
    }
    for (auto _ : state)
        save(&rec, path);
    free(rec.iobuf);
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kFile);
}

void BM_DirectWriteFileDevice(benchmark::State &state)
{
    run(state, false, S().dir.folder + "/ss");
}

void BM_DirectWriteAppliance(benchmark::State &state)
{
    run(state, true, "su/ss");
}

} // namespace

BENCHMARK(BM_DirectWriteFileDevice)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DirectWriteAppliance)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
