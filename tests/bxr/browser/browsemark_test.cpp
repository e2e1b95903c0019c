// Marks on hand-built browse trees of each namespace: what a mark reaches
// (other file systems, database levels, mail-store levels, hidden folders),
// how unmarking clears marks and the has-marks trail upward, the tests on
// marks, and pruning a tree down to what is marked.
#include "bxr/browser/browsemark.h"
#include "bxr/browser/browsetree.h"
#include "bxr/lib/bxr_varp.h"
#include "liblocal/kp_dbgintr.h"

#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <string.h>
#include <string>
#include <vector>

namespace
{

struct node {
    const char *path;   // parent path + "/" + name; "" is the root
    uint32_t flags = 0; // E_MOUNTED, E_FAKE, E_REQUESTED
    uint64_t fsid = 1;  // file-system id
    int32_t level = 0;  // database / mail-store level
    uint32_t ns = 0;    // 0: the tree's namespace
};

// A tree of entries in namespace ns, by path; the root is "".
struct tree {
    std::map<std::string, entry *> at;
    entry *root = nullptr;

    tree(uint32_t ns, const std::vector<node> &nodes)
    {
        set_client_namespace((int)ns);
        for (const node &n : nodes) {
            entry *ep = newentry();
            std::string p = n.path;
            // a hidden folder's name keeps its trailing "/"
            size_t slash = p.size() > 1 && p.back() == '/' ? p.rfind('/', p.size() - 2) : p.rfind('/');
            ep->e_name = strdup(p.empty() ? "/" : p.substr(slash + 1).c_str());
            ep->e_namespace = n.ns != 0 ? n.ns : ns;
            ep->e_flags = n.flags;
            ep->e_type = ET_DIR;
            ep->e_savetime = 100;
            entry_set_fsid(ep, n.fsid);
            entry_set_level(ep, n.level);
            if (p.empty()) {
                root = ep;
            } else {
                entry *parent = at.at(p.substr(0, slash));
                ep->e_parent = parent;
                entry **l = &parent->e_child;
                while (*l != nullptr)
                    l = &(*l)->e_next;
                *l = ep;
            }
            at[p] = ep;
        }
    }
    ~tree()
    {
        if (root == nullptr) return;
        free_entries(&root->e_child);
        freeentry(root);
        set_client_namespace(NS_UNIX);
    }
    // The paths carrying bit, in tree order.
    std::string with(uint32_t bit)
    {
        std::string s;
        for (auto &p : at)
            if (p.second->e_flags & bit) s += (s.empty() ? "" : " ") + (p.first.empty() ? "/" : p.first);
        return s;
    }
    entry *operator[](const char *p) { return at.at(p); }
};

class Marks : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        Browseops.bo_mark = mark_tree;
        get_bxr_t_varp()->si_mode = 0;
    }
    void TearDown() override
    {
        Browseops.bo_mark = nullptr;
        set_client_namespace(NS_UNIX);
    }
};

TEST_F(Marks, WhatAMarkReachesInEachNamespace)
{
    struct {
        const char *what;
        uint32_t ns;
        std::vector<node> nodes;
        const char *mark; // the entry marked
        int force;
        const char *marked;   // paths with E_MARKED afterwards
        const char *hasmarks; // paths with E_HASMARKS afterwards
    } rows[] = {
        {"unix: another file system only when forced",
         NS_UNIX,
         {{""}, {"/d"}, {"/d/a"}, {"/d/m", E_MOUNTED, 9}, {"/d/m/x", 0, 9}, {"/d/same", E_MOUNTED, 1}},
         "/d",
         0,
         "/d /d/a /d/same",
         "/"},
        {"unix: forced across file systems",
         NS_UNIX,
         {{""}, {"/d"}, {"/d/a"}, {"/d/m", E_MOUNTED, 9}, {"/d/m/x", 0, 9}},
         "/d",
         1,
         "/d /d/a /d/m /d/m/x",
         "/"},
        {"unix: a leaf marks only itself and its ancestors get the trail",
         NS_UNIX,
         {{""}, {"/d"}, {"/d/a"}, {"/d/b"}},
         "/d/a",
         0,
         "/d/a",
         "/ /d"},
        {"windows: mounted folders and hidden folders are marked",
         NS_WIN,
         {{""}, {"/C"}, {"/C/m", E_MOUNTED, 9}, {"/C/m/x", 0, 9}, {"/C/h/"}, {"/C/h//y"}},
         "/C",
         0,
         "/C /C/h/ /C/h//y /C/m /C/m/x",
         "/"},
        {"mssql: databases only, fake ones never, nothing below them",
         NS_MSSQL,
         {{"", 0, 1, 1},
          {"/db1", 0, 1, 2},
          {"/db1/part", 0, 1, 3},
          {"/fake", E_FAKE, 1, 2},
          {"/log", 0, 1, 3}},
         "",
         0,
         "/ /db1",
         ""},
        {"exchange: levels 23 and 24 never, mounted items only when forced",
         NS_MSEXCH,
         {{"", 0, 1, 1},
          {"/a", 0, 1, 23},
          {"/b", 0, 1, 24},
          {"/box", 0, 1, 3},
          {"/box/m", 0, 1, 4},
          {"/mnt", E_MOUNTED, 1, 3}},
         "",
         0,
         "/ /box /box/m",
         ""},
        {"exchange: forced",
         NS_MSEXCH,
         {{"", 0, 1, 1}, {"/a", 0, 1, 23}, {"/mnt", E_MOUNTED, 1, 3}},
         "",
         1,
         "/ /mnt",
         ""},
        {"notes: all children", NS_NOTES, {{""}, {"/db"}, {"/db/doc"}}, "/db", 0, "/db /db/doc", "/"},
        {"a namespace without marks", 3, {{""}, {"/x"}}, "/x", 1, "", ""},
    };
    for (const auto &r : rows) {
        tree t(r.ns, r.nodes);
        mark_entry(t[r.mark], 0, r.force);
        EXPECT_EQ(t.with(E_MARKED), r.marked) << r.what;
        EXPECT_EQ(t.with(E_HASMARKS), r.hasmarks) << r.what;
    }
}

TEST_F(Marks, MssqlDatabaseMarksItsParentWhenAllSiblingsAreMarked)
{
    tree t(NS_MSSQL, {{"", 0, 1, 1}, {"/db1", 0, 1, 2}, {"/db2", 0, 1, 2}, {"/fake", E_FAKE, 1, 2}});
    mark_entry(t["/db1"], 0, 0);
    EXPECT_EQ(t.with(E_MARKED), "/db1");
    mark_entry(t["/db2"], 0, 0);
    EXPECT_EQ(t.with(E_MARKED), "/ /db1 /db2");
    // unmarking one database takes the parent's mark too, and only the parent's
    unmark_entry(t["/db1"]);
    EXPECT_EQ(t.with(E_MARKED), "/db2");
    EXPECT_EQ(t.with(E_HASMARKS), "/");
    // in a server-independent recover a database never marks its parent
    unmark_all_child_entries(t.root);
    get_bxr_t_varp()->si_mode = 1;
    mark_entry(t["/db1"], 0, 0);
    mark_entry(t["/db2"], 0, 0);
    EXPECT_EQ(t.with(E_MARKED), "/db1 /db2");
    get_bxr_t_varp()->si_mode = 0;
}

TEST_F(Marks, UnmarkingClearsTheSubtreeAndTheTrailUpward)
{
    tree t(NS_UNIX, {{""}, {"/a"}, {"/a/b"}, {"/a/b/f"}, {"/a/b/g"}, {"/a/c"}, {"/a/m", E_MOUNTED, 9}});
    mark_entry(t["/a/b/f"], 0, 0);
    mark_entry(t["/a/c"], 0, 0);
    EXPECT_EQ(t.with(E_HASMARKS), "/ /a /a/b");
    EXPECT_TRUE(any_marked_entries(t["/a"]));
    EXPECT_TRUE(any_marked_entries(t["/a/b"]));
    EXPECT_FALSE(any_marked_entries(t["/a/b/f"]));
    EXPECT_FALSE(any_marked_parents(t["/a/b/f"]));

    // the trail stops at /a, which still leads to /a/c
    unmark_entry(t["/a/b/f"]);
    EXPECT_EQ(t.with(E_MARKED), "/a/c");
    EXPECT_EQ(t.with(E_HASMARKS), "/ /a");
    unmark_entry(t["/a/c"]);
    EXPECT_EQ(t.with(E_MARKED), "");
    EXPECT_EQ(t.with(E_HASMARKS), "");

    // a forced mark crosses into the other file system; an unforced unmark does not
    mark_entry(t["/a"], 0, 1);
    EXPECT_EQ(t.with(E_MARKED), "/a /a/b /a/b/f /a/b/g /a/c /a/m");
    EXPECT_TRUE(any_marked_parents(t["/a/b/f"]));
    EXPECT_TRUE(any_marked_siblings(t["/a/b"]));
    // clearing a mark reaches mounted entries even unforced
    unmark_entry(t["/a"]);
    EXPECT_EQ(t.with(E_MARKED | E_HASMARKS), "");
    // a marked entry of another file system does not count as a marked sibling
    mark_entry(t["/a/m"], 0, 0);
    EXPECT_FALSE(any_marked_siblings(t["/a/b"]));
    mark_entry(t["/a/c"], 0, 0);
    EXPECT_TRUE(any_marked_siblings(t["/a/b"]));
    EXPECT_TRUE(any_marked_siblings(t["/a/c"]));
    unmark_entry(t["/a/c"]);
    unmark_entry(t["/a/m"]);
    EXPECT_EQ(t.with(E_MARKED | E_HASMARKS), "");

    // every mark below an entry goes, whatever the rules
    mark_entry(t["/a"], 0, 1);
    unmark_all_child_entries(t.root);
    EXPECT_EQ(t.with(E_MARKED | E_HASMARKS), "");
}

TEST_F(Marks, ExchangeClearReachesPrivateMailboxesAndEveryLevel)
{
    tree t(NS_MSEXCH, {{"", 0, 1, 1},
                       {"/Private Mailboxes", E_MOUNTED, 1, 3},
                       {"/Private Mailboxes/box", 0, 1, 4},
                       {"/other", E_MOUNTED, 1, 3},
                       {"/a", 0, 1, 23}});
    for (auto &p : t.at)
        p.second->e_flags |= E_MARKED;
    clr_eflag(t.root, E_MARKED, 0);
    // the mounted folder is skipped without force unless it holds the private mailboxes
    EXPECT_EQ(t.with(E_MARKED), "/other");
    // other namespaces' siblings count as marked whatever their ids
    EXPECT_TRUE(any_marked_siblings(t["/a"]));
}

TEST_F(Marks, PruningKeepsOnlyWhatLeadsToAMark)
{
    struct {
        const char *what;
        uint32_t ns;
        const char *marked;    // entry marked ("" none)
        const char *requested; // entry with E_REQUESTED ("" none)
        const char *left;      // entries left, E_PARTIAL ones
        const char *partial;
        int result;
    } rows[] = {
        {"no marks: every child goes", NS_UNIX, "", "", "/", "/", 0},
        {"a marked file keeps its ancestors", NS_UNIX, "/a/b/f", "", "/ /a /a/b /a/b/f", "/ /a /a/b", 1},
        {"a requested file is kept in namespace 1", NS_UNIX, "", "/a/c", "/ /a /a/c", "/ /a", 1},
        {"and in namespace 2", NS_WIN, "", "/a/c", "/ /a /a/c", "/ /a", 1},
        {"but not in the others", NS_NOTES, "", "/a/c", "/", "/", 0},
    };
    for (const auto &r : rows) {
        tree t(r.ns, {{""}, {"/a"}, {"/a/b"}, {"/a/b/f"}, {"/a/b/g"}, {"/a/c"}, {"/z"}});
        if (*r.marked) t[r.marked]->e_flags |= E_MARKED;
        if (*r.requested) t[r.requested]->e_flags |= E_REQUESTED;
        EXPECT_EQ(prune_entries(t.root), r.result) << r.what;
        // what is left, read from the tree itself
        std::string left, partial;
        std::function<void(entry *, std::string)> walk = [&](entry *ep, std::string p) {
            left += (left.empty() ? "" : " ") + (p.empty() ? "/" : p);
            if (ep->e_flags & E_PARTIAL) partial += (partial.empty() ? "" : " ") + (p.empty() ? "/" : p);
            for (entry *c = ep->e_child; c != nullptr; c = c->e_next)
                walk(c, p + "/" + c->e_name);
        };
        walk(t.root, "");
        EXPECT_EQ(left, r.left) << r.what;
        EXPECT_EQ(partial, r.partial) << r.what;
        // the map no longer owns the freed entries
        t.at.clear();
    }
}

} // namespace
