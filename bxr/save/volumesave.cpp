/*
** The save of one volume in a volume child: block by block through
** block-based capture, or through the file walker when the volume cannot be
** shadowed; the totals go to the save-point parent, which releases the
** child.
*/
#include "agent/common/agentbus/progress.h"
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

errinfo *emit_volume_session(const char *name, const char *server, saveset_state *state, save_walk_ctx *svp,
                             int mode, save_flags *flags, savelist_node *list)
{
    char natural_id[NATURAL_ID_SIZE] = "";
    char message[SAVE_PATH_SIZE] = "";
    char prog[64] = "";
    kp_get_progname(prog, sizeof prog);
    ctxstatus_v2 close = {};
    bxr_t *bt = get_bxr_t_varp();
    bt->bxr_sc.ss_size = 0;
    char *display = strdup(name != nullptr ? name : "");
    if (traced(1)) debugprintf("Performing block based backup for volume '%s'.\n", *display ? display : "?");
    const bool si = bt->si_mode != 0;
    const bool dr_other = svp->disaster_recovery && strcmp(display, DR_NAME) != 0;
    unsigned wait = 30;
    int tries = 0;
    bool retried = false;
    bool block_mode = false;
    int guard = -1;
    errinfo *err = nullptr;
    errinfo *save_err = nullptr;
    bool failed_end = false; // to the failure end: zero totals
    bool started = false;
    time_t attempt = kp_time(nullptr);
    const time_t first = save_session_now();
    const int64_t limit = save_start_retry_limit();
    totals t;
    kpui_t ssid = {};
    std::vector<std::string> tracked; // the volume's files on the appliance

    // connect and start, retrying a busy server
    for (;;) {
        attempt = kp_time(nullptr);
        state->savetime = attempt;
        set_privileged();
        errinfo *e = bxr_init(server);
        if (e != nullptr) {
            if (Quit) {
                err = e;
                failed_end = true;
                break;
            }
            // a connection error of a busy server is retried; any other goes on to the start, which reports
            // it, and the error that ended the tries is kept for the report
            if (e->code >= 24000 && e->code <= 24999 && ++tries <= 9 &&
                !(limit > 0 && save_session_now() - first >= limit)) {
                bxr_exit();
                if (flags->verbose > 0) {
                    msg_print(90046, e->code, MSG_DEST_STDERR, "BXR server '%s': %s\n", STX_KIND_HOST, server,
                              STX_KIND_ERRTEXT, text_of(e).c_str());
                    msg_print(5766, 50000, MSG_DEST_STDERR, "waiting %u seconds then retrying\n",
                              STX_KIND_UINT, std::to_string(wait).c_str());
                }
                err_free(e);
                retried = true;
                save_retry_sleep(wait);
                wait = save_retry_next_wait(wait);
                continue;
            }
            msg_post(MSG_DEST_STDERR, e);
            err_free(e);
        }
        started = true;
        setup_index_lookup_attr_ren_dir(svp, state, list, flags);
        setup_saveset_attrs(state, list);
        attrlist_set(&state->attrs, "saveset name", display);
        if (is_yes(state->attrs, "BXR_SAVE_FROM_SNAPSAVE") && flags->index_mode != 1) flags->index_mode = 2;
        block_mode = false;
        if (svp->block_based == 1) {
            if (traced(1)) debugprintf("Initializing block based variables for '%s'.\n", display);
            errinfo *b = init_blocksave_vars(flags, list, display, 0, list != nullptr ? list->asof : 0, 0);
            if (b == nullptr) {
                block_mode = true;
                if (svp->checkpoint_mode) {
                    save_err =
                        msg_create(107890, 55000,
                                   "The Checkpoint Enabled attribute is enabled for client '%s'. Block "
                                   "based backups are not possible when this attribute is enabled.\n",
                                   STX_KIND_TEXT, flags->client != nullptr ? flags->client : "");
                    bxr_exit();
                    started = false;
                    break;
                }
                if (list != nullptr && list->asof != 0) {
                    errinfo *p = get_prev_target_volume(flags->index_client != nullptr ? flags->index_client
                                                                                       : flags->client,
                                                        display, list->asof, &state->attrs);
                    if (p != nullptr) msg_post(MSG_DEST_STDERR, p);
                    err_free(p);
                }
            } else if (b->code >= 210000 && b->code <= 219999) {
                attrlist_set(&state->attrs, "*BlockBasedBackup", "No");
                msg_post(MSG_DEST_STDERR, b);
                if (si) {
                    err = b;
                    failed_end = true;
                    break;
                }
                err_free(b);
                msg_print(
                    118223, 1, MSG_DEST_STDOUT,
                    "A file system backup will be performed because volume '%s' does not support a block "
                    "based backup.\n",
                    STX_KIND_PATH, display);
            } else {
                if (traced(1))
                    debugprintf("Cannot initialize block based variables for backup '%s'.\n", display);
                save_err = b;
                break;
            }
        }
        if (svp->block_based == 0)
            msg_print(191981, 50000, MSG_DEST_STDOUT,
                      "The backup on %s machine has been identifed. Updating the total number of steps.\n",
                      STX_KIND_TEXT, "Linux");
        e = bxr_start(flags->index_client != nullptr ? flags->index_client : flags->client, display,
                      (uint32_t)mode, CTX_SAVE, 0, flags->retention_time, &state->savetime, nullptr,
                      (uint32_t)nametolevel(flags->level_name), state->attrs, (uint32_t)flags->index_mode,
                      flags->browse_time, &get_asm_t_varp()->direct_save);
        if (e == nullptr) break;
        const int c = e->code;
        bxr_exit();
        started = false;
        if (Quit) {
            err = e;
            failed_end = true;
            break;
        }
        const bool over = limit > 0 && save_session_now() - first >= limit;
        if (over || !save_start_retryable(c, ++tries, 10)) {
            errinfo *m = msg_create(90095, c, "Cannot open %s session with '%s': %s\n", STX_KIND_TEXT, prog,
                                    STX_KIND_HOST, server, STX_KIND_ERRTEXT, text_of(e).c_str());
            msg_post(MSG_DEST_STDERR, m);
            err_free(e);
            err = m;
            failed_end = true;
            break;
        }
        if (flags->verbose > 0) {
            msg_print(90046, c, MSG_DEST_STDERR, "BXR server '%s': %s\n", STX_KIND_HOST, server,
                      STX_KIND_ERRTEXT, text_of(e).c_str());
            msg_print(5766, 50000, MSG_DEST_STDERR, "waiting %u seconds then retrying\n", STX_KIND_UINT,
                      std::to_string(wait).c_str());
        }
        err_free(e);
        retried = true;
        save_retry_sleep(wait);
        wait = save_retry_next_wait(wait);
    }

    bool failed = save_err != nullptr;
    uint64_t dedup_size = 0;
    if (!failed_end && started && !failed) {
        ssid = bxr_getsc()->bxr_ssid;
        if (!si) {
            if (is_yes(state->attrs, "BXR_SAVE_FROM_SNAPSAVE") && mode == 1 &&
                !is_yes(state->attrs, "BXR_FH_SKIP_SIMULATED_CONN_DIRS")) {
                guard = simulated_conndir_lock_guard_file(flags->client);
                if (guard < 0 || simulated_conndir_update(flags->client, list) != 0)
                    msg_print(
                        102197, 52000, MSG_DEST_STDERR,
                        "Couldn't update simulated connecting directories to a temp file, \tmay not have "
                        "proper connecting dirs for this save\n");
            }
            if (errinfo *e = find_cr_restart_file(svp, state->savetime)) {
                msg_post(MSG_DEST_STDERR, e);
                err_free(e);
                bxr_exit();
                started = false;
                failed_end = true;
            } else if (svp->checkpoint_mode) {
                send_cr_attrs(svp, state->savetime);
            }
        }
        if (!failed_end) {
            asm_t *at = get_asm_t_varp();
            if (flags->cutoff_size != 0 && at->direct_save) {
                char amount[BXR_AMOUNT_SIZE];
                bxr_getsc()->ss_cutoff = flags->cutoff_size;
                msg_print(188916, 50000, MSG_DEST_STDOUT, "backup cutoff size %s\n", STX_KIND_TEXT,
                          bxr_amount_bytes(flags->cutoff_size, amount));
            }
            if (retried)
                msg_print(7161, 50000, MSG_DEST_STDOUT, "%s successfully started\n", STX_KIND_TEXT, prog);
            if (svp->dedup && svp->walk_attrs != nullptr) attrlist_merge(&state->attrs, svp->walk_attrs);
            save_t *st = get_save_t_varp();
            st->svp = svp->sv;
            st->savelist = list;
            st->flags = flags;
            if (block_mode) {
                msg_print(188909, 50000, MSG_DEST_STDOUT,
                          "Performing a block based backup for '%s' on the client '%s'.\n", STX_KIND_PATH,
                          display, STX_KIND_TEXT, flags->client != nullptr ? flags->client : "");
                attrlist_set(&state->attrs, "SS_NAME_VAR", display);
                if (traced(2)) debugprintf("Performing a block based backup.\n");
                save_err = BlockSave(display, state->attrs, state->savetime);
            } else {
                save_err = bxr_save(walker_per_volume, nullptr);
            }
            failed = save_err != nullptr;
        }
    }
    if (!failed_end) {
        if (failed) {
            if (traced(1))
                debugprintf("Initiating bxrblockbase returned failure for backup '%s'.\n", display);
            get_bxr_t_varp()->block_failure = 1;
        }
        get_save_t_varp()->savelist = nullptr;
        bool dedup_failed = false;
        asm_sv *sv = svp->sv;
        if (svp->dedup && sv != nullptr && sv->sv_dedup_opened) {
            oqasm_instance *inst = (oqasm_instance *)sv->sv_dedup;
            if (inst != nullptr && inst->session != nullptr) dedup_size = inst->session->bytes;
            dedup_failed = oqasm_close_session(inst) != 0;
            sv->sv_dedup_opened = 0;
        }
        if (failed || dedup_failed) {
            if (failed && (!Quit || get_asm_t_varp()->report_after_quit))
                msg_print(90096, save_err != nullptr ? save_err->code : 55000, MSG_DEST_STDERR,
                          "%s of '%s' to '%s' failed: %s\n", STX_KIND_TEXT, prog, STX_KIND_PATH, display,
                          STX_KIND_HOST, server, STX_KIND_ERRTEXT, text_of(save_err).c_str());
            if (svp->stop_on_error) abort_linux_backup();
            if (started) err_free(bxr_end(&close));
            started = false;
            err =
                save_err != nullptr ? save_err : msg_create(0, 55000, "The deduplication session failed.\n");
            save_err = nullptr;
            t.zero();
        } else {
            // the folders above a file-system save's paths, the fallback of a block-based volume's too
            if (!block_mode && get_save_t_varp()->walk_complete == 0 && !Quit && !flags->skip_conndirs &&
                (!svp->no_conndirs || flags->all_conndirs) && svp->sv != nullptr) {
                char name_buf[ASM_PATHBUF_SIZE] = "";
                if (scandirlist(list, svp->sv, flags->all_conndirs, flags->level_name == nullptr, 1, name_buf,
                                nullptr) == 0 &&
                    (!Quit || get_asm_t_varp()->report_after_quit))
                    msg_print(7163, 52000, MSG_DEST_STDERR, "%s of connecting directories failed\n",
                              STX_KIND_TEXT, prog);
            }
            // the session's end, the catalogue's rows
            std::string level = is_block_incremental(display) ? "incr" : "full";
            bool ok = true;
            uint64_t image_kib = 0;
            if (si && block_mode) {
                if (errinfo *k = get_block_image_kbytes(display, &image_kib)) {
                    if (traced(1)) debugprintf("Unable to get the backup size of ssname: %s.\n", k->text);
                    err = k;
                    ok = false;
                }
            }
            tracked = save_take_tracked_files();
            if (ok && si && !dr_other) {
                const uint64_t size = block_mode ? image_kib * 1024 : bt->bxr_sc.ss_size;
                if (errinfo *m =
                        save_meta_rec_row(display, state, flags, size, tracked, level.c_str(), natural_id)) {
                    err = m;
                    ok = false;
                }
            }
            if (ok && si && dr_other) {
                char amount[BXR_AMOUNT_SIZE], when[32];
                snprintf(when, sizeof when, "%lld", (long long)state->savetime);
                msg_print(0, 0, MSG_DEST_STDOUT,
                          "The backup of volume '%s' is completed: level=%s, size=%s, backupID=%s.\n\n",
                          STX_KIND_PATH, display, STX_KIND_TEXT, level.c_str(), STX_KIND_TEXT,
                          bxr_amount(image_kib, amount), STX_KIND_TEXT, when);
            }
            if (!ok) {
                bxr_exit();
                started = false;
                failed_end = true;
            } else {
                ctxstatus_v2 *cs = &close;
                errinfo *end = bxr_end(cs);
                started = false;
                if (end == nullptr) {
                    if (traced(1)) debugprintf("Backup name is: %s\n", display);
                    int64_t size;
                    if (svp->block_based && block_mode) {
                        size = get_block_image_size(display);
                        if (size < 0) size = 0; // unknown image size: reported, counted as none
                        t.files = 1;
                    } else {
                        // a file-system save counts what the session saved (its dedup size with dedup)
                        size = dedup_size != 0 ? (int64_t)dedup_size : (int64_t)close.cs_size;
                        t.files = (uint64_t)close.cs_nfiles;
                    }
                    t.kib = size < 0 ? (uint64_t)(-size) : ((uint64_t)size + 1023) / 1024;
                    t.bytes = t.kib * 1024;
                    t.third = (bt->bxr_sc.ss_size + 1023) / 1024;
                } else {
                    if (!Quit) {
                        errinfo *m = msg_create(184854, end->code, "Unable to close the save session: %s.\n",
                                                STX_KIND_ERRTEXT, text_of(end).c_str());
                        msg_post(MSG_DEST_STDERR, m);
                        err_free(job_report_structext(stderr, "save", 50, m));
                        err_free(end);
                        end = m;
                    }
                    err = end;
                    t.zero();
                }
            }
        }
    }
    if (failed_end) t.zero();
    err_free(save_err);

    // summary and progress
    session_files = t.files;
    session_kbytes = t.kib;
    if (!Quit && flags->verbose >= 0 && (flags->emit_only == 0 || flags->verbose > 1) && !dr_other) {
        statmess(display, (long)(kp_time(nullptr) - attempt), t.kib, t.files, 0, flags);
        if (flags->show_savetime) {
            char when[32];
            snprintf(when, sizeof when, "%lld", (long long)state->savetime);
            msg_print(0, 0, MSG_DEST_STDOUT, "Completed savetime=%s\n", STX_KIND_TEXT, when);
        }
        fflush(stderr);
    }
    save_publish_step(display, state, t.bytes, "STEP_STARTED");
    if (err == nullptr && si) {
        std::string level = is_block_incremental(display) ? "incr" : "full";
        err = save_record_in_catalogue(display, state, flags, t.bytes, tracked, level.c_str(), natural_id);
    }

    // the totals to the parent, then its release
    if (flags->emit_only || flags->vss_emitter) {
        msg_get_yrmimsg(message);
        note_alldone_stdout(t.kib, t.files, t.kib + t.third, natural_id, message);
        note_mbs_version(0, &ssid, state->savetime);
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

    // clean-up: the volume's per-path state
    if (guard >= 0) simulated_conndir_cleanup(guard, flags->client);
    char *full = asm_fullpath(display);
    savepath_state *p = find_savepath_state_entry(full != nullptr ? full : display);
    if (p != nullptr) {
        const char *task = attrlist_getvalue(state->attrs, "TASK_ID");
        free(p->task_id);
        p->task_id = task != nullptr ? strdup(task) : nullptr;
        if (err == nullptr && si) {
            p->status = 1;
            p->size = t.bytes;
            p->incremental = is_block_incremental(display);
            p->savetime = state->savetime;
            for (int i = 0; i < 4; i++)
                p->counters[i] = bt->run_stats[i];
            free(p->natural_id);
            p->natural_id = natural_id[0] != '\0' ? strdup(natural_id) : nullptr;
            p->start_time = (int64_t)bt->run_stats[5];
            p->end_time = (int64_t)bt->run_stats[6];
        }
    }
    if (started) bxr_exit();
    free(display);
    return err;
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
