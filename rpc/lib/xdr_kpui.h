/*
** XDR form of unique identifiers: the 20 bytes as fixed-length opaque data.
*/
#pragma once

#include "liblocal/kp_kpui.h"
#include "rpc/lib/xdr.h"

/* Encodes, decodes or frees (nothing to free) the 20 bytes of id. Returns the opaque routine's result. */
bool_t xdr_kpui_t(XDR *xdrs, kpui_t *id);
