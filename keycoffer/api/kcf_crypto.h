/*
** The crypto call layer the rest of the library goes through: private copies
** of results, missing handles turned into status values, the store digest,
** the MAC that seals the wrapped key and the derivation of 32-byte keys.
*/
#pragma once

#include "keycoffer/crypto/crypto_text.h"

#include <stdint.h>

struct store_state;

/* Appended to a key before its MAC key is derived; fixed for every store. */
#define KCF_MAC_KEY_SUFFIX "\x6b\x63\x66\x2d\x6d\x61\x63\x31"
#define KCF_MAC_KEY_SUFFIX_BYTES 8

extern "C" {

KCF_EXPORT random_handle *internal_kcf_createRandom(lib_handle *module, int *status);
KCF_EXPORT int internal_kcf_closeRandom(random_handle *handle);
/* A new buffer of count random bytes (caller frees), or null. */
KCF_EXPORT unsigned char *internal_kcf_generateRandomBytes(random_handle *handle, uint32_t count);

/* A SHA-256 hash handle. */
KCF_EXPORT hash_handle *internal_kcf_createHash(lib_handle *module, int *status);
KCF_EXPORT int internal_kcf_updateHash(hash_handle *handle, const void *data, uint32_t length);
/* Feeds data, finalises; the digest belongs to the handle. */
KCF_EXPORT const unsigned char *internal_kcf_finalizeHash(hash_handle *handle, const void *data,
                                                          uint32_t length, uint32_t *digestLength,
                                                          int *status);
/* A new copy (caller frees) of the SHA-256 digest of data followed by data again. */
KCF_EXPORT unsigned char *internal_kcf_generateHash(lib_handle *unused, hash_handle *handle, const void *data,
                                                    uint32_t length, uint32_t *digestLength);
KCF_EXPORT int internal_kcf_closeHash(hash_handle *handle);

KCF_EXPORT encode_handle *internal_kcf_createEncode(lib_handle *module, int *status);
KCF_EXPORT int internal_kcf_closeEncode(encode_handle *handle);
/* A new text (caller frees); *textLength counts its terminator. */
KCF_EXPORT char *internal_kcf_encode(encode_handle *handle, const void *data, uint32_t length,
                                     uint32_t *textLength, int *status);
/* New bytes plus a zero byte (caller frees); *length excludes it. */
KCF_EXPORT unsigned char *internal_kcf_decode(encode_handle *handle, const char *text, uint32_t *length,
                                              int *status);

KCF_EXPORT encryption_handle *internal_kcf_createEncryption(lib_handle *module, int *status);
KCF_EXPORT int internal_kcf_closeEncryption(encryption_handle *handle);
/* The encrypted text (owned by the handle); *textLength counts its terminator. */
KCF_EXPORT const char *internal_kcf_encrypt(encryption_handle *handle, const void *key, uint32_t keyLength,
                                            const void *unused1, uint32_t unused2, const void *data,
                                            uint32_t length, uint32_t *textLength, int *status);
/* 0 with a new copy (caller frees) of the encrypted text in *out. */
KCF_EXPORT int internal_kcf_encryptData(encryption_handle *handle, const void *key, uint32_t keyLength,
                                        const void *unused1, uint32_t unused2, const void *data,
                                        uint32_t length, char **out, uint32_t *outLength);
KCF_EXPORT int internal_kcf_encryptSecret(encryption_handle *handle, const void *key, uint32_t keyLength,
                                          const void *data, uint32_t length, char **out, uint32_t *outLength);
/*
** The plaintext (owned by the handle) of an encrypted text, or null. Only a
** text of the older form (two fields) is tried in the older cipher mode.
*/
KCF_EXPORT const unsigned char *internal_kcf_decrypt(encryption_handle *handle, const void *key,
                                                     uint32_t keyLength, const char *text, uint32_t unused,
                                                     uint32_t *length, int *status);
/* 0 with a new copy (caller frees) of the plaintext plus a zero byte. */
KCF_EXPORT int internal_kcf_decryptSecret(encryption_handle *handle, const void *key, uint32_t keyLength,
                                          const char *text, uint32_t unused, unsigned char **out,
                                          uint32_t *outLength);

/* HMAC-SHA-256 under the MAC key of key; a new 32-byte buffer or null with state->lastError set. */
KCF_EXPORT unsigned char *internal_kcf_generateHMAC(struct store_state *state, const void *key,
                                                    uint32_t keyLength, const void *message,
                                                    uint32_t messageLength, uint32_t *macLength);
/* keyLength bytes derived from secret with the store's salt and iterations (caller frees), or null. */
KCF_EXPORT unsigned char *internal_kcf_deriveKey(struct store_state *state, const void *secret,
                                                 uint32_t secretLength, uint32_t keyLength, int *status);
}
