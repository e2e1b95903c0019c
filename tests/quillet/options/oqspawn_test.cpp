// Child processes against real programs: exit statuses and signals, pipes
// and collected lines, time-outs (a child that blocks for ever is killed and
// reaped; only the outcome is checked), environment modes, refusals (too
// many arguments, unknown user) and, as root, the user, group and groups a
// child runs with. Logged command lines never show a secret.
#include "quillet/base/debug.h"
#include "quillet/base/oqspawn.h"
#include "quillet/base/output.h"
#include "quillet/base/runstage.h"
#include "tests/quillet/logcapture.h"
#include "tests/quillet/outputcapture.h"
#include "tests/support/envscope.h"
#include "tests/support/tempdir.h"

#include <errno.h>
#include <fstream>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

arglist args(std::initializer_list<const char *> words)
{
    arglist a;
    bool first = true;
    for (const char *w : words) {
        if (first)
            a.exename(w);
        else
            a.add(w);
        first = false;
    }
    return a;
}

std::string text(const fileref &f)
{
    ustring s;
    f.getdata(s);
    return s.c_str();
}

// An output object, console off, keeping "<channel> <line>" of every message.
class recordlog : public output
{
  public:
    recordlog() : output("spawn")
    {
        setconsole(false);
        sethook(&recordlog::keep, this);
    }
    std::string lines;

  private:
    static void keep(void *v, int channel, int, bool, const char *line)
    {
        static_cast<recordlog *>(v)->lines += std::to_string(channel) + " " + line;
    }
};

TEST(OqspawnTest, ExitStatusesAndSignals)
{
    struct row {
        const char *script;
        unsigned result;
    } rows[] = {{"exit 0", 0}, {"exit 3", 3}, {"kill -9 $$", 0x10009}, {"kill -15 $$", 0x1000f}};
    for (const row &r : rows) {
        oqspawn p(upath("/bin/sh"), args({"/bin/sh", "-c", r.script}), upath(), nullptr, 0);
        ASSERT_EQ(p.spawn(nullptr, 1, false), 0);
        int err = 99;
        EXPECT_EQ(p.wait(&err, 0), r.result) << r.script;
        EXPECT_EQ(err, 0);
    }
}

TEST(OqspawnTest, NoChildAndSecondSpawn)
{
    oqspawn none(upath("/bin/true"), args({"/bin/true"}), upath(), nullptr, 0);
    int err = 5;
    EXPECT_EQ(none.wait(&err, 0), (unsigned)-1);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(none.kill(true), -1);

    oqspawn p(upath("/bin/cat"), args({"/bin/cat"}), upath(), nullptr, oqspawn::pipe_stdin);
    spawnfds fds = {{-1, -1, -1}};
    ASSERT_EQ(p.spawn(&fds, 1, false), 0);
    pid_t first = p.pid;
    EXPECT_EQ(p.spawn(&fds, 1, false), 0);
    EXPECT_EQ(p.pid, first);
    close(fds.fd[0]); // cat sees the end of its input
    EXPECT_EQ(p.wait(&err, 0), 0u);
}

TEST(OqspawnTest, TimeoutGivesMinusTwoAndTheChildIsKilled)
{
    for (unsigned long ms : {1UL, 999UL, 1500UL}) {
        oqspawn p(upath("/bin/sleep"), args({"/bin/sleep", "1000"}), upath(), nullptr, 0);
        ASSERT_EQ(p.spawn(nullptr, 1, false), 0);
        int err = 0;
        EXPECT_EQ(p.wait(&err, ms), (unsigned)-1);
        EXPECT_EQ(err, -2);
        EXPECT_EQ(p.kill(true), 0);
        EXPECT_EQ(p.wait(&err, 0), 0x10009u);
    }
    unsigned r =
        oqspawn::run_and_wait_nopipes(upath("/bin/sleep"), args({"/bin/sleep", "1000"}), 1, nullptr, 0);
    EXPECT_EQ(r, (unsigned)-1);
    // Reaped: no child of this process is left.
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

TEST(OqspawnTest, WaitEndsWhenTheRunStopsRunning)
{
    oqspawn p(upath("/bin/sleep"), args({"/bin/sleep", "1000"}), upath(), nullptr, 0);
    ASSERT_EQ(p.spawn(nullptr, 1, false), 0);
    RunStage simple;
    simple.setStageFinal("test", false);
    int err = 7;
    EXPECT_EQ(p.wait(&err, 3600000), (unsigned)-1);
    EXPECT_EQ(err, 0);
    RunStage::reset();
    EXPECT_EQ(p.kill(true), 0);
    EXPECT_EQ(p.wait(&err, 0), 0x10009u);
}

TEST(OqspawnTest, RunAndWaitCollectsLines)
{
    fileref out, err;
    int r = oqspawn::run_and_wait(
        upath("/bin/sh"), args({"/bin/sh", "-c", "printf 'one\\r\\ntwo\\r\\n'; echo bad >&2; exit 4"}), out,
        err);
    EXPECT_EQ(r, 4);
    EXPECT_EQ(text(out), "one\ntwo\n");
    EXPECT_EQ(text(err), "bad\n");

    fileref keep;
    keep.create_filemem_cstr("old");
    fileref keeperr = keep;
    EXPECT_EQ(oqspawn::run_and_wait(upath("/bin/true"), args({"/bin/true"}), keep, keeperr), 0);
    EXPECT_EQ(text(keep), "old");
    EXPECT_EQ(text(keeperr), "old");

    std::string longline(5000, 'x');
    EXPECT_EQ(oqspawn::run_and_wait(upath("/bin/echo"), args({"/bin/echo", longline.c_str()}), out, err), 0);
    EXPECT_EQ(text(out), std::string(4095, 'x') + "\n" + std::string(905, 'x') + "\n");
}

TEST(OqspawnTest, RunAndWaitTimeoutKillsTheChildAndReturns)
{
    fileref out, err;
    uint64_t ms = 200;
    // The child writes a line and then never ends.
    int r = oqspawn::run_and_wait(upath("/bin/sh"), args({"/bin/sh", "-c", "echo started; exec sleep 1000"}),
                                  out, err, &ms);
    EXPECT_EQ(r, -2);
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
}

TEST(OqspawnTest, EnvironmentModes)
{
    kptest::envscope keep("OQTEST_KEEP");
    setenv("OQTEST_KEEP", "inherited", 1);
    strassoc env;
    env.set("OQTEST_KEEP", "mapped");
    env.set("OQTEST_NEW", "new");
    struct row {
        int mode;
        const char *expect;
    } rows[] = {{0, "inherited,"}, {1, "mapped,new"}, {2, "inherited,new"}, {3, "mapped,new"}};
    for (const row &r : rows) {
        fileref out, err;
        EXPECT_EQ(oqspawn::run_and_wait(
                      upath("/bin/sh"),
                      args({"/bin/sh", "-c",
                            "echo \"$OQTEST_KEEP,$OQTEST_NEW\"; [ -n \"${HOME+x}\" ] && echo 1; exit 0"}),
                      out, err, &env, r.mode, nullptr),
                  0);
        std::string o = text(out);
        EXPECT_EQ(o.substr(0, o.find('\n')), r.expect) << r.mode;
        bool hashome = o.find("\n1") != std::string::npos;
        EXPECT_EQ(hashome, r.mode != 3 && getenv("HOME") != nullptr) << r.mode;
    }
}

TEST(OqspawnTest, DescriptorBitsAndWorkingFolder)
{
    kptest::tempdir dir;
    FILE *f = fopen(dir.file("out").c_str(), "w");
    ASSERT_NE(f, nullptr);
    spawnfds fds = {{-1, fileno(f), -1}};
    oqspawn p(upath("/bin/pwd"), args({"/bin/pwd"}), upath(dir.path().c_str()), nullptr,
              oqspawn::fd_stdout | oqspawn::close_callerfds);
    ASSERT_EQ(p.spawn(&fds, 1, false), 0);
    EXPECT_EQ(fds.fd[1], -1);
    int err = 0;
    EXPECT_EQ(p.wait(&err, 0), 0u);
    fclose(f); // its descriptor was closed by the spawn; closing the stream is harmless
    std::ifstream in(dir.file("out"));
    std::string line;
    std::getline(in, line);
    char real[4096];
    ASSERT_NE(realpath(dir.path().c_str(), real), nullptr);
    EXPECT_EQ(line, real);

    // A pipe bit with its descriptor bit: the pipe wins.
    oqspawn q(upath("/bin/echo"), args({"/bin/echo", "hi"}), upath(), nullptr,
              oqspawn::pipe_stdout | oqspawn::fd_stdout);
    spawnfds qf = {{-1, -1, -1}};
    ASSERT_EQ(q.spawn(&qf, 1, false), 0);
    EXPECT_EQ(q.options & oqspawn::fd_stdout, 0u);
    char buf[16] = {0};
    EXPECT_EQ(read(qf.fd[1], buf, sizeof buf), 3);
    EXPECT_STREQ(buf, "hi\n");
    close(qf.fd[1]);
    EXPECT_EQ(q.wait(&err, 0), 0u);
}

TEST(OqspawnTest, PathSearchAndExecFailure)
{
    recordlog log;
    oqspawn p(upath("/no/such/program"), args({"/no/such/program"}), upath(), &log, 0);
    ASSERT_EQ(p.spawn(nullptr, 1, false), 0);
    int err = 0;
    EXPECT_EQ(p.wait(&err, 0), (unsigned)ENOENT);
    EXPECT_NE(log.lines.find("1 spawn Error <0000>: Plugin process exec() failed with"), std::string::npos) << log.lines;

    oqspawn s(upath("true"), args({"true"}), upath(), nullptr, 0);
    ASSERT_EQ(s.spawn(nullptr, 1, true), 0);
    EXPECT_EQ(s.wait(&err, 0), 0u);
}

TEST(OqspawnTest, TooManyArgumentsAreRefusedAndShownMasked)
{
    kptest::outputcapture out;
    arglist a = args({"/bin/true"});
    for (int i = 1; i < 1030; i++)
        a.add(ustring::sprintf("a%d", i));
    a.addflag("password", "topsecret", false, true);
    oqspawn p(upath("/bin/true"), a, upath(), nullptr, 0);
    EXPECT_EQ(p.spawn(nullptr, 1, false), E2BIG);
    EXPECT_EQ(p.pid, -1);
    EXPECT_TRUE(out.has("<6629>Too many arguments in commandline, unable to add \"a1024\""));
    EXPECT_TRUE(out.has("<6629>Too many arguments in commandline, unable to add \"a1029\""));
    EXPECT_FALSE(out.has("a1023\""));
    EXPECT_TRUE(out.has("--password=\"****************\"")) << out.all();
    EXPECT_FALSE(out.has("topsecret"));
}

TEST(OqspawnTest, TracedCommandLinesNeverShowSecrets)
{
    kptest::tempdir dir;
    kptest::logcapture log(dir);
    arglist a = args({"/bin/true"});
    a.addflag("password", "topsecret", false, true);
    oqspawn p(upath("/bin/true"), a, upath(), nullptr, 0);
    ASSERT_EQ(p.spawn(nullptr, 1, false), 0);
    int err = 0;
    EXPECT_EQ(p.wait(&err, 0), 0u);
    fileref o, e;
    EXPECT_EQ(oqspawn::run_and_wait(upath("/bin/true"), a, o, e), 0);
    EXPECT_TRUE(log.has("oqspawn::spawn new command line '/bin/true --password=\"****************\"'"))
        << log.all();
    EXPECT_FALSE(log.has("topsecret"));
}

TEST(OqspawnTest, UnknownUserMakesTheObjectUnstartable)
{
    recordlog log;
    oqspawn p(upath("/bin/true"), args({"/bin/true"}), upath(), &log, 0);
    EXPECT_FALSE(p.user_as("no-such-user-here", 0));
    EXPECT_EQ(p.spawn(nullptr, 1, false), -1);
    EXPECT_EQ(log.lines, "1 spawn Error <0000>: Plugin process coud not be started as given user\n");
    oqspawn q(upath("/bin/true"), args({"/bin/true"}), upath(), nullptr, 0);
    EXPECT_FALSE(q.user_as("", 0));
    EXPECT_FALSE(q.startable);
}

// As root: a child started as nobody has nobody's uid, gid and groups, never root's.
TEST(OqspawnTest, UserAsNobodyDropsRootsGroups)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    struct passwd *pw = getpwnam("nobody");
    ASSERT_NE(pw, nullptr);
    for (int mode : {0, 1}) {
        oqspawn p(upath("/bin/cat"), args({"/bin/cat", "/proc/self/status"}), upath(), nullptr, 0);
        ASSERT_TRUE(p.user_as("nobody", mode));
        fileref out, err;
        // run_and_wait takes its own object; spawn this one through pipes.
        p.options = oqspawn::pipe_stdout;
        spawnfds fds = {{-1, -1, -1}};
        ASSERT_EQ(p.spawn(&fds, 1, false), 0);
        std::string status;
        char buf[4096];
        ssize_t n;
        while ((n = read(fds.fd[1], buf, sizeof buf)) > 0)
            status.append(buf, (size_t)n);
        close(fds.fd[1]);
        int e = 0;
        EXPECT_EQ(p.wait(&e, 0), 0u);
        auto field = [&](const char *name) {
            size_t at = status.find(std::string("\n") + name + ":");
            size_t end = status.find('\n', at + 1);
            size_t start = at + strlen(name) + 3;
            return status.substr(start, end - start);
        };
        std::string uid = std::to_string(pw->pw_uid), gid = std::to_string(pw->pw_gid);
        EXPECT_EQ(field("Uid"), uid + "\t" + uid + "\t" + uid + "\t" + uid) << mode;
        EXPECT_EQ(field("Gid"), gid + "\t" + gid + "\t" + gid + "\t" + gid) << mode;
        std::string groups = " " + field("Groups") + " ";
        EXPECT_EQ(groups.find(" 0 "), std::string::npos) << groups;
    }
}

} // namespace
