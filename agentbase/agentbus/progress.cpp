// Activity and progress messages of a job, their publishing rate, and the
// cancel test that long loops poll.
#include "agentbase/agentbus/progress.h"

#include "agentbase/json/JSONBuild.h"
#include "agentbase/json/JSONNode.h"
#include "liblocal/debug.h"

#include <list>
#include <string.h>
#include <string>

volatile sig_atomic_t Quit = 0;

int16_t agentbus_msg_frequency(AgentBusHandle *h)
{
    return h != nullptr ? h->config.msgFrequency : 0;
}

bool progress_publish_due(AgentBusHandle *h, time64_t last, time64_t now)
{
    int16_t frequency = agentbus_msg_frequency(h);
    if (frequency == 0) frequency = 2;
    return now - last >= 60 / frequency;
}

bool is_in_cancel_list(attrlist list, const char *id)
{
    // A signal or a whole-job cancel stops every loop, also when some ids
    // were cancelled on their own before.
    if (Quit) return true;
    return id != nullptr && attrlist_hasattr(list, AGENTBUS_CANCEL_LIST_ATTR, id);
}

namespace
{

using namespace libcpp::JSONBuild;

// A value slot of the builder that releases its value however the scope ends.
struct slot {
    json_t *value;
    slot() { ClearJSON(value); }
    ~slot() { ReleaseJSON(value); }
    slot(const slot &) = delete;
    slot &operator=(const slot &) = delete;
};

// A fixed-size text field, up to its NUL or its end.
template <size_t N> std::string field(const char (&text)[N])
{
    return std::string(text, strnlen(text, N));
}

std::string number(uint64_t n)
{
    return std::to_string(n);
}

BuildNode alert_arguments(const ErrorAlert *alert)
{
    std::list<libcpp::KeyedJSON> items;
    uint64_t count = alert != nullptr ? alert->count : 0;
    if (count > ERROR_ALERT_MAX_ARGS) count = ERROR_ALERT_MAX_ARGS;
    for (uint64_t i = 0; i < count; i++) {
        const ErrorAlertArgument &a = alert->arguments[i];
        slot arg;
        BuildRoot(arg.value, std::list<BuildNode>{Node("argumentName", field(a.argumentName)),
                                                  Node("argumentValue", field(a.argumentValue))});
        items.emplace_back("", arg.value);
    }
    BuildNode array = ArrayNode("alertArguments");
    AddChildren(array, items);
    return array;
}

} // namespace

bool publish_activity_message(AgentBusHandle *h, const char *assetName, const char *operationType,
                              const char *step, const char *sessionId, const char *taskId, const char *partId,
                              const char *sizeBytes, const char *progressedBytes, const char *status,
                              const char *subStatus, const ErrorAlert *alert, const char *assetNaturalId,
                              const char *level, const ProgressStats *stats, const char *description)
{
    if (h == nullptr) return false;
    for (const char *required : {assetName, operationType, step, sessionId, taskId, partId, sizeBytes,
                                 progressedBytes, status, subStatus, assetNaturalId, level, description})
        if (required == nullptr) return false;

    ErrorAlert noalert;
    ProgressStats nostats;
    const ErrorAlert &a = alert != nullptr ? *alert : noalert;
    const ProgressStats &s = stats != nullptr ? *stats : nostats;

    slot activity;
    BuildRoot(activity.value, std::list<BuildNode>{
                                  Node("agentName", std::string("FILE_SYSTEM")),
                                  Node("appServerName", std::string()),
                                  Node("partId", std::string(partId)),
                                  Node("operationType", std::string(operationType)),
                                  Node("step", std::string(step)),
                                  Node("messageCreationTime", std::to_string(kp_time(nullptr))),
                                  Node("taskId", std::string(taskId)),
                                  Node("sessionId", std::string(sessionId)),
                                  Node("assetName", std::string(assetName)),
                                  Node("assetNaturalId", std::string(assetNaturalId)),
                                  Node("level", std::string(level)),
                                  Node("duration", number(s.duration)),
                                  Node("preCompressedBytes", number(s.preCompressedBytes)),
                                  Node("postCompressedBytes", number(s.postCompressedBytes)),
                                  Node("dataTransferred", number(s.dataTransferred)),
                                  Node("startTime", field(s.startTime)),
                                  Node("endTime", field(s.endTime)),
                                  Node("status", std::string(status)),
                                  Node("subStatus", std::string(subStatus)),
                                  Node("progressedBytes", std::string(progressedBytes)),
                                  Node("description", std::string(description)),
                                  Node("sizeBytes", std::string(sizeBytes)),
                                  Node("errorCode", field(a.errorCode)),
                                  Node("errorMessage", field(a.errorMessage)),
                                  Node("remediation", field(a.remediation)),
                                  Node("vendorSpecificErrorMessage", field(a.vendorSpecificErrorMessage)),
                                  alert_arguments(alert),
                              });
    BuildNode messages = ArrayNode("activityMsg");
    AddChildren(messages, std::list<libcpp::KeyedJSON>{libcpp::KeyedJSON("", activity.value)});
    slot container;
    BuildRoot(container.value, std::list<BuildNode>{Node("ver", std::string("1.0")),
                                                    Node("activityMsgVer", std::string("1.0")), messages});
    slot root;
    BuildRoot(root.value, Node("activityMsgContainer", container.value));
    std::string text = libcpp::JSONNode(root.value, false).ToString(false);

    try {
        agentbus_topic_progress(h, text.data(), text.size());
    } catch (const errfailure &x) { // the publishers answer false, as their callers in the engine expect
        if (KP_DEBUG_ON(1)) debugprintf("Unable to publish progress info. %s\n", x.what());
        return false;
    }
    if (KP_DEBUG_ON(1)) debugprintf("publish activity message: %s.\n", text.c_str());
    return true;
}

bool publish_progress_strings(bool rate, time64_t last, AgentBusHandle *h, const char *assetName,
                              const char *operationType, const char *step, const char *sessionId,
                              const char *taskId, const char *partId, const char *sizeBytes,
                              const char *progressedBytes, const char *status, const char *subStatus,
                              const ErrorAlert *alert)
{
    if (h == nullptr || (rate && !progress_publish_due(h, last))) return false;
    return publish_activity_message(h, assetName, operationType, step, sessionId, taskId, partId, sizeBytes,
                                    progressedBytes, status, subStatus, alert, "", "", nullptr, "");
}

bool publish_progress_with_stats(bool rate, time64_t last, AgentBusHandle *h, const char *assetName,
                                 const char *operationType, const char *step, const char *sessionId,
                                 const char *taskId, const char *partId, uint64_t sizeBytes,
                                 uint64_t progressedBytes, const char *status, const char *subStatus,
                                 const ErrorAlert *alert, const ProgressStats *stats)
{
    if (h == nullptr || (rate && !progress_publish_due(h, last))) return false;
    return publish_activity_message(h, assetName, operationType, step, sessionId, taskId, partId,
                                    number(sizeBytes).c_str(), number(progressedBytes).c_str(), status,
                                    subStatus, alert, "", "", stats, "");
}

bool publish_progress(bool rate, time64_t last, AgentBusHandle *h, const char *assetName,
                      const char *operationType, const char *step, const char *sessionId, const char *taskId,
                      const char *partId, uint64_t sizeBytes, uint64_t progressedBytes, const char *status,
                      const char *subStatus, const ErrorAlert *alert)
{
    return publish_progress_with_stats(rate, last, h, assetName, operationType, step, sessionId, taskId,
                                       partId, sizeBytes, progressedBytes, status, subStatus, alert, nullptr);
}

errinfo *agentbus_publish_progress(libappcommon::JobStatus *job, const char *text, size_t len)
{
    // The engine's hook table calls it and frees what it answers: the one
    // place the bus's failure becomes an errinfo again.
    try {
        agentbus_topic_progress(job != nullptr ? job->bus : nullptr, text, len);
    } catch (const std::exception &x) {
        return errfailure::to_errinfo(x, AGENTBUS_ERROR_CODE);
    }
    return nullptr;
}
