// The "APPLICATION_SYSTEM_QUERY" command: whether this host is the
// application system the request names by its natural id, and the state of
// the cluster service (always "not installed" here).
//
// Made, run and dropped by kelcon's main thread.
#pragma once

#include "agent/controller/AgentError.h"
#include "agent/controller/Command.h"

#include <boost/shared_ptr.hpp>
#include <list>
#include <string>

class ApplicationSystemQueryCommand : public DiscoverCommand
{
  public:
    explicit ApplicationSystemQueryCommand(const libcpp::JSONNode &request)
        : DiscoverCommand(request), clusterServiceStatus("not installed")
    {
    }
    ~ApplicationSystemQueryCommand() override = default;

    // Reads "arguments"."queryArguments"."applicationSystemInfo"; an absent or
    // empty list throws the JSON node exception, a malformed element the
    // extractor's; a missing natural id or "standalone" is an error entry.
    void parse() override;
    // Computes the host's own natural id (never in its cluster form).
    void execute() override;
    // {"response": {"APIVersion", "status", "clusterServiceStatus"}, "errors": [...]}.
    libcpp::JSONNode result() override;

    const std::list<std::string> &requested() const { return requestedIds; }
    const std::string &standaloneText() const { return standalone; }
    const AgentErrorList &errorList() const { return errors; }

  private:
    std::string clusterServiceStatus;    // "not installed"
    std::string standalone;              // of the last queried system
    std::list<std::string> requestedIds; // "naturalIds" of the last queried system
    std::list<std::string> hostIds;      // this host's natural ids
    AgentErrorList errors;               // in the order appended
};

struct ApplicationSystemQueryCommandFactory {
    static boost::shared_ptr<Command> create(const libcpp::JSONNode &request);
};
