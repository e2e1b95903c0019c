// The preferred node of each clustered asset.
#include "agent/controller/PreferredNodeCommand.h"

#include "agent/controller/JobFiles.h"
#include "agentbase/appcommon/LinuxCluster.h"
#include "agentbase/appcommon/logger.h"
#include "agentbase/json/JSONExtract.h"
#include "liblocal/kp_funcname.h"

#include <vector>

using libappcommon::logger;
namespace JE = libcpp::JSONExtract;

void PreferredNodeCommand::parse()
{
    libappcommon::scopeTrace trace(KP_FUNC);
    json_t *info = request_.GetPath("arguments", "assetNodeInfo", nullptr);
    if (info == nullptr) {
        std::string message = std::string("Unable to retrieve the value for ") + "assetNodeInfo";
        logger::log(message, 0);
        throw libcpp::JSONNode::JSONNodeException(message.c_str());
    }
    if (!json_is_array(info) || json_array_size(info) == 0)
        throw libcpp::JSONNode::JSONNodeException("assetInfo cannot be empty");
    for (size_t i = 0; i < json_array_size(info); i++) {
        json_t *element = json_array_get(info, i);
        std::string name;
        JE::ExtractRoot(element).Extract(JE::Node("name", &name, false));
        naturalIdList.clear();
        JE::ExtractSpec ids = JE::Node("naturalIds");
        ids.children.push_back(JE::ArrayAll());
        ids.children.back().children.push_back(JE::ArrayValues(&naturalIdList, false));
        JE::ExtractRoot(element).Extract(ids);
        if (naturalIdList.empty())
            throw libcpp::JSONNode::JSONNodeException(
                (std::string("Cannot retrieve value for the mandatory parameter: ") + "naturalIds").c_str());
        addAssetNaturalId(name, naturalIdList.front());
    }
}

void PreferredNodeCommand::execute()
{
    libappcommon::scopeTrace trace(KP_FUNC);
    populatePreferredNodeMap();
}

void PreferredNodeCommand::populatePreferredNodeMap()
{
    libappcommon::scopeTrace trace(KP_FUNC);
    std::shared_ptr<std::vector<libappcommon::linux_cluster_filesystem_info>> filesystems;
    if (!libappcommon::get_linux_clustered_filesystems(filesystems) || !filesystems) return;
    std::map<std::string, std::list<std::string>> mountNodes;
    for (const auto &fs : *filesystems)
        mountNodes[fs.mnt_point] = std::list<std::string>(fs.locations.begin(), fs.locations.end());
    assignPreferredNodes(mountNodes);
}

void PreferredNodeCommand::addAssetNaturalId(const std::string &name, const std::string &naturalId)
{
    assetNaturalIdMap.emplace(name, naturalId);
}

void PreferredNodeCommand::assignPreferredNodes(
    const std::map<std::string, std::list<std::string>> &mountNodes)
{
    std::map<std::string, size_t> counts;
    for (const auto &asset : assetNaturalIdMap) {
        auto mount = mountNodes.find(asset.first);
        if (mount == mountNodes.end()) continue;
        const std::string *chosen = nullptr;
        size_t fewest = 0;
        for (const auto &node : mount->second) {
            size_t count = counts[node];
            if (chosen == nullptr || count < fewest) {
                chosen = &node;
                fewest = count;
            }
        }
        if (chosen == nullptr) continue;
        preferredNodeMap[*chosen].push_back(asset.second);
        counts[*chosen]++;
    }
}

libcpp::JSONNode PreferredNodeCommand::result()
{
    libappcommon::scopeTrace trace(KP_FUNC);
    json_t *list = json_array();
    for (const auto &node : preferredNodeMap) {
        json_t *item = json_object();
        json_t *host = json_object();
        json_object_set_new(host, "type", json_string("FQDN"));
        json_object_set_new(host, "value", answerText(node.first));
        json_object_set_new(item, "hostname", host);
        json_t *ids = json_array();
        for (const auto &id : node.second)
            json_array_append_new(ids, answerText(id));
        json_object_set_new(item, "assetNaturalIds", ids);
        json_array_append_new(list, item);
    }
    json_t *response = json_object();
    json_object_set_new(response, "preferredNodeInfo", list);
    json_t *envelope = json_object();
    json_object_set_new(envelope, "response", response);
    json_object_set_new(envelope, "errors", json_array());
    return libcpp::JSONNode(envelope, true);
}
