/*
** A block-based save point with several streams: one volume child per
** path through the volume emitter threads, and each child's outcome turned
** into its path's state, message and coded error alert.
*/
#include "bxr/save/ssinfosave.h"

#include "agentbase/agentbus/progress.h"
#include "bxr/lib/bxr_varp.h"
#include "bxr/libasm/asmfops.h"
#include "bxr/save/agenthooks.h"
#include "bxr/save/mbsconfig.h"
#include "bxr/save/splevel.h"
#include "liblocal/debug.h"
#include "liblocal/kp_file.h"
#include "liblocal/kp_msgprint.h"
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

// Runs a block-based save of several paths and reports how each one ended. The global list links
// one item per path: make_items fills it, decide_levels adds the levels, and do_mbs_save gives the
// items their emitter records and waits for the threads that use them. build_statuses then copies
// those records into status records, from which record_outcomes updates the per-path states and
// raises alerts. The steps depend on that order, and the items and the semaphore are freed last.
// The list is a plain global without a lock, so calls must not overlap.
saveset_info_item *Saveset_info_items;

namespace
{

/* The owned parts an item gets here beyond what the emitter threads free. */
void free_item_extras(saveset_info_item *it)
{
    // The item may stay linked after this, so the pointers are cleared along with what they point
    // to. The path and the emitter record are left alone because free_saveset_info_items frees
    // them.
    free_save_list(it->savelist);
    it->savelist = nullptr;
    free(it->full_path);
    it->full_path = nullptr;
    free(it->level_name);
    it->level_name = nullptr;
}

// Index 0 is enough because make_items gives an item a save list with a single path. An empty
// identifier counts as none, so the result is either usable text or null.
const char *task_of(const saveset_info_item *it)
{
    const savelist_node *n = it->savelist;
    return n != nullptr && n->task_ids != nullptr && n->count > 0 && n->task_ids[0][0] != '\0'
               ? n->task_ids[0]
               : nullptr;
}

/* The task identifier of index i of node, or null when it has none. */
const char *task_at(const savelist_node *node, uint32_t i)
{
    // The index must be below node->count, which the loop in make_items ensures; the table itself
    // may be absent or have gaps.
    if (node->task_ids == nullptr || node->task_ids[i] == nullptr || node->task_ids[i][0] == '\0')
        return nullptr;
    return node->task_ids[i];
}

// Null comes back for null text and also when memory runs out; the callers here store it either
// way.
char *copy(const char *text)
{
    return text != nullptr ? strdup(text) : nullptr;
}

/* One item per path of list, linked in path order; false when the list had to end early. */
bool make_items(savelist_node *list, saveset_state *ss)
{
    // tail points at the link to fill next, first the list head and then the last item's next, so
    // items keep path order with no special case for the first one. The head must be null on
    // entry, or the items it held would be lost.
    saveset_info_item **tail = &Saveset_info_items;
    for (savelist_node *node = list; node != nullptr; node = node->next) {
        for (uint32_t i = 0; i < node->count; i++) {
            const char *path = node->items[i];
            char *full = asm_fullpath(path);
            saveset_info_item *it = (saveset_info_item *)calloc(1, sizeof *it);
            bool ok = it != nullptr && full != nullptr;
            if (ok) {
                it->full_path = strdup(full);
                it->path = strdup(path);
                ok = it->full_path != nullptr && it->path != nullptr;
            }
            if (ok) {
                // The item gets a save list of its own because decide_levels later writes a
                // separate as-of time into it for each path.
                errinfo *e = save_list_add(&it->savelist, it->full_path, node->asof, SAVE_PATH_SIZE);
                ok = e == nullptr;
                err_free(e);
            }
            if (ok && task_at(node, i) != nullptr) {
                save_list_replace_item(it->savelist, 0, it->full_path);
                // The slot's old text is freed before the item's own copy goes in. The caller's
                // list keeps its identifier, so the two lists can be freed independently.
                free(it->savelist->task_ids[0]);
                ok = (it->savelist->task_ids[0] = strdup(task_at(node, i))) != nullptr;
            }
            if (!ok) {
                msg_print(98263, 55000, MSG_DEST_STDERR,
                          "Unable to write the critical volume to saves struct for walker.\n");
                // This item is not linked yet, so a cleanup of the global list would miss it and
                // it is freed by hand. Items linked earlier stay for free_ossr_saveset_info_items.
                if (it != nullptr) {
                    free_item_extras(it);
                    free(it->path);
                    free(it);
                }
                return false;
            }
            // The attributes are borrowed from ss and must outlive the item, since the emitter
            // threads look up cancellations in them.
            it->ssattrs = ss != nullptr ? ss->attrs : nullptr;
            *tail = it;
            tail = &it->next;
        }
    }
    return true;
}

int count_items(void)
{
    int n = 0;
    for (saveset_info_item *it = Saveset_info_items; it != nullptr; it = it->next)
        n++;
    return n;
}

void trace_level_step(int paths)
{
    // The number lives on across calls and grows only when the line is printed. With 2 paths the
    // first line reads "Step (1 of 11)", as 4 * 2 + 3 is 11.
    static int step;
    if (KP_DEBUG_ON(1))
        debugprintf("Step (%d of %d) for PID-%d: Deciding the backup level of each volume\n", ++step,
                    4 * paths + 3, (int)getpid());
}

/* Decides the level of every item. */
void decide_levels(saveset_state *ss, saveops_walk *svp, save_flags *flags)
{
    const char *client = flags->client != nullptr ? flags->client : flags->default_client;
    for (saveset_info_item *it = Saveset_info_items; it != nullptr; it = it->next) {
        // The as-of time is stored in the item's save list further down, so an item without one is
        // passed over.
        if (it->savelist == nullptr) continue;
        int streams = check_user_config_max_streams_for_path(it->path);
        if (streams < 1) streams = flags->max_streams;
        // With max_streams 4, a path configured for 2 lowers it to 2, while one configured for 3
        // leaves it at 4. The change is made in the caller's flags, so it reaches the later paths
        // and the slot count that do_mbs_save takes from them.
        if (flags->block_based && flags->max_streams > 1 && streams == 2 && streams != flags->max_streams)
            flags->max_streams = 2;
        // The decision leaves its results in the walk and the flags it is given. Fresh copies for
        // each path keep one path's outcome from becoming the next one's input.
        saveops_walk walk = *svp;
        save_flags decided = *flags;
        time64_t value = 0;
        determine_backup_level_for_saveset(&walk, &decided, it->path, ss != nullptr ? ss->savetime : 0,
                                           &value, streams);
        it->level = decided.level;
        free(it->level_name);
        it->level_name = copy(decided.level_name);
        // What the decision left in walk is moved to the item here, because walk ends with this
        // pass of the loop.
        it->savelist->asof = walk.sv_modified_asof;
        it->level_value = value;
        it->idx_mode = walk.sv_idx_lookup_ren_dir;
        it->idx_lo = walk.sv_timelo;
        it->idx_hi = walk.sv_timehi;
        msg_print(174430, 55000, MSG_DEST_STDERR, "Backup level for %s:%s = %s.\n", STX_KIND_TEXT,
                  client != nullptr ? client : "", STX_KIND_PATH, it->path, STX_KIND_TEXT,
                  it->level_name != nullptr ? it->level_name : "");
    }
}

/* The alert of a whole run that failed to start its children. */
void alert_every_path(savelist_node *list, const errinfo *err)
{
    // Without the backup program's code table no alert can be coded.
    const save_agent_hooks *hooks = get_save_agent_hooks();
    if (hooks == nullptr) return;
    for (savelist_node *node = list; node != nullptr; node = node->next) {
        for (uint32_t i = 0; i < node->count; i++) {
            /* The look-up makes names absolute in the same buffer: the path is copied first. */
            const char *made = asm_fullpath(node->items[i]);
            std::string full = made != nullptr ? made : "";
            savepath_state *st = made != nullptr ? find_savepath_state_entry(full.c_str()) : nullptr;
            ErrorAlert *alert = savepath_state_alert(st);
            // A path without an alert is skipped; the paths after it still get theirs.
            if (alert == nullptr) continue;
            hooks->set_alert_code("ABF0024", alert);
            hooks->set_alert_argument("assetName", node->items[i], alert);
            hooks->fill_alert_arguments(alert);
            hooks->set_alert_argument("errString", err != nullptr && err->text != nullptr ? err->text : "",
                                      alert);
        }
    }
}

/* True when the emitter record holds no clean outcome: no results, a child not reaped, or a failed exit. */
bool emitter_failed(const p_emitter_data *ed)
{
    // exit_status starts at -1 in new_emitter_data and ssid_text is filled by store_results, so a
    // child that exits with 0 but sent no results still counts as failed.
    return ed == nullptr || ed->ssid_text[0] == '\0' || ed->exit_status != 0;
}

// A result of 0 means that nothing is free or that the file system could not be asked. The unit is
// f_frsize, or f_bsize when that is 0, and the sum is rounded up: 3 blocks of 512 bytes are 1536,
// and (1536 + 1023) / 1024 gives 2.
uint64_t free_space_kib(const char *path)
{
    kpstatvfs v;
    memset(&v, 0, sizeof v);
    if (path == nullptr || kp_statvfs(path, &v) != 0) return 0;
    uint64_t unit = v.f_frsize != 0 ? v.f_frsize : v.f_bsize;
    return (v.f_bavail * unit + 1023) / 1024;
}

void free_statuses(emitter_status *list)
{
    while (list != nullptr) {
        emitter_status *next = list->next;
        free(list->path);
        free(list->task_id);
        free(list->natural_id);
        free(list->message);
        free(list);
        list = next;
    }
}

[[noreturn]] void out_of_memory(void)
{
    // errno is read before the first print, which may change it; when it is not set, ENOMEM stands
    // in.
    int e = errno != 0 ? errno : ENOMEM;
    msg_print(90104, 15000 + e, MSG_DEST_STDERR, "Unable to allocate memory for the backup: %s\n",
              STX_KIND_ERRTEXT, strerror(e));
    errinfo *p = msg_create(202381, 15000 + e, "Unable to allocate memory for the VSS MBS status.\n");
    msg_post(MSG_DEST_STDERR, p);
    err_free(p);
    /* Nothing of this save can be trusted any more; the process ends as a failure. */
    free_ossr_saveset_info_items();
    exit(1);
}

/* The status records, in the reverse order of the items; *failed when any child failed. */
emitter_status *build_statuses(bool *failed)
{
    emitter_status *list = nullptr;
    for (saveset_info_item *it = Saveset_info_items; it != nullptr; it = it->next) {
        emitter_status *st = (emitter_status *)calloc(1, sizeof *st);
        // This record is not on the list yet, so it is freed apart from the list. out_of_memory
        // does not return, which is why st can be used without a further test below.
        if (st == nullptr || (st->path = strdup(it->path)) == nullptr) {
            free(st);
            free_statuses(list);
            out_of_memory();
        }
        const p_emitter_data *ed = it->emitter;
        st->task_id = copy(task_of(it));
        st->free_kib = free_space_kib(it->full_path);
        if (st->free_kib == 0 && (Debug >= 3 || (KpTrace & (1 << 3)) != 0))
            debugprintf("ossr_create_saveset_info_item: Unable to get free disk space for saveset %s\n",
                        it->path);
        st->status = 1;
        if (emitter_failed(ed)) {
            st->status = 0;
            *failed = true;
        }
        // Without an emitter record the fields keep the zeros from calloc, so pid 0 reads as a
        // child that did not run.
        if (ed != nullptr) {
            snprintf(st->ssid, sizeof st->ssid, "%s", ed->ssid_text);
            st->pid = (int)ed->pid;
            st->exit_status = ed->exit_status;
            // Rounds up, so 1 byte gives 1 KiB and 2049 bytes give 3.
            st->kib_saved = (ed->bytes + 1023) / 1024;
            st->third_total = ed->third_total;
            st->savetime = ed->savetime;
            for (int i = 0; i < 4; i++)
                st->counters[i] = ed->stats[i];
            st->incremental = ed->stats[4];
            // store_results put the two times into slots 5 and 6 as unsigned words; the casts make
            // them signed again.
            st->start_time = (int64_t)ed->stats[5];
            st->end_time = (int64_t)ed->stats[6];
            st->natural_id = copy(ed->natural_id);
            st->message = copy(ed->message);
        }
        st->next = list;
        list = st;
    }
    return list;
}

/* The per-path state whose name (as given or made absolute) equals path, letter case aside. */
savepath_state *state_for(const char *path)
{
    for (savepath_state *s = Savepath_states; s != nullptr; s = s->next) {
        if (s->name == nullptr) continue;
        // The listed name is tried before the absolute one, and the first state that matches
        // either way wins.
        if (strcasecmp(s->name, path) == 0) return s;
        const char *full = asm_fullpath(s->name);
        if (full != nullptr && strcasecmp(full, path) == 0) return s;
    }
    return nullptr;
}

// The old text is freed before the new one is copied, so text must not point into the field
// itself.
void replace(char **field, const char *text)
{
    free(*field);
    *field = copy(text);
}

/* Each path's state, message and, on failure, its coded error. */
void record_outcomes(const emitter_status *list, attrlist ssattrs)
{
    for (const emitter_status *st = list; st != nullptr; st = st->next) {
        savepath_state *ps = state_for(st->path);
        if (st->status == 1) {
            msg_print(188897, 50000, MSG_DEST_STDERR, "The backup of '%s' succeeded.\n", STX_KIND_SAVESET,
                      st->path);
        } else if (is_in_cancel_list(ssattrs, st->task_id)) {
            msg_print(202378, 50000, MSG_DEST_STDERR, "Backup of '%s' canceled.\n", STX_KIND_SAVESET,
                      st->path);
        } else {
            msg_print(202379, 50000, MSG_DEST_STDERR, "Backup of '%s' is unsuccessful.\n", STX_KIND_SAVESET,
                      st->path);
        }
        // The messages above are printed for a path without a state too; what follows needs one to
        // write to.
        if (ps == nullptr) continue;
        // 1 is done, 2 cancelled and 0 failed. Success is tested first, so a child that finished
        // stays done even when its task is on the cancel list by now.
        ps->status = st->status == 1 ? 1 : is_in_cancel_list(ssattrs, st->task_id) ? 2 : 0;
        replace(&ps->task_id, st->task_id);
        ps->incremental = (int)st->incremental;
        // The size comes from the rounded KiB, so a child that saved 1500 bytes is recorded with 2
        // KiB, or 2048 bytes.
        ps->size = st->kib_saved * 1024;
        ps->savetime = st->savetime;
        for (int i = 0; i < 4; i++)
            ps->counters[i] = st->counters[i];
        ps->start_time = st->start_time;
        ps->end_time = st->end_time;
        replace(&ps->natural_id, st->natural_id);
        // Done and cancelled paths end here; only a failed one gets an alert.
        if (ps->status != 0) continue;
        char when[600];
        when[0] = '\0';
        i18n_date_time((time64_t)st->savetime, when, sizeof when);
        std::string text =
            st->message != nullptr && st->message[0] != '\0'
                ? std::string(st->message)
                : "Unable to perform block-based backup for saveset: " + std::string(st->path) + ".";
        const save_agent_hooks *hooks = get_save_agent_hooks();
        // The alert is null whenever the hooks are, so the single test below covers both.
        ErrorAlert *alert = hooks != nullptr ? savepath_state_alert(ps) : nullptr;
        if (alert != nullptr)
            hooks->set_backup_alert(st->path, hooks->alert_host_name(), when, text.c_str(), alert);
    }
}

} // namespace

// The extras go first, while the items still exist; the second call frees the items themselves and
// clears the list head.
void free_ossr_saveset_info_items(void)
{
    for (saveset_info_item *it = Saveset_info_items; it != nullptr; it = it->next)
        free_item_extras(it);
    free_saveset_info_items(&Saveset_info_items);
}

errinfo *ossr_create_saveset_info_item(const char *server, saveset_state *ss, saveops_walk *svp,
                                       save_flags *flags, savelist_node *list)
{
    if (flags == nullptr || svp == nullptr || list == nullptr) {
        errinfo *e = msg_create(94890, 55000, "Could not perform a save operation. %s\n", STX_KIND_ERRTEXT,
                                strerror(EINVAL));
        msg_post(MSG_DEST_STDERR, e);
        return e;
    }
    set_privileged();
    // make_items appends from the list head, so whatever an earlier call left must be gone first.
    free_ossr_saveset_info_items();
    make_items(list, ss);
    if (!flags->block_based) trace_level_step(count_items());
    // This has to precede do_mbs_save, which builds each child's -l argument from the item's level
    // name and may size the semaphore from flags->max_streams.
    decide_levels(ss, svp, flags);

    // A null result says that the threads were run and waited for, not that the children
    // succeeded. That is why the emitter records are examined afterwards.
    errinfo *err = do_mbs_save(server, ss, flags, ss != nullptr ? ss->savetime : 0, Saveset_info_items);
    if (err != nullptr) {
        msg_print(113711, 55000, MSG_DEST_STDERR, "Unable to perform do_mbs_save().\n");
        alert_every_path(list, err);
    } else {
        bool failed = false;
        emitter_status *statuses = build_statuses(&failed);
        if (failed)
            err = msg_create(199482, 55000, "Unable to perform backup: cannot obtain emitter status.\n");
        bxr_t *b = get_bxr_t_varp();
        if (b->dfa && b->si_mode) record_outcomes(statuses, ss != nullptr ? ss->attrs : nullptr);
        free_statuses(statuses);
    }
    if (err != nullptr) {
        // The posted message wraps the text of err and is freed here, while err itself passes to
        // the caller.
        errinfo *shown = msg_create(94890, 55000, "Could not perform a save operation. %s\n",
                                    STX_KIND_ERRTEXT, err->text != nullptr ? err->text : "");
        msg_post(MSG_DEST_STDERR, shown);
        err_free(shown);
    }
    // The emitter threads use both the items and the semaphore, so neither may go before
    // do_mbs_save has returned.
    free_ossr_saveset_info_items();
    emitter_semaphore_free();
    return err;
}

errinfo *ossr_create_saveset_info_item_mode(const char *server, saveset_state *ss, saveops_walk *svp,
                                            save_flags *flags, savelist_node *list, int mode)
{
    (void)mode;
    return ossr_create_saveset_info_item(server, ss, svp, flags, list);
}
