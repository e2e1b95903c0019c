// Rows per second of the crawl-database walker over a crawl of 1,000,000
// rows in blob mode and in name mode (KP_BENCH_CRAWL_ROWS, KP_BENCH_NAME_ROWS) (fetch from the local-folder
// appliance stand-in, open, every row), and entries per second of the NAS walker listing one directory
// through the agent's connection source when KP_BENCH_NAS_EXPORT names an NFS export on 127.0.0.1
// (walkers_bench.sh starts the server), next to nas_bench.sh's figure for the same directory.
#include "agent/backup/nas/fwdNasLibConn.h"
#include "agent/backuprun/EngineHooks.h"
#include "benchmarks/bench_folder.h"
#include "quillet/base/memman.h"
#include "quillet/base/sqlitedb.h"
#include "quillet/fbb/context.h"
#include "quillet/fbb/dirwalknas.h"
#include "quillet/fbb/dirwalksqlite.h"
#include "quillet/fbb/savesetinfo.h"
#include "quillet/options/utar_flags_info.h"
#include "quillet/run/workelem.h"
#include "zqrmgr/zqr_target_mgr.h"

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <stddef.h>
#include <string.h>
#include <sys/stat.h>

namespace
{

std::string hex(const void *p, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; i++) {
        unsigned char c = ((const unsigned char *)p)[i];
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

void BM_crawl_rows(benchmark::State &state)
{
    const bool names = state.range(0) == 1;
    const int64_t rows = state.range(1);
    benchsupport::bench_folder f("walkersbench");
    setenv("ZQPSTUB_ROOT", (f.folder + "/root").c_str(), 1);
    std::string share = f.folder + "/share", app = f.folder + "/app";
    std::filesystem::create_directories(share);
    std::filesystem::create_directories(app + "/su/cid/cl");
    std::filesystem::create_directories(f.folder + "/tmp");
    std::ofstream(share + "/file") << "x";
    struct dirent64 d;
    memset(&d, 0, sizeof d);
    strcpy(d.d_name, "file");
    struct stat st;
    lstat((share + "/file").c_str(), &st);
    {
        sqlitedb db((app + "/su/cid/cl/crawl.db").c_str());
        db.exec(
            "CREATE TABLE crawl_data (idx INTEGER, FileName TEXT, type TEXT, parentpath TEXT, size INTEGER, "
            "dirent_blob BLOB, stat_blob BLOB)");
        db.exec(("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                 std::to_string(rows) + ") INSERT INTO crawl_data SELECT i, 'file', 'N', '', 1, x'" +
                 hex(&d, offsetof(struct dirent64, d_name) + 5) + "', x'" + hex(&st, sizeof st) + "' FROM n")
                    .c_str());
        db.exec("CREATE INDEX crawl_idx ON crawl_data(idx)");
    }
    utar_flags_info flags;
    flags.clientid = "cid";
    flags.fwdquoralinktmpdir = (f.folder + "/tmp/").c_str();
    zqr_params params;
    zqr_target_mgr mgr(params, "su");
    mgr.set_target_information(app.c_str(), "backup", "bench", "FWDB", "2.0");
    if (!mgr.initialize() || !mgr.open()) {
        state.SkipWithError("the appliance stand-in did not open");
        return;
    }
    context *ctx = new context(&flags);
    ctx->zqconn = &mgr;
    savesetinfo *a = new savesetinfo();
    a->assetname = share.c_str();
    a->filepathhashsize = names ? 1 : 0;
    a->sizeinbytes = names ? 0 : -1;
    ctx->add_asset("S", a);
    workelem w(nullptr, upath(), nullptr);
    w.assetname = "S";
    int64_t seen = 0;
    for (auto _ : state) {
        dirwalksqlite walker(upath(share.c_str()), nullptr, false, false, &w, ctx, "cl/crawl.db");
        DIRELEM e;
        while (walker.getnext(e))
            seen++;
    }
    state.SetItemsProcessed(seen);
    delete ctx;
    mgr.close(true);
}
void BM_nas_directory(benchmark::State &state)
{
    const char *exportpath = getenv("KP_BENCH_NAS_EXPORT");
    if (exportpath == nullptr) {
        state.SkipWithError("KP_BENCH_NAS_EXPORT is not set (walkers_bench.sh sets it)");
        return;
    }
    json_t *o = json_object();
    json_object_set_new(o, "UseNasfsApi", json_string("true"));
    json_object_set_new(o, "naslibServer", json_string("127.0.0.1"));
    json_object_set_new(o, "naslibProto", json_string("nasfs_nfsv3"));
    json_object_set_new(o, "naslibExppath", json_string(exportpath));
    json_object_set_new(o, "naslibMntpath", json_string("/mnt/bench"));
    utar_flags_info flags;
    context *ctx = new context(&flags);
    ctx->nasconn = std::make_shared<fwdNasLibConn>(o);
    json_decref(o);
    DIRELEM dir;
    dir.setpath(upath("/mnt/bench"));
    int64_t seen = 0;
    for (auto _ : state) {
        dirwalknas *walker = dirwalknas::create(dir, false, true, false, nullptr, nullptr, ctx, nullptr);
        DIRELEM e;
        while (walker->getnext(e))
            seen++;
        if (walker->errorcode() != 0) state.SkipWithError(walker->errortext().c_str());
        delete walker;
    }
    state.SetItemsProcessed(seen);
    delete ctx;
}
BENCHMARK(BM_nas_directory)->Iterations(2)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    memman::init(0, nullptr);
    // The NAS walker reaches its connection through the agent's routines, as in kelsave.
    register_engine_agent_hooks();
    // Rows of each crawl; the name-mode row query skips the rows before its
    // offset, so a large crawl costs quadratic time in name mode.
    const char *rows = getenv("KP_BENCH_CRAWL_ROWS");
    const char *names = getenv("KP_BENCH_NAME_ROWS");
    benchmark::RegisterBenchmark("BM_crawl_rows", BM_crawl_rows)
        ->ArgNames({"names", "rows"})
        ->Args({0, rows != nullptr ? atol(rows) : 1000000})
        ->Args({1, names != nullptr ? atol(names) : 1000000})
        ->Iterations(1)
        ->Unit(benchmark::kSecond)
        ->UseRealTime();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
