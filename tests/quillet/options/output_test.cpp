// The output channels: the line form of each channel, levels and counts,
// downgraded and repeated errors, the fatal stop, the error summary, the last
// error text, the console streams, and the route from the application frame's
// entry points into the object.
#include "quillet/base/output.h"
#include "quillet/base/xml_message.h"
#include "quillet/base/runstage.h"
#include "quillet/options/uapp.h"
#include "quillet/options/uflags.h"
#include "tests/quillet/base/stderr_capture.h"
#include "tests/quillet/base/tracelines.h"
#include "tests/quillet/outputcapture.h"
#include "tests/support/fdcapture.h"
#include "tests/support/filetext.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace
{

// An output object whose written lines are kept as "<channel>|<line>".
class OutputTest : public testing::Test
{
  protected:
    OutputTest() : out("app")
    {
        out.setconsole(false);
        out.sethook(&OutputTest::hook, this);
    }
    static void hook(void *self, int channel, int, bool, const char *line)
    {
        static_cast<OutputTest *>(self)->lines.push_back(std::to_string(channel) + "|" + line);
    }
    kptest::tracelines trace;
    output out;
    std::vector<std::string> lines;
};

TEST_F(OutputTest, EachChannelWritesItsLineForm)
{
    struct {
        int channel;
        const char *fmt;
        const char *arg;
        const char *line;
    } cases[] = {
        {0, "<0101>Stopped: %s", "disk", "0|app FATAL <0101>: Stopped: disk\n"},
        {1, "<1234>Bad %s", "x", "1|app Error <1234>: Bad x\n"},
        {2, "{7}careful %.999s", "y", "2|app Warning {0007}: careful y\n"},
        {3, "plain %.888s", "z", "3|app Info <0000>: plain z\n"},
        {4, "raw %s", "text", "4|raw text\n"},
        {5, "%s\n", "ends in newline", "5|ends in newline\n"},
    };
    for (const auto &c : cases) {
        lines.clear();
        out.print(c.channel, c.fmt, c.arg);
        ASSERT_EQ(lines.size(), 1u) << c.fmt;
        EXPECT_EQ(lines[0], c.line) << c.fmt;
        EXPECT_EQ(out.count(c.channel), 1) << c.channel;
    }
    lines.clear();
    out.printnonl(4, "no newline");
    EXPECT_EQ(lines, std::vector<std::string>{"4|no newline"});
    lines.clear();
    out.print(7, "statistics %d", 1);
    EXPECT_TRUE(lines.empty()) << "Stats is off at construction";
    EXPECT_EQ(out.count(7), 0);
}

TEST_F(OutputTest, LevelsGateAndIndentMessages)
{
    out.printlevel(3, 2, "detail");
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(out.count(3), 0) << "a message above the level is not counted";
    out.setlevel(3, 3);
    out.printlevel(3, 3, "deeper");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "3|app Info <0000>: - - deeper\n");

    struct {
        int debuglevel;
        int levels[8];
    } table[] = {
        {0, {1, 1, 0, 0, 0, 0, 0, 0}}, {2, {1, 1, 2, 0, 0, 0, 0, 0}}, {4, {1, 1, 2, 4, 0, 0, 0, 0}},
        {6, {1, 1, 2, 4, 0, 6, 0, 0}}, {8, {1, 1, 2, 4, 0, 6, 8, 0}}, {12, {1, 1, 2, 4, 0, 6, 9, 0}},
    };
    for (const auto &t : table) {
        out.setdebuglevel(t.debuglevel);
        for (int c = 0; c < 8; c++)
            EXPECT_EQ(out.level(c), t.levels[c]) << t.debuglevel << " channel " << c;
    }
    out.setverbosity(9);
    for (int c = 0; c < 8; c++)
        EXPECT_EQ(out.level(c), 1);
    out.setverbosity(2);
    EXPECT_EQ(out.level(2), 1);
    EXPECT_EQ(out.level(3), 0);
}

TEST_F(OutputTest, DowngradedErrorIsAWarning)
{
    trace.log()->setrepeatcounting(true, 0);
    trace.log()->setdowngrades({ustring("1234")});
    out.print(1, "<1234>not so bad");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "2|app Warning <1234>: not so bad\n");
    EXPECT_EQ(out.count(2), 1);
    EXPECT_EQ(out.count(1), 0);
    EXPECT_EQ(debug::errorcountof(1234), 0);
}

TEST_F(OutputTest, RepeatsAreSuppressedAfterTheLimitButCounted)
{
    trace.log()->setrepeatcounting(true, 2);
    for (int i = 0; i < 3; i++)
        out.print(1, "<5555>again %d", i);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "1|app Error <5555>: again 0\n");
    EXPECT_EQ(
        lines[1],
        "1|app Error <5555>: again 1 - Message reported 2 times, further occurences will be suppressed.\n");
    EXPECT_EQ(out.count(1), 3);
    EXPECT_EQ(debug::errorcountof(5555), 3);

    // A limit of 0 never suppresses.
    lines.clear();
    trace.log()->setrepeatcounting(true, 0);
    for (int i = 0; i < 4; i++)
        out.print(1, "<5556>x");
    EXPECT_EQ(lines.size(), 4u);
}

TEST_F(OutputTest, FatalWritesWithAllChannelsOffAndEndsTheRun)
{
    RunStage::reset();
    out.setverbosity(-1);
    out.print(1, "<0001>hidden");
    EXPECT_TRUE(lines.empty());
    out.fatal("<0002>cannot go on");
    ASSERT_EQ(lines.size(), 1u);
    // A line of its own: the next message does not run on after it.
    EXPECT_EQ(lines[0], "0|app FATAL <0002>: cannot go on\n");
    EXPECT_EQ(RunStage::exitcode(), 171u);
    EXPECT_EQ(RunStage::stage(), (int)RunStage::RSTAGE_FINAL);
    RunStage::reset();
}

TEST_F(OutputTest, CountsAndErrorSummary)
{
    trace.log()->setrepeatcounting(true, 0);
    out.print(1, "<5139>one");
    for (int i = 0; i < 4; i++)
        out.print(1, "<5328>four");
    out.print(2, "<6000>warn");
    out.print(0, "<0007>fatal");
    int w, e, f;
    out.counts(w, e, f);
    EXPECT_EQ(f, 1);
    EXPECT_EQ(e, debug::errorcount() + 6);
    EXPECT_EQ(w, debug::warningcount() + 1);
    EXPECT_EQ(debug::errorcounttext(), "5139, 5328(4), 7");

    xml_messagep summary(out.errorsummary(3));
    ustring text = summary->simage("", false);
    EXPECT_EQ(summary->get("fatals"), "1");
    EXPECT_EQ(summary->get("exitcode"), "3");
    EXPECT_EQ(summary->children_named("error", false).size(), 3u);
    ASSERT_EQ(summary->children_named("warning", false).size(), 1u);
    EXPECT_EQ(summary->children_named("warning", false)[0]->get("code"), "6000");
    EXPECT_EQ(summary->children_named("error", false)[1]->get("count"), "4") << text.c_str();
    xml_messagep noexit(out.errorsummary(-1));
    EXPECT_FALSE(noexit->contains("exitcode"));
}

TEST_F(OutputTest, TheFirstErrorTextIsKeptUntilTaken)
{
    ustring taken("untouched");
    out.takelastmessage(taken);
    EXPECT_EQ(taken, "untouched") << "nothing recorded yet";
    out.print(1, "first %s\n", "error");
    out.print(1, "second");
    out.takelastmessage(taken);
    EXPECT_EQ(taken, "first error");
    out.print(0, "third");
    out.takelastmessage(taken);
    EXPECT_EQ(taken, "third");
}

TEST(Output, ConsoleStreamsAndTags)
{
    kptest::tracelines trace; // message numbers are read through the diagnostic log
    kptest::tempdir dir;
    output out("app");
    out.settag("job7");
    std::string err, std;
    {
        kptest::fdcapture e(2, dir.file("err"));
        kptest::fdcapture o(1, dir.file("out"));
        out.print(1, "<0042>broken");
        out.print(3, "<0043>fine");
        out.printraw(4, "raw %d", 1);
        std = o.finish();
        err = e.finish();
    }
    EXPECT_EQ(err, "[job7] app Error <0042>: broken\n");
    EXPECT_EQ(std, "[job7] app Info <0043>: fine\nraw 1\n");
    EXPECT_FALSE(out.consoleerror());
}

TEST(Output, ALogOnlyMessageIsCountedAndLoggedButNotShown)
{
    kptest::tracelines trace;
    kptest::tempdir dir;
    output out("app");
    ASSERT_TRUE(out.openlog(dir.file("run.log").c_str(), false, false, true));
    std::string err, std;
    {
        kptest::fdcapture e(2, dir.file("err"));
        kptest::fdcapture o(1, dir.file("out"));
        out.printlogonly(2, "<0044>told already");
        out.print(2, "<0045>shown");
        std = o.finish();
        err = e.finish();
    }
    EXPECT_EQ(std.find("told already"), std::string::npos) << std;
    EXPECT_NE(std.find("shown"), std::string::npos) << std;
    EXPECT_EQ(err, "");
    EXPECT_EQ(out.count(2), 2);
    out.closelog(true);
    std::string log = kptest::filetext(dir.file("run.log"));
    EXPECT_NE(log.find("app Warning <0044>: told already"), std::string::npos) << log;
}

TEST(Output, FrameAndOptionEntryPointsReachThePublishedObject)
{
    kptest::tracelines trace;
    kptest::tempdir dir;
    output *o = new output("framed");
    delete output::setglobal(o);
    o->openlog(dir.file("run.log").c_str(), false, false, true);
    uapp::outputprint(1, "<0077>via the frame");
    ASSERT_NE(uflags::outputlog(), nullptr);
    std::vector<std::string> seen;
    o->sethook([](void *v, int, int, bool,
                  const char *line) { static_cast<std::vector<std::string> *>(v)->push_back(line); },
               &seen);
    uflags::outputlog()->printlevel(3, 1, "<0321>via the options 100%");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], "framed Info <0321>: via the options 100%\n");
    o->sethook(nullptr, nullptr);
    EXPECT_EQ(uflags::outputlog()->appname(), "framed");
    EXPECT_EQ(o->count(1), 1);
    EXPECT_EQ(o->count(3), 1);
    {
        // A test's own capture takes the frame's messages while it lives.
        kptest::outputcapture capture;
        uapp::outputprint(3, "captured");
        EXPECT_TRUE(capture.has("3 captured"));
    }
    EXPECT_EQ(o->count(3), 1);
    delete output::setglobal(nullptr);
    EXPECT_EQ(uflags::outputlog(), nullptr);
}

} // namespace
