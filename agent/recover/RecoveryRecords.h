// The plain records a file-based recovery carries its data in: the data
// target's connection settings with the cloud block, the parameters of one
// backup, the outcome block, and the two work records of one backup (the
// command-line road's RecoveryJob and the task road's
// recover_chunked_asset_info).
//
// All are value types, copied member by member; each copy is used by one
// thread. Copies of a DataTargetParams share one CloudParams block.
#pragma once

#include "agent/backup/main/ErrorAlert.h"
#include "agent/recover/RecoverOptions.h"
#include "quillet/base/ustring.h"
#include "quillet/container/ucontainer.h"
#include "quillet/direlem/direlem.h"
#include "quillet/base/upath.h"
#include "quillet/restore/file_index.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

// The cloud tier's settings, from the DFA_SI_CLOUD_* attributes.
struct CloudParams {
    std::string region;
    std::string bucket;
    std::string buffer;
    std::string connectionPath;
    std::string provider;
    std::string storageClass;
    std::string endpoint;
    std::string proxyHost;
    std::string proxyPort;
    std::string proxyUser;
    std::string proxyPassword;
    std::string proxyScheme;
    std::string proxyCert;
    std::string credential;
};

// The connection settings of the data target.
class DataTargetParams
{
  public:
    DataTargetParams() = default;
    DataTargetParams(const DataTargetParams &) = default;
    DataTargetParams &operator=(const DataTargetParams &) = default;
    // Overwrites this copy's clear password with zeros.
    ~DataTargetParams();

    std::string host;                         // appliance host (BXR_DFA_SI_ZQ_HOST)
    std::string user;                         // appliance user (BXR_DFA_SI_ZQ_USER)
    std::string password;                     // appliance password in clear
    std::string devicePath;                   // storage-unit path (BXR_DFA_SI_DEVICE_PATH)
    std::string encryptionStrength;           // "NONE" or ENCRYPTION_STRENGTH
    int32_t clientInstance = 0;               // the appliance client library's instance; 0 for none
    int32_t connectionHandle = 0;             // the opened target manager's connection
    std::shared_ptr<const CloudParams> cloud; // only with DFA_SI_USE_CLOUD "True"; shared by copies
};

// The parameters of one backup.
struct BackupParams {
    ustring taskId;        // task of the backup within the job
    ustring naturalId;     // the asset's natural identifier
    ustring containerName; // backup time + ".ss"; empty on the task road
    ustring storageFolder; // folder of the backup on the storage unit
    ustring backupTime;    // the backup's identifier as the caller named it
    ustring assetName;     // the asset's source path, without one trailing '/'
    double totalBytes = 0; // the backup's size from the catalogue
    ustring traceId;       // trace context of the backup
};

// The outcome of a recovery.
class RecoveryResult
{
  public:
    // Counters to 0, texts empty, no alert.
    void reset();

    uint64_t fileCount = 0;       // files restored
    uint64_t folderCount = 0;     // folders restored
    uint64_t elapsedTime = 0;     // elapsed seconds
    uint64_t sizeInBytes = 0;     // bytes written
    uint64_t duration = 0;        // seconds of data transfer
    uint64_t dataTransferred = 0; // bytes transferred
    uint64_t progressedBytes = 0; // bytes counted by the progress messages
    uint64_t sizeEstimate = 0;    // expected size of the recovery
    ustring startTime;            // decimal seconds since the epoch
    ustring endTime;              // decimal seconds since the epoch
    ustring status;               // "SUCCESS", "FAILURE", "CANCELED", ...
    ustring subStatus;            // "CANCEL_DENIED", "CANCEL_COMPLETED" or empty
    ErrorAlert alert;             // coded error of the recovery
    // The elements the recovery was asked for, and what became of them:
    // restored, failed, or left to a later step (folders whose attributes
    // come last). They add up for a recovery that went through.
    uint64_t askedCount = 0;
    uint64_t restoredCount = 0;
    uint64_t failedCount = 0;
    uint64_t skippedCount = 0;
    // Entries already at the destination: kept as they were, or replaced by
    // the recovered one; and the recovered ones written under a new name
    // beside those kept.
    uint64_t keptCount = 0;
    uint64_t replacedCount = 0;
    uint64_t renamedCount = 0;
    std::string renamedTo; // the first of those, where it was written
    // One more recovered under a new name, at path.
    void noteRenamed(const std::string &path)
    {
        renamedCount++;
        if (renamedTo.empty()) renamedTo = path;
    }
    // Adds the renamed entries of another result.
    void addRenamed(const RecoveryResult &other)
    {
        renamedCount += other.renamedCount;
        if (renamedTo.empty()) renamedTo = other.renamedTo;
    }
};

// One backup on the command-line road.
struct RecoveryJob {
    ustring backupTime;                                  // the backup identifier
    int32_t status = 0;                                  // 0, or -1 when the job failed
    std::vector<file_index_file_location> fileLocations; // the selected files; empty: the whole backup
    DataTargetParams target;
    ustring metadataPath; // the local copy of the backup's metadata database
    BackupParams backup;
    RecoverOptions options;
    RecoveryResult result;
};

// One container of a backup on the task road.
struct RecoverContainer {
    ucontainer::basep container; // counted handle, empty until opened
    int32_t hasData = 0;         // the container holds data
    ustring name;                // its file name
    int64_t size = 0;            // its size in bytes
};

// One backup on the task road, and afterwards its outcome.
struct recover_chunked_asset_info {
    recover_chunked_asset_info() { files.reserve(1); }

    ustring backupId;   // the backup's identifier (the backup time of backup)
    int32_t status = 0; // 0, or -1 when its preparation or restore failed
    DataTargetParams target;
    ustring metadataPath;                           // the local copy of the file index
    std::vector<upath> files;                       // requested files; empty: the whole backup
    std::map<int32_t, RecoverContainer> containers; // by container number
    std::map<ustring, ustring> renames;             // target path -> renamed path
    DIRELEM root;                                   // root folder element of the backup
    BackupParams backup;
    RecoverOptions options;
    RecoveryResult result;
};
