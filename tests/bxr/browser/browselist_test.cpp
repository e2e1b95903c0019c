// The listings of a hand-built browse tree: the Unix and DOS line forms as a
// table (types, permissions, owner and group, device numbers, sizes, the
// time column's two forms and its blank, the mark, type characters, link
// targets, the entry without an index record), the column layout, the
// options and their refusal, arguments that are not found, the recursion
// with its headers and the total line, the sort orders and the presets.
#include "bxr/browser/browselist.h"
#include "bxr/browser/browsetree.h"
#include "bxr/lib/bxr_varp.h"
#include "bxr/libasm/asm_t.h"

#include <gtest/gtest.h>
#include <regex>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <time.h>
#include <unistd.h>

namespace
{

const time_t REF = 1700000000; // 2023-11-14 22:13:20 UTC
const int64_t DAY = 86400;

// Entries the test made are filled; any other path is not in the index.
entry *lookup(char *, entry *ep)
{
    if (ep->e_savetime != 0) return ep;
    if (ep->e_parent == nullptr) freeentry(ep);
    return nullptr;
}

entry *add(entry *dir, const char *path, int type, uint64_t mode = 0644, int64_t mtime = REF - DAY)
{
    entry *ep = newentry();
    direntname(path, ep);
    ep->e_type = (uint64_t)type;
    ep->e_savetime = REF - 3600;
    ep->e_mtime = mtime;
    ep->e_ctime = mtime;
    entry_set_mode(ep, mode);
    entry_set_uid(ep, 0);
    ep->e_gid = 0;
    ep->e_size = 1234;
    entry_set_blocks(ep, 8);
    entry_set_fileid(ep, 4242);
    return dir != nullptr ? dirsortadd(dir, ep) : ep;
}

// What the lister printed, without the message printer's time stamps.
std::string printed(const std::string &raw)
{
    static const std::regex stamp("(^|\n)[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:.]+Z ");
    return std::regex_replace(raw, stamp, "$1");
}

class Listing : public ::testing::Test
{
  protected:
    entry *u = nullptr, *sub = nullptr;
    void SetUp() override
    {
        setenv("TZ", "UTC", 1);
        tzset();
        set_client_namespace(NS_UNIX);
        Browseops = browse_ops{};
        Browseops.bo_lookup = lookup;
        Browsetime = REF;
        Root = add(nullptr, "/", ET_DIR, 0755);
        entry *home = add(Root, "/home/", ET_DIR, 0755);
        u = add(home, "/home/u/", ET_DIR, 0750);
        add(u, "/home/u/notes.txt", ET_REG)->e_flags |= E_MARKED;
        add(u, "/home/u/run.sh", ET_REG, 0755);
        add(u, "/home/u/link", ET_LNK, 0777)->e_link = strdup("notes.txt");
        add(u, "/home/u/.profile", ET_REG);
        sub = add(u, "/home/u/sub/", ET_DIR, 0755);
        add(sub, "/home/u/sub/deep.txt", ET_REG);
        strcpy(Cwd, "/home/u");
        ls_reset_options();
        Ls_markchar = '+';
        Ls_termwidth = 100;
        Ls_reftime = REF;
    }
    void TearDown() override
    {
        free_entries(&Root);
        Browseops = browse_ops{};
        Ls_markchar = ' ';
        ls_reset_options();
        unsetenv("TZ");
        tzset();
    }
    // browse_ls of the words after the shell's reset; its result, with standard output and error.
    int ls(std::vector<const char *> words, std::string *out, std::string *err = nullptr)
    {
        ls_reset_options();
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        int r = browse_ls((int)words.size(), const_cast<char **>(words.data()), 0);
        *out = printed(testing::internal::GetCapturedStdout());
        std::string e = printed(testing::internal::GetCapturedStderr());
        if (err != nullptr) *err = e;
        return r;
    }
};

TEST_F(Listing, LineForms)
{
    entry *dev = add(u, "/home/u/tty", ET_CHR, 0620);
    dev->e_size = (8u << 8) | 1u; // major 8, minor 1
    entry *sock = add(u, "/home/u/sock", ET_SOCK, 0755);
    entry *big = add(u, "/home/u/big", ET_REG);
    big->e_size = 0xffffffff00000005ull;
    entry *old = add(u, "/home/u/old", ET_REG, 04755, REF - 200 * DAY);
    entry *never = add(u, "/home/u/never", ET_REG, 0644, 0);
    entry *unsaved = add(u, "/home/u/unsaved", ET_NONE);
    entry *acl = add(u, "/home/u/acl", ET_REG, 01777);
    acl->e_type |= ET_ACL;
    entry *odd = add(u,
                     "/home/u/a\x01"
                     "b",
                     ET_REG);
    entry *mnt = add(u, "/home/u/mnt/", ET_DIR, 0755);
    mnt->e_flags |= E_MOUNTED;
    const std::string no_index =
        std::string("No index entry, this file has not been saved") + std::string(10, ' ');
    struct {
        const char *preset;
        const char *path;
        std::string line;
    } rows[] = {
        {"ll", "/home/u/notes.txt", "   4 -rw-r--r-- root     root         1234 Nov 13 22:13+notes.txt"},
        {"ll", "/home/u/run.sh", "   4 -rwxr-xr-x root     root         1234 Nov 13 22:13 run.sh*"},
        {"ll", "/home/u/link", "   4 lrwxrwxrwx root     root         1234 Nov 13 22:13 link -> notes.txt"},
        {"ll", "/home/u/sub", "   4 drwxr-xr-x root     root         1234 Nov 13 22:13 sub/"},
        {"ll", "/home/u/tty", "   4 crw--w---- root     root       8,   1 Nov 13 22:13 tty"},
        {"ll", "/home/u/sock", "   4 srwxr-xr-x root     root            0 Nov 13 22:13 sock="},
        {"ll", "/home/u/big", "   4 -rw-r--r-- root     root           -1 Nov 13 22:13 big"},
        {"ll", "/home/u/old", "   4 -rwsr-xr-x root     root         1234 Apr 28 2023 old*"},
        {"ll", "/home/u/never", "   4 -rw-r--r-- root     root         1234                    never"},
        {"ll", "/home/u/unsaved", no_index},
        {"ll", "/home/u/acl", "   4 -rwxrwxrwt+root     root         1234 Nov 13 22:13 acl*"},
        {"lf", "/home/u/link", " link@"},
        {"lf",
         "/home/u/a\x01"
         "b",
         " a?b"},
        {"ls", "/home/u/notes.txt", "+notes.txt"},
        {"dir/w", "/home/u/sub", " [sub]"}, // the wide form keeps the mark column
        {"dir/w", "/home/u/run.sh", " run.sh"},
    };
    (void)dev, (void)sock, (void)big, (void)old, (void)never, (void)unsaved, (void)odd;
    for (const auto &r : rows) {
        ASSERT_EQ(ls_preset(r.preset, 0, nullptr), 0) << r.preset;
        entry *ep = createentries_any(r.path, 1);
        ASSERT_NE(ep, nullptr) << r.path;
        EXPECT_EQ(ls_line(ep), r.line) << r.preset << " " << r.path;
    }
    // the old file's year column: "%b %d %Y"
    ls_preset("ll", 0, nullptr);
    EXPECT_NE(std::string(ls_line(old)).find("Apr 28 2023"), std::string::npos) << ls_line(old);

    // DOS lines: "<DIR>" and "<JUNCTION>" tags, sizes of files, the unsaved entry, no type characters
    ASSERT_EQ(ls_preset("dir", 0, nullptr), 0);
    std::string d = ls_line(sub), j = ls_line(mnt), f = ls_line(createentries_any("/home/u/run.sh", 1));
    EXPECT_NE(d.find("           <DIR>         sub"), std::string::npos) << d;
    EXPECT_NE(j.find("      <JUNCTION>         mnt"), std::string::npos) << j;
    EXPECT_NE(f.find("                    1234 run.sh"), std::string::npos) << f;
    EXPECT_EQ(f.back(), 'h') << f;
    EXPECT_EQ(ls_line(unsaved), no_index + "unsaved");
}

TEST_F(Listing, ColumnsRunDownAndAreAsWideAsTheLongestLinePlusTwo)
{
    entry *cols = add(Root, "/cols/", ET_DIR);
    const char *names[] = {"a", "bb", "c", "d", "e", "f", "seventeen-letters"};
    for (const char *n : names)
        add(cols, (std::string("/cols/") + n).c_str(), ET_REG);
    std::string out;
    ASSERT_EQ(ls({"/cols"}, &out), 0);
    // the longest line " seventeen-letters" is 18 wide: five columns of 20, two rows
    std::string w = std::string(20, ' ');
    auto cell = [&](const char *n) { return (" " + std::string(n) + w).substr(0, 20); };
    EXPECT_EQ(out,
              cell("a") + cell("c") + cell("e") + " seventeen-letters\n" + cell("bb") + cell("d") + " f\n");
}

TEST_F(Listing, OptionsNamesAndRefusals)
{
    std::string out, err;
    // no name: the current directory; the superuser sees the dot file
    ASSERT_EQ(ls({"-1"}, &out), 0);
    if (getuid() == 0) {
        EXPECT_EQ(out, " .profile\n link\n+notes.txt\n run.sh\n sub\n");
    }
    // -d: the directory itself, named as given
    ASSERT_EQ(ls({"-d"}, &out), 0);
    EXPECT_EQ(out, " .\n");
    // -f: ascending names, dot files, no long form even after -l
    ASSERT_EQ(ls({"-lf", "-1"}, &out), 0);
    EXPECT_EQ(out, " .profile\n link\n+notes.txt\n run.sh\n sub\n");
    // -r reverses; -t puts the newest first
    entry *fresh = createentries_any("/home/u/run.sh", 1);
    fresh->e_mtime = REF - 10;
    ASSERT_EQ(ls({"-1rt", "/home/u/notes.txt", "/home/u/run.sh"}, &out), 0);
    EXPECT_EQ(out, "+/home/u/notes.txt\n /home/u/run.sh\n");
    ASSERT_EQ(ls({"-1t", "/home/u/notes.txt", "/home/u/run.sh"}, &out), 0);
    EXPECT_EQ(out, " /home/u/run.sh\n+/home/u/notes.txt\n");

    // an unknown letter refuses the listing
    EXPECT_EQ(ls({"-lz", "/home/u"}, &out, &err), -1);
    EXPECT_EQ(out, "");
    EXPECT_NE(err.find("Unknown option 'z'"), std::string::npos) << err;
    // a name not in the index is told, the others listed
    EXPECT_EQ(ls({"-1", "/home/u/missing", "/home/u/run.sh"}, &out, &err), 0);
    EXPECT_NE(err.find("/home/u/missing: not found"), std::string::npos) << err;
    EXPECT_EQ(out, " /home/u/run.sh\n");
}

TEST_F(Listing, RecursionHeadersAndTheTotalLine)
{
    std::string out;
    ASSERT_EQ(ls({"-sR1", "/home/u/sub", "/home/u/notes.txt"}, &out), 0);
    // files first, then each directory under its header, each with its total
    EXPECT_EQ(out, "   4 +/home/u/notes.txt\n\n/home/u/sub:\ntotal 4\n   4  deep.txt\n");
    ASSERT_EQ(ls({"-R1", "/home/u"}, &out), 0);
    EXPECT_NE(out.find("\n/home/u/sub:\n deep.txt\n"), std::string::npos) << out;
    EXPECT_EQ(get_asm_t_varp()->browsing, 0); // set for the lookup only
}

TEST_F(Listing, Presets)
{
    struct {
        const char *cmd;
        const char *first;
        int consumed;
        int l, g, s, F, p, b;
    } rows[] = {
        {"ls", nullptr, 0, 0, 0, 0, 0, 0, 0},    {"ll", nullptr, 0, 1, 1, 1, 1, 0, 0},
        {"lf", nullptr, 0, 0, 0, 0, 1, 0, 0},    {"dir", nullptr, 0, 1, 1, 1, 1, 1, 0},
        {"DI", "x", 0, 1, 1, 1, 1, 1, 0},        {"dir", "/w", 1, 0, 0, 0, 1, 0, 1},
        {"Dir/W", nullptr, 0, 0, 0, 0, 1, 0, 1},
    };
    for (const auto &r : rows) {
        char *argv[] = {const_cast<char *>(r.first), nullptr};
        EXPECT_EQ(ls_preset(r.cmd, r.first != nullptr ? 1 : 0, argv), r.consumed) << r.cmd;
        EXPECT_EQ(Ls_opts.l, r.l) << r.cmd;
        EXPECT_EQ(Ls_opts.g, r.g) << r.cmd;
        EXPECT_EQ(Ls_opts.s, r.s) << r.cmd;
        EXPECT_EQ(Ls_opts.F, r.F) << r.cmd;
        EXPECT_EQ(Ls_opts.p, r.p) << r.cmd;
        EXPECT_EQ(Ls_opts.b, r.b) << r.cmd;
        EXPECT_EQ(Ls_opts.C, r.l ? 0 : 1) << r.cmd;
    }
    EXPECT_EQ(ls_preset("dirx", 0, nullptr), -1);
    EXPECT_EQ(ls_preset("cat", 0, nullptr), -1);
}

} // namespace
