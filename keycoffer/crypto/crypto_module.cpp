/*
** The crypto module loader: the store does no cryptography of its own, so
** everything here is about finding, opening and talking to the module.
*/
#include "keycoffer/crypto/crypto_module.h"

#include "keycoffer/api/kcf_trace.h"
#include "keycoffer/cse/cse_platform.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <string>

using CSE::COMMON::DynamicObject;
using CSE::COMMON::StatusPtr;

namespace
{

std::string without_separators(const char *path)
{
    std::string out;
    for (const char *p = path; *p; p++)
        if (*p != '/' && *p != '\\') out += *p;
    return out;
}

} // namespace

extern "C" {

lib_handle *internal_crypto_loadCryptoModule(const char *directory, const char *file, const char *provider,
                                             int *status)
{
    const char *self = "internal_crypto_loadCryptoModule";
    char canonical[PATH_MAX];
    if (!directory || !realpath(directory, canonical)) {
        KCF_TRACE(self, "Failed to load library \n");
        if (status) *status = KCF_CRYPTO_NOT_FOUND;
        return nullptr;
    }
    // A relative folder or one reached through a link is refused: the module
    // must come from the folder the program named, not from where a link points.
    if (without_separators(directory) != without_separators(canonical)) {
        KCF_TRACE(self, "Failed to load library %s\n", directory);
        if (status) *status = KCF_CRYPTO_NOT_FOUND;
        return nullptr;
    }
    std::string path = canonical;
    if (path.empty() || path.back() != '/') path += '/';
    path += file ? file : "libObscurel-MardexKiv433.so";
    void *library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        KCF_TRACE(self, "Failed to load library %s\n", path.c_str());
        if (status) *status = KCF_CRYPTO_NOT_FOUND;
        return nullptr;
    }
    auto *module = static_cast<lib_handle *>(calloc(1, sizeof(lib_handle)));
    if (module) {
        module->library = static_cast<void **>(calloc(1, sizeof(void *)));
        module->providerName = strdup(provider ? provider : "MardexObscurelProvider");
        module->fipsLocation = shimutil_getFIPS140LibraryPath(directory, nullptr);
        if (!module->fipsLocation) module->fipsLocation = strdup(".");
    }
    if (!module || !module->library || !module->providerName || !module->fipsLocation) {
        if (module) {
            free(module->library);
            free(module->providerName);
            free(module->fipsLocation);
            free(module);
        }
        dlclose(library);
        if (status) *status = KCF_CRYPTO_NO_MEMORY;
        return nullptr;
    }
    *module->library = library;
    module->fipsMode = 1;
    module->randomGenerator = 2048;
    module->initialised = 0;
    KCF_TRACE(self, "returning 0x%x, error code %d\n", KCF_PTR(module), status ? *status : 0);
    return module;
}

int internal_crypto_unloadCryptoModule(lib_handle *module)
{
    KCF_TRACE(__func__, "handle %x\n", KCF_PTR(module));
    if (!module || !module->library) return KCF_CRYPTO_NO_HANDLE;
    if (*module->library) dlclose(*module->library);
    free(module->library);
    free(module->providerName);
    free(module->fipsLocation);
    free(module);
    return KCF_CRYPTO_OK;
}

kcf_provider *internal_crypto_createCrypto(lib_handle *module, int *status)
{
    const char *self = "internal_crypto_createCrypto";
    KCF_TRACE(self, "handle %x \n", KCF_PTR(module));
    int dummy;
    if (!status) status = &dummy;
    if (!module || !module->library) {
        *status = KCF_CRYPTO_NO_HANDLE;
        return nullptr;
    }
    kcf_provider *provider = nullptr;
    try {
        auto factory =
            reinterpret_cast<obscurel_loadObject_fn>(cse_loadSymbol(*module->library, "loadObject"));
        DynamicObject *object = factory ? factory(module->providerName, nullptr, nullptr) : nullptr;
        provider = dynamic_cast<kcf_provider *>(object);
        if (object && !provider && object->release) object->release(object);
    } catch (...) { // the failure is carried: no provider
        provider = nullptr;
    }
    if (!provider) {
        KCF_TRACE(self, "provider 0x%x\n", 0u);
        *status = KCF_CRYPTO_NO_HANDLE;
        return nullptr;
    }
    std::string message;
    bool ok = false;
    try {
        StatusPtr st =
            provider->initialise(module->fipsMode > 0, module->fipsLocation, module->randomGenerator);
        *status = st->code();
        ok = st->isSuccess();
        if (!ok) message = st->message();
    } catch (...) { // the failure is carried: a raised status
        *status = KCF_CRYPTO_RAISED;
    }
    if (!ok) {
        KCF_TRACE(self, "crypto init failed %s\n", message.c_str());
        internal_crypto_deleteCryptoProvider(provider);
        return nullptr;
    }
    module->initialised = 1;
    KCF_TRACE(self, "provider 0x%x\n", KCF_PTR(provider));
    return provider;
}

void internal_crypto_deleteCryptoProvider(kcf_provider *provider)
{
    KCF_TRACE(__func__, "provider 0x%x\n", KCF_PTR(provider));
    if (provider && provider->release) provider->release(provider);
}

void internal_crypto_deleteObscurelCrypto(kcf_service *service)
{
    KCF_TRACE(__func__, "obscurelCrypto 0x%x\n", KCF_PTR(service));
    delete service;
}

char *shimutil_getLibraryPath(const char *directory, const char *variable)
{
    const char *value = variable ? getenv(variable) : nullptr;
    if (value) {
        if (!directory || !*directory) return strdup(value);
        size_t size = strlen(directory) + strlen(value) + 2;
        char *out = static_cast<char *>(malloc(size));
        if (out) snprintf(out, size, "%s%s%s", directory, "/", value);
        return out;
    }
    return (directory && *directory) ? strdup(directory) : nullptr;
}

char *shimutil_getFIPS140LibraryPath(const char *directory, const char *variable)
{
    char *path = shimutil_getLibraryPath(directory, variable);
    if (path) return path;
    void *library = cse_loadLibrary("libcorvcrypt.so");
    if (!library) return nullptr;
    void *symbol = cse_loadSymbol(library, "Q_FIPS_MODULE_master");
    Dl_info info;
    char *out = nullptr;
    if (symbol && dladdr(symbol, &info) && info.dli_fname) {
        out = strdup(info.dli_fname);
        char *slash = out ? strrchr(out + 1, '/') : nullptr;
        if (slash) *slash = '\0';
    }
    cse_unloadLibrary(library);
    return out;
}

} // extern "C"
