// The application-system identity of the discovery commands: stable across
// runs, and on a cluster the same on every node.
#include "agent/controller/Command.h"
#include "agent/controller/ControllerExceptions.h"
#include "agentbase/appcommon/Identifiers.h"
#include "agentbase/appcommon/LinuxCluster.h"
#include "agentbase/appcommon/logger.h"

#include <ctype.h>
#include <stdio.h>
#include <string.h>

bool DiscoverCommand::addApplicationSystemId(std::list<std::string> &ids, const std::string &prefix,
                                             bool clustered)
{
    std::string base;
    if (clustered) {
        auto cluster = std::make_shared<libappcommon::linux_cluster>();
        if (!libappcommon::get_linux_cluster_uuid(cluster) &&
            !libappcommon::generate_linux_cluster_uuid(cluster)) {
            libappcommon::logger::log(std::string("[Linux-Cluster]: ") + "Unable to get cluster uuid.\n", 3);
            throw discoverException("Unable to get cluster guid of application system");
        }
        base = cluster->uuid;
    } else {
        // Read the file itself: a "cat" found on the search path could hand
        // back anything as this host's identity.
        FILE *f = fopen("/etc/machine-id", "re");
        if (f == nullptr) throw discoverException("Unable to open file handle for machine-id");
        char line[12288];
        if (fgets(line, sizeof line, f) != nullptr) {
            line[strcspn(line, "\n")] = 0;
            base = line;
        }
        fclose(f);
    }
    std::string identity = prefix + base;
    for (char &c : identity)
        c = (char)tolower((unsigned char)c);
    libappcommon::logger::log("Identity value for Application System Discovery :" + identity + "\n", 3);
    ids.push_back(libappcommon::makeNaturalId("FILE_SYSTEM", 1, identity));
    return true;
}
