// The monitoring configuration command.
#include "agent/controller/MonitorCommand.h"

#include "agent/controller/MessageVersion.h"
#include "agentbase/appcommon/logger.h"
#include "agentbase/json/JSONBuild.h"
#include "agentbase/json/JSONExtract.h"
#include "agentbase/keycoffer/kcbinding.h"
#include "agentbase/keycoffer/kcops.h"
#include "agentbase/keycoffer/kcstore.h"
#include "bxr/lib/bxrdirs.h"
#include "liblocal/kp_funcname.h"
#include "quillet/base/errfailure.h"

#include <algorithm>
#include <stdlib.h>
#include <unistd.h>

using libappcommon::logger;
namespace jb = libcpp::JSONBuild;
namespace je = libcpp::JSONExtract;

namespace
{

const char agentBusEntry[] = "FWD_SELF_SERVICE_AGENT_BUS_INFO";

void wipe(std::string &text)
{
    std::fill(text.begin(), text.end(), '\0');
    text.clear();
}

} // namespace

MonitorCommand::~MonitorCommand()
{
    wipe(agentBusInfo);
}

void MonitorCommand::setErrorMessage(const std::string &text)
{
    if (errorText.empty()) errorText = text;
}

void MonitorCommand::parse()
{
    libappcommon::scopeTrace trace(KP_FUNC);
    json_t *configs = request_.GetPath("arguments", "msgConfigs", nullptr);
    if (configs == nullptr) {
        const std::string text = "Unable to get Agent Bus information from Agent Service.\n";
        logger::log(text, 0);
        setErrorMessage(text);
        return;
    }
    static const struct {
        const char *from, *to;
    } members[] = {{"monitoringMsgFrequency", "msgFrequency"}, {"monitoringIPAddress", "ipAddress"},
                   {"monitoringPrivateKey", "privateKey"},     {"monitoringPublicKey", "publicKey"},
                   {"monitoringServerKey", "serverKey"},       {"monitoringMsgReadPort", "readPort"},
                   {"monitoringMsgWritePort", "writePort"}};
    std::string values[7];
    struct wiper {
        std::string *values;
        ~wiper()
        {
            for (int i = 0; i < 7; i++)
                wipe(values[i]);
        }
    } wipeValues{values};
    std::list<je::ExtractSpec> specs;
    for (int i = 0; i < 7; i++)
        specs.push_back(je::Node(members[i].from, &values[i], false));
    je::ExtractRoot(configs).Extract(specs);

    jb::BuildNode bus = jb::Node("agentBus");
    for (int i = 0; i < 7; i++)
        bus.children.push_back(jb::Node(members[i].to, values[i]));
    json_t *root = nullptr;
    jb::ClearJSON(root);
    try {
        jb::BuildRoot(root, bus);
    } catch (...) { // frees the root whatever the builder threw; passes it on
        jb::ReleaseJSON(root);
        throw;
    }
    libcpp::JSONNode built(root, true);
    agentBusInfo = built.ToString(false);
}

void MonitorCommand::execute()
{
    libappcommon::scopeTrace trace(KP_FUNC);
    if (agentBusInfo.empty()) return;
    if (!configKeycofferAgentBusInfo(agentBusInfo)) {
        const std::string text = "Unable to configure agent bus information in keycoffer.\n";
        logger::log(text, 0);
        setErrorMessage(text);
    }
}

bool MonitorCommand::configKeycofferAgentBusInfo(const std::string &text)
{
    libappcommon::scopeTrace trace(KP_FUNC);
    keycoffer_init_param *param =
        static_cast<keycoffer_init_param *>(calloc(1, sizeof(keycoffer_init_param)));
    if (param == nullptr) return false;
    try {
        errfailure::raise(libzq_keycoffer_initialize(nullptr, &param, 0));
    } catch (const errfailure &) {
        libzq_keycoffer_destroy(param);
        return false;
    }
    const char *folder = find_keycofferdir();
    std::string path = std::string(folder) + "/" + KC_STORE_NAME;
    bool stored = false;
    void *cell = nullptr;
    bool usable = access(path.c_str(), W_OK) == 0;
    if (!usable) {
        usable = true;
        try {
            libzq_create_keycoffer_store_passphrase(param, &cell, folder, KC_STORE_NAME, nullptr);
        } catch (const errfailure &x) {
            usable = false;
            logger::log(std::string("Keycoffer could not be created: ") + x.what() + "\n", 3);
        }
        // The new store is opened again below like an existing one.
        if (cell != nullptr) libzq_keycoffer_close(param, &cell);
        cell = nullptr;
    }
    if (usable && libzq_keycoffer_open(param, path.c_str(), nullptr, &cell) == 0) {
        int present = 0;
        int status = libzq_keycoffer_contains_item(param, &cell, agentBusEntry, &present);
        if (status != 0 || !present)
            status = libzq_keycoffer_create_item(param, &cell, agentBusEntry, text.c_str());
        else
            status = libzq_keycoffer_update_item(param, &cell, agentBusEntry, text.c_str());
        stored = status == 0;
        if (stored) libzq_backup_keycoffer(param, &cell);
    }
    if (cell != nullptr) libzq_keycoffer_close(param, &cell);
    libzq_keycoffer_destroy(param);
    return stored;
}

libcpp::JSONNode MonitorCommand::result()
{
    libappcommon::scopeTrace trace(KP_FUNC);
    if (!errorText.empty()) logger::log(errorText, 0);
    json_t *root = json_object();
    json_object_set_new(root, "errorMessage", json_string(errorText.c_str()));
    json_object_set_new(root, "status", json_string(errorText.empty() ? "SUCCESS" : "FAILURE"));
    json_object_set_new(root, "APIVersion", json_string(getAPIVersion().c_str()));
    return libcpp::JSONNode(root, true);
}
