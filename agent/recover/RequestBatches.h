// The request road of a file-based recovery: a JSON request's containers
// recovered in batches on the restore pool.
//
// The driver runs on the main thread; only the pool's workers (one per
// stream) run records of a batch, and the driver touches the results and
// the summary between batches.
#pragma once

#include "agent/common/agentbus/agentbus.h"
#include "agent/recover/RecoverOptions.h"
#include "agent/recover/RecoveryRecords.h"
#include "agent/recover/RecoveryRequest.h"
#include "quillet/base/ustring.h"

#include <deque>
#include <string>
#include <vector>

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
