// The recovery request's configuration.
#include "agent/controller/RecoveryConfig.h"

#include "agent/controller/ControllerExceptions.h"
#include "agentbase/appcommon/logger.h"
#include "agentbase/json/JSONExtract.h"
#include "bxr/lib/bxrdirs.h"
#include "liblocal/debug.h"
#include "liblocal/kp_funcname.h"

#include <boost/make_shared.hpp>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

using namespace libcpp::JSONExtract;

namespace
{

ExtractSpec with(ExtractSpec spec, std::list<ExtractSpec> children)
{
    spec.children = std::move(children);
    return spec;
}

void mandatory(const std::string &value, const char *name)
{
    if (value.empty())
        throw libcpp::JSONNode::JSONNodeException(
            (std::string("Cannot retrieve value for the mandatory parameter: ") + name).c_str());
}

json_t *restoreArguments(const libcpp::JSONNode &arguments)
{
    json_t *args = json_is_object(arguments.Value()) ? arguments.Value() : nullptr;
    json_t *restore = args != nullptr ? json_object_get(args, "restoreArguments") : nullptr;
    if (restore == nullptr)
        throw libcpp::JSONNode::JSONNodeException(
            (std::string("A '") + "restoreArguments" + "' node is missing from the backup request.\n")
                .c_str());
    return restore;
}

// Writes items one a line into a new file of a name no other run has; its path.
std::string writeRestoreItems(const std::string &folder, const std::list<std::string> &items)
{
    std::string path = folder + std::to_string((long)time(nullptr)) + "_XXXXXX";
    int fd = mkstemp(&path[0]);
    if (fd < 0)
        throw libcpp::APIException(
            ("Unable to create the restore items file in '" + folder + "': " + strerror(errno) + ".\n")
                .c_str());
    std::string text;
    for (const std::string &item : items)
        text += item + "\n";
    size_t done = 0;
    bool ok = true;
    while (ok && done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) done += (size_t)n;
    }
    int saved = errno;
    if (close(fd) != 0) ok = false;
    if (!ok) {
        unlink(path.c_str());
        throw libcpp::APIException(
            ("Unable to write the restore items file '" + path + "': " + strerror(saved) + ".\n").c_str());
    }
    return path;
}

} // namespace

fsRecoverySourceInstance::~fsRecoverySourceInstance()
{
    if (!restoreItemsFile.empty()) (void)unlink(restoreItemsFile.c_str());
}

recoveryCfg::recoveryCfg(const libcpp::JSONNode &arguments)
{
    libappcommon::scopeTrace trace(KP_FUNC);
    setDefaults();
    json_t *restore = restoreArguments(arguments);
    json_t *locations = json_object_get(restore, "sourceLocationInfo");
    if (locations == nullptr)
        throw libcpp::JSONExtract::MissingMemberException("arguments.restoreArguments.sourceLocationInfo");
    if (!json_is_array(locations))
        throw InvalidNodeTypeException("arguments.restoreArguments.sourceLocationInfo is not a JSON array");
    for (size_t i = 0; i < json_array_size(locations); i++) {
        // Each element's extractors reset their values: an absent optional one clears it.
        ExtractRoot(json_array_get(locations, i))
            .Extract(with(Node("zqHost"), {Node("value", &zqHost, false)}))
            .Extract(Node("devicePath", &devicePath, false))
            .Extract(Node("username", &username, false))
            .Extract(Node("password", &password, false))
            .Extract(Node("aesEncrypted", &aesEncrypted, true))
            .Extract(Node("zqTag", &zqTag, true));
    }
    mandatory(zqHost, "zqHost");
    mandatory(username, "zqUser");
    mandatory(devicePath, "devicePath");
    mandatory(password, "password");
    const char *tmp = find_bxrtmpdir();
    tmpFolder = std::string(tmp != nullptr ? tmp : "") + "/";
}

recoveryCfg::~recoveryCfg()
{
    libappcommon::traceExit("recoveryCfg::~recoveryCfg");
    if (!password.empty()) explicit_bzero(&password[0], password.size());
}

void recoveryCfg::setDefaults()
{
    restoreLocation = "ORIGINAL";
    retainFolderHierarchy = true;
    aesEncrypted = false;
}

fsRecoveryCfg::fsRecoveryCfg(const libcpp::JSONNode &arguments) : recoveryCfg(arguments)
{
    libappcommon::scopeTrace trace(KP_FUNC);
    json_t *restore = restoreArguments(arguments);
    ExtractRoot(arguments.Value()).Extract(Node("type", &type, false));
    ExtractRoot(restore).Extract(Node("restoreType", &restoreType, false));
    bool known = false;
    for (const char *name : {"IMAGE_LEVEL", "FLR", "MOUNT", "UNMOUNT"})
        known = known || restoreType == name;
    if (!known)
        throw argsException("The restore type " + restoreType +
                            " is not valid: it is one of IMAGE_LEVEL, FLR, MOUNT or UNMOUNT.\n");
    json_t *pairs = json_object_get(restore, "sourceDestinationInfo");
    size_t count = json_is_array(pairs) ? json_array_size(pairs) : 0;
    if (count < 1) throw discoverException("assetInfo cannot be empty");
    std::list<SourceEntry> sources;
    for (size_t i = 0; i < count; i++) {
        json_t *element = json_array_get(pairs, i);
        std::string taskId;
        ExtractRoot(element).Extract(
            with(Node("sourceInfo"),
                 {Node("taskId", &taskId, false), Node("transactionId", &transactionId, false),
                  Node("assetName", &sourceAssetName, false), Node("clientName", &clientName, false)}));
        if (json_object_get(element, "destinationInfo") != nullptr)
            ExtractRoot(element).Extract(
                with(Node("destinationInfo"), {Node("assetName", &destinationAssetName, true)}));
        sources.push_back(SourceEntry{transactionId, taskId, "", ""});
    }
    if (json_t *parameters = json_object_get(restore, "restoreParameters")) {
        long n = 0;
        ExtractRoot(parameters)
            .Extract(Node("encryptionOverWire", &encryptionOverWire, true))
            .Extract(Node("parallelism", &n, true))
            .Extract(Node("allowOverwrite", &allowOverwrite, true))
            .Extract(Node("debugEnabled", &debugEnabled, true))
            .Extract(Node("traceContext", &traceContext, true));
        parallelism = n;
    }
    if (json_t *options = json_object_get(restore, "restoreOptions"))
        ExtractRoot(options)
            .Extract(Node("restoreLocation", &restoreLocation, true))
            .Extract(Node("retainFolderHierarchy", &retainFolderHierarchy, true));

    auto instance = boost::make_shared<fsRecoverySourceInstance>();
    json_t *items = json_object_get(restore, "restoreItems");
    if (json_is_array(items)) {
        std::list<std::string> names;
        ExtractRoot(restore).Extract(
            with(Node("restoreItems"), {with(ArrayAll(), {ArrayValues(&names, false)})}));
        instance->restoreItemsFile = writeRestoreItems(tmpFolder, names);
    }
    instance->assetName =
        restoreType == "IMAGE_LEVEL" || restoreType == "FLR" ? destinationAssetName : sourceAssetName;
    instance->clientName = clientName;
    const char *store = find_bxrkeycofferdir();
    instance->keycofferFolder = store != nullptr ? store : "";
    instance->restoreType = restoreType;
    instance->debugLevel = debugEnabled ? Debug : 0;
    instance->sources = std::move(sources);
    sourceInstance = instance;
    if (debugEnabled) {
        const char *logs = find_bxrlogsdir();
        libappcommon::logger::enableLogFile("kelcon", logs != nullptr ? logs : "", Debug, "");
    }
}

fsRecoveryCfg::~fsRecoveryCfg() = default;
