// AgentUtilities: what a run of the backup program does around its backups:
// the path and opening of the local catalogue, the maintenance-mode check,
// the self-service agent-bus settings kept in the credential store, the log
// details and self-service activity it publishes on the agent bus, the
// identifiers of a run, the paths of the per-asset record cache, and the
// start of the record-cache clean-up.
//
// Thread safety: no state is kept here (the folder finders keep their
// paths); any thread may call them.
#pragma once

#include "agentbase/agentbus/agentbus.h"
#include "liblocal/kp_errinfo.h"

#include <map>
#include <sqlite3.h>
#include <string>
#include <vector>

// The maintenance marker: while it exists, no operation runs.
#define FWD_MAINTENANCE_MARKER "/opt/quenapps/agentsvc/tmp/3A10999E_DDFC_4A4B_A66C_DAFB1D4C3A7A"

// "fwdb.rec" in the settings folder, which is made (mode 0700) when missing;
// errfailure 187790 without a settings folder, or the folder's error.
std::string make_local_catalog_path();
// Opens the local catalogue path; errfailure 187789 for a null path, or the
// database's error.
sqlite3 *open_local_catalog(const char *path, bool readonly);
// errfailure of message 3 while the maintenance marker exists (a file or a folder).
void check_maintenance_mode();
// The line of a save command that failed with text, "Error occurred when running the save
// command: <text>." (message 0, code 53000, standard error): a text that ends in a period keeps
// that one. text may be null (the empty text).
void print_save_command_error(const char *text);
// The folder the maintenance marker is looked for in; null restores the
// agent's tmp folder. For tests.
void set_maintenance_marker_folder(const char *folder);
// The self-service agent-bus settings from the agents' credential store
// into out; false (a message printed) when they cannot be read. Without the
// store's file at all the bus is unconfigured: one information line says so
// in the process, and agent_bus_unconfigured() is true from then on.
bool read_self_service_agent_bus_info(std::string &out);
// True once a read found no credential store: nothing is published to the
// bus, and a failed publication is then nothing to report.
bool agent_bus_unconfigured();
// Sets or clears that state. For tests.
void set_agent_bus_unconfigured(bool unconfigured);

// Publishes the log-details message of the run on the "Logdetails" topic;
// false for a null client or a message that cannot be built or published.
bool publish_log_details(AgentBusHandle *h, const std::string &logsFolder, const std::string &logName,
                         const std::vector<std::string> &taskIds, const std::string &sessionId);
// Publishes the self-service activity message on the "Progress" topic; false
// without a client, a session identifier or a source, or when it cannot be
// built or published.
bool publish_self_service_activity(AgentBusHandle *h, const std::string &operationType, const char *sessionId,
                                   const std::map<std::string, std::string> &sources,
                                   const std::map<std::string, std::string> &naturalIds,
                                   const std::string &level, const std::string &destinationAssetName);

// The UUID text of text.
void make_uuid_text(const std::string &text, std::string &out);
// A new job identifier: the UUID text of the time in seconds and the host name,
// with what tells this run from another of the same second (process, nanoseconds).
void make_job_id(std::string &out);
// The trace context of a trace identifier and, when not empty, a job identifier.
void make_trace_context(const std::string &traceId, const std::string &jobId, std::string &out);
// One spelling of a storage unit's path: "su1", "/su1/" and "//su1" all give
// "/su1", so that no catalogue or setting holds one unit under two names.
std::string storage_unit_spelling(const std::string &value);
// Whether name can be the one folder a client's backups are kept in on the
// data target: CLIENT_NAME_RULE. A '/' would split them between two folders.
bool client_folder_name(const std::string &name);
// The rule of client_folder_name, as the messages and the help give it.
extern const char CLIENT_NAME_RULE[];
// The trace context as file names take it: a last colon or semicolon
// dropped, every colon and semicolon made an underscore.
void trace_id_for_file_names(std::string &out, const std::string &traceContext);
// Gives each asset name not yet in taskIds a task identifier of its own.
void assign_asset_task_ids(const std::vector<std::string> &assetNames,
                           std::map<std::string, std::string> &taskIds);

// "cache01" in the agent's tmp folder.
void record_cache_folder(std::string &out);
// The record file of an asset: the cache folder, the SHA-1 digest of the
// asset name in hexadecimal, and the record name followed by ".rec".
void record_file_path(std::string &out, const std::string &assetName, const std::string &recordName);

// Starts "/usr/bin/keladmin clean -metarec" without waiting; the runner's
// exception when it cannot start.
void start_record_cache_cleanup();
