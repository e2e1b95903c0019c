/*
** The scheduler of a multi-stream save's save points: each runs its
** director on a thread of its own; the client's streams form one pool that
** the threads draw on and give back when they end.
*/
#include "bxr/save/spsched.h"

#include "agentbase/agentbus/progress.h"
#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/jobs/jobs.h"
#include "bxr/lib/media/mmdb_client.h"
#include "bxr/save/mbsconfig.h"
#include "bxr/save/savelist.h"
#include "bxr/save/savesession.h"
#include "bxr/save/savewalk.h"
#include "bxr/save/splevel.h"
#include "bxr/save/volemit.h"
#include "liblocal/debug.h"
#include "liblocal/kp_error.h"
#include "liblocal/kp_kpui.h"
#include "liblocal/kp_lock.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_structext.h"
#include "liblocal/kp_thread.h"
#include "liblocal/kpinit.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <strings.h>
#include <time.h>

// Parent job of every save point's job record. mbs_md_save sets it before it starts a thread and
// the threads only read it, so those reads take no lock.
uint32_t vrns_parent_jobid;
// Seconds an interrupted mbs_md_save sleeps between announcing the abort and waiting for the
// threads that are left; 0 or less skips the sleep.
int vrns_abort_grace_seconds = 180;

namespace
{

const int WorkerJobType = 2;
const int JobStateRunning = 50;

// Returns a temporary, so a c_str() taken from it inside a call is valid only until that statement
// ends. A pointer that must live longer needs its own copy.
std::string decimal(long long v)
{
    return std::to_string(v);
}

void say(int num, int sev, const char *form)
{
    msg_print(num, sev, MSG_DEST_STDERR, form);
}

errinfo *fail(int num, const char *form)
{
    return msg_create(num, 55000, form);
}

void print_err(errinfo *e)
{
    // Accepts null, so callers can pass on the result of a call that succeeded. The error is freed
    // here and must not be used afterwards.
    if (e == nullptr) return;
    err_print(e);
    err_free(e);
}

// A save point carries its path as the first entry of its save list. With no list or an empty one
// the result is "", never null, so it can go straight to strdup and the argument functions.
const char *path_of(const sd_param *p)
{
    return p->savelist != nullptr && p->savelist->count > 0 ? p->savelist->items[0] : "";
}

/* Appends text to out (size bytes) as far as it fits. */
void put(char *out, size_t size, const char *text)
{
    size_t used = strlen(out);
    // Nothing is added once only the terminator fits. Otherwise snprintf cuts the text at the end
    // of the buffer and keeps it terminated.
    if (used + 1 >= size) return;
    snprintf(out + used, size - used, "%s", text);
}

/* Removes the save point whose thread is t from the running ones; false when it is not among them. */
bool take_running(sd_param **running, int *count, kp_thread *t, sd_param **out)
{
    for (int i = 0; i < *count; i++) {
        if (running[i]->thread != t) continue;
        *out = running[i];
        // Closes the gap and keeps the start order: with three running and a match at index 1, one
        // pointer moves down and the count becomes 2.
        memmove(&running[i], &running[i + 1], sizeof *running * (size_t)(*count - i - 1));
        (*count)--;
        return true;
    }
    return false;
}

/* The scheduler's own state for one call. */
struct scheduler {
    // This list and the running array describe the same threads. A save point that fails to start
    // has to leave both, or a later wait or stream count would include a thread that never ran.
    kp_list *threads;   /* the running save points' threads, for the waits */
    sd_param **running; /* the running save points, in start order */
    int count;
};

/* Waits for one save point to end and gives its streams back. 0, else the wait's code (or -1: not found). */
unsigned join_one(scheduler *s, kp_mutex *lock)
{
    // Must be called without the lock held: the wait can last as long as a save point runs, and
    // the directors and ending threads need that lock meanwhile. The lock is taken only to update
    // the pool.
    kp_thread *t = nullptr;
    unsigned rc = wait_for_multiple_threads(s->threads, &t, 0, 0);
    // A wait that succeeds but names no thread is reported as not found, since there is no save
    // point whose streams could be given back.
    if (rc != 0 || t == nullptr) return rc != 0 ? rc : (unsigned)-1;
    sd_param *done = nullptr;
    if (!take_running(s->running, &s->count, t, &done)) {
        kp_thread_destroy(t);
        return (unsigned)-1;
    }
    kp_thread_destroy(t);
    // Clears the handle just destroyed, so the caller's sd_param, which outlives the thread, keeps
    // no dangling pointer.
    done->thread = nullptr;
    kp_mutex_lock(lock);
    // Gives back active, the streams held at the end, not initially_active: the number can change
    // while the save point runs, and returning the initial share would make the pool drift.
    vrns_free_streams += done->active;
    kp_mutex_unlock(lock);
    return 0;
}

} // namespace

int is_savepoint_saveop(const char *entry)
{
    if (entry == nullptr) return 0;
    // Matched as prefixes without regard to case, so the value after the colon does not matter.
    // These are the three entries build_saveops_for_savepoint writes itself; a new kind written
    // there belongs here too, or an inherited one would stay beside it.
    static const char *const own[] = {"MODIFIED_ASOF_TIME:", "RENAMED_DIRECTORIES:", "BACKUPTIME:"};
    for (const char *k : own)
        if (strncasecmp(entry, k, strlen(k)) == 0) return 1;
    return 0;
}

// Rebuilds the save operations: inherited entries stay, except those describing a save point, and
// this save point's own follow. With old "A:x=1;BACKUPTIME:lookup_range=1:2;", asof 100, mode 2,
// lo 5 and hi 9, the result is
// "A:x=1;MODIFIED_ASOF_TIME:timeval=100;RENAMED_DIRECTORIES:index_lookup=on;BACKUPTIME:lookup_range=5:9;".
void build_saveops_for_savepoint(const char *old, int64_t asof, int mode, int64_t lo, int64_t hi, char *out,
                                 size_t size)
{
    if (out == nullptr || size == 0) return;
    out[0] = '\0';
    std::string text = old != nullptr ? old : "";
    // The bound is <= so that a last entry without a semicolon is handled like the others. After a
    // trailing semicolon the last pass sees an empty entry, which is skipped, and end + 1 then
    // moves past the size and ends the loop.
    for (size_t at = 0; at <= text.size();) {
        size_t end = text.find(';', at);
        if (end == std::string::npos) end = text.size();
        std::string entry = text.substr(at, end - at);
        if (!entry.empty() && !is_savepoint_saveop(entry.c_str())) put(out, size, (entry + ";").c_str());
        at = end + 1;
    }
    if (asof != 0) put(out, size, ("MODIFIED_ASOF_TIME:timeval=" + decimal(asof) + ";").c_str());
    if (mode == 2) {
        put(out, size, "RENAMED_DIRECTORIES:index_lookup=on;");
        // The range is written only when both ends are known; 0 at either end means that it is
        // missing.
        if (lo != 0 && hi != 0)
            put(out, size, ("BACKUPTIME:lookup_range=" + decimal(lo) + ":" + decimal(hi) + ";").c_str());
    }
}

// Turns the copied save command into the command of this one save point. Each option is removed
// before it is inserted, so the inherited value does not remain beside the new one. argc is
// tracked locally through the edits and stored at the end, since sd_param_free relies on it to
// free the vector.
void prepare_savepoint_args(sd_param *p)
{
    if (p == nullptr || p->argv == nullptr) return;
    int argc = p->argc;
    argc = remove_arg("-t", 1, argc, p->argv);
    argc = remove_arg("-N", 1, argc, p->argv);
    const char *old = find_arg_value("-o", argc, p->argv);
    if (old != nullptr) {
        int64_t asof = p->savelist != nullptr ? p->savelist->asof : 0;
        // Built while the old -o value is still in the vector, because old comes from there. The
        // result goes into the save point's own buffer, which lasts as long as the sd_param.
        build_saveops_for_savepoint(old, asof, p->idx_mode, p->idx_lo, p->idx_hi, p->saveops,
                                    sizeof p->saveops);
        argc = remove_arg("-o", 1, argc, p->argv);
        if (p->saveops[0] != '\0') argc = insert_arg("-o", p->saveops, argc, p->argv);
    }
    // A full has a start time of 0 and so gets no -t. The one inherited from the session was
    // already removed above, so it cannot restrict the full.
    if (p->level_start > 0) argc = insert_arg("-t", decimal(p->level_start).c_str(), argc, p->argv);
    argc = insert_arg("-N", path_of(p), argc, p->argv);
    if (p->flags.level_name != nullptr) {
        argc = remove_arg("-l", 1, argc, p->argv);
        argc = insert_arg("-l", p->flags.level_name, argc, p->argv);
    }
    p->argc = argc;
}

// Builds the parameters of one save point: settles its stream count, has its level decided for
// that count, then copies what the thread needs. Returns null after printing the reason; otherwise
// the caller owns the result and frees it with sd_param_free.
sd_param *new_sdthreadparam_from_path(const char *path, saveops_walk *svp, const save_flags *flags,
                                      int64_t start)
{
    if (path == nullptr || svp == nullptr || flags == nullptr) {
        say(104380, 5, "new_sdthreadparam_from_path: Incorrect input parameters.\n");
        return nullptr;
    }
    if (VRNS_client_parallelism < 1) {
        say(133075, 5, "new_sdthreadparam_from_path: Invalid client parallelism parameter.\n");
        return nullptr;
    }
    // A positive count configured for the path replaces the session's, and the check against the
    // client parallelism uses the result. With 4 requested, 8 configured and a parallelism of 6,
    // the save point is refused. A count of 0 passes the check and becomes 1 below.
    int n = flags->emittercnt;
    int configured = check_user_config_max_streams_for_path(path);
    if (configured > 0 && configured != n) {
        msg_print(
            133078, 1, MSG_DEST_STDERR,
            "A '%s%s' configuration match is changing the number of streams for path %s from %d to %d\n",
            STX_KIND_TEXT, "PSS:", STX_KIND_TEXT, "streams_per_ss=", STX_KIND_PATH, path, STX_KIND_INT,
            decimal(n).c_str(), STX_KIND_INT, decimal(configured).c_str());
        n = configured;
    }
    if (VRNS_client_parallelism < n) {
        msg_print(
            133077, 5, MSG_DEST_STDERR,
            "The PSS client parallelism %d is less than the number of streams %d for path %s but should "
            "be greater than or equal. The backup is being aborted.\n",
            STX_KIND_INT, decimal(VRNS_client_parallelism).c_str(), STX_KIND_INT, decimal(n).c_str(),
            STX_KIND_PATH, path);
        return nullptr;
    }
    if (n < 1) n = 1;
    // Zeroed memory matters: the failure paths below hand a half-built object to sd_param_free,
    // which needs unset pointers to be null.
    sd_param *p = (sd_param *)calloc(1, sizeof *p);
    if (p == nullptr) {
        msg_print(104381, 5, MSG_DEST_STDERR, "new_sdthreadparam_from_path: %s.\n", STX_KIND_ERRTEXT,
                  strerror(ENOMEM));
        return nullptr;
    }
    // The level decision works on copies, so the caller's flags stay as they were for the next
    // path. Only the four checkpoint fields copied back below reach the caller's record.
    saveops_walk walk = *svp;
    save_flags decided = *flags;
    time64_t level_start = 0;
    determine_backup_level_for_saveset(&walk, &decided, path, (time64_t)start, &level_start, n);
    /* The decision is the session's checkpoint record too. */
    svp->sv_modified_asof = walk.sv_modified_asof;
    svp->sv_idx_lookup_ren_dir = walk.sv_idx_lookup_ren_dir;
    svp->sv_timelo = walk.sv_timelo;
    svp->sv_timehi = walk.sv_timehi;
    decided.emittercnt = n;
    // A plain structure copy: the strings in the flags are shared, not duplicated, and must
    // outlive the save point. sd_param_free leaves them alone.
    p->flags = decided;
    errinfo *e = save_list_add(&p->savelist, path, walk.sv_modified_asof, 1024);
    if (e != nullptr) {
        msg_print(104381, 5, MSG_DEST_STDERR, "new_sdthreadparam_from_path: %s.\n", STX_KIND_ERRTEXT,
                  e->text != nullptr ? e->text : "");
        err_free(e);
        sd_param_free(p);
        return nullptr;
    }
    p->idx_mode = walk.sv_idx_lookup_ren_dir;
    p->idx_lo = walk.sv_timelo;
    p->idx_hi = walk.sv_timehi;
    p->level_start = level_start;
    p->max_streams = n;
    p->emitter_count = n;
    // Starts as a failure, since the thread counts every status but 0 as failed; a save point
    // whose status is never set cannot pass for a success.
    p->status = -1;
    // One slot more than there are streams, all set to -1, so an unused slot cannot be mistaken
    // for a process id.
    p->pids = (int32_t *)malloc(sizeof(int32_t) * (size_t)(n + 1));
    const save_t *s = get_save_t_varp();
    bool ok = p->pids != nullptr;
    for (int i = 0; ok && i <= n; i++)
        p->pids[i] = -1;
    if (ok && s->directive_file != nullptr) ok = (p->directive_file = strdup(s->directive_file)) != nullptr;
    if (ok) {
        p->argc = copy_save_args(&p->argv);
        ok = p->argc > 0;
    }
    if (!ok) {
        msg_print(104381, 5, MSG_DEST_STDERR, "new_sdthreadparam_from_path: %s.\n", STX_KIND_ERRTEXT,
                  p->argv == nullptr && p->pids != nullptr ? "the save command has no arguments"
                                                           : strerror(ENOMEM));
        sd_param_free(p);
        return nullptr;
    }
    return p;
}

// Accepts null and half-built objects. It does not touch the thread handle, which the scheduler
// destroys and clears, so it must not be called while the thread still runs.
void sd_param_free(sd_param *p)
{
    if (p == nullptr) return;
    free(p->server);
    free(p->client);
    free(p->program);
    free_save_list(p->savelist);
    free(p->pids);
    free(p->primary_ssid);
    free(p->completed_times);
    for (int i = 0; p->argv != nullptr && i < p->argc; i++)
        free(p->argv[i]);
    free(p->argv);
    free(p->directive_file);
    free(p);
}

// Thread body of one save point: sets up the thread's save state, registers a job, runs the
// director, then reports statistics and completion. Reporting errors are printed and remembered
// but do not stop the later steps. Returns 0 only when the save and all the reporting succeeded,
// else 2.
uint64_t mbs_sd_thread_proc(void *arg)
{
    sd_param *p = (sd_param *)arg;
    if (p == nullptr) return 2;
    int failed = 0;
    set_indexpath_server(p->server);
    save_t *s = get_save_t_varp();
    // argv and flags are borrowed from the save point and cleared again at the end, while the
    // directive file and backup name are the thread state's own copies, which is why their old
    // values are freed first.
    s->argv = p->argv;
    s->flags = &p->flags;
    free(s->directive_file);
    s->directive_file = p->directive_file != nullptr ? strdup(p->directive_file) : nullptr;
    free(s->backup_name);
    s->backup_name = strdup(path_of(p));
    time_t began = time(nullptr);

    // The first name that is set wins: the flags' client, then the one the scheduler stored, then
    // the default client. The empty string at the end keeps the job calls from getting null.
    const char *client = p->flags.client != nullptr           ? p->flags.client
                         : p->client != nullptr               ? p->client
                         : p->flags.default_client != nullptr ? p->flags.default_client
                                                              : "";
    const char *path = path_of(p);
    bxr_t *b = get_bxr_t_varp();
    b->parent_jobid = vrns_parent_jobid;
    const char *level = p->flags.level_name != nullptr ? p->flags.level_name : "";
    errinfo *e = job_worker_add_and_init(p->server, client, path, WorkerJobType, vrns_parent_jobid, nullptr);
    if (e == nullptr && b->ssnchn != nullptr) {
        attrlist attrs = nullptr;
        attrlist_set(&attrs, "saveset name", path);
        attrlist_set(&attrs, "BQ Client name/id", client);
        e = job_add_attrs(b->ssnchn, b->jobid, attrs, 0);
        attrlist_free(attrs);
        if (e == nullptr) e = job_monitor(b->ssnchn, b->jobid, path, client, level, 0);
        if (e == nullptr) e = job_update_state(b->ssnchn, b->jobid, JobStateRunning, 0, 0);
    }
    /* A save point the jobs daemon does not know still saves; its thread reports the failure. */
    if (e != nullptr) failed = 1;
    print_err(e);

    // Everything below reads results in p, such as the byte and file totals, status, save-set id
    // and completion times, so it has to stay after this call.
    do_mbs(p);
    time_t ended = time(nullptr);
    // Rounds up, so a small save does not show as empty: 1 byte gives 1 and 1025 bytes give 2.
    uint64_t kib = (p->total_bytes + 1023) / 1024;
    statmess(path, (long)(ended - began), kib, p->total_files,
             p->completed_times != nullptr && p->emitter_count > 0 ? p->completed_times[0] : 0, &p->flags);

    if (p->primary_ssid != nullptr) {
        attrlist stats = nullptr;
        attrlist_set(&stats, "Saveset size on client", decimal((long long)p->total_bytes).c_str());
        attrlist_set(&stats, "Success status", p->status == 0 ? "succeeded" : "failed");
        kpui_t id;
        e = string_to_kpui(p->primary_ssid, &id, nullptr) < 0
                ? msg_create(0, 55000, "Unable to read the save-set id %s.\n", STX_KIND_TEXT, p->primary_ssid)
                : job_worker_send_backup_stats(b->jobid, stats, &id);
        if (e != nullptr) failed = 1;
        print_err(e);
        attrlist_free(stats);
    } else {
        // Without a primary save-set id there is nothing to attach the statistics to, and the save
        // point counts as failed even if its status is 0.
        failed = 1;
    }

    attrlist end = nullptr;
    add_completion_status(&end, p->status, &p->flags);
    // Adds one completion time per stream under the same name, so the job record carries them all;
    // nothing is added when no times were recorded.
    for (int i = 0; p->completed_times != nullptr && i < p->emitter_count; i++)
        attrlist_add(&end, "completed savetime", decimal(p->completed_times[i]).c_str());
    attrlist_set(&end, "data size", decimal((long long)(p->total_bytes / 1024)).c_str());
    attrlist_set(&end, "file count", decimal((long long)p->total_files).c_str());
    attrlist_set(&end, "level", level);
    e = job_worker_end((uint32_t)(p->status != 0), end);
    if (e != nullptr) failed = 1;
    print_err(e);
    attrlist_free(end);

    kp_mutex *lock = vrns_streams_lock_get();
    kp_mutex_lock(lock);
    // A finished save point takes no more streams. Lowering its maximum to what it holds makes its
    // share of could_take in mbs_md_save 0, so the scheduler does not reserve streams for it while
    // it awaits joining.
    if (p->active < p->max_streams) p->max_streams = p->active;
    kp_mutex_unlock(lock);
    /* The vector is the save point's; the thread's save state must not keep it. */
    s->argv = nullptr;
    s->flags = nullptr;
    return failed || p->status != 0 ? 2 : 0;
}

// Starts the save points in list order while the pool has streams, then waits for them all. The
// list and its sd_params stay the caller's. The returned error covers scheduling and interruption
// only; a save point's own outcome is in its status.
errinfo *mbs_md_save(const char *server, attrlist job_attrs, const save_flags *flags, int64_t start,
                     kp_list *list)
{
    if (server == nullptr || flags == nullptr || list == nullptr)
        return fail(113702, "mbs_md_save: Incorrect values entered.\n");
    uint32_t total = kp_list_size(list);
    if (total == 0) return fail(113703, "mbs_md_save: Incorrect input values. The list of inputs is empty\n");

    const char *sgr = attrlist_getvalue(job_attrs, "BXR_SGR_JOBID");
    const char *secondary = attrlist_getvalue(job_attrs, "BXR_CSV_SECONDARY");
    bxr_t *b = get_bxr_t_varp();
    // The job id from the attributes is used only when BXR_CSV_SECONDARY is exactly "Yes" and the
    // id is not empty; otherwise the parent of the current job is kept.
    if (sgr != nullptr && *sgr != '\0' && secondary != nullptr && strcmp(secondary, "Yes") == 0)
        vrns_parent_jobid = (uint32_t)strtoul(sgr, nullptr, 10);
    else
        vrns_parent_jobid = b->parent_jobid;
    set_parent_jobid_env_for_child_process(b, job_attrs);

    scheduler s = {};
    s.threads = kp_list_new(nullptr, nullptr, nullptr, nullptr, 0);
    // One slot per save point is enough, because each is appended at most once.
    s.running = (sd_param **)calloc(total, sizeof *s.running);
    if (s.threads == nullptr || s.running == nullptr) {
        if (s.threads != nullptr) kp_list_destroy(s.threads);
        free(s.running);
        return fail(104386, "mbs_md_save: Call to kp_list_new() is unsuccessful.\n");
    }
    /* The pool's lock is the one the directors claim free streams under. */
    kp_mutex *lock = vrns_streams_lock_get();
    while (lock == nullptr) {
        kp_thread_sleep(1000);
        lock = vrns_streams_lock_get();
    }

    kp_mutex_lock(lock);
    // The pool is refilled on every call. A negative parallelism means it is not known yet; it is
    // looked up once and stored, so later calls reuse it.
    if (VRNS_client_parallelism >= 0) {
        vrns_free_streams = VRNS_client_parallelism;
    } else {
        const char *client = flags->client != nullptr ? flags->client : flags->default_client;
        VRNS_client_parallelism = client_parallelism_from_resdb(server, client);
        vrns_free_streams = VRNS_client_parallelism;
    }
    kp_mutex_unlock(lock);

    char program[256];
    kp_get_progname(program, sizeof program);
    const char *client = flags->client != nullptr ? flags->client : flags->default_client;
    errinfo *err = nullptr;
    bool abort = false;
    // List positions count from 1. The position advances only after a start was attempted; when no
    // stream is free, the loop joins one save point and tries the same position again.
    uint32_t at = 1;
    while (at <= total && !abort && err == nullptr) {
        if (Quit) {
            abort = true;
            break;
        }
        void *v = nullptr;
        kp_list_nth(list, at, &v);
        sd_param *p = (sd_param *)v;
        // The lock stays held from the check of the pool until the streams are deducted. The new
        // thread may already be running, but its director cannot claim free streams before its
        // initial share has left the pool.
        kp_mutex_lock(lock);
        if (vrns_free_streams >= 1) {
            prepare_savepoint_args(p);
            // One free stream is enough to start. With 5 free and two save points of at most 4,
            // the first gets 4 and the second 1; the second can still grow by 3 when streams come
            // back.
            p->active = p->initially_active =
                vrns_free_streams < p->max_streams ? vrns_free_streams : p->max_streams;
            free(p->server);
            free(p->client);
            free(p->program);
            p->server = strdup(server);
            p->client = client != nullptr ? strdup(client) : nullptr;
            p->program = strdup(program);
            p->start_time = start;
            p->thread = kp_thread_new(mbs_sd_thread_proc, p);
            if (p->thread == nullptr) {
                err = fail(115011, "mbs_md_save: kp_thread_news returned unsuccessfully.\n");
            } else if (kp_list_append(s.threads, nullptr, p->thread) != 0) {
                err = fail(115012, "mbs_md_save: kp_list_append() returned unsuccessfully.\n");
            } else {
                s.running[s.count++] = p;
                if (kp_thread_start(p->thread) != 0) {
                    err = fail(115013, "mbs_md_save: kp_thread_start() returned unsuccessfully.\n");
                    /* Never started: nothing to wait for. */
                    void *gone = nullptr;
                    // The thread was appended last, so the list's size is its 1-based position.
                    kp_list_remove_index(s.threads, kp_list_size(s.threads), &gone);
                    s.count--;
                }
            }
            if (err != nullptr && p->thread != nullptr) {
                kp_thread_destroy(p->thread);
                p->thread = nullptr;
            }
            // Deducted only after a successful start: a failed one never enters the running array,
            // so no join would give its streams back.
            if (err == nullptr) vrns_free_streams -= p->initially_active;
            kp_mutex_unlock(lock);
            at++;
            continue;
        }
        kp_mutex_unlock(lock);
        unsigned rc = join_one(&s, lock);
        if (rc == EMITTER_WAIT_QUIT || Quit) {
            abort = true;
        } else if (rc == (unsigned)-1) {
            err =
                fail(116061, "unable to find and remove savepoint director parameter using joined thread.\n");
        } else if (rc != 0) {
            err = fail(115014, "mbs_md_save: wait_for_multiple_threads() returned unsuccessfully.\n");
        } else {
            kp_thread_sleep(1000);
        }
    }
    // An error that arrives together with Quit is handled as an interruption, but the error
    // already recorded is the one returned.
    if (err != nullptr && Quit) abort = true;

    while (!abort && err == nullptr && s.count > 0) {
        if (Quit) {
            abort = true;
            break;
        }
        kp_mutex_lock(lock);
        // Streams the running save points could still claim. If one holds 1 of 4 and another 4 of
        // 4, the sum is 3; with 3 or more free, nobody depends on another's streams and a single
        // wait for all will do. With fewer, save points are joined one at a time so that their
        // streams return to the pool for the others.
        int could_take = 0;
        for (int i = 0; i < s.count; i++)
            could_take += s.running[i]->max_streams - s.running[i]->active;
        bool covered = vrns_free_streams >= could_take;
        kp_mutex_unlock(lock);
        if (covered) {
            unsigned rc = wait_for_multiple_threads(s.threads, nullptr, 1, 0);
            if (rc == EMITTER_WAIT_QUIT || Quit) {
                abort = true;
            } else if (rc != 0) {
                err = fail(115015, "mbs_md_save: wait_for_multiple_threads returned unsuccessfully.\n");
            } else {
                break;
            }
        } else {
            unsigned rc = join_one(&s, lock);
            if (rc == EMITTER_WAIT_QUIT || Quit) {
                abort = true;
            } else if (rc == (unsigned)-1) {
                err = fail(116061,
                           "unable to find and remove savepoint director parameter using joined thread.\n");
            } else if (rc != 0) {
                err = fail(115015, "mbs_md_save: wait_for_multiple_threads returned unsuccessfully.\n");
            } else {
                kp_thread_sleep(1000);
            }
        }
    }

    if (abort) {
        // The abort may come from a wait's code alone; setting Quit makes it visible to all code
        // that checks the flag.
        Quit = 1;
        msg_print(133079, 5, MSG_DEST_STDERR,
                  "Backups have been interrupted and are being aborted within the next %d seconds ...\n",
                  STX_KIND_INT, decimal(vrns_abort_grace_seconds).c_str());
        if (vrns_abort_grace_seconds > 0) kp_thread_sleep((unsigned)vrns_abort_grace_seconds * 1000u);
        /* An interrupted save has not saved its paths: the caller must not take it for a success. */
        if (err == nullptr)
            err = msg_create(133079, 55000,
                             "Backups have been interrupted and are being aborted within the next %d seconds "
                             "...\n",
                             STX_KIND_INT, decimal(vrns_abort_grace_seconds).c_str());
    }
    /* Whatever ended the scheduling, no save point is left running behind the caller's back. */
    if (kp_list_size(s.threads) > 0) wait_for_multiple_threads(s.threads, nullptr, 1, 1);
    // Covers save points that join_one did not take out, such as those ended by the wait for all.
    // Their handles may be destroyed only after the final wait, and are cleared because the caller
    // keeps the sd_params.
    for (int i = 0; i < s.count; i++) {
        if (s.running[i]->thread != nullptr) kp_thread_destroy(s.running[i]->thread);
        s.running[i]->thread = nullptr;
    }
    kp_list_destroy(s.threads);
    free(s.running);
    return err;
}
