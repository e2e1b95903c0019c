/*
** Records of the backup server program 390103, version 2, and their XDR
** routines. The server is outside the system: these routines bind the wire
** form both sides speak. Decoding allocates what the records point to; the
** free direction (__krzm_xdr_free) releases it.
** rpcgen writes the records of bxrprog_rec.x and their routines; here are
** those it has no form for: the records that keep their arms side by side
** (each arm a member of its own; rpcgen nests them in a union), the replies
** whose array length and pointer are members of their own (rpcgen nests them
** in a member), the save call's argument (a body its caller encodes) and the
** retrieve result (the stream the save stream follows on).
*/
#pragma once

#include "bxr/lib/media/bxrprog_rec.h"
#include "rpc/lib/xdr.h"

#include <stdint.h>

/* ctxmode */
#define CTX_SAVE 0
#define CTX_BROWSE 1
#define CTX_CLONE 2
#define CTX_CONSOLIDATE 3

/* bxr_key */
#define BXR_KEY_NAME 0
#define BXR_KEY_FILEID 1
#define BXR_KEY_NONE 2

/* bxr_qtime */
#define BXR_QTIME_NONE 0
#define BXR_QTIME_AT 1

/* rdzinfo_reply */
#define RDZINFO_OK 0
#define RDZINFO_FAIL 1

typedef struct bxr_key {
    enum_t kind; /* BXR_KEY_* */
    char *name;  /* BXR_KEY_NAME: a file name (bxrname) */
    saverec fid; /* BXR_KEY_FILEID: fileid_len and fileid_val only */
} bxr_key;

typedef struct bxr_qtime {
    enum_t kind;  /* BXR_QTIME_* */
    int64_t when; /* BXR_QTIME_AT: 32 bits on the wire */
} bxr_qtime;

typedef struct versions_reply {
    bxrstat stat;          /* outcome */
    uint32_t versions_len; /* at most BXR_VERSIONS_MAX */
    verlist *versions_val; /* entries (heap) */
} versions_reply;

/* A result record of the client library; not sent by the server. */
typedef struct mversions_reply {
    bool_t more;            /* more versions exist than were returned */
    uint32_t versions_len;  /* entries */
    mverlist *versions_val; /* entries (heap) */
} mversions_reply;

typedef struct volumes_reply {
    bxrstat stat;          /* outcome */
    uint32_t vols_len;     /* one per requested record, in request order */
    disposition *vols_val; /* entries (heap) */
} volumes_reply;

/* The save call's argument: the session id, then the body the caller's encoder writes. */
typedef struct save_request {
    long sessid;    /* session id */
    xdrproc_t body; /* encoder of the body; null sends the session id alone */
    void *body_arg; /* what body encodes */
} save_request;

typedef bxr_string_reply retrieve_secret_reply, session_ticket_reply, token_reply;
typedef deviceless_ret deviceless_update_progress_ret, deviceless_update_saveset_ret,
    deviceless_session_abort_ret;

typedef struct rdzinfo_reply {
    enum_t status; /* RDZINFO_* */
    rdzinfo info;  /* RDZINFO_OK */
    errinfo err;   /* RDZINFO_FAIL */
} rdzinfo_reply;

typedef struct bxr_res_stat_result_t {
    bool_t ok;      /* true: attrs; false: err */
    errinfo err;    /* on failure */
    attrlist attrs; /* optional, or null */
} bxr_res_stat_result_t;

/* The retrieve call's result: the status, then the stream the retrieved save stream follows on. */
typedef struct retrieve_results {
    bxrstat stat; /* outcome */
    XDR *xdrs;    /* the reply's stream, read by the caller; not owned */
} retrieve_results;

/* A request's outcome: an error, or an optional list of responses. */
typedef struct req_result_t {
    bool_t ok;               /* true: resp; false: err */
    errinfo err;             /* on failure */
    client_response_t *resp; /* on success: optional list (heap), or null */
} req_result_t;

/*
** XDR routines, one per record; each takes a non-null record, 1 on success,
** 0 on a stream failure, a bound passed or an unknown discriminant (which
** fails in both directions). Decoding into a zeroed record allocates; free
** releases what the record points to (not the record).
*/
bool_t xdr_bxr_key(XDR *xdrs, bxr_key *k);
bool_t xdr_bxr_qtime(XDR *xdrs, bxr_qtime *q);
bool_t xdr_versions_reply(XDR *xdrs, versions_reply *r);
bool_t xdr_mversions_reply(XDR *xdrs, mversions_reply *r);
bool_t xdr_volumes_reply(XDR *xdrs, volumes_reply *r);
/* Encodes only: the session id, then the body encoder's output. */
bool_t xdr_save_request(XDR *xdrs, save_request *r);
bool_t xdr_rdzinfo_reply(XDR *xdrs, rdzinfo_reply *r);
bool_t xdr_bxr_res_stat_result_t(XDR *xdrs, bxr_res_stat_result_t *r);
/* Decodes only: the status, then keeps the stream for the caller; freeing succeeds. */
bool_t xdr_retrieve_results(XDR *xdrs, retrieve_results *r);
bool_t xdr_req_result_t(XDR *xdrs, req_result_t *r);
