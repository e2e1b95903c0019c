// Item and extent lists: lookups by id (empty table, repeated ids, letter
// case, the empty id), range reading with its start over, the lazy opening
// through the asset record, and the errors of damaged databases.
#include "quillet/fbb/savesetinfo.h"
#include "quillet/fbb/xssinfoattr.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

namespace
{

// Executes one or more SQL statements against the file at path. The file need not exist yet: SetUp
// relies on this call to create items.db. The connection is a local, so it is gone before a test
// opens the same file through xssinfoattr.
void run(const std::string &path, const std::string &sql)
{
    sqlitedb db(path.c_str());
    db.exec(sql.c_str());
}

class itemlists : public ::testing::Test
{
  protected:
    kptest::tempdir dir;
    // Must stay below dir: members are initialised in declaration order, and this initialiser
    // calls dir.file.
    std::string items = dir.file("items.db");

    // A test starts with an item table that has no rows, and adds its rows before it builds the
    // list.
    void SetUp() override { run(items, "CREATE TABLE items (id TEXT, format TEXT, extentfile TEXT);"); }
    // Builds an extent database and returns its path, which the tests put in the extentfile
    // column. The rows argument is SQL appended after the CREATE TABLE, so an empty string gives a
    // table without ranges. A name can be used once per test, as creating the table again in the
    // same file would fail.
    std::string extents(const char *name, const std::string &rows)
    {
        std::string p = dir.file(name);
        run(p, "CREATE TABLE extents (offset INTEGER, length INTEGER);" + rows);
        return p;
    }
};

TEST_F(itemlists, an_empty_list_answers_the_empty_handle_for_everything)
{
    xssinfoattr list(items.c_str());
    EXPECT_FALSE(list.item("/data/f"));
    EXPECT_FALSE(list.item(""));
    // Two failed lookups leave one cached entry, so they do not add one apiece.
    EXPECT_EQ(list.cached(), 1u);
}

TEST_F(itemlists, lookups_by_id_ignore_case_and_the_later_row_wins)
{
    run(items, "INSERT INTO items VALUES ('/data/f', 'raw', '/x/1.db'), ('/data/g', 'vhd', ''),"
               "('/DATA/F', 'vmdk', '/x/2.db');");
    xssinfoattr list(items.c_str());
    xssitemattrp f = list.item("/data/f");
    ASSERT_TRUE(f);
    // The third inserted row differs from the first only in letter case and replaces it: the
    // format is vmdk, not raw.
    EXPECT_EQ(f->getformat(), ustring("vmdk"));
    EXPECT_EQ(f->extentfile(), ustring("/x/2.db"));
    // Compares addresses, so the other spelling must lead to the same item object and not to an
    // equal copy.
    EXPECT_EQ(list.item("/Data/F").get(), f.get());
    EXPECT_EQ(list.item("/data/g")->getformat(), ustring("vhd"));
    EXPECT_FALSE(list.item("/data/h"));
    // Four spellings were looked up and three entries remain, which fits /data/f and /Data/F
    // sharing one and the miss on /data/h keeping its own.
    EXPECT_EQ(list.cached(), 3u);
}

TEST_F(itemlists, ranges_are_read_in_order_and_start_over_after_the_last)
{
    // The offset 5000000000 is above 4294967295, so it survives only if offsets are carried in 64
    // bits from the database to the caller.
    std::string e =
        extents("e.db", "INSERT INTO extents VALUES (0, 4096), (1048576, 8192), (5000000000, 1);");
    run(items, "INSERT INTO items VALUES ('/f', 'raw', '" + e + "');");
    xssinfoattr list(items.c_str());
    xssitemattrp f = list.item("/f");
    EXPECT_TRUE(f->hasextents());
    int64_t off = -1, len = -1;
    std::vector<std::pair<int64_t, int64_t>> got;
    while (f->next_extent(off, len))
        got.emplace_back(off, len);
    // The call that returns false sets both outputs to 0; otherwise they would still hold
    // 5000000000 and 1 from the last range.
    EXPECT_EQ(off, 0);
    EXPECT_EQ(len, 0);
    EXPECT_EQ(got, (std::vector<std::pair<int64_t, int64_t>>{{0, 4096}, {1048576, 8192}, {5000000000, 1}}));
    // Having reported the end once, the item starts again at the first range, so a second pass
    // needs no reset call.
    ASSERT_TRUE(f->next_extent(off, len));
    EXPECT_EQ(off, 0);
}

TEST_F(itemlists, an_item_without_ranges_or_without_a_path)
{
    std::string e = extents("none.db", "");
    run(items, "INSERT INTO items VALUES ('/f', 'raw', '" + e + "'), ('/g', 'raw', '');");
    xssinfoattr list(items.c_str());
    int64_t off, len;
    EXPECT_FALSE(list.item("/f")->hasextents());
    EXPECT_FALSE(list.item("/f")->next_extent(off, len));
    // An empty extentfile counts as having no ranges and is not an error, unlike a path that
    // cannot be opened.
    EXPECT_FALSE(list.item("/g")->hasextents());
    EXPECT_FALSE(list.item("/g")->isopen()); // nothing was opened for it
}

TEST_F(itemlists, items_outlive_their_list)
{
    std::string e = extents("e.db", "INSERT INTO extents VALUES (10, 20);");
    run(items, "INSERT INTO items VALUES ('/f', 'raw', '" + e + "');");
    xssitemattrp f;
    {
        // The list lives only in this block. The first range is read after it is destroyed, so the
        // item must hold what it needs to open its extent database.
        xssinfoattr list(items.c_str());
        f = list.item("/f");
    }
    int64_t off, len;
    ASSERT_TRUE(f->next_extent(off, len));
    EXPECT_EQ(len, 20);
}

TEST_F(itemlists, damaged_databases_throw_the_sqlite_error)
{
    run(dir.file("noextents.db"), "CREATE TABLE other (x);");
    // What remains is still a valid SQLite file, only without its table, so the refusal has to
    // come from a check of the schema.
    run(items, "DROP TABLE items;");
    // A file without the table this system writes is refused when opened.
    try {
        xssinfoattr list(items.c_str());
        FAIL() << "opened an item list without its table";
    } catch (const Exception &x) {
        EXPECT_EQ(x.errcode(), SQLITE_CORRUPT);
        EXPECT_STREQ(x.what(), "The item list is not one this system writes: it has no table 'items'");
    }
    run(items, "CREATE TABLE items (id TEXT, format TEXT, extentfile TEXT);"
               "INSERT INTO items VALUES ('/f', 'raw', '" +
                   dir.file("noextents.db") +
                   "'),"
                   "('/g', 'raw', '" +
                   dir.file("missing/dir/x.db") + "');");
    xssinfoattr list(items.c_str());
    try {
        // The item list opens and the lookup succeeds; the damaged extent database shows only
        // here, at its first use.
        list.item("/f")->hasextents();
        FAIL() << "no table extents";
    } catch (const Exception &x) {
        EXPECT_EQ(x.errcode(), SQLITE_CORRUPT);
        EXPECT_STREQ(x.what(), "The extent list is not one this system writes: it has no table 'extents'");
    }
    EXPECT_THROW(list.item("/g")->hasextents(), Exception);
    EXPECT_THROW(xssinfoattr(dir.file("missing/items.db").c_str()), Exception);
}

TEST_F(itemlists, a_missing_database_is_an_error_and_is_never_created)
{
    std::string absent = dir.file("absent.db");
    run(items, "INSERT INTO items VALUES ('/f', 'raw', '" + absent + "');");
    xssinfoattr list(items.c_str());
    try {
        list.item("/f")->hasextents();
        FAIL() << "opened a missing extent database";
    } catch (const Exception &x) {
        // SQLite may return an extended code with detail in the upper bits; the low byte is the
        // primary code.
        EXPECT_EQ(x.errcode() & 0xff, SQLITE_CANTOPEN);
    }
    // The failed open must leave no file behind, since an empty database created here would hide
    // that the real one is missing.
    EXPECT_NE(access(absent.c_str(), F_OK), 0);
    EXPECT_THROW(xssinfoattr(dir.file("noitems.db").c_str()), Exception);
    EXPECT_NE(access(dir.file("noitems.db").c_str(), F_OK), 0);
}

TEST_F(itemlists, the_asset_record_opens_its_item_list_once_on_first_use)
{
    run(items, "INSERT INTO items VALUES ('/f', 'raw', '');");
    savesetinfo a;
    a.xssinfo();
    EXPECT_FALSE(a.itemdb); // no path, nothing to open
    a.itemdbpath = items.c_str();
    xssinfoattr *first = a.xssinfo().itemdb.get();
    ASSERT_NE(first, nullptr);
    // The same pointer on the second call shows that the list was kept and not opened again.
    EXPECT_EQ(a.xssinfo().itemdb.get(), first);
    EXPECT_TRUE(a.itemdb->item("/f"));
}

} // namespace
