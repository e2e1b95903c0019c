// The engine's SQLite wrapper: failures become Exception (the extended error
// code and message of the connection), and prepared statements are shared
// handles that finalize the statement when the last holder lets go.
//
// Thread safety: as SQLite's own for the connection; a statement handle is
// used by one thread at a time.
#pragma once
#include "quillet/base/sharedptr.h"

#include <sqlite3.h>
#include <stdexcept>
#include <string>
#include <vector>

class Exception : public std::exception {
public:
    Exception(int code, std::string message) : code(code), message(std::move(message)) {}
    ~Exception() override;
    const char *what() const noexcept override { return message.c_str(); }
    int errcode() const { return code; }

private:
    int code;            // SQLite extended error code
    std::string message; // SQLite error message
};

// Throws the connection's Exception.
[[noreturn]] void sqlite_throw(sqlite3 *db);
// Throws the Exception of the connection that stmt belongs to.
[[noreturn]] void sqlite_throw_db(sqlite3_stmt *stmt);

// A statement prepared from sql on db; a text that does not compile throws.
velmo::shared_ptr<sqlite3_stmt> sqlite_statement(sqlite3 *db, const char *sql);
// Runs a prepared statement's next step; SQLITE_ROW or SQLITE_DONE, else throws.
int sqlite_step(const velmo::shared_ptr<sqlite3_stmt> &stmt);

// A table a database file of this system holds, with the columns its
// readers use (the file may hold more columns).
struct sqlite_table_spec {
    const char *name;                  // table name
    std::vector<const char *> columns; // columns that must be there
    bool required = true;              // false: the table may be missing (its columns count when present)
};

// The shape of a database file this system writes, for sqlite_open_untrusted.
struct sqlite_schema_spec {
    const char *what;                      // the file's kind in error texts ("item list")
    std::vector<sqlite_table_spec> tables; // tables that must be there
};

// Steps of SQLite's virtual machine a statement may take without producing a
// row (or finishing) before it is interrupted, for files from outside
// (10^9 by default; read when a connection is opened, tests lower it).
extern long long sqlite_untrusted_step_limit;

// Opens a database file that comes from outside the process (a copy from the
// appliance, a file an asset names) so that its own schema cannot run code or
// hang the reader: trusted schema off, defensive mode on, triggers and views
// off; a progress handler interrupts any statement that runs
// sqlite_untrusted_step_limit steps without a row; and its schema must be
// one this system writes (only tables and indexes, no generated or virtual
// table, every required table of spec and the columns of each), else it is refused with an
// Exception (SQLITE_CORRUPT) that names spec.what and what is wrong. With
// readonly the file is opened immutable: nothing is written or created
// beside it (no journal, -wal or -shm file), and a missing file is an error;
// without it the file is opened read-write and made when missing. Never returns null; throws
// Exception when the file cannot be opened or is refused. The caller closes
// the handle (sqlite3_close_v2, or a sqlitedb that adopts it).
sqlite3 *sqlite_open_untrusted(const char *path, bool readonly, const sqlite_schema_spec &spec);

// An open database connection, closed with the object. A failed open throws
// (no half-made connection is handed back).
class sqlitedb {
public:
    sqlitedb(const char *path, int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    // Takes over a connection opened elsewhere (sqlite_open_untrusted); not null.
    explicit sqlitedb(sqlite3 *adopted) : db(adopted) {}
    ~sqlitedb();
    sqlitedb(const sqlitedb &) = delete;
    sqlitedb &operator=(const sqlitedb &) = delete;
    sqlite3 *handle() const { return db; }
    // Closes the connection now and forgets it (the destructor then closes
    // nothing); SQLite's result of the close.
    int close();
    // Runs SQL without results; throws on failure.
    void exec(const char *sql);

private:
    sqlite3 *db;
};
