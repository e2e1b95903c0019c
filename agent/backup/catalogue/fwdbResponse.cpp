// The response record, the statistics file and the status texts of a run.
#include "agent/backup/catalogue/fwdbResponse.h"

#include "agent/common/appcommon/logger.h"
#include "bxr/lib/storage/bxrdirs.h"
#include "liblocal/kp_structext.h"

#include <jansson.h>
#include <stdexcept>

fwdbReportException::~fwdbReportException() = default;

namespace
{

void put(json_t *object, const char *key, const std::string &value)
{
    json_t *v = json_stringn(value.data(), value.size());
    if (v == nullptr)
        throw fwdbReportException((std::string("The value of '") + key + "' is not UTF-8 text.").c_str());
    json_object_set_new(object, key, v);
}

void putAlert(json_t *entry, const ErrorAlert &a)
{
    put(entry, "errorCode", a.errorCode);
    put(entry, "errorMessage", a.errorMessage);
    put(entry, "remediation", a.remediation);
    put(entry, "vendorSpecificErrorMessage", a.vendorSpecificErrorMessage);
    json_object_set_new(entry, "alertArguments", alert_arguments_json(a));
}

json_t *backupEntry(const std::string &key, const ResponseStatistics &s)
{
    json_t *e = json_object();
    try {
        put(e, "ssid", s.transactionId);
        put(e, "duration", s.duration);
        put(e, "dataTransferred", s.dataTransferred);
        put(e, "preCompressedBytes", s.preCompressedBytes);
        put(e, "postCompressedBytes", s.postCompressedBytes);
        put(e, "taskId", key);
        put(e, "status", s.status);
        put(e, "subStatus", s.subStatus);
        putAlert(e, s.alert);
        json_t *skips = json_array();
        json_object_set_new(e, "skipList", skips);
        for (const std::string &p : s.skipList) {
            json_t *v = json_string(p.c_str());
            if (v == nullptr) throw fwdbReportException("A skipped path is not UTF-8 text.");
            json_array_append_new(skips, v);
        }
    } catch (...) {
        json_decref(e);
        throw;
    }
    return e;
}

json_t *recoverEntry(const std::string &key, const ResponseStatistics &s)
{
    json_t *e = json_object();
    try {
        put(e, "ssid", key);
        put(e, "startTime", s.startTime);
        put(e, "endTime", s.endTime);
        put(e, "duration", s.duration);
        put(e, "dataTransferred", s.dataTransferred);
        put(e, "sizeInBytes", s.sizeInBytes);
        put(e, "status", s.status);
        put(e, "subStatus", s.subStatus);
        put(e, "taskId", s.taskId);
        putAlert(e, s.alert);
    } catch (...) {
        json_decref(e);
        throw;
    }
    return e;
}

errinfo *writeStatistics(const std::map<std::string, ResponseStatistics> &statistics, const std::string &name,
                         json_t *(*entry)(const std::string &, const ResponseStatistics &))
{
    json_t *list = json_array();
    libcpp::JSONNode top(json_object(), true);
    json_t *stats = json_object();
    json_object_set_new(stats, "assetDetails", list);
    json_object_set_new(top.Value(), "stats", stats);
    try {
        for (const auto &s : statistics)
            json_array_append_new(list, entry(s.first, s.second));
    } catch (const fwdbReportException &x) {
        std::string text =
            std::string("An error occurred during the statistics extraction from the JSON file: ") + x.what();
        libappcommon::logger::info(text);
        return msg_create(6211, 55000, "%s", STX_KIND_TEXT, text.c_str());
    }
    const char *tmp = find_bxrtmpdir();
    // Written to a new file that replaces the old one once it is whole.
    top.WriteToFile(std::string(tmp != nullptr ? tmp : "") + "/" + name, true);
    return nullptr;
}

} // namespace

json_t *alert_arguments_json(const ErrorAlert &alert)
{
    json_t *list = json_array();
    uint64_t n = alert.count < ERROR_ALERT_MAX_ARGS ? alert.count : ERROR_ALERT_MAX_ARGS;
    for (uint64_t i = 0; i < n; i++) {
        json_t *arg = json_object();
        json_object_set_new(arg, "argumentName", json_string(alert.arguments[i].argumentName));
        json_object_set_new(arg, "argumentValue", json_string(alert.arguments[i].argumentValue));
        json_array_append_new(list, arg);
    }
    return list;
}

fwdbResponse::fwdbResponse(const std::string &commandName, const std::string &commandLine,
                           boost::shared_ptr<std::list<std::string>> outputLines, int exitStatus,
                           const std::string &catalogPath, const std::string &jobId)
    : commandName(commandName), commandLine(commandLine), exitStatus(exitStatus), outputLines(outputLines),
      catalogPath(catalogPath), jobId(jobId)
{
    libappcommon::scopeTrace trace("fwdbResponse::fwdbResponse");
}

libcpp::JSONNode fwdbResponse::getResponse()
{
    libappcommon::scopeTrace trace("fwdbResponse::getResponse");
    return response;
}

void fwdbResponse::addSourceErrorCode(const std::string &name, const std::string &code)
{
    sourceErrorCodes.emplace(name, code);
}

libcpp::JSONNode fwdbResponse::GenerateResponse(const std::list<libcpp::KeyedJSON> &successful,
                                                const std::list<libcpp::KeyedJSON> &failed,
                                                const std::list<libcpp::KeyedJSON> &cancelled)
{
    libappcommon::scopeTrace trace("fwdbResponse::GenerateResponse");
    libcpp::JSONNode out(json_object(), true);
    json_object_set_new(out.Value(), "applicationInstance", json_string("Filesystem"));
    struct {
        const char *key;
        const std::list<libcpp::KeyedJSON> *list;
    } parts[] = {
        {"successfulSources", &successful}, {"failedSources", &failed}, {"cancelledSources", &cancelled}};
    for (auto &p : parts) {
        json_t *array = json_array();
        for (const libcpp::KeyedJSON &k : *p.list)
            if (k.value != nullptr) json_array_append(array, k.value);
        json_object_set_new(out.Value(), p.key, array);
    }
    response = out;
    return out;
}

errinfo *generateBackupResponse(const std::map<std::string, ResponseStatistics> &statistics,
                                const std::string &name)
{
    libappcommon::scopeTrace trace("generateBackupResponse");
    return writeStatistics(statistics, name, backupEntry);
}

errinfo *generateRecoverResponse(const std::map<std::string, ResponseStatistics> &statistics,
                                 const std::string &name)
{
    libappcommon::scopeTrace trace("generateRecoverResponse");
    return writeStatistics(statistics, name, recoverEntry);
}

std::string BackupCommand::Status2String(int status)
{
    libappcommon::scopeTrace trace("BackupCommand::Status2String");
    switch (status) {
    case 0:
        return "SUCCESS";
    case 2:
        return "PARTIAL_SUCCESS";
    case 3:
        return "SKIPPED";
    case 4:
        return "CANCELED";
    case 5:
        return "SUCCESS_WITH_WARNINGS";
    default:
        return "FAILURE";
    }
}
