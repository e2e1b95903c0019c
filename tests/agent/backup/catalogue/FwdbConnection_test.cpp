// The catalogue's connection to a data target on the appliance stand-in: rows
// written under the lock file land in the catalogue file on the appliance
// (read back with sqlite3), the file opens in place and copies to a local
// file; closing one connection leaves another working; refused descriptions
// in one table.
#include "agent/backup/catalogue/FwdbConnection.h"
#include "bxr/lib/bxrdirs.h"
#include "liblocal/kp_rapcrypt.h"
#include "quillet/base/errfailure.h"
#include "tests/bxr/lib/support/standin_root.h"
#include "tests/support/tempdir.h"
#include "tests/support/textfiles.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>

namespace
{

// Runs the catalogue connection against a folder tree that plays the appliance: host zq1 is a
// directory below the test's temporary directory, so sqlite3 can read a remote path such as
// /su/tag7/fwdb.rec straight from disk. SetUp builds the tree and a working description, and both
// tests make their connections from that description. The first test writes rows through one
// connection, reads them back in place and from a copy, then carries on with a second connection
// after closing the first. The second test blanks one field at a time and expects the error number
// that belongs to it.
struct ConnectionTest : ::testing::Test {
    kptest::tempdir dir;
    DataTargetStructure dt;
    std::string catalogue = "/su/tag7/fwdb.rec";
    // Members are initialised in declaration order, so dir must stay declared above this path,
    // which is built from it.
    std::string onDisk = dir.path() + "/zq1/su/tag7/fwdb.rec";
    void SetUp() override
    {
        kptest::standin_root(dir.path());
        set_zq_process_libs(KP_PLATFORM_LIBDIR);
        std::filesystem::create_directories(dir.path() + "/zq1/su/tag7");
        std::filesystem::create_directories(dir.path() + "/zq1/.zqpstub");
        fwdb_set_local_catalog_path(dir.path() + "/local/fwdb.rec");
        dt.host = "zq1";
        dt.user = "backup";
        dt.password = "s3cret";
        // The description carries the password in encrypted form. The call works on the buffer
        // itself, so the string keeps its length and holds the transformed bytes afterwards.
        rap_crypt_keyed(dt.password.data(), rap_default_key());
        dt.devicePath = "su";
        dt.tag = "tag7";
    }
    std::string sqlite(const std::string &file, const std::string &query)
    {
        // The query goes through a file so that quotes inside it need no escaping for the shell.
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before sqlite3 reads it.
        std::ofstream(dir.path() + "/q.sql") << query << "\n";
        return kptest::command_output("sqlite3 '" + file + "' < '" + dir.path() + "/q.sql'");
    }
    static fwdb_transaction_record row(int64_t id)
    {
        fwdb_transaction_record r;
        // The identifier doubles as the start time and the end time is five later, so a row read
        // back can be recognised by its times: row 8 ends at 13.
        r.transactionID = r.startTime = id;
        r.savesetName = "/a";
        r.backupLevel = "full";
        r.technology = "FBB";
        r.sizeInBytes = 4096;
        r.devicePath = "/su";
        r.zqhostName = "zq1";
        r.files = "{\"files\": []}";
        r.jobId = "j";
        r.naturalId = "R01a";
        r.endTime = id + 5;
        r.basePath = "client";
        return r;
    }
};

TEST_F(ConnectionTest, rows_reach_the_appliance_and_read_back_in_place_and_as_a_copy)
{
    FwdbConnection *c = nullptr;
    try {
        c = create_data_target_connection(&dt);
    } catch (const errfailure &x) {
        FAIL() << x.what();
    }
    for (int64_t id : {7, 8})
        ASSERT_NO_THROW(insert_record_remote(c, dt, catalogue, row(id)));
    EXPECT_EQ(sqlite(onDisk, "SELECT transactionID, naturalId FROM tbl_backups; PRAGMA integrity_check;"),
              "7|R01a\n8|R01a\nok\n");
    // The lock file sits beside the catalogue and must be gone once the inserts return, or a later
    // writer would find the catalogue still locked.
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/zq1/su/tag7/fwdb.rec.lck"));

    sqlite3 *db = nullptr;
    ASSERT_NO_THROW(db = open_data_target_database(*c, catalogue, true));
    fwdb_transaction_record r;
    ASSERT_NO_THROW(get_backup_record(db, 8, &r));
    EXPECT_EQ(r.endTime, 13);
    close_sqlite_database(&db);
    try {
        db = open_data_target_database(*c, "/su/tag7/none.rec", true);
        ADD_FAILURE() << "a catalogue that is not there opened";
    } catch (const errfailure &x) {
        EXPECT_EQ(x.info()->stx.msgnum, 115057);
        EXPECT_EQ(x.code(), 15002);
    }
    // The failed open threw before its assignment, so db still holds what close_sqlite_database
    // left through the pointer it was given, which must be null.
    EXPECT_EQ(db, nullptr);

    std::string local = dir.path() + "/copy.rec";
    ASSERT_NO_THROW(copy_fwdb_from_zq(*c, catalogue, local));
    EXPECT_EQ(sqlite(local, "SELECT group_concat(transactionID) FROM tbl_backups;"), "7,8\n");

    // Closing one connection leaves the appliance library to the others.
    FwdbConnection *other = nullptr;
    // The second connection is opened while the first is still open, so closing the first would
    // break this one if it released the library for both.
    ASSERT_NO_THROW(other = create_data_target_connection(&dt));
    close_data_target_connection(c);
    delete c;
    int64_t count = 0;
    EXPECT_NO_THROW(query_remote_catalog(other, dt, catalogue, "SELECT COUNT(*) FROM tbl_backups;",
                                         read_int64_row, &count));
    EXPECT_EQ(count, 2);
    ASSERT_NO_THROW(insert_record_remote(other, dt, catalogue, row(9)));
    close_data_target_connection(other);
    delete other;
    EXPECT_EQ(sqlite(onDisk, "SELECT COUNT(*) FROM tbl_backups; PRAGMA integrity_check;"), "3\nok\n");
}

TEST_F(ConnectionTest, a_description_without_what_the_connection_needs_is_refused)
{
    struct {
        const char *what;
        // A pointer to member lets one loop blank a different string of the description for each
        // row of the table.
        std::string DataTargetStructure::*field;
        int msgnum;
    } cases[] = {
        {"no host", &DataTargetStructure::host, 187773},
        {"no user", &DataTargetStructure::user, 187775},
        {"no password", &DataTargetStructure::password, 187776},
        {"no device path", &DataTargetStructure::devicePath, 187778},
        {"no tag", &DataTargetStructure::tag, 187779},
    };
    for (auto &k : cases) {
        DataTargetStructure d = dt;
        d.*k.field = "";
        // A value that is neither null nor a real object, and is never dereferenced. It shows that
        // c was not assigned when the call threw, which a null start could not tell from a
        // returned null.
        FwdbConnection *c = reinterpret_cast<FwdbConnection *>(1);
        try {
            c = create_data_target_connection(&d);
            ADD_FAILURE() << k.what << ": connected";
        } catch (const errfailure &x) {
            EXPECT_EQ(x.info()->stx.msgnum, k.msgnum) << k.what;
        }
        EXPECT_EQ(c, reinterpret_cast<FwdbConnection *>(1)) << k.what << ": no connection given";
    }
    FwdbConnection *c = nullptr;
    try {
        c = create_data_target_connection(nullptr);
        ADD_FAILURE() << "connected without a description";
    } catch (const errfailure &x) {
        EXPECT_EQ(x.info()->stx.msgnum, 187772);
    }

    // A cloud part without its bucket fails, and is gone afterwards.
    dt.cloud = std::make_shared<CloudStructure>();
    dt.cloud->provider = "OBJECT_STORAGE_PROFILE_AZURE";
    try {
        c = create_data_target_connection(&dt);
        ADD_FAILURE() << "connected without the cloud bucket";
    } catch (const errfailure &x) {
        EXPECT_EQ(std::string(x.what()),
                  "Cloud init failed to load with error Cloud bucket is empty. Not able to create "
                  "the data target connection\n \n");
    }
    // The failed call drops the cloud part from the caller's own description, so the same dt
    // passes as a plain one on the next call.
    EXPECT_EQ(dt.cloud, nullptr);
    ASSERT_NO_THROW(c = create_data_target_connection(&dt)) << "a plain connection afterwards";
    ASSERT_NE(c, nullptr);
    delete c;
}

} // namespace
