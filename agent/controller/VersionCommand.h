// The "version" command: the message version and the module's name, kind and version.
#pragma once

#include "agent/controller/Command.h"

class VersionCommand : public Command
{
  public:
    explicit VersionCommand(const libcpp::JSONNode &request) : Command(request) {}

    // Nothing to read.
    void parse() override;
    // Fills the four texts.
    void execute() override;
    // {"response": {"APIVersion", "garrisonInfo", "garrisonType", "garrisonVersion"}, "errors": []}.
    libcpp::JSONNode result() override;

  private:
    std::string apiVersion;   // the message version
    std::string agentInfo;    // name, version and build number of the module
    std::string agentType;    // "FS"
    std::string agentVersion; // the module version
};
