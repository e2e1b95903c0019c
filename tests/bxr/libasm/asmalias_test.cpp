// Mount-point aliases: the mapping of walked paths back to the original
// mount point (one table of cases), the pair list rules and the rewrite of
// loaded folder rules.
#include "bxr/lib/idlist.h"
#include "bxr/libasm/asmalias.h"
#include "bxr/libasm/asmproto.h"
#include "bxr/libasm/asmrules.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <string>

namespace
{

// The mount-pair list is shared by the whole process, so the destructor empties it at scope end,
// even when an ASSERT returns early from the test.
struct pairs_guard {
    ~pairs_guard() { asm_free_mntpairs(); }
};

TEST(AsmAlias, MapsPathsUnderTheAliasToTheOriginal)
{
    // A match must end at a separator, slash or backslash, so /snap/fs1x stays as it is. A parent
    // of the alias such as /snap maps to the original itself, but the root does not. An original
    // of "/" gives "/a", not "//a".
    struct {
        const char *alias, *orig, *path, *want;
    } cases[] = {
        {"/snap/fs1", "/data", "/snap/fs1/a/b", "/data/a/b"},
        {"/snap/fs1", "/data", "/snap/fs1", "/data"},
        {"/snap/fs1", "/data", "/snap/fs1x", "/snap/fs1x"},
        {"/snap/fs1", "/data", "/snap", "/data"},
        {"/snap/fs1", "/data", "/", "/"},
        {"/snap/fs1", "/data", "/other/f", "/other/f"},
        {"/snap/fs1", "/data", "/SNAP/fs1/a", "/SNAP/fs1/a"},
        {"/snap/fs1", "/data", "/snap/fs1\\w", "/data\\w"},
        {"/snap/fs1", "/", "/snap/fs1/a", "/a"},
    };
    for (const auto &c : cases) {
        pairs_guard g;
        ASSERT_EQ(asm_add_mntpair(c.alias, c.orig), 1);
        EXPECT_STREQ(asm_map_alias_path(c.path), c.want) << c.path;
    }
    EXPECT_STREQ(asm_map_alias_path("/snap/fs1/a"), "/snap/fs1/a"); // no pairs: unchanged
}

TEST(AsmAlias, LongestAliasFirstAndDuplicatesRefused)
{
    pairs_guard g;
    EXPECT_EQ(asm_add_mntpair("/s", "/one"), 1);
    EXPECT_EQ(asm_add_mntpair("/s/deeper", "/two"), 1);
    EXPECT_EQ(asm_add_mntpair("/x", "/ONE"), 0);          // same original, other case
    EXPECT_EQ(asm_add_mntpair("/S/DEEPER", "/three"), 0); // same alias of the same length
    // The shorter alias /s also fits this path and would give /one/deeper/f, so the order of the
    // list decides the result.
    EXPECT_STREQ(asm_map_alias_path("/s/deeper/f"), "/two/f");
    EXPECT_STREQ(asm_map_alias_path("/s/f"), "/one/f");
    int n = 0;
    // The array ends with a null entry, and both the strings and the array belong to the caller.
    char **all = asm_alias_mnt_array(&n);
    ASSERT_EQ(n, 2);
    EXPECT_STREQ(all[0], "/s/deeper");
    EXPECT_STREQ(all[1], "/s");
    EXPECT_EQ(all[2], nullptr);
    for (int i = 0; i < n; i++)
        free(all[i]);
    free(all);
}

asm_proto *proto(const char *dir)
{
    asm_proto *p = (asm_proto *)calloc(1, sizeof *p);
    asm_proto_set_dir(p, strdup(dir));
    return p;
}

// Gives the hash chain of a folder rule, which depends on the path's length alone: "/data" has 5
// characters and lands in chain 4 % ASM_PROTO_HASH.
int chain(const char *dir)
{
    return (int)((strlen(dir) - 1) % ASM_PROTO_HASH);
}

TEST(AsmAlias, FolderRulesMoveToTheAliasFolder)
{
    pairs_guard g;
    asm_t *t = get_asm_t_varp();
    asm_t_free_protos(t);
    ASSERT_EQ(asm_add_mntpair("/snap/fs1", "/data"), 1);
    // The rules are stored straight into the chain heads, so their lengths (10, 5 and 4) must fall
    // into different chains or one would replace another.
    t->proto_hash[chain("/data/home")] = proto("/data/home");
    t->proto_hash[chain("/data")] = proto("/data");
    t->proto_hash[chain("/etc")] = proto("/etc");
    t->proto_wildcards = proto("/DATA/*.o");
    set_alias_protospec(t->aliases);
    ASSERT_NE(t->proto_hash[chain("/snap/fs1/home")], nullptr);
    EXPECT_STREQ(t->proto_hash[chain("/snap/fs1/home")]->proto_dir, "/snap/fs1/home");
    ASSERT_NE(t->proto_hash[chain("/snap/fs1")], nullptr);
    EXPECT_STREQ(t->proto_hash[chain("/snap/fs1")]->proto_dir, "/snap/fs1");
    // A renamed rule has a new length and so needs a new chain; left in the old one, a lookup by
    // its new name would miss it.
    EXPECT_EQ(t->proto_hash[chain("/data/home")], nullptr);
    EXPECT_EQ(t->proto_hash[chain("/data")], nullptr);
    EXPECT_STREQ(t->proto_hash[chain("/etc")]->proto_dir, "/etc");
    EXPECT_STREQ(t->proto_wildcards->proto_dir, "/snap/fs1/*.o");
    // the moved rules are found under their new folder, whose end moved with it
    EXPECT_EQ(asm_pslookup("/snap/fs1/home", nullptr), t->proto_hash[chain("/snap/fs1/home")]);
    EXPECT_EQ(asm_pslookup("/data/home", nullptr), nullptr);
    asm_t_free_protos(t);
}

} // namespace
