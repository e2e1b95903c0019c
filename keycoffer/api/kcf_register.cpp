/*
** Registration of the caller's providers and of the crypto module.
*/
#include "keycoffer/api/kcf_register.h"

#include "keycoffer/api/kcf_crypto.h"
#include "keycoffer/api/kcf_settings.h"
#include "keycoffer/cse/cse_platform.h"

#include <cstring>

namespace
{

/* -72 without a context, -1 for a dead one; else the context's record. */
int state_of(kcf_context *context, store_state **state)
{
    if (!context) return KCF_NO_CONTEXT;
    void *cell = nullptr;
    if (getContextData(context, 0, &cell) != KCF_OK || !cell) return KCF_INVALID_ARGS;
    *state = static_cast<store_state *>(cell);
    return KCF_OK;
}

bool usable_version(const char *version)
{
    return version && *version;
}

} // namespace

extern "C" {

int internal_kcf_registerIOHandlers(kcf_context *context, kcf_ioInit_fn init, kcf_ioOpenLock_fn openLock,
                                    kcf_ioRead_fn read, kcf_ioFree_fn freeBuffer, kcf_ioWrite_fn write,
                                    kcf_ioRemove_fn remove, kcf_ioCloseUnlock_fn closeUnlock,
                                    kcf_ioRelease_fn release, kcf_ioInSync_fn inSync)
{
    store_state *state = nullptr;
    int status = state_of(context, &state);
    if (status != KCF_OK) return status;
    if (!init || !openLock || !read || !freeBuffer || !write || !remove || !closeUnlock || !release)
        return KCF_INVALID_ARGS;
    cse_lockMutex(state->lock);
    state->io =
        kcf_ioCallbacks{init, openLock, read, write, remove, closeUnlock, inSync, release, freeBuffer};
    cse_unlockMutex(state->lock);
    return KCF_OK;
}

int internal_kcf_registerStableValueProvider(kcf_context *context, const char *, const char *version,
                                             kcf_stableValuesGet_fn get, kcf_stableValuesFree_fn release)
{
    store_state *state = nullptr;
    int status = state_of(context, &state);
    if (status != KCF_OK) return status;
    if (!get || !release || !usable_version(version)) return KCF_INVALID_ARGS;
    cse_lockMutex(state->lock);
    state->getStableValues = get;
    state->freeStableValues = release;
    cse_safeStrcpy(state->stableValueVersion, sizeof state->stableValueVersion, version, strlen(version));
    cse_unlockMutex(state->lock);
    return KCF_OK;
}

int internal_kcf_registerSVInstanceNameProvider(kcf_context *context, const char *, const char *version,
                                                kcf_instanceNameGet_fn get, kcf_instanceNameFree_fn release)
{
    store_state *state = nullptr;
    int status = state_of(context, &state);
    if (status != KCF_OK) return status;
    if (!get || !release || !usable_version(version)) return KCF_INVALID_ARGS;
    cse_lockMutex(state->lock);
    state->getInstanceName = get;
    state->freeInstanceName = release;
    cse_safeStrcpy(state->instanceNameVersion, sizeof state->instanceNameVersion, version, strlen(version));
    cse_unlockMutex(state->lock);
    return KCF_OK;
}

int internal_kcf_registerCryptoProvider(kcf_context *context, const char *directory, const char *file,
                                        const char *provider, int fipsMode, int randomAlgorithm)
{
    store_state *state = nullptr;
    int status = state_of(context, &state);
    if (status != KCF_OK) return status;
    // The handles of a module registered before would outlive it.
    if (context->crypto) {
        cse_lockMutex(state->lock);
        internal_kcf_unloadCryptoProvider(context, state);
        cse_unlockMutex(state->lock);
    }
    lib_handle *module = nullptr;
    status = internal_kcf_loadCrypto(directory, file, provider, &module);
    if (status != KCF_CRYPTO_OK || !module) return status == KCF_CRYPTO_NOT_FOUND ? -58 : -48;
    setContextData(context, 2, module);
    status = internal_kcf_setFIPSmode(context, fipsMode);
    if (status != KCF_OK) return status;
    status = internal_kcf_setRandomAlgorithm(context, randomAlgorithm);
    if (status != KCF_OK) return status;

    cse_lockMutex(state->lock);
    state->cryptoProvider = module;
    int ignored = 0;
    state->hash = internal_kcf_createHash(module, &ignored);
    if (state->hash) state->random = internal_kcf_createRandom(module, &ignored);
    if (state->random) state->encode = internal_kcf_createEncode(module, &ignored);
    if (state->encode) state->encryption = internal_kcf_createEncryption(module, &ignored);
    if (!state->encryption) {
        internal_kcf_unloadCryptoProvider(context, state);
        cse_unlockMutex(state->lock);
        return KCF_CRYPTO_NOT_INITIALISED;
    }
    cse_unlockMutex(state->lock);
    return KCF_OK;
}

int internal_kcf_loadCrypto(const char *directory, const char *file, const char *provider,
                            lib_handle **module)
{
    if (!module) return KCF_CRYPTO_ARGUMENT;
    if (*module) return KCF_CRYPTO_OK;
    int status = KCF_CRYPTO_OK;
    *module = internal_crypto_loadCryptoModule(directory, file, provider, &status);
    if (!*module && status == KCF_CRYPTO_OK) status = KCF_CRYPTO_NOT_FOUND;
    return status;
}

int internal_kcf_closeCrypto(lib_handle **module)
{
    if (!module) return KCF_CRYPTO_NO_HANDLE;
    int status = internal_crypto_unloadCryptoModule(*module);
    *module = nullptr;
    return status;
}

int internal_kcf_initAms(pthread_mutex_t *mutex)
{
    return cse_initializeMutex(mutex);
}

int internal_kcf_freeAms(pthread_mutex_t *mutex)
{
    return cse_destroyMutex(mutex);
}

} // extern "C"
