// The shared files of simulated connecting directories against another
// process's record locks (Python's fcntl.lockf on the first byte, as the
// other savers of the client take them): a process that ends while another
// still holds the guard leaves both files, the last one removes them, and
// appending waits for the data file's exclusive lock. Then the simulated
// connecting directories of a snapshot save built from that data file,
// written through a direct session into memory and recovered into a fresh
// folder: every folder above the client's paths once, its children with
// file id 2, and made-up folders that come back rwxr-xr-x, never
// world-writable.
#include "bxr/libasm/asmconndir.h"
#include "bxr/libasm/asmfops.h"
#include "bxr/libasm/asmxlate.h"
#include "bxr/save/connectdirs.h"
#include "bxr/save/simconnect.h"
#include "tests/bxr/save/conndir_session.h"
#include "tests/support/tempdir.h"
#include "tests/support/textfiles.h"
#include "tests/support/waiting.h"

#include <algorithm>
#include <fcntl.h>
#include <fstream>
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
        ASSERT_NO_FATAL_FAILURE(paths({"/a/x", "/b/y"}));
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
    ASSERT_NO_FATAL_FAILURE(paths({"/a/z"}));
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
    ASSERT_NO_FATAL_FAILURE(paths({"/srv/snap/home"}));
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

// ---- the simulated folders ----

// Kind and permission bits of a path, as stat prints them.
std::string kind_and_mode(const std::string &p)
{
    struct stat st;
    if (lstat(p.c_str(), &st) != 0) return "missing";
    char buf[64];
    snprintf(buf, sizeof buf, "%s %o", S_ISDIR(st.st_mode) ? "directory" : "other", st.st_mode & 07777);
    return buf;
}

struct simdirs : simfiles {
    asm_sv svp;
    asm_save_ctx ctx{};
    char live[64] = "/live/z"; // the snapshot's path as the walk knew it
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(simfiles::SetUp());
        // nothing remembered from an earlier save of this process
        simulated_conndir_cleanup(simulated_conndir_lock_guard_file("cli"), "cli");
        asm_sv_init(&svp);
        svp.ctx = &ctx;
        svp.sv_name = live;
        ASSERT_EQ(asm_translate_add("/live", "/a"), 1);
    }
    void TearDown() override
    {
        asm_translate_free();
        asm_sv_free_entries(&svp);
        simfiles::TearDown();
    }
    // The snapshot save's connecting directories; the records and the stream.
    int build(std::vector<conndir::record> &recs, std::vector<char> *stream = nullptr, int asdf = 0)
    {
        paths({"/a/z"});
        conndir::session s;
        svp.vec.asdf = asdf;
        int r = scandirlist(list, &svp, 0, 0, 1, nullptr, nullptr);
        std::vector<char> bytes = s.stream();
        if (asdf == 0) {
            EXPECT_TRUE(conndir::read(bytes, recs));
        }
        if (stream != nullptr) *stream = bytes;
        return r;
    }
    static std::vector<conndir::entry> sorted(std::vector<conndir::entry> v)
    {
        std::sort(v.begin(), v.end(),
                  [](const conndir::entry &a, const conndir::entry &b) { return a.name < b.name; });
        return v;
    }
};

TEST_F(simdirs, EveryFolderAboveTheClientsPathsOnceWithItsChildren)
{
    ASSERT_NO_FATAL_FAILURE(paths({"/a/x", "/b/y"}));
    ASSERT_EQ(simulated_conndir_update("cli", list), 0); // another saver of the client
    ASSERT_NO_FATAL_FAILURE(paths({"/a/z"}));
    ASSERT_EQ(simulated_conndir_update("cli", list), 0); // this process
    std::vector<conndir::record> recs;
    std::vector<char> stream;
    ASSERT_EQ(build(recs, &stream), 1);
    auto m = conndir::by_name(recs);
    ASSERT_EQ(recs.size(), 3u) << "each folder once";
    EXPECT_EQ(sorted(m["/a/"].entries), (std::vector<conndir::entry>{{"x/", 2}, {"z/", 2}}));
    EXPECT_EQ(sorted(m["/b/"].entries), (std::vector<conndir::entry>{{"y/", 2}}));
    EXPECT_EQ(sorted(m["/"].entries), (std::vector<conndir::entry>{{"a/", 2}, {"b/", 2}}));
    for (const auto &r : recs) {
        EXPECT_EQ(r.mode, (uint32_t)040755) << r.name << ": made up, never world-writable";
        EXPECT_EQ(r.nlink, 2u);
        EXPECT_EQ(r.size, 512u);
    }
    // recovered, the made-up folders are rwxr-xr-x
    std::string dest = dir.path() + "/dest";
    EXPECT_EQ(conndir::recover(stream, "/", dest + "/"), 3);
    struct stat st;
    for (const char *d : {"/a", "/b"}) {
        ASSERT_EQ(lstat((dest + d).c_str(), &st), 0) << d;
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0755u) << d;
    }
    // later saves of the process read real attributes again
    std::ofstream(dir.path() + "/plain") << "x";
    ASSERT_EQ(chmod((dir.path() + "/plain").c_str(), 0604), 0);
    void *fst = asm_stat_alloc();
    ASSERT_EQ(asm_lstat((dir.path() + "/plain").c_str(), fst), 0);
    uca u = {};
    asm_sv plain;
    asm_sv_init(&plain);
    EXPECT_EQ(asm_fill_attrs(&plain, fst, &u), 3);
    EXPECT_EQ(u.u.ux.ua.mode, (uint32_t)(S_IFREG | 0604));
    asm_stat_free(fst);
}

TEST_F(simdirs, SavedWithSectionsTheFoldersRecoverAlike)
{
    ASSERT_NO_FATAL_FAILURE(paths({"/b/y"}));
    ASSERT_EQ(simulated_conndir_update("cli", list), 0);
    std::vector<conndir::record> recs;
    std::vector<char> stream;
    ASSERT_EQ(build(recs, &stream, 1), 1);
    std::string dest = dir.path() + "/dest";
    EXPECT_EQ(conndir::recover(stream, "/", dest + "/"), 3);
    EXPECT_EQ(kind_and_mode(dest + "/a"), "directory 755");
    EXPECT_EQ(kind_and_mode(dest + "/b"), "directory 755");
}

TEST_F(simdirs, WithoutADataFileOnlyTheOwnPathsFolders)
{
    std::vector<conndir::record> recs;
    ASSERT_EQ(build(recs), 1);
    std::vector<std::string> names;
    for (const auto &r : recs)
        names.push_back(r.name);
    EXPECT_EQ(names, (std::vector<std::string>{"/a/", "/"}));
    auto m = conndir::by_name(recs);
    EXPECT_EQ(m["/a/"].entries, (std::vector<conndir::entry>{{"z/", 2}}));
    EXPECT_EQ(m["/"].entries, (std::vector<conndir::entry>{{"a/", 2}}));
}

TEST_F(simdirs, LinesOfTheDataFileAsTheyCome)
{
    ASSERT_NO_FATAL_FAILURE(paths({"/a/z"}));
    ASSERT_EQ(simulated_conndir_update("cli", list), 0);
    {
        std::ofstream out(data, std::ios::app);
        out << "rel\n"         // not absolute: an entry of the own path's folder
            << "/c/../etc\n"   // climbs: names no folder of the save
            << "\n"            // empty
            << "/d/w\n"        // a sibling
            << "/e/cut-short"; // its writer stopped before the newline
    }
    std::vector<conndir::record> recs;
    ASSERT_EQ(build(recs), 1);
    auto m = conndir::by_name(recs);
    std::vector<std::string> names;
    for (const auto &r : recs)
        names.push_back(r.name);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"/", "/a/", "/d/"}));
    EXPECT_EQ(sorted(m["/a/"].entries), (std::vector<conndir::entry>{{"rel/", 2}, {"z/", 2}}));
    EXPECT_EQ(sorted(m["/"].entries), (std::vector<conndir::entry>{{"a/", 2}, {"d/", 2}}));
}

TEST_F(simdirs, AFoldersPreviousEntriesJoinItsSimulatedRecord)
{
    // an earlier save of "/a/" with its own listing, as the index keeps it
    std::vector<char> earlier;
    {
        conndir::session s;
        asm_sv prev;
        asm_sv_init(&prev);
        asm_save_ctx pctx{};
        pctx.xdrs = &get_bxr_t_varp()->bxr_sc.sc_xdrs;
        prev.ctx = &pctx;
        char name[] = "/a/";
        prev.sv_name = name;
        asm_sv_add_entry(&prev, "old", 77);
        asm_sv_add_entry(&prev, "z/", 78);
        uca u = {};
        ASSERT_EQ(simulated_fill_attrs(&prev, nullptr, &u), 3);
        u.u.ux.ua.mode = 040700;
        EXPECT_EQ(asm_save_file(&prev, &u, nullptr), 3);
        __krzm_xdr_free(xdr_unixattr_proc, &u.u.ux.ua);
        earlier = s.stream();
    }
    std::vector<conndir::record> recs;
    {
        conndir::index ix(earlier);
        ASSERT_EQ(build(recs), 1);
    }
    auto m = conndir::by_name(recs);
    EXPECT_EQ(sorted(m["/a/"].entries), (std::vector<conndir::entry>{{"old", 77}, {"z/", 78}}))
        << "the previous entries stay as they were, the own child is there once";
    EXPECT_EQ(m["/a/"].mode, (uint32_t)040755);
}

} // namespace
