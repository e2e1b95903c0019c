// The recover routine: start-up checks, the choice of the road, the
// server-independent roads (a JSON request, a file-based backup named on the
// command line or mounted, a block-based backup) and the end steps shared by
// every road. The recover client's own roads are in SaveSetRoads.cpp.
#include "agent/recover/RecoverRun.h"

#include "agent/backup/catalogue/FwdbCatalog.h"
#include "agent/backup/catalogue/fwdbResponse.h"
#include "agent/backup/main/AgentUtilities.h"
#include "agent/backup/main/ErrorAlert.h"
#include "agent/recover/BackupPreparation.h"
#include "agent/recover/FbbMount.h"
#include "agent/recover/FbbRecoveryTask.h"
#include "agent/recover/RecoverAgentBus.h"
#include "agent/recover/RecoverDataTarget.h"
#include "agent/recover/RecoverUtilities.h"
#include "agent/recover/RecoveryConnection.h"
#include "agent/recover/RecoveryJobs.h"
#include "agent/recover/RequestBatches.h"
#include "agent/recover/ResponseFile.h"
#include "agent/recover/RunIdentity.h"
#include "agent/recover/SaveSetRoads.h"
#include "agentbase/agentbus/progress.h"
#include "agentbase/appcommon/AgentSettings.h"
#include "agentbase/appcommon/LinuxCluster.h"
#include "bxr/browser/recoverattrs.h"
#include "bxr/browser/recoverlist.h"
#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/bxrdirs.h"
#include "bxr/lib/bxrsvr/bxrindex.h"
#include "bxr/lib/resdb/runtime_ladb.h"
#include "bxr/libasm/asm_t.h"
#include "liblocal/debug.h"
#include "liblocal/kp_attrlist.h"
#include "liblocal/kp_inet.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_socket.h"
#include "liblocal/kp_structext.h"
#include "liblocal/kp_time.h"
#include "liblocal/kpinit.h"
#include "quillet/base/debug.h"
#include "quillet/base/errfailure.h"
#include "quillet/base/memman.h"
#include "quillet/base/output.h"
#include "zqrmgr/zqr_target_mgr.h"

#include <algorithm>
#include <ctype.h>
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>

namespace
{

const char *attr_text(const char *name)
{
    const char *v = get_recover_attr(name);
    return v != nullptr ? v : "";
}

// A backup of a relative path made before kelsave made its operands absolute
// is catalogued under the name as it was given ("data", "sub/data"): a name
// of Unix path elements that is neither a drive name nor a Windows path.
bool is_relative_unix_name(const std::string &name)
{
    if (name.empty() || name[0] == '/' || name.find('\\') != std::string::npos) return false;
    if (name.size() >= 2 && isalpha((unsigned char)name[0]) && name[1] == ':') return false;
    return true;
}

bool same_no_case(const char *a, const char *b)
{
    return strcasecmp(a, b) == 0;
}

// Starts a step: RESTORE_STEP becomes text and "STEP_STARTED" is published.
void start_step(const std::string &text, const std::string &asset, const char *jobType, uint64_t a = 0,
                uint64_t b = 0)
{
    set_recover_attr("RESTORE_STEP", text.c_str());
    publish_recover_step(asset.c_str(), jobType, a, b, "STEP_STARTED", nullptr);
}

void complete_step(const std::string &asset, const char *jobType, uint64_t a = 0, uint64_t b = 0)
{
    publish_recover_step(asset.c_str(), jobType, a, b, "STEP_COMPLETED", nullptr);
}

const char *job_type()
{
    const char *t = get_recover_attr("JOB_TYPE");
    return t != nullptr && *t != 0 ? t : "RESTORE";
}

std::string decimal(uint64_t v)
{
    return std::to_string(v);
}

bool is_block_backup_id(const std::string &id)
{
    unsigned int g[6];
    char tail = 0;
    if (id.size() != 53) return false;
    for (size_t i = 0; i < id.size(); i++) {
        bool dash = i % 9 == 8;
        if (dash ? id[i] != '-' : !isxdigit((unsigned char)id[i])) return false;
    }
    return sscanf(id.c_str(), "%08x-%08x-%08x-%08x-%08x-%08x%c", &g[0], &g[1], &g[2], &g[3], &g[4], &g[5],
                  &tail) == 6;
}

// The refusals of the server-independent set-up, each naming the attribute
// it lacks or holds wrongly; the run then ends with status 255.
bool refuse_device_path(recover_run_state &run, const char *name)
{
    msg_post(2, msg_create(
                    103678, 55000,
                    "A device path must be specified with the parameters '-h %s=the_path' when performing a "
                    "server independent recovery.\n",
                    STX_KIND_TEXT, name));
    run.status = 255;
    return false;
}

bool refuse_hostname(recover_run_state &run, const char *name)
{
    msg_post(
        2, msg_create(203050, 55000,
                      "A data target hostname must be specified with the parameter '-h %s=the_hostname' when "
                      "performing a server independent backup.\n",
                      STX_KIND_TEXT, name));
    run.status = 255;
    return false;
}

bool refuse_switch_value(recover_run_state &run, const char *name)
{
    msg_post(2, msg_create(103679, 55000, "The parameter value for '-h %s' must be either '%s' or '%s'.\n",
                           STX_KIND_TEXT, name, STX_KIND_TEXT, "True", STX_KIND_TEXT, "False"));
    run.status = 255;
    return false;
}

// Steps 12 of the server-independent set-up. False with run.status 255 when it refuses.
bool server_independent_setup(recover_run_state &run)
{
    const recover_client_values &c = recover_client_settings();
    if (same_no_case(attr_text("BXR_DFA_SI"), "True") && c.index_type == 1) {
        set_server_independent(1);
        run.client_independent = true;
        bxr_t *b = get_bxr_t_varp();
        b->si_mode = 1;
        b->dfa = 1;
        // The file-system index's save sets: their folders on the data target, and their
        // identifiers in the 64-bit form of save times.
        b->appid = 1;
        run.server_independent = true;
        if (*attr_text("BXR_DFA_SI_DEVICE_PATH") == 0) {
            return refuse_device_path(run, "BXR_DFA_SI_DEVICE_PATH");
        }
        set_recover_attr("Server independent device path", attr_text("BXR_DFA_SI_DEVICE_PATH"));
        if (same_no_case(attr_text("QUORALINK_COMPRESSED_RESTORE"), "True")) {
            b->compressed_restore = 1;
            msg_print(187268, 50000, 1, "If '%s' is set to TRUE, the data transfer is compressed.\n",
                      STX_KIND_TEXT, "QUORALINK_COMPRESSED_RESTORE");
        }
        const char *useZq = get_recover_attr("BXR_DFA_SI_USE_ZQ");
        if (useZq == nullptr) {
            set_recover_attr("Disable DFA-ZQ", "True");
        } else if (same_no_case(useZq, "True")) {
            set_recover_attr("Disable DFA-ZQ", "False");
            if (*attr_text("BXR_DFA_SI_ZQ_HOST") == 0) {
                return refuse_hostname(run, "BXR_DFA_SI_ZQ_HOST");
            }
            set_recover_attr("hosts", attr_text("BXR_DFA_SI_ZQ_HOST"));
            if (*attr_text("BXR_DFA_SI_ZQ_USER") == 0) {
                msg_print(203075, 55000, 2,
                          "A data target username must be specified with the parameter '-a %s=the_username' "
                          "when performing a server independent backup.\n",
                          STX_KIND_TEXT, "BXR_DFA_SI_ZQ_USER");
            } else {
                set_recover_attr("username", attr_text("BXR_DFA_SI_ZQ_USER"));
                if (*attr_text("BXR_DFA_SI_ZQ_CERT_LOC") != 0)
                    set_recover_attr("zq cert", attr_text("BXR_DFA_SI_ZQ_CERT_LOC"));
            }
        } else if (!same_no_case(useZq, "False")) {
            return refuse_switch_value(run, "BXR_DFA_SI_USE_ZQ");
        }
        set_recover_attr("DFA only", "True");
    } else if (same_no_case(attr_text("Server independent client direct"), "True")) {
        set_server_independent(1);
        run.client_independent = true;
        if (*attr_text("Server independent device path") == 0) {
            return refuse_device_path(run, "Server independent device path");
        }
        const char *disable = get_recover_attr("Disable DFA-ZQ");
        if (disable == nullptr) {
            set_recover_attr("Disable DFA-ZQ", "True");
        } else if (same_no_case(disable, "False")) {
            if (*attr_text("hosts") == 0) {
                return refuse_hostname(run, "hosts");
            }
            if (*attr_text("username") == 0)
                msg_print(
                    103688, 55000, 2,
                    "A Veltrane ZQ System username must be specified with the parameter '-a %s=the_username' "
                    "when performing a server independent backup.\n",
                    STX_KIND_TEXT, "username");
        } else if (!same_no_case(disable, "True")) {
            return refuse_switch_value(run, "Disable DFA-ZQ");
        }
        set_recover_attr("DFA only", "True");
    }
    return true;
}

// Whether the command line (in its given order) names a server-independent
// run: the entry's pair "BXR_DFA_SI=True" of -h.
bool names_server_independent(int argc, char **argv)
{
    for (int i = 1; i < argc && argv[i] != nullptr; i++) {
        const char *pair = nullptr;
        if (strcmp(argv[i], "-h") == 0 && i + 1 < argc)
            pair = argv[i + 1];
        else if (strncmp(argv[i], "-h", 2) == 0)
            pair = argv[i] + 2;
        if (pair != nullptr && strncmp(pair, "BXR_DFA_SI=", 11) == 0 && same_no_case(pair + 11, "True"))
            return true;
    }
    return false;
}

// A backup identifier of the server-independent roads: a decimal save-set
// id, optionally with "/" and a clone id, or a block-based backup's id.
bool plausible_backup_id(const std::string &id)
{
    if (is_block_backup_id(id)) return true;
    size_t i = 0;
    while (i < id.size() && isdigit((unsigned char)id[i]))
        i++;
    if (i == 0) return false;
    if (i == id.size()) return true;
    if (id[i] != '/' || i + 1 == id.size()) return false;
    for (i++; i < id.size(); i++)
        if (!isdigit((unsigned char)id[i])) return false;
    return true;
}

// The checks of the command line that need nothing but the command line
// and the local file system, made before anything is connected: a usage
// error or an option that lacks its argument (the help text of a
// server-independent run, else the usage lines),
// a backup id that is no number and a destination that is no folder. False
// after the message.
bool command_line_accepted(bool named, const recover_option_state &o)
{
    const bool independent = named && recover_client_settings().index_type == 1;
    // An option given last without its argument takes the entry's own "-h" after it as its value.
    const bool swallowed = independent && get_recover_attr("BXR_DFA_SI") == nullptr;
    if (o.usage_error || swallowed) {
        if (independent)
            print_help();
        else
            print_recover_usage_lines();
        return false;
    }
    if (independent)
        for (const std::string &id : o.backup_ids)
            if (!plausible_backup_id(id)) {
                msg_print(188768, 55000, 2, "Backup ID '%s' is not valid.\n", STX_KIND_TEXT, id.c_str());
                return false;
            }
    // The folder a backup is looked for in: a name kelsave refuses names none.
    const char *tag = get_recover_attr("BXR_DFA_SI_ZQTAG");
    const char *clientGiven = o.client.empty() ? nullptr : o.client.c_str();
    const std::pair<const char *, const char *> clients[] = {{"-h DFA_SI_ZQTAG", tag}, {"-c", clientGiven}};
    for (const auto &c : clients)
        if (independent && c.second != nullptr && !client_folder_name(c.second)) {
            msg_print(0, 2, 2,
                      "The client name '%s' given with %s names no folder of backups: it must be %s.\n",
                      STX_KIND_TEXT, c.second, STX_KIND_TEXT, c.first, STX_KIND_TEXT, CLIENT_NAME_RULE);
            return false;
        }
    // An empty destination would be the current folder, which may lie inside the backed-up data.
    if (o.destination_given && o.request_path.empty() && o.destination_raw.empty()) {
        msg_print(0, 2, 2, "The destination given with -d is empty: name the folder to recover into.\n");
        return false;
    }
    // No path of that length can be opened: a shortened one would be another place.
    if (o.destination_given && o.request_path.empty() && o.destination_raw.size() >= PATH_MAX) {
        msg_print(0, 2, 2,
                  "The destination given with -d is longer than %d bytes: name a shorter path to recover "
                  "into.\n",
                  STX_KIND_INT, std::to_string(PATH_MAX - 1).c_str());
        return false;
    }
    // A list that is no file (a device, a folder) names nothing: the run would restore nothing. A
    // mount or unmount takes its own path there.
    const int mode = recover_client_settings().mount_mode;
    if (mode != FBB_MOUNT && mode != FBB_UNMOUNT && !o.input_path.empty() &&
        strcasecmp(o.input_path.c_str(), "stdin") != 0 && o.input_path != "-") {
        struct stat st;
        if (stat(o.input_path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
            msg_print(0, 2, 2,
                      "The list of paths '%s' given with -I is not a file: give a file that names the paths "
                      "to recover, one a line.\n",
                      STX_KIND_PATH, o.input_path.c_str());
            return false;
        }
    }
    // A file named as the destination would fail every entry of the recovery, one message each.
    if (o.destination_given && o.request_path.empty()) {
        struct stat st;
        int err = 0;
        if (stat(o.destination_raw.c_str(), &st) == 0)
            err = S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
        else if (errno == ENOTDIR)
            err = ENOTDIR;
        if (err != 0) {
            msg_print(43668, 2, 2, "Cannot relocate to directory %s: %s\n", STX_KIND_PATH,
                      o.destination_raw.c_str(), STX_KIND_ERRTEXT, strerror(err));
            return false;
        }
    }
    return true;
}

} // namespace

std::string client_folder_of(const std::string &id)
{
    char *end = nullptr;
    long long n = strtoll(id.c_str(), &end, 10);
    if (id.empty() || *end != '\0' || n <= 0) return std::string();
    const char *settings = find_bxrsettingsdir();
    if (settings == nullptr || *settings == '\0') return std::string();
    const std::string path = std::string(settings) + "/fwdb.rec";
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return std::string();
    sqlite3 *db = nullptr;
    fwdb_transaction_record r;
    try {
        db = open_local_catalog(path.c_str(), true);
        get_backup_record(db, n, &r);
    } catch (const errfailure &) {
        // No record read: no base path.
    }
    if (db != nullptr) sqlite3_close(db);
    return r.transactionID == n ? r.basePath : std::string();
}

namespace
{

// An image restore onto a clustered file system must run on a node that holds it.
bool passive_cluster_target(const recover_option_state &o)
{
    if (o.target_volume.empty() || !libappcommon::is_linux_cluster_enabled()) return false;
    std::shared_ptr<libappcommon::linux_cluster_filesystem_info> fs;
    if (!libappcommon::find_linux_clustered_filesystem(o.target_volume, fs) || fs == nullptr || fs->is_clone)
        return false;
    for (const std::string &node : fs->locations) {
        char buf[46] = "";
        const char *text = kp_inet_htop(node.c_str(), buf, sizeof buf) != nullptr ? buf : node.c_str();
        kp_inet_addr a;
        if (kp_inet_pton(text, &a) == 1 && kp_is_myaddress(&a) == 1) return false;
    }
    return true;
}

// One line at the end of a restore for the entries it found at the
// destination already, under the -i answer in force: none of them is
// replaced or kept without a word.
void print_existing_entries(char answer, uint64_t kept, uint64_t replaced, uint64_t renamed)
{
    if (kept == 0 && replaced == 0) return;
    const bool given = answer != '\0' && strchr("NORYnory", answer) != nullptr;
    const std::string choice = given ? std::string(1, answer) : std::string("N (the default)");
    const std::string k = std::to_string(kept), r = std::to_string(replaced), n = std::to_string(renamed);
    msg_print(
        0, 50000, 129,
        "Entries already at the destination under -i %s: %s kept, %s replaced, %s recovered under a new "
        "name.\n",
        STX_KIND_TEXT, choice.c_str(), STX_KIND_TEXT, k.c_str(), STX_KIND_TEXT, r.c_str(), STX_KIND_TEXT,
        n.c_str());
}

// Options and operands of the recover client's own roads that a file-based
// recovery would pass over without a word: each is refused with one line
// that names what takes it, before the recovery connects or writes. False
// after the message.
bool file_based_recovery_takes(const recover_option_state &o)
{
    const recover_client_values &c = recover_client_settings();
    const char *server = "only a recovery through a backup server takes it";
    struct {
        bool given;
        const char *option;
        const char *instead;
    } refused[] = {
        {o.overwrite_flag, "-f", "to overwrite existing files give -i Y"},
        {get_asm_t_varp()->norecover > 0, "-n", server},
        {!o.browse_mode, "-a", "give the paths to recover in a list file with -I"},
        {!c.exclude_files.empty(), "-e", server},
        {o.browse_time_given, "-t", "name the backup to recover with -S"},
        {o.time_operands, "-T", "name the backup to recover with -S"},
    };
    for (const auto &r : refused)
        if (r.given) {
            msg_print(0, 55000, 2, "A file-based recovery does not take %s: %s.\n", STX_KIND_TEXT, r.option,
                      STX_KIND_TEXT, r.instead);
            return false;
        }
    // A target that is no folder would be made by the recovery, at the root as like as not: the
    // controller makes the fresh folder it names before it starts the recovery.
    if (c.image_target) {
        struct stat st;
        int err = 0;
        if (stat(o.target_volume.c_str(), &st) != 0)
            err = errno;
        else if (!S_ISDIR(st.st_mode))
            err = ENOTDIR;
        if (err != 0) {
            msg_print(0, 55000, 2, "A file-based recovery takes -r only with an existing folder: '%s': %s.\n",
                      STX_KIND_PATH, o.target_volume.c_str(), STX_KIND_ERRTEXT, strerror(err));
            return false;
        }
    }
    const std::vector<std::string> &operands = recover_road_operands();
    if (!operands.empty()) {
        msg_print(0, 55000, 2,
                  "A file-based recovery does not take the operand '%s': give the paths to recover in a list "
                  "file with -I.\n",
                  STX_KIND_PATH, operands.front().c_str());
        return false;
    }
    return true;
}

// The mount or unmount of a file-based backup, then the cleanup step.
void mount_file_based_backup(const recover_option_state &o, recover_run_state &run)
{
    const recover_client_values &c = recover_client_settings();
    ustring mountPath(o.input_path.c_str());
    attrlist copy = attrlist_dup(get_recover_attrs());
    bool mounted = true;
    try {
        mount_file_backup(copy, o.last_backup_id.c_str(), o.client.c_str(), c.mount_mode,
                          run.asset_name.c_str(), &mountPath, &run.result.alert, false);
    } catch (const errfailure &x) {
        mounted = false;
        attrlist_free(copy);
        post_failure(x);
        run.status = -1;
    }
    if (mounted) {
        attrlist_free(copy);
        if (run.status == 0) complete_step(run.asset_name, job_type());
    }
    start_step("Performing cleanup operation", run.asset_name, job_type());
    delete output::setglobal(nullptr);
    complete_step(run.asset_name, job_type());
}

// The recovery of a file-based backup: the connection, the preparation of
// the backups, their jobs, then the unmount and cleanup steps.
void recover_file_based_backup(recover_option_state &o, recover_run_state &run)
{
    RecoverOptions options;
    options.inPlace = o.target_volume == run.asset_name &&
                      same_no_case(o.local_host.c_str(), run.client_name.c_str()) && o.input_path.empty();
    options.keepHierarchy = o.keepHierarchy;
    DataTargetParams params;
    zqr_target_mgr *manager = nullptr;
    std::vector<upath> files;
    ustring start;
    run.status = openRecoveryConnection(
        run.destination_path.c_str(), o.last_backup_id.c_str(), run.asset_name.c_str(), o.client.c_str(),
        o.answer, o.input_path.empty() ? nullptr : o.input_path.c_str(), agent_bus_publisher(), params,
        options, run.result, &manager, files, start);
    // Without a list of paths the whole asset is the selection: a file-level
    // recovery of nothing would end "successful" with nothing restored.
    if (run.status == 0 && options.fileLevel && o.input_path.empty() && files.empty() &&
        !run.asset_name.empty())
        files.push_back(upath(ustring(run.asset_name.c_str())));
    std::vector<RecoveryJob> jobs;
    std::list<recover_chunked_asset_info> tasks;
    if (run.status == 0) {
        RecoveryResult prepared;
        int failed =
            prepareBackups(&o.backup_ids, o.client, options, params, files, jobs, tasks, nullptr, prepared);
        if (failed != 0) {
            run.status = -1;
            if (run.result.alert.errorCode[0] == 0) run.result.alert = prepared.alert;
        }
    }
    if (run.status == 0) {
        complete_step(run.asset_name, "RESTORE");
        std::string where =
            !run.destination_path.empty() ? run.destination_path.tostdstring() : run.asset_name;
        char text[2048];
        snprintf(text, sizeof text,
                 "Moving the data of asset %s from protection storage to the file system %s",
                 run.asset_name.c_str(), where.c_str());
        start_step(text, run.asset_name, job_type());
        run.status = runRecoveryJobs(tasks, jobs, run.result, start);
        print_existing_entries(o.answer, run.result.keptCount, run.result.replacedCount,
                               run.result.renamedCount);
    }
    uint64_t moved = run.result.dataTransferred;
    char text[2048];
    snprintf(text, sizeof text, "Unmounting the %s backup copy", run.asset_name.c_str());
    set_recover_attr("RESTORE_STEP", text);
    publish_recover_step(run.asset_name.c_str(), "RESTORE", moved, moved, "STEP_COMPLETED", nullptr);
    start_step("Performing cleanup operation", run.asset_name, job_type(), moved, moved);
    close_target_manager(manager);
    delete output::setglobal(nullptr);
    complete_step(run.asset_name, job_type(), moved, moved);
}

// The file-based road (mount, unmount or recovery).
void file_based_road(recover_option_state &o, recover_run_state &run)
{
    const recover_client_values &c = recover_client_settings();
    const bool mounting = (c.mount_mode == FBB_MOUNT || c.mount_mode == FBB_UNMOUNT) && !c.image_target;
    if (!mounting && !file_based_recovery_takes(o)) {
        run.status = 255;
        return;
    }
    msg_print(199330, 50000, 1, "Performing recovery for a file based backup.\n");
    setup_engine_logging();
    if (output *out = output::global())
        out->print(3, "kelrecover process command = %s \n", get_error_alert_context().cmdString);
    memman::init(0, "kelrecover");
    if (mounting)
        mount_file_based_backup(o, run);
    else
        recover_file_based_backup(o, run);
    delete debug::takeglobal();
}

// The recovery statistics of a run without a request.
void write_job_statistics(recover_option_state &o, recover_run_state &run)
{
    RecoveryResult &r = run.result;
    ResponseStatistics s;
    s.duration = decimal(r.duration);
    s.dataTransferred = decimal(r.dataTransferred);
    s.sizeInBytes = decimal(r.sizeInBytes);
    s.startTime = r.startTime.tostdstring();
    s.endTime = r.endTime.tostdstring();
    if (run.status != 0) {
        r.status = "FAILURE";
        if (r.alert.errorCode[0] == 0 && r.alert.errorMessage[0] == 0) {
            char last[MSG_YRMI_SIZE] = "";
            msg_get_yrmimsg(last);
            std::string why = last;
            if (why.empty())
                if (output *out = output::global()) {
                    ustring t;
                    out->takelastmessage(t);
                    why = t.tostdstring();
                }
            if (why.empty())
                why = "Unable to perform recovery of file-based backup " + o.last_backup_id + ".";
            set_recover_error_alert(o.last_backup_id.c_str(), run.destination_path.c_str(),
                                    get_error_alert_context().hostName, why.c_str(), &r.alert);
        }
        std::string asset =
            !run.asset_name.empty() ? run.asset_name : (request_first_asset() ? request_first_asset() : "");
        publish_recover_step(asset.c_str(), job_type(), 0, 0, "STEP_FAILED", &r.alert);
        if (recover_client_settings().mount_mode >= 2)
            publish_recover_activity(run.asset_name.c_str(), "0", "0", r.status.c_str(), r.subStatus.c_str(),
                                     &r.alert);
    } else if (r.status.empty()) {
        r.status = "SUCCESS";
    }
    s.status = r.status.tostdstring();
    s.subStatus = r.subStatus.tostdstring();
    s.taskId = attr_text("TASK_ID");
    s.alert = r.alert;
    std::map<std::string, ResponseStatistics> byBackup;
    byBackup[o.last_backup_id] = s;
    // The statistics file is the managing service's, which names the job with
    // the JOB_ID pair and reads the file under that name; a run by hand
    // leaves none behind.
    try {
        if (run_identity().jobGiven) write_recovery_statistics(byBackup, attr_text("JOB_ID"));
    } catch (const std::exception &x) {
        msg_print(199946, 53000, 2, "Unable to generate the recovery statistics due to an error: %s.\n",
                  STX_KIND_TEXT, x.what());
    }
    // A run refused before it started has no figures to print.
    if (s.startTime.empty()) return;
    msg_print(202437, 50000, 1,
              "Recovery statistics: Start time: %s, duration: %s, end time: %s, data transferred: %s.\n",
              STX_KIND_TEXT, s.startTime.c_str(), STX_KIND_TEXT, s.duration.c_str(), STX_KIND_TEXT,
              s.endTime.c_str(), STX_KIND_TEXT, s.dataTransferred.c_str());
}

// The appliance authentication switch, the host and the command line. False
// when the command line ends the run.
bool read_command_line(int argc, char **argv, recover_option_state &o, recover_run_state &run)
{
    std::string auth;
    libappcommon::readNewAuthSettings(auth);
    if (!auth.empty()) kp_putenv(strdup(auth.c_str()));
    run.result.reset();
    // Looked at before getopt moves the operands behind the options.
    const bool independent = names_server_independent(argc, argv);
    parse_recover_command_line(argc, argv, o);
    run.ids_given = o.backup_ids.size();
    recover_road_operands().assign(argv + std::min(o.first_operand, argc), argv + argc);

    // A refused -k value leaves its alert for the run's report.
    if (o.alert.errorCode[0] != 0) run.result.alert = o.alert;
    // An -I path that does not fit ends the run at once.
    if (o.exit_status == 255) {
        run.status = 255;
        return false;
    }
    // A refused command line ends here, before any connection is tried.
    if (!command_line_accepted(independent, o)) {
        run.status = 255;
        return false;
    }
    return true;
}

// The request's wire encryption, cloud and Oruvel settings as recover
// attributes. False when an Oruvel request names no format.
bool apply_request_settings(const RecoveryRequest *request, recover_run_state &run)
{
    if (request != nullptr && request->metadata.encryptionOverWire) {
        const char *level = request->metadata.encryptionLevel.empty() ? "" : "HIGH";
        set_recover_attr("ENCRYPT_USING_DEFAULT_VALUES", "FALSE");
        set_recover_attr("ENCRYPTION_STRENGTH", level);
        msg_print(0, 0, 1, "Encryption over wire is enabled with encryption strength '%s'.\n", STX_KIND_TEXT,
                  level);
    }
    export_encryption_settings();
    if (request != nullptr && request->cloud != nullptr)
        set_cloud_attributes();
    else
        set_recover_attr("DFA_SI_USE_CLOUD", "False");
    if (request == nullptr || request->type != "FILE_SYSTEM_ORUVEL") {
        set_recover_attr("DFA_SI_USE_ORUVEL", "False");
    } else {
        set_recover_attr("DFA_SI_USE_ORUVEL", "True");
        if (request->formatType.empty()) {
            msg_print(199184, 3, 2, "Unable to fetch format type from input json. Json file is invalid.\n");
            set_error_alert_code("ARF0034", &run.result.alert);
            run.status = 1;
            return false;
        }
        set_recover_attr("DFA_SI_USE_ORUVEL_QMSF_FORMAT", request->formatType == "QMSF" ? "True" : "False");
    }
    return true;
}

// The input step completes and the data target's credentials are checked;
// then the trace id the attributes give is taken. False when they are refused.
bool verify_data_target_connection(recover_run_state &run)
{
    const std::string first = request_first_asset() != nullptr ? request_first_asset() : "";
    complete_step(first, job_type());
    start_step("Verifying the Deridodadu Ravuzir connection", first, job_type());
    if (!check_data_target_credentials()) {
        if (same_no_case(attr_text("DFA_SI_USE_CLOUD"), "True")) {
            set_error_alert_code("ARF0066", &run.result.alert);
        } else {
            set_error_alert_code("ARF0036", &run.result.alert);
            set_error_alert_argument("ZQHostName", attr_text("BXR_DFA_SI_ZQ_HOST"), &run.result.alert);
        }
        fill_error_alert_arguments(&run.result.alert);
        run.status = 1;
        return false;
    }
    if (*attr_text("TRACE_ID") != 0) msg_set_traceid(attr_text("TRACE_ID"));
    return true;
}

// False when image and file level are asked for at once.
bool refuse_image_and_file_level(const recover_option_state &o, recover_run_state &run)
{
    if (recover_client_settings().image_target && (!o.input_path.empty() || o.destination_given)) {
        msg_print(
            199184, 3, 2,
            "Unable to determine the recovery type. Either image or file-level recovery can be specified.\n");
        set_error_alert_code("ARF0020", &run.result.alert);
        fill_error_alert_arguments(&run.result.alert);
        print_help();
        run.status = 255;
        return false;
    }
    return true;
}

// The server-independent set-up, then the refusal of several volumes at once
// and of a passive cluster node's image. False when the run ends.
bool check_image_target(const recover_option_state &o, recover_run_state &run)
{
    if (!server_independent_setup(run)) return false;
    if (run.server_independent && recover_client_settings().image_target && o.backup_id_count >= 2) {
        msg_print(188767, 3, 2,
                  "Unable to perform volume level restoration for multiple volumes simultaneously.\n");
        set_error_alert_code("ARF0021", &run.result.alert);
        fill_error_alert_arguments(&run.result.alert);
        run.status = 255;
        return false;
    }
    if (passive_cluster_target(o)) {
        msg_print(0, 3, 2, "Unable to perform image level restoration on passive cluster asset.\n");
        run.status = 255;
        return false;
    }
    return true;
}

// The client and server the recover client works as.
void settle_identity(recover_option_state &o, const recover_run_state &run)
{
    if (run.client_independent) {
        if (o.server.empty()) o.server = o.local_host;
        // A restore by id looks in the folder its backup's own row names.
        if (o.client.empty() && !o.backup_ids.empty()) o.client = client_folder_of(o.backup_ids.front());
        if (o.client.empty()) o.client = o.local_host;
        if (run.server_independent) {
            for (char &ch : o.client)
                ch = (char)tolower((unsigned char)ch);
            o.server = o.client;
        }
        set_recover_attr("auth index", o.client.c_str());
        set_recover_attr("auth server", o.server.c_str());
        set_recover_attr("auth index preferred version", index_vers_str());
        set_recover_attr("auth mode", o.server.c_str());
    } else {
        bxr_runtime_init_default(o.local_host.c_str());
    }
}

// The server-independent road's start: a usage error ends it; the job id and
// the trace context are settled.
bool start_server_independent_road(const recover_option_state &o, const RecoveryRequest *request,
                                   recover_run_state &run)
{
    run.status = 0;
    if (o.usage_error) {
        print_help();
        run.status = 255;
        return false;
    }
    if (*attr_text("JOB_ID") == 0) {
        std::string job;
        make_job_id(job);
        set_recover_attr("JOB_ID", job.c_str());
    }
    std::string trace;
    if (request != nullptr && !request->metadata.traceContext.empty())
        trace = request->metadata.traceContext;
    else if (request == nullptr) {
        // No trace id is given: a generated one, never an empty field.
        std::string generated;
        make_job_id(generated);
        make_trace_context(generated, attr_text("JOB_ID"), trace);
    }
    if (!trace.empty()) {
        msg_set_traceid(trace.c_str());
        set_recover_attr("TRACE_ID", trace.c_str());
    }
    return true;
}

// The request road: the request's containers recovered below its recovery
// path, and the entries met there counted.
void run_request_road(const recover_option_state &o, const RecoveryRequest &request, recover_run_state &run,
                      std::vector<recover_chunked_asset_info> &results)
{
    std::string destination = request.metadata.assetRecoveryPath;
    // A relative path would be taken below whatever folder the program was started in.
    if (!destination.empty() && destination[0] != '/') {
        msg_print(0, 55000, 2,
                  "The asset recovery path '%s' of the request is not absolute: name the folder to recover "
                  "into from the root, or leave it empty to recover each asset in place.\n",
                  STX_KIND_PATH, destination.c_str());
        run.status = 255;
        printRequestOutcome(results, request.assets.size());
        return;
    }
    if (!destination.empty() && destination.back() != '/') destination += '/';
    run.destination_path = ustring(destination.c_str());
    run.status = runRecoveryRequest(destination.c_str(), o.answer, o.max_streams, request,
                                    agent_bus_publisher(), o.keepHierarchy, results, run.result);
    uint64_t kept = 0, replaced = 0, renamed = 0;
    for (const recover_chunked_asset_info &r : results) {
        kept += r.result.keptCount;
        replaced += r.result.replacedCount;
        renamed += r.result.renamedCount;
    }
    print_existing_entries(o.answer, kept, replaced, renamed);
    printRequestOutcome(results, request.assets.size());
}

// The backup method and asset name of the last backup id: block-based,
// Oruvel, or as the catalogue on the data target records it. False when the
// catalogue cannot tell.
bool settle_backup_method(recover_option_state &o, recover_run_state &run)
{
    if (is_block_backup_id(o.last_backup_id)) {
        o.backup_method = 0;
        run.asset_name = "DISASTER_RECOVERY:";
    } else if (is_oruvel_backup()) {
        o.backup_method = 1;
        run.asset_name = request_first_asset() != nullptr ? request_first_asset() : "";
    } else {
        int method = -1;
        uint64_t size = 0;
        std::string natural, when;
        try {
            query_backup_method(recover_attribute_copy(), o.last_backup_id.c_str(), &method, &run.asset_name,
                                &size, connected_data_target(), &run.client_name, &natural, &when);
        } catch (const errfailure &x) {
            post_failure(x);
            run.status = 255;
            return false;
        }
        o.backup_method = method;
        run.natural_id = natural;
        run.backup_time = when.empty() ? 0 : strtoll(when.c_str(), nullptr, 10);
    }
    return true;
}

// The connection step completes and the mount step starts.
void start_mount_step(const recover_run_state &run)
{
    complete_step(run.asset_name, job_type());
    char text[1100];
    snprintf(text, sizeof text, "Mounting the %s backup copy", run.asset_name.c_str());
    start_step(text, run.asset_name, job_type());
}

// The restore target and the destination path. False when a mounted run
// names neither.
bool settle_destination(recover_option_state &o, recover_run_state &run)
{
    if (strncasecmp(run.asset_name.c_str(), "DISASTER_RECOVERY:", 18) == 0) {
        o.target_volume = run.asset_name;
    } else if (o.target_volume.empty() && o.input_path.empty() && recover_client_settings().mount_mode == 3 &&
               !o.destination_given) {
        msg_print(192353, 55000, 2, "Use -r or -I option to specify the restore target or restore files.\n");
        print_help();
        run.status = 255;
        return false;
    }
    std::string d = o.destination_given ? o.destination_raw : o.target_volume;
    if (d.size() >= 2) {
        while (!d.empty() && d.back() == '/')
            d.pop_back();
        while (!d.empty() && d.back() == '\\')
            d.pop_back();
        // A destination of slashes alone is the root, never the current folder.
        if (d.empty()) d = "/";
    }
    run.destination_path = ustring(d.c_str());
    return true;
}

// False when the asset name is not a Linux one. The disaster-recovery asset
// is not a path and is recovered by the block-based road.
bool refuse_foreign_asset_name(const recover_option_state &o, recover_run_state &run)
{
    if (!is_oruvel_backup() && run.asset_name[0] != '/' &&
        strncasecmp(run.asset_name.c_str(), "DISASTER_RECOVERY:", 18) != 0 &&
        !(o.backup_method != 0 && is_relative_unix_name(run.asset_name))) {
        const char *n = run.asset_name.c_str();
        if (isalpha((unsigned char)n[0]) && n[1] != ':')
            msg_print(191967, 55000, 2, "You cannot recover a Windows backup to a Linux target system.\n");
        else
            msg_print(192349, 55000, 2, "The recover saveset name is invalid, please check your env.\n");
        run.status = 255;
        return false;
    }
    return true;
}

// False after a cancel or when the backup method is unknown.
bool refuse_cancel_or_unknown_method(const recover_option_state &o, recover_run_state &run)
{
    if (Quit) {
        msg_print(202434, 55000, 2, "Restore cancelation was requested.\n");
        run.status = 255;
        return false;
    }
    if (o.backup_method < 0) {
        msg_print(191968, 55000, 2, "Unable to query backup method with backup ID %s.\n", STX_KIND_TEXT,
                  o.last_backup_id.c_str());
        run.status = 255;
        return false;
    }
    return true;
}

// The road of the backup method: block-based through the save-set road, else file-based.
void run_method_road(recover_option_state &o, recover_run_state &run)
{
    if (o.backup_method == 0) {
        msg_print(199329, 50000, 1, "Performing recovery for a block based backup.\n");
        if (Debug >= 3 || (KpTrace & 4) != 0)
            debugprintf("kelrecover process command = %s\n", get_error_alert_context().cmdString);
        run_save_set_road(o, run);
    } else {
        file_based_road(o, run);
    }
}

// Everything before the end steps: the checks of start-up, then the road
// the run takes. A refusal returns with run.status set.
void run_chosen_road(int argc, char **argv, recover_option_state &o, recover_run_state &run,
                     const RecoveryRequest *request, std::vector<recover_chunked_asset_info> &results)
{
    if (!read_command_line(argc, argv, o, run)) return;
    if (!apply_request_settings(request, run)) return;
    if (!verify_data_target_connection(run)) return;
    if (!refuse_image_and_file_level(o, run)) return;
    if (!check_image_target(o, run)) return;
    settle_identity(o, run);
    if (!recover_start_checks(o, run)) return;
    if (!run.server_independent) {
        run_save_set_road(o, run);
        return;
    }
    if (!start_server_independent_road(o, request, run)) return;
    if (!o.request_path.empty() && request != nullptr) {
        run_request_road(o, *request, run, results);
        return;
    }
    if (!settle_backup_method(o, run)) return;
    start_mount_step(run);
    if (!settle_destination(o, run)) return;
    if (!refuse_foreign_asset_name(o, run)) return;
    if (!refuse_cancel_or_unknown_method(o, run)) return;
    run_method_road(o, run);
}

// The summary step starts after a successful mounted run.
void start_summary_step(const recover_run_state &run)
{
    if (run.status == 0 && recover_client_settings().mount_mode != 0)
        start_step("Sending restore summary statistics", run.asset_name, "RESTORE",
                   run.result.dataTransferred, run.result.dataTransferred);
}

// The job report: the response file of a request, else the statistics of a job.
void write_job_report(recover_option_state &o, const RecoveryRequest *request,
                      const std::vector<recover_chunked_asset_info> &results, recover_run_state &run)
{
    if (!o.request_path.empty()) {
        try {
            writeResponseFile(o.request_path, o.last_backup_id, run.status != 0, results, run.result, request,
                              run.destination_path.tostdstring());
        } catch (const std::exception &x) {
            msg_print(199946, 53000, 2, "Unable to generate the recovery statistics due to an error: %s.\n",
                      STX_KIND_TEXT, x.what());
            if (run.status == 0) run.status = -1;
        }
    } else if (*attr_text("JOB_ID") != 0) {
        write_job_statistics(o, run);
    }
}

// The log details go to the managing service; the log file is named last.
void send_log_details_and_name_log_file(const recover_option_state &o)
{
    if (o.request_path.empty() && !run_identity().assets.empty()) send_log_details();
    // A person at a terminal is told last where the whole story is.
    if (const char *log = msg_log_path()) msg_brief_print("Log file: %s", log);
}

// The summary step completes after a successful mounted run, published as
// the recover activity when the agent bus is on.
void complete_summary_step(const recover_run_state &run)
{
    const recover_client_values &c = recover_client_settings();
    if (run.status == 0 && c.mount_mode != 0) {
        uint64_t moved = run.result.dataTransferred;
        complete_step(run.asset_name, "RESTORE", moved, moved);
        if (c.mount_mode >= 2) {
            std::string m = decimal(moved);
            publish_recover_activity(run.asset_name.c_str(), m.c_str(), m.c_str(),
                                     run.result.status.empty() ? "SUCCESS" : run.result.status.c_str(),
                                     run.result.subStatus.c_str(), &run.result.alert);
        }
    }
}

} // namespace

int run_recover(int argc, char **argv)
{
    recover_option_state o;
    recover_run_state run;
    std::vector<recover_chunked_asset_info> results;
    RecoveryRequest *request = run_identity().request.get();

    run_chosen_road(argc, argv, o, run, request, results);
    start_summary_step(run);
    write_job_report(o, request, results, run);
    send_log_details_and_name_log_file(o);
    complete_summary_step(run);
    finish_recover_roads(o, run);
    return run.status;
}
