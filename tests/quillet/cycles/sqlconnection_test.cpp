// The discovery database's connection: the file it makes (checked with the
// sqlite3 shell), its one transaction that other connections cannot see into
// before the commit, statements that return rows, failures as Exception, and
// a failed commit that is reported and still closes the file.
#include "quillet/cycles/sqlconnection.h"

#include "tests/support/fdcapture.h"
#include "tests/support/tempdir.h"
#include "tests/support/textfiles.h"

#include <gtest/gtest.h>

namespace {

std::string shell(const std::string &db, const std::string &sql)
{
    return kptest::command_output("sqlite3 '" + db + "' \"" + sql + "\" 2>&1");
}

TEST(SqlConnection, MakesAWalDatabaseWithTheFolderTable)
{
    kptest::tempdir dir;
    std::string db = dir.file("d.db");
    {
        SqlConnection c(db);
        c.insert("AA", "a", "PP", 0, "/r/a");
        c.insert("AA", "other", "QQ", 99, "/x"); // ignored: the id exists
        c.add_size("AA", 30);
        c.add_size("AA", -5);
        c.add_size("'; drop table list; --", 1); // a value, never SQL text
    }
    EXPECT_EQ(shell(db, "PRAGMA journal_mode;"), "wal\n");
    EXPECT_EQ(shell(db, "select id, name, parentId, size, fullPath from list;"), "AA|a|PP|25|/r/a\n");
    EXPECT_NE(shell(db, ".schema list").find(
                  "list( id TEXT PRIMARY KEY, name TEXT, parentId TEXT, size INTEGER, "
                  "fullPath TEXT) WITHOUT ROWID"),
              std::string::npos);
}

TEST(SqlConnection, OthersReadOnlyWhatWasCommitted)
{
    kptest::tempdir dir;
    std::string db = dir.file("d.db");
    { SqlConnection first(db); first.insert("A", "a", "P", 1, "/a"); }
    SqlConnection writer(db);
    writer.insert("B", "b", "P", 2, "/b");
    SqlConnection reader(db);
    auto rows = reader.prepare("select id from list order by id");
    std::string seen;
    while (reader.step(rows))
        seen += (const char *)sqlite3_column_text(rows.get(), 0);
    EXPECT_EQ(seen, "A");
}

TEST(SqlConnection, StatementsWithRowsRunAndFailuresThrow)
{
    kptest::tempdir dir;
    SqlConnection c(dir.file("d.db"));
    c.exec("PRAGMA user_version;");
    c.exec("select 1 union select 2");
    try {
        c.exec("select x from nowhere");
        FAIL() << "no exception";
    } catch (const Exception &e) {
        EXPECT_NE(std::string(e.what()).find("no such table"), std::string::npos) << e.what();
        EXPECT_EQ(e.errcode(), SQLITE_ERROR);
    }
    try {
        c.insert("A", "a", "P", 1, "/a");
        c.exec("insert into list (id) values ('A')");
        FAIL() << "no exception";
    } catch (const Exception &e) {
        EXPECT_EQ(e.errcode(), SQLITE_CONSTRAINT_PRIMARYKEY);
    }
}

TEST(SqlConnection, OpeningInAMissingFolderThrows)
{
    kptest::tempdir dir;
    try {
        SqlConnection c(dir.file("missing/d.db"));
        FAIL() << "opened";
    } catch (const Exception &e) {
        EXPECT_STREQ(e.what(), "unable to open database file");
        EXPECT_EQ(e.errcode() & 0xff, SQLITE_CANTOPEN);
    }
}

TEST(SqlConnection, AFailedCommitIsReportedAndTheFileClosed)
{
    kptest::tempdir dir;
    std::string db = dir.file("d.db");
    kptest::fdcapture out(1, dir.file("stdout"));
    {
        SqlConnection c(db);
        c.insert("A", "a", "P", 1, "/a");
        c.exec("commit"); // the destructor's commit then has no transaction
    }
    std::string text = out.finish();
    EXPECT_NE(text.find("Commit failed with error, cannot commit - no transaction is active Result :1"),
              std::string::npos)
        << text;
    EXPECT_EQ(shell(db, "select id from list;"), "A\n");
}

} // namespace
