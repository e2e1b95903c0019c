// The response file of a request-driven recovery.
//
// Main thread only.
#pragma once

#include "agent/backup/main/ErrorAlert.h"
#include "agent/recover/RecoveryRecords.h"
#include "agent/recover/RecoveryRequest.h"

#include <string>
#include <vector>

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
// The overall status of a request's results, as its response gives it:
// "CANCELED" when any record was cancelled, else "FAILURE" when none was
// recovered (or there is none), "PARTIAL_SUCCESS" when some were not, else
// "SUCCESS".
const char *recoveryOutcome(const std::vector<recover_chunked_asset_info> &results);
// The response file's path for requestPath.
std::string responseFilePath(const std::string &requestPath);
// The file-system name of the first cifs, nfs3 or nfs4 share in mountTable
// whose folder begins recoveryPath; "" when none or the table cannot be read.
std::string recoveryShare(const std::string &recoveryPath, const char *mountTable = "/proc/mounts");
