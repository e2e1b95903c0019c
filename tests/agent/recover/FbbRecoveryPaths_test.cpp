// The destination side of a file-based recovery without a backup: rename
// suffixes and time stamps, the mapping of source prefixes, the rename
// mappings of selected files, folders and symbolic links below the
// destination (links that would leave it refused), and the checks of the
// restore target with the mount table of the test.
#include "agent/recover/FbbRecoveryTask.h"
#include "bxr/browser/recoverattrs.h"
#include "liblocal/kp_mount.h"
#include "tests/support/privatens.h"
#include "tests/support/tempdir.h"
#include "tests/support/textfiles.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <locale.h>
#include <regex>
#include <sched.h>
#include <set>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace
{

// The order of the two members matters: dest is initialised from dir. The destination is one level
// below the temporary folder, so an escape by a single ".." still lands where the test can look
// for it.
class FbbRecoveryPaths : public ::testing::Test
{
  protected:
    kptest::tempdir dir;
    std::string dest = dir.file("r");

    void SetUp() override
    {
        ASSERT_NE(setlocale(LC_ALL, "C.UTF-8"), nullptr);
        set_recover_attrs(nullptr);
        fs::create_directories(dest);
    }
    void TearDown() override
    {
        set_recover_attrs(nullptr);
        // The mount test configures a table of its own; taking it back here keeps it from the
        // tests that follow.
        kp_mount_config(nullptr);
    }
    // A destination already set in the options is kept, otherwise dest is used. The fixed backup
    // time is what the rename checks expect inside generated names, as in "a.txt-1700000000-...".
    FbbRecoveryTask task(RecoverOptions o = RecoverOptions())
    {
        if (o.targetPath.empty()) o.targetPath = ustring(dest);
        BackupParams b;
        b.backupTime = "1700000000";
        b.assetName = "/home";
        return FbbRecoveryTask(DataTargetParams(), b, o);
    }
    static void put(const std::string &path, const std::string &text) { std::ofstream(path) << text; }
    static std::string get(const std::string &path)
    {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
};

struct suffixcase {
    const char *path, *suffix, *expected;
};

} // namespace

TEST(FbbRecoveryNames, SuffixesGoBeforeTheExtensionOfTheLastElement)
{
    // Only the last dot of the last element counts: "archive.tar.gz" is split before ".gz", and
    // the dot in the folder "db.d" is ignored, so "notes" simply gets the suffix at its end.
    for (const suffixcase &c :
         {suffixcase{"/r/report.txt", "-T", "/r/report-T.txt"}, suffixcase{"/r/README", "-T", "/r/README-T"},
          suffixcase{"/r/db.d/notes", "-T", "/r/db.d/notes-T"},
          suffixcase{"/r/archive.tar.gz", "-T", "/r/archive.tar-T.gz"}})
        EXPECT_EQ(suffixBeforeExtension(ustring(c.path), ustring(c.suffix)), ustring(c.expected)) << c.path;
    // The plain variant knows no extension and puts the suffix at the very end.
    EXPECT_EQ(appendPathSuffix("/r/report.txt", "-T"), ustring("/r/report.txt-T"));
    // The text is cut in front of the second colon: in "::x" that is the one at index 1, which
    // leaves ":". With fewer than two colons the text stays as it is.
    for (const auto &c : std::vector<std::pair<const char *, const char *>>{
             {"a:b:c:d", "a:b"}, {"a:b", "a:b"}, {"abc", "abc"}, {"::x", ":"}, {"", ""}})
        EXPECT_EQ(trimAfterSecondColon(ustring(c.first)), ustring(c.second)) << c.first;
}

TEST(FbbRecoveryNames, StampsAndUniqueNumbersHaveTheirShape)
{
    // Three letters and eight digits make 11 characters, the length the rename patterns further
    // down expect of a stamp.
    EXPECT_TRUE(std::regex_match(timestampText().tostdstring(), std::regex("[A-Z][a-z]{2}[0-9]{8}")))
        << timestampText().c_str();
    std::set<int> seen;
    // 300 even draws from the 900 possible numbers give about 255 different ones, so the bound of
    // 50 is far from what chance could miss while a constant or barely changing number still
    // fails.
    for (int i = 0; i < 300; i++) {
        int n = uniqueSuffixNumber();
        EXPECT_GE(n, 100);
        EXPECT_LE(n, 999);
        seen.insert(n);
    }
    // Drawn afresh: not one value over and over.
    EXPECT_GT(seen.size(), 50u);
    RecoverOptions o;
    o.renameStamp = "Mar03140509";
    // Without a suffix of its own the name gets the backup time and the stamp.
    EXPECT_EQ(renamedPath("17", o, "/r/a.txt"), ustring("/r/a.txt-17-Mar03140509"));
    o.renameSuffix = "old";
    // The stamp is still set here, so this also shows that a given suffix replaces both the time
    // and the stamp.
    EXPECT_EQ(renamedPath("17", o, "/r/a.txt"), ustring("/r/a.txt-old"));
}

TEST_F(FbbRecoveryPaths, AnExistingFileIsRenamedAndAnEarlierRenameKept)
{
    RecoverOptions o;
    o.renameSuffix = "old";
    FbbRecoveryTask t = task(o);
    put(dest + "/a.txt", "mine");
    ustring q;
    ASSERT_TRUE(t.prepareFileDestination(ustring(dest + "/a.txt"), q));
    // The name "a.txt-old" is free at this point, so the given suffix is used as it is.
    EXPECT_EQ(q, ustring(dest + "/a.txt-old"));
    // A second recovery with the same suffix finds that name taken too.
    put(dest + "/a.txt-old", "first recovery");
    ASSERT_TRUE(t.prepareFileDestination(ustring(dest + "/a.txt"), q));
    // The fallback drops the suffix "old" and builds on the original name: backup time, stamp and
    // a number from 100 to 999. The file of the first recovery is thus neither overwritten nor
    // chosen again.
    EXPECT_TRUE(
        std::regex_match(q.tostdstring(), std::regex(".*/a\\.txt-1700000000-[A-Za-z0-9]{11}-[1-9][0-9]{2}")))
        << q.c_str();
    // A new file keeps its name; missing folders are made.
    ASSERT_TRUE(t.prepareFileDestination(ustring(dest + "/new/deeper/b"), q));
    EXPECT_EQ(q, ustring(dest + "/new/deeper/b"));
    EXPECT_TRUE(fs::is_directory(dest + "/new/deeper"));
    // Overwriting keeps the name.
    RecoverOptions w;
    w.overwrite = true;
    FbbRecoveryTask tw = task(w);
    ASSERT_TRUE(tw.prepareFileDestination(ustring(dest + "/a.txt"), q));
    EXPECT_EQ(q, ustring(dest + "/a.txt"));
    // A folder of the path that is a link is never written through.
    fs::create_directories(dir.file("elsewhere"));
    // The link leads to a folder that exists, so the refusal comes from the link and not from a
    // missing path.
    fs::create_directory_symlink(dir.file("elsewhere"), dest + "/linked");
    EXPECT_FALSE(t.prepareFileDestination(ustring(dest + "/linked/x"), q));
}

TEST_F(FbbRecoveryPaths, SourcePrefixesAreMappedAtWholeComponentsOnly)
{
    RecoverOptions o;
    o.fileLevel = true;
    FbbRecoveryTask t = task(o);
    // Entered by hand, so the test covers the lookup alone and not how mappings are built.
    t.renameMapping[ustring("/home/a")] = ustring("/r/a-1");
    struct mapcase {
        const char *path, *expected;
    };
    // "/home/ab/x" starts with the same characters as "/home/a" but is another folder, and "/home"
    // lies above the mapped one; both come back unchanged.
    for (const mapcase &c : {mapcase{"/home/a", "/r/a-1"}, mapcase{"/home/a/x", "/r/a-1/x"},
                             mapcase{"/home/ab/x", "/home/ab/x"}, mapcase{"/home", "/home"}})
        EXPECT_EQ(t.substituteSourcePrefix(ustring(c.path)), ustring(c.expected)) << c.path;
    // The mapping is still filled; outside file-level recoveries it is simply not consulted.
    t.options.fileLevel = false;
    EXPECT_EQ(t.substituteSourcePrefix("/home/a/x"), ustring("/home/a/x"));
}

TEST_F(FbbRecoveryPaths, DestinationPathsFollowTheRootAndTheHierarchyOption)
{
    RecoverOptions o;
    FbbRecoveryTask t = task(o);
    t.rootPath = "/home";
    ustring y;
    // An empty source path has no place below the destination and is refused.
    EXPECT_FALSE(t.buildDestinationPath("", y));
    ASSERT_TRUE(t.buildDestinationPath("/home/u/docs", y));
    // The root "/home" is taken off, "u/docs" goes below the destination, and the result ends in a
    // slash.
    EXPECT_EQ(y, ustring(dest + "/u/docs/"));
    t.options.fileLevel = true;
    t.options.keepHierarchy = true;
    ASSERT_TRUE(t.buildDestinationPath("/home/u/docs", y));
    // With the hierarchy kept in a file-level recovery, the root stays part of the path.
    EXPECT_EQ(y, ustring(dest + "/home/u/docs/"));
    t.options.multiRoot = true;
    t.options.targetPath = "";
    // With several roots and no destination the source path itself is the result; the doubled
    // slash is reduced to one.
    ASSERT_TRUE(t.buildDestinationPath("/home//u", y));
    EXPECT_EQ(y, ustring("/home/u/"));
}

TEST_F(FbbRecoveryPaths, FlatMappingsCompareBaseNamesWithoutCaseAndRefuseADuplicate)
{
    RecoverOptions o;
    o.fileLevel = true;
    o.keepHierarchy = false;
    FbbRecoveryTask t = task(o);
    t.rootPath = "/";
    std::vector<FbbRecoveryTask::ListEntry> list(2);
    // The two files come from different folders and differ only in case. In a flat layout they
    // meet in one folder, where the second has to give way although a case-sensitive file system
    // could hold both.
    list[0].path = upath(ustring("/x/a.txt"));
    list[1].path = upath(ustring("/y/A.TXT"));
    ASSERT_TRUE(t.buildFlatRenameMappings(list));
    ASSERT_EQ(t.renameMapping.size(), 2u);
    EXPECT_EQ(t.renameMapping.begin()->second, ustring(dest + "/a.txt"));
    std::string second = std::next(t.renameMapping.begin())->second.tostdstring();
    EXPECT_TRUE(std::regex_match(second, std::regex(".*/A\\.TXT-1700000000-[A-Za-z0-9]{11}-[1-9][0-9]{2}")))
        << second;
    // The option was off when the task was made. A successful build turns it on in the task's own
    // options, whereas the refused build below leaves it off.
    EXPECT_TRUE(t.options.overwrite);

    // The same destination a second time is refused; the first entries stay.
    FbbRecoveryTask d = task(o);
    d.rootPath = "/";
    std::vector<FbbRecoveryTask::ListEntry> twice(2);
    // Unlike the pair above, these are the same source path, so renaming the second is no way out
    // and the build fails with one entry made.
    twice[0].path = upath(ustring("/x/b"));
    twice[1].path = upath(ustring("/x/b"));
    EXPECT_FALSE(d.buildFlatRenameMappings(twice));
    EXPECT_EQ(d.renameMapping.size(), 1u);
    EXPECT_FALSE(d.options.overwrite);
}

TEST_F(FbbRecoveryPaths, HierarchyMappingsRenameOnlyWhatExists)
{
    RecoverOptions o;
    o.fileLevel = true;
    o.keepHierarchy = true;
    o.keepExtension = true;
    // A stamp set beforehand replaces the current time, so the new names can be compared exactly.
    o.renameStamp = "Jan01000000";
    FbbRecoveryTask t = task(o);
    fs::create_directories(dest + "/home/u");
    put(dest + "/home/u/notes.txt", "mine");
    std::vector<FbbRecoveryTask::ListEntry> list(3);
    list[0].path = upath(ustring("/home/u/notes.txt"));
    // This file is not at the destination yet, so it needs no mapping: three entries in the list,
    // two in the result.
    list[1].path = upath(ustring("/home/u/fresh.txt"));
    list[2].path = upath(ustring("/home/u"));
    list[2].isDirectory = 1;
    ASSERT_TRUE(t.buildHierarchyRenameMappings(list));
    // The size has to be checked first, because looking up a missing key with [] would add it.
    ASSERT_EQ(t.renameMapping.size(), 2u);
    // The keys here are paths below the destination. Keeping the extension puts the suffix before
    // ".txt"; the folder, which has none, gets it at the end.
    EXPECT_EQ(t.renameMapping[ustring(dest + "/home/u/notes.txt")],
              ustring(dest + "/home/u/notes-1700000000-Jan01000000.txt"));
    EXPECT_EQ(t.renameMapping[ustring(dest + "/home/u")], ustring(dest + "/home/u-1700000000-Jan01000000"));
}

TEST_F(FbbRecoveryPaths, FoldersAreMadeAndFailuresCoded)
{
    FbbRecoveryTask t = task();
    EXPECT_TRUE(t.createDirectory(ustring(dest + "/a/b/c")));
    EXPECT_TRUE(fs::is_directory(dest + "/a/b/c"));
    // A folder that is already there counts as success.
    EXPECT_TRUE(t.createDirectory(ustring(dest + "/a/b/c")));
    put(dest + "/file", "x");
    // A regular file stands where a folder is needed, which gives a failure with its own code.
    EXPECT_FALSE(t.createDirectory(ustring(dest + "/file/sub")));
    EXPECT_STREQ(t.result.alert.errorCode, "ARF0013");
    // The last element names a file; the folders above it have to exist afterwards.
    EXPECT_TRUE(t.ensureRecoveryPath(ustring(dest + "/p/q/file"), true));
    EXPECT_TRUE(fs::is_directory(dest + "/p/q"));
}

TEST_F(FbbRecoveryPaths, SymbolicLinksAreMadeBelowTheDestinationUntilOneFails)
{
    FbbRecoveryTask t = task();
    fs::create_directories(dest + "/d");
    // The map hands the links over in key order: "a" is made, "b/missing/l" fails because its
    // folder does not exist, and "d/c" is not reached. The folder "d" was made beforehand, so only
    // the stop can explain why that link is absent.
    std::map<ustring, ustring> links = {{"a", "target-a"}, {"b/missing/l", "target-b"}, {"d/c", "target-c"}};
    EXPECT_FALSE(t.createSymbolicLinks(links));
    EXPECT_EQ(fs::read_symlink(dest + "/a"), "target-a");
    EXPECT_FALSE(fs::is_symlink(dest + "/d/c"));
    EXPECT_STREQ(t.result.alert.errorCode, "ARF0008");

    // A recorded path that leaves the destination is refused like a failed link.
    for (const char *key : {"../escape", "/abs/link", "d/../../x", "./."}) {
        // A new task for each key, so the code checked is from this refusal and not left from the
        // one before.
        FbbRecoveryTask u = task();
        EXPECT_FALSE(u.createSymbolicLinks({{ustring(key), ustring("/etc")}})) << key;
        EXPECT_STREQ(u.result.alert.errorCode, "ARF0008");
    }
    // From the destination, "../escape" and "d/../../x" both lead exactly one level up, into the
    // test's own folder, so these are the two places to look.
    EXPECT_FALSE(fs::exists(dir.file("escape")));
    EXPECT_FALSE(fs::exists(dir.file("x")));

    // The link left out above works on its own. Having no links to make is a success as well.
    FbbRecoveryTask ok = task();
    EXPECT_TRUE(ok.createSymbolicLinks({{"d/c", "target-c"}}));
    EXPECT_EQ(fs::read_symlink(dest + "/d/c"), "target-c");
    EXPECT_TRUE(ok.createSymbolicLinks({}));
}

TEST_F(FbbRecoveryPaths, SourceLayoutLinksGoOnAfterAFailure)
{
    FbbRecoveryTask t = task();
    std::map<ustring, ustring> links = {{"x/l1", "t1"}, {"y/l2", "t2"}};
    // The list of paths leads and the map only supplies targets: "nomap" has no target and makes
    // the result false, yet "y/l2" after it is still made. Missing folders such as "src/x" are
    // created on the way, unlike in createSymbolicLinks.
    std::vector<upath> paths = {upath(ustring("x/l1")), upath(ustring("nomap")), upath(ustring("y/l2"))};
    EXPECT_FALSE(t.createP2PSymbolicLinks(paths, links, "src"));
    EXPECT_EQ(fs::read_symlink(dest + "/src/x/l1"), "t1");
    EXPECT_EQ(fs::read_symlink(dest + "/src/y/l2"), "t2");
    EXPECT_TRUE(t.createP2PSymbolicLinks({upath(ustring("x/l3"))}, {{"x/l3", "t3"}}, "src"));
}

TEST_F(FbbRecoveryPaths, AnInPlaceTargetMustBeALocalMountPoint)
{
    std::string table = dir.file("mtab");
    // The table lists the destination as a local ext4 mount and a second folder as an NFS mount;
    // neither is really mounted. The file is complete before its path is configured.
    std::ofstream(table) << "/dev/sdb1 " << dest << " ext4 rw 0 0\nsrv:/e " << dir.file("nfs")
                         << " nfs rw 0 0\n";
    kp_mount_methods m = {};
    m.mtab_path = table.c_str();
    kp_mount_config(&m);
    ErrorAlert alert;
    EXPECT_TRUE(checkRestoreTarget("1", ustring(dest), &alert, true));
    // In place, the path has to be a mount point itself; lying below one is not enough.
    EXPECT_FALSE(checkRestoreTarget("1", ustring(dest + "/sub"), &alert, true));
    // This one is a mount point, but of a network file system.
    EXPECT_FALSE(checkRestoreTarget("1", ustring(dir.file("nfs")), &alert, true));
    // The same path as above passes once the restore is not in place.
    EXPECT_TRUE(checkRestoreTarget("1", ustring(dest + "/sub"), &alert, false));
    // A path that does not exist yet passes the read-only test.
    EXPECT_TRUE(checkRestoreTarget("1", ustring(dir.file("not/yet")), &alert, false));
    EXPECT_STREQ(alert.errorCode, "");
}

TEST_F(FbbRecoveryPaths, AReadOnlyFileSystemIsRefused)
{
    // A read-only file system of the test's own, in a mount namespace of a child.
    std::string ro = dir.file("ro");
    fs::create_directories(ro);
    // Only the child changes its mounts. Assertions made there would not reach the parent, so its
    // exit status carries the result: 0 for as expected, 1 for a wrong answer, 77 for no mount
    // namespace.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The order matters: the mounts are made private before the tmpfs is added, or it could
        // propagate back to the parent's namespace.
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", ro.c_str(), "tmpfs", MS_RDONLY, nullptr) != 0)
            _exit(77);
        ErrorAlert alert;
        bool refused =
            !checkRestoreTarget("1", ustring(ro), &alert, false) && strcmp(alert.errorCode, "ARF0002") == 0;
        // A writable destination in the same namespace is still accepted, so the refusal is due to
        // the read-only mount.
        bool plainok = checkRestoreTarget("1", ustring(dest), &alert, false);
        // Leaves without running destructors, which in the child would remove the temporary folder
        // the parent still uses.
        _exit(refused && plainok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    // Tested before the final check, so a machine without the needed rights skips the test instead
    // of failing it.
    if (WEXITSTATUS(status) == 77)
        GTEST_SKIP() << "no mount namespace here: " << kptest::private_mounts_why();
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

namespace
{
struct targetcase {
    const char *name;
    const char *destination; // "" for none; "@" for the source path
    const char *rootName;    // name of the backup's root element
    bool fileLevel;
    bool keepHierarchy;
    const char *target; // expected; "@" stands for the test's folder
};
// Lets the test framework show a case by its name instead of dumping its bytes.
void PrintTo(const targetcase &c, std::ostream *os)
{
    *os << c.name;
}
class FbbRestoreTarget : public FbbRecoveryPaths, public ::testing::WithParamInterface<targetcase>
{
};
} // namespace

TEST_P(FbbRestoreTarget, TheFolderWrittenIntoFollowsTheDestinationAndTheSource)
{
    const targetcase &c = GetParam();
    std::string source = dir.file("home");
    fs::create_directories(source);
    // "@src" stands for the source, "@" for the destination folder of the test.
    auto expand = [&](const char *s) {
        // The longer mark has to be replaced first, or "@" would consume the start of "@src". So
        // "@@src/" becomes the destination followed by the full source path. Neither replacement
        // may contain an at sign, since each search starts again from the front.
        std::string out = s;
        for (size_t at; (at = out.find("@src")) != std::string::npos;)
            out.replace(at, 4, source);
        for (size_t at; (at = out.find('@')) != std::string::npos;)
            out.replace(at, 1, dest);
        return out;
    };
    RecoverOptions o;
    o.fileLevel = c.fileLevel;
    o.keepHierarchy = c.keepHierarchy;
    o.targetPath = ustring(expand(c.destination));
    BackupParams b;
    b.backupTime = "1";
    b.assetName = ustring(source);
    FbbRecoveryTask t(DataTargetParams(), b, o);
    DIRELEM root;
    root.setname(ustring(c.rootName));
    root.set_isdir(true);
    ustring target;
    t.validateRestoreTarget(root, target);
    EXPECT_EQ(target.tostdstring(), expand(c.target));
}

// Without a destination, a root named "/" gives "/" and a named root gives the source's own path.
// File level with the hierarchy puts the full source path below the destination, even when that is
// the source itself, hence "@src@src/". A whole backup goes straight into the destination although
// the hierarchy flag is set.
INSTANTIATE_TEST_SUITE_P(
    Table, FbbRestoreTarget,
    ::testing::Values(targetcase{"NoDestinationAndASlashRoot", "", "/", false, true, "/"},
                      targetcase{"NoDestinationAndANamedRoot", "", "home", false, true, "@src/"},
                      targetcase{"TheSourceItselfFileLevel", "@src", "home", true, true, "@src@src/"},
                      targetcase{"ElsewhereWithTheHierarchy", "@", "home", true, true, "@@src/"},
                      targetcase{"ElsewhereWholeBackup", "@", "home", false, true, "@/"}));
