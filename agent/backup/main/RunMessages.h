// RunMessages: the texts a run hands to the agent bus: the log-details
// message that names the run's log file, and the self-service activity
// message that announces the sources of a self-service task as queued. Both
// are compact JSON whose values are texts (one is false); publishing them is
// the caller's.
//
// Thread safety: no state is kept; any thread may call them.
#pragma once

#include <map>
#include <string>
#include <vector>

// The log-details message of the log logName in the folder logPath for the
// task identifiers taskIds of the bus session sessionId, into out. False
// (the failure logged) when it cannot be built.
bool build_log_details_message(const std::string &logPath, const std::string &logName,
                               const std::vector<std::string> &taskIds, const std::string &sessionId,
                               std::string &out);

// The self-service activity message into out: one activity per source (asset
// name to task identifier, in asset-name order) with the asset's natural
// identifier from naturalIds ("" when it has none), all sharing one creation
// time. sessionId null: logged and false; false too when it cannot be built.
bool build_self_service_activity_message(const std::string &operationType, const char *sessionId,
                                         const std::map<std::string, std::string> &sources,
                                         const std::map<std::string, std::string> &naturalIds,
                                         std::string &out, const std::string &level,
                                         const std::string &destinationAssetName);
