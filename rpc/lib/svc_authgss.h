/*
** The server half of RPCSEC_GSS over gsskrzmv1: one GSS client record per
** connection, context establishment with the client, the verifier of every
** data call and of every reply, the caller's identity for the service
** routines, and the switch of the connection's record stream to encryption.
*/
#pragma once

#include "liblocal/kp_attrlist.h"
#include "liblocal/kp_errinfo.h"
#include "rpc/lib/svc.h"

#include <stdint.h>

/* The mechanism label of every RPCSEC_GSS identity. */
#define AUTHGSS_MECH_LABEL "GSS Tavrin"

/* What service routines find in the cooked credential of an RPCSEC_GSS call. */
typedef struct authgss_parms {
    uint32_t client_id;        /* id of the connection's GSS client record */
    uint32_t kind;             /* identity kind */
    char *user;                /* user name */
    char *domain;              /* domain */
    char *domain_type;         /* domain type, or the mechanism label */
    char *client_host;         /* the caller's host */
    char *extra_name;          /* extra name b of the identity */
    char *mech;                /* mechanism label */
    int group_count;           /* entries of both group arrays */
    char **group_names;        /* group names */
    char **group_extra;        /* group extra texts */
    attrlist attributes;       /* both attribute lists of the identity */
    int64_t expires;           /* expiry */
    unsigned char *apptoken;   /* application token, or null */
    unsigned int apptoken_len; /* its length */
    void *cb_result;           /* result of the server callback (freed with free), or null */
} authgss_parms;

/* The server callback's real form (installed through svc_set_auth_callback with a cast). */
typedef void *(*svcauth_gss_callback_fn)(struct svc_req *rqstp);

/*
** Authenticates an RPCSEC_GSS call: establishment steps (answered here,
** *no_dispatch stays 1) or a data call (parms into rqstp's cooked area).
** The authentication status.
*/
enum auth_stat _svcauth_gss(struct svc_req *rqstp, struct rpc_msg *msg, int *no_dispatch);

/* The verifier of xprt's replies: 1 when out was filled, 0 to send the transport's own. */
int svcauth_gss_get_reply_verifier(struct opaque_auth *out, SVCXPRT *xprt);

/* Frees everything parms holds (not parms) and zeroes it. */
void free_authgss_parms(authgss_parms *parms);

/* *copy = a deep copy of parms without the callback result; 1, or 0 without memory. */
int dup_authgss_parms(const authgss_parms *parms, authgss_parms *copy);

/* ---- the connection hand-over's access to the GSS client record ---- */

struct gsskrzmv1_ctx;

/* Pointers into a connection's GSS client record, for the hand-over record. */
typedef struct svcauth_gss_fields {
    uint32_t *mech;             /* mechanism type */
    uint32_t *client_id;        /* the record's id */
    struct gsskrzmv1_ctx **ctx; /* the context, or null */
    uint32_t *flags;            /* the context's return flags */
    unsigned char **apptoken;   /* the application token (malloc), or null */
    unsigned int *apptoken_len; /* its length */
    authgss_parms *parms;       /* the caller's identity */
} svcauth_gss_fields;

/* Fills f from xprt's GSS client record: 1, or 0 when xprt holds none. */
int svcauth_gss_fields_of(SVCXPRT *xprt, svcauth_gss_fields *f);

/*
** A new, empty GSS client record replaces xprt's authentication data (the
** old data is destroyed). 1, or 0 without memory.
*/
int svcauth_gss_attach_new(SVCXPRT *xprt);

/*
** The received context of xprt's record is in place: the record becomes
** established and the identity step runs without a request, with the
** transfer flag. Null, or an errinfo (the record stays attached).
*/
errinfo *svcauth_gss_transfer_identity(SVCXPRT *xprt);

/* Destroys xprt's GSS client record, if any. */
void svcauth_gss_detach(SVCXPRT *xprt);

/* *out = the context of xprt's GSS client record; EINVAL unless xprt holds one. */
errinfo *svcauth_gss_context_of(SVCXPRT *xprt, struct gsskrzmv1_ctx **out);

/*
** Stores ctx (and marks the context present when non-null), its lifetime,
** the return flags and value in xprt's GSS client record; EINVAL (with a
** debug line) when xprt holds none.
*/
errinfo *gss_client_set_values(SVCXPRT *xprt, struct gsskrzmv1_ctx *ctx, int lifetime, void *value,
                               uint32_t flags);
