/*
** Server-side authentication of incoming calls: the flavour check against
** the methods allowed for the caller's address, AUTH_UNIX verification and
** AUTH_KRZM with its per-connection credential cache and nonce login.
*/
#pragma once

#include "liblocal/kp_time.h"
#include "rpc/lib/authkrzm.h"
#include "rpc/lib/svc.h"

#include <stdint.h>

/* Seconds an AUTH_KRZM cache entry lives after its last full credential, login or nonce. */
#define SVCAUTH_KRZM_LIFE 3600
/* Bytes of the data area that follows an AUTH_KRZM cooked credential. */
#define SVCAUTH_KRZM_DATA 32672
/* Longest user name, digest or domain of an AUTH_KRZM login the server takes. */
#define SVCAUTH_KRZM_STRING_MAX 255
/* Bytes of a login nonce. */
#define SVCAUTH_KRZM_NONCE 8
/* Largest type-2 number. */
#define SVCAUTH_KRZM_VALUE_MAX 32744
/* Room for group ids in an AUTH_UNIX cooked credential. */
#define SVCAUTH_UNIX_GIDS 32

/* The cooked credential of an AUTH_UNIX call. */
typedef struct svcauth_unix_cooked {
    struct authunix_parms parms;              /* aup_machname and aup_gids point below */
    char machname[AUTHUNIX_MAX_MACHNAME + 1]; /* the caller's host name as resolved */
    unsigned int gids[SVCAUTH_UNIX_GIDS];     /* the group ids */
} svcauth_unix_cooked;

/*
** The cooked credential of an AUTH_KRZM call; its data area follows it
** (SVCAUTH_KRZM_DATA bytes, or more in a heap block the dispatcher frees).
*/
typedef struct svcauth_krzm_cooked {
    authkrzm_cred cred;                      /* type; full.val and login strings point into the data */
    uint64_t cache_id;                       /* the connection's cache id */
    char *host;                              /* login: the client's verified host name, else null */
    unsigned int nonce_len;                  /* bytes of nonce */
    unsigned char nonce[SVCAUTH_KRZM_NONCE]; /* login: the nonce the login answered */
} svcauth_krzm_cooked;

/* The data area of a cooked AUTH_KRZM credential. */
#define SVCAUTH_KRZM_DATA_OF(c) ((char *)((svcauth_krzm_cooked *)(c) + 1))

/*
** Authenticates the call msg of rqstp (both not null) on thread state t.
** *no_dispatch becomes 1 when the call was a protocol step of the
** authentication itself (its reply is then sent). Returns the
** authentication status: 0 accepted, else the reason of a denied reply.
*/
enum auth_stat _authenticate_varp(struct svc_req *rqstp, struct rpc_msg *msg, int *no_dispatch, rpc_t *t);
/* _authenticate_varp with the calling thread's state. */
enum auth_stat __krzm_authenticate(struct svc_req *rqstp, struct rpc_msg *msg, int *no_dispatch);

/* AUTH_UNIX: verifies the credential and fills the cooked area. The status. */
enum auth_stat __krzm_svcauth_unix(struct svc_req *rqstp, struct rpc_msg *msg);
/* AUTH_SHORT is not accepted: always 2. */
enum auth_stat __krzm_svcauth_short(struct svc_req *rqstp, struct rpc_msg *msg);

/* AUTH_KRZM under the allowed method mask. The status. */
enum auth_stat _svcauth_krzm(struct svc_req *rqstp, struct rpc_msg *msg, int mask, int *no_dispatch);

/* Sets the calling thread's disabled-check flag; returns the previous value. */
int svcauth_disable_auth_check(int on);

/* Installs the process-wide server callback called after RPCSEC_GSS authentication. */
void svc_set_auth_callback(void (*fn)(void));

/* Sets (1) or clears (0) the process-wide AUTH_KRZM login switch. */
void set_support_authkrzm_login(int on);
/* The login switch. */
int get_support_authkrzm_login(void);

/* The clock AUTH_KRZM cache expiry reads: null restores svc_time. For the tests, which cannot wait an hour.
 */
void svcauth_krzm_set_clock(time64_t (*clock)(void));

/*
** 1 when digest (hex text) is SHA-1(nonce, SHA-1(password)) of the nonce of
** a cooked login credential, else 0. For the service routines that accept a
** login: the authentication layer does not check the digest.
*/
int svcauth_krzm_check_login(const svcauth_krzm_cooked *cooked, const char *password);

/*
** Installs a received AUTH_KRZM state on xprt (the receiving side of a
** connection hand-over): the cache entry gets cred's full credential or
** login (with host name and nonce) under id, an expiry of an hour from now,
** and the process's cache-id counter becomes id. Other types only renew the
** expiry. 1, or 0 when out of memory (the entry is then removed).
*/
bool_t svcauth_krzm_update_cache(const svcauth_krzm_cooked *cred, SVCXPRT *xprt, uint64_t id);
