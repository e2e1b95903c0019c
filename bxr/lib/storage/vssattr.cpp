/*
** XDR of the shadow-copy, OSSR and snapshot records of NT client attributes
** that rpcgen has no form for (the records of vssattr_rec.x are generated).
*/
#include "bxr/lib/storage/vssattr.h"

#include "bxr/lib/xdrlist.h"
#include "rpc/lib/xdr_liblocal.h"

static bool_t strs(XDR *xdrs, char **s, int n)
{
    for (int i = 0; i < n; i++)
        if (!__krzm_xdr_wrapstring(xdrs, &s[i])) return 0;
    return 1;
}

/*
** Kind 0 carries one int, kind 1 nothing; room for later versions. By hand:
** the arm's value is a member beside the kind, and an unknown kind frees.
*/
bool_t xdr_VSS_ext(XDR *xdrs, VSS_ext *e)
{
    if (!__krzm_xdr_int32_t(xdrs, &e->kind)) return 0;
    if (e->kind == 0) return __krzm_xdr_int32_t(xdrs, &e->value);
    return e->kind == 1 || xdrs->x_op == XDR_FREE;
}

/* Arms side by side (info and x are both members), which rpcgen has no form for. */
bool_t xdr_VSS_snapshot_elem(XDR *xdrs, VSS_snapshot_elem *e)
{
    if (!__krzm_xdr_bool(xdrs, &e->is_x)) return 0;
    return e->is_x ? xdr_VSS_x_snapshot_info(xdrs, &e->x) : xdr_VSS_snapshot_info(xdrs, &e->info);
}

/* Counted arrays with their own length and pointer members (rpcgen writes a nested struct). */
bool_t xdr_VSS_snapshot_set_info(XDR *xdrs, VSS_snapshot_set_info *s)
{
    return xdr_XDR_GUID(xdrs, &s->guid) && xdr_arr<VSS_snapshot_elem, xdr_VSS_snapshot_elem>(
                                               xdrs, &s->elems, &s->elems_len, VSS_SNAPSHOT_ELEMS_MAX);
}

/* Arms side by side, as VSS_snapshot_elem. */
bool_t xdr_ZQ_static_image_elem(XDR *xdrs, ZQ_static_image_elem *e)
{
    if (!__krzm_xdr_bool(xdrs, &e->is_x)) return 0;
    return e->is_x ? xdr_ZQ_x_static_image_info(xdrs, &e->x) : xdr_ZQ_static_image_info(xdrs, &e->info);
}

static bool_t images(XDR *xdrs, ZQ_static_image_elem **val, uint32_t *len)
{
    return xdr_arr<ZQ_static_image_elem, xdr_ZQ_static_image_elem>(xdrs, val, len, XDR_MAX_COUNTED);
}

/* A counted array with its own members, as VSS_snapshot_set_info. */
bool_t xdr_RWL_bookmark_info(XDR *xdrs, RWL_bookmark_info *b)
{
    return strs(xdrs, b->s, 4) && images(xdrs, &b->images, &b->images_len) &&
           xdr_RWL_bookmark_ext(xdrs, &b->ext);
}

/* A counted array with its own members. */
bool_t xdr_RWL_bookmark_set_info(XDR *xdrs, RWL_bookmark_set_info *b)
{
    return xdr_arr<RWL_bookmark_info, xdr_RWL_bookmark_info>(xdrs, &b->marks, &b->marks_len,
                                                             XDR_MAX_COUNTED) &&
           xdr_RWL_bookmark_set_ext(xdrs, &b->ext);
}

/* A counted array with its own members. */
bool_t xdr_TMOR_snapshot_set_info(XDR *xdrs, TMOR_snapshot_set_info *t)
{
    return strs(xdrs, t->s, 2) && images(xdrs, &t->images, &t->images_len) &&
           xdr_TMOR_snapshot_set_ext(xdrs, &t->ext);
}

/* Arms side by side; an unknown type frees. */
bool_t xdr_MSAA_hw_snapshot_imp(XDR *xdrs, MSAA_hw_snapshot_imp *h)
{
    if (!xdr_MSAA_snapshot_type(xdrs, &h->type)) return 0;
    switch (h->type) {
    case 0:
        return 1;
    case 1:
        return xdr_RWL_bookmark_set_info(xdrs, &h->rwl);
    case 2:
        return xdr_TMOR_snapshot_set_info(xdrs, &h->tmor);
    default:
        return xdrs->x_op == XDR_FREE;
    }
}

/* A counted array with its own members. */
bool_t xdr_MSAA_snapshot_info(XDR *xdrs, MSAA_snapshot_info *m)
{
    return xdr_arr<MSAA_hw_snapshot_imp, xdr_MSAA_hw_snapshot_imp>(xdrs, &m->imps, &m->imps_len,
                                                                   XDR_MAX_COUNTED) &&
           xdr_VSS_snapshot_set_info(xdrs, &m->set);
}

/* Lists: the walker checks each more word is 0 or 1 and does not recurse (rpcgen's does). */
bool_t xdr_VSS_dependent(XDR *xdrs, VSS_dependent **list)
{
    return xdr_list(xdrs, list, [](XDR *x, VSS_dependent *d) { return strs(x, d->s, 4); });
}

/* The fields every version opens with: three words; S1 to S5 (and S6 from version 4 on). */
static bool_t vss_head(XDR *xdrs, VSS_ext_attr *v, int nstrings)
{
    return __krzm_xdr_u_long(xdrs, &v->entry_type) && __krzm_xdr_u_long(xdrs, &v->word2) &&
           __krzm_xdr_u_long(xdrs, &v->entry_flags) && strs(xdrs, v->s, nstrings) &&
           xdr_vallist_p(xdrs, &v->vals);
}

/* Frees every field whatever the version: a record built in memory may hold more than its version codes. */
static bool_t vss_free(XDR *xdrs, VSS_ext_attr *v)
{
    strs(xdrs, v->s, 6);
    strs(xdrs, v->t, 4);
    xdr_vallist_p(xdrs, &v->vals);
    xdr_VSS_dependent(xdrs, &v->deps);
    xdr_attrlist_p(xdrs, &v->attrs);
    xdr_opt<MSAA_snapshot_info, xdr_MSAA_snapshot_info>(xdrs, &v->snap);
    return 1;
}

/* Versions 1 to 5: one record, each version coding its own fields of it (no .x form). */
bool_t xdr_VSS_ext_attr_v1(XDR *xdrs, VSS_ext_attr *v)
{
    if (xdrs->x_op == XDR_FREE) return vss_free(xdrs, v);
    return vss_head(xdrs, v, 5);
}

bool_t xdr_VSS_ext_attr_v2(XDR *xdrs, VSS_ext_attr *v)
{
    if (xdrs->x_op == XDR_FREE) return vss_free(xdrs, v);
    return vss_head(xdrs, v, 5) && xdr_VSS_dependent(xdrs, &v->deps) && strs(xdrs, v->t, 1);
}

bool_t xdr_VSS_ext_attr_v3(XDR *xdrs, VSS_ext_attr *v)
{
    if (xdrs->x_op == XDR_FREE) return vss_free(xdrs, v);
    return xdr_VSS_ext_attr_v2(xdrs, v) && strs(xdrs, v->t + 1, 3) && xdr_attrlist_p(xdrs, &v->attrs);
}

bool_t xdr_VSS_ext_attr_v4(XDR *xdrs, VSS_ext_attr *v)
{
    if (xdrs->x_op == XDR_FREE) return vss_free(xdrs, v);
    return vss_head(xdrs, v, 6) && xdr_VSS_dependent(xdrs, &v->deps) && strs(xdrs, v->t, 4) &&
           xdr_attrlist_p(xdrs, &v->attrs);
}

bool_t xdr_VSS_ext_attr_v5(XDR *xdrs, VSS_ext_attr *v)
{
    if (xdrs->x_op == XDR_FREE) return vss_free(xdrs, v);
    return xdr_VSS_ext_attr_v4(xdrs, v) &&
           xdr_opt<MSAA_snapshot_info, xdr_MSAA_snapshot_info>(xdrs, &v->snap);
}

/* Every arm shares the one rec member; an unknown version frees. */
bool_t xdr_vssextattr(XDR *xdrs, vssextattr *u)
{
    if (!xdr_vssexttype(xdrs, &u->version)) return 0;
    switch (u->version) {
    case 0:
        return 1;
    case 1:
        return xdr_opt<VSS_ext_attr, xdr_VSS_ext_attr_v1>(xdrs, &u->rec);
    case 2:
        return xdr_opt<VSS_ext_attr, xdr_VSS_ext_attr_v2>(xdrs, &u->rec);
    case 3:
        return xdr_opt<VSS_ext_attr, xdr_VSS_ext_attr_v3>(xdrs, &u->rec);
    case 4:
        return xdr_opt<VSS_ext_attr, xdr_VSS_ext_attr_v4>(xdrs, &u->rec);
    case 5:
        return xdr_opt<VSS_ext_attr, xdr_VSS_ext_attr_v5>(xdrs, &u->rec);
    default:
        return xdrs->x_op == XDR_FREE;
    }
}

/* The list walker, as VSS_dependent. */
bool_t xdr_critical_volume_list(XDR *xdrs, critical_volume_list **list)
{
    return xdr_list(xdrs, list, [](XDR *x, critical_volume_list *e) {
        return xdr_opt<critical_volume_t, xdr_critical_volume_t>(x, &e->vol);
    });
}

/* The arm is a member beside the version; an unknown version frees. */
bool_t xdr_ossr_extattr(XDR *xdrs, ossr_extattr *u)
{
    if (!xdr_ossr_exttype(xdrs, &u->version)) return 0;
    if (u->version == 0) return 1;
    if (u->version == 1) return xdr_opt<OSSR_ext_attr_v1, xdr_OSSR_ext_attr_v1>(xdrs, &u->rec);
    return xdrs->x_op == XDR_FREE;
}
