// The configure command's activity messages on the agent bus, received by a
// pyzmq proxy on 127.0.0.1: a virtual-disk request, whose registration check
// fails, reports per asset in name order "IN_PROGRESS" without a step, the
// first step started, each of the three steps "STEP_FAILED" with the storage
// unit's name, and "FAILURE".
#include "tests/agent/controller/kelconrun.h"
#include "tests/agentbase/agentbus/busfixture.h"

#include <gtest/gtest.h>
#include <sstream>
#include <stdio.h>

using kelcontest::install;

namespace
{

// The proxy must run before the command, because the request has to name its ports. The test then
// waits for all messages, and only afterwards reads the files the proxy stored.
TEST(ConfigureBus, EveryStepIsReportedPerAsset)
{
    bustest::patient_publishers patience; // kelcon inherits it
    kptest::tempdir received;
    // One log announcement and six activity messages for each of two assets.
    std::string cmd = std::string("/usr/bin/python3 '") + KP_ZMQPEER + "' proxy '" + received.path() + "' 13";
    FILE *proxy = popen(cmd.c_str(), "r");
    ASSERT_NE(proxy, nullptr);
    char line[256] = "";
    // Blocks until the proxy prints its first line, "ports" followed by the write and the read
    // port. The tag check catches a proxy that printed something else, such as an error.
    ASSERT_NE(fgets(line, sizeof line, proxy), nullptr);
    std::istringstream words(line);
    std::string tag, write, read;
    words >> tag >> write >> read;
    ASSERT_EQ(tag, "ports");

    install in;
    // The assets are listed with /var before /home, so reports in name order cannot be mistaken
    // for reports in request order.
    std::string request =
        R"({"command": "configure", "arguments": {"configArguments": {"parentSessionId": "sess-7",
            "agentBus": {"ipAddress": "127.0.0.1", "writePort": ")" +
        write + R"(", "readPort": ")" + read + R"(", "msgFrequency": "2"},
            "protectionTargets": [{"type": "PROTECTION", "protocol": "vdisk", "username": "u", "password": "cHc=",
                                   "zqHost": {"value": "zq1", "type": "DNS"}, "devicePath": "/unit1/folder"}],
            "sourceEntity": [{"assetObject": {"taskId": "t-b", "name": "/var"}},
                             {"assetObject": {"taskId": "t-a", "name": "/home"}}],
            "configParams": {"traceContext": ""}}}})";
    // The program exits with 0 although the command fails; the failure is carried by the JSON
    // result checked below.
    EXPECT_EQ(in.run("-t T1", request), 0);
    // Reads one line for each expected message before pclose waits for the proxy to end, so the
    // files are read only after everything has arrived.
    for (int i = 0; i < 13; i++)
        ASSERT_NE(fgets(line, sizeof line, proxy), nullptr) << i;
    pclose(proxy);
    EXPECT_EQ(in.jq(".status + \"|\" + .stats[0].errorCode + \"|\" + .errorMessage"),
              "FAILURE|ACF0005|Valid ZQ VDISK username must be present in the configuration file.\n\n");

    // The files are named by number and need sort -n, or 10 would come before 2. The filter takes
    // the first object holding an operationType at any depth. The log announcement has none and is
    // dropped, so 13 files give 12 lines.
    std::string all = kptest::command_output(
        "cd '" + received.path() +
        "' && for f in $(ls | sort -n); do jq -c '[.. | objects | "
        "select(has(\"operationType\"))][0] | select(. != null) | [.operationType, .assetName, .taskId, "
        ".sessionId, .status, .step] | join(\"|\")' \"$f\"; done");
    // Each round reports /home before /var. Only the first step is announced as started; the two
    // after it go straight to STEP_FAILED. The name unit1 is the first part of the device path
    // "/unit1/folder".
    EXPECT_EQ(
        all, "\"CONFIGURATION|/home|t-a|sess-7|IN_PROGRESS|\"\n"
             "\"CONFIGURATION|/var|t-b|sess-7|IN_PROGRESS|\"\n"
             "\"CONFIGURATION|/home|t-a|sess-7|STEP_STARTED|Validating the storage connection for storage "
             "unit unit1\"\n"
             "\"CONFIGURATION|/var|t-b|sess-7|STEP_STARTED|Validating the storage connection for storage "
             "unit unit1\"\n"
             "\"CONFIGURATION|/home|t-a|sess-7|STEP_FAILED|Validating the storage connection for storage "
             "unit unit1\"\n"
             "\"CONFIGURATION|/var|t-b|sess-7|STEP_FAILED|Validating the storage connection for storage "
             "unit unit1\"\n"
             "\"CONFIGURATION|/home|t-a|sess-7|STEP_FAILED|Updating the ZQ credentials of storage unit unit1 "
             "in the keycoffer\"\n"
             "\"CONFIGURATION|/var|t-b|sess-7|STEP_FAILED|Updating the ZQ credentials of storage unit unit1 "
             "in the keycoffer\"\n"
             "\"CONFIGURATION|/home|t-a|sess-7|STEP_FAILED|Updating the storage information for storage unit "
             "unit1 in the application settings\"\n"
             "\"CONFIGURATION|/var|t-b|sess-7|STEP_FAILED|Updating the storage information for storage unit "
             "unit1 in the application settings\"\n"
             "\"CONFIGURATION|/home|t-a|sess-7|FAILURE|\"\n"
             "\"CONFIGURATION|/var|t-b|sess-7|FAILURE|\"\n");
}

} // namespace
