// The "version" command.
#include "agent/controller/VersionCommand.h"

#include "agent/controller/MessageVersion.h"
#include "agentbase/appcommon/logger.h"
#include "liblocal/kp_funcname.h"

void VersionCommand::parse() {}

void VersionCommand::execute()
{
    libappcommon::scopeTrace trace(KP_FUNC);
    apiVersion = getApiVersion();
    agentInfo = getModuleInfo();
    agentType = "FS";
    agentVersion = getModuleVersion();
}

libcpp::JSONNode VersionCommand::result()
{
    libappcommon::scopeTrace trace(KP_FUNC);
    json_t *response = json_object();
    json_object_set_new(response, "APIVersion", json_string(apiVersion.c_str()));
    json_object_set_new(response, "garrisonInfo", json_string(agentInfo.c_str()));
    json_object_set_new(response, "garrisonType", json_string(agentType.c_str()));
    json_object_set_new(response, "garrisonVersion", json_string(agentVersion.c_str()));
    json_t *envelope = json_object();
    json_object_set_new(envelope, "response", response);
    json_object_set_new(envelope, "errors", json_array());
    return libcpp::JSONNode(envelope, true);
}
