// The log-details and self-service activity messages of a run.
#include "agent/backup/main/RunMessages.h"

#include "agentbase/appcommon/logger.h"

#include <jansson.h>
#include <stdexcept>
#include <stdlib.h>
#include <time.h>

namespace
{

// Adds a text member; a text that is not UTF-8 is refused by the library.
void text(json_t *object, const char *key, const std::string &value)
{
    // The length is passed along, so a value with a zero byte inside is taken whole and not cut
    // there. An empty value gives an empty JSON string, not an error.
    json_t *v = json_stringn(value.data(), value.size());
    if (v == nullptr) throw std::runtime_error(std::string("a value that is not UTF-8 text for ") + key);
    // The object takes over the reference to v, so nothing here releases it; a key set twice keeps
    // the later value.
    json_object_set_new(object, key, v);
}

// The compact text of top.
std::string dump(json_t *top)
{
    // Members come out in the order they were added, so the order of the calls in the builders is
    // the order in the message.
    char *t = json_dumps(top, JSON_COMPACT | JSON_PRESERVE_ORDER);
    if (t == nullptr) throw std::runtime_error("the message cannot be written");
    std::string out = t;
    // json_dumps hands over a malloc'd buffer, so it is released with free once copied.
    free(t);
    return out;
}

} // namespace

// Builds one "logMsg" entry inside "logMsgContainer" and renders it. out is assigned only after
// the whole tree has been rendered, so on false it still holds what the caller had in it.
bool build_log_details_message(const std::string &logPath, const std::string &logName,
                               const std::vector<std::string> &taskIds, const std::string &sessionId,
                               std::string &out)
{
    json_t *top = json_object();
    try {
        // Each member is in place before it is filled: a refused value leaks nothing.
        json_t *container = json_object();
        json_object_set_new(top, "logMsgContainer", container);
        text(container, "ver", "1.0");
        text(container, "logMsgVer", "1.0");
        json_t *list = json_array();
        json_object_set_new(container, "logMsg", list);
        json_t *msg = json_object();
        json_array_append_new(list, msg);
        text(msg, "agentName", "FWD");
        text(msg, "logPath", logPath);
        text(msg, "logName", logName);
        json_t *tasks = json_array();
        json_object_set_new(msg, "taskIds", tasks);
        // The identifiers are bare array elements with no key, so text() cannot add them. With no
        // identifiers the message still carries "taskIds":[].
        for (const std::string &id : taskIds) {
            json_t *v = json_stringn(id.data(), id.size());
            if (v == nullptr) throw std::runtime_error("a task identifier that is not UTF-8 text");
            json_array_append_new(tasks, v);
        }
        text(msg, "sessionId", sessionId);
        // A JSON boolean, unlike the other scalar members, which are all strings.
        json_object_set_new(msg, "IsTemporaryLog", json_false());
        out = dump(top);
        // top owns the whole tree by now, so this one release frees every nested object and array.
        json_decref(top);
        return true;
    } catch (const std::exception &) {
        json_decref(top);
        libappcommon::logger::info("Unable to generate message of log details.\n");
        return false;
    }
}

// Renders one "activityMsg" entry per element of sources, whose key is the asset name and whose
// value is the task id. Entries follow the map's key order: {"/b": "2", "/a": "1"} gives "/a"
// first. Empty sources still succeed, with an empty array.
bool build_self_service_activity_message(const std::string &operationType, const char *sessionId,
                                         const std::map<std::string, std::string> &sources,
                                         const std::map<std::string, std::string> &naturalIds,
                                         std::string &out, const std::string &level,
                                         const std::string &destinationAssetName)
{
    // Checked before anything is built, because text() below turns the pointer into a std::string,
    // which must not be made from null.
    if (sessionId == nullptr) {
        libappcommon::logger::info("The session id of self-service task is missing, unable to generate "
                                   "initiative activity message.\n");
        return false;
    }
    json_t *top = json_object();
    try {
        json_t *container = json_object();
        json_object_set_new(top, "activityMsgContainer", container);
        text(container, "ver", "1.0");
        text(container, "activityMsgVer", "1.0");
        json_t *list = json_array();
        json_object_set_new(container, "activityMsg", list);
        // Seconds since the epoch as decimal text; taken before the loop so that all entries carry
        // the same creation time.
        const std::string now = std::to_string((long long)time(nullptr)); // once per message
        for (const auto &source : sources) {
            json_t *a = json_object();
            json_array_append_new(list, a);
            text(a, "agentName", "FILE_SYSTEM");
            text(a, "appServerName", "");
            text(a, "partId", "");
            text(a, "operationType", operationType);
            text(a, "messageCreationTime", now);
            text(a, "taskId", source.second);
            text(a, "sessionId", sessionId);
            text(a, "assetName", source.first);
            auto natural = naturalIds.find(source.first);
            // An asset without a natural id is no failure: its member is there with empty text.
            text(a, "assetNaturalId", natural != naturalIds.end() ? natural->second : "");
            text(a, "level", level);
            // Values not known when the task is queued are sent as empty strings, so the keys are
            // present in each entry.
            for (const char *key : {"duration", "preCompressedBytes", "postCompressedBytes",
                                    "dataTransferred", "startTime", "endTime"})
                text(a, key, "");
            text(a, "status", "QUEUED");
            for (const char *key : {"subStatus", "progressedBytes", "sizeBytes", "errorCode", "errorMessage",
                                    "remediation", "vendorSpecificErrorMessage"})
                text(a, key, "");
            json_t *restore = json_object();
            json_object_set_new(a, "restoreParameters", restore);
            text(restore, "sourceAssetName", source.first);
            text(restore, "destinationAssetName", destinationAssetName);
            text(restore, "restoreType", "");
            json_object_set_new(a, "alertArguments", json_array());
        }
        out = dump(top);
        json_decref(top);
        return true;
    } catch (const std::exception &) {
        // One refused value gives up the whole message: if the second of three sources has a bad
        // name, the first is not sent either and out stays unchanged.
        json_decref(top);
        libappcommon::logger::info("Unable to generate initiative activity message for self-service task.\n");
        return false;
    }
}
