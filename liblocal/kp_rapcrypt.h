/* The legacy resource-attribute form of secrets: a keyed byte transform that
 * programs use to pass passwords to each other. It obscures, it does not
 * protect; its key is a setting (RAP_CRYPT_KEY) with the built-in default. */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

#define KP_RAPKEY_MAX 7 /* bytes of a key that are used */

/* The key of the form: the environment setting RAP_CRYPT_KEY when it is set
 * and not empty (its first KP_RAPKEY_MAX bytes), else the built-in default.
 * Read on every call; the result is static storage of the calling thread. */
const char *rap_default_key(void);

/* Transforms text in place with key (at most KP_RAPKEY_MAX bytes used). The
 * transform is its own inverse, keeps the length and never makes a zero byte.
 * Null text or key, or an empty key, leave the text as it is. */
void rap_crypt_keyed(char *text, const char *key);

/* Installs key as the process's legacy key (through the installer, when the
 * process keeps one), then returns a new text (malloc) holding text with the
 * transform of key undone; null for a null text or key. The caller
 * overwrites it and frees it. */
char *rapdecrypt(const char *text, const char *key);

/* The routine rapdecrypt installs its key with: the process state's key
 * setter, registered by the library that keeps that state. */
void rap_set_key_installer(void (*install)(const char *key));

#ifdef __cplusplus
}
#endif
