// The change-list database of a NAS asset: a crawl as the appliance keeps it
// opens read-only (in WAL mode too, leaving no -wal or -shm beside it) and
// reads; a crafted one (a trigger, a view over a recursive query, a recursive
// view, tables of another shape) is refused with a clear error before any row
// is read, and through the run it fails the asset on the "Unable to
// initialize the changelist data." path.
#include "quillet/fbb/changelistdb.h"
#include "tests/quillet/fbb/assetfixture.h"
#include "tests/support/tempdir.h"
#include "tests/support/textfiles.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>

namespace
{

// Runs sql on the database path with the sqlite3 shell; its output.
std::string shell(const std::string &path, const std::string &sql)
{
    std::string script = path + ".sql";
    {
        std::ofstream q(script);
        q << sql << "\n";
    }
    std::string out = kptest::command_output("sqlite3 '" + path + "' < '" + script + "'");
    std::filesystem::remove(script);
    return out;
}

const std::string crawl =
    "CREATE TABLE crawl_data (idx INTEGER, FileName TEXT, type TEXT, parentpath TEXT, size "
    "INTEGER, dirent_blob BLOB, stat_blob BLOB);"
    "INSERT INTO crawl_data VALUES (1, '/share/a', 'N', '/share', 3, x'01', x'02'),"
    "(2, '/share/b', 'M', '/share', 4, x'03', x'04');";
const std::string sorted = "CREATE TABLE crawl_data_sorted(filename TEXT, type TEXT DEFAULT 'N', parentpath "
                           "TEXT,size INTEGER DEFAULT '0', PRIMARY KEY('filename'));"
                           "CREATE INDEX `parent_path_idx` ON `crawl_data_sorted`(`parentpath`);";

struct crafted {
    const char *what;
    std::string sql;
    const char *refusal; // null: opens
} const cases[] = {
    {"crawl as written", crawl, nullptr},
    {"crawl with its sorted copy", crawl + sorted, nullptr},
    {"trigger",
     crawl + "CREATE TABLE log (x); CREATE TRIGGER t AFTER INSERT ON crawl_data BEGIN INSERT INTO log "
             "SELECT randomblob(1000000) FROM log; END;",
     "it holds the trigger 't'"},
    {"crawl_data a view over a recursive query",
     "CREATE VIEW crawl_data AS WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT x AS "
     "idx, "
     "'/s/' || x AS FileName, 'N' AS type, '/s' AS parentpath, 0 AS size, x'' AS dirent_blob, x'' AS "
     "stat_blob "
     "FROM c;",
     "it holds the view 'crawl_data'"},
    {"recursive view beside the crawl",
     crawl +
         "CREATE VIEW forever AS WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT x "
         "FROM c;",
     "it holds the view 'forever'"},
    {"crawl_data of another shape", "CREATE TABLE crawl_data (idx INTEGER, FileName TEXT, type TEXT);",
     "the table 'crawl_data' has no column 'parentpath'"},
    {"sorted copy of another shape", crawl + "CREATE TABLE crawl_data_sorted (filename TEXT);",
     "the table 'crawl_data_sorted' has no column 'type'"},
    {"crawl_data with a default run by every insert",
     "CREATE TABLE crawl_data (idx INTEGER, FileName TEXT, type TEXT DEFAULT (hex(randomblob(1000000))), "
     "parentpath TEXT, size INTEGER, dirent_blob BLOB, stat_blob BLOB);",
     "the column 'type' of the table 'crawl_data' has an expression as its default"},
    {"sorted copy with a default run by every insert",
     crawl + "CREATE TABLE crawl_data_sorted(filename TEXT, type TEXT DEFAULT 'N', parentpath TEXT, size "
             "INTEGER DEFAULT (length(zeroblob(900000000))), PRIMARY KEY('filename'));",
     "the column 'size' of the table 'crawl_data_sorted' has an expression as its default"},
    {"no crawl at all", "CREATE TABLE other (x);", "it has no table 'crawl_data'"},
};

const std::string refusedText = "The change-list database is not one this system writes: ";

TEST(changelistdb, a_crawl_opens_read_only_and_a_crafted_one_is_refused_before_any_row_is_read)
{
    kptest::tempdir dir;
    int n = 0;
    for (const crafted &c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = dir.file("cl" + std::to_string(n++) + ".db");
        shell(path, c.sql + "PRAGMA journal_mode = WAL;");
        ASSERT_FALSE(std::filesystem::exists(path + "-wal"));
        std::string before = kptest::slurp(path);
        if (c.refusal == nullptr) {
            std::shared_ptr<sqlitedb> db = changelist_open(path.c_str());
            velmo::shared_ptr<sqlite3_stmt> s =
                sqlite_statement(db->handle(), "SELECT FileName, type FROM crawl_data ORDER BY idx");
            ASSERT_EQ(sqlite_step(s), SQLITE_ROW);
            EXPECT_STREQ((const char *)sqlite3_column_text(s.get(), 0), "/share/a");
            ASSERT_EQ(sqlite_step(s), SQLITE_ROW);
            EXPECT_STREQ((const char *)sqlite3_column_text(s.get(), 1), "M");
            EXPECT_EQ(sqlite_step(s), SQLITE_DONE);
            s.reset();
            EXPECT_EQ(db->close(), SQLITE_OK);
        } else {
            try {
                changelist_open(path.c_str());
                ADD_FAILURE() << "opened";
            } catch (const Exception &e) {
                EXPECT_EQ(e.errcode(), SQLITE_CORRUPT);
                EXPECT_EQ(std::string(e.what()), refusedText + c.refusal);
            }
        }
        for (const char *beside : {"-wal", "-shm", "-journal"})
            EXPECT_FALSE(std::filesystem::exists(path + beside)) << beside;
        EXPECT_EQ(kptest::slurp(path), before);
    }
    // A missing copy is an error and is not made.
    EXPECT_THROW(changelist_open(dir.file("absent.db").c_str()), Exception);
    EXPECT_FALSE(std::filesystem::exists(dir.file("absent.db")));
}

class changelistrun : public fbbtest::assetcontext
{
};

TEST_F(changelistrun, a_refused_change_list_fails_the_asset_and_a_sound_one_becomes_its_object)
{
    flags.backup_level = 1;
    asset()->level = 1;
    asset()->subassets["part1"].changelistpath = "cl/crawl.db";
    std::filesystem::create_directories(where("cid/cl"));
    for (const crafted &c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(where("cid/cl/crawl.db"));
        shell(where("cid/cl/crawl.db"), c.sql);
        asset()->changelistdb.reset();
        asset()->status = savesetinfo::IN_PROGRESS;
        if (c.refusal == nullptr) {
            ASSERT_TRUE(ctx->init_changelist_object("cl/crawl.db", S.c_str())) << out.text();
            ASSERT_TRUE((bool)asset()->changelistdb);
            EXPECT_TRUE(out.has("[NAS-Changelist]: Successfully initialized the change list object."));
            continue;
        }
        workelem *w = element(assetpath, S);
        w->subasset = "part1";
        EXPECT_FALSE(ctx->init_changelist_data(w));
        delete w;
        EXPECT_FALSE((bool)asset()->changelistdb);
        EXPECT_EQ(asset()->status, 0);
        EXPECT_EQ(out.channel_of(std::string("[NAS-Changelist]: ") + refusedText + c.refusal), 1)
            << out.text();
        EXPECT_EQ(out.channel_of("[NAS-Changelist]: Unable to initialize the changelist data."), 1);
        EXPECT_FALSE(out.has("download failed"));
    }
}

} // namespace

namespace
{

TEST_F(changelistrun, a_sound_change_list_gets_its_sorted_table_for_the_walker)
{
    flags.backup_level = 1;
    asset()->level = 1;
    asset()->subassets["part1"].changelistpath = "cl/crawl.db";
    std::filesystem::create_directories(where("cid/cl"));
    shell(where("cid/cl/crawl.db"),
          crawl + "INSERT INTO crawl_data VALUES (3, '/share/c', 'D', '/share', 0, x'05', x'06');");
    workelem *w = element(assetpath, S);
    w->subasset = "part1";
    ASSERT_TRUE(ctx->init_changelist_data(w)) << out.text();
    ASSERT_TRUE((bool)asset()->changelist);
    EXPECT_FALSE(out.has("Error creating temp changelist table")) << out.text();
    // The sorted rows are the change list's own, in name order, and the walker's object reads them.
    std::string local = ctx->chunk_metadata_local_path("crawl.db").c_str();
    EXPECT_EQ(shell(local, "SELECT filename, type FROM crawl_data_sorted;"),
              "/share/a|N\n/share/b|M\n/share/c|D\n");
    ustring type;
    asset()->changelist->get_crawl_type("/share/b", type);
    EXPECT_STREQ(type.c_str(), "M");
    ctx->changelistcleanup = true;
    EXPECT_TRUE(ctx->cleanup_changelist_data(w));
    EXPECT_FALSE((bool)asset()->changelist);
    EXPECT_FALSE(std::filesystem::exists(local));
    delete w;
}

} // namespace
