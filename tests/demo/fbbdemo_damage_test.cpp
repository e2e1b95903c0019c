// Damage a backup's lane checksums cannot see, and structure the reader must
// refuse, on backups written straight into an appliance folder by the
// container writer and on backups the demo makes: a file's recorded hash is
// checked over its data as stored (holes left out, parts in order, a null
// hash trusted to the checksums), a damaged newest backup is named and the
// newest intact one chosen, every structure check refuses with the backup
// named and a refused restore writes nothing. The restore's own edge cases
// (the engine's hidden folder, a one-byte hole, a link's times, null hashes)
// are restored and compared.
#include "demo/fbbdemo_read.h"
#include "demo/fbbdemo_restore.h"
#include "quillet/base/debug.h"
#include "quillet/base/lowhash.h"
#include "quillet/container/qmsf_container.h"
#include "quillet/direlem/dataextents.h"
#include "quillet/direlem/direlem.h"
#include "quillet/direlem/reparse.h"
#include "tests/support/filetext.h"
#include "tests/support/tempdir.h"
#include "tests/support/textfiles.h"

#include <algorithm>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdio.h>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace
{

void quiet()
{
    delete debug::setglobal(new debug("fbbdemo_damage_test", 0, false, false));
}

struct outcome {
    int code = -1;
    std::string out; // standard output and error
};

outcome fbbdemo(const std::string &args)
{
    auto [code, out] = kptest::command_result(std::string("'") + KP_FBBDEMO + "' " + args);
    return outcome{code, out};
}

std::string q(const std::string &s)
{
    return "'" + s + "'";
}

void writefile(const fs::path &p, const std::string &bytes)
{
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), (std::streamsize)bytes.size());
}

void exec(const fs::path &db, const std::string &sql)
{
    sqlite3 *h = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
    char *err = nullptr;
    EXPECT_EQ(sqlite3_exec(h, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "") << sql;
    sqlite3_free(err);
    sqlite3_close(h);
}

// True when the folder is missing or holds nothing.
bool nothingin(const std::string &dir)
{
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) return true;
    bool empty = true;
    while (struct dirent *e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) empty = false;
    closedir(d);
    return empty;
}

hashcode sha1(const std::string &bytes)
{
    return lowhash_digest(bytes.data(), (uint32_t)bytes.size());
}

fileref mem(const std::string &s)
{
    fileref f;
    f.create_filemem_copy(s.data(), (uint32_t)s.size());
    return f;
}

DIRELEM element(const std::string &name, uint16_t mode, uint64_t size, uint64_t inode)
{
    DIRELEM e;
    e.setname(ustring(name.c_str(), (int)name.size()));
    e.set_isdir((mode & S_IFMT) == S_IFDIR);
    e.set_unixattrs(mode, ::geteuid(), ::getegid());
    e.set_inode64(inode);
    e.set_nominalsize(size);
    e.set_base_mtime(1300000000);
    e.set_ext_times(1300000000, 1300000100, 0);
    return e;
}

using writer = ucontainer::base;

// A folder of the top directory holding what fill writes.
void folder(writer &c, DIRELEM d, const std::function<void(writer &)> &fill)
{
    c.begindir(d);
    c.begindircontent(d);
    fill(c);
    c.enddir(d, 0);
}

// A file of one piece of data, its element's hash h. As a backup writes it,
// the hash is known once the data are stored: its closing record holds it.
void file(writer &c, const std::string &name, const std::string &data, const hashcode &h, uint64_t inode = 20)
{
    DIRELEM e = element(name, S_IFREG | 0640, data.size(), inode);
    c.beginfile(e, (fileoffset)data.size(), false);
    e.sethash(h);
    if (!data.empty()) c.appenddata(mem(data), -1);
    c.endfile(e, 0, 0);
}

// A sparse file of size bytes holding data ranges at their offsets.
void sparse(writer &c, const std::string &name, uint64_t size,
            const std::vector<std::pair<uint64_t, std::string>> &ranges, const hashcode &h)
{
    DIRELEM e = element(name, S_IFREG | 0600, size, 21);
    dataextents map;
    map.set_filesize((int64_t)size);
    uint64_t bytes = 0;
    for (auto &r : ranges) {
        map.enter((int64_t)r.first, (int64_t)r.second.size());
        bytes += r.second.size();
    }
    e.set_dataextents(map);
    c.beginfile(e, (fileoffset)bytes, true);
    e.sethash(h);
    for (auto &r : ranges)
        c.appenddata(mem(r.second), (fileoffset)r.first);
    c.endfile(e, 0, 0);
}

// A file that grew while read: its first part and a continued part.
void grown(writer &c, const std::string &name, const std::string &first, const std::string &more,
           const hashcode &h)
{
    DIRELEM e = element(name, S_IFREG | 0600, first.size(), 22);
    c.beginfile(e, (fileoffset)first.size(), false);
    e.sethash(h);
    c.appenddata(mem(first), -1);
    c.continuefile(e, (fileoffset)more.size(), (fileoffset)first.size());
    c.appenddata(mem(more), -1);
    c.endfile(e, 0, 0);
}

// An appliance folder holding backups written by the container writer, as a
// run leaves them: the container, its committed metadata file and the
// catalogue row. Every backup's top directory is "/".
struct crafted {
    kptest::tempdir dir;
    std::string root = dir.file("appliance");
    const fs::path asset = fs::path(root) / "demo/fbbdemo/1/2.0";

    fs::path container(const std::string &id) const { return asset / "data_ss/_ts10k_176000" / (id + ".ss"); }
    fs::path metadata(const std::string &id) const
    {
        return asset / "meta_rec/_ts10k_176000" / (id + ".rec");
    }

    // after (may be empty) writes objects past the top directory's footer.
    void add(const std::string &id, const std::function<void(writer &)> &fill,
             const std::function<void(writer &)> &after = nullptr)
    {
        fs::create_directories(container(id).parent_path());
        fs::create_directories(metadata(id).parent_path());
        fs::create_directories(root + "/.agent/settings");
        fileref t;
        t.create_filelist(0, true);
        {
            ucontainer::basep c(new qmsf_container(t, 0x201, ucontainer::media_disk, 1, nullptr, false));
            c->finalized = true;
            folder(*c, element("/", S_IFDIR | 0750, 0, 2), fill);
            if (after) after(*c);
            c->close_container();
        }
        ustring bytes;
        t.getdata(bytes);
        writefile(container(id), std::string(bytes.c_str(), (size_t)bytes.length()));
        ASSERT_NO_FATAL_FAILURE(exec(
            metadata(id),
            "CREATE TABLE tbl_backups(transactionID INTEGER);"
            "INSERT INTO tbl_backups VALUES(" +
                id +
                ");"
                "CREATE TABLE tbl_containers(id INTEGER, name TEXT, size INTEGER, path TEXT, generation "
                "INTEGER);"
                "INSERT INTO tbl_containers VALUES(1, '" +
                id + ".ss', " + std::to_string(bytes.length()) +
                ", '/fbbdemo/1/2.0/data_ss/_ts10k_176000', 0);"
                "CREATE TABLE tbl_file_idx_records(rec_index INTEGER, file_name TEXT, id TEXT, parent_id "
                "TEXT);"
                "CREATE TABLE tbl_file_idx_offsets(rec_index INTEGER, offset INTEGER);"
                "CREATE TABLE tbl_file_idx_stats(rec_index INTEGER, coverage_size INTEGER, checksum "
                "INTEGER, container_id INTEGER);"));
        exec(root + "/.agent/settings/fwdb.rec",
             "CREATE TABLE IF NOT EXISTS tbl_backups(transactionID INTEGER, isbackupdeleted INTEGER);"
             "INSERT INTO tbl_backups VALUES(" +
                 id + ", 0);");
    }
};

const std::string oldid = "17600000001", newid = "17600000002";

// ---- recorded hashes ----

// Many small files, the check hands them to its hash workers in batches:
// damaged ones first and last, at the edges of a batch and past a batch's bytes.
std::string manyname(int i)
{
    char name[16];
    snprintf(name, sizeof name, "m%03d", i);
    return name;
}
bool manydamaged(int i)
{
    return i == 0 || i == 63 || i == 64 || i == 100 || i == 149;
}
std::vector<std::string> manydamagednames()
{
    std::vector<std::string> names;
    for (int i = 0; i < 150; i++)
        if (manydamaged(i)) names.push_back(manyname(i));
    return names;
}

TEST(fbbdemo_damage, a_files_recorded_hash_is_checked_over_its_data_as_stored)
{
    quiet();
    const std::string data = "the data of a file";
    struct hashcase {
        const char *name;
        std::function<void(writer &)> fill;
        std::vector<std::string> damaged; // the files examine names
    };
    const std::vector<hashcase> table = {
        {"hash of the data", [&](writer &c) { file(c, "f", data, sha1(data)); }, {}},
        {"null hash: a backup made before hashes", [&](writer &c) { file(c, "f", data, hashcode()); }, {}},
        {"hash of other bytes", [&](writer &c) { file(c, "f", data, sha1(data + "x")); }, {"f"}},
        {"empty file with the hash of no bytes",
         [&](writer &c) { file(c, "e", "", hashcode::emptyhash()); },
         {}},
        {"empty file with another hash", [&](writer &c) { file(c, "e", "", sha1("x")); }, {"e"}},
        {"sparse file hashed over its data ranges",
         [&](writer &c) {
             sparse(c, "s", 9, {{0, "abcd"}, {5, "efgh"}}, sha1("abcdefgh"));
         },
         {}},
        {"sparse file hashed with its hole as zeros",
         [&](writer &c) {
             sparse(c, "s", 9, {{0, "abcd"}, {5, "efgh"}}, sha1(std::string("abcd\0efgh", 9)));
         },
         {"s"}},
        {"grown file hashed over both parts",
         [&](writer &c) { grown(c, "g", "abc", "defg", sha1("abcdefg")); },
         {}},
        {"grown file hashed over its first part",
         [&](writer &c) { grown(c, "g", "abc", "defg", sha1("abc")); },
         {"g"}},
        {"two damaged files in a folder, named in backup order",
         [&](writer &c) {
             file(c, "a", data, sha1("a"));
             file(c, "b", data, sha1(data));
             folder(c, element("d", S_IFDIR | 0700, 0, 3),
                    [&](writer &d) { file(d, "c", data, sha1("c"), 23); });
         },
         {"a", "d/c"}},
        {"files of several hand-offs to the hash workers, damaged at their edges",
         [&](writer &c) {
             for (int i = 0; i < 150; i++) {
                 const std::string name = manyname(i), bytes = data + name;
                 file(c, name, bytes, sha1(manydamaged(i) ? bytes + "x" : bytes), 100 + i);
             }
         },
         manydamagednames()},
    };
    for (const hashcase &h : table) {
        SCOPED_TRACE(h.name);
        crafted a;
        ASSERT_NO_FATAL_FAILURE(a.add(oldid, h.fill));
        fbbdemo::findings f = fbbdemo::examine(a.root, oldid);
        EXPECT_EQ(f.why, "");
        EXPECT_EQ(f.damaged, h.damaged);
        ASSERT_EQ(f.messages.size(), h.damaged.size());
        for (size_t i = 0; i < h.damaged.size(); i++)
            EXPECT_EQ(f.messages[i], "backup " + oldid + ": container '" + a.container(oldid).string() +
                                         "': data of '" + h.damaged[i] +
                                         "' does not match its recorded hash");
        // A reader handed the data learns of the damage at the end of the file's data.
        std::string thrown;
        try {
            fbbdemo::readbackup(a.root, oldid,
                                [](const fbbdemo::object &, const DIRELEM &, fbbdemo::nextpiece &) {});
        } catch (const std::exception &e) {
            thrown = e.what();
        }
        EXPECT_EQ(thrown, h.damaged.empty() ? std::string() : f.messages.front());
    }
}

// Damage in the newest of two completed backups: named, and the older one
// read; a run that never completed is no backup and passes unnamed.
TEST(fbbdemo_damage, a_damaged_newest_backup_is_named_and_the_newest_intact_one_read)
{
    quiet();
    const std::string data = "kept in both backups";
    auto good = [&](writer &c) { file(c, "f", data, sha1(data)); };
    struct newestcase {
        const char *name;
        std::function<void(crafted &)> damage; // of the newest backup
        std::string why;                       // what its findings say; empty: it is not named
        bool filedamage;                       // only a file's data are damaged
    };
    const std::vector<newestcase> table = {
        {"its file's data damaged",
         [&](crafted &a) {
             std::string c = kptest::filetext(a.container(newid).string());
             size_t at = c.find(data);
             ASSERT_NE(at, std::string::npos);
             c[at + 3] ^= 0x10;
             writefile(a.container(newid), c);
         },
         "data of 'f' does not match its recorded hash", true},
        {"its container cut",
         [&](crafted &a) { fs::resize_file(a.container(newid), fs::file_size(a.container(newid)) - 100); },
         "bytes, not the", false},
        {"its metadata file's commit row deleted",
         [&](crafted &a) { exec(a.metadata(newid), "DELETE FROM tbl_backups"); }, "was not committed", false},
        {"no catalogue row: a run that never completed",
         [&](crafted &a) {
             exec(a.root + "/.agent/settings/fwdb.rec",
                  "DELETE FROM tbl_backups WHERE transactionID = " + newid);
         },
         "", false},
    };
    for (const newestcase &n : table) {
        SCOPED_TRACE(n.name);
        crafted a;
        ASSERT_NO_FATAL_FAILURE(a.add(oldid, good));
        ASSERT_NO_FATAL_FAILURE(a.add(newid, good));
        n.damage(a);
        fbbdemo::choice c = fbbdemo::choose(a.root);
        EXPECT_EQ(c.id, oldid);
        EXPECT_TRUE(c.found.intact());
        outcome list = fbbdemo("list " + q(a.root));
        std::string dest = a.dir.file("dest");
        outcome restore = fbbdemo("restore " + q(a.root) + " " + q(dest));
        if (n.why.empty()) {
            EXPECT_TRUE(c.damaged.empty());
            EXPECT_EQ(list.code, 0) << list.out;
            EXPECT_EQ(restore.code, 0) << restore.out;
            continue;
        }
        ASSERT_EQ(c.damaged.size(), 1u);
        EXPECT_EQ(c.damaged[0].first, newid);
        const fbbdemo::findings &f = c.damaged[0].second;
        std::string said = f.why + (f.messages.empty() ? "" : f.messages.front());
        EXPECT_NE(said.find("backup " + newid), std::string::npos) << said;
        EXPECT_NE(said.find(n.why), std::string::npos) << said;
        EXPECT_EQ(!f.damaged.empty(), n.filedamage);
        // list names it and why, then lists the older backup and exits 1.
        EXPECT_EQ(list.code, 1) << list.out;
        EXPECT_NE(list.out.find(n.why), std::string::npos) << list.out;
        EXPECT_NE(list.out.find("backup " + newid + " is damaged; reading backup " + oldid),
                  std::string::npos)
            << list.out;
        EXPECT_NE(list.out.find(" f\n"), std::string::npos) << list.out;
        // restore refuses, names the id to give it, and writes nothing.
        EXPECT_EQ(restore.code, 2) << restore.out;
        EXPECT_NE(restore.out.find("backup " + newid), std::string::npos) << restore.out;
        EXPECT_NE(restore.out.find("--backup " + oldid), std::string::npos) << restore.out;
        EXPECT_TRUE(nothingin(dest));
        outcome older = fbbdemo("restore " + q(a.root) + " " + q(dest) + " --backup " + oldid);
        EXPECT_EQ(older.code, 0) << older.out;
        EXPECT_EQ(kptest::filetext(dest + "/f"), data);
    }
}

// ---- structure ----

// Damage only the structure checks find: named with the backup, list exits
// 2 (no backup is intact), and a restore writes nothing.
TEST(fbbdemo_damage, structure_damage_is_refused_and_a_restore_writes_nothing)
{
    quiet();
    const std::string data = "structure";
    auto plain = [&](writer &c) { file(c, "f", data, sha1(data)); };
    struct structurecase {
        const char *name;
        std::function<void(writer &)> fill;    // the top directory's entries
        std::function<void(writer &)> after;   // written after the top directory ended (may be empty)
        std::function<void(crafted &)> damage; // done to the backup after (may be empty)
        std::string why;                       // in the message
    };
    auto sql = [](const char *statement) {
        return [statement](crafted &a) { exec(a.metadata(oldid), statement); };
    };
    const std::vector<structurecase> table = {
        {"4 bytes appended to the container", plain, nullptr,
         [](crafted &a) {
             std::ofstream out(a.container(oldid), std::ios::binary | std::ios::app);
             out.write("abcd", 4);
         },
         "bytes, not the"},
        {"the container's last byte changed, its size kept", plain, nullptr,
         [](crafted &a) {
             std::string c = kptest::filetext(a.container(oldid).string());
             c.back() ^= 1;
             writefile(a.container(oldid), c);
         },
         "does not end in the stream terminator"},
        {"the metadata file's commit row deleted, the catalogue row kept", plain, nullptr,
         sql("DELETE FROM tbl_backups"), "was not committed"},
        {"a container name that climbs", plain, nullptr,
         sql("UPDATE tbl_containers SET name = 'x/../../y.ss'"), "names a container outside the backup"},
        {"a container path that climbs out of the asset folder", plain, nullptr,
         sql("UPDATE tbl_containers SET path = '/fbbdemo/1/2.0/data_ss/../../../../elsewhere'"),
         "names a container outside the backup"},
        {"one more object between the top footer and the terminator", plain,
         [&](writer &c) { file(c, "late", data, sha1(data)); }, nullptr,
         "holds objects after its top directory ended"},
        {"an entry named ..", [&](writer &c) { file(c, "..", data, sha1(data)); }, nullptr, nullptr,
         "unsafe name \"..\""},
        // The writer takes no "/" in a name: the stored name is changed after.
        {"an entry named a/b", [&](writer &c) { file(c, "a#b", data, sha1(data)); }, nullptr,
         [](crafted &a) {
             std::string c = kptest::filetext(a.container(oldid).string());
             for (size_t at; (at = c.find("a#b")) != std::string::npos;)
                 c[at + 1] = '/';
             writefile(a.container(oldid), c);
         },
         "unsafe name \"a/b\""},
        {"a recorded object at an offset no object has", plain, nullptr,
         sql("INSERT INTO tbl_file_idx_records(rec_index, file_name) VALUES(0, 'ghost');"
             "INSERT INTO tbl_file_idx_offsets VALUES(0, 7);"
             "INSERT INTO tbl_file_idx_stats VALUES(0, 1, 0, 1);"),
         "lacks 1 of the objects its metadata file records (the first at offset 7)"},
    };
    for (const structurecase &s : table) {
        SCOPED_TRACE(s.name);
        crafted a;
        ASSERT_NO_FATAL_FAILURE(a.add(oldid, s.fill, s.after));
        if (s.damage) s.damage(a);
        std::string why;
        try {
            fbbdemo::checkbackup(a.root, oldid);
        } catch (const std::exception &e) {
            why = e.what();
        }
        EXPECT_EQ(why.rfind("backup " + oldid + ": ", 0), 0u) << why;
        EXPECT_NE(why.find(s.why), std::string::npos) << why;
        outcome list = fbbdemo("list " + q(a.root));
        EXPECT_EQ(list.code, 2) << list.out;
        EXPECT_NE(list.out.find(s.why), std::string::npos) << list.out;
        std::string dest = a.dir.file("dest");
        for (const char *how : {"", " --skip-damaged"}) {
            outcome restore = fbbdemo("restore " + q(a.root) + " " + q(dest) + how);
            EXPECT_EQ(restore.code, 2) << how << restore.out;
            EXPECT_NE(restore.out.find(s.why), std::string::npos) << restore.out;
            EXPECT_TRUE(nothingin(dest)) << how;
            outcome named = fbbdemo("restore " + q(a.root) + " " + q(dest) + " --backup " + oldid + how);
            EXPECT_EQ(named.code, 2) << how << named.out;
            EXPECT_TRUE(nothingin(dest)) << how;
        }
    }
}

// ---- the restore ----

struct stat lstatof(const std::string &p)
{
    struct stat st {
    };
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st;
}

// What a restore of crafted backups puts back, and what it leaves out: the
// engine's hidden folder, the hole of a sparse file, a link's own times,
// files without a recorded hash; damaged files only with --skip-damaged.
TEST(fbbdemo_damage, a_restore_puts_back_what_the_backup_holds_and_leaves_out_damaged_files)
{
    quiet();
    crafted a;
    const std::string data = "restored data";
    ASSERT_NO_FATAL_FAILURE(a.add(oldid, [&](writer &c) {
        file(c, "plain", data, sha1(data));
        file(c, "old", data, hashcode());
        file(c, "empty", "", hashcode::emptyhash());
        file(c, "bad", data, sha1("other"), 24);
        sparse(c, "sparse", 9, {{0, "abcd"}, {5, "efgh"}}, sha1("abcdefgh"));
        DIRELEM l = element("link", S_IFLNK | 0777, 5, 25);
        l.set_islink();
        l.set_base_mtime(1200000000);
        l.set_ext_times(1200000000, 1200000500, 0);
        ReparsePoints::SaveReparsePointDataToDirelem(l, upath(ustring("plain")),
                                                     ReparsePoints::REPARSE_USER_SYMLINK_FILE, 0);
        c.beginfile(l, 0, false);
        c.endfile(l, 0, 0);
        folder(c, element(".system_info", S_IFDIR | 0700, 0, 4),
               [&](writer &h) { file(h, "x", "engine's own", sha1("engine's own"), 26); });
    }));
    std::string dest = a.dir.file("dest");
    outcome refused = fbbdemo("restore " + q(a.root) + " " + q(dest));
    EXPECT_EQ(refused.code, 2) << refused.out;
    EXPECT_NE(refused.out.find("data of 'bad' does not match its recorded hash"), std::string::npos)
        << refused.out;
    EXPECT_NE(refused.out.find("--skip-damaged"), std::string::npos) << refused.out;
    EXPECT_TRUE(nothingin(dest));

    outcome skipped = fbbdemo("restore " + q(a.root) + " " + q(dest) + " --skip-damaged");
    EXPECT_EQ(skipped.code, 1) << skipped.out;
    EXPECT_NE(skipped.out.find("data of 'bad' does not match its recorded hash: not restored"),
              std::string::npos)
        << skipped.out;
    std::vector<std::string> names;
    for (const fs::directory_entry &e : fs::directory_iterator(dest))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"empty", "link", "old", "plain", "sparse"}));
    EXPECT_EQ(lstatof(dest + "/plain").st_mtime, 1300000000);
    EXPECT_EQ(kptest::filetext(dest + "/plain"), data);
    EXPECT_EQ(kptest::filetext(dest + "/old"), data);
    EXPECT_EQ(kptest::filetext(dest + "/empty"), "");
    EXPECT_EQ(kptest::filetext(dest + "/sparse"), std::string("abcd\0efgh", 9));
    // Before the link is read: reading it may move its access time.
    struct stat l = lstatof(dest + "/link");
    EXPECT_EQ(l.st_mtime, 1200000000);
    EXPECT_EQ(l.st_atime, 1200000500);
    char target[16] = {};
    EXPECT_EQ(::readlink((dest + "/link").c_str(), target, sizeof target - 1), 5);
    EXPECT_STREQ(target, "plain");
}

// Many files, a few damaged among them: the check names each before anything
// is written, and --skip-damaged puts back every other one as it was stored.
TEST(fbbdemo_damage, a_restore_of_many_files_is_refused_for_any_damaged_one_and_leaves_out_only_those)
{
    quiet();
    crafted a;
    const std::string data = "one of many ";
    ASSERT_NO_FATAL_FAILURE(a.add(oldid, [&](writer &c) {
        folder(c, element("d", S_IFDIR | 0750, 0, 3), [&](writer &d) {
            for (int i = 0; i < 150; i++) {
                const std::string name = manyname(i), bytes = data + name + std::string((size_t)i * 97, 'z');
                file(d, name, bytes, sha1(manydamaged(i) ? bytes + "x" : bytes), 100 + i);
            }
        });
    }));
    std::string dest = a.dir.file("dest");
    outcome refused = fbbdemo("restore " + q(a.root) + " " + q(dest));
    EXPECT_EQ(refused.code, 2) << refused.out;
    EXPECT_NE(refused.out.find("holds " + std::to_string(manydamagednames().size()) + " damaged file(s)"),
              std::string::npos)
        << refused.out;
    EXPECT_TRUE(nothingin(dest));

    outcome skipped = fbbdemo("restore " + q(a.root) + " " + q(dest) + " --skip-damaged");
    EXPECT_EQ(skipped.code, 1) << skipped.out;
    for (const std::string &name : manydamagednames())
        EXPECT_NE(skipped.out.find("data of 'd/" + name + "' does not match its recorded hash: not restored"),
                  std::string::npos)
            << name << skipped.out;
    for (int i = 0; i < 150; i++) {
        const std::string name = manyname(i), path = dest + "/d/" + name;
        SCOPED_TRACE(name);
        if (manydamaged(i)) {
            EXPECT_FALSE(fs::exists(path));
            continue;
        }
        EXPECT_EQ(kptest::filetext(path), data + name + std::string((size_t)i * 97, 'z'));
        struct stat st = lstatof(path);
        EXPECT_EQ(st.st_mode & 07777, 0640u);
        EXPECT_EQ(st.st_mtime, 1300000000);
    }
}

// A metadata file the backup's check reads but the recovery cannot open as
// a file index: every restore of it is refused and writes nothing.
TEST(fbbdemo_damage, a_metadata_file_that_is_no_file_index_is_refused_and_nothing_written)
{
    quiet();
    const std::string data = "behind an odd index";
    struct indexcase {
        const char *name;
        const char *statements; // done to the metadata file
    };
    const std::vector<indexcase> table = {
        {"records without their ids",
         "CREATE TABLE r(rec_index INTEGER, file_name TEXT); DROP TABLE tbl_file_idx_records;"
         "ALTER TABLE r RENAME TO tbl_file_idx_records;"},
        {"a view in the index", "CREATE VIEW v AS SELECT * FROM tbl_containers;"},
    };
    for (const indexcase &t : table) {
        for (const char *how : {"", " --skip-damaged", " --into-existing"}) {
            SCOPED_TRACE(std::string(t.name) + how);
            crafted a;
            const bool skip = std::string(how) == " --skip-damaged";
            ASSERT_NO_FATAL_FAILURE(a.add(oldid, [&](writer &c) {
                file(c, "f", data, sha1(data));
                if (skip) file(c, "bad", data, sha1("other"), 24);
            }));
            ASSERT_NO_FATAL_FAILURE(exec(a.metadata(oldid), t.statements));
            std::string dest = a.dir.file("dest");
            outcome refused = fbbdemo("restore " + q(a.root) + " " + q(dest) + " --backup " + oldid + how);
            EXPECT_EQ(refused.code, 2) << refused.out;
            EXPECT_NE(refused.out.find("cannot be opened as a file index"), std::string::npos) << refused.out;
            EXPECT_EQ(refused.out.find("incomplete"), std::string::npos) << refused.out;
            EXPECT_TRUE(nothingin(dest));
            EXPECT_FALSE(fs::exists(dest));
        }
    }
}

// A container checksum covers the whole container: a failed one is
// reported by the entry found damaged, never by the backed-up folder's name.
TEST(fbbdemo_damage, a_failed_container_checksum_names_the_damaged_entry)
{
    quiet();
    const std::string data = "the data of a file";
    struct namecase {
        const char *name;
        hashcode recorded; // of the file "f"
        const char *named; // what the refusal says
    };
    const std::vector<namecase> table = {
        {"the file whose data differ from its hash", sha1(data + "x"),
         "data of 'f' does not match its recorded hash"},
        {"no file's data differ", sha1(data), "the object of the backed-up folder (bytes 0 to "},
    };
    for (const namecase &t : table) {
        SCOPED_TRACE(t.name);
        crafted a;
        ASSERT_NO_FATAL_FAILURE(a.add(oldid, [&](writer &c) {
            file(c, "ok", data, sha1(data), 21);
            file(c, "f", data, t.recorded);
        }));
        // A checksum over the whole container that its bytes do not give.
        ASSERT_NO_FATAL_FAILURE(
            exec(a.metadata(oldid), "INSERT INTO tbl_file_idx_records(rec_index, file_name) VALUES(1, '/');"
                                    "INSERT INTO tbl_file_idx_offsets VALUES(1, 0);"
                                    "INSERT INTO tbl_file_idx_stats VALUES(1, " +
                                        std::to_string(fs::file_size(a.container(oldid))) + ", 1, 1);"));
        std::string why;
        try {
            fbbdemo::checkbackup(a.root, oldid);
        } catch (const std::runtime_error &e) {
            why = e.what();
        }
        EXPECT_NE(why.find(t.named), std::string::npos) << why;
        EXPECT_EQ(why.find("'/'"), std::string::npos) << why;
        std::string dest = a.dir.file("dest");
        outcome refused = fbbdemo("restore " + q(a.root) + " " + q(dest) + " --backup " + oldid);
        EXPECT_EQ(refused.code, 2) << refused.out;
        EXPECT_NE(refused.out.find(t.named), std::string::npos) << refused.out;
        EXPECT_EQ(refused.out.find("'/'"), std::string::npos) << refused.out;
        EXPECT_TRUE(nothingin(dest));
    }
}

} // namespace
