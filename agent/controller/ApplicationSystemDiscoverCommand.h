// The "discovery" command of type "APPLICATION_SYSTEMS": the application
// systems the agent protects on this host, always the host itself as a
// standalone system and, when a Linux high-availability cluster is active
// here, the cluster too, each with its natural id, the operating system's
// vendor and description, and its nodes' names and addresses. Steps go out
// on the agent bus when the request has a task.
//
// Made, run and dropped by kelcon's main thread.
#pragma once

#include "agent/controller/AgentError.h"
#include "agent/controller/ClusterInfo.h"
#include "agent/controller/Command.h"

#include <list>
#include <memory>
#include <string>

// One discovered application system.
struct ApplicationSystemRecord {
    std::string name;                  // short host name, or the cluster's name
    std::string clusterType;           // "NONE" or "GENERIC"
    std::string osDescription;         // the operating system's description
    std::string hostName;              // the local host's canonical name
    std::string vendor;                // the operating system's vendor
    std::list<std::string> naturalIds; // one natural id
    std::list<std::string> nodeNames;  // the cluster's nodes; empty for the host
};

class ApplicationSystemDiscoverCommand : public DiscoverCommand
{
  public:
    explicit ApplicationSystemDiscoverCommand(const libcpp::JSONNode &request) : DiscoverCommand(request) {}
    ~ApplicationSystemDiscoverCommand() override = default;

    // Reads the optional "parentSessionId" and "taskId" of "arguments".
    void parse() override;
    // Finds the host's and the cluster's records; a failure becomes an error entry.
    void execute() override;
    // {"response": {"APIVersion", "applicationSystems"}, "errors": [...]}; an
    // empty node when the answer could not be built.
    libcpp::JSONNode result() override;
    // The final "SUCCESS" or "FAILURE" step.
    void publishStatus() override;

    // The vendor whose word the operating-system description holds (letter
    // case aside), the first rule winning; empty when none does.
    static std::string getOsVendor(const std::string &description);

    const std::list<ApplicationSystemRecord> &records() const { return applicationSystems; }
    const AgentErrorList &errorList() const { return errors; }

  private:
    // Publishes one step record when the request has a task.
    void publishStep(const std::string &step, const std::string &status, const std::string &description);

    AgentErrorList errors;                                 // in the order they occurred
    std::list<ApplicationSystemRecord> applicationSystems; // the host first, then the cluster
    std::unique_ptr<ClusterInfo> clusterInfo;              // made by execute
    std::string parentSessionId;                           // may be empty
    std::string taskId;                                    // steps go out only when not empty
};
