// Database files from outside the process: a file of the system's own shape
// opens and reads; a crafted one (a trigger, a view, a recursive query in a
// view, a generated column, a default that is an expression, a table or
// column missing) is refused with a clear error before any of its rows is
// read; a read-only file in WAL mode leaves nothing beside it; a statement
// that runs on without a row is interrupted.
#include "quillet/base/sqlitedb.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

namespace
{

// The first string is the name that refusal messages use. Each entry gives a table and the columns
// it must have; the trailing false marks a table that may be absent, though its columns are still
// checked when it exists.
const sqlite_schema_spec spec = {"test list", {{"items", {"id", "format"}}, {"extra", {"x"}, false}}};

// Builds the file through the ordinary wrapper, which doesn't check the shape, so the crafted
// schemas can be written at all. The connection ends with the function, before the test opens the
// file again.
void make(const std::string &path, const std::string &sql)
{
    sqlitedb db(path.c_str());
    db.exec(sql.c_str());
}

TEST(sqlite_untrusted, crafted_files_are_refused_and_the_own_shape_opens)
{
    kptest::tempdir dir;
    // The third column is not in the spec: additional columns are accepted, only missing ones are
    // refused.
    const std::string own =
        "CREATE TABLE items (id TEXT, format TEXT, more TEXT); INSERT INTO items VALUES ('a', 'raw', '');";
    // Triggers and views are refused wherever they appear, not just under a name from the spec:
    // 'forever' is no listed table, yet its presence is enough. For defaults, plain literals pass,
    // including signed numbers, hex, blobs, NULL and true or false. A function call,
    // CURRENT_TIMESTAMP or a double-quoted name counts as an expression, even when the column is
    // not one the spec asks for, like 'y'.
    struct row {
        const char *what;
        std::string sql;
        const char *refusal; // null: opens
    } rows[] = {
        {"own", own, nullptr},
        {"own with an index", own + "CREATE INDEX byid ON items(id);", nullptr},
        {"optional table of its own shape", own + "CREATE TABLE extra (x);", nullptr},
        {"trigger",
         own + "CREATE TABLE log (v); CREATE TRIGGER t AFTER INSERT ON items BEGIN INSERT INTO log VALUES "
               "(1); END;",
         "it holds the trigger 't'"},
        {"view", "CREATE TABLE real (id, format); CREATE VIEW items AS SELECT id, format FROM real;",
         "it holds the view 'items'"},
        {"recursive query in a view",
         own + "CREATE VIEW forever AS WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) "
               "SELECT x FROM c;",
         "it holds the view 'forever'"},
        {"generated column", "CREATE TABLE items (id TEXT, format TEXT AS (zeroblob(1000000000)));",
         "the table 'items' has a generated column"},
        {"plain defaults, also of added columns",
         "CREATE TABLE items (id TEXT DEFAULT '', format TEXT NOT NULL DEFAULT 'it''s', "
         "n INTEGER DEFAULT -1, r REAL DEFAULT +1.5e3, h INTEGER DEFAULT 0x1F, b BLOB DEFAULT x'00ff', "
         "z DEFAULT NULL, t DEFAULT TRUE, f DEFAULT false);"
         "ALTER TABLE items ADD COLUMN more TEXT DEFAULT '0';"
         "INSERT INTO items (id, format) VALUES ('a', 'raw');",
         nullptr},
        {"default calling a function", own + "CREATE TABLE extra (x BLOB DEFAULT (zeroblob(1000000000)));",
         "the column 'x' of the table 'extra' has an expression as its default"},
        {"default of an added column calling a function",
         "CREATE TABLE items (id TEXT, format TEXT);"
         "ALTER TABLE items ADD COLUMN y TEXT DEFAULT (upper('a'));",
         "the column 'y' of the table 'items' has an expression as its default"},
        {"default of the current time",
         "CREATE TABLE items (id TEXT, format TEXT DEFAULT CURRENT_TIMESTAMP);",
         "the column 'format' of the table 'items' has an expression as its default"},
        {"default of a quoted name", "CREATE TABLE items (id TEXT, format TEXT DEFAULT \"id\");",
         "the column 'format' of the table 'items' has an expression as its default"},
        {"missing table", "CREATE TABLE other (id, format);", "it has no table 'items'"},
        {"missing column", "CREATE TABLE items (id TEXT);", "the table 'items' has no column 'format'"},
        {"optional table without its column", own + "CREATE TABLE extra (y);",
         "the table 'extra' has no column 'x'"},
    };
    int n = 0;
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        // The counter gives each case a file of its own. Both open modes then use that same file,
        // read-only first, so the expected result must hold for each mode on identical content.
        std::string path = dir.file("f" + std::to_string(n++) + ".db");
        make(path, r.sql);
        for (bool readonly : {true, false}) {
            if (r.refusal == nullptr) {
                // The open function returns a bare handle and the wrapper takes it over. The
                // statement is declared after the wrapper, so it is finalized before the
                // connection closes.
                sqlitedb db(sqlite_open_untrusted(path.c_str(), readonly, spec));
                velmo::shared_ptr<sqlite3_stmt> s =
                    sqlite_statement(db.handle(), "SELECT id, format FROM items");
                ASSERT_EQ(sqlite_step(s), SQLITE_ROW);
                // Every case that opens stores 'raw' as its format, so one check serves them all.
                EXPECT_STREQ((const char *)sqlite3_column_text(s.get(), 1), "raw");
                continue;
            }
            try {
                sqlite3 *db = sqlite_open_untrusted(path.c_str(), readonly, spec);
                // Reached only when a crafted file opens by mistake. Nothing owns the handle here,
                // so it is closed by hand. ADD_FAILURE, unlike FAIL, doesn't return, so the
                // remaining cases still run.
                sqlite3_close_v2(db);
                ADD_FAILURE() << "opened";
            } catch (const Exception &e) {
                EXPECT_EQ(e.errcode(), SQLITE_CORRUPT);
                // The whole message is compared, not a part of it: the trigger case must read "The
                // test list is not one this system writes: it holds the trigger 't'".
                EXPECT_EQ(std::string(e.what()),
                          std::string("The test list is not one this system writes: ") + r.refusal);
            }
        }
    }
    // Not a database at all, and a missing file read-only: errors, nothing made.
    std::string junk = dir.file("junk.db");
    {
        FILE *f = fopen(junk.c_str(), "w");
        fputs("not a database, just text long enough to fill a header of one hundred bytes "
              ".........................",
              f);
        fclose(f);
    }
    EXPECT_THROW(sqlite_open_untrusted(junk.c_str(), true, spec), Exception);
    EXPECT_THROW(sqlite_open_untrusted(dir.file("absent.db").c_str(), true, spec), Exception);
    EXPECT_NE(access(dir.file("absent.db").c_str(), F_OK), 0);
}

TEST(sqlite_untrusted, a_read_only_file_in_wal_mode_leaves_nothing_beside_it)
{
    kptest::tempdir dir;
    std::string path = dir.file("wal.db");
    // WAL mode is recorded in the database file itself, so it still applies when the file is
    // opened again later.
    make(path, "PRAGMA journal_mode = WAL; CREATE TABLE items (id TEXT, format TEXT); INSERT INTO items "
               "VALUES ('a', 'qmsf');");
    ASSERT_NE(access(path.c_str(), F_OK), -1);
    // SQLite normally removes both side files when the last connection closes. Deleting them here
    // fixes the starting state either way, and a failure because they are already gone doesn't
    // matter.
    unlink((path + "-wal").c_str());
    unlink((path + "-shm").c_str());
    {
        sqlitedb db(sqlite_open_untrusted(path.c_str(), true, spec));
        velmo::shared_ptr<sqlite3_stmt> s = sqlite_statement(db.handle(), "SELECT format FROM items");
        ASSERT_EQ(sqlite_step(s), SQLITE_ROW);
        EXPECT_STREQ((const char *)sqlite3_column_text(s.get(), 0), "qmsf");
        // The check has to be made while the connection is open and after a row was read: an
        // ordinary WAL reader creates these files for its work and may remove them on closing, so
        // looking only afterwards could miss them.
        EXPECT_NE(access((path + "-wal").c_str(), F_OK), 0);
        EXPECT_NE(access((path + "-shm").c_str(), F_OK), 0);
    }
    EXPECT_NE(access((path + "-wal").c_str(), F_OK), 0);
    EXPECT_NE(access((path + "-shm").c_str(), F_OK), 0);
}

TEST(sqlite_untrusted, a_statement_without_a_row_is_interrupted_and_rows_renew_the_budget)
{
    kptest::tempdir dir;
    std::string path = dir.file("items.db");
    // The queries below generate their own numbers. The empty table is there because the spec
    // requires it for the open to succeed.
    make(path, "CREATE TABLE items (id TEXT, format TEXT);");
    long long saved = sqlite_untrusted_step_limit;
    // The limit is a global, so it is lowered just for this open and put back straight after;
    // connections opened later get the usual value.
    sqlite_untrusted_step_limit = 200000;
    sqlitedb db(sqlite_open_untrusted(path.c_str(), true, spec));
    sqlite_untrusted_step_limit = saved;
    // A count that yields its one row only at the end runs out of steps.
    velmo::shared_ptr<sqlite3_stmt> endless = sqlite_statement(
        db.handle(), "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 100000000) "
                     "SELECT count(*) FROM c");
    try {
        // The recursion stops at 100000000, so if the interruption failed the test would end with
        // a failure after a long run instead of hanging for good.
        sqlite_step(endless);
        ADD_FAILURE() << "not interrupted";
    } catch (const Exception &e) {
        EXPECT_EQ(e.errcode(), SQLITE_INTERRUPT);
    }
    // The same work spread over rows is never cut: each row starts a new budget.
    velmo::shared_ptr<sqlite3_stmt> rows = sqlite_statement(
        db.handle(),
        "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 100000) SELECT x FROM c");
    int n = 0;
    // Each row costs more than two steps, so 100000 rows together exceed the 200000 allowed.
    // Reaching the full count therefore shows that the budget starts again at each row and is not
    // a total for the statement.
    while (sqlite_step(rows) == SQLITE_ROW)
        n++;
    EXPECT_EQ(n, 100000);
}

} // namespace
