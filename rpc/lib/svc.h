/*
** The server half of the RPC runtime: the server connection handle and the
** record of one incoming call, the per-thread transport table with its poll
** array, the callout list of registered programs, caller host-name
** verification, the standard replies and the dispatch of calls. The
** transports themselves are made by the code that accepts connections.
*/
#pragma once

#include "liblocal/kp_errinfo.h"
#include "liblocal/kp_inet.h"
#include "rpc/lib/auth.h"
#include "rpc/lib/rpc_msg.h"
#include "rpc/lib/rpc_state.h"
#include "rpc/lib/xdr.h"

#include <poll.h>
#include <stdint.h>

struct ssn_channel;
typedef struct SVCXPRT SVCXPRT;

/* Bytes of the cooked-credential area the dispatcher provides. */
#define RQCRED_SIZE 32760

/* Bytes a transport keeps for the body of its reply verifier (AUTH_KRZM needs 8). */
#define SVC_VERF_AREA 64

/* Answers of a transport's status operation. */
enum xprt_stat { XPRT_DIED = 0, XPRT_MOREREQS = 1, XPRT_IDLE = 2 };

/* Control requests of a transport that this runtime sends. */
#define SVCGET_XDRS 4           /* argument XDR **: receives the record stream of a connection */
#define SVCSET_ENCRYPT 6        /* argument int * (1) or null: records whether encryption is wanted */
#define SVCGET_ENCRYPT_FLAG 7   /* argument int *: 1 when the caller asked for encryption */
#define SVCGET_GSS_CONTEXT 8    /* argument void *[7]: the first receives the RPCSEC_GSS context */
#define SVCSET_HOSTAUTH_FAIL 72 /* argument int * (1): the caller's host name failed verification */

/* Transport operations, in this slot order. */
struct xp_ops {
    bool_t (*xp_recv)(SVCXPRT *xprt, struct rpc_msg *msg, rpc_t *t);  /* reads one call; 1 when read */
    enum xprt_stat (*xp_stat)(SVCXPRT *xprt);                         /* died, more buffered, idle */
    bool_t (*xp_getargs)(SVCXPRT *xprt, xdrproc_t proc, void *args);  /* decodes the arguments */
    bool_t (*xp_reply)(SVCXPRT *xprt, struct rpc_msg *msg);           /* encodes and sends a reply */
    bool_t (*xp_freeargs)(SVCXPRT *xprt, xdrproc_t proc, void *args); /* frees decoded arguments */
    bool_t (*xp_control)(SVCXPRT *xprt, int request, void *argument); /* nonzero on success */
    void (*xp_destroy)(SVCXPRT *xprt, rpc_t *t);                      /* closes, frees, unregisters */
};

/* One server connection; a transport may keep private fields after these. */
struct SVCXPRT {
    int xp_sock;                          /* the connection, -1 once handed to a session channel */
    uint16_t xp_port;                     /* local port, as registered with the port mapper */
    const struct xp_ops *xp_ops;          /* the transport's operations */
    kp_inet_addr xp_raddr;                /* the peer's address (family 0: unknown) */
    void (*xp_destroy_cb)(SVCXPRT *xprt); /* called when the transport is destroyed, or null */
    void (*xp_auth_destroy)(void *data);  /* frees xp_auth_private, or null */
    int xp_auth_flavor;                   /* flavour of xp_auth_private (6, 30013), 0 when none */
    void *xp_auth_private;                /* the flavour's per-connection data, or null */
    void (*xp_req_hook)(SVCXPRT *xprt);   /* called by the poll loop instead of a dispatch, or null */
    void *xp_req_hook_ctx;                /* heap block of the hook, freed at state clean-up */
    int xp_cache_keep;                    /* 1: an expired AUTH_KRZM cache entry is kept */
    int xp_dispatched;                    /* set to 1 at the start of every dispatch */
    struct opaque_auth xp_verf;           /* verifier of the replies */
    struct ssn_channel *xp_channel;       /* the channel entry of this connection, or null */
    void *xp_appstate;                    /* application state made by rqstp_to_varp, or null */
    void *xp_rights;                      /* cached access rights of the caller (kept by the server) */
    int xp_rights_refetch;                /* 1: the rights must be fetched again */
    int64_t xp_last_request;              /* svc_time of the last request */
    char *xp_idcache;                     /* serialised identity of the caller (heap, freed with the transport) */
    unsigned int xp_idcache_len;          /* its length */
    int xp_idconverted;                   /* the caller's credential has been converted */
    char xp_verf_area[SVC_VERF_AREA];     /* holds the body xp_verf points to */
    void *xp_p1;                          /* the transport's private data */
};

/* One incoming call, on the dispatcher's stack for one dispatch. */
struct svc_req {
    uint64_t rq_prog;           /* program */
    uint64_t rq_vers;           /* version */
    uint64_t rq_proc;           /* procedure */
    struct opaque_auth rq_cred; /* raw credential */
    void *rq_clntcred;          /* cooked credential, filled by authentication */
    SVCXPRT *rq_xprt;           /* the transport of the call */
};

/* A program's service routine. */
typedef void (*svc_dispatch_fn)(struct svc_req *rqstp, SVCXPRT *xprt);

/* One entry of the callout list. */
struct svc_callout {
    struct svc_callout *sc_next; /* next (older) entry */
    uint64_t sc_prog;            /* program */
    uint64_t sc_vers;            /* version */
    svc_dispatch_fn sc_dispatch; /* service routine */
};

/* ---- the transport table ---- */

/*
** Enters xprt (not null) into t's table, creating the table, its poll array
** and the spare socket on the first call. 1, or 0 with errno ENOMEM, EINVAL
** (already there, or a free entry whose descriptor is still in use) or EMFILE.
*/
int xprt_register_varp(SVCXPRT *xprt, rpc_t *t);
int __krzm_xprt_register(SVCXPRT *xprt);

/* Removes xprt from t's table. 1, or 0 with errno EINVAL (no table) or EBADF (not there). */
int xprt_unregister_varp(SVCXPRT *xprt, rpc_t *t);
int __krzm_xprt_unregister(SVCXPRT *xprt);

/* xprt when it is in the calling thread's table, else null. */
SVCXPRT *xprt_find(SVCXPRT *xprt);

/* Destroys xprt (may be null) through its destroy operation with a null state. */
void svc_invalidate(SVCXPRT *xprt);

/* svc_invalidate on every other registered transport with another descriptor. */
void svc_invalidate_others(SVCXPRT *xprt);

/* Marks the cached access rights of every registered transport as to be fetched again. */
void svc_reinit_access_rights(void);

/* Sets the function called with xprt when it is destroyed (null: none). */
void svc_set_destroy_callback(SVCXPRT *xprt, void (*fn)(SVCXPRT *xprt));

/*
** The application state of the request's transport, made by create(rqstp)
** on first use and kept in the transport. A null rqstp returns create(null)
** without storing it.
*/
void *rqstp_to_varp(struct svc_req *rqstp, void *(*create)(struct svc_req *rqstp));

/* The calling thread's RPC state. Never null. */
rpc_t *get_rpc_svc_t_varp(void);

/* Placeholders of the server's function table: both return 0. */
int svc_dummy1(void);
int svc_dummy2(void);

/* ---- programs ---- */

/*
** Registers dispatch for program and version on the calling thread and,
** for a protocol other than 0, with the local port mapper at xprt's port;
** with gss set, fetches the server's GSS credential too (a failure there
** only disables GSS). 1 on success, 0 on failure.
*/
int svc_register_and_auth(SVCXPRT *xprt, uint64_t program, uint64_t version, svc_dispatch_fn dispatch,
                          int protocol, int gss);
/* svc_register_and_auth with the GSS flag set. */
int __krzm_svc_register(SVCXPRT *xprt, uint64_t program, uint64_t version, svc_dispatch_fn dispatch,
                        int protocol);

/* Removes every callout entry of program and version, withdrawing each from the port mapper. */
void __krzm_svc_unregister(uint64_t program, uint64_t version);

/* ---- caller identity ---- */

/*
** Writes the verified host name of xprt's peer into name (len bytes); a null
** xprt, a loopback or an own address give the local host name. virthost
** set: a name that is a virtual host of this node gives the local name.
** Null on success, or an errinfo (message 84834, 64738, 1030 or 84835) the
** caller frees.
*/
errinfo *xprt_get_hostname(SVCXPRT *xprt, int virthost, char *name, size_t len);

/*
** xprt_get_hostname for the request's transport with virthost set; on
** failure also sends control request 72 with value 1 to the transport. A
** null rqstp gives the local host name. Null or an errinfo.
*/
errinfo *svc_req_client(struct svc_req *rqstp, char *name, size_t len);

/* The verified name of the peer, or its numeric address when that fails. Always null. */
errinfo *xprt_get_hostname_or_ip(SVCXPRT *xprt, char *name, size_t len);

/* The peer's name without verification, written into out (len bytes). Returns out. */
char *xprt_to_hostname(SVCXPRT *xprt, char *out, size_t len);

/* Makes the calling thread's host-name verification accept reverse names unchecked. */
void svc_set_skip_host_auth(void);

/* ---- replies ---- */

/* Copies the verifier to send in xprt's replies into out. */
void get_reply_verifier(struct opaque_auth *out, SVCXPRT *xprt);

/* Sends a success reply with results through xdr_results. The transport's reply result. */
bool_t __krzm_svc_sendreply(SVCXPRT *xprt, xdrproc_t xdr_results, void *results);

/* Accepted error replies: program unavailable, version mismatch, no procedure, garbage, system error. */
bool_t __krzm_svcerr_noprog(SVCXPRT *xprt);
bool_t __krzm_svcerr_progvers(SVCXPRT *xprt, uint64_t low, uint64_t high);
bool_t __krzm_svcerr_noproc(SVCXPRT *xprt);
bool_t __krzm_svcerr_decode(SVCXPRT *xprt);
bool_t __krzm_svcerr_systemerr(SVCXPRT *xprt);

/* Denied reply: authentication error why; weakauth is why 5 (too weak). */
bool_t __krzm_svcerr_auth(SVCXPRT *xprt, enum auth_stat why);
bool_t __krzm_svcerr_weakauth(SVCXPRT *xprt);

/* ---- dispatch ---- */

/* Receives one call on xprt into msg (its bodies must hold MAX_AUTH_BYTES) and dispatches it. */
void svc_dispatch_varp(SVCXPRT *xprt, struct rpc_msg *msg, rpc_t *t);
void svc_dispatch(SVCXPRT *xprt, struct rpc_msg *msg);

/*
** Serves the entries of pfd (t's poll array) that poll reported, ready
** being poll's count. errno EINVAL when t has no table.
*/
void svc_getreq_poll_varp(struct pollfd *pfd, int ready, rpc_t *t);
void svc_getreq_poll(struct pollfd *pfd, int ready);

/* Releases t's transports, tables, callouts and spare socket (the state clean-up calls it). */
void svc_release_state(rpc_t *t);

/* ---- service information record ---- */

/* A service-information record: 8 opaque bytes, two descriptors, four unsigned longs. */
typedef struct svcinfo {
    char si_opaque[8];     /* opaque value */
    int si_fd1;            /* first descriptor */
    int si_fd2;            /* second descriptor */
    unsigned long si_v[4]; /* four numbers */
} svcinfo;

/* A descriptor as an XDR int. */
bool_t __krzm_xdr_fd(XDR *xdrs, int *fd);
/* A svcinfo record. 1 or 0. */
bool_t __krzm_xdr_svcinfo(XDR *xdrs, svcinfo *info);
