/*
** Version-5 filters over the current media-database records: 32-bit short
** forms on the wire, the 64-bit and 20-byte forms in memory.
*/
#include "bxr/lib/media/mmdb5_rec.h"

#include "bxr/lib/media/mmdb_ids.h"
#include "bxr/lib/media/mmdb_rslt.h"
#include "bxr/lib/rap/mmdb_xdrutil.h"
#include "liblocal/kp_time.h"
#include "rpc/lib/xdr_kpui.h"
#include "rpc/lib/xdr_liblocal.h"

namespace
{

using mmdbxdr::arr;
using mmdbxdr::opt;

// Short names of the primitives the records are made of.
constexpr auto u32 = __krzm_xdr_uint32_t;
constexpr auto i32 = __krzm_xdr_int32_t;

// The casts here and in ushort32 rely on long being 64 bits wide, as the pointed-to value is.
bool_t sshort32(XDR *x, int64_t *p)
{
    return xdr_shorten(x, (long *)p);
}
bool_t ushort32(XDR *x, uint64_t *p)
{
    return xdr_u_shorten(x, (unsigned long *)p);
}
// The limit applies to encoding as well as decoding, so one overlong text in memory makes the
// whole record fail.
bool_t str64(XDR *x, char **p)
{
    return __krzm_xdr_string(x, p, MMDB5_TEXT_MAX);
}

// An id as its 32-bit short form through the id's narrowing and widening; free does nothing.
template <uint32_t (*NARROW)(const kpui_t *), void (*WIDEN)(kpui_t *, uint32_t)>
bool_t short_id(XDR *x, kpui_t *id)
{
    // The id lies inside its record and owns no heap memory, so there is nothing to release.
    if (x->x_op == XDR_FREE) return 1;
    // Narrowed only on encode; on decode the id does not hold a value yet, and w is just the place
    // the wire word arrives in.
    uint32_t w = x->x_op == XDR_ENCODE ? NARROW(id) : 0;
    if (!u32(x, &w)) return 0;
    if (x->x_op == XDR_DECODE) WIDEN(id, w);
    return 1;
}

// The retention word of the version-5 save set: one absolute time for both offsets.
bool_t retention(XDR *x, ss_t *s)
{
    // Needs s->ss_time to be valid already, because the conversion between offset and absolute
    // time is based on it. xdr_ss5_t therefore handles ss_time before it calls this.
    int32_t t = 0;
    if (x->x_op == XDR_ENCODE) t = kp_time64_to_32(sstime_offset_to_absolute(s->ss_retent, s->ss_time));
    if (!i32(x, &t)) return 0;
    // Both offsets get the same value. Only ss_retent is encoded, so an ss_offtime that differed
    // from it does not survive a round trip.
    if (x->x_op == XDR_DECODE) s->ss_offtime = s->ss_retent = sstime_absolute_to_offset(t, s->ss_time);
    return 1;
}

// Payload of one list node: an optional record, so a node with a null ss can be coded too. The
// list walker below calls it for the nodes.
bool_t ss5l_fields(XDR *x, ss_lst *n)
{
    return opt<ss_t, xdr_ss5_t>(x, &n->ss);
}
bool_t vol5l_fields(XDR *x, vol_lst *n)
{
    return opt<vol_t, xdr_vol5_t>(x, &n->vol);
}

} // namespace

bool_t xdr_s2u_shorten(XDR *xdrs, int64_t *p)
{
    // Keeps the low 32 bits without a range check. Values from 0 to 4294967295 survive a round
    // trip, while -1 goes out as 0xFFFFFFFF and comes back as 4294967295.
    uint32_t w = (uint32_t)*p;
    if (!u32(xdrs, &w)) return 0;
    if (xdrs->x_op == XDR_DECODE) *p = (int64_t)w;
    return 1;
}

bool_t xdr_short_time64_t(XDR *xdrs, int64_t *p)
{
    return sshort32(xdrs, p);
}

bool_t xdr_short_ssid_t(XDR *xdrs, ssid_t *id)
{
    return short_id<ssid_to_ssid5, ssid5_to_ssid>(xdrs, id);
}

bool_t xdr_short_volid_t(XDR *xdrs, volid_t *id)
{
    return short_id<volid_to_volid5, volid5_to_volid>(xdrs, id);
}

bool_t xdr_ssids5_t(XDR *xdrs, ssids_t *ids)
{
    // The array stays in its in-memory form with full-size ids; only the element filter makes the
    // wire form short.
    return arr(xdrs, &ids->ssids_t_len, &ids->ssids_t_val, xdr_rpcgen_proc<xdr_short_ssid_t>);
}

bool_t xdr_times_t(XDR *xdrs, times64_t *t)
{
    return arr(xdrs, &t->times64_t_len, &t->times64_t_val, xdr_rpcgen_proc<xdr_short_time64_t>);
}

bool_t xdr_bxrfx5_times(XDR *xdrs, times64_t *t)
{
    return xdr_times_t(xdrs, t);
}

bool_t xdr_ssfrag5_t(XDR *xdrs, ssfrag_t *f)
{
    // The order of the calls is the wire order and must not change. The offset uses the unsigned
    // form, so 3000000000 comes back as itself and not as a negative number, whereas ssf_value is
    // sent as a signed word.
    return xdr_s2u_shorten(xdrs, &f->ssf_offset) && xdr_short_volid_t(xdrs, &f->ssf_volid) &&
           u32(xdrs, &f->ssf_word1) && u32(xdrs, &f->ssf_word2) && u32(xdrs, &f->ssf_word3) &&
           sshort32(xdrs, &f->ssf_value);
}

bool_t xdr_ssclone5_t(XDR *xdrs, ssclone_t *c)
{
    return sshort32(xdrs, &c->ssc_cloneid) && u32(xdrs, &c->ssc_flag) &&
           arr(xdrs, &c->ssc_frag.ssc_frag_len, &c->ssc_frag.ssc_frag_val, xdr_rpcgen_proc<xdr_ssfrag5_t>);
}

bool_t xdr_ss5_t(XDR *xdrs, ss_t *s)
{
    // The chain stops at the first field that fails, which can leave a decoded record half filled;
    // the caller still has to release it with a free pass. The time comes early because the
    // retention word further down depends on it.
    return u32(xdrs, &s->ss_word) && xdr_short_time64_t(xdrs, &s->ss_time) &&
           xdr_short_ssid_t(xdrs, &s->ss_ssid) && xdr_short_ssid_t(xdrs, &s->ss_prevssid) &&
           str64(xdrs, &s->ss_host) && str64(xdrs, &s->ss_name) && i32(xdrs, &s->ss_level) &&
           u32(xdrs, &s->ss_flags) && ushort32(xdrs, &s->ss_size) && ushort32(xdrs, &s->ss_nfiles) &&
           retention(xdrs, s) && xdr_attrlist_p(xdrs, &s->ss_al) &&
           arr(xdrs, &s->ss_clones.ss_clones_len, &s->ss_clones.ss_clones_val,
               xdr_rpcgen_proc<xdr_ssclone5_t>);
}

bool_t xdr_vol5_t(XDR *xdrs, vol_t *v)
{
    // Fills a wire position that has no field in vol_t. Without it, all later fields would be read
    // one word off.
    uint32_t placeholder = 0;
    return u32(xdrs, &v->v_word) && xdr_short_volid_t(xdrs, &v->v_volid) && str64(xdrs, &v->v_name) &&
           str64(xdrs, &v->v_family) && str64(xdrs, &v->v_mtype) && str64(xdrs, &v->v_location) &&
           str64(xdrs, &v->v_pool) && str64(xdrs, &v->v_text6) && ushort32(xdrs, &v->v_size1) &&
           ushort32(xdrs, &v->v_amount2) && ushort32(xdrs, &v->v_size3) && u32(xdrs, &v->v_count1) &&
           u32(xdrs, &v->v_count2) && sshort32(xdrs, &v->v_lasttime) && sshort32(xdrs, &v->v_time2) &&
           u32(xdrs, &v->v_flags) && u32(xdrs, &placeholder) && sshort32(xdrs, &v->v_time3) &&
           sshort32(xdrs, &v->v_time4) && u32(xdrs, &v->v_usecount) && u32(xdrs, &v->v_word3) &&
           u32(xdrs, &v->v_locflags) && u32(xdrs, &v->v_word5) && xdr_ssids5_t(xdrs, &v->v_ssids);
}

bool_t xdr_mmdb5_range(XDR *xdrs, mmdb_range *r)
{
    return sshort32(xdrs, &r->mr_start) && sshort32(xdrs, &r->mr_end) && ushort32(xdrs, &r->mr_count);
}

bool_t xdr_select_vol5_info(XDR *xdrs, select_vol_info *s)
{
    // The nested range and volume id use their version-5 forms too; a current-form filter here
    // would shift the fields behind it.
    return str64(xdrs, &s->svi_text1) && str64(xdrs, &s->svi_text2) && u32(xdrs, &s->svi_word1) &&
           u32(xdrs, &s->svi_word2) && str64(xdrs, &s->svi_text3) && u32(xdrs, &s->svi_word3) &&
           xdr_mmdb5_range(xdrs, &s->svi_range) && xdr_attrlist_p(xdrs, &s->svi_al) &&
           xdr_short_volid_t(xdrs, &s->svi_volid) && i32(xdrs, &s->svi_int);
}

// The walkers come first because the result filters below take them as arguments. The plain and
// the "r" results share one walker per record type and differ only in the result struct.
MMDB_LIST_WALKER(xdr_ss5_lst, ss_lst, ss5l_fields)
MMDB_LIST_WALKER(xdr_vol5_lst, vol_lst, vol5l_fields)

MMDB_LIST_RSLT(xdr_ss5_rslt, ss_rslt, ss_lst, ss_list, xdr_ss5_lst)
MMDB_LIST_RSLT(xdr_ssr5_rslt, ssr_rslt, ss_lst, ss_list, xdr_ss5_lst)
MMDB_LIST_RSLT(xdr_vol5_rslt, vol_rslt, vol_lst, vol_list, xdr_vol5_lst)
MMDB_LIST_RSLT(xdr_volr5_rslt, volr_rslt, vol_lst, vol_list, xdr_vol5_lst)
