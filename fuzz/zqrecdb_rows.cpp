// Save-set rows of a record file as a hostile appliance holds them: the input
// is the xdr column of one tbl_ss_records row, looked up as the index and
// media-database lookups do. A row either decodes into one save set or is
// refused; nothing it holds is read outside its bytes.
#include "bxr/lib/media/zqrecdb.h"

#include <stdlib.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    sqlite3 *db = nullptr;
    if (create_sqlite_mem_db(&db) != nullptr) return 0;
    sqlite3_exec(db, "CREATE TABLE tbl_ss_records (ss_name TEXT, ss_time INTEGER, xdr BLOB)", nullptr,
                 nullptr, nullptr);
    sqlite3_stmt *st = nullptr;
    if (sqlite3_prepare_v2(db, "INSERT INTO tbl_ss_records VALUES ('n', 1, ?)", -1, &st, nullptr) ==
        SQLITE_OK) {
        sqlite3_bind_blob(st, 1, size ? data : (const uint8_t *)"", (int)size, SQLITE_TRANSIENT);
        sqlite3_step(st);
        sqlite3_finalize(st);
    }
    ss_lst *l = nullptr;
    errinfo *e = lookup_ss_db(db, "n", 1, "/r/1.rec", &l);
    if (e == nullptr && (l == nullptr || l->ss == nullptr)) abort();
    if (e != nullptr && l != nullptr) abort();
    zq_free_ss_list(l);
    err_free(e);
    destroy_sqlite_db(db);
    return 0;
}
