/*
** The media-database lists and results over the routines mmdb_records.x
** generates. Lists are walked iteratively, one generated node routine and a
** more word a node, so that a chain of any length neither recurses nor
** allocates ahead of the bytes that fill it (rpcgen's own list recurses). The
** results keep each arm a member of its own, where rpcgen overlays them.
*/
#include "bxr/lib/media/mmdb_rec.h"

#include "bxr/lib/rap/mmdb_xdrutil.h"
#include "rpc/lib/xdr_kpui.h"
#include "rpc/lib/xdr_liblocal.h"

using mmdbxdr::chain;
using mmdbxdr::opt;

time64_t mmdb_offset_time(uint32_t offset, time64_t base)
{
    return offset == 0 ? 0 : kp_timeoffset_to_64((int32_t)offset, base);
}

uint64_t ss_size_bytes(const ss_t *ss)
{
    return (ss->ss_flags & SSF_FOLDED_KB) ? ss->ss_size * 1024 : ss->ss_size;
}

bool_t xdr_ss_clone_del_lst(XDR *xdrs, ss_clone_del_lst *first)
{
    return chain(xdrs, first, xdr_ss_clone_del_lst_node);
}
bool_t xdr_ss_err_lst(XDR *xdrs, ss_err_lst *first)
{
    return chain(xdrs, first, xdr_ss_err_lst_node);
}
bool_t xdr_volid_list(XDR *xdrs, volid_list *first)
{
    return chain(xdrs, first, xdr_volid_list_node);
}
bool_t xdr_ss_lst(XDR *xdrs, ss_lst *first)
{
    return chain(xdrs, first, xdr_ss_lst_node);
}
bool_t xdr_vol_lst(XDR *xdrs, vol_lst *first)
{
    return chain(xdrs, first, xdr_vol_lst_node);
}
bool_t xdr_ssid_lst(XDR *xdrs, ssid_lst *first)
{
    return chain(xdrs, first, xdr_ssid_lst_node);
}
bool_t xdr_client_id_map_lst(XDR *xdrs, client_id_map_lst *first)
{
    return chain(xdrs, first, xdr_client_id_map_lst_node);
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
    return mmdb_list_rslt<ss_rslt, ss_lst, &ss_rslt::ss_list, xdr_ss_lst>(xdrs, r);
}
bool_t xdr_ssr_rslt(XDR *xdrs, ssr_rslt *r)
{
    return mmdb_list_rslt<ssr_rslt, ss_lst, &ssr_rslt::ss_list, xdr_ss_lst>(xdrs, r);
}
bool_t xdr_ssid_rslt(XDR *xdrs, ssid_rslt *r)
{
    return mmdb_list_rslt<ssid_rslt, ss_err_lst, &ssid_rslt::failed, xdr_ss_err_lst>(xdrs, r);
}
bool_t xdr_vol_rslt(XDR *xdrs, vol_rslt *r)
{
    return mmdb_list_rslt<vol_rslt, vol_lst, &vol_rslt::vol_list, xdr_vol_lst>(xdrs, r);
}
bool_t xdr_volr_rslt(XDR *xdrs, volr_rslt *r)
{
    return mmdb_list_rslt<volr_rslt, vol_lst, &volr_rslt::vol_list, xdr_vol_lst>(xdrs, r);
}

// The error goes in every arm; the failed volumes only when the update failed.
bool_t xdr_volf_rslt(XDR *xdrs, volf_rslt *r)
{
    if (!__krzm_xdr_enum(xdrs, &r->status) || !xdr_errinfo(xdrs, &r->err)) return 0;
    if (r->status == MMDB_STATUS_OK) return 1;
    return opt<volid_list, xdr_volid_list>(xdrs, &r->failed);
}

// Not found carries nothing after its status word.
bool_t xdr_client_id_rslt(XDR *xdrs, client_id_rslt *r)
{
    if (!__krzm_xdr_enum(xdrs, &r->status)) return 0;
    if (r->status == MMDB_STATUS_OK) return opt<client_id_map, xdr_client_id_map>(xdrs, &r->map);
    if (r->status == MMDB_STATUS_NOTFOUND) return 1;
    return xdr_errinfo(xdrs, &r->err);
}
