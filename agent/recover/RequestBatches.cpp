// The request road of a file-based recovery: the JSON request's containers
// are prepared one at a time and recovered in batches of as many containers
// as the stream count allows, each batch on the restore pool, and every
// record comes back with its outcome into one result vector for the
// response file.
#include "agent/recover/RequestBatches.h"

#include "agent/backup/main/ErrorAlert.h"
#include "agent/common/agentbus/progress.h"
#include "agent/recover/BackupPreparation.h"
#include "agent/recover/FbbRecoveryOutput.h"
#include "agent/recover/FbbRecoveryTask.h"
#include "agent/recover/RecoverDataTarget.h"
#include "agent/recover/RecoverTaskPool.h"
#include "agent/recover/RecoverUtilities.h"
#include "agent/recover/RecoveryConnection.h"
#include "agent/recover/RunIdentity.h"
#include "bxr/browser/recoverattrs.h"
#include "liblocal/debug.h"
#include "liblocal/kp_file.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_structext.h"
#include "liblocal/kp_time.h"
#include "quillet/base/memman.h"
#include "zqrmgr/zqr_target_mgr.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>

namespace
{

std::string withoutTrailingSlashes(std::string s)
{
    while (!s.empty() && s.back() == '/')
        s.pop_back();
    return s;
}

// Whether a path holds a ".." component, which would lead out of the folder it is put below.
bool climbsOut(const std::string &path)
{
    size_t start = 0;
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        if (slash == std::string::npos) slash = path.size();
        if (path.compare(start, slash - start, "..") == 0 && slash - start == 2) return true;
        start = slash + 1;
    }
    return false;
}

void fillAlert(ErrorAlert *a, const char *code,
               std::initializer_list<std::pair<const char *, const char *>> args)
{
    set_error_alert_code(code, a);
    fill_error_alert_arguments(a);
    for (const auto &arg : args)
        set_error_alert_argument(arg.first, arg.second, a);
}

bool alertEmpty(const ErrorAlert &a)
{
    return a.errorCode[0] == '\0' && a.errorMessage[0] == '\0';
}

// The failed result of a backup of asset that was not recovered: text says why
// unless alert (may be empty) already does.
recover_chunked_asset_info failedResult(const RequestAsset &asset, const RecoverOptions &options,
                                        const ErrorAlert &alert, const std::string &text)
{
    recover_chunked_asset_info r;
    r.backupId = ustring(asset.ssid);
    r.status = -1;
    r.options = options;
    r.backup.backupTime = ustring(asset.ssid);
    r.backup.taskId = ustring(asset.taskId);
    r.backup.naturalId = ustring(asset.naturalId);
    std::string name = asset.assetName;
    if (name.size() > 1 && name.back() == '/') name.pop_back();
    r.backup.assetName = ustring(name);
    r.backup.traceId = ustring(asset.assetTraceContext);
    r.result.reset();
    r.result.status = "FAILURE";
    r.result.alert = alert;
    if (alertEmpty(r.result.alert))
        set_recover_error_alert(asset.ssid.c_str(), options.targetPath.c_str(),
                                get_error_alert_context().hostName, text.c_str(), &r.result.alert);
    return r;
}

} // namespace

bool buildRecoveryPathname(recover_chunked_asset_info &record, const ustring &destination,
                           const std::string &assetSourcePath)
{
    const std::string N = record.backup.assetName.tostdstring() + "/";
    std::string target = destination.tostdstring();
    if (target.empty()) {
        target = N;
    } else if (record.options.fileLevel) {
        target = withoutTrailingSlashes(target);
    } else {
        const bool below = N.compare(0, assetSourcePath.size(), assetSourcePath) == 0;
        const std::string rest = below ? N.substr(assetSourcePath.size()) : std::string();
        // The part of the asset below the source path is put below the
        // destination: one that climbs out of it is refused like a mismatch.
        if (!below || climbsOut(rest)) {
            msg_print(
                199920, 55000, 2,
                "Unable to build the recovery pathname. Verify the asset source pathname '%s' and asset name "
                "'%s'.\n",
                STX_KIND_TEXT, assetSourcePath.c_str(), STX_KIND_TEXT, N.c_str());
            fillAlert(&record.result.alert, "ARF0006",
                      {{"pathName", assetSourcePath.c_str()}, {"assetName", N.c_str()}});
            return false;
        }
        std::string base = withoutTrailingSlashes(target);
        target = (rest.empty() || rest[0] != '/') ? base + "/" + rest : base + rest;
    }
    if (target.empty() || target.back() != '/') target += '/';
    record.options.targetPath = ustring(target);
    if (!checkRestoreTarget(record.backup.backupTime, record.options.targetPath, &record.result.alert,
                            record.options.inPlace))
        return false;
    struct stat st;
    if (!(stat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) && kp_mkdirpath(target.c_str(), 0755) != 1) {
        const int err = errno;
        FBB_PRINT(1,
                  "The restore target does not exist. Unable to create the restore target '%s'. Error Code: "
                  "%d, Error Message: %s",
                  target.c_str(), err, strerror(err));
        fillAlert(&record.result.alert, "ARF0010", {{"targetPath", target.c_str()}});
        return false;
    }
    if (KP_DEBUG_ON(1)) debugprintf("The recovery pathname is '%s'.\n", target.c_str());
    return true;
}

int prepareRequestBatch(const char *destination, const RecoveryRequest &request,
                        std::vector<recover_chunked_asset_info> &results, AgentBusHandle *agentBus,
                        bool keepHierarchy, const DataTargetParams &target, RecoverOptions &options,
                        std::deque<recover_chunked_asset_info> &pending, RecoveryResult &summary)
{
    (void)destination;
    if (agentBus != nullptr) {
        options.jobId = ustring(run_identity().jobId);
        const int frequency = agentbus_msg_frequency(agentBus);
        options.progressInterval = frequency == 0 ? 30 : 60 / frequency;
        options.agentBus = agentBus;
    }
    options.keepHierarchy = keepHierarchy;
    options.keepExtension = true;
    if (request.assets.empty()) return 0;
    const RequestAsset &asset = request.assets.front();
    const bool fileLevel = request.metadata.level == 1;
    std::vector<upath> paths;
    for (const RequestFile &f : asset.files)
        paths.emplace_back(ustring(f.fileName), 1);
    if (fileLevel && asset.files.empty())
        paths.emplace_back(ustring(withoutTrailingSlashes(asset.assetName)), 1);
    if (fileLevel) options.renameSuffix = ustring(request.metadata.flrTimestamp);
    const char *tag = get_recover_attr("BXR_DFA_SI_ZQTAG");
    const std::vector<std::string> ids{asset.ssid};
    std::vector<RecoveryJob> jobs;
    std::list<recover_chunked_asset_info> tasks;
    const int failures = prepareBackups(&ids, tag != nullptr ? tag : "", options, target, paths, jobs, tasks,
                                        &request, summary);
    if (failures == 0) {
        for (recover_chunked_asset_info &record : tasks) {
            if (buildRecoveryPathname(record, options.targetPath, request.metadata.assetSourcePath)) {
                pending.push_back(record);
            } else {
                record.status = -1;
                record.result.status = "FAILURE";
                results.push_back(record);
            }
        }
    }
    // This road recovers task records only: a backup that became a job
    // (metadata version 2 or lower) is reported, not passed over in silence.
    for (const RecoveryJob &job : jobs)
        results.push_back(
            failedResult(asset, job.options, ErrorAlert(),
                         "The backup " + asset.ssid +
                             " has a metadata version that a recovery request does not recover; it "
                             "is not recovered."));
    return failures;
}

int runRecoveryRequest(const char *destination, char answer, int32_t streamCount,
                       const RecoveryRequest &request, AgentBusHandle *agentBus, bool keepHierarchy,
                       std::vector<recover_chunked_asset_info> &results, RecoveryResult &summary)
{
    summary.reset();
    const int64_t containers = (int64_t)request.assets.size();
    const int64_t start = (int64_t)kp_time(nullptr);
    clamp_stream_count(streamCount, containers);
    setup_engine_logging();
    memman::init(0, "kelrecover");

    int result = 0;
    zqr_target_mgr *manager = nullptr;
    DataTargetParams target;
    RecoverOptions options;
    std::unique_ptr<RecoveryRequest> working;
    if (errinfo *e = open_data_target()) {
        msg_post(2, e);
        err_free(e);
        msg_print(
            203058, 55000, 1,
            "Unable to create a connection to the data target. Unable to complete the recovery operation.\n");
        result = -1;
    } else if ((result = setupRecoveryConnection(destination, request.metadata.level == 1, answer, &manager,
                                                 options, target)) != 0) {
        // The set-up printed why.
    } else {
        working.reset(
            new RecoveryRequest(request.path, request.document, request.metadata, request.agentBus));
        if (request.assets.empty()) {
            print_recovery_summary(true, summary, start);
        } else {
            std::deque<recover_chunked_asset_info> pending;
            int64_t notRun = containers;
            int32_t inBatch = 0;
            int preparationFailures = 0;
            bool batchFailed = false;
            auto runBatch = [&]() {
                RecoverTaskPool pool;
                pool.workers = inBatch;
                pool.pending.swap(pending);
                if (!pool.run()) batchFailed = true;
                notRun -= inBatch;
                for (const recover_chunked_asset_info &r : pool.results) {
                    results.push_back(r);
                    // A record whose task could not even be opened still reports a failure and why.
                    recover_chunked_asset_info &last = results.back();
                    if (last.status != 0 && last.result.status.empty()) last.result.status = "FAILURE";
                    if (last.status != 0 && alertEmpty(last.result.alert))
                        set_recover_error_alert(last.backupId.c_str(), last.options.targetPath.c_str(),
                                                get_error_alert_context().hostName,
                                                ("Unable to perform recovery of file-based backup " +
                                                 last.backupId.tostdstring() + ".")
                                                    .c_str(),
                                                &last.result.alert);
                    summary.dataTransferred += r.result.dataTransferred;
                    summary.sizeInBytes += r.result.sizeInBytes;
                }
                pending.clear();
                inBatch = 0;
            };
            for (const RequestAsset &asset : request.assets) {
                working->assets.assign(1, asset);
                RecoveryResult prepared;
                const int rc = prepareRequestBatch(destination, *working, results, agentBus, keepHierarchy,
                                                   target, options, pending, prepared);
                if (rc != 0) {
                    // A container that cannot be prepared is reported as failed; the
                    // others are still recovered.
                    preparationFailures += rc;
                    results.push_back(
                        failedResult(asset, options, prepared.alert,
                                     "Unable to prepare the backup " + asset.ssid + " for recovery."));
                    if (alertEmpty(summary.alert)) summary.alert = results.back().result.alert;
                    notRun--;
                } else {
                    inBatch++;
                }
                if (inBatch > 0 && inBatch >= std::min<int64_t>(streamCount, notRun)) runBatch();
            }
            if (inBatch > 0) runBatch();
            result = preparationFailures > 0 ? preparationFailures : batchFailed ? -1 : 0;
            print_recovery_summary(result == 0, summary, start);
        }
    }

    delete output::setglobal(nullptr);
    close_target_manager(manager);
    working.reset();
    delete debug::takeglobal();
    return result;
}
