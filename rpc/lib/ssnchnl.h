/*
** Session channels: typed messages, requests, replies and exit statuses in
** both directions over one connected socket, optionally encrypted with a
** GSS context; the message channel kind (msgssn) and the per-thread
** registry that polls a thread's channels and serves them.
*/
#pragma once

#include "liblocal/kp_errinfo.h"
#include "rpc/lib/ioabs.h"
#include "rpc/lib/xdr_auth.h"

#include <stddef.h>
#include <stdint.h>

struct rpc_t;
struct pollfd;

typedef struct ssn_channel ssnchnl;

/* Protocol message types (bit 31 set). */
#define SSNCHNL_KEEPALIVE 0x80000001u
#define SSNCHNL_NOT_UNDERSTOOD 0x80000002u
#define SSNCHNL_EXIT_STATUS 0x80000003u
#define SSNCHNL_EXIT_ACK 0x80000004u

/* The user message type that control request SSNCHNL_CTL_SEND_USER6 sends. */
#define SSNCHNL_USER_MSG_6 6u

/* Control requests. */
#define SSNCHNL_CTL_KEEPALIVE 1      /* none: sends a keep-alive */
#define SSNCHNL_CTL_EXIT 2           /* (void *)(intptr_t) status: exit status, acknowledge, close */
#define SSNCHNL_CTL_NOT_UNDERSTOOD 3 /* none: not-understood to the last received request */
#define SSNCHNL_CTL_SEND_USER6 4     /* none: user message type 6 without body */
#define SSNCHNL_CTL_SET_TIMEOUT 6    /* struct timeval * or null (no limit) */
#define SSNCHNL_CTL_GET_TIMEOUT 7    /* struct timeval * */
#define SSNCHNL_CTL_LOCK 9           /* (void *)(intptr_t) bits: 2 request lock, 4 write lock, 1 unlock */
#define SSNCHNL_CTL_TAKE_IO 11       /* ioabstraction **: takes the abstraction out */
#define SSNCHNL_CTL_PUT_IO 12        /* ioabstraction *: registers it */
#define SSNCHNL_CTL_EXACT_READ 13    /* (void *)(intptr_t) flag */
#define SSNCHNL_CTL_WRITEBEHIND 14   /* (void *)(intptr_t) 0 on, 1 off */
#define SSNCHNL_CTL_FLUSH 15         /* none: writes pending output */
#define SSNCHNL_CTL_SECCTX 16        /* ssnchnl_secctx * or null */
#define SSNCHNL_CTL_PENDING 17       /* uint64_t *: pending output bytes */

/* Lock bits of SSNCHNL_CTL_LOCK. */
#define SSNCHNL_LOCK_UNLOCK 0x1
#define SSNCHNL_LOCK_REQUEST 0x2
#define SSNCHNL_LOCK_WRITE 0x4

/* Answers of the status operation. */
#define SSNCHNL_CLOSED 0
#define SSNCHNL_BUFFERED 1
#define SSNCHNL_IDLE 2

/* Receive time-out at creation, seconds. */
#define SSNCHNL_RECV_TIMEOUT 240

/* Bytes of the channel's input and output buffers. */
#define MSGSSN_BUFSIZE 8192

/* Largest encrypted record a reader accepts beyond the message's remaining body. */
#define MSGSSN_MAX_RECORD (64u << 20)

/* Error numbers of the channel. */
#define SSNCHNL_ERR_NOT_UNDERSTOOD 1015

/* Exit information. */
typedef struct ssnchnl_exit_info {
    int64_t created; /* creation time, seconds */
    int64_t closed;  /* closing time, seconds; 0 while open */
    int32_t status;  /* exit status */
    int32_t known;   /* 1 when the status is known */
} ssnchnl_exit_info;

/* A message handler: (channel, data, header, message type; 0 for the default handler). */
typedef errinfo *(*ssnchnl_handler_fn)(ssnchnl *ch, void *data, ssnchnl_message_header *hdr, int32_t msgtype);
/* The exit callback: called by the registry once the channel has closed. */
typedef errinfo *(*ssnchnl_exit_fn)(ssnchnl *ch, const ssnchnl_exit_info *info, void *data);

/* One entry of the handler list. */
typedef struct ssnchnl_handler_entry {
    struct ssnchnl_handler_entry *next; /* next entry, in order of registration */
    ssnchnl_handler_fn handler;         /* the handler */
    void *data;                         /* its data */
    int32_t msgtype;                    /* the message type it takes */
} ssnchnl_handler_entry;

/* The security context of an encrypted channel (all four required). */
typedef struct ssnchnl_secctx {
    void *context;                                                /* the GSS context */
    errinfo *(*wrap)(void *context, const void *in, void *out);   /* gsskrzmv1_buffer in, out */
    errinfo *(*unwrap)(void *context, const void *in, void *out); /* gsskrzmv1_buffer in, out */
    void (*release)(void *context, void *buffer);                 /* frees a gsskrzmv1_buffer */
} ssnchnl_secctx;

/* The channel's operations, in slot order. */
typedef struct ssnchnl_ops {
    errinfo *(*recv_msg)(ssnchnl *ch, uint32_t msgtype, enum_t *reqtype, void *obj, xdrproc_t proc);
    errinfo *(*process)(ssnchnl *ch);
    errinfo *(*process_varp)(ssnchnl *ch, struct rpc_t *t);
    errinfo *(*recv_body)(ssnchnl *ch, void *obj, xdrproc_t proc);
    int64_t (*body_length)(ssnchnl *ch);
    errinfo *(*recv_data)(ssnchnl *ch, char **buf, unsigned int *len);
    int (*status)(ssnchnl *ch);
    void (*exit_info)(ssnchnl *ch, ssnchnl_exit_info *out);
    errinfo *(*call)(ssnchnl *ch, uint32_t msgtype, void *obj, xdrproc_t proc, uint32_t replytype,
                     void *replyobj, xdrproc_t replyproc);
    errinfo *(*send_msg)(ssnchnl *ch, uint32_t msgtype, enum_t reqtype, void *obj, xdrproc_t proc);
    errinfo *(*send_header)(ssnchnl *ch, ssnchnl_message_header *hdr, int32_t bodylen, int routed);
    errinfo *(*send_data)(ssnchnl *ch, const char *bytes, unsigned int len);
    errinfo *(*send_end)(ssnchnl *ch);
    errinfo *(*control)(ssnchnl *ch, int request, void *arg);
    void (*set_exit)(ssnchnl *ch, int32_t status, int32_t known);
    void (*destroy)(ssnchnl *ch);
    void (*destroy_varp)(ssnchnl *ch, struct rpc_t *t);
    int (*reg)(ssnchnl *ch);
    int (*register_varp)(ssnchnl *ch, struct rpc_t *t);
} ssnchnl_ops;

/* A session channel: the part common to every kind. */
struct ssn_channel {
    const ssnchnl_ops *ops;             /* the kind's operations */
    int32_t fd;                         /* connection descriptor, -1 when absent */
    int32_t reqlock_fd;                 /* request-lock descriptor, -1 when absent */
    int32_t wrlock_fd;                  /* write-lock descriptor, -1 when absent */
    int32_t last_msgid;                 /* last message id given out (as unsigned), 0 at creation */
    uint32_t session;                   /* session id */
    ssnchnl_handler_entry *handlers;    /* handler list */
    ssnchnl_handler_fn default_handler; /* default handler */
    void *default_data;                 /* its data */
    ssnchnl_exit_fn exit_cb;            /* exit callback, or null */
    void *exit_data;                    /* its data */
    int32_t auth_flavor;                /* flavour of the peer's authenticated data */
    void *authdata;                     /* authenticated data of the peer, or null */
    void *authextra;                    /* second heap block, or null */
    size_t authextra_len;               /* its length */
    void *priv;                         /* the kind's state */
    void (*destroy_hook)(ssnchnl *ch);  /* called at the start of destruction, or null */
};

/* ---- creation ---- */

/*
** A message channel over io (owned by the channel from then on) with the two
** lock descriptors (both -1 or both set). Null with errno or the last error
** on failure; io then stays the caller's. Enters the calling thread's registry.
*/
ssnchnl *msgssn_create(ioabstraction *io, int reqlock_fd, int wrlock_fd);

/* A message channel over the connected socket fd (owned by the channel). Null with errno on failure. */
ssnchnl *ssnchnl_create_fd(int fd, int reqlock_fd, int wrlock_fd);

/* A message channel from "conn:reqlock:wrlock" (a child's inherited channel). Null with errno. */
ssnchnl *create_msgssn_envstring(const char *text);

/* The write-state notifier of the socket abstraction: keeps POLLOUT of fd's registry entry. */
void msgssn_write_notify(int fd, int state);

/* ---- channel functions ---- */

/* A new session id of the calling thread's block; never 0. */
uint32_t ssnchnl_alloc_id(void);

/* Sets (type 0: the default), replaces or (null handler) removes the handler of msgtype. */
errinfo *ssnchnl_set_msg_handler(ssnchnl *ch, int32_t msgtype, ssnchnl_handler_fn handler, void *data);

/* The default handler: prints and answers a request with not-understood. */
errinfo *ssnchnl_default_handler(ssnchnl *ch, void *data, ssnchnl_message_header *hdr, int32_t msgtype);

/* Frees the channel's authenticated data and the second block. */
void ssnchnl_free_authdata(ssnchnl *ch);

/* Security context callbacks over gsskrzmv1 for SSNCHNL_CTL_SECCTX. */
errinfo *ssnchnl_gss_wrap(void *context, const void *in, void *out);
errinfo *ssnchnl_gss_unwrap(void *context, const void *in, void *out);
void ssnchnl_gss_release(void *context, void *buffer);

/* ---- registry (per thread) ---- */

int ssnchnl_add_fds(ssnchnl *ch, short events, struct rpc_t *t);
int ssnchnl_add(ssnchnl *ch);
int ssnchnl_add_varp(ssnchnl *ch, struct rpc_t *t);
int ssnchnl_remove_varp(ssnchnl *ch, struct rpc_t *t);
int ssnchnl_remove(ssnchnl *ch);
ssnchnl *ssnchnl_find_varp(ssnchnl *ch, struct rpc_t *t);
ssnchnl *ssnchnl_find(ssnchnl *ch);
ssnchnl *ssnchnl_find_id_varp(uint32_t session, struct rpc_t *t);
ssnchnl *ssnchnl_find_id(uint32_t session);
void ssnchnl_flush_all_varp(struct rpc_t *t);
void ssnchnl_flush_all(void);
/* Serves the entries of fds (the registry's layout) that poll marked; ready is poll's count. -1 with EINVAL
 * without a registry, else 0. */
int ssnchnl_getreq_poll_varp(struct pollfd *fds, int ready, struct rpc_t *t);
int ssnchnl_getreq_poll(struct pollfd *fds, int ready);
/* Polls and serves the thread's channels in 30-second slices: 1 when stopped or empty, 0 on a poll failure.
 */
int ssnchnl_wait_registry(void);
/* Sets the calling thread's stop flag. */
void ssnchnl_stop_wait(void);

/* Destroys every channel still registered in t (thread clean-up); the arrays stay for the caller. */
void ssnchnl_registry_clean(struct rpc_t *t);

/* ---- channels from connections, and routing between channels ---- */

struct svc_req;
struct CLIENT;

/*
** The connection of an incoming call as a channel: its authenticated data
** copied in, and a copy of its RPCSEC_GSS context when the caller asked for
** encryption. The transport's registry channel is destroyed in every
** outcome; on success the transport's descriptor becomes -1. Null with
** errno EINVAL on failure, and then the transport keeps its connection; a
** requested encryption that cannot be set up fails the hand-over.
*/
ssnchnl *ssnchnl_create_from_svc_req(struct svc_req *rqstp);

/*
** The connection of clnt as a channel with the two lock descriptors; the
** client's authentication handle and the client are destroyed. Null with
** errno EINVAL (clnt then stays the caller's).
*/
ssnchnl *ssnchnl_create_from_clnt(struct CLIENT *clnt, int reqlock_fd, int wrlock_fd);

/* Replaces ch's authenticated data with a copy of data of flavour. Null or an errinfo (84278, EINVAL). */
errinfo *ssnchnl_set_authdata(ssnchnl *ch, int flavour, const void *data);

/*
** Message handlers that relay the received message to the channel given as
** their data: with the registry check, without it, after flushing the
** thread's channels, and replies only (anything else as the default handler).
*/
errinfo *ssnchnl_route(ssnchnl *ch, void *data, ssnchnl_message_header *hdr, int32_t msgtype);
errinfo *ssnchnl_route_unchecked(ssnchnl *ch, void *data, ssnchnl_message_header *hdr, int32_t msgtype);
errinfo *ssnchnl_route_flushed(ssnchnl *ch, void *data, ssnchnl_message_header *hdr, int32_t msgtype);
errinfo *ssnchnl_route_replies(ssnchnl *ch, void *data, ssnchnl_message_header *hdr, int32_t msgtype);
/* Relays the message hdr heads from src to target, its body in pieces of at most 4096 bytes. */
errinfo *ssnchnl_route_msg(ssnchnl *src, ssnchnl *target, ssnchnl_message_header *hdr, int check);

/* An exit callback that sends the exit status (0 when unknown) on to the target channel in data. */
errinfo *ssnchnl_route_exit_status(ssnchnl *ch, const ssnchnl_exit_info *info, void *data);

/* A handler that answers requests with not-understood and ignores every other message. */
errinfo *ssnchnl_ignore_handler(ssnchnl *ch, void *data, ssnchnl_message_header *hdr, int32_t msgtype);

/* An RPC status (enum clnt_stat) with its detail as an errinfo: message 76677, code 160000 + severity +
 * status. */
errinfo *ssnchnl_rpc_error(int status, int detail);
