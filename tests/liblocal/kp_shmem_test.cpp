// Shared memory: a System V segment seen by a second handle and by ipcs
// (owner-only mode), the lock word taken by one side at a time, file
// regions in the secure folder when System V is switched off, names of
// unknown kinds, and the refusal to map files that are links, writable by
// others or owned by another user. Every region is removed by its test.
#include "liblocal/kp_alloc.h"
#include "liblocal/kp_errinfo.h"
#include "liblocal/kp_file.h"
#include "liblocal/kp_path.h"
#include "liblocal/kp_shmem.h"
#include "tests/support/tempdir.h"
#include "tests/support/textfiles.h"

#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

using kptest::command_output;

struct Shmem : ::testing::Test {
    kptest::tempdir dir;
    void SetUp() override { set_appdir(dir.path().c_str()); }
    // A key no other test uses at the same time.
    uint32_t key() const { return (uint32_t)getpid(); }
};

TEST_F(Shmem, SystemVSegmentIsSharedOwnerOnlyAndLocked)
{
    shmem_handle *a = nullptr, *b = nullptr;
    ASSERT_EQ(shmem_create(key(), 65536, 1, 1, &a), nullptr);
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(std::string(a->name).rfind("sysv:semid ", 0), 0u) << a->name;
    EXPECT_EQ((char *)a->lock - (char *)a->addr, 16);
    std::string info = command_output("ipcs -m -i " + std::to_string(a->shmid));
    EXPECT_NE(info.find("access_perms=0600"), std::string::npos) << info;
    EXPECT_NE(info.find("uid=" + std::to_string(geteuid())), std::string::npos) << info;

    ASSERT_EQ(shmem_map(a->name, 65536, 1, &b), nullptr);
    strcpy((char *)a->addr + 100, "shared text");
    EXPECT_STREQ((char *)b->addr + 100, "shared text");
    EXPECT_EQ(a->ops->take(a), 1);
    EXPECT_EQ(b->ops->take(b), 0);
    a->ops->release(a);
    EXPECT_EQ(b->ops->take(b), 1);
    b->ops->reset(b);
    EXPECT_EQ(a->ops->take(a), 1);
    b->ops->close(b);
    int id = a->shmid;
    a->ops->remove(a);
    EXPECT_EQ(command_output("ipcs -m -i " + std::to_string(id) + " 2>&1").find("mode="), std::string::npos);
}

TEST_F(Shmem, FileRegionInTheSecureFolderWhenSystemVIsOff)
{
    ASSERT_EQ(kp_mkdirpath(kp_get_debugdir(), 0755), 1);
    std::ofstream(std::string(kp_get_debugdir()) + "/nosysvshmem") << "";
    shmem_handle *a = nullptr, *b = nullptr;
    ASSERT_EQ(shmem_create(key(), 100000, 0, 1, &a), nullptr);
    std::string expect = std::string("mmap:") + kp_get_securedir() + "/" + std::to_string(key());
    EXPECT_EQ(std::string(a->name), expect);
    EXPECT_EQ((void *)a->lock, a->addr);
    const char *p = (const char *)a->addr;
    size_t nonzero = 0;
    for (size_t i = 0; i < 100000; i++)
        nonzero += p[i] != 0;
    EXPECT_EQ(nonzero, 0u);
    struct stat st;
    ASSERT_EQ(stat(expect.c_str() + 5, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 100000);
    std::ifstream skip(std::string(kp_get_tmpdir()) + "/.bxr");
    std::stringstream ss;
    ss << skip.rdbuf();
    EXPECT_EQ(ss.str(), "skip: * .?*\n");

    ASSERT_EQ(shmem_map(expect.c_str() + 5, 100000, 0, &b), nullptr); // a bare path is tried as a file
    ((char *)a->addr)[5000] = 'x';
    EXPECT_EQ(((char *)b->addr)[5000], 'x');
    EXPECT_EQ(a->ops->take(a), 1);
    EXPECT_EQ(b->ops->take(b), 0);
    b->ops->close(b);
    a->ops->remove(a);
    EXPECT_NE(stat(expect.c_str() + 5, &st), 0);
}

TEST_F(Shmem, NamesThatCannotBeMapped)
{
    shmem_handle *h = (shmem_handle *)1;
    errinfo *e = shmem_map("posix:/x", 10, 0, &h);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->stx.msgnum, 28249);
    EXPECT_EQ(h, nullptr);
    e = shmem_map("nonsense", 10, 0, &h);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->stx.msgnum, 84743);
    e = shmem_map("sysv:semid x", 10, 0, &h);
    ASSERT_NE(e, nullptr);

    std::string file = dir.file("region");
    {
        std::ofstream(file) << std::string(4096, 'a');
    }
    chmod(file.c_str(), 0600);
    ASSERT_EQ(shmem_map(("mmap:" + file).c_str(), 4096, 0, &h), nullptr);
    h->ops->close(h);
    EXPECT_NE(shmem_map(("mmap:" + file).c_str(), 8192, 0, &h), nullptr); // longer than the file
    std::string link = dir.file("link");
    ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);
    EXPECT_NE(shmem_map(link.c_str(), 4096, 0, &h), nullptr);
    chmod(file.c_str(), 0606);
    EXPECT_NE(shmem_map(file.c_str(), 4096, 0, &h), nullptr);
    chmod(file.c_str(), 0600);
    if (geteuid() == 0) {
        struct passwd *nobody = getpwnam("nobody");
        ASSERT_NE(nobody, nullptr);
        ASSERT_EQ(chown(file.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
        EXPECT_NE(shmem_map(("mmap:" + file).c_str(), 4096, 0, &h), nullptr);
    }
    EXPECT_EQ(h, nullptr);
}

TEST_F(Shmem, PrivateRegionIsAlignedAndHasNoLockWord)
{
    shmem_handle *h = nullptr;
    ASSERT_EQ(shmem_create(0, 10000, 0, 0, &h), nullptr);
    EXPECT_EQ((uintptr_t)h->addr % SHMEM_PAGE, 0u);
    EXPECT_EQ(h->name, nullptr);
    memset(h->addr, 1, 10000);
    EXPECT_EQ(h->ops->take(h), 0);
    h->ops->release(h);
    h->ops->remove(h);
    EXPECT_EQ(shmem_secure(), 0);
}

} // namespace
