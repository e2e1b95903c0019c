// The hardened open's checks that run code on writes: an index on an
// expression and a partial index are refused (their expressions would run
// for every row written), plain and automatic indexes open, and a CHECK
// constraint of the file is never run. A refused file leaves no connection.
#include "liblocal/kp_sqlite.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>
#include <string>

namespace
{

const sqlite_schema_spec spec = {"test list", {{"items", {"id"}}}};

void make(const std::string &path, const std::string &sql)
{
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    char *err = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
    sqlite3_free(err);
    sqlite3_close(db);
}

TEST(kp_sqlite, indexes_that_run_expressions_on_writes_are_refused_and_checks_never_run)
{
    kptest::tempdir dir;
    const std::string own = "CREATE TABLE items (id TEXT PRIMARY KEY, n INTEGER);";
    struct {
        const char *what;
        std::string sql;
        const char *refusal; // null: opens and takes a row
    } rows[] = {
        {"plain and automatic indexes", own + "CREATE INDEX byn ON items(n, id);", nullptr},
        {"a CHECK that would refuse every row", "CREATE TABLE items (id TEXT, n INTEGER CHECK (n < 0));",
         nullptr},
        {"index on an expression", own + "CREATE INDEX big ON items(zeroblob(900000000 + n));",
         "the index 'big' is on an expression"},
        {"partial index", own + "CREATE INDEX some ON items(n) WHERE length(zeroblob(900000000)) > n;",
         "the index 'some' is partial"},
    };
    int k = 0;
    for (auto &r : rows) {
        SCOPED_TRACE(r.what);
        std::string path = dir.file("f" + std::to_string(k++) + ".db");
        ASSERT_NO_FATAL_FAILURE(make(path, r.sql));
        sqlite3 *db = reinterpret_cast<sqlite3 *>(1);
        std::string why;
        int rc = kp_sqlite_open_untrusted(path.c_str(), false, spec, &db, why);
        if (r.refusal != nullptr) {
            EXPECT_EQ(rc, SQLITE_CORRUPT);
            EXPECT_EQ(db, nullptr);
            EXPECT_EQ(why, std::string("The test list is not one this system writes: ") + r.refusal);
            continue;
        }
        ASSERT_EQ(rc, SQLITE_OK) << why;
        EXPECT_EQ(sqlite3_exec(db, "INSERT INTO items VALUES ('a', 1);", nullptr, nullptr, nullptr),
                  SQLITE_OK)
            << sqlite3_errmsg(db);
        EXPECT_EQ(sqlite3_close_v2(db), SQLITE_OK);
    }
}

// A file whose tables are copied into another connection: a CHECK constraint
// is refused; the word in a name, a string or a comment is none.
TEST(kp_sqlite, a_check_constraint_is_refused_where_the_reader_says_so)
{
    kptest::tempdir dir;
    const sqlite_schema_spec copied = {"test list", {{"items", {"id"}}}, true};
    struct {
        const char *what;
        const char *sql;
        bool refused;
    } rows[] = {
        {"the word elsewhere",
         "CREATE TABLE items (id TEXT DEFAULT 'check (1)', \"check\" INTEGER, [check it] TEXT, "
         "`CHECK (1)` TEXT, checks TEXT -- check (n < 0)\n /* CHECK (1) */);",
         false},
        {"column constraint",
         "CREATE TABLE items (id TEXT, n INTEGER CHECK (length(zeroblob(900000000)) > n));", true},
        {"table constraint in lower case", "CREATE TABLE items (id TEXT, n INTEGER, check(n < 0));", true},
    };
    int k = 0;
    for (auto &r : rows) {
        SCOPED_TRACE(r.what);
        std::string path = dir.file("c" + std::to_string(k++) + ".db");
        ASSERT_NO_FATAL_FAILURE(make(path, r.sql));
        sqlite3 *db = nullptr;
        std::string why;
        int rc = kp_sqlite_open_untrusted(path.c_str(), true, copied, &db, why);
        if (!r.refused) {
            EXPECT_EQ(rc, SQLITE_OK) << why;
            EXPECT_EQ(sqlite3_close_v2(db), SQLITE_OK);
            // Readers whose tables stay in their own connection open it as before.
        } else {
            EXPECT_EQ(rc, SQLITE_CORRUPT);
            EXPECT_EQ(db, nullptr);
            EXPECT_EQ(
                why, "The test list is not one this system writes: the table 'items' has a CHECK constraint");
        }
        ASSERT_EQ(kp_sqlite_open_untrusted(path.c_str(), true, spec, &db, why), SQLITE_OK) << why;
        EXPECT_EQ(sqlite3_close_v2(db), SQLITE_OK);
    }
}

} // namespace
