// File-record rows of a record file as a hostile appliance holds them: the
// input is the xdr column of one tbl_idx_records row, looked up as the index
// lookups do. A row either decodes into one record or fails the lookup; an
// empty answer is never given for a row that is there.
#include "bxr/lib/media/zqindex_lookup.h"
#include "bxr/lib/media/zqrecdb.h"

#include <stdlib.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    sqlite3 *db = nullptr;
    if (create_sqlite_mem_db(&db) != nullptr) return 0;
    sqlite3_exec(db, "CREATE TABLE tbl_idx_records (filename TEXT, fid TEXT, savetime INTEGER, xdr BLOB)",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt *st = nullptr;
    if (sqlite3_prepare_v2(db, "INSERT INTO tbl_idx_records VALUES ('n', 'n', 1, ?)", -1, &st, nullptr) ==
        SQLITE_OK) {
        sqlite3_bind_blob(st, 1, size ? data : (const uint8_t *)"", (int)size, SQLITE_TRANSIENT);
        sqlite3_step(st);
        sqlite3_finalize(st);
    }
    bxrfx6_query q{};
    q.path = const_cast<char *>("n");
    q.appid = 14;
    q.qtime.match = 1;
    q.qtime.time = 1;
    uint32_t offset = 0, count = 0;
    zq_idxrec_node *list = nullptr;
    errinfo *e = lookup_idxrec_db(db, &q, nullptr, nullptr, 10, &offset, &list, &count);
    if (e == nullptr && (count != 1 || list == nullptr || list->rec == nullptr)) abort();
    if (e != nullptr && list != nullptr) abort();
    zq_free_idxrec_list(list);
    err_free(e);
    destroy_sqlite_db(db);
    return 0;
}
