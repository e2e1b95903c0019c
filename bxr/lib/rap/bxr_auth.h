/*
** The client of the product's own authentication: credentials and service
** parameters from the authentication service (program 390113), with
** redirections, retries and fall-backs, and their forms for RPC handles.
*/
#pragma once

#include "bxr/lib/rap/rap_xdr.h"
#include "rpc/lib/authgen.h"

struct clnttcp_progress;

#define KRZM_KEY_LEN 32           /* bytes of the credential coding key */
#define KRZM_AUTH_PROG 390113     /* the authentication service */
#define KRZM_AUTH_VERS 1          /* its version */
#define KRZM_AUTH_MAX_REDIRECTS 4 /* redirections followed in one exchange */
#define KRZM_FLAVOUR_GSS 0x10     /* RPCSEC_GSS over the product's mechanism */
#define KRZM_FLAVOUR_KRZM 0x04    /* AUTH_KRZM */
#define KRZM_FLAVOURS_ALL 31      /* every flavour */
#define KRZM_CHECKSUM_OFFSET 12   /* the big-endian cksum of a decoded credential */
#define KRZM_CORRUPT_CODE 25007   /* a credential whose checksum does not match */

/*
** A host program's answer to an authentication request for this host in
** place of the RPC (nothing in this system installs one): fills *reply as
** the service would, or returns 0 for no reply.
*/
typedef int (*krzm_local_auth_fn)(const char *service, krzmauth_parms *parms, krzmauth_reply *reply);
void set_krzm_local_auth_hook(krzm_local_auth_fn fn);
/* The same for re-authentication of cred and for the parameters request. */
typedef int (*krzm_local_reauth_fn)(const krzmauth_ocred *cred, krzmauth_reply *reply);
void set_krzm_local_reauth_hook(krzm_local_reauth_fn fn);
typedef int (*krzm_local_parms_fn)(const char *service, krzmauth_parms *parms, krzmparms_reply *reply);
void set_krzm_local_parms_hook(krzm_local_parms_fn fn);

/*
** Server name (may be null) becomes the process default (once per process)
** and the thread's server; service (may be null) the thread's service;
** appid other than -1 the process application id; key (32 bytes, may be
** null) the client key. Installs the re-authentication callout and the
** server-name function for the calling thread.
*/
void krzm_authinit(const char *server, const char *service, int appid, const unsigned char *key);
/* Clears the thread's server and service names, then krzm_authinit(server, service, -1, key). */
void krzm_authoverride(const char *server, const char *service, void *ignored, const unsigned char *key);

/* Sets (a copy; null clears) or returns the thread's user-name override (not a copy). */
void set_krzm_auth_uname_override(const char *user);
const char *get_krzm_auth_uname_override(void);
/* The thread's LDAP credentials ("principal authority", "LDAP group"); taken over, null clears. */
void set_krzm_auth_ldap_creds(attrlist creds);

/* The process application id (-1: none). */
int krzm_auth_get_appid(void);

/*
** Copies of the default server name and the thread's service name (each set
** only when known; the caller frees them), the application id, and
** min(keylen, 32) bytes of the client key. Any output may be null.
*/
void krzm_auth_get_service_info(char **server, char **service, int *appid, unsigned char *key, size_t keylen);

/* Stores the session ticket (taken over; null clears). */
void set_ssn_ticket(attrlist ticket);
/* Replaces the process and the thread's serialised token with copies of token (null clears). */
void set_serialized_token(const char *token);

/* Fills rec (cleared first) with the calling process's identity for appid. Free with free_krzmauth_parms. */
errinfo *build_krzmauth_parms(uint32_t appid, krzmauth_parms *rec);
/* Frees the contents of rec and of its chain (the caller keeps rec itself). */
void free_krzmauth_parms(krzmauth_parms *rec);

/*
** One authentication exchange with every flavour: a credential (heap bytes
** in *cred, its length in *len, both cleared on failure; the caller frees
** *cred) and, when svc is not null, the service parameters (*svc, a heap
** record freed with free_krzmsvc_parms). server null: the thread's server.
** clnt (may be null) is the caller's handle, used, never destroyed. attrs,
** key and imp may be null; appid -1 takes the process value.
*/
errinfo *krzm_auth(const char *server, CLIENT *clnt, const char *service, attrlist attrs, int appid,
                   const unsigned char *key, krzmauth_parms *imp, char **cred, unsigned int *len,
                   krzmsvc_parms **svc);

/* As krzm_auth with a flavour mask (bit 0x10 GSS, 0x04 AUTH_KRZM). */
errinfo *krzm_auth_exchange(const char *server, CLIENT *clnt, const char *service, attrlist attrs, int appid,
                            const unsigned char *key, krzmauth_parms *imp, int flavours, char **cred,
                            unsigned int *len, krzmsvc_parms **svc);

/* Frees *svc's contents and the record; null does nothing. */
void free_krzmsvc_parms(krzmsvc_parms *svc);

/*
** Credentials for a handle to the service: *list (a new credential list,
** free with free_kp_authgen_cred_list) and *svc (as krzm_auth). The thread's
** user-name override and LDAP credentials shape the identity; host (may be
** null) replaces the host of the returned service parameters.
*/
errinfo *acquire_kp_authgen_cred(const char *server, CLIENT *clnt, const char *service, attrlist attrs,
                                 int appid, const unsigned char *key, krzmauth_parms *imp, int flavours,
                                 kp_authgen_cred **list, krzmsvc_parms **svc);
errinfo *acquire_kp_authgen_cred_lsp_host_override(const char *server, CLIENT *clnt, const char *service,
                                                   attrlist attrs, int appid, const unsigned char *key,
                                                   krzmauth_parms *imp, int flavours, kp_authgen_cred **list,
                                                   krzmsvc_parms **svc, const char *host);

/* Credentials for svc (not null) from a credential already held (application id -1, marker 1). */
errinfo *acquire_kp_authgen_cred_krzmauth(const krzmsvc_parms *svc, const char *cred, unsigned int len,
                                          int flavours, kp_authgen_cred **list);

/* Codes len bytes of buf in place with key (32 bytes; null: the client key); decoding is the same. */
void krzm_encode_ocred(char *buf, unsigned int len, const unsigned char *key);
void krzm_decode_ocred(char *buf, unsigned int len, const unsigned char *key);

/*
** Checks the checksum of a decoded credential: 0 when it matches, 1 when the
** field is zero (an older server issued it), -1 when it differs or the
** credential is too short to hold it.
*/
int krzm_ocred_checksum_check(const char *buf, unsigned int len);
/* Writes the checksum of a credential into bytes 12 to 15 (len at least 16). */
void krzm_ocred_checksum_set(char *buf, unsigned int len);

/* The thread's authentication server name (not a copy), or null. */
const char *get_for_server(void);

/*
** The re-authentication callout of AUTH_KRZM for the calling thread: renews
** the credential for name. Non-zero with a new heap credential in *bytes.
*/
int krzm_reauth(const char *name, CLIENT *clnt, char **bytes, unsigned int *length);

/* Milliseconds of each retry wait (default 10000; tests shorten it). */
void krzm_auth_set_retry_wait(unsigned int ms);

/*
** The caller's identity record as the authentication service sees it, into
** *out (cleared first; free with free_krzmauth_parms). imp (may be null; a
** heap record) is taken over and freed on every path.
*/
errinfo *krzm_parms(const char *server, CLIENT *clnt, const char *service, attrlist attrs, int appid,
                    krzmauth_parms *imp, krzmauth_parms *out);

/* Where an authenticated handle goes. */
typedef struct krzm_target {
    const char *host;      /* daemon host */
    uint32_t prog, vers;   /* program and version */
    const char *transport; /* "tcp" or "udp" (null: "tcp") */
    attrlist attrs;        /* "encrypt" "True" asks for an encrypted channel */
} krzm_target;

/*
** *out = a handle to target authenticated from creds (may be null), after at
** most retries + 1 creation attempts with waits between them; progress (may
** be null) is set on the handle when it has a callback. Free the handle with
** clnt_destroy_with_auth.
*/
errinfo *clnt_authkrzm_create(const krzm_target *target, kp_authgen_cred *creds, unsigned int sendsz,
                              unsigned int recvsz, int retries, CLIENT **out,
                              const struct clnttcp_progress *progress);

#define KRZM_DIGEST_SIZE 48 /* room of the digest text: 44 characters and the terminator */

/*
** The digest of password (may be null) under a nonce from clnt: five groups
** of eight lower-case hex digits of SHA-1(nonce, SHA-1(password)) into out
** (KRZM_DIGEST_SIZE bytes).
*/
errinfo *krzm_password_digest(CLIENT *clnt, const char *password, char *out);
