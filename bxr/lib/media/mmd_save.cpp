/*
** Save sessions with the media daemon: start, chunk records, marks,
** checkpoint updates, keep-alives, the send that ends a save set and the
** status reports, with their server-independent counterparts kept in the
** appliance-kept index.
*/
#include "bxr/lib/media/mmd_save.h"

#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/media/index_zq.h"
#include "bxr/lib/media/mmd_clnt.h"
#include "bxr/lib/media/mmdb_clone.h"
#include "bxr/lib/media/zqindex_lookup.h"
#include "bxr/lib/media/zqmmdb.h"
#include "bxr/lib/media/zqrecdb.h"
#include "bxr/lib/rap/mmdb_xdrutil.h"
#include "liblocal/debug.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_structext.h"

#include <errno.h>
#include <inttypes.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

using mmdbxdr::thunk;

namespace
{

#define SAVE_DEBUG(n, ...)                                                                                   \
    do {                                                                                                     \
        if (KP_DEBUG_ON(n)) debugprintf(__VA_ARGS__);                                                        \
    } while (0)

enum clnt_stat last_status(CLIENT *c)
{
    struct rpc_err e;
    memset(&e, 0, sizeof e);
    CLNT_GETERR(c, &e);
    return e.re_status;
}

void sleep_ms(int ms)
{
    poll(nullptr, 0, ms);
}

// A failed start: a time-out asks the caller to retry later.
errinfo *start_call_error(mm_handle *h, bool say_other)
{
    errinfo *e = mm_handle_error(h);
    if (e->code % 1000 == RPC_TIMEDOUT) {
        SAVE_DEBUG(1, "mm_sstart RPC timeout...\n");
        e->code = MMD_RETRY_LATER_CODE;
    } else if (say_other) {
        SAVE_DEBUG(1, "mm_sstart RPC error: %s...\n", e->text != nullptr ? e->text : "");
    }
    return e;
}

// The reply of a save-set start: its error for statuses 1 and 2, else the new id in place.
errinfo *start_reply(mm_handle *h, sstart_reply *r, ss_t *ss, ssid_t *ssid)
{
    errinfo *e = nullptr;
    if (r->status != MM_SUCCESS) {
        e = err_dup(&r->err);
        if (r->status == MM_RETRY) e->code = MMD_RETRY_LATER_CODE;
    } else {
        *ssid = r->ssid;
        ss->ss_ssid = r->ssid;
        ss->ss_time = r->savetime;
        if (h->clone_mode == 0) CLNT_CONTROL(h->clnt, CLSET_XDR_STATS, (void *)"mm_clnt");
    }
    __krzm_xdr_free(thunk<sstart_reply, xdr_sstart_reply>, r);
    return e;
}

errinfo *si_sstart(ss_t *ss, ssid_t *ssid)
{
    errinfo *e = index_sst_store(get_bxr_t_varp()->bxr_sc.index_handle, ss);
    *ssid = ss->ss_ssid;
    return e;
}

// The end of a server-independent save: the save-set record in the appliance-kept index is completed.
errinfo *si_end_of_save()
{
    bxr_t *t = get_bxr_t_varp();
    index_handle *ix = t->bxr_sc.index_handle;
    int64_t savetime = t->bxr_sc.savetime;
    ss_lst *l = nullptr;
    errinfo *e = index_lookup_ss_db_zq(ix, nullptr, savetime, &l);
    if (e != nullptr) return e;
    if (l == nullptr || l->ss == nullptr) {
        zq_free_ss_list(l);
        return msg_create(116706, 55000, "The save set could not be found in the indexes.\n");
    }
    ss_t *ss = l->ss;
    ss->ss_nfiles = t->bxr_sc.ss_files;
    ss->ss_endtime = (int64_t)time(nullptr);
    ss->ss_flags |= 0x4;
    ss->ss_size = t->bxr_sc.ss_size + (t->end_by_proxy ? 0 : MMD_XDR_BOOL_SIZE);
    // A block save writes its image client-direct, beside the session's stream: the save set
    // holds the image, or a recovery would take it for an empty one.
    if (t->dfa_save_size_valid) ss->ss_size = t->dfa_save_size;
    uint64_t orig = 0, before = 0, after = 0;
    e = index_get_stats_zq(ix, &orig, &before, &after);
    if (e != nullptr) {
        zq_free_ss_list(l);
        return e;
    }
    t->si_post_comp_size = after;
    if (!mdb_add_clone_zq_stats_to_ss(ss, savetime, orig, before, after)) {
        zq_free_ss_list(l);
        return msg_create(190204, 55000, "Failed to add dedup stats.\n");
    }
    if (t->retention_lock_time != 0) {
        errinfo *le = mm_si_set_zq_retention_lock();
        if (le != nullptr) {
            msg_print(0, 50000, MSG_DEST_STDERR, "Unable to set the Dovrel retention lock: %s.\n",
                      STX_KIND_ERRTEXT, le->text != nullptr ? le->text : "");
            err_free(le);
        } else {
            char text[24];
            snprintf(text, sizeof text, "%" PRId64, t->retention_lock_time);
            attrlist_set(&ss->ss_al, MMD_SI_RETENTION_ATTR, text);
        }
    }
    e = index_update_ss_zq(ix, ss);
    zq_free_ss_list(l);
    return e;
}

// A reply status of 2 to a send: wait and try again, or fail at once.
template <class A, class R, class Call>
errinfo *send_loop(mm_handle *h, A *a, int force, bool fail_on_retry, R *r, xdrproc_t rf, Call call)
{
    for (int attempt = 0;; attempt++) {
        a->force = attempt >= MMD_SEND_FORCE_AFTER ? 1 : (force ? 1 : 0);
        if (call(a, h->clnt, r) == nullptr) return mm_handle_error(h);
        if (r->status == MM_FAILURE) {
            errinfo *e = err_dup(&r->err);
            __krzm_xdr_free(rf, r);
            memset(r, 0, sizeof *r);
            return e;
        }
        if (r->status == MM_RETRY) {
            __krzm_xdr_free(rf, r);
            memset(r, 0, sizeof *r);
            if (fail_on_retry) return err_set(0, 2);
            sleep_ms(MMD_SEND_RETRY_MS);
            continue;
        }
        if (h->clone_mode == 0) CLNT_CONTROL(h->clnt, CLSET_XDR_STATS, nullptr);
        return nullptr;
    }
}

} // namespace

/* ---- starting a save set ---- */

errinfo *mm_sstart(mm_handle *h, ss_t *ss, int64_t start, ssid_t *ssid)
{
    errinfo *e = mm_init(h, 1);
    if (e != nullptr) return e;
    if (mm_si_mode()) return si_sstart(ss, ssid);
    MM_SSTART64_args a = {ss, start, *ssid};
    sstart_reply r;
    if (clntmm_sstart64_5(&a, h->clnt, &r) == nullptr) return start_call_error(h, true);
    return start_reply(h, &r, ss, ssid);
}

errinfo *mm_job_sstart(mm_handle *h, ss_t *ss, int64_t start, ssid_t *ssid, attrlist attrs)
{
    errinfo *e = mm_init(h, 1);
    if (e != nullptr) return e;
    bxr_t *t = get_bxr_t_varp();
    if (t->si_mode) {
        const char *v = attrlist_getvalue(attrs, MMD_SI_RETENTION_ATTR);
        if (v != nullptr) {
            int64_t when = (int64_t)strtoll(v, nullptr, 10);
            if (when > (int64_t)time(nullptr)) t->retention_lock_time = when;
        }
        return si_sstart(ss, ssid);
    }
    MM_SSTARTNEW_2_args a = {ss, start, *ssid, attrs};
    sstart_reply r;
    if (clntmm_sstartnew_2_5(&a, h->clnt, &r) == nullptr) {
        if (last_status(h->clnt) != RPC_PROCUNAVAIL) return start_call_error(h, false);
        // An older daemon: the job id instead of the attribute list.
        MM_SSTARTNEW_args old = {ss, start, *ssid, t->jobid};
        if (clntmm_sstartnew_5(&old, h->clnt, &r) == nullptr) return start_call_error(h, false);
    }
    return start_reply(h, &r, ss, ssid);
}

errinfo *mm_job_sstart_ext(mm_handle *h, ssid_cid_lst *ids, attrlist attrs, sstart_ext_info **result)
{
    errinfo *e = mm_init(h, 1);
    if (e != nullptr) return e;
    if (mm_si_mode()) return msg_create(116148, -7, "Not support server independent op!\n");
    if (h->clone_mode != 1) return msg_create(116149, -7, "Invalid mode! Only supported with clone mode!\n");
    MM_SSTART_EXT_args a = {ids, attrs};
    sstart_ext_reply r;
    if (clntmm_sstart_ext_5(&a, h->clnt, &r) == nullptr) return start_call_error(h, false);
    if (r.status != MM_SUCCESS) {
        e = err_dup(&r.err);
        if (r.status == MM_RETRY) e->code = MMD_RETRY_LATER_CODE;
    } else {
        sstart_ext_info *info = (sstart_ext_info *)calloc(1, sizeof *info);
        if (info == nullptr) {
            e = err_set(1, errno);
        } else {
            *info = r.info;
            r.info.infos = nullptr;
            r.info.ssids = nullptr;
            *result = info;
        }
    }
    __krzm_xdr_free(thunk<sstart_ext_reply, xdr_sstart_ext_reply>, &r);
    return e;
}

/* ---- ending a save set ---- */

errinfo *mm_send(mm_handle *h, ssid_t ssid, int force, uint64_t nfiles)
{
    if (mm_si_mode()) return si_end_of_save();
    if (mm_no_client(h)) return mm_no_handle();
    MM_SEND64_args a = {ssid, 0, nfiles};
    mm_reply r;
    return send_loop(h, &a, force, h->clone_mode != 0, &r, thunk<mm_reply, xdr_mm_reply>, clntmm_send64_5);
}

errinfo *mm_send_2(mm_handle *h, ssid_t ssid, int force, uint64_t nfiles, attrlist attrs, int keep_trying,
                   send_reply *reply)
{
    if (mm_si_mode()) return si_end_of_save();
    if (mm_no_client(h)) return mm_no_handle();
    MM_SEND64_2_args a = {ssid, 0, nfiles, attrs};
    return send_loop(h, &a, force, h->clone_mode != 0 && keep_trying == 0, reply,
                     thunk<send_reply, xdr_send_reply>, clntmm_send64_2_5);
}

/* ---- the save data ---- */

bool_t xdr_mm_chunk2(XDR *xdrs, mm_chunk2_t *c)
{
    if (xdrs->x_op == XDR_FREE) return 1;
    if (xdrs->x_op != XDR_ENCODE) return 0;
    uint64_t total = (uint64_t)c->len1 + c->len2;
    if (total > UINT32_MAX) return 0;
    uint32_t len = (uint32_t)total;
    if (!xdr_ssid_t(xdrs, &c->ssid) || !__krzm_xdr_uint32_t(xdrs, &len)) return 0;
    // Raw, without padding: the stream passes the buffers on without copying them into a record.
    if (c->len1 != 0 && !xdr_putbytes(xdrs, c->buf1, c->len1)) return 0;
    if (c->len2 != 0 && !xdr_putbytes(xdrs, c->buf2, c->len2)) return 0;
    return 1;
}

errinfo *mm_chunk2(mm_handle *h, mm_chunk2_t *c)
{
    if (mm_si_mode()) return nullptr;
    if (mm_no_client(h)) return mm_no_handle();
    xdrproc_t f = thunk<mm_chunk2_t, xdr_mm_chunk2>;
    enum clnt_stat st = (uint64_t)c->len1 + c->len2 != 0 ? mm_send_batched(h->clnt, MM_CHUNK64_PROC, f, c)
                                                         : mm_send_oneway(h->clnt, MM_CHUNK64_PROC, f, c);
    if (st == RPC_SUCCESS || st == RPC_TIMEDOUT) return nullptr;
    struct rpc_err re;
    memset(&re, 0, sizeof re);
    CLNT_GETERR(h->clnt, &re);
    errno = re.re_errno;
    return mm_handle_error(h);
}

errinfo *mm_chunk(mm_handle *h, ssid_t ssid, chunk_t *chunk)
{
    if (mm_si_mode()) return nullptr;
    if (mm_no_client(h)) return mm_no_handle();
    MM_CHUNK64_args a = {ssid, *chunk};
    if (mm_send_batched(h->clnt, MM_CHUNK64_PROC, thunk<MM_CHUNK64_args, xdr_MM_CHUNK64_args>, &a) ==
        RPC_SUCCESS)
        return nullptr;
    return mm_handle_error(h);
}

void bxr_save_inactivity_keepalive(void)
{
    bxr_t *t = get_bxr_t_varp();
    mm_handle *h = t->bxr_sc.bxr_mm_handle;
    if (t->mm_broken || mm_no_client(h)) return;
    mm_chunk2_t c = {t->bxr_sc.bxr_ssid, nullptr, 0, nullptr, 0};
    errinfo *e = mm_chunk2(h, &c);
    if (e != nullptr) {
        t->mm_broken = 1;
        err_print(e);
        err_free(e);
    }
}

errinfo *mm_mark(mm_handle *h, ssid_t ssid, uint64_t nfiles)
{
    if (mm_si_mode()) return nullptr;
    if (mm_no_client(h)) return mm_no_handle();
    MM_MARK64_args a = {ssid, nfiles};
    if (mm_send_batched(h->clnt, MM_MARK64_PROC, thunk<MM_MARK64_args, xdr_MM_MARK64_args>, &a) ==
        RPC_SUCCESS)
        return nullptr;
    return mm_handle_error(h);
}

errinfo *mm_cr_update(mm_handle *h, ssid_t ssid, uint64_t nfiles, uint64_t nbytes)
{
    if (mm_si_mode()) return nullptr;
    if (mm_no_client(h)) return mm_no_handle();
    MM_CR_UPDATE64_args a = {ssid, nfiles, nbytes};
    mm_reply r;
    if (clntmm_cr_update64_5(&a, h->clnt, &r) == nullptr)
        return last_status(h->clnt) == RPC_TIMEDOUT ? nullptr : mm_handle_error(h);
    errinfo *e = r.status == MM_FAILURE ? err_dup(&r.err) : nullptr;
    __krzm_xdr_free(thunk<mm_reply, xdr_mm_reply>, &r);
    return e;
}

/* ---- status reports ---- */

errinfo *mm_set_backup_status(mm_handle *h, int status, uint64_t nbytes, attrlist attrs, uint64_t nfiles)
{
    bxr_t *t = get_bxr_t_varp();
    if (t->si_mode) return zq_mm_set_backup_status(t->bxr_sc.index_handle, t->bxr_sc.savetime, status, attrs);
    if (mm_no_client(h)) return mm_no_handle();
    MM_SET_BACKUP_STATUS_args a = {t->bxr_sc.bxr_ssid, status, nbytes, attrs, nfiles};
    mm_reply r;
    if (clntmm_set_backup_status_5(&a, h->clnt, &r) == nullptr)
        return last_status(h->clnt) == RPC_TIMEDOUT ? nullptr : mm_handle_error(h);
    errinfo *e = r.status == MM_FAILURE ? err_dup(&r.err) : nullptr;
    __krzm_xdr_free(thunk<mm_reply, xdr_mm_reply>, &r);
    return e;
}

errinfo *mm_si_set_backup_status(const char *name, vallist values)
{
    bxr_t *t = get_bxr_t_varp();
    attrlist attrs = nullptr;
    if (attrlist_addlist(&attrs, name, values) == nullptr) return err_set(1, ENOMEM);
    errinfo *e = zq_mm_set_backup_status(t->bxr_sc.index_handle, t->bxr_sc.savetime, 5, attrs);
    attrlist_free(attrs);
    return e;
}

errinfo *mm_setup_save_session(mm_handle *h, const char *name, uint32_t value)
{
    errinfo *e = mm_init(h, 0);
    if (e != nullptr || mm_si_mode()) return e;
    MM_SETUP_SAVE_SESSION_args a = {(char *)(name != nullptr ? name : ""), value};
    if (mm_send_oneway(h->clnt, MM_SETUP_SAVE_SESSION_PROC,
                       thunk<MM_SETUP_SAVE_SESSION_args, xdr_MM_SETUP_SAVE_SESSION_args>, &a) == RPC_SUCCESS)
        return nullptr;
    return mm_handle_error(h);
}

errinfo *mm_handoff(mm_handle *h, handoff_cmd cmd, handoff_info *info, ssid_t ssid)
{
    if (mm_si_mode()) return nullptr;
    if (mm_no_client(h)) return mm_no_handle();
    MM_HANDOFF_args a = {ssid, cmd, *info};
    mm_handoff_reply r;
    if (clntmm_handoff_5(&a, h->clnt, &r) == nullptr) return mm_handle_error(h);
    errinfo *e = nullptr;
    if (r.status == MM_SUCCESS)
        *info = r.info;
    else // a retry-later answer did not hand anything off either
        e = err_dup(&r.err);
    __krzm_xdr_free(thunk<mm_handoff_reply, xdr_mm_handoff_reply>, &r);
    return e;
}

errinfo *mm_get_active_sessionid(mm_handle *h, attrlist attrs, activesession_reply *reply)
{
    if (mm_no_client(h)) return mm_no_handle();
    MM_GET_ACTIVE_SESSIONID_args a = {attrs};
    if (clntmm_get_active_sessionid_5(&a, h->clnt, reply) == nullptr) return mm_handle_error(h);
    if (reply->status == MM_SUCCESS) return nullptr;
    errinfo *e = reply->status == MM_FAILURE ? err_dup(&reply->err) : err_set(0, 2);
    __krzm_xdr_free(thunk<activesession_reply, xdr_activesession_reply>, reply);
    memset(reply, 0, sizeof *reply);
    return e;
}
