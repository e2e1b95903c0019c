/* The legacy resource-attribute transform and its key setting. */
#include "liblocal/kp_rapcrypt.h"

#include <atomic>
#include <stdlib.h>
#include <string.h>

/* Every program that exchanges such values must agree on the key, so the
 * default stays the value the suite has always used. */
static const char rap_builtin_key[KP_RAPKEY_MAX + 1] = "gRn7Qx2";

const char *rap_default_key(void)
{
    static thread_local char key[KP_RAPKEY_MAX + 1];
    const char *env = getenv("RAP_CRYPT_KEY");
    if (env == NULL || *env == 0) env = rap_builtin_key;
    strncpy(key, env, KP_RAPKEY_MAX);
    key[KP_RAPKEY_MAX] = 0;
    return key;
}

void rap_crypt_keyed(char *text, const char *key)
{
    if (text == NULL || key == NULL || *key == 0) return;
    size_t n = strnlen(key, KP_RAPKEY_MAX), at = 0;
    for (unsigned char *c = (unsigned char *)text; *c != 0; c++) {
        unsigned char k = (unsigned char)key[at];
        if (*c != k) *c ^= k;
        if (++at == n) at = 0;
    }
}

static std::atomic<const rap_key_keeper *> key_keeper{NULL};

void rap_set_key_keeper(const rap_key_keeper *keeper)
{
    key_keeper.store(keeper);
}

char *rapdecrypt(const char *text, const char *key)
{
    if (text == NULL || key == NULL) return NULL;
    const rap_key_keeper *keeper = key_keeper.load();
    if (keeper != NULL) keeper->install(key);
    char *r = strdup(text);
    if (r != NULL) rap_crypt_keyed(r, key);
    return r;
}
