/*
** The save-file hooks of a save session, the cut-off check and continuation,
** the end status and output folders.
*/
#include "bxr/lib/bxrsvr/savefile.h"

#include "agentbase/agentbus/progress.h"
#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/bxrsvr/bxrdirect.h"
#include "bxr/lib/bxrsvr/sessopts.h"
#include "bxr/lib/media/bxrprog.h"
#include "bxr/lib/media/index.h"
#include "bxr/lib/media/mmd_save.h"
#include "bxr/lib/media/mmdb_ids.h"
#include "bxr/lib/media/snooze.h"
#include "bxr/lib/resdb/bxrtext.h"
#include "bxr/lib/savestream.h"
#include "bxr/lib/storage/clientattr.h"
#include "bxr/lib/storage/dfsave.h"
#include "bxr/lib/storage/isave.h"
#include "liblocal/debug.h"
#include "liblocal/kp_file.h"
#include "liblocal/kp_format.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_string.h"
#include "liblocal/kp_structext.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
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
    if (sc->since_mark > Mark_interval && !sc->in_cutoff) {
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

namespace
{

void (*Cont_wait)(unsigned int) = snooze;

const char *etext(const errinfo *e)
{
    return e != nullptr && e->text != nullptr ? e->text : "";
}

const char *saveset_name(const bxr_sc *sc)
{
    return sc->ss_fullname != nullptr ? sc->ss_fullname : sc->ss_name;
}

// The name of the first save set of the save: the count prefix of an earlier continuation is dropped.
const char *base_name(const bxr_sc *sc)
{
    const char *name = saveset_name(sc);
    if (sc->cont_count == 0 || name[0] != '<') return name;
    char prefix[16];
    snprintf(prefix, sizeof prefix, "<%u>", sc->cont_count);
    size_t n = strlen(prefix);
    return strncmp(name, prefix, n) == 0 ? name + n : name;
}

void free_ss(ss_t *ss)
{
    XDR x;
    memset(&x, 0, sizeof x);
    x.x_op = XDR_FREE;
    xdr_ss_t(&x, ss);
}

bool temporary(const errinfo *e)
{
    return e != nullptr && (e->code == MMD_RETRY_LATER_CODE || (e->code / 1000) % 10 == 3);
}

// The new save set from the media daemon; its id and time go into the save context.
errinfo *start_continued(bxr_t *t, bxr_sc *sc, const char *newname, uint64_t nfiles)
{
    int64_t newtime = sc->savetime + 1;
    ss_t ss;
    memset(&ss, 0, sizeof ss);
    ss.ss_level = (int32_t)sc->level;
    ss.ss_time = newtime;
    ss.ss_time2 = sc->ss_start_time;
    ss.ss_basetime = newtime;
    ss.ss_retent = sstime_absolute_to_offset(sc->ss_expiry, newtime);
    ss.ss_nfiles = nfiles;
    ss.ss_host = strdup(sc->bxr_idxname);
    ss.ss_name = strdup(newname);
    if (ss.ss_host == nullptr || ss.ss_name == nullptr) {
        free_ss(&ss);
        return err_set(ERR_TYPE_SYSTEM, ENOMEM);
    }
    attrlist attrs = nullptr;
    if (t->jobid != 0) {
        char buf[14];
        snprintf(buf, sizeof buf, "%u", t->jobid);
        attrlist_set(&attrs, "job id", buf);
    }
    ssid_t ssid = sc->bxr_ssid;
    errinfo *e;
    for (;;) {
        ssid = sc->bxr_ssid;
        e = attrs != nullptr ? mm_job_sstart(sc->bxr_mm_handle, &ss, 0, &ssid, attrs)
                             : mm_sstart(sc->bxr_mm_handle, &ss, 0, &ssid);
        if (!temporary(e)) break;
        if (Debug > 0)
            debugprintf("%s:%s continued mm_sstart retrying: %s\n", sc->bxr_idxname, newname, etext(e));
        // A cancelled save stops waiting for the daemon and fails with its last answer.
        if (Quit) break;
        Cont_wait(10);
        if (Quit) break;
        err_free(e);
    }
    attrlist_free(attrs);
    int64_t approved = ss.ss_time;
    free_ss(&ss);
    if (e != nullptr) {
        errinfo *r = msg_create(86959, e->code, "%s:%s continued save start failed: %s", STX_KIND_TEXT,
                                sc->bxr_idxname, STX_KIND_SAVESET, newname, STX_KIND_ERRTEXT, etext(e));
        err_free(e);
        return r;
    }
    dfile_info_t *dfi = static_cast<dfile_info_t *>(calloc(1, sizeof *dfi));
    if (dfi == nullptr) {
        int err = errno;
        char idtext[KPUI_STRING_SIZE];
        kpui_to_string(&ssid, idtext, 0);
        return msg_create(100349, 12000 + err, "Save-set ID '%s' for %s:%s continued save start failed: %s",
                          STX_KIND_TEXT, idtext, STX_KIND_TEXT, sc->bxr_idxname, STX_KIND_SAVESET, newname,
                          STX_KIND_ERRTEXT, strerror(err));
    }
    dfi->ssid = ssid;
    free(sc->sc_xdrs.x_public);
    sc->sc_xdrs.x_public = dfi;
    sc->bxr_ssid = ssid;
    sc->savetime = approved != 0 ? approved : newtime;
    if (Debug > 0) {
        char idtext[KPUI_STRING_SIZE];
        kpui_to_string(&ssid, idtext, 0);
        debugprintf("%s: continuing with ssid %s and save time %lld\n", newname, idtext,
                    (long long)sc->savetime);
    }
    return nullptr;
}

// Keeps the first failure of a continuation; a later one is what the caller gets, the earlier is posted.
void keep_error(errinfo **kept, errinfo *e)
{
    if (*kept != nullptr) {
        msg_post(MSG_DEST_STDERR, *kept);
        err_free(*kept);
    }
    *kept = e;
}

} // namespace

void sscont_set_wait(void (*wait)(unsigned int))
{
    Cont_wait = wait != nullptr ? wait : snooze;
}

errinfo *sscont(XDR *xdrs, int keep_rec)
{
    bxr_t *t = get_bxr_t_varp();
    bxr_sc *sc = &t->bxr_sc;
    if (sc->sc_error) {
        if (Debug > 0) debugprintf("sscont returning failure\n");
        sc->in_cutoff = 0;
        return nullptr;
    }
    if (Debug > 0)
        debugprintf("Doing cut off for %s at %llu bytes\n", saveset_name(sc),
                    (unsigned long long)sc->ss_size);
    sc->in_cutoff = 1;
    errinfo *err = nullptr;
    if (!sf_end()) {
        err = msg_create(72830, 5000, "Failed to truncate continued save set");
        sc->sc_error = 1;
    }
    char contname[128];
    format_contfilename(contname, sc->savetime, &sc->bxr_ssid);
    if (Debug > 0)
        debugprintf("%s: save set size is %llu, %llu file(s)\n", saveset_name(sc),
                    (unsigned long long)sc->ss_size, (unsigned long long)sc->ss_files);
    uint64_t nfiles = sc->ss_files;
    sc->ss_total_files += sc->ss_files;
    sc->ss_total_kb += (sc->ss_size + 1023) / 1024;
    sc->ss_total_size += sc->ss_size;
    sc->ss_size = 0;
    sc->ss_files = 0;
    if (xdrs->x_ops == nullptr || xdrs->x_ops->x_control == nullptr ||
        !xdr_control(xdrs, XDR_CTL_FLUSH, nullptr)) {
        keep_error(&err, err_set(ERR_TYPE_SYSTEM, errno != 0 ? errno : EIO));
        sc->sc_error = 1;
        sc->in_cutoff = 0;
        return err;
    }
    if (Debug > 0)
        debugprintf("%s: total size is %llu KB, %llu files, continuing\n", saveset_name(sc),
                    (unsigned long long)sc->ss_total_kb, (unsigned long long)sc->ss_total_files);
    std::string newname(1, '<');
    newname += std::to_string(sc->cont_count + 1);
    newname += '>';
    newname += base_name(sc);
    sc->cont_count++;
    errinfo *e = start_continued(t, sc, newname.c_str(), nfiles);
    if (e != nullptr) {
        keep_error(&err, e);
        sc->sc_error = 1;
        sc->in_cutoff = 0;
        return err;
    }
    kp_strlcpy(sc->ss_name, newname.c_str(), sizeof sc->ss_name);
    free(sc->ss_fullname);
    sc->ss_fullname = strndup(newname.c_str(), BXR_SS_FULLNAME_MAX);
    // In immediate mode the new save set gets the chunk file and slots of a fresh start before the
    // continued record is written.
    if (sc->isave != nullptr && !isave_continue(t)) {
        keep_error(&err, msg_create(42659, 55000, "failed to reestablish immediate save context"));
        sc->sc_error = 1;
        sc->in_cutoff = 0;
        return err;
    }
    // The rest of the current file follows under a continued record, which is no file of its own.
    saverec *sr = &sc->sfhead.sf_saverec;
    __krzm_xdr_free(xdr_osaverec_proc, sr);
    memset(sr, 0, sizeof *sr);
    sr->sr_filename = strdup(contname);
    (void)keep_rec; // the record is the save context's own copy either way
    sr->sr_catype = SR_CATYPE_CONTINUED;
    if (sr->sr_filename != nullptr && xdr_sfhead(xdrs, &sc->sfhead)) {
        if (sc->ss_total_files > 0) sc->ss_total_files--;
        if (err != nullptr) sc->sc_error = 1;
    } else {
        keep_error(&err, nullptr);
        err = msg_create(72831, 25001, "Failed to XDR encode arguments for continued save set");
        sc->sc_error = 1;
    }
    sc->in_cutoff = 0;
    if (err != nullptr) sc->sc_error = 1;
    return err;
}

bool_t check_ss_cutoff(XDR *xdrs)
{
    bxr_t *t = get_bxr_t_varp();
    bxr_sc *sc = &t->bxr_sc;
    if (sc->sc_error) return 0;
    if (t->dfa || t->no_ss_cutoff || sc->savetime == 0 || sc->ss_cutoff == 0 || sc->ss_size < sc->ss_cutoff)
        return 1;
    errinfo *e = sscont(xdrs, 0);
    if (e != nullptr) {
        msg_print(72829, e->code, MSG_DEST_STDERR, "Failed to continue save set: %s", STX_KIND_ERRTEXT,
                  etext(e));
        err_free(e);
        return 0;
    }
    return sc->sc_error ? 0 : 1;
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
    st->cs_nfiles = (int64_t)(sc->ss_files + sc->ss_total_files);
    uint64_t kb = sc->ss_total_kb + (sc->ss_size + 1023) / 1024;
    if (sc->ss_total_kb != 0 || sc->ss_size > 2147483647u)
        st->cs_size = (uint64_t)(-(int64_t)kb);
    else
        st->cs_size = sc->ss_size;
    if (Debug >= 1 || (KpTrace & 1)) {
        char amount[BXR_AMOUNT_SIZE];
        debugprintf("%s:%s size %s, %lu file(s), took %3lu min %3lu sec\n", sc->bxr_idxname, sc->ss_name,
                    bxr_amount(kb, amount), (unsigned long)st->cs_nfiles, (unsigned long)(st->when / 60),
                    (unsigned long)(st->when % 60));
    }
    if (failed) sc->sc_error = 1;
    return failed ? 0 : 1;
}

errinfo *make_output_dir_path(const char *name, const char *folder, char *buf, size_t size)
{
    if (name == nullptr || name[0] == '\0' || folder == nullptr || folder[0] == '\0' || buf == nullptr)
        return err_set(ERR_TYPE_SYSTEM, EINVAL);
    char converted[OUTPUT_NAME_AREA];
    size_t len = colon_to_bang_copy(name, converted, sizeof converted);
    if (len > OUTPUT_NAME_AREA - 1)
        return msg_create(125501, 52000,
                          "Name '%s' has length %d which is larger than the maximum allowed (%d).\n",
                          STX_KIND_TEXT, name, STX_KIND_INT, std::to_string(len).c_str(), STX_KIND_INT,
                          std::to_string(OUTPUT_NAME_AREA - 1).c_str());
    int n = kp_snprintf(buf, size, "%s%c%s", folder, '/', converted);
    if (n < 0) return msg_create(125502, 52000, "Output error occured.\n");
    if ((size_t)n >= size)
        return msg_create(
            125503, 52000, "Output path has length %d which is larger than the maximum allowed (%d).\n",
            STX_KIND_INT, std::to_string(n).c_str(), STX_KIND_INT, std::to_string(size).c_str());
    if (!kp_mkdirpath(buf, 0755)) {
        int err = errno;
        return msg_create(85517, 12000, "Unable to create directory '%s': %s\n", STX_KIND_PATH, buf,
                          STX_KIND_ERRTEXT, strerror(err));
    }
    return nullptr;
}
