// WorkOrderReader: the work order the controller hands the backup program
// (the JSON file of -I): its backup options, read at construction, and a
// cursor over its asset entries ("container").
//
// Thread safety: one reader is used by one thread.
#pragma once

#include "agent/backup/main/InvalidJson.h"
#include "agentbase/json/JSONNode.h"

#include <stdint.h>
#include <string>

class WorkOrderReader
{
  public:
    // Reads the work order at path. Throws InvalidJson when it cannot be read
    // as a work order (no "version" included), UnsupportedJsonVersion when
    // its version is not "1.0".
    explicit WorkOrderReader(const std::string &path);

    // Positions the cursor on the first asset entry and reads it; any
    // failure (no "container" array, an empty one, a bad entry) is InvalidJson.
    void begin_assets();
    // Reads the entry at index into the current asset entry; a bad entry
    // throws the extractor's exception.
    void read_asset();

    // The current asset entry.
    bool createContainer = false;    // "createContainer": the text "true"
    std::string containerName;       // "containerName"
    std::string assetName;           // "assetName"
    std::string naturalId;           // "naturalId"
    std::string ssid;                // "ssid", the save-set id
    std::string taskId;              // "taskId"
    std::string sizeInBytes;         // "sizeInBytes", as text
    std::string mountedOnPath;       // "mountedOnPath"
    std::string mountType;           // "mountType"
    std::string mountVersion;        // "mountVersion"
    std::string assetTraceContext;   // "assetTraceContext"; may be empty
    std::string xattrFile;           // "xattrFile"; may be empty
    std::string maxPrefetchers;      // "maxprefetchers" of the asset, as text; may be empty
    std::string maxPrefetchMemory;   // "maxprefetchmb" of the asset, as text; may be empty
    std::string maxPrefetchFileSize; // "maxprefetchfilesizekb" of the asset, as text; may be empty

    // The cursor: the protocol is begin_assets, then while index < size use
    // the entry, add 1 to index and read_asset again while index < size.
    uint64_t index = 0;
    uint64_t size = 0;

    libcpp::JSONNode root;    // the whole work order; the run reads "agentBus" and "naslibParams" from it
    libcpp::JSONNode element; // the current asset entry's object
    libcpp::JSONNode assets;  // the "container" value

    // The work order's options.
    std::string version;                           // "version", "1.0"
    bool encryptionOverWire = false;               // "encryptionOverWire"
    std::string encryptionLevel;                   // "encryptionLevel"
    bool continueOnAccessDenied = true;            // "continueOnAccessDenied"
    bool continueOnAclsDenied = true;              // "continueOnAclsDenied"
    bool persistSkipItems = false;                 // "persistSkipItems"
    bool retainMetarec = true;                     // "retainMetarec"
    int32_t maxPrefetchMemoryMb = 16;              // "maxprefetchmb"
    int32_t maxPrefetchFileSizeKb = 256;           // "maxprefetchfilesizekb"
    int32_t maxPrefetchersCount = 0;               // "maxprefetchers"
    int32_t continueOnFileNameLenLimitReached = 0; // "continueOnFileNameLenLimitReached"
    std::string traceContext;                      // "traceContext"
};

// The agent readers' text conventions.
namespace workorder
{
// A text flag: true only for the exact text "true".
bool text_flag(const std::string &text);
// A text number: a decimal 32-bit integer after optional blanks and a sign,
// trailing characters ignored. Throws InvalidJson when there are no digits
// or the value lies outside the 32-bit range.
int32_t text_number(const std::string &text);
} // namespace workorder
