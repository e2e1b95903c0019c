// Exclusion lists of a recover: a table of patterns applied to one marked
// browse tree (which marks are cleared and how many are counted), exclusion
// files with comments, blank lines, line ends of both kinds, over-long lines,
// relative names and files that cannot be opened or read, and list mode over
// a sequence of save-record names.
#include "bxr/browser/recoverexcl.h"
#include "bxr/lib/bxr_varp.h"
#include "liblocal/debug.h"
#include "liblocal/kp_msgprint.h"
#include "tests/support/fdcapture.h"
#include "tests/support/tempdir.h"

#include <fstream>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

std::vector<std::string> Messages;

int collect(const char *text, long msgid, long, long, long, long)
{
    Messages.push_back(std::to_string(msgid) + " " + text);
    return 0;
}

void writefile(const std::string &path, const std::string &text)
{
    std::ofstream out(path, std::ios::binary);
    out << text;
}

class RecoverExclusion : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        set_client_namespace(NS_UNIX);
        Browseops = browse_ops{};
        Messages.clear();
        msg_callback_set(collect, "C");
    }
    void TearDown() override
    {
        msg_callback_set(nullptr, nullptr);
        reset_exclude();
        free_entries(&Root);
        Debug = 0;
    }

    static entry *add(entry *dir, const char *path, int type)
    {
        entry *ep = newentry();
        direntname(path, ep);
        ep->e_type = (uint64_t)type;
        ep->e_savetime = 100;
        return dir == nullptr ? ep : dirsortadd(dir, ep);
    }

    // One tree for every case: two users' folders, a file and a folder both named tmp.
    static void build_tree()
    {
        Root = add(nullptr, "/", ET_DIR);
        entry *home = add(Root, "/home/", ET_DIR);
        entry *alice = add(home, "/home/alice/", ET_DIR);
        entry *atmp = add(alice, "/home/alice/tmp/", ET_DIR);
        add(atmp, "/home/alice/tmp/x", ET_REG);
        add(alice, "/home/alice/notes.txt", ET_REG);
        entry *bob = add(home, "/home/bob/", ET_DIR);
        add(bob, "/home/bob/tmp", ET_REG);
        entry *src = add(bob, "/home/bob/src/", ET_DIR);
        add(src, "/home/bob/src/main.o", ET_REG);
        add(src, "/home/bob/src/main.c", ET_REG);
        entry *etc = add(Root, "/etc/", ET_DIR);
        add(etc, "/etc/passwd", ET_REG);
    }

    static void mark_all(entry *ep)
    {
        for (; ep != nullptr; ep = ep->e_next) {
            ep->e_flags |= E_MARKED;
            mark_all(ep->e_child);
        }
    }

    static void unmarked(entry *ep, std::set<std::string> &out)
    {
        for (; ep != nullptr; ep = ep->e_next) {
            if ((ep->e_flags & E_MARKED) == 0) out.insert(entry_path(ep));
            unmarked(ep->e_child, out);
        }
    }

    static size_t count(entry *ep)
    {
        size_t n = 0;
        for (; ep != nullptr; ep = ep->e_next)
            n += 1 + count(ep->e_child);
        return n;
    }
};

TEST_F(RecoverExclusion, TreePatternsClearTheMarksTheyName)
{
    struct {
        std::vector<const char *> patterns;
        std::set<std::string> cleared;
    } cases[] = {
        {{"/home/*/tmp"}, {"/home/alice/tmp/", "/home/bob/tmp"}},
        {{"/home/**"},
         {"/home/", "/home/alice/", "/home/alice/tmp/", "/home/alice/tmp/x", "/home/alice/notes.txt",
          "/home/bob/", "/home/bob/tmp", "/home/bob/src/", "/home/bob/src/main.o", "/home/bob/src/main.c"}},
        {{"/home/**/tmp"},
         {"/home/", "/home/alice/", "/home/alice/tmp/", "/home/alice/tmp/x", "/home/alice/notes.txt",
          "/home/bob/", "/home/bob/tmp", "/home/bob/src/", "/home/bob/src/main.o", "/home/bob/src/main.c"}},
        // A terminal * clears the level and everything below it, not the folder itself.
        {{"/home/alice/*"}, {"/home/alice/tmp/", "/home/alice/tmp/x", "/home/alice/notes.txt"}},
        // Any other pattern clears the matching entry alone.
        {{"/home/a*"}, {"/home/alice/"}},
        {{"/home/alice/tmp/"}, {"/home/alice/tmp/"}},
        {{"/home/bob/src/*.o"}, {"/home/bob/src/main.o"}},
        {{"/home/bob/src/main.[co]"}, {"/home/bob/src/main.o", "/home/bob/src/main.c"}},
        {{"/home\\bob\\tmp"}, {"/home/bob/tmp"}},
        {{"  /etc/passwd"}, {"/etc/passwd"}},
        {{"/etc/passwd", "/home/bob/tmp", "/etc/passwd"}, {"/etc/passwd", "/home/bob/tmp"}},
        // A pattern below ** adds nothing; ** replaces what its level held.
        {{"/home/**", "/home/bob/tmp"},
         {"/home/", "/home/alice/", "/home/alice/tmp/", "/home/alice/tmp/x", "/home/alice/notes.txt",
          "/home/bob/", "/home/bob/tmp", "/home/bob/src/", "/home/bob/src/main.o", "/home/bob/src/main.c"}},
        {{"/home/bob/tmp", "/home/bob/*"},
         {"/home/bob/tmp", "/home/bob/src/", "/home/bob/src/main.o", "/home/bob/src/main.c"}},
        {{"/home/*/tmp", "/home/alice/notes.txt"},
         {"/home/alice/tmp/", "/home/bob/tmp", "/home/alice/notes.txt"}},
        // Without '/' or ':' nothing is added in tree mode.
        {{"*.o", "passwd", ""}, {}},
        {{"/nothere/*", "/home/carol/tmp"}, {}},
        {{"/"}, {"/"}},
        {{"/**"},
         {"/", "/home/", "/home/alice/", "/home/alice/tmp/", "/home/alice/tmp/x", "/home/alice/notes.txt",
          "/home/bob/", "/home/bob/tmp", "/home/bob/src/", "/home/bob/src/main.o", "/home/bob/src/main.c",
          "/etc/", "/etc/passwd"}},
    };
    for (const auto &c : cases) {
        std::string label;
        for (const char *p : c.patterns)
            label += std::string(p) + " | ";
        build_tree();
        mark_all(Root);
        enable_exclusion();
        for (const char *p : c.patterns)
            add_exclude_pattern(p);
        apply_exclusions_to_tree(Root);
        std::set<std::string> got;
        unmarked(Root, got);
        EXPECT_EQ(got, c.cleared) << label;
        EXPECT_EQ(excluded_count(), c.cleared.size()) << label;
        // Entries stay in the tree; only their marks go.
        EXPECT_EQ(count(Root), 13u) << label;
        // A second pass finds nothing more to clear and counts nothing.
        reset_excluded_count();
        apply_exclusions_to_tree(Root);
        EXPECT_EQ(excluded_count(), 0u) << label;
        reset_exclude();
        free_entries(&Root);
    }
}

TEST_F(RecoverExclusion, UnmarkedEntriesAreNotCounted)
{
    build_tree();
    mark_all(Root->e_child); // /home and below; /etc stays as it is
    for (entry *ep = Root->e_child; ep != nullptr; ep = ep->e_next)
        if (strcmp(ep->e_name, "etc") == 0) {
            ep->e_flags &= ~(uint32_t)E_MARKED;
            ep->e_child->e_flags &= ~(uint32_t)E_MARKED;
        }
    enable_exclusion();
    add_exclude_pattern("/**");
    apply_exclusions_to_tree(Root);
    EXPECT_EQ(excluded_count(), 10u); // /, /etc and /etc/passwd had no mark
    std::set<std::string> got;
    unmarked(Root, got);
    EXPECT_EQ(got.size(), 13u);
}

TEST_F(RecoverExclusion, DrivePatternsSplitAtColonsAndBackslashes)
{
    // A level that starts at a drive entry C, as the drive patterns name it.
    entry *drive = add(nullptr, "/C", ET_DIR);
    Root = drive;
    entry *temp = add(drive, "/C/Temp/", ET_DIR);
    entry *a = add(temp, "/C/Temp/a.log", ET_REG);
    entry *sub = add(temp, "/C/Temp/sub/", ET_DIR);
    entry *b = add(sub, "/C/Temp/sub/b", ET_REG);
    entry *keep = add(drive, "/C/Keep", ET_REG);
    mark_all(drive);
    enable_exclusion();
    add_exclude_pattern("C:\\Temp\\*");
    apply_exclusions_to_tree(drive);
    EXPECT_TRUE(drive->e_flags & E_MARKED);
    EXPECT_TRUE(temp->e_flags & E_MARKED);
    EXPECT_TRUE(keep->e_flags & E_MARKED);
    EXPECT_FALSE(a->e_flags & E_MARKED);
    EXPECT_FALSE(sub->e_flags & E_MARKED);
    EXPECT_FALSE(b->e_flags & E_MARKED);
    EXPECT_EQ(excluded_count(), 3u);

    // C:/Keep/ and C:Keep name the same file, the trailing separator dropped.
    mark_all(drive);
    reset_excluded_count();
    add_exclude_pattern("C:/Keep/");
    apply_exclusions_to_tree(drive);
    EXPECT_FALSE(keep->e_flags & E_MARKED);
    EXPECT_EQ(excluded_count(), 4u);
}

TEST_F(RecoverExclusion, FilesAreReadWithCommentsBlankLinesAndBothLineEnds)
{
    kptest::tempdir dir;
    std::string first = dir.path() + "/first";
    std::string second = dir.path() + "/second";
    writefile(first, "# what a backup should leave out\n"
                     "\n"
                     "  # an indented comment /etc/passwd\n"
                     "\t#/home/bob/tmp\n"
                     "/home/*/tmp\r\n"
                     "*.o\n"
                     "/etc/passwd\rtrailing text\n");
    // The same pattern in two files; the last line has no line end.
    writefile(second, "/home/*/tmp\n/home/bob/src/main.c");
    build_tree();
    mark_all(Root);
    enable_exclusion();
    add_exclude_file(first.c_str());
    add_exclude_file(second.c_str());
    EXPECT_EQ(exclude_file_count(), 2u);
    ASSERT_NE(exclude_files(), nullptr);
    EXPECT_STREQ(exclude_files()[0], first.c_str());
    EXPECT_STREQ(exclude_files()[1], second.c_str());
    EXPECT_EQ(exclude_files()[2], nullptr);
    EXPECT_EQ(has_relative_exclude_file(), 0);
    ASSERT_EQ(exclude_file_open(), 1);
    apply_exclusions_to_tree(Root);
    std::set<std::string> got;
    unmarked(Root, got);
    EXPECT_EQ(got, (std::set<std::string>{"/home/alice/tmp/", "/home/bob/tmp", "/etc/passwd",
                                          "/home/bob/src/main.c"}));
    EXPECT_EQ(excluded_count(), 4u);
    EXPECT_TRUE(Messages.empty());

    // Reading again starts the pattern tree afresh, from the same files.
    mark_all(Root);
    reset_excluded_count();
    ASSERT_EQ(exclude_file_open(), 1);
    apply_exclusions_to_tree(Root);
    EXPECT_EQ(excluded_count(), 4u);
}

TEST_F(RecoverExclusion, LongLinesNeverLeaveATailAsAPattern)
{
    kptest::tempdir dir;
    std::string file = dir.path() + "/long";
    // A line of 12286 characters plus one of 12287 fit; a longer one whose tail alone
    // names /etc/passwd is skipped whole, and a line after it is read.
    std::string fits = "/home/alice/" + std::string(EXCLUDE_LINE_SIZE - 2 - 12, 'n');
    std::string fitsexactly = "/home/bob/" + std::string(EXCLUDE_LINE_SIZE - 1 - 10, 'n');
    std::string toolong = "/home/" + std::string(EXCLUDE_LINE_SIZE - 1 - 6, 'a') + "/etc/passwd";
    std::string cut = "/home/bob/tmp\r" + std::string(EXCLUDE_LINE_SIZE * 2, 'z') + "/etc/passwd";
    writefile(file, fits + "\n" + fitsexactly + "\n" + toolong + "\n" + cut + "\n/home/alice/notes.txt\n" +
                        std::string(EXCLUDE_LINE_SIZE + 5, '/'));
    build_tree();
    mark_all(Root);
    enable_exclusion();
    add_exclude_file(file.c_str());
    ASSERT_EQ(exclude_file_open(), 1);
    apply_exclusions_to_tree(Root);
    std::set<std::string> got;
    unmarked(Root, got);
    EXPECT_EQ(got, (std::set<std::string>{"/home/bob/tmp", "/home/alice/notes.txt"}));

    // In list mode the same file gives the patterns that fit and the cut one.
    reset_exclude();
    enable_exclusion();
    set_exclude_list_mode();
    add_exclude_file(file.c_str());
    ASSERT_EQ(exclude_file_open(), 1);
    EXPECT_EQ(excluded_by_pattern(fits.c_str(), 0), 1);
    EXPECT_EQ(excluded_by_pattern(fitsexactly.c_str(), 0), 1);
    EXPECT_EQ(excluded_by_pattern("/home/bob/tmp", 0), 1);
    EXPECT_EQ(excluded_by_pattern("/etc/passwd", 0), 0);
    EXPECT_EQ(excluded_by_pattern(toolong.c_str(), 0), 0);
}

TEST_F(RecoverExclusion, AFileThatCannotBeReadFailsAndKeepsWhatWasRead)
{
    kptest::tempdir dir;
    std::string good = dir.path() + "/good";
    std::string missing = dir.path() + "/missing";
    std::string after = dir.path() + "/after";
    writefile(good, "/etc/passwd\n");
    writefile(after, "/home/bob/tmp\n");
    struct {
        std::string bad; // the file between good and after
        const char *what;
    } cases[] = {{missing, "missing"}, {dir.path(), "a folder"}};
    for (const auto &c : cases) {
        Messages.clear();
        build_tree();
        mark_all(Root);
        enable_exclusion();
        add_exclude_file(good.c_str());
        add_exclude_file(c.bad.c_str());
        add_exclude_file(after.c_str());
        EXPECT_EQ(exclude_file_open(), 0) << c.what;
        ASSERT_EQ(Messages.size(), 1u) << c.what;
        EXPECT_EQ(Messages[0], "64081 Error opening exclusion file `" + c.bad + "'\n") << c.what;
        apply_exclusions_to_tree(Root);
        std::set<std::string> got;
        unmarked(Root, got);
        // The reading stops at the failing file: the later file is not read.
        EXPECT_EQ(got, (std::set<std::string>{"/etc/passwd"})) << c.what;
        reset_exclude();
        free_entries(&Root);
    }
}

TEST_F(RecoverExclusion, RelativeFileNamesAreReadFromTheWorkingFolder)
{
    kptest::tempdir dir;
    writefile(dir.path() + "/.excl", "/etc/passwd\n");
    char old[4096];
    ASSERT_NE(getcwd(old, sizeof old), nullptr);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    build_tree();
    mark_all(Root);
    enable_exclusion();
    add_exclude_file("./.excl");
    EXPECT_EQ(has_relative_exclude_file(), 1);
    int opened = exclude_file_open();
    Messages.clear();
    add_exclude_file("./.absent");
    int absent = exclude_file_open();
    ASSERT_EQ(chdir(old), 0);
    EXPECT_EQ(opened, 1);
    EXPECT_EQ(absent, 0);
    ASSERT_EQ(Messages.size(), 1u);
    EXPECT_EQ(Messages[0], "64081 Error opening exclusion file `./.absent'\n");
    apply_exclusions_to_tree(Root);
    std::set<std::string> got;
    unmarked(Root, got);
    EXPECT_EQ(got, (std::set<std::string>{"/etc/passwd"}));
}

TEST_F(RecoverExclusion, ListModeMatchesEachRecordAsItArrives)
{
    kptest::tempdir dir;
    std::string file = dir.path() + "/list";
    writefile(file, "# records of a recover by backup ID\n"
                    "*.o\n"
                    "/home/*/tmp\n"
                    "C:\\Temp\\*\n"
                    "/srv/**\n");
    enable_exclusion();
    set_exclude_list_mode();
    EXPECT_EQ(exclude_list_mode(), 1);
    add_exclude_file(file.c_str());
    ASSERT_EQ(exclude_file_open(), 1);
    struct {
        const char *name;
        int excluded;
    } records[] = {
        {"main.o", 1},
        {"/src/main.o", 0},
        {"/home/alice/tmp", 1},
        {"/home/alice/tmp/x", 0},
        {"/home/a/b/tmp", 0},
        {"/home/bob/notes", 0},
        {"C:\\Temp\\a.log", 1},
        {"C:/Temp/a.log", 1},
        {"C:\\Temp\\sub\\b", 0},
        {"/srv/data", 1},
        {"/srv/data/deep", 0},
        {"/etc/passwd", 0},
        {"# records of a recover by backup ID", 0},
    };
    unsigned want = 0;
    for (const auto &r : records) {
        EXPECT_EQ(excluded_by_pattern(r.name, 0), r.excluded) << r.name;
        EXPECT_EQ(exclude_save_record(r.name, 0), r.excluded) << r.name;
        want += (unsigned)r.excluded;
        EXPECT_EQ(excluded_count(), want) << r.name;
    }
    EXPECT_EQ(want, 5u);
    reset_excluded_count();
    EXPECT_EQ(excluded_count(), 0u);

    // The record check acts only with exclusion on in list mode.
    clear_exclude_list_mode();
    EXPECT_EQ(exclude_save_record("main.o", 0), 0);
    EXPECT_EQ(excluded_count(), 0u);
}

TEST_F(RecoverExclusion, StateAndResetWithTheirDebugLines)
{
    EXPECT_EQ(exclusion_enabled(), 0);
    EXPECT_EQ(exclude_file_count(), 0u);
    EXPECT_EQ(exclude_files(), nullptr);
    add_exclude_file("/ignored"); // no state yet
    EXPECT_EQ(exclude_file_count(), 0u);
    EXPECT_EQ(exclude_file_open(), 1); // nothing to read while exclusion is off
    count_excluded();
    EXPECT_EQ(excluded_count(), 0u);

    kptest::tempdir dir;
    Debug = 6;
    kptest::fdcapture err(2, dir.path() + "/stderr");
    std::string file = dir.path() + "/objects";
    writefile(file, "*.o\n");
    enable_exclusion();
    EXPECT_EQ(exclusion_enabled(), 1);
    set_exclude_list_mode();
    add_exclude_file(file.c_str());
    add_exclude_file("/does/not/exist");
    EXPECT_EQ(exclude_file_open(), 0);
    EXPECT_EQ(exclude_save_record("a.o", 0), 1);
    EXPECT_EQ(excluded_count(), 1u);
    reset_exclude();
    std::string text = err.finish();
    Debug = 0;
    EXPECT_NE(text.find("exclude_file_open() opened exclusion file " + file + "\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find("Excluding file `a.o' from recovery\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Added exclude file `/does/not/exist'\n"), std::string::npos) << text;
    EXPECT_NE(text.find("kp_fopen() failed for exclusion file /does/not/exist\n"), std::string::npos) << text;
    EXPECT_NE(text.find("reset_exclude() called to free exclusion resources\n"), std::string::npos) << text;
    EXPECT_EQ(exclusion_enabled(), 0);
    EXPECT_EQ(exclude_list_mode(), 0);
    EXPECT_EQ(exclude_file_count(), 0u);
    EXPECT_EQ(exclude_files(), nullptr);
    EXPECT_EQ(excluded_count(), 0u);

    // List mode is cleared even when there was nothing to free.
    set_exclude_list_mode();
    reset_exclude();
    EXPECT_EQ(exclude_list_mode(), 0);
}

} // namespace
