/*
** Hash, random and key-derivation handles over the crypto module. Every module
** call is guarded: what it raises becomes -1 after the temporary arrays are
** zeroed and released (their destructors zero them).
*/
#include "keycoffer/crypto/crypto_handles.h"

#include "keycoffer/api/kcf_trace.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

using CSE::COMMON::SecureArray;
using CSE::COMMON::StatusPtr;

void kcf_toSecureArray(SecureArray &out, const void *bytes, uint64_t length)
{
    if (!bytes || length == 0) return;
    out.data = static_cast<unsigned char *>(calloc(length + 1, 1));
    if (!out.data) throw std::bad_alloc();
    memcpy(out.data, bytes, length);
    out.length = length;
}

bool kcf_makeCryptoService(lib_handle *module, kcf_provider *&provider, kcf_cryptoService *&service,
                           int *status)
{
    provider = internal_crypto_createCrypto(module, status);
    if (!provider) return false;
    service = nullptr;
    try {
        StatusPtr st = provider->createCryptoService(service);
        *status = st->code();
        if (st->isSuccess() && service) return true;
    } catch (...) { // the failure is carried: a raised status
        *status = KCF_CRYPTO_RAISED;
    }
    internal_crypto_deleteObscurelCrypto(service);
    internal_crypto_deleteCryptoProvider(provider);
    provider = nullptr;
    service = nullptr;
    return false;
}

namespace
{

int dummy_status;

void overwrite(std::string &s)
{
    volatile char *p = s.data();
    for (size_t i = 0; i < s.size(); i++)
        p[i] = 0;
}

} // namespace

extern "C" {

hash_handle *internal_crypto_createHash(lib_handle *module, int algorithm, int *status)
{
    if (!status) status = &dummy_status;
    *status = -1;
    kcf_provider *provider;
    kcf_cryptoService *service;
    if (!kcf_makeCryptoService(module, provider, service, status)) return nullptr;
    auto *handle = static_cast<hash_handle *>(calloc(1, sizeof(hash_handle)));
    if (!handle) {
        internal_crypto_deleteObscurelCrypto(service);
        internal_crypto_deleteCryptoProvider(provider);
        *status = KCF_CRYPTO_NO_MEMORY;
        return nullptr;
    }
    handle->provider = provider;
    handle->service = service;
    bool ok = false;
    try {
        StatusPtr st = service->createDigest(algorithm, handle->digestContext);
        *status = st->code();
        ok = st->isSuccess();
    } catch (...) { // the failure is carried: a raised status
        *status = KCF_CRYPTO_RAISED;
    }
    if (!ok) {
        internal_crypto_deleteObscurelCrypto(service);
        internal_crypto_deleteCryptoProvider(provider);
        free(handle);
        handle = nullptr;
    }
    KCF_TRACE(__func__, "handle 0x%x error code %d\n", KCF_PTR(handle), *status);
    return handle;
}

int internal_crypto_updateHash(hash_handle *handle, const cse_byteArray *bytes)
{
    if (!handle || !handle->service) return KCF_CRYPTO_NO_HANDLE;
    if (!bytes) return KCF_CRYPTO_ARGUMENT;
    try {
        SecureArray in;
        kcf_toSecureArray(in, bytes->data, bytes->length);
        return handle->service->updateDigest(handle->digestContext, in)->code();
    } catch (...) { // the failure is carried: a raised status
        return KCF_CRYPTO_RAISED;
    }
}

int internal_crypto_finalizeHash(hash_handle *handle, cse_byteArray **result)
{
    if (!handle || !handle->service) return KCF_CRYPTO_NO_HANDLE;
    try {
        SecureArray digest;
        StatusPtr st = handle->service->finalDigest(handle->digestContext, digest);
        if (!st->isSuccess()) {
            KCF_TRACE(__func__, "finalize hash failed: %s\n", st->message().c_str());
            return st->code();
        }
        uint32_t rc = cse_setByteArray(&handle->digest, digest.length, digest.data);
        if (rc != CSE_BA_OK) return static_cast<int>(rc);
        if (result) *result = &handle->digest;
        return KCF_CRYPTO_OK;
    } catch (...) { // the failure is carried: a raised status
        return KCF_CRYPTO_RAISED;
    }
}

int internal_crypto_closeHash(hash_handle *handle)
{
    KCF_TRACE(__func__, "handle %x \n", KCF_PTR(handle));
    if (!handle || !handle->service) return KCF_CRYPTO_NO_HANDLE;
    try {
        if (handle->digestContext) handle->service->destroyDigest(handle->digestContext);
    } catch (...) { // cleanup: must not throw
    }
    cse_clearByteArray(&handle->digest);
    internal_crypto_deleteObscurelCrypto(handle->service);
    internal_crypto_deleteCryptoProvider(handle->provider);
    free(handle);
    return KCF_CRYPTO_OK;
}

random_handle *internal_crypto_createRandom(lib_handle *module, int *status)
{
    if (!status) status = &dummy_status;
    *status = -1;
    kcf_provider *provider;
    kcf_cryptoService *service;
    if (!kcf_makeCryptoService(module, provider, service, status)) return nullptr;
    auto *handle = static_cast<random_handle *>(calloc(1, sizeof(random_handle)));
    if (!handle) {
        internal_crypto_deleteObscurelCrypto(service);
        internal_crypto_deleteCryptoProvider(provider);
        *status = KCF_CRYPTO_NO_MEMORY;
        return nullptr;
    }
    handle->provider = provider;
    handle->service = service;
    *status = KCF_CRYPTO_OK;
    KCF_TRACE(__func__, "handle 0x%x error code %d\n", KCF_PTR(handle), *status);
    return handle;
}

int internal_crypto_generateRandomBytes(random_handle *handle, unsigned char *buffer, uint32_t count)
{
    if (!handle || !handle->service) return KCF_CRYPTO_NO_HANDLE;
    if (!buffer) return KCF_CRYPTO_ARGUMENT;
    try {
        SecureArray bytes;
        StatusPtr st = handle->service->randomBytes(count, bytes);
        if (st->isSuccess()) {
            if (bytes.length < count) return KCF_CRYPTO_RAISED;
            if (count) memcpy(buffer, bytes.data, count);
        } else {
            KCF_TRACE(__func__, "generate random bytes failed: %s\n", st->message().c_str());
        }
        return st->code();
    } catch (...) { // the failure is carried: a raised status
        return KCF_CRYPTO_RAISED;
    }
}

int internal_crypto_closeRandom(random_handle *handle)
{
    KCF_TRACE(__func__, "handle %x \n", KCF_PTR(handle));
    if (!handle) return KCF_CRYPTO_NO_HANDLE;
    internal_crypto_deleteObscurelCrypto(handle->service);
    internal_crypto_deleteCryptoProvider(handle->provider);
    free(handle);
    return KCF_CRYPTO_OK;
}

key_handle *internal_crypto_createKey(lib_handle *module, int defaults, void *, int *status)
{
    if (!status) status = &dummy_status;
    *status = -1;
    kcf_provider *provider = internal_crypto_createCrypto(module, status);
    if (!provider) return nullptr;
    kcf_keyService *service = nullptr;
    bool ok = false;
    try {
        StatusPtr st = provider->createKeyService(service);
        *status = st->code();
        ok = st->isSuccess() && service;
    } catch (...) { // the failure is carried: a raised status
        *status = KCF_CRYPTO_RAISED;
    }
    if (!ok) {
        internal_crypto_deleteObscurelCrypto(service);
        internal_crypto_deleteCryptoProvider(provider);
        return nullptr;
    }
    auto *handle = static_cast<key_handle *>(calloc(1, sizeof(key_handle)));
    if (!handle) {
        internal_crypto_deleteObscurelCrypto(service);
        internal_crypto_deleteCryptoProvider(provider);
        *status = KCF_CRYPTO_NO_MEMORY;
        return nullptr;
    }
    handle->provider = provider;
    handle->service = service;
    if (defaults) {
        handle->iterations = KCF_DEFAULT_ITERATIONS;
        if (cse_setByteArray(&handle->salt, 8, KCF_DEFAULT_SALT) != CSE_BA_OK) {
            internal_crypto_closeKey(handle);
            *status = KCF_CRYPTO_NO_MEMORY;
            return nullptr;
        }
    }
    *status = KCF_CRYPTO_OK;
    KCF_TRACE(__func__, "handle 0x%x error code %d\n", KCF_PTR(handle), *status);
    return handle;
}

int internal_crypto_setDerivedKeyParameters(key_handle *handle, const cse_byteArray *salt,
                                            uint32_t iterations)
{
    if (!handle) return KCF_CRYPTO_NO_HANDLE;
    if (iterations) handle->iterations = iterations;
    if (salt) return static_cast<int>(cse_copyByteArray(&handle->salt, salt));
    return KCF_CRYPTO_OK;
}

int internal_crypto_deriveKey(key_handle *handle, const cse_byteArray *passphrase, uint32_t keyLength,
                              cse_byteArray **result)
{
    if (!handle || !handle->service) return KCF_CRYPTO_NO_HANDLE;
    uint32_t rc = cse_setByteArray(&handle->key, keyLength, nullptr);
    if (rc != CSE_BA_OK) return static_cast<int>(rc);
    std::string text;
    try {
        SecureArray salt, key;
        kcf_toSecureArray(salt, handle->salt.data, handle->salt.length);
        if (passphrase && passphrase->length && passphrase->data)
            text.assign(reinterpret_cast<const char *>(passphrase->data),
                        strnlen(reinterpret_cast<const char *>(passphrase->data), passphrase->length));
        StatusPtr st = handle->service->deriveKey(1, keyLength * 8, handle->iterations, salt, text, key);
        overwrite(text);
        if (!st->isSuccess()) {
            KCF_TRACE(__func__, "generate key failed: %s\n", st->message().c_str());
            return st->code();
        }
        rc = cse_setByteArray(&handle->key, key.length, key.data);
        if (rc != CSE_BA_OK) return static_cast<int>(rc);
        if (result) *result = &handle->key;
        return KCF_CRYPTO_OK;
    } catch (...) { // a C entry point: nothing may unwind into the caller; the text is wiped first
        overwrite(text);
        return KCF_CRYPTO_RAISED;
    }
}

int internal_crypto_closeKey(key_handle *handle)
{
    if (!handle) return KCF_CRYPTO_NO_HANDLE;
    cse_clearByteArray(&handle->salt);
    cse_clearByteArray(&handle->key);
    internal_crypto_deleteObscurelCrypto(handle->service);
    internal_crypto_deleteCryptoProvider(handle->provider);
    free(handle);
    return KCF_CRYPTO_OK;
}

} // extern "C"
