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
#include "quillet/base/sqlitedb.h"

#include <errno.h>
#include <map>
#include <memory>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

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
    if (errinfo *e = get_metadata_path(backupId, path, "")) {
        if (KP_DEBUG_ON(1))
            debugprintf("Unable to obtain the backup metadata file pathname on data target: %s.\n",
                        error_text(e));
        post_and_free(e);
        return false;
    }
    errinfo *e = open_data_target();
    if (e == nullptr && data_target_connection() == nullptr)
        e = msg_create(203053, 55000, "Unable to create a data target connection.\n");
    if (e != nullptr) {
        if (KP_DEBUG_ON(1)) debugprintf("Unable to create a data target connection: %s.\n", error_text(e));
        post_and_free(e);
        return false;
    }
    sqlite3 *db = nullptr;
    if (errinfo *e2 = open_data_target_database(*data_target_connection(), &db, path, true)) {
        if (KP_DEBUG_ON(1))
            debugprintf("Unable to open the SQLite database on data target device path name '%s': %s.\n",
                        path, error_text(e2));
        post_and_free(e2);
        return false;
    }
    version = get_catalog_version(db);
    close_sqlite_database(&db);
    return true;
}

// The common failure of the link-file fetch of the Oruvel layout.
void linkFileFailure(errinfo *e)
{
    msg_print(203059, 55000, 2, "Unable to copy the backup metadata from the data target.\n");
    if (e != nullptr) post_and_free(e);
}

// Fetches the backup's link file of the Oruvel layout and reads its
// symbolic-link information into options; false after the failure.
bool readLinkFile(const char *backupId, const std::string &assetName, RecoverOptions &options,
                  RecoveryResult &summary)
{
    char remote[1024] = {0};
    if (errinfo *e = get_request_file_path(backupId, remote)) {
        if (remote[0] == '\0') {
            if (KP_DEBUG_ON(1))
                debugprintf(
                    "Unable to obtain the backup link json file pathname on data target. Error: %s.\n",
                    error_text(e));
            fillAlert(
                &summary.alert, "ARF0014",
                {{"backupTime", backupId}, {"assetName", assetName.c_str()}, {"errString", error_text(e)}});
            linkFileFailure(e);
            return false;
        }
        err_free(e);
    }
    const char *tmp = find_bxrtmpdir();
    std::string folder = std::string(tmp != nullptr ? tmp : "") + "/" + "Images";
    if (KP_DEBUG_ON(1)) debugprintf("Local metadata file pathname '%s'.\n", folder.c_str());
    if (kp_access(folder.c_str(), F_OK) != 0 && mkdir(folder.c_str(), 0700) != 0) {
        const char *why = strerror(errno);
        errinfo *e = msg_create(199335, 55000, "Unable to create the local json file at path='%s' err='%s'\n",
                                STX_KIND_TEXT, folder.c_str(), STX_KIND_TEXT, why);
        fillAlert(&summary.alert, "ARF0013", {{"fileOrDirName", folder.c_str()}, {"errString", why}});
        linkFileFailure(e);
        return false;
    }
    std::string local = folder + "/" + backupId + ".json";
    errinfo *e = open_data_target();
    if (e == nullptr && data_target_connection() == nullptr)
        e = msg_create(203053, 55000, "Unable to create a data target connection.\n");
    if (e == nullptr) e = copy_fwdb_from_zq(*data_target_connection(), remote, local);
    if (e != nullptr) {
        if (KP_DEBUG_ON(1))
            debugprintf("Unable to copy the oruvel link json file from the data target. Error: %s.\n",
                        error_text(e));
        linkFileFailure(e);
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

int prepareBackups(const std::vector<std::string> *backupIds, const std::string &tag, RecoverOptions options,
                   DataTargetParams target, const std::vector<upath> &files, std::vector<RecoveryJob> &jobs,
                   std::list<recover_chunked_asset_info> &tasks, const RecoveryRequest *request,
                   RecoveryResult &summary)
{
    int failures = 0;
    std::map<std::string, std::string> naturalIds; // asset name -> natural identifier, of this call
    std::string lastAsset;
    const bool oruvel = is_oruvel_backup();
    const std::string zqTag = recover_attribute("BXR_DFA_SI_ZQTAG");
    const ustring storageFolder(!zqTag.empty() ? zqTag : tag);
    static const std::vector<std::string> none;
    for (const std::string &id : backupIds != nullptr ? *backupIds : none) {
        std::string assetName, naturalId;
        uint64_t size = 0;
        int version = -1;
        if (!oruvel) {
            int method = -1;
            std::string client;
            errinfo *e = open_data_target();
            if (e == nullptr && data_target_connection() == nullptr)
                e = msg_create(203053, 55000, "Unable to create a data target connection.\n");
            if (e == nullptr)
                e = query_backup_method(recover_attribute_copy(), id.c_str(), &method, &assetName, &size,
                                        *data_target_connection(), &client, &naturalId, nullptr);
            if (e != nullptr) {
                post_and_free(e);
                failures++;
                continue;
            }
            if (!metadataVersion(id.c_str(), version)) {
                failures++;
                continue;
            }
        }

        std::string taskId, traceId;
        if (request != nullptr) {
            for (const RequestAsset &a : request->assets)
                if (a.assetName == assetName) {
                    taskId = a.taskId;
                    traceId = a.assetTraceContext;
                    break;
                }
        } else {
            taskId = recover_attribute("TASK_ID");
            make_trace_context(options.jobId.tostdstring(), taskId, traceId);
        }
        run_identity().assets.emplace(assetName, taskId);
        naturalIds.emplace(assetName, naturalId);

        std::vector<char> metadataPath(PATH_TEXT, 0);
        if (!oruvel || options.fileLevel) {
            if (errinfo *e = copy_backup_metadata(id.c_str(), assetName.c_str(), metadataPath.data(),
                                                  metadataPath.size() - 1, &summary)) {
                msg_print(203059, 55000, 2, "Unable to copy the backup metadata from the data target.\n");
                post_and_free(e);
                failures++;
                continue;
            }
        }
        RecoverOptions own = options;
        // The link file's reader owns what it read only for this backup's step.
        if (oruvel && recover_attribute_true("DFA_SI_USE_ORUVEL_QMSF_FORMAT") &&
            !readLinkFile(id.c_str(), assetName, own, summary)) {
            failures++;
            continue;
        }

        BackupParams backup;
        backup.backupTime = ustring(id);
        backup.totalBytes = (double)size;
        backup.taskId = ustring(taskId);
        backup.naturalId = ustring(naturalId);
        backup.traceId = ustring(traceId);
        backup.storageFolder = storageFolder;
        if (oruvel) {
            const char *first = request_first_asset();
            backup.assetName = recordAssetName(first != nullptr ? first : "");
        } else {
            backup.assetName = recordAssetName(assetName);
        }
        lastAsset = backup.assetName.tostdstring();

        if (oruvel || version > 2) {
            recover_chunked_asset_info r;
            r.backupId = ustring(id);
            r.metadataPath = ustring(metadataPath.data());
            r.target = target;
            r.files = files;
            r.result.reset();
            r.options = own;
            r.backup = backup;
            tasks.push_back(r);
            continue;
        }

        RecoveryJob job;
        job.metadataPath = ustring(metadataPath.data());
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
            fillAlert(
                &summary.alert, recover_attribute_true("DFA_SI_USE_CLOUD") ? "ARF0065" : "ARF0014",
                {{"backupTime", id.c_str()}, {"assetName", assetName.c_str()}, {"errString", why.c_str()}});
            failures++;
            continue;
        }
        job.fileLocations.clear();
        job.status = 0;
        job.result.reset();
        job.backupTime = ustring(id);
        job.options = own;
        job.target = target;
        job.backup = backup;
        job.backup.containerName = ustring(id + ".ss");
        bool ok = true;
        if (!createRestoreTarget(job)) {
            // The job's alert stands for the backup, even an empty one.
            summary.alert = job.result.alert;
            ok = false;
        } else if (job.options.fileLevel) {
            std::vector<upath> requested = files;
            std::vector<file_index_file_location> locations;
            uint64_t total = 0;
            bool located = false;
            try {
                located = index->query_file_locations(requested, locations, total, false);
            } catch (const std::exception &) {
                located = false;
            }
            if (!located) {
                msg_print(191560, 55000, 2, "Unable to query the file location with save set ID '%s'.\n",
                          STX_KIND_TEXT, id.c_str());
                ok = false;
            } else {
                job.fileLocations = locations;
                job.result.sizeEstimate = total;
            }
        }
        if (index) index->close();
        index.reset();
        if (!ok) {
            failures++;
            continue;
        }
        jobs.push_back(job);
    }

    if (request == nullptr) {
        std::string destination = options.targetPath.tostdstring();
        if (destination.empty()) destination = lastAsset;
        const std::string &jobId = run_identity().jobId;
        std::map<std::string, std::string> sources(run_identity().assets.begin(),
                                                   run_identity().assets.end());
        if (!(options.agentBus == nullptr && agent_bus_unconfigured()) &&
            !publish_self_service_activity(options.agentBus, "RESTORE", jobId.c_str(), sources, naturalIds,
                                           "", destination))
            msg_print(0, 52000, 1, "Unable to publish initiative activity message for self-service task.\n");
    }
    send_log_details();
    return failures;
}
