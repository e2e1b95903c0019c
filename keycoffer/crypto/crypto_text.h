/*
** The text forms of the store: binary values encoded as text (single fields
** and "$"-joined lists), and the encrypted-text form "vector$tag[$ciphertext]"
** written with AES-GCM, with the reading of longer vectors and of the older
** form "vector$ciphertext" without a tag.
*/
#pragma once

#include "keycoffer/crypto/crypto_handles.h"

#include <stdint.h>

typedef struct encode_handle {
    kcf_provider *provider;     /* owned */
    kcf_cryptoService *service; /* owned */
    char *text;                 /* the last encoded text (owned) or null */
    cse_byteArray bytes;        /* the last decoded bytes */
} encode_handle;

typedef struct encryption_handle {
    random_handle *random; /* owned; its service encrypts */
    encode_handle *encode; /* owned; its service decrypts */
    uint32_t mode;         /* 1 from the interface; not read here */
    cse_byteArray result;  /* the last encrypted text (with its zero byte) or plaintext */
} encryption_handle;

/* Length of the vector the store draws for every GCM text. */
#define KCF_GCM_VECTOR_BYTES 12

extern "C" {

KCF_EXPORT encode_handle *internal_crypto_createEncode(lib_handle *module, int *status);
KCF_EXPORT int internal_crypto_closeEncode(encode_handle *handle);
/* A new text (caller frees): prefix, separator and the encoding, or the encoding alone. */
KCF_EXPORT char *binaryToString(encode_handle *handle, const char *prefix, const char *separator,
                                const cse_byteArray *bytes, int *status);
/* *result points to the handle's new text. */
KCF_EXPORT int internal_crypto_encodeBinaryData(encode_handle *handle, const cse_byteArray *bytes,
                                                char **result);
/* prefix (may be the handle's own text), separator and the encoding of bytes, kept in the handle. */
KCF_EXPORT int internal_crypto_appendBinaryData(encode_handle *handle, const char *prefix,
                                                const char *separator, const cse_byteArray *bytes,
                                                char **result);
/* Decodes length characters of text from offset into result. */
KCF_EXPORT int stringToBinary(encode_handle *handle, const char *text, uint64_t offset, uint64_t length,
                              cse_byteArray *result);
/* *result points to the handle's bytes of the whole text. */
KCF_EXPORT int internal_crypto_decodeBinaryData(encode_handle *handle, const char *text,
                                                cse_byteArray **result);
/*
** Decodes the field of text that starts at offset and ends at the next
** separator; *next is just after that separator, or 0 after the last field.
*/
KCF_EXPORT int internal_crypto_decodeAppendedData(encode_handle *handle, const char *text, uint64_t offset,
                                                  const char *separator, cse_byteArray **result,
                                                  uint64_t *next);

KCF_EXPORT encryption_handle *internal_crypto_createEncryption(lib_handle *module, uint32_t mode,
                                                               void *unused, int *status);
KCF_EXPORT int internal_crypto_closeEncryption(encryption_handle *handle);
/* *result points to the handle's encrypted text; its length counts the zero byte. */
KCF_EXPORT int internal_crypto_encryptBufferGcm(encryption_handle *handle, const cse_byteArray *key,
                                                const cse_byteArray *plaintext, cse_byteArray **result);
/* 17 when the text does not authenticate under key. */
KCF_EXPORT int internal_crypto_decryptBufferGcm(encryption_handle *handle, const cse_byteArray *key,
                                                const char *text, cse_byteArray **result);
/* The older form, decrypted with cipher mode 2; a third field is not read. */
KCF_EXPORT int internal_crypto_decryptBuffer(encryption_handle *handle, const cse_byteArray *key,
                                             const char *text, cse_byteArray **result);
KCF_EXPORT int internal_crypto_decryptData(encryption_handle *handle, const cse_byteArray *key,
                                           const cse_byteArray *vector, const cse_byteArray *ciphertext,
                                           cse_byteArray **result);
}
