/*
** Moving an authenticated server connection to another process: the
** hand-over record that carries a request's authenticated state (its
** AUTH_KRZM cache entry) from the transport that served it to the transport
** that holds the connection next, and the local user context of a request's
** caller for a service routine.
*/
#pragma once

#include "liblocal/kp_errinfo.h"
#include "liblocal/kp_spawnuser.h"
#include "rpc/lib/svc.h"
#include "rpc/lib/xdr.h"

/* Longest login string, host name or nonce a received record may carry. */
#define SVC_HANDOVER_STRING_MAX 255
#define SVC_HANDOVER_NONCE_MAX 8

/*
** Sending side: writes the hand-over record of rqstp (flavour, and for
** AUTH_KRZM the transport's reply verifier, the cache id, the cooked
** credential and a login's host name and nonce). 1, or 0 when the stream
** fails or the request's state cannot be encoded; an RPCSEC_GSS request
** gives 0 (its state is not carried by this record).
*/
bool_t xdr_svc_encode_clntcred(XDR *xdrs, struct svc_req *rqstp);

/*
** Receiving side: reads a hand-over record from xdrs (decoding) and installs
** its state on xprt, the transport that now holds the connection. 1, or 0 for
** a malformed or oversized record, an RPCSEC_GSS record, or an allocation
** failure.
*/
bool_t xdr_svc_decode_clntcred(XDR *xdrs, SVCXPRT *xprt);

/*
** *out = the local user context of rqstp's caller (free it with
** free_spawn_user_context), by the request's flavour: AUTH_UNIX below;
** any other flavour: message 2498 "Unsupported authentication type".
** Null on success, else an errinfo.
*/
errinfo *svcauth_get_usercontext(struct svc_req *rqstp, spawn_user_context **out);

/* The context of an AUTH_UNIX caller's uid with the credential's groups; 84840 for an unknown uid. */
errinfo *svcauth_unix_get_usercontext(struct svc_req *rqstp, spawn_user_context **out);
