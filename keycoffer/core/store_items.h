/*
** Items: named secrets sealed under the master key with a hash of their data,
** stored under their hashed names, and the reading of items of the first
** store format for import.
*/
#pragma once

#include "keycoffer/core/store_state.h"

#include <stdint.h>

extern "C" {

/* Seals data under name and writes the store: 0, or why not (the file is then unchanged). */
KCF_EXPORT int internal_main_Store(store_state *state, const char *name, const void *data, uint32_t length);
/* The opened data (caller wipes and frees; zero-terminated) and its length. */
KCF_EXPORT int internal_main_Retrieve(store_state *state, const char *name, unsigned char **data,
                                      uint32_t *length, void *unused);
/* The stored value of data: sealed under key, or under the master key when key is null. */
KCF_EXPORT int internal_main_encodeDataBuffer(store_state *state, const char *hashedName, const void *data,
                                              uint32_t length, char **value, uint32_t *valueLength,
                                              const unsigned char *key, uint32_t keyLength);
/* The data of a stored value (caller wipes and frees). */
KCF_EXPORT int internal_main_decodeDataBuffer(store_state *state, const char *value, uint32_t valueLength,
                                              unsigned char **data, uint32_t *length);
/* A plain block's type mark: *prefix becomes 2 for "T:" or "B:" in front of the data. 0. */
KCF_EXPORT int getPrefixLength(const unsigned char *block, uint32_t length, uint32_t *prefix);
/* The data of an item of the first store format. */
KCF_EXPORT int internal_main_Retrieve_1x(store_state *state, const char *value, uint32_t valueLength,
                                         unsigned char **data, uint32_t *length);
}

/* The data of a stored value sealed under key (the master key when key is null). */
int kcf_decodeDataBufferWith(store_state *state, const char *value, uint32_t valueLength,
                             const unsigned char *key, unsigned char **data, uint32_t *length);
