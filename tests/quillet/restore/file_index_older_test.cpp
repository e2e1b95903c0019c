// Index files of the older schema as earlier versions left them, made with
// the sqlite3 shell at each user_version from 0 to 7 (tables missing,
// version 2 without container_id, version 1 without the catalogue row's
// last three columns): each is opened through the factory, upgraded by a
// backup that builds on it, and read back, by the class and by the shell.
#include "quillet/restore/file_index.h"
#include "tests/quillet/restore/file_index_fixture.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <string>

namespace
{

using fitest::element;
using fitest::shell;

ustring u(const std::string &s)
{
    return ustring(s.c_str());
}

// Runs script in the sqlite3 shell on db (read-write); its output.
std::string script(const std::string &db, const std::string &sql)
{
    std::string cmd = "sqlite3 -batch '" + db + "' 2>&1";
    FILE *p = popen(cmd.c_str(), "w");
    if (p == nullptr) return "popen failed";
    fwrite(sql.data(), 1, sql.size(), p);
    return pclose(p) == 0 ? "" : "sqlite3 failed";
}

const char *const records_v2 =
    "CREATE TABLE tbl_file_idx_records(id TEXT, parent_id TEXT, file_name TEXT, is_folder INTEGER, hash "
    "TEXT, "
    "metadata BLOB, size INTEGER, header_size INTEGER, footer_size INTEGER, coverage_size INTEGER, offset "
    "INTEGER, checksum INTEGER, col1 TEXT, col2 TEXT, PRIMARY KEY(id)) WITHOUT ROWID;\n";
const char *const records_v3 =
    "CREATE TABLE tbl_file_idx_records(id TEXT, parent_id TEXT, file_name TEXT, is_folder INTEGER, hash "
    "TEXT, "
    "metadata BLOB, size INTEGER, header_size INTEGER, footer_size INTEGER, coverage_size INTEGER, offset "
    "INTEGER, checksum INTEGER, col1 TEXT, col2 TEXT, container_id INTEGER, PRIMARY KEY(id)) WITHOUT "
    "ROWID;\n";
const char *const backups_v1 =
    "CREATE TABLE tbl_backups(transactionID INTEGER, savesetName TEXT, backupLevel TEXT, technology TEXT, "
    "startTime INTEGER, savesetRetention INTEGER, sizeInBytes INTEGER, devicePath TEXT, zqhostName TEXT, "
    "zqUser "
    "TEXT, subspace TEXT, files TEXT, mdataFile TEXT, xdr BLOB, jobId TEXT, isbackupdeleted INTEGER);\n";
const char *const backups_v2 =
    "CREATE TABLE tbl_backups(transactionID INTEGER, savesetName TEXT, backupLevel TEXT, technology TEXT, "
    "startTime INTEGER, savesetRetention INTEGER, sizeInBytes INTEGER, devicePath TEXT, zqhostName TEXT, "
    "zqUser "
    "TEXT, subspace TEXT, files TEXT, mdataFile TEXT, xdr BLOB, jobId TEXT, isbackupdeleted INTEGER, "
    "naturalId "
    "TEXT, endTime INTEGER, basePath TEXT);\n";

TEST(file_index_older_versions, files_of_every_older_version_open_upgrade_and_read_back)
{
    struct row {
        int version;
        const char *records; // the records table as that version had it; null: missing
        const char *backups; // the catalogue row's table; null: missing
        int after;           // user_version after the backup
        const char *columns; // the columns added to (records, backups)
    } rows[] = {
        {0, nullptr, nullptr, 3, "1|3"}, // tables missing: all made now, the version stays old
        {0, records_v2, backups_v1, 3, "1|3"}, {1, records_v2, backups_v1, 3, "1|3"},
        {2, records_v2, backups_v2, 3, "1|3"}, {3, records_v3, backups_v2, 3, "1|3"},
        {4, records_v3, backups_v2, 4, "1|3"}, {5, records_v3, backups_v2, 4, "1|3"},
        {6, records_v3, backups_v2, 4, "1|3"}, {7, records_v3, backups_v2, 4, "1|3"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::to_string(r.version) + (r.records ? "" : " without tables"));
        kptest::tempdir dir;
        std::string path = dir.file("old.rec");
        std::string sql;
        if (r.records != nullptr) {
            sql += r.records;
            // One element of the previous backup, at offset 7 of its container
            // (container 1, whether the version records it or not).
            const bool hascontainer = r.records == records_v3;
            sql +=
                std::string("INSERT INTO tbl_file_idx_records(id, parent_id, file_name, is_folder, size, ") +
                "header_size, footer_size, coverage_size, offset, checksum" +
                (hascontainer ? ", container_id" : "") + ") VALUES('" +
                file_index_id(u("/old/kept")).tostdstring() + "', 'p', 'kept', 0, 5, 1, 2, 30, 7, 99" +
                (hascontainer ? ", 1" : "") + ");\n";
        }
        if (r.backups != nullptr) sql += r.backups;
        sql += "PRAGMA user_version = " + std::to_string(r.version) + ";\n";
        ASSERT_EQ(script(path, sql), "");

        file_index_implp fi = file_index_impl::create(u(path), 1);
        ASSERT_NE(dynamic_cast<file_index *>(fi.get()), nullptr);
        ASSERT_TRUE(fi->open_for_backup(true, 16, false, false));
        fi->mark_current(file_index_id(u("/old/kept")));
        uint32_t id = 0;
        ASSERT_TRUE(fi->insert_container(u("c_1"), 100, u("/store"), 1, id));
        fi->insert_record(element("/new", false, 4, 1, 64));
        fi->mark_current(file_index_id(u("/new")));
        fi->commit();
        fi->close();

        EXPECT_EQ(shell(path, "PRAGMA user_version;"), std::to_string(r.records ? r.after : 4) + "\n");
        EXPECT_EQ(
            shell(path,
                  "SELECT (SELECT count(*) FROM pragma_table_info('tbl_file_idx_records') WHERE "
                  "name='container_id') || '|' || (SELECT count(*) FROM pragma_table_info('tbl_backups') "
                  "WHERE name IN ('naturalId','endTime','basePath'));"),
            std::string(r.columns) + "\n");
        // The kept element of the older file reads back whole, in container 1.
        if (r.records != nullptr) {
            EXPECT_EQ(shell(path,
                            "SELECT file_name, offset, coverage_size, container_id FROM tbl_file_idx_records "
                            "WHERE file_name='kept';"),
                      "kept|7|30|1\n");
        }
        EXPECT_EQ(shell(path, "SELECT file_name, offset, container_id FROM tbl_file_idx_records WHERE "
                              "file_name='new';"),
                  "new|64|1\n");

        // A reader (a recovery) finds both through the class.
        file_index_implp reader = file_index_impl::create(u(path), 1);
        ::location loc;
        if (r.records != nullptr) {
            ASSERT_TRUE(reader->lookup_by_path(upath(u("/old/kept")), loc));
            EXPECT_EQ(loc.abs_offset, 7);
            EXPECT_EQ(loc.coverage_size, 30);
            EXPECT_EQ(loc.containerid, 1u);
        }
        ASSERT_TRUE(reader->lookup_by_path(upath(u("/new")), loc));
        EXPECT_EQ(loc.abs_offset, 64);
        EXPECT_EQ(reader->list_containers(0).size(), 1u);
        reader->close();
    }
}

} // namespace
