// The "quoralink" SQLite file system over a local file device: a database
// written through it opens in the sqlite3 program and reads back the same
// with the read buffer on and off; the file methods directly: a write then a
// read of the same bytes sees the new bytes, a read beyond the buffer
// refills it there, a read past the end is short and all zero, and opens
// without a context, of a main journal or of a missing file fail as SQLite
// expects with the storage error in the thread's last-error slot; on the
// appliance stand-in, an unreachable node and a short read.
#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/media/zqvfs.h"
#include "bxr/lib/storage/zq_ctable.h"
#include "tests/bxr/lib/support/standin_root.h"
#include "tests/support/tempdir.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace
{

struct localdev {
    aftdinfo a;
    fsys_handle h;
    localdev()
    {
        memset(&a, 0, sizeof a);
        a.access_mode = AFTD_ACCESS_LOCAL;
        a.dirsep = '/';
        a.nfs_cd = -1;
        h = {DEV_TYPE_AFTD, &a};
    }
};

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

sqlite3 *open_db(const std::string &path, int flags)
{
    sqlite3 *db = nullptr;
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, flags, ZQVFS_NAME), SQLITE_OK)
        << (db ? sqlite3_errmsg(db) : "");
    return db;
}

void exec(sqlite3 *db, const char *sql)
{
    char *msg = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, &msg), SQLITE_OK) << sql << ": " << (msg ? msg : "");
    sqlite3_free(msg);
}

class Zqvfs : public ::testing::Test
{
  protected:
    void SetUp() override { ASSERT_EQ(sqlite3_vfs_register(sqlite3_zqvfs(), 0), SQLITE_OK); }
    void TearDown() override { zqvfs_set_context(nullptr); }
    kptest::tempdir dir;
    localdev dev;
};

TEST_F(Zqvfs, DatabaseRoundTripWithAndWithoutTheReadBuffer)
{
    std::string path = dir.path() + "/records.db";
    zq_vfs_context ctx = {&dev.h, 1};
    zqvfs_set_context(&ctx);
    sqlite3 *db = open_db(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_NE(db, nullptr);
    exec(db, "PRAGMA journal_mode = off; PRAGMA page_size = 1024; PRAGMA user_version = 2;"
             "CREATE TABLE rec (id INTEGER PRIMARY KEY, name TEXT, body BLOB);"
             "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000)"
             "INSERT INTO rec SELECT i, printf('/data/file-%05d', i), randomblob(100 + i % 300) FROM n;");
    std::string sum_sql = "SELECT count(*), sum(length(body)), max(name) FROM rec";
    auto summary = [&](sqlite3 *d) {
        sqlite3_stmt *st = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(d, sum_sql.c_str(), -1, &st, nullptr), SQLITE_OK);
        std::string s;
        if (sqlite3_step(st) == SQLITE_ROW)
            s = std::to_string(sqlite3_column_int64(st, 0)) + "|" +
                std::to_string(sqlite3_column_int64(st, 1)) + "|" + (const char *)sqlite3_column_text(st, 2);
        sqlite3_finalize(st);
        return s;
    };
    std::string want = summary(db);
    EXPECT_EQ(want.substr(0, 5), "3000|");
    ASSERT_EQ(sqlite3_close(db), SQLITE_OK);
    ASSERT_EQ(get_bxr_t_varp()->sqldb_err.code, 0);
    // The file is a plain database to the sqlite3 program.
    EXPECT_EQ(sh("sqlite3 '" + path + "' 'PRAGMA integrity_check; PRAGMA user_version; PRAGMA page_size;'"),
              "ok\n2\n1024\n");
    EXPECT_EQ(sh("sqlite3 '" + path + "' '" + sum_sql + "'"), want + "\n");
    for (int buffered : {1, 0}) {
        SCOPED_TRACE(buffered);
        ctx.read_buffer = buffered;
        sqlite3 *rd = open_db(path, SQLITE_OPEN_READONLY);
        ASSERT_NE(rd, nullptr);
        EXPECT_EQ(summary(rd), want);
        sqlite3_close(rd);
    }
}

// A file object opened through the file system's own open method.
struct rawfile {
    std::vector<char> mem;
    sqlite3_file *f;
    int rc;
    rawfile(const std::string &path, int flags) : mem(sqlite3_zqvfs()->szOsFile)
    {
        f = (sqlite3_file *)mem.data();
        int out = 0;
        rc = sqlite3_zqvfs()->xOpen(sqlite3_zqvfs(), path.c_str(), f, flags, &out);
    }
    ~rawfile()
    {
        if (rc == SQLITE_OK) f->pMethods->xClose(f);
    }
    zq_file *z() { return (zq_file *)f; }
};

TEST_F(Zqvfs, FileMethodsReadBufferAndWrites)
{
    std::string path = dir.path() + "/raw.db";
    zq_vfs_context ctx = {&dev.h, 1};
    zqvfs_set_context(&ctx);
    rawfile rf(path, SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_EQ(rf.rc, SQLITE_OK);
    sqlite3_file *f = rf.f;
    std::vector<char> a(3 * 65536, 'a'), out(4096);
    ASSERT_EQ(f->pMethods->xWrite(f, a.data(), (int)a.size(), 0), SQLITE_OK);
    ASSERT_EQ(f->pMethods->xRead(f, out.data(), 4096, 0), SQLITE_OK);
    EXPECT_EQ(rf.z()->buf_offset, 0);
    EXPECT_EQ(rf.z()->buf_valid, 65536);
    // A write inside the buffered range, then a read of the same bytes: the new bytes.
    std::vector<char> b(1024, 'b');
    ASSERT_EQ(f->pMethods->xWrite(f, b.data(), 1024, 1024), SQLITE_OK);
    ASSERT_EQ(f->pMethods->xRead(f, out.data(), 1024, 1024), SQLITE_OK);
    EXPECT_EQ(std::string(out.data(), 1024), std::string(1024, 'b'));
    // A read beyond the buffer refills it at that offset.
    ASSERT_EQ(f->pMethods->xRead(f, out.data(), 4096, 65536), SQLITE_OK);
    EXPECT_EQ(rf.z()->buf_offset, 65536);
    EXPECT_EQ(std::string(out.data(), 4096), std::string(4096, 'a'));
    // A read larger than the buffer goes straight through.
    std::vector<char> big(2 * 65536);
    ASSERT_EQ(f->pMethods->xRead(f, big.data(), (int)big.size(), 1024), SQLITE_OK);
    EXPECT_EQ(std::string(big.data(), 1024), std::string(1024, 'b'));
    EXPECT_EQ(big.back(), 'a');
    // Past the end: short, all zero, no storage error in the slot.
    memset(out.data(), 'x', out.size());
    EXPECT_EQ(f->pMethods->xRead(f, out.data(), 4096, (sqlite3_int64)a.size() - 100),
              SQLITE_IOERR_SHORT_READ);
    EXPECT_EQ(std::string(out.data(), 4096), std::string(4096, '\0'));
    EXPECT_EQ(get_bxr_t_varp()->sqldb_err.code, 0);
    sqlite3_int64 size = 0;
    ASSERT_EQ(f->pMethods->xFileSize(f, &size), SQLITE_OK);
    EXPECT_EQ(size, (sqlite3_int64)a.size());
    // The do-nothing methods.
    int reserved = 1;
    EXPECT_EQ(f->pMethods->xTruncate(f, 0), SQLITE_OK);
    EXPECT_EQ(f->pMethods->xSync(f, 0), SQLITE_OK);
    EXPECT_EQ(f->pMethods->xLock(f, SQLITE_LOCK_EXCLUSIVE), SQLITE_OK);
    EXPECT_EQ(f->pMethods->xCheckReservedLock(f, &reserved), SQLITE_OK);
    EXPECT_EQ(reserved, 0);
    EXPECT_EQ(f->pMethods->xFileControl(f, SQLITE_FCNTL_LOCKSTATE, nullptr), SQLITE_NOTFOUND);
    EXPECT_EQ(f->pMethods->xSectorSize(f), 0);
    // Truncate did nothing: the size is unchanged.
    ASSERT_EQ(f->pMethods->xFileSize(f, &size), SQLITE_OK);
    EXPECT_EQ(size, (sqlite3_int64)a.size());

    // Without the buffer every read goes to the storage layer with SQLite's length and offset.
    ctx.read_buffer = 0;
    rawfile nb(path, SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_READONLY);
    ASSERT_EQ(nb.rc, SQLITE_OK);
    EXPECT_EQ(nb.z()->buf, nullptr);
    ASSERT_EQ(nb.f->pMethods->xRead(nb.f, out.data(), 1024, 1024), SQLITE_OK);
    EXPECT_EQ(std::string(out.data(), 1024), std::string(1024, 'b'));
}

TEST_F(Zqvfs, OpensThatFail)
{
    std::string path = dir.path() + "/x.db";
    zqvfs_set_context(nullptr);
    EXPECT_EQ(rawfile(path, SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_CREATE | SQLITE_OPEN_READWRITE).rc,
              SQLITE_IOERR);
    zq_vfs_context ctx = {&dev.h, 0};
    zqvfs_set_context(&ctx);
    EXPECT_EQ(rawfile(path + "-journal", SQLITE_OPEN_MAIN_JOURNAL | SQLITE_OPEN_CREATE).rc, SQLITE_CANTOPEN);
    EXPECT_EQ(rawfile(dir.path() + "/missing.db", SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_READONLY).rc,
              SQLITE_CANTOPEN);
    EXPECT_NE(get_bxr_t_varp()->sqldb_err.code, 0) << "the storage error is kept";
    // Names: an absolute one unchanged, a relative one under the working folder; too long is refused.
    char out[64];
    sqlite3_vfs *v = sqlite3_zqvfs();
    ASSERT_EQ(v->xFullPathname(v, "/a/b.db", sizeof out, out), SQLITE_OK);
    EXPECT_STREQ(out, "/a/b.db");
    std::vector<char> wide(ZQVFS_PATH_MAX + 1);
    ASSERT_EQ(v->xFullPathname(v, "b.db", (int)wide.size(), wide.data()), SQLITE_OK);
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    EXPECT_EQ(std::string(wide.data()), std::string(cwd) + "/b.db");
    EXPECT_EQ(v->xFullPathname(v, std::string(100, 'n').c_str(), sizeof out, out), SQLITE_CANTOPEN);
    int exists = 1;
    EXPECT_EQ(v->xAccess(v, path.c_str(), SQLITE_ACCESS_EXISTS, &exists), SQLITE_OK);
    EXPECT_EQ(exists, 0);
    double now = 0;
    EXPECT_EQ(v->xCurrentTime(v, &now), SQLITE_OK);
    EXPECT_GT(now, 2440587.5 + 19000);
}

void faults(const char *rules)
{
    auto f = (int (*)(const char *))dlsym(RTLD_DEFAULT, "zqpstub_faults");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(f(rules), 0) << rules;
}

// On the appliance stand-in: a record file written and read back, then an
// unreachable node on open (290913: SQLite's I/O error) and a short read.
TEST_F(Zqvfs, OnTheApplianceWithFaults)
{
    kptest::standin_root(dir.path());
    for (const char *d : {"/zq1", "/zq1/su1", "/zq1/su1/dev"})
        mkdir((dir.path() + d).c_str(), 0755);
    zqinfo z;
    memset(&z, 0, sizeof z);
    z.cd = -1;
    z.host = strdup("zq1");
    z.device_path = strdup("su1/dev");
    z.user = strdup("backup");
    z.password = strdup("pw");
    fsys_handle h = {DEV_TYPE_ZQ, &z};
    zq_wrapper_init(63, 1, 0);
    errinfo *e = zq_connection_init(&z, (std::string(KP_PLATFORM_LIBDIR) + "/libQuoralink.so").c_str(), 0, -1,
                                    0, 0, 0);
    ASSERT_EQ(e, nullptr) << (e && e->text ? e->text : "");
    zq_vfs_context ctx = {&h, 1};
    zqvfs_set_context(&ctx);
    sqlite3 *db = open_db("/su1/dev/rec.db", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_NE(db, nullptr);
    exec(db, "PRAGMA journal_mode = off; CREATE TABLE t (k TEXT, v BLOB);"
             "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 500)"
             "INSERT INTO t SELECT 'k' || i, zeroblob(700) FROM n;");
    sqlite3_close(db);
    EXPECT_EQ(sh("sqlite3 '" + dir.path() + "/zq1/su1/dev/rec.db' 'SELECT count(*) FROM t'"), "500\n");

    ASSERT_NO_FATAL_FAILURE(faults("zqp_open_file_ext=5913;zqp_open_file=5913"));
    EXPECT_EQ(rawfile("/su1/dev/rec.db", SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_READONLY).rc, SQLITE_IOERR);
    EXPECT_EQ(get_bxr_t_varp()->sqldb_err.code, 290913);
    ASSERT_NO_FATAL_FAILURE(faults("zqp_open_file_ext=5034;zqp_open_file=5034"));
    EXPECT_EQ(rawfile("/su1/dev/rec.db", SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_READONLY).rc, SQLITE_CANTOPEN);
    ASSERT_NO_FATAL_FAILURE(faults(""));
    {
        rawfile rf("/su1/dev/rec.db", SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_READONLY);
        ASSERT_EQ(rf.rc, SQLITE_OK);
        std::vector<char> out(1024, 'x');
        ASSERT_NO_FATAL_FAILURE(faults("zqp_read=short:100"));
        EXPECT_EQ(rf.f->pMethods->xRead(rf.f, out.data(), 1024, 0), SQLITE_IOERR_SHORT_READ);
        EXPECT_EQ(std::string(out.data(), 1024), std::string(1024, '\0'));
        ASSERT_NO_FATAL_FAILURE(faults(""));
        ASSERT_EQ(rf.f->pMethods->xRead(rf.f, out.data(), 16, 0), SQLITE_OK);
        EXPECT_EQ(std::string(out.data(), 15), "SQLite format 3");
    }
    zqvfs_set_context(nullptr);
    err_free(zq_connection_fini(&z));
    xfree_zqinfo(&z);
}

} // namespace
