// What the engine's run asks of the backup program above it: the readers of
// the work order's asset records and filter conditions, the backup
// catalogue, the coded error alerts, the cluster file systems, the progress
// on the agent bus and the NAS connection. They live in the agent layer,
// which the engine does not call: the program registers its routines here
// once where it starts (set_fbb_agent_hooks). Without them the catalogue
// calls fail with an error that says so, the readers throw it, an alert
// keeps no code and no host counts as a cluster host. A routine fails by
// throwing (the program turns its own libraries' errinfo into errfailure
// where it registers them).
#pragma once

#include "agentbase/records/CatalogueRecords.h"
#include "agentbase/records/alertrecord.h"
#include "quillet/fbb/backupfilters.h"

#include <functional>
#include <jansson.h>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <stddef.h>
#include <stdint.h>
#include <string>
#include <utility>
#include <vector>

class fwdDataConnection;
namespace libappcommon
{
class CallBackInterface;
class JobStatus;
} // namespace libappcommon
namespace nasfslib
{
class Nasfsbase;
}

// The backup program's routines, each as its caller below describes it.
struct fbb_agent_hooks {
    void (*read_asset_records)(json_t *assets, json_t *bus, std::map<std::string, std::string> &taskIds,
                               std::map<std::string, std::string> &traceContexts, std::string &agentBus);
    ConditionPtr (*make_condition)(json_t *object);
    ConditionPtr (*make_include_condition)(json_t *list);
    int (*condition_applies)(const Condition &c, const file_attributes &file, int forInclusion);
    void (*read_chunk_files)(json_t *asset, std::list<std::pair<std::string, int64_t>> &files);

    std::string (*local_catalog_path)(void);
    bool (*local_backups_of)(const std::string &assetName, const std::string &devicePath, const char *technology,
                             std::vector<uint64_t> &ids, std::string &error);
    bool (*target_backups_of)(FwdbDataTarget &t, const std::map<std::string, std::string> &attributes,
                              const std::string &assetName, const char *technology, std::vector<uint64_t> &ids,
                              std::string &error);
    std::string (*backup_damage)(FwdbDataTarget &t, const std::string &rec, int64_t ssid,
                                 const std::string &fetched);
    void (*record_backup)(const std::string &assetName, const FwdbJob &job, const std::string &basePath,
                          uint64_t size, const std::vector<std::string> &files, const char *level,
                          const char *technology, const std::string &naturalId, FwdbDataTarget *target);
    bool (*clear_killed_runs)(const std::string &cache, const std::string &assetName, const std::string &ownId,
                              bool mayClear, const KilledRunsRoad &road);

    void (*set_alert_code)(const char *key, ErrorAlert *alert);
    void (*set_alert_argument)(const char *name, const char *value, ErrorAlert *alert);
    void (*fill_alert_arguments)(ErrorAlert *alert);
    void (*write_alert_file)(const ErrorAlert *alert, const char *folder);

    bool (*cluster_host)(void);
    bool (*clustered_filesystem)(const std::string &mountPoint);

    void (*publish_progress)(libappcommon::JobStatus *job, const char *text, size_t len);
    int32_t (*throttle_on_cpu)(int32_t ceiling, int64_t *lastCheck, double *lastUtilization,
                               libappcommon::JobStatus *job, libappcommon::CallBackInterface *owner);

    bool (*nas_lib_enabled)(fwdDataConnection *source);
    std::string (*nas_mount_point)(fwdDataConnection *source);
    int (*nas_over_smb)(fwdDataConnection *source);
    std::shared_ptr<nasfslib::Nasfsbase> (*nas_connection)(fwdDataConnection *source, int32_t tid);
    std::shared_ptr<nasfslib::Nasfsbase> (*nas_reconnect)(fwdDataConnection *source, int32_t tid);
    std::string (*nas_connect_error)(fwdDataConnection *source);
};

// Installs the backup program's routines (copied); null removes them.
void set_fbb_agent_hooks(const fbb_agent_hooks *hooks);
// The routines installed, or null when none are.
const fbb_agent_hooks *get_fbb_agent_hooks(void);
// The text of the failure of a call made without the routines.
const char *fbb_agent_hooks_missing_text(void);

// The engine's calls, each through its routine. Without it the readers and
// condition calls throw std::runtime_error with the text above, the
// catalogue calls fail with it (the recording throws an errfailure of code
// 55000 with it, a backup is never found intact nor its
// killed runs cleared), the alert calls do nothing and the cluster and NAS
// questions answer no (nas_over_smb -1, the connections empty).

// The work order's asset records (its "assetInfo" array) and agent bus
// object: task ids and trace contexts by asset name, the bus as compact
// text {"agentBus": ...}. Throws for records that cannot be read.
void fbb_read_asset_records(json_t *assets, json_t *bus, std::map<std::string, std::string> &taskIds,
                            std::map<std::string, std::string> &traceContexts, std::string &agentBus);
// A filter condition read from its JSON object (borrowed), and the
// condition of an include list ({"elements": [...]}). Throw for one that
// cannot be built or read.
ConditionPtr fbb_make_condition(json_t *object);
ConditionPtr fbb_make_include_condition(json_t *list);
// Non-zero when the condition holds for the file (forInclusion: 1 in an
// inclusion filter, 0 in an exclusion one). May throw.
int fbb_condition_applies(const Condition &c, const file_attributes &file, int forInclusion);
// The files an asset record's "filePathHash" names ("recFileName"), each
// with its size ("sizeInBytes"). Throws for records that cannot be read.
void fbb_read_chunk_files(json_t *asset, std::list<std::pair<std::string, int64_t>> &files);

// The local catalogue's path; the save set ids of an asset's backups of a
// technology in the local catalogue, and in the data target's, newest
// first; what is wrong with the backup ssid whose metadata file is rec
// (empty: intact); the row of one backup in the catalogues.
std::string fbb_local_catalog_path(void);
bool fbb_local_backups_of(const std::string &assetName, const std::string &devicePath, const char *technology,
                          std::vector<uint64_t> &ids, std::string &error);
bool fbb_target_backups_of(FwdbDataTarget &t, const std::map<std::string, std::string> &attributes,
                           const std::string &assetName, const char *technology, std::vector<uint64_t> &ids,
                           std::string &error);
std::string fbb_backup_damage(FwdbDataTarget &t, const std::string &rec, int64_t ssid,
                              const std::string &fetched);
void fbb_record_backup(const std::string &assetName, const FwdbJob &job, const std::string &basePath,
                       uint64_t size, const std::vector<std::string> &files, const char *level,
                       const char *technology, const std::string &naturalId, FwdbDataTarget *target);
// Under the run lock of the asset's cache folder cache, removes what killed
// runs of the asset left (when mayClear) and holds the lock to the end of
// the process; false, with an error line, when it cannot hold it.
bool fbb_clear_killed_runs(const std::string &cache, const std::string &assetName, const std::string &ownId,
                           bool mayClear, const KilledRunsRoad &road);

// The coded error alert operations; a null folder writes the default file.
void fbb_set_alert_code(const char *key, ErrorAlert *alert);
void fbb_set_alert_argument(const char *name, const char *value, ErrorAlert *alert);
void fbb_fill_alert_arguments(ErrorAlert *alert);
void fbb_write_alert_file(const ErrorAlert *alert, const char *folder);

// Whether this host is a cluster host, and whether a clustered file system
// is mounted exactly at mountPoint.
bool fbb_cluster_host(void);
bool fbb_clustered_filesystem(const std::string &mountPoint);

// Publishes len bytes of text as the job's progress on its agent bus; throws
// what the routine throws (without it, the errfailure of code 55000).
void fbb_publish_progress(libappcommon::JobStatus *job, const char *text, size_t len);
// Sleeps while the host's CPU use is above ceiling percent, telling owner of
// its job's throttled and resumed states; lastCheck and lastUtilization are
// the loop's own record (0 and -1 before the first call). Returns the
// milliseconds slept; without the routine nothing is throttled.
int32_t fbb_throttle_on_cpu(int32_t ceiling, int64_t *lastCheck, double *lastUtilization,
                            libappcommon::JobStatus *job, libappcommon::CallBackInterface *owner);

// A NAS connection source: whether it reads through the NAS library, the
// share's mount point, whether it reads over SMB (1, another protocol 0,
// not through the library -1), the calling thread's connection, a fresh one,
// and why the last connection failed.
bool fbb_nas_lib_enabled(fwdDataConnection *source);
std::string fbb_nas_mount_point(fwdDataConnection *source);
int fbb_nas_over_smb(fwdDataConnection *source);
std::shared_ptr<nasfslib::Nasfsbase> fbb_nas_connection(fwdDataConnection *source, int32_t tid);
std::shared_ptr<nasfslib::Nasfsbase> fbb_nas_reconnect(fwdDataConnection *source, int32_t tid);
std::string fbb_nas_connect_error(fwdDataConnection *source);
