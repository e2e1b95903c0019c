// The "getpreferrednode" command: on a Linux high-availability cluster, each
// clustered file-system asset of the request goes to the node, among those
// its file system is active on, that has the fewest assets so far; the
// answer lists the assets' natural ids by node. Outside a cluster (or when
// the cluster cannot be read) the answer's list is empty.
//
// Made, run and dropped by kelcon's main thread.
#pragma once

#include "agent/controller/Command.h"

#include <list>
#include <map>
#include <string>

class PreferredNodeCommand : public Command
{
  public:
    explicit PreferredNodeCommand(const libcpp::JSONNode &request) : Command(request) {}
    ~PreferredNodeCommand() override = default;

    // Reads "arguments"."assetNodeInfo" into assetNaturalIdMap; throws the
    // JSON node exception or the extractor's when it is missing, empty or
    // malformed.
    void parse() override;
    // populatePreferredNodeMap.
    void execute() override;
    // {"response": {"preferredNodeInfo": [...]}, "errors": []}.
    libcpp::JSONNode result() override;

    // Reads the cluster's file systems and assigns the assets to nodes.
    void populatePreferredNodeMap();
    // Adds asset name -> natural id; a name already present keeps its first id.
    void addAssetNaturalId(const std::string &name, const std::string &naturalId);
    // Fills preferredNodeMap from mount directory -> nodes it is active on.
    void assignPreferredNodes(const std::map<std::string, std::list<std::string>> &mountNodes);

    const std::map<std::string, std::string> &assets() const { return assetNaturalIdMap; }
    const std::map<std::string, std::list<std::string>> &preferredNodes() const { return preferredNodeMap; }

  private:
    std::map<std::string, std::string> assetNaturalIdMap;           // asset name -> natural id
    std::map<std::string, std::list<std::string>> preferredNodeMap; // node -> ids, in assignment order
    std::list<std::string> naturalIdList;                           // the ids of the element being read
};
