/*
** The backup-server records that the media-daemon procedures carry: the
** optional record lists and the bridge status word. The backup-server client finishes them in place.
*/
#pragma once

#include "bxr/lib/media/bxrprog.h"
#include "bxr/lib/media/objrec.h"
#include "liblocal/kp_errinfo.h"
#include "rpc/lib/xdr.h"

/* Optional record lists: a presence word, then the list in its wire form. */
typedef rlist_t *rlistp_t;
typedef rlist_t *rlist32p_t;
typedef rlist_t *rlistssidp_t;
bool_t xdr_rlistp_t(XDR *xdrs, rlistp_t *lp);
bool_t xdr_rlist32p_t(XDR *xdrs, rlist32p_t *lp);
bool_t xdr_rlistssidp_t(XDR *xdrs, rlistssidp_t *lp);

/* The recover start and status replies are the server client's (rstart_reply, rstatus_reply). */

/* The backup and recover status word sent to the media daemon. */
bool_t xdr_ndmp_bridge_status(XDR *xdrs, enum_t *st);
