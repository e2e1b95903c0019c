/*
** The hand-written filters of the client-file index protocol's records,
** versions 6 and 5: those rpcgen has no form for, each with its reason; the
** others are generated from bxrfx_records.x. The index record reuses the save
** stream's name, file-id, module-record and client-attribute filters, so both
** carry the same bounds.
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

bool_t optlast(XDR *x, bxrfx_last **l)
{
    return opt<bxrfx_last, xdr_bxrfx_last>(x, l);
}

bool_t optfid(XDR *x, bxrfx_fid **f)
{
    return opt<bxrfx_fid, xdr_bxrfx_fid>(x, f);
}

} // namespace

// The save stream's saverec: its file id and client attributes are inline arrays the save stream codes.
bool_t xdr_idxrec6(XDR *xdrs, idxrec6 *r)
{
    return __krzm_xdr_uint64_t(xdrs, &r->sr_id) && __krzm_xdr_uint64_t(xdrs, &r->sr_size) &&
           __krzm_xdr_int64_t(xdrs, &r->sr_savetime) && u32(xdrs, &r->sr_appid) && tail(xdrs, r);
}

// The same record, its 64-bit id, size and save time as 32-bit words: rpcgen has no form for that.
bool_t xdr_v5idxrec(XDR *xdrs, idxrec6 *r)
{
    return xdr_u_shorten(xdrs, (unsigned long *)&r->sr_id) &&
           xdr_u_shorten(xdrs, (unsigned long *)&r->sr_size) && xdr_shorten(xdrs, (long *)&r->sr_savetime) &&
           u32(xdrs, &r->sr_appid) && tail(xdrs, r);
}

// The idxrec6a array (its members so named) with its records in their version-5 form.
bool_t xdr_sreca(XDR *xdrs, sreca *a)
{
    return arr(xdrs, &a->idxrec6a_len, &a->idxrec6a_val, thunk<saverecp, xdr_saverecp>);
}

// Its members are named as the save record's file id, where rpcgen would name them bxrfx_fid_len and _val.
bool_t xdr_bxrfx_fid(XDR *xdrs, bxrfx_fid *f)
{
    return __krzm_xdr_bytes(xdrs, &f->fileid_val, &f->fileid_len, SR_FILEID_MAX);
}

// A union on the wire whose arms stand side by side in the record; rpcgen's union lays them over each other.
bool_t xdr_bxrfx6_qtime(XDR *xdrs, bxrfx6_qtime *q)
{
    if (!en(xdrs, &q->match)) return 0;
    if (q->match == BXRFX_TM_NONE) return 1;
    if (q->match == BXRFX_TM_RANGE) return xdr_bxrfx6_timerange(xdrs, &q->range);
    return __krzm_xdr_int64_t(xdrs, &q->time);
}

// A union on the wire (arms side by side in the record) whose 64-bit time goes as a 32-bit one.
bool_t xdr_bxrfx_qtime(XDR *xdrs, bxrfx_qtime *q)
{
    if (!en(xdrs, &q->match)) return 0;
    return q->match == BXRFX_TM_NONE || xdr_short_time64_t(xdrs, &q->time);
}

// A union on the wire whose arms stand side by side in the record.
bool_t xdr_bxrfx6_filter_key(XDR *xdrs, bxrfx6_filter_key *k)
{
    if (!en(xdrs, &k->type)) return 0;
    if (k->type == LOOKUP_KEY_PATH) return xdr_bxrpath(xdrs, &k->path);
    if (k->type == LOOKUP_KEY_FILEID) return optfid(xdrs, &k->fid);
    return 1;
}

// A union on the wire whose arms stand side by side in the record, each with its own bound.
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

// A reply whose status, success fields and error stand side by side: rpcgen's union overlays them.
bool_t xdr_bxrstat(XDR *xdrs, bxrstat *r)
{
    return reply(xdrs, &r->status, &r->err, [] { return (bool_t)1; });
}

// A reply whose status, success fields and error stand side by side: rpcgen's union overlays them.
bool_t xdr_bxrstat_lst(XDR *xdrs, bxrstat_lst *r)
{
    return reply(xdrs, &r->status, &r->err, [&] { return u32(xdrs, &r->count); });
}

// A reply whose status, success fields and error stand side by side: rpcgen's union overlays them.
bool_t xdr_bxrfx_start_res(XDR *xdrs, bxrfx_start_res *r)
{
    return reply(xdrs, &r->status, &r->err, [&] { return xdr_bxrfx_handle(xdrs, &r->handle); });
}

// A reply whose status, success fields and error stand side by side: rpcgen's union overlays them.
bool_t xdr_bxrfx6_lookup_res(XDR *xdrs, bxrfx6_lookup_res *r)
{
    return reply(xdrs, &r->status, &r->err,
                 [&] { return optlast(xdrs, &r->last) && xdr_idxrec6a(xdrs, &r->recs); });
}

// A reply whose status, success fields and error stand side by side: rpcgen's union overlays them.
bool_t xdr_bxrfx6_one_lookup_res(XDR *xdrs, bxrfx6_one_lookup_res *r)
{
    return reply(xdrs, &r->status, &r->err, [&] { return xdr_idxrec6a(xdrs, &r->recs); });
}

// A reply whose status, success fields and error stand side by side: rpcgen's union overlays them.
bool_t xdr_bxrfx6_multi_lookup_res(XDR *xdrs, bxrfx6_multi_lookup_res *r)
{
    return reply(xdrs, &r->status, &r->err, [&] {
        return optlast(xdrs, &r->last) && bounded<bxrfx6_one_lookup_res, xdr_bxrfx6_one_lookup_res>(
                                              xdrs, &r->res.res_len, &r->res.res_val, BXRFX6_MAX_KEYS);
    });
}

// The three 64-bit counters as 32-bit words, which rpcgen has no form for.
bool_t xdr_bxrfx5_stat(XDR *xdrs, bxrfx_stat *s)
{
    return xdr_u_shorten(xdrs, (unsigned long *)&s->bs_count1) &&
           xdr_u_shorten(xdrs, (unsigned long *)&s->bs_count2) &&
           xdr_u_shorten(xdrs, (unsigned long *)&s->bs_count3);
}

// A reply whose status, success fields and error stand side by side: rpcgen's union overlays them.
bool_t xdr_bxrfx6_info_res(XDR *xdrs, bxrfx6_info_res *r)
{
    return reply(xdrs, &r->status, &r->err, [&] { return xdr_bxrfx_stat(xdrs, &r->stat); });
}

// A reply whose status, success fields and error stand side by side: rpcgen's union overlays them.
bool_t xdr_bxrfx_lookup_res(XDR *xdrs, bxrfx_lookup_res *r)
{
    return reply(xdrs, &r->status, &r->err,
                 [&] { return optlast(xdrs, &r->last) && xdr_sreca(xdrs, &r->recs); });
}

// A reply whose status, success fields and error stand side by side: rpcgen's union overlays them.
bool_t xdr_bxrfx_info_res(XDR *xdrs, bxrfx_info_res *r)
{
    return reply(xdrs, &r->status, &r->err, [&] { return xdr_bxrfx5_stat(xdrs, &r->stat); });
}

// A reply whose status, success fields and error stand side by side: rpcgen's union overlays them.
bool_t xdr_bxrfx_sessions_res(XDR *xdrs, bxrfx_sessions_res *r)
{
    return reply(xdrs, &r->status, &r->err, [&] { return xdr_bxrfx_sessions(xdrs, &r->sessions); });
}
