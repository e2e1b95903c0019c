// Locked whole-file access: open modes and their errors, the attempts made
// while another process holds a conflicting lock (two processes, synchronised
// through pipes; the pause between attempts is counted, not waited), whole
// reads with line ends folded, and staleness after another process's write.
#include "keycoffer/cse/cse_file.h"
#include "tests/support/tempdir.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

std::atomic<int> g_pauses{0};
std::function<void(int)> g_on_pause;

void count_pause()
{
    int n = ++g_pauses;
    if (g_on_pause) g_on_pause(n);
}

class CseFile : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        g_pauses = 0;
        g_on_pause = nullptr;
        cse_setSleepForAWhile(count_pause);
    }
    void TearDown() override { cse_setSleepForAWhile(nullptr); }

    void write(const std::string &name, const std::string &bytes)
    {
        int fd = open(dir.file(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), (ssize_t)bytes.size());
        close(fd);
    }

    std::string read_whole(const std::string &name, int readMode)
    {
        cse_file *f = nullptr;
        EXPECT_EQ(cse_safeOpenFile(dir.file(name).c_str(), CSE_OPEN_READ, 0, &f), 0);
        char *buf = nullptr;
        uint64_t len = 99;
        EXPECT_EQ(cse_safeReadContents(f, readMode, &buf, &len), 0);
        std::string out(buf, len);
        EXPECT_EQ(buf[len], '\0');
        cse_safeFreeBuffer(buf);
        cse_safeCloseFile(f);
        return out;
    }

    kptest::tempdir dir;
};

// A child that holds path in mode until told to let go: it writes one byte on
// `ready` once it holds the lock and waits for one byte on `go`.
struct LockHolder {
    pid_t pid = -1;
    int ready[2];
    int go[2];
    int done[2];

    LockHolder(const std::string &path, int mode, const std::string &append = "")
    {
        if (pipe(ready) != 0 || pipe(go) != 0 || pipe(done) != 0) abort();
        pid = fork();
        if (pid == 0) {
            cse_file *f = nullptr;
            int rc = cse_safeOpenFile(path.c_str(), mode, 0, &f);
            char c = rc == 0 ? 'y' : 'n';
            if (::write(ready[1], &c, 1) != 1) _exit(2);
            if (read(go[0], &c, 1) != 1) _exit(3);
            if (!append.empty()) cse_safeWriteContents(f, 2, append.data(), append.size());
            if (f) cse_safeCloseFile(f);
            if (::write(done[1], &c, 1) != 1) _exit(4);
            _exit(rc == 0 ? 0 : 1);
        }
    }
    bool wait_ready()
    {
        char c = 0;
        return read(ready[0], &c, 1) == 1 && c == 'y';
    }
    // Lets the child go on and waits until it released the file.
    void release()
    {
        char c = 'g';
        if (::write(go[1], &c, 1) != 1) return;
        if (read(done[0], &c, 1) != 1) return;
    }
    int finish()
    {
        int status = 0;
        waitpid(pid, &status, 0);
        for (int fd : {ready[0], ready[1], go[0], go[1], done[0], done[1]})
            close(fd);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
};

TEST_F(CseFile, MissingFileFailsAtOnceInReadAndWriteModesAndIsCreatedInMode3)
{
    std::string path = dir.file("store");
    cse_file *f = nullptr;
    EXPECT_EQ(cse_safeOpenFile(path.c_str(), CSE_OPEN_READ, 30, &f), CSE_FILE_NOT_FOUND);
    EXPECT_EQ(cse_safeOpenFile(path.c_str(), CSE_OPEN_WRITE, 30, &f), CSE_FILE_NOT_FOUND);
    EXPECT_EQ(g_pauses, 0);
    EXPECT_EQ(cse_safeOpenFile(path.c_str(), 4, 0, &f), CSE_FILE_ARGUMENT);
    ASSERT_EQ(cse_safeOpenFile(path.c_str(), CSE_OPEN_CREATE, 0, &f), 0);
    EXPECT_GT(f->descriptor, 0);
    EXPECT_EQ(f->lastSyncSecs, 0);
    EXPECT_EQ(cse_safeCloseFile(f), 0);
    int exists = 0;
    EXPECT_EQ(cse_safeFileExists(path.c_str(), &exists), 0);
    EXPECT_EQ(exists, 1);
    EXPECT_EQ(cse_safeCloseFile(nullptr), CSE_FILE_ARGUMENT);
}

TEST_F(CseFile, CreatedStoreFileIsOwnerOnlyWhateverTheUmaskAndClosedOnExec)
{
    for (mode_t mask : {0000, 0022, 0277}) {
        std::string path = dir.file("store" + std::to_string(mask));
        mode_t old = umask(mask);
        cse_file *f = nullptr;
        ASSERT_EQ(cse_safeOpenFile(path.c_str(), CSE_OPEN_CREATE, 0, &f), 0);
        umask(old);
        EXPECT_NE(fcntl(f->descriptor, F_GETFD) & FD_CLOEXEC, 0);
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u) << "umask " << mask;
        cse_safeCloseFile(f);
    }
    // An existing file keeps its mode.
    ASSERT_NO_FATAL_FAILURE(write("kept", "x"));
    chmod(dir.file("kept").c_str(), 0640);
    cse_file *f = nullptr;
    ASSERT_EQ(cse_safeOpenFile(dir.file("kept").c_str(), CSE_OPEN_CREATE, 0, &f), 0);
    cse_safeCloseFile(f);
    struct stat st;
    stat(dir.file("kept").c_str(), &st);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(CseFile, WritingModesNeverFollowALinkAtTheLastComponent)
{
    ASSERT_NO_FATAL_FAILURE(write("target", "secret"));
    ASSERT_EQ(symlink(dir.file("target").c_str(), dir.file("link").c_str()), 0);
    ASSERT_EQ(symlink(dir.file("absent").c_str(), dir.file("dangling").c_str()), 0);
    cse_file *f = nullptr;
    EXPECT_EQ(cse_safeOpenFile(dir.file("link").c_str(), CSE_OPEN_WRITE, 0, &f), CSE_FILE_OPEN);
    EXPECT_EQ(cse_safeOpenFile(dir.file("link").c_str(), CSE_OPEN_CREATE, 0, &f), CSE_FILE_OPEN);
    EXPECT_EQ(cse_safeOpenFile(dir.file("dangling").c_str(), CSE_OPEN_CREATE, 0, &f), CSE_FILE_OPEN);
    int exists = 1;
    cse_safeFileExists(dir.file("absent").c_str(), &exists);
    EXPECT_EQ(exists, 0);
}

TEST_F(CseFile, ExclusiveLockOfAnotherProcessGivesConflictAfterAllRetries)
{
    ASSERT_NO_FATAL_FAILURE(write("store", "abc"));
    for (int mode : {CSE_OPEN_READ, CSE_OPEN_WRITE}) {
        LockHolder holder(dir.file("store"), CSE_OPEN_WRITE);
        ASSERT_TRUE(holder.wait_ready());
        g_pauses = 0;
        cse_file *f = nullptr;
        EXPECT_EQ(cse_safeOpenFile(dir.file("store").c_str(), mode, 30, &f), CSE_FILE_LOCK_CONFLICT);
        EXPECT_EQ(g_pauses, 30) << "31 attempts, 30 pauses";
        g_pauses = 0;
        EXPECT_EQ(cse_safeOpenFile(dir.file("store").c_str(), mode, 2, &f), CSE_FILE_LOCK_CONFLICT);
        EXPECT_EQ(g_pauses, 2);
        g_pauses = 0;
        EXPECT_EQ(cse_safeOpenFile(dir.file("store").c_str(), mode, 0, &f), CSE_FILE_LOCK_CONFLICT);
        EXPECT_EQ(g_pauses, 0);
        holder.release();
        EXPECT_EQ(holder.finish(), 0);
    }
}

TEST_F(CseFile, OpenSucceedsOnceTheOtherProcessLetsGoDuringTheRetries)
{
    ASSERT_NO_FATAL_FAILURE(write("store", "abc"));
    LockHolder holder(dir.file("store"), CSE_OPEN_WRITE);
    ASSERT_TRUE(holder.wait_ready());
    g_on_pause = [&](int n) {
        if (n == 3) holder.release();
    };
    cse_file *f = nullptr;
    ASSERT_EQ(cse_safeOpenFile(dir.file("store").c_str(), CSE_OPEN_WRITE, 30, &f), 0);
    EXPECT_EQ(g_pauses, 3);
    cse_safeCloseFile(f);
    EXPECT_EQ(holder.finish(), 0);
}

TEST_F(CseFile, SharedLocksOfReadersAdmitReadersAndKeepWritersOut)
{
    ASSERT_NO_FATAL_FAILURE(write("store", "abc"));
    LockHolder holder(dir.file("store"), CSE_OPEN_READ);
    ASSERT_TRUE(holder.wait_ready());
    cse_file *f = nullptr;
    ASSERT_EQ(cse_safeOpenFile(dir.file("store").c_str(), CSE_OPEN_READ, 0, &f), 0);
    cse_safeCloseFile(f);
    EXPECT_EQ(cse_safeOpenFile(dir.file("store").c_str(), CSE_OPEN_WRITE, 5, &f), CSE_FILE_LOCK_CONFLICT);
    EXPECT_EQ(cse_safeOpenFile(dir.file("store").c_str(), CSE_OPEN_CREATE, 0, &f), CSE_FILE_LOCK_CONFLICT);
    EXPECT_EQ(g_pauses, 5);
    holder.release();
    EXPECT_EQ(holder.finish(), 0);
}

TEST_F(CseFile, AnotherProcessesAppendMakesTheRecordedStatsStaleOnce)
{
    ASSERT_NO_FATAL_FAILURE(write("counter", "12345"));
    cse_fileStats recorded;
    ASSERT_EQ(cse_safeFileStats(dir.file("counter").c_str(), &recorded), 0);
    EXPECT_EQ(recorded.size, 5);
    EXPECT_EQ(cse_safeFileStatsAreStale(dir.file("counter").c_str(), &recorded), 0);
    LockHolder holder(dir.file("counter"), CSE_OPEN_WRITE, "6");
    ASSERT_TRUE(holder.wait_ready());
    holder.release();
    EXPECT_EQ(holder.finish(), 0);
    EXPECT_EQ(cse_safeFileStatsAreStale(dir.file("counter").c_str(), &recorded), 1);
    EXPECT_EQ(recorded.size, 6);
    EXPECT_EQ(cse_safeFileStatsAreStale(dir.file("counter").c_str(), &recorded), 0);

    cse_file *f = nullptr;
    ASSERT_EQ(cse_safeOpenFile(dir.file("counter").c_str(), CSE_OPEN_WRITE, 0, &f), 0);
    EXPECT_EQ(cse_safeHandleStatsAreStale(f, &recorded), 0);
    ASSERT_EQ(cse_safeWriteContents(f, 2, "7", 1), 0);
    EXPECT_GT(f->lastSyncSecs, 0);
    EXPECT_EQ(cse_safeHandleStatsAreStale(f, &recorded), 1);
    EXPECT_EQ(recorded.size, 7);
    cse_safeCloseFile(f);

    // A file that is gone is stale and leaves the record alone.
    unlink(dir.file("counter").c_str());
    EXPECT_EQ(cse_safeFileStatsAreStale(dir.file("counter").c_str(), &recorded), 1);
    EXPECT_EQ(recorded.size, 7);
}

TEST_F(CseFile, CompareStatsLooksAtSizeAndAtModificationTimeOfNonEmptyFiles)
{
    struct Case {
        cse_fileStats a, b;
        int differ;
    } cases[] = {
        {{0, 10, 1}, {0, 99, 2}, 0},
        {{5, 10, 1}, {6, 10, 1}, 1},
        {{5, 10, 1}, {5, 11, 1}, 1},
        {{5, 10, 1}, {5, 10, 9}, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(cse_safeCompareStats(&c.a, &c.b), c.differ) << c.a.size << " " << c.a.mtime;
}

TEST_F(CseFile, ReadFoldsCarriageReturnLineFeedAndKeepsLoneCarriageReturns)
{
    ASSERT_NO_FATAL_FAILURE(write("crlf", std::string("a\r\nb\rc\r\n", 8)));
    EXPECT_EQ(read_whole("crlf", 1), std::string("a\nb\rc\n"));
    EXPECT_EQ(read_whole("crlf", 2), std::string("a\nb\rc\n"));
    ASSERT_NO_FATAL_FAILURE(write("empty", ""));
    EXPECT_EQ(read_whole("empty", 1), "");
    ASSERT_NO_FATAL_FAILURE(write("cr", "\r"));
    EXPECT_EQ(read_whole("cr", 1), "\r");
    ASSERT_NO_FATAL_FAILURE(write("other", "xyz"));
    EXPECT_EQ(read_whole("other", 7), "");
}

TEST_F(CseFile, ReplaceTruncatesAndAppendAddsAtTheEnd)
{
    cse_file *f = nullptr;
    ASSERT_EQ(cse_safeOpenFile(dir.file("store").c_str(), CSE_OPEN_CREATE, 0, &f), 0);
    ASSERT_EQ(cse_safeWriteContents(f, 1, "long first text", 15), 0);
    ASSERT_EQ(cse_safeWriteContents(f, 1, "short", 5), 0);
    ASSERT_EQ(cse_safeWriteContents(f, 2, "+1", 2), 0);
    EXPECT_EQ(cse_safeWriteContents(f, 1, nullptr, 0), CSE_FILE_ARGUMENT);
    EXPECT_EQ(cse_safeSyncFile(f), 0);
    char *buf = nullptr;
    uint64_t len = 0;
    ASSERT_EQ(cse_safeReadContents(f, 1, &buf, &len), 0);
    EXPECT_EQ(std::string(buf, len), "short+1");
    cse_safeFreeBuffer(buf);
    EXPECT_EQ(cse_safeFreeBuffer(nullptr), 1);
    cse_safeCloseFile(f);
}

} // namespace
