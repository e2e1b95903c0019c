/*
** The save-file hooks of a save session and the cut-off check.
*/
#include "bxr/libasm/savefile.h"

#include "agent/common/agentbus/progress.h"
#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/bxrsvr/bxrdirect.h"
#include "bxr/lib/bxrsvr/bxrprog.h"
#include "bxr/lib/media/index.h"
#include "bxr/lib/media/mmd_save.h"
#include "bxr/lib/storage/bxrtext.h"
#include "bxr/lib/storage/dfsave.h"
#include "bxr/lib/storage/isave.h"
#include "bxr/libasm/clientattr.h"
#include "bxr/libasm/savestream.h"
#include "liblocal/debug.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_structext.h"

#include <string.h>
#include <time.h>

int sf_start(sfhead *hdr)
{
    bxr_sc *sc = bxr_getsc();
    if (hdr != &sc->sfhead) {
        sfhead_free(&sc->sfhead);
        sfhead_copy(&sc->sfhead, hdr);
    }
    sc->ss_files++;
    return 1;
}

namespace
{

// The media mark due after Mark_interval bytes: a mark record in immediate mode, else the stream is
// flushed and the daemon told the file count. A failure is reported and fails the save set, which ends
// the marks of that set, so each is reported once.
void send_mark(bxr_t *t, bxr_sc *sc)
{
    if (sc->isave != nullptr) {
        immediate_mark(t);
        return;
    }
    XDR *x = &sc->sc_xdrs;
    if (x->x_ops == nullptr || x->x_ops->x_control == nullptr || !xdr_control(x, XDR_CTL_FLUSH, nullptr)) {
        msg_print(4216, 55000, MSG_DEST_STDERR, "mm failed\n");
        sc->sc_error = 1;
        return;
    }
    errinfo *e = mm_mark(sc->bxr_mm_handle, sc->bxr_ssid, sc->ss_files);
    if (e != nullptr) {
        msg_print(4217, 55000, MSG_DEST_STDERR, "mm mark failed\n");
        err_print(e);
        err_free(e);
        sc->sc_error = 1;
    }
}

// A per-directory checkpoint is due at a directory, or at a record whose client attributes cannot be
// read (a record without any is not a reason).
bool directory_checkpoint(saverec *rec)
{
    if (rec->clientattr_len == 0 || rec->clientattr_val == nullptr) return false;
    uca *u = CA(alloc)();
    bool flush;
    if (CA(get)(rec, u)) {
        flush = CA(is_dir)(u) != 0;
    } else {
        msg_print(73961, 25002, MSG_DEST_STDERR, "Unable to decode client attributes.\n");
        flush = true;
    }
    CA(free)(u);
    return flush;
}

} // namespace

int sf_end(void)
{
    bxr_t *t = get_bxr_t_varp();
    bxr_sc *sc = &t->bxr_sc;
    uint64_t start = sc->sf_file_start;
    uint64_t length = sc->ss_size >= start ? sc->ss_size - start : 0;
    sc->sfhead.sf_saverec.sr_id = start;
    sc->sfhead.sf_saverec.sr_size = length;
    if (Debug > 1)
        debugprintf("off %llu len %llu file #%llu %s\n", (unsigned long long)start,
                    (unsigned long long)length, (unsigned long long)sc->ss_files,
                    sc->sfhead.sf_saverec.sr_filename != nullptr ? sc->sfhead.sf_saverec.sr_filename : "");
    sc->since_mark += length;
    if (sc->since_mark > Mark_interval) {
        if (!sc->no_marks && !t->dfa && !sc->sc_error && sc->bxr_mm_handle != nullptr) send_mark(t, sc);
        sc->since_mark = 0;
    }
    if (!sc->sc_stream_flag || sc->index_handle == nullptr || Quit) return 1;
    // A checkpoint comes before the record that completes it.
    idxrec6 *rec = &sc->sfhead.sf_saverec;
    bool chunk_flush = false;
    if (sc->cr_mode == 1) {
        chunk_flush = !t->dfa || df_can_flush(nullptr) || bxr_index_will_flush(rec);
        if (!chunk_flush && (Debug > 4 || (KpTrace & 0x10)))
            debugprintf("CPR with DFA: delaying index flush\n");
    } else if (sc->cr_mode == 2) {
        chunk_flush = bxr_index_will_flush(rec) != 0 || directory_checkpoint(rec);
    }
    if (chunk_flush) {
        errinfo *e = bxr_mm_chunk_flush();
        if (e != nullptr) {
            err_print(e);
            err_free(e);
            return 0;
        }
    }
    uint32_t before = index_buffer_space_left();
    errinfo *e = index_store(sc->index_handle, rec, 0);
    if (e != nullptr) {
        sc->index_error = 1;
        err_print(e);
        err_free(e);
        return 0;
    }
    // The first store of a checkpointing session learns what one record costs beyond its own length.
    if (sc->cr_mode != 0 && sc->index_reserve == 0) {
        uint64_t used = before >= index_buffer_space_left() ? before - index_buffer_space_left() : 0;
        uint64_t len = index_rec6_length(rec);
        if (used > len) sc->index_reserve = (uint32_t)(used - len);
    }
    if (chunk_flush && (e = bxr_index_xdr_flush()) != nullptr) {
        err_print(e);
        err_free(e);
        return 0;
    }
    return 1;
}

bool_t check_ss_cutoff(XDR *xdrs)
{
    (void)xdrs;
    bxr_sc *sc = bxr_getsc();
    if (sc->sc_error) return 0;
    if (sc->savetime == 0 || sc->ss_cutoff == 0 || sc->ss_size < sc->ss_cutoff) return 1;
    sc->sc_error = 1;
    msg_print(72829, 55000, MSG_DEST_STDERR, "Failed to continue save set: %s", STX_KIND_ERRTEXT,
              "save-set continuation is not available");
    return 0;
}

namespace
{

// The final "no more files" is left out for these: the appliance writer or a proxy ends the stream itself.
bool skip_final_bool(const bxr_t *t)
{
    attrlist al = t->dfa_si_attrs;
    if (al == nullptr) return t->end_by_proxy != 0;
    return attrlist_hasattr(al, "*wyt_backup", "Yes") && attrlist_hasattr(al, "*backup_device", "Dovrel");
}

} // namespace

int gen_ctxstatus(bxr_sc *sc, ctxstatus_v2 *st, int end_stream)
{
    bxr_t *t = get_bxr_t_varp();
    memset(st, 0, sizeof *st);
    bool failed = sc->sc_error != 0;
    if (end_stream) {
        XDR *x = &sc->sc_xdrs;
        bool has_ops = x->x_ops != nullptr;
        if (has_ops && x->x_ops->x_control != nullptr) xdr_control(x, XDR_CTL_BYTECOUNTER, nullptr);
        if (skip_final_bool(t)) {
            if (Debug >= 1)
                debugprintf("Not writing the final \"no_more_files\" bool for wyt backups to ZQR\n");
        } else {
            bool_t more = 0;
            if (!has_ops || !__krzm_xdr_bool(x, &more) || x->x_ops->x_control == nullptr ||
                !xdr_control(x, XDR_CTL_FLUSH, nullptr))
                failed = true;
        }
        if (!dfsave_done(sc, failed ? 0 : 1)) failed = true;
    }
    st->when = (int64_t)time(nullptr) - sc->ss_start_time;
    st->cs_nfiles = (int64_t)sc->ss_files;
    uint64_t kb = sc->ss_total_kb + (sc->ss_size + 1023) / 1024;
    if (sc->ss_total_kb != 0 || sc->ss_size > 2147483647u)
        st->cs_size = (uint64_t)(-(int64_t)kb);
    else
        st->cs_size = sc->ss_size;
    if (Debug >= 1 || (KpTrace & 1)) {
        char amount[BXR_AMOUNT_SIZE];
        debugprintf("%s:%s size %s, %lu file(s), took %3lu min %3lu sec\n", sc->bxr_idxname, sc->ss_name,
                    bxr_amount(kb, amount), (unsigned long)sc->ss_files, (unsigned long)(st->when / 60),
                    (unsigned long)(st->when % 60));
    }
    if (failed) sc->sc_error = 1;
    return failed ? 0 : 1;
}
