// The backup listing over record files made with the catalogue's own schema:
// the whole table sizes the columns, the filters choose the rows newest
// first, NULL values leave empty fields, an empty table and a table without
// a match print their lines, and a filter value never changes the SQL.
#include "agent/admin/BackupListing.h"
#include "agent/backup/catalogue/FwdbCatalog.h"
#include "tests/support/fdcapture.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdio.h>
#include <time.h>

namespace
{

// Each test starts with an empty catalogue, fwdb.rec, in a folder of its own and with db open on
// it. A test fills the table with add and reads the printed text back with list. Since list uses
// up the handle, a test that lists twice must open db again in between.
struct Listing : ::testing::Test {
    kptest::tempdir dir;
    sqlite3 *db = nullptr;

    void SetUp() override
    {
        // The listing remembers across calls in one process that it has printed its header, so
        // without this reset a test's result would depend on the tests run before it.
        reset_listing_state();
        ASSERT_EQ(sqlite3_open(dir.file("fwdb.rec").c_str(), &db), SQLITE_OK);
        ASSERT_NO_THROW(create_catalog_tables(db));
    }
    void TearDown() override
    {
        // db is null here when the test's last step was list, which has already given the handle
        // away.
        if (db != nullptr) sqlite3_close(db);
    }
    void exec(const std::string &sql)
    {
        char *msg = nullptr;
        ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg), SQLITE_OK) << (msg ? msg : "");
    }
    // start serves as both the transaction id and the start time, so a row can be recognised in
    // the output by its SSID alone. Two rows of a test therefore need different start values. A
    // null text pointer is stored as SQL NULL, not as an empty string.
    void add(long long start, const char *level, const char *user, const char *device, const char *host,
             long long size, const char *name)
    {
        sqlite3_stmt *st = nullptr;
        ASSERT_EQ(
            sqlite3_prepare_v2(db,
                               "INSERT INTO tbl_backups (transactionID, startTime, backupLevel, zqUser, "
                               "devicePath, zqhostName, sizeInBytes, savesetName) VALUES (?,?,?,?,?,?,?,?)",
                               -1, &st, nullptr),
            SQLITE_OK);
        sqlite3_bind_int64(st, 1, start);
        sqlite3_bind_int64(st, 2, start);
        auto text = [&](int i, const char *v) {
            if (v != nullptr)
                sqlite3_bind_text(st, i, v, -1, SQLITE_TRANSIENT);
            else
                sqlite3_bind_null(st, i);
        };
        text(3, level);
        text(4, user);
        text(5, device);
        text(6, host);
        sqlite3_bind_int64(st, 7, size);
        text(8, name);
        ASSERT_EQ(sqlite3_step(st), SQLITE_DONE);
        sqlite3_finalize(st);
    }
    // The listing's output; the handle is closed by it.
    std::string list(const std::map<int, std::string> &filters, bool *listed = nullptr)
    {
        // Descriptor 1 itself is redirected, so the text is caught however the listing writes it.
        kptest::fdcapture out(1, dir.file("out"));
        bool r = list_backups(filters, db);
        // Cleared at once so that TearDown does not close the same handle a second time.
        db = nullptr;
        // Text still in the stdio buffer must reach the descriptor before finish ends the capture;
        // otherwise it would be missing from the result.
        fflush(stdout);
        if (listed != nullptr) *listed = r;
        return out.finish();
    }
};

// Gives the local time text expected in the "Backup Time" column. It goes through localtime_r, so
// the expectation follows the time zone of the machine running the test. asctime_r ends its text
// with a newline, which pop_back removes.
std::string when(long long t)
{
    time_t tt = (time_t)t;
    char buf[64];
    struct tm tmv;
    asctime_r(localtime_r(&tt, &tmv), buf);
    std::string s = buf;
    s.pop_back();
    return s;
}

// One row of the expected table: each value padded to its width.
std::string row(const std::vector<std::pair<std::string, int>> &fields)
{
    std::string s;
    // The size comparison comes first because the subtraction is unsigned and would wrap to a huge
    // count for a value longer than its width. Such a value is written whole, without blanks, and
    // a width of 0 therefore means no padding, as in the last column.
    for (auto &f : fields)
        s += f.first + std::string(f.first.size() < (size_t)f.second ? f.second - f.first.size() : 0, ' ');
    return s + "\n";
}

} // namespace

TEST_F(Listing, ColumnsFitTheWholeTableAndRowsComeNewestFirst)
{
    ASSERT_NO_FATAL_FAILURE(add(1700000000, "full", "backup", "su1", "zq1", 123, "/home"));
    // The NULL user must print as 13 blanks, the full width of its column, so that the fields
    // after it stay in line.
    ASSERT_NO_FATAL_FAILURE(add(1700000500, "incr", nullptr, "su1", "zq1", 4, "/home"));
    // Excluded by the filter, yet its long name widens "Asset Name".
    ASSERT_NO_FATAL_FAILURE(add(1600000000, "full", "backup", "a-rather-long-storage-unit", "zq1", 7,
                                "/srv/a/very/long/asset/name"));
    std::string out = list({{AssetName, "/home"}});
    // SSID 10 digits > 4: 12; Level 5 >= 4: 7; ZQ_USERNAME 11 >= 6: 13; Storage Unit 26 > 12: 28;
    // ZQ_IP 5 >= 3: 7; Size 12 >= 3: 14; Asset Name 27 > 10: 29; Backup Time 0.
    std::vector<int> w = {12, 7, 13, 28, 7, 14, 29, 0};
    std::string expected = row({{"SSID", w[0]},
                                {"Level", w[1]},
                                {"ZQ_USERNAME", w[2]},
                                {"Storage Unit", w[3]},
                                {"ZQ_IP", w[4]},
                                {"Size (Bytes)", w[5]},
                                {"Asset Name", w[6]},
                                {"Backup Time", w[7]}}) +
                           row({{"1700000500", w[0]},
                                {"incr", w[1]},
                                {"", w[2]},
                                {"su1", w[3]},
                                {"zq1", w[4]},
                                {"4", w[5]},
                                {"/home", w[6]},
                                {when(1700000500), 0}}) +
                           row({{"1700000000", w[0]},
                                {"full", w[1]},
                                {"backup", w[2]},
                                {"su1", w[3]},
                                {"zq1", w[4]},
                                {"123", w[5]},
                                {"/home", w[6]},
                                {when(1700000000), 0}});
    // The whole output is compared, so a line for the filtered row, a wrong order or one blank too
    // few in any column fails here.
    EXPECT_EQ(out, expected);
}

TEST_F(Listing, FiltersChooseRowsAndPrintTheirLines)
{
    ASSERT_NO_FATAL_FAILURE(add(1700000000, "full", "u", "su1", "zq1", 1, "/home"));
    ASSERT_NO_FATAL_FAILURE(add(1700000500, "incr", "u", "su1", "zq1", 2, "/home"));
    ASSERT_NO_FATAL_FAILURE(add(1700000900, "full", "u", "su1", "zq1", 3, "/srv"));
    // Filters given together must all hold: with "/home" and the threshold 1700000500, the row of
    // 1700000000 is too old and the row of 1700000900 belongs to "/srv", which leaves one. The
    // threshold is inclusive, as the row started at exactly that second is shown. listed is the
    // expected return value of list_backups, false when no row matched.
    struct {
        std::map<int, std::string> filters;
        std::vector<std::string> shown, hidden;
        bool listed;
    } cases[] = {
        {{{AllAssets, " "}}, {"1700000000", "1700000500", "1700000900"}, {}, true},
        {{{AssetName, "/home"}, {StartTimeThreshold, "1700000500"}},
         {"1700000500"},
         {"1700000000", "1700000900"},
         true},
        {{{StartTimeThreshold, "1700000500"}}, {"1700000500", "1700000900"}, {"1700000000"}, true},
        // A threshold before the epoch, as from a long period, keeps every row.
        {{{StartTimeThreshold, "-2592000000"}}, {"1700000000", "1700000500", "1700000900"}, {}, true},
        {{{AssetName, "/nothing"}}, {"No records found for the asset.\n"}, {"SSID"}, false},
        // The value is a bound parameter: quotes match no row and change nothing.
        {{{AssetName, "x' OR '1'='1"}}, {"No records found for the asset.\n"}, {"1700000000"}, false},
        {{{AssetName, "/home'; DROP TABLE tbl_backups; --"}},
         {"No records found for the asset.\n"},
         {},
         false},
    };
    // The loop opens a handle for every case, so the one from SetUp is closed first instead of
    // being overwritten and lost.
    sqlite3_close(db);
    for (auto &c : cases) {
        // Without the reset the header would appear in the first case only, and the missing "SSID"
        // expected of the case without a match would prove nothing.
        reset_listing_state();
        ASSERT_EQ(sqlite3_open(dir.file("fwdb.rec").c_str(), &db), SQLITE_OK);
        bool listed = false;
        std::string out = list(c.filters, &listed);
        SCOPED_TRACE(out);
        EXPECT_EQ(listed, c.listed);
        for (auto &s : c.shown)
            EXPECT_NE(out.find(s), std::string::npos) << s;
        for (auto &s : c.hidden)
            EXPECT_EQ(out.find(s), std::string::npos) << s;
    }
    // Looks at the table again after the filter values that contain SQL. A dropped table would
    // make the prepare fail, and a changed one would not count the three rows added above.
    ASSERT_EQ(sqlite3_open(dir.file("fwdb.rec").c_str(), &db), SQLITE_OK);
    sqlite3_stmt *st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM tbl_backups", -1, &st, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(st, 0), 3);
    sqlite3_finalize(st);
}

TEST_F(Listing, AnEmptyTableAndAMissingTableReportTheRecordError)
{
    // SetUp has created the table but no row, and that alone is reported as an error rather than
    // as an asset without records. Searching backwards from position 0 finds the text only at the
    // very start, so nothing may be printed before it.
    std::string out = list({{AllAssets, " "}});
    EXPECT_EQ(out.rfind("Error retrieving the records: ", 0), 0u) << out;
    EXPECT_EQ(out.find("SSID"), std::string::npos) << out;

    // sqlite3_open creates a database for a name that does not exist yet, so this one opens
    // without an error and has no tables at all.
    ASSERT_EQ(sqlite3_open(dir.file("other.rec").c_str(), &db), SQLITE_OK);
    out = list({{AllAssets, " "}});
    EXPECT_NE(out.find("Error retrieving the records: no such table: tbl_backups"), std::string::npos) << out;
}

TEST_F(Listing, ShortHeadersGetTwoBlanksAndTheHeaderPrintsOnce)
{
    // All values are shorter than their column titles, so the titles decide the widths: each is
    // the title's length plus two, for example 4 + 2 = 6 for SSID and 12 + 2 = 14 for "Storage
    // Unit".
    ASSERT_NO_FATAL_FAILURE(add(5, "f", "u", "s", "h", 1, "/a"));
    std::string out = list({{AllAssets, " "}});
    std::vector<int> w = {6, 7, 13, 14, 7, 14, 12, 0};
    std::string header = row({{"SSID", w[0]},
                              {"Level", w[1]},
                              {"ZQ_USERNAME", w[2]},
                              {"Storage Unit", w[3]},
                              {"ZQ_IP", w[4]},
                              {"Size (Bytes)", w[5]},
                              {"Asset Name", w[6]},
                              {"Backup Time", 0}});
    EXPECT_EQ(out.substr(0, header.size()), header);
    // A second listing in the process does not repeat the header.
    ASSERT_EQ(sqlite3_open(dir.file("fwdb.rec").c_str(), &db), SQLITE_OK);
    // reset_listing_state is deliberately not called between the two listings, since the
    // remembered header is what is being tested. The output now begins directly with the row whose
    // SSID is 5.
    out = list({{AllAssets, " "}});
    EXPECT_EQ(out.find("SSID"), std::string::npos) << out;
    EXPECT_EQ(out.rfind("5 ", 0), 0u) << out;
    EXPECT_EQ(max_length_expr("zqUser"), "MAX(LENGTH(zqUser))");
}
