// The progress messages of a file-based recovery on the agent bus: one
// activity message built from the task's state, "IN_PROGRESS" limited to one
// per progress interval, the reported size kept ahead of the progress.
#include "agent/recover/FbbRecoveryOutput.h"
#include "agent/recover/FbbRecoveryTask.h"
#include "agentbase/agentbus/agentbus.h"
#include "liblocal/kp_errinfo.h"
#include "liblocal/kp_progress.h"
#include "quillet/base/errfailure.h"

#include <jansson.h>
#include <memory>
#include <stdexcept>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

namespace
{

// A failed publish is printed once until one succeeds again; shared by the
// tasks of the process.
unsigned char PublishFailed = 0;

void put(json_t *object, const char *key, const char *value)
{
    json_object_set_new(object, key, json_string(value != nullptr ? value : ""));
}

std::string decimal(uint64_t v)
{
    return std::to_string((unsigned long long)v);
}

} // namespace

void FbbRecoveryTask::publishProgress(uint64_t &size, uint64_t progressed, const std::string &status,
                                      const std::string &subStatus)
{
    if (options.agentBus == nullptr) return;
    if (progressed > size) size = 2 * progressed - size;
    if (status == "IN_PROGRESS" && (int64_t)time(nullptr) - lastPublish <= (int64_t)options.progressInterval)
        return;
    const int64_t now = (int64_t)time(nullptr);

    json_t *activity = json_object();
    put(activity, "agentName", "FILE_SYSTEM");
    put(activity, "appServerName", "");
    put(activity, "partId", "");
    put(activity, "operationType", "RESTORE");
    put(activity, "messageCreationTime", std::to_string((long)now).c_str());
    put(activity, "taskId", backup.taskId.c_str());
    put(activity, "sessionId", options.jobId.c_str());
    put(activity, "assetName", rootPath.c_str());
    put(activity, "assetNaturalId", backup.naturalId.c_str());
    put(activity, "level", "");
    put(activity, "duration", decimal(duration).c_str());
    put(activity, "preCompressedBytes", "");
    put(activity, "postCompressedBytes", "");
    put(activity, "dataTransferred", decimal(dataTransferred).c_str());
    put(activity, "startTime", result.startTime.c_str());
    put(activity, "endTime", result.endTime.c_str());
    put(activity, "status", status.c_str());
    put(activity, "subStatus", subStatus.c_str());
    put(activity, "progressedBytes", decimal(progressed).c_str());
    put(activity, "sizeBytes", decimal(size).c_str());
    put(activity, "errorCode", result.alert.errorCode);
    put(activity, "errorMessage", result.alert.errorMessage);
    put(activity, "remediation", result.alert.remediation);
    put(activity, "vendorSpecificErrorMessage", result.alert.vendorSpecificErrorMessage);
    json_t *arguments = json_array();
    for (uint64_t i = 0; i < result.alert.count && i < ERROR_ALERT_MAX_ARGS; i++) {
        json_t *argument = json_object();
        put(argument, "argumentValue", result.alert.arguments[i].argumentValue);
        put(argument, "argumentName", result.alert.arguments[i].argumentName);
        json_array_append_new(arguments, argument);
    }
    json_object_set_new(activity, "alertArguments", arguments);

    json_t *container = json_object();
    put(container, "ver", "1.0");
    put(container, "activityMsgVer", "1.0");
    json_t *messages = json_array();
    json_array_append_new(messages, activity);
    json_object_set_new(container, "activityMsg", messages);
    json_t *root = json_object();
    json_object_set_new(root, "activityMsgContainer", container);
    char *text = json_dumps(root, JSON_COMPACT | JSON_PRESERVE_ORDER);
    json_decref(root);
    if (text == nullptr) throw std::runtime_error("the progress message cannot be rendered");

    std::unique_ptr<char, decltype(&free)> rendered(text, &free);
    try {
        agentbus_topic_progress(options.agentBus, rendered.get(), strlen(text));
        PublishFailed = 0;
    } catch (const errfailure &x) {
        // A progress message lost is said once; the recovery goes on.
        if (!PublishFailed)
            FBB_PRINT(1, "Unable to publish progress info. %s",
                      x.info()->text != nullptr ? x.info()->text : "");
        PublishFailed = 1;
    }
    lastPublish = now;
}

void FbbRecoveryTask::reportWhole()
{
    // The estimate may have been off either way: once the restore is whole, all it wrote is all there was.
    writeTotal = dataTransferred;
    kp_progress_report("Recovering", entriesRead, dataTransferred, dataTransferred);
}
