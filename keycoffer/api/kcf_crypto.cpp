/*
** The crypto call layer over the hash, random, encode and encryption handles.
*/
#include "keycoffer/api/kcf_crypto.h"

#include "keycoffer/api/kcf_api.h"
#include "keycoffer/api/kcf_trace.h"
#include "keycoffer/core/store_state.h"

#include <cstdlib>
#include <cstring>

namespace
{

// Puts a plain calling convention over the internal_crypto_ handle calls: raw pointers and lengths
// become byte arrays through view, and results that outlive the call are copied out through
// copy_of. Encryption and decryption come in two layers, one returning memory the handle keeps and
// a Secret form returning a copy the caller frees. Hashing for the doubled digest and the MAC goes
// through digest, which feeds its parts and finalises. The MAC and key derivation also need a
// store_state for its hash handle, provider, salt and iterations. Many functions let status be
// null and then write to the shared dummy_status, whose value means nothing to callers.
int dummy_status;

// Writes through a volatile pointer so that the compiler can't drop the stores to a buffer that is
// never read again.
void zero(void *p, size_t n)
{
    volatile unsigned char *v = static_cast<volatile unsigned char *>(p);
    for (size_t i = 0; i < n; i++)
        v[i] = 0;
}

unsigned char *copy_of(const void *bytes, uint64_t length, bool terminate)
{
    // An empty input still asks for at least one byte, so null means only that memory ran out.
    // Five bytes with a terminator take 6, and none without a terminator take 1.
    auto *out = static_cast<unsigned char *>(malloc(length + (terminate ? 1 : 0) + (length == 0 ? 1 : 0)));
    if (!out) return nullptr;
    if (length) memcpy(out, bytes, length);
    if (terminate) out[length] = 0;
    return out;
}

/* Views caller bytes as a byte array without copying them. */
cse_byteArray view(const void *data, uint64_t length)
{
    cse_byteArray a = {length, static_cast<unsigned char *>(const_cast<void *>(data))};
    // A null pointer with a nonzero length becomes an empty array, so no later step reads through
    // it.
    if (!data) a.length = 0;
    return a;
}

/* The two-field form "vector$ciphertext" of older stores; GCM texts carry a tag field as well. */
bool older_form(const char *text)
{
    // True for exactly one '$': "v$c" passes, while "v$c$t" and a text without '$' don't.
    const char *first = strchr(text, '$');
    return first && !strchr(first + 1, '$');
}

/* One digest of the hash handle over parts in turn; false on any failure. */
bool digest(hash_handle *hash, const cse_byteArray *parts, int count, unsigned char out[32])
{
    // Feeding the parts one after another gives the digest of their concatenation without building
    // it in memory. A part that fails ends the call before out is written.
    for (int i = 0; i < count; i++)
        if (internal_crypto_updateHash(hash, &parts[i]) != KCF_CRYPTO_OK) return false;
    cse_byteArray *result = nullptr;
    // The length is checked because out has room for exactly 32 bytes and callers read all of
    // them.
    if (internal_crypto_finalizeHash(hash, &result) != KCF_CRYPTO_OK || !result || result->length != 32)
        return false;
    memcpy(out, result->data, 32);
    // The handle's result is wiped once copied, since it may be a MAC key or an inner digest.
    cse_shredByteArray(result);
    return true;
}

} // namespace

extern "C" {

random_handle *internal_kcf_createRandom(lib_handle *module, int *status)
{
    if (!status) status = &dummy_status;
    random_handle *handle = internal_crypto_createRandom(module, status);
    KCF_TRACE(__func__, "Returning handle 0x%x status %d", KCF_PTR(handle), *status);
    return handle;
}

int internal_kcf_closeRandom(random_handle *handle)
{
    return internal_crypto_closeRandom(handle);
}

unsigned char *internal_kcf_generateRandomBytes(random_handle *handle, uint32_t count)
{
    // A count of 0 still allocates one byte, so a null return always means failure.
    auto *out = static_cast<unsigned char *>(calloc(count ? count : 1, 1));
    if (!out) return nullptr;
    if (internal_crypto_generateRandomBytes(handle, out, count) != KCF_CRYPTO_OK) {
        free(out);
        return nullptr;
    }
    return out;
}

hash_handle *internal_kcf_createHash(lib_handle *module, int *status)
{
    return internal_crypto_createHash(module, 3, status);
}

int internal_kcf_updateHash(hash_handle *handle, const void *data, uint32_t length)
{
    cse_byteArray bytes = view(data, length);
    int status = internal_crypto_updateHash(handle, &bytes);
    KCF_TRACE(__func__, "Exiting status %d", status);
    return status;
}

const unsigned char *internal_kcf_finalizeHash(hash_handle *handle, const void *data, uint32_t length,
                                               uint32_t *digestLength, int *status)
{
    if (!status) status = &dummy_status;
    // The final data is fed even when there is none: null gives an empty part, so a caller that
    // has sent everything through updateHash passes null and 0.
    cse_byteArray bytes = view(data, length);
    *status = internal_crypto_updateHash(handle, &bytes);
    if (*status != KCF_CRYPTO_OK) return nullptr;
    cse_byteArray *result = nullptr;
    *status = internal_crypto_finalizeHash(handle, &result);
    // A missing result returns null although *status is KCF_CRYPTO_OK, so the pointer is what
    // tells success.
    if (*status != KCF_CRYPTO_OK || !result) return nullptr;
    if (digestLength) *digestLength = static_cast<uint32_t>(result->length);
    return result->data;
}

unsigned char *internal_kcf_generateHash(lib_handle *, hash_handle *handle, const void *data, uint32_t length,
                                         uint32_t *digestLength)
{
    // For data "ab" the digest is that of "abab". It doesn't match one pass over the same bytes,
    // so a value to be compared with it must be doubled too.
    cse_byteArray twice[2] = {view(data, length), view(data, length)};
    unsigned char out[32];
    if (!digest(handle, twice, 2, out)) return nullptr;
    unsigned char *copy = copy_of(out, 32, false);
    zero(out, sizeof out);
    if (copy && digestLength) *digestLength = 32;
    return copy;
}

int internal_kcf_closeHash(hash_handle *handle)
{
    return internal_crypto_closeHash(handle);
}

encode_handle *internal_kcf_createEncode(lib_handle *module, int *status)
{
    return internal_crypto_createEncode(module, status);
}

int internal_kcf_closeEncode(encode_handle *handle)
{
    return internal_crypto_closeEncode(handle);
}

char *internal_kcf_encode(encode_handle *handle, const void *data, uint32_t length, uint32_t *textLength,
                          int *status)
{
    if (!status) status = &dummy_status;
    // A missing handle is caught here so that it is reported as KCF_INVALID_HANDLE.
    if (!handle) {
        *status = KCF_INVALID_HANDLE;
        return nullptr;
    }
    cse_byteArray bytes = view(data, length);
    char *text = nullptr;
    *status = internal_crypto_encodeBinaryData(handle, &bytes, &text);
    if (*status != KCF_CRYPTO_OK || !text) return nullptr;
    size_t n = strlen(text);
    char *copy = reinterpret_cast<char *>(copy_of(text, n, true));
    if (!copy) {
        *status = KCF_NO_MEMORY;
        return nullptr;
    }
    // An encoded text of 8 characters reports 9 here, whereas decode leaves its added zero byte
    // out of the count.
    if (textLength) *textLength = static_cast<uint32_t>(n + 1);
    return copy;
}

unsigned char *internal_kcf_decode(encode_handle *handle, const char *text, uint32_t *length, int *status)
{
    if (!status) status = &dummy_status;
    if (!handle) {
        *status = KCF_INVALID_HANDLE;
        return nullptr;
    }
    cse_byteArray *bytes = nullptr;
    *status = internal_crypto_decodeBinaryData(handle, text, &bytes);
    if (*status != KCF_CRYPTO_OK || !bytes) return nullptr;
    // The added zero byte lets decoded text be used as a C string; zeros inside the data still
    // count in the length.
    unsigned char *copy = copy_of(bytes->data, bytes->length, true);
    // Wiping comes before the test of copy, so the decoded bytes don't stay behind when the
    // allocation fails.
    cse_shredByteArray(bytes);
    if (!copy) {
        *status = KCF_NO_MEMORY;
        return nullptr;
    }
    if (length) *length = static_cast<uint32_t>(bytes->length);
    return copy;
}

encryption_handle *internal_kcf_createEncryption(lib_handle *module, int *status)
{
    if (!status) status = &dummy_status;
    encryption_handle *handle = internal_crypto_createEncryption(module, 1, nullptr, status);
    KCF_TRACE(__func__, "Exiting return: %d", *status);
    return handle;
}

int internal_kcf_closeEncryption(encryption_handle *handle)
{
    return internal_crypto_closeEncryption(handle);
}

const char *internal_kcf_encrypt(encryption_handle *handle, const void *key, uint32_t keyLength, const void *,
                                 uint32_t, const void *data, uint32_t length, uint32_t *textLength,
                                 int *status)
{
    if (!status) status = &dummy_status;
    // A null key is handed on below as a null pointer, not as an empty array. The two unnamed
    // parameters are ignored.
    cse_byteArray k = view(key, keyLength), plain = view(data, length);
    cse_byteArray *result = nullptr;
    *status = internal_crypto_encryptBufferGcm(handle, key ? &k : nullptr, &plain, &result);
    if (*status != KCF_CRYPTO_OK || !result) return nullptr;
    if (textLength) *textLength = static_cast<uint32_t>(result->length);
    return reinterpret_cast<const char *>(result->data);
}

int internal_kcf_encryptSecret(encryption_handle *handle, const void *key, uint32_t keyLength,
                               const void *data, uint32_t length, char **out, uint32_t *outLength)
{
    if (!handle) return KCF_ENCRYPT_FAILED;
    int status = 0;
    uint32_t n = 0;
    const char *text = internal_kcf_encrypt(handle, key, keyLength, nullptr, 0, data, length, &n, &status);
    if (!text) return status;
    // No terminator is asked for because n already counts the one in the handle's text.
    char *copy = reinterpret_cast<char *>(copy_of(text, n, false));
    if (!copy) return KCF_NO_MEMORY;
    // A caller may pass a null out to learn only the length: the copy is freed and the call still
    // succeeds.
    if (out)
        *out = copy;
    else
        free(copy);
    if (outLength) *outLength = n;
    return KCF_OK;
}

int internal_kcf_encryptData(encryption_handle *handle, const void *key, uint32_t keyLength, const void *,
                             uint32_t, const void *data, uint32_t length, char **out, uint32_t *outLength)
{
    return internal_kcf_encryptSecret(handle, key, keyLength, data, length, out, outLength);
}

// Tries GCM first and keeps its status unless the older mode is tried, whose status then replaces
// it. A damaged "v$c$t" text therefore ends with the GCM failure, while "v$c" gets a second
// attempt with the same key. The unnamed text length is ignored, as text is read up to its
// terminator.
const unsigned char *internal_kcf_decrypt(encryption_handle *handle, const void *key, uint32_t keyLength,
                                          const char *text, uint32_t, uint32_t *length, int *status)
{
    const char *self = "internal_kcf_decrypt";
    if (!status) status = &dummy_status;
    cse_byteArray k = view(key, keyLength);
    cse_byteArray *result = nullptr;
    *status = internal_crypto_decryptBufferGcm(handle, key ? &k : nullptr, text, &result);
    if (*status != KCF_CRYPTO_OK) {
        KCF_TRACE(self, "Failed to decode buffer with GCM");
        // A GCM text whose tag fails stays a failure: only texts of the older
        // form, which carry no tag, are read in the mode without authentication.
        if (text && older_form(text))
            *status = internal_crypto_decryptBuffer(handle, key ? &k : nullptr, text, &result);
        if (*status != KCF_CRYPTO_OK) {
            KCF_TRACE(self, "Failed to decode buffer period.");
            return nullptr;
        }
    }
    if (!result) return nullptr;
    if (length) *length = static_cast<uint32_t>(result->length);
    // An empty plaintext may have no data pointer; the empty literal keeps it apart from failure,
    // which is null.
    return result->data ? result->data : reinterpret_cast<const unsigned char *>("");
}

int internal_kcf_decryptSecret(encryption_handle *handle, const void *key, uint32_t keyLength,
                               const char *text, uint32_t unused, unsigned char **out, uint32_t *outLength)
{
    if (!handle) return KCF_DECRYPT_FAILED;
    int status = 0;
    uint32_t n = 0;
    const unsigned char *plain = internal_kcf_decrypt(handle, key, keyLength, text, unused, &n, &status);
    if (!plain) return status;
    // A 32-byte plaintext takes 33 bytes here and still reports 32 in *outLength.
    unsigned char *copy = copy_of(plain, n, true);
    // plain points into this result, so the wipe must follow the copy. It precedes the test of
    // copy so that the plaintext leaves the handle even when memory runs out.
    cse_shredByteArray(&handle->result);
    if (!copy) return KCF_NO_MEMORY;
    if (out)
        *out = copy;
    else
        free(copy);
    if (outLength) *outLength = n;
    return KCF_OK;
}

// Builds HMAC from three digests run in turn on state->hash: one over key and suffix for the MAC
// key, one over the inner block and message, one over the outer block and inner digest. On failure
// *macLength is left alone; a null state returns null with no error recorded.
unsigned char *internal_kcf_generateHMAC(store_state *state, const void *key, uint32_t keyLength,
                                         const void *message, uint32_t messageLength, uint32_t *macLength)
{
    if (!state) return nullptr;
    unsigned char macKey[32], inner[32], outer[32];
    unsigned char blockIn[64], blockOut[64];
    unsigned char *mac = nullptr;
    cse_byteArray keyParts[2] = {view(key, keyLength), view(KCF_MAC_KEY_SUFFIX, KCF_MAC_KEY_SUFFIX_BYTES)};
    // Only 16 bytes are copied in below, so the remaining 48 must be zero, as HMAC pads a short
    // key.
    memset(blockIn, 0, sizeof blockIn);
    memset(blockOut, 0, sizeof blockOut);
    if (!digest(state->hash, keyParts, 2, macKey)) {
        state->lastError = KCF_HASH_FAILED;
        zero(macKey, sizeof macKey);
        return nullptr;
    }
    // The MAC key is the first half of the digest. Using all 32 bytes would change every MAC and
    // stop existing ones from matching.
    memcpy(blockIn, macKey, 16);
    memcpy(blockOut, macKey, 16);
    zero(macKey, sizeof macKey);
    for (int i = 0; i < 64; i++) {
        // After this, bytes 16 to 63 are plain 0x36 in the inner block and 0x5C in the outer one.
        blockIn[i] ^= 0x36;
        blockOut[i] ^= 0x5C;
    }
    cse_byteArray innerParts[2] = {view(blockIn, 64), view(message, messageLength)};
    // The view of inner is taken before inner is filled; it holds only the address. The || below
    // runs the inner digest first, so the outer one reads finished bytes.
    cse_byteArray outerParts[2] = {view(blockOut, 64), view(inner, 32)};
    if (!digest(state->hash, innerParts, 2, inner) || !digest(state->hash, outerParts, 2, outer)) {
        state->lastError = KCF_HASH_FAILED;
    } else {
        mac = copy_of(outer, 32, false);
        if (!mac)
            state->lastError = KCF_NO_MEMORY;
        else if (macLength)
            *macLength = 32;
    }
    // Reached on success and failure alike, so nothing derived from the key stays on the stack.
    zero(blockIn, sizeof blockIn);
    zero(blockOut, sizeof blockOut);
    zero(inner, sizeof inner);
    zero(outer, sizeof outer);
    return mac;
}

unsigned char *internal_kcf_deriveKey(store_state *state, const void *secret, uint32_t secretLength,
                                      uint32_t keyLength, int *status)
{
    if (!status) status = &dummy_status;
    if (!state) {
        *status = KCF_INVALID_ARGS;
        return nullptr;
    }
    // Each derivation gets its own key handle, which every later exit has to close.
    key_handle *handle = internal_crypto_createKey(state->cryptoProvider, 1, nullptr, status);
    if (!handle) return nullptr;
    // A first byte of zero stands for no salt. The iterations are then not set either, and the
    // handle keeps the parameters it was created with.
    if (state->salt[0] != 0) {
        // The whole salt array is used, not just the bytes up to a zero.
        cse_byteArray salt = view(state->salt, sizeof state->salt);
        *status = internal_crypto_setDerivedKeyParameters(handle, &salt, state->iterations);
        if (*status != KCF_CRYPTO_OK) {
            // The byte-array layer has its own out-of-memory code, translated here to the
            // interface's; other codes pass unchanged.
            if (*status == static_cast<int>(CSE_BA_NO_MEMORY)) *status = KCF_NO_MEMORY;
            internal_crypto_closeKey(handle);
            return nullptr;
        }
    } else {
        KCF_TRACE(__func__, "Salt not found in Keycoffer.");
    }
    cse_byteArray pass = view(secret, secretLength);
    cse_byteArray *derived = nullptr;
    unsigned char *out = nullptr;
    *status = internal_crypto_deriveKey(handle, &pass, keyLength, &derived);
    if (*status == KCF_CRYPTO_OK && derived) {
        // The copy is taken before closeKey below, because derived came from that handle.
        out = copy_of(derived->data, derived->length, false);
        if (!out) *status = KCF_NO_MEMORY;
    }
    internal_crypto_closeKey(handle);
    return out;
}

} // extern "C"
