/*
** Records of the backup server program 390103, version 2, and their XDR
** routines. The server is outside the system: these routines bind the wire
** form both sides speak. Decoding allocates what the records point to; the
** free direction (__krzm_xdr_free) releases it.
*/
#pragma once

#include "bxr/lib/media/bxrfx_rec.h"
#include "bxr/lib/media/objrec.h"
#include "bxr/lib/sfhead.h"
#include "liblocal/kp_attrlist.h"
#include "liblocal/kp_errinfo.h"
#include "liblocal/kp_vallist.h"
#include "rpc/lib/xdr.h"

#include <stdint.h>

#define BXR_SSREQ_MAX 32     /* requests of one volumes call */
#define BXR_VERSIONS_MAX 100 /* entries of one versions reply */
#define BXR_NAME_MAX 1536    /* bxrname and errstring */
#define BXR_DZKEY_LEN 32     /* bytes of the encoded data-zone key */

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

/* A save record's volumes: a code and the volume names separated by ", ". */
typedef struct disposition {
    long code;     /* 32 bits on the wire */
    char *volumes; /* at most BXR_NAME_MAX bytes (heap), or null */
} disposition;

/* One request of the volumes call (64-bit form). */
typedef struct ssreq {
    int64_t savetime; /* sr_savetime */
    uint64_t id;      /* sr_id */
    uint64_t size;    /* sr_size */
    uint64_t unused;  /* the client sends 0 */
} ssreq;

/* One request of the volumes32 call. */
typedef struct ssreq32 {
    int64_t savetime;     /* 32 bits on the wire */
    unsigned long id;     /* 32 bits on the wire */
    unsigned long size;   /* 32 bits on the wire */
    unsigned long unused; /* the client sends 0 */
} ssreq32;

typedef struct ssreqa {
    uint32_t ssreqa_len; /* at most BXR_SSREQ_MAX */
    ssreq *ssreqa_val;   /* requests (heap) */
} ssreqa;

typedef struct ssreqa32 {
    uint32_t ssreqa32_len; /* at most BXR_SSREQ_MAX */
    ssreq32 *ssreqa32_val; /* requests (heap) */
} ssreqa32;

typedef struct verlist {
    disposition disp; /* its volumes */
    ssaverec *rec;    /* optional save record (heap), or null */
} verlist;

typedef struct mverlist {
    disposition disp; /* its volumes */
    idxrec6 *rec;     /* optional index record (heap), or null */
} mverlist;

/* Session start (procedure 1); ctxstart_pools adds the pool attributes (procedure 15). */
typedef struct ctxstart {
    enum_t mode;              /* ctxmode */
    enum_t priority;          /* ctxpriority */
    unsigned long estsize;    /* estimated size, 32 bits on the wire */
    int64_t expiry;           /* 32 bits on the wire */
    int64_t savetime;         /* 32 bits on the wire */
    char *name;               /* save-set name (bxrname) */
    unsigned long level_plus; /* level plus 3 */
} ctxstart;

typedef struct ctxstart_pools {
    ctxstart cs;    /* the start */
    attrlist attrs; /* optional attributes, or null */
} ctxstart_pools;

/* Session start of procedure 68. */
typedef struct ctxstart_pools_v2 {
    enum_t mode;              /* ctxmode */
    enum_t priority;          /* ctxpriority */
    uint64_t estsize;         /* estimated size */
    int64_t expiry;           /* 32 bits on the wire */
    int64_t savetime;         /* 32 bits on the wire */
    char *name;               /* save-set name (bxrname) */
    unsigned long level_plus; /* level plus 3 */
    attrlist attrs;           /* optional attributes ("saveset features", pools ...), or null */
} ctxstart_pools_v2;

typedef struct ctxinfo {
    bxrstat stat;         /* outcome */
    long sessid;          /* session id */
    unsigned long unused; /* not used by the client */
    int64_t savetime;     /* approved save time */
} ctxinfo;

typedef struct ctxinfo_v2 {
    bxrstat stat;     /* outcome */
    long sessid;      /* session id */
    uint64_t unused;  /* not used by the client */
    int64_t savetime; /* approved save time */
} ctxinfo_v2;

typedef struct ctxstatus {
    bxrstat stat; /* outcome */
    long nfiles;  /* files of the session */
    long size;    /* bytes of the session */
    int64_t when; /* not used by the client */
} ctxstatus;

typedef struct ctxstatus_v2 {
    bxrstat stat;      /* outcome */
    int64_t cs_nfiles; /* files of the session */
    uint64_t cs_size;  /* bytes of the session */
    int64_t when;      /* not used by the client */
} ctxstatus_v2;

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

typedef struct lookup_reply {
    bxrstat stat;  /* outcome */
    ssaverec *rec; /* optional record (heap), or null */
} lookup_reply;

typedef struct olookup_reply {
    bxrstat stat; /* outcome */
    saverec *rec; /* optional record in the open form (heap), or null */
} olookup_reply;

typedef struct mlookup_reply {
    bxrstat stat; /* outcome */
    idxrec6 *rec; /* optional index record (heap), or null */
} mlookup_reply;

/* One refused save record of a save reply. */
typedef struct saveerrs {
    disposition *disp;     /* optional volumes (heap), or null */
    ssaverec rec;          /* the record */
    struct saveerrs *next; /* following node, or null */
} saveerrs;

typedef struct save_reply {
    bxrstat stat;   /* outcome */
    saveerrs *errs; /* optional list (heap), or null */
} save_reply;

/* The save call's argument: the session id, then the body the caller's encoder writes. */
typedef struct save_request {
    long sessid;    /* session id */
    xdrproc_t body; /* encoder of the body; null sends the session id alone */
    void *body_arg; /* what body encodes */
} save_request;

typedef struct rstart_reply {
    errinfo err;         /* code 0: success */
    rlist_t *rlist;      /* optional recover list (heap), or null */
    recstream_info *rsi; /* optional stream information (heap), or null */
} rstart_reply;

typedef struct rstatus_reply {
    errinfo err;    /* code 0: success */
    rlist_t *rlist; /* optional recover list (heap), or null */
} rstatus_reply;

typedef struct datazone_key_reply {
    bxrstat stat;            /* outcome */
    char key[BXR_DZKEY_LEN]; /* the encoded key */
} datazone_key_reply;

typedef struct bxr_string_reply {
    bxrstat stat; /* outcome */
    char *text;   /* on success (heap), or null */
} bxr_string_reply;
typedef bxr_string_reply retrieve_secret_reply, session_ticket_reply, token_reply;

typedef struct secret_qop_reply {
    bxrstat stat; /* outcome */
    enum_t qop;   /* bxr_secret_qop_type */
} secret_qop_reply;

typedef struct deviceless_update_progress_params {
    int64_t v[4];    /* progress counters */
    attrlist attrs1; /* optional, or null */
    bool_t flag;     /* carried unchanged */
    attrlist attrs2; /* optional, or null */
} deviceless_update_progress_params;

typedef struct deviceless_update_saveset_params {
    attrlist attrs1; /* optional, or null */
    attrlist attrs2; /* optional, or null */
} deviceless_update_saveset_params;

typedef struct deviceless_session_abort_params {
    bool_t flag;    /* carried unchanged */
    attrlist attrs; /* optional, or null */
} deviceless_session_abort_params;

typedef struct deviceless_ret {
    bxrstat stat;   /* outcome */
    attrlist attrs; /* optional, or null */
} deviceless_ret;
typedef deviceless_ret deviceless_update_progress_ret, deviceless_update_saveset_ret,
    deviceless_session_abort_ret;

typedef struct rdzinfo {
    bool_t flag;  /* carried unchanged */
    vallist vals; /* optional values, or null */
} rdzinfo;

typedef struct rdzinfo_reply {
    enum_t status; /* RDZINFO_* */
    rdzinfo info;  /* RDZINFO_OK */
    errinfo err;   /* RDZINFO_FAIL */
} rdzinfo_reply;

typedef struct bxr_auth_trust_op_arg {
    enum_t op;     /* bxr_auth_trust_op */
    char *a;       /* first string */
    char *b;       /* second string */
    uint32_t word; /* carried unchanged */
} bxr_auth_trust_op_arg;

typedef struct bxr_res_stat_request_t {
    enum_t type;   /* bxr_res_stat_elem_type_t */
    uint32_t word; /* carried unchanged */
    vallist vals;  /* optional values, or null */
    char *text;    /* carried unchanged */
} bxr_res_stat_request_t;

typedef struct bxr_res_stat_result_t {
    bool_t ok;      /* true: attrs; false: err */
    errinfo err;    /* on failure */
    attrlist attrs; /* optional, or null */
} bxr_res_stat_result_t;

/* A storage node and its capabilities; the first node is always present. */
typedef struct snode_capabilities_list {
    char *name;                           /* storage-node name (heap) */
    attrlist caps;                        /* optional capabilities, or null */
    struct snode_capabilities_list *next; /* following node, or null */
} snode_capabilities_list;

/* The retrieve call's result: the status, then the stream the retrieved save stream follows on. */
typedef struct retrieve_results {
    bxrstat stat; /* outcome */
    XDR *xdrs;    /* the reply's stream, read by the caller; not owned */
} retrieve_results;

/*
** Resource requests (procedures 25 to 28). The server gives the fields no
** meaning the client relies on: they are carried unchanged, named by kind and
** place.
*/
typedef struct mmdinfo_t {
    char *s0;    /* text (heap) */
    uint32_t w0; /* words */
    uint32_t w1;
    enum_t e0; /* enumeration */
} mmdinfo_t;

typedef struct cl_response_info_t {
    uint32_t w0; /* word */
    char *s0;    /* text (heap) */
    enum_t e0;   /* enumerations */
    enum_t e1;
    mmdinfo_t *mmd;                  /* optional (heap), or null */
    attrlist attrs;                  /* optional, or null */
    struct cl_response_info_t *next; /* following node, or null */
} cl_response_info_t;

typedef struct client_response_t {
    uint32_t w0; /* words, as sent */
    uint32_t w1;
    int32_t i0;
    enum_t e0;
    enum_t e1;
    uint32_t w2;
    uint32_t w3;
    bool_t flag;
    cl_response_info_t *infos;      /* optional list (heap), or null */
    struct client_response_t *next; /* following node, or null */
} client_response_t;

/* A request's outcome: an error, or an optional list of responses. */
typedef struct req_result_t {
    bool_t ok;               /* true: resp; false: err */
    errinfo err;             /* on failure */
    client_response_t *resp; /* on success: optional list (heap), or null */
} req_result_t;

typedef struct cl_request_info_t {
    uint32_t w0; /* the four-word head */
    enum_t e0;
    enum_t e1;
    bool_t flag;
    char *s0; /* texts (heap) */
    char *s1;
    vallist v0; /* optional values, or null */
    char *s2;
    char *s3;
    enum_t e2;
    enum_t e3;
    char *s4;
    char *s5;
    char *s6;
    int32_t i0;
    vallist v1;                     /* optional values, or null */
    attrlist attrs;                 /* optional, or null */
    struct cl_request_info_t *next; /* following node, or null */
} cl_request_info_t;

typedef struct br_client_request_t {
    char *s0;   /* text (heap) */
    int32_t i0; /* the seven-word head after the text */
    uint32_t w[5];
    enum_t e0;
    cl_request_info_t *reqs; /* optional list (heap), or null */
    attrlist attrs;          /* optional, or null */
} br_client_request_t;

typedef struct cl_request_reservation_info_t {
    char *s0;
    uint32_t w0;
    char *s1;
    uint32_t w1;
} cl_request_reservation_info_t;

typedef struct cl_request_status_info_t {
    char *s0;
    uint32_t w0;
    enum_t e0;
} cl_request_status_info_t;

typedef struct client_request_modify_t {
    char *s0;
    uint32_t w0;
    enum_t e0;
    uint32_t w1;
    attrlist attrs; /* optional, or null */
} client_request_modify_t;

/* Virtual-machine backup batches (procedures 79 to 83). */
typedef struct vmbackup_info {
    enum_t e0;
    uint32_t w0;
    char *s0;
    char *s1;
    vallist v0; /* optional values, or null */
    enum_t e1;
    uint32_t w1;
    uint32_t w2;
    attrlist attrs; /* optional, or null */
    enum_t e2;
    uint32_t w3;
} vmbackup_info;

typedef struct vmbackup_lst {
    vmbackup_info info;
    struct vmbackup_lst *next; /* following node, or null */
} vmbackup_lst;

typedef struct vmbackup_batch {
    char *s0;
    vmbackup_lst *list; /* optional list (heap), or null */
} vmbackup_batch;

typedef struct vmbackup_reply {
    errinfo err;
    uint32_t w0; /* the four-word head after the error */
    bool_t flag;
    uint32_t w1;
    uint32_t w2;
    char *s0;
    vmbackup_info info;
} vmbackup_reply;

typedef struct vmbackup_errlst {
    char *s0;
    vmbackup_info info;
    errinfo err;
    struct vmbackup_errlst *next; /* following node, or null */
} vmbackup_errlst;

typedef struct vmbackup_errors {
    errinfo err;
    vmbackup_errlst *errs; /* optional list (heap), or null */
    bool_t flag;
    uint32_t w0;
} vmbackup_errors;

/*
** XDR routines, one per record; each takes a non-null record, 1 on success,
** 0 on a stream failure, a bound passed or an unknown discriminant (which
** fails in both directions). Decoding into a zeroed record allocates; free
** releases what the record points to (not the record).
*/
bool_t xdr_disposition(XDR *xdrs, disposition *d);
bool_t xdr_ssreq(XDR *xdrs, ssreq *r);
bool_t xdr_ssreq32(XDR *xdrs, ssreq32 *r);
bool_t xdr_ssreqa(XDR *xdrs, ssreqa *a);
bool_t xdr_ssreqa32(XDR *xdrs, ssreqa32 *a);
bool_t xdr_verlist(XDR *xdrs, verlist *v);
bool_t xdr_mverlist(XDR *xdrs, mverlist *v);
bool_t xdr_ctxstart(XDR *xdrs, ctxstart *c);
bool_t xdr_ctxstart_pools(XDR *xdrs, ctxstart_pools *c);
bool_t xdr_ctxstart_pools_v2(XDR *xdrs, ctxstart_pools_v2 *c);
bool_t xdr_ctxinfo(XDR *xdrs, ctxinfo *c);
bool_t xdr_ctxinfo_v2(XDR *xdrs, ctxinfo_v2 *c);
bool_t xdr_ctxstatus(XDR *xdrs, ctxstatus *c);
bool_t xdr_ctxstatus_v2(XDR *xdrs, ctxstatus_v2 *c);
bool_t xdr_bxr_key(XDR *xdrs, bxr_key *k);
bool_t xdr_bxr_qtime(XDR *xdrs, bxr_qtime *q);
bool_t xdr_versions_reply(XDR *xdrs, versions_reply *r);
bool_t xdr_mversions_reply(XDR *xdrs, mversions_reply *r);
bool_t xdr_volumes_reply(XDR *xdrs, volumes_reply *r);
bool_t xdr_lookup_reply(XDR *xdrs, lookup_reply *r);
bool_t xdr_olookup_reply(XDR *xdrs, olookup_reply *r);
bool_t xdr_mlookup_reply(XDR *xdrs, mlookup_reply *r);
bool_t xdr_saveerrs(XDR *xdrs, saveerrs *first);
bool_t xdr_save_reply(XDR *xdrs, save_reply *r);
/* Encodes only: the session id, then the body encoder's output. */
bool_t xdr_save_request(XDR *xdrs, save_request *r);
bool_t xdr_rstart_reply(XDR *xdrs, rstart_reply *r);
bool_t xdr_rstatus_reply(XDR *xdrs, rstatus_reply *r);
bool_t xdr_datazone_key_reply(XDR *xdrs, datazone_key_reply *r);
bool_t xdr_bxr_string_reply(XDR *xdrs, bxr_string_reply *r);
bool_t xdr_secret_qop_reply(XDR *xdrs, secret_qop_reply *r);
bool_t xdr_deviceless_update_progress_params(XDR *xdrs, deviceless_update_progress_params *p);
bool_t xdr_deviceless_update_saveset_params(XDR *xdrs, deviceless_update_saveset_params *p);
bool_t xdr_deviceless_session_abort_params(XDR *xdrs, deviceless_session_abort_params *p);
bool_t xdr_deviceless_ret(XDR *xdrs, deviceless_ret *r);
bool_t xdr_rdzinfo(XDR *xdrs, rdzinfo *r);
bool_t xdr_rdzinfo_reply(XDR *xdrs, rdzinfo_reply *r);
bool_t xdr_bxr_auth_trust_op_arg(XDR *xdrs, bxr_auth_trust_op_arg *a);
bool_t xdr_bxr_res_stat_request_t(XDR *xdrs, bxr_res_stat_request_t *r);
bool_t xdr_bxr_res_stat_result_t(XDR *xdrs, bxr_res_stat_result_t *r);
bool_t xdr_snode_capabilities_list(XDR *xdrs, snode_capabilities_list *first);
/* Decodes only: the status, then keeps the stream for the caller; freeing succeeds. */
bool_t xdr_retrieve_results(XDR *xdrs, retrieve_results *r);
bool_t xdr_mmdinfo_t(XDR *xdrs, mmdinfo_t *m);
bool_t xdr_cl_response_info_t(XDR *xdrs, cl_response_info_t *first);
bool_t xdr_client_response_t(XDR *xdrs, client_response_t *first);
bool_t xdr_req_result_t(XDR *xdrs, req_result_t *r);
bool_t xdr_cl_request_info_t(XDR *xdrs, cl_request_info_t *first);
bool_t xdr_br_client_request_t(XDR *xdrs, br_client_request_t *r);
bool_t xdr_cl_request_reservation_info_t(XDR *xdrs, cl_request_reservation_info_t *r);
bool_t xdr_cl_request_status_info_t(XDR *xdrs, cl_request_status_info_t *r);
bool_t xdr_client_request_modify_t(XDR *xdrs, client_request_modify_t *r);
bool_t xdr_vmbackup_info(XDR *xdrs, vmbackup_info *v);
bool_t xdr_vmbackup_lst(XDR *xdrs, vmbackup_lst *first);
bool_t xdr_vmbackup_batch(XDR *xdrs, vmbackup_batch *b);
bool_t xdr_vmbackup_reply(XDR *xdrs, vmbackup_reply *r);
bool_t xdr_vmbackup_errlst(XDR *xdrs, vmbackup_errlst *first);
bool_t xdr_vmbackup_errors(XDR *xdrs, vmbackup_errors *e);
