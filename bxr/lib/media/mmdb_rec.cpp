/*
** The media-database lists and results over the routines mmdb_records.x
** generates. Lists are walked iteratively, one generated node routine and a
** more word a node, so that a chain of any length neither recurses nor
** allocates ahead of the bytes that fill it (rpcgen's own list recurses). The
** results keep each arm a member of its own, where rpcgen overlays them.
*/
#include "bxr/lib/media/mmdb_rec.h"

#include "bxr/lib/media/mmdb_rslt.h"
#include "bxr/lib/rap/mmdb_xdrutil.h"
#include "rpc/lib/xdr_liblocal.h"

using mmdbxdr::opt;

time64_t mmdb_offset_time(uint32_t offset, time64_t base)
{
    return offset == 0 ? 0 : kp_timeoffset_to_64((int32_t)offset, base);
}

uint64_t ss_size_bytes(const ss_t *ss)
{
    return (ss->ss_flags & SSF_FOLDED_KB) ? ss->ss_size * 1024 : ss->ss_size;
}

MMDB_LIST_WALKER(xdr_ss_clone_del_lst, ss_clone_del_lst, xdr_ss_clone_del_lst_node)
MMDB_LIST_WALKER(xdr_ss_err_lst, ss_err_lst, xdr_ss_err_lst_node)
MMDB_LIST_WALKER(xdr_volid_list, volid_list, xdr_volid_list_node)
MMDB_LIST_WALKER(xdr_ss_lst, ss_lst, xdr_ss_lst_node)
MMDB_LIST_WALKER(xdr_vol_lst, vol_lst, xdr_vol_lst_node)
MMDB_LIST_WALKER(xdr_ssid_lst, ssid_lst, xdr_ssid_lst_node)
MMDB_LIST_WALKER(xdr_client_id_map_lst, client_id_map_lst, xdr_client_id_map_lst_node)

bool_t xdr_volid_list_ptr(XDR *xdrs, volid_list **lp)
{
    return opt<volid_list, xdr_volid_list>(xdrs, lp);
}
bool_t xdr_vol_lst_ptr(XDR *xdrs, vol_lst **lp)
{
    return opt<vol_lst, xdr_vol_lst>(xdrs, lp);
}

MMDB_LIST_RSLT(xdr_ss_rslt, ss_rslt, ss_lst, ss_list, xdr_ss_lst)
MMDB_LIST_RSLT(xdr_ssr_rslt, ssr_rslt, ss_lst, ss_list, xdr_ss_lst)
MMDB_LIST_RSLT(xdr_ssid_rslt, ssid_rslt, ss_err_lst, failed, xdr_ss_err_lst)
MMDB_LIST_RSLT(xdr_vol_rslt, vol_rslt, vol_lst, vol_list, xdr_vol_lst)
MMDB_LIST_RSLT(xdr_volr_rslt, volr_rslt, vol_lst, vol_list, xdr_vol_lst)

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
