/*
** The resource manager's XDR routines rpcgen has no form for (rm_records.x
** holds the rest): the iterative walkers of the lists over the generated
** node routines, the unions whose arms are not a C union, and the doubly
** optional media-database operation.
*/
#include "bxr/lib/rm/rmprog.h"

#include "bxr/lib/rap/mmdb_xdrutil.h"

using mmdbxdr::chain;
using mmdbxdr::opt;

/* ---- lists: one loop, not one call per node, for lists of any length from the wire ---- */

bool_t xdr_rm_event_lst(XDR *xdrs, rm_event_lst *first)
{
    return chain(xdrs, first, xdr_rm_event_lst_node);
}

bool_t xdr_rm_disp_wyt_proxy_agent(XDR *xdrs, rm_disp_wyt_proxy_agent *first)
{
    return chain(xdrs, first, xdr_rm_disp_wyt_proxy_agent_node);
}

bool_t xdr_protection_info(XDR *xdrs, protection_info *first)
{
    return chain(xdrs, first, xdr_protection_info_node);
}

/* ---- unions whose arms share one layout or sit side by side ---- */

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

bool_t xdr_protection_info_reply(XDR *xdrs, protection_info_reply *r)
{
    if (!__krzm_xdr_enum(xdrs, (enum_t *)&r->status)) return 0;
    switch (r->status) {
    case 0:
        return opt<protection_info, xdr_protection_info>(xdrs, &r->pi_list);
    case 1:
        return xdr_errinfo(xdrs, &r->pi_err);
    default:
        return 0;
    }
}

/* ---- arguments ---- */

bool_t xdr_RM_MDBOP_args(XDR *xdrs, mdb_op_t **a)
{
    uint32_t outer = 1;
    if (xdrs->x_op == XDR_FREE) return xdr_mdb_op_t_p(xdrs, a);
    if (!__krzm_xdr_uint32_t(xdrs, &outer)) return 0;
    if (outer == 0) {
        if (xdrs->x_op == XDR_DECODE) *a = nullptr;
        return 1;
    }
    return outer == 1 && xdr_mdb_op_t_p(xdrs, a);
}
