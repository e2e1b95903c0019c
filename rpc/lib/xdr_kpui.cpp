/*
** XDR form of unique identifiers.
*/
#include "rpc/lib/xdr_kpui.h"

bool_t xdr_kpui_t(XDR *xdrs, kpui_t *id)
{
    return __krzm_xdr_opaque(xdrs, (char *)id->bytes, sizeof id->bytes);
}
