/*
** The client libraries' one door to OpenSSL: cipher contexts, digests chosen
** by name, HMAC-SHA1, PBKDF2, AES key objects with one-call CBC encryption
** without padding, random bytes, one-time initialisation of the library and
** the conversion of OpenSSL failures into errinfo values.
*/
#pragma once

#include "liblocal/kp_errinfo.h"

#include <openssl/types.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

/*
** C linkage: the programs export these functions by name (rpc/lib/comssl.exports)
** and a shared library built without this file binds to those exports.
*/
#ifdef __cplusplus
extern "C" {
#endif

/* Largest digest or MAC size the callers must provide for (SHA-512). */
#define COMSSL_MAX_MDSIZE 64

/* Environment variable that turns the one-time initialisation into a mark only. */
#define COMSSL_NOOP_ENV "COMSSL_NOOP"

/* Key-object types. */
#define COMSSL_KEY_TYPE_256 0 /* 256-bit key (the type of a new object) */
#define COMSSL_KEY_TYPE_128 1 /* 128-bit key */

/* A cipher context; every pointer is null after creation. */
typedef struct comssl_evp {
    EVP_PKEY_CTX *pkey_ctx;     /* key-generation context (asymmetric-key functions) */
    EVP_CIPHER_CTX *cipher_ctx; /* cipher context between init and final */
    EVP_PKEY *pkey;             /* key (asymmetric-key functions) */
    const EVP_CIPHER *cipher;   /* AES-128-CBC once a cipher context was initialised */
    const EVP_MD *md;           /* digest (asymmetric-key functions) */
} comssl_evp;

/* A digest context. */
typedef struct comssl_digest_evp {
    EVP_MD_CTX *md_ctx; /* the running digest, or null before init */
    const EVP_MD *md;   /* the digest chosen by name */
} comssl_digest_evp;

/* An HMAC context. */
typedef struct comssl_hmac {
    EVP_MAC_CTX *mac_ctx; /* the MAC context, or null before comssl_hmac_ctx_init */
    EVP_MAC *mac;         /* the fetched "HMAC" MAC */
} comssl_hmac;

/* An AES key object. */
typedef struct comssl_encrypt_key {
    int32_t type;       /* COMSSL_KEY_TYPE_256 or COMSSL_KEY_TYPE_128 */
    unsigned char *key; /* heap copy of the key bytes, or null */
    int32_t bits;       /* 128 or 256 once a key is set */
} comssl_encrypt_key;

/*
** Every function below that returns an errinfo * returns null on success; a
** failure comes from the calling thread's ring (release early with err_free,
** never free()). Bad arguments (null pointers, lengths of 0 or less, a key
** object of another type) give err_set(1, 22) with the last error set to 22.
*/

/* ---- initialisation ---- */

/*
** Runs the one-time initialiser (OpenSSL error strings, ciphers and digests,
** the FIPS marker, the lock table, the random generator); with COMSSL_NOOP
** set it only marks the library initialised. Message 89616 when the
** initialisation failed (then and on every later call).
*/
errinfo *comssl_init(void);

/* Destroys the lock table. Returns null. */
errinfo *comssl_cleanup(void);

/* Clears the initialised flag and re-arms the initialiser for the next comssl_init. Returns null. */
errinfo *comssl_set_unloaded(void);

/* Does nothing; returns 0. */
int comssl_remove_err_state(void);

/* Prints OpenSSL's error queue to fp (must not be null) and clears it; returns 0. */
int comssl_print_errors_fp(FILE *fp);

/* ---- cipher contexts (AES-128-CBC with standard padding) ---- */

/* *out = a new empty context (free with comssl_evp_free). out must not be null. */
errinfo *comssl_evp_new(comssl_evp **out);

/* Frees the key, key-generation context, cipher context and ctx itself. ctx may be null. */
errinfo *comssl_evp_free(comssl_evp *ctx);

/*
** Starts AES-128-CBC on ctx with key (keylen bytes, then set as the key
** length), iv (16 bytes) and direction enc (1 encrypt, 0 decrypt); an earlier
** cipher context of ctx is freed first. unused is not read. On failure the
** cipher context is freed.
*/
errinfo *comssl_evp_cipher_init(comssl_evp *ctx, const unsigned char *key, int keylen,
                                const unsigned char *iv, void *unused, int enc);

/*
** EVP_CipherUpdate: inlen bytes of in to out (room for inlen + 16), *outlen
** set to the bytes written. ctx, out and outlen are required.
*/
errinfo *comssl_evp_cipher_update(comssl_evp *ctx, unsigned char *out, int *outlen, const unsigned char *in,
                                  int inlen);

/* EVP_CipherFinal_ex into out (16 bytes of room), *outlen its length; success frees the cipher context. */
errinfo *comssl_evp_cipher_final(comssl_evp *ctx, unsigned char *out, int *outlen);

/* ---- digests ---- */

/* *out = a new empty digest context (free with comssl_digest_evp_free). out must not be null. */
errinfo *comssl_digest_evp_new(comssl_digest_evp **out);

/* Frees the digest state and ctx. ctx may be null. */
errinfo *comssl_digest_evp_free(comssl_digest_evp *ctx);

/* Starts the digest named name ("SHA1", "SHA256", "SHA512", ...) on ctx; an unknown name is an OpenSSL
 * failure. */
errinfo *comssl_digest_evp_init(comssl_digest_evp *ctx, const char *name);

/* Feeds len bytes of data (may be null only when len is 0) to the running digest. */
errinfo *comssl_digest_evp_update(comssl_digest_evp *ctx, const void *data, uint32_t len);

/* Writes the digest to out (room for COMSSL_MAX_MDSIZE); *outlen (may be null) gets its size. */
errinfo *comssl_digest_evp_final(comssl_digest_evp *ctx, unsigned char *out, unsigned int *outlen);

/* COMSSL_MAX_MDSIZE. */
int comssl_get_evp_max_mdsize(void);

/* ---- HMAC-SHA1 ---- */

/* *out = a new empty HMAC context (free with comssl_hmac_free). out must not be null. */
errinfo *comssl_hmac_new(comssl_hmac **out);

/* Frees the MAC context, the MAC and ctx. ctx may be null. */
errinfo *comssl_hmac_free(comssl_hmac *ctx);

/* Fetches the "HMAC" MAC and makes its context, unless ctx already has one. */
errinfo *comssl_hmac_ctx_init(comssl_hmac *ctx);

/* Starts HMAC-SHA1 with key (keylen > 0 bytes); EINVAL when ctx has no MAC context or OpenSSL refuses. */
errinfo *comssl_hmac_init(comssl_hmac *ctx, const void *key, size_t keylen);

/* Feeds len bytes of data to the MAC. */
errinfo *comssl_hmac_update(comssl_hmac *ctx, const void *data, size_t len);

/* Writes the MAC (at most COMSSL_MAX_MDSIZE bytes) to out; *outlen gets its size. */
errinfo *comssl_hmac_final(comssl_hmac *ctx, unsigned char *out, unsigned int *outlen);

/* ---- PBKDF2 ---- */

/*
** PBKDF2-HMAC-SHA1 of pass (passlen > 0 bytes) and salt (saltlen > 0 bytes)
** with iter > 0 iterations into keylen > 0 bytes at out.
*/
errinfo *comssl_pbkdf2_hmac_sha1(const char *pass, int passlen, const unsigned char *salt, int saltlen,
                                 int iter, int keylen, unsigned char *out);

/* ---- key objects and one-call AES-CBC without padding ---- */

/* *out = a new key object of type 0 without key (free with comssl_encrypt_key_free). */
errinfo *comssl_encrypt_key_new(comssl_encrypt_key **out);

/* Frees the key bytes and the object. key may be null. */
errinfo *comssl_encrypt_key_free(comssl_encrypt_key *key);

/*
** Stores bits and a copy of len bytes of bytes in key: a type-0 object takes
** only 256 bits, a type-1 object only 128 (len must cover them).
*/
errinfo *comssl_set_encrypt_key(const unsigned char *bytes, int len, int bits, comssl_encrypt_key *key);

/* The same as comssl_set_encrypt_key. */
errinfo *comssl_set_decrypt_key(const unsigned char *bytes, int len, int bits, comssl_encrypt_key *key);

/*
** AES-256-CBC (AES-128-CBC for a 128-bit key) of inlen bytes of in,
** zero-filled to a multiple of 16, without a padding block, into out. *outlen
** is out's capacity on entry and the produced length on return; a capacity
** below it gives EINVAL and writes nothing. iv (16 bytes) receives the last
** ciphertext block, so that the next call continues the chain. ivlen is not read.
*/
errinfo *comssl_encrypt_data(const unsigned char *in, int inlen, unsigned char *iv, int ivlen,
                             unsigned char *out, int *outlen, comssl_encrypt_key *key);

/*
** Decrypts inlen bytes (a multiple of 16) of in the same way. With a
** capacity *outlen of 0 nothing is copied and *outlen only reports the
** length; a capacity between 0 and the length gives EINVAL. iv receives the
** last 16 bytes of in.
*/
errinfo *comssl_decrypt_data(const unsigned char *in, int inlen, unsigned char *iv, int ivlen,
                             unsigned char *out, int *outlen, comssl_encrypt_key *key);

/* ---- random bytes ---- */

/* count > 0 random bytes into buf; anything but success from OpenSSL is a failure. Use this one for secrets.
 */
errinfo *comssl_rand_bytes(unsigned char *buf, int count);

/* As comssl_rand_bytes, but only OpenSSL's -1 is a failure (a 0 is reported as success). */
errinfo *comssl_rand_pseudo_bytes(unsigned char *buf, int count);

/* ---- internal, exported for the library's own tests ---- */

/* The oldest queued OpenSSL error as an errinfo (code 145000 + OpenSSL's code); "unknown error" when none. */
errinfo *comssl_openssl_error(void);

/* Seeds the random generator when OpenSSL reports too little seed; only warns when it cannot. */
errinfo *comssl_rand_init(void);

/* Nonzero when OpenSSL's generator is seeded. */
int comssl_rand_status(void);

/* Feeds len bytes of buf (not null) to RAND_seed. */
errinfo *comssl_rand_seed(const void *buf, int len);

#ifdef __cplusplus
}
#endif
