// The work of one kelsave run as the managing service hands it over: the
// work order of -I with its options and asset entries, the request file of a
// centrally started job, the filters, the progress handle on the agent bus,
// and the engine's record of every asset to back up, each under the new
// save-set identifier reserved for it on the data target.
//
// Thread safety: everything here runs on the program's main thread before
// the engine starts.
#pragma once

#include "agent/backup/main/BackupRun.h"
#include "agent/backup/main/WorkOrderReader.h"
#include "agent/backup/nas/fwdNasLibConn.h"
#include "quillet/base/ustring.h"
#include "quillet/fbb/backupfilters.h"
#include "quillet/fbb/savesetinfo.h"

#include <list>
#include <map>
#include <memory>
#include <stdint.h>
#include <string>
#include <vector>

// What the run adds to the engine's record of one asset.
struct AssetOptionExtras {
    std::string mountPath;    // "mountedOnPath"
    std::string mountVersion; // "mountVersion"
    std::string traceContext; // "assetTraceContext"
    std::string xattrFile;    // "xattrFile"
    int switches[3] = {1, 0, 1};
    int prefetchers = 0, prefetchMb = 16, prefetchFileSizeKb = 256;
};

// One asset of the work order as the response reports it; the reason is
// empty for an asset that is backed up.
struct AssetResultEntry {
    std::string assetName, taskId, naturalId, reason;
};

struct BackupWork {
    BackupWork() = default;
    BackupWork(const BackupWork &) = delete;
    BackupWork &operator=(const BackupWork &) = delete;
    ~BackupWork();

    std::unique_ptr<WorkOrderReader> workOrder; // the work order of -I, when given
    std::string requestPath;                    // the request file of a central run
    bool central = false;                       // the managing service started the job
    std::string agentBusText;                   // {"agentBus": ...}; empty: none
    uint16_t progressFrequency = 2;             // progress bytes frequency of the bus
    BackupFilters filters;
    std::map<ustring, savesetinfo *> optionRecords;  // by new save-set id; owned
    std::map<std::string, AssetOptionExtras> extras; // by new save-set id
    std::vector<std::string> assetNames;             // of the accepted entries, in order
    std::list<AssetResultEntry> assetResults;        // every entry, in work-order order
    std::shared_ptr<fwdNasLibConn> nas; // from "naslibParams"; null without; shared with the engine
};

// Reads the request file and the work order, opens the progress handle and
// announces the run; throws after reporting (the general error file and,
// unless -H, a "FAILURE" publication per asset).
void read_work_order(BackupRunContext &ctx, BackupWork &work);
// Reads the work-order file of the front state into work and takes its
// trace context and agent bus.
void read_trace_context(BackupWork &work, BackupRunContext &ctx);
// The expected size in bytes the work order gives an asset ("sizeInBytes"):
// the whole text a finite number from 0 to below 2^63, else std::invalid_argument
// naming the asset.
double asset_size_bytes(const std::string &text, const std::string &asset);
// Applies the work order's options and makes the engine's record of every
// entry that is backed up, under a newly reserved save-set identifier.
void read_backup_options(BackupRunContext &ctx, BackupWork &work);
// The NAS connection parameters of the work order's "naslibParams".
void read_nas_parameters(BackupRunContext &ctx, BackupWork &work);
// Removes from the data target what every asset that did not succeed (status
// other than 1) left under its save-set identifier, and its local record
// file; fills the standard arguments of its alert first. Never throws.
void remove_failed_asset_files(BackupRunContext &ctx, std::map<ustring, savesetinfo *> &results);
// The size a backup of the asset at path is expected to have, also stored
// as the record's expected bytes.
double estimate_backup_size(BackupRunContext &ctx, savesetinfo &record, const std::string &path);
