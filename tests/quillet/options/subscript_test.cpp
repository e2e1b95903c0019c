// Run scripts: clauses (a table), where scripts are looked up, the refusals
// (paths, shell characters), the verdicts, the environment handed over, and
// a script that runs out of time (killed, status 180, and with exit-on-error
// the program ends with 180).
#include "quillet/options/client_config_flags.h"
#include "quillet/options/subscript.h"
#include "tests/quillet/outputcapture.h"
#include "tests/support/tempdir.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>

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

} // namespace
