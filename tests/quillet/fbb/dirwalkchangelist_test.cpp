// The change-list walker over the file index of a backup that the demo
// program makes of a fixture folder and a change list made with the sqlite3
// shell, the folder changed to match: per entry carried over from the index
// (the file is gone from the folder and still comes with the index's
// values), read from the folder, left out, or added in the second phase.
// The directory equal to the root, one below it and one outside it.
#include "quillet/fbb/dirwalkchangelist.h"
#include "quillet/fbb/savesetinfo.h"
#include "tests/quillet/fbb/contextfixture.h"
#include "tests/support/tempdir.h"
#include "tests/support/textfiles.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <stdio.h>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace
{

void writefile(const std::string &p, const std::string &bytes)
{
    // The stream is a temporary that closes at the end of the statement, so the bytes are in the
    // file before a following command reads it.
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

std::string sqlite(const std::string &db, const std::string &sql, const std::string &scratch)
{
    // The statements reach the shell tool through a file on its standard input, so the single
    // quotes inside the SQL never meet the quoting of the command line. Each call overwrites the
    // scratch file.
    writefile(scratch, sql + "\n");
    return kptest::command_output("sqlite3 '" + db + "' < '" + scratch + "'");
}

class changelistwalk : public fbbtest::contexttest
{
  protected:
    kptest::tempdir dir;
    std::string src, sub;
    // Filled after the backup and before the files are removed; for the removed ones it is the
    // only thing left to compare the index's values with.
    std::map<std::string, struct stat> before; // lstat of each file at backup time
    std::unique_ptr<workelem> w;
    savesetinfo *a = nullptr;

    // The order matters: the backup and the lstat calls need the untouched folder, the index is
    // copied from the finished backup, and only then is the folder changed to match the change
    // list.
    void SetUp() override
    {
        // A fatal failure inside a called function returns only from that function; the wrapper
        // stops this SetUp too, before ctx is used.
        ASSERT_NO_FATAL_FAILURE(contexttest::SetUp());
        src = dir.file("src");
        sub = src + "/sub";
        fs::create_directories(sub);
        for (const char *n : {"keep", "mod", "modsmall", "del", "ren_old", "joined", "unknown", "norec",
                              "again", "sub/x", "sub/y"})
            writefile(src + "/" + n, std::string("content of ") + n + "\n");
        std::string appliance = dir.file("appliance");
        // The demo's error output is merged into r, so the check for a missing index below can
        // print why the backup gave none.
        std::string r =
            kptest::command_output("'" KP_FBBDEMO "' backup '" + src + "' '" + appliance + "' 2>&1");
        std::string rec;
        for (const fs::directory_entry &e : fs::recursive_directory_iterator(appliance))
            if (e.path().extension() == ".rec" && e.path().string().find("meta_rec") != std::string::npos)
                rec = e.path().string();
        ASSERT_FALSE(rec.empty()) << r;
        for (const char *n : {"keep", "norec", "sub/y"}) {
            struct stat st;
            ASSERT_EQ(lstat((src + "/" + n).c_str(), &st), 0);
            before[n] = st;
        }
        // The previous index, one record without its statistics row.
        std::string index = dir.file("index.rec");
        // The edit below is made on a copy, and the backup's own metadata file stays as the demo
        // wrote it.
        fs::copy_file(rec, index);
        // The record is found by the ID computed from the full path. Only its statistics row is
        // deleted, so norec is still in the index but without values, and the walker has to read
        // it from the folder.
        std::string id = file_index_path_id(upath((src + "/norec").c_str())).c_str();
        sqlite(index,
               "DELETE FROM tbl_file_idx_stats WHERE rec_index = (SELECT rec_index FROM tbl_file_idx_records "
               "WHERE id = '" +
                   id + "');",
               dir.file("q.sql"));
        // The folder changed to match the change list; the unchanged files with
        // a record are removed, so that only the index can give their values.
        for (const char *n : {"keep", "sub/y", "del", "ren_old"})
            fs::remove(src + "/" + n);
        // again was removed and made again: the change list calls it new.
        for (const char *n : {"mod", "modsmall", "joined", "unknown", "again", "sub/x"})
            writefile(src + "/" + n, std::string("changed ") + n + " to a longer text\n");
        // The new name is written as a fresh file while ren_old is simply removed; to the walker
        // the two are linked only by their R rows.
        writefile(src + "/ren_new", "renamed\n");
        writefile(src + "/newf", "new\n");
        fs::create_directories(src + "/newdir");
        // The change list: the crawl and its sorted copy.
        std::string cl = dir.file("changes.db");
        // Files without a row, such as keep, norec and sub/y, count as unchanged. The two rows for
        // joined come out of the walker as "MM", while the sorted copy, keyed by filename, holds
        // that name once: 13 crawl rows give 12 sorted ones.
        sqlite(
            cl,
            "CREATE TABLE crawl_data (idx INTEGER, FileName TEXT, type TEXT, parentpath TEXT, size INTEGER, "
            "dirent_blob BLOB, stat_blob BLOB);"
            "INSERT INTO crawl_data (idx, FileName, type, parentpath) VALUES "
            "(1, 'mod', 'M', ''), (2, 'modsmall', 'm', ''), (3, 'del', 'D', ''), (4, 'ren_old', 'R', NULL),"
            "(5, 'ren_new', 'R', ''), (6, 'newf', 'N', ''), (7, 'joined', 'M', ''), (8, 'joined', 'M', ''),"
            "(9, 'unknown', 'X', ''), (10, 'sub/x', 'M', 'sub'), (11, 'newdir', 'N', ''),"
            "(12, 'sub/..', 'N', 'sub'), (13, 'again', 'N', '');"
            "CREATE TABLE crawl_data_sorted(filename TEXT, type TEXT DEFAULT 'N', parentpath TEXT, size "
            "INTEGER "
            "DEFAULT '0', PRIMARY KEY('filename'));"
            "INSERT OR IGNORE INTO crawl_data_sorted(filename, type, parentpath, size) SELECT filename, "
            "type, "
            "parentpath, size FROM crawl_data ORDER BY filename;",
            dir.file("q.sql"));
        a = new savesetinfo();
        a->assetname = src.c_str();
        a->level = 1;
        ctx->add_asset("S1", a);
        a->fileindex = file_index_impl::create(index.c_str(), 1);
        a->changelist = file_index_impl::create(cl.c_str(), 0);
        // The work element carries the ID under which the asset was added to the context, so the
        // two belong together.
        w = fbbtest::workfor("S1");
    }
    void TearDown() override
    {
        // Fixture members are destroyed only after TearDown, so without this the work element
        // would outlive the context that the base class deletes.
        w.reset();
        contexttest::TearDown();
    }
    // Every entry of directory d (walked with root) by name.
    std::map<std::string, DIRELEM> walk(const std::string &d, dirwalkchangelist **keep = nullptr)
    {
        DIRELEM de;
        de.setpath(upath(d.c_str()));
        // The root is always src, whatever directory is walked; that lets a test walk the root
        // itself, a directory below it or one outside it.
        dirwalkchangelist *walker =
            new dirwalkchangelist(de, upath(src.c_str()), nullptr, false, false, w.get(), ctx);
        std::map<std::string, DIRELEM> got;
        DIRELEM e;
        while (walker->getnext(e)) {
            // The map would silently replace a repeated name. This catches an entry handed out by
            // both phases, for example again, which is present in the folder and also listed as
            // new.
            EXPECT_EQ(got.count(e.getname().c_str()), 0u) << "twice: " << e.getname().c_str();
            got[e.getname().c_str()] = e;
        }
        // A caller that passes keep gets the walker along with its error state and has to delete
        // it; otherwise it is deleted here.
        if (keep != nullptr)
            *keep = walker;
        else
            delete walker;
        return got;
    }
};

TEST_F(changelistwalk, each_entry_is_carried_over_read_left_out_or_added_as_its_change_type_says)
{
    // Only carried, renamed and absent change what is checked below; read and added are both
    // compared with the file as it is in the folder now.
    enum how { carried, read, added, renamed, absent };
    struct row {
        const char *name;
        how what;
    } cases[] = {
        {"keep", carried},    {"mod", read},     {"modsmall", read}, {"del", absent},   {"ren_old", absent},
        {"ren_new", renamed}, {"newf", added},   {"joined", read},   {"unknown", read}, {"norec", read},
        {"sub", read},        {"newdir", added}, {"again", read},
    };
    dirwalkchangelist *walker = nullptr;
    std::map<std::string, DIRELEM> got = walk(src, &walker);
    EXPECT_EQ(walker->errorcode(), 0) << walker->errortext().c_str() << out.text();
    delete walker;
    size_t present = 0;
    for (const row &c : cases) {
        SCOPED_TRACE(c.name);
        auto it = got.find(c.name);
        if (c.what == absent) {
            EXPECT_EQ(it, got.end());
            continue;
        }
        // Of the 13 rows two are absent, so 11 entries are expected. The size check after the loop
        // then fails on an extra entry that no row names.
        present++;
        ASSERT_NE(it, got.end()) << out.text();
        const DIRELEM &e = it->second;
        std::string path = src + "/" + c.name;
        EXPECT_EQ(e.getpath().image('/'), ustring(path.c_str()));
        // Only the renamed entry carries this mark, in line with the ignore_changelist=true logged
        // for ren_new and the false logged for newf.
        EXPECT_EQ(e.fromwalk, c.what == renamed ? 1 : 0);
        if (c.what == carried) {
            const struct stat &st = before[c.name];
            // The file is gone, so the size, mode, owner and time below can come from nowhere but
            // the index.
            EXPECT_FALSE(fs::exists(path));
            EXPECT_EQ(e.known_unchanged, 1);
            EXPECT_EQ(e.file_size(), (uint64_t)st.st_size);
            EXPECT_EQ(e.get_mode(), (uint16_t)st.st_mode);
            EXPECT_EQ(e.get_uid(), st.st_uid);
            EXPECT_EQ(e.get_gid(), st.st_gid);
            EXPECT_EQ(e.base_mtime(), (uint32_t)st.st_mtime);
            ::location l = e.location();
            EXPECT_EQ(l.media, location::media_zqr);
            EXPECT_GT(l.coverage_size, 0) << "the data location of the previous backup";
            continue;
        }
        struct stat st;
        // The values are taken after the folder was changed. For mod the size went from 15 to 29
        // bytes, so a stale value from the index would show.
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        EXPECT_EQ(e.known_unchanged, 0);
        EXPECT_EQ(e.get_mode(), (uint16_t)st.st_mode);
        // The entry's inode is compared in 32 bits, so the wider value from lstat is cut down the
        // same way.
        EXPECT_EQ(e.get_inode(), (uint32_t)st.st_ino);
        if (!S_ISDIR(st.st_mode)) {
            EXPECT_EQ(e.file_size(), (uint64_t)st.st_size);
        }
    }
    EXPECT_EQ(got.size(), present) << out.text();
    EXPECT_EQ(out.channel_of("[NAS-Changelist]: Changelist entry for file=mod : M"), 3);
    // Two M rows for one file have to be read as a modification, which is why the check further
    // down rules out a warning about an unrecognized "MM".
    EXPECT_EQ(out.channel_of("[NAS-Changelist]: Changelist entry for file=joined : MM"), 3);
    // An unknown type is only warned about: the file is still read from the folder, as its row in
    // the table expects.
    EXPECT_EQ(out.channel_of("[NAS-Changelist]: Unrecognized change type detected: X, for entry: unknown"),
              2);
    EXPECT_FALSE(out.has("Unrecognized change type detected: MM"));
    EXPECT_EQ(out.channel_of("[NAS-Changelist]: Error on retrieving file stats from metarec for: norec."), 1);
    EXPECT_EQ(out.channel_of("[NAS-Changelist]: Changelist entry for file=" + src +
                             "/ren_new : R, ignore_changelist=true"),
              3);
    EXPECT_TRUE(
        out.has("[NAS-Changelist]: Changelist entry for file=" + src + "/newf : N, ignore_changelist=false"));
}

TEST_F(changelistwalk, a_directory_below_the_root_looks_its_children_up_by_their_relative_paths)
{
    std::map<std::string, DIRELEM> got = walk(sub);
    ASSERT_EQ(got.size(), 2u) << out.text();
    // The walker returns bare names while the change list and the saved values use sub/x and
    // sub/y. If the lookup used the bare name x, its M row would be missed and x would pass as
    // unchanged.
    EXPECT_EQ(got["y"].known_unchanged, 1);
    EXPECT_EQ(got["y"].file_size(), (uint64_t)before["sub/y"].st_size);
    EXPECT_EQ(got["x"].known_unchanged, 0);
    EXPECT_TRUE(out.has("[NAS-Changelist]: Changelist entry for file=sub/x : M"));
    // A crafted row of the second phase is not handed out, and it fails the asset.
    EXPECT_EQ(out.channel_of("[NAS-Changelist]: Changelist entry 'sub/..' is refused."), 1) << out.text();
    // The refusal goes beyond the log: the asset's status has to become a failure although both
    // real entries were returned.
    EXPECT_EQ(a->status, savesetinfo::FAILURE);
}

TEST_F(changelistwalk, a_directory_outside_the_root_or_an_asset_without_its_databases_is_an_error)
{
    dirwalkchangelist *walker = nullptr;
    // The directory is never created. The expected error is about the path having no relative form
    // under src, not about a failed read.
    std::map<std::string, DIRELEM> got = walk(dir.file("elsewhere"), &walker);
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(walker->errorcode(), 2);
    EXPECT_EQ(
        walker->errortext(),
        ustring(
            ("[NAS-Changelist]: Unable to get relative path for " + dir.file("elsewhere") + ".").c_str()));
    EXPECT_EQ(out.channel_of("Unable to get relative path for"), 1);
    delete walker;
    // Only the change list is dropped and the file index stays, so one missing database is enough
    // to end the walk with code 2 and no entries.
    a->changelist.reset();
    got = walk(src, &walker);
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(walker->errorcode(), 2);
    EXPECT_FALSE(walker->errortext().empty());
    delete walker;
}

} // namespace
