/*
** Encode and encryption handles: everything the store writes is text, so
** every key, digest and sealed secret passes through here.
*/
#include "keycoffer/crypto/crypto_text.h"

#include "keycoffer/api/kcf_trace.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

using CSE::COMMON::SecureArray;
using CSE::COMMON::StatusPtr;

namespace
{

int dummy_status;

void wipe_text(char *text)
{
    if (!text) return;
    volatile char *p = text;
    while (*p)
        *p++ = 0;
}

void wipe(std::string &s)
{
    volatile char *p = s.data();
    for (size_t i = 0; i < s.size(); i++)
        p[i] = 0;
}

/* Copies the handle's last bytes out before the next field overwrites them. */
int read_field(encode_handle *encode, const char *text, uint64_t offset, cse_byteArray *copy, uint64_t *next)
{
    cse_byteArray *field = nullptr;
    int rc = internal_crypto_decodeAppendedData(encode, text, offset, "$", &field, next);
    if (rc != KCF_CRYPTO_OK) return rc;
    return static_cast<int>(cse_copyByteArray(copy, field));
}

/* mode 1 or 2 through the encode handle's service; false with the module's message. */
int call_decrypt(encode_handle *encode, int mode, const cse_byteArray &vector, uint64_t vectorLength,
                 const cse_byteArray &tag, const cse_byteArray &key, const cse_byteArray &ciphertext,
                 cse_byteArray *out, std::string &message)
{
    SecureArray iv, t, k, ct, plain;
    kcf_toSecureArray(iv, vector.data, vectorLength);
    kcf_toSecureArray(t, tag.data, tag.length);
    kcf_toSecureArray(k, key.data, key.length);
    kcf_toSecureArray(ct, ciphertext.data, ciphertext.length);
    StatusPtr st = encode->service->decrypt(mode, iv, t, k, ct, plain);
    if (!st->isSuccess()) {
        message = st->message();
        return KCF_CRYPTO_DECRYPT_FAILED;
    }
    return static_cast<int>(cse_setByteArray(out, plain.length, plain.data));
}

} // namespace

extern "C" {

encode_handle *internal_crypto_createEncode(lib_handle *module, int *status)
{
    if (!status) status = &dummy_status;
    *status = -1;
    kcf_provider *provider;
    kcf_cryptoService *service;
    encode_handle *handle = nullptr;
    if (kcf_makeCryptoService(module, provider, service, status)) {
        handle = static_cast<encode_handle *>(calloc(1, sizeof(encode_handle)));
        if (handle) {
            handle->provider = provider;
            handle->service = service;
            *status = KCF_CRYPTO_OK;
        } else {
            internal_crypto_deleteObscurelCrypto(service);
            internal_crypto_deleteCryptoProvider(provider);
            *status = KCF_CRYPTO_NO_MEMORY;
        }
    }
    KCF_TRACE(__func__, "handle 0x%x error code %d\n", KCF_PTR(handle), *status);
    return handle;
}

int internal_crypto_closeEncode(encode_handle *handle)
{
    KCF_TRACE(__func__, "handle %x \n", KCF_PTR(handle));
    if (!handle) return KCF_CRYPTO_NO_HANDLE;
    cse_clearByteArray(&handle->bytes);
    internal_crypto_deleteObscurelCrypto(handle->service);
    internal_crypto_deleteCryptoProvider(handle->provider);
    wipe_text(handle->text);
    free(handle->text);
    free(handle);
    return KCF_CRYPTO_OK;
}

char *binaryToString(encode_handle *handle, const char *prefix, const char *separator,
                     const cse_byteArray *bytes, int *status)
{
    const char *self = "binaryToString";
    if (!status) status = &dummy_status;
    if (!handle || !handle->service) {
        *status = KCF_CRYPTO_NO_HANDLE;
        return nullptr;
    }
    if (!cse_containsByteArray(bytes)) {
        *status = KCF_CRYPTO_ARGUMENT;
        return nullptr;
    }
    std::string encoded;
    char *out = nullptr;
    try {
        SecureArray in;
        kcf_toSecureArray(in, bytes->data, bytes->length);
        StatusPtr st = handle->service->encode(in, encoded);
        *status = st->code();
        if (!st->isSuccess()) {
            KCF_TRACE(self, "encode failed: %s\n", st->message().c_str());
            return nullptr;
        }
    } catch (...) { // a C entry point: the encoded text is wiped and a status returned
        wipe(encoded);
        *status = KCF_CRYPTO_RAISED;
        return nullptr;
    }
    bool joined = prefix && separator;
    size_t size = (joined ? strlen(prefix) + strlen(separator) : 0) + encoded.size() + 1;
    out = static_cast<char *>(calloc(size, 1));
    if (out) {
        if (joined) snprintf(out, size, "%s%s", prefix, separator);
        memcpy(out + (joined ? strlen(out) : 0), encoded.data(), encoded.size());
    } else {
        *status = KCF_CRYPTO_NO_MEMORY;
    }
    wipe(encoded);
    KCF_TRACE(self, "returning %d\n", *status);
    return out;
}

int internal_crypto_encodeBinaryData(encode_handle *handle, const cse_byteArray *bytes, char **result)
{
    if (!handle) return KCF_CRYPTO_NO_HANDLE;
    wipe_text(handle->text);
    free(handle->text);
    int status = 0;
    handle->text = binaryToString(handle, nullptr, nullptr, bytes, &status);
    if (handle->text && result) *result = handle->text;
    KCF_TRACE(__func__, "returning %d\n", status);
    return status;
}

int internal_crypto_appendBinaryData(encode_handle *handle, const char *prefix, const char *separator,
                                     const cse_byteArray *bytes, char **result)
{
    if (!prefix || !separator || !cse_containsByteArray(bytes)) return KCF_CRYPTO_ARGUMENT;
    int status = 0;
    char *text = binaryToString(handle, prefix, separator, bytes, &status);
    if (text) {
        // Released only now: the prefix may be the handle's own previous text.
        wipe_text(handle->text);
        free(handle->text);
        handle->text = text;
        if (result) *result = text;
    }
    KCF_TRACE(__func__, "returning %d\n", status);
    return status;
}

int stringToBinary(encode_handle *handle, const char *text, uint64_t offset, uint64_t length,
                   cse_byteArray *result)
{
    if (!handle || !handle->service) return KCF_CRYPTO_NO_HANDLE;
    if (!text) return KCF_CRYPTO_ARGUMENT;
    int status;
    try {
        std::string field(text + offset, length);
        SecureArray bytes;
        StatusPtr st = handle->service->decode(field, bytes);
        wipe(field);
        status = st->code();
        if (st->isSuccess()) {
            uint32_t rc = cse_setByteArray(result, bytes.length, bytes.data);
            if (rc != CSE_BA_OK) status = static_cast<int>(rc);
        } else {
            KCF_TRACE(__func__, "decode failed: %s\n", st->message().c_str());
        }
    } catch (...) { // the failure is carried: a raised status
        status = KCF_CRYPTO_RAISED;
    }
    KCF_TRACE(__func__, "returning %d\n", status);
    return status;
}

int internal_crypto_decodeBinaryData(encode_handle *handle, const char *text, cse_byteArray **result)
{
    if (!text || !*text) return KCF_CRYPTO_ARGUMENT;
    if (!handle) return KCF_CRYPTO_NO_HANDLE;
    int status = stringToBinary(handle, text, 0, strlen(text), &handle->bytes);
    if (status == KCF_CRYPTO_OK && result) *result = &handle->bytes;
    return status;
}

int internal_crypto_decodeAppendedData(encode_handle *handle, const char *text, uint64_t offset,
                                       const char *separator, cse_byteArray **result, uint64_t *next)
{
    if (!handle) return KCF_CRYPTO_NO_HANDLE;
    if (!text || !separator || !*separator) return KCF_CRYPTO_ARGUMENT;
    uint64_t total = strlen(text);
    if (total < offset) return KCF_CRYPTO_ARGUMENT;
    const char *start = text + offset;
    const char *end = strstr(start, separator);
    uint64_t length;
    uint64_t after;
    if (end) {
        length = static_cast<uint64_t>(end - start);
        after = offset + length + strlen(separator);
    } else {
        length = total - offset;
        after = 0;
    }
    int status = stringToBinary(handle, text, offset, length, &handle->bytes);
    if (status == KCF_CRYPTO_OK) {
        if (result) *result = &handle->bytes;
        if (next) *next = after;
    }
    KCF_TRACE(__func__, "returning %d\n", status);
    return status;
}

encryption_handle *internal_crypto_createEncryption(lib_handle *module, uint32_t mode, void *, int *status)
{
    if (!status) status = &dummy_status;
    *status = -1;
    auto *handle = static_cast<encryption_handle *>(calloc(1, sizeof(encryption_handle)));
    if (!handle) {
        *status = KCF_CRYPTO_NO_MEMORY;
        return nullptr;
    }
    handle->mode = mode;
    handle->random = internal_crypto_createRandom(module, status);
    if (handle->random) handle->encode = internal_crypto_createEncode(module, status);
    if (!handle->random || !handle->encode) {
        if (handle->random) internal_crypto_closeRandom(handle->random);
        free(handle);
        KCF_TRACE(__func__, "handle 0x%x error code %d\n", 0u, *status);
        return nullptr;
    }
    KCF_TRACE(__func__, "handle 0x%x error code %d\n", KCF_PTR(handle), *status);
    return handle;
}

int internal_crypto_closeEncryption(encryption_handle *handle)
{
    KCF_TRACE(__func__, "handle %x \n", KCF_PTR(handle));
    if (!handle) return KCF_CRYPTO_NO_HANDLE;
    cse_clearByteArray(&handle->result);
    internal_crypto_closeRandom(handle->random);
    internal_crypto_closeEncode(handle->encode);
    free(handle);
    return KCF_CRYPTO_OK;
}

int internal_crypto_encryptBufferGcm(encryption_handle *handle, const cse_byteArray *key,
                                     const cse_byteArray *plaintext, cse_byteArray **result)
{
    const char *self = "internal_crypto_encryptBufferGcm";
    if (!handle || !handle->random || !handle->random->service || !handle->encode)
        return KCF_CRYPTO_NO_HANDLE;
    if (!key || !plaintext) return KCF_CRYPTO_ARGUMENT;
    unsigned char vectorBytes[KCF_GCM_VECTOR_BYTES];
    int status = internal_crypto_generateRandomBytes(handle->random, vectorBytes, sizeof vectorBytes);
    if (status != KCF_CRYPTO_OK) return status;
    cse_byteArray vector = {0, nullptr}, tag = {0, nullptr}, ciphertext = {0, nullptr};
    try {
        SecureArray iv, k, plain, t, ct;
        kcf_toSecureArray(iv, vectorBytes, sizeof vectorBytes);
        kcf_toSecureArray(k, key->data, key->length);
        kcf_toSecureArray(plain, plaintext->data, plaintext->length);
        StatusPtr st = handle->random->service->encrypt(1, k, iv, plain, t, ct);
        if (!st->isSuccess()) {
            KCF_TRACE(self, "encrypt failed %s\n", st->message().c_str());
            status = st->code();
        } else if (cse_setByteArray(&vector, sizeof vectorBytes, vectorBytes) != CSE_BA_OK ||
                   cse_setByteArray(&tag, t.length, t.data) != CSE_BA_OK ||
                   cse_setByteArray(&ciphertext, ct.length, ct.data) != CSE_BA_OK) {
            status = KCF_CRYPTO_RAISED;
        }
    } catch (...) { // the failure is carried: a raised status
        status = KCF_CRYPTO_RAISED;
    }
    memset(vectorBytes, 0, sizeof vectorBytes);
    if (status == KCF_CRYPTO_OK) {
        char *text = nullptr;
        status = internal_crypto_encodeBinaryData(handle->encode, &vector, &text);
        if (status == KCF_CRYPTO_OK)
            status = internal_crypto_appendBinaryData(handle->encode, text, "$", &tag, &text);
        if (status == KCF_CRYPTO_OK && cse_containsByteArray(&ciphertext))
            status = internal_crypto_appendBinaryData(handle->encode, text, "$", &ciphertext, &text);
        if (status == KCF_CRYPTO_OK) {
            status = static_cast<int>(cse_setByteArray(&handle->result, strlen(text) + 1, text));
            if (status == KCF_CRYPTO_OK && result) *result = &handle->result;
        }
        KCF_TRACE("encodeEncryptedDataGcm", "returning %d\n", status);
    }
    cse_clearByteArray(&vector);
    cse_clearByteArray(&tag);
    cse_clearByteArray(&ciphertext);
    return status;
}

int internal_crypto_decryptBufferGcm(encryption_handle *handle, const cse_byteArray *key, const char *text,
                                     cse_byteArray **result)
{
    const char *self = "internal_crypto_decryptBufferGcm";
    if (!handle || !handle->encode || !handle->encode->service) return KCF_CRYPTO_NO_HANDLE;
    if (!key || !text) return KCF_CRYPTO_ARGUMENT;
    cse_byteArray vector = {0, nullptr}, tag = {0, nullptr}, ciphertext = {0, nullptr};
    uint64_t next = 0;
    int status = read_field(handle->encode, text, 0, &vector, &next);
    // A single field carries no tag: nothing here could authenticate it.
    if (status == KCF_CRYPTO_OK && next == 0) status = KCF_CRYPTO_DECRYPT_FAILED;
    if (status == KCF_CRYPTO_OK) status = read_field(handle->encode, text, next, &tag, &next);
    if (status == KCF_CRYPTO_OK && next != 0 &&
        read_field(handle->encode, text, next, &ciphertext, &next) != 0)
        status = KCF_CRYPTO_DECRYPT_FAILED;
    if (status == KCF_CRYPTO_OK) {
        std::string message;
        try {
            status = call_decrypt(handle->encode, 1, vector, vector.length, tag, *key, ciphertext,
                                  &handle->result, message);
            if (status == KCF_CRYPTO_DECRYPT_FAILED && vector.length > KCF_GCM_VECTOR_BYTES) {
                KCF_TRACE(self, "decrypting with smaller IV %s\n", message.c_str());
                status = call_decrypt(handle->encode, 1, vector, KCF_GCM_VECTOR_BYTES, tag, *key, ciphertext,
                                      &handle->result, message);
            }
            if (status == KCF_CRYPTO_DECRYPT_FAILED) KCF_TRACE(self, "decrypt failed %s\n", message.c_str());
        } catch (...) { // the failure is carried: a raised status
            status = KCF_CRYPTO_RAISED;
        }
        if (status == KCF_CRYPTO_OK && result) *result = &handle->result;
    }
    cse_clearByteArray(&vector);
    cse_clearByteArray(&tag);
    cse_clearByteArray(&ciphertext);
    return status;
}

int internal_crypto_decryptBuffer(encryption_handle *handle, const cse_byteArray *key, const char *text,
                                  cse_byteArray **result)
{
    if (!handle || !handle->encode) return KCF_CRYPTO_NO_HANDLE;
    if (!key || !text) return KCF_CRYPTO_ARGUMENT;
    cse_byteArray vector = {0, nullptr}, ciphertext = {0, nullptr};
    uint64_t next = 0;
    int status = read_field(handle->encode, text, 0, &vector, &next);
    if (status == KCF_CRYPTO_OK && next == 0) status = KCF_CRYPTO_DECRYPT_FAILED;
    if (status == KCF_CRYPTO_OK) status = read_field(handle->encode, text, next, &ciphertext, &next);
    if (status == KCF_CRYPTO_OK)
        status = internal_crypto_decryptData(handle, key, &vector, &ciphertext, result);
    cse_clearByteArray(&vector);
    cse_clearByteArray(&ciphertext);
    return status;
}

int internal_crypto_decryptData(encryption_handle *handle, const cse_byteArray *key,
                                const cse_byteArray *vector, const cse_byteArray *ciphertext,
                                cse_byteArray **result)
{
    if (!handle || !handle->encode || !handle->encode->service) return KCF_CRYPTO_NO_HANDLE;
    if (!key || !vector || !ciphertext) return KCF_CRYPTO_ARGUMENT;
    cse_byteArray none = {0, nullptr};
    std::string message;
    int status;
    try {
        status = call_decrypt(handle->encode, 2, *vector, vector->length, none, *key, *ciphertext,
                              &handle->result, message);
    } catch (...) { // the failure is carried: a raised status
        return KCF_CRYPTO_RAISED;
    }
    if (status == KCF_CRYPTO_DECRYPT_FAILED) {
        KCF_TRACE(__func__, "decrypt failed: %s\n", message.c_str());
        return status;
    }
    if (status == KCF_CRYPTO_OK && result) *result = &handle->result;
    return status;
}

} // extern "C"
