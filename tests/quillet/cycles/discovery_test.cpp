// Sub-asset discovery over generated trees: the folder rows as the sqlite3
// shell reads them (ids are the upper-case MD5 of the path text, sizes the
// bytes below each folder as find counts them), a second walk over a file
// left in place, filters, links, a file of another device, cancelling
// mid-walk, a root that is no folder, and the chunk selection's cases.
#include "quillet/cycles/discovery.h"

#include "tests/quillet/logcapture.h"
#include "tests/support/fdcapture.h"
#include "tests/support/tempdir.h"
#include "tests/support/textfiles.h"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The parent folder must already exist, since ofstream creates the file but no folders. An
// existing file is cut to the new length, and 0 bytes leaves an empty file.
void put(const std::string &path, size_t bytes)
{
    std::ofstream(path) << std::string(bytes, 'x');
}

// Makes one level only, so tests create parents before children. A folder that already exists is
// left as it is.
void folder(const std::string &path)
{
    mkdir(path.c_str(), 0755);
}

// The SQL stands inside double quotes on the command line, so its own literals use single quotes.
// Error text from sqlite3 is read along with the rows, so a failed query shows up in the
// comparison, and results keep their final newline.
std::string shell(const std::string &db, const std::string &sql)
{
    return kptest::command_output("sqlite3 '" + db + "' \"" + sql + "\" 2>&1");
}

// printf adds no newline, so the digest covers exactly the path text. The cut drops the file name
// column of md5sum, and substr drops the newline after the 32 digits.
std::string md5upper(const std::string &text)
{
    std::string out = kptest::command_output("printf %s '" + text + "' | md5sum | cut -c1-32 | tr a-f A-F");
    return out.substr(0, 32);
}

// The database path is a copy of its own, so it can still be read after the pool is released.
struct walk {
    boost::shared_ptr<Pool> pool;
    std::string db;
};

// Returns only after wait(), so totals, rows and chunks are read from a finished walk. The folder
// work/ must have been made in dir first.
walk run(const kptest::tempdir &dir, const std::string &root, const discovery_filter *filter = nullptr,
         uint64_t chunk = 100, int threshold = 90)
{
    walk w;
    w.pool = Pool::make(root, 4, chunk, filter, dir.file("work/"), threshold, discovery_progress(), nullptr);
    w.pool->wait();
    w.db = w.pool->database();
    return w;
}

// root is initialised from dir and so must be declared after it. The database goes to work, beside
// data and not below it, so its own bytes never enter the sizes being checked.
struct DiscoveryTest : ::testing::Test {
    kptest::tempdir dir;
    std::string root = dir.file("data");
    void SetUp() override
    {
        folder(dir.file("work"));
        folder(root);
    }
};

TEST_F(DiscoveryTest, FoldersAreRecordedWithTheBytesBelowThem)
{
    folder(root + "/a");
    put(root + "/a/f1", 10);
    put(root + "/a/f2", 20);
    put(root + "/f3", 5);
    // The trailing slash is dropped from the root text. This matters because ids are digests of
    // that text: with the slash kept, the root would get another id.
    walk w = run(dir, root + "/");
    EXPECT_EQ(w.pool->roottext(), root);
    EXPECT_EQ(w.pool->files(), 3u);
    EXPECT_EQ(w.pool->bytes(), 35u);
    // The root is not part of this count although it has a row: one folder here, two rows below.
    EXPECT_EQ(w.pool->folders(), 1u);
    EXPECT_EQ(shell(w.db, "PRAGMA journal_mode;"), "wal\n");
    std::string rows = shell(w.db, "select id, name, parentId, size, fullPath from list order by fullPath;");
    std::string rootid = md5upper(root), aid = md5upper(root + "/a");
    // The root's parentId is the digest of the folder above it, which has no row itself. Sizes
    // include everything below: 10 + 20 = 30 for a, and 5 more make 35 for the root.
    EXPECT_EQ(rows, rootid + "|data|" + md5upper(dir.path()) + "|35|" + root + "\n" + aid + "|a|" + rootid + "|30|" +
                        root + "/a\n");
    std::string prefix = dir.file("work/files_");
    EXPECT_EQ(w.db.substr(0, prefix.size()), prefix);
    EXPECT_EQ(w.db.substr(w.db.size() - 32), rootid);

    // The file stays; a second walk of the same root starts it afresh.
    w.pool.reset();
    // Walked without the slash this time, yet the same file is used. Equal rows show that nothing
    // was added to the old ones: the root stays at 35, not 70.
    walk again = run(dir, root);
    EXPECT_EQ(again.db, w.db);
    EXPECT_EQ(shell(again.db, "select id, name, parentId, size, fullPath from list order by fullPath;"), rows);
}

TEST_F(DiscoveryTest, ADeepTreeAddsUpAsFindCountsIt)
{
    std::string p = root;
    for (int level = 0; level < 20; level++) {
        p += "/l" + std::to_string(level);
        folder(p);
        put(p + "/f", 100 + level);
        folder(p + "/side");
        // At level 0 this file is empty, so its side folder has size 0 and must still get a row.
        put(p + "/side/g", 7 * level);
    }
    // Both links lie inside the counted tree. Following the second would count all of l0 twice,
    // while find with -type f leaves both out.
    ASSERT_EQ(symlink((root + "/l0/f").c_str(), (root + "/link-to-file").c_str()), 0);
    ASSERT_EQ(symlink((root + "/l0").c_str(), (root + "/link-to-folder").c_str()), 0);
    walk w = run(dir, root);
    std::string total =
        kptest::command_output("find '" + root + "' -type f -printf '%s\\n' | awk '{s+=$1} END {print s}'");
    EXPECT_EQ(std::to_string(w.pool->bytes()) + "\n", total);
    EXPECT_EQ(shell(w.db, "select size from list where fullPath='" + root + "';"), total);
    std::string deep = root;
    for (int level = 0; level < 20; level++)
        deep += "/l" + std::to_string(level);
    // The deepest folder, level 19, holds 100 + 19 = 119 bytes in f and 7 * 19 = 133 in side/g,
    // together 252.
    EXPECT_EQ(shell(w.db, "select size from list where fullPath='" + deep + "';"), "252\n");
    // 20 nested folders, their 20 side folders and the root.
    EXPECT_EQ(shell(w.db, "select count(*) from list;"), "41\n");
    EXPECT_EQ(shell(w.db, "select count(*) from list where fullPath like '%link%';"), "0\n");
    // Every row but the root's names an existing parent row.
    EXPECT_EQ(shell(w.db, "select count(*) from list c where fullPath != '" + root +
                              "' and not exists (select 1 from list p where p.id = c.parentId);"),
              "0\n");
}

// excludes compares by text prefix, not by path component: "/skip" also covers "/skip/b", and an
// empty prefix would exclude every path. includes refuses just the one exact path in notroot.
struct skipfolder : discovery_filter {
    std::string skipped, notroot;
    bool includes(const std::string &, const std::string &path, bool) const override { return path != notroot; }
    bool excludes(const std::string &, const std::string &path, bool) const override
    {
        return path.compare(0, skipped.size(), skipped) == 0;
    }
};

TEST_F(DiscoveryTest, FiltersLeaveOutFoldersAndFiles)
{
    folder(root + "/keep");
    folder(root + "/skip");
    put(root + "/keep/a", 10);
    put(root + "/keep/skip-me", 1000);
    put(root + "/skip/b", 20);
    skipfolder f;
    f.skipped = root + "/skip";
    f.notroot = root; // the root's own task records nothing
    // The 20 bytes in skip are left out. The root still gets its row, with the 1010 bytes that
    // keep adds to it.
    walk w = run(dir, root, &f);
    EXPECT_EQ(shell(w.db, "select fullPath, size from list order by fullPath;"),
              root + "|1010\n" + root + "/keep|1010\n");
    f.skipped = root + "/keep/skip";
    // The prefix now matches the file skip-me and no folder, so keep falls to 10 and skip counts
    // again with 20. The first pool is released only when this second walk has ended, because the
    // right side is evaluated first.
    w = run(dir, root, &f);
    EXPECT_EQ(shell(w.db, "select fullPath, size from list order by fullPath;"),
              root + "|30\n" + root + "/keep|10\n" + root + "/skip|20\n");
}

TEST_F(DiscoveryTest, AFileOfAnotherDeviceIsNotCounted)
{
    if (geteuid() != 0) GTEST_SKIP() << "a bind mount needs root";
    kptest::tempdir other;
    std::string shm = "/dev/shm/kpdiscovery." + std::to_string(getpid());
    put(shm, 5000);
    // A file bind mount needs an existing file as its target. The 1 byte here is hidden while the
    // mount stands, so neither it nor the 5000 may appear in the total of 3.
    put(root + "/mounted", 1);
    put(root + "/plain", 3);
    if (mount(shm.c_str(), (root + "/mounted").c_str(), nullptr, MS_BIND, nullptr) != 0) {
        unlink(shm.c_str());
        GTEST_SKIP() << "bind mount refused";
    }
    walk w = run(dir, root);
    // Unmounted before the checks, so that the mount is gone when the temporary folder is removed.
    // The shm file lies outside that folder and needs its own unlink.
    umount((root + "/mounted").c_str());
    unlink(shm.c_str());
    EXPECT_EQ(w.pool->bytes(), 3u);
    EXPECT_EQ(shell(w.db, "select size from list;"), "3\n");
}

TEST_F(DiscoveryTest, CancellingMidWalkStillLetsWaitReturn)
{
    for (int i = 0; i < 30; i++) {
        folder(root + "/d" + std::to_string(i));
        put(root + "/d" + std::to_string(i) + "/f", 1);
    }
    kptest::logcapture log;
    // The flag, the mutex and the counter are declared before the pool, so they outlive it while
    // it holds pointers and references to them.
    volatile char cancelled = 0;
    std::mutex guard;
    int calls = 0;
    auto progress = [&](uint64_t, uint64_t, const std::string &) {
        std::lock_guard<std::mutex> hold(guard);
        if (++calls == 3) cancelled = 1;
    };
    auto pool = Pool::make(root, 2, 100, nullptr, dir.file("work/"), 90, progress, &cancelled);
    pool->wait();
    EXPECT_EQ(cancelled, 1);
    EXPECT_GT(log.count("Job has been cancelled during the discovery of the folder '"), 0);
    EXPECT_GT(log.count("' for the asset '" + root + "'."), 0);
    // Folders not finished are not recorded: nothing at all, or fewer than all.
    if (access(pool->database().c_str(), F_OK) == 0) {
        // 31 would be all of them: 30 folders and the root. The file is checked for first because
        // stoi throws on the error text that sqlite3 gives for a missing table.
        EXPECT_LT(std::stoi(shell(pool->database(), "select count(*) from list;")), 31);
    }
}

TEST_F(DiscoveryTest, ProgressSeesTheFoldersAndTotals)
{
    folder(root + "/a");
    put(root + "/a/f", 10);
    put(root + "/g", 5);
    std::mutex guard;
    std::vector<std::string> folders;
    uint64_t most = 0;
    auto progress = [&](uint64_t files, uint64_t bytes, const std::string &path) {
        std::lock_guard<std::mutex> hold(guard);
        folders.push_back(path);
        most = std::max(most, bytes);
        // Calls may come before the walk has ended, so the totals are checked only against their
        // upper bounds, 2 files and 15 bytes.
        EXPECT_LE(files, 2u);
    };
    auto pool = Pool::make(root, 2, 100, nullptr, dir.file("work/"), 90, progress, nullptr);
    pool->wait();
    EXPECT_NE(std::find(folders.begin(), folders.end(), root), folders.end());
    EXPECT_NE(std::find(folders.begin(), folders.end(), root + "/a"), folders.end());
    EXPECT_LE(most, 15u);
}

TEST_F(DiscoveryTest, ARootThatIsNoFolderThrows)
{
    put(dir.file("plain"), 1);
    // make() itself must throw, for a plain file as for a missing path; wait() is never reached.
    for (std::string bad : {dir.file("plain"), dir.file("missing")})
        EXPECT_THROW(Pool::make(bad, 2, 100, nullptr, dir.file("work/"), 90, discovery_progress(), nullptr),
                     std::runtime_error)
            << bad;
}

TEST_F(DiscoveryTest, ChunksFollowTheSizeAndThreshold)
{
    struct row {
        const char *what;
        size_t own, child; // bytes in the root itself and in its one child "c"
        uint64_t chunk;
        // Listed in ascending size, because the result is sorted before it is compared. The sizes
        // of a row add up to own + child, as in 30 + 250 = 280, so no byte is lost or put in two
        // chunks.
        std::vector<std::pair<uint64_t, std::vector<std::string>>> want; // size, excluded (relative)
    } rows[] = {
        {"child folded back", 30, 120, 100, {{150, {}}}},
        {"folder keeps enough", 150, 250, 100, {{150, {"/c"}}, {250, {}}}},
        {"child too big to fold", 30, 250, 100, {{30, {"/c"}}, {250, {}}}},
        {"nothing of its own", 0, 250, 100, {{250, {}}}},
        {"chunk size 0: the whole asset", 40, 60, 0, {{100, {}}}},
    };
    for (const row &r : rows) {
        kptest::tempdir t;
        folder(t.file("work"));
        std::string top = t.file("top");
        folder(top);
        folder(top + "/c");
        // Without bytes of its own the root gets no file at all, not an empty one.
        if (r.own) put(top + "/own", r.own);
        put(top + "/c/f", r.child);
        walk w = run(t, top, nullptr, r.chunk, 90);
        std::vector<subasset_chunk> got = w.pool->chunks();
        std::vector<std::pair<uint64_t, std::vector<std::string>>> seen;
        for (const subasset_chunk &c : got) {
            std::vector<std::string> ex;
            for (const std::string &e : c.excluded)
                ex.push_back(e.substr(top.size()));
            seen.push_back({c.size, ex});
            EXPECT_TRUE(c.second.empty() && c.text.empty());
        }
        std::sort(seen.begin(), seen.end());
        EXPECT_EQ(seen, r.want) << r.what;
        // Chunking does not change what is recorded: the root and c have their rows even when they
        // share one chunk.
        EXPECT_EQ(shell(w.db, "select count(*) from list;"), "2\n") << r.what;
    }
}

TEST_F(DiscoveryTest, ChunksOfSiblingsComeSmallestFirst)
{
    // The sizes follow neither the order of creation nor that of the names, so y, z, x can only
    // come from sorting by size.
    for (auto [name, bytes] : {std::pair<const char *, size_t>{"x", 300}, {"y", 120}, {"z", 200}}) {
        folder(root + "/" + name);
        put(root + "/" + name + "/f", bytes);
    }
    put(root + "/own", 200);
    walk w = run(dir, root);
    std::vector<subasset_chunk> got = w.pool->chunks();
    ASSERT_EQ(got.size(), 4u);
    std::vector<std::pair<std::string, uint64_t>> order;
    for (const subasset_chunk &c : got)
        order.push_back({c.path.substr(root.size()), c.size});
    // The root group and the group of the root's children, each ascending.
    auto y = std::find(order.begin(), order.end(), std::make_pair(std::string("/y"), (uint64_t)120));
    ASSERT_NE(y, order.end());
    EXPECT_EQ(*(y + 1), std::make_pair(std::string("/z"), (uint64_t)200));
    EXPECT_EQ(*(y + 2), std::make_pair(std::string("/x"), (uint64_t)300));
    // The root's own chunk, whose relative path is empty, may stand before or after its children's
    // group, so it is searched for anywhere.
    EXPECT_NE(std::find(order.begin(), order.end(), std::make_pair(std::string(""), (uint64_t)200)), order.end());
}

} // namespace
