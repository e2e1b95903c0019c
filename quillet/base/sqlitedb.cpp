// SQLite failures as exceptions and shared statements.
#include "quillet/base/sqlitedb.h"

namespace
{
// SQLite's count of its own memory takes a process-wide mutex on every
// allocation and nothing here reads it; set before the library starts (later
// the call is refused and changes nothing).
[[maybe_unused]] const int memstatus_off = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
} // namespace

Exception::~Exception() = default;

void sqlite_throw(sqlite3 *db)
{
    if (!db) throw Exception(SQLITE_NOMEM, "out of memory");
    throw Exception(sqlite3_extended_errcode(db), sqlite3_errmsg(db));
}

void sqlite_throw_db(sqlite3_stmt *stmt)
{
    sqlite_throw(sqlite3_db_handle(stmt));
}

velmo::shared_ptr<sqlite3_stmt> sqlite_statement(sqlite3 *db, const char *sql)
{
    sqlite3_stmt *stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) {
        sqlite3_finalize(stmt);
        sqlite_throw(db);
    }
    if (!stmt) throw Exception(SQLITE_MISUSE, "no statement in the SQL text");
    return velmo::shared_ptr<sqlite3_stmt>(stmt, [](sqlite3_stmt *s) { sqlite3_finalize(s); });
}

int sqlite_step(const velmo::shared_ptr<sqlite3_stmt> &stmt)
{
    int rc = sqlite3_step(stmt.get());
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) sqlite_throw_db(stmt.get());
    return rc;
}

sqlitedb::sqlitedb(const char *path, int flags) : db(nullptr)
{
    if (sqlite3_open_v2(path, &db, flags, nullptr) != SQLITE_OK) {
        Exception e(db ? sqlite3_extended_errcode(db) : SQLITE_NOMEM,
                    db ? sqlite3_errmsg(db) : "out of memory");
        sqlite3_close(db);
        throw e;
    }
    sqlite3_extended_result_codes(db, 1);
}

sqlitedb::~sqlitedb()
{
    sqlite3_close_v2(db);
}

int sqlitedb::close()
{
    int rc = sqlite3_close_v2(db);
    db = nullptr;
    return rc;
}

void sqlitedb::exec(const char *sql)
{
    char *err = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
        sqlite3_free(err);
        sqlite_throw(db);
    }
}

sqlite3 *sqlite_open_untrusted(const char *path, bool readonly, const sqlite_schema_spec &spec,
                               int extraflags)
{
    sqlite3 *db = nullptr;
    std::string why;
    int rc = kp_sqlite_open_untrusted(path, readonly, spec, &db, why, false, extraflags);
    if (rc != SQLITE_OK) throw Exception(rc, why);
    return db;
}
