// The command-line road of a file-based recovery: the prepared backups
// recovered one after the other in the calling thread.
//
// Main thread only.
#pragma once

#include "agent/recover/RecoveryRecords.h"
#include "quillet/base/ustring.h"

#include <deque>
#include <list>
#include <vector>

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
