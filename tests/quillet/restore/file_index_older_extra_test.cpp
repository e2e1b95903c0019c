// The older index class's extra members on files written by the sqlite3
// shell: the lookup index, deletions with and without descendants (a ring of
// parent links refused), the children grouped by container and the three
// listing levels; the shell reads back what each left.
#include "quillet/restore/file_index.h"
#include "quillet/restore/file_index_ex.h"
#include "tests/quillet/outputlines.h"
#include "tests/quillet/restore/file_index_fixture.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <string>

namespace
{

using fitest::element;
using fitest::shell;

ustring u(const std::string &s)
{
    return ustring(s.c_str());
}

std::string id(const std::string &path)
{
    return file_index_id(u(path)).tostdstring();
}

// Runs script in the sqlite3 shell on db (read-write); "" on success.
std::string script(const std::string &db, const std::string &sql)
{
    std::string cmd = "sqlite3 -batch '" + db + "' 2>&1";
    FILE *p = popen(cmd.c_str(), "w");
    if (p == nullptr) return "popen failed";
    fwrite(sql.data(), 1, sql.size(), p);
    return pclose(p) == 0 ? "" : "sqlite3 failed";
}

const char *const hash40 = "0123456789abcdef0123456789abcdef01234567";

// An older index (version 7) holding
//   /top (folder) / a (folder) / a1 (folder) / f
//                   a / g;  b (container 2)
// and the ring /x/y <-> /x/z whose parent links point at each other.
std::string olderindex(kptest::tempdir &dir)
{
    std::string path = dir.file("older.rec");
    std::string sql = "CREATE TABLE tbl_file_idx_records(id TEXT, parent_id TEXT, file_name TEXT, is_folder "
                      "INTEGER, hash TEXT, "
                      "metadata BLOB, size INTEGER, header_size INTEGER, footer_size INTEGER, coverage_size "
                      "INTEGER, offset "
                      "INTEGER, checksum INTEGER, col1 TEXT, col2 TEXT, container_id INTEGER, PRIMARY "
                      "KEY(id)) WITHOUT ROWID;\n";
    struct {
        const char *path, *parent, *name;
        int folder, size, offset, container;
    } rows[] = {
        {"/top", nullptr, "top", 1, 0, 0, 1},        {"/top/a", "/top", "a", 1, 0, 100, 1},
        {"/top/a/a1", "/top/a", "a1", 1, 0, 200, 1}, {"/top/a/a1/f", "/top/a/a1", "f", 0, 30, 300, 1},
        {"/top/a/g", "/top/a", "g", 0, 40, 400, 1},  {"/top/b", "/top", "b", 0, 50, 0, 2},
        {"/x", "/top", "x", 1, 0, 500, 1},           {"/x/y", "/x/z", "y", 1, 0, 600, 1},
        {"/x/z", "/x/y", "z", 1, 0, 700, 1},
    };
    for (auto &r : rows) {
        std::string parent =
            r.parent ? id(r.parent) : file_index_id(u(file_index_top_sentinel)).tostdstring();
        sql += "INSERT INTO tbl_file_idx_records VALUES('" + id(r.path) + "', '" + parent + "', '" + r.name +
               "', " + std::to_string(r.folder) + ", '" + hash40 + "', NULL, " + std::to_string(r.size) +
               ", 10, 5, " + std::to_string(r.size + 15) + ", " + std::to_string(r.offset) +
               ", 77, NULL, NULL, " + std::to_string(r.container) + ");\n";
    }
    sql += "PRAGMA user_version = 7;\n";
    EXPECT_EQ(script(path, sql), "");
    return path;
}

std::string names(const std::string &db)
{
    return shell(db,
                 "SELECT group_concat(file_name, ',') FROM (SELECT file_name FROM tbl_file_idx_records ORDER "
                 "BY file_name);");
}

} // namespace

TEST(file_index_older_extra, create_index_adds_the_lookup_index_once)
{
    kptest::tempdir dir;
    std::string path = olderindex(dir);
    kptest::outputlines out;
    {
        file_index fi(u(path));
        EXPECT_TRUE(fi.create_index());
        // A second one of the same name is refused by SQLite and reported.
        EXPECT_FALSE(fi.create_index());
        fi.close();
    }
    EXPECT_EQ(
        shell(path, "SELECT name, tbl_name FROM sqlite_master WHERE type='index' AND name LIKE 'index_%';"),
        "index_file_idx_records|tbl_file_idx_records\n");
    EXPECT_EQ(shell(path, "SELECT group_concat(name) FROM pragma_index_info('index_file_idx_records');"),
              "id,parent_id,container_id\n");
    EXPECT_TRUE(out.has("Failed to create index for table tbl_file_idx_records. Message: index "
                        "index_file_idx_records already exists. Result: 1"))
        << out.text();
    EXPECT_EQ(out.channel_of("Failed to create index"), 0);
}

TEST(file_index_older_extra, deletions_remove_what_their_flags_ask)
{
    struct {
        const char *path;
        bool dir, recursive;
        const char *left;
    } cases[] = {
        {"/top/b", false, false, "a,a1,f,g,top,x,y,z"},
        // Direct children only: the grandchild f stays (an orphan now).
        {"/top/a", true, false, "b,f,top,x,y,z"},
        {"/top/a", true, true, "b,top,x,y,z"},
        // A path without a record deletes nothing.
        {"/top/none", true, true, "a,a1,b,f,g,top,x,y,z"},
    };
    for (auto &k : cases) {
        SCOPED_TRACE(std::string(k.path) + (k.recursive ? " recursive" : ""));
        kptest::tempdir dir;
        std::string path = olderindex(dir);
        file_index fi(u(path));
        EXPECT_TRUE(fi.delete_record(*element(k.path, k.dir, 0, 1, 0), k.recursive));
        fi.close();
        EXPECT_EQ(names(path), std::string(k.left) + "\n");
    }
}

TEST(file_index_older_extra, delete_children_needs_its_flag_and_refuses_a_ring)
{
    kptest::tempdir dir;
    std::string path = olderindex(dir);
    file_index fi(u(path));
    EXPECT_FALSE(fi.delete_children(u(id("/top")), false));
    EXPECT_EQ(names(path), "a,a1,b,f,g,top,x,y,z\n");
    // /x/y and /x/z are each other's parent: the walk meets /x/y again.
    try {
        fi.delete_children(u(id("/x/y")), true);
        ADD_FAILURE() << "a ring of parent links was walked without end or accepted";
    } catch (Exception &e) {
        EXPECT_EQ(e.errcode(), SQLITE_CORRUPT);
        EXPECT_NE(std::string(e.what()).find("cycle"), std::string::npos);
    }
    EXPECT_TRUE(fi.delete_children(u(id("/top/a")), true));
    fi.close();
    EXPECT_EQ(names(path), "a,b,top,x,y,z\n");
}

TEST(file_index_older_extra, children_are_grouped_by_container)
{
    kptest::tempdir dir;
    std::string path = olderindex(dir);
    file_index fi(u(path));
    std::map<uint32_t, std::list<DIRELEMp>> children;
    // No record: false, map untouched.
    children[9].push_back(DIRELEMp(new DIRELEM));
    EXPECT_FALSE(fi.get_children_by_container(upath(u("/none")), children));
    ASSERT_EQ(children.size(), 1u);
    // A leaf: true, nothing added.
    EXPECT_TRUE(fi.get_children_by_container(upath(u("/top/b")), children));
    EXPECT_EQ(children.size(), 1u);
    children.clear();
    // A trailing separator is dropped before the id is made.
    EXPECT_TRUE(fi.get_children_by_container(upath(u("/top/")), children));
    ASSERT_EQ(children.size(), 2u);
    ASSERT_EQ(children[1].size(), 2u); // a, x
    ASSERT_EQ(children[2].size(), 1u); // b
    const DIRELEM &b = *children[2].front();
    EXPECT_EQ(std::string(b.getname().c_str()), "b");
    EXPECT_FALSE(b.isdir());
    EXPECT_EQ(b.location().abs_offset, 0);
    EXPECT_EQ(b.location().containerid, 2u);
    for (const DIRELEMp &e : children[1]) {
        EXPECT_TRUE(e->isdir());
        EXPECT_EQ(e->location().abs_offset, e->getname() == u("a") ? 100 : 500);
    }
    fi.close();
}

TEST(file_index_older_extra, children_are_listed_at_three_levels)
{
    kptest::tempdir dir;
    std::string path = olderindex(dir);
    file_index fi(u(path));
    for (int level : {0, 1, 2, 7}) {
        SCOPED_TRACE(level);
        std::vector<DIRELEMp> kids;
        EXPECT_FALSE(fi.list_children(*element("/top/b", false, 0, 1, 0), kids, level));
        EXPECT_TRUE(kids.empty());
        ASSERT_TRUE(fi.list_children(*element("/top/a", true, 0, 1, 0), kids, level));
        ASSERT_EQ(kids.size(), 2u);
        for (const DIRELEMp &e : kids) {
            bool isg = e->getname() == u("g");
            EXPECT_TRUE(isg || e->getname() == u("a1"));
            EXPECT_EQ(e->isdir(), !isg); // g's is_folder 0: a file at every level
            ::location loc = e->location();
            bool located = level == 1 || level == 2;
            EXPECT_EQ(loc.abs_offset, located ? (isg ? 400 : 200) : 0);
            EXPECT_EQ(loc.containerid, located ? 1u : 0u);
            EXPECT_EQ(loc.header_size, located ? 10 : 0);
            EXPECT_EQ(loc.footer_size, located ? 5 : 0);
            EXPECT_EQ(loc.coverage_size, located ? (isg ? 55 : 15) : 0);
            EXPECT_EQ(loc.chksum, located ? 77u : 0u);
            EXPECT_EQ(std::string(e->gethash().hexdigest().c_str()) == hash40, level == 2);
            EXPECT_EQ(e->file_size(), level == 2 && isg ? 40u : 0u);
        }
    }
    fi.close();
}
