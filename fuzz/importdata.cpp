// Another store's text as an import reads it: loaded into a record of its
// own, brought up from older versions, its hosts added to and its items
// sealed into an open store in memory that was opened with its passphrase.
#include "fuzz/fuzzinput.h"
#include "keycoffer/api/kcf_crypto.h"
#include "keycoffer/api/kcf_import.h"
#include "keycoffer/api/kcf_register.h"
#include "keycoffer/core/store_keys.h"
#include "keycoffer/core/store_state.h"
#include "keycoffer/cse/cse_platform.h"

#include <cstdlib>
#include <cstring>

namespace
{

int values(void *, const char *, const char *version, char ***out, int *count)
{
    return internal_getSSVS(version, out, count);
}

int instance(void *, const char *, const char *, char **name, uint32_t *length)
{
    *name = strdup("fuzzhost");
    *length = 9;
    return 0;
}

// An open store in memory, as after a create with its passphrase; few iterations keep inputs quick.
struct Destination {
    kcf_context *context = nullptr;
    kcf_store *store = nullptr;
    store_state *state = nullptr;
    Destination()
    {
        context = createContextHandle();
        kpfuzz::check(context && internal_main_createContext(context, nullptr) == 0, "a context is made");
        state = context->state;
        int status = 0;
        lib_handle *module = internal_crypto_loadCryptoModule(KP_OBSCUREL_LIBDIR, "libObscurel-OpenSSL.so",
                                                              "OpenSSLObscurelProvider", &status);
        kpfuzz::check(module != nullptr, "the crypto module loads");
        module->fipsMode = 0;
        state->cryptoProvider = module;
        state->hash = internal_kcf_createHash(module, &status);
        state->random = internal_kcf_createRandom(module, &status);
        state->encode = internal_kcf_createEncode(module, &status);
        state->encryption = internal_kcf_createEncryption(module, &status);
        state->getStableValues = values;
        state->inMemory = 1;
        state->open = 1;
        state->passphraseGiven = 1;
        state->storeVersion = 4.0;
        state->iterations = 1000;
        memset(state->salt, 0x42, sizeof state->salt);
        strcpy(state->instanceKey, "_*SF*_fuzzdest");
        uint32_t length = 0;
        unsigned char *key = nullptr;
        kpfuzz::check(internal_main_RetrieveSVs(state, "1.0") == 0 &&
                          (key = internal_main_GenerateSecret(state, &length)) != nullptr &&
                          internal_main_CreateMetaData(state, key, length) == 0,
                      "the destination has its key");
        internal_kcf_shredBuffer(key, length);
        free(key);
        store = createKeycofferHandle();
        kpfuzz::check(store && setKeycofferData(store, 2, context) == 0, "a store handle is made");
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static Destination d;
    if (size > 65536) return 0;
    // Each input starts from the same destination: its key material is in the record, not the map.
    internal_kcf_mapClear(&d.state->entryMap);
    int status = internal_kcf_importData(d.store, reinterpret_cast<const char *>(data),
                                         static_cast<uint32_t>(size), nullptr, values, internal_kcf_cbFreeSVs,
                                         instance, internal_kcf_cbFree, "1.0");
    kpfuzz::check(status <= 0, "an import gives a status of the interface");
    kpfuzz::check(d.state->fileLock == 0, "an import leaves no file lock");
    return 0;
}
