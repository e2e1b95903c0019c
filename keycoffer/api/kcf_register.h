/*
** What a caller registers with a context before it opens a store: its own
** file callbacks, the host's stable-value and instance-name providers, and
** the crypto module the store's four crypto handles are made from.
*/
#pragma once

#include "keycoffer/api/kcf_api.h"
#include "keycoffer/core/store_state.h"

#include <pthread.h>

extern "C" {

/*
** Installs nine file callbacks (free buffer comes fourth here); inSync may be
** null, every other one is required (-1). -72 without a context, -1 for an
** invalid one; 0.
*/
KCF_EXPORT int internal_kcf_registerIOHandlers(kcf_context *context, kcf_ioInit_fn init,
                                               kcf_ioOpenLock_fn openLock, kcf_ioRead_fn read,
                                               kcf_ioFree_fn freeBuffer, kcf_ioWrite_fn write,
                                               kcf_ioRemove_fn remove, kcf_ioCloseUnlock_fn closeUnlock,
                                               kcf_ioRelease_fn release, kcf_ioInSync_fn inSync);
/* Installs both callbacks and a copy of version (cut to 31 characters): 0; -1; -72 without a context. */
KCF_EXPORT int internal_kcf_registerStableValueProvider(kcf_context *context, const char *type,
                                                        const char *version, kcf_stableValuesGet_fn get,
                                                        kcf_stableValuesFree_fn release);
KCF_EXPORT int internal_kcf_registerSVInstanceNameProvider(kcf_context *context, const char *type,
                                                           const char *version, kcf_instanceNameGet_fn get,
                                                           kcf_instanceNameFree_fn release);
/*
** Loads <directory>/<file> (a canonical folder) and makes the store's hash,
** random, encode and encryption handles from it; a module registered before
** is unloaded first. 0; -72; -1 for an invalid context; -58 when the module
** cannot be loaded; -48 for any other load failure or a handle not made (the
** module is then unloaded); the setting's status when fipsMode or
** randomAlgorithm is refused (the module stays loaded).
*/
KCF_EXPORT int internal_kcf_registerCryptoProvider(kcf_context *context, const char *directory,
                                                   const char *file, const char *provider, int fipsMode,
                                                   int randomAlgorithm);
/* Loads the module into *module unless it already holds one: 0, or the loader's status (95 not found). */
KCF_EXPORT int internal_kcf_loadCrypto(const char *directory, const char *file, const char *provider,
                                       lib_handle **module);
/* Unloads *module and clears it; the loader's status. */
KCF_EXPORT int internal_kcf_closeCrypto(lib_handle **module);
/* A recursive mutex in the caller's memory, and its end. */
KCF_EXPORT int internal_kcf_initAms(pthread_mutex_t *mutex);
KCF_EXPORT int internal_kcf_freeAms(pthread_mutex_t *mutex);
}
