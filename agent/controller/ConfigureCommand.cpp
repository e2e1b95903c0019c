// The configure command.
#include "agent/controller/ConfigureCommand.h"

#include "agent/controller/KeycofferSecrets.h"
#include "agent/controller/MessageVersion.h"
#include "agent/controller/RegistrationParms.h"
#include "agent/controller/agent.h"
#include "agentbase/agentbus/progress.h"
#include "agentbase/appcommon/AgentSettings.h"
#include "agentbase/appcommon/JSONFile.h"
#include "agentbase/appcommon/appSettings.h"
#include "agentbase/appcommon/logger.h"
#include "agentbase/json/JSONExtract.h"
#include "bxr/lib/bxrdirs.h"
#include "bxr/lib/rap/rapcrypt.h"
#include "liblocal/kp_base64.h"
#include "liblocal/kp_funcname.h"
#include "liblocal/kp_rapcrypt.h"
#include "liblocal/kp_socket.h"
#include "liblocal/kp_string.h"
#include "liblocal/kpinit.h"
#include "quillet/base/errfailure.h"

#include <arpa/inet.h>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/property_tree/ptree.hpp>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <vector>

using libappcommon::logger;
using namespace libcpp::JSONExtract;

namespace
{

// A folder of the installation, "" when it cannot be found.
std::string folderText(const char *folder)
{
    return folder != nullptr ? folder : "";
}

const char step1[] = "Validating the storage connection for storage unit %s";
const char step2[] = "Updating the ZQ credentials of storage unit %s in the keycoffer";
const char step3[] = "Updating the storage information for storage unit %s in the application settings";

ExtractSpec with(ExtractSpec spec, std::list<ExtractSpec> children)
{
    spec.children = std::move(children);
    return spec;
}

std::string missingNode(const std::string &name)
{
    return "A '" + name + "' node is missing from the configuration request.\n";
}

void wipe(std::string &s)
{
    if (!s.empty()) explicit_bzero(&s[0], s.size());
    s.clear();
}

qvb_logger_t *moduleLogger()
{
    return logger::exists() ? logger::handle() : nullptr;
}

// The request's target members; the last element of "protectionTargets" wins.
struct TargetMembers {
    std::string type, protocol, username, password, ca, host, hostType, devicePath, fcServiceName;
    bool aesEncrypted = false;
    ~TargetMembers() { wipe(password); }
};

void extractTargets(json_t *config, TargetMembers &t, bool withCA)
{
    std::list<ExtractSpec> members = {
        Node("type", &t.type, false),
        Node("protocol", &t.protocol, false),
        Node("username", &t.username, false),
        Node("password", &t.password, false),
        with(Node("zqHost"), {Node("value", &t.host, false), Node("type", &t.hostType, false)}),
        Node("devicePath", &t.devicePath, false),
        Node("fcServiceName", &t.fcServiceName, true)};
    if (withCA) {
        members.push_back(Node("aesEncrypted", &t.aesEncrypted, true));
        members.push_back(Node("protectionTargetCA", &t.ca, true));
    }
    ExtractRoot(config).Extract(with(Node("protectionTargets"), {with(ArrayAll(), members)}));
}

} // namespace

ConfigureCommand::ConfigureCommand(const libcpp::JSONNode &request)
    : Command(request), primaryTarget(), secondaryTarget(), stepMessage(step1), alert()
{
    // The host name of the alerts alone: the resolver check of kp_getlocalhost would end the process.
    memset(localHost, 0, sizeof localHost);
    if (gethostname(localHost, sizeof localHost - 1) != 0) localHost[0] = '\0';
}

ConfigureCommand::~ConfigureCommand()
{
    qvb_parms_list_free(parms);
}

void ConfigureCommand::createParmsList()
{
    libappcommon::scopeTrace trace(KP_FUNC);
    parms = qvb_parms_list_create(moduleLogger(), QVB_PARMS_LIST_OVERWRITE);
    if (parms == nullptr) throw std::bad_alloc();
    if (qvb_err_t *err = qvb_parms_list_init(parms, zqam_registration_parm_defs)) {
        std::string text = errToString(qvb_err_dup(err));
        qvb_err_free(err);
        throw std::runtime_error(text);
    }
}

void ConfigureCommand::setErrorString(const std::string &text)
{
    if (errorString.empty()) errorString = text;
}

void ConfigureCommand::fail(const std::string &message, const char *code,
                            std::initializer_list<std::pair<const char *, std::string>> args)
{
    logger::log(message, 0);
    setErrorString(message);
    setAlert(code, args);
}

void ConfigureCommand::setAlert(const char *code,
                                std::initializer_list<std::pair<const char *, std::string>> args)
{
    set_error_alert_code(code, &alert);
    set_error_alert_argument("hostName", localHost, &alert);
    for (const auto &a : args)
        set_error_alert_argument(a.first, a.second.c_str(), &alert);
    set_error_alert_argument("errString", errorString.c_str(), &alert);
}

bool ConfigureCommand::isValidHost(const std::string &host)
{
    if (host.empty() || host.size() > 63) return false;
    unsigned char addr[16];
    if (inet_pton(AF_INET, host.c_str(), addr) == 1 || inet_pton(AF_INET6, host.c_str(), addr) == 1)
        return true;
    size_t label = 0;
    for (size_t i = 0; i < host.size(); i++) {
        char c = host[i];
        if (c == '.') {
            if (label == 0 || host[i - 1] == '-') return false;
            label = 0;
        } else if (isalnum((unsigned char)c) || c == '_' || (c == '-' && label > 0)) {
            label++;
        } else {
            return false;
        }
    }
    return label > 0 && host.back() != '-';
}

std::string ConfigureCommand::makeCertFilePath(const std::string &host)
{
    return folderText(find_bxrtmpdir()) + "/" + host + "_cert.pem";
}

std::string ConfigureCommand::writeCertFile(const std::string &host, const std::string &text)
{
    std::string path = makeCertFilePath(host);
    // A new file of our own, renamed into place: a link planted at the name is replaced, never followed.
    std::string tmpl = path + ".XXXXXX";
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return "";
    bool ok = true;
    for (size_t done = 0; ok && done < text.size();) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
            ok = false;
        else
            done += (size_t)n;
    }
    if (fsync(fd) != 0) ok = false;
    if (close(fd) != 0) ok = false;
    if (ok && rename(name.data(), path.c_str()) != 0) ok = false;
    if (!ok) {
        unlink(name.data());
        return "";
    }
    return path;
}

void ConfigureCommand::parse()
{
    libappcommon::scopeTrace trace(KP_FUNC);
    createParmsList();

    json_t *config = request_.GetPath("arguments", "configArguments", nullptr);
    if (config == nullptr) {
        fail(missingNode("configArguments"), "ACF0002", {{"node", "configArguments"}});
        return;
    }
    if (json_object_get(config, "protectionTargets") == nullptr) {
        fail(missingNode("protectionTargets"), "ACF0002", {{"node", "protectionTargets"}});
        return;
    }
    TargetMembers t;
    extractTargets(config, t, true);
    configType = t.type;

    if (json_t *entities = json_object_get(config, "sourceEntity")) {
        size_t count = json_is_array(entities) ? json_array_size(entities) : 0;
        for (size_t i = 0; i < count; i++) {
            std::string taskId, name;
            ExtractRoot(json_array_get(entities, i))
                .Extract(
                    with(Node("assetObject"), {Node("taskId", &taskId, false), Node("name", &name, false)}));
            assetTasks.emplace(name, taskId);
        }
    }

    json_t *params = json_object_get(config, "configParams");
    if (params == nullptr) {
        fail(missingNode("configParams"), "ACF0002", {{"node", "configParams"}});
        return;
    }
    ExtractRoot(params).Extract(Node("traceContext", &traceContext, true));

    std::string password;
    struct wiper {
        std::string &s;
        ~wiper() { wipe(s); }
    } wipePassword{password};
    {
        std::vector<char> copy(t.password.begin(), t.password.end());
        copy.push_back('\0');
        size_t len = 0;
        base64_dec(copy.data(), &len);
        if (!traceContext.empty() && t.aesEncrypted) {
            char *clear =
                aes_decrypt_with_sha_key((const unsigned char *)copy.data(), len, traceContext.c_str());
            if (clear != nullptr) {
                password = clear;
                explicit_bzero(clear, strlen(clear));
                free(clear);
            } else {
                // An undecrypted text is never taken for the password.
                fail("The password could not be decrypted.\n", "ACF0006", {{"ZQHostName", t.host}});
            }
        } else {
            setrapcryptkey(rap_default_key());
            rap_crypt_single(copy.data());
            password.assign(copy.data());
        }
        explicit_bzero(copy.data(), copy.size());
    }

    logger::log("The configuration type is '" + configType + "'.\n", 3);
    ExtractRoot(config).Extract(Node("parentSessionId", &parentSessionId, true));
    publishStep("IN_PROGRESS", true);
    if (!errorString.empty()) return;

    if (boost::algorithm::iequals(configType, "PROTECTION")) {
        isReplication = 0;
    } else if (boost::algorithm::iequals(configType, "REPLICATION")) {
        isReplication = 1;
    } else {
        fail("The value '" + configType + "' is not a valid data target type.\n", "ACF0004",
             {{"parameter", "type"}});
        return;
    }

    const char *const *column = nullptr;
    static const char *const primary[] = {"QUORALINK_USER", "QUORALINK_PASSWORD", "DEVICE_HOST",
                                          "DEVICE_PATH", "DEVICE_FC_SERVICE"};
    static const char *const secondary[] = {"QUORALINK_USER_SECONDARY", "QUORALINK_PASSWORD_SECONDARY",
                                            "DEVICE_HOST_SECONDARY", "DEVICE_PATH_SECONDARY",
                                            "DEVICE_FC_SERVICE_SECONDARY"};
    column = isReplication ? secondary : primary;
    std::map<std::string, std::pair<std::string, std::string>> values = {
        {"username", {column[0], t.username}},
        {"password", {column[1], password}},
        {"value", {column[2], t.host}},
        {"devicePath", {column[3], t.devicePath}},
        {"fcServiceName", {column[4], t.fcServiceName}},
    };
    struct mapWiper {
        std::map<std::string, std::pair<std::string, std::string>> &m;
        ~mapWiper() { wipe(m["password"].second); }
    } wipeMap{values};
    // The host names files and connections: only a host name or an address literal passes.
    if (!t.host.empty() && !isValidHost(t.host)) {
        fail("The input parameter element 'value' holds the invalid host name '" + t.host + "'.\n", "ACF0003",
             {{"parameter", "value"}});
        return;
    }
    if (!isReplication && !t.ca.empty() && !t.host.empty()) {
        std::string path = writeCertFile(t.host, t.ca);
        if (!path.empty())
            values["protectionTargetCA"] = {"QUORALINK_CERT", path};
        else
            logger::log("Could not write cert file to disk", 0);
    }

    if (boost::algorithm::iequals(t.protocol, "quoralink")) {
        userType = 1;
    } else if (boost::algorithm::iequals(t.protocol, "vdisk")) {
        userType = 2;
    } else {
        fail("The value '" + t.protocol + "' is not a valid protocol.\n", "ACF0004",
             {{"parameter", "protocol"}});
        return;
    }

    for (const auto &entry : values) {
        const std::string &key = entry.first;
        const std::string &value = entry.second.second;
        if (!value.empty()) {
            if (qvb_err_t *err = qvb_parms_list_overwrite(parms, entry.second.first.c_str(), value.c_str())) {
                std::string text = errToString(qvb_err_dup(err));
                qvb_err_free(err);
                throw std::runtime_error(text);
            }
            if (key != "password") setZQConfigOptions(key, value);
        } else if (key == "fcServiceName") {
            logger::log("The optional parameter '" + key + "' was not defined.\n", 0);
        } else {
            fail("The input parameter element '" + key + "' was not found.\n", "ACF0003",
                 {{"parameter", key}});
            return;
        }
    }
    publishStep("STEP_STARTED", false);
}

void ConfigureCommand::setZQConfigOptions(const std::string &key, const std::string &value)
{
    libappcommon::scopeTrace trace(KP_FUNC);
    StorageTargetRecord &r = active();
    if (boost::algorithm::iequals(key, "username"))
        kp_strlcpy(r.username, value.c_str(), sizeof r.username);
    else if (boost::algorithm::iequals(key, "value"))
        kp_strlcpy(r.host, value.c_str(), sizeof r.host);
    else if (boost::algorithm::iequals(key, "devicePath"))
        kp_strlcpy(r.devicePath, value.c_str(), sizeof r.devicePath);
    else if (boost::algorithm::iequals(key, "fcServiceName"))
        kp_strlcpy(r.fcServiceName, value.c_str(), sizeof r.fcServiceName);
    else if (boost::algorithm::iequals(key, "protectionTargetCA"))
        kp_strlcpy(primaryTarget.certificatePath, value.c_str(), sizeof primaryTarget.certificatePath);
    logger::log("The parameter '" + key + "' was set to '" + value + "' in the configuration.\n", 3);
}

bool ConfigureCommand::pingDevice(const char *password)
{
    libappcommon::scopeTrace trace(KP_FUNC);
    StorageTargetRecord &r = active();
    std::string text;
    try {
        ping_device_host_and_verify_dev_path_secure(moduleLogger(), r.host, r.devicePath, r.fcServiceName,
                                                    r.fcEnabled, r.username, password,
                                                    primaryTarget.certificatePath);
        return true;
    } catch (const errfailure &x) {
        text = errToString(x.info());
    }
    logger::log(text, 0);
    setErrorString(text);
    return false;
}

void ConfigureCommand::execute()
{
    libappcommon::scopeTrace trace(KP_FUNC);
    std::string auth;
    libappcommon::readNewAuthSettings(auth);
    if (!auth.empty()) kp_putenv2(auth.c_str());
    if (!errorString.empty()) return;

    int ignored = 0;
    attrlist attrs = nullptr;
    struct attrsFree {
        attrlist &a;
        ~attrsFree() { attrlist_free(a); }
    } freeAttrs{attrs};
    try {
        read_registration_parms(moduleLogger(), isReplication, userType, &primaryTarget.fcEnabled, &ignored,
                                &attrs, parms);
    } catch (const errfailure &x) {
        fail(errToString(x.info()), "ACF0005");
        return;
    }
    if (userType != 1) {
        fail("The user type is not supported.\n", "ACF0004", {{"parameter", "User Type"}});
        return;
    }
    char *pw = nullptr;
    if (qvb_err_t *err = qvb_parms_list_get_string(
            parms, isReplication ? "QUORALINK_PASSWORD_SECONDARY" : "QUORALINK_PASSWORD", &pw)) {
        std::string text = errToString(qvb_err_dup(err));
        qvb_err_free(err);
        throw std::runtime_error(text);
    }
    struct secret {
        char *p;
        ~secret()
        {
            if (p != nullptr) {
                explicit_bzero(p, strlen(p));
                free(p);
            }
        }
    } password{pw != nullptr ? pw : strdup("")};
    if (!pingDevice(password.p)) {
        setAlert("ACF0006", {{"ZQHostName", active().host}});
        return;
    }
    publishStep("STEP_COMPLETED", false);
    stepMessage = step2;
    publishStep("STEP_STARTED", false);
    try {
        zqam_store_keycoffer_secrets(moduleLogger(), attrs, password.p, userType, isReplication);
    } catch (const errfailure &x) {
        fail(errToString(x.info()), "ACF0007");
        return;
    }
    publishStep("STEP_COMPLETED", false);
    stepMessage = step3;
    publishStep("STEP_STARTED", false);
}

std::string ConfigureCommand::nextStepMessage() const
{
    if (stepMessage == step1) return step2;
    if (stepMessage == step2) return step3;
    return "";
}

void ConfigureCommand::publishStep(const std::string &status, bool withoutMessage)
{
    AgentBusHandle *bus = getProgressPublisher();
    if (bus == nullptr || assetTasks.empty()) return;
    char text[1024] = "";
    if (!withoutMessage) {
        std::string unit = active().devicePath;
        if (!unit.empty() && unit[0] == '/') unit.erase(0, 1);
        unit = unit.substr(0, unit.find('/'));
        std::string form = stepMessage;
        size_t at = form.find("%s");
        if (at != std::string::npos) form.replace(at, 2, unit);
        kp_strlcpy(text, form.c_str(), sizeof text);
    }
    ErrorAlert stepAlert{};
    if (!errorString.empty())
        kp_strlcpy(stepAlert.errorMessage, errorString.c_str(), sizeof stepAlert.errorMessage);
    for (const auto &asset : assetTasks)
        publish_activity_message(bus, asset.first.c_str(), "CONFIGURATION", text, parentSessionId.c_str(),
                                 asset.second.c_str(), "", "", "", status.c_str(), "",
                                 errorString.empty() ? nullptr : &stepAlert, "", "", nullptr, "");
}

libcpp::JSONNode ConfigureCommand::buildAssetStats()
{
    json_t *stats = json_array();
    for (const auto &asset : assetTasks) {
        json_t *args = json_array();
        if (!errorString.empty()) {
            set_error_alert_argument("assetName", asset.first.c_str(), &alert);
            for (uint64_t i = 0; i < alert.count && i < ERROR_ALERT_MAX_ARGS; i++) {
                json_t *a = json_object();
                json_object_set_new(a, "argumentName", json_string(alert.arguments[i].argumentName));
                json_object_set_new(a, "argumentValue", json_string(alert.arguments[i].argumentValue));
                json_array_append_new(args, a);
            }
        }
        json_t *e = json_object();
        json_object_set_new(e, "id", json_string(asset.second.c_str()));
        json_object_set_new(e, "status", json_string(errorString.empty() ? "SUCCESS" : "FAILURE"));
        json_object_set_new(e, "errorCode", json_string(alert.errorCode));
        json_object_set_new(e, "errorMessage", json_string(errorString.c_str()));
        json_object_set_new(e, "alertArguments", args);
        json_object_set_new(e, "warningMessage", json_string(""));
        json_object_set_new(e, "vendorSpecificErrorMessage", json_string(""));
        json_array_append_new(stats, e);
    }
    return libcpp::JSONNode(stats, true);
}

libcpp::JSONNode ConfigureCommand::result()
{
    libappcommon::scopeTrace trace(KP_FUNC);
    json_t *config = request_.GetPath("arguments", "configArguments", nullptr);
    libappcommon::appSettings settings(folderText(find_bxrdir()));
    if (errorString.empty()) {
        TargetMembers t;
        extractTargets(config, t, false);
        std::string path = t.devicePath;
        size_t first = path.find_first_not_of('/');
        path = first == std::string::npos ? "" : path.substr(first, path.find_last_not_of('/') - first + 1);
        boost::property_tree::ptree entry;
        entry.put("zqHostName", t.host);
        entry.put("devicePath", path);
        entry.put("fcServiceName", t.fcServiceName);
        entry.put("zqUser", t.username);
        entry.put("type", t.type);
        entry.put("protocol", t.protocol);
        settings.addCredential(entry);
        publishStep("STEP_COMPLETED", false);
    }
    const char *status = "SUCCESS";
    if (!errorString.empty()) {
        if (alert.errorCode[0] == '\0') set_error_alert_code("ACF0001", &alert);
        status = "FAILURE";
        logger::log(errorString, 0);
        while (!stepMessage.empty()) {
            publishStep("STEP_FAILED", false);
            stepMessage = nextStepMessage();
        }
        publishStep("FAILURE", true);
    } else {
        publishStep("SUCCESS", true);
    }
    json_t *root = json_object();
    json_object_set_new(root, "APIVersion", json_string(getApiVersion().c_str()));
    json_object_set_new(root, "status", json_string(status));
    json_object_set_new(root, "errorCode", json_string(""));
    json_object_set_new(root, "errorMessage", json_string(errorString.c_str()));
    json_object_set_new(root, "output", json_string(""));
    json_object_set_new(root, "remediation", json_string(""));
    json_object_set_new(root, "vendorSpecificErrorMessage", json_string(""));
    json_object_set_new(root, "alertArguments", json_array());
    libcpp::JSONNode stats = buildAssetStats();
    json_object_set(root, "stats", stats.Value());
    return libcpp::JSONNode(root, true);
}
