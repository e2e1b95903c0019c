/*
** The hosts that may open a store through their own stable values: further
** hosts are given a delayed copy of the master key, which each turns into its
** own protected copy at its first open.
*/
#pragma once

#include "keycoffer/api/kcf_api.h"

#include <stdint.h>

struct store_state;

extern "C" {

/* 0; -1; -24; -53 without the passphrase; -55 when the host has its entry; -46; -21. */
KCF_EXPORT int internal_kcf_addInstance(kcf_store *store, const char *host);
/* The status of internal_kcf_addInstance. */
KCF_EXPORT int internal_kcf_addInstanceEx(kcf_store *store, const char *host);
/* 0; -1; -24; -53; -31 when the list or the host's entry does not exist. */
KCF_EXPORT int internal_kcf_removeInstance(kcf_store *store, const char *host);
/* 0 with a new text (caller frees) of the host names joined by commas; -31 without a list. */
KCF_EXPORT int internal_kcf_listInstances(kcf_store *store, char **list);
/* The decoded names of an access-list value joined by commas (caller frees) and their count. */
KCF_EXPORT int internal_separateInstanceList(struct store_state *state, const char *value, uint32_t length,
                                             char **names, int *count);
}

/* Seals the delayed copy of every listed host that has not opened the store yet under key again. */
int kcf_resealDelayedHosts(struct store_state *state, const unsigned char *key);
