// The recovery request of kelrecover: the request file named by -j or the
// controller's recovery job file, read into one RecoveryRequest with every
// member's presence and JSON type checked before it is stored.
//
// A request is loaded once per process on the main thread and only read
// afterwards; readSymlinks fills a caller's map and changes nothing.
#pragma once

#include "agent/recover/RecoveryErrMsgException.h"
#include "agentbase/json/JSONNode.h"

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>

// The request's own values (the request file's root keys; in a job file
// "restoreParameters" gives the last four).
struct RequestMetadata {
    std::string version;           // "1.0"
    int32_t level = 0;             // 1 file level ("Flr"), 0 image ("Image")
    std::string assetSourcePath;   // never empty once read
    std::string assetRecoveryPath; // where the files go
    std::string flrTimestamp;      // read at file level only
    bool encryptionOverWire = false;
    std::string encryptionLevel;
    std::string traceContext;
};

// One file of an asset.
struct RequestFile {
    std::string fileName;
    std::string second; // left empty by the reader
    int32_t fileSize = 0;
};

// One asset (container) to recover from.
struct RequestAsset {
    std::string taskId;
    std::string naturalId;
    std::string ssid;
    int32_t size = 0; // 0 for an asset of a job file
    std::string assetName;
    std::string clientName;
    std::list<RequestFile> files; // file level only
    std::string assetTraceContext;
};

// The object store of a job file whose source is "CLOUD".
struct RequestCloud {
    std::string region;
    std::string cloudUnitBucketName;
    std::string cert;
    std::string connectionPath;
    std::string provider; // the source's "subType"
    std::string storageClass;
    std::string endPoint;
    std::string proxyHost;
    int64_t proxyPort = 0;
    std::string proxyUsername;
    std::string proxyPassword; // Base64, decoded only where it becomes an attribute
    std::string proxyScheme;
    std::string proxyCert;
    std::string restoreType;
    std::string credential;
};

class RecoveryRequest
{
  public:
    // Reads and parses the file at path; RecoveryErrMsgException when it cannot be read.
    explicit RecoveryRequest(const std::string &path);
    // A working copy sharing document, with metadata and agentBus copied; nothing else is set.
    RecoveryRequest(const std::string &path, const libcpp::JSONNode &document,
                    const RequestMetadata &metadata, const std::string &agentBus);

    // The request file: metadata, containers and agent bus of the root.
    void parseFileLevelRequest();
    // The job file: "arguments" with its "type" and "restoreArguments".
    void parseJobRequest();
    // map = "symLinksInfo" as srcPath -> targetPath (a later source path wins), cleared first.
    void readSymlinks(std::map<std::string, std::string> &map) const;

    std::string path;          // the file read
    libcpp::JSONNode document; // the parsed file
    RequestMetadata metadata;  // see RequestMetadata
    std::list<RequestAsset> assets;
    std::unique_ptr<RequestCloud> cloud; // only for a "CLOUD" source of a job file
    std::string agentBus;                // compact {"agentBus": ...}
    std::string type;                    // the job file's "arguments"."type"
    std::string formatType;              // the job file's "restoreParameters"."formatType"

  private:
    void readMetadata(json_t *root);
    void readAssets(json_t *root);
    void readFileList(json_t *container, RequestAsset &asset);
    void readSourceDestinationInfo(json_t *restoreArguments);
    void readSourceLocationInfo(json_t *restoreArguments);
    void readAgentBus(json_t *object);
};

// A decimal 32-bit number at the start of text (leading blanks skipped, up to
// the first character that cannot continue it); 0 without one, the nearest
// limit beyond the range.
int32_t requestNumber(const std::string &text);

// Loads the request into slot: from requestPath when one is given (false,
// with the slot empty and the reason printed, when it fails), else from the
// controller's "recovery_<jobId>.json" in the install's tmp folder when
// that exists (true even when reading it stopped part-way, the reason
// printed). True without loading anything when neither is given.
bool load_recovery_request(const char *requestPath, const std::string &jobId,
                           std::unique_ptr<RecoveryRequest> &slot);
