/*
** The media-daemon filters rpcgen has no form for; the others are generated
** from mmd_records.x and mmd_args.x.
*/
#include "bxr/lib/media/mmd_rec.h"

#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/media/mmd_args.h"
#include "bxr/lib/rap/mmdb_xdrutil.h"
#include "bxr/lib/sfhead.h"
#include "rpc/lib/xdr_liblocal.h"

using mmdbxdr::chain;

namespace
{

/*
** A union reply: the status word (2 allowed when retry), then the errinfo for
** a status other than success, else the success arm (none: nothing). rpcgen's
** union would overlay the arm and the errinfo; the reply holds them side by side.
*/
template <class R, bool_t (*Arm)(XDR *, R *)> bool_t status_reply(XDR *x, R *r, bool retry)
{
    if (!__krzm_xdr_enum(x, &r->status)) return 0;
    if (x->x_op != XDR_FREE &&
        !(r->status == MM_SUCCESS || r->status == MM_FAILURE || (r->status == MM_RETRY && retry)))
        return 0;
    if (r->status != MM_SUCCESS) return xdr_errinfo(x, &r->err);
    return Arm(x, r);
}

// The success arm of a reply that carries nothing after its status.
template <class R> bool_t no_arm(XDR *, R *)
{
    return 1;
}

} // namespace

// The u_int start time of the version-5 save start, zero-extended in: held wider than it travels.
bool_t xdr_start32_t(XDR *xdrs, start32_t *v)
{
    uint32_t w = (uint32_t)*v;
    if (!__krzm_xdr_uint32_t(xdrs, &w)) return 0;
    if (xdrs->x_op == XDR_DECODE) *v = w;
    return 1;
}

// A name that may be absent: a presence word, then the name, held as the name itself (no pointer to it).
bool_t xdr_optname_t(XDR *x, optname_t *s)
{
    bool_t present = *s != nullptr;
    if (x->x_op == XDR_FREE) return xdr_bxrname(x, s);
    if (!__krzm_xdr_bool(x, &present)) return 0;
    if (!present) return 1;
    return xdr_bxrname(x, s);
}

// A 64-bit count sent as a u_long: its low 32 bits out, zero-extended in; held wider than it travels.
bool_t xdr_count32_t(XDR *x, count32_t *v)
{
    unsigned long l = (unsigned long)*v;
    if (!__krzm_xdr_u_long(x, &l)) return 0;
    if (x->x_op == XDR_DECODE) *v = l;
    return 1;
}

// The item's arms are members side by side, which rpcgen's union would overlay.
bool_t xdr_ichunk_recitem(XDR *xdrs, ichunk_recitem *r)
{
    if (!__krzm_xdr_uint32_t(xdrs, &r->item) || !xdr_ichunk_recitem_type(xdrs, &r->type)) return 0;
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

// The set-up's arms are members side by side, which rpcgen's union would overlay.
bool_t xdr_dfa_setup_info(XDR *xdrs, dfa_setup_info *i)
{
    if (!xdr_dfmode(xdrs, &i->mode)) return 0;
    switch (i->mode) {
    case DF_SAVE:
        return xdr_ssid_t(xdrs, &i->ssid);
    case DF_RECOVER:
        return __krzm_xdr_uint32_t(xdrs, &i->rsid);
    default:
        return xdrs->x_op == XDR_FREE;
    }
}

/*
** The lists: the more word follows each node (rpcgen's next pointer would go
** before it), and the walk is iterative, since a daemon's list may be long.
*/
bool_t xdr_ssid_cid_lst(XDR *xdrs, ssid_cid_lst *first)
{
    return chain(xdrs, first, xdr_ssid_cid_node);
}

bool_t xdr_ssids_info_lst(XDR *xdrs, ssids_info_lst *first)
{
    return chain(xdrs, first, xdr_ssids_info_node);
}

bool_t xdr_ssids_dev_path_lst(XDR *xdrs, ssids_dev_path_lst *first)
{
    return chain(xdrs, first, xdr_ssids_dev_path_node);
}

/* ---- union replies, over their generated success arms ---- */

bool_t xdr_mm_reply(XDR *xdrs, mm_reply *r)
{
    return status_reply<mm_reply, no_arm<mm_reply>>(xdrs, r, true);
}

// Each reply of a status and its generated success arm; retry: status 2 is allowed.
#define MMD_STATUS_REPLY(R, retry)                                                                           \
    bool_t xdr_##R(XDR *xdrs, R *r)                                                                          \
    {                                                                                                        \
        return status_reply<R, xdr_##R##_ok>(xdrs, r, retry);                                                \
    }
MMD_STATUS_REPLY(sstart5_reply, true)
MMD_STATUS_REPLY(sstart_reply, true)
MMD_STATUS_REPLY(sstart_ext_reply, true)
MMD_STATUS_REPLY(send_reply, true)
MMD_STATUS_REPLY(activesession_reply, true)
MMD_STATUS_REPLY(mm_handoff_reply, false)
MMD_STATUS_REPLY(mm_vol_info_reply, false)
MMD_STATUS_REPLY(mm_device_info_reply, false)
MMD_STATUS_REPLY(mm_device_info_reply_v2, false)
MMD_STATUS_REPLY(mm_device_info_reply_v3, false)
#undef MMD_STATUS_REPLY

// Records the stream, which the clone data follows; the session reads it from there.
bool_t xdr_crstart_reply(XDR *xdrs, crstart_reply *r)
{
    if (xdrs->x_op == XDR_DECODE) get_bxr_t_varp()->clone_xdrs = xdrs;
    return xdr_crstart_reply_fields(xdrs, r);
}

XDR *get_clone_xdrs(void)
{
    XDR *x = get_bxr_t_varp()->clone_xdrs;
    if (x != nullptr) x->x_op = XDR_DECODE;
    return x;
}

// Not a record: the rest of the reply is the save stream, which the caller reads.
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
