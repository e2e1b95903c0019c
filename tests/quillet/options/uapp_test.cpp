/*
 * Checks the application object against real process state: environment variables, signal
 * handlers, standard error and exit codes. Cases on a running application use a fixture that
 * captures standard error in a file, starts a testapp and later searches that file for the
 * expected text. Routed signals are handled on another thread, so a case raises the signal, waits
 * on a semaphore that the routed function posts, and then looks at the run stage and exit code.
 * Such state would leak from case to case, so these cases run in a fresh process and return at
 * once elsewhere.
 */
#include "quillet/base/buserrorscope.h"
#include "quillet/base/debug.h"
#include "quillet/base/memman.h"
#include "quillet/base/platerror.h"
#include "quillet/base/semaphore.h"
#include "quillet/options/breadcrumb.h"
#include "quillet/base/threadbase.h"
#include "quillet/options/uapp.h"
#include "tests/quillet/base/stderr_capture.h"
#include "tests/support/freshprocess.h"
#include "tests/support/tempdir.h"
#include "tests/support/waiting.h"

#include <atomic>
#include <errno.h>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <signal.h>
#include <sstream>
#include <stdexcept>
#include <stdlib.h>
#include <string>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// search for its text and not as an exception.
std::string readfile(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Lets a case choose what the run does: run() calls body when one is set and returns 0 otherwise,
// because calling an empty std::function would throw.
class testapp : public uapp_staged
{
  public:
    using uapp_staged::uapp_staged;
    int run() override { return body ? body() : 0; }
    std::function<int()> body;
};

// Arguments as a program gets them.
struct arguments {
    // The pointers refer to the characters held by text, so they are taken once text has its final
    // size. Changing text later, or copying the struct, would leave ptrs pointing at strings of
    // another owner or at freed ones.
    explicit arguments(std::vector<std::string> a) : text(std::move(a))
    {
        for (auto &s : text)
            ptrs.push_back(s.data());
        // argv ends with a null pointer as it does for main; argc() counts the strings and so
        // leaves it out.
        ptrs.push_back(nullptr);
    }
    int argc() const { return (int)text.size(); }
    char **argv() { return ptrs.data(); }
    std::vector<std::string> text;
    std::vector<char *> ptrs;
};

TEST(UappNamesTest, ApplicationNumbersAndNames)
{
    // 1 and 60 lie just outside the range 2 to 59 that the loop below walks; a number without a
    // name gives an empty string.
    EXPECT_TRUE(uapp::appname(1).empty());
    EXPECT_TRUE(uapp::appname(60).empty());
    EXPECT_STREQ(uapp::appname(2).c_str(), "quillet");
    EXPECT_STREQ(uapp::appname(6).c_str(), "morvane");
    EXPECT_STREQ(uapp::appname(8).c_str(), "oqagent");
    EXPECT_STREQ(uapp::appname(57).c_str(), "kelsave");
    for (int n = 2; n <= 59; n++)
        EXPECT_FALSE(uapp::appname(n).empty()) << n;

    // The lookup drops the directory and the extension and ignores case, so "/opt/bin/QUILLET.EXE"
    // is found as "quillet", number 2. A name it does not find gives 0.
    EXPECT_EQ(uapp::apptype("/opt/bin/QUILLET.EXE"), 2);
    EXPECT_EQ(uapp::apptype("morvane"), 6);
    EXPECT_EQ(uapp::apptype("oqagent.bin"), 8);
    EXPECT_EQ(uapp::apptype("nothing"), 0);
    // Numbers the name lookup does not know.
    for (int n : {35, 37, 42, 48, 57, 59})
        EXPECT_EQ(uapp::apptype(uapp::appname(n)), 0) << n;
    // 36 sits between two of the unknown numbers and still makes the round trip from number to
    // name and back, so the gaps are single numbers and not a range.
    EXPECT_EQ(uapp::apptype(uapp::appname(36)), 36);
}

// Each row gives the variable and the arguments, then the mode bits, messages and trigger text
// that prestart must produce. An argument replaces the variable: stats with --memman=PROT gives
// 0x10, not 0x18. Of two --memman arguments only the last is reported, and of two triggers the
// last is handed back.
TEST(UappMemoryTest, ModeBitsFromTheEnvironmentAndTheArguments)
{
    struct row {
        // Null means the variable is not set at all, which is a different case from the empty
        // string in the last row.
        const char *env;
        std::vector<std::string> args;
        uint32_t bits;
        const char *stderrtext;
        const char *trigger;
    } rows[] = {
        {"stats", {"prog"}, 0x08, "Found MEMMAN=stats\n", ""},
        {"stats", {"prog", "--memman=PROT"}, 0x10, "Found MEMMAN=PROT\n", ""},
        {nullptr, {"prog", "--MEMMAN=bogus"}, 0, "Found MEMMAN=bogus\nBad memory mode: bogus\n", ""},
        {nullptr, {"prog", "--memman=CHECK", "--memman=statsrepeat"}, 0x48, "Found MEMMAN=statsrepeat\n", ""},
        {"Page",
         {"prog", "--memmantrigger=a,t,1,2", "--memmantrigger=b,f,3,4"},
         0x04,
         "Found MEMMAN=Page\n",
         "b,f,3,4"},
        {"", {"prog"}, 0, "", ""},
    };
    kptest::tempdir dir;
    for (row &r : rows) {
        if (r.env)
            setenv("MEMMAN", r.env, 1);
        else
            unsetenv("MEMMAN");
        arguments a(r.args);
        testapp app(a.argc(), a.argv());
        // The capture starts after the application is built, so the exact comparison below sees
        // just what prestart writes.
        kptest::stderrcapture err(dir.file("err"));
        ustring trigger;
        EXPECT_EQ(app.prestart(trigger), r.bits) << r.stderrtext;
        EXPECT_EQ(err.finish(), r.stderrtext);
        EXPECT_STREQ(trigger.c_str(), r.trigger);
    }
    // The last row leaves the variable set to an empty text; it is removed so that later cases in
    // this process start without it.
    unsetenv("MEMMAN");
}

TEST(UappMemoryTest, TriggerTexts)
{
    kptest::tempdir dir;
    kptest::stderrcapture err(dir.file("err"));
    // The second text lacks its two numbers and is refused with a message. The third is split at
    // the commas, and its type letter, accepted in upper case, arrives at the memory manager as 1.
    uapp::set_memman_trigger("");
    uapp::set_memman_trigger("stringbase,t");
    uapp::set_memman_trigger("stringbase,T,3,1048576");
    std::string text = err.finish();
    EXPECT_NE(text.find("uapp::set_memman_trigger(trigger:'stringbase,t') not a valid trigger\n"),
              std::string::npos);
    EXPECT_NE(text.find("uapp::set_memman_trigger calling memman::set_trigger(stringbase, 1, 3, 1048576)\n"),
              std::string::npos);
    // Reads the trigger back from the class itself: 3 remaining and a value of 1048576, the two
    // numbers of the accepted text.
    const allocstats *s = memman::classstats("stringbase", true);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->remainingtriggers, 3u);
    EXPECT_EQ(s->triggervalue, 1048576u);
}

// With a null new action, sigaction only reports the installed one, so looking at a handler does
// not change it.
struct sigaction handlerof(int sig)
{
    struct sigaction sa;
    sigaction(sig, nullptr, &sa);
    return sa;
}

TEST(UappSignalsTest, NoSigHandlersListingTheShortNameKeepsOnlySigquit)
{
    // The handlers an earlier case installed would stay in place.
    if (!kptest::in_fresh_process()) return;
    testapp app;
    app.shortname = "MyProg";
    // The list is split at commas. Empty entries do no harm, and case is ignored, so "myprog"
    // matches the short name "MyProg".
    setenv("NOSIGHANDLERS", ",other,,myprog", 1);
    EXPECT_TRUE(app.nosighandlers());
    app.installfatalhandlers();
    struct sigaction quit = handlerof(SIGQUIT), segv = handlerof(SIGSEGV);
    EXPECT_TRUE(quit.sa_flags & SA_SIGINFO);
    // SIGQUIT got the handler and SIGSEGV kept something else, which shows that the listing held
    // back the other fatal signals.
    EXPECT_NE((void *)segv.sa_sigaction, (void *)quit.sa_sigaction);

    // An entry has to match the whole name: "prog" is just the tail of "MyProg" and does not
    // count. Installing again now covers the remaining signals.
    setenv("NOSIGHANDLERS", "other,prog", 1);
    EXPECT_FALSE(app.nosighandlers());
    app.installfatalhandlers();
    // The fatal signals share one handler, so the SIGQUIT action read earlier serves as the
    // reference for the others.
    for (int sig : {SIGILL, SIGFPE, SIGSEGV, SIGABRT, SIGXFSZ, SIGBUS})
        EXPECT_EQ((void *)handlerof(sig).sa_sigaction, (void *)quit.sa_sigaction) << sig;
    unsetenv("NOSIGHANDLERS");
}

TEST(UappStartTest, StartupSetsIdentityAndTheDestructorClearsThePointer)
{
    arguments a({"/usr/bin/qtest.bin", "-x"});
    {
        // The inner block ends this application's life before the pointer checks that follow it.
        // The name is given with its extension: build.appname keeps "qtest.bin" while the short
        // name drops to "qtest".
        testapp app("qtest.bin", 2, a.argc(), a.argv());
        EXPECT_EQ(uapp::application(), &app);
        EXPECT_STREQ(app.shortname.c_str(), "qtest");
        EXPECT_STREQ(app.build.appname.c_str(), "qtest.bin");
        EXPECT_STREQ(app.build.appversion.c_str(), KP_RELEASE);
        EXPECT_EQ(app.argc, 2);
        EXPECT_EQ(threadbase::handlessignals, 1);
        EXPECT_EQ(&uapp::currentstage(), &app.runstage());
        EXPECT_EQ(&app.runstage(), &app.stages);
        // Creating the logs sets the global debug object; the check after the block expects the
        // destructor to have cleared it again.
        app.createlogs("qtest", false, 3);
        EXPECT_NE(debug::global(), nullptr);
    }
    EXPECT_EQ(uapp::application(), nullptr);
    EXPECT_EQ(debug::global(), nullptr);

    testapp numbered(6, 1, 0, nullptr);
    EXPECT_EQ(numbered.appnumber, 6);
    EXPECT_STREQ(numbered.build.appversion.c_str(), KP_RELEASE);
    // This application was built from a number, so startup takes the short name from it: 6 gives
    // "morvane".
    numbered.startup(nullptr, 1);
    EXPECT_STREQ(numbered.shortname.c_str(), "morvane");
}

TEST(UappStartTest, ConstructorWithNameAloneClearsExitOnFatal)
{
    // The flag is static and outlives any application object. Setting it to 1 first makes sure
    // that a 0 afterwards comes from the constructor.
    uapp::exitonfatal = 1;
    testapp app("qtest", 0);
    EXPECT_EQ(uapp::exitonfatal, 0);
    EXPECT_STREQ(app.build.appversion.c_str(), KP_RELEASE);
}

// A started application with its logs, writing to a captured standard error.
// Its signal routes and handlers, its cancel event and the run stage belong
// to the process, so each case runs in a process of its own.
class UappRunTest : public testing::Test
{
  protected:
    void SetUp() override
    {
        fresh = kptest::in_fresh_process();
        if (!fresh) return;
        // The capture has to be in place before the application and its logs exist, so that what
        // they write lands in the file. When fresh is false, err and app stay null, which is why
        // each case tests fresh before it touches them.
        err = std::make_unique<kptest::stderrcapture>(dir.file("err"));
        app = std::make_unique<testapp>("qtest", 2);
        app->createlogs("qtest", false, 3);
    }
    void TearDown() override
    {
        // The application goes first, so that anything its destructor writes is still captured;
        // ending the capture first would let that text out. Both resets do nothing on null
        // pointers.
        app.reset();
        err.reset();
    }
    // Reads the file anew on each call while the capture is still running, so a check sees the
    // text written up to that moment.
    std::string errtext() { return readfile(dir.file("err")); }
    bool errhas(const std::string &t) { return errtext().find(t) != std::string::npos; }

    // Declared first and therefore destroyed last, after the capture whose file lies in this
    // directory.
    kptest::tempdir dir;
    std::unique_ptr<kptest::stderrcapture> err;
    std::unique_ptr<testapp> app;
    bool fresh = false; // this process runs the case
};

// The program's reaction to a routed signal runs after the signal's handling
// on the dispatch thread: a case waits for it to know the handling is done.
semaphore reactions(0);
void reacted(int)
{
    // One post is made for each signal handled, so a case has to wait once per signal; a leftover
    // post would let a later wait return too early.
    reactions.post();
}

TEST_F(UappRunTest, FirstInterruptCancelsWithSigintAndTheSecondForcesFinal)
{
    if (!fresh) return;
    uapp::routesignal(SIGINT, reacted);
    raise(SIGINT);
    reactions.wait(0);
    ASSERT_TRUE(uapp::cancelevent().isset());
    EXPECT_EQ(RunStage::exitcode(), 172u);
    EXPECT_TRUE(errhas("*INTERRUPT*\n")) << errtext();
    EXPECT_EQ(RunStage::stage(), 1);

    // Raised only after the first interrupt was handled, as the outcome depends on the order: the
    // first moves the stage from 0 to 1, the second from 1 to 2. The exit code stays at the 172
    // recorded by the first.
    raise(SIGINT);
    reactions.wait(0);
    EXPECT_EQ(RunStage::stage(), 2);
    EXPECT_TRUE(errhas("*ABORT*\n")) << errtext();
    EXPECT_EQ(RunStage::exitcode(), 172u);
}

// Atomic because the routed function increments it on another thread while the case reads it here.
std::atomic<int> afterhookcalls{0};

TEST_F(UappRunTest, TerminateRecordsSigtermAndTheProgramsReactionFollows)
{
    if (!fresh) return;
    // The count goes up before the post, so once the wait below returns, the increment has already
    // happened.
    uapp::routesignal(SIGTERM, [](int sig) {
        if (sig == SIGTERM) afterhookcalls++;
        reactions.post();
    });
    // Sent to the process: any thread may take it, so the case waits for the
    // reaction, which follows the handling.
    kill(getpid(), SIGTERM);
    reactions.wait(0);
    EXPECT_TRUE(uapp::cancelevent().isset());
    EXPECT_EQ(RunStage::exitcode(), 173u);
    EXPECT_EQ(afterhookcalls.load(), 1);
    EXPECT_STREQ(app->stages.describe().c_str(),
                 "[stage:RSTAGE_WRAPUP/1 excode:EXIT_SIGTERM/173 skipwrap:f]");
}

TEST_F(UappRunTest, InterruptAfterTheRunLeftRunningOnlySetsTheMark)
{
    if (!fresh) return;
    // The run is cancelled with 163 before any interrupt arrives. The first interrupt then prints
    // nothing and leaves 163 in place of 172; the second still forces the final stage.
    uapp::cancel(EXIT_CANCELED);
    EXPECT_TRUE(uapp::waitcancel(1));
    // Called directly on this thread, not through a raised signal, so no wait for a reaction is
    // needed.
    uapp::handleint(SIGINT, true);
    EXPECT_EQ(RunStage::exitcode(), 163u);
    EXPECT_FALSE(errhas("*INTERRUPT*"));
    uapp::handleint(SIGINT, true);
    EXPECT_EQ(RunStage::stage(), 2);
    EXPECT_TRUE(errhas("*ABORT*\n")) << errtext();
    EXPECT_EQ(RunStage::exitcode(), 163u);
}

TEST_F(UappRunTest, UserSignalsSwitchTracingOnAndOff)
{
    if (!fresh) return;
    uapp::routesignal(SIGUSR1, reacted);
    uapp::routesignal(SIGUSR2, reacted);
    EXPECT_FALSE(debug::global()->enabled());
    raise(SIGUSR1);
    reactions.wait(0);
    EXPECT_TRUE(debug::global()->enabled());
    EXPECT_TRUE(errhas("*DEBUG MESSAGES ENABLED*\n")) << errtext();
    // 10 and 12 are the Linux numbers of SIGUSR1 and SIGUSR2 on x86 and ARM; the text would differ
    // on a platform that numbers them otherwise.
    EXPECT_TRUE(errhas("handleint: SIGNAL 10, DEBUG MESSAGES ENABLED")) << errtext();
    raise(SIGUSR2);
    reactions.wait(0);
    EXPECT_FALSE(debug::global()->enabled());
    EXPECT_TRUE(errhas("*DEBUG MESSAGES DISABLED*\n")) << errtext();
    EXPECT_TRUE(errhas("handleint: SIGNAL 12, DEBUG MESSAGES DISABLED")) << errtext();
    // Switching tracing is no reason to stop: the run stage has not moved from 0.
    EXPECT_EQ(RunStage::stage(), 0);
}

TEST_F(UappRunTest, WaitCancelWithoutLimitReturnsOnlyAfterCancel)
{
    if (!fresh) return;
    // With a limit and no cancel the wait gives up and returns false, which also shows that no
    // cancel is pending when the real test starts.
    EXPECT_FALSE(uapp::waitcancel(30));
    std::atomic<bool> returned{false};
    // A plain bool is enough here: the other thread writes it, and this one reads it only after
    // the join.
    bool cancelledwhilewaiting = false;
    std::thread canceller([&] {
        // Cancels only while the wait is under way; a wait that gives up by
        // itself comes back without a cancel.
        kptest::waituntil([&] { return uapp::cancelevent().waiting() == 1 || returned; });
        if (returned) return;
        cancelledwhilewaiting = true;
        uapp::cancel(EXIT_CANCELED);
    });
    bool cancelled = uapp::waitcancel(0);
    // Releases the canceller if it is still polling because the wait came back by itself; without
    // this the join would have to sit out the poll.
    returned = true;
    canceller.join();
    EXPECT_TRUE(cancelled);
    EXPECT_TRUE(cancelledwhilewaiting);
    EXPECT_EQ(RunStage::exitcode(), 163u);
}

TEST_F(UappRunTest, SigquitDumpsTheStackAndTheProgramGoesOn)
{
    if (!fresh) return;
    debug::global()->setenabled(true);
    // raise returns after the handler has run on this thread, so the checks can follow without a
    // semaphore. That it returns at all shows that the program goes on.
    raise(SIGQUIT);
    EXPECT_EQ(uapp::lastfatalsignal(), SIGQUIT);
    EXPECT_TRUE(errhas("uapp::handlefatal: begin stack dump bp=")) << errtext();
    EXPECT_TRUE(errhas("Fatal signal 3\n")) << errtext();
    EXPECT_TRUE(errhas("Fatal signal 3 in pid ")) << errtext();
    EXPECT_TRUE(errhas("uapp::handlefatal: Fatal signal 3")) << errtext();
    EXPECT_TRUE(errhas("Stack size = ")) << errtext();
    EXPECT_TRUE(errhas("uapp::handlefatal: not exiting pid=")) << errtext();
    // Unlike an interrupt, SIGQUIT neither cancels the run nor moves the stage.
    EXPECT_EQ(RunStage::stage(), 0);
}

// Raises a fatal signal in its own thread. raise targets the calling thread, so the handler runs
// there, and reached stays false if the thread ends inside it.
class faultingthread : public threadbase
{
  public:
    faultingthread() : threadbase(ustring("faulting")) {}
    // Joins while the derived part still exists, since body writes to reached. It also runs after
    // a case's own join, so a second join has to be harmless.
    ~faultingthread() override { join(); }
    void body() override
    {
        raise(SIGSEGV);
        reached = true;
    }
    bool reached = false;
};

TEST_F(UappRunTest, FatalSignalInAWorkerEndsOnlyThatThread)
{
    if (!fresh) return;
    // The crumb is written while the signal is handled, so it has to be enabled and given its path
    // before the thread starts.
    breadcrumb::enable(true);
    breadcrumb::setpath(dir.file("autorestart").c_str());
    faultingthread t;
    t.start();
    t.join();
    EXPECT_FALSE(t.reached);
    EXPECT_TRUE(errhas("Fatal signal 11\n")) << errtext();
    EXPECT_TRUE(errhas("handlefatal: exiting thread pid=")) << errtext();
    EXPECT_EQ(readfile(dir.file("autorestart")), "sigother:11 (Segmentation fault)");

    faultingthread next; // the ended thread gave its number back
    next.start();
    next.join();
    // t is still in scope, so the number was given back when the thread ended, not when its object
    // was destroyed.
    EXPECT_EQ(next.getthreadnumber(), t.getthreadnumber());
}

TEST_F(UappRunTest, FatalSignalWithExitOnFatalEndsTheProcessWith176)
{
    if (!fresh) return;
    // The fast style forks and goes straight on with the statement, so the child inherits the
    // application and handlers of this fixture. The threadsafe style would start the program again
    // instead.
    GTEST_FLAG_SET(death_test_style, "fast");
    std::string crumb = dir.file("autorestart");
    EXPECT_EXIT(
        {
            uapp::exitonfatal = 1;
            breadcrumb::enable(true);
            breadcrumb::setpath(crumb.c_str());
            // A real fault: a write to an unmapped page.
            volatile uintptr_t unmapped = 16; // read back at run time: the compiler sees no fixed address
            *reinterpret_cast<volatile int *>(unmapped) = 1;
        },
        testing::ExitedWithCode(176), "handlefatal: Aborting program with code 176, pid=[0-9]+, sig=11");
    // The child's memory is gone with it, but the file remains, so the parent can read the crumb
    // that was written before the exit.
    EXPECT_EQ(readfile(crumb), "sigother:11 (Segmentation fault)");
}

TEST_F(UappRunTest, BusErrorInsideAScopeBecomesAnIoError)
{
    if (!fresh) return;
    debug::global()->setenabled(true);
    std::string path = dir.file("mapped");
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_EQ(ftruncate(fd, 4096), 0);
    void *p = mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0);
    ASSERT_NE(p, MAP_FAILED);
    // Cutting the file to nothing leaves the mapping in place without data behind it. Reading such
    // a page raises SIGBUS, where an unmapped address would raise SIGSEGV. The mapping also
    // survives the close.
    ASSERT_EQ(ftruncate(fd, 0), 0);
    close(fd);
    int error = 0;
    try {
        buserrorscope scope;
        // sigsetjmp returns 0 at first and the read goes ahead. When SIGBUS arrives, control comes
        // back here with a nonzero value, and raiseio throws from ordinary code and not from
        // inside the handler. The 1 saves the signal mask, so the jump also undoes the blocking in
        // force during the handler.
        if (sigsetjmp(scope.jump, 1) != 0) scope.raiseio();
        (void)static_cast<volatile char *>(p)[0];
    } catch (const unix_exception &e) {
        error = e.error();
    }
    munmap(p, 4096);
    EXPECT_EQ(error, EIO);
    EXPECT_TRUE(errhas("uapp::handlefatal: caught SIGBUS signal")) << errtext();
    // SIGBUS is 7 on Linux for x86 and ARM; inside a scope it must not be reported as fatal.
    EXPECT_FALSE(errhas("Fatal signal 7"));
}

TEST_F(UappRunTest, SafeRunReturnsTheBodysCodeAndTurnsExceptionsInto175)
{
    if (!fresh) return;
    app->body = [] { return 12; };
    EXPECT_EQ(app->saferun(false), 12);

    app->body = []() -> int { throw std::runtime_error("boom"); };
    EXPECT_EQ(app->saferun(false), 175);
    EXPECT_TRUE(errhas("Unhandled Std Exception in boom")) << errtext();
    // With true the same exception passes through to the caller and is not turned into a code.
    EXPECT_THROW(app->saferun(true), std::runtime_error);

    // An int is not a std::exception, so this takes the other path, whose message has no text from
    // the exception to show.
    app->body = []() -> int { throw 5; };
    EXPECT_EQ(app->saferun(false), 175);
    EXPECT_TRUE(errhas("Unhandled Exception")) << errtext();

    // A code the run already recorded is kept.
    uapp::cancel(EXIT_SIGINT);
    // body still throws 5, which gave 175 just above; the recorded 172 wins. This step comes last
    // because the recorded code would also decide the results of the earlier calls.
    EXPECT_EQ(app->saferun(false), 172);
}

TEST(UappCheckTest, SixtyFourBitIntegersFormatAndParse)
{
    EXPECT_TRUE(uapp::check64bit());
    // The check has to succeed with these two variables set as well; they are removed afterwards
    // so that no later case sees them.
    setenv("OQAPP_AVOID_64BIT_STDIO_CHECK", "1", 1);
    setenv("OQAPP_AVOID_64BIT_USTRING_CHECK", "1", 1);
    EXPECT_TRUE(uapp::check64bit());
    unsetenv("OQAPP_AVOID_64BIT_STDIO_CHECK");
    unsetenv("OQAPP_AVOID_64BIT_USTRING_CHECK");
}

TEST(UappReportTest, WithoutLogsTheTextGoesToStandardErrorAndOutput)
{
    kptest::tempdir dir;
    std::string outpath = dir.file("out");
    // Text already buffered for standard output is written out first, or it would end up in the
    // file and break the exact comparison.
    fflush(stdout);
    int saved = dup(1);
    int fd = open(outpath.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
    dup2(fd, 1);
    close(fd);
    kptest::stderrcapture err(dir.file("err"));
    uapp::report("lost %d", 7);
    std::string errtext = err.finish();
    // Flushes while descriptor 1 still leads to the file; after the dup2 below, buffered report
    // text would go to the real output. The checks wait until then so that their own messages are
    // not swallowed.
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    EXPECT_EQ(errtext, "lost 7\n");
    EXPECT_EQ(readfile(outpath), "lost 7\n");
}

} // namespace
