/*
** XDR filters of the media-database records, lists and result unions. Lists
** are walked iteratively so that a chain of any length neither recurses nor
** allocates ahead of the bytes that fill it.
*/
#include "bxr/lib/media/mmdb_rec.h"

#include "bxr/lib/rap/mmdb_xdrutil.h"
#include "rpc/lib/xdr_kpui.h"
#include "rpc/lib/xdr_liblocal.h"

namespace
{

using mmdbxdr::arr;
using mmdbxdr::chain;
using mmdbxdr::opt;

bool_t u32(XDR *x, uint32_t *p)
{
    return __krzm_xdr_uint32_t(x, p);
}
bool_t i32(XDR *x, int32_t *p)
{
    return __krzm_xdr_int32_t(x, p);
}
bool_t i64(XDR *x, int64_t *p)
{
    return __krzm_xdr_int64_t(x, p);
}
bool_t u64(XDR *x, uint64_t *p)
{
    return __krzm_xdr_uint64_t(x, p);
}
bool_t str(XDR *x, char **p)
{
    return __krzm_xdr_wrapstring(x, p);
}
bool_t id(XDR *x, kpui_t *p)
{
    return xdr_kpui_t(x, p);
}
bool_t attrs(XDR *x, attrlist *p)
{
    return xdr_attrlist_p(x, p);
}

bool_t idproc(XDR *x, void *p)
{
    return xdr_kpui_t(x, (kpui_t *)p);
}
bool_t i64proc(XDR *x, void *p)
{
    return __krzm_xdr_int64_t(x, (int64_t *)p);
}
bool_t fragproc(XDR *x, void *p)
{
    return xdr_ssfrag_t(x, (ssfrag_t *)p);
}
bool_t cloneproc(XDR *x, void *p)
{
    return xdr_ssclone_t(x, (ssclone_t *)p);
}

bool_t scd_fields(XDR *x, ss_clone_del_lst *n)
{
    return id(x, &n->scd_ssid) && xdr_times64_t(x, &n->scd_cloneids) && xdr_volids_t(x, &n->scd_volids);
}
bool_t sel_fields(XDR *x, ss_err_lst *n)
{
    return id(x, &n->sel_ssid) && xdr_errinfo(x, &n->sel_err);
}
bool_t vl_fields(XDR *x, volid_list *n)
{
    return id(x, &n->vl_volid);
}
bool_t ssl_fields(XDR *x, ss_lst *n)
{
    return opt<ss_t, xdr_ss_t>(x, &n->ss);
}
bool_t voll_fields(XDR *x, vol_lst *n)
{
    return opt<vol_t, xdr_vol_t>(x, &n->vol);
}
bool_t cim_fields(XDR *x, client_id_map_lst *n)
{
    return opt<client_id_map, xdr_client_id_map>(x, &n->map);
}
bool_t sidl_fields(XDR *x, ssid_lst *n)
{
    return id(x, &n->sl_ssid);
}

/*
** The status word, then the success arm or the error. In the free direction
** the record's status picks the arm, so only what decoding made is released.
*/
bool_t status(XDR *x, enum_t *st)
{
    return xdr_mmdb_status(x, st);
}

} // namespace

time64_t mmdb_offset_time(uint32_t offset, time64_t base)
{
    return offset == 0 ? 0 : kp_timeoffset_to_64((int32_t)offset, base);
}

uint64_t ss_size_bytes(const ss_t *ss)
{
    return (ss->ss_flags & SSF_FOLDED_KB) ? ss->ss_size * 1024 : ss->ss_size;
}

bool_t xdr_mmdb_status(XDR *xdrs, enum_t *st)
{
    return __krzm_xdr_enum(xdrs, st);
}

bool_t xdr_ssid_t(XDR *xdrs, ssid_t *p)
{
    return xdr_kpui_t(xdrs, p);
}
bool_t xdr_volid_t(XDR *xdrs, volid_t *p)
{
    return xdr_kpui_t(xdrs, p);
}
bool_t xdr_clientid_t(XDR *xdrs, clientid_t *p)
{
    return xdr_kpui_t(xdrs, p);
}

bool_t xdr_ssids_t(XDR *xdrs, ssids_t *ids)
{
    return arr(xdrs, &ids->ssids_t_len, &ids->ssids_t_val, idproc);
}
bool_t xdr_volids_t(XDR *xdrs, volids_t *ids)
{
    return arr(xdrs, &ids->volids_t_len, &ids->volids_t_val, idproc);
}
bool_t xdr_times64_t(XDR *xdrs, times64_t *t)
{
    return arr(xdrs, &t->times64_t_len, &t->times64_t_val, i64proc);
}

bool_t xdr_ssfrag_t(XDR *xdrs, ssfrag_t *f)
{
    return i64(xdrs, &f->ssf_offset) && id(xdrs, &f->ssf_volid) && u32(xdrs, &f->ssf_word1) &&
           u32(xdrs, &f->ssf_word2) && u32(xdrs, &f->ssf_word3) && i64(xdrs, &f->ssf_value);
}
bool_t xdr_ssfrags_t(XDR *xdrs, ssfrags_t *f)
{
    return arr(xdrs, &f->ssfrags_t_len, &f->ssfrags_t_val, fragproc);
}

bool_t xdr_ssclone_t(XDR *xdrs, ssclone_t *c)
{
    return i64(xdrs, &c->ssc_cloneid) && u32(xdrs, &c->ssc_flag) &&
           arr(xdrs, &c->ssc_frag.ssc_frag_len, &c->ssc_frag.ssc_frag_val, fragproc);
}
bool_t xdr_ssclones_t(XDR *xdrs, ssclones_t *c)
{
    return arr(xdrs, &c->ssclones_t_len, &c->ssclones_t_val, cloneproc);
}

bool_t xdr_ss_t(XDR *xdrs, ss_t *s)
{
    return u32(xdrs, &s->ss_word) && id(xdrs, &s->ss_ssid) && id(xdrs, &s->ss_prevssid) &&
           i32(xdrs, &s->ss_level) && i64(xdrs, &s->ss_time) && i64(xdrs, &s->ss_time2) &&
           i64(xdrs, &s->ss_basetime) && i64(xdrs, &s->ss_endtime) && id(xdrs, &s->ss_clientid) &&
           u32(xdrs, &s->ss_flags) && str(xdrs, &s->ss_host) && str(xdrs, &s->ss_name) &&
           u64(xdrs, &s->ss_size) && u64(xdrs, &s->ss_nfiles) && u32(xdrs, &s->ss_offtime) &&
           u32(xdrs, &s->ss_retent) && attrs(xdrs, &s->ss_al) &&
           arr(xdrs, &s->ss_clones.ss_clones_len, &s->ss_clones.ss_clones_val, cloneproc);
}

bool_t xdr_vol_t(XDR *xdrs, vol_t *v)
{
    return u32(xdrs, &v->v_word) && id(xdrs, &v->v_volid) && str(xdrs, &v->v_name) &&
           str(xdrs, &v->v_family) && str(xdrs, &v->v_mtype) && str(xdrs, &v->v_location) &&
           str(xdrs, &v->v_pool) && str(xdrs, &v->v_text6) && u64(xdrs, &v->v_size1) &&
           u64(xdrs, &v->v_amount2) && u64(xdrs, &v->v_size3) && u32(xdrs, &v->v_count1) &&
           u32(xdrs, &v->v_count2) && i64(xdrs, &v->v_lasttime) && i64(xdrs, &v->v_time2) &&
           i64(xdrs, &v->v_time3) && i64(xdrs, &v->v_time4) && i64(xdrs, &v->v_recycletime) &&
           u32(xdrs, &v->v_flags) && u32(xdrs, &v->v_usecount) && u32(xdrs, &v->v_word3) &&
           u32(xdrs, &v->v_locflags) && u32(xdrs, &v->v_word5) && attrs(xdrs, &v->v_al) &&
           xdr_ssids_t(xdrs, &v->v_ssids);
}

bool_t xdr_client_id_map(XDR *xdrs, client_id_map *m)
{
    return id(xdrs, &m->cim_clientid) && str(xdrs, &m->cim_name);
}

bool_t xdr_mmdb_range(XDR *xdrs, mmdb_range *r)
{
    return i64(xdrs, &r->mr_start) && i64(xdrs, &r->mr_end) && u64(xdrs, &r->mr_count);
}

bool_t xdr_select_vol_info(XDR *xdrs, select_vol_info *s)
{
    return str(xdrs, &s->svi_text1) && str(xdrs, &s->svi_text2) && u32(xdrs, &s->svi_word1) &&
           u32(xdrs, &s->svi_word2) && str(xdrs, &s->svi_text3) && u32(xdrs, &s->svi_word3) &&
           xdr_mmdb_range(xdrs, &s->svi_range) && attrs(xdrs, &s->svi_al) && id(xdrs, &s->svi_volid) &&
           i32(xdrs, &s->svi_int);
}

bool_t xdr_ss_clone_del_lst(XDR *xdrs, ss_clone_del_lst *first)
{
    return chain(xdrs, first, scd_fields);
}
bool_t xdr_ss_err_lst(XDR *xdrs, ss_err_lst *first)
{
    return chain(xdrs, first, sel_fields);
}
bool_t xdr_volid_list(XDR *xdrs, volid_list *first)
{
    return chain(xdrs, first, vl_fields);
}
bool_t xdr_ss_lst(XDR *xdrs, ss_lst *first)
{
    return chain(xdrs, first, ssl_fields);
}
bool_t xdr_vol_lst(XDR *xdrs, vol_lst *first)
{
    return chain(xdrs, first, voll_fields);
}
bool_t xdr_ssid_lst(XDR *xdrs, ssid_lst *first)
{
    return chain(xdrs, first, sidl_fields);
}
bool_t xdr_client_id_map_lst(XDR *xdrs, client_id_map_lst *first)
{
    return chain(xdrs, first, cim_fields);
}

bool_t xdr_volid_list_ptr(XDR *xdrs, volid_list **lp)
{
    return opt<volid_list, xdr_volid_list>(xdrs, lp);
}
bool_t xdr_vol_lst_ptr(XDR *xdrs, vol_lst **lp)
{
    return opt<vol_lst, xdr_vol_lst>(xdrs, lp);
}

bool_t xdr_ss_rslt(XDR *xdrs, ss_rslt *r)
{
    if (!status(xdrs, &r->status)) return 0;
    if (r->status == MMDB_STATUS_OK) return opt<ss_lst, xdr_ss_lst>(xdrs, &r->ss_list);
    return xdr_errinfo(xdrs, &r->err);
}

bool_t xdr_ssr_rslt(XDR *xdrs, ssr_rslt *r)
{
    if (!status(xdrs, &r->status)) return 0;
    if (r->status == MMDB_STATUS_OK) return opt<ss_lst, xdr_ss_lst>(xdrs, &r->ss_list) && i32(xdrs, &r->more);
    return xdr_errinfo(xdrs, &r->err);
}

bool_t xdr_ssid_rslt(XDR *xdrs, ssid_rslt *r)
{
    if (!status(xdrs, &r->status)) return 0;
    if (r->status == MMDB_STATUS_OK) return opt<ss_err_lst, xdr_ss_err_lst>(xdrs, &r->failed);
    return xdr_errinfo(xdrs, &r->err);
}

bool_t xdr_vol_rslt(XDR *xdrs, vol_rslt *r)
{
    if (!status(xdrs, &r->status)) return 0;
    if (r->status == MMDB_STATUS_OK) return opt<vol_lst, xdr_vol_lst>(xdrs, &r->vol_list);
    return xdr_errinfo(xdrs, &r->err);
}

bool_t xdr_volr_rslt(XDR *xdrs, volr_rslt *r)
{
    if (!status(xdrs, &r->status)) return 0;
    if (r->status == MMDB_STATUS_OK)
        return opt<vol_lst, xdr_vol_lst>(xdrs, &r->vol_list) && i32(xdrs, &r->more);
    return xdr_errinfo(xdrs, &r->err);
}

bool_t xdr_volf_rslt(XDR *xdrs, volf_rslt *r)
{
    if (!status(xdrs, &r->status) || !xdr_errinfo(xdrs, &r->err)) return 0;
    if (r->status == MMDB_STATUS_OK) return 1;
    return opt<volid_list, xdr_volid_list>(xdrs, &r->failed);
}

bool_t xdr_client_id_rslt(XDR *xdrs, client_id_rslt *r)
{
    if (!status(xdrs, &r->status)) return 0;
    if (r->status == MMDB_STATUS_OK) return opt<client_id_map, xdr_client_id_map>(xdrs, &r->map);
    if (r->status == MMDB_STATUS_NOTFOUND) return 1;
    return xdr_errinfo(xdrs, &r->err);
}
