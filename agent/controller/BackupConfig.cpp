// The backup request's configuration.
#include "agent/controller/BackupConfig.h"

#include "agent/backup/main/ErrorAlert.h"
#include "agent/controller/ControllerExceptions.h"
#include "agent/controller/RequestOptions.h"
#include "agentbase/appcommon/logger.h"
#include "agentbase/json/JSONExtract.h"
#include "bxr/lib/bxrdirs.h"
#include "liblocal/debug.h"
#include "liblocal/kp_funcname.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/make_shared.hpp>

using namespace libcpp::JSONExtract;

const char *const DisasterRecoveryAsset = "DISASTER_RECOVERY:\\";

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

} // namespace

fsBackupCfg::fsBackupCfg(const libcpp::JSONNode &arguments, AgentErrorList &errors)
{
    libappcommon::scopeTrace trace(KP_FUNC);
    json_t *args = json_is_object(arguments.Value()) ? arguments.Value() : nullptr;
    json_t *backup = args != nullptr ? json_object_get(args, "backupArguments") : nullptr;
    if (backup == nullptr)
        throw libcpp::JSONNode::JSONNodeException(
            (std::string("A '") + "backupArguments" + "' node is missing from the backup request.\n")
                .c_str());
    ExtractRoot root(backup);

    root.Extract(
        with(Node("backupTargets"),
             {with(ArrayAll(),
                   {with(Node("zqHost"), {Node("value", &zqHost, false)}),
                    Node("devicePath", &devicePath, false), Node("username", &username, false),
                    Node("password", &password, false), Node("aesEncrypted", &aesEncrypted, true),
                    Node("protectionTargetCA", &protectionTargetCA, true), Node("zqTag", &zqTag, true)})}));
    mandatory(zqHost, "zqHost");
    mandatory(username, "zqUser");
    mandatory(devicePath, "devicePath");
    mandatory(password, "password");

    source = boost::make_shared<fsBackupSourceInstance>();
    for (const char *name : {"excludeNonCriticalDynamicDisks", "ignoreThirdPartyServices",
                             "ignoreMissingSystemStateFiles", "systemStateRecoveryOnly"})
        source->backupOptions[name] = false;
    source->globalFilters = json_object_get(backup, "globalFilters") != nullptr;
    if (json_t *options = json_object_get(backup, "backupOptions")) {
        ExtractRoot opts(options);
        for (auto &option : source->backupOptions) {
            bool value = false;
            opts.Extract(Node(option.first.c_str(), &value, true));
            if (json_object_get(options, option.first.c_str()) != nullptr) option.second = value;
        }
    }

    json_t *assetInfo = json_object_get(backup, "assetInfo");
    size_t count = json_is_array(assetInfo) ? json_array_size(assetInfo) : 0;
    if (count < 1) throw discoverException("assetInfo cannot be empty");
    std::list<fsBackupAsset> assets;
    for (size_t i = 0; i < count; i++) {
        fsBackupAsset asset;
        ExtractRoot(json_array_get(assetInfo, i))
            .Extract(Node("taskId", &asset.taskId, false))
            .Extract(with(Node("assetObject"), {Node("name", &asset.name, false)}));
        // A name past a path's length is no asset: refused here, not by the system when it spawns kelsave.
        if (asset.name.size() >= 4096)
            throw argsException("The asset name in arguments.backupArguments.assetInfo[" + std::to_string(i) +
                                "] is longer than 4095 bytes.\n");
        if (asset.name == DisasterRecoveryAsset) source->disasterRecovery = true;
        assets.push_back(asset);
    }
    if (source->disasterRecovery && assets.size() > 1) {
        ErrorAlert alert{};
        lookup_error_alert("ABF0025", &alert);
        fill_error_alert_arguments(&alert);
        write_error_alert_file(&alert, find_bxrtmpdir());
        throw libcpp::APIException((std::string("Unable to back up the ") + DisasterRecoveryAsset +
                                    " asset with other assets in a single command")
                                       .c_str());
    }

    long parallelism = 0;
    root.Extract(
        with(Node("backupParameters"),
             {Node("encryptionOverWire", &encryptionOverWire, true), Node("backupLevel", &backupLevel, false),
              Node("backupLevelType", &backupLevelType, false), Node("retentionLock", &retentionLock, false),
              Node("traceContext", &traceContext, true), Node("sessionParallelism", &parallelism, true),
              Node("debugEnabled", &debugEnabled, true)}));
    sessionParallelism = parallelism;
    try {
        root.Extract(with(Node("backupParameters"), {Node("subTechnology", &subTechnology, false)}));
    } catch (...) { // subTechnology is optional: any failure leaves it empty
        subTechnology.clear();
    }
    json_t *parameters = json_object_get(backup, "backupParameters");
    if (json_object_get(parameters, "containerSize") != nullptr) {
        long size = 0;
        ExtractRoot(parameters).Extract(Node("containerSize", &size, false));
        if (size < 0)
            throw argsException("The container size " + std::to_string(size) +
                                " in arguments.backupArguments.backupParameters is negative.\n");
        containerSize = size;
    }
    if (json_t *app = json_object_get(backup, "appSpecificParameters"))
        ExtractRoot(app).Extract(Node("autoPromote", &autoPromote, false));

    std::map<std::string, std::string> options;
    if (json_object_get(backup, "options") != nullptr)
        parseOptions(libcpp::JSONNode(backup, false), options, errors);

    source->parallelism = (int32_t)(uint32_t)(uint64_t)sessionParallelism;
    const char *store = find_bxrkeycofferdir();
    source->keycofferFolder = store != nullptr ? store : "";
    auto prefix = options.find("commandLineOpt");
    if (prefix != options.end()) source->commandLinePrefix = prefix->second;
    if (debugEnabled) {
        source->debugLevel = Debug;
        const char *logs = find_bxrlogsdir();
        libappcommon::logger::enableLogFile("kelcon", logs != nullptr ? logs : "", Debug, "");
    }
    if (!boost::algorithm::iequals(backupLevel, "full") &&
        !boost::algorithm::iequals(backupLevel, "CUMULATIVE_INCR"))
        throw libcpp::APIException(
            ("Unable to perform the backup. The backup level '" + backupLevel + "' is not supported.")
                .c_str());
    source->assets = std::move(assets);
}
