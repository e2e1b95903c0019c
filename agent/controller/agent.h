// The controller's request cycle: one JSON request read from standard
// input, checked, announced on the agent bus, run by the command it names,
// and exactly one JSON answer written to standard output. Every stage runs
// in its own guard; a failed stage becomes one entry of the answer's error
// list and the next stage still runs.
//
// One agent per process, used by the main thread only.
#pragma once

#include "agent/controller/AgentError.h"
#include "agentbase/agentbus/agentbus.h"
#include "agentbase/json/JSONNode.h"

#include <string>

// The largest request read, in bytes.
const size_t MaxRequestBytes = 1073741823;

class agent
{
  public:
    // The program's arguments; both texts empty.
    agent(int argc, char **argv);
    // Disconnects the progress publisher.
    ~agent();
    agent(const agent &) = delete;
    agent &operator=(const agent &) = delete;

    // The whole cycle; prints the answer and a newline.
    void run();

    // -d level and -t log name; anything else prints the usage and throws
    // libappcommon::systemException "Invalid parameter.\n".
    void parseOptions();
    // The install kind, the temporary and logs folders, the debug marker and the process logger.
    void setupLogging();
    // The three usage lines on standard output.
    void printUsage();
    // Appends standard input to input, reading at most MaxRequestBytes + 1
    // bytes; throws argsException when nothing or too much came.
    void getStdin(std::string &input);
    // Checks the request's command, takes its session identifier and agent
    // bus, logs the request (secrets hidden) or announces the log file, and
    // opens the progress publisher.
    void prepareRequest(const std::string &input);
    // Takes "agentBus" of an argument object (may be empty) as the bus configuration.
    void readAgentBusConfig(const libcpp::JSONNode &arguments);
    // Opens the publisher and announces the log file logName under sessionId.
    void sendLogdetailsToAgentBus(const std::string &logName, const std::string &sessionId);
    // Opens the publisher once a bus configuration is known.
    void createProgressPublisher();
    // Disconnects the publisher, if any.
    void disconnectPublisher();
    // Makes the command the request names and runs it; its result.
    libcpp::JSONNode runCommand(const libcpp::JSONNode &request);
    // result rendered, or the error envelope of errors when result holds nothing.
    std::string buildJSONResponse(const libcpp::JSONNode &result, const AgentErrorList &errors);

    const std::string &logName() const { return logName_; }
    const std::string &agentBusConfig() const { return agentBusConfig_; }

  private:
    int argc_;                   // main's argument count
    char **argv_;                // main's argument vector
    std::string logName_;        // -t, or empty
    std::string agentBusConfig_; // {"agentBus": ...} of the request, or empty
};

namespace agentCmd
{
// Finds the command's argument object in request, reads its
// "parentSessionId" into sessionId (guarded commands) and its "agentBus".
void fetchZeroMqAndSessionId(agent &self, const libcpp::JSONNode &request, const std::string &command,
                             std::string &sessionId);
} // namespace agentCmd

// The request as the log may show it: compact, with the value of every
// member whose name holds "key", "password", "secret" or "credential"
// (letter case aside) replaced by "******".
std::string requestForLog(const libcpp::JSONNode &request);

// The process's agent-bus publisher, or null.
AgentBusHandle *getProgressPublisher();
// Whether debug logging is on (-d or the debug marker).
bool isDebugEnabled();
// Sleeps KEL_DEBUG_WAIT seconds when that is set, so that a debugger can attach.
void waitForDebugger();
