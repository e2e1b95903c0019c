// What a file-based recovery settles before any backup is prepared: how
// existing files at the destination are treated, where the data goes, and
// how the data target is reached (the connection settings and an opened
// appliance or cloud target manager). The command-line road's entry also
// opens the process-wide data-target connection and reads the -I file list.
//
// The appliance password is kept readable in the recover attribute
// BXR_DFA_SI_ZQ_PASSWORD on both roads (given on the command line, or taken
// from the credential store); the connection settings copy it and zero it
// when they are released.
//
// Runs on the main thread.
#pragma once

#include "agent/recover/RecoverOptions.h"
#include "agent/recover/RecoveryRecords.h"
#include "agentbase/agentbus/agentbus.h"
#include "quillet/base/upath.h"
#include "quillet/base/ustring.h"

#include <vector>

class zqr_target_mgr;

// Fills options (answer policy, destination, rename stamp) and params (from
// the BXR_DFA_SI_* attributes) and opens the target manager into
// *managerSlot. answer is the -i letter (either case) or 0. 0, or -1 with
// the reason printed.
int setupRecoveryConnection(const char *destination, bool fileLevel, char answer,
                            zqr_target_mgr **managerSlot, RecoverOptions &options, DataTargetParams &params);

// Create, initialise and open an appliance or a cloud target manager from
// params; on success the slot holds it and params.connectionHandle is set,
// on failure the slot is null.
bool openZqTargetManager(zqr_target_mgr **managerSlot, DataTargetParams &params);
bool openCloudTargetManager(zqr_target_mgr **managerSlot, DataTargetParams &params);

// The command-line road's set-up: the process-wide data-target connection,
// setupRecoveryConnection for a file-level recovery, the job identifier and
// bus settings in options, and the file list when fileLevel is set. On
// failure nothing stays open. 0 or -1.
int openRecoveryConnection(const char *destination, const char *backupTime, const char *assetName,
                           const char *client, char answer, const char *fileListPath,
                           AgentBusHandle *agentBus, DataTargetParams &params, RecoverOptions &options,
                           RecoveryResult &result, zqr_target_mgr **managerSlot, std::vector<upath> &fileList,
                           ustring &startTime);

// Reads the -I list (a path, or "stdin"/"-" for standard input) into
// fileList, turning the staging paths of a browse mount back into the
// asset's paths. 0, or -1 when the list cannot be opened (alert ARF0025 in
// result).
int readRecoverFileList(const char *fileListPath, std::vector<upath> &fileList, const char *backupTime,
                        const char *assetName, const char *client, RecoveryResult &result);
