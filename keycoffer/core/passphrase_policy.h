/*
** The passphrase policy of a context and of a store, and the complexity test
** every new passphrase must pass: length in characters, one of 32 fixed
** special characters, a digit and a letter, both cases, no white space.
*/
#pragma once

#include "keycoffer/api/kcf_api.h"
#include "keycoffer/core/store_state.h"

#include <stdint.h>

typedef struct kcf_passphrasePolicy {
    int32_t minimumLength;          /* fewest characters */
    int32_t maximumLength;          /* most characters; 0 no maximum */
    int32_t specialRequired;        /* 1: a special character */
    int32_t digitAndLetterRequired; /* 1: a digit and a letter */
    int32_t mixedCaseRequired;      /* 1: an upper-case and a lower-case letter */
} kcf_passphrasePolicy;

extern "C" {

/*
** 1 when passphrase passes policy, 0 when not; -1 for no policy or no memory;
** -2 when the passphrase does not convert to wide characters. Characters are
** classified in the environment's locale, set for this call's thread only.
*/
KCF_EXPORT int csp_verifyPassword(const char *passphrase, const kcf_passphrasePolicy *policy);
/* The 32 special characters. */
KCF_EXPORT const char *csp_getSpecialCharacters(void);
/* csp_verifyPassword with the record's policy. */
KCF_EXPORT int internal_main_checkPassphraseWithUserPolicy(store_state *state, const char *passphrase);
/* The context's policy for stores it creates: 0; -1 for a malformed policy or context; -38 while a store is
 * open. */
KCF_EXPORT int internal_kcf_setKeycofferPassphrasePolicy(kcf_context *context,
                                                         const kcf_passphrasePolicy *policy);
/* The open store's policy: 0; -1; -53 when the store was opened without its passphrase. */
KCF_EXPORT int internal_kcf_getKeycofferPassphrasePolicy(kcf_store *store, kcf_passphrasePolicy *policy);
/*
** Replaces the open store's policy and writes the store: 0; -1 for a
** malformed policy or handle; -53 when the store was opened without its
** passphrase; the cache check's or the write's status.
*/
KCF_EXPORT int internal_kcf_changeKeycofferPassphrasePolicy(kcf_store *store, const kcf_passphrasePolicy *policy);
}
