/*
** The resource-attribute ciphers. Stored values and peers depend on these
** exact forms, so every built-in constant keeps its value; each one can be
** replaced by a setting with the same default.
*/
#include "bxr/lib/rap/rapcrypt.h"

#include "bxr/lib/rap/bxr_keysettings.h"
#include "bxr/lib/rap/rap_state.h"
#include "liblocal/debug.h"
#include "liblocal/kp_error.h"
#include "liblocal/kp_numtext.h"
#include "rpc/lib/comssl.h"

#include <errno.h>
#include <mutex>
#include <openssl/crypto.h>
#include <stdlib.h>
#include <string.h>

namespace
{

// Guards the attribute key slot.
std::mutex key_lock;

unsigned char s_key[RAP_S_KEY_LEN];
bool s_key_set = false;

// The fixed-key form's key is kept as these bytes, each lowered by
// FIXED_RAISE, and built when it is needed; its vector is kept whole.
const unsigned char FIXED_STORED[RAP_S_KEY_LEN] = {0x3a, 0x5e, 0x1b, 0x67, 0x2c, 0x71, 0x08, 0x4d,
                                                   0x36, 0x12, 0x59, 0x6e, 0x23, 0x44, 0x0f, 0x50};
const unsigned char FIXED_RAISE = 0x29;
const char FIXED_IV[] = "k3v9q1x7m2z8w4r6";

void wipe(void *p, size_t n)
{
    if (p != nullptr) OPENSSL_cleanse(p, n);
}

// The fixed key and vector: the settings RAP_AES_FIXED_KEY and RAP_AES_FIXED_IV
// (32 hex digits each) or the built-in ones; a refused settings file is an error.
errinfo *fixed_key(unsigned char key[RAP_S_KEY_LEN], unsigned char iv[16])
{
    unsigned char builtin[RAP_S_KEY_LEN];
    for (int i = 0; i < RAP_S_KEY_LEN; i++)
        builtin[i] = (unsigned char)(FIXED_STORED[i] + FIXED_RAISE);
    errinfo *e = bxr_key_setting("RAP_AES_FIXED_KEY", builtin, key, RAP_S_KEY_LEN);
    wipe(builtin, sizeof builtin);
    if (e == nullptr) e = bxr_key_setting("RAP_AES_FIXED_IV", (const unsigned char *)FIXED_IV, iv, 16);
    if (e != nullptr) wipe(key, RAP_S_KEY_LEN);
    return e;
}

// The legacy key of the process state (rap_default_key until setrapcryptkey).
void current_legacy_key(char out[KP_RAPKEY_MAX + 1])
{
    rap_p *p = get_rap_p_varp();
    if (p == nullptr) {
        memcpy(out, rap_default_key(), KP_RAPKEY_MAX + 1);
        return;
    }
    kp_mutex_lock(p->rp_lock);
    memcpy(out, p->rp_legacy_key, KP_RAPKEY_MAX + 1);
    kp_mutex_unlock(p->rp_lock);
}

errinfo *einval()
{
    return err_set(ERR_TYPE_SYSTEM, EINVAL);
}

// AES-128-CBC with standard padding of inlen bytes into out (room for inlen + 16); *outlen the result.
errinfo *cbc(int enc, const unsigned char *key, const unsigned char *iv, const unsigned char *in, int inlen,
             unsigned char *out, int *outlen)
{
    comssl_evp *ctx = nullptr;
    errinfo *e = comssl_evp_new(&ctx);
    int n = 0, f = 0;
    if (e == nullptr) e = comssl_evp_cipher_init(ctx, key, RAP_S_KEY_LEN, iv, nullptr, enc);
    if (e == nullptr) e = comssl_evp_cipher_update(ctx, out, &n, in, inlen);
    if (e == nullptr) e = comssl_evp_cipher_final(ctx, out + n, &f);
    comssl_evp_free(ctx);
    *outlen = e == nullptr ? n + f : 0;
    return e;
}

// Decodes the hex text into a new buffer (*out, *outlen); EINVAL for an empty, odd or non-hex text.
errinfo *unhex(const char *text, unsigned char **out, size_t *outlen)
{
    size_t len = strlen(text);
    if (len == 0 || len % 2 != 0) return einval();
    unsigned char *b = (unsigned char *)malloc(len / 2 + 16);
    if (b == nullptr) return err_set(ERR_TYPE_SYSTEM, ENOMEM);
    if (kp_hex2bin(text, b, len / 2) != (ssize_t)(len / 2)) {
        free(b);
        return einval();
    }
    *out = b;
    *outlen = len / 2;
    return nullptr;
}

// The plain text of one protected value, written over text (whose storage holds strlen(text) + 1 bytes).
errinfo *decrypt_one(char *text, const unsigned char *key)
{
    if (*text == 0) return nullptr;
    if (is_legacy_crypt(text)) {
        char k[KP_RAPKEY_MAX + 1];
        current_legacy_key(k);
        rap_crypt_keyed(text, k);
        wipe(k, sizeof k);
        return nullptr;
    }
    unsigned char kbuf[RAP_S_KEY_LEN], iv[16];
    const char *hex;
    if (strncmp(text, RAP_S_FIXED_PREFIX, 5) == 0) {
        if (errinfo *fe = fixed_key(kbuf, iv)) return fe;
        key = kbuf;
        hex = text + 5;
    } else if (strncmp(text, RAP_S_PREFIX, 4) == 0) {
        if (strlen(text) < 22) return msg_create(101422, 55000, "Invalid encrypted data.");
        if (text[20] != '$') return msg_create(101422, 55000, "Invalid encrypted data.");
        memcpy(iv, text + 4, 16);
        hex = text + 21;
    } else {
        return msg_create(101057, 55000, "Not supported encryption in data '%s'.", STX_KIND_TEXT, text);
    }
    unsigned char *cipher = nullptr;
    size_t clen = 0;
    errinfo *e = unhex(hex, &cipher, &clen);
    if (e == nullptr && clen % 16 != 0) {
        free(cipher);
        cipher = nullptr;
        e = einval();
    }
    if (e == nullptr) {
        // The plain text is never longer than the ciphertext, which is half its hex text here.
        unsigned char *plain = (unsigned char *)malloc(clen + 16);
        int plen = 0;
        e = plain == nullptr ? err_set(ERR_TYPE_SYSTEM, ENOMEM)
                             : cbc(0, key, iv, cipher, (int)clen, plain, &plen);
        if (e == nullptr) {
            memcpy(text, plain, (size_t)plen);
            text[plen] = 0;
        }
        wipe(plain, clen + 16);
        free(plain);
        free(cipher);
    }
    wipe(kbuf, sizeof kbuf);
    return e;
}

errinfo *key_check(const unsigned char *key, int keylen)
{
    if (key == nullptr || keylen < RAP_S_KEY_LEN)
        return msg_create(101421, 55000, "Encryption key length can not be less than '%d'.\n", STX_KIND_INT,
                          inttostr(RAP_S_KEY_LEN));
    return nullptr;
}

errinfo *wrap(int msgid, const char *form, errinfo *inner)
{
    errinfo *w = msg_create(msgid, inner->code, form, STX_KIND_TEXT, inner->text ? inner->text : "");
    err_free(inner);
    return w;
}

// The process key, or null while none was set; copied under the lock.
bool process_key(unsigned char out[RAP_S_KEY_LEN])
{
    key_lock.lock();
    bool set = s_key_set;
    if (set) memcpy(out, s_key, RAP_S_KEY_LEN);
    key_lock.unlock();
    return set;
}

} // namespace

void setrapcryptkey(const char *key)
{
    rap_p *p = get_rap_p_varp();
    if (key == nullptr || p == nullptr) return;
    kp_mutex_lock(p->rp_lock);
    explicit_bzero(p->rp_legacy_key, sizeof p->rp_legacy_key);
    strncpy(p->rp_legacy_key, key, KP_RAPKEY_MAX);
    kp_mutex_unlock(p->rp_lock);
}

// rapdecrypt lives below this library and installs its key through the state kept here.
static const rap_key_keeper Key_keeper = {setrapcryptkey};
[[maybe_unused]] static const bool Key_keeper_registered = (rap_set_key_keeper(&Key_keeper), true);

void rap_crypt_single(char *text)
{
    if (text == nullptr) {
        kp_error_set_last(EINVAL, 1);
        return;
    }
    char k[KP_RAPKEY_MAX + 1];
    current_legacy_key(k);
    rap_crypt_keyed(text, k);
    wipe(k, sizeof k);
}

void rap_crypt(vallist list)
{
    for (val *v = list; v != nullptr; v = v->next)
        rap_crypt_single(v->text);
}

int is_legacy_crypt(const char *text)
{
    return text == nullptr || text[0] != '\t';
}

void rap_set_s_crypt_key(const unsigned char *key)
{
    if (key == nullptr) return;
    key_lock.lock();
    memcpy(s_key, key, RAP_S_KEY_LEN);
    s_key_set = true;
    key_lock.unlock();
}

const unsigned char *rap_get_s_crypt_key(void)
{
    std::lock_guard<std::mutex> g(key_lock);
    return s_key_set ? s_key : nullptr;
}

errinfo *rap_s_encrypt_withkey(vallist *list, const unsigned char *key, int keylen)
{
    errinfo *e = key_check(key, keylen);
    if (e != nullptr) return e;
    if (list == nullptr || *list == nullptr) return err_set(ERR_TYPE_SYSTEM, EINVAL);
    static const char digits[] = "0123456789abcdef";
    for (val **slot = list; *slot != nullptr; slot = &(*slot)->next) {
        val *v = *slot;
        size_t len = strlen(v->text);
        if (len == 0) continue;
        unsigned char iv[16];
        e = comssl_rand_bytes(iv, 16);
        if (e != nullptr) return wrap(101058, "Unable to encrypt data: %s", e);
        for (unsigned char &c : iv)
            c = (unsigned char)('A' + c % 26);
        unsigned char *cipher = (unsigned char *)malloc(len + 33);
        int clen = 0;
        e = cipher == nullptr ? err_set(ERR_TYPE_SYSTEM, ENOMEM)
                              : cbc(1, key, iv, (const unsigned char *)v->text, (int)len, cipher, &clen);
        if (e != nullptr) {
            free(cipher);
            return wrap(101058, "Unable to encrypt data: %s", e);
        }
        size_t tlen = 21 + 2 * (size_t)clen;
        // The text lives inside its node, so the longer form takes a new node in the same place.
        val *nv = (val *)malloc(sizeof(val) + tlen + 1);
        if (nv == nullptr) {
            free(cipher);
            return wrap(101058, "Unable to encrypt data: %s", err_set(ERR_TYPE_SYSTEM, ENOMEM));
        }
        memcpy(nv->text, RAP_S_PREFIX, 4);
        memcpy(nv->text + 4, iv, 16);
        nv->text[20] = '$';
        for (int i = 0; i < clen; i++) {
            nv->text[21 + 2 * i] = digits[cipher[i] >> 4];
            nv->text[22 + 2 * i] = digits[cipher[i] & 15];
        }
        nv->text[tlen] = 0;
        free(cipher);
        nv->next = v->next;
        *slot = nv;
        wipe(v->text, len);
        free(v);
    }
    return nullptr;
}

errinfo *rap_s_decrypt_withkey(vallist list, const unsigned char *key, int keylen)
{
    errinfo *e = key_check(key, keylen);
    if (e != nullptr) return e;
    if (list == nullptr) return err_set(ERR_TYPE_SYSTEM, EINVAL);
    for (val *v = list; v != nullptr; v = v->next) {
        e = decrypt_one(v->text, key);
        if (e != nullptr) return wrap(101059, "Unable to decrypt data: %s", e);
    }
    return nullptr;
}

errinfo *rap_s_encrypt(vallist *list)
{
    unsigned char k[RAP_S_KEY_LEN];
    bool set = process_key(k);
    errinfo *e = rap_s_encrypt_withkey(list, set ? k : nullptr, set ? RAP_S_KEY_LEN : 0);
    wipe(k, sizeof k);
    return e;
}

errinfo *rap_s_decrypt(vallist list)
{
    unsigned char k[RAP_S_KEY_LEN];
    bool set = process_key(k);
    // without a process key the whole list is refused, whatever its forms
    errinfo *e = rap_s_decrypt_withkey(list, set ? k : nullptr, set ? RAP_S_KEY_LEN : 0);
    wipe(k, sizeof k);
    return e;
}

errinfo *rap_convert_to_legacy_crypt(vallist list)
{
    if (list == nullptr) return err_set(ERR_TYPE_SYSTEM, EINVAL);
    if (is_legacy_crypt(list->text)) return nullptr;
    errinfo *e = rap_s_decrypt(list);
    if (e != nullptr) return e;
    rap_crypt(list);
    return nullptr;
}

errinfo *rap_convert_attrs_to_legacy_crypt(attrlist list, const char *const *names, int count)
{
    for (int i = 0; i < count; i++) {
        attr *a = attrlist_find(list, names[i]);
        if (a == nullptr || a->values == nullptr) continue;
        errinfo *e = rap_convert_to_legacy_crypt(a->values);
        if (e != nullptr) return e;
    }
    return nullptr;
}

namespace
{

// SHA-256 of the phrase written twice.
errinfo *phrase_key(const char *phrase, unsigned char key[32])
{
    comssl_digest_evp *d = nullptr;
    unsigned char md[64];
    unsigned int n = 0;
    size_t len = strlen(phrase);
    errinfo *e = comssl_digest_evp_new(&d);
    if (e == nullptr) e = comssl_digest_evp_init(d, "SHA256");
    if (e == nullptr) e = comssl_digest_evp_update(d, phrase, (uint32_t)len);
    if (e == nullptr) e = comssl_digest_evp_update(d, phrase, (uint32_t)len);
    if (e == nullptr) e = comssl_digest_evp_final(d, md, &n);
    comssl_digest_evp_free(d);
    if (e == nullptr && n != 32) e = einval();
    if (e == nullptr) memcpy(key, md, 32);
    wipe(md, sizeof md);
    return e;
}

// AES-256-CBC without padding of a multiple of 16 bytes, either way.
errinfo *cbc256(int enc, const unsigned char key[32], const unsigned char iv_in[16], const unsigned char *in,
                int inlen, unsigned char *out)
{
    comssl_encrypt_key *k = nullptr;
    unsigned char iv[16];
    memcpy(iv, iv_in, 16);
    int outlen = inlen;
    errinfo *e = comssl_encrypt_key_new(&k);
    if (e == nullptr) e = comssl_set_encrypt_key(key, 32, 256, k);
    if (e == nullptr)
        e = enc ? comssl_encrypt_data(in, inlen, iv, 16, out, &outlen, k)
                : comssl_decrypt_data(in, inlen, iv, 16, out, &outlen, k);
    if (e == nullptr && outlen != inlen) e = einval();
    comssl_encrypt_key_free(k);
    return e;
}

} // namespace

errinfo *aes_encrypt_with_sha_key(const void *data, size_t len, const char *phrase, unsigned char **out,
                                  size_t *outlen)
{
    if (data == nullptr || phrase == nullptr || out == nullptr || outlen == nullptr || len > (1u << 30))
        return err_setstr(ERR_TYPE_SYSTEM, EINVAL, strerror(EINVAL));
    size_t body = (len + 15) / 16 * 16;
    unsigned char *buf = (unsigned char *)calloc(1, 16 + body + (body == 0 ? 16 : 0));
    unsigned char *plain = (unsigned char *)calloc(1, body + 16);
    unsigned char key[32];
    errinfo *e = buf == nullptr || plain == nullptr ? err_set(ERR_TYPE_SYSTEM, ENOMEM) : nullptr;
    if (e == nullptr) e = comssl_rand_bytes(buf, 16);
    if (e == nullptr) e = phrase_key(phrase, key);
    if (e == nullptr && body > 0) {
        memcpy(plain, data, len);
        e = cbc256(1, key, buf, plain, (int)body, buf + 16);
    }
    wipe(key, sizeof key);
    if (plain != nullptr) wipe(plain, body + 16);
    free(plain);
    if (e != nullptr) {
        free(buf);
        return e;
    }
    *out = buf;
    *outlen = 16 + body;
    return nullptr;
}

char *aes_decrypt_with_sha_key(const unsigned char *buf, size_t size, const char *phrase)
{
    if (buf == nullptr || phrase == nullptr) {
        if (KP_DEBUG_ON(1)) debugprintf("%s: the input buffer is NULL.\n", __func__);
        return nullptr;
    }
    if (size < 32) {
        if (KP_DEBUG_ON(1))
            debugprintf("%s: the input buffer size '%d' is insufficient.\n", __func__, (int)size);
        return nullptr;
    }
    if (size % 16 != 0 || size > (1u << 30)) {
        if (KP_DEBUG_ON(1))
            debugprintf("%s: the input buffer size '%d' is incorrect.\n", __func__, (int)size);
        return nullptr;
    }
    unsigned char key[32];
    char *plain = (char *)calloc(1, size - 15);
    errinfo *e = plain == nullptr ? err_set(ERR_TYPE_SYSTEM, ENOMEM) : phrase_key(phrase, key);
    if (e == nullptr) e = cbc256(0, key, buf, buf + 16, (int)(size - 16), (unsigned char *)plain);
    wipe(key, sizeof key);
    if (e != nullptr) {
        if (KP_DEBUG_ON(1))
            debugprintf("%s: encountered the error: '%s'\n", __func__, e->text ? e->text : "<NULL>");
        err_free(e);
        if (plain != nullptr) wipe(plain, size - 15);
        free(plain);
        return nullptr;
    }
    plain[size - 16] = 0;
    return plain;
}
