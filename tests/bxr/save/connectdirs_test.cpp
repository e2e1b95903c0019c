// The direntry cache: a child is found whatever trailing separators either
// name carries, also beside names that sort between its spellings; exact
// names are added once and removed exactly; a rebuilt cache holds the whole
// entry list; and deeper paths are climbed first. Then the connecting
// directories of saved paths in a generated tree, saved through a direct
// session into memory: each folder once, deepest first, with its whole
// listing and the saved child's current kind and file id; recovered into a
// fresh folder they come back with their modes, owners and times; a mount
// point is recorded as an empty folder.
#include "bxr/libasm/asmconndir.h"
#include "bxr/libasm/asmfops.h"
#include "bxr/libasm/asmsv.h"
#include "bxr/save/connectdirs.h"
#include "liblocal/kp_attrlist.h"
#include "liblocal/kp_path.h"
#include "tests/bxr/save/conndir_session.h"
#include "tests/support/mountpoints.h"
#include "tests/support/privatens.h"
#include "tests/support/tempdir.h"

#include <algorithm>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <sched.h>
#include <stdlib.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{

struct folder {
    asm_sv sv;
    folder(std::initializer_list<std::pair<const char *, unsigned long>> entries)
    {
        asm_sv_init(&sv);
        for (auto &e : entries) {
            asm_sv_add_entry(&sv, e.first, e.second);
            if (sv.sv_direl_cache == nullptr)
                direl_cache_rebuild(&sv);
            else
                add_direntry(&sv);
        }
    }
    ~folder()
    {
        discard_direl_cache(&sv.sv_direl_cache);
        asm_sv_free_entries(&sv);
    }
    // The file id of the entry the look-up finds, or -1.
    long find(const char *name)
    {
        auto *e = (ndirentry *)htable_search_cmp(sv.sv_direl_cache, name, direl_cache_name_cmp);
        return e == nullptr ? -1 : (long)e->fileno;
    }
};

TEST(DirelCache, FindsAChildWhateverItsSeparators)
{
    // "a ec" shares the bucket of "a" and sorts before "a/" by strcmp.
    folder f{{"a ec", 1}, {"a/", 2}, {"a.b", 3}, {"mnt//", 4}, {"file", 5}, {"a0", 6}};
    struct {
        const char *look;
        long fileno;
    } cases[] = {{"a", 2},    {"a//", 2},   {"a ec", 1}, {"a.b/", 3}, {"mnt", 4},
                 {"mnt/", 4}, {"file/", 5}, {"a0", 6},   {"b", -1},   {"a.", -1}};
    for (auto &c : cases)
        EXPECT_EQ(f.find(c.look), c.fileno) << c.look;
    EXPECT_EQ(direl_cache_hash("a"), direl_cache_hash("a//"));
    EXPECT_EQ(direl_cache_hash("a"), direl_cache_hash("a ec"));
    EXPECT_EQ(direl_cache_hash("/"), direl_cache_hash("//"));
    EXPECT_NE(direl_cache_hash("/"), direl_cache_hash(""));
}

TEST(DirelCache, ExactNamesAreAddedOnceAndRemovedExactly)
{
    folder f{{"x/", 7}};
    ndirentry again = {(char *)"x/", 8, nullptr};
    EXPECT_EQ(direl_cache_add(f.sv.sv_direl_cache, &again), 0);
    EXPECT_EQ(htable_count(f.sv.sv_direl_cache), 1);
    EXPECT_EQ(f.find("x"), 7);
    ndirentry plain = {(char *)"x", 9, nullptr};
    EXPECT_EQ(direl_cache_remove(f.sv.sv_direl_cache, &plain), 49);
    EXPECT_EQ(direl_cache_remove(f.sv.sv_direl_cache, f.sv.entries), 0);
    EXPECT_EQ(f.find("x"), -1);
    EXPECT_EQ(direl_cache_add(nullptr, &plain), 31);
    EXPECT_EQ(direl_cache_remove(nullptr, &plain), 49);
}

TEST(DirelCache, ARebuildHoldsTheWholeListAndRemovalFreesIt)
{
    folder f{};
    for (int i = 0; i < 1000; i++)
        asm_sv_add_entry(&f.sv, ("e" + std::to_string(i) + (i % 3 ? "" : "/")).c_str(), (unsigned long)i);
    direl_cache_rebuild(&f.sv);
    ASSERT_NE(f.sv.sv_direl_cache, nullptr);
    EXPECT_EQ(htable_count(f.sv.sv_direl_cache), 1000);
    EXPECT_EQ(f.find("e999"), 999);
    EXPECT_EQ(f.find("e300//"), 300);
    direl_cache_remove_list(f.sv.sv_direl_cache, f.sv.entries);
    f.sv.entries = nullptr;
    f.sv.entries_tail = &f.sv.entries;
    EXPECT_EQ(htable_count(f.sv.sv_direl_cache), 0);
}

TEST(PathDepth, DeeperPathsComeFirstThenByName)
{
    std::vector<const char *> paths = {"/a/x", "/a/b/c", "/z", "/a/b", "/a/b/a"};
    qsort(paths.data(), paths.size(), sizeof(char *), pathdepth_cmp);
    std::string got;
    for (const char *p : paths)
        got += std::string(p) + " ";
    EXPECT_EQ(got, "/a/b/a /a/b/c /a/b /a/x /z ");
}

// ---- the folders above saved paths ----

std::string sh(const std::string &cmd)
{
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr) return out;
    char b[4096];
    for (size_t n; (n = fread(b, 1, sizeof b, p)) > 0;)
        out.append(b, n);
    pclose(p);
    return out;
}

unsigned long inode(const std::string &p)
{
    struct stat st;
    EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
    return (unsigned long)st.st_ino;
}

class Conndirs : public ::testing::Test
{
  protected:
    kptest::tempdir dir;
    std::string top, root; // top: the stop path; root: the tree below it
    asm_sv svp;
    asm_save_ctx ctx{};
    savelist_node *list = nullptr;
    int home = -1;
    void SetUp() override
    {
        home = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        char real[4096];
        ASSERT_NE(realpath(dir.path().c_str(), real), nullptr);
        top = real;
        root = top + "/tree";
        // root/a/b/{c,other}, root/a/{x/,y}; folders with modes of their own
        ASSERT_EQ(mkdir(root.c_str(), 0751), 0);
        ASSERT_EQ(mkdir((root + "/a").c_str(), 0750), 0);
        ASSERT_EQ(mkdir((root + "/a/b").c_str(), 0710), 0);
        ASSERT_EQ(mkdir((root + "/a/x").c_str(), 0755), 0);
        std::ofstream(root + "/a/b/c") << "c";
        std::ofstream(root + "/a/b/other") << "other";
        std::ofstream(root + "/a/y") << "y";
        struct timespec old[2] = {{1000000000, 0}, {1100000000, 0}};
        for (const char *d : {"/a/b", "/a", ""})
            ASSERT_EQ(utimensat(AT_FDCWD, (root + d).c_str(), old, 0), 0);
        asm_sv_init(&svp);
        svp.ctx = &ctx;
    }
    void TearDown() override
    {
        free_save_list(list);
        if (home >= 0) {
            EXPECT_EQ(fchdir(home), 0);
            close(home);
        }
    }
    void paths(std::initializer_list<std::string> ps)
    {
        for (const std::string &p : ps)
            ASSERT_EQ(save_list_add(&list, p.c_str(), 0, 0), nullptr);
    }
    // Runs scandirlist into a fresh direct session; the records and the stream.
    int scan(std::vector<conndir::record> &recs, std::vector<char> *stream = nullptr, int asdf = 0)
    {
        conndir::session s;
        svp.vec.asdf = asdf;
        int r = scandirlist(list, &svp, 0, 0, 0, nullptr, top.c_str());
        std::vector<char> bytes = s.stream();
        if (asdf == 0) {
            EXPECT_TRUE(conndir::read(bytes, recs));
        }
        if (stream != nullptr) *stream = bytes;
        return r;
    }
};

TEST_F(Conndirs, EachFolderOnceDeepestFirstWithItsWholeListing)
{
    ASSERT_NO_FATAL_FAILURE(paths({root + "/a/b/c", root + "/a/x", root + "/a/x"}));
    std::vector<conndir::record> recs;
    ASSERT_EQ(scan(recs), 1);
    EXPECT_EQ(list->count, 0u) << "the list is consumed";
    std::vector<std::string> names;
    for (const auto &r : recs)
        names.push_back(r.name);
    EXPECT_EQ(names, (std::vector<std::string>{root + "/a/b/", root + "/a/", root + "/"}))
        << "the stop path is neither saved nor climbed past";
    auto m = conndir::by_name(recs);
    // listings come in the folder's order: compare them as sets
    auto sorted = [](std::vector<conndir::entry> v) {
        std::sort(v.begin(), v.end(),
                  [](const conndir::entry &a, const conndir::entry &b) { return a.name < b.name; });
        return v;
    };
    EXPECT_EQ(sorted(m[root + "/a/b/"].entries),
              (std::vector<conndir::entry>{{"..", inode(root + "/a")},
                                           {"c", inode(root + "/a/b/c")},
                                           {"other", inode(root + "/a/b/other")}}));
    EXPECT_EQ(sorted(m[root + "/a/"].entries), (std::vector<conndir::entry>{{"..", inode(root)},
                                                                            {"b/", inode(root + "/a/b")},
                                                                            {"x/", inode(root + "/a/x")},
                                                                            {"y", inode(root + "/a/y")}}))
        << "both saved children in one record, x once";
    EXPECT_EQ(sorted(m[root + "/"].entries),
              (std::vector<conndir::entry>{{"..", inode(top)}, {"a/", inode(root + "/a")}}));
    EXPECT_EQ(m[root + "/a/"].mode, (uint32_t)(S_IFDIR | 0750));
    EXPECT_EQ(m[root + "/a/"].fileid, inode(root + "/a"));
}

TEST_F(Conndirs, RecoveredFoldersKeepModeOwnerAndTimes)
{
    ASSERT_NO_FATAL_FAILURE(paths({root + "/a/b/c", root + "/a/y"}));
    std::vector<conndir::record> recs;
    std::vector<char> stream;
    ASSERT_EQ(scan(recs, &stream, 1), 1);
    std::string dest = top + "/dest";
    EXPECT_EQ(conndir::recover(stream, root, dest), 3);
    for (const char *d : {"", "/a", "/a/b"})
        EXPECT_EQ(sh("stat -c '%F %a %u %g %Y' '" + dest + d + "'"),
                  sh("stat -c '%F %a %u %g %Y' '" + root + d + "'"))
            << d;
    // a connecting directory carries no other content of its folder
    EXPECT_EQ(sh("cd '" + dest + "' && find . | sort"), ".\n./a\n./a/b\n");
}

TEST_F(Conndirs, TheRootAloneAndTheStopPathSaveNothing)
{
    ASSERT_NO_FATAL_FAILURE(paths({"/", top}));
    std::vector<conndir::record> recs;
    ASSERT_EQ(scan(recs), 1);
    EXPECT_TRUE(recs.empty());
    EXPECT_EQ(list->count, 0u);
}

TEST_F(Conndirs, WithoutAStopPathTheClimbEndsAtTheRootRecord)
{
    ASSERT_NO_FATAL_FAILURE(paths({root + "/a/y"}));
    std::vector<conndir::record> recs;
    {
        conndir::session s;
        ASSERT_EQ(scandirlist(list, &svp, 0, 0, 0, nullptr, nullptr), 1);
        ASSERT_TRUE(conndir::read(s.stream(), recs));
    }
    ASSERT_FALSE(recs.empty());
    EXPECT_EQ(recs.front().name, root + "/a/");
    EXPECT_EQ(recs.back().name, "/");
    std::string first = top.substr(1, top.find('/', 1) - 1) + "/";
    bool found = false;
    for (const auto &e : recs.back().entries)
        found = found || e.name == first;
    EXPECT_TRUE(found) << "the root's record holds " << first;
    // A mount point on the way is two records: the folder, and its file system's.
    EXPECT_EQ((int)recs.size(), getpathdepth(root.c_str()) + 2 + kptest::mount_points_above(root + "/a"))
        << "one record per folder on the way";
}

TEST_F(Conndirs, AFolderThatCannotBeEnteredFailsItsList)
{
    ASSERT_NO_FATAL_FAILURE(paths({root + "/gone/child"}));
    std::vector<conndir::record> recs;
    EXPECT_EQ(scan(recs), 0);
    EXPECT_TRUE(recs.empty());
    EXPECT_EQ(list->count, 1u) << "a failed list is not marked done";
}

TEST_F(Conndirs, RestartPathEqualToTheFolderIsNotSavedAgain)
{
    attrlist attrs = attrlist_build("Checkpoint enabled", "Enabled", nullptr, nullptr);
    ctx.attrs = attrs;
    std::string restart = root + "/a/b/";
    svp.sv_ckpt_target = restart.c_str();
    ASSERT_NO_FATAL_FAILURE(paths({root + "/a/b/c"}));
    std::vector<conndir::record> recs;
    EXPECT_EQ(scan(recs), 1);
    std::vector<std::string> names;
    for (const auto &r : recs)
        names.push_back(r.name);
    EXPECT_EQ(names, (std::vector<std::string>{root + "/a/", root + "/"}));
    EXPECT_EQ(svp.sv_ckpt_target, nullptr) << "passed once climbed";
    ctx.attrs = nullptr;
    attrlist_free(attrs);
}

TEST_F(Conndirs, AMountPointIsRecordedAsAnEmptyFolder)
{
    std::vector<char> stream;
    {
        conndir::session s;
        svp.vec.asdf = 1;
        ASSERT_EQ(save_mountpoint_dir((root + "/").c_str(), "mnt//", &svp), 1);
        svp.vec.asdf = 0;
        stream = s.stream();
    }
    {
        conndir::session s;
        ASSERT_EQ(save_mountpoint_dir((root + "/").c_str(), "mnt//", &svp), 1);
        std::vector<conndir::record> recs;
        ASSERT_TRUE(conndir::read(s.stream(), recs));
        ASSERT_EQ(recs.size(), 1u);
        EXPECT_EQ(recs[0].name, root + "/mnt//");
        EXPECT_EQ(recs[0].mode, (uint32_t)040755);
        EXPECT_EQ(recs[0].nlink, 2u);
        EXPECT_EQ(recs[0].size, 512u);
        EXPECT_EQ(recs[0].fileid, 0u);
        EXPECT_TRUE(recs[0].entries.empty());
    }
    std::string dest = top + "/dest";
    EXPECT_EQ(conndir::recover(stream, root, dest), 3);
    EXPECT_EQ(sh("stat -c '%F %a' '" + dest + "/mnt'"), "directory 755\n");
}

TEST_F(Conndirs, MountPointsByDeviceOrByACoveredInode)
{
    void *fst = asm_stat_alloc(), *cst = asm_stat_alloc();
    ASSERT_EQ(asm_lstat((root + "/a").c_str(), fst), 0);
    uint64_t fid = 99;
    ASSERT_EQ(asm_lstat((root + "/a/x").c_str(), cst), 0);
    EXPECT_EQ(is_mount_point(fst, cst, (root + "/a/").c_str(), "x", &fid), 0);
    EXPECT_EQ(fid, inode(root + "/a/x"));
    asm_stat_set_ino(cst, inode(root + "/a/x") + 1000); // what a folder mounted over x shows
    EXPECT_EQ(is_mount_point(fst, cst, (root + "/a/").c_str(), "x", &fid), 1);
    EXPECT_EQ(fid, 0u);
    ASSERT_EQ(asm_lstat((root + "/a/x").c_str(), cst), 0);
    asm_stat_set_dev(cst, asm_stat_get_dev(fst) + 1);
    EXPECT_EQ(is_mount_point(fst, cst, (root + "/a/").c_str(), "x", &fid), 1);
    ASSERT_EQ(asm_lstat((root + "/a/y").c_str(), cst), 0);
    EXPECT_EQ(is_mount_point(fst, cst, (root + "/a/").c_str(), "y", &fid), 0) << "a file never is";
    ASSERT_EQ(asm_lstat((root + "/a/x").c_str(), cst), 0);
    EXPECT_EQ(is_mount_point(fst, cst, (root + "/a/").c_str(), "absent", &fid), 0);
    EXPECT_EQ(fid, 0u);
    asm_stat_free(fst);
    asm_stat_free(cst);
}

TEST_F(Conndirs, WithoutACacheEveryEntryIsTriedAndOthersKeepTheirKind)
{
    // the list as the index may hand it: kinds of other entries must survive the search
    std::string folder = root + "/a/";
    std::vector<char> pathbuf(folder.begin(), folder.end());
    pathbuf.push_back('\0');
    svp.sv_name = pathbuf.data();
    asm_sv_add_entry(&svp, "mnt//", 0);
    asm_sv_add_entry(&svp, "x", 7);
    asm_sv_add_entry(&svp, "y/", 8);
    void *fst = asm_stat_alloc(), *cst = asm_stat_alloc();
    ASSERT_EQ(asm_lstat(folder.c_str(), fst), 0);
    ASSERT_EQ(asm_lstat((folder + "x").c_str(), cst), 0);
    std::string made;
    int hits = 0;
    for (ndirentry *e = svp.entries; e != nullptr; e = e->next) {
        char out[64];
        int hit = update_direntry(&svp, fst, "x", cst, e, nullptr, out, sizeof out);
        if (hit) made = out;
        hits += hit;
    }
    EXPECT_EQ(hits, 1);
    EXPECT_EQ(made, "x/");
    std::vector<conndir::entry> got;
    for (ndirentry *e = svp.entries; e != nullptr; e = e->next)
        got.push_back({e->name, e->fileno});
    EXPECT_EQ(got, (std::vector<conndir::entry>{{"mnt//", 0}, {"x/", inode(folder + "x")}, {"y/", 8}}));
    asm_stat_free(fst);
    asm_stat_free(cst);
    asm_sv_free_entries(&svp);
}

TEST_F(Conndirs, TheNameOptionNamesTheSavedPathsEntry)
{
    char alias[] = "/elsewhere/alias";
    ASSERT_NO_FATAL_FAILURE(paths({root + "/a/y"}));
    std::vector<conndir::record> recs;
    {
        conndir::session s;
        ASSERT_EQ(scandirlist(list, &svp, 0, 0, 0, alias, top.c_str()), 1);
        ASSERT_TRUE(conndir::read(s.stream(), recs));
    }
    auto m = conndir::by_name(recs);
    bool found = false;
    for (const auto &e : m[root + "/a/"].entries)
        if (e.name == "alias") found = e.fileid == inode(root + "/a/y");
    EXPECT_TRUE(found) << "the entry is named by the option, with the saved file's inode";
    // a name without a folder ends the renaming for the process
    char plain[] = "noslash";
    free_save_list(list);
    list = nullptr;
    ASSERT_NO_FATAL_FAILURE(paths({root + "/a/y"}));
    {
        conndir::session s;
        ASSERT_EQ(scandirlist(list, &svp, 0, 0, 0, plain, top.c_str()), 1);
    }
    EXPECT_EQ(Conndir_name_override, 0);
    Conndir_name_override = 1;
}

TEST(ConndirEntries, PreviousEntriesKeepTheirNamesAndFileIds)
{
    asm_sv sv;
    asm_sv_init(&sv);
    asm_sv_add_entry(&sv, "new/", 2);
    asm_sv_add_entry(&sv, "kept", 2);
    uca u = {};
    u.catype = UCA_UNIX;
    ndirentry *old = nullptr, **t = &old;
    for (auto e : std::vector<conndir::entry>{{"kept/", 11}, {"other", 12}, {"mnt//", 0}}) {
        *t = (ndirentry *)calloc(1, sizeof **t);
        (*t)->name = strdup(e.name.c_str());
        (*t)->fileno = e.fileid;
        t = &(*t)->next;
    }
    u.u.ux.ua.ext.exttype = 4;
    u.u.ux.ua.ext.ndir = old;
    EXPECT_EQ(merge_prev_entries(&sv, &u), 1);
    std::vector<conndir::entry> got;
    for (ndirentry *e = sv.entries; e != nullptr; e = e->next)
        got.push_back({e->name, e->fileno});
    EXPECT_EQ(got, (std::vector<conndir::entry>{{"kept/", 11}, {"other", 12}, {"mnt//", 0}, {"new/", 2}}))
        << "a name there already under another kind is not added twice";
    EXPECT_EQ(u.u.ux.ua.ext.ndir, nullptr);
    asm_sv_add_entry(&sv, "last", 3);
    EXPECT_EQ(got.size() + 1, [&] {
        size_t n = 0;
        for (ndirentry *e = sv.entries; e != nullptr; e = e->next)
            n++;
        return n;
    }()) << "the list's tail follows the merge";
    // a continuation marker whose part cannot be fetched leaves the list
    ndirentry *cont = (ndirentry *)calloc(1, sizeof *cont);
    cont->name = strdup("/<1>/");
    cont->next = sv.entries;
    sv.entries = cont;
    EXPECT_EQ(expand_continuations(&sv.entries, "/x/", 0), 0);
    EXPECT_STREQ(sv.entries->name, "kept/");
    asm_sv_free_entries(&sv);
}

// A tmpfs mounted below a saved path's folder, in a mount namespace of a child process.
TEST_F(Conndirs, AFolderBelowAMountPointIsReachedThroughAnEmptyFolder)
{
    if (geteuid() != 0) GTEST_SKIP() << "mounting needs root";
    std::string out = top + "/records";
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            _exit(3);
        std::string m = root + "/a/m";
        if (mkdir(m.c_str(), 0755) != 0 || mount("tmpfs", m.c_str(), "tmpfs", 0, "mode=0700") != 0) _exit(3);
        if (mkdir((m + "/in").c_str(), 0755) != 0) _exit(1);
        std::ofstream(m + "/in/file") << "f";
        ASSERT_NO_FATAL_FAILURE(paths({m + "/in/file"}));
        conndir::session s;
        int r = scandirlist(list, &svp, 0, 0, 0, nullptr, top.c_str());
        std::vector<char> bytes = s.stream();
        std::ofstream(out, std::ios::binary).write(bytes.data(), (std::streamsize)bytes.size());
        _exit(r == 1 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 3) GTEST_SKIP() << "no mount namespace here: " << kptest::private_mounts_why();
    ASSERT_EQ(WEXITSTATUS(status), 0);
    std::ifstream in(out, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
    std::vector<conndir::record> recs;
    ASSERT_TRUE(conndir::read(bytes, recs));
    auto m = conndir::by_name(recs);
    ASSERT_TRUE(m.count(root + "/a/m//")) << "the mount point as an empty folder";
    const conndir::record &mp = m[root + "/a/m//"];
    EXPECT_EQ(mp.mode, (uint32_t)040755);
    EXPECT_EQ(mp.size, 512u);
    EXPECT_EQ(mp.nlink, 2u);
    EXPECT_EQ(mp.fileid, 0u);
    bool found = false;
    for (const auto &e : m[root + "/a/"].entries)
        if (e.name == "m//") found = e.fileid == 0;
    EXPECT_TRUE(found) << "the parent's entry for the mount point has two separators and file id 0";
    EXPECT_TRUE(m.count(root + "/a/m/in/"));
    EXPECT_EQ(m[root + "/a/m/"].mode, (uint32_t)(S_IFDIR | 0700)) << "the mounted folder's own record";
}

TEST_F(Conndirs, WithTheIndexTheNewChildJoinsTheFoldersPreviousList)
{
    ASSERT_NO_FATAL_FAILURE(paths({root + "/a/b/c"}));
    std::vector<conndir::record> first;
    std::vector<char> earlier;
    ASSERT_EQ(scan(first, &earlier), 1);
    unsigned long other = inode(root + "/a/b/other");
    // the folder changes; its previous record still lists "other"
    ASSERT_EQ(unlink((root + "/a/b/other").c_str()), 0);
    std::ofstream(root + "/a/b/fresh") << "fresh";
    free_save_list(list);
    list = nullptr;
    ASSERT_NO_FATAL_FAILURE(paths({root + "/a/b/fresh"}));
    std::vector<conndir::record> recs;
    {
        conndir::index ix(earlier);
        conndir::session s;
        ASSERT_EQ(scandirlist(list, &svp, 0, 1, 0, nullptr, top.c_str()), 1);
        ASSERT_TRUE(conndir::read(s.stream(), recs));
    }
    auto m = conndir::by_name(recs);
    std::map<std::string, unsigned long> b;
    for (const auto &e : m[root + "/a/b/"].entries)
        b[e.name] = e.fileid;
    EXPECT_EQ(b["other"], other) << "an old entry keeps its name and file id";
    EXPECT_EQ(b["c"], inode(root + "/a/b/c"));
    EXPECT_EQ(b["fresh"], inode(root + "/a/b/fresh")) << "the new child joins the old list";
    EXPECT_EQ(b.size(), 4u); // "..", c, other, fresh
}

} // namespace
