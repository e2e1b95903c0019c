// The backup catalogue "fwdb.rec" as a backup meets it: the input is the
// catalogue file, read as the local catalogue (the backups of an asset),
// written as the local catalogue (one row recorded) and, as the data target's
// copy another host left, fetched under its lock file, written and stored
// back; its rows are read by the row readers, its layout upgraded, and it is
// merged with a local catalogue as this run's copy of the data target's. A
// crafted file may be refused with an error; it must never hang, crash,
// leak or leave the lock file behind.
#include "agent/backup/catalogue/FwdbCatalog.h"
#include "fuzz/inputfile.h"
#include "quillet/base/errfailure.h"

#include <filesystem>
#include <glob.h>
#include <stdlib.h>
#include <string>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

namespace
{

// A failure the bytes lead to is an answer, not a fault.
template <class Step> void tolerated(Step step)
{
    try {
        step();
    } catch (const errfailure &) {
        // Told by the catalogue's own traces; the next reader runs.
    }
}

std::string root; // the data target's folder and the local files

// The data target as a folder below root: "/su/x" is <root>/target/su/x.
class FolderTarget : public FwdbDataTarget
{
  public:
    std::string at(const std::string &p) const { return root + "/target" + p; }
    bool exists(const std::string &p, bool &present, std::string &) override
    {
        std::error_code ec;
        present = std::filesystem::exists(at(p), ec);
        return true;
    }
    bool createExclusive(const std::string &p, std::string &error) override
    {
        FILE *f = fopen(at(p).c_str(), "wx");
        if (f == nullptr) error = "exists";
        return f != nullptr && fclose(f) == 0;
    }
    bool modifiedAt(const std::string &, int64_t &seconds, std::string &) override
    {
        seconds = 0;
        return true;
    }
    bool remove(const std::string &p, std::string &) override { return unlink(at(p).c_str()) == 0; }
    bool makeFolders(const std::string &p, std::string &) override
    {
        std::error_code ec;
        std::filesystem::create_directories(at(p), ec);
        return !ec;
    }
    bool fetch(const std::string &remote, const std::string &local, std::string &) override
    {
        std::error_code ec;
        return std::filesystem::copy_file(at(remote), local,
                                          std::filesystem::copy_options::overwrite_existing, ec);
    }
    bool store(const std::string &local, const std::string &remote, std::string &) override
    {
        std::error_code ec;
        return std::filesystem::copy_file(local, at(remote),
                                          std::filesystem::copy_options::overwrite_existing, ec);
    }
    bool rename(const std::string &from, const std::string &to, std::string &) override
    {
        return ::rename(at(from).c_str(), at(to).c_str()) == 0;
    }
    bool touch(const std::string &p, std::string &) override { return utimes(at(p).c_str(), nullptr) == 0; }
};

void noWait(unsigned) {}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    const char *base = getenv("TMPDIR");
    std::string t = std::string(base && *base ? base : "/tmp") + "/kpfuzz-fwdb.XXXXXX";
    if (mkdtemp(t.data()) == nullptr) abort();
    root = t;
    atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    });
    // A lock left behind would only be waited for: fail at once instead.
    fwdb_set_lock_wait(noWait);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string path = fuzz_input_file("fwdb_catalog", data, size);
    if (path.empty()) return 0;
    FwdbJob job;
    job.attributes = {
        {"BXR_DFA_SI_DEVICE_PATH", "su"}, {"BXR_DFA_SI_ZQTAG", "tag"}, {"DFA_SI_CATALOG", "Local"}};
    job.savesetId = 1700000000;

    // The bytes as a record database and a catalogue the readers meet.
    const std::string copy = root + "/copy.rec", local = root + "/local.rec";
    std::filesystem::copy_file(std::string(path), copy, std::filesystem::copy_options::overwrite_existing);
    sqlite3 *db = nullptr;
    tolerated([&] { db = open_catalog_database(copy.c_str(), false, false); });
    if (db != nullptr) {
        fwdb_transaction_record r;
        tolerated([&] { get_backup_record(db, 1700000000, &r); });
        std::vector<fwdb_transaction_record> list;
        (void)exec_sql_with_retry(
            db,
            "SELECT transactionID, savesetName, backupLevel, technology, startTime, "
            "savesetRetention, sizeInBytes, devicePath, zqhostName, zqUser, subspace, files, "
            "mdataFile, xdr, jobId, isbackupdeleted, naturalId, endTime, basePath FROM "
            "tbl_backups;",
            read_backup_record_list_row, &list, nullptr);
        (void)getRecordCount(db);
        (void)get_backup_technology("1700000000", db);
        std::string volumes, host, components;
        (void)get_bmr_metadata(db, &volumes, &host, &components);
        tolerated([&] { fwdb_upgrade(db); });
        close_sqlite_database(&db);
    }
    std::filesystem::copy_file(std::string(path), copy, std::filesystem::copy_options::overwrite_existing);
    {
        FolderTarget files;
        DataTargetStructure dt;
        dt.devicePath = "su";
        dt.tag = "base";
        fwdb_transaction_record r;
        tolerated([&] { build_backup_record("/a", job, "base", 1, {"/su/base/1"}, "full", "FBB", "n", &r); });
        tolerated([&] { db = open_catalog_database(local.c_str(), false, false); });
        if (db != nullptr) {
            tolerated([&] { create_catalog_tables(db); });
            tolerated([&] { insert_backup_record(db, &r); });
            close_sqlite_database(&db);
        }
        tolerated([&] { merge_catalogs(files, local, copy, dt); });
    }
    for (const std::string &f : {copy, local})
        for (const char *beside : {"", "-journal"})
            unlink((f + beside).c_str());

    fwdb_set_local_catalog_path(path);
    std::vector<uint64_t> ids;
    std::string why;
    (void)fwdb_backups_of("/a", "su", "FBB", ids, why);
    tolerated([&] {
        fwdb_record_backup("/a", job, "base", 1, {"/su/tag/1", "/su/tag/1.rec"}, "full", "FBB", "n");
    });

    // The same bytes as the data target's catalogue.
    FolderTarget target;
    std::string error;
    target.makeFolders("/su/tag", error);
    std::filesystem::copy_file(std::string(path), target.at("/su/tag/fwdb.rec"),
                               std::filesystem::copy_options::overwrite_existing);
    job.attributes["DFA_SI_CATALOG"] = "Remote";
    tolerated([&] { fwdb_record_backup("/a", job, "base", 1, {"/su/tag/1"}, "incr", "FBB", "n", &target); });
    bool held = false;
    target.exists("/su/tag/fwdb.rec.lck", held, error);
    if (held) abort(); // a recording that ended left the data target locked

    std::error_code ec;
    std::filesystem::remove_all(target.at("/su"), ec);
    for (const char *beside : {"", "-journal", "-wal", "-shm"})
        unlink((path + beside).c_str());
    // The data-target lock's holder file kept beside the local catalogue.
    glob_t holders;
    if (glob((path + ".holder.*").c_str(), 0, nullptr, &holders) == 0)
        for (size_t i = 0; i < holders.gl_pathc; i++)
            unlink(holders.gl_pathv[i]);
    globfree(&holders);
    return 0;
}
