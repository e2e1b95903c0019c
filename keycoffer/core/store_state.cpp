/*
** Making and destroying a context's store_state record, its defaults, and
** the check of the item names callers choose.
*/
#include "keycoffer/core/store_state.h"

#include "keycoffer/api/kcf_api.h"
#include "keycoffer/cse/cse_platform.h"

#include <cstdlib>
#include <cstring>

namespace
{

void zero(void *p, size_t n)
{
    volatile unsigned char *v = static_cast<volatile unsigned char *>(p);
    for (size_t i = 0; i < n; i++)
        v[i] = 0;
}

/* The library version up to its third dot; empty with fewer than two dots. */
void provider_version(char *out, size_t size)
{
    const char *version = keycoffer_getVersionString();
    int dots = 0;
    size_t cut = strlen(version);
    for (size_t i = 0; version[i]; i++)
        if (version[i] == '.' && ++dots == 3) {
            cut = i;
            break;
        }
    out[0] = '\0';
    if (dots >= 2) cse_safeStrcpy(out, size, version, cut);
}

bool begins_with(const char *text, const char *prefix)
{
    return strncmp(text, prefix, strlen(prefix)) == 0;
}

} // namespace

extern "C" {

int internal_kcf_cbGetStableValues(void *, const char *, const char *, char ***, int *)
{
    return -70;
}

int internal_kcf_cbGetStableValuesWithKCVersion(void *, const char *, const char *, char ***, int *)
{
    return -70;
}

int internal_kcf_cbFreeSVs(void *, char **values, int count)
{
    internal_freeSSVS(values, count);
    return 0;
}

int internal_kcf_cbGetSVInstanceName(void *, const char *, const char *, char **, uint32_t *)
{
    return -71;
}

void internal_freeSSVS(char **values, int count)
{
    if (!values) return;
    for (int i = 0; i < count; i++)
        if (values[i]) {
            zero(values[i], strlen(values[i]));
            free(values[i]);
        }
    free(values);
}

void internal_main_SetDefaultHandlers(store_state *state)
{
    state->io =
        kcf_ioCallbacks{internal_kcf_cbIOInit,        internal_kcf_cbOpenLock,  internal_kcf_cbRead,
                        internal_kcf_cbWrite,         internal_kcf_cbRemove,    internal_kcf_cbCloseUnlock,
                        internal_kcf_cbIsCacheInSync, internal_kcf_cbIORelease, internal_kcf_cbFree};
    state->getStableValues = internal_kcf_cbGetStableValues;
    state->freeStableValues = internal_kcf_cbFreeSVs;
    state->getInstanceName = internal_kcf_cbGetSVInstanceName;
    state->freeInstanceName = internal_kcf_cbFree;
    state->shareCount = 7;
    state->shareThreshold = 5;
    provider_version(state->stableValueVersion, sizeof state->stableValueVersion);
    cse_safeStrcpy(state->instanceNameVersion, sizeof state->instanceNameVersion, "1.0", 3);
}

int internal_main_createContext(void *context, store_state **out)
{
    auto *state = static_cast<store_state *>(calloc(1, sizeof(store_state)));
    if (!state) return -24;
    internal_main_SetDefaultHandlers(state);
    state->storeVersion = -1.0;
    state->minPassphraseLength = 9;
    state->maxPassphraseLength = 0;
    state->specialRequired = 1;
    state->digitAndLetterRequired = 1;
    state->mixedCaseRequired = 1;
    state->callbackUser = context;
    if (internal_kcf_mapCreate(&state->entryMap, KCF_MAP_CAPACITY) != 0) {
        free(state);
        return -24;
    }
    if (cse_createMutex(&state->lock) != 0) {
        internal_kcf_mapDestroy(&state->entryMap);
        free(state->lock);
        free(state);
        return -24;
    }
    if (out)
        *out = state;
    else
        setContextData(static_cast<kcf_context *>(context), 0, state);
    return 0;
}

void internal_main_deleteContext(store_state *state)
{
    if (!state) return;
    internal_freeSSVS(state->stableValues, state->stableValuesLength);
    if (state->shareBlock) {
        zero(state->shareBlock, state->shareBlockLength);
        free(state->shareBlock);
    }
    if (state->wrappedKey) {
        zero(state->wrappedKey, state->wrappedKeyLength);
        free(state->wrappedKey);
    }
    internal_kcf_mapDestroy(&state->entryMap);
    pthread_mutex_t *lock = state->lock;
    zero(state, sizeof *state);
    free(state);
    if (lock) {
        cse_unlockMutex(lock);
        cse_deleteMutex(&lock);
    }
}

void internal_main_unlockContext(store_state **cell)
{
    if (cell && *cell) cse_unlockMutex((*cell)->lock);
}

void internal_main_ReleaseFileLock(store_state *state)
{
    if (!state || !state->fileLock) return;
    if (state->io.closeUnlock) state->io.closeUnlock(state->fileHandle);
    state->fileLock = 0;
}

int internal_main_GetLastCtxError(store_state *state)
{
    if (!state) return 0;
    int error = state->lastError;
    state->lastError = 0;
    return error;
}

int internal_main_ValidateFieldName(const char *name)
{
    if (!name || !*name) return KCF_INVALID_ARGS;
    if (strcmp(name, KCF_ENTRY_OLD_SHARE_BLOCK) == 0 || strcmp(name, KCF_ENTRY_WRAPPED_KEY) == 0 ||
        strcmp(name, KCF_ENTRY_KEY_MAC) == 0)
        return -14;
    if (begins_with(name, KCF_ENTRY_STABLE_VALUES_PREFIX) || begins_with(name, KCF_ENTRY_SHARES_PREFIX))
        return -14;
    return KCF_OK;
}

} // extern "C"
