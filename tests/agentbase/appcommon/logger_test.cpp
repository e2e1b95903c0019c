// The agent layer's process logger: nothing written without one, the agent
// log file's name, start-up with and without a trace identifier or debug
// mode, the late log file, destinations added twice or refused, and scope
// traces that are written also when the function throws.
#include "agentbase/appcommon/logger.h"
#include "agentbase/appcommon/msgException.h"
#include "liblocal/debug.h"
#include "tests/support/filetext.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>
#include <stdexcept>
#include <unistd.h>

using namespace libappcommon;

namespace
{

// Leaves the process as a test found it: no process logger, debug level 0.
class ProcessLogger : public testing::Test
{
  protected:
    // Debug and the trace identifier are process-wide and some cases change them, such as the
    // traced start that raises Debug from 0 to 2. Without this clean-up the next case would start
    // with that level.
    void TearDown() override
    {
        logger::reset();
        processLogger.reset();
        Debug = 0;
        qvb_logger_set_traceid(nullptr);
    }
};

// text with every run of digits made one 9, so that times and ids compare as their shape.
std::string shape(const std::string &text)
{
    std::string out;
    // A digit is added only when the output does not already end in 9, so "12_345" becomes "9_9".
    // The cast keeps isdigit defined for characters with a negative char value.
    for (char c : text)
        if (!isdigit((unsigned char)c))
            out += c;
        else if (out.empty() || out.back() != '9')
            out += '9';
    return out;
}

// The trace object lives until the function is left, by return or by throw, so its destructor
// covers both ways out.
void traced(bool fail)
{
    scopeTrace trace("fwdbResponse::read_backup_stats");
    if (fail) throw std::runtime_error("failed");
}

} // namespace

// The exception must arrive as the std::runtime_error that was thrown, so the scope trace may
// neither swallow nor replace it without a logger. The last check shows that none of the calls
// created a logger by itself.
TEST_F(ProcessLogger, WithoutAProcessLoggerWritesDoNothing)
{
    EXPECT_FALSE(logger::exists());
    EXPECT_EQ(logger::instance(), nullptr);
    logger::info("i\n");
    logger::log("l\n", 0);
    logger::error("e\n");
    logger::setLevel(9);
    EXPECT_THROW(traced(true), std::runtime_error);
    traced(false);
    EXPECT_FALSE(logger::exists());
}

TEST_F(ProcessLogger, LogFileNamesCarryTheCleanedTraceIdentifierOrTheProcess)
{
    struct {
        const char *trace;
        bool self;
        const char *shape;
        // "/logs/agent_cent_" and "/logs/agent_self_" are 17 characters long, so the stamp fills
        // positions 17 to 30 and the next underscore must be at 31. The shape alone would accept a
        // stamp of any length.
        size_t stampAt; // where the 14-digit local time stands; 0: none
    } cases[] = {
        {"TRACE_ID:12;JOB_ID:34", false, "/logs/agent_cent_9_TRACE_ID_9_JOB_ID_9.log", 17},
        {"a::", false, "/logs/agent_cent_9_a_.log", 17},
        {"a:b", true, "/logs/agent_self_9_a_b.log", 17},
        {"a;", false, "/logs/agent_cent_9_a.log", 17},
        {"", false, "/logs/agent.9.9.log", 0},
    };
    for (const auto &c : cases) {
        std::string got = makeLogFileName("agent", "/logs", c.trace, c.self);
        EXPECT_EQ(shape(got), c.shape) << c.trace << ": " << got;
        if (c.stampAt != 0) {
            EXPECT_EQ(got.find('_', c.stampAt), c.stampAt + 14) << got;
        }
    }
    // shape() hides the digits, so the process id is looked for literally here.
    EXPECT_NE(makeLogFileName("agent", "/logs", "", false).find("." + std::to_string(getpid()) + ".log"),
              std::string::npos);
    EXPECT_NE(
        makeLogFileName("agent", "/logs", "TRACE_ID:12;JOB_ID:34", false).find("_TRACE_ID_12_JOB_ID_34.log"),
        std::string::npos);
}

TEST_F(ProcessLogger, StartWithoutTraceOrDebugLeavesAnEmptyLoggerUntilALateFile)
{
    kptest::tempdir dir;
    logger::initialize(dir.file("never.log"), false, true, "");
    ASSERT_TRUE(logger::exists());
    EXPECT_EQ(logger::handle(), nullptr);
    logger::error("nothing\n");
    EXPECT_FALSE(kptest::pathexists(dir.file("never.log")));

    // The logger already exists at this point but has no handle, so exists() does not tell whether
    // anything is being written.
    logger::enableLogFile("late", dir.path(), 9, "");
    // The path is copied out before reset(), which ends the logger that knows it; the file is read
    // after that.
    std::string path = logger::logFile();
    EXPECT_EQ(path.rfind(dir.file("late."), 0), 0u) << path;
    logger::info("information is above the new file's level\n");
    logger::error("errors are written\n");
    logger::reset();
    EXPECT_EQ(kptest::filetext(path).find("information"), std::string::npos);
    EXPECT_NE(kptest::filetext(path).find("errors are written\n"), std::string::npos);
}

TEST_F(ProcessLogger, ATracedStartWritesInformationWithTheIdentifierButNoScopeTraces)
{
    kptest::tempdir dir;
    Debug = 0;
    logger::create("agent", dir.path(), false, false, "T:1;", false);
    // A trace identifier raises the level from 0 to 2, enough for information lines but too low
    // for the Entering and Exiting lines.
    EXPECT_EQ(Debug, 2);
    EXPECT_EQ(logger::level(), 2);
    std::string path = logger::logFile();
    EXPECT_EQ(path.substr(path.size() - 8), "_T_1.log") << path;
    traced(false);
    // "% i" would be a conversion in a printf format, so the text must come out unchanged. The log
    // line shows the identifier as given, "[T:1;]", while the file name has the cleaned form
    // "_T_1".
    logger::info("100% informed\n");

    // A second start adds no file; a late file is refused with a line.
    logger::initialize(dir.file("second.log"), false, false, "T:1;");
    logger::enableLogFile("third", dir.path(), 2, "");
    EXPECT_EQ(logger::logFile(), path);
    logger::reset();

    std::string text = kptest::filetext(path);
    EXPECT_EQ(text.find("Entering."), std::string::npos) << text;
    EXPECT_NE(text.find("Z [T:1;]100% informed\n"), std::string::npos) << text;
    EXPECT_NE(text.find("The log file has already been added, ignoring the enabling of the log file."),
              std::string::npos)
        << text;
    EXPECT_FALSE(kptest::pathexists(dir.file("second.log")));
}

TEST_F(ProcessLogger, ScopeTracesAreWrittenAtTheTraceLevelAlsoWhenTheFunctionThrows)
{
    kptest::tempdir dir;
    Debug = 9;
    logger::initialize(dir.file("debug.log"), true, false, "");
    EXPECT_THROW(traced(true), std::runtime_error);
    logger::reset();
    std::string text = kptest::filetext(dir.file("debug.log"));
    size_t in = text.find("Z fwdbResponse::read_backup_stats: Entering.\n");
    size_t out = text.find("Z fwdbResponse::read_backup_stats: Exiting.\n");
    // npos is the largest size_t, so in < out alone would also hold when the Exiting line is
    // absent; both positions are therefore checked first.
    EXPECT_TRUE(in != std::string::npos && out != std::string::npos && in < out) << text;
}

TEST_F(ProcessLogger, DestinationsAddedTwiceChangeNothingAndRefusedOnesThrow)
{
    kptest::tempdir dir;
    logger lg(dir.file("own.log"), QVB_LOG_NEWLINE, 2);
    // The same file with other flags and another level must be accepted without an exception.
    lg.addDestination(dir.file("own.log"), 0, 9);
    lg.addDestination("stderr", StderrFlags, 0);
    try {
        lg.addDestination("", 0, 0);
        ADD_FAILURE() << "no exception";
    } catch (const systemException &e) {
        EXPECT_STREQ(
            e.what(),
            "The logger destination could not be added: 'The QVB logger destination was not specified.'\n");
        EXPECT_EQ(e.getErrorType(), 23);
    }
    try {
        // Here the constructor itself throws, so no object comes into being, and the message is a
        // fixed text without the reason that addDestination() passes on.
        logger none("", 0, 0);
        ADD_FAILURE() << "no exception";
    } catch (const systemException &e) {
        EXPECT_STREQ(e.what(), "Could not allocate the logger.");
    }
}
