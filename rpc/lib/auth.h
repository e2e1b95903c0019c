/*
** The client authentication handle (AUTH) that writes the credential and
** verifier of every call, the flavour and method numbers, the AUTH_NONE and
** AUTH_UNIX flavours, the default flavour choice with its step-down, and the
** process-wide table of authentication methods allowed per peer address.
*/
#pragma once

#include "liblocal/kp_errinfo.h"
#include "rpc/lib/xdr.h"

#include <stdint.h>
#include <sys/socket.h>
#include <sys/types.h>

typedef struct CLIENT CLIENT;
struct kp_authgen_cred;

/* Flavour numbers: the oa_flavor word of a credential or verifier. */
#define AUTH_NONE 0       /* no authentication */
#define AUTH_NULL 0       /* the old name of AUTH_NONE */
#define AUTH_UNIX 1       /* the classic user and group ids */
#define AUTH_SYS 1        /* the standard's name of AUTH_UNIX */
#define AUTH_SHORT 2      /* the server's shorthand verifier of AUTH_UNIX */
#define RPCSEC_GSS 6      /* RPCSEC_GSS */
#define AUTH_KRZM 30013   /* the product's own flavour */
#define AUTH_OLDGSS 30001 /* treated like RPCSEC_GSS by authfallback */

/* Largest credential or verifier body this runtime sends or accepts. */
#define MAX_AUTH_BYTES 32744

/* Authentication method bits of a method mask. */
#define AUTH_METHOD_NONE 1       /* AUTH_NONE allowed */
#define AUTH_METHOD_UNIX 2       /* AUTH_UNIX allowed */
#define AUTH_METHOD_KRZM 4       /* AUTH_KRZM with an acquired credential allowed */
#define AUTH_METHOD_KRZM_LOGIN 8 /* AUTH_KRZM login (user and password digest) allowed */
#define AUTH_METHOD_GSS 16       /* RPCSEC_GSS with gsskrzmv1 allowed */
#define AUTH_METHOD_ALL 31       /* every method: the mask where none can be obtained */

/* Handle types that ah_control request AUTH_CTL_GET_TYPE stores. */
#define AUTH_TYPE_NONE 1 /* AUTH_NONE */
#define AUTH_TYPE_UNIX 2 /* AUTH_UNIX */
#define AUTH_TYPE_KRZM 3 /* AUTH_KRZM */
#define AUTH_TYPE_GSS 4  /* RPCSEC_GSS */

/* ah_control requests. */
#define AUTH_CTL_GSS_0 0    /* RPCSEC_GSS only */
#define AUTH_CTL_GET_TYPE 2 /* argument int *: receives AUTH_TYPE_* */
#define AUTH_CTL_GSS_3 3    /* RPCSEC_GSS only */
#define AUTH_CTL_GSS_4 4    /* RPCSEC_GSS only */

/* Reasons of an authentication error (the detail of RPC_AUTHERROR). */
enum auth_stat : int32_t {
    AUTH_OK = 0,                 /* no error */
    AUTH_BADCRED = 1,            /* invalid client credential */
    AUTH_REJECTEDCRED = 2,       /* server rejected credential */
    AUTH_BADVERF = 3,            /* invalid client verifier */
    AUTH_REJECTEDVERF = 4,       /* server rejected verifier */
    AUTH_TOOWEAK = 5,            /* client credential too weak */
    AUTH_INVALIDRESP = 6,        /* invalid server verifier */
    AUTH_FAILED = 7,             /* some unknown reason */
    RPCSEC_GSS_CREDPROBLEM = 13, /* GSS-API credential problem */
    RPCSEC_GSS_CTXPROBLEM = 14   /* GSS-API context problem */
};

/* An authenticator on the wire: credential or verifier. */
struct opaque_auth {
    enum_t oa_flavor;       /* flavour number */
    char *oa_base;          /* body bytes, or null when oa_length is 0 */
    unsigned int oa_length; /* body length, at most MAX_AUTH_BYTES */
};

/* An 8-byte block (the session key slot of a handle). */
typedef union des_block {
    struct {
        uint32_t high; /* first four bytes */
        uint32_t low;  /* last four bytes */
    } key;
    char c[8]; /* the bytes */
} des_block;

typedef struct AUTH AUTH;

/* Operations of a flavour, in this order; shared by every handle of the flavour. */
struct auth_ops {
    void (*ah_nextverf)(AUTH *auth); /* no effect in every flavour here */
    bool_t (*ah_marshal)(AUTH *auth, XDR *xdrs, const char *header, unsigned int header_length,
                         uint32_t procedure, uint32_t xid);          /* credential and verifier out */
    bool_t (*ah_validate)(AUTH *auth, struct opaque_auth *verifier); /* reply verifier acceptable */
    bool_t (*ah_refresh)(AUTH *auth);                                /* renewed: the call may be retried */
    bool_t (*ah_expired)(AUTH *auth, int one_way); /* must be refreshed before the next call */
    void (*ah_destroy)(AUTH *auth);                /* frees the handle and its data */
    bool_t (*ah_control)(AUTH *auth, int request, void *argument); /* 1 when handled */
};

/* The authentication handle; the layout is that of ONC RPC. */
struct AUTH {
    struct opaque_auth ah_cred;    /* the credential sent with each call */
    struct opaque_auth ah_verf;    /* the verifier sent with each call */
    des_block ah_key;              /* session key; unused by the flavours here */
    const struct auth_ops *ah_ops; /* the flavour's operations */
    void *ah_private;              /* the flavour's private data, owned by the handle */
};

/* Calls through the operations table. */
#define AUTH_NEXTVERF(auth) ((*((auth)->ah_ops->ah_nextverf))(auth))
#define AUTH_MARSHALL(auth, xdrs, hdr, hdrlen, proc, xid)                                                    \
    ((*((auth)->ah_ops->ah_marshal))((auth), (xdrs), (hdr), (hdrlen), (proc), (xid)))
#define AUTH_VALIDATE(auth, verfp) ((*((auth)->ah_ops->ah_validate))((auth), (verfp)))
#define AUTH_REFRESH(auth) ((*((auth)->ah_ops->ah_refresh))(auth))
#define AUTH_EXPIRED(auth, oneway) ((*((auth)->ah_ops->ah_expired))((auth), (oneway)))
#define AUTH_DESTROY(auth) ((*((auth)->ah_ops->ah_destroy))(auth))
#define AUTH_CONTROL(auth, req, arg) ((*((auth)->ah_ops->ah_control))((auth), (req), (arg)))

/* Longest machine name and most group ids of an AUTH_UNIX credential. */
#define AUTHUNIX_MAX_MACHNAME 255
#define AUTHUNIX_MAX_GIDS 65537

/* Bytes of the encoded credential and of the marshalled credential plus verifier. */
#define AUTHUNIX_CRED_BUFSIZE 32744
#define AUTHUNIX_MARSHAL_BUFSIZE 65488

/* The body of an AUTH_UNIX credential. */
struct authunix_parms {
    time_t aup_time;        /* time stamp, seconds (one signed word on the wire) */
    char *aup_machname;     /* machine name, at most 255 bytes */
    int aup_uid;            /* user id */
    int aup_gid;            /* group id */
    unsigned int aup_len;   /* number of group ids, at most 65537 */
    unsigned int *aup_gids; /* the group ids */
};

/* ---- the body of an AUTH_UNIX credential ---- */

/*
** An authunix_parms: time stamp, machine name (at most 255 bytes), uid, gid
** and the counted group ids (at most 65537). Decoding allocates the name and
** the ids when they are null; the free direction releases them.
*/
bool_t __krzm_xdr_authunix_parms(XDR *xdrs, struct authunix_parms *parms);

/* __krzm_xdr_authunix_parms as an xdrproc_t, for the generic free, copy and pointer routines. */
bool_t xdr_authunix_parms_proc(XDR *xdrs, void *parms);

/* ---- the flavours ---- */

/*
** The process's one AUTH_NONE handle, built on first use: null credential
** and verifier. Destroying it does nothing. Never null.
*/
AUTH *__krzm_authnone_create(void);

/*
** A new AUTH_UNIX handle for machine_name (null: ""; at most 255 bytes), uid,
** gid and the count group ids in gids (may be null when count is 0). Null on
** failure (the creation error is status 12 with ENOMEM). Freed by
** AUTH_DESTROY.
*/
AUTH *__krzm_authsys_create(const char *machine_name, int uid, int gid, int count, const unsigned int *gids);

/*
** __krzm_authsys_create for the calling process: the host name, the real uid
** and gid saved at start, every supplementary group and then the effective
** group id. Null on failure, as __krzm_authsys_create.
*/
AUTH *__krzm_authsys_create_default(void);

/* ---- choice of a flavour ---- */

/*
** The creators of the stronger flavours, installed by the layers that build
** them: RPCSEC_GSS as gss(clnt, host, 0, cred or null, encrypt) and AUTH_KRZM
** as krzm(clnt, name, cred or null), each giving a new handle or null with the
** creation error set. Either may be null: that flavour is then not available
** (its attempt fails with status 7, reason AUTH_FAILED).
*/
typedef AUTH *(*auth_gss_create_fn)(CLIENT *clnt, const char *host, int service, struct kp_authgen_cred *cred,
                                    int encrypt);
typedef AUTH *(*auth_krzm_create_fn)(CLIENT *clnt, const char *name, struct kp_authgen_cred *cred);

/*
** Replaces the creators of the stronger flavours (either may be null: that
** flavour is then never tried). By default they are this runtime's
** RPCSEC_GSS (authgss_create) and AUTH_KRZM (authkrzm_create).
*/
void set_auth_flavour_creators(auth_gss_create_fn gss, auth_krzm_create_fn krzm);

/*
** Chooses and creates the authentication handle of clnt (not null) under its
** allowed methods and stores it in clnt->cl_auth (an old handle there is
** destroyed first). name goes to AUTH_KRZM creation, creds (may be null) is a
** list of acquired credentials, host (may be null) names the server for
** RPCSEC_GSS, encrypt 1 demands an encrypted channel. Every step down to a
** weaker flavour prints a warning naming the peer and both flavours. Returns
** the handle, or null with the thread's creation error set.
*/
AUTH *auth_create_default(CLIENT *clnt, const char *name, struct kp_authgen_cred *creds, const char *host,
                          int encrypt);

/*
** Replaces the handle of clnt by the next weaker allowed flavour after the
** server rejected its credential, with a warning naming the peer and both
** flavours. 1 when a new handle is in place; 0 when there is none (an
** AUTH_NONE or unknown handle is then left as it was).
*/
int authfallback(CLIENT *clnt);

/* The method mask a server tests for flavour: 0 -> 1, 1 -> 2, 6 -> 16, 30013 -> 10, else 0. */
int auth_flavor_to_method(int flavour);

/* ---- the process-wide method table ---- */

/*
** An authentication-method table: look-up of the mask for a peer address
** (writes *mask, returns an errinfo or null) and its destruction.
*/
typedef struct auth_methods auth_methods;
struct auth_methods_ops {
    errinfo *(*lookup)(auth_methods *methods, const struct sockaddr *address, int *mask);
    void (*destroy)(auth_methods *methods);
};
struct auth_methods {
    const struct auth_methods_ops *ops; /* the table's operations */
};

/* Installs methods (may be null) as the process's table; the previous one is destroyed. */
void set_global_auth_methods(auth_methods *methods);

/* 1 when a method table is installed, else 0. */
int auth_methods_are_set(void);

/*
** The method mask allowed with the peer at address (not null): 31 when no
** table is installed; the mask without AUTH_NONE and AUTH_UNIX (28) when the
** table's look-up fails (its error is printed).
*/
int get_auth_methods(const struct sockaddr *address);

/*
** get_auth_methods for each address of host (null: "localhost") until one
** gives a mask other than 31. When host does not resolve: 31 without a
** method table, else 28 (as for a failing look-up).
*/
int get_auth_methods_hostname(const char *host);

/* ---- authenticated data by flavour ---- */

/*
** *out = a deep copy of the authenticated data of a request of flavour
** (0: null; 1: an authunix_parms). Null, or an errinfo: EINVAL for a null
** out, message 84277 for a flavour that cannot be copied. Release with
** destroy_authdata.
*/
errinfo *dup_authdata(void **out, int flavour, const void *data);

/* Frees data (may be null) of flavour, as dup_authdata made it. */
void destroy_authdata(void *data, int flavour);
