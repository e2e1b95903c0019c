// The "setSelfServiceMonitoringConfiguration" command: keeps the agent-bus
// settings of self-service monitoring in the agent's credential store under
// "FWD_SELF_SERVICE_AGENT_BUS_INFO", where the backup and recover programs
// read them. The settings hold the agent's private key: it is stored, never
// logged, and the command's copy is zeroed when the command goes.
#pragma once

#include "agent/controller/Command.h"

#include <string>

class MonitorCommand : public Command
{
  public:
    explicit MonitorCommand(const libcpp::JSONNode &request) : Command(request) {}
    ~MonitorCommand() override;

    // Builds agentBusInfo from "arguments"."msgConfigs"; a missing
    // "msgConfigs" is recorded, a missing or non-text member throws the
    // extractor's exception.
    void parse() override;
    // Stores agentBusInfo when parse built it, or records the failure.
    void execute() override;
    // {"errorMessage", "status": "SUCCESS" or "FAILURE", "APIVersion"}.
    libcpp::JSONNode result() override;

    // Creates or replaces the store entry with text (the store is made when
    // it is missing); true when the entry was written.
    bool configKeycofferAgentBusInfo(const std::string &text);
    // Records text unless an error was recorded before.
    void setErrorMessage(const std::string &text);

  private:
    std::string agentBusInfo; // compact JSON {"agentBus": {...}} to store
    std::string errorText;    // the first error recorded
};
