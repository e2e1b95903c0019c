// The demo's reading of a whole backup from the appliance folder, as list,
// verify and restore read it: the catalogue row, the committed metadata file
// with its container row and records, the container's end, every record's
// checksum, the walk of the objects with their data and each file's
// recorded hash, both in the check pass and in the walk. The input is the
// backup's outside bytes: a count (0 to 3) of records, each record's offset,
// coverage and checksum (64, 64 and 32 bits), then the container file. A
// damaged backup must end in the reader's error, never in a crash.
#include "demo/fbbdemo_read.h"

#include "fuzz/enginestart.h"
#include "fuzz/fuzzinput.h"
#include "quillet/base/debug.h"

#include <sqlite3.h>
#include <stdexcept>
#include <stdlib.h>
#include <string>
#include <sys/stat.h>

namespace
{

// One scratch appliance for the process, rewritten for every input.
const std::string &appliance()
{
    static std::string root;
    if (root.empty()) {
        const char *base = getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/fbbdemo_read.XXXXXX";
        kpfuzz::check(mkdtemp(tmpl.data()) != nullptr, "scratch folder can be made");
        root = tmpl;
        for (const char *d : {"/demo", "/demo/fbbdemo", "/demo/fbbdemo/1", "/demo/fbbdemo/1/2.0",
                              "/demo/fbbdemo/1/2.0/data_ss", "/demo/fbbdemo/1/2.0/data_ss/_ts10k_1",
                              "/demo/fbbdemo/1/2.0/meta_rec", "/demo/fbbdemo/1/2.0/meta_rec/_ts10k_1",
                              "/.agent", "/.agent/settings"})
            mkdir((root + d).c_str(), 0700);
        // The reader's trace lines go to a debug log that writes nothing.
        delete debug::setglobal(new debug("fbbdemo_read", 0, false, false));
    }
    return root;
}

void exec(sqlite3 *db, const std::string &sql)
{
    kpfuzz::check(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK, "scratch database");
}

sqlite3 *fresh(const std::string &path)
{
    remove(path.c_str());
    sqlite3 *db = nullptr;
    kpfuzz::check(sqlite3_open(path.c_str(), &db) == SQLITE_OK, "scratch database opens");
    return db;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    kpfuzz::input in(data, size);
    const std::string &app = appliance();
    int records = in.byte() % 4;
    struct row {
        long long offset, coverage, checksum;
    } rows[3];
    for (int i = 0; i < records; i++)
        rows[i] = {(long long)in.u64(), (long long)in.u64(), (long long)in.u32()};
    std::string container = in.rest();
    kpfuzz::writefile(app + "/demo/fbbdemo/1/2.0/data_ss/_ts10k_1/1.ss", container);

    sqlite3 *meta = fresh(app + "/demo/fbbdemo/1/2.0/meta_rec/_ts10k_1/1.rec");
    exec(meta,
         "CREATE TABLE tbl_backups(transactionID INTEGER);"
         "INSERT INTO tbl_backups VALUES(1);"
         "CREATE TABLE tbl_containers(id INTEGER, name TEXT, size INTEGER, path TEXT, generation INTEGER);"
         "INSERT INTO tbl_containers VALUES(1, '1.ss', " +
             std::to_string(container.size()) +
             ", '/fbbdemo/1/2.0/data_ss/_ts10k_1', 0);"
             "CREATE TABLE tbl_file_idx_records(rec_index INTEGER, file_name TEXT);"
             "CREATE TABLE tbl_file_idx_offsets(rec_index INTEGER, offset INTEGER);"
             "CREATE TABLE tbl_file_idx_stats(rec_index INTEGER, coverage_size INTEGER, checksum INTEGER, "
             "container_id INTEGER);");
    for (int i = 0; i < records; i++)
        exec(meta, "INSERT INTO tbl_file_idx_records VALUES(" + std::to_string(i) + ", 'r');" +
                       "INSERT INTO tbl_file_idx_offsets VALUES(" + std::to_string(i) + ", " +
                       std::to_string(rows[i].offset) + ");" + "INSERT INTO tbl_file_idx_stats VALUES(" +
                       std::to_string(i) + ", " + std::to_string(rows[i].coverage) + ", " +
                       std::to_string(rows[i].checksum) + ", 1);");
    sqlite3_close(meta);
    sqlite3 *cat = fresh(app + "/.agent/settings/fwdb.rec");
    exec(cat, "CREATE TABLE tbl_backups(transactionID INTEGER, isbackupdeleted INTEGER);"
              "INSERT INTO tbl_backups VALUES(1, 0);");
    sqlite3_close(cat);

    // The check pass, its hashes on the pool's threads: damage is reported, never thrown.
    fbbdemo::findings found = fbbdemo::examine(app, "1");
    kpfuzz::check(found.why.empty() || found.why.find("backup 1") != std::string::npos,
                  "the check names the backup");
    for (const std::string &m : found.messages)
        kpfuzz::check(m.find("backup 1") == 0, "a damaged file's line names the backup");
    try {
        fbbdemo::readbackup(app, fbbdemo::pick_backup(app, "1"),
                            [](const fbbdemo::object &o, const DIRELEM &, fbbdemo::nextpiece &next) {
                                fileref piece;
                                for (int k = 0; k < 4096 && next(piece); k++)
                                    (void)fbbdemo::bytesof(piece);
                                kpfuzz::check(!o.path.empty(), "every object has a path");
                            });
    } catch (const std::runtime_error &e) {
        // The reader's own refusal: every one names the backup.
        kpfuzz::check(std::string(e.what()).find("backup 1") != std::string::npos,
                      "the error names the backup");
    }
    return 0;
}
