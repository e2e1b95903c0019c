// The discovery commands' view of the Linux high-availability cluster the
// host may belong to: whether one is active here, its name, its nodes' host
// names and, when asked for, the mount points of its clustered file systems.
// Everything stays empty when no cluster is enabled.
//
// Built and used on kelcon's main thread only.
#pragma once

#include "liblocal/kp_mount.h"

#include <list>
#include <stdint.h>
#include <string>

class ClusterInfo
{
  public:
    // Throws discoverException "Unable to retrieve cluster nodes" when the
    // cluster is enabled but its nodes cannot be read.
    explicit ClusterInfo(bool withClusterAssets);

    // True when a cluster is enabled and entry's mount directory is,
    // byte for byte, one of its clustered mount points.
    bool isClusterAsset(const kp_fstab *entry) const;

    int32_t linuxClusterEnabled = 0;
    std::string clusterName;                        // at most 63 characters
    std::list<std::string> nodeNames;               // canonical names, in node order
    std::list<std::string> clusterAssetMountPoints; // only with withClusterAssets

  private:
    void loadNodes();
};
