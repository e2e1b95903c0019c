/*
** Stored-string cipher and key helpers.
*/
#include "bxr/lib/storage/bxrcrypt.h"

#include "bxr/lib/rap/bxr_keysettings.h"
#include "liblocal/kp_errinfo.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_numtext.h"
#include "rpc/lib/comssl.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace
{

const char Default_phrase[] = "Kelwick Harbour; Garrison Field Research Station; 03/97";
static_assert(sizeof Default_phrase == 56, "the built-in pass phrase has 55 characters");

char *Phrase_setting = nullptr; /* run-time replacement, or null */
int Crypt_mode = 0;             /* process-wide; not locked (callers of -1 rely on it) */

const char *errtext(const errinfo *e)
{
    return e != nullptr && e->text != nullptr ? e->text : "unknown error";
}

} // namespace

errinfo *string_crypt_phrase(const char **phrase)
{
    // Per thread: another thread's read must not change a text in use.
    static thread_local char Phrase_read[BXR_STRING_CRYPT_PHRASE_MAX + 1];
    *phrase = nullptr;
    if (Phrase_setting != nullptr) {
        *phrase = Phrase_setting;
        return nullptr;
    }
    errinfo *e = bxr_string_crypt_phrase(Default_phrase, Phrase_read);
    if (e == nullptr) *phrase = Phrase_read;
    return e;
}

const char *get_string_crypt_phrase(void)
{
    const char *phrase = nullptr;
    if (errinfo *e = string_crypt_phrase(&phrase)) {
        err_print(e);
        err_free(e);
        return "";
    }
    return phrase;
}

const char *get_string_crypt_builtin_phrase(void)
{
    return Default_phrase;
}

void set_string_crypt_phrase(const char *phrase)
{
    free(Phrase_setting);
    Phrase_setting = phrase != nullptr && *phrase != '\0' ? strdup(phrase) : nullptr;
}

int get_string_crypt_mode(void)
{
    return Crypt_mode;
}

void string_crypt_key_digest(const char *key, int len, int iterations, unsigned char *out)
{
    errinfo *e = comssl_init();
    unsigned char salt[64];
    unsigned int saltlen = 0;
    comssl_digest_evp *d = nullptr;
    if (e == nullptr) e = comssl_digest_evp_new(&d);
    if (e == nullptr) e = comssl_digest_evp_init(d, "SHA1");
    if (e == nullptr) e = comssl_digest_evp_update(d, key, len > 0 ? (uint32_t)len : 0);
    if (e == nullptr) {
        static const unsigned char zeros[4321] = {};
        e = comssl_digest_evp_update(d, zeros, sizeof zeros);
    }
    if (e == nullptr) e = comssl_digest_evp_final(d, salt, &saltlen);
    comssl_digest_evp_free(d);
    if (e == nullptr)
        e = comssl_pbkdf2_hmac_sha1(key, len, salt, (int)saltlen, iterations, STRING_CRYPT_KEY_LEN, out);
    if (e != nullptr)
        msg_print(86726, e->code, MSG_DEST_STDERR, "Unable to get encrypt/decrypt key: %s\n", STX_KIND_TEXT,
                  errtext(e));
}

int hex_to_bin_alloc(const char *hex, unsigned char **out)
{
    if (out != nullptr) *out = nullptr;
    if (hex == nullptr || out == nullptr) return -1;
    size_t n = strlen(hex);
    if (n % 2 != 0) {
        char num[24];
        snprintf(num, sizeof num, "%d", (int)n);
        msg_print(0, 2, MSG_DEST_STDERR, "must be even number of chars - %i\n", STX_KIND_INT, num);
        return -1;
    }
    unsigned char *buf = (unsigned char *)malloc(n / 2 + 1);
    if (buf == nullptr) return -1;
    ssize_t got = kp_hex2bin(hex, buf, n / 2);
    if (got < 0 || (size_t)got != n / 2) {
        free(buf);
        return -1;
    }
    *out = buf;
    return (int)got;
}

char *bin_to_hex_alloc(const unsigned char *bytes, int count)
{
    if (count < 0 || (bytes == nullptr && count > 0)) return nullptr;
    char *text = (char *)malloc((size_t)count * 2 + 1);
    if (text == nullptr) return nullptr;
    text[0] = '\0';
    if (kp_bin2hex(bytes, (size_t)count, text, (size_t)count * 2 + 1) < 0) {
        free(text);
        return nullptr;
    }
    return text;
}

int crypt_string(const char *in, int inlen, char **out, const unsigned char *key, int keylen, const char *iv,
                 int mode)
{
    const char *why = nullptr;
    errinfo *e = nullptr;
    if (out != nullptr) *out = nullptr;
    if (in == nullptr || inlen < 0)
        why = "The string for encryption is missing.\n";
    else if (key == nullptr)
        why = "The key for encryption is missing.\n";
    else if (mode < -1 || mode > 1)
        why = "The operation requested is incorrect.\n";
    else if (out == nullptr || iv == nullptr || strlen(iv) < 16)
        why = "The operation requested is incorrect.\n";
    if (why != nullptr) {
        int num = in == nullptr ? 86727 : key == nullptr ? 86728 : 86729;
        e = msg_create(num, 15022, "%s", STX_KIND_TEXT, why);
    }
    char *buf = nullptr;
    int total = -1;
    if (e == nullptr) {
        if (mode != -1) Crypt_mode = mode;
        buf = (char *)calloc(1, (size_t)inlen + 33);
        comssl_evp *c = nullptr;
        int n1 = 0, n2 = 0;
        e = buf == nullptr ? err_set(ERR_TYPE_SYSTEM, 12) : nullptr;
        if (e == nullptr) e = comssl_evp_new(&c);
        if (e == nullptr)
            e = comssl_evp_cipher_init(c, key, keylen, (const unsigned char *)iv, nullptr, Crypt_mode);
        if (e == nullptr)
            e = comssl_evp_cipher_update(c, (unsigned char *)buf, &n1, (const unsigned char *)in, inlen);
        if (e == nullptr) e = comssl_evp_cipher_final(c, (unsigned char *)buf + n1, &n2);
        comssl_evp_free(c);
        if (e == nullptr) {
            total = n1 + n2;
            buf[total] = '\0';
        }
    }
    if (e != nullptr) {
        msg_print(73150, 2, MSG_DEST_STDERR, "Failed on cryptographic operation: %s", STX_KIND_TEXT,
                  errtext(e));
        fflush(stderr);
        // A decryption that fails at its last block has already put the rest of the clear text here.
        if (buf != nullptr) explicit_bzero(buf, (size_t)inlen + 33);
        free(buf);
        return -1;
    }
    *out = buf;
    return total;
}
