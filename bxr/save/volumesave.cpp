/*
** The save of one volume in a volume child: block by block through
** block-based capture, or through the file walker when the volume cannot be
** shadowed; the totals go to the save-point parent, which releases the
** child.
*/
#include "agentbase/agentbus/progress.h"
#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/bxrsvr/bxrsession.h"
#include "bxr/lib/jobs/jobs.h"
#include "bxr/lib/media/index.h"
#include "bxr/lib/media/zqssfiles.h"
#include "bxr/lib/resdb/bxrtext.h"
#include "bxr/libasm/asm_t.h"
#include "bxr/libasm/asmfops.h"
#include "bxr/libasm/asmsv.h"
#include "bxr/libasm/asmxlate.h"
#include "bxr/libasm/mbsitem.h"
#include "bxr/libasm/mbsnote.h"
#include "bxr/libasm/oqasm.h"
#include "bxr/save/agenthooks.h"
#include "bxr/save/blocksave.h"
#include "bxr/save/connectdirs.h"
#include "bxr/save/saveasrjobs.h"
#include "bxr/save/savesession.h"
#include "bxr/save/savesessrun.h"
#include "bxr/save/savewalk.h"
#include "bxr/save/simconnect.h"
#include "bxr/save/ssinfosave.h"
#include "liblocal/debug.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_structext.h"
#include "liblocal/kp_time.h"
#include "liblocal/kpinit.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <strings.h>
#include <unistd.h>
#include <vector>

namespace
{

const char *const DR_NAME = "DISASTER_RECOVERY:\\";

bool traced(int level)
{
    return Debug >= level || (KpTrace & (1 << (level - 1))) != 0;
}

bool is_yes(attrlist attrs, const char *name)
{
    const char *v = attrlist_getvalue(attrs, name);
    return v != nullptr && strcasecmp(v, "Yes") == 0;
}

std::string text_of(const errinfo *e)
{
    return e != nullptr && e->text != nullptr ? e->text : "";
}

/* The per-volume totals a save leaves. */
struct totals {
    uint64_t kib = 0, bytes = 0, files = 0, third = 0;
    void zero() { kib = bytes = files = third = 0; }
};

} // namespace

errinfo *emit_volume_backup(const char *server, saveset_state *state, save_walk_ctx *svp, savelist_node *list,
                            int mode, save_flags *flags)
{
    flags->skip_conndirs = 0;
    flags->index_mode = 0;
    if (!get_bxr_t_varp()->si_mode && !svp->disaster_recovery) job_set_level(flags->level);
    errinfo *e = emit_volume_session(state->name, server, state, svp, mode, flags, list);
    asm_translate_free();
    if (e != nullptr) msg_post(MSG_DEST_STDERR, e);
    return e;
}

namespace
{

/* One volume's save session: what its steps share. */
struct volume_session {
    const char *server = nullptr;
    saveset_state *state = nullptr;
    save_walk_ctx *svp = nullptr;
    int mode = 0;
    save_flags *flags = nullptr;
    savelist_node *list = nullptr;
    char natural_id[NATURAL_ID_SIZE] = "";
    char prog[64] = "";
    ctxstatus_v2 close = {};
    bxr_t *bt = nullptr;
    char *display = nullptr;
    bool si = false;
    bool dr_other = false;
    unsigned wait = 30;
    int tries = 0;
    bool retried = false;
    bool block_mode = false;
    int guard = -1;
    errinfo *err = nullptr;
    errinfo *save_err = nullptr;
    bool failed_end = false; // to the failure end: zero totals
    bool started = false;
    bool failed = false;
    time_t attempt = 0;
    time_t first = 0;
    int64_t limit = 0;
    totals t;
    kpui_t ssid = {};
    std::vector<std::string> tracked; // the volume's files on the appliance
    uint64_t dedup_size = 0;
};

/* The save set's attributes and, for a block-based volume, its capture's variables; false when
   the tries end here (a refusal, or a volume that must be saved by blocks and cannot be). */
bool prepare_save_set(volume_session &v)
{
    saveset_state *state = v.state;
    save_flags *flags = v.flags;
    savelist_node *list = v.list;
    const char *display = v.display;
    setup_index_lookup_attr_ren_dir(v.svp, state, list, flags);
    setup_saveset_attrs(state, list);
    attrlist_set(&state->attrs, "saveset name", display);
    if (is_yes(state->attrs, "BXR_SAVE_FROM_SNAPSAVE") && flags->index_mode != 1) flags->index_mode = 2;
    v.block_mode = false;
    if (v.svp->block_based != 1) return true;
    if (traced(1)) debugprintf("Initializing block based variables for '%s'.\n", display);
    errinfo *b = init_blocksave_vars(flags, list, display, 0, list != nullptr ? list->asof : 0, 0);
    if (b == nullptr) {
        v.block_mode = true;
        if (v.svp->checkpoint_mode) {
            v.save_err = msg_create(107890, 55000,
                                    "The Checkpoint Enabled attribute is enabled for client '%s'. Block "
                                    "based backups are not possible when this attribute is enabled.\n",
                                    STX_KIND_TEXT, flags->client != nullptr ? flags->client : "");
            bxr_exit();
            v.started = false;
            return false;
        }
        if (list != nullptr && list->asof != 0) {
            errinfo *p =
                get_prev_target_volume(flags->index_client != nullptr ? flags->index_client : flags->client,
                                       display, list->asof, &state->attrs);
            if (p != nullptr) msg_post(MSG_DEST_STDERR, p);
            err_free(p);
        }
    } else if (b->code >= 210000 && b->code <= 219999) {
        attrlist_set(&state->attrs, "*BlockBasedBackup", "No");
        msg_post(MSG_DEST_STDERR, b);
        if (v.si) {
            v.err = b;
            v.failed_end = true;
            return false;
        }
        err_free(b);
        msg_print(118223, 1, MSG_DEST_STDOUT,
                  "A file system backup will be performed because volume '%s' does not support a block "
                  "based backup.\n",
                  STX_KIND_PATH, display);
    } else {
        if (traced(1)) debugprintf("Cannot initialize block based variables for backup '%s'.\n", display);
        v.save_err = b;
        return false;
    }
    return true;
}

/* The session's start; true when the tries end (it started, or it cannot), false to try again. */
bool start_or_retry(volume_session &v)
{
    saveset_state *state = v.state;
    save_flags *flags = v.flags;
    if (v.svp->block_based == 0)
        msg_print(191981, 50000, MSG_DEST_STDOUT,
                  "The backup on %s machine has been identifed. Updating the total number of steps.\n",
                  STX_KIND_TEXT, "Linux");
    errinfo *e = bxr_start(flags->index_client != nullptr ? flags->index_client : flags->client, v.display,
                           (uint32_t)v.mode, CTX_SAVE, 0, flags->retention_time, &state->savetime, nullptr,
                           (uint32_t)nametolevel(flags->level_name), state->attrs,
                           (uint32_t)flags->index_mode, flags->browse_time, &get_asm_t_varp()->direct_save);
    if (e == nullptr) return true;
    const int c = e->code;
    bxr_exit();
    v.started = false;
    if (Quit) {
        v.err = e;
        v.failed_end = true;
        return true;
    }
    const bool over = v.limit > 0 && save_session_now() - v.first >= v.limit;
    if (over || !save_start_retryable(c, ++v.tries, 10)) {
        errinfo *m = msg_create(90095, c, "Cannot open %s session with '%s': %s\n", STX_KIND_TEXT, v.prog,
                                STX_KIND_HOST, v.server, STX_KIND_ERRTEXT, text_of(e).c_str());
        msg_post(MSG_DEST_STDERR, m);
        err_free(e);
        v.err = m;
        v.failed_end = true;
        return true;
    }
    if (flags->verbose > 0) {
        msg_print(90046, c, MSG_DEST_STDERR, "BXR server '%s': %s\n", STX_KIND_HOST, v.server,
                  STX_KIND_ERRTEXT, text_of(e).c_str());
        msg_print(5766, 50000, MSG_DEST_STDERR, "waiting %u seconds then retrying\n", STX_KIND_UINT,
                  std::to_string(v.wait).c_str());
    }
    err_free(e);
    v.retried = true;
    save_retry_sleep(v.wait);
    v.wait = save_retry_next_wait(v.wait);
    return false;
}

/* Connect and start, retrying a busy server. */
void connect_and_start(volume_session &v)
{
    const char *server = v.server;
    for (;;) {
        v.attempt = kp_time(nullptr);
        v.state->savetime = v.attempt;
        set_privileged();
        errinfo *e = bxr_init(server);
        if (e != nullptr) {
            if (Quit) {
                v.err = e;
                v.failed_end = true;
                return;
            }
            // a connection error of a busy server is retried; any other goes on to the start, which reports
            // it, and the error that ended the tries is kept for the report
            if (e->code >= 24000 && e->code <= 24999 && ++v.tries <= 9 &&
                !(v.limit > 0 && save_session_now() - v.first >= v.limit)) {
                bxr_exit();
                if (v.flags->verbose > 0) {
                    msg_print(90046, e->code, MSG_DEST_STDERR, "BXR server '%s': %s\n", STX_KIND_HOST, server,
                              STX_KIND_ERRTEXT, text_of(e).c_str());
                    msg_print(5766, 50000, MSG_DEST_STDERR, "waiting %u seconds then retrying\n",
                              STX_KIND_UINT, std::to_string(v.wait).c_str());
                }
                err_free(e);
                v.retried = true;
                save_retry_sleep(v.wait);
                v.wait = save_retry_next_wait(v.wait);
                continue;
            }
            msg_post(MSG_DEST_STDERR, e);
            err_free(e);
        }
        v.started = true;
        if (!prepare_save_set(v)) return;
        if (start_or_retry(v)) return;
    }
}

/* A file-system save's simulated connecting folders and a checkpoint restart's file; false
   when the restart file fails (the session is dropped). */
bool prepare_restart(volume_session &v)
{
    saveset_state *state = v.state;
    save_flags *flags = v.flags;
    if (is_yes(state->attrs, "BXR_SAVE_FROM_SNAPSAVE") && v.mode == 1 &&
        !is_yes(state->attrs, "BXR_FH_SKIP_SIMULATED_CONN_DIRS")) {
        v.guard = simulated_conndir_lock_guard_file(flags->client);
        if (v.guard < 0 || simulated_conndir_update(flags->client, v.list) != 0)
            msg_print(102197, 52000, MSG_DEST_STDERR,
                      "Couldn't update simulated connecting directories to a temp file, \tmay not have "
                      "proper connecting dirs for this save\n");
    }
    if (errinfo *e = find_cr_restart_file(v.svp, state->savetime)) {
        msg_post(MSG_DEST_STDERR, e);
        err_free(e);
        bxr_exit();
        v.started = false;
        return false;
    }
    if (v.svp->checkpoint_mode) send_cr_attrs(v.svp, state->savetime);
    return true;
}

/* The volume's save: by blocks, or through the file walker. */
void save_volume(volume_session &v)
{
    saveset_state *state = v.state;
    save_flags *flags = v.flags;
    save_walk_ctx *svp = v.svp;
    asm_t *at = get_asm_t_varp();
    if (flags->cutoff_size != 0 && at->direct_save) {
        char amount[BXR_AMOUNT_SIZE];
        bxr_getsc()->ss_cutoff = flags->cutoff_size;
        msg_print(188916, 50000, MSG_DEST_STDOUT, "backup cutoff size %s\n", STX_KIND_TEXT,
                  bxr_amount_bytes(flags->cutoff_size, amount));
    }
    if (v.retried)
        msg_print(7161, 50000, MSG_DEST_STDOUT, "%s successfully started\n", STX_KIND_TEXT, v.prog);
    if (svp->dedup && svp->walk_attrs != nullptr) attrlist_merge(&state->attrs, svp->walk_attrs);
    save_t *st = get_save_t_varp();
    st->svp = svp->sv;
    st->savelist = v.list;
    st->flags = flags;
    if (v.block_mode) {
        msg_print(188909, 50000, MSG_DEST_STDOUT,
                  "Performing a block based backup for '%s' on the client '%s'.\n", STX_KIND_PATH, v.display,
                  STX_KIND_TEXT, flags->client != nullptr ? flags->client : "");
        attrlist_set(&state->attrs, "SS_NAME_VAR", v.display);
        if (traced(2)) debugprintf("Performing a block based backup.\n");
        v.save_err = BlockSave(v.display, state->attrs, state->savetime);
    } else {
        v.save_err = bxr_save(walker_per_volume, nullptr);
    }
    v.failed = v.save_err != nullptr;
}

/* The dedup session closed; true when it failed. */
bool close_dedup_session(volume_session &v)
{
    asm_sv *sv = v.svp->sv;
    if (!v.svp->dedup || sv == nullptr || !sv->sv_dedup_opened) return false;
    oqasm_instance *inst = (oqasm_instance *)sv->sv_dedup;
    if (inst != nullptr && inst->session != nullptr) v.dedup_size = inst->session->bytes;
    bool failed = oqasm_close_session(inst) != 0;
    sv->sv_dedup_opened = 0;
    return failed;
}

/* A failed save: told, the session ended, the error kept and nothing counted. */
void end_failed_save(volume_session &v)
{
    if (v.failed && (!Quit || get_asm_t_varp()->report_after_quit))
        msg_print(90096, v.save_err != nullptr ? v.save_err->code : 55000, MSG_DEST_STDERR,
                  "%s of '%s' to '%s' failed: %s\n", STX_KIND_TEXT, v.prog, STX_KIND_PATH, v.display,
                  STX_KIND_HOST, v.server, STX_KIND_ERRTEXT, text_of(v.save_err).c_str());
    if (v.svp->stop_on_error) abort_linux_backup();
    if (v.started) err_free(bxr_end(&v.close));
    v.started = false;
    v.err = v.save_err != nullptr ? v.save_err : msg_create(0, 55000, "The deduplication session failed.\n");
    v.save_err = nullptr;
    v.t.zero();
}

/* The folders above a file-system save's paths, the fallback of a block-based volume's too. */
void save_connecting_dirs(volume_session &v)
{
    save_flags *flags = v.flags;
    save_walk_ctx *svp = v.svp;
    if (!v.block_mode && get_save_t_varp()->walk_complete == 0 && !Quit && !flags->skip_conndirs &&
        (!svp->no_conndirs || flags->all_conndirs) && svp->sv != nullptr) {
        char name_buf[ASM_PATHBUF_SIZE] = "";
        if (scandirlist(v.list, svp->sv, flags->all_conndirs, flags->level_name == nullptr, 1, name_buf,
                        nullptr) == 0 &&
            (!Quit || get_asm_t_varp()->report_after_quit))
            msg_print(7163, 52000, MSG_DEST_STDERR, "%s of connecting directories failed\n", STX_KIND_TEXT,
                      v.prog);
    }
}

/* A server-independent save's record row, or the disaster-recovery volume's completion line; false
   when the row cannot be had. */
bool record_volume_row(volume_session &v)
{
    saveset_state *state = v.state;
    const char *display = v.display;
    std::string level = is_block_incremental(display) ? "incr" : "full";
    bool ok = true;
    uint64_t image_kib = 0;
    if (v.si && v.block_mode) {
        if (errinfo *k = get_block_image_kbytes(display, &image_kib)) {
            if (traced(1)) debugprintf("Unable to get the backup size of ssname: %s.\n", k->text);
            v.err = k;
            ok = false;
        }
    }
    v.tracked = save_take_tracked_files();
    if (ok && v.si && !v.dr_other) {
        const uint64_t size = v.block_mode ? image_kib * 1024 : v.bt->bxr_sc.ss_size;
        if (errinfo *m =
                save_meta_rec_row(display, state, v.flags, size, v.tracked, level.c_str(), v.natural_id)) {
            v.err = m;
            ok = false;
        }
    }
    if (ok && v.si && v.dr_other) {
        char amount[BXR_AMOUNT_SIZE], when[32];
        snprintf(when, sizeof when, "%lld", (long long)state->savetime);
        msg_print(0, 0, MSG_DEST_STDOUT,
                  "The backup of volume '%s' is completed: level=%s, size=%s, backupID=%s.\n\n",
                  STX_KIND_PATH, display, STX_KIND_TEXT, level.c_str(), STX_KIND_TEXT,
                  bxr_amount(image_kib, amount), STX_KIND_TEXT, when);
    }
    return ok;
}

/* The session's end and the volume's totals: a block-based image's size, else what the session saved
   (its dedup size with dedup). */
void close_volume_session(volume_session &v)
{
    ctxstatus_v2 *cs = &v.close;
    errinfo *end = bxr_end(cs);
    v.started = false;
    if (end == nullptr) {
        if (traced(1)) debugprintf("Backup name is: %s\n", v.display);
        int64_t size;
        if (v.svp->block_based && v.block_mode) {
            size = get_block_image_size(v.display);
            if (size < 0) size = 0; // unknown image size: reported, counted as none
            v.t.files = 1;
        } else {
            // a file-system save counts what the session saved (its dedup size with dedup)
            size = v.dedup_size != 0 ? (int64_t)v.dedup_size : (int64_t)v.close.cs_size;
            v.t.files = (uint64_t)v.close.cs_nfiles;
        }
        v.t.kib = size < 0 ? (uint64_t)(-size) : ((uint64_t)size + 1023) / 1024;
        v.t.bytes = v.t.kib * 1024;
        v.t.third = (v.bt->bxr_sc.ss_size + 1023) / 1024;
        return;
    }
    if (!Quit) {
        errinfo *m = msg_create(184854, end->code, "Unable to close the save session: %s.\n",
                                STX_KIND_ERRTEXT, text_of(end).c_str());
        msg_post(MSG_DEST_STDERR, m);
        err_free(job_report_structext(stderr, "save", 50, m));
        err_free(end);
        end = m;
    }
    v.err = end;
    v.t.zero();
}

/* After the save: the dedup session, then the failure's end, or the connecting folders, the record
   rows and the session's end. */
void end_volume_session(volume_session &v)
{
    if (v.failed) {
        if (traced(1)) debugprintf("Initiating bxrblockbase returned failure for backup '%s'.\n", v.display);
        get_bxr_t_varp()->block_failure = 1;
    }
    get_save_t_varp()->savelist = nullptr;
    bool dedup_failed = close_dedup_session(v);
    if (v.failed || dedup_failed) {
        end_failed_save(v);
        return;
    }
    save_connecting_dirs(v);
    if (record_volume_row(v)) {
        close_volume_session(v);
        return;
    }
    bxr_exit();
    v.started = false;
    v.failed_end = true;
}

/* The summary line, the progress step and a server-independent save's catalogue row. */
void volume_summary(volume_session &v)
{
    saveset_state *state = v.state;
    save_flags *flags = v.flags;
    session_files = v.t.files;
    session_kbytes = v.t.kib;
    if (!Quit && flags->verbose >= 0 && (flags->emit_only == 0 || flags->verbose > 1) && !v.dr_other) {
        statmess(v.display, (long)(kp_time(nullptr) - v.attempt), v.t.kib, v.t.files, 0, flags);
        if (flags->show_savetime) {
            char when[32];
            snprintf(when, sizeof when, "%lld", (long long)state->savetime);
            msg_print(0, 0, MSG_DEST_STDOUT, "Completed savetime=%s\n", STX_KIND_TEXT, when);
        }
        fflush(stderr);
    }
    save_publish_step(v.display, state, v.t.bytes, "STEP_STARTED");
    if (v.err == nullptr && v.si) {
        std::string level = is_block_incremental(v.display) ? "incr" : "full";
        v.err = save_record_in_catalogue(v.display, state, flags, v.t.bytes, v.tracked, level.c_str(),
                                         v.natural_id);
    }
}

/* An emitter child's totals to the parent, then its wait for the parent's release. */
void totals_to_parent(volume_session &v)
{
    if (!v.flags->emit_only && !v.flags->vss_emitter) return;
    char message[SAVE_PATH_SIZE] = "";
    msg_get_yrmimsg(message);
    note_alldone_stdout(v.t.kib, v.t.files, v.t.kib + v.t.third, v.natural_id, message);
    note_mbs_version(0, &v.ssid, v.state->savetime);
    while (!Quit) {
        mbs_item item = {};
        if (!getanother_emitteritem(&item, get_asm_t_varp())) {
            sleep(1);
            break;
        }
        const uint32_t kind = item.kind;
        mbs_item_free(&item);
        if (kind == MBS_RELEASE) break;
        sleep(1);
    }
}

/* The volume's per-path state: its task, and what a server-independent save recorded. */
void keep_savepath_state(volume_session &v)
{
    saveset_state *state = v.state;
    const char *display = v.display;
    char *full = asm_fullpath(display);
    savepath_state *p = find_savepath_state_entry(full != nullptr ? full : display);
    if (p == nullptr) return;
    const char *task = attrlist_getvalue(state->attrs, "TASK_ID");
    free(p->task_id);
    p->task_id = task != nullptr ? strdup(task) : nullptr;
    if (v.err != nullptr || !v.si) return;
    p->status = 1;
    p->size = v.t.bytes;
    p->incremental = is_block_incremental(display);
    p->savetime = state->savetime;
    for (int i = 0; i < 4; i++)
        p->counters[i] = v.bt->run_stats[i];
    free(p->natural_id);
    p->natural_id = v.natural_id[0] != '\0' ? strdup(v.natural_id) : nullptr;
    p->start_time = (int64_t)v.bt->run_stats[5];
    p->end_time = (int64_t)v.bt->run_stats[6];
}

} // namespace

errinfo *emit_volume_session(const char *name, const char *server, saveset_state *state, save_walk_ctx *svp,
                             int mode, save_flags *flags, savelist_node *list)
{
    volume_session v;
    v.server = server;
    v.state = state;
    v.svp = svp;
    v.mode = mode;
    v.flags = flags;
    v.list = list;
    kp_get_progname(v.prog, sizeof v.prog);
    v.bt = get_bxr_t_varp();
    v.bt->bxr_sc.ss_size = 0;
    v.display = strdup(name != nullptr ? name : "");
    if (traced(1))
        debugprintf("Performing block based backup for volume '%s'.\n", *v.display ? v.display : "?");
    v.si = v.bt->si_mode != 0;
    v.dr_other = svp->disaster_recovery && strcmp(v.display, DR_NAME) != 0;
    v.attempt = kp_time(nullptr);
    v.first = save_session_now();
    v.limit = save_start_retry_limit();

    connect_and_start(v);
    v.failed = v.save_err != nullptr;
    if (!v.failed_end && v.started && !v.failed) {
        v.ssid = bxr_getsc()->bxr_ssid;
        if (!v.si && !prepare_restart(v)) v.failed_end = true;
        if (!v.failed_end) save_volume(v);
    }
    if (!v.failed_end) end_volume_session(v);
    if (v.failed_end) v.t.zero();
    err_free(v.save_err);
    volume_summary(v);
    totals_to_parent(v);

    // clean-up: the volume's per-path state
    if (v.guard >= 0) simulated_conndir_cleanup(v.guard, flags->client);
    keep_savepath_state(v);
    if (v.started) bxr_exit();
    free(v.display);
    return v.err;
}

void abort_linux_backup(void)
{
    msg_print(99123, 51000, MSG_DEST_STDERR, "Handling an abort while processing Linux backup.\n");
    attrlist attrs = nullptr;
    attrlist_set(&attrs, "completion status", "failed");
    attrlist_set(&attrs, "completion severity", "50");
    bxr_t *t = get_bxr_t_varp();
    // the first end closes the thread's channel when it has a job on one
    const struct ssn_channel *closed = t->jobid != 0 ? t->ssnchn : nullptr;
    err_free(job_worker_end(1, attrs));
    // A job set aside for another thread is ended as well, unless it lived on
    // the channel just closed (then it is gone with it).
    if (csv_job_state_saved) {
        csv_restore_job_state(nullptr);
        if (t->ssnchn == closed) {
            t->ssnchn = nullptr;
            t->jobid = 0;
        }
        if (t->jobid != 0 && t->ssnchn != nullptr) err_free(job_worker_end(1, attrs));
    }
    attrlist_free(attrs);
    asm_translate_free();
    free_ossr_saveset_info_items();
    kp_exit(1);
}
