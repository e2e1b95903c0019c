/*
** The direct save of a backup server session.
*/
#include "bxr/lib/bxrsvr/bxrdirect.h"

#include "bxr/lib/bxr_i18n.h"
#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/bxrdirs.h"
#include "bxr/lib/bxrsvr/bxrindex.h"
#include "bxr/lib/bxrsvr/bxrsession.h"
#include "bxr/lib/bxrsvr/savefile.h"
#include "bxr/lib/media/mmd.h"
#include "bxr/lib/media/mmd_recover.h"
#include "bxr/lib/media/mmd_save.h"
#include "bxr/lib/media/mmdb_rec.h"
#include "bxr/lib/media/sessattr.h"
#include "bxr/lib/rap/bxr_auth.h"
#include "bxr/lib/resdb/sesswait.h"
#include "bxr/lib/storage/dfsave.h"
#include "bxr/lib/storage/isave.h"
#include "liblocal/debug.h"
#include "liblocal/kp_hostcache.h"
#include "liblocal/kp_kpui.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_structext.h"
#include "rpc/lib/clnt_tcp.h"
#include "rpc/lib/xdr.h"
#include "rpc/lib/xdr_fr.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <strings.h>

namespace
{

// Set by mm_clonestart in start_data_path and read back through bxr_clone_id. Each thread has its
// own value, which is 0 until a clone session starts there, so ask for it on the thread that did
// the setup.
thread_local uint32_t clone_id;

// Makes a text fit for a %s argument: both null and the empty text come out as "?", so a message
// shows that the value was absent.
const char *nz(const char *s)
{
    return s != nullptr && s[0] != '\0' ? s : "?";
}

const char *etext(const errinfo *e)
{
    return e != nullptr && e->text != nullptr ? e->text : "";
}

const char *first_value(attrlist list, const char *name)
{
    attr *a = attrlist_find(list, name);
    return a != nullptr && a->values != nullptr ? a->values->text : nullptr;
}

// Matches error codes from 20000 to 29999 whose last three digits are 010. For example 23010 %
// 1000 is 10 and matches, while 23110 gives 110 and does not. Null is no match, so callers may
// pass the result of a successful call.
bool no_checkpoint_restart(const errinfo *e)
{
    return e != nullptr && e->code >= 20000 && e->code <= 29999 && e->code % 1000 == 10;
}

// Adapts the client's progress callback to the session's own callout: userdata is the bxr_callout
// that install_callout registered. A callout without a function is passed over, and 0 is returned
// in either case.
int progress_trampoline(struct timeval *, void *userdata)
{
    bxr_callout *c = static_cast<bxr_callout *>(userdata);
    if (c->fn) c->fn(c->arg);
    return 0;
}

// Does nothing without a connected client or a callout function. The address of c goes along as
// the callback's userdata, so the callout record must stay in place for as long as the client can
// report progress.
void install_callout(mm_handle *h, bxr_callout *c)
{
    if (h == nullptr || h->clnt == nullptr || c->fn == nullptr) return;
    struct clnttcp_progress p = {(long)c->interval_sec, (long)c->interval_usec, progress_trampoline, c};
    CLNT_CONTROL(h->clnt, CLSET_PROGRESS, (char *)&p);
}

errinfo *no_memory()
{
    return err_set(1, 12);
}

// Runs the record's own XDR routine in free mode, which releases the heap texts inside ss but not
// ss itself. That is why the caller has to fill the texts with heap copies and never with borrowed
// pointers.
void free_ss(ss_t *ss)
{
    XDR x;
    memset(&x, 0, sizeof x);
    x.x_op = XDR_FREE;
    xdr_ss_t(&x, ss);
}

// The clone session or the save set with its data path.
errinfo *start_data_path(bxr_t *t, attrlist *list, bool *clone)
{
    bxr_sc *sc = &t->bxr_sc;
    mm_handle *h = sc->bxr_mm_handle;
    *clone = false;
    // Either attribute selects a clone session. That branch returns without a save-set id,
    // direct-access record or XDR stream, so nothing below this block is set up for a clone.
    if (attrlist_hasattr(*list, "Enhanced cloning", "Yes") ||
        attrlist_hasattr(*list, "rec2save operation type", "clone")) {
        if (!t->si_mode)
            mm_wait_for_available_session(t->bxr_server, h->host, (uint32_t)h->vers,
                                          first_value(*list, "volume pool"), nullptr, 60);
        errinfo *e = mm_clonestart(h, *list, &clone_id);
        if (e != nullptr) {
            if (KP_DEBUG_ON(1))
                debugprintf("Unable to start clone session with bxrmmd on %s: %s\n", nz(h->host), etext(e));
            return e;
        }
        *clone = true;
        return nullptr;
    }
    sc->ss_start_time = (int64_t)time(nullptr);
    if (!t->si_mode) {
        // A job id the caller already put in the list wins over the session's own. The longest
        // value, 4294967295, takes 10 digits and a terminator, so it fits the buffer.
        if (t->jobid != 0 && attrlist_find(*list, "job id") == nullptr) {
            char buf[14];
            snprintf(buf, sizeof buf, "%u", t->jobid);
            attrlist_set(list, "job id", buf);
        }
        mm_wait_for_available_session(t->bxr_server, h->host, (uint32_t)h->vers, nullptr, nullptr, 60);
    }
    if (KP_DEBUG_ON(4)) {
        debugprintf("Calling mm_job_sstart() with iattrs:\n>>>\n");
        for (attrlist a = *list; a != nullptr; a = a->next)
            debugprintf("%s: %s\n", a->name, a->values != nullptr ? a->values->text : "");
        debugprintf("\n<<<\n");
    }
    ss_t ss;
    memset(&ss, 0, sizeof ss);
    ss.ss_level = (int32_t)sc->level;
    ss.ss_time = sc->savetime;
    // The record is the media layer's to rewrite: its texts are heap copies, freed with it.
    ss.ss_host = strdup(sc->bxr_idxname);
    ss.ss_name = strdup(sc->ss_fullname != nullptr ? sc->ss_fullname : sc->ss_name);
    if (ss.ss_host == nullptr || ss.ss_name == nullptr) {
        free_ss(&ss);
        return no_memory();
    }
    // Stays at the "no save set" value unless mm_job_sstart fills it in.
    ssid_t ssid = Not_kpui;
    errinfo *e = mm_job_sstart(h, &ss, sc->ss_start_time, &ssid, *list);
    // The media layer may change the save time in the record, so it is taken out before the record
    // is freed and becomes the session's savetime only once the start has succeeded.
    int64_t approved = ss.ss_time;
    free_ss(&ss);
    if (e != nullptr) {
        if (KP_DEBUG_ON(1))
            debugprintf("Unable to start save session with bxrmmd on %s: %s\n", nz(h->host), etext(e));
        return e;
    }
    sc->savetime = approved;
    sc->bxr_ssid = ssid;
    // The direct-access information begins with the save-set id; a zeroed record lets the client-direct
    // layer take it over as its own.
    dfile_info_t *dfi = static_cast<dfile_info_t *>(calloc(1, sizeof *dfi));
    if (dfi == nullptr) return no_memory();
    dfi->ssid = ssid;
    // Drops the record a previous setup may have left. x_public must therefore hold either null or
    // a heap block at this point.
    free(sc->sc_xdrs.x_public);
    sc->sc_xdrs.x_public = dfi;

    char idtext[KPUI_STRING_SIZE];
    kpui_to_string(&ssid, idtext, 0);
    int choice = bxr_dfa_choice(first_value(*list, "DIRECT_ACCESS"));
    bool dfa = false;
    // "No" skips the direct path unless si_mode is set. With no value, a failed dfsave_setup falls
    // through to the local or traditional writer below; with "Yes", or in si_mode, the same
    // failure ends the setup with an error.
    if (choice != BXR_DFA_NO || t->si_mode) {
        dfa = dfsave_setup(sc, *list, &ssid) != 0;
        if (!dfa && (choice == BXR_DFA_REQUIRED || t->si_mode))
            return msg_create(
                86929, 55000,
                "%s:%s: Unable to perform backup for save-set ID '%s' with %s=%s, check device and "
                "pool configuration to enable Client direct.",
                STX_KIND_TEXT, nz(sc->bxr_idxname), STX_KIND_SAVESET, nz(sc->ss_name), STX_KIND_TEXT, idtext,
                STX_KIND_TEXT, do_lookup_i18n_rname("DIRECT_ACCESS"), STX_KIND_TEXT, "Yes");
    }
    XDR *x = &sc->sc_xdrs;
    if (dfa) {
        // The client-direct record offers no direct commit here: always the appliance writer.
        void *keep = x->x_public;
        // x_public is held in keep across the create call and put back on both outcomes, so the
        // direct-access record stays reachable, and can be freed, whatever the call does to the
        // stream.
        if (!xdrfr_create(x, nullptr, bxr_zqchunk, 0)) {
            x->x_public = keep;
            if (KP_DEBUG_ON(1))
                debugprintf("%s:%s: Unable to create XDR for DFA\n", nz(sc->bxr_idxname), nz(sc->ss_name));
            return no_memory();
        }
        x->x_public = keep;
        // Also read by bxr_mm_chunk_flush, which flushes a direct stream twice.
        t->dfa = 1;
        t->no_ss_cutoff = 1;
        if (KP_DEBUG_ON(1))
            debugprintf("Using DFA backup for save-set ID '%s' (%s:%s).\n", idtext, nz(sc->bxr_idxname),
                        nz(sc->ss_name));
    } else if ((h->host == nullptr || is_myname(h->host)) && isave_setup(&ssid)) {
        // Reached only when the storage node is this machine, or has no host name, and isave_setup
        // accepted the save set. From here a failure has to undo that setup with isave_cleanup.
        void *keep = x->x_public;
        if (!xdrfr_create(x, nullptr, bxr_ichunk, 0)) {
            x->x_public = keep;
            isave_cleanup(t);
            return no_memory();
        }
        x->x_public = keep;
        if (KP_DEBUG_ON(1))
            debugprintf("Using immediate backup for save-set ID '%s' (%s:%s).\n", idtext, nz(sc->bxr_idxname),
                        nz(sc->ss_name));
    } else {
        // The chunk buffer is allocated once and kept in the session for reuse.
        // traditional_chunk_refill hands this same buffer back after each chunk.
        if (sc->start_cb_data == nullptr &&
            (sc->start_cb_data = static_cast<char *>(malloc(BXR_CHUNK_SIZE))) == nullptr)
            return no_memory();
        void *keep = x->x_public;
        if (!xdrfrw2_create(x, nullptr, traditional_chunk_refill)) {
            x->x_public = keep;
            return no_memory();
        }
        x->x_public = keep;
        if (KP_DEBUG_ON(1))
            debugprintf("Using traditional backup for save-set ID '%s' (%s:%s).\n", idtext,
                        nz(sc->bxr_idxname), nz(sc->ss_name));
    }
    // Gives the stream the address of ss_size, the total that bxr_mm_chunk_flush reports with each
    // checkpoint. Streams without a control operation are skipped.
    if (x->x_ops != nullptr && x->x_ops->x_control != nullptr)
        xdr_control(x, XDR_CTL_BYTECOUNTER, &sc->ss_size);
    return nullptr;
}

} // namespace

// Outside si_mode, or with no session record, the credentials and service parameters come from
// acquire_kp_authgen_cred. In si_mode no credentials are fetched: creds stays null and svc gets
// only copies of the host and the attributes. Both outputs are cleared first, and the caller frees
// what it receives.
errinfo *acquire_mm_binding(const char *server, CLIENT *clnt, const char *service, attrlist attrs,
                            kp_authgen_cred **creds, krzmsvc_parms **svc)
{
    *creds = nullptr;
    *svc = nullptr;
    bxr_t *t = get_bxr_t_varp();
    if (t == nullptr || !t->si_mode)
        return acquire_kp_authgen_cred(server, clnt, service, attrs, -1, nullptr, nullptr, KRZM_FLAVOURS_ALL,
                                       creds, svc);
    krzmsvc_parms *p = static_cast<krzmsvc_parms *>(calloc(1, sizeof *p));
    if (p == nullptr) return no_memory();
    if (server != nullptr && (p->ksp_host = strdup(server)) == nullptr) {
        free(p);
        return no_memory();
    }
    p->ksp_attrs = attrlist_dup(attrs);
    *svc = p;
    return nullptr;
}

// Letter case is ignored. Null and texts other than yes or no, such as "auto", mean: try direct
// access, but carry on without it.
int bxr_dfa_choice(const char *value)
{
    if (value == nullptr) return BXR_DFA_FALLBACK;
    if (strcasecmp(value, "Yes") == 0) return BXR_DFA_REQUIRED;
    if (strcasecmp(value, "No") == 0) return BXR_DFA_NO;
    return BXR_DFA_FALLBACK;
}

uint32_t bxr_clone_id(void)
{
    return clone_id;
}

// Connects to the storage node, then starts the save set or clone and its data path. The server
// connection is closed only at the very end, so on an error the caller still has it for a save
// through the server. Every failure after the connect ends the media session first. The session
// record must exist, since it is used unchecked.
errinfo *bxr_direct_save_setup(const char *client, const char *ssname, uint32_t ns, uint32_t mode,
                               int64_t expiry, uint32_t level, attrlist *list, uint32_t index_mode,
                               int64_t browse_time)
{
    bxr_t *t = get_bxr_t_varp();
    bxr_sc *sc = &t->bxr_sc;
    // 1.
    attrlist sess = attrlist_dup(*list);
    errinfo *e = bxr_info2attrs((int)mode, (int)ns, client, ssname, sc->savetime, (int)level, expiry,
                                sc->ss_esize, (int)index_mode, t->bxr_server, nullptr, browse_time, &sess);
    if (e != nullptr) {
        attrlist_free(sess);
        return e;
    }
    // 2.
    attrlist battrs = nullptr;
    if (!t->si_mode) {
        krzmauth_parms out;
        memset(&out, 0, sizeof out);
        e = krzm_parms(t->bxr_server, t->bxr_clnt, "bxrmmd", sess, -1, nullptr, &out);
        // Freed before the result is looked at, so success and failure both release it.
        attrlist_free(sess);
        if (e != nullptr) return e;
        battrs = out.attrs;
        // Detaches the returned attributes so that freeing the rest of out leaves battrs intact.
        out.attrs = nullptr;
        free_krzmauth_parms(&out);
    } else {
        // Here battrs takes over the copy itself, so it must not be freed a second time as sess.
        // The three settings below stand in for the answer that krzm_parms gives in the other
        // branch.
        battrs = sess;
        attrlist_set(&battrs, "store index entries", "Yes");
        attrlist_set(&battrs, "immedate mode", "No");
        attrlist_set(&battrs, "volume pool", "Default");
    }
    // 3.
    if (index_mode == 1) {
        attrlist_set(&battrs, "store index entries", "No");
        sc->sc_stream_flag = 0;
    } else if (index_mode == 2) {
        attrlist_set(&battrs, "store index entries", "Yes");
        sc->sc_stream_flag = 1;
    } else {
        const char *v = first_value(battrs, "store index entries");
        sc->sc_stream_flag = v != nullptr && strcmp(v, "No") == 0 ? 0 : 1;
    }
    // 4.
    if (attrlist_hasattr(battrs, "immedate mode", "Yes")) Use_immediate = 1;
    // Applied last, so it wins even when the attributes ask for immediate mode.
    if (Do_not_use_immediate) Use_immediate = 0;
    // 5.
    kp_authgen_cred *creds = nullptr;
    krzmsvc_parms *svc = nullptr;
    e = acquire_mm_binding(t->bxr_server, t->bxr_clnt, "bxrmmd", battrs, &creds, &svc);
    if (e != nullptr) {
        if (KP_DEBUG_ON(1))
            debugprintf("Failed to acquire user credentials for direct save bxrmmd auth: %s\n", etext(e));
        attrlist_free(battrs);
        return e;
    }
    // 6.
    e = mm_pconn(&sc->bxr_mm_handle, svc, creds, 1);
    // The credentials are finished with after the connect attempt, whatever its result. svc has to
    // live a little longer, because the failure message names its host.
    free_kp_authgen_cred_list(creds);
    if (e != nullptr) {
        e = msg_create(152632, e->code, "Failed to connect to storage node on %s: %s", STX_KIND_HOST,
                       nz(svc->ksp_host), STX_KIND_ERRINFO, e);
        free_krzmsvc_parms(svc);
        attrlist_free(battrs);
        // A failed connect can still leave a handle behind, hence the check.
        if (sc->bxr_mm_handle != nullptr) mm_exit(&sc->bxr_mm_handle);
        return e;
    }
    // 7.
    free_krzmsvc_parms(svc);
    install_callout(sc->bxr_mm_handle, &t->callout);
    // 8.
    if (sc->sc_stream_flag) {
        // Only a session that streams index entries needs this. On failure the media session is
        // ended here because the caller gets no open session back.
        e = krzm_index_auth(t, battrs, BXR_INDEX_SAVE);
        if (e != nullptr) {
            attrlist_free(battrs);
            mm_exit(&sc->bxr_mm_handle);
            return e;
        }
    }
    // 9.
    if (attrlist_hasattr(battrs, "Checkpoint enabled", "Enabled")) {
        kpui_t zero;
        memset(&zero, 0, sizeof zero);
        // A trial update with an all-zero id and zero counts, made before any save set exists. It
        // finds out early whether the node accepts checkpoints, instead of at the first
        // bxr_mm_chunk_flush.
        e = mm_cr_update(sc->bxr_mm_handle, zero, 0, 0);
        if (e != nullptr) {
            if (no_checkpoint_restart(e))
                e = msg_create(101346, 52000,
                               "Storage node '%s' does not support checkpoint restart functionality.",
                               STX_KIND_HOST, nz(sc->bxr_mm_handle->host));
            attrlist_free(battrs);
            index_destroy();
            mm_exit(&sc->bxr_mm_handle);
            return e;
        }
    }
    // 10.
    attrlist_free(battrs);
    // Must be cleared for each session: while it is set, traditional_chunk_refill silently drops
    // data.
    sc->sc_error = 0;
    sc->bxr_ssid = Not_kpui;
    sc->ss_size = 0;
    // Only a block save of this session sets the size of an image written beside its stream.
    get_bxr_t_varp()->dfa_save_size_valid = 0;
    sc->since_mark = 0;
    // Releases the header of an earlier session before the fields are zeroed; in the other order
    // its memory would be lost.
    sfhead_free(&sc->sfhead);
    memset(&sc->sfhead, 0, sizeof sc->sfhead);
    // 11 to 17.
    bool clone = false;
    e = start_data_path(t, list, &clone);
    if (e != nullptr) {
        if (KP_DEBUG_ON(1)) debugprintf("mmsave setup failed: %s\n", etext(e));
        index_destroy();
        mm_exit(&sc->bxr_mm_handle);
        // The save set may have been started before the refusal: its id and direct-access copy go
        // with the media session, so that a fall-back through the server holds none of them.
        free(sc->sc_xdrs.x_public);
        // Null matters here, because the next start_data_path frees whatever x_public holds.
        sc->sc_xdrs.x_public = nullptr;
        sc->bxr_ssid = Not_kpui;
        return e;
    }
    // 18.
    t->session_open = 1;
    sc->sf_header_fn = sf_start;
    sc->sf_end_fn = sf_end;
    // With the media session open, the server connection is no longer needed. Closing it any
    // earlier would take away the fall-back through the server.
    if (t->bxr_clnt != nullptr) clnt_destroy_with_auth(&t->bxr_clnt);
    t->bxr_clnt = nullptr;
    t->bxr_cid = BXR_CID_NONE;
    return nullptr;
}

// Sends the filled buffer, plus an optional second piece, as one chunk and returns the session
// buffer with its full size for the next round. A null buf counts as zero bytes. A failed send is
// printed once and sets sc_error; later chunks are then discarded while the writer still gets a
// buffer, so callers have to check sc_error to learn of the loss.
char *traditional_chunk_refill(XDR *xdrs, char *buf, unsigned int *len, const char *buf2, unsigned int len2)
{
    (void)xdrs;
    bxr_t *t = get_bxr_t_varp();
    bxr_sc *sc = &t->bxr_sc;
    unsigned int n = buf != nullptr ? *len : 0;
    if (!sc->sc_error && (n != 0 || len2 != 0)) {
        mm_chunk2_t c = {sc->bxr_ssid, buf, n, buf2, len2};
        errinfo *e = mm_chunk2(sc->bxr_mm_handle, &c);
        if (e != nullptr) {
            sc->sc_error = 1;
            err_print(e);
            err_free(e);
        }
    }
    *len = BXR_CHUNK_SIZE;
    return sc->start_cb_data;
}

// Pushes buffered data out first and only then records the checkpoint, so the file count and size
// sent to the node do not run ahead of the data. Any failure after the session lookup sets
// sc_error, which also stops further traditional chunks.
errinfo *bxr_mm_chunk_flush(void)
{
    bxr_t *t = get_bxr_t_varp();
    if (t == nullptr) return err_set(1, 22);
    bxr_sc *sc = &t->bxr_sc;
    bool from_flush = true;
    errinfo *e = bxr_mm_xdr_flush();
    if (e == nullptr && t->dfa) e = bxr_mm_xdr_flush();
    if (e == nullptr) {
        from_flush = false;
        if (sc->bxr_mm_handle == nullptr)
            e = msg_create(71485, 55180, "Invalid mm handle");
        else
            e = mm_cr_update(sc->bxr_mm_handle, sc->bxr_ssid, sc->ss_files, sc->ss_size);
    }
    if (e == nullptr) return nullptr;
    sc->sc_error = 1;
    if (no_checkpoint_restart(e)) {
        // The handle is not null when it is read here: the "Invalid mm handle" error carries code
        // 55180, outside the range no_checkpoint_restart accepts, so it never gets this far.
        const char *host = from_flush ? "Unknown" : nz(sc->bxr_mm_handle->host);
        err_free(e);
        e = msg_create(101346, 55000, "Storage node '%s' does not support checkpoint restart functionality.",
                       STX_KIND_HOST, host);
    }
    return e;
}

errinfo *bxr_index_xdr_flush(void)
{
    return index_xdr_flush(get_bxr_t_varp()->bxr_sc.index_handle);
}

// Tells whether adding rec would leave less than the reserve free in the index buffer. With a
// reserve of 100 and a record of 60 bytes, 159 bytes left gives 1 and 160 gives 0. A reserve of 0
// always answers 1, and a null record 0.
int bxr_index_will_flush(const idxrec6 *rec)
{
    if (rec == nullptr) return 0;
    uint32_t reserve = get_bxr_t_varp()->bxr_sc.index_reserve;
    if (reserve == 0) return 1;
    return index_buffer_space_left() < reserve + index_rec6_length(rec) ? 1 : 0;
}

errinfo *bxr_get_last_file_by_time(int64_t t, idxrec6 **rec)
{
    bxr_sc *sc = &get_bxr_t_varp()->bxr_sc;
    // *rec must be null on entry, so a record the caller still holds is not overwritten and lost.
    // An index stream must be open too.
    if (sc->index_handle == nullptr || rec == nullptr || *rec != nullptr) return err_set(1, 22);
    return index_get_last_rec6(sc->index_handle, t, rec);
}
