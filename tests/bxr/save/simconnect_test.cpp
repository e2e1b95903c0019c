// The shared files of simulated connecting directories against another
// process's record locks (Python's fcntl.lockf on the first byte, as the
// other savers of the client take them): a process that ends while another
// still holds the guard leaves both files, the last one removes them, and
// appending waits for the data file's exclusive lock.
#include "bxr/save/simconnect.h"
#include "tests/support/tempdir.h"
#include "tests/support/textfiles.h"
#include "tests/support/waiting.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace
{

// A Python process holding a lock on the first byte of a file: "sh" or "ex"
// waits for a line on its input, then prints the file's size and releases;
// "try" prints "busy" or "free" for one exclusive attempt without waiting.
const char *Locker = "import fcntl, os, sys\n"
                     "f = open(sys.argv[1], 'a+')\n"
                     "m = sys.argv[2]\n"
                     "if m == 'try':\n"
                     "    try:\n"
                     "        fcntl.lockf(f, fcntl.LOCK_EX | fcntl.LOCK_NB, 1, 0)\n"
                     "        print('free', flush=True)\n"
                     "    except OSError:\n"
                     "        print('busy', flush=True)\n"
                     "    sys.exit(0)\n"
                     "fcntl.lockf(f, fcntl.LOCK_SH if m == 'sh' else fcntl.LOCK_EX, 1, 0)\n"
                     "print('held', flush=True)\n"
                     "sys.stdin.readline()\n"
                     "print(os.fstat(f.fileno()).st_size, flush=True)\n"
                     "fcntl.lockf(f, fcntl.LOCK_UN, 1, 0)\n";

struct locker {
    pid_t pid = -1;
    FILE *in = nullptr;  // its standard input
    FILE *out = nullptr; // its standard output

    locker(const std::string &file, const char *mode)
    {
        int to[2], from[2];
        if (pipe(to) != 0 || pipe(from) != 0) throw std::runtime_error("pipe");
        pid = fork();
        if (pid == 0) {
            dup2(to[0], 0);
            dup2(from[1], 1);
            close(to[1]);
            close(from[0]);
            execlp("python3", "python3", "-c", Locker, file.c_str(), mode, (char *)nullptr);
            _exit(127);
        }
        close(to[0]);
        close(from[1]);
        in = fdopen(to[1], "w");
        out = fdopen(from[0], "r");
    }
    std::string line()
    {
        char buf[256] = "";
        if (fgets(buf, sizeof buf, out) == nullptr) return "";
        std::string s = buf;
        if (!s.empty() && s.back() == '\n') s.pop_back();
        return s;
    }
    // Lets it go on past its hold; its size line.
    std::string release()
    {
        fputs("go\n", in);
        fflush(in);
        return line();
    }
    ~locker()
    {
        if (in != nullptr) fclose(in);
        if (out != nullptr) fclose(out);
        int st;
        if (pid > 0) waitpid(pid, &st, 0);
    }
};

struct simfiles : ::testing::Test {
    kptest::tempdir dir;
    std::string guard, data;
    savelist_node *list = nullptr;

    void SetUp() override
    {
        setenv("BXR_DIR_PATH", dir.path().c_str(), 1);
        mkdir((dir.path() + "/tmp").c_str(), 0755);
        guard = dir.path() + "/tmp/cli-save_cdir_guard.lck";
        data = dir.path() + "/tmp/cli-save_cdir_ents.dat";
    }
    void TearDown() override { free_save_list(list); }
    void paths(std::initializer_list<const char *> ps)
    {
        free_save_list(list);
        list = nullptr;
        for (const char *p : ps)
            ASSERT_EQ(save_list_add(&list, p, 0, 0), nullptr);
    }
    bool exists(const std::string &p) { return access(p.c_str(), F_OK) == 0; }
};

TEST_F(simfiles, TheLastProcessOfTheClientRemovesBothFiles)
{
    {
        locker other(guard, "sh");
        ASSERT_EQ(other.line(), "held");
        int fd = simulated_conndir_lock_guard_file("cli");
        ASSERT_GE(fd, 0);
        paths({"/a/x", "/b/y"});
        EXPECT_EQ(simulated_conndir_update("cli", list), 0);
        simulated_conndir_cleanup(fd, "cli");
        EXPECT_TRUE(exists(guard));
        EXPECT_EQ(kptest::slurp(data), "/a/x\n/b/y\n");
        other.release();
    }
    int fd = simulated_conndir_lock_guard_file("cli");
    ASSERT_GE(fd, 0);
    {
        locker probe(guard, "try");
        EXPECT_EQ(probe.line(), "busy");
    }
    paths({"/a/z"});
    EXPECT_EQ(simulated_conndir_update("cli", list), 0);
    EXPECT_EQ(kptest::slurp(data), "/a/x\n/b/y\n/a/z\n");
    simulated_conndir_cleanup(fd, "cli");
    EXPECT_FALSE(exists(data));
    EXPECT_FALSE(exists(guard));
}

TEST_F(simfiles, AppendingWaitsForTheDataFileLock)
{
    locker other(data, "ex");
    ASSERT_EQ(other.line(), "held");
    paths({"/srv/snap/home"});
    int rc = -2;
    pid_t tid = 0;
    std::thread saver([&] {
        __atomic_store_n(&tid, (pid_t)syscall(SYS_gettid), __ATOMIC_SEQ_CST);
        rc = simulated_conndir_update("cli", list);
    });
    kptest::waituntil([&] {
        pid_t t = __atomic_load_n(&tid, __ATOMIC_SEQ_CST);
        return t != 0 && kptest::blockedcall(t) == SYS_clock_nanosleep;
    });
    // Nothing was appended while the other process held the lock.
    EXPECT_EQ(other.release(), "0");
    saver.join();
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(kptest::slurp(data), "/srv/snap/home\n");
}

} // namespace
