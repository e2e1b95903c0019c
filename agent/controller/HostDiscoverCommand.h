// The "discovery" command of type "ASSETS": the file systems of this host
// (or of the Linux cluster it belongs to) that can be protected, each with
// its natural identifier, capacity, UUID and the host's system text, for the
// application system the request names. Steps go out on the agent bus when
// the request has a task; the metadata clean-up is started at the end.
#pragma once

#include "agent/controller/AgentError.h"
#include "agent/controller/ClusterInfo.h"
#include "agent/controller/Command.h"

#include <boost/shared_ptr.hpp>
#include <list>
#include <stdint.h>
#include <string>

// One discovered file system.
struct HostAsset {
    std::string device;
    std::string fsType;
    std::string mountPoint;
    std::string assetId;   // natural identifier, or the cluster's GUID of it
    std::string totalSize; // bytes, decimal
    std::string usedSize;  // capacity less free bytes, decimal
    bool passive = false;  // clustered and active on another node
};

class HostDiscoverCommand : public DiscoverCommand
{
  public:
    // Reads "--ignore-inaccessible-assets" of the option file.
    explicit HostDiscoverCommand(const libcpp::JSONNode &request);

    void parse() override;
    void execute() override;
    libcpp::JSONNode result() override;
    void publishStatus() override;

    // The natural identifier of the local file system device mounted at mountPoint.
    static std::string computeAssetNaturalId(const std::string &device, const std::string &mountPoint);
    // The identifier of a clustered file system of the cluster clusterName.
    static std::string generateGUID(const std::string &clusterName, const std::string &device,
                                    const std::string &mountPoint);

    const std::list<HostAsset> &discoveredAssets() const { return assets; }
    const AgentErrorList &errorList() const { return errors; }
    bool ignoresInaccessibleAssets() const { return ignoreInaccessibleAssets; }

  private:
    void getNonCLusterAssets();
    void getClusterHostAssets();
    void collectClusterAssets();
    // Publishes one step record when the request has a task.
    void publishStep(const std::string &step, const std::string &status, const std::string &description);

    std::list<HostAsset> assets;
    int32_t clusterDiscovery = 0;
    std::string applicationSystemName;
    boost::shared_ptr<ClusterInfo> clusterInfo;
    std::string parentSessionId;
    std::string taskId;
    std::string scope;
    bool ignoreInaccessibleAssets = false;
    std::string clusterType;
    std::list<std::string> naturalIds;
    AgentErrorList errors;
};
