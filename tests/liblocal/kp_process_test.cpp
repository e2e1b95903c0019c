// Spawning real programs (/bin/sh, true, false, cat): exit statuses with
// SPAWN_WAIT, the failure report of a program that does not exist with and
// without the status pipe, the child's environment, kept descriptors seen in
// /proc, the shell form whose arguments reach the shell as plain words,
// /dev/null descriptors, a child running as nobody, stopped and killed
// children, forked functions and signal names.
#include "liblocal/kp_process.h"
#include "liblocal/kpinit.h"
#include "tests/support/tempdir.h"
#include "tests/support/textfiles.h"

#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{

using kptest::slurp;

// Runs argv with standard output and error into a file and waits; the wait status and the output.
struct run_result {
    // Positive when the child started; -1 when spawning failed or, under SPAWN_WAIT, when the
    // program did not end with status 0.
    pid_t pid;
    // Filled in only when run itself waits; it stays -1 under SPAWN_WAIT.
    int status;
    std::string out;
};

// The optional arguments go straight to spawn_as_user; args is taken by value, so the terminator
// added below never reaches the caller's list.
run_result run(int flags, std::vector<const char *> args, const kptest::tempdir &dir,
               char *const *envp = nullptr, const spawn_user_context *user = nullptr,
               const char *workdir = nullptr, std::vector<int64_t> keep = {})
{
    _kpinit("kptool", 0, nullptr); // the library's environment copy, PATH included
    args.push_back(nullptr);
    std::string out = dir.file("out");
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    // The umask may have trimmed the mode given to open; fchmod ignores it.
    fchmod(fd, 0666);
    // Both outputs share one open file and so one offset: messages land in the order they were
    // written and none overwrites another.
    int std[3] = {-1, fd, fd};
    run_result r;
    r.pid = spawn_as_user(flags, (char *const *)args.data(), keep.empty() ? nullptr : keep.data(),
                          (int)keep.size(), std, envp, user, workdir, 0);
    close(fd);
    r.status = -1;
    // SPAWN_WAIT has already reaped the child, so a second wait would fail. Otherwise the wait
    // must come before the file is read, or the output could still be incomplete.
    if (r.pid > 0 && !(flags & SPAWN_WAIT)) waitchild(r.pid, &r.status, 0);
    r.out = slurp(out);
    return r;
}

// Under SPAWN_WAIT a non-zero exit and a death by signal both become -1, so the number is lost; a
// caller who needs the 3 has to leave the flag out and wait itself.
TEST(Spawn, WaitJudgesTheExit)
{
    kptest::tempdir dir;
    EXPECT_GT(run(SPAWN_WAIT, {"true"}, dir).pid, 0);
    EXPECT_EQ(run(SPAWN_WAIT, {"false"}, dir).pid, -1);
    EXPECT_EQ(run(SPAWN_WAIT, {"/bin/sh", "-c", "exit 3"}, dir).pid, -1);
    EXPECT_EQ(run(SPAWN_WAIT, {"/bin/sh", "-c", "kill -9 $$"}, dir).pid, -1);
    run_result r = run(0, {"/bin/sh", "-c", "exit 3"}, dir);
    ASSERT_GT(r.pid, 0);
    EXPECT_TRUE(WIFEXITED(r.status));
    EXPECT_EQ(WEXITSTATUS(r.status), 3);
}

TEST(Spawn, MissingProgramReportsOnStandardErrorOrThroughThePipe)
{
    kptest::tempdir dir;
    std::string missing = dir.file("no-such-program");
    run_result r = run(0, {missing.c_str()}, dir);
    ASSERT_GT(r.pid, 0);
    EXPECT_EQ(WEXITSTATUS(r.status), SPAWN_EXEC_FAILED);
    std::string err = strerror(ENOENT);
    // The report ends with the length of the error text, a space and the text: for "No such file
    // or directory" that is "25 No such file or directory" and a newline.
    std::string tail = std::to_string(err.size()) + " " + err + "\n";
    EXPECT_NE(r.out.find(missing), std::string::npos) << r.out;
    ASSERT_GE(r.out.size(), tail.size());
    EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail) << r.out;
    EXPECT_EQ(r.out.find("EXEC ERR"), std::string::npos);

    EXPECT_EQ(run(SPAWN_WAIT, {missing.c_str()}, dir).pid, -1);
    // With the status pipe the failure comes back as the return value, and the child writes
    // nothing to standard error.
    r = run(SPAWN_STATUSPIPE, {missing.c_str()}, dir);
    EXPECT_EQ(r.pid, -1);
    EXPECT_EQ(r.out, "");
    // The program exists here; a working folder that cannot be entered is reported the same way.
    EXPECT_EQ(run(SPAWN_STATUSPIPE, {"true"}, dir, nullptr, nullptr, dir.file("no-such-folder").c_str()).pid,
              -1);
    // A child that failed before starting its program is reaped: no zombie stays behind.
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    // ECHILD means no children at all: a zombie would have returned its pid, a running child 0.
    EXPECT_EQ(errno, ECHILD);
}

TEST(Spawn, EnvironmentOfTheChild)
{
    kptest::tempdir dir;
    _kpinit("kptool", 0, nullptr);
    // One variable for each rule of the merge: KPT_OWN is only in the library's copy, KPT_BOTH is
    // taken from the given list, and LANG keeps the library's value although the list has one too.
    kp_putenv2("KPT_OWN=own");
    kp_putenv2("KPT_BOTH=own");
    kp_putenv2("LANG=C.UTF-8");
    const char *given[] = {"KPT_BOTH=given", "LANG=xx_XX", nullptr};
    // The shell prints "mast" only if BXR_MAST is set and not empty, so the test does not depend
    // on its value.
    run_result r = run(SPAWN_WAIT, {"/bin/sh", "-c", "echo \"$KPT_OWN|$KPT_BOTH|$LANG|${BXR_MAST:+mast}\""},
                       dir, (char *const *)given);
    ASSERT_GT(r.pid, 0);
    EXPECT_EQ(r.out, "own|given|C.UTF-8|mast\n");
    // SPAWN_OWNENV passes the given list without the library's variables, so KPT_OWN falls back to
    // "none".
    r = run(SPAWN_WAIT | SPAWN_OWNENV, {"/bin/sh", "-c", "echo \"${KPT_OWN:-none}|$KPT_BOTH\""}, dir,
            (char *const *)given);
    EXPECT_EQ(r.out, "none|given\n");
}

TEST(Spawn, KeptDescriptorsStayOpenOthersClose)
{
    kptest::tempdir dir;
    // With close-on-exec the kernel would close it at exec, and the first check below would pass
    // without spawn closing anything.
    int fd = open(dir.file("kept").c_str(), O_WRONLY | O_CREAT, 0600); // no close-on-exec
    ASSERT_GE(fd, 3);
    std::string test = "test -e /proc/self/fd/" + std::to_string(fd);
    EXPECT_EQ(run(SPAWN_WAIT, {"/bin/sh", "-c", test.c_str()}, dir).pid, -1);
    EXPECT_GT(run(SPAWN_WAIT, {"/bin/sh", "-c", test.c_str()}, dir, nullptr, nullptr, nullptr, {fd}).pid, 0);
    close(fd);
}

TEST(Spawn, ShellFormPassesArgumentsAsWords)
{
    kptest::tempdir dir;
    std::string marker = dir.file("pwned");
    std::string inject = "$(touch " + marker + ")";
    // printf repeats its format for each further argument, so four words give four brackets; "x y"
    // staying in one bracket shows that nothing was split.
    run_result r =
        run(SPAWN_WAIT | SPAWN_SHELL, {"printf", "[%s]", "a;b", inject.c_str(), "`id`", "x y"}, dir);
    ASSERT_GT(r.pid, 0);
    EXPECT_EQ(r.out, "[a;b][" + inject + "][`id`][x y]");
    // The marker would exist if any shell on the way had run the substitution.
    EXPECT_NE(access(marker.c_str(), F_OK), 0);
    r = run(SPAWN_WAIT | SPAWN_SHELL, {dir.file("missing").c_str()}, dir);
    EXPECT_EQ(r.pid, -1);
}

TEST(Spawn, NullDescriptorsWorkingFolderAndNewSession)
{
    kptest::tempdir dir;
    // The path uses $$, the shell's pid, because readlink's own descriptor 1 is the pipe of the
    // command substitution.
    const char *check = "for f in 0 1 2; do [ \"$(readlink /proc/$$/fd/$f)\" = /dev/null ] || exit 1; done";
    _kpinit("kptool", 0, nullptr);
    const char *argv[] = {"/bin/sh", "-c", check, nullptr};
    // Called directly, since run would hand over its own output file.
    EXPECT_GT(spawn(SPAWN_WAIT | SPAWN_NULLSTDFDS, (char *const *)argv, nullptr, 0, nullptr, nullptr), 0);
    run_result r = run(SPAWN_WAIT, {"/bin/sh", "-c", "pwd"}, dir, nullptr, nullptr, dir.path().c_str());
    EXPECT_EQ(r.out, dir.path() + "\n");
    // A session leader's session id equals its pid.
    r = run(SPAWN_WAIT | SPAWN_NEWSESSION,
            {"/bin/sh", "-c", "[ \"$(ps -o sid= -p $$)\" -eq $$ ] && echo leader"}, dir);
    EXPECT_EQ(r.out, "leader\n");
}

TEST(Spawn, ChildRunsAsNobody)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    kptest::tempdir dir{kptest::tempdir::reachable};
    spawn_user_context *nobody = build_spawn_user_context("nobody", (uid_t)-1, 0, nullptr, nullptr);
    ASSERT_NE(nobody, nullptr);
    // id -G lists every group, so the expected single number also shows that none of root's
    // further groups remain.
    run_result r =
        run(SPAWN_WAIT, {"/bin/sh", "-c", "echo \"$(id -u) $(id -G) $USER $HOME\""}, dir, nullptr, nobody);
    ASSERT_GT(r.pid, 0);
    struct passwd *pw = getpwnam("nobody");
    EXPECT_EQ(r.out,
              std::to_string(pw->pw_uid) + " " + std::to_string(pw->pw_gid) + " nobody " + pw->pw_dir + "\n");
    free_spawn_user_context(nobody);
}

TEST(Spawn, StoppedAndKilledChildren)
{
    kptest::tempdir dir;
    int in[2];
    // The write end stays open until the end of the test, so cat blocks in its read and is alive
    // for both signals.
    ASSERT_EQ(pipe(in), 0);
    int std[3] = {in[0], -1, -1};
    _kpinit("kptool", 0, nullptr);
    const char *argv[] = {"cat", nullptr};
    pid_t pid = spawn(0, (char *const *)argv, nullptr, 0, std, nullptr);
    ASSERT_GT(pid, 0);
    close(in[0]);
    ASSERT_EQ(kp_kill(pid, SIGSTOP), 0);
    int status = 0;
    // Without WUNTRACED the wait would block, since a stopped child has not ended.
    ASSERT_EQ(waitchild(pid, &status, WUNTRACED), pid);
    EXPECT_TRUE(WIFSTOPPED(status));
    // SIGKILL ends a stopped process too; no SIGCONT is needed.
    ASSERT_EQ(kp_kill(pid, SIGKILL), 0);
    ASSERT_EQ(waitchild(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    close(in[1]);
    // The child was reaped above, so there is nothing left to wait for.
    EXPECT_EQ(waitchild(pid, &status, 0), -1);
}

// Must be set before the fork, as the child reads its own copy.
int written_fd = -1;
void write_marker(void *arg)
{
    const char *text = (const char *)arg;
    // A failed write ends the child with a status the parent sees.
    if (write(written_fd, text, strlen(text)) != (ssize_t)strlen(text)) _exit(3);
    // The child set was closed before the function ran.
    if (fcntl(written_fd + 1, F_GETFD) != -1 && write(written_fd, "+open", 5) != 5) _exit(3);
}

TEST(Spawn, ForkedFunctionEndsWithStatusZero)
{
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    int spare = dup(p[1]);
    ASSERT_GE(spare, 0);
    // The spare descriptor sits right above the write end when the table had no gap.
    written_fd = p[1];
    kp_fd_set child = {}, parent = {};
    // write_marker looks only at the number after written_fd. With a pipe of 3 and 4, dup gives 5
    // and the check applies.
    if (spare == p[1] + 1) KP_FD_SET(spare, &child);
    KP_FD_SET(p[1], &parent);
    pid_t pid = spawnthread(write_marker, (void *)"hello", &parent, &child);
    ASSERT_GT(pid, 0);
    if (spare != p[1] + 1) close(spare);
    EXPECT_EQ(fcntl(p[1], F_GETFD), -1); // closed in the parent
    // This is a write end as well; left open, it would keep the read loop below from ever seeing
    // the end of the pipe.
    close(spare);
    char buf[64] = {};
    std::string got;
    ssize_t n;
    while ((n = read(p[0], buf, sizeof buf)) > 0)
        got.append(buf, (size_t)n);
    // A spare left open in the child would make this "hello+open".
    EXPECT_EQ(got, "hello");
    int status = -1;
    ASSERT_EQ(waitchild(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    close(p[0]);
}

TEST(Spawn, SignalNames)
{
    EXPECT_STREQ(signal_to_str(SIGKILL), "SIGKILL");
    EXPECT_STREQ(signal_to_str(SIGCHLD), "SIGCHLD");
    // A number without a name of its own is printed as a number.
    EXPECT_STREQ(signal_to_str(64), "Signal 64");
    EXPECT_STREQ(exception_to_str(), "EXCEPTION_UNKNOWN");
    EXPECT_EQ(exception_to_signal(), SIGABRT);
    EXPECT_EQ(spawn_openfd(7), 7);
}

} // namespace
