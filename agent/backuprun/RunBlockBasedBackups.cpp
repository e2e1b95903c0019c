// The block-based assets of a kelsave run through the save core, and what
// their per-path states come to.
#include "agent/backuprun/RunBlockBasedBackups.h"

#include "agent/backup/bbcapture/BlockChecksumRun.h"
#include "agent/backup/main/ErrorAlert.h"
#include "agent/backup/main/SaveHooks.h"
#include "agent/backuprun/RunCancel.h"
#include "agentbase/agentbus/progress.h"
#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/bxrdirs.h"
#include "bxr/lib/bxrsvr/bxrsession.h"
#include "bxr/lib/jobs/jobs.h"
#include "bxr/lib/resdb/rpath.h"
#include "bxr/libasm/asm_t.h"
#include "bxr/libasm/asmcrypt.h"
#include "bxr/libasm/asmfops.h"
#include "bxr/libasm/asmproto.h"
#include "bxr/save/mntasm.h"
#include "bxr/save/savesession.h"
#include "bxr/save/savesessrun.h"
#include "liblocal/debug.h"
#include "liblocal/kp_mount.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_structext.h"
#include "quillet/base/errfailure.h"

#include <algorithm>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace
{

// The step counters of the trace lines "Step (%d of %d) for PID-%d: ".
int Step_current = 0;
// Holds until the assets are counted; the trace lines written before that show 6 as the total.
int Step_total = 6;

// The counter moves even when tracing is off, so the numbers stay right if it is switched on
// during the run. The two texts fill the %s places of the format in order, unused ones are
// ignored, and the line is cut at 4095 characters.
void step_trace(const char *format, const char *a = "", const char *b = "")
{
    ++Step_current;
    if ((Nfs_trace & 1) == 0) return;
    char text[4096];
    snprintf(text, sizeof text, format, a, b);
    debugprintf("Step (%d of %d) for PID-%d: %s", Step_current, Step_total, (int)getpid(), text);
}

// The option record of the asset path, or null.
savesetinfo *record_of(std::map<ustring, savesetinfo *> &records, const std::string &path)
{
    // Searches by the record's asset name and not by the map key, so each call walks the map. The
    // first match in key order wins, null entries are passed over, and the result points at the
    // map's record, not at a copy.
    for (auto &r : records)
        if (r.second != nullptr && path == r.second->assetname.c_str()) return r.second;
    return nullptr;
}

// The same search for callers that hold the map as const, such as the collection of the results.
const savesetinfo *record_of(const std::map<ustring, savesetinfo *> &records, const std::string &path)
{
    for (const auto &r : records)
        if (r.second != nullptr && path == r.second->assetname.c_str()) return r.second;
    return nullptr;
}

// The per-path state of path, looked up as the save core made it absolute
// (the full path is the file-operation table's buffer, not the caller's).
savepath_state *state_of(const std::string &path)
{
    // When no absolute form can be made the path is looked up as given, so a missing full path
    // alone does not lose the state.
    char *full = asm_fullpath(path.c_str());
    return find_savepath_state_entry(full != nullptr ? full : path.c_str());
}

// The save time the run reserved for the asset: its save-set identifier.
int64_t reserved_time(const savesetinfo *r)
{
    // Text that does not begin with a number gives 0, the same as a missing record; callers take 0
    // as "nothing reserved".
    return r != nullptr ? strtoll(r->savesetid.c_str(), nullptr, 10) : 0;
}

// The session of one path: the save core's options for a server-independent
// block-based save onto the run's data target, under the reserved save time.
int run_one_session(BackupRunContext &ctx, const std::string &path, const savesetinfo *record,
                    const std::string &client)
{
    // The session runs server independent and client direct as a file-system save; the thread's
    // state is given back afterwards, so that the run's clean-up reaches what the front reserved.
    struct SessionState {
        // The members take the old values while they are initialised, before the constructor body
        // changes anything. The destructor then restores them on every way out of the function,
        // the early returns with -1 included.
        bxr_t *t = get_bxr_t_varp();
        uint32_t siMode = t->si_mode;
        int32_t appid = t->appid;
        int useDirect = Use_direct;
        SessionState()
        {
            t->si_mode = 1;
            // An identifier that is already set is kept; only 0 is replaced for the length of the
            // session.
            if (t->appid == 0) t->appid = 1;
            Use_direct = 1;
        }
        ~SessionState()
        {
            t->si_mode = siMode;
            t->appid = appid;
            Use_direct = useDirect;
        }
    } sessionState;

    // A copy, so the settings below do not reach the next asset through ctx. The client pointers
    // borrow the caller's string, which must stay unchanged until the session has returned.
    save_flags flags = ctx.saveOptions;
    flags.block_based = 1;
    flags.server_independent = 1;
    flags.max_streams = 1;
    flags.client = const_cast<char *>(client.c_str());
    flags.default_client = const_cast<char *>(client.c_str());
    // The record's level decides when there is one, and the run's level only without it: a record
    // with level 1 in a run of level 0 gives level 10 and "incr".
    const bool incremental = record != nullptr ? record->level != 0 : ctx.level == 10;
    flags.level = incremental ? 10 : 0;
    flags.level_name = const_cast<char *>(incremental ? "incr" : "full");
    const int64_t reserved = reserved_time(record);
    // Without a reserved time the save time from the run's options stays as it is.
    if (reserved > 0) flags.save_time = reserved;

    // What a killed run of the volume left goes before this run writes, as
    // on the file road; the session's layout (above) is the one it wrote in.
    if (record != nullptr && reserved > 0 &&
        !clear_killed_block_runs(ctx, record->assetname.c_str(), record->savesetid.c_str()))
        return -1;

    // The list of paths ends with a null pointer, as argv does; here it holds a single path.
    char *paths[] = {const_cast<char *>(path.c_str()), nullptr};
    savelist_node *list = read_save_list_file(nullptr, paths, 0, 0, 1);
    if (list == nullptr) return -1;

    saveset_state state = {};
    // The name and the attributes are the session's own copies, so the two attributes set below do
    // not change ctx. They are freed after the session, together with the list.
    state.name = strdup(path.c_str());
    state.attrs = attrlist_dup(ctx.clientAttributes);
    if (record != nullptr) {
        attrlist_set(&state.attrs, "TASK_ID", record->taskid.c_str());
        attrlist_set(&state.attrs, "SS_NAME_VAR", path.c_str());
    }
    save_walk_ctx svp = {};
    svp.block_based = 1;
    // An empty host name means the client itself is named as the server.
    std::string server = ctx.hostName.empty() ? client : ctx.hostName;
    int result = run_save_session(server.c_str(), &state, list, 1, &svp, &flags);
    // What a failed session wrote under its own save time goes: nothing half-written stays.
    if (result != 0 && state.savetime > 0)
        remove_save_set_files(ctx, {std::to_string((long long)state.savetime)});
    // The state was zeroed before the session, so completed_times is still null if the session did
    // not fill it, and free() accepts that.
    free(state.name);
    attrlist_free(state.attrs);
    free(state.completed_times);
    free_save_list(list);
    return result;
}

// The failed state's alert; errString is the fallback text with the path.
void fail_state(savepath_state *s, const char *fallback, const std::string &path)
{
    // The status is set before the alert is looked at, so the state counts as failed even if it
    // can hold no alert. An alert that is already there stays, because it tells more than the
    // fallback text does.
    s->status = 0;
    ErrorAlert *a = savepath_state_alert(s);
    if (a == nullptr || has_alert(*a)) return;
    char text[BXR_TEXT_SIZE + 128];
    snprintf(text, sizeof text, fallback, path.c_str());
    set_backup_error_alert(path.c_str(), backup_front().localHost.c_str(),
                           save_time_text(s->savetime).c_str(), text, a);
}

// How many arguments of the command line come before the asset paths.
int prefix_count(const BackupRunContext &ctx)
{
    // With an option index of 5 and 7 arguments the answer is 5. An index of 0, or one above the
    // count, gives 7, meaning that no argument is taken for a path. Without a command line it is
    // 0.
    if (ctx.argv == nullptr) return 0;
    int first = get_save_t_varp()->optind;
    return first <= 0 || first > ctx.argc ? ctx.argc : first;
}

} // namespace

// Builds the argument list that run_block_based_backups later splits at the same prefix count, so
// both must go on using prefix_count. With the command line "prog -x /a", an option index of 2 and
// the paths /b and /c, the result is prog, -x, /b, /c.
std::vector<std::string> block_based_arguments(const BackupRunContext &ctx,
                                               const std::vector<std::string> &paths)
{
    std::vector<std::string> out;
    for (int i = 0; i < prefix_count(ctx); i++)
        out.push_back(ctx.argv[i] != nullptr ? ctx.argv[i] : "");
    // Without a prefix the program name takes the first place, as the split expects at least one
    // argument before the paths.
    if (out.empty()) out.push_back(ctx.programName);
    for (const std::string &p : paths)
        out.push_back(p);
    return out;
}

// Runs one session after another and goes on after a failure. It only ever sets the result to 1,
// so the caller must have put 0 there; the outcome of each asset is kept in its state.
void run_block_based_assets_one_by_one(BackupRunContext &ctx, std::map<ustring, savesetinfo *> &records,
                                       int *result, const std::string &client, int)
{
    std::vector<std::string> paths;
    // Each name goes to the front, so the assets run in the reverse order of the list: states a,
    // b, c run as c, b, a.
    for (savepath_state *s = Savepath_states; s != nullptr; s = s->next)
        paths.insert(paths.begin(), s->name);
    msg_print(174427, 50000, MSG_DEST_STDOUT,
              "Identified a block based manual backup. Updating the total number of steps.\n");
    // Replaces the starting total: three assets make 4 * 3 + 3 = 15 steps.
    Step_total = 4 * (int)paths.size() + 3;
    bool allOk = true;
    for (const std::string &given : paths) {
        get_asm_t_varp()->mode = 'a';
        savesetinfo *record = record_of(records, given);
        std::string real = given;
        // The returned text lies in a shared buffer and state_of below calls asm_fullpath again,
        // so it is copied into real at once.
        char *full = asm_fullpath(given.c_str());
        if (full != nullptr) {
            real = full;
            if (Nfs_trace & 0x100) debugprintf("Real path to '%s' is '%s'. \n", given.c_str(), full);
        } else {
            msg_print(0, 50000, MSG_DEST_STDOUT, "Processing the specified path '%s'.\n", STX_KIND_PATH,
                      given.c_str());
        }
        if (record != nullptr) {
            // Set on the run's own attributes, which run_one_session copies for its session. They
            // go on naming this asset until the next one with a record replaces them.
            attrlist_set(&ctx.clientAttributes, "TASK_ID", record->taskid.c_str());
            attrlist_set(&ctx.clientAttributes, "SS_NAME_VAR", given.c_str());
        }
        msg_print(188895, 50000, MSG_DEST_STDOUT,
                  "Performing a manual block based backup for '%s'. Updating the starting substep for the "
                  "backup.\n",
                  STX_KIND_PATH, real.c_str());
        msg_print(191400, 50000, MSG_DEST_STDOUT, "Performing a block based backup for '%s'.\n",
                  STX_KIND_PATH, real.c_str());
        savepath_state *s = state_of(given);
        const char *task = record != nullptr ? record->taskid.c_str() : "";
        const std::string key = record != nullptr ? record->savesetid.c_str() : "";
        // Failed and cancelled states keep the reserved identifier as their save time: the results are
        // keyed by it, and two failures must not fall onto one key.
        if (s != nullptr) s->savetime = reserved_time(record);
        // Asked before the session starts, so that a cancelled asset writes nothing. Either source
        // is enough: the cancel list by task, or the run's own record by save set and task.
        if (is_in_cancel_list(ctx.clientAttributes, task) || is_asset_cancelled(key, task)) {
            if (Nfs_trace & 1) debugprintf("Received quit request for asset '%s'.\n", given.c_str());
            *result = 1;
            allOk = false;
            if (s != nullptr) {
                // Status 2 marks a cancelled asset, which the results keep apart from a failed
                // one.
                s->status = 2;
                free(s->task_id);
                s->task_id = strdup(task);
            }
            continue;
        }
        int code = run_one_session(ctx, real, record, client);
        // A return code of 0 is not enough: the state must have been marked done as well. An asset
        // whose state cannot be found counts as failed, since nothing confirms its save.
        if (code == 0 && s != nullptr && s->status == 1) {
            msg_print(188897, 0, MSG_DEST_STDOUT, "The backup of '%s' succeeded.\n", STX_KIND_PATH,
                      given.c_str());
            continue;
        }
        *result = 1;
        allOk = false;
        if (s == nullptr) continue;
        fail_state(s, "Unable to perform block-based backup for saveset %s.", given);
        // Asked again because the cancel may have come during the session and be the reason it
        // failed. This must follow fail_state, which sets the status to 0.
        if (is_in_cancel_list(ctx.clientAttributes, task) || is_asset_cancelled(key, task)) s->status = 2;
    }
    step_trace(allOk ? "Backup has succeeded. Save is exiting.\n" : "Unable to complete the backup.\n");
}

// Prepares the per-path states, checks whether block-based saves are possible here, runs the
// assets and reports the job's end. A failed check does not return early: the run passes over the
// saves but still ends the job and gives the states their alerts. The states stay in
// Savepath_states for close_block_based_states, which collects and frees them.
int run_block_based_backups(BackupRunContext &ctx, std::map<ustring, savesetinfo *> &records, int *blockMode,
                            const std::vector<std::string> &arguments, int, int listFlag)
{
    BackupFrontState &front = backup_front();
    set_encrypt_hook(datazone_key_for_encrypt);
    // The save core records the save sets in this program's catalogue.
    register_save_agent_hooks();
    ctx.saveOptions.block_based = 1;
    *blockMode = 1;
    // Starts as failed, so a run stopped by one of the checks below ends with 1.
    int result = 1;
    // Kept between 1, for the program name, and the number of arguments, so the split cannot run
    // past the end. Four arguments with a prefix of 2 leave two paths; a prefix of 9 leaves none.
    const size_t prefix = std::min(arguments.size(), (size_t)std::max(prefix_count(ctx), 1));
    std::vector<std::string> paths(arguments.begin() + (long)prefix, arguments.end());
    const std::string host = front.localHost;
    step_trace("Backup has been started on the client '%s'.\n", host.c_str());
    step_trace("Running the backup on the client '%s' for the backup '%s'.\n", host.c_str(),
               getenv("BXR_MAST") != nullptr && ctx.saveOptions.client != nullptr
                   ? ctx.saveOptions.client
                   : (arguments.empty() ? "" : arguments.back().c_str()));

    // The per-path states, one per asset, with the assets' task identifiers.
    std::vector<char *> argv;
    // The pointers lead into the strings of arguments, which must not change while argv is in use.
    for (const std::string &a : arguments)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    // States of an earlier run are freed before the global list gets its new head.
    free_savepath_states(Savepath_states);
    const int first = (int)(arguments.size() - paths.size());
    Savepath_states = make_savepath_states(first, (int)arguments.size(), argv.data());
    for (savepath_state *s = Savepath_states; s != nullptr; s = s->next) {
        const savesetinfo *r = record_of(records, s->name);
        // A state without a record keeps the identifiers it was made with.
        if (r == nullptr) continue;
        free(s->task_id);
        s->task_id = strdup(r->taskid.c_str());
        free(s->natural_id);
        // An empty identifier is stored as null, the form that collect_block_based_results tests
        // for.
        s->natural_id = r->naturalid.empty() ? nullptr : strdup(r->naturalid.c_str());
    }
    // Left out for a manual run, and when there is neither a progress handle nor a configured bus.
    // A failed report only prints a message; the backup goes on.
    if (!front.manualMode && !(front.progressHandle == nullptr && agent_bus_unconfigured())) {
        const char *logs = find_bxrlogsdir();
        std::vector<std::string> tasks;
        for (const auto &r : records)
            tasks.push_back(r.second->taskid.c_str());
        if (!publish_log_details(front.progressHandle, logs != nullptr ? logs : ".", front.logFileName, tasks,
                                 front.jobIdText))
            msg_print(0, 52000, MSG_DEST_STDOUT, "Unable to send log details to Agent Bus.\n");
    }
    // The appliance index tracks a save set's files under the second name; without the list the
    // catalogue row of the backup cannot be written and every block-based backup would fail.
    for (const char *name :
         {"Server independent track files for trovik", "Server independent track files for tamrik"})
        if (attrlist_getvalue(ctx.clientAttributes, name) == nullptr)
            attrlist_set(&ctx.clientAttributes, name, "Yes");

    bool go = true;
    if (!is_bbb_supported_os()) {
        msg_print(96885, 55000, MSG_DEST_STDERR, "Block based backups are not supported on this platform.\n");
        go = false;
    } else if (attrlist_hasattr(ctx.clientAttributes, "DIRECT_ACCESS", "No")) {
        msg_print(96886, 55000, MSG_DEST_STDERR,
                  "Block based backups are only supported with Client Direct.\n");
        go = false;
    }
    if (go && !listFlag) {
        int remote = 0;
        for (const std::string &p : paths) {
            struct stat sb;
            // A directory is checked as its "." entry, so /data becomes /data/. while a file, or a
            // path that stat cannot reach, is checked as written.
            std::string check = stat(p.c_str(), &sb) == 0 && S_ISDIR(sb.st_mode) ? p + "/." : p;
            char *path = strdup(check.c_str());
            // The call below gets the address of path and can change it, so the allocation is kept
            // under a second name to be freed.
            char *original = path;
            char *rhost = nullptr;
            if (bxr_rpath(&path, &rhost, 0)) {
                remote++;
                free(path);
            }
            free(original);
            free(rhost);
        }
        // One remote path stops the whole run: of five paths with one remote, none is saved.
        if (remote > 0) {
            msg_print(191398, 55000, MSG_DEST_STDERR, "Number of specified remote paths is %d.\n",
                      STX_KIND_INT, std::to_string(remote).c_str());
            msg_print(191399, 55000, MSG_DEST_STDERR,
                      "Run the '%s' program on the remote machine or rerun the backup with the -L option.\n",
                      STX_KIND_TEXT, ctx.programName.c_str());
            go = false;
        }
    }
    if (go) {
        setup_mntasm();
        // One session holds one volume: with one stream per session every asset gets its own.
        result = 0;
        // The client name falls back to the local host when the run names none.
        run_block_based_assets_one_by_one(ctx, records, &result,
                                          ctx.clientName.empty() ? host : ctx.clientName, listFlag);
    }

    attrlist_set(&ctx.clientAttributes, "TRACE_ID", front.traceId.c_str());
    // Done before the completion attributes are built, so a dropped pseudo save set is reported to
    // the job as a failure too.
    if (strcasecmp(ctx.clientName.c_str(), "pseudo_saveset") == 0 && Pseudo_saveset_dropped) result = 1;
    // What the job's end carries: the outcome, the last save time, the save core's counters.
    attrlist completion = nullptr;
    add_completion_status(&completion, result, &ctx.saveOptions);
    // The newest save time among the successful states, or 0 if there are none. The status test
    // matters because failed states carry their reserved time as well.
    int64_t last = 0;
    for (savepath_state *s = Savepath_states; s != nullptr; s = s->next)
        if (s->status == 1 && s->savetime > last) last = s->savetime;
    saveset_state completed = {};
    completed.savetime = last;
    add_completed_savetime_attrs(&completion, &completed);
    // The cast comes before the multiplication, so the product is 64 bits wide: 3 kilobytes are
    // reported as 3072.
    attrlist_set(&completion, "data size", std::to_string((unsigned long long)session_kbytes * 1024).c_str());
    attrlist_set(&completion, "file count", std::to_string((unsigned long long)session_files).c_str());
    attrlist_set(&completion, "saveset time", std::to_string((long long)last).c_str());
    save_t *st = get_save_t_varp();
    st->manual = ctx.manual ? 1 : 0;
    // Only a detached job of a run that is not manual is left without an end report here. An error
    // while reporting is printed and caught, so it does not change the result of the backup.
    if (!st->detached_job || st->manual) {
        try {
            errfailure::raise(job_worker_end(result == 0 ? 3 : 5, completion));
        } catch (const errfailure &x) {
            msg_print(191404, (int)x.code(), MSG_DEST_STDERR, "Unable to stop the job: %s.\n",
                      STX_KIND_ERRTEXT, x.what());
        }
    }
    attrlist_free(completion);
    // Any state other than 1 makes the run fail, so a cancelled asset counts here just like a
    // failed one.
    for (savepath_state *s = Savepath_states; s != nullptr; s = s->next)
        if (s->status != 1) result = 1;
    // No session ran, so the states have no alert from one; this gives each failed state the
    // general text with its path.
    if (!go) {
        for (savepath_state *s = Savepath_states; s != nullptr; s = s->next)
            if (s->status == 0)
                fail_state(s, "Unable to perform block-based backup for saveset %s.", s->name);
    }
    // The save-stream module state of the block part goes with it.
    asm_t_free_current();
    return result;
}

// Turns each state into a result keyed by its save-set identifier; a later state with the same key
// replaces the earlier one. Identifiers missing from the state come from the asset's record, and
// without a record they stay empty.
void collect_block_based_results(RunResults &results, const savepath_state *states,
                                 const std::map<ustring, savesetinfo *> &records)
{
    for (const savepath_state *s = states; s != nullptr; s = s->next) {
        AssetResult r;
        const savesetinfo *o = record_of(records, s->name);
        char key[32];
        // A state whose save time is 0 takes the reserved one: the record's identifier "1700"
        // gives the key "1700". With neither, the key is "0".
        snprintf(key, sizeof key, "%lld", (long long)(s->savetime != 0 ? s->savetime : reserved_time(o)));
        r.assetPath = s->name;
        r.saveSetId = key;
        r.taskId = s->task_id != nullptr ? s->task_id : (o != nullptr ? o->taskid.c_str() : "");
        r.naturalId = s->natural_id != nullptr ? s->natural_id : (o != nullptr ? o->naturalid.c_str() : "");
        r.size = s->size;
        // A finished save reports what it really was, any other what was planned: a record of
        // level 1 that was saved in full gives 0, but one that failed gives 1.
        r.level = s->status == 1 ? (s->incremental ? 1 : 0) : (o != nullptr && o->level != 0 ? 1 : 0);
        r.fileBased = 0;
        // The numbering differs between the two sides: cancelled is 2 in a state and 3 in a
        // result, and anything but 1 or 2 becomes 0.
        r.status = s->status == 1 ? 1 : s->status == 2 ? 3 : 0;
        r.preCompressed = s->counters[0];
        r.postCompressed = s->counters[1];
        // The unsigned long long factor keeps the product 64 bits wide; a counter of 3 becomes
        // 30000000.
        r.duration = s->counters[2] * 10000000ull;
        r.transferred = s->counters[3];
        r.startTime = s->start_time;
        r.endTime = s->end_time;
        // Copied by value, as the states and their alerts are freed once the results are
        // collected.
        if (s->alert != nullptr) r.alert = *s->alert;
        results.records[r.saveSetId] = r;
    }
}

// The order matters: late cancels and missing alerts are settled first, then the results are
// collected, and only then are the states freed.
void close_block_based_states(BackupRunContext &ctx, std::map<ustring, savesetinfo *> &records,
                              RunResults &results)
{
    BackupFrontState &front = backup_front();
    if (ctx.manual || ctx.maxHostStreams == 1) {
        for (savepath_state *s = Savepath_states; s != nullptr; s = s->next) {
            if (s->status != 0) continue;
            // A cancel that became known after the session turns the failure into a cancelled
            // state, which needs no alert.
            if (s->task_id != nullptr && is_in_cancel_list(ctx.clientAttributes, s->task_id)) {
                s->status = 2;
                continue;
            }
            ErrorAlert *a = savepath_state_alert(s);
            if (a == nullptr) continue;
            // The arguments are filled in before the message is tested, so the general text is
            // used only if the message is still empty afterwards.
            fill_error_alert_arguments(a);
            if (a->errorMessage[0] == '\0') {
                char text[BXR_TEXT_SIZE + 64];
                snprintf(text, sizeof text, "Unable to perform block-based backup %s.", s->name);
                set_backup_error_alert(s->name, front.localHost.c_str(), save_time_text(s->savetime).c_str(),
                                       text, a);
            }
        }
    }
    // Failed states are included, since they keep their reserved time; a state with time 0 names
    // no save set and is left out.
    if (!ctx.manual) {
        std::vector<int64_t> times;
        for (savepath_state *s = Savepath_states; s != nullptr; s = s->next)
            if (s->savetime != 0) times.push_back(s->savetime);
        remove_manifest_files(ctx, times);
    }
    collect_block_based_results(results, Savepath_states, records);
    free_savepath_states(Savepath_states);
    // Cleared so that a later walk over the list, or the freeing at the start of another run, does
    // not meet freed states.
    Savepath_states = nullptr;
}

// Checks each successful block-based result with the tool and turns its status from 1 to 0 in
// place when the check fails. Without a program nothing is checked and the results stay as they
// are.
void validate_block_based_backups(RunResults &results, const std::string &program,
                                  const std::vector<std::string> &arguments, const std::string &client)
{
    if (program.empty()) return;
    for (auto &entry : results.records) {
        AssetResult &r = entry.second;
        if (r.status != 1 || r.fileBased != 0) continue;
        // The asset of this record, not the last asset the program was given.
        std::vector<std::string> own = arguments;
        // back() needs an element, so an empty list gets one. For the arguments prog, /b and a
        // record of /a, the tool is given prog, /a.
        if (own.empty()) own.emplace_back();
        own.back() = r.assetPath;
        // The tool's failure arrives as an exception and is caught for each asset, so one bad
        // backup does not keep the others from being checked.
        try {
            run_checksum_tool(program, r.saveSetId, own, client, "validate");
            if (Debug >= 1)
                debugprintf("Backup validation was successful for the asset: %s.\n", r.assetPath.c_str());
        } catch (const errfailure &x) {
            if (Debug >= 1)
                debugprintf("Backup validation was unsuccessful for the asset: %s. Error: %s.\n",
                            r.assetPath.c_str(), x.info()->text != nullptr ? x.info()->text : "");
            r.status = 0;
        }
    }
}
