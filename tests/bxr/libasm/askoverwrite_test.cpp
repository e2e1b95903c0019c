// The recover's conflict and overwrite questions and the password prompt.
// The overwrite question answered from a conflict-answer file: each question
// takes the next reply that is one of n, y, N, Y alone on its line; a longer
// line, even past any buffer, and a letter before a NUL byte are skipped;
// the end of the file answers 'E'. The conflict question from a thread's
// answer stream (localised and plain answers, the default, the stream's end)
// and on a pseudo-terminal that is the asking process's /dev/tty: only
// one-character answers, the default for an empty line, the end of input;
// the password read there without echo, the hooks taking over.
#include "bxr/libasm/asm_t.h"
#include "bxr/libasm/askoverwrite.h"
#include "tests/support/tempdir.h"

#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <string.h>
#include <string>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <functional>
#include <unistd.h>
#include <vector>

namespace
{

TEST(AskOverwrite, EachQuestionTakesTheNextReplyAloneOnItsLine)
{
    const struct {
        const char *what;
        std::string file;
        std::string answers; // the letters asked until 'E'
    } cases[] = {
        {"plain replies", "y\nn\nY\nN\n", "ynYN"},
        {"the last line without its newline", "n\ny", "ny"},
        {"words and blanks are skipped", "yes\n\n  y\nno\nN\n", "N"},
        {"a letter at the end of a long line is no reply", std::string(255, 'x') + "y\nn\n", "n"},
        {"a letter at the end of a very long line is no reply", std::string(100000, 'x') + "Y\n", ""},
        {"a letter before a NUL byte is no reply", std::string("y\0junk\nY\n", 9), "Y"},
        {"a lone NUL byte is no reply", std::string("\0\nn\n", 4), "n"},
        {"an empty file", "", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        kptest::tempdir dir;
        std::string path = dir.file("answers");
        std::ofstream(path, std::ios::binary) << c.file;
        set_conflict_answer_file(path.c_str());
        std::string got;
        testing::internal::CaptureStderr();
        for (int i = 0; i < 16; i++) {
            char a = ask_overwrite("/data/f");
            if (a == 'E') break;
            got += a;
        }
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(got, c.answers);
        set_conflict_answer_file(nullptr);
    }
}

// A thread's answer stream: the question goes to standard error before each
// line read; the first acceptable line answers; its end answers 'E', closes
// it, and the thread has no answer stream any more.
TEST(ConflictPrompt, AnswersComeFromTheThreadsAnswerStream)
{
    const struct {
        const char *what, *input, *answers;
        char dflt;
    } cases[] = {
        {"plain letters", "y\nR\no\n", "yRoE", 0},
        {"a word beginning with a letter", "yes\nnever\n", "ynE", 0},
        {"an empty line takes rename by default", "\n", "rE", 0},
        {"an empty line takes the thread's default", "\n", "NE", 'N'},
        {"an unknown answer is asked again", "x\n?\nY\n", "YE", 0},
        {"no lines", "", "E", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        asm_t *t = asm_t_current();
        t->overwrite_answer = c.dflt;
        FILE *in = fmemopen((void *)c.input, strlen(c.input), "r");
        ASSERT_NE(in, nullptr);
        *asm_prompt_input() = in;
        std::string got;
        testing::internal::CaptureStderr();
        for (int i = 0; i < 8; i++) {
            char a = asm_conflict_prompt("/data/f");
            got += a;
            if (a == 'E') break;
        }
        std::string said = testing::internal::GetCapturedStderr();
        EXPECT_EQ(got, c.answers);
        EXPECT_EQ(*asm_prompt_input(), nullptr) << "the ended stream is closed and forgotten";
        EXPECT_NE(said.find("*!*!* File Conflict *!*!* /data/f\n"), std::string::npos) << said;
        t->overwrite_answer = 0;
    }
}

// A child process whose controlling terminal is a new pseudo-terminal runs
// body; the parent answers each prompt it sees on the terminal with the next
// reply (a null reply hangs up), and returns what the terminal showed and
// what body wrote to its result pipe.
struct pty_run {
    std::string shown, result;
};
pty_run on_terminal(const std::function<std::string()> &body,
                    const std::vector<std::pair<std::string, const char *>> &dialogue)
{
    int pipefd[2];
    EXPECT_EQ(pipe(pipefd), 0);
    int master = -1;
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
        signal(SIGHUP, SIG_IGN); // the hang-up is end of input, not the end of the child
        close(pipefd[0]);
        std::string r = body();
        ssize_t n = write(pipefd[1], r.data(), r.size());
        _exit(n == (ssize_t)r.size() ? 0 : 1);
    }
    close(pipefd[1]);
    pty_run out;
    EXPECT_GT(pid, 0);
    if (pid <= 0) return out;
    size_t seen = 0;
    bool hung_up = false;
    for (const auto &[prompt, reply] : dialogue) {
        // Wait for the prompt (the limit only guards against a hang).
        while (out.shown.find(prompt, seen) == std::string::npos) {
            struct pollfd p = {master, POLLIN, 0};
            if (poll(&p, 1, 60000) <= 0) break;
            char buf[512];
            ssize_t n = read(master, buf, sizeof buf);
            if (n <= 0) break;
            out.shown.append(buf, (size_t)n);
        }
        EXPECT_NE(out.shown.find(prompt, seen), std::string::npos) << "no prompt " << prompt << ": " << out.shown;
        seen = out.shown.find(prompt, seen) + prompt.size();
        if (reply == nullptr) {
            close(master);
            hung_up = true;
            break;
        }
        EXPECT_EQ(write(master, reply, strlen(reply)), (ssize_t)strlen(reply));
    }
    if (!hung_up) {
        char buf[512];
        for (;;) {
            struct pollfd p = {master, POLLIN, 0};
            if (poll(&p, 1, 60000) <= 0) break;
            ssize_t n = read(master, buf, sizeof buf);
            if (n <= 0) break;
            out.shown.append(buf, (size_t)n);
        }
        close(master);
    }
    char buf[256];
    for (ssize_t n; (n = read(pipefd[0], buf, sizeof buf)) > 0;)
        out.result.append(buf, (size_t)n);
    close(pipefd[0]);
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    return out;
}

TEST(ConflictPrompt, OnTheTerminalOnlyOneCharacterAnswersAreTaken)
{
    const std::string ask = "/data/f file exists, overwrite (n, y, N, Y) or rename (r, R) [r]? ";
    pty_run r = on_terminal(
        [] {
            std::string got;
            for (int i = 0; i < 4; i++)
                got += asm_conflict_prompt("/data/f");
            return got;
        },
        {{ask, "yes\n"}, {ask, "Y\n"}, {ask, "\n"}, {ask, "q\n"}, {ask, "n\n"}, {ask, nullptr}});
    EXPECT_EQ(r.result, "YrnE") << r.shown;
}

TEST(ConflictPrompt, TheOverwriteOnlyQuestionTakesNoDefault)
{
    const std::string ask = "overwrite (n, y, N, Y) ? ";
    pty_run r = on_terminal(
        [] {
            std::string got;
            for (int i = 0; i < 3; i++)
                got += asm_overwrite_prompt("/data/f");
            return got;
        },
        {{ask, "\n"}, {ask, "r\n"}, {ask, "N\n"}, {ask, "y\n"}, {ask, nullptr}});
    EXPECT_EQ(r.result, "NyE") << r.shown;
}

TEST(PasswordPrompt, IsReadWithoutEchoAndCutToTheBuffer)
{
    pty_run r = on_terminal(
        [] {
            char buf[8];
            std::string got = std::to_string(asm_read_password(buf, sizeof buf, "/data/locked")) + ":" + buf;
            got += " " + std::to_string(asm_read_password(buf, sizeof buf, nullptr)) + ":" + buf;
            struct termios now;
            tcgetattr(STDIN_FILENO, &now);
            got += (now.c_lflag & ECHO) != 0 ? " echo" : " no echo";
            return got;
        },
        {{"Password for file /data/locked: ", "hunter2secret\n"},
         {"Password to encode: ", "abc\n"},
         {"Password should be at least 5 characters", ""},
         {"Password to encode: ", "abcdef\n"}});
    EXPECT_EQ(r.result, "7:hunter2 6:abcdef echo") << r.shown;
    EXPECT_EQ(r.shown.find("hunter2"), std::string::npos) << r.shown;
    EXPECT_EQ(r.shown.find("abc"), std::string::npos) << r.shown;
}

int hooked_read(char *buf, int size, const char *file)
{
    return snprintf(buf, (size_t)size, "from-hook:%s", file);
}
std::string told;
void hooked_wrong(const char *file)
{
    told = file;
}

TEST(PasswordPrompt, HooksTakeOverAndFollowTheSettings)
{
    asm_pw_hooks hooks = {hooked_read, hooked_wrong};
    asm_set_pw_hooks(&hooks);
    char buf[64];
    EXPECT_EQ(asm_read_password(buf, sizeof buf, "/x"), 12);
    EXPECT_STREQ(buf, "from-hook:/x");
    asm_wrong_password("/y");
    EXPECT_EQ(told, "/y");
    // A thread that takes over this thread's settings gets a copy of the hooks.
    asm_t *parent = asm_t_current();
    std::string child_read;
    std::thread th([&] {
        asm_copy_settings(parent);
        char b[64];
        asm_read_password(b, sizeof b, "/z");
        child_read = b;
    });
    th.join();
    EXPECT_EQ(child_read, "from-hook:/z");
    asm_set_pw_hooks(nullptr);
    testing::internal::CaptureStderr();
    asm_wrong_password("/w");
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Incorrect password for file /w"), std::string::npos);
}

} // namespace
