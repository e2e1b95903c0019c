// The direntry cache: a child is found whatever trailing separators either
// name carries, also beside names that sort between its spellings; exact
// names are added once and removed exactly; a rebuilt cache holds the whole
// entry list; and deeper paths are climbed first.
#include "bxr/save/connectdirs.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string>
#include <vector>

namespace
{

struct folder {
    asm_sv sv;
    folder(std::initializer_list<std::pair<const char *, unsigned long>> entries)
    {
        asm_sv_init(&sv);
        for (auto &e : entries) {
            asm_sv_add_entry(&sv, e.first, e.second);
            if (sv.sv_direl_cache == nullptr)
                direl_cache_rebuild(&sv);
            else
                add_direntry(&sv);
        }
    }
    ~folder()
    {
        discard_direl_cache(&sv.sv_direl_cache);
        asm_sv_free_entries(&sv);
    }
    // The file id of the entry the look-up finds, or -1.
    long find(const char *name)
    {
        auto *e = (ndirentry *)htable_search_cmp(sv.sv_direl_cache, name, direl_cache_name_cmp);
        return e == nullptr ? -1 : (long)e->fileno;
    }
};

TEST(DirelCache, FindsAChildWhateverItsSeparators)
{
    // "a ec" shares the bucket of "a" and sorts before "a/" by strcmp.
    folder f{{"a ec", 1}, {"a/", 2}, {"a.b", 3}, {"mnt//", 4}, {"file", 5}, {"a0", 6}};
    struct {
        const char *look;
        long fileno;
    } cases[] = {{"a", 2},    {"a//", 2},   {"a ec", 1}, {"a.b/", 3}, {"mnt", 4},
                 {"mnt/", 4}, {"file/", 5}, {"a0", 6},   {"b", -1},   {"a.", -1}};
    for (auto &c : cases)
        EXPECT_EQ(f.find(c.look), c.fileno) << c.look;
    EXPECT_EQ(direl_cache_hash("a"), direl_cache_hash("a//"));
    EXPECT_EQ(direl_cache_hash("a"), direl_cache_hash("a ec"));
    EXPECT_EQ(direl_cache_hash("/"), direl_cache_hash("//"));
    EXPECT_NE(direl_cache_hash("/"), direl_cache_hash(""));
}

TEST(DirelCache, ExactNamesAreAddedOnceAndRemovedExactly)
{
    folder f{{"x/", 7}};
    ndirentry again = {(char *)"x/", 8, nullptr};
    EXPECT_EQ(direl_cache_add(f.sv.sv_direl_cache, &again), 0);
    EXPECT_EQ(htable_count(f.sv.sv_direl_cache), 1);
    EXPECT_EQ(f.find("x"), 7);
    ndirentry plain = {(char *)"x", 9, nullptr};
    EXPECT_EQ(direl_cache_remove(f.sv.sv_direl_cache, &plain), 49);
    EXPECT_EQ(direl_cache_remove(f.sv.sv_direl_cache, f.sv.entries), 0);
    EXPECT_EQ(f.find("x"), -1);
    EXPECT_EQ(direl_cache_add(nullptr, &plain), 31);
    EXPECT_EQ(direl_cache_remove(nullptr, &plain), 49);
}

TEST(DirelCache, ARebuildHoldsTheWholeListAndRemovalFreesIt)
{
    folder f{};
    for (int i = 0; i < 1000; i++)
        asm_sv_add_entry(&f.sv, ("e" + std::to_string(i) + (i % 3 ? "" : "/")).c_str(), (unsigned long)i);
    direl_cache_rebuild(&f.sv);
    ASSERT_NE(f.sv.sv_direl_cache, nullptr);
    EXPECT_EQ(htable_count(f.sv.sv_direl_cache), 1000);
    EXPECT_EQ(f.find("e999"), 999);
    EXPECT_EQ(f.find("e300//"), 300);
    direl_cache_remove_list(f.sv.sv_direl_cache, f.sv.entries);
    f.sv.entries = nullptr;
    f.sv.entries_tail = &f.sv.entries;
    EXPECT_EQ(htable_count(f.sv.sv_direl_cache), 0);
}

TEST(PathDepth, DeeperPathsComeFirstThenByName)
{
    std::vector<const char *> paths = {"/a/x", "/a/b/c", "/z", "/a/b", "/a/b/a"};
    qsort(paths.data(), paths.size(), sizeof(char *), pathdepth_cmp);
    std::string got;
    for (const char *p : paths)
        got += std::string(p) + " ";
    EXPECT_EQ(got, "/a/b/a /a/b/c /a/b /a/x /z ");
}

} // namespace
