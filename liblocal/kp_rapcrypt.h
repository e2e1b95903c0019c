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

/* Installs key as the process's legacy key (through the key keeper, when the
 * process has one), then returns a new text (malloc) holding text with the
 * transform of key undone; null for a null text or key. The caller
 * overwrites it and frees it. */
char *rapdecrypt(const char *text, const char *key);

/* Where rapdecrypt installs its key: the process state that keeps the legacy
 * key, registered by the library that keeps that state (bxr/lib/rap); without
 * one the key is only used. */
typedef struct rap_key_keeper {
    void (*install)(const char *key); /* makes key the process's legacy key */
} rap_key_keeper;
/* Registers keeper (kept by reference; null: none). */
void rap_set_key_keeper(const rap_key_keeper *keeper);

#ifdef __cplusplus
}
#endif
