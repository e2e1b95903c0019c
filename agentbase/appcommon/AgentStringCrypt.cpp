// The agent's encrypted texts: a random 12-byte nonce, the AES-256-GCM cipher
// text and its 16-byte tag, Base64 as one text.
#include "agentbase/appcommon/AgentStringCrypt.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <string.h>
#include <vector>

namespace
{

// Turns a text into one Base64 line sealed with AES-256-GCM and back again. Both directions derive
// the same key from traceId and keyMaterial, so a text opens only with the pair it was sealed
// under. The sealed bytes are laid out as nonce, cipher text, tag, and the reader finds each part
// by these fixed lengths alone. Changing any of these numbers makes texts sealed earlier
// unreadable.
constexpr int NONCE = 12, TAG = 16, KEY = 32, ROUNDS = 100000;

// PBKDF2 with traceId as the salt and keyMaterial as the password; null counts as empty text for
// either. The rounds make each call costly, so both callers do their cheap length checks first.
bool derive(const char *traceId, const char *keyMaterial, unsigned char key[KEY])
{
    const char *salt = traceId != nullptr ? traceId : "";
    const char *pass = keyMaterial != nullptr ? keyMaterial : "";
    return PKCS5_PBKDF2_HMAC(pass, int(strlen(pass)), (const unsigned char *)salt, int(strlen(salt)), ROUNDS,
                             EVP_sha256(), KEY, key) == 1;
}

} // namespace

int agent_string_decrypt(const char *traceId, char *out, const char *keyMaterial, int flags,
                         const char *encrypted)
{
    if (out == nullptr) return 0;
    // Cleared before encrypted is read, so the two must not share storage; every later failure
    // leaves out as an empty text.
    out[0] = '\0';
    if (flags != 0 || encrypted == nullptr) return 0;
    size_t textLen = strlen(encrypted);
    if (textLen == 0 || textLen % 4 != 0 || textLen / 4 * 3 > 4 * AGENT_DECRYPT_MAX) return 0;
    std::vector<unsigned char> raw(textLen / 4 * 3 + 1);
    int n = EVP_DecodeBlock(raw.data(), (const unsigned char *)encrypted, int(textLen));
    if (n < 0) return 0;
    // EVP_DecodeBlock counts padding as decoded zero bytes. 40 characters ending in "==" give 30,
    // less 2 is 28, the shortest length that passes the next check.
    if (textLen >= 1 && encrypted[textLen - 1] == '=') n--;
    if (textLen >= 2 && encrypted[textLen - 2] == '=') n--;
    if (n < NONCE + TAG) return 0;
    int clearLen = n - NONCE - TAG;
    // out comes without a size: the caller must provide AGENT_DECRYPT_MAX bytes, which this bound
    // fills at most, NUL included.
    if (size_t(clearLen) >= AGENT_DECRYPT_MAX) return 0;
    unsigned char key[KEY];
    if (!derive(traceId, keyMaterial, key)) return 0;
    int ok = 0;
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    std::vector<unsigned char> clear(size_t(clearLen) + 16);
    int len = 0, fin = 0;
    // The tag must be set before the final step, which fails on a mismatch; only then is clear
    // text copied out. A zero byte inside is refused, as it would cut the C string short.
    if (ctx != nullptr && EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, NONCE, nullptr) == 1 &&
        EVP_DecryptInit_ex(ctx, nullptr, nullptr, key, raw.data()) == 1 &&
        EVP_DecryptUpdate(ctx, clear.data(), &len, raw.data() + NONCE, clearLen) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, TAG, raw.data() + NONCE + clearLen) == 1 &&
        EVP_DecryptFinal_ex(ctx, clear.data() + len, &fin) == 1 &&
        memchr(clear.data(), 0, size_t(len)) == nullptr) {
        memcpy(out, clear.data(), size_t(len));
        out[len] = '\0';
        ok = 1;
    }
    EVP_CIPHER_CTX_free(ctx);
    OPENSSL_cleanse(key, sizeof key);
    OPENSSL_cleanse(clear.data(), clear.size());
    return ok;
}

int agent_string_encrypt(const char *traceId, char *out, size_t size, const char *keyMaterial,
                         const char *plain)
{
    if (out == nullptr || size == 0 || plain == nullptr) return 0;
    out[0] = '\0';
    size_t clearLen = strlen(plain);
    if (clearLen >= AGENT_DECRYPT_MAX) return 0;
    std::vector<unsigned char> raw(NONCE + clearLen + TAG + 16);
    unsigned char key[KEY];
    // A fresh nonce for each call, since GCM must not repeat one under the same key.
    if (RAND_bytes(raw.data(), NONCE) != 1 || !derive(traceId, keyMaterial, key)) return 0;
    int ok = 0, len = 0, fin = 0;
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    if (ctx != nullptr && EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, NONCE, nullptr) == 1 &&
        EVP_EncryptInit_ex(ctx, nullptr, nullptr, key, raw.data()) == 1 &&
        EVP_EncryptUpdate(ctx, raw.data() + NONCE, &len, (const unsigned char *)plain, int(clearLen)) == 1 &&
        EVP_EncryptFinal_ex(ctx, raw.data() + NONCE + len, &fin) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, TAG, raw.data() + NONCE + clearLen) == 1) {
        size_t total = NONCE + clearLen + TAG;
        // Base64 length rounded up to whole groups, plus the NUL: 5 clear bytes make 33 in total,
        // so 45 are needed.
        size_t need = (total + 2) / 3 * 4 + 1;
        if (need <= size) {
            EVP_EncodeBlock((unsigned char *)out, raw.data(), int(total));
            ok = 1;
        }
    }
    EVP_CIPHER_CTX_free(ctx);
    OPENSSL_cleanse(key, sizeof key);
    OPENSSL_cleanse(raw.data(), raw.size());
    return ok;
}
