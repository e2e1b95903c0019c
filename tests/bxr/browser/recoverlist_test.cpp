// The recover list built from the marks of hand-made browse trees: one group
// per save time in ascending order, adjacent save-stream ranges merged into
// one chunk, blocks of at most 4096 chunks, the counters and estimates,
// entries without a save time counted as unexpanded, hard links replaced by
// their holder, the file-id hash, the common path of the requested files and
// the client name made fit for file names; a rebuild while a recover runs
// counts no file twice.
#include "bxr/browser/recoverlist.h"
#include "bxr/browser/recoversession.h"
#include "bxr/lib/bxr_varp.h"
#include "bxr/libasm/asm_t.h"
#include "liblocal/kp_lock.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <vector>

namespace
{

struct file {
    const char *name;
    int64_t savetime;
    uint64_t offset, length;
    uint64_t size = 10;
};

class RecoverList : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        free_recover_list();
        Recover = recover_state{};
        set_client_namespace(NS_UNIX);
        *asm_mode_ptr() = 'r';
        Root = newentry();
        Root->e_name = strdup("/");
        Root->e_type = ET_DIR;
    }
    void TearDown() override
    {
        free_recover_list();
        free(Recover.common_path);
        Recover = recover_state{};
        free_entries(&Root->e_child);
        freeentry(Root);
        Root = nullptr;
    }
    // A marked file directly under the root.
    entry *add(const file &f, uint32_t flags = E_MARKED)
    {
        entry *ep = newentry();
        ep->e_name = strdup(f.name);
        ep->e_type = ET_REG;
        ep->e_savetime = f.savetime;
        ep->e_offset = f.offset;
        ep->e_length = f.length;
        ep->e_size = f.size;
        ep->e_flags = flags;
        return dirsortadd(Root, ep);
    }
    // The chunks of each group as "time:offset+length ..." with "|" between blocks.
    static std::string chunks()
    {
        std::string s;
        for (rlist_t *g = Recover.recover_list; g != nullptr; g = g->next) {
            s += std::to_string(g->first) + ":";
            for (rchnk_t *b = g->chunks; b != nullptr; b = b->next) {
                for (uint32_t i = 0; i < b->chunks_len; i++)
                    s += " " + std::to_string(b->chunks_val[i].start) + "+" +
                         std::to_string(b->chunks_val[i].end);
                if (b->next != nullptr) s += " |";
            }
            s += ";";
        }
        return s;
    }
};

TEST_F(RecoverList, AdjacentRangesMergeAndGapsOpenChunks)
{
    struct {
        std::vector<file> files;
        const char *want;
    } cases[] = {
        {{{"a", 100, 0, 100}, {"b", 100, 100, 50}}, "100: 0+150;"},
        {{{"a", 100, 0, 100}, {"b", 100, 101, 10}}, "100: 0+100 101+10;"},
        // order in the tree does not matter: the group is sorted by offset
        {{{"a", 100, 300, 5}, {"b", 100, 0, 300}, {"c", 100, 400, 1}}, "100: 0+305 400+1;"},
        // groups by save time, ascending
        {{{"a", 300, 0, 10}, {"b", 100, 0, 10}, {"c", 200, 10, 10}}, "100: 0+10;200: 10+10;300: 0+10;"},
    };
    for (auto &c : cases) {
        free_entries(&Root->e_child);
        for (const file &f : c.files)
            add(f);
        // prepare_recover zeroes the file count; the list alone does not
        Recover.n.total_files = 0;
        build_recover_list(nullptr);
        EXPECT_EQ(chunks(), c.want);
        EXPECT_EQ(Recover.n.total_files, c.files.size());
        uint64_t need = 0;
        for (const file &f : c.files)
            need += f.length;
        EXPECT_EQ(Recover.n.space_needed, need);
        EXPECT_EQ(Recover.n.space_asked, need);
        // a file save set's id is zero once every entry is placed
        for (rlist_t *g = Recover.recover_list; g != nullptr; g = g->next)
            for (uint8_t byte : g->ssid.bytes)
                EXPECT_EQ(byte, 0);
        for (auto &f : c.files) {
            int where;
            entry **l = find_child(f.name, Root, &where);
            ASSERT_EQ(where, 0);
            EXPECT_NE((*l)->e_flags & E_REQUESTED, 0u);
        }
    }
}

TEST_F(RecoverList, FiveThousandRangesFillTwoBlocks)
{
    for (int i = 0; i < 5000; i++) {
        std::string n = "f" + std::to_string(i);
        file f{n.c_str(), 100, (uint64_t)i * 10, 5};
        add(f);
    }
    build_recover_list(nullptr);
    ASSERT_NE(Recover.recover_list, nullptr);
    rchnk_t *b = Recover.recover_list->chunks;
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->chunks_len, 4096u);
    ASSERT_NE(b->next, nullptr);
    EXPECT_EQ(b->next->chunks_len, 904u);
    EXPECT_EQ(b->next->next, nullptr);
    EXPECT_EQ(rlist_block_count(Recover.recover_list), 2u);
    EXPECT_EQ(Recover.n.chunk_count, 5000u);
    EXPECT_EQ(Recover.n.chunk_bytes, 24u * (2 + 5000));
    EXPECT_EQ(Recover.n.backup_count, 1u);
    EXPECT_EQ(Recover.n.total_files, 5000u);
    // the chunks keep offset order across the blocks
    EXPECT_EQ(b->chunks_val[4095].start, 40950u);
    EXPECT_EQ(b->next->chunks_val[0].start, 40960u);
}

TEST_F(RecoverList, EntriesWithoutSaveTimeAreUnexpandedAndEstimatesCount)
{
    add({"kept", 100, 0, 10, 5000});
    add({"unread", 0, 0, 0});
    add({"unmarked", 100, 10, 10}, 0);
    entry *u = add({"ux", 100, 20, 10, 100});
    entry_set_blocks(u, 8);
    build_recover_list(nullptr);
    EXPECT_EQ(Recover.n.unexpanded, 1u);
    EXPECT_EQ(Recover.n.total_files, 2u);
    EXPECT_EQ(Recover.n.recovered_bytes, 5100u);
    EXPECT_EQ(chunks(), "100: 0+10 20+10;");
    // Unix entries count the blocks of their attributes
    EXPECT_EQ(Recover.n.est_blocks, 8u);
}

TEST_F(RecoverList, HardLinkIsReplacedByItsHolderOnce)
{
    entry *holder = add({"holder", 100, 0, 40});
    entry_set_fileid(holder, 77);
    entry *link = add({"link", 100, 40, 8});
    link->e_link = strdup("/holder");
    entry_set_fileid(link, 77);
    build_recover_list(nullptr);
    EXPECT_EQ(chunks(), "100: 0+40;");
    EXPECT_EQ(holder->e_hlnext, link);
    EXPECT_NE(holder->e_flags & E_REQUESTED, 0u);
    EXPECT_EQ(link->e_flags & E_REQUESTED, 0u);
    // both names count as files to recover
    EXPECT_EQ(Recover.n.total_files, 2u);
    // the link first, then its holder: the holder is asked for once and both names still count
    free_entries(&Root->e_child);
    entry *h2 = add({"zholder", 100, 0, 40});
    entry *l2 = add({"alink", 100, 40, 8});
    l2->e_link = strdup("/zholder");
    Recover.n.total_files = 0;
    build_recover_list(nullptr);
    EXPECT_EQ(chunks(), "100: 0+40;");
    EXPECT_EQ(h2->e_hlnext, l2);
    EXPECT_EQ(Recover.n.total_files, 2u);
    EXPECT_EQ(Recover.n.space_needed, 40u);
    free_entries(&Root->e_child);
    holder = add({"holder", 100, 0, 40});
    link = add({"link", 100, 40, 8});
    link->e_link = strdup("/holder");
    build_recover_list(nullptr);
    // a rebuild starts the chain afresh
    build_recover_list(nullptr);
    EXPECT_EQ(holder->e_hlnext, link);
    EXPECT_EQ(link->e_hlnext, nullptr);
}

TEST_F(RecoverList, FileIdEntriesAreFoundOnceByDeviceInodeAndSaveTime)
{
    entry *a = add({"a", 0x10000064, 0, 10}, E_MARKED | E_FILEID);
    entry_set_fsid(a, 5);
    entry_set_fileid(a, 9);
    entry *b = add({"b", 0x10000064, 10, 10}, E_MARKED | E_FILEID);
    entry_set_fsid(b, 9);
    entry_set_fileid(b, 5);
    build_recover_list(nullptr);
    // the same bucket: device and inode swapped
    EXPECT_EQ(fileid_hash_find(5, 9, 0x10000064), a);
    EXPECT_EQ(fileid_hash_find(5, 9, 0x10000064), nullptr);
    EXPECT_EQ(fileid_hash_find(9, 5, 0x20000064), nullptr);
    EXPECT_EQ(fileid_hash_find(9, 5, 0x10000064), b);
}

TEST_F(RecoverList, ARebuildDuringTheRecoverCountsNoFileTwice)
{
    add({"a", 100, 0, 10, 1000});
    entry *b = add({"b", 100, 10, 10, 2000});
    entry *h = add({"h", 100, 20, 10, 500});
    entry *l = add({"l", 100, 30, 0, 500});
    l->e_link = strdup("/h");
    build_recover_list(nullptr);
    EXPECT_EQ(Recover.n.total_files, 4u);
    // a came, its bytes counted as received; b, h and its second name l are asked for again
    Root->e_child->e_flags &= ~(uint32_t)E_MARKED;
    Recover.n.recovered_bytes = 1000;
    rebuild_recover_list();
    EXPECT_EQ(Recover.n.total_files, 4u);
    EXPECT_EQ(Recover.n.recovered_bytes, 1000u);
    EXPECT_EQ(chunks(), "100: 10+20;");
    EXPECT_TRUE(b->e_flags & E_REQUESTED);
    EXPECT_EQ(h->e_hlnext, l);
    // a fresh build counts again
    build_recover_list(nullptr);
    EXPECT_EQ(Recover.n.total_files, 7u);
}

TEST_F(RecoverList, SortByOffsetKeepsEqualOffsetsInChainOrder)
{
    entry e[6] = {};
    uint64_t offsets[6] = {30, 10, 30, 0, 10, 30};
    for (int i = 0; i < 6; i++) {
        e[i].e_offset = offsets[i];
        e[i].e_listnext = i < 5 ? &e[i + 1] : nullptr;
    }
    std::string order;
    for (entry *p = sort_by_offset(&e[0]); p != nullptr; p = p->e_listnext)
        order += std::to_string(p - e);
    EXPECT_EQ(order, "314025");
}

TEST_F(RecoverList, CommonPathNarrowsToTheSharedFolder)
{
    struct {
        std::vector<const char *> paths;
        const char *want;
    } cases[] = {
        {{"/home/a/f1"}, "/home/a/"}, {{"/home/a/f1", "/home/b/f2"}, "/home/"},
        {{"/a/b/f"}, "/a/b/"},        {{"/a/b/", "/a/b/c/d"}, "/a/b/"},
        {{"/x/f", "/y/g"}, "/"},      {{""}, "/"},
        {{"/abc/f", "/abd/g"}, "/"},
    };
    for (auto &c : cases) {
        free(Recover.common_path);
        Recover.common_path = nullptr;
        Recover.common_path_fixed = 0;
        for (const char *p : c.paths)
            EXPECT_EQ(update_common_path(p), 1);
        EXPECT_STREQ(get_common_path(), c.want) << c.paths[0];
    }
    // a path the caller set stays
    EXPECT_EQ(set_common_path("/fixed/place/"), 1);
    EXPECT_EQ(update_common_path("/other/f"), 1);
    EXPECT_STREQ(get_common_path(), "/fixed/place/");
    char buf[BROWSE_PATH_SIZE];
    EXPECT_EQ(get_destination(buf, 1), 1);
    EXPECT_STREQ(buf, "/fixed/place/");
    strcpy(Dest, "/elsewhere");
    EXPECT_EQ(get_destination(buf, 0), 0);
    EXPECT_STREQ(buf, "/elsewhere");
    Dest[0] = '\0';
}

TEST_F(RecoverList, ClientNameFitForFileNames)
{
    free(client_fname);
    client_fname = nullptr;
    free(recover_client);
    recover_client = nullptr;
    EXPECT_EQ(client_file_name(), -1);
    set_recover_client(nullptr);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(get_recover_client(), nullptr);
    set_recover_client("a\"b*c/d:e<f>g?h\\i|j");
    EXPECT_EQ(client_file_name(), 0);
    EXPECT_STREQ(client_fname, "a-b-c-d-e-f-g-h-i-j");
    EXPECT_STREQ(get_recover_client(), "a\"b*c/d:e<f>g?h\\i|j");
    free(client_fname);
    client_fname = nullptr;
    free(recover_client);
    recover_client = nullptr;
}

TEST_F(RecoverList, CountsAddUnderTheCounterMutexOrWithoutOne)
{
    uint64_t n = 5;
    recover_count_add(&n, 3);
    recover_count_add(&n, (uint64_t)-1);
    EXPECT_EQ(n, 7u);
    kp_mutex *m = kp_mutex_new();
    ASSERT_NE(m, nullptr);
    set_recover_count_mutex(m);
    recover_count_add(&n, 10);
    set_recover_count_mutex(nullptr);
    kp_mutex_destroy(m);
    EXPECT_EQ(n, 17u);
}

} // namespace
