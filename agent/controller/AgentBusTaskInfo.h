// The agent-bus and task information a request carries: its "agentBus"
// object as the configuration text the bus client reads.
#pragma once

#include <jansson.h>
#include <string>

class AgentBusTaskInfo
{
  public:
    // Renders {"agentBus": bus} compactly; throws libcpp::APIException when it cannot.
    explicit AgentBusTaskInfo(json_t *bus);

    std::string agentBusConfig; // {"agentBus": ...}
};
