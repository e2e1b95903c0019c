// The program runner against real children, each a shell script written by
// the test: every line of both streams in order with the exit code, the
// line cutting, a death by signal, input that reaches or is refused by the
// child, a background process that holds the output open, failed starts,
// concurrent runs over an ignored SIGCHLD, and the unwaited forms.
#include "agent/backup/main/RunProgram.h"
#include "tests/support/filetext.h"
#include "tests/support/tempdir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <list>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using libcpp::ProgramOutput;

namespace
{

std::string script(const kptest::tempdir &dir, const std::string &name, const std::string &body)
{
    std::string path = dir.file(name);
    FILE *f = fopen(path.c_str(), "w");
    fputs(("#!/bin/sh\n" + body).c_str(), f);
    fclose(f);
    chmod(path.c_str(), 0755);
    return path;
}

ProgramOutput lines()
{
    return std::make_shared<std::list<std::string>>();
}

std::list<std::string> numbered(const std::string &prefix, int n)
{
    std::list<std::string> out;
    for (int i = 1; i <= n; i++)
        out.push_back(prefix + std::to_string(i));
    return out;
}

// Writes a line into a named pipe: returns once the child reading it has
// opened it, so the test knows the child runs.
void release(const std::string &fifo)
{
    int fd = open(fifo.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "go\n", 3), 3);
    close(fd);
}

} // namespace

TEST(RunProgram, every_line_of_both_streams_arrives_in_order_with_the_exit_code)
{
    kptest::tempdir dir;
    std::string child = script(dir, "lines.sh",
                               "i=1\nwhile [ $i -le 10000 ]; do echo out$i; echo err$i >&2; i=$((i+1)); "
                               "done\nexit 3\n");
    ProgramOutput out = lines(), err = lines();
    EXPECT_EQ(libcpp::RunProgram(child, {}, {}, out, err), 3);
    EXPECT_EQ(*out, numbered("out", 10000));
    EXPECT_EQ(*err, numbered("err", 10000));
}

TEST(RunProgram, lines_lose_their_ends_and_long_ones_arrive_in_pieces)
{
    kptest::tempdir dir;
    struct row {
        const char *body;
        std::list<std::string> want;
    } rows[] = {
        {"printf 'a\\r\\nb'\n", {"a", "b"}},
        {"printf 'x\\n\\ny\\n'\n", {"x", "", "y"}},
        {"printf '%03000d\\n' 0\n", {std::string(1023, '0'), std::string(1023, '0'), std::string(954, '0')}},
        {"printf 'crlf\\r\\r\\n'\n", {"crlf"}},
        {"exit 0\n", {}},
    };
    for (const row &r : rows) {
        ProgramOutput out = lines();
        EXPECT_EQ(libcpp::RunProgram(script(dir, "shape.sh", r.body), {}, {}, out, nullptr), 0);
        EXPECT_EQ(*out, r.want) << r.body;
    }
}

TEST(RunProgram, the_exit_code_is_returned_and_a_death_by_signal_is_minus_one)
{
    kptest::tempdir dir;
    struct row {
        const char *body;
        int want;
    } rows[] = {
        {"exit 0\n", 0},      {"exit 3\n", 3},         {"exit 255\n", 255},
        {"kill -9 $$\n", -1}, {"kill -TERM $$\n", -1}, {"exit \"$1\"\n", 42},
    };
    for (const row &r : rows)
        EXPECT_EQ(libcpp::RunProgram(script(dir, "code.sh", r.body), {"42"}, {}, lines(), lines()), r.want)
            << r.body;
}

TEST(RunProgram, arguments_environment_and_folder_reach_the_child)
{
    kptest::tempdir dir;
    std::string child =
        script(dir, "args.sh", "for a in \"$@\"; do echo \"[$a]\"; done; echo \"$KPRUN_X\"; pwd\n");
    const char *env[] = {"KPRUN_X=given", nullptr};
    ProgramOutput out = lines();
    EXPECT_EQ(libcpp::RunProgram(child, {"one two", "", "3"}, {}, out, nullptr, (char *const *)env, nullptr,
                                 dir.path().c_str()),
              0);
    char real[4096];
    ASSERT_NE(realpath(dir.path().c_str(), real), nullptr);
    EXPECT_EQ(*out, (std::list<std::string>{"[one two]", "[]", "[3]", "given", real}));
}

TEST(RunProgram, the_input_strings_reach_the_child_unchanged_and_then_its_end)
{
    kptest::tempdir dir;
    ProgramOutput out = lines();
    EXPECT_EQ(libcpp::RunProgram(script(dir, "cat.sh", "cat; echo; echo end\n"), {}, {"x", "y", "z\nw"}, out,
                                 nullptr),
              0);
    EXPECT_EQ(*out, (std::list<std::string>{"xyz", "w", "end"}));
}

TEST(RunProgram, a_child_that_ignores_or_closes_its_input_gives_its_exit_code)
{
    kptest::tempdir dir;
    std::string big(4 << 20, 'i'); // far more than a pipe holds
    struct row {
        const char *body;
        std::list<std::string> input;
        int want;
    } rows[] = {
        {"echo done\nexit 4\n", {"small"}, 4},
        {"exec 0<&-\necho done\nexit 5\n", {big, big}, 5},
        {"head -c 10 >/dev/null\necho done\nexit 6\n", {big}, 6},
    };
    for (const row &r : rows) {
        ProgramOutput out = lines();
        EXPECT_EQ(libcpp::RunProgram(script(dir, "noinput.sh", r.body), {}, r.input, out, nullptr), r.want);
        EXPECT_EQ(*out, std::list<std::string>{"done"});
    }
    // No SIGPIPE is left behind for this process either.
    sigset_t pending;
    sigpending(&pending);
    EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}

TEST(RunProgram, a_background_process_holding_the_output_delays_the_return_until_it_closes_it)
{
    kptest::tempdir dir;
    std::string fifo = dir.file("hold");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string child = script(dir, "bg.sh", "echo early\n( read l < \"$1\"; echo late ) &\nexit 0\n");
    ProgramOutput out = lines();
    int code = -2;
    std::thread runner([&] { code = libcpp::RunProgram(child, {fifo}, {}, out, nullptr); });
    ASSERT_NO_FATAL_FAILURE(release(fifo));
    runner.join();
    EXPECT_EQ(code, 0);
    EXPECT_EQ(*out, (std::list<std::string>{"early", "late"}));
}

TEST(RunProgram, a_program_that_cannot_start_is_a_spawn_failure)
{
    kptest::tempdir dir;
    std::string plain = dir.file("plain.txt");
    FILE *f = fopen(plain.c_str(), "w");
    fclose(f);
    std::string ok = script(dir, "ok.sh", "exit 0\n");
    struct row {
        std::string program;
        const char *workdir;
    } rows[] = {
        {dir.file("missing"), nullptr},
        {plain, nullptr},
        {ok, "/nonexistent/folder"},
    };
    for (const row &r : rows) {
        ProgramOutput out = lines();
        try {
            libcpp::RunProgram(r.program, {}, {"in"}, out, lines(), nullptr, nullptr, r.workdir);
            ADD_FAILURE() << r.program << " started";
        } catch (const libcpp::SpawnException &e) {
            EXPECT_STREQ(e.what(), "Unable to spawn program");
        }
        EXPECT_TRUE(out->empty());
    }
}

TEST(RunProgram, without_capture_the_holders_stay_empty)
{
    kptest::tempdir dir;
    std::string mark = dir.file("ran");
    ProgramOutput out = lines(), err = lines();
    EXPECT_EQ(libcpp::RunProgram(script(dir, "loud.sh", "echo o; echo e >&2; touch \"$1\"; exit 7\n"), {mark},
                                 {}, out, err, nullptr, nullptr, nullptr, true),
              7);
    EXPECT_TRUE(kptest::pathexists(mark));
    EXPECT_TRUE(out->empty());
    EXPECT_TRUE(err->empty());
}

TEST(RunProgram, concurrent_runs_reap_their_children_and_give_back_the_sigchld_action)
{
    kptest::tempdir dir;
    struct sigaction ign, before;
    memset(&ign, 0, sizeof ign);
    ign.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGCHLD, &ign, &before), 0);

    // The first run ends while the second still waits for its child: the
    // second child must still be reapable then.
    std::string a = dir.file("a"), b = dir.file("b");
    ASSERT_EQ(mkfifo(a.c_str(), 0600), 0);
    ASSERT_EQ(mkfifo(b.c_str(), 0600), 0);
    std::string child = script(dir, "wait.sh", "read l < \"$1\"\necho \"$2\"\nexit \"$2\"\n");
    ProgramOutput outA = lines(), outB = lines();
    int codeA = -2, codeB = -2;
    std::thread first([&] { codeA = libcpp::RunProgram(child, {a, "11"}, {}, outA, nullptr); });
    std::thread second([&] { codeB = libcpp::RunProgram(child, {b, "12"}, {}, outB, nullptr); });
    int holdB = open(b.c_str(), O_WRONLY); // returns once the second child runs
    ASSERT_GE(holdB, 0);
    ASSERT_NO_FATAL_FAILURE(release(a));
    first.join();
    ASSERT_EQ(write(holdB, "go\n", 3), 3);
    close(holdB);
    second.join();
    EXPECT_EQ(codeA, 11);
    EXPECT_EQ(codeB, 12);
    EXPECT_EQ(*outA, std::list<std::string>{"11"});
    EXPECT_EQ(*outB, std::list<std::string>{"12"});

    // Many at once, each with its own lines.
    std::vector<std::thread> runs;
    std::vector<int> codes(8, -2);
    std::vector<ProgramOutput> outs;
    std::string many = script(
        dir, "many.sh", "i=0\nwhile [ $i -lt 500 ]; do echo \"$1-$i\"; i=$((i+1)); done\nexit \"$1\"\n");
    for (int i = 0; i < 8; i++)
        outs.push_back(lines());
    for (int i = 0; i < 8; i++)
        runs.emplace_back(
            [&, i] { codes[i] = libcpp::RunProgram(many, {std::to_string(i)}, {}, outs[i], nullptr); });
    for (std::thread &t : runs)
        t.join();
    for (int i = 0; i < 8; i++) {
        EXPECT_EQ(codes[i], i);
        std::list<std::string> want;
        for (int j = 0; j < 500; j++)
            want.push_back(std::to_string(i) + "-" + std::to_string(j));
        EXPECT_EQ(*outs[i], want);
    }

    struct sigaction after;
    ASSERT_EQ(sigaction(SIGCHLD, &before, &after), 0);
    EXPECT_EQ(after.sa_handler, SIG_IGN);
}

TEST(RunProgram, the_pid_form_gives_the_id_and_may_leave_the_child_unreaped)
{
    kptest::tempdir dir;
    std::string child = script(dir, "pid.sh", "echo $$\necho e >&2\nexit 5\n");
    ProgramOutput err = lines();
    int pid = 0;
    EXPECT_EQ(libcpp::RunProgramWithPid(child, {}, {}, &pid, false, nullptr, err), 5);
    EXPECT_GT(pid, 0);
    EXPECT_EQ(*err, std::list<std::string>{"e"});

    ProgramOutput out = lines();
    pid = 0;
    EXPECT_EQ(libcpp::RunProgramWithPid(child, {}, {}, &pid, true, out, nullptr), 0);
    ASSERT_EQ(*out, std::list<std::string>{std::to_string(pid)});
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid); // still there to reap
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 5);
}

TEST(RunProgram, a_spawned_program_runs_in_its_own_session_with_only_the_given_environment)
{
    kptest::tempdir dir;
    ASSERT_EQ(setenv("KPRUN_PARENT_ONLY", "1", 1), 0);
    std::string report = dir.file("report");
    std::string child =
        script(dir, "spawned.sh",
               "{ echo \"pid $$\"; echo \"sid $(cut -d' ' -f6 /proc/$$/stat)\"; "
               "echo \"given $KPRUN_GIVEN\"; echo \"parent $KPRUN_PARENT_ONLY\"; } > \"$1\"\n");
    const char *env[] = {"KPRUN_GIVEN=yes", "PATH=/usr/bin:/bin", nullptr};
    pid_t pid = libcpp::SpawnProgram(child, {report}, (char *const *)env);
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_EQ(kptest::filetext(report),
              "pid " + std::to_string(pid) + "\nsid " + std::to_string(pid) + "\ngiven yes\nparent \n");
    EXPECT_THROW(libcpp::SpawnProgram(dir.file("missing"), {}), libcpp::SpawnException);
}
