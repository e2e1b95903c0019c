// The credential store's encrypted-text reader as its callers use it: a text
// of "$"-joined encoded fields (vector, tag, ciphertext; or the older vector
// and ciphertext) opened under the store's key. A text that opens seals again
// and opens back to the same plaintext; every field list reads to its end.
#include "fuzz/fuzzinput.h"
#include "keycoffer/api/kcf_crypto.h"

#include <string>

namespace
{

const std::string kKey(32, '\x5a');

struct Handles {
    lib_handle *module = nullptr;
    encryption_handle *encryption = nullptr;
    Handles()
    {
        int status = 0;
        module = internal_crypto_loadCryptoModule(KP_OBSCUREL_LIBDIR, "libObscurel-OpenSSL.so",
                                                  "OpenSSLObscurelProvider", &status);
        kpfuzz::check(module != nullptr, "the crypto module loads");
        module->fipsMode = 0;
        encryption = internal_kcf_createEncryption(module, &status);
        kpfuzz::check(encryption != nullptr, "an encryption handle is made");
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static Handles h;
    if (size > 65536) return 0;
    std::string text(reinterpret_cast<const char *>(data), size);
    text = text.c_str(); // the callers hand zero-terminated texts

    uint64_t offset = 0, next = 0;
    cse_byteArray *field = nullptr;
    for (int i = 0; i < 64; i++) {
        if (internal_crypto_decodeAppendedData(h.encryption->encode, text.c_str(), offset, "$", &field,
                                               &next) != 0)
            break;
        kpfuzz::check(next == 0 || (next > offset && next <= text.size()), "the next field lies further on");
        if (next == 0) break;
        offset = next;
    }

    uint32_t n = 0;
    int status = 0;
    const unsigned char *plain =
        internal_kcf_decrypt(h.encryption, kKey.data(), kKey.size(), text.c_str(), 0, &n, &status);
    if (!plain) return 0;
    std::string opened(reinterpret_cast<const char *>(plain), n);
    const char *sealed = internal_kcf_encrypt(h.encryption, kKey.data(), kKey.size(), nullptr, 0,
                                              opened.data(), opened.size(), &n, &status);
    kpfuzz::check(sealed != nullptr, "an opened plaintext seals again");
    std::string again(sealed);
    plain = internal_kcf_decrypt(h.encryption, kKey.data(), kKey.size(), again.c_str(), 0, &n, &status);
    kpfuzz::check(plain && std::string(reinterpret_cast<const char *>(plain), n) == opened,
                  "the sealed text opens back");
    return 0;
}
