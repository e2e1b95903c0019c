/*
** The backup-server records that the media-daemon procedures carry: the
** optional record lists, the recover start and status replies and the
** bridge status word. The backup-server client finishes them in place.
*/
#pragma once

#include "bxr/libasm/objrec.h"
#include "liblocal/kp_errinfo.h"
#include "rpc/lib/xdr.h"

/* Optional record lists: a presence word, then the list in its wire form. */
typedef rlist_t *rlistp_t;
typedef rlist_t *rlist32p_t;
typedef rlist_t *rlistssidp_t;
bool_t xdr_rlistp_t(XDR *xdrs, rlistp_t *lp);
bool_t xdr_rlist32p_t(XDR *xdrs, rlist32p_t *lp);
bool_t xdr_rlistssidp_t(XDR *xdrs, rlistssidp_t *lp);

/* The start reply of a recover: its error, the records it will send and the stream information. */
typedef struct rstart_reply {
    errinfo err;
    rlist_t *re_rlist;      /* optional */
    recstream_info *rs_rsi; /* optional */
} rstart_reply;
bool_t xdr_rstart_reply(XDR *xdrs, rstart_reply *r);

/* The end reply of a recover: its error and the records not sent. */
typedef struct rstatus_reply {
    errinfo err;
    rlist_t *rlist; /* optional */
} rstatus_reply;
bool_t xdr_rstatus_reply(XDR *xdrs, rstatus_reply *r);

/* The backup and recover status word sent to the media daemon. */
bool_t xdr_ndmp_bridge_status(XDR *xdrs, enum_t *st);
