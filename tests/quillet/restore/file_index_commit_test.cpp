// What the commit of a backup costs and leaves: an incremental's commit reads
// its list of current records from memory, not back from the temporary file,
// gives back the cache its lookups grew, and the index a full and an
// incremental backup store is, row for row, the expected one.
#include "tests/quillet/restore/file_index_fixture.h"

#include <algorithm>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <sys/stat.h>

using namespace fitest;

namespace
{

// With the top folder and 50 subfolders this makes 20051 records, the "many + 51" of the checks
// below.
const int many = 20000; // more ids than SQLite's default cache holds

// Builds the same element for the same i and offset, so an incremental that calls it again with i
// * 100 describes what the full stored, and the look-up answers unchanged.
DIRELEMp many_file(int i, int64_t offset)
{
    // File 123 becomes "/data/d23/f123" with size 123, so each folder gets 400 files. The number
    // in the name lets a query tell later which files are left.
    return element(("/data/d" + std::to_string(i % 50) + "/f" + std::to_string(i)).c_str(), false,
                   (uint64_t)i, 1, offset, 10);
}

// Writes the full backup the incrementals start from, folders before their files, and closes it so
// that the next open finds a committed index. The ASSERT macros in here return from this helper
// alone, which is why callers wrap it in ASSERT_NO_FATAL_FAILURE.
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
    // The commit is left to the caller, so that a test can measure the cache around it or add a
    // container before it.
    ASSERT_TRUE(fi.open_for_backup(true, 1, false, false));
    std::vector<DIRELEMp> all = {top()};
    for (int d = 0; d < 50; d++)
        all.push_back(element(("/data/d" + std::to_string(d)).c_str(), true, 0, 1, 0));
    // With drop_third set, files 0, 3, 6 up to 19998 are left out. They are then neither looked up
    // nor marked, and that is what makes the commit delete them.
    for (int i = 0; i < many; i++)
        if (!drop_third || i % 3 != 0) all.push_back(many_file(i, i * 100));
    for (const DIRELEMp &e : all) {
        location loc;
        file_metadata md;
        uint8_t found = 0;
        ustring id;
        // Answer 2 means unchanged, and each element here repeats what the full wrote. The
        // assertion is fatal because one wrong answer would probably be followed by thousands
        // more.
        ASSERT_EQ(fi.lookup_previous(e, loc, md, found, id), 2);
        // Uses the id that lookup_previous has just filled in, so the look-up has to come first.
        // The marked ids form the list of current records that the commit keeps.
        fi.mark_current(id);
        // Set before update_record(), which stores it with the row; in a dump it shows as
        // "stateChange":"2" in the metadata.
        e->change_state = 2;
        fi.update_record(e);
    }
}

// Size in bytes, or -1 if stat fails. Divided by a page size, -1 gives 0 pages, so a missing index
// fails the callers' ASSERT_GT instead of passing unnoticed.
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
    ASSERT_NO_FATAL_FAILURE(many_full(path));
    // stoll stops at the newline that ends the shell's output. The quotient is the number of pages
    // in the file as the full left it, which serves as the limit for the commit's cache misses.
    int64_t pages = file_size(path) / std::stoll(shell(path, "PRAGMA page_size;"));
    // Keeps the limit below meaningful: an index of a few pages would say little about how the
    // commit reads.
    ASSERT_GT(pages, 10);

    file_index_ex fi(ustring(path.c_str()), 1);
    ASSERT_NO_FATAL_FAILURE(many_incremental(fi, false));
    // Taken after the look-ups and before the commit, so that the difference in misses counts the
    // commit's reads and not those of the 20051 look-ups.
    file_index_ex::cache_use before = fi.cache_status();
    ASSERT_TRUE(fi.commit());
    // Read between commit and close, while the index and its cache are still open.
    file_index_ex::cache_use after = fi.cache_status();
    // The delete walks the index file's records once and looks each up in the
    // list: pages of the file at most once each, none of the list's.
    EXPECT_LE(after.misses - before.misses, pages) << "pages of the index file: " << pages;
    // The list's pages take the room of the pages the lookups had grown the cache by.
    EXPECT_LE(after.bytes, before.bytes);
    ASSERT_EQ(fi.close(), SQLITE_OK);
    // No record may be lost: each of the 20051 was marked, so the delete has nothing to remove.
    // The shell ends its output with a newline, hence the "\n".
    EXPECT_EQ(shell(path, "SELECT count(*) FROM tbl_file_idx_records;"), std::to_string(many + 51) + "\n");
}

// Reads the whole file in binary. A file that can't be opened gives an empty string, which
// blocks_differing then counts as different in every block of the other file.
std::string bytes_of(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The 4 KiB blocks in which two files differ.
int blocks_differing(const std::string &a, const std::string &b)
{
    std::string x = bytes_of(a), y = bytes_of(b);
    int n = 0;
    // Runs to the end of the longer file. std::string::compare throws if its start lies past the
    // end, so both starts are held at the size. With 8192 and 12288 bytes, the step at 8192
    // compares an empty piece with 4096 bytes and counts one block.
    for (size_t at = 0; at < std::max(x.size(), y.size()); at += 4096)
        if (x.compare(std::min(at, x.size()), 4096, y, std::min(at, y.size()), 4096) != 0) n++;
    return n;
}

TEST(file_index_commit, an_unchanged_incremental_leaves_the_pages_of_unchanged_rows_as_they_were)
{
    kptest::tempdir dir;
    std::string path = dir.file("t.rec"), before = dir.file("before.rec");
    ASSERT_NO_FATAL_FAILURE(many_full(path));
    // The first incremental sets every row's change state; the second, with a
    // container of another generation, finds every row as it is.
    for (int round = 0; round < 2; round++) {
        // The copy is taken between the rounds, when the first incremental has been committed and
        // closed. Taken before round 0, it would also count the pages changed by setting every
        // row's state, and the limit of 4 would not test what it should.
        if (round == 1) {
            std::ofstream out(before, std::ios::binary);
            out << bytes_of(path);
        }
        // Declared inside the loop, so each round opens the index anew, as a separate backup
        // would.
        file_index_ex fi(ustring(path.c_str()), 1);
        ASSERT_NO_FATAL_FAILURE(many_incremental(fi, false));
        uint32_t id = 0;
        // The generation is -2 in the first round and -3 in the second, so the container differs
        // between the rounds while the file records stay the same.
        ASSERT_TRUE(fi.insert_container("c", 0, "/store", -(round + 2), id));
        ASSERT_TRUE(fi.commit());
        ASSERT_EQ(fi.close(), SQLITE_OK);
    }
    // Uses the same 4096 bytes as blocks_differing, so that the total in the failure message and
    // the count of differing blocks have the same unit.
    int64_t pages = file_size(path) / 4096;
    // Makes sure that 4 blocks are a small part of the index; in a tiny file nearly every page
    // could change and still pass.
    ASSERT_GT(pages, 100);
    // The header page, the container row and the pages a commit always writes.
    EXPECT_LE(blocks_differing(before, path), 4) << "of " << pages << " blocks";
    // Few changed blocks prove little if rows went missing, so the count is checked as well.
    EXPECT_EQ(shell(path, "SELECT count(*) FROM tbl_file_idx_records;"), std::to_string(many + 51) + "\n");
}

TEST(file_index_commit, an_incremental_commit_drops_exactly_the_records_not_seen)
{
    kptest::tempdir dir;
    std::string path = dir.file("t.rec");
    ASSERT_NO_FATAL_FAILURE(many_full(path));
    file_index_ex fi(ustring(path.c_str()), 1);
    ASSERT_NO_FATAL_FAILURE(many_incremental(fi, true));
    ASSERT_TRUE(fi.commit());
    ASSERT_EQ(fi.close(), SQLITE_OK);

    // (many + 2) / 3 rounds up, because file 0 counts as a multiple of 3 too: 20002 / 3 = 6667
    // files gone and 13333 kept. With the 51 folders each table must hold 13384 rows.
    int kept = many - (many + 2) / 3;
    // The stats and offsets rows refer to their record with ON DELETE CASCADE. Counting all three
    // tables shows that the dependent rows went with their records and no orphans stayed behind.
    for (const char *table : {"tbl_file_idx_records", "tbl_file_idx_stats", "tbl_file_idx_offsets"})
        EXPECT_EQ(shell(path, std::string("SELECT count(*) FROM ") + table + ";"),
                  std::to_string(kept + 51) + "\n")
            << table;
    // The counts alone would also fit if the wrong files had been deleted. substr from position 2
    // cuts the leading "f", so "f123" gives 123. The is_folder test is needed because a folder
    // such as "d3" would otherwise match as well.
    EXPECT_EQ(shell(path, "SELECT count(*) FROM tbl_file_idx_records WHERE is_folder = 0 AND "
                          "CAST(substr(file_name, 2) AS INTEGER) % 3 = 0;"),
              "0\n");
    // SQLite answers with the single row "ok" if the tables and their indexes still agree after
    // the mass delete.
    EXPECT_EQ(shell(path, "PRAGMA integrity_check;"), "ok\n");
}

namespace
{

// An incremental of tree(): "/data/link" gone, "/data/f2" rewritten at a new
// place with new content, "/data/sub/f3" new, the rest unchanged.
void small_incremental(const std::string &path)
{
    file_index_implp fi = file_index_impl::create(ustring(path.c_str()), 1);
    ASSERT_TRUE(fi->open_for_backup(true, 16, false, false));
    // e is a copy of the list's pointer, because the loop body may point it at another element.
    for (DIRELEMp e : tree()) {
        std::string p = e->getpath().image('/').c_str();
        // Skipped before mark_current(), so record 5 is missing from the current list and the
        // commit drops it from all three tables.
        if (p == "/data/link") continue;
        // Against the full, the size goes from 40 to 41, the coverage from 50 to 51 and the
        // container from 2 to 3; the offset stays 0. Container 3 has no row in tbl_containers,
        // which the schema allows since container_id carries no REFERENCES clause.
        if (p == "/data/f2") e = element("/data/f2", false, 41, 3, 0, 51);
        location loc;
        file_metadata md;
        uint8_t found = 0;
        ustring id;
        int state = fi->lookup_previous(e, loc, md, found, id);
        // Only the rewritten file may answer 1, changed; the others answer 2. EXPECT lets the loop
        // go on, so one run reports every wrong path.
        EXPECT_EQ(state, p == "/data/f2" ? 1 : 2) << p;
        fi->mark_current(id);
        e->change_state = (uint16_t)state;
        // Rewrites the existing row instead of adding one: "/data/f2" keeps record number 4 and
        // its id, while its hash, metadata and sizes change.
        fi->update_record(e);
    }
    // A new file goes in through insert_record() without a look-up. No change_state is set on it
    // here, and its row in the expected dump shows "stateChange":"0".
    DIRELEMp f3 = element("/data/sub/f3", false, 7, 3, 60, 17);
    // With no look-up to fill in an id, it is computed from the path, and the new record joins the
    // list the commit works from.
    fi->mark_current(file_index_path_id(f3->getpath()));
    fi->insert_record(f3);
    ASSERT_TRUE(fi->commit());
    ASSERT_EQ(fi->close(), SQLITE_OK);
}

} // namespace

// The dumps of the two backups' index: the full's records 1 to 6 as tree()
// gives them; the incremental without record 5 ("/data/link") in any table,
// record 4 ("/data/f2") with its new hash, size and place, the new record 7
// ("/data/sub/f3") and the unchanged ones with state 2.
const char *const expected_full = R"(PRAGMA foreign_keys=OFF;
BEGIN TRANSACTION;
CREATE TABLE tbl_file_idx_records(rec_index INTEGER, id TEXT UNIQUE, parent_id TEXT, file_name TEXT, is_folder INTEGER, PRIMARY KEY("rec_index"));
INSERT INTO tbl_file_idx_records VALUES(1,'9112fb2807d43dd27fe08840179971e4632a7f2b','b602d594afd2b0b327e07a06f36ca6a7e42546d0','/data',1);
INSERT INTO tbl_file_idx_records VALUES(2,'60539a31b271f4f3abb1432e6ab5cafc69e1d752','9112fb2807d43dd27fe08840179971e4632a7f2b','sub',1);
INSERT INTO tbl_file_idx_records VALUES(3,'ffdb8c7b6658785f5c858da9ad5277269fbc5a0e','60539a31b271f4f3abb1432e6ab5cafc69e1d752','f1',0);
INSERT INTO tbl_file_idx_records VALUES(4,'4c28767adc81f2a7da8a23bdc988d0c44c0a2413','9112fb2807d43dd27fe08840179971e4632a7f2b','f2',0);
INSERT INTO tbl_file_idx_records VALUES(5,'013b9eb019db84bf4b649ac10d4fb91f3484ec2c','9112fb2807d43dd27fe08840179971e4632a7f2b','link',0);
INSERT INTO tbl_file_idx_records VALUES(6,'5ead36c9d516e3904a9aa725e0c6a3f49f061ae3','9112fb2807d43dd27fe08840179971e4632a7f2b','big',0);
CREATE TABLE tbl_file_idx_offsets(rec_index INTEGER REFERENCES tbl_file_idx_records(rec_index) ON DELETE CASCADE, offset INTEGER, PRIMARY KEY("rec_index"));
INSERT INTO tbl_file_idx_offsets VALUES(1,0);
INSERT INTO tbl_file_idx_offsets VALUES(2,100);
INSERT INTO tbl_file_idx_offsets VALUES(3,200);
INSERT INTO tbl_file_idx_offsets VALUES(4,0);
INSERT INTO tbl_file_idx_offsets VALUES(5,-1);
INSERT INTO tbl_file_idx_offsets VALUES(6,0);
CREATE TABLE tbl_file_idx_stats(rec_index INTEGER REFERENCES tbl_file_idx_records(rec_index) ON DELETE CASCADE, hash TEXT, metadata TEXT, size INTEGER, header_size INTEGER, footer_size INTEGER, coverage_size INTEGER, checksum INTEGER, container_id INTEGER, PRIMARY KEY("rec_index"));
INSERT INTO tbl_file_idx_stats VALUES(1,'fb7834f620cca8599e49c353f2b33ff2268bf957','{"metadata":{"creationTime":"1690000000","modificationTime":"1700000000","accessTime":"0","uid":"1000","gid":"100","mode":"16877","dataAtRecord":"1","dataCoverage":"1000","stateChange":"8"}}',0,10,5,1000,43981,1);
INSERT INTO tbl_file_idx_stats VALUES(2,'4dedb03831f93353d0b1b15481dc8c7b1c64699b','{"metadata":{"creationTime":"1690000000","modificationTime":"1700000000","accessTime":"0","uid":"1000","gid":"100","mode":"16877","dataAtRecord":"1","dataCoverage":"0","stateChange":"8"}}',0,10,5,0,43981,1);
INSERT INTO tbl_file_idx_stats VALUES(3,'4f347ec413a34da29221f09e52a89daeae27fa1b','{"metadata":{"creationTime":"1690000000","modificationTime":"1700000000","accessTime":"1710000000","uid":"1000","gid":"100","mode":"33188","dataAtRecord":"1","dataCoverage":"310","stateChange":"8"}}',300,10,5,310,43981,1);
INSERT INTO tbl_file_idx_stats VALUES(4,'fab378f96cbebd8e7e899ac4127634919d29f75f','{"metadata":{"creationTime":"1690000000","modificationTime":"1700000000","accessTime":"1710000000","uid":"1000","gid":"100","mode":"33188","dataAtRecord":"1","dataCoverage":"50","stateChange":"8"}}',40,10,5,50,43981,2);
INSERT INTO tbl_file_idx_stats VALUES(5,'4e451c7c34869f11e40656d298311bd2c5020d8e','{"metadata":{"creationTime":"1690000000","modificationTime":"1700000000","accessTime":"1710000000","uid":"1000","gid":"100","mode":"33188","dataAtRecord":"1","dataCoverage":"0","stateChange":"8"}}',0,10,5,0,43981,1);
INSERT INTO tbl_file_idx_stats VALUES(6,'df75f2229052ecb16cdb52eaaffcae6ecb75413e','{"metadata":{"creationTime":"1690000000","modificationTime":"1700000000","accessTime":"1710000000","uid":"1000","gid":"100","mode":"33188","dataAtRecord":"1","dataCoverage":"9100","stateChange":"8"}}',9000,10,5,9100,43981,1073741829);
CREATE TABLE tbl_containers( id INTEGER PRIMARY KEY AUTOINCREMENT , name TEXT, size INTEGER, path TEXT, generation INTEGER);
INSERT INTO tbl_containers VALUES(1,'c_1',1000,'/store',1);
INSERT INTO tbl_containers VALUES(2,'c_2',500,'/store',1);
CREATE TABLE tbl_ss_records (ss_name TEXT, ss_time INTEGER, xdr BLOB);
CREATE TABLE tbl_backups( transactionID INTEGER, savesetName TEXT, backupLevel TEXT, technology TEXT, startTime INTEGER, savesetRetention INTEGER, sizeInBytes INTEGER, devicePath TEXT, zqhostName TEXT, zqUser TEXT, subspace TEXT, files TEXT, mdataFile TEXT, xdr BLOB, jobId TEXT, isbackupdeleted INTEGER, naturalId TEXT, endTime INTEGER, basePath TEXT, mountedOnPath TEXT, mountType TEXT, mountVersion TEXT);
DELETE FROM sqlite_sequence;
INSERT INTO sqlite_sequence VALUES('tbl_containers',2);
CREATE INDEX `index_file_idx_records` ON `tbl_file_idx_records` ( `id`, `parent_id`);
COMMIT;
)";
// Compared character for character, so a change to a column, the metadata text or the order of the
// tables has to be made here and in expected_full alike. Number 5 stays a gap: the new file gets
// 7. Its parent_id equals the id of "sub", record 2, which is how a row is tied to its folder.
const char *const expected_incremental = R"(PRAGMA foreign_keys=OFF;
BEGIN TRANSACTION;
CREATE TABLE tbl_file_idx_records(rec_index INTEGER, id TEXT UNIQUE, parent_id TEXT, file_name TEXT, is_folder INTEGER, PRIMARY KEY("rec_index"));
INSERT INTO tbl_file_idx_records VALUES(1,'9112fb2807d43dd27fe08840179971e4632a7f2b','b602d594afd2b0b327e07a06f36ca6a7e42546d0','/data',1);
INSERT INTO tbl_file_idx_records VALUES(2,'60539a31b271f4f3abb1432e6ab5cafc69e1d752','9112fb2807d43dd27fe08840179971e4632a7f2b','sub',1);
INSERT INTO tbl_file_idx_records VALUES(3,'ffdb8c7b6658785f5c858da9ad5277269fbc5a0e','60539a31b271f4f3abb1432e6ab5cafc69e1d752','f1',0);
INSERT INTO tbl_file_idx_records VALUES(4,'4c28767adc81f2a7da8a23bdc988d0c44c0a2413','9112fb2807d43dd27fe08840179971e4632a7f2b','f2',0);
INSERT INTO tbl_file_idx_records VALUES(6,'5ead36c9d516e3904a9aa725e0c6a3f49f061ae3','9112fb2807d43dd27fe08840179971e4632a7f2b','big',0);
INSERT INTO tbl_file_idx_records VALUES(7,'2d0908c0c46f777e17d6b47a022f341abc9e9832','60539a31b271f4f3abb1432e6ab5cafc69e1d752','f3',0);
CREATE TABLE tbl_file_idx_offsets(rec_index INTEGER REFERENCES tbl_file_idx_records(rec_index) ON DELETE CASCADE, offset INTEGER, PRIMARY KEY("rec_index"));
INSERT INTO tbl_file_idx_offsets VALUES(1,0);
INSERT INTO tbl_file_idx_offsets VALUES(2,100);
INSERT INTO tbl_file_idx_offsets VALUES(3,200);
INSERT INTO tbl_file_idx_offsets VALUES(4,0);
INSERT INTO tbl_file_idx_offsets VALUES(6,0);
INSERT INTO tbl_file_idx_offsets VALUES(7,60);
CREATE TABLE tbl_file_idx_stats(rec_index INTEGER REFERENCES tbl_file_idx_records(rec_index) ON DELETE CASCADE, hash TEXT, metadata TEXT, size INTEGER, header_size INTEGER, footer_size INTEGER, coverage_size INTEGER, checksum INTEGER, container_id INTEGER, PRIMARY KEY("rec_index"));
INSERT INTO tbl_file_idx_stats VALUES(1,'fb7834f620cca8599e49c353f2b33ff2268bf957','{"metadata":{"creationTime":"1690000000","modificationTime":"1700000000","accessTime":"0","uid":"1000","gid":"100","mode":"16877","dataAtRecord":"1","dataCoverage":"1000","stateChange":"2"}}',0,10,5,1000,43981,1);
INSERT INTO tbl_file_idx_stats VALUES(2,'4dedb03831f93353d0b1b15481dc8c7b1c64699b','{"metadata":{"creationTime":"1690000000","modificationTime":"1700000000","accessTime":"0","uid":"1000","gid":"100","mode":"16877","dataAtRecord":"1","dataCoverage":"0","stateChange":"2"}}',0,10,5,0,43981,1);
INSERT INTO tbl_file_idx_stats VALUES(3,'4f347ec413a34da29221f09e52a89daeae27fa1b','{"metadata":{"creationTime":"1690000000","modificationTime":"1700000000","accessTime":"1710000000","uid":"1000","gid":"100","mode":"33188","dataAtRecord":"1","dataCoverage":"310","stateChange":"2"}}',300,10,5,310,43981,1);
INSERT INTO tbl_file_idx_stats VALUES(4,'486b8f1c7b28840b337533d2c52f4eb94d9a784e','{"metadata":{"creationTime":"1690000000","modificationTime":"1700000000","accessTime":"1710000000","uid":"1000","gid":"100","mode":"33188","dataAtRecord":"1","dataCoverage":"51","stateChange":"1"}}',41,10,5,51,43981,3);
INSERT INTO tbl_file_idx_stats VALUES(6,'df75f2229052ecb16cdb52eaaffcae6ecb75413e','{"metadata":{"creationTime":"1690000000","modificationTime":"1700000000","accessTime":"1710000000","uid":"1000","gid":"100","mode":"33188","dataAtRecord":"1","dataCoverage":"9100","stateChange":"2"}}',9000,10,5,9100,43981,1073741829);
INSERT INTO tbl_file_idx_stats VALUES(7,'15a1fa64c1c49af27aeda2028259b93700e8b47f','{"metadata":{"creationTime":"1690000000","modificationTime":"1700000000","accessTime":"1710000000","uid":"1000","gid":"100","mode":"33188","dataAtRecord":"1","dataCoverage":"17","stateChange":"0"}}',7,10,5,17,43981,3);
CREATE TABLE tbl_containers( id INTEGER PRIMARY KEY AUTOINCREMENT , name TEXT, size INTEGER, path TEXT, generation INTEGER);
INSERT INTO tbl_containers VALUES(1,'c_1',1000,'/store',1);
INSERT INTO tbl_containers VALUES(2,'c_2',500,'/store',1);
CREATE TABLE tbl_ss_records (ss_name TEXT, ss_time INTEGER, xdr BLOB);
CREATE TABLE tbl_backups( transactionID INTEGER, savesetName TEXT, backupLevel TEXT, technology TEXT, startTime INTEGER, savesetRetention INTEGER, sizeInBytes INTEGER, devicePath TEXT, zqhostName TEXT, zqUser TEXT, subspace TEXT, files TEXT, mdataFile TEXT, xdr BLOB, jobId TEXT, isbackupdeleted INTEGER, naturalId TEXT, endTime INTEGER, basePath TEXT, mountedOnPath TEXT, mountType TEXT, mountVersion TEXT);
DELETE FROM sqlite_sequence;
INSERT INTO sqlite_sequence VALUES('tbl_containers',2);
CREATE INDEX `index_file_idx_records` ON `tbl_file_idx_records` ( `id`, `parent_id`);
COMMIT;
)";

TEST(file_index_commit, a_full_and_an_incremental_store_the_expected_rows)
{
    kptest::tempdir dir;
    std::string path = dir.file("t.rec");
    full_backup(path);
    // Dumped before the incremental runs, because that changes the same file in place.
    std::string full = shell(path, ".dump");
    ASSERT_NO_FATAL_FAILURE(small_incremental(path));
    std::string incr = shell(path, ".dump");
    // Both dumps are compared at the end and without stopping, so a difference in the full doesn't
    // hide one in the incremental.
    EXPECT_EQ(full, expected_full);
    EXPECT_EQ(incr, expected_incremental);
}
