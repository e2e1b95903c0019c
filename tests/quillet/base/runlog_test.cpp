// The run's log file of the output channels: the header block, rotation by
// size into "_N" generations driven by writes (index wrap, least interval, a
// rename that fails), the first generation to use, the temporary log, and
// the single report of failed writes.
#include "quillet/base/output.h"
#include "tests/quillet/base/tracelines.h"
#include "tests/support/filetext.h"

#include <ctype.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

namespace
{

// Moved forward by hand, so tests of the rotation interval need no sleeping.
time_t fakenow = 1000000;
// output::clock is a plain function pointer without a context argument, so the time has to come
// from a variable at namespace scope.
time_t fakeclock()
{
    return fakenow;
}

// Gives each test a fresh output with the fake clock in place and a directory of its own for the
// logs.
class RunLogTest : public testing::Test
{
  protected:
    RunLogTest() : out("runapp")
    {
        out.setconsole(false);
        output::clock = fakeclock;
        fakenow = 1000000;
    }
    // The clock is shared by all output objects. Without this, later tests in the same process
    // would go on running on the fake time.
    ~RunLogTest() override { output::clock = saved; }
    // Initialised before the constructor body runs, so it holds the clock that was set before the
    // fake one.
    time_t (*saved)() = output::clock;
    // Writes about one MiB through channel 4 in 4000-byte lines.
    void writemib()
    {
        // With the newline that print() adds, a line is 4000 bytes. 263 lines make 1052000 bytes,
        // just over the 1048576 of one MiB, while 262 would stay below it.
        std::string chunk(3999, 'x');
        for (int i = 0; i < 263; i++)
            out.print(4, "%s", chunk.c_str());
    }
    // Declared before out and so destroyed after it: the log directory is still there while out
    // shuts down.
    kptest::tracelines trace;
    output out;
};

TEST_F(RunLogTest, OpenWritesTheHeaderBlockUnlessQuiet)
{
    std::string path = trace.dir.file("run.log");
    // The three flags are, in order: take the diagnostic lines too, delete the file at close, and
    // leave out the header block.
    ASSERT_TRUE(out.openlog(path.c_str(), false, false, false));
    out.print(3, "<0100>hello");
    out.closelog(true);
    std::string text = kptest::filetext(path);
    std::string dashes(104, '-');
    // rfind() with position 0 can match only at the start, so this is a test for a prefix.
    EXPECT_EQ(text.rfind("<logheader ", 0), 0u) << text;
    EXPECT_NE(text.find("\n\n" + dashes + "\n-----"), std::string::npos) << text;
    EXPECT_NE(text.find(" START runapp log "), std::string::npos) << text;
    EXPECT_NE(text.find(dashes + "\n\n"), std::string::npos) << text;
    // The number in angle brackets at the start of the format is moved into the line's prefix. A
    // format without one gets <0000>, as in the quiet log below.
    EXPECT_NE(text.find("runapp Info <0100>: hello\n"), std::string::npos) << text;

    std::string quiet = trace.dir.file("quiet.log");
    ASSERT_TRUE(out.openlog(quiet.c_str(), false, false, true));
    out.print(3, "only");
    out.closelog(true);
    std::string q = kptest::filetext(quiet);
    EXPECT_EQ(q.find("-----"), std::string::npos) << q;
    EXPECT_NE(q.find("runapp Info <0000>: only\n"), std::string::npos);
}

TEST_F(RunLogTest, TraceIdentifierFollowsTheTimeOfEachLogLine)
{
    struct {
        const char *trace, *tag;
        int channel;
        const char *fmt;
        bool timed;
        const char *line; // after the time and its blank when timed
    } cases[] = {
        {"TRACE_ID:j1;", "", 3, "<0100>hello", true, "[TRACE_ID:j1;] runapp Info <0100>: hello\n"},
        {"TRACE_ID:j1;", "T", 1, "<0042>bad", true, "[TRACE_ID:j1;] [T] runapp Error <0042>: bad\n"},
        {"TRACE_ID:j1;", "", 4, "raw", false, "[TRACE_ID:j1;] raw\n"},
        {"", "", 3, "<0100>hello", true, "runapp Info <0100>: hello\n"},
        {nullptr, "T", 1, "<0042>bad", true, "[T] runapp Error <0042>: bad\n"},
        {nullptr, "", 4, "raw", false, "raw\n"},
    };
    int i = 0;
    for (const auto &c : cases) {
        std::string path = trace.dir.file("t" + std::to_string(i++) + ".log");
        // Set first so that an empty or null identifier has to clear an earlier one, not merely
        // leave nothing behind.
        out.settraceid("stale");
        out.settraceid(c.trace);
        out.settag(c.tag);
        ASSERT_TRUE(out.openlog(path.c_str(), false, false, true));
        // Each case's text is the format, as a caller's literal is.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-security"
        out.print(c.channel, c.fmt);
#pragma GCC diagnostic pop
        out.closelog(true);
        std::string text = kptest::filetext(path);
        if (c.timed) {
            // Only the leading digit of the time is checked. The comparison starts after the first
            // blank, so the time format is not fixed here.
            EXPECT_TRUE(!text.empty() && isdigit((unsigned char)text[0])) << text;
            EXPECT_EQ(text.substr(text.find(' ') + 1), c.line) << text;
        } else {
            // Lines on channel 4 carry neither time nor severity prefix, but the trace identifier
            // still goes in front.
            EXPECT_EQ(text, c.line);
        }
        EXPECT_EQ(out.traceid(), c.trace != nullptr ? c.trace : "");
    }
}

TEST_F(RunLogTest, EmptyNameLeavesTheOpenLogAlone)
{
    std::string path = trace.dir.file("keep.log");
    ASSERT_TRUE(out.openlog(path.c_str(), false, false, true));
    // The refusal has to come before the current log is closed, otherwise the next line would not
    // reach keep.log.
    EXPECT_FALSE(out.openlog("", false, false, true));
    EXPECT_EQ(out.count(2), 1) << "the warning about the missing name";
    out.print(3, "still here");
    EXPECT_TRUE(out.logon());
    EXPECT_EQ(out.logname(), path.c_str());
    out.closelog(true);
    EXPECT_NE(kptest::filetext(path).find("still here"), std::string::npos);
}

TEST_F(RunLogTest, GenerationNamesKeepTheExtensionAfterTheIndex)
{
    // The last case has a dot in the folder name only. It must not be taken for the start of an
    // extension, so the index goes at the very end.
    struct {
        const char *name;
        const char *first;
    } cases[] = {{"a.log", "a_0.log"}, {"plain", "plain_0"}, {"d.x/run", "d.x/run_0"}};
    for (const auto &c : cases) {
        std::string dirpart = trace.dir.file("");
        std::string path = dirpart + c.name;
        // Needed for the last case only. In later rounds the call fails because the folder exists,
        // which does no harm.
        mkdir((dirpart + "d.x").c_str(), 0755);
        // The first three values are the highest generation index, the size in MiB that triggers a
        // rotation, and the least number of seconds between two rotations.
        out.setrotation(3, 1, 3600, 0);
        ASSERT_TRUE(out.openlog(path.c_str(), false, false, true)) << c.name;
        EXPECT_EQ(out.firstgeneration(), 0) << c.name;
        writemib();
        EXPECT_TRUE(kptest::pathexists(dirpart + c.first)) << c.name;
        out.closelog(true);
        // The time of the last rotation outlives closelog(). Without this step the next case would
        // not rotate.
        fakenow += 3600; // past the least interval for the next log
    }
}

TEST_F(RunLogTest, IndexWrapsAfterTheHighestGenerationAndWaitsForTheInterval)
{
    std::string path = trace.dir.file("r.log");
    out.setrotation(3, 1, 3600, 0);
    ASSERT_TRUE(out.openlog(path.c_str(), false, false, true));
    std::vector<int> indexes;
    for (int i = 0; i < 5; i++) {
        writemib(); // the first rotation comes at once: none was recorded before
        indexes.push_back(out.generation());
        // Within the interval the file keeps growing.
        writemib();
        EXPECT_EQ(out.generation(), indexes.back()) << i;
        fakenow += 3600;
    }
    // generation() is the index the next rotation will use. The first one fills r_0.log and leaves
    // 1, the fourth fills r_3.log and wraps to 0, and the fifth replaces r_0.log and leaves 1
    // again.
    EXPECT_EQ(indexes, (std::vector<int>{1, 2, 3, 0, 1}));
    for (const char *g : {"r_0.log", "r_1.log", "r_2.log", "r_3.log"})
        EXPECT_TRUE(kptest::pathexists(trace.dir.file(g))) << g;
    // The new file starts with the rotation header.
    EXPECT_NE(kptest::filetext(trace.dir.file("r_0.log")).find(" ROTATE runapp log "), std::string::npos);
    out.closelog(true);
}

TEST_F(RunLogTest, FailedRenameKeepsWritingIntoTheSameFile)
{
    std::string path = trace.dir.file("f.log");
    // A non-empty folder where the generation goes: it can be neither
    // removed nor replaced by the log.
    std::string blocker = trace.dir.file("f_0.log");
    ASSERT_EQ(mkdir(blocker.c_str(), 0755), 0);
    // The temporary stream closes at the end of the statement, so the file exists before the log
    // is opened.
    std::ofstream(blocker + "/inside") << "x";
    out.setrotation(3, 1, 0, 0);
    ASSERT_TRUE(out.openlog(path.c_str(), false, false, true));
    writemib();
    out.print(3, "after");
    out.closelog(true);
    std::string text = kptest::filetext(path);
    EXPECT_NE(text.find("Unable to rename log file '" + path + "' to '" + blocker + "' - "),
              std::string::npos);
    EXPECT_NE(text.find("after"), std::string::npos);
    // The index moves on only after a successful rename.
    EXPECT_EQ(out.generation(), 0);
}

TEST_F(RunLogTest, FirstGenerationIsTheFirstMissingElseTheOldest)
{
    std::string path = trace.dir.file("g.log");
    out.setrotation(3, 1, 3600, 0);
    ASSERT_TRUE(out.openlog(path.c_str(), false, false, true));
    struct {
        const char *name;
        time_t mtime;
    } files[] = {{"g_0.log", 3000}, {"g_1.log", 1000}};
    // Modification times are set explicitly, because files created within the same second could
    // not be told apart by age.
    for (const auto &f : files) {
        std::ofstream(trace.dir.file(f.name)) << "old";
        struct utimbuf t = {f.mtime, f.mtime};
        utime(trace.dir.file(f.name).c_str(), &t);
    }
    // Indexes 0 and 1 are taken, so the first gap is 2. Age plays no part while there is a gap.
    EXPECT_EQ(out.firstgeneration(), 2);
    std::ofstream(trace.dir.file("g_2.log")) << "old";
    struct utimbuf t = {2000, 2000};
    utime(trace.dir.file("g_2.log").c_str(), &t);
    // With 0 to 2 present the oldest wins: g_1.log at 1000, before 2000 and 3000. The absent
    // g_3.log is not chosen, although rotation does go on to index 3.
    EXPECT_EQ(out.firstgeneration(), 1);
    out.setrotation(0, 1, 3600, 0);
    // A highest index of 0 turns generations off, reported as -1.
    EXPECT_EQ(out.firstgeneration(), -1);
    out.closelog(true);
}

TEST_F(RunLogTest, TemporaryLogIsDeletedAtClose)
{
    std::string path = trace.dir.file("tmp.log");
    out.setlevel(3, 3);
    std::vector<std::string> seen;
    // A lambda without captures converts to a plain function pointer, so the vector has to travel
    // through the void pointer.
    out.sethook([](void *v, int, int, bool,
                   const char *line) { static_cast<std::vector<std::string> *>(v)->push_back(line); },
                &seen);
    ASSERT_TRUE(out.openlog(path.c_str(), false, true, true));
    out.closelog(true);
    EXPECT_FALSE(kptest::pathexists(path));
    // The quiet open sends nothing to the hook, so the deletion notice is the only line.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], "runapp Info <0000>: - - Deleting temporary log file " + path + "\n");
}

TEST_F(RunLogTest, FailedWritesAreReportedOnce)
{
    // The device opens normally, but writes to it fail as if the disk were full.
    if (!kptest::pathexists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    ASSERT_TRUE(out.openlog("/dev/full", false, false, true));
    out.print(3, "lost");
    out.print(3, "lost too");
    EXPECT_TRUE(out.ioerrorcheck());
    // Two lines were lost, yet channel 1, the error channel, counts a single report.
    EXPECT_EQ(out.count(1), 1);
    out.closelog(true);
}

TEST_F(RunLogTest, DiagnosticLinesFollowTheLogWhenRedirected)
{
    std::string path = trace.dir.file("d.log");
    ASSERT_TRUE(out.openlog(path.c_str(), true, false, true));
    debug::print("a trace line");
    out.closelog(true);
    // closelog() has to end the redirection as well, so this line must not turn up in the file.
    debug::print("after close");
    std::string text = kptest::filetext(path);
    EXPECT_NE(text.find("a trace line"), std::string::npos) << text;
    EXPECT_EQ(text.find("after close"), std::string::npos) << text;
}

} // namespace
