// kelcon run as the agent service runs it, its answers read with jq: the
// version request in every letter case, the error envelope of each failed
// stage in order, each fault named once (an empty input, text that is no JSON, a request without
// "command", names that are no command of this build, a bad option), the
// member order, "/" escaped, exactly one document; and the log of a request
// that carries keys shows none of them; --help prints the usage alone and
// leaves the request unread.
#include "tests/agent/controller/kelconrun.h"

#include <gtest/gtest.h>

using kelcontest::install;

namespace
{

// The answer's response (its members when it is an object), then each error as type and JSON text.
const char summary[] = "(if (.response|type) == \"object\" then (.response|keys_unsorted|join(\",\")) else "
                       "(.response|@json) end), (.errors[] | .type + \" \" + (.text|@json))";

} // namespace

TEST(KelconRequests, EachRequestGetsOneAnswerWithTheStagesFailuresInOrder)
{
    const char *version = "APIVersion,garrisonInfo,garrisonType,garrisonVersion\n";
    // A request without "arguments": named by its path, once, by a command that reads them.
    const char *noObject = "\"\"\ngenericErr \"arguments is missing\"\n";
    struct {
        const char *args, *input;
        std::string answer;
    } cases[] = {
        {"", "{\"command\":\"version\"}\n", version},
        {"", "{\"command\":\"VERSION\",\"arguments\":{}}", version},
        {"", "{\"command\":\"Version\"}", version},
        // A bad option still runs the request; the command's answer replaces the agent's list.
        {"-x", "{\"command\":\"version\"}", version},
        // An unknown command is named alone, whatever it lacks.
        {"", "{\"command\":\"ver\"}", "\"\"\nbadJsonErr \"The command name ver is not valid.\\n\"\n"},
        {"", "{\"command\":\"selfdestruct\"}",
         "\"\"\nbadJsonErr \"The command name selfdestruct is not valid.\\n\"\n"},
        {"", "{\"command\":\"delete\"}", noObject},
        {"", "{\"command\":\"discovery\"}", noObject},
        {"", "",
         "\"\"\nbadJsonErr \"The JSON input message was empty.\\n\"\ngenericErr \"Cannot convert empty "
         "string to JSON\"\n"},
        {"", "not json", "\"\"\ngenericErr \"String cannot be converted to JSON\"\n"},
        {"", "{\"arguments\":{}}", "\"\"\ngenericErr \"command is missing\"\n"},
        {"", "{\"command\":\"\",\"arguments\":{}}",
         "\"\"\nbadJsonErr \"The input attribute 'command' field does not have a value.\\n\"\n"
         "badJsonErr \"The command name  is not valid.\\n\"\n"},
        // The backup command (letter case aside) refuses a request without its targets.
        {"", "{\"command\":\"Backup\",\"arguments\":{\"backupArguments\":{\"parentSessionId\":\"s1\"}}}",
         "\"\"\ngenericErr \"arguments.backupArguments.backupTargets is missing\"\n"},
        {"", "{\"command\":\"discovery\",\"arguments\":{\"discoveryType\":\"ASSET\"}}",
         "\"\"\ndiscoveryTypeErr \"The discovery type ASSET is not valid.\\n\"\n"},
        {"-q", "{\"command\":\"ver\",\"arguments\":{}}",
         "\"\"\nsystemErr \"Invalid parameter.\\n\"\nbadJsonErr \"The command name ver is not valid.\\n\"\n"},
    };
    for (const auto &c : cases) {
        install in;
        EXPECT_EQ(in.run(c.args, c.input), 0) << c.input;
        std::string out = in.out();
        // A bad option gets the answer alone: standard output is one JSON document.
        EXPECT_EQ(out.find("The kelcon binary should not be run"), std::string::npos) << out;
        EXPECT_EQ(in.jq(summary), c.answer) << c.input;
        EXPECT_EQ(in.jq("0"), "0\n") << "not one JSON document: " << out;
        EXPECT_EQ(kptest::command_output("jq -s length '" + in.dir.file("out") + "'"), "1\n");
    }
}

TEST(KelconRequests, VersionAnswerHoldsTheMessageVersionAndTheModule)
{
    install in;
    ASSERT_EQ(in.run("", "{\"command\":\"version\"}"), 0);
    EXPECT_EQ(in.jq("keys_unsorted | join(\",\")"), "response,errors\n");
    EXPECT_EQ(
        in.jq("[.response.APIVersion, .response.garrisonType, (.errors|length|tostring)] | join(\" \")"),
        "2.3 FS 0\n");
    std::string moduleVersion = in.jq(".response.garrisonVersion");
    EXPECT_NE(moduleVersion, "\n");
    EXPECT_EQ(in.jq(".response.garrisonInfo"), "Filesystem garrison " +
                                                   moduleVersion.substr(0, moduleVersion.size() - 1) +
                                                   " @(#) Build number: 54\n");
    // Pretty: indented by four, one newline after the document.
    std::string out = in.out();
    const std::string head = "{\n    \"response\": {\n        \"APIVersion\"";
    EXPECT_EQ(out.compare(0, head.size(), head), 0) << out;
    EXPECT_EQ(out.substr(out.size() - 2), "}\n");
}

TEST(KelconRequests, SlashesOfTheAnswerAreEscaped)
{
    install in;
    ASSERT_EQ(in.run("", "{\"command\":\"a/b\",\"arguments\":{}}"), 0);
    EXPECT_NE(in.out().find("The command name a\\/b is not valid.\\n"), std::string::npos) << in.out();
    EXPECT_EQ(in.jq(".errors[0].text"), "The command name a/b is not valid.\n\n");
}

TEST(KelconRequests, InputPastTheLimitIsRefusedWithoutReadingOn)
{
    // An endless input: the answer comes once the limit is passed.
    install in;
    ASSERT_EQ(in.run_from("", "/dev/zero"), 0);
    EXPECT_EQ(in.jq(summary),
              "\"\"\nbadJsonErr \"The JSON input message is too large.  The input message must be "
              "less than a gigabyte in size.\\n\"\ngenericErr \"String cannot be converted to JSON\"\n");
}

TEST(KelconRequests, LoggedRequestsShowNoKeys)
{
    install in;
    const char request[] = "{\"command\":\"setSelfServiceMonitoringConfiguration\",\"arguments\":{"
                           "\"monitoringPrivateKey\":\"mk-77\","
                           "\"agentBus\":{\"ipAddress\":\"\",\"privateKey\":\"pk-55\",\"publicKey\":\"pub-"
                           "66\",\"writePort\":\"1\"},"
                           "\"credentials\":[{\"password\":\"pw-88\"}],\"keep\":\"visible-99\"}}";
    ASSERT_EQ(in.run("-d 9", request), 0);
    std::string log = in.log();
    EXPECT_NE(log.find("The JSON message:"), std::string::npos) << log;
    EXPECT_NE(log.find("visible-99"), std::string::npos) << log;
    EXPECT_NE(log.find("\"monitoringPrivateKey\":\"******\""), std::string::npos) << log;
    for (const char *secret : {"mk-77", "pk-55", "pub-66", "pw-88"})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in " << log;
}

TEST(KelconRequests, DebugMarkerTurnsOnTheFullLog)
{
    install in;
    ASSERT_EQ(in.run("", "{\"command\":\"version\"}"), 0);
    EXPECT_EQ(in.log(), "");
    std::ofstream(in.tmp + "/.kelcon.debug") << "";
    // The marker wins over the level -d gave.
    ASSERT_EQ(in.run("-d 1", "{\"command\":\"version\",\"arguments\":{}}"), 0);
    std::string log = in.log();
    for (const char *line : {"agent::run: Entering.", "VersionCommand::execute: Exiting.",
                             "The JSON message:", "Output:\n{\n    \"response\""})
        EXPECT_NE(log.find(line), std::string::npos) << line << " not in " << log;
}

TEST(KelconRequests, HelpPrintsTheUsageAloneAndLeavesTheRequestUnread)
{
    install in;
    const std::string request = "{\"command\":\"version\"}";
    std::ofstream(in.dir.file("in"), std::ios::binary) << request;
    // What kelcon leaves of its standard input, the shared file position shows: cat reads on from there.
    std::string cmd = "{ BXR_DIR_PATH='" + in.dir.path() +
                      "' '" KP_KELCON "' --help; echo \"status $?\"; cat; } < '" + in.dir.file("in") +
                      "' > '" + in.dir.file("out") + "' 2> '" + in.dir.file("err") + "'";
    ASSERT_EQ(kptest::command_result(cmd).first, 0);
    EXPECT_EQ(in.out(), "The kelcon binary should not be run manually unless debugging.\n\n"
                        "kelcon [-d(level)] < command_file\n\n"
                        "\t-d(level): Turns on debug logging with specified level.\n"
                        "status 0\n" +
                            request);
    EXPECT_EQ(kptest::slurp(in.dir.file("err")), "");
    EXPECT_EQ(in.log(), "") << "help starts no log";
}

TEST(KelconRequests, EveryOptionOfTheUsageHasItsEffectOrItsRefusal)
{
    const std::string usage = "The kelcon binary should not be run manually unless debugging.\n\n"
                              "kelcon [-d(level)] < command_file\n\n"
                              "\t-d(level): Turns on debug logging with specified level.\n";
    // Help in any spelling is the usage alone: no request is read, no log is started.
    for (const char *help : {"--help", "-help", "-h"}) {
        install in;
        EXPECT_EQ(in.run_from(help, "/dev/zero"), 0) << help;
        EXPECT_EQ(in.out(), usage) << help;
        EXPECT_EQ(kptest::slurp(in.dir.file("err")), "") << help;
        EXPECT_EQ(in.log(), "") << help;
    }
    // An option kelcon does not take: the answer alone, naming the fault first.
    for (const char *bad : {"-x", "--version", "-q"}) {
        install in;
        EXPECT_EQ(in.run(bad, ""), 0) << bad;
        EXPECT_EQ(in.out().find("The kelcon binary"), std::string::npos) << in.out();
        EXPECT_EQ(in.jq(".errors[0].type + \" \" + .errors[0].text"), "systemErr Invalid parameter.\n\n")
            << bad;
        EXPECT_EQ(kptest::command_output("jq -s length '" + in.dir.file("out") + "'"), "1\n") << in.out();
    }
    // -d(level): the request is answered and logged at that level.
    install in;
    EXPECT_EQ(in.run("-d 9", "{\"command\":\"version\"}"), 0);
    EXPECT_EQ(in.jq(".response.APIVersion"), "2.3\n");
    EXPECT_NE(in.log().find("VersionCommand::execute: Entering."), std::string::npos) << in.log();
}

TEST(KelconRequests, AMissingMemberIsNamedByItsPathAndADeleteOfNothingFails)
{
    const std::vector<std::pair<std::string, std::string>> members = {{"zqHost", "{\"value\":\"zq1\"}"},
                                                                      {"devicePath", "\"su1\""},
                                                                      {"username", "\"backup\""},
                                                                      {"password", "\"pw\""}};
    // A backup request of two targets, the second without member.
    auto without = [&](const std::string &member) {
        std::string whole, lacking;
        for (const auto &m : members) {
            std::string item = "\"" + m.first + "\":" + m.second;
            whole += (whole.empty() ? "" : ",") + item;
            if (m.first != member) lacking += (lacking.empty() ? "" : ",") + item;
        }
        return "{\"command\":\"backup\",\"arguments\":{\"backupArguments\":{\"parentSessionId\":\"s1\","
               "\"backupTargets\":[{" +
               whole + "},{" + lacking +
               "}],\"assetInfo\":[{\"taskId\":\"t\",\"assetObject\":{\"name\":\"/x\"}}]}}}";
    };
    struct {
        std::string request, error;
    } cases[] = {
        {without("password"), "arguments.backupArguments.backupTargets[1].password is missing"},
        {without("username"), "arguments.backupArguments.backupTargets[1].username is missing"},
        {without("devicePath"), "arguments.backupArguments.backupTargets[1].devicePath is missing"},
        {without("zqHost"), "arguments.backupArguments.backupTargets[1].zqHost is missing"},
        {"{\"command\":\"backup\",\"arguments\":{}}", "arguments.backupArguments is missing"},
        {"{\"command\":\"delete\"}", "arguments is missing"},
        {"{\"command\":\"delete\",\"arguments\":{\"deleteArguments\":{\"parentSessionId\":\"s1\"}}}",
         "arguments.deleteArguments.copyDeletionInfo is missing"},
        {"{\"command\":\"delete\",\"arguments\":{\"deleteArguments\":{\"parentSessionId\":\"s1\","
         "\"copyDeletionInfo\":[{\"copies\":[]}]}}}",
         "arguments.deleteArguments.copyDeletionInfo[0].copies lists no copies to delete."},
        {"{\"command\":\"delete\",\"arguments\":{\"deleteArguments\":{\"parentSessionId\":\"s1\","
         "\"copyDeletionInfo\":[{\"copies\":[{\"assetIds\":[\"A\"],\"naturalIds\":[\"n\"],"
         "\"transactionId\":\"1\",\"backupTargets\":[]}]}]}}}",
         "arguments.deleteArguments.copyDeletionInfo[0].copies[0].clientName is missing"},
    };
    for (const auto &c : cases) {
        install in;
        EXPECT_EQ(in.run("", c.request), 0) << c.request;
        std::string errors = in.jq("[.errors[].text] | join(\"|\")");
        EXPECT_NE(errors.find(c.error), std::string::npos) << c.request << "\n" << in.out();
        EXPECT_EQ(errors.find("JSONIs"), std::string::npos) << in.out();
        EXPECT_EQ(in.out().find("SUCCESS"), std::string::npos) << in.out();
        EXPECT_NE(in.jq(".errors | length"), "0\n") << in.out();
    }
}
