/*
** Small services around the gsskrzmv1 mechanism: the server's daemon
** credential, acquired once per process and copied into each thread, and
** the keyed HMAC-SHA1 of QOP 2 with one HMAC context per thread.
*/
#pragma once

#include "liblocal/kp_errinfo.h"
#include "rpc/lib/gsskrzmv1.h"

#include <stddef.h>
#include <stdint.h>

struct rpc_t;

/*
** *out = the calling thread's copy of the process's daemon credential. With
** mech_data the process credential is acquired (usage 2) when missing;
** without it, it must exist already (else EINVAL). The copy stays owned by
** the thread's RPC state.
*/
errinfo *get_gss_server_cred(void *ignored, const gsskrzmv1_mech_data *mech_data, gsskrzmv1_credential **out);

/* Releases the process's daemon credential and its lock (per-process clean-up). */
void gssglue_destroy(void);

/*
** HMAC-SHA1 keyed with key (keylen > 0 bytes) over seq as 4 bytes big-endian
** followed by msglen bytes of msg (may be null when msglen is 0). *out gets a
** malloc'ed buffer (the caller frees it with free) and *outlen its length (20).
*/
errinfo *cryptoiface_get_hmac(const void *key, size_t keylen, uint32_t seq, const void *msg, size_t msglen,
                              unsigned char **out, unsigned int *outlen);

/* Frees the HMAC context of t (null: the calling thread's) and clears the TLS error state. */
void cryptoiface_thread_cleanup(struct rpc_t *t);
