// The response file of a request-driven recovery: every backup of the
// request as a successful, failed or cancelled source with its counters
// (as decimal texts), times, status and coded error, the overall status,
// the share that holds the recovery path, and the run's own coded error.
#include "agent/recover/ResponseFile.h"

#include "agent/backup/catalogue/fwdbResponse.h"
#include "agent/backup/main/ErrorAlert.h"
#include "agent/recover/RunIdentity.h"
#include "agentbase/json/JSONNode.h"
#include "bxr/lib/bxrdirs.h"
#include "liblocal/debug.h"
#include "liblocal/kp_file.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_time.h"
#include "quillet/base/output.h"

#include <jansson.h>
#include <string.h>

namespace
{

void setText(json_t *object, const char *key, const std::string &value)
{
    libcpp::JSONSetObjectValue(object, key, json_string(value.c_str()));
}

void setCounter(json_t *object, const char *key, uint64_t value)
{
    setText(object, key, std::to_string((unsigned long)value));
}

bool anyCancelled(const std::vector<recover_chunked_asset_info> &results)
{
    for (const recover_chunked_asset_info &r : results)
        if (r.result.status == "CANCELED") return true;
    return false;
}

json_t *sourceObject(const recover_chunked_asset_info &r)
{
    json_t *o = json_object();
    setText(o, "taskId", r.backup.taskId.tostdstring());
    setText(o, "assetName", r.backup.assetName.tostdstring());
    setText(o, "naturalId", r.backup.naturalId.tostdstring());
    setText(o, "recoveryLevel", r.options.fileLevel ? "Flr" : "Image");
    setText(o, "backupTime", r.backupId.tostdstring());
    setCounter(o, "elapsedTime", r.result.elapsedTime);
    setCounter(o, "fileCount", r.result.fileCount);
    setCounter(o, "folderCount", r.result.folderCount);
    setCounter(o, "sizeInBytes", r.result.sizeInBytes);
    setCounter(o, "duration", r.result.duration);
    setText(o, "startTime", r.result.startTime.tostdstring());
    setText(o, "endTime", r.result.endTime.tostdstring());
    setCounter(o, "dataTransferred", r.result.dataTransferred);
    setText(o, "status", r.result.status.tostdstring());
    setText(o, "subStatus", r.result.subStatus.tostdstring());
    const ErrorAlert &a = r.result.alert;
    setText(o, "errorCode", a.errorCode);
    setText(o, "errorMessage", a.errorMessage);
    setText(o, "remediation", a.remediation);
    setText(o, "vendorSpecificErrorMessage", a.vendorSpecificErrorMessage);
    libcpp::JSONSetObjectValue(o, "alertArguments", alert_arguments_json(a));
    return o;
}

} // namespace

std::string recoveryShare(const std::string &recoveryPath, const char *mountTable)
{
    if (recoveryPath.empty()) return "";
    FILE *table = kp_setmntent(mountTable, "r");
    if (table == nullptr) return "";
    std::string share;
    while (kp_mntent *m = kp_getmntent(table)) {
        if (m->mnt_type == nullptr || m->mnt_dir == nullptr || m->mnt_fsname == nullptr) continue;
        const std::string type = m->mnt_type;
        if (type != "cifs" && type != "nfs3" && type != "nfs4") continue;
        // By whole components: "/mnt/shareX" is not on the share at "/mnt/share".
        if (preflen(recoveryPath.c_str(), m->mnt_dir) == 0) continue;
        if (KP_DEBUG_ON(1))
            debugprintf("Mounting NAS drive '%s' with file system name '%s' and mount type '%s'.\n",
                        m->mnt_dir, m->mnt_fsname, m->mnt_type);
        share = m->mnt_fsname;
        break;
    }
    kp_endmntent(table);
    return share;
}

std::string responseFilePath(const std::string &requestPath)
{
    // Only the file's own name is cut: a ".json" in a folder name would put
    // the response outside the request's folder.
    const size_t slash = requestPath.rfind('/');
    const size_t name = slash == std::string::npos ? 0 : slash + 1;
    size_t at = requestPath.rfind(".json");
    if (at != std::string::npos && at < name) at = std::string::npos;
    return (at == std::string::npos ? requestPath : requestPath.substr(0, at)) + "_response.json";
}

const char *recoveryOutcome(const std::vector<recover_chunked_asset_info> &results)
{
    if (anyCancelled(results)) return "CANCELED";
    size_t recovered = 0;
    for (const recover_chunked_asset_info &r : results)
        if (r.status == 0) recovered++;
    return recovered == 0 ? "FAILURE" : recovered < results.size() ? "PARTIAL_SUCCESS" : "SUCCESS";
}

void writeRecoveryResponse(const std::string &responsePath,
                           const std::vector<recover_chunked_asset_info> &results,
                           const std::string &assetRecoveryPath, const std::string &commandLine,
                           const ErrorAlert &alert)
{
    const bool cancelled = anyCancelled(results);
    libcpp::JSONNode successful(json_array(), true), failed(json_array(), true),
        cancelledList(json_array(), true);
    for (const recover_chunked_asset_info &r : results) {
        json_t *into = cancelled       ? cancelledList.Value()
                       : r.status != 0 ? failed.Value()
                                       : successful.Value();
        libcpp::JSONArrayAppend(into, sourceObject(r));
    }
    const char *status = recoveryOutcome(results);

    libcpp::JSONNode instance(json_object(), true);
    setText(instance.Value(), "applicationInstance", "Filesystem");
    libcpp::JSONSetObjectValue(instance.Value(), "successfulSources", json_incref(successful.Value()));
    libcpp::JSONSetObjectValue(instance.Value(), "failedSources", json_incref(failed.Value()));
    libcpp::JSONSetObjectValue(instance.Value(), "cancelledSources", json_incref(cancelledList.Value()));
    setText(instance.Value(), "command", commandLine);
    const char *logs = find_bxrlogsdir();
    setText(instance.Value(), "output",
            std::string(logs != nullptr ? logs : "") + "/" + run_identity().logFileName);

    libcpp::JSONNode response(json_object(), true);
    setText(response.Value(), "jobId", run_identity().jobId);
    setText(response.Value(), "status", status);
    setText(response.Value(), "mountUrl", recoveryShare(assetRecoveryPath));
    setText(response.Value(), "authToken", std::to_string((long long)kp_time(nullptr)));
    json_t *instances = json_array();
    libcpp::JSONArrayAppend(instances, json_incref(instance.Value()));
    libcpp::JSONSetObjectValue(response.Value(), "applicationInstances", instances);

    libcpp::JSONNode root(json_object(), true);
    libcpp::JSONSetObjectValue(root.Value(), "response", json_incref(response.Value()));
    if (alert.errorCode[0] != '\0') {
        json_t *error = json_object();
        setText(error, "errorCode", alert.errorCode);
        setText(error, "errorMessage", alert.errorMessage);
        setText(error, "vendorSpecificErrorMessage", alert.vendorSpecificErrorMessage);
        libcpp::JSONSetObjectValue(error, "alertArguments", alert_arguments_json(alert));
        libcpp::JSONSetObjectValue(root.Value(), "errors", error);
    } else {
        setText(root.Value(), "errors", "");
    }
    // It names what was recovered and where: its owner's alone.
    root.WriteToFile(responsePath, true, true);
}

void writeResponseFile(const std::string &requestPath, const std::string &backupIdText, bool failed,
                       const std::vector<recover_chunked_asset_info> &results, RecoveryResult &summary,
                       const RecoveryRequest *request, const std::string &destination)
{
    ErrorAlert &a = summary.alert;
    if (failed && a.errorCode[0] == '\0' && a.errorMessage[0] == '\0') {
        char last[MSG_YRMI_SIZE] = {0};
        msg_get_yrmimsg(last);
        std::string text = last;
        if (text.empty()) {
            ustring engine;
            if (output *o = output::global()) o->takelastmessage(engine);
            text = engine.tostdstring();
        }
        if (text.empty()) text = "Unable to perform recovery of file-based backup " + backupIdText + ".";
        set_recover_error_alert(backupIdText.c_str(), destination.c_str(), get_error_alert_context().hostName,
                                text.c_str(), &a);
    }
    writeRecoveryResponse(responseFilePath(requestPath), results,
                          request != nullptr ? request->metadata.assetRecoveryPath : std::string(),
                          get_error_alert_context().cmdString, a);
}
