// Folder entry lists and checkpoint restart: list edits keep the tail at the end,
// checkpoint_compare's cases in one table, sorted folder reads, and a save interrupted
// and restarted from its checkpoint that saves every entry of the tree exactly once
// (compared with find's list of the tree).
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
    EXPECT_EQ(sv.entries_tail, &sv.entries);
    for (const char *n : {"a", "b", "c"})
        ASSERT_EQ(createdirentry(&sv, n, 7), 1);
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
        int cmp = 99, equal = 99;
        EXPECT_EQ(checkpoint_compare(c.entry, c.target, c.folder, &cmp, &equal), c.result) << c.entry;
        if (c.result == 3) {
            EXPECT_EQ((cmp > 0) - (cmp < 0), c.sign) << c.entry;
            EXPECT_EQ(equal, c.equal) << c.entry;
        }
    }
    int cmp = 0;
    EXPECT_EQ(checkpoint_compare("/a", "/b", 0, nullptr, &cmp), 5);
    EXPECT_EQ(checkpoint_compare("/a", "/b", 0, &cmp, nullptr), 5);
}

TEST(AsmDirlist, ReadSortedGrowsAndOrdersByStrcmp)
{
    kptest::tempdir d;
    std::vector<std::string> want{".", ".."};
    for (int i = 0; i < 31; i++) {
        std::string n = (i % 2 ? "x" : "X") + std::to_string(i);
        std::ofstream(d.path() + "/" + n) << "";
        want.push_back(n);
    }
    std::sort(want.begin(), want.end());
    void *h = nullptr;
    ASSERT_TRUE(asm_opendir(d.path().c_str(), &h));
    struct dirent **arr = nullptr;
    int n = asm_read_sorted(h, &arr);
    asm_closedir(h);
    ASSERT_EQ(n, 33);
    std::vector<std::string> got;
    for (int i = 0; i < n; i++)
        got.push_back(arr[i]->d_name);
    EXPECT_EQ(got, want);
    free_sorted_entries(arr, n);
    EXPECT_EQ(asm_read_sorted(h, nullptr), -1);
}

// A save routine that fails fatally after a number of saved files: the interruption.
int Saves_left = -1;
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

    for (int cut = 1; cut <= 8; cut++) {
        asm_sv sv;
        asm_sv_init(&sv);
        sv.sv_ckpt_sorted = 1;
        sv.vec.save_routine = interrupting_save;
        Saves_left = cut;
        std::vector<char> first;
        EXPECT_EQ(savetree::save(sv, r, first), ASM_WALK_FATAL) << cut;
        std::vector<savetree::record> a;
        ASSERT_TRUE(savetree::read(first, a));
        ASSERT_EQ(a.size(), (size_t)cut);
        std::string target = a.back().name;

        asm_sv again;
        asm_sv_init(&again);
        again.sv_ckpt_target = target.c_str();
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
                if (n.size() > 1 && n.back() == '/') n.pop_back();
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
            n.pop_back();
            want[n] = 1;
        }
        pclose(p);
        EXPECT_EQ(seen, want) << "cut after " << cut << ", target " << target;
    }
}

} // namespace
