// The checksum tool run against a fake tool that records its arguments and
// environment: the backup program's log files, options and own name stay
// behind, the appliance password never reaches the arguments but the
// environment, the save set comes last; a failing tool or one that cannot
// start is an error with its output and result; the block save's run adds
// the snapshot volume and the technology.
#include "agent/backup/bbcapture/BlockChecksumRun.h"
#include "quillet/base/errfailure.h"
#include "tests/support/tempdir.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace
{

std::vector<std::string> lines(const std::string &path)
{
    std::ifstream f(path);
    std::vector<std::string> out;
    for (std::string l; std::getline(f, l);)
        out.push_back(l);
    return out;
}

struct BlockChecksumRun : ::testing::Test {
    kptest::tempdir d;
    std::string tool = d.file("checksum"), argv = d.file("argv"), env = d.file("env");
    void SetUp() override
    {
        // Exits with the number in the file "status" (0 without it), after a line on its error stream.
        std::ofstream(tool) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << argv << "'\nenv > '" << env
                            << "'\ns=$(cat '" << d.file("status") << "' 2>/dev/null || echo 0)\n"
                            << "[ \"$s\" = 0 ] || echo 'checksums differ' >&2\nexit $s\n";
        chmod(tool.c_str(), 0755);
    }
};

} // namespace

TEST_F(BlockChecksumRun, TheToolGetsTheUsableArgumentsAndThePasswordInItsEnvironment)
{
    struct {
        const char *name;
        std::vector<std::string> arguments;
        std::vector<std::string> want; // before the appended operation, identifier and client
        const char *last;
    } cases[] = {
        {"the backup program's arguments",
         {"/opt/bin/kelsave", "-s", "server1", "-a", "DFA_SI_ZQ_PASSWORD=s3cret", "-a", "DFA_SI_ZQ_HOST=zq1",
          "-a", "LOG=/var/run/kelsave.log", "-LL", "-z", "-M", "-x", "y", "plain", "/vol"},
         {"-a", "DFA_SI_ZQ_HOST=zq1", "plain"},
         "/vol"},
        {"one string", {"/vol"}, {}, "/vol"},
    };
    for (const auto &c : cases) {
        ASSERT_NO_THROW(run_checksum_tool(tool, "1700000000", c.arguments, "client1", "validate")) << c.name;
        std::vector<std::string> want = c.want;
        for (const char *s : {"-a", "DFA_SI_OPERATION=validate", "-S", "1700000000", "-c", "client1", c.last})
            want.push_back(s);
        EXPECT_EQ(lines(argv), want) << c.name;
        std::vector<std::string> environment = lines(env);
        bool password = std::find(environment.begin(), environment.end(), "DFA_SI_ZQ_PASSWORD=s3cret") !=
                        environment.end();
        EXPECT_EQ(password, c.arguments.size() > 1) << c.name;
    }
}

TEST_F(BlockChecksumRun, AToolThatFailsOrCannotStartIsAnError)
{
    std::ofstream(d.file("status")) << "3\n";
    struct {
        std::string program;
        const char *text;
    } cases[] = {{tool, "checksums differ. Error code: 3.\n"},
                 {d.file("missing"), "Unable to spawn program. Error code: -3.\n"}};
    for (const auto &c : cases) {
        try {
            run_checksum_tool(c.program, "1", {"/vol"}, "client1", "validate");
            ADD_FAILURE() << c.program << " did not fail";
        } catch (const errfailure &x) {
            EXPECT_EQ(x.code(), 55000) << c.program;
            EXPECT_STREQ(x.info()->text, c.text) << c.program;
        }
    }
}

TEST_F(BlockChecksumRun, TheBlockSaveAddsTheSnapshotAndTheTechnology)
{
    blocksave_options o;
    o.clientName = "client1";
    o.checksumProgram = tool;
    o.arguments = {"kelsave", "-a", "DFA_SI_ZQ_PASSWORD=pw", "/vol"};
    ASSERT_NO_THROW(generate_block_checksums(o, "/dev/vg/snap", "1700000000"));
    EXPECT_EQ(o.arguments, (std::vector<std::string>{"kelsave", "-a", "DFA_SI_ZQ_PASSWORD=pw", "-a",
                                                     "DFA_SI_SNAPVOL=/dev/vg/snap", "-a",
                                                     "DFA_SI_TECHNOLOGY=BBB", "/vol"}));
    EXPECT_EQ(lines(argv), (std::vector<std::string>{
                               "-a", "DFA_SI_SNAPVOL=/dev/vg/snap", "-a", "DFA_SI_TECHNOLOGY=BBB", "-a",
                               "DFA_SI_OPERATION=generate", "-S", "1700000000", "-c", "client1", "/vol"}));
}

TEST(InsertCommandArgument, GoesInFrontOfTheLastString)
{
    struct {
        std::vector<std::string> before, after;
    } cases[] = {{{"/vol"}, {"-a", "X=1", "/vol"}},
                 {{"kelsave", "-l", "/vol"}, {"kelsave", "-l", "-a", "X=1", "/vol"}},
                 {{}, {"-a", "X=1"}}};
    for (auto &c : cases) {
        insert_command_argument(c.before, "X=1");
        EXPECT_EQ(c.before, c.after);
    }
}
