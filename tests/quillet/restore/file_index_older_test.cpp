// The file index of the older schema: a backup into a new file and the rows
// the sqlite3 shell reads, the upgrade of files made at older versions, the
// incremental change check with its commit, and the queries a recovery
// makes of such an index.
#include "quillet/restore/file_index_ex.h"

#include "tests/quillet/restore/file_index_fixture.h"

#include <gtest/gtest.h>

using namespace fitest;

namespace {

ustring u(const std::string &s)
{
    return ustring(s.c_str());
}

std::string hexid(const char *text)
{
    return file_index_id(ustring(text)).tostdstring();
}

// An index of the older schema opened for a first backup.
file_index_implp older(const std::string &path)
{
    file_index_implp fi = file_index_impl::create(u(path), 1);
    if (dynamic_cast<file_index *>(fi.get()) == nullptr) throw std::runtime_error("not the older schema");
    return fi;
}

void older_backup(const std::string &path)
{
    file_index_implp fi = older(path);
    ASSERT_TRUE(fi->open_for_backup(false, 16, false, false));
    uint32_t id = 0;
    ASSERT_TRUE(fi->insert_container(u("c_1"), 1000, u("/store"), 1, id));
    EXPECT_EQ(id, 1u);
    ASSERT_TRUE(fi->insert_container(u("c_2"), 500, u("/store"), 1, id));
    EXPECT_EQ(id, 2u);
    for (const DIRELEMp &e : tree())
        fi->insert_record(e);
    fi->commit();
    fi->close();
}

std::string le32hex(uint32_t v)
{
    char out[9];
    snprintf(out, sizeof out, "%02X%02X%02X%02X", v & 0xff, (v >> 8) & 0xff, (v >> 16) & 0xff, v >> 24);
    return out;
}

TEST(file_index_older, backup_into_a_new_file_leaves_the_rows_the_shell_reads)
{
    kptest::tempdir dir;
    std::string path = dir.file("old.rec");
    older_backup(path);
    EXPECT_EQ(shell(path, "PRAGMA user_version;"), "4\n");
    EXPECT_EQ(shell(path, "SELECT name FROM sqlite_master WHERE type='table' AND name LIKE 'tbl%' ORDER BY name;"),
              "tbl_backups\ntbl_containers\ntbl_file_idx_records\ntbl_ss_records\n");
    DIRELEMp f1 = tree()[2];
    uint32_t first = 0, second = 0, third = 0;
    f1->get_ext_times32(first, second, third);
    hashcode h;
    f1->indexhash(ustring(), h);
    EXPECT_EQ(shell(path, "SELECT id, parent_id, file_name, is_folder, hash, hex(metadata), size, header_size, "
                          "footer_size, coverage_size, offset, checksum, col1, col2, container_id FROM "
                          "tbl_file_idx_records WHERE file_name='f1';"),
              hexid("/data/sub/f1") + "|" + hexid("/data/sub") + "|f1|0|" + h.hexdigest().tostdstring() +
                  "|01000000" + le32hex(second) + "|300|10|5|310|200|43981|||1\n");
    EXPECT_EQ(shell(path, "SELECT parent_id, file_name, is_folder FROM tbl_file_idx_records WHERE id='" +
                              hexid("/data") + "';"),
              hexid("00000000-0000-0000-0000-000000000000") + "|/data|1\n");
    EXPECT_EQ(shell(path, "SELECT id, name, size, path, generation FROM tbl_containers;"),
              "1|c_1|1000|/store|1\n2|c_2|500|/store|1\n");
}

TEST(file_index_older, files_of_older_versions_are_upgraded)
{
    struct row {
        int version;           // stored version; -1: a file without tables
        bool records_column;   // container_id is added
        bool backups_columns;  // naturalId, endTime and basePath are added
        int after;             // version afterwards
    } rows[] = {{-1, false, false, 4}, {0, true, true, 3}, {1, true, true, 3},
                {2, true, false, 3},   {3, false, false, 3}, {7, false, false, 4}};
    for (const row &r : rows) {
        kptest::tempdir dir;
        std::string path = dir.file("up.rec");
        if (r.version >= 0) {
            poke(path, "CREATE TABLE tbl_file_idx_records(id TEXT, parent_id TEXT, file_name TEXT, is_folder "
                       "INTEGER, hash TEXT, metadata BLOB, size INTEGER, header_size INTEGER, footer_size INTEGER, "
                       "coverage_size INTEGER, offset INTEGER, checksum INTEGER, col1 TEXT, col2 TEXT, "
                       "PRIMARY KEY(id)) WITHOUT ROWID");
            poke(path, "CREATE TABLE tbl_backups(transactionID INTEGER, savesetName TEXT, backupLevel TEXT, "
                       "technology TEXT, startTime INTEGER, savesetRetention INTEGER, sizeInBytes INTEGER, "
                       "devicePath TEXT, zqhostName TEXT, zqUser TEXT, subspace TEXT, files TEXT, mdataFile TEXT, "
                       "xdr BLOB, jobId TEXT, isbackupdeleted INTEGER)");
            poke(path, "INSERT INTO tbl_file_idx_records(id, offset) VALUES('x', 7)");
            poke(path, ("PRAGMA user_version = " + std::to_string(r.version)).c_str());
        }
        file_index_implp fi = older(path);
        ASSERT_TRUE(fi->open_for_backup(true, 16, false, false)) << r.version;
        fi->commit();
        fi->close();
        EXPECT_EQ(shell(path, "PRAGMA user_version;"), std::to_string(r.after) + "\n") << r.version;
        if (r.version < 0) continue;
        EXPECT_EQ(shell(path, "SELECT count(*) FROM pragma_table_info('tbl_file_idx_records') WHERE "
                              "name='container_id';"),
                  r.records_column ? "1\n" : "0\n")
            << r.version;
        EXPECT_EQ(shell(path, "SELECT count(*) FROM pragma_table_info('tbl_backups') WHERE name IN "
                              "('naturalId','endTime','basePath');"),
                  r.backups_columns ? "3\n" : "0\n")
            << r.version;
    }
}

TEST(file_index_older, incremental_change_check_and_commit)
{
    kptest::tempdir dir;
    std::string path = dir.file("old.rec");
    older_backup(path);
    file_index_implp fi = older(path);
    ASSERT_TRUE(fi->open_for_backup(true, 16, false, false));

    std::vector<DIRELEMp> t = tree();
    location loc;
    file_metadata md;
    md.uid = 77;
    uint8_t found = 9;
    ustring id;
    EXPECT_EQ(fi->lookup_previous(t[2], loc, md, found, id), 2);
    EXPECT_EQ(found, 1);
    EXPECT_STREQ(id.c_str(), hexid("/data/sub/f1").c_str());
    EXPECT_EQ(loc.abs_offset, 200);
    EXPECT_EQ(loc.coverage_size, 310);
    EXPECT_EQ(loc.containerid, 1u);
    EXPECT_EQ(loc.chksum, 0xABCDu);
    EXPECT_EQ(md.uid, 0u);
    uint32_t first = 0, second = 0, third = 0;
    t[2]->get_ext_times32(first, second, third);
    EXPECT_EQ(md.creationTime, second);

    DIRELEMp changed = element("/data/sub/f1", false, 301, 1, 999, 311);
    location untouched;
    untouched.abs_offset = 5;
    EXPECT_EQ(fi->lookup_previous(changed, untouched, md, found, id), 1);
    EXPECT_EQ(found, 1);
    EXPECT_EQ(untouched.abs_offset, 5);
    EXPECT_EQ(untouched.media, (uint32_t)location::media_zqr);

    DIRELEMp fresh = element("/data/new", false, 1, 1, 0);
    EXPECT_EQ(fi->lookup_previous(fresh, loc, md, found, id), 0);
    EXPECT_EQ(found, 0);

    for (const char *keep : {"/data", "/data/sub", "/data/sub/f1"})
        fi->mark_current(file_index_id(u(keep)));
    EXPECT_THROW(fi->mark_current(file_index_id(u("/data"))), Exception);
    fi->update_record(changed);
    fi->insert_record(fresh);
    fi->mark_current(file_index_id(u("/data/new")));
    fi->commit();
    fi->close();
    EXPECT_EQ(shell(path, "SELECT file_name, size, offset FROM tbl_file_idx_records ORDER BY file_name;"),
              "/data|0|0\nf1|301|999\nnew|1|0\nsub|0|100\n");
}

TEST(file_index_older, queries_of_a_recovery)
{
    kptest::tempdir dir;
    std::string path = dir.file("old.rec");
    older_backup(path);
    file_index_implp fi = older(path);

    DIRELEM root;
    ASSERT_TRUE(fi->get_root_element(root));
    EXPECT_STREQ(root.getname().c_str(), "/data");
    EXPECT_TRUE(root.isdir());
    int64_t coverage = 0;
    ASSERT_TRUE(fi->get_root_coverage(coverage));
    EXPECT_EQ(coverage, 1000);
    std::map<uint32_t, DIRELEM> roots;
    ASSERT_TRUE(fi->get_root_elements(roots));
    ASSERT_EQ(roots.size(), 1u);
    EXPECT_EQ(roots.begin()->first, 1u);

    for (int mode : {0, 1, 2})
        EXPECT_EQ(fi->list_containers(mode).size(), 2u) << mode;
    uint64_t total = 12345;
    fi->get_total_size(total);
    EXPECT_EQ(total, 1500u);
    std::list<int64_t> offsets;
    fi->get_container_offsets(1, offsets);
    EXPECT_EQ(offsets, (std::list<int64_t>{-1, 0, 100, 200}));

    std::vector<upath> requested = {upath(u("/data/sub")), upath(u("/nope"))};
    std::vector<upath> links;
    file_index_selection chosen;
    file_index_container_offsets where;
    total = 0;
    ASSERT_TRUE(fi->select_paths(requested, links, chosen, where, total, false, false));
    ASSERT_EQ(requested.size(), 1u);
    EXPECT_STREQ(requested[0].image('/').c_str(), "/nope");
    ASSERT_EQ(chosen.size(), 1u);
    EXPECT_TRUE(chosen.front().second);
    EXPECT_EQ(where[1], (std::set<int64_t>{100, 200}));
    EXPECT_EQ(total, 15u + 310u);

    requested = {upath(u("/data/f2")), upath(u("/nope"))};
    std::vector<file_index_file_location> locations;
    total = 0;
    ASSERT_TRUE(fi->query_file_locations(requested, locations, total, false));
    ASSERT_EQ(locations.size(), 1u);
    EXPECT_EQ(locations[0].offset, 0);
    EXPECT_EQ(total, 50u);

    std::vector<ustring> folders;
    fi->get_folders_at(100, 1, folders);
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_STREQ(folders[0].c_str(), "/data/sub");

    location loc;
    ASSERT_TRUE(fi->lookup_by_path(upath(u("/data/sub/f1")), loc));
    EXPECT_EQ(loc.abs_offset, 200);
    EXPECT_FALSE(fi->lookup_by_path(upath(u("/nope")), loc));

    fi->shift_offsets({{150, 1000}, {1100, 1}});
    EXPECT_EQ(shell(path, "SELECT offset FROM tbl_file_idx_records WHERE file_name='f1';"), "1201\n");

    int64_t rec = 42;
    EXPECT_FALSE(fi->get_rec_index("x", rec));
    EXPECT_EQ(rec, 42);
}

TEST(file_index_older, containers_and_the_upgrade_container)
{
    kptest::tempdir dir;
    std::string path = dir.file("old.rec");
    older_backup(path);
    file_index_implp fi = older(path);
    EXPECT_FALSE(fi->update_container(u(""), u("n"), u("p"), 1));
    EXPECT_TRUE(fi->update_container(u("2"), u("c_2b"), u("/other"), 600));
    ASSERT_TRUE(fi->clear_containers());
    uint32_t id = 0;
    ASSERT_TRUE(fi->add_upgrade_container(u("1700000000"), u("/prev")));
    EXPECT_EQ(shell(path, "SELECT id, name, size, path, generation FROM tbl_containers;"),
              "1|1700000000.ss|0|/prev|0\n");

    file_index_run run;
    run.client_host = u("client1");
    run.device_path = u("/dev0");
    run.retention = u("100");
    file_index_asset a;
    a.backup_size = 4096;
    a.level = 0;
    run.assets["1700000000"] = a;
    EXPECT_FALSE(fi->write_backup_record(run, u("ss"), u("999")));
    ASSERT_TRUE(fi->write_backup_record(run, u("ss"), u("1700000000")));
    EXPECT_EQ(shell(path, "SELECT transactionID, backupLevel, technology, savesetRetention, sizeInBytes, basePath, "
                          "length(xdr) FROM tbl_backups;"),
              "1700000000|full|FBB|1700000100|4096|client1|0\n");
    ASSERT_TRUE(fi->add_upgrade_container(u("1700000000"), u("/prev")));
    ASSERT_TRUE(fi->insert_container(u("c"), 1, u("/p"), 3, id));
    EXPECT_EQ(shell(path, "SELECT id, size FROM tbl_containers;"), "1|0\n2|4096\n3|1\n");
    EXPECT_EQ(id, 3u);
}

} // namespace
