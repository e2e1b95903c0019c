// What a whole-backup recovery keeps of the tree and where it may write: the
// names of a file with several names come back as one file (fbbdemo's
// backups, recovered by the task's run), and a container that holds a link
// and then entries below the link's name never makes or writes anything
// through the link (containers written by the engine's container writer,
// walked whole by the task), nor does a name that is not one name below its
// folder.
#include "agent/recover/FbbRecoveryTask.h"
#include "agentbase/agentbus/progress.h"
#include "bxr/browser/recoverattrs.h"
#include "fbbrestore.h"
#include "quillet/base/debug.h"
#include "quillet/container/qmsf_container.h"
#include "quillet/direlem/reparse.h"
#include "quillet/io/filedisk.h"
#include "tests/support/filetext.h"

#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace fbbtest;
namespace fs = std::filesystem;

namespace
{

// Examines the entry itself and never what a link points to; the check that "esc" came back as a
// link depends on it. A failed lstat is reported with the path, but the test goes on with the
// zero-initialised struct.
struct stat lstatof(const std::string &p)
{
    struct stat st {
    };
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st;
}

// A folder that cannot be opened gives the same empty list as an empty one, so a caller that wants
// to prove emptiness has to make the folder first.
std::vector<std::string> namesin(const std::string &dir)
{
    std::vector<std::string> r;
    if (DIR *d = opendir(dir.c_str())) {
        while (struct dirent *e = readdir(d))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) r.push_back(e->d_name);
        closedir(d);
    }
    return r;
}

class FbbRecoveryGuarantees : public backupfixture
{
  protected:
    void SetUp() override
    {
        // A fatal failure in the base's SetUp only returns from that function; the wrapper makes
        // it end this one too.
        ASSERT_NO_FATAL_FAILURE(backupfixture::SetUp());
        set_recover_attrs(nullptr);
        Quit = 0;
    }
    void TearDown() override
    {
        // Reset on the way out as well, so attributes set during a recovery do not reach the next
        // test.
        set_recover_attrs(nullptr);
        backupfixture::TearDown();
    }
};

} // namespace

TEST_F(FbbRecoveryGuarantees, TheNamesOfAFileWithSeveralNamesComeBackAsOneFile)
{
    // Three names share one inode across three folder levels. "alone" and the twins are the
    // counterexamples: relinking by content instead of by identity would join twin1 and twin2.
    sh("cd " + q(src) +
       " && mkdir -p a/b && printf 'shared content\\n' > one && ln one a/two && ln one a/b/three" +
       " && printf other > alone && printf 'same bytes' > twin1 && printf 'same bytes' > twin2");
    ASSERT_NO_FATAL_FAILURE(backup());
    ASSERT_NO_FATAL_FAILURE(connect());
    // The second pass finds all three names of the shared file already in place, so relinking has
    // to replace names and not only add them.
    for (bool again : {false, true}) {
        SCOPED_TRACE(again ? "again over the first recovery, overwriting" : "into a fresh folder");
        RecoveryJob j;
        j.backupTime = ustring(id);
        j.target = targetparams();
        j.backup = backupparams();
        j.options = recoveroptions();
        j.options.overwrite = again;
        j.metadataPath = ustring(dir.file("meta.rec"));
        // Both passes start from the same metadata: the copy is made anew and replaces the one the
        // first pass worked on.
        sh("cp " + q(metadatafile()) + " " + q(j.metadataPath.tostdstring()));
        // The task is built from the job's own parts, so these have to be filled in before this
        // line.
        FbbRecoveryTask t(j.target, j.backup, j.options);
        ASSERT_TRUE(t.open());
        ASSERT_TRUE(t.run(j));
        // The diff covers contents and link targets but not inodes, which is why the inode and
        // link counts are compared separately.
        EXPECT_EQ(sh("diff -r --no-dereference " + q(src) + " " + q(dest) + " && echo same"), "same\n");
        struct stat one = lstatof(dest + "/one"), two = lstatof(dest + "/a/two"),
                    three = lstatof(dest + "/a/b/three");
        EXPECT_EQ(one.st_ino, two.st_ino);
        EXPECT_EQ(one.st_ino, three.st_ino);
        // Exactly three: a further name left on the inode, even outside the compared ones, would
        // raise the count.
        EXPECT_EQ(one.st_nlink, 3u);
        // Files that only hold the same bytes stay apart.
        EXPECT_NE(lstatof(dest + "/twin1").st_ino, lstatof(dest + "/twin2").st_ino);
        EXPECT_EQ(lstatof(dest + "/alone").st_nlink, 1u);
        // No temporary name of the relinking stays behind.
        EXPECT_EQ(sh("find " + q(dest) + " -name '.restbase-*' | wc -l"), "0\n");
    }
}

namespace
{

using writer = ucontainer::base;

// The folder flag is derived from the mode, so the two cannot disagree: S_IFDIR | 0755 sets it,
// S_IFREG | 0644 does not. Owner and group are those of the running process. The name is taken as
// given, which lets the cases use ".." or a slash.
DIRELEM element(const std::string &name, uint16_t mode, uint64_t size)
{
    DIRELEM e;
    e.setname(ustring(name.c_str(), (int)name.size()));
    e.set_isdir((mode & S_IFMT) == S_IFDIR);
    e.set_unixattrs(mode, ::geteuid(), ::getegid());
    e.set_nominalsize(size);
    e.set_base_mtime(1300000000);
    return e;
}

// Whatever fill writes lands between the start of the content and enddir, so calls nest to any
// depth and each folder is closed before its parent.
void folder(writer &c, DIRELEM d, const std::function<void(writer &)> &fill)
{
    c.begindir(d);
    c.begindircontent(d);
    fill(c);
    c.enddir(d, 0);
}

// The size is announced twice, in the element and to beginfile, before the data follows as one
// piece. Empty data appends no piece at all.
void plainfile(writer &c, const std::string &name, const std::string &data)
{
    DIRELEM e = element(name, S_IFREG | 0644, data.size());
    c.beginfile(e, (fileoffset)data.size(), false);
    if (!data.empty()) {
        fileref piece;
        piece.create_filemem_copy(data.data(), (uint32_t)data.size());
        c.appenddata(piece, -1);
    }
    c.endfile(e, 0, 0);
}

// A link is a file entry without content: the target travels in the element, and beginfile is told
// 0 bytes although the nominal size is the target's length.
void link(writer &c, const std::string &name, const std::string &target)
{
    DIRELEM e = element(name, S_IFLNK | 0777, target.size());
    e.set_islink();
    ReparsePoints::SaveReparsePointDataToDirelem(e, upath(ustring(target.c_str())),
                                                 ReparsePoints::REPARSE_USER_SYMLINK_FILE, 0);
    c.beginfile(e, 0, false);
    c.endfile(e, 0, 0);
}

// A container file at path holding a top folder "/" with what fill writes,
// opened for reading as the task reads one.
ucontainer::basep container(const std::string &path, const std::function<void(writer &)> &fill)
{
    fileref bytes;
    bytes.create_filelist(0, true);
    {
        // The block ends the writer's life before the bytes are collected, after close_container
        // has finished the container.
        ucontainer::basep c(new qmsf_container(bytes, 0x201, ucontainer::media_disk, 1, nullptr, false));
        c->finalized = true;
        folder(*c, element("/", S_IFDIR | 0755, 0), fill);
        c->close_container();
    }
    ustring raw;
    bytes.getdata(raw);
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before it is opened for reading. The explicit length keeps zero bytes in the data.
    std::ofstream(path, std::ios::binary).write(raw.c_str(), (std::streamsize)raw.length());
    fileref in(new filedisk(ustring(path.c_str()), true, false));
    return ucontainer::basep(new qmsf_container(in, 2, 2, 1, nullptr, false));
}

} // namespace

TEST_F(FbbRecoveryGuarantees, UnsafeNamesAndEntriesBelowALinkOfTheBackupNeverLeaveTheDestination)
{
    delete debug::setglobal(new debug("FbbRecoveryGuarantees", 0, false, false));
    // The backup holds links, not what they point to: links alone come back.
    ReparsePoints::SetRestoreOptions(ReparsePoints::mode_linksonly, 0, false, false, false, 0);
    // The folder really exists, so a write through the link would succeed and be seen; behind a
    // dangling link it would fail by itself and prove nothing.
    const std::string outside = dir.file("outside");
    sh("mkdir -p " + q(outside));
    struct escape {
        const char *name;
        std::function<void(writer &)> fill;
        bool link = true; // the case's link "esc" is restored first
    } cases[] = {
        {"a file named ..", [](writer &c) { plainfile(c, "..", "escaped"); }, false},
        {"a folder named .. holding a file",
         [](writer &c) {
             folder(c, element("..", S_IFDIR | 0755, 0), [](writer &d) { plainfile(d, "y", "escaped"); });
         },
         false},
        {"a file whose name holds a slash", [](writer &c) { plainfile(c, "../outside/z", "escaped"); },
         false},
        {"a folder below the link",
         [&](writer &c) {
             // The link has to come before the folder of the same name: it is then already on disk
             // when the entries below "esc" are reached.
             link(c, "esc", outside);
             folder(c, element("esc", S_IFDIR | 0755, 0),
                    [](writer &d) { folder(d, element("made", S_IFDIR | 0755, 0), [](writer &) {}); });
         }},
        {"a file below the link",
         [&](writer &c) {
             link(c, "esc", outside);
             folder(c, element("esc", S_IFDIR | 0755, 0), [](writer &d) { plainfile(d, "x", "escaped"); });
         }},
        {"a file in a folder nested below the link",
         [&](writer &c) {
             link(c, "esc", outside);
             folder(c, element("esc", S_IFDIR | 0755, 0), [](writer &d) {
                 // One level more, so that a check of the immediate parent's name alone would not
                 // be enough.
                 folder(d, element("deeper", S_IFDIR | 0755, 0),
                        [](writer &e) { plainfile(e, "y", "escaped"); });
             });
         }},
    };
    int n = 0;
    for (const escape &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string where = dir.file("dest" + std::to_string(n++));
        BackupParams b = backupparams();
        b.assetName = "/";
        b.backupTime = "1767000000";
        RecoverOptions o = recoveroptions();
        o.targetPath = ustring(where);
        FbbRecoveryTask t(targetparams(), b, o);
        // The container is put into the task directly instead of through open(), so no backup is
        // needed.
        t.current = container(where + ".ss", c.fill);
        FbbRecoveryTask::ChunkRange whole;
        whole.targetDir = ustring(where);
        // A refused entry makes the whole walk report failure, even where the link before it was
        // restored.
        EXPECT_FALSE(t.recoverChunk(whole));
        // Taken literally from dest2, the name "../outside/z" would end up in this folder too.
        EXPECT_TRUE(namesin(outside).empty()) << "something was made through the link";
        if (c.link) {
            EXPECT_TRUE(S_ISLNK(lstatof(where + "/esc").st_mode)) << "the link itself is restored";
        }
        // Searches the whole test folder but drops paths inside a destination. The folder ".." of
        // the second case, for example, would put y right beside dest1.
        EXPECT_EQ(sh("find " + q(dir.path()) +
                     " \\( -name x -o -name y -o -name z -o -name made \\) | grep -v '/dest[0-9]*/' | wc -l"),
                  "0\n")
            << "something was made beside the destination";
        EXPECT_STRNE(t.result.alert.errorCode, "");
    }
}
