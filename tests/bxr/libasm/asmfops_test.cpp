// The file-operation table: the defaults describe real files through the
// opaque status record, a folder is never removed as a file, and a thread's
// override replaces every default for that thread alone.
#include "bxr/libasm/asm_t.h"
#include "bxr/libasm/asmfops.h"
#include "tests/support/tempdir.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <set>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace
{

void write_file(const std::string &path, const std::string &text)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, text.data(), text.size()), (ssize_t)text.size());
    close(fd);
}

TEST(AsmFops, DefaultsDescribeRealFiles)
{
    kptest::tempdir dir;
    std::string f = dir.file("data"), d = dir.file("sub");
    ASSERT_NO_FATAL_FAILURE(write_file(f, "hello"));
    ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
    struct stat want;
    ASSERT_EQ(stat(f.c_str(), &want), 0);

    void *st = asm_stat_alloc();
    ASSERT_NE(st, nullptr);
    ASSERT_EQ(asm_stat(f.c_str(), st), 0);
    EXPECT_EQ(file_get_stsize(st), 5u);
    EXPECT_EQ(asm_stat_get_ino(st), (uint64_t)want.st_ino);
    EXPECT_EQ(asm_stat_get_mode(st), (uint32_t)want.st_mode);
    EXPECT_EQ(asm_stat_get_mtime(st), want.st_mtime);
    EXPECT_TRUE(asm_stat_is_reg(st));
    EXPECT_FALSE(asm_stat_is_dir(st));
    asm_stat_set_size(st, 5ull << 30);
    EXPECT_EQ(file_get_stsize(st), 5ull << 30);
    void *copy = asm_stat_alloc();
    asm_stat_copy(copy, st);
    EXPECT_EQ(file_get_stsize(copy), 5ull << 30);
    ASSERT_EQ(asm_lstat(d.c_str(), copy), 0);
    EXPECT_TRUE(asm_stat_is_dir(copy));
    asm_stat_free(copy);

    // A folder is refused with EISDIR and stays; a file goes.
    errno = 0;
    EXPECT_EQ(asm_unlink_nondir(d.c_str(), nullptr), -1);
    EXPECT_EQ(errno, EISDIR);
    EXPECT_EQ(access(d.c_str(), F_OK), 0);
    ASSERT_EQ(asm_stat(f.c_str(), st), 0);
    EXPECT_EQ(asm_unlink_nondir(f.c_str(), st), 0);
    EXPECT_NE(access(f.c_str(), F_OK), 0);
    asm_stat_free(st);

    // Folder reading through the table.
    ASSERT_NO_FATAL_FAILURE(write_file(dir.file("a"), ""));
    void *h = nullptr;
    ASSERT_TRUE(asm_opendir(dir.path().c_str(), &h));
    std::set<std::string> names;
    struct dirent buf, *e;
    while (asm_readdir(h, &e, &buf))
        names.insert(asm_dirent_name(e));
    asm_closedir(h);
    EXPECT_EQ(names, (std::set<std::string>{".", "..", "a", "sub"}));

    char ctx[ASM_FILECTX_SIZE];
    memset(ctx, 0x55, sizeof ctx);
    asm_clear_context(ctx);
    EXPECT_EQ(ctx[0], 0);
    EXPECT_EQ(ctx[ASM_FILECTX_SIZE - 1], 0);
    EXPECT_TRUE(asm_can_reopen_dirs());
    EXPECT_TRUE(asm_holes_supported());
    EXPECT_TRUE(asm_ino_equal(7, 7));
}

TEST(AsmFops, SlotsWithoutARoutineFailPlainly)
{
    asm_fops_t empty = {};
    std::thread t([&] {
        asm_fops_override(&empty);
        char buf[4];
        errno = 0;
        EXPECT_EQ(asm_read(nullptr, buf, sizeof buf), -1);
        EXPECT_EQ(errno, ENOSYS);
        EXPECT_EQ(asm_fill_attrs(nullptr, nullptr, nullptr), 4);
    });
    t.join();
    // Every slot has a process default.
    const asm_fops_t *d = asm_fops_default();
    const void *const *slot = (const void *const *)d;
    for (size_t i = 0; i < sizeof *d / sizeof(void *); i++)
        EXPECT_NE(slot[i], nullptr) << "slot " << i;
}

int stat_calls;
int counting_stat(const char *, void *)
{
    stat_calls++;
    return 0;
}

TEST(AsmFops, AThreadsOverrideReplacesEveryDefault)
{
    asm_fops_t mine = *asm_fops_default();
    mine.asm_stat = counting_stat;
    mine.asm_lstat = nullptr; // all or nothing: an empty slot is not filled from the defaults
    std::thread t([&] {
        asm_fops_override(&mine);
        char st[ASM_STAT_SIZE];
        EXPECT_EQ(asm_stat("/no/such/file", st), 0);
        errno = 0;
        EXPECT_EQ(asm_lstat("/", st), -1);
        EXPECT_EQ(errno, ENOSYS);
        EXPECT_TRUE(asm_ino_equal(1, 1));
    });
    t.join();
    EXPECT_EQ(stat_calls, 1);
    // This thread still has the defaults.
    char st[ASM_STAT_SIZE];
    EXPECT_EQ(asm_stat("/no/such/file", st), -1);
    EXPECT_EQ(asm_lstat("/", st), 0);
    EXPECT_EQ(stat_calls, 1);
}

} // namespace
