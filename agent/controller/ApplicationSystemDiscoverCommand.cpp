// Application-system discovery: the standalone host and the cluster.
#include "agent/controller/ApplicationSystemDiscoverCommand.h"

#include "agent/controller/ControllerExceptions.h"
#include "agent/controller/JobFiles.h"
#include "agent/controller/MessageVersion.h"
#include "agent/controller/agent.h"
#include "agentbase/agentbus/progress.h"
#include "agentbase/appcommon/HostUtils.h"
#include "agentbase/appcommon/LinuxCluster.h"
#include "agentbase/appcommon/logger.h"
#include "agentbase/json/APIException.h"
#include "agentbase/json/JSONExtract.h"
#include "liblocal/kp_funcname.h"
#include "liblocal/kp_hostos.h"
#include "liblocal/kp_socket.h"

#include <algorithm>
#include <ctype.h>

using libappcommon::logger;
namespace JE = libcpp::JSONExtract;

namespace
{

const char GATHERING[] = "File System - Gathering application system information";
const char BUILDING[] = "File System - Building application system discovery response";
const char EXECUTE_FAILED[] = "An error has occurred in ApplicationSystemDiscoverCommand::execute.";
const char RESULT_FAILED[] = "An error has occurred in ApplicationSystemDiscoverCommand::result. ";

// Description word -> vendor, in the order the rules are tried.
const struct {
    const char *word;
    const char *vendor;
} vendorRules[] = {
    {"windows", "MICROSOFT"}, {"ubuntu", "UBUNTU"},       {"centos", "CENTOS"}, {"oracle", "ORACLE"},
    {"red hat", "RED HAT"},   {"suse", "SUSE"},           {"aix", "IBM"},       {"rocky", "ROCKY"},
    {"debian", "DEBIAN"},     {"almalinux", "ALMALINUX"},
};

json_t *address(const std::string &kind, const std::string &value)
{
    json_t *item = json_object();
    json_object_set_new(item, "type", json_string(kind.c_str()));
    json_object_set_new(item, "value", answerText(value));
    return item;
}

json_t *node(const std::string &host, json_t *addresses)
{
    json_t *item = json_object();
    json_object_set_new(item, "hostname", answerText(host));
    json_object_set_new(item, "addresses", addresses);
    return item;
}

json_t *texts(const std::list<std::string> &list)
{
    json_t *array = json_array();
    for (const auto &t : list)
        json_array_append_new(array, answerText(t));
    return array;
}

} // namespace

std::string ApplicationSystemDiscoverCommand::getOsVendor(const std::string &description)
{
    std::string lowered = description;
    std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                   [](unsigned char c) { return (char)tolower(c); });
    for (const auto &rule : vendorRules)
        if (lowered.find(rule.word) != std::string::npos) return rule.vendor;
    return "";
}

void ApplicationSystemDiscoverCommand::publishStep(const std::string &step, const std::string &status,
                                                   const std::string &description)
{
    if (taskId.empty()) return;
    publish_activity_message(getProgressPublisher(), "", "APPLICATION_SYSTEMS_DISCOVERY", step.c_str(),
                             parentSessionId.c_str(), taskId.c_str(), "", "", "", status.c_str(), "", nullptr,
                             "", "", nullptr, description.c_str());
}

void ApplicationSystemDiscoverCommand::parse()
{
    json_t *arguments = request_.GetPath("arguments", nullptr);
    JE::ExtractRoot(arguments)
        .Extract(JE::Node("parentSessionId", &parentSessionId, true))
        .Extract(JE::Node("taskId", &taskId, true));
}

void ApplicationSystemDiscoverCommand::execute()
{
    libappcommon::scopeTrace trace(KP_FUNC);
    publishStep(GATHERING, "STEP_STARTED", "");
    try {
        clusterInfo.reset(new ClusterInfo(false));
        kp_sysdesc desc;
        sysdesc(&desc);
        std::string description = desc.os;
        std::string vendor = getOsVendor(description);
        if (vendor.empty()) throw discoverException("Could not determine OS version");
        char host[65] = "";
        kp_getlocalhost(host, sizeof host);
        std::string hostName = host;
        std::string shortName = hostName.substr(0, hostName.find('.'));

        ApplicationSystemRecord standalone;
        standalone.name = shortName;
        standalone.clusterType = "NONE";
        standalone.osDescription = description;
        standalone.hostName = hostName;
        standalone.vendor = vendor;
        computeNaturalId(standalone.naturalIds, shortName, false);
        applicationSystems.push_back(standalone);

        if (clusterInfo->linuxClusterEnabled != 0) {
            ApplicationSystemRecord cluster;
            cluster.name = clusterInfo->clusterName;
            cluster.clusterType = "GENERIC";
            cluster.osDescription = description;
            cluster.hostName = hostName;
            cluster.vendor = vendor;
            computeNaturalId(cluster.naturalIds, clusterInfo->clusterName, true);
            cluster.nodeNames = clusterInfo->nodeNames;
            logger::log("node count list " + std::to_string(cluster.nodeNames.size()) + "\n", 5);
            applicationSystems.push_back(cluster);
        }
        publishStep(GATHERING, "STEP_COMPLETED", "");
    } catch (const libcpp::APIException &e) {
        errors.push_back(AgentError(23, std::string(EXECUTE_FAILED) + " " + e.what() + ".\n"));
        publishStep(GATHERING, "STEP_FAILED", errors.back().message);
    } catch (const discoverException &e) {
        errors.push_back(AgentError(23, std::string(EXECUTE_FAILED) + " " + e.what() + ".\n"));
        publishStep(GATHERING, "STEP_FAILED", errors.back().message);
    } catch (...) { // the step is published failed whatever the discovery threw
        errors.push_back(AgentError(23, EXECUTE_FAILED));
        publishStep(GATHERING, "STEP_FAILED", errors.back().message);
    }
}

libcpp::JSONNode ApplicationSystemDiscoverCommand::result()
{
    libappcommon::scopeTrace trace(KP_FUNC);
    libcpp::JSONNode answer;
    try {
        std::string version = getAPIVersion();
        publishStep(BUILDING, "STEP_STARTED", "");
        json_t *systems = json_array();
        libcpp::JSONNode holder(systems, true);
        for (const auto &record : applicationSystems) {
            json_t *nodes = json_array();
            libcpp::JSONNode nodesHolder(nodes, true);
            json_t *own = json_array();
            libcpp::JSONNode ownHolder(own, true);
            if (record.nodeNames.empty()) {
                std::string ipv4, ipv6;
                if (!libappcommon::getHostIPs(record.hostName, ipv4, ipv6)) {
                    errors.push_back(
                        AgentError(23, "Unable to get the IP address for the local host for " + record.name));
                    continue;
                }
                json_t *addresses = json_array();
                if (!ipv4.empty()) json_array_append_new(addresses, address("IPV4", ipv4));
                if (!ipv6.empty()) json_array_append_new(addresses, address("IPV6", ipv6));
                json_array_append_new(addresses, address("FQDN", record.hostName));
                json_array_append_new(nodes, node(record.hostName, addresses));
            } else {
                for (const auto &name : record.nodeNames) {
                    libappcommon::AddressList found;
                    if (!libappcommon::getHostAddresses(name, found)) {
                        errors.push_back(AgentError(
                            23, "Unable to get the IP address for the local host for " + record.name));
                        continue;
                    }
                    json_t *addresses = json_array();
                    for (const auto &a : found)
                        json_array_append_new(addresses, address(a.first, a.second));
                    json_array_append_new(addresses, address("FQDN", name));
                    json_array_append_new(nodes, node(name, addresses));
                }
                json_array_append_new(own, address("FQDN", record.name));
            }
            bool standalone = record.clusterType == "NONE";
            json_t *detail = json_object();
            json_object_set_new(detail, "nodeSelectionStrategy",
                                json_string(standalone ? "STANDALONE" : "PREFERRED_NODE"));
            json_object_set_new(detail, "standalone", json_string(standalone ? "true" : "false"));
            json_object_set_new(detail, "description",
                                json_string(libappcommon::is_linux_cluster_enabled() ? "Linux CSV" : ""));
            json_object_set_new(detail, "type", answerText(record.clusterType));
            json_object_set_new(detail, "hostname", answerText(record.hostName));
            json_object_set(detail, "addresses", own);
            json_object_set(detail, "nodes", nodes);
            json_t *system = json_object();
            json_object_set_new(system, "name", answerText(record.name));
            json_object_set_new(system, "type", json_string("FILE_SYSTEM_CLUSTER"));
            json_object_set_new(system, "categories", json_string("APPLICATION_SYSTEM"));
            json_object_set_new(system, "vendor", answerText(record.vendor));
            json_object_set_new(system, "version", answerText(record.osDescription));
            json_object_set_new(system, "naturalIds", texts(record.naturalIds));
            json_object_set_new(system, "applicationClusterDetail", detail);
            json_array_append_new(systems, system);
        }
        libcpp::JSONNode whole(json_object(), true);
        json_t *response = json_object();
        json_object_set_new(whole.Value(), "response", response);
        json_object_set_new(response, "APIVersion", json_string(version.c_str()));
        json_object_set(response, "applicationSystems", systems);
        setAnswerErrors(whole.Value(), errors);
        publishStep(BUILDING, "STEP_COMPLETED", "");
        answer = whole;
    } catch (const std::exception &e) {
        errors.push_back(AgentError(23, std::string(RESULT_FAILED) + e.what() + ".\n"));
        publishStep(BUILDING, "STEP_FAILED", errors.back().message);
        answer = libcpp::JSONNode();
    }
    return answer;
}

void ApplicationSystemDiscoverCommand::publishStatus()
{
    publishStep("", errors.empty() ? "SUCCESS" : "FAILURE", "");
}
