// A backup request's configuration: the data target on the appliance, the
// job parameters, the assets and the options of the "backupArguments"
// object, validated in a fixed order when the configuration is made.
#pragma once

#include "agent/backup/catalogue/fwdbResponse.h"
#include "agent/controller/AgentError.h"
#include "agentbase/json/JSONNode.h"

#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <list>
#include <map>
#include <string>

// One asset of the request: name, task identifier and two texts left empty;
// the backup report keeps the same record.
using fsBackupAsset = SourceEntry;

// The asset name of the one asset that must be backed up alone.
extern const char *const DisasterRecoveryAsset;

namespace libappbackup
{

// The data-target part of a backup configuration.
class backupCfg
{
  public:
    virtual ~backupCfg() = default;

    std::string subTechnology;       // "subTechnology"
    std::string zqHost;              // "zqHost"."value"
    std::string devicePath;          // "devicePath"
    std::string username;            // "username"
    std::string password;            // "password", as received
    std::string protectionTargetCA;  // "protectionTargetCA"
    bool aesEncrypted = false;       // whether the password is enciphered
    std::string zqTag;               // "zqTag"
    bool encryptionOverWire = false; // "encryptionOverWire"
    std::string backupLevel;         // "backupLevel"
    std::string backupLevelType;     // "backupLevelType"
    std::string traceContext;        // "traceContext"
};

} // namespace libappbackup

// The per-run view of the sources.
struct fsBackupSourceInstance {
    std::string label;                         // never filled: reads as "Filesystem"
    int32_t parallelism = 0;                   // session parallelism, low 32 bits; 0: none asked
    std::string commandLinePrefix;             // the "commandLineOpt" option, or empty
    std::string keycofferFolder;               // the credential-store folder
    int32_t debugLevel = 0;                    // Debug when "debugEnabled", else 0
    bool globalFilters = false;                // the request has "globalFilters"
    std::list<fsBackupAsset> assets;           // in request order
    bool disasterRecovery = false;             // an asset is DisasterRecoveryAsset
    std::map<std::string, bool> backupOptions; // the four options, preset false
};

class fsBackupCfg : public libappbackup::backupCfg
{
  public:
    // Reads and checks arguments' "backupArguments"; throws on the first
    // failure. Options that cannot be read become entries of errors.
    fsBackupCfg(const libcpp::JSONNode &arguments, AgentErrorList &errors);

    bool retentionLock = false;     // "retentionLock"
    int64_t sessionParallelism = 0; // "sessionParallelism"
    int64_t containerSize = -1;     // "containerSize", -1 when absent
    bool debugEnabled = false;      // "debugEnabled"
    bool autoPromote = true;        // "appSpecificParameters"."autoPromote"
    boost::shared_ptr<fsBackupSourceInstance> source;
};
