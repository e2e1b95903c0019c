/*
** Renewal of a store's secrets: a new master key wrapped under the passphrase
** with every item sealed again under it, the passphrase change built on that,
** and the salt of the passphrase key.
*/
#pragma once

#include "keycoffer/api/kcf_api.h"

#include <stdint.h>

struct store_state;

extern "C" {

/* A new master key for the store: every item, the wrapped key and each host's copy follow it. */
KCF_EXPORT int internal_kcf_reKey(kcf_store *store);
/* -3 for no passphrase; -53; -47 when it fails the policy; else as the re-key. */
KCF_EXPORT int internal_kcf_changePassphrase(kcf_store *store, const char *passphrase);
/* 64 random bytes into salt, the first never 0; recorded with setSaltIter unless fillOnly. */
KCF_EXPORT int internal_main_createRandomSalt(struct store_state *state, int fillOnly, unsigned char *salt);
/* Puts salt and 1,000,000 iterations into their entries and writes the store. */
KCF_EXPORT int setSaltIter(struct store_state *state, const unsigned char *salt);
/* Seals every item again under the key parked under the new-key entry: 0 or -17. */
KCF_EXPORT int internal_main_ReKeyKeycoffer(struct store_state *state);
}
