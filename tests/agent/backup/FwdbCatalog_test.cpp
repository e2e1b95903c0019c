// The backup catalogue row: values with quotes stay values (read back with
// sqlite3), "Remote" and "None" leave the local file alone, and a row that
// cannot be built says why (one table of missing inputs).
#include "agent/backup/FwdbCatalog.h"
#include "tests/support/tempdir.h"
#include "tests/support/textfiles.h"

#include <fstream>
#include <gtest/gtest.h>
#include <stdio.h>
#include <string>
#include <sys/stat.h>

namespace
{

std::string sqlite(const std::string &db, const std::string &dir, const std::string &query)
{
    {
        std::ofstream q(dir + "/q.sql");
        q << query << "\n";
    }
    return kptest::command_output("sqlite3 '" + db + "' < '" + dir + "/q.sql'");
}

struct FwdbCatalogTest : ::testing::Test {
    kptest::tempdir dir;
    std::string db = dir.path() + "/fwdb.rec";
    FwdbJob job;
    void SetUp() override
    {
        fwdb_set_local_catalog_path(db);
        job.attributes["BXR_DFA_SI_DEVICE_PATH"] = "su";
        job.savesetId = 1700000000;
    }
};

TEST_F(FwdbCatalogTest, values_are_stored_as_given_and_never_read_as_sql)
{
    std::string name = "/it's'); DROP TABLE tbl_backups; --";
    ASSERT_EQ(fwdb_record_backup(name, job, "base", 1, {"/su/a"}, "full", "FBB", "n"), nullptr);
    ASSERT_EQ(fwdb_record_backup("/b", job, "base", 2, {"/su/b"}, "incr", "FBB", "n"), nullptr);
    EXPECT_EQ(sqlite(db, dir.path(), "SELECT savesetName, devicePath, sizeInBytes FROM tbl_backups;"),
              name + "|/su|1\n/b|/su|2\n");
    EXPECT_EQ(sqlite(db, dir.path(), "PRAGMA user_version;"), "3\n");
}

TEST_F(FwdbCatalogTest, remote_and_none_leave_the_local_file_alone)
{
    struct stat st;
    for (const char *where : {"None", "Remote"}) {
        job.attributes["DFA_SI_CATALOG"] = where;
        EXPECT_EQ(fwdb_record_backup("/a", job, "base", 1, {"/su/a"}, "full", "FBB", "n"), nullptr) << where;
        EXPECT_NE(stat(db.c_str(), &st), 0) << where;
    }
    job.attributes["DFA_SI_CATALOG"] = "Local";
    EXPECT_EQ(fwdb_record_backup("/a", job, "base", 1, {"/su/a"}, "full", "FBB", "n"), nullptr);
    EXPECT_EQ(stat(db.c_str(), &st), 0);
}

TEST_F(FwdbCatalogTest, a_row_that_cannot_be_built_says_why)
{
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
        errinfo *e = fwdb_record_backup(r.name, job, "base", 1, r.files, "full", "FBB", "n");
        ASSERT_NE(e, nullptr) << r.what;
        EXPECT_NE(std::string(e->text ? e->text : "").find(r.text), std::string::npos) << r.what;
        err_free(e);
    }
}

} // namespace
