/*
** The save session's walker, the estimate and the summary line.
*/
#include "bxr/save/savewalk.h"

#include "agentbase/agentbus/progress.h"
#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/jobs/jobs.h"
#include "bxr/lib/resdb/bxrtext.h"
#include "bxr/lib/storage/saveops.h"
#include "bxr/libasm/asm_t.h"
#include "bxr/libasm/asmhardlink.h"
#include "bxr/libasm/asmmodules.h"
#include "bxr/libasm/asmproto.h"
#include "bxr/libasm/asmsave.h"
#include "bxr/libasm/asmselect.h"
#include "bxr/libasm/asmsv.h"
#include "bxr/libasm/mbsitem.h"
#include "bxr/libasm/mbsnote.h"
#include "bxr/save/blocksave.h"
#include "liblocal/debug.h"
#include "liblocal/kp_attrlist.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_structext.h"
#include "liblocal/kpinit.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>

#define WALK_TRACE KP_DEBUG_ON(9)

static asm_t *save_module(const asm_sv *svp)
{
    return svp->ctx != nullptr && svp->ctx->asmt != nullptr ? svp->ctx->asmt : get_asm_t_varp();
}

static const char *program_name(char *buf, size_t size)
{
    return kp_get_progname(buf, size);
}

namespace
{

/* The emitter's side of one walk: the names its save-point parent hands it. */
struct emitter_feed {
    mbs_item item = {};
    bool first = true;
    bool have = false;
    char *items[2] = {nullptr, nullptr};

    /* The next path into node; false ends the walk (with success). */
    bool next(asm_t *t, asm_sv *svp, save_flags *flags, const save_t *s, savelist_node &node)
    {
        if (!first) {
            note_emitter_done_stdout(t);
            mbs_item_free(&item);
        } else {
            flags->saved_skip_conndirs = flags->skip_conndirs;
            flags->skip_conndirs = 1;
            first = false;
        }
        memset(&item, 0, sizeof item);
        if (!getanother_emitteritem(&item, t)) return false;
        switch (item.kind) {
        case MBS_FNAME:
        case MBS_LINKED_FNAME:
            break;
        case MBS_MOUNTPOINT: {
            t->mount_point = 1;
            size_t n = item.name != nullptr ? strlen(item.name) : 0;
            if (n > 1 && item.name[n - 1] == '/') item.name[n - 1] = '\0';
            break;
        }
        case MBS_CONNDIRS:
            flags->skip_conndirs = flags->saved_skip_conndirs;
            return false;
        default:
            return false;
        }
        if (item.name == nullptr) return false;
        items[0] = item.name;
        memset(&node, 0, sizeof node);
        node.items = items;
        node.count = 1;
        node.asof = s->savelist != nullptr ? s->savelist->asof : 0;
        memset(&svp->vec, 0, sizeof svp->vec);
        for (val *v = item.list; v != nullptr; v = v->next)
            if (const asmproto *m = asm_find_proto(v->text)) apply_module_attributes(svp, m);
        vallist_free(item.list);
        item.list = nullptr;
        return true;
    }
    ~emitter_feed() { mbs_item_free(&item); }
};

bool_t walk(XDR *out, bool per_volume)
{
    save_t *s = get_save_t_varp();
    asm_sv *svp = s->svp;
    save_flags *flags = s->flags;
    if (!per_volume && WALK_TRACE) debugprintf("walker(): ENTER\n");
    asm_save_ctx local = {};
    asm_save_ctx *was = svp->ctx;
    if (svp->ctx == nullptr) svp->ctx = &local;
    svp->ctx->xdrs = out;
    asm_t *t = save_module(svp);
    const bool emitter = t->AAflag != 0;
    if (emitter) {
        bxr_sc *sc = bxr_getsc();
        note_mbs_version(0, &sc->bxr_ssid, sc->savetime);
    }
    if (!per_volume && Debug > 8) printproto();
    if (WALK_TRACE) debugprintf("walker(): pre get_next_walk_point() loop\n");

    bool ok = true;
    emitter_feed feed;
    const savelist_node *last = nullptr;
    for (;;) {
        t->mount_point = 0;
        savelist_node node;
        if (emitter) {
            if (!feed.next(t, svp, flags, s, node)) break;
        } else {
            const savelist_node *n = last == nullptr ? s->savelist : last->next;
            if (n == nullptr) break;
            last = n;
            node = *n;
        }
        if (Quit) break;
        t->since = node.asof;
        if (WALK_TRACE) debugprintf("walker(): calling asm_save() ...\n");
        // asm_save walks the items in place; it never hands back another array
        int r = asm_save(svp, node.items);
        flags->status = r;
        if (r != 1 || (sv_cr_enabled(svp->ctx != nullptr ? (attrlist)svp->ctx->attrs : nullptr) &&
                       svp->sv_ckpt_target != nullptr))
            s->walk_complete = 0;
        if (r == 5) {
            ok = false;
            break;
        }
    }
    if (WALK_TRACE) debugprintf("walker(): post get_next_walk_point() loop\n");
    dap_cache_free();

    if (!t->direct_save) {
        bool_t no_more = 0;
        if (!__krzm_xdr_bool(out, &no_more) && ok) {
            if (per_volume)
                msg_print(6682, 25001, MSG_DEST_STDERR, "xdr failed\n");
            else
                msg_print(90008, 25001, MSG_DEST_STDERR,
                          "Unable to set the no more files flag for the save RPC on the Brellix server.\n");
            ok = false;
        }
    }
    if (emitter) {
        if (t->hlinks != nullptr) {
            int status = flags->status;
            report_missing_hard_links(svp, &status);
            flags->status = status;
            if (status == 5) ok = false;
        }
        t->AAflag = 0;
    }
    svp->ctx = was;
    if (was != nullptr) was->xdrs = nullptr; // the stream belongs to the save request that is ending
    if (WALK_TRACE) debugprintf("walker(): EXIT\n");
    return ok && !Quit;
}

} // namespace

bool_t walker(XDR *out, void *)
{
    return walk(out, false);
}

bool_t walker_per_volume(XDR *out, void *)
{
    return walk(out, true);
}

void estimate_paths(saveset_state *state, char **name, savelist_node *list, asm_sv *svp, save_flags *flags)
{
    if (WALK_TRACE) debugprintf("%s(): ENTER\n", __func__);
    svp->est_headers = svp->est_data = svp->est_records = 0;
    uint64_t counted = 0;
    XDR count;
    xdrcount_create(&count, &counted);
    asm_save_ctx local = {};
    asm_save_ctx *was = svp->ctx;
    if (svp->ctx == nullptr) svp->ctx = &local;
    XDR *was_stream = svp->ctx->xdrs;
    svp->ctx->xdrs = &count;
    state->estimate = 0;
    asm_t *t = save_module(svp);
    if (flags->level != -1) {
        t->CCflag = (uint32_t)flags->scout;
        t->estimate = (uint32_t)flags->estimate;
        int r = 0;
        bool any = false;
        for (savelist_node *n = list; n != nullptr; n = n->next) {
            t->since = n->asof;
            if (WALK_TRACE) debugprintf("%s() calling asm_save() ...\n", __func__);
            r = asm_save(svp, n->items);
            any = true;
        }
        t->estimate = 0;
        if (flags->scout && (!any || r != 5)) {
            if (WALK_TRACE) debugprintf("%s() Scout calling note_file_stdout(NULL) ...\n", __func__);
            note_file_stdout(nullptr, 2, 0, nullptr);
        }
    }
    state->estimate = svp->est_headers + svp->est_data;
    if (!Quit && flags->estimate && (flags->no_save || flags->verbose > 0)) {
        char prog[256];
        const char *who = flags->masquerade != nullptr ? flags->masquerade : program_name(prog, sizeof prog);
        const char *nl = flags->verbose >= 1 ? "\n" : "";
        const char *blank = flags->masquerade != nullptr ? "" : " ";
        const char *ss = name != nullptr && *name != nullptr ? *name : "";
        char records[32], head[BXR_AMOUNT_SIZE], data[BXR_AMOUNT_SIZE], total[BXR_AMOUNT_SIZE];
        snprintf(records, sizeof records, "%llu", (unsigned long long)svp->est_records);
        bxr_amount((svp->est_headers + 1023) / 1024, head);
        bxr_amount((svp->est_data + 1023) / 1024, data);
        bxr_amount((state->estimate + 1023) / 1024, total);
        msg_print(32477, 50000, MSG_DEST_STDERR, "%s%s:%s%s %s records %s header %s data\n", STX_KIND_TEXT,
                  nl, STX_KIND_PROGRAM, who, STX_KIND_TEXT, blank, STX_KIND_SAVESET, ss, STX_KIND_TEXT,
                  records, STX_KIND_TEXT, head, STX_KIND_TEXT, data);
        msg_print(0, 50000, MSG_DEST_STDERR, "%s%s:%s%s %s estimated\n", STX_KIND_TEXT, nl, STX_KIND_PROGRAM,
                  who, STX_KIND_TEXT, blank, STX_KIND_SAVESET, ss, STX_KIND_TEXT, total);
        bxr_t *b = get_bxr_t_varp();
        if (b->ssnchn != nullptr) {
            char bytes[32];
            snprintf(bytes, sizeof bytes, "%llu", (unsigned long long)svp->est_data);
            attrlist a = attrlist_build("estimated size", bytes, nullptr);
            attrlist_set(&a, "estimated record count", records);
            if (errinfo *e = job_send_notification(b->ssnchn, b->jobid, 0, a, 0)) {
                debugprintf("Failed to send job attribute list: %s\n", e->text != nullptr ? e->text : "");
                err_free(e);
            }
            attrlist_free(a);
        }
    }
    svp->ctx->xdrs = was_stream;
    svp->ctx = was;
    xdr_destroy(&count);
    if (WALK_TRACE) debugprintf("%s(): EXIT\n", __func__);
}

void statmess(const char *name, long seconds, uint64_t kbytes, uint64_t files, int64_t savetime,
              const save_flags *flags)
{
    char prog[256];
    const char *who = flags->masquerade != nullptr ? flags->masquerade : program_name(prog, sizeof prog);
    const char *display = name != nullptr ? name : "";
    const bool leveled = flags->level_name != nullptr;
    const char *level_prefix = leveled ? " level=" : " ";
    const char *level_word = leveled ? (is_block_incremental(display) ? "incr" : "full") : "";
    const char *comma = leveled ? "," : "";
    int w1 = 0, w2 = 0;
    if (flags->summary_width >= 1) {
        int fixed = (int)(strlen(level_prefix) + strlen(level_word) + strlen(comma) + strlen(who)) + 24 + 5;
        w2 = 13 - (int)strlen(level_word);
        w1 = flags->summary_width + 3 - fixed - w2;
        if (w1 < 0) {
            w1 = w2 = 0;
        } else {
            int d = (int)strlen(display) - w1;
            if (d >= 1) w2 = w2 - d > 0 ? w2 - d : 0;
        }
    }
    const char *prefix = "";
    if (flags->emittercnt > 0 && flags->streams_summary)
        prefix = "parallel save streams summary ";
    else if (flags->emit_only)
        prefix = "parallel save streams partial ";
    if (!(flags->emit_only && flags->verbose < 1)) {
        char approx[64], amount[BXR_AMOUNT_SIZE], count[32];
        snprintf(approx, sizeof approx, "%llu bytes approximately", (unsigned long long)(kbytes * 1024));
        bxr_amount(kbytes, amount);
        snprintf(count, sizeof count, "%llu", (unsigned long long)files);
        // the widths go into the text here: the message layer fills plain text slots only
        char named[SAVE_PATH_SIZE + 64], sized[BXR_AMOUNT_SIZE + 64], clock[32];
        snprintf(named, sizeof named, "%-*s", w1, display);
        snprintf(sized, sizeof sized, "%*s", w2, amount);
        snprintf(clock, sizeof clock, "%2.2ld:%2.2ld:%2.2ld", seconds / 3600, (seconds / 60) % 60,
                 seconds % 60);
        char counted[40];
        snprintf(counted, sizeof counted, "%6s", count);
        msg_print(0, 50000, MSG_DEST_STDERR, "%s%s%s: %s%s%s%s %s %s %s %s %s\n", STX_KIND_TEXT,
                  flags->verbose > 0 ? "\n" : "", STX_KIND_TEXT, prefix, STX_KIND_PROGRAM, who,
                  STX_KIND_SAVESET, named, STX_KIND_TEXT, level_prefix, STX_KIND_TEXT, level_word,
                  STX_KIND_TEXT, comma, STX_KIND_TEXT, approx, STX_KIND_TEXT, sized, STX_KIND_TEXT, clock,
                  STX_KIND_TEXT, counted, STX_KIND_TEXT, files == 1 ? "file" : "files");
    }
    if (flags->show_savetime) {
        const char *label = "completed savetime=";
        if (flags->emittercnt > 0 && flags->streams_summary)
            label = "parallel save streams summary savetime=";
        else if (flags->emit_only)
            label = "parallel save streams partial completed savetime=";
        char when[32];
        snprintf(when, sizeof when, "%lld", (long long)savetime);
        msg_print(0, 50000, MSG_DEST_STDERR, "%s%s\n", STX_KIND_TEXT, label, STX_KIND_TEXT, when);
    }
    fflush(stderr);
}
