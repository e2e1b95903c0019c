/*
** Recover-side calls of the backup server session.
*/
#include "bxr/lib/bxrsvr/bxrrecover.h"

#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/bxrsvr/bxrdirect.h"
#include "bxr/lib/media/bxrclnt.h"
#include "bxr/lib/media/index.h"
#include "bxr/lib/media/mmd.h"
#include "bxr/lib/media/sessattr.h"
#include "bxr/lib/rap/bxr_auth.h"
#include "bxr/lib/storage/dfinfo.h"
#include "liblocal/debug.h"
#include "liblocal/kp_msgprint.h"
#include "rpc/lib/clnt.h"
#include "rpc/lib/clnt_tcp.h"
#include "rpc/lib/xdr_untyped.h"
#include "bxr/lib/storage/direntry.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>

namespace
{

errinfo *no_connection()
{
    return err_setstr(ERR_TYPE_RPC, 22012, "No current connection");
}

errinfo *no_memory()
{
    return err_set(1, 12);
}

errinfo *call_error(CLIENT *clnt)
{
    return clnt_geterrinfo(clnt, nullptr);
}

void free_rec(idxrec6 *r)
{
    if (r != nullptr) __krzm_xdr_free_pointer(xdr_untyped<idxrec6, xdr_idxrec6>, r);
}

// Releases the records and the array of a.
void free_sreca(sreca *a)
{
    if (a == nullptr) return;
    for (uint32_t i = 0; a->idxrec6a_val != nullptr && i < a->idxrec6a_len; i++)
        free_rec(a->idxrec6a_val[i]);
    free(a->idxrec6a_val);
    a->idxrec6a_val = nullptr;
    a->idxrec6a_len = 0;
}

void free_result(mversions_reply *res)
{
    __krzm_xdr_free(xdr_untyped<mversions_reply, xdr_mversions_reply>, res);
    memset(res, 0, sizeof *res);
}

// A new clear record converted from the opaque one, or null.
idxrec6 *to_clear(const ssaverec *opq)
{
    idxrec6 *r = static_cast<idxrec6 *>(calloc(1, sizeof *r));
    if (r == nullptr) return nullptr;
    if (!sr_opq_to_clr(opq, r)) {
        free_rec(r);
        return nullptr;
    }
    return r;
}

const char *first_value(attrlist list, const char *name)
{
    attr *a = attrlist_find(list, name);
    return a != nullptr && a->values != nullptr ? a->values->text : nullptr;
}

// The records of an index look-up, through build_mversions_reply.
errinfo *from_index(errinfo *e, idxrec6p *recs, uint32_t n, bxrfx_last *cursor, mversions_reply *res)
{
    sreca a = {n, recs};
    free(cursor);
    if (e != nullptr) {
        free_sreca(&a);
        return e;
    }
    bool more = cursor != nullptr;
    e = build_mversions_reply(&a, res);
    if (e == nullptr && more) res->more = 1;
    return e;
}

bool have_server_or_si(bxr_t *t)
{
    return t->si_mode || t->bxr_clnt != nullptr;
}

} // namespace

errinfo *bxr_lookup(bxr_key *key, bxr_qtime qtime, mlookup_reply *res)
{
    bxr_t *t = get_bxr_t_varp();
    memset(res, 0, sizeof *res);
    if (t->session_open) {
        index_handle *h = t->bxr_sc.index_handle;
        if (h == nullptr) return no_connection();
        index_lookup_key k;
        memset(&k, 0, sizeof k);
        k.kind = key != nullptr && key->kind == BXR_KEY_FILEID ? 1 : 0;
        if (key != nullptr && k.kind == 0) k.name = key->name;
        if (key != nullptr && k.kind == 1) {
            k.fid.fileid_len = key->fid.fileid_len;
            k.fid.fileid_val = key->fid.fileid_val;
        }
        // A save-time query (kind 2) asks the index for that backup's version exactly.
        index_lookup_time tm = {qtime.kind == 2 ? 2 : 1, qtime.kind != BXR_QTIME_NONE ? qtime.when : 0};
        bxrfx_query q;
        index_setquery(&k, &tm, &q);
        idxrec6 *rec = nullptr;
        errinfo *e = index_lookup_1(h, &q, &rec);
        if (e != nullptr) {
            free_rec(rec);
            return e;
        }
        if (rec == nullptr) return err_set(1, ENOENT);
        res->rec = rec;
        return nullptr;
    }
    if (t->bxr_clnt == nullptr) return no_connection();
    lookup_reply r;
    if (clntbxr_lookup_2((long)t->bxr_cid, key, qtime, t->bxr_clnt, &r) == nullptr)
        return call_error(t->bxr_clnt);
    errinfo *e = nullptr;
    if (r.stat.status == BXRSTATUS_FAIL || r.rec == nullptr) {
        err_dup2(&r.stat.err, &res->stat.err);
        res->stat.status = r.stat.status;
    } else if ((res->rec = to_clear(r.rec)) == nullptr) {
        e = no_memory();
    }
    __krzm_xdr_free(xdr_untyped<lookup_reply, xdr_lookup_reply>, &r);
    return e;
}

errinfo *bxr_versions(char *name, int64_t when, uint32_t count, mversions_reply *res)
{
    bxr_t *t = get_bxr_t_varp();
    if (!have_server_or_si(t)) return no_connection();
    memset(res, 0, sizeof *res);
    if (t->session_open) {
        index_handle *h = t->bxr_sc.index_handle;
        if (h == nullptr) return no_connection();
        bxrfx_query q;
        index_init_query(&q, name, when, BXRFX_TM_LE2);
        bxrfx_last *cursor = nullptr;
        uint32_t n = count;
        idxrec6p *recs = nullptr;
        errinfo *e = index_lookup(h, &cursor, &q, &n, &recs);
        return from_index(e, recs, n, cursor, res);
    }
    if (t->bxr_clnt == nullptr) return no_connection();
    uint32_t bounded = count > BXR_VERSIONS_ASK_MAX ? BXR_VERSIONS_ASK_MAX : count;
    bxr_key key;
    memset(&key, 0, sizeof key);
    key.kind = BXR_KEY_NAME;
    key.name = name;
    bxr_qtime qt = {BXR_QTIME_AT, when};
    versions_reply r;
    if (clntbxr_versions_2((long)t->bxr_cid, &key, qt, bounded + 1, t->bxr_clnt, &r) == nullptr)
        return call_error(t->bxr_clnt);
    errinfo *e = nullptr;
    if (r.stat.status == BXRSTATUS_FAIL) {
        e = err_dup(&r.stat.err);
    } else if (r.versions_len == 0 || r.versions_val == nullptr || r.versions_val[0].rec == nullptr) {
        if (Debug >= 1) debugprintf("got back nothing usable from versions on %s\n", name ? name : "");
        e = err_set(1, ENOENT);
    } else {
        uint32_t n = r.versions_len < bounded ? r.versions_len : bounded;
        res->more = r.versions_len > bounded;
        res->versions_val = static_cast<mverlist *>(calloc(n ? n : 1, sizeof(mverlist)));
        if (res->versions_val == nullptr) e = no_memory();
        for (uint32_t i = 0; e == nullptr && i < n; i++) {
            verlist *v = &r.versions_val[i];
            mverlist *m = &res->versions_val[i];
            res->versions_len = i + 1;
            m->disp.code = v->disp.code;
            m->disp.volumes = v->disp.volumes;
            v->disp.volumes = nullptr;
            // A later entry without a record is kept without one.
            if (v->rec != nullptr && (m->rec = to_clear(v->rec)) == nullptr) e = no_memory();
        }
        if (e != nullptr) free_result(res);
    }
    __krzm_xdr_free(xdr_untyped<versions_reply, xdr_versions_reply>, &r);
    return e;
}

errinfo *bxr_versions_after(char *name, int64_t when, uint32_t count, mversions_reply *res)
{
    bxr_t *t = get_bxr_t_varp();
    if (!have_server_or_si(t)) return no_connection();
    index_handle *h = t->bxr_sc.index_handle;
    if (h == nullptr) return no_connection();
    memset(res, 0, sizeof *res);
    bxrfx_query q;
    index_init_query(&q, name, when, BXRFX_TM_GE);
    bxrfx_last *cursor = nullptr;
    uint32_t n = count;
    idxrec6p *recs = nullptr;
    errinfo *e = index_lookup(h, &cursor, &q, &n, &recs);
    return from_index(e, recs, n, cursor, res);
}

errinfo *bxr_versions_time_range(char *name, int64_t low, int64_t high, mversions_reply *res)
{
    bxr_t *t = get_bxr_t_varp();
    if (!have_server_or_si(t)) return no_connection();
    index_handle *h = t->bxr_sc.index_handle;
    if (h == nullptr) return no_connection();
    memset(res, 0, sizeof *res);
    bxrfx6_query q;
    index_init_query6(&q, name, (uint32_t)t->appid, low, high, BXRFX_TM_RANGE);
    bxrfx_last *cursor = nullptr;
    uint32_t n = BXR_VERSIONS_RANGE_MAX;
    idxrec6p *recs = nullptr;
    errinfo *e = index_lookup_6(h, &cursor, &q, &n, &recs);
    return from_index(e, recs, n, cursor, res);
}

errinfo *build_mversions_reply(sreca *recs, mversions_reply *res)
{
    if (recs == nullptr || recs->idxrec6a_len == 0 || recs->idxrec6a_val == nullptr) {
        free_sreca(recs);
        return err_set(1, EINVAL);
    }
    bxr_t *t = get_bxr_t_varp();
    uint32_t n = recs->idxrec6a_len;
    memset(res, 0, sizeof *res);
    res->versions_val = static_cast<mverlist *>(calloc(n, sizeof(mverlist)));
    if (res->versions_val == nullptr) {
        free_sreca(recs);
        return no_memory();
    }
    res->versions_len = n;
    if (!bxr_volumes_supported()) {
        free_sreca(recs);
        free_result(res);
        return t->bxr_clnt != nullptr ? call_error(t->bxr_clnt) : no_connection();
    }
    if (t->si_mode) {
        const char *path = first_value(t->dfa_si_attrs, "Server independent device path");
        const char *host = first_value(t->dfa_si_attrs, "hosts");
        std::string text = path != nullptr && host != nullptr ? std::string(path) + " at " + host
                                                              : std::string("repository at ZQ host");
        if (text.size() > BXR_SI_VOLUME_TEXT_MAX) text.resize(BXR_SI_VOLUME_TEXT_MAX);
        errinfo *e = nullptr;
        for (uint32_t i = 0; i < n; i++) {
            mverlist *m = &res->versions_val[i];
            m->disp.code = BXR_SI_VOLUME_CODE;
            m->rec = recs->idxrec6a_val[i];
            recs->idxrec6a_val[i] = nullptr;
            if (e == nullptr && (m->disp.volumes = strdup(text.c_str())) == nullptr) e = no_memory();
        }
        free_sreca(recs);
        if (e != nullptr) free_result(res);
        return e;
    }
    ssreq *reqs = static_cast<ssreq *>(calloc(n, sizeof(ssreq)));
    if (reqs == nullptr) {
        free_sreca(recs);
        free_result(res);
        return no_memory();
    }
    for (uint32_t i = 0; i < n; i++) {
        idxrec6 *r = recs->idxrec6a_val[i];
        if (r != nullptr) reqs[i] = {r->sr_savetime, r->sr_id, r->sr_size, 0};
        res->versions_val[i].rec = r;
        recs->idxrec6a_val[i] = nullptr;
    }
    free_sreca(recs);
    volumes_reply vr;
    memset(&vr, 0, sizeof vr);
    errinfo *e = nullptr;
    if (t->volumes_version == BXRPROC_VOLUMES) {
        ssreqa a = {n, reqs};
        e = bxr_volumes(&a, &vr);
    } else if (t->volumes_version == BXRPROC_VOLUMES32) {
        ssreq32 *r32 = static_cast<ssreq32 *>(calloc(n, sizeof(ssreq32)));
        if (r32 == nullptr) {
            e = no_memory();
        } else {
            for (uint32_t i = 0; i < n; i++)
                r32[i] = {reqs[i].savetime, (unsigned long)reqs[i].id, (unsigned long)reqs[i].size, 0};
            ssreqa32 a = {n, r32};
            e = bxr_volumes32(&a, &vr);
            free(r32);
        }
    } else {
        e = call_error(t->bxr_clnt);
    }
    free(reqs);
    if (e == nullptr && vr.vols_len != n) {
        if (Debug >= 1) debugprintf("got back %u instead of %u dispositions!\n", vr.vols_len, n);
        e = err_set(1, EINVAL);
    }
    for (uint32_t i = 0; e == nullptr && i < n; i++) {
        res->versions_val[i].disp.code = vr.vols_val[i].code;
        res->versions_val[i].disp.volumes = vr.vols_val[i].volumes;
        vr.vols_val[i].volumes = nullptr;
    }
    __krzm_xdr_free(xdr_untyped<volumes_reply, xdr_volumes_reply>, &vr);
    if (e != nullptr) free_result(res);
    return e;
}

int bxr_volumes_supported(void)
{
    bxr_t *t = get_bxr_t_varp();
    if (t->si_mode) return 1;
    if (t->bxr_clnt == nullptr || t->volumes_version == -1) return 0;
    if (t->volumes_version == BXRPROC_VOLUMES || t->volumes_version == BXRPROC_VOLUMES32) return 1;
    volumes_reply r;
    ssreqa a = {0, nullptr};
    if (clntbxr_volumes_2((long)t->bxr_cid, &a, t->bxr_clnt, &r) != nullptr) {
        __krzm_xdr_free(xdr_untyped<volumes_reply, xdr_volumes_reply>, &r);
        t->volumes_version = BXRPROC_VOLUMES;
        return 1;
    }
    ssreqa32 a32 = {0, nullptr};
    if (clntbxr_volumes32_2((long)t->bxr_cid, &a32, t->bxr_clnt, &r) != nullptr) {
        __krzm_xdr_free(xdr_untyped<volumes_reply, xdr_volumes_reply>, &r);
        t->volumes_version = BXRPROC_VOLUMES32;
        return 1;
    }
    struct rpc_err re;
    memset(&re, 0, sizeof re);
    CLNT_GETERR(t->bxr_clnt, &re);
    if (re.re_status == RPC_PROCUNAVAIL)
        t->volumes_version = -1;
    else if (Debug >= 1)
        debugprintf("unexpected BXR_VOLUMES and BXR_VOLUMES32 RPC error %d on probe\n", (int)re.re_status);
    return 0;
}

namespace
{

template <class A, volumes_reply *(*STUB)(long, A *, CLIENT *, volumes_reply *)>
errinfo *volumes_call(A *req, volumes_reply *res, int32_t version)
{
    bxr_t *t = get_bxr_t_varp();
    if (t->si_mode) return nullptr;
    if (t->bxr_clnt == nullptr) return no_connection();
    if (STUB((long)t->bxr_cid, req, t->bxr_clnt, res) == nullptr) return call_error(t->bxr_clnt);
    if (res->stat.status == BXRSTATUS_FAIL) {
        errinfo *e = err_dup(&res->stat.err);
        __krzm_xdr_free(xdr_untyped<volumes_reply, xdr_volumes_reply>, res);
        memset(res, 0, sizeof *res);
        return e;
    }
    t->volumes_version = version;
    return nullptr;
}

} // namespace

errinfo *bxr_volumes(ssreqa *req, volumes_reply *res)
{
    return volumes_call<ssreqa, clntbxr_volumes_2>(req, res, BXRPROC_VOLUMES);
}

errinfo *bxr_volumes32(ssreqa32 *req, volumes_reply *res)
{
    return volumes_call<ssreqa32, clntbxr_volumes32_2>(req, res, BXRPROC_VOLUMES32);
}

errinfo *bxr_rstart(rlist_t *rl, uint32_t count, rstart_reply *res)
{
    bxr_t *t = get_bxr_t_varp();
    if (!t->si_mode) {
        if (t->bxr_clnt == nullptr) return no_connection();
        if (clntbxr_rstart64_2((long)t->bxr_cid, rl, count, t->bxr_clnt, res) == nullptr)
            return call_error(t->bxr_clnt);
        if (t->dfa_si_attrs != nullptr && res->rsi != nullptr) {
            for (recstream_info *s = res->rsi; s != nullptr; s = s->next)
                dfa_set_rs_info(s->w[1], nullptr, t->dfa_si_attrs);
            attrlist_free(t->dfa_si_attrs);
            t->dfa_si_attrs = nullptr;
        }
        return nullptr;
    }
    memset(res, 0, sizeof *res);
    recstream_info *rsi = static_cast<recstream_info *>(calloc(1, sizeof *rsi));
    if (rsi == nullptr) return no_memory();
    rsi->w[1] = 1; // the recover session id
    if (rl != nullptr) {
        rsi->rlist =
            static_cast<rlist_t *>(__krzm_xdr_dup(xdr_untyped<rlist_t, xdr_rlist_t>, rl, sizeof(rlist_t)));
        if (rsi->rlist == nullptr) {
            free(rsi);
            return no_memory();
        }
    }
    res->rsi = rsi;
    if (t->dfa_si_attrs != nullptr) dfa_set_rs_info(rsi->w[1], rsi->rlist, t->dfa_si_attrs);
    return nullptr;
}

namespace
{

int progress_trampoline(struct timeval *, void *userdata)
{
    bxr_callout *c = static_cast<bxr_callout *>(userdata);
    if (c->fn) c->fn(c->arg);
    return 0;
}

void install_progress(bxr_t *t)
{
    CLIENT *c = t->bxr_sc.bxr_mm_handle != nullptr ? t->bxr_sc.bxr_mm_handle->clnt : nullptr;
    if (t->callout.fn != nullptr && c != nullptr) {
        struct clnttcp_progress p = {(long)t->callout.interval_sec, (long)t->callout.interval_usec,
                                     progress_trampoline, &t->callout};
        CLNT_CONTROL(c, CLSET_PROGRESS, (char *)&p);
    }
}

// The binding of a direct recover: the recover session's identity, the caller's attributes over it.
errinfo *direct_recover_binding(bxr_t *t, const recstream_info *rsi, const char *host, const char *index,
                                attrlist al, int ns)
{
    char id[24], vers[24];
    snprintf(id, sizeof id, "%lu", rsi->w[1]);
    snprintf(vers, sizeof vers, "%lu", rsi->w[0]);
    attrlist attrs = nullptr;
    attrlist_set(&attrs, "auth mode", "recover");
    attrlist_set(&attrs, "auth server", host);
    attrlist_set(&attrs, "auth index", index);
    attrlist_set(&attrs, "auth id", id);
    attrlist_set(&attrs, "auth version", vers);
    for (attrlist a = al; a != nullptr; a = a->next)
        attrlist_setlist(&attrs, a->name, a->values);
    idxns2attrs(ns, &attrs);
    kp_authgen_cred *creds = nullptr;
    krzmsvc_parms *svc = nullptr;
    // The binding comes from the thread's own authentication server.
    errinfo *e = acquire_mm_binding(t->bxr_server, nullptr, "bxrmmd", attrs, &creds, &svc);
    if (e != nullptr) {
        if (Debug >= 1) debugprintf("direct recover mmd auth failed: %s\n", e->text);
        attrlist_free(attrs);
        return e;
    }
    e = mm_pconn(&t->bxr_sc.bxr_mm_handle, svc, creds, 1);
    free_kp_authgen_cred_list(creds);
    free_krzmsvc_parms(svc);
    attrlist_free(attrs);
    return e;
}

errinfo *bind_recov_mm_common(recstream_info *rsi, int direct, const char *host, const char *index,
                              attrlist al, int ns)
{
    if (rsi == nullptr)
        return msg_create(167348, 55180, "Unable to contact bxrmmd, recover stream interface is NULL");
    if (rsi->name != nullptr && rsi->name[0] != '\0') host = rsi->name;
    bxr_t *t = get_bxr_t_varp();
    if (direct) {
        errinfo *e = direct_recover_binding(t, rsi, host, index, al, ns);
        if (e != nullptr) return e;
        install_progress(t);
        return nullptr;
    }
    mm_version(&t->bxr_sc.bxr_mm_handle, rsi->w[0]);
    errinfo *e = mm_server(t->bxr_sc.bxr_mm_handle, host);
    if (e == nullptr) e = mm_null_old(t->bxr_sc.bxr_mm_handle);
    if (e != nullptr) return e;
    install_progress(t);
    return nullptr;
}

} // namespace

errinfo *bxr_bind_recov_mm(recstream_info *rsi, int direct, const char *host, const char *index, int ns)
{
    return bind_recov_mm_common(rsi, direct, host, index, nullptr, ns);
}

errinfo *bxr_bind_recov_mm_with_al(recstream_info *rsi, int direct, const char *host, const char *index,
                                   attrlist al, int ns)
{
    return bind_recov_mm_common(rsi, direct, host, index, al, ns);
}

/* ---- index look-up of one path ---- */

int getlr(const char *path, int64_t when, mlookup_reply *reply)
{
    char name[GETLR_PATH_SIZE];
    size_t len = path != nullptr ? strlen(path) : 0;
    memset(reply, 0, sizeof *reply);
    if (path == nullptr || len + 2 > sizeof name) return 0; /* no room for the retry's separator */
    memcpy(name, path, len + 1);
    bxr_key key = {};
    key.kind = BXR_KEY_NAME;
    key.name = name;
    bxr_qtime qt = {BXR_QTIME_AT, when};
    errinfo *e = bxr_lookup(&key, qt, reply);
    char sep = bxr_dirsep();
    if (e != nullptr && (len == 0 || name[len - 1] != sep)) {
        /* the index may hold a folder under its name with the separator */
        err_free(e);
        __krzm_xdr_free(xdr_untyped<mlookup_reply, xdr_mlookup_reply>, reply);
        name[len] = sep;
        name[len + 1] = '\0';
        e = bxr_lookup(&key, qt, reply);
    }
    if (e == nullptr && reply->stat.status != BXRSTATUS_FAIL && reply->rec != nullptr) return 1;
    err_free(e);
    __krzm_xdr_free(xdr_untyped<mlookup_reply, xdr_mlookup_reply>, reply);
    memset(reply, 0, sizeof *reply);
    return 0;
}
