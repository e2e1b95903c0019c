/*
** The AUTH_KRZM client flavour: an opaque credential from the backup server
** or a login, the server's shorthand references that replace them, the
** per-thread credential callout, and the XDR of the credential records.
*/
#pragma once

#include "rpc/lib/auth.h"
#include "rpc/lib/rpc_state.h"
#include "rpc/lib/xdr.h"

#include <stdint.h>
#include <time.h>

/* Types of an authkrzm_cred. */
#define AUTHKRZM_FULL 0      /* the server's opaque credential */
#define AUTHKRZM_CACHE_REF 1 /* shorthand: a reference into the server's cache */
#define AUTHKRZM_VALUE 2     /* a numeric value; as a verifier: back to the full credential */
#define AUTHKRZM_LOGIN 3     /* user name, password digest, domain */
#define AUTHKRZM_LOGIN_REF 4 /* shorthand of a login */
#define AUTHKRZM_NONCE_REQ 5 /* asks the server for a login nonce */

/* Longest user name, password digest or domain of a login. */
#define AUTHKRZM_LOGIN_MAX 64
/* Longest server name inside an opaque credential; its buffer has one byte more. */
#define AUTHKRZM_SERVER_MAX 255
/* Bytes before the server name in an opaque credential. */
#define AUTHKRZM_SERVER_OFFSET 16
/* Seconds a type-1 shorthand is good for, and how long before its end it is renewed. */
#define AUTHKRZM_SHORTHAND_LIFE 3600
#define AUTHKRZM_RENEW_MARGIN 600

/* The body of an AUTH_KRZM credential or verifier. */
typedef struct authkrzm_cred {
    uint32_t type; /* AUTHKRZM_*; above 5 neither encodes nor decodes */
    union {
        struct {
            unsigned int len; /* bytes at val */
            char *val;        /* the opaque credential */
        } full;               /* type 0 */
        uint32_t cache_id;    /* types 1 and 4 */
        uint32_t value;       /* type 2 */
        struct {
            char *user;   /* user name, at most 64 bytes */
            char *digest; /* password digest, at most 64 bytes */
            char *domain; /* domain, at most 64 bytes */
        } login;          /* type 3 */
    } u;                  /* body, read by the type */
} authkrzm_cred;

/* A login nonce: counted bytes. */
typedef struct authkrzm_nonce {
    unsigned int len; /* bytes at val */
    char *val;        /* the nonce; decode allocates it when null */
} authkrzm_nonce;

/* ---- records ---- */

/*
** An authkrzm_cred (record not null): type word then its body. Decoding
** allocates the type-0 bytes and the strings; the free direction releases
** them (the type-0 bytes are overwritten first).
*/
bool_t xdr_authkrzm_cred(XDR *xdrs, authkrzm_cred *record);

/* An authkrzm_nonce (record not null): length then the bytes padded to 4. */
bool_t xdr_authkrzm_nonce(XDR *xdrs, authkrzm_nonce *record);

/* ---- per-thread settings ---- */

/* Installs the calling thread's credential callout (null removes it). */
void set_authkrzm_callout(rpc_authkrzm_callout_fn callout);

/* Installs the calling thread's server-name function (null removes it). */
void set_for_server_function(rpc_for_server_fn function);

/*
** The server a credential (bytes of length, may be null when length is 0) is
** meant for, written into buffer (AUTHKRZM_SERVER_MAX + 1 bytes): the
** server-name function's answer when it gives one (a name too long for the
** buffer: null and an empty buffer); otherwise the XDR string 16 bytes into
** a credential longer than 16 bytes; otherwise null. Returns buffer or null.
*/
const char *authkrzm_get_server(const char *bytes, unsigned int length, char *buffer);

/* ---- handles ---- */

/*
** A new AUTH_KRZM handle for clnt (may be null) carrying the first KRZM item
** of acquired (may be null; its bytes stay the caller's) or, without one, the
** credential the thread's callout delivers for name. Null on failure with the
** creation error set: status 12 with EINVAL (no callout, a failing callout,
** no server name) or ENOMEM. Freed by AUTH_DESTROY.
*/
AUTH *authkrzm_create(CLIENT *clnt, const char *name, struct kp_authgen_cred *acquired);

/*
** A new AUTH_KRZM login handle: user and password_digest required, domain
** may be null (""); each at most 64 bytes. clnt is not used. Null on failure
** (12/EINVAL for missing or too long inputs, 12/ENOMEM).
*/
AUTH *authkrzm_login_create(CLIENT *clnt, const char *user, const char *password_digest, const char *domain);

/*
** The challenge-response login: asks the server on clnt (not null) for a
** nonce with a type-5 credential, then makes a login handle whose digest is
** SHA-1(nonce, SHA-1(password)) in lower-case hex. clnt keeps its own handle
** and reply-accepted flag. Null on failure (message 84824 for a failed call).
*/
AUTH *authkrzm_login_with_nonce_create(CLIENT *clnt, const char *user, const char *password,
                                       const char *domain);

/*
** The clock the flavour reads for shorthand expiry: null restores time(3).
** For the tests, which cannot wait an hour.
*/
void authkrzm_set_clock(time_t (*clock)(void));
