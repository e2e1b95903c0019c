// The thread state key and the in-memory line reader.
#include "bxr/libasm/asm_t.h"
#include "liblocal/kp_lock.h"

#include <gtest/gtest.h>
#include <latch>
#include <string.h>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <vector>

namespace
{

TEST(AsmT, EachThreadHasItsOwnState)
{
    asm_t *mine = get_asm_t_varp();
    EXPECT_EQ(mine, get_asm_t_varp());
    EXPECT_EQ(mine->mode, 0); // no mode until a save or recover sets one
    // Both threads hold their state at once: a state freed at one thread's
    // end could otherwise come back at the same address for the other.
    asm_t *a = nullptr, *b = nullptr;
    std::latch both(2);
    std::thread t1([&] {
        a = get_asm_t_varp();
        both.arrive_and_wait();
    });
    std::thread t2([&] {
        b = get_asm_t_varp();
        both.arrive_and_wait();
    });
    t1.join();
    t2.join();
    EXPECT_NE(a, nullptr);
    EXPECT_NE(a, b);
    EXPECT_NE(a, mine);
    EXPECT_EQ(*create_thread_key_asm(), 0);
}

std::vector<std::string> lines(const char *text, size_t size)
{
    std::vector<std::string> out;
    std::vector<char> buf(size + 1);
    const char *cursor = text;
    for (int guard = 0; guard < 100 && sgets(buf.data(), size, &cursor) != nullptr; guard++)
        out.push_back(buf.data());
    return out;
}

TEST(AsmT, SgetsCutsLines)
{
    using v = std::vector<std::string>;
    EXPECT_EQ(lines("ab\ncd", 10), (v{"ab", "cd"}));
    EXPECT_EQ(lines("ab\ncd", 2), (v{"a", "b", "", "c", "d"}));
    EXPECT_EQ(lines("", 10), v{});
    EXPECT_EQ(lines("x\n\ny\n", 10), (v{"x", "", "y"}));
    char buf[1];
    const char *cursor = "abc";
    ASSERT_NE(sgets(buf, 1, &cursor), nullptr);
    EXPECT_EQ(buf[0], '\0');
    EXPECT_STREQ(cursor, "abc");
    EXPECT_EQ(sgets(buf, 0, &cursor), nullptr);
}

TEST(AsmT, NewStatesHaveTheirDefaults)
{
    asm_t *t = asm_t_create();
    EXPECT_EQ(asm_t_last_created(), t);
    // Sixteen descriptors of the process's table stay free of folder handles.
    struct rlimit r;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &r), 0);
    EXPECT_EQ(t->max_open_dirs, (r.rlim_cur < 0x7fffffff ? (int32_t)r.rlim_cur : 1024) - 16);
    EXPECT_EQ(t->inherited_word, -1);
    EXPECT_EQ(t->value16, 0x522e);
    EXPECT_EQ(t->inherited_char, 'n');
    EXPECT_EQ(*t->reply_ptr, 'n');
    EXPECT_EQ(t->mbs_in_fd, -1);
    EXPECT_EQ(t->mbs_out_fd, -1);
    EXPECT_EQ(t->mode, 0);
    asm_t_free(t);
    EXPECT_EQ(asm_t_last_created(), nullptr);
}

TEST(AsmT, FolderBuffersKeepTheirBounds)
{
    asm_t *t = asm_t_current();
    // The current-folder buffer lies directly behind the path buffer; neither copy crosses.
    ASSERT_TRUE(asm_set_cwd("/start/"));
    std::string longest(ASM_CWD_SIZE - 1, 'c'), over(ASM_CWD_SIZE, 'c');
    EXPECT_TRUE(asm_set_cwd(longest.c_str()));
    EXPECT_EQ(strlen(asm_cwd_buf()), longest.size());
    ASSERT_TRUE(asm_set_cwd("/start"));
    EXPECT_FALSE(asm_set_cwd(over.c_str()));
    EXPECT_STREQ(asm_cwd_buf(), "/start");
    // Without a path: the folder held gets its separator.
    EXPECT_TRUE(asm_set_cwd(nullptr));
    EXPECT_STREQ(asm_cwd_buf(), "/start/");
    t->cwd[0] = '\0';
    EXPECT_TRUE(asm_set_cwd(nullptr));
    EXPECT_EQ(asm_cwd_buf()[strlen(asm_cwd_buf()) - 1], '/');

    ASSERT_TRUE(asm_set_cwd("/after"));
    memset(t->pathbuf, 'p', ASM_PATHBUF_SIZE - 1);
    t->pathbuf[ASM_PATHBUF_SIZE - 1] = '\0';
    char *copy = asm_save_pathbuf();
    strcpy(t->pathbuf, "/other");
    memset(copy, 'q', ASM_PATHBUF_SIZE); // no terminator: restoring must not run on
    asm_restore_pathbuf(copy, 1);
    EXPECT_EQ(strlen(t->pathbuf), (size_t)ASM_PATHBUF_SIZE - 1);
    EXPECT_STREQ(asm_cwd_buf(), "/after");

    std::string name(200, 'n');
    asm_set_name120(name.c_str());
    EXPECT_EQ(strlen(t->name120), (size_t)ASM_NAME120_SIZE);
    asm_clear_name120();
    EXPECT_STREQ(t->name120, "");
}

TEST(AsmT, AliasLookupTakesTheLongestMatch)
{
    ASSERT_TRUE(asm_add_alias("/a", "/mnt/orig"));
    ASSERT_TRUE(asm_add_alias("/alias/long", "/mnt"));
    EXPECT_TRUE(asm_has_aliases());
    EXPECT_STREQ(asm_alias_list()->alias, "/alias/long"); // by decreasing alias length
    EXPECT_STREQ(find_orig_mnt("/mnt/orig/file"), "/a");
    EXPECT_STREQ(find_orig_mnt("/mnt/x"), "/alias/long");
    EXPECT_STREQ(find_alias_or_orig_mnt("/alias/long/f", 1), "/mnt");
    EXPECT_STREQ(find_alias_or_orig_mnt("/a/f", 1), "/mnt/orig");
    EXPECT_EQ(find_alias_or_orig_mnt("/elsewhere", 1), nullptr);
    EXPECT_EQ(find_alias_or_orig_mnt(nullptr, 0), nullptr);
    EXPECT_FALSE(asm_add_alias(nullptr, "/x"));
}

TEST(AsmT, ChildStatesInheritTheSessionSettings)
{
    asm_t *parent = asm_t_create();
    parent->mode = 'r';
    parent->nosave = 1;
    parent->prepend = strdup("/pre");
    parent->names[0] = strdup("one");
    parent->name_len[0] = 3;
    parent->inherited_char = 'y';
    uint64_t count = 0;
    kp_mutex *m = kp_mutex_new();
    parent->new_files = &count;
    parent->shared_lock = m;
    std::thread child([&] {
        asm_t_inherit(parent);
        asm_t *t = asm_t_current();
        EXPECT_EQ(t->mode, 'r');
        EXPECT_EQ(t->nosave, 1u);
        EXPECT_STREQ(t->prepend, "/pre");
        EXPECT_NE(t->prepend, parent->prepend);
        EXPECT_STREQ(t->names[0], "one");
        EXPECT_EQ(t->inherited_char, 'y');
        EXPECT_EQ(t->reply_ptr, &parent->reply);
        EXPECT_EQ(t->shared_lock, (void *)m);
        t->new_files = &count;
        asm_count_new_file();
    });
    child.join();
    EXPECT_EQ(count, 1u);
    kp_mutex_destroy(m);
    asm_t_free(parent);
}

} // namespace
