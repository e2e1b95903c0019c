/*
** Import of another store's hosts and items into the open store.
*/
#pragma once

#include "keycoffer/api/kcf_api.h"
#include "keycoffer/core/store_state.h"

#include <stdint.h>

extern "C" {

/*
** Opens the source text with its passphrase, or with the stable values and
** instance name the callbacks give for the host it belongs to, brings it up
** from older versions, and copies its hosts and items (not its passphrase)
** into the destination, which is then written.
*/
KCF_EXPORT int internal_kcf_importData(kcf_store *store, const char *text, uint32_t length,
                                       const char *passphrase, kcf_stableValuesGet_fn getStableValues,
                                       kcf_stableValuesFree_fn freeStableValues,
                                       kcf_instanceNameGet_fn getInstanceName,
                                       kcf_instanceNameFree_fn freeInstanceName, const char *version);
}
