// The records an incremental marks current are what its commit keeps, however
// the ids were given: each one once, in any order, in the digest form or as
// any other text, which matches a record only when it is that record's id.
#include "tests/quillet/restore/file_index_fixture.h"

#include <gtest/gtest.h>

using namespace fitest;

TEST(file_index_marks, the_commit_keeps_exactly_the_marked_records)
{
    kptest::tempdir dir;
    std::string path = dir.file("t.rec");
    full_backup(path);
    file_index_implp fi = file_index_impl::create(ustring(path.c_str()), 1);
    ASSERT_TRUE(fi->open_for_backup(true, 16, false, false));
    ustring big = file_index_id(ustring("/data/big"));
    struct {
        ustring id;
        bool accepted; // false: a second mark of the same text, refused as the table refuses it
    } marks[] = {
        {file_index_id(ustring("/data/sub/f1")), true},
        {file_index_id(ustring("/data")), true},
        {big.toupper(), true},           // not /data/big's id: text is compared byte for byte
        {ustring("not a digest"), true}, // kept in the list, matches no record
        {file_index_id(ustring("/data/sub")), true},
        {file_index_id(ustring("/data")), false},
        {ustring("not a digest"), false},
        {big.toupper(), false},
        {file_index_id(ustring("/data/gone")), true}, // a mark without a record
    };
    for (const auto &m : marks) {
        if (m.accepted) {
            EXPECT_NO_THROW(fi->mark_current(m.id)) << m.id.c_str();
        } else {
            EXPECT_THROW(fi->mark_current(m.id), Exception) << m.id.c_str();
        }
    }
    ASSERT_TRUE(fi->commit());
    ASSERT_EQ(fi->close(), SQLITE_OK);
    EXPECT_EQ(shell(path, "SELECT file_name FROM tbl_file_idx_records ORDER BY file_name;"),
              "/data\nf1\nsub\n");
    EXPECT_EQ(shell(path, "SELECT count(*) FROM tbl_file_idx_stats;"), "3\n");
    EXPECT_EQ(shell(path, "SELECT count(*) FROM tbl_file_idx_offsets;"), "3\n");
}

TEST(file_index_marks, a_fresh_index_keeps_every_record_without_marks)
{
    kptest::tempdir dir;
    std::string path = dir.file("t.rec");
    file_index_implp fi = file_index_impl::create(ustring(path.c_str()), 0);
    ASSERT_TRUE(fi->open_for_backup(false, 16, false, false));
    for (const DIRELEMp &e : tree())
        fi->insert_record(e);
    // Nothing is dropped at the commit of a fresh index, so a mark there is no list entry at all.
    fi->mark_current(file_index_id(ustring("/data")));
    fi->mark_current(file_index_id(ustring("/data")));
    ASSERT_TRUE(fi->commit());
    ASSERT_EQ(fi->close(), SQLITE_OK);
    EXPECT_EQ(shell(path, "SELECT count(*) FROM tbl_file_idx_records;"), "6\n");
}

TEST(file_index_marks, a_second_mark_is_refused_however_long_ago_the_first_was)
{
    kptest::tempdir dir;
    std::string path = dir.file("t.rec");
    full_backup(path);
    file_index_implp fi = file_index_impl::create(ustring(path.c_str()), 1);
    ASSERT_TRUE(fi->open_for_backup(true, 16, false, false));
    fi->mark_current(file_index_id(ustring("/data/f2")));
    // Enough marks that the first ones are long merged into the sorted list.
    for (int i = 0; i < 10000; i++)
        fi->mark_current(file_index_id(ustring(("/data/none" + std::to_string(i)).c_str())));
    EXPECT_THROW(fi->mark_current(file_index_id(ustring("/data/f2"))), Exception);
    EXPECT_THROW(fi->mark_current(file_index_id(ustring("/data/none9999"))), Exception);
    EXPECT_THROW(fi->mark_current(file_index_id(ustring("/data/none17"))), Exception);
    fi->mark_current(file_index_id(ustring("/data")));
    ASSERT_TRUE(fi->commit());
    ASSERT_EQ(fi->close(), SQLITE_OK);
    EXPECT_EQ(shell(path, "SELECT file_name FROM tbl_file_idx_records ORDER BY file_name;"), "/data\nf2\n");
}

// A record of the table is marked by its row, one not written yet by its id:
// the same id marked twice is refused whichever way each mark went, and the
// commit keeps exactly the records marked either way, looked up or not.
TEST(file_index_marks, a_mark_by_the_row_and_a_mark_by_the_id_are_the_same_mark)
{
    kptest::tempdir dir;
    std::string path = dir.file("t.rec");
    full_backup(path);
    file_index_implp fi = file_index_impl::create(ustring(path.c_str()), 1);
    ASSERT_TRUE(fi->open_for_backup(true, 16, false, false));
    // A looked-up row (the walk's way), then one only marked.
    location loc;
    file_metadata md;
    uint8_t present = 0;
    ustring id;
    (void)fi->lookup_previous(element("/data/sub/f1", false, 300, 1, 200, 310), loc, md, present, id);
    ASSERT_EQ(present, 1);
    fi->mark_current(id);
    EXPECT_THROW(fi->mark_current(id), Exception);
    fi->mark_current(file_index_id(ustring("/data")));
    EXPECT_THROW(fi->mark_current(file_index_id(ustring("/data"))), Exception);
    // Marked before its record is written, and again after.
    ustring fresh = file_index_id(ustring("/data/new"));
    fi->mark_current(fresh);
    fi->insert_record(element("/data/new", false, 7, 1, 900, 20));
    EXPECT_THROW(fi->mark_current(fresh), Exception);
    // Written, then marked, then marked again.
    fi->insert_record(element("/data/newer", false, 7, 1, 950, 20));
    fi->mark_current(file_index_id(ustring("/data/newer")));
    EXPECT_THROW(fi->mark_current(file_index_id(ustring("/data/newer"))), Exception);
    ASSERT_TRUE(fi->commit());
    ASSERT_EQ(fi->close(), SQLITE_OK);
    EXPECT_EQ(shell(path, "SELECT file_name FROM tbl_file_idx_records ORDER BY file_name;"),
              "/data\nf1\nnew\nnewer\n");
    EXPECT_EQ(shell(path, "SELECT count(*) FROM tbl_file_idx_stats;"), "4\n");
}
