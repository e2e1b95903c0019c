// Record files on the appliance stand-in: a memory database saved and read
// back by the sqlite3 program and loaded again (also into a memory database
// of another page size, and merged); a save that fails part-way and a saving
// process killed part-way both leave the previous record file whole and no
// temporary file; a record with a lock file is refused; a missing one fails;
// save sets looked up by time and name; the process's record cache.
#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/bxrdirs.h"
#include "bxr/lib/media/zqlayout.h"
#include "bxr/lib/media/zqrecdb.h"
#include "liblocal/kp_rapcrypt.h"
#include "rpc/lib/xdr.h"
#include "tests/bxr/lib/support/standin_root.h"
#include "tests/support/tempdir.h"
#include "tests/support/waiting.h"

#include <dlfcn.h>
#include <fstream>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

// Evaluates the call once and prints its error text on failure. ASSERT_EQ returns from the
// enclosing function, so the macro fits only functions returning void. The do/while makes it a
// single statement, which lets it stand unbraced between if and else.
#define OK(call)                                                                                             \
    do {                                                                                                     \
        errinfo *e_ = (call);                                                                                \
        ASSERT_EQ(e_, nullptr) << #call << ": " << (e_ && e_->text ? e_->text : "");                         \
    } while (0)

// Returns what the command wrote to its standard output. The exit status is not passed on, so
// callers judge by the text and add 2>&1 where error messages should count.
std::string sh(const std::string &cmd)
{
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

void faults(const char *rules)
{
    auto f = (int (*)(const char *))dlsym(RTLD_DEFAULT, "zqpstub_faults");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(f(rules), 0) << rules;
}

// A record file's tables with n index records.
sqlite3 *records(int n, int page1024)
{
    // The caller owns the returned database. Failures are reported with EXPECT because ASSERT
    // cannot be used in a function that returns a value.
    sqlite3 *db = nullptr;
    EXPECT_EQ(create_sqlite_mem_db(&db), nullptr);
    std::string sql =
        std::string(page1024 ? "PRAGMA page_size = 1024;" : "") +
        "CREATE TABLE IF NOT EXISTS tbl_idx_records (filename TEXT, fid TEXT, savetime INTEGER, xdr "
        "BLOB);CREATE TABLE IF NOT EXISTS tbl_ss_records (ss_name TEXT, ss_time INTEGER, xdr BLOB);"
        "PRAGMA user_version = 2;"
        "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < " +
        std::to_string(n) +
        ") INSERT INTO tbl_idx_records SELECT printf('/data/f%05d', i), '', 100, randomblob(200) FROM "
        "k; INSERT INTO tbl_ss_records VALUES ('ss', 100, x'00');";
    EXPECT_EQ(call_sqlite3_exec(db, sql.c_str()), nullptr);
    return db;
}

// The table name is pasted into the statement, so a caller may append a WHERE clause to it. The
// result is -1 when the statement cannot be prepared, for instance because the table does not
// exist, which keeps "no table" apart from "no rows".
long count(sqlite3 *db, const char *table)
{
    sqlite3_stmt *st = nullptr;
    std::string sql = std::string("SELECT count(*) FROM ") + table;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return -1;
    long n = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int64(st, 0) : -1;
    sqlite3_finalize(st);
    return n;
}

class RecDb : public ::testing::Test
{
  protected:
    kptest::tempdir dir;
    CLIENT *c = nullptr;
    std::string rec = "/su1/dev/h/0/2.0/meta_rec/_ts10k_0/100.rec";
    std::string local; // the record file in the stand-in's folder
    void SetUp() override
    {
        kptest::standin_root(dir.path());
        set_zq_process_libs(KP_PLATFORM_LIBDIR);
        std::string p = dir.path() + "/zq1/su1/dev/h/0/2.0/meta_rec/_ts10k_0";
        // The folder zq1 under the temporary directory matches the "hosts" attribute below, and
        // the rest of the path repeats the folder part of rec.
        ASSERT_EQ(system(("mkdir -p '" + p + "'").c_str()), 0);
        local = p + "/100.rec";
        std::string pw = "pw";
        // Works on the string in place, so the attribute below receives the encrypted password and
        // not the plain one.
        rap_crypt_keyed(pw.data(), rap_default_key());
        attrlist a = nullptr;
        attrlist_set(&a, "Server independent device path", "/su1/dev");
        attrlist_set(&a, "hosts", "zq1");
        attrlist_set(&a, "username", "backup");
        attrlist_set(&a, "password", pw.c_str());
        attrlist_set(&a, "Disable DFA-ZQ", "False");
        attrlist_set(&a, "auth index", "h");
        errinfo *e = zq_pconn(a, &c);
        attrlist_free(a);
        // The message is evaluated only when the assertion fails, so e->text is not read through a
        // null pointer.
        ASSERT_EQ(e, nullptr) << e->text;
    }
    void TearDown() override
    {
        // Comes before the connection is destroyed, so that a fault rule left by a test that
        // stopped early affects neither the teardown nor the next test.
        faults("");
        clntzq_destroy(c);
    }
    // The statement is passed inside single shell quotes and so must not contain a single quote
    // itself; clifile is for those that do.
    std::string cli(const char *sql) { return sh("sqlite3 '" + local + "' '" + sql + "' 2>&1"); }
    // Runs sql (any quotes) on the record file with the sqlite3 program.
    std::string clifile(const std::string &sql)
    {
        std::string f = dir.path() + "/change.sql";
        // The unnamed stream is closed at the end of this statement, so the text is in the file
        // before the program reads it.
        std::ofstream(f) << sql;
        return sh("sqlite3 '" + local + "' < '" + f + "' 2>&1");
    }
};

TEST_F(RecDb, SaveAndLoadRoundTrip)
{
    sqlite3 *m = records(1000, 1);
    OK(load_save_sqldb(c, m, rec.c_str(), 1, 0));
    destroy_sqlite_db(m);
    // A separate program reads the file, so the check does not depend on the loader under test.
    // Each statement prints one line: version 2, page size 1024, 1000 records.
    EXPECT_EQ(cli("PRAGMA user_version; PRAGMA page_size; SELECT count(*) FROM tbl_idx_records;"),
              "2\n1024\n1000\n");
    struct stat st;
    EXPECT_NE(stat((local + ".tmp").c_str(), &st), 0) << "no temporary file is left";

    // Into a memory database of the same page size, of the default one, and merged.
    for (int page1024 : {1, 0}) {
        SCOPED_TRACE(page1024);
        sqlite3 *l = nullptr;
        OK(create_sqlite_mem_db(&l));
        // Has to precede the load, while the database is still empty. Without it the target keeps
        // the default page size, which differs from the 1024 of the file.
        if (page1024) OK(call_sqlite3_exec(l, "PRAGMA page_size = 1024"));
        OK(load_file_db_into_memory_db(c, rec.c_str(), 0, 1, l));
        EXPECT_EQ(count(l, "tbl_idx_records"), 1000);
        EXPECT_EQ(count(l, "tbl_ss_records"), 1);
        destroy_sqlite_db(l);
    }
    sqlite3 *g = records(5, 0);
    // A merging load needs a second database attached under this name beforehand; the plain loads
    // above do without it.
    OK(call_sqlite3_exec(g, "ATTACH DATABASE ':memory:' AS backupdb"));
    OK(load_file_db_into_memory_db(c, rec.c_str(), 1, 1, g));
    // 5 own rows plus 1000 from the file. The names f00001 to f00005 occur in both and all stay,
    // so merging adds rows and does not replace any.
    EXPECT_EQ(count(g, "tbl_idx_records"), 1005);
    destroy_sqlite_db(g);
}

TEST_F(RecDb, AFailedSaveLeavesThePreviousRecordWhole)
{
    sqlite3 *m = records(300, 1);
    OK(load_save_sqldb(c, m, rec.c_str(), 1, 0));
    destroy_sqlite_db(m);
    // Count and total size together identify the old content: 300 records of 200 bytes give
    // 300|60000.
    std::string before = cli("SELECT count(*), sum(length(xdr)) FROM tbl_idx_records;");
    // Makes sure the text is a real result. An error message from the program would also compare
    // equal to itself further down.
    ASSERT_EQ(before.substr(0, 4), "300|");

    sqlite3 *n = records(2000, 1);
    // 2000 records of 200 bytes are about 400000 bytes, far more than a few 1024-byte pages, so
    // the save is well under way but not finished when the writes start to fail.
    ASSERT_NO_FATAL_FAILURE(faults("zqp_write#3+=5913"));
    errinfo *e = load_save_sqldb(c, n, rec.c_str(), 1, 0);
    ASSERT_NO_FATAL_FAILURE(faults(""));
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(cli("SELECT count(*), sum(length(xdr)) FROM tbl_idx_records;"), before);
    // Equal counts could still hide damaged pages, so SQLite checks the structure of the file too.
    EXPECT_EQ(cli("PRAGMA integrity_check;"), "ok\n");
    struct stat st;
    EXPECT_NE(stat((local + ".tmp").c_str(), &st), 0);
    // The next save replaces it whole.
    OK(load_save_sqldb(c, n, rec.c_str(), 1, 0));
    EXPECT_EQ(cli("SELECT count(*) FROM tbl_idx_records;"), "2000\n");
    destroy_sqlite_db(n);
}

TEST_F(RecDb, AKilledSaveLeavesThePreviousRecordWhole)
{
    sqlite3 *m = records(300, 1);
    OK(load_save_sqldb(c, m, rec.c_str(), 1, 0));
    destroy_sqlite_db(m);
    std::string before = cli("SELECT count(*), sum(length(xdr)) FROM tbl_idx_records;");
    std::string hold = dir.path() + "/hold";
    kptest::holdmark held(hold);
    // Empties the stdio buffers before the fork, so the child does not inherit pending output that
    // could be written twice.
    fflush(nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The child stops in its fifth write until it is killed.
        std::string rule = "zqp_write#5=hold:" + hold;
        auto f = (int (*)(const char *))dlsym(RTLD_DEFAULT, "zqpstub_faults");
        // The child must not return into the test framework, where it would run on as a second
        // copy of the test program. It therefore leaves through _exit on each path and uses no
        // assertions of its own.
        if (f == nullptr || f(rule.c_str()) != 0) _exit(3);
        sqlite3 *n = records(2000, 1);
        load_save_sqldb(c, n, rec.c_str(), 1, 0);
        // Reached only if the save was not held; the parent then sees the child end and fails at
        // held.reached.
        _exit(0);
    }
    ASSERT_TRUE(held.reached(pid)) << "the child ended before its write";
    // SIGKILL cannot be caught, so no cleanup code runs in the child and whatever it had written
    // stays as it is.
    kill(pid, SIGKILL);
    int status = 0;
    // Waits until the child is really gone before the file is examined, and collects its status,
    // which must show death by a signal and not a normal exit.
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(cli("SELECT count(*), sum(length(xdr)) FROM tbl_idx_records;"), before);
    sqlite3 *l = nullptr;
    OK(create_sqlite_mem_db(&l));
    // The loader must accept the record as well as the sqlite3 program does, whatever the killed
    // save left beside it.
    OK(load_file_db_into_memory_db(c, rec.c_str(), 0, 1, l));
    EXPECT_EQ(count(l, "tbl_idx_records"), 300);
    destroy_sqlite_db(l);
    // A later save starts its temporary file afresh.
    sqlite3 *n = records(10, 1);
    // 10 records take far fewer pages than the 2000 of the killed save, so leftovers of its
    // temporary file would show in the count or in the integrity check.
    OK(load_save_sqldb(c, n, rec.c_str(), 1, 0));
    destroy_sqlite_db(n);
    EXPECT_EQ(cli("SELECT count(*) FROM tbl_idx_records; PRAGMA integrity_check;"), "10\nok\n");
}

TEST_F(RecDb, LockedAndMissingRecords)
{
    sqlite3 *m = records(3, 1);
    OK(load_save_sqldb(c, m, rec.c_str(), 1, 0));
    // An empty file is enough: the lock lies in the existence of the name, which is the record's
    // path plus .lck.
    std::ofstream(local + ".lck") << "";
    // The fourth argument asks for the lock check. It is 1 here, and the same load with 0 goes
    // through below although the lock file is still there.
    errinfo *e = load_file_db_into_memory_db(c, rec.c_str(), 0, 1, m);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->stx.msgnum, 155512);
    // Without the check it loads.
    OK(load_file_db_into_memory_db(c, rec.c_str(), 0, 0, m));
    // The lock check is off, so the error can only be that of opening a file that does not exist.
    e = load_file_db_into_memory_db(c, "/su1/dev/h/0/2.0/meta_rec/_ts10k_0/7.rec", 0, 0, m);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->stx.msgnum, 115057);
    e = call_sqlite3_exec(m, "SELECT nothing FROM nowhere");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->stx.msgnum, 106787);
    destroy_sqlite_db(m);
}

// A record file changed by whoever can write the appliance's folder: one of
// the forms this system writes loads; anything that could run in the loading
// process (on the copy or on the rows merged into it) is refused before a
// page is copied, with the open error, and the memory database keeps what it
// had.
TEST_F(RecDb, CraftedRecordFilesAreRefusedBeforeTheCopy)
{
    // records() does not create this table, so the cases that alter it put this statement in front
    // of their own.
    const std::string backups =
        "CREATE TABLE tbl_backups(transactionID INTEGER, savesetName TEXT, xdr BLOB);";
    // sql is applied to a freshly saved record file, and refusal is the reason expected in the
    // error text, naming the offending object.
    struct row {
        const char *what;
        std::string sql;
        const char *refusal; // null: loads
    } rows[] = {
        {"with its catalogue table", backups, nullptr},
        {"a column added with a plain default",
         backups + "ALTER TABLE tbl_backups ADD COLUMN basePath TEXT "
                   "NOT NULL DEFAULT '';",
         nullptr},
        {"a trigger on the merged rows",
         "CREATE TRIGGER grow AFTER INSERT ON tbl_idx_records BEGIN INSERT INTO tbl_ss_records VALUES "
         "('x', 1, zeroblob(1000)); END;",
         "it holds the trigger 'grow'"},
        {"a default calling a function",
         backups + "ALTER TABLE tbl_backups ADD COLUMN big BLOB DEFAULT (zeroblob(1000000000));",
         "the column 'big' of the table 'tbl_backups' has an expression as its default"},
        {"a generated column", "CREATE TABLE tbl_backups(id INTEGER, x TEXT AS (zeroblob(1000000000)));",
         "the table 'tbl_backups' has a generated column"},
        {"a CHECK constraint on merged rows",
         "ALTER TABLE tbl_ss_records RENAME TO old; CREATE TABLE tbl_ss_records (ss_name TEXT, ss_time "
         "INTEGER, xdr BLOB CHECK (length(zeroblob(1000000000)) > 0)); INSERT INTO tbl_ss_records SELECT * "
         "FROM old; DROP TABLE old;",
         "the table 'tbl_ss_records' has a CHECK constraint"},
        {"an expression index", "CREATE INDEX e ON tbl_idx_records(length(zeroblob(1000000000)));",
         "the index 'e' is on an expression"},
        {"a view", "CREATE VIEW v AS SELECT * FROM tbl_idx_records;", "it holds the view 'v'"},
        {"a table without its column", "ALTER TABLE tbl_ss_records DROP COLUMN ss_time;",
         "the table 'tbl_ss_records' has no column 'ss_time'"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        // Every row starts from a new record file, because the row before has changed the schema
        // of the last one.
        sqlite3 *m = records(3, 1);
        OK(load_save_sqldb(c, m, rec.c_str(), 1, 0));
        destroy_sqlite_db(m);
        // The sqlite3 program prints nothing when such statements succeed, and clifile also
        // captures its errors, so any output means the file was not prepared as the row intends.
        ASSERT_EQ(clifile(r.sql), "");
        for (int merge : {0, 1}) {
            SCOPED_TRACE(merge);
            // Both ways of loading are tried: merging into a database that already has 5 index
            // records, and copying into an empty one.
            sqlite3 *l = merge ? records(5, 0) : nullptr;
            if (merge)
                OK(call_sqlite3_exec(l, "ATTACH DATABASE ':memory:' AS backupdb"));
            else
                OK(create_sqlite_mem_db(&l));
            errinfo *e = load_file_db_into_memory_db(c, rec.c_str(), merge, 1, l);
            if (r.refusal == nullptr) {
                OK(e);
                // Merging gives 5 + 3 = 8 records, a plain load the 3 of the file.
                EXPECT_EQ(count(l, "tbl_idx_records"), merge ? 8 : 3);
            } else {
                ASSERT_NE(e, nullptr);
                EXPECT_EQ(e->stx.msgnum, 115057);
                EXPECT_EQ(e->code, 15022);
                EXPECT_NE(std::string(e->text).find("The record file is not one this system writes: " +
                                                    std::string(r.refusal)),
                          std::string::npos)
                    << e->text;
                // A refused merge leaves the 5 records. A refused plain load leaves a database
                // without the table, for which count returns -1.
                EXPECT_EQ(count(l, "tbl_idx_records"), merge ? 5 : -1) << "nothing is copied";
                // Uses the pasted table name to add a condition: no trigger, view or index from
                // the file may have reached the memory database.
                EXPECT_EQ(count(l, "sqlite_schema WHERE type <> 'table'"), 0);
            }
            destroy_sqlite_db(l);
        }
    }
    // An appliance read that fails while the schema is checked is its own
    // error (the unreachable node), never the damaged-file one.
    sqlite3 *m = records(3, 1);
    OK(load_save_sqldb(c, m, rec.c_str(), 1, 0));
    destroy_sqlite_db(m);
    sqlite3 *l = nullptr;
    OK(create_sqlite_mem_db(&l));
    ASSERT_NO_FATAL_FAILURE(faults("zqp_read#1+=5913"));
    errinfo *e = load_file_db_into_memory_db(c, rec.c_str(), 0, 1, l);
    ASSERT_NO_FATAL_FAILURE(faults(""));
    ASSERT_NE(e, nullptr);
    // The damaged-file cases above give the code 15022, so a caller can tell a failing appliance
    // from a bad file.
    EXPECT_EQ(e->code, 290913) << e->text;
    // Loads into the same database once the fault is lifted, so a failed read must leave the
    // target usable.
    OK(load_file_db_into_memory_db(c, rec.c_str(), 0, 1, l));
    EXPECT_EQ(count(l, "tbl_idx_records"), 3);
    destroy_sqlite_db(l);
}

// tbl_ss_records row of a save set named name at time t.
void add_ss(sqlite3 *db, const char *name, int64_t t)
{
    ss_t ss;
    // The encoder follows the structure's pointers, so fields not set below must be null and not
    // stack garbage.
    memset(&ss, 0, sizeof ss);
    ss.ss_time = t;
    ss.ss_name = (char *)name;
    ss.ss_host = (char *)"h";
    std::string buf(4096, '\0');
    XDR x;
    __krzm_xdrmem_create(&x, buf.data(), buf.size(), XDR_ENCODE);
    ASSERT_TRUE(xdr_ss_t(&x, &ss));
    // Cuts the 4096-byte buffer to the length actually encoded, so the row holds no padding. The
    // position has to be read before the stream is destroyed.
    buf.resize(xdr_getpos(&x));
    xdr_destroy(&x);
    sqlite3_stmt *st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "INSERT INTO tbl_ss_records VALUES (?, ?, ?)", -1, &st, nullptr),
              SQLITE_OK);
    sqlite3_bind_text(st, 1, name, -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(st, 2, t);
    sqlite3_bind_blob(st, 3, buf.data(), (int)buf.size(), SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
    sqlite3_finalize(st);
}

TEST_F(RecDb, SaveSetLookupAndCache)
{
    sqlite3 *db = nullptr;
    OK(create_sqlite_mem_db(&db));
    OK(call_sqlite3_exec(db, "CREATE TABLE tbl_ss_records (ss_name TEXT, ss_time INTEGER, xdr BLOB)"));
    ASSERT_NO_FATAL_FAILURE(add_ss(db, "/data", 500));
    ASSERT_NO_FATAL_FAILURE(add_ss(db, "/other", 600));
    // The second, identical row is intended: it makes the lookup of /other at 600 ambiguous for
    // the error case below.
    ASSERT_NO_FATAL_FAILURE(add_ss(db, "/other", 600));
    // Two bytes are too few to decode as a save set, so this row is found but cannot be read.
    OK(call_sqlite3_exec(db, "INSERT INTO tbl_ss_records VALUES ('/bad', 700, x'0102')"));
    ss_lst *l = nullptr;
    // The path given here is not opened; it comes back as the "record file name" attribute of the
    // save set found.
    OK(lookup_ss_db(db, "/data", 500, "/r/500.rec", &l));
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->next, nullptr);
    EXPECT_STREQ(l->ss->ss_name, "/data");
    EXPECT_STREQ(attrlist_getvalue(l->ss->ss_al, "record file name"), "/r/500.rec");
    zq_free_ss_list(l);
    OK(lookup_ss_db(db, "", 500, nullptr, &l));
    ASSERT_NE(l, nullptr);
    zq_free_ss_list(l);
    // No match is a success with a null list, unlike the two error cases that follow.
    OK(lookup_ss_db(db, "/data", 501, nullptr, &l));
    EXPECT_EQ(l, nullptr);
    struct {
        const char *name;
        int64_t t;
        int msg;
    } bad[] = {{"/other", 600, 106853}, {nullptr, 700, 140346}};
    // Two matching rows give 106853. The null name looks up by time alone, finds the undecodable
    // row at 700 and gives 140346. The list must be null after either error.
    for (const auto &k : bad) {
        SCOPED_TRACE(k.msg);
        errinfo *e = lookup_ss_db(db, k.name, k.t, nullptr, &l);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->stx.msgnum, k.msg);
        EXPECT_EQ(l, nullptr);
    }
    destroy_sqlite_db(db);

    // The process cache: one, in a local folder, found again unchanged.
    OK(lock_cache("test"));
    rec_cache *cache = nullptr, *again = nullptr;
    OK(get_cache(dir.path().c_str(), "t1", &cache));
    ASSERT_NE(cache, nullptr);
    ASSERT_NE(cache->path, nullptr);
    // rfind with position 0 tests for a prefix: the file lies directly in the given folder and its
    // name starts with cache_t1.
    EXPECT_EQ(std::string(cache->path).rfind(dir.path() + "/cache_t1.", 0), 0u);
    // Folder and name matter only when the cache is first created. Later calls return the same
    // object whatever they pass, so it must not be freed per call.
    OK(get_cache(nullptr, "other", &again));
    EXPECT_EQ(again, cache);
    // Starts at -1, a value that is neither answer, so a call that forgot to set it would be
    // noticed.
    int cached = -1;
    OK(is_rec_cached(cache->db, 500, &cached));
    EXPECT_EQ(cached, 0);
    // Puts a row straight into the cache's database, whose save set table already exists; the
    // check then finds it by save time.
    ASSERT_NO_FATAL_FAILURE(add_ss(cache->db, "/data", 500));
    OK(is_rec_cached(cache->db, 500, &cached));
    EXPECT_EQ(cached, 1);
    OK(unlock_cache("test"));
    // Copies the path, because the cache that owns it is gone after the release.
    std::string path = cache->path;
    zq_release_process_cache();
    struct stat st;
    EXPECT_NE(stat(path.c_str(), &st), 0) << "the cache file goes with the cache";
    rec_cache *mem = nullptr;
    OK(create_cache("", "m", &mem));
    EXPECT_EQ(mem->path, nullptr);
    // A cache made with create_cache belongs to the caller and is freed here, whereas the shared
    // one goes through zq_release_process_cache.
    zq_free_cache(mem);
}

} // namespace
