/*
** The ONC RPC version 2 message header: the call and reply record, its XDR
** routines, and the translation of a decoded reply into the call status and
** error record of a client handle.
*/
#pragma once

#include "rpc/lib/auth.h"
#include "rpc/lib/clnt.h"
#include "rpc/lib/rpc_msg_records.h"
#include "rpc/lib/xdr.h"

#include <stdint.h>

/* The RPC protocol version this runtime speaks. */
#define RPC_MSG_VERSION 2

/* Bytes of the call header that clients encode once (xid to version). */
#define RPC_CALLHDR_SIZE 20

/* The body of a call. */
struct call_body {
    uint32_t cb_rpcvers;        /* RPC_MSG_VERSION */
    uint32_t cb_prog;           /* program */
    uint32_t cb_vers;           /* program version */
    uint32_t cb_proc;           /* procedure */
    struct opaque_auth cb_cred; /* credential */
    struct opaque_auth cb_verf; /* verifier */
};

/* A call or reply message. */
struct rpc_msg {
    uint32_t rm_xid;            /* transaction id */
    enum msg_type rm_direction; /* CALL or REPLY */
    union {
        struct call_body RM_cmb;  /* CALL */
        struct reply_body RM_rmb; /* REPLY */
    } ru;
};
#define rm_call ru.RM_cmb
#define rm_reply ru.RM_rmb
#define acpted_rply ru.RM_rmb.ru.RP_ar
#define rjcted_rply ru.RM_rmb.ru.RP_dr

/*
** An authenticator: the flavour, then the body as counted bytes of at most
** MAX_AUTH_BYTES. Decoding into a null oa_base allocates it (malloc); the
** free direction releases oa_base and nulls it. 1 or 0.
*/
bool_t __krzm_xdr_opaque_auth(XDR *xdrs, struct opaque_auth *ap);

/*
** A call message up to and including the verifier. Encoding refuses a
** direction other than CALL, an RPC version other than 2 and a body above
** MAX_AUTH_BYTES before writing anything; decoding refuses the same, and
** allocates (malloc) a body whose oa_base is null, else reads into the
** caller's buffer (which must hold MAX_AUTH_BYTES). The free direction
** releases both bodies. The header goes through the stream's window when it
** lends one, with the same bytes as field by field. 1 or 0.
*/
bool_t __krzm_xdr_callmsg(XDR *xdrs, struct rpc_msg *cmsg);

/*
** Sets cmsg's direction to CALL and RPC version to 2 and, on an encoding
** stream, writes xid, direction, RPC version, program and version
** (RPC_CALLHDR_SIZE bytes). Any other direction fails without touching the
** stream. 1 or 0.
*/
bool_t __krzm_xdr_callhdr(XDR *xdrs, struct rpc_msg *cmsg);

/*
** A reply message: xid, direction (REPLY, else failure), then the reply body
** (__krzm_xdr_reply_body, rpc_msg_records.x): the reply state and its body;
** the results of an accepted SUCCESS go through ar_results.proc on
** ar_results.where (a null proc: none). An unknown accept state carries
** nothing; an unknown reject or reply state fails. The free direction
** releases the verifier body (and the results through proc). 1 or 0.
*/
bool_t __krzm_xdr_replymsg(XDR *xdrs, struct rpc_msg *rmsg);

/* 8 opaque bytes in place. 1 or 0. */
bool_t __krzm_xdr_des_block(XDR *xdrs, des_block *blkp);

/*
** Sets error (not null) from the decoded reply msg (not null): the status
** and, by the status, the version range, the reason or the two values s1
** and s2 of an unknown state. Nothing else of error is touched.
*/
void __krzm_seterr_reply(const struct rpc_msg *msg, struct rpc_err *error);
