// The two passes over kelsave's command line and the logged command line.
#include "agent/backup/main/AgentUtilities.h"
#include "agent/backup/main/BackupRun.h"
#include "agentbase/agentbus/progress.h"
#include "agentbase/agentbus/secret_handover.h"
#include "agentbase/appcommon/AgentSettings.h"
#include "agentbase/appcommon/Identifiers.h"
#include "agentbase/keycoffer/kcpassword.h"
#include "bxr/lib/bxrdirs.h"
#include "bxr/lib/bxrsvr/sessopts.h"
#include "bxr/lib/resdb/bxrtext.h"
#include "bxr/libasm/asm_t.h"
#include "liblocal/debug.h"
#include "liblocal/kp_alloc.h"
#include "liblocal/kp_base64.h"
#include "liblocal/kp_dbgintr.h"
#include "liblocal/kp_file.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_numtext.h"
#include "liblocal/kp_rapcrypt.h"
#include "liblocal/kp_socket.h"
#include "liblocal/kp_time.h"
#include "quillet/base/errfailure.h"

#include <errno.h>
#include <getopt.h>
#include <jansson.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

const char *const BACKUP_OPTION_STRING =
    "a:A:b:Bc:Cd:D:e:Ef:F:g:G:H:I:ijJ:k:Kl:Lm:M:nN:o:O:P:qQr:R:Ss:t:T:y:Y:uU:vVxX:w:W:z";

namespace
{

// No long options: read through getopt_long, "--name" is one unknown
// option, where getopt would take its letters for short options.
const struct option NO_LONG_OPTIONS[] = {{nullptr, 0, nullptr, 0}};

// The option getopt_long has just refused, as it was typed.
std::string refused_option(char **argv)
{
    if (optopt != 0) return std::string("-") + (char)optopt;
    return optind > 0 && argv[optind - 1] != nullptr ? argv[optind - 1] : "";
}

// A name=value argument split; false without an equals sign.
bool split_pair(const char *arg, std::string &name, std::string &value)
{
    char *n = nullptr, *v = nullptr;
    if (!parse_attr_assignment(arg, &n, &v)) return false;
    name = n;
    value = v;
    explicit_bzero(v, strlen(v));
    free(n);
    free(v);
    return true;
}

bool file_exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// The string member key of the JSON file at path; empty when absent. Throws
// std::runtime_error when the file is no JSON.
std::string json_file_string(const std::string &path, const char *key)
{
    json_error_t err;
    json_t *root = json_load_file(path.c_str(), 0, &err);
    if (root == nullptr) throw std::runtime_error(std::string("Unable to parse '") + path + "': " + err.text);
    const char *s = json_string_value(json_object_get(root, key));
    std::string out = s != nullptr ? s : "";
    json_decref(root);
    return out;
}

// The string member key of the request file: the first of arguments,
// backupArguments and backupParameters that holds it, else the one of
// arguments.backupArguments.backupParameters.
std::string request_trace_context(const std::string &path)
{
    json_error_t err;
    json_t *root = json_load_file(path.c_str(), 0, &err);
    if (root == nullptr) throw std::runtime_error(std::string("Unable to parse '") + path + "': " + err.text);
    std::string out;
    for (const char *section : {"arguments", "backupArguments", "backupParameters"}) {
        const char *s = json_string_value(json_object_get(json_object_get(root, section), "traceContext"));
        if (s != nullptr) {
            out = s;
            break;
        }
    }
    // The controller's work order is its whole request, where the member lies deeper.
    if (out.empty()) {
        json_t *parameters = json_object_get(
            json_object_get(json_object_get(root, "arguments"), "backupArguments"), "backupParameters");
        if (const char *s = json_string_value(json_object_get(parameters, "traceContext"))) out = s;
    }
    json_decref(root);
    return out;
}

std::string local_time_text(const char *form)
{
    char buf[64];
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    strftime(buf, sizeof buf, form, &tm);
    return buf;
}

// Publishes one step for every asset of the run, unless in manual mode.
void publish_step(const BackupFrontState &front, const char *step, const char *status,
                  const ErrorAlert *alert)
{
    if (front.manualMode) return;
    for (size_t i = 0; i < front.assets.size(); ++i) {
        const char *id = i < front.assetIds.size() ? front.assetIds[i].c_str() : "";
        publish_front_progress(false, front.assets[i].c_str(), step, id, status, alert);
    }
}

// A decimal integer of the whole text; false otherwise.
bool whole_number(const std::string &text, long long &out)
{
    if (text.empty()) return false;
    char *end = nullptr;
    errno = 0;
    long long v = strtoll(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0') return false;
    out = v;
    return true;
}

// A 32-bit integer as std::stoi reads it; false with the conversion's error text.
bool settings_int(const std::string &text, int &out, std::string &error)
{
    try {
        out = std::stoi(text);
        return true;
    } catch (const std::exception &e) {
        error = e.what();
        return false;
    }
}

// The password text, in the resource-attribute form the connection lists keep.
std::string obscure(std::string clear)
{
    rap_crypt_keyed(&clear[0], rap_default_key());
    return clear;
}

// The clear password of the environment or an inherited descriptor; false when neither is given.
bool password_from_environment(std::string &clear)
{
    std::string why;
    int r = kc_password_from_environment(clear, why);
    if (r < 0) throw SaveException(why);
    return r > 0;
}

void set_attr(BackupRunContext &ctx, const char *name, const std::string &value)
{
    attrlist_set(&ctx.options, name, value.c_str());
}

const char *get_attr(attrlist list, const char *name)
{
    return attrlist_getvalue(list, name);
}

// The failure of a standard exception of the second pass, reported once before it leaves.
void report_pass_failure(BackupFrontState &front, const std::exception &e)
{
    print_save_command_error(e.what());
    ErrorAlert alert{};
    const char *tmp = find_bxrtmpdir();
    std::string general = std::string(tmp != nullptr ? tmp : ".") + "/" + ERROR_ALERT_FILE_NAME;
    if (!file_exists(general)) {
        set_error_alert_code(e.what(), &alert);
        write_error_alert_file(&alert, tmp);
    }
    if (front.manualMode) return;
    for (size_t i = 0; i < front.assets.size(); ++i) {
        const char *id = i < front.assetIds.size() ? front.assetIds[i].c_str() : "";
        if (!publish_front_progress(false, front.assets[i].c_str(), "", id, "FAILURE", &alert))
            msg_print(0, 52000, MSG_DEST_STDOUT,
                      "Unable to publish initiative activity message for failed task.\n");
    }
}

} // namespace

std::string request_file_path(const std::string &jobId)
{
    const char *tmp = find_bxrtmpdir();
    return std::string(tmp != nullptr ? tmp : ".") + "/backup_" + jobId + ".json";
}

bool publish_front_progress(bool rate, const char *asset, const char *step, const char *taskId,
                            const char *status, const ErrorAlert *alert)
{
    const BackupFrontState &front = backup_front();
    try {
        return publish_progress(rate, 0, front.progressHandle, asset, "BACKUP", step, front.jobIdText.c_str(),
                                taskId, "", 0, 0, status, "", alert);
    } catch (const std::exception &) {
        // A name the message cannot carry (not UTF-8) loses only this message.
        return false;
    }
}

void report_front_failure(const std::exception &e)
{
    report_pass_failure(backup_front(), e);
}

std::string absolute_asset_path(const std::string &path)
{
    if (path.empty() || path[0] == '/' || strncasecmp(path.c_str(), "DISASTER_RECOVERY:", 18) == 0)
        return path;
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) == nullptr)
        throw std::runtime_error("Unable to make the asset '" + path + "' absolute: " + strerror(errno));
    // The working folder has no "." or ".." of its own: those of path go lexically.
    std::vector<std::string> parts;
    std::string joined = std::string(cwd) + "/" + path;
    size_t at = 0;
    while (at <= joined.size()) {
        size_t end = joined.find('/', at);
        if (end == std::string::npos) end = joined.size();
        std::string part = joined.substr(at, end - at);
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        at = end + 1;
    }
    std::string out;
    for (const std::string &part : parts)
        out += "/" + part;
    return out.empty() ? "/" : out;
}

std::string normalize_asset_path(const std::string &path)
{
    std::string out = path;
    if (out.size() > 1) {
        // The lexical parent of path + "/" drops every trailing slash.
        out += "/";
        while (out.size() > 1 && out.back() == '/')
            out.pop_back();
    }
    std::string result;
    for (size_t i = 0; i < out.size(); ++i) {
        result.push_back(out[i]);
        if (out[i] == '\\' && i + 1 < out.size() && out[i + 1] == '\\') ++i;
    }
    return result;
}

namespace
{

// What the first pass read on the way, for its steps after the options.
struct PrepassOptions {
    bool traceContextGiven = false;
    bool levelGiven = false;
    std::string unknownLevel; // a -l name no level has
    int firstOperand = 0;
};

// -a name=value of the first pass: the job's, the trace's and a task's identifiers, the log's
// name and the trace context; every other pair waits for the second pass.
void read_prepass_pair(BackupFrontState &front, const char *arg, PrepassOptions &given)
{
    std::string name, value;
    if (!split_pair(arg, name, value)) return;
    if (name == "JOB_ID") {
        front.jobId = value;
        front.jobIdText = value;
    } else if (name == "TRACE_ID") {
        front.traceId = value;
    } else if (name == "TASK_ID") {
        front.taskIds.push_back(value);
    } else if (name == "log") {
        front.logFileName = value;
    } else if (name == "DFA_SI_TRACE_CONTEXT") {
        front.traceContext = value;
        given.traceContextGiven = true;
    }
}

// -H, -I, -l and -a into the front state, and where the operands begin.
void read_prepass_options(int argc, char **argv, BackupFrontState &front, PrepassOptions &given)
{
    optind = 0; // glibc: start afresh, whatever an earlier pass left
    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, BACKUP_OPTION_STRING, NO_LONG_OPTIONS, nullptr)) != -1) {
        if (c == 'H') {
            front.manualMode = true;
        } else if (c == 'I') {
            front.workOrderPath = optarg;
        } else if (c == 'l') {
            front.prepassLevel = nametolevel(optarg);
            given.levelGiven = true;
            given.unknownLevel = front.prepassLevel == -2 ? optarg : "";
        } else if (c == 'a') {
            read_prepass_pair(front, optarg, given);
        }
    }
    given.firstOperand = optind;
}

// A work order that cannot be read is named before anything is connected or written.
void refuse_unreadable_work_order(const BackupFrontState &front)
{
    if (!front.workOrderPath.empty() && access(front.workOrderPath.c_str(), R_OK) != 0)
        throw std::runtime_error("Unable to read the work order '" + front.workOrderPath +
                                 "': " + strerror(errno));
}

// The trace id of the file names, from the managing service's request or work order for a job it
// names, else from a new job's own; the log's name and the trace context follow from it.
void name_trace_and_log(BackupFrontState &front, bool traceContextGiven)
{
    std::string prefix;
    if (!front.jobId.empty()) {
        std::string taken;
        std::string request = request_file_path(front.jobId);
        if (file_exists(request))
            taken = request_trace_context(request);
        else if (!front.workOrderPath.empty())
            taken = json_file_string(front.workOrderPath, "traceContext");
        if (!taken.empty()) trace_id_for_file_names(front.traceId, taken);
        prefix = "cent_";
    } else {
        make_job_id(front.jobId);
        std::string context;
        make_trace_context(front.jobId, "", context);
        trace_id_for_file_names(front.traceId, context);
        prefix = "self_";
    }
    if (front.logFileName.empty()) {
        front.traceContext = prefix + local_time_text("%Y%m%d%H%M%S_") + front.traceId;
        front.logFileName = "kelsave_" + front.traceContext + ".log";
    } else if (!traceContextGiven) {
        front.traceContext.clear();
    }
}

// A first run on a machine makes the agent's folders before it writes there; a folder it
// cannot make ends the run before any credential is asked for.
void open_run_log(const BackupFrontState &front)
{
    const char *logs = find_bxrlogsdir();
    std::string logPath = std::string(logs != nullptr ? logs : ".") + "/" + front.logFileName;
    errfailure::raise(bxr_make_run_dirs());
    msg_log_open_custom(logPath.c_str(), "fileward", 722, 100, 100, 1);
}

// A level name that is no level would back up at some other level: the run is refused
// before anything is connected or written.
void refuse_unknown_level(char **argv, const BackupFrontState &front, const PrepassOptions &given)
{
    if (!given.levelGiven || front.prepassLevel != -2) return;
    msg_print(186596, 50000, MSG_DEST_STDOUT | MSG_DEST_NOPREFIX,
              "Usage: %s [OPTION]... STRING [backup_target]\nEnter '%s --help' for more information.\n",
              STX_KIND_TEXT, argv[0], STX_KIND_TEXT, argv[0]);
    throw std::runtime_error("Invalid argument '" + given.unknownLevel + "' passed to -l flag.");
}

// The operands as the save list reads them, each an absolute, normalised asset path.
void read_asset_operands(int argc, char **argv, int firstOperand, BackupFrontState &front)
{
    if (firstOperand >= argc) throw std::runtime_error("Assets entered are invalid.");
    savelist_node *list = read_save_list_file(nullptr, argv + firstOperand, 0, 0, 0);
    if (list == nullptr) throw std::runtime_error("Assets entered are invalid.");
    front.assets.clear();
    for (savelist_node *n = list; n != nullptr; n = n->next)
        for (uint32_t i = 0; i < n->count; ++i)
            front.assets.push_back(normalize_asset_path(absolute_asset_path(n->items[i])));
    free_save_list(list);
}

// The failure of the first pass: the error line and the general error file.
void report_prepass_failure(const BackupFrontState &front, const std::exception &e)
{
    print_save_command_error(e.what());
    ErrorAlert alert{};
    char when[128] = {0};
    i18n_date_time(time(nullptr), when, sizeof when);
    set_backup_error_alert("", front.localHost.c_str(), when, e.what(), &alert);
    write_error_alert_file(&alert, find_bxrtmpdir());
}

} // namespace

bool preparse_options(int argc, char **argv)
{
    BackupFrontState &front = backup_front();
    try {
        PrepassOptions given;
        read_prepass_options(argc, argv, front, given);
        refuse_unreadable_work_order(front);
        name_trace_and_log(front, given.traceContextGiven);
        open_run_log(front);
        refuse_unknown_level(argv, front, given);
        read_asset_operands(argc, argv, given.firstOperand, front);
        return true;
    } catch (const std::exception &e) {
        report_prepass_failure(front, e);
        return false;
    }
}

std::string format_command_line(const BackupRunContext &ctx)
{
    std::string out;
    for (int i = 0; i < ctx.argc; ++i) {
        std::string arg = ctx.argv[i];
        if (arg.find("DFA_SI_ZQ_USER") != std::string::npos)
            out += "DFA_SI_ZQ_USER=***********";
        else if (arg.find("DFA_SI_ZQ_PASSWORD") != std::string::npos)
            out += "DFA_SI_ZQ_PASSWORD=******";
        else if (arg.find("DFA_SI_ZQ_CERT") != std::string::npos &&
                 arg.find("DFA_SI_ZQ_CERT_LOC") == std::string::npos)
            out += "DFA_SI_ZQ_CERT=******";
        else // every other secret as every program's recorded command line masks it
            out += mask_command_argument(i > 0 ? ctx.argv[i - 1] : nullptr, ctx.argv[i]);
        out += " ";
    }
    return out;
}

namespace
{

// What the command line gave on the way, for the steps after the options.
struct GivenOptions {
    bool mast = false; // a run the managing service starts
    bool host = false, device = false, user = false, password = false, handover = false;
    std::string zqHost, devicePath;
    int lCount = 0; // -L once takes remote paths, twice also shows the save times
};

// -l: the level a run the managing service starts takes; any other run is a full.
void apply_level_option(BackupRunContext &ctx, const char *level, bool mast)
{
    ctx.level = nametolevel(level);
    ctx.levelName = level;
    if (mast) {
        ctx.levelName = leveltoname(ctx.level);
    } else {
        // A user who asked for an incremental learns in one line why a full is made: a
        // warning, so that a terminal shows it too.
        msg_print(0, 52000, MSG_DEST_STDOUT,
                  "Client-initiated backup option -l is ignored. The backup is performed at the ad "
                  "hoc level: the level given ('%s') is taken only in a run the managing service "
                  "starts (%s set), and this run is a full backup.\n",
                  STX_KIND_TEXT, level, STX_KIND_TEXT, "BXR_MAST");
        ctx.level = 0;
        ctx.levelName.clear();
    }
    ctx.saveOptions.level = ctx.level;
}

// -a DFA_SI_ZQ_PASSWORD=: kept obscured; the clear text is wiped.
void apply_password_pair(BackupRunContext &ctx, std::string &value, bool mast)
{
    msg_print(0, 51000, MSG_DEST_STDERR,
              "Warning: a password given on the command line can be read by other users of this "
              "host; give it in the environment variable %s instead.\n",
              STX_KIND_TEXT, KC_PASSWORD_ENV);
    if (mast) {
        size_t len = 0;
        base64_dec(&value[0], &len);
        value.resize(len);
        set_attr(ctx, "BXR_DFA_SI_ZQ_PASSWORD", obscure(value));
    } else {
        // Already in the resource-attribute form the connection lists keep.
        set_attr(ctx, "BXR_DFA_SI_ZQ_PASSWORD", value);
    }
    explicit_bzero(&value[0], value.size());
}

// -a DFA_SI_TECHNOLOGY=bbb or fbb: the technology of every asset.
void apply_technology_pair(BackupRunContext &ctx, const std::string &value)
{
    set_attr(ctx, "DFA_SI_TECHNOLOGY", value);
    if (value == "bbb") {
        ctx.forcedTechnology = TECHNOLOGY_BLOCK;
        msg_print(0, 51000, MSG_DEST_STDOUT,
                  "Client-initiated backup option -DFA_SI_TECHONOLOGY is used. The backups are "
                  "performed as block based backups.\n");
    } else if (value == "fbb") {
        ctx.forcedTechnology = TECHNOLOGY_FILE;
        msg_print(0, 51000, MSG_DEST_STDOUT,
                  "Client-initiated backup option -DFA_SI_TECHONOLOGY is used. The backups are "
                  "performed as file based backups.\n");
    } else {
        attrlist_free(ctx.options);
        ctx.options = nullptr;
        throw SaveException("Invalid argument to -a DFA_SI_TECHNOLOGY flag.");
    }
}

// The backups are kept in the folder of the client name: one that is no folder
// name would put them where no restore finds them. The caller ends the line.
void refuse_client_name(const std::string &value, const std::string &pair)
{
    if (!client_folder_name(value))
        throw SaveException("The client name '" + value + "' given with -a " + pair +
                            " cannot be the folder of its backups on the data target: it must be " +
                            CLIENT_NAME_RULE);
}

// -a name=value: the data target's, the run's, or an attribute passed on as given.
void apply_attribute_pair(BackupRunContext &ctx, const char *pair, GivenOptions &given)
{
    std::string name, value;
    if (!split_pair(pair, name, value)) {
        // An empty client name must not leave the backups under this host's name unasked.
        for (const char *tag : {"DFA_SI_ZQTAG=", "BXR_DFA_SI_ZQTAG="})
            if (strncmp(pair, tag, strlen(tag)) == 0) refuse_client_name("", std::string(tag, strlen(tag) - 1));
        return;
    }
    if (name == "DFA_SI_DEVICE_PATH") {
        given.devicePath = storage_unit_spelling(value);
        set_attr(ctx, "BXR_DFA_SI_DEVICE_PATH", given.devicePath);
        given.device = true;
    } else if (name == "DFA_SI_ZQ_KEYCOFFER_PATH") {
        set_attr(ctx, "BXR_DFA_SI_ZQ_KEYCOFFER_PATH", value);
    } else if (name == "DFA_SI_ZQ_HOST") {
        given.zqHost = value;
        set_attr(ctx, "BXR_DFA_SI_ZQ_HOST", value);
        given.host = true;
    } else if (name == "DFA_SI_ZQ_USER") {
        set_attr(ctx, "BXR_DFA_SI_ZQ_USER", value);
        given.user = true;
    } else if (name == "DFA_SI_ZQ_PASSWORD" || name == "BXR_DFA_SI_ZQ_PASSWORD") {
        apply_password_pair(ctx, value, given.mast);
        given.password = true;
    } else if (name == "DFA_SI_ZQ_CERT_LOC") {
        set_attr(ctx, "BXR_DFA_SI_ZQ_CERT_LOC", value);
    } else if (name == "DFA_SI_ZQTAG") {
        refuse_client_name(value, "DFA_SI_ZQTAG");
        set_attr(ctx, "BXR_DFA_SI_ZQTAG", value);
        ctx.forcedTechnology = TECHNOLOGY_FILE;
    } else if (name == "DFA_SI_TECHNOLOGY") {
        apply_technology_pair(ctx, value);
    } else if (name == "DFA_SI_CONTAINER_SIZE") {
        long long n = -1;
        if (!whole_number(value, n) || n < 0)
            throw SaveException("Invalid argument passed to -a DFA_SI_CONTAINER_SIZE flag.");
        ctx.containerSize = n;
        set_attr(ctx, "DFA_SI_CONTAINER_SIZE", value);
    } else if (name == "DFA_SI_RETAIN_METAREC") {
        if (value == "FALSE")
            ctx.retainMetarec = false;
        else if (value == "TRUE")
            ctx.retainMetarec = true;
        else
            throw SaveException("Invalid argument passed to -a DFA_SI_RETAIN_METAREC flag.");
    } else if (name == "DFA_SI_EXCLUDE_NON_CRITICAL_DYNAMIC_DISK") {
        ctx.excludeNonCriticalDynamicDisk = value == "TRUE";
    } else if (name == "DFA_SI_DR_IGNORE_THIRD_PARTY_SERVICES") {
        ctx.ignoreThirdPartyServices = value == "TRUE";
    } else if (name == "DFA_SI_IGNORE_MISSING_VSS_FILES") {
        ctx.ignoreMissingVssFiles = value == "TRUE";
    } else {
        // Given under its own name it is the same folder name.
        if (name == "BXR_DFA_SI_ZQTAG") refuse_client_name(value, name);
        set_attr(ctx, name.c_str(), value);
    }
}

// An option getopt_long refused: a typing error must not pass unseen in the
// middle of the help text.
void warn_refused_option(BackupRunContext &ctx, BackupFrontState &front)
{
    std::string name = refused_option(ctx.argv);
    bool known = optopt != 0 && strchr(BACKUP_OPTION_STRING, optopt) != nullptr;
    std::string what =
        "the option '" + name +
        (known ? "' requires an argument; it is ignored." : "' is not recognized; it is ignored.");
    msg_print(0, 51000, MSG_DEST_STDERR, "Warning: %s\n", STX_KIND_TEXT, what.c_str());
    // The engine's log says "Warning" itself.
    what[0] = 'T';
    front.optionWarnings.push_back(what);
}

// One option of the command line with its argument in optarg; the options
// of the first pass print the usage.
void apply_option(BackupRunContext &ctx, BackupFrontState &front, int c, GivenOptions &given)
{
    switch (c) {
    case 'D':
        Debug = atoi(optarg);
        break;
    case 'E':
        ctx.metadataOptimization = true;
        break;
    case 'H':
        ctx.manual = true;
        break;
    case 'I':
        front.workOrderPath = optarg;
        break;
    case 'L':
        if (++given.lCount == 1)
            ctx.remotePathsAccepted = 1;
        else
            ctx.saveOptions.show_savetime = 1;
        break;
    case 'M': {
        int n = atoi(optarg);
        ctx.maxHostStreams = n;
        ctx.maxParallelAssets = n;
        msg_print(0, 0, MSG_DEST_STDOUT,
                  "Setting the maximum stream count to %d from the -M option setting.\n", STX_KIND_INT,
                  std::to_string(n).c_str());
        break;
    }
    case 'X':
        get_asm_t_varp()->mbs_in_fd = atoi(optarg);
        break;
    case 'Y':
        get_asm_t_varp()->mbs_out_fd = atoi(optarg);
        break;
    case 'c': {
        std::string before = ctx.hostName;
        ctx.clientName = optarg;
        ctx.hostName = optarg;
        set_attr(ctx, "*ACTUAL_HOST", before);
        add_to_environment("NO_CLU_QUERY", "TRUE", 0);
        break;
    }
    case 'j':
        given.handover = true;
        break;
    case 'l':
        apply_level_option(ctx, optarg, given.mast);
        break;
    case 'o':
        ctx.saveCoreOptionText = optarg;
        break;
    case 'z':
        ctx.saveOptions.block_based = 1;
        break;
    case 'a':
        apply_attribute_pair(ctx, optarg, given);
        break;
    default: // the options of the first pass, and those refused
        if (c == '?') warn_refused_option(ctx, front);
        print_usage();
        break;
    }
}

// Every option of the command line, in its order.
void read_command_line_options(BackupRunContext &ctx, BackupFrontState &front, GivenOptions &given)
{
    optind = 0;
    opterr = 0;
    int c;
    while ((c = getopt_long(ctx.argc, ctx.argv, BACKUP_OPTION_STRING, NO_LONG_OPTIONS, nullptr)) != -1)
        apply_option(ctx, front, c, given);
}

// -j in a run the managing service starts: the password from the hand-over file.
void take_handed_over_password(BackupRunContext &ctx, const BackupFrontState &front)
{
    char key[SECRET_HANDOVER_BUFFER] = {0};
    std::string first = front.manualMode && !front.assetIds.empty() ? front.assetIds[0] : front.traceId;
    // A key handed over in the environment is preferred to the one made of the run's identifiers.
    if (!secret_handover_take_env_key(key, sizeof key)) {
        std::string k = front.traceId + front.jobId;
        if (front.manualMode) k += first;
        snprintf(key, sizeof key, "%s", k.c_str());
    }
    std::string fileName = std::to_string(hashstr(first.c_str(), 0));
    std::string secret(SECRET_HANDOVER_BUFFER, '\0');
    int r = secret_handover_tmpfile(key, &secret[0], fileName.c_str(), 0);
    explicit_bzero(key, sizeof key);
    if (r != 1) throw SaveException("Critical error: Failed during decryption.");
    secret.resize(strlen(secret.c_str()));
    if (!front.manualMode) {
        size_t len = 0;
        base64_dec(&secret[0], &len);
        secret.resize(len);
    }
    set_attr(ctx, "BXR_DFA_SI_ZQ_PASSWORD", obscure(secret));
    explicit_bzero(&secret[0], secret.size());
}

// Read either way: a password the environment holds is removed from it even
// where a pair or the hand-over file gave one, so that no child and no later
// reader of the environment finds it.
void take_environment_password(BackupRunContext &ctx, bool passwordGiven)
{
    std::string clear;
    if (password_from_environment(clear) && !passwordGiven)
        set_attr(ctx, "BXR_DFA_SI_ZQ_PASSWORD", obscure(clear));
    explicit_bzero(&clear[0], clear.size());
}

// The trace id the options give, and the container size of 50 when none is given.
void set_trace_id_and_container_size(BackupRunContext &ctx)
{
    if (const char *t = get_attr(ctx.options, "TRACE_ID")) msg_set_traceid(t);
    if (get_attr(ctx.options, "DFA_SI_CONTAINER_SIZE") == nullptr) {
        ctx.containerSize = 50;
        set_attr(ctx, "DFA_SI_CONTAINER_SIZE", "50");
    }
}

// Encryption over the wire as the agent's settings give it.
void read_encryption_settings(BackupRunContext &ctx)
{
    bool overWire = false;
    char *level = nullptr;
    try {
        libappcommon::readEncryptionSettings(overWire, level);
    } catch (const errfailure &) {
        // Settings that cannot be read ask for nothing: the wire is as the defaults have it.
    }
    if (overWire) {
        set_attr(ctx, "ENCRYPT_USING_DEFAULT_VALUES", "FALSE");
        set_attr(ctx, "ENCRYPTION_STRENGTH", level != nullptr ? level : "");
        msg_print(0, 0, MSG_DEST_STDOUT, "Encryption over wire is enabled with encryption strength: '%s'.\n",
                  STX_KIND_TEXT, level != nullptr ? level : "");
    }
    free(level);
}

// The CPU throttle of the agent's settings.
void read_cpu_throttle_setting(BackupRunContext &ctx)
{
    libappcommon::readCpuThrottleSettings(ctx.cpuThrottleValue);
    set_attr(ctx, "CPU_THROTTLE_VALUE", std::to_string(ctx.cpuThrottleValue));
    if (ctx.cpuThrottleValue >= 1 && ctx.cpuThrottleValue <= 99)
        msg_print(3, 0, MSG_DEST_STDOUT | MSG_DEST_LOG, "CPU-Throttling: CPU Throttle value is %d.\n",
                  STX_KIND_INT, std::to_string(ctx.cpuThrottleValue).c_str());
}

bool has_setting(const BackupRunContext &ctx, const char *key)
{
    return ctx.settings.count(key) != 0;
}

// The prefetchers' count and sizes of the settings file.
void read_prefetch_settings(BackupRunContext &ctx)
{
    std::string err;
    int n = 0;
    if (has_setting(ctx, "--maxprefetchers")) {
        if (settings_int(ctx.settings["--maxprefetchers"], n, err)) {
            ctx.settingsPrefetchers = n;
            msg_print(0, 0, MSG_DEST_STDOUT,
                      "Setting the maxprefetch value to %d from the configuration file.\n", STX_KIND_INT,
                      std::to_string(n).c_str());
        } else {
            msg_print(0, 0, MSG_DEST_STDOUT, "Error occurred while fetching maxprefetch value : '%s'. \n",
                      STX_KIND_TEXT, err.c_str());
        }
    }
    if (has_setting(ctx, "--maxprefetchfilesize")) {
        if (settings_int(ctx.settings["--maxprefetchfilesize"], n, err)) {
            ctx.settingsPrefetchFileSizeKb = n;
            msg_print(0, 0, MSG_DEST_STDOUT,
                      "Setting the maxprefetchfilesize value to %d from the configuration file.\n",
                      STX_KIND_INT, std::to_string(n).c_str());
        } else {
            msg_print(0, 0, MSG_DEST_STDOUT,
                      "Error occurred while fetching maxprefetchfilesize value : '%s'. \n", STX_KIND_TEXT,
                      err.c_str());
        }
    }
    if (has_setting(ctx, "--maxprefetchmb")) {
        if (settings_int(ctx.settings["--maxprefetchmb"], n, err)) {
            ctx.settingsPrefetchMb = n;
            msg_print(0, 0, MSG_DEST_STDOUT,
                      "Setting the maxprefetchmb value to %d from the configuration file.\n", STX_KIND_INT,
                      std::to_string(n).c_str());
        } else {
            msg_print(0, 0, MSG_DEST_STDOUT, "Error occurred while fetching maxprefetchmb value : '%s'. \n",
                      STX_KIND_TEXT, err.c_str());
        }
    }
}

// The streams and the container size of the settings file.
void read_stream_settings(BackupRunContext &ctx)
{
    if (has_setting(ctx, "--enable-asset-parallelism")) {
        ctx.assetParallelism = ctx.settings["--enable-asset-parallelism"] == "true";
        if (ctx.assetParallelism)
            msg_print(0, 0, MSG_DEST_STDOUT,
                      "Enabling the multi-streaming option from the configuration file.\n");
    }
    if (has_setting(ctx, "--max-host-streams")) {
        std::string err;
        int n = 0;
        if (settings_int(ctx.settings["--max-host-streams"], n, err)) {
            ctx.maxHostStreams = n;
            ctx.maxParallelAssets = n;
            msg_print(0, 0, MSG_DEST_STDOUT,
                      "Setting the maximum stream count to %d from the configuration file.\n", STX_KIND_INT,
                      std::to_string(n).c_str());
        } else {
            msg_print(0, 0, MSG_DEST_STDOUT, "Error occurred while fetching max stream : '%s'. \n",
                      STX_KIND_TEXT, err.c_str());
        }
    }
    if (has_setting(ctx, "--chunkersize")) {
        int size = std::stoi(ctx.settings["--chunkersize"]); // not a number: the whole pass fails
        if (size >= 0) {
            ctx.containerSize = size;
            set_attr(ctx, "DFA_SI_CONTAINER_SIZE", std::to_string(size));
        }
    }
    if (has_setting(ctx, "--disable-asset-multistreaming")) {
        ctx.disableAssetMultistreaming = ctx.settings["--disable-asset-multistreaming"] == "true";
        if (ctx.disableAssetMultistreaming)
            msg_print(0, 0, MSG_DEST_STDOUT,
                      "Disabling the FBB asset multi-streaming option from the configuration file.\n");
    }
}

// The disaster-recovery choices of the settings file.
void read_disaster_recovery_settings(BackupRunContext &ctx)
{
    if (has_setting(ctx, "--system-state-only"))
        set_attr(ctx, "DFA_SI_DR_SSRONLY", ctx.settings["--system-state-only"] == "true" ? "TRUE" : "FALSE");
    if (has_setting(ctx, "--ignore-missing-vss-files"))
        ctx.ignoreMissingVssFiles = ctx.settings["--ignore-missing-vss-files"] == "true";
    if (has_setting(ctx, "--exclude-non-critical-dynamic-disk"))
        ctx.excludeNonCriticalDynamicDisk = ctx.settings["--exclude-non-critical-dynamic-disk"] == "true";
    if (has_setting(ctx, "--ignore-third-party-services"))
        ctx.ignoreThirdPartyServices = ctx.settings["--ignore-third-party-services"] == "true";
}

// The snapshot, validation, record and manifest choices of the settings file.
void read_run_settings(BackupRunContext &ctx)
{
    if (has_setting(ctx, "--enable-fcow") && ctx.settings["--enable-fcow"] == "false") {
        set_attr(ctx, "ENABLE_FCOW", "False");
        msg_print(0, 0, MSG_DEST_STDOUT, "Disabling the FCOW-FSS option from the configuration file.\n");
    }
    // The name is kept whole: cut, it would name another program, or none.
    if (has_setting(ctx, "--backup-validation-script"))
        ctx.validationScript = ctx.settings["--backup-validation-script"];
    if (has_setting(ctx, "--retain-metarec") && ctx.settings["--retain-metarec"] == "false") {
        ctx.retainMetarec = false;
        msg_print(0, 0, MSG_DEST_STDOUT, "Retention of metarec file disabled from configuration file.\n");
    }
    if (has_setting(ctx, "--manifestenable")) {
        ctx.manifestEnabled = ctx.settings["--manifestenable"] != "false";
        if (ctx.manifestEnabled)
            msg_print(0, 0, MSG_DEST_STDOUT, "Manifest file creation is enabled from configuration file.\n");
    }
}

// The key=value settings file of the agent, when there is one.
void read_settings_file(BackupRunContext &ctx)
{
    ctx.assetParallelism = false;
    if (libappcommon::readKeyValueSettingsFile(ctx.settings) != 0) return;
    read_prefetch_settings(ctx);
    read_stream_settings(ctx);
    read_disaster_recovery_settings(ctx);
    read_run_settings(ctx);
}

// The manifest files as their own settings give them.
void read_manifest_setting(BackupRunContext &ctx)
{
    bool disableFiles = false;
    if (libappcommon::checkManifestFileSettings(disableFiles)) ctx.manifestEnabled = !disableFiles;
}

// Stream counts not given are the front's default parallelism.
void default_stream_counts(BackupRunContext &ctx, const BackupFrontState &front)
{
    if (ctx.maxHostStreams < 1) {
        ctx.maxHostStreams = front.defaultParallelism;
        msg_print(0, 0, MSG_DEST_STDOUT, "Setting max host stream to default : '%d'.\n", STX_KIND_INT,
                  std::to_string(ctx.maxHostStreams).c_str());
    }
    if (ctx.maxParallelAssets < 1) {
        ctx.maxParallelAssets = front.defaultParallelism;
        msg_print(0, 0, MSG_DEST_STDOUT,
                  "Asset-Level-Parallelism: Setting the maximum parallel assets to be backed up to default - "
                  "'%d'.\n",
                  STX_KIND_INT, std::to_string(ctx.maxParallelAssets).c_str());
    }
    if (ctx.maxParallelAssets == 1)
        msg_print(0, 0, MSG_DEST_STDOUT,
                  "Asset-Level-Parallelism: Disabling the Parallelism as max_parallel_count is set to 1.\n");
}

// A server-independent backup names the data target's host, device path and
// user: without one of them the pass fails with the alert saying so.
void refuse_missing_data_target(BackupFrontState &front)
{
    std::string text;
    try {
        errfailure::raise(
            msg_create(202262, 55000,
                       "For a server-independent backup, you must specify the data target hostname, device "
                       "path, and username using valid values with the parameters '-a %s=the_hostname', "
                       "'-a %s=the_path' and '-a %s=the_username' respectively.\n",
                       STX_KIND_TEXT, "DFA_SI_ZQ_HOST", STX_KIND_TEXT, "DFA_SI_DEVICE_PATH", STX_KIND_TEXT,
                       "DFA_SI_ZQ_USER"));
    } catch (const errfailure &x) {
        // The message's text, as the message table renders it.
        text = x.what();
    }
    ErrorAlert alert{};
    set_error_alert_code("ABF0006", &alert);
    fill_error_alert_arguments(&alert);
    write_error_alert_file(&alert, find_bxrtmpdir());
    publish_step(front, "Verifying the input parameters", "STEP_FAILED", &alert);
    throw SaveException(text);
}

} // namespace

void verify_input_parameters(BackupRunContext &ctx)
{
    BackupFrontState &front = backup_front();
    try {
        publish_step(front, "Verifying the input parameters", "STEP_STARTED", nullptr);
        msg_print(0, 0, MSG_DEST_STDOUT, "kelsave spawned with the command as : %s\n", STX_KIND_TEXT,
                  format_command_line(ctx).c_str());
        GivenOptions given;
        given.mast = getenv("BXR_MAST") != nullptr;
        read_command_line_options(ctx, front, given);
        if (given.handover && given.mast) {
            take_handed_over_password(ctx, front);
            given.password = true;
        }
        take_environment_password(ctx, given.password);
        set_trace_id_and_container_size(ctx);
        if (!given.mast && front.workOrderPath.empty()) read_encryption_settings(ctx);
        read_cpu_throttle_setting(ctx);
        read_settings_file(ctx);
        read_manifest_setting(ctx);
        default_stream_counts(ctx, front);
        set_error_alert_context(given.zqHost.c_str(),
                                given.devicePath.empty() ? nullptr : given.devicePath.c_str(), ctx.argc,
                                ctx.argv);
        if (!given.host || !given.device || !given.user) refuse_missing_data_target(front);
        get_save_t_varp()->optind = optind;
        publish_step(front, "Verifying the input parameters", "STEP_COMPLETED", nullptr);
    } catch (const std::exception &e) {
        report_pass_failure(front, e);
        throw;
    }
}
