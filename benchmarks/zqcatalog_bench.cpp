// The catalogue kept on the appliance stand-in: a record file of 100k index
// records loaded and saved through the SQLite file system (MB/s, storage
// reads per load) with the 64 KiB read buffer on and off ("index cache
// enabled"); index records stored through an index session (records/s) with
// the end-of-session save of the record file timed apart; and the newest N
// records looked up across 1,000 record files, with a cold and a warm record
// cache.
#include "benchmarks/bench_folder.h"
#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/bxrdirs.h"
#include "bxr/lib/media/index.h"
#include "bxr/lib/media/index_zq.h"
#include "bxr/lib/media/zqconn.h"
#include "bxr/lib/media/zqindex_lookup.h"
#include "bxr/lib/media/zqrecdb.h"
#include "liblocal/kp_rapcrypt.h"
#include "rpc/lib/xdr.h"

#include <benchmark/benchmark.h>
#include <chrono>
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace
{

const int kAppid = 14;
const size_t kLoadRecords = 100000;
const int kFiles = 1000;
const int kRecordsPerFile = 20;

void fail(errinfo *e, const char *what)
{
    fprintf(stderr, "zqcatalog_bench: %s: %s\n", what,
            e != nullptr && e->text != nullptr ? e->text : "failed");
    abort();
}

// The stand-in's count of calls of an appliance function; -1 when the stand-in is not loaded.
long calls(const char *function)
{
    auto f = (long (*)(const char *))dlsym(RTLD_DEFAULT, "zqpstub_calls");
    return f != nullptr ? f(function) : -1;
}

std::string record_name(int64_t t, size_t i)
{
    char buf[96];
    snprintf(buf, sizeof buf, "/data/set%lld/dir%03zu/file%07zu.dat", (long long)t, i % 997, i);
    return buf;
}

void free_ss_fields(ss_t *ss)
{
    XDR x{};
    x.x_op = XDR_FREE;
    xdr_ss_t(&x, ss);
}

// The stand-in with one user and its device path, and the connection attributes to it.
struct appliance {
    benchsupport::bench_folder dir{"zqcatalogbench"};
    attrlist attrs = nullptr;
    std::string recfile; // the record file of kLoadRecords records

    appliance()
    {
        setenv("ZQPSTUB_ROOT", dir.folder.c_str(), 1);
        set_zq_process_libs(KP_PLATFORM_LIBDIR);
        for (const char *d : {"/zq1", "/zq1/.zqpstub", "/zq1/su1", "/zq1/su1/dev"})
            mkdir((dir.folder + d).c_str(), 0755);
        std::string cmd = "printf 'backup:%s\\n' \"$(openssl passwd -6 -salt ab s3cret)\" > '" + dir.folder +
                          "/zq1/.zqpstub/users'";
        if (system(cmd.c_str()) != 0) abort();
        std::string pw = "s3cret";
        rap_crypt_keyed(pw.data(), rap_default_key());
        attrlist_set(&attrs, "Server independent device path", "su1/dev");
        attrlist_set(&attrs, "hosts", "zq1");
        attrlist_set(&attrs, "username", "backup");
        attrlist_set(&attrs, "password", pw.c_str());
        attrlist_set(&attrs, "Disable DFA-ZQ", "false");
        attrlist_set(&attrs, "Server independent client direct", "true");
        attrlist_set(&attrs, "auth index", "client-a");
        attrlist_set(&attrs, "auth ssname long", "/data");
        get_bxr_t_varp()->appid = kAppid;
        recfile = save_set(1600000000, kLoadRecords, nullptr, nullptr);
    }
    ~appliance() { attrlist_free(attrs); }

    index_handle *session(int startop, int64_t t)
    {
        attrlist_set(&attrs, "auth sstime 64-bit", std::to_string((long long)t).c_str());
        krzmsvc_parms parms{};
        parms.ksp_attrs = attrs;
        CLIENT *c = nullptr;
        errinfo *e = index_pconn(&parms, nullptr, &c);
        if (e != nullptr) fail(e, "index_pconn");
        index_handle *h = nullptr;
        e = index_start(c, "", (uint32_t)kAppid, startop, 0, &h);
        if (e != nullptr) fail(e, "index_start");
        return h;
    }

    // One save set of n records at t; store_s and end_s (may be null) get the seconds of the stores and of
    // the end.
    std::string save_set(int64_t t, size_t n, double *store_s, double *end_s)
    {
        index_handle *h = session(1, t);
        ss_t ss{};
        errinfo *e = index_sst_store(h, &ss);
        if (e != nullptr) fail(e, "index_sst_store");
        free_ss_fields(&ss);
        std::string rec = zq_get_private(h->clnt)->cur_recfile;
        std::vector<std::string> names(n);
        for (size_t i = 0; i < n; i++)
            names[i] = record_name(t, i);
        auto t0 = std::chrono::steady_clock::now();
        for (size_t i = 0; i < n; i++) {
            idxrec6 r{};
            r.sr_savetime = t;
            r.sr_appid = kAppid;
            r.sr_size = 4096 + i;
            r.sr_filename = const_cast<char *>(names[i].c_str());
            r.fileid_val = const_cast<char *>(names[i].c_str());
            r.fileid_len = (uint32_t)names[i].size();
            e = index_store(h, &r, 0);
            if (e != nullptr) fail(e, "index_store");
        }
        auto t1 = std::chrono::steady_clock::now();
        e = index_end(h, 1);
        if (e != nullptr) fail(e, "index_end");
        auto t2 = std::chrono::steady_clock::now();
        if (store_s != nullptr) *store_s = std::chrono::duration<double>(t1 - t0).count();
        if (end_s != nullptr) *end_s = std::chrono::duration<double>(t2 - t1).count();
        return rec;
    }

    // A plain catalogue connection; the read buffer off when buffered is false.
    CLIENT *connect(bool buffered)
    {
        CLIENT *c = nullptr;
        errinfo *e = zq_pconn(attrs, &c);
        if (e != nullptr) fail(e, "zq_pconn");
        if (!buffered) attrlist_set(&zq_get_private(c)->attrs, "index cache enabled", "False");
        return c;
    }

    int64_t local_size(const std::string &path)
    {
        struct stat st;
        return stat((dir.folder + "/zq1" + path).c_str(), &st) == 0 ? (int64_t)st.st_size : 0;
    }
};

appliance &A()
{
    static appliance a;
    return a;
}

void BM_RecordFileLoad(benchmark::State &state)
{
    appliance &a = A();
    CLIENT *c = a.connect(state.range(0) != 0);
    long reads0 = calls("zqp_read");
    for (auto _ : state) {
        sqlite3 *mem = nullptr;
        errinfo *e = create_sqlite_mem_db(&mem);
        if (e == nullptr) e = load_file_db_into_memory_db(c, a.recfile.c_str(), 0, 0, mem);
        if (e != nullptr) {
            state.SkipWithError(e->text);
            err_free(e);
        }
        destroy_sqlite_db(mem);
    }
    long reads = calls("zqp_read") - reads0;
    state.SetBytesProcessed((int64_t)state.iterations() * a.local_size(a.recfile));
    state.counters["storage_reads_per_load"] = (double)reads / (double)state.iterations();
    state.counters["records"] = (double)kLoadRecords;
    clntzq_destroy(c);
}
BENCHMARK(BM_RecordFileLoad)->ArgName("index_cache")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

void BM_RecordFileSave(benchmark::State &state)
{
    appliance &a = A();
    CLIENT *c = a.connect(state.range(0) != 0);
    sqlite3 *mem = nullptr;
    errinfo *e = create_sqlite_mem_db(&mem);
    if (e == nullptr) e = load_file_db_into_memory_db(c, a.recfile.c_str(), 0, 0, mem);
    if (e != nullptr) fail(e, "load");
    std::string copy = a.recfile.substr(0, a.recfile.size() - 4) + ".copy.rec";
    long reads0 = calls("zqp_read"), writes0 = calls("zqp_write");
    for (auto _ : state) {
        e = load_save_sqldb(c, mem, copy.c_str(), 1, 0);
        if (e != nullptr) {
            state.SkipWithError(e->text);
            err_free(e);
        }
    }
    state.SetBytesProcessed((int64_t)state.iterations() * a.local_size(copy));
    state.counters["storage_reads_per_save"] =
        (double)(calls("zqp_read") - reads0) / (double)state.iterations();
    state.counters["storage_writes_per_save"] =
        (double)(calls("zqp_write") - writes0) / (double)state.iterations();
    destroy_sqlite_db(mem);
    clntzq_destroy(c);
}
BENCHMARK(BM_RecordFileSave)->ArgName("index_cache")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

// One save session of n records per iteration, each at its own save time.
void BM_IndexStore(benchmark::State &state)
{
    appliance &a = A();
    size_t n = (size_t)state.range(0);
    static int64_t t = 1610000000;
    double store_s = 0, end_s = 0;
    for (auto _ : state) {
        double s = 0, en = 0;
        a.save_set(t, n, &s, &en);
        t += 20000; // a bucket of its own
        store_s += s;
        end_s += en;
    }
    state.counters["store_records_per_s"] = (double)n * (double)state.iterations() / store_s;
    state.counters["end_save_s"] = end_s / (double)state.iterations();
}
BENCHMARK(BM_IndexStore)
    ->ArgName("records")
    ->Arg(100000)
    ->Arg(1000000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// 1,000 record files of kRecordsPerFile records each, 100 s apart (ten ts10k buckets).
int64_t many_files()
{
    static bool made = false;
    const int64_t first = 1700000000;
    if (!made) {
        for (int i = 0; i < kFiles; i++)
            A().save_set(first + 100 * i, kRecordsPerFile, nullptr, nullptr);
        made = true;
    }
    return first;
}

void drop_record_cache()
{
    err_free(lock_cache("zqcatalog_bench"));
    zq_release_process_cache();
    err_free(unlock_cache("zqcatalog_bench"));
}

// The newest N records across the record files; range(1) 1: the record cache dropped before each lookup.
void BM_NewestRecords(benchmark::State &state)
{
    many_files();
    appliance &a = A();
    uint32_t want = (uint32_t)state.range(0);
    bool cold = state.range(1) != 0;
    index_handle *h = a.session(0, 0);
    bxrfx6_query q{};
    q.path = const_cast<char *>("");
    q.appid = kAppid;
    q.qtime.match = BXRFX_TM_NONE;
    drop_record_cache();
    for (auto _ : state) {
        if (cold) {
            state.PauseTiming();
            drop_record_cache();
            state.ResumeTiming();
        }
        bxrfx_last *cur = nullptr;
        idxrec6p *arr = nullptr;
        uint32_t n = want;
        errinfo *e = index_lookup_6(h, &cur, &q, &n, &arr);
        if (e != nullptr) {
            state.SkipWithError(e->text);
            err_free(e);
        } else if (n != want) {
            state.SkipWithError("fewer records than asked for");
        }
        for (uint32_t i = 0; i < n; i++)
            zq_free_idxrec6(arr[i]);
        free(arr);
        free(cur);
    }
    state.counters["records"] = (double)want;
    err_free(index_end(h, 1));
}
BENCHMARK(BM_NewestRecords)
    ->ArgNames({"newest", "cold_cache"})
    ->Args({10, 1})
    ->Args({1000, 1})
    ->Args({10000, 1})
    ->Args({10, 0})
    ->Args({1000, 0})
    ->Args({10000, 0})
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
