// The restore target: its directory levels are made under a fresh folder
// (existing ones left alone, a link the operator placed followed, a file in
// the way refused, a link met while making a level refused), the parent's
// attributes handed down with permissions, the write test against a
// read-only mount, and the final permissions and completion line after the
// restore.
#include "quillet/direlem/direlem.h"
#include "quillet/base/runstage.h"
#include "quillet/options/uapp.h"
#include "quillet/options/utar_flags_info.h"
#include "quillet/restore/restbase.h"
#include "tests/quillet/io/shell.h"
#include "tests/quillet/logcapture.h"
#include "tests/quillet/options/flagrecorder.h"
#include "tests/quillet/outputlines.h"
#include "tests/support/tempdir.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// Gives each test a fresh folder, captures of the diagnostic and output lines, and its own flags.
// The run stage is process-wide state reached through RunStage::current(), so it is reset on both
// sides of a test. Without the reset in TearDown, the termination started in the last test would
// still be in force for whatever runs after it.
struct targetfixture : ::testing::Test {
    kptest::tempdir dir;
    kptest::logcapture diag;
    kptest::outputlines out;
    kptest::quietflags<utar_flags_info> flags;
    void SetUp() override { RunStage::reset(); }
    void TearDown() override { RunStage::reset(); }

    // Uses lstat, so a link to a directory gives false, as does a missing path. A true result
    // therefore proves a real directory at exactly that path.
    static bool isdir(const std::string &p)
    {
        struct stat st;
        return lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    // The mask keeps the permission bits together with setuid, setgid and sticky, and drops the
    // file type. A path that cannot be read gives -1, which no real mode can equal, so a missing
    // directory fails the comparison.
    static int modeof(const std::string &p)
    {
        struct stat st;
        return lstat(p.c_str(), &st) == 0 ? (int)(st.st_mode & 07777) : -1;
    }
};

// A folder mounted read-only onto itself for the test's life; root passes
// every permission check, so only the mount makes a folder unwritable.
struct readonlymount {
    std::string path;
    bool mounted = false;
    explicit readonlymount(const std::string &p) : path(p)
    {
        // Two calls are needed: Linux does not apply MS_RDONLY while the bind mount is being made,
        // so the folder is first bound onto itself and then remounted read-only.
        mounted = mount(p.c_str(), p.c_str(), nullptr, MS_BIND, nullptr) == 0;
        // If the remount fails, the writable bind is undone at once and mounted goes back to
        // false, so the caller sees a single answer and the destructor does not unmount a second
        // time.
        if (mounted && mount(nullptr, p.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
            umount(p.c_str());
            mounted = false;
        }
    }
    ~readonlymount()
    {
        if (mounted) umount(path.c_str());
    }
};

} // namespace

TEST_F(targetfixture, missing_levels_are_made_and_existing_ones_left_alone)
{
    // Mode 0700 serves as a marker: if the walk touched the existing level, the mode check further
    // down would notice.
    ASSERT_EQ(mkdir(dir.file("a").c_str(), 0700), 0);
    restore_target t(flags);
    // Either separator, repeated ones collapsed.
    std::string target = dir.path() + "\\a\\\\b//c/";
    // After C++ escapes the tail is \a\\b//c/, which must come out as the three levels a, a/b and
    // a/b/c. The trailing slash adds no level.
    EXPECT_TRUE(t.check_restore_target(ustring(target.c_str())));
    EXPECT_TRUE(isdir(dir.file("a/b/c")));
    EXPECT_EQ(modeof(dir.file("a")), 0700);
    EXPECT_TRUE(diag.has("* Safemkdir(\"" + dir.file("a") + "\") - Already exists"));
    EXPECT_TRUE(diag.has("* Safemkdir(\"" + dir.file("a/b") + "\") - Without inherited ACLs"));
    EXPECT_TRUE(diag.has("* Safemkdir(\"" + dir.file("a/b/c") + "\") - Without inherited ACLs"));

    // Every level there: nothing made, writable, true.
    kptest::logcapture again;
    // The second capture sees this walk alone. Equal counts mean that every Safemkdir line it
    // logged was an "Already exists" line.
    EXPECT_TRUE(t.check_restore_target(ustring(dir.file("a/b/c").c_str())));
    EXPECT_EQ(again.count("Already exists"), again.count("* Safemkdir("));
    EXPECT_FALSE(again.has("inherited ACLs"));
    // An empty target is accepted, both by the whole check and by the directory walk called
    // directly.
    EXPECT_TRUE(t.check_restore_target(ustring()));
    EXPECT_TRUE(t.make_directories(ustring()));
    // Numbered messages start with "<", so its absence shows that none was printed in the whole
    // test.
    EXPECT_FALSE(out.has("<"));
}

TEST_F(targetfixture, a_link_to_a_directory_counts_but_a_file_in_the_way_fails)
{
    ASSERT_EQ(mkdir(dir.file("real").c_str(), 0755), 0);
    ASSERT_EQ(symlink(dir.file("real").c_str(), dir.file("viaLink").c_str()), 0);
    restore_target t(flags);
    // The operator's own link among the existing levels is followed.
    EXPECT_TRUE(t.check_restore_target(ustring(dir.file("viaLink/new").c_str())));
    // The new level is looked up under real, not through the link, which proves that the link was
    // followed and not replaced.
    EXPECT_TRUE(isdir(dir.file("real/new")));
    EXPECT_TRUE(t.Safemkdir(upath(ustring(dir.file("viaLink").c_str())), false));

    // A file where a level belongs: the next level cannot be made below it.
    ASSERT_EQ(kptest::shell("touch '" + dir.file("plain") + "'"), "");
    EXPECT_FALSE(t.check_restore_target(ustring(dir.file("plain/sub").c_str())));
    EXPECT_TRUE(
        out.has("<6782>: Could not create directory \"" + dir.file("plain/sub") +
                "\" for restore (Not a directory).  Possibly bad path or insufficient write privileges."))
        << out.text();
    EXPECT_EQ(t.lasterror, ENOTDIR);
    // Safemkdir alone: EEXIST on a file is no failure of its own.
    EXPECT_TRUE(t.Safemkdir(upath(ustring(dir.file("plain").c_str())), false));
    // A missing parent is.
    EXPECT_FALSE(t.Safemkdir(upath(ustring(dir.file("none/x").c_str())), false));
    EXPECT_TRUE(out.has("<5191>: Could not create directory \"" + dir.file("none/x") + "\""));
}

// The race where a link is planted between the check and the creation of a
// level: a dangling link stands in for it, since the check then finds no
// directory and the creation meets the link. The link is refused: nothing is
// made at its target, the walk below it fails naming the level.
TEST_F(targetfixture, a_link_met_while_making_a_level_is_refused_and_nothing_made_beyond_it)
{
    ASSERT_EQ(mkdir(dir.file("outside").c_str(), 0755), 0);
    // outside/made does not exist, so the link dangles. If creation went through the link, that
    // name would appear inside outside.
    ASSERT_EQ(symlink(dir.file("outside/made").c_str(), dir.file("planted").c_str()), 0);
    // Both ways of making a level, with and without inherited attributes, must refuse the link. A
    // refused pass creates nothing, so the second starts from the same layout.
    for (bool inherit : {false, true}) {
        SCOPED_TRACE(inherit);
        flags.permissions = inherit;
        restore_target t(flags);
        // Safemkdir alone takes the existing name as made (EEXIST), but opens nothing through it.
        EXPECT_TRUE(t.Safemkdir(upath(ustring(dir.file("planted").c_str())), inherit));
        EXPECT_FALSE(t.check_restore_target(ustring(dir.file("planted/sub").c_str())));
        // Opened without following, the link is not a directory.
        EXPECT_EQ(t.lasterror, ENOTDIR);
        EXPECT_TRUE(out.has("<5191>: Could not create directory \"" + dir.file("planted") + "\" (" +
                            strerror(ENOTDIR) + ")."))
            << out.text();
        // With -mindepth 1, find leaves out the folder itself, so empty output means that outside
        // is still empty.
        EXPECT_EQ(kptest::shell("find '" + dir.file("outside") + "' -mindepth 1"), "");
        struct stat st;
        // The link must also survive as a link: refusing it does not mean deleting it or putting a
        // directory in its place.
        ASSERT_EQ(lstat(dir.file("planted").c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode));
    }
}

TEST_F(targetfixture, permissions_hand_the_parents_attributes_down)
{
    ASSERT_EQ(mkdir(dir.file("p").c_str(), 0750), 0);
    // mkdir filters its mode through the umask, and chmod does not. With a umask of 0077, mkdir
    // alone would leave 0700 here.
    ASSERT_EQ(chmod(dir.file("p").c_str(), 0750), 0);
    // The owner 12:34 and the user attribute are values a newly made directory would not have by
    // itself, so finding them on a level below shows they were handed down. The empty result
    // confirms that both commands ran without complaint.
    ASSERT_EQ(kptest::shell("setfattr -n user.origin -v parent '" + dir.file("p") + "' && chown 12:34 '" +
                            dir.file("p") + "'"),
              "");
    flags.permissions = true;
    restore_target t(flags);
    EXPECT_TRUE(t.check_restore_target(ustring(dir.file("p/q/r").c_str())));
    EXPECT_TRUE(diag.has("* Safemkdir(\"" + dir.file("p/q") + "\") - With inherited ACLs"));
    // Two levels are checked because r is not a direct child of p: the values have to reach past
    // the first new directory.
    for (const char *level : {"p/q", "p/q/r"}) {
        SCOPED_TRACE(level);
        EXPECT_EQ(modeof(dir.file(level)), 0750);
        EXPECT_EQ(kptest::shell("stat -c %u:%g '" + dir.file(level) + "'"), "12:34");
        EXPECT_EQ(
            kptest::shell("getfattr --absolute-names --only-values -n user.origin '" + dir.file(level) + "'"),
            "parent");
    }
}

TEST_F(targetfixture, a_read_only_target_fails_the_write_test_unless_mapi)
{
    ASSERT_EQ(mkdir(dir.file("ro").c_str(), 0755), 0);
    // Has to be made before the mount, which refuses any creation afterwards.
    ASSERT_EQ(mkdir(dir.file("ro/exists").c_str(), 0755), 0);
    // As a local it is destroyed before the fixture's members, so the mount is gone by the time
    // the temporary folder is.
    readonlymount ro(dir.file("ro"));
    if (!ro.mounted) GTEST_SKIP() << "a read-only bind mount needs root";
    // With mapi an existing read-only target passes without a message, since the write test does
    // not apply. A missing level still has to be created, so ro/new fails either way, but the line
    // changes from 6782 to 5191.
    struct {
        const char *target;
        bool mapi, result;
        const char *line;
    } cases[] = {
        {"ro/exists", false, false,
         "<8752>: Do not have write permission for \"%T\" (Read-only file system)"},
        {"ro/exists", true, true, nullptr},
        {"ro/new", false, false,
         "<6782>: Could not create directory \"%T\" for restore (Read-only file system)."},
        {"ro/new", true, false, "<5191>: Could not create directory \"%T\" (Read-only file system)."},
    };
    for (auto &k : cases) {
        SCOPED_TRACE(std::string(k.target) + (k.mapi ? " mapi" : ""));
        // A new capture for each case, so a line printed by an earlier case cannot satisfy this
        // one.
        kptest::outputlines lines;
        flags.mapi = k.mapi;
        restore_target t(flags);
        std::string target = dir.file(k.target);
        EXPECT_EQ(t.check_restore_target(ustring(target.c_str())), k.result);
        if (k.line) {
            std::string line = k.line;
            // %T stands for the full path, known only at run time because the temporary folder
            // differs per run.
            line.replace(line.find("%T"), 2, target);
            EXPECT_TRUE(lines.has(line)) << lines.text();
        } else {
            EXPECT_EQ(lines.text(), "");
        }
    }
    EXPECT_FALSE(isdir(dir.file("ro/new")));
}

TEST_F(targetfixture, final_permissions_go_to_the_new_directories_only)
{
    // existing/new1/new2 restored, deepest first; their elements hold 0700.
    ASSERT_EQ(mkdir(dir.file("existing").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dir.file("existing/new1").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(dir.file("existing/new1/new2").c_str(), 0700), 0);
    ASSERT_EQ(chmod(dir.file("existing").c_str(), 0700), 0);
    // The elements must be built at this point, while the directories on disk have 0700. The chmod
    // to 0755 afterwards makes disk and element differ, so a mode of 0700 later can only come from
    // finish_restore applying the element.
    DIRELEMp top(new DIRELEM(upath(ustring(dir.file("existing").c_str()))));
    DIRELEMp mid(new DIRELEM(upath(ustring(dir.file("existing/new1").c_str()))));
    DIRELEMp deep(new DIRELEM(upath(ustring(dir.file("existing/new1/new2").c_str()))));
    for (const char *p : {"existing", "existing/new1", "existing/new1/new2"})
        ASSERT_EQ(chmod(dir.file(p).c_str(), 0755), 0);
    // The chain runs from the deepest directory up: d1 to d2 to d3, then null. The flag is true
    // only for the directory that was there before the restore. d3 comes first because each entry
    // stores the address of the one declared before it.
    restored_dir d3{top, true, nullptr}, d2{mid, false, &d3}, d1{deep, false, &d2};

    // Starting from 0755 everywhere, the first case brings new1 and new2 to 0700 and leaves
    // existing at 0755; the second brings all three to 0700; the third leaves all three at 0755.
    struct {
        bool aclrestore, vss;
        int existing, new1;
        const char *walk;
    } cases[] = {
        {false, false, 0755, 0700, "* Leaving perms of existing directory intact"},
        {true, false, 0700, 0700, "* Setting final perms (\"%E\")"},
        // System state without the existing-directory switch: nothing changes.
        {false, true, 0755, 0755, "* Leaving perms of existing directory intact"},
    };
    for (auto &k : cases) {
        SCOPED_TRACE(std::to_string(k.aclrestore) + std::to_string(k.vss));
        // finish_restore changes these modes, so each case has to start from 0755 again.
        for (const char *p : {"existing", "existing/new1", "existing/new1/new2"})
            ASSERT_EQ(chmod(dir.file(p).c_str(), 0755), 0);
        kptest::logcapture lines;
        flags.existing_dir_aclrestore = k.aclrestore;
        flags.online_system_state = k.vss;
        restore_target t(flags);
        EXPECT_TRUE(t.finish_restore(true, &d1, ustring(dir.path().c_str())));
        EXPECT_EQ(modeof(dir.file("existing")), k.existing);
        EXPECT_EQ(modeof(dir.file("existing/new1")), k.new1);
        EXPECT_EQ(modeof(dir.file("existing/new1/new2")), k.new1);
        std::string walk = k.walk;
        if (walk.find("%E") != std::string::npos) walk.replace(walk.find("%E"), 2, dir.file("existing"));
        EXPECT_TRUE(lines.has(walk)) << lines.all();
    }
}

TEST_F(targetfixture, the_completion_line_names_the_operation_and_counts_errors)
{
    // Success goes to channel 3 and failure to channel 1. Plain errors do not make a restore fail,
    // they are only counted in the line. A fatal one does, even when success is passed as true,
    // and the failure line then carries no count.
    struct {
        bool success, validate;
        const char *target;
        int errors, fatals;
        bool result;
        const char *line;
        int channel;
    } cases[] = {
        {true, false, "", 0, 0, true, "<5262>: Restore completed", 3},
        {true, false, "", 1, 0, true, "<5262>: Restore completed with 1 error", 3},
        {true, false, "", 2, 0, true, "<5262>: Restore completed with 2 errors", 3},
        {true, true, "/t", 0, 0, true, "<5267>: Validate of \"/t\" completed", 3},
        {true, false, "/t", 1, 1, false, "<5263>: Restore of \"/t\" failed", 1},
        {false, false, "/t", 0, 0, false, "<5263>: Restore of \"/t\" failed", 1},
        {false, true, "", 0, 0, false, "<5261>: Validate failed", 1},
    };
    for (auto &k : cases) {
        SCOPED_TRACE(k.line);
        kptest::outputlines lines;
        // The errors are printed before finish_restore, which reports how many there were. The
        // third row expects 2 and not 3, so the error of the row before must not carry over.
        for (int i = 0; i < k.errors; i++)
            uapp::outputprint(1, "<5004>an error of the restore");
        for (int i = 0; i < k.fatals; i++)
            uapp::outputprint(0, "<5005>a fatal error of the restore");
        flags.validate = k.validate;
        restore_target t(flags);
        EXPECT_EQ(t.finish_restore(k.success, nullptr, ustring(k.target)), k.result);
        EXPECT_EQ(lines.channel_of(k.line), k.channel) << lines.text();
        // "with 1 error" must not be followed by an s.
        if (k.errors == 1) {
            EXPECT_FALSE(lines.has("1 errors"));
        }
    }
}

TEST_F(targetfixture, unsecured_counts_and_interruption_are_reported)
{
    // A kind whose count is zero drops out of the sentence, and each combination has its own
    // message number.
    struct {
        int64_t dirs, files;
        const char *line;
    } cases[] = {
        {2, 3,
         "<5542>: Restore was not able to reapply security on 2 directories and 3 files due to lack of "
         "support in target file system"},
        {0, 3,
         "<5544>: Restore was not able to reapply security on 3 files due to lack of support in target "
         "file system"},
        {2, 0,
         "<5543>: Restore was not able to reapply security on 2 directories due to lack of support in "
         "target file system"},
    };
    for (auto &k : cases) {
        SCOPED_TRACE(k.line);
        kptest::outputlines lines;
        restore_target t(flags);
        t.unsecured_dirs = k.dirs;
        t.unsecured_files = k.files;
        EXPECT_TRUE(t.finish_restore(true, nullptr, ustring("/t")));
        EXPECT_EQ(lines.channel_of(k.line), 3) << lines.text();
        // Exactly one of the three variants may appear, so the combined line is not followed by
        // the separate ones.
        EXPECT_EQ(lines.count("reapply security"), 1);
    }
    kptest::outputlines lines;
    // Comes after the loop because the termination stays in force until the run stage is reset,
    // and the cases above expect finish_restore to return true.
    RunStage::current().startTermination(155, ustring("test"), false);
    restore_target t(flags);
    // Success is passed as true, yet the interruption wins: the result is false, the line goes to
    // channel 2, and no completion line is printed.
    EXPECT_FALSE(t.finish_restore(true, nullptr, ustring("/t")));
    EXPECT_EQ(lines.channel_of("<7702>: Restore interrupted."), 2) << lines.text();
    EXPECT_FALSE(lines.has("completed"));
}
