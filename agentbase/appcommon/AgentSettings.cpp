// The agent settings readers over "global_config.json" and the key=value
// settings file.
#include "agentbase/appcommon/AgentSettings.h"

#include "agentbase/appcommon/JSONFile.h"
#include "agentbase/appcommon/logger.h"
#include "agentbase/json/JSONExtract.h"
#include "bxr/lib/bxrdirs.h"
#include "liblocal/debug.h"
#include "liblocal/kp_alloc.h"
#include "liblocal/kp_file.h"
#include "liblocal/kp_format.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_string.h"
#include "liblocal/kp_structext.h"
#include "quillet/base/errfailure.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace libappcommon
{

namespace
{

namespace je = libcpp::JSONExtract;

// Bytes of the buffers the settings paths are built in.
const size_t PathBufferSize = 12288;

// Takes every member spec of one object under "settings" from the file at
// path; throws what the reading and the extraction throw, before any value
// reaches the reader's outputs.
void extractObject(const std::string &path, const char *object, std::list<je::ExtractSpec> members)
{
    libcpp::JSONNode doc = readJSONFile(path);
    je::ExtractSpec spec = je::Node(object);
    spec.children = std::move(members);
    je::ExtractRoot(doc.GetPath("settings", nullptr)).Extract(spec);
}

bool present(const std::string &path)
{
    return kp_access(path.c_str(), F_OK) == 0;
}

// "name: Entering" when made and "name: Exiting" when gone, on every path.
class readerTrace
{
  public:
    explicit readerTrace(const char *name) : name_(name) { logger::info(name_ + ": Entering\n"); }
    ~readerTrace() { logger::info(name_ + ": Exiting\n"); }

  private:
    std::string name_;
};

// Standard error is a child's error channel to kelcon; kelcon's own standard
// output is its answer. A missing settings file keeps the defaults and needs
// nothing of the user: its notes go to the log file alone.
int notes_destination = MSG_DEST_LOG;

// The readers' failures: each throws errfailure of its message.
void throwUnableToAccess(int msgid, int code, const std::string &path)
{
    errfailure::raise(msg_create(msgid, code, "Unable to access: %s", STX_KIND_PATH, path.c_str()));
}

void throwParseError(int msgid, int code, const char *form, const char *why)
{
    errfailure::raise(msg_create(msgid, code, form, STX_KIND_TEXT, why));
}

// The settings path that the manifest switch is read from: beside the
// fixed install folder instead of the database agent's home.
std::string manifestSettingsPath()
{
    char dir[PathBufferSize];
    const char *install = find_filewarddir();
    kp_strlcpy(dir, install != nullptr ? install : "", sizeof dir);
    char *slash = strrchr(dir, '/');
    if (slash != nullptr) *slash = 0;
    char *a = path_concat(dir, "agentsvc");
    char *b = path_concat(a, "AddOns");
    char *c = path_concat(b, "global_config.json");
    std::string path = c;
    free(a);
    free(b);
    free(c);
    return path;
}

// The manifest switch from path; throws as extractObject.
bool manifestSwitch(const std::string &path)
{
    bool disable = false;
    extractObject(path, "manifestFileSettings", {je::Node("disableFileGeneration", &disable, false)});
    if (disable) logger::info("Manifest file generation is disabled.\n");
    return disable;
}

} // namespace

void getAgentSettingsPath(std::string &path)
{
    const char *home = find_zqmorahomedir();
    std::string base = home != nullptr ? home : "";
    size_t slash = base.rfind('/');
    base = slash == std::string::npos ? std::string() : base.substr(0, slash);
    path = base + "/agentsvc/AddOns/global_config.json";
}

void readDealerprotocolSettings(bool &enableMsgV2)
{
    readerTrace trace("readDealerprotocolSettings");
    enableMsgV2 = false;
    std::string path;
    getAgentSettingsPath(path);
    if (!present(path)) throwUnableToAccess(203519, 353000, path);
    try {
        bool value = false;
        extractObject(path, "agentService", {je::Node("enableMsgV2", &value, false)});
        enableMsgV2 = value;
    } catch (const std::exception &e) {
        throwParseError(202777, 353000, "Unable to parse the msgv2 values due to error: %s", e.what());
    } catch (...) { // a settings reader fails with its own message, whatever was thrown
        errfailure::raise(msg_create(202778, 353000, "Unknown exception while parsing the msgv2 values"));
    }
}

void setAgentSettingsNotes(int destination)
{
    notes_destination = destination;
}

bool readLinuxClusterSettings()
{
    readerTrace trace("readLinuxClusterSettings");
    std::string path;
    getAgentSettingsPath(path);
    if (!present(path)) {
        msg_print(0, 0, notes_destination, "Unable to access: %s", STX_KIND_PATH, path.c_str());
        return false;
    }
    try {
        bool value = false;
        extractObject(path, "clusterSettings", {je::Node("disableClusterDiscovery", &value, false)});
        return value;
    } catch (...) { // a setting that cannot be read takes its default, whatever was thrown
        logger::info("Unable to parse disableClusterDiscovery value, setting default value to false.\n");
    }
    return false;
}

void readBackupPromotionSettings(bool &disableLogBackupPromotion)
{
    readerTrace trace("readBackupPromotionSettings");
    disableLogBackupPromotion = false;
    std::string path;
    getAgentSettingsPath(path);
    if (!present(path)) throwUnableToAccess(3, 53000, path);
    try {
        bool value = false;
        extractObject(path, "backupPromotionSettings",
                      {je::Node("disableLogBackupPromotion", &value, false)});
        disableLogBackupPromotion = value;
    } catch (const std::exception &e) {
        throwParseError(3, 53000, "Unable to parse the disableLogBackupPromotion value due to error: %s",
                        e.what());
    } catch (...) { // its own message, as readDealerprotocolSettings gives
        errfailure::raise(
            msg_create(3, 53000, "Unknown exception while parsing the disableLogBackupPromotion value"));
    }
    if (disableLogBackupPromotion)
        logger::info(
            "The log backup will be auto-promoted to a full backup and will not be failed. The failing of "
            "the log backup with an YRMI message is disabled.\n");
}

bool checkManifestFileSettings(bool &disableFileGeneration)
{
    disableFileGeneration = false;
    std::string path = manifestSettingsPath();
    if (!present(path)) {
        msg_print(0, 0, notes_destination,
                  "Unable to access : %s, thus setting the manifest file creation as disabled.",
                  STX_KIND_PATH, path.c_str());
        return false;
    }
    try {
        disableFileGeneration = manifestSwitch(path);
    } catch (...) { // an unreadable switch leaves the file enabled, whatever was thrown
        msg_print(
            0, 0, MSG_DEST_STDOUT,
            "%s file is present but unknown exception occured while parsing the disableFileGeneration value, "
            "thus setting the manifest file creation as enabled.",
            STX_KIND_PATH, path.c_str());
    }
    return true;
}

void readManifestFileSettings(bool &disableFileGeneration)
{
    disableFileGeneration = false;
    std::string path;
    getAgentSettingsPath(path);
    if (!present(path)) throwUnableToAccess(3, 53000, path);
    try {
        disableFileGeneration = manifestSwitch(path);
    } catch (const std::exception &e) {
        throwParseError(3, 53000, "Unable to parse the disableFileGeneration value due to error: %s",
                        e.what());
    } catch (...) { // its own message, whatever was thrown
        errfailure::raise(
            msg_create(3, 53000, "Unknown exception while parsing the disableFileGeneration value"));
    }
}

void readEncryptionSettings(bool &overTheWire, char *&level)
{
    overTheWire = false;
    free(level);
    level = nullptr;
    std::string path;
    getAgentSettingsPath(path);
    if (!present(path)) throwUnableToAccess(203519, 353000, path);
    bool wire = false;
    std::string strength;
    try {
        extractObject(
            path, "quoralinkEncryptionSettings",
            {je::Node("encryptionOverTheWire", &wire, false), je::Node("encryptionLevel", &strength, false)});
    } catch (const std::exception &e) {
        throwParseError(202777, 353000, "Unable to parse the encryption values due to error: %s", e.what());
    } catch (...) { // its own message, whatever was thrown
        errfailure::raise(
            msg_create(202778, 353000, "Unknown exception while parsing the encryption values"));
    }
    overTheWire = wire;
    if (!strength.empty()) {
        level = (char *)xcalloc(strength.size() + 1, 1);
        memcpy(level, strength.c_str(), strength.size());
    }
}

void readCpuThrottleSettings(int &value)
{
    value = 100;
    std::string path;
    getAgentSettingsPath(path);
    if (!present(path)) return;
    try {
        std::string cpu;
        extractObject(path, "throttling", {je::Node("cpu", &cpu, false)});
        if (!cpu.empty()) {
            int n = (int)strtol(cpu.c_str(), nullptr, 10);
            if (n != 0) value = n;
        }
    } catch (...) { // an unreadable throttle setting keeps the default, whatever was thrown
        if (Debug > 2 || (KpTrace & 0x4) != 0)
            debugprintf("CPU-Throttling: Unable to parse the throttle values due to error. Resorting to "
                        "defaults now.\n");
    }
}

void readNewAuthSettings(std::string &entry)
{
    entry.clear();
    std::string path;
    getAgentSettingsPath(path);
    if (!present(path)) return;
    try {
        std::string enable;
        extractObject(path, "quoralinkAuthMode", {je::Node("TESSALINE_NEW_AUTH_ENABLE", &enable, false)});
        if (enable == "True") entry = "TESSALINE_NEW_AUTH_ENABLE=True";
    } catch (...) { // the entry stays unset when the setting cannot be read in any way
        if (Debug > 8 || (KpTrace & 0x100) != 0)
            debugprintf("Unable to parse TESSALINE_NEW_AUTH_ENABLE values due to error.\n");
    }
}

int readKeyValueSettingsFile(std::map<std::string, std::string> &values, const char *fileName)
{
    char path[PathBufferSize];
    const char *dir = find_fwdquoralinksettingsdir();
    kp_snprintf(path, sizeof path, "%s/%s", dir != nullptr ? dir : "",
                fileName != nullptr ? fileName : ".kelsave.filewardconfig");
    FILE *f = fopen(path, "r");
    if (f == nullptr) return 1;
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        text.append(buf, n);
    fclose(f);
    size_t at = 0;
    while (at < text.size()) {
        size_t lf = text.find('\n', at);
        std::string line = text.substr(at, lf == std::string::npos ? std::string::npos : lf - at);
        at = lf == std::string::npos ? text.size() : lf + 1;
        size_t eq = line.find('=');
        if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return 0;
}

} // namespace libappcommon
