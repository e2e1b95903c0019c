// The engine's SQLite wrapper: failures become Exception (the extended error
// code and message of the connection), and prepared statements are shared
// handles that finalize the statement when the last holder lets go.
//
// Thread safety: as SQLite's own for the connection; a statement handle is
// used by one thread at a time.
#pragma once
#include "liblocal/kp_sqlite.h"
#include "quillet/base/platerror.h"
#include "quillet/base/sharedptr.h"

#include <sqlite3.h>
#include <stdexcept>
#include <string>
#include <vector>

// Its code is the SQLite extended error code, its text SQLite's message.
class Exception : public ufailure
{
  public:
    Exception(int code, const std::string &message) : ufailure(code, message) {}
    ~Exception() override;
    int errcode() const { return (int)code(); }
};

// Throws the connection's Exception.
[[noreturn]] void sqlite_throw(sqlite3 *db);
// Throws the Exception of the connection that stmt belongs to.
[[noreturn]] void sqlite_throw_db(sqlite3_stmt *stmt);

// A statement prepared from sql on db; a text that does not compile throws.
velmo::shared_ptr<sqlite3_stmt> sqlite_statement(sqlite3 *db, const char *sql);
// Runs a prepared statement's next step; SQLITE_ROW or SQLITE_DONE, else throws.
int sqlite_step(const velmo::shared_ptr<sqlite3_stmt> &stmt);

// Opens a database file that comes from outside the process the hardened way
// of kp_sqlite_open_untrusted (liblocal/kp_sqlite.h: its schema cannot run
// code or hang the reader, and must be one spec allows). Never returns null;
// throws Exception when the file cannot be opened or is refused (SQLITE_CORRUPT
// with a text that names spec.what and what is wrong). The caller closes the
// handle (sqlite3_close_v2, or a sqlitedb that adopts it). extraflags are
// further open flags (SQLITE_OPEN_NOMUTEX).
sqlite3 *sqlite_open_untrusted(const char *path, bool readonly, const sqlite_schema_spec &spec,
                               int extraflags = 0);

// An open database connection, closed with the object. A failed open throws
// (no half-made connection is handed back).
class sqlitedb
{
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
