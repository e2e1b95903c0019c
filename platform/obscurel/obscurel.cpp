/*
** Our stand-in of the crypto module: the provider, its crypto and key services
** and their status objects, all on libcrypto (choices in obscurel.h).
*/
#include "platform/obscurel/obscurel.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

using CSE::COMMON::SecureArray;
using CSE::COMMON::StatusPtr;
using namespace CSE::OBSCUREL::V34;

namespace
{

// Implements a crypto provider on libcrypto: base64 text, AES-256 in GCM and CBC, random bytes,
// SHA-256 digests and PBKDF2 keys. loadObject makes the provider, which hands out the crypto and
// key services once initialise has succeeded. Results travel through reference arguments, and each
// service call answers with a status object holding one of the codes below. Byte results go
// through fill, which wipes the old buffer before replacing it. The environment variable
// OBSCURELSTUB_FAULT makes chosen operations fail, or fixes the first random byte, for tests.
enum {
    OBS_OK = 0,
    OBS_BAD_ARGUMENT = 3,
    OBS_NOT_INITIALISED = 5,
    OBS_UNKNOWN_ALGORITHM = 6,
    OBS_CRYPTO_FAILED = 9,
    OBS_AUTH_FAILED = 10,
    OBS_BAD_ENCODING = 11,
    OBS_INIT_FAILED = 12,
};

class StubStatus : public CSE::COMMON::Status
{
  public:
    StubStatus(int code, std::string text) : code_(code), text_(std::move(text)) {}
    bool isSuccess() const override { return code_ == OBS_OK; }
    int code() const override { return code_; }
    std::string message() const override { return text_; }

  private:
    int code_;
    std::string text_;
};

StatusPtr status(int code = OBS_OK, const char *text = "success")
{
    // Not make_shared: its type tag is a unique symbol, which would keep the
    // module, and the store library it binds to, loaded after their dlclose.
    return StatusPtr(new StubStatus(code, text));
}

/* Fills out with n bytes (calloc'd, as every SecureArray's storage). */
bool fill(SecureArray &out, const unsigned char *bytes, size_t n)
{
    // The old buffer is wiped and freed before bytes is copied, so bytes must not point into out.
    // Without bytes the new buffer stays zeroed, which callers use to reserve room. With n of 0,
    // or when memory runs out, out is left empty.
    if (out.data) {
        OPENSSL_cleanse(out.data, out.length);
        free(out.data);
    }
    out.data = nullptr;
    out.length = 0;
    if (n == 0) return true;
    // The extra zero byte is not counted in length.
    out.data = static_cast<unsigned char *>(calloc(n + 1, 1));
    if (!out.data) return false;
    if (bytes) memcpy(out.data, bytes, n);
    out.length = n;
    return true;
}

/* Only what EVP_EncodeBlock writes: groups of four, '=' padding at the end alone. */
bool is_encoding(const std::string &text)
{
    if (text.size() % 4) return false;
    size_t pad = 0;
    for (size_t i = 0; i < text.size(); i++) {
        unsigned char c = text[i];
        if (c == '=') {
            // '=' may stand only in the last two places. In "ab=c" the '=' passes, but the 'c'
            // after it is refused because pad is then 1.
            if (i + 2 < text.size()) return false;
            pad++;
        } else if (pad || !((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                            c == '+' || c == '/')) {
            return false;
        }
    }
    return pad <= 2;
}

// Owns the EVP context, so deleting the digest through its base class frees it as well.
class StubDigest : public DigestContext
{
  public:
    StubDigest() : ctx(EVP_MD_CTX_new()) {}
    ~StubDigest() override { EVP_MD_CTX_free(ctx); }
    EVP_MD_CTX *ctx;
};

/*
** Tests make an operation fail part-way: with OBSCURELSTUB_FAULT=encrypt:N
** the encryptions after the first N made while it is set fail.
*/
bool injected_encrypt_fault()
{
    // Lives as long as the module and goes back to 0 at an encryption made without the fault set.
    // With encrypt:2 the calls see 0, 1 and 2, so the first two pass and the third fails.
    static int made = 0;
    const char *fault = getenv("OBSCURELSTUB_FAULT");
    if (!fault || strncmp(fault, "encrypt:", 8) != 0) {
        made = 0;
        return false;
    }
    return made++ >= atoi(fault + 8);
}

class StubCryptoService : public CryptoService
{
  public:
    StatusPtr encode(const SecureArray &bytes, std::string &text) override
    {
        // Four characters for each started group of three bytes, plus one for the zero byte
        // EVP_EncodeBlock adds. Five bytes need 4 * 2 + 1 = 9; the call returns 8, and resize
        // drops the zero byte.
        std::string out(4 * ((bytes.length + 2) / 3) + 1, '\0');
        int n = bytes.length ? EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()), bytes.data,
                                               static_cast<int>(bytes.length))
                             : 0;
        out.resize(n);
        text.swap(out);
        return status();
    }

    StatusPtr decode(const std::string &text, SecureArray &bytes) override
    {
        if (!is_encoding(text)) return status(OBS_BAD_ENCODING, "text is not an encoding");
        size_t pad = 0;
        // EVP_DecodeBlock counts three bytes for each group of four, padding included, so the
        // padding has to be taken off: "TWE=" returns 3, and 3 - 1 leaves 2 bytes. Looking at
        // size() - 2 is in range because the length is a multiple of four.
        if (!text.empty() && text.back() == '=') pad = text[text.size() - 2] == '=' ? 2 : 1;
        std::string out(text.size() / 4 * 3 + 1, '\0');
        int n = text.empty() ? 0
                             : EVP_DecodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                                               reinterpret_cast<const unsigned char *>(text.data()),
                                               static_cast<int>(text.size()));
        if (n < 0) return status(OBS_BAD_ENCODING, "text is not an encoding");
        bool ok = fill(bytes, reinterpret_cast<unsigned char *>(out.data()), n - pad);
        // The decoded bytes may be a secret, and a string does not wipe its memory when it goes.
        OPENSSL_cleanse(out.data(), out.size());
        return ok ? status() : status(OBS_CRYPTO_FAILED, "out of memory");
    }

    StatusPtr encrypt(int mode, const SecureArray &key, const SecureArray &iv, const SecureArray &plaintext,
                      SecureArray &tag, SecureArray &ciphertext) override
    {
        if (mode != 1) return status(OBS_UNKNOWN_ALGORITHM, "unknown cipher mode");
        // AES-256 takes 32 bytes of key. The vector may have any length above 0, since GCM is told
        // the length below.
        if (key.length != 32 || iv.length == 0)
            return status(OBS_BAD_ARGUMENT, "key or vector of a wrong size");
        // Stands after the argument checks, so refused calls do not use up the count of the
        // injected fault.
        if (injected_encrypt_fault()) return status(OBS_CRYPTO_FAILED, "injected encryption fault");
        EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
        SecureArray out, t;
        int n = 0, m = 0;
        // The chain stops at the first step that fails. Its order is fixed: the cipher is chosen
        // first, then the vector length, then key and vector, and the tag can be fetched only
        // after the final step.
        bool ok =
            ctx && fill(out, nullptr, plaintext.length + 16) && fill(t, nullptr, 16) &&
            EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv.length), nullptr) == 1 &&
            EVP_EncryptInit_ex(ctx, nullptr, nullptr, key.data, iv.data) == 1 &&
            (plaintext.length == 0 ||
             EVP_EncryptUpdate(ctx, out.data, &n, plaintext.data, static_cast<int>(plaintext.length)) == 1) &&
            EVP_EncryptFinal_ex(ctx, out.data + n, &m) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, t.data) == 1;
        EVP_CIPHER_CTX_free(ctx);
        if (!ok) return status(OBS_CRYPTO_FAILED, "AES-GCM encryption failed");
        // The outputs are written after the encryption has succeeded, so a failure in libcrypto
        // leaves the caller's arrays as they were.
        if (!fill(ciphertext, out.data, n + m) || !fill(tag, t.data, 16))
            return status(OBS_CRYPTO_FAILED, "out of memory");
        return status();
    }

    // The order of arguments differs from encrypt: here the key comes third, after vector and tag.
    // All are of one type, so the compiler does not notice a mix-up.
    StatusPtr decrypt(int mode, const SecureArray &iv, const SecureArray &tag, const SecureArray &key,
                      const SecureArray &ciphertext, SecureArray &plaintext) override
    {
        if (key.length != 32) return status(OBS_BAD_ARGUMENT, "key of a wrong size");
        if (mode == 1) return decryptGcm(iv, tag, key, ciphertext, plaintext);
        // CBC carries no tag, so the argument is not looked at, and a changed ciphertext may
        // decrypt to other bytes without an error.
        if (mode == 2) return decryptCbc(iv, key, ciphertext, plaintext);
        return status(OBS_UNKNOWN_ALGORITHM, "unknown cipher mode");
    }

    StatusPtr randomBytes(uint64_t count, SecureArray &bytes) override
    {
        // The limit keeps count within the int that RAND_bytes takes.
        if (count > (1u << 30)) return status(OBS_BAD_ARGUMENT, "too many random bytes");
        if (!fill(bytes, nullptr, count)) return status(OBS_CRYPTO_FAILED, "out of memory");
        if (count && RAND_bytes(bytes.data, static_cast<int>(count)) != 1)
            return status(OBS_CRYPTO_FAILED, "random generator failed");
        // Tests meet the draw that begins with a zero byte every time.
        const char *fault = getenv("OBSCURELSTUB_FAULT");
        if (count && fault && strcmp(fault, "random-lead-zero") == 0) bytes.data[0] = 0;
        return status();
    }

    StatusPtr destroyDigest(DigestContext *&context) override
    {
        delete context;
        // The caller's pointer is cleared, so destroying the same one twice does nothing the
        // second time.
        context = nullptr;
        return status();
    }

    StatusPtr createDigest(int algorithm, DigestContext *&context) override
    {
        // 3 selects SHA-256, the one digest offered here.
        if (algorithm != 3) return status(OBS_UNKNOWN_ALGORITHM, "unknown digest algorithm");
        auto *d = new StubDigest();
        if (!d->ctx || EVP_DigestInit_ex(d->ctx, EVP_sha256(), nullptr) != 1) {
            delete d;
            return status(OBS_CRYPTO_FAILED, "digest set-up failed");
        }
        // Set only on success. The caller then owns the context and gives it back through
        // destroyDigest.
        context = d;
        return status();
    }

    StatusPtr updateDigest(DigestContext *context, const SecureArray &bytes) override
    {
        // The cast gives null for a null context and for one of another class, so both end as a
        // bad argument.
        auto *d = dynamic_cast<StubDigest *>(context);
        if (!d) return status(OBS_BAD_ARGUMENT, "no digest context");
        if (bytes.length && EVP_DigestUpdate(d->ctx, bytes.data, bytes.length) != 1)
            return status(OBS_CRYPTO_FAILED, "digest update failed");
        return status();
    }

    StatusPtr finalDigest(DigestContext *context, SecureArray &digest) override
    {
        auto *d = dynamic_cast<StubDigest *>(context);
        if (!d) return status(OBS_BAD_ARGUMENT, "no digest context");
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int n = 0;
        // The second call starts a new SHA-256 at once, so the same context can take the next
        // message without being created again.
        if (EVP_DigestFinal_ex(d->ctx, md, &n) != 1 || EVP_DigestInit_ex(d->ctx, EVP_sha256(), nullptr) != 1)
            return status(OBS_CRYPTO_FAILED, "digest final failed");
        if (!fill(digest, md, n)) return status(OBS_CRYPTO_FAILED, "out of memory");
        return status();
    }

  private:
    StatusPtr decryptGcm(const SecureArray &iv, const SecureArray &tag, const SecureArray &key,
                         const SecureArray &ciphertext, SecureArray &plaintext)
    {
        // The upper bound is the full GCM tag of 16 bytes; shorter tags are accepted and compared
        // over their own length.
        if (iv.length == 0 || tag.length == 0 || tag.length > 16)
            return status(OBS_AUTH_FAILED, "vector or tag of a wrong size");
        EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
        SecureArray out;
        int n = 0, m = 0;
        // The tag has to be set before the final step, because that is where it is compared.
        bool ok =
            ctx && fill(out, nullptr, ciphertext.length + 16) &&
            EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv.length), nullptr) == 1 &&
            EVP_DecryptInit_ex(ctx, nullptr, nullptr, key.data, iv.data) == 1 &&
            (ciphertext.length == 0 || EVP_DecryptUpdate(ctx, out.data, &n, ciphertext.data,
                                                         static_cast<int>(ciphertext.length)) == 1) &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag.length), tag.data) == 1 &&
            EVP_DecryptFinal_ex(ctx, out.data + n, &m) == 1;
        EVP_CIPHER_CTX_free(ctx);
        if (!ok) return status(OBS_AUTH_FAILED, "AES-GCM tag does not authenticate");
        // Until the tag has matched, the decrypted bytes stay in out; the caller's plaintext is
        // not touched by a failed check.
        if (!fill(plaintext, out.data, n + m)) return status(OBS_CRYPTO_FAILED, "out of memory");
        return status();
    }

    StatusPtr decryptCbc(const SecureArray &iv, const SecureArray &key, const SecureArray &ciphertext,
                         SecureArray &plaintext)
    {
        // The vector is one AES block. Padding adds at least one byte, so a valid ciphertext is
        // never empty and is made of whole blocks.
        if (iv.length != 16 || ciphertext.length == 0 || ciphertext.length % 16)
            return status(OBS_BAD_ARGUMENT, "vector or ciphertext of a wrong size");
        EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
        SecureArray out;
        int n = 0, m = 0;
        // libcrypto removes the padding by default. For 20 bytes of plaintext, held in 32 of
        // ciphertext, the update gives 16 and keeps the last block back, and the final step checks
        // its padding and gives the other 4.
        bool ok =
            ctx && fill(out, nullptr, ciphertext.length + 16) &&
            EVP_DecryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key.data, iv.data) == 1 &&
            EVP_DecryptUpdate(ctx, out.data, &n, ciphertext.data, static_cast<int>(ciphertext.length)) == 1 &&
            EVP_DecryptFinal_ex(ctx, out.data + n, &m) == 1;
        EVP_CIPHER_CTX_free(ctx);
        if (!ok) return status(OBS_CRYPTO_FAILED, "AES-CBC decryption failed");
        if (!fill(plaintext, out.data, n + m)) return status(OBS_CRYPTO_FAILED, "out of memory");
        return status();
    }
};

class StubKeyService : public KeyService
{
  public:
    StatusPtr deriveKey(int kind, uint32_t keyBits, uint32_t iterations, const SecureArray &salt,
                        const std::string &passphrase, SecureArray &key) override
    {
        if (kind != 1) return status(OBS_UNKNOWN_ALGORITHM, "unknown derivation kind");
        // The length is in bits but must make whole bytes: 256 gives a key of 32 bytes, and 100 is
        // refused because 100 % 8 is 4.
        if (keyBits == 0 || keyBits % 8 || iterations == 0) return status(OBS_BAD_ARGUMENT, "bad key length");
        SecureArray out;
        if (!fill(out, nullptr, keyBits / 8)) return status(OBS_CRYPTO_FAILED, "out of memory");
        // Gives the derivation a valid pointer when the salt is empty; its length is then 0, so
        // the byte is not read.
        static const unsigned char nothing = 0;
        if (PKCS5_PBKDF2_HMAC(passphrase.data(), static_cast<int>(passphrase.size()),
                              salt.length ? salt.data : &nothing, static_cast<int>(salt.length),
                              static_cast<int>(iterations), EVP_sha256(), static_cast<int>(keyBits / 8),
                              out.data) != 1)
            return status(OBS_CRYPTO_FAILED, "PBKDF2 failed");
        if (!fill(key, out.data, out.length)) return status(OBS_CRYPTO_FAILED, "out of memory");
        return status();
    }
};

class StubProvider : public ObscurelProvider
{
  public:
    StubProvider()
    {
        // The object is deleted by code of this module, the same one that allocated it.
        release = [](CSE::COMMON::DynamicObject *self) { delete self; };
    }

    StatusPtr initialise(bool fips, const std::string &location, int randomGenerator) override
    {
        const char *fault = getenv("OBSCURELSTUB_FAULT");
        if (fault && strcmp(fault, "initialise") == 0) return status(OBS_INIT_FAILED, "initialise refused");
        // Only these three numbers are accepted; the choice is checked but not kept, and random
        // bytes come from RAND_bytes in each case.
        if (randomGenerator != 2048 && randomGenerator != 4096 && randomGenerator != 8192)
            return status(OBS_INIT_FAILED, "unknown random generator");
        // The location is tested for being empty and is not opened here.
        if (fips && location.empty()) return status(OBS_INIT_FAILED, "no FIPS module location");
        initialised_ = true;
        return status();
    }

    StatusPtr createCryptoService(CryptoService *&service) override
    {
        // Both create calls leave service untouched until initialise has succeeded. The caller
        // receives a new object with each call.
        if (!initialised_) return status(OBS_NOT_INITIALISED, "provider not initialised");
        service = new StubCryptoService();
        return status();
    }

    StatusPtr createKeyService(KeyService *&service) override
    {
        if (!initialised_) return status(OBS_NOT_INITIALISED, "provider not initialised");
        service = new StubKeyService();
        return status();
    }

  private:
    bool initialised_ = false;
};

} // namespace

#ifndef OBSCUREL_NO_FACTORY
// Both names give the same provider, and any other name, or null, gives null. The nothrow form
// turns a lack of memory for the object into null as well.
extern "C" OBSCUREL_API CSE::COMMON::DynamicObject *loadObject(const char *name, void *, void *)
{
    if (!name ||
        (strcmp(name, "OpenSSLObscurelProvider") != 0 && strcmp(name, "MardexObscurelProvider") != 0))
        return nullptr;
    return new (std::nothrow) StubProvider();
}
#endif
