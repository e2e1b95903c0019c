// The front of the backup program kelsave: the run context that carries all
// state of one run from option parsing to clean-up, the two option passes,
// the data-target checks run before any data moves, and the helpers of the
// program's start (identifiers, maintenance marker, usage).
//
// Thread safety: everything here runs on the program's main thread before
// any worker starts; the process-wide front state is written only there.
#pragma once

#include "agent/backup/main/AgentUtilities.h"
#include "agent/backup/main/ErrorAlert.h"
#include "agent/common/agentbus/agentbus.h"
#include "bxr/save/savelist.h"
#include "bxr/save/saveopts.h"
#include "liblocal/kp_attrlist.h"
#include "liblocal/kp_errinfo.h"

#include <map>
#include <stdexcept>
#include <stdint.h>
#include <string>
#include <vector>

// The save core's exception as the front throws it: its text is the message,
// already reported where it was raised.
class SaveException : public std::runtime_error
{
  public:
    explicit SaveException(const std::string &text) : std::runtime_error(text) {}
};

// Forced technology of a run.
constexpr int TECHNOLOGY_BLOCK = 0;
constexpr int TECHNOLOGY_FILE = 1;
constexpr int TECHNOLOGY_AUTOMATIC = 2;

// The option string of both passes (POSIX getopt).
extern const char *const BACKUP_OPTION_STRING;

// Process-wide state of the front, set on the main thread by the option
// pre-pass and read by the later stages.
struct BackupFrontState {
    std::string workOrderPath;                                      // -I
    std::string logFileName;                                        // -a log, else built
    std::string traceId;                                            // -a TRACE_ID, the work order's, or made
    std::string jobId;                                              // -a JOB_ID, or made
    std::string jobIdText = "00000000-0000-0000-0000-000000000000"; // -a JOB_ID
    std::string traceContext;                                       // the run label
    std::vector<std::string> taskIds;                               // -a TASK_ID, per asset later
    bool manualMode = false;                                        // -H
    int prepassLevel = 0;                                           // -l of the pre-pass
    int defaultParallelism = 2;                                     // twice the online processors
    std::vector<std::string> assets;                                // the operands, normalised
    std::vector<std::string> assetIds;                              // an identifier per asset
    AgentBusHandle *progressHandle = nullptr;                       // opened with the work order
    bool selfService = false;                                       // no request of the managing service
    std::string localHost;                                          // this host's name
    std::string programName = "kelsave";                            // argv[0]
};

// The process's front state.
BackupFrontState &backup_front();
// Resets the front state to its start values (a test runs many passes).
void reset_backup_front();

// All state of one run; built by setup_run_environment, torn down by cleanup_run.
struct BackupRunContext {
    int argc = 0;
    char **argv = nullptr;
    std::string programName;
    attrlist options = nullptr; // the option attribute list; moved to clientAttributes
    attrlist clientAttributes = nullptr;
    save_flags saveOptions = {};       // the save core's options block
    bool manual = false;               // -H
    std::string hostName;              // the save options' host name
    std::string clientName;            // -c
    int maxHostStreams = 0;            // -M or the settings file; below 1 the default
    int maxParallelAssets = 0;         // the same
    int remotePathsAccepted = 0;       // first -L
    bool metadataOptimization = false; // -E
    std::string saveCoreOptionText;    // -o
    std::string levelName;             // -l
    int level = 0;
    int forcedTechnology = TECHNOLOGY_AUTOMATIC;
    int64_t containerSize = 50;
    bool retainMetarec = true;
    bool assetParallelism = false;
    bool disableAssetMultistreaming = false;
    int cpuThrottleValue = 0;
    bool excludeNonCriticalDynamicDisk = false;
    bool ignoreThirdPartyServices = false;
    bool ignoreMissingVssFiles = false;
    bool manifestEnabled = true;
    std::string validationScript;
    bool featureUnavailable = false;                                // the appliance lacks capability bit 8
    int prefetchers = 0, prefetchMb = 16, prefetchFileSizeKb = 256; // the work order's
    int settingsPrefetchers = 0, settingsPrefetchMb = 16, settingsPrefetchFileSizeKb = 256;
    std::map<std::string, std::string> settings; // the key=value settings file
    savelist_node *assetList = nullptr;          // the block-based path's save list
};

// Constructs the run context (defaults, the option attribute list with the
// run's identifiers).
void setup_run_environment(BackupRunContext &ctx, int argc, char **argv);
// Tears the run context down; never throws.
void cleanup_run(BackupRunContext &ctx);

// The first pass over the command line: identity, logging, the asset list.
// False after it reported a failure.
bool preparse_options(int argc, char **argv);
// The second pass: every option into the run context; throws SaveException after reporting.
void verify_input_parameters(BackupRunContext &ctx);
// The logged command line: every argument and one blank, the user, password
// and certificate values masked.
std::string format_command_line(const BackupRunContext &ctx);
// "/data/" and "/data" both give "/data"; a one-character path stays; pairs
// of backslashes become one.
std::string normalize_asset_path(const std::string &path);
// Prints the help text.
void print_usage();

// The data target: the client attribute list, its checks.
void setup_client_attributes(BackupRunContext &ctx);
void export_encryption_environment(BackupRunContext &ctx);
void verify_data_target(BackupRunContext &ctx);
errinfo *get_data_target_password(BackupRunContext &ctx);
void check_auto_retention_lock(BackupRunContext &ctx);

// Helpers of the program's start.
