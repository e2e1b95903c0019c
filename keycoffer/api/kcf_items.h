/*
** The caller's named secrets: any bytes, turned into encoded text before they
** are sealed and back into bytes when read.
*/
#pragma once

#include "keycoffer/api/kcf_api.h"

#include <stdint.h>

extern "C" {

/* 0 with *found 1 or 0; another retrieval failure is returned with *found 0. */
KCF_EXPORT int internal_kcf_containsItem(kcf_store *store, const char *name, int32_t *found);
/* 0; -55 when the item exists; -1 for no name, no value or length 0. */
KCF_EXPORT int internal_kcf_createItem(kcf_store *store, const char *name, const void *value,
                                       uint32_t length);
/* 0; -31 when the item does not exist; otherwise as create. */
KCF_EXPORT int internal_kcf_updateItem(kcf_store *store, const char *name, const void *value,
                                       uint32_t length);
/* A new buffer (caller frees) of the item's bytes and one zero byte; the length excludes it. */
KCF_EXPORT int internal_kcf_retrieveItem(kcf_store *store, const char *name, unsigned char **value,
                                         uint32_t *length);
KCF_EXPORT int internal_kcf_getItemLength(kcf_store *store, const char *name, uint32_t *length);
/* Copies the item into *buffer when size is its length; -1 and nothing copied otherwise. */
KCF_EXPORT int internal_kcf_getItem(kcf_store *store, const char *name, uint32_t size,
                                    unsigned char **buffer);
/* 0; -1 for no name; -14 reserved; -31 no such item; the cache or write status. */
KCF_EXPORT int internal_kcf_removeItem(kcf_store *store, const char *name);
}
