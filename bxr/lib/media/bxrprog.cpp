/*
** XDR routines of the backup server program 390103, version 2.
*/
#include "bxr/lib/media/bxrprog.h"

#include "bxr/lib/rap/mmdb_xdrutil.h"
#include "rpc/lib/xdr_liblocal.h"

#include <stdlib.h>
#include <string.h>

namespace
{

using mmdbxdr::opt;
using mmdbxdr::thunk;

template <class T, bool_t (*F)(XDR *, T *)> bool_t bounded(XDR *x, uint32_t *len, T **val, uint32_t max)
{
    return __krzm_xdr_array(x, (char **)val, len, max, sizeof(T), thunk<T, F>);
}

bool_t en(XDR *x, enum_t *e)
{
    return __krzm_xdr_enum(x, e);
}

bool_t u32(XDR *x, uint32_t *v)
{
    return __krzm_xdr_uint32_t(x, v);
}

bool_t s64(XDR *x, int64_t *v)
{
    return __krzm_xdr_int64_t(x, v);
}

bool_t u64(XDR *x, uint64_t *v)
{
    return __krzm_xdr_uint64_t(x, v);
}

// A 64-bit time in memory, its low 32 bits on the wire.
bool_t tm32(XDR *x, int64_t *t)
{
    time_t v = (time_t)*t;
    if (!__krzm_xdr_time_t(x, &v)) return 0;
    if (x->x_op == XDR_DECODE) *t = (int64_t)v;
    return 1;
}

bool_t str(XDR *x, char **s)
{
    return __krzm_xdr_string(x, s, ~0u);
}

bool_t optattrs(XDR *x, attrlist *a)
{
    return xdr_attrlist_p(x, a);
}

bool_t st(XDR *x, bxrstat *s)
{
    return xdr_bxrstat(x, s);
}

/*
** A chain of nodes (next pointer anywhere): each node's fields, then the
** more word. Decoding allocates further nodes zeroed and links them at once,
** so a failure leaves them reachable for the free direction.
*/
template <class N> bool_t chain(XDR *x, N *first, bool_t (*fields)(XDR *, N *))
{
    if (first == nullptr) return 0;
    switch (x->x_op) {
    case XDR_ENCODE:
        for (N *n = first; n != nullptr; n = n->next) {
            uint32_t more = n->next != nullptr;
            if (!fields(x, n) || !u32(x, &more)) return 0;
        }
        return 1;
    case XDR_DECODE:
        for (N *n = first;; n = n->next) {
            uint32_t more = 0;
            if (!fields(x, n) || !u32(x, &more)) return 0;
            if (more == 0) return 1;
            if (more != 1) return 0;
            n->next = (N *)calloc(1, sizeof(N));
            if (n->next == nullptr) return 0;
        }
    default:
        for (N *n = first; n != nullptr;) {
            fields(x, n);
            N *next = n->next;
            if (n != first) free(n);
            n = next;
        }
        first->next = nullptr;
        return 1;
    }
}

bool_t saveerrs_fields(XDR *x, saveerrs *n)
{
    return opt<disposition, xdr_disposition>(x, &n->disp) && xdr_ssaverec(x, &n->rec);
}

bool_t snode_fields(XDR *x, snode_capabilities_list *n)
{
    return str(x, &n->name) && optattrs(x, &n->caps);
}

bool_t fileid_only(XDR *x, saverec *sr)
{
    return xdr_fileid(x, sr);
}

bool_t s32(XDR *x, int32_t *v)
{
    return __krzm_xdr_int32_t(x, v);
}

bool_t cl_response_fields(XDR *x, cl_response_info_t *n)
{
    return u32(x, &n->w0) && str(x, &n->s0) && en(x, &n->e0) && en(x, &n->e1) &&
           opt<mmdinfo_t, xdr_mmdinfo_t>(x, &n->mmd) && optattrs(x, &n->attrs);
}

bool_t client_response_fields(XDR *x, client_response_t *n)
{
    return u32(x, &n->w0) && u32(x, &n->w1) && s32(x, &n->i0) && en(x, &n->e0) && en(x, &n->e1) &&
           u32(x, &n->w2) && u32(x, &n->w3) && __krzm_xdr_bool(x, &n->flag) &&
           opt<cl_response_info_t, xdr_cl_response_info_t>(x, &n->infos);
}

bool_t cl_request_fields(XDR *x, cl_request_info_t *n)
{
    return u32(x, &n->w0) && en(x, &n->e0) && en(x, &n->e1) && __krzm_xdr_bool(x, &n->flag) &&
           str(x, &n->s0) && str(x, &n->s1) && xdr_vallist_p(x, &n->v0) && str(x, &n->s2) && str(x, &n->s3) &&
           en(x, &n->e2) && en(x, &n->e3) && str(x, &n->s4) && str(x, &n->s5) && str(x, &n->s6) &&
           s32(x, &n->i0) && xdr_vallist_p(x, &n->v1) && optattrs(x, &n->attrs);
}

bool_t vmbackup_lst_fields(XDR *x, vmbackup_lst *n)
{
    return xdr_vmbackup_info(x, &n->info);
}

bool_t vmbackup_errlst_fields(XDR *x, vmbackup_errlst *n)
{
    return str(x, &n->s0) && xdr_vmbackup_info(x, &n->info) && xdr_errinfo(x, &n->err);
}

} // namespace

bool_t xdr_disposition(XDR *xdrs, disposition *d)
{
    return xdr_shorten(xdrs, &d->code) && __krzm_xdr_string(xdrs, &d->volumes, BXR_NAME_MAX);
}

bool_t xdr_ssreq(XDR *xdrs, ssreq *r)
{
    return s64(xdrs, &r->savetime) && u64(xdrs, &r->id) && u64(xdrs, &r->size) && u64(xdrs, &r->unused);
}

bool_t xdr_ssreq32(XDR *xdrs, ssreq32 *r)
{
    return tm32(xdrs, &r->savetime) && xdr_u_shorten(xdrs, &r->id) && xdr_u_shorten(xdrs, &r->size) &&
           xdr_u_shorten(xdrs, &r->unused);
}

bool_t xdr_ssreqa(XDR *xdrs, ssreqa *a)
{
    return bounded<ssreq, xdr_ssreq>(xdrs, &a->ssreqa_len, &a->ssreqa_val, BXR_SSREQ_MAX);
}

bool_t xdr_ssreqa32(XDR *xdrs, ssreqa32 *a)
{
    return bounded<ssreq32, xdr_ssreq32>(xdrs, &a->ssreqa32_len, &a->ssreqa32_val, BXR_SSREQ_MAX);
}

bool_t xdr_verlist(XDR *xdrs, verlist *v)
{
    return xdr_disposition(xdrs, &v->disp) && opt<ssaverec, xdr_ssaverec>(xdrs, &v->rec);
}

bool_t xdr_mverlist(XDR *xdrs, mverlist *v)
{
    return xdr_disposition(xdrs, &v->disp) && opt<idxrec6, xdr_v5idxrec>(xdrs, &v->rec);
}

bool_t xdr_ctxstart(XDR *xdrs, ctxstart *c)
{
    return en(xdrs, &c->mode) && en(xdrs, &c->priority) && xdr_u_shorten(xdrs, &c->estsize) &&
           tm32(xdrs, &c->expiry) && tm32(xdrs, &c->savetime) && xdr_bxrname(xdrs, &c->name) &&
           xdr_u_shorten(xdrs, &c->level_plus);
}

bool_t xdr_ctxstart_pools(XDR *xdrs, ctxstart_pools *c)
{
    return xdr_ctxstart(xdrs, &c->cs) && optattrs(xdrs, &c->attrs);
}

bool_t xdr_ctxstart_pools_v2(XDR *xdrs, ctxstart_pools_v2 *c)
{
    return en(xdrs, &c->mode) && en(xdrs, &c->priority) && u64(xdrs, &c->estsize) && tm32(xdrs, &c->expiry) &&
           tm32(xdrs, &c->savetime) && xdr_bxrname(xdrs, &c->name) && xdr_u_shorten(xdrs, &c->level_plus) &&
           optattrs(xdrs, &c->attrs);
}

bool_t xdr_ctxinfo(XDR *xdrs, ctxinfo *c)
{
    return st(xdrs, &c->stat) && xdr_shorten(xdrs, &c->sessid) && xdr_u_shorten(xdrs, &c->unused) &&
           tm32(xdrs, &c->savetime);
}

bool_t xdr_ctxinfo_v2(XDR *xdrs, ctxinfo_v2 *c)
{
    return st(xdrs, &c->stat) && xdr_shorten(xdrs, &c->sessid) && u64(xdrs, &c->unused) &&
           tm32(xdrs, &c->savetime);
}

bool_t xdr_ctxstatus(XDR *xdrs, ctxstatus *c)
{
    return st(xdrs, &c->stat) && xdr_shorten(xdrs, &c->nfiles) && xdr_shorten(xdrs, &c->size) &&
           tm32(xdrs, &c->when);
}

bool_t xdr_ctxstatus_v2(XDR *xdrs, ctxstatus_v2 *c)
{
    return st(xdrs, &c->stat) && s64(xdrs, &c->cs_nfiles) && u64(xdrs, &c->cs_size) && tm32(xdrs, &c->when);
}

bool_t xdr_bxr_key(XDR *xdrs, bxr_key *k)
{
    if (!en(xdrs, &k->kind)) return 0;
    switch (k->kind) {
    case BXR_KEY_NAME:
        return xdr_bxrname(xdrs, &k->name);
    case BXR_KEY_FILEID:
        return fileid_only(xdrs, &k->fid);
    case BXR_KEY_NONE:
        return 1;
    default:
        return xdrs->x_op == XDR_FREE;
    }
}

bool_t xdr_bxr_qtime(XDR *xdrs, bxr_qtime *q)
{
    if (!en(xdrs, &q->kind)) return 0;
    switch (q->kind) {
    case BXR_QTIME_NONE:
        return 1;
    case BXR_QTIME_AT:
        return tm32(xdrs, &q->when);
    default:
        return xdrs->x_op == XDR_FREE;
    }
}

bool_t xdr_versions_reply(XDR *xdrs, versions_reply *r)
{
    return st(xdrs, &r->stat) &&
           bounded<verlist, xdr_verlist>(xdrs, &r->versions_len, &r->versions_val, BXR_VERSIONS_MAX);
}

bool_t xdr_mversions_reply(XDR *xdrs, mversions_reply *r)
{
    return __krzm_xdr_bool(xdrs, &r->more) &&
           bounded<mverlist, xdr_mverlist>(xdrs, &r->versions_len, &r->versions_val, ~0u);
}

bool_t xdr_volumes_reply(XDR *xdrs, volumes_reply *r)
{
    return st(xdrs, &r->stat) && bounded<disposition, xdr_disposition>(xdrs, &r->vols_len, &r->vols_val, ~0u);
}

bool_t xdr_lookup_reply(XDR *xdrs, lookup_reply *r)
{
    return st(xdrs, &r->stat) && opt<ssaverec, xdr_ssaverec>(xdrs, &r->rec);
}

bool_t xdr_olookup_reply(XDR *xdrs, olookup_reply *r)
{
    return st(xdrs, &r->stat) && opt<saverec, xdr_osaverec>(xdrs, &r->rec);
}

bool_t xdr_mlookup_reply(XDR *xdrs, mlookup_reply *r)
{
    return st(xdrs, &r->stat) && opt<idxrec6, xdr_v5idxrec>(xdrs, &r->rec);
}

bool_t xdr_saveerrs(XDR *xdrs, saveerrs *first)
{
    return chain<saveerrs>(xdrs, first, saveerrs_fields);
}

bool_t xdr_save_reply(XDR *xdrs, save_reply *r)
{
    return st(xdrs, &r->stat) && opt<saveerrs, xdr_saveerrs>(xdrs, &r->errs);
}

bool_t xdr_save_request(XDR *xdrs, save_request *r)
{
    if (xdrs->x_op == XDR_FREE) return 1;
    if (xdrs->x_op != XDR_ENCODE) return 0;
    if (!xdr_shorten(xdrs, &r->sessid)) return 0;
    return r->body == nullptr || r->body(xdrs, r->body_arg);
}

bool_t xdr_rstart_reply(XDR *xdrs, rstart_reply *r)
{
    return xdr_errinfo(xdrs, &r->err) && opt<rlist_t, xdr_rlist_t>(xdrs, &r->rlist) &&
           opt<recstream_info, xdr_recstream_info>(xdrs, &r->rsi);
}

bool_t xdr_rstatus_reply(XDR *xdrs, rstatus_reply *r)
{
    return xdr_errinfo(xdrs, &r->err) && opt<rlist_t, xdr_rlist_t>(xdrs, &r->rlist);
}

bool_t xdr_datazone_key_reply(XDR *xdrs, datazone_key_reply *r)
{
    return st(xdrs, &r->stat) && __krzm_xdr_opaque(xdrs, r->key, BXR_DZKEY_LEN);
}

bool_t xdr_bxr_string_reply(XDR *xdrs, bxr_string_reply *r)
{
    return st(xdrs, &r->stat) && str(xdrs, &r->text);
}

bool_t xdr_secret_qop_reply(XDR *xdrs, secret_qop_reply *r)
{
    return st(xdrs, &r->stat) && en(xdrs, &r->qop);
}

bool_t xdr_deviceless_update_progress_params(XDR *xdrs, deviceless_update_progress_params *p)
{
    for (int i = 0; i < 4; i++)
        if (!s64(xdrs, &p->v[i])) return 0;
    return optattrs(xdrs, &p->attrs1) && __krzm_xdr_bool(xdrs, &p->flag) && optattrs(xdrs, &p->attrs2);
}

bool_t xdr_deviceless_update_saveset_params(XDR *xdrs, deviceless_update_saveset_params *p)
{
    return optattrs(xdrs, &p->attrs1) && optattrs(xdrs, &p->attrs2);
}

bool_t xdr_deviceless_session_abort_params(XDR *xdrs, deviceless_session_abort_params *p)
{
    return __krzm_xdr_bool(xdrs, &p->flag) && optattrs(xdrs, &p->attrs);
}

bool_t xdr_deviceless_ret(XDR *xdrs, deviceless_ret *r)
{
    return st(xdrs, &r->stat) && optattrs(xdrs, &r->attrs);
}

bool_t xdr_rdzinfo(XDR *xdrs, rdzinfo *r)
{
    return __krzm_xdr_bool(xdrs, &r->flag) && xdr_vallist_p(xdrs, &r->vals);
}

bool_t xdr_rdzinfo_reply(XDR *xdrs, rdzinfo_reply *r)
{
    if (!en(xdrs, &r->status)) return 0;
    switch (r->status) {
    case RDZINFO_OK:
        return xdr_rdzinfo(xdrs, &r->info);
    case RDZINFO_FAIL:
        return xdr_errinfo(xdrs, &r->err);
    default:
        return xdrs->x_op == XDR_FREE;
    }
}

bool_t xdr_bxr_auth_trust_op_arg(XDR *xdrs, bxr_auth_trust_op_arg *a)
{
    return en(xdrs, &a->op) && str(xdrs, &a->a) && str(xdrs, &a->b) && u32(xdrs, &a->word);
}

bool_t xdr_bxr_res_stat_request_t(XDR *xdrs, bxr_res_stat_request_t *r)
{
    return en(xdrs, &r->type) && u32(xdrs, &r->word) && xdr_vallist_p(xdrs, &r->vals) && str(xdrs, &r->text);
}

bool_t xdr_bxr_res_stat_result_t(XDR *xdrs, bxr_res_stat_result_t *r)
{
    if (!__krzm_xdr_bool(xdrs, &r->ok)) return 0;
    if (r->ok == 0) return xdr_errinfo(xdrs, &r->err);
    if (r->ok == 1) return xdr_attrlist_p(xdrs, &r->attrs);
    return xdrs->x_op == XDR_FREE;
}

bool_t xdr_snode_capabilities_list(XDR *xdrs, snode_capabilities_list *first)
{
    return chain<snode_capabilities_list>(xdrs, first, snode_fields);
}

bool_t xdr_retrieve_results(XDR *xdrs, retrieve_results *r)
{
    switch (xdrs->x_op) {
    case XDR_DECODE:
        if (!st(xdrs, &r->stat)) return 0;
        r->xdrs = xdrs;
        return 1;
    case XDR_FREE:
        r->xdrs = nullptr;
        return st(xdrs, &r->stat);
    default:
        return 0;
    }
}

bool_t xdr_mmdinfo_t(XDR *xdrs, mmdinfo_t *m)
{
    return str(xdrs, &m->s0) && u32(xdrs, &m->w0) && u32(xdrs, &m->w1) && en(xdrs, &m->e0);
}

bool_t xdr_cl_response_info_t(XDR *xdrs, cl_response_info_t *first)
{
    return chain<cl_response_info_t>(xdrs, first, cl_response_fields);
}

bool_t xdr_client_response_t(XDR *xdrs, client_response_t *first)
{
    return chain<client_response_t>(xdrs, first, client_response_fields);
}

bool_t xdr_req_result_t(XDR *xdrs, req_result_t *r)
{
    if (!__krzm_xdr_bool(xdrs, &r->ok)) return 0;
    if (r->ok == 0) return xdr_errinfo(xdrs, &r->err);
    if (r->ok == 1) return opt<client_response_t, xdr_client_response_t>(xdrs, &r->resp);
    return xdrs->x_op == XDR_FREE;
}

bool_t xdr_cl_request_info_t(XDR *xdrs, cl_request_info_t *first)
{
    return chain<cl_request_info_t>(xdrs, first, cl_request_fields);
}

bool_t xdr_br_client_request_t(XDR *xdrs, br_client_request_t *r)
{
    if (!str(xdrs, &r->s0) || !s32(xdrs, &r->i0)) return 0;
    for (int i = 0; i < 5; i++)
        if (!u32(xdrs, &r->w[i])) return 0;
    return en(xdrs, &r->e0) && opt<cl_request_info_t, xdr_cl_request_info_t>(xdrs, &r->reqs) &&
           optattrs(xdrs, &r->attrs);
}

bool_t xdr_cl_request_reservation_info_t(XDR *xdrs, cl_request_reservation_info_t *r)
{
    return str(xdrs, &r->s0) && u32(xdrs, &r->w0) && str(xdrs, &r->s1) && u32(xdrs, &r->w1);
}

bool_t xdr_cl_request_status_info_t(XDR *xdrs, cl_request_status_info_t *r)
{
    return str(xdrs, &r->s0) && u32(xdrs, &r->w0) && en(xdrs, &r->e0);
}

bool_t xdr_client_request_modify_t(XDR *xdrs, client_request_modify_t *r)
{
    return str(xdrs, &r->s0) && u32(xdrs, &r->w0) && en(xdrs, &r->e0) && u32(xdrs, &r->w1) &&
           optattrs(xdrs, &r->attrs);
}

bool_t xdr_vmbackup_info(XDR *xdrs, vmbackup_info *v)
{
    return en(xdrs, &v->e0) && u32(xdrs, &v->w0) && str(xdrs, &v->s0) && str(xdrs, &v->s1) &&
           xdr_vallist_p(xdrs, &v->v0) && en(xdrs, &v->e1) && u32(xdrs, &v->w1) && u32(xdrs, &v->w2) &&
           optattrs(xdrs, &v->attrs) && en(xdrs, &v->e2) && u32(xdrs, &v->w3);
}

bool_t xdr_vmbackup_lst(XDR *xdrs, vmbackup_lst *first)
{
    return chain<vmbackup_lst>(xdrs, first, vmbackup_lst_fields);
}

bool_t xdr_vmbackup_batch(XDR *xdrs, vmbackup_batch *b)
{
    return str(xdrs, &b->s0) && opt<vmbackup_lst, xdr_vmbackup_lst>(xdrs, &b->list);
}

bool_t xdr_vmbackup_reply(XDR *xdrs, vmbackup_reply *r)
{
    return xdr_errinfo(xdrs, &r->err) && u32(xdrs, &r->w0) && __krzm_xdr_bool(xdrs, &r->flag) &&
           u32(xdrs, &r->w1) && u32(xdrs, &r->w2) && str(xdrs, &r->s0) && xdr_vmbackup_info(xdrs, &r->info);
}

bool_t xdr_vmbackup_errlst(XDR *xdrs, vmbackup_errlst *first)
{
    return chain<vmbackup_errlst>(xdrs, first, vmbackup_errlst_fields);
}

bool_t xdr_vmbackup_errors(XDR *xdrs, vmbackup_errors *e)
{
    return xdr_errinfo(xdrs, &e->err) && opt<vmbackup_errlst, xdr_vmbackup_errlst>(xdrs, &e->errs) &&
           __krzm_xdr_bool(xdrs, &e->flag) && u32(xdrs, &e->w0);
}
