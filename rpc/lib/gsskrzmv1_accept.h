/*
** The acceptor side of the gsskrzmv1 mechanism: acceptance of a client's
** first token with its proof check and answer token, the authentication-
** server hooks (empty unless an authentication server installs them), the
** identity queries of an established context, the QOP queries and a few
** context operations.
*/
#pragma once

#include "rpc/lib/authgen.h"
#include "rpc/lib/gsskrzmv1.h"

#include <stddef.h>
#include <stdint.h>

struct SVCXPRT;

/* Major status of a step an authentication-server hook answers itself later. */
#define GSSKRZMV1_S_HOOK_PENDING 0x8000u

/* The state of one acceptance, handed to the acceptor and to the hooks. */
typedef struct gsskrzmv1_accept_state {
    uint32_t kind;             /* 0 */
    struct SVCXPRT *xprt;      /* the connection */
    uint32_t prog, vers, proc; /* the call's numbers (data calls only) */
    gsskrzmv1_ctx *ctx;        /* the context being accepted, or null */
    uint32_t mech_type;        /* negotiated mechanism type word */
    uint32_t client_id;        /* id of the connection's GSS client record */
    int data_call;             /* 1 for a data call, 0 during establishment */
} gsskrzmv1_accept_state;

/* 1. Verifies a type 2, 3 or 6 credential; sets *major and the output token. */
typedef errinfo *(*gsskrzmv1_accept_hook)(gsskrzmv1_accept_state *st, const gsskrzmv1_cred *body,
                                          gsskrzmv1_buffer *output, uint32_t *major);
/* 2. Resolves a type-5 key id into session data (peer name, QOP, key, data). */
typedef errinfo *(*gsskrzmv1_type5_hook)(gsskrzmv1_accept_state *st, uint64_t keyid,
                                         gsskrzmv1_session_data *out);
/* 3. Continues a context in state 3. */
typedef errinfo *(*gsskrzmv1_continue_hook)(gsskrzmv1_accept_state *st, const gsskrzmv1_buffer *input,
                                            gsskrzmv1_buffer *output, int *time, uint32_t *major,
                                            uint32_t *flags);
/* 4. A session key for a user identity and a daemon identity. */
typedef errinfo *(*gsskrzmv1_userkey_hook)(const gsskrzmv1_identity *user,
                                           const gsskrzmv1_daemon_identity *daemon, uint64_t *keyid,
                                           gsskrzmv1_buffer *key, uint32_t *qop,
                                           gsskrzmv1_internal_name **name);
/* 5. A session key for a daemon identity. */
typedef errinfo *(*gsskrzmv1_daemonkey_hook)(const gsskrzmv1_daemon_identity *daemon, uint64_t *keyid,
                                             gsskrzmv1_buffer *key, uint32_t *qop,
                                             gsskrzmv1_internal_name **name);
/* 6. Non-zero when insecure mode is acceptable. */
typedef int (*gsskrzmv1_insecure_hook)(gsskrzmv1_accept_state *st, gsskrzmv1_ctx *ctx);
/* 7. Resolves a type-4 key id into session data. */
typedef errinfo *(*gsskrzmv1_userinfo_hook)(gsskrzmv1_accept_state *st, uint64_t keyid,
                                            gsskrzmv1_session_data *out);

/*
** Installs the seven hooks (null: none) before any context is accepted,
** clears the process-wide pipe-impersonation switch and returns its address.
*/
int *set_auth_server_funcs(gsskrzmv1_accept_hook accept, gsskrzmv1_type5_hook type5,
                           gsskrzmv1_continue_hook cont, gsskrzmv1_userkey_hook userkey,
                           gsskrzmv1_daemonkey_hook daemonkey, gsskrzmv1_insecure_hook insecure,
                           gsskrzmv1_userinfo_hook userinfo);

/* The installed daemon-key hook, or null (the daemon credential asks it first). */
gsskrzmv1_daemonkey_hook gsskrzmv1_daemonkey_hook_get(void);

/*
** One acceptor step. *handle null: a context is made in state 0, handed out
** and recorded in st. output gets the answer token (release with
** gsskrzmv1_release_buffer) or length 0. On failure the context is deleted
** and cleared from st and *handle, output emptied, *lifetime and *flags 0.
*/
errinfo *gsskrzmv1_accept_sec_context(gsskrzmv1_ctx **handle, gsskrzmv1_accept_state *st,
                                      gsskrzmv1_credential *server_cred, const gsskrzmv1_buffer *input,
                                      gsskrzmv1_buffer *output, int *lifetime, uint32_t *major,
                                      uint32_t *flags);

/*
** Checks proof as the MIC (sequence seq) of the context's key id; with a
** challenge (len > 0) output becomes the MIC (seq + 1) of key id and
** challenge, else no token. A mismatch sets *major GSSKRZMV1_S_BAD_MIC.
*/
errinfo *gsskrzmv1_compute_getssn_outtoken(gsskrzmv1_ctx *ctx, uint64_t keyid, uint32_t seq,
                                           const auth_bytes *proof, const char *challenge,
                                           size_t challenge_len, gsskrzmv1_buffer *output, uint32_t *major);

/* *out = the peer identity of an established context (release with free_kp_authgen_id). */
errinfo *gsskrzmv1_inquire_context(const gsskrzmv1_ctx *ctx, kp_authgen_id *out);

/* 1 unless an established insecure peer is refused (insecure-mode hook, or 0 without it). */
int gsskrzmv1_is_auth_mode_accepted(gsskrzmv1_accept_state *st, gsskrzmv1_ctx *ctx);

/* *handle = a zeroed context in state 0. */
errinfo *gsskrzmv1_init_sec_fakecontext(gsskrzmv1_ctx **handle);

/* The QOP's key length into *len, zeros into *a and *b; EINVAL for an unknown QOP. */
errinfo *gsskrzmv1_get_required_key_len(uint32_t qop, size_t *len, int *a, int *b);
/* 2. */
uint32_t gsskrzmv1_get_default_qop(void);
/* *list = a new (malloc'ed) list of the QOPs other than 1, *count its entries. */
errinfo *gsskrzmv1_get_supported_qops(uint32_t **list, unsigned int *count);
/* *qop = the highest QOP of the table present in list; EINVAL when none. */
errinfo *gsskrzmv1_find_supported_qop_from_list(const uint32_t *list, unsigned int count, uint32_t *qop);
/* Copies key into ctx and selects the QOP's row; EINVAL for an unknown QOP. */
errinfo *gsskrzmv1_set_context_key(gsskrzmv1_ctx *ctx, uint32_t qop, const void *key, size_t len);
