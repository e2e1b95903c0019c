// The store file as an open reads it into its record: the sealed map, this
// host's share block (or its delayed key), the wrapped key and MAC taken out
// of the map, the store version in text or raw form, and the settings.
#include "fuzz/fuzzinput.h"
#include "keycoffer/api/kcf_crypto.h"
#include "keycoffer/core/store_file.h"
#include "keycoffer/core/store_state.h"
#include "keycoffer/cse/cse_platform.h"

#include <cstring>

namespace
{

struct Handles {
    lib_handle *module = nullptr;
    hash_handle *hash = nullptr;
    random_handle *random = nullptr;
    encode_handle *encode = nullptr;
    encryption_handle *encryption = nullptr;
    Handles()
    {
        int status = 0;
        module = internal_crypto_loadCryptoModule(KP_OBSCUREL_LIBDIR, "libObscurel-OpenSSL.so",
                                                  "OpenSSLObscurelProvider", &status);
        kpfuzz::check(module != nullptr, "the crypto module loads");
        module->fipsMode = 0;
        hash = internal_kcf_createHash(module, &status);
        random = internal_kcf_createRandom(module, &status);
        encode = internal_kcf_createEncode(module, &status);
        encryption = internal_kcf_createEncryption(module, &status);
        kpfuzz::check(hash && random && encode && encryption, "the four handles are made");
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static Handles h;
    if (size > 65536) return 0;
    store_state *state = nullptr;
    kpfuzz::check(internal_main_createContext(nullptr, &state) == 0, "a record is made");
    state->cryptoProvider = h.module;
    state->hash = h.hash;
    state->random = h.random;
    state->encode = h.encode;
    state->encryption = h.encryption;
    // The host of the seeds, so that their share blocks and delayed keys are read.
    strcpy(state->instanceKey, "_*SF*_fuzzhost");
    double version = 0;
    int status = loadKeyCofferFromBuffer(state, reinterpret_cast<const char *>(data),
                                         static_cast<uint32_t>(size), &version);
    if (status == 0) {
        uint64_t length = 0;
        unsigned char *left = internal_kcf_mapGetEntry(&state->entryMap, KCF_ENTRY_WRAPPED_KEY, &length, 0,
                                                       h.encode, h.module, h.hash);
        kpfuzz::check(left == nullptr, "the wrapped key does not stay in the map");
        kpfuzz::check(version == state->storeVersion, "the version read is the record's");
        kpfuzz::check(state->macLength <= KCF_MAC_BYTES, "the MAC fits its place");
        kpfuzz::check((state->wrappedKey != nullptr) == (state->macLength > 0),
                      "the wrapped key and its MAC come as a pair");
    }
    cse_lockMutex(state->lock);
    internal_main_deleteContext(state);
    return 0;
}
