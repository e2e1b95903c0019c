// The application frame end to end: an engine program (program/frametest.cpp)
// runs in a child process; the tests give it options, send it signals and
// check its exit codes, its output and its breadcrumb.

#include "tests/support/tempdir.h"

#include <errno.h>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <signal.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{

std::string readfile(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// One run of the program: its standard output comes through a pipe, so a case
// reads up to the line it waits for; standard error goes to a file of the
// test's folder.
class child
{
  public:
    child(const kptest::tempdir &dir, std::vector<std::string> args) : err(dir.file("stderr"))
    {
        args.insert(args.begin(), KP_FRAMETEST_PROGRAM);
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return;
        pid = fork();
        if (pid == 0) {
            if (dup2(fds[1], 1) != 1 || !freopen(err.c_str(), "w", stderr)) _exit(127);
            std::vector<char *> argv;
            for (auto &a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(fds[1]);
        outfd = fds[0];
    }
    ~child()
    {
        if (pid > 0 && !reaped) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (outfd >= 0) close(outfd);
    }

    // Reads standard output until it holds text; false when the program
    // closed it first.
    bool waitfor(const std::string &text)
    {
        while (out.find(text) == std::string::npos)
            if (!readmore()) return false;
        return true;
    }
    void send(int sig) { kill(pid, sig); }
    // The exit status once the program has ended (-1000 - signal when killed).
    int exitcode()
    {
        if (pid <= 0) return -1;
        stdouttext(); // a full pipe would hold the program up
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        reaped = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1000 - WTERMSIG(status);
    }
    // All of standard output: read up to its end, that is until the program ends.
    const std::string &stdouttext()
    {
        while (readmore()) {
        }
        return out;
    }
    std::string stderrtext() const { return readfile(err); }

  private:
    // One read from standard output; false at its end.
    bool readmore()
    {
        if (outfd < 0) return false;
        char buf[4096];
        ssize_t n;
        while ((n = read(outfd, buf, sizeof buf)) < 0 && errno == EINTR) {
        }
        if (n <= 0) return false;
        out.append(buf, (size_t)n);
        return true;
    }

    std::string err;
    std::string out; // standard output read so far
    int outfd = -1;  // its pipe's reading end
    pid_t pid = -1;
    bool reaped = false;
};

bool contains(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

TEST(FrameProgramTest, OptionsComeFromTheCommandLineAFlagFileAndXml)
{
    kptest::tempdir dir;
    {
        std::ofstream flagfile(dir.file("flags"));
        flagfile << "--count=5\n# a comment\n--label=from-flagfile\n";
        std::ofstream xml(dir.file("flags.xml"));
        xml << "<options><flag name=\"label\" value=\"from-xml\"/><flag name=\"--count\" "
               "value=\"7\"/></options>\n";
    }
    child c(dir, {"--mode=ok", "--password=hunter2", "--flagfile=" + dir.file("flags"),
                  "--xmlflags=" + dir.file("flags.xml")});
    EXPECT_EQ(c.exitcode(), 0) << c.stderrtext();
    std::string out = c.stdouttext();
    EXPECT_TRUE(contains(out, "options: mode=ok count=7 label=from-xml password=(given)")) << out;
    EXPECT_TRUE(contains(out, "--password=****************")) << out;
    EXPECT_FALSE(contains(out + c.stderrtext(), "hunter2"));
}

TEST(FrameProgramTest, FlagFileAloneSetsItsOptions)
{
    kptest::tempdir dir;
    {
        std::ofstream flagfile(dir.file("flags"));
        flagfile << "--count=5\n--label=from-flagfile\n";
    }
    child c(dir, {"--mode=ok", "--flagfile=" + dir.file("flags")});
    EXPECT_EQ(c.exitcode(), 0) << c.stderrtext();
    EXPECT_TRUE(contains(c.stdouttext(), "options: mode=ok count=5 label=from-flagfile password=(none)"))
        << c.stdouttext();
}

TEST(FrameProgramTest, UnknownOptionEndsTheProgramWithBadFlags)
{
    kptest::tempdir dir;
    child c(dir, {"--nosuchoption=1"});
    EXPECT_EQ(c.exitcode(), 152) << c.stderrtext();
    EXPECT_FALSE(contains(c.stdouttext(), "ready"));
}

TEST(FrameProgramTest, ControlSignalsEndTheRunWithTheirCodes)
{
    struct row {
        int sig;
        int code;
        const char *describe;
    } rows[] = {
        {SIGINT, 172, "wrapped up: [stage:RSTAGE_FINAL/2 excode:EXIT_SIGINT/172 skipwrap:f]"},
        {SIGTERM, 173, "wrapped up: [stage:RSTAGE_FINAL/2 excode:EXIT_SIGTERM/173 skipwrap:f]"},
    };
    for (const row &r : rows) {
        kptest::tempdir dir;
        child c(dir, {"--mode=wait", "--wrapms=100"});
        ASSERT_TRUE(c.waitfor("ready\n")) << c.stderrtext();
        c.send(r.sig);
        EXPECT_EQ(c.exitcode(), r.code) << c.stderrtext();
        EXPECT_TRUE(contains(c.stdouttext(), "cancelled: [stage:RSTAGE_WRAPUP/1")) << c.stdouttext();
        EXPECT_TRUE(contains(c.stdouttext(), r.describe)) << c.stdouttext();
        EXPECT_TRUE(contains(c.stderrtext(), "*INTERRUPT*\n")) << c.stderrtext();
        EXPECT_FALSE(contains(c.stderrtext(), "*ABORT*"));
    }
}

TEST(FrameProgramTest, SecondInterruptForcesTheFinalStage)
{
    kptest::tempdir dir;
    child c(dir, {"--mode=wait", "--wrapms=60000"});
    ASSERT_TRUE(c.waitfor("ready\n")) << c.stderrtext();
    c.send(SIGINT);
    ASSERT_TRUE(c.waitfor("cancelled:")) << c.stderrtext();
    c.send(SIGTERM); // a second interrupt of another kind: the first code stays
    EXPECT_EQ(c.exitcode(), 172) << c.stderrtext();
    EXPECT_TRUE(contains(c.stdouttext(), "final stage reached during wrap-up")) << c.stdouttext();
    EXPECT_TRUE(contains(c.stderrtext(), "*INTERRUPT*\n")) << c.stderrtext();
    EXPECT_TRUE(contains(c.stderrtext(), "*ABORT*\n")) << c.stderrtext();
}

TEST(FrameProgramTest, FatalSignalWithExitOnFatalEndsTheProcessWith176AndLeavesABreadcrumb)
{
    kptest::tempdir dir;
    std::string crumb = dir.file("autorestart");
    child c(dir, {"--mode=segv", "--exitonfatal", "--breadcrumb=" + crumb});
    EXPECT_EQ(c.exitcode(), 176) << c.stderrtext();
    std::string err = c.stderrtext();
    EXPECT_TRUE(contains(err, "Fatal signal 11\n")) << err;
    EXPECT_TRUE(contains(err, "handlefatal: Aborting program with code 176")) << err;
    EXPECT_EQ(readfile(crumb), "sigother:11 (Segmentation fault)");
}

TEST(FrameProgramTest, FatalSignalInAWorkerEndsOnlyThatThread)
{
    kptest::tempdir dir;
    std::string crumb = dir.file("autorestart");
    child c(dir, {"--mode=segvthread", "--breadcrumb=" + crumb});
    EXPECT_EQ(c.exitcode(), 0) << c.stderrtext();
    EXPECT_TRUE(contains(c.stdouttext(), "worker ended, main goes on")) << c.stdouttext();
    EXPECT_TRUE(contains(c.stderrtext(), "handlefatal: exiting thread pid=")) << c.stderrtext();
    EXPECT_EQ(readfile(crumb), "sigother:11 (Segmentation fault)");
}

TEST(FrameProgramTest, ExceptionLeavingTheRunGivesUnhandledException)
{
    kptest::tempdir dir;
    child c(dir, {"--mode=throw"});
    EXPECT_EQ(c.exitcode(), 175) << c.stderrtext();
    EXPECT_TRUE(contains(c.stderrtext(), "Unhandled Std Exception in thrown by the run")) << c.stderrtext();
}

} // namespace
