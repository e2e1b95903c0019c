/*
** Making and destroying a context's store_state record.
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

} // namespace

extern "C" {

int internal_main_createContext(void *context, store_state **out)
{
    auto *state = static_cast<store_state *>(calloc(1, sizeof(store_state)));
    if (!state) return -24;
    provider_version(state->stableValueVersion, sizeof state->stableValueVersion);
    cse_safeStrcpy(state->instanceNameVersion, sizeof state->instanceNameVersion, "1.0", 3);
    state->shareCount = 7;
    state->shareThreshold = 5;
    state->storeVersion = -1.0;
    state->minPassphraseLength = 9;
    state->maxPassphraseLength = 0;
    state->specialRequired = 1;
    state->digitAndLetterRequired = 1;
    state->mixedCaseRequired = 1;
    state->callbackUser = context;
    if (cse_createMutex(&state->lock) != 0) {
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
    if (state->wrappedKey) {
        zero(state->wrappedKey, state->wrappedKeyLength);
        free(state->wrappedKey);
    }
    pthread_mutex_t *lock = state->lock;
    zero(state, sizeof *state);
    free(state);
    if (lock) {
        cse_unlockMutex(lock);
        cse_deleteMutex(&lock);
    }
}

int internal_main_GetLastCtxError(store_state *state)
{
    if (!state) return 0;
    int error = state->lastError;
    state->lastError = 0;
    return error;
}

} // extern "C"
