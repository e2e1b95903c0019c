// The backup catalogue's rates: rows per second of the bulk insertion of
// 100 rows in one transaction (the batch the merge writes), and of the merge
// of a data-target copy holding 100,000 rows the local catalogue lacks.
#include "agent/backup/catalogue/FwdbCatalog.h"
#include "benchmarks/bench_folder.h"

#include <benchmark/benchmark.h>
#include <filesystem>
#include <string>
#include <vector>

namespace
{

// A data target on which every file exists; the merge never asks it here.
class EveryFile : public FwdbDataTarget
{
  public:
    // The assignment fills the out parameter and yields true, the success result, in one
    // expression.
    bool exists(const std::string &, bool &present, std::string &) override { return present = true; }
    bool createExclusive(const std::string &, std::string &) override { return true; }
    // Sets the time to 0 and compares it with 0, so the call reports success.
    bool modifiedAt(const std::string &, int64_t &s, std::string &) override { return (s = 0) == 0; }
    bool remove(const std::string &, std::string &) override { return true; }
    bool makeFolders(const std::string &, std::string &) override { return true; }
    // Fetch, store and rename report failure: a merge that tried to move a file through this
    // target would not pass unnoticed as a success.
    bool fetch(const std::string &, const std::string &, std::string &) override { return false; }
    bool store(const std::string &, const std::string &, std::string &) override { return false; }
    bool rename(const std::string &, const std::string &, std::string &) override { return false; }
    bool touch(const std::string &, std::string &) override { return true; }
};

std::vector<fwdb_transaction_record> rows(int64_t first, size_t count)
{
    std::vector<fwdb_transaction_record> out(count);
    for (size_t i = 0; i < count; i++) {
        fwdb_transaction_record &r = out[i];
        // Ids are consecutive from first, so batches do not collide as long as the caller advances
        // first by count.
        r.transactionID = r.startTime = first + (int64_t)i;
        r.savesetName = "/data/home";
        r.backupLevel = "incr";
        r.technology = "FBB";
        r.sizeInBytes = 1 << 20;
        r.devicePath = "/su";
        r.zqhostName = "zq1";
        r.zqUser = "backup";
        // Two files per row, the data file and its .rec: id 7 gives /su/client/7 and
        // /su/client/7.rec.
        r.files = build_file_list_json({"/su/client/" + std::to_string(r.transactionID),
                                        "/su/client/" + std::to_string(r.transactionID) + ".rec"},
                                       "/su");
        r.jobId = "00000000-0000-0000-0000-000000000000";
        r.naturalId = "R01abcdefghijklmnopqrstuvwxyz";
        r.endTime = r.transactionID + 60;
        r.basePath = "client";
    }
    return out;
}

// Creates a catalogue at path, fills it and closes it again, so the file can be copied or
// reopened. Empty content leaves the tables without rows.
void make(const std::string &path, const std::vector<fwdb_transaction_record> &content)
{
    // A failure escapes and ends the benchmark.
    sqlite3 *db = open_catalog_database(path.c_str(), false, false);
    create_catalog_tables(db);
    insert_backup_records_bulk(db, content);
    close_sqlite_database(&db);
}

void BM_BulkInsert100(benchmark::State &state)
{
    benchsupport::bench_folder dir("fwdb_bulk");
    std::string path = dir.folder + "/fwdb.rec";
    make(path, {});
    sqlite3 *db = open_catalog_database(path.c_str(), false, false);
    // Kept outside the loop so that ids never repeat: 1 to 100, then 101 to 200. The table grows
    // as the iterations go on.
    int64_t next = 1;
    for (auto _ : state) {
        // Building the 100 records is timed together with their insertion.
        insert_backup_records_bulk(db, rows(next, 100));
        next += 100;
    }
    close_sqlite_database(&db);
    state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_BulkInsert100)->Unit(benchmark::kMillisecond);

void BM_Merge100k(benchmark::State &state)
{
    benchsupport::bench_folder dir("fwdb_merge");
    const std::string seed = dir.folder + "/seed.rec", local = dir.folder + "/fwdb.rec",
                      copy = dir.folder + "/copy.rec";
    // The 100,000 source rows are built once, with ids 1700000000 to 1700099999, and copied for
    // each merge.
    make(seed, rows(1700000000, 100000));
    DataTargetStructure dt;
    // Host, device path and tag equal the zqhostName, devicePath and basePath that rows() writes,
    // so the copy's rows belong to this target.
    dt.host = "zq1";
    dt.devicePath = "/su";
    dt.tag = "client";
    EveryFile target;
    for (auto _ : state) {
        state.PauseTiming();
        // An empty local catalogue is made anew while the clock is stopped; rows left from an
        // earlier merge would no longer be missing, and the next merge would have less to do.
        std::filesystem::remove(local);
        make(local, {});
        std::filesystem::copy_file(seed, copy, std::filesystem::copy_options::overwrite_existing);
        state.ResumeTiming();
        try {
            merge_catalogs(target, local, copy, dt);
        } catch (const errfailure &x) {
            state.SkipWithError(x.what());
            // SkipWithError does not leave a range-based loop by itself, so the break is needed.
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * 100000);
}
BENCHMARK(BM_Merge100k)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace

BENCHMARK_MAIN();
