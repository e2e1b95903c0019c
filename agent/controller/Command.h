// The controller's commands: the base every command derives, with its fixed
// calling order parse, execute, result and publishStatus; the base of the
// discovery commands; and the factories that turn a request into a command.
//
// A command is made, run and dropped by one thread.
#pragma once

#include "agentbase/json/JSONNode.h"

#include <boost/shared_ptr.hpp>
#include <list>
#include <string>

class Command
{
  public:
    // Shares the request node (no copy of the JSON value).
    explicit Command(const libcpp::JSONNode &request) : request_(request) {}
    virtual ~Command() = default;

    // Reads the command's arguments from the request.
    virtual void parse() = 0;
    // Does the work.
    virtual void execute() = 0;
    // The command's whole response, as a rule {"response": ..., "errors": [...]}.
    virtual libcpp::JSONNode result() = 0;
    // Reports the final step on the agent bus; nothing by default.
    virtual void publishStatus() {}

  protected:
    libcpp::JSONNode request_; // the whole request as read from standard input
};

// The base of the discovery commands, with the identity of the application
// system they run on.
class DiscoverCommand : public Command
{
  public:
    explicit DiscoverCommand(const libcpp::JSONNode &request) : Command(request) {}

    // Appends the natural identifier of prefix + the host's machine identity
    // (or the cluster's UUID when clustered), lower-cased, to ids; true.
    // Throws discoverException when no identity can be had; ids is then unchanged.
    static bool addApplicationSystemId(std::list<std::string> &ids, const std::string &prefix,
                                       bool clustered);
    // The same operation under its second name.
    static bool computeNaturalId(std::list<std::string> &ids, const std::string &prefix, bool clustered)
    {
        return addApplicationSystemId(ids, prefix, clustered);
    }
};

// The command the request's "command" names (letter case aside). A request
// that is not an object or has no text "command" fails with the
// extractor's exception; an unknown name with argsException.
boost::shared_ptr<Command> createCommand(const libcpp::JSONNode &request);
// The discovery command that "arguments"."discoveryType" names; an unknown
// type fails with discoverException.
boost::shared_ptr<DiscoverCommand> createDiscoverCommand(const libcpp::JSONNode &request);
