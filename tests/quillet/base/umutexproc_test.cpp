// The cross-process mutex against real second processes (fork): exclusion,
// release, the file kept by close so that a process that waited on it still
// excludes the next opener, and the invalid-mutex reports.
#include "quillet/base/umutexproc.h"
#include "tests/quillet/logcapture.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

// Runs body in a child process; its exit status.
template <class F> int inchild(F body)
{
    pid_t pid = fork();
    if (pid == 0) _exit(body());
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(UmutexprocTest, CreateReportsAnExistingFile)
{
    kptest::tempdir dir;
    std::string path = dir.file("lock");
    umutexproc a, b;
    bool existed = false;
    ASSERT_TRUE(a.create(path.c_str(), existed));
    EXPECT_FALSE(existed);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_TRUE(b.create(path.c_str(), existed));
    EXPECT_TRUE(existed);
}

// A lock file this process has created and holds.
class HeldLock : public testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(m.create(path.c_str(), existed));
        ASSERT_TRUE(m.lock());
    }
    kptest::tempdir dir;
    std::string path = dir.file("lock");
    umutexproc m;
    bool existed = false;
};

TEST_F(HeldLock, AnotherProcessIsExcludedUntilUnlock)
{
    EXPECT_FALSE(m.islocked()); // held by this process
    auto othertries = [&] {
        umutexproc o;
        bool e = false;
        if (!o.create(path.c_str(), e)) return 9;
        if (!o.islocked()) return 2;
        return o.trylock() ? 1 : 0;
    };
    EXPECT_EQ(inchild(othertries), 0);
    m.unlock();
    EXPECT_EQ(inchild([&] {
                  umutexproc o;
                  bool e = false;
                  return o.create(path.c_str(), e) && o.trylock() ? 0 : 1;
              }),
              0);
}

TEST_F(HeldLock, CloseKeepsTheFileForAWaiter)
{
    int locked[2], release[2];
    ASSERT_EQ(pipe(locked), 0);
    ASSERT_EQ(pipe(release), 0);
    pid_t pid = fork();
    if (pid == 0) {
        umutexproc w;
        bool e = false;
        if (!w.create(path.c_str(), e) || !w.lock()) _exit(1); // waits for the holder
        char c = 'L';
        if (write(locked[1], &c, 1) != 1) _exit(2);
        if (read(release[0], &c, 1) != 1) _exit(3); // holds until told
        _exit(0);
    }
    m.unlock();
    m.close();
    char c;
    ASSERT_EQ(read(locked[0], &c, 1), 1); // the waiter holds the lock now
    struct stat st;
    EXPECT_EQ(stat(path.c_str(), &st), 0); // the file is still there
    umutexproc next;
    ASSERT_TRUE(next.create(path.c_str(), existed));
    EXPECT_TRUE(existed);
    EXPECT_TRUE(next.islocked()); // the next opener sees the waiter's lock
    EXPECT_FALSE(next.trylock());
    ASSERT_EQ(write(release[1], "x", 1), 1);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(next.trylock());
}

TEST(UmutexprocTest, InvalidMutexIsReported)
{
    kptest::logcapture log;
    umutexproc m;
    bool existed = false;
    EXPECT_FALSE(m.create(ustring(""), existed));
    EXPECT_FALSE(m.lock());
    EXPECT_FALSE(m.trylock());
    EXPECT_FALSE(m.islocked());
    m.unlock();
    EXPECT_EQ(m.descriptor(), -1);
    for (const char *text :
         {"umutexproc invalid mutex name", "umutexproc try to lock invalid mutex",
          "umutexproc try to unlock invalid mutex", "umutexproc try to get status from invalid mutex"})
        EXPECT_TRUE(log.has(text)) << text << "\n" << log.all();
}

} // namespace
