/*
** Moving an authenticated server connection to another process: the
** hand-over record that carries a request's authenticated state (its
** AUTH_KRZM cache entry or its RPCSEC_GSS client record) from the transport
** that served it to the transport that holds the connection next, the local
** user context of a request's caller for a service routine, and direct
** access to a connection's RPCSEC_GSS context.
*/
#pragma once

#include "liblocal/kp_errinfo.h"
#include "liblocal/kp_spawnuser.h"
#include "rpc/lib/gsskrzmv1.h"
#include "rpc/lib/svc.h"
#include "rpc/lib/svc_authgss.h"
#include "rpc/lib/xdr.h"

/* Longest login string, host name or nonce a received record may carry. */
#define SVC_HANDOVER_STRING_MAX 255
#define SVC_HANDOVER_NONCE_MAX 8
/* Bounds of a received RPCSEC_GSS state: user name, the other strings. */
#define SVC_HANDOVER_GSS_USER_MAX 65
#define SVC_HANDOVER_GSS_STRING_MAX 256
/*
** An exported context: a QOP word, two names and a key of at most 4096
** bytes; the names (with their groups and attributes) get the rest.
*/
#define SVC_HANDOVER_GSS_CONTEXT_MAX 262144
/* The application token, bounded as everywhere else. */
#define SVC_HANDOVER_GSS_APPTOKEN_MAX 32744

/*
** Sending side: writes the hand-over record of rqstp (flavour, and for
** AUTH_KRZM the transport's reply verifier, the cache id, the cooked
** credential and a login's host name and nonce; for RPCSEC_GSS the reply
** verifier and the GSS state). 1, or 0 when the stream fails or the
** request's state cannot be encoded.
*/
bool_t xdr_svc_encode_clntcred(XDR *xdrs, struct svc_req *rqstp);

/*
** Receiving side: reads a hand-over record from xdrs (decoding) and installs
** its state on xprt, the transport that now holds the connection. 1, or 0 for
** a malformed or oversized record, a context that cannot be imported, or an
** allocation failure.
*/
bool_t xdr_svc_decode_clntcred(XDR *xdrs, SVCXPRT *xprt);

/*
** The GSS state of xprt's record (encoding only): mechanism, client id, the
** identity's strings of parms, the context (exported when it is
** transferable, else deleted and sent empty) and the application token.
** 0 without a record, when the export fails (message 84143) or the stream fails.
*/
bool_t xdr_svc_encode_authgss_clntcred(XDR *xdrs, const authgss_parms *parms, SVCXPRT *xprt);

/*
** Decoding only: a new GSS client record replaces xprt's authentication
** data and gets the received state; a received context is imported and the
** identity step runs. Without a context the record is destroyed and the
** result is 1 (the client sets up a new context). On failure the record
** stays attached for the transport's destroy path.
*/
bool_t xdr_svc_decode_authgss_clntcred(XDR *xdrs, SVCXPRT *xprt);

/* *out = the context of xprt's GSS client record; EINVAL unless it has one. */
errinfo *svcauth_get_gsscontext(SVCXPRT *xprt, gsskrzmv1_ctx **out);

/*
** *out = the local user context of rqstp's caller (free it with
** free_spawn_user_context), by the request's flavour: AUTH_UNIX and
** RPCSEC_GSS below; any other flavour: message 2498 "Unsupported
** authentication type".
** Null on success, else an errinfo.
*/
errinfo *svcauth_get_usercontext(struct svc_req *rqstp, spawn_user_context **out);

/* The context of an AUTH_UNIX caller's uid with the credential's groups; 84840 for an unknown uid. */
errinfo *svcauth_unix_get_usercontext(struct svc_req *rqstp, spawn_user_context **out);

/*
** The context of an RPCSEC_GSS caller's local user with the identity's
** groups by name; "nobody" for an insecure-mode peer; success without a
** context for an identity without a user; 84839 when no context results.
*/
errinfo *svcauth_gss_get_usercontext(struct svc_req *rqstp, spawn_user_context **out);
