/*
** The server side of the resource program: one session per service
** transport, the timed service loop and the handling of an update request.
*/
#pragma once

#include "bxr/lib/rap/rap_xdr.h"
#include "rpc/lib/svc.h"

#include <time.h>

/* The session of one service transport. */
typedef struct rap_session {
    SVCXPRT *rs_xprt;  /* the transport */
    time_t rs_created; /* when the session was made */
} rap_session;

/*
** The session of xprt, made on first use and freed when the transport is
** destroyed. Null for a null xprt.
*/
rap_session *rap_get_session(SVCXPRT *xprt);
/* Detaches session from its transport and frees it (null ignored). */
void rap_session_destroy(rap_session *session);
/* The transport's destroy callback: frees its session. */
void rap_session_destroy_cb(SVCXPRT *xprt);

/*
** Serves the thread's service transports for min seconds plus a random
** part below max - min: 0 when the time is up or a poll times out, -1 when
** poll fails other than by interruption.
*/
int rap_svcrun(int min, int max);

/*
** The server's handling of an update: the stored resource is retrieved, the
** request's sequence number must be the stored one plus 1 (message 2463),
** the request is reduced to the changed attributes, authorised for update
** and handed to the type's handlers with logging.
*/
errinfo *rap_handle_update(RAPPROC_UPDATE_args *args, struct svc_req *req);
