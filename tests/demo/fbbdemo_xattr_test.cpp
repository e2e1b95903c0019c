// Extended-attribute changes that leave the modification time and the change
// time's second as they were reach the incremental: twenty changes in a
// row (a value changed, an attribute added, one removed; on a file and on a
// folder), each followed by an incremental and a restore that equals the
// source by diff -r and getfattr. The previous backup's index is made to
// hold the entry's change time after the change, so every change falls
// within the second the previous backup saw, whatever the clock does.
#include "tests/support/tempdir.h"
#include "tests/support/textfiles.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <vector>

namespace fs = std::filesystem;

namespace
{

std::pair<int, std::string> run(const std::string &args)
{
    return kptest::command_result(std::string("'") + KP_FBBDEMO + "' " + args);
}

void put(const fs::path &p, const std::string &text)
{
    std::ofstream(p, std::ios::binary) << text;
}

std::string q(const std::string &p)
{
    return "'" + p + "'";
}

// The save set id "backup <id> of ..." names.
std::string backupid(const std::string &out)
{
    for (size_t at = out.find("backup "); at != std::string::npos; at = out.find("backup ", at + 1))
        if (isdigit((unsigned char)out[at + 7])) return out.substr(at + 7, out.find(' ', at + 7) - at - 7);
    return std::string();
}

// The appliance stand-in's tool for stored bytes, built beside the demo: an incremental's
// metadata file shares blocks with its parent's, which are holes in its own file.
std::string storedtool()
{
    return (fs::path(KP_FBBDEMO).parent_path() / ".." / "platform" / "zqpstub").string();
}

// The stored file p as the library reads it into copy; false when it is no SQLite file.
bool sqlitecopy(const fs::path &p, const fs::path &copy)
{
    EXPECT_EQ(system((q(storedtool()) + " cat " + q(p.string()) + " > " + q(copy.string())).c_str()), 0) << p;
    char head[16] = {0};
    FILE *f = fopen(copy.c_str(), "rb");
    if (f == nullptr) return false;
    size_t n = fread(head, 1, sizeof head, f);
    fclose(f);
    return n == sizeof head && memcmp(head, "SQLite format 3", 16) == 0;
}

// One statement over db with text parameters; the first column of its first
// row, or the changes it made when it gives none.
std::string sql(const fs::path &db, const char *statement, const std::vector<std::string> &params)
{
    sqlite3 *h = nullptr;
    EXPECT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK) << db;
    sqlite3_stmt *st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(h, statement, -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(h);
    for (size_t i = 0; i < params.size(); i++)
        sqlite3_bind_text(st, (int)i + 1, params[i].c_str(), -1, SQLITE_TRANSIENT);
    int rc = sqlite3_step(st);
    std::string out = rc == SQLITE_ROW && sqlite3_column_text(st, 0) != nullptr
                          ? (const char *)sqlite3_column_text(st, 0)
                      : rc == SQLITE_DONE ? std::to_string(sqlite3_changes(h))
                                          : "error";
    sqlite3_finalize(st);
    sqlite3_close(h);
    return out;
}

// Every copy of backup id's file index under the appliance folder (the data
// target's and the agent's local one) records name with the change time the
// entry has now, as if the previous backup had read it after the change in
// the same second; its modification time must be the one recorded already.
void same_second(const std::string &appliance, const std::string &id, const fs::path &entry)
{
    struct stat st;
    ASSERT_EQ(lstat(entry.c_str(), &st), 0);
    const std::string name = entry.filename().string(), ctime = std::to_string((long long)st.st_ctime);
    const char *const rows = "(SELECT rec_index FROM tbl_file_idx_records WHERE file_name = ?2)";
    // Each copy is changed as the library reads it and written back where its bytes are stored.
    const fs::path edited = fs::path(appliance).parent_path() / "edited.rec";
    const fs::path check = fs::path(appliance).parent_path() / "check.rec";
    int copies = 0;
    for (const fs::directory_entry &e : fs::recursive_directory_iterator(appliance)) {
        if (e.path().filename() != id + ".rec" || !sqlitecopy(e.path(), edited)) continue;
        copies++;
        EXPECT_EQ(sql(edited,
                      (std::string("UPDATE tbl_file_idx_stats SET metadata = json_set(metadata, "
                                   "'$.metadata.creationTime', ?1) WHERE rec_index IN ") +
                       rows)
                          .c_str(),
                      {ctime, name}),
                  "1")
            << e.path() << " " << name;
        ASSERT_EQ(fs::file_size(edited), fs::file_size(e.path())) << e.path();
        ASSERT_EQ(
            system(
                (q(storedtool()) + " write " + q(e.path().string()) + " 0 < " + q(edited.string())).c_str()),
            0)
            << e.path();
        ASSERT_TRUE(sqlitecopy(e.path(), check)) << e.path();
        EXPECT_EQ(sql(check,
                      (std::string("SELECT json_extract(metadata, '$.metadata.creationTime') || ' ' || "
                                   "json_extract(metadata, '$.metadata.modificationTime') FROM "
                                   "tbl_file_idx_stats WHERE rec_index IN ") +
                       rows)
                          .c_str(),
                      {ctime, name}),
                  ctime + " " + std::to_string((long long)st.st_mtime))
            << e.path() << " " << name;
    }
    EXPECT_GE(copies, 1) << "no file index of " << id;
}

std::string attributes(const fs::path &folder)
{
    return kptest::command_output("cd " + q(folder.string()) + " && getfattr -R -d -m - . 2>&1");
}

TEST(fbbdemo_xattr, attribute_changes_within_the_previous_backups_second_reach_each_incremental)
{
    kptest::tempdir dir;
    const fs::path src = dir.file("src");
    const std::string appliance = dir.file("appliance");
    fs::create_directories(src / "folder");
    put(src / "file", "data\n");
    put(src / "folder/inner", "inner\n");
    for (const char *p : {"file", "folder"})
        ASSERT_EQ(setxattr((src / p).c_str(), "user.a", "0", 1, 0), 0);

    auto set = [](const char *value) {
        return [value](const fs::path &p) {
            ASSERT_EQ(setxattr(p.c_str(), "user.a", value, strlen(value), 0), 0);
        };
    };
    auto add = [](const char *name) {
        return [name](const fs::path &p) { ASSERT_EQ(setxattr(p.c_str(), name, "new", 3, XATTR_CREATE), 0); };
    };
    auto remove = [](const char *name) {
        return [name](const fs::path &p) { ASSERT_EQ(removexattr(p.c_str(), name), 0); };
    };
    struct change {
        const char *what, *entry;
        std::function<void(const fs::path &)> apply;
    };
    const std::vector<change> changes = {
        {"file: value changed", "file", set("1")},
        {"folder: value changed", "folder", set("1")},
        {"file: attribute added", "file", add("user.b")},
        {"folder: attribute added", "folder", add("user.b")},
        {"file: value changed, same length", "file", set("2")},
        {"folder: value changed, same length", "folder", set("2")},
        {"file: attribute removed", "file", remove("user.b")},
        {"folder: attribute removed", "folder", remove("user.b")},
        {"file: value grows", "file", set("a longer value")},
        {"folder: value grows", "folder", set("a longer value")},
        {"file: value shrinks", "file", set("s")},
        {"folder: value shrinks", "folder", set("s")},
        {"file: last attribute removed", "file", remove("user.a")},
        {"folder: last attribute removed", "folder", remove("user.a")},
        {"file: first attribute added", "file", add("user.a")},
        {"folder: first attribute added", "folder", add("user.a")},
        {"file: trusted attribute added", "file", add("trusted.t")},
        {"folder: trusted attribute added", "folder", add("trusted.t")},
        {"file: value back to the first", "file", set("0")},
        {"folder: value back to the first", "folder", set("0")},
    };
    ASSERT_EQ(changes.size(), 20u);

    auto [code, out] = run("backup " + q(src.string()) + " " + q(appliance));
    ASSERT_EQ(code, 0) << out;
    std::string previous = backupid(out);
    ASSERT_NE(previous, "") << out;
    int n = 0;
    for (const change &c : changes) {
        SCOPED_TRACE(c.what);
        c.apply(src / c.entry);
        ASSERT_NO_FATAL_FAILURE(same_second(appliance, previous, src / c.entry));
        auto [incrcode, incr] = run("backup " + q(src.string()) + " " + q(appliance) + " --incremental");
        ASSERT_EQ(incrcode, 0) << incr;
        std::string id = backupid(incr);
        ASSERT_NE(id, "") << incr;
        ASSERT_NE(id, previous);
        fs::path restored = dir.file("restored" + std::to_string(n++));
        auto [restorecode, restore] =
            run("restore " + q(appliance) + " " + q(restored.string()) + " --backup " + id);
        ASSERT_EQ(restorecode, 0) << restore;
        EXPECT_EQ(kptest::command_output("diff -r " + q(src.string()) + " " + q(restored.string()) + " 2>&1"),
                  "");
        EXPECT_EQ(attributes(restored), attributes(src));
        previous = id;
    }
}

} // namespace
