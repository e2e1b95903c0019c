/*
** The store's master key and its two protected forms: the wrapped key under
** the passphrase key with its MAC, and the share block whose Shamir shares
** the host's stable values protect, so that a store opens on its own host
** without a passphrase while enough of those values still match.
*/
#pragma once

#include "keycoffer/core/store_state.h"

#include <stdint.h>

/* Bytes of the master key, of a plain share and of a protected share. */
#define KCF_MASTER_KEY_BYTES 32
#define KCF_PLAIN_SHARE_BYTES 33
#define KCF_PROTECTED_SHARE_BYTES 41

extern "C" {

/* Fetches the host's values into the record (hashed with a non-empty version) and clips n and k. */
KCF_EXPORT int internal_main_RetrieveSVs(store_state *state, const char *version);
/* The hashed texts of count values in a new array of count + 1 (caller frees), or null with *status -24. */
KCF_EXPORT char **internal_main_hashSSVs(store_state *state, char **values, int count, int *status);
/* The plain shares whose check value matched, 33 bytes each (caller frees), or null with the last error. */
KCF_EXPORT unsigned char *internal_main_DecodeSFPShares(store_state *state, const unsigned char *block,
                                                        uint32_t *length);
/* The master key from the share block (caller wipes and frees), or null with the last error. */
KCF_EXPORT unsigned char *internal_main_GetSFPProtectedMstrKey(store_state *state, uint32_t *length);
/* Protects key for every host of the access list whose value list the store holds. */
KCF_EXPORT int internal_main_SVRecode(void *store, store_state *state, const unsigned char *key,
                                      uint32_t length);
/* The first n values joined with "," (caller frees); empty for n below 1. */
KCF_EXPORT char *internal_commaSeparatedSSVs(store_state *state, char **values);
/* A sample provider: "StableValue0" to "StableValue6". */
KCF_EXPORT int internal_getSSVS(const char *version, char ***values, int *count);

/* A new master key (every byte even), or null with last error -24. */
KCF_EXPORT unsigned char *internal_main_GenerateSecret(store_state *state, uint32_t *length);
/* A new master key with both protected forms and its entries, or null with the last error. */
KCF_EXPORT unsigned char *createSPF(store_state *state, uint32_t *length);
/* Rebuilds the share block, the sealed value list and, with a passphrase, the wrapped key and MAC. */
KCF_EXPORT int internal_main_CreateMetaData(store_state *state, const unsigned char *key, uint32_t length);
/* The master key by access mode (caller wipes and frees), or null with the reason in the last error. */
KCF_EXPORT unsigned char *internal_kcf_GetMstrKeyEx(store_state *state, uint32_t *length, int mode,
                                                    int create);
}
