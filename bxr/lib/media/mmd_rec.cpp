/*
** Filters of the media-daemon records.
*/
#include "bxr/lib/media/mmd_rec.h"

#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/media/mmd_args.h"
#include "bxr/lib/media/mmdb5_rec.h"
#include "bxr/lib/rap/mmdb_xdrutil.h"
#include "bxr/lib/sfhead.h"
#include "rpc/lib/xdr_liblocal.h"

#include <string.h>

using mmdbxdr::chain;
using mmdbxdr::opt;
using mmdbxdr::thunk;

namespace
{

bool_t str(XDR *x, char **s)
{
    return __krzm_xdr_string(x, s, ~0u);
}

bool_t strs(XDR *x, char **s, unsigned n)
{
    for (unsigned i = 0; i < n; i++)
        if (!str(x, &s[i])) return 0;
    return 1;
}

bool_t name(XDR *x, char **s)
{
    return xdr_bxrname(x, s);
}

bool_t ulong1(XDR *x, unsigned long *v)
{
    return __krzm_xdr_u_long(x, v);
}

bool_t u64(XDR *x, uint64_t *v)
{
    return __krzm_xdr_uint64_t(x, v);
}

bool_t i64(XDR *x, int64_t *v)
{
    return __krzm_xdr_int64_t(x, v);
}

bool_t u32(XDR *x, uint32_t *v)
{
    return __krzm_xdr_uint32_t(x, v);
}

bool_t attrs(XDR *x, attrlist *l)
{
    return xdr_attrlist_p(x, l);
}

// A fixed group of 32-bit words: through the inline window when the stream lends one.
bool_t words(XDR *x, uint32_t *const *w, unsigned n)
{
    if (x->x_op == XDR_FREE) return 1;
    int32_t *buf = xdr_inline(x, (int)(n * BYTES_PER_XDR_UNIT));
    if (buf != nullptr) {
        for (unsigned i = 0; i < n; i++) {
            if (x->x_op == XDR_ENCODE)
                ixdr_put_word(&buf, (int32_t)*w[i]);
            else
                *w[i] = (uint32_t)ixdr_get_word(&buf);
        }
        return 1;
    }
    for (unsigned i = 0; i < n; i++)
        if (!u32(x, w[i])) return 0;
    return 1;
}

// u_long members as a word group: low 32 bits out, zero-extended in.
bool_t ulongs(XDR *x, unsigned long *v, unsigned n)
{
    uint32_t tmp[8];
    uint32_t *p[8];
    for (unsigned i = 0; i < n; i++) {
        tmp[i] = (uint32_t)v[i];
        p[i] = &tmp[i];
    }
    if (!words(x, p, n)) return 0;
    if (x->x_op == XDR_DECODE)
        for (unsigned i = 0; i < n; i++)
            v[i] = tmp[i];
    return 1;
}

// The status word of a union reply; retry tells whether status 2 is allowed.
bool_t status(XDR *x, enum_t *st, bool retry)
{
    if (!__krzm_xdr_enum(x, st)) return 0;
    if (x->x_op == XDR_FREE) return 1;
    return *st == MM_SUCCESS || *st == MM_FAILURE || (*st == MM_RETRY && retry);
}

// The error arm of a union reply, for statuses other than success.
bool_t errarm(XDR *x, enum_t st, errinfo *e)
{
    return st == MM_SUCCESS ? 1 : xdr_errinfo(x, e);
}

template <class N, bool_t (*F)(XDR *, N *)> bool_t optlist(XDR *x, N **p)
{
    return opt<N, F>(x, p);
}

bool_t ssid_lst_opt(XDR *x, ssid_lst **p)
{
    return opt<ssid_lst, xdr_ssid_lst>(x, p);
}

} // namespace

// The u_int start time of the version-5 save start, zero-extended in.
bool_t xdr_start32_t(XDR *xdrs, start32_t *v)
{
    uint32_t w = (uint32_t)*v;
    if (!__krzm_xdr_uint32_t(xdrs, &w)) return 0;
    if (xdrs->x_op == XDR_DECODE) *v = w;
    return 1;
}

// A name that may be absent: a presence word, then the name.
bool_t xdr_optname_t(XDR *x, optname_t *s)
{
    bool_t present = *s != nullptr;
    if (x->x_op == XDR_FREE) return xdr_bxrname(x, s);
    if (!__krzm_xdr_bool(x, &present)) return 0;
    if (!present) return 1;
    return xdr_bxrname(x, s);
}

// A 64-bit count sent as a u_long: its low 32 bits out, zero-extended in.
bool_t xdr_count32_t(XDR *x, count32_t *v)
{
    unsigned long l = (unsigned long)*v;
    if (!__krzm_xdr_u_long(x, &l)) return 0;
    if (x->x_op == XDR_DECODE) *v = l;
    return 1;
}

/* ---- shared sub-records ---- */

bool_t xdr_chunk_t(XDR *xdrs, chunk_t *c)
{
    return __krzm_xdr_bytes(xdrs, &c->chunk_val, &c->chunk_len, ~0u);
}

bool_t xdr_ichunk_t(XDR *xdrs, ichunk_t *c)
{
    uint32_t *const p[4] = {&c->nfiles, &c->recidx, &c->off, &c->len};
    return words(xdrs, p, 4);
}

bool_t xdr_ichunks_t(XDR *xdrs, ichunks_t *c)
{
    return mmdbxdr::arr(xdrs, &c->ichunks_len, &c->ichunks_val, thunk<ichunk_t, xdr_ichunk_t>);
}

bool_t xdr_ichunk_setup_results(XDR *xdrs, ichunk_setup_results *r)
{
    if (!name(xdrs, &r->shm_name)) return 0;
    unsigned long n[3] = {r->size, r->hdr_off, r->map_flag};
    if (!ulongs(xdrs, n, 3)) return 0;
    r->size = n[0];
    r->hdr_off = n[1];
    r->map_flag = n[2];
    return u32(xdrs, &r->kept);
}

bool_t xdr_ichunk_info_t(XDR *xdrs, ichunk_info_t *i)
{
    uint32_t flag = (uint32_t)i->flag;
    uint32_t *const p[8] = {&i->w0, &flag, &i->w[0], &i->w[1], &i->w[2], &i->w[3], &i->w[4], &i->w[5]};
    if (!words(xdrs, p, 8)) return 0;
    if (xdrs->x_op == XDR_DECODE) {
        if (flag > 1) return 0; // a bool is 0 or 1
        i->flag = (bool_t)flag;
    }
    return __krzm_xdr_opaque(xdrs, i->data, sizeof i->data) && u32(xdrs, &i->w8) && u32(xdrs, &i->w9) &&
           u32(xdrs, &i->vec[0]);
}

bool_t xdr_ichunk_recitem_type(XDR *xdrs, enum_t *t)
{
    return __krzm_xdr_enum(xdrs, t);
}

bool_t xdr_ichunk_recitem(XDR *xdrs, ichunk_recitem *r)
{
    if (!u32(xdrs, &r->item) || !xdr_ichunk_recitem_type(xdrs, &r->type)) return 0;
    switch (r->type) {
    case ICHUNK_SETUP:
        return xdr_ichunk_setup_results(xdrs, &r->setup);
    case ICHUNK_ONE:
        return xdr_ichunk_t(xdrs, &r->ichunk);
    case ICHUNK_CHUNK:
        return xdr_chunk_t(xdrs, &r->chunk);
    case ICHUNK_END:
        return 1;
    default:
        return xdrs->x_op == XDR_FREE;
    }
}

bool_t xdr_deactivate_req(XDR *xdrs, deactivate_req *r)
{
    for (char *&n : r->name)
        if (!name(xdrs, &n)) return 0;
    return __krzm_xdr_int32_t(xdrs, &r->value);
}

bool_t xdr_stage5_t(XDR *xdrs, stage5_t *s)
{
    return name(xdrs, &s->a) && name(xdrs, &s->b) && __krzm_xdr_int32_t(xdrs, &s->c) &&
           __krzm_xdr_int32_t(xdrs, &s->d) && xdr_short_time64_t(xdrs, &s->time) && name(xdrs, &s->e);
}

bool_t xdr_stage_t(XDR *xdrs, stage_t *s)
{
    return name(xdrs, &s->a) && name(xdrs, &s->b) && __krzm_xdr_int32_t(xdrs, &s->c) &&
           __krzm_xdr_int32_t(xdrs, &s->d) && i64(xdrs, &s->time) && name(xdrs, &s->e);
}

bool_t xdr_mmd_context_t(XDR *xdrs, mmd_context_t *c)
{
    return str(xdrs, &c->a) && str(xdrs, &c->b) && __krzm_xdr_bool(xdrs, &c->flag);
}

bool_t xdr_dfmode(XDR *xdrs, enum_t *m)
{
    return __krzm_xdr_enum(xdrs, m);
}

bool_t xdr_dfa_setup_info(XDR *xdrs, dfa_setup_info *i)
{
    if (!xdr_dfmode(xdrs, &i->mode)) return 0;
    switch (i->mode) {
    case DF_SAVE:
        return xdr_ssid_t(xdrs, &i->ssid);
    case DF_RECOVER:
        return u32(xdrs, &i->rsid);
    default:
        return xdrs->x_op == XDR_FREE;
    }
}

bool_t xdr_handoff_cmd(XDR *xdrs, handoff_cmd *c)
{
    return __krzm_xdr_enum(xdrs, c);
}

bool_t xdr_handoff_info(XDR *xdrs, handoff_info *i)
{
    return ulong1(xdrs, &i->a) && ulong1(xdrs, &i->b) && u64(xdrs, &i->c) && u64(xdrs, &i->d);
}

namespace
{
bool_t ssid_cid_fields(XDR *x, ssid_cid_lst *n)
{
    return xdr_ssid_t(x, &n->ssid) && i64(x, &n->cloneid);
}
bool_t ssids_info_fields(XDR *x, ssids_info_lst *n)
{
    return xdr_ssid_t(x, &n->a) && xdr_ssid_t(x, &n->b) && i64(x, &n->v);
}
bool_t ssids_dev_path_fields(XDR *x, ssids_dev_path_lst *n)
{
    return xdr_ssid_t(x, &n->ssid) && str(x, &n->path) && attrs(x, &n->attrs);
}
} // namespace

bool_t xdr_ssid_cid_lst(XDR *xdrs, ssid_cid_lst *first)
{
    return chain(xdrs, first, ssid_cid_fields);
}

bool_t xdr_ssids_info_lst(XDR *xdrs, ssids_info_lst *first)
{
    return chain(xdrs, first, ssids_info_fields);
}

bool_t xdr_ssids_dev_path_lst(XDR *xdrs, ssids_dev_path_lst *first)
{
    return chain(xdrs, first, ssids_dev_path_fields);
}

bool_t xdr_sstart_ext_info(XDR *xdrs, sstart_ext_info *i)
{
    return optlist<ssids_info_lst, xdr_ssids_info_lst>(xdrs, &i->infos) && ssid_lst_opt(xdrs, &i->ssids);
}

bool_t xdr_mm_vol_info(XDR *xdrs, mm_vol_info *v)
{
    return strs(xdrs, v->s, 2) && ulongs(xdrs, v->n, 5);
}

namespace
{
// The head common to the three device-information forms: ten strings and five numbers.
bool_t device_head(XDR *x, mm_device_info *d)
{
    char **s[10] = {&d->snode, &d->device, &d->dev_host, &d->media_type, &d->family,
                    &d->name1, &d->name2,  &d->user,     &d->password,   &d->volname};
    for (char **p : s)
        if (!str(x, p)) return 0;
    return ulongs(x, d->n, 5) && str(x, &d->ssfile) && str(x, &d->appl_host) && str(x, &d->appl_path);
}
} // namespace

bool_t xdr_mm_device_info(XDR *xdrs, mm_device_info *d)
{
    return device_head(xdrs, d) && str(xdrs, &d->name4) && __krzm_xdr_bool(xdrs, &d->flag) &&
           str(xdrs, &d->cert);
}

bool_t xdr_mm_device_info_v2(XDR *xdrs, mm_device_info_v2 *d)
{
    return device_head(xdrs, d) && str(xdrs, &d->name4) && __krzm_xdr_bool(xdrs, &d->flag) &&
           attrs(xdrs, &d->attrs);
}

bool_t xdr_mm_device_info_v3(XDR *xdrs, mm_device_info_v3 *d)
{
    return device_head(xdrs, d) && __krzm_xdr_bool(xdrs, &d->flag) && attrs(xdrs, &d->attrs);
}

bool_t xdr_ssid_dev_info(XDR *xdrs, ssid_dev_info *d)
{
    return xdr_mm_device_info_v3(xdrs, &d->dev) &&
           optlist<ssids_dev_path_lst, xdr_ssids_dev_path_lst>(xdrs, &d->paths) &&
           ssid_lst_opt(xdrs, &d->ssids);
}

bool_t xdr_dirct_file_rlist_t(XDR *xdrs, dirct_file_rlist_t *d)
{
    return u32(xdrs, &d->rsid) && xdr_ssid_t(xdrs, &d->ssid) && name(xdrs, &d->name) &&
           name(xdrs, &d->name2) && opt<rlist_t, xdr_rlist_t>(xdrs, &d->rlist);
}

/* ---- replies ---- */

bool_t xdr_mmstatus(XDR *xdrs, enum_t *st)
{
    return __krzm_xdr_enum(xdrs, st);
}

bool_t xdr_mm_reply(XDR *xdrs, mm_reply *r)
{
    return status(xdrs, &r->status, true) && errarm(xdrs, r->status, &r->err);
}

bool_t xdr_sstart5_reply(XDR *xdrs, sstart5_reply *r)
{
    if (!status(xdrs, &r->status, true)) return 0;
    if (r->status != MM_SUCCESS) return xdr_errinfo(xdrs, &r->err);
    return xdr_short_ssid_t(xdrs, &r->ssid) && xdr_short_time64_t(xdrs, &r->savetime);
}

bool_t xdr_sstart_reply(XDR *xdrs, sstart_reply *r)
{
    if (!status(xdrs, &r->status, true)) return 0;
    if (r->status != MM_SUCCESS) return xdr_errinfo(xdrs, &r->err);
    return xdr_ssid_t(xdrs, &r->ssid) && i64(xdrs, &r->savetime);
}

bool_t xdr_sstart_ext_reply(XDR *xdrs, sstart_ext_reply *r)
{
    if (!status(xdrs, &r->status, true)) return 0;
    if (r->status != MM_SUCCESS) return xdr_errinfo(xdrs, &r->err);
    return xdr_sstart_ext_info(xdrs, &r->info);
}

bool_t xdr_send_reply(XDR *xdrs, send_reply *r)
{
    if (!status(xdrs, &r->status, true)) return 0;
    if (r->status != MM_SUCCESS) return xdr_errinfo(xdrs, &r->err);
    return i64(xdrs, &r->value) && attrs(xdrs, &r->attrs);
}

bool_t xdr_activesession_reply(XDR *xdrs, activesession_reply *r)
{
    if (!status(xdrs, &r->status, true)) return 0;
    if (r->status != MM_SUCCESS) return xdr_errinfo(xdrs, &r->err);
    return attrs(xdrs, &r->attrs);
}

bool_t xdr_mm_handoff_reply(XDR *xdrs, mm_handoff_reply *r)
{
    if (!status(xdrs, &r->status, false)) return 0;
    if (r->status != MM_SUCCESS) return xdr_errinfo(xdrs, &r->err);
    return xdr_handoff_info(xdrs, &r->info);
}

bool_t xdr_mm_vol_info_reply(XDR *xdrs, mm_vol_info_reply *r)
{
    if (!status(xdrs, &r->status, false)) return 0;
    if (r->status != MM_SUCCESS) return xdr_errinfo(xdrs, &r->err);
    return xdr_mm_vol_info(xdrs, &r->info);
}

bool_t xdr_mm_device_info_reply(XDR *xdrs, mm_device_info_reply *r)
{
    if (!status(xdrs, &r->status, false)) return 0;
    if (r->status != MM_SUCCESS) return xdr_errinfo(xdrs, &r->err);
    return xdr_mm_device_info(xdrs, &r->info);
}

bool_t xdr_mm_device_info_reply_v2(XDR *xdrs, mm_device_info_reply_v2 *r)
{
    if (!status(xdrs, &r->status, false)) return 0;
    if (r->status != MM_SUCCESS) return xdr_errinfo(xdrs, &r->err);
    return xdr_mm_device_info_v2(xdrs, &r->info);
}

bool_t xdr_mm_device_info_reply_v3(XDR *xdrs, mm_device_info_reply_v3 *r)
{
    if (!status(xdrs, &r->status, false)) return 0;
    if (r->status != MM_SUCCESS) return xdr_errinfo(xdrs, &r->err);
    return mmdbxdr::arr(xdrs, &r->infos_len, &r->infos_val, thunk<ssid_dev_info, xdr_ssid_dev_info>);
}

bool_t xdr_mm_host_device_reply(XDR *xdrs, mm_host_device_reply *r)
{
    return str(xdrs, &r->s1) && str(xdrs, &r->device_path) && str(xdrs, &r->s3);
}

bool_t xdr_dfa_setup_reply(XDR *xdrs, dfa_setup_reply *r)
{
    return name(xdrs, &r->name) && xdr_vallist_p(xdrs, &r->names);
}

bool_t xdr_crstart_reply(XDR *xdrs, crstart_reply *r)
{
    // The clone data follows on the same stream; the session reads it from there.
    if (xdrs->x_op == XDR_DECODE) get_bxr_t_varp()->clone_xdrs = xdrs;
    return xdr_errinfo(xdrs, &r->err) && opt<rlist_t, xdr_rlist_t>(xdrs, &r->re_rlist) &&
           opt<recstream_info, xdr_recstream_info>(xdrs, &r->rs_rsi);
}

XDR *get_clone_xdrs(void)
{
    XDR *x = get_bxr_t_varp()->clone_xdrs;
    if (x != nullptr) x->x_op = XDR_DECODE;
    return x;
}

bool_t xdr_mmretrieve_reply(XDR *xdrs, mmretrieve_reply *r)
{
    switch (xdrs->x_op) {
    case XDR_DECODE:
        r->xdrs = xdrs; // the caller reads the save stream from the rest of the reply
        return 1;
    case XDR_ENCODE:
        return 0;
    default:
        return 1;
    }
}
