// Seeds of the credential store's encrypted-text reader, sealed by the store
// itself: GCM texts with and without ciphertext, one with a 16-byte vector
// sealed under its first 12 bytes, and a text of the older two-field form.
#include "keycoffer/api/kcf_api.h"
#include "keycoffer/api/kcf_crypto.h"

#include <openssl/evp.h>
#include <string>

namespace
{

const std::string kKey(32, '\x5a');

std::string sealed(encryption_handle *e, const std::string &plain)
{
    uint32_t n = 0;
    int status = 0;
    const char *text = internal_kcf_encrypt(e, kKey.data(), kKey.size(), nullptr, 0, plain.data(),
                                            plain.size(), &n, &status);
    return text ? text : "";
}

std::string encoded(encode_handle *e, const std::string &bytes)
{
    uint32_t n = 0;
    int status = 0;
    char *text = internal_kcf_encode(e, bytes.data(), bytes.size(), &n, &status);
    std::string out = text ? text : "";
    internal_kcf_free(text);
    return out;
}

} // namespace

void keycofferseeds(void (*put)(const char *, const char *, const std::string &, const std::string &))
{
    int status = 0;
    lib_handle *module = internal_crypto_loadCryptoModule(KP_OBSCUREL_LIBDIR, "libObscurel-OpenSSL.so",
                                                          "OpenSSLObscurelProvider", &status);
    if (!module) return;
    module->fipsMode = 0;
    encryption_handle *e = internal_kcf_createEncryption(module, &status);
    if (!e) {
        internal_crypto_unloadCryptoModule(module);
        return;
    }
    put("corpus", "encryptedtext", "gcm-secret", sealed(e, "appliance password"));
    put("corpus", "encryptedtext", "gcm-empty", sealed(e, ""));
    put("corpus", "encryptedtext", "gcm-long", sealed(e, std::string(300, 'k')));

    // A 16-byte vector whose first 12 bytes sealed the text.
    std::string text = sealed(e, "older vector");
    size_t cut = text.find('$');
    uint32_t n = 0;
    unsigned char *vector = internal_kcf_decode(e->encode, text.substr(0, cut).c_str(), &n, &status);
    if (vector) {
        std::string longer(reinterpret_cast<char *>(vector), n);
        longer += "\x01\x02\x03\x04";
        put("corpus", "encryptedtext", "gcm-vector16", encoded(e->encode, longer) + text.substr(cut));
        internal_kcf_free(vector);
    }

    // The older form: vector$ciphertext of the mode without a tag.
    unsigned char iv[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    std::string plain = "secret of an older store", out(plain.size() + 32, '\0');
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    int a = 0, b = 0;
    if (ctx &&
        EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr,
                           reinterpret_cast<const unsigned char *>(kKey.data()), iv) == 1 &&
        EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char *>(&out[0]), &a,
                          reinterpret_cast<const unsigned char *>(plain.data()), plain.size()) == 1 &&
        EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char *>(&out[a]), &b) == 1) {
        out.resize(a + b);
        put("corpus", "encryptedtext", "older-form",
            encoded(e->encode, std::string(reinterpret_cast<char *>(iv), 16)) + "$" +
                encoded(e->encode, out));
    }
    EVP_CIPHER_CTX_free(ctx);
    internal_kcf_closeEncryption(e);
    internal_crypto_unloadCryptoModule(module);
}
