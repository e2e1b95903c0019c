// The browse tree filled from an index stand-in that answers with canned
// index records: names and paths of entries, the sorted child lists with
// their versions and hidden twins, the lazy walk by path and save time,
// symbolic link chains and the 12287-character limits of the path buffers.
#include "bxr/browser/browsetree.h"
#include "bxr/lib/bxr_varp.h"

#include <gtest/gtest.h>
#include <map>
#include <string>
#include <vector>

namespace
{

struct canned {
    std::string path; // full path, no trailing "/"
    int64_t savetime;
    int type;         // ET_*
    std::string link; // symbolic link target
};

// The index stand-in: records by path, and how often each path was looked up.
std::vector<canned> Index;
// Reading with operator[] inserts a zero count, so a check that a path was never looked up by
// presence has to use count() instead.
std::map<std::string, int> Lookups;

std::string trimmed(const char *path)
{
    std::string p = path;
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    return p;
}

// Needs a trimmed absolute path: "/home/u" gives "/home", while "/home" has its only slash at 0
// and gives "/" rather than an empty string.
std::string parent_of(const std::string &p)
{
    size_t s = p.rfind('/');
    return s == 0 ? "/" : p.substr(0, s);
}

// Copies one version into ep and returns 1, or returns 0 and leaves ep untouched when no record
// has exactly this path and save time.
int fill(entry *ep, idxrec6 *rec)
{
    for (const canned &c : Index)
        if (c.path == rec->sr_filename && c.savetime == rec->sr_savetime) {
            ep->e_savetime = rec->sr_savetime;
            ep->e_offset = rec->sr_id;
            ep->e_length = rec->sr_size;
            ep->e_type = (uint64_t)c.type;
            // An entry can be filled more than once, so the old target is released first. The new
            // one is a heap copy, because ep must not point into Index, which tests reassign.
            free(ep->e_link);
            ep->e_link = c.link.empty() ? nullptr : strdup(c.link.c_str());
            // The directory is known but its children are not read yet; lookup clears the flag
            // once it has added them.
            if (c.type == ET_DIR) ep->e_flags |= E_PARTIAL;
            return 1;
        }
    return 0;
}

int fill_from(entry *ep, const canned &c)
{
    idxrec6 rec{};
    // The record only borrows the path. The cast is sound because fill reads the name and never
    // writes through it.
    rec.sr_filename = (char *)c.path.c_str();
    rec.sr_savetime = c.savetime;
    rec.sr_id = 7;
    rec.sr_size = 9;
    return fill(ep, &rec);
}

// Fills ep from the newest record of its path up to the browse time (the
// oldest when none is), reads a directory's children, grafts a new entry.
entry *lookup(char *path, entry *ep)
{
    std::string p = trimmed(path);
    // Counted before anything can fail, so paths without a record are counted too.
    Lookups[p]++;
    // The root needs no record in Index: its type and save time are supplied here.
    if (p == "/") {
        ep->e_type = ET_DIR;
        ep->e_savetime = 1;
    } else if (ep->e_savetime == 0) {
        // Works for any record order. With a browse time of 200, versions 300 then 100 first take
        // 300, then replace it with 100 because 300 is too new. Versions 100 then 300 keep 100. If
        // both are too new, the older one wins.
        const canned *best = nullptr;
        for (const canned &c : Index)
            if (c.path == p &&
                (best == nullptr || (c.savetime <= Browsetime && c.savetime > best->savetime) ||
                 (best->savetime > Browsetime && c.savetime < best->savetime)))
                best = &c;
        // An entry without a parent belongs to no list, so it is freed here and the caller must
        // not use it again. One with a parent stays, since its parent's child list still points to
        // it.
        if (best == nullptr) {
            if (ep->e_parent == nullptr) freeentry(ep);
            return nullptr;
        }
        fill_from(ep, *best);
    }
    // An entry that came with a save time skips the search above and only has its children read.
    // Every version of a child is added as its own sibling; the "/" record is excluded because
    // parent_of would make it its own child.
    if (E_FTYPE(ep) == ET_DIR) {
        for (const canned &c : Index)
            if (c.path != "/" && parent_of(c.path) == p) {
                entry *child = newentry();
                direntname(c.path.c_str(), child);
                fill_from(child, c);
                dirsortadd(ep, child);
            }
        ep->e_flags &= ~E_PARTIAL;
    }
    // Grafting comes last, so the new entry enters the tree with its children attached. The result
    // is what graft_ep returns, which callers must use instead of ep.
    if (ep->e_parent == nullptr && ep != Root && p != "/") return graft_ep(path, ep);
    return ep;
}

class BrowseTree : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // Tests switch the namespace and leave it switched, so each test starts by setting it
        // back.
        set_client_namespace(NS_UNIX);
        // Clears all hooks before installing the only one these tests supply.
        Browseops = browse_ops{};
        Browseops.bo_lookup = lookup;
        // Later than the save times used in the tests, so the newest version is chosen unless a
        // test lowers it.
        Browsetime = 1000;
        strcpy(Cwd, "/");
        Index.clear();
        Lookups.clear();
    }
    // Some tests have already freed Root in their last row, so this relies on free_entries leaving
    // Root empty.
    void TearDown() override { free_entries(&Root); }

    // A directory of n entries built by hand, each version and type given.
    static entry *made(const char *path, int type, int64_t savetime)
    {
        // The caller owns the result until it is passed to dirsortadd; entries that are never
        // added have to be freed by the test.
        entry *ep = newentry();
        direntname(path, ep);
        ep->e_type = (uint64_t)type;
        ep->e_savetime = savetime;
        return ep;
    }
};

TEST_F(BrowseTree, NamesAndPathsOfEntries)
{
    struct {
        const char *path;
        const char *name; // null: direntname fails
    } names[] = {{"x", nullptr}, {"/", "/"}, {"//", "/"}, {"/a/b/", "b"}, {"/a/b//", "b/"}, {"/a/f", "f"}};
    // A path without "/" is refused. Only one trailing "/" is dropped, so "/a/b//" yields "b/",
    // which keeps a hidden folder distinct from "b".
    for (const auto &n : names) {
        entry *ep = newentry();
        EXPECT_EQ(direntname(n.path, ep), n.name != nullptr) << n.path;
        if (n.name != nullptr) {
            EXPECT_STREQ(ep->e_name, n.name) << n.path;
        }
        freeentry(ep);
    }

    Root = made("/", ET_DIR, 1);
    entry *a = dirsortadd(Root, made("/a/", ET_DIR, 5));
    entry *b = dirsortadd(a, made("/a/b/", ET_DIR, 5));
    entry *hb = made("/a/b//", ET_DIR, 5);
    hb->e_flags |= E_HIDDEN;
    hb = dirsortadd(a, hb);
    entry *f = dirsortadd(a, made("/a/f", ET_REG, 5));
    set_client_namespace(NS_MSSQL);
    entry *db = dirsortadd(a, made("/a/db", ET_DIR, 5));
    entry_set_attra(db, 0x10);
    struct {
        entry *ep;
        const char *path;
    } paths[] = {{Root, "/"}, {b, "/a/b/"}, {hb, "/a/b//"}, {f, "/a/f"}, {db, "/a/db"}};
    // All paths are built after the namespace switch, yet b still ends in "/" and db does not,
    // though both are directories. The ending therefore depends on the entry, not on the current
    // namespace alone.
    for (const auto &p : paths)
        EXPECT_STREQ(entry_path(p.ep), p.path);
    EXPECT_EQ(b->e_next, hb); // the hidden twin right after its directory
}

TEST_F(BrowseTree, VersionsAreChosenBySaveTime)
{
    Root = made("/", ET_DIR, 1);
    // Added out of order, so the results cannot depend on insertion order.
    for (int64_t t : {200, 100, 300})
        dirsortadd(Root, made("/f", ET_REG, t));
    entry *d = dirsortadd(Root, made("/d/", ET_DIR, 100));
    struct {
        const char *path;
        time64_t browsetime;
        int64_t savetime;
        int64_t found; // 0: none
    } rows[] = {
        {"/f", 250, 0, 200}, {"/f", 50, 0, 100},   {"/f", 250, 300, 300},
        {"/f", 250, 150, 0}, {"/f", 250, -1, 300}, {"/d//", 250, 0, 0}, // no hidden twin
    };
    // Save time 0 means choose by browse time: 250 finds 200, and 50 finds the oldest, 100. A
    // positive save time must match exactly, so 300 is found despite the browse time and 150 finds
    // nothing. With -1 the newest is returned, whatever the browse time.
    for (const auto &r : rows) {
        Browsetime = r.browsetime;
        char path[64];
        strcpy(path, r.path);
        entry *ep = lookupentry(path, r.savetime, 0);
        EXPECT_EQ(ep ? ep->e_savetime : 0, r.found) << r.path << " " << r.savetime;
    }
    entry *hd = made("/d//", ET_DIR, 100);
    hd->e_flags |= E_HIDDEN;
    dirsortadd(Root, hd);
    char hidden[] = "/d//", plain[] = "/d/";
    EXPECT_EQ(lookupentry(hidden, 0, 0), hd);
    EXPECT_EQ(lookupentry(plain, 0, 0), d);
}

TEST_F(BrowseTree, DuplicatesAreReportedReplacedOrFolded)
{
    Root = made("/", ET_DIR, 1);
    entry *f1 = dirsortadd(Root, made("/f", ET_REG, 100));
    testing::internal::CaptureStderr();
    entry *f2 = dirsortadd(Root, made("/f", ET_REG, 100));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Duplicate entry for /f @ "), std::string::npos) << err;
    EXPECT_NE(f1, f2);
    EXPECT_EQ(f1->e_next, f2); // both kept

    entry *d = dirsortadd(Root, made("/d/", ET_DIR, 100));
    entry *again = made("/d/", ET_DIR, 100);
    dirsortadd(again, made("/d/x", ET_REG, 100)); // its subtree goes with it
    // The entry already in the tree is returned, so again must not be touched after this call.
    EXPECT_EQ(dirsortadd(Root, again), d);

    // Newly read siblings: equal files fold into one that carries both flags.
    entry *read[] = {made("/g", ET_REG, 100), made("/e", ET_REG, 100), made("/g", ET_REG, 100)};
    read[0]->e_flags = E_PW1;
    read[2]->e_flags = E_COMPRESSED;
    // Three entries become two, "e" before "g". The list never hangs below Root, so it is freed
    // separately at the end.
    entry *first = sort_entries(read, 3, 1);
    ASSERT_STREQ(first->e_name, "e");
    ASSERT_NE(first->e_next, nullptr);
    EXPECT_EQ(first->e_next->e_next, nullptr);
    EXPECT_EQ(first->e_next->e_flags, (uint32_t)(E_PW1 | E_COMPRESSED));
    free_entries(&first);
}

TEST_F(BrowseTree, WalkReadsOnlyTheDirectoriesOnItsPath)
{
    Index = {{"/home", 100, ET_DIR, ""},     {"/home/u", 100, ET_DIR, ""}, {"/home/u/f", 100, ET_REG, ""},
             {"/home/u/f", 300, ET_REG, ""}, {"/home/v", 100, ET_DIR, ""}, {"/home/v/g", 100, ET_REG, ""},
             {"/home/l", 100, ET_LNK, "v"},  {"/etc", 100, ET_DIR, ""}};
    Browsetime = 200;
    entry *f = createentries("/home/u/f", 1);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->e_savetime, 100); // the version of 300 is newer than the browse time
    EXPECT_STREQ(entry_path(f), "/home/u/f");
    // "/etc" was listed as a child of the root, but its own directory was never read.
    EXPECT_EQ(Lookups["/etc"], 0);
    EXPECT_EQ(Lookups["/home/v"], 0);
    EXPECT_EQ(Lookups["/home/u"], 1);

    strcpy(Cwd, "/home/u/");
    EXPECT_EQ(createentries("f", 1), f);        // relative to the browse directory
    EXPECT_EQ(createentries("../u/./f", 1), f); // canonicalised
    EXPECT_EQ(Lookups["/home/u"], 1);           // read once
    // The target "v" is relative to the link's folder, so the walk continues in "/home/v" and
    // reads it for the first time.
    entry *g = createentries("/home/l/g", 1);   // through the link to v
    ASSERT_NE(g, nullptr);
    EXPECT_STREQ(entry_path(g), "/home/v/g");
    EXPECT_EQ(createentries("/home/u/missing", 1), nullptr);

    entry *home = createentries("/home", 2);
    ASSERT_NE(home, nullptr);
    // Still the single read made through the link; walking "/home" with 2 does not repeat it.
    EXPECT_EQ(Lookups["/home/v"], 1);
    // The version hidden by the browse time is in the child list all the same, and an exact save
    // time reaches it.
    EXPECT_EQ(lookupentry((char *)"/home/u/f", 300, 0)->e_savetime, 300);
}

TEST_F(BrowseTree, PathsAreLimitedTo12287Characters)
{
    std::string dir = "/d";
    struct {
        size_t total; // characters of the path
        bool refused;
    } rows[] = {{12287, false}, {12288, true}};
    for (const auto &r : rows) {
        std::string name = "/" + std::string(r.total - 1, 'n');
        testing::internal::CaptureStderr();
        // Both rows return null, the shorter one merely because no such record exists. Only the
        // message shows whether the length was refused.
        EXPECT_EQ(createentries(name.c_str(), 1), nullptr);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err.find("resultant path too long") != std::string::npos, r.refused) << r.total;
        free_entries(&Root);

        // A relative link target joined to its folder "/d/".
        Index = {{"/d", 100, ET_DIR, ""}, {"/d/l", 100, ET_LNK, std::string(r.total - 3, 't')}};
        entry *l = createentries("/d/l", 1);
        ASSERT_NE(l, nullptr);
        testing::internal::CaptureStderr();
        // The folder "/d/" takes 3 characters, so a target of 12284 joins to 12287 and passes,
        // while 12285 gives 12288 and is refused.
        EXPECT_EQ(follow_symlink(l), nullptr);
        err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err.find("resultant path too long") != std::string::npos, r.refused) << r.total;
        free_entries(&Root);
    }
}

TEST_F(BrowseTree, CaseFixesThatOutgrowThePathAreRefused)
{
    // A Windows container "C:" matches the component "c" and lengthens it by one.
    set_client_namespace(NS_WIN);
    struct {
        size_t total; // characters of the path before the fix
        bool refused;
    } rows[] = {{12286, false}, {12287, true}};
    for (const auto &r : rows) {
        Root = made("/", ET_DIR, 1);
        entry_set_attra(Root, 0x10);
        entry *drive = dirsortadd(Root, made("/C:", ET_DIR, 1));
        entry_set_attrb(drive, EXT_B_CONTAINER);
        // "/c/" is 3 characters. A total of 12286 grows to 12287 and still fits; 12287 grows to
        // 12288.
        std::string name = "/c/" + std::string(r.total - 3, 'n');
        testing::internal::CaptureStderr();
        EXPECT_EQ(createentries(name.c_str(), 1), nullptr);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err.find("resultant path too long") != std::string::npos, r.refused) << r.total;
        // The accepted path reaches the index in its corrected "/C:/" form; the refused one must
        // stop before any lookup.
        EXPECT_EQ(Lookups.count("/C:/" + std::string(r.total - 3, 'n')), r.refused ? 0u : 1u) << r.total;
        free_entries(&Root);
        Lookups.clear();
    }
}

TEST_F(BrowseTree, LinkChainsResolveUpTo19Hops)
{
    struct {
        int hops;
        bool resolves;
    } rows[] = {{19, true}, {20, false}};
    for (const auto &r : rows) {
        Index = {{"/t", 100, ET_REG, ""}};
        // Builds l0 to l(hops-1), each pointing to the next and the last to "/t". With 19 hops,
        // l18 points to "/t".
        for (int i = 0; i < r.hops; i++)
            Index.push_back({"/l" + std::to_string(i), 100, ET_LNK,
                             i + 1 == r.hops ? "/t" : "/l" + std::to_string(i + 1)});
        // The walk returns the link itself when it is the last component, leaving the whole chain
        // to follow_symlink.
        entry *l0 = createentries("/l0", 1);
        ASSERT_NE(l0, nullptr);
        testing::internal::CaptureStderr();
        entry *t = follow_symlink(l0);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(t != nullptr, r.resolves) << r.hops;
        // In the 20-hop row the hop that is refused is the one leading to "/t", hence that name in
        // the message.
        EXPECT_EQ(err.find("Too many levels of symbolic links for /t") != std::string::npos, !r.resolves)
            << err;
        free_entries(&Root);
    }
}

TEST_F(BrowseTree, MultibyteConversionIsNeededOncePerEntry)
{
    const char tagged[] = "/\xEF\xA2\x80x";
    entry *ep = made(tagged, ET_REG, 100);
    EXPECT_EQ(need_mbs_conv(ep, tagged), 1);
    // The first call leaves a record on the entry, which must not disturb the file type checked
    // next.
    EXPECT_EQ(need_mbs_conv(ep, tagged), 0);
    EXPECT_EQ(E_FTYPE(ep), ET_REG);
    // A fresh entry is needed: ep would answer 0 anyway, which would prove nothing about the
    // variable.
    entry *other = made(tagged, ET_REG, 100);
    setenv("BXR_NDMP_RECOVER_DISABLE_CONV", "1", 1);
    EXPECT_EQ(need_mbs_conv(other, tagged), 0);
    // The environment outlives the test, so the variable is removed before other tests run.
    unsetenv("BXR_NDMP_RECOVER_DISABLE_CONV");
    freeentry(ep);
    freeentry(other);
}

} // namespace
