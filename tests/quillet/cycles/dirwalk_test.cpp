// Directory walkers and walker groups: the dot entries, groups of a given
// size with the more flag, the byte order of names, mount points on the
// avoid list, and read errors: a refused or failed read mid-listing keeps
// its errno, so an incomplete listing is never taken for the whole directory.
#include "quillet/base/fsinfo.h"
#include "tests/quillet/cycles/walkfixture.h"

#include <algorithm>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <set>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

class dirwalks : public kptest::walkfixture
{
  protected:
    std::vector<std::string> names(dirwalkgroup &g)
    {
        std::vector<std::string> v;
        DIRELEMp e;
        while (g.next(e))
            v.push_back(e->getname().c_str());
        return v;
    }
    dirwalkgroup *group(int size, file_system_info *fs = nullptr)
    {
        return new dirwalkgroup(size, upath(dir.path().c_str()), fs, true, nullptr, ctx, nullptr);
    }
};

TEST_F(dirwalks, an_empty_directory_yields_its_two_dot_entries_the_single_dot_first)
{
    dirwalkgroup *g = group(0);
    EXPECT_FALSE(g->getnextgroup());
    EXPECT_EQ(names(*g), (std::vector<std::string>{".", ".."}));
    DIRELEMp e;
    EXPECT_FALSE(g->next(e));
    EXPECT_EQ(g->getwalker()->errorcode(), 0);
    EXPECT_EQ(g->getwalker()->count(), -1);
    EXPECT_EQ(g->getwalker()->path().image('/'), ustring(dir.path().c_str()));
    delete g;
}

TEST_F(dirwalks, groups_of_the_given_size_with_the_more_flag_and_byte_order)
{
    struct row {
        std::vector<std::string> files;
        int size;
        std::vector<std::vector<std::string>> groups; // each group's names
        std::vector<bool> more;
    };
    const row rows[] = {
        // 5 entries in groups of 3
        {{"b", "c", "a"}, 3, {{".", "..", "a"}, {"b", "c"}}, {true, false}},
        // a multiple of the group size ends with an empty group
        {{"a"}, 3, {{".", "..", "a"}, {}}, {true, false}},
        // capitals sort before small letters, bytes above 0x7f last
        {{"a", "B", "\xc3\xa9"}, 0, {{".", "..", "B", "a", "\xc3\xa9"}}, {false}},
    };
    for (const row &r : rows) {
        kptest::tempdir d;
        for (const std::string &f : r.files)
            std::ofstream(d.file(f)) << "x";
        dirwalkgroup g(r.size, upath(d.path().c_str()), nullptr, true, nullptr, ctx, nullptr);
        std::set<std::string> all, want;
        for (size_t i = 0; i < r.groups.size(); i++) {
            EXPECT_EQ(g.getnextgroup(), r.more[i]) << r.size << " group " << i;
            std::vector<std::string> got = names(g);
            // Which entries share a group is the file system's order; each
            // group is sorted and of the expected size.
            EXPECT_EQ(got.size(), r.groups[i].size());
            std::vector<std::string> sorted = got;
            std::sort(sorted.begin(), sorted.end());
            EXPECT_EQ(got, sorted);
            all.insert(got.begin(), got.end());
            want.insert(r.groups[i].begin(), r.groups[i].end());
            if (r.size == 0) {
                EXPECT_EQ(got, r.groups[i]);
            }
        }
        EXPECT_EQ(all, want);
    }
}

TEST_F(dirwalks, entries_are_stat_filled_with_their_path_and_links_not_followed)
{
    mkdir("sub");
    mkfile("file", 10);
    ASSERT_EQ(symlink("sub", dir.file("link").c_str()), 0);
    dirwalk *w = dirwalk::create(upath(dir.path().c_str()), false, true, false, nullptr, nullptr);
    std::map<std::string, DIRELEM> got;
    DIRELEM e;
    while (w->getnext(e))
        got[e.getname().c_str()] = e;
    EXPECT_TRUE(got["sub"].isdir());
    EXPECT_EQ(got["file"].file_size(), 10u);
    EXPECT_TRUE(got["link"].islink());
    EXPECT_FALSE(got["link"].isdir());
    EXPECT_EQ(got["file"].getpath().image('/'), ustring(dir.file("file").c_str()));
    EXPECT_EQ(w->dotelement().getname(), ustring("."));
    // Listed from the file system, so that the walker group never lists
    // their subfolders from a change list.
    for (auto &kv : got)
        EXPECT_EQ(kv.second.fromwalk, 1) << kv.first;
    delete w;
}

TEST_F(dirwalks, entries_are_looked_up_in_the_open_directory_even_after_it_was_renamed)
{
    mkdir("d");
    mkfile("d/file", 10);
    mkdir("d/sub");
    dirwalk *w = dirwalk::create(upath(dir.file("d").c_str()), false, true, false, nullptr, nullptr);
    ASSERT_EQ(rename(dir.file("d").c_str(), dir.file("moved").c_str()), 0);
    std::map<std::string, DIRELEM> got;
    DIRELEM e;
    while (w->getnext(e))
        got[e.getname().c_str()] = e;
    EXPECT_EQ(w->errorcode(), 0);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_FALSE(got["file"].notfound());
    EXPECT_EQ(got["file"].file_size(), 10u);
    EXPECT_TRUE(got["sub"].isdir());
    // Named by the path the walk was asked for.
    EXPECT_EQ(got["file"].getpath().image('/'), ustring(dir.file("d/file").c_str()));
    delete w;
}

TEST_F(dirwalks, an_entry_removed_after_it_was_listed_comes_back_marked_not_found)
{
    mkfiles("", 5);
    dirwalk *w = dirwalk::create(upath(dir.path().c_str()), false, true, false, nullptr, nullptr);
    DIRELEM first;
    ASSERT_TRUE(w->getnext(first)); // the listing is read now; the files go after it
    std::set<std::string> files;
    for (const auto &entry : std::filesystem::directory_iterator(dir.path())) {
        files.insert(entry.path().filename().string());
        std::filesystem::remove(entry.path());
    }
    ASSERT_EQ(files.size(), 5u);
    int removed = 0;
    DIRELEM e;
    while (w->getnext(e)) {
        std::string name = e.getname().c_str();
        if (files.count(name) == 0) continue;
        removed++;
        EXPECT_TRUE(e.notfound()) << name;
        EXPECT_EQ(e.file_size(), 0u) << name;
    }
    EXPECT_EQ(removed + (files.count(first.getname().c_str()) ? 1 : 0), 5);
    EXPECT_EQ(w->errorcode(), 0);
    delete w;
}

TEST_F(dirwalks, a_mount_point_on_the_avoid_list_is_marked_only_with_file_system_information)
{
    mkdir("mnt");
    std::string mnt = dir.file("mnt");
    file_system_info::avoidmounts()[ustring(mnt.c_str())] = true;
    file_system_info fs;
    for (file_system_info *f : {&fs, (file_system_info *)nullptr}) {
        dirwalk *w = dirwalk::create(upath(dir.path().c_str()), false, true, false, f, nullptr);
        DIRELEM e;
        bool marked = false, found = false;
        while (w->getnext(e))
            if (e.getname() == ustring("mnt")) {
                found = true;
                marked = e.dont_stat();
            }
        EXPECT_TRUE(found);
        EXPECT_EQ(marked, f != nullptr);
        delete w;
    }
    EXPECT_EQ(out.count("<5113>"), 1);
    EXPECT_EQ(out.count("Not traversing mount point \"" + mnt + "\""), 1);

    // Only the entries named on the list are marked: not a name that starts
    // the same, not the folder itself, not one of a deeper or another folder.
    mkdir("mntx");
    mkdir("sub");
    mkdir("sub/mnt");
    mkdir("sub/deep");
    std::vector<std::string> avoided = {dir.path(), dir.file("mn"), dir.file("sub/deep"), dir.file("mntx/y")};
    for (const std::string &a : avoided)
        file_system_info::avoidmounts()[ustring(a.c_str())] = true;
    for (const auto &walked :
         std::vector<std::pair<std::string, std::string>>{{dir.path(), "mnt"}, {dir.file("sub"), "deep"}}) {
        dirwalk *w = dirwalk::create(upath(walked.first.c_str()), false, true, false, &fs, nullptr);
        DIRELEM e;
        std::set<std::string> marked;
        while (w->getnext(e))
            if (e.dont_stat() && !e.isdotname()) marked.insert(e.getname().c_str());
        EXPECT_EQ(marked, std::set<std::string>{walked.second}) << walked.first;
        delete w;
    }
    EXPECT_EQ(out.count("<5113>"), 3);
    for (const std::string &a : avoided)
        file_system_info::avoidmounts().erase(ustring(a.c_str()));
    file_system_info::avoidmounts().erase(ustring(mnt.c_str()));
}

TEST_F(dirwalks, a_failed_read_midway_returns_what_was_read_and_keeps_the_errno)
{
    mkfiles("", 6);
    for (int err : {EACCES, EIO, ESTALE}) {
        kptest::readfault::arm("", 4, err);
        dirwalk *w = dirwalk::create(upath(dir.path().c_str()), false, true, false, nullptr, nullptr);
        DIRELEM e;
        int n = 0;
        while (w->getnext(e))
            n++;
        EXPECT_EQ(n, 4) << err;
        EXPECT_EQ(w->errorcode(), err);
        EXPECT_FALSE(w->errortext().empty());
        EXPECT_FALSE(w->getnext(e)) << "a walker that recorded an error yields nothing more";
        delete w;
    }
}

TEST_F(dirwalks, a_directory_that_cannot_be_opened_and_a_stopping_run_yield_nothing)
{
    dirwalk *w = dirwalk::create(upath(dir.file("missing").c_str()), false, true, false, nullptr, nullptr);
    DIRELEM e;
    EXPECT_FALSE(w->getnext(e));
    EXPECT_EQ(w->errorcode(), ENOENT);
    EXPECT_FALSE(w->errortext().empty());
    delete w;

    mkfile("a");
    w = dirwalk::create(upath(dir.path().c_str()), false, true, false, nullptr, nullptr);
    RunStage::current().startTermination(163, "stop", false);
    EXPECT_FALSE(w->getnext(e));
    EXPECT_EQ(w->errorcode(), 0) << "a stop is not a read error";
    delete w;
}

TEST_F(dirwalks, a_special_walker_offered_for_the_directory_replaces_the_file_system)
{
    class fixedwalk : public treewalk
    {
      public:
        bool getnext(DIRELEM &out) override
        {
            if (left == 0) return false;
            out.reset();
            out.setname(left-- == 2 ? "z" : "y");
            return true;
        }
        int count() override { return 2; }
        upath path() override { return upath("/nas/share"); }
        int left = 2;
    };
    dirwalkgroup::specialwalker = [](context *, workelem *, const upath &, file_system_info *, backstate *,
                                     bool) -> treewalk * { return new fixedwalk; };
    dirwalkgroup *g = group(0);
    dirwalkgroup::specialwalker = nullptr;
    EXPECT_FALSE(g->getnextgroup());
    EXPECT_EQ(names(*g), (std::vector<std::string>{"y", "z"}));
    EXPECT_EQ(g->getwalker()->count(), 2);
    delete g;
}

} // namespace

// A folder the walk listed is walked only as that folder: opened inside its
// parent's descriptor without following a link put at its name, and refused
// when another folder stands there; the link's target is never listed.
TEST_F(dirwalks, a_listed_folder_is_walked_only_as_the_folder_listed)
{
    mkdir("p");
    mkdir("p/d");
    mkfile("p/d/mine", 1);
    mkdir("elsewhere");
    mkfile("elsewhere/theirs", 1);
    struct stat st;
    ASSERT_EQ(lstat(dir.file("p/d").c_str(), &st), 0);
    int parent = open(dir.file("p").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(parent, 0);
    dirlisting listed;
    listed.listed = true;
    listed.name = ustring("d");
    listed.hostnumbers = true;
    listed.device = (uint32_t)st.st_dev;
    listed.inode = (uint64_t)st.st_ino;
    struct walkcase {
        const char *now;  // what stands at p/d when it is walked
        int folder;       // the parent's descriptor, or -1: by the path
        const char *says; // the start of the error text; empty: walked
    } cases[] = {
        {"listed", parent, ""},
        {"listed", -1, ""},
        {"link", parent, "it changed while it was read: listed as a folder, now a symbolic link"},
        {"link", -1, "it changed while it was read: listed as a folder, now a symbolic link"},
        {"other", parent, "it changed while it was read: listed as the folder of device"},
        {"other", -1, "it changed while it was read: listed as the folder of device"},
    };
    for (const walkcase &c : cases) {
        SCOPED_TRACE(std::string(c.now) + (c.folder >= 0 ? " inside the parent" : " by path"));
        if (strcmp(c.now, "listed") != 0) {
            // The listed folder is kept aside, so that no new one takes its inode number.
            if (!std::filesystem::exists(dir.file("p/kept"))) {
                ASSERT_EQ(rename(dir.file("p/d").c_str(), dir.file("p/kept").c_str()), 0);
            }
            std::filesystem::remove_all(dir.file("p/d"));
            if (strcmp(c.now, "link") == 0)
                ASSERT_EQ(symlink(dir.file("elsewhere").c_str(), dir.file("p/d").c_str()), 0);
            else
                std::filesystem::copy(dir.file("elsewhere"), dir.file("p/d"));
        }
        listed.folder = c.folder;
        dirwalk *w =
            dirwalk::create(upath(dir.file("p/d").c_str()), false, true, false, nullptr, nullptr, listed);
        std::set<std::string> names;
        DIRELEM e;
        while (w->getnext(e))
            names.insert(e.getname().c_str());
        EXPECT_EQ(0, strncmp(w->errortext().c_str(), c.says, strlen(c.says))) << w->errortext().c_str();
        EXPECT_EQ(names.count("theirs"), 0u);
        EXPECT_EQ(names.count("mine"), c.says[0] == 0 ? 1u : 0u);
        delete w;
    }
    close(parent);
}
