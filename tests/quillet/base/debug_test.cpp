/*
 * Exercises the diagnostic log by writing through its static entry points and comparing the text
 * that lands in a file or on captured standard error. The fixture builds a log object, publishes
 * it as the global one and redirects it into a file, so print, error and the rest find it without
 * being handed it. Other tests cover the start-up lines and the calls made while no log is
 * published. Cases that end the process run in a child process through gtest's death tests.
 */
#include "quillet/base/debug.h"
#include "quillet/base/memman.h"
#include "tests/quillet/base/stderr_capture.h"
#include "tests/support/tempdir.h"

#include <fstream>
#include <gtest/gtest.h>
#include <signal.h>
#include <sstream>
#include <stdio.h>
#include <string>
#include <thread>
#include <vector>

namespace
{

// True when the line ending just before tail (found in text) starts with a
// time of the shape mask ('d' any digit, other characters themselves).
bool timedline(const std::string &text, const std::string &tail, const std::string &mask)
{
    // Only the first occurrence of tail is tried, so tail must be long enough to be unique in the
    // text. The size check also keeps the subtraction below from wrapping: with a 24-character
    // mask, a tail found at offset 10 is refused.
    size_t at = text.find(tail);
    if (at == std::string::npos || at < mask.size()) return false;
    size_t start = at - mask.size();
    // The mask has to cover the line from its very first character, so anything printed ahead of
    // the time makes the check fail.
    if (start != 0 && text[start - 1] != '\n') return false;
    for (size_t i = 0; i < mask.size(); i++) {
        char c = text[start + i];
        if (mask[i] == 'd' ? (c < '0' || c > '9') : c != mask[i]) return false;
    }
    return true;
}

// The line of text that contains needle.
std::string lineof(const std::string &text, const std::string &needle)
{
    // An absent needle gives an empty string, which then fails whatever search the caller makes in
    // it.
    size_t at = text.find(needle);
    if (at == std::string::npos) return std::string();
    size_t start = text.rfind('\n', at);
    start = start == std::string::npos ? 0 : start + 1;
    // On a last line without a line break find gives npos, and substr cuts the oversized length to
    // what is left.
    return text.substr(start, text.find('\n', at) - start);
}

// A published log whose lines go into a file of the test's folder.
class DebugTest : public testing::Test
{
  protected:
    void SetUp() override
    {
        // In this style gtest starts the test program again for the child, so this set-up also
        // runs there before the dying statement is reached.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        // One of the two switches is off here, which keeps start-up lines out of the log;
        // DebugStartupTest turns both on.
        d = new debug("unit", 0, false, true);
        debug::setglobal(d);
        out = fopen(dir.file("log").c_str(), "w+");
        d->redirect(out);
    }
    void TearDown() override
    {
        // A null result means the log is no longer published, as after memman::shutdown(), and
        // then d must not be deleted again. The object goes before the stream is closed, so it
        // cannot write to a closed FILE.
        if (debug::takeglobal() != nullptr) delete d;
        fclose(out);
    }
    std::string lines()
    {
        // The file is read back by name through a second stream, which would miss whatever still
        // sits in the buffer of out.
        fflush(out);
        std::ifstream in(dir.file("log"));
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Reads the whole file again on each call, so it also finds lines from earlier in the test and
    // from SetUp.
    bool has(const std::string &text) { return lines().find(text) != std::string::npos; }

    kptest::tempdir dir;
    debug *d = nullptr;
    FILE *out = nullptr;
};

TEST_F(DebugTest, PercentInTagPrefixLabelOrThreadNameIsPrintedAsItStands)
{
    // Each of these texts would change the output, or write through a stray pointer in the case of
    // %n, if it were ever used as a format. Only the first argument of print is a format.
    d->settag("job%s%n");
    d->setprefix("run%d");
    d->setlabel("%x%n");
    std::thread worker([] {
        // The name belongs to a thread's record, so a separate thread is registered instead of
        // renaming the main one. The last argument true keeps its start-up line quiet.
        debug::registerthread(nullptr, "worker%s%n", 7, true);
        debug::print("value %d of %s", 5, "100%");
        debug::releasethread();
    });
    worker.join();
    std::string text = lines();
    EXPECT_NE(text.find(" [job%s%n] {run%d}  [worker%s%n] %x%n value 5 of 100%\n"), std::string::npos)
        << text;
}

TEST_F(DebugTest, TimestampedAndPlainLineForms)
{
    debug::print("hello %s", "there");
    // With no tag and no prefix there are two blanks before the thread name.
    EXPECT_TRUE(timedline(lines(), "  [unit]  hello there\n", "dddd-dd-ddTdd:dd:dd.dddZ")) << lines();
    // The stamp changes from 24 characters, with T, milliseconds and Z, to 25 characters with
    // slashes, a dash and five fractional digits.
    d->settimeformat(0, 2);
    d->settag("T");
    debug::print("second");
    EXPECT_TRUE(timedline(lines(), " [T]  [unit]  second\n", "dddd/dd/dd-dd:dd:dd.ddddd")) << lines();
}

// Reaches the line form without a time, which print does not give: the first argument 0 of vprint
// selects it. There the message comes first, followed by thread name and label.
void plainline(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    debug::vprint(0, fmt, ap);
    va_end(ap);
}

TEST_F(DebugTest, LineWithoutTimestampPutsTheMessageFirst)
{
    d->setlabel("L");
    plainline("plain %d", 1);
    EXPECT_TRUE(has("plain 1 [unit] L\n")) << lines();
}

TEST_F(DebugTest, TraceIdentifierLeadsEveryLineWhileSet)
{
    struct {
        const char *trace;
        const char *stamped, *plain; // the stamped line after its time; the whole plain line
    } cases[] = {
        {"TRACE_ID:j1;T:2", " [TRACE_ID:j1;T:2]  [unit]  s0\n", "[TRACE_ID:j1;T:2] p0 [unit] \n"},
        {"", "  [unit]  s1\n", "p1 [unit] \n"},
        {nullptr, "  [unit]  s2\n", "p2 [unit] \n"},
    };
    // Numbers the messages, because the log keeps the lines of earlier rounds and a repeated text
    // would match an old one.
    int i = 0;
    for (const auto &c : cases) {
        // Puts a value in place first, so the empty and null cases prove that they clear an
        // identifier and do not merely leave none set.
        d->settraceid("stale");
        d->settraceid(c.trace);
        debug::print("s%d", i);
        plainline("p%d", i);
        std::string text = lines();
        EXPECT_TRUE(timedline(text, c.stamped, "dddd-dd-ddTdd:dd:dd.dddZ")) << text;
        // The line break in front proves that the plain line begins with the expected text. There
        // is always one, since the stamped line is written just before.
        EXPECT_NE(text.find(std::string("\n") + c.plain), std::string::npos) << text;
        EXPECT_EQ(d->traceid(), c.trace != nullptr ? c.trace : "");
        i++;
    }
}

TEST_F(DebugTest, DisabledLogWritesOnlyBarLines)
{
    // While the log is disabled a leading bar still gets a line through. A held line stays out
    // even when flushheld() is called.
    d->setenabled(false);
    debug::print("hidden");
    debug::print("|shown %d", 1);
    debug::printheld("held");
    EXPECT_FALSE(has("hidden"));
    EXPECT_TRUE(has("|shown 1"));
    debug::flushheld();
    EXPECT_FALSE(has("held"));
}

TEST_F(DebugTest, NumberedMessages)
{
    // A number may lead the text in <> or {} and is printed with at least four digits, so {77}
    // becomes <0077>. Errors without one get <0001>.
    debug::error("<6149>Error summary: %d error%s", 2, "s");
    debug::error("no number %s", "here");
    debug::warning("{77}careful %d", 1);
    debug::info("<42>note %s", "x");
    debug::infoprefixed(9, "pre: ", "%d", 3);
    debug::fatal("<12>bad %s", "thing"); // returns: stop-on-fatal is off
    debug::internalerror("odd %d", 4);
    std::string text = lines();
    for (const char *want : {"ERROR: <6149> Error summary: 2 errors\n", "ERROR: <0001> no number here\n",
                             "WARN: <0077> careful 1\n", "<0042> note x\n", "<0009> pre: 3\n",
                             "FATAL ERROR: <0012> bad thing\n", "INTERNAL ERROR: <0001> odd 4\n", "  | "})
        EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
    // The two errors, the fatal report and the internal error make 4; the warning has its own
    // count and the notes are in neither.
    EXPECT_EQ(debug::errorcount(), 4);
    EXPECT_EQ(debug::warningcount(), 1);
}

TEST_F(DebugTest, MessageNumberPrefixes)
{
    // A prefix counts only when it holds digits, is closed and has text after it. So "<0>zero"
    // loses its prefix although the number is 0, while "<5>" stays whole and also gives 0; rest is
    // what tells the two apart.
    struct row {
        const char *text;
        int number;
        const char *rest;
        bool brace;
    } rows[] = {
        {"<0042>rest", 42, "rest", false},  {"{7}seven", 7, "seven", true},
        {"<0>zero", 0, "zero", false},      {"<>none", 0, "<>none", false},
        {"<12 open", 0, "<12 open", false}, {"<x>y", 0, "<x>y", false},
        {"<5>", 0, "<5>", false},           {"plain", 0, "plain", false},
        {"No error", 0, "No error", false},
    };
    for (const row &r : rows) {
        const char *rest = nullptr;
        // Starts at the opposite of the expected value, so the check fails if the call leaves
        // brace untouched.
        bool brace = !r.brace;
        EXPECT_EQ(debug::messagenumber(r.text, &rest, &brace), r.number) << r.text;
        EXPECT_STREQ(rest, r.rest) << r.text;
        EXPECT_EQ(brace, r.brace) << r.text;
    }
    EXPECT_STREQ(debug::messagetext(0), "(No Error Message)");
    EXPECT_STREQ(debug::messagetext(20000), "(No Error Message)");
    EXPECT_STREQ(debug::messagetext(-3), "(No Error Message)");
}

TEST_F(DebugTest, RepeatLimitSuppressesErrorsPerNumberButNeverFatalReports)
{
    // With a limit of 3, "boom 0" and "boom 1" are written as usual, "boom 2" carries the notice
    // and "boom 3" is dropped. The limit is per number, so 501 is still written.
    d->setrepeatcounting(true, 3);
    for (int i = 0; i < 4; i++)
        debug::error("<500>boom %d", i);
    debug::error("<501>other");
    debug::fatal("<500>still %s", "written");
    std::string text = lines();
    EXPECT_NE(text.find("boom 0\n"), std::string::npos);
    EXPECT_NE(text.find("boom 2 - Message reported 3 times, further occurences will be suppressed"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("boom 3"), std::string::npos);
    EXPECT_NE(text.find("ERROR: <0501> other"), std::string::npos);
    EXPECT_NE(text.find("FATAL ERROR: <0500> still written"), std::string::npos);
    // Suppressed reports count too: four errors and the fatal one make 5.
    EXPECT_EQ(debug::counterror(500), 5);

    d->setrepeatcounting(true, 0); // no limit: nothing suppressed
    for (int i = 0; i < 5; i++)
        debug::error("<600>again %d", i);
    EXPECT_NE(lines().find("again 4"), std::string::npos);
    d->setrepeatcounting(false, 0);
    // With counting switched off the count reads 0, although <600> was reported five times.
    EXPECT_EQ(debug::counterror(600), 0);
}

TEST_F(DebugTest, DowngradedErrorsAreWrittenAndCountedAsWarnings)
{
    // A bad entry does not spoil the list: 42 is taken, while "4x" is refused and reported as an
    // error of its own.
    EXPECT_EQ(d->setdowngrades({ustring("42"), ustring("4x")}), 2);
    EXPECT_TRUE(debug::isdowngraded(42));
    EXPECT_EQ(debug::errorcount(), 1); // the refused "4x"
    EXPECT_TRUE(has("ERROR: <7792> Downgrade error-code list must be in decimal value"));
    debug::error("<42>soft %d", 1);
    EXPECT_TRUE(has("WARN: <0042> soft 1"));
    EXPECT_FALSE(has("ERROR: <0042>"));
    // Still the 1 from the refused entry, since the downgraded <42> went to the warning count.
    EXPECT_EQ(debug::errorcount(), 1);
    EXPECT_EQ(debug::warningcount(), 1);
}

// Records what the log passes on. It writes through pointers so that the test can read the results
// while the log holds the sender.
struct countingsender : debug::basedbmsgsender {
    explicit countingsender(int *reports, std::vector<std::string> *texts) : reports(reports), texts(texts) {}
    void send(int kind, const ustring &text, const std::vector<xml_message *> &messages, bool, bool) override
    {
        // Parts are joined with colons: here kind, text and number of messages, in sendreport()
        // kind, severity and text. "0:two:1" is therefore one message sent with the text "two".
        texts->push_back(std::to_string(kind) + ":" + text.c_str() + ":" + std::to_string(messages.size()));
    }
    void sendreport(int kind, const ustring &severity, const ustring &text) override
    {
        (*reports)++;
        texts->push_back(std::to_string(kind) + ":" + severity.c_str() + ":" + text.c_str());
    }
    int *reports;
    std::vector<std::string> *texts;
};

TEST_F(DebugTest, OnlyTheFirst99ErrorsReachTheSender)
{
    int reports = 0;
    std::vector<std::string> texts;
    d->setsender(new countingsender(&reports, &texts));
    debug::error("<3>first %d", 1);
    // The sender gets the text without its number prefix.
    EXPECT_EQ(texts.back(), "0:ERROR:first 1");
    for (int i = 0; i < 104; i++)
        debug::error("more %d", i);
    // One error and then 104 more make 105, of which 99 are passed on. The log file still receives
    // the last, "more 103".
    EXPECT_EQ(reports, 99);
    EXPECT_TRUE(has("more 103"));
    debug::sendtext("hello");
    EXPECT_EQ(texts.back(), "0:hello:0");
    // The address of reports only serves as a non-null pointer, since the sender looks at nothing
    // but the size of the list. The null second message is left out, hence the count of 1.
    debug::sendxml("two", reinterpret_cast<xml_message *>(&reports), nullptr, false, false);
    EXPECT_EQ(texts.back(), "0:two:1");
    // Goes through sendreport() as errors do, yet still arrives after the 99 are used up: the
    // limit is for errors only.
    debug::sendmessage("NOTE", "n=%d", 5);
    EXPECT_EQ(texts.back(), "0:NOTE:n=5");
}

TEST_F(DebugTest, HeldLinesAreWrittenNewestFirst)
{
    debug::printheld("first");
    debug::printheld("second");
    EXPECT_FALSE(has("first"));
    debug::flushheld();
    std::string text = lines();
    EXPECT_LT(text.find("second"), text.find("first"));
    // The first flush emptied the held lines, so a second one must not write them again.
    debug::flushheld();
    EXPECT_EQ(kptest::countof(lines(), "first"), 1);
}

// Global because the hook is a plain function that cannot capture anything from the test.
std::vector<std::string> hooked;

void hook(void *userdata, int flags, const char *line)
{
    hooked.push_back(std::to_string(flags) + ":" + static_cast<const char *>(userdata) + ":" + line);
    // Logs from inside the hook. The line must reach the log without calling the hook again, or
    // the two would recurse without end.
    debug::print("written by the hook");
}

TEST_F(DebugTest, HookSeesEachLineButNotItsOwn)
{
    char tag[] = "u";
    // Starts as a non-null address, so the later check for null proves that sethook() stored the
    // previous user data there.
    void *old = &old;
    EXPECT_EQ(d->sethook(hook, tag, &old), nullptr);
    EXPECT_EQ(old, nullptr);
    debug::print("observed");
    ASSERT_EQ(hooked.size(), 1u);
    EXPECT_NE(hooked[0].find("4:u:"), std::string::npos);
    EXPECT_NE(hooked[0].find("observed"), std::string::npos);
    EXPECT_TRUE(has("written by the hook"));
    // Removing a hook returns the one that was set, and a null third argument is accepted.
    EXPECT_EQ(d->sethook(nullptr, nullptr, nullptr), hook);
}

void erroringhook(void *, int, const char *)
{
    debug::error("inside the error path");
}

TEST_F(DebugTest, ErrorRaisedWhileReportingAnErrorIsStopped)
{
    // The hook runs while the outer error is writing its line, so the error it raises is nested in
    // the first.
    d->sethook(erroringhook, nullptr, nullptr);
    // The recursion notice goes to standard error and not to the log file, so it needs a capture
    // of its own.
    kptest::stderrcapture err(dir.file("err"));
    debug::error("outer");
    std::string text = err.finish();
    EXPECT_NE(text.find("doerror_low recursion detected\n| "), std::string::npos) << text;
    EXPECT_TRUE(has("ERROR: <0001> outer"));
    EXPECT_FALSE(has("inside the error path"));
}

TEST_F(DebugTest, DumpShowsStackAndTheThreadsDebugValues)
{
    // 42 is shown as sixteen hex digits ending in 2a and then in decimal. Slots left at zero, such
    // as dbval[0], are not listed.
    debug::currentthread()->dbval[3] = 42;
    debug::errordump("dumped");
    std::string text = lines();
    EXPECT_NE(text.find("dbval[3]=000000000000002a 42"), std::string::npos) << text;
    EXPECT_NE(text.find("]  | "), std::string::npos);
    EXPECT_EQ(text.find("dbval[0]"), std::string::npos);
    debug::errordumpat(reinterpret_cast<void *>(0xabc), "at");
    EXPECT_TRUE(has("| 0000000000000abc"));
}

TEST_F(DebugTest, ThreadObjectsNameThemselves)
{
    // Static, because the log is given only the address of the table. Lambdas without captures
    // convert to the function pointers it holds.
    static const debug::threadops ops = {
        [](const threadbase *) { return ustring("named-by-object"); },
        [](const threadbase *) { return 31; },
    };
    debug::setthreadops(&ops);
    std::thread worker([] {
        // 0x10 is no real object; both functions in the table ignore their argument.
        debug::registerthreadof(reinterpret_cast<threadbase *>(0x10), "app", "w", true);
        EXPECT_EQ(debug::registeredthread()->enginetid, 31);
        // The record keeps the name joined from both parts, while the printed line shows the name
        // the object gives for itself.
        EXPECT_STREQ(debug::registeredthread()->name.c_str(), "app.w");
        debug::print("from the worker");
        debug::releasethread();
        EXPECT_EQ(debug::registeredthread(), nullptr);
        // A thread without a record of its own still gets one from currentthread() as long as a
        // log is published.
        EXPECT_NE(debug::currentthread(), nullptr); // the shared record
    });
    worker.join();
    // Taken back only after the worker has ended, so later tests run without the table.
    debug::setthreadops(nullptr);
    EXPECT_TRUE(has("[named-by-object]  from the worker"));
}

TEST(DebugStartupTest, StartupLinesWhenBothSwitchesAreOn)
{
    kptest::tempdir dir;
    // Must be in place before the log is built, since this log is not redirected and writes to
    // standard error.
    kptest::stderrcapture err(dir.file("err"));
    debug *d = new debug("app", 0, true, true);
    debug::setglobal(d);
    std::thread quiet([] {
        debug::registerthread(nullptr, "quiet", 2, true);
        debug::releasethread();
    });
    quiet.join();
    std::thread loud([] {
        debug::registerthread(nullptr, "loud", 3, false);
        debug::releasethread();
    });
    loud.join();
    debug::takeglobal();
    delete d;
    std::string text = err.finish();
    // One line comes from the log's own start and one from "loud"; "quiet" passed true as its last
    // argument and adds none.
    EXPECT_EQ(kptest::countof(text, "Startup, pid="), 2) << text;
    EXPECT_NE(text.find("[loud]  Startup, pid="), std::string::npos) << text;
    EXPECT_NE(text.find(" tid=3 stack=0x"), std::string::npos) << text;
}

TEST(DebugNoObjectTest, EntryPointsWriteToStandardError)
{
    kptest::tempdir dir;
    kptest::stderrcapture err(dir.file("err"));
    debug::print("alone %d", 1);
    debug::error("<5>numbered");
    debug::warning("careful");
    // Without a log nothing is counted, even after the error above.
    EXPECT_EQ(debug::errorcount(), 0);
    EXPECT_STREQ(debug::messagetext(5), "(No Error Message - this == NULL)");
    // Unlike the case with a published log, there is no shared record to fall back on.
    EXPECT_EQ(debug::currentthread(), nullptr);
    std::string text = err.finish();
    EXPECT_NE(text.find("alone 1\n"), std::string::npos);
    // The number prefix is not parsed here: <5> stays in the text and the default number is
    // printed.
    EXPECT_NE(text.find("ERROR: <0001> <5>numbered\n"), std::string::npos) << text;
    EXPECT_NE(text.find("WARN: <0000> careful\n"), std::string::npos) << text;
}

void crumb(const char *kind, const char *format, va_list args)
{
    fprintf(stderr, "crumb %s ", kind);
    vfprintf(stderr, format, args);
    fputc('\n', stderr);
}

// With no log published a fatal report ends the process by itself; in the fixture it returns
// unless the stop switch is on.
TEST(DebugNoObjectTest, FatalEndsTheProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The writer is set in the dying process only: the engine's own stays in
    // place for the cases after this one.
    EXPECT_EXIT(
        {
            memman::setbreadcrumbwriter(crumb);
            debug::fatal("gone %d", 7);
        },
        testing::ExitedWithCode(1), "FATAL ERROR: <0001> gone 7\ncrumb fatal gone 7");
}

TEST_F(DebugTest, StopSwitchesEndTheProcessWithTheirBreadcrumb)
{
    // EXPECT_EXIT matches against the child's standard error, so the log must write there and not
    // into the file.
    d->redirect(nullptr);
    d->setstoponfatal(true);
    // The writer is set in each dying process only, as above.
    EXPECT_EXIT(
        {
            memman::setbreadcrumbwriter(crumb);
            debug::fatal("<88>boom %s", "now");
        },
        testing::ExitedWithCode(1), "FATAL ERROR: <0088> boom now\n(.|\n)*crumb fatal <88>boom now");
    // With this switch an internal error is printed as FATAL ERROR, and the breadcrumb kind
    // becomes "assertion". The pattern lets other lines stand between the two.
    d->setstoponassertion(true);
    EXPECT_EXIT(
        {
            memman::setbreadcrumbwriter(crumb);
            debug::internalerror("broken %d", 2);
        },
        testing::ExitedWithCode(1), "FATAL ERROR: <0001> broken 2\n(.|\n)*crumb assertion broken 2");
    EXPECT_EXIT(
        {
            memman::setbreadcrumbwriter(crumb);
            debug::internalerrorunless(false, "unless");
        },
        testing::ExitedWithCode(1), "crumb assertion unless");
    // Runs in the test process itself, so a report here would end the whole test program.
    debug::internalerrorunless(true, "not reported");
}

TEST_F(DebugTest, CrashOnExitAborts)
{
    d->setcrashonexit(true);
    // Even exit code 0 becomes an abort while the switch is on; once it is off the code passes
    // through unchanged.
    EXPECT_EXIT(debug::exit(0), testing::KilledBySignal(SIGABRT), "");
    d->setcrashonexit(false);
    EXPECT_EXIT(debug::exit(3), testing::ExitedWithCode(3), "");
}

TEST_F(DebugTest, RedirectBackToStandardError)
{
    EXPECT_TRUE(has("Debug output redirected"));
    // From here on the log no longer uses out, which TearDown still closes.
    d->redirect(nullptr);
    kptest::stderrcapture err(dir.file("err"));
    debug::print("back");
    EXPECT_NE(err.finish().find("back\n"), std::string::npos);
    EXPECT_FALSE(has("back"));
}

TEST_F(DebugTest, MemoryFiguresAppearOnlyWithTracking)
{
    debug::print("untracked");
    memman::init(memman::STATS, "unit");
    debug::print("tracked");
    std::string text = lines();
    // The blank matters: "tracked" alone would first be found inside "untracked".
    std::string tracked = lineof(text, " tracked");
    EXPECT_NE(tracked.find("[unit] {"), std::string::npos) << text;
    EXPECT_NE(tracked.find("} {"), std::string::npos) << text;
    EXPECT_NE(lineof(text, "untracked").find("[unit]  untracked"), std::string::npos) << text;
}

TEST_F(DebugTest, MemoryClassNameLivesInTheThreadRecord)
{
    memman::init(memman::STATS, "unit");
    // Each call returns the name it replaces: null at first, then "widget" when it is cleared.
    EXPECT_EQ(memman::setclassname("widget"), nullptr);
    EXPECT_STREQ(debug::currentthread()->classname, "widget");
    EXPECT_STREQ(memman::setclassname(nullptr), "widget");
}

TEST_F(DebugTest, ShutdownDestroysThePublishedLog)
{
    memman::init(memman::STATS, "unit");
    memman::setreportfolder(dir.path().c_str());
    memman::shutdown();
    EXPECT_EQ(debug::global(), nullptr);
    // The shutdown has already destroyed the object, so the pointer is dropped. TearDown then gets
    // null from takeglobal() and deletes nothing.
    d = nullptr;
}

TEST_F(DebugTest, PauseAndTraceSwitches)
{
    EXPECT_FALSE(debug::ispaused());
    // A record holding 2 counts as paused and one holding 1 does not, so having a record is not
    // enough.
    d->setpause(new debug::pauserecord{2});
    EXPECT_TRUE(debug::ispaused());
    debug::clearpause();
    EXPECT_FALSE(debug::ispaused());
    d->setpause(new debug::pauserecord{1});
    EXPECT_FALSE(debug::ispaused());

    EXPECT_FALSE(debug::traceswitch(1000));
    // Two neighbouring switches are set and one is cleared, to show that they do not affect each
    // other. 5000, which was never set, reads as off.
    debug::settraceswitch(1000, true);
    debug::settraceswitch(1001, true);
    debug::settraceswitch(1000, false);
    EXPECT_FALSE(debug::traceswitch(1000));
    EXPECT_TRUE(debug::traceswitch(1001));
    EXPECT_FALSE(debug::traceswitch(5000));
}

} // namespace
