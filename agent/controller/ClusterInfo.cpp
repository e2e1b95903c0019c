#include "agent/controller/ClusterInfo.h"

#include "agent/controller/ControllerExceptions.h"
#include "agentbase/appcommon/LinuxCluster.h"
#include "agentbase/appcommon/logger.h"
#include "liblocal/kp_inet.h"

#include <netdb.h>
#include <string.h>
#include <sys/socket.h>

ClusterInfo::ClusterInfo(bool withClusterAssets)
{
    linuxClusterEnabled = libappcommon::is_linux_cluster_enabled() ? 1 : 0;
    if (linuxClusterEnabled == 0) return;
    libappcommon::logger::log("ClusterInfo::linux cluster is enabled\n", 5);
    loadNodes();
    if (!withClusterAssets) return;
    std::shared_ptr<std::vector<libappcommon::linux_cluster_filesystem_info>> filesystems;
    if (!libappcommon::get_linux_clustered_filesystems(filesystems) || !filesystems) return;
    for (const auto &fs : *filesystems) {
        libappcommon::logger::log(
            std::string("[Linux-Cluster]: ") + "ClusterInfo: Found cluster asset: " + fs.mnt_point + "\n", 3);
        clusterAssetMountPoints.push_back(fs.mnt_point);
    }
}

void ClusterInfo::loadNodes()
{
    std::shared_ptr<libappcommon::linux_cluster> cluster = libappcommon::get_linux_cluster_name();
    if (cluster) clusterName = cluster->name.substr(0, 63);
    if (!libappcommon::get_linux_cluster_nodes(cluster)) throw discoverException("Unable to retrieve cluster nodes");
    for (const auto &node : cluster->nodes) {
        struct addrinfo hints;
        memset(&hints, 0, sizeof hints);
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_protocol = IPPROTO_TCP;
        hints.ai_flags = AI_CANONNAME;
        struct addrinfo *found = nullptr;
        if (kp_getaddrinfo(node.name.c_str(), nullptr, &hints, &found) != 0) {
            nodeNames.push_back(node.name);
            continue;
        }
        if (found != nullptr && found->ai_canonname != nullptr) nodeNames.push_back(found->ai_canonname);
        kp_freeaddrinfo(found);
    }
}

bool ClusterInfo::isClusterAsset(const kp_fstab *entry) const
{
    if (linuxClusterEnabled == 0 || entry == nullptr || entry->ent.mnt_dir == nullptr) return false;
    for (const auto &mount : clusterAssetMountPoints)
        if (mount == entry->ent.mnt_dir) return true;
    return false;
}
