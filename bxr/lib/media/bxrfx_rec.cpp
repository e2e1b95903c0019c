/*
** Filters of the client-file index protocol's records, versions 6 and 5. The
** index record reuses the save stream's name, file-id, module-record and
** client-attribute filters, so both carry the same bounds.
*/
#include "bxr/lib/media/bxrfx_rec.h"

#include "bxr/lib/media/mmdb5_rec.h"
#include "bxr/lib/rap/mmdb_xdrutil.h"
#include "rpc/lib/xdr_liblocal.h"

namespace
{

using mmdbxdr::arr;
using mmdbxdr::opt;
using mmdbxdr::thunk;

bool_t u32(XDR *x, uint32_t *p)
{
    return __krzm_xdr_uint32_t(x, p);
}
bool_t en(XDR *x, enum_t *p)
{
    return __krzm_xdr_enum(x, p);
}

// Required data: the record without a presence word; a missing one cannot be sent.
template <class T, bool_t (*F)(XDR *, T *)> bool_t ref(XDR *x, T **p)
{
    if (x->x_op == XDR_ENCODE && *p == nullptr) return 0;
    return __krzm_xdr_reference(x, (char **)p, sizeof(T), thunk<T, F>);
}

// A counted array with a bound; a larger count fails both ways.
template <class T, bool_t (*F)(XDR *, T *)> bool_t bounded(XDR *x, uint32_t *len, T **val, uint32_t max)
{
    return __krzm_xdr_array(x, (char **)val, len, max, sizeof(T), thunk<T, F>);
}

// A reply union: status 0 runs ok, 1 an errinfo, anything else fails (free does nothing more).
template <class F> bool_t reply(XDR *x, enum_t *status, errinfo *err, F ok)
{
    if (!en(x, status)) return 0;
    if (*status == BXRSTATUS_OK) return ok();
    if (*status == BXRSTATUS_FAIL) return xdr_errinfo(x, err);
    return x->x_op == XDR_FREE;
}

// Fields 5 to 9 of the index record, common to both versions.
bool_t tail(XDR *x, idxrec6 *r)
{
    if (!xdr_bxrpath(x, &r->sr_filename) || !xdr_fileid(x, r)) return 0;
    if (x->x_op == XDR_FREE) {
        xdr_asmrec(x, &r->sr_ar);
    } else {
        bool_t present = r->sr_ar != nullptr;
        if (!__krzm_xdr_bool(x, &present)) return 0;
        if (present && !xdr_asmrec(x, &r->sr_ar)) return 0;
    }
    return __krzm_xdr_u_long(x, &r->sr_catype) && xdr_clientattr(x, r);
}

bool_t handle(XDR *x, bxrfx_handle *h)
{
    return xdr_bxrfx_handle(x, h);
}

bool_t optlast(XDR *x, bxrfx_last **l)
{
    return opt<bxrfx_last, xdr_bxrfx_last>(x, l);
}

bool_t optfid(XDR *x, bxrfx_fid **f)
{
    return opt<bxrfx_fid, xdr_bxrfx_fid>(x, f);
}

} // namespace

bool_t xdr_idxrec6(XDR *xdrs, idxrec6 *r)
{
    return __krzm_xdr_uint64_t(xdrs, &r->sr_id) && __krzm_xdr_uint64_t(xdrs, &r->sr_size) &&
           __krzm_xdr_int64_t(xdrs, &r->sr_savetime) && u32(xdrs, &r->sr_appid) && tail(xdrs, r);
}

bool_t xdr_v5idxrec(XDR *xdrs, idxrec6 *r)
{
    return xdr_u_shorten(xdrs, (unsigned long *)&r->sr_id) &&
           xdr_u_shorten(xdrs, (unsigned long *)&r->sr_size) && xdr_shorten(xdrs, (long *)&r->sr_savetime) &&
           u32(xdrs, &r->sr_appid) && tail(xdrs, r);
}

bool_t xdr_idxrec6p(XDR *xdrs, idxrec6p *p)
{
    return opt<idxrec6, xdr_idxrec6>(xdrs, p);
}

bool_t xdr_idxrec6a(XDR *xdrs, idxrec6a *a)
{
    return arr(xdrs, &a->idxrec6a_len, &a->idxrec6a_val, thunk<idxrec6p, xdr_idxrec6p>);
}

bool_t xdr_saverecp(XDR *xdrs, saverecp *p)
{
    return opt<idxrec6, xdr_v5idxrec>(xdrs, p);
}

bool_t xdr_sreca(XDR *xdrs, sreca *a)
{
    return arr(xdrs, &a->idxrec6a_len, &a->idxrec6a_val, thunk<saverecp, xdr_saverecp>);
}

bool_t xdr_bxrfx_fid(XDR *xdrs, bxrfx_fid *f)
{
    return __krzm_xdr_bytes(xdrs, &f->fileid_val, &f->fileid_len, SR_FILEID_MAX);
}

bool_t xdr_bxrfx_handle(XDR *xdrs, bxrfx_handle *h)
{
    return __krzm_xdr_bytes(xdrs, &h->bxrfx_handle_val, &h->bxrfx_handle_len, ~0u);
}

bool_t xdr_bxrfx_last(XDR *xdrs, bxrfx_last *l)
{
    return __krzm_xdr_opaque(xdrs, l->bl_bytes, BXRFX_LAST_SIZE);
}

bool_t xdr_bxrfx6_timerange(XDR *xdrs, bxrfx6_timerange *r)
{
    return __krzm_xdr_int64_t(xdrs, &r->first) && __krzm_xdr_int64_t(xdrs, &r->last);
}

bool_t xdr_bxrfx6_qtime(XDR *xdrs, bxrfx6_qtime *q)
{
    if (!en(xdrs, &q->match)) return 0;
    if (q->match == BXRFX_TM_NONE) return 1;
    if (q->match == BXRFX_TM_RANGE) return xdr_bxrfx6_timerange(xdrs, &q->range);
    return __krzm_xdr_int64_t(xdrs, &q->time);
}

bool_t xdr_bxrfx_qtime(XDR *xdrs, bxrfx_qtime *q)
{
    if (!en(xdrs, &q->match)) return 0;
    return q->match == BXRFX_TM_NONE || xdr_short_time64_t(xdrs, &q->time);
}

bool_t xdr_bxrfx6_query(XDR *xdrs, bxrfx6_query *q)
{
    return xdr_bxrpath(xdrs, &q->path) && optfid(xdrs, &q->fid) && u32(xdrs, &q->appid) &&
           xdr_bxrfx6_qtime(xdrs, &q->qtime);
}

bool_t xdr_bxrfx6_search(XDR *xdrs, bxrfx6_search *s)
{
    return __krzm_xdr_wrapstring(xdrs, &s->text1) && __krzm_xdr_wrapstring(xdrs, &s->text2) &&
           u32(xdrs, &s->word) && xdr_bxrfx6_qtime(xdrs, &s->qtime);
}

bool_t xdr_bxrfx_query(XDR *xdrs, bxrfx_query *q)
{
    return xdr_bxrname(xdrs, &q->name) && optfid(xdrs, &q->fid) && xdr_bxrfx_qtime(xdrs, &q->qtime);
}

bool_t xdr_bxrfx6_filter_key(XDR *xdrs, bxrfx6_filter_key *k)
{
    if (!en(xdrs, &k->type)) return 0;
    if (k->type == LOOKUP_KEY_PATH) return xdr_bxrpath(xdrs, &k->path);
    if (k->type == LOOKUP_KEY_FILEID) return optfid(xdrs, &k->fid);
    return 1;
}

bool_t xdr_bxrfx6_query_filter(XDR *xdrs, bxrfx6_query_filter *k)
{
    return xdr_bxrfx6_filter_key(xdrs, k);
}

bool_t xdr_bxrfx6_lookup_keys(XDR *xdrs, bxrfx6_lookup_keys *k)
{
    if (!en(xdrs, &k->type)) return 0;
    switch (k->type) {
    case LOOKUP_TYPE_KEYS:
        return bounded<bxrfx6_filter_key, xdr_bxrfx6_filter_key>(xdrs, &k->keys.keys_len, &k->keys.keys_val,
                                                                 BXRFX6_MAX_KEYS) &&
               en(xdrs, &k->ret_type);
    case LOOKUP_TYPE_PREFIX:
        return u32(xdrs, &k->level) && en(xdrs, &k->level_comp) &&
               bounded<bxrfx6_filter_key, xdr_bxrfx6_filter_key>(xdrs, &k->keys.keys_len, &k->keys.keys_val,
                                                                 1);
    case LOOKUP_TYPE_NOKEYS:
        return 1;
    default:
        return xdrs->x_op == XDR_FREE;
    }
}

bool_t xdr_bxrfx6_multi_query(XDR *xdrs, bxrfx6_multi_query *q)
{
    return u32(xdrs, &q->appid) && xdr_bxrfx6_lookup_keys(xdrs, &q->keys) &&
           __krzm_xdr_u_long(xdrs, &q->max_recs) &&
           bounded<bxrfx6_qtime, xdr_bxrfx6_qtime>(xdrs, &q->qtimes.qtimes_len, &q->qtimes.qtimes_val,
                                                   BXRFX6_MAX_QTIMES);
}

bool_t xdr_bxrstat(XDR *xdrs, bxrstat *r)
{
    return reply(xdrs, &r->status, &r->err, [] { return (bool_t)1; });
}

bool_t xdr_bxrstat_lst(XDR *xdrs, bxrstat_lst *r)
{
    return reply(xdrs, &r->status, &r->err, [&] { return u32(xdrs, &r->count); });
}

bool_t xdr_bxrfx_start_res(XDR *xdrs, bxrfx_start_res *r)
{
    return reply(xdrs, &r->status, &r->err, [&] { return handle(xdrs, &r->handle); });
}

bool_t xdr_bxrfx6_lookup_res(XDR *xdrs, bxrfx6_lookup_res *r)
{
    return reply(xdrs, &r->status, &r->err,
                 [&] { return optlast(xdrs, &r->last) && xdr_idxrec6a(xdrs, &r->recs); });
}

bool_t xdr_bxrfx6_one_lookup_res(XDR *xdrs, bxrfx6_one_lookup_res *r)
{
    return reply(xdrs, &r->status, &r->err, [&] { return xdr_idxrec6a(xdrs, &r->recs); });
}

bool_t xdr_bxrfx6_multi_lookup_res(XDR *xdrs, bxrfx6_multi_lookup_res *r)
{
    return reply(xdrs, &r->status, &r->err, [&] {
        return optlast(xdrs, &r->last) && bounded<bxrfx6_one_lookup_res, xdr_bxrfx6_one_lookup_res>(
                                              xdrs, &r->res.res_len, &r->res.res_val, BXRFX6_MAX_KEYS);
    });
}

bool_t xdr_bxrfx_stat(XDR *xdrs, bxrfx_stat *s)
{
    return __krzm_xdr_uint64_t(xdrs, &s->bs_count1) && __krzm_xdr_uint64_t(xdrs, &s->bs_count2) &&
           __krzm_xdr_uint64_t(xdrs, &s->bs_count3);
}

bool_t xdr_bxrfx5_stat(XDR *xdrs, bxrfx_stat *s)
{
    return xdr_u_shorten(xdrs, (unsigned long *)&s->bs_count1) &&
           xdr_u_shorten(xdrs, (unsigned long *)&s->bs_count2) &&
           xdr_u_shorten(xdrs, (unsigned long *)&s->bs_count3);
}

bool_t xdr_bxrfx6_info_res(XDR *xdrs, bxrfx6_info_res *r)
{
    return reply(xdrs, &r->status, &r->err, [&] { return xdr_bxrfx_stat(xdrs, &r->stat); });
}

bool_t xdr_bxrfx_times(XDR *xdrs, bxrfx_times *t)
{
    return xdr_times64_t(xdrs, t);
}

bool_t xdr_bxrfx_lookup_res(XDR *xdrs, bxrfx_lookup_res *r)
{
    return reply(xdrs, &r->status, &r->err,
                 [&] { return optlast(xdrs, &r->last) && xdr_sreca(xdrs, &r->recs); });
}

bool_t xdr_bxrfx_info_res(XDR *xdrs, bxrfx_info_res *r)
{
    return reply(xdrs, &r->status, &r->err, [&] { return xdr_bxrfx5_stat(xdrs, &r->stat); });
}

bool_t xdr_bxrfx_sinfo(XDR *xdrs, bxrfx_sinfo *s)
{
    return xdr_bxrname(xdrs, &s->name1) && xdr_bxrname(xdrs, &s->name2) && u32(xdrs, &s->word) &&
           en(xdrs, &s->stype) && xdr_bxrname(xdrs, &s->name3) && xdr_bxrname(xdrs, &s->name4);
}

bool_t xdr_bxrfx_sessions(XDR *xdrs, bxrfx_sessions *s)
{
    return arr(xdrs, &s->bxrfx_sessions_len, &s->bxrfx_sessions_val, thunk<bxrfx_sinfo, xdr_bxrfx_sinfo>);
}

bool_t xdr_bxrfx_sessions_res(XDR *xdrs, bxrfx_sessions_res *r)
{
    return reply(xdrs, &r->status, &r->err, [&] { return xdr_bxrfx_sessions(xdrs, &r->sessions); });
}

/* ---- version 6 arguments ---- */

bool_t xdr_BXRFX_START_6_args(XDR *xdrs, BXRFX_START_6_args *a)
{
    return xdr_bxrname(xdrs, &a->client) && u32(xdrs, &a->appid) && en(xdrs, &a->stype);
}

bool_t xdr_BXRFX_END_6_args(XDR *xdrs, BXRFX_END_6_args *a)
{
    return handle(xdrs, &a->handle) && en(xdrs, &a->endop);
}

bool_t xdr_BXRFX_STORE_6_args(XDR *xdrs, BXRFX_STORE_6_args *a)
{
    return handle(xdrs, &a->handle) && __krzm_xdr_bool(xdrs, &a->reply) && xdr_idxrec6p(xdrs, &a->rec);
}

bool_t xdr_BXRFX_DELETE_SS_6_args(XDR *xdrs, BXRFX_DELETE_SS_6_args *a)
{
    return handle(xdrs, &a->handle) && xdr_bxrfx_times(xdrs, &a->times);
}

bool_t xdr_BXRFX_LOOKUP_6_args(XDR *xdrs, BXRFX_LOOKUP_6_args *a)
{
    return handle(xdrs, &a->handle) && optlast(xdrs, &a->last) &&
           ref<bxrfx6_query, xdr_bxrfx6_query>(xdrs, &a->query) && __krzm_xdr_u_long(xdrs, &a->max_recs);
}

bool_t xdr_BXRFX_DELETE_CLIENT_6_args(XDR *xdrs, BXRFX_DELETE_CLIENT_6_args *a)
{
    return xdr_bxrname(xdrs, &a->client);
}

bool_t xdr_BXRFX_MANAGE_6_args(XDR *xdrs, BXRFX_MANAGE_6_args *a)
{
    return xdr_bxrname(xdrs, &a->client) && en(xdrs, &a->action);
}

bool_t xdr_BXRFX_INFO_6_args(XDR *xdrs, BXRFX_INFO_6_args *a)
{
    return xdr_bxrname(xdrs, &a->client) && ref<bxrfx6_query, xdr_bxrfx6_query>(xdrs, &a->query);
}

bool_t xdr_BXRFX_SET_6_args(XDR *xdrs, BXRFX_SET_6_args *a)
{
    return handle(xdrs, &a->handle) && xdr_attrlist_p(xdrs, &a->attrs);
}

bool_t xdr_BXRFX_MULTIKEY_LOOKUP_BY_RANGE_6_args(XDR *xdrs, BXRFX_MULTIKEY_LOOKUP_BY_RANGE_6_args *a)
{
    return handle(xdrs, &a->handle) && ref<bxrfx6_multi_query, xdr_bxrfx6_multi_query>(xdrs, &a->query) &&
           optlast(xdrs, &a->last);
}

bool_t xdr_BXRFX_MULTI_STORE_6_args(XDR *xdrs, BXRFX_MULTI_STORE_6_args *a)
{
    return handle(xdrs, &a->handle) && opt<idxrec6a, xdr_idxrec6a>(xdrs, &a->recs);
}

bool_t xdr_BXRFX_SEARCH_6_args(XDR *xdrs, BXRFX_SEARCH_6_args *a)
{
    return handle(xdrs, &a->handle) && optlast(xdrs, &a->last) &&
           ref<bxrfx6_search, xdr_bxrfx6_search>(xdrs, &a->search) && __krzm_xdr_u_long(xdrs, &a->max_recs);
}

/* ---- version 5 arguments ---- */

bool_t xdr_BXRFX_START_args(XDR *xdrs, BXRFX_START_args *a)
{
    return xdr_bxrname(xdrs, &a->client) && __krzm_xdr_u_long(xdrs, &a->word) && en(xdrs, &a->stype);
}

bool_t xdr_BXRFX_END_args(XDR *xdrs, BXRFX_END_args *a)
{
    return xdr_BXRFX_END_6_args(xdrs, a);
}

bool_t xdr_BXRFX_STORE_args(XDR *xdrs, BXRFX_STORE_args *a)
{
    return handle(xdrs, &a->handle) && xdr_v5idxrec(xdrs, &a->rec) && __krzm_xdr_bool(xdrs, &a->reply);
}

bool_t xdr_BXRFX_DELETE_args(XDR *xdrs, BXRFX_DELETE_args *a)
{
    return handle(xdrs, &a->handle) && ref<bxrfx_query, xdr_bxrfx_query>(xdrs, &a->query) &&
           __krzm_xdr_bool(xdrs, &a->flag);
}

bool_t xdr_BXRFX_DELETE_SS_args(XDR *xdrs, BXRFX_DELETE_SS_args *a)
{
    return handle(xdrs, &a->handle) && xdr_bxrfx5_times(xdrs, &a->times) && __krzm_xdr_bool(xdrs, &a->flag);
}

bool_t xdr_BXRFX_UPDATE_args(XDR *xdrs, BXRFX_UPDATE_args *a)
{
    return handle(xdrs, &a->handle) && ref<bxrfx_query, xdr_bxrfx_query>(xdrs, &a->query) &&
           xdr_v5idxrec(xdrs, &a->rec);
}

bool_t xdr_BXRFX_LOOKUP_args(XDR *xdrs, BXRFX_LOOKUP_args *a)
{
    return handle(xdrs, &a->handle) && optlast(xdrs, &a->last) &&
           ref<bxrfx_query, xdr_bxrfx_query>(xdrs, &a->query) && __krzm_xdr_u_long(xdrs, &a->max_recs);
}

bool_t xdr_BXRFX_DELETE_CLIENT_args(XDR *xdrs, BXRFX_DELETE_CLIENT_args *a)
{
    return xdr_bxrname(xdrs, &a->client);
}

bool_t xdr_BXRFX_MANAGE_args(XDR *xdrs, BXRFX_MANAGE_args *a)
{
    return xdr_bxrname(xdrs, &a->client) && en(xdrs, &a->action) && __krzm_xdr_bool(xdrs, &a->flag1) &&
           __krzm_xdr_int32_t(xdrs, &a->word) && __krzm_xdr_bool(xdrs, &a->flag2);
}

bool_t xdr_BXRFX_INFO_args(XDR *xdrs, BXRFX_INFO_args *a)
{
    return xdr_bxrname(xdrs, &a->client) && __krzm_xdr_u_long(xdrs, &a->word) &&
           ref<bxrfx_query, xdr_bxrfx_query>(xdrs, &a->query);
}

bool_t xdr_BXRFX_FLUSH_args(XDR *xdrs, BXRFX_FLUSH_args *a)
{
    return xdr_bxrname(xdrs, &a->client);
}
