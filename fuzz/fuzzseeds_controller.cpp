// Seeds of kelcon's request reader: requests as the agent service writes
// them, rendered by the agent layer's JSON writer, and the inputs the
// request cycle turns away (nothing, text that is no JSON, a request that is
// no object, a command that is no text).
#include "agentbase/appcommon/appSettings.h"
#include "agentbase/json/JSONNode.h"
#include "fuzz/seedenc.h"

#include <fstream>
#include <sstream>
#include <stdlib.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using kpseed::putfn;

namespace
{

json_t *request(const char *command, json_t *arguments)
{
    json_t *r = json_object();
    json_object_set_new(r, "command", json_string(command));
    if (arguments != nullptr) json_object_set_new(r, "arguments", arguments);
    return r;
}

json_t *object(const char *name, json_t *value)
{
    json_t *o = json_object();
    json_object_set_new(o, name, value);
    return o;
}

std::string rendered(json_t *value, bool pretty)
{
    return libcpp::JSONNode(value, true).ToString(pretty);
}

// The settings file as the settings class writes it after adding each entry.
std::string settingsFile(const std::vector<std::pair<std::string, std::string>> &targets)
{
    char tmpl[] = "/tmp/kpseed-appsettings.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return "";
    std::string root = tmpl, folder = root + "/settings", file = folder + "/.app.settings";
    mkdir(folder.c_str(), 0755);
    if (targets.empty()) libappcommon::appSettings(root).save();
    for (const auto &t : targets) {
        boost::property_tree::ptree entry;
        entry.put("zqHostName", t.first);
        entry.put("devicePath", t.second);
        entry.put("fcEnabled", "false");
        entry.put("fcServiceName", "");
        entry.put("zqUser", "backup");
        entry.put("type", "primary");
        entry.put("protocol", "tcp");
        libappcommon::appSettings(root).addCredential(entry);
    }
    std::ifstream in(file, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    unlink(file.c_str());
    unlink((file + ".lck").c_str());
    rmdir(folder.c_str());
    rmdir(root.c_str());
    return ss.str();
}

json_t *monitoring(json_t *readPort)
{
    json_t *configs = json_pack("{s:s,s:s,s:s,s:s,s:s,s:s}", "monitoringMsgFrequency", "30", "monitoringIPAddress",
                                "10.0.0.5", "monitoringPrivateKey", "private", "monitoringPublicKey", "public",
                                "monitoringServerKey", "server", "monitoringMsgWritePort", "5001");
    if (readPort != nullptr) json_object_set_new(configs, "monitoringMsgReadPort", readPort);
    return request("setSelfServiceMonitoringConfiguration", object("msgConfigs", configs));
}

} // namespace

void controllerseeds(putfn put)
{
    // The monitoring configuration request, whole and with its usual faults.
    put("corpus", "monitor_request", "whole", rendered(monitoring(json_string("5000")), true));
    put("corpus", "monitor_request", "port-number", rendered(monitoring(json_integer(5000)), false));
    put("corpus", "monitor_request", "no-read-port", rendered(monitoring(nullptr), false));
    put("corpus", "monitor_request", "no-settings",
        rendered(request("setSelfServiceMonitoringConfiguration", json_object()), false));

    // Settings files with none, one and three registrations, and a cut one.
    put("corpus", "app_settings", "empty", settingsFile({}));
    put("corpus", "app_settings", "one", settingsFile({{"zq1", "su1"}}));
    std::string three = settingsFile({{"zq1", "su1"}, {"zq2", "su1"}, {"zq1", "su2"}});
    put("corpus", "app_settings", "three", three);
    put("corpus", "app_settings", "cut", three.substr(0, three.size() / 2));
    put("corpus", "app_settings", "no-device-path",
        "<settings><credentials><credential><zqHostName>zq1</zqHostName></credential></credentials></settings>");

    put("corpus", "kelcon_request", "version", rendered(request("version", nullptr), false) + "\n");
    put("corpus", "kelcon_request", "version-pretty", rendered(request("Version", json_object()), true));
    put("corpus", "kelcon_request", "unknown", rendered(request("ver", json_object()), false));
    put("corpus", "kelcon_request", "discovery",
        rendered(request("discovery", object("discoveryType", json_string("ASSETS"))), false));
    json_t *backup = object("parentSessionId", json_string("s1"));
    json_t *options = json_array();
    json_array_append_new(options, object("key", json_string("a")));
    json_object_set_new(json_array_get(options, 0), "value", json_string("1"));
    json_object_set_new(backup, "options", options);
    put("corpus", "kelcon_request", "backup",
        rendered(request("backup", object("backupArguments", backup)), false));
    put("corpus", "kelcon_request", "configure-no-session",
        rendered(request("configure", object("configArguments", object("zqPassword", json_string("pw")))),
                 false));
    put("corpus", "kelcon_request", "monitoring",
        rendered(request("setSelfServiceMonitoringConfiguration",
                         object("monitoringPrivateKey", json_string("k"))),
                 false));
    put("corpus", "kelcon_request", "empty-command", rendered(request("", json_object()), false));
    put("corpus", "kelcon_request", "command-number", rendered(object("command", json_integer(5)), false));
    put("corpus", "kelcon_request", "array", rendered(json_array(), false));
    put("corpus", "kelcon_request", "nothing", "");
    put("corpus", "kelcon_request", "not-json", "not json");

    // The backup and recovery requests the agent service sends.
    json_t *target = object("zqHost", object("value", json_string("zq1")));
    json_object_set_new(target, "devicePath", json_string("su1"));
    json_object_set_new(target, "username", json_string("backup"));
    json_object_set_new(target, "password", json_string("cmlnaHQ="));
    json_object_set_new(target, "zqTag", json_string("tag1"));
    json_t *asset = object("taskId", json_string("task-1"));
    json_object_set_new(asset, "assetObject", object("name", json_string("/data")));
    json_t *parameters = object("backupLevel", json_string("full"));
    json_object_set_new(parameters, "backupLevelType", json_string("FULL"));
    json_object_set_new(parameters, "retentionLock", json_false());
    json_object_set_new(parameters, "traceContext", json_string("tc:1"));
    json_object_set_new(parameters, "sessionParallelism", json_integer(4));
    json_object_set_new(parameters, "containerSize", json_integer(0));
    json_t *job = object("parentSessionId", json_string("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"));
    json_object_set_new(job, "backupTargets", json_pack("[O]", target));
    json_object_set_new(job, "assetInfo", json_pack("[o]", asset));
    json_object_set_new(job, "backupParameters", parameters);
    json_object_set_new(job, "options", json_pack("[{s:s,s:s}]", "key", "commandLineOpt", "value", "-E"));
    put("corpus", "job_request", "backup", rendered(request("backup", object("backupArguments", job)), true));

    json_t *source = object("taskId", json_string("t1"));
    json_object_set_new(source, "transactionId", json_string("1700000001"));
    json_object_set_new(source, "assetName", json_string("/data"));
    json_object_set_new(source, "clientName", json_string("host1"));
    json_t *pair = object("sourceInfo", source);
    json_object_set_new(pair, "destinationInfo", object("assetName", json_string("/restore")));
    json_t *restore = object("parentSessionId", json_string("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"));
    json_object_set_new(restore, "restoreType", json_string("FLR"));
    json_object_set_new(restore, "sourceLocationInfo", json_pack("[o]", target));
    json_object_set_new(restore, "sourceDestinationInfo", json_pack("[o]", pair));
    json_object_set_new(restore, "restoreParameters",
                        json_pack("{s:b,s:s}", "allowOverwrite", 0, "traceContext", "tc"));
    json_object_set_new(restore, "restoreOptions",
                        json_pack("{s:s,s:b}", "restoreLocation", "ALTERNATE", "retainFolderHierarchy", 0));
    json_object_set_new(restore, "restoreItems", json_pack("[s,s]", "/data/a.txt", "/data/sub/b.bin"));
    json_t *arguments = object("type", json_string("FS"));
    json_object_set_new(arguments, "restoreArguments", restore);
    put("corpus", "job_request", "recovery", rendered(request("recovery", arguments), true));

    // Delete and asset discovery requests as the agent service sends them.
    put("corpus", "delete_discovery_request", "delete",
        "{\"command\":\"delete\",\"arguments\":{\"deleteArguments\":{\"copyDeletionInfo\":[{\"copies\":["
        "{\"assetIds\":[\"A\"],\"naturalIds\":[\"c1\"],\"transactionId\":\"1700000000\",\"clientName\":"
        "\"host1\",\"backupTargets\":[{\"ddHostInfo\":{\"value\":\"zq1\"},\"username\":\"backup\","
        "\"devicePath\":\"su1\"}]},{\"assetIds\":[\"A\"],\"naturalIds\":[\"c2\"],\"transactionId\":"
        "\"../x\",\"clientName\":\"host1\",\"backupTargets\":[{\"ddHostInfo\":{\"value\":\"zq1\"},"
        "\"username\":\"backup\",\"devicePath\":\"su2\"}]}]}]}}}");
    put("corpus", "delete_discovery_request", "delete-empty-client",
        "{\"command\":\"delete\",\"arguments\":{\"deleteArguments\":{\"copyDeletionInfo\":[{\"copies\":["
        "{\"assetIds\":[\"A\"],\"naturalIds\":[\"c1\"],\"transactionId\":\"1\",\"clientName\":\"\","
        "\"backupTargets\":[]}]}]}}}");
    put("corpus", "delete_discovery_request", "discovery",
        "{\"command\":\"discovery\",\"arguments\":{\"discoveryType\":\"ASSETS\",\"taskId\":\"t\","
        "\"applicationSystems\":{\"name\":\"app\",\"applicationClusterDetail\":{\"type\":\"GENERIC\"},"
        "\"naturalIds\":[\"R01x\"]}}}");

    // Preferred-node, application-system query and discovery requests as the agent service sends them.
    put("corpus", "appsystem_request", "preferrednode",
        "{\"command\":\"getpreferrednode\",\"arguments\":{\"assetNodeInfo\":[{\"name\":\"/srv/a\","
        "\"naturalIds\":[\"R01a\",\"R01b\"]},{\"name\":\"/srv/b\",\"naturalIds\":[\"R01c\"]},"
        "{\"name\":\"/srv/a\",\"naturalIds\":[\"R01d\"]}]}}");
    put("corpus", "appsystem_request", "query",
        "{\"command\":\"APPLICATION_SYSTEM_QUERY\",\"arguments\":{\"queryArguments\":{"
        "\"applicationSystemInfo\":[{\"naturalIds\":[\"R01a\"],\"applicationClusterDetail\":{"
        "\"standalone\":\"true\"}},{\"naturalIds\":[],\"applicationClusterDetail\":{}}]}}}");
    put("corpus", "appsystem_request", "discovery",
        "{\"command\":\"discovery\",\"arguments\":{\"discoveryType\":\"APPLICATION_SYSTEMS\","
        "\"parentSessionId\":\"s\",\"taskId\":\"t\"}}");
}
