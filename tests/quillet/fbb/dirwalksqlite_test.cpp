// The crawl-database walker over crawl files made with the sqlite3 shell and
// placed on the appliance stand-in: blob rows written from readdir64 and
// lstat of a fixture tree and name rows, rows that include directories,
// rows short of the count, hostile rows, and the appliance node unavailable.
// After every walk the local copy is gone.
#include "quillet/fbb/dirwalksqlite.h"
#include "quillet/fbb/savesetinfo.h"
#include "quillet/fbb/walkentry.h"
#include "tests/quillet/fbb/assetfixture.h"
#include "tests/quillet/fbb/contextfixture.h"
#include "tests/support/textfiles.h"

#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <string.h>
#include <sys/stat.h>
#include <vector>

namespace
{

// Turns n raw bytes into lowercase hex, two digits per byte with the high nibble first, so the
// byte 0x2e becomes "2e". blobrow puts the result between x' and ' to make an SQLite blob literal.
std::string hex(const void *p, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; i++) {
        // The unsigned type matters: a byte such as 0xc3 read as a signed char would be negative,
        // and so would its index into digits.
        unsigned char c = ((const unsigned char *)p)[i];
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// One crawl row: its idx, name, and the blob texts (SQL literals).
struct crawlrow {
    int idx;
    std::string name, dirent, stat;
};

// Each test fills a crawl database below where("cid/"), builds a walker on it and drains the
// walker. The share is a real directory on disk, because the blob rows must hold true images of
// its entries and the expected values come from a fresh lstat.
class crawlwalk : public fbbtest::assetcontext
{
  protected:
    std::string share;
    // This is the name as the walker gets it, without the "cid/" prefix. writecrawl adds that
    // prefix to place the file, and the walker's messages show the name with it.
    const std::string crawlname = "cl/crawl.db";

    void SetUp() override
    {
        // The base set-up goes first, before anything here uses dir and where().
        assetcontext::SetUp();
        share = dir.file("share");
        std::filesystem::create_directories(share + "/sub");
        for (const char *n : {"a", "b b", "c\xc3\xa9"}) {
            std::ofstream f(share + "/" + n);
            // The size follows the byte length of the name: "a" gets 100 bytes, while "b b" and
            // the UTF-8 name, three bytes each, get 300.
            f << std::string(strlen(n) * 100, 'x');
        }
        // sqlite3 creates a database file but not the directory it lies in, so the directory has
        // to exist before writecrawl runs.
        std::filesystem::create_directories(where("cid/cl"));
    }
    // The row of entry name of the share, images from readdir64 and lstat.
    crawlrow blobrow(int idx, const std::string &name)
    {
        // Both blobs start as the SQL word NULL. If the directory scan below finds no entry of
        // that name, dirent stays NULL.
        crawlrow r{idx, name, "NULL", "NULL"};
        DIR *d = opendir(share.c_str());
        // The image ends right after the name's terminating NUL instead of covering the whole
        // d_name array. With d_name at offset 19, as on 64-bit Linux, the entry "a" gives 21 bytes
        // or 42 hex digits. The hostile-row test relies on that NUL being the last byte.
        while (struct dirent64 *e = readdir64(d))
            if (name == e->d_name)
                r.dirent = "x'" + hex(e, offsetof(struct dirent64, d_name) + strlen(e->d_name) + 1) + "'";
        closedir(d);
        struct stat st;
        EXPECT_EQ(lstat((share + "/" + name).c_str(), &st), 0) << name;
        // The whole stat record is stored, so a literal cut anywhere before its end is too short
        // to be one.
        r.stat = "x'" + hex(&st, sizeof st) + "'";
        return r;
    }
    // Writes the crawl database onto the appliance.
    void writecrawl(const std::vector<crawlrow> &rows)
    {
        std::string sql =
            "CREATE TABLE crawl_data (idx INTEGER, FileName TEXT, type TEXT, parentpath TEXT, size "
            "INTEGER, dirent_blob BLOB, stat_blob BLOB);";
        for (const crawlrow &r : rows) {
            std::string name;
            // A single quote inside a name is doubled, as SQL requires, or it would end the
            // literal early. The blob texts are pasted without quotes because they are already
            // complete literals or NULL.
            for (char c : r.name)
                name += c == '\'' ? std::string("''") : std::string(1, c);
            sql += "INSERT INTO crawl_data VALUES (" + std::to_string(r.idx) + ", '" + name +
                   "', 'N', '', 0, " + r.dirent + ", " + r.stat + ");";
        }
        std::string path = where("cid/" + crawlname), script = dir.file("crawl.sql");
        // Several tests write the crawl more than once. On a file left from the last case CREATE
        // TABLE would fail and the old rows would stay.
        std::filesystem::remove(path);
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before the shell command reads the script.
        std::ofstream(script) << sql << "\n";
        kptest::command_output("sqlite3 '" + path + "' < '" + script + "'");
        // A fatal assertion leaves only this helper, which is why callers wrap writecrawl in
        // ASSERT_NO_FATAL_FAILURE.
        ASSERT_TRUE(std::filesystem::exists(path));
    }
    // Walks the crawl; the names handed out, in order, with their elements.
    std::vector<std::string> walk(dirwalksqlite &w, std::map<std::string, DIRELEM> *got = nullptr)
    {
        // Calls getnext until it returns false. The vector keeps the order and any duplicates,
        // while the map keeps just the last element of each name.
        std::vector<std::string> names;
        DIRELEM e;
        while (w.getnext(e)) {
            names.push_back(e.getname().c_str());
            if (got != nullptr) (*got)[e.getname().c_str()] = e;
        }
        return names;
    }
    // The walker's local copy is expected here, under the last component of the crawl name.
    std::string localcopy() { return dir.file("tmp/crawl.db"); }
};

// The cases cross the two row kinds with and without a directory among the rows. Every element
// handed out is compared with what lstat says about the same path now.
TEST_F(crawlwalk, blob_and_name_rows_are_handed_out_with_the_stat_of_the_entry_and_directories_are_not)
{
    struct row {
        const char *what;
        bool names;
        std::vector<std::string> rows; // names; idx from 1
        std::vector<std::string> out;
    } cases[] = {
        {"three files, blob mode", false, {"a", "b b", "c\xc3\xa9"}, {"a", "b b", "c\xc3\xa9"}},
        {"rows with directories, blob mode", false, {"a", "sub", "b b"}, {"a", "b b"}},
        {"three files, name mode", true, {"a", "b b", "c\xc3\xa9"}, {"a", "b b", "c\xc3\xa9"}},
        {"rows with directories, name mode", true, {"sub", "a"}, {"a"}},
    };
    std::unique_ptr<workelem> w = fbbtest::workfor(S.c_str());
    for (const row &c : cases) {
        SCOPED_TRACE(c.what);
        kptest::outputlines out;
        // These two asset fields select the mode the walker must report: 1 and 0 for name rows, 0
        // and -1 for blob rows. They have to be set before the walker is constructed.
        asset()->filepathhashsize = c.names ? 1 : 0;
        asset()->sizeinbytes = c.names ? 0 : -1;
        // The asset is shared by all cases, so its status is put back each time. The check after
        // the walk then shows that skipping a directory does not count as a failure.
        asset()->status = savesetinfo::IN_PROGRESS;
        std::vector<crawlrow> rows;
        // The idx values run from 1 without gaps. Name rows carry no blobs, so their file
        // attributes can't come from the database.
        for (size_t i = 0; i < c.rows.size(); i++)
            rows.push_back(c.names ? crawlrow{(int)i + 1, c.rows[i], "NULL", "NULL"}
                                   : blobrow((int)i + 1, c.rows[i]));
        ASSERT_NO_FATAL_FAILURE(writecrawl(rows));
        dirwalksqlite walker(upath(share.c_str()), nullptr, false, false, w.get(), ctx, crawlname.c_str());
        EXPECT_EQ(walker.errorcode(), 0) << walker.errortext().c_str();
        EXPECT_EQ(walker.namemode(), c.names);
        std::map<std::string, DIRELEM> got;
        EXPECT_EQ(walk(walker, &got), c.out);
        for (const std::string &n : c.out) {
            struct stat st;
            ASSERT_EQ(lstat((share + "/" + n).c_str(), &st), 0);
            const DIRELEM &e = got[n];
            EXPECT_EQ(e.getpath().image('/'), ustring((share + "/" + n).c_str())) << n;
            EXPECT_EQ(e.file_size(), (uint64_t)st.st_size) << n;
            // The element's mode is compared in 16 bits, and its inode and mtime in 32 bits, so
            // the wider stat fields are narrowed before the comparison.
            EXPECT_EQ(e.get_mode(), (uint16_t)st.st_mode) << n;
            EXPECT_EQ(e.get_uid(), st.st_uid) << n;
            EXPECT_EQ(e.get_inode(), (uint32_t)st.st_ino) << n;
            EXPECT_EQ(e.base_mtime(), (uint32_t)st.st_mtime) << n;
        }
        DIRELEM after;
        EXPECT_FALSE(walker.getnext(after)) << "false for ever after";
        EXPECT_FALSE(std::filesystem::exists(localcopy())) << "the local copy is removed at the end";
        EXPECT_EQ(asset()->status, savesetinfo::IN_PROGRESS);
        EXPECT_EQ(out.has("Using new schema, this is value of ssid_len"), c.names);
        if (c.names) {
            // The number is that of the rows and not of the files handed out: for "sub" and "a"
            // the message says 2 although one name comes back.
            EXPECT_TRUE(out.has("[NAS-Changelist]:  Found " + std::to_string(c.rows.size()) +
                                " files from changelist."));
        }
    }
}

TEST_F(crawlwalk, rows_short_of_the_count_fail_the_asset_and_the_walk_ends_normally)
{
    // Five rows counted, but the rows numbered 4 and 5 cannot be read.
    std::unique_ptr<workelem> w = fbbtest::workfor(S.c_str());
    // The idx values are 1, 2, 3, 7 and 8. That makes five rows, but numbers 4 and 5 have none, so
    // only three elements come out.
    ASSERT_NO_FATAL_FAILURE(writecrawl(
        {blobrow(1, "a"), blobrow(2, "b b"), blobrow(3, "c\xc3\xa9"), blobrow(7, "a"), blobrow(8, "a")}));
    dirwalksqlite walker(upath(share.c_str()), nullptr, false, false, w.get(), ctx, crawlname.c_str());
    EXPECT_EQ(walker.errorcode(), 0);
    EXPECT_EQ(walk(walker).size(), 3u);
    // The shortfall shows in the asset's status alone; the walker's own error code stays 0.
    EXPECT_EQ(walker.errorcode(), 0);
    EXPECT_EQ(asset()->status, savesetinfo::FAILURE);
    EXPECT_FALSE(std::filesystem::exists(localcopy()));
}

TEST_F(crawlwalk, hostile_rows_are_refused_with_an_error_and_fail_the_asset_and_the_walk_goes_on)
{
    // A sound row goes before and after the bad one in each case, so the test sees that the walk
    // carries on past the refusal.
    crawlrow good = blobrow(1, "a");
    // A directory entry image with "x" as its name, and the same one
    // without an end to its name.
    crawlrow unended = blobrow(2, "b b");
    // The last three characters are the two digits of the name's NUL and the closing quote.
    // Dropping them and adding the quote again leaves an image that stops at the name's last
    // letter.
    unended.dirent = unended.dirent.substr(0, unended.dirent.size() - 3) + "'";
    crawlrow shortstat = blobrow(2, "b b");
    // Keeps the two characters x' and 80 hex digits, which is 40 bytes and less than a struct
    // stat.
    shortstat.stat = shortstat.stat.substr(0, 2 + 2 * 40) + "'";
    crawlrow nostat = blobrow(2, "b b");
    nostat.stat = "NULL";
    struct dirent64 up;
    memset(&up, 0, sizeof up);
    strcpy(up.d_name, "..");
    crawlrow dotdot = blobrow(2, "b b");
    // Three bytes of name are kept: the two dots and their NUL. The stat image is still that of "b
    // b", so nothing but the name is wrong with this row.
    dotdot.dirent = "x'" + hex(&up, offsetof(struct dirent64, d_name) + 3) + "'";
    struct row {
        const char *what;
        bool names;
        crawlrow bad;
        const char *reason;
    } cases[] = {
        {"a name with \"..\"", true, {2, "sub/../../etc", "NULL", "NULL"}, "component"},
        {"a name that is \"..\"", false, dotdot, "component"},
        {"an absolute name", true, {2, "/etc/passwd", "NULL", "NULL"}, "the name is absolute"},
        {"an empty name", true, {2, "", "NULL", "NULL"}, "the name is empty"},
        {"a short stat image", false, shortstat, "the stat image is shorter than a stat record"},
        {"no stat image", false, nostat, "the stat image is shorter than a stat record"},
        {"a dirent image without an end to its name", false, unended, "does not end within it"},
    };
    std::unique_ptr<workelem> w = fbbtest::workfor(S.c_str());
    for (const row &c : cases) {
        SCOPED_TRACE(c.what);
        kptest::outputlines out;
        asset()->filepathhashsize = c.names ? 1 : 0;
        asset()->sizeinbytes = c.names ? 0 : -1;
        // Reset for each case, or the FAILURE of the case before would satisfy the check below.
        asset()->status = savesetinfo::IN_PROGRESS;
        crawlrow first = c.names ? crawlrow{1, "a", "NULL", "NULL"} : good;
        crawlrow last = c.names ? crawlrow{3, "b b", "NULL", "NULL"} : blobrow(3, "b b");
        ASSERT_NO_FATAL_FAILURE(writecrawl({first, c.bad, last}));
        dirwalksqlite walker(upath(share.c_str()), nullptr, false, false, w.get(), ctx, crawlname.c_str());
        EXPECT_EQ(walk(walker), (std::vector<std::string>{"a", "b b"}));
        // The message names the row by its idx, which is 2 for the bad row in all cases.
        EXPECT_EQ(out.channel_of("Crawl row 2 of 'cl/crawl.db' is refused: "), 1) << out.text();
        EXPECT_TRUE(out.has(c.reason)) << out.text();
        EXPECT_EQ(asset()->status, savesetinfo::FAILURE);
        EXPECT_FALSE(std::filesystem::exists(localcopy()));
    }
}

TEST_F(crawlwalk, a_crawl_that_cannot_be_fetched_leaves_error_number_2)
{
    std::unique_ptr<workelem> w = fbbtest::workfor(S.c_str());
    ASSERT_NO_FATAL_FAILURE(writecrawl({blobrow(1, "a")}));
    {
        // The appliance node unavailable.
        ASSERT_EQ(zqpstub_faults("zqp_open_file=5913"), 0);
        dirwalksqlite walker(upath(share.c_str()), nullptr, false, false, w.get(), ctx, crawlname.c_str());
        ASSERT_EQ(zqpstub_faults(""), 0);
        EXPECT_EQ(walker.errorcode(), 2);
        EXPECT_EQ(
            out.channel_of(
                "290913[ZQ_ERR_SO_NODE_UNAVAILABLE]:'cid/cl/crawl.db': Data target node is unavailable."),
            1)
            << out.text();
        EXPECT_NE(
            walker.errortext().find(
                "Copying of chunk metarec file ('cid/cl/crawl.db') from dovrel failed because of error"),
            -1)
            << walker.errortext().c_str();
        DIRELEM e;
        // After a failed fetch getnext may still be called and simply hands out nothing.
        EXPECT_FALSE(walker.getnext(e));
        EXPECT_FALSE(std::filesystem::exists(localcopy()));
    }
    {
        // A crawl that is not on the appliance.
        dirwalksqlite walker(upath(share.c_str()), nullptr, false, false, w.get(), ctx, "cl/none.db");
        EXPECT_EQ(walker.errorcode(), 2);
        EXPECT_FALSE(walker.errortext().empty());
        DIRELEM e;
        EXPECT_FALSE(walker.getnext(e));
    }
    {
        // A crafted database (a view in place of the table) is refused before a row is read.
        std::string path = where("cid/" + crawlname), script = dir.file("view.sql");
        std::filesystem::remove(path);
        std::ofstream(script) << "CREATE TABLE t(x); CREATE VIEW crawl_data AS SELECT x AS idx FROM t;\n";
        kptest::command_output("sqlite3 '" + path + "' < '" + script + "'");
        dirwalksqlite walker(upath(share.c_str()), nullptr, false, false, w.get(), ctx, crawlname.c_str());
        EXPECT_EQ(walker.errorcode(), 2);
        EXPECT_NE(walker.errortext().find("cannot be read"), -1) << walker.errortext().c_str();
        EXPECT_FALSE(std::filesystem::exists(localcopy()));
    }
}

} // namespace
