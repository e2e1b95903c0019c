/*
** The identity of a served request's caller (a krzmauth_parms record made
** from the request's credential, impersonation included, cached on the
** connection) and the authorization of resource operations against the
** "administrator" and "RAP read access" lists.
*/
#pragma once

#include "bxr/lib/rap/rap_xdr.h"
#include "liblocal/kp_errinfo.h"

#include <stddef.h>

struct svc_req;
struct ssn_channel;

#define KRZMAUTH_BUF_MAX 32744 /* longest serialised identity read back */
#define KRZM_BODY_MIN 17       /* shortest AUTH_KRZM credential body */
#define KRZM_BODY_CKSUM 8      /* offset of the big-endian checksum in a body */
#define KRZM_BODY_SERVICE 16   /* offset of the service name in a body */
#define KRZM_SERVICE_MAX 255   /* longest service name in a body */

/* RAP operations of rap_authorize. */
#define RAP_OP_RETRIEVE 102
#define RAP_OP_UPDATE 103
#define RAP_OP_CREATE 104
#define RAP_OP_DELETE 105

/* Results of is_impersonate_ok. */
#define IMPERSONATE_OK 0
#define IMPERSONATE_NO_REQUESTER 1
#define IMPERSONATE_NO_TARGET 2
#define IMPERSONATE_SELF 3
#define IMPERSONATE_REFUSED 4

/*
** The fix-rights handler: may adjust (or refuse with an error) the identity
** id converted for req; converted is the transport's flag.
*/
typedef errinfo *(*fixrights_fn)(struct svc_req *req, krzmauth_parms *id, int converted);

/* A new heap identity record (zeroed); free with krzmauth_parms_release. */
krzmauth_parms *krzmauth_parms_new(void);
/* Frees id, its contents and its chain (null ignored). */
void krzmauth_parms_release(krzmauth_parms *id);

/*
** *out = the identity of the caller of req (the caller frees it with
** krzmauth_parms_release), converted from its credential with key (32
** bytes) or taken from the connection's cache. Null or the error (no
** identity then).
*/
errinfo *svc_req_get_krzmauth_parms(struct svc_req *req, krzmauth_parms **out, const unsigned char *key);
/* The same for a session channel. */
errinfo *ssnchnl_get_krzmauth_parms(struct ssn_channel *ch, krzmauth_parms **out, const unsigned char *key);

/*
** *out = the identity of credential cred of flavour (0 AUTH_NONE, 1
** AUTH_UNIX, 6 RPCSEC_GSS, 30013 AUTH_KRZM; cred is the cooked credential of
** that flavour) with key. An AUTH_UNIX user id 0 is taken as the
** administrator only through svc_req_get_krzmauth_parms for a caller on this
** host; here it is "nobody".
*/
errinfo *krzmauth_parms_from_cred(int flavour, const void *cred, krzmauth_parms **out,
                                  const unsigned char *key);

/*
** Decodes an AUTH_KRZM credential body (len bytes) with key: *service (may
** be null) gets the service name (heap), *id (may be null: only the name is
** read) the identity. On failure both are null and the error is returned.
*/
errinfo *krzm_auth_decode(const char *body, unsigned int len, const unsigned char *key, char **service,
                          krzmauth_parms **id);

/* IMPERSONATE_* for requester r (its next is the identity asked for). */
int is_impersonate_ok(krzmauth_parms *r);
/* Removes "administrator", "Member of", "remote access" and "privileges" from id's attributes. */
void clear_access_attrs(krzmauth_parms *id);
/* Completes r->next's host, instance and method from r when it has none. */
void fix_impersonate_id(krzmauth_parms *r);
/* Corrects id from its request req (may be null: nothing changes). */
errinfo *fix_krzmauth_parms_with_svc_req_data(struct svc_req *req, krzmauth_parms *id,
                                              const unsigned char *key);
/* Installs the fix-rights handler (null: none). */
void authacc_set_fixrights_handler(fixrights_fn fn);

/* The identity of the process's current RAP request (rap_hooks.current_request), or null. Caller frees. */
krzmauth_parms *rap_get_krzmauth_parms(void);

/*
** Null when the caller of req may perform op (RAP_OP_*) on the resource
** *cur (update, delete) or *res (create). *id (may be null) receives the
** caller's identity (the caller frees it); arg goes to the create check.
*/
errinfo *rap_authorize(struct svc_req *req, attrlist *cur, attrlist *res, int op, krzmauth_parms **id,
                       void *arg);

/* Null when id's user on its host is on list (no list allows); else message 84891. */
errinfo *check_acl_access(const krzmauth_parms *id, vallist list, const char *name, int flag);

/* Removes the identifiers of *list that the pruning predicate refuses for req's caller. */
void prune_residlist(struct svc_req *req, residlist **list);

/* "user@host" of id into buf (size bytes); returns buf. */
char *get_lp_short_username(const krzmauth_parms *id, char *buf, size_t size);
/* "user/host@domain" with a domain, else the short form; returns buf. */
char *get_lp_full_username(const krzmauth_parms *id, char *buf, size_t size);
/* "user=%s,host=%s" (kind 1), "group=%s,host=%s" (kind 2) or "%s@%s"; returns buf. */
char *rap_format_user_object(char *buf, size_t size, int kind, const char *name, const char *host);

/* The XDR of the list id in a heap buffer of exactly *len bytes; null with the error on failure. */
errinfo *krzmauth_parms_to_buf(const krzmauth_parms *id, char **buf, unsigned int *len);
/* A new identity from a serialised list (len at most KRZMAUTH_BUF_MAX). */
errinfo *krzmauth_parms_from_buf(const char *buf, unsigned int len, krzmauth_parms **id);
