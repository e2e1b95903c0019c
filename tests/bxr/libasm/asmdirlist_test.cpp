// Folder entry lists and checkpoint restart: list edits keep the tail at the end,
// checkpoint_compare's cases in one table, sorted folder reads, and a save interrupted
// and restarted from its checkpoint that saves every entry of the tree exactly once
// (compared with find's list of the tree).
#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/media/index.h"
#include "bxr/libasm/asmdirlist.h"
#include "bxr/libasm/asmfops.h"
#include "tests/bxr/libasm/savetree.h"
#include "tests/support/tempdir.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <stdio.h>

namespace
{

// Follows next from the head, so the result also shows the order in which the entries were
// appended.
std::vector<std::string> names(const asm_sv &sv)
{
    std::vector<std::string> v;
    for (ndirentry *e = sv.entries; e != nullptr; e = e->next)
        v.push_back(e->name);
    return v;
}

TEST(AsmDirlist, RemoveKeepsAppendsAtTheEnd)
{
    asm_sv sv;
    asm_sv_init(&sv);
    ASSERT_EQ(createdirentry(&sv, "only", 1), 1);
    asm_remove_direntry(&sv, "only");
    EXPECT_EQ(sv.entries, nullptr);
    // entries_tail holds the address of the pointer the next append fills. With the list empty
    // that must be the head itself, not a field of the node just removed.
    EXPECT_EQ(sv.entries_tail, &sv.entries);
    for (const char *n : {"a", "b", "c"})
        ASSERT_EQ(createdirentry(&sv, n, 7), 1);
    // Taking out b and then c moves the end of the list back to a. The append of d that follows
    // works only if the tail was moved along: the result has to be a, d.
    asm_remove_direntry(&sv, "b"); // the entry before the last
    asm_remove_direntry(&sv, "c"); // the last
    ASSERT_EQ(createdirentry(&sv, "d", 9), 1);
    asm_remove_direntry(&sv, "zz"); // no match changes nothing
    EXPECT_EQ(names(sv), (std::vector<std::string>{"a", "d"}));
    ASSERT_NE(asm_find_direntry(&sv, "d"), nullptr);
    EXPECT_EQ(asm_find_direntry(&sv, "d")->fileno, 9u);
    EXPECT_EQ(asm_find_direntry(&sv, "a")->fileno, 7u);
    EXPECT_EQ(asm_find_direntry(&sv, "b"), nullptr);
    asm_free_direntries(sv.entries);
}

TEST(AsmDirlist, CheckpointCompareCases)
{
    // folder tells whether entry is a folder. The first two rows differ in it alone: /a/b can lead
    // down to /a/b/c only as a folder, so the result is 3 for a folder and 5 for a file.
    struct {
        const char *entry, *target;
        int folder, result, sign, equal;
    } cases[] = {
        {"/a/b", "/a/b/c", 1, 3, 0, 0}, // on the way to the target
        {"/a/b", "/a/b/c", 0, 5, 0, 0}, // a file where the target has a folder
        {"/a/b/c", "/a/b", 0, 0, 0, 0}, // inside the target folder
        {"/a/c/d", "/a/b", 0, 5, 1, 0}, // deeper than a target it sorts after
        {"/a/c", "/a/b", 0, 3, 1, 0},   // past the target
        {"/a/a", "/a/b/", 1, 3, -1, 0}, // before the target
        {"/a/b/", "/a/b", 1, 3, 0, 1},  // the target itself
    };
    for (const auto &c : cases) {
        // Both start at 99, a value no row expects, so a result of 3 that leaves them unset is
        // noticed.
        int cmp = 99, equal = 99;
        EXPECT_EQ(checkpoint_compare(c.entry, c.target, c.folder, &cmp, &equal), c.result) << c.entry;
        if (c.result == 3) {
            // Reduces cmp to -1, 0 or 1, since the table holds the direction of the comparison and
            // not its size.
            EXPECT_EQ((cmp > 0) - (cmp < 0), c.sign) << c.entry;
            EXPECT_EQ(equal, c.equal) << c.entry;
        }
    }
    int cmp = 0;
    // Each of the two result pointers is required; leaving out either one gives 5.
    EXPECT_EQ(checkpoint_compare("/a", "/b", 0, nullptr, &cmp), 5);
    EXPECT_EQ(checkpoint_compare("/a", "/b", 0, &cmp, nullptr), 5);
}

TEST(AsmDirlist, ReadSortedGrowsAndOrdersByStrcmp)
{
    kptest::tempdir d;
    std::vector<std::string> want{".", ".."};
    for (int i = 0; i < 31; i++) {
        // Gives X0, x1, X2 and so on. In byte order capitals come before small letters and X10
        // before X2, so neither creation order nor an order that ignores case would pass.
        std::string n = (i % 2 ? "x" : "X") + std::to_string(i);
        std::ofstream(d.path() + "/" + n) << "";
        want.push_back(n);
    }
    std::sort(want.begin(), want.end());
    void *h = nullptr;
    ASSERT_TRUE(asm_opendir(d.path().c_str(), &h));
    struct dirent **arr = nullptr;
    int n = asm_read_sorted(h, &arr);
    // The array is read after the folder is closed, so its entries must not depend on the open
    // handle.
    asm_closedir(h);
    // 31 files together with "." and "..".
    ASSERT_EQ(n, 33);
    std::vector<std::string> got;
    for (int i = 0; i < n; i++)
        got.push_back(arr[i]->d_name);
    EXPECT_EQ(got, want);
    // Takes the count as well, because the array and its n entries are released together.
    free_sorted_entries(arr, n);
    EXPECT_EQ(asm_read_sorted(h, nullptr), -1);
}

// A save routine that fails fatally after a number of saved files: the interruption.
int Saves_left = -1;
// Saves_left at -1 lets every call through. A positive count is lowered before each save: with 3,
// three calls reach asm_save_file and the fourth returns ASM_WALK_FATAL without writing a record.
int interrupting_save(asm_sv *sv, uca *u, void *st)
{
    if (Saves_left == 0) return ASM_WALK_FATAL;
    if (Saves_left > 0) Saves_left--;
    return asm_save_file(sv, u, st);
}

TEST(AsmDirlist, RestartFromCheckpointSavesEveryEntryOnce)
{
    kptest::tempdir d;
    std::string r = d.path() + "/tree";
    ASSERT_EQ(mkdir(r.c_str(), 0755), 0);
    for (const char *dir : {"/B", "/a", "/a/m", "/a/m/deep", "/c"})
        ASSERT_EQ(mkdir((r + dir).c_str(), 0755), 0);
    for (const char *f : {"/Z", "/B/1", "/a/f1", "/a/f2", "/a/m/x", "/a/m/deep/y", "/a/z", "/c/q", "/e"})
        std::ofstream(r + f) << f;

    // The tree has 15 entries, nine files and six folders with its root, so even the cut after 8
    // leaves work for the second run.
    for (int cut = 1; cut <= 8; cut++) {
        asm_sv sv;
        asm_sv_init(&sv);
        // A restart takes the target as a position in the walk, so the interrupted run has to
        // visit the names in sorted order for that position to divide done from not done.
        sv.sv_ckpt_sorted = 1;
        sv.vec.save_routine = interrupting_save;
        Saves_left = cut;
        std::vector<char> first;
        EXPECT_EQ(savetree::save(sv, r, first), ASM_WALK_FATAL) << cut;
        std::vector<savetree::record> a;
        ASSERT_TRUE(savetree::read(first, a));
        ASSERT_EQ(a.size(), (size_t)cut);
        // The last complete record of the first run is the checkpoint.
        std::string target = a.back().name;

        asm_sv again;
        asm_sv_init(&again);
        // The walker gets a bare pointer into target, so the string has to stay alive and
        // unchanged until the second save is over.
        again.sv_ckpt_target = target.c_str();
        // Lifts the limit left at 0 by the first run; otherwise the second would stop at its first
        // save.
        Saves_left = -1;
        again.vec.save_routine = interrupting_save;
        std::vector<char> second;
        EXPECT_EQ(savetree::save(again, r, second), ASM_WALK_SAVED) << cut;
        std::vector<savetree::record> b;
        ASSERT_TRUE(savetree::read(second, b));

        std::map<std::string, int> seen;
        for (const auto *v : {&a, &b})
            for (const savetree::record &rec : *v) {
                std::string n = rec.name;
                // Folder records end in a slash and find prints none. The length test keeps a bare
                // "/" from becoming empty.
                if (n.size() > 1 && n.back() == '/') n.pop_back();
                // Counts instead of marking, so that an entry saved by both runs shows up as 2
                // against the 1 in want.
                seen[n]++;
            }
        // every path find lists is saved once in the two runs together
        std::string cmd = "find '" + r + "'";
        FILE *p = popen(cmd.c_str(), "r");
        ASSERT_NE(p, nullptr);
        std::map<std::string, int> want;
        char line[4096];
        while (fgets(line, sizeof line, p) != nullptr) {
            std::string n = line;
            // Drops the newline that fgets keeps.
            n.pop_back();
            want[n] = 1;
        }
        pclose(p);
        // Comparing whole maps catches a missed entry, a doubled one and one that find does not
        // know.
        EXPECT_EQ(seen, want) << "cut after " << cut << ", target " << target;
    }
}

} // namespace

namespace
{

// An index whose prefix lookup hands out the records of `pages`, one page per call.
struct prefix_index {
    // The loader under test has to follow the cursor through all pages; a name "<null>" stands for
    // a null record pointer.
    std::vector<std::vector<std::pair<std::string, unsigned long>>> pages; // name, file id (0: none)
    size_t next = 0;
    std::vector<int64_t> times; // save times of the last call
    uint32_t level = 0, max = 0;
    std::string path;
} g_ix;

// Allocates a record the way a lookup result holds it. File id 0 leaves the client attributes out.
// The name's last character is looked at only with a nonzero id, so the empty name in the table
// must keep id 0.
saverec *index_record(const std::string &name, unsigned long fileid)
{
    saverec *r = (saverec *)calloc(1, sizeof *r);
    r->sr_filename = strdup(name.c_str());
    if (fileid != 0) {
        unixattr ua{};
        // The trailing slash alone decides between folder and regular file.
        bool dir = name.back() == '/';
        ua.type = dir ? 2 : 1;
        ua.mode = dir ? (S_IFDIR | 0755) : (S_IFREG | 0644);
        ua.nlink = 1;
        ua.fileid = fileid;
        char buf[512];
        XDR x;
        __krzm_xdrmem_create(&x, buf, sizeof buf, XDR_ENCODE);
        EXPECT_TRUE(xdr_unixattr(&x, &ua));
        // The encoded length is the position reached in buf, and just that many bytes are copied
        // to the record.
        r->clientattr_len = xdr_getpos(&x);
        r->clientattr_val = (char *)malloc(r->clientattr_len);
        memcpy(r->clientattr_val, buf, r->clientattr_len);
        r->sr_catype = CATYPE_UNIX_2;
        xdr_destroy(&x);
    }
    return r;
}

// Notes the arguments of the call for the checks afterwards, hands out the next page and returns
// null for success. A cursor that is not null on return tells the caller to ask again.
errinfo *prefix_lookup(index_handle *, uint32_t, int64_t *times, uint32_t ntimes, index_key_result *key,
                       uint32_t level, int, uint32_t max, bxrfx_last **cursor)
{
    g_ix.times.assign(times, times + ntimes);
    g_ix.level = level;
    g_ix.max = max;
    g_ix.path = key->ikr_key.path;
    const auto &page = g_ix.pages[g_ix.next++];
    key->ikr_recs.idxrec6a_len = (uint32_t)page.size();
    // One slot more than needed, so that an empty page still asks calloc for a nonzero size.
    key->ikr_recs.idxrec6a_val = (idxrec6p *)calloc(page.size() + 1, sizeof(idxrec6p));
    for (size_t i = 0; i < page.size(); i++)
        key->ikr_recs.idxrec6a_val[i] =
            page[i].first == "<null>" ? nullptr : index_record(page[i].first, page[i].second);
    // next has been advanced already. With two pages the first call sees 1 < 2 and leaves a
    // cursor; the second sees 2, frees it and sets it to null.
    if (g_ix.next < g_ix.pages.size()) {
        if (*cursor == nullptr) *cursor = (bxrfx_last *)calloc(1, sizeof(bxrfx_last));
    } else {
        free(*cursor);
        *cursor = nullptr;
    }
    return nullptr;
}

TEST(AsmDirlist, CheckpointEntriesFromTheIndex)
{
    index_funcs funcs;
    memset(&funcs, 0, sizeof funcs);
    funcs.index_lookup_by_prefix_in_timelist = prefix_lookup;
    index_handle h;
    memset(&h, 0, sizeof h);
    h.funcs = &funcs;
    // s1 leads to s2, so the save times must reach the index as 100, 200, and the matching list
    // length is 2.
    asm_sslist s2 = {200, nullptr}, s1 = {100, &s2};

    // Names are stored relative to the folder: "/r/d/sub/" becomes "sub/", slash included. In the
    // second row the empty name stops the load, so a stays in the list, b is not added and the
    // error is returned.
    struct {
        std::vector<std::vector<std::pair<std::string, unsigned long>>> pages;
        std::vector<std::string> entries;   // names added, in order
        std::vector<unsigned long> filenos; // their file numbers
        int msg;                            // message of the error, 0 none; -1 EINVAL
    } cases[] = {
        {{{{"/r/d/sub/", 42}, {"/r/d/f", 7}}, {{"/r/d/noattr", 0}}}, {"sub/", "f", "noattr"}, {42, 7, 0}, 0},
        {{{{"/r/d/a", 3}, {"", 0}, {"/r/d/b", 4}}}, {"a"}, {3}, 87342},
        {{{{"<null>", 0}}}, {}, {}, -1},
    };
    for (const auto &c : cases) {
        // Resets next to 0 as well; otherwise a row would go on from the page where the last one
        // stopped.
        g_ix = prefix_index{};
        g_ix.pages = c.pages;
        asm_sv sv;
        asm_sv_init(&sv);
        sv.vec.index = &h;
        sv.vec.sslist = &s1;
        sv.vec.sslist_len = 2;
        errinfo *e = load_checkpoint_entries(&sv, "/r/d/");
        if (c.msg == 0) {
            EXPECT_EQ(e, nullptr) << (e ? e->text : "");
        } else if (c.msg > 0) {
            ASSERT_NE(e, nullptr);
            EXPECT_EQ(e->stx.msgnum, c.msg);
        } else {
            ASSERT_NE(e, nullptr);
            // Only the last three decimal digits of the code are compared with the errno value.
            EXPECT_EQ(e->code % 1000, EINVAL);
        }
        EXPECT_EQ(names(sv), c.entries);
        std::vector<unsigned long> nos;
        for (ndirentry *d = sv.entries; d != nullptr; d = d->next)
            nos.push_back(d->fileno);
        EXPECT_EQ(nos, c.filenos);
        EXPECT_EQ(g_ix.times, (std::vector<int64_t>{100, 200}));
        EXPECT_EQ(g_ix.level, 1u);
        EXPECT_EQ(g_ix.max, 100u);
        EXPECT_EQ(g_ix.path, "/r/d/");
        asm_sv_free_entries(&sv);
    }

    // the list's length disagrees with its count; no session; no path
    asm_sv sv;
    asm_sv_init(&sv);
    sv.vec.index = &h;
    sv.vec.sslist = &s1;
    // The list has two nodes. A length of 1 here and of 3 below are both refused with the same
    // message, so neither a shorter nor a longer list passes.
    sv.vec.sslist_len = 1;
    errinfo *e = load_checkpoint_entries(&sv, "/r/d/");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->stx.msgnum, 74196);
    sv.vec.sslist_len = 3;
    e = load_checkpoint_entries(&sv, "/r/d/");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->stx.msgnum, 74196);
    EXPECT_NE(load_checkpoint_entries(&sv, nullptr), nullptr);
    sv.vec.index = nullptr;
    // Puts the right length back, so that the missing index is the only reason left for the error.
    sv.vec.sslist_len = 2;
    EXPECT_NE(load_checkpoint_entries(&sv, "/r/d/"), nullptr);
}

// An index that answers each folder's prefix lookup with what the first run saved directly below it.
std::vector<savetree::record> g_saved;
// Rebuilds one folder's content from g_saved and answers in a single page, leaving the cursor
// null.
errinfo *saved_lookup(index_handle *, uint32_t, int64_t *, uint32_t, index_key_result *key, uint32_t, int,
                      uint32_t, bxrfx_last **cursor)
{
    std::string folder = key->ikr_key.path;
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    std::vector<idxrec6p> recs;
    unsigned long id = 1000;
    for (const savetree::record &r : g_saved) {
        std::string n = r.name;
        bool dir = n.size() > 1 && n.back() == '/';
        if (dir) n.pop_back();
        // Compares the part before the last slash with the folder, which picks direct children
        // only: for /t/a the record /t/a/f1 fits and /t/a/m/x does not. Folders get their slash
        // back because index_record tells them by it.
        if (n.substr(0, n.rfind('/')) == folder) recs.push_back(index_record(n + (dir ? "/" : ""), id++));
    }
    key->ikr_recs.idxrec6a_len = (uint32_t)recs.size();
    key->ikr_recs.idxrec6a_val = (idxrec6p *)calloc(recs.size() + 1, sizeof(idxrec6p));
    std::copy(recs.begin(), recs.end(), key->ikr_recs.idxrec6a_val);
    free(*cursor);
    *cursor = nullptr;
    return nullptr;
}

TEST(AsmDirlist, RestartNamesWhatTheInterruptedSaveRecorded)
{
    kptest::tempdir d;
    std::string r = d.path() + "/tree";
    // The empty name comes first, since it makes the root the other two are created in.
    for (const char *dir : {"", "/a", "/c"})
        ASSERT_EQ(mkdir((r + dir).c_str(), 0755), 0);
    for (const char *f : {"/a/f1", "/a/f2", "/a/f3", "/e"})
        std::ofstream(r + f) << f;

    asm_sv sv;
    asm_sv_init(&sv);
    sv.sv_ckpt_sorted = 1;
    sv.vec.save_routine = interrupting_save;
    Saves_left = 2; // a/f1 and a/f2 are saved, then the save stops
    std::vector<char> first;
    EXPECT_EQ(savetree::save(sv, r, first), ASM_WALK_FATAL);
    g_saved.clear();
    ASSERT_TRUE(savetree::read(first, g_saved));
    ASSERT_EQ(g_saved.size(), 2u);
    std::string target = g_saved.back().name;
    ASSERT_EQ(target, r + "/a/f2");
    // Gone before the restart: the save set still holds it, so a's record must name it.
    ASSERT_EQ(unlink((r + "/a/f1").c_str()), 0);

    index_funcs funcs;
    memset(&funcs, 0, sizeof funcs);
    funcs.index_lookup_by_prefix_in_timelist = saved_lookup;
    index_handle h;
    memset(&h, 0, sizeof h);
    h.funcs = &funcs;
    asm_sslist s1 = {100, nullptr};
    asm_sv again;
    asm_sv_init(&again);
    // No sorted flag is set on this run; the target is what makes it a restart. As above, target
    // must outlive the save.
    again.sv_ckpt_target = target.c_str();
    again.vec.index = &h;
    again.vec.sslist = &s1;
    again.vec.sslist_len = 1;
    Saves_left = -1;
    again.vec.save_routine = interrupting_save;
    std::vector<char> second;
    EXPECT_EQ(savetree::save(again, r, second), ASM_WALK_SAVED);
    std::vector<savetree::record> b;
    ASSERT_TRUE(savetree::read(second, b));

    // Keyed by the folder's name without its slash, so that the lookups at the end can use plain
    // paths.
    std::map<std::string, std::vector<std::string>> folders; // folder -> its entry names, sorted
    for (const savetree::record &rec : b) {
        if (rec.exttype != 4) continue;
        std::string n = rec.name;
        if (n.size() > 1 && n.back() == '/') n.pop_back();
        for (std::string e : rec.entries) {
            if (e.size() > 1 && e.back() == '/') e.pop_back();
            folders[n].push_back(e);
        }
        // The order in which a record lists its names is not under test, only which names and how
        // often.
        std::sort(folders[n].begin(), folders[n].end());
    }
    // f1 is known from the index alone, f3 from the disk alone, and f2 from both, so f2 shows that
    // the two sources are merged without a double.
    EXPECT_EQ(folders[r + "/a"], (std::vector<std::string>{"..", "f1", "f2", "f3"})) << "each name once";
    EXPECT_EQ(folders[r], (std::vector<std::string>{"..", "a", "c", "e"}));
}

} // namespace
