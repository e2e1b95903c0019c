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
#include "agentbase/agentbus/agentbus.h"
#include "bxr/save/savelist.h"
#include "bxr/save/saveopts.h"
#include "liblocal/kp_attrlist.h"
#include "liblocal/kp_errinfo.h"
#include "quillet/base/platerror.h"

#include <map>
#include <stdexcept>
#include <stdint.h>
#include <string>
#include <vector>

// The save core's exception as the front throws it: its text is the message,
// already reported where it was raised; its code is -1.
class SaveException : public ufailure
{
  public:
    explicit SaveException(const std::string &text) : ufailure(-1, text) {}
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
    std::vector<std::string> responseWarnings;                      // warnings the response file lists
    std::vector<std::string> optionWarnings;                        // the refused options' warnings
    std::vector<std::string> catalogueWarnings;                     // the catalogues made again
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
    bool encryptionOverWire = false;                                // the work order's options
    std::string encryptionLevel;
    bool continueOnAccessDenied = true;
    bool continueOnAclsDenied = true;
    bool persistSkipItems = false;
    int continueOnFileNameLenLimit = 0;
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
// A relative path joined to the working folder, its "." and ".." elements
// resolved: the asset is recorded under the name a restore can find.
// Absolute paths and the disaster-recovery name are kept.
std::string absolute_asset_path(const std::string &path);
// Prints the help text on standard output, without time stamps.
void print_usage();
// Prints the usage line and where to find the help (a run without arguments).
void print_usage_hint(const char *program);
// The request file of a centrally started job: "backup_<job id>.json" in the tmp folder.
std::string request_file_path(const std::string &jobId);
// One progress message of the run for an asset (session: the job
// identifier text); with rate set only when due. False when it was not
// published, also for a text the message cannot carry: publishing never
// fails the run.
bool publish_front_progress(bool rate, const char *asset, const char *step, const char *taskId,
                            const char *status, const ErrorAlert *alert);
// Reports a standard exception of the front before it leaves: the error
// line, the general error file unless one is written already, and unless
// -H a "FAILURE" publication for every asset.
void report_front_failure(const std::exception &e);

// The data target: the client attribute list, its checks.
void setup_client_attributes(BackupRunContext &ctx);
void export_encryption_environment(BackupRunContext &ctx);
void verify_data_target(BackupRunContext &ctx);
void get_data_target_password(BackupRunContext &ctx);
void check_auto_retention_lock(BackupRunContext &ctx);

// The catalogue and the save-set identifiers on the data target. Each call
// opens its own connection to the data target and closes it before it returns.
//
// Reserves a save time on the data target (its stub, record and data files)
// and gives its decimal text in out. A second taken by another save set is
// passed over: the next try starts one second later, and within this process
// no second is handed out twice, so assets prepared in the same second get
// different identifiers. Seconds this host gave a backup before (rows of the
// local catalogue, cached metadata files) are passed over too, whichever
// appliance folder the run writes to. Throws SaveException "Error occurred in generating
// a unique save set ID: ..." after four failed tries or a failed connection.
// Each second is noted for assetName (unless empty) in its record cache
// folder (note_running_backup) before its stub is tried, and the note of a
// second passed over goes again, so that a kill leaves the stub found.
void generate_unique_ssid(BackupRunContext &ctx, std::string &out, const std::string &assetName = "");
// The clock of the save-time reservation (seconds since 1970); null restores
// the system clock. For tests.
void set_save_time_clock(int64_t (*clock)());
// The save-set identifier of the newest file-based backup of the asset name
// with the natural identifier in the data target's catalogue, in decimal, or
// empty; version receives the catalogue's schema version (-1 when unknown).
// An unavailable data-target node throws SaveException "data target node is
// unavailable for backup."; every other failure gives an empty result.
// checked (when not null) receives the path of the result's metadata file on
// the data target, whose damage check passed in this look-up (empty with it).
void find_last_ssid(std::string &out, const std::string &assetName, const std::string &naturalId,
                    int &version, attrlist attributes, std::string *checked = nullptr);
// The generation of the containers of save set ssid in its record database on
// the data target; false (generation 0) when it cannot be read.
bool find_generation(int64_t &generation, const std::string &ssid, attrlist attributes);
// Prepares the catalogue on the data target unless "DFA_SI_CATALOG" is
// "None". out is empty on success, else the error text; never throws.
void init_data_target_catalog(std::string &out, BackupRunContext &ctx);
// Brings the local and the data-target catalogue into step after a run and
// checks that the data target's copy has its table; failures are logged only.
void sync_catalogs(BackupRunContext &ctx);
// The bytes in use on the file system holding path (its folder for a regular
// file); 0 for a disaster-recovery asset, a path holding "\\?" or a path
// that cannot be examined.
double used_space_of_asset(const std::string &path);
// The size a backup of the asset is expected to have: at a full level the
// used space, at an incremental one with a previous backup and a known
// generation three times the average of its recent incremental backups,
// otherwise three tenths of the used space.
double estimated_backup_size(BackupRunContext &ctx, const std::string &path, const std::string &assetName,
                             bool havePrevious, bool knownGeneration);
// Removes what the save sets of ids (decimal save times) left on the data
// target: the data and record files with the record's lock, their empty
// folders, the save-time stub, and the manifest of the run in "appstaging".
// Failures are trace lines; never throws.
void remove_save_set_files(BackupRunContext &ctx, const std::vector<std::string> &ids);
// Before block-based backup id of assetName makes its files: removes what
// killed block-based runs of the asset left (clear_killed_runs), unless the
// local catalogue or the data target's records their backup. False when the
// run cannot hold the asset's run lock (an error line says why).
bool clear_killed_block_runs(BackupRunContext &ctx, const std::string &assetName, const std::string &id);
// Makes the folders the engine writes a save set's data and record files
// into: "<unit>/<client>/1/2.0/data_ss" and "meta_rec", each with its
// "_ts10k_<first six digits>" folder. Throws SaveException on failure.
void make_save_set_folders(BackupRunContext &ctx, const std::string &client, const std::string &ssid);
// Removes the manifest files of the run's block-based save sets, one per
// save time; failures are trace lines.
void remove_manifest_files(BackupRunContext &ctx, const std::vector<int64_t> &saveTimes);
// "/<device>/appstaging/FS.<run label>.<id>.manifest.json".
std::string manifest_file_path(const BackupRunContext &ctx, const std::string &id);
// The client attribute list as the catalogue takes it (the first value of each name).
std::map<std::string, std::string> attribute_map(attrlist list);

// Helpers of the program's start.
