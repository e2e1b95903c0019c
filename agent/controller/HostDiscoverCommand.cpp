// Asset discovery: the host's local file systems, or the clustered ones.
#include "agent/controller/HostDiscoverCommand.h"

#include "agent/backup/catalogue/NaturalIdInfo.h"
#include "agent/backup/main/AgentUtilities.h"
#include "agent/backup/main/RecordCache.h"
#include "agent/backup/main/RunProgram.h"
#include "agent/controller/ControllerExceptions.h"
#include "agent/controller/JobFiles.h"
#include "agent/controller/MessageVersion.h"
#include "agent/controller/agent.h"
#include "agentbase/agentbus/progress.h"
#include "agentbase/appcommon/AgentSettings.h"
#include "agentbase/appcommon/Identifiers.h"
#include "agentbase/appcommon/LinuxCluster.h"
#include "agentbase/appcommon/logger.h"
#include "agentbase/json/JSONExtract.h"
#include "bxr/lib/resdb/serverhost.h"
#include "liblocal/kp_funcname.h"
#include "liblocal/kp_hostos.h"
#include "liblocal/kp_inet.h"
#include "liblocal/kp_msgprint.h"

#include <algorithm>
#include <ctype.h>
#include <filesystem>
#include <map>

using libappcommon::logger;
namespace JE = libcpp::JSONExtract;

namespace
{

const char GATHERING[] = "File System - Gathering information for assets";
const char BUILDING[] = "File System - Building asset discovery response";

std::string lowered(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return (char)tolower(c); });
    return text;
}

std::string text(const char *value)
{
    return value != nullptr ? value : "";
}

// An empty text when blkid names no UUID or cannot be run.
std::string deviceUuid(const std::string &device)
{
    std::string uuid;
    if (!read_device_uuid(device.c_str(), uuid)) uuid.clear();
    return uuid;
}

// Capacity and used bytes of the file system mounted at folder; throws as the space query does.
void spaceOf(const std::string &folder, HostAsset &asset)
{
    std::filesystem::space_info space = std::filesystem::space(folder);
    asset.totalSize = std::to_string((unsigned long long)space.capacity);
    asset.usedSize = std::to_string((unsigned long long)(space.capacity - space.free));
}

} // namespace

HostDiscoverCommand::HostDiscoverCommand(const libcpp::JSONNode &request) : DiscoverCommand(request)
{
    std::map<std::string, std::string> options;
    if (libappcommon::readKeyValueSettingsFile(options) == 0) {
        auto it = options.find("--ignore-inaccessible-assets");
        if (it != options.end() && it->second == "true") {
            ignoreInaccessibleAssets = true;
            msg_print(0, 0, MSG_DEST_LOG,
                      "ignore inaccessible assets flag in the configuration file is enabled.\n");
        }
    }
}

void HostDiscoverCommand::publishStep(const std::string &step, const std::string &status,
                                      const std::string &description)
{
    if (taskId.empty()) return;
    publish_activity_message(getProgressPublisher(), "", "ASSETS_DISCOVERY", step.c_str(),
                             parentSessionId.c_str(), taskId.c_str(), "", "", "", status.c_str(), "", nullptr,
                             "", "", nullptr, description.c_str());
}

void HostDiscoverCommand::parse()
{
    libappcommon::scopeTrace trace(KP_FUNC);
    json_t *arguments = request_.GetPath("arguments", nullptr);
    json_t *systems = nullptr, *detail = nullptr, *ids = nullptr;
    JE::ExtractRoot(arguments).Extract(JE::Node("applicationSystems", &systems, false));
    JE::ExtractRoot(systems).Extract(JE::Node("applicationClusterDetail", &detail, false));
    JE::ExtractRoot(detail).Extract(JE::Node("type", &clusterType, false));
    if (clusterType.empty())
        throw libcpp::JSONNode::JSONNodeException(
            (std::string("Cannot retrieve value for the mandatory parameter: ") + "type").c_str());
    JE::ExtractRoot(systems).Extract(JE::Node("name", &applicationSystemName, false));
    JE::ExtractRoot(systems).Extract(JE::Node("naturalIds", &ids, false));
    naturalIds.clear();
    if (!json_is_array(ids)) throw JE::InvalidNodeTypeException("naturalIds is not an array");
    for (size_t i = 0; i < json_array_size(ids); i++)
        naturalIds.push_back(JE::ExtractString(json_array_get(ids, i)));
    if (naturalIds.empty())
        throw libcpp::JSONNode::JSONNodeException(
            (std::string("Cannot retrieve value for the mandatory parameter: ") + "naturalIds").c_str());
    JE::ExtractRoot(arguments)
        .Extract(JE::Node("parentSessionId", &parentSessionId, true))
        .Extract(JE::Node("taskId", &taskId, true));
}

void HostDiscoverCommand::execute()
{
    libappcommon::scopeTrace trace(KP_FUNC);
    bool clustered = clusterType == "GENERIC";
    std::list<std::string> computed;
    computeNaturalId(computed, applicationSystemName, clustered);
    if (computed.empty() || naturalIds.empty() || computed.front() != naturalIds.front()) return;
    clusterDiscovery = clustered ? 1 : 0;
    try {
        if (clustered) {
            scope = "clustered host assets";
            getClusterHostAssets();
        } else {
            scope = "non-clustered host assets";
            getNonCLusterAssets();
        }
    } catch (const std::exception &e) {
        std::string message =
            std::string("An error has occurred in HostDiscoverCommand::execute. ") + e.what() + scope + ".\n";
        errors.push_back(AgentError(23, message));
        publishStep(GATHERING, "STEP_FAILED", message);
    }
}

void HostDiscoverCommand::getNonCLusterAssets()
{
    libappcommon::scopeTrace trace(KP_FUNC);
    publishStep(GATHERING, "STEP_STARTED",
                "started gathering assets information and their properties for " + scope);
    kp_fstab *table = getfstab_allow_overrided(nullptr);
    if (table == nullptr) {
        errors.push_back(AgentError(23, "Could not query filesystem details"));
        return;
    }
    for (kp_fstab *entry = table; entry != nullptr; entry = entry->next) {
        std::string device = text(entry->ent.mnt_fsname);
        try {
            if (text(entry->ent.mnt_type) == "fuse.portal") {
                msg_print(0, 0, MSG_DEST_LOG, "%s", STX_KIND_TEXT,
                          ("Asset " + device + " is skipped from discovery.").c_str());
                continue;
            }
            if (!is_cached_filesystem(entry)) continue;
            if (!clusterInfo) clusterInfo = boost::shared_ptr<ClusterInfo>(new ClusterInfo(true));
            if (clusterInfo->isClusterAsset(entry)) continue;
            HostAsset asset;
            asset.device = device;
            asset.fsType = text(entry->ent.mnt_type);
            asset.mountPoint = text(entry->ent.mnt_dir);
            asset.assetId = computeAssetNaturalId(asset.device, asset.mountPoint);
            spaceOf(asset.mountPoint, asset);
            asset.passive = false;
            logger::log("Found non cluster asset " + asset.mountPoint + ", from passive = " + "0" + "\n", 5);
            assets.push_back(asset);
        } catch (...) { // an asset that fails in any way is inaccessible: skipped or told below
            std::string message = "Asset " + device + " is not accessible.";
            if (ignoreInaccessibleAssets) {
                msg_print(0, 0, MSG_DEST_LOG, "%s", STX_KIND_TEXT, message.c_str());
                continue;
            }
            errors.push_back(AgentError(0, message));
            throw;
        }
    }
    publishStep(GATHERING, "STEP_COMPLETED",
                "completed gathering assets information and their properties for " + scope);
}

void HostDiscoverCommand::getClusterHostAssets()
{
    libappcommon::scopeTrace trace(KP_FUNC);
    publishStep(GATHERING, "STEP_STARTED",
                "started gathering assets information and their properties for " + scope);
    collectClusterAssets();
    publishStep(GATHERING, "STEP_COMPLETED",
                "completed gathering assets information and their properties for " + scope);
}

void HostDiscoverCommand::collectClusterAssets()
{
    if (!libappcommon::is_linux_cluster_enabled()) return;
    std::shared_ptr<libappcommon::linux_cluster> cluster = libappcommon::get_linux_cluster_name();
    std::string clusterName = cluster ? cluster->name : "";
    std::shared_ptr<std::vector<libappcommon::linux_cluster_filesystem_info>> filesystems;
    if (!libappcommon::get_linux_clustered_filesystems(filesystems) || !filesystems) {
        logger::log("Unable to obtain cluster asset info", 0);
        errors.push_back(AgentError(23, "Unable to obtain cluster asset info"));
        return;
    }
    for (const auto &fs : *filesystems) {
        logger::log("Found cluster asset " + fs.fs_name + ", " + fs.mnt_point + "\n", 3);
        HostAsset asset;
        asset.device = fs.fs_name;
        asset.fsType = fs.type;
        asset.mountPoint = fs.mnt_point;
        asset.assetId = generateGUID(clusterName, fs.fs_name, fs.mnt_point);
        asset.passive = true;
        for (const auto &node : fs.locations) {
            char numeric[256];
            const char *address = kp_inet_htop(node.c_str(), numeric, sizeof numeric);
            if (address == nullptr) address = node.c_str();
            kp_inet_addr addr;
            if (kp_inet_pton(address, &addr) != 0 || kp_is_myaddress(&addr) != 1) continue;
            spaceOf(asset.mountPoint, asset);
            asset.passive = false;
            break;
        }
        if (asset.passive) asset.totalSize = asset.usedSize = "0";
        assets.push_back(asset);
    }
}

std::string HostDiscoverCommand::computeAssetNaturalId(const std::string &device,
                                                       const std::string &mountPoint)
{
    std::string host = text(bxr_getserverhost());
    std::string shortHost = host.substr(0, host.find('.'));
    if (shortHost.empty() || mountPoint.empty())
        throw discoverException(" A mandatory component for natural ID calculation is null. ");
    std::string identity = lowered(shortHost + deviceUuid(device) + mountPoint);
    return libappcommon::makeNaturalId("FILE_SYSTEM", 1, identity);
}

std::string HostDiscoverCommand::generateGUID(const std::string &clusterName, const std::string &device,
                                              const std::string &mountPoint)
{
    logger::log("generateGUID for linux cluster " + device + ", mnt_dir " + mountPoint + "\n", 3);
    std::string identity = lowered(clusterName + deviceUuid(device) + mountPoint);
    logger::log("Identity value for Host Discovery for " + mountPoint + ", asset :" + identity + "\n", 3);
    return libappcommon::makeNaturalId("FILE_SYSTEM", 1, identity);
}

libcpp::JSONNode HostDiscoverCommand::result()
{
    libappcommon::scopeTrace trace(KP_FUNC);
    libcpp::JSONNode answer;
    try {
        kp_sysdesc desc;
        sysdesc(&desc);
        std::string os = desc.os;
        publishStep(BUILDING, "STEP_STARTED", "Building results for " + scope);
        json_t *list = json_array();
        libcpp::JSONNode holder(list, true);
        for (const auto &asset : assets) {
            json_t *item = json_object();
            json_array_append_new(list, item);
            json_object_set_new(item, "name", answerText(asset.mountPoint));
            json_object_set_new(item, "type", json_string("FILE_SYSTEM"));
            json_object_set_new(item, "subType", answerText(asset.fsType));
            json_object_set_new(item, "categories", json_string("ASSET"));
            json_object_set_new(item, "version", answerText(os));
            json_t *capacity = json_object();
            json_object_set_new(item, "storageCapacity", capacity);
            json_object_set_new(capacity, "totalSize", json_string(asset.totalSize.c_str()));
            json_object_set_new(capacity, "usedSize", json_string(asset.usedSize.c_str()));
            json_object_set_new(item, "storagePlacementTag", answerText(text(bxr_getserverhost())));
            json_t *ids = json_array();
            json_object_set_new(item, "naturalIds", ids);
            json_array_append_new(ids, json_string(asset.assetId.c_str()));
            json_t *systems = json_array();
            json_object_set_new(item, "applicationSystemIds", systems);
            json_array_append_new(systems, answerText(naturalIds.empty() ? "" : naturalIds.front()));
            json_t *external = json_object();
            json_object_set_new(item, "applicationExternalAttrs", external);
            json_object_set_new(external, "volumeGuid",
                                answerText(asset.passive ? "" : deviceUuid(asset.device)));
            json_object_set_new(external, "os", answerText(os));
            if (asset.passive) {
                logger::log("Found passive asset  " + asset.mountPoint + "\n", 5);
                json_object_set_new(item, "fromPassiveNode", json_true());
            }
        }
        json_t *response = json_object();
        libcpp::JSONNode whole(json_object(), true);
        json_object_set_new(whole.Value(), "response", response);
        json_object_set_new(response, "APIVersion", json_string(getAPIVersion().c_str()));
        json_object_set(response, "ASSETS", list);
        setAnswerErrors(whole.Value(), errors);
        publishStep(BUILDING, "STEP_COMPLETED", "Building results for " + scope);
        answer = whole;
    } catch (const std::exception &e) {
        std::string message = "An error has occurred in HostDiscoverCommand::result for assetType - . " +
                              scope + e.what() + ".\n";
        errors.push_back(AgentError(23, message));
        publishStep(BUILDING, "STEP_FAILED", message);
        answer = libcpp::JSONNode();
    }
    try {
        start_record_cache_cleanup();
    } catch (const libcpp::SpawnException &e) {
        logger::log(std::string("keladmin metarec cleanup command failed : ") + e.what(), 1);
    }
    return answer;
}

void HostDiscoverCommand::publishStatus()
{
    publishStep("", errors.empty() ? "SUCCESS" : "FAILURE", "");
}
