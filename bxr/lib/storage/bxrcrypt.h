/*
** Stored-string cipher and key helpers: the built-in pass phrase (a run-time
** setting with a built-in default), PBKDF2 key derivation, the AES-128-CBC
** cipher of a short text into a new buffer and the hexadecimal forms.
*/
#pragma once

#include "liblocal/kp_errinfo.h"

/* Bytes of a key made by string_crypt_key_digest. */
#define STRING_CRYPT_KEY_LEN 32

/*
** The pass phrase into *phrase: the run-time replacement, else the keys
** file's STRING_CRYPT_PHRASE (bxr_keysettings.h), else the built-in one (55
** characters). A refused keys file: the error, *phrase null. The text stays
** valid until the calling thread's next call.
*/
errinfo *string_crypt_phrase(const char **phrase);
/* As string_crypt_phrase; a refused keys file is printed and gives "", never the built-in phrase. */
const char *get_string_crypt_phrase(void);
/* The built-in pass phrase, whatever is set: for reading what was stored under it before. */
const char *get_string_crypt_builtin_phrase(void);
/* Replaces the pass phrase (copied; null or empty restores the default). Call before threads start. */
void set_string_crypt_phrase(const char *phrase);

/*
** PBKDF2-HMAC-SHA1 of key (len bytes) with iterations rounds into out (32
** bytes); the salt is the SHA-1 of the key followed by 4321 zero bytes.
** Failures print message 86726; out is then undefined.
*/
void string_crypt_key_digest(const char *key, int len, int iterations, unsigned char *out);

/* New buffer (*out) of the bytes of an even-length hexadecimal text; the byte count, or -1 (nothing left
 * allocated). */
int hex_to_bin_alloc(const char *hex, unsigned char **out);
/* New NUL-ended text of two lower-case hexadecimal digits per byte; null when memory runs out. */
char *bin_to_hex_alloc(const unsigned char *bytes, int count);

/*
** AES-128-CBC with standard padding of in (inlen bytes) under key (keylen
** bytes) and the first 16 bytes of iv, into a new NUL-ended buffer *out of
** inlen + 33 bytes. mode 1 encrypts, 0 decrypts, -1 keeps the last mode given
** (initially 0). The output length, or -1 (message 73150, *out null).
*/
int crypt_string(const char *in, int inlen, char **out, const unsigned char *key, int keylen, const char *iv,
                 int mode);
/* The process-wide cipher mode (0 decrypt, 1 encrypt). */
int get_string_crypt_mode(void);
