// The preparation of the backups a file-based recovery names: each looked up
// in the catalogue on the data target, its metadata database's version read
// there and the database copied to the host, its destination made, and the
// record it is recovered from filled with its own copies of the settings.
#include "agent/recover/BackupPreparation.h"

#include "agent/backup/catalogue/FwdbCatalog.h"
#include "agent/backup/catalogue/FwdbConnection.h"
#include "agent/backup/main/AgentUtilities.h"
#include "agent/backup/main/ErrorAlert.h"
#include "agent/recover/FbbRecoveryOutput.h"
#include "agent/recover/FbbRecoveryTask.h"
#include "agent/recover/RecoverAgentBus.h"
#include "agent/recover/RecoverDataTarget.h"
#include "agent/recover/RecoverUtilities.h"
#include "agent/recover/RunIdentity.h"
#include "bxr/browser/recoverattrs.h"
#include "bxr/lib/bxrdirs.h"
#include "liblocal/debug.h"
#include "liblocal/kp_file.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_structext.h"
#include "quillet/base/errfailure.h"
#include "quillet/base/sqlitedb.h"

#include <errno.h>
#include <map>
#include <memory>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace
{

const size_t PATH_TEXT = 12288;

// The asset name as records keep it: one trailing '/' dropped unless it is the root.
ustring recordAssetName(const std::string &name)
{
    std::string n = name;
    if (n.size() > 1 && n.back() == '/') n.pop_back();
    return ustring(n);
}

void fillAlert(ErrorAlert *a, const char *code,
               std::initializer_list<std::pair<const char *, const char *>> args)
{
    set_error_alert_code(code, a);
    fill_error_alert_arguments(a);
    for (const auto &arg : args)
        set_error_alert_argument(arg.first, arg.second, a);
}

bool isDirectory(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The version of the backup's metadata database on the data target; false
// after the failure is traced and posted.
bool metadataVersion(const char *backupId, int &version)
{
    char path[1024] = {0};
    try {
        get_metadata_path(backupId, path, "");
    } catch (const errfailure &x) {
        if (KP_DEBUG_ON(1))
            debugprintf("Unable to obtain the backup metadata file pathname on data target: %s.\n",
                        error_text(x));
        post_failure(x);
        return false;
    }
    try {
        connected_data_target();
    } catch (const errfailure &x) {
        if (KP_DEBUG_ON(1)) debugprintf("Unable to create a data target connection: %s.\n", error_text(x));
        post_failure(x);
        return false;
    }
    sqlite3 *db = nullptr;
    try {
        db = open_data_target_database(*data_target_connection(), path, true);
    } catch (const errfailure &x) {
        if (KP_DEBUG_ON(1))
            debugprintf("Unable to open the SQLite database on data target device path name '%s': %s.\n",
                        path, error_text(x));
        post_failure(x);
        return false;
    }
    version = get_catalog_version(db);
    close_sqlite_database(&db);
    return true;
}

// The common failure of the link-file fetch of the Oruvel layout, said before the failure itself is posted.
void linkFileFailure()
{
    msg_print(203059, 55000, 2, "Unable to copy the backup metadata from the data target.\n");
}

// Fetches the backup's link file of the Oruvel layout and reads its
// symbolic-link information into options; false after the failure.
bool readLinkFile(const char *backupId, const std::string &assetName, RecoverOptions &options,
                  RecoveryResult &summary)
{
    char remote[1024] = {0};
    try {
        get_request_file_path(backupId, remote);
    } catch (const errfailure &x) {
        if (remote[0] == '\0') {
            if (KP_DEBUG_ON(1))
                debugprintf(
                    "Unable to obtain the backup link json file pathname on data target. Error: %s.\n",
                    error_text(x));
            fillAlert(
                &summary.alert, "ARF0014",
                {{"backupTime", backupId}, {"assetName", assetName.c_str()}, {"errString", error_text(x)}});
            linkFileFailure();
            post_failure(x);
            return false;
        }
    }
    const char *tmp = find_bxrtmpdir();
    std::string folder = std::string(tmp != nullptr ? tmp : "") + "/" + "Images";
    if (KP_DEBUG_ON(1)) debugprintf("Local metadata file pathname '%s'.\n", folder.c_str());
    if (kp_access(folder.c_str(), F_OK) != 0 && mkdir(folder.c_str(), 0700) != 0) {
        const char *why = strerror(errno);
        fillAlert(&summary.alert, "ARF0013", {{"fileOrDirName", folder.c_str()}, {"errString", why}});
        linkFileFailure();
        post_failure(errfailure::of(msg_create(199335, 55000,
                                               "Unable to create the local json file at path='%s' err='%s'\n",
                                               STX_KIND_TEXT, folder.c_str(), STX_KIND_TEXT, why)));
        return false;
    }
    std::string local = folder + "/" + backupId + ".json";
    try {
        copy_fwdb_from_zq(connected_data_target(), remote, local);
    } catch (const errfailure &x) {
        if (KP_DEBUG_ON(1))
            debugprintf("Unable to copy the oruvel link json file from the data target. Error: %s.\n",
                        error_text(x));
        linkFileFailure();
        post_failure(x);
        return false;
    }
    if (KP_DEBUG_ON(1))
        debugprintf("Oruvel Link json copy for backup ID '%s' has been created at '%s'.\n", backupId,
                    local.c_str());
    // A reading failure ends the preparation with the reader's exception.
    RecoveryRequest links(local);
    std::map<std::string, std::string> map;
    links.readSymlinks(map);
    options.symlinkMap.clear();
    for (const auto &kv : map)
        options.symlinkMap[ustring(kv.first)] = ustring(kv.second);
    return true;
}

} // namespace

bool createRestoreTarget(RecoveryJob &job)
{
    std::string target = job.options.targetPath.tostdstring();
    if (!target.empty()) {
        while (!target.empty() && target.back() == '/')
            target.pop_back();
    } else {
        target = job.backup.assetName.tostdstring();
    }
    if (target.empty() || target.back() != '/') target += '/';
    job.options.targetPath = ustring(target);
    if (!checkRestoreTarget(job.backup.backupTime, job.options.targetPath, &job.result.alert,
                            job.options.inPlace))
        return false;
    if (!isDirectory(target) && kp_mkdirpath(target.c_str(), 0755) != 1) {
        FBB_TRACE("The restore target does not exist. Unable to create the restore target '%s'.",
                  target.c_str());
        return false;
    }
    if (KP_DEBUG_ON(1)) debugprintf("The recovery pathname is '%s'.\n", target.c_str());
    return true;
}

namespace
{

// What one call of prepareBackups shares among the steps of its backups.
struct Preparation {
    const RecoverOptions &options;
    const DataTargetParams &target;
    const std::vector<upath> &files;
    std::vector<RecoveryJob> &jobs;
    std::list<recover_chunked_asset_info> &tasks;
    const RecoveryRequest *request;
    RecoveryResult &summary;
    bool oruvel;
    ustring storageFolder;
    std::map<std::string, std::string> naturalIds; // asset name -> natural identifier, of this call
    std::string lastAsset;
};

// What the catalogue and the request say of one backup.
struct FoundBackup {
    std::string assetName, naturalId;
    uint64_t size = 0;
    int version = -1;
    std::string taskId, traceId;
};

// The backup's row in the catalogue on the data target and its metadata
// version; false after the failure is posted.
bool lookUpBackup(const std::string &id, FoundBackup &found)
{
    int method = -1;
    std::string client;
    try {
        query_backup_method(recover_attribute_copy(), id.c_str(), &method, &found.assetName, &found.size,
                            connected_data_target(), &client, &found.naturalId, nullptr);
    } catch (const errfailure &x) {
        post_failure(x);
        return false;
    }
    return metadataVersion(id.c_str(), found.version);
}

// The task identifier and trace context of the backup's asset: from the
// request when there is one, else from the run.
void findTaskAndTrace(const Preparation &p, FoundBackup &found)
{
    if (p.request != nullptr) {
        for (const RequestAsset &a : p.request->assets)
            if (a.assetName == found.assetName) {
                found.taskId = a.taskId;
                found.traceId = a.assetTraceContext;
                break;
            }
    } else {
        found.taskId = recover_attribute("TASK_ID");
        make_trace_context(p.options.jobId.tostdstring(), found.taskId, found.traceId);
    }
}

// Copies the backup's metadata database to the host; false after the failure.
bool copyMetadataToHost(const std::string &id, const std::string &assetName, std::vector<char> &metadataPath,
                        RecoveryResult &summary)
{
    try {
        copy_backup_metadata(id.c_str(), assetName.c_str(), metadataPath.data(), metadataPath.size() - 1,
                             &summary);
    } catch (const errfailure &x) {
        msg_print(203059, 55000, 2, "Unable to copy the backup metadata from the data target.\n");
        post_failure(x);
        return false;
    }
    return true;
}

BackupParams backupRecord(const Preparation &p, const std::string &id, const FoundBackup &found)
{
    BackupParams backup;
    backup.backupTime = ustring(id);
    backup.totalBytes = (double)found.size;
    backup.taskId = ustring(found.taskId);
    backup.naturalId = ustring(found.naturalId);
    backup.traceId = ustring(found.traceId);
    backup.storageFolder = p.storageFolder;
    if (p.oruvel) {
        const char *first = request_first_asset();
        backup.assetName = recordAssetName(first != nullptr ? first : "");
    } else {
        backup.assetName = recordAssetName(found.assetName);
    }
    return backup;
}

void queueTaskRecord(Preparation &p, const std::string &id, const char *metadataPath,
                     const RecoverOptions &own, const BackupParams &backup)
{
    recover_chunked_asset_info r;
    r.backupId = ustring(id);
    r.metadataPath = ustring(metadataPath);
    r.target = p.target;
    r.files = p.files;
    r.result.reset();
    r.options = own;
    r.backup = backup;
    p.tasks.push_back(std::move(r));
}

// The index of the job's metadata copy; null after the failure is printed
// and its alert set.
file_index_implp openMetadataIndex(const RecoveryJob &job, const std::string &id,
                                   const std::string &assetName, RecoveryResult &summary)
{
    file_index_implp index;
    std::string why = "the metadata database cannot be opened";
    try {
        index = file_index_impl::create(job.metadataPath, 1);
    } catch (const std::exception &ex) {
        index.reset();
        why = ex.what();
    }
    if (!index) {
        msg_print(202213, 55000, 2, "Unable to query the meta record of save set ID '%s'. Reason: %s.\n",
                  STX_KIND_TEXT, id.c_str(), STX_KIND_TEXT, why.c_str());
        fillAlert(&summary.alert, recover_attribute_true("DFA_SI_USE_CLOUD") ? "ARF0065" : "ARF0014",
                  {{"backupTime", id.c_str()}, {"assetName", assetName.c_str()}, {"errString", why.c_str()}});
    }
    return index;
}

void fillJob(RecoveryJob &job, const Preparation &p, const std::string &id, const RecoverOptions &own,
             const BackupParams &backup)
{
    job.fileLocations.clear();
    job.status = 0;
    job.result.reset();
    job.backupTime = ustring(id);
    job.options = own;
    job.target = p.target;
    job.backup = backup;
    job.backup.containerName = ustring(id + ".ss");
}

// The places in the backup of the files a file-level recovery asks for;
// false after the failure is printed.
bool locateRequestedFiles(RecoveryJob &job, const file_index_implp &index, const std::vector<upath> &files,
                          const std::string &id)
{
    std::vector<upath> requested = files;
    std::vector<file_index_file_location> locations;
    uint64_t total = 0;
    bool located = false;
    try {
        located = index->query_file_locations(requested, locations, total, false);
    } catch (const std::exception &x) {
        debugprintf("The file locations of '%s' cannot be read: %s\n", id.c_str(), x.what());
        located = false;
    }
    if (!located) {
        msg_print(191560, 55000, 2, "Unable to query the file location with save set ID '%s'.\n",
                  STX_KIND_TEXT, id.c_str());
        return false;
    }
    job.fileLocations = locations;
    job.result.sizeEstimate = total;
    return true;
}

// A RecoveryJob for a backup of metadata version 2 or lower, its
// destination made; false when the backup failed.
bool makeRecoveryJob(Preparation &p, const std::string &id, const std::string &assetName,
                     const char *metadataPath, const RecoverOptions &own, const BackupParams &backup)
{
    RecoveryJob job;
    job.metadataPath = ustring(metadataPath);
    file_index_implp index = openMetadataIndex(job, id, assetName, p.summary);
    if (!index) return false;
    fillJob(job, p, id, own, backup);
    bool ok = true;
    if (!createRestoreTarget(job)) {
        // The job's alert stands for the backup, even an empty one.
        p.summary.alert = job.result.alert;
        ok = false;
    } else if (job.options.fileLevel) {
        ok = locateRequestedFiles(job, index, p.files, id);
    }
    if (index) index->close();
    index.reset();
    if (!ok) return false;
    p.jobs.push_back(job);
    return true;
}

// One backup turned into its work record; false when it failed.
bool prepareOneBackup(Preparation &p, const std::string &id)
{
    FoundBackup found;
    if (!p.oruvel && !lookUpBackup(id, found)) return false;
    findTaskAndTrace(p, found);
    run_identity().assets.emplace(found.assetName, found.taskId);
    p.naturalIds.emplace(found.assetName, found.naturalId);
    std::vector<char> metadataPath(PATH_TEXT, 0);
    if ((!p.oruvel || p.options.fileLevel) &&
        !copyMetadataToHost(id, found.assetName, metadataPath, p.summary))
        return false;
    RecoverOptions own = p.options;
    // The link file's reader owns what it read only for this backup's step.
    if (p.oruvel && recover_attribute_true("DFA_SI_USE_ORUVEL_QMSF_FORMAT") &&
        !readLinkFile(id.c_str(), found.assetName, own, p.summary))
        return false;
    BackupParams backup = backupRecord(p, id, found);
    p.lastAsset = backup.assetName.tostdstring();
    if (p.oruvel || found.version > 2) {
        queueTaskRecord(p, id, metadataPath.data(), own, backup);
        return true;
    }
    return makeRecoveryJob(p, id, found.assetName, metadataPath.data(), own, backup);
}

// The self-service activity of a run started from the command line.
void publishRestoreActivity(const Preparation &p)
{
    std::string destination = p.options.targetPath.tostdstring();
    if (destination.empty()) destination = p.lastAsset;
    const std::string &jobId = run_identity().jobId;
    std::map<std::string, std::string> sources(run_identity().assets.begin(), run_identity().assets.end());
    if (!(p.options.agentBus == nullptr && agent_bus_unconfigured()) &&
        !publish_self_service_activity(p.options.agentBus, "RESTORE", jobId.c_str(), sources, p.naturalIds,
                                       "", destination))
        msg_print(0, 52000, 1, "Unable to publish initiative activity message for self-service task.\n");
}

} // namespace

int prepareBackups(const std::vector<std::string> *backupIds, const std::string &tag, RecoverOptions options,
                   DataTargetParams target, const std::vector<upath> &files, std::vector<RecoveryJob> &jobs,
                   std::list<recover_chunked_asset_info> &tasks, const RecoveryRequest *request,
                   RecoveryResult &summary)
{
    const bool oruvel = is_oruvel_backup();
    const std::string zqTag = recover_attribute("BXR_DFA_SI_ZQTAG");
    const ustring storageFolder(!zqTag.empty() ? zqTag : tag);
    Preparation p{options, target, files, jobs, tasks, request, summary, oruvel, storageFolder, {}, {}};
    int failures = 0;
    static const std::vector<std::string> none;
    for (const std::string &id : backupIds != nullptr ? *backupIds : none)
        if (!prepareOneBackup(p, id)) failures++;
    if (request == nullptr) publishRestoreActivity(p);
    send_log_details();
    return failures;
}
