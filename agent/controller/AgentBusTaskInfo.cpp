// The agent-bus configuration text of a request.
#include "agent/controller/AgentBusTaskInfo.h"

#include "agentbase/json/APIException.h"

#include <stdlib.h>

AgentBusTaskInfo::AgentBusTaskInfo(json_t *bus)
{
    json_t *root = json_object();
    char *text = nullptr;
    if (root != nullptr && bus != nullptr && json_object_set(root, "agentBus", bus) == 0)
        text = json_dumps(root, JSON_COMPACT | JSON_PRESERVE_ORDER);
    json_decref(root);
    if (text == nullptr) throw libcpp::APIException("The agent bus information could not be rendered.");
    agentBusConfig = text;
    free(text);
}
