// kelcon's announcement of its log file on the agent bus, received by a
// pyzmq proxy on 127.0.0.1 whose subscriber writes each message to a file:
// the "Logdetails" message of a guarded request names the log folder, the
// log file kelcon wrote and the request's session, in the members' order.
// Without a bus the request's log says so and nothing is announced.
#include "tests/agent/controller/kelconrun.h"
#include "tests/agentbase/agentbus/busfixture.h"

#include <gtest/gtest.h>
#include <sstream>
#include <stdio.h>

using kelcontest::install;

namespace
{

std::string request(const std::string &command, const std::string &member, const std::string &bus)
{
    return "{\"command\":\"" + command + "\",\"arguments\":{\"" + member +
           "\":{\"parentSessionId\":\"sess-1\",\"zqPassword\":\"pw-42\"" + bus + "}}}";
}

} // namespace

TEST(KelconAgentBus, GuardedRequestAnnouncesItsLogFile)
{
    bustest::patient_publishers patience; // kelcon inherits it
    kptest::tempdir received;
    std::string cmd = std::string("/usr/bin/python3 '") + KP_ZMQPEER + "' proxy '" + received.path() + "' 1";
    FILE *proxy = popen(cmd.c_str(), "r");
    ASSERT_NE(proxy, nullptr);
    char line[256] = "";
    ASSERT_NE(fgets(line, sizeof line, proxy), nullptr);
    std::istringstream words(line);
    std::string tag, write, read;
    words >> tag >> write >> read;
    ASSERT_EQ(tag, "ports");

    install in;
    std::string bus = ",\"agentBus\":{\"ipAddress\":\"127.0.0.1\",\"writePort\":\"" + write +
                      "\",\"readPort\":\"" + read + "\",\"msgFrequency\":\"2\"}";
    EXPECT_EQ(in.run("-d 9 -t 'TRACE_ID:t1;'", request("Backup", "backupArguments", bus)), 0);
    // The proxy ends after the one message it was told to wait for.
    ASSERT_NE(fgets(line, sizeof line, proxy), nullptr);
    EXPECT_STREQ(line, "0 Logdetails 2\n");
    pclose(proxy);

    std::string message = received.file("0");
    auto jq = [&](const std::string &filter) {
        return kptest::command_output("jq -r '" + filter + "' '" + message + "'");
    };
    EXPECT_EQ(jq("keys_unsorted | join(\",\")"), "logMsgContainer\n");
    EXPECT_EQ(jq(".logMsgContainer | keys_unsorted | join(\",\")"), "ver,logMsgVer,logMsg\n");
    EXPECT_EQ(jq(".logMsgContainer | [.ver, .logMsgVer, (.logMsg | length | tostring)] | join(\",\")"),
              "1.0,1.0,1\n");
    EXPECT_EQ(jq(".logMsgContainer.logMsg[0] | keys_unsorted | join(\",\")"),
              "agentName,logPath,logName,taskIds,sessionId,IsTemporaryLog\n");
    EXPECT_EQ(
        jq(".logMsgContainer.logMsg[0] | [.agentName, .logPath, (.taskIds | length | tostring), .sessionId, "
           "(.IsTemporaryLog | tostring)] | join(\",\")"),
        "FWD," + in.logs + ",0,sess-1,false\n");
    std::string logName = jq(".logMsgContainer.logMsg[0].logName");
    EXPECT_EQ(logName.compare(0, 12, "kelcon_cent_"), 0) << logName;
    EXPECT_NE(logName.find("_TRACE_ID_t1.log\n"), std::string::npos) << logName;
    EXPECT_EQ(kptest::command_output("ls '" + in.logs + "'"), logName);
    // A guarded request never reaches the log, and neither does its password.
    EXPECT_EQ(in.log().find("pw-42"), std::string::npos) << in.log();
}

TEST(KelconAgentBus, WithoutABusNothingIsAnnounced)
{
    for (const char *command : {"configure", "backup", "recovery", "delete"}) {
        const std::string member = std::string(command) == "configure"  ? "configArguments"
                                   : std::string(command) == "recovery" ? "restoreArguments"
                                   : std::string(command) == "delete"   ? "deleteArguments"
                                                                        : "backupArguments";
        install in;
        EXPECT_EQ(in.run("-d 9 -t T1", request(command, member, "")), 0);
        std::string log = in.log();
        EXPECT_NE(log.find("Unable to create the progress handle and publish the progress. Error:"),
                  std::string::npos)
            << log;
        EXPECT_NE(log.find("Unable to send log details to Agent Bus.\n"), std::string::npos) << log;
        EXPECT_EQ(log.find("The JSON message:"), std::string::npos) << log;
        EXPECT_EQ(log.find("pw-42"), std::string::npos) << log;
    }
}
