// Script run settings and the wait for a spawned script: the defaults, the
// caller's exit-on-error default against the clauses, and the wait's answers
// for a normal exit, a signal, a limit passed, no limit, and a run cancelled
// from another thread (its own wait error, and spawn_and_process then kills
// and reaps the script).
#include "quillet/options/runstage.h"
#include "quillet/options/subscript.h"
#include "quillet/options/uapp.h"
#include "tests/quillet/outputcapture.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <memory>
#include <signal.h>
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
