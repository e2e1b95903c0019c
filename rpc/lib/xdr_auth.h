/*
** Wire forms of the records of the authentication layers: the gsskrzmv1
** mechanism's names, credentials, tokens and session data, RPCSEC_GSS, the
** local authentication daemon's program and the session-channel records.
*/
#pragma once

#include "liblocal/kp_attrlist.h"
#include "liblocal/kp_errinfo.h"
#include "rpc/lib/xdr.h"

/* Longest auth string, credential body, proof, challenge or token. */
#define AUTH_STRING_MAX 32744
/* Longest file path or pipe name in a daemon token. */
#define AUTH_PATH_MAX 12288
/* Longest session key and the byte blocks beside it. */
#define AUTH_KEY_MAX 4096
/* Longest principal text of an extended init argument. */
#define AUTH_PRINCIPAL_MAX 4096
/* Most groups of a user identity. */
#define GSSKRZMV1_GROUPS_MAX 512
/* Most numbers of an id exchange request. */
#define AUTHSSN_IDS_MAX 1024
/* RPCSEC_GSS version, the only one there is. */
#define RPCSEC_GSS_VERS_1 1
/* Bytes of a session-channel message header. */
#define SSNCHNL_HEADER_SIZE 16
/* Bit of a header's message type that marks a protocol message. */
#define SSNCHNL_PROTOCOL_MSG 0x80000000u

/* The authentication daemon's program. */
#define AUTHDPROG 390436
#define AUTHDVERS 1
#define AUTHPROC_PING 0
#define AUTHPROC_SSNCHNL 1
#define AUTHPROC_GET_USERINFO 2
#define AUTHPROC_SSNCHNL_LONGKEY 3
#define AUTHPROC_SSNCHNL_KEYV3 4

/* A counted byte block. */
typedef struct auth_bytes {
    unsigned int len; /* bytes at val */
    char *val;        /* the bytes, or null when len is 0 */
} auth_bytes;

/* ---- gsskrzmv1 records ---- */

typedef struct gsskrzmv1_group {
    char *name;  /* group name */
    char *extra; /* group extra text */
} gsskrzmv1_group;

typedef struct gsskrzmv1_identity {
    char *user;                /* user name */
    char *extra_a;             /* extra name a */
    char *extra_b;             /* extra name b */
    char *host;                /* host name */
    char *domain_type;         /* domain type */
    char *domain;              /* domain */
    unsigned int ngroups;      /* entries of groups, at most GSSKRZMV1_GROUPS_MAX */
    gsskrzmv1_group *groups;   /* the groups */
    uint32_t kind;             /* kind of identity */
    attrlist attributes;       /* first attribute list, or null */
    attrlist extra_attributes; /* second attribute list, or null */
} gsskrzmv1_identity;

typedef struct gsskrzmv1_daemon_identity {
    char *name2;   /* name form 2 */
    char *host;    /* host name */
    char *name3;   /* name form 3 */
    uint32_t prog; /* the daemon's program */
    uint32_t vers; /* the daemon's version */
} gsskrzmv1_daemon_identity;

/* Types of an internal name. */
enum gsskrzmv1_name_type { GSSKRZMV1_NAME_NONE = 1, GSSKRZMV1_NAME_DAEMON = 2, GSSKRZMV1_NAME_USER = 3 };

typedef struct gsskrzmv1_internal_name {
    enum_t type; /* gsskrzmv1_name_type */
    union {
        gsskrzmv1_daemon_identity daemon; /* type 2 */
        gsskrzmv1_identity user;          /* type 3 */
    } u;
} gsskrzmv1_internal_name;

/* Types of a credential body. */
enum gsskrzmv1_cred_type {
    GSSKRZMV1_CRED_INSECURE = 1, /* no fields */
    GSSKRZMV1_CRED_USER_ASK = 2,
    GSSKRZMV1_CRED_DAEMON_ASK = 3,
    GSSKRZMV1_CRED_USER_KEY = 4,
    GSSKRZMV1_CRED_DAEMON_KEY = 5,
    GSSKRZMV1_CRED_USER_PIPE = 6
};

/* Kinds of entity; one enum word on the wire. */
typedef enum_t gsskrzmv1_entity_type;

typedef struct gsskrzmv1_cred {
    enum_t type; /* gsskrzmv1_cred_type */
    union {
        struct {
            gsskrzmv1_identity user;          /* who asks */
            gsskrzmv1_daemon_identity daemon; /* whom */
        } user_ask;                           /* type 2 */
        struct {
            char *secret;                     /* secret text */
            gsskrzmv1_daemon_identity daemon; /* whom */
        } daemon_ask;                         /* type 3 */
        struct {
            uint64_t keyid;       /* session key id */
            bool_t mutual;        /* the peer proves itself too */
            auth_bytes proof;     /* at most AUTH_STRING_MAX */
            auth_bytes challenge; /* at most AUTH_STRING_MAX */
        } user_key;               /* type 4 */
        struct {
            uint64_t keyid;       /* session key id */
            uint32_t counter;     /* sequence counter */
            auth_bytes proof;     /* at most AUTH_STRING_MAX */
            auth_bytes challenge; /* at most AUTH_STRING_MAX */
        } daemon_key;             /* type 5 */
        struct {
            char *user;                       /* user name */
            uint32_t number;                  /* number */
            gsskrzmv1_daemon_identity daemon; /* whom */
            attrlist attributes;              /* or null */
        } user_pipe;                          /* type 6 */
    } u;
} gsskrzmv1_cred;

/* Types of a daemon token. */
enum need_ssndata_token_type { NEED_SSNDATA_ERROR = 0, NEED_SSNDATA_FILE = 1, NEED_SSNDATA_PIPE = 2 };

typedef struct gsskrzmv1_token_need_ssndata {
    enum_t type; /* need_ssndata_token_type */
    union {
        errinfo *error; /* type 0: or null */
        struct {
            char *path;      /* at most AUTH_PATH_MAX */
            auth_bytes data; /* at most AUTH_STRING_MAX */
        } file;              /* type 1 */
        char *pipe;          /* type 2: at most AUTH_PATH_MAX */
    } u;
} gsskrzmv1_token_need_ssndata;

typedef struct gsskrzmv1_session_data {
    uint32_t qop;                  /* QOP number */
    gsskrzmv1_internal_name *name; /* or null */
    uint64_t keyid;                /* session key id */
    auth_bytes key;                /* session key, at most AUTH_KEY_MAX; wiped when released */
    auth_bytes data1;              /* at most AUTH_KEY_MAX */
    auth_bytes data2;              /* at most AUTH_KEY_MAX */
} gsskrzmv1_session_data;

typedef struct gsskrzmv1_export_context {
    uint32_t qop;                       /* QOP number */
    gsskrzmv1_internal_name *own_name;  /* or null */
    gsskrzmv1_internal_name *peer_name; /* or null */
    uint64_t keyid;                     /* session key id */
    bool_t mutual;                      /* mutual flag */
    auth_bytes key;                     /* session key, at most AUTH_KEY_MAX; wiped when released */
} gsskrzmv1_export_context;

/* Types of an application token. */
enum application_token_type { APPLICATION_TOKEN_NUMBER = 1, APPLICATION_TOKEN_BYTES = 2 };

typedef struct application_token {
    enum_t type; /* application_token_type */
    union {
        uint32_t number; /* type 1 */
        struct {
            auth_bytes data; /* at most AUTH_STRING_MAX */
            bool_t flag;     /* flag */
        } bytes;             /* type 2 */
    } u;
} application_token;

/* ---- RPCSEC_GSS ---- */

typedef struct rpc_gss_cred_t {
    uint32_t gc_v;     /* version: RPCSEC_GSS_VERS_1 */
    uint32_t gc_proc;  /* control procedure */
    uint32_t gc_seq;   /* sequence number */
    uint32_t gc_svc;   /* service */
    auth_bytes gc_ctx; /* context handle, at most AUTH_STRING_MAX */
} rpc_gss_cred_t;

typedef struct rpc_gss_init_arg {
    auth_bytes token; /* GSS token, at most AUTH_STRING_MAX */
    int mech_type;    /* 0: the plain form, nothing of the trailer is sent */
    int number;       /* trailer: number */
    bool_t apptoken;  /* trailer: an application token follows the exchange */
    bool_t encrypt;   /* trailer: encryption wanted */
    char *text;       /* trailer: principal text, at most AUTH_PRINCIPAL_MAX */
} rpc_gss_init_arg;

typedef struct rpc_gss_init_res {
    auth_bytes gr_ctx;   /* context handle, at most AUTH_STRING_MAX */
    uint32_t gr_major;   /* major status */
    uint32_t gr_minor;   /* minor status */
    uint32_t gr_win;     /* sequence window */
    auth_bytes gr_token; /* output token, at most AUTH_STRING_MAX */
} rpc_gss_init_res;

/* ---- session channels ---- */

typedef struct ssnchnl_start_req {
    uint32_t v1, v2, v3; /* numbers the channel's users define */
    attrlist attributes; /* or null */
} ssnchnl_start_req;

typedef ssnchnl_start_req *ssnchnl_start_req_p;

typedef enum_t ssnchnl_start_status;

typedef struct ssnchnl_start_reply {
    enum_t status; /* 0, 2: attributes; 1: numbers; 3: error */
    union {
        attrlist attributes; /* status 0 and 2: or null */
        struct {
            uint32_t v1, v2, v3; /* numbers the channel's users define */
        } numbers;               /* status 1 */
        errinfo *error;          /* status 3: always present */
    } u;
} ssnchnl_start_reply;

/* Request types of a channel message. */
enum ssnchnl_reqtype { SSNCHNL_MESSAGE = 0, SSNCHNL_REQUEST = 1, SSNCHNL_REPLY = 2 };

typedef struct ssnchnl_message_header {
    uint32_t msgtype; /* message type; SSNCHNL_PROTOCOL_MSG marks a protocol message */
    enum_t reqtype;   /* ssnchnl_reqtype */
    uint32_t session; /* session id */
    uint32_t msgid;   /* message id */
} ssnchnl_message_header;

typedef auth_bytes ssnchnl_stdio_msg;
typedef int ssnchnl_signal_msg;

/* ---- the authentication daemon's program ---- */

typedef struct AUTH_GET_USERINFO_args {
    uint64_t keyid; /* session key id */
} AUTH_GET_USERINFO_args;

typedef struct authgsskrzm_get_userinfo_res {
    bool_t status; /* 0: error; 1: session data */
    union {
        errinfo *error;                 /* or null */
        gsskrzmv1_session_data session; /* the user's session */
    } u;
} authgsskrzm_get_userinfo_res;

typedef ssnchnl_start_req_p AUTH_SSNCHNL_args;
typedef ssnchnl_start_req_p AUTH_SSNCHNL_LONGKEY_args;
typedef ssnchnl_start_req_p AUTH_SSNCHNL_KEYV3_args;

typedef struct authssn_id_exchange_req {
    char *name;        /* auth string */
    unsigned int nids; /* entries of ids, at most AUTHSSN_IDS_MAX */
    uint32_t *ids;     /* the numbers */
} authssn_id_exchange_req;

typedef struct authssn_id_exchange_reply {
    bool_t status; /* 0: error; 1: answer */
    union {
        errinfo *error; /* or null */
        struct {
            bool_t flag;    /* flag */
            char *name;     /* auth string */
            uint32_t value; /* number */
        } ok;
    } u;
} authssn_id_exchange_reply;

typedef struct authssn_cert_exchange_req {
    bool_t flag; /* flag */
    char *text1; /* auth string */
    char *text2; /* auth string */
    char *text3; /* auth string */
} authssn_cert_exchange_req;

typedef struct authssn_cert_exchange_reply {
    bool_t status; /* 0: error; 1: answer */
    union {
        errinfo *error; /* or null */
        struct {
            char *text1, *text2, *text3; /* auth strings */
        } ok;
    } u;
} authssn_cert_exchange_reply;

typedef struct authssn_userid_exchange_req {
    gsskrzmv1_identity *identity; /* or null */
    uint32_t v1, v2, v3;          /* numbers */
    auth_bytes b1, b2, b3;        /* at most AUTH_KEY_MAX each */
} authssn_userid_exchange_req;

typedef struct authssn_userid_exchange_reply {
    bool_t status; /* 0: error; 1: answer */
    union {
        errinfo *error; /* or null */
        struct {
            attrlist attributes;   /* or null */
            uint32_t value;        /* number */
            auth_bytes b1, b2, b3; /* at most AUTH_KEY_MAX each */
        } ok;
    } u;
} authssn_userid_exchange_reply;

typedef struct authssn_status_update_req {
    bool_t status;  /* 0: error; 1: nothing */
    errinfo *error; /* status 0: or null */
} authssn_status_update_req;

typedef struct authssn_user_rights_req {
    gsskrzmv1_identity *identity; /* or null */
    uint32_t v1, v2;              /* numbers */
} authssn_user_rights_req;

typedef struct authssn_user_rights_reply {
    bool_t status;       /* 0: error; 1: attributes */
    errinfo *error;      /* status 0: or null */
    attrlist attributes; /* status 1: or null */
} authssn_user_rights_reply;

/*
** Every routine below takes the stream and a pointer to the record and
** returns 1 or 0. Decoding wants a zeroed record (or one an earlier decode
** filled) and allocates the texts, blocks, arrays and optional records it
** meets; the free direction releases them and nulls the pointers. After a
** failure the caller releases the partly decoded record with the same
** routine in the free direction. A union discriminant with no arm fails.
*/

/* A text of at most AUTH_STRING_MAX bytes. */
bool_t xdr_auth_string(XDR *xdrs, char **sp);

bool_t xdr_gsskrzmv1_group(XDR *xdrs, gsskrzmv1_group *objp);
/* More than GSSKRZMV1_GROUPS_MAX groups fail both ways. */
bool_t xdr_gsskrzmv1_identity(XDR *xdrs, gsskrzmv1_identity *objp);
bool_t xdr_gsskrzmv1_daemon_identity(XDR *xdrs, gsskrzmv1_daemon_identity *objp);
/* Types 1 (no fields), 2 and 3; any other fails. */
bool_t xdr_gsskrzmv1_internal_name(XDR *xdrs, gsskrzmv1_internal_name *objp);
bool_t xdr_gsskrzmv1_cred_type(XDR *xdrs, enum_t *objp);
bool_t xdr_gsskrzmv1_entity_type(XDR *xdrs, gsskrzmv1_entity_type *objp);
bool_t xdr_need_ssndata_token_type(XDR *xdrs, enum_t *objp);
bool_t xdr_application_token_type(XDR *xdrs, enum_t *objp);
/* Types 1 to 6; type 1 is the type word alone; 0 and above 6 fail. */
bool_t xdr_gsskrzmv1_cred(XDR *xdrs, gsskrzmv1_cred *objp);
bool_t xdr_gsskrzmv1_token_need_ssndata(XDR *xdrs, gsskrzmv1_token_need_ssndata *objp);
/* The session key is overwritten before it is released. */
bool_t xdr_gsskrzmv1_session_data(XDR *xdrs, gsskrzmv1_session_data *objp);
/* The session key is overwritten before it is released. */
bool_t xdr_gsskrzmv1_export_context(XDR *xdrs, gsskrzmv1_export_context *objp);
bool_t xdr_application_token(XDR *xdrs, application_token *objp);

/* Any version other than 1 fails, in every direction. */
bool_t xdr_rpc_gss_cred_t(XDR *xdrs, rpc_gss_cred_t *objp);
/*
** The token, then, when mech_type is not 0, the trailer (mech_type, number,
** both flags, text). A text above AUTH_PRINCIPAL_MAX prints message 1073 and
** fails the encode. Decoding stops with success at the first trailer field
** that does not decode, leaving it and those after it untouched.
*/
bool_t xdr_rpc_gss_init_arg(XDR *xdrs, rpc_gss_init_arg *objp);
bool_t xdr_rpc_gss_init_res(XDR *xdrs, rpc_gss_init_res *objp);

bool_t xdr_AUTH_GET_USERINFO_args(XDR *xdrs, AUTH_GET_USERINFO_args *objp);
/* Any non-zero status is taken as 1. */
bool_t xdr_authgsskrzm_get_userinfo_res(XDR *xdrs, authgsskrzm_get_userinfo_res *objp);
bool_t xdr_AUTH_SSNCHNL_args(XDR *xdrs, AUTH_SSNCHNL_args *objp);
bool_t xdr_AUTH_SSNCHNL_LONGKEY_args(XDR *xdrs, AUTH_SSNCHNL_LONGKEY_args *objp);
bool_t xdr_AUTH_SSNCHNL_KEYV3_args(XDR *xdrs, AUTH_SSNCHNL_KEYV3_args *objp);

bool_t xdr_ssnchnl_start_req(XDR *xdrs, ssnchnl_start_req *objp);
/* The request itself, no presence word; decoding allocates it when null. */
bool_t xdr_ssnchnl_start_req_p(XDR *xdrs, ssnchnl_start_req_p *objp);
bool_t xdr_ssnchnl_start_status(XDR *xdrs, ssnchnl_start_status *objp);
/* Status 3 carries an error record always (no presence word); above 3 fails. */
bool_t xdr_ssnchnl_start_reply(XDR *xdrs, ssnchnl_start_reply *objp);
bool_t xdr_ssnchnl_reqtype(XDR *xdrs, enum_t *objp);
/* 16 bytes, written or read in place when the stream lends them. */
bool_t xdr_ssnchnl_message_header(XDR *xdrs, ssnchnl_message_header *objp);
bool_t xdr_ssnchnl_stdio_msg(XDR *xdrs, ssnchnl_stdio_msg *objp);
bool_t xdr_ssnchnl_signal_msg(XDR *xdrs, ssnchnl_signal_msg *objp);

/* Any non-zero status is taken as 1 in the replies and the status update. */
bool_t xdr_authssn_id_exchange_req(XDR *xdrs, authssn_id_exchange_req *objp);
bool_t xdr_authssn_id_exchange_reply(XDR *xdrs, authssn_id_exchange_reply *objp);
bool_t xdr_authssn_cert_exchange_req(XDR *xdrs, authssn_cert_exchange_req *objp);
bool_t xdr_authssn_cert_exchange_reply(XDR *xdrs, authssn_cert_exchange_reply *objp);
bool_t xdr_authssn_userid_exchange_req(XDR *xdrs, authssn_userid_exchange_req *objp);
bool_t xdr_authssn_userid_exchange_reply(XDR *xdrs, authssn_userid_exchange_reply *objp);
bool_t xdr_authssn_status_update_req(XDR *xdrs, authssn_status_update_req *objp);
bool_t xdr_authssn_user_rights_req(XDR *xdrs, authssn_user_rights_req *objp);
bool_t xdr_authssn_user_rights_reply(XDR *xdrs, authssn_user_rights_reply *objp);
