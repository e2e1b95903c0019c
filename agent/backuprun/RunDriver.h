// One kelsave run after its front: the work order and options turned into
// the engine's attributes, the assets divided between the file-based engine
// and the block-based path, the engine run, and the end of the run: the
// per-asset results, the summary in the log, the final status and
// statistics on the agent bus, the catalogue synchronised and the response
// file beside the work order.
//
// Thread safety: everything here runs on the program's main thread; the
// engine starts its own threads inside its run and has ended them when the
// run returns.
#pragma once

#include "agent/backup/main/BackupRun.h"
#include "agent/backup/main/ErrorAlert.h"
#include "agent/backuprun/WorkOrder.h"
#include "quillet/base/ustring.h"
#include "quillet/fbb/savesetinfo.h"

#include <list>
#include <map>
#include <stdint.h>
#include <string>
#include <vector>

// What one asset of the run came to.
struct AssetResult {
    std::string assetPath, saveSetId, taskId, naturalId;
    uint64_t size = 0;
    int level = 0;     // 1 incremental, 0 full
    int fileBased = 1; // 0 block-based
    int status = 0;    // savesetinfo's: 0 failed, 1 succeeded, 3 cancelled, 13 invalid
    uint64_t excludedFiles = 0, excludedFolders = 0;
    uint64_t preCompressed = 0, postCompressed = 0;
    uint64_t duration = 0; // cumulative, in 100-nanosecond units
    uint64_t transferred = 0;
    int64_t startTime = 0, endTime = 0;
    uint64_t dataSkipFiles = 0, dataSkipFolders = 0, aclSkipFiles = 0, aclSkipFolders = 0;
    uint64_t files = 0, folders = 0;
    uint64_t failedEntries = 0;          // entries not backed up (files not read, folders not listed)
    uint64_t keptFiles = 0;              // files read, or settled from the previous backup
    uint64_t keptBytes = 0;              // bytes read from the source
    std::vector<std::string> containers; // paths of the container files on the appliance
    std::string recordFile;              // path of the record file on the appliance; may be empty
    ErrorAlert alert;
    bool published = false;
};

// Every asset of a run, by save-set identifier.
struct RunResults {
    size_t assetCount = 0;
    std::map<std::string, AssetResult> records;
};

// True when the alert has a code or a message.
bool has_alert(const ErrorAlert &a);
// For a disaster-recovery asset (a path that begins "DISASTER_RECOVERY:",
// in any case): the record's kind 1 and mount type ("SSR" when
// "DFA_SI_DR_SSRONLY" is "TRUE", else "BMR"), "CONTINUE_ON_ACCESS_DENIED"
// "FALSE" in attrs and the boot-configuration copy's folder under the
// temporary folder. False, with nothing changed, for any other path.
bool prepare_disaster_recovery(attrlist *attrs, savesetinfo &record, const std::string &path);
// The local date and time text of a save time, as alerts name it.
std::string save_time_text(int64_t t);

// Copies every engine state into results.
void collect_engine_results(RunResults &results, const std::map<ustring, savesetinfo *> &engine);
// The summary lines of the run in the log.
void print_summary(const RunResults &results, const std::list<std::string> &invalid);
// Each asset's final status and statistics on the agent bus, once per
// asset; nothing for the null job identifier. Never throws.
void publish_final_status(RunResults &results, const std::string &jobIdText);
// The response file beside the work order (see the path below); ctx and
// entries null for an early failure, which writes "FAILURE". The status
// of the whole job counts the entries: any skipped, failed or invalid one
// makes it "PARTIAL_SUCCESS", a cancelled one "CANCELED", none left
// "FAILURE"; every asset kept, one of them with entries not backed up,
// "SUCCESS_WITH_WARNINGS". Returns the path written, empty when it could not be.
std::string write_response(const std::string &workOrderPath, const RunResults *results, BackupRunContext *ctx,
                           const ErrorAlert *alert, const std::list<AssetResultEntry> *entries);
// The export a network mount's device names, as the work order's
// "naslibExppath" gives it: "/export" of NFS "server:/export" (type "nfs",
// "nfs4"), "/share" of SMB "//server/share" (type "cifs", "smb3"; lower-cased),
// without trailing slashes. Empty for a mount of any other kind, of which the
// host cannot tell the share.
std::string nas_mounted_export(const std::string &type, const std::string &device);
// The status number of the whole job (BackupReportStatus::Status2String) for
// the entries and the results.
int job_status(const RunResults *results, const std::list<AssetResultEntry> *entries);
// "job.json" gives "job_response.json": everything from the last ".json" on is replaced.
std::string response_file_path(const std::string &workOrderPath);

// The asset of record backed up as one engine sub-asset per slice (a crawl
// database of its files on the appliance, with its size): slice i is named
// the asset path (i = 0) or the path, "/_" and i, and carries the slice's
// size and its own name, which is the crawl database the engine walks and,
// in an incremental, its change list. On failure the asset keeps no
// sub-asset and is backed up whole, after the message saying so.
void add_slice_backups(BackupRunContext &ctx, savesetinfo &record, const std::string &ssid,
                       const std::list<std::pair<std::string, int64_t>> &slices);

// One engine run of the assets of records, up to "maxstreams" of them at
// once; their outcome goes into results, the files of a failed backup are
// removed. The engine's exit code.
int run_file_based_engine(BackupRunContext &ctx, BackupWork &work,
                          const std::vector<const savesetinfo *> &records, RunResults &results);
// The reaction to SIGINT, SIGTERM and SIGPIPE that the program routed through
// the engine's frame. Each engine run's frame stops the routing when it ends,
// so the run routes the signals to it again for the next asset. Null: none.
void set_quit_signal_reaction(void (*reaction)(int));

// One run: 0 when every asset succeeded, else 1 or the engine's non-zero
// exit code. A standard exception of the run is reported here (the error
// line, the general error file, a "FAILURE" publication per asset, the
// response file) and gives 1.
int run_backup(BackupRunContext &ctx, BackupWork &work);
// A stop (the quit flag) taken after every backup of the run was committed,
// and not yet told: says the run finished and its backups are kept. Once.
void tell_finished_despite_stop();
