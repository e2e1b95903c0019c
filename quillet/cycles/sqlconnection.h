// SqlConnection: the SQLite connection of the sub-asset discovery database.
// Opening it makes the file (when missing) a write-ahead-log database with
// the folder table "list" and begins the one transaction that everything
// written through it belongs to; destroying it commits that transaction and
// closes the file. Every SQLite failure becomes Exception (the connection's
// extended result code and message).
//
// Every value reaches SQLite as a bound parameter, ids and sizes included.
//
// Thread safety: a connection belongs to one thread; nothing in it is locked.
// Other connections of the same file read what it committed.
#pragma once

#include "quillet/base/sharedptr.h"
#include "quillet/base/sqlitedb.h"

#include <memory>
#include <stdint.h>
#include <string>

class SqlConnection {
public:
    // Opens path (making the file when missing), switches to the write-ahead
    // log, makes the "list" table when missing, prepares the row insert and
    // begins the transaction; throws Exception and keeps nothing open.
    explicit SqlConnection(const std::string &path);
    // Commits (a failure is written to standard output), then closes. Never throws.
    ~SqlConnection();
    SqlConnection(const SqlConnection &) = delete;
    SqlConnection &operator=(const SqlConnection &) = delete;

    // Runs one statement once; a row it yields is ignored.
    void exec(const std::string &sql);
    // A prepared statement; finalised when the last holder lets go.
    velmo::shared_ptr<sqlite3_stmt> prepare(const std::string &sql);
    // Steps stmt: true on a row; at the end resets it and answers false.
    bool step(const velmo::shared_ptr<sqlite3_stmt> &stmt);
    // Adds bytes to the size of the row of id.
    void add_size(const std::string &id, int64_t bytes);
    // Inserts a folder row unless one with its id exists.
    void insert(const std::string &id, const std::string &name, const std::string &parent_id, int64_t size,
                const std::string &full_path);
    sqlite3 *handle() const { return db->handle(); }

private:
    std::unique_ptr<sqlitedb> db;               // the open file
    velmo::shared_ptr<sqlite3_stmt> insertrow;  // the prepared row insert
    velmo::shared_ptr<sqlite3_stmt> addsize;    // the prepared size update
};

// Binders that turn a failure into the statement's Exception.
void sql_bind_text(const velmo::shared_ptr<sqlite3_stmt> &stmt, int index, const std::string &text);
void sql_bind_int64(const velmo::shared_ptr<sqlite3_stmt> &stmt, int index, int64_t value);
