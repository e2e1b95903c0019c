/*
** The resource-administration protocol on the wire: identifiers, resources
** and their lists, authentication parameters and credentials, the argument
** and reply records of every procedure, and one client stub a procedure.
** Every filter encodes, decodes (into zeroed records) or frees; a stub
** clears the caller's reply, calls with a 25-second time-out and returns it,
** or releases what was decoded and returns null when the call failed.
*/
#pragma once

#include "bxr/lib/rap/resource.h"
#include "rpc/lib/clnt.h"
#include "rpc/lib/xdr.h"

#define RAP_PROGRAM 390109  /* the backup server's resource program */
#define RAP_VERSION 2       /* its version */
#define RAP_CALL_TIMEOUT 25 /* seconds of every call */
#define RAP_TEXT_MAX 32744  /* longest text of an identity record */
#define RAP_GROUPS_MAX 512  /* most groups of an identity record */
#define RAP_GROUP_MAX 1024  /* longest group name, and the limit of xdr_stringp */
#define RAP_NONCE_LEN 8     /* bytes of a nonce */

/* Procedure numbers. */
#define RAPPROC_GETIDS 101
#define RAPPROC_RETRIEVE 102
#define RAPPROC_UPDATE 103
#define RAPPROC_CREATE 104
#define RAPPROC_DELETE 105
#define RAPPROC_APPEND 106
#define KRZM_AUTH_OLD 120
#define KRZM_REAUTH_OLD 121
#define KRZM_PARMS_OLD 122
#define KRZM_GETNONCE 123
#define KRZM_AUTH 124
#define KRZM_REAUTH 125
#define KRZM_PARMS 126
#define KRZM_SHOULD_ENCRYPT 127

/* rap_status values; 3 is the redirection of the authentication replies. */
#define RAP_OK 0
#define RAP_OK_MSG 1
#define RAP_FAILED 2
#define RAP_MOVED 3

/* An old-style credential: bytes without length limit. */
typedef struct krzmauth_ocred {
    uint32_t len; /* bytes */
    char *val;    /* the bytes (heap), or null */
} krzmauth_ocred;

/* Where a daemon is served (the old form lacks the attributes). */
typedef struct krzmsvc_parms {
    char *ksp_host;     /* service host (heap), or null */
    uint32_t ksp_prog;  /* program number */
    uint32_t ksp_vers;  /* version number */
    char *ksp_service;  /* service name (heap), or null */
    attrlist ksp_attrs; /* attributes (owned), or null; not sent in the old form */
} krzmsvc_parms;

/* One identity record of a list; next comes first, the first record is always present. */
typedef struct krzmauth_parms {
    struct krzmauth_parms *next; /* identity to impersonate, or null */
    int32_t issue_time;          /* when the record was made */
    int32_t expire_time;         /* expiry */
    char *domain_type;           /* "nis", "ldap", ... (heap), or null */
    char *domain;                /* domain name (heap), or null */
    bool_t flag;                 /* false from every producer here; carried unchanged */
    char *host;                  /* host the user works on (heap), or null */
    uint32_t appid;              /* application id */
    char *user;                  /* user name (heap), or null */
    struct {
        uint32_t groups_len; /* groups, at most RAP_GROUPS_MAX */
        char **groups_val;   /* the group names (heap), or null */
    } groups;
    attrlist attrs; /* identity attributes (owned), or null */
} krzmauth_parms;

typedef struct rap_event_notification_args {
    int32_t event;  /* event number */
    resource *res;  /* optional resource (heap), or null */
    attrlist attrs; /* optional attributes, or null */
} rap_event_notification_args;

typedef struct RAPPROC_GETIDS_args {
    uint32_t max;   /* maximum count */
    attrlist query; /* query attributes (required) */
} RAPPROC_GETIDS_args;

typedef struct RAPPROC_RETRIEVE_args {
    uint32_t max;    /* maximum count */
    residlist *ids;  /* identifiers (required) */
    attrlist attrs;  /* optional attributes */
    attrlist wanted; /* optional wanted attributes */
} RAPPROC_RETRIEVE_args;

/* The argument of update, create, delete and append. */
typedef struct RAPPROC_RES_args {
    resource *res; /* the resource (required) */
    enum_t dir;    /* rap_direction */
} RAPPROC_RES_args;
typedef RAPPROC_RES_args RAPPROC_UPDATE_args, RAPPROC_CREATE_args, RAPPROC_DELETE_args, RAPPROC_APPEND_args;

/* The argument of the authentication and parameter requests, current and old. */
typedef struct KRZM_AUTH_args {
    char *service;         /* service name */
    krzmauth_parms *parms; /* optional identity records */
} KRZM_AUTH_args;
typedef KRZM_AUTH_args KRZM_PARMS_args, KRZM_AUTH_OLD_args, KRZM_PARMS_OLD_args;

typedef struct KRZM_REAUTH_args {
    krzmauth_ocred *cred; /* optional old-style credential */
} KRZM_REAUTH_args;
typedef KRZM_REAUTH_args KRZM_REAUTH_OLD_args;

/* Replies: the status, then the arm for it; err is set on statuses 1 and 2. */
typedef struct getids_reply {
    enum_t status;
    errinfo err;
    int32_t time;   /* statuses 0 and 1 */
    residlist *ids; /* statuses 0 and 1, optional */
} getids_reply;

typedef struct retrieve_reply {
    enum_t status;
    errinfo err;
    reslist *list; /* statuses 0 and 1, optional */
} retrieve_reply;

typedef struct update_reply {
    enum_t status;
    errinfo err;
    resid id; /* statuses 0 and 1 (1 not for append) */
} update_reply;
typedef update_reply append_reply;

typedef struct create_reply {
    enum_t status;
    errinfo err;
    resource res; /* statuses 0 and 1 */
} create_reply;

typedef struct delete_reply {
    enum_t status;
    errinfo err;
} delete_reply;

typedef struct krzmparms_reply {
    enum_t status;
    errinfo err;
    krzmauth_parms parms; /* statuses 0 and 1 */
    krzmsvc_parms moved;  /* status 3 */
} krzmparms_reply;

typedef struct krzmauth_reply {
    enum_t status;
    errinfo err;
    krzmauth_ocred *cred; /* statuses 0 and 1, optional */
    krzmsvc_parms *svc;   /* statuses 0 and 1, optional */
    krzmsvc_parms moved;  /* status 3 */
} krzmauth_reply;

typedef struct krzmnonce_reply {
    enum_t status;
    errinfo err;
    char nonce[RAP_NONCE_LEN]; /* statuses 0 and 1 */
} krzmnonce_reply;

bool_t xdr_resid(XDR *xdrs, resid *id);
bool_t xdr_resource(XDR *xdrs, resource *r);
/* Lists from their first node (which must not be null); free releases every node but the first. */
bool_t xdr_residlist(XDR *xdrs, residlist *first);
bool_t xdr_reslist(XDR *xdrs, reslist *first);
bool_t xdr_rap_status(XDR *xdrs, enum_t *s);
bool_t xdr_rap_direction(XDR *xdrs, enum_t *d);
bool_t xdr_rap_wyt_update_key(XDR *xdrs, enum_t *k);
bool_t xdr_rap_wyt_update_value(XDR *xdrs, enum_t *v);
bool_t xdr_krzmauth_ocred(XDR *xdrs, krzmauth_ocred *c);
bool_t xdr_krzmsvc_parms(XDR *xdrs, krzmsvc_parms *p);
bool_t xdr_krzmsvc_parms_old(XDR *xdrs, krzmsvc_parms *p);
bool_t xdr_krzmauth_parms(XDR *xdrs, krzmauth_parms *first);
bool_t xdr_rap_event_notification_args(XDR *xdrs, rap_event_notification_args *a);
/* A text of at most RAP_GROUP_MAX bytes. */
bool_t xdr_stringp(XDR *xdrs, char **s);

bool_t xdr_RAPPROC_GETIDS_args(XDR *xdrs, RAPPROC_GETIDS_args *a);
bool_t xdr_RAPPROC_RETRIEVE_args(XDR *xdrs, RAPPROC_RETRIEVE_args *a);
bool_t xdr_RAPPROC_UPDATE_args(XDR *xdrs, RAPPROC_UPDATE_args *a);
bool_t xdr_RAPPROC_CREATE_args(XDR *xdrs, RAPPROC_CREATE_args *a);
bool_t xdr_RAPPROC_DELETE_args(XDR *xdrs, RAPPROC_DELETE_args *a);
bool_t xdr_RAPPROC_APPEND_args(XDR *xdrs, RAPPROC_APPEND_args *a);
bool_t xdr_KRZM_AUTH_args(XDR *xdrs, KRZM_AUTH_args *a);
bool_t xdr_KRZM_PARMS_args(XDR *xdrs, KRZM_PARMS_args *a);
bool_t xdr_KRZM_AUTH_OLD_args(XDR *xdrs, KRZM_AUTH_OLD_args *a);
bool_t xdr_KRZM_PARMS_OLD_args(XDR *xdrs, KRZM_PARMS_OLD_args *a);
bool_t xdr_KRZM_REAUTH_args(XDR *xdrs, KRZM_REAUTH_args *a);
bool_t xdr_KRZM_REAUTH_OLD_args(XDR *xdrs, KRZM_REAUTH_OLD_args *a);

bool_t xdr_getids_reply(XDR *xdrs, getids_reply *r);
bool_t xdr_retrieve_reply(XDR *xdrs, retrieve_reply *r);
bool_t xdr_update_reply(XDR *xdrs, update_reply *r);
bool_t xdr_create_reply(XDR *xdrs, create_reply *r);
bool_t xdr_delete_reply(XDR *xdrs, delete_reply *r);
bool_t xdr_append_reply(XDR *xdrs, append_reply *r);
bool_t xdr_krzmparms_reply(XDR *xdrs, krzmparms_reply *r);
bool_t xdr_krzmparms_reply_old(XDR *xdrs, krzmparms_reply *r);
bool_t xdr_krzmauth_reply(XDR *xdrs, krzmauth_reply *r);
bool_t xdr_krzmauth_reply_old(XDR *xdrs, krzmauth_reply *r);
bool_t xdr_krzmnonce_reply(XDR *xdrs, krzmnonce_reply *r);

getids_reply *clntrapproc_getids_3(RAPPROC_GETIDS_args *a, CLIENT *clnt, getids_reply *res);
retrieve_reply *clntrapproc_retrieve_3(RAPPROC_RETRIEVE_args *a, CLIENT *clnt, retrieve_reply *res);
update_reply *clntrapproc_update_3(RAPPROC_UPDATE_args *a, CLIENT *clnt, update_reply *res);
create_reply *clntrapproc_create_3(RAPPROC_CREATE_args *a, CLIENT *clnt, create_reply *res);
delete_reply *clntrapproc_delete_3(RAPPROC_DELETE_args *a, CLIENT *clnt, delete_reply *res);
append_reply *clntrapproc_append_3(RAPPROC_APPEND_args *a, CLIENT *clnt, append_reply *res);
krzmauth_reply *clntkrzm_auth_old_3(KRZM_AUTH_OLD_args *a, CLIENT *clnt, krzmauth_reply *res);
krzmauth_reply *clntkrzm_reauth_old_3(KRZM_REAUTH_OLD_args *a, CLIENT *clnt, krzmauth_reply *res);
krzmparms_reply *clntkrzm_parms_old_3(KRZM_PARMS_OLD_args *a, CLIENT *clnt, krzmparms_reply *res);
krzmnonce_reply *clntkrzm_getnonce_3(CLIENT *clnt, krzmnonce_reply *res);
krzmauth_reply *clntkrzm_auth_3(KRZM_AUTH_args *a, CLIENT *clnt, krzmauth_reply *res);
krzmauth_reply *clntkrzm_reauth_3(KRZM_REAUTH_args *a, CLIENT *clnt, krzmauth_reply *res);
krzmparms_reply *clntkrzm_parms_3(KRZM_PARMS_args *a, CLIENT *clnt, krzmparms_reply *res);
/* *res is set to 0 first, then to the server's answer; null when the call failed. */
bool_t *clntshould_encrypt_3(CLIENT *clnt, bool_t *res);
