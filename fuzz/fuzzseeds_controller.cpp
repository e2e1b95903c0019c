// Seeds of kelcon's request reader: requests as the agent service writes
// them, rendered by the agent layer's JSON writer, and the inputs the
// request cycle turns away (nothing, text that is no JSON, a request that is
// no object, a command that is no text).
#include "agent/common/json/JSONNode.h"
#include "fuzz/seedenc.h"

#include <string>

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

} // namespace

void controllerseeds(putfn put)
{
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
}
