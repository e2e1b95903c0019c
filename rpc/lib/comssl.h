/*
** The client libraries' one door to OpenSSL: cipher contexts, digests chosen
** by name, HMAC-SHA1, PBKDF2, AES key objects with one-call CBC encryption
** without padding, random bytes, one-time initialisation of the library and
** the conversion of OpenSSL failures into errinfo values.
*/
#pragma once

#include "liblocal/kp_errinfo.h"
#include "liblocal/kp_vallist.h"

#include <openssl/types.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <time.h>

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

/* ==== keys, certificates, requests, TLS and BIOs ====
** Nothing in the system calls these; they complete the wrapper's interface.
** Unless said otherwise every pointer argument is required (else EINVAL as
** above), every output is null after a failure, and PEM texts handed out are
** heap strings the caller frees with free().
*/

/* OpenSSL's own names of the types these functions take, which types.h leaves out. */
typedef struct ssl_method_st SSL_METHOD;
typedef struct ssl_session_st SSL_SESSION;
typedef struct bio_method_st BIO_METHOD;
typedef struct X509_req_st X509_REQ;

/* Digest algorithm identifiers (comssl_evp_set_digest, the signing functions). */
#define COMSSL_ALG_SHA1 1000
#define COMSSL_ALG_SHA256 1010
#define COMSSL_ALG_SHA512 1020

/* Validity of every certificate made here: 1971-01-01 00:00:00 to 2038-01-18 03:14:07 UTC. */
#define COMSSL_CERT_NOT_BEFORE 31536000L
#define COMSSL_CERT_NOT_AFTER 2147397247L

/* Depths of a certificate chain that are recorded (0 = the server's own certificate). */
#define COMSSL_CHAIN_MAX 20

/* Room of a retrieved chain's PEM text: at most COMSSL_CHAIN_PEM_MAX - 1 bytes and a NUL. */
#define COMSSL_CHAIN_PEM_MAX 204800

/* Kinds of comssl_ssl_get_error (the code of the err_set type 13 of a failed TLS call). */
#define COMSSL_SSL_ERROR_NONE 1
#define COMSSL_SSL_ERROR_ZERO_RETURN 2
#define COMSSL_SSL_ERROR_WANT_READ 3
#define COMSSL_SSL_ERROR_WANT_WRITE 4
#define COMSSL_SSL_ERROR_WANT_CONNECT 5
#define COMSSL_SSL_ERROR_WANT_ACCEPT 6
#define COMSSL_SSL_ERROR_WANT_X509_LOOKUP 7
#define COMSSL_SSL_ERROR_SYSCALL 8
#define COMSSL_SSL_ERROR_SSL 9
#define COMSSL_SSL_ERROR_OTHER 10 /* an SSL_get_error result outside the table */

/* A certificate record. */
typedef struct comssl_cert {
    X509 *cert;        /* the certificate, or null */
    X509_NAME *name;   /* name being built, or null */
    X509_STORE *store; /* a TLS context's store (borrowed, not freed), or null */
} comssl_cert;

/* A certificate signing request record. */
typedef struct comssl_req {
    X509_REQ *req; /* the request, or null */
} comssl_req;

/* What is shown of one certificate of a chain. */
typedef struct comssl_certinfo {
    char issuer[256];               /* issuer name (X509_NAME_oneline) */
    char subject[256];              /* subject name */
    char not_after[64];             /* end of validity (ASN1_TIME_print) */
    char not_before[64];            /* start of validity */
    unsigned char fingerprint[256]; /* SHA-1 fingerprint */
    int32_t fingerprint_len;        /* its length (20) */
    int32_t sig_alg;                /* COMSSL_ALG_SHA1, _SHA256 or _SHA512 */
} comssl_certinfo;

/* The certificates of a TLS chain by depth. */
typedef struct comssl_chain {
    comssl_cert *certs[COMSSL_CHAIN_MAX];    /* certificate at each depth, or null */
    comssl_certinfo *info[COMSSL_CHAIN_MAX]; /* its information record, or null */
    int count;                               /* one past the deepest depth seen */
} comssl_chain;

/*
** Gives the serial number of a CA-signed certificate from its record (whose
** subject, issuer and public key are set). Returns null and *serial, or an error.
*/
typedef errinfo *(*comssl_serial_fn)(const comssl_cert *cert, uint64_t *serial);

/* ---- key holders (comssl_evp records) ---- */

/* Replaces ctx's key by a new empty EVP_PKEY. */
errinfo *comssl_evp_pkey_new(comssl_evp *ctx);
/* *type = the key's base type (6 RSA, 116 DSA, ...); no key gives EINVAL. */
errinfo *comssl_evp_pkey_type(comssl_evp *ctx, int *type);
/* Signing digest SHA-1. */
errinfo *comssl_evp_set_sha1(comssl_evp *ctx);
/* Signing digest by algorithm 1000, 1010 or 1020; others give message 167239. */
errinfo *comssl_evp_set_digest(comssl_evp *ctx, int alg);
/* A new RSA key of bits bits, exponent 65537; ctx keeps the key and its generation context. */
errinfo *comssl_evp_gen_rsa(comssl_evp *ctx, int bits);
/* 6, OpenSSL's RSA key type. */
int comssl_pkey_type_rsa(void);
/* 116, OpenSSL's DSA key type. */
int comssl_pkey_type_dsa(void);
/* OpenSSL's pairwise consistency check of ctx's key pair. */
errinfo *comssl_key_pairwise_check(comssl_evp *ctx);

/* ---- keys and certificates ---- */

/*
** A new RSA key of bits bits and a self-signed certificate for the common
** name in subject ("CN=name" or "name"), signed with alg (1000, 1010, 1020).
** *key_pem (unencrypted PKCS#8) and *cert_pem are heap texts. Needs comssl_init.
*/
errinfo *comssl_gen_selfsigned(const char *subject, char **key_pem, char **cert_pem, int bits, int alg);
/* comssl_gen_selfsigned with SHA-1. */
errinfo *comssl_gen_selfsigned_sha1(const char *subject, char **key_pem, char **cert_pem, int bits);
/*
** *out = a new self-signed certificate record for key's key (free with
** comssl_cert_free). A DSA key signs with SHA-1, an RSA key with alg; other
** key types give message 89612.
*/
errinfo *comssl_make_selfsigned(const char *subject, comssl_evp *key, int alg, comssl_cert **out);
/* comssl_make_selfsigned with SHA-1. */
errinfo *comssl_make_selfsigned_sha1(const char *subject, comssl_evp *key, comssl_cert **out);
/*
** *out = a certificate for the request req_pem, issued by ca_cert (whose
** signature must verify with ca_key) and signed with ca_key by alg.
*/
errinfo *comssl_sign_csr(const char *req_pem, comssl_evp *ca_key, comssl_cert *ca_cert, int alg,
                         comssl_cert **out);
/* comssl_sign_csr with SHA-1. */
errinfo *comssl_sign_csr_sha1(const char *req_pem, comssl_evp *ca_key, comssl_cert *ca_cert,
                              comssl_cert **out);
/* A new RSA key and a signing request for it with version and alg; both as heap PEM. Needs comssl_init. */
errinfo *comssl_gen_csr(const char *subject, int alg, char **key_pem, char **req_pem, int bits, long version);
/* comssl_gen_csr with SHA-1 and version 1. */
errinfo *comssl_gen_csr_sha1(const char *subject, char **key_pem, char **req_pem, int bits);
/* *out = a request for key's key with the common name of subject, signed with key's chosen digest. */
errinfo *comssl_make_csr(const char *subject, comssl_evp *key, long version, comssl_req **out);
/* *pem = the PEM certificate of the file path, as heap text. Needs comssl_init. */
errinfo *comssl_read_cert_file(const char *path, char **pem);
/*
** *key_pem = the PEM private key of the file path (PKCS#8). With cert_pem
** non-null, subject is required and *cert_pem gets a self-signed
** certificate for the key by alg. Needs comssl_init.
*/
errinfo *comssl_read_key_file(const char *path, const char *subject, char **key_pem, int alg,
                              char **cert_pem);
/* comssl_read_key_file with SHA-1. */
errinfo *comssl_read_key_file_sha1(const char *path, const char *subject, char **key_pem, char **cert_pem);
/* Null when key_pem's pair is consistent and cert_pem's signature verifies with it. */
errinfo *comssl_check_key_cert(const char *cert_pem, const char *key_pem);
/* *bits = the size of cert_pem's public key. */
errinfo *comssl_cert_key_bits(const char *cert_pem, int *bits);
/* Sets (null: clears) the serial-number source of CA-signed certificates; without it 8 random bytes. */
void comssl_set_serial_callback(comssl_serial_fn fn);

/* ---- TLS contexts and methods ---- */

/*
** *out = a TLS context (free with comssl_ssl_ctx_free) with the key and the
** certificate, that accepts only a partner whose certificate is peer_pem
** (or is issued by it). TLS 1.2 at least; forward-secret AES-GCM suites
** first and "AES128-SHA" last for older partners. A server requires the
** client's certificate.
*/
errinfo *comssl_ssl_ctx_new(SSL_CTX **out, const char *key_pem, const char *cert_pem, const char *peer_pem,
                            int server);
/* Client method: versions 10 and 11 give TLS_client_method; others message 161820. */
errinfo *comssl_ssl_client_method(int version, const SSL_METHOD **out);
/* The worker of comssl_ssl_client_method. */
errinfo *comssl_OpenSSL_ssl_client_method(int version, const SSL_METHOD **out);
/* Server method: only 14 (TLS_server_method); others message 141119. */
errinfo *comssl_ssl_server_method(int version, const SSL_METHOD **out);
/* General method: 14 and 15 give TLS_method; others message 79324. */
errinfo *comssl_ssl_method(int version, const SSL_METHOD **out);

/* ---- certificate chains ---- */

/*
** Connects to host:port over TLS WITHOUT verifying the peer and returns in
** *pem (heap text) the certificates it presents, depth 0 first. The result is
** NOT TRUSTED: whoever is on the path can present any chain. Confirm its
** fingerprint by other means before trusting any certificate of it.
** Depths from 20 on are left out; a text beyond 204799 bytes fails.
*/
errinfo *comssl_pull_cacerts(const char *host, int port, char **pem);
/* Reads up to 20 certificates of pem into the empty store chain with their information records. */
errinfo *comssl_chain_parse(const char *pem, comssl_chain *chain);
/* Frees every record of chain and sets its count to 0. chain may be null. */
errinfo *comssl_chain_free(comssl_chain *chain);
/* *out = a new information record of cert (free with free()). */
errinfo *comssl_cert_info(comssl_cert *cert, comssl_certinfo **out);
/* The verification callback: records each depth below 20 into the connection's chain store. */
int comssl_verify_callback(int preverify_ok, X509_STORE_CTX *store_ctx);

/* ---- PEM to and from BIOs, files and texts ---- */

errinfo *comssl_pem_write_key_bio(BIO *bio, comssl_evp *key); /* unencrypted PKCS#8 */
errinfo *comssl_pem_write_cert_bio(BIO *bio, comssl_cert *cert);
errinfo *comssl_pem_write_req_bio(BIO *bio, comssl_req *req);
errinfo *comssl_pem_read_cert_bio(BIO *bio, comssl_cert **out); /* a new record */
errinfo *comssl_pem_read_req_bio(BIO *bio, comssl_req **out);   /* a new record */
errinfo *comssl_pem_read_key_fp(FILE *fp, comssl_evp **out);    /* a new key holder */
errinfo *comssl_pem_read_cert_fp(FILE *fp, comssl_cert **out);
errinfo *comssl_pem_read_req_fp(FILE *fp, comssl_req **out);
errinfo *comssl_pem_read_key_bio(BIO *bio, comssl_evp **out);
errinfo *comssl_pem_write_key_fp(FILE *fp, comssl_evp *key); /* unencrypted PKCS#8 */
/* PEM of the key (PKCS#8), certificate or request as heap text in *pem. */
errinfo *comssl_key_to_pem(comssl_evp *key, char **pem);
errinfo *comssl_cert_to_pem(comssl_cert *cert, char **pem);
errinfo *comssl_req_to_pem(comssl_req *req, char **pem);
/* New record, key holder or request from the NUL-terminated PEM text pem (outside bytes). */
errinfo *comssl_pem_to_cert(const char *pem, comssl_cert **out);
errinfo *comssl_pem_to_key(const char *pem, comssl_evp **out);
errinfo *comssl_pem_to_req(const char *pem, comssl_req **out);

/* ---- TLS context wrappers ---- */

errinfo *comssl_ssl_ctx_create(const SSL_METHOD *method, SSL_CTX **out);
errinfo *comssl_ssl_ctx_free(SSL_CTX *ctx); /* ctx may be null */
errinfo *comssl_ssl_ctx_set_cipher_list(SSL_CTX *ctx, const char *list);
/* SSL_CTX_set_verify with mode and cb (cb may be null). */
errinfo *comssl_ssl_ctx_set_verify(SSL_CTX *ctx, int mode, int (*cb)(int, X509_STORE_CTX *));
/* SSL_CTX_set_verify with mode and comssl_verify_callback. */
errinfo *comssl_ssl_ctx_set_verify_cb(SSL_CTX *ctx, int mode);
errinfo *comssl_ssl_ctx_load_verify_file(SSL_CTX *ctx, const char *cafile);
errinfo *comssl_ssl_ctx_set_mode(SSL_CTX *ctx, long mode);
errinfo *comssl_ssl_ctx_set_options(SSL_CTX *ctx, uint64_t options);
errinfo *comssl_ssl_ctx_use_key(SSL_CTX *ctx, comssl_evp *key);
errinfo *comssl_ssl_ctx_use_cert(SSL_CTX *ctx, comssl_cert *cert);
/* cert->store = ctx's certificate store (borrowed). */
errinfo *comssl_ssl_ctx_get_store(SSL_CTX *ctx, comssl_cert *cert);
errinfo *comssl_ssl_ctx_add_client_ca(SSL_CTX *ctx, comssl_cert *cert);
/* PEM files; a failure also prints OpenSSL's error queue to standard error. */
errinfo *comssl_ssl_ctx_use_cert_file(SSL_CTX *ctx, const char *path);
errinfo *comssl_ssl_ctx_use_key_file(SSL_CTX *ctx, const char *path);
errinfo *comssl_ssl_ctx_check_key(SSL_CTX *ctx);

/* ---- TLS connections (a failed accept, connect, handshake, read, write or shutdown: err_set(13, kind)) ----
 */

errinfo *comssl_ssl_new(SSL_CTX *ctx, SSL **out);
errinfo *comssl_ssl_free(SSL *ssl); /* ssl may be null */
errinfo *comssl_ssl_set_fd(SSL *ssl, int fd);
errinfo *comssl_ssl_accept(SSL *ssl);
errinfo *comssl_ssl_connect(SSL *ssl);
errinfo *comssl_ssl_handshake(SSL *ssl);
errinfo *comssl_ssl_read(SSL *ssl, void *buf, int len, int *count);
errinfo *comssl_ssl_write(SSL *ssl, const void *buf, int len, int *count);
/* A shutdown that is not yet finished (0) gives message 79325. */
errinfo *comssl_ssl_shutdown(SSL *ssl);
/* *kind = the COMSSL_SSL_ERROR_ kind of SSL_get_error(ssl, ret). */
errinfo *comssl_ssl_get_error(SSL *ssl, int ret, int *kind);
errinfo *comssl_ssl_set_accept_state(SSL *ssl);
errinfo *comssl_ssl_set_connect_state(SSL *ssl);
errinfo *comssl_ssl_set_bio(SSL *ssl, BIO *rbio, BIO *wbio); /* ssl takes both */
errinfo *comssl_ssl_set_session(SSL *ssl, SSL_SESSION *session);
errinfo *comssl_ssl_pending(SSL *ssl, int *count);
errinfo *comssl_ssl_get_session(SSL *ssl, SSL_SESSION **out);  /* borrowed */
errinfo *comssl_ssl_get1_session(SSL *ssl, SSL_SESSION **out); /* SSL_SESSION_free it */
errinfo *comssl_ssl_session_print(FILE *fp, SSL_SESSION *session);
errinfo *comssl_ssl_clear(SSL *ssl);
errinfo *comssl_ssl_get_shutdown(SSL *ssl, int *flags);
/* Attaches chain (owned by the caller, outliving ssl) for comssl_verify_callback. Needs comssl_init. */
errinfo *comssl_ssl_set_ex_data(SSL *ssl, comssl_chain *chain);

/* ---- BIOs ---- */

errinfo *comssl_bio_new(const BIO_METHOD *method, BIO **out);
errinfo *comssl_bio_free(BIO *bio); /* bio may be null */
errinfo *comssl_bio_s_mem(const BIO_METHOD **out);
errinfo *comssl_bio_new_socket(int fd, int close_flag, BIO **out);
/* *data (borrowed) and *len = a memory BIO's contents; empty is a failure. */
errinfo *comssl_bio_get_mem_data(BIO *bio, char **data, long *len);
errinfo *comssl_bio_new_mem_buf(const void *data, int len, BIO **out);     /* data must outlive the BIO */
errinfo *comssl_bio_read(BIO *bio, void *buf, int len, int *count);        /* 0 or less: failure */
errinfo *comssl_bio_write(BIO *bio, const void *buf, int len, int *count); /* 0 or less: failure */
errinfo *comssl_bio_set_mem_eof_return(BIO *bio, int value);
/* *flag = nonzero when the BIO's retry, read, write or special-I/O flag is set. */
errinfo *comssl_bio_should_retry(BIO *bio, int *flag);
errinfo *comssl_bio_should_read(BIO *bio, int *flag);
errinfo *comssl_bio_should_write(BIO *bio, int *flag);
errinfo *comssl_bio_should_io_special(BIO *bio, int *flag);

/* ---- certificate records ---- */

/* *out = a new record with a new certificate of serial 0 (free with comssl_cert_free). */
errinfo *comssl_cert_new(comssl_cert **out);
/* Frees the certificate, a name being built and the record (not the borrowed store). cert may be null. */
errinfo *comssl_cert_free(comssl_cert *cert);
errinfo *comssl_cert_name_new(comssl_cert *cert);
errinfo *comssl_cert_name_free(comssl_cert *cert);
/* Replaces cert's certificate by a copy of src. */
errinfo *comssl_cert_set_from(comssl_cert *cert, X509 *src);
/* Appends the entry nid = text to the record's name. */
errinfo *comssl_name_add_entry(comssl_cert *cert, int nid, const char *text);
/* Appends the common name: the text after "CN=" in subject, or all of subject. */
errinfo *comssl_name_add_cn(comssl_cert *cert, const char *subject);
errinfo *comssl_cert_set_subject(comssl_cert *cert); /* from the record's name */
errinfo *comssl_cert_set_issuer(comssl_cert *cert);  /* from the record's name */
/* One-line names into buf (size bytes, size > 0). */
errinfo *comssl_cert_subject_text(comssl_cert *cert, char *buf, int size);
errinfo *comssl_cert_issuer_text(comssl_cert *cert, char *buf, int size);
/* Digest named mdname of the certificate into out (room for COMSSL_MAX_MDSIZE); *len its size. */
errinfo *comssl_cert_digest(comssl_cert *cert, const char *mdname, unsigned char *out, unsigned int *len);
errinfo *comssl_cert_set_version(comssl_cert *cert, long version);
errinfo *comssl_cert_set_serial(comssl_cert *cert, uint64_t serial);
/* Signs with key's key and chosen digest (comssl_evp_set_digest). */
errinfo *comssl_cert_sign(comssl_cert *cert, comssl_evp *key);
errinfo *comssl_cert_set_not_after(comssl_cert *cert, time_t when);  /* UTC time */
errinfo *comssl_cert_set_not_before(comssl_cert *cert, time_t when); /* UTC time */
/* Validity ends as text into buf (at most size - 1 characters). */
errinfo *comssl_cert_not_after_text(comssl_cert *cert, char *buf, int size);
errinfo *comssl_cert_not_before_text(comssl_cert *cert, char *buf, int size);
errinfo *comssl_cert_set_pubkey(comssl_cert *cert, comssl_evp *key);
/* Adds cert's certificate to cert's store (comssl_ssl_ctx_get_store). */
errinfo *comssl_store_add_cert(comssl_cert *cert);
/* Null when cert's signature verifies with key's key. */
errinfo *comssl_cert_verify(comssl_cert *cert, comssl_evp *key);
/* *nid = OpenSSL's identifier of text; an unknown text is a failure. */
errinfo *comssl_txt2nid(const char *text, int *nid);
errinfo *comssl_cert_key_bits_of(comssl_cert *cert, int *bits);
/* *alg = 1000, 1010 or 1020 by the signature; any other gives message 167366. */
errinfo *comssl_cert_sig_alg(comssl_cert *cert, int *alg);
errinfo *comssl_store_ctx_error(X509_STORE_CTX *store_ctx, int *error);

/* ---- request records ---- */

errinfo *comssl_req_new(comssl_req **out);
errinfo *comssl_req_free(comssl_req *req); /* req may be null */
errinfo *comssl_req_sign(comssl_req *req, comssl_evp *key);
errinfo *comssl_req_subject_text(comssl_req *req, char *buf, int size);
errinfo *comssl_req_get_pubkey(comssl_req *req, comssl_evp **out); /* a new key holder */
errinfo *comssl_req_set_cn(comssl_req *req, const char *text);
errinfo *comssl_req_set_pubkey(comssl_req *req, comssl_evp *key);
errinfo *comssl_req_set_version(comssl_req *req, long version);

/* ---- constants for callers without OpenSSL headers ---- */

int comssl_verify_none(void);                      /* 0 */
int comssl_verify_peer(void);                      /* 1 */
int comssl_verify_fail_if_no_peer_cert(void);      /* 2 */
int comssl_verify_client_once(void);               /* 4 */
long comssl_mode_enable_partial_write(void);       /* 1 */
long comssl_mode_accept_moving_write_buffer(void); /* 2 */
long comssl_mode_auto_retry(void);                 /* 4 */
uint64_t comssl_op_no_sslv2(void);                 /* 0: no longer in OpenSSL 3 */
uint64_t comssl_op_microsoft_sess_id_bug(void);    /* 0 */
uint64_t comssl_op_netscape_challenge_bug(void);   /* 0 */
uint64_t comssl_op_no_sslv3(void);                 /* 0x2000000 */
uint64_t comssl_op_no_tlsv1(void);                 /* 0x4000000 */

/* ---- digests as text ---- */

/* One-shot digest named name of len bytes of data into out; *len is out's room on entry, the size on return.
 */
errinfo *comssl_digest(const void *data, size_t len, const char *name, unsigned char *out,
                       unsigned int *outlen);
/* comssl_digest of the text without its NUL. */
errinfo *comssl_digest_str(const char *text, const char *name, unsigned char *out, unsigned int *outlen);
/*
** The dlen bytes of digest as text into out (size bytes): lower-case hex, or
** with form set the five blank-separated groups of a 20-byte SHA-1 (45 bytes
** of room). Too little room gives message 142530. name is not read.
*/
errinfo *comssl_digest_text(const unsigned char *digest, int dlen, const char *name, int form, char *out,
                            int size);
/* One-shot digest then comssl_digest_text. */
errinfo *comssl_digest_hex(const void *data, size_t len, const char *name, int form, char *out, int size);
errinfo *comssl_digest_str_hex(const char *text, const char *name, int form, char *out, int size);
/* Digest of the texts of list in order; with salted set a 32-character salt text first. list may be empty. */
errinfo *comssl_digest_list(const struct val *list, const char *name, int salted, unsigned char *out,
                            unsigned int *outlen);
/* Nonzero for 1000, 1010 and 1020. */
int comssl_digest_alg_valid(int alg);

/* ---- variants and setters ---- */

/* comssl_init, comssl_cleanup, comssl_rand_bytes: 0 on success, else 1 with the error's text in text. */
int comssl_init_errtext(char *text, size_t size);
int comssl_cleanup_errtext(char *text, size_t size);
int comssl_rand_bytes_errtext(unsigned char *buf, int count, char *text, size_t size);
/* Writes "unknown" into buf (cut to size). */
errinfo *comssl_version_text(char *buf, size_t size);
/* Sets the RNG-verbose flag read by the initialiser. */
void comssl_set_rng_verbose(int flag);
/* Keeps the initialiser from the FIPS step. */
void comssl_disable_fips(void);
/* Does nothing; returns 0. */
int comssl_noop(void);
/* Prints OpenSSL's error queue to bio (not null) and clears it; returns 0. */
int comssl_print_errors_bio(BIO *bio);
/* Message 80038 "Encountered unknown error (%u) in function: %s", code 145000 + code. */
errinfo *comssl_unknown_error(const char *function, unsigned int code);

/* Internal: the SSL extra-data index of the chain store (-1 before comssl_init), and the initialised flag. */
int comssl_certstore_ex_index(void);
int comssl_is_initialised(void);

#ifdef __cplusplus
}
#endif
