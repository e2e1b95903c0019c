// The file index a backup writes and the next backup and a recovery read:
// the factory's choice of implementation, the stored schema and rows as the
// sqlite3 shell reads them, the incremental update in place with its commit,
// the change check, containers, offsets, restore selections, crawl data and
// writer tables, and damaged indexes (rings of parent links, bad metadata);
// then the older schema: its upgrade by stored version, its change check and
// the queries a recovery makes of it.
#include "quillet/base/platerror.h"
#include "quillet/restore/file_index_ex.h"
#include "tests/quillet/outputlines.h"
#include "tests/quillet/restore/file_index_fixture.h"
#include "tests/support/textfiles.h"

#include <algorithm>
#include <errno.h>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>

using namespace fitest;

namespace
{

// The conversion goes through a C string, so a text with an embedded NUL would arrive cut at it;
// the paths, names and messages given here hold none.
ustring u(const std::string &s)
{
    return ustring(s.c_str());
}

// The id of a path or sentinel text as it is stored and printed. The tests build expected shell
// output and SQL conditions from it, so they follow the id function instead of repeating digests.
std::string hexid(const char *text)
{
    return file_index_id(ustring(text)).tostdstring();
}

// The second argument 1 opens the file as an existing index, where 0 starts a new one. The stored
// version then picks the implementation. No backup transaction is begun: queries work on the
// handle at once, while a test that writes records calls open_for_backup first.
file_index_implp reopen(const std::string &path)
{
    return file_index_impl::create(u(path), 1);
}

} // namespace

// The older implementation is the class file_index, so a dynamic_cast to it that gives null means
// the current one was chosen. Versions 8 to 10 are current; those on either side, 7 and 11, and an
// unset 0 go to the older class.
TEST(file_index_create, version_picks_the_implementation)
{
    kptest::tempdir dir;
    // A missing file opened as existing is an empty database of version 0.
    file_index_implp missing = reopen(dir.file("missing.rec"));
    EXPECT_NE(dynamic_cast<file_index *>(missing.get()), nullptr);
    // The caller holds the sole reference, so letting go of the pointer destroys the index and its
    // connection with it.
    EXPECT_EQ(missing.use_count(), 1);

    // The boundary versions on both sides of the range are listed, so widening or narrowing it by
    // one breaks a row here.
    struct {
        int version;
        bool current;
    } cases[] = {{7, false}, {8, true}, {9, true}, {10, true}, {11, false}, {0, false}};
    for (const auto &c : cases) {
        std::string path = dir.file("v" + std::to_string(c.version) + ".rec");
        poke(path, ("PRAGMA user_version = " + std::to_string(c.version)).c_str());
        file_index_implp fi = reopen(path);
        // Both sides are truth values: for version 8 the cast gives null, the comparison is true
        // and current is true; for version 7 the cast succeeds and both are false.
        EXPECT_EQ(dynamic_cast<file_index *>(fi.get()) == nullptr, c.current) << c.version;
        EXPECT_EQ(fi->get_version(), c.version);
        // Not existing: always the current implementation.
        file_index_implp fresh = file_index_impl::create(u(path), 0);
        EXPECT_EQ(dynamic_cast<file_index *>(fresh.get()), nullptr);
    }
    // SQLite creates a missing file but not a missing folder, so this open fails, unlike that of
    // missing.rec above.
    EXPECT_THROW(reopen(dir.file("no/such/folder.rec")), Exception);
}

// The refusal comes from the factory itself, before a query touches the tables. Triggers, views, a
// missing column and defaults that are expressions are each refused with a message that names the
// object.
TEST(file_index_create, a_previous_index_with_code_in_its_schema_is_refused_and_one_of_ours_opens)
{
    kptest::tempdir dir;
    // An index a backup wrote: it reopens as the previous backup's.
    std::string ours = dir.file("ours.rec");
    {
        // The inner block ends the handle's life before the file is opened again below, so the
        // reopen meets no open transaction.
        file_index_implp fi = file_index_impl::create(u(ours), 0);
        ASSERT_TRUE(fi->open_for_backup(false, 0, false, false));
        fi->close();
    }
    EXPECT_NO_THROW(reopen(ours)->close());
    const char *records =
        "CREATE TABLE tbl_file_idx_records(id TEXT PRIMARY KEY, parent_id TEXT, file_name TEXT)";
    // Each row gives the SQL that builds a file and the end of the message expected for it. The
    // view's row sets no version, so its file is of version 0 and the check holds there too, not
    // just for versions 8 to 10. That view counts up without a limit, so a query that read it to
    // the end would never return.
    struct row {
        std::string sql;
        const char *refusal;
    } rows[] = {
        {std::string(records) +
             "; CREATE TABLE log(x); CREATE TRIGGER t AFTER UPDATE ON tbl_file_idx_records "
             "BEGIN INSERT INTO log VALUES (1); END; PRAGMA user_version = 9",
         "it holds the trigger 't'"},
        {"CREATE TABLE r(id, parent_id, file_name); CREATE VIEW tbl_file_idx_records AS WITH RECURSIVE "
         "c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT x AS id, x AS parent_id, x AS file_name "
         "FROM c",
         "it holds the view 'tbl_file_idx_records'"},
        {"CREATE TABLE tbl_file_idx_records(id TEXT, file_name TEXT); PRAGMA user_version = 9",
         "the table 'tbl_file_idx_records' has no column 'parent_id'"},
        {std::string(records) + "; ALTER TABLE tbl_file_idx_records ADD COLUMN big BLOB DEFAULT "
                                "(zeroblob(900000000)); PRAGMA user_version = 9",
         "the column 'big' of the table 'tbl_file_idx_records' has an expression as its default"},
        {std::string(records) + "; CREATE TABLE tbl_backups(id INTEGER, t TEXT DEFAULT (upper('a'))); "
                                "PRAGMA user_version = 9",
         "the column 't' of the table 'tbl_backups' has an expression as its default"},
    };
    int n = 0;
    for (const row &r : rows) {
        // A file of its own for each row keeps one row's tables from causing the refusal of the
        // next.
        std::string path = dir.file("crafted" + std::to_string(n++) + ".rec");
        poke(path, r.sql.c_str());
        try {
            reopen(path);
            // ADD_FAILURE records the failure without throwing, so the handler below sees
            // exceptions of reopen alone, and the loop goes on with the remaining rows.
            ADD_FAILURE() << "opened " << r.sql;
        } catch (const Exception &e) {
            EXPECT_EQ(std::string(e.what()),
                      std::string("The file index is not one this system writes: ") + r.refusal);
        }
    }
}

// The files here are made by the sqlite3 program and not by the library the index is linked with,
// so the version is read from a header another writer laid down.
TEST(file_index_create, files_of_the_shell_a_backup_and_a_non_database)
{
    kptest::tempdir dir;
    for (int version : {0, 7, 8, 9, 10, 11}) {
        std::string path = dir.file("s" + std::to_string(version) + ".rec");
        // The shell's error output is joined to its normal output. An empty text therefore means
        // that the tool ran and reported nothing, which the next line requires before the index is
        // opened.
        std::string made = kptest::command_output(
            "sqlite3 '" + path + "' 'CREATE TABLE t(x); PRAGMA user_version = " + std::to_string(version) +
            ";' 2>&1");
        ASSERT_EQ(made, "") << version;
        file_index_implp fi = reopen(path);
        bool current = version >= 8 && version <= 10;
        EXPECT_EQ(dynamic_cast<file_index *>(fi.get()) == nullptr, current) << version;
        EXPECT_EQ(fi->get_version(), version);
    }
    // An index a backup wrote is opened as the current schema and reads back.
    std::string written = dir.file("backup.rec");
    full_backup(written);
    file_index_implp fi = reopen(written);
    EXPECT_EQ(dynamic_cast<file_index *>(fi.get()), nullptr);
    DIRELEM root;
    ASSERT_TRUE(fi->get_root_element(root));
    EXPECT_STREQ(root.getname().c_str(), "/data");
    // Bytes that are no database fail the version read, not later.
    std::ofstream(dir.file("text.rec")) << std::string(4096, 'x');
    try {
        reopen(dir.file("text.rec"));
        FAIL() << "a text file opened as an index";
    } catch (const Exception &e) {
        // The error code of SQLite itself must come through the exception, so a caller can tell a
        // file that is no database from one that is damaged or locked.
        EXPECT_EQ(e.errcode(), SQLITE_NOTADB);
    }
}

// The missing file gives version 0 and thus the older class. What that class lacks is answered in
// different ways: some calls throw, some return false, and inserting the metadata of no writers
// succeeds, so a backup need not know which class it holds.
TEST(file_index_create, older_schema_answers_what_it_lacks_as_the_interface_says)
{
    kptest::tempdir dir;
    file_index_implp fi = reopen(dir.file("old.rec"));
    file_index_crawl_entry entry;
    // The exception type is ufailure and not Exception. A caller that handles Exception alone
    // would let this one pass, which is why the next case catches it by its standard base.
    EXPECT_THROW(fi->get_crawl_entry(entry, 1, true), ufailure);
    try {
        (void)fi->get_max_container_id();
        ADD_FAILURE() << "an older index gave a container id";
    } catch (const std::exception &x) { // the handler every other failure reaches
        ASSERT_NE(dynamic_cast<const ufailure *>(&x), nullptr);
        EXPECT_EQ(dynamic_cast<const ufailure &>(x).code(), ENOSYS);
        // The text is compared whole, so a change of its wording in the interface shows up here.
        EXPECT_STREQ(x.what(), "No implementaion for file_index::get_max_container_id()");
    }
    int64_t rec = 0;
    EXPECT_FALSE(fi->get_rec_index("x", rec));
    stringlist names;
    EXPECT_FALSE(fi->get_all_writer_names(names));
    EXPECT_TRUE(fi->insert_bmr_metadata(file_index_writers(), 0));
    EXPECT_EQ(fi->close(), SQLITE_OK);
    EXPECT_EQ(fi->close(), SQLITE_OK); // a second close finds nothing to close
}

// Every value is read by the sqlite3 shell, so a mistake that the index's own writer and reader
// share cannot hide. The expected rows come from the fixture's tree: top, sub, f1, f2, link and
// big take rec_index 1 to 6 in the order of insertion.
TEST(file_index_schema, full_backup_leaves_the_tables_version_and_rows_the_shell_reads)
{
    kptest::tempdir dir;
    std::string path = dir.file("t.rec");
    full_backup(path);

    EXPECT_EQ(shell(path, "PRAGMA user_version;"), "10\n");
    // The name filter keeps indexes and other objects out of the comparison, and the sorting makes
    // it independent of the order in which the tables were created.
    EXPECT_EQ(
        shell(path, "SELECT name FROM sqlite_master WHERE type='table' AND name LIKE 'tbl%' ORDER BY name;"),
        "tbl_backups\ntbl_containers\ntbl_file_idx_offsets\ntbl_file_idx_records\ntbl_file_idx_stats\n"
        "tbl_ss_records\n");
    // Pages of 4 KiB: a changed row costs an incremental one block of its own, not 64 KiB.
    EXPECT_EQ(shell(path, "PRAGMA page_size;"), "4096\n");
    // Ids are digests of path images; the top's parent is the sentinel's id.
    EXPECT_EQ(shell(path,
                    "SELECT id, parent_id, file_name, is_folder FROM tbl_file_idx_records ORDER BY rec_index "
                    "LIMIT 3;"),
              hexid("/data") + "|" + hexid("00000000-0000-0000-0000-000000000000") + "|/data|1\n" +
                  hexid("/data/sub") + "|" + hexid("/data") + "|sub|1\n" + hexid("/data/sub/f1") + "|" +
                  hexid("/data/sub") + "|f1|0\n");
    // One record is spread over three tables joined by rec_index. The checksum is the fixture's
    // 0xABCD in decimal: 43981.
    EXPECT_EQ(shell(path,
                    "SELECT o.offset, s.size, s.header_size, s.footer_size, s.coverage_size, s.checksum, "
                    "s.container_id FROM tbl_file_idx_records r JOIN tbl_file_idx_offsets o USING(rec_index) "
                    "JOIN tbl_file_idx_stats s USING(rec_index) WHERE r.file_name='f1';"),
              "200|300|10|5|310|43981|1\n");
    // The numbers are stored as JSON strings. The mode 33188 is 0100644 in octal, and dataAtRecord
    // says that the data lie at the row's own container and offset, so neither is repeated in the
    // text. A stateChange of 8 is the container's generation 1 times 8 plus a change state of 0.
    EXPECT_EQ(
        shell(path, "SELECT metadata FROM tbl_file_idx_stats s JOIN tbl_file_idx_records r USING(rec_index) "
                    "WHERE r.file_name='f1';"),
        "{\"metadata\":{\"creationTime\":\"1690000000\",\"modificationTime\":\"1700000000\",\"accessTime\":"
        "\"1710000000\",\"uid\":\"1000\",\"gid\":\"100\",\"mode\":\"33188\",\"dataAtRecord\":\"1\","
        "\"dataCoverage\":\"310\",\"stateChange\":\"8\"}}\n");
    // Two containers are listed although the tree also uses 0x40000005: the container of a single
    // large file has no row here, and list_containers derives it from the records.
    EXPECT_EQ(shell(path, "SELECT id, name, size, path, generation FROM tbl_containers;"),
              "1|c_1|1000|/store|1\n2|c_2|500|/store|1\n");
    // The stored hash is the element's index digest without owner, group and mode.
    hashcode h;
    // Element 2 of the tree is f1, which was inserted third and so has rec_index 3. Leaving the
    // owner out of the hash is what lets a later backup tell a change of owner from a change of
    // content.
    tree()[2]->indexhash_nouid(ustring(), h);
    EXPECT_EQ(shell(path, "SELECT hash FROM tbl_file_idx_stats WHERE rec_index=3;"),
              h.hexdigest().tostdstring() + "\n");
}

// The run's description ends up in two places, a row of tbl_backups and a blob in tbl_ss_records.
// Both are read back, and the list of files must be the same text in each.
TEST(file_index_schema, backup_row_and_save_set_blob)
{
    kptest::tempdir dir;
    std::string path = dir.file("t.rec");
    full_backup(path);
    file_index_implp fi = reopen(path);
    file_index_run run;
    run.client_host = u("client1");
    run.device_path = u("/dev0");
    run.appliance_host = u("appl");
    // The quote and the statement after it must arrive as plain text. If they were pasted into the
    // SQL, the table queried below would be gone or the text cut.
    run.appliance_user = u("user'; DROP TABLE tbl_backups;--");
    run.job_id = u("job7");
    run.retention = u("100");
    run.shadow_copy_set = u("set1");
    file_index_asset a;
    a.natural_id = u("nat");
    a.backup_size = 4096;
    // Level 1 is stored as the word incr; the test of the older schema further down shows level 0
    // becoming full.
    a.level = 1;
    a.metadata_folder = u("/meta");
    a.container_folder = u("/cont");
    a.container_names = {u("c_1"), u("c_2")};
    a.mount_type = u("BMR");
    a.system_info_json = u("{\"HostInfo\":{}}");
    // The key is in lower case and is asked for below as TX12. The look-up ignores case, and the
    // row takes the spelling of the request.
    run.assets["tx12"] = a;

    // A transaction without an asset gives false. The shell then prints a single row, so the
    // refused call left none behind.
    EXPECT_FALSE(fi->write_backup_record(run, u("ss"), u("other")));
    ASSERT_TRUE(fi->write_backup_record(run, u("ss"), u("TX12")));
    EXPECT_EQ(
        shell(path,
              "SELECT transactionID, savesetName, backupLevel, technology, savesetRetention, sizeInBytes, "
              "zqUser, mdataFile, isbackupdeleted, naturalId, mountType FROM tbl_backups;"),
        "TX12|ss|incr|FBB|100|4096|user'; DROP TABLE tbl_backups;--|{\"HostInfo\":{}}|0|nat|BMR\n");
    // The list names the stub under the client, the index file under the last part of the metadata
    // folder and each container under that of its folder: /meta becomes meta/TX12.rec and /cont
    // becomes cont/c_1.
    std::string files =
        "{\"files\":[{\"file\":{\"name\":\"client1/TX12\",\"type\":\"stub\"}},{\"file\":{\"name\":"
        "\"meta/TX12.rec\",\"type\":\"metadata\"}},{\"file\":{\"name\":\"cont/c_1\",\"type\":"
        "\"data\"}},{\"file\":{\"name\":\"cont/c_2\",\"type\":\"data\"}}]}";
    EXPECT_EQ(shell(path, "SELECT files FROM tbl_backups;"), files + "\n");

    // The blob, read back as the shell hands out its bytes.
    std::string hex = shell(path, "SELECT hex(xdr) FROM tbl_ss_records;");
    ASSERT_GT(hex.size(), 2u);
    std::string bytes;
    // Two digits make one byte. The loop ends at the newline that the shell puts after the value,
    // which would otherwise reach stoi.
    for (size_t i = 0; i + 1 < hex.size() && hex[i] != '\n'; i += 2)
        bytes.push_back((char)std::stoi(hex.substr(i, 2), nullptr, 16));
    std::map<std::string, std::string> ss;
    // The length is passed beside the pointer because the blob holds binary lengths with zero
    // bytes, where a C string would end.
    ASSERT_TRUE(file_index_ssblob_read(bytes.data(), bytes.size(), ss));
    // The size is taken before the look-ups by [] below, which would add a missing key with an
    // empty value and so hide its absence.
    EXPECT_EQ(ss.size(), 9u);
    // The map sorts by bytes, in which capitals come before small letters, so *ACTUAL_HOST is
    // first and *backup start time last.
    EXPECT_EQ(ss.begin()->first, "*ACTUAL_HOST");
    EXPECT_EQ(ss.rbegin()->first, "*backup start time");
    EXPECT_EQ(ss["*FBB_LEVEL"], "1");
    EXPECT_EQ(ss["*FBB_BACKUP_VOLUME_LENGTH"], "4096");
    EXPECT_EQ(ss["*SAVESET_ZQ_PATH"], files);
    EXPECT_EQ(ss["*BlockBasedBackup"], "No");
    EXPECT_EQ(ss["*VOLUME_GUID"], "");
    EXPECT_EQ(shell(path, "SELECT ss_name, ss_time FROM tbl_ss_records;"), "ss|TX12\n");
}

// The reader must accept a blob completely or leave the caller's map as it was. Half of a damaged
// blob would otherwise look like a complete but shorter set of attributes.
TEST(file_index_ssblob, damaged_blobs_are_refused_whole)
{
    // The blob starts with an 8-byte count, lowest byte first. The entry for a takes the 18 bytes
    // from offset 8, and the entry for b begins at 26. The cases below cut and reorder the blob at
    // these places; for instance, a count of 2 followed by the 18 bytes twice makes the repeated
    // key.
    std::string good = file_index_ssblob({{"a", "1"}, {"b", ""}});
    std::map<std::string, std::string> m{{"keep", "me"}};
    struct {
        const char *what;
        std::string blob;
    } cases[] = {
        {"empty", ""},
        {"cut in a length", good.substr(0, 12)},
        {"cut in a value", good.substr(0, good.size() - 9)},
        {"trailing byte", good + "x"},
        {"huge count", std::string("\xff\xff\xff\xff\xff\xff\xff\x7f", 8)},
        {"repeated key", std::string("\x02\0\0\0\0\0\0\0", 8) + good.substr(8, 18) + good.substr(8, 18)},
        {"keys out of order", std::string("\x02\0\0\0\0\0\0\0", 8) + good.substr(26) + good.substr(8, 18)},
    };
    for (const auto &c : cases) {
        // The map is handed to every case with the one entry keep. A size of 1 after the call
        // shows that nothing was added and nothing cleared.
        EXPECT_FALSE(file_index_ssblob_read(c.blob.data(), c.blob.size(), m)) << c.what;
        EXPECT_EQ(m.size(), 1u) << c.what;
    }
    // A successful read replaces the content: keep is gone afterwards and not merged with a and b.
    ASSERT_TRUE(file_index_ssblob_read(good.data(), good.size(), m));
    EXPECT_EQ(m, (std::map<std::string, std::string>{{"a", "1"}, {"b", ""}}));
}

// The order of a later backup: open for update, build the parent index, look up, mark and write
// each element, drop the parent index, commit, close. Rows that were never marked are deleted by
// the commit, so the index ends up describing the new state alone.
TEST(file_index_write, incremental_backup_updates_in_place_and_drops_what_disappeared)
{
    kptest::tempdir dir;
    std::string path = dir.file("t.rec");
    full_backup(path);

    file_index_implp fi = reopen(path);
    ASSERT_TRUE(fi->open_for_backup(true, 4, false, false));
    // The backup's one exclusive transaction keeps every other connection out.
    EXPECT_THROW(poke(path, "SELECT count(*) FROM tbl_file_idx_records"), Exception);
    ASSERT_TRUE(fi->create_parent_index());
    // "/data/sub" and its file disappeared; "/data/new" appeared; f2 changed.
    std::vector<DIRELEMp> now = {
        top(), element("/data/f2", false, 41, 2, 60, 50), element("/data/link", false, 0, 1, -1),
        element("/data/big", false, 9000, 0x40000005, 0, 9100), element("/data/new", false, 7, 3, 0, 20)};
    // The results are 0 for an element the index does not know, 1 for one that must be read again
    // and 2 for an unchanged one. The values stand in the order of the list above: only f2 gives 1
    // and only new gives 0.
    std::vector<int> expect = {2, 1, 2, 2, 0};
    for (size_t i = 0; i < now.size(); i++) {
        location loc;
        file_metadata md;
        // The value 9 is neither of the two answers, so a look-up that failed to set the flag
        // would be noticed.
        uint8_t found = 9;
        ustring id;
        int r = fi->lookup_previous(now[i], loc, md, found, id);
        EXPECT_EQ(r, expect[i]) << now[i]->getpath().image('/').c_str();
        // The id is filled in for an unknown element as well, because the caller needs it for
        // mark_current whatever the result.
        EXPECT_EQ(id, file_index_path_id(now[i]->getpath()));
        EXPECT_EQ(found, r == 0 ? 0 : 1);
        // Only an unchanged element is checked for its old location, since its stored data are
        // reused from there.
        if (r == 2) {
            EXPECT_EQ(loc.abs_offset, now[i]->location().abs_offset);
            EXPECT_EQ(loc.media, (uint32_t)location::media_zqr);
            EXPECT_EQ(md.uid, 1000u);
        }
        // Marking puts the id into the list of what this backup saw. An element that is written
        // but not marked would be treated by the commit as having disappeared.
        fi->mark_current(id);
        now[i]->change_state = (uint16_t)(r == 0 ? 0 : r);
        if (r == 0)
            fi->insert_record(now[i]);
        else
            fi->update_record(now[i]);
    }
    // Each id may be marked once. A second mark throws, so a walk that delivers the same path
    // twice is noticed instead of being silently merged.
    EXPECT_THROW(fi->mark_current(file_index_path_id(now[0]->getpath())), Exception);
    ASSERT_TRUE(fi->drop_parent_index());
    ASSERT_TRUE(fi->commit());
    // The statements kept prepared for the records must not hold the connection open.
    EXPECT_EQ(fi->close(), SQLITE_OK);

    // Of the six old rows sub and f1 are gone, new is added, and the two tables joined by
    // rec_index shrink to the same five. No offset or stats row may outlive its record.
    EXPECT_EQ(shell(path, "SELECT file_name FROM tbl_file_idx_records ORDER BY file_name;"),
              "/data\nbig\nf2\nlink\nnew\n");
    EXPECT_EQ(shell(path, "SELECT count(*) FROM tbl_file_idx_offsets;"), "5\n");
    EXPECT_EQ(shell(path, "SELECT count(*) FROM tbl_file_idx_stats;"), "5\n");
    EXPECT_EQ(shell(path,
                    "SELECT o.offset, s.size FROM tbl_file_idx_records r JOIN tbl_file_idx_offsets o "
                    "USING(rec_index) JOIN tbl_file_idx_stats s USING(rec_index) WHERE r.file_name='f2';"),
              "60|41\n");
    // Neither the helper index nor the list of marked ids may stay in the finished file.
    EXPECT_EQ(
        shell(path,
              "SELECT name FROM sqlite_master WHERE name IN ('parent_id_idx','tbl_curr_backup_records');"),
        "");
    // A commit adds no row here; that is the work of write_backup_record, which this test does not
    // call.
    EXPECT_EQ(shell(path, "SELECT count(*) FROM tbl_backups;"), "0\n");
    EXPECT_EQ(shell(path, "PRAGMA user_version;"), "10\n");
}

// When a file in front grows, all objects behind it in the container move. Their metadata text
// says that the data lie at the record, so a new offset is enough and the larger stats row is left
// untouched, which keeps the next incremental copy of the index small.
TEST(file_index_write, a_record_moved_by_the_objects_before_it_rewrites_its_offset_alone)
{
    kptest::tempdir dir;
    std::string path = dir.file("t.rec");
    full_backup(path);
    const char *stats =
        "SELECT s.metadata, s.size, s.coverage_size, s.container_id FROM tbl_file_idx_stats s "
        "JOIN tbl_file_idx_records r USING(rec_index) WHERE r.file_name='f1';";
    std::string before = shell(path, stats);

    // f1 unchanged, its object moved from 200 to 4296 by a grown file before it.
    file_index_implp fi = reopen(path);
    ASSERT_TRUE(fi->open_for_backup(true, 4, false, false));
    DIRELEMp f1 = element("/data/sub/f1", false, 300, 1, 4296, 310);
    // Only f1 is marked, so the commit drops every other row; the queries below therefore name f1.
    fi->mark_current(file_index_path_id(f1->getpath()));
    fi->update_record(f1);
    ASSERT_TRUE(fi->commit());
    EXPECT_EQ(fi->close(), SQLITE_OK);

    EXPECT_EQ(shell(path, stats), before);
    EXPECT_EQ(shell(path, "SELECT o.offset FROM tbl_file_idx_offsets o JOIN tbl_file_idx_records r "
                          "USING(rec_index) WHERE r.file_name='f1';"),
              "4296\n");
    // The vector is needed for the call alone and lives until the end of the statement. The count
    // of 0 shows that the moved offset still agrees with the unchanged text.
    EXPECT_EQ(reopen(path)->unsure_locations(*std::make_unique<std::vector<ustring>>(), 5), 0u);
    // Both readers of a record's data place them at its moved object.
    file_index_implp back = reopen(path);
    int64_t rec = 0, size = 0;
    ASSERT_TRUE(back->get_rec_index(file_index_path_id(f1->getpath()).c_str(), rec));
    location loc;
    file_metadata md;
    ASSERT_TRUE(back->get_record_stats(rec, size, loc, md));
    EXPECT_EQ(md.dataContainerId, 1);
    // The text stores no offset for this record. The reader takes it from the row, so it gives
    // 4296 and not the former 200.
    EXPECT_EQ(md.dataOffset, 4296u);
    EXPECT_EQ(md.dataCoverage, 310u);
    location prev;
    file_metadata pmd;
    uint8_t found = 0;
    ustring id;
    // The change check counts the moved file as unchanged, since the location is not part of what
    // is compared.
    EXPECT_EQ(back->lookup_previous(f1, prev, pmd, found, id), 2);
    EXPECT_EQ(found, 1);
    EXPECT_EQ(prev.abs_offset, 4296);
    EXPECT_EQ(pmd.dataContainerId, 1);
    EXPECT_EQ(pmd.dataOffset, 4296u);
}

// When only a file's metadata change, the new entry holds a header without data. Two places must
// then be kept apart: the row points to the new header, and the metadata text points back to the
// data of the earlier backup.
TEST(file_index_write, an_entry_written_without_its_data_names_where_its_data_lie)
{
    kptest::tempdir dir;
    std::string path = dir.file("t.rec");
    full_backup(path);

    file_index_implp fi = reopen(path);
    ASSERT_TRUE(fi->open_for_backup(true, 4, false, false));
    // f1's mode changed: its new header lies in container 3, its data stay
    // where the full stored them (container 1 at 200).
    DIRELEMp f1 = element("/data/sub/f1", false, 300, 3, 0, 40);
    // The stored mode is 0100644, so 0100600 is the change that gives rise to the entry.
    f1->set_unixattrs(0100600, 1000, 100);
    // The four settings carry the old place of the data: container 1, offset 200, length 310. The
    // 0 in the last one says that the element's own location, container 3 at 0, is not the place
    // of its data.
    f1->set_prevcontainer(1);
    f1->set_prevoffset(200);
    f1->set_prevlength(310);
    f1->set_useelemloc(0);
    fi->mark_current(file_index_path_id(f1->getpath()));
    fi->update_record(f1);
    ASSERT_TRUE(fi->commit());
    EXPECT_EQ(fi->close(), SQLITE_OK);

    // The row locates the header, which a restore walks to; its metadata the data.
    EXPECT_EQ(shell(path,
                    "SELECT s.container_id, o.offset, s.coverage_size FROM tbl_file_idx_records r JOIN "
                    "tbl_file_idx_offsets o USING(rec_index) JOIN tbl_file_idx_stats s USING(rec_index) "
                    "WHERE r.file_name='f1';"),
              "3|0|40\n");
    file_index_implp back = reopen(path);
    int64_t rec = 0, size = 0;
    ASSERT_TRUE(back->get_rec_index(file_index_path_id(f1->getpath()).c_str(), rec));
    location loc;
    file_metadata md;
    ASSERT_TRUE(back->get_record_stats(rec, size, loc, md));
    // loc describes the header and md the data. A reader that took the data from loc would find
    // the 40 bytes of the header's region in container 3.
    EXPECT_EQ(loc.containerid, 3u);
    EXPECT_EQ(md.dataContainerId, 1);
    EXPECT_EQ(md.dataOffset, 200u);
    EXPECT_EQ(md.dataCoverage, 310u);
    EXPECT_EQ(md.mode, 0100600u);
}

// Opening for an update checks the tables and answers false, so the caller can fall back to a full
// backup. The factory accepts the same file, because its own check concerns what is present and
// not which tables are complete.
TEST(file_index_write, an_existing_index_that_fails_validation_is_refused)
{
    kptest::tempdir dir;
    std::string path = dir.file("t.rec");
    full_backup(path);
    poke(path, "DROP TABLE tbl_ss_records");
    EXPECT_FALSE(reopen(path)->open_for_backup(true, 16, false, false));
    full_backup(dir.file("u.rec"));
    // Writer tables asked of an index that has none.
    EXPECT_FALSE(reopen(dir.file("u.rec"))->open_for_backup(true, 16, true, false));
}

// The fourth argument of open_for_backup decides whether an element that could not be read leaves
// a trace. Without it the insert still reports success but stores no row; with it a row is kept
// that has error codes and no location.
TEST(file_index_write, skipped_elements_follow_the_persist_switch)
{
    kptest::tempdir dir;
    for (bool persist : {false, true}) {
        std::string path = dir.file(persist ? "p.rec" : "n.rec");
        file_index_implp fi = file_index_impl::create(u(path), 0);
        ASSERT_TRUE(fi->open_for_backup(false, 16, false, persist));
        DIRELEMp e = element("/data/s", false, 5, 1, 10, 5);
        e->set_dont_stat();
        e->skipped_errors = {13, 2};
        EXPECT_TRUE(fi->insert_record(e));
        ASSERT_TRUE(fi->commit());
        fi->close();
        if (!persist) {
            EXPECT_EQ(shell(path, "SELECT count(*) FROM tbl_file_idx_records;"), "0\n");
            continue;
        }
        // quote() prints NULL as a word. The shell would print NULL and an empty text alike, and
        // an offset of 0 would be a valid location.
        EXPECT_EQ(shell(path, "SELECT quote(offset) FROM tbl_file_idx_offsets;"), "NULL\n");
        EXPECT_EQ(
            shell(path, "SELECT quote(container_id), quote(coverage_size), size FROM tbl_file_idx_stats;"),
            "NULL|NULL|5\n");
        std::string md = shell(path, "SELECT metadata FROM tbl_file_idx_stats;");
        EXPECT_NE(md.find("\"skippedErrorCodes\":[\"13\",\"2\"]"), std::string::npos) << md;
        // The next backup reads a skipped element again even when unchanged.
        file_index_implp next = reopen(path);
        location loc;
        file_metadata m;
        uint8_t found = 0;
        ustring id;
        // The same element would give 2 if it had been stored normally. The missing data make it
        // 1, so the next backup tries again.
        EXPECT_EQ(next->lookup_previous(e, loc, m, found, id), 1);
    }
}

// A change of owner gives 3, a change of metadata alone, in version 10, but 1 in version 9, where
// the file must be read again. The stored owner is 1000, and the rows with uid 0 are the changed
// ones.
TEST(file_index_write, owner_changes_by_schema_version)
{
    kptest::tempdir dir;
    struct {
        int version;
        uint32_t uid;
        int expect;
    } cases[] = {{10, 1000, 2}, {10, 0, 3}, {9, 1000, 2}, {9, 0, 1}};
    int n = 0;
    for (const auto &c : cases) {
        std::string path = dir.file("v" + std::to_string(n++) + ".rec");
        file_index_implp fi = file_index_impl::create(u(path), 0);
        ASSERT_TRUE(fi->open_for_backup(false, 16, false, false));
        // The commit ends the exclusive transaction, without which the following change of the
        // version from a second connection would fail.
        fi->commit();
        poke(path, ("PRAGMA user_version = " + std::to_string(c.version)).c_str());
        fi = reopen(path);
        ASSERT_TRUE(fi->open_for_backup(true, 16, false, false));
        // The record is written and looked up inside one transaction, so the check must see rows
        // that are not yet committed.
        fi->insert_record(element("/data/f", false, 5, 1, 10, 5));
        location loc;
        file_metadata md;
        uint8_t found = 0;
        ustring id;
        EXPECT_EQ(fi->lookup_previous(element("/data/f", false, 5, 1, 10, 5, c.uid), loc, md, found, id),
                  c.expect)
            << c.version << " " << c.uid;
        EXPECT_EQ(fi->get_version(), c.version);
    }
}

TEST(file_index_write, what_the_record_hash_leaves_out_still_counts_as_a_change)
{
    // The change time and the digest of the attributes and ACLs are kept
    // beside the record: a moved change time alone reads the file again, a
    // changed digest is a metadata change when asked to look and otherwise
    // reads the file again, also within the change time's second. An entry
    // carried over from a change list has no security of this run to compare.
    auto security = [](const std::string &value) {
        fileref f;
        if (!value.empty()) f.create_filemem_copy(value.data(), (uint32_t)value.size());
        return f;
    };
    // The stored element has the change time 1690000000 and the uid 1000; a row differs from that
    // where its ctime, uid or bytes do. An expected 3 needs version 10 and detect; the same change
    // otherwise gives 1. For example, xattr one to xattr two within the same second gives 3 with
    // detect and 1 without it.
    struct {
        const char *what;
        int version;
        uint32_t ctime, uid;
        const char *before, *after; // security bytes
        bool detect;
        int expect;
        bool carried = false; // by the change-list walker, with no security read
    } cases[] = {
        {"unchanged", 10, 1690000000, 1000, "xattr one", "xattr one", true, 2},
        {"unchanged, not looked at", 10, 1690000000, 1000, "xattr one", "xattr one", false, 2},
        {"change time moved alone", 10, 1690000100, 1000, "xattr one", "xattr one", true, 1},
        {"attributes changed", 10, 1690000100, 1000, "xattr one", "xattr two", true, 3},
        {"attributes added", 10, 1690000100, 1000, "", "xattr new", true, 3},
        {"attributes changed, not looked at", 10, 1690000100, 1000, "xattr one", "xattr two", false, 1},
        {"attributes changed, no metadata-only entries", 9, 1690000100, 1000, "xattr one", "xattr two", true,
         1},
        {"attributes changed in the same second", 10, 1690000000, 1000, "xattr one", "xattr two", true, 3},
        {"attributes changed in the same second, not looked at", 10, 1690000000, 1000, "xattr one",
         "xattr two", false, 1},
        {"attributes added in the same second, not looked at", 10, 1690000000, 1000, "", "xattr new", false,
         1},
        {"attributes removed in the same second, not looked at", 10, 1690000000, 1000, "xattr one", "", false,
         1},
        {"attributes removed in the same second, version 9", 9, 1690000000, 1000, "xattr one", "", false, 1},
        {"carried over from the change list", 10, 1690000000, 1000, "xattr one", "", false, 2, true},
        {"owner changed", 10, 1690000100, 0, "", "", true, 3},
    };
    kptest::tempdir dir;
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = dir.file("c" + std::to_string(n++) + ".rec");
        file_index_implp fi = file_index_impl::create(u(path), 0);
        ASSERT_TRUE(fi->open_for_backup(false, 16, false, false));
        fi->commit();
        poke(path, ("PRAGMA user_version = " + std::to_string(c.version)).c_str());
        fi = reopen(path);
        ASSERT_TRUE(fi->open_for_backup(true, 16, false, false));
        DIRELEMp was = element("/data/f", false, 5, 1, 10, 5);
        was->setsecurity(security(c.before));
        fi->insert_record(was);
        DIRELEMp now = element("/data/f", false, 5, 1, 10, 5, c.uid);
        now->setsecurity(security(c.after));
        // Only the change time comes from the case. The access time keeps the fixture's
        // 1710000000, so it cannot be the reason for a difference.
        now->set_ext_times(c.ctime, 1710000000, 0);
        // An element carried over from a change list has empty security because it was not read.
        // Without this flag it would look like a file whose attributes had been removed.
        now->known_unchanged = c.carried ? 1 : 0;
        location loc;
        file_metadata md;
        uint8_t found = 0;
        ustring id;
        // The decision is made in two steps. lookup_previous compares the record hash and hands
        // out the stored metadata; file_index_check_metadata then refines its result with the
        // change time and the security digest.
        file_index_change r = fi->lookup_previous(now, loc, md, found, id);
        EXPECT_EQ(found, 1);
        // The digest must be that of the stored element and not of the present one, or the
        // comparison that follows would never find a difference.
        EXPECT_EQ(md.securityHash, file_index_security_digest(*was));
        EXPECT_EQ(file_index_check_metadata(r, fi->get_version(), md, *now, c.detect), c.expect);
    }
}

// The stored number joins the element's change state with the generation of its container, shifted
// up by three bits: 5 * 8 + 2 = 42. A negative generation sets the top bit of 16 and stores its
// amount: for -1 that is 32768 + 1 * 8 + 0 = 32776.
TEST(file_index_write, state_change_carries_the_container_generation)
{
    kptest::tempdir dir;
    struct {
        int generation;
        uint16_t state;
        const char *text;
    } cases[] = {{5, 2, "\"stateChange\":\"42\""}, {-1, 0, "\"stateChange\":\"32776\""}};
    int n = 0;
    for (const auto &c : cases) {
        std::string path = dir.file(std::to_string(n++) + ".rec");
        file_index_implp fi = file_index_impl::create(u(path), 0);
        ASSERT_TRUE(fi->open_for_backup(false, 16, false, false));
        uint32_t id = 0;
        // This container gets id 1, the one the element below names. It must be there before the
        // record is inserted, because its generation goes into the record's text.
        ASSERT_TRUE(fi->insert_container(u("c"), 1, u("/p"), c.generation, id));
        DIRELEMp e = element("/data/f", false, 5, 1, 10, 5);
        e->change_state = c.state;
        fi->insert_record(e);
        fi->commit();
        fi->close();
        EXPECT_NE(shell(path, "SELECT metadata FROM tbl_file_idx_stats;").find(c.text), std::string::npos);
    }
}

// The container numbers come from two separate counters: insert_container numbers the shared
// containers, and get_max_container_id gives numbers for the containers of single files.
TEST(file_index_write, containers_offsets_and_single_file_numbers)
{
    kptest::tempdir dir;
    std::string path = dir.file("t.rec");
    file_index_implp fi = file_index_impl::create(u(path), 0);
    ASSERT_TRUE(fi->open_for_backup(false, 16, false, false));
    // Each call hands out a new number, so the name is that of a getter but two calls in a row
    // give 1 and then 2.
    EXPECT_EQ(fi->get_max_container_id(), 1u);
    EXPECT_EQ(fi->get_max_container_id(), 2u);
    uint32_t id = 0;
    // id is read as well as written: the new container gets the number after the one passed in.
    // Starting from 0 and reusing the variable gives 1, 2 and 3.
    for (uint32_t want : {1u, 2u, 3u}) {
        ASSERT_TRUE(fi->insert_container(u("c"), 1, u("/p"), 0, id));
        EXPECT_EQ(id, want);
    }
    ASSERT_TRUE(fi->clear_containers());
    // Passing 41 gives 42 although the table was just emptied, so the caller's value decides and
    // not the rows.
    id = 41;
    ASSERT_TRUE(fi->insert_container(u("c"), 1, u("/p"), 0, id));
    EXPECT_EQ(id, 42u);
    // An empty id would name no row and is refused. The id is passed as text, and the quote in the
    // next call's name must be stored as it is.
    EXPECT_FALSE(fi->update_container(ustring(), u("n"), u("/q"), 9));
    EXPECT_TRUE(fi->update_container(u("42"), u("n'x"), u("/q"), 9));
    std::vector<file_index_container> list = fi->list_containers(1);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].name, u("n'x"));
    EXPECT_EQ(list[0].size, u("9"));

    for (int64_t off : {150, 195, 300})
        fi->insert_record(element(("/d/f" + std::to_string(off)).c_str(), false, 1, 1, off));
    // The steps are applied one after the other, each to offsets already moved by those before it.
    // 195 is below 200 but becomes 205 in the first step and so is caught by the second: 210. 150
    // becomes 160 and stays there, and 300 becomes 315.
    fi->shift_offsets({{100, 10}, {200, 5}});
    std::list<int64_t> offsets;
    ASSERT_TRUE(fi->get_container_offsets(1, offsets));
    EXPECT_EQ(offsets, (std::list<int64_t>{160, 210, 315}));
    fi->commit();
    fi->close();

    // The first number follows the highest stored container id; the last one is refused.
    poke(path, "UPDATE tbl_file_idx_stats SET container_id = 1073741829 WHERE rec_index = 1");
    // The start of the count is read from the records, so each poke is followed by a new handle:
    // 1073741829 is stored and 1073741830 is given.
    EXPECT_EQ(reopen(path)->get_max_container_id(), 1073741830u);
    poke(path, "UPDATE tbl_file_idx_stats SET container_id = 4294967293 WHERE rec_index = 1");
    file_index_implp top = reopen(path);
    // 4294967293 is stored, so one number, 4294967294, is left. The next would be 4294967295, the
    // highest value of 32 bits, and is refused with an exception instead of wrapping round to 0.
    EXPECT_EQ(top->get_max_container_id(), 4294967294u);
    try {
        (void)top->get_max_container_id();
        ADD_FAILURE() << "the last number was given";
    } catch (const ufailure &x) {
        EXPECT_EQ(x.code(), EOVERFLOW);
        EXPECT_STREQ(x.what(), "No implementaion for file_index_ex::get_max_container_id()");
    }
}

// The expected numbers come from the fixture's tree and its two containers of 1000 and 500 bytes.
// The file big lies in a container of its own and enters lists and sums through its record.
TEST(file_index_query, containers_sizes_and_top_elements)
{
    kptest::tempdir dir;
    std::string path = dir.file("t.rec");
    full_backup(path);
    file_index_implp fi = reopen(path);

    // The argument selects the kind: 1 the containers of the table, 2 those of single files, 0
    // both, with the single ones last.
    EXPECT_EQ(fi->list_containers(1).size(), 2u);
    std::vector<file_index_container> all = fi->list_containers(0);
    ASSERT_EQ(all.size(), 3u);
    // 1073741829 is 0x40000005, the container number of big. Its name is made of the record's id
    // and file name, its size is that of the file, and its path is the one the other containers
    // have.
    EXPECT_EQ(all[2].id, u("1073741829"));
    EXPECT_EQ(all[2].name.tostdstring(), "c_" + hexid("/data/big") + "_big");
    EXPECT_EQ(all[2].path, u("/store"));
    EXPECT_EQ(all[2].size, u("9000"));
    std::vector<file_index_container> singles = fi->list_containers(2);
    ASSERT_EQ(singles.size(), 1u);
    EXPECT_EQ(singles[0].name, all[2].name);

    // The 7 must be overwritten and not added to. The sum is 1000 + 500 from the table and 9000
    // for big.
    uint64_t total = 7;
    fi->get_total_size(total);
    EXPECT_EQ(total, 1500u + 9000u);

    DIRELEM root;
    ASSERT_TRUE(fi->get_root_element(root));
    EXPECT_EQ(root.getname(), u("/data"));
    EXPECT_TRUE(root.is_marked());
    EXPECT_EQ(root.location().coverage_size, 1000);
    int64_t coverage = 0;
    ASSERT_TRUE(fi->get_root_coverage(coverage));
    EXPECT_EQ(coverage, 1000);

    // Capturing starts before the call because the roots are also reported as printed lines; the
    // line searched for ends with a space.
    kptest::outputlines out;
    std::map<uint32_t, DIRELEM> roots;
    ASSERT_TRUE(fi->get_root_elements(roots));
    EXPECT_TRUE(out.has("root_name = /data "));
    ASSERT_EQ(roots.size(), 2u); // container 1 holds the top, container 2 is entered through it
    EXPECT_EQ(roots[2].getname(), u("/data"));

    std::vector<ustring> folders;
    // The offset comes first and the container second. At 100 in container 1 begins sub, whose
    // whole path is put together through its parents.
    ASSERT_TRUE(fi->get_folders_at(100, 1, folders));
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_EQ(folders[0], u("/data/sub"));

    int64_t rec = 0;
    ASSERT_TRUE(fi->get_rec_index(hexid("/data/sub").c_str(), rec));
    int64_t size = 0;
    location loc;
    file_metadata md;
    // Records are numbered in the order of insertion and f1 follows sub, hence rec + 1.
    ASSERT_TRUE(fi->get_record_stats(rec + 1, size, loc, md));
    EXPECT_EQ(size, 300);
    EXPECT_EQ(loc.abs_offset, 200);
    EXPECT_EQ(md.dataCoverage, 310u);
    EXPECT_FALSE(fi->get_rec_index("nothing", rec));
    EXPECT_FALSE(fi->get_record_stats(999, size, loc, md));

    // Children in rec_index order, then the end.
    std::vector<std::string> names;
    int64_t cursor = 0;
    ustring name;
    uint8_t folder = 0;
    // The cursor starts at 0 and is moved on by each call, so the caller needs no open statement
    // between calls. f1 is missing from the names because only direct children are returned.
    while (fi->next_child_record(u(hexid("/data")), cursor, name, folder))
        names.push_back(name.tostdstring());
    EXPECT_EQ(names, (std::vector<std::string>{"sub", "f2", "link", "big"}));
    EXPECT_TRUE(fi->lookup_by_path(upath(u("/data/f2")), loc));
    EXPECT_EQ(loc.coverage_size, 50);
    EXPECT_FALSE(fi->lookup_by_path(upath(u("/data/none")), loc));
}

// Two ways of resolving requested paths: query_file_locations looks up the paths themselves, while
// select_paths also walks down the folders. Both remove what they found from the request, so what
// remains is what the index does not have.
TEST(file_index_query, restore_selection_and_file_locations)
{
    kptest::tempdir dir;
    std::string path = dir.file("t.rec");
    full_backup(path);
    // Only the name changes, not the id, which is the digest of the former path. /data/sub is
    // therefore still found below by its id.
    poke(path, "UPDATE tbl_file_idx_records SET file_name = 'ROOT' WHERE file_name = 'sub'");
    // A record without an offset or stats row. It hangs below no known folder and must not disturb
    // the answers.
    poke(path, "INSERT INTO tbl_file_idx_records(id, parent_id, file_name, is_folder) VALUES('nodata', 'x', "
               "'n', 0)");
    file_index_implp fi = reopen(path);
    ASSERT_TRUE(fi->create_parent_index());

    std::vector<upath> req = {upath(u("/data/f2")), upath(u("/data/none")), upath(u("/data/sub"))};
    std::vector<file_index_file_location> locs;
    uint64_t total = 0;
    ASSERT_TRUE(fi->query_file_locations(req, locs, total, false));
    ASSERT_EQ(locs.size(), 2u);
    EXPECT_EQ(locs[0].path, u("/data/f2"));
    EXPECT_EQ(locs[0].offset, 0);
    EXPECT_TRUE(locs[1].is_folder);
    // 50 is the coverage of f2. The folder is listed but adds nothing here, unlike in the
    // selection below.
    EXPECT_EQ(total, 50u);
    ASSERT_EQ(req.size(), 1u);
    EXPECT_EQ(req[0].image('/'), u("/data/none"));

    // The request is filled anew because the call before took its found entries out. total is set
    // back for the same reason.
    req = {upath(u("/data")), upath(u("/data/none"))};
    std::vector<upath> links;
    file_index_selection chosen;
    file_index_container_offsets offsets;
    total = 0;
    // chosen receives the requested paths that exist, with a flag for folders; offsets collects
    // for each container the places a restore must read.
    ASSERT_TRUE(fi->select_paths(req, links, chosen, offsets, total, false, true));
    ASSERT_EQ(chosen.size(), 1u);
    EXPECT_TRUE(chosen.front().second);
    ASSERT_EQ(req.size(), 1u);
    // Folders add header and footer, files their coverage; the link is set apart.
    EXPECT_EQ(total, 15u + 15u + 310u + 50u + 9100u);
    EXPECT_EQ(offsets[1], (std::set<int64_t>{0, 100, 200}));
    EXPECT_EQ(offsets[2], (std::set<int64_t>{0}));
    EXPECT_EQ(offsets[0x40000005], (std::set<int64_t>{0}));
    ASSERT_EQ(links.size(), 1u);
    EXPECT_EQ(links[0].image('/'), u("")); // no "ROOT" on the link's path
    EXPECT_TRUE(fi->drop_parent_index());
}

TEST(file_index_query, a_selection_reads_the_same_places_whether_the_tables_are_keyed_by_rec_index_or_not)
{
    // A folder's children are read with their places in one statement only
    // where rec_index is the rowid of all three tables; an index without
    // those keys is asked record by record. Each case is selected from both
    // forms of the same rows: the answers are equal, and equal to the places.
    const char *unkey[] = {"tbl_file_idx_records", "tbl_file_idx_offsets", "tbl_file_idx_stats"};
    // rec_index 4 is f2. Each kind of damage takes away its place, so its 50 bytes and its offset
    // in container 2 vanish from the answer while the rest must stay the same.
    struct {
        const char *name, *damage;
        uint64_t total;
        std::set<int64_t> first, second;
    } cases[] = {
        {"as written", "", 15u + 15u + 310u + 50u + 9100u, {0, 100, 200}, {0}},
        {"a NULL offset",
         "UPDATE tbl_file_idx_offsets SET offset = NULL WHERE rec_index = 4",
         15u + 15u + 310u + 9100u,
         {0, 100, 200},
         {}},
        {"no offset row",
         "DELETE FROM tbl_file_idx_offsets WHERE rec_index = 4",
         15u + 15u + 310u + 9100u,
         {0, 100, 200},
         {}},
        {"no stats row",
         "DELETE FROM tbl_file_idx_stats WHERE rec_index = 4",
         15u + 15u + 310u + 9100u,
         {0, 100, 200},
         {}},
    };
    for (const auto &c : cases) {
        struct answer {
            uint64_t total = 0;
            file_index_container_offsets offsets;
            std::vector<ustring> links;
            size_t chosen = 0;
        };
        answer got[2];
        // In the first round the tables are copied, in the second they keep their keys. Each round
        // builds its own index so that nothing is left over from the other.
        for (int keyed = 0; keyed < 2; keyed++) {
            kptest::tempdir dir;
            std::string path = dir.file("t.rec");
            full_backup(path);
            if (*c.damage) poke(path, c.damage);
            // CREATE TABLE AS takes over names and values but no primary key, so rec_index becomes
            // an ordinary column and is no longer the rowid. The damage was done before, so both
            // forms hold the same rows.
            if (keyed == 0)
                for (const char *t : unkey)
                    poke(path, ("CREATE TABLE copied AS SELECT * FROM " + std::string(t) + "; DROP TABLE " +
                                t + "; ALTER TABLE copied RENAME TO " + t)
                                   .c_str());
            file_index_implp fi = reopen(path);
            ASSERT_TRUE(fi->create_parent_index()) << c.name;
            std::vector<upath> req = {upath(u("/data"))}, links;
            file_index_selection chosen;
            ASSERT_TRUE(
                fi->select_paths(req, links, chosen, got[keyed].offsets, got[keyed].total, false, true))
                << c.name;
            for (const upath &l : links)
                got[keyed].links.push_back(l.image('/'));
            got[keyed].chosen = chosen.size();
        }
        for (int keyed = 0; keyed < 2; keyed++) {
            EXPECT_EQ(got[keyed].total, c.total) << c.name << keyed;
            EXPECT_EQ(got[keyed].offsets[1], c.first) << c.name << keyed;
            // Reading with [] adds an empty set for a container that was not selected. That
            // happens to both answers before they are compared as a whole, so it makes no
            // difference between them.
            EXPECT_EQ(got[keyed].offsets[2], c.second) << c.name << keyed;
            EXPECT_EQ(got[keyed].links.size(), 1u) << c.name << keyed;
            EXPECT_EQ(got[keyed].chosen, 1u) << c.name << keyed;
        }
        EXPECT_EQ(got[0].offsets, got[1].offsets) << c.name;
        EXPECT_EQ(got[0].links, got[1].links) << c.name;
    }
}

// The walk goes through folders to any depth and returns full paths with a folder flag. In a ring
// of parent links it must remember what it has met, or it would never end.
TEST(file_index_query, entries_below_a_path_at_every_depth_and_a_ring_walked_once)
{
    kptest::tempdir dir;
    std::string path = dir.file("t.rec");
    full_backup(path);
    using entries = std::vector<std::pair<std::string, bool>>;
    entries below;
    ASSERT_TRUE(reopen(path)->entries_below(upath(u("/data")), below));
    // The order of the walk is not part of what is tested here, so the list is sorted before it is
    // compared.
    std::sort(below.begin(), below.end());
    EXPECT_EQ(below, (entries{{"/data/big", false},
                              {"/data/f2", false},
                              {"/data/link", false},
                              {"/data/sub", true},
                              {"/data/sub/f1", false}}));
    below.clear();
    // A file has nothing below it. That is a success with an empty list, not a failure.
    ASSERT_TRUE(reopen(path)->entries_below(upath(u("/data/sub/f1")), below));
    EXPECT_TRUE(below.empty());

    // "/data/sub" made the child of its own child: each is listed once.
    std::string sub = hexid("/data/sub"), f1 = hexid("/data/sub/f1");
    poke(path, ("UPDATE tbl_file_idx_records SET parent_id='" + f1 + "' WHERE id='" + sub + "'").c_str());
    poke(path, ("UPDATE tbl_file_idx_records SET is_folder=1 WHERE id='" + f1 + "'").c_str());
    below.clear();
    ASSERT_TRUE(reopen(path)->entries_below(upath(u("/data/sub")), below));
    // From sub the walk reaches f1 and from there sub again, now under f1 and with a longer path.
    // f1 would come next a second time and is left out, so there are two entries.
    EXPECT_EQ(below, (entries{{"/data/sub/f1", true}, {"/data/sub/f1/sub", true}}));
}

// Two pure text functions. strip_to_root drops everything up to and including ROOT and gives the
// rest behind one slash, or nothing if ROOT is missing or ends the text. drive_path drops the text
// before the first separator, takes the letter after it as the drive and keeps the separators that
// follow.
TEST(file_index_query, path_texts)
{
    struct {
        const char *in, *root, *drive;
    } cases[] = {
        {"/a/ROOT/b", "/b", "a:/ROOT/b"},
        {"/a/ROOTb", "/b", "a:/ROOTb"},
        {"/a/ROOT", "", "a:/ROOT"},
        {"/a/b", "", "a:/b"},
        {"/C", "", "C:"},
        {"C", "", ""},
        {"/", "", ""},
        {"x\\D\\y", "", "D:\\y"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(file_index_ex::strip_to_root(u(c.in)), u(c.root)) << c.in;
        EXPECT_EQ(file_index_ex::drive_path(u(c.in)), u(c.drive)) << c.in;
    }
}

// Parent links from a damaged file can form rings. Each function that follows them, upwards or
// downwards, must stop by itself and still return what it found.
TEST(file_index_query, damaged_indexes_end_every_walk)
{
    kptest::tempdir dir;
    std::string path = dir.file("t.rec");
    full_backup(path);
    // "/data/sub" and "/data/sub/f1" made parents of each other, both folders,
    // and f1 turned into the only record of container 2's first row.
    std::string sub = hexid("/data/sub"), f1 = hexid("/data/sub/f1");
    poke(path, ("UPDATE tbl_file_idx_records SET parent_id='" + f1 + "' WHERE id='" + sub + "'").c_str());
    poke(path, ("UPDATE tbl_file_idx_records SET is_folder=1 WHERE id='" + f1 + "'").c_str());
    poke(path, "UPDATE tbl_file_idx_stats SET container_id=3 WHERE rec_index=3");
    poke(path, "INSERT INTO tbl_containers(id, name, size, path, generation) VALUES(3, 'c_3', 1, '/s', 1)");
    file_index_implp fi = reopen(path);
    file_index_ex *ex = dynamic_cast<file_index_ex *>(fi.get());
    ASSERT_NE(ex, nullptr);

    // Going up from f1 meets sub and then f1 again, where it stops. The top is never reached, so
    // the path has no leading /data.
    EXPECT_EQ(ex->path_of_id(u(f1)).image('/'), u("sub/f1"));
    std::vector<upath> links;
    file_index_container_offsets offsets;
    uint64_t total = 0;
    ASSERT_TRUE(fi->select_children(u(sub), links, offsets, total, false));
    EXPECT_EQ(offsets[3], (std::set<int64_t>{200}));
    EXPECT_EQ(offsets[1], (std::set<int64_t>{100})); // sub, met again through f1, counted once
    std::map<uint32_t, DIRELEM> roots;
    ASSERT_TRUE(fi->get_root_elements(roots));
    // The first element of container 3 is f1, whose parents only lead round the ring. No top can
    // be found for it, so the container gets no root.
    EXPECT_EQ(roots.count(3), 0u);
    std::vector<ustring> folders;
    ASSERT_TRUE(fi->get_folders_at(200, 3, folders));
    EXPECT_EQ(folders.size(), 1u);

    // A metadata text that is not the index's own fails like an SQLite error.
    poke(path, "UPDATE tbl_file_idx_stats SET metadata='{\"metadata\":{\"uid\":\"x\"}' WHERE rec_index=4");
    location loc;
    file_metadata md;
    uint8_t found = 0;
    ustring id;
    try {
        reopen(path)->lookup_previous(element("/data/f2", false, 40, 2, 0, 50), loc, md, found, id);
        ADD_FAILURE() << "no exception";
    } catch (const Exception &e) {
        EXPECT_EQ(e.errcode(), SQLITE_CORRUPT);
    }
}

// crawl_data is a table that another program fills and the index only reads. The types in the rows
// decide what the sorted walk returns.
TEST(file_index_query, crawl_data_reads_and_sorted_children)
{
    kptest::tempdir dir;
    std::string path = dir.file("crawl.db");
    poke(path,
         "CREATE TABLE crawl_data(idx INTEGER, FileName TEXT, type TEXT, parentpath TEXT, size INTEGER, "
         "dirent_blob BLOB, stat_blob BLOB)");
    poke(path, "INSERT INTO crawl_data VALUES(1, '/p/b', 'N', '/p', 1, x'0102', zeroblob(5000)), "
               "(2, '/p/a', 'R', '/p', 2, NULL, x'07'), (3, '/p/c', 'D', '/p', 3, NULL, NULL), "
               "(4, '/q/z', 'N', '/q', 4, NULL, NULL)");
    poke(path, "PRAGMA user_version = 10");
    file_index_implp fi = reopen(path);
    EXPECT_EQ(fi->get_crawl_count(), 4);
    file_index_crawl_entry entry;
    // The fill makes untouched bytes visible: a byte that is still 0xEE was not written by the
    // read.
    memset(entry.blobs, 0xEE, sizeof entry.blobs);
    ASSERT_TRUE(fi->get_crawl_entry(entry, 1, false));
    EXPECT_EQ(entry.blobs[0], 1);
    EXPECT_EQ(entry.blobs[1], 2);
    // The first blob has two bytes and only those are copied. The rest of its area is neither
    // cleared nor filled, so a reader must not rely on zeros there.
    EXPECT_EQ(entry.blobs[2], 0xEE);
    // The second blob starts at byte 4096 of the same buffer. Its zeros have replaced the fill at
    // the two places that are checked.
    EXPECT_EQ(entry.blobs[4096], 0);
    EXPECT_EQ(entry.blobs[8191], 0);
    EXPECT_FALSE(fi->get_crawl_entry(entry, 9, false));
    ASSERT_TRUE(fi->get_crawl_entry(entry, 2, true));
    EXPECT_EQ(entry.name, u("/p/a"));
    ustring type;
    fi->get_crawl_type(u("/p/c"), type);
    EXPECT_EQ(type, u("D"));

    // next_crawl_child reads the sorted table, so the sort must come before the loop below.
    ASSERT_TRUE(fi->sort_crawl_data());
    EXPECT_FALSE(fi->sort_crawl_data()); // the sorted table exists already
    std::vector<std::string> seen;
    int64_t cursor = 0;
    ustring name;
    while (fi->next_crawl_child(u("/p"), cursor, name, type))
        seen.push_back(name.tostdstring() + type.tostdstring());
    // Children come in the order of their names and not of idx. /p/c with type D is not returned,
    // and /q/z belongs to another parent.
    EXPECT_EQ(seen, (std::vector<std::string>{"/p/aR", "/p/bN"}));
}

// The merge must come before the sort, because the sorted table is built from the rows present at
// that moment and a second sort is refused.
TEST(file_index_query, crawl_data_of_another_slice_is_merged_before_the_sort)
{
    kptest::tempdir dir;
    const char *table = "CREATE TABLE crawl_data(idx INTEGER, FileName TEXT, type TEXT, parentpath TEXT, "
                        "size INTEGER, dirent_blob BLOB, stat_blob BLOB)";
    std::string first = dir.file("slice0.db"), second = dir.file("slice1.db"), other = dir.file("other.db");
    poke(first, table);
    poke(first, "INSERT INTO crawl_data VALUES(1, 'b', 'M', '', 1, NULL, NULL)");
    poke(first, "PRAGMA user_version = 10");
    poke(second, table);
    // Both databases have a row with idx 1. The merge must keep both, which the count of 3 below
    // shows.
    poke(second, "INSERT INTO crawl_data VALUES(1, 'd', 'M', '', 2, x'01', x'02'), "
                 "(2, 'f', 'N', '', 3, NULL, NULL)");
    // A database without crawl rows is refused, and what was there stays.
    poke(other, "CREATE TABLE unrelated(x INTEGER)");
    file_index_implp fi = reopen(first);
    EXPECT_FALSE(fi->merge_crawl_data(u(other.c_str())));
    EXPECT_FALSE(fi->merge_crawl_data(u(dir.file("missing.db").c_str())));
    // After two refused merges the one row of the first database is still there, so a failure
    // changes nothing.
    EXPECT_EQ(fi->get_crawl_count(), 1);
    ASSERT_TRUE(fi->merge_crawl_data(u(second.c_str())));
    EXPECT_EQ(fi->get_crawl_count(), 3);
    // Both slices' changes are found by name, the new one among the children.
    struct {
        const char *name, *type;
    } cases[] = {{"b", "M"}, {"d", "M"}, {"f", "N"}, {"e", ""}};
    for (auto &c : cases) {
        // The variable is new in each round. For e, which is in neither database, it stays empty,
        // and a value left over from the round before would hide that.
        ustring type;
        fi->get_crawl_type(u(c.name), type);
        EXPECT_EQ(type, u(c.type)) << c.name;
    }
    ASSERT_TRUE(fi->sort_crawl_data());
    std::vector<std::string> seen;
    int64_t cursor = 0;
    ustring name, type;
    while (fi->next_crawl_child(u(""), cursor, name, type))
        seen.push_back(name.tostdstring() + type.tostdstring());
    // b and d have type M and are found by name only; f has type N and is the one child the walk
    // returns.
    EXPECT_EQ(seen, (std::vector<std::string>{"fN"}));
}

namespace
{

class writer : public file_index_writer
{
  public:
    writer(const char *n, std::vector<ustring> f, int t, bool incr, bool readable)
        : n(n), f(std::move(f)), t(t), incr(incr), readable(readable)
    {
    }
    ustring name() const override { return ustring(n); }
    const std::vector<ustring> &files() const override { return f; }
    int type() const override { return t; }
    bool supports_incremental() const override { return incr; }
    // The text is filled in even when the answer is false, so a caller must go by the return value
    // and not by whether it got a text.
    bool read_metadata(ustring &text) const override
    {
        text = ustring::sprintf("<%s/>", n);
        return readable;
    }

  private:
    // The pointer is kept and the text is not copied, so it must outlive the object. String
    // literals do.
    const char *n;
    std::vector<ustring> f;
    int t;
    bool incr, readable;
};

} // namespace

// Writers claim files, and a file claimed by a writer that does not support incremental backups
// must be read again even if it is unchanged. The test goes through inserting, updating and
// reading the writer tables and then through that effect on the change check.
TEST(file_index_write, writer_metadata_links_files_and_keeps_them_from_reuse)
{
    kptest::tempdir dir;
    std::string path = dir.file("t.rec");
    full_backup(path, true);
    file_index_implp fi = reopen(path);
    ASSERT_TRUE(fi->open_for_backup(true, 16, true, false));
    kptest::outputlines out;
    // W1 names a path that the index does not have, which leaves no link. W2 fails to give its
    // metadata. W3 and W4 differ only in name and type; W3, of type 3, gets no row in the table
    // read below.
    file_index_writers ws = {
        std::make_shared<writer>("W1", std::vector<ustring>{u("/data/f2"), u("/data/gone")}, 1, false, true),
        std::make_shared<writer>("W2", std::vector<ustring>{u("/data/sub/f1")}, 2, true, false),
        std::make_shared<writer>("W3", std::vector<ustring>{}, 3, true, true),
        std::make_shared<writer>("W4", std::vector<ustring>{}, 4, true, true)};
    // The failure of W2 makes the result false, but the other writers are still inserted, as the
    // later rows show.
    EXPECT_FALSE(fi->insert_bmr_metadata(ws, 0)); // W2's metadata could not be read
    EXPECT_TRUE(out.has("Failed to read W2 metadata file."));
    EXPECT_TRUE(out.has("Inserting Writer Metadata : W1."));
    // Again at level 1: W2 takes over f2.
    ws[1] = std::make_shared<writer>("W2", std::vector<ustring>{u("/data/f2")}, 2, true, true);
    EXPECT_TRUE(fi->insert_bmr_metadata(ws, 1));
    EXPECT_TRUE(out.has("Updating Writer Metadata, name = W2, id = 2."));
    // All six records are marked, because the commit would otherwise delete them together with
    // what they are linked to.
    for (const char *p : {"/data", "/data/sub", "/data/sub/f1", "/data/f2", "/data/link", "/data/big"})
        fi->mark_current(u(hexid(p)));
    fi->commit();
    fi->close();
    EXPECT_EQ(
        shell(path,
              "SELECT id, writer_name, type, metadata, support_incr FROM tbl_bmr_metadata ORDER BY id;"),
        "1|W1|1|<W1/>|0\n2|W2|2|<W2/>|1\n3|W4|4|<W4/>|1\n");
    // Both files belong to W2: rec_index 3, f1, from the first call and 4, f2, which it took from
    // W1. A file has one writer at a time.
    EXPECT_EQ(shell(path, "SELECT id, rec_index FROM tbl_bmr_files ORDER BY rec_index;"), "2|3\n2|4\n");

    fi = reopen(path);
    stringlist names;
    EXPECT_TRUE(fi->get_all_writer_names(names));
    EXPECT_EQ(names.size(), 3u);
    ustring md;
    EXPECT_TRUE(fi->get_vss_writer_metadata(u("W4"), md));
    EXPECT_EQ(md, u("<W4/>"));
    EXPECT_FALSE(fi->get_vss_writer_metadata(u("none"), md));
    std::vector<ustring> files;
    fi->get_writer_prot_files(u("W2"), files);
    EXPECT_EQ(files.size(), 2u);
    fi->get_writer_prot_files(u("W1"), files);
    // The vector still has two entries: the call appends what it finds, and W1 has no files left.
    EXPECT_EQ(files.size(), 2u);

    // Files moved to W1, which does not support incremental backups, are
    // read again; the link, which no writer protects, is reused.
    poke(path, "UPDATE tbl_bmr_files SET id = 1");
    fi = reopen(path);
    ASSERT_TRUE(fi->open_for_backup(true, 16, true, false));
    location loc;
    file_metadata m;
    uint8_t found = 0;
    ustring id;
    // The element is the same as in the full backup and would give 2. The link to W1, which has no
    // incremental support, turns that into 1.
    EXPECT_EQ(fi->lookup_previous(element("/data/f2", false, 40, 2, 0, 50), loc, m, found, id), 1);
    EXPECT_EQ(fi->lookup_previous(element("/data/link", false, 0, 1, -1), loc, m, found, id), 2);
}

// ---- the older schema ----

namespace
{

// An index of the older schema opened for a first backup.
file_index_implp older(const std::string &path)
{
    file_index_implp fi = file_index_impl::create(u(path), 1);
    if (dynamic_cast<file_index *>(fi.get()) == nullptr) throw std::runtime_error("not the older schema");
    return fi;
}

// The function returns void because the ASSERT macros need that, and they leave only this
// function. Callers therefore wrap it in ASSERT_NO_FATAL_FAILURE to stop as well.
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

// Prints a number as the shell shows the four bytes of a blob, lowest byte first: 0x01020304
// becomes 04030201. The buffer holds the eight digits and the final NUL.
std::string le32hex(uint32_t v)
{
    char out[9];
    snprintf(out, sizeof out, "%02X%02X%02X%02X", v & 0xff, (v >> 8) & 0xff, (v >> 16) & 0xff, v >> 24);
    return out;
}

// The older schema keeps a record in one table with its offset and sizes as columns, so there are
// no offsets and stats tables. The metadata are a short blob and not a JSON text.
TEST(file_index_older, backup_into_a_new_file_leaves_the_rows_the_shell_reads)
{
    kptest::tempdir dir;
    std::string path = dir.file("old.rec");
    ASSERT_NO_FATAL_FAILURE(older_backup(path));
    EXPECT_EQ(shell(path, "PRAGMA user_version;"), "4\n");
    EXPECT_EQ(
        shell(path, "SELECT name FROM sqlite_master WHERE type='table' AND name LIKE 'tbl%' ORDER BY name;"),
        "tbl_backups\ntbl_containers\ntbl_file_idx_records\ntbl_ss_records\n");
    DIRELEMp f1 = tree()[2];
    uint32_t first = 0, second = 0, third = 0;
    // Only the second of the three times goes into the blob, after four fixed bytes.
    // lookup_previous later hands it out as the creation time.
    f1->get_ext_times32(first, second, third);
    hashcode h;
    // Here the hash includes owner, group and mode, unlike in the current schema, so the older
    // index cannot tell a change of owner from other changes.
    f1->indexhash(ustring(), h);
    EXPECT_EQ(shell(path,
                    "SELECT id, parent_id, file_name, is_folder, hash, hex(metadata), size, header_size, "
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

// Opening for a backup brings the tables up to date. The stored version alone decides which
// columns are added: every row starts from the same tables, and with version 3 container_id is not
// added although it is missing.
TEST(file_index_older, files_of_older_versions_are_upgraded)
{
    struct row {
        int version;          // stored version; -1: a file without tables
        bool records_column;  // container_id is added
        bool backups_columns; // naturalId, endTime and basePath are added
        int after;            // version afterwards
    } rows[] = {{-1, false, false, 4}, {0, true, true, 3},   {1, true, true, 3},
                {2, true, false, 3},   {3, false, false, 3}, {7, false, false, 4}};
    for (const row &r : rows) {
        kptest::tempdir dir;
        std::string path = dir.file("up.rec");
        if (r.version >= 0) {
            poke(path,
                 "CREATE TABLE tbl_file_idx_records(id TEXT, parent_id TEXT, file_name TEXT, is_folder "
                 "INTEGER, hash TEXT, metadata BLOB, size INTEGER, header_size INTEGER, footer_size INTEGER, "
                 "coverage_size INTEGER, offset INTEGER, checksum INTEGER, col1 TEXT, col2 TEXT, "
                 "PRIMARY KEY(id)) WITHOUT ROWID");
            // This table also lacks the three columns that are counted below. They are added for
            // versions 0 and 1, while version 2 gets only the column of the records table.
            poke(path,
                 "CREATE TABLE tbl_backups(transactionID INTEGER, savesetName TEXT, backupLevel TEXT, "
                 "technology TEXT, startTime INTEGER, savesetRetention INTEGER, sizeInBytes INTEGER, "
                 "devicePath TEXT, zqhostName TEXT, zqUser TEXT, subspace TEXT, files TEXT, mdataFile TEXT, "
                 "xdr BLOB, jobId TEXT, isbackupdeleted INTEGER)");
            poke(path, "INSERT INTO tbl_file_idx_records(id, offset) VALUES('x', 7)");
            poke(path, ("PRAGMA user_version = " + std::to_string(r.version)).c_str());
        }
        file_index_implp fi = older(path);
        // The file is opened as an existing index, so the upgrade must happen before the tables
        // are validated; otherwise the old files would be refused.
        ASSERT_TRUE(fi->open_for_backup(true, 16, false, false)) << r.version;
        fi->commit();
        fi->close();
        EXPECT_EQ(shell(path, "PRAGMA user_version;"), std::to_string(r.after) + "\n") << r.version;
        // The file without tables was created anew at version 4, and there is no old table whose
        // columns could be compared.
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

// The older index gives a location and one time and answers only 0, 1 or 2. Marking and commit
// work as in the current schema: what is not marked disappears.
TEST(file_index_older, incremental_change_check_and_commit)
{
    kptest::tempdir dir;
    std::string path = dir.file("old.rec");
    ASSERT_NO_FATAL_FAILURE(older_backup(path));
    file_index_implp fi = older(path);
    ASSERT_TRUE(fi->open_for_backup(true, 16, false, false));

    std::vector<DIRELEMp> t = tree();
    location loc;
    file_metadata md;
    // The value is put in beforehand to show that the look-up resets the metadata. The older rows
    // store no owner, so 0 comes back and not the 77.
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
    // For a changed file the old offset is not handed out, so the 5 must stay. Only the media
    // field is set.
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
    // The new element is marked after its insertion here, while the test of the current schema
    // marks first. The order does not matter as long as both come before the commit.
    fi->mark_current(file_index_id(u("/data/new")));
    fi->commit();
    fi->close();
    // f2, link and big were not marked and are gone. f1 shows the new size 301 and offset 999.
    EXPECT_EQ(shell(path, "SELECT file_name, size, offset FROM tbl_file_idx_records ORDER BY file_name;"),
              "/data|0|0\nf1|301|999\nnew|1|0\nsub|0|100\n");
}

// The questions are those asked of the current schema, but some answers differ, and callers must
// cope with both: container 2 gets no root, the container of a single file is not listed, and
// offsets can include the link's -1.
TEST(file_index_older, queries_of_a_recovery)
{
    kptest::tempdir dir;
    std::string path = dir.file("old.rec");
    ASSERT_NO_FATAL_FAILURE(older_backup(path));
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

    // The older class returns its two table rows whatever mode is asked for; the container of big
    // has no row and does not appear.
    for (int mode : {0, 1, 2})
        EXPECT_EQ(fi->list_containers(mode).size(), 2u) << mode;
    uint64_t total = 12345;
    fi->get_total_size(total);
    // Only the sizes in the container table are added, 1000 + 500. The 9000 of big are not
    // included.
    EXPECT_EQ(total, 1500u);
    std::list<int64_t> offsets;
    fi->get_container_offsets(1, offsets);
    EXPECT_EQ(offsets, (std::list<int64_t>{-1, 0, 100, 200}));

    // A selected folder brings everything below it, sub-folders walked in
    // turn: folders count header and footer, files their coverage.
    struct selection {
        const char *path;
        file_index_container_offsets where;
        uint64_t total;
    } selections[] = {
        {"/data/sub", {{1, {100, 200}}}, 15u + 310u},
        {"/data", {{1, {-1, 0, 100, 200}}, {2, {0}}, {0x40000005, {0}}}, 15u + 15u + 310u + 50u + 0u + 9100u},
    };
    for (const selection &c : selections) {
        std::vector<upath> requested = {upath(u(c.path)), upath(u("/nope"))};
        std::vector<upath> links;
        file_index_selection chosen;
        file_index_container_offsets where;
        total = 0;
        ASSERT_TRUE(fi->select_paths(requested, links, chosen, where, total, false, false)) << c.path;
        ASSERT_EQ(requested.size(), 1u) << c.path;
        EXPECT_STREQ(requested[0].image('/').c_str(), "/nope") << c.path;
        ASSERT_EQ(chosen.size(), 1u) << c.path;
        EXPECT_TRUE(chosen.front().second) << c.path;
        EXPECT_EQ(where, c.where) << c.path;
        EXPECT_EQ(total, c.total) << c.path;
    }

    std::vector<upath> requested = {upath(u("/data/f2")), upath(u("/nope"))};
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

    // The first step moves 200 to 1200, and that lies above the second limit of 1100, so 1 is
    // added: 1201. Applying both steps to the original offset would give 1200.
    fi->shift_offsets({{150, 1000}, {1100, 1}});
    EXPECT_EQ(shell(path, "SELECT offset FROM tbl_file_idx_records WHERE file_name='f1';"), "1201\n");

    int64_t rec = 42;
    EXPECT_FALSE(fi->get_rec_index("x", rec));
    // The older table has no rec_index, so the call returns false and leaves the caller's variable
    // alone.
    EXPECT_EQ(rec, 42);
}

// An upgrade container stands for a save set written earlier. Its size is taken from the backup
// row of that save set, so it is 0 until such a row exists.
TEST(file_index_older, containers_and_the_upgrade_container)
{
    kptest::tempdir dir;
    std::string path = dir.file("old.rec");
    ASSERT_NO_FATAL_FAILURE(older_backup(path));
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
    // The transaction is a number of seconds, and the retention is added to it: 1700000000 + 100 =
    // 1700000100. The request before it, 999, has no asset and gives false.
    ASSERT_TRUE(fi->write_backup_record(run, u("ss"), u("1700000000")));
    EXPECT_EQ(shell(path,
                    "SELECT transactionID, backupLevel, technology, savesetRetention, sizeInBytes, basePath, "
                    "length(xdr) FROM tbl_backups;"),
              "1700000000|full|FBB|1700000100|4096|client1|0\n");
    // The same call as above, now with a backup row in place, so the new container shows that
    // row's 4096 bytes.
    ASSERT_TRUE(fi->add_upgrade_container(u("1700000000"), u("/prev")));
    ASSERT_TRUE(fi->insert_container(u("c"), 1, u("/p"), 3, id));
    EXPECT_EQ(shell(path, "SELECT id, size FROM tbl_containers;"), "1|0\n2|4096\n3|1\n");
    // id was 0 when passed in and comes back as 3, the number after the two rows present. The
    // older class goes by its table and not by the value it is given.
    EXPECT_EQ(id, 3u);
}

} // namespace

namespace
{

// The older schema's record writer stores its unused text columns as empty
// text, not NULL: a reader of the shell's output cannot tell them apart, so
// the value's type is asked.
TEST(file_index_older_write, unused_text_columns_are_empty_text_not_null)
{
    kptest::tempdir dir;
    std::string db = dir.file("older.rec");
    {
        file_index_implp fi = file_index_impl::create(u(db), 1);
        ASSERT_NE(dynamic_cast<file_index *>(fi.get()), nullptr);
        ASSERT_TRUE(fi->open_for_backup(false, 16, false, false));
        uint32_t id = 0;
        ASSERT_TRUE(fi->insert_container(u("c_1"), 1000, u("/store"), 1, id));
        for (const DIRELEMp &e : fitest::tree())
            fi->insert_record(e);
        fi->commit();
        fi->close();
    }
    // A second connection reads the file through the SQLite API, after the block above has closed
    // the index.
    sqlitedb check(db.c_str());
    velmo::shared_ptr<sqlite3_stmt> s = sqlite_statement(
        check.handle(), "SELECT typeof(col1), typeof(col2), col1, col2 FROM tbl_file_idx_records");
    int rows = 0;
    while (sqlite_step(s) == SQLITE_ROW) {
        rows++;
        // typeof tells an empty text from NULL. The column text and its length alone would not
        // settle it, since the length is 0 for both.
        EXPECT_STREQ((const char *)sqlite3_column_text(s.get(), 0), "text");
        EXPECT_STREQ((const char *)sqlite3_column_text(s.get(), 1), "text");
        EXPECT_EQ(sqlite3_column_bytes(s.get(), 2), 0);
        EXPECT_EQ(sqlite3_column_bytes(s.get(), 3), 0);
    }
    // Without this an empty table would pass, because none of the checks in the loop would run.
    EXPECT_GT(rows, 1);
}

} // namespace

// unsure_locations compares a row's container, offset and coverage with what its metadata text
// says. It returns the number of rows that differ and adds at most the given number of their paths
// to the vector.
TEST(file_index_query, unsure_locations_name_rows_whose_location_differs_from_their_text)
{
    kptest::tempdir dir;
    std::string path = dir.file("t.rec");
    full_backup(path);
    std::vector<ustring> named;
    EXPECT_EQ(reopen(path)->unsure_locations(named, 5), 0u);
    EXPECT_TRUE(named.empty());
    // A text that places its data at the record repeats its coverage alone.
    {
        std::string other = dir.file("at.rec");
        full_backup(other);
        // rec_index 6 is big. Its text says that the data lie at the record, so only its coverage
        // can be compared.
        poke(other, "UPDATE tbl_file_idx_stats SET coverage_size = 9999 WHERE rec_index = 6");
        EXPECT_EQ(reopen(other)->unsure_locations(named, 5), 1u);
        ASSERT_EQ(named.size(), 1u);
        // The call appends, so the vector is emptied before it is used again.
        named.clear();
    }
    // The rows as an older agent wrote them: each text names its container and offset.
    poke(
        path,
        "UPDATE tbl_file_idx_stats SET metadata = replace(metadata, '\"dataAtRecord\":\"1\"', "
        "'\"dataContainerId\":\"' || container_id || '\",\"dataOffset\":\"' || (SELECT CASE o.offset WHEN -1 "
        "THEN '18446744073709551615' ELSE o.offset END FROM tbl_file_idx_offsets o WHERE o.rec_index = "
        "tbl_file_idx_stats.rec_index) || '\"')");
    EXPECT_EQ(reopen(path)->unsure_locations(named, 5), 0u);

    // A container's holes move offsets up: not a damage.
    {
        file_index_implp fi = reopen(path);
        ASSERT_TRUE(fi->open_for_backup(true, 16, false, false));
        // Every element is marked so that the commit keeps all rows; this step is only about the
        // offsets.
        for (const DIRELEMp &e : tree())
            fi->mark_current(file_index_path_id(e->getpath()));
        // f1 moves from 200 to 207 while its text still says 200. An offset above that of the text
        // is accepted, and one below it is not.
        fi->shift_offsets({{150, 7}});
        ASSERT_TRUE(fi->commit());
        fi->close();
    }
    EXPECT_EQ(reopen(path)->unsure_locations(named, 5), 0u);

    // An offset moved down onto the folder beside it, another container, another coverage.
    poke(path, "UPDATE tbl_file_idx_offsets SET offset = 100 WHERE rec_index = 3");
    poke(path, "UPDATE tbl_file_idx_stats SET container_id = 1 WHERE rec_index = 4");
    poke(path, "UPDATE tbl_file_idx_stats SET coverage_size = 9999 WHERE rec_index = 6");
    // The limit of 2 applies to the names and not to the count: three rows differ, and the first
    // two are named in the order of rec_index.
    EXPECT_EQ(reopen(path)->unsure_locations(named, 2), 3u);
    ASSERT_EQ(named.size(), 2u);
    EXPECT_EQ(named[0], ustring("/data/sub/f1"));
    EXPECT_EQ(named[1], ustring("/data/f2"));
}

// stored_files calls the function once for each file with its folder's path, name and location.
// Folders themselves, the link with offset -1 and entries without a complete path are not passed
// on. The order is that of the rows.
TEST(file_index_query, stored_files_name_each_file_by_its_folder_path_or_leave_it_out)
{
    // A backup numbers a folder after its entries; an index written top
    // first reads the same. A folder whose row is gone, or whose parents
    // turn in a circle, gives its entries and those below it no path: they
    // are left out, as is what has no stored region.
    std::vector<DIRELEMp> tree = {top(),
                                  element("/data/sub", true, 0, 1, 100, 400),
                                  element("/data/sub/deep", true, 0, 1, 120, 60),
                                  element("/data/sub/deep/f3", false, 20, 1, 130, 30),
                                  element("/data/sub/f1", false, 300, 1, 200, 310),
                                  element("/data/f2", false, 40, 2, 0, 50),
                                  element("/data/link", false, 0, 1, -1, 0)};
    // Losing sub, or making it its own parent, takes the path from f1, from deep and from f3 two
    // levels down. Only f2, which hangs directly below the top, is left.
    struct {
        const char *name;
        bool entriesfirst;
        const char *damage;
        std::vector<std::string> want;
    } cases[] = {
        {"top first", false, "", {"/data/sub/deep|f3|130", "/data/sub|f1|200", "/data|f2|0"}},
        {"entries first", true, "", {"/data|f2|0", "/data/sub|f1|200", "/data/sub/deep|f3|130"}},
        {"a folder's row gone",
         true,
         "DELETE FROM tbl_file_idx_records WHERE file_name = 'sub'",
         {"/data|f2|0"}},
        {"parents in a circle",
         false,
         "UPDATE tbl_file_idx_records SET parent_id = id WHERE file_name = 'sub'",
         {"/data|f2|0"}},
    };
    for (const auto &c : cases) {
        kptest::tempdir dir;
        std::string path = dir.file("t.rec");
        {
            file_index_implp fi = file_index_impl::create(u(path), 0);
            ASSERT_TRUE(fi->open_for_backup(false, 16, false, false));
            uint32_t id = 0;
            fi->insert_container(u("c_1"), 1000, u("/store"), 1, id);
            fi->insert_container(u("c_2"), 500, u("/store"), 1, id);
            std::vector<DIRELEMp> order = tree;
            // Reversed, each entry is stored before its folder, so a path cannot be built while
            // the rows are read once from the front. The files come out as f2, f1, f3, the reverse
            // of the first case.
            if (c.entriesfirst) std::reverse(order.begin(), order.end());
            for (const DIRELEMp &e : order)
                fi->insert_record(e);
            ASSERT_TRUE(fi->commit());
            ASSERT_EQ(fi->close(), SQLITE_OK);
        }
        if (*c.damage) poke(path, c.damage);
        file_index_implp fi = reopen(path);
        std::vector<std::string> got;
        // The texts arrive as references, so the function copies them into one string at once and
        // keeps nothing that belongs to the index.
        fi->stored_files([&got](const ustring &folder, const ustring &name, const location &where) {
            got.push_back(std::string(folder.c_str()) + "|" + name.c_str() + "|" +
                          std::to_string(where.abs_offset));
        });
        EXPECT_EQ(got, c.want) << c.name;
    }
}
