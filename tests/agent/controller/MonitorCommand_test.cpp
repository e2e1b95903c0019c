// The monitoring configuration command, in the process for its request
// errors and run as kelcon (the installation laid over /opt, the store
// library with its stand-in crypto module) for the store: the agent-bus
// settings kept as one compact JSON entry of a store made when missing and
// replaced by the next request; a store that cannot be made answers
// "FAILURE". Neither the log nor the debug trace of a request that succeeds
// or fails holds the private key.
#include "agent/controller/Command.h"
#include "agent/controller/MonitorCommand.h"
#include "agentbase/keycoffer/kcbinding.h"
#include "agentbase/keycoffer/kcops.h"
#include "tests/support/installroot.h"
#include "tests/support/tempdir.h"
#include "tests/support/textfiles.h"

#include <fstream>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

const char privateKey[] = "Pr1vate-K3y-of-the-agent-7d41c";

// A request whose "msgConfigs" members are given as JSON texts (a value
// "-" leaves the member out); readPort is given as raw JSON.
std::string request(const std::string &readPort = "\"5000\"", const std::string &frequency = "30",
                    const char *key = privateKey)
{
    std::string members = "\"monitoringIPAddress\":\"10.0.0.5\",\"monitoringPrivateKey\":\"" +
                          std::string(key) +
                          "\",\"monitoringPublicKey\":\"pub-1\",\"monitoringServerKey\":\"srv-1\","
                          "\"monitoringMsgWritePort\":\"5001\"";
    if (frequency != "-") members += ",\"monitoringMsgFrequency\":\"" + frequency + "\"";
    if (readPort != "-") members += ",\"monitoringMsgReadPort\":" + readPort;
    return "{\"command\":\"setSelfServiceMonitoringConfiguration\",\"arguments\":{\"msgConfigs\":{" +
           members + "}}}";
}

std::string stored(const std::string &frequency, const char *key = privateKey)
{
    return "{\"agentBus\":{\"msgFrequency\":\"" + frequency +
           "\",\"ipAddress\":\"10.0.0.5\",\"privateKey\":\"" + key +
           "\",\"publicKey\":\"pub-1\",\"serverKey\":\"srv-1\",\"readPort\":\"5000\",\"writePort\":\"5001\"}"
           "}";
}

std::string trimmed(std::string s)
{
    while (!s.empty() && s.back() == '\n')
        s.pop_back();
    return s;
}

} // namespace

TEST(MonitorCommand, RequestsWithoutUsableSettings)
{
    const struct {
        const char *name;
        std::string request;
        const char *thrown; // the extractor's text, or null when the result says FAILURE
    } cases[] = {
        {"no msgConfigs", "{\"command\":\"setSelfServiceMonitoringConfiguration\",\"arguments\":{}}",
         nullptr},
        {"no arguments", "{\"command\":\"setSelfServiceMonitoringConfiguration\"}", nullptr},
        {"msgConfigs not an object",
         "{\"command\":\"setSelfServiceMonitoringConfiguration\",\"arguments\":{\"msgConfigs\":[1]}}",
         "Root node for extraction is not a JSON object"},
        {"read port as a number", request("5000"),
         "Value node for value extraction is not the appropriate JSON type"},
        {"read port null", request("null"),
         "Value node for value extraction is not the appropriate JSON type"},
        {"no read port", request("-"), "monitoringMsgReadPort is missing"},
        {"no frequency", request("\"5000\"", "-"), "monitoringMsgFrequency is missing"},
    };
    for (const auto &c : cases) {
        libcpp::JSONNode req(c.request);
        boost::shared_ptr<Command> command = createCommand(req);
        ASSERT_NE(dynamic_cast<MonitorCommand *>(command.get()), nullptr) << c.name;
        if (c.thrown != nullptr) {
            try {
                command->parse();
                ADD_FAILURE() << c.name << ": parsed";
            } catch (const std::exception &e) {
                EXPECT_EQ(std::string(e.what()), c.thrown) << c.name;
            }
            continue;
        }
        command->parse();
        // Nothing to store: execute leaves the store alone.
        command->execute();
        libcpp::JSONNode result = command->result();
        EXPECT_EQ(result.ToString(false),
                  "{\"errorMessage\":\"Unable to get Agent Bus information from Agent "
                  "Service.\\n\",\"status\":\"FAILURE\",\"APIVersion\":\"2.3\"}")
            << c.name;
    }
}

TEST(MonitorCommand, TheFirstErrorIsKept)
{
    MonitorCommand command(libcpp::JSONNode(std::string("{}")));
    command.setErrorMessage("first\n");
    command.setErrorMessage("second\n");
    EXPECT_EQ(command.result().ToString(false),
              "{\"errorMessage\":\"first\\n\",\"status\":\"FAILURE\",\"APIVersion\":\"2.3\"}");
}

namespace
{

// kelcon run with the installation's folders laid over /opt.
struct MonitorRun : ::testing::Test {
    kptest::installroot opt;
    kptest::tempdir work;
    std::string install, keycoffer;

    void SetUp() override
    {
        if (!opt.ok()) GTEST_SKIP() << "no private /opt: " << opt.why();
        install = opt.folder("quenapps/fileward");
        for (const char *sub : {"lib", "logs", "tmp"})
            opt.folder(std::string("quenapps/fileward/") + sub);
        keycoffer = install + "/keycoffer";
        ASSERT_EQ(symlink(KP_KEYCOFFER_LIBRARY, (install + "/lib/" KC_LIBRARY_NAME).c_str()), 0);
        std::string module = std::string(KP_OBSCUREL_LIBDIR) + "/" + KC_CRYPTO_LIBRARY;
        ASSERT_EQ(symlink(module.c_str(), (install + "/lib/" KC_CRYPTO_LIBRARY).c_str()), 0);
        // Debug output on, so that the trace is read as well as the log.
        std::ofstream(install + "/tmp/.kelcon.debug") << "";
    }
    // kelcon's answer to req; its standard error is kept beside it.
    std::string kelcon(const std::string &req)
    {
        std::ofstream(work.file("request.json")) << req;
        kptest::command_result("env -i PATH=/usr/bin:/bin '" KP_KELCON "' -d 9 < '" +
                               work.file("request.json") + "' > '" + work.file("answer.json") + "' 2> '" +
                               work.file("stderr") + "'");
        return kptest::slurp(work.file("answer.json"));
    }
    std::string jq(const std::string &filter)
    {
        return trimmed(kptest::command_output("jq -r '" + filter + "' '" + work.file("answer.json") + "'"));
    }
    // Every file kelcon may have written: its logs, traces and temporary files, and its two streams.
    std::string everything()
    {
        return kptest::command_output("find '" + install + "/logs' '" + install +
                                      "/tmp' -type f -exec cat {} + ; cat '" + work.file("answer.json") +
                                      "' '" + work.file("stderr") + "'");
    }
    // The stored entry, read with the store library in system mode.
    std::string entry()
    {
        keycoffer_init_param *param =
            static_cast<keycoffer_init_param *>(calloc(1, sizeof(keycoffer_init_param)));
        std::string lib = install + "/lib";
        if (errinfo *e = libzq_keycoffer_initialize(lib.c_str(), &param, 0)) {
            err_free(e);
            return "<no library>";
        }
        void *cell = nullptr;
        std::string out = "<not open>";
        if (libzq_keycoffer_open(param, (keycoffer + "/agents.kcf").c_str(), nullptr, &cell) == 0) {
            char *value = nullptr;
            out =
                libzq_keycoffer_retrieve_item(param, &cell, "FWD_SELF_SERVICE_AGENT_BUS_INFO", &value) == 0 &&
                        value
                    ? value
                    : "<absent>";
            if (value != nullptr) libzq_keycoffer_free(param, value);
            libzq_keycoffer_close(param, &cell);
        }
        libzq_keycoffer_destroy(param);
        return out;
    }
};

} // namespace

TEST_F(MonitorRun, SettingsAreStoredAndReplacedWithoutTheKeyInAnyLog)
{
    // No store yet: the command makes it.
    kelcon(request());
    EXPECT_EQ(jq(".status"), "SUCCESS") << kptest::slurp(work.file("answer.json"));
    EXPECT_EQ(jq(".errorMessage"), "");
    EXPECT_EQ(jq(".APIVersion"), "2.3");
    EXPECT_EQ(entry(), stored("30"));
    struct stat st {
    };
    ASSERT_EQ(stat((keycoffer + "/agents.kcf").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u);
    std::string all = everything();
    EXPECT_NE(all.find("MonitorCommand::configKeycofferAgentBusInfo: Entering."), std::string::npos) << all;
    EXPECT_EQ(all.find(privateKey), std::string::npos) << all;

    // The next request's settings replace the entry; the command name's case does not matter.
    std::string second = request("\"5000\"", "60", "An0ther-pr1vate-key-9f2");
    second.replace(second.find("setSelf"), 7, "SETSELF");
    kelcon(second);
    EXPECT_EQ(jq(".status"), "SUCCESS");
    EXPECT_EQ(entry(), stored("60", "An0ther-pr1vate-key-9f2"));
    all = everything();
    EXPECT_EQ(all.find("An0ther-pr1vate-key-9f2"), std::string::npos) << all;
}

TEST_F(MonitorRun, FailuresNameNoKeyEither)
{
    // A request the extractor refuses.
    kelcon(request("5000"));
    EXPECT_EQ(jq(".errors[0].text"), "Value node for value extraction is not the appropriate JSON type");
    EXPECT_EQ(jq(".response"), "");
    std::string all = everything();
    EXPECT_NE(all.find("MonitorCommand::parse: Entering."), std::string::npos) << all;
    EXPECT_EQ(all.find(privateKey), std::string::npos) << all;
    EXPECT_NE(access((keycoffer + "/agents.kcf").c_str(), F_OK), 0);

    // A store folder that cannot be made.
    std::ofstream(keycoffer) << "not a folder";
    kelcon(request());
    EXPECT_EQ(jq(".status"), "FAILURE");
    EXPECT_EQ(jq(".errorMessage"), "Unable to configure agent bus information in keycoffer.");
    all = everything();
    EXPECT_NE(all.find("Unable to configure agent bus information in keycoffer."), std::string::npos) << all;
    EXPECT_EQ(all.find(privateKey), std::string::npos) << all;
}
