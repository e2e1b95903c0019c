/*
** XDR routines of the resource manager program 390109 version 2: enumerations,
** core, storage-node, media-database, dispatcher and protection records and
** the procedures' argument lists.
*/
#include "bxr/lib/rm/rmprog.h"

#include "bxr/lib/media/mmdb5_rec.h"
#include "bxr/lib/rap/mmdb_xdrutil.h"
#include "bxr/lib/rap/rap_xdr.h"
#include "rpc/lib/xdr_liblocal.h"

#include <stdlib.h>
#include <string.h>

using mmdbxdr::arr;
using mmdbxdr::chain;
using mmdbxdr::opt;

namespace
{

/* The 4-byte members a fast path converts in one inline run. */
enum wkind { W_INT, W_U32, W_LONG, W_ULONG, W_TIME, W_U64LOW };
struct word {
    wkind k; /* how the member sits in memory */
    void *p; /* the member */
};

int32_t word_get(const word &w)
{
    switch (w.k) {
    case W_INT:
        return *(int *)w.p;
    case W_U32:
        return (int32_t) * (uint32_t *)w.p;
    case W_LONG:
        return (int32_t) * (long *)w.p;
    case W_ULONG:
        return (int32_t)(uint32_t) * (unsigned long *)w.p;
    case W_TIME:
        return (int32_t) * (time_t *)w.p;
    default:
        return (int32_t)(uint32_t) * (uint64_t *)w.p;
    }
}

void word_set(const word &w, int32_t v)
{
    switch (w.k) {
    case W_INT:
        *(int *)w.p = v;
        break;
    case W_U32:
        *(uint32_t *)w.p = (uint32_t)v;
        break;
    case W_LONG:
        *(long *)w.p = v;
        break; /* signed: sign-extended */
    case W_ULONG:
        *(unsigned long *)w.p = (uint32_t)v;
        break;
    case W_TIME:
        *(time_t *)w.p = v;
        break;
    default:
        *(uint64_t *)w.p = (uint32_t)v;
        break;
    }
}

/* A run of words: through the stream's inline buffer when it lends one, else one by one; same bytes. */
bool_t words(XDR *x, const word *w, unsigned n)
{
    if (x->x_op == XDR_FREE) return 1;
    int32_t *buf = xdr_inline(x, (int)(n * BYTES_PER_XDR_UNIT));
    if (buf != nullptr) {
        for (unsigned i = 0; i < n; i++) {
            if (x->x_op == XDR_ENCODE)
                ixdr_put_word(&buf, word_get(w[i]));
            else
                word_set(w[i], ixdr_get_word(&buf));
        }
        return 1;
    }
    for (unsigned i = 0; i < n; i++) {
        int32_t v = word_get(w[i]);
        if (!__krzm_xdr_int32_t(x, &v)) return 0;
        if (x->x_op == XDR_DECODE) word_set(w[i], v);
    }
    return 1;
}

bool_t str(XDR *x, char **s)
{
    return __krzm_xdr_string(x, s, ~0u);
}
bool_t u32(XDR *x, uint32_t *v)
{
    return __krzm_xdr_uint32_t(x, v);
}
bool_t i32(XDR *x, int *v)
{
    return __krzm_xdr_int(x, v);
}
bool_t en(XDR *x, enum_t *v)
{
    return __krzm_xdr_enum(x, v);
}
bool_t ue(XDR *x, uint32_t *v)
{
    return __krzm_xdr_enum(x, (enum_t *)v);
}
bool_t xulong(XDR *x, unsigned long *v)
{
    return __krzm_xdr_u_long(x, v);
}
bool_t slong(XDR *x, long *v)
{
    return xdr_shorten(x, v);
}
bool_t xtime(XDR *x, time_t *t)
{
    return __krzm_xdr_time_t(x, t);
}
bool_t i64(XDR *x, int64_t *v)
{
    return __krzm_xdr_int64_t(x, v);
}
bool_t u64(XDR *x, uint64_t *v)
{
    return __krzm_xdr_uint64_t(x, v);
}
/* A u_long member held in 64 bits: low 32 bits out, zero-extended in. */
bool_t u64low(XDR *x, uint64_t *v)
{
    unsigned long l = (unsigned long)(uint32_t)*v;
    if (!xulong(x, &l)) return 0;
    if (x->x_op == XDR_DECODE) *v = l;
    return 1;
}
bool_t errp(XDR *x, errinfo **e)
{
    return opt<errinfo, xdr_errinfo>(x, e);
}
/* A record passed by reference: always present, no flag; decoding allocates it. */
template <class T, bool_t (*F)(XDR *, T *)> bool_t ref(XDR *x, T **p)
{
    if (*p == nullptr && x->x_op == XDR_ENCODE) return 0; /* a missing record cannot be sent */
    return __krzm_xdr_reference(x, (char **)p, sizeof(T), mmdbxdr::thunk<T, F>);
}
bool_t volselp(XDR *x, rm_volsel **v)
{
    return opt<rm_volsel, xdr_rm_volsel>(x, v);
}

} // namespace

/* ---- enumerations ---- */

#define RM_ENUM(name)                                                                                        \
    bool_t xdr_##name(XDR *xdrs, uint32_t *e)                                                                \
    {                                                                                                        \
        return ue(xdrs, e);                                                                                  \
    }
RM_ENUM(rm_action)
RM_ENUM(rm_priority)
RM_ENUM(mm_op)
RM_ENUM(mm_types)
RM_ENUM(mm_erop)
RM_ENUM(rm_types)
RM_ENUM(rm_mode)
RM_ENUM(rm_unop)
RM_ENUM(rm_disp_rap_op_type)
RM_ENUM(snmd_state_t)
RM_ENUM(mm_control_t)
RM_ENUM(snmd_monitor_media_t)
RM_ENUM(sn_conn_check_type)
RM_ENUM(sn_conn_check_type_t)
RM_ENUM(mdb_op_type_t)
RM_ENUM(mdb_op_status_t)
RM_ENUM(dev_op_status_t)
RM_ENUM(dev_op_type_t)
RM_ENUM(sinfo_flags_t)
#undef RM_ENUM

/* ---- core records ---- */

bool_t xdr_rm_event(XDR *xdrs, rm_event *e)
{
    return xulong(xdrs, &e->rm_tag) && __krzm_xdr_string(xdrs, &e->rm_comp, RM_COMP_MAX) &&
           xdr_rm_priority(xdrs, &e->rm_prio) && xdr_structext(xdrs, &e->rm_msg);
}

static bool_t event_lst_fields(XDR *x, rm_event_lst *n)
{
    return opt<uint32_t, xdr_rm_action>(x, &n->rme_action) && xdr_rm_event(x, &n->rme_event) &&
           xdr_attrlist_p(x, &n->rme_attrs);
}

bool_t xdr_rm_event_lst(XDR *xdrs, rm_event_lst *first)
{
    return chain(xdrs, first, event_lst_fields);
}

bool_t xdr_mm_action(XDR *xdrs, mm_action *a)
{
    if (!xdr_mm_types(xdrs, &a->mm_type)) return 0;
    switch (a->mm_type) {
    case MM_READING:
    case MM_WRITING:
        return slong(xdrs, &a->u.mm_rate.rate_value) && xtime(xdrs, &a->u.mm_rate.rate_time);
    case MM_REWIND:
        return __krzm_xdr_int32_t(xdrs, &a->u.mm_rewind);
    case MM_MOVING:
        return __krzm_xdr_int32_t(xdrs, &a->u.mm_moving.mv_value1) &&
               __krzm_xdr_int32_t(xdrs, &a->u.mm_moving.mv_value2);
    case MM_ERROR:
        return xdr_mm_erop(xdrs, &a->u.mm_error.err_op) && xulong(xdrs, &a->u.mm_error.err_value) &&
               xdr_structext(xdrs, &a->u.mm_error.err_msg);
    case MM_DONE:
        return __krzm_xdr_bool(xdrs, &a->u.mm_done);
    case MM_TAPEALERT:
        return __krzm_xdr_u_int(xdrs, &a->u.mm_tapealert_t.ta_value) &&
               str(xdrs, &a->u.mm_tapealert_t.ta_text) && xdr_structext(xdrs, &a->u.mm_tapealert_t.ta_msg);
    case MM_RESERVE:
        return str(xdrs, &a->u.mm_reserve_t.rsv_text) && xdr_structext(xdrs, &a->u.mm_reserve_t.rsv_msg);
    case MM_SET_CDI:
        return str(xdrs, &a->u.mm_set_cdi_t);
    case MM_SET_WORM:
        return __krzm_xdr_u_int(xdrs, &a->u.mm_worm_t.worm_value) &&
               xdr_structext(xdrs, &a->u.mm_worm_t.worm_msg);
    case MM_IDLE:
    case MM_WEOF:
    case MM_FEOM:
    case MM_READ_READY:
    case MM_WRITE_READY:
        return 1;
    default:
        return 0;
    }
}

bool_t xdr_rm_devop(XDR *xdrs, rm_devop *d)
{
    return str(xdrs, &d->rm_volname) && str(xdrs, &d->rm_device) && xdr_mm_op(xdrs, &d->rm_state) &&
           xdr_mm_action(xdrs, &d->mm_action);
}

bool_t xdr_rm_devop_multi(XDR *xdrs, rm_devop_multi *d)
{
    return str(xdrs, &d->rm_volname) && str(xdrs, &d->rm_device) && i32(xdrs, &d->rm_instance) &&
           xdr_mm_op(xdrs, &d->rm_state) && xdr_mm_action(xdrs, &d->mm_action);
}

bool_t xdr_rm_progress(XDR *xdrs, rm_progress *p)
{
    if (!str(xdrs, &p->pg_text1) || !str(xdrs, &p->pg_text2)) return 0;
    const word w[] = {{W_INT, &p->pg_state},    {W_ULONG, &p->pg_count1}, {W_ULONG, &p->pg_count2},
                      {W_ULONG, &p->pg_count3}, {W_ULONG, &p->pg_count4}, {W_ULONG, &p->pg_count5},
                      {W_ULONG, &p->pg_count6}, {W_ULONG, &p->pg_count7}};
    return words(xdrs, w, 8);
}

bool_t xdr_rm_progress_multi(XDR *xdrs, rm_progress_multi *p)
{
    if (!str(xdrs, &p->pg_text1) || !str(xdrs, &p->pg_text2)) return 0;
    const word w[] = {{W_INT, &p->pg_instance}, {W_INT, &p->pg_state},    {W_ULONG, &p->pg_count1},
                      {W_ULONG, &p->pg_count2}, {W_ULONG, &p->pg_count3}, {W_ULONG, &p->pg_count4},
                      {W_ULONG, &p->pg_count5}, {W_ULONG, &p->pg_count6}, {W_ULONG, &p->pg_count7}};
    return words(xdrs, w, 9);
}

bool_t xdr_rm_progress_v2(XDR *xdrs, rm_progress_v2 *p)
{
    return str(xdrs, &p->pg_text1) && str(xdrs, &p->pg_text2) && i32(xdrs, &p->pg_instance) &&
           en(xdrs, &p->pg_state) && u64(xdrs, &p->pg_count1) && u64(xdrs, &p->pg_count2) &&
           u64low(xdrs, &p->pg_count3) && u64(xdrs, &p->pg_count4) && u64low(xdrs, &p->pg_count5) &&
           u64low(xdrs, &p->pg_count6) && u64low(xdrs, &p->pg_count7);
}

static bool_t session_texts(XDR *x, rm_session_v3 *s)
{
    return str(x, &s->rs_text1) && str(x, &s->rs_text2) && str(x, &s->rs_text3) && str(x, &s->rs_text4) &&
           str(x, &s->rs_text5) && xtime(x, &s->rs_time1) && xtime(x, &s->rs_time2);
}

bool_t xdr_rm_session(XDR *xdrs, rm_session *s)
{
    if (!session_texts(xdrs, s)) return 0;
    const word w[] = {{W_INT, &s->rs_state},     {W_U64LOW, &s->rs_count1},  {W_U64LOW, &s->rs_count2},
                      {W_U64LOW, &s->rs_count3}, {W_U64LOW, &s->rs_count4},  {W_U64LOW, &s->rs_count5},
                      {W_U64LOW, &s->rs_count6}, {W_U64LOW, &s->rs_count7},  {W_U64LOW, &s->rs_count8},
                      {W_U64LOW, &s->rs_count9}, {W_U64LOW, &s->rs_count10}, {W_ULONG, &s->rs_id},
                      {W_INT, &s->rs_int1}};
    return words(xdrs, w, 13);
}

bool_t xdr_rm_session_v2(XDR *xdrs, rm_session_v2 *s)
{
    if (!session_texts(xdrs, s) || !en(xdrs, &s->rs_state) || !u64(xdrs, &s->rs_count1) ||
        !u64(xdrs, &s->rs_count2))
        return 0;
    const word w1[] = {{W_U64LOW, &s->rs_count3},
                       {W_U64LOW, &s->rs_count4},
                       {W_U64LOW, &s->rs_count5},
                       {W_U64LOW, &s->rs_count6}};
    if (!words(xdrs, w1, 4) || !u64(xdrs, &s->rs_count7) || !u64(xdrs, &s->rs_count8)) return 0;
    const word w2[] = {{W_U64LOW, &s->rs_count9},
                       {W_U64LOW, &s->rs_count10},
                       {W_ULONG, &s->rs_id},
                       {W_INT, &s->rs_int1},
                       {W_U32, &s->rs_value1}};
    return words(xdrs, w2, 5) && str(xdrs, &s->rs_text6) && xdr_ssid_t(xdrs, &s->rs_ssid);
}

bool_t xdr_rm_session_v3(XDR *xdrs, rm_session_v3 *s)
{
    return xdr_rm_session_v2(xdrs, s) && u32(xdrs, &s->rs_value2) && i32(xdrs, &s->rs_int2) &&
           i32(xdrs, &s->rs_int3) && str(xdrs, &s->rs_text7) && str(xdrs, &s->rs_text8) &&
           xdr_attrlist_p(xdrs, &s->rs_attrs);
}

bool_t xdr_rm_volsel(XDR *xdrs, rm_volsel *v)
{
    return xtime(xdrs, &v->vs_time) && u32(xdrs, &v->vs_value) && slong(xdrs, &v->vs_long) &&
           xdr_attrlist_p(xdrs, &v->vs_attrs) && opt<volid_list, xdr_volid_list>(xdrs, &v->vs_volids);
}

static bool_t mount_fields(XDR *x, rm_mount *m, bool_t (*volid)(XDR *, volid_t *))
{
    return str(x, &m->mt_text1) && str(x, &m->mt_text2) && str(x, &m->mt_text3) && str(x, &m->mt_text4) &&
           __krzm_xdr_bool(x, &m->mt_flag1) && i32(x, &m->mt_int) && u32(x, &m->mt_value) &&
           volid(x, &m->mt_volid) && __krzm_xdr_bool(x, &m->mt_flag2);
}

bool_t xdr_rm_mount(XDR *xdrs, rm_mount *m)
{
    return mount_fields(xdrs, m, xdr_volid_t);
}

bool_t xdr_rm_mount_short(XDR *xdrs, rm_mount_short *m)
{
    return mount_fields(xdrs, m, xdr_short_volid_t);
}

bool_t xdr_rm_mount_ext(XDR *xdrs, rm_mount_ext *m)
{
    return mount_fields(xdrs, m, xdr_volid_t) && xdr_attrlist_p(xdrs, &m->mt_attrs);
}

bool_t xdr_rm_daemon(XDR *xdrs, rm_daemon *d)
{
    return i32(xdrs, &d->dae_int) && slong(xdrs, &d->dae_long) && xdr_structext(xdrs, &d->dae_msg);
}

bool_t xdr_rm_bupdate(XDR *xdrs, rm_bupdate *b)
{
    return i32(xdrs, &b->bu_int) && en(xdrs, &b->bu_enum) && str(xdrs, &b->bu_text1) &&
           str(xdrs, &b->bu_text2) && str(xdrs, &b->bu_text3);
}

bool_t xdr_rm_unmount(XDR *xdrs, rm_unmount *u)
{
    return en(xdrs, &u->um_op) && str(xdrs, &u->um_text1) && str(xdrs, &u->um_text2);
}

bool_t xdr_rm_label(XDR *xdrs, rm_label *l)
{
    return i32(xdrs, &l->lab_int1) && i32(xdrs, &l->lab_int2) && xdr_vol_t(xdrs, &l->lab_vol) &&
           str(xdrs, &l->lab_text) && i64(xdrs, &l->lab_time) && u32(xdrs, &l->lab_value);
}

bool_t xdr_rm_label_short(XDR *xdrs, rm_label_short *l)
{
    return i32(xdrs, &l->lab_int1) && i32(xdrs, &l->lab_int2) && xdr_vol5_t(xdrs, &l->lab_vol) &&
           str(xdrs, &l->lab_text) && xdr_short_time64_t(xdrs, &l->lab_time) && u32(xdrs, &l->lab_value);
}

bool_t xdr_rm_monitor_device(XDR *xdrs, rm_monitor_device *m)
{
    return i32(xdrs, &m->md_int) && __krzm_xdr_bool(xdrs, &m->md_flag) && xdr_vol_t(xdrs, &m->md_vol) &&
           str(xdrs, &m->md_text);
}

bool_t xdr_rm_monitor_device_short(XDR *xdrs, rm_monitor_device_short *m)
{
    return i32(xdrs, &m->md_int) && __krzm_xdr_bool(xdrs, &m->md_flag) && xdr_vol5_t(xdrs, &m->md_vol) &&
           str(xdrs, &m->md_text);
}

bool_t xdr_rm_stage_info(XDR *xdrs, rm_stage_info *s)
{
    return i32(xdrs, &s->st_int1) && i32(xdrs, &s->st_int2) && str(xdrs, &s->st_text1) &&
           str(xdrs, &s->st_text2) && xtime(xdrs, &s->st_time);
}

bool_t xdr_rm_idxstat(XDR *xdrs, rm_idxstat *s)
{
    return str(xdrs, &s->ix_name) && xulong(xdrs, &s->ix_value1) && xulong(xdrs, &s->ix_value2) &&
           xulong(xdrs, &s->ix_value3);
}

bool_t xdr_rm_idxprog(XDR *xdrs, rm_idxprog *p)
{
    return str(xdrs, &p->ix_name) && xdr_structext(xdrs, &p->ix_msg);
}

/* ---- storage-node records ---- */

bool_t xdr_mmd_info_t(XDR *xdrs, mmd_info_t *m)
{
    return i32(xdrs, &m->mmd_num) && u32(xdrs, &m->mmd_pid) && __krzm_xdr_bool(xdrs, &m->mmd_ndmp) &&
           str(xdrs, &m->mmd_host) && xdr_mm_control_t(xdrs, &m->mmd_status);
}

bool_t xdr_snode_info_t(XDR *xdrs, snode_info_t *n)
{
    return xdr_resid(xdrs, &n->sn_id) && __krzm_xdr_bool(xdrs, &n->sn_ready) && str(xdrs, &n->sn_name) &&
           arr(xdrs, &n->sn_mmd_info.sn_mmd_info_len, &n->sn_mmd_info.sn_mmd_info_val,
               mmdbxdr::thunk<mmd_info_t, xdr_mmd_info_t>);
}

bool_t xdr_snmd_info_t(XDR *xdrs, snmd_info_t *s)
{
    const word w[] = {{W_U32, &s->snmd_shortid},
                      {W_U32, &s->snmd_dnum},
                      {W_U32, &s->snmd_pid},
                      {W_U32, &s->snmd_state},
                      {W_INT, &s->snmd_flags}};
    return words(xdrs, w, 5) && str(xdrs, &s->snmd_master_host) &&
           arr(xdrs, &s->snmd_nodes.snmd_nodes_len, &s->snmd_nodes.snmd_nodes_val,
               mmdbxdr::thunk<snode_info_t, xdr_snode_info_t>);
}

bool_t xdr_snmd_stage_info_t(XDR *xdrs, snmd_stage_info_t *s)
{
    return xdr_vallist_p(xdrs, &s->ssid_vl) && str(xdrs, &s->dest_pool);
}

bool_t xdr_dev_op_update_t(XDR *xdrs, dev_op_update_t *d)
{
    const word w[] = {{W_U32, &d->du_id1}, {W_U32, &d->du_id2}, {W_INT, &d->du_enum1}, {W_INT, &d->du_enum2}};
    return words(xdrs, w, 4) && opt<vol_t, xdr_vol_t>(xdrs, &d->du_vol) && str(xdrs, &d->du_text) &&
           i64(xdrs, &d->du_time) && u32(xdrs, &d->du_value) && xdr_snmd_stage_info_t(xdrs, &d->du_stage) &&
           en(xdrs, &d->du_enum3) && __krzm_xdr_bool(xdrs, &d->du_flag) && xdr_errinfo(xdrs, &d->du_err);
}

bool_t xdr_rm_zqop_info_t(XDR *xdrs, rm_zqop_info_t *z)
{
    return str(xdrs, &z->zo_text) && xdr_attrlist_p(xdrs, &z->zo_attrs);
}

bool_t xdr_rm_zqop_info_p_t(XDR *xdrs, rm_zqop_info_p_t *zp)
{
    return opt<rm_zqop_info_t, xdr_rm_zqop_info_t>(xdrs, zp);
}

bool_t xdr_rm_report_conn_check(XDR *xdrs, rm_report_conn_check *c)
{
    return xdr_sn_conn_check_type(xdrs, &c->cc_type) && str(xdrs, &c->cc_text) &&
           xdr_attrlist_p(xdrs, &c->cc_attrs);
}

bool_t xdr_rm_report_conn_check_t(XDR *xdrs, rm_report_conn_check_t *c)
{
    return xdr_rm_report_conn_check(xdrs, c);
}

bool_t xdr_rm_ss_status_check(XDR *xdrs, rm_ss_status_check *c)
{
    return xdr_vallist_p(xdrs, c);
}

bool_t xdr_rm_ss_status_check_t(XDR *xdrs, rm_ss_status_check_t *c)
{
    return xdr_vallist_p(xdrs, c);
}

/* ---- media-database operation records ---- */

bool_t xdr_change_ss_exp_t(XDR *xdrs, change_ss_exp_t *c)
{
    return xdr_ssid_t(xdrs, &c->ce_ssid) && i64(xdrs, &c->ce_time1) && i64(xdrs, &c->ce_time2) &&
           i64(xdrs, &c->ce_time3);
}

bool_t xdr_change_ss_exp_p(XDR *xdrs, change_ss_exp_p *cp)
{
    return opt<change_ss_exp_t, xdr_change_ss_exp_t>(xdrs, cp);
}

bool_t xdr_change_ss_exp_a(XDR *xdrs, change_ss_exp_a *a)
{
    return arr(xdrs, &a->change_ss_exp_a_len, &a->change_ss_exp_a_val,
               mmdbxdr::thunk<change_ss_exp_t, xdr_change_ss_exp_t>);
}

static bool_t ids_value(XDR *x, mdb_op_arm *a)
{
    return xdr_vallist_p(x, &a->op_ids) && xulong(x, &a->op_value);
}
bool_t xdr_del_vol_index_t(XDR *xdrs, del_vol_index_t *a)
{
    return ids_value(xdrs, a);
}
bool_t xdr_del_vol_t(XDR *xdrs, del_vol_t *a)
{
    return ids_value(xdrs, a) && __krzm_xdr_bool(xdrs, &a->op_flag);
}
bool_t xdr_mark_vol_t(XDR *xdrs, mark_vol_t *a)
{
    return ids_value(xdrs, a) && xulong(xdrs, &a->op_value2);
}
bool_t xdr_set_vol_flags_t(XDR *xdrs, set_vol_flags_t *a)
{
    return ids_value(xdrs, a);
}
bool_t xdr_set_vol_location_t(XDR *xdrs, set_vol_location_t *a)
{
    return xdr_vallist_p(xdrs, &a->op_ids) && str(xdrs, &a->op_text) && xulong(xdrs, &a->op_value);
}
bool_t xdr_del_ss_index_t(XDR *xdrs, del_ss_index_t *a)
{
    return ids_value(xdrs, a);
}
bool_t xdr_del_ss_t(XDR *xdrs, del_ss_t *a)
{
    return ids_value(xdrs, a) && __krzm_xdr_bool(xdrs, &a->op_flag);
}
bool_t xdr_mark_ss_t(XDR *xdrs, mark_ss_t *a)
{
    return ids_value(xdrs, a) && xulong(xdrs, &a->op_value2);
}
bool_t xdr_set_ss_flags_t(XDR *xdrs, set_ss_flags_t *a)
{
    return ids_value(xdrs, a);
}
bool_t xdr_del_clone_t(XDR *xdrs, del_clone_t *a)
{
    return ids_value(xdrs, a) && __krzm_xdr_bool(xdrs, &a->op_flag) && __krzm_xdr_bool(xdrs, &a->op_flag2);
}
bool_t xdr_mark_clone_t(XDR *xdrs, mark_clone_t *a)
{
    return ids_value(xdrs, a) && xulong(xdrs, &a->op_value2) && __krzm_xdr_bool(xdrs, &a->op_flag);
}
bool_t xdr_set_clone_flags_t(XDR *xdrs, set_clone_flags_t *a)
{
    return ids_value(xdrs, a) && __krzm_xdr_bool(xdrs, &a->op_flag);
}
bool_t xdr_sync_vols_t(XDR *xdrs, sync_vols_t *a)
{
    return str(xdrs, &a->op_text) && str(xdrs, &a->op_text2) && i64(xdrs, &a->op_time);
}
bool_t xdr_change_ss_exp_inout_t(XDR *xdrs, change_ss_exp_inout_t *a)
{
    return xdr_change_ss_exp_a(xdrs, &a->ce_list) && xdr_vallist_p(xdrs, &a->op_ids);
}

bool_t xdr_op_param_t(XDR *xdrs, op_param_t *p)
{
    static bool_t (*const arms[16])(XDR *, mdb_op_arm *) = {nullptr,
                                                            xdr_del_vol_index_t,
                                                            xdr_del_vol_t,
                                                            xdr_mark_vol_t,
                                                            xdr_set_vol_flags_t,
                                                            xdr_set_vol_location_t,
                                                            xdr_del_ss_index_t,
                                                            xdr_del_ss_t,
                                                            xdr_mark_ss_t,
                                                            xdr_set_ss_flags_t,
                                                            xdr_del_clone_t,
                                                            xdr_mark_clone_t,
                                                            xdr_set_clone_flags_t,
                                                            xdr_sync_vols_t,
                                                            nullptr,
                                                            xdr_change_ss_exp_inout_t};
    if (!xdr_mdb_op_type_t(xdrs, &p->op_kind)) return 0;
    if (p->op_kind > MDB_OP_CHANGE_SS_EXP) return 0;
    return arms[p->op_kind] == nullptr || arms[p->op_kind](xdrs, &p->arm);
}

bool_t xdr_mdb_op_t(XDR *xdrs, mdb_op_t *o)
{
    return xdr_mdb_op_type_t(xdrs, &o->op_type) && i64(xdrs, &o->op_time1) && i64(xdrs, &o->op_time2) &&
           xdr_errinfo(xdrs, &o->op_err) && xdr_op_param_t(xdrs, &o->op_param) &&
           xdr_attrlist_p(xdrs, &o->op_attrs);
}

bool_t xdr_mdb_op_t_p(XDR *xdrs, mdb_op_t_p *op)
{
    return opt<mdb_op_t, xdr_mdb_op_t>(xdrs, op);
}

bool_t xdr_mdb_op_result_t(XDR *xdrs, mdb_op_result_t *r)
{
    return xdr_mdb_op_status_t(xdrs, &r->or_status) && xdr_mdb_op_t_p(xdrs, &r->or_op);
}

/* ---- dispatcher job results ---- */

bool_t xdr_disp_wyt_async_bkpjob_op_ret(XDR *xdrs, disp_wyt_async_bkpjob_op_ret *r)
{
    return en(xdrs, &r->bj_op) && i32(xdrs, &r->bj_int) && str(xdrs, &r->bj_text1) &&
           str(xdrs, &r->bj_text2) && errp(xdrs, &r->bj_err) && xdr_vallist_p(xdrs, &r->bj_vl1) &&
           xdr_vallist_p(xdrs, &r->bj_vl2) && xdr_vallist_p(xdrs, &r->bj_vl3) &&
           xdr_attrlist_p(xdrs, &r->bj_attrs1) && xdr_attrlist_p(xdrs, &r->bj_attrs2);
}

static bool_t agent_fields(XDR *x, rm_disp_wyt_proxy_agent *a)
{
    return str(x, &a->pa_text1) && str(x, &a->pa_text2) && xdr_vallist_p(x, &a->pa_vl) &&
           str(x, &a->pa_text3) && str(x, &a->pa_text4);
}

bool_t xdr_rm_disp_wyt_proxy_agent(XDR *xdrs, rm_disp_wyt_proxy_agent *first)
{
    return chain(xdrs, first, agent_fields);
}

bool_t xdr_disp_wyt_async_wyt_info_ret(XDR *xdrs, disp_wyt_async_wyt_info_ret *r)
{
    return str(xdrs, &r->wi_text1) && errp(xdrs, &r->wi_err) && xdr_vallist_p(xdrs, &r->wi_vl) &&
           str(xdrs, &r->wi_text2) && str(xdrs, &r->wi_text3) && str(xdrs, &r->wi_text4) &&
           str(xdrs, &r->wi_text5) && str(xdrs, &r->wi_text6) && str(xdrs, &r->wi_text7) &&
           str(xdrs, &r->wi_text8) && str(xdrs, &r->wi_text9) &&
           opt<rm_disp_wyt_proxy_agent, xdr_rm_disp_wyt_proxy_agent>(xdrs, &r->wi_agents) &&
           xdr_attrlist_p(xdrs, &r->wi_attrs1) && xdr_attrlist_p(xdrs, &r->wi_attrs2);
}

bool_t xdr_disp_wyt_async_wytupdate_ret(XDR *xdrs, disp_wyt_async_wytupdate_ret *r)
{
    return str(xdrs, &r->wu_text) && xdr_rap_wyt_update_key(xdrs, &r->wu_key) && errp(xdrs, &r->wu_err) &&
           xdr_attrlist_p(xdrs, &r->wu_attrs1) && xdr_attrlist_p(xdrs, &r->wu_attrs2);
}

bool_t xdr_disp_wyt_async_decommission_ret(XDR *xdrs, disp_wyt_async_decommission_ret *r)
{
    return str(xdrs, &r->dr_text) && errp(xdrs, &r->dr_err) && xdr_attrlist_p(xdrs, &r->dr_attrs1) &&
           xdr_attrlist_p(xdrs, &r->dr_attrs2);
}

bool_t xdr_disp_hypervisor_async_info_ret(XDR *xdrs, disp_hypervisor_async_info_ret *r)
{
    return xdr_disp_wyt_async_decommission_ret(xdrs, r);
}

bool_t xdr_disp_wyt_async_wytrecover_ret(XDR *xdrs, disp_wyt_async_wytrecover_ret *r)
{
    return xdr_disp_wyt_async_decommission_ret(xdrs, r);
}

/* ---- protection information ---- */

static bool_t protection_fields(XDR *x, protection_info *p)
{
    return __krzm_xdr_string(x, &p->pi_text1, RM_PROTECTION_MAX) &&
           __krzm_xdr_string(x, &p->pi_text2, RM_PROTECTION_MAX) &&
           __krzm_xdr_string(x, &p->pi_text3, RM_PROTECTION_MAX);
}

bool_t xdr_protection_info(XDR *xdrs, protection_info *first)
{
    return chain(xdrs, first, protection_fields);
}

bool_t xdr_protection_info_reply(XDR *xdrs, protection_info_reply *r)
{
    if (!ue(xdrs, &r->status)) return 0;
    switch (r->status) {
    case 0:
        return opt<protection_info, xdr_protection_info>(xdrs, &r->pi_list);
    case 1:
        return xdr_errinfo(xdrs, &r->pi_err);
    default:
        return 0;
    }
}

/* ---- argument lists ---- */

bool_t xdr_RM_DEVOP_args(XDR *xdrs, rm_devop *a)
{
    return xdr_rm_devop(xdrs, a);
}
bool_t xdr_RM_PROGRESS_args(XDR *xdrs, rm_progress *a)
{
    return xdr_rm_progress(xdrs, a);
}
bool_t xdr_RM_SESSION_args(XDR *xdrs, rm_session *a)
{
    return xdr_rm_session(xdrs, a);
}
bool_t xdr_RM_EVENT_args(XDR *xdrs, RM_EVENT_args *a)
{
    return xdr_rm_action(xdrs, &a->action) && ref<rm_event, xdr_rm_event>(xdrs, &a->event);
}
bool_t xdr_RM_ERROR_args(XDR *xdrs, rm_event *a)
{
    return xdr_rm_event(xdrs, a);
}
bool_t xdr_RM_BROKER_args(XDR *xdrs, RM_BROKER_args *a)
{
    return en(xdrs, &a->kind) && volselp(xdrs, &a->sel);
}
bool_t xdr_RM_BROKER_UPDATE_OLD_args(XDR *xdrs, rm_bupdate *a)
{
    return xdr_rm_bupdate(xdrs, a);
}
bool_t xdr_RM_SAVE_NEED_OLD_args(XDR *xdrs, RM_NEED_args *a)
{
    return ref<rm_mount, xdr_rm_mount_short>(xdrs, &a->mount) && ref<rm_volsel, xdr_rm_volsel>(xdrs, &a->sel);
}
bool_t xdr_RM_RECOVER_NEED_OLD_args(XDR *xdrs, rm_mount_short *a)
{
    return xdr_rm_mount_short(xdrs, a);
}
bool_t xdr_RM_LABEL_DONE_OLD_args(XDR *xdrs, rm_label_short *a)
{
    return xdr_rm_label_short(xdrs, a);
}
bool_t xdr_RM_LABEL_FAIL_args(XDR *xdrs, RM_LABEL_FAIL_args *a)
{
    return i32(xdrs, &a->a) && i32(xdrs, &a->b) && i32(xdrs, &a->c) && xdr_attrlist_p(xdrs, &a->attrs);
}
bool_t xdr_RM_INDX_SETINFO_args(XDR *xdrs, rm_idxstat *a)
{
    return xdr_rm_idxstat(xdrs, a);
}
bool_t xdr_RM_INDX_SETPROGRESS_args(XDR *xdrs, rm_idxprog *a)
{
    return xdr_rm_idxprog(xdrs, a);
}
bool_t xdr_RM_NEWSESSION_args(XDR *xdrs, RM_NEWSESSION_args *a)
{
    return ref<rm_session, xdr_rm_session>(xdrs, &a->session) && volselp(xdrs, &a->sel);
}
bool_t xdr_RM_MONITOR_DEVICE_DONE_OLD_args(XDR *xdrs, rm_monitor_device_short *a)
{
    return xdr_rm_monitor_device_short(xdrs, a);
}
bool_t xdr_RM_MONITOR_DEVICE_FAIL_args(XDR *xdrs, RM_MONITOR_DEVICE_FAIL_args *a)
{
    return i32(xdrs, &a->a) && str(xdrs, &a->s1) && str(xdrs, &a->s2);
}
bool_t xdr_RM_CHECK_FS_DONE_args(XDR *xdrs, RM_CHECK_FS_DONE_args *a)
{
    return ref<rm_stage_info, xdr_rm_stage_info>(xdrs, &a->stage) &&
           __krzm_xdr_pointer(xdrs, (char **)&a->vl, sizeof(vallist), mmdbxdr::thunk<vallist, xdr_vallist_p>);
}
bool_t xdr_RM_LAST_UPDATE_TIME_args(XDR *xdrs, RM_LAST_UPDATE_TIME_args *a)
{
    return str(xdrs, &a->s1) && str(xdrs, &a->s2);
}
bool_t xdr_RM_SAVE_NEED_args(XDR *xdrs, RM_NEED_args *a)
{
    return ref<rm_mount, xdr_rm_mount>(xdrs, &a->mount) && ref<rm_volsel, xdr_rm_volsel>(xdrs, &a->sel);
}
bool_t xdr_RM_RECOVER_NEED_args(XDR *xdrs, rm_mount *a)
{
    return xdr_rm_mount(xdrs, a);
}
bool_t xdr_RM_LABEL_DONE_args(XDR *xdrs, rm_label *a)
{
    return xdr_rm_label(xdrs, a);
}
bool_t xdr_RM_MONITOR_DEVICE_DONE_args(XDR *xdrs, rm_monitor_device *a)
{
    return xdr_rm_monitor_device(xdrs, a);
}
bool_t xdr_RM_BROKER_UPDATE_args(XDR *xdrs, RM_BROKER_UPDATE_args *a)
{
    return ref<rm_bupdate, xdr_rm_bupdate>(xdrs, &a->update) && xdr_attrlist_p(xdrs, &a->attrs);
}
bool_t xdr_RM_VOLSEL_UPDATE_args(XDR *xdrs, attrlist *a)
{
    return xdr_attrlist_p(xdrs, a);
}
bool_t xdr_RM_SESSION_2_args(XDR *xdrs, rm_session_v2 *a)
{
    return xdr_rm_session_v2(xdrs, a);
}
bool_t xdr_RM_NEWSESSION_2_args(XDR *xdrs, RM_NEWSESSION_args *a)
{
    return ref<rm_session_v2, xdr_rm_session_v2>(xdrs, &a->session) && volselp(xdrs, &a->sel);
}
bool_t xdr_RM_SNMD_MMD_STATUS_args(XDR *xdrs, RM_SNMD_MMD_STATUS_args *a)
{
    return ref<snmd_info_t, xdr_snmd_info_t>(xdrs, &a->snmd) &&
           ref<snode_info_t, xdr_snode_info_t>(xdrs, &a->node);
}
bool_t xdr_RM_SNMD_STATUS_args(XDR *xdrs, snmd_info_t *a)
{
    return xdr_snmd_info_t(xdrs, a);
}
bool_t xdr_RM_SN_DEV_OP_STATUS_args(XDR *xdrs, RM_SN_DEV_OP_STATUS_args *a)
{
    return u32(xdrs, &a->value) && ref<dev_op_update_t, xdr_dev_op_update_t>(xdrs, &a->update);
}
bool_t xdr_RM_MDBOP_args(XDR *xdrs, mdb_op_t **a)
{
    /* optional (optional mdb_op_t): the outer flag is always 1 from the client */
    uint32_t outer = 1;
    if (xdrs->x_op == XDR_FREE) return xdr_mdb_op_t_p(xdrs, a);
    if (!u32(xdrs, &outer)) return 0;
    if (outer == 0) {
        if (xdrs->x_op == XDR_DECODE) *a = nullptr;
        return 1;
    }
    return outer == 1 && xdr_mdb_op_t_p(xdrs, a);
}
bool_t xdr_RM_MDBOP_STATUS_args(XDR *xdrs, uint32_t *a)
{
    return u32(xdrs, a);
}
bool_t xdr_RM_SESSION_3_args(XDR *xdrs, rm_session_v3 *a)
{
    return xdr_rm_session_v3(xdrs, a);
}
bool_t xdr_RM_NEWSESSION_3_args(XDR *xdrs, RM_NEWSESSION_args *a)
{
    return ref<rm_session_v3, xdr_rm_session_v3>(xdrs, &a->session) && volselp(xdrs, &a->sel);
}
bool_t xdr_RM_UPDATE_SSN_PROG_DIRECTLY_args(XDR *xdrs, RM_UPDATE_SSN_PROG_DIRECTLY_args *a)
{
    return xulong(xdrs, &a->sessid) && xdr_attrlist_p(xdrs, &a->attrs);
}
bool_t xdr_RM_DEVOP_MULTI_args(XDR *xdrs, rm_devop_multi *a)
{
    return xdr_rm_devop_multi(xdrs, a);
}
bool_t xdr_RM_PROGRESS_MULTI_args(XDR *xdrs, rm_progress_multi *a)
{
    return xdr_rm_progress_multi(xdrs, a);
}
bool_t xdr_RM_SAVE_NEED_EXT_args(XDR *xdrs, RM_NEED_args *a)
{
    return ref<rm_mount, xdr_rm_mount_ext>(xdrs, &a->mount) && ref<rm_volsel, xdr_rm_volsel>(xdrs, &a->sel);
}
bool_t xdr_RM_RECOVER_NEED_EXT_args(XDR *xdrs, rm_mount_ext *a)
{
    return xdr_rm_mount_ext(xdrs, a);
}
bool_t xdr_RM_SNMD_ZQOP_UPDATE_args(XDR *xdrs, rm_zqop_info_p_t *a)
{
    return xdr_rm_zqop_info_p_t(xdrs, a);
}
bool_t xdr_RM_EVENT_EXT_args(XDR *xdrs, RM_EVENT_args *a)
{
    return xdr_RM_EVENT_args(xdrs, a) && xdr_attrlist_p(xdrs, &a->attrs);
}
bool_t xdr_RM_ERROR_EXT_args(XDR *xdrs, RM_ERROR_EXT_args *a)
{
    return ref<rm_event, xdr_rm_event>(xdrs, &a->event) && xdr_attrlist_p(xdrs, &a->attrs);
}
bool_t xdr_RM_BATCH_ERROR_args(XDR *xdrs, RM_BATCH_ERROR_args *a)
{
    return ref<rm_event_lst, xdr_rm_event_lst>(xdrs, &a->list) && i32(xdrs, &a->value);
}
bool_t xdr_RM_PROGRESS_2_args(XDR *xdrs, rm_progress_v2 *a)
{
    return xdr_rm_progress_v2(xdrs, a);
}
bool_t xdr_RM_VALIDATE_DEVICELESS_SESSION_args(XDR *xdrs, RM_VALIDATE_DEVICELESS_SESSION_args *a)
{
    return xdr_ssid_t(xdrs, &a->ssid) && xulong(xdrs, &a->value) && en(xdrs, &a->mode);
}
bool_t xdr_RM_SNMD_REPORT_CONN_CHECK_args(XDR *xdrs, rm_report_conn_check **a)
{
    return opt<rm_report_conn_check, xdr_rm_report_conn_check>(xdrs, a);
}
bool_t xdr_RM_GET_PROTECTION_INFO_args(XDR *xdrs, RM_GET_PROTECTION_INFO_args *a)
{
    return __krzm_xdr_string(xdrs, &a->s1, RM_PROTECTION_MAX) &&
           __krzm_xdr_string(xdrs, &a->s2, RM_PROTECTION_MAX);
}
