// The preparation of the backups a file-based recovery names: each turned
// into the work record it is recovered from, with its destination made.
//
// Main thread only.
#pragma once

#include "agent/recover/RecoverOptions.h"
#include "agent/recover/RecoveryRecords.h"
#include "agent/recover/RecoveryRequest.h"
#include "quillet/base/upath.h"

#include <list>
#include <string>
#include <vector>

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
