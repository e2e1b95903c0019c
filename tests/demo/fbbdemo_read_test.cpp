// The reading side of fbbdemo against backups the demo itself makes: a
// complete backup reads back equal to its source, a damaged, cut or
// uncommitted one is refused with its id named, the earlier good backup
// still reads, and an incremental on a damaged base reads its files again.
#include "demo/fbbdemo_read.h"
#include "quillet/base/debug.h"
#include "tests/support/filetext.h"
#include "tests/support/tempdir.h"
#include "tests/support/textfiles.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <sqlite3.h>
#include <stdio.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace
{

using tree = std::map<std::string, std::string>; // path -> content, "<dir>" for a folder

struct outcome {
    int code = -1;
    std::string out; // standard output and error
};

outcome fbbdemo(const std::string &args)
{
    auto [code, out] = kptest::command_result(std::string("'") + KP_FBBDEMO + "' " + args);
    return outcome{code, out};
}

std::string shellarg(const std::string &s)
{
    return "'" + s + "'";
}

void writefile(const fs::path &p, const std::string &bytes)
{
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), (std::streamsize)bytes.size());
}

tree ondisk(const fs::path &root)
{
    tree t;
    for (const fs::directory_entry &e : fs::recursive_directory_iterator(root)) {
        std::string rel = fs::relative(e.path(), root).string();
        t[rel] = e.is_directory() ? "<dir>" : kptest::filetext(e.path().string());
    }
    return t;
}

// What a backup holds, read with every check; the engine's hidden folder is left out.
tree inbackup(const std::string &appliance, const std::string &id)
{
    tree t;
    fbbdemo::readbackup(appliance, id,
                        [&](const fbbdemo::object &o, const DIRELEM &e, fbbdemo::nextpiece &next) {
                            EXPECT_EQ(o.isdir, e.isdir()) << o.path;
                            if (o.path == "." || o.path.rfind(".system_info", 0) == 0) return;
                            std::string bytes;
                            fileref piece;
                            while (next(piece))
                                bytes += fbbdemo::bytesof(piece);
                            t[o.path] = o.isdir ? "<dir>" : bytes;
                        });
    return t;
}

// The container reader's trace lines go to a debug log that writes nothing.
void quiet()
{
    delete debug::setglobal(new debug("fbbdemo_read_test", 0, false, false));
}

// The message of what fn throws; empty when it throws nothing.
std::string thrown(const std::function<void()> &fn)
{
    try {
        fn();
    } catch (const std::exception &e) {
        return e.what();
    }
    return std::string();
}

// A small tree: a file that changes, a larger file that an incremental
// reuses (with a mark to find its bytes by), an empty file, a nested folder.
struct fixture {
    kptest::tempdir dir;
    fs::path src = dir.file("src");
    std::string appliance = dir.file("appliance");
    const std::string mark = "DAMAGE-MARK-0123456789";

    fixture()
    {
        fs::create_directories(src / "sub/deep");
        writefile(src / "notes.txt", "first\n");
        std::string big;
        for (unsigned i = 0; big.size() < 200000; i++)
            big += std::to_string(i * 2654435761u) + ",";
        big.insert(50000, mark);
        writefile(src / "sub/big.bin", big);
        writefile(src / "sub/empty", "");
        writefile(src / "sub/deep/leaf.txt", "leaf\n");
    }
    // Runs a backup; the new backup's id.
    std::string backup(bool incremental)
    {
        outcome r = fbbdemo("backup " + shellarg(src.string()) + " " + shellarg(appliance) +
                            (incremental ? " --incremental" : ""));
        EXPECT_EQ(r.code, 0) << r.out;
        size_t at = r.out.find("backup ");
        while (at != std::string::npos && !isdigit((unsigned char)r.out[at + 7]))
            at = r.out.find("backup ", at + 1);
        EXPECT_NE(at, std::string::npos) << r.out;
        if (at == std::string::npos) return std::string();
        return r.out.substr(at + 7, r.out.find(' ', at + 7) - at - 7);
    }
    fs::path container(const std::string &id) const { return onefile("data_ss", id + ".ss"); }
    fs::path metadata(const std::string &id) const { return onefile("meta_rec", id + ".rec"); }
    fs::path onefile(const char *kind, const std::string &name) const
    {
        for (const fs::directory_entry &e :
             fs::recursive_directory_iterator(fs::path(appliance) / "demo/fbbdemo/1/2.0" / kind))
            if (e.path().filename() == name) return e.path();
        ADD_FAILURE() << "no " << name;
        return fs::path();
    }
    std::string log() const { return kptest::filetext(appliance + "/.agent/logs/fbbdemo.log"); }
};

// Runs one statement on an SQLite file; a single integer result, or -1.
long long sql(const fs::path &file, const std::string &statement)
{
    sqlite3 *db = nullptr;
    long long v = -1;
    if (sqlite3_open(file.c_str(), &db) == SQLITE_OK) {
        sqlite3_stmt *s = nullptr;
        if (sqlite3_prepare_v2(db, statement.c_str(), -1, &s, nullptr) == SQLITE_OK &&
            sqlite3_step(s) == SQLITE_ROW)
            v = sqlite3_column_int64(s, 0);
        sqlite3_finalize(s);
    }
    sqlite3_close(db);
    return v;
}

// The appliance stand-in's tool for stored bytes, built beside the demo.
std::string storedtool()
{
    return (fs::path(KP_FBBDEMO).parent_path() / ".." / "platform" / "zqpstub").string();
}

// Inverts count bytes of file where the appliance stand-in stores them (its zqpstub tool), so
// that every file sharing them reads the damage.
void flip(const fs::path &file, long long offset, int count)
{
    ASSERT_EQ(system(("'" + storedtool() + "' xor '" + file.string() + "' " + std::to_string(offset) + " " +
                      std::to_string(count))
                         .c_str()),
              0);
}

// A stored file's bytes as the stand-in reads them: a copied range may lie in another file.
std::string storedtext(const fs::path &file)
{
    auto [code, out] =
        kptest::command_result("{ '" + storedtool() + "' cat '" + file.string() + "' 2>/dev/null; }");
    EXPECT_EQ(code, 0) << file;
    return out;
}

TEST(fbbdemo_read, full_and_incremental_read_back_equal_to_their_source)
{
    quiet();
    fixture f;
    std::string full = f.backup(false);
    tree first = ondisk(f.src);
    writefile(f.src / "notes.txt", "first\nsecond\n");
    std::string incr = f.backup(true);
    tree second = ondisk(f.src);

    EXPECT_EQ(fbbdemo::complete_backups(f.appliance), (std::vector<std::string>{incr, full}));
    EXPECT_EQ(fbbdemo::pick_backup(f.appliance, ""), incr);
    EXPECT_EQ(fbbdemo::pick_backup(f.appliance, full), full);
    EXPECT_EQ(inbackup(f.appliance, full), first);
    EXPECT_EQ(inbackup(f.appliance, incr), second);
    EXPECT_EQ(thrown([&] { fbbdemo::checkbackup(f.appliance, incr); }), "");
    // The incremental copied the unchanged files: the reuse checks found its base intact.
    EXPECT_EQ(f.log().find("is damaged"), std::string::npos);

    EXPECT_NE(thrown([&] { fbbdemo::pick_backup(f.appliance, "123"); }).find("no backup 123"),
              std::string::npos);
    EXPECT_NE(thrown([&] { fbbdemo::pick_backup(f.appliance, "../x"); }).find("not a backup id"),
              std::string::npos);
    kptest::tempdir empty;
    EXPECT_NE(thrown([&] { fbbdemo::pick_backup(empty.path(), ""); }).find("no complete backup"),
              std::string::npos);
}

// Damage of the newest backup: reading it fails naming it, the earlier good
// backup still reads, and the next incremental neither copies the damage nor
// builds on a backup that did not end.
TEST(fbbdemo_read, damaged_or_partial_backups_are_refused_and_never_copied_forward)
{
    quiet();
    struct damage {
        const char *name;
        // Damages the backup id of the fixture.
        std::function<void(fixture &, const std::string &id)> apply;
        bool looks_complete; // its catalogue, metadata and container end are all there
        // A change before the next incremental (none: nothing changes).
        std::function<void(fixture &)> change = nullptr;
        bool completed = true; // the run completed: its catalogue row is there
    };
    auto flipmark = [](fixture &f, const std::string &id) {
        std::string bytes = storedtext(f.container(id));
        size_t at = bytes.find(f.mark);
        ASSERT_NE(at, std::string::npos);
        flip(f.container(id), (long long)at, 3);
    };
    const std::vector<damage> table = {
        {"data bytes flipped", flipmark, true},
        // Only the mode changes: the entry would keep its old data.
        {"data bytes flipped, then a metadata-only change", flipmark, true,
         [](fixture &f) {
             fs::permissions(f.src / "sub/big.bin", fs::perms::owner_read | fs::perms::owner_write);
         }},
        {"top directory record flipped",
         [](fixture &f, const std::string &id) { flip(f.container(id), 40, 8); }, true},
        {"cut at an object boundary",
         [](fixture &f, const std::string &id) {
             // The index is read from a copy as the library serves it: what the incremental
             // shares with its parent's is a hole in its own file.
             const fs::path index = f.dir.file("index copy.rec");
             writefile(index, storedtext(f.metadata(id)));
             long long at = sql(index, "SELECT o.offset FROM tbl_file_idx_records r JOIN "
                                       "tbl_file_idx_offsets o USING(rec_index) WHERE r.file_name = 'sub'");
             ASSERT_GT(at, 0);
             fs::resize_file(f.container(id), (uintmax_t)at);
         },
         false},
        {"tail cut",
         [](fixture &f, const std::string &id) {
             fs::resize_file(f.container(id), fs::file_size(f.container(id)) - 100);
         },
         false},
        {"metadata file deleted", [](fixture &f, const std::string &id) { fs::remove(f.metadata(id)); },
         false},
        {"no catalogue row (a killed run)",
         [](fixture &f, const std::string &id) {
             sql(f.appliance + "/.agent/settings/fwdb.rec",
                 "DELETE FROM tbl_backups WHERE transactionID = " + id);
         },
         false, nullptr, false},
    };
    for (const damage &d : table) {
        SCOPED_TRACE(d.name);
        fixture f;
        std::string good = f.backup(false);
        tree first = ondisk(f.src);
        writefile(f.src / "notes.txt", "first\nsecond\n");
        // big.bin and the top folder are stored again, not copied: bytes copied forward are kept
        // once for both backups, and the damage below must be the newer backup's alone.
        for (const fs::path &p : {f.src / "sub/big.bin", f.src})
            fs::last_write_time(p, fs::last_write_time(p) - std::chrono::hours(1));
        std::string bad = f.backup(true);
        tree second = ondisk(f.src);
        d.apply(f, bad);

        std::string why = thrown([&] { inbackup(f.appliance, bad); });
        EXPECT_NE(why.find("backup " + bad), std::string::npos) << why;
        EXPECT_NE(thrown([&] { fbbdemo::checkbackup(f.appliance, bad); }), "");
        // The newest complete backup is what list and verify read; a newer
        // one that completed and is now cut is named first.
        outcome list = fbbdemo("list " + shellarg(f.appliance));
        outcome verify = fbbdemo("verify " + shellarg(f.src.string()) + " " + shellarg(f.appliance));
        if (d.looks_complete) {
            EXPECT_EQ(fbbdemo::pick_backup(f.appliance, ""), bad);
            EXPECT_NE(list.code, 0) << list.out;
            EXPECT_NE(list.out.find("backup " + bad), std::string::npos) << list.out;
            EXPECT_NE(verify.code, 0) << verify.out;
            EXPECT_NE(verify.out.find("backup " + bad), std::string::npos) << verify.out;
        } else {
            EXPECT_EQ(fbbdemo::complete_backups(f.appliance), std::vector<std::string>{good});
            EXPECT_NE(thrown([&] { fbbdemo::pick_backup(f.appliance, bad); }).find("not complete"),
                      std::string::npos);
            EXPECT_EQ(list.code, d.completed ? 1 : 0) << list.out;
            EXPECT_EQ(list.out.find("backup " + bad + " is damaged; reading backup " + good) !=
                          std::string::npos,
                      d.completed)
                << list.out;
            EXPECT_NE(list.out.find("notes.txt"), std::string::npos) << list.out;
        }
        EXPECT_EQ(inbackup(f.appliance, good), first);

        // Nothing (or only metadata) changed since: an incremental would copy every file it may.
        if (d.change) d.change(f);
        std::string next = f.backup(true);
        EXPECT_EQ(inbackup(f.appliance, next), second);
        EXPECT_EQ(fbbdemo::pick_backup(f.appliance, ""), next);
        if (d.looks_complete) {
            std::string log = f.log();
            // The damaged backup is named, whichever check finds the damage.
            EXPECT_NE(log.find("Backup '" + bad + "' of '"), std::string::npos) << log;
            // The older backup it builds on is intact, and not named.
            EXPECT_EQ(log.find("Backup '" + good + "' of '"), std::string::npos) << log;
        }
    }
}

// The checksum check takes data in words: one byte changed at any place in
// a word is found, and the backup reads again once the byte is put back.
TEST(fbbdemo_read, one_changed_byte_is_found_wherever_it_lies_in_a_word)
{
    quiet();
    fixture f;
    std::string id = f.backup(false);
    std::string bytes = kptest::filetext(f.container(id).string());
    size_t at = bytes.find(f.mark);
    ASSERT_NE(at, std::string::npos);
    for (int k = 0; k < 9; k++) {
        SCOPED_TRACE(k);
        ASSERT_NO_FATAL_FAILURE(flip(f.container(id), (long long)(at + k), 1));
        // The checksums of the objects holding it see it; the file's hash names the file.
        fbbdemo::findings found = fbbdemo::examine(f.appliance, id);
        EXPECT_EQ(found.damaged, std::vector<std::string>{"sub/big.bin"}) << found.why;
        EXPECT_FALSE(found.regions.empty());
        for (const std::string &r : found.regions)
            EXPECT_NE(r.find(") is damaged (checksum "), std::string::npos) << r;
        std::string why = thrown([&] { fbbdemo::checkbackup(f.appliance, id); });
        EXPECT_NE(why.find("data of 'sub/big.bin' does not match its recorded hash"), std::string::npos)
            << why;
        ASSERT_NO_FATAL_FAILURE(flip(f.container(id), (long long)(at + k), 1));
        EXPECT_EQ(thrown([&] { fbbdemo::checkbackup(f.appliance, id); }), "");
    }
}

// The checksum check reads a container in large pieces that hold many small
// objects: a byte changed on either side of a piece's end, or in the last
// object, is found, and the backup reads again once it is put back.
TEST(fbbdemo_read, a_changed_byte_among_many_small_objects_is_found_wherever_the_reads_end)
{
    quiet();
    fixture f;
    fs::create_directories(f.src / "many");
    for (int i = 0; i < 700; i++) {
        std::string text;
        for (unsigned k = 0; text.size() < 2000; k++)
            text += std::to_string((i + 1) * 40503u + k * 2654435761u) + ";";
        writefile(f.src / "many" / ("f" + std::to_string(1000 + i)), text);
    }
    std::string id = f.backup(false);
    const long long size = (long long)fs::file_size(f.container(id));
    ASSERT_GT(size, (1LL << 20) + 65536);
    EXPECT_EQ(thrown([&] { fbbdemo::checkbackup(f.appliance, id); }), "");
    for (long long at : {(1LL << 20) - 1, 1LL << 20, (1LL << 20) + 1, size - 4096}) {
        SCOPED_TRACE(at);
        ASSERT_NO_FATAL_FAILURE(flip(f.container(id), at, 1));
        fbbdemo::findings found = fbbdemo::examine(f.appliance, id);
        EXPECT_FALSE(found.regions.empty()) << found.why;
        for (const std::string &r : found.regions)
            EXPECT_NE(r.find(") is damaged (checksum "), std::string::npos) << r;
        EXPECT_NE(thrown([&] { fbbdemo::checkbackup(f.appliance, id); }), "");
        ASSERT_NO_FATAL_FAILURE(flip(f.container(id), at, 1));
        EXPECT_EQ(thrown([&] { fbbdemo::checkbackup(f.appliance, id); }), "");
    }
}

} // namespace
