// The request road of a file-based recovery: the JSON request's containers
// are prepared one at a time and recovered in batches of as many containers
// as the stream count allows, each batch on the restore pool, and every
// record comes back with its outcome into one result vector for the
// response file.
#include "agent/recover/RequestBatches.h"

#include "agent/backup/main/AgentUtilities.h"
#include "agent/backup/main/ErrorAlert.h"
#include "agent/recover/BackupPreparation.h"
#include "agent/recover/FbbRecoveryOutput.h"
#include "agent/recover/FbbRecoveryTask.h"
#include "agent/recover/RecoverDataTarget.h"
#include "agent/recover/RecoverRun.h"
#include "agent/recover/RecoverTaskPool.h"
#include "agent/recover/RecoverUtilities.h"
#include "agent/recover/RecoveryConnection.h"
#include "agent/recover/ResponseFile.h"
#include "agent/recover/RunIdentity.h"
#include "agentbase/agentbus/progress.h"
#include "bxr/browser/recoverattrs.h"
#include "liblocal/debug.h"
#include "liblocal/kp_file.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_structext.h"
#include "liblocal/kp_time.h"
#include "quillet/base/errfailure.h"
#include "quillet/base/memman.h"
#include "zqrmgr/zqr_target_mgr.h"

#include <algorithm>
#include <errno.h>
#include <set>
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

// The client folder on the data target that holds the container's backup:
// its clientName; where that is empty, what a backup named by -S takes
// (BXR_DFA_SI_ZQTAG, else the backup's catalogue row, else the run's
// client). Empty after the message when the name can be no folder.
std::string containerClientFolder(const RequestAsset &asset, RecoveryResult &summary)
{
    if (!asset.clientName.empty()) {
        if (client_folder_name(asset.clientName)) return asset.clientName;
        const std::string text = "The client name '" + asset.clientName + "' of the container of backup '" +
                                 asset.ssid + "' names no folder of backups: it must be " + CLIENT_NAME_RULE +
                                 ".";
        msg_print(0, 55000, 2, "%s\n", STX_KIND_TEXT, text.c_str());
        set_recover_error_alert(asset.ssid.c_str(), "", get_error_alert_context().hostName, text.c_str(),
                                &summary.alert);
        return std::string();
    }
    const char *tag = get_recover_attr("BXR_DFA_SI_ZQTAG");
    if (tag != nullptr && *tag != '\0') return tag;
    const std::string row = client_folder_of(asset.ssid);
    if (!row.empty()) return row;
    const char *client = get_recover_attr("auth index");
    return client != nullptr ? client : "";
}

// BXR_DFA_SI_ZQTAG names a client folder for a scope, then what it named
// before (or nothing) again.
class clientFolderScope
{
  public:
    explicit clientFolderScope(const std::string &folder)
    {
        const char *given = get_recover_attr("BXR_DFA_SI_ZQTAG");
        had = given != nullptr;
        if (had) before = given;
        set_recover_attr("BXR_DFA_SI_ZQTAG", folder.c_str());
    }
    ~clientFolderScope() { set_recover_attr("BXR_DFA_SI_ZQTAG", had ? before.c_str() : nullptr); }
    clientFolderScope(const clientFolderScope &) = delete;
    clientFolderScope &operator=(const clientFolderScope &) = delete;

  private:
    bool had = false;
    std::string before;
};

// The asset name as a path without trailing '/' ("/" stays).
std::string assetPath(const std::string &name)
{
    std::string p = withoutTrailingSlashes(name);
    return p.empty() && !name.empty() ? "/" : p;
}

// Orders paths so that every path below another follows it, with only
// paths below it in between: '/' sorts before every other byte.
bool componentOrder(const std::string &a, const std::string &b)
{
    auto key = [](unsigned char c) { return c == '/' ? 0 : (int)c + 1; };
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                        [&](char x, char y) { return key(x) < key(y); });
}

// Says that the backups first (of asset a) and second (of asset b) would be
// recovered into one place; the text.
std::string printSharedPlace(const std::string &first, const std::string &a, const std::string &second,
                             const std::string &b)
{
    const std::string text = "The containers of backup '" + first + "' of '" + a + "' and of backup '" +
                             second + "' of '" + b +
                             "' would be recovered into one place, and what they leave there would be "
                             "neither backup: give them in requests of their own.";
    msg_print(0, 55000, 2, "%s\n", STX_KIND_TEXT, text.c_str());
    return text;
}

// Whether the places of assets a and b overlap: one is the other or inside it.
bool samePlace(const std::string &a, const std::string &b)
{
    return preflen(a.c_str(), b.c_str()) != 0 || preflen(b.c_str(), a.c_str()) != 0;
}

// Two containers whose restores would write into one place, the same asset
// or one asset inside the other, would leave a tree that neither backup
// held: true after the message that names both.
bool refuseSharedPlaces(const RecoveryRequest &request)
{
    std::vector<const RequestAsset *> assets;
    std::vector<std::string> paths;
    for (const RequestAsset &a : request.assets) {
        assets.push_back(&a);
        paths.push_back(assetPath(a.assetName));
    }
    std::vector<size_t> order(assets.size());
    for (size_t i = 0; i < order.size(); i++)
        order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return componentOrder(paths[a], paths[b]); });
    for (size_t k = 1; k < order.size(); k++) {
        if (!samePlace(paths[order[k]], paths[order[k - 1]])) continue;
        // Named in the request's order.
        const size_t i = std::min(order[k - 1], order[k]), j = std::max(order[k - 1], order[k]);
        printSharedPlace(assets[i]->ssid, paths[i], assets[j]->ssid, paths[j]);
        return true;
    }
    return false;
}

// The -i answer an image-level request is run with: a recovery path that
// does not exist holds nothing to lose, so nobody is asked.
char imageAnswer(const char *destination, char answer)
{
    if (answer != '\0' && strchr("NORYnory", answer) != nullptr) return answer;
    struct stat st;
    if (destination != nullptr && *destination != '\0' && lstat(destination, &st) != 0 && errno == ENOENT)
        return 'Y';
    return answer;
}

// The exit status of a request run that reached its containers: 0 when
// every one was recovered, REQUEST_PARTIAL_STATUS when some were, -1 when
// none was or one was cancelled.
int requestStatus(const std::vector<recover_chunked_asset_info> &results)
{
    const std::string outcome = recoveryOutcome(results);
    return outcome == "SUCCESS" ? 0 : outcome == "PARTIAL_SUCCESS" ? REQUEST_PARTIAL_STATUS : -1;
}

// The data-target connection of the batch; false after its failure is posted and told.
bool openDataTarget()
{
    try {
        open_data_target();
    } catch (const errfailure &x) {
        post_failure(x);
        msg_print(
            203058, 55000, 1,
            "Unable to create a connection to the data target. Unable to complete the recovery operation.\n");
        return false;
    }
    return true;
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
    const std::string folder = containerClientFolder(asset, summary);
    if (folder.empty()) return 1;
    const std::vector<std::string> ids{asset.ssid};
    std::vector<RecoveryJob> jobs;
    std::list<recover_chunked_asset_info> tasks;
    int failures;
    {
        // The catalogue and the metadata are read, and the records made, in
        // this container's client folder, whatever the run's pair names.
        clientFolderScope client(folder);
        failures = prepareBackups(&ids, folder, options, target, paths, jobs, tasks, &request, summary);
    }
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
    const bool fileLevel = request.metadata.level == 1;
    if (refuseSharedPlaces(request)) {
        result = -1;
        print_recovery_summary(false, summary, start);
    } else if (!openDataTarget()) {
        result = -1;
    } else if ((result = setupRecoveryConnection(destination, fileLevel,
                                                 fileLevel ? answer : imageAnswer(destination, answer),
                                                 &manager, options, target)) != 0) {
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
            auto runBatch = [&]() {
                RecoverTaskPool pool;
                pool.workers = inBatch;
                std::set<std::string> handed;
                for (const recover_chunked_asset_info &r : pending)
                    handed.insert(r.backupId.tostdstring());
                pool.pending.swap(pending);
                (void)pool.run(); // each record's own status tells its outcome
                notRun -= inBatch;
                for (const recover_chunked_asset_info &r : pool.results) {
                    handed.erase(r.backupId.tostdstring());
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
                // A record the pool never gave back was not recovered: never counted as a success.
                for (const std::string &id : handed)
                    for (const RequestAsset &asset : request.assets)
                        if (asset.ssid == id) {
                            results.push_back(failedResult(asset, options, ErrorAlert(),
                                                           "The backup " + id + " was not recovered."));
                            break;
                        }
                pending.clear();
                inBatch = 0;
            };
            // The assets (as the catalogue names them) and backups of the records queued so far.
            std::vector<std::pair<std::string, std::string>> placed;
            for (const RequestAsset &asset : request.assets) {
                working->assets.assign(1, asset);
                RecoveryResult prepared;
                const size_t queued = pending.size();
                const int rc = prepareRequestBatch(destination, *working, results, agentBus, keepHierarchy,
                                                   target, options, pending, prepared);
                // A backup whose catalogue asset shares the place of one queued before
                // (the request named it otherwise) is not recovered over it.
                for (size_t k = queued; k < pending.size();) {
                    recover_chunked_asset_info &r = pending[k];
                    const std::string path = assetPath(r.backup.assetName.tostdstring());
                    auto earlier = std::find_if(placed.begin(), placed.end(),
                                                [&](const auto &p) { return samePlace(p.first, path); });
                    if (earlier == placed.end()) {
                        placed.emplace_back(path, r.backupId.tostdstring());
                        k++;
                        continue;
                    }
                    const std::string text =
                        printSharedPlace(earlier->second, earlier->first, r.backupId.tostdstring(), path);
                    r.status = -1;
                    r.result.status = "FAILURE";
                    set_recover_error_alert(r.backupId.c_str(), r.options.targetPath.c_str(),
                                            get_error_alert_context().hostName, text.c_str(),
                                            &r.result.alert);
                    results.push_back(r);
                    pending.erase(pending.begin() + (std::ptrdiff_t)k);
                }
                if (rc != 0) {
                    // A container that cannot be prepared is reported as failed; the
                    // others are still recovered.
                    results.push_back(
                        failedResult(asset, options, prepared.alert,
                                     "Unable to prepare the backup " + asset.ssid + " for recovery."));
                    if (alertEmpty(summary.alert)) summary.alert = results.back().result.alert;
                    notRun--;
                } else if (pending.size() > queued) {
                    inBatch++;
                } else {
                    // Its records failed before their run (a destination that cannot be
                    // built or made, a backup this road does not recover): in results already.
                    if (alertEmpty(summary.alert) && !results.empty())
                        summary.alert = results.back().result.alert;
                    notRun--;
                }
                if (inBatch > 0 && inBatch >= std::min<int64_t>(streamCount, notRun)) runBatch();
            }
            if (inBatch > 0) runBatch();
            result = requestStatus(results);
            print_recovery_summary(result == 0, summary, start);
        }
    }

    delete output::setglobal(nullptr);
    close_target_manager(manager);
    working.reset();
    delete debug::takeglobal();
    return result;
}

void printRequestOutcome(const std::vector<recover_chunked_asset_info> &results, size_t containers)
{
    size_t recovered = 0;
    for (const recover_chunked_asset_info &r : results)
        if (r.status == 0) recovered++;
    const std::string outcome = recoveryOutcome(results);
    const std::string done = std::to_string(recovered),
                      all = std::to_string(std::max(containers, results.size()));
    // Told as information: the run's last error stays the cause the response gives.
    if (outcome == "SUCCESS")
        msg_print(0, 50000, 129, "The recovery request is completed: all %s of its backups are recovered.\n",
                  STX_KIND_INT, all.c_str());
    else if (outcome == "PARTIAL_SUCCESS")
        msg_print(
            0, 50000, 129,
            "The recovery request is completed with errors: %s of its %s backups are recovered, and the "
            "response names the others.\n",
            STX_KIND_INT, done.c_str(), STX_KIND_INT, all.c_str());
    else if (outcome == "CANCELED")
        msg_print(0, 50000, 129, "The recovery request was cancelled.\n");
    else
        msg_print(0, 50000, 129, "The recovery request failed: none of its %s backups is recovered.\n",
                  STX_KIND_INT, all.c_str());
}
