// Cursors over the JSON arrays other agent readers meet: an include list's
// "elements", the controller's "assetInfo" records and an asset's
// "filePathHash"; and the agent-bus text made of an "agentBus" value.
//
// The cursor protocol: begin positions on element 0 and reads it; the caller
// repeats while index < size: use the current values, add 1 to index, and
// while index is still below size call read_current again.
//
// Thread safety: a cursor is used by one thread; it borrows the document it
// walks, which the caller keeps alive.
#pragma once

#include "agent/backup/main/InvalidJson.h"
#include "agentbase/json/JSONNode.h"

#include <stdint.h>
#include <string>

// The "elements" of an include-list object, each {"excludeFolder", "type",
// "action", "path"}, all strings.
class IncludeListReader
{
  public:
    explicit IncludeListReader(const libcpp::JSONNode &node);
    // Element 0; an absent or empty array or a bad element is InvalidJson.
    void begin();
    // The element at index; a bad element throws the extractor's exception.
    void read_current();

    std::string path;           // "path"
    int32_t actionKind = 0;     // 0 for the action "add", 1 otherwise
    int32_t entryKind = 0;      // 0 for the type "directory", 1 otherwise
    bool excludeFolder = false; // "excludeFolder": the text "true"
    uint64_t index = 0;
    uint64_t size = 0;
    libcpp::JSONNode node;    // the include-list object
    libcpp::JSONNode element; // the current element
    libcpp::JSONNode array;   // "elements"
};

// The controller's asset records, each {"assetObject": {"name"},
// "assetTraceContext" (optional), "taskId"}.
class AssetInfoReader
{
  public:
    // array: the records' JSON array, borrowed (may be null: begin fails).
    explicit AssetInfoReader(json_t *array);
    // Element 0; an absent or empty array or a bad element is InvalidJson.
    void begin();
    // The element at index; a bad element throws the extractor's exception.
    void read_current();

    std::string assetName;         // "assetObject" "name"
    std::string taskId;            // "taskId"
    std::string assetTraceContext; // "assetTraceContext"; may be empty
    uint64_t index = 0;
    uint64_t size = 0;
    libcpp::JSONNode element; // the current element
    libcpp::JSONNode array;   // the records
};

// The "filePathHash" of an asset object, each {"sizeInBytes" (JSON integer),
// "recFileName"}.
class FilePathHashReader
{
  public:
    explicit FilePathHashReader(const libcpp::JSONNode &node);
    // Element 0; failures are the extractor's exceptions, not wrapped.
    void begin();
    // The element at index; failures are the extractor's exceptions.
    void read_current();

    std::string fileName; // "recFileName"
    int64_t fileSize = 0; // "sizeInBytes"
    uint64_t index = 0;
    uint64_t size = 0;
    libcpp::JSONNode node;    // the asset object
    libcpp::JSONNode element; // the current element
    libcpp::JSONNode array;   // "filePathHash"
};

// The compact text {"agentBus": value} that hands the agent bus on.
class AgentBusReader
{
  public:
    // value: the "agentBus" value, borrowed; null throws the JSON builder's
    // NodeCreationFailure "No previously rendered JSON was provided.".
    explicit AgentBusReader(json_t *value);
    const std::string &text() const { return text_; }

  private:
    json_t *value_;    // borrowed
    std::string text_; // the rendered object
};
