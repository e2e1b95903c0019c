// The helpers of a backup run: catalogue path, maintenance marker, bus
// settings and messages, identifiers, record-cache paths and clean-up.
#include "agent/backup/main/AgentUtilities.h"

#include "agent/backup/catalogue/FwdbCatalog.h"
#include "agent/backup/main/RunMessages.h"
#include "agent/backup/main/RunProgram.h"
#include "agentbase/appcommon/Identifiers.h"
#include "agentbase/keycoffer/kcbinding.h"
#include "agentbase/keycoffer/kcops.h"
#include "bxr/lib/bxrdirs.h"
#include "liblocal/debug.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_structext.h"
#include "quillet/base/errfailure.h"

#include <atomic>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <time.h>
#include <unistd.h>

namespace
{

// The host's name as the system gives it, at most 63 characters: an input
// of the identifiers only, so no resolver check may end the run here.
std::string localHost()
{
    // The array is zeroed and gethostname gets one byte less than its size, so the last byte stays
    // '\0' and even a name cut at 63 characters is terminated. A failed call gives the empty
    // string.
    char host[64] = {0};
    if (gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
    return host;
}

} // namespace

std::string make_local_catalog_path()
{
    // An empty folder name is refused like a null one: joined with the file name it would give
    // "/fwdb.rec", a file in the root folder.
    const char *settings = find_bxrsettingsdir();
    if (settings == nullptr || *settings == '\0')
        errfailure::raise(
            msg_create(187790, 55000, "Failed to create the local sqlite DB path under setting folder.\n"));
    // The folder has to exist before open_local_catalog is given a path inside it.
    make_catalog_directory(settings);
    return std::string(settings) + "/fwdb.rec";
}

sqlite3 *open_local_catalog(const char *path, bool readonly)
{
    if (path == nullptr)
        errfailure::raise(msg_create(187789, 55000, "local sqlite DB path under setting folder is empty.\n"));
    return open_catalog_database(path, false, readonly);
}

namespace
{
std::string maintenance_marker = FWD_MAINTENANCE_MARKER;
}

void print_save_command_error(const char *text)
{
    std::string t = text != nullptr ? text : "";
    // The format adds a period of its own, so one is taken off here: "disk full." prints as "disk
    // full." and "wait..." keeps its three.
    if (!t.empty() && t.back() == '.') t.pop_back();
    msg_print(0, 53000, MSG_DEST_STDERR, "Error occurred when running the save command: %s.\n", STX_KIND_TEXT,
              t.c_str());
}

void check_maintenance_mode()
{
    // F_OK asks only whether the path exists; the marker's content and permissions play no part.
    if (access(maintenance_marker.c_str(), F_OK) == 0)
        errfailure::raise(msg_create(3, 55000, "System is under maintenance mode, operation not allowed.\n"));
}

void set_maintenance_marker_folder(const char *folder)
{
    if (folder == nullptr) {
        maintenance_marker = FWD_MAINTENANCE_MARKER;
        return;
    }
    std::string m = FWD_MAINTENANCE_MARKER;
    // The substring starts at the last slash and includes it, so the folder is given without a
    // trailing one: "/tmp/t" gives "/tmp/t/" followed by the marker's own file name.
    maintenance_marker = std::string(folder) + m.substr(m.rfind('/'));
}

namespace
{
std::atomic<bool> busUnconfigured{false};
}

bool agent_bus_unconfigured()
{
    return busUnconfigured.load();
}

void set_agent_bus_unconfigured(bool unconfigured)
{
    // Clearing the state also lets the next read that finds no bus settings write its log line
    // again.
    busUnconfigured = unconfigured;
}

bool read_self_service_agent_bus_info(std::string &out)
{
    const char *folder = find_keycofferdir();
    std::string path = std::string(folder != nullptr ? folder : "") + "/agents.kcf";
    // errno is examined right after this call, before anything else can change it. ENOENT alone
    // means unconfigured; any other error, such as a refused permission, prints its message at
    // each call and leaves the flag as it was.
    if (access(path.c_str(), R_OK) != 0) {
        // A host without the credential store has no agent bus: that is how
        // the program runs by hand, said once in the log file, not a failure
        // of each use and nothing the user must act on.
        if (errno == ENOENT) {
            // exchange sets the flag and returns its old value in one step, so of several threads
            // arriving together just one writes the line.
            if (!busUnconfigured.exchange(true))
                msg_print(0, 0, MSG_DEST_LOG,
                          "No credential store is configured (no keycoffer file '%s'): the run publishes no "
                          "progress, activity or log details to the Agent Bus.\n",
                          STX_KIND_TEXT, path.c_str());
            return false;
        }
        msg_print(0, 0, 1, "Unable to access keycoffer file '%s'.\n", STX_KIND_TEXT, path.c_str());
        return false;
    }
    keycoffer_init_param *param =
        static_cast<keycoffer_init_param *>(calloc(1, sizeof(keycoffer_init_param)));
    try {
        // A returned error is turned into an exception so that the handler can destroy param
        // before leaving.
        errfailure::raise(libzq_keycoffer_initialize(nullptr, &param, 0));
    } catch (const errfailure &) {
        libzq_keycoffer_destroy(param);
        return false;
    }
    // Both pointers start null so that the clean-up below can tell what was obtained, whichever
    // call failed.
    void *cell = nullptr;
    char *value = nullptr;
    bool ok = false;
    if (libzq_keycoffer_open(param, path.c_str(), nullptr, &cell) == 0) {
        if (libzq_keycoffer_retrieve_item(param, &cell, "FWD_SELF_SERVICE_AGENT_BUS_INFO", &value) == 0 &&
            value != nullptr) {
            // The text is copied because value is shredded and freed below. On every path that
            // returns false, out keeps what the caller had in it.
            out = value;
            ok = true;
            // The value holds the bus's private keys: it is never written to a log.
            if (KP_DEBUG_ON(1)) debugprintf("Read the self-service agent bus information from keycoffer.\n");
        } else if (!busUnconfigured.exchange(true)) {
            // A store that holds the appliance's passwords alone: no agent bus
            // is configured, which is how the program runs by hand.
            msg_print(0, 0, MSG_DEST_LOG,
                      "No agent bus is configured (no agent bus information in keycoffer file '%s'): the run "
                      "publishes no progress, activity or log details to the Agent Bus.\n",
                      STX_KIND_TEXT, path.c_str());
        }
    }
    // The order matters: the secret is overwritten before its memory is released, and param goes
    // last because the calls before it still use it. The copy in out is left for the caller to
    // protect.
    if (value != nullptr) {
        libzq_keycoffer_shredString(param, value);
        libzq_keycoffer_free(param, value);
    }
    if (cell != nullptr) libzq_keycoffer_close(param, &cell);
    libzq_keycoffer_destroy(param);
    return ok;
}

bool publish_log_details(AgentBusHandle *h, const std::string &logsFolder, const std::string &logName,
                         const std::vector<std::string> &taskIds, const std::string &sessionId)
{
    if (h == nullptr) return false;
    std::string text;
    if (!build_log_details_message(logsFolder, logName, taskIds, sessionId, text)) return false;
    try {
        // Only an errfailure becomes a message and false, so a bus that refuses the message does
        // not end the backup; other exceptions pass to the caller.
        agentbus_topic_logdetails(h, text.data(), text.size());
    } catch (const errfailure &) {
        msg_print(203188, 52000, 1, "Unable to publish log details to Agent Bus.\n");
        return false;
    }
    if (KP_DEBUG_ON(1)) debugprintf("Publish log details information to Agent Bus: %s.\n", text.c_str());
    return true;
}

bool publish_self_service_activity(AgentBusHandle *h, const std::string &operationType, const char *sessionId,
                                   const std::map<std::string, std::string> &sources,
                                   const std::map<std::string, std::string> &naturalIds,
                                   const std::string &level, const std::string &destinationAssetName)
{
    // Nothing is built or printed for these cases. Empty naturalIds, level or destinationAssetName
    // are not refused here but handed to the builder.
    if (h == nullptr || sessionId == nullptr || sources.empty()) return false;
    std::string text;
    if (!build_self_service_activity_message(operationType, sessionId, sources, naturalIds, text, level,
                                             destinationAssetName))
        return false;
    try {
        agentbus_topic_progress(h, text.data(), text.size());
    } catch (const errfailure &) {
        msg_print(0, 52000, 1,
                  "Unable to publish initiative activity message of self-service task to Agent Bus.\n");
        return false;
    }
    if (KP_DEBUG_ON(1))
        debugprintf("Publish initiative activity message of self-service task to Agent Bus: %s.\n",
                    text.c_str());
    return true;
}

void make_uuid_text(const std::string &text, std::string &out)
{
    out = libappcommon::makeUuidText(text);
}

namespace
{
// What sets this run's identifiers apart from another's on this host in the
// same second: the process id, the time in nanoseconds and a count of calls.
std::string runDistinction()
{
    // One count serves the whole process, so two calls differ even when the clock gives both the
    // same nanosecond.
    static std::atomic<unsigned long> calls{0};
    struct timespec now = {0, 0};
    clock_gettime(CLOCK_REALTIME, &now);
    // Process 4321 at 1000 s and 5 ns, on its third call, gives ".4321.1000.5.2". The dots keep
    // neighbouring numbers apart: without them 12 and 3 would read the same as 1 and 23.
    return "." + std::to_string((long)getpid()) + "." + std::to_string((long long)now.tv_sec) + "." +
           std::to_string((long)now.tv_nsec) + "." + std::to_string(calls++);
}
} // namespace

void make_job_id(std::string &out)
{
    // Log and statistics file names carry the id: two runs of one second must not share it.
    make_uuid_text(std::to_string((long long)time(nullptr)) + localHost() + runDistinction(), out);
}

std::string storage_unit_spelling(const std::string &value)
{
    std::string out;
    // A slash is added only when the text so far does not already end in one, so "//a//b/" becomes
    // "/a/b/".
    for (char c : value)
        if (c != '/' || out.empty() || out.back() != '/') out += c;
    // The size test keeps a lone "/" from being emptied.
    while (out.size() > 1 && out.back() == '/')
        out.pop_back();
    // The test covers both the empty text and a missing first slash: "" gives "/", and "su1" gives
    // "/su1".
    return out.empty() || out[0] != '/' ? "/" + out : out;
}

// This text states the limits that client_folder_name tests; change the two together.
const char CLIENT_NAME_RULE[] = "one folder name: 1 to 255 bytes, no '/', and not '.' or '..'";

bool client_folder_name(const std::string &name)
{
    // The size counts bytes, not characters: a name of two-byte UTF-8 letters may have at most 127
    // of them.
    return !name.empty() && name.size() <= 255 && name.find('/') == std::string::npos && name != "." &&
           name != "..";
}

void make_trace_context(const std::string &traceId, const std::string &jobId, std::string &out)
{
    out = jobId.empty() ? libappcommon::makeTraceTag(traceId) : libappcommon::makeTraceJobTag(traceId, jobId);
}

void trace_id_for_file_names(std::string &out, const std::string &traceContext)
{
    out = traceContext;
    // The last separator is dropped before the replacement, or it would end the name as an
    // underscore. "ab:cd;" gives "ab_cd", while "ab;;" gives "ab_" because just one is dropped.
    if (!out.empty() && (out.back() == ':' || out.back() == ';')) out.pop_back();
    for (char &c : out)
        if (c == ':' || c == ';') c = '_';
}

void assign_asset_task_ids(const std::vector<std::string> &assetNames,
                           std::map<std::string, std::string> &taskIds)
{
    // Taken once for the whole list, so within a call only the growing t tells the assets apart:
    // from t = 1000, three assets use 1000, 1001 and 1002 before the same host text. A later call
    // may reuse those numbers, but its distinction differs.
    std::string host = localHost() + runDistinction();
    long long t = (long long)time(nullptr);
    for (const std::string &name : assetNames) {
        std::string id;
        make_uuid_text(std::to_string(t) + host, id);
        taskIds.emplace(name, id); // a name already there keeps its id
        // t advances even when the name already had an id and the new one was discarded.
        t++;
    }
}

void record_cache_folder(std::string &out)
{
    const char *tmp = find_fwdquoralinktmpdir();
    out = std::string(tmp != nullptr ? tmp : "") + "/cache01";
}

void record_file_path(std::string &out, const std::string &assetName, const std::string &recordName)
{
    record_cache_folder(out);
    // The digest turns an asset path, slashes included, into one folder name of 40 characters,
    // whatever the path's length. recordName is appended as it stands.
    out += "/" + libappcommon::sha1HexText(assetName) + "/" + recordName + ".rec";
}

void start_record_cache_cleanup()
{
    (void)libcpp::SpawnProgram("/usr/bin/keladmin", {"clean", "-metarec"});
}
