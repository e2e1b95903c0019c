// Fault injection and the call trace that drive the callers' failure paths,
// and several processes and threads sharing one appliance folder.
#include "tests/platform/quoralink_fixture.h"

#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

using qltest::P;

namespace {

class quoralink_faults : public qltest::appliance {
protected:
    int write_once(int fd, const std::string &data, uint64_t *done)
    {
        return zqp_write(fd, data.data(), data.size(), 0, done);
    }
};

std::string file_text(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

} // namespace

TEST_F(quoralink_faults, counted_rules_fire_on_the_calls_they_name)
{
    zqp_path_t p = P("/su/f");
    int fd;
    ASSERT_EQ(zqp_open_file(cd, &p, 0x102, 0666, &fd), 0);
    struct {
        const char *rule;
        std::vector<int> codes; // results of five writes
    } cases[] = {
        {"zqp_write#3=5005", {0, 0, 5005, 0, 0}},
        {"zqp_write#2-3=5194", {0, 5194, 5194, 0, 0}},
        {"zqp_write#4+=5519", {0, 0, 0, 5519, 5519}},
        {"zqp_write=5913", {5913, 5913, 5913, 5913, 5913}},
        {"zqp_read=5005", {0, 0, 0, 0, 0}},
    };
    for (auto &c : cases) {
        ASSERT_EQ(zqpstub_faults(c.rule), 0) << c.rule;
        for (int i = 0; i < 5; i++) {
            uint64_t done = 99;
            EXPECT_EQ(write_once(fd, "abc", &done), c.codes[i]) << c.rule << " call " << i + 1;
            EXPECT_EQ(done, c.codes[i] ? 0u : 3u);
        }
    }
    // A malformed rule, or one naming no function of the library (misspelt, or
    // another library's), refuses the whole text and leaves the rules in force.
    ASSERT_EQ(zqpstub_faults("zqp_write=5913"), 0);
    for (const char *bad : {"zqp_write", "=5", "zqp_write#0=5005", "zqp_write#3-2=5005", "zqp_write=delay:x", "zqp_write=hold:",
                            "zqp_write=abc", "zqp_write(*=5005", "zqp_wirte=5005", "zqp_read=5005;zqp_Write=5005",
                            "open=5040", "tallowfs_write=5040"}) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(zqpstub_faults(bad), ZQP_ERR_INVALID) << bad;
        EXPECT_NE(testing::internal::GetCapturedStderr().find("refused"), std::string::npos) << bad;
    }
    uint64_t done = 0;
    EXPECT_EQ(write_once(fd, "abc", &done), ZQP_ERR_NODE_UNAVAILABLE);
    EXPECT_EQ(zqpstub_faults(""), 0);
    zqp_close_file(fd);
}

TEST_F(quoralink_faults, globs_texts_short_counts_zero_and_delays)
{
    zqp_path_t data = P("/su/data_ss/x"), other = P("/su/x");
    ASSERT_EQ(zqpstub_faults("zqp_stat(*/data_ss/*)=5913;zqp_connect_with_config#1=5040:Can't connect to NFS "
                             "server;zqp_write=short:4096;zqp_read=zero;zqp_access=delay:60"),
              0);
    zqp_stat_t st;
    EXPECT_EQ(zqp_stat(cd, &data, &st), ZQP_ERR_NODE_UNAVAILABLE);
    EXPECT_EQ(zqp_stat(cd, &other, &st), ZQP_ERR_NOENT);
    int rc;
    int c = connect(host(), "su", "u", "p", 6, &rc);
    EXPECT_EQ(rc, ZQP_ERR_SYSCALL);
    EXPECT_EQ(c, -1);
    EXPECT_NE(last_error().find("Can't connect to NFS server"), std::string::npos);
    c = connect(host(), "su", "u", "p", 4, &rc); // the retry as version 4 gets through
    EXPECT_EQ(rc, 0);
    zqp_disconnect(c);
    int fd;
    ASSERT_EQ(zqp_open_file(cd, &other, 0x102, 0666, &fd), 0);
    std::string big(10000, 'x');
    uint64_t done = 0;
    ASSERT_EQ(zqp_write(fd, big.data(), big.size(), 0, &done), 0);
    EXPECT_EQ(done, 4096u);
    char buf[100];
    ASSERT_EQ(zqp_read(fd, buf, sizeof(buf), 0, &done), 0);
    EXPECT_EQ(done, 0u);
    zqp_close_file(fd);
    struct timespec a, b;
    clock_gettime(CLOCK_MONOTONIC, &a);
    EXPECT_EQ(zqp_access(cd, &other, 0), 0);
    clock_gettime(CLOCK_MONOTONIC, &b);
    EXPECT_GE((b.tv_sec - a.tv_sec) * 1000 + (b.tv_nsec - a.tv_nsec) / 1000000, 55);
    EXPECT_EQ(zqpstub_calls("zqp_stat"), 2);
    EXPECT_EQ(zqpstub_calls("zqp_connect_with_config"), 3);
}

TEST_F(quoralink_faults, synthesis_and_file_copy_faults)
{
    ASSERT_EQ(put("/su/src", std::string(100000, 's')), 0);
    zqp_path_t s = P("/su/src"), d = P("/su/dst");
    int src, dst;
    ASSERT_EQ(zqp_open_file(cd, &s, 0, 0444, &src), 0);
    ASSERT_EQ(zqp_open_file(cd, &d, 0x102, 0666, &dst), 0);
    ASSERT_EQ(zqpstub_faults("zqp_synthesize_file=short:4096;zqp_filecopy_start#1=5009"), 0);
    zqp_region_t r = {0, 50000, 0, 0};
    uint64_t done;
    ASSERT_EQ(zqp_synthesize_file(src, dst, 0, 0, 1, &r, 0, &done), 0);
    EXPECT_EQ(done, 4096u); // fewer bytes than asked: the callers' length check fires
    EXPECT_EQ(zqp_filecopy_start(src, dst, nullptr), ZQP_ERR_BUSY);
    EXPECT_EQ(zqp_filecopy_stop(cd, dst), 0);
    EXPECT_EQ(zqp_filecopy_start(src, dst, nullptr), 0);
    zqp_close_file(src);
    zqp_close_file(dst);
}

TEST_F(quoralink_faults, environment_and_rule_file_drive_the_rules)
{
    setenv("ZQPSTUB_FAULTS", "zqp_mkdir=5040", 1);
    std::string file = dir.file("rules");
    setenv("ZQPSTUB_FAULTS_FILE", file.c_str(), 1);
    zqpstub_reset();
    zqp_path_t p = P("/su/d");
    EXPECT_EQ(zqp_mkdir(cd, &p, 0777), ZQP_ERR_SYSCALL);
    zqp_stat_t st;
    EXPECT_EQ(stat_of("/su", &st), 0);
    {
        std::ofstream(file) << "zqp_stat=5034\n";
    }
    EXPECT_EQ(stat_of("/su", &st), ZQP_ERR_ACCESS);
    // A changed file replaces its rules (another process may change it mid-run).
    {
        std::ofstream(file) << "# nothing now\nzqp_unlink=5043\n";
    }
    EXPECT_EQ(stat_of("/su", &st), 0);
    unlink(file.c_str());
    EXPECT_EQ(stat_of("/su", &st), 0);
    // A misspelt name in the environment is named on standard error, and no rule of it is in force.
    unsetenv("ZQPSTUB_FAULTS_FILE");
    setenv("ZQPSTUB_FAULTS", "zqp_stat=5034;zqp_mkdri=5040", 1);
    testing::internal::CaptureStderr();
    zqpstub_reset();
    std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("ZQPSTUB_FAULTS: fault rule 'zqp_mkdri=5040' refused (no such function"), std::string::npos)
        << said;
    EXPECT_EQ(stat_of("/su", &st), 0);
}

TEST_F(quoralink_faults, trace_lines_show_every_call_and_its_result)
{
    std::string trace = dir.file("trace");
    setenv("ZQPSTUB_TRACE", trace.c_str(), 1);
    zqpstub_reset();
    zqp_stat_t st;
    EXPECT_EQ(stat_of("/su/nothing", &st), ZQP_ERR_NOENT);
    ASSERT_EQ(put("/su/f", "x"), 0);
    unsetenv("ZQPSTUB_TRACE");
    zqpstub_reset();
    EXPECT_EQ(stat_of("/su/f", &st), 0); // no longer traced
    std::string text = file_text(trace);
    EXPECT_NE(text.find("zqp_stat cd=" + std::to_string(cd) + " path=/su/nothing  -> 5004"), std::string::npos) << text;
    EXPECT_NE(text.find("zqp_write fd="), std::string::npos);
    EXPECT_EQ(text.find("path=/su/f  -> 0"), std::string::npos);
    size_t lines = std::count(text.begin(), text.end(), '\n');
    EXPECT_EQ(lines, 4u); // stat, open, write, close
    EXPECT_EQ(text.find("zqp_unlink"), std::string::npos);
}

TEST_F(quoralink_faults, processes_and_threads_share_one_appliance)
{
    ASSERT_EQ(put("/su/shared", "s"), 0);
    zqp_path_t shared = P("/su/shared");
    const int kProcs = 4, kEach = 25;
    std::vector<pid_t> kids;
    for (int k = 0; k < kProcs; k++) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int bad = 0;
            for (int i = 0; i < kEach; i++) {
                std::string name = "user.p" + std::to_string(k) + "." + std::to_string(i);
                zqp_xattr_t x = {name.c_str(), "v", 1};
                bad += zqp_set_file_xattr_by_pathname(cd, &shared, &x, 1) != 0;
                std::string path = "/su/p" + std::to_string(k) + "_" + std::to_string(i);
                bad += put(path.c_str(), path) != 0;
            }
            _exit(bad ? 1 : 0);
        }
        kids.push_back(pid);
    }
    // Meanwhile two threads write on the parent's one connection.
    auto writer = [this](int t) {
        for (int i = 0; i < 20; i++) {
            std::string path = "/su/t" + std::to_string(t) + "_" + std::to_string(i);
            EXPECT_EQ(put(path.c_str(), path), 0);
        }
    };
    std::thread t1(writer, 1), t2(writer, 2);
    t1.join();
    t2.join();
    for (pid_t pid : kids) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // No attribute update of any process was lost, and every file holds its own bytes.
    for (int k = 0; k < kProcs; k++)
        for (int i = 0; i < kEach; i++) {
            std::string name = "user.p" + std::to_string(k) + "." + std::to_string(i);
            zqp_xattr_t x = {name.c_str(), nullptr, 0};
            EXPECT_EQ(zqp_get_file_xattr_by_pathname(cd, &shared, &x), 0) << name;
            std::string path = "/su/p" + std::to_string(k) + "_" + std::to_string(i);
            EXPECT_EQ(get(path.c_str()), path);
        }
    EXPECT_EQ(get("/su/t2_19"), "/su/t2_19");
}

TEST_F(quoralink_faults, forks_while_threads_work_leave_every_table_whole_in_the_child)
{
    // Threads keep adding to and taking from the tables of files, folder streams,
    // checksum contexts, connections and appliances while the main thread forks. Each
    // child must find the handles made just before its fork, and close each of them.
    // Under the address sanitizer the child only looks up and frees: its allocator is
    // not fork-safe while other threads allocate, and a child would wait on its lock.
    ASSERT_EQ(put("/su/base", "base"), 0);
    std::atomic<bool> stop{false};
    std::vector<std::thread> workers;
    // One thread for each table, each in a tight loop, so that one is mid-change at most forks.
    for (int t = 0; t < 4; t++)
        workers.emplace_back([this, t, &stop] {
            std::string path = "/su/w" + std::to_string(t), other = dir.file("other" + std::to_string(t));
            zqp_path_t p = P(path.c_str()), su = P("/su");
            while (!stop.load()) {
                int fd, c2;
                zqp_dir_t d;
                zqp_checksum_ctx_t *ctx;
                if (t == 0 && zqp_checksum_alloc(ZQP_CKSUM_CRC32, &ctx) == 0) zqp_checksum_free(ctx);
                if (t == 1 && zqp_open_file(cd, &p, 0x2 | ZQP_O_CREAT, 0644, &fd) == 0) zqp_close_file(fd);
                if (t == 2 && zqp_open_dir(cd, &su, &d) == 0) zqp_close_dir(d);
                if (t == 3 && zqpi_connect(inst, other.c_str(), 0, &c2) == 0) zqp_disconnect(c2);
            }
        });
    // A fork of a sanitized process copies the tables of its shadow memory: fewer
    // forks there keep the test well inside its time limit on a loaded machine.
#ifdef __SANITIZE_ADDRESS__
    const int kForks = 50, kHandles = 16;
#else
    const int kForks = 200, kHandles = 16;
#endif
    int failed = 0, forked = 0;
    zqp_path_t base = P("/su/base"), su = P("/su");
    for (int i = 0; i < kForks; i++) {
        int fds[kHandles];
        zqp_dir_t dirs[kHandles];
        zqp_checksum_ctx_t *ctxs[kHandles];
        int made = 0;
        for (; made < kHandles; made++)
            if (zqp_open_file(cd, &base, 0, 0, &fds[made]) || zqp_open_dir(cd, &su, &dirs[made]) ||
                zqp_checksum_alloc(1, &ctxs[made]))
                break;
        pid_t pid = made == kHandles ? fork() : -1;
        if (pid == 0) {
            bool whole = true;
            for (int h = 0; h < kHandles; h++) {
                zqp_stat_t st;
                int64_t pos = -1;
                whole = whole && zqp_fstat(fds[h], &st) == 0 && st.size == 4 && zqp_close_file(fds[h]) == 0 &&
                        zqp_telldir(dirs[h], &pos) == 0 && pos == 0 && zqp_close_dir(dirs[h]) == 0 &&
                        zqp_checksum_free(ctxs[h]) == 0;
            }
#ifndef __SANITIZE_ADDRESS__
            // Without the sanitizer the child also adds to each table and takes from it again.
            int fd;
            zqp_dir_t d;
            zqp_checksum_ctx_t *ctx;
            whole = whole && zqp_open_file(cd, &base, 0, 0, &fd) == 0 && zqp_close_file(fd) == 0 &&
                    zqp_open_dir(cd, &su, &d) == 0 && zqp_close_dir(d) == 0 && zqp_checksum_alloc(1, &ctx) == 0 &&
                    zqp_checksum_free(ctx) == 0;
#endif
            _exit(whole ? 0 : 1);
        }
        for (int h = 0; h < made; h++) {
            zqp_close_file(fds[h]);
            zqp_close_dir(dirs[h]);
            zqp_checksum_free(ctxs[h]);
        }
        if (pid < 0) break;
        forked++;
        int status = 0;
        if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) failed++;
    }
    stop.store(true);
    for (auto &w : workers) w.join();
    EXPECT_EQ(forked, kForks);
    EXPECT_EQ(failed, 0) << "of " << forked << " children";
}
