// Tests of the hard-link path table: a tree made with ln whose names differ
// only in case, the document checked by xmllint and read back, removals,
// moved sub-trees, iteration over modified records, and the name tables.
#include "quillet/direlem/hardlinktable.h"
#include "tests/quillet/logcapture.h"
#include "tests/support/tempdir.h"
#include "tests/support/textfiles.h"

#include <ctype.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

upath P(const std::string &s)
{
    return upath(ustring(s.c_str()));
}

// Reads the whole file into a string sized beforehand. An empty file returns early, without a
// slice of length zero.
std::string text(const fileref &f)
{
    std::string s(f.size(), '\0');
    if (!s.empty()) f->getslice(0, f.size(), &s[0]);
    return s;
}

std::string trimmed(std::string s)
{
    // Command output ends in a newline, which would spoil the comparison with "4" or "2". The cast
    // is needed because isspace is undefined for negative char values.
    while (!s.empty() && isspace((unsigned char)s.back()))
        s.pop_back();
    return s;
}

fileref doc(const std::string &s)
{
    fileref f;
    f.create_filemem_copy(s.data(), (uint32_t)s.size());
    return f;
}

// Keeps the order in which the table delivers the paths, so the vectors compared in the tests
// check order as well as content.
std::vector<std::string> paths(hardlink_path_table &t, uint64_t inode)
{
    std::list<upath> l;
    t.get_paths(inode, l);
    std::vector<std::string> out;
    for (const upath &p : l)
        out.push_back(p.image('/').c_str());
    return out;
}

TEST(hardlink_path_table, ln_tree_with_case_differing_names)
{
    kptest::tempdir tmp;
    kptest::logcapture log(tmp);
    std::string root = tmp.path();
    // The tree needs a file system that tells X from x and Data from data. Where case is folded,
    // the last ln finds its name taken, the command fails and the test stops here.
    ASSERT_EQ(system(("mkdir -p " + root + "/a/X " + root + "/a/x && echo data > " + root + "/a/X/1 && ln " +
                      root + "/a/X/1 " + root + "/a/x/2 && ln " + root + "/a/X/1 " + root +
                      "/a/x/Data && ln " + root + "/a/X/1 " + root + "/a/x/data")
                         .c_str()),
              0);
    struct stat st;
    ASSERT_EQ(stat((root + "/a/X/1").c_str(), &st), 0);
    // The four names are X/1, x/2, x/Data and x/data, all of one inode.
    ASSERT_EQ(st.st_nlink, 4u);

    hardlink_path_table t;
    // Set before any path is added, so that names are kept without the temporary root: root +
    // "/a/X/1" is stored as "/a/X/1".
    t.strip_elems = P(root).numelems();
    // The last name comes twice. The second add also returns true, but the path is held once, so
    // the list has 4 entries and not 5.
    for (const char *name : {"/a/X/1", "/a/x/2", "/a/x/Data", "/a/x/data", "/a/x/data"}) {
        EXPECT_TRUE(t.add_path(st.st_ino, P(root + name), 16, true, true));
    }
    // Every name is its own path, however the letters compare without case.
    EXPECT_EQ(paths(t, st.st_ino), (std::vector<std::string>{"/a/X/1", "/a/x/2", "/a/x/Data", "/a/x/data"}));
    EXPECT_EQ(t.path_list_size(st.st_ino), 4u);
    // A record with a single path. It is counted in the inode_count of 2 but does not reach the
    // document: the 4 hl elements all belong to the linked file, and the table read back has one
    // record.
    t.add_path(77, P("/solo"), 0, false, false);

    fileref out;
    out.create_filelist(0);
    t.image(out, 1, true);
    std::string file = tmp.file("hl.xml");
    FILE *f = fopen(file.c_str(), "w");
    fputs(text(out).c_str(), f);
    // Closing the file flushes it, so xmllint sees the complete document.
    fclose(f);
    EXPECT_EQ(system(("xmllint --noout " + file).c_str()), 0);
    EXPECT_EQ(trimmed(kptest::command_output("xmllint --xpath 'count(//hl)' " + file)), "4");
    EXPECT_EQ(trimmed(kptest::command_output("xmllint --xpath 'string(/hardlink_path_table/@inode_count)' " +
                                             file)),
              "2");

    hardlink_path_table back;
    ASSERT_TRUE(back.parse(out));
    EXPECT_EQ(paths(back, st.st_ino), paths(t, st.st_ino));
    EXPECT_EQ(back.table_size(), 1u);
    // The paths were added with the modified flag set, yet the record read back is not marked: the
    // mark does not survive the trip through the document.
    EXPECT_FALSE(back.ismodified(st.st_ino));
}

TEST(hardlink_path_table, documents_from_outside)
{
    kptest::logcapture log;
    // The reader is lenient about form: the root name may be in capitals, a bare "&" is taken as
    // text, and unknown elements are skipped while the hl after them is still read. Another
    // version, another root name, plain text or empty input makes parse return false.
    struct {
        const char *xml;
        bool result;
        const char *path; // of inode 3, when one is expected
    } cases[] = {
        {"<HARDLINK_PATH_TABLE version='1'><inode inode_num='3'><hl "
         "path='/a&amp;b'/></inode></HARDLINK_PATH_TABLE>",
         true, "/a&b"},
        {"<hardlink_path_table version='1'><inode inode_num='3'><hl "
         "path='/a&b'/></inode></hardlink_path_table>",
         true, "/a&b"},
        {"<hardlink_path_table version='2'><inode inode_num='3'><hl "
         "path='/a'/></inode></hardlink_path_table>",
         false, nullptr},
        {"<hardlink_paths version='1'/>", false, nullptr},
        {"<hardlink_path_table version='1'><other/><inode inode_num='3'><x/><hl "
         "path='/q'/></inode></hardlink_path_table>",
         true, "/q"},
        {"not xml at all", false, nullptr},
        {"", false, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.xml);
        hardlink_path_table t;
        EXPECT_EQ(t.parse(doc(c.xml)), c.result);
        if (c.path != nullptr) {
            EXPECT_EQ(paths(t, 3), std::vector<std::string>{c.path});
        }
    }
    EXPECT_TRUE(log.has("Unsupported hardlink_path_table version format: 2"));
    EXPECT_TRUE(log.has("Unsupported entry 'other' found in hardlink_path_table"));
}

TEST(hardlink_path_table, removals_moves_and_iteration)
{
    kptest::logcapture log;
    hardlink_path_table t;
    EXPECT_TRUE(t.add_path(5, P("/a/b"), 0, true, false));
    // Adding the same path again succeeds without a second entry.
    EXPECT_TRUE(t.add_path(5, P("/a/b"), 0, true, false));
    EXPECT_EQ(t.path_list_size(5), 1u);
    t.add_path(5, P("/a/c"), 0, true, false);
    // The fourth argument is false, so this record is not marked as modified and the iteration
    // below must pass over it.
    t.add_path(7, P("/z"), 0, false, false);

    uint64_t inode = 0, count = 0;
    upath path;
    uint32_t subtype = 0;
    // Nothing is delivered until start_iteration has been called, even though inode 5 is already
    // marked.
    EXPECT_FALSE(t.get_next_modified(inode, path, subtype, count));
    t.start_iteration();
    ASSERT_TRUE(t.get_next_modified(inode, path, subtype, count));
    EXPECT_EQ(inode, 5u);
    EXPECT_STREQ(path.image('/').c_str(), "/a/b");
    // The count is the number of paths in the record, not a position, while each call delivers one
    // path.
    EXPECT_EQ(count, 2u);
    ASSERT_TRUE(t.get_next_modified(inode, path, subtype, count));
    EXPECT_STREQ(path.image('/').c_str(), "/a/c");
    EXPECT_FALSE(t.get_next_modified(inode, path, subtype, count));

    // Removing a path that is not there still marks the record.
    EXPECT_TRUE(t.remove_path_entry(7, P("/nope"), 32, true));
    // The removal found no path, but its subtype was still stored in the record: 0 became 32.
    uint32_t st = 0;
    EXPECT_TRUE(t.get_subtype(7, st));
    EXPECT_EQ(st, 32u);
    // One of two paths goes, so the log reports a path count of 1 and table_size falls to 1.
    // Removing the other path afterwards still returns true.
    EXPECT_TRUE(t.remove_path_entry(5, P("/a/b"), 0, false));
    EXPECT_TRUE(log.has("no longer linked (path count = 1)"));
    EXPECT_EQ(t.table_size(), 1u);
    EXPECT_TRUE(t.remove_path_entry(5, P("/a/c"), 0, false));

    // "/ab" begins with the same letters as "/a" but is not below it. Paths must be compared by
    // whole elements, or the move and the prune would catch it too.
    t.add_paths(9, {P("/a/f"), P("/a/g/h"), P("/b/f"), P("/ab")}, 0, false, false);
    // Replaces the leading "/a" by "/z": "/a/g/h" becomes "/z/g/h". The list comes back in sorted
    // order, and the record, added unmarked, is now marked as modified.
    EXPECT_TRUE(t.update_paths(9, P("/a"), P("/z")));
    EXPECT_EQ(paths(t, 9), (std::vector<std::string>{"/ab", "/b/f", "/z/f", "/z/g/h"}));
    EXPECT_TRUE(t.ismodified(9));
    EXPECT_TRUE(t.prune_subtree_paths(9, P("/z")));
    EXPECT_EQ(paths(t, 9), (std::vector<std::string>{"/ab", "/b/f"}));
    EXPECT_FALSE(t.prune_subtree_paths(99, P("/z")));
    // Inode 99 has no record, so the call returns false, but the mark of inode 9 is cleared all
    // the same.
    EXPECT_FALSE(t.set_modified_all({9, 99}, 16, false));
    EXPECT_FALSE(t.ismodified(9));
}

TEST(hardlink_path_table, name_tables)
{
    // Zero has a word of its own, "None", while values such as 12 and 50 give an empty string, so
    // callers must be ready for empty letters.
    struct {
        uint32_t value;
        const char *letters;
    } cases[] = {{26, ""}, {27, "OM"}, {42, "MA"}, {123, "OMAX"}, {2, "B"}, {0, "None"}, {50, ""}, {12, ""}};
    for (const auto &c : cases)
        EXPECT_STREQ(event_code_letters(c.value).c_str(), c.letters) << c.value;
    EXPECT_STREQ(event_code_name(9).c_str(), "c:File Move (destination), or Hardlink Create");
    EXPECT_STREQ(event_code_name(12).c_str(), "");
    EXPECT_STREQ(event_subtype_name(112).c_str(), "MAX:Data, Attributes, and Extended Attributes Modified");
    EXPECT_STREQ(event_subtype_name(8).c_str(), "");
    EXPECT_STREQ(filetype_name(3).c_str(), "Softlink");
    // The first two arguments are combined into one code: 8 and 16 give 24.
    journal_event e(8, 16, 1, true);
    EXPECT_EQ(e.event_code, 24u);
}

} // namespace
