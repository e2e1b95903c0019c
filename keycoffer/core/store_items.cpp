/*
** Sealing and opening item values. The plain block is the data's hash and
** the data; the item's name plays no part in the sealing.
*/
#include "keycoffer/core/store_items.h"

#include "keycoffer/api/kcf_api.h"
#include "keycoffer/api/kcf_crypto.h"
#include "keycoffer/api/kcf_trace.h"
#include "keycoffer/core/store_file.h"
#include "keycoffer/core/store_keys.h"

#include <cstdlib>
#include <cstring>

namespace
{

// Length of the hash that opens a sealed block. Sealing and opening both use it, so item data
// starts at offset 32, or at 34 behind a type mark.
const uint32_t k_hashBytes = 32;

/* The master key for an item operation: after open only the share block yields it. */
unsigned char *item_key(store_state *state)
{
    uint32_t length = 0;
    // Mode 0 without create: the share block gives the key while the passphrase buffer is empty;
    // otherwise the wrapped key is opened with the passphrase. The share path may also renew the
    // share block, so even a read can change the record.
    return internal_kcf_GetMstrKeyEx(state, &length, 0, 0);
}

/* The plaintext of a sealed text behind a MAC prefix of macLength bytes, or null with the last error. */
unsigned char *open_sealed(store_state *state, const char *text, uint32_t length, uint32_t *outLength,
                           uint32_t macLength, const unsigned char *givenKey)
{
    const char *self = "decrypt";
    KCF_TRACE(self, "Entering");
    // Nothing lies behind the prefix: an empty text when macLength is 0, or a bare MAC when it is
    // 20.
    if (length == macLength) {
        state->lastError = KCF_NO_MEMORY;
        return nullptr;
    }
    // Stays null when the caller brought a key, so the wipe further down touches only a key
    // fetched here and the caller's key survives.
    unsigned char *key = givenKey ? nullptr : item_key(state);
    const unsigned char *use = givenKey ? givenKey : key;
    if (!use) {
        state->lastError = -2;
        return nullptr;
    }
    unsigned char *plain = nullptr;
    uint32_t plainLength = 0;
    int status = internal_kcf_decryptSecret(state->encryption, use, KCF_MASTER_KEY_BYTES, text + macLength, 0,
                                            &plain, &plainLength);
    // The MAC is taken over the plaintext, so it can only be checked after decryption. The stored
    // prefix may be shorter than the computed MAC; a prefix longer than n is refused before memcmp
    // could read past the MAC.
    if (status == KCF_OK && macLength > 0) {
        uint32_t n = 0;
        unsigned char *mac =
            internal_kcf_generateHMAC(state, use, KCF_MASTER_KEY_BYTES, plain, plainLength, &n);
        if (!mac)
            status = state->lastError ? state->lastError : KCF_HMAC_FAILED;
        else if (macLength > n || memcmp(mac, text, macLength) != 0)
            status = -15;
        kcf_freeWiped(mac, n);
    }
    kcf_freeWiped(key, KCF_MASTER_KEY_BYTES);
    if (status != KCF_OK) {
        kcf_freeWiped(plain, plainLength);
        state->lastError = status;
        KCF_TRACE(self, "Exiting");
        return nullptr;
    }
    KCF_TRACE(self, "Exiting");
    if (outLength) *outLength = plainLength;
    return plain;
}

} // namespace

// Undoes internal_main_encodeDataBuffer: decode the text, open it, then check the leading hash
// against the data. *data and *length are written only on success, so callers can start with null
// and zero and free without asking which step failed.
int kcf_decodeDataBufferWith(store_state *state, const char *value, uint32_t valueLength,
                             const unsigned char *key, unsigned char **data, uint32_t *length)
{
    if (!state || !value || !valueLength || !data) return KCF_INVALID_ARGS;
    // The value is text only up to its terminator inside valueLength.
    if (memchr(value, '\0', valueLength) == nullptr) return -39;
    uint32_t sealedLength = 0;
    int status = 0;
    unsigned char *sealed = internal_kcf_decode(state->encode, value, &sealedLength, &status);
    if (!sealed) return status ? status : -39;
    uint32_t blockLength = 0;
    unsigned char *block =
        open_sealed(state, reinterpret_cast<char *>(sealed), sealedLength, &blockLength, 0, key);
    kcf_freeWiped(sealed, sealedLength);
    if (!block) {
        // The exact cause is dropped here and the caller sees only KCF_DECRYPT_FAILED.
        // internal_main_SVRecode relies on such a plain failure to try a second key.
        state->lastError = 0;
        return KCF_DECRYPT_FAILED;
    }
    uint32_t prefix = 0;
    getPrefixLength(block, blockLength, &prefix);
    int result = KCF_OK;
    // At least one data byte must follow the hash and the mark, which also keeps the subtractions
    // below from wrapping. A 32-byte block gives -39; a 33-byte block without a mark holds one
    // byte of data.
    if (k_hashBytes + prefix >= blockLength) {
        result = -39;
    } else {
        uint32_t n = 0;
        // The hash covers the data without its mark. In a 40-byte block with "T:" at offset 32,
        // prefix is 2 and the 6 bytes from offset 34 are hashed.
        const unsigned char *hash = internal_kcf_finalizeHash(
            state->hash, block + k_hashBytes + prefix, blockLength - k_hashBytes - prefix, &n, &status);
        if (!hash)
            result = KCF_HASH_FAILED;
        else if (n != k_hashBytes || memcmp(hash, block, k_hashBytes) != 0)
            result = -39;
    }
    if (result == KCF_OK) {
        const uint32_t n = blockLength - k_hashBytes - prefix;
        // One byte more than the data, for a terminating zero that *length does not count.
        auto *out = static_cast<unsigned char *>(malloc(static_cast<size_t>(n) + 1));
        if (!out) {
            result = KCF_NO_MEMORY;
        } else {
            memcpy(out, block + k_hashBytes + prefix, n);
            out[n] = 0;
            *data = out;
            if (length) *length = n;
        }
    }
    kcf_freeWiped(block, blockLength);
    return result;
}

extern "C" {

int getPrefixLength(const unsigned char *block, uint32_t length, uint32_t *prefix)
{
    // 35 is 32 hash bytes, 2 mark bytes and one byte of data. When there is no mark *prefix is
    // left as it was, so the caller must set it to 0 first.
    if (block && prefix && length >= 35 && (block[32] == 'T' || block[32] == 'B') && block[33] == ':')
        *prefix = 2;
    return 0;
}

// The name is only checked for null. The last parameter is not read: a key passed in must hold
// KCF_MASTER_KEY_BYTES bytes. Passing one also keeps item_key out of the call, which matters
// because fetching the key can itself end up here through internal_main_CreateMetaData and
// seal_value_list.
int internal_main_encodeDataBuffer(store_state *state, const char *hashedName, const void *data,
                                   uint32_t length, char **value, uint32_t *valueLength,
                                   const unsigned char *key, uint32_t)
{
    if (!state || !hashedName || !data || !length || !value || !valueLength) return KCF_INVALID_ARGS;
    int status = 0;
    uint32_t n = 0;
    const unsigned char *hash = internal_kcf_finalizeHash(state->hash, data, length, &n, &status);
    if (!hash || n != k_hashBytes) return KCF_HASH_FAILED;
    const uint32_t blockLength = k_hashBytes + length;
    auto *block = static_cast<unsigned char *>(malloc(blockLength));
    if (!block) return KCF_NO_MEMORY;
    // Copy the hash before the key is fetched: the share path hashes the stable values through the
    // same state->hash. Five bytes of data make a 37-byte block.
    memcpy(block, hash, k_hashBytes);
    memcpy(block + k_hashBytes, data, length);
    KCF_TRACE("encrypt", "Entering");
    unsigned char *fetched = key ? nullptr : item_key(state);
    const unsigned char *use = key ? key : fetched;
    if (!use) {
        kcf_freeWiped(block, blockLength);
        state->lastError = -2;
        return KCF_ENCRYPT_FAILED;
    }
    char *sealed = nullptr;
    uint32_t sealedLength = 0;
    int sealedStatus = internal_kcf_encryptSecret(state->encryption, use, KCF_MASTER_KEY_BYTES, block,
                                                  blockLength, &sealed, &sealedLength);
    kcf_freeWiped(fetched, KCF_MASTER_KEY_BYTES);
    kcf_freeWiped(block, blockLength);
    KCF_TRACE("encrypt", "Exiting");
    if (sealedStatus != KCF_OK) {
        // The return value is the same for every sealing error; only lastError tells status 17
        // (-5) from the others (-22).
        state->lastError = sealedStatus == 17 ? -5 : -22;
        return KCF_ENCRYPT_FAILED;
    }
    *value = internal_kcf_encode(state->encode, sealed, sealedLength, valueLength, &status);
    kcf_freeWiped(sealed, sealedLength);
    if (!*value) return status ? status : KCF_NO_MEMORY;
    return KCF_OK;
}

int internal_main_decodeDataBuffer(store_state *state, const char *value, uint32_t valueLength,
                                   unsigned char **data, uint32_t *length)
{
    return kcf_decodeDataBufferWith(state, value, valueLength, nullptr, data, length);
}

// Order matters: refresh the cache under the exclusive lock, change the map, then write. Taking
// the lock first keeps another process from writing between the reload and this write, which would
// lose its change.
int internal_main_Store(store_state *state, const char *name, const void *data, uint32_t length)
{
    const char *self = "internal_main_Store";
    KCF_TRACE(self, "Entering");
    if (!state) return KCF_INVALID_ARGS;
    if (!state->inMemory) {
        int status = internal_main_UpdateCache(state, 1, nullptr);
        if (status != KCF_OK) return status;
    }
    if (!data || !length) {
        KCF_TRACE(self, "invalid args");
        // The arguments are checked after the lock is taken, so each early return from here to the
        // write has to release it.
        internal_main_ReleaseFileLock(state);
        state->lastError = KCF_INVALID_ARGS;
        return KCF_INVALID_ARGS;
    }
    int status = internal_main_ValidateFieldName(name);
    if (status != KCF_OK) {
        KCF_TRACE(self, "key is invalid");
        internal_main_ReleaseFileLock(state);
        return status;
    }
    char *hashed = internal_hashKey(state->encode, state->cryptoProvider, state->hash, name);
    char *value = nullptr;
    uint32_t valueLength = 0;
    // Sealing may renew this host's share block and value list as a side effect; the write below
    // then carries them to the file together with the item.
    status =
        hashed ? internal_main_encodeDataBuffer(state, hashed, data, length, &value, &valueLength, nullptr, 0)
               : KCF_HASH_FAILED;
    free(hashed);
    if (status != KCF_OK) {
        internal_main_ReleaseFileLock(state);
        return status;
    }
    int handle = internal_kcf_mapSetEntry(&state->entryMap, name, value, valueLength, 0, state->encode,
                                          state->cryptoProvider, state->hash);
    kcf_freeWiped(value, valueLength);
    // A positive handle means the entry was stored. A negative one is passed on as the error, and
    // 0 becomes KCF_NO_MEMORY.
    if (handle <= 0) {
        internal_main_ReleaseFileLock(state);
        return handle < 0 ? handle : KCF_NO_MEMORY;
    }
    KCF_TRACE(self, "secret stored");
    if (!state->inMemory) {
        // No release is needed after this call: it drops the lock whatever its result.
        status = internal_main_UpdateKeyCoffer(state);
        if (status != KCF_OK) {
            KCF_TRACE(self, "Exiting with error: %d", status);
            return status;
        }
    }
    KCF_TRACE(self, "secret persisted");
    KCF_TRACE(self, "Exiting");
    return KCF_OK;
}

int internal_main_Retrieve(store_state *state, const char *name, unsigned char **data, uint32_t *length,
                           void *)
{
    const char *self = "internal_main_Retrieve";
    KCF_TRACE(self, "Entering");
    if (!state) return KCF_INVALID_ARGS;
    int status = KCF_OK;
    // Read intent, so no exclusive lock is left to release on the paths below. Each later step
    // runs only while status is still KCF_OK.
    if (!state->inMemory) status = internal_main_UpdateCache(state, 0, nullptr);
    if (status == KCF_OK && (!name || !data || !length)) {
        state->lastError = KCF_INVALID_ARGS;
        status = KCF_INVALID_ARGS;
    }
    if (status == KCF_OK) status = internal_main_ValidateFieldName(name);
    if (status == KCF_OK) {
        char *hashed = internal_hashKey(state->encode, state->cryptoProvider, state->hash, name);
        uint64_t stored = 0;
        // Under the hashed name only: a plain key is never an item of this store.
        unsigned char *value =
            hashed ? internal_kcf_mapGetEntry(&state->entryMap, hashed, &stored, 1, state->encode,
                                              state->cryptoProvider, state->hash)
                   : nullptr;
        free(hashed);
        // A name that could not be hashed ends here as well, with the same -31 as a missing item.
        if (!value) {
            state->lastError = -31;
            status = -31;
        } else {
            status = internal_main_decodeDataBuffer(state, reinterpret_cast<char *>(value),
                                                    static_cast<uint32_t>(stored), data, length);
            kcf_freeWiped(value, stored);
        }
    }
    KCF_TRACE(self, "Exiting with %d", status);
    return status;
}

// A first-format value is a type tag, then encoded bytes: a 20-byte MAC followed by the sealed
// text. There is no hash block, so the plaintext is handed out as it is and the caller owns it.
// The tag only selects the offset; which type it was is not reported.
int internal_main_Retrieve_1x(store_state *state, const char *value, uint32_t valueLength,
                              unsigned char **data, uint32_t *length)
{
    static const char text[] = "KCF_TEXT_TYPE|";
    static const char binary[] = "KCF_BINARY_TYPE|";
    if (!state || !value || !data) return KCF_INVALID_ARGS;
    uint32_t tag = 0;
    if (valueLength >= 14 && memcmp(value, text, 14) == 0)
        tag = 14;
    else if (valueLength >= 16 && memcmp(value, binary, 16) == 0)
        tag = 16;
    else
        return KCF_NO_MEMORY;
    // A value that is nothing but its tag leaves zero bytes to search, so it ends here with -39
    // too.
    if (memchr(value + tag, '\0', valueLength - tag) == nullptr) return -39;
    uint32_t sealedLength = 0;
    int status = 0;
    unsigned char *sealed = internal_kcf_decode(state->encode, value + tag, &sealedLength, &status);
    if (!sealed) return status ? status : -39;
    uint32_t plainLength = 0;
    // More than 20 bytes are required so that some sealed text remains behind the MAC.
    unsigned char *plain = sealedLength > 20 ? open_sealed(state, reinterpret_cast<char *>(sealed),
                                                           sealedLength, &plainLength, 20, nullptr)
                                             : nullptr;
    kcf_freeWiped(sealed, sealedLength);
    if (!plain) {
        // A MAC mismatch (-15) keeps its own code; other failures are folded into
        // KCF_DECRYPT_FAILED.
        int error = internal_main_GetLastCtxError(state);
        return error == -15 ? -15 : KCF_DECRYPT_FAILED;
    }
    *data = plain;
    if (length) *length = plainLength;
    return KCF_OK;
}

} // extern "C"
