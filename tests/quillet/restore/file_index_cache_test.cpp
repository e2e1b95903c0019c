// A backup of more records than the page cache first holds: the cache grows
// while the backup's one transaction is open, and what the full and the
// incremental backup leave is what they wrote, every record.
#include "tests/quillet/restore/file_index_fixture.h"

#include <gtest/gtest.h>

using namespace fitest;

TEST(file_index_cache, many_records_through_a_full_and_an_incremental_backup)
{
    kptest::tempdir dir;
    std::string path = dir.file("t.rec");
    const int files = 20000; // several steps of the cache's growth
    auto file = [](int i, int64_t offset) {
        return element(("/data/d" + std::to_string(i % 50) + "/f" + std::to_string(i)).c_str(), false,
                       (uint64_t)i, 1, offset, 10);
    };
    {
        file_index_implp fi = file_index_impl::create(ustring(path.c_str()), 0);
        // The smallest cache the option gives, so that the run must grow it.
        ASSERT_TRUE(fi->open_for_backup(false, 1, false, false));
        fi->insert_record(top());
        for (int d = 0; d < 50; d++)
            fi->insert_record(element(("/data/d" + std::to_string(d)).c_str(), true, 0, 1, 0));
        for (int i = 0; i < files; i++)
            fi->insert_record(file(i, i * 100));
        ASSERT_TRUE(fi->commit());
        ASSERT_EQ(fi->close(), SQLITE_OK);
    }
    EXPECT_EQ(shell(path, "SELECT count(*) FROM tbl_file_idx_records;"), std::to_string(files + 51) + "\n");

    // Every third file is gone, every other remaining one moved; the rest is unchanged.
    file_index_implp fi = file_index_impl::create(ustring(path.c_str()), 1);
    ASSERT_TRUE(fi->open_for_backup(true, 1, false, false));
    ASSERT_TRUE(fi->create_parent_index());
    std::vector<DIRELEMp> dirs = {top()};
    for (int d = 0; d < 50; d++)
        dirs.push_back(element(("/data/d" + std::to_string(d)).c_str(), true, 0, 1, 0));
    int unchanged = 0, kept = 0, moved_count = 0;
    auto visit = [&](const DIRELEMp &e, int expected) {
        location loc;
        file_metadata md;
        uint8_t found = 0;
        ustring id;
        int r = fi->lookup_previous(e, loc, md, found, id);
        EXPECT_EQ(r, expected) << e->getpath().image('/').c_str();
        if (r == 2) unchanged++;
        fi->mark_current(id);
        e->change_state = (uint16_t)r;
        fi->update_record(e);
    };
    for (const DIRELEMp &e : dirs)
        visit(e, 2);
    for (int i = 0; i < files; i++) {
        if (i % 3 == 0) continue;
        kept++;
        bool moved = i % 2 == 0;
        moved_count += moved ? 1 : 0;
        DIRELEMp e = file(i, moved ? i * 100 + 7 : i * 100);
        if (moved) e->set_base_mtime(1700000001);
        visit(e, moved ? 1 : 2);
    }
    ASSERT_TRUE(fi->drop_parent_index());
    ASSERT_TRUE(fi->commit());
    ASSERT_EQ(fi->close(), SQLITE_OK);

    EXPECT_EQ(unchanged, 51 + kept - moved_count);
    EXPECT_EQ(shell(path, "SELECT count(*) FROM tbl_file_idx_records;"), std::to_string(kept + 51) + "\n");
    EXPECT_EQ(shell(path, "SELECT count(*) FROM tbl_file_idx_stats;"), std::to_string(kept + 51) + "\n");
    // Each remaining record holds the offset its backup gave it.
    EXPECT_EQ(
        shell(path,
              "SELECT count(*) FROM tbl_file_idx_records r JOIN tbl_file_idx_offsets o USING(rec_index) "
              "JOIN tbl_file_idx_stats s USING(rec_index) WHERE r.is_folder = 0 AND o.offset != "
              "s.size * 100 + (CASE WHEN s.size % 2 = 0 THEN 7 ELSE 0 END);"),
        "0\n");
    EXPECT_EQ(
        shell(path,
              "SELECT count(*) FROM tbl_file_idx_records WHERE CAST(substr(file_name, 2) AS INTEGER) % 3 "
              "= 0 AND is_folder = 0;"),
        "0\n");
}
