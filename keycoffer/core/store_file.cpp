/*
** The store file write and load. The file holds the whole map; the record's
** key material lives outside the map between loads and writes, so a write
** puts it back and a load takes it out again.
*/
#include "keycoffer/core/store_file.h"

#include "keycoffer/api/kcf_api.h"
#include "keycoffer/api/kcf_crypto.h"
#include "keycoffer/api/kcf_trace.h"
#include "keycoffer/core/map_text.h"
#include "keycoffer/core/store_keys.h"
#include "keycoffer/cse/cse_platform.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

void kcf_wipe(void *bytes, size_t length)
{
    if (!bytes) return;
    volatile unsigned char *v = static_cast<volatile unsigned char *>(bytes);
    for (size_t i = 0; i < length; i++)
        v[i] = 0;
}

void kcf_freeWiped(void *bytes, size_t length)
{
    if (!bytes) return;
    kcf_wipe(bytes, length);
    free(bytes);
}

int kcf_putEncoded(store_state *state, const char *name, const void *bytes, uint32_t length, int failure)
{
    int status = 0;
    uint32_t textLength = 0;
    char *text = internal_kcf_encode(state->encode, bytes, length, &textLength, &status);
    if (!text) return failure;
    int handle = internal_kcf_mapSetEntry(&state->entryMap, name, text, textLength, 0, state->encode,
                                          state->cryptoProvider, state->hash);
    kcf_freeWiped(text, textLength);
    return handle > 0 ? KCF_OK : KCF_NO_MEMORY;
}

unsigned char *kcf_getDecoded(store_state *state, const char *name, uint32_t *length, int *status)
{
    uint64_t stored = 0;
    unsigned char *value = internal_kcf_mapGetEntry(&state->entryMap, name, &stored, 0, state->encode,
                                                    state->cryptoProvider, state->hash);
    if (!value) {
        *status = -34;
        return nullptr;
    }
    // The value is text only when it ends in its terminator.
    unsigned char *bytes = nullptr;
    if (stored > 0 && value[stored - 1] == '\0') {
        int decoded = 0;
        bytes = internal_kcf_decode(state->encode, reinterpret_cast<char *>(value), length, &decoded);
    }
    kcf_freeWiped(value, stored);
    *status = bytes ? KCF_OK : -39;
    return bytes;
}

namespace
{

const char *const k_self = "internal_main_UpdateKeyCoffer";

int put_number(store_state *state, const char *name, long value)
{
    char text[32];
    int n = snprintf(text, sizeof text, "%ld", value);
    return kcf_putEncoded(state, name, text, static_cast<uint32_t>(n), KCF_NO_MEMORY);
}

int put_version(store_state *state)
{
    char text[64];
    kcf_formatVersion(state->storeVersion, text, sizeof text);
    return kcf_putEncoded(state, KCF_ENTRY_STORE_VERSION, text, static_cast<uint32_t>(strlen(text)),
                          KCF_NO_MEMORY);
}

/* Share block and access list of this host, and the wrapped key with its MAC. */
int load_sys_keys_into_map(store_state *state)
{
    KCF_TRACE("loadSysKeysIntoMap", "Entering");
    int status = KCF_OK;
    if (state->instanceKey[0]) {
        if (state->shareBlock)
            status =
                kcf_putEncoded(state, state->instanceKey, state->shareBlock, state->shareBlockLength, -11);
        if (status == KCF_OK) {
            int listed = internal_main_addInstanceToList(state, state->instanceKey, 0);
            if (listed != KCF_OK && listed != -55) status = listed;
        }
        // The host's value list is put into the map sealed, where the share
        // block is made (internal_main_CreateMetaData): here only the master
        // key could seal it, and the write does not hold it.
    }
    if (status == KCF_OK && state->delayedKeys) {
        state->storeVersion = KCF_STORE_VERSION;
    } else if (status == KCF_OK) {
        if (state->wrappedKey)
            status =
                kcf_putEncoded(state, KCF_ENTRY_WRAPPED_KEY, state->wrappedKey, state->wrappedKeyLength, -10);
        if (status == KCF_OK && state->macLength)
            status = kcf_putEncoded(state, KCF_ENTRY_KEY_MAC, state->mac, state->macLength, -10);
    }
    KCF_TRACE("loadSysKeysIntoMap", "Exiting with code: %d", status);
    return status;
}

int put_settings(store_state *state)
{
    int status = KCF_OK;
    if (state->salt[0] != 0)
        status = kcf_putEncoded(state, KCF_ENTRY_SALT, state->salt, KCF_SALT_BYTES, KCF_NO_MEMORY);
    const struct {
        const char *name;
        long value;
    } numbers[] = {
        {KCF_ENTRY_ITERATIONS, static_cast<long>(state->iterations)},
        {KCF_ENTRY_ACCESS_MODE, state->accessMode},
        {KCF_ENTRY_SHARE_THRESHOLD, state->shareThreshold},
        {KCF_ENTRY_SHARE_COUNT, state->shareCount},
    };
    for (const auto &n : numbers)
        if (status == KCF_OK) status = put_number(state, n.name, n.value);
    if (status == KCF_OK) status = put_version(state);
    const struct {
        const char *name;
        long value;
    } policy[] = {
        {KCF_ENTRY_MAX_LENGTH, state->maxPassphraseLength},
        {KCF_ENTRY_MIN_LENGTH, state->minPassphraseLength},
        {KCF_ENTRY_DIGIT_LETTER_REQUIRED, state->digitAndLetterRequired},
        {KCF_ENTRY_MIXED_CASE_REQUIRED, state->mixedCaseRequired},
        {KCF_ENTRY_SPECIAL_REQUIRED, state->specialRequired},
    };
    for (const auto &n : policy)
        if (status == KCF_OK) status = put_number(state, n.name, n.value);
    return status;
}

/* Takes an entry out of the map, decoded: hashed name first, then plain. */
unsigned char *take_decoded(store_state *state, const char *name, bool *present, uint32_t *length,
                            int *status)
{
    uint64_t stored = 0;
    unsigned char *value = internal_kcf_mapDeleteEntry(&state->entryMap, name, &stored, 0, state->encode,
                                                       state->cryptoProvider, state->hash);
    if (!value)
        value = internal_kcf_mapDeleteEntry(&state->entryMap, name, &stored, 1, state->encode,
                                            state->cryptoProvider, state->hash);
    *present = value != nullptr;
    *status = KCF_OK;
    if (!value) return nullptr;
    unsigned char *bytes = nullptr;
    if (stored > 0 && value[stored - 1] == '\0') {
        int decoded = 0;
        bytes = internal_kcf_decode(state->encode, reinterpret_cast<char *>(value), length, &decoded);
    }
    kcf_freeWiped(value, stored);
    if (!bytes || *length == 0) {
        kcf_freeWiped(bytes, bytes ? *length : 0);
        *status = -39;
        return nullptr;
    }
    return bytes;
}

/* The delayed form of this host's key: opened with the key of the instance key text, then protected anew. */
int convert_delayed(store_state *state, const char *value, uint64_t length, int *converted, bool exclusive)
{
    int status = internal_main_readStoreVersion(state);
    if (status == KCF_OK && state->storeVersion >= 3.2) {
        int read = 0;
        if (internal_readSalt(state->encode, state->cryptoProvider, state->hash, &state->entryMap,
                              KCF_ENTRY_SALT, 0, &read, state->salt) != KCF_OK)
            state->salt[0] = 0;
        state->iterations = static_cast<uint32_t>(
            internal_readIntegerEntry(state->encode, state->cryptoProvider, state->hash, &state->entryMap,
                                      KCF_ENTRY_ITERATIONS, static_cast<int>(state->iterations), &read));
    }
    state->delayedKeys = 1;
    const size_t mark = strlen(KCF_DELAYED_MARK);
    std::string text(value + mark, length - mark);
    text = text.c_str(); // up to its terminator
    uint32_t sealedLength = 0;
    int decoded = 0;
    unsigned char *sealed = status == KCF_OK
                                ? internal_kcf_decode(state->encode, text.c_str(), &sealedLength, &decoded)
                                : nullptr;
    kcf_wipe(&text[0], text.size());
    if (!sealed || sealedLength == 0) {
        kcf_freeWiped(sealed, sealedLength);
        return -39;
    }
    unsigned char *hostKey =
        internal_kcf_deriveKey(state, state->instanceKey, static_cast<uint32_t>(strlen(state->instanceKey)),
                               KCF_MASTER_KEY_BYTES, &status);
    if (!hostKey) {
        kcf_freeWiped(sealed, sealedLength);
        return status ? status : -22;
    }
    unsigned char *key = nullptr;
    uint32_t keyLength = 0;
    int opened = internal_kcf_decryptSecret(state->encryption, hostKey, KCF_MASTER_KEY_BYTES,
                                            reinterpret_cast<char *>(sealed), 0, &key, &keyLength);
    kcf_freeWiped(hostKey, KCF_MASTER_KEY_BYTES);
    kcf_freeWiped(sealed, sealedLength);
    if (opened != KCF_OK || keyLength != KCF_MASTER_KEY_BYTES) {
        kcf_freeWiped(key, keyLength);
        return KCF_DECRYPT_FAILED;
    }
    int read = 0;
    state->shareCount = internal_readIntegerEntry(state->encode, state->cryptoProvider, state->hash,
                                                  &state->entryMap, KCF_ENTRY_SHARE_COUNT, 7, &read);
    if (read == KCF_OK)
        state->shareThreshold =
            internal_readIntegerEntry(state->encode, state->cryptoProvider, state->hash, &state->entryMap,
                                      KCF_ENTRY_SHARE_THRESHOLD, state->shareCount - 2, &read);
    if (read != KCF_OK) {
        kcf_freeWiped(key, keyLength);
        return -39;
    }
    status = internal_main_RetrieveSVs(state, state->stableValueVersion);
    if (status == KCF_OK) status = internal_main_CreateMetaData(state, key, keyLength);
    kcf_freeWiped(key, keyLength);
    if (status != KCF_OK) return status;
    if (exclusive) {
        // A write's check holds the lock since its read: the conversion is
        // written under it, with nothing in between.
        state->fileLock = 1;
    } else {
        // A reader gives up its shared lock for the exclusive one. A store
        // written in between would be lost under this copy: the conversion
        // then waits for the next load, which reads that store first.
        int unlocked = state->io.closeUnlock(state->fileHandle);
        state->fileLock = 0;
        if (unlocked != KCF_OK) return unlocked;
        bool current = state->io.openLock(state->fileHandle, 0) == KCF_OK;
        if (current) state->fileLock = 1;
        if (current && state->io.inSync && state->io.inSync(state->fileHandle) != 1) current = false;
        if (!current) {
            internal_main_ReleaseFileLock(state);
            state->delayedKeys = 0;
            if (converted) *converted = 2;
            return KCF_OK;
        }
    }
    status = internal_main_UpdateKeyCoffer(state);
    state->delayedKeys = 0;
    if (status != KCF_OK) {
        KCF_TRACE("internal_main_loadSystemKeysFromMap", "Exiting with error: %d", status);
        return status;
    }
    if (converted) *converted = 1;
    return KCF_OK;
}

int load_system_keys(store_state *state, int *converted, bool exclusive)
{
    const char *self = "internal_main_loadSystemKeysFromMap";
    KCF_TRACE(self, "Entering");
    int status = KCF_OK;
    // The key material is the file's, never what an earlier load left: a
    // wrapped key of another master key would go back into the next write.
    kcf_freeWiped(state->wrappedKey, state->wrappedKeyLength);
    state->wrappedKey = nullptr;
    state->wrappedKeyLength = 0;
    kcf_wipe(state->mac, sizeof state->mac);
    state->macLength = 0;
    uint64_t length = 0;
    unsigned char *value = state->instanceKey[0]
                               ? internal_kcf_mapGetEntry(&state->entryMap, state->instanceKey, &length, 0,
                                                          state->encode, state->cryptoProvider, state->hash)
                               : nullptr;
    if (value) {
        const size_t mark = strlen(KCF_DELAYED_MARK);
        if (length > mark && memcmp(value, KCF_DELAYED_MARK, mark) == 0) {
            status = convert_delayed(state, reinterpret_cast<char *>(value), length, converted, exclusive);
        } else {
            uint32_t blockLength = 0;
            int decoded = 0;
            unsigned char *block = length > 0 && value[length - 1] == '\0'
                                       ? internal_kcf_decode(state->encode, reinterpret_cast<char *>(value),
                                                             &blockLength, &decoded)
                                       : nullptr;
            if (!block || blockLength == 0) {
                kcf_freeWiped(block, blockLength);
                status = -39;
            } else {
                kcf_freeWiped(state->shareBlock, state->shareBlockLength);
                state->shareBlock = block;
                state->shareBlockLength = blockLength;
            }
        }
        kcf_freeWiped(value, length);
    }
    // The wrapped key and its MAC come as a pair; a store of the host path
    // alone (a converted delayed key) has neither, and one alone is damage.
    bool wrappedPresent = false, macPresent = false;
    unsigned char *wrapped = nullptr, *mac = nullptr;
    uint32_t wrappedLength = 0, macLength = 0;
    if (status == KCF_OK)
        wrapped = take_decoded(state, KCF_ENTRY_WRAPPED_KEY, &wrappedPresent, &wrappedLength, &status);
    if (status == KCF_OK) mac = take_decoded(state, KCF_ENTRY_KEY_MAC, &macPresent, &macLength, &status);
    if (status == KCF_OK && wrappedPresent != macPresent) status = -39;
    if (status == KCF_OK && wrapped && mac) {
        kcf_freeWiped(state->wrappedKey, state->wrappedKeyLength);
        state->wrappedKey = reinterpret_cast<char *>(wrapped);
        state->wrappedKeyLength = wrappedLength;
        wrapped = nullptr;
        uint32_t n = macLength > KCF_MAC_BYTES ? KCF_MAC_BYTES : macLength;
        memcpy(state->mac, mac, n);
        state->macLength = n;
    }
    kcf_freeWiped(wrapped, wrappedLength);
    kcf_freeWiped(mac, macLength);
    KCF_TRACE(self, "Exiting with code: %d", status);
    return status;
}

int load_buffer(store_state *state, const char *text, uint32_t length, double *version, int *converted,
                bool exclusive)
{
    const char *self = "loadKeyCofferFromBuffer";
    KCF_TRACE(self, "Entering");
    internal_kcf_mapClear(&state->entryMap);
    double found = -1.0;
    int status =
        internal_kcf_loadMapFromBuffer(state->encode, state->cryptoProvider, state->hash, &state->entryMap,
                                       text, length, &found, state->storeVersion, KCF_MAP_TEXT_VERSION);
    if (status == KCF_OK) status = load_system_keys(state, converted, exclusive);
    if (status == KCF_OK) status = internal_main_readStoreVersion(state);
    if (status == KCF_OK) {
        auto read = [state](const char *name, int fallback) {
            int ignored = 0;
            return internal_readIntegerEntry(state->encode, state->cryptoProvider, state->hash,
                                             &state->entryMap, name, fallback, &ignored);
        };
        state->maxPassphraseLength = read(KCF_ENTRY_MAX_LENGTH, 0);
        state->minPassphraseLength = read(KCF_ENTRY_MIN_LENGTH, 9);
        state->digitAndLetterRequired = read(KCF_ENTRY_DIGIT_LETTER_REQUIRED, 1);
        state->mixedCaseRequired = read(KCF_ENTRY_MIXED_CASE_REQUIRED, 1);
        state->specialRequired = read(KCF_ENTRY_SPECIAL_REQUIRED, 1);
        state->accessMode = read(KCF_ENTRY_ACCESS_MODE, 0);
        state->shareCount = read(KCF_ENTRY_SHARE_COUNT, 7);
        state->shareThreshold = read(KCF_ENTRY_SHARE_THRESHOLD, state->shareCount - 2);
        int ignored = 0;
        if (internal_readSalt(state->encode, state->cryptoProvider, state->hash, &state->entryMap,
                              KCF_ENTRY_SALT, 0, &ignored, state->salt) != KCF_OK)
            state->salt[0] = 0;
        state->iterations =
            static_cast<uint32_t>(read(KCF_ENTRY_ITERATIONS, static_cast<int>(state->iterations)));
        if (version) *version = state->storeVersion;
    }
    KCF_TRACE(self, "Exiting with code: %d", status);
    return status;
}

} // namespace

extern "C" {

int internal_main_addInstanceToList(store_state *state, const char *entryName, int raw)
{
    if (!state || !entryName || strlen(entryName) < 7) return KCF_NO_MEMORY;
    const char *host = entryName + 6;
    int status = 0;
    char *encoded =
        internal_kcf_encode(state->encode, host, static_cast<uint32_t>(strlen(host)), nullptr, &status);
    if (!encoded) return KCF_NO_MEMORY;
    uint64_t stored = 0;
    unsigned char *list = internal_kcf_mapGetEntry(&state->entryMap, KCF_ENTRY_HOST_LIST, &stored, raw,
                                                   state->encode, state->cryptoProvider, state->hash);
    std::string old = list ? std::string(reinterpret_cast<char *>(list), stored).c_str() : "";
    free(list);
    int result = KCF_OK;
    size_t at = 0;
    while (!old.empty() && at <= old.size()) {
        size_t comma = old.find(',', at);
        if (comma == std::string::npos) comma = old.size();
        if (old.compare(at, comma - at, encoded) == 0) {
            result = -55;
            break;
        }
        at = comma + 1;
    }
    if (result == KCF_OK) {
        std::string next = old.empty() ? std::string(encoded) : old + "," + encoded;
        if (internal_kcf_mapSetEntry(&state->entryMap, KCF_ENTRY_HOST_LIST, next.c_str(), next.size() + 1,
                                     raw, state->encode, state->cryptoProvider, state->hash) <= 0)
            result = KCF_NO_MEMORY;
    }
    free(encoded);
    return result;
}

int internal_main_removeInstanceFromList(store_state *state, const char *entryName)
{
    if (!state || !entryName || strlen(entryName) < 7) return KCF_NO_MEMORY;
    const char *host = entryName + 6;
    int status = 0;
    char *encoded =
        internal_kcf_encode(state->encode, host, static_cast<uint32_t>(strlen(host)), nullptr, &status);
    if (!encoded) return KCF_NO_MEMORY;
    uint64_t stored = 0;
    unsigned char *list = internal_kcf_mapGetEntry(&state->entryMap, KCF_ENTRY_HOST_LIST, &stored, 0,
                                                   state->encode, state->cryptoProvider, state->hash);
    if (!list) {
        free(encoded);
        return -31;
    }
    std::string old = std::string(reinterpret_cast<char *>(list), stored).c_str();
    free(list);
    std::string next;
    size_t at = 0;
    while (!old.empty() && at <= old.size()) {
        size_t comma = old.find(',', at);
        if (comma == std::string::npos) comma = old.size();
        if (old.compare(at, comma - at, encoded) != 0) {
            if (!next.empty()) next += ",";
            next.append(old, at, comma - at);
        }
        at = comma + 1;
    }
    free(encoded);
    if (internal_kcf_mapSetEntry(&state->entryMap, KCF_ENTRY_HOST_LIST, next.c_str(), next.size() + 1, 0,
                                 state->encode, state->cryptoProvider, state->hash) <= 0)
        return KCF_NO_MEMORY;
    return KCF_OK;
}

int internal_main_writeSVVersion(store_state *state)
{
    if (!state) return KCF_INVALID_ARGS;
    char name[1023];
    cse_safeStrcpy(name, sizeof name,
                   (std::string(KCF_ENTRY_STABLE_VERSION_PREFIX) + state->instanceKey).c_str(),
                   sizeof name - 1);
    return kcf_putEncoded(state, name, state->stableValueVersion,
                          static_cast<uint32_t>(strlen(state->stableValueVersion) + 1), -11);
}

int internal_main_UpdateKeyCoffer(store_state *state)
{
    KCF_TRACE(k_self, "Entering");
    if (!state) return KCF_INVALID_ARGS;
    if (state->inMemory) return KCF_OK;
    if (!state->storePath[0]) return -36;
    if (!state->fileLock) {
        int locked = state->io.openLock(state->fileHandle, 0);
        if (locked != KCF_OK) {
            state->fileLock = 0;
            KCF_TRACE(k_self, "Exiting with code: %d", locked);
            return locked;
        }
    }
    int status = load_sys_keys_into_map(state);
    if (status == KCF_OK) status = put_settings(state);
    char *text = nullptr;
    uint32_t length = 0;
    if (status == KCF_OK)
        status =
            internal_kcf_storeMapToBuffer(state->encode, state->cryptoProvider, state->hash, &state->entryMap,
                                          &text, KCF_MAP_TEXT_LABEL, &length, KCF_STORE_VERSION);
    if (status == KCF_OK) status = state->io.write(state->fileHandle, text, length);
    kcf_freeWiped(text, length);
    int unlocked = state->io.closeUnlock(state->fileHandle);
    state->fileLock = 0;
    if (status == KCF_OK) status = unlocked;
    if (status == KCF_OK) {
        state->stableValuesPending = 0;
        state->stableValuesChanged = 0;
    }
    KCF_TRACE(k_self, "Exiting with code: %d", status);
    return status;
}

int internal_main_UpdateCache(store_state *state, int writeIntent, double *version)
{
    return kcf_updateCache(state, writeIntent, version, nullptr);
}

} // extern "C"

int kcf_updateCache(store_state *state, int writeIntent, double *version, bool *reloaded)
{
    const char *self = "internal_main_UpdateCache";
    KCF_TRACE(self, "Entering");
    if (!state) return KCF_INVALID_ARGS;
    if (state->inMemory) return KCF_OK;
    bool tookLock = false, deferred = false;
    if (writeIntent) {
        int locked = state->io.openLock(state->fileHandle, 0);
        if (locked != KCF_OK) {
            state->stale = 1;
            KCF_TRACE(self, "Exiting with code: %d", locked);
            return locked;
        }
        tookLock = true;
    }
    int status = KCF_OK;
    for (;;) {
        if (state->io.inSync && state->io.inSync(state->fileHandle) == 1 && !state->stale) break;
        state->stale = 1;
        if (!writeIntent) {
            status = state->io.openLock(state->fileHandle, 1);
            if (status != KCF_OK) {
                state->io.closeUnlock(state->fileHandle);
                break;
            }
        }
        KCF_TRACE("loadKeyCoffer", "Entering");
        if (reloaded) *reloaded = true;
        char *buffer = nullptr;
        uint32_t length = 0;
        int converted = 0;
        status = state->io.read(state->fileHandle, &buffer, &length);
        if (status == KCF_OK)
            status = load_buffer(state, buffer, length, version, &converted, writeIntent != 0);
        if (buffer && length > 0 && state->io.freeBuffer)
            state->io.freeBuffer(state->callbackUser, buffer, length);
        KCF_TRACE("loadKeyCoffer", "Exiting with code: %d", status);
        if (!writeIntent) state->io.closeUnlock(state->fileHandle);
        deferred = converted == 2;
        if (status != KCF_OK || converted != 1 || !writeIntent) break;
        // The conversion wrote the store and let the lock go: a write must
        // hold it again, and must see what others wrote in the meantime.
        status = state->io.openLock(state->fileHandle, 0);
        if (status != KCF_OK) {
            tookLock = false;
            break;
        }
        state->stale = 0;
    }
    if (status != KCF_OK) {
        if (tookLock) state->io.closeUnlock(state->fileHandle);
        state->stale = 1;
        state->fileLock = 0;
    } else {
        state->fileLock = writeIntent;
        // A conversion left for later: the next check reads the store again.
        state->stale = deferred ? 1 : 0;
        if (version) *version = state->storeVersion;
    }
    KCF_TRACE(self, "Exiting with code: %d", status);
    return status;
}

extern "C" {

int loadKeyCofferFromBuffer(store_state *state, const char *text, uint32_t length, double *version)
{
    if (!state) return KCF_INVALID_ARGS;
    return load_buffer(state, text, length, version, nullptr, false);
}

int internal_main_loadSystemKeysFromMap(store_state *state)
{
    if (!state) return KCF_INVALID_ARGS;
    return load_system_keys(state, nullptr, false);
}

int internal_readIntegerEntry(encode_handle *encode, lib_handle *module, hash_handle *hash, kcf_map **map,
                              const char *name, int fallback, int *status)
{
    int ignored = 0;
    if (!status) status = &ignored;
    *status = KCF_OK;
    uint64_t stored = 0;
    unsigned char *value = internal_kcf_mapGetEntry(map, name, &stored, 0, encode, module, hash);
    if (!value) return fallback;
    int result = fallback;
    uint32_t length = 0;
    int decoded = 0;
    unsigned char *text =
        stored > 0 && value[stored - 1] == '\0'
            ? internal_kcf_decode(encode, reinterpret_cast<char *>(value), &length, &decoded)
            : nullptr;
    if (!text || !internal_kcutls_isBufferString(reinterpret_cast<char *>(text), length))
        *status = -39;
    else
        result = static_cast<int>(strtol(reinterpret_cast<char *>(text), nullptr, 10));
    kcf_freeWiped(text, length);
    kcf_freeWiped(value, stored);
    return result;
}

int internal_readSalt(encode_handle *encode, lib_handle *module, hash_handle *hash, kcf_map **map,
                      const char *name, int, int *status, unsigned char *salt)
{
    int ignored = 0;
    if (!status) status = &ignored;
    *status = KCF_OK;
    if (!name || strcmp(name, KCF_ENTRY_SALT) != 0 || !salt) {
        *status = -39;
        return -39;
    }
    uint64_t stored = 0;
    unsigned char *value = internal_kcf_mapGetEntry(map, name, &stored, 0, encode, module, hash);
    if (!value) return -34;
    uint32_t length = 0;
    int decoded = 0;
    unsigned char *bytes =
        stored > 0 && value[stored - 1] == '\0'
            ? internal_kcf_decode(encode, reinterpret_cast<char *>(value), &length, &decoded)
            : nullptr;
    int result = KCF_OK;
    if (!bytes || length < KCF_SALT_BYTES ||
        internal_kcutls_isBufferString(reinterpret_cast<char *>(bytes), length))
        result = -39;
    else
        memcpy(salt, bytes, KCF_SALT_BYTES);
    kcf_freeWiped(bytes, length);
    kcf_freeWiped(value, stored);
    *status = result;
    return result;
}

int internal_main_readStoreVersion(store_state *state)
{
    uint32_t length = 0;
    int status = KCF_OK;
    unsigned char *bytes = kcf_getDecoded(state, KCF_ENTRY_STORE_VERSION, &length, &status);
    if (status == -34) {
        state->storeVersion = 1.0;
        return KCF_OK;
    }
    int result = KCF_OK;
    if (!bytes || length == 0) {
        result = -39;
    } else if (internal_kcutls_isBufferString(reinterpret_cast<char *>(bytes), length)) {
        state->storeVersion = kcf_parseVersion(reinterpret_cast<char *>(bytes));
    } else if (length >= sizeof(double)) {
        memcpy(&state->storeVersion, bytes, sizeof(double));
        result = put_version(state);
    } else {
        result = -39;
    }
    kcf_freeWiped(bytes, length);
    return result;
}

char *internal_main_readSVVersion(store_state *state)
{
    if (!state || state->storeVersion <= 1.1) return nullptr;
    std::string name = std::string(KCF_ENTRY_STABLE_VERSION_PREFIX) + state->instanceKey;
    if (name.size() > 1022) name.resize(1022);
    uint32_t length = 0;
    int status = 0;
    unsigned char *bytes = kcf_getDecoded(state, name.c_str(), &length, &status);
    if (bytes) return reinterpret_cast<char *>(bytes);
    return strdup(state->stableValueVersion);
}

} // extern "C"
