// The connections of an index file, new and from outside, carry no SQLite
// connection mutex (one thread at a time uses an index) and still serve
// reads and writes.
#include "quillet/restore/file_index_sql.h"
#include "tests/quillet/restore/file_index_fixture.h"

#include <gtest/gtest.h>
#include <memory>

TEST(file_index_open, connections_have_no_connection_mutex)
{
    kptest::tempdir dir;
    ustring path(dir.file("t.rec").c_str());
    {
        std::unique_ptr<sqlitedb> db(file_index_sql::open_index(path, false));
        EXPECT_EQ(sqlite3_db_mutex(db->handle()), nullptr);
        db->exec("CREATE TABLE tbl_file_idx_records (id TEXT, parent_id TEXT, file_name TEXT);"
                 "INSERT INTO tbl_file_idx_records VALUES ('a', 'b', 'c');");
    }
    for (bool readonly : {false, true}) {
        std::unique_ptr<sqlitedb> db(file_index_sql::open_index(path, true, readonly));
        EXPECT_EQ(sqlite3_db_mutex(db->handle()), nullptr) << readonly;
        file_index_sql::query q(db->handle(), "SELECT file_name FROM tbl_file_idx_records");
        EXPECT_TRUE(q.step()) << readonly;
    }
}
