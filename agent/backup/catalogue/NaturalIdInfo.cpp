// The natural identifier of a file-system asset, from the host, the UUID of
// the file system mounted at the asset's path and the path itself.
#include "agent/backup/catalogue/NaturalIdInfo.h"

#include "agentbase/appcommon/Identifiers.h"
#include "agentbase/appcommon/LinuxCluster.h"
#include "liblocal/debug.h"
#include "liblocal/kp_mount.h"
#include "liblocal/kp_msgprint.h"

#include <algorithm>
#include <ctype.h>
#include <stdio.h>
#include <string.h>
#include <string>

namespace
{

// Builds a file-system asset's identifier: the mount table gives the entry mounted at the asset's
// path, a clustered file system swaps the host for the cluster's name, blkid gives the UUID, and
// makeNaturalId turns the joined, lower-cased text into the identifier. An asset with no mount
// entry or no UUID still gets one from host and path, but a blkid that cannot be run ends the call
// with 0. Each return of get_naturalId_info writes its own exit trace.
void traceExit()
{
    if (KP_DEBUG_ON(9)) debugprintf("get_naturalId_info() EXIT\n");
}

// Without a dot, find gives npos and substr keeps the whole text: "node1.example.com" and "node1"
// both give "node1".
std::string shortHost(const std::string &host)
{
    return host.substr(0, host.find('.'));
}

std::string lowered(std::string text)
{
    // tolower is undefined for negative values, so the lambda takes the byte as unsigned char.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return (char)tolower(c); });
    return text;
}

} // namespace

bool read_device_uuid(const char *device, std::string &uuid)
{
    static char program[] = "/sbin/blkid";
    static char o[] = "-o", value[] = "value", s[] = "-s", key[] = "UUID";
    std::string dev = device != nullptr ? device : "";
    char *argv[] = {program, o, value, s, key, dev.data(), nullptr};
    // The buffer starts as NULs and is read through c_str, so the text ends at the first NUL, not
    // at 12288 bytes.
    std::string out(12288, '\0');
    int status = 0;
    uuid.clear();
    if (kp_command_output(argv, 0, out.data(), out.size(), &status) != 0) return false;
    uuid.assign(out.c_str(), strcspn(out.c_str(), "\r\n"));
    return true;
}

int get_naturalId_info(const char *host, const char *assetName, char *naturalId)
{
    if (KP_DEBUG_ON(9)) debugprintf("%s() ENTER\n", __func__);
    // On both paths that return 0, naturalId is left unwritten; callers must check the result
    // before using it.
    if (host == nullptr || *host == '\0' || assetName == nullptr || *assetName == '\0') {
        if (KP_DEBUG_ON(5)) debugprintf("%s: Host or volume parameter is missing.", __func__);
        msg_print(198479, 55000, MSG_DEST_STDERR, "Unable to obtain the natural ID information.\n");
        traceExit();
        return 0;
    }
    std::string hostName = host;
    std::string identity;
    for (kp_fstab *entry = getfstab(nullptr); entry != nullptr; entry = entry->next) {
        if (entry->ent.mnt_dir == nullptr || strcmp(entry->ent.mnt_dir, assetName) != 0) continue;
        std::shared_ptr<libappcommon::linux_cluster_filesystem_info> clustered;
        if (libappcommon::find_linux_clustered_filesystem(assetName, clustered)) {
            std::shared_ptr<libappcommon::linux_cluster> cluster = libappcommon::get_linux_cluster_name();
            if (cluster && !cluster->name.empty()) hostName = cluster->name;
        }
        std::string uuid;
        if (!read_device_uuid(entry->ent.mnt_fsname, uuid)) {
            msg_print(201741, 55000, MSG_DEST_STDERR, "Unable to run blkid to generate the natural ID.\n");
            traceExit();
            return 0;
        }
        // A later entry may be mounted at the same directory, so the search goes on.
        if (uuid.empty()) continue;
        // Host "Node1.corp", UUID "AB-12" and asset "/Data" give "node1ab-12/data".
        identity = lowered(shortHost(hostName) + uuid + assetName);
        if (KP_DEBUG_ON(9)) debugprintf("identity value for asset %s : %s", assetName, identity.c_str());
        break;
    }
    if (identity.empty()) identity = lowered(shortHost(hostName) + assetName);
    std::string id = libappcommon::makeNaturalId("FILE_SYSTEM", 1, identity);
    snprintf(naturalId, NATURAL_ID_SIZE, "%s", id.c_str());
    if (KP_DEBUG_ON(9)) debugprintf("get_naturalId_info for asset %s : %s", assetName, naturalId);
    traceExit();
    return 1;
}
