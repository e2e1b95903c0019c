/*
** Open, create and close of a store.
*/
#include "keycoffer/api/kcf_open.h"

#include "keycoffer/api/kcf_crypto.h"
#include "keycoffer/api/kcf_rekey.h"
#include "keycoffer/api/kcf_trace.h"
#include "keycoffer/core/map_text.h"
#include "keycoffer/core/passphrase_policy.h"
#include "keycoffer/core/store_file.h"
#include "keycoffer/core/store_items.h"
#include "keycoffer/core/store_keys.h"
#include "keycoffer/crypto/crypto_module.h"
#include "keycoffer/cse/cse_platform.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace
{

// Opens, creates and closes stores on the one record that a context owns. An open loads or
// initialises that record, gathers the host's stable values, recovers the master key and renews
// the share block when the values or the passphrase call for it. The order matters, because each
// step reads fields that the one before has set. When another process holds the file during a
// plain open, the renewal is only marked as pending, and close carries it out before it lets the
// file go.
const char *const k_open = "internal_kcf_openEx";

/* What a store created in a context that held another one must not carry over. */
void forget_store(store_state *state)
{
    internal_kcf_mapClear(&state->entryMap);
    kcf_freeWiped(state->shareBlock, state->shareBlockLength);
    state->shareBlock = nullptr;
    state->shareBlockLength = 0;
    kcf_freeWiped(state->wrappedKey, state->wrappedKeyLength);
    state->wrappedKey = nullptr;
    state->wrappedKeyLength = 0;
    kcf_wipe(state->mac, sizeof state->mac);
    state->macLength = 0;
    kcf_wipe(state->salt, sizeof state->salt);
    // A negative version marks the record as not loaded. open_store later turns it into
    // KCF_STORE_VERSION, so a version left from the former store would make its checks judge the
    // wrong store.
    state->storeVersion = -1.0;
    state->accessMode = 0;
    // A pending mark left set would make close write a renewal that belongs to the former store.
    state->stableValuesPending = 0;
    state->stableValuesChanged = 0;
}

void set_instance_key(store_state *state)
{
    // Cleared first, so that a failing name callback leaves an empty key instead of the one from
    // an earlier open.
    state->instanceKey[0] = '\0';
    char *name = nullptr;
    uint32_t length = 0;
    if (state->getInstanceName(state->callbackUser, "SYSTEM", state->instanceNameVersion, &name, &length) !=
            0 ||
        !name)
        return;
    // Lower-casing makes the entry independent of how the host spells its name: "SRV-A" and
    // "srv-a" share one. It is done in place and keeps the length, which freeInstanceName is given
    // afterwards.
    for (char *c = name; *c; c++)
        *c = static_cast<char>(tolower(static_cast<unsigned char>(*c)));
    std::string key = std::string(KCF_ENTRY_SHARES_PREFIX) + name;
    cse_safeStrcpy(state->instanceKey, sizeof state->instanceKey, key.c_str(), key.size());
    state->freeInstanceName(state->callbackUser, name, length);
}

/* Shares of the host's values that match the share block. */
int matching_shares(store_state *state)
{
    if (!state->shareBlock) return 0;
    uint32_t length = 0;
    unsigned char *plain = internal_main_DecodeSFPShares(state, state->shareBlock, &length);
    // Shares that do not match are an answer here, not a failure, so the error that decoding may
    // have left is cleared. Otherwise a later step could report it as its own.
    state->lastError = 0;
    kcf_freeWiped(plain, length);
    // The decoded shares lie end to end with a fixed size, so the length gives their count: a
    // length of 3 * KCF_PLAIN_SHARE_BYTES means 3 matches, and no output means 0.
    return static_cast<int>(length / KCF_PLAIN_SHARE_BYTES);
}

/*
** The load let the file go before this write: under the exclusive lock what
** another process wrote since is read first, and the renewed block made again
** on it, so that the write loses none of it.
*/
int write_renewed(store_state *state, const unsigned char *key, uint32_t keyLength, bool version)
{
    bool reloaded = false;
    int status = kcf_updateCache(state, 1, nullptr, &reloaded);
    if (status != KCF_OK) return status;
    // Without a reload, the block the caller made is still in the record and can be written as it
    // is. A reload has replaced it with the file's content, so the block, and with version also
    // the stable value version, must be made again.
    if (reloaded) {
        status = internal_main_CreateMetaData(state, key, keyLength);
        if (status == KCF_OK && version) status = internal_main_writeSVVersion(state);
        if (status != KCF_OK) {
            internal_main_ReleaseFileLock(state);
            return status;
        }
    }
    return internal_main_UpdateKeyCoffer(state);
}

/*
** The renewal open could not write: others wrote in the meantime, so their
** store is read first under the exclusive lock and the block renewed on it
** (the key from the file's block with the values the host has now).
*/
int write_pending(store_state *state)
{
    bool reloaded = false;
    int status = kcf_updateCache(state, 1, nullptr, &reloaded);
    if (status != KCF_OK) return status;
    if (reloaded) {
        uint32_t length = 0;
        // The key itself is not needed: fetching it is what renews the block, and the bytes are
        // wiped at once. When no error was recorded for a missing key, -2 is returned, so that the
        // failure does not look like success.
        unsigned char *key = internal_main_GetSFPProtectedMstrKey(state, &length);
        if (!key) {
            status = internal_main_GetLastCtxError(state);
            internal_main_ReleaseFileLock(state);
            return status ? status : -2;
        }
        kcf_freeWiped(key, length);
    }
    return internal_main_UpdateKeyCoffer(state);
}

int open_store(store_state *state, const char *path, const char *passphrase, int inMemory, int openMode)
{
    // Mode 0 opens an existing store, while 1 and 2 create one. The old store's fields must go
    // before the new path, passphrase and entries are set below.
    const bool create = openMode == 1 || openMode == 2;
    if (create) forget_store(state);
    if (!inMemory) {
        cse_safeStrcpy(state->storePath, sizeof state->storePath, path, strlen(path));
        state->inMemory = 0;
        int status = state->io.init(path, state->callbackUser, openMode, &state->fileHandle);
        if (status != KCF_OK) return status;
    } else {
        state->inMemory = 1;
        cse_safeStrcpy(state->storePath, sizeof state->storePath, "InMemoryOnly", 12);
    }
    // The passphrase is kept in the record only while the open needs it. The end of this function
    // wipes it, and internal_kcf_openEx does so after an early return.
    kcf_wipe(state->passphrase, sizeof state->passphrase);
    state->passphraseGiven = 0;
    if (passphrase && *passphrase) {
        cse_safeStrcpy(state->passphrase, sizeof state->passphrase, passphrase, strlen(passphrase));
        state->passphraseGiven = 1;
    }
    set_instance_key(state);
    state->fileLock = 0;

    int status = KCF_OK;
    double loaded = -1.0;
    if (!create && !inMemory) {
        status = internal_main_UpdateCache(state, 0, &loaded);
    } else if (create) {
        char text[64];
        kcf_formatVersion(KCF_STORE_VERSION, text, sizeof text);
        status = kcf_putEncoded(state, KCF_ENTRY_STORE_VERSION, text, static_cast<uint32_t>(strlen(text)),
                                KCF_NO_MEMORY);
        // The policy set in the context is written into the new store as entries of its own, so
        // that it stays with the store. The first failing entry sets the status, and the others
        // are then not put.
        const struct {
            const char *name;
            int value;
        } policy[] = {{KCF_ENTRY_MIN_LENGTH, state->minPassphraseLength},
                      {KCF_ENTRY_MAX_LENGTH, state->maxPassphraseLength},
                      {KCF_ENTRY_SPECIAL_REQUIRED, state->specialRequired},
                      {KCF_ENTRY_DIGIT_LETTER_REQUIRED, state->digitAndLetterRequired},
                      {KCF_ENTRY_MIXED_CASE_REQUIRED, state->mixedCaseRequired}};
        for (const auto &p : policy) {
            int n = snprintf(text, sizeof text, "%d", p.value);
            if (status == KCF_OK)
                status = kcf_putEncoded(state, p.name, text, static_cast<uint32_t>(n), KCF_NO_MEMORY);
        }
    }
    if (status != KCF_OK) return status;
    // A version at or above the current one must be the one the load reported. A store being
    // created still has -1.0 here and passes.
    if (state->storeVersion >= KCF_STORE_VERSION && state->storeVersion != loaded) return -60;

    char *version = create ? strdup(state->stableValueVersion) : internal_main_readSVVersion(state);
    // A store that names no version of the stable values is opened with the context's.
    if (!version) version = strdup(state->stableValueVersion);
    if (!version) return KCF_NO_MEMORY;
    status = internal_main_RetrieveSVs(state, version);
    // The values are first fetched in the version the store was sealed with, since only those can
    // open its key. With "2" in the store and "3" in the context, "2" opens the key, and the step
    // further down fetches "3" and seals the block anew. A store being created starts with the
    // context's version and does not migrate.
    const bool migrate = strcmp(version, state->stableValueVersion) != 0;
    free(version);
    if (status != KCF_OK) return status;

    if (state->storeVersion < 0) state->storeVersion = KCF_STORE_VERSION;
    if (state->storeVersion != KCF_STORE_VERSION) return -39;
    // Access modes 1 and 2 cannot do without a passphrase, so the open stops before it tries to
    // get the key.
    if (!state->passphrase[0] && (state->accessMode == 1 || state->accessMode == 2)) return -47;
    if (create) {
        // Every new store derives its keys with a salt of its own, never with the defaults.
        if (!state->random) return -48;
        // Salt and iteration count must be set before the key is fetched below, because the
        // derivation uses them.
        status = internal_main_createRandomSalt(state, 1, state->salt);
        if (status != KCF_OK) return status;
        state->iterations = 1000000;
    }
    uint32_t keyLength = 0;
    unsigned char *key = internal_kcf_GetMstrKeyEx(state, &keyLength, state->accessMode, create ? 1 : 0);
    if (!key) {
        int error = internal_main_GetLastCtxError(state);
        return error ? error : -2;
    }
    state->passphraseChange = 0;

    if (state->passphraseGiven || state->stableValuesChanged) {
        // When every share still matches and no value changed, the block is good as it stands and
        // the file is not written. With a shareCount of 6 and 5 matches, it is made again while
        // the key is at hand.
        if (state->shareBlock && matching_shares(state) == state->shareCount && !state->stableValuesChanged) {
            state->stableValuesPending = 0;
        } else {
            status = internal_main_CreateMetaData(state, key, keyLength);
            // A new store has no content of others to keep and is written directly. An existing
            // one goes through write_renewed, which first reads what changed since the load.
            if (status == KCF_OK)
                status = create ? internal_main_UpdateKeyCoffer(state)
                                : write_renewed(state, key, keyLength, false);
            // The key is already open, so a plain open can succeed without the write. Creating a
            // store has no such way out, and there -43 is returned.
            if (status == -43 && openMode == 0) {
                // Another process holds the file: close writes the renewed block.
                state->stableValuesPending = 1;
                status = KCF_OK;
            }
        }
    }
    if (status == KCF_OK && migrate) {
        // The new values must be in the record before the block is made, or it would be sealed
        // with the old ones. The version entry changes with the block, since the next open reads
        // it to choose the values.
        status = internal_main_RetrieveSVs(state, state->stableValueVersion);
        if (status == KCF_OK) status = internal_main_CreateMetaData(state, key, keyLength);
        if (status == KCF_OK) status = internal_main_writeSVVersion(state);
        if (status == KCF_OK && !create) status = write_renewed(state, key, keyLength, true);
    }
    kcf_freeWiped(key, keyLength);
    if (status != KCF_OK) return status;
    if (create) {
        status = internal_main_writeSVVersion(state);
        if (status == KCF_OK) status = internal_main_UpdateKeyCoffer(state);
        if (status != KCF_OK) return status;
    }
    // The passphrase is stored as a sealed item with its terminating zero, under a name that
    // import_items skips. This is done last because sealing needs the finished key material.
    if (state->passphrase[0] && create)
        status = internal_main_Store(state, KCF_ENTRY_PASSPHRASE, state->passphrase,
                                     static_cast<uint32_t>(strlen(state->passphrase) + 1));
    kcf_wipe(state->passphrase, sizeof state->passphrase);
    return status;
}

} // namespace

extern "C" {

int internal_kcf_openEx(kcf_context *context, const char *path, const char *passphrase, int inMemory,
                        int openMode, kcf_store **store)
{
    KCF_TRACE(k_open, "Entering");
    if (!store) return KCF_INVALID_ARGS;
    *store = nullptr;
    if (!inMemory && !path) return KCF_INVALID_ARGS;
    const bool hasPassphrase = passphrase && *passphrase;
    // Without a file there are no stored shares to open, and a new store has none yet, so both
    // cases need a passphrase. Only a plain open of a file may leave it out.
    if (!hasPassphrase && (inMemory || openMode == 1 || openMode == 2)) return KCF_INVALID_ARGS;
    if (openMode < 0 || openMode > 2) return KCF_INVALID_ARGS;
    void *cell = nullptr;
    if (getContextData(context, 0, &cell) != KCF_OK || !cell) return KCF_INVALID_ARGS;
    if (!context->crypto) return KCF_CRYPTO_NOT_INITIALISED;
    auto *state = static_cast<store_state *>(cell);
    cse_lockMutex(state->lock);
    int status = open_store(state, path, passphrase, inMemory, openMode);
    kcf_store *handle = nullptr;
    if (status == KCF_OK) {
        handle = createKeycofferHandle();
        if (!handle) status = KCF_NO_MEMORY;
    }
    // The handle only refers to things: the file handle, the path and the context. The record
    // stays with the context and outlives the handle.
    if (status == KCF_OK) status = setKeycofferData(handle, 0, state->fileHandle);
    if (status == KCF_OK)
        status = setKeycofferData(handle, 1, const_cast<char *>(inMemory ? "InMemoryOnly" : path));
    if (status == KCF_OK) status = setKeycofferData(handle, 2, context);
    // Failures at any point after the lock end here. The file handle is cleared once released, so
    // that a later open or close does not meet the old one.
    if (status != KCF_OK) {
        kcf_wipe(state->passphrase, sizeof state->passphrase);
        internal_main_ReleaseFileLock(state);
        if (!state->inMemory && state->fileHandle && state->io.release) state->io.release(state->fileHandle);
        state->fileHandle = nullptr;
        if (handle) freeKeycofferHandle(handle);
        cse_unlockMutex(state->lock);
        KCF_TRACE(k_open, "Exiting with code: %d", status);
        return status;
    }
    state->open = 1;
    *store = handle;
    cse_unlockMutex(state->lock);
    KCF_TRACE(k_open, "Exiting with code: %d", 0);
    return KCF_OK;
}

int internal_kcf_create(kcf_context *context, const char *path, const char *passphrase, uint8_t replace,
                        kcf_store **store)
{
    const char *self = "internal_kcf_create";
    if (store) *store = nullptr;
    if (!store || !path || !passphrase) return KCF_INVALID_ARGS;
    int verdict = 0;
    if (context) {
        void *cell = nullptr;
        if (getContextData(context, 0, &cell) != KCF_OK || !cell) return KCF_INVALID_ARGS;
        auto *state = static_cast<store_state *>(cell);
        // The lock covers only the policy check and is given back before internal_kcf_openEx takes
        // it again.
        cse_lockMutex(state->lock);
        verdict = internal_main_checkPassphraseWithUserPolicy(state, passphrase);
        cse_unlockMutex(state->lock);
    } else {
        const kcf_passphrasePolicy policy{9, 0, 1, 1, 1};
        verdict = csp_verifyPassword(passphrase, &policy);
    }
    if (verdict < 1) return -47;
    KCF_TRACE(self, "calling openEx");
    // An empty path asks for a store in memory: "" gives inMemory 1, and a real path gives 0.
    // replace selects mode 2 instead of 1.
    int status = internal_kcf_openEx(context, path, passphrase, *path ? 0 : 1, replace ? 2 : 1, store);
    KCF_TRACE(self, "openEx result: %d", status);
    return status;
}

int internal_kcf_open(kcf_context *context, const char *path, const char *passphrase, kcf_store **store)
{
    // Unlike create, open refuses an empty path, since a store in memory has nothing to load. The
    // passphrase may be null here.
    if (!path || !*path) return KCF_INVALID_ARGS;
    return internal_kcf_openEx(context, path, passphrase, 0, 0, store);
}

int internal_kcf_close(kcf_store *store)
{
    const char *self = "internal_kcf_close";
    KCF_TRACE(self, "Entering");
    void *cell = nullptr;
    int status = getKeycofferData(store, 3, &cell);
    if (status != KCF_OK || !cell) {
        KCF_TRACE(self, "Exiting with code: %d", status ? status : KCF_INVALID_ARGS);
        return status ? status : KCF_INVALID_ARGS;
    }
    auto *state = static_cast<store_state *>(cell);
    cse_lockMutex(state->lock);
    int result = KCF_OK;
    // The pending renewal needs the file, so it comes before the release. If it fails, the store
    // is still closed and its handle freed, and the status only tells the caller that the renewal
    // was not written.
    if (state->stableValuesPending) result = write_pending(state);
    if (!state->inMemory && state->io.release) {
        state->io.release(state->fileHandle);
        state->fileHandle = nullptr;
    }
    state->open = 0;
    cse_unlockMutex(state->lock);
    // The lock belongs to the context's record, not to the handle, so the handle can go after the
    // unlock. The caller must not use it again, whatever status is returned.
    freeKeycofferHandle(store);
    KCF_TRACE(self, "Exiting with code: %d", result);
    return result;
}

// Tests whether a crypto module can be loaded: it is unloaded again at once and nothing is kept.
// This is why dismount has nothing to undo.
int internal_kcf_mount(void *, const char *directory, const char *name, const char *option)
{
    int status = 0;
    lib_handle *module = internal_crypto_loadCryptoModule(directory, name, option, &status);
    if (!module) return status == 95 ? KCF_LIBRARY_NOT_FOUND : KCF_CRYPTO_NOT_INITIALISED;
    internal_crypto_unloadCryptoModule(module);
    return KCF_OK;
}

int internal_kcf_dismount(void *)
{
    return KCF_OK;
}

} // extern "C"
