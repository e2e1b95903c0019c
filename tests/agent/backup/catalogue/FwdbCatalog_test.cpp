// The backup catalogue row: values with quotes stay values (read back with
// sqlite3), "Remote" and "None" leave the local file alone, and a row that
// cannot be built says why (one table of missing inputs). The copy on the data
// target (a folder standing in for it): which catalogues each mode writes,
// the files text, the lock file taken and released, a stale lock taken over,
// a held one ending the recording, a killed holder's lock taken over at once,
// a missing connection table given up on after six attempts,
// no probe or local copy left behind. Catalogues another host may have crafted
// (a trigger, a view, a recursive query in a view, a table of another shape)
// are refused with a clear error, the lock released; every form the system
// writes reads, a WAL-mode file leaving nothing beside it.
#include "agent/backup/catalogue/FwdbCatalog.h"
#include "agent/backup/catalogue/fwdbResponse.h"
#include "agentbase/agentbus/progress.h"
#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/media/zqvfs.h"
#include "tests/support/envscope.h"
#include "tests/support/errcaught.h"
#include "tests/support/tempdir.h"
#include "tests/support/textfiles.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace
{

// Hands the query to the sqlite3 shell through the file q.sql in dir, so quotes and semicolons in
// the query never meet the command line; db and dir themselves stand between single quotes there
// and must hold none. The shell is a second reader, so what it prints does not depend on the code
// under test. Columns come back joined by '|', each row ended by a newline. q.sql is overwritten
// by each call.
std::string sqlite(const std::string &db, const std::string &dir, const std::string &query)
{
    {
        // The inner block ends the stream's life before the shell starts: without it the query
        // could still sit in the stream's buffer when q.sql is read.
        std::ofstream q(dir + "/q.sql");
        q << query << "\n";
    }
    return kptest::command_output("sqlite3 '" + db + "' < '" + dir + "/q.sql'");
}

// Gives each case a temporary folder of its own and a job with the two inputs the cases vary most,
// the device path and the save set id. dir must stay declared before db, whose initialiser asks it
// for the path. No catalogue exists when a case begins; the first recording that writes locally
// makes it.
struct FwdbCatalogTest : ::testing::Test {
    kptest::tempdir dir;
    std::string db = dir.path() + "/fwdb.rec";
    FwdbJob job;
    void SetUp() override
    {
        // The path of the local catalogue is a setting of the whole process, not of the job, so
        // each case points it into its own folder before anything is recorded.
        fwdb_set_local_catalog_path(db);
        // Given without a leading slash, while the rows are expected to hold "/su": the cases
        // thereby also cover the form the path takes in a row.
        job.attributes["BXR_DFA_SI_DEVICE_PATH"] = "su";
        job.savesetId = 1700000000;
    }
};

TEST_F(FwdbCatalogTest, values_are_stored_as_given_and_never_read_as_sql)
{
    // The quote and the bracket would end a string literal and a VALUES list if the name were
    // pasted into the statement, and the rest would then drop the table. The second recording and
    // the read-back of the exact name both fail in that event.
    std::string name = "/it's'); DROP TABLE tbl_backups; --";
    ASSERT_NO_THROW(fwdb_record_backup(name, job, "base", 1, {"/su/a"}, "full", "FBB", "n"));
    ASSERT_NO_THROW(fwdb_record_backup("/b", job, "base", 2, {"/su/b"}, "incr", "FBB", "n"));
    EXPECT_EQ(sqlite(db, dir.path(), "SELECT savesetName, devicePath, sizeInBytes FROM tbl_backups;"),
              name + "|/su|1\n/b|/su|2\n");
    // A catalogue made by recording carries the layout version 3 in SQLite's user_version, the
    // number the upgrade cases below start from.
    EXPECT_EQ(sqlite(db, dir.path(), "PRAGMA user_version;"), "3\n");
}

TEST_F(FwdbCatalogTest, a_row_starts_at_its_save_set_id_and_ends_when_it_is_recorded)
{
    // Whenever the run began: a run that began in the second an earlier backup's id took has the
    // next id, and its row must not share the earlier row's start (a delete names rows by it).
    for (int64_t start : {(int64_t)job.savesetId - 1, (int64_t)0, (int64_t)time(nullptr) - 90}) {
        // A fresh file for each start time: the read-back parses one line, so a row left from the
        // pass before would be the one looked at.
        std::filesystem::remove(db);
        job.startTime = start;
        // The recording reads the clock itself, somewhere between this reading and the one after
        // it. The end time is checked against both, since comparing with a single reading would
        // fail whenever the second changes in between.
        int64_t before = (int64_t)time(nullptr);
        ASSERT_NO_THROW(fwdb_record_backup("/a", job, "base", 1048576, {"/su/a"}, "full", "FBB", "n"));
        int64_t after = (int64_t)time(nullptr);
        std::string row =
            sqlite(db, dir.path(), "SELECT transactionID, sizeInBytes, startTime, endTime FROM tbl_backups;");
        long long id = 0, size = 0, begun = 0, end = 0;
        ASSERT_EQ(sscanf(row.c_str(), "%lld|%lld|%lld|%lld", &id, &size, &begun, &end), 4) << row;
        EXPECT_EQ(id, 1700000000);
        EXPECT_EQ(size, 1048576);
        // The three run starts are 1699999999, 0 and ninety seconds ago, yet the row's start is
        // 1700000000 each time: it is taken from the save set id and job.startTime has no say in
        // it.
        EXPECT_EQ(begun, 1700000000) << start;
        EXPECT_GE(end, before);
        EXPECT_LE(end, after);
    }
}

TEST_F(FwdbCatalogTest, a_row_whose_id_was_moved_past_the_clock_ends_no_earlier_than_it_starts)
{
    // Quick successive backups take the seconds after the clock's: such a row ends at its start.
    int64_t now = (int64_t)time(nullptr);
    // An id 27 seconds ahead of the clock. The recording takes far less than that, so the clock is
    // still behind the id when the row ends, and start and end must both be now + 27.
    job.savesetId = (uint64_t)(now + 27);
    ASSERT_NO_THROW(fwdb_record_backup("/a", job, "base", 1, {"/su/a"}, "full", "FBB", "n"));
    std::string row = sqlite(db, dir.path(), "SELECT startTime, endTime FROM tbl_backups;");
    long long begun = 0, end = 0;
    ASSERT_EQ(sscanf(row.c_str(), "%lld|%lld", &begun, &end), 2) << row;
    EXPECT_EQ(begun, now + 27);
    EXPECT_EQ(end, now + 27);
    // The clock where it is later; an id more than a day ahead is no time.
    EXPECT_EQ(fwdb_backup_end_time(1700000000, 1700000005), 1700000005);
    // The later of id and clock, within a limit. The id 1700000027 is 22 seconds past the clock
    // 1700000005 and wins; 17000000271 is billions of seconds ahead, far over a day, so the clock
    // is taken.
    EXPECT_EQ(fwdb_backup_end_time(1700000027, 1700000005), 1700000027);
    EXPECT_EQ(fwdb_backup_end_time(17000000271ULL, 1700000005), 1700000005);
}

TEST_F(FwdbCatalogTest, the_catalogue_is_made_for_its_owner_alone_whatever_the_umask)
{
    // With a umask of 0 the system takes no permission bit away, so a mode of 0600 can only come
    // from the recording itself. The umask belongs to the whole process: the error is caught
    // rather than thrown so that the old value is put back before any check can leave the case.
    mode_t old = umask(0);
    errinfo *e =
        kptest::caught([&] { fwdb_record_backup("/a", job, "base", 1, {"/su/a"}, "full", "FBB", "n"); });
    umask(old);
    ASSERT_EQ(e, nullptr);
    struct stat st;
    ASSERT_EQ(stat(db.c_str(), &st), 0);
    // The mask 07777 drops the file-type bits of st_mode and keeps the permissions with the set-id
    // and sticky bits, so a stray special bit would fail the comparison too.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // A catalogue made open by an older run is closed at its next row.
    ASSERT_EQ(chmod(db.c_str(), 0666), 0);
    ASSERT_NO_THROW(fwdb_record_backup("/a", job, "base", 1, {"/su/a"}, "full", "FBB", "n"));
    ASSERT_EQ(stat(db.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(FwdbCatalogTest, the_backups_of_an_asset_come_newest_first_from_its_own_rows)
{
    std::vector<uint64_t> ids;
    std::string why;
    // No catalogue yet: none, and no file is made by asking.
    ASSERT_TRUE(fwdb_backups_of("/a", "su", "FBB", ids, why)) << why;
    EXPECT_TRUE(ids.empty());
    EXPECT_FALSE(std::filesystem::exists(db));
    // Six rows of which two belong to the answer for "/a" on "su" with "FBB": 11 and 15, as "su"
    // and "/su" name the same device. 12 has another name, 13 another device, 14 another
    // technology, and 16 is marked deleted after the loop. The answer is {15, 11}.
    struct {
        const char *name, *device, *technology;
        uint64_t id;
    } rows[] = {{"/a", "su", "FBB", 11}, {"/b", "su", "FBB", 12},  {"/a", "other", "FBB", 13},
                {"/a", "su", "BBB", 14}, {"/a", "/su", "FBB", 15}, {"/a", "su", "FBB", 16}};
    for (auto &r : rows) {
        job.attributes["BXR_DFA_SI_DEVICE_PATH"] = r.device;
        job.savesetId = r.id;
        ASSERT_NO_THROW(fwdb_record_backup(r.name, job, "base", 1, {"/x/y"}, "full", r.technology, "n"));
    }
    // The deletion mark is set from outside with the shell; the row stays in the table, so leaving
    // 16 out has to come from the query's own condition.
    sqlite(db, dir.path(), "UPDATE tbl_backups SET isbackupdeleted = 1 WHERE transactionID = 16;");
    ASSERT_TRUE(fwdb_backups_of("/a", "su", "FBB", ids, why)) << why;
    EXPECT_EQ(ids, (std::vector<uint64_t>{15, 11}));
    ASSERT_TRUE(fwdb_backups_of("/a", "/su", "FBB", ids, why)) << why;
    EXPECT_EQ(ids, (std::vector<uint64_t>{15, 11}));
    // ids still holds {15, 11} from the call before, so an empty result here shows that the
    // function clears its output and does not append to it.
    ASSERT_TRUE(fwdb_backups_of("/c", "su", "FBB", ids, why)) << why;
    EXPECT_TRUE(ids.empty());
    // A file that is no catalogue is an error, not "no backups".
    std::filesystem::remove(db);
    {
        std::ofstream junk(db);
        junk << "not a database, not at all, just text long enough to be looked at";
    }
    EXPECT_FALSE(fwdb_backups_of("/a", "su", "FBB", ids, why));
    // The reason must name the file, since the caller gets no more than false and this text.
    EXPECT_NE(why.find(db), std::string::npos) << why;
    EXPECT_TRUE(ids.empty());
}

TEST_F(FwdbCatalogTest, remote_and_none_leave_the_local_file_alone)
{
    // No data target is handed over in these calls. "Remote" then has nowhere to write and still
    // must not throw, nor fall back to the local file.
    struct stat st;
    for (const char *where : {"None", "Remote"}) {
        job.attributes["DFA_SI_CATALOG"] = where;
        EXPECT_NO_THROW(fwdb_record_backup("/a", job, "base", 1, {"/su/a"}, "full", "FBB", "n")) << where;
        EXPECT_NE(stat(db.c_str(), &st), 0) << where;
    }
    // "Local" comes last because it makes the file; before the loop it would let the two absence
    // checks find a file that neither mode had made.
    job.attributes["DFA_SI_CATALOG"] = "Local";
    EXPECT_NO_THROW(fwdb_record_backup("/a", job, "base", 1, {"/su/a"}, "full", "FBB", "n"));
    EXPECT_EQ(stat(db.c_str(), &st), 0);
}

TEST_F(FwdbCatalogTest, a_row_that_cannot_be_built_says_why)
{
    // Each row leaves out one input and keeps the others good, so the text that comes back can be
    // tied to that input: a save set id of 0, an empty name, an empty device path, an empty file
    // list.
    struct row {
        const char *what, *text;
        std::string name;
        uint64_t saveset;
        const char *device;
        std::vector<std::string> files;
    } rows[] = {
        {"no save time", "Invalid saveset time", "/a", 0, "su", {"/su/a"}},
        {"no name", "Unable to obtain the save set name", "", 1, "su", {"/su/a"}},
        {"no device", "Failed to get data target device path", "/a", 1, "", {"/su/a"}},
        {"no files", "Unable to obtain the backup index files", "/a", 1, "su", {}},
    };
    for (const row &r : rows) {
        job.savesetId = r.saveset;
        job.attributes["BXR_DFA_SI_DEVICE_PATH"] = r.device;
        errinfo *e =
            kptest::caught([&] { fwdb_record_backup(r.name, job, "base", 1, r.files, "full", "FBB", "n"); });
        ASSERT_NE(e, nullptr) << r.what;
        EXPECT_NE(std::string(e->text ? e->text : "").find(r.text), std::string::npos) << r.what;
        err_free(e);
    }
}

// Catalogues the system must refuse, one table for the local file and the
// data target's. own: the crafted part is added to a file the system wrote.
struct craftedCatalogue {
    // what names the case in traces. With own false, sql alone makes the file, for shapes that
    // cannot be had by adding to a sound catalogue, such as a view that bears the name
    // tbl_backups.
    const char *what;
    bool own;
    const char *sql;
    // The last part of the expected message, without its full stop. The cases compare the whole
    // text, so a refusal for a different reason than the intended one fails too.
    const char *refusal;
} const craftedCatalogues[] = {
    {"trigger", true,
     "CREATE TABLE log (x); CREATE TRIGGER t AFTER INSERT ON tbl_backups BEGIN INSERT INTO log SELECT "
     "randomblob(1000000) FROM log; END;",
     "it holds the trigger 't'"},
    {"tbl_backups a view over a recursive query", false,
     "CREATE VIEW tbl_backups AS WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT x AS "
     "transactionID, '/a' AS savesetName, 'FBB' AS technology, '/su' AS devicePath, 0 AS isbackupdeleted "
     "FROM c;",
     "it holds the view 'tbl_backups'"},
    {"recursive view beside the tables", true,
     "CREATE VIEW forever AS WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT x FROM "
     "c;",
     "it holds the view 'forever'"},
    {"index on an expression run by every insert", true,
     "CREATE INDEX big ON tbl_backups(zeroblob(min(transactionID, 900000000)));",
     "the index 'big' is on an expression"},
    {"a default run by every insert", true,
     "DROP TABLE timestamps; CREATE TABLE timestamps (zqhostName TEXT, storageUnit TEXT, timeStamp INTEGER); "
     "ALTER TABLE timestamps ADD COLUMN subFolderName BLOB DEFAULT (zeroblob(900000000));",
     "the column 'subFolderName' of the table 'timestamps' has an expression as its default"},
    {"timestamps with a default of the current time", true,
     "DROP TABLE timestamps; CREATE TABLE timestamps (zqhostName TEXT, storageUnit TEXT, timeStamp INTEGER "
     "DEFAULT CURRENT_TIMESTAMP, subFolderName TEXT);",
     "the column 'timeStamp' of the table 'timestamps' has an expression as its default"},
    {"tbl_backups of another shape", false,
     "CREATE TABLE tbl_backups (transactionID INTEGER, savesetName TEXT);",
     "the table 'tbl_backups' has no column 'backupLevel'"},
    {"timestamps of another shape", true, "DROP TABLE timestamps; CREATE TABLE timestamps (zqhostName TEXT);",
     "the table 'timestamps' has no column 'storageUnit'"},
};

// The middle of the message, shared by both sides. Before it stands the opening that names the
// file, the local path or the data target's; after it the refusal and a full stop.
const std::string refusedText = "The backup catalogue is not one this system writes: ";

// Writes the crafted catalogue c at path: the system's own file (one row of
// "/own") with c.sql added, or c.sql alone.
void craft(const craftedCatalogue &c, const std::string &path, const std::string &scratch)
{
    // The old file has to go first: copy_file without options throws on an existing target, and
    // for a catalogue made by sql alone the shell would add to the old tables instead of starting
    // a new file.
    std::filesystem::remove(path);
    if (c.own) {
        // The system's own file is made by recording a row, and recording writes to the
        // process-wide local path. That path is turned to scratch for the one call and put back,
        // so the catalogue the case is about is not written by the helper.
        std::string saved = fwdb_local_catalog_path();
        std::filesystem::remove(scratch);
        fwdb_set_local_catalog_path(scratch);
        FwdbJob j;
        // "Local" is set outright so that the one row goes to scratch alone, whatever mode the
        // calling case has put in its own job.
        j.attributes = {{"BXR_DFA_SI_DEVICE_PATH", "su"}, {"DFA_SI_CATALOG", "Local"}};
        j.savesetId = 7;
        ASSERT_NO_THROW(fwdb_record_backup("/own", j, "base", 1, {"/su/o"}, "full", "FBB", "n"));
        fwdb_set_local_catalog_path(saved);
        std::filesystem::copy_file(scratch, path);
    }
    // q.sql is written beside scratch and not beside path, since path may lie in the folder that
    // stands for the data target, where an extra file would be seen by that target's listing.
    std::string dir = std::filesystem::path(scratch).parent_path();
    sqlite(path, dir, c.sql);
}

TEST_F(FwdbCatalogTest, a_crafted_local_catalogue_is_refused_with_a_clear_error_by_readers_and_writers)
{
    job.attributes["DFA_SI_CATALOG"] = "Local";
    for (const craftedCatalogue &c : craftedCatalogues) {
        SCOPED_TRACE(c.what);
        ASSERT_NO_FATAL_FAILURE(craft(c, db, dir.path() + "/scratch.rec"));
        // The bytes of the whole file are kept, not its rows: an upgrade, a version stamp or a
        // journal-mode change made before the refusal would alter the header and show here even if
        // no row moved.
        std::string before = kptest::slurp(db);
        // Starts with an id that no catalogue holds, so that an empty list afterwards proves the
        // refusal cleared the output instead of leaving it alone.
        std::vector<uint64_t> ids{99};
        std::string why;
        EXPECT_FALSE(fwdb_backups_of("/a", "su", "FBB", ids, why));
        EXPECT_EQ(why,
                  "Unable to open the local SQLite database '" + db + "': " + refusedText + c.refusal + ".");
        EXPECT_TRUE(ids.empty());
        errinfo *e =
            kptest::caught([&] { fwdb_record_backup("/a", job, "base", 1, {"/su/a"}, "full", "FBB", "n"); });
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(std::string(e->text ? e->text : ""),
                  "Unable to open the local SQLite database '" + db + "': " + refusedText + c.refusal + ".");
        err_free(e);
        EXPECT_EQ(kptest::slurp(db), before); // untouched
    }
}

TEST_F(FwdbCatalogTest, every_form_the_system_writes_reads_and_the_read_leaves_nothing_beside_it)
{
    // The sixteen columns that each older form begins with; the forms below add their own columns
    // behind it. Keeping the text without its closing bracket's successor columns lets one string
    // serve all of them.
    const std::string oldest =
        "transactionID INTEGER, savesetName TEXT, backupLevel TEXT, technology TEXT, "
        "startTime INTEGER, savesetRetention INTEGER, sizeInBytes INTEGER, devicePath "
        "TEXT, zqhostName TEXT, zqUser TEXT, subspace TEXT, files TEXT, mdataFile TEXT "
        "NOT NULL DEFAULT '', xdr BLOB, jobId TEXT, isbackupdeleted INTEGER";
    // The values are placed by position, so their order must follow the column list above: id 7,
    // name '/a', technology 'FBB', device '/su' and 0 for not deleted, which is what the query
    // asks for.
    const std::string sixteen =
        "7, '/a', 'full', 'FBB', 7, NULL, 1, '/su', 'h', 'u', NULL, 'f', '', NULL, 'j', 0";
    struct {
        const char *what;
        std::string sql; // empty: the system's own file
    } forms[] = {
        {"current, written by the system", ""},
        {"oldest: sixteen columns, no timestamps",
         "CREATE TABLE tbl_backups (" + oldest + "); INSERT INTO tbl_backups VALUES (" + sixteen + ");"},
        {"timestamps without subFolderName", "CREATE TABLE tbl_backups (" + oldest +
                                                 ", naturalId TEXT, endTime INTEGER, basePath TEXT);"
                                                 "INSERT INTO tbl_backups VALUES (" +
                                                 sixteen +
                                                 ", 'n', 7, 'b');"
                                                 "CREATE TABLE timestamps (zqhostName TEXT, storageUnit "
                                                 "TEXT, timeStamp INTEGER); PRAGMA user_version = 2;"},
        {"a save set's record database",
         "CREATE TABLE tbl_backups (" + oldest +
             ", naturalId TEXT, endTime INTEGER, basePath TEXT, mountedOnPath "
             "TEXT, mountType TEXT, mountVersion TEXT); INSERT INTO tbl_backups VALUES (" +
             sixteen +
             ", 'n', 7, 'b', '/m', 'ext4', '1'); CREATE TABLE tbl_containers (generation INTEGER);"},
    };
    for (auto &f : forms) {
        SCOPED_TRACE(f.what);
        std::filesystem::remove(db);
        if (f.sql.empty()) {
            // The recorded form takes the same id as the hand-made ones, so one expectation, {7},
            // holds for each form.
            job.savesetId = 7;
            ASSERT_NO_THROW(fwdb_record_backup("/a", job, "base", 1, {"/su/a"}, "full", "FBB", "n"));
        } else {
            sqlite(db, dir.path(), f.sql);
        }
        std::vector<uint64_t> ids;
        std::string why;
        ASSERT_TRUE(fwdb_backups_of("/a", "su", "FBB", ids, why)) << why;
        EXPECT_EQ(ids, (std::vector<uint64_t>{7}));
        // These are the names SQLite gives the write-ahead log, its shared index and the rollback
        // journal. Finding one after the read would mean the reader left a file beside the
        // catalogue that the next opener has to deal with.
        EXPECT_FALSE(std::filesystem::exists(db + "-wal"));
        EXPECT_FALSE(std::filesystem::exists(db + "-shm"));
        EXPECT_FALSE(std::filesystem::exists(db + "-journal"));
    }
}

// The data target as a local folder: "/su/x" is <root>/su/x.
class FolderTarget : public FwdbDataTarget
{
  public:
    // The root is joined to the paths as plain text. Paths on the data target begin with a slash,
    // so root must not end with one.
    explicit FolderTarget(const std::string &root) : root(root) {}
    std::string at(const std::string &p) const { return root + p; }
    bool failStore = false;
    std::string failRemoveOf;                              // this path cannot be removed
    // The hook gets "fetch" or "store". In a fetch it runs before the local file is written; in a
    // store it runs when half of the remote file is there. Setting it also changes how store
    // works, as the half copy is made for the hook's sake.
    std::function<void(const char *stage)> duringCopy;     // called in the midst of a fetch or a store
    std::function<void(const std::string &)> duringExists; // called before each presence check

    // The answer goes into present; the return value says whether the question could be asked,
    // which here it can. LostConnectionTarget below overrides this to make the asking itself fail.
    bool exists(const std::string &p, bool &present, std::string &) override
    {
        if (duringExists) duringExists(p);
        present = std::filesystem::exists(at(p));
        return true;
    }
    // The "x" in the mode makes the open fail when the file exists, in one step. That is what a
    // lock file needs: of two callers, one gets the file. A presence check followed by a plain
    // open would let both through.
    bool createExclusive(const std::string &p, std::string &error) override
    {
        FILE *f = fopen(at(p).c_str(), "wx");
        if (f == nullptr)
            error = "exists";
        else
            fclose(f);
        return f != nullptr;
    }
    // Gives the time in whole seconds since the epoch, the value by which the age of a lock file
    // can be judged. A missing file is an error, not the time 0, which would look endlessly old.
    bool modifiedAt(const std::string &p, int64_t &seconds, std::string &error) override
    {
        struct stat st;
        if (stat(at(p).c_str(), &st) != 0) {
            error = "missing";
            return false;
        }
        seconds = st.st_mtime;
        return true;
    }
    // The named path is refused with "denied" while other paths are removed as usual, so a case
    // can make the release of the lock fail and leave the rest of the work intact. A path that is
    // not there returns false with no error text.
    bool remove(const std::string &p, std::string &error) override
    {
        if (p == failRemoveOf) {
            error = "denied";
            return false;
        }
        return std::filesystem::remove(at(p));
    }
    bool makeFolders(const std::string &p, std::string &) override
    {
        // The result of create_directories is not passed on: it is false when the folders already
        // exist, which is no failure here. A real failure throws.
        std::filesystem::create_directories(at(p));
        return true;
    }
    bool fetch(const std::string &remote, const std::string &local, std::string &) override
    {
        if (duringCopy) duringCopy("fetch");
        // Overwriting has to be allowed, as the caller may have made its local file beforehand to
        // reserve the name; without the option copy_file throws on an existing file.
        return std::filesystem::copy_file(at(remote), local,
                                          std::filesystem::copy_options::overwrite_existing);
    }
    bool store(const std::string &local, const std::string &remote, std::string &error) override
    {
        // Refuses before a byte is written, as opposed to the hook below, which stops with a part
        // of the file in place. The two cover a failed upload and an interrupted one.
        if (failStore) {
            error = "no space";
            return false;
        }
        if (duringCopy) {
            // Half the file is there when the copy stops.
            std::string all = kptest::slurp(local);
            // The stream is a temporary and is closed at the end of this statement, so the half is
            // really in the file when the hook runs. A process killed in the hook leaves exactly
            // that half behind.
            std::ofstream(at(remote), std::ios::binary) << all.substr(0, all.size() / 2);
            duringCopy("store");
        }
        return std::filesystem::copy_file(local, at(remote),
                                          std::filesystem::copy_options::overwrite_existing);
    }
    bool rename(const std::string &from, const std::string &to, std::string &) override
    {
        // On POSIX a rename replaces an existing target in one step, so a reader finds the old
        // file or the new one and no mixture. A failure throws rather than returning false.
        std::filesystem::rename(at(from), at(to));
        return true;
    }
    bool touch(const std::string &p, std::string &error) override
    {
        // The hook runs ahead of the time change. With a null time argument utimes sets both times
        // to now, which is how a holder shows that its lock is alive.
        if (duringTouch) duringTouch(p);
        if (utimes(at(p).c_str(), nullptr) == 0) return true;
        error = strerror(errno);
        return false;
    }
    std::function<void(const std::string &)> duringTouch; // called before each time refresh
    bool list(const std::string &p, std::vector<std::string> &names, std::string &) override
    {
        names.clear();
        // A folder that is not there counts as an empty one and the listing succeeds, so a caller
        // need not ask for the folder first. names is cleared before this, so nothing of an
        // earlier listing remains.
        if (!std::filesystem::exists(at(p))) return true;
        for (const auto &entry : std::filesystem::directory_iterator(at(p)))
            names.push_back(entry.path().filename().string());
        return true;
    }

  private:
    std::string root;
};

// A global, because fwdb_set_lock_wait takes a plain function and a plain function has no fixture
// to write to.
int waits = 0;
// Takes the place of the real sleep: it counts and returns at once. A case that runs through the
// whole waiting time for a held lock therefore ends in moments, and the count tells whether any
// wait was asked for.
void countWait(unsigned)
{
    waits++;
}

// Adds a folder that plays the data target to the local catalogue of the base fixture. target has
// to be declared before remote and lock, whose initialisers go through it; dir belongs to the base
// and is there earlier still.
struct DataTargetTest : FwdbCatalogTest {
    FolderTarget target{dir.path() + "/appliance"};
    std::string remote = target.at("/su/tag7/fwdb.rec");
    std::string lock = target.at("/su/tag7/fwdb.rec.lck");
    void SetUp() override
    {
        FwdbCatalogTest::SetUp();
        job.attributes["BXR_DFA_SI_ZQTAG"] = "tag7";
        // The folder of the device path is made and the one of the tag is not: making "/su/tag7"
        // is left to the first recording.
        std::filesystem::create_directories(target.at("/su"));
        waits = 0;
        fwdb_set_lock_wait(countWait);
    }
    // The wait function is a process-wide setting. Left in place, it would turn the waits of later
    // cases into mere counts.
    void TearDown() override { fwdb_set_lock_wait(nullptr); }
    // One recording with the target handed over. Which catalogues it writes is decided by
    // DFA_SI_CATALOG in job, and the errors are thrown, so callers wrap it according to what they
    // expect.
    void record(const std::string &name)
    {
        fwdb_record_backup(name, job, "base", 1, {"/su/tag7/1700000000", "/su/meta/1700000000.rec"}, "full",
                           "FBB", "n", &target);
    }
    std::string names(const std::string &db)
    {
        return sqlite(db, dir.path(), "SELECT savesetName FROM tbl_backups;");
    }
    // The holder files of the data-target lock kept beside the local catalogue.
    size_t holders()
    {
        // Looks in the folder of the local catalogue for names containing ".holder."; each match
        // adds 1. The count tells a lock whose holder left a note here from one about which
        // nothing is known on this side.
        size_t n = 0;
        for (const auto &entry : std::filesystem::directory_iterator(std::filesystem::path(db).parent_path()))
            n += entry.path().filename().string().find(".holder.") != std::string::npos;
        return n;
    }
};

TEST_F(DataTargetTest, each_mode_writes_its_catalogues_and_leaves_no_lock_behind)
{
    // The attribute left out means both catalogues, "Local" and "Remote" one each, "None" neither.
    // The two flags are the files that must exist afterwards, and an extra file fails the case
    // just as a missing one does.
    struct row {
        const char *mode; // null: no attribute
        bool local, remote;
    } rows[] = {
        {nullptr, true, true}, {"Local", true, false}, {"Remote", false, true}, {"None", false, false}};
    int n = 0;
    for (const row &r : rows) {
        std::filesystem::remove(db);
        std::filesystem::remove(remote);
        if (r.mode != nullptr)
            job.attributes["DFA_SI_CATALOG"] = r.mode;
        else
            job.attributes.erase("DFA_SI_CATALOG");
        // The names run from "/a0" to "/a3", so the content check below shows the row of this very
        // pass and not one left by an earlier mode.
        std::string name = "/a" + std::to_string(n++);
        ASSERT_NO_THROW(record(name)) << r.mode;
        EXPECT_EQ(std::filesystem::exists(db), r.local) << r.mode;
        EXPECT_EQ(std::filesystem::exists(remote), r.remote) << r.mode;
        if (r.remote) {
            EXPECT_EQ(names(remote), name + "\n") << r.mode;
        }
        EXPECT_FALSE(std::filesystem::exists(lock)) << r.mode;
        EXPECT_FALSE(std::filesystem::exists(target.at("/su/tag7/tempfwdb.rec"))) << r.mode;
        EXPECT_EQ(holders(), 0u) << r.mode;
    }
    // Over the four modes no wait was asked for: a free lock is taken at the first try.
    EXPECT_EQ(waits, 0);
}

TEST_F(DataTargetTest, rows_are_added_to_the_catalogue_already_on_the_data_target)
{
    job.attributes["DFA_SI_CATALOG"] = "Remote";
    ASSERT_NO_THROW(record("/a"));
    // The id names the row, so the second backup gets the next one. The first row must survive the
    // round trip of fetch, insert and store; a store of a newly made file would leave "/b" alone.
    job.savesetId++;
    ASSERT_NO_THROW(record("/b"));
    EXPECT_EQ(names(remote), "/a\n/b\n");
    EXPECT_EQ(sqlite(remote, dir.path(), "PRAGMA user_version;"), "3\n");
}

TEST_F(DataTargetTest, the_files_text_names_each_file_after_the_device_path_with_its_kind)
{
    job.attributes["DFA_SI_CATALOG"] = "Remote";
    ASSERT_NO_THROW(fwdb_record_backup("/a", job, "base", 1, {"/su/stub", "/su/meta", "/su/d1", "/su/d2"},
                                       "full", "FBB", "n", &target));
    // json_each walks the array under "$.files" one element a row, and the shell prints name and
    // kind of each. "/su/stub" comes out as "stub": the device path and the slash behind it are
    // cut off. The first file is the stub, the second the metadata, and the two after them data.
    EXPECT_EQ(sqlite(remote, dir.path(),
                     "SELECT json_extract(value, '$.file.name') || ':' || json_extract(value, '$.file.type') "
                     "FROM tbl_backups, json_each(tbl_backups.files, '$.files');"),
              "stub:stub\nmeta:metadata\nd1:data\nd2:data\n");
    // No files give an empty array and not an empty text, so the value stays readable as JSON.
    EXPECT_EQ(build_file_list_json({}, "/su"), "{\"files\":[]}");
}

TEST_F(DataTargetTest, a_stale_lock_is_taken_over_and_a_held_one_ends_the_recording)
{
    // The case writes the lock file itself before any recording has made the tag's folder, so the
    // folder is made here.
    std::filesystem::create_directories(target.at("/su/tag7"));
    job.attributes["DFA_SI_CATALOG"] = "Remote";
    // Left by a process that died an hour ago.
    {
        std::ofstream(lock.c_str());
    }
    // An hour lies well past the 600 seconds after which a waiter takes a lock file for a dead
    // holder's.
    std::filesystem::last_write_time(lock,
                                     std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
    ASSERT_NO_THROW(record("/a"));
    EXPECT_EQ(names(remote), "/a\n");
    EXPECT_FALSE(std::filesystem::exists(lock));
    // No holder note lies beside the local catalogue for this lock, so it cannot be known at once
    // that its maker is gone: the take-over comes after waiting. The killed-holder case below,
    // which has such a note, gets by without a wait.
    EXPECT_GT(waits, 0);
    for (const auto &entry : std::filesystem::directory_iterator(target.at("/su/tag7")))
        EXPECT_NE(entry.path().filename().string().rfind("lck_", 0), 0u) << "probe left: " << entry.path();

    // Held by a live process: refreshed, so never stale.
    {
        // Freshly made, and the counted waits take no time, so the file stays young through all
        // tries and the recording has to end with an error. The lock belongs to somebody else and
        // must still be there afterwards.
        std::ofstream(lock.c_str());
    }
    errinfo *e = kptest::caught([&] { record("/b"); });
    ASSERT_NE(e, nullptr);
    EXPECT_NE(std::string(e->text).find("fwdb.rec.lck file already present"), std::string::npos);
    err_free(e);
    EXPECT_EQ(names(remote), "/a\n");
    EXPECT_TRUE(std::filesystem::exists(lock));
}

TEST_F(DataTargetTest, a_lock_whose_holder_was_killed_is_taken_over_at_once_and_a_live_one_waited_for)
{
    // A recording is stopped by kill -9 in the midst of each copy of the
    // catalogue; while it lives the next one waits, once it is gone the next
    // one goes through without a wait and the catalogue holds every row of
    // the recordings that finished, whole.
    job.attributes["DFA_SI_CATALOG"] = "Remote";
    // A first row puts a catalogue on the data target. Without it there would be nothing to fetch,
    // and the "fetch" stage could not be reached.
    ASSERT_NO_THROW(record("/a"));
    std::string rows = "/a\n";
    for (const char *stage : {"fetch", "store"}) {
        SCOPED_TRACE(stage);
        // Two pipes steer the child: through ready it reports that it is inside the copy, and on
        // hold it then blocks, with the lock in its hands, until it is killed. No sleeping or
        // guessing of times is needed.
        int ready[2], hold[2];
        ASSERT_EQ(pipe(ready), 0);
        ASSERT_EQ(pipe(hold), 0);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(ready[0]);
            close(hold[1]);
            // The killed run cannot remove its local copy: it stays in the test's folder.
            setenv("TMPDIR", dir.path().c_str(), 1);
            // Set after the fork, so it exists in the child's copy of target alone; the parent's
            // recordings run without a hook. For the stage "store" the fetch that precedes it
            // returns at once and goes through.
            target.duringCopy = [&](const char *now) {
                if (strcmp(now, stage) != 0) return;
                char c = 'x';
                if (write(ready[1], &c, 1) != 1) _exit(2);
                (void)!read(hold[0], &c, 1); // held here until killed
            };
            errinfo *e = kptest::caught([&] { record("/killed"); });
            // Reached when the recording ended by itself, which is not meant to happen: the parent
            // asks for an end by SIGKILL, so a normal exit with either code fails the case.
            _exit(e == nullptr ? 0 : 1);
        }
        // The parent gives up its own writing end of ready. If the child dies early, the read
        // below then sees the end of the pipe and fails the case, where it would otherwise block
        // for good.
        close(ready[1]);
        close(hold[0]);
        char c = 0;
        ASSERT_EQ(read(ready[0], &c, 1), 1);
        ASSERT_TRUE(std::filesystem::exists(lock));

        waits = 0;
        // The holder is alive, so its lock is respected: this recording waits, gives up with an
        // error and leaves the lock file as it is.
        errinfo *e = kptest::caught([&] { record("/waited"); });
        ASSERT_NE(e, nullptr);
        EXPECT_NE(std::string(e->text).find("fwdb.rec.lck file already present"), std::string::npos);
        err_free(e);
        EXPECT_GT(waits, 0);
        EXPECT_TRUE(std::filesystem::exists(lock));

        // SIGKILL cannot be caught, so the child runs no destructor and no release: the lock file,
        // the holder note and, in the second stage, the half upload stay as they were.
        ASSERT_EQ(kill(child, SIGKILL), 0);
        int status = 0;
        // Waiting for the child is more than tidiness. Until it is collected, a killed process
        // still has its entry in the process table and would look alive to a check by process id.
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
        close(ready[0]);
        close(hold[1]);
        // The killed holder's note of its lock file stays for the take-over.
        EXPECT_EQ(holders(), 1u);

        waits = 0;
        std::string name = std::string("/after-") + stage;
        ASSERT_NO_THROW(record(name));
        // The note of the dead holder makes the difference: the lock is taken over with no wait at
        // all, although its file is only moments old.
        EXPECT_EQ(waits, 0);
        // The expected rows grow to "/a", "/after-fetch", "/after-store". Neither "/killed" nor
        // "/waited" may appear, the one having been stopped before its upload was complete and the
        // other refused.
        rows += name + "\n";
        EXPECT_EQ(names(remote), rows);
        EXPECT_EQ(sqlite(remote, dir.path(), "PRAGMA integrity_check;"), "ok\n");
        EXPECT_FALSE(std::filesystem::exists(lock));
        // In the "store" stage the killed child had an upload under way. The next recording must
        // leave no such remainder, whether it met one or not.
        EXPECT_FALSE(std::filesystem::exists(target.at("/su/tag7/tempfwdb.rec")));
        EXPECT_EQ(holders(), 0u);
    }
}

TEST_F(DataTargetTest, a_remote_recording_leaves_no_copy_in_the_temporary_folder)
{
    job.attributes["DFA_SI_CATALOG"] = "Remote";
    // The three passes build on each other: the first makes the catalogue on the data target, the
    // second fetches it and adds to it, the third fails in the upload. Each has its own way of
    // using a local copy, and each must remove it.
    struct row {
        const char *what;
        bool failStore;
        bool ok;
    } rows[] = {{"recorded", false, true}, {"added to", false, true}, {"store failed", true, false}};
    const char *saved = getenv("TMPDIR");
    // Copied into a string at once, since a later setenv may invalidate what getenv returned.
    // saved itself serves afterwards only to tell an unset variable from an empty one.
    std::string keep = saved != nullptr ? saved : "";
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        // A new folder for each pass, alive until the end of the loop body, so whatever it holds
        // after the recording was left by that recording.
        kptest::tempdir tmp;
        setenv("TMPDIR", tmp.path().c_str(), 1);
        target.failStore = r.failStore;
        errinfo *e = kptest::caught([&] { record(std::string("/") + r.what); });
        // Put back before the checks, so that a failing check cannot leave TMPDIR pointing to a
        // folder that is about to be deleted. If it was unset, it is empty from here on and is
        // unset after the loop.
        setenv("TMPDIR", keep.c_str(), 1);
        EXPECT_EQ(e == nullptr, r.ok) << (e ? e->text : "");
        err_free(e);
        EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
    }
    if (saved == nullptr) unsetenv("TMPDIR");
    EXPECT_EQ(names(remote), "/recorded\n/added to\n");
}

TEST_F(DataTargetTest, a_lock_file_that_cannot_be_removed_after_a_good_insert_is_an_error)
{
    job.attributes["DFA_SI_CATALOG"] = "Remote";
    // Matched by equality against the path handed to remove, so it must be spelt as the recording
    // spells it: the path on the data target, without the local root.
    target.failRemoveOf = "/su/tag7/fwdb.rec.lck";
    errinfo *e = kptest::caught([&] { record("/a"); });
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->text,
                 "Unable to delete the lock file fwdb.rec.lck on ZQ path /su/tag7 due to error: denied\n");
    err_free(e);
    // The upload was done before the release failed, so the row is there although an error is
    // reported. A caller that answers this error by recording again would add the row a second
    // time.
    EXPECT_EQ(names(remote), "/a\n");
    EXPECT_TRUE(std::filesystem::exists(lock));
}

TEST_F(DataTargetTest, a_failed_data_target_write_keeps_the_local_row_in_the_default_mode)
{
    // The same failure is met twice. On the default mode the local row is in place and the
    // recording goes through without an error; with "Remote" no catalogue would hold the row, so
    // the error is thrown. In both the lock is released.
    target.failStore = true;
    ASSERT_NO_THROW(record("/a"));
    EXPECT_EQ(names(db), "/a\n");
    EXPECT_FALSE(std::filesystem::exists(remote));
    EXPECT_FALSE(std::filesystem::exists(lock));
    job.attributes["DFA_SI_CATALOG"] = "Remote";
    errinfo *e = kptest::caught([&] { record("/b"); });
    ASSERT_NE(e, nullptr);
    EXPECT_NE(std::string(e->text).find("no space"), std::string::npos);
    err_free(e);
    EXPECT_FALSE(std::filesystem::exists(lock));
}

TEST_F(DataTargetTest, a_crafted_catalogue_on_the_data_target_is_refused_and_its_lock_released)
{
    job.attributes["DFA_SI_CATALOG"] = "Remote";
    std::filesystem::create_directories(target.at("/su/tag7"));
    for (const craftedCatalogue &c : craftedCatalogues) {
        SCOPED_TRACE(c.what);
        ASSERT_NO_FATAL_FAILURE(craft(c, remote, dir.path() + "/scratch.rec"));
        // As with the local file, the bytes are compared: a refused catalogue must not be uploaded
        // again in any changed form.
        std::string before = kptest::slurp(remote);
        errinfo *e = kptest::caught([&] { record("/x"); });
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(std::string(e->text ? e->text : ""),
                  "Unable to open the SQLite database of data target path '/su/tag7/fwdb.rec': " +
                      refusedText + c.refusal + ".");
        err_free(e);
        EXPECT_EQ(kptest::slurp(remote), before);
        EXPECT_FALSE(std::filesystem::exists(lock));
        EXPECT_FALSE(std::filesystem::exists(target.at("/su/tag7/tempfwdb.rec")));
        // The lock is free: the next recording (here on a sound catalogue) goes through at once.
        std::filesystem::remove(remote);
        // The crafted file is gone, so this recording makes a new catalogue. It would run into the
        // lock, and so into waits, if the refusal had kept it; the count after the loop being 0
        // covers each pass.
        ASSERT_NO_THROW(record("/x"));
        EXPECT_EQ(names(remote), "/x\n");
    }
    EXPECT_EQ(waits, 0);
}

} // namespace

// ---- the catalogue database layer ----

namespace
{

// A second process, the sqlite3 shell, holding an exclusive lock on a file
// until it is told to commit.
class LockHolder
{
  public:
    // Starts the shell with its input and output on two pipes and asks for the exclusive lock. On
    // return, held tells whether the shell answered; a case has to check it, since a constructor
    // that could not make its pipes just returns.
    explicit LockHolder(const std::string &db)
    {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) return;
        pid = fork();
        if (pid == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            // The child lets go of the ends that belong to the parent. A writing end kept open in
            // the child would keep its own input from ever coming to an end.
            close(in[1]);
            close(out[0]);
            execlp("sqlite3", "sqlite3", db.c_str(), (char *)nullptr);
            // Reached when the shell could not be started. The pipe then closes with nothing
            // written, fgets returns null and held stays false.
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        to = fdopen(in[1], "w");
        from = fdopen(out[0], "r");
        // The SELECT is there for its output: the shell works its input in order, so "held"
        // arriving means that BEGIN EXCLUSIVE has been run. Without that answer the parent could
        // go on before the lock is taken.
        fputs("BEGIN EXCLUSIVE; SELECT 'held';\n", to);
        // A stream on a pipe is buffered in full, so without the flush the shell would wait for
        // its input while the parent waits for the answer.
        fflush(to);
        char line[64] = {0};
        held = fgets(line, sizeof line, from) != nullptr && strcmp(line, "held\n") == 0;
    }
    ~LockHolder() { release(); }
    // Can be called any number of times: to is null after the first call, and also when the pipes
    // could not be made. Cases release by hand and the destructor does so again. It returns after
    // the shell has ended, so the lock is gone by then.
    void release()
    {
        if (to == nullptr) return;
        fputs("COMMIT;\n.quit\n", to);
        fclose(to);
        to = nullptr;
        int status = 0;
        waitpid(pid, &status, 0);
        fclose(from);
    }
    bool held = false;

  private:
    pid_t pid = -1;
    FILE *to = nullptr, *from = nullptr;
};

std::vector<unsigned> planned;      // every wait the layer asked for, in ms
std::function<void(size_t)> onWait; // called with the count of waits so far
// Stands in for the sleep between two tries. The wait is noted before the hook is called, so the
// hook's count begins at 1 and includes the wait under way; what the hook does takes effect before
// the next try.
void recordWait(unsigned ms)
{
    planned.push_back(ms);
    if (onWait) onWait(planned.size());
}

// Cases on the database layer itself, without jobs or a data target. db is a member so that
// TearDown can close what a failed check left open.
struct DatabaseTest : ::testing::Test {
    kptest::tempdir dir;
    std::string path = dir.path() + "/fwdb.rec";
    sqlite3 *db = nullptr;
    void SetUp() override
    {
        planned.clear();
        // A hook left from an earlier case holds references to that case's local variables, which
        // are gone; it must not be called again.
        onWait = nullptr;
        fwdb_set_lock_wait(recordWait);
        // A lock of another process is seen at once; the layer's own retries wait.
        fwdb_set_busy_timeout(0);
    }
    void TearDown() override
    {
        // Runs whether db is open, closed by the case or was never opened, since cases close it
        // themselves to let the shell at the file.
        close_sqlite_database(&db);
        fwdb_set_lock_wait(nullptr);
        fwdb_set_busy_timeout(5000);
        // The quit flag is global and ends the retries early. One case sets it, and later cases
        // would otherwise stop after a single wait.
        Quit = 0;
    }
    void openNew()
    {
        // The first flag opens through the appliance's file system, the second read-only; both
        // false means an ordinary local file that is made if missing. It is empty until the tables
        // are created in the next step.
        ASSERT_NO_THROW(db = open_catalog_database(path.c_str(), false, false));
        ASSERT_NO_THROW(create_catalog_tables(db));
    }
    std::string q(const std::string &sql) { return sqlite(path, dir.path(), sql); }
    // A complete row for cases that care about the id alone. It is static so that the
    // synchronisation and query fixtures, which do not derive from this one, can use it too. The
    // name holds a quote and a bracket, so each insertion made with it also tests that values are
    // bound.
    static fwdb_transaction_record row(int64_t id, const char *technology = "FBB")
    {
        fwdb_transaction_record r;
        r.transactionID = r.startTime = id;
        r.savesetName = "/a'); DROP TABLE tbl_backups; --";
        r.backupLevel = "full";
        r.technology = technology;
        r.sizeInBytes = 4096;
        r.devicePath = "/su";
        r.zqhostName = "zq1";
        r.zqUser = "u";
        r.files = "{\"files\": []}";
        r.jobId = "j";
        r.naturalId = "R01x";
        r.endTime = id + 5;
        r.basePath = "client";
        return r;
    }
};

TEST_F(DatabaseTest,
       a_statement_another_process_keeps_busy_is_retried_until_the_lock_goes_or_the_waits_run_out)
{
    // Eleven waits of 30 s and five of 60 s make 330 + 300 = 630 s. With a try before each wait
    // and one after the last, that is 17 tries for 16 waits.
    std::vector<unsigned> elevenThenFive(11, 30000);
    elevenThenFive.insert(elevenThenFive.end(), 5, 60000);
    struct {
        const char *what;
        size_t releaseAt; // the holder commits during this wait; 0: never
        size_t quitAt;    // the quit flag is set during this wait; 0: never
        int rc;
        std::vector<unsigned> waits;
    } cases[] = {
        {"released during the second wait", 2, 0, SQLITE_OK, {30000, 30000}},
        {"held throughout: 17 runs, 630 s of waits", 0, 0, SQLITE_BUSY, elevenThenFive},
        {"quit during the third wait", 0, 3, SQLITE_BUSY, {30000, 30000, 30000}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(path);
        q("CREATE TABLE t (a TEXT);");
        LockHolder holder(path);
        ASSERT_TRUE(holder.held);
        // Emptied after the set-up, so the list compared at the end holds the waits of the one
        // statement under test.
        planned.clear();
        Quit = 0;
        // Releasing in the second wait lets the third try succeed, hence two waits in the list.
        // Setting the quit flag in the third wait ends the retries there, hence three waits and
        // SQLITE_BUSY.
        onWait = [&](size_t n) {
            if (n == c.releaseAt) holder.release();
            if (n == c.quitAt) Quit = 1;
        };
        sqlite3 *raw = nullptr;
        // Opened with SQLite directly and not by the layer, whose own opening might meet the lock
        // and add waits of its own to the list.
        ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
        char *error = nullptr;
        EXPECT_EQ(exec_sql_with_retry(raw, "INSERT INTO t VALUES ('x');", nullptr, nullptr, &error), c.rc);
        EXPECT_EQ(error != nullptr, c.rc != SQLITE_OK);
        sqlite3_free(error);
        sqlite3_close(raw);
        EXPECT_EQ(planned, c.waits);
        // In the cases where the lock was held throughout, the shell that counts the rows would be
        // refused as well. A second release after one made in the hook does nothing.
        holder.release();
        EXPECT_EQ(q("SELECT COUNT(*) FROM t;"), c.rc == SQLITE_OK ? "1\n" : "0\n");
    }
}

TEST_F(DatabaseTest, a_row_reads_back_as_written_with_values_bound_and_an_empty_file_list_stored_as_null)
{
    ASSERT_NO_FATAL_FAILURE(openNew());
    fwdb_transaction_record in = row(1700000001);
    ASSERT_NO_THROW(insert_backup_record(db, &in));
    fwdb_transaction_record empty = row(1700000002, "BBB");
    // An empty file list is to be stored as NULL and not as an empty text; the "1" in the second
    // column of the second line below shows it.
    empty.files.clear();
    ASSERT_NO_THROW(insert_backup_record(db, &empty));
    errinfo *none = kptest::caught([&] { insert_backup_record(db, nullptr); });
    ASSERT_NE(none, nullptr);
    EXPECT_STREQ(none->text, "Required data members fields are not available.\n");
    err_free(none);
    // Closed before the shell looks, so that what is read is in the file and not merely in this
    // connection.
    close_sqlite_database(&db);
    EXPECT_EQ(
        q("SELECT savesetName, files IS NULL, mdataFile = '', savesetRetention IS NULL FROM tbl_backups;"),
        in.savesetName + "|0|1|1\n" + in.savesetName + "|1|1|1\n");
    EXPECT_EQ(q("PRAGMA integrity_check;"), "ok\n");

    ASSERT_NO_THROW(db = open_catalog_database(path.c_str(), false, true));
    fwdb_transaction_record out;
    ASSERT_NO_THROW(get_backup_record(db, in.transactionID, &out));
    EXPECT_EQ(out.transactionID, in.transactionID);
    EXPECT_EQ(out.savesetName, in.savesetName);
    EXPECT_EQ(out.files, in.files);
    EXPECT_EQ(out.naturalId, "R01x");
    EXPECT_EQ(out.endTime, in.endTime);
    EXPECT_EQ(out.basePath, "client");
    EXPECT_EQ(out.sizeInBytes, 4096);
    // out still holds the row read before. The id 0 and the empty name show that a miss clears the
    // record, so a caller cannot take an earlier row for the answer.
    ASSERT_NO_THROW(get_backup_record(db, 42, &out));
    EXPECT_EQ(out.transactionID, 0); // cleared: no such row
    EXPECT_EQ(out.savesetName, "");

    struct {
        // "FBB" gives 1, "BBB" gives 0, and an id without a row gives -1. The last id would match
        // each row of the table if it were put into the statement as text; bound as a value it
        // matches none and gives -1 as well.
        const char *id;
        int technology;
    } technologies[] = {{"1700000001", 1}, {"1700000002", 0}, {"42", -1}, {"1 OR 1=1", -1}};
    for (auto &t : technologies)
        EXPECT_EQ(get_backup_technology(t.id, db), t.technology) << t.id;
    close_sqlite_database(&db);

    // A technology that is neither of the two known ones counts as unknown, -1, just like a
    // missing row, and does not fall to one of them by default.
    q("UPDATE tbl_backups SET technology = 'XYZ' WHERE transactionID = 1700000001;");
    ASSERT_NO_THROW(db = open_catalog_database(path.c_str(), false, false));
    EXPECT_EQ(get_backup_technology("1700000001", db), -1);
    ASSERT_NO_THROW(delete_backup_record(db, 1700000001));
    close_sqlite_database(&db);
    EXPECT_EQ(q("SELECT transactionID FROM tbl_backups;"), "1700000002\n");
}

TEST_F(DatabaseTest, a_bulk_insertion_whose_third_row_fails_leaves_none_of_its_rows)
{
    ASSERT_NO_FATAL_FAILURE(openNew());
    // The handle is closed while the shell changes the file, as the shell needs the write lock for
    // the index.
    close_sqlite_database(&db);
    // A plain index the file may hold makes the third row's step fail.
    q("CREATE UNIQUE INDEX one ON tbl_backups (transactionID);");
    ASSERT_NO_THROW(db = open_catalog_database(path.c_str(), false, false));
    // Rows 1 and 2 go in, the second 1 breaks the unique index, and 4 is not reached. The whole
    // list is one transaction, so the first two are undone with it.
    errinfo *e = kptest::caught([&] { insert_backup_records_bulk(db, {row(1), row(2), row(1), row(4)}); });
    ASSERT_NE(e, nullptr);
    EXPECT_NE(std::string(e->text).find("during an index record insertion"), std::string::npos) << e->text;
    err_free(e);
    // An empty list is accepted as nothing to do. This call and the next one also show that the
    // failed list left no transaction open on the handle: 5 and 6 go in and are the sole rows.
    ASSERT_NO_THROW(insert_backup_records_bulk(db, {}));
    ASSERT_NO_THROW(insert_backup_records_bulk(db, {row(5), row(6)}));
    close_sqlite_database(&db);
    EXPECT_EQ(q("SELECT transactionID FROM tbl_backups;"), "5\n6\n");
    EXPECT_EQ(q("PRAGMA integrity_check;"), "ok\n");
}

TEST_F(DatabaseTest, a_catalogue_opens_through_the_appliances_file_system_and_reads_back)
{
    aftdinfo a;
    memset(&a, 0, sizeof a);
    a.access_mode = AFTD_ACCESS_LOCAL;
    a.dirsep = '/';
    a.nfs_cd = -1;
    fsys_handle device = {DEV_TYPE_AFTD, &a};
    zq_vfs_context ctx = {&device, 1};
    // The 0 registers the file system without making it the default, so ordinary opens in this
    // process are not affected and it has to be asked for by the opening flag.
    ASSERT_EQ(sqlite3_vfs_register(sqlite3_zqvfs(), 0), SQLITE_OK);
    // The context points to local variables of this case. It has to be set before the opening and
    // taken back at the end, after the last handle is closed.
    zqvfs_set_context(&ctx);
    ASSERT_NO_THROW(db = open_catalog_database(path.c_str(), true, false));
    std::string journal;
    ASSERT_EQ(exec_sql_with_retry(db, "PRAGMA journal_mode;", read_text_row, &journal, nullptr), SQLITE_OK);
    EXPECT_EQ(journal, "memory"); // a failed statement still rolls back
    errinfo *made = kptest::caught([&] { create_catalog_tables(db); });
    ASSERT_EQ(made, nullptr) << made->text << " / " << sqlite3_errmsg(db);
    fwdb_transaction_record in = row(7);
    ASSERT_NO_THROW(insert_backup_record(db, &in));
    // A failed insertion leaves the file as it was, without a journal file.
    ASSERT_EQ(sqlite3_exec(db, "CREATE UNIQUE INDEX one ON tbl_backups (transactionID);", nullptr, nullptr,
                           nullptr),
              SQLITE_OK);
    // Row 8 goes in and row 7 then breaks the index, so 8 must be undone. The final read-back
    // shows 7 alone, which proves that rolling back works with the journal in memory.
    errinfo *e = kptest::caught([&] { insert_backup_records_bulk(db, {row(8), row(7)}); });
    EXPECT_NE(e, nullptr);
    err_free(e);
    close_sqlite_database(&db);
    ASSERT_NO_THROW(db = open_catalog_database(path.c_str(), true, true));
    fwdb_transaction_record out;
    ASSERT_NO_THROW(get_backup_record(db, 7, &out));
    EXPECT_EQ(out.savesetName, in.savesetName);
    close_sqlite_database(&db);
    // The handle is closed before this: a file still open through that file system would work with
    // a context that is no longer there.
    zqvfs_set_context(nullptr);
    // The shell reads the file through the ordinary file system, so what was written through the
    // appliance's one is a plain, whole SQLite file.
    EXPECT_EQ(q("SELECT transactionID, basePath FROM tbl_backups; PRAGMA integrity_check;"),
              "7|client\nok\n");
}

TEST_F(DatabaseTest, the_version_and_the_timestamps_row_of_a_data_target)
{
    ASSERT_NO_THROW(db = open_catalog_database(path.c_str(), false, false));
    // A file without tables reads as version 0, SQLite's own initial user_version; creating the
    // tables sets 3. That is how a new file is told from one that has a layout.
    EXPECT_EQ(get_catalog_version(db), 0);
    ASSERT_NO_THROW(create_catalog_tables(db));
    EXPECT_EQ(get_catalog_version(db), 3);
    // "data" and "/data" are the same storage unit: the second call replaces the value of the
    // first instead of adding a row. Another tag, "host2", gets a row of its own. 0x12345678 reads
    // back as 305419896, with no bit lost.
    ASSERT_NO_THROW(update_catalog_timestamp(db, 7, "zq1", "data", "host1"));
    // The whole 32-bit change counter is kept, so counters that differ never compare equal.
    ASSERT_NO_THROW(update_catalog_timestamp(db, 0x12345678u, "zq1", "/data", "host1"));
    ASSERT_NO_THROW(update_catalog_timestamp(db, 9, "zq1", "/data", "host2"));
    close_sqlite_database(&db);
    EXPECT_EQ(q("SELECT zqhostName, storageUnit, timeStamp, subFolderName FROM timestamps;"),
              "zq1|/data|305419896|host1\nzq1|/data|9|host2\n");
    EXPECT_EQ(q("PRAGMA page_size;"), "4096\n");
}

TEST_F(DatabaseTest, an_older_timestamps_table_gets_its_tag_column_and_keeps_its_rows)
{
    q("CREATE TABLE timestamps (zqhostName TEXT, storageUnit TEXT, timeStamp INTEGER);"
      "INSERT INTO timestamps VALUES ('zq1', '/data', 5);");
    ASSERT_NO_THROW(db = open_catalog_database(path.c_str(), false, false));
    ASSERT_NO_THROW(upgrade_timestamps_table(db));
    ASSERT_NO_THROW(upgrade_timestamps_table(db)); // once there, left alone
    close_sqlite_database(&db);
    // The old row stays with its value 5 and gets NULL for the new column, since nothing is known
    // of its tag.
    EXPECT_EQ(q("SELECT zqhostName, timeStamp, subFolderName IS NULL FROM timestamps;"), "zq1|5|1\n");

    // A file without a timestamps table cannot be given the column: the call reports an error and
    // does not make the table itself.
    std::filesystem::remove(path);
    q("CREATE TABLE other (a);");
    ASSERT_NO_THROW(db = open_catalog_database(path.c_str(), false, false));
    errinfo *e = kptest::caught([&] { upgrade_timestamps_table(db); });
    EXPECT_NE(e, nullptr);
    err_free(e);
}

TEST_F(DatabaseTest, a_read_only_open_of_a_missing_file_fails_after_five_attempts_with_no_handle)
{
    db = nullptr; // no handle is given: the call throws
    // The file must still be missing afterwards: SQLite makes absent files on an ordinary opening,
    // and an empty catalogue born from a mere read would later pass for one without backups.
    errinfo *e =
        kptest::caught([&] { db = open_catalog_database((dir.path() + "/none.rec").c_str(), false, true); });
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->stx.msgnum, 184847);
    EXPECT_EQ(std::string(e->text), "Unable to connect to the database '" + dir.path() + "/none.rec'.\n");
    err_free(e);
    EXPECT_EQ(db, nullptr);
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/none.rec"));
}

// The oldest catalogues lack naturalId, endTime and basePath; the next
// backup's row must land in them with every older row kept.
TEST_F(FwdbCatalogTest, a_catalogue_of_an_older_layout_is_upgraded_and_takes_the_next_row_with_every_row_kept)
{
    // Written out here and not taken from the code under test, so that a change of the present
    // layout cannot change what counts as the old one.
    const std::string sixteen =
        "transactionID INTEGER, savesetName TEXT, backupLevel TEXT, technology TEXT, startTime INTEGER, "
        "savesetRetention INTEGER, sizeInBytes INTEGER, devicePath TEXT, zqhostName TEXT, zqUser TEXT, "
        "subspace TEXT, files TEXT, mdataFile TEXT NOT NULL DEFAULT '', xdr BLOB, jobId TEXT, "
        "isbackupdeleted INTEGER";
    // Left open, without its closing bracket, so that a layout can either close it as it is or
    // first add values for the three newer columns.
    const std::string old1 =
        "(5, '/old', 'full', 'FBB', 5, NULL, 1, '/su', 'h', 'u', NULL, 'f', '', NULL, 'j', 0";
    const std::string old2 =
        "(6, '/old', 'incr', 'FBB', 6, NULL, 2, '/su', 'h', 'u', NULL, 'f', '', NULL, 'j', 0";
    // Versions 0, 1, 2 and 3 all occur with the same sixteen columns. The stamp alone therefore
    // cannot decide whether columns are missing; the table itself has to be looked at.
    struct {
        const char *what;
        std::string sql;
    } layouts[] = {
        {"sixteen columns, version 0, no timestamps", "CREATE TABLE tbl_backups (" + sixteen +
                                                          "); INSERT INTO tbl_backups VALUES " + old1 +
                                                          "), " + old2 + ");"},
        {"sixteen columns, version 1, timestamps without its tag",
         "CREATE TABLE tbl_backups (" + sixteen + "); INSERT INTO tbl_backups VALUES " + old1 + "), " + old2 +
             "); CREATE TABLE timestamps (zqhostName TEXT, storageUnit TEXT, timeStamp INTEGER); "
             "PRAGMA user_version = 1;"},
        // Older builds stamped the current version on every file they opened.
        {"sixteen columns stamped version 3", "CREATE TABLE tbl_backups (" + sixteen +
                                                  "); INSERT INTO tbl_backups VALUES " + old1 + "), " + old2 +
                                                  "); PRAGMA user_version = 3;"},
        {"sixteen columns stamped version 2", "CREATE TABLE tbl_backups (" + sixteen +
                                                  "); INSERT INTO tbl_backups VALUES " + old1 + "), " + old2 +
                                                  "); PRAGMA user_version = 2;"},
        {"current columns, version 2", "CREATE TABLE tbl_backups (" + sixteen +
                                           ", naturalId TEXT, endTime INTEGER, basePath TEXT); "
                                           "INSERT INTO tbl_backups VALUES " +
                                           old1 + ", 'n', 5, 'b'), " + old2 +
                                           ", 'n', 6, 'b'); "
                                           "PRAGMA user_version = 2;"},
    };
    job.attributes["DFA_SI_CATALOG"] = "Local";
    for (auto &l : layouts) {
        SCOPED_TRACE(l.what);
        std::filesystem::remove(db);
        sqlite(db, dir.path(), l.sql);
        ASSERT_NO_THROW(fwdb_record_backup("/new", job, "client", 3, {"/su/x"}, "full", "FBB", "R01n"));
        // The expectation is chosen by the first letter of the case's name: "current columns" rows
        // already have 'n' and 'b' in the newer columns, the others read back empty there. A new
        // layout has to be named with this in mind.
        EXPECT_EQ(sqlite(db, dir.path(),
                         "SELECT transactionID, sizeInBytes, naturalId, basePath FROM tbl_backups;"),
                  l.what[0] == 'c' ? "5|1|n|b\n6|2|n|b\n1700000000|3|R01n|client\n"
                                   : "5|1||\n6|2||\n1700000000|3|R01n|client\n");
        // Whatever the file was stamped with, it ends at 3, and the check after this one asks for
        // the timestamps table with its tag column, also where the file had no such table.
        EXPECT_EQ(sqlite(db, dir.path(), "PRAGMA user_version;"), "3\n");
        EXPECT_EQ(sqlite(db, dir.path(),
                         "SELECT COUNT(*) FROM pragma_table_info('timestamps') WHERE name = "
                         "'subFolderName';"),
                  "1\n");
        EXPECT_EQ(sqlite(db, dir.path(), "PRAGMA integrity_check;"), "ok\n");
    }
}

TEST_F(DatabaseTest, the_upgrade_by_version_and_its_refusals)
{
    const std::string nineteen =
        "transactionID INTEGER, savesetName TEXT, backupLevel TEXT, technology TEXT, startTime INTEGER, "
        "savesetRetention INTEGER, sizeInBytes INTEGER, devicePath TEXT, zqhostName TEXT, zqUser TEXT, "
        "subspace TEXT, files TEXT, mdataFile TEXT NOT NULL DEFAULT '', xdr BLOB, jobId TEXT, "
        "isbackupdeleted INTEGER, naturalId TEXT, endTime INTEGER, basePath TEXT";
    // These cases call the upgrade on its own, where the stamped version rules: 2 gets the new
    // stamp, 3 is left as it is, and 1 has the columns added. A version 1 file that has them
    // already therefore fails with SQLite's error.
    struct {
        const char *what;
        std::string sql;
        const char *refusal; // null: upgraded
        // For the refused files this is the version they had before. A stamp written ahead of the
        // failing change would show as "3" and hide from later runs that the upgrade was not done.
        const char *version; // after the upgrade
    } cases[] = {
        {"version 2 is only stamped", "CREATE TABLE tbl_backups (" + nineteen + "); PRAGMA user_version = 2;",
         nullptr, "3\n"},
        {"version 3 is left alone", "CREATE TABLE tbl_backups (" + nineteen + "); PRAGMA user_version = 3;",
         nullptr, "3\n"},
        {"no tbl_backups", "CREATE TABLE other (a);",
         "fwdb_upgrade: tbl_backups missing (rc=0 tableExists=0).\n", "0\n"},
        {"version 1 that already has the columns: nothing changes",
         "CREATE TABLE tbl_backups (" + nineteen + "); PRAGMA user_version = 1;", "SQL logic error", "1\n"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Closes the handle of the pass before, ahead of deleting its file; on the first pass db
        // is still null.
        close_sqlite_database(&db);
        std::filesystem::remove(path);
        q(c.sql);
        ASSERT_NO_THROW(db = open_catalog_database(path.c_str(), false, false));
        errinfo *e = kptest::caught([&] { fwdb_upgrade(db); });
        if (c.refusal == nullptr) {
            EXPECT_EQ(e, nullptr) << e->text;
        } else {
            ASSERT_NE(e, nullptr);
            EXPECT_NE(std::string(e->text).find(c.refusal), std::string::npos) << e->text;
        }
        err_free(e);
        close_sqlite_database(&db);
        EXPECT_EQ(q("PRAGMA user_version;"), c.version);
        EXPECT_EQ(q("SELECT COUNT(*) FROM pragma_table_info('tbl_backups');"),
                  c.sql.find("other") != std::string::npos ? "0\n" : "19\n");
    }
}

// ---- synchronisation of the local and the data-target catalogue ----

struct SyncTest : DataTargetTest {
    // Describes the same data target as the job's attributes do, for the calls that take a
    // description. Its fields have to agree with remotePath: device path "su" and tag "tag7" make
    // "/su/tag7".
    DataTargetStructure dt;
    const std::string remotePath = "/su/tag7/fwdb.rec";
    void SetUp() override
    {
        DataTargetTest::SetUp();
        dt.host = "zq1";
        dt.devicePath = "su";
        dt.tag = "tag7";
        // These cases place files on the data target by hand before any recording has run, so the
        // tag's folder has to exist from the start.
        std::filesystem::create_directories(target.at("/su/tag7"));
    }
    // A catalogue at path holding the rows ids of this data target; each
    // row names one file "tag7/<id>", made on the data target when kept.
    void fill(const std::string &path, std::vector<int64_t> ids, bool kept = true)
    {
        // Opens the file or makes it, so calling it again for the same path adds rows to those
        // already there. The merge case relies on that to mix kept and unkept files in one
        // catalogue.
        sqlite3 *h = nullptr;
        ASSERT_NO_THROW(h = open_catalog_database(path.c_str(), false, false));
        ASSERT_NO_THROW(create_catalog_tables(h));
        std::vector<fwdb_transaction_record> rows;
        for (int64_t id : ids) {
            fwdb_transaction_record r = DatabaseTest::row(id);
            // Even ids go to "/a0" and odd ones to "/a1", so each catalogue of more than one row
            // holds two assets.
            r.savesetName = "/a" + std::to_string(id % 2);
            r.zqhostName = "zq1";
            r.basePath = "tag7";
            r.files = build_file_list_json({"/su/tag7/" + std::to_string(id)}, "/su");
            rows.push_back(r);
            // An empty file is enough: what counts in a merge is whether the file a row names is
            // present. With kept false the row names a file that does not exist.
            if (kept) std::ofstream(target.at("/su/tag7/" + std::to_string(id)));
        }
        ASSERT_NO_THROW(insert_backup_records_bulk(h, rows));
        close_sqlite_database(&h);
    }
    std::string ids(const std::string &path)
    {
        // The inner query fixes the order, so two catalogues with the same rows give the same text
        // however they were filled. An empty table gives a bare newline.
        return sqlite(path, dir.path(),
                      "SELECT group_concat(transactionID) FROM (SELECT transactionID FROM "
                      "tbl_backups ORDER BY transactionID);");
    }
    // Sets the change counter of the data-target file's header.
    void counter(const unsigned char (&bytes)[4])
    {
        // SQLite keeps its file change counter in four bytes at offset 24 of the header, most
        // significant byte first. Opening for both reading and writing keeps the rest of the file;
        // for writing alone it would be emptied.
        std::fstream f(remote, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(24);
        f.write(reinterpret_cast<const char *>(bytes), 4);
    }
    void stamp(uint32_t value)
    {
        sqlite3 *h = nullptr;
        ASSERT_NO_THROW(h = open_catalog_database(db.c_str(), false, false));
        // Notes in the local catalogue which counter of the data target's file it was last brought
        // in step with. The two catalogues count as in step while this value and the file's
        // counter agree.
        ASSERT_NO_THROW(update_catalog_timestamp(h, value, "zq1", "su", "tag7"));
        close_sqlite_database(&h);
    }
};

TEST_F(SyncTest, the_state_of_the_two_catalogues)
{
    // Read most significant byte first, the bytes are 1 * 256 + 4 = 260, the value stamped in the
    // case that must come out as in step; 261 and 8 must not.
    const unsigned char folded[4] = {0, 0, 1, 4}; // counter 260; its old 16-bit fold was 8
    // make builds one pair of files from nothing. In the last three cases the order matters:
    // filling the data target's file changes its counter, so the counter is set after that, and
    // stamping touches the local file alone.
    struct {
        const char *what;
        std::function<void()> make;
        fwdb_sync_state state;
    } cases[] = {
        {"neither file", [] {}, DB_NOT_EXIST},
        {"only the data target's", [&] { fill(remote, {1}); }, DB_LOCAL_NOT_EXIST},
        {"only the local one", [&] { fill(db, {1}); }, DB_REMOTE_NOT_EXIST},
        {"data target's empty",
         [&] {
             fill(db, {1, 2, 3}), fill(remote, {});
         },
         DB_REMOTE_NULL},
        {"data target's without tbl_backups",
         [&] {
             fill(db, {1}),
                 sqlite(remote, dir.path(),
                        "CREATE TABLE timestamps (zqhostName TEXT, storageUnit TEXT, timeStamp INTEGER);");
         },
         DB_REMOTE_NULL},
        {"local empty",
         [&] {
             fill(db, {}), fill(remote, {1, 2, 3, 4, 5});
         },
         DB_LOCAL_NULL},
        {"fingerprint stored", [&] { fill(db, {1}), fill(remote, {1}), counter(folded), stamp(260); },
         DB_SYNC},
        {"another fingerprint stored", [&] { fill(db, {1}), fill(remote, {1}), counter(folded), stamp(261); },
         DB_NOT_SYNC},
        {"the old 16-bit fold stored", [&] { fill(db, {1}), fill(remote, {1}), counter(folded), stamp(8); },
         DB_NOT_SYNC},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(db);
        std::filesystem::remove(remote);
        c.make();
        EXPECT_EQ(isSqliteDBSync(target, db, remotePath, dt), c.state);
    }
    // A description with no host, path or tag cannot be compared with anything: the state is an
    // error, not "in step" and not "no file".
    DataTargetStructure none;
    EXPECT_EQ(isSqliteDBSync(target, db, remotePath, none), DB_ERR);
}

TEST_F(SyncTest, a_merge_gives_each_side_the_rows_it_lacks_and_drops_local_rows_whose_files_are_gone)
{
    kptest::envscope keep("TMPDIR");
    kptest::tempdir tmp;
    setenv("TMPDIR", tmp.path().c_str(), 1);
    // A copy planted under the fixed name is never taken for this run's.
    ASSERT_NO_FATAL_FAILURE(fill(tmp.path() + "/fwdb.rec", {999}));
    // The 250 ids 1000 to 1249 are on the data target alone, enough that the merge must cope with
    // more than a handful of rows at once.
    std::vector<int64_t> onlyRemote;
    for (int64_t id = 1000; id < 1250; id++)
        onlyRemote.push_back(id);
    ASSERT_NO_FATAL_FAILURE(fill(remote, onlyRemote));
    ASSERT_NO_FATAL_FAILURE(fill(remote, {10, 11}));
    ASSERT_NO_FATAL_FAILURE(fill(db, {10, 11, 20, 21}));
    ASSERT_NO_FATAL_FAILURE(fill(db, {30, 31}, false)); // their files are gone from the data target
    // The rows differ, but what decides is that no counter has been noted in the local file yet.
    ASSERT_EQ(isSqliteDBSync(target, db, remotePath, dt), DB_NOT_SYNC);

    ASSERT_NO_THROW(sync_catalogs(&target, db, remotePath, dt));
    // 10 and 11 were on both sides and must come once; 20 and 21 go over to the data target; 30
    // and 31 name files that are gone, so they leave the local side and are not handed on. The ids
    // compare as numbers, so these four stand before 1000.
    std::string expected = "10,11,20,21";
    for (int64_t id : onlyRemote)
        expected += "," + std::to_string(id);
    EXPECT_EQ(ids(db), expected + "\n");
    EXPECT_EQ(ids(remote), expected + "\n");
    for (const std::string &side : {db, remote})
        EXPECT_EQ(sqlite(side, dir.path(), "PRAGMA integrity_check;"), "ok\n");
    EXPECT_EQ(isSqliteDBSync(target, db, remotePath, dt), DB_SYNC);
    EXPECT_FALSE(std::filesystem::exists(lock));
    EXPECT_FALSE(std::filesystem::exists(target.at("/su/tag7/tempfwdb.rec")));
    // What is left in the temporary folder must be the planted file and nothing else: the run's
    // own copy had another name and was removed.
    std::vector<std::string> left;
    for (auto &entry : std::filesystem::directory_iterator(tmp.path()))
        left.push_back(entry.path().filename());
    EXPECT_EQ(left, std::vector<std::string>{"fwdb.rec"});

    // In step: nothing is copied.
    int fetched = 0;
    // Counts the fetches of the second synchronisation. Setting the hook also makes a store write
    // half a file first, which would do no harm here, as nothing is to be stored.
    target.duringCopy = [&](const char *stage) { fetched += strcmp(stage, "fetch") == 0; };
    ASSERT_NO_THROW(sync_catalogs(&target, db, remotePath, dt));
    EXPECT_EQ(fetched, 1); // the state's look at the data target's file only
    EXPECT_EQ(ids(remote), expected + "\n");
}

TEST_F(SyncTest, neither_file_present_makes_nothing_and_a_missing_side_is_made_and_filled)
{
    ASSERT_NO_THROW(sync_catalogs(&target, db, remotePath, dt));
    EXPECT_FALSE(std::filesystem::exists(db));
    EXPECT_FALSE(std::filesystem::exists(remote));
    // Without a data target there is nothing to synchronise with, and the call returns without an
    // error.
    EXPECT_NO_THROW(sync_catalogs(nullptr, db, remotePath, dt));

    ASSERT_NO_FATAL_FAILURE(fill(db, {1, 2}));
    ASSERT_NO_THROW(sync_catalogs(&target, db, remotePath, dt));
    EXPECT_EQ(ids(remote), "1,2\n");
    // Now the local side is the missing one. It is made from the data target's rows, with the
    // present layout version.
    std::filesystem::remove(db);
    ASSERT_NO_THROW(sync_catalogs(&target, db, remotePath, dt));
    EXPECT_EQ(ids(db), "1,2\n");
    EXPECT_EQ(sqlite(db, dir.path(), "PRAGMA user_version;"), "3\n");
}

// A synchronisation killed in the midst of its merge or of its upload leaves
// both catalogues whole; the next one takes the dead run's lock over and ends
// with both sides equal.
TEST_F(SyncTest, a_synchronisation_killed_during_merge_or_upload_leaves_both_catalogues_whole)
{
    for (const char *stage : {"merge", "store"}) {
        SCOPED_TRACE(stage);
        std::filesystem::remove(db);
        std::filesystem::remove(remote);
        std::vector<int64_t> many;
        for (int64_t id = 100; id < 400; id++)
            many.push_back(id);
        // 300 rows here and 3 on the data target, with no id in common, so the merged catalogues
        // hold 303.
        ASSERT_NO_FATAL_FAILURE(fill(db, many));
        ASSERT_NO_FATAL_FAILURE(fill(remote, {1, 2, 3}));
        std::string before = ids(remote);
        pid_t child = fork();
        if (child == 0) {
            // Lives in the child and is used by the hook through a reference. The merge asks for
            // the presence of each row's file, so the 250th question falls in the midst of 300
            // local rows.
            int checks = 0;
            if (strcmp(stage, "merge") == 0)
                // Past the first bulk insertion into the copy.
                target.duringExists = [&](const std::string &) {
                    if (++checks == 250) raise(SIGKILL);
                };
            else
                target.duringCopy = [&](const char *s) {
                    if (strcmp(s, "store") == 0) raise(SIGKILL);
                };
            errinfo *e = kptest::caught([&] { sync_catalogs(&target, db, remotePath, dt); });
            _exit(e == nullptr ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << status;
        EXPECT_TRUE(std::filesystem::exists(lock));
        // Holds for both stages. In the second, half an upload had been written when the child
        // died, yet the catalogue still reads as before: the upload does not go to the catalogue's
        // own name until it is complete.
        EXPECT_EQ(ids(remote), before);
        for (const std::string &side : {db, remote})
            EXPECT_EQ(sqlite(side, dir.path(), "PRAGMA integrity_check;"), "ok\n");

        // The dead run's lock file is still in place and no waiting is checked here, just that the
        // synchronisation gets past it and finishes the work.
        ASSERT_NO_THROW(sync_catalogs(&target, db, remotePath, dt));
        EXPECT_EQ(ids(db), ids(remote));
        EXPECT_EQ(sqlite(remote, dir.path(), "SELECT COUNT(*) FROM tbl_backups;"), "303\n");
        EXPECT_EQ(sqlite(remote, dir.path(), "PRAGMA integrity_check;"), "ok\n");
        EXPECT_FALSE(std::filesystem::exists(lock));
    }
}

// A waiter takes a lock file 600 seconds old for a dead holder's: a live
// holder gives it a new time while it works.
TEST_F(SyncTest, the_holder_renews_its_lock_file_while_it_merges_and_uploads)
{
    ASSERT_NO_FATAL_FAILURE(fill(db, {1, 2}));
    ASSERT_NO_FATAL_FAILURE(fill(remote, {3}));
    // Zero times mean "not yet taken": the hook may be called for several copies, and each value
    // is to come from the first one of its kind.
    struct stat aged = {}, atUpload = {};
    target.duringCopy = [&](const char *stage) {
        if (strcmp(stage, "fetch") == 0 && aged.st_mtime == 0) {
            // Makes the lock look 1200 seconds old while its holder is at work, double the age at
            // which a waiter would take it over.
            ASSERT_EQ(system(("touch -d '-20 minutes' '" + lock + "'").c_str()), 0);
            ASSERT_EQ(stat(lock.c_str(), &aged), 0);
        }
        if (strcmp(stage, "store") == 0 && atUpload.st_mtime == 0) {
            ASSERT_EQ(stat(lock.c_str(), &atUpload), 0);
        }
    };
    ASSERT_NO_THROW(sync_catalogs(&target, db, remotePath, dt));
    // A failed ASSERT inside the hook leaves just the hook, so it is checked here that the ageing
    // really took place; otherwise the difference below would mean nothing.
    ASSERT_NE(aged.st_mtime, 0);
    // Renewed before the upload, the lock's time is about 1200 seconds past the aged one. Had the
    // holder left it alone, the difference would be 0.
    EXPECT_GE(atUpload.st_mtime - aged.st_mtime, 600);
    EXPECT_EQ(ids(remote), "1,2,3\n");
}

// A data target whose appliance connection table was shut down: the first
// lostFor presence checks (or creations) fail with the storage layer's text.
class LostConnectionTarget : public FolderTarget
{
  public:
    using FolderTarget::FolderTarget;
    bool atCreate = false; // the creation fails, not the presence check
    int lostFor = 0;       // failing attempts before the connection is back
    int attempts = 0;      // lock-file attempts that reached the failing call
    int failed = 0;        // of them failed for the missing connection table
    bool exists(const std::string &p, bool &present, std::string &error) override
    {
        // Concerns the lock file alone, known by the last 12 characters of its path; other files
        // are answered as usual. lost() has to come last in the condition, since calling it counts
        // an attempt: before the other tests it would count questions that are not about the lock.
        if (p.size() >= 12 && p.compare(p.size() - 12, 12, "fwdb.rec.lck") == 0 && !atCreate && lost())
            return cut(error);
        return FolderTarget::exists(p, present, error);
    }
    bool createExclusive(const std::string &p, std::string &error) override
    {
        // The same for the creation. Exactly one of the two methods reaches lost() for a given
        // atCreate, so attempts counts one kind of call.
        if (p.size() >= 12 && p.compare(p.size() - 12, 12, "fwdb.rec.lck") == 0 && atCreate && lost())
            return cut(error);
        return FolderTarget::createExclusive(p, error);
    }

  private:
    // Counts first and compares then: with lostFor 2 the attempts 1 and 2 fail and the third goes
    // through.
    bool lost() { return ++attempts <= lostFor; }
    bool cut(std::string &error)
    {
        failed++;
        error = "The operation cannot proceed since the connection table to Dovrel server zq1 is missing.";
        return false;
    }
};

std::vector<unsigned> waited;
void noteWait(unsigned ms)
{
    waited.push_back(ms);
}

// Six failures for a missing connection table end the synchronisation with
// the sixth, after five waits of two seconds; a connection that is back
// before then lets it go through.
TEST_F(SyncTest, a_missing_connection_table_is_waited_for_five_times_then_given_up)
{
    // Six failures have five waits between them. With lostFor 5 the sixth attempt succeeds, so
    // five failures and five waits are still good; this is the last number of failures that is.
    struct {
        bool atCreate;
        int lostFor;
        bool synced;
        int failed;   // lock-file attempts that failed
        size_t waits; // of 2000 ms each
    } cases[] = {
        {false, 1000000, false, 6, 5},
        {true, 1000000, false, 6, 5},
        {false, 5, true, 5, 5},
        {true, 2, true, 2, 2},
    };
    // Filled once, outside the loop, so the order of the cases matters: the two that give up come
    // first and must find the data target still at "3"; the third merges, and the fourth starts
    // from catalogues that already agree.
    ASSERT_NO_FATAL_FAILURE(fill(db, {1, 2}));
    ASSERT_NO_FATAL_FAILURE(fill(remote, {3}));
    for (auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.atCreate) + " " + std::to_string(c.lostFor));
        // A new target for each case, so its counters start at 0, over the same folder as the
        // fixture's own target.
        LostConnectionTarget lost(dir.path() + "/appliance");
        lost.atCreate = c.atCreate;
        lost.lostFor = c.lostFor;
        waited.clear();
        fwdb_set_lock_wait(noteWait);
        errinfo *e = kptest::caught([&] { sync_catalogs(&lost, db, remotePath, dt); });
        EXPECT_EQ(lost.failed, c.failed);
        // Compares number and length at once: each wait must be of 2000 ms, and a wait for any
        // other reason would show as an extra entry.
        EXPECT_EQ(waited, std::vector<unsigned>(c.waits, 2000));
        if (c.synced) {
            EXPECT_EQ(e, nullptr) << e->text;
            EXPECT_EQ(ids(remote), "1,2,3\n");
        } else {
            ASSERT_NE(e, nullptr);
            EXPECT_NE(std::string(e->text).find("connection table to Dovrel server zq1 is missing"),
                      std::string::npos)
                << e->text;
            EXPECT_EQ(ids(remote), "3\n");
        }
        err_free(e);
        EXPECT_FALSE(std::filesystem::exists(lock));
    }
}

TEST_F(SyncTest, paths_of_the_data_target_and_its_description)
{
    std::string out;
    ASSERT_NO_THROW(out = get_data_target_catalog_dir(&dt));
    EXPECT_EQ(out, "/su/tag7");
    DataTargetStructure slash = dt;
    slash.devicePath = "/su";
    // The folder below meta_rec is the id divided by 10000 without remainder: 42 gives 0, and
    // 1700000000 gives 170000. With link set the path goes through "cur" and a folder of the id
    // itself. Device paths with and without the leading slash come out alike.
    struct {
        const DataTargetStructure *d;
        const char *ssid;
        bool link;
        const char *path;
    } paths[] = {
        {&dt, "42", false, "/su/tag7/1/2.0/meta_rec/_ts10k_0/42.rec"},
        {&slash, "42", true, "/su/cur/tag7/42/42.rec"},
        {&dt, "1700000000", false, "/su/tag7/1/2.0/meta_rec/_ts10k_170000/1700000000.rec"},
    };
    for (auto &p : paths) {
        ASSERT_NO_THROW(out = get_data_target_meta_rec_path(p.d, p.ssid, p.link));
        EXPECT_EQ(out, p.path);
    }
    // With no file name given, the path is the catalogue's own.
    ASSERT_NO_THROW(out = get_data_target_sqlite_path(&slash, nullptr));
    EXPECT_EQ(out, "/su/tag7/fwdb.rec");

    std::map<std::string, std::string> attributes = {{"BXR_DFA_SI_ZQ_HOST", "zq1"},
                                                     {"BXR_DFA_SI_ZQ_USER", "u"},
                                                     {"password", "p"},
                                                     {"BXR_DFA_SI_DEVICE_PATH", "su"},
                                                     {"BXR_DFA_SI_ZQTAG", "tag7"}};
    DataTargetStructure filled;
    ASSERT_NO_THROW(get_data_target_structure_from_attr_list(attributes, &filled));
    EXPECT_EQ(filled.tag, "tag7");
    EXPECT_EQ(filled.devicePath, "su");
    // Each pass takes one attribute out of a complete list, so the text can be tied to it. The tag
    // is not among them.
    struct {
        const char *missing;
        const char *text;
    } refusals[] = {
        {"BXR_DFA_SI_ZQ_HOST", "Failed to get data target device Host name from attribute list.\n"},
        {"BXR_DFA_SI_ZQ_USER", "Failed to get data target user name attribute list.\n"},
        {"password", "Failed to get data target device user name password from attribute list.\n"},
        {"BXR_DFA_SI_DEVICE_PATH", "Failed to get data target device path from attribute list.\n"},
    };
    for (auto &r : refusals) {
        // A copy, so that each pass starts from the complete list again.
        auto less = attributes;
        less.erase(r.missing);
        errinfo *e = kptest::caught([&] { get_data_target_structure_from_attr_list(less, &filled); });
        ASSERT_NE(e, nullptr) << r.missing;
        EXPECT_STREQ(e->text, r.text);
        err_free(e);
    }
}

// ---- queries of a backup run ----

struct QueryTest : SyncTest {
    void SetUp() override
    {
        SyncTest::SetUp();
        // The queries build the data target's description from the attribute list, not from dt, so
        // the list has to hold the host, the user and its password beside the device path and the
        // tag set earlier.
        job.attributes["BXR_DFA_SI_ZQ_HOST"] = "zq1";
        job.attributes["BXR_DFA_SI_ZQ_USER"] = "u";
        job.attributes["password"] = "p";
    }
    // One finished backup: its files and record database (with container
    // generations) on the data target, and its row where the mode says.
    void backup(const std::string &asset, uint64_t id, const char *level, uint64_t size,
                std::vector<int64_t> generations = {1})
    {
        // Leaves what a finished backup leaves: the data file, a row in the catalogues the mode
        // names, and the record database at its own path. The queries check these against each
        // other, so cases make a backup unusable by spoiling one of them afterwards.
        job.savesetId = id;
        std::string file = "/su/tag7/" + std::to_string(id);
        std::ofstream(target.at(file));
        ASSERT_NO_THROW(
            fwdb_record_backup(asset, job, "tag7", size, {file}, level, "FBB", "R01" + asset, &target));
        DataTargetStructure d = dt;
        std::string rec;
        ASSERT_NO_THROW(rec = get_data_target_meta_rec_path(&d, std::to_string(id).c_str(), false));
        std::filesystem::create_directories(std::filesystem::path(target.at(rec)).parent_path());
        fwdb_transaction_record r;
        // Built from the same inputs as the recorded row, so the record database and the
        // catalogues agree on the backup.
        ASSERT_NO_THROW(
            build_backup_record(asset, job, "tag7", size, {file}, level, "FBB", "R01" + asset, &r));
        sqlite3 *h = nullptr;
        ASSERT_NO_THROW(h = open_catalog_database(target.at(rec).c_str(), false, false));
        ASSERT_NO_THROW(create_catalog_tables(h));
        ASSERT_NO_THROW(insert_backup_record(h, &r));
        std::string sql = "CREATE TABLE tbl_containers (generation INTEGER);";
        // One row for each generation given; the highest of them is what
        // get_max_container_generation is to find.
        for (int64_t g : generations)
            sql += "INSERT INTO tbl_containers VALUES (" + std::to_string(g) + ");";
        ASSERT_EQ(sqlite3_exec(h, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        close_sqlite_database(&h);
    }
    int64_t last(const std::string &asset, const std::string &natural = "")
    {
        // The outputs start with values that no answer has, so one that the call leaves untouched
        // is noticed. An id of 0 means no backup, and then version and path must be 0 and empty as
        // well.
        int64_t id = -1;
        int32_t version = -1;
        std::string checked = "unset";
        errinfo *e = kptest::caught([&] {
            get_last_backup_ssid(target, "FBB", asset, natural, &id, &version, job.attributes, &checked);
        });
        EXPECT_EQ(e, nullptr) << (e ? e->text : "");
        err_free(e);
        EXPECT_EQ(version, id != 0 ? 3 : 0);
        // The metadata file whose damage check passed is the answer's own.
        DataTargetStructure d = dt;
        EXPECT_EQ(checked, id != 0 ? get_data_target_meta_rec_path(&d, std::to_string(id).c_str(), false) : "");
        return id;
    }
};

// Three backups of two assets reach both catalogues; one side changes alone;
// the synchronisation brings both to the same rows, and the run's queries
// answer for each asset.
TEST_F(QueryTest, backups_recorded_on_both_sides_merge_after_one_side_changed_and_answer_the_queries)
{
    ASSERT_NO_FATAL_FAILURE(backup("/a", 1700000001, "full", 1000, {1}));
    ASSERT_NO_FATAL_FAILURE(backup("/b", 1700000002, "full", 2000, {1}));
    ASSERT_NO_FATAL_FAILURE(backup("/a", 1700000003, "incr", 300, {1, 2, 5}));
    EXPECT_EQ(ids(db), "1700000001,1700000002,1700000003\n");
    EXPECT_EQ(ids(remote), ids(db));
    // From here one side changes alone: the row of 1700000004 goes to the data target, and the
    // local file must still list three.
    job.attributes["DFA_SI_CATALOG"] = "Remote"; // the data target alone gets this one
    ASSERT_NO_FATAL_FAILURE(backup("/b", 1700000004, "incr", 400, {1, 2}));
    job.attributes.erase("DFA_SI_CATALOG");
    EXPECT_EQ(ids(db), "1700000001,1700000002,1700000003\n");

    ASSERT_NO_THROW(sync_catalogs(&target, db, remotePath, dt));
    const char *rows =
        "SELECT transactionID, savesetName, backupLevel, sizeInBytes, naturalId FROM tbl_backups ORDER "
        "BY transactionID;";
    EXPECT_EQ(sqlite(db, dir.path(), rows), sqlite(remote, dir.path(), rows));
    EXPECT_EQ(ids(db), "1700000001,1700000002,1700000003,1700000004\n");
    for (const std::string &side : {db, remote})
        EXPECT_EQ(sqlite(side, dir.path(), "PRAGMA integrity_check;"), "ok\n");
    ASSERT_EQ(isSqliteDBSync(target, db, remotePath, dt), DB_SYNC);

    EXPECT_EQ(last("/a"), 1700000003);
    EXPECT_EQ(last("/b"), 1700000004);
    // With no name given, the backup is found by its natural id, which backup() makes from "R01"
    // and the asset's name.
    EXPECT_EQ(last("", "R01/b"), 1700000004);
    // The generations of 1700000003 are 1, 2 and 5, so 5 shows that the highest is taken and not
    // their count, 3.
    struct {
        const char *ssid;
        int64_t generation;
    } generations[] = {{"1700000001", 1}, {"1700000003", 5}, {"1700000004", 2}};
    for (auto &g : generations) {
        int64_t generation = -1;
        EXPECT_EQ(get_max_container_generation(target, job.attributes, &generation, g.ssid), 0);
        EXPECT_EQ(generation, g.generation) << g.ssid;
    }
    int64_t generation = -1;
    // There is no record database for 42: the call reports -1 by its return value and does not
    // throw.
    EXPECT_EQ(get_max_container_generation(target, job.attributes, &generation, "42"), -1);
    EXPECT_FALSE(std::filesystem::exists(lock));

    // The run's job report: one entry per asset, from its last backup.
    fwdbResponse report("Filesystem", "", nullptr, 0, db, "job7");
    // Each asset's statistics are filed under the id of its last backup, and the source and the
    // statistics share the task id, which is how the report can bring them together.
    for (std::string asset : {"/a", "/b"}) {
        ResponseStatistics s;
        s.name = asset;
        s.transactionId = std::to_string(last(asset));
        s.taskId = "t" + asset;
        s.status = "SUCCESS";
        report.sources.push_back({asset, s.taskId, "R01" + asset, ""});
        report.statistics[s.transactionId] = s;
    }
    report.readResponce("backups", "");
    std::string path = writeJobReport(dir.path() + "/job7.json", "job7", 0, report.getResponse(), nullptr);
    EXPECT_EQ(path, dir.path() + "/job7_response.json");
    // jq puts the answer on one line: the status, one "task=id" for each successful source, the
    // number of failed and cancelled sources together, here 0, and the errors, which are empty,
    // hence the comma at the end.
    EXPECT_EQ(kptest::command_output("jq -r '[.response.status, (.response.applicationInstances[] | "
                                     "(.successfulSources[] | .taskId + \"=\" + .transactionId), "
                                     "(.failedSources + .cancelledSources | length | tostring)), "
                                     ".errors] | join(\",\")' " +
                                     path),
              "SUCCESS,t/a=1700000003,t/b=1700000004,0,\n");
}

TEST_F(QueryTest, the_last_backup_counts_only_while_its_record_database_and_its_files_agree)
{
    // No name and no natural id: nothing is asked of the data target.
    int checks = 0;
    target.duringExists = [&](const std::string &) { checks++; };
    EXPECT_EQ(last(""), 0);
    EXPECT_EQ(checks, 0);
    // Taken off at once: the hook refers to a local counter, and the recordings below would go on
    // adding to it.
    target.duringExists = nullptr;

    int64_t id = 0;
    int32_t version = 0;
    errinfo *e =
        kptest::caught([&] { get_last_backup_ssid(target, "FBB", "/a", "", &id, &version, job.attributes); });
    ASSERT_NE(e, nullptr);
    // With neither catalogue present the call throws. That differs from a catalogue that is there
    // and lists no such backup, which gives the id 0, as "/none" does below.
    EXPECT_STREQ(e->text, "Record files are not available.\n");
    err_free(e);

    // The rows go to the local file alone. The record databases and data files are on the data
    // target all the same, as the helper puts them there in each mode.
    job.attributes["DFA_SI_CATALOG"] = "Local";
    ASSERT_NO_FATAL_FAILURE(backup("/a", 1700000001, "full", 1));
    ASSERT_NO_FATAL_FAILURE(backup("/c", 1700000002, "full", 1));
    ASSERT_NO_FATAL_FAILURE(backup("/d", 1700000003, "full", 1));
    // /c's record database names another backup; /d's files are gone.
    std::string rec;
    ASSERT_NO_THROW(rec = get_data_target_meta_rec_path(&dt, "1700000002", false));
    // The catalogue still names 1700000002 while the record database now says 5. The two disagree,
    // so the backup does not count, although its files are there.
    sqlite(target.at(rec), dir.path(), "UPDATE tbl_backups SET transactionID = 5;");
    std::filesystem::remove(target.at("/su/tag7/1700000003"));
    EXPECT_EQ(last("/a"), 1700000001);
    EXPECT_EQ(last("/c"), 0);
    EXPECT_EQ(last("/d"), 0);
    EXPECT_EQ(last("/none"), 0);
    // A newer backup whose metadata file is cut is passed over for the older one.
    ASSERT_NO_FATAL_FAILURE(backup("/a", 1700000004, "incr", 1));
    ASSERT_NO_THROW(rec = get_data_target_meta_rec_path(&dt, "1700000004", false));
    // 1024 bytes is less than one page of 4096, so the file can no longer be read as a database.
    // The search must go on to the next older backup instead of ending with nothing.
    std::filesystem::resize_file(target.at(rec), 1024);
    EXPECT_EQ(last("/a"), 1700000001);
}

TEST_F(QueryTest, a_save_sets_details_come_from_its_record_database)
{
    job.attributes["DFA_SI_CATALOG"] = "Local";
    ASSERT_NO_FATAL_FAILURE(backup("/a", 1700000001, "full", 4096));
    std::string rec;
    ASSERT_NO_THROW(rec = get_data_target_meta_rec_path(&dt, "1700000001", false));
    // Adds the three mount columns, which create_catalog_tables does not make, so that this record
    // database has the form the details are read from. The technology is changed in this file
    // alone, so the answer 0 below proves that it is not read from the catalogue.
    sqlite(
        target.at(rec), dir.path(),
        "ALTER TABLE tbl_backups ADD COLUMN mountedOnPath TEXT; ALTER TABLE tbl_backups ADD COLUMN mountType "
        "TEXT; ALTER TABLE tbl_backups ADD COLUMN mountVersion TEXT; UPDATE tbl_backups SET technology = "
        "'BBB', "
        "mountType = 'ext4-long', mountedOnPath = '/a';");
    int technology = 9;
    std::string name, mount, natural, base;
    uint64_t size = 0;
    ASSERT_NO_THROW(get_backup_info_by_ssid(target, job.attributes, "1700000001", &technology, &name, &size,
                                            &mount, &natural, &base));
    EXPECT_EQ(technology, 0);
    EXPECT_EQ(name, "/a");
    EXPECT_EQ(size, 4096u);
    // 'ext4-long' has nine characters and comes back with seven: the mount type is cut to that
    // length.
    EXPECT_EQ(mount, "ext4-lo");
    EXPECT_EQ(natural, "R01/a");
    EXPECT_EQ(base, "tag7");
    errinfo *e = kptest::caught([&] {
        // The last three outputs are given as null, so callers may leave out what they do not
        // need.
        get_backup_info_by_ssid(target, job.attributes, "42", &technology, &name, &size, nullptr, nullptr,
                                nullptr);
    });
    ASSERT_NE(e, nullptr); // no record database
    EXPECT_STREQ(e->text, "Failed to retriev record based on ssid.\n");
    err_free(e);
    // The failing call sets -1 over the 0 left by the successful one, so the old technology cannot
    // be taken for the answer.
    EXPECT_EQ(technology, -1);
}

TEST_F(QueryTest, the_average_incremental_size_takes_the_last_five)
{
    job.attributes["DFA_SI_CATALOG"] = "Local";
    double average = 0;
    // A full backup of a size that would swamp the average if it were counted. With no incremental
    // there is nothing to average, and that is an error rather than 0.
    ASSERT_NO_FATAL_FAILURE(backup("/a", 10, "full", 999999));
    errinfo *e =
        kptest::caught([&] { get_average_incremental_size(target, "/a", job.attributes, &average); });
    EXPECT_NE(e, nullptr); // no incremental yet
    err_free(e);
    for (uint64_t i = 1; i <= 4; i++) {
        ASSERT_NO_FATAL_FAILURE(backup("/a", 10 + i, "incr", 100 * i));
    }
    ASSERT_NO_FATAL_FAILURE(backup("/b", 20, "incr", 5));
    ASSERT_NO_THROW(get_average_incremental_size(target, "/a", job.attributes, &average));
    // (100 + 200 + 300 + 400) / 4 = 250. Neither the full backup of "/a" nor the 5 bytes of "/b"
    // have a part in it.
    EXPECT_DOUBLE_EQ(average, 250);
    for (uint64_t i = 5; i <= 7; i++) {
        ASSERT_NO_FATAL_FAILURE(backup("/a", 10 + i, "incr", 100 * i));
    }
    ASSERT_NO_THROW(get_average_incremental_size(target, "/a", job.attributes, &average));
    // The last five are 300, 400, 500, 600 and 700, together 2500, so 500. Taking all seven would
    // give 400.
    EXPECT_DOUBLE_EQ(average, 500); // 300 to 700
}

TEST_F(DatabaseTest, the_bare_metal_recovery_metadata_of_a_record_database)
{
    // The third row has the column's own name as its key. It must not be taken for any of the
    // three values asked for: a name compared as a column instead of as a text would be equal in
    // this row.
    q("CREATE TABLE tbl_bmr_metadata (writer_name TEXT, metadata TEXT);"
      "INSERT INTO tbl_bmr_metadata VALUES ('CriticalVolumesMapping', 'cv'), ('HostInfo', 'hi'),"
      "('writer_name', 'a name read as a column');");
    ASSERT_NO_THROW(db = open_memory_database());
    close_sqlite_database(&db);
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    std::string volumes, host, components = "kept";
    ASSERT_EQ(get_bmr_metadata(db, &volumes, &host, &components), 0);
    EXPECT_EQ(volumes, "cv");
    EXPECT_EQ(host, "hi");
    // No row holds the components, so the caller's text stays as it was; the two that were found
    // are replaced.
    EXPECT_EQ(components, "kept");
    ASSERT_EQ(sqlite3_exec(db, "DROP TABLE tbl_bmr_metadata;", nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_EQ(get_bmr_metadata(db, &volumes, &host, &components), -1);
}

// ---- preparing the catalogues at the start of a run ----

TEST_F(QueryTest, a_run_start_makes_missing_catalogues_and_upgrades_older_ones_keeping_every_row)
{
    // Neither catalogue exists yet: both are made, with the present version and no rows, and the
    // lock is given back.
    ASSERT_NO_THROW(init_catalogs(target, job.attributes, dt));
    for (const std::string &side : {db, remote}) {
        EXPECT_EQ(sqlite(side, dir.path(), "PRAGMA user_version;"), "3\n");
        EXPECT_EQ(sqlite(side, dir.path(), "SELECT COUNT(*) FROM tbl_backups;"), "0\n");
    }
    EXPECT_FALSE(std::filesystem::exists(lock));

    // Sixteen columns and two rows in one statement text, to which the passes add a version stamp
    // or nothing; without a stamp the version is 0.
    const std::string sixteen =
        "CREATE TABLE tbl_backups (transactionID INTEGER, savesetName TEXT, backupLevel TEXT, technology "
        "TEXT, "
        "startTime INTEGER, savesetRetention INTEGER, sizeInBytes INTEGER, devicePath TEXT, zqhostName TEXT, "
        "zqUser TEXT, subspace TEXT, files TEXT, mdataFile TEXT NOT NULL DEFAULT '', xdr BLOB, jobId TEXT, "
        "isbackupdeleted INTEGER); INSERT INTO tbl_backups VALUES (5, '/a', 'full', 'FBB', 5, NULL, 1, "
        "'/su', "
        "'zq1', 'u', NULL, 'tag7/5', '', NULL, 'j', 0), (6, '/a', 'incr', 'FBB', 6, NULL, 2, '/su', 'zq1', "
        "'u', "
        "NULL, 'tag7/6', '', NULL, 'j', 0);";
    // Both sides of the oldest layout, the local one without a timestamps
    // table; older builds also stamped such files with the current version.
    uint64_t next = 1700000001;
    for (const char *stamp : {"", "PRAGMA user_version = 3;"}) {
        SCOPED_TRACE(stamp);
        for (const std::string &side : {db, remote}) {
            std::filesystem::remove(side);
            sqlite(side, dir.path(), sixteen + stamp);
        }
        // Makes the sides differ: the data target's file has a timestamps table without the tag
        // column, the local one has no such table. Both ways to the present form are taken in one
        // call.
        sqlite(remote, dir.path(),
               "CREATE TABLE timestamps (zqhostName TEXT, storageUnit TEXT, timeStamp INTEGER);");
        ASSERT_NO_THROW(init_catalogs(target, job.attributes, dt));
        for (const std::string &side : {db, remote}) {
            SCOPED_TRACE(side);
            EXPECT_EQ(sqlite(side, dir.path(), "PRAGMA user_version;"), "3\n");
            EXPECT_EQ(sqlite(side, dir.path(), "SELECT COUNT(*) FROM pragma_table_info('tbl_backups');"),
                      "19\n");
            EXPECT_EQ(sqlite(side, dir.path(),
                             "SELECT transactionID, sizeInBytes, naturalId IS NULL FROM tbl_backups;"),
                      "5|1|1\n6|2|1\n");
            EXPECT_EQ(sqlite(side, dir.path(), "PRAGMA integrity_check;"), "ok\n");
        }
        EXPECT_EQ(sqlite(db, dir.path(), "SELECT COUNT(*) FROM timestamps;"), "0\n");
        // No copy of the file from before the upgrade may be left under the name with "_old".
        EXPECT_FALSE(std::filesystem::exists(db + "_old"));
        EXPECT_FALSE(std::filesystem::exists(lock));
        // The next backup's row lands in both.
        ASSERT_NO_FATAL_FAILURE(backup("/a", next, "full", 7));
        for (const std::string &side : {db, remote})
            EXPECT_EQ(ids(side), "5,6," + std::to_string(next) + "\n");
        // The passes record into files made anew, but the data file and the record database of the
        // earlier backup are still on the data target, so each pass needs an id of its own.
        next++;
    }
}

TEST_F(QueryTest, a_catalogue_written_alone_keeps_two_catalogues_in_step_marked_in_step)
{
    ASSERT_NO_FATAL_FAILURE(backup("/a", 1700000001, "full", 1));
    ASSERT_NO_THROW(sync_catalogs(&target, db, remotePath, dt));
    ASSERT_EQ(isSqliteDBSync(target, db, remotePath, dt), DB_SYNC);
    for (const char *mode : {"Remote", "Local"}) {
        SCOPED_TRACE(mode);
        job.attributes["DFA_SI_CATALOG"] = mode;
        // The id is chosen by the first letter of the mode: 1700000002 goes to the data target
        // alone, 1700000003 to the local file alone.
        ASSERT_NO_FATAL_FAILURE(backup("/a", mode[0] == 'R' ? 1700000002 : 1700000003, "incr", 1));
        EXPECT_EQ(isSqliteDBSync(target, db, remotePath, dt), DB_SYNC);
    }
    // The rows differ although the state says "in step". The mark speaks of the counter noted
    // after the last write and not of equal rows, so that a setting which keeps one catalogue does
    // not bring about a merge at each run.
    EXPECT_EQ(ids(db), "1700000001,1700000003\n");
    EXPECT_EQ(ids(remote), "1700000001,1700000002\n");
}

// A backup kept in one catalogue alone is built on where the setting keeps
// its rows, though the two stay marked in step; on the defaults (and with
// "None", which writes neither) both are read.
TEST_F(QueryTest, the_last_backup_is_looked_up_where_the_setting_keeps_the_rows)
{
    ASSERT_NO_FATAL_FAILURE(backup("/a", 1700000001, "full", 1));
    ASSERT_NO_THROW(sync_catalogs(&target, db, remotePath, dt));
    job.attributes["DFA_SI_CATALOG"] = "Remote";
    ASSERT_NO_FATAL_FAILURE(backup("/a", 1700000002, "incr", 1));
    ASSERT_EQ(isSqliteDBSync(target, db, remotePath, dt), DB_SYNC);
    EXPECT_EQ(last("/a"), 1700000002);
    // The two lists are asked for side by side: the data target's holds both backups, newest
    // first, and the local one the first alone. The second call also replaces what the first left
    // in listed.
    std::vector<uint64_t> listed;
    std::string why;
    ASSERT_TRUE(fwdb_data_target_backups_of(target, job.attributes, "/a", "FBB", listed, why)) << why;
    EXPECT_EQ(listed, (std::vector<uint64_t>{1700000002, 1700000001}));
    ASSERT_TRUE(fwdb_backups_of("/a", "su", "FBB", listed, why)) << why;
    EXPECT_EQ(listed, (std::vector<uint64_t>{1700000001}));
    job.attributes["DFA_SI_CATALOG"] = "Local";
    EXPECT_EQ(last("/a"), 1700000001);
    // The empty text stands for the attribute being absent: it is erased, and set again just for
    // "None". In both passes the newer row is on the data target alone, so finding it proves that
    // both files are read.
    for (const char *mode : {"", "None"}) {
        SCOPED_TRACE(mode);
        job.attributes.erase("DFA_SI_CATALOG");
        if (*mode != '\0') job.attributes["DFA_SI_CATALOG"] = mode;
        EXPECT_EQ(last("/a"), 1700000002);
    }
    job.attributes["DFA_SI_CATALOG"] = "Local";
    // Now the newest backup is in the local file alone. "Local" finds 3, "Remote" still answers 2,
    // and the default takes the newest of both, 3.
    ASSERT_NO_FATAL_FAILURE(backup("/a", 1700000003, "incr", 1));
    EXPECT_EQ(last("/a"), 1700000003);
    job.attributes["DFA_SI_CATALOG"] = "Remote";
    EXPECT_EQ(last("/a"), 1700000002);
    job.attributes.erase("DFA_SI_CATALOG");
    EXPECT_EQ(last("/a"), 1700000003);
    EXPECT_FALSE(std::filesystem::exists(lock));
}

// Both catalogues damaged, or the only one a setting keeps: each is kept
// aside and made again from the rows the backups' metadata files hold; a
// metadata file without its row, or a file of another name, adds none. One
// damaged on the defaults is made again from the other, with the backups
// the other does not list (one kept on the data target alone) added to both.
TEST_F(QueryTest, damaged_catalogues_are_rebuilt_from_the_metadata_files)
{
    // Damaged means cut to no bytes. With lastRemoteOnly the third backup is missing from the
    // local file, so rebuilding the data target's catalogue from the local one is not enough: that
    // row has to come from the metadata file.
    struct {
        const char *mode;
        bool local, remote;  // which are damaged
        bool lastRemoteOnly; // the last backup was kept on the data target alone
    } cases[] = {{"", true, true, false},       {"Remote", false, true, false}, {"Remote", true, true, false},
                 {"Local", true, false, false}, {"", false, true, true},        {"", true, false, true}};
    for (auto &c : cases) {
        SCOPED_TRACE(std::string(c.mode) + (c.local ? " local" : "") + (c.remote ? " remote" : "") +
                     (c.lastRemoteOnly ? " last on the data target alone" : ""));
        for (const std::string &f : {db, remote})
            std::filesystem::remove(f);
        // The record databases of the pass before lie below this folder. backup() uses the same
        // ids again and would otherwise add second rows to them and fail to create tbl_containers.
        std::filesystem::remove_all(target.at("/su/tag7/1"));
        job.attributes.erase("DFA_SI_CATALOG");
        ASSERT_NO_FATAL_FAILURE(backup("/a", 1700000001, "full", 1));
        ASSERT_NO_FATAL_FAILURE(backup("/b", 1700000002, "full", 2));
        if (c.lastRemoteOnly) job.attributes["DFA_SI_CATALOG"] = "Remote";
        ASSERT_NO_FATAL_FAILURE(backup("/a", 1700000003, "incr", 3));
        job.attributes.erase("DFA_SI_CATALOG");
        std::string rec, folder;
        // The ids 1700000001 to 1700000004 share the folder for 170000, so this path also gives
        // the folder in which the real metadata files lie.
        ASSERT_NO_THROW(rec = get_data_target_meta_rec_path(&dt, "1700000004", false));
        folder = std::filesystem::path(target.at(rec)).parent_path();
        ASSERT_NO_FATAL_FAILURE(fill(target.at(rec), {})); // a metadata file without its row
        std::ofstream(folder + "/x.rec");
        // Holds a good row of 1700000001, but its name does not end in ".rec". If it were read,
        // that id would show twice in the rebuilt list.
        std::filesystem::copy_file(folder + "/1700000001.rec", folder + "/1700000001.checked");
        if (*c.mode != '\0') job.attributes["DFA_SI_CATALOG"] = c.mode;
        std::vector<std::string> damaged;
        if (c.local) damaged.push_back(db);
        if (c.remote) damaged.push_back(remote);
        for (const std::string &f : damaged)
            std::ofstream(f, std::ios::trunc);
        ASSERT_NO_THROW(init_catalogs(target, job.attributes, dt));
        for (const std::string &f : damaged) {
            EXPECT_EQ(ids(f), "1700000001,1700000002,1700000003\n") << f;
            // Counts files beside the catalogue whose name begins with the catalogue's own and
            // ".damaged-" and which are empty, as the damaged file was.
            size_t asides = 0;
            for (const auto &e : std::filesystem::directory_iterator(std::filesystem::path(f).parent_path()))
                if (e.path().filename().string().rfind(
                        std::filesystem::path(f).filename().string() + ".damaged-", 0) == 0 &&
                    std::filesystem::file_size(e.path()) == 0)
                    asides++;
            // At least one, not exactly one: the files set aside in earlier passes stay in the
            // folder and are counted again.
            EXPECT_GE(asides, 1u) << f;
        }
        // On the defaults both files are kept, so both must have the three rows and be marked in
        // step, also the one that was not damaged.
        if (*c.mode == '\0') {
            for (const std::string &f : {db, remote})
                EXPECT_EQ(ids(f), "1700000001,1700000002,1700000003\n") << f;
            EXPECT_EQ(isSqliteDBSync(target, db, remotePath, dt), DB_SYNC);
        }
        EXPECT_EQ(last("/a"), 1700000003);
        EXPECT_FALSE(std::filesystem::exists(lock));
    }
}

TEST_F(QueryTest, a_block_based_backup_leaves_its_row_in_the_save_sets_record_database)
{
    std::string rec = dir.path() + "/42.rec";
    // The record database has the 19 columns of a catalogue row and three more for the mount. It
    // is made by hand, as the call under test adds a row to an existing file and does not create
    // the tables.
    sqlite(
        rec, dir.path(),
        "CREATE TABLE tbl_backups (transactionID INTEGER, savesetName TEXT, backupLevel TEXT, technology "
        "TEXT, "
        "startTime INTEGER, savesetRetention INTEGER, sizeInBytes INTEGER, devicePath TEXT, zqhostName TEXT, "
        "zqUser TEXT, subspace TEXT, files TEXT, mdataFile TEXT NOT NULL DEFAULT '', xdr BLOB, jobId TEXT, "
        "isbackupdeleted INTEGER, naturalId TEXT, endTime INTEGER, basePath TEXT, mountedOnPath TEXT, "
        "mountType TEXT, mountVersion TEXT);");
    sqlite3 *h = nullptr;
    ASSERT_NO_THROW(h = open_catalog_database(rec.c_str(), false, false));
    job.savesetId = 42;
    // No technology is handed over: the row gets "BBB" by itself. Nothing is given for the mount
    // either, so its type stays NULL.
    ASSERT_NO_THROW(insert_meta_rec_record("/vol", h, job, "tag7", 9, {"/su/tag7/42.vhdx"}, "full", "R01v"));
    close_sqlite_database(&h);
    EXPECT_EQ(sqlite(rec, dir.path(),
                     "SELECT transactionID, technology, naturalId, mountType IS NULL FROM tbl_backups;"),
              "42|BBB|R01v|1\n");
    errinfo *e = kptest::caught([&] {
        insert_meta_rec_record("/vol", nullptr, job, "tag7", 9, {"/su/tag7/42.vhdx"}, "full", "R01v");
    });
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->text, "The SQLite database handle is invalid.\n");
    err_free(e);
}

} // namespace

namespace
{

// ---- locked work on the data-target catalogue ----

// Rows written and read under the lock file: a new row reaches the file on
// the data target, a query reads this run's copy of it, and the lock is
// gone after each; the disaster-recovery rows and the technology of a save
// set are read from it.
TEST_F(QueryTest, rows_are_written_and_read_on_the_data_target_under_its_lock)
{
    // A null target turns writing and reading into nothing at all, without an error, so callers
    // need not ask first whether there is a data target.
    EXPECT_NO_THROW(insert_record_remote(nullptr, dt, remotePath, DatabaseTest::row(1)));
    EXPECT_NO_THROW(query_remote_catalog(nullptr, dt, remotePath, "SELECT 1;", nullptr, nullptr));
    EXPECT_FALSE(std::filesystem::exists(remote)) << "no target: nothing is done";

    struct {
        int64_t id;
        const char *name, *technology;
    } rows[] = {{11, "/a", "FBB"}, {12, "DISASTER_RECOVERY:\\", "FBB"}, {13, "/v", "BBB"}};
    for (auto &r : rows) {
        fwdb_transaction_record rec = DatabaseTest::row(r.id);
        rec.savesetName = r.name;
        rec.technology = r.technology;
        ASSERT_NO_THROW(insert_record_remote(&target, dt, remotePath, rec));
        EXPECT_FALSE(std::filesystem::exists(lock));
    }
    EXPECT_EQ(ids(remote), "11,12,13\n");
    EXPECT_EQ(sqlite(remote, dir.path(), "PRAGMA integrity_check;"), "ok\n");
    // The path must be the catalogue's own. Another file in the same folder is refused with an
    // error, and the next line but two relies on the rows still being three.
    errinfo *e = kptest::caught(
        [&] { insert_record_remote(&target, dt, "/su/tag7/other.rec", DatabaseTest::row(14)); });
    ASSERT_NE(e, nullptr) << "only the catalogue takes rows";
    err_free(e);

    int64_t count = 0;
    ASSERT_NO_THROW(query_remote_catalog(&target, dt, remotePath, "SELECT COUNT(*) FROM tbl_backups;",
                                         read_int64_row, &count));
    EXPECT_EQ(count, 3);
    EXPECT_FALSE(std::filesystem::exists(lock));
    // The statement cannot be run, so the call ends by an error while it holds the lock. The lock
    // must be released on that way out too.
    e = kptest::caught([&] {
        query_remote_catalog(&target, dt, remotePath, "SELECT nothing FROM nowhere;", nullptr, nullptr);
    });
    ASSERT_NE(e, nullptr);
    err_free(e);
    EXPECT_FALSE(std::filesystem::exists(lock));

    std::vector<fwdb_transaction_record> dr;
    // Of the three rows the one whose name begins with "DISASTER_RECOVERY" is returned, with its
    // id 12.
    ASSERT_NO_THROW(get_dr_backups(target, job.attributes, &dr));
    ASSERT_EQ(dr.size(), 1u);
    EXPECT_EQ(dr[0].transactionID, 12);

    struct {
        const char *ssid;
        int technology;
        const char *name;
    } asks[] = {{"11", 1, "/a"}, {"13", 0, "/v"}, {"99", -1, ""}};
    for (auto &a : asks) {
        // Set to values no answer has: for the unknown id 99 both must be overwritten, with -1 and
        // an empty name, and no error thrown.
        int technology = 7;
        std::string name = "x";
        ASSERT_NO_THROW(get_backup_technology_remote(target, job.attributes, a.ssid, &technology, &name));
        EXPECT_EQ(technology, a.technology) << a.ssid;
        EXPECT_EQ(name, a.name) << a.ssid;
    }

    // An empty file is made once; one that exists is left as it is.
    ASSERT_NO_THROW(create_empty_remote_file(target, "/su/tag7/empty"));
    EXPECT_EQ(std::filesystem::file_size(target.at("/su/tag7/empty")), 0u);
    // Asked to make the catalogue's path an empty file, the call finds one there and leaves it;
    // the three rows prove that it was not emptied.
    ASSERT_NO_THROW(create_empty_remote_file(target, remotePath));
    EXPECT_EQ(ids(remote), "11,12,13\n");
}

// The object-storage part of a data target's description, its required
// attributes checked in order.
TEST_F(SyncTest, the_cloud_part_of_a_data_target)
{
    // A complete description for the S3 profile. The cases change it one or two attributes at a
    // time, so the error can be tied to the change.
    std::map<std::string, std::string> base = {{"BXR_DFA_SI_ZQ_HOST", "zq1"},
                                               {"BXR_DFA_SI_ZQ_USER", "u"},
                                               {"password", "p"},
                                               {"BXR_DFA_SI_DEVICE_PATH", "su"},
                                               {"DFA_SI_USE_CLOUD", "true"},
                                               {"DFA_SI_CLOUD_BUCKET", "b"},
                                               {"DFA_SI_CLOUD_CONNECTION_PATH", "c"},
                                               {"DFA_SI_CLOUD_PROVIDER", "OBJECT_STORAGE_PROFILE_S3"},
                                               {"DFA_SI_CLOUD_REGION", "r"},
                                               {"DFA_SI_CLOUD_ENDPOINT", "e"},
                                               {"DFA_SI_CLOUD_BUFFER", "cb"},
                                               {"DFA_SI_CLOUD_STORAGE_CLASS", "s"},
                                               {"DFA_SI_CLOUD_READ_AHEAD", "TRUE"}};
    struct {
        const char *what;
        // With bucket and path both missing, the error is the bucket's, which shows the order of
        // the checks. The Azure profile needs no region but a credential, and with the cloud
        // switched off a missing bucket is of no interest.
        std::map<std::string, std::string> change; // a value "-" removes the attribute
        const char *error;                         // null: accepted
    } cases[] = {
        {"complete", {}, nullptr},
        {"no bucket", {{"DFA_SI_CLOUD_BUCKET", "-"}}, "Failed to get cloud bucket from attribute list.\n"},
        {"no bucket nor path",
         {{"DFA_SI_CLOUD_BUCKET", "-"}, {"DFA_SI_CLOUD_CONNECTION_PATH", "-"}},
         "Failed to get cloud bucket from attribute list.\n"},
        {"no path",
         {{"DFA_SI_CLOUD_CONNECTION_PATH", "-"}},
         "Failed to get cloud target path from attribute list.\n"},
        {"no region", {{"DFA_SI_CLOUD_REGION", "-"}}, "Failed to get cloud region from attribute list.\n"},
        {"no buffer", {{"DFA_SI_CLOUD_BUFFER", "-"}}, "Failed to get cloud buffer from attribute list.\n"},
        {"azure without credential",
         {{"DFA_SI_CLOUD_PROVIDER", "object_storage_profile_azure"}, {"DFA_SI_CLOUD_REGION", "-"}},
         "Failed to get cloud credentials from attribute list.\n"},
        {"azure with credential",
         {{"DFA_SI_CLOUD_PROVIDER", "object_storage_profile_azure"},
          {"DFA_SI_CLOUD_REGION", "-"},
          {"DFA_SI_CLOUD_CREDENTIAL", "k"}},
         nullptr},
        {"no storage class",
         {{"DFA_SI_CLOUD_STORAGE_CLASS", "-"}},
         "Failed to get cloud storage class from attribute list.\n"},
        {"not a cloud target", {{"DFA_SI_USE_CLOUD", "no"}, {"DFA_SI_CLOUD_BUCKET", "-"}}, nullptr},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::map<std::string, std::string> a = base;
        for (auto &[k, v] : c.change)
            if (v == "-")
                a.erase(k);
            else
                a[k] = v;
        DataTargetStructure filled;
        errinfo *e = kptest::caught([&] { get_data_target_structure_from_attr_list(a, &filled); });
        if (c.error == nullptr) {
            ASSERT_EQ(e, nullptr) << e->text;
            // The cloud part exists just when the switch says "true". For other targets the
            // pointer stays null, and users of the description have to test it.
            bool cloud = a["DFA_SI_USE_CLOUD"] == "true";
            ASSERT_EQ(filled.cloud != nullptr, cloud);
            if (cloud) {
                // The attribute is "TRUE" in capitals, so the letter case does not matter here;
                // the provider in small letters in the Azure cases shows the same.
                EXPECT_TRUE(filled.cloud->readAhead);
                // The three values are joined to be checked at once: "b" + "s" and no credential
                // give "bs", and with the credential "k" it is "bsk".
                EXPECT_EQ(filled.cloud->bucket + filled.cloud->storageClass + filled.cloud->credential,
                          "bs" + std::string(a.count("DFA_SI_CLOUD_CREDENTIAL") ? "k" : ""));
            }
            // Gives the cloud part back and sets the pointer to null, so the description can be
            // freed or filled again without touching memory that is gone.
            free_data_target_structure(&filled);
            EXPECT_EQ(filled.cloud, nullptr);
        } else {
            ASSERT_NE(e, nullptr);
            // The error of the cloud part comes wrapped in an outer text. The inner one ends with
            // a newline of its own, so a space and a second newline follow it.
            EXPECT_EQ(std::string(e->text),
                      std::string("get_cloud_structure_from_attr_list failed with error ") + c.error + " \n");
            err_free(e);
        }
    }
}

} // namespace
