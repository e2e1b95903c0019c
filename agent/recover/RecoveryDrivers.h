// The drivers of a file-based recovery: the preparation of the named backups
// into work records, the command-line run that recovers them one after the
// other, the request-driven run that recovers a JSON request's containers in
// batches on the restore pool, and the response file of a request.
//
// The drivers run on the main thread; only the pool's workers (one per
// stream) run records of a batch, and the driver touches the results and
// the summary between batches.
#pragma once

#include "agent/common/agentbus/agentbus.h"
#include "agent/recover/RecoverOptions.h"
#include "agent/recover/RecoveryRecords.h"
#include "agent/recover/RecoveryRequest.h"
#include "quillet/base/ustring.h"
#include "quillet/base/upath.h"

#include <deque>
#include <list>
#include <string>
#include <vector>

// ---- backup preparation ----

// Turns each backup of backupIds (may be null: none) into a work record:
// a RecoveryJob for a backup of metadata version 2 or lower, else (and in
// the Oruvel layout) a recover_chunked_asset_info, each with its own copies
// of options and target and its local metadata copy. tag names the storage
// folder when BXR_DFA_SI_ZQTAG is not set. files are the paths to recover;
// request (may be null) gives task identifiers and trace contexts. Alerts
// of failed backups go into summary.alert. The number of backups that
// failed; those leave no record.
int prepareBackups(const std::vector<std::string> *backupIds, const std::string &tag, RecoverOptions options,
                   DataTargetParams target, const std::vector<upath> &files, std::vector<RecoveryJob> &jobs,
                   std::list<recover_chunked_asset_info> &tasks, const RecoveryRequest *request,
                   RecoveryResult &summary);
// Settles the job's destination folder (ending in '/') into
// options.targetPath, checks that it is writable and makes it when missing.
bool createRestoreTarget(RecoveryJob &job);

// ---- command-line recovery run ----

// Recovers the task records, then the jobs, in the calling thread and keeps
// the counters, times, status and alert of the run in summary. startTime is
// the decimal start of the run. 0 when every backup was recovered, else -1.
int runRecoveryJobs(std::list<recover_chunked_asset_info> &tasks, std::vector<RecoveryJob> &jobs,
                    RecoveryResult &summary, const ustring &startTime);
// Runs each task record; a record's status is 0 after success, -1 after failure.
int runTaskList(std::list<recover_chunked_asset_info> &tasks);
// Whole-backup and file-level runs of the queued jobs; the queue is emptied.
int runImageJobs(std::deque<RecoveryJob> &queue, RecoveryResult &summary);
int runFileLevelJobs(std::deque<RecoveryJob> &queue, RecoveryResult &summary);
// Rewrites every file location of every job into its destination path; an
// existing destination is renamed "<path>-<backup time>-<rename stamp>"
// unless the options overwrite or restore to the source.
void mapJobDestinations(std::vector<RecoveryJob> &jobs);

// ---- request-driven recovery ----

// Recovers the request's containers in batches of streamCount (limited to
// 1..8 and the container count) into destination. Every record run, or
// failed before its run, is appended to results (status -1 for a failure).
// 0 on success; -1 when a batch failed or the data target cannot be
// reached; the number of containers whose preparation failed when any did
// (the other containers are still recovered); the set-up's -1.
int runRecoveryRequest(const char *destination, char answer, int32_t streamCount,
                       const RecoveryRequest &request, AgentBusHandle *agentBus, bool keepHierarchy,
                       std::vector<recover_chunked_asset_info> &results, RecoveryResult &summary);
// Prepares the one container of request and queues its records in pending;
// records that cannot be recovered go into results as failed. The failure
// count of the preparation.
int prepareRequestBatch(const char *destination, const RecoveryRequest &request,
                        std::vector<recover_chunked_asset_info> &results, AgentBusHandle *agentBus,
                        bool keepHierarchy, const DataTargetParams &target, RecoverOptions &options,
                        std::deque<recover_chunked_asset_info> &pending, RecoveryResult &summary);
// Settles and makes the record's destination folder below destination;
// false with the record's alert set when it cannot.
bool buildRecoveryPathname(recover_chunked_asset_info &record, const ustring &destination,
                           const std::string &assetSourcePath);

// ---- response file ----

// Writes the response of a request-driven recovery beside requestPath
// ("<request without .json>_response.json"); a failed run without an alert
// gets ARF0001 with the last recorded message. Throws
// libcpp::JSONNode::JSONNodeException when the file cannot be written.
void writeResponseFile(const std::string &requestPath, const std::string &backupIdText, bool failed,
                       const std::vector<recover_chunked_asset_info> &results, RecoveryResult &summary,
                       const RecoveryRequest *request, const std::string &destination);
// Writes the response object of results to responsePath, replacing it whole.
void writeRecoveryResponse(const std::string &responsePath,
                           const std::vector<recover_chunked_asset_info> &results,
                           const std::string &assetRecoveryPath, const std::string &commandLine,
                           const ErrorAlert &alert);
// The response file's path for requestPath.
std::string responseFilePath(const std::string &requestPath);
// The file-system name of the first cifs, nfs3 or nfs4 share in mountTable
// whose folder begins recoveryPath; "" when none or the table cannot be read.
std::string recoveryShare(const std::string &recoveryPath, const char *mountTable = "/proc/mounts");
