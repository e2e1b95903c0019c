/*
** The one routine behind creating and opening a store, and its close: the
** record is bound to a file or to memory, the store is loaded or made, the
** master key is had once to prove the caller may use it, and a host whose
** stable values drifted gets its share block renewed.
*/
#pragma once

#include "keycoffer/api/kcf_api.h"

extern "C" {

/*
** openMode 0 opens an existing store, 1 creates one that must not exist, 2
** creates one reusing an existing file. Without passphrase only mode 0 of a
** file-backed store is allowed, through the host's stable values.
*/
KCF_EXPORT int internal_kcf_openEx(kcf_context *context, const char *path, const char *passphrase,
                                   int inMemory, int openMode, kcf_store **store);
/*
** A new store in path (empty: in memory only), replacing an existing file when
** replace is non-zero; -47 when the passphrase fails the policy.
*/
KCF_EXPORT int internal_kcf_create(kcf_context *context, const char *path, const char *passphrase,
                                   uint8_t replace, kcf_store **store);
/* Opens an existing store file, through the host's values when no passphrase is given. */
KCF_EXPORT int internal_kcf_open(kcf_context *context, const char *path, const char *passphrase,
                                 kcf_store **store);
/* Writes a pending share block, releases the file and frees the handle. */
KCF_EXPORT int internal_kcf_close(kcf_store *store);
/* 0 when the crypto module loads from directory and name; -58 not found; -48. */
KCF_EXPORT int internal_kcf_mount(void *context, const char *directory, const char *name, const char *option);
KCF_EXPORT int internal_kcf_dismount(void *context);
}
