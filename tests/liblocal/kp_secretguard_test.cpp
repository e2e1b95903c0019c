// A program's first call: the process no longer dumpable, the secrets of the
// argument area overwritten by stars, the copy the program goes on with whole.
#include "liblocal/kp_secretguard.h"

#include <gtest/gtest.h>
#include <string.h>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

// Runs body in a child process (the guard changes the process for good); its exit code.
template <typename F> int in_child(F body)
{
    pid_t pid = fork();
    if (pid == 0) _exit(body());
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

} // namespace

TEST(kp_secretguard, TheProcessIsNoLongerDumpable)
{
    EXPECT_EQ(in_child([] {
                  char name[] = "prog";
                  char *argv[] = {name, nullptr};
                  if (prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) != 1) return 2;
                  kp_guard_secrets(1, argv);
                  return prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) == 0 ? 0 : 1;
              }),
              0);
}

TEST(kp_secretguard, SecretsBecomeStarsInArgvAndStayInTheCopy)
{
    struct row {
        const char *arg;
        const char *shown; // argv[2] afterwards
    };
    const row rows[] = {
        {"DFA_SI_ZQ_PASSWORD=s3cret", "DFA_SI_ZQ_PASSWORD=******"},
        {"BXR_DFA_SI_ZQ_PASSWORD=czNjcmV0", "BXR_DFA_SI_ZQ_PASSWORD=********"},
        {"DFA_SI_ZQ_HOST=zq1", "DFA_SI_ZQ_HOST=zq1"},
    };
    for (const row &r : rows) {
        int code = in_child([&r] {
            char name[] = "prog", flag[] = "-a", last[] = "/data";
            std::string pair = r.arg;
            char *argv[] = {name, flag, &pair[0], last, nullptr};
            char **copy = kp_guard_secrets(4, argv);
            if (copy == argv || copy[4] != nullptr) return 1;
            if (strcmp(copy[2], r.arg) != 0 || strcmp(copy[3], "/data") != 0) return 2;
            if (strcmp(argv[2], r.shown) != 0) return 3;
            // A second call hands out the same copy.
            return kp_guard_secrets(4, argv) == copy ? 0 : 4;
        });
        EXPECT_EQ(code, 0) << r.arg;
    }
}

TEST(kp_secretguard, APassPhraseAfterMinusPIsHiddenWhole)
{
    EXPECT_EQ(in_child([] {
                  char name[] = "prog", flag[] = "-p", phrase[] = "open sesame";
                  char *argv[] = {name, flag, phrase, nullptr};
                  char **copy = kp_guard_secrets(3, argv);
                  return strcmp(argv[2], "***********") == 0 && strcmp(copy[2], "open sesame") == 0 ? 0 : 1;
              }),
              0);
}
