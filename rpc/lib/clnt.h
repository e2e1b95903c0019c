/*
** The RPC client handle (CLIENT) with its operations table, the call status
** codes and the error record of a call, and the texts and error objects the
** runtime makes from a failed call or a failed creation.
*/
#pragma once

#include "liblocal/kp_errinfo.h"
#include "rpc/lib/auth.h"
#include "rpc/lib/ioabs.h"
#include "rpc/lib/xdr.h"

#include <stdint.h>
#include <sys/socket.h>
#include <sys/time.h>

/* Status of a call or of a client creation. */
enum clnt_stat : uint32_t {
    RPC_SUCCESS = 0,            /* call succeeded */
    RPC_CANTENCODEARGS = 1,     /* can't encode arguments */
    RPC_CANTDECODERES = 2,      /* can't decode result */
    RPC_CANTSEND = 3,           /* send failed (detail: errno) */
    RPC_CANTRECV = 4,           /* receive failed (detail: errno) */
    RPC_TIMEDOUT = 5,           /* call timed out */
    RPC_VERSMISMATCH = 6,       /* RPC versions not compatible (detail: low, high) */
    RPC_AUTHERROR = 7,          /* authentication error (detail: reason) */
    RPC_PROGUNAVAIL = 8,        /* program not available */
    RPC_PROGVERSMISMATCH = 9,   /* program version mismatched (detail: low, high) */
    RPC_PROCUNAVAIL = 10,       /* procedure unavailable */
    RPC_CANTDECODEARGS = 11,    /* server can't decode arguments */
    RPC_SYSTEMERROR = 12,       /* system error (detail: errno) */
    RPC_UNKNOWNHOST = 13,       /* host name unknown */
    RPC_PMAPFAILURE = 14,       /* port mapper failed (detail: its own error) */
    RPC_PROGNOTREGISTERED = 15, /* program not registered */
    RPC_FAILED = 16,            /* unspecified (detail: s1, s2) */
    RPC_UNKNOWNPROTO = 17,      /* unknown protocol */
    RPC_CALLBACK_CANCEL = 28,   /* the caller's progress callback stopped a TCP call */
    RPC_CANTSTORE = 29          /* not produced here (detail: errno) */
};

/* The error record of a call; kept in memory, never sent. */
struct rpc_err {
    enum clnt_stat re_status;        /* the status */
    struct sockaddr_storage re_peer; /* peer address; family 0 when unknown */
    union {
        int RE_errno;          /* statuses 3, 4, 12, 29 */
        enum auth_stat RE_why; /* status 7 */
        struct {
            uint64_t low;  /* lowest version supported */
            uint64_t high; /* highest version supported */
        } RE_vers;         /* statuses 6, 9 */
        struct {
            long s1; /* first value */
            long s2; /* second value */
        } RE_lb;     /* status 16 and unknown statuses */
    } ru;            /* detail, read by the status */
};
#define re_errno ru.RE_errno
#define re_why ru.RE_why
#define re_vers ru.RE_vers
#define re_lb ru.RE_lb

/* The error of the last failed client creation of a thread. */
struct rpc_createerr {
    enum clnt_stat cf_stat;  /* the status */
    struct rpc_err cf_error; /* its detail; for status 14 the port-mapper call's own error */
};

typedef struct CLIENT CLIENT;

/* Operations of a transport, in this order; the first argument is the handle. */
struct clnt_ops {
    enum clnt_stat (*cl_call)(CLIENT *clnt, uint32_t procedure, xdrproc_t encode_args, void *args,
                              xdrproc_t decode_results, void *results,
                              struct timeval timeout);      /* one call and its reply */
    void (*cl_abort)(CLIENT *clnt);                         /* no effect */
    void (*cl_geterr)(CLIENT *clnt, struct rpc_err *error); /* copies the last call's error */
    bool_t (*cl_freeres)(CLIENT *clnt, xdrproc_t decode_results, void *results); /* frees results */
    void (*cl_destroy)(CLIENT *clnt);                                /* frees the handle, not its AUTH */
    bool_t (*cl_control)(CLIENT *clnt, int request, void *argument); /* 1 when known */
};

/* The caller's end of one conversation with one program and version on one server. */
struct CLIENT {
    AUTH *cl_auth;                 /* authentication handle, owned by the client */
    const struct clnt_ops *cl_ops; /* the transport's operations */
    void *cl_private;              /* the transport's data, owned by the handle */
};

/* Calls through the operations table. */
#define CLNT_CALL(clnt, proc, xargs, argsp, xres, resp, timeout)                                             \
    ((*(clnt)->cl_ops->cl_call)((clnt), (proc), (xargs), (argsp), (xres), (resp), (timeout)))
#define CLNT_ABORT(clnt) ((*(clnt)->cl_ops->cl_abort)(clnt))
#define CLNT_GETERR(clnt, errp) ((*(clnt)->cl_ops->cl_geterr)((clnt), (errp)))
#define CLNT_FREERES(clnt, xres, resp) ((*(clnt)->cl_ops->cl_freeres)((clnt), (xres), (resp)))
#define CLNT_DESTROY(clnt) ((*(clnt)->cl_ops->cl_destroy)(clnt))
#define CLNT_CONTROL(clnt, req, arg) ((*(clnt)->cl_ops->cl_control)((clnt), (req), (arg)))

/* Control requests the runtime itself makes (the transports answer more). */
#define CLSET_TIMEOUT 1         /* argument struct timeval *: total time-out; null: none */
#define CLGET_TIMEOUT 2         /* argument struct timeval *: receives it */
#define CLGET_SERVER_ADDR 3     /* argument struct sockaddr_storage *: the peer */
#define CLGET_FD 6              /* argument int *: the socket */
#define CLSET_FD_CLOSE 8        /* close the socket on destroy */
#define CLSET_FD_NCLOSE 9       /* leave the socket open on destroy */
#define CLGET_PROG 14           /* argument uint32_t *: the program in the encoded header */
#define CLSET_PROG 15           /* argument uint32_t *: sets it */
#define CLSET_REPLY_ACCEPTED 27 /* switch: the server has accepted a reply on this handle */
#define CLGET_REPLY_ACCEPTED 29 /* argument int *: receives that flag */
#define CLGET_XDRS 30           /* argument XDR **: the record-marking stream (TCP) */
#define CLGET_AUTH_METHODS 34   /* argument int *: the allowed method mask */
#define CLSET_AUTH_METHODS 35   /* argument int *: sets it */

/* Size of the per-thread error text buffer. */
#define RPC_ERRBUF_SIZE 1024

/* ---- handles ---- */

/*
** A client handle for program and version on host (null, empty or this
** host: "localhost") over protocol ("tcp" or "udp" in any case; null or
** empty: "tcp"), trying each address of host in turn (a refusal is told, and
** the cached port forgotten, only when the last one refuses too). send and receive
** sizes go to TCP (0: the defaults); UDP retries every 5 seconds. The total
** time-out is 30 seconds for TCP and 25 for UDP. Null with the thread's
** creation error set: 17 for another protocol, 13 for an unknown host, else
** the last transport's. Freed by clnt_destroy_with_auth.
*/
CLIENT *clnt_buf_create(const char *host, uint32_t program, uint32_t version, const char *protocol,
                        unsigned int sendsz, unsigned int recvsz);

/*
** clnt_buf_create with the transport's default sizes; a null or empty
** protocol means "tcp". Null with the thread's creation error set.
*/
CLIENT *__krzm_clnt_create(const char *host, uint32_t program, uint32_t version, const char *protocol);

/*
** __krzm_clnt_create, then the handle's allowed methods narrowed by mask
** and an authentication handle chosen by auth_create_default. Null (the
** half-built handle destroyed) when either step fails. Freed by
** clnt_destroy_with_auth.
*/
CLIENT *clnt_create_with_auth(const char *host, uint32_t program, uint32_t version, const char *protocol,
                              int mask);

/* Most versions __krzm_tcpping_svc probes one by one for a version of 0. */
#define TCPPING_MAX_VERSIONS 64

/*
** 1 when program answers procedure 0 over TCP on host (not null) in version,
** or, for version 0, in every version it says it supports (at most
** TCPPING_MAX_VERSIONS of them: a wider range fails with a message); else 0.
*/
int __krzm_tcpping_svc(const char *host, uint32_t program, uint32_t version);

/*
** Destroys the handle *clntp (null pointer or null handle: nothing): *clntp
** is cleared first, then the AUTH (when present) is destroyed and detached,
** then the handle.
*/
void clnt_destroy_with_auth(CLIENT **clntp);

/*
** The record-marking stream of a TCP handle, for callers that work on the
** stream directly; null when clnt is null or its transport has none.
*/
XDR *get_xdr_from_chandle(CLIENT *clnt);

/* ---- texts: library-owned, in the thread's error buffer until its next text ---- */

/* The text of status (rpc_errstr). */
const char *__krzm_clnt_sperrno(enum clnt_stat status);

/*
** "prefix: status text" (prefix null: the status text alone) followed by the
** detail of error (not null): peer and errno, versions, reason, s1 and s2.
*/
char *clnt_sperror_rpc_err(const struct rpc_err *error, const char *prefix);

/* clnt_sperror_rpc_err of the last error of clnt (not null). */
char *__krzm_clnt_sperror(CLIENT *clnt, const char *prefix);

/* Prints __krzm_clnt_sperror and a newline (code 52000, to standard error). */
void __krzm_clnt_perror(CLIENT *clnt, const char *prefix);

/* Prints "RPC: " and the text of status. */
void __krzm_clnt_perrno(enum clnt_stat status);

/* The text of the thread's creation error, after "prefix: " when prefix is not null. */
char *__krzm_clnt_spcreateerror(const char *prefix);

/* Prints __krzm_clnt_spcreateerror and a newline. */
void __krzm_clnt_pcreateerror(const char *prefix);

/* ---- error objects ---- */

/*
** A ring errinfo (message 76677) for the last error of clnt (not null), its
** text as clnt_sperror_rpc_err with prefix; a system error of errno 110 is
** reported as a time-out.
*/
errinfo *clnt_geterrinfo(CLIENT *clnt, const char *prefix);

/* A ring errinfo (message 42503) for the thread's creation error, as clnt_geterrinfo. */
errinfo *rpc_createerrinfo(void);

/* The errinfo code of error (not null): 20000 + status; status 7 by reason. */
int err_setsevrpc(const struct rpc_err *error);

/*
** The error of the last failed operation of io (not null) as a ring errinfo;
** null when there is none.
*/
errinfo *ioabs_errinfo(ioabstraction *io);
