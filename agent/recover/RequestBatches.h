// The request road of a file-based recovery: a JSON request's containers
// recovered in batches on the restore pool.
//
// The driver runs on the main thread; only the pool's workers (one per
// stream) run records of a batch, and the driver touches the results and
// the summary between batches.
#pragma once

#include "agent/recover/RecoverOptions.h"
#include "agent/recover/RecoveryRecords.h"
#include "agent/recover/RecoveryRequest.h"
#include "agentbase/agentbus/agentbus.h"
#include "quillet/base/ustring.h"

#include <deque>
#include <string>
#include <vector>

// The exit status of a request of which some containers were recovered and
// some not: the engine's "completed with errors".
constexpr int REQUEST_PARTIAL_STATUS = 170;

// Recovers the request's containers in batches of streamCount (limited to
// 1..8 and the container count) into destination. Every record run, or
// failed before its run, is appended to results (status -1 for a failure).
// The status is the outcome the response gives: 0 when every container was
// recovered, REQUEST_PARTIAL_STATUS when some were (the others are still
// recovered after one fails), -1 when none was, one was cancelled, two
// containers would be recovered into one place, or the data target cannot
// be reached.
int runRecoveryRequest(const char *destination, char answer, int32_t streamCount,
                       const RecoveryRequest &request, AgentBusHandle *agentBus, bool keepHierarchy,
                       std::vector<recover_chunked_asset_info> &results, RecoveryResult &summary);
// The closing line of a request run: the outcome its response gives (see
// recoveryOutcome), with how many of its containers were recovered.
void printRequestOutcome(const std::vector<recover_chunked_asset_info> &results, size_t containers);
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
