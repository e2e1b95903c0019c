// The application-system query.
#include "agent/controller/ApplicationSystemQueryCommand.h"

#include "agent/controller/JobFiles.h"
#include "agent/controller/MessageVersion.h"
#include "agentbase/appcommon/logger.h"
#include "agentbase/json/JSONExtract.h"
#include "liblocal/kp_funcname.h"
#include "liblocal/kp_socket.h"

#include <boost/make_shared.hpp>

using libappcommon::logger;
namespace JE = libcpp::JSONExtract;

namespace
{

const char MANDATORY[] = "Cannot retrieve value for the mandatory parameter: ";

} // namespace

boost::shared_ptr<Command> ApplicationSystemQueryCommandFactory::create(const libcpp::JSONNode &request)
{
    return boost::make_shared<ApplicationSystemQueryCommand>(request);
}

void ApplicationSystemQueryCommand::parse()
{
    libappcommon::scopeTrace trace(KP_FUNC);
    json_t *info = request_.GetPath("arguments", "queryArguments", "applicationSystemInfo", nullptr);
    if (info == nullptr) {
        std::string message = std::string("Unable to retrieve the value for ") + "applicationSystemInfo";
        logger::log(message, 0);
        errors.push_back(AgentError(23, message));
    }
    if (!json_is_array(info) || json_array_size(info) == 0)
        throw libcpp::JSONNode::JSONNodeException("applicationSystemInfo cannot be empty");
    for (size_t i = 0; i < json_array_size(info); i++) {
        json_t *element = json_array_get(info, i);
        JE::ExtractSpec ids = JE::Node("naturalIds");
        ids.children.push_back(JE::ArrayAll());
        ids.children.back().children.push_back(JE::ArrayValues(&requestedIds, false));
        JE::ExtractRoot(element).Extract(ids);
        if (requestedIds.empty()) errors.push_back(AgentError(23, std::string(MANDATORY) + "naturalIds"));
        json_t *detail = json_object_get(element, "applicationClusterDetail");
        // A missing member is refused as a value of the wrong kind, not as a null.
        if (!json_is_object(detail))
            throw JE::InvalidNodeTypeException("Root node for extraction is not a JSON object");
        JE::ExtractRoot(detail).Extract(JE::Node("standalone", &standalone, true));
        if (standalone.empty()) errors.push_back(AgentError(23, std::string(MANDATORY) + "standalone"));
    }
}

void ApplicationSystemQueryCommand::execute()
{
    libappcommon::scopeTrace trace(KP_FUNC);
    char host[65] = "";
    kp_getlocalhost(host, sizeof host);
    std::string name = host;
    computeNaturalId(hostIds, name.substr(0, name.find('.')), false);
}

libcpp::JSONNode ApplicationSystemQueryCommand::result()
{
    libappcommon::scopeTrace trace(KP_FUNC);
    bool found = false;
    if (!requestedIds.empty())
        for (const auto &id : hostIds)
            if (id == requestedIds.front()) found = true;
    json_t *response = json_object();
    libcpp::JSONNode whole(json_object(), true);
    json_object_set_new(whole.Value(), "response", response);
    json_object_set_new(response, "APIVersion", json_string(getAPIVersion().c_str()));
    json_object_set_new(response, "status", json_string(found ? "true" : "false"));
    json_object_set_new(response, "clusterServiceStatus", json_string(clusterServiceStatus.c_str()));
    setAnswerErrors(whole.Value(), errors);
    return whole;
}
