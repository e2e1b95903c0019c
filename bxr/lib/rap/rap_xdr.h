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

/*
** The credential, service parameters, identity records and every argument
** record are defined with their XDR routines in bxr/lib/rap/rap_records.x.
*/

/*
** Replies: the status, the error on statuses 1 and 2, then on statuses 0
** and 1 the members of the reply's arm (its base from rap_records.x), on
** status 3 of the authentication replies where the daemon moved to.
*/
typedef struct rap_reply_head {
    enum_t status;
    errinfo err;
} rap_reply_head;

typedef struct getids_reply : rap_reply_head, getids_ok {
} getids_reply; /* ids optional */

typedef struct retrieve_reply : rap_reply_head, retrieve_ok {
} retrieve_reply; /* list optional */

typedef struct update_reply : rap_reply_head, update_ok {
} update_reply; /* append: status 1 not sent */
typedef update_reply append_reply;

typedef struct create_reply : rap_reply_head, create_ok {
} create_reply;

typedef struct delete_reply : rap_reply_head {
} delete_reply;

typedef struct krzmparms_reply : rap_reply_head, krzmparms_ok {
    krzmsvc_parms moved; /* status 3 */
} krzmparms_reply;

typedef struct krzmauth_reply : rap_reply_head, krzmauth_ok {
    krzmsvc_parms moved; /* status 3 */
} krzmauth_reply; /* cred and svc optional */

typedef struct krzmnonce_reply : rap_reply_head, krzmnonce_ok {
} krzmnonce_reply;

/*
** xdr_residlist, xdr_reslist and xdr_krzmauth_parms (declared with the
** records) code a list from its first node, which must not be null; free
** releases every node but the first.
*/
/* krzmsvc_parms without its attributes. */
bool_t xdr_krzmsvc_parms_old(XDR *xdrs, krzmsvc_parms *p);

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
