// The snapshot command runner against stand-in programs on PATH: a direct
// start on this host, a start through bxrexec with the command, user and
// obfuscated password in the child's environment only, the exit-status
// contract, the completion words of a log (a failure word always wins),
// the log names, and that no printed line shows a password.
#include "bxr/lib/storage/snapcmd.h"
#include "liblocal/debug.h"
#include "liblocal/kp_rapcrypt.h"
#include "liblocal/kpinit.h"
#include "tests/bxr/lib/storage/snapbin.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{

using strings = std::vector<std::string>;

const char *OTHER = "snaphost.invalid";

int num(const errinfo *e)
{
    return e != nullptr ? e->stx.msgnum : 0;
}

struct runner : testing::Test {
    kptest::snapbin bin;
    int log = -1;
    void SetUp() override
    {
        Snapcmd_poll_seconds = 0;
        log = open((bin.path() + "/log").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    }
    void TearDown() override
    {
        close(log);
        Debug = 0;
    }
    std::string logtext()
    {
        std::string s;
        lseek(log, 0, SEEK_SET);
        char b[512];
        for (ssize_t n; (n = read(log, b, sizeof b)) > 0;)
            s.append(b, (size_t)n);
        return s;
    }
};

// A file of the given text, read back from offset 0.
int text_fd(const kptest::tempdir &d, const std::string &text)
{
    std::string p = d.path() + "/t";
    int fd = open(p.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (write(fd, text.data(), text.size()) != (ssize_t)text.size()) return -1;
    return fd;
}

TEST_F(runner, WithoutHostAndUserTheProgramStartsDirectly)
{
    bin.program("bxrsnapck", "BXRSNAPCK::success\n");
    bin.program("bxrexec");
    char *argv[] = {(char *)"bxrsnapck", (char *)"-q", (char *)"two words", nullptr};
    int st = -7;
    errinfo *err = run_snapcmd(argv, nullptr, nullptr, nullptr, 0, 0, 0, log, nullptr, &st);
    EXPECT_EQ(err, nullptr);
    EXPECT_EQ(st, 0);
    EXPECT_EQ(bin.runs("bxrexec"), 0);
    EXPECT_EQ(bin.args("bxrsnapck"), (strings{"-q", "two words"}));
    for (const char *v : {"RCMD", "RUSER", "RPASSWD"})
        EXPECT_EQ(bin.env("bxrsnapck", v), "<none>") << v;
    EXPECT_EQ(logtext(), "BXRSNAPCK::success\n");
}

TEST_F(runner, AGivenUserGoesThroughBxrexecWithTheSecretInTheEnvironmentOnly)
{
    bin.program("bxrexec", "remote output\n");
    char *argv[] = {(char *)"bxrsnap_save", (char *)"-s", (char *)"srv", (char *)"a b", nullptr};
    // The obfuscation's key is the setting, so a changed setting changes the form.
    for (const char *key : {"", "k3yset"}) {
        kp_putenv2((std::string("RAP_CRYPT_KEY=") + key).c_str());
        int st = -1;
        errinfo *err = run_snapcmd(argv, "localhost", "admin", "s3cret", 0, 0, 0, log, nullptr, &st);
        EXPECT_EQ(err, nullptr);
        EXPECT_EQ(st, 0);
        int k = bin.runs("bxrexec");
        EXPECT_EQ(bin.args("bxrexec", k), (strings{"-c", "localhost"}));
        EXPECT_EQ(bin.env("bxrexec", "RCMD", k), "bxrsnap_save -s srv \"a b\"");
        EXPECT_EQ(bin.env("bxrexec", "RUSER", k), "admin");
        std::string pw = bin.env("bxrexec", "RPASSWD", k);
        EXPECT_NE(pw, "s3cret");
        std::vector<char> back(pw.begin(), pw.end());
        back.push_back('\0');
        rap_crypt_keyed(back.data(), rap_default_key());
        EXPECT_STREQ(back.data(), "s3cret") << key;
        for (const std::string &a : bin.args("bxrexec", k))
            EXPECT_EQ(a.find("s3cret"), std::string::npos);
        // Never set in this process.
        EXPECT_EQ(getenv("RPASSWD"), nullptr);
        EXPECT_EQ(getenv("RCMD"), nullptr);
    }
    kp_putenv2("RAP_CRYPT_KEY=");
    // No password: no entry; the default user; extra entries follow.
    char extra0[] = "ZQVDISK_HOSTNAME=vd1";
    char *extra[] = {extra0, nullptr};
    int st = -1;
    errinfo *err = run_snapcmd(argv, OTHER, nullptr, nullptr, 0, 0, 0, log, extra, &st);
    EXPECT_EQ(err, nullptr);
    int k = bin.runs("bxrexec");
    EXPECT_EQ(bin.env("bxrexec", "RPASSWD", k), "<none>");
    EXPECT_EQ(bin.env("bxrexec", "RUSER", k), "root");
    EXPECT_EQ(bin.env("bxrexec", "ZQVDISK_HOSTNAME", k), "vd1");
    EXPECT_NE(logtext().find("remote output"), std::string::npos);
}

TEST_F(runner, BxrexecArgumentsFollowVerboseAndDebugLevel)
{
    bin.program("bxrexec");
    struct {
        int verbose, debug;
        strings args;
    } rows[] = {
        {0, 0, {"-c", OTHER}},
        {1, 0, {"-v", "-c", OTHER}},
        {0, 3, {"-D3", "-c", OTHER}},
        {1, 2, {"-v", "-D2", "-c", OTHER}},
    };
    char *argv[] = {(char *)"bxrmm", (char *)"-y", nullptr};
    int k = 0;
    for (const auto &r : rows) {
        int st = -1;
        testing::internal::CaptureStderr();
        errinfo *err = run_snapcmd(argv, OTHER, nullptr, nullptr, r.verbose, r.debug, 0, log, nullptr, &st);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(err, nullptr);
        EXPECT_EQ(bin.args("bxrexec", ++k), r.args) << r.verbose << r.debug;
    }
}

TEST_F(runner, ExitStatusContract)
{
    struct {
        const char *rc;
        int msg, status;
    } rows[] = {{"0", 0, 0}, {"3", 4238, 3}, {"1", 4238, 1}, {"kill", 4237, 0}};
    char *argv[] = {(char *)"bxrsnapck", (char *)"-V", nullptr};
    for (const auto &r : rows) {
        for (const char *host : {(const char *)nullptr, OTHER}) {
            bin.program(host ? "bxrexec" : "bxrsnapck", "", r.rc);
            int st = -5;
            testing::internal::CaptureStderr();
            errinfo *err = run_snapcmd(argv, host, nullptr, nullptr, 0, 0, 0, log, nullptr, &st);
            std::string out = testing::internal::GetCapturedStderr();
            EXPECT_EQ(num(err), r.msg) << r.rc << (host ? host : "local");
            EXPECT_EQ(st, r.status) << r.rc;
            if (r.msg == 4238) {
                EXPECT_NE(out.find("Command failed: bxrsnapck -V"), std::string::npos) << out;
            }
            if (r.msg == 4237) {
                EXPECT_NE(out.find("Command core dumped: "), std::string::npos) << out;
            }
            err_free(err);
        }
    }
}

TEST_F(runner, NoWaitHandsBackTheProcessAndAMissingProgramFailsToStart)
{
    bin.program("bxrsnap_recover", "", "4");
    char *argv[] = {(char *)"bxrsnap_recover", nullptr};
    int st = 0;
    errinfo *err = run_snapcmd(argv, nullptr, nullptr, nullptr, 0, 0, SNAPCMD_NOWAIT, log, nullptr, &st);
    EXPECT_EQ(err, nullptr);
    ASSERT_GT(st, 0);
    int status = 0;
    ASSERT_EQ(waitpid(st, &status, 0), st); // the caller's to reap
    EXPECT_EQ(WEXITSTATUS(status), 4);

    char *missing[] = {(char *)"no-such-snap-program", nullptr};
    st = -1;
    testing::internal::CaptureStderr();
    err = run_snapcmd(missing, nullptr, nullptr, nullptr, 0, 0, 0, log, nullptr, &st);
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(num(err), 86990);
    EXPECT_EQ(st, 0);
    EXPECT_NE(out.find("Command failed to start: no-such-snap-program"), std::string::npos);
    err_free(err);
}

TEST_F(runner, NoPrintedLineShowsAPassword)
{
    bin.program("bxrexec", "", "2");
    char *argv[] = {(char *)"bxrsnapck", (char *)"-p", (char *)"argsecret", (char *)"--password=other1",
                    nullptr};
    Debug = 2;
    int st = -1;
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    errinfo *err = run_snapcmd(argv, OTHER, "admin", "s3cret", 1, 2, 0, log, nullptr, &st);
    std::string out = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
    Debug = 0;
    EXPECT_EQ(num(err), 4238);
    err_free(err);
    std::string obf = "s3cret";
    rap_crypt_keyed(&obf[0], rap_default_key());
    for (const std::string &secret :
         {std::string("s3cret"), obf, std::string("argsecret"), std::string("other1")})
        EXPECT_EQ(out.find(secret), std::string::npos) << secret << "\n" << out;
    EXPECT_NE(out.find("RPASSWD=******"), std::string::npos) << out;
    EXPECT_NE(out.find("Passing to spawn() envvar[0]: RCMD="), std::string::npos) << out;
}

TEST(SnapLog, CompletionWordsByMode)
{
    struct {
        int mode;
        const char *text;
        int result;
    } rows[] = {
        {1, "x\nBXRSNAPCK::success\n", 0},
        {1, "BXRSNAPCK::failed\n", 2},
        {1, "BXRSNAPCK::Transient Error\n", 2},
        {1, "BXRSNAPCK::success\nBXRSNAPCK::failed\n", 2}, // a failure word wins
        {1, "BXRSNAPCK::Transient Error\nBXRSNAPCK::success\n", 2},
        {1, "nothing\n", 1},
        {1, "", 1},
        {2, "", 0},
        {2, "x", 1},
        {3, "/fs: completed savetime=12\n", 0},
        {3, "", 1},
        {3, "BXRSNAPCK::success\n", 1},
        {4, "Completed the restore\n", 0},
        {4, "Completed the rollback\n", 0},
        {4, "", 1},
        {0, "BXRSNAPCK::success", 1},
        {5, "BXRSNAPCK::success", 1},
    };
    kptest::tempdir d;
    for (const auto &r : rows) {
        int fd = text_fd(d, r.text);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(parse_output_for_error(fd, r.mode), r.result) << r.mode << " " << r.text;
        EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 0);
        close(fd);
    }
    // An unreadable log finds no word (mode 2: nothing to report).
    EXPECT_EQ(parse_output_for_error(-1, 1), 1);
    EXPECT_EQ(parse_output_for_error(-1, 2), 0);
}

TEST(SnapLog, NamesCopiesAndVectors)
{
    char *n = gen_logname("a/b:c\\d");
    std::string s = n;
    free(n);
    EXPECT_EQ(s.substr(s.rfind('/') + 1), "snap.a_b_c_d.XXXXXX");
    n = gen_logname("abcdefghijklmnopqrstuvwxyz0123");
    s = n;
    free(n);
    EXPECT_EQ(s.substr(s.rfind('/') + 1), "snap.abcdefghijklmnopqrstu.XXXXXX");

    kptest::tempdir d;
    std::string big(5000, 'q');
    big += "end";
    int src = text_fd(d, big);
    int dst = open((d.path() + "/copy").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    dump_logs(dst, src);
    EXPECT_EQ(lseek(dst, 0, SEEK_END), (off_t)big.size());
    close(src);
    close(dst);

    char **v = snap_argv_new();
    snap_argv_add(v, "one");
    snap_argv_add(v, "two");
    EXPECT_STREQ(v[1], "two");
    EXPECT_EQ(v[2], nullptr);
    free_str_vector(&v);
    EXPECT_EQ(v, nullptr);
    free_str_vector(&v);
    free_str_vector(nullptr);
}

} // namespace
