/*
** A store's share thresholds and access mode, its one property and its
** identifier, and the writers of settings entries the library uses.
*/
#pragma once

#include "keycoffer/api/kcf_api.h"

#include <stdint.h>

struct store_state;
struct cse_byteArray;

extern "C" {

KCF_EXPORT int internal_kcf_getSSVMinThreshold(kcf_store *store, int32_t *value);
KCF_EXPORT int internal_kcf_getSSVMaxThreshold(kcf_store *store, int32_t *value);
/* Sets the stable values that must match (lower) and the shares made (upper), and writes the store. */
KCF_EXPORT int internal_kcf_setSSVThresholds(kcf_store *store, int32_t lower, int32_t upper);
KCF_EXPORT int internal_kcf_setSSVThreshold(kcf_store *store, int32_t lower);
/* 0, 1 or 2; -53 without the passphrase. */
KCF_EXPORT int internal_kcf_setKeycofferMode(kcf_store *store, uint32_t mode);
/* The access mode of a store file that is not open. */
KCF_EXPORT int internal_kcf_getKeycofferMode(kcf_context *context, const char *path, int32_t *mode);
/* "SV_PENDING": a new text "ON" or "OFF" (caller frees); -31 for any other name. */
KCF_EXPORT int internal_kcf_getKeycofferProperty(kcf_store *store, const char *name, char **value);
/* A new copy (caller frees) of the store path, "InMemoryOnly" in memory. */
KCF_EXPORT int internal_kcf_getKeycofferId(kcf_store *store, char **id);

/* Settings entries (hashed name, encoded text with its terminator): 0 or -24. */
KCF_EXPORT int internal_kcf_setNumericValue(struct store_state *state, int value, const char *name);
KCF_EXPORT int internal_kcf_setDNumericValue(struct store_state *state, const char *name, double value);
KCF_EXPORT int internal_kcf_setBAEntry(struct store_state *state, const struct cse_byteArray *bytes,
                                       const char *name);
}
