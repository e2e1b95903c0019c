/*
** The gsskrzmv1 GSS mechanism: its credentials and security contexts, the
** initiator side of context establishment (session key from the local
** authentication daemon, mutual proofs, insecure mode), the per-message
** protection of its two QOP rows and the export and import of contexts.
*/
#pragma once

#include "liblocal/kp_attrlist.h"
#include "liblocal/kp_errinfo.h"
#include "rpc/lib/xdr_auth.h"

#include <stddef.h>
#include <stdint.h>

/* Major status values (GSS-API C binding layout). */
#define GSSKRZMV1_S_COMPLETE 0u
#define GSSKRZMV1_S_CONTINUE_NEEDED 1u
#define GSSKRZMV1_S_BAD_MIC 0x60000u
#define GSSKRZMV1_S_DEFECTIVE_TOKEN 0x90000u
#define GSSKRZMV1_S_FAILURE 0xd0000u
#define GSSKRZMV1_S_UNAVAILABLE 0x100000u

/* Return flags. */
#define GSSKRZMV1_F_MUTUAL 2u
#define GSSKRZMV1_F_TRANS 0x100u
#define GSSKRZMV1_F_ONEWAY 0x80000000u /* the peer sends no reply to the last token */

/* Usages of gsskrzmv1_acquire_cred. */
#define GSSKRZMV1_INITIATE 1
#define GSSKRZMV1_ACCEPT 2

/* Context states. */
#define GSSKRZMV1_CTX_NEW 0
#define GSSKRZMV1_CTX_WAIT_SSNDATA 1
#define GSSKRZMV1_CTX_ACCEPTED 3
#define GSSKRZMV1_CTX_WAIT_PROOF 4
#define GSSKRZMV1_CTX_ESTABLISHED 5

/* QOP numbers; 2 is the default. */
#define GSSKRZMV1_QOP_CRC 1
#define GSSKRZMV1_QOP_HMAC_AES 2
#define GSSKRZMV1_QOP_DEFAULT GSSKRZMV1_QOP_HMAC_AES

/* Tag of a credential handle. */
#define GSSKRZMV1_CRED_TAG 4

/* Lifetime of every credential and established context. */
#define GSSKRZMV1_INDEFINITE 0x7fffffff

/* Bytes of QOP 2's HMAC-SHA1, and the fixed bytes a QOP 2 wrap adds besides the fill. */
#define GSSKRZMV1_HMAC_LEN 20
#define GSSKRZMV1_WRAP_OVERHEAD (4 + 16 + GSSKRZMV1_HMAC_LEN + 4)

/* A buffer: bytes and length; those the mechanism hands out are freed with gsskrzmv1_release_buffer. */
typedef struct gsskrzmv1_buffer {
    size_t length; /* bytes at value */
    void *value;   /* the bytes, or null */
} gsskrzmv1_buffer;

typedef struct gsskrzmv1_ctx gsskrzmv1_ctx;

/* One row of the QOP table; every MIC, verify, wrap and unwrap goes through it. */
typedef struct gsskrzmv1_qop {
    uint32_t number; /* 1 or 2 */
    size_t keylen;   /* key length of the row (challenge length of a credential) */
    errinfo *(*get_mic)(gsskrzmv1_ctx *ctx, uint32_t seq, const gsskrzmv1_buffer *msg, gsskrzmv1_buffer *tok);
    errinfo *(*verify_mic)(gsskrzmv1_ctx *ctx, uint32_t seq, const gsskrzmv1_buffer *msg,
                           const gsskrzmv1_buffer *tok);
    errinfo *(*wrap)(gsskrzmv1_ctx *ctx, const gsskrzmv1_buffer *in, gsskrzmv1_buffer *out);
    errinfo *(*unwrap)(gsskrzmv1_ctx *ctx, const gsskrzmv1_buffer *in, gsskrzmv1_buffer *out);
} gsskrzmv1_qop;

/* The row of a QOP number, or null. */
const gsskrzmv1_qop *gsskrzmv1_qop_row(uint32_t number);

/* A security context; owned through its handle, freed by gsskrzmv1_delete_sec_context. */
struct gsskrzmv1_ctx {
    int state;                          /* GSSKRZMV1_CTX_* */
    gsskrzmv1_internal_name *own_name;  /* or null */
    gsskrzmv1_internal_name *peer_name; /* or null */
    uint64_t keyid;                     /* session key id */
    int mutual;                         /* the peer proves itself too */
    unsigned char *key;                 /* session key, or null */
    size_t keylen;                      /* its length */
    const gsskrzmv1_qop *qop;           /* the context's row, or null */
};

/* A credential; owned by the caller until gsskrzmv1_release_cred. */
typedef struct gsskrzmv1_credential {
    int tag;                       /* GSSKRZMV1_CRED_TAG */
    gsskrzmv1_cred body;           /* the credential body, also the first token */
    gsskrzmv1_internal_name *name; /* the principal's internal name, or null */
    unsigned char *key;            /* session key, or null */
    size_t keylen;                 /* its length */
    const gsskrzmv1_qop *qop;      /* the credential's row, or null */
    application_token *apptoken;   /* optional application token */
} gsskrzmv1_credential;

/* Mechanism-specific data of gsskrzmv1_acquire_cred. */
typedef struct gsskrzmv1_mech_data {
    const char *host;            /* the daemon's host, or null */
    int name_form;               /* 0 all names empty, 1 host name, 2 name form 2, 3 name form 3 */
    uint32_t prog, vers;         /* the daemon's program and version */
    uint32_t kind;               /* kind of the user identity */
    const char *secret;          /* secret text of a type-3 body, or null */
    application_token *apptoken; /* copied into the credential, or null */
    int insecure;                /* nonzero: insecure mode (type-1 body) */
    attrlist attributes;         /* merged into the user identity's attributes, or null */
} gsskrzmv1_mech_data;

/*
** Obtains a session key for a type-2 or type-3 temporary credential from the
** local authentication daemon and stores it (key id, key, peer name, QOP row)
** into cred. The RPCSEC_GSS client installs the real one; tests may install
** their own. Null restores the default, which fails without a client transport.
*/
typedef errinfo *(*gsskrzmv1_ssnkey_fn)(gsskrzmv1_credential *cred, const gsskrzmv1_cred *temporary);
void gsskrzmv1_set_ssnkey_source(gsskrzmv1_ssnkey_fn fn);

/* *out = obj encoded with proc in a new buffer of its exact size; RPC error 1 when it does not encode. */
errinfo *gsskrzmv1_encode(xdrproc_t proc, void *obj, gsskrzmv1_buffer *out);

/* ---- credentials and names ---- */

/*
** *out = a new credential of usage 1 (a user's) built from data (required):
** type 1 in insecure mode, else type 4 with a session key from the local
** daemon and a fresh random challenge. Usage 2 gives a server's daemon
** credential: type 5 with a key from the daemon-key hook of the acceptor
** side, or else from the local daemon. Other usages: EINVAL. *lifetime (may be null)
** gets GSSKRZMV1_INDEFINITE. Free with gsskrzmv1_release_cred.
*/
errinfo *gsskrzmv1_acquire_cred(void *ignored, int usage, gsskrzmv1_credential **out, int *lifetime,
                                const gsskrzmv1_mech_data *data);

/* Frees *handle (may hold null) and clears it; the session key is wiped. */
void gsskrzmv1_release_cred(gsskrzmv1_credential **handle);

/* *out = a deep copy of cred. */
errinfo *gsskrzmv1_copy_cred(gsskrzmv1_credential **out, const gsskrzmv1_credential *cred);

/* *out = the calling process's user identity as a type-3 name (free with gsskrzmv1_free_name). */
errinfo *gsskrzmv1_import_name_user(void *ignored, uint32_t kind, attrlist attributes,
                                    gsskrzmv1_internal_name **out);

/* Frees a name from this mechanism; null does nothing. */
void gsskrzmv1_free_name(gsskrzmv1_internal_name *name);

/* ---- contexts ---- */

/*
** One step of the initiator. *handle null: a new context is made in state 0
** and handed out at once. output (freed with gsskrzmv1_release_buffer) gets
** the token to send, or length 0; *major the GSS status; *flags (in: the
** wanted flags; out: the return flags). On failure the context is deleted,
** *handle cleared, output emptied and *major GSSKRZMV1_S_FAILURE (or
** GSSKRZMV1_S_BAD_MIC when a proof does not verify).
*/
errinfo *gsskrzmv1_init_sec_context(gsskrzmv1_credential *cred, gsskrzmv1_ctx **handle, void *ignored,
                                    const gsskrzmv1_buffer *input, gsskrzmv1_buffer *output, int *lifetime,
                                    uint32_t *major, uint32_t *flags);

/* Frees *handle (may hold null): names, wiped key and context; clears it. */
errinfo *gsskrzmv1_delete_sec_context(gsskrzmv1_ctx **handle);

/* ---- per-message protection ---- */

/* *tok = the MIC of msg with sequence number seq under the context's row. */
errinfo *gsskrzmv1_get_mic(gsskrzmv1_ctx *ctx, uint32_t seq, const gsskrzmv1_buffer *msg,
                           gsskrzmv1_buffer *tok);

/* Checks tok as the MIC of msg with sequence seq; *qop (may be null) gets the row's number. */
errinfo *gsskrzmv1_verify_mic(gsskrzmv1_ctx *ctx, const gsskrzmv1_buffer *msg, const gsskrzmv1_buffer *tok,
                              uint32_t *qop, uint32_t seq);

/* *out = in protected under the context's row (QOP 1 a copy, QOP 2 encrypted and signed). */
errinfo *gsskrzmv1_wrap(gsskrzmv1_ctx *ctx, const gsskrzmv1_buffer *in, gsskrzmv1_buffer *out);

/* *out = the message of a wrapped token, after its checks. */
errinfo *gsskrzmv1_unwrap(gsskrzmv1_ctx *ctx, const gsskrzmv1_buffer *in, gsskrzmv1_buffer *out);

/* Frees a buffer whose pointer and length are both set, and clears it. */
void gsskrzmv1_release_buffer(gsskrzmv1_buffer *buf);

/* *out = the XDR form of the credential's application token, empty when it has none. */
errinfo *gsskrzmv1_get_apptoken(const gsskrzmv1_credential *cred, gsskrzmv1_buffer *out);

/* *out = the exported form of an established context. */
errinfo *gsskrzmv1_export_sec_context(gsskrzmv1_ctx *const *handle, gsskrzmv1_buffer *out);

/* *handle = a new established context decoded from an exported form. */
errinfo *gsskrzmv1_import_sec_context(const gsskrzmv1_buffer *in, gsskrzmv1_ctx **handle);

/* *time = the largest int (contexts never expire); EINVAL without a context. */
errinfo *gsskrzmv1_context_time(const gsskrzmv1_ctx *ctx, int *time);
