// CPU time spent by the host while two stand-in appliances replicate a large
// file between themselves: the appliances' copy answers its status slowly (a
// delay fault) or not at all for a while (a stall), and the host only polls.
// Reported per replication: the wall time, the CPU time of the session
// manager's thread, and the CPU time of every other thread but the caller's
// (the replicator, the replication thread and the idle session workers; the
// stand-in's own copying runs inside the status calls of the replication
// thread and is counted there).
#include "benchmarks/bench_folder.h"
#include "platform/quoralink/quoralink.h"
#include "zqrmgr/sessionmgr.h"
#include "zqrmgr/zqrapi.h"
#include "zqrmgr/zqrfilecopy.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <time.h>
#include <unistd.h>

namespace
{

const size_t kFile = 256u << 20; // bytes replicated per iteration

using benchsupport::bench_folder;

double clock_seconds(clockid_t id)
{
    struct timespec ts;
    clock_gettime(id, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

// User and system time of one thread of this process, in seconds.
double thread_cpu(int tid)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/self/task/%d/stat", tid);
    FILE *f = fopen(path, "r");
    if (!f) return 0;
    char buf[1024];
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[n] = '\0';
    const char *p = strrchr(buf, ')');
    if (!p) return 0;
    unsigned long utime = 0, stime = 0;
    // Fields after the name: state, then 10 numbers, then utime and stime.
    if (sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2) return 0;
    return (double)(utime + stime) / (double)sysconf(_SC_CLK_TCK);
}

void write_file(const std::string &path)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) abort();
    std::string chunk(1 << 20, '\0');
    for (size_t i = 0; i < chunk.size(); i++)
        chunk[i] = (char)(i * 7);
    for (size_t off = 0; off < kFile; off += chunk.size())
        if (write(fd, chunk.data(), chunk.size()) != (ssize_t)chunk.size()) abort();
    close(fd);
}

// One replication of a large file per iteration under the given stand-in
// rules, with the host's pause after a short status window set to pauseMs.
void replicate(benchmark::State &state, const char *faults, uint32_t pauseMs)
{
    bench_folder f("replbench");
    std::string src = f.folder + "/src", dst = f.folder + "/dst";
    zqr_params params;
    uint32_t rc = 0;
    if (!ZQR_Init(&params, nullptr, &rc)) abort();
    int32_t s = -1, d = -1;
    ZQR_Open(src.c_str(), "bench", "bench", "su", &s, &rc);
    ZQR_Open(dst.c_str(), "bench", "bench", "su", &d, &rc);
    if (s <= 0 || d <= 0) abort();
    if (system(("mkdir -p '" + src + "/su/data' '" + dst + "/su/out'").c_str()) != 0) abort();
    write_file(src + "/su/data/big");
    zqr_set_filecopy_pause_ms(pauseMs);
    const int managerTid = zqr_sessionmgr()->gettid();
    double managerCpu = 0, otherCpu = 0;
    int n = 0;
    for (auto _ : state) {
        zqr_mreplicate_args a;
        a.source = "data";
        a.dest = "out";
        a.sourceWork = "data";
        a.destWork = ustring(("out/" + std::to_string(n++)).c_str());
        a.list1.push_back("big");
        a.list2.push_back("big");
        a.flags = 5;
        a.streams = 1;
        a.option = 31;
        a.sliceExponent = 5;
        zqpstub_reset();
        zqpstub_faults(faults);
        double p0 = clock_seconds(CLOCK_PROCESS_CPUTIME_ID), t0 = clock_seconds(CLOCK_THREAD_CPUTIME_ID);
        double m0 = thread_cpu(managerTid);
        if (!ZQR_MReplicate(s, (uint32_t)d, a, &rc)) abort();
        double m1 = thread_cpu(managerTid);
        double p1 = clock_seconds(CLOCK_PROCESS_CPUTIME_ID), t1 = clock_seconds(CLOCK_THREAD_CPUTIME_ID);
        zqpstub_faults(nullptr);
        managerCpu += m1 - m0;
        otherCpu += (p1 - p0) - (t1 - t0) - (m1 - m0);
    }
    state.counters["manager_cpu_ms"] = benchmark::Counter(managerCpu * 1000.0 / (double)state.iterations());
    state.counters["other_threads_cpu_ms"] =
        benchmark::Counter(otherCpu * 1000.0 / (double)state.iterations());
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kFile);
    zqr_set_filecopy_pause_ms(10);
    ZQR_Shutdown(&rc);
}

// No fault: the copy as fast as the stand-in moves it (the floor of the others).
void BM_replicate_plain(benchmark::State &state)
{
    replicate(state, "", 10);
}
BENCHMARK(BM_replicate_plain)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

// Every status answer takes 200 ms (13 windows of 20 MiB).
void BM_replicate_slow_status(benchmark::State &state)
{
    replicate(state, "zqp_filecopy_status=delay:200", 10);
}
BENCHMARK(BM_replicate_slow_status)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

// The first 1000 status answers report nothing copied, at once; then the copy runs.
void BM_replicate_stalled_status_paused(benchmark::State &state)
{
    replicate(state, "zqp_filecopy_status#1-1000=zero", 10);
}
BENCHMARK(BM_replicate_stalled_status_paused)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

// The same stall without the pause: the polling thread spins through it.
void BM_replicate_stalled_status_unpaused(benchmark::State &state)
{
    replicate(state, "zqp_filecopy_status#1-1000=zero", 0);
}
BENCHMARK(BM_replicate_stalled_status_unpaused)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

// A long stall without the pause: 200000 empty answers, each asked at once.
void BM_replicate_long_stall_unpaused(benchmark::State &state)
{
    replicate(state, "zqp_filecopy_status#1-200000=zero", 0);
}
BENCHMARK(BM_replicate_long_stall_unpaused)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

} // namespace

BENCHMARK_MAIN();
