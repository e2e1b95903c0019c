/*
** The save session of one save set: connect entries, backup name, save
** points, the dedup check, offset maps, the session start with its retries,
** the walk or the block save, the session end, the summary, the catalogue
** records and the per-path state.
*/
#include "bxr/save/savesessrun.h"

#include "agentbase/agentbus/progress.h"
#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/bxrsvr/bxrdirect.h"
#include "bxr/lib/bxrsvr/bxrindex.h"
#include "bxr/lib/bxrsvr/bxrsession.h"
#include "bxr/lib/jobs/jobs.h"
#include "bxr/lib/media/index.h"
#include "bxr/lib/media/mmdb_client.h"
#include "bxr/lib/media/mmdb_ixname.h"
#include "bxr/lib/media/zqindex_lookup.h"
#include "bxr/lib/media/zqssfiles.h"
#include "bxr/lib/rap/bxr_auth.h"
#include "bxr/lib/resdb/bxrtext.h"
#include "bxr/lib/resdb/svcdb.h"
#include "bxr/libasm/asdf.h"
#include "bxr/libasm/asm_t.h"
#include "bxr/libasm/asmexternal.h"
#include "bxr/libasm/asmfops.h"
#include "bxr/libasm/asmrenamed.h"
#include "bxr/libasm/asmrules.h"
#include "bxr/libasm/asmselect.h"
#include "bxr/libasm/asmsv.h"
#include "bxr/libasm/glrom.h"
#include "bxr/libasm/mbsnote.h"
#include "bxr/libasm/oqasm.h"
#include "bxr/save/agenthooks.h"
#include "bxr/save/blocksave.h"
#include "bxr/save/connectdirs.h"
#include "bxr/save/mbsconfig.h"
#include "bxr/save/mbsdirector.h"
#include "bxr/save/savesession.h"
#include "bxr/save/savewalk.h"
#include "bxr/save/simconnect.h"
#include "bxr/save/spsched.h"
#include "bxr/save/ssinfosave.h"
#include "liblocal/debug.h"
#include "liblocal/kp_dbgintr.h"
#include "liblocal/kp_format.h"
#include "liblocal/kp_hostos.h"
#include "liblocal/kp_list.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_path.h"
#include "liblocal/kp_structext.h"
#include "liblocal/kp_time.h"
#include "liblocal/kpinit.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <strings.h>
#include <unistd.h>
#include <vector>

// Runs one save set from its path list to its final result. run_save_session passes one session
// record through a chain of steps that answer go_on, summary or end, and clean_up then closes what
// is still open, whichever way was taken. The record holds the result, the last error, the sizes
// and the open-session mark, while the save itself also works through the shared bxr_t, asm_t and
// save_t records. Attributes must be complete before bxr_start, and the tracked files and the
// record row are taken before bxr_end.
int64_t Save_start_retry_limit = 3600;

// Seconds after which a failed start is no longer retried. "600" gives 600; "10m" is not a whole
// number and gives the built-in 3600. A value of 0 or below is accepted too and switches the time
// limit off, because connect_and_start tests it only when it is above 0.
int64_t save_start_retry_limit()
{
    // the setting, when given as a whole number, wins over the built-in value
    const char *v = getenv("BXR_SAVE_START_RETRY_LIMIT");
    if (v != nullptr && *v != '\0') {
        char *end = nullptr;
        // strtoll reports a number out of range only through errno, so errno has to be 0 before
        // the call; otherwise an old error would reject a good setting.
        errno = 0;
        long long n = strtoll(v, &end, 10);
        if (errno == 0 && end != v && *end == '\0') return (int64_t)n;
    }
    return Save_start_retry_limit;
}

static void (*Sleep_hook)(unsigned) = nullptr;
static time_t (*Clock_hook)(void) = nullptr;

// Replaces the sleep and the clock of the retry loop. Both hooks are process-wide, and a null
// pointer brings back the system's own sleep or time, so passing two nulls undoes an earlier call.
void save_session_set_clock(void (*sleep_seconds)(unsigned seconds), time_t (*now)(void))
{
    Sleep_hook = sleep_seconds;
    Clock_hook = now;
}

// A hook gets the whole wait in one call and must look at Quit itself if it wants to stop early;
// the built-in wait looks at it before each second.
void save_retry_sleep(unsigned seconds)
{
    if (Sleep_hook != nullptr) {
        Sleep_hook(seconds);
        return;
    }
    // one second at a time, so a quit request ends the wait
    for (unsigned i = 0; i < seconds && !Quit; i++)
        sleep(1);
}

// The retry loop measures its elapsed time with this clock alone. The save times come from kp_time
// instead, so a clock hook moves the time limit but not the save set's time.
time_t save_session_now(void)
{
    return Clock_hook != nullptr ? Clock_hook() : time(nullptr);
}

// Adds 0 to 29 seconds to a wait below 600, which spreads out clients that were refused at the
// same moment. From 30 the next wait may be 47, then 60; 599 can still grow to 628, and from 600
// on the wait stays as it is.
unsigned save_retry_next_wait(unsigned wait)
{
    return wait < 600 ? wait + (unsigned)(kp_ts_rand() % 30) : wait;
}

// The thousands digit of a code is its severity. 53012 has severity 3 and is retried without a
// count; 103012 is not, being 100000 or more. 24008 ends in 008 and is retried as well, while
// 24001 has severity 4 and is retried only as long as tries is below the maximum. Code -13 is
// retried, and 0 is not.
int save_start_retryable(int code, int tries, int max_severity4_tries)
{
    const int severity = (code / 1000) % 10;
    if (code == -13 || (code > 0 && severity == 3 && code < 100000)) return 1;
    if (code >= 20000 && code <= 29999) {
        if (code % 1000 == 8) return 1;
        if (severity == 4 && tries < max_severity4_tries) return 1;
    }
    return 0;
}

static const char *program_name(char *buf, size_t size)
{
    return kp_get_progname(buf, size);
}

// Both trace switches count: a debug level above 0, or the lowest bit of KpTrace. The session's
// debug lines and its step lines depend on this test.
static bool session_traced(void)
{
    return Debug > 0 || (KpTrace & 1) != 0;
}

static int Step_count = 0;
static int Step_total = 6;

// The step number moves on only when the line is printed, because the increment is an argument of
// the traced call.
static void step(const char *text)
{
    if (session_traced())
        debugprintf("Step (%d of %d) for PID-%d: %s\n", ++Step_count, Step_total, (int)getpid(), text);
}

// Gives a copy of the error's text, or "" for a null error or a null text, so a message can be
// formed without testing either. The copy stays valid after the error is freed.
static std::string text_of(const errinfo *e)
{
    return e != nullptr && e->text != nullptr ? e->text : "";
}

static void decimal(char *buf, size_t size, int64_t value)
{
    snprintf(buf, size, "%lld", (long long)value);
}

// A missing attribute counts as no. The comparison ignores case, so "yes" and "YES" are accepted
// too.
static bool is_yes(attrlist attrs, const char *name)
{
    const char *v = attrlist_getvalue(attrs, name);
    return v != nullptr && strcasecmp(v, "Yes") == 0;
}

// Null names and missing job or task ids go out as empty strings. The callers send STEP_STARTED
// from the summary, and STEP_COMPLETED or STEP_FAILED once the record database has answered.
void save_publish_step(const char *name, const saveset_state *state, uint64_t bytes, const char *status)
{
    publish_progress(false, 0, get_bxr_t_varp()->progress, name != nullptr ? name : "", "BACKUP",
                     "Creating the backup copy", attrlist_getvalue(state->attrs, "JOB_ID") ?: "",
                     attrlist_getvalue(state->attrs, "TASK_ID") ?: "", "", bytes, bytes, status, "", nullptr);
}

/* The files the appliance index session tracked for this save set; the session's list is emptied. */
static std::vector<std::string> take_tracked_files(void)
{
    // The texts are copied into the vector, so the value list can be freed here and the names
    // outlive the index session. Without an index handle the result is empty. An error is traced
    // and freed, and the values that came with it are still taken.
    std::vector<std::string> files;
    index_handle *h = get_bxr_t_varp()->bxr_sc.index_handle;
    if (h == nullptr) return files;
    vallist list = nullptr;
    errinfo *e = index_get_and_clear_tracked_files_zq(h, &list);
    if (e != nullptr) {
        if (session_traced()) debugprintf("Unable to create the backup file path list: %s.\n", e->text);
        err_free(e);
    }
    for (val *v = list; v != nullptr; v = v->next)
        files.push_back(v->text);
    vallist_free(list);
    return files;
}

// A short-lived view for the agent hooks, built from the state and the flags. A null name or
// client becomes "".
static save_catalogue_set set_of(const saveset_state *state, const save_flags *flags, const char *name)
{
    return {name != nullptr ? name : "", state->attrs, (int64_t)state->savetime,
            flags->client != nullptr ? flags->client : ""};
}

/* The save set's row in its record file on the appliance, while the index session is open. */
static errinfo *insert_meta_rec(const char *name, const saveset_state *state, const save_flags *flags,
                                uint64_t bytes, const std::vector<std::string> &files, const char *level,
                                const char *natural_id)
{
    // The row is written through the index session's own sqlite3 handle, which is why it has to
    // happen before the session ends. With no index session the hook gets a null handle.
    const save_agent_hooks *hooks = get_save_agent_hooks();
    if (hooks == nullptr || hooks->insert_meta_rec == nullptr) return save_agent_hooks_missing();
    index_handle *h = get_bxr_t_varp()->bxr_sc.index_handle;
    const save_catalogue_set set = set_of(state, flags, name);
    return hooks->insert_meta_rec(&set, h != nullptr ? (sqlite3 *)h->sess_data : nullptr, bytes, files, level,
                                  natural_id);
}

static errinfo *natural_id_of(const save_flags *flags, const char *name, char *natural_id)
{
    const save_agent_hooks *hooks = get_save_agent_hooks();
    if (hooks == nullptr || hooks->natural_id == nullptr) return save_agent_hooks_missing();
    // The hook answers 1 for success; any other answer becomes error 53000. The text is written
    // into the caller's buffer, which run_save_session sizes with NATURAL_ID_SIZE.
    if (hooks->natural_id(flags->client, name, natural_id) == 1) return nullptr;
    return msg_create(0, 53000, "Unable to generate the natural ID.\n");
}

// natural_id works both ways: an empty text is filled in here, and a text already there is used as
// it is. The caller therefore has to start it as "" and keep it for save_record_in_catalogue, so
// that both records bear the same id. The returned error belongs to the caller and has been
// printed, except when the id itself could not be made.
errinfo *save_meta_rec_row(const char *name, const saveset_state *state, const save_flags *flags,
                           uint64_t bytes, const std::vector<std::string> &files, const char *level,
                           char *natural_id)
{
    if (natural_id[0] == '\0') {
        if (errinfo *e = natural_id_of(flags, name, natural_id)) return e;
    }
    errinfo *m = insert_meta_rec(name, state, flags, bytes, files, level, natural_id);
    if (m == nullptr) {
        msg_print(0, 0, MSG_DEST_STDOUT, "Successfully inserted the backup record in the meta_rec file.\n");
    } else {
        msg_print(0, 3, MSG_DEST_STDERR, "Unable to insert the backup record in the meta_rec file: %s.\n",
                  STX_KIND_ERRTEXT, text_of(m).c_str());
    }
    return m;
}

std::vector<std::string> save_take_tracked_files(void)
{
    return take_tracked_files();
}

// The second record of a server-independent save, written after the session has ended. Both
// outcomes publish a progress step, also when no natural id can be made. A missing hook counts as
// an error, not as a record to leave out. The caller owns the returned error.
errinfo *save_record_in_catalogue(const char *name, const saveset_state *state, const save_flags *flags,
                                  uint64_t bytes, const std::vector<std::string> &files, const char *level,
                                  char *natural_id)
{
    if (natural_id[0] == '\0') {
        if (errinfo *e = natural_id_of(flags, name, natural_id)) {
            save_publish_step(name, state, bytes, "STEP_FAILED");
            return e;
        }
    }
    const save_agent_hooks *hooks = get_save_agent_hooks();
    const save_catalogue_set set = set_of(state, flags, name);
    errinfo *e = hooks != nullptr && hooks->record_backup != nullptr
                     ? hooks->record_backup(&set, bytes, files, level, natural_id)
                     : save_agent_hooks_missing();
    if (e == nullptr) {
        msg_print(0, 0, MSG_DEST_STDOUT, "Successfully inserted the backup record in the record database.\n");
        save_publish_step(name, state, bytes, "STEP_COMPLETED");
    } else {
        msg_print(0, 3, MSG_DEST_STDERR, "Unable to insert the backup record in the record database: %s.\n",
                  STX_KIND_ERRTEXT, text_of(e).c_str());
        save_publish_step(name, state, bytes, "STEP_FAILED");
    }
    return e;
}

// A null status sends the success status without a size, which is how clean_up reports a session
// whose close record it does not pass on. Any result other than 0 is told as "failed". The caller
// frees the returned error.
errinfo *send_session_end_stats(const ctxstatus_v2 *status, int result, const kpui_t *ssid)
{
    attrlist stats = nullptr;
    if (status != nullptr) {
        char size[32];
        snprintf(size, sizeof size, "%llu", (unsigned long long)status->cs_size);
        attrlist_set(&stats, "Saveset size on client", size);
    }
    attrlist_set(&stats, "Success status", result == 0 ? "succeeded" : "failed");
    errinfo *e = job_worker_send_backup_stats(get_bxr_t_varp()->jobid, stats, ssid);
    attrlist_free(stats);
    return e;
}

errinfo *find_cr_restart_file(save_walk_ctx *svp, int64_t)
{
    // Only a checkpoint save that continues an earlier one has a file to look for; any other save
    // returns at once and leaves restart_file alone.
    if (!svp->checkpoint_mode || svp->restart_savetime == 0) return nullptr;
    idxrec6 *rec = nullptr;
    errinfo *e = bxr_get_last_file_by_time(svp->restart_savetime, &rec);
    if (e != nullptr) return e;
    // An earlier save without index records cannot be continued, because the place to go on from
    // is unknown. That is an error, and save() then ends before its walk starts.
    if (rec == nullptr) {
        char id[32];
        decimal(id, sizeof id, svp->restart_savetime);
        return msg_create(188910, 55000, "Cannot find index records for backup: %s\n", STX_KIND_TEXT, id);
    }
    free(svp->restart_file);
    // The name is duplicated before zq_free_idxrec6 releases the record that holds it.
    svp->restart_file = rec->sr_filename != nullptr ? strdup(rec->sr_filename) : nullptr;
    zq_free_idxrec6(rec);
    return nullptr;
}

// A fresh save with save time 1700000000 starts its own chain: restart id "1700000000", sequence
// "1". A continued one keeps the cr_id and cr_seq of its context, and only "completed savetime"
// takes the new time. The same attributes go to the job and into a notification; errors of both
// calls are freed and do not affect the save.
void send_cr_attrs(const save_walk_ctx *svp, int64_t savetime)
{
    char when[32];
    decimal(when, sizeof when, savetime);
    attrlist attrs = nullptr;
    const bool restarted = svp->restart_savetime != 0 && svp->cr_id != nullptr;
    attrlist_set(&attrs, "Checkpoint restart ID", restarted ? svp->cr_id : when);
    attrlist_set(&attrs, "Checkpoint restart sequence",
                 restarted && svp->cr_seq != nullptr ? svp->cr_seq : "1");
    attrlist_set(&attrs, "completed savetime", when);
    bxr_t *t = get_bxr_t_varp();
    err_free(job_add_attrs(t->ssnchn, t->jobid, attrs, 0));
    err_free(job_send_notification(t->ssnchn, t->jobid, 0, attrs, 0));
    attrlist_free(attrs);
}

// Asks the index for renamed directories by setting two attributes, which the server can only see
// if this runs before bxr_start. Each test below that is not met returns with the attributes
// unset, and the backup goes on without the lookup. renamed_lookup_requested records that the save
// qualified by level and asof; renamed_lookup_enabled is set only once every test has passed.
void setup_index_lookup_attr_ren_dir(save_walk_ctx *svp, saveset_state *state, const savelist_node *list,
                                     const save_flags *flags)
{
    static const char *feature = "67501:Backup renamed directories";
    const int level = flags->level;
    // Only a save that builds on an earlier one can meet a renamed directory: the levels 1 to 9
    // and incr (10), with an asof time. Full (0) and skip (-1) leave here.
    if (list == nullptr || list->asof <= 0 || level < 1 || level > 10) {
        if (session_traced())
            debugprintf("Skipping setup for '%s' attribute: level=%d, asof=%lld\n", feature, level,
                        (long long)(list != nullptr ? list->asof : 0));
        return;
    }
    if (svp == nullptr || list->count == 0) {
        msg_print(
            188911, 52000, MSG_DEST_STDERR,
            "Client data base or Change Journal enabled, backup extended attribute for '%s' will not be "
            "setup\n",
            STX_KIND_TEXT, feature);
        return;
    }
    svp->renamed_lookup_requested = 1;
    const saveops_walk *ops = svp->ops;
    if (ops == nullptr || ops->sv_idx_lookup_ren_dir != 2) {
        msg_print(107204, 50000, MSG_DEST_STDOUT,
                  "'%s' disabled, renamed directories will not be backed up\n", STX_KIND_TEXT, feature);
        return;
    }
    const bool loud = Debug > 0 || (KpTrace & 1) != 0 || Vflag >= 2;
    char lo[32], hi[32];
    decimal(lo, sizeof lo, ops->sv_timelo);
    decimal(hi, sizeof hi, ops->sv_timehi);
    // The time range must have two positive ends in the right order. 100 to 200 passes; 0 to 200
    // and 200 to 100 do not.
    if (ops->sv_timelo < 1 || ops->sv_timehi < 1 || ops->sv_timehi < ops->sv_timelo) {
        if (loud)
            msg_print(188912, 52022, MSG_DEST_STDERR,
                      "Backup extended attribute for '%s' will not be setup due to: Mast_flag=%d, "
                      "sv_timelo=%s, sv_timehi=%s\n",
                      STX_KIND_TEXT, feature, STX_KIND_INT, "0", STX_KIND_TEXT, lo, STX_KIND_TEXT, hi);
        return;
    }
    if (flags->index_mode == 1) {
        msg_print(188913, 52000, MSG_DEST_STDERR,
                  "'%s' disabled, backup extended attribute for '%s' will not be setup\n", STX_KIND_TEXT,
                  "3059:store index entries", STX_KIND_TEXT, feature);
        return;
    }
    // A true answer from init_renamed_file_cache means the cache cannot be used, so the feature is
    // left off.
    if (init_renamed_file_cache()) {
        if (loud)
            msg_print(188914, 52000, MSG_DEST_STDERR,
                      "Backup renamed file feature disabled, backup extended attribute for '%s' will not be "
                      "setup\n",
                      STX_KIND_TEXT, feature);
        return;
    }
    // A snapshot save started by hand gets no lookup; one that a savegroup started does, as its
    // second attribute says.
    if (is_yes(state->attrs, "BXR_SAVE_FROM_SNAPSAVE") &&
        !is_yes(state->attrs, "BXR_SAVE_FROM_SAVEGROUP_BXRSNAP")) {
        if (loud)
            msg_print(188915, 52000, MSG_DEST_STDERR,
                      "Manual Flickhold backup, backup extended attribute for '%s' will not setup: %s=%s\n",
                      STX_KIND_TEXT, feature, STX_KIND_TEXT, "BXR_SAVE_FROM_SAVEGROUP_BXRSNAP", STX_KIND_TEXT,
                      "No");
        return;
    }
    attrlist_set(&state->attrs, "*ss index lookup for renamed dir", "Enabled");
    // The range is passed as "low:high" in seconds, for example "1700000000:1700086400".
    attrlist_set(&state->attrs, "*ss index time range", (std::string(lo) + ":" + hi).c_str());
    svp->renamed_lookup_enabled = 1;
}

static void mark_index_saveset(save_walk_ctx *svp)
{
    // The mark is kept in the walk context and, where there is one, in the asm_sv record, which a
    // block-based save may lack.
    svp->index_saveset = 1;
    if (svp->sv != nullptr) svp->sv->sv_index_ss = 1;
}

/* Marks the folder above item with the null module, so only the connecting folders of item are saved. */
static void skip_directive(const char *item)
{
    // For "/srv/data/db" the directive reads << "/srv/data" >> with "+null: *", so the contents of
    // that folder are passed over. "/" has no folder above it and gets no directive. The child's
    // name is taken only to check that the path splits.
    if (strcmp(item, "/") == 0) return;
    char parent[SAVE_PATH_SIZE], child[SAVE_PATH_SIZE];
    if (getpathparent(item, parent, sizeof parent) == nullptr ||
        getpathchild(item, child, sizeof child) == nullptr) {
        msg_print(90023, 55000, MSG_DEST_STDERR, "An error occurred while parsing connect entry '%s'.\n",
                  STX_KIND_PATH, item);
        return;
    }
    char text[SAVE_PATH_SIZE];
    // The length is tested before parsing, so a directive cut off by the buffer is reported and
    // not applied in part.
    int n = snprintf(text, sizeof text, "<< \"%s\" >>\n+null: *\n", parent);
    if (n < 0 || n >= (int)sizeof text || parse_prototype_text_canonical(text, "skip directives") != 0)
        msg_print(90024, 55000, MSG_DEST_STDERR, "Cannot set up the save_conn_skip directive for '%s'.\n",
                  STX_KIND_PATH, item);
}

/* The dedup check: -1 when the save set's dedup settings are wrong (message printed), else 0. */
static int dedup_check(const char *server, saveset_state *state, save_walk_ctx *svp, const save_flags *flags)
{
    svp->dedup = 0;
    const char *name = state->name;
    // Index, bootstrap and connecting-folder save sets are not deduplicated, and the server is not
    // asked about them.
    if (ssname_may_be_index(name) || strstr(name, "bootstrap") != nullptr ||
        strcasecmp(name, "BRC_CONNDIR_SAVE") == 0)
        return 0;
    const char *group = attrlist_getvalue(state->attrs, "groups");
    if (attrlist_getvalue(state->attrs, "saveset name") == nullptr)
        attrlist_set(&state->attrs, "saveset name", name);
    const char *node = nullptr;
    // With the attribute absent, node stays null and the server's client settings alone decide.
    // "No" ends the check without asking. "Yes" needs a node, and the server must then confirm
    // that very node. These values are compared with case, so "yes" is refused.
    const char *want = attrlist_getvalue(state->attrs, "De-duplication backup");
    if (want != nullptr) {
        if (strcmp(want, "No") == 0) return 0;
        if (strcmp(want, "Yes") != 0) {
            msg_print(90026, 55000, MSG_DEST_STDERR,
                      "Invalid deduplication option detected. Attribute '%s' is expecting %s or %s.\n",
                      STX_KIND_TEXT, "79536:Oruvel deduplication backup", STX_KIND_TEXT, "Yes", STX_KIND_TEXT,
                      "No");
            return -1;
        }
        node = attrlist_getvalue(state->attrs, "De-duplication node");
        if (node == nullptr || *node == '\0') {
            msg_print(90025, 35012, MSG_DEST_STDERR,
                      "A deduplication node is required for deduplication backups.\n");
            return -1;
        }
    }
    // The client to look up is the index client if one is given, then the name in the attribute,
    // then the client of the backup.
    const char *client = flags->index_client;
    if (client == nullptr) client = attrlist_getvalue(state->attrs, "De-duplication client name");
    if (client == nullptr) client = flags->client;
    attrlist got = get_dedup_client_attrs(server, group, client, name, node);
    int r = 0;
    // A node asked for by the save set has to match the answer exactly. If the settings name one
    // node and the server another, the save is refused instead of going to the other one.
    if (node != nullptr &&
        (!is_yes(got, "De-duplication backup") || attrlist_getvalue(got, "De-duplication node") == nullptr ||
         strcmp(attrlist_getvalue(got, "De-duplication node"), node) != 0)) {
        msg_print(90027, 55000, MSG_DEST_STDERR,
                  "Invalid criteria detected: deduplication node '%s', client resource '%s'.\n",
                  STX_KIND_TEXT, node, STX_KIND_TEXT, client != nullptr ? client : "");
        r = -1;
    } else if (is_yes(got, "De-duplication backup")) {
        msg_print(90029, 50000, MSG_DEST_STDOUT, "Saving with deduplication enabled.\n");
        svp->dedup = 1;
        // The server's settings are merged into the save set, so they travel with the attributes
        // given to bxr_start.
        attrlist_merge(&got, &state->attrs);
    }
    attrlist_free(got);
    return r;
}

/* The granular-recovery offset maps of the save set, from its attributes. */
static void offset_maps(saveset_state *state, save_walk_ctx *svp)
{
    glr_om_state *om = svp->sv != nullptr ? svp->sv->sv_glr_om : nullptr;
    if (!is_yes(state->attrs, "*GLR_OFFSET_MAP")) return;
    // A save without an offset-map writer (a block-based one) makes no maps, which is no fault of
    // it: a warning only where the save set asks for them.
    if (om == nullptr) {
        msg_print(0, 52000, MSG_DEST_STDERR,
                  "The save set asks for GLR offset maps, but this save makes none: GLR offset maps will not "
                  "be created.\n");
        return;
    }
    // The hints move from the save set to the offset-map state. They are handed over before
    // attr_delete takes them away, because hints points into the list being changed. After that
    // the two attributes are no longer sent with the save set.
    attr *hints = attrlist_find(state->attrs, "*GLR_HINT");
    if (hints != nullptr && hints->values != nullptr) {
        om->requested = 1;
        attrlist_set(&om->attrs, "*GLR_OFFSET_MAP", "Yes");
        attrlist_setlist(&om->attrs, "*GLR_HINT", hints->values);
        attr_delete(&state->attrs, "*GLR_HINT");
        attr_delete(&state->attrs, "*GLR_OFFSET_MAP");
    } else {
        msg_print(0, 52000, MSG_DEST_STDERR,
                  "The BXRATTR_GLR_HINT attribute is not present. GLR offset maps will not be created.\n");
        om->requested = 0;
    }
    if (om->requested)
        msg_print(88230, 50000, MSG_DEST_STDOUT, "GLR offset maps will be created for this saveset.\n");
}

/* KiB and bytes of a close-record size; a negative size is KiB already. */
static void size_of(int64_t size, uint64_t *kib, uint64_t *bytes)
{
    *kib = size < 0 ? (uint64_t)(-size) : ((uint64_t)size + 1023) / 1024;
    *bytes = *kib * 1024;
}

/* The per-path state of the save set name, made absolute: the task id always, the results on success. */
static void update_savepath_state(const char *name, const saveset_state *state, int ok, uint64_t bytes,
                                  const char *natural_id)
{
    // A session that ended before its name was derived has no path state to update.
    if (name == nullptr) return;
    char *full = asm_fullpath(name);
    savepath_state *p = find_savepath_state_entry(full != nullptr ? full : name);
    if (p == nullptr) return;
    const char *task = attrlist_getvalue(state->attrs, "TASK_ID");
    // The task id is replaced on failure as well, so the path's entry names the task that tried
    // last. Sizes, times and the natural id keep their earlier values unless the save succeeded.
    free(p->task_id);
    p->task_id = task != nullptr ? strdup(task) : nullptr;
    if (!ok) return;
    bxr_t *t = get_bxr_t_varp();
    p->status = 1;
    p->size = bytes;
    p->incremental = is_block_incremental(name);
    p->savetime = state->savetime;
    for (int i = 0; i < 4; i++)
        p->counters[i] = t->run_stats[i];
    free(p->natural_id);
    // An empty natural id is stored as null, so a save without a catalogue record leaves none.
    p->natural_id = natural_id != nullptr && *natural_id != '\0' ? strdup(natural_id) : nullptr;
    p->start_time = (int64_t)t->run_stats[5];
    p->end_time = (int64_t)t->run_stats[6];
}

/* Sets the options the external modules of this save take from the session. */
static void external_module_options(const save_walk_ctx *svp, const save_flags *flags)
{
    // These options are set anew at the start of each session, since no_save and stop_on_error can
    // differ from one save set to the next.
    asm_ext_options *o = asm_ext_opts();
    o->noaction = flags->no_save != 0;
    o->stop_on_warning = svp->stop_on_error ? 1 : 0;
}

/* The multi-stream save point: one director record per path; the totals of all. */
static int save_point(const char *server, saveset_state *state, savelist_node *list, save_walk_ctx *svp,
                      save_flags *flags, time_t *start, errinfo **kept)
{
    // Expects state->name to be set, which name_save_set has done. Results come back in three
    // ways: the return value, the two session totals, and an error in *kept. That error does not
    // change a 0 here, but clean_up later turns it into 1.
    save_t *s = get_save_t_varp();
    free(s->backup_name);
    s->backup_name = strdup(state->name);
    *start = kp_time(nullptr);
    kp_list *params = kp_list_new(nullptr, nullptr, nullptr, nullptr, 0);
    if (params == nullptr) {
        msg_print(113705, 55000, MSG_DEST_STDERR,
                  "save: Incorrect values entered. Unable to save start time.\n");
        return -1;
    }
    int result = 0;
    // A walk without its own operations gets an empty record, so every stream can be built from a
    // valid pointer.
    saveops_walk none = {};
    saveops_walk *ops = svp->ops != nullptr ? svp->ops : &none;
    sd_param *last = nullptr;
    for (uint32_t i = 0; i < list->count && result == 0; i++) {
        sd_param *p = new_sdthreadparam_from_path(list->items[i], ops, flags, *start);
        if (p == nullptr) {
            msg_print(113706, 55000, MSG_DEST_STDERR,
                      "save: Call to new_sdthreadparam_from_path to create sd_param is unsuccessful.\n");
            result = -1;
        } else if (kp_list_append(params, nullptr, p) != 0) {
            // The list did not take the record over, so it is freed here; records in the list are
            // freed in the loop at the end.
            sd_param_free(p);
            msg_print(113707, 55000, MSG_DEST_STDERR,
                      "save: Call to kp_list_append to add sd_param is unsuccessful.\n");
            result = -1;
        } else {
            last = p;
        }
    }
    if (result == 0) {
        // In this mode the director gets the list with every record. The other way starts from the
        // last record alone.
        if (Is_VRNS) {
            errinfo *e = mbs_md_save(server, state->attrs, flags, *start, params);
            if (e != nullptr) {
                /* the streams' own results still decide; the error makes a good end 1 */
                msg_print(113708, 55000, MSG_DEST_STDERR, "save: Call to mbs_md_save is unsuccessful.\n");
                if (*kept != nullptr) err_free(*kept);
                *kept = e;
            }
        } else if (last != nullptr && do_mbs(last) != 0) {
            msg_print(115997, 55000, MSG_DEST_STDERR, "save: Call to do_mbs is unsuccessful.\n");
        }
    }
    uint64_t bytes = 0, files = 0;
    const uint32_t n = kp_list_size(params);
    // When the setup broke off, no stream was started and its status says nothing. The flag keeps
    // such streams from being reported as unsuccessful backups, while their records are still
    // freed.
    const bool ran = result == 0;
    // The list counts from 1, so the loop runs from 1 to n inclusive.
    for (uint32_t at = 1; at <= n; at++) {
        void *v = nullptr;
        kp_list_nth(params, at, &v);
        sd_param *p = (sd_param *)v;
        /* every failed stream is named, not only the first */
        if (ran && p->status != 0) {
            msg_print(188900, 55000, MSG_DEST_STDERR, "save: backup of %s is unsuccessful.\n", STX_KIND_PATH,
                      p->savelist != nullptr && p->savelist->count > 0 ? p->savelist->items[0] : "");
            result = -1;
        }
        bytes += p->total_bytes;
        files += p->total_files;
        // The save set takes the latest completed save time of all streams: with 100, 300 and 200
        // it becomes 300, provided that it was not later already.
        for (int32_t k = 0; p->completed_times != nullptr && k < p->emitter_count; k++)
            if (p->completed_times[k] > state->savetime) state->savetime = p->completed_times[k];
        sd_param_free(p);
    }
    kp_list_destroy(params);
    // Bytes are summed first and rounded up once. Two streams of 600 bytes make 1200 bytes and so
    // 2 KiB; the same holds when one stream saved them all.
    session_kbytes = (bytes + 1023) / 1024;
    session_files = files;
    return result;
}

namespace
{

/* What one run keeps while it goes through its steps. */
struct session {
    const char *server;
    saveset_state *state;
    savelist_node *list;
    int mode;
    save_walk_ctx *svp;
    // Belongs to the caller and is changed during a run: connect_and_start may set index_mode to
    // 2.
    save_flags *flags;
    char prog[64] = "";
    // The heap name shown in messages and the summary; clean_up frees it.
    char *display = nullptr;
    // 0 while all is well, -1 or 5 for a failure. clean_up turns a 0 with an error kept into 1.
    int result = 0;
    // The last error kept, owned by the session. It may be set while the result is still 0.
    errinfo *err = nullptr;
    // Set once the starting statistics reached the server, so that clean_up sends a closing status
    // only for a job that was announced.
    bool stats_sent = false;
    // True from a successful bxr_init until bxr_exit or bxr_end. Whoever closes the session must
    // clear it, or clean_up would call bxr_exit a second time.
    bool started = false;
    bool block_mode = false;
    // Handle of the simulated-folder lock, or -1 when it is not held; clean_up releases it.
    int guard = -1;
    int force = 1; // the connecting-directory passes may build simulated folders
    time_t start = 0;
    uint64_t kib = 0, bytes = 0, files = 0;
    char natural_id[NATURAL_ID_SIZE] = "";
    ctxstatus_v2 close = {};
    // Copied from the session when it starts, because the closing statistics are sent after the
    // session has ended.
    kpui_t ssid = {};
    std::vector<std::string> tracked; // files of the save set on the appliance

    // Takes the error over and frees the one held before, so the newest wins. Null changes
    // nothing, which lets a step pass its outcome on without a test. An error given to keep must
    // not be freed by the caller.
    void keep(errinfo *e)
    {
        if (e == nullptr) return;
        if (err != nullptr) err_free(err);
        err = e;
    }
};

/* Connect and start the session, retrying a busy server; 0, or -1 after the message. */
int connect_and_start(session &s)
{
    save_flags *flags = s.flags;
    saveset_state *state = s.state;
    unsigned wait = 30;
    int tries = 0;
    bool retried = false;
    const time_t first = save_session_now();
    const int64_t limit = save_start_retry_limit();
    for (;;) {
        // Each attempt takes the time anew, so a save that waited ten minutes for the server bears
        // the time of the attempt that succeeded.
        state->savetime = kp_time(nullptr);
        if (flags->save_time != 0) {
            time_t now = time(nullptr);
            struct tm tm;
            char text[64];
            localtime_r(&now, &tm);
            asctime_r(&tm, text);
            text[strcspn(text, "\n")] = '\0';
            // A save time given on the command replaces the clock's. The real time is kept beside
            // it as text, without the newline that asctime_r adds.
            attrlist_add(&state->attrs, "*ACTUAL_SAVETIME", text);
            state->savetime = flags->save_time;
        }
        if (flags->no_save) return 0;
        set_privileged();
        errinfo *e = bxr_init(s.server);
        int code = 0;
        if (e == nullptr) {
            s.started = true;
            // A skip level needs the connection but no save set. It returns with the session open,
            // and save_and_end closes it.
            if (flags->level == -1) return 0;
            // Both routines change state->attrs and have to run before bxr_start, which gets that
            // list. They come after the save time is set, since setup_saveset_attrs writes it into
            // the attributes.
            setup_index_lookup_attr_ren_dir(s.svp, state, s.list, flags);
            setup_saveset_attrs(state, s.list);
            if (is_yes(state->attrs, "BXR_SAVE_FROM_SNAPSAVE") && flags->index_mode != 1)
                flags->index_mode = 2;
            if (s.svp->block_based == 1) {
                if (session_traced())
                    debugprintf("Initializing block based variables for '%s'.\n", state->name);
                errinfo *b = init_blocksave_vars(flags, s.list, state->name, 0, s.list->asof, 0);
                if (b == nullptr) {
                    s.block_mode = true;
                    // A checkpoint save has to be able to go on in the middle, which the block
                    // road does not offer here. The combination is refused before anything is
                    // started.
                    if (s.svp->checkpoint_mode) {
                        s.keep(
                            msg_create(107890, 55000,
                                       "The Checkpoint Enabled attribute is enabled for client '%s'. Block "
                                       "based backups are not possible when this attribute is enabled.\n",
                                       STX_KIND_TEXT, flags->client != nullptr ? flags->client : ""));
                        msg_post(MSG_DEST_STDERR, s.err);
                        bxr_exit();
                        s.started = false;
                        return -1;
                    }
                    // A save that builds on an earlier one asks for the volume of that save and
                    // passes the attributes to be filled. A failure is printed and does not stop
                    // the backup.
                    if (s.list->asof != 0) {
                        errinfo *p = get_prev_target_volume(
                            flags->index_client != nullptr ? flags->index_client : flags->client, state->name,
                            s.list->asof, &state->attrs);
                        if (p != nullptr) msg_post(MSG_DEST_STDERR, p);
                        err_free(p);
                    }
                } else if (b->code >= 210000 && b->code <= 219999) {
                    attrlist_set(&state->attrs, "*BlockBasedBackup", "No");
                    msg_post(MSG_DEST_STDERR, b);
                    if (flags->server_independent) {
                        s.keep(b);
                        bxr_exit();
                        s.started = false;
                        return -1;
                    }
                    err_free(b);
                    msg_print(118223, 1, MSG_DEST_STDOUT,
                              "A file system backup will be performed because volume '%s' does not support a "
                              "block based backup.\n",
                              STX_KIND_PATH, state->name);
                } else {
                    if (session_traced())
                        debugprintf("Cannot initialize block based variables for backup '%s'.\n",
                                    state->name);
                    // Any other block error fails the save but returns 0. The session is open at
                    // this point, and save_and_end then goes to end_failed_save, which prints the
                    // error and closes the session.
                    s.keep(b);
                    s.result = -1;
                    // a failed block set-up is a failed save of the block road
                    get_bxr_t_varp()->block_failure = 1;
                }
            }
            if (s.svp->block_based == 0) {
                msg_print(
                    191981, 50000, MSG_DEST_STDOUT,
                    "The backup on %s machine has been identifed. Updating the total number of steps.\n",
                    STX_KIND_TEXT, "Linux");
                Step_total = 6;
            }
            if (s.result != 0) return 0; // the block set-up failed: ended as a failed save
            // The addresses of savetime and direct_save are handed over, so both may be changed by
            // the call. Code that depends on them, such as the cut-off size in save(), must come
            // after it.
            e = bxr_start(flags->index_client != nullptr ? flags->index_client : flags->client, state->name,
                          (uint32_t)s.mode, CTX_SAVE, 0, flags->retention_time, &state->savetime, nullptr,
                          (uint32_t)nametolevel(flags->level_name), state->attrs, (uint32_t)flags->index_mode,
                          flags->browse_time, &get_asm_t_varp()->direct_save);
            if (e == nullptr) {
                bxr_sc *sc = bxr_getsc();
                s.ssid = sc->bxr_ssid;
                if (retried)
                    msg_print(7161, 50000, MSG_DEST_STDOUT, "%s successfully started\n", STX_KIND_TEXT,
                              s.prog);
                return 0;
            }
            code = e->code;
            tries++;
            // The limit is looked at only after a failed attempt and does not shorten a wait. With
            // 3600, a failure at 3590 seconds still waits in full and tries once more; a failure
            // at 3600 ends the loop.
            const bool over = limit > 0 && save_session_now() - first >= limit;
            // tries has been counted up already, so a severity 4 code gets four attempts in all:
            // after failures 1, 2 and 3 the loop goes on, after the fourth it stops.
            if (Quit || over || !save_start_retryable(code, tries, 4)) {
                // After a quit request the failure is kept but not printed, as the user asked for
                // the end.
                if (!Quit)
                    msg_print(187955, code, MSG_DEST_STDERR, "Fail to initiate a %s session: '%s'.\n",
                              STX_KIND_TEXT, s.prog, STX_KIND_ERRTEXT, text_of(e).c_str());
                s.keep(e);
                bxr_exit();
                s.started = false;
                return -1;
            }
            // The next round calls bxr_init again, so the connection has to be closed first.
            bxr_exit();
            s.started = false;
            if (flags->verbose > 0)
                msg_print(90016, code, MSG_DEST_STDERR, "Brellix server '%s': %s\n", STX_KIND_HOST, s.server,
                          STX_KIND_ERRTEXT, text_of(e).c_str());
        } else {
            code = e->code;
            tries++;
            const bool over = limit > 0 && save_session_now() - first >= limit;
            if (Quit) {
                s.keep(e);
                return -1;
            }
            // While connecting, only codes 24000 to 24999 are worth another attempt, and at most
            // four are made. This is narrower than the rule for bxr_start, which also retries
            // severity 3 codes.
            if (code < 24000 || code > 24999 || tries >= 4 || over) {
                msg_post(MSG_DEST_STDERR, e);
                msg_print(187954, 55000, MSG_DEST_STDERR, "Fail to initiate a %s session.\n", STX_KIND_TEXT,
                          s.prog);
                s.keep(e);
                bxr_exit();
                return -1;
            }
            bxr_exit();
            if (flags->verbose > 0)
                msg_print(187953, code, MSG_DEST_STDERR, "Veltrane Data Manager FWD '%s': %s\n",
                          STX_KIND_HOST, s.server, STX_KIND_ERRTEXT, text_of(e).c_str());
        }
        if (flags->verbose > 0)
            msg_print(5766, 50000, MSG_DEST_STDERR, "waiting %u seconds then retrying\n", STX_KIND_UINT,
                      std::to_string(wait).c_str());
        // The error of a retried attempt is dropped. A quit during the wait therefore returns -1
        // with no error from this attempt, and save_and_end sets the result.
        err_free(e);
        retried = true;
        save_retry_sleep(wait);
        if (Quit) return -1;
        wait = save_retry_next_wait(wait);
    }
}

/* The first value of name in the first resource of q's answer from server's
 * resource database; "" when nothing was found; false when the database
 * could not be asked. */
bool resdb_first(const char *server, attrlist q, const char *name, std::string *out,
                 const char *name2 = nullptr, std::string *out2 = nullptr)
{
    attrlist wanted = attrlist_build(name, nullptr, nullptr);
    if (name2 != nullptr) attrlist_set(&wanted, name2, nullptr);
    reslist *found = nullptr;
    errinfo *e = bxr_resdb_query_count(server, q, wanted, 1, &found);
    // The query list is freed here on every outcome. Callers build it inside the call and must not
    // use it afterwards.
    attrlist_free(q);
    attrlist_free(wanted);
    if (e != nullptr) {
        if (session_traced())
            debugprintf("Resource database query for the job statistics failed: %s\n", e->text ?: "");
        err_free(e);
        return false;
    }
    const char *v = found != nullptr ? attrlist_getvalue(found->rl_attrs, name) : nullptr;
    *out = v != nullptr ? v : "";
    if (out2 != nullptr) {
        const char *v2 = found != nullptr ? attrlist_getvalue(found->rl_attrs, name2) : nullptr;
        *out2 = v2 != nullptr ? v2 : "";
    }
    // The values point into the answer, so they are copied into the strings before it is freed.
    reslist_free(found);
    return true;
}

/* The job's statistics, the simulated connecting folders, then the walk or the block save.
 */
errinfo *save(session &s, bool *failed)
{
    save_flags *flags = s.flags;
    saveset_state *state = s.state;
    save_walk_ctx *svp = s.svp;
    // Statistics, simulated folders and checkpoints concern a save through a backup server; a
    // server-independent one goes straight to the walk or the block save.
    if (!flags->server_independent) {
        attrlist stats = session_backup_stats(s.server, flags, state);
        errinfo *e = job_worker_send_backup_stats(get_bxr_t_varp()->jobid, stats, &s.ssid);
        s.stats_sent = e == nullptr;
        err_free(e);
        attrlist_free(stats);
        // An alias backup turns the force flag off, and connecting_dirs then goes by the scan made
        // earlier. A snapshot save in mode 1 turns it on again unless its attributes skip the
        // simulated folders.
        s.force = is_yes(state->attrs, "BXR_FH_ALIAS_BACKUP") ? 0 : 1;
        if (is_yes(state->attrs, "BXR_SAVE_FROM_SNAPSAVE") && s.mode == 1 &&
            !is_yes(state->attrs, "BXR_FH_SKIP_SIMULATED_CONN_DIRS")) {
            s.force = 1;
            s.guard = simulated_conndir_lock_guard_file(flags->client);
            // Without the lock no update is tried. Either failure costs only the connecting
            // folders, so it is a warning and the save goes on.
            if (s.guard < 0 || simulated_conndir_update(flags->client, s.list) != 0)
                msg_print(102197, 52000, MSG_DEST_STDERR,
                          "Couldn't update simulated connecting directories to a temp file, \tmay not have "
                          "proper connecting dirs for this save\n");
        }
        // The restart point must be known before the walk begins. If it cannot be found the save
        // counts as failed and no file is sent.
        if (errinfo *e = find_cr_restart_file(svp, state->savetime)) {
            *failed = true;
            return e;
        }
        if (svp->checkpoint_mode) send_cr_attrs(svp, state->savetime);
    }
    asm_t *t = get_asm_t_varp();
    // The cut-off applies only to a direct save, which is known once bxr_start has filled
    // direct_save.
    if (flags->cutoff_size != 0 && t->direct_save) {
        char amount[BXR_AMOUNT_SIZE];
        bxr_getsc()->ss_cutoff = flags->cutoff_size;
        msg_print(188916, 50000, MSG_DEST_STDOUT, "backup cutoff size %s\n", STX_KIND_TEXT,
                  bxr_amount_bytes(flags->cutoff_size, amount));
    }
    if (svp->dedup && svp->walk_attrs != nullptr) attrlist_merge(&state->attrs, svp->walk_attrs);
    save_t *st = get_save_t_varp();
    // bxr_save gets walker with a null argument, so what this save needs is put into the save_t
    // record first. The list is taken out again after the save, because it belongs to the caller.
    st->svp = svp->sv;
    st->savelist = s.list;
    st->flags = flags;
    errinfo *e = nullptr;
    if (s.block_mode) {
        msg_print(188909, 50000, MSG_DEST_STDOUT,
                  "Performing a block based backup for '%s' on the client '%s'.\n", STX_KIND_PATH,
                  state->name, STX_KIND_TEXT, flags->client != nullptr ? flags->client : "");
        e = BlockSave(state->name, state->attrs, state->savetime);
    } else {
        e = bxr_save(walker, nullptr);
    }
    *failed = e != nullptr;
    bxr_t *bt = get_bxr_t_varp();
    // Without job tracking the steps point to the savegroup log instead of the job.
    if (!bt->job_tracking)
        step(*failed ? "Unable to complete the backup. See the savegroup log."
                     : "Backup has succeeded. Save is exiting. See the savegroup log.");
    else if (!s.block_mode)
        step(*failed ? "Unable to complete the backup." : "Backup has succeeded. Save is exiting.");
    if (*failed) {
        if (session_traced())
            debugprintf("Initiating bxrblockbase returned failure for backup '%s'.\n", state->name);
        // Set for a failed file walk too, not only for the block road.
        bt->block_failure = 1;
    }
    st->savelist = nullptr;
    return e;
}

/*
** The folders above the saved paths, after a successful save. The
** first pass only reports its failure; a failed second pass fails the
** session. The second pass runs unless the caller's context declines it
** (and flags->all_conndirs does not insist) or flags->skip_conndirs is set.
*/
void connecting_dirs(session &s)
{
    save_flags *flags = s.flags;
    saveset_state *state = s.state;
    asm_sv *sv = s.svp->sv;
    if (sv == nullptr) return;
    attr *rollover = attrlist_find(state->attrs, "*BXR_ROLLOVER_CONN_DIRS_ROOT");
    const char *stop = rollover != nullptr && rollover->values != nullptr ? rollover->values->text : nullptr;
    const int use_index = flags->level_name == nullptr;
    const bool reported = !Quit || get_asm_t_varp()->report_after_quit;
    // without the force flag, a folder scan already made in this thread decides
    const int force = s.force ? 1 : asm_archive_list_get()->suppress;
    // An empty path text means that no folder was named, and scandirlist gets null for it.
    char *named = Save_conndir_path[0] != '\0' ? Save_conndir_path : nullptr;
    if (s.svp->isvcb && (flags->level_name == nullptr || strcmp(flags->level_name, "full") != 0)) {
        // scandirlist answers 0 for a failure. In this first pass that is only printed, and the
        // pass is left out for a level written as "full".
        if (scandirlist(s.list, sv, flags->all_conndirs, use_index, force, named, stop) == 0)
            msg_print(7163, 55000, MSG_DEST_STDERR, "%s of connecting directories failed\n", STX_KIND_TEXT,
                      s.prog);
    }
    if (get_save_t_varp()->walk_complete == 0 && !Quit && !flags->skip_conndirs &&
        (!s.svp->no_conndirs || flags->all_conndirs)) {
        if (scandirlist(s.list, sv, flags->all_conndirs, use_index, force, named, stop) == 0) {
            // The session is still open and is ended as usual. The result of -1 then makes the
            // closing statistics say "failed" and leaves out the summary.
            s.result = -1;
            if (reported)
                msg_print(7163, 55000, MSG_DEST_STDERR, "%s of connecting directories failed\n",
                          STX_KIND_TEXT, s.prog);
        }
    }
}

} // namespace

char Save_conndir_path[12288] = "";

// Builds the list that announces the job; the caller frees it. Each lookup has a fallback, so an
// unreachable resource database makes the statistics poorer but does not stop the save. A null
// state->name is not expected, as the name is set long before.
attrlist session_backup_stats(const char *server, const save_flags *flags, const saveset_state *state)
{
    attrlist stats = nullptr;
    char num[32];
    const char *client = flags->client != nullptr ? flags->client : "";
    std::string name, id, index_name, zone;
    // With a null server the query is not built at all. Otherwise one query fetches both the
    // client's registered name and its id, found by any of its aliases.
    const bool have_db = server != nullptr && resdb_first(server,
                                                          attrlist_build("type", "BXR client", nullptr,
                                                                         "aliases", client, nullptr, nullptr),
                                                          "name", &name, "client id", &id);
    // The name on the command stands in when the database gave none. The id has no such substitute
    // and is left out.
    if (!have_db || name.empty()) name = client;
    attrlist_set(&stats, "Client name", name.c_str());
    if (have_db && !id.empty()) attrlist_set(&stats, "Client ID", id.c_str());
    if (flags->index_client != nullptr) {
        if (!have_db ||
            !resdb_first(server,
                         attrlist_build("type", "BXR client", nullptr, "aliases", flags->index_client,
                                        nullptr, nullptr),
                         "name", &index_name) ||
            index_name.empty())
            index_name = flags->index_client;
    } else {
        index_name = name;
    }
    attrlist_set(&stats, "Index client name", index_name.c_str());
    snprintf(num, sizeof num, "%llu", (unsigned long long)state->savetime);
    attrlist_set(&stats, "Savetime", num);
    attrlist_set(&stats, "Saveset name", state->name);
    attrlist_set(&stats, "Backup or clone", "Backup");
    attrlist_set(&stats, "Backup type", "save");
    attrlist_set(&stats, "Backup subtype", "Filesystem");
    attrlist_set(&stats, "Backup level", leveltoname(flags->level));
    kp_sysdesc desc;
    // If the host's description cannot be read, the three platform attributes are missing rather
    // than empty.
    if (sysdesc(&desc) == 0) {
        attrlist_set(&stats, "Client platform", desc.arch);
        attrlist_set(&stats, "Client OS", desc.client_os_type);
        attrlist_set(&stats, "Client OS version", desc.os);
    }
    attrlist_set(&stats, "Brellix client version", "20.2.0.0-54");
    if (flags->browse_time != 0) {
        decimal(num, sizeof num, flags->browse_time);
        attrlist_set(&stats, "Browse time", num);
    }
    if (flags->retention_time != 0) {
        decimal(num, sizeof num, flags->retention_time);
        attrlist_set(&stats, "Retention time", num);
    }
    // The zone is looked up by the index client when there is one, and is asked for only if the
    // first query reached the database.
    if (have_db &&
        resdb_first(server,
                    attrlist_build("type", "BXR restricted data zone", nullptr, "client",
                                   flags->index_client != nullptr ? flags->index_client : client, nullptr,
                                   nullptr),
                    "name", &zone) &&
        !zone.empty())
        attrlist_set(&stats, "Restricted Data Zone", zone.c_str());
    return stats;
}

namespace
{

/* Where a step of a save session leaves it: at the next step, at the summary, or at its end. */
enum class next_step { go_on, summary, end };

/* The list's paths made absolute, a connecting-folder session's directives skipped. */
next_step absolute_paths(session &s)
{
    const bool just_conn = attrlist_find(s.state->attrs, "SAVE_JUST_CONNECTING_DIRS") != nullptr;
    for (savelist_node *n = s.list; n != nullptr; n = n->next) {
        for (uint32_t i = 0; i < n->count; i++) {
            // The directive is made from the path as given, before it is replaced by its absolute
            // form.
            if (just_conn && n->items[i][0] != '\0') skip_directive(n->items[i]);
            char *full = asm_fullpath(n->items[i]);
            // When no absolute form can be made the item stays as it was; only an item that is
            // null after this ends the session.
            if (full != nullptr) save_list_replace_item(n, i, full);
            if (n->items[i] == nullptr) {
                errno = ENOMEM;
                msg_print(90009, 15012, MSG_DEST_STDERR,
                          "Unable to duplicate path string for the save process: %s\n", STX_KIND_ERRTEXT,
                          strerror(ENOMEM));
                s.result = -1;
                return next_step::end;
            }
        }
    }
    return next_step::go_on;
}

/* The save set's kind and name: a path to save, the block-based mark, a name of its own. */
next_step name_save_set(session &s)
{
    saveset_state *state = s.state;
    // An index save set writes no index of its own: its walk looks up no renamed folders.
    if (state->name != nullptr && state->name[0] != '\0' && ssname_may_be_index(state->name))
        mark_index_saveset(s.svp);
    if (s.list == nullptr || s.list->items == nullptr || s.list->count == 0) {
        msg_print(188899, 3, MSG_DEST_STDERR, "The backup path is null.\n");
        s.result = -1;
        return next_step::end;
    }
    if (s.svp->block_based == 1) attrlist_set(&state->attrs, "*BlockBasedBackup", "Yes");
    // The name is derived from the paths after absolute_paths has run, so it follows their
    // absolute form. Only a null name is derived; an empty one is kept.
    if (state->name == nullptr && (state->name = derive_backup_name(s.list)) == nullptr) {
        s.result = -1;
        return next_step::end;
    }
    return next_step::go_on;
}

/* A file-system save with parallel streams runs as a save point, which directs the children. */
next_step parallel_save_point(session &s)
{
    // Block-based saves go on even with several streams asked for; their own hand-over comes in
    // hand_to_streams.
    if (s.flags->emittercnt <= 0 || s.flags->block_based != 0) return next_step::go_on;
    s.display = strdup(s.state->name);
    s.result = save_point(s.server, s.state, s.list, s.svp, s.flags, &s.start, &s.err);
    s.kib = session_kbytes;
    // The byte count is rebuilt from whole KiB: 1200 bytes saved give 2 KiB and are shown as 2048.
    s.bytes = s.kib * 1024;
    s.files = session_files;
    return s.result == 0 ? next_step::summary : next_step::end;
}

/* The name the messages show: an index save set's by its client's name. */
void display_name(session &s)
{
    saveset_state *state = s.state;
    if (ssname_may_be_index(state->name)) {
        set_indexpath_server(s.server);
        s.display = ix_ssid_to_name(state->name);
        mark_index_saveset(s.svp);
    }
    // Also covers an index save set whose id could not be turned into a name.
    if (s.display == nullptr) s.display = strdup(state->name);
}

/* The scout only estimates, through the index when renamed folders are looked up; it ends there. */
next_step scout_estimate(session &s)
{
    saveset_state *state = s.state;
    save_walk_ctx *svp = s.svp;
    save_flags *flags = s.flags;
    const char *server = s.server;
    // A scout does not reach connect_and_start, where other saves set these attributes, so it sets
    // them itself ahead of the estimate.
    setup_index_lookup_attr_ren_dir(svp, state, s.list, flags);
    setup_saveset_attrs(state, s.list);
    if (svp->sv != nullptr && svp->sv->sv_idx_lookup == 2) {
        const char *client = flags->index_client != nullptr ? flags->index_client : flags->client;
        // the index service is authenticated with the process's own service key
        unsigned char key[32];
        memset(key, 0, sizeof key);
        krzm_auth_get_service_info(nullptr, nullptr, nullptr, key, sizeof key);
        krzm_authinit(nullptr, "bxrindexd", 1, key);
        // explicit_bzero is used because a plain memset of a buffer that is not read again may be
        // dropped by the compiler.
        explicit_bzero(key, sizeof key);
        if (session_traced()) debugprintf("Scout calling BRD bxr_index_connect_setup() ...\n");
        errinfo *e = bxr_index_connect_setup(server, client, 1);
        if (e != nullptr) {
            if (session_traced())
                debugprintf("Scout failed at BRD bxrindexd connect attempt `%s': %s\n", server, e->text);
            msg_print(100276, e->code, MSG_DEST_STDERR,
                      "Parallel Save Streams index setup failed on Brellix server '%s': %s\n", STX_KIND_HOST,
                      server, STX_KIND_ERRTEXT, text_of(e).c_str());
            s.keep(e);
            s.result = -1;
            return next_step::end;
        }
    }
    // bxr_start is not called for a scout, so the name is put into the session record by hand, cut
    // to the size of the field.
    snprintf(get_bxr_t_varp()->bxr_sc.ss_name, sizeof get_bxr_t_varp()->bxr_sc.ss_name, "%s", state->name);
    if (session_traced()) debugprintf("estimate_paths() Scout calling estimate_paths() ...\n");
    estimate_paths(state, &s.display, s.list, svp->sv, flags);
    return next_step::end;
}

/* The estimate a scout makes, or one asked for; a run that saves nothing ends after it. */
next_step make_estimate(session &s)
{
    display_name(s);
    // a scout has estimated and stopped already: it sends its end note once
    if (s.flags->scout) return scout_estimate(s);
    if (s.flags->estimate == 0) {
        // Clears the count left from an earlier use of the same state.
        s.state->estimate = 0;
        return next_step::go_on;
    }
    estimate_paths(s.state, &s.display, s.list, s.svp->sv, s.flags);
    return s.flags->no_save ? next_step::end : next_step::go_on;
}

next_step check_dedup(session &s)
{
    // A server-independent save has no server to ask for dedup settings, so the check is passed
    // over.
    if (s.flags->server_independent || dedup_check(s.server, s.state, s.svp, s.flags) == 0)
        return next_step::go_on;
    s.result = -1;
    return next_step::end;
}

/* The offset maps and the save set's start time. */
void stamp_start(session &s)
{
    offset_maps(s.state, s.svp);
    s.start = kp_time(nullptr);
    // A first value for the steps that come before the connection. connect_and_start sets the save
    // time again for each attempt, while "start time" and s.start keep this moment, so the
    // summary's duration includes the waits for the server.
    s.state->savetime = s.start;
    char when[32];
    decimal(when, sizeof when, s.state->savetime);
    attrlist_set(&s.state->attrs, "start time", when);
}

/* With more than one stream, a volume emitter saves its volume and a save set of files is handed
   to the streams' children; either ends the session here. */
next_step hand_to_streams(session &s)
{
    saveset_state *state = s.state;
    save_flags *flags = s.flags;
    if (flags->max_streams <= 1) return next_step::go_on;
    if (flags->vss_emitter) {
        errinfo *e = emit_volume_backup(s.server, state, s.svp, s.list, s.mode, flags);
        if (e == nullptr) {
            msg_print(198599, 50000, MSG_DEST_STDOUT, "The emit backup '%s' succeeded.\n", STX_KIND_PATH,
                      state->name);
        } else {
            msg_print(198598, 55000, MSG_DEST_STDERR, "The emit backup '%s' failed.\n", STX_KIND_PATH,
                      state->name);
            // The error is freed and not kept, so the result of 5 reaches the caller unchanged.
            s.result = 5;
            err_free(e);
        }
        return next_step::end;
    }
    // Emitter children, index and bootstrap save sets go on and save in this process. If a child
    // were let in here it would hand its work out again.
    if (!flags->emit_only && !ssname_may_be_index(state->name) &&
        strstr(state->name, "bootstrap") == nullptr) {
        errinfo *e = ossr_create_saveset_info_item(s.server, state, s.svp->ops, flags, s.list);
        if (e == nullptr) {
            step("Backup has succeeded. Save is exiting.");
        } else {
            msg_print(199481, 55000, MSG_DEST_STDERR, "The backup failed with an exception.\n");
            s.result = 5;
            err_free(e);
        }
        return next_step::end;
    }
    return next_step::go_on;
}

/* The dedup session closed; true when it failed. Its size is what a dedup save counts. */
bool close_dedup_session(session &s, uint64_t *dedup_size)
{
    asm_sv *sv = s.svp->sv;
    if (!s.svp->dedup || sv == nullptr || !sv->sv_dedup_opened) return false;
    oqasm_instance *inst = (oqasm_instance *)sv->sv_dedup;
    // The byte count sits in the dedup session and has to be read before the session is closed.
    if (inst != nullptr && inst->session != nullptr) *dedup_size = inst->session->bytes;
    bool failed = oqasm_close_session(inst) != 0;
    sv->sv_dedup_opened = 0;
    return failed;
}

/* A failed save: its error told, the session ended or, on a stop at the first error, dropped. */
void end_failed_save(session &s, bool failed)
{
    // When only the closing of the dedup session failed, failed is false and no save error is
    // printed here. After a quit the error is told only if report_after_quit asks for it.
    if (failed && (!Quit || get_asm_t_varp()->report_after_quit) && s.err != nullptr) {
        msg_post(MSG_DEST_STDERR, s.err);
        msg_print(6211, 55000, MSG_DEST_STDERR, "%s", STX_KIND_ERRTEXT, text_of(s.err).c_str());
    }
    // Dropping the session with bxr_exit leaves out the regular end. A program whose name contains
    // "backup" or "Backup" ends it regularly even when set to stop at the first error.
    if (s.svp->stop_on_error && strstr(s.prog, "backup") == nullptr && strstr(s.prog, "Backup") == nullptr) {
        bxr_exit();
    } else {
        err_free(bxr_end(&s.close));
    }
    s.started = false;
    s.result = -1;
}

/* A server-independent save's record row, which needs the session's size before its end; false
   when it cannot be written (the session is dropped). */
bool record_row(session &s)
{
    saveset_state *state = s.state;
    const char *level = is_block_incremental(state->name) ? "incr" : "full";
    // A save through a server has no record row, which counts as success so that end_session
    // follows.
    if (!get_bxr_t_varp()->si_mode) return true;
    bool ok = true;
    // the record row needs the session's size: a file-system save takes it at the end
    uint64_t image_kib = 0;
    if (s.block_mode) {
        if (errinfo *k = get_block_image_kbytes(state->name, &image_kib)) {
            if (session_traced()) debugprintf("Unable to get the backup size of ssname: %s.\n", k->text);
            s.keep(k);
            ok = false;
        }
    }
    if (ok) {
        // A block save takes the size of its image, so 100 KiB become 102400 bytes; a file save
        // takes the running count of the session still open.
        const uint64_t size = s.block_mode ? image_kib * 1024 : bxr_getsc()->ss_size;
        if (errinfo *m =
                save_meta_rec_row(state->name, state, s.flags, size, s.tracked, level, s.natural_id)) {
            s.keep(m);
            ok = false;
        }
    }
    if (!ok) {
        // Without its row the backup could not be found later, so the session is dropped and
        // end_session is not called.
        bxr_exit();
        s.started = false;
        s.result = -1;
    }
    return ok;
}

/* The session's end, its statistics to the server, and what it saved. */
void end_session(session &s, uint64_t dedup_size)
{
    save_flags *flags = s.flags;
    errinfo *end = bxr_end(&s.close);
    s.started = false;
    if (!flags->server_independent) {
        // Sent with the result known so far. An error in closing the session is added below, and
        // clean_up reports the final result once more.
        err_free(send_session_end_stats(&s.close, s.result, &s.ssid));
        if (end != nullptr) {
            if (!Quit) {
                errinfo *m = msg_create(90020, end->code, "Unable to close the save session: %s\n",
                                        STX_KIND_ERRTEXT, text_of(end).c_str());
                msg_post(MSG_DEST_STDERR, m);
                err_free(job_report_structext(stderr, "save", 50, m));
                err_free(m);
            }
            // After a quit the message is left out, but the save still counts as failed.
            s.keep(end);
            s.result = -1;
            end = nullptr;
        }
    }
    // The result stays 0 here. print_summary sees the error and writes no catalogue record, and
    // clean_up turns the result into 1.
    if (end != nullptr) s.keep(end); // server independent: the error remains, no record
    int64_t size = (int64_t)s.close.cs_size;
    // The dedup session's own count replaces the size in the close record, unless it is 0.
    if (s.svp->dedup && dedup_size != 0) size = (int64_t)dedup_size;
    s.files = (uint64_t)s.close.cs_nfiles;
    if (s.block_mode && s.svp->block_based) {
        if (get_bxr_t_varp()->si_mode && session_traced()) debugprintf("Backup name is: %s\n", s.state->name);
        size = get_block_image_size(s.state->name);
        if (size < 0) size = 0; // unknown image size: reported, counted as none
        s.files = 1;
    }
    // Sizes are rounded up to whole KiB: 1025 gives 2 KiB and 2048 bytes. A negative size is in
    // KiB already, so -5 gives 5 KiB and 5120 bytes.
    size_of(size, &s.kib, &s.bytes);
    session_kbytes = s.kib;
    session_files = s.files;
}

/* The session connected and started, the save, and the session's end. */
next_step save_and_end(session &s)
{
    if (connect_and_start(s) != 0) {
        s.result = -1;
        return next_step::end;
    }
    if (s.flags->level == -1) {
        // With no_save set, connect_and_start returned before connecting, so there is no session
        // to close.
        if (!s.flags->no_save) bxr_exit();
        s.started = false;
        return next_step::summary;
    }
    // A result other than 0 at this point is a failed block set-up. The save itself is left out
    // and the open session is ended as a failure.
    bool failed = s.result != 0;
    errinfo *e = failed ? nullptr : save(s, &failed);
    s.keep(e);
    uint64_t dedup_size = 0;
    bool dedup_failed = close_dedup_session(s, &dedup_size);
    if (failed || dedup_failed) {
        end_failed_save(s, failed);
        return next_step::end;
    }
    // These three steps need the session open: the folders are saved through it, the tracked files
    // come from its index handle, and the record row is written with that handle. end_session has
    // to stay last.
    connecting_dirs(s);
    s.tracked = take_tracked_files();
    if (record_row(s)) end_session(s, dedup_size);
    return s.result == 0 ? next_step::summary : next_step::end;
}

/* The summary line, the progress step and a server-independent save's catalogue row. */
void print_summary(session &s)
{
    saveset_state *state = s.state;
    save_flags *flags = s.flags;
    save_walk_ctx *svp = s.svp;
    const time_t end = kp_time(nullptr);
    if (!Quit) {
        if (session_traced())
            debugprintf("flags->verbose=%d, flags->emit_only=%d, save_t_varp->emittercnt=%d, "
                        "flags->show_savetime=%d, svp->sv_isvcb=%d\n",
                        flags->verbose, flags->emit_only, flags->emittercnt, flags->show_savetime,
                        svp->isvcb);
        if (!Is_VRNS) statmess(s.display, (long)(end - s.start), s.kib, s.files, state->savetime, flags);
    }
    if (flags->emit_only) note_alldone_stdout(s.bytes, s.files, 0, "", "");
    glr_om_state *om = svp->sv != nullptr ? svp->sv->sv_glr_om : nullptr;
    if (om != nullptr && om->requested && om->fd >= 0) finalize_glr_om_file(om);
    save_publish_step(state->name, state, s.bytes, "STEP_STARTED");
    // Only a server-independent save without any error gets a catalogue row. record_row has filled
    // natural_id by now, so the row bears the same id; after a skip level it is still empty and is
    // made in the call.
    if (s.result == 0 && s.err == nullptr && get_bxr_t_varp()->si_mode) {
        const char *level = is_block_incremental(state->name) ? "incr" : "full";
        errinfo *e =
            save_record_in_catalogue(state->name, state, flags, s.bytes, s.tracked, level, s.natural_id);
        if (e != nullptr) {
            s.keep(e);
            s.result = -1;
        }
    }
}

/* What every session does last, however it ended. */
void clean_up(session &s)
{
    saveset_state *state = s.state;
    save_flags *flags = s.flags;
    if (s.started) {
        bxr_exit();
        s.started = false;
    }
    // An emitter child that failed closes its link to the other processes here.
    if (s.result != 0 && flags->emit_only) mbs_end_ipc();
    // A null status sends the final result without a size. It may differ from what end_session
    // sent, for example when closing the session failed.
    if (s.stats_sent) err_free(send_session_end_stats(nullptr, s.result, &s.ssid));

    free(s.display);
    // The same test as in scout_estimate, so the index connection is closed where it was asked
    // for, also after a failed attempt.
    if (flags->scout && s.svp->sv != nullptr && s.svp->sv->sv_idx_lookup == 2) {
        if (session_traced()) debugprintf("Scout calling BRD bxr_index_connect_close() ...\n");
        bxr_index_connect_close();
    }
    if (s.guard >= 0) simulated_conndir_cleanup(s.guard, flags->client);
    // Done before the block variables are freed, since it still asks is_block_incremental. An
    // error kept with a result of 0 counts as not saved here. With more than one stream the entry
    // is not touched by this session.
    if (flags->max_streams == 1)
        update_savepath_state(state->name, state, s.result == 0 && s.err == nullptr, session_kbytes * 1024,
                              s.natural_id);
    free_blocksave_vars();
    // Tells a save that ended with an error left over apart from a full success (0) and from a
    // failure (-1 or 5).
    if (s.result == 0 && s.err != nullptr) {
        if (session_traced()) debugprintf("The savepaths operation failed with error: '%s'.\n", s.err->text);
        s.result = 1;
    }
    err_free(s.err);
    // a failed file stopped this save set alone; a quit request stays for the next
    if (Quit == ASM_QUIT_SAVE_STOPPED) Quit = 0;
}

} // namespace

// Returns 0, 1, -1 or 5. The caller keeps server, state, list, svp and flags, all of which must
// outlive the call; state gets its name, save time and attributes changed, and the list gets
// absolute paths. The order matters: the name is derived from absolute paths, the dedup check
// reads that name, and stamp_start comes before a hand-over to the streams so that they get the
// start time. clean_up runs on every way out.
int run_save_session(const char *server, saveset_state *state, savelist_node *list, int mode,
                     save_walk_ctx *svp, save_flags *flags)
{
    session s;
    s.server = server;
    s.state = state;
    s.list = list;
    s.mode = mode;
    s.svp = svp;
    s.flags = flags;
    program_name(s.prog, sizeof s.prog);
    external_module_options(svp, flags);

    next_step n = absolute_paths(s);
    if (n == next_step::go_on) n = name_save_set(s);
    if (n == next_step::go_on) n = parallel_save_point(s);
    if (n == next_step::go_on) n = make_estimate(s);
    if (n == next_step::go_on) n = check_dedup(s);
    if (n == next_step::go_on) {
        stamp_start(s);
        n = hand_to_streams(s);
    }
    if (n == next_step::go_on) n = save_and_end(s);
    if (n == next_step::summary) print_summary(s);
    clean_up(s);
    return s.result;
}
