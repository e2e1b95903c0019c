/*
** Store settings of the interface: thresholds, access mode, property and identifier.
*/
#include "keycoffer/api/kcf_properties.h"

#include "keycoffer/api/kcf_crypto.h"
#include "keycoffer/api/kcf_trace.h"
#include "keycoffer/core/map_text.h"
#include "keycoffer/core/store_file.h"
#include "keycoffer/core/store_keys.h"
#include "keycoffer/core/store_state.h"
#include "keycoffer/cse/cse_bytearray.h"
#include "keycoffer/cse/cse_platform.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace
{

store_state *locked_record(kcf_store *store)
{
    void *cell = nullptr;
    if (getKeycofferData(store, 3, &cell) != KCF_OK || !cell) return nullptr;
    auto *state = static_cast<store_state *>(cell);
    cse_lockMutex(state->lock);
    return state;
}

int put_text(store_state *state, const char *name, const void *bytes, uint32_t length)
{
    int status = 0;
    uint32_t textLength = 0;
    char *text = internal_kcf_encode(state->encode, bytes, length, &textLength, &status);
    if (!text) return KCF_NO_MEMORY;
    int handle = internal_kcf_mapSetEntry(&state->entryMap, name, text, strlen(text) + 1, 0, state->encode,
                                          state->cryptoProvider, state->hash);
    free(text);
    return handle > 0 ? KCF_OK : KCF_NO_MEMORY;
}

int get_threshold(kcf_store *store, int32_t *value, bool upper)
{
    KCF_TRACE("kcf_getSSVThresholds", "Entering");
    store_state *state = locked_record(store);
    if (!state || !value) {
        if (state) cse_unlockMutex(state->lock);
        return KCF_INVALID_ARGS;
    }
    int status = KCF_OK;
    if (state->passphraseGiven != 1) {
        status = -53;
    } else {
        *value = upper ? state->shareCount : state->shareThreshold;
        KCF_TRACE("internal_kcf_setSSVThresholds", upper ? " upper = %d " : " lower = %d ", *value);
    }
    cse_unlockMutex(state->lock);
    return status;
}

/* Steps shared by both threshold setters once the checks passed; the record is locked. */
int apply_thresholds(store_state *state, int32_t lower, int32_t upper, bool both)
{
    int status = state->inMemory ? KCF_OK : internal_main_UpdateCache(state, 1, nullptr);
    if (status != KCF_OK) return status;
    uint32_t keyLength = 0;
    unsigned char *key = internal_main_GetSFPProtectedMstrKey(state, &keyLength);
    if (!key) {
        status = internal_main_GetLastCtxError(state);
        internal_main_ReleaseFileLock(state);
        return status ? status : -2;
    }
    if (both) state->shareCount = upper;
    state->shareThreshold = lower;
    status = internal_main_CreateMetaData(state, key, keyLength);
    kcf_freeWiped(key, keyLength);
    if (status != KCF_OK) {
        state->lastError = status;
        internal_main_ReleaseFileLock(state);
        return status;
    }
    status = internal_kcf_setNumericValue(state, lower, KCF_ENTRY_SHARE_THRESHOLD);
    if (status == KCF_OK && both) status = internal_kcf_setNumericValue(state, upper, KCF_ENTRY_SHARE_COUNT);
    if (status != KCF_OK) {
        internal_main_ReleaseFileLock(state);
        return status;
    }
    return internal_main_UpdateKeyCoffer(state);
}

} // namespace

extern "C" {

int internal_kcf_setNumericValue(store_state *state, int value, const char *name)
{
    if (!state || !name) return KCF_INVALID_ARGS;
    char text[16];
    int n = snprintf(text, sizeof text, "%d", value);
    return put_text(state, name, text, static_cast<uint32_t>(n));
}

int internal_kcf_setDNumericValue(store_state *state, const char *name, double value)
{
    if (!state || !name) return KCF_INVALID_ARGS;
    char text[16];
    int n = snprintf(text, sizeof text, "%f", value);
    if (n < 0 || n >= static_cast<int>(sizeof text)) return KCF_NO_MEMORY;
    return put_text(state, name, text, static_cast<uint32_t>(n));
}

int internal_kcf_setBAEntry(store_state *state, const cse_byteArray *bytes, const char *name)
{
    if (!state || !name || !bytes || !bytes->data) return KCF_INVALID_ARGS;
    return put_text(state, name, bytes->data, static_cast<uint32_t>(bytes->length));
}

int internal_kcf_getSSVMinThreshold(kcf_store *store, int32_t *value)
{
    return get_threshold(store, value, false);
}

int internal_kcf_getSSVMaxThreshold(kcf_store *store, int32_t *value)
{
    return get_threshold(store, value, true);
}

int internal_kcf_setSSVThresholds(kcf_store *store, int32_t lower, int32_t upper)
{
    const char *self = "internal_kcf_setSSVThresholds";
    KCF_TRACE(self, "Entering");
    if (lower > upper || upper < 1) return KCF_INVALID_ARGS;
    store_state *state = locked_record(store);
    if (!state) return KCF_INVALID_ARGS;
    int status = KCF_OK;
    if (state->open != 1)
        status = -28;
    else if (upper > state->stableValueCount)
        status = KCF_INVALID_ARGS;
    else if (state->passphraseGiven != 1)
        status = -53;
    else
        status = apply_thresholds(state, lower, upper, true);
    cse_unlockMutex(state->lock);
    KCF_TRACE(self, "Exiting with code: %d", status);
    return status;
}

int internal_kcf_setSSVThreshold(kcf_store *store, int32_t lower)
{
    const char *self = "internal_kcf_setSSVThreshold";
    KCF_TRACE(self, "Entering");
    store_state *state = locked_record(store);
    if (!state) return KCF_INVALID_ARGS;
    int status = KCF_OK;
    if (state->passphraseGiven != 1)
        status = -53;
    else if (lower < 1 || lower > state->shareCount)
        status = KCF_INVALID_ARGS;
    else if (state->open != 1)
        status = -28;
    else
        status = apply_thresholds(state, lower, state->shareCount, false);
    cse_unlockMutex(state->lock);
    KCF_TRACE(self, "Exiting with code: %d", status);
    return status;
}

int internal_kcf_setKeycofferMode(kcf_store *store, uint32_t mode)
{
    const char *self = "internal_kcf_setKeycofferMode";
    KCF_TRACE(self, "Entering");
    store_state *state = locked_record(store);
    if (!state) return KCF_INVALID_ARGS;
    int status = KCF_OK;
    if (state->passphraseGiven != 1)
        status = -53;
    else if (mode > 2)
        status = KCF_INVALID_ARGS;
    else if (!state->inMemory)
        status = internal_main_UpdateCache(state, 1, nullptr);
    if (status == KCF_OK && static_cast<int32_t>(mode) != state->accessMode) {
        status = internal_kcf_setNumericValue(state, static_cast<int>(mode), KCF_ENTRY_ACCESS_MODE);
        if (status == KCF_OK) {
            state->accessMode = static_cast<int32_t>(mode);
            status = internal_main_UpdateKeyCoffer(state);
            if (status != KCF_OK) KCF_TRACE(self, "Exiting with error: %d", status);
        }
    }
    internal_main_ReleaseFileLock(state);
    cse_unlockMutex(state->lock);
    KCF_TRACE(self, "Exiting with code: %d", status);
    return status;
}

int internal_kcf_getKeycofferMode(kcf_context *context, const char *path, int32_t *mode)
{
    const char *self = "internal_kcf_getKeycofferMode";
    KCF_TRACE(self, "Entering");
    if (!context) return KCF_NO_CONTEXT;
    if (!path || !*path) return KCF_INVALID_ARGS;
    void *cell = nullptr;
    if (getContextData(context, 0, &cell) != KCF_OK || !cell) return KCF_INVALID_ARGS;
    auto *state = static_cast<store_state *>(cell);
    cse_lockMutex(state->lock);
    void *io = nullptr;
    int status = state->io.init(path, context, KCF_IO_MUST_EXIST, &io);
    if (status == 1)
        status = -45;
    else if (status == 9)
        status = -44;
    else if (status != 0)
        status = -28;
    bool locked = false;
    char *buffer = nullptr;
    uint32_t length = 0;
    if (status == KCF_OK) {
        status = state->io.openLock(io, 1);
        locked = status == KCF_OK;
    }
    if (status == KCF_OK) status = state->io.read(io, &buffer, &length);
    const bool empty = status == -35 || (status == KCF_OK && length == 0);
    if (status == -35) status = KCF_OK;
    // The store read here is not the one this context may have open: a map of its own keeps them apart.
    kcf_map *map = nullptr;
    if (status == KCF_OK && internal_kcf_mapCreate(&map, KCF_MAP_CAPACITY) != 0) status = KCF_NO_MEMORY;
    if (status == KCF_OK && !empty) {
        double version = 0;
        const double expected = state->storeVersion > 0 ? state->storeVersion : KCF_STORE_VERSION;
        status = internal_kcf_loadMapFromBuffer(state->encode, state->cryptoProvider, state->hash, &map,
                                                buffer, length, &version, expected, KCF_STORE_VERSION);
        if (status == -35) status = KCF_OK;
    }
    if (buffer && length > 0 && state->io.freeBuffer)
        state->io.freeBuffer(state->callbackUser, buffer, length);
    if (locked) state->io.closeUnlock(io);
    if (io && state->io.release) state->io.release(io);
    if (status == KCF_OK && mode) {
        int read = 0;
        *mode = internal_readIntegerEntry(state->encode, state->cryptoProvider, state->hash, &map,
                                          KCF_ENTRY_ACCESS_MODE, 0, &read);
    }
    internal_kcf_mapDestroy(&map);
    cse_unlockMutex(state->lock);
    KCF_TRACE(self, "Exiting with code: %d", status);
    return status;
}

int internal_kcf_getKeycofferProperty(kcf_store *store, const char *name, char **value)
{
    const char *self = "internal_kcf_getKeycofferProperty";
    KCF_TRACE(self, "Entering");
    store_state *state = locked_record(store);
    if (!state) return KCF_INVALID_ARGS;
    int status = KCF_OK;
    if (!name || !value)
        status = KCF_INVALID_ARGS;
    else if (strcmp(name, "SV_PENDING") != 0)
        status = -31;
    else if (!(*value = strdup(state->stableValuesPending ? "ON" : "OFF")))
        status = KCF_NO_MEMORY;
    cse_unlockMutex(state->lock);
    KCF_TRACE(self, "Exiting with code: %d", status);
    return status;
}

int internal_kcf_getKeycofferId(kcf_store *store, char **id)
{
    const char *self = "internal_kcf_getKeycofferId";
    KCF_TRACE(self, "Entering");
    store_state *state = locked_record(store);
    if (!state) return KCF_INVALID_ARGS;
    int status = KCF_OK;
    if (!id) {
        status = KCF_INVALID_ARGS;
    } else if (!(*id = strdup(state->inMemory ? "InMemoryOnly" : state->storePath))) {
        status = KCF_NO_MEMORY;
        state->lastError = status;
    }
    cse_unlockMutex(state->lock);
    KCF_TRACE(self, "Exiting with code: %d", status);
    return status;
}

} // extern "C"
