// What the commit of a backup costs and leaves: an incremental's commit reads
// its list of current records from memory, not back from the temporary file,
// gives back the cache its lookups grew, and the index a full and an
// incremental backup store is, row for row, the expected one.
#include "tests/quillet/restore/file_index_fixture.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace fitest;

namespace
{

const int many = 20000; // more ids than SQLite's default cache holds

DIRELEMp many_file(int i, int64_t offset)
{
    return element(("/data/d" + std::to_string(i % 50) + "/f" + std::to_string(i)).c_str(), false,
                   (uint64_t)i, 1, offset, 10);
}

void many_full(const std::string &path)
{
    file_index_implp fi = file_index_impl::create(ustring(path.c_str()), 0);
    ASSERT_TRUE(fi->open_for_backup(false, 1, false, false));
    fi->insert_record(top());
    for (int d = 0; d < 50; d++)
        fi->insert_record(element(("/data/d" + std::to_string(d)).c_str(), true, 0, 1, 0));
    for (int i = 0; i < many; i++)
        fi->insert_record(many_file(i, i * 100));
    ASSERT_TRUE(fi->commit());
    ASSERT_EQ(fi->close(), SQLITE_OK);
}

// An incremental of the many files, unchanged or with every third one gone, up to its commit.
void many_incremental(file_index_ex &fi, bool drop_third)
{
    ASSERT_TRUE(fi.open_for_backup(true, 1, false, false));
    std::vector<DIRELEMp> all = {top()};
    for (int d = 0; d < 50; d++)
        all.push_back(element(("/data/d" + std::to_string(d)).c_str(), true, 0, 1, 0));
    for (int i = 0; i < many; i++)
        if (!drop_third || i % 3 != 0) all.push_back(many_file(i, i * 100));
    for (const DIRELEMp &e : all) {
        location loc;
        file_metadata md;
        uint8_t found = 0;
        ustring id;
        ASSERT_EQ(fi.lookup_previous(e, loc, md, found, id), 2);
        fi.mark_current(id);
        e->change_state = 2;
        fi.update_record(e);
    }
}

int64_t file_size(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (int64_t)st.st_size : -1;
}

} // namespace

TEST(file_index_commit, an_unchanged_incremental_commit_reads_each_page_once_and_holds_no_more_cache)
{
    kptest::tempdir dir;
    std::string path = dir.file("t.rec");
    many_full(path);
    int64_t pages = file_size(path) / 65536;
    ASSERT_GT(pages, 10);

    file_index_ex fi(ustring(path.c_str()), 1);
    many_incremental(fi, false);
    file_index_ex::cache_use before = fi.cache_status();
    ASSERT_TRUE(fi.commit());
    file_index_ex::cache_use after = fi.cache_status();
    // The delete walks the index file's records once and looks each up in the
    // list: pages of the file at most once each, none of the list's.
    EXPECT_LE(after.misses - before.misses, pages) << "pages of the index file: " << pages;
    // The list's pages take the room of the pages the lookups had grown the cache by.
    EXPECT_LE(after.bytes, before.bytes);
    ASSERT_EQ(fi.close(), SQLITE_OK);
    EXPECT_EQ(shell(path, "SELECT count(*) FROM tbl_file_idx_records;"), std::to_string(many + 51) + "\n");
}

TEST(file_index_commit, an_incremental_commit_drops_exactly_the_records_not_seen)
{
    kptest::tempdir dir;
    std::string path = dir.file("t.rec");
    many_full(path);
    file_index_ex fi(ustring(path.c_str()), 1);
    many_incremental(fi, true);
    ASSERT_TRUE(fi.commit());
    ASSERT_EQ(fi.close(), SQLITE_OK);

    int kept = many - (many + 2) / 3;
    for (const char *table : {"tbl_file_idx_records", "tbl_file_idx_stats", "tbl_file_idx_offsets"})
        EXPECT_EQ(shell(path, std::string("SELECT count(*) FROM ") + table + ";"),
                  std::to_string(kept + 51) + "\n")
            << table;
    EXPECT_EQ(shell(path, "SELECT count(*) FROM tbl_file_idx_records WHERE is_folder = 0 AND "
                          "CAST(substr(file_name, 2) AS INTEGER) % 3 = 0;"),
              "0\n");
    EXPECT_EQ(shell(path, "PRAGMA integrity_check;"), "ok\n");
}
