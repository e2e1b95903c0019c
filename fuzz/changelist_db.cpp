// A NAS asset's change-list database as a change-list backup meets it: the
// input is the copy downloaded from the appliance, opened as the change-list
// object and read with the crawl readers' statements (row count, every row
// as the merge of another slice copies it, a row's images by index, a name
// by offset, the change types of a path, the next new entry of the sorted
// copy). A crafted file may be refused with the wrapper's Exception; it must
// never hang, crash, leak or create a file.
#include "fuzz/enginestart.h"
#include "fuzz/inputfile.h"
#include "quillet/fbb/changelistdb.h"

#include <string>
#include <unistd.h>

namespace
{

// Steps stmt (binding the texts and numbers given) until done or 64 rows,
// touching each column as the readers do.
void readall(sqlite3 *db, const char *sql, const char *text, sqlite3_int64 number)
{
    velmo::shared_ptr<sqlite3_stmt> s = sqlite_statement(db, sql);
    for (int i = 1; i <= sqlite3_bind_parameter_count(s.get()); i++) {
        if (i == 1 && text != nullptr)
            sqlite3_bind_text(s.get(), i, text, -1, SQLITE_STATIC);
        else
            sqlite3_bind_int64(s.get(), i, number);
    }
    for (int n = 0; n < 64 && sqlite_step(s) == SQLITE_ROW; n++)
        for (int c = 0; c < sqlite3_column_count(s.get()); c++) {
            (void)sqlite3_column_bytes(s.get(), c);
            (void)sqlite3_column_blob(s.get(), c);
        }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string path = fuzz_input_file("changelist", data, size);
    if (path.empty()) return 0;
    try {
        std::shared_ptr<sqlitedb> db = changelist_open(path.c_str());
        sqlite3 *h = db->handle();
        const char *statements[][2] = {
            {"SELECT count(*) from crawl_data", nullptr},
            // What the merge of another slice's rows reads.
            {"SELECT idx, FileName, type, parentpath, size, dirent_blob, stat_blob FROM crawl_data", nullptr},
            {"SELECT dirent_blob, stat_blob FROM crawl_data WHERE idx = ?1", nullptr},
            {"SELECT FileName FROM crawl_data LIMIT 1 OFFSET ?1", nullptr},
            {"SELECT type FROM crawl_data WHERE filename=?1", "/share/a"},
            {"SELECT rowid, filename, type from crawl_data_sorted where \t\t\t((type = 'N' OR type = 'R') "
             "and "
             "parentpath = ?1) \t\t\tand rowid > ?2 limit 1",
             "/share"},
        };
        for (const auto &st : statements) {
            try {
                readall(h, st[0], st[1], 1);
            } catch (const Exception &) {
            }
        }
        db->close();
    } catch (const Exception &) {
    }
    for (const char *beside : {"-journal", "-wal", "-shm"})
        if (access((path + beside).c_str(), F_OK) == 0) abort(); // a read-only open made a file
    unlink(path.c_str());
    return 0;
}
