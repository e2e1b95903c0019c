/*
** Filters of the backup-server records carried by the media-daemon procedures.
*/
#include "bxr/lib/media/mmd_bxrrec.h"

#include "bxr/lib/rap/mmdb_xdrutil.h"
#include "rpc/lib/xdr_liblocal.h"

using mmdbxdr::opt;

// All three list types are the same pointer type, so only the filter named in opt sets the wire
// form; a null list travels as its presence word alone.
bool_t xdr_rlistp_t(XDR *xdrs, rlistp_t *lp)
{
    return opt<rlist_t, xdr_rlist_t>(xdrs, lp);
}

bool_t xdr_rlist32p_t(XDR *xdrs, rlist32p_t *lp)
{
    return opt<rlist_t, xdr_rlist32_t>(xdrs, lp);
}

bool_t xdr_rlistssidp_t(XDR *xdrs, rlistssidp_t *lp)
{
    return opt<rlist_t, xdr_rlistssid_t>(xdrs, lp);
}

bool_t xdr_ndmp_bridge_status(XDR *xdrs, enum_t *st)
{
    return __krzm_xdr_enum(xdrs, st);
}
