// Run scripts: clauses (a table), where scripts are looked up, the refusals
// (paths, shell characters), the verdicts, the environment handed over, and
// a script that runs out of time (killed, status 180, and with exit-on-error
// the program ends with 180); the settings' defaults and the caller's
// exit-on-error default; the wait's answers for an exit, a signal, a limit
// passed, no limit, and a run cancelled from another thread (its own wait
// error, after which spawn_and_process kills and reaps the script).
#include "quillet/options/client_config_flags.h"
#include "quillet/base/runstage.h"
#include "quillet/options/subscript.h"
#include "quillet/options/uapp.h"
#include "tests/quillet/outputcapture.h"
#include "tests/support/tempdir.h"

#include <errno.h>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <signal.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>

namespace
{

stringlist list(std::initializer_list<const char *> words)
{
    stringlist l;
    for (const char *w : words)
        l.push_back(w);
    return l;
}

class scriptfolder
{
  public:
    scriptfolder()
    {
        mkdir(dir.file("etc").c_str(), 0755);
        mkdir(dir.file("etc/scripts").c_str(), 0755);
        mkdir(dir.file("scripts").c_str(), 0755);
        flags.sysdir = dir.file("etc").c_str();
        flags.vardir = dir.file("var").c_str();
        flags.bindir = dir.file("bin").c_str();
    }
    void script(const std::string &where, const std::string &name, const std::string &body)
    {
        std::string path = dir.file(where + "/" + name);
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        chmod(path.c_str(), 0755);
    }
    std::string read(const std::string &name)
    {
        std::ifstream in(dir.file(name));
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    kptest::tempdir dir;
    client_config_flags flags;
};

TEST(SubscriptTest, ClauseTable)
{
    kptest::outputcapture out;
    std::unique_ptr<subscript> s(subscript::make(nullptr, list({"x"}), list({})));
    EXPECT_TRUE(s->parseclauses(list({"exit_on_error=no"})));
    EXPECT_EQ(s->settings.exit_on_error_given, 1);
    EXPECT_EQ(s->settings.exit_on_error, 0);

    std::unique_ptr<subscript> t(subscript::make(nullptr, list({"x"}), list({})));
    t->parseclauses(list({"exit-on-error=maybe"}));
    EXPECT_TRUE(out.has("2 <7002>Cannot parse subscript boolean clause value 'maybe'"));
    EXPECT_EQ(t->settings.exit_on_error_given, 0);
    EXPECT_TRUE(t->parseclauses(list({"env=PATH=/bin:/usr/bin", "env==x", "SKIP_ON_ERROR", "list= Yes ",
                                      "timeout-seconds=5", "desc=mine", "desc="})));
    EXPECT_STREQ(t->environment.get("PATH").c_str(), "/bin:/usr/bin");
    EXPECT_EQ(t->environment.count(), 1);
    EXPECT_EQ(t->settings.skip_on_error, 1);
    EXPECT_EQ(t->settings.stringlist_args, 1);
    EXPECT_EQ(t->settings.timeout_seconds, 5);
    EXPECT_STREQ(t->settings.desc.c_str(), "mine");
    EXPECT_FALSE(t->parseclauses(list({"colour=red"})));
    EXPECT_TRUE(out.has("2 <7003>Unknown subscript clause directive 'colour', ignored"));
}

TEST(SubscriptTest, SingleCommandIsSplitUnlessList)
{
    std::unique_ptr<subscript> s(subscript::make(nullptr, list({"run.sh 'a b' c"}), list({})));
    ASSERT_EQ(s->command.size(), 3u);
    EXPECT_STREQ(s->command[1].c_str(), "'a b'"); // kept whole
    std::unique_ptr<subscript> t(subscript::make(nullptr, list({"run.sh 'a b' c"}), list({"list"})));
    EXPECT_EQ(t->command.size(), 1u);
}

TEST(SubscriptTest, RefusalsAndLookup)
{
    scriptfolder f;
    kptest::outputcapture out;
    struct row {
        const char *command;
        const char *clauses;
        int result;
        const char *message;
    } rows[] = {
        {"../bin/evil.sh", "", 0,
         "<6030>Cannot execute no-script-text-description script: Name cannot include"},
        {"../bin/evil.sh", "exit-on-error", 2, "<6030>"},
        {"missing.sh", "", 0, "<7923>Cannot execute 'missing.sh' script: File not in either path:"},
        {"missing.sh", "skip-on-error", 1, "<7923>"},
        {"ok.sh a;b", "", 0, "Illegal script invocation syntax: found ;: characters |&;<> are not allowed."},
        {"ok.sh a>b", "exit-on-error", 2, "found >"},
        {"", "", 0, nullptr},
    };
    f.script("etc/scripts", "ok.sh", "exit 0");
    for (const row &r : rows) {
        out.lines().clear();
        std::unique_ptr<subscript> s(subscript::make(&f.flags, list({r.command}), list({r.clauses})));
        EXPECT_EQ(s->run(), r.result) << r.command << " " << r.clauses;
        if (r.message) {
            EXPECT_TRUE(out.has(r.message)) << out.all();
        }
        EXPECT_EQ(s->process, nullptr);
    }
}

TEST(SubscriptTest, VerdictsEnvironmentAndSecondFolder)
{
    scriptfolder f;
    f.script("etc/scripts", "three.sh", "exit 3");
    f.script("scripts", "env.sh",
             "echo \"$ORUVEL_SCRIPT_DESCRIPTION|$ORUVEL_SYSDIR|$ORUVEL_VARDIR|$MINE|$1\" > \"$2\"");
    struct row {
        const char *clauses;
        int result;
    } rows[] = {{"", 0}, {"skip-on-error", 1}, {"exit-on-error", 2}, {"exit-on-error=no", 0}};
    for (const row &r : rows) {
        std::unique_ptr<subscript> s(subscript::make(&f.flags, list({"three.sh"}), list({r.clauses})));
        EXPECT_EQ(s->run(), r.result) << r.clauses;
        EXPECT_EQ(s->status, 3);
    }
    strassoc vars;
    vars.set("MINE", "value");
    std::string outfile = f.dir.file("env.out");
    int result = subscript::runscript(&f.flags, &vars, list({"env.sh", "arg one", outfile.c_str()}),
                                      list({"desc=pre", "list"}), "quillet", false);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(f.read("env.out"), "pre|" + f.dir.file("etc") + "|" + f.dir.file("var") + "|value|arg one\n");
}

TEST(SubscriptTest, ScriptOutOfTimeIsKilledWithStatus180)
{
    scriptfolder f;
    f.script("etc/scripts", "hang.sh", "echo waiting; exec sleep 1000");
    std::unique_ptr<subscript> s(
        subscript::make(&f.flags, list({"hang.sh"}), list({"timeout-seconds=1", "skip-on-error"})));
    EXPECT_EQ(s->run(), 1);
    EXPECT_EQ(s->status, 180);
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1); // reaped

    EXPECT_EXIT(subscript::runscriptdefault(&f.flags, nullptr, list({"hang.sh"}), list({"timeout-seconds=1"}),
                                            true, "quillet"),
                ::testing::ExitedWithCode(180), "");
    EXPECT_EQ(subscript::runscript(&f.flags, nullptr, list({"hang.sh"}),
                                   list({"timeout-seconds=1", "exit-on-error"}), "quillet", true),
              2);
}

TEST(SubscriptTest, Commands)
{
    arglist a;
    a.exename("/bin/sh");
    a.add("-c");
    a.add("exit $CODE");
    strassoc env;
    env.set("CODE", "4");
    EXPECT_EQ(subscript::runcommand(a, &env, false, "test"), 4);
    EXPECT_EQ(subscript::runcommandnopipes(a, &env, false, 5, "test"), 4);
    EXPECT_EXIT(subscript::runcommand(a, &env, true, "test"), ::testing::ExitedWithCode(4), "");
}

std::unique_ptr<subscript> started(const char *shellcode)
{
    std::unique_ptr<subscript> s(subscript::make(nullptr, list({"sh"}), list({})));
    stringlist cmd = list({"/bin/sh", "-c", shellcode});
    EXPECT_EQ(s->spawn(upath("/bin/sh"), arglist(cmd), strassoc(), false), 0);
    return s;
}

TEST(SubscriptWaitTest, SettingsDefaultsAndCallersExitDefault)
{
    subscript_settings d;
    EXPECT_STREQ(d.desc.c_str(), "no-script-text-description");
    EXPECT_FALSE(d.exit_on_error_given || d.exit_on_error || d.skip_on_error || d.stringlist_args ||
                 d.use_cscript || d.use_cscript_raw);
    EXPECT_EQ(d.timeout_seconds, 3600);
    EXPECT_TRUE(d.create_stdout_pipe && d.create_stderr_pipe);

    kptest::outputcapture out;
    struct {
        const char *clause; // null: none
        bool callerdefault;
        bool want;
    } cases[] = {{nullptr, true, true}, {"exit-on-error=no", true, false}, {"exit-on-error", false, true}};
    for (auto &c : cases) {
        std::unique_ptr<subscript> s(
            subscript::make(nullptr, list({"x"}), c.clause ? list({c.clause}) : list({})));
        s->default_exit_on_error(c.callerdefault);
        EXPECT_EQ(s->settings.exit_on_error, c.want) << (c.clause ? c.clause : "none");
    }
}

TEST(SubscriptWaitTest, ExitStatusSignalAndNoLimit)
{
    struct {
        const char *code;
        uint64_t limit;
        int32_t result;
    } cases[] = {{"exit 3", 60000, 3}, {"kill -9 $$", 60000, 0x10009}, {"sleep 1; exit 4", 0, 4}};
    for (auto &c : cases) {
        std::unique_ptr<subscript> s = started(c.code);
        int32_t err = 99;
        EXPECT_EQ(s->wait(err, c.limit), c.result) << c.code;
        EXPECT_EQ(err, 0) << c.code;
    }
}

TEST(SubscriptWaitTest, LimitPassedLeavesTheScriptRunning)
{
    for (uint64_t limit : {500u, 1000u}) {
        std::unique_ptr<subscript> s = started("exec sleep 1000");
        int32_t err = 0;
        EXPECT_EQ(s->wait(err, limit), -1);
        EXPECT_EQ(err, -2);
        EXPECT_EQ(kill(s->process->pid, 0), 0); // the wait never kills it
        s->process->kill(true);
        EXPECT_EQ(s->wait(err, 0), 0x10009);
    }
}

TEST(SubscriptWaitTest, CancelFromAnotherThreadHasItsOwnWaitError)
{
    std::unique_ptr<subscript> s = started("exec sleep 1000");
    std::thread canceller([] { uapp::cancel(172); });
    int32_t err = 0;
    EXPECT_EQ(s->wait(err, 3600000), -1);
    canceller.join();
    EXPECT_EQ(err, subscript::wait_stageleft);
    EXPECT_EQ(kill(s->process->pid, 0), 0);
    s->process->kill(true);
    EXPECT_EQ(s->wait(err, 0), 0x10009);
    RunStage::reset();
}

TEST(SubscriptWaitTest, SpawnAndProcessKillsTheScriptWhenTheRunStops)
{
    kptest::outputcapture out;
    std::unique_ptr<subscript> s(subscript::make(nullptr, list({"sh"}), list({"timeout-seconds=3600"})));
    uapp::cancel(172);
    stringlist cmd = list({"/bin/sh", "-c", "exec sleep 1000"});
    EXPECT_EQ(s->spawn_and_process(arglist(cmd), strassoc()), -1);
    // Killed and reaped: no child of this process is left.
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    RunStage::reset();
}

} // namespace
