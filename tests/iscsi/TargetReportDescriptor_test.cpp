// Where the target's port report goes and what a stop prints: an empty -P,
// or none, writes no report (descriptor 0, the user's terminal, is never
// written unless named), and a SIGTERM, whether it ends a target that
// listens or a start that is then refused, prints nothing on standard output.
#include "tests/iscsi/targetfixture.h"
#include "tests/support/installroot.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace iscsitest;

namespace
{

// bxriscsi's exit status of a start that it refused (and reported -1 for).
constexpr int REFUSED_START = 4;

struct TargetReportDescriptor : ::testing::Test {
    kptest::installroot root;
    kptest::tempdir dir;
    std::string program, leaf, list, terminal, output;

    void SetUp() override
    {
        if (!root.ok()) GTEST_SKIP() << "no install root: " << root.why();
        program = root.folder("quenapps/fileward/bin") + "/bxriscsi";
        root.folder("quenapps/fileward/logs");
        ASSERT_EQ(symlink(KP_BXRISCSI, program.c_str()), 0);
        leaf = dir.path() + "/unit/bbb/set1/leaf.vhdx";
        list = dir.path() + "/images.lst";
        terminal = dir.path() + "/terminal";
        output = dir.path() + "/output";
        write_chain(leaf, "", "");
        std::ofstream(list) << leaf << "\n";
    }

    // A start by hand: args after the program, descriptor 0 the file terminal (read-write, as a
    // terminal is), standard output and error to output; the descriptors shut are the test's own.
    pid_t start(const std::vector<std::string> &args, const std::vector<int> &shut = {})
    {
        const std::string pw = "g_pwdenctd=" + stored_password();
        // Nothing of an earlier run is taken for this one's lines.
        unlink(output.c_str());
        unlink(terminal.c_str());
        pid_t pid = fork();
        if (pid == 0) {
            for (int fd : shut)
                close(fd);
            int in = open(terminal.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
            int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (in < 0 || out < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0) _exit(126);
            std::vector<char *> argv = {const_cast<char *>(program.c_str())};
            for (const std::string &a : args)
                argv.push_back(const_cast<char *>(a.c_str()));
            argv.push_back(nullptr);
            char *envp[] = {const_cast<char *>(pw.c_str()), nullptr};
            execve(program.c_str(), argv.data(), envp);
            _exit(127);
        }
        return pid;
    }

    // Waits until output holds text or the target ended (then false).
    bool await_output(pid_t pid, const std::string &text)
    {
        for (;;) {
            if (slurp(output).find(text) != std::string::npos) return true;
            if (waitpid(pid, nullptr, WNOHANG) != 0) return false;
            usleep(10000);
        }
    }

    // Waits until the target catches SIGTERM (its stop handler is installed).
    static bool await_handler(pid_t pid)
    {
        for (;;) {
            std::ifstream status("/proc/" + std::to_string(pid) + "/status");
            std::string line;
            while (std::getline(status, line))
                if (line.rfind("SigCgt:", 0) == 0 &&
                    (std::stoull(line.substr(7), nullptr, 16) >> (SIGTERM - 1) & 1))
                    return true;
            if (waitpid(pid, nullptr, WNOHANG) != 0) return false;
            usleep(10000);
        }
    }

    static int exit_status(pid_t pid)
    {
        int st = 0;
        if (waitpid(pid, &st, 0) != pid) return -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }

    off_t terminal_size()
    {
        struct stat s;
        return stat(terminal.c_str(), &s) == 0 ? s.st_size : -1;
    }

    std::vector<std::string> by_hand(const std::vector<std::string> &report)
    {
        std::vector<std::string> a = {"-h", "127.0.0.1", "-u", "None", "-p", "none", "-F",  "-t",     "1",
                                      "-m", "1",         "-d", "local", "-s", "su1", "-A", "readme", "-L",
                                      list, "-R"};
        a.insert(a.end(), report.begin(), report.end());
        return a;
    }
};

// As docs/INSTALLED.md starts it by hand (-P '', the port read from the log line), and without
// -P: the target listens, writes nothing on descriptor 0, and a SIGTERM ends it with 0 and no
// line on standard output. A start refused for want of images writes no -1 there either.
TEST_F(TargetReportDescriptor, AnEmptyOrMissingPortOptionWritesNoReportOnDescriptorZero)
{
    struct start_case {
        const char *name;
        std::vector<std::string> report;
        bool listens;
    };
    const std::vector<start_case> cases = {
        {"-P ''", {"-P", ""}, true},
        {"no -P", {}, true},
        {"-P '' refused", {"-P", ""}, false},
    };
    for (const start_case &c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.listens) std::ofstream(list) << dir.path() << "/missing.vhdx\n";
        const pid_t pid = start(by_hand(c.report));
        ASSERT_GT(pid, 0);
        if (c.listens) {
            ASSERT_TRUE(await_output(pid, "Socket bind on port")) << slurp(output);
            kill(pid, SIGTERM);
            EXPECT_EQ(exit_status(pid), 0) << slurp(output);
        } else {
            EXPECT_EQ(exit_status(pid), REFUSED_START) << slurp(output);
        }
        EXPECT_EQ(terminal_size(), 0) << "the port report went to descriptor 0";
        EXPECT_EQ(slurp(output).find("In signal handler"), std::string::npos) << slurp(output);
    }
}

// A start that gets SIGTERM while it waits for its CHAP secret is refused (-1 on the -P pipe,
// status 4) and prints nothing of the signal on standard output.
TEST_F(TargetReportDescriptor, ASigtermDuringTheStartIsRefusedWithoutALineOnStandardOutput)
{
    int port[2], key[2];
    ASSERT_EQ(pipe(port), 0);
    ASSERT_EQ(pipe(key), 0);
    std::vector<std::string> a = by_hand({"-P", std::to_string(port[1]), "-K", std::to_string(key[0])});
    const pid_t pid = start(a, {port[0], key[1]});
    ASSERT_GT(pid, 0);
    close(port[1]);
    close(key[0]);
    ASSERT_TRUE(await_handler(pid)) << slurp(output);
    kill(pid, SIGTERM);
    // Nothing comes down the secret's pipe: the start cannot go on, however far it got.
    close(key[1]);
    unsigned char b[4];
    size_t got = 0;
    ssize_t n;
    while (got < 4 && (n = read(port[0], b + got, 4 - got)) > 0)
        got += size_t(n);
    close(port[0]);
    ASSERT_EQ(got, 4u);
    EXPECT_EQ(int32_t(uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3]), -1);
    EXPECT_EQ(exit_status(pid), REFUSED_START) << slurp(output);
    EXPECT_EQ(slurp(output).find("In signal handler"), std::string::npos) << slurp(output);
    EXPECT_EQ(terminal_size(), 0);
}

} // namespace
