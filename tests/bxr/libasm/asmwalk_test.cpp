// The directory walker over generated trees: every entry reaches the save
// routine once, folders after their contents with their entry lists, and the
// path, depth, descriptor, mount-point and swapped-folder cases.
#include "bxr/lib/storage/clientattr.h"
#include "bxr/libasm/asm_t.h"
#include "bxr/libasm/asmfops.h"
#include "bxr/libasm/asmwalk.h"
#include "liblocal/kp_attrlist.h"
#include "tests/support/privatens.h"
#include "tests/support/tempdir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <map>
#include <sched.h>
#include <set>
#include <string.h>
#include <string>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{

// Each case builds a tree in a temporary folder, lets walker prepare an asm_sv and run asm_walk,
// and then examines g_saved, which record fills in the order of the calls. Saved names are full
// paths that begin with the root given to walk, and an entered folder ends in a slash, so "/a/" is
// looked up for a folder and "/top" for a file. walk empties g_saved first, so results must be
// read before the next walk. Cases that need the disk to change under the walker copy the default
// asm_fops_t, replace one function and install the copy until the walk is over.
struct saved {
    std::string name;
    unsigned mode;
    std::set<std::string> entries;
};

std::vector<saved> g_saved;

// Copies the names into strings of its own, so g_saved does not depend on the path buffer or the
// entry list after the call. The 3 it returns is also what the cases expect from asm_walk when no
// entry was refused or lost.
int record(asm_sv *sv, uca *u, void *)
{
    saved s{sv->sv_name, u->u.ux.ua.mode, {}};
    for (ndirentry *e = u->u.ux.ua.ext.ndir; e != nullptr; e = e->next)
        s.entries.insert(e->name);
    g_saved.push_back(s);
    return 3;
}

// A failed ASSERT leaves only this function, so callers wrap the call in ASSERT_NO_FATAL_FAILURE
// to end the case as well. The default text is one byte long, and the unchanged_bytes count of 1
// in a later case rests on that.
void touch(const std::string &p, const char *text = "x")
{
    int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, text, strlen(text)), (ssize_t)strlen(text));
    close(fd);
}

// Walks root from its own folder as the save-list driver does; restores the working folder.
struct walker {
    asm_sv sv;
    asm_save_ctx ctx{};
    // Filled by a case before walk, which hands it to ctx; the destructor frees it.
    attrlist attrs = nullptr;
    int result = 0;
    // Initialises sv once only. A case may then set sv_queryfunc or sv_when, and these stay in
    // place because walk sets just the save routine in sv.vec.
    walker() { asm_sv_init(&sv); }
    ~walker() { attrlist_free(attrs); }
    int walk(const std::string &root)
    {
        g_saved.clear();
        char old[4096];
        // EXPECT is used throughout, as the ASSERT macros return without a value and so cannot
        // stand in a function that returns int.
        EXPECT_NE(getcwd(old, sizeof old), nullptr);
        EXPECT_EQ(chdir(root.c_str()), 0);
        asm_t *t = get_asm_t_varp();
        snprintf(t->pathbuf, sizeof t->pathbuf, "%s", root.c_str());
        ctx.attrs = attrs;
        sv.ctx = &ctx;
        sv.sv_name = t->pathbuf;
        // Points at the terminating null of the root path, where names below the root are to be
        // appended: for a root of 6 characters this is pathbuf + 6.
        sv.sv_fname = t->pathbuf + strlen(t->pathbuf);
        sv.sv_ep = nullptr;
        struct stat st;
        EXPECT_EQ(lstat(root.c_str(), &st), 0);
        // An entry whose status shows another device than this one is treated as a mount point, as
        // the foreign-device case checks.
        sv.root_dev = st.st_dev;
        sv.vec.save_routine = record;
        result = asm_walk(&sv);
        EXPECT_EQ(chdir(old), 0);
        return result;
    }
    // Gives the first match or null. The pointer goes into g_saved, so it is good only until the
    // next walk.
    const saved *find(const std::string &name) const
    {
        for (const saved &s : g_saved)
            if (s.name == name) return &s;
        return nullptr;
    }
    // A name that was not saved gives g_saved.size(), which is greater than the index of any saved
    // entry.
    size_t index(const std::string &name) const
    {
        for (size_t i = 0; i < g_saved.size(); i++)
            if (g_saved[i].name == name) return i;
        return g_saved.size();
    }
};

TEST(AsmWalk, EveryEntryOnceFoldersAfterContents)
{
    kptest::tempdir d;
    std::string r = d.path();
    ASSERT_EQ(mkdir((r + "/a").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((r + "/a/b").c_str(), 0755), 0);
    ASSERT_NO_FATAL_FAILURE(touch(r + "/a/b/f"));
    ASSERT_NO_FATAL_FAILURE(touch(r + "/top"));
    // Two names for one inode: both must reach the save routine, so the walker may not drop the
    // second as already seen.
    ASSERT_EQ(link((r + "/top").c_str(), (r + "/a/hard").c_str()), 0);
    ASSERT_EQ(symlink("top", (r + "/ln").c_str()), 0);
    ASSERT_EQ(mkfifo((r + "/fifo").c_str(), 0600), 0);
    ASSERT_NO_FATAL_FAILURE(touch(r + "/new\nline"));
    int fd = open((r + "/sparse").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    // One byte at offset 1048575 makes a file of exactly 1 MiB with nothing written before it.
    // This is the one file that holey_count should count.
    ASSERT_EQ(pwrite(fd, "x", 1, (1 << 20) - 1), 1);
    close(fd);

    walker w;
    EXPECT_EQ(w.walk(r), 3);
    std::set<std::string> names;
    // insert reports false in its second member when the name is already in the set, which shows
    // an entry saved twice.
    for (const saved &s : g_saved)
        EXPECT_TRUE(names.insert(s.name).second) << "twice: " << s.name;
    for (const char *n :
         {"/a/", "/a/b/", "/a/b/f", "/top", "/a/hard", "/ln", "/fifo", "/new\nline", "/sparse", "/"})
        EXPECT_TRUE(names.count(r + n)) << n;
    // Together with the ten lookups above this proves that nothing else was saved.
    EXPECT_EQ(names.size(), 10u);
    EXPECT_LT(w.index(r + "/a/b/f"), w.index(r + "/a/b/"));
    EXPECT_LT(w.index(r + "/a/b/"), w.index(r + "/a/"));
    // The root is a folder like the others, so it comes last of all.
    EXPECT_EQ(w.index(r + "/"), g_saved.size() - 1);
    // The list holds plain names without a slash, even for the folder "b". The parent entry ".."
    // is in it, but "." is not.
    EXPECT_EQ(w.find(r + "/a/")->entries, (std::set<std::string>{"..", "b", "hard"}));
    EXPECT_EQ(w.find(r + "/")->entries,
              (std::set<std::string>{"..", "a", "top", "ln", "fifo", "new\nline", "sparse"}));
    EXPECT_TRUE(S_ISFIFO(w.find(r + "/fifo")->mode));
    EXPECT_TRUE(S_ISLNK(w.find(r + "/ln")->mode));
    EXPECT_EQ(w.sv.vec.holey_count, 1);
    // No entry list and no open folder may be left over once the walk has returned.
    EXPECT_EQ(w.sv.entries, nullptr);
    EXPECT_EQ(get_asm_t_varp()->open_dirs, 0);
}

TEST(AsmWalk, NoSubdirectoriesListsButDoesNotEnter)
{
    kptest::tempdir d;
    std::string r = d.path();
    ASSERT_EQ(mkdir((r + "/sub").c_str(), 0755), 0);
    ASSERT_NO_FATAL_FAILURE(touch(r + "/sub/inner"));
    ASSERT_NO_FATAL_FAILURE(touch(r + "/file"));
    walker w;
    // Must be set before walk, which copies the list pointer into the save context.
    ASSERT_NE(attrlist_set(&w.attrs, "Save subdirectories", "No"), nullptr);
    w.walk(r);
    EXPECT_NE(w.find(r + "/file"), nullptr);
    EXPECT_EQ(w.find(r + "/sub/"), nullptr);
    EXPECT_EQ(w.find(r + "/sub/inner"), nullptr);
    ASSERT_NE(w.find(r + "/"), nullptr);
    // The folder is named in its parent's list although no record of its own was saved for it.
    EXPECT_TRUE(w.find(r + "/")->entries.count("sub"));
}

TEST(AsmWalk, UnchangedEntriesAreLeftOutAndChangedOnesCarryTheirFolder)
{
    kptest::tempdir d;
    std::string r = d.path();
    ASSERT_EQ(mkdir((r + "/old").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((r + "/mixed").c_str(), 0755), 0);
    ASSERT_NO_FATAL_FAILURE(touch(r + "/old/f"));
    ASSERT_NO_FATAL_FAILURE(touch(r + "/mixed/g"));
    walker w;
    // a query routine that selects only "g", by the end of its name: the folder above may hold anything
    w.sv.vec.sv_queryfunc = [](asm_sv *sv, void *) {
        static const char tail[] = "/mixed/g";
        // The tail has 8 characters, as sizeof also counts the terminating null. The length test
        // comes first, so that sv_name + n - t cannot point before the start of a shorter name.
        size_t n = strlen(sv->sv_name), t = sizeof tail - 1;
        return (int)(n >= t && strcmp(sv->sv_name + n - t, tail) == 0);
    };
    w.walk(r);
    EXPECT_EQ(w.find(r + "/old/"), nullptr);
    EXPECT_EQ(w.find(r + "/old/f"), nullptr);
    ASSERT_NE(w.find(r + "/mixed/g"), nullptr);
    EXPECT_LT(w.index(r + "/mixed/g"), w.index(r + "/mixed/"));
    // The query function does not select the root, yet it is saved because something below it was.
    EXPECT_NE(w.find(r + "/"), nullptr);
    // Only "/old/f" with its single byte was passed over as a file; the folder "old" adds nothing
    // to the count.
    EXPECT_EQ(w.sv.unchanged_bytes, 1u);
}

TEST(AsmWalk, DefaultQueryAgainstLastBackup)
{
    kptest::tempdir d;
    std::string r = d.path();
    ASSERT_NO_FATAL_FAILURE(touch(r + "/f"));
    walker w;
    w.sv.vec.sv_when = time(nullptr) + 3600; // nothing is newer
    w.walk(r);
    EXPECT_TRUE(g_saved.empty());
    w.sv.vec.sv_when = 1; // everything is newer
    // Runs the same asm_sv a second time with only the time changed. walk has emptied g_saved, so
    // the file found next comes from this run.
    w.walk(r);
    EXPECT_NE(w.find(r + "/f"), nullptr);
}

TEST(AsmWalk, LowDescriptorLimitReopensParents)
{
    kptest::tempdir d;
    std::string r = d.path(), p = r;
    for (int i = 0; i < 6; i++) {
        p += "/d" + std::to_string(i);
        ASSERT_EQ(mkdir(p.c_str(), 0755), 0);
        for (int j = 0; j < 3; j++) {
            ASSERT_NO_FATAL_FAILURE(touch(p + "/f" + std::to_string(j)));
        }
    }
    asm_t *t = get_asm_t_varp();
    int32_t keep = t->max_open_dirs;
    // Two open folders for a tree six levels deep below the root, so parents have to be closed on
    // the way down and opened again on the way up.
    t->max_open_dirs = 2;
    walker w;
    w.walk(r);
    // The block belongs to the thread and serves later cases too, so the limit is put back before
    // anything is checked.
    t->max_open_dirs = keep;
    EXPECT_EQ(w.result, 3);
    // Each of the six levels gives one folder and three files, and the root is one more: 25
    // entries.
    EXPECT_EQ(g_saved.size(), 6u * 4u + 1u);
    EXPECT_EQ(t->open_dirs, 0);
    std::string q = r;
    for (int i = 0; i < 6; i++) {
        q += "/d" + std::to_string(i);
        for (int j = 0; j < 3; j++)
            EXPECT_NE(w.find(q + "/f" + std::to_string(j)), nullptr) << q;
    }
}

TEST(AsmWalk, PathBeyondTheLimitIsRefusedAndTheWalkGoesOn)
{
    kptest::tempdir d;
    std::string r = d.path();
    ASSERT_NO_FATAL_FAILURE(touch(r + "/ok"));
    // nest folders by relative paths until the full path passes the limit
    std::string rel = "deep";
    ASSERT_EQ(mkdir((r + "/deep").c_str(), 0755), 0);
    ASSERT_EQ(chdir((r + "/deep").c_str()), 0);
    std::string name(200, 'n');
    // The 5 is the length of "/deep". From here on full tracks the length of the current folder's
    // path without asking for it.
    size_t full = r.size() + 5;
    int levels = 0;
    // Each level adds 201 characters. The path ends at least 300 past the limit, so the innermost
    // folder and its parent, 201 shorter, both lie beyond it.
    while (full < ASM_PATH_BUILD_MAX + 300) {
        ASSERT_EQ(mkdir(name.c_str(), 0755), 0);
        ASSERT_EQ(chdir(name.c_str()), 0);
        full += name.size() + 1;
        levels++;
    }
    ASSERT_NO_FATAL_FAILURE(touch("leaf"));
    // Leaves the deep folder first, as walk keeps the current folder's path in 4096 bytes and
    // returns by that path.
    ASSERT_EQ(chdir(r.c_str()), 0);
    walker w;
    int res = w.walk(r);
    // The refused paths turn the result from 3 into 4, while the short file and the root are still
    // saved.
    EXPECT_EQ(res, 4);
    EXPECT_NE(w.find(r + "/ok"), nullptr);
    for (const saved &s : g_saved)
        EXPECT_LE(s.name.size(), (size_t)ASM_PATH_BUILD_MAX) << s.name.size();
    EXPECT_NE(w.find(r + "/"), nullptr);
    // remove the deep tree from the inside out (its full path is too long for one call)
    ASSERT_EQ(chdir((r + "/deep").c_str()), 0);
    for (int i = 0; i < levels; i++)
        ASSERT_EQ(chdir(name.c_str()), 0);
    unlink("leaf");
    for (int i = 0; i < levels; i++) {
        // A folder must be empty to be removed, so each step goes up one level and deletes the
        // folder it has just left.
        ASSERT_EQ(chdir(".."), 0);
        ASSERT_EQ(rmdir(name.c_str()), 0);
    }
    // Steps out of the temporary folder before it is removed at the end of the case.
    ASSERT_EQ(chdir("/"), 0);
}

TEST(AsmWalk, ForeignDeviceBecomesSyntheticFolder)
{
    kptest::tempdir d;
    std::string r = d.path();
    ASSERT_EQ(mkdir((r + "/mnt").c_str(), 0755), 0);
    ASSERT_NO_FATAL_FAILURE(touch(r + "/mnt/inside"));
    walker w;
    // the status seam: "mnt" appears on another device, as a mount point does
    static asm_fops_t fake;
    // Starts from a copy of the defaults, so the functions that are not replaced keep working on
    // the real tree.
    fake = *asm_fops_default();
    fake.asm_lstat = [](const char *path, void *st) {
        int r2 = asm_fops_default()->asm_lstat(path, st);
        // The comparison is with the bare name, because the walker asks for the status of an entry
        // from inside its folder. One more than the real device number is enough to differ from
        // root_dev.
        if (r2 == 0 && (strcmp(path, "mnt") == 0)) asm_stat_set_dev(st, asm_stat_get_dev(st) + 1);
        return r2;
    };
    asm_fops_override(&fake);
    w.walk(r);
    asm_fops_override(nullptr);
    // The doubled slash is how the saved name of a folder that was not entered differs from
    // "/mnt/".
    const saved *m = w.find(r + "/mnt//");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->mode, 040755u);
    EXPECT_TRUE(m->entries.empty());
    EXPECT_EQ(w.find(r + "/mnt/inside"), nullptr);
    ASSERT_NE(w.find(r + "/"), nullptr);
    EXPECT_TRUE(w.find(r + "/")->entries.count("mnt"));
}

TEST(AsmWalk, FolderSwappedForALinkIsNotFollowed)
{
    kptest::tempdir d, outside;
    std::string r = d.path();
    ASSERT_EQ(mkdir((r + "/victim").c_str(), 0755), 0);
    ASSERT_NO_FATAL_FAILURE(touch(outside.path() + "/secret"));
    // The replacement function is a plain function pointer, so its lambda cannot capture and reads
    // the link's target from a static.
    static std::string s_out;
    s_out = outside.path();
    static asm_fops_t fake;
    fake = *asm_fops_default();
    // between the status and the change of folder, "victim" becomes a link to another tree
    fake.asm_chdir = [](const char *path) {
        if (strcmp(path, "victim") == 0 || strcmp(path, "victim/") == 0) {
            // The rmdir succeeds as "victim" is empty. On a further call the link is already
            // there, so symlink fails and the change of folder is refused.
            rmdir("victim");
            if (symlink(s_out.c_str(), "victim") != 0) return -1;
        }
        // The real chdir follows the link and succeeds, so the walker itself has to notice that it
        // arrived somewhere else.
        return asm_fops_default()->asm_chdir(path);
    };
    walker w;
    asm_fops_override(&fake);
    w.walk(r);
    asm_fops_override(nullptr);
    // By the entry's own name, as the clone's path may hold the word too.
    for (const saved &s : g_saved) {
        std::string name = s.name.substr(s.name.find_last_of('/') + 1);
        EXPECT_NE(name, "secret") << s.name;
    }
    ASSERT_NE(w.find(r + "/"), nullptr);
    EXPECT_FALSE(w.find(r + "/")->entries.count("victim"));
}

TEST(AsmWalk, EntryVanishedBeforeItsStatusIsDroppedFromTheList)
{
    kptest::tempdir d;
    std::string r = d.path();
    ASSERT_NO_FATAL_FAILURE(touch(r + "/stays"));
    ASSERT_NO_FATAL_FAILURE(touch(r + "/goes"));
    static asm_fops_t fake;
    fake = *asm_fops_default();
    // "goes" is removed between the folder read and its status
    fake.asm_lstat = [](const char *path, void *st) {
        // The real lstat then fails for a name that the folder read has already delivered.
        if (strcmp(path, "goes") == 0) unlink("goes");
        return asm_fops_default()->asm_lstat(path, st);
    };
    walker w;
    asm_fops_override(&fake);
    int res = w.walk(r);
    asm_fops_override(nullptr);
    // One lost entry gives 4, but the root is still saved, with a list that names only what
    // remains.
    EXPECT_EQ(res, 4);
    EXPECT_EQ(w.find(r + "/goes"), nullptr);
    ASSERT_NE(w.find(r + "/"), nullptr);
    EXPECT_EQ(w.find(r + "/")->entries, (std::set<std::string>{"..", "stays"}));
}

// A real tmpfs mounted inside the tree (root only, in a mount namespace of a child of its own).
TEST(AsmWalk, MountedTmpfsIsRecordedAsAnEmptyFolderAndNotEntered)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root to mount";
    kptest::tempdir d;
    std::string r = d.path();
    ASSERT_EQ(mkdir((r + "/mnt").c_str(), 0755), 0);
    ASSERT_NO_FATAL_FAILURE(touch(r + "/plain"));
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // The child leaves by _exit on each path, so it neither goes on with the test program nor runs
    // the destructor that would remove the tree. Status 77 means that mounting is not possible
    // here, and 10 to 15 tell which check failed.
    if (pid == 0) {
        // A new namespace starts with the parent's mount propagation. Making all mounts private
        // keeps the tmpfs from showing up outside the child.
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            _exit(77);
        if (mount("tmpfs", (r + "/mnt").c_str(), "tmpfs", 0, "size=1m") != 0) _exit(77);
        int fd = open((r + "/mnt/inside").c_str(), O_WRONLY | O_CREAT, 0644);
        if (fd < 0) _exit(10);
        close(fd);
        walker w;
        if (w.walk(r) != 3) _exit(11);
        const saved *m = w.find(r + "/mnt//");
        if (m == nullptr || m->mode != 040755u || !m->entries.empty()) _exit(12);
        if (w.find(r + "/mnt/inside") != nullptr) _exit(13);
        if (w.find(r + "/plain") == nullptr || w.find(r + "/") == nullptr) _exit(14);
        // crossing mounts walks into it
        get_asm_t_varp()->cross_mount = 1;
        // The second walk empties g_saved, so finding the inner file proves that this run went
        // into the mount.
        w.walk(r);
        get_asm_t_varp()->cross_mount = 0;
        if (w.find(r + "/mnt/inside") == nullptr) _exit(15);
        umount((r + "/mnt").c_str());
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77)
        GTEST_SKIP() << "no mount namespace here: " << kptest::private_mounts_why();
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace
