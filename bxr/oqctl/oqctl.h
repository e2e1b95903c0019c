/*
** The control protocol to the dedup engine process: its listening sockets,
** the control connection (one message per record of a record-marked XDR
** stream over TCP, an eight-word header, requests, replies and one-way
** notifications), the data connection, and the client data a control
** connection carries with the requests the dedup session makes.
*/
#pragma once

#include "liblocal/kp_attrlist.h"
#include "rpc/lib/xdr.h"

#include <stdint.h>
#include <sys/types.h>

/* Procedure numbers of version 1. */
#define OQCTL_CHECK_BACKUP 0x101
#define OQCTL_INIT 0x102
#define OQCTL_GET_STATE 0x103
#define OQCTL_LOGMSG_POST 0x104
#define OQCTL_CHECKFILE 0x105
#define OQCTL_ABORT 0x106
#define OQCTL_GETFILE 0x107
#define OQCTL_GETENV 0x108
#define OQCTL_NOTIFY_HALTED_STATUS 0x109
#define OQCTL_NOTIFY_CONNECT 0x10a
#define OQCTL_OPEN 0x10b
#define OQCTL_CLOSE 0x10c

#define OQCTL_VERSION 1          /* the only protocol version */
#define OQCTL_HEADER_WORDS 8     /* words of a message header */
#define OQCTL_REQUEST 0          /* message type of a request */
#define OQCTL_REPLY 1            /* message type of a reply */
#define OQCTL_DEFAULT_TIMEOUT 60 /* seconds of a new connection's timeout */
#define OQCTL_BUFSIZE 65536      /* socket buffers, and the data connection's stream buffers */

/*
** Bounds of what a peer may send: the wire has none, so every length is
** checked against these before anything is allocated.
*/
#define OQCTL_TEXT_MAX 65536 /* bytes of one string */
#define OQCTL_ENV_MAX 4096   /* pairs of an environment list */

/* Error codes (header word 8 and reply status); oqctl_strerror gives their texts. */
#define OQCTL_NO_ERR 0
#define OQCTL_NOT_SUPPORTED_ERR 1
#define OQCTL_ILLEGAL_ARGS_ERR 7
#define OQCTL_XDR_DECODE_ERR 10
#define OQCTL_ILLEGAL_STATE_ERR 11
#define OQCTL_XDR_ENCODE_ERR 13
#define OQCTL_VERSION_NOT_SUPPORTED_ERR 19

/* Connect reasons of OQCTL_NOTIFY_CONNECT. */
#define OQCTL_CONNECTED 0
#define OQCTL_SHUTDOWN 1
#define OQCTL_REFUSED 2

/* Engine states and halt reasons of OQCTL_GET_STATE and OQCTL_NOTIFY_HALTED_STATUS. */
#define OQCTL_STATE_IDLE 0
#define OQCTL_STATE_READY 1
#define OQCTL_STATE_ACTIVE 2
#define OQCTL_STATE_HALTED 3
#define OQCTL_HALT_SUCCESSFUL 1
#define OQCTL_HALT_CONNECT_FAIL 2
#define OQCTL_HALT_ABORTED 3
#define OQCTL_HALT_INTERNAL_ERROR 4

/* Log types of OQCTL_LOGMSG_POST. */
#define OQCTL_LOG_LOG 0
#define OQCTL_LOG_DEBUG 1
#define OQCTL_LOG_ERROR 2
#define OQCTL_LOG_WARNING 3

/* Tasks and job statuses of the client data. */
#define OQCTL_TASK_NONE 0
#define OQCTL_TASK_BACKUP 1
#define OQCTL_TASK_RESTORE 2
#define OQCTL_JOB_SUCCESSFUL 1
#define OQCTL_JOB_ABORTED 2
#define OQCTL_JOB_INTERNAL_ERROR 3
#define OQCTL_JOB_ACTIVE 4
#define OQCTL_JOB_SETUP 5
#define OQCTL_JOB_CONNECT_FAIL 6

/* Where the protocol library is installed. */
#define OQCTL_LIBDIR "/usr/lib/bxr/"
#define OQCTL_LIBNAME "liboqctl"
#define OQCTL_LIBSUFFIX ".so"

/* One name and value of an environment list. */
typedef struct oqctl_env {
    char *name;  /* (heap) */
    char *value; /* (heap) */
} oqctl_env;

/* An environment list: a counted array of pairs. */
typedef struct oqctl_envlist {
    uint32_t count;   /* pairs */
    oqctl_env *pairs; /* (heap), or null */
} oqctl_envlist;

/* Message bodies, in wire order. */
typedef struct oqctl_status_reply {
    int32_t status; /* error code */
} oqctl_status_reply;
typedef struct oqctl_check_backup_args {
    char *path; /* backup path (heap) */
} oqctl_check_backup_args;
typedef struct oqctl_check_backup_reply {
    int32_t status; /* error code */
    bool_t done;    /* the engine has an earlier backup of the path */
} oqctl_check_backup_reply;
typedef struct oqctl_state_reply {
    int32_t status; /* error code */
    int32_t job;    /* not used */
    int32_t state;  /* OQCTL_STATE_* */
    int32_t reason; /* OQCTL_HALT_* when halted */
} oqctl_state_reply;
typedef struct oqctl_logmsg_args {
    int32_t type;  /* OQCTL_LOG_* */
    uint32_t word; /* not used */
    char *text;    /* (heap) */
} oqctl_logmsg_args;
typedef struct oqctl_checkfile_args {
    struct saverec *rec; /* the file's save record; not owned when encoding */
} oqctl_checkfile_args;
typedef struct oqctl_checkfile_reply {
    int32_t status; /* error code */
    bool_t found;   /* the engine holds the file */
    char *hashid;   /* (heap), or null */
} oqctl_checkfile_reply;
typedef struct oqctl_getfile_args {
    char *name;      /* (heap) */
    uint32_t number; /* file number */
} oqctl_getfile_args;
typedef struct oqctl_getenv_reply {
    int32_t status;    /* error code */
    oqctl_envlist env; /* the engine's pairs */
} oqctl_getenv_reply;
typedef struct oqctl_halted_args {
    int32_t state;     /* not used */
    int32_t reason;    /* OQCTL_HALT_* */
    oqctl_envlist env; /* the engine's results */
} oqctl_halted_args;
typedef struct oqctl_connect_args {
    int32_t reason;   /* OQCTL_CONNECTED, OQCTL_SHUTDOWN, OQCTL_REFUSED */
    uint32_t version; /* the engine's protocol version (an unsigned short in one word) */
    char *text;       /* not used (heap) */
} oqctl_connect_args;
typedef struct oqctl_open_args {
    uint32_t version; /* the version asked for (an unsigned short in one word) */
} oqctl_open_args;

/* One message in memory: the header words in wire order, then the body. */
typedef struct oqctl_msg {
    uint32_t reserved1;      /* sent as 0 */
    uint32_t procedure;      /* OQCTL_* procedure number */
    uint32_t reserved2;      /* sent as 0 */
    uint32_t sequence;       /* the sender's number of the message */
    uint32_t time_stamp;     /* sending time, seconds since 1970 (low 32 bits) */
    uint32_t type;           /* OQCTL_REQUEST or OQCTL_REPLY */
    uint32_t reply_sequence; /* in a reply: the request's sequence */
    uint32_t error;          /* in a reply: the error code */
    void *body;              /* the decoded body (heap after a receive), or null */
    xdrproc_t proc;          /* the body's routine, or null */
} oqctl_msg;

struct oqctl_conn;
struct oqctl_handler;

/* A handler of a received message; its result is not used. */
typedef int (*oqctl_handler_fn)(struct oqctl_conn *c, oqctl_msg *m, void *body,
                                const struct oqctl_handler *h);

/* One procedure of a version's table; the table ends with number 0. */
typedef struct oqctl_proc {
    uint32_t number;        /* procedure number */
    xdrproc_t args;         /* argument routine, or null: no arguments */
    unsigned int argsize;   /* bytes of the decoded arguments */
    xdrproc_t reply;        /* reply routine, or null: one-way */
    unsigned int replysize; /* bytes of the decoded reply */
} oqctl_proc;

/* One entry of a dispatch table {procedure, handler}; the table ends with procedure 0. */
typedef struct oqctl_handler {
    uint32_t procedure;  /* procedure number */
    oqctl_handler_fn fn; /* its handler */
} oqctl_handler;

/* A control connection; used by one thread at a time, nothing is locked. */
typedef struct oqctl_conn {
    int closed;                           /* 1 once the socket was shut down */
    int connected;                        /* 1 after the peer's successful connect notification */
    int version;                          /* protocol version procedures are looked up with */
    int timeout;                          /* seconds bounding each socket read and each call; 0 none */
    int timed_out;                        /* a socket read gave up after timeout seconds */
    int input_drained;                    /* the record stream holds no buffered input */
    int socket;                           /* the TCP socket; -1 when none */
    XDR xdrs;                             /* the record stream */
    uint64_t seq;                         /* last sequence number used */
    void *data;                           /* client data (oqctl_data), the caller's */
    const oqctl_handler *const *dispatch; /* handler tables by version (index 0: version 1) */
} oqctl_conn;

/* A data connection: buffered XDR streams over the socket in each direction. */
typedef struct oqctl_data_conn {
    int socket; /* -1 when none */
    XDR in;     /* decoding stream */
    XDR out;    /* encoding stream */
    void *data; /* client data, the caller's */
} oqctl_data_conn;

/* The client data of a control connection (owned by the caller). */
typedef struct oqctl_data {
    int task;          /* OQCTL_TASK_* */
    int status;        /* OQCTL_JOB_* recorded by the save side */
    attrlist attrs;    /* attributes the engine reported, or a copy the caller stored (owned) */
    uint64_t newfiles; /* files counted as new */
} oqctl_data;

/* ---- sockets ---- */

/*
** A listening socket on host (null: the local host name) at *port (0: any
** free port); *port receives the bound port. The socket, or -1.
*/
int oqctl_bind(const char *host, unsigned short *port);
/*
** Accepts one connection on listener and keeps it only when it comes from
** the engine: a socket of process pid (above 0), or of a process of this
** user when pid is 0 or less (an engine started by hand). A stranger's
** connection is closed with message and refused. The socket, or -1.
*/
int oqctl_accept(int listener, pid_t pid);
/* A TCP connection to host at port, or -1. */
int oqctl_connect_socket(const char *host, unsigned short port);

/* ---- control connection ---- */

/* A connection over socket (-1: none yet) with client data (may be null); free with oqctl_shutdown. */
oqctl_conn *oqctl_conn_create(int socket, void *data);
/* Connects to host at port: the connection, or null (message printed). */
oqctl_conn *oqctl_connect(const char *host, unsigned short port, void *data);
/* Shuts down and closes the socket, destroys the stream, frees c. Null does nothing. */
void oqctl_shutdown(oqctl_conn *c);
/* Shuts down and closes the socket; the connection is closed from now on. */
void oqctl_disconnect(oqctl_conn *c);
/* 1 when closed (also for null). */
int oqctl_is_closed(const oqctl_conn *c);
int oqctl_socket(const oqctl_conn *c);
int oqctl_is_connected(const oqctl_conn *c);
void oqctl_set_connected(oqctl_conn *c, int on);
int oqctl_version(const oqctl_conn *c);
void oqctl_set_version(oqctl_conn *c, int version);
int oqctl_timeout(const oqctl_conn *c);
void oqctl_set_timeout(oqctl_conn *c, int seconds);
void *oqctl_get_data(const oqctl_conn *c);
void oqctl_set_data(oqctl_conn *c, void *data);
/* Installs handler tables by version (null: the built-in ones). */
void oqctl_set_dispatch(oqctl_conn *c, const oqctl_handler *const *tables);

/* Sends m as one record (header, then its body when it has one). 0 or -1. */
int msg_send(oqctl_conn *c, oqctl_msg *m);
/*
** Receives one message into m (its body allocated; free it with
** oqctl_free_body). immediate: read what is there without waiting for the
** socket first. 0, or -1 when nothing usable was received.
*/
int msg_recv(oqctl_conn *c, oqctl_msg *m, int immediate);
/* Answers request with an error reply carrying code. msg_send's result. */
int oqctl_send_error_reply(oqctl_conn *c, const oqctl_msg *request, uint32_t code);
/* Skips the rest of the current record; notes whether more input is buffered. */
void oqctl_skiprecord(oqctl_conn *c);
/* Hands a received message to its handler. 0, or -1 (answered with an error when due). */
int oqctl_dispatch(oqctl_conn *c, oqctl_msg *m);
/* Receives one message and dispatches it: 1 when one was handled, else 0 (also for null). */
int oqctl_recv_dispatch(oqctl_conn *c, int immediate);
/*
** Calls procedure with args (may be null) and waits for its reply within the
** connection's timeout, handling requests that come meanwhile. *reply (may
** be null) receives the decoded reply, the caller's (oqctl_free_reply).
** 0, or -1.
*/
int oqctl_call(oqctl_conn *c, uint32_t procedure, void *args, void **reply);
/* Frees a decoded argument or reply record of procedure and the record itself. Null does nothing. */
void oqctl_free_request(oqctl_conn *c, uint32_t procedure, void *args);
void oqctl_free_reply(oqctl_conn *c, uint32_t procedure, void *reply);
/* Frees the body of a received message and clears it. */
void oqctl_free_body(oqctl_conn *c, oqctl_msg *m);
/* Waits for the connect notification and negotiates version 1: c, or null after closing it. */
oqctl_conn *oqctl_open(oqctl_conn *c);
/* Waits at most seconds (-1: without a limit) for the socket: 1 no input, 0 go and read. */
int oqctl_wait_input(oqctl_conn *c, int seconds);
/* Dispatches until connected or closed, at most seconds. 0 connected, -1 otherwise. */
int oqctl_wait_connect(oqctl_conn *c, int seconds);
/* The table entry of procedure in version, or null. */
const oqctl_proc *oqctl_proc_lookup(uint32_t procedure, int version);
/* The text of an error code (static). */
const char *oqctl_strerror(uint32_t code);
/* The name of procedure for messages, written into buf (at least 64 bytes); returns buf. */
char *oqctl_procname(uint32_t procedure, char *buf);
/* Checks a call's outcome: 0 when it worked and status is 0, else -1 (reported). */
int oqctl_check_reply(const char *what, int failed, int32_t status);
int oqctl_check_reply_quiet(const char *what, int failed, int32_t status);

/* ---- data connection ---- */

/* A data connection over socket (-1: none) with client data; null when the streams cannot be made. */
oqctl_data_conn *oqctl_data_conn_create(int socket, void *data);
/* Shuts down and closes the socket, destroys both streams, frees d. Null does nothing. */
void oqctl_data_conn_close(oqctl_data_conn *d);
void *oqctl_data_conn_get_data(const oqctl_data_conn *d);
void oqctl_data_conn_set_data(oqctl_data_conn *d, void *data);
/* Waits at most seconds for input: 1 none came, 0 input or an error condition. */
int oqctl_data_wait_input(oqctl_data_conn *d, int seconds);
/*
** The save-file header as it crosses the data connection: decoded as the
** save stream's header; encoded without touching the save context; a
** continued record of the 64-bit layout goes out in the 32-bit one; the
** opaque 64-bit layout is refused both ways. 1 on success.
*/
bool_t xdr_oqctl_sfhead(XDR *xdrs, struct sfhead *hdr);

/* ---- XDR of the bodies ---- */

bool_t xdr_oqctl_header(XDR *xdrs, oqctl_msg *m);
bool_t xdr_oqctl_envlist(XDR *xdrs, oqctl_envlist *l);

/* ---- requests and client data ---- */

/* Sends OQCTL_INIT with env (at least one pair). 0 or -1. */
int oqctl_init(oqctl_conn *c, const oqctl_envlist *env);
/* Sends OQCTL_GET_STATE: 0 with *reply the caller's (oqctl_free_reply), or -1. */
int oqctl_get_state(oqctl_conn *c, oqctl_state_reply **reply);
/* Asks for the engine's state and records the job status in the client data. */
void oqctl_query_status(oqctl_conn *c);
/* Sends OQCTL_CLOSE unless the socket is closed, then frees *c and clears it. */
void oqctl_close(oqctl_conn **c);
/* Sets data to task, status set up, no attributes, no new files: 0, or -1 for null. */
int oqctl_set_task(oqctl_data *data, int task);
int oqctl_task(const oqctl_conn *c);
/* "backup", "none", "restore" or "unknown"; "(null)" without client data. */
const char *oqctl_task_name(const oqctl_conn *c);
void oqctl_set_status(oqctl_conn *c, int status);
int oqctl_status(const oqctl_conn *c);
/* Stores a copy of attrs in the client data. */
void oqctl_set_attrs(oqctl_conn *c, attrlist attrs);
attrlist oqctl_attrs(const oqctl_conn *c);
/* Adds one attribute name with value to the client data's attributes. */
void oqctl_add_attr(oqctl_conn *c, const char *name, const char *value);
uint64_t oqctl_newfiles(const oqctl_conn *c);
void oqctl_set_newfiles(oqctl_conn *c, uint64_t count);
/* Counts one more new file. */
void oqctl_count_newfile(oqctl_conn *c);
/* Frees what data owns (not data). */
void oqctl_data_free(oqctl_data *data);
/* Frees every name and value of l and the array; l is emptied. */
void oqctl_envlist_free(oqctl_envlist *l);
/* Appends a copy of name and value. 0, or -1 past OQCTL_ENV_MAX. */
int oqctl_envlist_add(oqctl_envlist *l, const char *name, const char *value);
/* Traces every pair of l (debug level 2). */
void oqctl_envlist_print(const oqctl_envlist *l);
/* A new attribute list with "*<name>" = value per pair of l; null for an empty list. */
attrlist oqctl_envlist_to_attrs(const oqctl_envlist *l);
/*
** The folder the protocol library is installed in: a process-wide setting,
** OQCTL_LIBDIR unless set. dir null or empty restores the default; a folder
** without a trailing '/' gets one.
*/
void oqctl_set_libdir(const char *dir);
/* The folder of the protocol library and its path (heap copies, the caller frees them). */
char *oqctl_libdir(void);
char *oqctl_libpath(void);

/*
** Sends OQCTL_CHECK_BACKUP for path: 0 with *done the reply's flag (the
** engine has an earlier backup of path), or -1 with *done 0.
*/
int oqctl_check_backup(oqctl_conn *c, const char *path, int *done);
/*
** Sends OQCTL_CHECKFILE with the file's save record rec: 0, with *found 1 and
** *hashid a copy (the caller frees it) only when the reply holds a hash id,
** else *found 0 and *hashid null; -1 on failure (*found 0, *hashid null).
*/
int oqctl_checkfile(oqctl_conn *c, int *found, char **hashid, struct saverec *rec);
/* Sends OQCTL_ABORT; on success the job status leaves active and successful. 0 or -1. */
int oqctl_abort(oqctl_conn *c);
/* Sends OQCTL_GETFILE with {name, number}. 0 or -1. */
int oqctl_getfile(oqctl_conn *c, uint32_t number, const char *name);
/* Sends OQCTL_GETENV: 0 with a non-empty reply's pairs copied into *env (the caller frees it), or -1. */
int oqctl_getenv(oqctl_conn *c, oqctl_envlist *env);

/* Handlers of the engine's notifications (the built-in dispatch table). */
int oqctl_handle_logmsg(oqctl_conn *c, oqctl_msg *m, void *body, const oqctl_handler *h);
int oqctl_handle_halted(oqctl_conn *c, oqctl_msg *m, void *body, const oqctl_handler *h);
int oqctl_handle_connect(oqctl_conn *c, oqctl_msg *m, void *body, const oqctl_handler *h);
