// A recovery request's configuration: the appliance target, the backups to
// recover from and how, checked when made; the items to restore written to a
// file of their own; and the source instance kelrecover's command line is
// built from.
#pragma once

#include "agent/backup/catalogue/fwdbResponse.h"
#include "agentbase/json/JSONNode.h"

#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <list>
#include <string>

// What kelrecover's command line needs; owns the restore-items file.
struct fsRecoverySourceInstance {
    ~fsRecoverySourceInstance();

    std::string assetName;          // the destination for "IMAGE_LEVEL" and "FLR", else the source
    std::string clientName;         // the source's client name
    std::string keycofferFolder;    // the credential-store folder
    std::string restoreType;        // "restoreType"
    int32_t debugLevel = 0;         // Debug when "debugEnabled", else 0
    std::list<SourceEntry> sources; // transaction id and task id of each source, in request order
    std::string restoreItemsFile;   // the restore-items file, empty when none was written
};

class recoveryCfg
{
  public:
    // Reads the target of arguments' "restoreArguments"; throws on a missing
    // or empty mandatory value.
    explicit recoveryCfg(const libcpp::JSONNode &arguments);
    virtual ~recoveryCfg();

    // "ORIGINAL", hierarchy retained, not encrypted.
    void setDefaults();

    std::string zqHost;
    std::string devicePath;
    std::string username;
    std::string password; // as received
    bool aesEncrypted = false;
    int64_t parallelism = 0;
    bool debugEnabled = false;
    bool allowOverwrite = false;
    bool encryptionOverWire = false;
    std::string traceContext;
    std::string destinationAssetName;
    std::string sourceAssetName;
    std::string clientName;
    std::string transactionId;
    std::string tmpFolder; // the tmp folder with a slash
    std::string zqTag;
    std::string restoreType;
    std::string restoreLocation = "ORIGINAL";
    bool retainFolderHierarchy = true;
    std::string type;
};

class fsRecoveryCfg : public recoveryCfg
{
  public:
    // The whole request; a restore-items file that cannot be written throws
    // libcpp::APIException and leaves nothing behind.
    explicit fsRecoveryCfg(const libcpp::JSONNode &arguments);
    ~fsRecoveryCfg() override;

    boost::shared_ptr<fsRecoverySourceInstance> sourceInstance;
};
