/*
** Resource-attribute ciphers: the legacy obfuscation of stored secrets, the
** keyed and fixed-key AES forms of attribute values, and the pass-phrase AES
** buffers. These are encodings that peers and stored values rely on, not
** protection: a deciphered value is never traced, and clear texts are
** overwritten before they are freed.
*/
#pragma once

#include "liblocal/kp_attrlist.h"
#include "liblocal/kp_errinfo.h"
#include "liblocal/kp_rapcrypt.h"
#include "liblocal/kp_vallist.h"

#include <stddef.h>

/* Bytes of the attribute encryption key. */
#define RAP_S_KEY_LEN 16

/* Prefixes of the AES forms. */
#define RAP_S_PREFIX "\t$1$"
#define RAP_S_FIXED_PREFIX "\t$1$$"

/*
** Installs the legacy key: at most KP_RAPKEY_MAX bytes of key (up to a zero
** byte), kept in the process state (rap_p). Until it is called the key is the
** setting RAP_CRYPT_KEY or the built-in default (rap_default_key). Null does
** nothing.
*/
void setrapcryptkey(const char *key);

/* The legacy transform of text in place with the installed key; null sets the last error to EINVAL. */
void rap_crypt_single(char *text);

/* The legacy transform of every value of list in place. */
void rap_crypt(vallist list);

/* 1 when text is in legacy form (does not begin with a tab; also for null), else 0. */
int is_legacy_crypt(const char *text);

/* Copies RAP_S_KEY_LEN bytes of key into the process slot of the attribute key and marks it set. */
void rap_set_s_crypt_key(const unsigned char *key);

/* The process attribute key (RAP_S_KEY_LEN bytes), or null while none was set. */
const unsigned char *rap_get_s_crypt_key(void);

/*
** Replaces every non-empty value of *list by its keyed form ("\t$1$", 16
** random letters as the vector, "$", the AES-128-CBC ciphertext in hex)
** with key (keylen bytes, the first 16 used). Null or an error: 101421 for
** a key below 16 bytes (nothing touched), err_set(1, 22) for a null list,
** 101058 "Unable to encrypt data: %s" when a value fails. A value's text is
** kept inside its node, so each encrypted value gets a new node in the same
** place (the old one is overwritten and freed): hence the list's address.
*/
errinfo *rap_s_encrypt_withkey(vallist *list, const unsigned char *key, int keylen);

/*
** Replaces every non-empty value of list by its plain text, whatever its form
** (legacy with the installed key, fixed-key, keyed with key); the plain text
** is written over the value. Null or an error: as above, 101059 "Unable to
** decrypt data: %s" when a value fails (that value and the rest unchanged).
*/
errinfo *rap_s_decrypt_withkey(vallist list, const unsigned char *key, int keylen);

/*
** rap_s_encrypt_withkey and rap_s_decrypt_withkey with the process attribute
** key; without one, encryption fails with 101421 and decryption reads only the
** legacy and fixed-key forms.
*/
errinfo *rap_s_encrypt(vallist *list);
errinfo *rap_s_decrypt(vallist list);

/*
** When the first value of list is not in legacy form, decrypts the list and
** puts every value into legacy form. The decryption error, or null; a null
** list gives err_set(1, 22).
*/
errinfo *rap_convert_to_legacy_crypt(vallist list);

/* rap_convert_to_legacy_crypt on the values of each of the count named attributes that has values; the first
 * error. */
errinfo *rap_convert_attrs_to_legacy_crypt(attrlist list, const char *const *names, int count);

/*
** Encrypts len bytes of data with the pass phrase: 16 random vector bytes,
** then AES-256-CBC of data zero-filled to a multiple of 16, the key SHA-256 of
** the phrase written twice. *out (malloc, caller frees) and *outlen get the
** buffer. Null or an error; missing arguments give err_setstr(1, 22, ...).
*/
errinfo *aes_encrypt_with_sha_key(const void *data, size_t len, const char *phrase, unsigned char **out,
                                  size_t *outlen);

/*
** Decrypts a buffer of that form of size bytes: a new zero-terminated buffer
** (malloc; the caller overwrites and frees it) with the size - 16 decrypted
** bytes, or null for a missing argument, a size below 32 or not a multiple of
** 16, or a failing cipher (each with its debug line).
*/
char *aes_decrypt_with_sha_key(const unsigned char *buf, size_t size, const char *phrase);
