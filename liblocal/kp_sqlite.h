/*
** Opening SQLite files that come from outside the process (a copy from the
** appliance, a catalogue any host writes, a file an asset names) so that
** their own schema can neither run code nor hang the reader. The one
** implementation for every layer: the engine throws its Exception from it
** (quillet/base/sqlitedb.h), the agent layer turns it into an errinfo.
*/
#pragma once

#include <sqlite3.h>
#include <string>
#include <vector>

/* A table a database file of this system holds, with the columns its
** readers use (the file may hold more columns). */
struct sqlite_table_spec {
    const char *name;                  /* table name */
    std::vector<const char *> columns; /* columns that must be there */
    bool required = true;              /* false: the table may be missing (its columns count when present) */
};

/* The shape of a database file this system writes. */
struct sqlite_schema_spec {
    const char *what;                      /* the file's kind in error texts ("item list") */
    std::vector<sqlite_table_spec> tables; /* tables that must be there */
    bool nochecks = false;                 /* refuse a CHECK constraint (the tables are copied into
                                              connections that would run it) */
};

/* Steps of SQLite's virtual machine a statement may take without producing a
** row (or finishing) before it is interrupted, for files from outside
** (10^9 by default; read when a connection is opened, tests lower it). */
extern long long sqlite_untrusted_step_limit;

/*
** Opens the database file path (not null) with trusted schema off, defensive
** mode, triggers and views off, and a progress handler that interrupts any
** statement running sqlite_untrusted_step_limit steps without a row; then
** checks that its schema is one this system writes (only tables and indexes
** of plain columns, no generated or virtual table, no partial or expression
** index, no column whose default is an expression rather than a plain value,
** every required table of spec and the columns of each). CHECK constraints
** of the file are not run, and refused when spec says so. With readonly the
** file is opened immutable: nothing is written or created beside it (no
** journal, -wal or -shm file) and a missing file is an error; without it the
** file is opened read-write and made when missing. With readonly and shared
** the file is opened read-only but with SQLite's locks, for a file other runs
** of this system may be writing at the same moment (immutable would let a
** reader see a half-written change).
** Every open that takes locks waits up to 5 s for another connection's lock,
** also while the schema is checked.
** Returns SQLITE_OK with *db set; the caller closes it (sqlite3_close_v2).
** Otherwise returns SQLite's (extended) error code, SQLITE_CORRUPT for a
** refused schema, with *db null and why holding a text that names spec.what
** and what is wrong ("The item list is not one this system writes: it holds
** the trigger 't'").
*/
int kp_sqlite_open_untrusted(const char *path, bool readonly, const sqlite_schema_spec &spec, sqlite3 **db,
                             std::string &why, bool shared = false, int extraflags = 0);

/*
** The same settings and schema check on a connection the caller opened (a
** file reached through another file system) and keeps: SQLITE_OK, or the
** error code and why as above, the connection left open for the caller to
** close once it has taken the file system's own error.
*/
int kp_sqlite_harden(sqlite3 *db, const sqlite_schema_spec &spec, std::string &why);
