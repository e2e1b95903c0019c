/*
** The ONC RPC version 2 message header: the call and reply record, its XDR
** routines, and the translation of a decoded reply into the call status and
** error record of a client handle.
*/
#pragma once

#include "rpc/lib/auth.h"
#include "rpc/lib/clnt.h"
#include "rpc/lib/xdr.h"

#include <stdint.h>

/* The RPC protocol version this runtime speaks. */
#define RPC_MSG_VERSION 2

/* Bytes of the call header that clients encode once (xid to version). */
#define RPC_CALLHDR_SIZE 20

/* Fixed 32-bit underlying types: any word off the wire is a valid value. */
enum msg_type : int32_t { CALL = 0, REPLY = 1 };

enum reply_stat : int32_t { MSG_ACCEPTED = 0, MSG_DENIED = 1 };

enum accept_stat : int32_t {
    SUCCESS = 0,       /* results follow */
    PROG_UNAVAIL = 1,  /* program not exported */
    PROG_MISMATCH = 2, /* version range follows */
    PROC_UNAVAIL = 3,  /* no such procedure */
    GARBAGE_ARGS = 4,  /* arguments not decodable */
    SYSTEM_ERR = 5     /* memory allocation failure or the like */
};

enum reject_stat : int32_t {
    RPC_MISMATCH = 0, /* RPC version range follows */
    AUTH_ERROR = 1    /* reason follows */
};

/* The body of an accepted reply. */
struct accepted_reply {
    struct opaque_auth ar_verf; /* the server's verifier */
    enum accept_stat ar_stat;   /* accept state */
    union {
        struct {
            uint32_t low;  /* lowest version supported */
            uint32_t high; /* highest version supported */
        } AR_versions;     /* PROG_MISMATCH */
        struct {
            void *where;    /* the caller's results */
            xdrproc_t proc; /* decodes them; null: nothing */
        } AR_results;       /* SUCCESS */
    } ru;
};
#define ar_results ru.AR_results
#define ar_vers ru.AR_versions

/* The body of a denied reply. */
struct rejected_reply {
    enum reject_stat rj_stat; /* reject state */
    union {
        struct {
            uint32_t low;      /* lowest RPC version supported */
            uint32_t high;     /* highest RPC version supported */
        } RJ_versions;         /* RPC_MISMATCH */
        enum auth_stat RJ_why; /* AUTH_ERROR */
    } ru;
};
#define rj_vers ru.RJ_versions
#define rj_why ru.RJ_why

/* The body of a reply. */
struct reply_body {
    enum reply_stat rp_stat; /* reply state */
    union {
        struct accepted_reply RP_ar; /* MSG_ACCEPTED */
        struct rejected_reply RP_dr; /* MSG_DENIED */
    } ru;
};
#define rp_acpt ru.RP_ar
#define rp_rjct ru.RP_dr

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
** A reply message: xid, direction (REPLY, else failure), reply state and its
** body; the results of an accepted SUCCESS go through ar_results.proc on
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
