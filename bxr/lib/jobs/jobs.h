/*
** The client of the jobs daemon: the job channel (inherited through
** BXR_STD_MSG_FD or opened with program 390433), its replies, the job
** request messages, the job name tables with the indications, and the
** worker-job operations of a backup program.
*/
#pragma once

#include "bxr/lib/media/mmdb_rec.h"
#include "bxr/lib/rap/resource.h"
#include "liblocal/kp_structext.h"
#include "rpc/lib/ssnchnl.h"

#include <stdint.h>
#include <stdio.h>
#include <sys/time.h>

#define JOBD_PROG 390433          /* the jobs daemon */
#define JOBD_VERS 1               /* its version */
#define JOB_REPLY_MSG 170         /* channel message type of the daemon's replies */
#define JOBD_VERSION_DEFAULT 7300 /* protocol level assumed until the daemon answers */
#define JOBD_VERSION_ATTRS 8100   /* first level that takes attributes with job creation */
#define JOBD_VERSION_EXT 7400     /* first level of the structured indications */
#define JOB_CONNECT_ATTEMPTS 5    /* authentication attempts of jobd_connect */
#define JOB_END_WAIT_SEC 29       /* seconds job_worker_end waits for its reply */
#define JOB_TYPE_COUNT 42         /* job types below this are valid */
#define JOB_STDIO_MAX (1u << 20)  /* bytes of one piece of a job's output that a reader takes */

/* Message types of the job requests. */
enum job_msgtype {
    JOB_MSG_START = 7,
    JOB_MSG_DATA = 23,
    JOB_MSG_DATA_END = 24,
    JOB_MSG_VERSION = 25,
    JOB_MSG_CREATE_COMMAND = 30,
    JOB_MSG_TERMINATE = 40,
    JOB_MSG_UPDATE_STATE = 50,
    JOB_MSG_CREATE = 60,
    JOB_MSG_END = 70,
    JOB_MSG_END_ATTRS = 90,
    JOB_MSG_ADD_ATTRS = 100,
    JOB_MSG_120 = 120,
    JOB_MSG_130 = 130,
    JOB_MSG_150 = 150,
    JOB_MSG_MESSAGE = 160,
    JOB_MSG_CREATE_WORKER = 180,
    JOB_MSG_NOTIFICATION = 190,
    JOB_MSG_200 = 200,
    JOB_MSG_INDICATION = 210,
    JOB_MSG_INDICATION_EXT = 215,
    JOB_MSG_QUERY = 230,
    JOB_MSG_QUERY_231 = 231,
    JOB_MSG_QUERY_232 = 232,
    JOB_MSG_260 = 260,
    JOB_MSG_CREATE_COMMAND_EXT = 270,
    JOB_MSG_CONTROL = 280,
    JOB_MSG_LATEST_BY_NAME = 290,
    JOB_MSG_300 = 300,
    JOB_MSG_310 = 310,
    JOB_MSG_BACKUP_STATS = 330,
    JOB_MSG_340 = 340,
    JOB_MSG_CREATE_WITH_ATTRS = 400,
    JOB_MSG_CREATE_WORKER_WITH_ATTRS = 410,
    JOB_MSG_420 = 420,
};

/* ---- replies ---- */

/* Body 2 of a reply. */
typedef struct job_reply_rec {
    uint32_t value; /* unsigned int */
    enum_t kind;    /* enum */
    char *text;     /* string (heap), or null */
    enum_t kind2;   /* enum */
    attrlist attrs; /* optional attribute list (owned) */
} job_reply_rec;

/* Body 4 of a reply: at least one element. */
typedef struct job_uint_list {
    struct job_uint_list *next; /* following element, or null */
    uint32_t value;             /* the value */
} job_uint_list;

/* A reply of the jobs daemon (channel message 170); free with job_reply_free. */
typedef struct job_reply {
    uint32_t reqid; /* request id answered */
    uint32_t value; /* result value; the job id for job creation */
    bool_t success; /* the daemon carried the request out */
    enum_t type;    /* kind of the body, 0 to 10 */
    union {
        enum_t e;            /* 1 */
        job_reply_rec rec;   /* 2 */
        attrlist attrs;      /* 3 */
        job_uint_list *list; /* 4 */
        int64_t hyper;       /* 5 */
        uint32_t u;          /* 6, 9 */
        reslist *res;        /* 7 (owned), or null */
        errinfo err;         /* 8 */
        struct {
            reslist *res; /* owned, or null */
            uint64_t uh;
            uint32_t u;
        } ext; /* 10 */
    } body;
} job_reply;

bool_t xdr_job_reply(XDR *xdrs, job_reply *r);
/* Releases what r holds (not r) and zeroes it. */
void job_reply_free(job_reply *r);
/* An optional resource list: a presence word, then xdr_reslist. */
bool_t xdr_reslist_p(XDR *xdrs, reslist **lp);

/* ---- messages the daemon sends about a job ---- */

/* Messages 21 and 22: a piece of the job's standard output or error. */
typedef struct job_stdio_msg {
    uint32_t jobid;  /* the job */
    char *data;      /* the bytes (heap on decode), or null */
    uint32_t length; /* their count */
} job_stdio_msg;

/* Message 50: a change of the job's state (job_state_names). */
typedef struct job_state_msg {
    uint32_t jobid;  /* the job */
    enum_t state;    /* the new state */
    enum_t previous; /* the state before */
    uint32_t value;  /* carried unchanged */
} job_state_msg;

/* Message 80: the job's exit status. */
typedef struct job_exit_msg {
    uint32_t jobid; /* the job */
    int32_t status; /* its exit status */
    bool_t valid;   /* the status is known */
} job_exit_msg;

/* Message 90: attributes the job reported. */
typedef struct job_attrs_msg {
    uint32_t jobid; /* the job */
    attrlist attrs; /* its attributes (heap on decode), or null */
    uint32_t value; /* carried unchanged */
} job_attrs_msg;

/* Message 210: an indication of the job. */
typedef struct job_indication_rec {
    uint32_t jobid;  /* the job */
    enum_t severity; /* job_severity_names */
    int64_t time;    /* when it was raised */
    char *text;      /* first text (heap on decode), or null */
    char *text2;     /* second text (heap on decode), or null */
    uint32_t value;  /* carried unchanged */
} job_indication_rec;

bool_t xdr_job_stdio_msg(XDR *xdrs, job_stdio_msg *m);
bool_t xdr_job_state_msg(XDR *xdrs, job_state_msg *m);
bool_t xdr_job_exit_msg(XDR *xdrs, job_exit_msg *m);
bool_t xdr_job_attrs_msg(XDR *xdrs, job_attrs_msg *m);
bool_t xdr_job_indication_rec(XDR *xdrs, job_indication_rec *m);

/* ---- the channel ---- */

/*
** Connects to the jobs daemon on server (program 390433 version 1,
** authenticated, the session-channel start) and makes the channel in *ch.
** The start reply (status 0 on success, 3 with the error) is allocated;
** release it with xdr_ssnchnl_start_reply in free mode and free. Null only
** when no record can be allocated.
*/
ssnchnl_start_reply *jobd_connect(const char *server, int direct, int secure, ssnchnl **ch);
/* *ch = the inherited channel (BXR_STD_MSG_FD) or a new one to server; *owned 0 for an inherited one. */
errinfo *job_get_channel(const char *server, ssnchnl **ch, uint32_t *owned);
/* Opens the thread's job channel and asks the daemon's protocol level. */
errinfo *job_channel_open(const char *server);
/* Sends status as the channel's exit status, destroys it; clears jobid. Always null. */
errinfo *job_channel_close(int status);
/* Destroys ch when it is not null. */
void ssnchnl_destroy(ssnchnl *ch);
/* The next reply (limit null: the channel's own time-out). r is filled; free with job_reply_free. */
errinfo *job_recv_reply(ssnchnl *ch, const struct timeval *limit, job_reply *r);
/* Handles a reply for another request id while job_wait_reply waits. */
typedef errinfo *(*job_reply_handler)(ssnchnl *ch, job_reply *r);
/*
** Waits for the reply to reqid of body type; other replies go to handler
** (or are skipped). The value goes to *value (may be null), the body to
** *body (its type's member, moved; the caller frees it).
*/
errinfo *job_wait_reply(ssnchnl *ch, const struct timeval *limit, uint32_t reqid, enum_t type,
                        job_reply_handler handler, uint32_t *value, job_reply *body);
/* Waits for the resource list answering reqid. */
errinfo *job_wait_resources(ssnchnl *ch, uint32_t reqid, const struct timeval *limit, reslist **out);
errinfo *job_wait_int(ssnchnl *ch, const struct timeval *limit, uint32_t reqid, uint32_t *value, enum_t *out);
errinfo *job_wait_jobid(ssnchnl *ch, const struct timeval *limit, uint32_t reqid, uint32_t *jobid);
errinfo *job_wait_record(ssnchnl *ch, const struct timeval *limit, uint32_t reqid, job_reply_rec *out);
errinfo *job_wait_attrlist(ssnchnl *ch, const struct timeval *limit, uint32_t reqid, attrlist *out);
errinfo *job_wait_list(ssnchnl *ch, const struct timeval *limit, uint32_t reqid, job_uint_list **out);
errinfo *job_wait_hyper(ssnchnl *ch, const struct timeval *limit, uint32_t reqid, int64_t *out);
errinfo *job_wait_uint(ssnchnl *ch, const struct timeval *limit, uint32_t reqid, uint32_t *out);
errinfo *job_wait_reslist(ssnchnl *ch, const struct timeval *limit, uint32_t reqid, reslist **out);
errinfo *job_wait_version(ssnchnl *ch, const struct timeval *limit, uint32_t reqid, uint32_t *out);
errinfo *job_wait_reslist_ext(ssnchnl *ch, const struct timeval *limit, uint32_t reqid, reslist **out,
                              uint64_t *uh, uint32_t *u);

/* ---- requests (each sends one message and never waits) ---- */

errinfo *job_send_data(ssnchnl *ch, uint32_t jobid, const char *data, uint32_t len);
errinfo *job_send_data_end(ssnchnl *ch, uint32_t jobid);
errinfo *job_version_request(ssnchnl *ch, uint32_t reqid);
errinfo *job_create_command(ssnchnl *ch, int type, const char *host, const char *name, const char *text1,
                            const char *command, bool_t flag1, const char *text2, const char *text3,
                            bool_t flag2, uint32_t parent, uint32_t value1, uint32_t value2, uint32_t reqid);
errinfo *job_create_command_ext(ssnchnl *ch, int type, const char *host, const char *name, const char *text1,
                                const char *command, bool_t flag1, const char *text2, const char *text3,
                                bool_t flag2, uint32_t parent, uint32_t value1, uint32_t value2,
                                attrlist attrs, uint32_t reqid);
errinfo *job_terminate(ssnchnl *ch, uint32_t jobid, int value, const char *reason, uint32_t reqid);
errinfo *job_update_state(ssnchnl *ch, uint32_t jobid, int state, int second, uint32_t reqid);
/* A type of -1 is replaced by BXR_JOB_TYPE_VALUE's type; a parent of 0 by BXR_JOB_PARENT_JOBID. */
errinfo *job_create(ssnchnl *ch, uint32_t jobid, int type, const char *host, const char *name,
                    uint32_t parent, uint32_t value1, uint32_t value2, uint32_t reqid);
errinfo *job_create_with_attrs(ssnchnl *ch, uint32_t jobid, int type, const char *host, const char *name,
                               uint32_t parent, uint32_t value1, uint32_t value2, attrlist attrs,
                               uint32_t reqid);
errinfo *job_end(ssnchnl *ch, uint32_t jobid, uint32_t status, uint32_t reqid);
errinfo *job_end_attrs(ssnchnl *ch, uint32_t jobid, attrlist attrs, uint32_t reqid);
errinfo *job_add_attrs(ssnchnl *ch, uint32_t jobid, attrlist attrs, uint32_t reqid);
errinfo *job_request_120(ssnchnl *ch, uint32_t jobid, uint32_t value);
errinfo *job_request_130(ssnchnl *ch, uint32_t jobid, uint32_t value);
errinfo *job_request_200(ssnchnl *ch, uint32_t jobid, uint32_t value);
errinfo *job_request_150(ssnchnl *ch, const char *name, uint32_t value);
errinfo *job_send_message(ssnchnl *ch, uint32_t jobid, const char *text, uint32_t reqid);
errinfo *job_create_worker(ssnchnl *ch, int type, const char *host, const char *name, uint32_t parent,
                           uint32_t value1, uint32_t value2, uint32_t reqid);
errinfo *job_create_worker_with_attrs(ssnchnl *ch, int type, const char *host, const char *name,
                                      uint32_t parent, uint32_t value1, uint32_t value2, attrlist attrs,
                                      uint32_t reqid);
errinfo *job_send_notification(ssnchnl *ch, uint32_t jobid, uint32_t value, attrlist attrs, uint32_t reqid);
/* Request 210 (checks and the per-second limit of the indications). */
errinfo *job_send_indication(ssnchnl *ch, uint32_t jobid, const char *source, int severity, const char *text,
                             uint32_t value);
/* Request 215. */
errinfo *job_send_indication_ext(ssnchnl *ch, uint32_t jobid, const char *source, int severity,
                                 const char *text, uint32_t value, const structext *stx, uint32_t msgnum);
errinfo *job_query(ssnchnl *ch, attrlist query, attrlist names, int count, uint32_t reqid);
errinfo *job_query_232(ssnchnl *ch, attrlist query, attrlist names, int count, uint32_t reqid);
/* One (enum, attribute list) pair of request 231's list. */
typedef struct job_query_term {
    struct job_query_term *next; /* following pair, or null */
    enum_t kind;                 /* enum */
    attrlist attrs;              /* optional attribute list */
} job_query_term;
errinfo *job_query_231(ssnchnl *ch, job_query_term *terms, attrlist query, int count, uint64_t uh,
                       uint32_t u);
errinfo *job_request_260(ssnchnl *ch, uint32_t jobid, uint32_t reqid);
errinfo *job_control(ssnchnl *ch, uint32_t jobid, int control, uint32_t value);
errinfo *get_latest_job_by_name(ssnchnl *ch, const char *text, const char *name, attrlist attrs, bool_t flag,
                                uint32_t value);
errinfo *job_request_300(ssnchnl *ch, const char *text, uint32_t value1, attrlist attrs, bool_t flag,
                         uint32_t value2);
errinfo *job_request_310(ssnchnl *ch, const char *text, attrlist attrs, bool_t flag, uint32_t value);
errinfo *job_send_backup_stats(ssnchnl *ch, const ssid_t *ssid, int64_t jobid, attrlist attrs,
                               uint32_t reqid);
errinfo *job_request_340(ssnchnl *ch, attrlist query, int kind, int count, const char *text, uint32_t value);
errinfo *job_request_420(ssnchnl *ch, int operation, uint32_t typebits, uint32_t jobid, attrlist attrs,
                         uint32_t value);
/* Request 230 and the resource list of its reply (limit for the wait). */
errinfo *job_query_resources(ssnchnl *ch, attrlist query, attrlist names, int count, uint32_t reqid,
                             const struct timeval *limit, reslist **out);
errinfo *job_query_resources_232(ssnchnl *ch, attrlist query, attrlist names, int count, uint32_t reqid,
                                 const struct timeval *limit, reslist **out);
/* Request 190 with the job-monitor attributes. */
errinfo *job_monitor(ssnchnl *ch, uint32_t jobid, const char *ssname, const char *client, const char *level,
                     uint32_t reqid);

/* *out = a copy of attrs with the job-add notification attributes set. */
errinfo *job_add_notification_attrs(attrlist attrs, const char *name, int type, uint32_t jobid,
                                    attrlist *out);
/* Sets "BXR_JOB_CTRL" to value (nothing for 0 or no list). */
void job_ctrl_set(attrlist *attrs, uint32_t value);
/* "BXR_JOB_CTRL" as a number (base 0); 0 when missing, 0, or followed by other characters. */
uint32_t job_ctrl_get(attrlist attrs);
/* A new list with every name of attrs prefixed by "*" (names cut to 254 characters). */
attrlist job_hidden_attrs(attrlist attrs);

/* ---- names and indications ---- */

const char *job_type_names(int type);
int job_type_from_name(const char *name);
const char *job_state_names(int state);
int job_state_from_name(const char *name);
const char *job_severity_names(int severity);
int job_severity_from_name(const char *name);
/* The indication of stx to the daemon (and, with print, locally). */
errinfo *job_indication(FILE *stream, ssnchnl *ch, uint32_t jobid, const char *source, int severity,
                        int print, const structext *stx);
errinfo *job_indication_msg(FILE *stream, ssnchnl *ch, uint32_t jobid, const char *source, int severity,
                            int msgnum, const char *form, va_list ap);
errinfo *job_indication_printf(FILE *stream, ssnchnl *ch, uint32_t jobid, const char *source, int severity,
                               int msgnum, const char *form, ...);
errinfo *job_report_indication(FILE *stream, const char *source, int severity, int msgnum, const char *form,
                               ...);
/* Their (kind, value) pairs are checked when the caller is built (kp_msgpairs). */
#define job_indication_printf(...) KP_MSGPAIRS_CHECKED(job_indication_printf, 7, __VA_ARGS__)
#define job_report_indication(...) KP_MSGPAIRS_CHECKED(job_report_indication, 5, __VA_ARGS__)
errinfo *job_report_structext(FILE *stream, const char *source, int severity, const errinfo *e);
/* Off: no limit on indications per second; on: the limit again. */
void job_indication_throttle(int on);

/* ---- worker jobs ---- */

/* The next request id of the process: 1, 2, 3 ..., never 0. */
uint32_t job_make_requestid(void);
void destroy_job_request_id(void);
int jobid_to_str(uint32_t jobid, char *buf, size_t size);
int str_to_jobid(const char *text, uint32_t *jobid);
errinfo *job_worker_init(const char *server, const char *host, int type, uint32_t parent, const char *name);
/*
** Opens the thread's job channel to server (null: the server bxr_findserver
** names for host) and starts a worker job of type for host (null: this
** host) under parent, named name. Null, or the error ("Cannot establish job
** ID with server." when no job id resulted); the caller frees it.
*/
errinfo *job_channel_open_and_start(const char *server, const char *host, int type, uint32_t parent,
                                    const char *name);
errinfo *job_worker_init_with_attrs(const char *server, const char *host, int type, uint32_t parent,
                                    const char *name, attrlist attrs);
errinfo *job_worker_start(int type, uint32_t parent, const char *host, const char *name);
errinfo *job_worker_start_with_attrs(int type, uint32_t parent, const char *host, const char *name,
                                     attrlist attrs);
errinfo *job_worker_create(const char *host, const char *name, int type, uint32_t parent);
errinfo *job_worker_create_with_attrs(const char *host, const char *name, int type, uint32_t parent,
                                      attrlist attrs);
errinfo *job_worker_setup(const char *server, uint32_t jobid, const char *host, int type, uint32_t parent,
                          const char *name);
errinfo *job_worker_add_and_init(const char *server, const char *host, const char *name, int type,
                                 uint32_t parent, attrlist attrs);
/* Ends the thread's job with status (after the end attributes when asked) and closes the channel. */
errinfo *job_worker_end(uint32_t status, attrlist attrs);
/* As job_worker_end, leaving the thread's job channel open (one the process was given and shares). */
errinfo *job_worker_end_keep_channel(uint32_t status, attrlist attrs);
errinfo *job_send_message_current(const char *text);
/* Stores level in the save context and sends it as the job's "level" (a failure is printed). */
void job_set_level(int level);
errinfo *job_worker_send_backup_stats(uint32_t jobid, attrlist attrs, const ssid_t *ssid);
errinfo *job_check(const struct timeval *limit);
errinfo *job_recv_reply_current(const struct timeval *limit, job_reply *r);
errinfo *job_query_state(const char *jobid, int type, int *state);
struct timeval job_get_reply_limit(void);
void job_set_reply_limit(long seconds, long microseconds);
int match_keyword_prefix(const char *text, size_t n, const char *keyword, size_t m);
