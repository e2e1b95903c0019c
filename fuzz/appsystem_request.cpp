// kelcon's "getpreferrednode", "APPLICATION_SYSTEM_QUERY" and "discovery" of
// "APPLICATION_SYSTEMS" requests over any request, read as the commands read
// them: the preferred-node command places the assets it read on file
// systems named after them and renders its answer, the query renders its
// status, the discovery reads its task; each ends in a result or one of the
// readers' exceptions. Neither the cluster nor the host is looked at.
#include "agent/controller/ApplicationSystemDiscoverCommand.h"
#include "agent/controller/ApplicationSystemQueryCommand.h"
#include "agent/controller/PreferredNodeCommand.h"
#include "fuzz/fuzzinput.h"

#include <exception>
#include <jansson.h>
#include <stdlib.h>
#include <sys/stat.h>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    kpfuzz::install_root("appsystem");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    json_error_t err;
    json_t *doc = json_loadb(reinterpret_cast<const char *>(data), size, 0, &err);
    if (doc == nullptr) return 0;
    libcpp::JSONNode request(doc, true);
    try {
        PreferredNodeCommand preferred(request);
        preferred.parse();
        kpfuzz::check(!preferred.assets().empty(), "a read request names an asset");
        // Every asset's file system active on two nodes of names taken from the assets.
        std::map<std::string, std::list<std::string>> mounts;
        for (const auto &asset : preferred.assets())
            mounts[asset.first] = {asset.second, preferred.assets().begin()->first};
        preferred.assignPreferredNodes(mounts);
        size_t placed = 0;
        for (const auto &node : preferred.preferredNodes())
            placed += node.second.size();
        kpfuzz::check(placed == preferred.assets().size(), "every asset is placed once");
        libcpp::JSONNode answer = preferred.result();
        kpfuzz::check(json_is_object(answer.Value()), "the preferred-node answer is an object");
    } catch (const std::exception &) {
    }
    try {
        ApplicationSystemQueryCommand query(request);
        query.parse();
        libcpp::JSONNode answer = query.result();
        kpfuzz::check(json_is_object(answer.Value()), "the query answer is an object");
    } catch (const std::exception &) {
    }
    try {
        ApplicationSystemDiscoverCommand discover(request);
        discover.parse();
    } catch (const std::exception &) {
    }
    return 0;
}
