// The browse tree filled from an index stand-in that answers name lookups
// from canned index records (Unix and Windows client attributes with their
// directory listings): the browse set-up and tear-down, the walk in each
// file-system namespace through the installed routines and converters,
// versions by browse time, mount points and their hidden twins, listing
// continuations, large directories passed through, entries the index no
// longer holds, failures of the index service, the converters with the
// 12287-character limit of the path buffers, the tree helpers, and the
// application namespaces (Exchange, NOTES, MSSQL, MEDITECH records browsed by
// path with their converters; SYBASE refused).
#include "agentbase/agentbus/progress.h"
#include "bxr/browser/browsemark.h"
#include "bxr/browser/browsetree.h"
#include "bxr/browser/direcho.h"
#include "bxr/browser/indexbrowse.h"
#include "bxr/browser/ndmpsaveset.h"
#include "bxr/browser/recoverlist.h"
#include "bxr/browser/recoverversions.h"
#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/media/index.h"
#include "bxr/lib/media/objrec.h"
#include "bxr/lib/storage/dosattr.h"
#include "bxr/lib/storage/unixattr.h"
#include "bxr/libasm/appobjrec.h"
#include "bxr/libasm/asm_t.h"
#include "liblocal/debug.h"
#include "liblocal/kp_dbgintr.h"
#include "liblocal/kp_encoding.h"
#include "liblocal/kp_errinfo.h"
#include "tests/bxr/browser/index_standin.h"
#include "tests/support/fdcapture.h"
#include "tests/support/freshprocess.h"
#include "tests/support/tempdir.h"

#include <algorithm>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

using namespace indexstandin;

// True when a batched request carried this key, whether or not a record came back for it, since
// batch_lookup notes its keys before it searches. Names are in index form, as the browse code
// passed them.
bool batched(const std::string &name)
{
    for (auto &b : ix.batches)
        for (auto &n : b)
            if (n == name) return true;
    return false;
}

// Tells of single lookups alone: ix.asks is counted in lookup_1, while batched and versions
// requests are kept elsewhere. The match is exact, trailing separator included, so "/home" is not
// asked when "/home/" was. A lookup that found nothing or failed still counts as asked.
bool asked(const std::string &name)
{
    return ix.asks.count(name) != 0;
}

// The names come in the order of the sibling chain, so a comparison with a list checks the order
// of the entries as well as their presence. A null directory gives an empty list.
std::vector<std::string> child_names(entry *dir)
{
    std::vector<std::string> v;
    for (entry *c = dir != nullptr ? dir->e_child : nullptr; c != nullptr; c = c->e_next)
        v.push_back(c->e_name);
    return v;
}

// Two siblings may carry one name (mount-point twins, versions of a file), and skip picks among
// them: 0 gives the first match, 1 the second. The count goes down on a match alone, because the
// name is compared first. A null directory gives null, so calls can be nested without a check at
// each level.
entry *child(entry *dir, const std::string &name, int skip = 0)
{
    for (entry *c = dir != nullptr ? dir->e_child : nullptr; c != nullptr; c = c->e_next)
        if (name == c->e_name && skip-- == 0) return c;
    return nullptr;
}

class IndexBrowse : public ::testing::Test
{
  protected:
    // The session holds a pointer to h and h a pointer to funcs, so both must live as long as
    // lookups can run. TearDown takes the handle out of the session before the fixture goes.
    index_funcs funcs{};
    index_handle h{};
    kptest::tempdir dir;

    // Cases that loop over a table call this again for each row to get an empty index and clean
    // flags. It does not free the browse tree, so such a row has to end with indexbr_entry_done,
    // or the next one would start on the entries of the last.
    void SetUp() override
    {
        funcs.index_lookup_1 = lookup_1;
        funcs.index_lookup = versions_lookup;
        funcs.index_lookup_by_pathnames_latest_in_timerange = batch_lookup;
        h.funcs = &funcs;
        bxr_t *t = get_bxr_t_varp();
        t->session_open = 1;
        // the save sets are not asked of a media database in these cases
        t->si_mode = 1;
        t->bxr_sc.index_handle = &h;
        t->server_lookups = 0;
        t->browse_savetimes = nullptr;
        ix = index_table{};
        // Quit may still be set by a lookup that interrupt_at interrupted, and Stopexpand by a
        // case that stopped an expansion. Left on, either would change how the next walk ends.
        Quit = 0;
        Stopexpand = 0;
    }
    void TearDown() override
    {
        // The tree goes first, while the session still has its index handle; only then is the
        // handle taken away. The namespace and Vflag are globals too, and the set-up turns Vflag
        // to 1, so both are put back for the cases that follow.
        indexbr_entry_done();
        bxr_t *t = get_bxr_t_varp();
        t->bxr_sc.index_handle = nullptr;
        t->session_open = 0;
        t->si_mode = 0;
        set_client_namespace(NS_UNIX);
        Vflag = 0;
    }

    // The browse set-up in namespace ns, browsing at time when.
    void browse(int ns, int64_t when, const char *prog = "recover")
    {
        // The namespace has to be chosen before the set-up, which reads it to decide on things
        // such as the working directory and the overwrite answer. An ASSERT here leaves this
        // helper alone and not the test, which is why callers wrap the call in
        // ASSERT_NO_FATAL_FAILURE.
        set_client_namespace(ns);
        errinfo *e = indexbr_init(prog);
        ASSERT_EQ(e, nullptr);
        // the set-up opened the session state afresh: keep the stand-in
        bxr_t *t = get_bxr_t_varp();
        t->session_open = 1;
        t->si_mode = 1;
        t->bxr_sc.index_handle = &h;
        // This must follow indexbr_init, which puts the current time in Browsetime. Set earlier,
        // the canned save times of 100 and 200 would all lie far in the past and the newest
        // version would be found in every case.
        Browsetime = when;
        strcpy(Cwd, "/");
    }

    // The small Unix client: a home, a file with two versions, a link and a mount point.
    void unix_index()
    {
        // The fields are name, save time, directory flag, file id, file-system id and listing. The
        // root lists mnt/ with file id 0, which marks a mount point. Its two records differ in the
        // slashes: "/mnt//" is the covered directory on file system 1, and "/mnt/" the mounted one
        // on file system 9.
        ix.recs = {
            {"/", 100, true, 2, 1, {{"home/", 10}, {"etc/", 11}, {"mnt/", 0}}},
            {"/home/", 100, true, 10, 1, {{"f", 20}, {"link", 21}, {"sub/", 22}, {".", 10}, {"..", 2}}},
            {"/home/f", 100, false, 20, 1, {}},
            {"/home/f", 200, false, 20, 1, {}},
            {"/home/link", 100, false, 21, 1, {}, 10, "f"},
            {"/home/sub/", 100, true, 22, 1, {{"g", 30}}},
            {"/home/sub/g", 100, false, 30, 1, {}},
            {"/etc/", 100, true, 11, 1, {{"passwd", 40}}},
            {"/etc/passwd", 100, false, 40, 1, {}},
            {"/mnt//", 100, true, 0, 1, {{"covered", 50}}},
            {"/mnt//covered", 100, false, 50, 1, {}},
            {"/mnt/", 100, true, 2, 9, {{"data", 60}}},
            {"/mnt/data", 100, false, 60, 9, {}},
        };
    }
};

// ---- converters ----

TEST(IndexBrowseNames, WindowsConvertersBothWays)
{
    // The drive letter becomes an upper-case first component, and a missing separator after the
    // colon is supplied: "c:f" gives "/C/f". A share keeps its host and share part whole as one
    // component with its backslashes. A name that starts with a slash is in browse form already
    // and comes back unchanged.
    struct {
        const char *in;
        const char *want;
    } to_browse[] = {
        {"C:\\dir\\f", "/C/dir/f"},
        {"c:", "/C"},
        {"c:f", "/C/f"},
        {"c:\\", "/C/"},
        {"d:/x/y", "/D/x/y"},
        {"plain\\name", "plain/name"},
        {"\\\\host\\share\\a\\b", "/\\\\host\\share/a/b"},
        {"/\\\\host\\share\\a", "/\\\\host\\share\\a"},
    };
    char buf[BROWSE_PATH_SIZE];
    for (auto &c : to_browse)
        EXPECT_STREQ(nt_to_browse(c.in, buf), c.want) << c.in;
    // Several spellings of a volume lead to one index name: "/c/x", "//c/x" and "/c:/x" would all
    // give "C:\x". A bare volume gains its backslash, the root stays "/", and a relative name has
    // its slashes turned without a drive being made of its first part.
    struct {
        const char *in;
        const char *want;
    } to_index[] = {
        {"/c/dir/f", "C:\\dir\\f"}, {"/c", "C:\\"},      {"/", "/"},      {"//c/x", "C:\\x"},
        {"/c:/x", "C:\\x"},         {"rel/x", "rel\\x"}, {"/C/", "C:\\"},
    };
    for (auto &c : to_index)
        EXPECT_STREQ(nt_to_index(c.in, buf), c.want) << c.in;
    // A null path gives an empty string in the buffer and not a null result, so a caller can print
    // or compare it without a test.
    EXPECT_STREQ(nt_to_index(nullptr, buf), "");
    // both ways give back the browse path
    EXPECT_STREQ(nt_to_browse(nt_to_index("/E/a b/c.txt", buf), nullptr), "/E/a b/c.txt");
}

// Without a buffer the result lies in storage that the next call of the same converter overwrites:
// after the second call the pointer a reads "C:\two" as well. A caller that needs two converted
// names at once has to pass buffers or copy the first.
TEST(IndexBrowseNames, ConvertersWithoutBufferShareTheirOwn)
{
    set_client_namespace(NS_WIN);
    char *a = to_index_path("/c/one", nullptr);
    char *b = to_index_path("/c/two", nullptr);
    EXPECT_EQ(a, b);
    EXPECT_STREQ(b, "C:\\two");
    // each converter has a buffer of its own
    char *c = to_browse_path("C:\\three", nullptr);
    EXPECT_NE(c, b);
    EXPECT_STREQ(b, "C:\\two");
    set_client_namespace(NS_UNIX);
}

TEST(IndexBrowseNames, NamespaceTableOfConverters)
{
    // The way back does not restore the browse path in every namespace. Windows returns the drive
    // letter in upper case, MSSQL keeps the dot that its index form put before the separator, and
    // NOTES keeps its prefix. The last column therefore holds the text really returned and not a
    // copy of the first.
    struct {
        int ns;
        const char *browse;
        const char *index; // to_index_path of browse
        const char *back;  // to_browse_path of index
    } cases[] = {
        {NS_UNIX, "/home/a", "/home/a", "/home/a"},
        {NS_WIN, "/c/dir/f", "C:\\dir\\f", "/C/dir/f"},
        {NS_WIN2, "/share/dir", "/share/dir", "/share/dir"},
        // the application namespaces carry their prefix in the index
        {NS_MSSQL, "/db/x", "MSSQL:/db./x", "/db./x"},
        {NS_MSEXCH, "/mb/x", "MSEXCH:/mb/x", "/mb/x"},
        {NS_NOTES, "/n/x", "NOTES:/n/x", "NOTES:/n/x"},
        // not offered: its names are left as they are
        {NS_SYBASE, "/s/x", "/s/x", "/s/x"},
        {NS_MEDITECH, "/m/x", "MEDI:/m/x", "/m/x"},
        {99, "/any/x", "/any/x", "/any/x"},
    };
    // Two buffers are needed, since the second conversion reads its input from buf while it writes
    // its result to back.
    char buf[BROWSE_PATH_SIZE], back[BROWSE_PATH_SIZE];
    for (auto &c : cases) {
        set_client_namespace(c.ns);
        EXPECT_STREQ(to_index_path(c.browse, buf), c.index) << c.ns;
        EXPECT_STREQ(to_browse_path(buf, back), c.back) << c.ns;
        // the native namespace of this agent is the Unix one: a bounded copy
        EXPECT_STREQ(native_to_index(c.browse, buf), c.browse) << c.ns;
        EXPECT_STREQ(native_to_browse(c.browse, buf), c.browse) << c.ns;
    }
    set_client_namespace(NS_UNIX);
}

TEST(IndexBrowseNames, PathBufferLimitOf12287Characters)
{
    // The length counted is that of the result. "/c/" with 12284 letters becomes "C:\" with 12284
    // letters, just 12287. A volume name of 12286 letters has room for its colon but not for the
    // backslash behind it, so it ends in ':'. The inputs over the limit end in Z or run far past
    // it, and the expected last character shows that the tail was cut.
    struct {
        const char *what;
        char *(*conv)(const char *, char *);
        std::string in;
        size_t want_len;
        char want_last;
    } cases[] = {
        {"copy at the limit", to_index_path, "/" + std::string(12286, 'a'), 12287, 'a'},
        {"copy one over", to_index_path, "/" + std::string(12287, 'a') + "Z", 12287, 'a'},
        {"copy far over", to_browse_path, "/" + std::string(30000, 'b'), 12287, 'b'},
        {"short copy", to_browse_path, "/x", 2, 'x'},
        {"to Windows at the limit", nt_to_index, "/c/" + std::string(12284, 'd'), 12287, 'd'},
        {"to Windows over", nt_to_index, "/c/" + std::string(12285, 'd') + "Z", 12287, 'd'},
        {"volume root near the limit", nt_to_index, "/" + std::string(12286, 'v'), 12287, ':'},
        {"from Windows at the limit", nt_to_browse, "c:\\" + std::string(12284, 'e'), 12287, 'e'},
        {"from Windows over", nt_to_browse, "c:\\" + std::string(12285, 'e') + "Z", 12287, 'e'},
        {"UNC over", nt_to_browse, "\\\\h\\s\\" + std::string(20000, 'u'), 12287, 'u'},
    };
    set_client_namespace(NS_UNIX);
    for (auto &c : cases) {
        // The 64 extra bytes filled with '#' are a guard zone behind the space a converter may
        // use. A write past the end changes one of them and is caught by the loop below.
        std::vector<char> buf(BROWSE_PATH_SIZE + 64, '#');
        char *r = c.conv(c.in.c_str(), buf.data());
        EXPECT_EQ(r, buf.data()) << c.what;
        EXPECT_EQ(strlen(r), c.want_len) << c.what;
        EXPECT_EQ(r[strlen(r) - 1], c.want_last) << c.what;
        // nothing written past the buffer of BROWSE_PATH_SIZE bytes
        for (size_t i = BROWSE_PATH_SIZE; i < buf.size(); i++)
            ASSERT_EQ(buf[i], '#') << c.what;
    }
}

// ---- set-up and tear-down ----

TEST_F(IndexBrowse, SetUpInstallsTheRoutinesAndTearDownEmptiesThem)
{
    // The working directory goes back to "/" for the namespaces listed here except Unix, NOTES and
    // the unknown 99. The overwrite answer becomes 'r' for all of them but Unix and 99. The last
    // two columns depend on the program name: "WinClient.exe" sets the one flag, "retrieve" and
    // "nsrretrieve" the other.
    struct {
        int ns;
        const char *prog;
        const char *cwd; // Cwd after the set-up (from "/start")
        char answer;     // overwrite answer
        int winclient;
        int retrieve;
    } cases[] = {
        {NS_UNIX, "recover", "/start", 0, 0, 0},     {NS_WIN, "WinClient.exe", "/", 'r', 1, 0},
        {NS_WIN, "recover", "/", 'r', 0, 0},         {NS_MSSQL, "recover", "/", 'r', 0, 0},
        {NS_MSEXCH, "recover", "/", 'r', 0, 0},      {NS_WIN2, "recover", "/", 'r', 0, 0},
        {NS_MEDITECH, "recover", "/", 'r', 0, 0},    {NS_NOTES, "recover", "/start", 'r', 0, 0},
        {NS_NOTES, "retrieve", "/start", 'r', 0, 1}, {99, "nsrretrieve", "/start", 0, 0, 1},
    };
    for (auto &c : cases) {
        // Both values are preset for each row, because the set-up leaves them alone in some
        // namespaces. A Unix row after a Windows one would otherwise still show 'r' from before.
        asm_t_current()->overwrite_answer = 0;
        strcpy(Cwd, "/start");
        set_client_namespace(c.ns);
        // The set-up takes the current time as browse time, so it can be compared only with a
        // moment read before the call.
        time64_t before = kp_time(nullptr);
        ASSERT_EQ(indexbr_init(c.prog), nullptr);
        EXPECT_GE(Browsetime, before);
        EXPECT_STREQ(Cwd, c.cwd) << c.ns;
        EXPECT_EQ(asm_t_current()->overwrite_answer, c.answer) << c.ns;
        EXPECT_EQ(*asm_mode_ptr(), 'r');
        EXPECT_EQ(asm_t_current()->recover_mode, 1);
        EXPECT_EQ(Vflag, 1);
        EXPECT_EQ(Browse_winclient, c.winclient) << c.prog;
        EXPECT_EQ(Indexbr_retrieve, c.retrieve) << c.prog;
        EXPECT_EQ(Browseops.bo_done, indexbr_entry_done);
        EXPECT_EQ(Browseops.bo_newentry, newentry);
        EXPECT_EQ(Browseops.bo_lookup, indexbr_lookupname);
        EXPECT_EQ(Browseops.bo_prune, prune_entries);
        EXPECT_EQ(Browseops.bo_mark, mark_tree);
        EXPECT_EQ(Browseops.bo_fill, indexbr_fillentry);
        EXPECT_EQ(Browseops.bo_to_browse_path, to_browse_path);
        EXPECT_EQ(Browseops.bo_to_index_path, to_index_path);
        // A root made by hand gives the tear-down a tree to free without any lookup. The global
        // must then be null, since the next walk starts from whether a root is there.
        Root = newentry();
        Root->e_name = strdup("/");
        indexbr_entry_done();
        EXPECT_EQ(Root, nullptr);
        EXPECT_EQ(Browseops.bo_lookup, nullptr);
        EXPECT_EQ(Browseops.bo_fill, nullptr);
        EXPECT_EQ(Browseops.bo_mark, nullptr);
        EXPECT_EQ(Browseops.bo_prune, nullptr);
        EXPECT_EQ(Browseops.bo_newentry, nullptr);
        EXPECT_EQ(Browseops.bo_done, nullptr);
        // the converters stay for the messages written after the browse
        EXPECT_EQ(Browseops.bo_to_index_path, to_index_path);
        EXPECT_EQ(Browseops.bo_to_browse_path, to_browse_path);
    }
    // The answer lives in the state of the current asm and not in the fixture, so it is cleared by
    // hand for the cases that follow in this process.
    asm_t_current()->overwrite_answer = 0;
}

// ---- Unix-style namespace ----

TEST_F(IndexBrowse, UnixTreeFilledThroughTheInstalledLookup)
{
    unix_index();
    ASSERT_NO_FATAL_FAILURE(browse(NS_UNIX, 150));
    // One walk creates the root, home and f in turn, each filled from its own index record.
    // Directories are asked with a trailing slash and the file without one.
    entry *f = createentries("/home/f", 1);
    ASSERT_NE(f, nullptr);
    ASSERT_NE(Root, nullptr);
    EXPECT_EQ(Root->e_savetime, 100);
    EXPECT_TRUE(asked("/"));
    EXPECT_TRUE(asked("/home/"));
    // the version current at the browse time
    EXPECT_EQ(f->e_savetime, 100);
    EXPECT_EQ(f->e_namespace, (uint32_t)NS_UNIX);
    EXPECT_EQ(E_FTYPE(f), ET_REG);
    // The expected numbers come from unix_record: a file has size 1234, and its times lie 5, 4 and
    // 3 seconds before the save time, so 100 gives 95, 96 and 97. The offset is the record id,
    // 1000 plus file id 20, and the length is the record size of 10, not the file size.
    EXPECT_EQ(f->e_size, 1234u);
    EXPECT_EQ(f->e_mtime, 95);
    EXPECT_EQ(f->e_ctime, 96);
    EXPECT_EQ(entry_get_atime(f), 97);
    EXPECT_EQ(entry_get_mode(f), 0644u);
    EXPECT_EQ(entry_get_uid(f), 42u);
    EXPECT_EQ(f->e_gid, 4242u);
    EXPECT_EQ(entry_get_fileid(f), 20u);
    EXPECT_EQ(entry_get_fsid(f), 1u);
    EXPECT_EQ(f->e_offset, 1020u);
    EXPECT_EQ(f->e_length, 10u);
    EXPECT_TRUE(f->e_flags & E_FILEID);
    EXPECT_FALSE(f->e_flags & E_PARTIAL);

    // the children of /home, sorted; "." and ".." are not entries
    entry *home = child(Root, "home");
    ASSERT_NE(home, nullptr);
    // The listing also names "." and "..", which lead back into the tree. An entry made for either
    // would let a walk go round without end.
    EXPECT_EQ(child_names(home), (std::vector<std::string>{"f", "link", "sub"}));
    EXPECT_TRUE(entry_isdir(child(home, "sub")));
    // The walk went to home/f, so sub is known from the listing of its parent alone. E_PARTIAL
    // says that its own children have still to be read.
    EXPECT_TRUE(child(home, "sub")->e_flags & E_PARTIAL);

    // the link text is taken from the attributes
    entry *link = createentries("/home/link", 1);
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(E_FTYPE(link), ET_LNK);
    ASSERT_NE(link->e_link, nullptr);
    EXPECT_STREQ(link->e_link, "f");

    // a deeper directory read as the walk passes it
    entry *g = createentries("/home/sub/g", 1);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(entry_get_fileid(g), 30u);
    EXPECT_STREQ(entry_path(g), "/home/sub/g");

    // reading a directory again keeps one entry per name
    ix.asks.clear();
    // Setting E_PARTIAL by hand makes the lookup read the listing again. The ask counts were
    // cleared just before, so asked() proves a fresh request and not the one from the first walk.
    home->e_flags |= E_PARTIAL;
    ASSERT_EQ(indexbr_lookupname(entry_path(home), home), home);
    EXPECT_TRUE(asked("/home/"));
    EXPECT_EQ(child_names(home), (std::vector<std::string>{"f", "link", "sub"}));
    // The second reading must merge with the entries already there. Had sub been replaced by a new
    // entry of the same name, the child g found under it earlier would be gone.
    EXPECT_EQ(child(home, "sub")->e_child != nullptr, true);
}

// The rows stand on both sides of each save time. At 99 there is no version yet, at 100 the first
// counts at once because the limit is inclusive, at 199 it is still the first, and from 200 on the
// second.
TEST_F(IndexBrowse, UnixVersionsFollowTheBrowseTime)
{
    struct {
        int64_t when;
        int64_t want; // save time of /home/f; 0: not found
    } cases[] = {{99, 0}, {100, 100}, {199, 100}, {200, 200}, {5000, 200}};
    for (auto &c : cases) {
        // A fresh fixture state for each row. The directories get save time 1, so the walk can
        // reach /home at 99 as well and the outcome rests on the versions of f alone.
        SetUp();
        unix_index();
        // the directories exist from the start
        for (rec &r : ix.recs)
            if (r.dir) r.savetime = 1;
        ASSERT_NO_FATAL_FAILURE(browse(NS_UNIX, c.when));
        entry *f = createentries("/home/f", 1);
        if (c.want == 0) {
            // A name that is listed but has no version at the browse time gives no result, and its
            // entry is also taken out of the parent. It must not stay behind as a child without a
            // save time.
            EXPECT_EQ(f, nullptr) << c.when;
            EXPECT_EQ(child(child(Root, "home"), "f"), nullptr) << c.when;
        } else {
            ASSERT_NE(f, nullptr) << c.when;
            EXPECT_EQ(f->e_savetime, c.want) << c.when;
        }
        indexbr_entry_done();
    }
}

// Versions of one file are siblings with the same name, ordered newest first. The case adds an
// unfilled entry for the name and lets the lookup fill it and move it to the place its save time
// calls for.
TEST_F(IndexBrowse, NewVersionFindsItsPlaceAmongItsSiblings)
{
    unix_index();
    // the directories saved again with the newer version
    for (size_t i = 0, n = ix.recs.size(); i < n; i++)
        if (ix.recs[i].name == "/" || ix.recs[i].name == "/home/") {
            // The record is copied before push_back, which may move the vector's storage and leave
            // a reference into it dangling. The loop bound was read beforehand, so the added
            // records are not visited and copied in their turn.
            rec later = ix.recs[i];
            later.savetime = 200;
            ix.recs.push_back(later);
        }
    ASSERT_NO_FATAL_FAILURE(browse(NS_UNIX, 250));
    entry *f200 = createentries("/home/f", 1);
    ASSERT_NE(f200, nullptr);
    ASSERT_EQ(f200->e_savetime, 200);
    entry *home = f200->e_parent;
    // an older version asked for: the lookup runs at the directory's save time
    home->e_savetime = 150;
    // An entry with no save time yet is put in front of the filled one of the same name. The
    // lookup has to take it out and put it behind f200 once it knows that its version is the
    // older.
    entry *fresh = newentry();
    fresh->e_name = strdup("f");
    ASSERT_EQ(dirsortadd(home, fresh), fresh);
    ASSERT_EQ(home->e_child, fresh);
    entry *f100 = indexbr_lookupname(entry_path(fresh), fresh);
    ASSERT_EQ(f100, fresh);
    EXPECT_EQ(f100->e_savetime, 100);
    // newest first
    EXPECT_EQ(home->e_child, f200);
    EXPECT_EQ(f200->e_next, f100);
    EXPECT_STREQ(f100->e_next->e_name, "link");

    // the same version once more: the one already there is used
    entry *again = newentry();
    again->e_name = strdup("f");
    ASSERT_EQ(dirsortadd(home, again), again);
    // The lookup returns another entry than the one passed in: the version at 100 exists already,
    // so the new entry leaves the chain and must not be used after this call. Callers therefore
    // have to go on with the result and not with their argument.
    EXPECT_EQ(indexbr_lookupname(entry_path(again), again), f100);
    EXPECT_EQ(home->e_child, f200);
    EXPECT_EQ(f200->e_next, f100);
    EXPECT_STREQ(f100->e_next->e_name, "link");
}

// A listed name has to be one plain component. Names made of dots, or with a separator inside as
// in "a/../../etc" or "x/y/", would lead a later walk by path to some other place in the tree, so
// they make no entry, while the plain "ok" from the same listing does.
TEST_F(IndexBrowse, ListedNamesThatWouldWalkElsewhereMakeNoEntry)
{
    struct {
        int ns;
        const char *dirname; // index name of the listed directory
    } cases[] = {{NS_UNIX, "/d/"}, {NS_WIN2, "/d/"}};
    for (auto &c : cases) {
        SetUp();
        // The same records are served with Windows attributes for the second row, so that both
        // listing decoders meet these names.
        ix.nt = c.ns != NS_UNIX;
        ix.recs = {
            {"/", 100, true, 2, 1, {{"d/", 5}}},
            {c.dirname,
             100,
             true,
             5,
             1,
             {{"../", 6}, {"./", 7}, {"a/../../etc", 8}, {"x/y/", 9}, {"ok", 10}}},
            {"/d/ok", 100, false, 10, 1, {}},
        };
        ASSERT_NO_FATAL_FAILURE(browse(c.ns, 150));
        entry *d = createentries("/d", 1);
        ASSERT_NE(d, nullptr) << c.ns;
        EXPECT_EQ(child_names(d), (std::vector<std::string>{"ok"})) << c.ns;
        indexbr_entry_done();
    }
}

// One listed name stands for two directories here: the one in the parent's file system, covered by
// the mount, and the one mounted over it. The tree keeps both as siblings, and their flags and the
// exact index name tell them apart.
TEST_F(IndexBrowse, UnixMountPointGivesHiddenAndMountedTwins)
{
    unix_index();
    ASSERT_NO_FATAL_FAILURE(browse(NS_UNIX, 150));
    ASSERT_NE(createentries("/", 1), nullptr);
    ASSERT_NE(Root, nullptr);
    // the listing element of file id 0 becomes two entries of one name
    entry *hidden = nullptr, *mounted = nullptr;
    // The comparison takes the first three letters, because the hidden twin is named "mnt/" and
    // the mounted one "mnt". An exact comparison would find just one of them.
    for (entry *c = Root->e_child; c != nullptr; c = c->e_next)
        if (strncmp(c->e_name, "mnt", 3) == 0) (c->e_flags & E_HIDDEN ? hidden : mounted) = c;
    ASSERT_NE(hidden, nullptr);
    ASSERT_NE(mounted, nullptr);
    EXPECT_STREQ(hidden->e_name, "mnt/");
    EXPECT_STREQ(mounted->e_name, "mnt");
    EXPECT_TRUE(mounted->e_flags & E_MOUNTED);
    EXPECT_TRUE(entry_ishidden(hidden));

    // the hidden one is asked for with two slashes
    entry *h = indexbr_lookupname(entry_path(hidden), hidden);
    // The slash kept in the hidden name and the one added for a directory together make "/mnt//",
    // the index name of the covered directory. Its record has the root's file-system id 1, which
    // shows that the covered side was read.
    ASSERT_EQ(h, hidden);
    EXPECT_TRUE(asked("/mnt//"));
    EXPECT_EQ(entry_get_fsid(h), entry_get_fsid(Root));
    EXPECT_EQ(child_names(h), (std::vector<std::string>{"covered"}));

    // the mounted one under its own file-system id stays mounted
    entry *m = indexbr_lookupname(entry_path(mounted), mounted);
    ASSERT_EQ(m, mounted);
    EXPECT_TRUE(asked("/mnt/"));
    // File-system id 9 differs from the root's 1, so the entry stays a mount point. Its children
    // take the same id, which later decides whether marks may cross into them.
    EXPECT_EQ(entry_get_fsid(m), 9u);
    EXPECT_TRUE(m->e_flags & E_MOUNTED);
    EXPECT_EQ(child_names(m), (std::vector<std::string>{"data"}));
    EXPECT_EQ(entry_get_fsid(child(m, "data")), 9u);
}

// The listing alone cannot say whether the name is still a mount point, so its entry starts as
// mounted. The record read afterwards decides: with the parent's file-system id 1 the flag has to
// go, or marks would stop at a border that is not there.
TEST_F(IndexBrowse, UnixMountedEntryOnItsParentsFileSystemIsNotMounted)
{
    unix_index();
    for (rec &r : ix.recs)
        if (r.name == "/mnt/") r.fsid = 1;
    ASSERT_NO_FATAL_FAILURE(browse(NS_UNIX, 150));
    ASSERT_NE(createentries("/", 1), nullptr);
    entry *mounted = child(Root, "mnt");
    ASSERT_NE(mounted, nullptr);
    ASSERT_TRUE(mounted->e_flags & E_MOUNTED);
    entry *m = indexbr_lookupname(entry_path(mounted), mounted);
    ASSERT_EQ(m, mounted);
    EXPECT_FALSE(m->e_flags & E_MOUNTED);
}

// While an expansion passes through, a directory whose record is larger than a limit is filled but
// its children are not read. The limit is inclusive: 5000 is read and 5001 not for Unix and the
// first Windows namespace, and 10000 against 10001 for the second. Without E_EXPANDING the size
// does not matter.
TEST_F(IndexBrowse, LargeDirectoryPassedThroughStaysPartial)
{
    struct {
        int ns;
        uint64_t size;
        bool expanding;
        bool read;
    } cases[] = {
        {NS_UNIX, 5000, true, true}, {NS_UNIX, 5001, true, false}, {NS_UNIX, 5001, false, true},
        {NS_WIN2, 5001, true, true}, {NS_WIN2, 10000, true, true}, {NS_WIN2, 10001, true, false},
        {NS_WIN, 5000, true, true},  {NS_WIN, 5001, true, false},
    };
    for (auto &c : cases) {
        SetUp();
        ix.nt = c.ns != NS_UNIX;
        std::string name = c.ns == NS_WIN ? "C:\\big\\" : "/big/";
        ix.recs = {{name, 100, true, 5, 1, {{"a", 6}}, c.size}};
        ASSERT_NO_FATAL_FAILURE(browse(c.ns, 150));
        // The entry is made by hand and needs both its type and its directory attribute, since it
        // has no record yet that would show it is a directory.
        entry *ep = newentry();
        ep->e_name = strdup("big");
        ep->e_type = ET_DIR;
        entry_set_attra(ep, NT_ATTR_DIRECTORY);
        // This flag marks the entry as one an expansion passes through. The row of 5001 bytes
        // without it is read in full, as when a user goes into that very directory.
        if (c.expanding) ep->e_flags |= E_EXPANDING;
        char path[] = "/big/";
        char wpath[] = "/C/big/";
        entry *r = indexbr_lookupname(c.ns == NS_WIN ? wpath : path, ep);
        ASSERT_NE(r, nullptr) << c.ns << " " << c.size;
        EXPECT_EQ(r->e_savetime, 100);
        // The record was found either way, so the save time is set. E_PARTIAL and the lack of
        // children belong together: a later walk sees the flag and reads the listing after all.
        EXPECT_EQ((r->e_flags & E_PARTIAL) == 0, c.read) << c.ns << " " << c.size;
        EXPECT_EQ(r->e_child != nullptr, c.read) << c.ns << " " << c.size;
        // a Windows directory is not grafted: it stays the caller's
        if (r->e_parent == nullptr && r != Root) {
            // The children are freed before their parent, and only when the entry is neither the
            // root nor below another one. A grafted entry is freed with the tree by
            // indexbr_entry_done.
            free_entries(&r->e_child);
            freeentry(r);
        }
        indexbr_entry_done();
    }
}

TEST_F(IndexBrowse, ListingContinuedInAnotherRecord)
{
    // The last element of a listing may name a further record, with a leading slash and file id 0.
    // Joined to "/big/" it is asked as "/big/cont1" with one slash between. That record continues
    // in "/cont2" in turn, and the names of all three make up one directory without the
    // continuation names themselves.
    ix.recs = {
        {"/", 100, true, 2, 1, {{"big/", 5}}},
        {"/big/", 100, true, 5, 1, {{"a", 6}, {"b", 7}, {"/cont1", 0}}},
        {"/big/cont1", 100, true, 5, 1, {{"c", 8}, {"/cont2", 0}}},
        {"/big/cont2", 100, true, 5, 1, {{"d/", 9}}},
        {"/big/a", 100, false, 6, 1, {}},
        {"/big/b", 100, false, 7, 1, {}},
        {"/big/c", 100, false, 8, 1, {}},
        {"/big/d/", 100, true, 9, 1, {}},
    };
    ASSERT_NO_FATAL_FAILURE(browse(NS_UNIX, 150));
    entry *big = createentries("/big", 2);
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(child_names(big), (std::vector<std::string>{"a", "b", "c", "d"}));
    EXPECT_TRUE(entry_isdir(child(big, "d")));
    EXPECT_EQ(entry_get_fileid(child(big, "c")), 8u);

    // a continuation that is not at the end is reported and still followed
    SetUp();
    ix.recs = {
        {"/", 100, true, 2, 1, {{"big/", 5}}},
        {"/big/", 100, true, 5, 1, {{"a", 6}, {"/cont1", 0}, {"b", 7}}},
        {"/big/cont1", 100, true, 5, 1, {{"c", 8}}},
        {"/big/a", 100, false, 6, 1, {}},
        {"/big/b", 100, false, 7, 1, {}},
        {"/big/c", 100, false, 8, 1, {}},
    };
    // SetUp replaced the records but left the old tree standing. It has to go before the next
    // browse, or big would still show the children a to d read above.
    indexbr_entry_done();
    ASSERT_NO_FATAL_FAILURE(browse(NS_UNIX, 150));
    kptest::fdcapture err(2, dir.path() + "/stderr");
    big = createentries("/big", 2);
    std::string text = err.finish();
    ASSERT_NE(big, nullptr);
    EXPECT_NE(text.find("supposed continued name '/cont1' not at end of list for '/big/'"), std::string::npos)
        << text;
    // The continuation takes effect where it stands in the listing: a before it and c from the
    // other record become entries, and b behind it does not.
    EXPECT_EQ(child_names(big), (std::vector<std::string>{"a", "c"}));
}

// What happens to an entry without a record depends on its state: a plain file is dropped, a
// directory with a save time stays, one with children stays but gives no result, a stopped
// expansion drops nothing, and a lost mount uncovers its twin. The records are erased after the
// walk, so the tree still knows what the index no longer has.
TEST_F(IndexBrowse, EntriesTheIndexNoLongerHolds)
{
    unix_index();
    ASSERT_NO_FATAL_FAILURE(browse(NS_UNIX, 150));
    entry *home = createentries("/home", 2);
    ASSERT_NE(home, nullptr);

    // a file gone from the index is dropped from its directory, said in the debug output
    for (auto it = ix.recs.begin(); it != ix.recs.end();)
        it = it->name == "/home/f" ? ix.recs.erase(it) : it + 1;
    entry *f = child(home, "f");
    ASSERT_NE(f, nullptr);
    // The message is written at this debug level. It gives the file-system and file ids, which the
    // entry has because the walk of depth two filled it before its record was erased.
    Debug = 3;
    kptest::fdcapture err(2, dir.path() + "/stderr");
    EXPECT_EQ(indexbr_lookupname(entry_path(f), f), nullptr);
    std::string text = err.finish();
    Debug = 0;
    EXPECT_EQ(child(home, "f"), nullptr);
    EXPECT_NE(text.find("/home/f: <fsid=0x1, fileid=20> not in index, deleted"), std::string::npos) << text;

    // a directory with a save time is kept as it is
    for (auto it = ix.recs.begin(); it != ix.recs.end();)
        it = it->name == "/home/sub/" ? ix.recs.erase(it) : it + 1;
    entry *sub = child(home, "sub");
    // The save time says that the directory was found in the index once. With it set, the lookup
    // hands the entry back unchanged, although its record is gone.
    sub->e_savetime = 100;
    EXPECT_EQ(indexbr_lookupname(entry_path(sub), sub), sub);
    EXPECT_EQ(child(home, "sub"), sub);

    // an entry with children of its own stays, and the lookup gives nothing
    sub->e_savetime = 0;
    // With the save time cleared only the child protects the entry. Freeing it would lose what
    // lies below, so it stays in the tree, but the null result tells the caller that there is no
    // record.
    entry *kid = newentry();
    kid->e_name = strdup("kept");
    dirsortadd(sub, kid);
    EXPECT_EQ(indexbr_lookupname(entry_path(sub), sub), nullptr);
    EXPECT_EQ(child(home, "sub"), sub);

    // while an expansion stops, the entry only stays partial
    entry *link = child(home, "link");
    for (auto it = ix.recs.begin(); it != ix.recs.end();)
        it = it->name == "/home/link" ? ix.recs.erase(it) : it + 1;
    // When an expansion is being stopped, a missing record is no proof that the file is gone. The
    // entry comes back and stays partial, and a later walk can ask again.
    Stopexpand = 1;
    EXPECT_EQ(indexbr_lookupname(entry_path(link), link), link);
    EXPECT_TRUE(link->e_flags & E_PARTIAL);
    Stopexpand = 0;

    // a mount point whose mounted file system is gone: the covered directory is no longer hidden
    entry *twin = child(Root, "mnt");
    ASSERT_NE(twin, nullptr);
    entry *twin_hidden = twin->e_next;
    ASSERT_NE(twin_hidden, nullptr);
    ASSERT_TRUE(twin_hidden->e_flags & E_HIDDEN);
    for (auto it = ix.recs.begin(); it != ix.recs.end();)
        it = it->name == "/mnt/" ? ix.recs.erase(it) : it + 1;
    // The mounted entry is dropped and its neighbour loses E_HIDDEN, so the directory below the
    // former mount can be seen. The helper child compares whole names, and the covered twin was
    // listed as "mnt/", so a search for "mnt" does not give it.
    EXPECT_EQ(indexbr_lookupname(entry_path(twin), twin), nullptr);
    EXPECT_EQ(Root->e_child != nullptr && child(Root, "mnt") == twin_hidden, false);
    EXPECT_FALSE(twin_hidden->e_flags & E_HIDDEN);
}

// The listing names old.txt, but there is no record for it. The first walk stops at the volume and
// leaves the file as an unfilled entry; asking for it then drops the entry and reports its browse
// path. Here the verbosity brings the message out and not the debug level.
TEST_F(IndexBrowse, WindowsEntryGoneFromTheIndexIsReported)
{
    ix.nt = true;
    ix.recs = {
        {"/", 100, true, 0, 0, {{"C:\\", 0}}},
        {"C:\\", 100, true, 0, 0, {{"old.txt", 0}}},
    };
    ASSERT_NO_FATAL_FAILURE(browse(NS_WIN, 150));
    entry *c = createentries("/C", 1);
    ASSERT_NE(c, nullptr);
    entry *old = child(c, "old.txt");
    ASSERT_NE(old, nullptr);
    Vflag = 2;
    kptest::fdcapture err(2, dir.path() + "/stderr");
    EXPECT_EQ(indexbr_lookupname(entry_path(old), old), nullptr);
    std::string text = err.finish();
    EXPECT_EQ(child(c, "old.txt"), nullptr);
    EXPECT_NE(text.find("/C/old.txt: not in index, deleted"), std::string::npos) << text;
}

// When the very first lookup fails, no half-made root may stay behind. It would look like a tree
// that was read, and the walk after the service has recovered would start from it and not ask for
// "/" again.
TEST_F(IndexBrowse, FailingIndexServiceLeavesNothingBehind)
{
    unix_index();
    ASSERT_NO_FATAL_FAILURE(browse(NS_UNIX, 150));
    ix.failing = true;
    kptest::fdcapture err(2, dir.path() + "/stderr");
    EXPECT_EQ(createentries("/home/f", 1), nullptr);
    std::string text = err.finish();
    EXPECT_EQ(Root, nullptr);
    EXPECT_NE(text.find("index service unavailable"), std::string::npos) << text;

    // once the service answers again the same walk finds the file
    ix.failing = false;
    entry *f = createentries("/home/f", 1);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->e_savetime, 100);
}

TEST_F(IndexBrowse, FilesOfADirectoryPassedThroughAreFilledInBatches)
{
    // The file names carry their own file ids, as in file100 with id 100. A record attached to the
    // wrong entry of a batch therefore shows up when the two are compared below.
    unix_index();
    // a directory of 60 files: two requests, of 50 and 10
    rec many{"/home/sub/", 100, true, 22, 1, {}};
    for (int i = 0; i < 60; i++) {
        std::string n = "file" + std::to_string(100 + i);
        many.list.push_back({n, (unsigned long)(100 + i)});
        ix.recs.push_back({"/home/sub/" + n, 100, false, (unsigned long)(100 + i), 1, {}});
    }
    for (rec &r : ix.recs)
        if (r.name == "/home/sub/") r = many;
    ASSERT_NO_FATAL_FAILURE(browse(NS_UNIX, 150));
    // Depth two reads home and passes through its subdirectories. The files of sub are then filled
    // together, in requests of at most 50 keys, so 60 files take one of 50 and one of 10.
    ASSERT_NE(createentries("/home", 2), nullptr);
    entry *sub = child(child(Root, "home"), "sub");
    ASSERT_NE(sub, nullptr);
    ASSERT_EQ(ix.batches.size(), 2u);
    EXPECT_EQ(ix.batches[0].size(), 50u);
    EXPECT_EQ(ix.batches[1].size(), 10u);
    EXPECT_EQ(ix.batches[0][0], "/home/sub/file100");
    int filled = 0;
    // A file from a batch must be as complete as one looked up singly: save time, id and a clear
    // E_PARTIAL. That flag is what saves the later single lookup, and asked() proves that none was
    // made.
    for (entry *c = sub->e_child; c != nullptr; c = c->e_next) {
        EXPECT_EQ(c->e_savetime, 100) << c->e_name;
        EXPECT_EQ(entry_get_fileid(c), (uint64_t)atoi(c->e_name + 4)) << c->e_name;
        EXPECT_FALSE(c->e_flags & E_PARTIAL) << c->e_name;
        EXPECT_FALSE(asked(std::string("/home/sub/") + c->e_name)) << c->e_name;
        filled++;
    }
    EXPECT_EQ(filled, 60);
    // the files of the directory that was walked into are looked up one by one
    EXPECT_TRUE(asked("/home/f"));
    EXPECT_FALSE(batched("/home/f"));
}

// The whole path of a large folder is followed at once: echo during the add, batches, marks,
// pruning and the removal of the marks. Names run from f1000 to f1499, each with the number as its
// file id.
TEST_F(IndexBrowse, FolderOf500FilesMarkedPrunedAndEchoed)
{
    unix_index();
    rec big{"/home/sub/", 100, true, 22, 1, {}};
    for (int i = 0; i < 500; i++) {
        std::string n = "f" + std::to_string(1000 + i);
        big.list.push_back({n, (unsigned long)(1000 + i)});
        ix.recs.push_back({"/home/sub/" + n, 100, false, (unsigned long)(1000 + i), 1, {}});
    }
    for (rec &r : ix.recs)
        if (r.name == "/home/sub/") r = big;
    ASSERT_NO_FATAL_FAILURE(browse(NS_UNIX, 150));
    // a verbose add with echo on prints each directory it expands once
    Add_echo = 1;
    Vflag = 1;
    kptest::fdcapture out(1, dir.path() + "/stdout");
    entry *home = createentries("/home", 2);
    // The second walk goes through directories that are expanded already. It is made while the
    // capture runs, so a directory echoed twice would appear in the list of lines.
    ASSERT_NE(createentries("/home/f", 1), nullptr);
    // The text may still be in the stdio buffer. It has to be written out before the capture ends,
    // or it would be missing here and appear on the real output later.
    fflush(stdout);
    std::string text = out.finish();
    Add_echo = 0;
    Vflag = 0;
    ASSERT_NE(home, nullptr);
    std::vector<std::string> lines;
    // Each line is cut after its first space, which leaves the path without the word in front of
    // it. A line with no space stays whole, since npos plus one is zero.
    for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
        std::string line = text.substr(at, nl - at);
        lines.push_back(line.substr(line.find(' ') + 1));
    }
    EXPECT_EQ(lines, (std::vector<std::string>{"/", "/home", "/home/sub"})) << text;

    // ten requests of fifty, every file filled from its own record
    ASSERT_EQ(ix.batches.size(), 10u);
    for (auto &b : ix.batches)
        EXPECT_EQ(b.size(), 50u);
    entry *sub = child(home, "sub");
    ASSERT_NE(sub, nullptr);
    int filled = 0;
    for (entry *c = sub->e_child; c != nullptr; c = c->e_next) {
        EXPECT_EQ(entry_get_fileid(c), (uint64_t)atoi(c->e_name + 1)) << c->e_name;
        filled += c->e_savetime == 100;
    }
    EXPECT_EQ(filled, 500);

    // marks on every tenth file, one taken back, then the tree pruned to them
    for (entry *c = sub->e_child; c != nullptr; c = c->e_next)
        if (atoi(c->e_name + 1) % 10 == 0) mark_entry(c, 1, 0);
    // Of 500 consecutive numbers every tenth is marked, which makes 50. Taking back f1000 leaves
    // 49, the count expected before the pruning and of the children after it.
    EXPECT_EQ(list_marked(Root, 0), 50);
    unmark_entry(child(sub, "f1000"));
    EXPECT_EQ(list_marked(Root, 0), 49);
    EXPECT_TRUE(Root->e_flags & E_HASMARKS);
    // The result of 1 says that the root still leads to marks and is kept. Directories without
    // marks, here etc and mnt, go altogether, and those on the way to a mark keep just the
    // children that matter.
    EXPECT_EQ(Browseops.bo_prune(Root), 1);
    std::vector<std::string> left = child_names(sub);
    ASSERT_EQ(left.size(), 49u);
    for (auto &n : left)
        EXPECT_EQ(atoi(n.c_str() + 1) % 10, 0) << n;
    EXPECT_EQ(child_names(Root), (std::vector<std::string>{"home"}));
    EXPECT_EQ(child_names(home), (std::vector<std::string>{"sub"}));
    // A pruned directory no longer shows all its children, so it has to become partial again. A
    // later walk would otherwise take the remaining ones for the full listing.
    EXPECT_TRUE(home->e_flags & E_PARTIAL);
    // every mark taken back: the trail goes with it
    for (entry *c = sub->e_child; c != nullptr; c = c->e_next)
        unmark_entry(c);
    EXPECT_FALSE(Root->e_flags & E_HASMARKS);
    EXPECT_FALSE(any_marked_entries(Root));
}

TEST_F(IndexBrowse, VersionsOfAFileByBrowseTime)
{
    unix_index();
    ix.recs.push_back({"/home/f", 300, false, 20, 1, {}});
    ix.recs.push_back({"/home/f", 50, false, 20, 1, {}});
    ASSERT_NO_FATAL_FAILURE(browse(NS_UNIX, 250));
    // the version of the tree at 200 is marked
    entry *f = createentries("/home/f", 1);
    ASSERT_NE(f, nullptr);
    // The version that the walk chose is remembered and not written as a fixed number. In each
    // list exactly the version with this save time must then show as marked, although the list
    // entries are separate from the tree.
    int64_t marked = f->e_savetime;
    ASSERT_NE(marked, 0);
    mark_entry(f, 0, 0);
    struct {
        const char *path;
        int64_t when;
        uint32_t count;
        std::vector<int64_t> times; // save times listed, newest first
        int nothing;
    } rows[] = {
        {"/home/f", 250, 10, {200, 100, 50}, 0}, {"/home/f", 400, 2, {300, 200}, 0},
        {"/home/f", 150, 1, {100}, 0},           {"/home/f", 10, 5, {}, 1},
        {"/home/none", 400, 5, {}, 1},
    };
    for (const auto &r : rows) {
        // Starting from -1 shows that the call writes the flag in both outcomes, since neither 0
        // nor 1 can be left over.
        int nothing = -1;
        entry *list = get_versions(r.path, r.when, r.count, &nothing);
        std::vector<int64_t> times;
        for (entry *v = list; v != nullptr; v = v->e_next) {
            times.push_back(v->e_savetime);
            EXPECT_TRUE(v->e_flags & E_VERSION);
            EXPECT_STREQ(v->e_name, "f");
            EXPECT_EQ(entry_get_fileid(v), 20u);
            EXPECT_NE(v->e_location, nullptr); // the volumes that hold it
            EXPECT_EQ((v->e_flags & E_MARKED) != 0, v->e_savetime == marked) << v->e_savetime;
        }
        EXPECT_EQ(times, r.times) << r.path << " @ " << r.when;
        EXPECT_EQ(nothing, r.nothing) << r.path << " @ " << r.when;
        // The list belongs to the caller and is not part of the browse tree, so it is freed here
        // and not by the tear-down.
        free_version_list(list);
    }
    // A null path is refused before any lookup, and the pointer for the flag may be null as well.
    EXPECT_EQ(get_versions(nullptr, 400, 5, nullptr), nullptr);
    // a failing index gives no list and says so only when debugging
    ix.failing = true;
    int nothing = -1;
    EXPECT_EQ(get_versions("/home/f", 400, 5, &nothing), nullptr);
}

// The index may answer the versions in any order: the list is newest first all the same, one entry a save
// time.
TEST_F(IndexBrowse, VersionsAreNewestFirstWhateverOrderTheIndexAnswers)
{
    unix_index();
    ix.recs.push_back({"/home/f", 300, false, 20, 1, {}});
    ix.recs.push_back({"/home/f", 50, false, 20, 1, {}});
    ix.recs.push_back({"/home/f", 300, false, 20, 1, {}});
    ix.versions_oldest_first = true;
    ASSERT_NO_FATAL_FAILURE(browse(NS_UNIX, 250));
    const struct {
        int64_t when;
        uint32_t count;
        std::vector<int64_t> times;
    } rows[] = {
        {400, 10, {300, 200, 100, 50}}, {400, 3, {300, 200}}, {250, 10, {200, 100, 50}}, {150, 1, {100}}};
    for (const auto &r : rows) {
        int nothing = -1;
        entry *list = get_versions("/home/f", r.when, r.count, &nothing);
        std::vector<int64_t> times;
        for (entry *v = list; v != nullptr; v = v->e_next)
            times.push_back(v->e_savetime);
        EXPECT_EQ(times, r.times) << "@ " << r.when << " count " << r.count;
        EXPECT_EQ(nothing, 0);
        free_version_list(list);
    }
}

// A hard link carries the path of the file that holds its data, and its own file id must agree
// with that of the holder. The four links cover a holder in the tree, a holder fetched from the
// index, a holder with another id, and one that does not exist.
TEST_F(IndexBrowse, HardLinksResolvedToTheirHolder)
{
    unix_index();
    for (rec &r : ix.recs) {
        if (r.name == "/home/") r.list.push_back({"h", 20});
        if (r.name == "/etc/") {
            r.list.push_back({"h2", 30});
            r.list.push_back({"bad", 99});
            r.list.push_back({"lost", 70});
        }
    }
    // The link text goes into e_link although the record's type is that of a regular file. File id
    // 20 equals the id of /home/f, so the two belong together; the link named bad has id 99 and
    // points at the same file, and must be refused.
    rec h{"/home/h", 100, false, 20, 1, {}, 10, "/home/f"};
    h.hard = true;
    rec h2{"/etc/h2", 100, false, 30, 1, {}, 10, "/home/sub/g"};
    h2.hard = true;
    rec bad{"/etc/bad", 100, false, 99, 1, {}, 10, "/home/f"};
    bad.hard = true;
    rec lost{"/etc/lost", 100, false, 70, 1, {}, 10, "/home/gone"};
    lost.hard = true;
    ix.recs.insert(ix.recs.end(), {h, h2, bad, lost});
    ASSERT_NO_FATAL_FAILURE(browse(NS_UNIX, 150));
    ASSERT_NE(createentries("/home", 2), nullptr);
    ASSERT_NE(createentries("/etc", 2), nullptr);
    entry *home = child(Root, "home"), *etc = child(Root, "etc");
    entry *eh = child(home, "h"), *f = child(home, "f");
    ASSERT_NE(eh, nullptr);
    ASSERT_STREQ(eh->e_link, "/home/f");

    // a holder in the tree at the link's save time
    EXPECT_EQ(link_hardlink(eh), f);
    EXPECT_EQ(link_hardlink(eh), f); // joins the chain once
    // The holder heads a chain of its links through e_hlnext. The call was made twice, and the
    // null behind eh shows that the second did not append it again, which would have made the
    // chain circular.
    EXPECT_EQ(f->e_hlnext, eh);
    EXPECT_EQ(eh->e_hlnext, nullptr);

    // a holder not read yet is looked up in the index and grafted into the tree
    entry *eh2 = child(etc, "h2");
    ASSERT_NE(eh2, nullptr);
    entry *g = link_hardlink(eh2);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->e_savetime, 100);
    EXPECT_EQ(entry_get_fileid(g), 30u);
    EXPECT_STREQ(entry_path(g), "/home/sub/g");
    EXPECT_EQ(g->e_hlnext, eh2);
    // Finding the holder takes a lookup at the save time of the link. The browse time of the
    // session has to be the same afterwards, or the rest of the walk would see another version of
    // the tree.
    EXPECT_EQ(Browsetime, 150);

    // a file of another id, and a holder the index does not know
    uint64_t before = Recover.n.unexpanded;
    // The counter belongs to the process and may not be zero at this point, so the check is on the
    // difference. Each refused link adds one to it and a message to the error output.
    kptest::fdcapture err(2, dir.path() + "/stderr");
    EXPECT_EQ(link_hardlink(child(etc, "bad")), nullptr);
    EXPECT_EQ(link_hardlink(child(etc, "lost")), nullptr);
    std::string text = err.finish();
    EXPECT_EQ(Recover.n.unexpanded, before + 2);
    EXPECT_NE(text.find("`/home/f' @ "), std::string::npos) << text;
    EXPECT_NE(text.find("inode 20) has a different fid than"), std::string::npos) << text;
    EXPECT_NE(text.find("`/etc/bad' @ "), std::string::npos) << text;
    EXPECT_NE(text.find("inode 99)"), std::string::npos) << text;
    EXPECT_NE(text.find("Cannot find `/home/gone' @ "), std::string::npos) << text;
    EXPECT_NE(text.find("for hardlink from file `/etc/lost'"), std::string::npos) << text;
    EXPECT_EQ(f->e_hlnext, eh); // the refused links joined no chain
    // a symbolic link is no hard link
    EXPECT_EQ(resolve_hardlink(child(home, "link")), nullptr);
}

TEST_F(IndexBrowse, DirectoryContinuationsReadFromBackupApiRecords)
{
    unix_index();
    ix.bsa["/data/part2"] = {"alpha", "beta", "gamma"};
    ix.bsa["/data/part3"] = {};
    ix.bsa["/data/bad"] = {"x"};
    ix.bsa_garbage = "/data/bad";
    ASSERT_NO_FATAL_FAILURE(browse(NS_UNIX, 150));
    struct {
        const char *dir, *name;
        std::vector<std::string> names; // the listing read
        const char *asked;              // the index name asked
        bool reported;                  // "Could not find directory continuation"
    } rows[] = {
        {"/data", "part2", {"alpha", "beta", "gamma"}, "/data/part2", false},
        {"/data/", "part2", {"alpha", "beta", "gamma"}, "/data/part2", false},
        {"/data", "part3", {}, "/data/part3", false},
        {"/data", "bad", {}, "/data/bad", false},
        {"/data", "missing", {}, "/data/missing", true},
    };
    for (const auto &r : rows) {
        // Cleared for each row, so that the first name asked belongs to this call. "/data" and
        // "/data/" have to lead to the same name with a single slash.
        ix.asked.clear();
        kptest::fdcapture err(2, dir.path() + "/stderr");
        dosdirentry *list = read_dir_continuation(r.dir, r.name, 100);
        std::string text = err.finish();
        std::vector<std::string> names;
        for (dosdirentry *d = list; d != nullptr; d = d->next)
            names.push_back(d->name);
        // The chain belongs to the caller. The XDR routine in free mode releases the nodes and
        // their names, and it also takes the null list that the empty and unreadable rows give.
        XDR f;
        f.x_op = XDR_FREE;
        xdr_dosdirentry(&f, &list);
        EXPECT_EQ(names, r.names) << r.dir << " " << r.name;
        ASSERT_FALSE(ix.asked.empty());
        EXPECT_EQ(ix.asked[0], r.asked);
        // The message is expected for the missing record alone. An empty or undecodable listing
        // also gives no names, but its record was found, so this message would be wrong for it.
        EXPECT_EQ(text.find("Could not find directory continuation /data/missing") != std::string::npos,
                  r.reported)
            << text;
    }
    // an interrupted recover says nothing of it
    Quit = 1;
    kptest::fdcapture err(2, dir.path() + "/stderr2");
    EXPECT_EQ(read_dir_continuation("/data", "missing", 100), nullptr);
    EXPECT_EQ(err.finish().find("Could not find"), std::string::npos);
    Quit = 0;
}

TEST_F(IndexBrowse, BatchedRequestsFailing)
{
    // the switch that turns batching off lasts for the process
    if (!kptest::in_fresh_process()) return;
    // Code 55003 is reported, its records are used and batching goes on. Code 55010 passes without
    // a message, its records are ignored and batching stops. That row has to come last: the switch
    // stays off, and a row after it would never see a batched request.
    struct {
        int code;
        bool message; // the failure is reported
        bool used;    // the records that came with it fill the entries
        bool again;   // a later directory is still asked in a batch
    } cases[] = {{55003, true, true, true}, {55010, false, false, false}};
    for (auto &c : cases) {
        SetUp();
        unix_index();
        ix.batch_code = c.code;
        ASSERT_NO_FATAL_FAILURE(browse(NS_UNIX, 150));
        kptest::fdcapture err(2, dir.path() + "/stderr");
        ASSERT_NE(createentries("/home", 2), nullptr);
        std::string text = err.finish();
        EXPECT_EQ(text.find("Unable to perform batched lookup of index entries under '/home/sub/'") !=
                      std::string::npos,
                  c.message)
            << text;
        ASSERT_EQ(ix.batches.size(), 1u);
        entry *g = child(child(child(Root, "home"), "sub"), "g");
        ASSERT_NE(g, nullptr);
        EXPECT_EQ(g->e_savetime != 0, c.used) << c.code;
        // a file left unfilled is looked up by itself when it is reached
        g = createentries("/home/sub/g", 1);
        ASSERT_NE(g, nullptr);
        EXPECT_EQ(g->e_savetime, 100);
        // After 55003 the entry is complete and no single lookup is needed. After 55010 it is
        // still empty, and the walk to it asks the index for this name. Either way the user ends
        // up with the same version at 100.
        EXPECT_EQ(asked("/home/sub/g"), !c.used) << c.code;

        // the tree read again at another browse time
        ix.batches.clear();
        ix.batch_code = 0;
        // This makes the directories partial again, so the walk below really reads them. Without
        // it no request would be due and the last check would say nothing about batching.
        reset_expansion(Root);
        ASSERT_NE(createentries("/home", 2), nullptr);
        EXPECT_EQ(!ix.batches.empty(), c.again) << c.code;
        indexbr_entry_done();
    }
}

TEST_F(IndexBrowse, DirectoryTheUserMayNotReadKeepsItsChildrenUnread)
{
    // the access check learns the caller's identity once per process
    if (!kptest::in_fresh_process()) return;
    unix_index();
    // The records belong to user 42 and group 4242. With mode 0700 etc is closed to anybody else,
    // and with 0755 home is open to all, so the two differ in their permission bits alone.
    for (rec &r : ix.recs)
        if (r.name == "/etc/" || r.name == "/home/") r.mode = r.name == "/etc/" ? 040700 : 040755;
    ASSERT_NO_FATAL_FAILURE(browse(NS_UNIX, 150));
    asm_t_current()->access_mode = 2;
    // the identity is taken as that of a user who owns none of the files
    uid_t self = geteuid();
    // A superuser would pass the check, so a run as root gives up its effective id for the first
    // lookup, which is when the identity is learned. It is restored at once; the lookup of home
    // later is still judged by the identity learned here.
    if (self == 0) {
        ASSERT_EQ(seteuid(65534), 0);
    }
    entry *etc = createentries("/etc", 1);
    if (self == 0) {
        ASSERT_EQ(seteuid(0), 0);
    }
    ASSERT_NE(etc, nullptr);
    // The entry itself is shown, but its listing is not turned into children. It stays partial, so
    // it does not pass for an empty directory.
    EXPECT_TRUE(etc->e_flags & E_PARTIAL);
    EXPECT_EQ(etc->e_child, nullptr);
    entry *home = createentries("/home", 1);
    ASSERT_NE(home, nullptr);
    EXPECT_FALSE(home->e_flags & E_PARTIAL);
    EXPECT_NE(home->e_child, nullptr);

    // marking it is refused with the reason
    kptest::fdcapture err(2, dir.path() + "/stderr");
    // The mark must be refused as a whole. If E_HASMARKS were set on the way up, the root would
    // lead to a mark that does not exist.
    mark_entry(etc, 1, 0);
    std::string text = err.finish();
    EXPECT_FALSE(etc->e_flags & E_MARKED);
    EXPECT_FALSE(Root->e_flags & E_HASMARKS);
    EXPECT_NE(text.find("/etc/: Permission denied"), std::string::npos) << text;
    asm_t_current()->access_mode = 0;
}

// ---- Windows-style namespaces ----

TEST_F(IndexBrowse, WindowsTreeOfVolumesAndFolders)
{
    ix.nt = true;
    // The root record lists the volumes and is asked as "/", while everything below it has drive
    // names with backslashes. The listed name of mnt ends in two backslashes, which is how a
    // Windows listing shows a mount point.
    ix.recs = {
        {"/", 100, true, 0, 0, {{"C:\\", 0}, {"D:\\", 0}}},
        {"C:\\", 100, true, 0, 0, {{"Users\\", 0}, {"boot.ini", 0}, {"mnt\\\\", 0}}},
        {"C:\\Users\\", 100, true, 0, 0, {{"a.txt", 0}}},
        {"C:\\Users\\a.txt", 100, false, 0, 0, {}},
        {"C:\\boot.ini", 100, false, 0, 0, {}},
    };
    ASSERT_NO_FATAL_FAILURE(browse(NS_WIN, 150));
    entry *a = createentries("/C/Users/a.txt", 1);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(Root, nullptr);
    EXPECT_TRUE(Root->e_flags & E_NTROOT);
    EXPECT_TRUE(asked("/"));
    EXPECT_TRUE(asked("C:\\"));
    EXPECT_TRUE(asked("C:\\Users\\"));
    EXPECT_TRUE(asked("C:\\Users\\a.txt"));
    // In the tree a volume is named by its letter alone, without colon and backslash. E_NTVOLUME
    // keeps the knowledge that it is a volume, which the conversion to an index name needs to put
    // them back.
    EXPECT_EQ(child_names(Root), (std::vector<std::string>{"C", "D"}));
    entry *c = child(Root, "C");
    EXPECT_TRUE(c->e_flags & E_NTVOLUME);
    EXPECT_TRUE(entry_isdir(c));
    EXPECT_EQ(a->e_namespace, (uint32_t)NS_WIN);
    EXPECT_EQ(E_FTYPE(a), ET_REG);
    // The values are those of nt_record: size 777 for a file, modification time 100 less 5, and
    // attribute 0x20 for anything that is not a directory.
    EXPECT_EQ(a->e_size, 777u);
    EXPECT_EQ(a->e_mtime, 95);
    EXPECT_EQ(entry_get_attra(a), 0x20u);
    EXPECT_STREQ(entry_path(a), "/C/Users/a.txt");
    EXPECT_STREQ(to_index_path(entry_path(a), nullptr), "C:\\Users\\a.txt");

    // a folder ending with two separators is a mount point: a hidden and a mounted twin
    entry *hidden = nullptr, *mounted = nullptr;
    // Both twins are named "mnt" here, unlike the Unix ones, where the hidden name keeps a slash.
    // The flag is therefore the only thing that tells them apart in the chain.
    for (entry *e = c->e_child; e != nullptr; e = e->e_next)
        if (strcmp(e->e_name, "mnt") == 0) (e->e_flags & E_HIDDEN ? hidden : mounted) = e;
    ASSERT_NE(hidden, nullptr);
    ASSERT_NE(mounted, nullptr);
    EXPECT_TRUE(entry_get_attrb(hidden) & NT_OWN_MOUNT);
    EXPECT_TRUE(mounted->e_flags & E_MOUNTED);
    EXPECT_TRUE(entry_isdir(mounted));
}

// The newest record of the file, at 200, is a shadow-copy record and a plain one lies behind it at
// 100. Only the Windows client shows the former, with its properties; another program has to look
// further back.
TEST_F(IndexBrowse, WindowsShadowCopyRecords)
{
    struct {
        const char *prog;
        int64_t want; // save time of the entry
        bool props;   // the shadow-copy properties are kept with it
    } cases[] = {{"recover", 100, false}, {"winclient", 200, true}};
    for (auto &c : cases) {
        SetUp();
        ix.nt = true;
        ix.recs = {
            {"/", 50, true, 0, 0, {{"C:\\", 0}}},
            {"C:\\", 50, true, 0, 0, {{"f.txt", 0}}},
            {"C:\\f.txt", 100, false, 0, 0, {}},
        };
        rec shadow{"C:\\f.txt", 200, false, 0, 0, {}};
        shadow.vss = true;
        ix.recs.push_back(shadow);
        ASSERT_NO_FATAL_FAILURE(browse(NS_WIN, 250, c.prog));
        entry *f = createentries("/C/f.txt", 1);
        ASSERT_NE(f, nullptr) << c.prog;
        EXPECT_EQ(f->e_savetime, c.want) << c.prog;
        VSS_opaque_props *p = entry_get_vssprops(f);
        EXPECT_EQ(p != nullptr, c.props) << c.prog;
        // The properties are copied from the record that nt_record builds, with "snap" as the
        // first text and 3 as the entry type.
        if (p != nullptr) {
            ASSERT_NE(p->s[0], nullptr);
            EXPECT_STREQ(p->s[0], "snap");
            EXPECT_EQ(p->entry_type, 3u);
        }
        // outside the Windows client the shadow-copy record is passed over for the one behind it
        auto &times = ix.ask_times["C:\\f.txt"];
        // The older record is found by asking once more for one second before the record passed
        // over, so 200 leads to a lookup at 199. The Windows client accepts the first answer and
        // never asks at that time.
        EXPECT_EQ(std::count(times.begin(), times.end(), 199), c.props ? 0 : 1) << c.prog;
        indexbr_entry_done();
    }
}

TEST_F(IndexBrowse, WindowsLookupInterruptedIsLeftToItsCaller)
{
    ix.nt = true;
    ix.recs = {
        {"/", 100, true, 0, 0, {{"C:\\", 0}}},
        {"C:\\", 100, true, 0, 0, {{"f.txt", 0}}},
        {"C:\\f.txt", 100, false, 0, 0, {}},
    };
    ix.interrupt_at = "C:\\";
    ASSERT_NO_FATAL_FAILURE(browse(NS_WIN, 150));
    entry *c = createentries("/C", 1);
    // the walk stops with the interrupt still set; the volume stays to be read
    EXPECT_EQ(Quit, 1);
    ASSERT_NE(Root, nullptr);
    entry *vol = child(Root, "C");
    ASSERT_NE(vol, nullptr);
    EXPECT_TRUE(vol->e_flags & E_PARTIAL);
    EXPECT_EQ(vol->e_child, nullptr);
    // The walk may return null or the unread volume; neither is fixed here. What matters is that
    // the volume is still partial, so the walk after the interrupt reads it in the normal way.
    EXPECT_TRUE(c == nullptr || c == vol);
    // once the interrupt is taken, the next walk reads it
    Quit = 0;
    ix.interrupt_at.clear();
    entry *f = createentries("/C/f.txt", 1);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->e_savetime, 100);
}

TEST_F(IndexBrowse, WindowsPassThroughAndServerLookups)
{
    ix.nt = true;
    // The two records differ only in the trailing backslash of their name, and their listings
    // differ in the child, x or y. The child found tells which of the two names was asked.
    ix.recs = {{"C:\\Users\\", 100, true, 0, 0, {{"x", 0}}}, {"C:\\Users", 100, true, 0, 0, {{"y", 0}}}};
    ASSERT_NO_FATAL_FAILURE(browse(NS_WIN, 150));
    // an entry passed through is not asked of the index
    struct {
        // E_NOLOOKUP makes the lookup return the entry without asking the index. A volume that is
        // not mounted stays partial, since its children have still to come from somewhere, while a
        // mounted volume or any other such entry counts as done.
        uint32_t flags;
        bool partial;
    } pass[] = {
        {E_NOLOOKUP | E_NTVOLUME, true}, {E_NOLOOKUP | E_NTVOLUME | E_MOUNTED, false}, {E_NOLOOKUP, false}};
    for (auto &p : pass) {
        entry *ep = newentry();
        ep->e_name = strdup("C");
        ep->e_flags = p.flags | E_PARTIAL;
        char path[] = "/C/";
        EXPECT_EQ(indexbr_lookupname(path, ep), ep);
        EXPECT_EQ((ep->e_flags & E_PARTIAL) != 0, p.partial);
        freeentry(ep);
    }
    EXPECT_TRUE(ix.asked.empty());

    // lookups served by the server take the name as it is
    get_bxr_t_varp()->server_lookups = 1;
    entry *ep = newentry();
    ep->e_name = strdup("Users");
    ep->e_type = ET_DIR;
    entry_set_attra(ep, NT_ATTR_DIRECTORY);
    char path[] = "/C/Users";
    entry *r = indexbr_lookupname(path, ep);
    // Switched back before the first check that could leave the test, and before the second
    // lookup, which needs the other behaviour.
    get_bxr_t_varp()->server_lookups = 0;
    ASSERT_NE(r, nullptr);
    EXPECT_TRUE(asked("C:\\Users"));
    EXPECT_FALSE(asked("C:\\Users\\"));
    EXPECT_EQ(child_names(r), (std::vector<std::string>{"y"}));
    // The entry was made here and never put below a parent, so the tear-down cannot reach it. Its
    // children are freed first, because freeentry is called for this one entry.
    free_entries(&r->e_child);
    freeentry(r);
    // and the directory form otherwise
    ep = newentry();
    ep->e_name = strdup("Users");
    ep->e_type = ET_DIR;
    entry_set_attra(ep, NT_ATTR_DIRECTORY);
    char path2[] = "/C/Users";
    r = indexbr_lookupname(path2, ep);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(child_names(r), (std::vector<std::string>{"x"}));
    free_entries(&r->e_child);
    freeentry(r);
}

// Names in this namespace differ by more than case, so of Readme and README in one listing the
// later replaces the earlier. The order is also independent of case: "other" stands before
// "README", where a comparison by bytes would put the capital first.
TEST_F(IndexBrowse, SecondWindowsNamespaceReplacesNamesDifferingInCase)
{
    ix.nt = true;
    ix.recs = {
        {"/", 100, true, 0, 0, {{"share/", 0}}},
        {"/share/", 100, true, 0, 0, {{"Readme", 0}, {"README", 0}, {"other", 0}}},
        {"/share/README", 100, false, 0, 0, {}},
        {"/share/other", 100, false, 0, 0, {}},
    };
    ASSERT_NO_FATAL_FAILURE(browse(NS_WIN2, 150));
    entry *share = createentries("/share", 2);
    ASSERT_NE(share, nullptr);
    EXPECT_EQ(child_names(share), (std::vector<std::string>{"other", "README"}));
}

// ---- namespaces served as unknown ----

TEST_F(IndexBrowse, UnknownNamespacesAreNotAskedOfTheIndex)
{
    // For these numbers the lookup answers without the index: it clears E_PARTIAL, so no one tries
    // to read the entry again, and leaves the save time at zero.
    for (int ns : {3, 4, 99}) {
        SetUp();
        unix_index();
        ASSERT_NO_FATAL_FAILURE(browse(ns, 150));
        entry *ep = newentry();
        ep->e_name = strdup("db");
        ep->e_flags = E_PARTIAL;
        char path[] = "/db";
        EXPECT_EQ(indexbr_lookupname(path, ep), ep) << ns;
        EXPECT_EQ(ep->e_flags & E_PARTIAL, 0u) << ns;
        EXPECT_EQ(ep->e_savetime, 0) << ns;
        EXPECT_TRUE(ix.asked.empty()) << ns;
        freeentry(ep);
        indexbr_entry_done();
    }
}

// ---- application namespaces ----

namespace
{

// Encoded client attributes of the application records the index stand-in serves.
std::string encoded(const std::function<bool_t(XDR *)> &enc)
{
    // The length comes from the position of the stream and has to be read before it is destroyed.
    // The string is built with that length, since XDR data holds zero bytes that would end a C
    // string early.
    std::vector<char> buf(65536);
    XDR x;
    __krzm_xdrmem_create(&x, buf.data(), (unsigned)buf.size(), XDR_ENCODE);
    EXPECT_TRUE(enc(&x));
    std::string out(buf.data(), xdr_getpos(&x));
    xdr_destroy(&x);
    return out;
}

// The XDR chain of DOS directory entries, as a descriptor's private data or a MEDITECH directory's
// attributes.
std::string listing(const std::vector<std::string> &names)
{
    // The tail pointer keeps the names in the order given, which matters for continuations and for
    // the first child of a root. Nodes and names come from calloc and strdup because the XDR
    // routine in free mode releases them below.
    dosdirentry *head = nullptr, **tail = &head;
    for (auto &n : names) {
        dosdirentry *d = (dosdirentry *)calloc(1, sizeof *d);
        d->name = strdup(n.c_str());
        *tail = d;
        tail = &d->next;
    }
    std::string out = encoded([&](XDR *x) { return xdr_dosdirentry(x, &head); });
    XDR f;
    f.x_op = XDR_FREE;
    xdr_dosdirentry(&f, &head);
    return out;
}

// One backup-API object as the application's module describes it.
struct object {
    // Only the first three members are given in every use below; the others have defaults that
    // suit a plain object. The path can differ from the index name, which lets a case check the
    // two apart.
    const char *owner; // the application: "MSEXCH", "NOTES", "MSSQL"
    int type;          // 3 a directory, 4 an item, 2 a folder's record, 1 a document
    std::string priv;  // private data: a listing or an opaque record
    const char *restype = "";
    const char *description = nullptr;
    uint64_t size = 0;
    int copytype = 1;
    const char *objinfo = "";
    std::string path = ""; // object path, "" for the index name's
};

std::string descriptor(const object &o, const std::string &name)
{
    // The descriptor only borrows its texts from the object and from literals, so it must not go
    // through the XDR routine in free mode. The local path string has to live until the encoding
    // is done.
    bqbsa_objectdescriptor_t d{};
    d.version = 1;
    d.owner.bsa_owner = (char *)o.owner;
    d.owner.app_owner = (char *)"app";
    d.objectname.objectspace_name = (char *)"space";
    std::string path = o.path.empty() ? name : o.path;
    d.objectname.path_name = (char *)path.c_str();
    d.copytype = o.copytype;
    d.lgname = (char *)"";
    d.cgname = (char *)"";
    // The 64-bit size is sent as two halves. For 8192 the left half is 0 and the right one 8192;
    // the receiving side has to put them together in the same order.
    d.size.left = (uint32_t)(o.size >> 32);
    d.size.right = (uint32_t)o.size;
    d.resourcetype = (char *)o.restype;
    d.objecttype = o.type;
    d.description = (char *)(o.description != nullptr ? o.description : "");
    d.objectinfo = (char *)o.objinfo;
    d.private_len = (uint32_t)o.priv.size();
    d.private_val = (char *)o.priv.data();
    return encoded([&](XDR *x) { return xdr_bqbsa_objectdescriptor_t(x, &d); });
}

app_rec bsa(int64_t when, const object &o, const std::string &name)
{
    // The record size keeps its default of 10 and is not the size of the object, which travels
    // inside the descriptor. A size of 5000 on an entry therefore proves that the descriptor was
    // decoded.
    return {when, CATYPE_BSA, descriptor(o, name)};
}

// The same object behind application metadata.
app_rec wrapped(int64_t when, const object &o, const std::string &name)
{
    app_metadata_t m{};
    m.word = 7;
    // The id bytes count from 1 to 20, so their order can be seen after decoding. The first eight
    // read as one number give 0x0102030405060708, which the MSSQL case checks.
    for (int i = 0; i < 20; i++)
        m.id.bytes[i] = (uint8_t)(i + 1);
    m.catype = CATYPE_BSA;
    std::string inner = descriptor(o, name);
    m.cattr_len = (uint32_t)inner.size();
    m.cattr_val = (char *)inner.data();
    return {when, CATYPE_APPMETA, encoded([&](XDR *x) { return xdr_app_metadata_t(x, &m); })};
}

// Puts the records under their names (index form).
void put(const std::vector<std::pair<std::string, app_rec>> &recs)
{
    // Records are appended under their name, so a name that occurs twice has two versions, from
    // which lookup_1 picks by time. Names given here must be in index form with their prefix.
    for (auto &r : recs)
        ix.app[r.first].push_back(r.second);
}

// The entry of path after a walk through the installed lookups.
entry *walk(const char *path)
{
    return createentries(path, 1);
}

} // namespace

TEST(IndexBrowseNames, ApplicationConvertersAndTheirMalformedNames)
{
    kptest::tempdir dir;
    // The converters treat a name without a colon in different ways: MSSQL gives null, while
    // Exchange and MEDITECH give an empty text. Each writes a message. The MSSQL index form puts a
    // dot before every separator after the first, except next to angle brackets, so "/db/fg/f"
    // becomes "MSSQL:/db./fg./f".
    struct {
        const char *what;
        std::function<char *(const char *, char *)> conv;
        const char *in;
        const char *out; // null: no result
        const char *message;
    } rows[] = {
        {"mssql to browse", mssql_to_browse, "MSSQL:db.fg.f", "/db./fg./f", ""},
        {"mssql to browse, slashes kept", mssql_to_browse, "MSSQL:/db./fg", "/db./fg", ""},
        {"mssql without colon", mssql_to_browse, "db.fg", nullptr, "Malformed MSSQL path"},
        {"mssql to index", mssql_to_index, "/db/fg/f", "MSSQL:/db./fg./f", ""},
        {"mssql to index, next to < and >", mssql_to_index, "/db/<x>/y", "MSSQL:/db/<x>/y", ""},
        {"mssql root", mssql_to_index, "/", "MSSQL:/", ""},
        {"exchange to browse", exch_to_browse, "MSEXCH:/mb/Inbox", "/mb/Inbox", ""},
        {"exchange without colon", exch_to_browse, "/mb", "", "Malformed exchange path"},
        {"exchange to index", exch_to_index, "/mb/Inbox", "MSEXCH:/mb/Inbox", ""},
        {"notes to index", notes_to_index, "/mail/a.nsf", "NOTES:/mail/a.nsf", ""},
        {"meditech to browse", medi_to_browse, "MEDI:/g/o", "/g/o", ""},
        {"meditech without colon", medi_to_browse, "g", "", "Malformed MEDITECH path"},
        {"meditech to index", medi_to_index, "/g/o", "MEDI:/g/o", ""},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.what);
        char buf[BROWSE_PATH_SIZE];
        kptest::fdcapture err(2, dir.path() + "/stderr");
        char *got = r.conv(r.in, buf);
        std::string text = err.finish();
        if (r.out == nullptr) {
            EXPECT_EQ(got, nullptr);
        } else {
            ASSERT_NE(got, nullptr);
            EXPECT_STREQ(got, r.out);
        }
        if (r.message[0] != '\0')
            EXPECT_NE(text.find(r.message), std::string::npos) << text;
        else
            EXPECT_EQ(text, "");
    }
    // the installed converter hands its callers a text even for a malformed name
    set_client_namespace(NS_MSSQL);
    // The converter itself returns null for this name, but the installed routine turns that into
    // an empty string. Callers print the result directly, so they depend on it.
    char buf[BROWSE_PATH_SIZE];
    kptest::fdcapture err(2, dir.path() + "/stderr2");
    char *got = to_browse_path("db.fg", buf);
    err.finish();
    ASSERT_NE(got, nullptr);
    EXPECT_STREQ(got, "");
    set_client_namespace(NS_UNIX);
}

// An Exchange client's index browsed by path: the classes of its entries by
// name and parent, the hidden container, the root shown by its product name
// without its snapshots, items with their opaque records.
TEST_F(IndexBrowse, ExchangeTreeBrowsedByPathWithItsClasses)
{
    MSEXCH_Opaque item{1, (char *)"Hello", (char *)"IPM.Note", 1234, 1700000000, 0};
    char ob[4096];
    // The record is binary, so the length returned by the encoder sets the size of the string.
    std::string opaque(ob, encode_exch_opaque(&item, ob, sizeof ob));
    // The index names of items end in a slash too, as the lookup asks for each entry in that form.
    // The two container names differ in their last character, F or G, and only the first is
    // treated as the hidden one. The listing also names a snapshot folder, which has no record and
    // must not be shown.
    put({
        {"MSEXCH:/", bsa(100,
                         {"MSEXCH", 3,
                          listing({"Information Store/", "Private Mailboxes/", "Public Folder Trees/",
                                   "Snapshot/", "Other Service/", "#QWX-cnt#1a2F\\", "#QWX-cnt#1a2G\\"})},
                         "/")},
        {"MSEXCH:/Information Store/", bsa(100, {"MSEXCH", 3, listing({"SG1/"})}, "/Information Store/")},
        {"MSEXCH:/Information Store/SG1/",
         bsa(100, {"MSEXCH", 3, listing({"E00.LOG", "Mailbox Store", "Public Store", "Other DB/"})},
             "/x/SG1/")},
        {"MSEXCH:/Information Store/SG1/E00.LOG/", bsa(100, {"MSEXCH", 1, "", "DbPrivate"}, "/x/E00.LOG")},
        {"MSEXCH:/Information Store/SG1/Mailbox Store/", bsa(100, {"MSEXCH", 1, "", "DbPrivate"}, "/x/mbs")},
        {"MSEXCH:/Information Store/SG1/Public Store/", bsa(100, {"MSEXCH", 1, "", "DbPublic"}, "/x/pbs")},
        {"MSEXCH:/Information Store/SG1/Other DB/",
         bsa(100, {"MSEXCH", 3, listing({"priv1.EDB", "priv1.stm", "x.pat"}), "Other"}, "/x/odb/")},
        {"MSEXCH:/Information Store/SG1/Other DB/priv1.EDB/", bsa(100, {"MSEXCH", 1, ""}, "/x/priv1.EDB")},
        {"MSEXCH:/Information Store/SG1/Other DB/priv1.stm/", bsa(100, {"MSEXCH", 1, ""}, "/x/priv1.stm")},
        {"MSEXCH:/Information Store/SG1/Other DB/x.pat/", bsa(100, {"MSEXCH", 1, ""}, "/x/x.pat")},
        {"MSEXCH:/Private Mailboxes/", bsa(100, {"MSEXCH", 3, listing({"Alice/"})}, "/pm/")},
        {"MSEXCH:/Private Mailboxes/Alice/",
         bsa(100, {"MSEXCH", 3, listing({"Inbox/", "note"}), "", "mailbox"}, "/pm/Alice/")},
        {"MSEXCH:/Private Mailboxes/Alice/Inbox/",
         bsa(100, {"MSEXCH", 3, listing({"msg"}), "", "folder"}, "/pm/Alice/Inbox/")},
        {"MSEXCH:/Private Mailboxes/Alice/Inbox/msg/",
         bsa(100, {"MSEXCH", 4, opaque, "", nullptr, 1234}, "/m")},
        {"MSEXCH:/Private Mailboxes/Alice/note/", bsa(100, {"MSEXCH", 4, "garbage"}, "/pm/Alice/note")},
        {"MSEXCH:/Public Folder Trees/", bsa(100, {"MSEXCH", 3, listing({"Tree/"})}, "/pf/")},
        {"MSEXCH:/Public Folder Trees/Tree/", bsa(100, {"MSEXCH", 3, listing({"F/"})}, "/pf/Tree/")},
        {"MSEXCH:/Public Folder Trees/Tree/F/", bsa(100, {"MSEXCH", 3, listing({"G/", "m"})}, "/pf/Tree/F/")},
        {"MSEXCH:/Public Folder Trees/Tree/F/G/", bsa(100, {"MSEXCH", 3, listing({})}, "/pf/Tree/F/G/")},
        {"MSEXCH:/Public Folder Trees/Tree/F/m/", bsa(100, {"MSEXCH", 1, ""}, "/pf/Tree/F/m")},
        {"MSEXCH:/Other Service/", bsa(100, {"MSEXCH", 3, listing({})}, "/os/")},
        {"MSEXCH:/#QWX-cnt#1a2F\\/", bsa(100, {"MSEXCH", 1, ""}, "/c1")},
        {"MSEXCH:/#QWX-cnt#1a2G\\/", bsa(100, {"MSEXCH", 1, ""}, "/c2")},
    });
    ASSERT_NO_FATAL_FAILURE(browse(NS_MSEXCH, 150));
    kptest::fdcapture err(2, dir.path() + "/stderr");
    // The class follows from the parent, the name and the description together. Files ending in
    // EDB, stm and pat below one database get 45, 46 and 47, and the two stores of the same type
    // differ by DbPrivate and DbPublic. A folder within a folder keeps class 36 at any depth tried
    // here.
    struct {
        const char *path;
        int cls;
        bool hidden;
    } rows[] = {
        {"/Information Store", 22, false},
        {"/Private Mailboxes", 23, false},
        {"/Public Folder Trees", 24, false},
        {"/Other Service", 27, false},
        {"/#QWX-cnt#1a2F\\", 49, true},
        {"/#QWX-cnt#1a2G\\", 27, false},
        {"/Information Store/SG1", 31, false},
        {"/Information Store/SG1/E00.LOG", 48, false},
        {"/Information Store/SG1/Mailbox Store", 33, false},
        {"/Information Store/SG1/Public Store", 34, false},
        {"/Information Store/SG1/Other DB", 32, false},
        {"/Information Store/SG1/Other DB/priv1.EDB", 45, false},
        {"/Information Store/SG1/Other DB/priv1.stm", 46, false},
        {"/Information Store/SG1/Other DB/x.pat", 47, false},
        {"/Private Mailboxes/Alice", 35, false},
        {"/Private Mailboxes/Alice/Inbox", 37, false},
        {"/Private Mailboxes/Alice/Inbox/msg", 41, false},
        {"/Public Folder Trees/Tree", 38, false},
        {"/Public Folder Trees/Tree/F", 36, false},
        {"/Public Folder Trees/Tree/F/G", 36, false},
        {"/Public Folder Trees/Tree/F/m", 42, false},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.path);
        entry *ep = walk(r.path);
        ASSERT_NE(ep, nullptr);
        EXPECT_EQ(ep->e_namespace, (uint32_t)NS_MSEXCH);
        EXPECT_EQ(entry_get_level(ep), r.cls);
        EXPECT_EQ((ep->e_flags & E_HIDDEN) != 0, r.hidden);
        EXPECT_EQ(ep->e_savetime, 100);
    }
    ASSERT_NE(Root, nullptr);
    // The root is renamed for display, while paths still start with "/". The walks above worked
    // after the renaming, so the name must not take part in building the index names.
    EXPECT_STREQ(Root->e_name, "Microsoft Exchange Server");
    EXPECT_EQ(entry_get_level(Root), 0);
    EXPECT_EQ(child(Root, "Snapshot"), nullptr);
    EXPECT_NE(child(Root, "Information Store"), nullptr);
    EXPECT_TRUE(asked("MSEXCH:/Information Store/SG1/"));

    // a folder with a description gets its properties block, an item its opaque record
    entry *inbox = walk("/Private Mailboxes/Alice/Inbox");
    ASSERT_NE(inbox, nullptr);
    // The folder's record gives the block because it has a description. Its counters start at
    // zero, since nothing in the record fills them.
    ASSERT_NE(entry_get_folderprops(inbox), nullptr);
    EXPECT_EQ(entry_get_folderprops(inbox)->item_count, 0u);
    entry *msg = walk("/Private Mailboxes/Alice/Inbox/msg");
    ASSERT_NE(msg, nullptr);
    ASSERT_NE(entry_get_exchopaque(msg), nullptr);
    EXPECT_STREQ(entry_get_exchopaque(msg)->display_name, "Hello");
    // The size comes from the descriptor of the item, not from the record size of 10.
    EXPECT_EQ(msg->e_size, 1234u);
    // an item whose opaque record does not decode is shown without it, and said so
    entry *note = walk("/Private Mailboxes/Alice/note");
    ASSERT_NE(note, nullptr);
    EXPECT_EQ(entry_get_exchopaque(note), nullptr);
    EXPECT_NE(err.finish().find("bxr/browser/indexbr(5052)xdr_MSEXCH_Opaque failed"), std::string::npos);
}

TEST_F(IndexBrowse, ExchangeRootWhoseFirstChildIsTheDirectoryKeepsNoChildren)
{
    // The listing names two services, yet none becomes a child: what the first name is decides for
    // the whole root. The order of the names in the listing is therefore part of this case.
    put({{"MSEXCH:/", bsa(100, {"MSEXCH", 3, listing({"Directory/", "Information Store/"})}, "/")}});
    ASSERT_NO_FATAL_FAILURE(browse(NS_MSEXCH, 150));
    entry *root = walk("/");
    ASSERT_NE(root, nullptr);
    EXPECT_STREQ(root->e_name, "Microsoft Exchange Server");
    EXPECT_EQ(root->e_child, nullptr);
}

// A NOTES client: documents by path at their parent's save time, a listing
// continued in another record, a listing that does not decode, a document
// the index does not hold.
TEST_F(IndexBrowse, NotesDocumentsBrowsedByPath)
{
    // The document a.nsf has two versions, at 100 and 200, under one name. A continuation is asked
    // with the slash of its own name behind that of the directory, as in "NOTES:/big//cont",
    // unlike in the Unix namespace. The record "/again" names itself as its continuation, which
    // would never end if it were followed each time.
    put({
        {"NOTES:/", bsa(100, {"NOTES", 3, listing({"mail/", "big/", "broken/", "loop/"})}, "/")},
        {"NOTES:/mail/", bsa(100, {"NOTES", 3, listing({"a.nsf", "gone"})}, "/mail/")},
        {"NOTES:/mail/a.nsf/", bsa(100, {"NOTES", 1, "", "", nullptr, 5000}, "/mail/a.nsf")},
        {"NOTES:/mail/a.nsf/", bsa(200, {"NOTES", 1, "", "", nullptr, 6000}, "/mail/a.nsf")},
        {"NOTES:/big/", bsa(100, {"NOTES", 3, listing({"a", "/cont"})}, "/big/")},
        {"NOTES:/big//cont", bsa(100, {"NOTES", 3, listing({"b", "c"})}, "/big//cont")},
        {"NOTES:/broken/", bsa(100, {"NOTES", 3, "not a listing"}, "/broken/")},
        {"NOTES:/loop/", bsa(100, {"NOTES", 3, listing({"a", "/again"})}, "/loop/")},
        {"NOTES:/loop//again", bsa(100, {"NOTES", 3, listing({"b", "/again"})}, "/loop//again")},
    });
    ASSERT_NO_FATAL_FAILURE(browse(NS_NOTES, 250));
    entry *doc = walk("/mail/a.nsf");
    ASSERT_NE(doc, nullptr);
    EXPECT_EQ(doc->e_namespace, (uint32_t)NS_NOTES);
    // the parent's save time, not the browse time, picks the version
    EXPECT_EQ(doc->e_savetime, 100);
    // Size 5000 belongs to the version of 100 and 6000 to that of 200. The size thus confirms that
    // the attributes came from the same record as the save time.
    EXPECT_EQ(doc->e_size, 5000u);
    EXPECT_TRUE(asked("NOTES:/mail/a.nsf/"));

    entry *big = walk("/big");
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(child_names(big), (std::vector<std::string>{"a", "b", "c"}));

    // continuations that lead round in a circle are followed once
    {
        kptest::fdcapture err(2, dir.path() + "/loop-stderr");
        entry *loop = walk("/loop");
        std::string text = err.finish();
        ASSERT_NE(loop, nullptr);
        // Names read before the circle was noticed stay in the tree, a from the directory and b
        // from the first continuation. E_PARTIAL marks the listing as incomplete, and the refused
        // second step is reported.
        EXPECT_EQ(child_names(loop), (std::vector<std::string>{"a", "b"}));
        EXPECT_TRUE(loop->e_flags & E_PARTIAL);
        EXPECT_NE(text.find("Could not find directory continuation /again"), std::string::npos) << text;
    }

    entry *broken = walk("/broken");
    ASSERT_NE(broken, nullptr);
    EXPECT_TRUE(broken->e_flags & E_PARTIAL);
    EXPECT_EQ(broken->e_child, nullptr);
    // a marked folder keeps its mark when its listing is read again and does not decode
    broken->e_flags |= E_MARKED;
    // A failed second reading must not take the user's mark away with the children it could not
    // read. Both flags are compared together, so losing either of them shows.
    ASSERT_EQ(indexbr_lookupname(entry_path(broken), broken), broken);
    EXPECT_EQ(broken->e_flags & (E_MARKED | E_PARTIAL), (uint32_t)(E_MARKED | E_PARTIAL));

    // a listed document the index does not hold is echoed as not found and goes
    Add_echo = 1;
    Vflag = 1;
    entry *mail = walk("/mail");
    ASSERT_NE(mail, nullptr);
    // Until it is asked for, the document is an ordinary child known from the listing. The walk to
    // it finds no record, echoes that and takes the entry out.
    ASSERT_NE(child(mail, "gone"), nullptr);
    kptest::fdcapture out(1, dir.path() + "/stdout");
    EXPECT_EQ(walk("/mail/gone"), nullptr);
    std::string text = out.finish();
    Add_echo = 0;
    EXPECT_NE(text.find("<*QC*>Not found: "), std::string::npos) << text;
    EXPECT_EQ(child(mail, "gone"), nullptr);
}

// An MSSQL client by level: the root, a database behind application
// metadata, a file group the index knows only by its listing, a file with
// its copy id, and a path too deep to be an object.
TEST_F(IndexBrowse, MssqlLevelsBrowsedByPath)
{
    // The two halves of the copy id, 0x11 and 0x22, are joined to one 64-bit number with the first
    // on top: 0x0000001100000022. The encoded form is carried in the file-id bytes of the record
    // and not in its attributes.
    std::string copyid = encoded([](XDR *x) {
        bqbsa_copyid_t id = {0x11, 0x22};
        return xdr_bqbsa_copyid_t(x, &id);
    });
    app_rec file = bsa(100, {"MSSQL", 1, "", "", nullptr, 8192, 4, "page file"}, "/db/fg/f1");
    file.fileid = copyid;
    // The name form depends on the level: the database is asked without a trailing separator, and
    // the file group with one. The listed "skipped/" is a directory name and makes no child at
    // this level.
    put({
        {"MSSQL:/", bsa(100, {"MSSQL", 3, listing({"db", "skipped/"})}, "/")},
        {"MSSQL:/db", wrapped(100, {"MSSQL", 3, listing({"fg"})}, "/db")},
        {"MSSQL:/db./fg/", bsa(100, {"MSSQL", 3, listing({"f1"})}, "/db/fg/")},
        {"MSSQL:/db./fg./f1", file},
    });
    ASSERT_NO_FATAL_FAILURE(browse(NS_MSSQL, 150));
    entry *root = walk("/");
    ASSERT_NE(root, nullptr);
    EXPECT_TRUE(root->e_flags & E_NTROOT);
    EXPECT_EQ(entry_get_level(root), 1);
    // listed directories are not MSSQL children
    EXPECT_EQ(child_names(root), (std::vector<std::string>{"db"}));

    // The level is the depth below the root, which itself is 1. The file group has E_FAKE, since
    // its record is no more than a listing and there is nothing of its own to recover.
    struct {
        const char *path;
        int level;
        bool dir;
        bool fake;
    } rows[] = {
        {"/db", 2, true, false},
        {"/db/fg", 3, true, true},
        {"/db/fg/f1", 4, false, false},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.path);
        entry *ep = walk(r.path);
        ASSERT_NE(ep, nullptr);
        EXPECT_EQ(entry_get_level(ep), r.level);
        EXPECT_EQ(entry_isdir(ep) != 0, r.dir);
        EXPECT_EQ((ep->e_flags & E_FAKE) != 0, r.fake);
    }
    entry *db = walk("/db");
    ASSERT_NE(db, nullptr);
    // The metadata wrapped round the descriptor is kept as numbers: the word 7 first, then the id
    // bytes from the second place on, and the type of the wrapped attributes at index 4. The file
    // f1 was stored without a wrapper, so its first number stays 0.
    EXPECT_EQ(db->e_ext->ext_appmeta[0], 7u);
    EXPECT_EQ(db->e_ext->ext_appmeta[1], 0x0102030405060708u);
    EXPECT_EQ(db->e_ext->ext_appmeta[4], (uint64_t)CATYPE_BSA);
    entry *f1 = walk("/db/fg/f1");
    ASSERT_NE(f1, nullptr);
    EXPECT_EQ(f1->e_namespace, (uint32_t)NS_MSSQL);
    EXPECT_EQ(f1->e_size, 8192u);
    EXPECT_EQ(f1->e_ext->ext_copyid, 0x0000001100000022u);
    EXPECT_EQ(f1->e_ext->ext_copykind, 2);
    EXPECT_STREQ(f1->e_ext->ext_objinfo, "page file");
    EXPECT_EQ(f1->e_ext->ext_appmeta[0], 0u);

    // deeper than a file: said so, and the entry goes
    entry *fg = walk("/db/fg");
    ASSERT_NE(fg, nullptr);
    // A file has no level below it, so this child is attached by hand. The lookup refuses it by
    // its depth, reports the index name it would have had and removes it, after which the pointer
    // must not be used.
    entry *deep = newentry();
    deep->e_name = strdup("x");
    dirsortadd(f1, deep);
    kptest::fdcapture err(2, dir.path() + "/stderr");
    char path[] = "/db/fg/f1/x";
    EXPECT_EQ(indexbr_lookupname(path, deep), nullptr);
    std::string text = err.finish();
    EXPECT_NE(text.find("Lookup of invalidate entry: MSSQL:/db./fg./f1./x"), std::string::npos) << text;
    EXPECT_EQ(f1->e_child, nullptr);

    // a database the index does not hold, in a server-independent session: dropped
    entry *other = newentry();
    other->e_name = strdup("other");
    dirsortadd(root, other);
    char opath[] = "/other";
    EXPECT_EQ(indexbr_lookupname(opath, other), nullptr);
    EXPECT_EQ(child(root, "other"), nullptr);
}

// A MEDITECH client: coherency groups with their objects in each of the three layouts.
TEST_F(IndexBrowse, MeditechObjectsBrowsedByPath)
{
    // The three layouts carry growing amounts of data: name and number, then a group, then a
    // creation time. The fields a layout lacks are expected as null or zero in the decoded object.
    medi_object o1{0, (char *)"obj one", 11, nullptr, 0};
    medi_object o2{0, (char *)"obj two", 22, (char *)"grp1", 0};
    medi_object o3{0, (char *)"obj three", 33, (char *)"grp1", 1600000000};
    char b1[4096], b2[4096], b3[4096];
    std::string a1(b1, encode_magic_data(CATYPE_MEDI_OBJ1, &o1, b1, sizeof b1));
    std::string a2(b2, encode_magic_data(CATYPE_MEDI_OBJ2, &o2, b2, sizeof b2));
    std::string a3(b3, encode_magic_data(CATYPE_MEDI_OBJ3, &o3, b3, sizeof b3));
    // The record called bad has the type of the third layout but the bytes of the first, so it
    // runs out of data while decoding. The fourth member is the record size, which in this
    // namespace becomes the size of the entry, unlike for backup-API records.
    put({
        {"MEDI:/", {100, CATYPE_MEDI_DIR, listing({"grp1/"}), 40}},
        {"MEDI:/grp1/", {100, CATYPE_MEDI_DIR, listing({"o1", "o2", "o3", "bad", "sql"}), 80}},
        {"MEDI:/grp1/o1/", {100, CATYPE_MEDI_OBJ1, a1, 111}},
        {"MEDI:/grp1/o2/", {100, CATYPE_MEDI_OBJ2, a2, 222}},
        {"MEDI:/grp1/o3/", {100, CATYPE_MEDI_OBJ3, a3, 333}},
        {"MEDI:/grp1/bad/", {100, CATYPE_MEDI_OBJ3, a1, 444}},
        // a backup-API record where a MEDITECH one was expected: kept in a whole extension
        {"MEDI:/grp1/sql/", bsa(100, {"MSSQL", 1, "", "", nullptr, 555, 4, "info"}, "/grp1/sql")},
    });
    ASSERT_NO_FATAL_FAILURE(browse(NS_MEDITECH, 150));
    kptest::fdcapture err(2, dir.path() + "/stderr");
    struct {
        const char *path;
        int cls;
        uint64_t size;
        const char *name;  // the object record's name, null: none kept
        const char *group; // and its group
        int64_t created;
    } rows[] = {
        {"/grp1", 2, 80, nullptr, nullptr, 0},      {"/grp1/o1", 3, 111, "obj one", nullptr, 0},
        {"/grp1/o2", 3, 222, "obj two", "grp1", 0}, {"/grp1/o3", 3, 333, "obj three", "grp1", 1600000000},
        {"/grp1/bad", 3, 444, nullptr, nullptr, 0},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.path);
        entry *ep = walk(r.path);
        ASSERT_NE(ep, nullptr);
        EXPECT_EQ(ep->e_namespace, (uint32_t)NS_MEDITECH);
        EXPECT_EQ(entry_get_level(ep), r.cls);
        EXPECT_EQ(ep->e_size, r.size);
        // These records have no file times of their own, so the save time of 100 stands in as
        // modification time and the change time stays zero.
        EXPECT_EQ(ep->e_mtime, 100);
        EXPECT_EQ(ep->e_ctime, 0);
        medi_object *o = entry_get_medi(ep);
        if (r.name == nullptr) {
            // A record that does not decode still gives an entry with class and size; only the
            // object is missing. Code that shows the details has to allow for null.
            EXPECT_EQ(o, nullptr);
            continue;
        }
        ASSERT_NE(o, nullptr);
        EXPECT_STREQ(o->name, r.name);
        if (r.group != nullptr) {
            EXPECT_STREQ(o->group, r.group);
        } else {
            EXPECT_EQ(o->group, nullptr);
        }
        EXPECT_EQ(o->created, r.created);
    }
    entry *sql = walk("/grp1/sql");
    ASSERT_NE(sql, nullptr);
    EXPECT_EQ(sql->e_namespace, (uint32_t)NS_MSSQL);
    // Size 555 comes from the descriptor, as the record itself has the default of 10. The entry
    // also takes the MSSQL namespace from its record and not that of the client being browsed.
    EXPECT_EQ(sql->e_size, 555u);
    ASSERT_NE(sql->e_ext, nullptr);
    EXPECT_EQ(sql->e_ext->ext_full, 1u);
    EXPECT_EQ(sql->e_ext->ext_copykind, 2);
    EXPECT_STREQ(sql->e_ext->ext_objinfo, "info");
    std::string text = err.finish();
    EXPECT_NE(text.find("decode_magic_data failed"), std::string::npos) << text;
    ASSERT_NE(Root, nullptr);
    EXPECT_STREQ(Root->e_name, "Coherency Groups");
    EXPECT_EQ(entry_get_level(Root), 1);
    EXPECT_TRUE(entry_isdir(child(Root, "grp1")));

    // a record of another magic, and a record without attributes, as the fill gets them
    entry *ep = newentry();
    ep->e_name = strdup("odd");
    // The record is built on the stack and its attribute text is a literal, so it must not be
    // freed. An attribute type that the fill does not know sets the level to -1 instead of leaving
    // the old value.
    saverec odd{};
    odd.sr_catype = 0x88888885UL;
    odd.sr_savetime = 100;
    odd.clientattr_val = (char *)"x";
    odd.clientattr_len = 1;
    medi_fillentry(&odd, ep);
    EXPECT_EQ(entry_get_level(ep), -1);
    kptest::fdcapture err2(2, dir.path() + "/stderr2");
    odd.clientattr_len = 0;
    // With no attribute bytes the fill refuses its arguments and changes nothing. The 5 is put
    // there to show that, since -1 from the call before could not be told from a new one.
    entry_set_level(ep, 5);
    medi_fillentry(&odd, ep);
    EXPECT_EQ(medi_lookupname(nullptr, ep), nullptr);
    text = err2.finish();
    EXPECT_EQ(entry_get_level(ep), 5);
    EXPECT_NE(text.find("medi_fillentry invalid arguments.\n"), std::string::npos) << text;
    EXPECT_NE(text.find("medi_lookupname invalid arguments.\n"), std::string::npos) << text;
    freeentry(ep);
}

// A SYBASE client's index needs a server name nothing here has: it is not offered, and never asked.
TEST_F(IndexBrowse, SybaseIsNotOffered)
{
    set_recover_client("syb1");
    set_client_namespace(NS_SYBASE);
    kptest::fdcapture err(2, dir.path() + "/stderr");
    errinfo *e = indexbr_init("recover");
    // The refusal comes from the set-up already, as an error that the caller owns and frees. The
    // lookup refuses as well, for callers that go on without a successful set-up, and leaves the
    // entry to its caller.
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->text, "No browsable index found for client syb1.\n");
    err_free(e);
    entry *ep = newentry();
    ep->e_name = strdup("db");
    char path[] = "/db";
    EXPECT_EQ(indexbr_lookupname(path, ep), nullptr);
    std::string text = err.finish();
    EXPECT_NE(text.find("No browsable index found for client syb1."), std::string::npos) << text;
    EXPECT_TRUE(ix.asked.empty());
    freeentry(ep);
    // The client name is global and is cleared again, as neither SetUp nor TearDown touches it.
    set_recover_client(nullptr);
}

// ---- tree helpers ----

TEST_F(IndexBrowse, ResetExpansionListMarkedAndPrune)
{
    unix_index();
    ASSERT_NO_FATAL_FAILURE(browse(NS_UNIX, 150));
    ASSERT_NE(createentries("/home", 2), nullptr);
    ASSERT_NE(createentries("/home/sub/g", 1), nullptr);
    ASSERT_NE(createentries("/etc", 2), nullptr);
    entry *home = child(Root, "home");
    entry *sub = child(home, "sub");
    entry *etc = child(Root, "etc");
    mark_entry(child(home, "f"), 1, 0);
    mark_entry(sub, 1, 0);
    // Marking a directory marks what lies below it, while the directories above only get
    // E_HASMARKS. That trail lets later walks skip the parts of the tree without marks.
    EXPECT_TRUE(child(sub, "g")->e_flags & E_MARKED);
    EXPECT_TRUE(home->e_flags & E_HASMARKS);
    EXPECT_TRUE(Root->e_flags & E_HASMARKS);

    // The collector is a lambda without captures, so it can reach a static vector but not a local
    // one. The static outlives the test, hence the clearing before its use.
    static std::vector<std::string> got;
    got.clear();
    List_marked_collect = [](const char *p) { got.push_back(p); };
    // The count of 3 is f, sub and g. Mode 2 hands each path to the collector, and mode 1 further
    // down prints it with its save time; a directory is given with a trailing slash.
    EXPECT_EQ(list_marked(Root, 2), 3);
    List_marked_collect = nullptr;
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"/home/f", "/home/sub/", "/home/sub/g"}));
    // the walk restores the marks it cleared
    EXPECT_TRUE(sub->e_flags & E_MARKED);
    kptest::fdcapture out(1, dir.path() + "/stdout");
    EXPECT_EQ(list_marked(Root, 1), 3);
    std::string text = out.finish();
    EXPECT_NE(text.find("/home/sub/g @ "), std::string::npos) << text;
    {
        // below an NDMP root the printed names leave the escaped form the tree keeps them in
        entry *f = child(home, "f");
        char marked[64];
        size_t length = 0;
        // The byte 0xe9 is not valid UTF-8 by itself, so the conversion gives it an escaped
        // spelling. The check that the two differ makes sure that the comparison at the end of
        // this block means something.
        ASSERT_EQ(kp_mbs_to_mbts(marked, "caf\xe9", sizeof marked, &length), 0u);
        ASSERT_STRNE(marked, "caf\xe9");
        char *old_name = f->e_name;
        f->e_name = strdup(marked);
        Root->e_flags |= E_NDMP;
        kptest::fdcapture ndmp(1, dir.path() + "/stdout-ndmp");
        EXPECT_EQ(list_marked(Root, 1), 3);
        std::string shown = ndmp.finish();
        // Flag and name are put back before the output is checked, so a failed expectation leaves
        // a tree that the rest of the case and the tear-down can use.
        Root->e_flags &= ~E_NDMP;
        free(f->e_name);
        f->e_name = old_name;
        EXPECT_NE(shown.find("/home/caf\xe9 @ "), std::string::npos) << shown;
        EXPECT_EQ(shown.find(marked), std::string::npos) << shown;
    }

    // a changed browse time: directories partial again, unmarked ones forget their version
    reset_expansion(Root);
    EXPECT_TRUE(Root->e_flags & E_PARTIAL);
    // home is only on the way to marks and forgets its version and ids, so it will be read anew.
    // sub and f are marked and keep theirs: the user chose those versions, and a new browse time
    // must not exchange them.
    EXPECT_EQ(home->e_savetime, 0);
    EXPECT_EQ(entry_get_fileid(home), 0u);
    EXPECT_EQ(etc->e_savetime, 0);
    EXPECT_TRUE(sub->e_flags & E_PARTIAL);
    EXPECT_EQ(sub->e_savetime, 100);
    EXPECT_EQ(child(home, "f")->e_savetime, 100);

    // pruning keeps what is marked and makes the pruned directories partial
    EXPECT_EQ(prune_entries(Root), 1);
    EXPECT_EQ(child(Root, "etc"), nullptr);
    EXPECT_EQ(child_names(home), (std::vector<std::string>{"f", "sub"}));
    // and the next walk reads the tree again at the new browse time
    Browsetime = 300;
    // At time 300 the index would offer the version of 200 as well. The walk returns the entry of
    // 100, because a marked version is kept.
    entry *f = createentries("/home/f", 1);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->e_savetime, 100); // the marked version stays
    entry *etc2 = createentries("/etc", 1);
    ASSERT_NE(etc2, nullptr);
    EXPECT_EQ(etc2->e_savetime, 100);

    // with nothing marked every child goes
    for (entry *c = Root->e_child; c != nullptr; c = c->e_next)
        c->e_flags &= ~(E_MARKED | E_HASMARKS);
    for (entry *c = home->e_child; c != nullptr; c = c->e_next)
        c->e_flags &= ~E_MARKED;
    for (entry *c = sub->e_child; c != nullptr; c = c->e_next)
        c->e_flags &= ~E_MARKED;
    sub->e_flags &= ~E_MARKED;
    // The flags are cleared by hand, without the unmarking routine, to get a tree with no mark and
    // no trail at all. E_PARTIAL is cleared as well, so that finding it set afterwards proves that
    // the pruning set it.
    Root->e_flags &= ~(E_MARKED | E_PARTIAL);
    // The result of 0 says that nothing marked was found. The root itself stays, without children
    // and partial, and the next walk can fill it again.
    EXPECT_EQ(prune_entries(Root), 0);
    EXPECT_EQ(Root->e_child, nullptr);
    EXPECT_TRUE(Root->e_flags & E_PARTIAL);
}

TEST_F(IndexBrowse, UnixMarksStopAtOtherFileSystemsUnlessForced)
{
    unix_index();
    ASSERT_NO_FATAL_FAILURE(browse(NS_UNIX, 150));
    ASSERT_NE(createentries("/home", 2), nullptr);
    ASSERT_NE(createentries("/mnt", 2), nullptr);
    entry *mounted = nullptr;
    // The full comparison finds the mounted twin alone, since the hidden one is named "mnt/".
    for (entry *c = Root->e_child; c != nullptr; c = c->e_next)
        if (strcmp(c->e_name, "mnt") == 0) mounted = c;
    ASSERT_NE(mounted, nullptr);
    ASSERT_TRUE(mounted->e_flags & E_MOUNTED);
    ASSERT_EQ(entry_get_fsid(mounted), 9u);
    // Without force the marks stay on the file system of the starting entry: home has id 1 like
    // the root, and the mounted directory has 9. With force they cross the border and also reach
    // the children behind it.
    mark_tree(Root, 0, 0);
    EXPECT_TRUE(Root->e_flags & E_MARKED);
    EXPECT_TRUE(child(Root, "home")->e_flags & E_MARKED);
    EXPECT_FALSE(mounted->e_flags & E_MARKED);
    mark_tree(Root, 0, 1);
    EXPECT_TRUE(mounted->e_flags & E_MARKED);
    EXPECT_TRUE(child(mounted, "data")->e_flags & E_MARKED);

    // an entry dropped because the index lost it goes from its directory
    entry *home = child(Root, "home");
    entry *f = child(home, "f");
    // The entry is unlinked from its directory and must not be used afterwards. The same call on
    // home changes nothing, because dropping it would take its children along.
    drop_unindexed_entry(f);
    EXPECT_EQ(child(home, "f"), nullptr);
    // one with children stays
    drop_unindexed_entry(home);
    EXPECT_EQ(child(Root, "home"), home);
}

} // namespace
