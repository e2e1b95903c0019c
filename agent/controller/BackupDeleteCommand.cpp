// The delete command: request, grouping, credentials and the answer.
#include "agent/controller/BackupDeleteCommand.h"

#include "agent/backup/main/AgentUtilities.h"
#include "agent/controller/JobFiles.h"
#include "agentbase/appcommon/AgentSettings.h"
#include "agentbase/appcommon/logger.h"
#include "agentbase/json/JSONExtract.h"
#include "agentbase/keycoffer/kcsecrets.h"
#include "bxr/lib/bxrdirs.h"
#include "liblocal/kp_funcname.h"
#include "liblocal/kpinit.h"
#include "quillet/base/errfailure.h"

#include <boost/make_shared.hpp>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

using libappcommon::logger;
namespace JE = libcpp::JSONExtract;

namespace
{

void mandatory(bool empty, const char *key)
{
    if (!empty) return;
    std::string message = std::string("Cannot retrieve value for the mandatory parameter: ") + key;
    logger::log(message, 0);
    throw libcpp::JSONNode::JSONNodeException(message.c_str());
}

// A signed decimal integer and nothing else; false otherwise.
bool saveTimeOf(const std::string &text, int64_t &out)
{
    if (text.empty() || (text[0] != '-' && !isdigit((unsigned char)text[0]))) return false;
    for (size_t i = 1; i < text.size(); i++)
        if (!isdigit((unsigned char)text[i])) return false;
    if (text == "-") return false;
    errno = 0;
    char *end = nullptr;
    long long v = strtoll(text.c_str(), &end, 10);
    if (errno != 0 || end == nullptr || *end != '\0') return false;
    out = v;
    return true;
}

std::string tmpFolder()
{
    const char *tmp = find_bxrtmpdir();
    return tmp != nullptr ? tmp : "";
}

} // namespace

boost::shared_ptr<Command> BackupDeleteCommandFactory::create(const libcpp::JSONNode &request)
{
    libappcommon::scopeTrace trace(KP_FUNC);
    return boost::make_shared<BackupDeleteCommand>(request);
}

BackupDeleteCommand::BackupDeleteCommand(const libcpp::JSONNode &request) : Command(request)
{
    libappcommon::scopeTrace trace(KP_FUNC);
    try {
        check_maintenance_mode();
    } catch (const errfailure &x) {
        std::string text = x.what();
        logger::log(text, 0);
        if (!text.empty() && text.back() == '\n') text.pop_back();
        throw deleteException(text);
    }
}

BackupDeleteCommand::~BackupDeleteCommand()
{
    libappcommon::scopeTrace trace(KP_FUNC);
    closeConnection();
    releaseRunLocks();
    explicit_bzero(&appliancePassword[0], appliancePassword.size());
    auto it = connectionAttributes.find("password");
    if (it != connectionAttributes.end()) explicit_bzero(&it->second[0], it->second.size());
    if (!dataTarget.password.empty()) explicit_bzero(&dataTarget.password[0], dataTarget.password.size());
}

void BackupDeleteCommand::closeConnection()
{
    if (dataTargetConnection == nullptr) return;
    close_data_target_connection(dataTargetConnection);
    delete dataTargetConnection;
    dataTargetConnection = nullptr;
}

void BackupDeleteCommand::parse()
{
    libappcommon::scopeTrace trace(KP_FUNC);
    if (!deleteConfiguration) deleteConfiguration = boost::make_shared<deleteConfig>();
    // A request that names no copy deletes nothing: that is no success.
    json_t *info = nullptr, *copies = nullptr;
    JE::ExtractSpec path = JE::Node("arguments");
    path.children.push_back(JE::Node("deleteArguments"));
    path.children.back().children.push_back(JE::Node("copyDeletionInfo", &info, false));
    JE::ExtractRoot(request_.Value()).Extract(path);
    if (!json_is_array(info) || json_array_size(info) == 0)
        throw deleteException("arguments.deleteArguments.copyDeletionInfo lists no copies to delete.");
    JE::ExtractRoot(json_array_get(info, 0)).Extract(JE::Node("copies", &copies, false));
    if (!json_is_array(copies) || json_array_size(copies) == 0)
        throw deleteException(
            "arguments.deleteArguments.copyDeletionInfo[0].copies lists no copies to delete.");
    for (size_t i = 0; i < json_array_size(copies); i++) {
        json_t *copy = json_array_get(copies, i);
        std::list<std::string> assetIds, naturalIds;
        std::string transactionId, clientName, host, user, devicePath;
        JE::ExtractSpec assets = JE::Node("assetIds");
        assets.children.push_back(JE::ArrayAll());
        assets.children.back().children.push_back(JE::ArrayValues(&assetIds, false));
        JE::ExtractRoot(copy).Extract(assets);
        mandatory(assetIds.empty(), "assetIds");
        JE::ExtractSpec ids = JE::Node("naturalIds");
        ids.children.push_back(JE::ArrayAll());
        ids.children.back().children.push_back(JE::ArrayValues(&naturalIds, false));
        JE::ExtractRoot(copy).Extract(ids);
        mandatory(naturalIds.empty(), "naturalIds");
        JE::ExtractRoot(copy).Extract(JE::Node("transactionId", &transactionId, false));
        mandatory(transactionId.empty(), "transactionId");
        JE::ExtractRoot(copy).Extract(JE::Node("clientName", &clientName, false));
        mandatory(clientName.empty(), "clientName");
        json_t *targets = nullptr;
        JE::ExtractRoot(copy).Extract(JE::Node("backupTargets", &targets, false));
        if (!json_is_array(targets)) throw JE::InvalidNodeTypeException("backupTargets is not an array");
        for (size_t t = 0; t < json_array_size(targets); t++) {
            json_t *target = json_array_get(targets, t);
            json_t *hostInfo = nullptr;
            JE::ExtractRoot(target).Extract(JE::Node("ddHostInfo", &hostInfo, false));
            JE::ExtractRoot(hostInfo).Extract(JE::Node("value", &host, false));
            mandatory(host.empty(), "value");
            JE::ExtractRoot(target).Extract(JE::Node("username", &user, false));
            mandatory(user.empty(), "username");
            JE::ExtractRoot(target).Extract(JE::Node("devicePath", &devicePath, false));
            mandatory(devicePath.empty(), "devicePath");
        }
        mandatory(host.empty(), "value");
        DataTargetStructure dt;
        dt.host = host;
        dt.user = user;
        dt.devicePath = devicePath;
        dt.tag = clientName;
        // A host with a slash names no certificate of the tmp folder.
        std::string certificate = tmpFolder() + "/" + host + "_cert.pem";
        if (host.find('/') == std::string::npos && access(certificate.c_str(), F_OK) == 0)
            dt.certificateLocation = certificate;
        std::list<CopyGroup> &groups = copyGroupsByAsset[assetIds.front()];
        CopyGroup *group = nullptr;
        for (auto &g : groups)
            if (g.dataTarget.host == host && g.dataTarget.devicePath == devicePath) group = &g;
        if (group == nullptr) {
            groups.push_back(CopyGroup());
            group = &groups.back();
            group->dataTarget = dt;
        }
        group->transactions.insert(std::make_pair(transactionId, naturalIds.front()));
    }
}

bool BackupDeleteCommand::getZQPasswordFromKeycoffer(std::string &why)
{
    libappcommon::scopeTrace trace(KP_FUNC);
    char *secret = nullptr;
    bool failed = false;
    std::string text;
    try {
        errfailure::raise(zq_retrieve_keycoffer_secrets_by_parameters(
            nullptr, find_bxrkeycofferdir(), deleteConfiguration->host().c_str(),
            deleteConfiguration->devicePath().c_str(), deleteConfiguration->user().c_str(), nullptr,
            KC_KIND_APPLIANCE, &secret));
    } catch (const std::exception &x) { // a copy that cannot be made fails too: the secret is still wiped
        failed = true;
        text = x.what();
    }
    if (failed || secret == nullptr) {
        why = text;
        while (!why.empty() && (why.back() == '\n' || why.back() == ' '))
            why.pop_back();
        logger::log("Unable to fetch password from keycoffer. Error: " + why, 0);
        if (secret != nullptr) {
            explicit_bzero(secret, strlen(secret));
            free(secret);
        }
        return false;
    }
    if (!appliancePassword.empty()) explicit_bzero(&appliancePassword[0], appliancePassword.size());
    appliancePassword = secret;
    explicit_bzero(secret, strlen(secret));
    free(secret);
    return true;
}

void BackupDeleteCommand::execute()
{
    libappcommon::scopeTrace trace(KP_FUNC);
    std::string entry;
    libappcommon::readNewAuthSettings(entry);
    if (entry == "TESSALINE_NEW_AUTH_ENABLE=True") kp_putenv2(entry.c_str());
    connectionAttributes.clear();
    haveAttributes = true;
    for (auto &asset : copyGroupsByAsset) {
        for (CopyGroup &group : asset.second) {
            deleteConfiguration->setHost(group.dataTarget.host.c_str());
            deleteConfiguration->setUser(group.dataTarget.user.c_str());
            deleteConfiguration->setDevicePath(group.dataTarget.devicePath.c_str());
            std::string why;
            if (!getZQPasswordFromKeycoffer(why)) {
                // The store's own reason goes into the answer: it may name the command that mends it.
                std::string message = "Unable to fetch keycoffer details of " + group.dataTarget.user;
                if (!why.empty()) message += ": " + why;
                logger::log(message, 0);
                deleteConfiguration->addError(message, 24);
                free_data_target_structure(&group.dataTarget);
                continue;
            }
            if (!haveAttributes) {
                connectionAttributes.clear();
                haveAttributes = true;
            }
            connectionAttributes["BXR_DFA_SI_ZQ_HOST"] = group.dataTarget.host;
            connectionAttributes["BXR_DFA_SI_ZQ_USER"] = group.dataTarget.user;
            connectionAttributes["password"] = appliancePassword;
            if (!group.dataTarget.certificateLocation.empty())
                connectionAttributes["BXR_DFA_SI_ZQ_CERT_LOC"] = group.dataTarget.certificateLocation;
            else
                connectionAttributes.erase("BXR_DFA_SI_ZQ_CERT_LOC");
            connectionAttributes["BXR_DFA_SI_DEVICE_PATH"] = group.dataTarget.devicePath;
            connectionAttributes["auth index"] = group.dataTarget.tag;
            deleteConfiguration->saveTimes.clear();
            for (auto it = group.transactions.begin(); it != group.transactions.end();) {
                int64_t saveTime = 0;
                // Only a number names a leftover file or reaches a statement.
                if (!saveTimeOf(it->first, saveTime)) {
                    std::string message = "The transaction id " + it->first + " of the backup copy " +
                                          it->second + " is not a signed decimal integer.";
                    logger::log(message, 0);
                    deleteConfiguration->addError(message, 9);
                    group.refused.push_back(it->second);
                    it = group.transactions.erase(it);
                    continue;
                }
                deleteConfiguration->saveTimes.push_back(saveTime);
                ++it;
            }
            if (deleteConfiguration->saveTimes.empty()) {
                free_data_target_structure(&group.dataTarget);
                continue;
            }
            try {
                // Takes the run locks of the copies' assets, held to the end of the group.
                updateRemoteSqliteRec();
                if (!deleteConfiguration->saveTimes.empty()) {
                    for (int64_t t : deleteConfiguration->saveTimes)
                        unlink((tmpFolder() + "/" + std::to_string((long long)t) + ".rec").c_str());
                    updateLocalSqliteRec();
                    group.groupStatus = "SUCCESS";
                }
            } catch (const deleteException &e) {
                deleteConfiguration->addError(e.what(), 9);
            } catch (...) { // one group's failure is its error entry; the locks are released below
                deleteConfiguration->addError("Unable to delete backup copy.", 23);
            }
            releaseRunLocks();
            refuseLocked(group);
            free_data_target_structure(&group.dataTarget);
        }
    }
}

void BackupDeleteCommand::releaseRunLocks()
{
    for (int fd : runLocks)
        close(fd);
    runLocks.clear();
}

void BackupDeleteCommand::refuseLocked(CopyGroup &group)
{
    for (auto it = group.transactions.begin(); it != group.transactions.end();) {
        int64_t saveTime = 0;
        auto refusal = saveTimeOf(it->first, saveTime) ? refusedTimes.find(saveTime) : refusedTimes.end();
        if (refusal == refusedTimes.end()) {
            ++it;
            continue;
        }
        const LockRefusal &r = refusal->second;
        std::string message =
            "The backup copy " + it->second + " (transaction id " + it->first + ") of '" + r.asset +
            "' is not deleted: " +
            (r.error == EWOULDBLOCK
                 ? std::string("a backup of it is running.")
                 : "the run lock of its backups cannot be taken: " + std::string(strerror(r.error)) + ".");
        logger::log(message, 0);
        deleteConfiguration->addError(message, 9);
        group.refused.push_back(it->second);
        it = group.transactions.erase(it);
    }
    refusedTimes.clear();
}

libcpp::JSONNode BackupDeleteCommand::result()
{
    libappcommon::scopeTrace trace(KP_FUNC);
    // The answer carries the delete's result under "response"; its failures are inside it.
    libcpp::JSONNode inner = toJson();
    json_t *answer = json_object();
    json_object_set(answer, "response", inner.Value());
    json_object_set_new(answer, "errors", json_array());
    return libcpp::JSONNode(answer, true);
}

libcpp::JSONNode BackupDeleteCommand::toJson()
{
    libappcommon::scopeTrace trace(KP_FUNC);
    bool anyFailed = false, anySucceeded = false;
    json_t *copiesInfo = json_array();
    libcpp::JSONNode holder(copiesInfo, true);
    for (const auto &asset : copyGroupsByAsset) {
        json_t *successful = json_array(), *failed = json_array();
        for (const CopyGroup &group : asset.second) {
            bool ok = group.groupStatus == "SUCCESS";
            for (const auto &t : group.transactions) {
                json_array_append_new(ok ? successful : failed, answerText(t.second));
                (ok ? anySucceeded : anyFailed) = true;
            }
            for (const auto &id : group.refused) {
                json_array_append_new(failed, answerText(id));
                anyFailed = true;
            }
        }
        json_t *item = json_object();
        json_object_set_new(item, "assetNaturalId", answerText(asset.first));
        json_object_set_new(item, "successfulCopyNaturalIds", successful);
        json_object_set_new(item, "failedCopyNaturalIds", failed);
        json_object_set_new(item, "nonExistingCopyNaturalIds", json_array());
        json_array_append_new(copiesInfo, item);
    }
    std::string status = !anyFailed ? "SUCCESS" : anySucceeded ? "PARTIAL_SUCCESS" : "FAILURE";
    std::string message;
    // A warning of a group that was done (a lock file left on the data
    // target) is shown even when every copy was deleted.
    if (deleteConfiguration)
        for (const auto &e : deleteConfiguration->errors())
            message += "\n" + e.message;
    json_t *object = json_object();
    json_object_set_new(object, "type", json_string("COPY_DELETE"));
    json_object_set_new(object, "status", json_string(status.c_str()));
    json_object_set(object, "copiesInfo", copiesInfo);
    json_object_set_new(object, "errorCode", json_string(""));
    json_object_set_new(object, "errorMessage", answerText(message));
    return libcpp::JSONNode(object, true);
}
