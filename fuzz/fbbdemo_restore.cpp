// A backup container from outside restored by "fbbdemo restore" from the
// appliance, with the metadata file and catalogue row a backup leaves: the
// check of the whole backup, then the recovery task. Whatever names, links,
// sizes and modes it holds, the restore ends (restored or refused) and
// nothing appears or changes beside its destination.
#include "demo/fbbdemo_restore.h"

#include "fuzz/enginestart.h"
#include "fuzz/fuzzinput.h"
#include "fuzz/scratchtree.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <stdexcept>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{

std::string root()
{
    return kpfuzz::scratchroot("fbbdemo_restore");
}

void exec(const std::string &path, const std::string &sql)
{
    remove(path.c_str());
    sqlite3 *db = nullptr;
    kpfuzz::check(sqlite3_open(path.c_str(), &db) == SQLITE_OK, "scratch database opens");
    kpfuzz::check(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK, "scratch database");
    sqlite3_close(db);
}

void writefile(const std::string &p, const void *data, size_t n)
{
    int fd = open(p.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    if (fd < 0) abort();
    if (n > 0 && write(fd, data, n) != (ssize_t)n) abort();
    close(fd);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The scratch name is made first, so that it outlives the handler.
    const std::string base = root();
    const std::string appliance = base + "/appliance", dest = base + "/dest", outside = base + "/outside";
    const std::string asset = appliance + "/demo/fbbdemo/1/2.0";
    const std::string folder = asset + "/data_ss/_ts10k_176000", meta = asset + "/meta_rec/_ts10k_176000";
    for (const std::string &d :
         {appliance, appliance + "/demo", appliance + "/demo/fbbdemo", appliance + "/demo/fbbdemo/1", asset,
          asset + "/data_ss", folder, asset + "/meta_rec", meta, appliance + "/.agent",
          appliance + "/.agent/settings", outside})
        mkdir(d.c_str(), 0700);
    writefile(folder + "/1760000001.ss", data, size);
    exec(meta + "/1760000001.rec",
         "CREATE TABLE tbl_backups(transactionID INTEGER);"
         "INSERT INTO tbl_backups VALUES(1760000001);"
         "CREATE TABLE tbl_containers(id INTEGER, name TEXT, size INTEGER, path TEXT, generation INTEGER);"
         "INSERT INTO tbl_containers VALUES(1, '1760000001.ss', " +
             std::to_string(size) +
             ", '/fbbdemo/1/2.0/data_ss/_ts10k_176000', 0);"
             "CREATE TABLE tbl_file_idx_records(rec_index INTEGER, file_name TEXT, id TEXT, parent_id TEXT);"
             "CREATE TABLE tbl_file_idx_offsets(rec_index INTEGER, offset INTEGER);"
             "CREATE TABLE tbl_file_idx_stats(rec_index INTEGER, coverage_size INTEGER, checksum INTEGER, "
             "container_id INTEGER);");
    exec(appliance + "/.agent/settings/fwdb.rec",
         "CREATE TABLE tbl_backups(transactionID INTEGER, isbackupdeleted INTEGER);"
         "INSERT INTO tbl_backups VALUES(1760000001, 0);");
    writefile(outside + "/keep", "keep", 4);

    try {
        fbbdemo::restorecommand({appliance, dest, "--skip-damaged"});
    } catch (const std::exception &) {
        // A refusal is an answer: what matters is what it left.
    }

    std::vector<std::string> top = kpfuzz::namesin(base);
    kpfuzz::check(top.size() <= 3, "nothing is made beside the destination");
    for (const std::string &n : top)
        kpfuzz::check(n == "appliance" || n == "dest" || n == "outside",
                      "nothing is made beside the destination");
    kpfuzz::check(kpfuzz::namesin(outside) == std::vector<std::string>{"keep"}, "nothing is made outside");
    struct stat st;
    kpfuzz::check(lstat((outside + "/keep").c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 4 &&
                      st.st_nlink == 1 && (st.st_mode & 07777) == 0600,
                  "what lies outside is left alone");
    kpfuzz::removeall(dest);
    kpfuzz::removeall(outside);
    return 0;
}
