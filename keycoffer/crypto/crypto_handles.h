/*
** The hash, random and key-derivation handles: each owns a provider of its own
** and the service it handed out. Results they hand back stay theirs until the
** next call on the same handle.
*/
#pragma once

#include "keycoffer/crypto/crypto_module.h"
#include "keycoffer/cse/cse_bytearray.h"

#include <stdint.h>

typedef CSE::OBSCUREL::V34::CryptoService kcf_cryptoService;
typedef CSE::OBSCUREL::V34::KeyService kcf_keyService;

typedef struct hash_handle {
    kcf_provider *provider;                           /* owned */
    CSE::OBSCUREL::V34::DigestContext *digestContext; /* owned, of service */
    kcf_cryptoService *service;                       /* owned */
    cse_byteArray digest;                             /* the last finalisation's result */
} hash_handle;

typedef struct random_handle {
    kcf_provider *provider;     /* owned */
    kcf_cryptoService *service; /* owned */
} random_handle;

typedef struct key_handle {
    kcf_provider *provider;  /* owned */
    kcf_keyService *service; /* owned */
    uint32_t iterations;     /* derivation iterations */
    cse_byteArray salt;      /* derivation salt, may be empty */
    cse_byteArray key;       /* the last derived key */
} key_handle;

/* Iterations and salt ("93817206", 8 bytes) of a key handle made with the default flag. */
#define KCF_DEFAULT_ITERATIONS 1000u
#define KCF_DEFAULT_SALT "93817206"

extern "C" {

/* A hash handle for digest algorithm code (3: SHA-256), or null; *status 0 or why. */
KCF_EXPORT hash_handle *internal_crypto_createHash(lib_handle *module, int algorithm, int *status);
/* Appends bytes (33 for none given; empty is passed on). */
KCF_EXPORT int internal_crypto_updateHash(hash_handle *handle, const cse_byteArray *bytes);
/* *result points to the handle's digest; the context starts anew. */
KCF_EXPORT int internal_crypto_finalizeHash(hash_handle *handle, cse_byteArray **result);
KCF_EXPORT int internal_crypto_closeHash(hash_handle *handle);

KCF_EXPORT random_handle *internal_crypto_createRandom(lib_handle *module, int *status);
/* count random bytes into buffer (33 for no buffer). */
KCF_EXPORT int internal_crypto_generateRandomBytes(random_handle *handle, unsigned char *buffer,
                                                   uint32_t count);
KCF_EXPORT int internal_crypto_closeRandom(random_handle *handle);

/* A key handle; with defaults set, 1000 iterations and the default salt. */
KCF_EXPORT key_handle *internal_crypto_createKey(lib_handle *module, int defaults, void *unused, int *status);
/* A non-zero count replaces the iterations; a given salt replaces the salt. */
KCF_EXPORT int internal_crypto_setDerivedKeyParameters(key_handle *handle, const cse_byteArray *salt,
                                                       uint32_t iterations);
/* PBKDF2 of the passphrase (up to a first zero byte); *result points to the handle's key. */
KCF_EXPORT int internal_crypto_deriveKey(key_handle *handle, const cse_byteArray *passphrase,
                                         uint32_t keyLength, cse_byteArray **result);
/* Zeroes salt and key and releases everything. */
KCF_EXPORT int internal_crypto_closeKey(key_handle *handle);
}

/* ---- Shared with the encode and encryption handles ---- */

/* A module-facing copy of bytes (throws std::bad_alloc). */
void kcf_toSecureArray(CSE::COMMON::SecureArray &out, const void *bytes, uint64_t length);

/* A provider and its crypto service for a new handle; false with *status set. */
bool kcf_makeCryptoService(lib_handle *module, kcf_provider *&provider, kcf_cryptoService *&service,
                           int *status);
